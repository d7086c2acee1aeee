// The one source of time for the service: every wait and every clock reading
// goes through a Clock, so tests can run threads on virtual time.
#pragma once

#include <chrono>
#include <stop_token>

namespace orv {

class Clock {
 public:
  using Mono = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time: for intervals, unaffected by clock changes or NTP steps.
  virtual Mono Monotonic() = 0;
  // Wall-clock time (UTC based); local time is derived from it with the time zone.
  virtual Wall Now() = 0;
  // Waits `d`, or less when `stop` is requested. Returns false when woken by the stop.
  virtual bool SleepFor(std::chrono::milliseconds d, std::stop_token stop = {}) = 0;
};

// The real clock of the machine.
Clock& SystemClock();

}  // namespace orv
