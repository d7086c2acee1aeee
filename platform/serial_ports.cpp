#include "platform/serial_ports.h"

#include <libserialport.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include "common/text.h"
#include "platform/network_port_address.h"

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
    if (!entry.target.empty() && !IsNetworkPortText(device)) claimed.push_back(entry.target);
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

std::vector<SerialPortName> NameNewLinkedDevices(const std::vector<LinkedSerialDevice>& linked,
                                                 const std::vector<std::string>& discovered,
                                                 const std::vector<SerialPortMapping>& mapping) {
  std::set<std::string> claimed;
  std::set<int> taken = {1};
  for (const SerialPortMapping& entry : mapping) {
    const std::string device = Trim(entry.device);
    if (device.empty()) continue;
    // A mapped number stays taken while its device is away: it is waiting to come back.
    if (const int number = PortNumber(Trim(entry.name)); number != 0) taken.insert(number);
    claimed.insert(device);
    if (!entry.target.empty() && !IsNetworkPortText(device)) claimed.insert(entry.target);
  }
  const auto is_claimed = [&](const LinkedSerialDevice& d) {
    if (claimed.count(d.device)) return true;
    for (const std::string& link : d.links)
      if (claimed.count(link)) return true;
    return false;
  };
  const auto default_number = [](const std::string& device) {
    return PortNumber(DefaultPortName(device));
  };

  std::vector<const LinkedSerialDevice*> fresh;
  for (const LinkedSerialDevice& d : linked)
    if (!d.links.empty() && !is_claimed(d)) fresh.push_back(&d);
  // Another device's default number is kept for it, whether it is being named now or not.
  std::map<int, std::string> defaults;
  for (const std::string& device : discovered)
    if (!claimed.count(device))
      if (const int n = default_number(device); n != 0) defaults.emplace(n, device);
  for (const LinkedSerialDevice* d : fresh)
    if (const int n = default_number(d->device); n != 0) defaults.emplace(n, d->device);

  std::sort(fresh.begin(), fresh.end(), [&](const auto* a, const auto* b) {
    const int na = default_number(a->device), nb = default_number(b->device);
    const int ka = na == 0 ? kMaxPortNumber + 1 : na, kb = nb == 0 ? kMaxPortNumber + 1 : nb;
    return ka != kb ? ka < kb : a->device < b->device;
  });

  std::vector<SerialPortName> names;
  for (const LinkedSerialDevice* d : fresh) {
    const auto is_free = [&](int n) {
      if (taken.count(n)) return false;
      const auto other = defaults.find(n);
      return other == defaults.end() || other->second == d->device;
    };
    const auto lowest_free = [&](int first, int last) {
      for (int n = first; n <= last; ++n)
        if (is_free(n)) return n;
      return 0;
    };
    int number = default_number(d->device);
    if (number == 0 || !is_free(number)) {
      number = 0;
      for (const DefaultRule& rule : kDefaultRules) {
        if (d->device.compare(0, rule.prefix.size(), rule.prefix) != 0) continue;
        number = lowest_free(std::max(rule.offset, kMinPortNumber + 1),
                             std::min(rule.offset + rule.count - 1, kMaxPortNumber));
        break;
      }
      if (number == 0) number = lowest_free(kMinPortNumber + 1, kMaxPortNumber);
    }
    if (number == 0) continue;
    taken.insert(number);
    names.push_back({NameOf(number), d->links.front()});
  }
  return names;
}

bool SerialPortPresent(std::string_view device) {
  const std::string text = Trim(device);
  if (text.empty()) return false;
  // A server on the network is only known to be there by connecting to it, which the open does.
  if (IsNetworkPortText(text)) return true;
  std::error_code ec;
  return std::filesystem::exists(text, ec);
}

std::filesystem::path SerialByIdFolder() {
  const char* folder = std::getenv("ORV_SERIAL_BY_ID_DIR");
  return folder != nullptr && *folder != '\0' ? folder : "/dev/serial/by-id";
}

std::vector<LinkedSerialDevice> ListLinkedSerialDevices(const std::filesystem::path& folder) {
  std::map<std::string, std::vector<std::string>> by_device;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    if (!it->is_symlink(link_ec)) continue;
    const std::filesystem::path device = std::filesystem::canonical(it->path(), link_ec);
    if (link_ec) continue;  // broken: its device is away
    by_device[device.string()].push_back(it->path().string());
  }
  std::vector<LinkedSerialDevice> devices;
  for (auto& [device, links] : by_device) {
    std::sort(links.begin(), links.end());
    devices.push_back({device, std::move(links)});
  }
  return devices;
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
