// Readings of the network answers (registration, signal, operator names).
#include "common/text.h"
#include "service/modem/campos_at.h"
#include "service/modem/modem_helpers.h"

namespace {

// Registration statuses of 27.007: 0..5, and 6..10 for the SMS-only, CSFB and emergency ones.
bool EsEstadoRegistro(int estado) {
  return estado >= 0 && estado <= 10;
}

}  // namespace

std::string OperadorDeCSPN(const std::vector<std::string>& lineas) {
  TCamposAT campos(lineas);
  std::string nombre;
  // The display mode must follow: a line cut inside the name is not trusted.
  if (campos.Siguiente("+CSPN:") && campos.Texto(nombre) && campos.HayMas()) return nombre;
  return {};
}

std::string OperadorDeCOPS(const std::vector<std::string>& lineas) {
  TCamposAT campos(lineas);
  if (!campos.Siguiente("+COPS:") || !campos.Saltar() || !campos.Saltar()) return {};
  std::string nombre;
  if (campos.Texto(nombre)) return orv::Trim(nombre);
  // The closing mark lost at the end of the line: the rest is the name.
  const std::string_view resto = campos.Resto();
  if (resto.starts_with('"') && resto.find('"', 1) == std::string_view::npos)
    return orv::Trim(resto.substr(1));
  return {};
}

bool CopsMasQueElModo(const std::vector<std::string>& lineas) {
  TCamposAT campos(lineas);
  return campos.Siguiente("+COPS:") && campos.Saltar() && campos.HayMas();
}

TRegistroRed EstadoRegistroDeCREG(const std::vector<std::string>& lineas) {
  TCamposAT campos(lineas);
  while (campos.Siguiente("+CREG:")) {
    int modo, estado;
    // An unsolicited "+CREG: <stat>,\"<lac>\",..." among the lines has no number second.
    if (campos.Numero(modo) && campos.Numero(estado))
      return EsEstadoRegistro(estado) ? static_cast<TRegistroRed>(estado)
                                      : TRegistroRed::kSinEstado;
  }
  return TRegistroRed::kSinEstado;
}

std::optional<TRegistroRed> EstadoRegistroDeCREGNoSolicitado(const std::string& linea) {
  const std::vector<std::string> lineas = {linea};
  TCamposAT campos(lineas);
  int estado;
  if (!campos.Siguiente("+CREG:") || !campos.Numero(estado) || !EsEstadoRegistro(estado))
    return std::nullopt;
  if (!campos.HayMas()) return static_cast<TRegistroRed>(estado);
  // "+CREG: 1,\"00C3\",\"0F2A\"" carries the location; "+CREG: 0,1" is the query's answer.
  std::string lac;
  if (campos.Texto(lac)) return static_cast<TRegistroRed>(estado);
  return std::nullopt;
}

bool HayInformeDeCSQ(const std::vector<std::string>& lineas) {
  TCamposAT campos(lineas);
  return campos.Siguiente("") && campos.Linea().starts_with("+CSQ");
}

int CalidadDeCSQ(const std::vector<std::string>& lineas) {
  constexpr int kDesconocida = 99;
  TCamposAT campos(lineas);
  int calidad;
  if (!campos.Siguiente("+CSQ:") || !campos.Numero(calidad) || !campos.HayMas())
    return kDesconocida;
  return calidad >= 0 && calidad <= 31 ? calidad : kDesconocida;
}
