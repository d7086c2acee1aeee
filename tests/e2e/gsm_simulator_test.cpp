// The GSM terminal simulator, talked to over its pseudo-terminal as the service talks to a modem.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>

#include "common/fabricantes.h"
#include "common/text.h"
#include "support/child_process.h"
#include "support/simulator_client.h"

namespace {

using namespace std::chrono_literals;
using orv::test::SimulatorClient;
using orv::test::SimulatorLine;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// A bare final result. Answers are compared whole, line ends included, so a stray byte fails the
// test.
constexpr const char* kOk = "\r\nOK\r\n";

// Builds a complete answer, information lines followed by a separate OK: Lines({"a", "b"}) is
// "\r\na\r\nb\r\n\r\nOK\r\n".
std::string Lines(std::initializer_list<std::string> lines) {
  std::string s = "\r\n";
  bool first = true;
  for (const auto& l : lines) {
    if (!first) s += "\r\n";
    s += l;
    first = false;
  }
  return s + "\r\n" + kOk;
}

// A simulator with echo off (as the service leaves it after "ATE0") and a fast ring.
struct Sim {
  explicit Sim(std::vector<std::string> args = {}) : client(ORV_SIMULATOR_BINARY, With(args)) {}
  static std::vector<std::string> With(std::vector<std::string> args) {
    // The defaults go in front, so a test's own options follow them on the command line.
    args.insert(args.begin(), {"--echo", "off", "--ring-period-ms", "100"});
    return args;
  }
  SimulatorClient client;
  // Must stay declared after `client`: members are initialised in that order, and the link path
  // comes from the running simulator. On destruction the line goes first.
  SimulatorLine line{client.LinkPath()};
};

// The simulator option naming each maker, and the maker's entry in the driver's table.
struct MakerRow {
  std::string option;
  // Points at the entry BuscarFabricante found; the row does not own it.
  const orv::TFabricante* entry;
};
std::vector<MakerRow> MakerRows() {
  std::vector<MakerRow> rows;
  for (const char* name : {"SIMCOM", "WAVECOM", "TELIT", "QUECTEL"}) {
    const orv::TFabricante* f = orv::BuscarFabricante(name);
    // A missing entry stops the test with its name instead of leaving a null pointer to be
    // dereferenced later.
    if (!f) throw std::runtime_error(std::string("no table entry for ") + name);
    rows.push_back({orv::ToLowerAscii(name), f});
  }
  return rows;
}

TEST(GsmSimulatorTest, IdentificationAndOwnCommandsAreThoseOfTheMakersTable) {
  for (const MakerRow& row : MakerRows()) {
    SCOPED_TRACE(row.option);
    const orv::TFabricante& f = *row.entry;
    Sim sim({"--maker", row.option});
    EXPECT_EQ(sim.line.Command("AT+CGMI"), Lines({std::string(f.cgmi)}));
    EXPECT_EQ(sim.line.Command("AT+CGMM"), Lines({std::string(f.cgmm)}));
    EXPECT_EQ(sim.line.Command("AT+CGMR"), Lines({std::string(f.cgmr)}));
    EXPECT_EQ(sim.line.Command("AT+CGSN"), Lines({std::string(f.imei)}));
    EXPECT_EQ(sim.line.Command("ATI"), Lines({std::string(f.cgmm), std::string(f.cgmr)}));
    // The V.250 names answer as the 3GPP ones.
    EXPECT_EQ(sim.line.Command("AT+GMI"), Lines({std::string(f.cgmi)}));
    EXPECT_EQ(sim.line.Command("AT+GMM"), Lines({std::string(f.cgmm)}));
    EXPECT_EQ(sim.line.Command("AT+GMR"), Lines({std::string(f.cgmr)}));
    EXPECT_EQ(sim.line.Command("AT+GSN"), Lines({std::string(f.imei)}));
    // A maker's own commands are known; those of other makers are refused like any unknown one.
    for (const orv::TFabricante& other : orv::Fabricantes()) {
      for (std::string_view cmd : other.comandos_propios) {
        const bool own = std::find(f.comandos_propios.begin(), f.comandos_propios.end(), cmd) !=
                         f.comandos_propios.end();
        EXPECT_EQ(sim.line.Command("AT" + std::string(cmd) + "=?"), own ? kOk : "\r\nERROR\r\n")
            << cmd;
      }
    }
    EXPECT_EQ(sim.line.Command("AT+CLIP=?"), kOk);  // standard: every maker
    EXPECT_EQ(sim.line.Command("AT+NOSUCH"), "\r\nERROR\r\n");
  }
  // Options replace the usual answers.
  Sim sim({"--maker", "telit", "--cgmi", "ACME", "--cgmm", "X1", "--cgmr", "R2", "--imei",
           "351111122222333"});
  EXPECT_EQ(sim.line.Command("AT+CGMI"), Lines({"ACME"}));
  EXPECT_EQ(sim.line.Command("AT+CGMM"), Lines({"X1"}));
  EXPECT_EQ(sim.line.Command("AT+CGMR"), Lines({"R2"}));
  EXPECT_EQ(sim.line.Command("AT+CGSN"), Lines({"351111122222333"}));
}

TEST(GsmSimulatorTest, SimPresenceCardSerialAndOwnCommandsPerMaker) {
  // The SIM queries are those the driver sends, from the table.
  struct Case {
    // `presence` and `ccid` are the answers to the SIM queries named in the table; `own_cmd` and
    // `own_answer` try one further command of that maker.
    std::string maker, presence, ccid, own_cmd, own_answer;
  };
  const std::vector<Case> cases = {
      {"simcom", Lines({"+CSMINS: 0,1"}), Lines({"89340710000123456789"}), "AT+CIURC=0", kOk},
      {"wavecom", "\r\n+CPIN: READY\r\n", Lines({"+CCID: \"89340710000123456789\""}), "AT+CPINC",
       Lines({"+CPINC: 3,3,10,10"})},
      {"telit", Lines({"+CPIN: READY"}), Lines({"#CCID: 89340710000123456789"}), "AT#DIALMODE=0",
       kOk},
      {"quectel", Lines({"+QSIMSTAT: 0,1"}), Lines({"+CCID: \"89340710000123456789\""}), "AT+CCID?",
       Lines({"+CCID: \"89340710000123456789\""})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maker);
    const orv::TFabricante* f = orv::BuscarFabricante(orv::ToUpperAscii(c.maker));
    ASSERT_NE(f, nullptr);
    Sim sim({"--maker", c.maker});
    // Gives the reader the maker's additional final result. It matters where an answer closes
    // without OK, as the WAVECOM "+CPIN" line in the table above does.
    sim.line.set_extra_final(std::string(f->final_extra));
    EXPECT_EQ(sim.line.Command(std::string(f->comando_sim)), c.presence);
    EXPECT_EQ(sim.line.Command(std::string(f->comando_ccid)), c.ccid);
    EXPECT_EQ(sim.line.Command(c.own_cmd), c.own_answer);
    EXPECT_EQ(sim.line.Command("AT+CPAS"), Lines({"+CPAS: 0"}));
  }
}

TEST(GsmSimulatorTest, CpinReadEndsWithoutOkWhereTheMakerSaysSo) {
  // WAVECOM's "+CPIN: ..." line is itself the final result; errors stay as they are.
  struct Case {
    // `cmee` selects the form of errors: for the same absent SIM, "1" gives "+CME ERROR: 10" and
    // "0" a plain ERROR.
    std::string name, maker, sim, cmee, answer;
  };
  const std::vector<Case> cases = {
      {"simcom ready", "simcom", "ready", "1", Lines({"+CPIN: READY"})},
      {"telit ready", "telit", "ready", "1", Lines({"+CPIN: READY"})},
      {"quectel pin", "quectel", "pin", "1", Lines({"+CPIN: SIM PIN"})},
      {"wavecom ready", "wavecom", "ready", "1", "\r\n+CPIN: READY\r\n"},
      {"wavecom pin", "wavecom", "pin", "1", "\r\n+CPIN: SIM PIN\r\n"},
      {"wavecom puk", "wavecom", "puk", "1", "\r\n+CPIN: SIM PUK\r\n"},
      {"wavecom absent", "wavecom", "absent", "1", "\r\n+CME ERROR: 10\r\n"},
      {"wavecom absent, plain errors", "wavecom", "absent", "0", "\r\nERROR\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const orv::TFabricante* f = orv::BuscarFabricante(orv::ToUpperAscii(c.maker));
    ASSERT_NE(f, nullptr);
    Sim sim({"--maker", c.maker, "--sim", c.sim, "--cmee", c.cmee});
    sim.line.set_extra_final(std::string(f->final_extra));
    EXPECT_EQ(sim.line.Command("AT+CPIN?"), c.answer);
    EXPECT_EQ(sim.line.ReadFor(150ms), "");  // no late "OK"
    // The other forms end as usual.
    EXPECT_EQ(sim.line.Command("AT+CPIN=?"), kOk);
    // Entering the PIN makes sense only while it is being asked for, so the other states skip this
    // step.
    if (c.sim == "pin") {
      EXPECT_EQ(sim.line.Command("AT+CPIN=\"1234\""), kOk);
    }
  }
}

TEST(GsmSimulatorTest, SetUpCommandsAreAcceptedAndSpeedBecomesAutomatic) {
  Sim sim;
  for (const char* cmd : {"AT+COLP=1", "ATX1", "ATS0=0", "AT+CCWA=0", "AT+IFC=2,2", "AT&C1",
                          "AT&D1", "AT+CBST=0,0,1", "AT+CMGF=1", "AT+CSCS=\"8859-1\"", "AT"}) {
    EXPECT_EQ(sim.line.Command(cmd), kOk) << cmd;
  }
  EXPECT_EQ(sim.line.Command("AT+CPMS=\"SM\""), Lines({"+CPMS: 0,30,0,30,0,30"}));
  EXPECT_EQ(sim.line.Command("AT+IPR?"), Lines({"+IPR: 115200"}));
  EXPECT_EQ(sim.line.Command("AT+IPR=0"), kOk);
  EXPECT_EQ(sim.line.Command("AT&W"), kOk);
  EXPECT_EQ(sim.line.Command("AT+IPR?"), Lines({"+IPR: 0"}));
  EXPECT_EQ(sim.line.Command("AT+IPR=12345"), "\r\nERROR\r\n");
  EXPECT_EQ(sim.line.Command("AT+CFUN?"), Lines({"+CFUN: 1"}));
  EXPECT_EQ(sim.line.Command("AT+CFUN=1"), kOk);
  EXPECT_EQ(sim.line.Command("AT+CFUN=2"), "\r\nERROR\r\n");
}

TEST(GsmSimulatorTest, EchoIsOnAfterPowerUpUntilAte0) {
  SimulatorClient client(ORV_SIMULATOR_BINARY);
  SimulatorLine line(client.LinkPath());
  // The echo is the command with its own "\r", and the answer then opens with "\r\n", which is why
  // two "\r" stand together.
  EXPECT_EQ(line.Command("AT"), "AT\r\r\nOK\r\n");
  // ATE0 is itself still echoed, since echo was on while it arrived. For the same reason ATE1
  // below is not.
  EXPECT_EQ(line.Command("ATE0"), "ATE0\r\r\nOK\r\n");
  EXPECT_EQ(line.Command("AT"), kOk);
  EXPECT_EQ(line.Command("ATE1"), kOk);
  // The echo returns the text as typed, and the lower-case command is accepted.
  EXPECT_EQ(line.Command("at"), "at\r\r\nOK\r\n");
  client.ControlOk("echo off");
  EXPECT_EQ(line.Command("AT"), kOk);
}

TEST(GsmSimulatorTest, SimStatesAsTheTerminalReportsThem) {
  struct Case {
    std::string state, cpin, csmins, cpbr;
  };
  const std::vector<Case> cases = {
      {"absent", "\r\n+CME ERROR: 10\r\n", "+CSMINS: 0,0", "\r\n+CME ERROR: 10\r\n"},
      {"ready", Lines({"+CPIN: READY"}), "+CSMINS: 0,1", kOk},
      {"pin", Lines({"+CPIN: SIM PIN"}), "+CSMINS: 0,1", "\r\n+CME ERROR: 11\r\n"},
      {"puk", Lines({"+CPIN: SIM PUK"}), "+CSMINS: 0,1", "\r\n+CME ERROR: 12\r\n"},
      {"blocked", Lines({"+CPIN: SIM BLOCK"}), "+CSMINS: 0,1", "\r\n+CME ERROR: 13\r\n"},
  };
  // One simulator goes through all the states, so each is reached by a change on the control
  // channel and not just at start-up.
  Sim sim;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    sim.client.ControlOk("sim " + c.state);
    EXPECT_EQ(sim.line.Command("AT+CPIN?"), c.cpin);
    // The second field tells whether a card is inserted, not whether it can be used: it is 0 for
    // "absent" alone, and a locked card still gives 1.
    EXPECT_EQ(sim.line.Command("AT+CSMINS?"), Lines({c.csmins}));
    EXPECT_EQ(sim.line.Command("AT+CPBR=1"), c.cpbr);
    // No network without a usable SIM.
    EXPECT_EQ(sim.line.Command("AT+CREG?"),
              Lines({c.state == "ready" ? "+CREG: 0,1" : "+CREG: 0,0"}));
  }
  EXPECT_EQ(sim.client.Control("sim gone"), "ERR usage: sim absent|ready|pin|puk|blocked");
}

// Follows the attempt counters through wrong and right entries. In the "+SPIC" answer the first
// field is the PIN attempts left and the third the PUK attempts left.
TEST(GsmSimulatorTest, PinAndPukEntry) {
  Sim sim({"--sim", "pin", "--pin", "4321", "--puk", "87654321"});
  EXPECT_EQ(sim.line.Command("AT+CLCK=\"SC\",2"), Lines({"+CLCK: 1"}));
  EXPECT_EQ(sim.line.Command("AT+SPIC"), Lines({"+SPIC: 3,3,10,10"}));
  EXPECT_EQ(sim.line.Command("AT+CPIN=1111"), "\r\n+CME ERROR: 16\r\n");
  // The wrong 1111 took the first counter from 3 to 2. The right PIN below brings it back to 3.
  EXPECT_EQ(sim.line.Command("AT+SPIC"), Lines({"+SPIC: 2,3,10,10"}));
  EXPECT_EQ(sim.line.Command("AT+CPIN=\"4321\""), kOk);  // the quoted form of WAVECOM
  EXPECT_EQ(sim.line.Command("AT+CPIN?"), Lines({"+CPIN: READY"}));
  EXPECT_EQ(sim.line.Command("AT+SPIC"), Lines({"+SPIC: 3,3,10,10"}));
  // With the SIM already open no PIN is awaited, so even the right one is refused, with a
  // different code from that of a wrong PIN.
  EXPECT_EQ(sim.line.Command("AT+CPIN=4321"), "\r\n+CME ERROR: 3\r\n");

  // Three wrong PINs ask for the PUK, which sets a new PIN.
  sim.client.ControlOk("sim pin");
  // All three attempts get the same error, the last included. The move to the PUK shows only in
  // the next "+CPIN?".
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sim.line.Command("AT+CPIN=0000"), "\r\n+CME ERROR: 16\r\n");
  EXPECT_EQ(sim.line.Command("AT+CPIN?"), Lines({"+CPIN: SIM PUK"}));
  EXPECT_EQ(sim.line.Command("AT+CPIN=11111111,2222"), "\r\n+CME ERROR: 16\r\n");
  // No PIN attempts are left, and the wrong PUK took that counter from 10 to 9.
  EXPECT_EQ(sim.line.Command("AT+SPIC"), Lines({"+SPIC: 0,3,9,10"}));
  // The right PUK opens the SIM and makes 2222 the PIN, so the old 4321 fails below.
  EXPECT_EQ(sim.line.Command("AT+CPIN=87654321,2222"), kOk);
  EXPECT_EQ(sim.line.Command("AT+CPIN?"), Lines({"+CPIN: READY"}));

