// Running a helper program (systemctl) without a shell, with a bounded wait.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orv {

struct CommandResult {
  bool started = false;  // false: the program was not found or could not be run
  int exit_code = -1;    // -1 when it did not end in time or was killed by a signal
  std::string output;    // standard output, at most 64 KiB
};

// Runs argv[0] (searched in PATH) with its arguments; waits at most `limit` for it.
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// True when `name` is an executable found in PATH.
bool ProgramInPath(const std::string& name);

}  // namespace orv
