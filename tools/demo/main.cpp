// orv_demo: the whole gateway at work without a modem, a platform account or a mail server.
// See Usage() in options.cpp for the command line and demo.h for what it does.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "common/firebird_root.h"
#include "demo/demo.h"
#include "demo/options.h"

int main(int argc, char** argv) {
  demo::Options options;
  std::string error;
  const bool display = (std::getenv("DISPLAY") && *std::getenv("DISPLAY")) ||
                       (std::getenv("WAYLAND_DISPLAY") && *std::getenv("WAYLAND_DISPLAY"));
  if (!demo::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), display, options,
                          error)) {
    std::cerr << "orv_demo: " << error << "\n" << demo::Usage();
    return 2;
  }
  if (options.help) {
    std::cout << demo::Usage();
    return 0;
  }
  if (::geteuid() != 0) {
    std::cerr << "orv_demo: run it as root (sudo): the service's pseudo-terminals, the platform "
                 "on port 80 and the private /etc/hosts of the service need it\n";
    return 1;
  }

  // The stop signals are taken through a descriptor the main loop watches; blocked before any
  // thread starts (the database engine's among them), so no thread gets them otherwise.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  const int stop_fd = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (stop_fd < 0) {
    std::perror("orv_demo: signalfd");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);  // a closed output is an ordinary write error
  // The demonstration meets the machine's own Firebird server, it and the service it starts,
  // whatever Firebird root the environment it was started from names.
  ::unsetenv("FIREBIRD");
  orv::PrepareFirebird();

  int rc = 1;
  {
    demo::Demo d(options, stop_fd);
    rc = d.Run();
  }
  ::close(stop_fd);
  return rc;
}
