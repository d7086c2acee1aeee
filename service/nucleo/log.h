// Daily log files: logs/yyyy-mm-dd_<prefix>_log.txt beside the program.
//
// The files hold callers' numbers and SMS texts: they are made 0640, in a folder made 0750.
// Only a regular file of the service's own, with no other name, takes lines (an existing one
// keeps its mode); anything else at a day's name is refused, and the journal says so once.
// Files older than `[general] dias_logs` days (by the date in their name) are removed when
// the first line of a new day is written. A day's file that reaches the daily limit ends
// with a line saying so and takes nothing more until the next day.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "common/clock.h"

class TFLog {
 public:
  // Bytes one day's file may take; a chattering terminal must not fill the disk.
  static constexpr std::uintmax_t kLimiteDiario = std::uintmax_t{64} << 20;

  // `carpeta` is the program folder; empty means DirectorioPrograma().
  explicit TFLog(std::string prefijo, orv::Clock& reloj = orv::SystemClock(),
                 std::filesystem::path carpeta = {});
  TFLog(const TFLog&) = delete;
  TFLog& operator=(const TFLog&) = delete;

  // Appends "[hh:nn:ss] " + mensaje to the file of the current local day. A line that
  // cannot be written is lost, but never aborts the caller: the result says whether it landed.
  bool Add(const std::string& mensaje);
  bool AddTab(const std::string& mensaje) { return Add("\t" + mensaje); }

  const std::string& prefijo() const { return prefijo_; }
  // Full name of the file written last (empty before the first line).
  std::filesystem::path nf() const;

  // Another daily limit than kLimiteDiario, from the next line on.
  void FijarLimiteDiario(std::uintmax_t bytes);

  // How many days of daily logs are kept (0 or less: all of them), asked when a day's first
  // line is written. The service names its setting's reader at start; until then all are kept.
  static void FijarDiasGuardados(std::function<int32_t()> dias);

 private:
  // Moves to the file of the day of `ahora`; true when the day changed.
  bool CompruebaFichero(const std::tm& ahora);
  // Appends `texto` to today's file, counting its bytes.
  bool Escribir(const std::string& texto);
  // Today's file, checked: -1 with errno when it cannot be opened, kRechazado (with errno)
  // when something not of the service's own is at its name.
  static constexpr int kRechazado = -2;
  int Abrir();

  mutable std::mutex FLock;
  std::filesystem::path nf_;
  const std::string prefijo_;
  long fecha_ = -1;
  orv::Clock& reloj_;
  std::filesystem::path carpeta_;
  std::uintmax_t limite_ = kLimiteDiario;
  std::uintmax_t tamano_ = 0;  // bytes of today's file: found when it was opened, then counted
  bool detenido_ = false;      // today's file reached the limit
};
