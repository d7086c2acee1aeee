// TModem: the reset of a terminal by its DTR line, and the watchdog of an operation that holds
// it (an SMS waiting for the network's verdict).
#include "common/text.h"
#include "service/modem/frases.h"
#include "service/modem/modem.h"
#include "service/modem/modem_helpers.h"

using namespace std::chrono_literals;

void TModem::ResetearDTR(bool ordenado_usuario) {
  const auto bloqueo = BloquearPuerto();
  SetIcono(TIconoModem::kSinTerminal);
  SetEstado(TEstadoModem::kReseteando);
  try {
    if (PuertoAbierto()) {
      SetMensajeEstado(std::string(frases::kReseteando) + "...");
      if (ordenado_usuario) {
        AnotarLog("Reset ordenado por el usuario");
      } else if (intentos_conexion_ >= config_.max_intentos_conexion && !avisado_no_conexion_) {
        const std::string texto = orv::Formato(
            frases::kAlertaConexion, {std::to_string(config_.max_intentos_conexion.load())});
        deps_.alerta(puerto_ + ": " + texto);
        avisado_no_conexion_ = true;
        AnotarLog(texto);
      }
      try {
        canal_.Leer();
      } catch (...) {
      }
      if (config_.debug)
        AnotarLog("TX(" + std::to_string(EstadoModem_.load()) + "): RESET DTR:1->0->1");
      Esperar(500);
      if (PuertoAbierto()) canal_.Leer();
      if (PuertoAbierto()) {
        canal_.FijarDTR(false);
        const auto desde = reloj_.Monotonic();
        do {
          if (!Esperar(100)) break;  // the modem is being released: no more waiting for CTS
          try {
            ConsultarModem();
          } catch (...) {
          }
        } while (CTS_ && PuertoAbierto() && reloj_.Monotonic() - desde <= 1000ms);
        if (PuertoAbierto()) canal_.FijarDTR(true);
      }
    }
  } catch (...) {
  }
  Esperar(1000);
  CerrarPuerto();
  HoraInicio = reloj_.Monotonic();
  SetIcono(TIconoModem::kSinTerminal);
  SetEstado(TEstadoModem::kBuscando);
}

bool TModem::ModemDisponible() {
  const auto bloqueo = BloquearPuerto();
  return EnEstado(TEstadoModem::kVigilando) && !reset_armado_ && Comando("AT+CPAS") &&
         TerminalListo(Respuesta().lineas);
}

void TModem::ArmarTimerReset(int ms) {
  reset_armado_ = false;
  reset_plazo_ = (reloj_.Monotonic() + std::chrono::milliseconds(ms)).time_since_epoch().count();
  reset_armado_ = true;
}

void TModem::DesarmarTimerReset() {
  reset_armado_ = false;
}

bool TModem::VigilarTimerReset() {
  const auto bloqueo = BloquearPuerto();
  if (!reset_armado_ || reloj_.Monotonic().time_since_epoch().count() < reset_plazo_) return false;
  TimerResetTimer();
  return true;
}

void TModem::TimerResetTimer() {
  const auto bloqueo = BloquearPuerto();
  DesarmarTimerReset();
  AnotarLog("Reset en estado " + std::to_string(EstadoModem_.load()));
  ConsultarModem();
  Colgar();
  SetIcono(TIconoModem::kConectado);
  SetEstado(TEstadoModem::kVigilando);
}
