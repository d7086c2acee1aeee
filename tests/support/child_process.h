// A program started by a test, with its environment, stopped and reaped on demand.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orv::test {

class ChildProcess {
 public:
  // Starts `argv` with the test's environment plus `env` (a value replaces the old one).
  // With `output`, its standard output and error are appended to that file instead of the
  // test's own.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env = {},
               const std::filesystem::path& output = {});
  ~ChildProcess();  // kills it if still running

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Exit status when it ended within `limit`, -1 when it was killed by a signal, nullopt-like
  // value -2 when it did not end in time.
  int Wait(std::chrono::milliseconds limit);
  bool Running();

 private:
  pid_t pid_ = -1;
  int status_ = -2;
};

// Polls `pred` every 20 ms for at most `limit` (real time); true when it held.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit);

}  // namespace orv::test

#include <thread>
template <typename Pred>
bool orv::test::WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}
