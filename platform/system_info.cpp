#include "platform/system_info.h"

#include <arpa/inet.h>
#include <blkid/blkid.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/text.h"

namespace orv {
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// First 32 bits of an identifier made only of hex digits and dashes, with at least eight
// digits; nothing for any other text (an empty file, "overlay", a truncated id).
std::optional<uint32_t> IdentifierPrefix32(std::string_view text) {
  const std::string id = Trim(text);
  uint32_t value = 0;
  int digits = 0;
  for (char c : id) {
    if (c == '-') continue;
    if (!IsHexDigit(c)) return std::nullopt;
    if (digits < 8) value = (value << 4) | static_cast<uint32_t>(HexValue(c));
    ++digits;
  }
  if (digits < 8) return std::nullopt;
  return value;
}

// Device node of the root file system: from the device number of "/", else the mount
// source in /proc/self/mountinfo (btrfs and others report an anonymous device number).
std::string RootDevice() {
  struct stat st {};
  if (stat("/", &st) == 0 && major(st.st_dev) != 0) {
    if (char* name = blkid_devno_to_devname(st.st_dev)) {
      std::string device = name;
      std::free(name);
      return device;
    }
  }
  std::ifstream in("/proc/self/mountinfo");
  std::string line, device;
  while (std::getline(in, line)) {
    // "id parent major:minor root mountpoint options [optional...] - fstype source superopts"
    std::istringstream fields(line);
    std::string id, parent, devno, root, mountpoint;
    if (!(fields >> id >> parent >> devno >> root >> mountpoint) || mountpoint != "/") continue;
    const auto sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream tail(line.substr(sep + 3));
    std::string fstype, source;
    if (tail >> fstype >> source) device = source;  // the last mount on "/" is the visible one
  }
  return device.rfind("/dev/", 0) == 0 ? device : std::string();
}

std::string ProbeUuid(const std::string& device) {
  std::string uuid;
  blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
  if (probe == nullptr) return uuid;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
  const char* value = nullptr;
  size_t length = 0;
  if (blkid_do_safeprobe(probe) == 0 &&
      blkid_probe_lookup_value(probe, "UUID", &value, &length) == 0 && value != nullptr) {
    uuid = value;
  }
  blkid_free_probe(probe);
  return uuid;
}

// Reading the device needs privileges; udev's by-uuid links tell the same to anyone.
std::string UuidFromUdevLinks(const std::string& device) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target = fs::canonical(device, ec);
  if (ec) return {};
  for (fs::directory_iterator it("/dev/disk/by-uuid", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    if (fs::canonical(it->path(), link_ec) == target && !link_ec) {
      return it->path().filename().string();
    }
  }
  return {};
}

}  // namespace

std::string RootFilesystemUuid() {
  const std::string device = RootDevice();
  if (device.empty()) return {};
  std::string uuid = ProbeUuid(device);
  return uuid.empty() ? UuidFromUdevLinks(device) : uuid;
}

std::string MachineId() {
  std::ifstream in("/etc/machine-id");
  std::string line;
  if (!std::getline(in, line)) return {};
  return Trim(line);
}

uint32_t SerialFromIdentifiers(std::string_view uuid, std::string_view machine_id) {
  if (auto serial = IdentifierPrefix32(uuid)) return *serial;
  if (auto serial = IdentifierPrefix32(machine_id)) return *serial;
  return 0;
}

std::string FormatSerial32(uint32_t serial) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(serial));
  return text;
}

ZoneOffsets LocalZoneOffsets(std::time_t when) {
  tzset();
  ZoneOffsets offsets;
  std::tm tm{};
  if (localtime_r(&when, &tm) == nullptr) return offsets;
  offsets.current_seconds = tm.tm_gmtoff;
  offsets.daylight = tm.tm_isdst > 0;
  if (!offsets.daylight) {
    offsets.standard_seconds = tm.tm_gmtoff;
    return offsets;
  }
  // The standard offset is the one of the nearest instant without daylight saving time:
  // the zone's current rules, not whatever the zone's last transition left in `timezone`.
  constexpr std::time_t kMonth = 30L * 24 * 3600;
  for (int k = 1; k <= 12; ++k) {
    for (const std::time_t probe : {when - k * kMonth, when + k * kMonth}) {
      std::tm other{};
      if (localtime_r(&probe, &other) != nullptr && other.tm_isdst == 0) {
        offsets.standard_seconds = other.tm_gmtoff;
        return offsets;
      }
    }
  }
  offsets.standard_seconds = -timezone;  // a zone in daylight time all year round
  return offsets;
}

std::string HostName() {
  char name[257] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string ResolveIPv4(const std::string& host) {
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return {};
  std::string text;
  for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    char dotted[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted) != nullptr) {
      text = dotted;
      break;
    }
  }
  freeaddrinfo(result);
  return text;
}

}  // namespace orv
