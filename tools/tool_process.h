// What every test tool does at start: end with the test that started it, and turn the stop
// signals into a flag its main loop watches.
#pragma once

#include <signal.h>

namespace tools {

// With --die-with-parent: SIGTERM when the parent ends. False when it has already ended.
bool DieWithParent();
// SIGTERM, SIGINT and SIGHUP set `*stop`. No SA_RESTART, so the signal interrupts a blocking
// wait and the loop sees the stop at once. SIGPIPE is ignored: a peer that goes away is an
// ordinary write error.
void SetStopOnSignals(volatile sig_atomic_t* stop);

}  // namespace tools
