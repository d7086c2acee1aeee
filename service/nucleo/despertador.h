// A wake-up for a thread that sleeps on its clock until its work is due: any thread may give
// one. The sleeper takes a token before it looks for work and sleeps on that token, so a
// wake-up given while it works is never lost: its next sleep ends at once.
#pragma once

#include <mutex>
#include <stop_token>

class TDespertador {
 public:
  // For the next sleep (Clock::SleepFor): stopped by the next Despertar, or already stopped
  // when one came since the last token was taken.
  std::stop_token Token();
  void Despertar();

 private:
  std::mutex mutex_;
  std::stop_source fuente_;
};
