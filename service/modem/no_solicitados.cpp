#include "service/modem/no_solicitados.h"

#include <array>

namespace {

// The query's registration line carries the mode first ("+CREG: 0,1" or "+CREG: 2,1,"...""):
// a single field, or a quoted second one, is the unsolicited form ("+CREG: 1,"00C3",...").
bool RegistroDeLaConsulta(std::string_view linea) {
  const size_t coma = linea.find(',');
  if (coma == std::string_view::npos) return false;
  size_t i = coma + 1;
  while (i < linea.size() && linea[i] == ' ') ++i;
  return !(i < linea.size() && linea[i] == '"');
}

// "+CLIP: 1,1" while AT+CLIP? runs is the query's answer: the unsolicited line has the number.
bool SiempreDeLaConsulta(std::string_view) {
  return true;
}

constexpr std::array<TPatronNoSolicitado, 6> kNoSolicitados = {{
    {"RING", true, nullptr, TNoSolicitado::kTimbre},
    {"+CRING:", false, nullptr, TNoSolicitado::kTimbre},
    {"+CLIP:", false, SiempreDeLaConsulta, TNoSolicitado::kClip},
    {"+CMTI:", false, nullptr, TNoSolicitado::kSmsNuevo},
    {"+CREG:", false, RegistroDeLaConsulta, TNoSolicitado::kRegistro},
    {"+CGREG:", false, RegistroDeLaConsulta, TNoSolicitado::kRegistro},
}};

}  // namespace

std::span<const TPatronNoSolicitado> NoSolicitadosDelModem() {
  return kNoSolicitados;
}

void RegistrarNoSolicitados(TCanalAT& canal,
                            std::function<void(TNoSolicitado, const std::string&)> manejador) {
  for (const TPatronNoSolicitado& p : kNoSolicitados) {
    canal.Registrar({.patron = std::string(p.patron),
                     .entera = p.entera,
                     .de_la_consulta = p.de_la_consulta,
                     .manejador = [manejador, tipo = p.tipo](const std::string& linea) {
                       manejador(tipo, linea);
                     }});
  }
}
