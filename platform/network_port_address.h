// Addresses of serial ports reached over the network: a terminal on a serial device server or
// behind ser2net on another machine, written in [puertos] instead of a device path:
//   rfc2217://host:port   Telnet with the serial-port control of RFC 2217 (speed, DTR, CTS...)
//   tcp://host:port       the bytes alone, no status lines
// `host` is a name, an IPv4 address or an IPv6 address in brackets ("[fe80::1%eth0]"); `port`
// is 1-65535 and nothing may follow it. The scheme is read in any case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

enum class NetworkPortProtocol {
  kRfc2217,  // rfc2217://
  kRawTcp,   // tcp://
};

struct NetworkPortAddress {
  NetworkPortProtocol protocol = NetworkPortProtocol::kRawTcp;
  std::string host;           // as written, brackets of an IPv6 address taken off
  bool numeric_host = false;  // an IPv4 or IPv6 address: resolved without asking anyone
  uint16_t port = 0;          // 1-65535
};

// Whether a port text is written as a network address ("<scheme>://..."), whatever the scheme:
// such a text is never a device file, and a scheme we do not speak is an error to tell, not a
// path to look for.
bool IsNetworkPortText(std::string_view device);

// The address a port text names; nothing, with `error` saying what is wrong (the text in front),
// when it is not a valid address of a scheme above.
std::optional<NetworkPortAddress> ParseNetworkPortAddress(std::string_view text,
                                                          std::string& error);

}  // namespace orv
