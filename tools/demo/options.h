// The command line of orv_demo.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace demo {

struct Options {
  std::filesystem::path bin;     // where the programs are; empty: orv_demo's own folder
  std::filesystem::path folder;  // program folder to make; empty: a fresh /tmp/orv-demo-XXXXXX
  bool keep = false;             // keep the folder at the end
  int interval_s = 4;            // seconds between calls
  int calls = 0;                 // 0: until stopped
  bool viewer = false;           // open the viewer
  std::filesystem::path smtp_script;
  std::filesystem::path db_server;  // the script that starts the machine's Firebird server
  bool network = false;             // one terminal through ser2net
  std::filesystem::path ser2net;    // the ser2net program; empty: looked for where Debian puts it
  bool help = false;
};

const char* Usage();

// `display` tells whether a graphic session is there (the default of --viewer). False with
// `error` set on a bad command line.
bool ParseOptions(const std::vector<std::string>& args, bool display, Options& o,
                  std::string& error);

}  // namespace demo
