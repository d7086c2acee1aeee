/*
 * Tests the Telnet and COM-PORT-OPTION client as a pure transformation of bytes, with no socket
 * involved. Client::Receive takes whatever a read returned and adds to three outputs: the data for
 * the user, the reply to send back, and the events for the port. One table of inputs is run whole
 * and then cut at different offsets, because TCP keeps no message boundaries and the client must
 * carry its state from one read to the next. The other tests cover the opening offers, the wire
 * form of the commands, the doubling of 0xFF and the bound on held memory.
 */
#include "platform/rfc2217.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::rfc2217 {
namespace {

// Takes ints because codes such as 255 do not fit a signed char, and a braced list of char would
// refuse them as narrowing. A zero in the list is kept, unlike in a string literal.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// Turns an event into text so that expected results can be written as strings and a mismatch can
// be read.
std::string Describe(const Event& e) {
  switch (e.kind) {
    case Event::Kind::kComPortAccepted:
      return "accepted";
    case Event::Kind::kComPortRefused:
      return "refused";
    case Event::Kind::kDropped:
      return "dropped";
    case Event::Kind::kServer:
      break;
  }
  // Indexed by the enumerator's number, so the names must follow the order of the command
  // enumeration, which has to start at 0. One added in the middle there needs its name at the same
  // place here.
  static const char* const kNames[] = {
      "SIGNATURE",           "SET-BAUDRATE",       "SET-DATASIZE",       "SET-PARITY",
      "SET-STOPSIZE",        "SET-CONTROL",        "NOTIFY-LINESTATE",   "NOTIFY-MODEMSTATE",
      "FLOWCONTROL-SUSPEND", "FLOWCONTROL-RESUME", "SET-LINESTATE-MASK", "SET-MODEMSTATE-MASK",
      "PURGE-DATA"};
  return std::string(kNames[static_cast<int>(e.command)]) + " " + std::to_string(e.value);
}

// One value for all that Receive produces, so a single comparison catches data that leaked into
// the reply as well as a missing event.
struct Output {
  std::string data;
  std::string reply;
  std::vector<std::string> events;
  bool operator==(const Output&) const = default;
};

// Feeds `input` in the pieces given by `cuts` (offsets where a read ends).
Output Feed(bool started, const std::string& input, const std::vector<size_t>& cuts) {
  Client client;
  // The offers that Start returns are left out of the result; what matters is that the client now
  // knows it has made them.
  if (started) client.Start();
  Output out;
  std::vector<Event> events;
  size_t from = 0;
  // Cuts must be ascending and lie within the input. An input of 5 bytes with a cut at 2 is fed as
  // bytes 0-1 and then 2-4; without cuts it goes in as one piece.
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (size_t end : ends) {
    // The outputs are handed in again for each piece and must be added to, not replaced, or the
    // result would depend on the cuts.
    client.Receive(std::string_view(input).substr(from, end - from), out.data, out.reply, events);
    from = end;
  }
  for (const Event& e : events) out.events.push_back(Describe(e));
  return out;
}

// Plain ints, so that they can stand next to character and number literals in a Bytes list.
constexpr int IAC = kIac, WILL = kWill, WONT = kWont, DO = kDo, DONT = kDont, SB = kSb, SE = kSe;
constexpr int COM = kOptionComPort, BIN = kOptionBinary, SGA = kOptionSuppressGoAhead;
constexpr int ECHO = 1, TTYPE = 24, NAWS = 31;

struct Case {
  const char* what;
  // Decides how DO COM is read: after our offer it is the answer and needs no reply, without one
  // it is a request and is answered with WILL COM.
  bool started;  // the client made its offers first
  std::string input;
  Output expected;
};

// Replies are expected only when an option changes or is refused, since answering a mere
// confirmation could make both ends answer each other forever. Server codes are the client's plus
// 100, so 101 acknowledges the baud rate. Values are big-endian after undoubling: 0, 0 and two
// doubled IACs are 0x0000FFFF, or 65535. The first text has an explicit length of 12 because of
// the NUL in it.
std::vector<Case> Cases() {
  return {
      {"plain data passes unchanged, every byte but IAC",
       false,
       std::string("AT\r\nOK\r\n\x00\x7f\x80\xfe", 12),
       {std::string("AT\r\nOK\r\n\x00\x7f\x80\xfe", 12), "", {}}},
      {"a doubled IAC is one 0xFF data byte",
       false,
       Bytes({'A', IAC, IAC, 'B', IAC, IAC, IAC, IAC}),
       {Bytes({'A', 0xFF, 'B', 0xFF, 0xFF}), "", {}}},
      {"ser2net's greeting: go-ahead taken, echo refused, our offers answered without a reply",
       true,
       Bytes({IAC,  WILL, SGA, IAC, DO,  SGA,  IAC, WILL, ECHO, IAC, DONT,
              ECHO, IAC,  DO,  BIN, IAC, WILL, BIN, IAC,  DO,   COM}),
       {"", Bytes({IAC, DO, SGA, IAC, WILL, SGA, IAC, DONT, ECHO}), {"accepted"}}},
      {"COM-PORT-OPTION refused",
       true,
       Bytes({IAC, DO, BIN, IAC, WILL, BIN, IAC, DONT, COM}),
       {"", "", {"refused"}}},
      {"COM-PORT-OPTION taken, then withdrawn",
       true,
       Bytes({IAC, DO, COM, IAC, DONT, COM}),
       {"", Bytes({IAC, WONT, COM}), {"accepted", "refused"}}},
      {"COM-PORT-OPTION asked for by the server before we offered it",
       false,
       Bytes({IAC, DO, COM}),
       {"", Bytes({IAC, WILL, COM}), {"accepted"}}},
      {"unknown options refused politely",
       false,
       Bytes({IAC, WILL, TTYPE, IAC, DO, NAWS, IAC, DO, ECHO}),
       {"", Bytes({IAC, DONT, TTYPE, IAC, WONT, NAWS, IAC, WONT, ECHO}), {}}},
      {"an offer repeated is answered once",
       false,
       Bytes({IAC, WILL, BIN, IAC, WILL, BIN, IAC, DO, BIN, IAC, DO, BIN}),
       {"", Bytes({IAC, DO, BIN, IAC, WILL, BIN}), {}}},
      {"turning off what is off is not answered",
       false,
       Bytes({IAC, WONT, TTYPE, IAC, DONT, COM, IAC, WONT, BIN}),
       {"", "", {}}},
      {"the server turning binary off is agreed to",
       true,
       Bytes({IAC, WILL, BIN, IAC, WONT, BIN}),
       {"", Bytes({IAC, DONT, BIN}), {}}},
      {"the server offering COM-PORT-OPTION itself is refused (it is the client's to perform)",
       false,
       Bytes({IAC, WILL, COM}),
       {"", Bytes({IAC, DONT, COM}), {}}},
      {"acknowledgements of the line settings",
       false,
       Bytes({IAC, SB,  COM, 101, 0x00, 0x01, 0xC2, 0x00, IAC, SE,  IAC, SB,  COM,  102, 8,
              IAC, SE,  IAC, SB,  COM,  103,  1,    IAC,  SE,  IAC, SB,  COM, 104,  1,   IAC,
              SE,  IAC, SB,  COM, 105,  8,    IAC,  SE,   IAC, SB,  COM, 111, 0xF0, IAC, SE}),
       {"",
        "",
        {"SET-BAUDRATE 115200", "SET-DATASIZE 8", "SET-PARITY 1", "SET-STOPSIZE 1", "SET-CONTROL 8",
         "SET-MODEMSTATE-MASK 240"}}},
      {"modem state and line state notifications",
       false,
       Bytes({IAC, SB, COM, 107, 0x30, IAC, SE, IAC, SB, COM, 106, 0x60, IAC, SE}),
       {"", "", {"NOTIFY-MODEMSTATE 48", "NOTIFY-LINESTATE 96"}}},
      {"a doubled IAC inside a value",
       false,
       Bytes({IAC, SB,  COM, 107, IAC, IAC, IAC, SE,  IAC, SB,
              COM, 101, 0,   0,   IAC, IAC, IAC, IAC, IAC, SE}),
       {"", "", {"NOTIFY-MODEMSTATE 255", "SET-BAUDRATE 65535"}}},
      {"flow control suspend and resume carry no value",
       false,
       Bytes({IAC, SB, COM, 108, IAC, SE, IAC, SB, COM, 109, IAC, SE}),
       {"", "", {"FLOWCONTROL-SUSPEND 0", "FLOWCONTROL-RESUME 0"}}},
      {"a signature of any length",
       false,
       Bytes({IAC, SB, COM, 100, 's', 'e', 'r', IAC, SE}),
       {"", "", {"SIGNATURE 0"}}},
      {"a value of the wrong length is dropped",
       false,
       Bytes({IAC, SB,  COM, 107, IAC, SE,  IAC, SB, COM, 101, 0,
              1,   IAC, SE,  IAC, SB,  COM, 105, 8,  9,   IAC, SE}),
       {"", "", {"dropped", "dropped", "dropped"}}},
      {"unknown codes, a client's code from the server and an empty one are dropped",
       false,
       Bytes({IAC, SB, COM, 150, 0, IAC, SE, IAC, SB, COM, 5, 8, IAC, SE, IAC, SB, COM, IAC, SE}),
       {"", "", {"dropped", "dropped", "dropped"}}},
      {"a subnegotiation of another option is ignored",
       false,
       Bytes({IAC, SB, TTYPE, 1, IAC, SE, IAC, SB, IAC, SE, 'x'}),
       {"x", "", {}}},
      {"a subnegotiation ended by another command is dropped, the command is read",
       false,
       Bytes({IAC, SB, COM, 107, 0x30, IAC, WILL, TTYPE, 'o', 'k'}),
       {"ok", Bytes({IAC, DONT, TTYPE}), {"dropped"}}},
      {"two-byte commands and a stray SE carry nothing",
       false,
       Bytes({IAC, 241, 'a', IAC, 249, 'b', IAC, 246, IAC, SE, 'c'}),
       {"abc", "", {}}},
      {"data before, between and after commands",
       true,
       Bytes({'A', IAC, DO, COM, 'B', IAC, SB, COM, 107, 0xB0, IAC, SE, 'C', IAC, IAC}),
       {Bytes({'A', 'B', 'C', 0xFF}), "", {"accepted", "NOTIFY-MODEMSTATE 176"}}},
  };
}

TEST(Rfc2217, ReadsDataCommandsAndSubnegotiations) {
  for (const Case& c : Cases()) EXPECT_EQ(Feed(c.started, c.input, {}), c.expected) << c.what;
}

TEST(Rfc2217, AnyCutOfTheInputGivesTheSame) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    // Puts the boundary at each place in turn, also between an IAC and the byte that gives it its
    // meaning, or inside a value.
    for (size_t cut = 1; cut < c.input.size(); ++cut)
      EXPECT_EQ(Feed(c.started, c.input, {cut}), c.expected) << "cut at " << cut;
    // One byte per read is the hardest case: no command is ever complete within a single call.
    std::vector<size_t> every;
    for (size_t i = 1; i < c.input.size(); ++i) every.push_back(i);
    EXPECT_EQ(Feed(c.started, c.input, every), c.expected) << "byte by byte";
  }
}

