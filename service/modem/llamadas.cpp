// TModem: incoming calls. A ring in the watched state is read (AT+CLCC), optionally
// answered, hung up and stored as a contact. Also what the unsolicited results do, whichever
// read of the channel takes them in.
#include "common/text.h"
#include "service/modem/frases.h"
#include "service/modem/modem.h"
#include "service/modem/modem_helpers.h"

void TModem::NoSolicitado(TNoSolicitado tipo, const std::string& linea) {
  switch (tipo) {
    case TNoSolicitado::kClip:
      clip_visto_ = true;
      numero_clip_ = NumeroDeCLIP(linea).value_or("");
      [[fallthrough]];
    case TNoSolicitado::kTimbre:
      // Rings are remembered whichever read takes them in, so an exchange cannot hide a call.
      timbre_pendiente_ = true;
      // Taken in by an exchange of another thread: the modem's thread takes the call now.
      Despertar();
      break;
    case TNoSolicitado::kSmsNuevo:
      sms_pendiente_ = true;
      break;
    case TNoSolicitado::kRegistro:
      break;  // the periodic queries read what matters of it
  }
}

void TModem::OlvidarTimbres() {
  timbre_pendiente_ = false;
  clip_visto_ = false;
  numero_clip_.clear();
}

bool TModem::LeerLlamada() {
  static constexpr TPaso kLista{.comando = "AT+CLCC", .intentos = 3};
  bool listada = false;
  Paso(kLista, [&](const TRespuestaAT& r) {
    if (const auto numero = LlamadaEntranteDeCLCC(r.lineas)) {
      telefono_ = orv::Latin1ToUtf8(*numero);
      listada = true;
      return true;
    }
    // No incoming call listed: when the caller id line came, the call was there (the
    // caller gave up meanwhile); otherwise the list is asked again.
    return clip_visto_;
  });
  return listada;
}

bool TModem::Descolgar() {
  return Comando("ATA", kEsperaNoRechazo);
}

bool TModem::Colgar() {
  ConsultarModem();
  return Comando("ATH", kEsperaRespuesta);
}

void TModem::AtenderLlamada() {
  const auto vigilando = Estado();  // 2, or 6 with low coverage
  SetMensajeEstado("Llamada entrante ...");
  ++cuenta_llamadas_;
  frec_cobertura_ = 0;
  SetIcono(TIconoModem::kLlamada);
  SetEstado(TEstadoModem::kLlamada);
  telefono_.clear();
  try {
    const bool listada = LeerLlamada();
    // The caller may have given up before AT+CLCC: the caller id line still named them.
    if (!listada && clip_visto_) telefono_ = orv::Latin1ToUtf8(numero_clip_);
    // A ring proves a call when the list shows it or the caller id line came. A terminal
    // that gives caller ids and gave none for a ring the list does not show had no call
    // (a line glitch, a stuck indicator); one that refused caller ids keeps the old rule.
    if (!listada && !clip_visto_ && clip_activo_) {
      AnotarLog("TIMBRE SIN LLAMADA");
      OlvidarTimbres();
      if (EnEstado(TEstadoModem::kLlamada)) SetEstado(vigilando);
      return;
    }
    if (config_.Check_descolgar) {
      Descolgar();
      SetIcono(TIconoModem::kDescolgado);
      SetMensajeEstado("Descolgando ...");
      Esperar(2000);
    }
    Colgar();
    // Rings heard while this call was handled were this call's.
    OlvidarTimbres();
    // Back to watching, unless the line was lost meanwhile (then the search starts over).
    if (EnEstado(TEstadoModem::kLlamada)) SetEstado(vigilando);
    AnotarLog("Contacto desde teléfono " + orv::ForLog(telefono_) + " en terminal " +
              orv::ForLog(numeroSIM_));
    if (!deps_.grabar(puerto_, telefono_, numeroSIM_, flog_))
      AnotarLog("Error al insertar registro en BBDD");
  } catch (const std::exception& e) {
    AnotarLog(std::string("Error en AtenderLlamada: ") + e.what());
  }
  // A handling that failed half-way goes back to watching instead of idling in state 3.
  if (EnEstado(TEstadoModem::kLlamada)) {
    OlvidarTimbres();
    SetEstado(vigilando);
  }
}