  // Switching the PIN protection off needs the new PIN.
  EXPECT_EQ(sim.line.Command("AT+CLCK=\"SC\",0,\"4321\""), "\r\n+CME ERROR: 16\r\n");
  EXPECT_EQ(sim.line.Command("AT+CLCK=\"SC\",0,\"2222\""), kOk);
  EXPECT_EQ(sim.line.Command("AT+CLCK=\"SC\",2"), Lines({"+CLCK: 0"}));
}

TEST(GsmSimulatorTest, WavecomListsItsLocks) {
  Sim sim({"--maker", "wavecom", "--pin-enabled"});
  // SC, the SIM's PIN lock, reads 1 because of --pin-enabled; the other locks are off.
  EXPECT_EQ(sim.line.Command("AT+CLCK?"),
            Lines({"+CLCK: (\"PS\",0),(\"SC\",1),(\"FD\",0),(\"PN\",0),(\"PU\",0),(\"PP\",0),"
                   "(\"PC\",0)"}));
  EXPECT_EQ(sim.line.Command("AT+CPINC"), Lines({"+CPINC: 3,3,10,10"}));
  // Only firmware that lists its locks knows the read form.
  Sim simcom;
  // A simulator started without --maker refuses the same command.
  EXPECT_EQ(simcom.line.Command("AT+CLCK?"), "\r\nERROR\r\n");
}

