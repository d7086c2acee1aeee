/*
 * Turns the simulator's command line into an Options: mostly the TerminalSettings the simulated
 * terminal starts from, plus the paths and the process switch used outside it. ParseOptions
 * describes options with a value as a table of setters and plain switches as a table of bool
 * pointers, and tools::ParseCommandLine applies both. A setter returns false to refuse its value.
 * Usage is separate text that also documents the control commands carried out by
 * Simulator::Control.
 */
#include "gsm_simulator/options.h"

#include <map>
#include <optional>

#include "command_line.h"

namespace gsmsim {

// Nothing ties this text to the code: the defaults in parentheses, the ranges and the control
// commands are written out by hand. A new option in ParseOptions, a changed default in
// TerminalSettings or a new command in Simulator::Control needs its line here too. Backslashes are
// doubled for C++, so the four in the sms entry print as two.
const char* Usage() {
  return "usage: gsm_simulator [options]\n"
         "  --maker simcom|wavecom|telit|quectel   (simcom)\n"
         "  --link PATH            symlink kept pointing to the current pseudo-terminal\n"
         "  --control SOCKET       Unix socket for control commands\n"
         "  --record FILE          append every received command line to FILE\n"
         "  --own-number N         own number in the SIM phone book (AT+CPBR=1)\n"
         "  --cnum-only            own number only through AT+CNUM, phone book empty\n"
         "  --sim absent|ready|pin|puk|blocked   (ready)\n"
         "  --pin-enabled          PIN protection on (AT+CLCK=\"SC\",2 gives 1)\n"
         "  --pin CODE / --puk CODE                (1234 / 12345678)\n"
         "  --operator NAME        (Movistar)   --spn NAME (operator; empty: none)\n"
         "  --plmn MCCMNC          (21407)      --cops-fields 3|4 (4)\n"
         "  --iccid X  --imei X  --cgmi TEXT  --cgmm TEXT  --cgmr TEXT\n"
         "  --echo on|off          (on)         --cmee 0|1|2 (1)\n"
         "  --no-clip              AT+CLIP=1 refused with ERROR (a terminal without caller id)\n"
         "  --csq N  (20)  --creg N  (1)  --ipr N  (115200)  --smsc N  (+34609090999)\n"
         "  --forward REASON=NUMBER   active call forwarding (reason 0..3), repeatable\n"
         "  --ring-period-ms N     time between RING lines (1000)\n"
         "  --die-with-parent      end when the starting process ends\n"
         "control commands (one a line on the --control socket; the reply is one line, \"OK ...\"\n"
         "or \"ERR ...\"; lists in a reply are joined by \"|\"; NUMBER or FROM \"-\" is empty):\n"
         "  ring NUMBER [clip]     an incoming call (clip: +CLIP lines even without AT+CLIP=1);\n"
         "                         NUMBER \"-\" is a withheld caller: +CLIP: \"\",128\n"
         "  ring-raw LINE          an unsolicited result line   clcc-add LINE   extra AT+CLCC "
         "line\n"
         "  giveup                 the caller hangs up\n"
         "  call                   the current call: OK none|ringing|active\n"
         "  silent / resume        the terminal stops answering / answers again\n"
         "  drop / return          the device vanishes / comes back (reply: OK NEW-PTY)\n"
         "  pty                    the current device (OK PATH)\n"
         "  csq N  creg N  operator NAME  sim absent|ready|pin|puk|blocked\n"
         "  sms FROM TEXT          stores an unread message (OK INDEX); FROM without \"|\";\n"
         "                         in TEXT \\n is a line break and \\\\ a backslash\n"
         "  sms-list               the stored messages now, in index order: OK ENTRY|ENTRY...,\n"
         "                         ENTRY being INDEX,STATE,FROM with STATE read or unread and\n"
         "                         FROM last, as queued (empty when none: \"1,unread,\");\n"
         "                         a bare OK when the store is empty\n"
         "  cmgs-confirm on|off|error   how AT+CMGS ends (+CMGS and OK / nothing / +CMS ERROR)\n"
         "  echo on|off  garbage HEX  forward REASON NUMBER|off\n"
         "  clip on|off            AT+CLIP=1 accepted / refused with ERROR (off also stops the\n"
         "                         caller lines it had asked for)\n"
         "  record / record-clear  the command lines received (OK LINE|LINE...) / forget them\n"
         "  sent                   the messages sent (OK TO TEXT|..., TEXT escaped as for sms)\n"
         "  quit\n";
}

// The setters come in two kinds. Those ending in empty() refuse an empty value, as for --pin or
// --imei; those written "t.x = v, true" accept one, so that --own-number, --operator, --spn and
// --smsc can be blanked on purpose. Fields may already be changed when the result is false, so the
// caller must drop the Options then.
bool ParseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
  // A reference into the caller's Options: the setters below write straight to it.
  TerminalSettings& t = o.terminal;
  // Stays empty unless --sim is given, which keeps the default of TerminalSettings apart from a
  // chosen state.
  std::optional<SimState> sim;
  // Options with a value, by name.
  const std::map<std::string, std::function<bool(const std::string&)>> valued = {
      {"--maker",
       [&](const std::string& v) {
         const auto m = ParseMaker(v);
         // An unknown name leaves the maker as it was and is reported through the return value.
         if (m) t.maker = *m;
         return m.has_value();
       }},
      {"--link", [&](const std::string& v) { return !(o.link = v).empty(); }},
      {"--control", [&](const std::string& v) { return !(o.control = v).empty(); }},
      {"--record", [&](const std::string& v) { return !(o.record = v).empty(); }},
      {"--own-number", [&](const std::string& v) { return t.own_number = v, true; }},
      {"--sim",
       [&](const std::string& v) {
         sim = ParseSimState(v);
         return sim.has_value();
       }},
      {"--pin", [&](const std::string& v) { return !(t.pin = v).empty(); }},
      {"--puk", [&](const std::string& v) { return !(t.puk = v).empty(); }},
      {"--operator", [&](const std::string& v) { return t.operator_name = v, true; }},
      {"--spn", [&](const std::string& v) { return t.spn = v, true; }},
      {"--plmn", [&](const std::string& v) { return !(t.plmn = v).empty(); }},
      {"--cops-fields",
       [&](const std::string& v) { return tools::ToNumber(v, 3, 4, t.cops_fields); }},
      {"--iccid", [&](const std::string& v) { return !(t.iccid = v).empty(); }},
      {"--imei", [&](const std::string& v) { return !(t.imei = v).empty(); }},
      {"--cgmi", [&](const std::string& v) { return !(t.manufacturer = v).empty(); }},
      {"--cgmm", [&](const std::string& v) { return !(t.model = v).empty(); }},
      {"--cgmr", [&](const std::string& v) { return !(t.revision = v).empty(); }},
      {"--echo",
       [&](const std::string& v) {
         // Set before the check: a word other than "on" or "off" leaves echo false, but the false
         // return makes the whole command line fail.
         t.echo = v == "on";
         return v == "on" || v == "off";
       }},
      {"--cmee", [&](const std::string& v) { return tools::ToNumber(v, 0, 2, t.cmee); }},
      {"--csq", [&](const std::string& v) { return tools::ToNumber(v, 0, 99, t.csq); }},
      {"--creg", [&](const std::string& v) { return tools::ToNumber(v, 0, 5, t.creg); }},
      {"--ipr", [&](const std::string& v) { return tools::ToNumber(v, 0, 4000000, t.ipr); }},
      {"--smsc", [&](const std::string& v) { return t.smsc = v, true; }},
      {"--forward",
       [&](const std::string& v) {
         // Splits at the first "=": "2=+34600111222" gives eq = 1, reason 2 and the number from
         // position 2 on. A later "=" would stay in the number.
         const auto eq = v.find('=');
         int reason = 0;
         // "2=" is refused too, as eq + 1 equals the size; an empty number means no forwarding in
         // the control command "forward", where "off" is turned into one.
         if (eq == std::string::npos || !tools::ToNumber(v.substr(0, eq), 0, 3, reason) ||
             eq + 1 == v.size())
           return false;
         // Each reason has one number: giving the same reason again replaces it, while different
         // reasons add up.
         t.forwards[reason] = v.substr(eq + 1);
         return true;
       }},
      {"--ring-period-ms",
       [&](const std::string& v) {
         // Goes through an int because ring_period is a duration, not a number ToNumber could fill
         // in.
         int ms = 0;
         // From 10 ms to 600000 ms, that is ten minutes; the lower bound keeps zero and negative
         // periods out.
         if (!tools::ToNumber(v, 10, 600000, ms)) return false;
         t.ring_period = std::chrono::milliseconds(ms);
         return true;
       }},
  };
  // The pointers refer to fields of `o`, so these switches need no copying after the parse. Note
  // that --no-clip sets clip_refused, a flag of the opposite sense to the control command "clip
  // on".
  const std::map<std::string, bool*> switches = {{"--cnum-only", &t.cnum_only},
                                                 {"--pin-enabled", &t.pin_enabled},
                                                 {"--no-clip", &t.clip_refused},
                                                 {"--die-with-parent", &o.die_with_parent}};
  if (!tools::ParseCommandLine(args, valued, switches, o.help, error)) return false;
  // Applied once the whole line has been accepted.
  if (sim) t.sim = *sim;
  return true;
}

}  // namespace gsmsim
