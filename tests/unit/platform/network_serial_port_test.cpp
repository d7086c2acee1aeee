/*
 * Drives a serial port reached over TCP against a server inside the test process, both with RFC
 * 2217 line control and as a raw byte stream. Each test opens a port, pumps it with PumpUntil
 * until the server's snapshot or the port shows the awaited state, and then compares what both
 * sides saw. Connecting and negotiating go on after the open returns, so a test must pump before
 * it expects a result. Time limits run on a manual clock in the fixture, which stands still until
 * a test advances it. The cases cover negotiation, modem lines, data in both directions, fallback
 * to a port without lines, and the ways a connection fails.
 */
#include "platform/network_serial_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial_port.h"
#include "support/manual_clock.h"
#include "support/port_pump.h"
#include "support/rfc2217_server.h"

namespace orv {
namespace {

using std::chrono::milliseconds;
using Mode = test::Rfc2217Server::Mode;
using test::PumpUntil;
using test::ReadBytes;

bool SameLines(const ModemLines& a, const ModemLines& b) {
  return a.cts == b.cts && a.dsr == b.dsr && a.ring == b.ring && a.rlsd == b.rlsd;
}

// Gives 258 bytes: the 256 values in order, then two more 0xFF. The run therefore ends in three
// 0xFF, the byte that Telnet has to double on the wire, and it also holds a NUL, so it must be
// handled by length.
std::string AllBytes() {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  return all + "\xff\xff";
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

constexpr ModemLines kGivenAsActive{true, true, false, false};
// Both limits are measured on the manual clock, so the tests reach them by Advance and not by
// waiting for seconds.
constexpr auto kConnectLimit = milliseconds(5000);
constexpr auto kNegotiationLimit = milliseconds(3000);

class NetworkSerialPort : public testing::Test {
 protected:
  // A failed open is reported here but returns null, as a fatal assertion cannot be used in a
  // function that returns a value. Callers therefore assert the port before they use it.
  std::unique_ptr<SerialPort> Open(const std::string& url, int baud = 115200) {
    SerialOpenOptions options;
    options.connect_limit = kConnectLimit;
    options.negotiation_limit = kNegotiationLimit;
    options.clock = &clock_;
    std::string error;
    auto port = OpenSerialPortWith(url, baud, options, error);
    EXPECT_TRUE(port) << error;
    return port;
  }

  // Opens a port on a device server notifying DCD too, and waits until it reads the lines the
  // server notified, i.e. until the server has confirmed the control of DTR.
  std::unique_ptr<SerialPort> OpenNegotiated(test::Rfc2217Server& server) {
    auto port = Open(server.Url());
    if (!port) return port;
    ModemLines lines;
    // Waits on DCD because the values given before confirmation have it off. The server must be
    // built with bit 0x80 set in its modem state, as in 0xB0; with 0x30 this wait would run out.
    EXPECT_TRUE(PumpUntil(*port, [&] { return port->ReadModemLines(lines) && lines.rlsd; }))
        << port->LastError();
    return port;
  }

  // The ports get a pointer to this clock. They are locals of the test bodies, so they are gone
  // before the fixture destroys it.
  test::ManualClock clock_;
};

TEST_F(NetworkSerialPort, NegotiatesBinaryComPortAndTheLineSettings) {
  test::Rfc2217Server server(Mode::kDeviceServer, 0xB0);  // CTS, DSR, DCD
  ASSERT_TRUE(server.Ok());
  auto port = OpenNegotiated(server);
  ASSERT_TRUE(port);
  const auto seen = server.Snapshot();
  for (const char* offer : {"WILL 0", "DO 0", "WILL 44"})
    EXPECT_TRUE(Contains(seen.negotiation, offer)) << offer;
  // The server's own offers of echo and terminal type are refused.
  EXPECT_TRUE(Contains(seen.negotiation, "DONT 1"));
  EXPECT_TRUE(Contains(seen.negotiation, "WONT 24"));
  // The whole list is compared, so order and number count as well as values. The baud rate needs
  // its explicit length because it holds NUL bytes: 00 01 C2 00 is 115200, most significant byte
  // first.
  const std::vector<std::pair<int, std::string>> expected = {
      {1, std::string("\x00\x01\xc2\x00", 4)},  // 115200
      {2, "\x08"},
      {3, "\x01"},   // no parity
      {4, "\x01"},   // one stop bit
      {5, "\x01"},   // no flow control
      {5, "\x08"},   // DTR on
      {5, "\x0b"},   // RTS on
      {11, "\xf0"},  // CTS, DSR, RI, DCD
  };
  EXPECT_EQ(seen.commands, expected);
  EXPECT_TRUE(port->HasStatusLines());
  EXPECT_EQ(port->TakeNotice(), "");
  ModemLines lines;
  ASSERT_TRUE(port->ReadModemLines(lines));
  EXPECT_TRUE(SameLines(lines, {true, true, false, true}));
  // Confirmed lines stay, whatever time passes.
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_EQ(port->BytesWaiting(), 0);
  EXPECT_TRUE(port->HasStatusLines());
  EXPECT_EQ(port->TakeNotice(), "");
}

TEST_F(NetworkSerialPort, DtrLoweredAndRaisedReachTheServer) {
  test::Rfc2217Server server(Mode::kDeviceServer, 0xB0);
  ASSERT_TRUE(server.Ok());
  auto port = OpenNegotiated(server);
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->SetDTR(false));
  // Negotiation has already sent three controls (1, 8, 11), so the lowered DTR is the fourth and
  // the raised one below the fifth.
  ASSERT_TRUE(PumpUntil(*port, [&] { return server.Snapshot().controls.size() == 4; }));
  EXPECT_EQ(server.Snapshot().controls.back(), 9);
  ASSERT_TRUE(port->SetDTR(true));
  ASSERT_TRUE(PumpUntil(*port, [&] { return server.Snapshot().controls.size() == 5; }));
  EXPECT_EQ(server.Snapshot().controls, (std::vector<int>{1, 8, 11, 9, 8}));
}

TEST_F(NetworkSerialPort, DtrLoweredBeforeTheServerAnswersIsSentLowered) {
  test::Rfc2217Server server(Mode::kDeviceServer, 0xB0);
  ASSERT_TRUE(server.Ok());
  // With the answers held, SetDTR runs before the server has accepted COM-PORT-OPTION. The port
  // has to remember the wish and open with 9 (DTR off) where it would otherwise send 8.
  server.HoldAnswers(true);
  auto port = Open(server.Url());
  ASSERT_TRUE(port);
  // Seeing the offer at the server proves the connection is up and only the answer is missing.
  ASSERT_TRUE(PumpUntil(*port, [&] { return Contains(server.Snapshot().negotiation, "WILL 44"); }));
  ASSERT_TRUE(port->SetDTR(false));
  server.HoldAnswers(false);
  ASSERT_TRUE(PumpUntil(*port, [&] { return server.Snapshot().controls.size() >= 3; }));
  EXPECT_EQ(server.Snapshot().controls, (std::vector<int>{1, 9, 11}));
}

TEST_F(NetworkSerialPort, NotifiedLineChangesAreSeen) {
  test::Rfc2217Server server(Mode::kDeviceServer, 0xB0);
  ASSERT_TRUE(server.Ok());
  auto port = OpenNegotiated(server);
  ASSERT_TRUE(port);
  // Each state byte carries all four lines in its high half: 0x10 CTS, 0x20 DSR, 0x40 RI, 0x80
  // DCD. So 0xA0 is DCD and DSR with CTS off. The low half holds change flags, and 0x0B must read
  // as four lines off.
  const struct {
    const char* what;
    uint8_t state;
    ModemLines lines;
  } cases[] = {
      {"CTS drop", 0xA0, {false, true, false, true}},
      {"CTS back, DSR drop", 0x90, {true, false, false, true}},
      {"RI on", 0xF0, {true, true, true, true}},
      {"RI off, DCD off", 0x30, {true, true, false, false}},
      {"everything off", 0x00, {false, false, false, false}},
      {"delta bits alone change nothing", 0x0B, {false, false, false, false}},
  };
  for (const auto& c : cases) {
    server.NotifyModemState(c.state);
    server.SendData("#");  // a marker: once it is read, the notification before it was too
    EXPECT_EQ(ReadBytes(*port, 1), "#") << c.what;
    ModemLines lines;
    ASSERT_TRUE(port->ReadModemLines(lines)) << c.what;
    EXPECT_TRUE(SameLines(lines, c.lines)) << c.what;
  }
}

TEST_F(NetworkSerialPort, ARingBetweenTwoReadsIsSeenOnce) {
  test::Rfc2217Server server(Mode::kDeviceServer, 0xB0);
  ASSERT_TRUE(server.Ok());
  auto port = OpenNegotiated(server);
  ASSERT_TRUE(port);
  for (const uint8_t ring : {uint8_t{0xF0}, uint8_t{0xB4}}) {  // RI itself, its trailing edge
    // The ring is already over in the second notification, so reading the latest state alone would
    // miss it. The port must hold it until the next ReadModemLines, which reports it and clears
    // it. 0xB4 is 0xB0 plus the flag 0x04, so here RI itself is never seen on.
    server.NotifyModemState(ring);
    server.NotifyModemState(0xB0);
    server.SendData("#");
    ASSERT_EQ(ReadBytes(*port, 1), "#");
    ModemLines lines;
    ASSERT_TRUE(port->ReadModemLines(lines));
    EXPECT_TRUE(lines.ring) << int(ring);
    ASSERT_TRUE(port->ReadModemLines(lines));
    EXPECT_FALSE(lines.ring) << int(ring);
  }
}

TEST_F(NetworkSerialPort, EveryByteCrossesBothWaysUnchanged) {
  // The same bytes take two paths: over Telnet each 0xFF is doubled on the wire and undone at the
  // far end, while on a raw connection nothing may be altered.
  for (const Mode mode : {Mode::kDeviceServer, Mode::kRawTcp}) {
    test::Rfc2217Server server(mode);
    ASSERT_TRUE(server.Ok());
    SCOPED_TRACE(server.Url());
    auto port = Open(server.Url());
    ASSERT_TRUE(port);
    const std::string all = AllBytes();
    for (char c : all) ASSERT_TRUE(port->WriteByte(c)) << port->LastError();
    // Waiting for at least the expected size ends the wait even when surplus bytes arrive; the
    // exact comparison then shows them.
    EXPECT_TRUE(PumpUntil(*port, [&] { return server.Snapshot().data.size() >= all.size(); }));
    EXPECT_EQ(server.Snapshot().data, all);
    server.SendData(all);
    EXPECT_EQ(ReadBytes(*port, all.size()), all);
    EXPECT_EQ(port->BytesWaiting(), 0);
  }
}

TEST_F(NetworkSerialPort, APlainTcpPortCarriesTheBytesAloneWithoutLines) {
  test::Rfc2217Server server(Mode::kRawTcp);
  ASSERT_TRUE(server.Ok());
  auto port = Open(server.Url());
  ASSERT_TRUE(port);
  EXPECT_FALSE(port->HasStatusLines());
  for (char c : std::string("AT\r")) ASSERT_TRUE(port->WriteByte(c));
  ASSERT_TRUE(PumpUntil(*port, [&] { return server.Snapshot().data.size() >= 3; }));
  EXPECT_EQ(server.Snapshot().data, "AT\r");  // no Telnet offers in front
  // What looks like Telnet is data here.
  server.SendData("\xff\xfb\x01OK");
  EXPECT_EQ(ReadBytes(*port, 5), "\xff\xfb\x01OK");
  ModemLines lines;
  ASSERT_TRUE(port->ReadModemLines(lines));
  EXPECT_TRUE(SameLines(lines, kGivenAsActive));
  EXPECT_TRUE(port->SetDTR(false));
  // Lines are not expected on a raw port, so their absence is not announced as it is after a
  // failed negotiation.
  EXPECT_EQ(port->TakeNotice(), "");
}

TEST_F(NetworkSerialPort, BytesWrittenBeforeTheConnectionIsUpFollowTheOffers) {
  test::Rfc2217Server server(Mode::kDeviceServer);
  ASSERT_TRUE(server.Ok());
  auto port = Open(server.Url());
  ASSERT_TRUE(port);
  // Nothing has pumped the port since Open, so it must accept these bytes while the connection may
  // still be under way and send them later.
  for (char c : std::string("AT\r")) ASSERT_TRUE(port->WriteByte(c));
  ASSERT_TRUE(PumpUntil(*port, [&] { return server.Snapshot().data == "AT\r"; }));
  EXPECT_TRUE(Contains(server.Snapshot().negotiation, "WILL 44"));
}

TEST_F(NetworkSerialPort, ADroppedConnectionGivesMinusOneOnceTheDataIsRead) {
  const struct {
    const char* what;
    bool reset;
    const char* error;
  } cases[] = {
      {"closed", false, "connection lost: closed by the server"},
      {"reset", true, "connection lost: Connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::Rfc2217Server server(Mode::kDeviceServer, 0xB0);
    ASSERT_TRUE(server.Ok());
    auto port = OpenNegotiated(server);
    ASSERT_TRUE(port);
    server.SendData("OK\r\n");
    // Only the orderly close insists on the data: it is read here first, so the wait below ends on
    // the loss itself.
    if (!c.reset) {
      EXPECT_EQ(ReadBytes(*port, 4), "OK\r\n");
    }
    EXPECT_EQ(port->Link(), PortLink::kUp);
    EXPECT_EQ(port->Fault(), PortFault::kNone);
    server.Drop(c.reset);
    EXPECT_TRUE(PumpUntil(*port, [&] {
      char data[64];
      return port->Read(data, sizeof data) < 0;  // what came before a reset may come or not
    }));
    // From here on the loss is permanent: reads give -1, writes and line calls fail, and LastError
    // keeps the cause, with the address of the server in front.
    EXPECT_EQ(port->BytesWaiting(), -1);
    char buffer[8];
    EXPECT_EQ(port->Read(buffer, sizeof buffer), -1);
    EXPECT_NE(port->LastError().find(c.error), std::string::npos) << port->LastError();
    EXPECT_EQ(port->LastError().rfind(server.Url(), 0), 0u) << port->LastError();
    EXPECT_FALSE(port->WriteByte('A'));
    ModemLines lines;
    EXPECT_FALSE(port->ReadModemLines(lines));
    EXPECT_FALSE(port->SetDTR(true));
    EXPECT_EQ(port->Descriptor(), -1);  // nothing left to wait on
    EXPECT_EQ(port->Link(), PortLink::kDown);
    EXPECT_EQ(port->Fault(), PortFault::kLost);
  }
}

TEST_F(NetworkSerialPort, DataReceivedBeforeTheServerClosesIsStillRead) {
  test::Rfc2217Server server(Mode::kDeviceServer, 0xB0);
  ASSERT_TRUE(server.Ok());
  auto port = OpenNegotiated(server);
  ASSERT_TRUE(port);
  server.SendData("+CMTI: \"SM\",3\r\n");
  server.Drop(false);
  // Makes sure the server's end is closed before the first read, so the 15 bytes have to outlive
  // the close. Only after they are read may BytesWaiting turn negative.
  ASSERT_TRUE(PumpUntil(*port, [&] { return !server.Snapshot().connected; }));
  EXPECT_EQ(ReadBytes(*port, 15), "+CMTI: \"SM\",3\r\n");
  EXPECT_TRUE(PumpUntil(*port, [&] { return port->BytesWaiting() < 0; }));
}

TEST_F(NetworkSerialPort, ALongStreamReadInSmallPiecesArrivesWhole) {
  test::Rfc2217Server server(Mode::kDeviceServer);
  ASSERT_TRUE(server.Ok());
  auto port = Open(server.Url());
  ASSERT_TRUE(port);
  std::string stream;
  // Since 7 is odd, each run of 256 bytes holds every value once. The stream thus contains over a
  // thousand 0xFF, whose doubled forms can fall on either side of a read, and a lost or repeated
  // piece shifts the pattern.
  for (int i = 0; i < 300000; ++i) stream += static_cast<char>((i * 7) % 256);
  server.SendData(stream);
  std::string got;
  EXPECT_TRUE(PumpUntil(*port, [&] {
    // Empties the port in pieces of 100 bytes on each round; a negative result ends the wait too,
    // so a lost connection fails on the size and does not run into the time limit.
    char buffer[100];
    int r;
    while ((r = port->Read(buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(r));
    return got.size() >= stream.size() || r < 0;
  }));
  EXPECT_EQ(got.size(), stream.size());
  // A plain comparison, which keeps 300000 bytes out of the message when it fails.
  EXPECT_TRUE(got == stream);
}

TEST_F(NetworkSerialPort, AServerThatReadsNothingOfItsAnswersIsDropped) {
  // A bare listener takes the place of the test server, because this peer must send without ever
  // reading.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  // Set before listen so that the accepted socket inherits the small buffer; the sooner it is
  // full, the sooner the refusals pile up in the port.
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  // The port number was left at 0, so the system picks a free one, and getsockname reads it back
  // for the address.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
  auto port = Open("rfc2217://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ASSERT_TRUE(port);
  // This blocks until a connection arrives, and nothing pumps the port meanwhile. It relies on
  // Open having started the connect to a numeric address by itself.
  const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  // Shrinks the port's side as well, so that little can wait in the kernel and the backlog comes
  // to rest in the port.
  setsockopt(port->Descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // Offers the port must refuse, over and over, to a server that reads none of the refusals.
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood += "\xff\xfb\x18";
  // Both ends run on this one thread, so the send must not block: the port could then never be
  // served. MSG_NOSIGNAL keeps a SIGPIPE from killing the test once the port has dropped the
  // connection, and a short or failed send is simply tried again next round.
  EXPECT_TRUE(PumpUntil(*port, [&] {
    [[maybe_unused]] const ssize_t r =
        send(server, flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return port->BytesWaiting() < 0;
  }));
  EXPECT_NE(port->LastError().find("the server does not read what it is sent"), std::string::npos)
      << port->LastError();
  close(server);
  close(listener);
}

TEST_F(NetworkSerialPort, ASilentServerFallsBackToARawLineWithItsNotice) {
  test::Rfc2217Server server(Mode::kSilent);
  ASSERT_TRUE(server.Ok());
  auto port = Open(server.Url());
  ASSERT_TRUE(port);
  // Waits until the offers have arrived, so that the negotiation limit is already running when the
  // clock moves.
  ASSERT_TRUE(PumpUntil(*port, [&] { return Contains(server.Snapshot().negotiation, "WILL 44"); }));
  // Not yet: the limit runs on the port's clock.
  clock_.Advance(kNegotiationLimit - milliseconds(1));
  EXPECT_EQ(port->BytesWaiting(), 0);
  EXPECT_TRUE(port->HasStatusLines());
  EXPECT_EQ(port->TakeNotice(), "");
  clock_.Advance(milliseconds(1));
  // BytesWaiting is the call in which the port notices that the limit has passed. At 2999 ms
  // nothing had changed; at 3000 ms it falls back, yet still returns 0, since the connection
  // itself is sound.
  EXPECT_EQ(port->BytesWaiting(), 0);
  EXPECT_FALSE(port->HasStatusLines());
  const std::string notice = port->TakeNotice();
  EXPECT_EQ(notice.rfind("sin líneas de estado", 0), 0u) << notice;
  EXPECT_NE(notice.find("no contesta a COM-PORT-OPTION en 3 s"), std::string::npos) << notice;
  EXPECT_EQ(port->TakeNotice(), "");  // told once
  ModemLines lines;
  ASSERT_TRUE(port->ReadModemLines(lines));
  EXPECT_TRUE(SameLines(lines, kGivenAsActive));
  EXPECT_TRUE(port->SetDTR(false));  // a no-op, as on a port without lines
  // Still Telnet on the wire: an IAC in the data doubled both ways.
  ASSERT_TRUE(port->WriteByte('\xff'));
  ASSERT_TRUE(PumpUntil(*port, [&] { return !server.Snapshot().data.empty(); }));
  EXPECT_EQ(server.Snapshot().data, "\xff");
  server.SendData("\xff\r\n");
  EXPECT_EQ(ReadBytes(*port, 3), "\xff\r\n");
  // The SetDTR above returned true without sending anything: no control has reached this server.
  EXPECT_TRUE(server.Snapshot().controls.empty());
}

TEST_F(NetworkSerialPort, ARefusedComPortFallsBackAtOnce) {
  test::Rfc2217Server server(Mode::kRefusesComPort);
  ASSERT_TRUE(server.Ok());
  auto port = Open(server.Url());
  ASSERT_TRUE(port);
  // The clock is not advanced in this test, so the fallback can only come from the server's
  // refusal.
  ASSERT_TRUE(PumpUntil(*port, [&] { return !port->HasStatusLines(); }));
  const std::string notice = port->TakeNotice();
  EXPECT_NE(notice.find("sin líneas de estado (el servidor rechaza COM-PORT-OPTION)"),
            std::string::npos)
      << notice;
  EXPECT_EQ(port->TakeNotice(), "");
  EXPECT_TRUE(server.Snapshot().commands.empty());  // no line settings to a server without them
  ModemLines lines;
  ASSERT_TRUE(port->ReadModemLines(lines));
  EXPECT_TRUE(SameLines(lines, kGivenAsActive));
}

// ser2net in front of a pseudo-terminal: COM-PORT-OPTION taken, DTR never confirmed, and the
// lines it notifies (all off) mean nothing.
TEST_F(NetworkSerialPort, AnUnconfirmedDtrFallsBackAndIgnoresTheNotifiedLines) {
  test::Rfc2217Server server(Mode::kNoControlAck, 0x00);
  ASSERT_TRUE(server.Ok());
  auto port = Open(server.Url());
  ASSERT_TRUE(port);
  // Eight is the full set of commands, from the baud rate to the modem state mask, so the port has
  // asked for all it wants and lacks just the confirmation of DTR.
  ASSERT_TRUE(PumpUntil(*port, [&] { return server.Snapshot().commands.size() >= 8; }));
  server.SendData("#");
  ASSERT_EQ(ReadBytes(*port, 1), "#");  // the notification sent after the mask is in
  ModemLines lines;
  // The server has notified all lines off, but with DTR unconfirmed the port must still report the
  // given values.
  ASSERT_TRUE(port->ReadModemLines(lines));
  EXPECT_TRUE(SameLines(lines, kGivenAsActive));
  clock_.Advance(kNegotiationLimit);
  EXPECT_EQ(port->BytesWaiting(), 0);
  EXPECT_FALSE(port->HasStatusLines());
  EXPECT_NE(port->TakeNotice().find("no confirma el control de DTR"), std::string::npos);
  // A notification after the fallback has to be ignored just as the one before it was.
  server.NotifyModemState(0x00);
  server.SendData("#");
  ASSERT_EQ(ReadBytes(*port, 1), "#");
  ASSERT_TRUE(port->ReadModemLines(lines));
  EXPECT_TRUE(SameLines(lines, kGivenAsActive));
}

TEST_F(NetworkSerialPort, ARefusedConnectionIsAnError) {
  uint16_t free_port = 0;
  {
    // Lives only in this block. Its destructor closes the listener, which leaves a number at which
    // a loopback connect is refused.
    test::Rfc2217Server gone;  // its port, closed again
    ASSERT_TRUE(gone.Ok());
    free_port = static_cast<uint16_t>(gone.Port());
  }
  SerialOpenOptions options;
  options.clock = &clock_;
  std::string error;
  auto port = OpenSerialPortWith("rfc2217://127.0.0.1:" + std::to_string(free_port), 115200,
                                 options, error);
  // A refusal, at once or later, is the port's to tell: the caller tries again as it would
  // after any fault of the connection.
  ASSERT_TRUE(port) << error;
  EXPECT_EQ(error, "");
  // The port was opened without an error, so the failure has to surface through the same -1 that a
  // later loss gives.
  EXPECT_TRUE(PumpUntil(*port, [&] { return port->BytesWaiting() < 0; }));
  EXPECT_NE(port->LastError().find("connect: Connection refused"), std::string::npos)
      << port->LastError();
  EXPECT_FALSE(port->WriteByte('A'));
  EXPECT_EQ(port->Link(), PortLink::kDown);
  EXPECT_EQ(port->Fault(), PortFault::kRefused);
}

TEST_F(NetworkSerialPort, TheConnectLimitIsHonouredOnTheClock) {
  // A listener whose queue is full takes no more connections: a connect to it stays under way.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // On Linux a backlog of 0 still holds one finished connection. The filler below is never
  // accepted and takes that place.
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  auto port = Open("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ASSERT_TRUE(port);
  EXPECT_TRUE(port->WriteByte('A'));  // waits for the connection
  // At 4999 ms the port is still pending and without an error; one more millisecond makes the 5 s
  // and turns it into a timeout.
  clock_.Advance(kConnectLimit - milliseconds(1));
  EXPECT_EQ(port->BytesWaiting(), 0);
  EXPECT_EQ(port->Link(), PortLink::kPending);
  EXPECT_EQ(port->LastError(), "");
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(port->BytesWaiting(), -1);
  EXPECT_NE(port->LastError().find("no connection within 5 s"), std::string::npos)
      << port->LastError();
  EXPECT_EQ(port->Link(), PortLink::kDown);
  EXPECT_EQ(port->Fault(), PortFault::kTimedOut);
  close(filler);
  close(listener);
}

TEST_F(NetworkSerialPort, KeepAliveAndNoDelayAreSetOnTheConnection) {
  test::Rfc2217Server server(Mode::kDeviceServer);
  ASSERT_TRUE(server.Ok());
  auto port = Open(server.Url());
  ASSERT_TRUE(port);
  // The port is not pumped first, so the options must be in place by the time Open returns.
  const int fd = port->Descriptor();
  ASSERT_GE(fd, 0);
  // A dead peer is found after 20 s idle and three probes 10 s apart, 50 s in all.
  // TCP_USER_TIMEOUT, given in milliseconds, sets the same 50 s for data that stays
  // unacknowledged.
  const struct {
    const char* what;
    int level, name, value;
  } cases[] = {
      {"keep-alive", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"idle before the first probe", IPPROTO_TCP, TCP_KEEPIDLE, 20},
      {"between probes", IPPROTO_TCP, TCP_KEEPINTVL, 10},
      {"probes", IPPROTO_TCP, TCP_KEEPCNT, 3},
      {"unacknowledged data", IPPROTO_TCP, TCP_USER_TIMEOUT, 50000},
      {"no delay", IPPROTO_TCP, TCP_NODELAY, 1},
  };
  for (const auto& c : cases) {
    int value = -1;
    socklen_t size = sizeof value;
    ASSERT_EQ(getsockopt(fd, c.level, c.name, &value, &size), 0) << c.what;
    EXPECT_EQ(value, c.value) << c.what;
  }
}

TEST_F(NetworkSerialPort, AHostNameIsResolved) {
  test::Rfc2217Server server(Mode::kDeviceServer);
  ASSERT_TRUE(server.Ok());
  auto port = Open("rfc2217://localhost:" + std::to_string(server.Port()));
  ASSERT_TRUE(port);
  // The name resolves on a thread of its own: the port is pending meanwhile, and a byte written
  // before reaches the server.
  EXPECT_TRUE(port->WriteByte('A'));
  EXPECT_TRUE(PumpUntil(*port, [&] { return port->Link() == PortLink::kUp; })) << port->LastError();
  EXPECT_TRUE(PumpUntil(*port, [&] { return server.Snapshot().data == "A"; }));
  // The name may stand for both ::1 and 127.0.0.1. However many addresses are tried, the server
  // must see a single connection.
  EXPECT_EQ(server.Snapshot().connections, 1);
  EXPECT_EQ(port->Fault(), PortFault::kNone);
}

TEST_F(NetworkSerialPort, ANameThatResolvesToNothingIsDown) {
  // ".invalid" never resolves (RFC 6761); the resolver answers at once or within its timeout.
  auto port = Open("tcp://orv-gateway-test.invalid:4001");
  ASSERT_TRUE(port);
  // The manual clock stands still, so the port's own connect limit cannot end the wait; only the
  // resolver's answer can, and the pump gets a generous minute for it.
  ASSERT_TRUE(PumpUntil(
      *port, [&] { return port->Link() != PortLink::kPending; }, std::chrono::seconds(60)));
  EXPECT_EQ(port->Link(), PortLink::kDown);
  EXPECT_EQ(port->Fault(), PortFault::kUnresolved);
  EXPECT_NE(port->LastError().find("cannot resolve the host"), std::string::npos)
      << port->LastError();
  EXPECT_EQ(port->BytesWaiting(), -1);
}

TEST(NetworkSerialPortOpen, OpenSerialPortTakesNetworkTexts) {
  test::Rfc2217Server server(Mode::kDeviceServer);
  ASSERT_TRUE(server.Ok());
  std::string error;
  auto port = OpenSerialPort(server.Url(), 115200, error);
  ASSERT_TRUE(port) << error;
  EXPECT_EQ(error, "");
  // All eight commands arriving shows that the plain entry point, called without options, runs the
  // whole negotiation.
  EXPECT_TRUE(PumpUntil(*port, [&] { return server.Snapshot().commands.size() >= 8; }));

  // These fail at the open itself, before any connection. The last address is valid and is refused
  // for its line speed alone. Each error begins with the text that was passed in.
  const struct {
    const char* device;
    int baud;
    const char* error;
  } refused[] = {
      {"ftp://127.0.0.1:21", 115200, "ftp://127.0.0.1:21: unknown scheme"},
      {"rfc2217://127.0.0.1", 115200, "rfc2217://127.0.0.1: no port"},
      {"rfc2217://127.0.0.1:4001", 0, "rfc2217://127.0.0.1:4001: unsupported line speed 0"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(OpenSerialPort(c.device, c.baud, error)) << c.device;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.device << " -> " << error;
  }
}

}  // namespace
}  // namespace orv
