#include "service/funciones.h"

#include "platform/program_path.h"

std::string VersionPrograma() { return ORV_VERSION; }

std::string DirectorioPrograma() {
  std::string carpeta = orv::ExecutablePath().parent_path().string();
  if (carpeta.empty() || carpeta.back() != '/') carpeta += '/';
  return carpeta;
}

bool ModoDesarrollo() {
  std::filesystem::path marca = orv::ExecutablePath();
  marca.replace_extension(".dpr");
  std::error_code ec;
  return std::filesystem::exists(marca, ec);
}
