// TModem: the AT command exchange. Send a command line, then read its answer until the
// final result arrives or the time allowed (the setting retardo_at) has passed.
#include "common/text.h"
#include "service/modem/modem.h"

void TModem::IniciarRespuesta(const std::string& comando, bool prompt) {
  respuesta = {};
  cad.clear();
  cad_ant.clear();
  aux_cad.clear();
  roña.clear();
  en_curso_ = comando;
  espera_prompt_ = prompt;
  listado_ = EnEstado(TEstadoModem::kLeyendoSMS) && comando.starts_with("AT+CMGL");
  ok_pendiente_ = false;
  bytes_respuesta_ = 0;
  const orv::TFabricante* f = fabricante();
  final_extra_ = f ? std::string(f->final_extra) : std::string();
}

void TModem::EsperarFinal(orv::Clock::Mono hasta) {
  while (canal_) {
    RXSerie();
    if (!canal_ || respuesta.Terminada()) return;
    const auto ahora = reloj_.Monotonic();
    if (ok_pendiente_ && ahora >= hora_ok_ + kSilencioListado) return;
    if (ahora >= hasta) return;
    const auto limite = ok_pendiente_ ? std::min(hasta, hora_ok_ + kSilencioListado) : hasta;
    if (!EsperarBytes(limite)) return;
  }
}

void TModem::CerrarRespuesta() {
  if (ok_pendiente_ && !respuesta.Terminada()) respuesta.final = "OK";  // the listing's end
  ok_pendiente_ = false;
  en_curso_.clear();
  espera_prompt_ = false;
  listado_ = false;
  // The answer as text: the final result (or else the last line) and the lines before it.
  std::vector<std::string> lineas = respuesta.lineas;
  if (respuesta.Terminada()) {
    cad = respuesta.final;
    if (!lineas.empty() && lineas.back() == respuesta.final) lineas.pop_back();
  } else if (!lineas.empty()) {
    cad = lineas.back();
    lineas.pop_back();
  }
  for (const std::string& l : lineas) {
    if (!cad_ant.empty()) cad_ant += "\r\n";
    cad_ant += l;
  }
  Acotar(cad_ant, kMaxLista);
}

bool TModem::EnviaComandoAT(const std::string& comando, const std::string& esperado, bool purgar,
                            int /*timeout_ms: the setting retardo_at rules*/) {
  const auto bloqueo = BloquearPuerto();
  if (!canal_) return false;
  // What came before the command (a RING, say) is taken in now, not as the answer.
  if (purgar) RXSerie();
  if (!canal_) return false;
  const auto limite = std::chrono::milliseconds(std::max<int64_t>(0, config_.retardo_at.load()));
  const std::string linea = orv::Utf8ToLatin1(comando);
  IniciarRespuesta(linea, esperado == ">");
  if (TXCad(linea + "\r")) EsperarFinal(reloj_.Monotonic() + limite);
  CerrarRespuesta();

  bool visto;
  if (esperado == "*") {
    visto = respuesta.Terminada() || !respuesta.lineas.empty();
  } else if (esperado.empty()) {
    // Answering a call: taken unless the terminal refused it.
    visto = !respuesta.Terminada() || respuesta.Ok() || respuesta.final.starts_with("CONNECT");
  } else {
    visto = respuesta.final == esperado;
  }
  if (!visto && !(cad.empty() && cad_ant.empty() && aux_cad.empty() && roña.empty())) {
    // What the terminal sent (its lines joined by CR LF, its echo) is escaped: only the CRs
    // of this line itself separate its parts.
    const auto recibido = [](const std::string& latin1) {
      return orv::ForLog(orv::Latin1ToUtf8(latin1));
    };
    AnotarLog(OcultarClaves("Sin respuesta para " + orv::ForLog(comando) + "\resperado: " +
                            esperado + "\rrecibido: " + recibido(cad) + " / " + recibido(cad_ant) +
                            "\raux: " + recibido(aux_cad) + "\rroña: " + recibido(roña)));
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
