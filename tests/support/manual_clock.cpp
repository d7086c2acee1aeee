/*
 * Keeps a monotonic and a wall time under one mutex, with a set of the sleepers' deadlines. One
 * condition variable serves both sides: sleepers wait on it for time to move, and WaitForSleepers
 * waits on it for deadlines to appear.
 */
#include "support/manual_clock.h"

namespace orv::test {

ManualClock::ManualClock(Mode mode)
    : mode_(mode),
      mono_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)),
      wall_(std::chrono::system_clock::now()) {}

Clock::Mono ManualClock::Monotonic() {
  std::lock_guard lock(m_);
  return mono_;
}

Clock::Wall ManualClock::Now() {
  std::lock_guard lock(m_);
  return wall_;
}

bool ManualClock::SleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  // Handled before m_ is taken, because Advance locks that same mutex itself.
  if (mode_ == Mode::kAuto) {
    if (stop.stop_requested()) return false;
    Advance(d);
    return true;
  }
  std::unique_lock lock(m_);
  ++sleeps_;
  const Mono deadline = mono_ + d;
  const auto it = deadlines_.insert(deadline);
  cv_.notify_all();
  const bool reached = cv_.wait(lock, stop, [&] { return mono_ >= deadline; });
  deadlines_.erase(it);
  // A sleeper that was stopped early leaves too, so the count may have changed for those waiting.
  cv_.notify_all();
  return reached;
}

void ManualClock::Advance(std::chrono::milliseconds d) {
  std::lock_guard lock(m_);
  mono_ += d;
  wall_ += d;
  cv_.notify_all();
}

void ManualClock::SetWall(Wall w) {
  std::lock_guard lock(m_);
  wall_ = w;
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds real_limit) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, real_limit, [&] { return PendingSleepers() >= n; });
}

long ManualClock::Sleeps() {
  std::lock_guard lock(m_);
  return sleeps_;
}

int ManualClock::PendingSleepers() const {
  int n = 0;
  for (auto it = deadlines_.upper_bound(mono_); it != deadlines_.end(); ++it) ++n;
  return n;
}

void ManualClock::Run(std::chrono::milliseconds total, std::chrono::milliseconds step, int n) {
  // Time moves in whole steps: a total of 1000 ms in steps of 300 ms advances 1200 ms.
  for (std::chrono::milliseconds done{0}; done < total; done += step) {
    WaitForSleepers(n);
    Advance(step);
  }
  WaitForSleepers(n);
}

}  // namespace orv::test
