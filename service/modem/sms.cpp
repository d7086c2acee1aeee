// TModem: SMS centre, reading and sending of text messages, call forwarding.
#include <algorithm>
#include <set>

#include "common/text.h"
#include "service/modem/campos_at.h"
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

uint8_t TModem::TraducirCaracterSMS(uint8_t b) {
  switch (b) {
    case 0x5B:
    case 0x7B:
      return 0x28;
    case 0x5D:
    case 0x7D:
      return 0x29;
    case 0x80:
      return 0x65;
    case 0xA5:
      return 0x03;
    case 0xAA:
      return 0x61;
    case 0xB7:
      return 0x2D;
    case 0xBA:
      return 0x6F;
    case 0xC3:
      return 0xC4;
    case 0xD5:
      return 0xD6;
    case 0xE3:
      return 0xE4;
    case 0xF5:
      return 0xF6;
    default:
      return b;
  }
}

bool TModem::tx_cad_sms(const std::string& texto) {
  const bool escrito = canal_.Escribir(texto, TraducirCaracterSMS, "Error en tx_cad_sms");
  // The text goes to the log tab-prefixed, without state or capitals; its line breaks and
  // other control characters escaped, as everything from outside.
  if (escrito && config_.debug)
    flog_.AddTab("TX: " + orv::ForLog(orv::Trim(orv::Latin1ToUtf8(texto))));
  return escrito;
}

void TModem::LeerCentroSMS() {
  CentroSMS_.clear();
  static constexpr TPaso kCentro{.comando = "AT+CSCA?", .intentos = 3};
  Paso(kCentro, [this](const TRespuestaAT& r) {
    CentroSMS_ = orv::Latin1ToUtf8(CentroDeCSCA(r.final, r.lineas));
    return !CentroSMS_.empty();
  });
}

bool TModem::GrabarCentroSMS(const std::string& numero) {
  const auto bloqueo = BloquearPuerto();
  try {
    if (!NumeroValido(numero)) throw std::invalid_argument("numero no valido");
    if (!Comando("AT+CSCA=\"" + numero + "\"")) return false;
    CentroSMS_ = numero;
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
    Comando("AT+CMGF=1");
    if (Comando("AT+CMGL=\"REC UNREAD\"")) {
      // The listing marks every message in it as read, so each one is handled now: one left
      // for later would never be listed again. Each slot is deleted once.
      const std::vector<TSmsRecibido> mensajes = MensajesDeCMGL(Respuesta().lineas);
      std::set<int> borrados;
      for (const TSmsRecibido& m : mensajes) {
        AnotarLog(orv::Formato(frases::kRecibidoSms, {orv::ForLog(orv::Latin1ToUtf8(m.remitente)),
                                                      orv::ForLog(orv::Latin1ToUtf8(m.texto))}));
        if (m.indice && borrados.insert(*m.indice).second)
          Comando("AT+CMGD=" + std::to_string(*m.indice));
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
  SetEstado(TEstadoModem::kVigilando);
  SetIcono(TIconoModem::kConectado);
  Esperar(100);
  if (PuertoAbierto()) canal_.Leer();
  return enviado;
}

bool TModem::EnviaSMS(const std::string& destino, const std::string& texto) {
  Comando("AT+CMGF=1");
  const std::string cmgs = "AT+CMGS=\"" + destino + "\"";
  if (!Comando(cmgs, kEsperaPrompt)) {
    DesarmarTimerReset();
    return false;
  }
  // The text and its end, then the network's verdict, which may take seconds: the
  // watchdog ends a wait that gets none. A closed port or an SMS error code is a verdict too.
  // A watchdog that fires makes an exchange of its own (the hang-up): the verdict is then
  // that exchange's answer.
  canal_.Empezar(cmgs, TEsperaAT{});
  tx_cad_sms(TextoParaTerminal(texto));
  canal_.EscribirByte(kCtrlZ);
  while (!Respuesta().Terminada() && EsperandoReset() && PuertoAbierto()) {
    canal_.EsperarFinal(reloj_.Monotonic() + std::chrono::milliseconds(50));
    if (detener_.stop_requested()) break;
    VigilarTimerReset();
  }
  const TRespuestaAT& veredicto = canal_.Terminar();
  DesarmarTimerReset();
  ++cuenta_sms_;
  TCamposAT campos(veredicto.lineas);
  const bool referencia = campos.Siguiente("+CMGS:");
  if (veredicto.Ok() && referencia) {
    AnotarLog("SMS enviado: " + orv::ForLog(texto));
    return true;
  }
  ++errores_sms_;
  AnotarLog("Error envío SMS: " + orv::ForLog(texto));
  return false;
}

void TModem::LeerDesvios() {
  // Forwarding on no reply; any answer ends the tries.
  static constexpr TPaso kSinRespuesta{
      .comando = "AT+CCFC=2,2", .espera = kEsperaRespuesta, .intentos = 3};
  if (!Paso(kSinRespuesta)) return;
  const std::optional<bool> activo = DesvioDeVozActivo(Respuesta().lineas);
  if (activo == true) {
    if (const auto numero = NumeroDeCCFC(Respuesta().lineas))
      NumeroDesvios_ = orv::Latin1ToUtf8(*numero);
  } else if (activo == false) {
    // Not on no reply; on busy it may be, though its number is not read.
    if (Comando("AT+CCFC=1,2") && NumeroDeCCFC(Respuesta().lineas)) NumeroDesvios_ += "*";
  }
}

bool TModem::GrabarDesvios(const std::string& numero) {
  const auto bloqueo = BloquearPuerto();
  if (!NumeroValido(numero)) {
    AnotarLog("Error en GrabarDesvios:numero no valido");
    return false;
  }
  Comando("AT+CCFC=5,4");  // the conditional forwardings there were go first
  const std::string registro = "AT+CCFC=5,3,\"" + numero + "\"";
  if (!Paso({.comando = registro, .intentos = 3})) return false;
  NumeroDesvios_ = numero;
  return true;
}

bool TModem::QuitarDesvios() {
  const auto bloqueo = BloquearPuerto();
  static constexpr TPaso kQuitar{.comando = "AT+CCFC=5,4", .intentos = 3};
  if (!Paso(kQuitar)) return false;
  NumeroDesvios_.clear();
  return true;
}