// Covers three terminals: one with its number in the phone book, one that gives it through AT+CNUM
// alone, and one without a number. Each block ends its simulator before the next starts.
TEST(GsmSimulatorTest, OwnNumberFromThePhoneBookOrOnlyFromCnum) {
  {
    Sim sim({"--own-number", "+34600111222"});
    EXPECT_EQ(sim.line.Command("AT+CPBS=\"ON\""), kOk);
    EXPECT_EQ(sim.line.Command("AT+CPBR=1"),
              Lines({"+CPBR: 1,\"+34600111222\",145,\"Own number\""}));
    EXPECT_EQ(sim.line.Command("AT+CNUM"), Lines({"+CNUM: \"\",\"+34600111222\",145"}));
    // The own number can be rewritten.
    EXPECT_EQ(sim.line.Command("AT+CPBW=1,\"600999888\",129,\"NUM\""), kOk);
    EXPECT_EQ(sim.line.Command("AT+CPBR=1"), Lines({"+CPBR: 1,\"600999888\",129,\"Own number\""}));
  }
  {
    Sim sim({"--own-number", "600111222", "--cnum-only"});
    EXPECT_EQ(sim.line.Command("AT+CPBS=\"ON\""), kOk);
    // An empty phone book entry gives a plain OK and no error, so a reader must go on to AT+CNUM
    // to find the number.
    EXPECT_EQ(sim.line.Command("AT+CPBR=1"), kOk);
    EXPECT_EQ(sim.line.Command("AT+CNUM"), Lines({"+CNUM: \"\",\"600111222\",129"}));
  }
  {
    Sim sim;  // no own number at all
    EXPECT_EQ(sim.line.Command("AT+CPBS=\"ON\""), kOk);
    EXPECT_EQ(sim.line.Command("AT+CPBR=1"), kOk);
    EXPECT_EQ(sim.line.Command("AT+CNUM"), kOk);
  }
}

