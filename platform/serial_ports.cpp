#include "platform/serial_ports.h"

#include <libserialport.h>

#include <algorithm>
#include <map>

#include "common/text.h"

namespace orv {
namespace {

// Value of a run of decimal digits, or -1 when it is empty, holds anything else or is too
// large to be a port number (the cap keeps long runs from overflowing).
int ParseDigits(std::string_view digits) {
  if (digits.empty()) return -1;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
    if (value > 100000) return -1;
  }
  return value;
}

struct DefaultRule {
  std::string_view prefix;
  int offset;
  int count;  // devices 0..count-1 of this kind get a name; the blocks never overlap
};

// Fixed blocks, so a device keeps its name whatever else is plugged in: built-in UARTs
// COM1-COM32, USB-serial adapters COM33-COM65, USB CDC-ACM modems COM66-COM99.
constexpr DefaultRule kDefaultRules[] = {
    {"/dev/ttyS", 1, 32},
    {"/dev/ttyUSB", 33, 33},
    {"/dev/ttyACM", 66, 34},
};

std::string NameOf(int number) {
  return "COM" + std::to_string(number);
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Every name 1..99 with its device, COM1 included, plus the rejected mapping names.
struct FullTable {
  std::map<int, std::string> devices;
  std::vector<std::string> rejected;
};

FullTable BuildTable(const std::vector<std::string>& discovered,
                     const std::vector<SerialPortMapping>& mapping) {
  FullTable table;
  // Devices claimed by a mapping that took effect, by their path as written and as resolved.
  std::vector<std::string> claimed;
  for (const SerialPortMapping& entry : mapping) {
    const std::string name = Trim(entry.name);
    const int number = PortNumber(name);
    if (number == 0) {
      if (!Contains(table.rejected, name)) table.rejected.push_back(name);
      continue;
    }
    const std::string device = Trim(entry.device);
    if (device.empty()) continue;
    if (!table.devices.emplace(number, device).second) continue;  // first mapping wins
    claimed.push_back(device);
    if (!entry.target.empty()) claimed.push_back(entry.target);
  }
  for (const std::string& device : discovered) {
    if (Contains(claimed, device)) continue;
    const int number = PortNumber(DefaultPortName(device));
    if (number != 0) table.devices.emplace(number, device);  // a mapped name keeps its place
  }
  return table;
}

}  // namespace

int PortNumber(std::string_view name) {
  if (name.size() < 4 || !EqualsNoCase(name.substr(0, 3), "COM")) return 0;
  const int number = ParseDigits(name.substr(3));
  return number >= kMinPortNumber && number <= kMaxPortNumber ? number : 0;
}

std::string DefaultPortName(std::string_view device) {
  for (const DefaultRule& rule : kDefaultRules) {
    if (device.substr(0, rule.prefix.size()) != rule.prefix) continue;
    const int index = ParseDigits(device.substr(rule.prefix.size()));
    if (index < 0 || index >= rule.count) return {};
    return NameOf(index + rule.offset);
  }
  return {};
}

SerialPortTable NameSerialPorts(const std::vector<std::string>& discovered,
                                const std::vector<SerialPortMapping>& mapping) {
  FullTable full = BuildTable(discovered, mapping);
  SerialPortTable table;
  table.rejected = std::move(full.rejected);
  for (auto& [number, device] : full.devices) {
    // COM1 is the machine's own first serial port (often the console), never a modem.
    if (number == 1) continue;
    table.ports.push_back({NameOf(number), std::move(device)});
  }
  return table;
}

std::string FindSerialPortDevice(std::string_view name, const std::vector<std::string>& discovered,
                                 const std::vector<SerialPortMapping>& mapping) {
  const int number = PortNumber(Trim(name));
  if (number == 0) return {};
  const FullTable full = BuildTable(discovered, mapping);
  const auto it = full.devices.find(number);
  return it == full.devices.end() ? std::string() : it->second;
}

bool ListSerialDevices(std::vector<std::string>& devices, std::string* error) {
  devices.clear();
  sp_port** ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK) {
    if (error != nullptr) {
      char* message = sp_last_error_message();
      *error = message != nullptr ? message : "sp_list_ports failed";
      if (message != nullptr) sp_free_error_message(message);
    }
    return false;
  }
  for (sp_port** p = ports; *p != nullptr; ++p) {
    const char* name = sp_get_port_name(*p);
    if (name != nullptr) devices.emplace_back(name);
  }
  sp_free_port_list(ports);
  return true;
}

}  // namespace orv
