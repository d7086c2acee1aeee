// The tests' build of the service: the program itself, with what the end-to-end tests may
// change in it read from the file that the environment variable ORV_TEST_SEAMS names. Without
// that variable it behaves as the shipped program. Built only with the tests, never installed
// nor packaged: the shipped program has none of this.
//
// The file holds "key=value" lines (blank lines and lines starting with '#' aside):
//   paso_control=<s>        seconds between control passes (10)
//   progreso_ms=<ms>        the watchdog's limit on progress (60000)
//   lotes_ms=<ms>           between batches of uploads (5000)
//   lectura_sms_ms=<ms>     between readings of the waiting SMS (50000)
//   reset_no_listo_ms=<ms>  before a terminal not ready is reset by DTR (50000)
//   vigilancia_maxima_ms=<ms> the longest a watched terminal sleeps through its ticks (60000)
//   congelar=<port>         that modem's thread stops ticking while its terminal is watched,
//                           as a thread stuck in an exchange would. Read again before every
//                           tick: a test names the port once the service runs, and takes it
//                           out again to let the thread go on.
#pragma once

#include <filesystem>
#include <string>

#include "service/anfitrion/hilo_control.h"

namespace orv::seams {

inline constexpr char kVariable[] = "ORV_TEST_SEAMS";

// What the file asks for, or why it cannot be taken (`error` set).
struct Options {
  TPlazos plazos;
  std::string error;
};
Options Read(const std::filesystem::path& file);

// The port the file names for a held thread ("" when none, or no file).
std::string HeldPort(const std::filesystem::path& file);

// Applies the file that ORV_TEST_SEAMS names to the control thread's collaborators. False,
// with the reason on standard error, when the file cannot be taken: the test is wrong, and
// the program ends rather than run on what the test did not mean.
bool Apply(TDependenciasControl& deps);

}  // namespace orv::seams
