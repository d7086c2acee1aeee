/*
 * Checks, mostly with tables, how serial devices get their COM names and how a name leads back to
 * a device. The rows share two inputs: the device paths found on the machine and the operator's
 * mappings. Number parsing, the default blocks, the merged table and the lookup must agree with
 * one another, so a change to one block of default names shows up in several tables. Devices are
 * plain text here and need not exist; only the last test asks the machine itself, and it accepts a
 * failed listing too.
 */
#include "platform/serial_ports.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orv {
namespace {

using Names = std::vector<std::pair<std::string, std::string>>;  // (name, device)

// Keeps the order of the ports, so the sorting is part of what the comparisons check, not just
// which names are present.
Names Flatten(const SerialPortTable& table) {
  Names out;
  for (const SerialPortName& p : table.ports) out.emplace_back(p.name, p.device);
  return out;
}

// Zero means "no port name" and cannot clash with a valid number, since those start at 1. The
// parser does not trim: " COM3" gives 0, although a mapping named " Com07 " is accepted further
// down, so blanks have to go before the number is parsed. The last row has more digits than an int
// can hold.
TEST(SerialPorts, PortNumberAcceptsOnlyComOneToNinetyNine) {
  const struct {
    const char* name;
    int number;
  } cases[] = {
      {"COM1", 1},  {"com99", 99},
      {"Com05", 5}, {"COM100", 0},
      {"COM", 0},   {"COMx", 0},
      {"COM0", 0},  {"MODEM1", 0},
      {"COM3x", 0}, {"COM-3", 0},
      {" COM3", 0}, {"", 0},
      {"CO3", 0},   {"COM99999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(PortNumber(c.name), c.number) << c.name;
}

// The number in the device name is added to the start of its block: ttyS from COM1, ttyUSB from
// COM33, ttyACM from COM66. ttyUSB32 gives 33 + 32 = COM65; ttyUSB33 would be COM66, which belongs
// to ttyACM0, so it gets no name at all.
TEST(SerialPorts, DefaultNamesFollowFixedBlocks) {
  const struct {
    const char* device;
    const char* name;
  } cases[] = {
      {"/dev/ttyS0", "COM1"}, {"/dev/ttyS1", "COM2"},       {"/dev/ttyS31", "COM32"},
      {"/dev/ttyS32", ""},    {"/dev/ttyUSB0", "COM33"},    {"/dev/ttyUSB32", "COM65"},
      {"/dev/ttyUSB33", ""},  {"/dev/ttyACM0", "COM66"},    {"/dev/ttyACM33", "COM99"},
      {"/dev/ttyACM34", ""},  {"/dev/ttyAMA0", ""},         {"/dev/ttySAC0", ""},
      {"/dev/ttyS", ""},      {"/dev/pts/3", ""},           {"ttyS1", ""},
      {"/dev/ttyUSB1x", ""},  {"/dev/ttyUSB999999999", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultPortName(c.device), c.name) << c.device;
}

// In the by-id row the third text of the mapping is the device the link leads to. It takes
// /dev/ttyUSB0 out of the default names, while the port is still listed with the link as its
// device.
TEST(SerialPorts, NamesFromDiscoveryAndMapping) {
  const struct {
    const char* what;
    std::vector<std::string> discovered;
    std::vector<SerialPortMapping> mapping;
    Names expected;
    std::vector<std::string> rejected;
  } cases[] = {
      {"mapped names in numeric order, COM1 left out",
       {},
       {{"COM10", "/dev/pts/10", ""},
        {"COM3", "/dev/pts/3", ""},
        {"COM1", "/dev/pts/1", ""},
        {"COM4", "/dev/pts/4", ""}},
       {{"COM3", "/dev/pts/3"}, {"COM4", "/dev/pts/4"}, {"COM10", "/dev/pts/10"}},
       {}},
      {"discovered and mapped together; a mapped name wins over a default name",
       {"/dev/ttyS0", "/dev/ttyS2", "/dev/ttyUSB0"},
       {{"COM10", "/dev/pts/10", ""}, {"COM3", "/dev/pts/3", ""}, {"COM4", "/dev/pts/4", ""}},
       {{"COM3", "/dev/pts/3"},
        {"COM4", "/dev/pts/4"},
        {"COM10", "/dev/pts/10"},
        {"COM33", "/dev/ttyUSB0"}},
       {}},
      {"lower-case and zero-padded names are reported in canonical form",
       {},
       {{"com5", "/dev/pts/5", ""}, {" Com07 ", " /dev/pts/7 ", ""}},
       {{"COM5", "/dev/pts/5"}, {"COM7", "/dev/pts/7"}},
       {}},
      {"only the first built-in port: nothing to list", {"/dev/ttyS0"}, {}, {}, {}},
      {"a device mapped under another name is not listed under its default",
       {"/dev/ttyUSB0", "/dev/ttyS1"},
       {{"COM7", "/dev/ttyUSB0", ""}},
       {{"COM2", "/dev/ttyS1"}, {"COM7", "/dev/ttyUSB0"}},
       {}},
      {"a by-id link claims the device it leads to",
       {"/dev/ttyUSB0"},
       {{"COM7", "/dev/serial/by-id/usb-Modem-if00", "/dev/ttyUSB0"}},
       {{"COM7", "/dev/serial/by-id/usb-Modem-if00"}},
       {}},
      {"mapping a device to COM1 keeps it out of the list",
       {"/dev/ttyUSB0"},
       {{"COM1", "/dev/ttyUSB0", ""}},
       {},
       {}},
      {"a mapped device that is absent right now is still listed",
       {},
       {{"COM12", "/dev/ttyUSB9", ""}},
       {{"COM12", "/dev/ttyUSB9"}},
       {}},
      {"names that cannot be port names are rejected once each",
       {"/dev/ttyUSB1"},
       {{"MODEM1", "/dev/ttyUSB1", ""},
        {"COM100", "/dev/pts/1", ""},
        {"COM", "/dev/pts/2", ""},
        {"COMx", "/dev/pts/3", ""},
        {"MODEM1", "/dev/pts/4", ""},
        {"COM6", "/dev/pts/6", ""}},
       // A rejected mapping claims nothing: the device keeps its default name.
       {{"COM6", "/dev/pts/6"}, {"COM34", "/dev/ttyUSB1"}},
       {"MODEM1", "COM100", "COM", "COMx"}},
      {"duplicates appear once, the first mapping of a name wins",
       {"/dev/ttyUSB0", "/dev/ttyUSB0"},
       {{"COM3", "/dev/pts/1", ""}, {"com3", "/dev/pts/2", ""}},
       {{"COM3", "/dev/pts/1"}, {"COM33", "/dev/ttyUSB0"}},
       {}},
      {"a mapping with no device leaves the default name in place",
       {"/dev/ttyS4"},
       {{"COM5", "", ""}, {"COM8", "  ", ""}},
       {{"COM5", "/dev/ttyS4"}},
       {}},
      {"devices without a default name are not listed",
       {"/dev/ttyAMA0", "/dev/ttyUSB99"},
       {},
       {},
       {}},
  };
  // Rejected names are compared in order of first appearance: MODEM1 is mapped twice in its row
  // but expected once, at the front.
  for (const auto& c : cases) {
    const SerialPortTable table = NameSerialPorts(c.discovered, c.mapping);
    EXPECT_EQ(Flatten(table), c.expected) << c.what;
    EXPECT_EQ(table.rejected, c.rejected) << c.what;
  }
}

TEST(SerialPorts, DeviceOfAName) {
  // ttyS2 and ttyUSB1 are here to collide with the mapping: ttyS2 would be COM3, a name already
  // mapped elsewhere, and ttyUSB1 would be COM34 but is mapped as COM40.
  const std::vector<std::string> discovered = {"/dev/ttyS0", "/dev/ttyS2", "/dev/ttyUSB0",
                                               "/dev/ttyUSB1"};
  const std::vector<SerialPortMapping> mapping = {
      {"com3", "/dev/pts/3", ""},
      {"COM40", "/dev/ttyUSB1", ""},
      {"MODEM1", "/dev/pts/9", ""},
  };
  const struct {
    const char* name;
    const char* device;
  } cases[] = {
      {"COM3", "/dev/pts/3"},     // the mapping beats ttyS2's default name
      {"Com3", "/dev/pts/3"},     // names match in any case
      {"COM33", "/dev/ttyUSB0"},  // discovered, by its default name
      {"COM1", "/dev/ttyS0"},     // never listed, but still has a device
      {"COM34", ""},              // ttyUSB1 answers to COM40 only
      {"COM40", "/dev/ttyUSB1"},
      {"COM50", ""},
      {"MODEM1", ""},  // not a port name, whatever the mapping says
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindSerialPortDevice(c.name, discovered, mapping), c.device) << c.name;
  }
}

TEST(SerialPorts, EnumerationGivesDevicePaths) {
  // The old entry shows that the list is replaced and not added to: left in place, it would break
  // the empty check after a failure and the "/dev/" check after a success.
  std::vector<std::string> devices = {"stale"};
  std::string error;
  if (!ListSerialDevices(devices, &error)) {
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(devices.empty());
    return;
  }
  for (const std::string& d : devices) EXPECT_EQ(d.rfind("/dev/", 0), 0u) << d;
}

}  // namespace
}  // namespace orv
