// TModem: its serial port. Finds and opens it for the channel, probes for a terminal behind
// it, closes it, and reads the modem-status lines. A port on the network is a terminal that can
// be unplugged at any moment: its connection comes up over the ticks, never holding the
// thread, and while it fails it is tried again on TReintentosRed's schedule, each kind of
// fault logged once until the terminal answers again.
#include <filesystem>

#include "common/text.h"
#include "platform/network_port_address.h"
#include "platform/serial_ports.h"
#include "service/modem/frases.h"
#include "service/modem/modem.h"

using namespace std::chrono_literals;

namespace {

// The probe for a terminal: a bare "AT", not logged, with a second for its "OK".
constexpr TEsperaAT kSonda{.acepta = kEsperaOk, .plazo = 1000ms, .sonda = true};
constexpr int kSondas = 6;

const char* NombreFallo(orv::PortFault fallo) {
  switch (fallo) {
    case orv::PortFault::kUnresolved:
      return "nombre no resuelto";
    case orv::PortFault::kRefused:
      return "conexión rechazada";
    case orv::PortFault::kUnreachable:
      return "red inalcanzable";
    case orv::PortFault::kTimedOut:
      return "sin respuesta a tiempo";
    case orv::PortFault::kLost:
      return "conexión perdida";
    default:
      return "error";
  }
}

std::string Segundos(orv::Clock::Mono::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

orv::SerialOpenOptions TModem::OpcionesPuerto() {
  orv::SerialOpenOptions opciones;
  opciones.connect_limit = std::chrono::seconds(std::max(1, config_.plazo_conexion.load()));
  opciones.clock = &reloj_;
  return opciones;
}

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
    std::unique_ptr<orv::SerialPort> puerto =
        deps_.abrir_puerto(dispositivo, velocidad, OpcionesPuerto(), error);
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
  // A connection on the network that failed in use is unplugged like a failed try.
  if (const orv::PortFault fallo = canal_.Fallo(); fallo != orv::PortFault::kNone)
    AnotarFalloRed(fallo, canal_.UltimoError());
  if (canal_.Cerrar()) AnotarLog("PUERTO CERRADO");
}

void TModem::AnotarFalloRed(orv::PortFault fallo, const std::string& error) {
  if (reintentos_red_.Fallo(fallo, reloj_.Monotonic()))
    AnotarLog("Sin conexión con el puerto en red (" + std::string(NombreFallo(fallo)) +
              "): " + orv::ForLog(error) + ". Se reintenta cada vez más espaciado, hasta cada " +
              std::to_string(TReintentosRed::kPausaMaxima.count() + 1) + " s");
}

bool TModem::ConectarPuertoRed(const std::string& dispositivo) {
  const auto ahora = reloj_.Monotonic();
  const auto sin_conexion = [this] {
    SetIcono(TIconoModem::kError);
    SetMensajeEstado(frases::kSinConexionRed);
    return false;
  };
  if (!en_conexion_) {
    if (!reintentos_red_.Toca(ahora)) return sin_conexion();
    // The tries of a run of failures are quiet: only a new kind of fault is told.
    if (reintentos_red_.Fallos() == 0) AnotarLog("ABRIENDO PUERTO ...");
    reintentos_red_.Intento(ahora);
    std::string error;
    try {
      en_conexion_ = deps_.abrir_puerto(dispositivo, std::stoi(baudios_), OpcionesPuerto(), error);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!en_conexion_) {
      // Nothing a new try mends by itself (a speed the port refuses), but the settings may
      // change: tried on the same schedule, told once.
      if (reintentos_red_.Fallo(orv::PortFault::kOther, ahora))
        AnotarLog("Error al abrir " + puerto_ + ": " + orv::ForLog(error));
      return sin_conexion();
    }
  }
  switch (en_conexion_->Link()) {
    case orv::PortLink::kPending:
      if (reintentos_red_.Fallos() > 0) return sin_conexion();
      SetIcono(TIconoModem::kConectando);
      SetMensajeEstado(std::string(frases::kConectando) + frases::kPuntosSuspensivos);
      return false;
    case orv::PortLink::kDown:
      AnotarFalloRed(en_conexion_->Fault(), en_conexion_->LastError());
      en_conexion_.reset();
      return sin_conexion();
    case orv::PortLink::kUp:
      reintentos_red_.Conectado();
      break;
  }
  const bool sin_lineas = !en_conexion_->HasStatusLines();
  canal_.Abrir(std::move(en_conexion_));
  lineas_en_bytes_ = true;
  if (sin_lineas && !sin_lineas_avisado_) {
    sin_lineas_avisado_ = true;
    AnotarLog("Puerto sin lineas de estado: CTS y DSR se dan por activas");
  }
  return true;
}

TAperturaPuerto TModem::AbrirPuertoModem() {
  const std::string dispositivo = deps_.dispositivo(puerto_);
  const bool en_red = orv::IsNetworkPortText(orv::Trim(dispositivo));
  if (!en_red) AnotarLog("ABRIENDO PUERTO ...");
  if (!ExistePuerto()) {
    AnotarLog("NO EXISTE PUERTO");
    return TAperturaPuerto::kNoExiste;
  }
  if (PuertoAbierto() || parando_) return TAperturaPuerto::kOcupado;
  baudios_ = std::to_string(config_.comm_baudios.load());
  if (en_red) {
    if (!ConectarPuertoRed(orv::Trim(dispositivo))) return TAperturaPuerto::kSinConexion;
  } else if (!AbrirPuerto(puerto_, baudios_)) {
    return TAperturaPuerto::kOcupado;
  }
  AnotarLog("PUERTO ABIERTO A " + baudios_ + " BAUD.");
  Esperar(1000);
  bool contesta = false;
  for (int sonda = 0; sonda < kSondas && !contesta && PuertoAbierto(); ++sonda)
    contesta = canal_.Intercambiar("AT", kSonda);
  if (contesta && en_red) {
    if (const auto racha = reintentos_red_.Exito(reloj_.Monotonic()))
      AnotarLog("Conexión con el puerto en red recuperada tras " + std::to_string(racha->fallos) +
                " intentos fallidos en " + Segundos(racha->desde));
  }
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
  // Told by the port once, as it learnt it (the text is the port's, from outside); a port on
  // the network learns it again at each connection, which is told only when it differs.
  if (const std::string aviso = canal_.TomarAviso(); !aviso.empty() && aviso != aviso_puerto_) {
    aviso_puerto_ = aviso;
    AnotarLog("Puerto " + orv::ForLog(aviso));
  }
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
