// Daily log files: logs/yyyy-mm-dd_<prefix>_log.txt beside the program.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "common/clock.h"

class TFLog {
 public:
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

 private:
  void CompruebaFichero(const std::tm& ahora);

  mutable std::mutex FLock;
  std::filesystem::path nf_;
  const std::string prefijo_;
  long fecha_ = -1;
  orv::Clock& reloj_;
  std::filesystem::path carpeta_;
};
