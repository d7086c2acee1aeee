// The simulator program: one terminal on one pseudo-terminal, driven by a single-threaded poll
// loop that also serves the control channel.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "gsm_simulator/control.h"
#include "gsm_simulator/options.h"
#include "gsm_simulator/pty_device.h"
#include "gsm_simulator/terminal.h"

namespace gsmsim {

class Simulator {
 public:
  explicit Simulator(const Options& options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Sets everything up and runs until "quit" or `stop` becomes non-zero. The exit status.
  int Run(const volatile int& stop);

  // One control command line; the reply line ("OK ..." or "ERR ...").
  std::string Control(std::string_view line);

 private:
  void ServeSerial();
  void Announce();

  Options options_;
  Terminal terminal_;
  PtyDevice pty_;
  std::unique_ptr<ControlServer> control_;
  std::FILE* record_ = nullptr;
  bool quit_ = false;
};

}  // namespace gsmsim
