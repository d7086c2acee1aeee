// Wall-clock instants for tests that run with TZ=UTC.
#pragma once

#include <ctime>

#include "common/clock.h"

namespace orv::test {

inline Clock::Wall UtcWall(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace orv::test
