// Serial ports of the machine and their short Windows-style names ("COM3").
//
// Ports are known by a short name because it is the modem's log prefix and the PUERTO
// column holds five characters. A discovered device gets a stable default name:
//   /dev/ttyS<n>   -> COM<n+1>   (the first built-in UART, ttyS0, is COM1)
//   /dev/ttyUSB<n> -> COM<n+33>
//   /dev/ttyACM<n> -> COM<n+66>
// and only when the number falls in 1..99; other devices have no default name.
// The ini file's [puertos] section maps names to any tty path and overrides the defaults.
#pragma once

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
  std::string device;  // as written ("/dev/serial/by-id/...", "/dev/pts/4")
  // The device node `device` leads to with symlinks resolved, as enumeration reports
  // it; empty when unknown (the device is absent). Lets a by-id mapping claim the
  // discovered /dev/ttyUSB0 it points at.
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

// Device paths of the serial ports the system reports (libserialport enumeration).
// On failure returns false and puts the system's message in `error` (when given).
bool ListSerialDevices(std::vector<std::string>& devices, std::string* error = nullptr);

}  // namespace orv
