// The driver's table of makers (common/fabricantes.h) held against the simulator's facts about
// each maker (tools/gsm_simulator/makers.h). The two are written apart, so a row of the
// driver's table that would send a maker's terminal a command it does not know, or read its
// answer at the wrong places, is told here rather than agreed by a simulator reading the same
// row.
//
// Left unchecked, having no terminal behaviour behind them: whether the driver serves a maker
// outside development mode (sin_marca_desarrollo), asks its operator by AT+CSPN?, which every
// terminal simulated answers, and leaves out AT&D1 or AT+CBST=0,0,1, which all of them accept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fabricantes.h"
#include "common/text.h"
#include "gsm_simulator/makers.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string At(std::string_view name, std::string_view tail = "") {
  return "AT" + std::string(name) + std::string(tail);
}

// The count starting at the 1-based position `pos` of `line`: its digits up to the next
// non-digit. Empty when none start there.
// The `field`-th (1-based) comma-separated field after the line's "prefix:", as the terminal
// writes it; empty when there is none.
std::string FieldAt(const std::string& line, int field) {
  const size_t colon = line.find(':');
  if (field < 1 || colon == std::string::npos) return {};
  std::string rest = line.substr(colon + 1);
  for (int i = 1; i < field; ++i) {
    const size_t comma = rest.find(',');
    if (comma == std::string::npos) return {};
    rest = rest.substr(comma + 1);
  }
  rest = rest.substr(0, rest.find(','));
  const size_t first = rest.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : rest.substr(first);
}

// An IMEI as 3GPP TS 23.003 makes it: 14 digits and a Luhn check digit.
bool ValidImei(std::string_view imei) {
  if (imei.size() != 15) return false;
  int sum = 0;
  for (size_t i = 0; i < imei.size(); ++i) {
    if (imei[i] < '0' || imei[i] > '9') return false;
    int digit = imei[i] - '0';
    if (i % 2 == 1) digit = digit * 2 > 9 ? digit * 2 - 9 : digit * 2;
    sum += digit;
  }
  return sum % 10 == 0;
}

std::set<std::string_view> AsSet(std::span<const std::string_view> names) {
  return {names.begin(), names.end()};
}

