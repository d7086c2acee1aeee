// TModem: SMS centre, reading and sending of text messages, call forwarding.
#include <algorithm>
#include <set>

#include "common/text.h"
#include "service/modem/frases.h"
#include "service/modem/modem.h"
#include "service/modem/modem_helpers.h"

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
    if (Comando("AT+CSCA?", "OK"))
      CentroSMS = orv::Latin1ToUtf8(CentroDeCSCA(respuesta.final, respuesta.lineas));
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
  const auto estado_anterior = Estado();
  // State 7: an "OK" among the listing's lines may be a message's text.
  SetEstado(TEstadoModem::kLeyendoSMS);
  try {
    Comando("AT+CMGF=1", "OK");
    if (Comando("AT+CMGL=\"REC UNREAD\"", "OK")) {
      // The listing marks every message in it as read, so each one is handled now: one left
      // for later would never be listed again. Each slot is deleted once.
      const std::vector<TSmsRecibido> mensajes = MensajesDeCMGL(respuesta.lineas);
      std::set<int> borrados;
      for (const TSmsRecibido& m : mensajes) {
        AnotarLog(orv::Formato(frases::kRecibidoSms, {orv::ForLog(orv::Latin1ToUtf8(m.remitente)),
                                                      orv::ForLog(orv::Latin1ToUtf8(m.texto))}));
        if (m.indice && borrados.insert(*m.indice).second)
          Comando("AT+CMGD=" + std::to_string(*m.indice), "OK");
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
  SetEstado(TEstadoModem::kOcupado);  // the automaton rests meanwhile
  SetIcono(TIconoModem::kDescolgado);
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
  SetEstado(TEstadoModem::kVigilando);
  SetIcono(TIconoModem::kConectado);
  Esperar(100);
  if (PuertoAbierto()) RXSerie();
  return enviado;
}

bool TModem::EnviaSMS(const std::string& destino, const std::string& texto) {
  Comando("AT+CMGF=1", "OK");
  const std::string cmgs = "AT+CMGS=\"" + destino + "\"";
  if (!Comando(cmgs, ">")) {
    DesarmarTimerReset();
    return false;
  }
  // The text and its end, then the network's verdict, which may take seconds: the
  // watchdog ends a wait that gets none. A closed port or an SMS error code is a verdict too.
  IniciarRespuesta(cmgs, false);
  tx_cad_sms(TextoParaTerminal(texto));
  tx_byte(kCtrlZ);
  while (!respuesta.Terminada() && EsperandoReset() && PuertoAbierto()) {
    EsperarFinal(reloj_.Monotonic() + std::chrono::milliseconds(50));
    if (detener_.stop_requested()) break;
    VigilarTimerReset();
  }
  CerrarRespuesta();
  DesarmarTimerReset();
  ++cuenta_sms;
  const bool referencia = std::any_of(respuesta.lineas.begin(), respuesta.lineas.end(),
                                      [](const std::string& l) { return l.starts_with("+CMGS:"); });
  if (respuesta.Ok() && referencia) {
    AnotarLog("SMS enviado: " + orv::ForLog(texto));
    return true;
  }
  ++errores_sms;
  AnotarLog("Error envío SMS: " + orv::ForLog(texto));
  return false;
}

void TModem::LeerDesvios() {
  for (int intento = 0; intento < 3; ++intento) {
    if (intento > 0) Esperar(100);
    if (!Comando("AT+CCFC=2,2", "*")) continue;  // forwarding on no reply
    if (cad_ant.starts_with("+CCFC: 1,1")) {
      if (const auto numero = NumeroDeCCFC(respuesta.lineas))
        NumeroDesvios = orv::Latin1ToUtf8(*numero);
    } else if (cad_ant.starts_with("+CCFC: 0,1")) {
      // Not on no reply; on busy it may be, though its number is not read.
      if (Comando("AT+CCFC=1,2", "OK") && NumeroDeCCFC(respuesta.lineas)) NumeroDesvios += "*";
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