TEST(GsmSimulatorTest, NetworkReadingsFollowTheControlChannel) {
  Sim sim({"--operator", "Orange SP", "--csq", "17"});
  EXPECT_EQ(sim.line.Command("AT+CSQ"), Lines({"+CSQ: 17,0"}));
  EXPECT_EQ(sim.line.Command("AT+COPS=3,0"), kOk);
  // The name is quoted in the long form chosen by the command before.
  EXPECT_EQ(sim.line.Command("AT+COPS?"), Lines({"+COPS: 0,0,\"Orange SP\",7"}));
  EXPECT_EQ(sim.line.Command("AT+CSPN?"), Lines({"+CSPN: \"Orange SP\",0"}));
  sim.client.ControlOk("csq 99");
  sim.client.ControlOk("creg 5");
  // 99 stands for an unknown signal level, and the second field then changes to 99 too.
  EXPECT_EQ(sim.line.Command("AT+CSQ"), Lines({"+CSQ: 99,99"}));
  EXPECT_EQ(sim.line.Command("AT+CREG?"), Lines({"+CREG: 0,5"}));
  sim.client.ControlOk("creg 2");
  // Without registration the operator's name is left out and just the mode remains, so a reader
  // must not count on the later fields. The forwarding query below needs the network and fails.
  EXPECT_EQ(sim.line.Command("AT+COPS?"), Lines({"+COPS: 0"}));
  EXPECT_EQ(sim.line.Command("AT+CCFC=2,2"), "\r\n+CME ERROR: 30\r\n");
  EXPECT_EQ(sim.client.Control("csq 100"), "ERR usage: csq N");

  // Covers a terminal that leaves out the fourth COPS field, and a SIM without a provider name,
  // where the query gives an error and not an empty text.
  Sim three({"--cops-fields", "3", "--spn", ""});
  EXPECT_EQ(three.line.Command("AT+COPS?"), Lines({"+COPS: 0,0,\"Movistar\""}));
  EXPECT_EQ(three.line.Command("AT+CSPN?"), "\r\n+CME ERROR: 100\r\n");
}

TEST(GsmSimulatorTest, SmsCentreAndCallForwarding) {
  Sim sim({"--forward", "1=+34600000111"});
  EXPECT_EQ(sim.line.Command("AT+CSCA?"), Lines({"+CSCA: \"+34609090999\",145"}));
  EXPECT_EQ(sim.line.Command("AT+CSCA=\"+34600000999\""), kOk);
  EXPECT_EQ(sim.line.Command("AT+CSCA?"), Lines({"+CSCA: \"+34600000999\",145"}));

  // The first argument is the reason for forwarding and the second the action: 2 asks, 3
  // registers, 4 erases. Reason 2 has no number yet, so its status is 0.
  EXPECT_EQ(sim.line.Command("AT+CCFC=2,2"), Lines({"+CCFC: 0,1"}));
  EXPECT_EQ(sim.line.Command("AT+CCFC=1,2"), Lines({"+CCFC: 1,1,\"+34600000111\",145"}));
  // Reason 5 stands for the conditional forwardings together: erasing it clears the number set for
  // reason 1 at start-up, and registering it below shows under reason 2. The unconditional reason
  // 0 stays off.
  EXPECT_EQ(sim.line.Command("AT+CCFC=5,4"), kOk);
  EXPECT_EQ(sim.line.Command("AT+CCFC=1,2"), Lines({"+CCFC: 0,1"}));
  EXPECT_EQ(sim.line.Command("AT+CCFC=5,3,\"600222333\""), kOk);
  EXPECT_EQ(sim.line.Command("AT+CCFC=2,2"), Lines({"+CCFC: 1,1,\"600222333\",129"}));
  EXPECT_EQ(sim.line.Command("AT+CCFC=0,2"), Lines({"+CCFC: 0,1"}));
  sim.client.ControlOk("forward 2 off");
  EXPECT_EQ(sim.line.Command("AT+CCFC=2,2"), Lines({"+CCFC: 0,1"}));
}

TEST(GsmSimulatorTest, RingWithAnyCallerNumberUntilHangUp) {
  // Odd caller ids reach the call list unchanged, quotes and all; a withheld one has type 128.
  struct Case {
    std::string number, type;
  };
  const std::vector<Case> cases = {{"+34600111222", "145"}, {"\"606\"", "129"}, {"", "128"}};
  for (const auto& [number, type] : cases) {
    SCOPED_TRACE(number);
    Sim sim;
    // With `clip` the caller line comes although AT+CLIP=1 was not sent.
    sim.client.Ring(number, /*clip=*/true);
    std::string got;
    // For the caller "606" with its quotes the line holds doubled ones, +CLIP: ""606"",129, so a
    // parser cannot simply stop at the second quote.
    ASSERT_TRUE(sim.line.ReadUntil("\r\n+CLIP: \"" + number + "\"," + type + "\r\n", 2s, &got))
        << got;
    // Eight characters are exactly "\r\nRING\r\n": the ring must come before the caller line, with
    // nothing ahead of it.
    EXPECT_EQ(got.substr(0, 8), "\r\nRING\r\n");
    // RING repeats while the call waits.
    ASSERT_TRUE(sim.line.ReadUntil("\r\nRING\r\n", 2s));
    // The state field 4 marks an incoming call still ringing. A RING can land in the middle of the
    // answer, so its parts are searched for instead of comparing the whole.
    const std::string clcc = sim.line.Command("AT+CLCC");
    EXPECT_THAT(clcc, HasSubstr("\r\n+CLCC: 1,1,4,0,0,\"" + number + "\"," + type + "\r\n"));
    EXPECT_THAT(sim.line.Command("AT+CPAS"), HasSubstr("+CPAS: 3"));
    EXPECT_THAT(sim.line.Command("ATH"), EndsWith(kOk));
    sim.line.ReadFor(50ms);  // a RING that crossed the hang-up
    // 350 ms is more than three ring periods of 100 ms, so ringing that went on would be seen.
    EXPECT_THAT(sim.line.ReadFor(350ms), Not(HasSubstr("RING")));
    EXPECT_EQ(sim.line.Command("AT+CLCC"), kOk);
    EXPECT_EQ(sim.line.Command("AT+CPAS"), Lines({"+CPAS: 0"}));
  }
}

