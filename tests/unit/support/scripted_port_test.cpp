/*
 * Checks a scripted serial port made of two halves: a state that the test steers and inspects, and
 * a port handed to whoever drives the modem. Bytes written to the port are gathered into commands,
 * matched against the state's rules, and answered into a queue that the port reads from; injected
 * text joins the same queue. The state is held by shared_ptr, so it outlives the port and can
 * serve a new one. Failure switches and line levels are set on the state and show at the next call
 * on the port.
 */
#include "support/scripted_port.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orv::test {
namespace {

// ASSERT_TRUE leaves only this helper: after a failed write the remaining bytes are not sent, but
// the calling test goes on.
void Send(SerialPort& port, const std::string& bytes) {
  for (char c : bytes) ASSERT_TRUE(port.WriteByte(c));
}

// Stops at 0 as well as at -1, so a line error looks like an empty queue here; tests that care
// about the error call Read themselves.
std::string ReadAll(SerialPort& port) {
  std::string got;
  char buf[8];  // small on purpose: reads come in pieces
  for (int n; (n = port.Read(buf, sizeof buf)) > 0;) got.append(buf, n);
  return got;
}

// Exact rules win over prefixes, prefixes are tried in the order they were added, and responders
// come last. "AT+CPIN=1234" fits both prefixes and the responder, and gets the answer of the
// prefix added first.
TEST(ScriptedPort, AnswersWholeCommandLinesByRule) {
  auto modem = std::make_shared<ScriptedPortState>();
  modem->OnCommand([](const std::string& cmd) -> std::optional<std::string> {
    if (cmd.starts_with("AT+CPIN=")) return "\r\nCB " + cmd.substr(8) + "\r\n";
    return std::nullopt;
  });
  modem->OnPrefix("AT+CPIN", "\r\nPREFIX\r\n");
  modem->OnPrefix("AT+C", "\r\nLATER PREFIX\r\n");
  modem->On("AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
  modem->On("AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n");  // replaces the first
  std::unique_ptr<SerialPort> port = std::make_unique<ScriptedPort>(modem);

  const struct {
    const char* written;
    const char* answer;
  } cases[] = {
      {"AT+CPIN", ""},  // nothing until the CR
      {"?\r", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
      {"AT+CPIN=1234\r", "\r\nPREFIX\r\n"},  // prefixes before responders
      {"AT+CGMI\r", "\r\nLATER PREFIX\r\n"},
      {"ATI\r", ""},     // unknown: silence
      {"\nATE0\r", ""},  // LF ignored
      {"Hola\x1a", ""},  // Ctrl-Z ends an SMS text
  };
  std::string expected;
  for (const auto& c : cases) {
    Send(*port, c.written);
    // The first row has no terminator, so its bytes wait and the second row completes them as
    // "AT+CPIN?". The rows therefore depend on their order, and only a row that ends a command
    // adds to the expected input.
    if (std::string(c.written).find_first_of("\r\x1a") != std::string::npos) expected += c.answer;
  }
  EXPECT_EQ(port->BytesWaiting(), int(expected.size()));
  EXPECT_EQ(ReadAll(*port), expected);
  // The CR that ends a command is not kept in it, while Ctrl-Z is. The LF is missing from the
  // commands but present in the raw record of written bytes.
  EXPECT_EQ(modem->Commands(), (std::vector<std::string>{"AT+CPIN?", "AT+CPIN=1234", "AT+CGMI",
                                                         "ATI", "ATE0", "Hola\x1a"}));
  EXPECT_EQ(modem->Written(), "AT+CPIN?\rAT+CPIN=1234\rAT+CGMI\rATI\r\nATE0\rHola\x1a");

  modem->ClearRules();
  modem->OnCommand([](const std::string& cmd) { return std::optional<std::string>(cmd + "!"); });
  Send(*port, "AT+CPIN=1\r");
  EXPECT_EQ(ReadAll(*port), "AT+CPIN=1!");
}

TEST(ScriptedPort, EchoComesBeforeTheAnswerAndInjectedInputQueuesBehind) {
  auto modem = std::make_shared<ScriptedPortState>();
  modem->On("AT", "\r\nOK\r\n");
  modem->SetEcho(true);
  ScriptedPort port(modem);
  Send(port, "AT\r");
  modem->Inject("\r\nRING\r\n");
  // Pending only looks at the queue: the same text can still be read afterwards.
  EXPECT_EQ(modem->Pending(), "AT\r\r\nOK\r\n\r\nRING\r\n");
  EXPECT_EQ(ReadAll(port), "AT\r\r\nOK\r\n\r\nRING\r\n");
  EXPECT_EQ(port.BytesWaiting(), 0);
}

TEST(ScriptedPort, StaysSteerableAfterTheOwnerTakesAndDropsIt) {
  auto modem = std::make_shared<ScriptedPortState>();
  std::unique_ptr<SerialPort> owned = std::make_unique<ScriptedPort>(modem);
  std::unique_ptr<SerialPort> driver = std::move(owned);
  EXPECT_TRUE(modem->IsOpen());
  EXPECT_TRUE(modem->Dtr());  // raised on open

  modem->SetModemLines({true, true, false, false});
  modem->SetRING(true);
  modem->SetCTS(false);
  ModemLines lines;
  ASSERT_TRUE(driver->ReadModemLines(lines));
  EXPECT_FALSE(lines.cts);
  EXPECT_TRUE(lines.ring);
  // The list of changes holds the two calls made here, not the raising of DTR on opening.
  EXPECT_TRUE(driver->SetDTR(false));
  EXPECT_TRUE(driver->SetDTR(true));
  EXPECT_EQ(modem->DtrChanges(), (std::vector<bool>{false, true}));

  // A three-wire line: fixed status, DTR untouched.
  modem->SetHasStatusLines(false);
  EXPECT_FALSE(driver->HasStatusLines());
  ASSERT_TRUE(driver->ReadModemLines(lines));
  EXPECT_TRUE(lines.cts && lines.dsr && !lines.ring && !lines.rlsd);
  // The call reports success although nothing moves, so a driver cannot tell a three-wire line
  // from this result.
  EXPECT_TRUE(driver->SetDTR(false));
  EXPECT_TRUE(modem->Dtr());
  EXPECT_EQ(modem->DtrChanges().size(), 2u);

  driver.reset();
  EXPECT_FALSE(modem->IsOpen());
  ScriptedPort reopened(modem);
  EXPECT_EQ(modem->TimesOpened(), 2);
}

TEST(ScriptedPort, FailureSwitches) {
  auto modem = std::make_shared<ScriptedPortState>();
  ScriptedPort port(modem);
  modem->Inject("OK");
  modem->SetLineError(true);
  char buf[4];
  EXPECT_EQ(port.BytesWaiting(), -1);
  EXPECT_EQ(port.Read(buf, sizeof buf), -1);
  EXPECT_NE(port.LastError(), "");
  modem->SetLineError(false);
  EXPECT_EQ(port.BytesWaiting(), 2);

  // Two more bytes pass, then writes fail until -1 lifts the limit. The failed CR is not recorded,
  // so "AT" stays an unfinished line, and the CR written later completes it as a command.
  modem->FailWriteAfter(2);
  EXPECT_TRUE(port.WriteByte('A'));
  EXPECT_TRUE(port.WriteByte('T'));
  EXPECT_FALSE(port.WriteByte('\r'));
  EXPECT_FALSE(port.WriteByte('\r'));
  EXPECT_EQ(modem->Written(), "AT");
  EXPECT_TRUE(modem->Commands().empty());
  modem->FailWriteAfter(-1);
  EXPECT_TRUE(port.WriteByte('\r'));
  EXPECT_EQ(modem->Commands(), (std::vector<std::string>{"AT"}));

  modem->SetModemLinesError(true);
  ModemLines lines;
  EXPECT_FALSE(port.ReadModemLines(lines));
}

// Whether the port's descriptor would end a wait now.
bool Readable(const SerialPort& port) {
  // A timeout of 0 makes poll return at once. It also returns 1 for errors or hang-ups, hence the
  // look at POLLIN; a descriptor of -1 is ignored and counts as not readable.
  pollfd p{port.Descriptor(), POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(ScriptedPort, AWaitablePortIsReadableExactlyWhileThereIsSomethingToRead) {
  auto modem = std::make_shared<ScriptedPortState>();
  modem->On("AT", "\r\nOK\r\n");
  ScriptedPort port(modem);
  EXPECT_EQ(port.Descriptor(), -1);  // by default there is none to wait on

  modem->SetWaitable(true);
  ASSERT_GE(port.Descriptor(), 0);
  EXPECT_FALSE(Readable(port));
  const struct {
    const char* caso;
    void (*dar)(ScriptedPortState&, SerialPort&);
  } casos[] = {
      {"injected", [](ScriptedPortState& m, SerialPort&) { m.Inject("\r\nRING\r\n"); }},
      {"an answer", [](ScriptedPortState&, SerialPort& p) { Send(p, "AT\r"); }},
      {"echo",
       [](ScriptedPortState& m, SerialPort& p) {
         m.SetEcho(true);
         Send(p, "X");
         m.SetEcho(false);
       }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    c.dar(*modem, port);
    EXPECT_TRUE(Readable(port));
    EXPECT_TRUE(Readable(port));  // looking does not take it
    // Taking one byte covers both sides of the rule: after "RING" more is left and the port stays
    // readable, while the single echoed "X" leaves it empty.
    char uno;
    ASSERT_EQ(port.Read(&uno, 1), 1);
    EXPECT_EQ(Readable(port), port.BytesWaiting() > 0);
    ReadAll(port);
    EXPECT_FALSE(Readable(port));
  }
  // The queue is empty here, so it is the error alone that ends the wait; otherwise a waiting
  // driver would never get to see it.
  modem->SetLineError(true);
  EXPECT_TRUE(Readable(port));
  modem->SetLineError(false);
  EXPECT_FALSE(Readable(port));

  // Queued before it became waitable, or after it stopped being so.
  modem->SetWaitable(false);
  modem->Inject("late");
  EXPECT_EQ(port.Descriptor(), -1);
  modem->SetWaitable(true);
  EXPECT_TRUE(Readable(port));
}

TEST(ScriptedPort, CountsTheReadingsOfItsLines) {
  auto modem = std::make_shared<ScriptedPortState>();
  ScriptedPort port(modem);
  ModemLines lines;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(port.ReadModemLines(lines));
  modem->SetModemLinesError(true);
  // A failed reading counts as well: 3 + 1 = 4.
  EXPECT_FALSE(port.ReadModemLines(lines));
  EXPECT_EQ(modem->LineReads(), 4);
}

TEST(ScriptedPort, ARingToldOnceIsReadByTheNextReadingOnly) {
  auto modem = std::make_shared<ScriptedPortState>();
  ScriptedPort port(modem);
  modem->RingOnce();
  ModemLines lines;
  ASSERT_TRUE(port.ReadModemLines(lines));
  EXPECT_TRUE(lines.ring);
  ASSERT_TRUE(port.ReadModemLines(lines));
  EXPECT_FALSE(lines.ring);
}

}  // namespace
}  // namespace orv::test
