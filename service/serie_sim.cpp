// TModem: SIM presence, PIN state, card serial and own number; PIN and PUK entry.
#include "common/text.h"
#include "service/frases.h"
#include "service/modem_helpers.h"
#include "service/serie.h"

void TModem::OlvidarSIM() {
  numeroSIM.clear();
  operador.clear();
  NumeroDesvios.clear();
  iccid.clear();
  CentroSMS.clear();
  intentos_numeroSIM = 0;
  intentos_operador = 0;
  // LeerEstadoPin reports ready at 1 alone, so 99 keeps a new card from passing as ready before
  // its state is read.
  pin = 99;
  usa_pin = false;
  roaming = false;
}

bool TModem::HaySIM() {
  // Taken before the query, so that a ring counts as spoiling the answer only if it came during
  // it. With one already pending, a missing SIM is forgotten as usual.
  const bool timbre_antes = timbre_pendiente_;
  bool presente = false;
  if (Terminal("SIMCOM")) {
    presente = Comando("AT+CSMINS?", "OK") && SimPresente(Fabricante, cad, cad_ant);
  } else if (Terminal("WAVECOM") || Terminal("TELIT")) {
    presente = Comando("AT+CPIN?", "*") && SimPresente(Fabricante, cad, cad_ant);
  } else if (Terminal("QUECTEL")) {
    presente = Comando("AT+QSIMSTAT?", "*") && SimPresente(Fabricante, cad, cad_ant);
  }
  // An answer spoilt by a ring says nothing about the SIM: forget nothing (the call that
  // follows still needs the terminal's own number).
  if (!presente && !(timbre_pendiente_ && !timbre_antes)) OlvidarSIM();
  return presente;
}

bool TModem::LeerEstadoPin() {
  if (Comando("AT+CPIN?", "*")) {
    // The two strings are joined so that the state is found in whichever holds it. An answer that
    // yields no state leaves pin as it was, and the result then rests on the earlier reading.
    if (const auto estado = EstadoPinDeCPIN(cad + cad_ant)) pin = static_cast<int16_t>(*estado);
  }
  return pin == 1;
}

void TModem::AveriguaUsaPin() {
  // Assumed in use until an answer says otherwise: an unlisted maker, three failed queries or a
  // stop all leave it true, and DesactivarPin takes that as not yet done.
  usa_pin = true;
  const bool clck_sc = Terminal("SIMCOM") || Terminal("TELIT") || Terminal("QUECTEL");
  if (!clck_sc && !Terminal("WAVECOM")) return;
  for (int intento = 0; intento < 3 && !parando_; ++intento) {
    if (intento > 0) Esperar(100);
    if (Comando(clck_sc ? "AT+CLCK=\"SC\",2" : "AT+CLCK?", "OK")) {
      if (PinDesactivadoDeCLCK(cad_ant, !clck_sc)) usa_pin = false;
      return;
    }
  }
}

void TModem::LeerCCID() {
  const bool telit = Terminal("TELIT");
  if (Comando(telit ? "AT#CCID" : "AT+CCID", "OK") && !cad_ant.empty()) {
    const std::string leido = IccidDeCCID(cad_ant, telit);
    if (!leido.empty()) iccid = leido;
  }
}

void TModem::LeerNumeroSIM() {
  // Selects the own-number phonebook; AT+CPBR=1 below reads entry 1 of whichever book is selected.
  Comando("AT+CPBS=\"ON\"", "OK");
  if (Comando("AT+CPBR=1", "OK")) {
    const std::string n = NumeroDeCPBR(cad_ant);
    if (!n.empty()) {
      numeroSIM = orv::Latin1ToUtf8(n);
      intentos_numeroSIM = 0;
    }
  }
  // A number kept from an earlier reading also skips AT+CNUM.
  if (numeroSIM.empty() && Comando("AT+CNUM", "OK")) {
    const std::string n = NumeroDeCNUM(cad_ant);
    if (!n.empty()) {
      numeroSIM = orv::Latin1ToUtf8(n);
      intentos_numeroSIM = 0;
    }
  }
  // Runs after a success too: a number just read leaves 1, while three fruitless calls from 0
  // leave 3.
  ++intentos_numeroSIM;
}

