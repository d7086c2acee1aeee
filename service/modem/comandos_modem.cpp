// TModem: the exchange as the driver makes it, for its own steps and for the operator's tools.
#include "common/text.h"
#include "service/modem/modem.h"

// Takes the port's recursive lock, so a tool that already holds the port can call this. The answer
// stays in the channel until the next exchange overwrites it.
bool TModem::EnviaComandoAT(const std::string& comando, TFinales esperado) {
  const auto bloqueo = BloquearPuerto();
  TEsperaAT espera;
  espera.acepta = esperado;
  // A negative setting counts as 0; the port is then still read once after the command is written.
  espera.plazo = std::chrono::milliseconds(std::max<int64_t>(0, config_.retardo_at.load()));
  espera.prompt = esperado.Tiene(TFinal::kPrompt);
  // While the messages are listed an "OK" among the listing's lines may be a message's text.
  espera.listado =
      EnEstado(TEstadoModem::kLeyendoSMS) && orv::Utf8ToLatin1(comando).starts_with("AT+CMGL");
  return canal_.Intercambiar(comando, espera);
}

void TModem::EnviaComandoAT_Public(const std::string& comando,
                                   std::vector<std::string>* resultado) {
  // Held past the exchange, so that the answer read below is this command's and not another
  // thread's.
  const auto bloqueo = BloquearPuerto();
  const bool ok = EnviaComandoAT(comando, kEsperaRespuesta);
  if (!resultado) return;
  if (ok) {
    const TCanalAT::TTextoRespuesta texto = TCanalAT::ComoTexto(Respuesta());
    if (!texto.anteriores.empty()) resultado->push_back(orv::Latin1ToUtf8(texto.anteriores));
    if (!texto.ultima.empty()) resultado->push_back(orv::Latin1ToUtf8(texto.ultima));
  } else {
    resultado->push_back("Sin respuesta");
  }
}

bool TModem::Paso(const TPaso& paso, const std::function<bool(const TRespuestaAT&)>& toma) {
  const orv::TFabricante* f = fabricante();
  bool hecho = false;
  // With no maker known, a `solo_si` step is skipped but a `salvo_si` step is sent.
  if (!(paso.solo_si && !(f && f->*paso.solo_si)) && !(paso.salvo_si && f && f->*paso.salvo_si)) {
    for (int intento = 0; intento < paso.intentos && !hecho; ++intento) {
      if (paso.cede_al_paro && parando_) break;
      if (intento > 0) Esperar(kPausaReintento);
      // An answer that `toma` refuses uses up a try; 3 tries pause at most twice, 200 ms in all.
      hecho = Comando(std::string(paso.comando), paso.espera) && (!toma || toma(Respuesta()));
    }
  }
  // Also written when the step was skipped or failed, which clears an earlier true.
  if (paso.resultado) this->*paso.resultado = hecho;
  return hecho;
}

void TModem::Pasos(std::span<const TPaso> pasos) {
  for (const TPaso& paso : pasos) Paso(paso);
}

TRespuestaAT TModem::UltimaRespuesta() const {
  // The copy is made under the lock, since another exchange rewrites the original.
  const auto bloqueo = BloquearPuerto();
  return Respuesta();
}