TEST(Rfc2217, OffersAreMadeOnce) {
  Client client;
  EXPECT_EQ(client.Start(), Bytes({IAC, WILL, BIN, IAC, DO, BIN, IAC, WILL, COM}));
  // A second call gives nothing, so the offers cannot go out twice on one connection.
  EXPECT_EQ(client.Start(), "");
  EXPECT_FALSE(client.ComPortAccepted());
  std::string data, reply;
  std::vector<Event> events;
  // Offering is not enough; the option counts as accepted only from the server's DO until its
  // DONT.
  client.Receive(Bytes({IAC, DO, COM}), data, reply, events);
  EXPECT_TRUE(client.ComPortAccepted());
  client.Receive(Bytes({IAC, DONT, COM}), data, reply, events);
  EXPECT_FALSE(client.ComPortAccepted());
}

TEST(Rfc2217, CommandsInTheirWireForm) {
  // Each command is IAC SB, the option, a code, the value and IAC SE. In 0x00FF00FF both 0xFF
  // bytes are doubled, so the four-byte value takes six bytes; left single, the first would be
  // read as the start of a Telnet command.
  const struct {
    const char* what;
    std::string got;
    std::string expected;
  } cases[] = {
      {"baud rate, big-endian", SetBaudRate(115200),
       Bytes({IAC, SB, COM, 1, 0x00, 0x01, 0xC2, 0x00, IAC, SE})},
      {"baud rate with 0xFF bytes doubled", SetBaudRate(0x00FF00FF),
       Bytes({IAC, SB, COM, 1, 0x00, IAC, IAC, 0x00, IAC, IAC, IAC, SE})},
      {"data size", SetDataSize(8), Bytes({IAC, SB, COM, 2, 8, IAC, SE})},
      {"parity none", SetParity(kParityNone), Bytes({IAC, SB, COM, 3, 1, IAC, SE})},
      {"one stop bit", SetStopSize(kStopSizeOne), Bytes({IAC, SB, COM, 4, 1, IAC, SE})},
      {"DTR on", SetControl(kControlDtrOn), Bytes({IAC, SB, COM, 5, 8, IAC, SE})},
      {"DTR off", SetControl(kControlDtrOff), Bytes({IAC, SB, COM, 5, 9, IAC, SE})},
      {"RTS on", SetControl(kControlRtsOn), Bytes({IAC, SB, COM, 5, 11, IAC, SE})},
      {"modem state mask", SetModemStateMask(0xF0), Bytes({IAC, SB, COM, 11, 0xF0, IAC, SE})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(Rfc2217, EveryByteGoesThereAndBack) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  all += all;  // two IACs in a row as well
  std::string wire;
  AppendData(wire, all);
  // The 512 bytes hold 0xFF twice, so the wire form has 514.
  EXPECT_EQ(wire.size(), all.size() + 2);  // only the IACs grow
  Client client;
  std::string data, reply;
  std::vector<Event> events;
  client.Receive(wire, data, reply, events);
  EXPECT_EQ(data, all);
  // Without the doubling, an 0xFF followed by another byte would be taken as a command and could
  // cause a reply or an event.
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(events.empty());
}

TEST(Rfc2217, AnEndlessSubnegotiationHoldsBoundedMemory) {
  Client client;
  std::string data, reply;
  std::vector<Event> events;
  // Opens a subnegotiation and leaves it unfinished, so whatever follows belongs to it until an
  // IAC comes.
  client.Receive(Bytes({IAC, SB, COM, 107}), data, reply, events);
  const std::string flood(1 << 20, '\x30');
  // Four rounds of 1 MiB contain no IAC, so nothing ends the subnegotiation. What the client holds
  // must stay at the same bound however much arrives.
  for (int i = 0; i < 4; ++i) {
    client.Receive(flood, data, reply, events);
    EXPECT_LE(client.Held(), kMaxSubnegotiation + 1);
  }
  EXPECT_EQ(data, "");
  // The end is still recognised after the overflow: the oversized content gives one dropped event,
  // the memory is released, and the bytes behind it are data again.
  client.Receive(Bytes({IAC, SE, 'O', 'K'}), data, reply, events);
  EXPECT_EQ(data, "OK");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Kind::kDropped);
  EXPECT_EQ(client.Held(), 0u);
}

}  // namespace
}  // namespace orv::rfc2217
