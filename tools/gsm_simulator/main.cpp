// gsm_simulator: a GSM terminal on a pseudo-terminal, for tests and demonstrations of the
// gateway without real modems. See Usage() in options.cpp for the command line.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <iostream>

#include "gsm_simulator/options.h"
#include "gsm_simulator/simulator.h"

namespace {

volatile int g_stop = 0;

void OnSignal(int) {
  g_stop = 1;
}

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
  if (options.die_with_parent) {
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) return 0;  // the parent ended before we asked
  }
  // No SA_RESTART: the signal must interrupt the poll so the loop sees the stop at once.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  gsmsim::Simulator simulator(options);
  return simulator.Run(g_stop);
}