bool TModem::CambiarNumPropio(const std::string& numero) {
  const auto bloqueo = BloquearPuerto();
  if (!NumeroValido(numero)) {
    AnotarLog("Error en CambiarNumPropio:numero no valido");
    return false;
  }
  try {
    Comando("AT+CPBS=\"ON\"", "OK");
    if (!Comando("AT+CPBW=1,\"" + numero + "\",129,\"NUM. PROPIO\"", "OK")) return false;
    numeroSIM = numero;
    intentos_numeroSIM = 0;
    return true;
  } catch (const std::exception& e) {
    AnotarLog(std::string("Error en CambiarNumPropio:") + e.what());
    return false;
  }
}

// IntroPin and IntroPuk reach this while still holding their own BloquearPuerto, so the same
// thread must be able to take it twice. -1 means no count: no command for the maker, no answer in
// three tries, or a stop.
int TModem::IntentosQuedanDe(bool puk) {
  const auto bloqueo = BloquearPuerto();
  const char* comando = Terminal("WAVECOM") ? "AT+CPINC" : Terminal("SIMCOM") ? "AT+SPIC" : nullptr;
  if (!comando) return -1;
  for (int intento = 0; intento < 3 && !parando_; ++intento) {
    if (intento > 0) Esperar(100);
    if (Comando(comando, "OK")) return IntentosQuedan(cad_ant, Fabricante, puk);
  }
  return -1;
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
  // A malformed code is refused before anything is sent, so it costs none of the card's few
  // attempts.
  if (!CodigoValido(pin_texto))
    aceptado = false;
  else if (Terminal("WAVECOM"))
    aceptado = Comando("AT+CPIN=\"" + pin_texto + "\"", "OK");
  else if (Terminal("SIMCOM"))
    aceptado = Comando("AT+CPIN=" + pin_texto, "OK");
  if (!aceptado) {
    AnotarLog(orv::Formato(frases::kCodigoIncorrecto, {"PIN"}) + ". " +
              orv::Formato(frases::kQuedanIntentos, {std::to_string(DameIntentosPinQuedan())}));
    return false;
  }
  Esperar(1000);
  // An OK to the code is not enough: success also needs LeerEstadoPin to find state 1 after the
  // pause.
  if (!LeerEstadoPin()) return false;
  AnotarLog(orv::Formato(frases::kCodigoAceptado, {"PIN"}));
  return true;
}

bool TModem::IntroPuk(const std::string& puk, const std::string& pin_nuevo) {
  const auto bloqueo = BloquearPuerto();
  SetMensajeEstado(orv::Formato(frases::kNegociando, {"PUK"}));
  if (!CodigoValido(puk) || !CodigoValido(pin_nuevo) ||
      !Comando("AT+CPIN=" + puk + "," + pin_nuevo, "OK")) {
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
  SetEstado(5);
  // With usa_pin already false no round runs, and the result is true without the code being sent.
  for (int ronda = 0; ronda < 3 && usa_pin && CodigoValido(pin_texto); ++ronda) {
    if (ronda > 0) Esperar(1000);
    Comando("AT+CLCK=\"SC\",0,\"" + pin_texto + "\"", "OK");
    // The reply to AT+CLCK is ignored; the state read back here decides whether another round
    // follows.
    AveriguaUsaPin();
  }
  const bool desactivado = !usa_pin;
  if (desactivado)
    AnotarLog("PIN desactivado");
  else
    AnotarLog(
        "La SIM no acepta la desactivación del código PIN. Debe desactivarlo desde la pantalla de "
        "detalle.");
  SetEstado(100);
  return desactivado;
}
