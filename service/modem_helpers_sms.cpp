// Readings of the SMS and call-forwarding answers.
#include "common/text.h"
#include "service/modem_helpers.h"

namespace {

// One message of a listing, the text after its "+CMGL: " up to the next one.
TSmsRecibido LeerMensaje(std::string d) {
  TSmsRecibido m;
  const size_t fin_indice = d.find(",\"");
  m.indice = orv::ToInt(orv::Trim(d.substr(0, fin_indice == std::string::npos ? 0 : fin_indice)));
  // index,"REC UNREAD","sender",,"time stamp"text
  const std::string tras_estado = "READ\",\"";
  const size_t estado = d.find(tras_estado);
  if (estado == std::string::npos) return m;
  d.erase(0, estado + tras_estado.size());
  const std::string antes_de_fecha = "\",,\"";
  const size_t fecha = d.find(antes_de_fecha);
  if (fecha == std::string::npos) return m;
  m.remitente = d.substr(0, fecha);
  d.erase(0, fecha + antes_de_fecha.size());
  // The time stamp holds a comma but no quotation mark: the text begins after its closing one.
  const size_t cierre = d.find('"');
  if (cierre != std::string::npos) d.erase(0, cierre + 1);
  m.texto = std::move(d);
  return m;
}

// A message header begins at `pos`: "+CMGL: ", an index number and `,"`. A text that holds
// "+CMGL: " in other words stays text.
bool CabeceraEn(const std::string& listado, size_t pos, std::string_view cabecera) {
  if (listado.compare(pos, cabecera.size(), cabecera) != 0) return false;
  const size_t coma = listado.find(",\"", pos + cabecera.size());
  return coma != std::string::npos &&
         orv::ToInt(orv::Trim(listado.substr(pos + cabecera.size(), coma - pos - cabecera.size())))
             .has_value();
}

}  // namespace

std::string CentroDeCSCA(const std::string& cad, const std::string& cad_ant) {
  if (!cad.starts_with("OK") || cad_ant.size() <= 9 || !cad_ant.starts_with("+CSCA:")) return "";
  const size_t apertura = cad_ant.find('"');
  if (apertura == std::string::npos) return "";
  const std::string resto = cad_ant.substr(apertura + 1);
  const size_t cierre = resto.find("\",");
  if (cierre == std::string::npos || cierre == 0) return "";
  return resto.substr(0, cierre);
}

std::vector<TSmsRecibido> MensajesDeCMGL(const std::string& cad_ant) {
  constexpr std::string_view kCabecera = "+CMGL: ";
  std::vector<TSmsRecibido> mensajes;
  if (!cad_ant.starts_with(kCabecera)) return mensajes;
  size_t inicio = kCabecera.size();
  while (inicio <= cad_ant.size()) {
    size_t siguiente = cad_ant.find(kCabecera, inicio);
    while (siguiente != std::string::npos && !CabeceraEn(cad_ant, siguiente, kCabecera))
      siguiente = cad_ant.find(kCabecera, siguiente + 1);
    const size_t fin = siguiente == std::string::npos ? cad_ant.size() : siguiente;
    mensajes.push_back(LeerMensaje(cad_ant.substr(inicio, fin - inicio)));
    if (siguiente == std::string::npos) break;
    inicio = siguiente + kCabecera.size();
  }
  return mensajes;
}

std::optional<std::string> NumeroDeCCFC(const std::string& cad_ant) {
  // "+CCFC: 1,1," and the number's opening quotation mark: the number from the 13th character.
  // Class 1 only: "+CCFC: 1,16,..." is another class.
  constexpr size_t kNumero = 12;
  if (!cad_ant.starts_with("+CCFC: 1,1,") || cad_ant.size() <= kNumero) return std::nullopt;
  const size_t cierre = cad_ant.find('"', kNumero + 1);
  if (cierre == std::string::npos) return std::nullopt;
  return cad_ant.substr(kNumero, cierre - kNumero);
}
