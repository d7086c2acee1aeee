#include "service/nucleo/despertador.h"

std::stop_token TDespertador::Token() {
  std::lock_guard lock(mutex_);
  std::stop_token token = fuente_.get_token();
  // A wake-up already given is handed out once, in this token; the next one starts afresh.
  if (fuente_.stop_requested()) fuente_ = std::stop_source();
  return token;
}

void TDespertador::Despertar() {
  std::lock_guard lock(mutex_);
  fuente_.request_stop();
}
