// Writes the files the package installs that the service's own code makes: the systemd unit
// (the text /INSTALL would write, with the packaged program's path) and the service's
// settings file as a fresh installation gets it (every key with its default and comment).
// Usage: orv_package_files <executable> <unit output> <settings output>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/ini_check.h"
#include "platform/service_unit.h"
#include "service/anfitrion/servicio.h"
#include "service/nucleo/config.h"

namespace {

bool Write(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::fprintf(stderr, "cannot write %s\n", path);
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <executable> <unit output> <settings output>\n", argv[0]);
    return 2;
  }
  const orv::ServiceUnit unidad{TOrvServContactoGSM::kNombre, TOrvServContactoGSM::kNombreVisible,
                                TOrvServContactoGSM::kDescripcion, argv[1]};
  const bool ok = Write(argv[2], orv::UnitFileText(unidad));
  return Write(argv[3], orv::IniTemplate(ClavesIni())) && ok ? 0 : 1;
}
