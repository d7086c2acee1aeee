#include "gsm_simulator/makers.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace gsmsim {
namespace {

// SIMCOM SIM300D / SIM800 AT command manual: +CSMINS (SIM inserted status reporting), +SPIC
// (times left to enter the PIN and PUK), +CIURC (the initial "Call Ready" banner on or off),
// +CSDT (SIM card detection), +CCID (the card's ICCID).
constexpr std::string_view kSimcomOwn[] = {"+CSMINS", "+SPIC", "+CIURC", "+CSDT", "+CCID"};
// WAVECOM (Sierra Wireless) Q24 AT commands interface guide: +CPINC (attempts left for the
// codes), +CCID (the card's ICCID).
constexpr std::string_view kWavecomOwn[] = {"+CPINC", "+CCID"};
// Telit GL865 AT commands reference guide: #CCID (the card's ICCID), #DIALMODE (what ATD
// waits for before answering).
constexpr std::string_view kTelitOwn[] = {"#CCID", "#DIALMODE"};
// QUECTEL M66 AT commands manual: +QSIMSTAT (SIM inserted status reporting), +CCID (the
// card's ICCID).
constexpr std::string_view kQuectelOwn[] = {"+QSIMSTAT", "+CCID"};

constexpr std::array<MakerFacts, 4> kMakers = {{
    // SIMCOM SIM300D. AT+CSMINS? answers "+CSMINS: <n>,<SIM inserted>"; AT+SPIC answers
    // "+SPIC: <chv1>,<chv2>,<puk1>,<puk2>"; AT+CCID gives the ICCID's digits alone on their
    // line. The locks are asked one by one (AT+CLCK="SC",2).
    {.maker = Maker::kSimcom,
     .name = "SIMCOM",
     .cgmi = "SIMCOM_Ltd",
     .cgmm = "SIMCOM_SIM300D",
     .cgmr = "Revision:1418B04SIM300D",
     .imei = "356938035643809",
     .own_commands = kSimcomOwn,
     .final_result = "",
     .sim_query = "+CSMINS",
     .ccid_command = "+CCID",
     .ccid_layout = CcidLayout::kBare,
     .lists_locks = false,
     .attempts_command = "+SPIC"},
    // WAVECOM Q2406B (WISMO Quik Q24). AT+CPIN? is answered by "+CPIN: <code>" with no OK
    // after it (oFono's driver for this maker counts "+CPIN:" as a final result for that
    // reason); it has no SIM-inserted query of its own. AT+CLCK? lists every lock:
    // +CLCK: ("PS",0),("SC",0),...; AT+CPINC answers "+CPINC: <n1>,<n2>,<k1>,<k2>" (PIN1,
    // PIN2, PUK1, PUK2); AT+CCID answers +CCID: "<ICCID>". The model text has two blanks
    // between its words, as the firmware prints it.
    {.maker = Maker::kWavecom,
     .name = "WAVECOM",
     .cgmi = "WAVECOM MODEM",
     .cgmm = "MULTIBAND  900E  1800",
     .cgmr = "651b09gg.Q2406B 1266500 070503 17:06",
     .imei = "353358011234569",
     .own_commands = kWavecomOwn,
     .final_result = "+CPIN:",
     .sim_query = "",
     .ccid_command = "+CCID",
     .ccid_layout = CcidLayout::kQuoted,
     .lists_locks = true,
     .attempts_command = "+CPINC"},
    // Telit GL865-QUAD. The SIM is asked by the standard AT+CPIN?; AT#CCID answers
    // "#CCID: <ICCID>" unquoted; no attempts query is simulated.
    {.maker = Maker::kTelit,
     .name = "TELIT",
     .cgmi = "Telit",
     .cgmm = "GL865-QUAD",
     .cgmr = "10.00.146",
     .imei = "356156040000010",
     .own_commands = kTelitOwn,
     .final_result = "",
     .sim_query = "",
     .ccid_command = "#CCID",
     .ccid_layout = CcidLayout::kHash,
     .lists_locks = false,
     .attempts_command = ""},
    // QUECTEL M66. AT+QSIMSTAT? answers "+QSIMSTAT: <enable>,<inserted status>"; AT+CCID
    // answers +CCID: "<ICCID>"; no attempts query is simulated.
    {.maker = Maker::kQuectel,
     .name = "QUECTEL",
     .cgmi = "Quectel",
     .cgmm = "M66",
     .cgmr = "Revision: M66FAR01A12",
     .imei = "862057030000019",
     .own_commands = kQuectelOwn,
     .final_result = "",
     .sim_query = "+QSIMSTAT",
     .ccid_command = "+CCID",
     .ccid_layout = CcidLayout::kQuoted,
     .lists_locks = false,
     .attempts_command = ""},
}};

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return upper(x) == upper(y); });
}

}  // namespace

std::span<const MakerFacts> Makers() {
  return kMakers;
}

const MakerFacts& Facts(Maker maker) {
  for (const MakerFacts& f : kMakers)
    if (f.maker == maker) return f;
  // Every value of Maker has its row: a missing one is a build mistake.
  throw std::logic_error("maker without facts");
}

std::optional<Maker> ParseMaker(std::string_view text) {
  for (const MakerFacts& f : kMakers)
    if (SameIgnoringCase(f.name, text)) return f.maker;
  return std::nullopt;
}

std::string_view MakerName(Maker maker) {
  return Facts(maker).name;
}

bool IsOwnCommandOf(const MakerFacts& maker, std::string_view command) {
  return std::find(maker.own_commands.begin(), maker.own_commands.end(), command) !=
         maker.own_commands.end();
}

bool IsOwnCommand(std::string_view command) {
  return std::any_of(kMakers.begin(), kMakers.end(),
                     [&](const MakerFacts& f) { return IsOwnCommandOf(f, command); });
}

std::string SimQueryLine(const MakerFacts& maker, bool inserted) {
  return std::string(maker.sim_query) + ": 0," + (inserted ? "1" : "0");
}

// The second and fourth counts (PIN2, PUK2) are those of a card whose second codes were never
// tried.
std::string AttemptsLine(const MakerFacts& maker, int pin_attempts, int puk_attempts) {
  return std::string(maker.attempts_command) + ": " + std::to_string(pin_attempts) + ",3," +
         std::to_string(puk_attempts) + ",10";
}

std::string CcidLine(const MakerFacts& maker, std::string_view iccid) {
  switch (maker.ccid_layout) {
    case CcidLayout::kBare:
      return std::string(iccid);
    case CcidLayout::kQuoted:
      return std::string(maker.ccid_command) + ": \"" + std::string(iccid) + "\"";
    case CcidLayout::kHash:
      return std::string(maker.ccid_command) + ": " + std::string(iccid);
  }
  return std::string(iccid);
}

std::string LockListLine(bool sim_pin_locked) {
  return std::string("+CLCK: (\"PS\",0),(\"SC\",") + (sim_pin_locked ? "1" : "0") +
         "),(\"FD\",0),(\"PN\",0),(\"PU\",0),(\"PP\",0),(\"PC\",0)";
}

}  // namespace gsmsim
