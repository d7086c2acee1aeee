// TModem: SIM presence, PIN state, card serial and own number; PIN and PUK entry.
#include "common/text.h"
#include "service/modem/frases.h"
#include "service/modem/modem.h"
#include "service/modem/modem_helpers.h"

void TModem::OlvidarSIM() {
  numeroSIM_.clear();
  operador_.clear();
  NumeroDesvios_.clear();
  iccid_.clear();
  CentroSMS_.clear();
  intentos_numeroSIM_ = 0;
  intentos_operador_ = 0;
  pin_ = TEstadoPin::kDesconocido;
  usa_pin_ = false;
  roaming_ = false;
}

bool TModem::HaySIM() {
  const bool timbre_antes = timbre_pendiente_;
  bool presente = false;
  const orv::TFabricante* f = fabricante();
  if (f && !f->comando_sim.empty()) {
    presente = Comando(std::string(f->comando_sim), kEsperaRespuesta) &&
               SimPresente(f->sim_por_coma_uno, Respuesta().final, Respuesta().lineas);
  }
  // An answer spoilt by a ring says nothing about the SIM: forget nothing (the call that
  // follows still needs the terminal's own number).
  if (!presente && !(timbre_pendiente_ && !timbre_antes)) OlvidarSIM();
  return presente;
}

bool TModem::LeerEstadoPin() {
  if (Comando("AT+CPIN?", kEsperaRespuesta)) {
    if (const auto estado = EstadoPinDeCPIN(Respuesta().final, Respuesta().lineas)) pin_ = *estado;
  }
  return pin_ == TEstadoPin::kListo;
}

void TModem::AveriguaUsaPin() {
  usa_pin_ = true;
  const orv::TFabricante* f = fabricante();
  if (!f) return;
  Paso({.comando = f->comando_bloqueo_pin, .intentos = 3, .cede_al_paro = true},
       [&](const TRespuestaAT& r) {
         if (PinDesactivadoDeCLCK(r.lineas, f->bloqueo_pin_en_lista)) usa_pin_ = false;
         return true;
       });
}

void TModem::LeerCCID() {
  const orv::TFabricante* f = fabricante();
  const std::string comando(f ? f->comando_ccid : "AT+CCID");
  if (Comando(comando) && !Respuesta().lineas.empty()) {
    const std::string leido = IccidDeCCID(Respuesta().lineas, comando == "AT#CCID");
    if (!leido.empty()) iccid_ = leido;
  }
}

void TModem::LeerNumeroSIM() {
  Comando("AT+CPBS=\"ON\"");
  if (Comando("AT+CPBR=1")) {
    const std::string n = NumeroDeCPBR(Respuesta().lineas);
    if (!n.empty()) {
      numeroSIM_ = orv::Latin1ToUtf8(n);
      intentos_numeroSIM_ = 0;
    }
  }
  if (numeroSIM_.empty() && Comando("AT+CNUM")) {
    const std::string n = NumeroDeCNUM(Respuesta().lineas);
    if (!n.empty()) {
      numeroSIM_ = orv::Latin1ToUtf8(n);
      intentos_numeroSIM_ = 0;
    }
  }
  ++intentos_numeroSIM_;
}

bool TModem::CambiarNumPropio(const std::string& numero) {
  const auto bloqueo = BloquearPuerto();
  if (!NumeroValido(numero)) {
    AnotarLog("Error en CambiarNumPropio:numero no valido");
    return false;
  }
  try {
    Comando("AT+CPBS=\"ON\"");
    if (!Comando("AT+CPBW=1,\"" + numero + "\",129,\"NUM. PROPIO\"")) return false;
    numeroSIM_ = numero;
    intentos_numeroSIM_ = 0;
    return true;
  } catch (const std::exception& e) {
    AnotarLog(std::string("Error en CambiarNumPropio:") + e.what());
    return false;
  }
}

int TModem::IntentosQuedanDe(bool puk) {
  const auto bloqueo = BloquearPuerto();
  const orv::TFabricante* f = fabricante();
  if (!f || f->comando_intentos.empty()) return kIntentosDesconocidos;
  int quedan = kIntentosDesconocidos;
  Paso({.comando = f->comando_intentos, .intentos = 3, .cede_al_paro = true},
       [&](const TRespuestaAT& r) {
         quedan = IntentosQuedan(r.lineas, f->comando_intentos,
                                 puk ? f->campo_intentos_puk : f->campo_intentos_pin);
         return true;
       });
  return quedan;
}

int TModem::DameIntentosPinQuedan() {
  return IntentosQuedanDe(false);
}
int TModem::DameIntentosPukQuedan() {
  return IntentosQuedanDe(true);
}

bool TModem::IntroPin(const std::string& pin_texto) {
  const auto bloqueo = BloquearPuerto();
  SetMensajeEstado(orv::Formato(frases::kNegociando, {"PIN"}));
  bool aceptado = false;
  if (!CodigoValido(pin_texto))
    aceptado = false;
  else if (const orv::TFabricante* f = fabricante(); f && f->pin_entre_comillas)
    aceptado = Comando("AT+CPIN=\"" + pin_texto + "\"");
  else if (f && f->pin_sin_comillas)
    aceptado = Comando("AT+CPIN=" + pin_texto);
  if (!aceptado) {
    AnotarLog(orv::Formato(frases::kCodigoIncorrecto, {"PIN"}) + ". " +
              orv::Formato(frases::kQuedanIntentos, {std::to_string(DameIntentosPinQuedan())}));
    return false;
  }
  Esperar(1000);
  if (!LeerEstadoPin()) return false;
  AnotarLog(orv::Formato(frases::kCodigoAceptado, {"PIN"}));
  return true;
}

bool TModem::IntroPuk(const std::string& puk, const std::string& pin_nuevo) {
  const auto bloqueo = BloquearPuerto();
  SetMensajeEstado(orv::Formato(frases::kNegociando, {"PUK"}));
  if (!CodigoValido(puk) || !CodigoValido(pin_nuevo) ||
      !Comando("AT+CPIN=" + puk + "," + pin_nuevo)) {
    AnotarLog(orv::Formato(frases::kCodigoIncorrecto, {"PUK"}) + ". " +
              orv::Formato(frases::kQuedanIntentos, {std::to_string(DameIntentosPukQuedan())}));
    return false;
  }
  Esperar(500);
  if (!LeerEstadoPin()) return false;
  AnotarLog(orv::Formato(frases::kCodigoAceptado, {"PUK"}));
  return true;
}

bool TModem::DesactivarPin(const std::string& pin_texto) {
  const auto bloqueo = BloquearPuerto();
  SetMensajeEstado(frases::kDesactivandoPin);
  SetEstado(TEstadoModem::kOcupado);
  for (int ronda = 0; ronda < 3 && usa_pin_ && CodigoValido(pin_texto); ++ronda) {
    if (ronda > 0) Esperar(1000);
    Comando("AT+CLCK=\"SC\",0,\"" + pin_texto + "\"");
    AveriguaUsaPin();
  }
  const bool desactivado = !usa_pin_;
  if (desactivado)
    AnotarLog("PIN desactivado");
  else
    AnotarLog(
        "La SIM no acepta la desactivación del código PIN. Debe desactivarlo desde la pantalla de "
        "detalle.");
  SetEstado(TEstadoModem::kEsperando);
  return desactivado;
}
