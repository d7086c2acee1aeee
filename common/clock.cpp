#include "common/clock.h"

#include <condition_variable>
#include <mutex>

namespace orv {
namespace {

class RealClock final : public Clock {
 public:
  Mono Monotonic() override { return std::chrono::steady_clock::now(); }
  Wall Now() override { return std::chrono::system_clock::now(); }

  bool SleepFor(std::chrono::milliseconds d, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    const auto deadline = std::chrono::steady_clock::now() + d;
    // Returns the predicate's value: true only when the stop woke us.
    return !cv.wait_until(lock, stop, deadline, [] { return false; });
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace orv
