/*
 * Checks, through tables of texts and expected results, how a network port address is split into
 * protocol, host and port, and how a bad one is refused. A good text must come back from
 * ParseNetworkPortAddress with its parts and an empty error; a bad one yields nothing and an error
 * that tells the cause. IsNetworkPortText answers a looser question, whether a text starts with a
 * scheme, so a text can pass it and still be refused by the parser.
 */
#include "platform/network_port_address.h"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

TEST(NetworkPortAddress, ReadsTheAddressesOfBothSchemes) {
  using P = NetworkPortProtocol;
  // Schemes match in either case, while the host keeps its own spelling. Brackets are stripped
  // from an IPv6 host but a zone such as %eth0 stays, and leading zeros in a port are plain
  // decimal padding: 00023 is 23.
  const struct {
    const char* text;
    P protocol;
    const char* host;
    bool numeric;
    int port;
  } cases[] = {
      {"rfc2217://192.168.1.20:4001", P::kRfc2217, "192.168.1.20", true, 4001},
      {"tcp://10.0.0.1:1", P::kRawTcp, "10.0.0.1", true, 1},
      {"tcp://10.0.0.1:65535", P::kRawTcp, "10.0.0.1", true, 65535},
      {"RFC2217://Servidor-Serie.local:7000", P::kRfc2217, "Servidor-Serie.local", false, 7000},
      {"Tcp://moxa_1.planta:950", P::kRawTcp, "moxa_1.planta", false, 950},
      {"rfc2217://gsm.example.org.:2217", P::kRfc2217, "gsm.example.org.", false, 2217},
      {"rfc2217://localhost:2000", P::kRfc2217, "localhost", false, 2000},
      {"rfc2217://[::1]:4001", P::kRfc2217, "::1", true, 4001},
      {"tcp://[2001:db8::17]:80", P::kRawTcp, "2001:db8::17", true, 80},
      {"tcp://[fe80::1%eth0]:2001", P::kRawTcp, "fe80::1%eth0", true, 2001},
      {"tcp://[::ffff:192.0.2.1]:23", P::kRawTcp, "::ffff:192.0.2.1", true, 23},
      {"tcp://h:00023", P::kRawTcp, "h", false, 23},
  };
  for (const auto& c : cases) {
    // Starts non-empty, so a parser that leaves the string alone on success fails the check below.
    std::string error = "left over";
    const auto a = ParseNetworkPortAddress(c.text, error);
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(a) << c.text << ": " << error;
    EXPECT_EQ(error, "") << c.text;
    EXPECT_EQ(a->protocol, c.protocol) << c.text;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->numeric_host, c.numeric) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
    EXPECT_TRUE(IsNetworkPortText(c.text)) << c.text;
  }
}

TEST(NetworkPortAddress, RefusesWhatIsNotAnAddressWithAClearText) {
  // Ports 0 and 65536 sit just outside the range. The twenty-digit one exceeds even 64 bits, so it
  // must be reported as out of range and not wrap into a valid number.
  const struct {
    const char* text;
    const char* why;  // the part of the error that says what is wrong
  } cases[] = {
      {"ftp://host:21", "unknown scheme \"ftp\" (rfc2217:// or tcp://)"},
      {"rfc2217:host:21", "not a network address"},
      {"/dev/ttyUSB0", "not a network address"},
      {"rfc2217://", "no host"},
      {"rfc2217://:4001", "no host"},
      {"rfc2217://host", "no port"},
      {"rfc2217://host:", "no port"},
      {"rfc2217://[::1]", "no port"},
      {"rfc2217://host:0", "out of range 1-65535"},
      {"rfc2217://host:65536", "out of range 1-65535"},
      {"rfc2217://host:99999999999999999999", "out of range 1-65535"},
      {"rfc2217://host:-1", "the port is not a number"},
      {"rfc2217://host:+80", "the port is not a number"},
      {"rfc2217://host:http", "the port is not a number"},
      {"rfc2217://host:80/", "unexpected text after the port"},
      {"rfc2217://host:80 ", "unexpected text after the port"},
      {"rfc2217://host:80?x=1", "unexpected text after the port"},
      {"tcp://::1:80", "an IPv6 address is written in brackets"},
      {"tcp://[::1:80", "lacks its closing ']'"},
      {"tcp://[::1]x:80", "unexpected text after the address"},
      {"tcp://[not-v6]:80", "not a valid IPv6 address"},
      {"tcp://[fe80::1%]:80", "not a valid IPv6 address"},
      {"tcp://[192.168.1.1]:80", "not a valid IPv6 address"},
      {"tcp://256.1.1.1:80", "not a valid IPv4 address"},
      {"tcp://1.2.3:80", "not a valid IPv4 address"},
      {"tcp://user@host:80", "not a valid host name"},
      {"tcp://-host:80", "not a valid host name"},
      {"tcp://a..b:80", "not a valid host name"},
      {"tcp://ho st:80", "not a valid host name"},
      {"tcp://host\x01:80", "not a valid host name"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseNetworkPortAddress(c.text, error)) << c.text;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.text << " -> " << error;
  }
}

TEST(NetworkPortAddress, AnErrorCarriesTheTextAsALogLineMay) {
  std::string error;
  // The host holds a CR and an LF; copied raw into the error, they would let one address fill two
  // log lines.
  ASSERT_FALSE(ParseNetworkPortAddress("tcp://h\r\nINICIO:80", error));
  EXPECT_EQ(error.find('\r'), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  EXPECT_EQ(error.rfind("tcp://h", 0), 0u) << error;
}

TEST(NetworkPortAddress, OnlyASchemeMakesANetworkText) {
  const struct {
    const char* text;
    bool network;
  } cases[] = {
      {"rfc2217://h:1", true}, {"tcp://h:1", true},
      {"ftp://h", true},       {"x+y.z-1://", true},
      {"/dev/ttyUSB0", false}, {"/dev/serial/by-id/usb-a://b", false},
      {"rfc2217:/h:1", false}, {"://h:1", false},
      {"1tcp://h:1", false},   {"", false},
      {" tcp://h:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNetworkPortText(c.text), c.network) << c.text;
}

}  // namespace
}  // namespace orv
