// Command line of the simulator.
#pragma once

#include <string>
#include <vector>

#include "gsm_simulator/terminal.h"

namespace gsmsim {

struct Options {
  TerminalSettings terminal;
  std::string link;     // symlink kept pointing to the current slave device
  std::string control;  // Unix socket of the control channel
  std::string record;   // file receiving every command line, one per line
  bool die_with_parent = false;
  bool help = false;
};

// False with `error` set when the command line is wrong.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error);
const char* Usage();

}  // namespace gsmsim
