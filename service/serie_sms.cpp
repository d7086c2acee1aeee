// TModem: SMS centre, reading and sending of text messages, call forwarding.
#include <algorithm>

#include "common/text.h"
#include "service/frases.h"
#include "service/modem_helpers.h"
#include "service/serie.h"

namespace {

constexpr uint8_t kCtrlZ = 0x1A;  // ends the text of a message and sends it
constexpr uint8_t kEsc = 0x1B;    // ends it and drops it

// The text as the terminal takes it (Latin-1, the character set chosen at set-up), without
// the two bytes that would end it early: what followed them would run as commands.
std::string TextoParaTerminal(const std::string& texto) {
  std::string latin1 = orv::Utf8ToLatin1(texto);
  std::erase_if(latin1, [](char c) {
    const auto b = static_cast<uint8_t>(c);
    return b == kCtrlZ || b == kEsc;
  });
  return latin1;
}

}  // namespace

void TModem::LeerCentroSMS() {
  CentroSMS.clear();
  for (int intento = 0; intento < 3 && CentroSMS.empty(); ++intento) {
    if (intento > 0) Esperar(100);
    if (Comando("AT+CSCA?", "OK")) CentroSMS = orv::Latin1ToUtf8(CentroDeCSCA(cad, cad_ant));
  }
}

bool TModem::GrabarCentroSMS(const std::string& numero) {
  const auto bloqueo = BloquearPuerto();
  try {
    if (!NumeroValido(numero)) throw std::invalid_argument("numero no valido");
    if (!Comando("AT+CSCA=\"" + numero + "\"", "OK")) return false;
    CentroSMS = numero;
    return true;
  } catch (const std::exception& e) {
    AnotarLog(std::string("Error en GrabarCentroSMS:") + e.what());
    return false;
  }
}

void TModem::LeerSMS() {
  const auto bloqueo = BloquearPuerto();
  const int estado_anterior = EstadoModem_;
  // State 7: the receive layer collects every line of the listing in cad_ant.
  SetEstado(7);
  try {
    Comando("AT+CMGF=1", "OK");
    if (Comando("AT+CMGL=\"REC UNREAD\"", "OK")) {
      // The listing marks every message in it as read, so each one is handled now: one left
      // for later would never be listed again.
      for (const TSmsRecibido& m : MensajesDeCMGL(cad_ant)) {
        AnotarLog(orv::Formato(frases::kRecibidoSms,
                               {orv::Latin1ToUtf8(m.remitente), orv::Latin1ToUtf8(m.texto)}));
        if (m.indice) Comando("AT+CMGD=" + std::to_string(*m.indice), "OK");
      }
    }
  } catch (...) {
    // A message that could not be handled stays on the SIM.
  }
  SetEstado(estado_anterior);
}

bool TModem::EnviarSMS(const std::string& destino, const std::string& texto) {
  if (destino == "0") return false;
  const auto bloqueo = BloquearPuerto();
  if (!NumeroValido(destino)) {
    AnotarLog("Error en EnviarSMS:numero no valido");
    return false;
  }
  ArmarTimerReset(config_.plazo_sms * 1000);
  SetEstado(5);  // the automaton rests meanwhile
  SetIcono(4);
  SetMensajeEstado(orv::Formato(frases::kEnviandoMensaje, {destino}));
  bool enviado = false;
  try {
    enviado = EnviaSMS(destino, texto);
  } catch (const std::exception& e) {
    AnotarLog(std::string("Error en EnviarSMS:") + e.what());
  }
  DesarmarTimerReset();
  cad.clear();
  cad_ant.clear();
  SetEstado(2);
  SetIcono(2);
  Esperar(100);
  if (PuertoAbierto()) RXSerie();
  return enviado;
}

bool TModem::EnviaSMS(const std::string& destino, const std::string& texto) {
  Comando("AT+CMGF=1", "OK");
  if (!Comando("AT+CMGS=\"" + destino + "\"", ">")) {
    DesarmarTimerReset();
    return false;
  }
  RXSerie();
  tx_cad_sms(TextoParaTerminal(texto));
  cad.clear();
  cad_ant.clear();
  tx_byte(kCtrlZ);
  Esperar(200);
  serie_in.estado = 0;
  cad.clear();
  cad_ant.clear();
  RXSerie();

  // The network's verdict; the watchdog ends a wait that gets none. A closed port or an
  // SMS error code is a verdict too.
  const auto respondido = [this] {
    for (const char* final : {"OK", "ERROR", "+CME ERROR:", "+CMS ERROR:"})
      if (cad.starts_with(final)) return true;
    return cad_ant.starts_with("+CMGS:");
  };
  while (!respondido() && EsperandoReset() && PuertoAbierto()) {
    if (!Esperar(50)) break;
    RXSerie();
    VigilarTimerReset();
  }
  DesarmarTimerReset();
  ++cuenta_sms;
  if (cad.starts_with("OK") && cad_ant.starts_with("+CMGS:")) {
    AnotarLog("SMS enviado: " + texto);
    return true;
  }
  ++errores_sms;
  AnotarLog("Error envío SMS: " + texto);
  return false;
}

void TModem::LeerDesvios() {
  for (int intento = 0; intento < 3; ++intento) {
    if (intento > 0) Esperar(100);
    if (!Comando("AT+CCFC=2,2", "*")) continue;  // forwarding on no reply
    if (cad_ant.starts_with("+CCFC: 1,1")) {
      if (const auto numero = NumeroDeCCFC(cad_ant)) NumeroDesvios = orv::Latin1ToUtf8(*numero);
    } else if (cad_ant.starts_with("+CCFC: 0,1")) {
      // Not on no reply; on busy it may be, though its number is not read.
      if (Comando("AT+CCFC=1,2", "OK") && NumeroDeCCFC(cad_ant)) NumeroDesvios += "*";
    }
    return;
  }
}

bool TModem::GrabarDesvios(const std::string& numero) {
  const auto bloqueo = BloquearPuerto();
  if (!NumeroValido(numero)) {
    AnotarLog("Error en GrabarDesvios:numero no valido");
    return false;
  }
  Comando("AT+CCFC=5,4", "OK");  // the conditional forwardings there were go first
  for (int intento = 0; intento < 3; ++intento) {
    if (intento > 0) Esperar(100);
    if (Comando("AT+CCFC=5,3,\"" + numero + "\"", "OK")) {
      NumeroDesvios = numero;
      return true;
    }
  }
  return false;
}

bool TModem::QuitarDesvios() {
  const auto bloqueo = BloquearPuerto();
  for (int intento = 0; intento < 3; ++intento) {
    if (intento > 0) Esperar(100);
    if (Comando("AT+CCFC=5,4", "OK")) {
      NumeroDesvios.clear();
      return true;
    }
  }
  return false;
}