// What in `row` disagrees with the simulated terminal `sim` of its maker, one text each.
// `table` is the driver's whole table, searched in its order as the driver searches it.
std::vector<std::string> RowDifferences(std::span<const orv::TFabricante> table,
                                        const orv::TFabricante& row,
                                        const gsmsim::MakerFacts& sim) {
  std::vector<std::string> d;
  const auto expect = [&](bool ok, std::string what) {
    if (!ok) d.push_back(std::string(sim.name) + ": " + what);
  };

  // Identification: the terminal's answer to AT+CGMI names this row first of all.
  const std::string cgmi = orv::ToUpperAscii(sim.cgmi);
  const auto found = std::find_if(table.begin(), table.end(), [&](const orv::TFabricante& f) {
    return cgmi.find(f.nombre) != std::string::npos;
  });
  expect(found != table.end() && found->nombre == row.nombre,
         "identification: AT+CGMI answer \"" + std::string(sim.cgmi) + "\" names " +
             (found == table.end() ? std::string("no maker") : std::string(found->nombre)));
  expect(
      row.cgmi == sim.cgmi && row.cgmm == sim.cgmm && row.cgmr == sim.cgmr && row.imei == sim.imei,
      "identification: usual answers differ from the terminal's");

  expect(AsSet(row.comandos_propios) == AsSet(sim.own_commands), "own commands differ");
  expect(row.final_extra == sim.final_result, "final result: \"" + std::string(row.final_extra) +
                                                  "\" where the terminal ends with \"" +
                                                  std::string(sim.final_result) + "\"");

  // SIM presence: the maker's own query, whose answer says ",1" when a card is in; else
  // AT+CPIN?, which tells by an error.
  if (!sim.sim_query.empty()) {
    expect(row.comando_sim == At(sim.sim_query, "?"), "SIM query " + std::string(row.comando_sim) +
                                                          " where the terminal has " +
                                                          At(sim.sim_query, "?"));
    expect(row.sim_por_coma_uno, "SIM query answer not read by its \",1\"");
    expect(gsmsim::SimQueryLine(sim, true).find(",1") != std::string::npos &&
               gsmsim::SimQueryLine(sim, false).find(",1") == std::string::npos,
           "SIM query answer " + gsmsim::SimQueryLine(sim, true) + " tells nothing by \",1\"");
  } else {
    expect(row.comando_sim == "AT+CPIN?" && !row.sim_por_coma_uno,
           "SIM query " + std::string(row.comando_sim) + " the terminal has not; AT+CPIN? tells");
  }

  expect(row.comando_ccid == At(sim.ccid_command),
         "card serial by " + std::string(row.comando_ccid) + " where the terminal has " +
             At(sim.ccid_command));

  // The PIN lock: the standard query every terminal answers "+CLCK: <status>", or the list of
  // every lock of the terminals that have one.
  if (row.bloqueo_pin_en_lista) {
    expect(sim.lists_locks && row.comando_bloqueo_pin == "AT+CLCK?",
           "PIN lock read from a list of locks by " + std::string(row.comando_bloqueo_pin) +
               (sim.lists_locks ? "" : ", a list the terminal never gives"));
    expect(gsmsim::LockListLine(false).find("(\"SC\",0)") != std::string::npos &&
               gsmsim::LockListLine(true).find("(\"SC\",1)") != std::string::npos,
           "PIN lock not in the list of locks " + gsmsim::LockListLine(false));
  } else {
    expect(row.comando_bloqueo_pin == "AT+CLCK=\"SC\",2",
           "PIN lock asked by " + std::string(row.comando_bloqueo_pin) +
               " and read as the standard answer \"+CLCK: <status>\"");
  }

  expect(!(row.pin_entre_comillas && row.pin_sin_comillas), "PIN entered in two forms at once");

  // Attempts left: the maker's own query, its counts read where the terminal puts them.
  const std::string attempts = sim.attempts_command.empty() ? "" : At(sim.attempts_command);
  expect(row.comando_intentos == attempts, "attempts asked by \"" +
                                               std::string(row.comando_intentos) +
                                               "\" where the terminal has \"" + attempts + "\"");
  if (!attempts.empty() && row.comando_intentos == attempts) {
    for (const auto& [pin, puk] : {std::pair{2, 10}, std::pair{1, 7}}) {
      const std::string line = gsmsim::AttemptsLine(sim, pin, puk);
      expect(
          FieldAt(line, row.campo_intentos_pin) == std::to_string(pin),
          "PIN attempts read in field " + std::to_string(row.campo_intentos_pin) + " of " + line);
      expect(
          FieldAt(line, row.campo_intentos_puk) == std::to_string(puk),
          "PUK attempts read in field " + std::to_string(row.campo_intentos_puk) + " of " + line);
    }
  }

  // Set-up commands that are some makers' own: sent exactly to those that know them.
  expect(row.dial_mode == gsmsim::IsOwnCommandOf(sim, "#DIALMODE"),
         std::string("set-up: AT#DIALMODE ") + (row.dial_mode ? "sent" : "not sent"));
  expect(row.urc_apagable == gsmsim::IsOwnCommandOf(sim, "+CIURC"),
         std::string("set-up: AT+CIURC ") + (row.urc_apagable ? "sent" : "not sent"));
  return d;
}

// Every difference between the driver's `table` and the simulated makers.
std::vector<std::string> Differences(std::span<const orv::TFabricante> table) {
  std::vector<std::string> d;
  const auto simulated = gsmsim::Makers();
  for (const orv::TFabricante& row : table) {
    if (std::none_of(simulated.begin(), simulated.end(),
                     [&](const gsmsim::MakerFacts& sim) { return sim.name == row.nombre; }))
      d.push_back(std::string(row.nombre) + ": no simulated terminal of this maker");
  }
  for (const gsmsim::MakerFacts& sim : simulated) {
    const auto row = std::find_if(table.begin(), table.end(),
                                  [&](const orv::TFabricante& f) { return f.nombre == sim.name; });
    if (row == table.end()) {
      d.push_back(std::string(sim.name) + ": not in the driver's table");
      continue;
    }
    for (std::string& s : RowDifferences(table, *row, sim)) d.push_back(std::move(s));
  }
  return d;
}

TEST(FabricantesTest, EveryRowAgreesWithTheSimulatedTerminalOfItsMaker) {
  EXPECT_THAT(Differences(orv::Fabricantes()), IsEmpty());
  EXPECT_EQ(orv::Fabricantes().size(), gsmsim::Makers().size());
}

