/*
 * Checks how serial devices and network terminals get their COM names, and how changes to the
 * settings and device links are noticed. The naming tests are tables of plain data: discovered
 * nodes and mappings go in, and (name, device) pairs come out in a fixed order, so they need no
 * hardware. Tests that touch the file system build their own nodes, links and settings inside a
 * temporary folder. The watch tests are sequences, since each step changes what the next one is
 * compared with. Only the enumeration test looks at the host's real devices, so it accepts
 * whatever the host has.
 */
#include "platform/serial_ports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/serial_port_watch.h"
#include "support/temp_folder.h"

namespace orv {
namespace {

// A throw-away folder, removed with everything in it.
class TempDir {
 public:
  TempDir() : path_(test::UniqueTempFolder("ports")) {}
  // The error_code overload keeps a failed removal from throwing, which in a destructor would end
  // the whole test program.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using Names = std::vector<std::pair<std::string, std::string>>;  // (name, device)

// Keeps the table's order, so comparing the result with an expected list checks the sorting as
// well as the contents. The rejected names are dropped here and have to be compared separately.
Names Flatten(const SerialPortTable& table) {
  Names out;
  for (const SerialPortName& p : table.ports) out.emplace_back(p.name, p.device);
  return out;
}

// Zero is the answer for anything that is not a port name, which works because COM0 is itself
// refused. Letter case and a leading zero are accepted ("Com05" gives 5), but surrounding blanks
// are not: " COM3" gives 0. The last row has more digits than an int can hold and must give 0, not
// a wrapped number.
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

// Three adjoining blocks share the 99 numbers: ttyS0 to ttyS31 take COM1 to COM32, ttyUSB0 to
// ttyUSB32 take COM33 to COM65, and ttyACM0 to ttyACM33 take COM66 to COM99. So ttyUSB32 is 33 +
// 32 = 65, while ttyUSB33 would land on 66, which belongs to ttyACM0, and gets an empty name
// instead. The rows sit on both edges of each block, because an overrun would give two devices the
// same name.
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

// Mappings take precedence twice: over the name and over the device. In the second row ttyS2 would
// be COM3 by default, but COM3 is mapped to /dev/pts/3, so ttyS2 drops out of the list rather than
// moving to another number. Order is by number, not text, which puts COM4 before COM10.
TEST(SerialPorts, NamesFromDiscoveryAndMapping) {
  const struct {
    const char* what;
    std::vector<std::string> discovered;
    // Each mapping is the name, the device as written, and the node that a link leads to. The
    // third value is what lets a by-id path claim /dev/ttyUSB0; it is ignored when the device is a
    // network address.
    std::vector<SerialPortMapping> mapping;
    Names expected;
    // Refused names in order of first appearance, as written: MODEM1 is mapped twice in that row
    // but expected once.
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
      {"terminals on the network are listed, and claim no discovered device whatever the target",
       {"/dev/ttyUSB0", "/dev/ttyS1"},
       {{"COM5", " rfc2217://10.0.0.7:4001 ", "/dev/ttyUSB0"},
        {"COM40", "tcp://[fe80::1%eth0]:2001", ""},
        {"COM2", "tcp://moxa.planta:950", "/dev/ttyS1"}},
       {{"COM2", "tcp://moxa.planta:950"},
        {"COM5", "rfc2217://10.0.0.7:4001"},
        {"COM33", "/dev/ttyUSB0"},
        {"COM40", "tcp://[fe80::1%eth0]:2001"}},
       {}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after one fails, and the row's
  // description tells which it was.
  for (const auto& c : cases) {
    const SerialPortTable table = NameSerialPorts(c.discovered, c.mapping);
    EXPECT_EQ(Flatten(table), c.expected) << c.what;
    EXPECT_EQ(table.rejected, c.rejected) << c.what;
  }
}

// Looks up a single name under the same precedence as the list, with one difference: COM1 still
// resolves to its device although the list leaves it out. An empty string means that no device
// answers to the name.
TEST(SerialPorts, DeviceOfAName) {
  // Chosen to collide with the mapping: ttyS2 defaults to COM3 and ttyUSB1 to COM34, and each
  // loses that name, one because the name is mapped elsewhere, the other because the device is.
  const std::vector<std::string> discovered = {"/dev/ttyS0", "/dev/ttyS2", "/dev/ttyUSB0",
                                               "/dev/ttyUSB1"};
  const std::vector<SerialPortMapping> mapping = {
      {"com3", "/dev/pts/3", ""},
      {"COM40", "/dev/ttyUSB1", ""},
      {"MODEM1", "/dev/pts/9", ""},
      {"COM8", "rfc2217://gsm-1.planta:4001", ""},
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
      {"COM8", "rfc2217://gsm-1.planta:4001"},  // a network address, as written
      {"MODEM1", ""},                           // not a port name, whatever the mapping says
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindSerialPortDevice(c.name, discovered, mapping), c.device) << c.name;
  }
}

// Devices are handled in the order of their default names, not the order given. A device first
// tries its own default number, then the lowest number in its block that is neither mapped nor the
// default of another discovered device. In the row with two adapters, ttyUSB0 finds COM33 mapped
// and COM34 kept for ttyUSB1, so it gets COM35; ttyUSB1 then takes COM34. Unlike in the port list,
// a mapping with an invalid name still claims its device here.
TEST(SerialPorts, NewLinkedDevicesGetAStableName) {
  const std::string kModemA = "/dev/serial/by-id/usb-Maker_A_0001-if00-port0";
  const std::string kModemB = "/dev/serial/by-id/usb-Maker_B_0002-if00-port0";
  const std::string kModemC = "/dev/serial/by-id/usb-Maker_C_0003-if00";
  const struct {
    const char* what;
    std::vector<LinkedSerialDevice> linked;
    std::vector<std::string> discovered;
    std::vector<SerialPortMapping> mapping;
    // Only the newly named devices, each paired with its link rather than its node, so the name
    // follows the adapter when the node number changes. The order is that of assignment: COM35
    // comes before COM34 in the row with two adapters.
    Names expected;
  } cases[] = {
      {"a new adapter takes its default name under its link",
       {{"/dev/ttyUSB1", {kModemA}}},
       {"/dev/ttyS0", "/dev/ttyUSB1"},
       {},
       {{"COM34", kModemA}}},
      {"a device already mapped by its link is left as it is, even as another node",
       {{"/dev/ttyUSB3", {kModemA}}},
       {"/dev/ttyUSB3"},
       {{"COM34", kModemA, "/dev/ttyUSB3"}},
       {}},
      {"a device mapped by its node is left as it is",
       {{"/dev/ttyUSB0", {kModemA}}},
       {"/dev/ttyUSB0"},
       {{"COM40", "/dev/ttyUSB0", "/dev/ttyUSB0"}},
       {}},
      {"the default number held by a mapping of an absent terminal: lowest free in the block",
       {{"/dev/ttyUSB0", {kModemB}}},
       {"/dev/ttyUSB0"},
       {{"COM33", kModemA, ""}, {"COM34", "/dev/pts/9", ""}},
       {{"COM35", kModemB}}},
      {"a number kept for another present device's default is skipped",
       {{"/dev/ttyUSB5", {kModemB}}},
       {"/dev/ttyUSB0", "/dev/ttyUSB5"},
       {{"COM38", "/dev/pts/1", ""}},
       {{"COM34", kModemB}}},  // its own COM38 is mapped, COM33 is ttyUSB0's
      {"two new adapters, both named in default order",
       {{"/dev/ttyUSB1", {kModemB}}, {"/dev/ttyUSB0", {kModemA}}},
       {"/dev/ttyUSB0", "/dev/ttyUSB1"},
       {{"COM33", "/dev/pts/3", ""}},
       {{"COM35", kModemA}, {"COM34", kModemB}}},  // COM34 stays ttyUSB1's
      {"a CDC-ACM modem takes its own block",
       {{"/dev/ttyACM0", {kModemC}}},
       {"/dev/ttyACM0"},
       {{"COM66", "/dev/pts/2", ""}},
       {{"COM67", kModemC}}},
      {"a node without a default name takes the lowest free number from COM2",
       {{"/dev/pts/7", {kModemC}}},
       {},
       {{"COM2", "/dev/pts/2", ""}, {"COM3", "/dev/pts/3", ""}},
       {{"COM4", kModemC}}},
      {"of several links the first in order names the device",
       {{"/dev/ttyUSB2", {kModemB, kModemA}}},
       {"/dev/ttyUSB2"},
       {},
       {{"COM35", kModemB}}},  // links come sorted from the listing; the first one given wins
      {"a network mapping holds its number but claims no node, whatever its target",
       {{"/dev/ttyUSB0", {kModemA}}},
       {"/dev/ttyUSB0"},
       {{"COM33", "rfc2217://10.0.0.7:4001", "/dev/ttyUSB0"}},
       {{"COM34", kModemA}}},
      {"a mapping with an invalid name claims its device but holds no number",
       {{"/dev/ttyUSB0", {kModemA}}, {"/dev/ttyUSB1", {kModemB}}},
       {"/dev/ttyUSB0", "/dev/ttyUSB1"},
       {{"MODEM1", kModemA, "/dev/ttyUSB0"}},
       {{"COM34", kModemB}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Names got;
    for (const SerialPortName& p : NameNewLinkedDevices(c.linked, c.discovered, c.mapping))
      got.emplace_back(p.name, p.device);
    EXPECT_EQ(got, c.expected);
  }
}

// Presence is decided by the text alone for anything written as a network address, even with an
// unsupported scheme, and by the file system for everything else. Surrounding blanks are ignored,
// and blank text counts as absent.
TEST(SerialPorts, ANetworkPortIsAlwaysPresentADeviceWhenItExists) {
  TempDir dir;
  const std::string device = (dir.path() / "ttyFAKE0").string();
  // An ordinary file is enough, because presence asks whether the path exists, not whether it is a
  // terminal.
  std::ofstream(device).put('x');
  const struct {
    std::string text;
    bool present;
  } cases[] = {
      {"rfc2217://10.0.0.7:4001", true},
      {" tcp://[::1]:2001 ", true},
      // Present too: the open tells what is wrong with it, the port is not "missing".
      {"ftp://10.0.0.7:21", true},
      {device, true},
      {" " + device + " ", true},
      {(dir.path() / "ttyFAKE1").string(), false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SerialPortPresent(c.text), c.present) << c.text;
}

TEST(SerialPorts, NoFreeNumberLeavesTheDeviceUnnamed) {
  std::vector<SerialPortMapping> mapping;
  // Starts at 2 because COM1 is not handed out to new devices; with COM2 to COM99 all mapped,
  // nothing is left to give.
  for (int n = 2; n <= kMaxPortNumber; ++n)
    mapping.push_back({"COM" + std::to_string(n), "/dev/pts/" + std::to_string(n), ""});
  EXPECT_TRUE(NameNewLinkedDevices({{"/dev/ttyUSB0", {"/dev/serial/by-id/usb-x"}}},
                                   {"/dev/ttyUSB0"}, mapping)
                  .empty());
  mapping.pop_back();  // COM99 comes free
  // ttyUSB0's own block, COM33 to COM65, is still full, so getting COM99 shows that the search
  // goes on beyond the block before giving up.
  const auto names =
      NameNewLinkedDevices({{"/dev/ttyUSB0", {"/dev/serial/by-id/usb-x"}}}, {}, mapping);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].name, "COM99");
}

// Five entries go into the links' folder and two devices come out: the dangling link and the plain
// file are skipped, and the two links to ttyUSB0 are merged into one entry.
TEST(SerialPorts, LinksAreGroupedByTheirDevice) {
  TempDir dir;
  const auto nodes = dir.path() / "dev";
  const auto links = dir.path() / "by-id";
  std::filesystem::create_directories(nodes);
  std::filesystem::create_directories(links);
  for (const char* node : {"ttyUSB0", "ttyUSB1"}) std::ofstream(nodes / node) << "";
  std::filesystem::create_symlink(nodes / "ttyUSB0", links / "usb-b-port0");
  // Created after usb-b but expected before it, so the links must be sorted and not left in
  // directory or creation order.
  std::filesystem::create_symlink(nodes / "ttyUSB0", links / "usb-a-port0");
  std::filesystem::create_symlink("../dev/ttyUSB1", links / "usb-c-port0");  // relative, as udev
  std::filesystem::create_symlink(nodes / "ttyUSB9", links / "usb-gone-port0");
  std::ofstream(links / "not-a-link") << "";

  const auto found = ListLinkedSerialDevices(links);
  ASSERT_EQ(found.size(), 2u);
  // The expected path is made canonical too, since the temporary folder may itself be reached
  // through a link.
  EXPECT_EQ(found[0].device, std::filesystem::canonical(nodes / "ttyUSB0").string());
  EXPECT_EQ(found[0].links, (std::vector<std::string>{(links / "usb-a-port0").string(),
                                                      (links / "usb-b-port0").string()}));
  EXPECT_EQ(found[1].device, std::filesystem::canonical(nodes / "ttyUSB1").string());
  EXPECT_EQ(found[1].links, std::vector<std::string>{(links / "usb-c-port0").string()});
  EXPECT_TRUE(ListLinkedSerialDevices(dir.path() / "missing").empty());
}

TEST(SerialPortWatch, SeesWatchedPathsComeChangeAndGo) {
  TempDir dir;
  const auto ini = dir.path() / "settings.ini";
  const auto links = dir.path() / "by-id";
  std::ofstream(ini) << "[puertos]\n";
  // The state at construction is the baseline. The links' folder does not exist yet, and that
  // absence is part of what later calls are compared with.
  SerialPortWatch watch({ini, links});
  EXPECT_FALSE(watch.Changed());

  std::filesystem::create_directory(links);  // a folder that appears
  EXPECT_TRUE(watch.Changed());
  // Reporting a change also makes the new state the baseline, so a second call with nothing in
  // between must say no.
  EXPECT_FALSE(watch.Changed());  // told once

  std::filesystem::create_symlink("/dev/null", links / "usb-a");  // a link added inside it
  EXPECT_TRUE(watch.Changed());
  EXPECT_FALSE(watch.Changed());

  {
    // The inner scope closes the stream, so the line has reached the file before Changed() looks
    // at it.
    std::ofstream out(ini, std::ios::app);
    out << "COM3=/dev/pts/3\n";
  }
  EXPECT_TRUE(watch.Changed());

  // Replaced by rename with the same size and contents: a new file all the same.
  std::ofstream(dir.path() / "new.ini") << "[puertos]\nCOM3=/dev/pts/3\n";
  std::filesystem::rename(dir.path() / "new.ini", ini);
  EXPECT_TRUE(watch.Changed());

  std::filesystem::remove(ini);
  EXPECT_TRUE(watch.Changed());
  EXPECT_FALSE(watch.Changed());
}

// A waiting thread hears of what Changed() would report: a watched folder that appears (even
// below folders that were not there), a link added inside it, the settings written or
// replaced; and not of a neighbour of the settings file. A stop ends the wait.
TEST(SerialPortWatch, WaitEndsForTheChangesChangedReports) {
  TempDir dir;
  const auto ini = dir.path() / "settings.ini";
  const auto links = dir.path() / "serial" / "by-id";
  std::ofstream(ini) << "[puertos]\n";
  SerialPortWatch watch({ini, links});
  // Waiting needs a notification source from the system; without one there is nothing to test, and
  // the test is skipped rather than failed.
  if (!watch.CanWait()) GTEST_SKIP() << "neither inotify nor udev here";

  const struct {
    const char* what;
    std::function<void()> change;
    // What Changed() must say once the wait has ended. Wait() may end for a step that alters no
    // watched path, so the two answers can differ, as in the first row.
    bool changed = true;
  } cases[] = {
      // Nothing watched changed yet, but the watch moves down to where the links will come.
      {"the parent of the links' folder appears",
       [&] { std::filesystem::create_directory(dir.path() / "serial"); }, false},
      {"the links' folder appears", [&] { std::filesystem::create_directory(links); }},
      {"a link inside it", [&] { std::filesystem::create_symlink("/dev/null", links / "usb-a"); }},
      {"the settings written", [&] { std::ofstream(ini, std::ios::app) << "COM3=/dev/pts/3\n"; }},
      {"the settings replaced",
       [&] {
         std::ofstream(dir.path() / "new.ini") << "[puertos]\n";
         std::filesystem::rename(dir.path() / "new.ini", ini);
       }},
  };
  for (const auto& c : cases) {
    // This stop is not requested, so the wait has to end through the change itself. The change may
    // happen before the other thread has entered Wait(), and must be noticed in that case too.
    std::stop_source stop;
    auto waited = std::async(std::launch::async, [&] { return watch.Wait(stop.get_token()); });
    c.change();
    // Getting the result also waits for the other thread to finish with the watch, so Changed()
    // below does not run alongside Wait(). That call also takes in the change, leaving a fresh
    // baseline for the next row.
    EXPECT_TRUE(waited.get()) << c.what;
    EXPECT_EQ(watch.Changed(), c.changed) << c.what;
  }

  // Writing a neighbour of the settings is no news: only the stop ends that wait.
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [&] { return watch.Wait(stop.get_token()); });
  std::ofstream(dir.path() / "other.txt") << "x";
  std::filesystem::remove(dir.path() / "other.txt");
  // Wait() answers true for a change and false for a stop. The stop may come before the wait has
  // begun, and the neighbour's events may already be queued; the answer must be false either way.
  stop.request_stop();
  EXPECT_FALSE(waited.get());
  EXPECT_FALSE(watch.Changed());
}

TEST(SerialPorts, EnumerationGivesDevicePaths) {
  // The leftover entry shows that the list is replaced, not appended to, and that it is emptied
  // even when the listing fails.
  std::vector<std::string> devices = {"stale"};
  std::string error;
  if (!ListSerialDevices(devices, &error)) {
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(devices.empty());
    return;
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
  // host without serial devices gives an empty list and passes.
  for (const std::string& d : devices) EXPECT_EQ(d.rfind("/dev/", 0), 0u) << d;
}

}  // namespace
}  // namespace orv
