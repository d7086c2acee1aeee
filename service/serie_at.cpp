// TModem: the AT command exchange. Send a command line, then wait until the expected last
// answer line arrives or the time allowed (the setting retardo_at) has passed.
#include "common/text.h"
#include "service/serie.h"

bool TModem::EnviaComandoAT(const std::string& comando, const std::string& esperado, bool purgar,
                            int /*timeout_ms: the setting retardo_at rules*/) {
  const auto bloqueo = BloquearPuerto();
  if (!canal_) return false;
  // What came before the command (a RING, say) is taken in now, not as the answer.
  if (purgar) RXSerie();
  const auto limite = std::chrono::milliseconds(std::max<int64_t>(0, config_.retardo_at.load()));
  bool visto = false;
  if (TXCad(orv::Utf8ToLatin1(comando) + "\r")) {
    const auto inicio = reloj_.Monotonic();
    cad.clear();
    cad_ant.clear();
    aux_cad.clear();
    roña.clear();
    serie_in.estado = 0;
    while (!visto && canal_ &&
           std::chrono::duration_cast<std::chrono::milliseconds>(reloj_.Monotonic() - inicio) <=
               limite) {
      if (!Esperar(40)) break;
      RXSerie();
      Esperar(40);
      RXSerie();
      if (esperado != "*")
        visto = orv::Trim(cad) == esperado;
      else
        visto = !(orv::Trim(cad) + orv::Trim(cad_ant)).empty();
    }
  }
  Esperar(40);
  if (canal_) RXSerie();
  if (!visto && !(cad.empty() && cad_ant.empty() && aux_cad.empty() && roña.empty())) {
    AnotarLog("Sin respuesta para " + comando + "\resperado: " + esperado +
              "\rrecibido: " + orv::Latin1ToUtf8(cad) + " / " + orv::Latin1ToUtf8(cad_ant) +
              "\raux: " + orv::Latin1ToUtf8(aux_cad) + "\rroña: " + orv::Latin1ToUtf8(roña));
  }
  return visto;
}

void TModem::EnviaComandoAT_Public(const std::string& comando, std::vector<std::string>* resultado,
                                   int timeout_s) {
  const auto bloqueo = BloquearPuerto();
  const bool ok = EnviaComandoAT(comando, "*", true, timeout_s * 1000);
  if (!resultado) return;
  if (ok) {
    if (!cad_ant.empty()) resultado->push_back(orv::Latin1ToUtf8(cad_ant));
    if (!cad.empty()) resultado->push_back(orv::Latin1ToUtf8(cad));
  } else {
    resultado->push_back("Sin respuesta");
  }
}

// The exchange as every caller of the driver uses it: purge first, retardo_at as limit.
bool TModem::Comando(const std::string& comando, const std::string& esperado) {
  return EnviaComandoAT(comando, esperado, true, 1000);
}
