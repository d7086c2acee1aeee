// gsm_simulator: a GSM terminal on a pseudo-terminal, for tests and demonstrations of the
// gateway without real modems. See Usage() in options.cpp for the command line.
#include <signal.h>

#include <iostream>

#include "gsm_simulator/options.h"
#include "gsm_simulator/simulator.h"
#include "tool_process.h"

namespace {

volatile sig_atomic_t g_stop = 0;

}  // namespace

int main(int argc, char** argv) {
  gsmsim::Options options;
  std::string error;
  if (!gsmsim::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    std::cerr << "gsm_simulator: " << error << "\n" << gsmsim::Usage();
    return 2;
  }
  if (options.help) {
    std::cout << gsmsim::Usage();
    return 0;
  }
  if (options.die_with_parent && !tools::DieWithParent()) return 0;
  tools::SetStopOnSignals(&g_stop);

  gsmsim::Simulator simulator(options);
  return simulator.Run(g_stop);
}
