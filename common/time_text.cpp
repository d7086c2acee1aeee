/*
 * Splits wall-clock instants into local or UTC calendar fields, which the formatters print as
 * given, so the conversion chosen decides the text's zone.
 */
#include "common/time_text.h"

#include <cstdio>

namespace orv {

std::tm LocalTm(Clock::Wall t) {
  const std::time_t s = Clock::Wall::clock::to_time_t(t);
  // localtime_r fills this local struct, so threads share no result buffer.
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

std::tm UtcTm(Clock::Wall t) {
  const std::time_t s = Clock::Wall::clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return tm;
}

std::string FechaHoraTexto(const std::tm& tm) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string HoraTexto(const std::tm& tm) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string FechaIsoTexto(const std::tm& tm) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// tm_yday runs from 0 to 365, so later days compare greater, but differences don't count days: 31
// December 2024 gives 2024365, the next day 2025000.
long DiaLocal(const std::tm& tm) {
  return (tm.tm_year + 1900L) * 1000L + tm.tm_yday;
}

}  // namespace orv
