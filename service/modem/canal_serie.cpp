// TModem: the serial channel. Opens and closes the port, writes commands, reads what the
// terminal sent and cuts it into answer lines, reads the modem-status lines.
#include <poll.h>

#include <algorithm>
#include <filesystem>

#include "common/text.h"
#include "service/modem/modem.h"
#include "service/modem/modem_helpers.h"

namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';

}  // namespace

void TModem::Acotar(std::string& buffer, size_t maximo) {
  if (buffer.size() > maximo) buffer.erase(0, buffer.size() - maximo);
}

bool TModem::ExistePuerto() {
  const std::string dispositivo = deps_.dispositivo(puerto_);
  std::error_code ec;
  return !dispositivo.empty() && std::filesystem::exists(dispositivo, ec);
}

bool TModem::AbrirPuerto(const std::string& nombre, const std::string& baudios_texto) {
  bool abierto = false;
  try {
    std::string error;
    const int velocidad = std::stoi(baudios_texto);
    canal_ = deps_.abrir_puerto(deps_.dispositivo(nombre), velocidad, error);
    if (canal_) {
      abierto = true;
      if (!canal_->HasStatusLines() && !sin_lineas_avisado_) {
        sin_lineas_avisado_ = true;
        AnotarLog("Puerto sin lineas de estado: CTS y DSR se dan por activas");
      }
    } else {
      AnotarLog("Error al abrir " + nombre + ": " + error);
    }
  } catch (const std::exception& e) {
    AnotarLog(std::string("Error al abrir ") + nombre + ": " + e.what());
  }
  Esperar(500);
  if (!abierto) {
    // A failed open always ends with the port closed and said so.
    AnotarLog("PUERTO CERRADO");
    canal_.reset();
  }
  return abierto;
}

void TModem::CerrarPuerto() {
  if (!canal_) return;
  canal_.reset();
  silencio_visto_ = false;
  AnotarLog("PUERTO CERRADO");
}

int16_t TModem::AbrirPuertoModem() {
  if (!ExistePuerto()) {
    AnotarLog("NO EXISTE PUERTO");
    return -2;
  }
  if (PuertoAbierto() || parando_) return 2;
  baudios = std::to_string(config_.comm_baudios.load());
  if (!AbrirPuerto(puerto_, baudios)) return 2;
  AnotarLog("PUERTO ABIERTO A " + baudios + " BAUD.");
  Esperar(1000);
  bool contesta = false;
  for (int sonda = 0; sonda < 6 && !contesta && PuertoAbierto(); ++sonda) {
    RXSerie();
    // A bare probe: no exchange log; the first "OK" ends its wait.
    IniciarRespuesta("AT", false);
    const std::string at = "AT\r";
    bool escrito = true;
    for (char c : at)
      if (!(escrito = tx_byte(static_cast<uint8_t>(c)))) break;
    if (escrito) EsperarFinal(reloj_.Monotonic() + std::chrono::milliseconds(1000));
    CerrarRespuesta();
    contesta = cad == "OK";
  }
  return contesta ? 0 : 1;
}

int TModem::BytesEnCola() {
  if (!canal_) return -1;
  if (silencio_visto_) return 0;
  return canal_->BytesWaiting();
}

bool TModem::tx_byte(uint8_t byte) {
  if (!canal_) return false;
  silencio_visto_ = false;  // an answer may come now
  try {
    if (canal_->WriteByte(static_cast<char>(byte))) return true;
    AnotarLog("Error en tx_byte:" + canal_->LastError());
  } catch (const std::exception& e) {
    AnotarLog(std::string("Error en tx_byte:") + e.what());
  }
  return false;
}

// Writes `texto` byte by byte, each through `traducir`; stops at the first failure and says
// so with `nombre` (the caller's name in its log lines) and the part written.
bool TModem::EscribirBytes(const std::string& texto, uint8_t (*traducir)(uint8_t),
                           const std::string& nombre) {
  if (!canal_) return false;
  try {
    std::string enviado;
    for (char c : texto) {
      if (!tx_byte(traducir(static_cast<uint8_t>(c)))) {
        AnotarLog(nombre + ". Enviado: " + orv::ForLog(orv::Trim(orv::Latin1ToUtf8(enviado))));
        return false;
      }
      enviado += c;
    }
    return true;
  } catch (const std::exception& e) {
    AnotarLog(nombre + ": " + e.what());
    return false;
  }
}

bool TModem::TXCad(const std::string& texto) {
  const bool escrito = EscribirBytes(
      texto, [](uint8_t b) { return b; }, "ERROR en TXCad");
  if (escrito && config_.debug)
    AnotarLog("TX: " + OcultarClaves(orv::ForLog(orv::Trim(orv::Latin1ToUtf8(texto)))));
  return escrito;
}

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
  const bool escrito = EscribirBytes(texto, TraducirCaracterSMS, "Error en tx_cad_sms");
  // The text goes to the log tab-prefixed, without state or capitals; its line breaks and
  // other control characters escaped, as everything from outside.
  if (escrito && config_.debug)
    flog_.AddTab("TX: " + orv::ForLog(orv::Trim(orv::Latin1ToUtf8(texto))));
  return escrito;
}

void TModem::ByteRecibido(char c, std::vector<std::string>& recibidas) {
  if (c == CR || c == LF) {
    // A line ends at CR or LF; the empty lines between the two are nothing.
    const std::string linea = orv::Trim(aux_cad);
    aux_cad.clear();
    if (!linea.empty()) {
      recibidas.push_back(linea);
      LineaRecibida(linea);
    }
    return;
  }
  if (c == '>' && espera_prompt_ && !en_curso_.empty() && orv::Trim(aux_cad).empty()) {
    // The SMS text prompt comes without a line end.
    respuesta.final = ">";
    aux_cad.clear();
    return;
  }
  if (static_cast<unsigned char>(c) < 0x20) return;  // other control bytes mean nothing
  aux_cad += c;
  Acotar(aux_cad);
}

