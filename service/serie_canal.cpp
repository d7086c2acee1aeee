// TModem: the serial channel. Opens and closes the port, writes commands, reads what the
// terminal sent and cuts it into answer lines, reads the modem-status lines.
#include <algorithm>
#include <filesystem>

#include "common/text.h"
#include "service/modem_helpers.h"
#include "service/serie.h"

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
      serie_in.estado = 0;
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
  cad.clear();
  cad_ant.clear();
  Esperar(1000);
  for (int sonda = 0; sonda < 6 && cad != "OK"; ++sonda) {
    RXSerie();
    cad.clear();
    cad_ant.clear();
    // A bare probe: no wait for the answer, no exchange log.
    const std::string at = "AT\r";
    for (char c : at)
      if (!tx_byte(static_cast<uint8_t>(c))) break;
    Esperar(1000);
    RXSerie();
  }
  return cad == "OK" ? 0 : 1;
}

bool TModem::tx_byte(uint8_t byte) {
  if (!canal_) return false;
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
        AnotarLog(nombre + ". Enviado: " + orv::Trim(enviado));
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
  if (escrito && config_.debug) AnotarLog("TX: " + orv::Trim(orv::Latin1ToUtf8(texto)));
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
  // The text goes to the log as it is, tab-prefixed, without state or capitals.
  if (escrito && config_.debug) flog_.AddTab("TX: " + orv::Trim(orv::Latin1ToUtf8(texto)));
  return escrito;
}

void TModem::ParserLinea(char c) {
  switch (serie_in.estado) {
    case 0:
      if (c == CR) {
        serie_in.estado = 1;
      } else {
        roña += c;
        Acotar(roña);
      }
      break;
    case 1:
      if (c == LF) {
        const std::string t = orv::Trim(aux_cad);
        if (!t.empty() && t != "Call Ready") {
          const std::string anterior = orv::Trim(cad);
          if (!anterior.empty()) {
            if (!orv::Trim(cad_ant).empty()) cad_ant += "\r\n";
            cad_ant += anterior;
            Acotar(cad_ant);
          }
          cad = t;
          LineaRecibida(t);
        }
        aux_cad.clear();
        serie_in.estado = 2;
      } else if (c != CR) {
        serie_in.estado = 0;
      }
      break;
    case 2:
      if (c == '>') {
        cad = ">";  // the SMS text prompt comes without a line end
      } else if (c == CR) {
        serie_in.estado = 1;
      } else if (static_cast<unsigned char>(c) >= 0x20) {
        aux_cad += c;
        Acotar(aux_cad);
      }
      break;
    default:
      serie_in.estado = 0;
  }
}

void TModem::ParserLista(char c) {
  switch (serie_in.estado) {
    case 0:
      if (c == CR) serie_in.estado = 1;
      break;
    case 1:
      if (c == LF) {
        aux_cad.clear();
        serie_in.estado = 2;
      } else if (c != CR) {
        serie_in.estado = 0;
      }
      break;
    case 2:
      if (c == CR) {
        serie_in.estado = 3;
      } else if (static_cast<unsigned char>(c) >= 0x20) {
        aux_cad += c;
        Acotar(aux_cad);
      }
      break;
    case 3:
      if (c == LF) {
        if (aux_cad == "OK") {
          cad = "OK";
          serie_in.estado = 0;
        } else {
          cad_ant += aux_cad;
          Acotar(cad_ant, kMaxLista);
          serie_in.estado = 2;
        }
        aux_cad.clear();
      }
      break;
    default:
      serie_in.estado = 0;
  }
}

void TModem::RXSerie() {
  if (!canal_) {
    AnotarLog("Error en RXSerie: hcommfile <= 0");
    return;
  }
  int en_cola = canal_->BytesWaiting();
  if (en_cola < 0) {
    // The device has gone (unplugged, hung up): start over, the port is opened again when
    // it comes back.
    AnotarLog("Error en RXSerie -> ClearCommError");
    SetEstado(0);
    CerrarPuerto();
    return;
  }
  int leidos_total = 0;
  while (canal_ && en_cola > 0 && leidos_total < kMaxLecturaRX) {
    try {
      char buffer[256];
      const int n = canal_->Read(buffer, std::min(en_cola, 255));
      if (n > 0) {
        leidos_total += n;
        hora_serie = reloj_.Now();
        if (EstadoModem_ >= 0) {
          for (int i = 0; i < n; ++i) {
            if (EstadoModem_ == 7)
              ParserLista(buffer[i]);
            else
              ParserLinea(buffer[i]);
          }
        }
        std::string texto = orv::Trim(cad);
        if (!orv::Trim(cad_ant).empty()) {
          if (!texto.empty()) texto += " / ";
          texto += cad_ant;
        }
        if (!texto.empty() && config_.debug) AnotarLog("RX: " + orv::Latin1ToUtf8(texto));
      }
    } catch (const std::exception& e) {
      AnotarLog(std::string("Error en RXSerie: ") + e.what());
    }
    Esperar(30);
    en_cola = canal_ ? canal_->BytesWaiting() : 0;
    if (en_cola < 0) {
      AnotarLog("Error en RXSerie -> ClearCommError");
      en_cola = 0;
    }
  }
}

bool TModem::ConsultarModem() {
  if (canal_) {
    orv::ModemLines lineas;
    if (canal_->BytesWaiting() < 0) {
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
      SetIcono(0);
      SetEstado(0);
    }
    return true;
  }
  AnotarLog("Error en ConsultarModem: Puerto no abierto");
  CTS = DSR = RING = RLSD = false;
  return false;
}
