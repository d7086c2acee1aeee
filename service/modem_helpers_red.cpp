// Readings of the network answers (registration, signal, operator names).
#include "common/text.h"
#include "service/modem_helpers.h"

std::string OperadorDeCSPN(const std::string& cad_ant) {
  const std::string prefijo = "+CSPN: \"";
  if (cad_ant.compare(0, prefijo.size(), prefijo) != 0) return "";
  // The closing mark must come after the ninth character (1-based), so the name is not empty.
  const size_t cierre = cad_ant.find("\",", prefijo.size());
  if (cierre == std::string::npos || cierre + 1 <= 9) return "";
  return cad_ant.substr(prefijo.size(), cierre - prefijo.size());
}

std::string OperadorDeCOPS(const std::string& cad_ant) {
  const size_t apertura = cad_ant.find(",\"");
  if (apertura == std::string::npos) return "";
  const size_t inicio = apertura + 2;
  // Up to the closing mark: current terminals add a fourth field (the access technology).
  size_t fin = cad_ant.find('"', inicio);
  if (fin == std::string::npos) fin = cad_ant.size();
  return orv::Trim(cad_ant.substr(inicio, fin - inicio));
}

int EstadoRegistroDeCREG(const std::string& cad_ant) {
  const size_t coma = cad_ant.find(',');
  if (coma == std::string::npos || coma + 1 >= cad_ant.size()) return -1;
  const char c = cad_ant[coma + 1];
  return c >= '0' && c <= '9' ? c - '0' : -1;
}

int CalidadDeCSQ(const std::string& cad_ant) {
  constexpr size_t kInicio = 6;  // after "+CSQ: "
  const size_t coma = cad_ant.find(',');
  if (coma == std::string::npos || coma <= kInicio) return 0;
  return orv::ToInt(orv::Trim(cad_ant.substr(kInicio, coma - kInicio))).value_or(0);
}
