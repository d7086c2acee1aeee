#include "service/nucleo/diario.h"

#include <unistd.h>

#include <cerrno>

#include "common/text.h"

TDiario::TDiario(int fd) : fd_(fd) {}

std::string TDiario::Linea(Prioridad prioridad, std::string_view texto) {
  return "<" + std::to_string(static_cast<int>(prioridad)) + ">" + orv::ForLog(texto, kMaxTexto) +
         "\n";
}

void TDiario::Escribir(Prioridad prioridad, std::string_view texto) {
  const std::string linea = Linea(prioridad, texto);
  // A closed or full output loses the line; the service goes on (its log files have it).
  ssize_t n;
  do {
    n = ::write(fd_, linea.data(), linea.size());
  } while (n < 0 && errno == EINTR);
}

TDiario& Diario() {
  static TDiario diario(STDOUT_FILENO);
  return diario;
}
