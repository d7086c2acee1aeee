// The service's key events on its standard output, one line each, for the terminal it runs
// in and for systemd's journal: a syslog priority prefix ("<3>" error, "<4>" warning, "<6>"
// information) that journald reads and takes away, then the text. The daily log files keep
// their own, fuller lines.
//
// Each line is written with a single write(2), so lines of different threads never mix.
// The text is escaped like log lines (orv::ForLog): nothing from outside can start a line of
// its own or pass for another priority.
#pragma once

#include <string>
#include <string_view>

class TDiario {
 public:
  enum class Prioridad { kError = 3, kAviso = 4, kInfo = 6 };

  // Longest text of a line, in characters; longer ones end in "...".
  static constexpr size_t kMaxTexto = 1000;

  // Writes to `fd`, which it does not own.
  explicit TDiario(int fd);

  void Info(std::string_view texto) { Escribir(Prioridad::kInfo, texto); }
  void Aviso(std::string_view texto) { Escribir(Prioridad::kAviso, texto); }
  void Error(std::string_view texto) { Escribir(Prioridad::kError, texto); }

  // The whole line, with its prefix and its line break.
  static std::string Linea(Prioridad prioridad, std::string_view texto);

 private:
  void Escribir(Prioridad prioridad, std::string_view texto);
  const int fd_;
};

// The process's journal, on standard output.
TDiario& Diario();
