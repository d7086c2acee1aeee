#include "service/funcionesred.h"

#include <vector>

#include "common/text.h"
#include "service/config.h"

namespace {

std::vector<std::string> Destinatarios(std::string lista) {
  for (char& c : lista)
    if (c == ';') c = ',';
  std::vector<std::string> r;
  size_t inicio = 0;
  while (inicio <= lista.size()) {
    const size_t fin = std::min(lista.find(',', inicio), lista.size());
    std::string d = orv::Trim(std::string_view(lista).substr(inicio, fin - inicio));
    if (!d.empty()) r.push_back(std::move(d));
    inicio = fin + 1;
  }
  return r;
}

}  // namespace

void EnviarAlerta(const std::string& texto) {
  std::string limpio = texto;
  for (char& c : limpio)
    if (static_cast<unsigned char>(c) < ' ') c = ' ';
  if (orv::Trim(limpio).empty()) return;
  EnviarEmail("Alerta de mantenimiento", "Alerta:\r\n" + texto, "");
}

void EnviarEmail(const std::string& asunto, const std::string& cuerpo, const std::string& adjunto) {
  try {
    for (const std::string& d : Destinatarios(LeerEmail())) {
      try {
        EnviarEmailDestinatario(d, asunto, cuerpo, adjunto);
      } catch (...) {
        // Best effort: the next recipient is still tried.
      }
    }
  } catch (...) {
    // An unreadable or unwritable ini file must not stop the caller.
  }
}

bool EnviarEmailDestinatario(const std::string&, const std::string&, const std::string&,
                             const std::string&) {
  // The SMTP transport is not part of this build yet: no mail leaves the machine.
  return false;
}