TEST(GsmSimulatorTest, AnsweredCallIsActiveUntilHangUp) {
  Sim sim({"--own-number", "600"});
  EXPECT_EQ(sim.line.Command("ATA"), "\r\nNO CARRIER\r\n");  // nothing to answer
  sim.client.Ring("600111222");
  ASSERT_TRUE(sim.line.ReadUntil("\r\nRING\r\n", 2s));
  // Without "clip" (and without AT+CLIP=1) no caller line follows the RING.
  EXPECT_THAT(sim.line.ReadFor(150ms), Not(HasSubstr("+CLIP")));
  // A RING may arrive before the answer, so only its end is fixed. Once the call is active and the
  // line drained, the answers below are compared whole.
  EXPECT_THAT(sim.line.Command("ATA"), EndsWith(kOk));
  sim.line.ReadFor(50ms);
  // The state field has gone from 4, ringing, to 0, active; the activity status likewise goes from
  // 3 to 4.
  EXPECT_EQ(sim.line.Command("AT+CLCC"), Lines({"+CLCC: 1,1,0,0,0,\"600111222\",129"}));
  EXPECT_EQ(sim.line.Command("AT+CPAS"), Lines({"+CPAS: 4"}));
  EXPECT_THAT(sim.line.ReadFor(250ms), Not(HasSubstr("RING")));
  EXPECT_EQ(sim.line.Command("ATH"), kOk);
  EXPECT_EQ(sim.line.Command("AT+CLCC"), kOk);
}

TEST(GsmSimulatorTest, CallerHangingUpEndsTheRinging) {
  Sim sim;
  // There must be a call before the caller can give up, and a second ring is refused while one is
  // present: the simulator holds one incoming call at a time.
  EXPECT_EQ(sim.client.Control("giveup"), "ERR no call");
  EXPECT_EQ(sim.line.Command("AT+CLIP=1"), kOk);  // caller lines asked for by the terminal user
  sim.client.Ring("+34911223344");
  ASSERT_TRUE(sim.line.ReadUntil("\r\n+CLIP: \"+34911223344\",145\r\n", 2s));
  EXPECT_EQ(sim.client.Control("ring 600"), "ERR a call is already present");
  sim.client.GiveUp();
  // The caller's hang-up is reported on the line, unlike silence, which a reader could not tell
  // from a pause between rings.
  ASSERT_TRUE(sim.line.ReadUntil("\r\nNO CARRIER\r\n", 2s));
  EXPECT_THAT(sim.line.ReadFor(350ms), Not(HasSubstr("RING")));
  EXPECT_EQ(sim.line.Command("AT+CLCC"), kOk);
}

TEST(GsmSimulatorTest, CallerIdLinesFollowEachRing) {
  Sim sim;
  EXPECT_EQ(sim.line.Command("AT+CMEE=1"), kOk);
  EXPECT_EQ(sim.line.Command("AT+CMEE?"), Lines({"+CMEE: 1"}));
  // The first field is what the terminal user asked for, the second whether caller identification
  // is available. Only the first changes with AT+CLIP=1.
  EXPECT_EQ(sim.line.Command("AT+CLIP?"), Lines({"+CLIP: 0,1"}));
  EXPECT_EQ(sim.line.Command("AT+CLIP=1"), kOk);
  EXPECT_EQ(sim.line.Command("AT+CLIP?"), Lines({"+CLIP: 1,1"}));
  sim.client.Ring("");  // a withheld caller
  const std::string ring = "\r\nRING\r\n\r\n+CLIP: \"\",128\r\n";
  std::string got;
  ASSERT_TRUE(sim.line.ReadUntil(ring, 2s, &got)) << got;
  // ReadUntil stops at the expected text, so equality shows that nothing came before it. The
  // second round thus proves that ring and caller line stay together.
  EXPECT_EQ(got, ring);
  ASSERT_TRUE(sim.line.ReadUntil(ring, 2s, &got)) << got;
  EXPECT_EQ(got, ring);  // the next ring, nothing between
  EXPECT_THAT(sim.line.Command("ATH"), EndsWith(kOk));
}

TEST(GsmSimulatorTest, ATerminalThatRefusesCallerId) {
  Sim sim({"--no-clip"});
  EXPECT_EQ(sim.line.Command("AT+CLIP=1"), "\r\nERROR\r\n");
  // The second field is now 0, not available. Asking for the lines fails, yet switching them off
  // is still accepted.
  EXPECT_EQ(sim.line.Command("AT+CLIP?"), Lines({"+CLIP: 0,0"}));
  EXPECT_EQ(sim.line.Command("AT+CLIP=0"), kOk);
  sim.client.Ring("600111222");
  ASSERT_TRUE(sim.line.ReadUntil("\r\nRING\r\n", 2s));
  EXPECT_THAT(sim.line.ReadFor(250ms), Not(HasSubstr("+CLIP")));

  // Accepted again from the control channel: the caller lines come with the next ring. The
  // answer may follow a RING.
  sim.client.ControlOk("clip on");
  EXPECT_THAT(sim.line.Command("AT+CLIP=1"), EndsWith(kOk));
  // The call that was already ringing gains its caller line; no new call is needed.
  ASSERT_TRUE(sim.line.ReadUntil("\r\nRING\r\n\r\n+CLIP: \"600111222\",129\r\n", 2s));

  // Refused again: the lines asked for stop too.
  sim.client.ControlOk("clip off");
  sim.line.ReadFor(50ms);  // a ring that crossed the change
  EXPECT_THAT(sim.line.ReadFor(250ms), Not(HasSubstr("+CLIP")));
  EXPECT_THAT(sim.line.Command("ATH"), EndsWith(kOk));
  sim.line.ReadFor(50ms);
  // The earlier request does not survive the refusal: the first field is back to 0.
  EXPECT_EQ(sim.line.Command("AT+CLIP?"), Lines({"+CLIP: 0,0"}));
  EXPECT_EQ(sim.line.Command("AT+CLIP=1"), "\r\nERROR\r\n");
  EXPECT_EQ(sim.client.Control("clip maybe"), "ERR usage: clip on|off");
  EXPECT_EQ(sim.client.Control("clip off now"), "ERR usage: clip on|off");
}

