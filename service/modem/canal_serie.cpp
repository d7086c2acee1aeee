// TModem: its serial port. Finds and opens it for the channel, probes for a terminal behind
// it, closes it, and reads the modem-status lines.
#include <filesystem>

#include "common/text.h"
#include "platform/network_port_address.h"
#include "platform/serial_ports.h"
#include "service/modem/modem.h"

using namespace std::chrono_literals;

namespace {

// The probe for a terminal: a bare "AT", not logged, with a second for its "OK".
constexpr TEsperaAT kSonda{.acepta = kEsperaOk, .plazo = 1000ms, .sonda = true};
constexpr int kSondas = 6;

}  // namespace

bool TModem::ExistePuerto() {
  const std::string dispositivo = deps_.dispositivo(puerto_);
  // A device file, or a port on the network (which is there until a connection says no).
  return !dispositivo.empty() && orv::SerialPortPresent(dispositivo);
}

bool TModem::AbrirPuerto(const std::string& nombre, const std::string& baudios_texto) {
  bool abierto = false;
  try {
    std::string error;
    const int velocidad = std::stoi(baudios_texto);
    const std::string dispositivo = deps_.dispositivo(nombre);
    std::unique_ptr<orv::SerialPort> puerto = deps_.abrir_puerto(dispositivo, velocidad, error);
    if (puerto) {
      abierto = true;
      const bool sin_lineas = !puerto->HasStatusLines();
      canal_.Abrir(std::move(puerto));
      lineas_en_bytes_ = orv::IsNetworkPortText(dispositivo);
      if (sin_lineas && !sin_lineas_avisado_) {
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
    canal_.Cerrar();
  }
  return abierto;
}

void TModem::CerrarPuerto() {
  lineas_leidas_ = false;
  if (canal_.Cerrar()) AnotarLog("PUERTO CERRADO");
}

TAperturaPuerto TModem::AbrirPuertoModem() {
  if (!ExistePuerto()) {
    AnotarLog("NO EXISTE PUERTO");
    return TAperturaPuerto::kNoExiste;
  }
  if (PuertoAbierto() || parando_) return TAperturaPuerto::kOcupado;
  baudios_ = std::to_string(config_.comm_baudios.load());
  if (!AbrirPuerto(puerto_, baudios_)) return TAperturaPuerto::kOcupado;
  AnotarLog("PUERTO ABIERTO A " + baudios_ + " BAUD.");
  Esperar(1000);
  bool contesta = false;
  for (int sonda = 0; sonda < kSondas && !contesta && PuertoAbierto(); ++sonda)
    contesta = canal_.Intercambiar("AT", kSonda);
  return contesta ? TAperturaPuerto::kContesta : TAperturaPuerto::kSinRespuesta;
}

bool TModem::LineasParaVigia() const {
  return canal_.Abierto() && canal_.ConLineasEstado() && !lineas_en_bytes_ &&
         canal_.Descriptor() >= 0;
}

TModem::TLectura TModem::LeerLineasVigiladas(orv::ModemLines& ahora, orv::ModemLines& vistas) {
  // Only a port nobody holds: a step or an operator's tool holding it is not waited for (the
  // thread is awake then, and reads the lines itself after it), and while this reading holds
  // it nobody can close the descriptor under it. The modem's own wait polls the descriptor
  // without the port, which a status query beside it leaves as it is.
  const std::unique_lock bloqueo(puerto_mutex_, std::try_to_lock);
  if (!bloqueo.owns_lock()) return TLectura::kOcupado;
  if (parando_ || !EnEstado(TEstadoModem::kVigilando) || !LineasParaVigia())
    return TLectura::kFuera;
  vistas = {.cts = CTS_, .dsr = DSR_, .ring = RING_, .rlsd = RLSD_};
  // A failed query reads all off, as the tick reads it: the thread wakes and finds out why.
  canal_.ConsultarLineas(ahora);
  return TLectura::kLeidas;
}

bool TModem::LineasCambiadas() {
  if (parando_ || !EnEstado(TEstadoModem::kVigilando) || !canal_.Abierto() ||
      !canal_.ConLineasEstado())
    return false;
  const orv::ModemLines antes{.cts = CTS_, .dsr = DSR_, .ring = RING_, .rlsd = RLSD_};
  if (!ConsultarModem()) return false;
  lineas_leidas_ =
      CTS_ != antes.cts || DSR_ != antes.dsr || RING_ != antes.ring || RLSD_ != antes.rlsd;
  return lineas_leidas_;
}

bool TModem::LineasDelPaso() {
  if (std::exchange(lineas_leidas_, false)) return true;
  return ConsultarModem();
}

bool TModem::ConsultarModem() {
  lineas_leidas_ = false;
  // Told by the port once, as it learnt it (the text is the port's, from outside).
  if (const std::string aviso = canal_.TomarAviso(); !aviso.empty())
    AnotarLog("Puerto " + orv::ForLog(aviso));
  orv::ModemLines lineas;
  switch (canal_.LeerLineas(lineas)) {
    case TCanalAT::TLecturaLineas::kCerrado:
      AnotarLog("Error en ConsultarModem: Puerto no abierto");
      CTS_ = DSR_ = RING_ = RLSD_ = false;
      return false;
    case TCanalAT::TLecturaLineas::kErrorLinea:
      AnotarLog("Error en ConsultarModem: COMM ERROR: " + canal_.UltimoError());
      break;
    case TCanalAT::TLecturaLineas::kErrorEstado:
      AnotarLog("Error en ConsultarModem: MODEM STATUS ERROR");
      break;
    case TCanalAT::TLecturaLineas::kLeidas:
      break;
  }
  CTS_ = lineas.cts;
  DSR_ = lineas.dsr;
  RING_ = lineas.ring;
  RLSD_ = lineas.rlsd;
  if (!CTS_) {
    SetIcono(TIconoModem::kSinTerminal);
    SetEstado(TEstadoModem::kBuscando);
  }
  return true;
}
