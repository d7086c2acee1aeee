// Writes the systemd unit the package installs: the text /INSTALL would write for the
// service, with the packaged program's path. Usage: orv_unit_file <executable> [<output>];
// without an output file the text goes to standard output.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "platform/service_unit.h"
#include "service/servicio.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <executable> [<output>]\n", argv[0]);
    return 2;
  }
  const orv::ServiceUnit unidad{TOrvServContactoGSM::kNombre, TOrvServContactoGSM::kNombreVisible,
                                TOrvServContactoGSM::kDescripcion, argv[1]};
  const std::string texto = orv::UnitFileText(unidad);
  if (argc == 2) {
    std::cout << texto << std::flush;
    return std::cout ? 0 : 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << texto;
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