TEST(GsmSimulatorTest, RawUnsolicitedLinesAndExtraCallLines) {
  Sim sim;
  sim.client.ControlOk("ring-raw +CRING: VOICE");
  // The raw text gets a line end on both sides, as the terminal's own messages do.
  EXPECT_EQ(sim.line.ReadFor(150ms), "\r\n+CRING: VOICE\r\n");
  EXPECT_EQ(sim.client.Control("clcc-add +CLCC: 2,1,5,0,0,\"611\",129"), "ERR no call");
  sim.client.Ring("600");
  sim.client.ControlOk("clcc-add +CLCC: 2,1,5,0,0,\"611\",129");
  sim.line.ReadFor(50ms);
  // The added line follows the call's own. It needs a call to belong to, which is why the same
  // command failed before the ring.
  EXPECT_THAT(sim.line.Command("AT+CLCC"),
              HasSubstr("\r\n+CLCC: 1,1,4,0,0,\"600\",129\r\n+CLCC: 2,1,5,0,0,\"611\",129\r\n"));
  EXPECT_THAT(sim.line.Command("ATH"), EndsWith(kOk));
}

TEST(GsmSimulatorTest, SilentTerminalAnswersNothingUntilResumed) {
  Sim sim;
  sim.client.ControlOk("silent");
  // A silent terminal still reads and records commands, but does not carry them out: the "AT"
  // after the resume comes back without echo, so ATE1 had no effect.
  sim.line.Send("AT\r");
  sim.line.Send("ATE1\r");  // not carried out either
  EXPECT_EQ(sim.line.ReadFor(300ms), "");
  sim.client.ControlOk("resume");
  EXPECT_EQ(sim.line.Command("AT"), kOk);
  EXPECT_THAT(sim.client.Record(), ElementsAre("AT", "ATE1", "AT"));
}

// Checks that losing the device takes away both the terminal and its link, and that its return
// amounts to a power-up: a new terminal behind the same link, with echo and the SIM lock as at the
// start.
TEST(GsmSimulatorTest, DroppedDeviceVanishesAndReturnsOnANewPty) {
  SimulatorClient client(ORV_SIMULATOR_BINARY, {"--sim", "pin"});
  const std::string link = client.LinkPath();
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), client.PtyPath());
  EXPECT_EQ(client.ControlOk("pty"), client.PtyPath());
  {
    SimulatorLine line(link);
    EXPECT_EQ(line.Command("ATE0"), "ATE0\r\r\nOK\r\n");
    // Echo and the SIM lock are both changed from their power-up state, so that the checks after
    // the return can show they were reset.
    EXPECT_EQ(line.Command("AT+CPIN=1234"), kOk);
    client.Drop();
    EXPECT_TRUE(line.WaitGone(2s));
    // symlink_status looks at the link itself. Following it would report a dangling link as
    // missing, and a link left behind would go unnoticed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    EXPECT_EQ(client.Control("drop"), "ERR already dropped");
    EXPECT_EQ(client.Control("pty"), "ERR dropped");
    client.Return();  // while the old device is still held open
  }
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), client.PtyPath());
  EXPECT_EQ(client.Control("return"), "ERR the device is present");
  // Power-up state again: echo on, the SIM locked.
  SimulatorLine line(link);
  EXPECT_EQ(line.Command("AT"), "AT\r\r\nOK\r\n");
  // The echoed command comes first, then the usual answer.
  EXPECT_EQ(line.Command("AT+CPIN?"), "AT+CPIN?\r" + Lines({"+CPIN: SIM PIN"}));
}

TEST(GsmSimulatorTest, SlaveOpenedAndClosedRepeatedly) {
  SimulatorClient client(ORV_SIMULATOR_BINARY, {"--echo", "off", "--ring-period-ms", "50"});
  for (int i = 0; i < 15; ++i) {
    SimulatorLine line(client.LinkPath());
    EXPECT_EQ(line.Command("AT"), kOk) << i;
  }
  {
    SimulatorLine line(client.LinkPath());
    // Leaves an answer that nobody reads. It must neither block the simulator nor reach whoever
    // opens the line next.
    line.Send("AT+CGMI\r");  // closed before the answer is read
  }
  ::usleep(100000);
  // Rings sent while nobody holds the device are lost, as on a serial line.
  client.Ring("600");
  ::usleep(200000);
  client.GiveUp();
  SimulatorLine line(client.LinkPath());
  // At 50 ms a ring, about four were lost, and so were the end of the call and the old AT+CGMI
  // answer. Nothing of them may greet the new reader.
  EXPECT_EQ(line.ReadFor(150ms), "");
  EXPECT_EQ(line.Command("AT"), kOk);
  // The command was received and recorded although its sender did not wait for the answer.
  EXPECT_THAT(client.Record(), ::testing::Contains("AT+CGMI"));
}

