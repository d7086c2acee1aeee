// Readings of the SMS and call-forwarding answers.
#include "common/text.h"
#include "service/modem/campos_at.h"
#include "service/modem/modem_helpers.h"

namespace {

// The message a header line opens, or nothing when the line is not a whole header:
// +CMGL: <index>,"<status>","<sender>",[<alpha>],"<time stamp>"[,<further fields>]
std::optional<TSmsRecibido> Cabecera(const std::string& linea) {
  const std::vector<std::string> lineas = {linea};
  TCamposAT campos(lineas);
  if (!campos.Siguiente("+CMGL:")) return std::nullopt;
  TSmsRecibido m;
  // An index that is no number still opens a message, one the caller cannot delete.
  int indice;
  std::string estado, alfa, fecha;
  if (campos.Numero(indice)) {
    if (indice >= 0) m.indice = indice;  // a negative one names no place to delete
  } else if (!campos.TextoSinComillas(estado)) {
    return std::nullopt;
  }
  if (!campos.Texto(estado) || !campos.Texto(m.remitente)) return std::nullopt;
  // The alpha name: quoted, or an empty field.
  if (!campos.Texto(alfa) && !(campos.TextoSinComillas(alfa) && alfa.empty())) return std::nullopt;
  if (!campos.Texto(fecha)) return std::nullopt;
  while (campos.HayMas())
    if (!campos.Saltar()) return std::nullopt;
  return m;
}

}  // namespace

std::string CentroDeCSCA(const std::string& final, const std::vector<std::string>& lineas) {
  // Only the answer itself: a first line of another kind (an echo) leaves the centre unknown.
  if (!final.starts_with("OK") || lineas.empty() || !lineas.front().starts_with("+CSCA:"))
    return {};
  TCamposAT campos(lineas);
  std::string centro;
  if (campos.Siguiente("+CSCA:") && campos.Texto(centro) && campos.HayMas()) return centro;
  return {};
}

std::vector<TSmsRecibido> MensajesDeCMGL(const std::vector<std::string>& lineas) {
  std::vector<TSmsRecibido> mensajes;
  for (const std::string& linea : lineas) {
    if (std::optional<TSmsRecibido> m = Cabecera(linea)) {
      mensajes.push_back(std::move(*m));
    } else if (!mensajes.empty() && !linea.empty()) {
      TSmsRecibido& m = mensajes.back();
      if (!m.lineas.empty()) m.texto += " / ";
      m.texto += linea;
      m.lineas.push_back(linea);
    }
  }
  return mensajes;
}

std::optional<bool> DesvioDeVozActivo(const std::vector<std::string>& lineas) {
  constexpr int kVoz = 1;
  TCamposAT campos(lineas);
  while (campos.Siguiente("+CCFC:")) {
    int activo, clase;
    if (!campos.Numero(activo) || !campos.Numero(clase) || clase != kVoz) continue;
    if (activo == 1) return true;
    if (activo == 0) return false;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> NumeroDeCCFC(const std::vector<std::string>& lineas) {
  TCamposAT campos(lineas);
  while (campos.Siguiente("+CCFC:")) {
    int activo, clase;
    std::string numero;
    // Class 1 only: "+CCFC: 1,16,..." is another class, "+CCFC: 0,2" one not forwarded.
    if (!campos.Numero(activo) || !campos.Numero(clase) || activo != 1 || clase != 1) continue;
    if (campos.Texto(numero) && !numero.empty()) return numero;
    return std::nullopt;
  }
  return std::nullopt;
}
