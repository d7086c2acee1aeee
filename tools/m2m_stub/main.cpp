// m2m_stub: a stand-in for the maker's M2M web platform (the SOAP 1.2 operation
// enviaLecturaGSM), for tests and demonstrations. See Usage() in options.cpp for the command line.
#include <signal.h>

#include <iostream>

#include "m2m_stub/options.h"
#include "m2m_stub/server.h"
#include "tool_process.h"

namespace {

volatile sig_atomic_t g_stop = 0;

}  // namespace

int main(int argc, char** argv) {
  m2mstub::Options options;
  std::string error;
  if (!m2mstub::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    std::cerr << "m2m_stub: " << error << "\n" << m2mstub::Usage();
    return 2;
  }
  if (options.help) {
    std::cout << m2mstub::Usage();
    return 0;
  }
  if (options.die_with_parent && !tools::DieWithParent()) return 0;
  tools::SetStopOnSignals(&g_stop);
  // The stop signals are blocked everywhere but in the main thread's wait, so that they always
  // interrupt that wait and never land on a connection thread.
  sigset_t stops, wait_mask;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &stops, &wait_mask);
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGINT);
  sigdelset(&wait_mask, SIGHUP);

  m2mstub::Server server(options);
  return server.Run(wait_mask, g_stop);
}