TEST(GsmSimulatorTest, UnreadMessagesAreListedOnceAndDeleted) {
  Sim sim;
  // The answer is the message's storage index, which the listing and the deletion below use. The
  // commas and quotes in the text must come through unchanged.
  EXPECT_EQ(sim.client.ControlOk("sms +34600111222 Hola, \"amigo\", ¿qué tal?"), "1");
  EXPECT_EQ(sim.client.ControlOk("sms 600333444 second,,one"), "2");
  EXPECT_EQ(sim.client.Control("sms-list"), "OK 1,unread,+34600111222|2,unread,600333444");
  EXPECT_EQ(sim.line.Command("AT+CMGL=\"REC UNREAD\""), "\r\n+CMS ERROR: 302\r\n");  // PDU mode
  EXPECT_EQ(sim.line.Command("AT+CMGF=1"), kOk);
  // Selects the character set of the texts: below, "¿" and "é" are the single bytes BF and E9.
  EXPECT_EQ(sim.line.Command("AT+CSCS=\"8859-1\""), kOk);
  EXPECT_EQ(sim.line.Command("AT+CPMS=\"SM\""), Lines({"+CPMS: 2,30,2,30,2,30"}));

  // The time stamps are those of the queueing: compared in their form only.
  const std::string list =
      std::regex_replace(sim.line.Command("AT+CMGL=\"REC UNREAD\""),
                         std::regex(R"("\d\d/\d\d/\d\d,\d\d:\d\d:\d\d[+-]\d\d")"), "SCTS");
  EXPECT_EQ(list,
            "\r\n+CMGL: 1,\"REC UNREAD\",\"+34600111222\",,SCTS"
            "\r\nHola, \"amigo\", \xBFqu\xE9 tal?\r\n"
            "+CMGL: 2,\"REC UNREAD\",\"600333444\",,SCTS\r\nsecond,,one\r\n\r\nOK\r\n");
  // The first listing turned both messages to read, so asking for unread ones a second time finds
  // none. They stay stored until deleted.
  EXPECT_EQ(sim.line.Command("AT+CMGL=\"REC UNREAD\""), kOk);  // now read
  EXPECT_THAT(sim.line.Command("AT+CMGL=\"ALL\""), HasSubstr("+CMGL: 2,\"REC READ\""));
  EXPECT_EQ(sim.client.Control("sms-list"), "OK 1,read,+34600111222|2,read,600333444");
  EXPECT_EQ(sim.line.Command("AT+CMGD=1"), kOk);
  EXPECT_EQ(sim.client.Control("sms-list"), "OK 2,read,600333444");
  const std::string rest = sim.line.Command("AT+CMGL=\"ALL\"");
  EXPECT_THAT(rest, Not(HasSubstr("+CMGL: 1,")));
  EXPECT_THAT(rest, HasSubstr("+CMGL: 2,"));
  // The store has 30 places, so index 31 is an error.
  EXPECT_EQ(sim.line.Command("AT+CMGD=31"), "\r\n+CMS ERROR: 321\r\n");
  // The flag 4 deletes every message whatever the index says: index 1 is already free, and message
  // 2 goes too.
  EXPECT_EQ(sim.line.Command("AT+CMGD=1,4"), kOk);
  EXPECT_EQ(sim.line.Command("AT+CMGL=\"ALL\""), kOk);
  EXPECT_EQ(sim.client.Control("sms-list"), "OK");
  // The first free index is used again.
  EXPECT_EQ(sim.client.ControlOk("sms - x"), "1");
  EXPECT_EQ(sim.client.ControlOk("sms 600,1 y"), "2");
  // "|" separates the entries of sms-list, so a sender that holds one is refused.
  EXPECT_EQ(sim.client.Control("sms 600|1 z"), "ERR usage: sms FROM TEXT");
  // The sender is last, so an empty one or one with commas still reads back whole.
  EXPECT_EQ(sim.client.Control("sms-list"), "OK 1,unread,|2,unread,600,1");
  EXPECT_EQ(sim.client.Control("sms-list extra"), "ERR usage: sms-list");
}

TEST(GsmSimulatorTest, MessageTextsKeepTheirLineBreaks) {
  Sim sim;
  // Lines that look like the terminal's own: a final result, a listing header, an empty line.
  sim.client.QueueSms("+34600111222",
                      "first\nOK\n+CMGL: 9,\"REC UNREAD\",\"+34611000999\"\n\nlast");
  // QueueSms takes the text as it is meant to arrive: the backslash before "n" must not turn into
  // a line break.
  sim.client.QueueSms("611", "C:\\new\\tmp");                      // backslashes stay as they are
  // The command receives one\ntwo\\n: the first escape is a line break, the second a backslash
  // followed by a plain "n".
  EXPECT_EQ(sim.client.ControlOk("sms 622 one\\ntwo\\\\n"), "3");  // escaped by hand
  EXPECT_EQ(sim.line.Command("AT+CMGF=1"), kOk);

  // A reader stopping at the first "OK" line would cut the listing: read to its real end.
  sim.line.Send("AT+CMGL=\"ALL\"\r");
  std::string got;
  // Waits for the end of the last message together with the closing OK, since the OK inside the
  // first message would be taken for the final result.
  ASSERT_TRUE(sim.line.ReadUntil("two\\n\r\n\r\nOK\r\n", 2s, &got)) << got;
  const std::string list =
      std::regex_replace(got, std::regex(R"("\d\d/\d\d/\d\d,\d\d:\d\d:\d\d[+-]\d\d")"), "SCTS");
  EXPECT_EQ(list,
            "\r\n+CMGL: 1,\"REC UNREAD\",\"+34600111222\",,SCTS\r\n"
            "first\r\nOK\r\n+CMGL: 9,\"REC UNREAD\",\"+34611000999\"\r\n\r\nlast\r\n"
            "+CMGL: 2,\"REC UNREAD\",\"611\",,SCTS\r\nC:\\new\\tmp\r\n"
            "+CMGL: 3,\"REC UNREAD\",\"622\",,SCTS\r\none\r\ntwo\\n\r\n\r\nOK\r\n");
  EXPECT_EQ(sim.line.ReadFor(100ms), "");

  // Reading one message gives the same lines.
  sim.line.Send("AT+CMGR=3\r");
  ASSERT_TRUE(sim.line.ReadUntil("two\\n\r\n\r\nOK\r\n", 2s, &got)) << got;
  EXPECT_EQ(
      std::regex_replace(got, std::regex(R"("\d\d/\d\d/\d\d,\d\d:\d\d:\d\d[+-]\d\d")"), "SCTS"),
      "\r\n+CMGR: \"REC READ\",\"622\",,SCTS\r\none\r\ntwo\\n\r\n\r\nOK\r\n");
}

TEST(GsmSimulatorTest, MessageStorageFills) {
  Sim sim;
  // The indexes run from 1 to 30. One more message is refused and does not replace an old one.
  for (int i = 1; i <= 30; ++i) EXPECT_EQ(sim.client.ControlOk("sms 600 m"), std::to_string(i));
  EXPECT_EQ(sim.client.Control("sms 600 m"), "ERR message storage full");
}