// The driver's table as a slip would leave it: each slip is told, by the check it fails.
TEST(FabricantesTest, AWrongRowIsTold) {
  using Table = std::vector<orv::TFabricante>;
  const auto row = [](Table& t, std::string_view name) -> orv::TFabricante& {
    const auto it = std::find_if(t.begin(), t.end(),
                                 [&](const orv::TFabricante& f) { return f.nombre == name; });
    if (it == t.end()) throw std::logic_error("no row " + std::string(name));
    return *it;
  };
  static constexpr std::string_view kSimcomWithoutCiurc[] = {"+CSMINS", "+SPIC", "+CSDT", "+CCID"};
  struct Case {
    std::string told;
    std::function<void(Table&)> slip;
  };
  const std::vector<Case> cases = {
      {"SIMCOM: identification: usual answers",
       [&](Table& t) { row(t, "SIMCOM").cgmi = "SIMCOM Ltd"; }},
      // The driver would take a SIMCOM terminal for a maker named after its "Ltd".
      {"SIMCOM: identification: AT+CGMI answer \"SIMCOM_Ltd\" names LTD",
       [&](Table& t) {
         orv::TFabricante ltd = row(t, "QUECTEL");
         ltd.nombre = "LTD";
         t.insert(t.begin(), ltd);
       }},
      {"WAVECOM: not in the driver's table",
       [&](Table& t) { row(t, "WAVECOM").nombre = "WAVECOM MODEM"; }},
      {"SIMCOM: own commands",
       [&](Table& t) { row(t, "SIMCOM").comandos_propios = kSimcomWithoutCiurc; }},
      {"WAVECOM: final result", [&](Table& t) { row(t, "WAVECOM").final_extra = ""; }},
      {"TELIT: final result", [&](Table& t) { row(t, "TELIT").final_extra = "+CPIN:"; }},
      {"QUECTEL: SIM query",
       [&](Table& t) {
         row(t, "QUECTEL").comando_sim = "AT+CPIN?";
         row(t, "QUECTEL").sim_por_coma_uno = false;
       }},
      {"SIMCOM: SIM query answer not read",
       [&](Table& t) { row(t, "SIMCOM").sim_por_coma_uno = false; }},
      {"TELIT: SIM query", [&](Table& t) { row(t, "TELIT").comando_sim = "AT+CSMINS?"; }},
      {"TELIT: card serial", [&](Table& t) { row(t, "TELIT").comando_ccid = "AT+CCID"; }},
      {"WAVECOM: PIN lock asked",
       [&](Table& t) { row(t, "WAVECOM").bloqueo_pin_en_lista = false; }},
      {"SIMCOM: PIN lock read from a list of locks by AT+CLCK?, a list the terminal never gives",
       [&](Table& t) {
         row(t, "SIMCOM").comando_bloqueo_pin = "AT+CLCK?";
         row(t, "SIMCOM").bloqueo_pin_en_lista = true;
       }},
      {"SIMCOM: PIN entered in two forms",
       [&](Table& t) { row(t, "SIMCOM").pin_entre_comillas = true; }},
      {"SIMCOM: attempts asked", [&](Table& t) { row(t, "SIMCOM").comando_intentos = "AT+CPINC"; }},
      {"QUECTEL: attempts asked",
       [&](Table& t) { row(t, "QUECTEL").comando_intentos = "AT+SPIC"; }},
      {"WAVECOM: PIN attempts read in field 2",
       [&](Table& t) { row(t, "WAVECOM").campo_intentos_pin = 2; }},
      {"SIMCOM: PUK attempts read in field 4",
       [&](Table& t) { row(t, "SIMCOM").campo_intentos_puk = 4; }},
      {"TELIT: set-up: AT#DIALMODE not sent", [&](Table& t) { row(t, "TELIT").dial_mode = false; }},
      {"QUECTEL: set-up: AT+CIURC sent", [&](Table& t) { row(t, "QUECTEL").urc_apagable = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.told);
    Table table(orv::Fabricantes().begin(), orv::Fabricantes().end());
    c.slip(table);
    const std::vector<std::string> d = Differences(table);
    EXPECT_THAT(d, Contains(HasSubstr(c.told))) << ::testing::PrintToString(d);
  }
}

// The simulator's rows themselves: the queries a row names are among the commands its
// terminal knows, or the terminal would refuse the very query its facts describe; its IMEI is
// one a terminal could have; and the --maker option finds each row by its name in small
// letters.
TEST(FabricantesTest, SimulatedMakersKnowTheirOwnQueries) {
  for (const gsmsim::MakerFacts& sim : gsmsim::Makers()) {
    SCOPED_TRACE(std::string(sim.name));
    EXPECT_EQ(gsmsim::ParseMaker(orv::ToLowerAscii(sim.name)), sim.maker);
    EXPECT_TRUE(ValidImei(sim.imei)) << sim.imei;
    for (std::string_view q : {sim.sim_query, sim.ccid_command, sim.attempts_command}) {
      if (!q.empty()) {
        EXPECT_TRUE(gsmsim::IsOwnCommandOf(sim, q)) << q;
      }
    }
  }
  EXPECT_EQ(gsmsim::ParseMaker("huawei"), std::nullopt);
  // The check digit is the one told wrong: the same digits, last one off by one.
  EXPECT_TRUE(ValidImei("356938035643809"));
  EXPECT_FALSE(ValidImei("356938035643808"));
  EXPECT_FALSE(ValidImei("35693803564380"));
}

}  // namespace
