#include "service/log.h"

#include <cstdio>

#include "common/time_text.h"
#include "service/funciones.h"

TFLog::TFLog(std::string prefijo, orv::Clock& reloj, std::filesystem::path carpeta)
    : prefijo_(std::move(prefijo)), reloj_(reloj), carpeta_(std::move(carpeta)) {}

std::filesystem::path TFLog::nf() const {
  std::lock_guard lock(FLock);
  return nf_;
}

void TFLog::CompruebaFichero(const std::tm& ahora) {
  const long dia = orv::DiaLocal(ahora);
  if (!nf_.empty() && dia == fecha_) return;
  fecha_ = dia;
  const std::filesystem::path carpeta =
      carpeta_.empty() ? std::filesystem::path(DirectorioPrograma()) : carpeta_;
  nf_ = carpeta / "logs" / (orv::FechaIsoTexto(ahora) + "_" + prefijo_ + "_log.txt");
  std::error_code ec;
  std::filesystem::create_directories(nf_.parent_path(), ec);
}

bool TFLog::Add(const std::string& mensaje) {
  std::lock_guard lock(FLock);
  try {
    const std::tm ahora = orv::LocalTm(reloj_.Now());
    CompruebaFichero(ahora);
    const std::string linea = "[" + orv::HoraTexto(ahora) + "] " + mensaje + "\r\n";
    std::FILE* f = std::fopen(nf_.c_str(), "ab");
    if (f == nullptr) {
      // The folder may have been removed during the day: make it again and retry once.
      std::error_code ec;
      std::filesystem::create_directories(nf_.parent_path(), ec);
      f = std::fopen(nf_.c_str(), "ab");
    }
    if (f == nullptr) return false;
    const bool escrito = std::fwrite(linea.data(), 1, linea.size(), f) == linea.size();
    return (std::fclose(f) == 0) && escrito;
  } catch (...) {
    return false;
  }
}
