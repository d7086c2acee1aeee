// The periods the service keeps by itself, whatever its settings say. The program always runs
// on these values; only the tests' build of it (never installed) shortens them, so that an
// end-to-end test waits seconds for what takes the service a minute.
#pragma once

#include <chrono>

struct TPlazos {
  // Between the ends of two control passes, counted in whole seconds (a pass comes at the
  // first whole second past it).
  std::chrono::seconds paso_control{10};
  // The watchdog's keep-alive stops once the control pass or a modem thread has made no
  // progress for longer than this.
  std::chrono::milliseconds progreso{std::chrono::minutes(1)};
  // Between the end of one batch of uploads and the start of the next.
  std::chrono::milliseconds lotes{std::chrono::seconds(5)};
  // Between two readings of the waiting SMS while a terminal is watched, counted in the
  // modem's ticks.
  std::chrono::milliseconds lectura_sms{std::chrono::seconds(50)};
  // A terminal that stays not ready (no SIM, no PIN, no network) this long is reset by DTR.
  std::chrono::milliseconds reset_no_listo{std::chrono::seconds(50)};
  // The longest a watched terminal's thread sleeps through its ticks when no check comes due
  // sooner (it steps at the first tick past it).
  std::chrono::milliseconds vigilancia_maxima{std::chrono::minutes(1)};
};
