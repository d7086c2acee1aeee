// The lines of the waiting contacts' file on any bytes: the file may be cut by a crash or
// edited by hand. A line is read as a contact or kept as it was, and a contact written back
// reads as the same contact, so nothing in the file is lost or changed by a rewrite.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "service/almacen/contactos_pendientes.h"

namespace {

bool Igual(const TContacto& a, const TContacto& b) {
  return a.puerto == b.puerto && a.ter == b.ter && a.tel == b.tel && a.fh == b.fh && a.utc == b.utc;
}

void ComprobarLinea(std::string_view linea) {
  const Registro r = Interpretar(linea);
  const std::string escrita = Formatear(r);
  // One line, ended by its line break.
  ORV_FUZZ_CHECK(!escrita.empty() && escrita.back() == '\n');
  const std::string_view sin_salto = std::string_view(escrita).substr(0, escrita.size() - 1);
  if (r.estado == Estado::kIlegible) {
    ORV_FUZZ_CHECK(sin_salto == linea);
    return;
  }
  // A record is written in printable ASCII only, on one line.
  for (const char ch : sin_salto) {
    const auto c = static_cast<unsigned char>(ch);
    ORV_FUZZ_CHECK(c == '\t' || (c >= 0x20 && c <= 0x7E));
  }
  const Registro otra = Interpretar(sin_salto);
  ORV_FUZZ_CHECK(otra.estado == r.estado);
  ORV_FUZZ_CHECK(Igual(otra.contacto, r.contacto));
  ORV_FUZZ_CHECK(Formatear(otra) == escrita);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view texto(reinterpret_cast<const char*>(data), size);
  // The file's lines, as the reader splits them at each line break.
  for (size_t inicio = 0; inicio < texto.size();) {
    size_t fin = texto.find('\n', inicio);
    if (fin == std::string_view::npos) fin = texto.size();
    ComprobarLinea(texto.substr(inicio, fin - inicio));
    inicio = fin + 1;
  }

  // A contact built from the bytes themselves, whatever its texts hold, comes back unchanged.
  Registro r;
  const size_t tercio = size / 3;
  r.contacto.puerto = std::string(texto.substr(0, tercio));
  r.contacto.ter = std::string(texto.substr(tercio, tercio));
  r.contacto.tel = std::string(texto.substr(2 * tercio));
  r.contacto.utc = size == 0 ? 0 : static_cast<int>(data[0] % 49) - 24;
  r.contacto.fh = orv::DbTimestamp(std::chrono::milliseconds(1700000000123LL + size * 997));
  r.estado = size % 2 == 0 ? Estado::kPendiente : Estado::kRechazado;
  const std::string escrita = Formatear(r);
  ORV_FUZZ_CHECK(escrita.find('\n') == escrita.size() - 1);
  const Registro leida = Interpretar(std::string_view(escrita).substr(0, escrita.size() - 1));
  ORV_FUZZ_CHECK(leida.estado == r.estado);
  ORV_FUZZ_CHECK(Igual(leida.contacto, r.contacto));
  return 0;
}
