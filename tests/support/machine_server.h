// The machine's own Firebird server as the tests that start a demonstration leave it: they
// start it (scripts/db-server) when it is not running, and a test after them that meets that
// server (the unpacked package) must find the machine as it was.
#pragma once

namespace orv::test {

// Remembers whether the machine's server runs now; when it did not and runs at the end, stops
// it once nothing is attached to it any more (a program that just ended may still be leaving).
class MachineServerRestorer {
 public:
  MachineServerRestorer();
  ~MachineServerRestorer();
  MachineServerRestorer(const MachineServerRestorer&) = delete;
  MachineServerRestorer& operator=(const MachineServerRestorer&) = delete;

 private:
  bool was_running_;
};

// Whether the machine's server runs (scripts/db-server status).
bool MachineServerRunning();

}  // namespace orv::test
