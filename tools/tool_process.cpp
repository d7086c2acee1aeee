/*
 * Stop signals, including the parent-death SIGTERM once SetStopOnSignals has run, reach the main
 * loop through one shared flag pointer.
 */
#include "tool_process.h"

#include <sys/prctl.h>
#include <unistd.h>

namespace tools {

namespace {

volatile sig_atomic_t* g_stop = nullptr;

void OnSignal(int) {
  if (g_stop) *g_stop = 1;
}

}  // namespace

bool DieWithParent() {
  // Taken before prctl, which sends nothing for a parent already gone.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  return ::getppid() == parent;  // otherwise the parent ended before we asked
}

void SetStopOnSignals(volatile sig_atomic_t* stop) {
  // Stored before the handlers go in, so the first signal finds its flag.
  g_stop = stop;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace tools
