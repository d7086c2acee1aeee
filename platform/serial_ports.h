// Serial ports of the machine and their short Windows-style names ("COM3").
//
// Ports are known by a short name because it is the modem's log prefix and the PUERTO
// column holds five characters. A discovered device gets a stable default name:
//   /dev/ttyS<n>   -> COM<n+1>   (the first built-in UART, ttyS0, is COM1)
//   /dev/ttyUSB<n> -> COM<n+33>
//   /dev/ttyACM<n> -> COM<n+66>
// and only when the number falls in 1..99; other devices have no default name.
// The ini file's [puertos] section maps names to any tty path, or to a terminal on the network
// ("rfc2217://host:port", "tcp://host:port"), and overrides the defaults. A network mapping is
// always present: it is no device file, and it claims no discovered device.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Port numbers a short name may carry ("COM1".."COM99").
inline constexpr int kMinPortNumber = 1;
inline constexpr int kMaxPortNumber = 99;

// One entry of the [puertos] mapping.
struct SerialPortMapping {
  std::string name;    // as written in the ini file ("com3", "COM3", "MODEM1")
  std::string device;  // as written ("/dev/serial/by-id/...", "/dev/pts/4", "tcp://host:port")
  // The device node `device` leads to with symlinks resolved, as enumeration reports
  // it; empty when unknown (the device is absent). Lets a by-id mapping claim the
  // discovered /dev/ttyUSB0 it points at. Ignored for a network address.
  std::string target;
};

struct SerialPortName {
  std::string name;    // "COM<n>", upper case, no leading zeros
  std::string device;  // device path to open (may be absent right now)
};

struct SerialPortTable {
  std::vector<SerialPortName> ports;  // COM2..COM99 in numeric order, each name once
  std::vector<std::string> rejected;  // mapping names that cannot be a port name, each once
};

// Number of a port name: "COM" (any case) followed by decimal digits, value 1..99.
// Returns 0 for anything else ("MODEM1", "COM100", "COM", "COMx", "COM0").
int PortNumber(std::string_view name);

// Default name of a discovered device ("/dev/ttyUSB0" -> "COM33"); empty when none.
std::string DefaultPortName(std::string_view device);

// Names the serial ports from the discovered devices and the [puertos] mapping.
// A mapped name is listed even when its device is absent right now; a discovered device
// that is mapped under any name is not listed again under its default name; a mapped name
// wins over the same default name; the first mapping of a name wins. COM1 is never listed.
// Mappings with an empty device are ignored.
SerialPortTable NameSerialPorts(const std::vector<std::string>& discovered,
                                const std::vector<SerialPortMapping>& mapping);

// Device path for a port name (COM1 included): its mapping, else the discovered device
// whose default name it is (unless that device is mapped under another name); empty if none.
std::string FindSerialPortDevice(std::string_view name, const std::vector<std::string>& discovered,
                                 const std::vector<SerialPortMapping>& mapping);

// Whether the port text names something to open: a network address (whatever is listening, the
// open finds out), or a device path that exists right now. False for an empty text.
bool SerialPortPresent(std::string_view device);

// A device node with the stable links that lead to it (udev's /dev/serial/by-id/ names,
// which carry the adapter's maker, model and serial number and survive a re-plug).
struct LinkedSerialDevice {
  std::string device;              // the node the links resolve to ("/dev/ttyUSB0")
  std::vector<std::string> links;  // full link paths, sorted
};

// Names for linked devices seen for the first time, to be written to [puertos] as
// name=first link, so the port keeps its name (and its log) whatever node it comes back as.
// A device counts as known when a mapping names it, one of its links, or resolves to it.
// Each new device gets its default name when no mapping holds that number, else the lowest
// free number of its block (USB 33-65, ACM 66-99), else the lowest free number 2-99. Taken
// are the mapped numbers, the default numbers of the other discovered devices that no
// mapping claims, and the numbers given earlier in the same call; COM1 is never given.
// Devices are taken in default-number order, then by path; a device with no free number
// gets none. `discovered` lists every device the machine reports, linked or not.
std::vector<SerialPortName> NameNewLinkedDevices(const std::vector<LinkedSerialDevice>& linked,
                                                 const std::vector<std::string>& discovered,
                                                 const std::vector<SerialPortMapping>& mapping);

// The folder of stable serial links: /dev/serial/by-id, or $ORV_SERIAL_BY_ID_DIR when set
// (tests point it at a folder of their own).
std::filesystem::path SerialByIdFolder();

// The links of `folder` grouped by the node they resolve to; broken links are left out and
// a missing folder gives an empty list. Sorted by device.
std::vector<LinkedSerialDevice> ListLinkedSerialDevices(const std::filesystem::path& folder);

// Device paths of the serial ports the system reports (libserialport enumeration).
// On failure returns false and puts the system's message in `error` (when given).
bool ListSerialDevices(std::vector<std::string>& devices, std::string* error = nullptr);

}  // namespace orv
