// Readings of the call answers (caller's number).
#include "common/text.h"
#include "service/modem_helpers.h"

namespace {

// The text after the first quotation mark up to the next one (or the end), without blanks
// or control characters.
std::string EntreComillas(const std::string& texto) {
  const size_t apertura = texto.find('"');
  if (apertura == std::string::npos) return "";
  std::string numero;
  for (size_t i = apertura + 1; i < texto.size() && texto[i] != '"'; ++i)
    if (static_cast<unsigned char>(texto[i]) > ' ') numero += texto[i];
  return numero;
}

}  // namespace

std::string ExtraerTelefono(const std::string& respuesta) {
  const size_t inicio = respuesta.find("+CLCC: ");
  if (inicio == std::string::npos) return "";
  const std::string lista = respuesta.substr(inicio);
  std::string numero = EntreComillas(lista);
  if (!numero.empty()) return numero;
  // No quoted field: the sixth field of the first call line.
  size_t campo = 0, desde = 0;
  for (size_t i = 0; i <= lista.size(); ++i) {
    if (i == lista.size() || lista[i] == ',') {
      if (campo == 5) {
        std::string valor = lista.substr(desde, i - desde);
        std::erase(valor, '"');
        const size_t fin_linea = valor.find_first_of("\r\n");
        if (fin_linea != std::string::npos) valor.erase(fin_linea);
        return orv::Trim(valor);
      }
      ++campo;
      desde = i + 1;
    }
  }
  return "";
}

std::string NumeroDeCLIP(const std::string& linea) {
  if (linea.rfind("+CLIP:", 0) != 0) return "";
  return EntreComillas(linea);
}
