/*
 * Turns the arguments of orv_demo into an Options and holds the help text that goes with them.
 * ParseOptions fills two tables, one of options that take a value and one of plain switches, and
 * hands both to the shared command line parser, which writes through them straight into the
 * caller's Options. What depends on several options, or on an option left out, is settled only
 * after that pass.
 */
#include "demo/options.h"

#include <map>

#include "command_line.h"

namespace demo {

// The ranges and defaults in this text are typed by hand: a change to the limits in ParseOptions
// or to the initial values in Options, such as 4 for the interval, has to be repeated here.
const char* Usage() {
  return "usage: orv_demo [options]   (as root)\n"
         "Runs the gateway on three simulated GSM terminals, a stand-in for the M2M platform and\n"
         "a local mail server, places calls and prints what becomes of each. Ctrl-C stops it all.\n"
         "  --bin DIR           folder of _OrvServContactoGSM, VisorEventos, gsm_simulator and\n"
         "                      m2m_stub   (the folder of orv_demo)\n"
         "  --folder DIR        program folder to make; it must be new or empty\n"
         "                      (a fresh /tmp/orv-demo-XXXXXX)\n"
         "  --keep              keep the program folder at the end (it is removed)\n"
         "  --interval S        seconds between calls, 1 to 3600   (4)\n"
         "  --calls N           calls to place, then end once each is uploaded or given up;\n"
         "                      0 places calls until Ctrl-C   (0)\n"
         "  --viewer            open the viewer VisorEventos on the demonstration's database\n"
         "  --no-viewer         do not   (default: open it when DISPLAY or WAYLAND_DISPLAY is "
         "set)\n"
         "  --smtp-script PATH  the mail server script   (tools/smtp_server.py of the sources)\n"
         "  --db-server PATH    the script that starts and stops the machine's Firebird server,\n"
         "                      through which the programs share the database\n"
         "                      (scripts/db-server of the sources)\n"
         "  --network           show the COM3 terminal through ser2net, as a terminal on the\n"
         "                      network (rfc2217://), with a ser2net of the demonstration's own;\n"
         "                      without ser2net installed, it says how to install it and goes on\n"
         "                      with local terminals\n"
         "  --ser2net PATH      the ser2net program   (/usr/sbin/ser2net)\n"
         "  --help              this text\n";
}

bool ParseOptions(const std::vector<std::string>& args, bool display, Options& o,
                  std::string& error) {
  // Each handler stores the value first and then tells whether it is acceptable, so after a false
  // return `o` may be partly changed and is not to be used. The lambdas hold references to `o`,
  // which is fine as the table lives no longer than this call.
  const std::map<std::string, tools::ValueOption> valued = {
      {"--bin", [&](const std::string& v) { return !(o.bin = v).empty(); }},
      {"--folder", [&](const std::string& v) { return !(o.folder = v).empty(); }},
      {"--interval",
       [&](const std::string& v) { return tools::ToNumber(v, 1, 3600, o.interval_s); }},
      {"--calls", [&](const std::string& v) { return tools::ToNumber(v, 0, 100000, o.calls); }},
      {"--smtp-script", [&](const std::string& v) { return !(o.smtp_script = v).empty(); }},
      {"--db-server", [&](const std::string& v) { return !(o.db_server = v).empty(); }},
      {"--ser2net", [&](const std::string& v) { return !(o.ser2net = v).empty(); }},
  };
  // Two flags, since a single bool could not tell "not mentioned" from "switched off", and only
  // the former falls back on `display`.
  bool viewer = false, no_viewer = false;
  const std::map<std::string, bool*> switches = {{"--keep", &o.keep},
                                                 {"--viewer", &viewer},
                                                 {"--no-viewer", &no_viewer},
                                                 {"--network", &o.network}};
  if (!tools::ParseCommandLine(args, valued, switches, o.help, error)) return false;
  if (viewer && no_viewer) {
    error = "--viewer and --no-viewer exclude each other";
    return false;
  }
  // With a display and neither switch this gives true; --no-viewer makes it false, and --viewer
  // makes it true even without a display.
  o.viewer = viewer || (!no_viewer && display);
  // The source folder is fixed when the program is built, so these two defaults point into that
  // tree wherever the program runs.
  if (o.smtp_script.empty())
    o.smtp_script = std::filesystem::path(ORV_SOURCE_DIR) / "tools" / "smtp_server.py";
  if (o.db_server.empty())
    o.db_server = std::filesystem::path(ORV_SOURCE_DIR) / "scripts" / "db-server";
  return true;
}

}  // namespace demo
