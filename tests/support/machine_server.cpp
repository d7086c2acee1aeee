/*
 * Runs the db-server script and goes by its exit status alone: the constructor asks once whether
 * the server runs, and the destructor acts only if the answer was no.
 */
#include "support/machine_server.h"

#include <chrono>
#include <string>
#include <thread>

#include "support/child_process.h"

namespace orv::test {

namespace {

using namespace std::chrono_literals;

const std::string kScript = std::string(ORV_SOURCE_DIR) + "/scripts/db-server";

int RunScript(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kScript};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess script(argv, {}, "/dev/null");
  return script.Wait(60s);
}

}  // namespace

bool MachineServerRunning() {
  return RunScript({"status"}) == 0;
}

MachineServerRestorer::MachineServerRestorer() : was_running_(MachineServerRunning()) {}

MachineServerRestorer::~MachineServerRestorer() {
  if (was_running_) return;
  // Exit status 4: still in use; its last users are given a few seconds to go.
  for (int i = 0; i < 40 && MachineServerRunning(); ++i) {
    // Every status but 4 ends the attempts, and the pauses add up to 40 x 250 ms = 10 s at most.
    if (RunScript({"stop", "--if-unused"}) != 4) return;
    std::this_thread::sleep_for(250ms);
  }
}

}  // namespace orv::test
