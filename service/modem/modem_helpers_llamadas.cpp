// Readings of the call answers (caller's number).
#include "common/text.h"
#include "service/modem/campos_at.h"
#include "service/modem/modem_helpers.h"

namespace {

// A number as the rest of the system takes it: no blanks, no control characters.
std::string Limpio(std::string_view texto) {
  std::string numero;
  for (char c : texto)
    if (static_cast<unsigned char>(c) > ' ' && c != '\x7f') numero += c;
  return numero;
}

// The number field the iterator stands on: quoted, quoted with its closing mark lost (the
// line was cut), or unquoted. "" when the field is empty or there is none.
std::string CampoNumero(TCamposAT& campos) {
  std::string numero;
  if (campos.Texto(numero)) return Limpio(numero);
  const std::string_view resto = campos.Resto();
  if (resto.starts_with('"'))
    return resto.find('"', 1) == std::string_view::npos ? Limpio(resto.substr(1)) : std::string();
  if (campos.TextoSinComillas(numero)) return Limpio(numero);
  return {};
}

}  // namespace

std::optional<std::string> LlamadaEntranteDeCLCC(const std::vector<std::string>& lineas) {
  constexpr int kEntrante = 1;                             // <dir>: mobile terminated
  constexpr int kActiva = 0, kSonando = 4, kEnEspera = 5;  // <stat>
  TCamposAT campos(lineas);
  while (campos.Siguiente("+CLCC:")) {
    int id, dir, estado;
    if (!campos.Numero(id) || !campos.Numero(dir) || !campos.Numero(estado)) continue;
    if (dir != kEntrante || (estado != kSonando && estado != kEnEspera && estado != kActiva))
      continue;
    // <mode>, <mpty>, then the number when the network gave one.
    if (!campos.Saltar() || !campos.Saltar()) return std::string();
    return CampoNumero(campos);
  }
  return std::nullopt;
}

std::optional<std::string> NumeroDeCLIP(const std::string& linea) {
  const std::vector<std::string> lineas = {linea};
  TCamposAT campos(lineas);
  if (!campos.Siguiente("+CLIP:")) return std::nullopt;
  return CampoNumero(campos);
}