// Sends texts under each way the terminal can react: confirmed, left without an answer, refused,
// and cancelled by the sender.
TEST(GsmSimulatorTest, SendingAMessageWithOrWithoutConfirmation) {
  Sim sim;
  EXPECT_EQ(sim.line.Command("AT+CMGF=1"), kOk);
  // The prompt is the whole answer here. The text follows without a command prefix until Ctrl-Z
  // (1A) sends it or ESC (1B) drops it.
  EXPECT_EQ(sim.line.Command("AT+CMGS=\"600111222\""), "\r\n> ");
  sim.line.Send("Hola, mundo\x1A");
  EXPECT_EQ(sim.line.ReadFor(200ms), Lines({"+CMGS: 1"}));

  sim.client.ControlOk("cmgs-confirm off");
  EXPECT_EQ(sim.line.Command("AT+CMGS=\"600111222\""), "\r\n> ");
  sim.line.Send("never confirmed\x1A");
  EXPECT_EQ(sim.line.ReadFor(300ms), "");
  EXPECT_EQ(sim.line.Command("AT"), kOk);  // back in command mode all the same

  sim.client.ControlOk("cmgs-confirm error");
  EXPECT_EQ(sim.line.Command("AT+CMGS=\"600\""), "\r\n> ");
  sim.line.Send("x\x1A");
  EXPECT_EQ(sim.line.ReadFor(200ms), "\r\n+CMS ERROR: 500\r\n");

  sim.client.ControlOk("cmgs-confirm on");
  EXPECT_EQ(sim.line.Command("AT+CMGS=\"600\""), "\r\n> ");
  sim.line.Send("cancelled\x1B");  // ESC: nothing is sent
  EXPECT_EQ(sim.line.ReadFor(200ms), kOk);
  EXPECT_EQ(sim.line.Command("AT+CMGS=\"600\""), "\r\n> ");
  sim.line.Send("two\rlines\x1A");
  // A "\r" inside the text brings a new prompt and does not end the message. The reference is 2
  // although four texts were sent by now: the unconfirmed and the refused one took no number.
  EXPECT_EQ(sim.line.ReadFor(200ms), "\r\n> " + Lines({"+CMGS: 2"}));

  EXPECT_EQ(sim.line.Command("AT+CMGS=\"600\""), "\r\n> ");
  sim.line.Send("back\\slash\x1A");
  EXPECT_EQ(sim.line.ReadFor(200ms), Lines({"+CMGS: 3"}));

  // Line breaks and backslashes escaped, as the "sms" command takes them.
  EXPECT_EQ(sim.client.ControlOk("sent"),
            "600111222 Hola, mundo|600111222 never confirmed|600 x|600 two\\nlines|"
            "600 back\\\\slash");
  sim.client.ControlOk("sim absent");
  EXPECT_EQ(sim.line.Command("AT+CMGS=\"600\""), "\r\n+CMS ERROR: 310\r\n");
}

TEST(GsmSimulatorTest, GarbageOnTheLineIsSurvived) {
  Sim sim;
  // The fixed seed makes the noise the same in every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  std::string noise;
  for (int i = 0; i < 20000; ++i) noise += static_cast<char>(rng() & 0xFF);
  sim.line.Send(noise);
  sim.line.Send(std::string(3, '\0'));
  sim.line.Send(std::string(100000, 'A'));  // an endless line, then its end
  sim.line.Send("\r");
  sim.line.ReadFor(300ms);  // whatever the noise provoked
  EXPECT_EQ(sim.line.Command("AT"), kOk);
  // The length is given because the text starts with a NUL byte, which would otherwise end it at
  // once: two raw bytes, " junk ", "AT+CSQ" and "\r" make 15.
  sim.line.Send(std::string("\x00\xFF junk AT+CSQ\r", 15));  // noise before the prefix
  EXPECT_EQ(sim.line.ReadFor(200ms), Lines({"+CSQ: 20,0"}));
  EXPECT_EQ(sim.line.Command("AT+CPIN=\"12"), "\r\nERROR\r\n");  // unclosed quote

  // Raw bytes from the control channel reach the line unchanged.
  sim.client.ControlOk("garbage 00 ff 0d0a 41");
  // Five bytes, with the length given again for the leading NUL. The groups of hexadecimal digits
  // may hold one byte or several.
  EXPECT_EQ(sim.line.ReadFor(200ms), std::string("\x00\xff\r\nA", 5));
  EXPECT_EQ(sim.client.Control("garbage 0g"), "ERR usage: garbage HEX");
  EXPECT_EQ(sim.line.Command("AT"), kOk);
}

TEST(GsmSimulatorTest, RecordHoldsTheCommandsInOrder) {
  Sim sim;
  // Commands are recorded as typed, so "at+cpin?" stays in lower case. The last one opens a
  // message, whose text must then stay out of the record.
  for (const char* cmd : {"AT", "ATE0", "AT+CGMI", "at+cpin?", "AT+CMGF=1", "AT+CMGS=\"600\""})
    sim.line.Command(cmd);
  sim.line.Send("text that is no command\x1A");  // message text, not a command line
  sim.line.ReadFor(100ms);
  sim.line.Command("AT+CLCC");
  sim.line.Send("no prefix here\r");  // no answer: not a command line either
  EXPECT_EQ(sim.line.ReadFor(100ms), "");
  const std::vector<std::string> expected = {
      "AT", "ATE0", "AT+CGMI", "at+cpin?", "AT+CMGF=1", "AT+CMGS=\"600\"", "AT+CLCC"};
  EXPECT_EQ(sim.client.Record(), expected);
  // The record file must agree with what the control channel reports.
  EXPECT_EQ(sim.client.RecordFile(), expected);
  sim.client.ControlOk("record-clear");
  EXPECT_TRUE(sim.client.Record().empty());
}

TEST(GsmSimulatorTest, ControlChannelRefusesWhatItDoesNotKnow) {
  SimulatorClient client(ORV_SIMULATOR_BINARY);
  EXPECT_EQ(client.Control("dance"), "ERR unknown command: dance");
  EXPECT_EQ(client.Control("echo maybe"), "ERR usage: echo on|off");
  EXPECT_EQ(client.Control("cmgs-confirm"), "ERR usage: cmgs-confirm on|off|error");
  EXPECT_EQ(client.Control("forward 7 600"), "ERR usage: forward REASON NUMBER|off");
  EXPECT_EQ(client.Control("ring 600 loud"), "ERR usage: ring NUMBER [clip]");
  // An overlong line gets an answer too, and the channel still takes the next command.
  EXPECT_EQ(client.Control(std::string(70000, 'x')), "ERR line too long");
  EXPECT_EQ(client.Control("quit"), "OK");
  // The OK is sent before the program ends, so its exit is waited for and not checked at once.
  EXPECT_TRUE(orv::test::WaitUntil([&] { return !client.Running(); }, 3s));
}

}  // namespace
