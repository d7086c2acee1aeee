/*
 * Splits a port text from left to right into scheme, host and port, and stops at the first part
 * that is wrong with an error text. Both public functions rest on SchemeEnd, so a text that
 * IsNetworkPortText accepts may still be refused by the parser for its scheme, host or port. Hosts
 * are checked by their form alone; no name is resolved here.
 */
#include "platform/network_port_address.h"

#include <arpa/inet.h>

#include "common/text.h"

namespace orv {
namespace {

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Where "://" starts after a scheme ([A-Za-z][A-Za-z0-9+.-]*), or npos.
size_t SchemeEnd(std::string_view text) {
  if (text.empty() || !IsAsciiLetter(text[0])) return std::string_view::npos;
  size_t i = 1;
  while (i < text.size() && (IsAsciiLetter(text[i]) || IsDigit(text[i]) || text[i] == '+' ||
                             text[i] == '.' || text[i] == '-'))
    ++i;
  return text.substr(i, 3) == "://" ? i : std::string_view::npos;
}

// A host name: dot-separated labels of letters, digits, '-' and '_' (seen in real names), none
// empty or edged with '-', 253 characters at most; a final dot (a fully qualified name) is fine.
bool ValidHostName(std::string_view name) {
  // Only one dot is taken off: "host.." becomes "host.", whose empty last label is refused below.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  // The test is <= so that a name still ending in a dot reaches its empty last label. For "a.b"
  // start goes 0, 2, 4, and 4 is past the size of 3.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!IsAsciiLetter(c) && !IsDigit(c) && c != '-' && c != '_') return false;
    start = dot + 1;
  }
  return true;
}

// An IPv6 address, with a zone ("%eth0") for a link-local one.
bool ValidIpv6(std::string_view host) {
  const size_t percent = host.find('%');
  // inet_pton takes no zone, so "fe80::1%eth0" is checked as "fe80::1" and "eth0" apart. Without a
  // '%', percent is npos and the whole host is copied.
  const std::string address(host.substr(0, percent));
  in6_addr parsed{};
  if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return false;
  if (percent == std::string_view::npos) return true;
  const std::string_view zone = host.substr(percent + 1);
  if (zone.empty()) return false;
  for (char c : zone)
    if (!IsAsciiLetter(c) && !IsDigit(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

}  // namespace

bool IsNetworkPortText(std::string_view device) {
  return SchemeEnd(device) != std::string_view::npos;
}

std::optional<NetworkPortAddress> ParseNetworkPortAddress(std::string_view text,
                                                          std::string& error) {
  error.clear();
  // The text comes from a settings file: shown as a log line may carry it.
  const auto fail = [&](const std::string& why) -> std::optional<NetworkPortAddress> {
    error = ForLog(text, 120) + ": " + why;
    return std::nullopt;
  };
  const size_t scheme_end = SchemeEnd(text);
  if (scheme_end == std::string_view::npos)
    return fail("not a network address (rfc2217://host:port or tcp://host:port)");
  NetworkPortAddress address;
  const std::string scheme = ToLowerAscii(text.substr(0, scheme_end));
  if (scheme == "rfc2217") {
    address.protocol = NetworkPortProtocol::kRfc2217;
  } else if (scheme == "tcp") {
    address.protocol = NetworkPortProtocol::kRawTcp;
  } else {
    return fail("unknown scheme \"" + scheme + "\" (rfc2217:// or tcp://)");
  }

  const std::string_view rest = text.substr(scheme_end + 3);
  std::string_view after_host;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail("the IPv6 address lacks its closing ']'");
    // In "[::1]:4000" close is 4, so the host is "::1" and after_host ":4000". Both branches leave
    // the colon in after_host for the port check they share.
    const std::string_view host = rest.substr(1, close - 1);
    if (!ValidIpv6(host)) return fail("not a valid IPv6 address");
    address.host = std::string(host);
    address.numeric_host = true;
    after_host = rest.substr(close + 1);
    if (!after_host.empty() && after_host.front() != ':')
      return fail("unexpected text after the address");
  } else {
    const size_t colon = rest.find(':');
    // Two colons outside brackets leave it unclear where the host ends, so the text is refused
    // before any host check.
    if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos)
      return fail("an IPv6 address is written in brackets ([::1]:port)");
    const std::string_view host = rest.substr(0, colon);
    if (host.empty()) return fail("no host");
    bool dotted = true;
    // Digits and dots alone must make a full IPv4 address: "10.0.1" would pass ValidHostName, but
    // is refused here.
    for (char c : host) dotted = dotted && (IsDigit(c) || c == '.');
    if (dotted) {
      in_addr parsed{};
      if (inet_pton(AF_INET, std::string(host).c_str(), &parsed) != 1)
        return fail("not a valid IPv4 address");
      address.numeric_host = true;
    } else if (!ValidHostName(host)) {
      return fail("not a valid host name");
    }
    address.host = std::string(host);
    after_host = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }

  // The colon and one digit are the least that will do, so this catches both "host" and "host:".
  if (after_host.size() < 2) return fail("no port (host:port)");
  const std::string_view port = after_host.substr(1);
  size_t digits = 0;
  while (digits < port.size() && IsDigit(port[digits])) ++digits;
  if (digits == 0) return fail("the port is not a number");
  if (digits < port.size()) return fail("unexpected text after the port");
  unsigned value = 0;
  // Stops once value passes 65535, so a long run of digits cannot overflow it: "99999999" ends at
  // 99999, after five digits, and is refused below. Leading zeros do no harm: "0080" gives 80.
  for (size_t i = 0; i < digits && value <= 65535; ++i) value = value * 10 + (port[i] - '0');
  if (value < 1 || value > 65535) return fail("the port is out of range 1-65535");
  address.port = static_cast<uint16_t>(value);
  return address;
}

}  // namespace orv
