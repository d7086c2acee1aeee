// What the simulated terminals of each maker say where makers differ, written from the
// makers' AT command manuals. The service's driver has a table of its own
// (common/fabricantes.h); the simulator never reads it, so that a test can hold that table
// against these facts and a wrong row there cannot pass for right.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace gsmsim {

enum class Maker { kSimcom, kWavecom, kTelit, kQuectel };

// How the answer to the card serial query is laid out.
enum class CcidLayout {
  kBare,    // 89340710000123456789
  kQuoted,  // +CCID: "89340710000123456789"
  kHash,    // #CCID: 89340710000123456789
};

struct MakerFacts {
  Maker maker;
  std::string_view name;  // in capitals; the --maker option takes it in any case
  // Usual answers to AT+CGMI, AT+CGMM, AT+CGMR and AT+CGSN (ATI: model and revision).
  std::string_view cgmi, cgmm, cgmr, imei;
  // Extended commands (names after "AT") that only this maker's firmware knows.
  std::span<const std::string_view> own_commands;
  // An answer line beginning with this is itself the final result: no "OK" follows it.
  // Empty: the standard final results only.
  std::string_view final_result;
  // The maker's own query of whether a SIM is inserted, read form answered
  // "<name>: <n>,<inserted>". Empty: none (only AT+CPIN? tells).
  std::string_view sim_query;
  // The card serial query and its answer.
  std::string_view ccid_command;
  CcidLayout ccid_layout;
  // AT+CLCK? lists every lock with its state, one "(<fac>,<status>)" each. Otherwise only the
  // standard AT+CLCK=<fac>,2 asks, and the read form is refused.
  bool lists_locks;
  // Attempts left for the codes, answered "<name>: <pin1>,<pin2>,<puk1>,<puk2>". Empty: none.
  std::string_view attempts_command;
};

// Every maker simulated, one row each.
std::span<const MakerFacts> Makers();
const MakerFacts& Facts(Maker maker);
// The maker named `text` in any case ("simcom", "SIMCOM"), if simulated.
std::optional<Maker> ParseMaker(std::string_view text);
std::string_view MakerName(Maker maker);

// Whether `command` is some maker's own: a terminal of any other maker refuses it.
bool IsOwnCommand(std::string_view command);
bool IsOwnCommandOf(const MakerFacts& maker, std::string_view command);

// The answers laid out as the maker's firmware lays them out.
std::string SimQueryLine(const MakerFacts& maker, bool inserted);
std::string AttemptsLine(const MakerFacts& maker, int pin_attempts, int puk_attempts);
std::string CcidLine(const MakerFacts& maker, std::string_view iccid);
std::string LockListLine(bool sim_pin_locked);

}  // namespace gsmsim