void TModem::LineaRecibida(const std::string& linea) {
  const TNoSolicitado tipo = ClasificarNoSolicitado(linea, en_curso_);
  if (tipo != TNoSolicitado::kNinguno) {
    NoSolicitado(tipo, linea);
    return;
  }
  // A line nobody asked for (a late answer, an orphan "OK") is dropped; so is what follows
  // the final result of the answer in flight.
  if (en_curso_.empty() || respuesta.Terminada()) return;
  if (linea == en_curso_ && respuesta.lineas.empty() && !ok_pendiente_) {
    roña = linea;  // the command's echo
    Acotar(roña);
    return;
  }
  if (ok_pendiente_) {
    // The "OK" was a message's text: more of the listing followed it.
    ok_pendiente_ = false;
    respuesta.lineas.push_back("OK");
  }
  if (listado_ && linea == "OK") {
    ok_pendiente_ = true;
    hora_ok_ = reloj_.Monotonic();
    return;
  }
  if (EsResultadoFinal(linea, en_curso_, final_extra_)) {
    // A maker's own final result is also the answer's information.
    if (!EsResultadoFinal(linea, en_curso_)) respuesta.lineas.push_back(linea);
    respuesta.final = linea;
    return;
  }
  bytes_respuesta_ += linea.size();
  if (bytes_respuesta_ <= kMaxLista) respuesta.lineas.push_back(linea);
}

void TModem::NoSolicitado(TNoSolicitado tipo, const std::string& linea) {
  switch (tipo) {
    case TNoSolicitado::kClip:
      clip_visto_ = true;
      numero_clip_ = NumeroDeCLIP(linea).value_or("");
      [[fallthrough]];
    case TNoSolicitado::kTimbre:
      timbre_pendiente_ = true;
      // Taken in by an exchange of another thread: the modem's thread takes the call now.
      Despertar();
      break;
    case TNoSolicitado::kSmsNuevo:
      sms_pendiente_ = true;
      break;
    case TNoSolicitado::kRegistro:
    case TNoSolicitado::kSinPortadora:
    case TNoSolicitado::kAviso:
    case TNoSolicitado::kNinguno:
      break;  // the periodic queries read what matters of these
  }
}

void TModem::RXSerie() {
  if (!canal_) {
    AnotarLog("Error en RXSerie: hcommfile <= 0");
    return;
  }
  int en_cola = BytesEnCola();
  if (en_cola < 0) {
    // The device has gone (unplugged, hung up): start over, the port is opened again when
    // it comes back.
    AnotarLog("Error en RXSerie -> ClearCommError");
    SetEstado(TEstadoModem::kBuscando);
    CerrarPuerto();
    return;
  }
  std::vector<std::string> recibidas;
  int leidos_total = 0;
  while (canal_ && en_cola > 0 && leidos_total < kMaxLecturaRX) {
    try {
      char buffer[256];
      const int n = canal_->Read(buffer, std::min(en_cola, 255));
      if (n <= 0) break;  // counted but not readable: left for the next wake-up
      leidos_total += n;
      hora_serie = reloj_.Now();
      if (EstadoModem_ >= 0)
        for (int i = 0; i < n; ++i) ByteRecibido(buffer[i], recibidas);
    } catch (const std::exception& e) {
      AnotarLog(std::string("Error en RXSerie: ") + e.what());
    }
    en_cola = canal_ ? canal_->BytesWaiting() : 0;
    if (en_cola < 0) {
      AnotarLog("Error en RXSerie -> ClearCommError");
      en_cola = 0;
    }
  }
  if (config_.debug && !recibidas.empty()) {
    std::string texto;
    for (const std::string& l : recibidas) texto += (texto.empty() ? "" : " / ") + l;
    AnotarLog("RX: " + OcultarClaves(orv::ForLog(orv::Latin1ToUtf8(texto))));
  }
}

bool TModem::EsperarBytes(orv::Clock::Mono hasta) {
  const std::stop_token stop = detener_.get_token();
  if (stop.stop_requested()) return false;
  const auto resta = std::chrono::ceil<std::chrono::milliseconds>(hasta - reloj_.Monotonic());
  if (resta.count() <= 0 || !canal_) return !stop.stop_requested();
  const int fd = canal_->Descriptor();
  if (fd >= 0) {
    // Only the port: a wake-up meant for the thread's idle wait must not spin this one.
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(resta.count()));
    (void)r;  // an error or input: the caller reads or checks its time again
  } else {
    // A port without a descriptor is asked in short steps of the (maybe virtual) clock.
    reloj_.SleepFor(std::min(resta, std::chrono::milliseconds(10)), stop);
  }
  return !stop.stop_requested();
}

bool TModem::ConsultarModem() {
  if (canal_) {
    orv::ModemLines lineas;
    if (BytesEnCola() < 0) {
      AnotarLog("Error en ConsultarModem: COMM ERROR: " + canal_->LastError());
    } else if (!canal_->ReadModemLines(lineas)) {
      AnotarLog("Error en ConsultarModem: MODEM STATUS ERROR");
      lineas = {};
    }
    CTS = lineas.cts;
    DSR = lineas.dsr;
    RING = lineas.ring;
    RLSD = lineas.rlsd;
    if (!CTS) {
      SetIcono(TIconoModem::kSinTerminal);
      SetEstado(TEstadoModem::kBuscando);
    }
    return true;
  }
  AnotarLog("Error en ConsultarModem: Puerto no abierto");
  CTS = DSR = RING = RLSD = false;
  return false;
}
