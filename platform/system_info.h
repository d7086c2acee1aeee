// Queries of the machine: identity, time zone, host name and name resolution.
// Nothing here keeps state or logs; every function may run on any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace orv {

// UUID of the file system mounted at "/" (what `findmnt -no UUID /` shows), read with
// libblkid, else from the udev links in /dev/disk/by-uuid; empty when unknown.
std::string RootFilesystemUuid();
// Contents of /etc/machine-id, trimmed; empty when unreadable.
std::string MachineId();

// The machine's 32-bit serial: the first 32 bits of `uuid` (hex digits, dashes ignored,
// so the vfat "ABCD-1234" gives 0xABCD1234), else of `machine_id`, else 0 when neither is
// an identifier of at least eight hex digits.
uint32_t SerialFromIdentifiers(std::string_view uuid, std::string_view machine_id);
// Eight upper-case hex digits with leading zeros (255 -> "000000FF").
std::string FormatSerial32(uint32_t serial);

// UTC offsets of local time, in seconds east of UTC (Madrid: 3600 in winter).
struct ZoneOffsets {
  long standard_seconds = 0;  // the zone's standard time
  long current_seconds = 0;   // the offset in force at the instant asked
  bool daylight = false;      // daylight saving time is in force at that instant
};
// Offsets of the local zone at `when`. Re-reads the zone (TZ, /etc/localtime) first, so a
// change made while the program runs is seen.
ZoneOffsets LocalZoneOffsets(std::time_t when);

// This machine's host name; empty when it cannot be read.
std::string HostName();
// First IPv4 address `host` resolves to through the system resolver (/etc/hosts included),
// in dotted form; empty when it does not resolve to any IPv4 address.
std::string ResolveIPv4(const std::string& host);

}  // namespace orv
