// Virtual time for tests. In manual mode sleepers block until the test advances
// the clock; in auto mode a sleep advances the clock itself (single-threaded drivers).
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>

#include "common/clock.h"

namespace orv::test {

class ManualClock final : public Clock {
 public:
  enum class Mode { kManual, kAuto };
  explicit ManualClock(Mode mode = Mode::kManual);

  Mono Monotonic() override;
  Wall Now() override;
  bool SleepFor(std::chrono::milliseconds d, std::stop_token stop = {}) override;

  // Moves both clocks forward and wakes the sleepers whose time has come.
  void Advance(std::chrono::milliseconds d);
  // Sets the wall clock only (a clock change, an NTP step); monotonic time is untouched.
  void SetWall(Wall w);
  // Blocks (in real time, bounded) until at least `n` threads sleep on this clock.
  bool WaitForSleepers(int n, std::chrono::milliseconds real_limit = std::chrono::seconds(10));
  // Advances in steps of `step` until `total` has passed, letting `n` sleepers catch up each time.
  void Run(std::chrono::milliseconds total, std::chrono::milliseconds step, int n);
  // How many sleeps have begun on this clock (in manual mode): a thread's wake-ups.
  long Sleeps();

 private:
  Mode mode_;
  std::mutex m_;
  std::condition_variable_any cv_;
  Mono mono_;
  Wall wall_;
  // Deadlines of the threads asleep on this clock; those still in the future count as asleep.
  std::multiset<Mono> deadlines_;
  long sleeps_ = 0;
  int PendingSleepers() const;
};

}  // namespace orv::test
