// TModem: network registration, coverage and operator.
#include "common/text.h"
#include "service/modem/frases.h"
#include "service/modem/modem.h"
#include "service/modem/modem_helpers.h"
#include "service/nucleo/funciones.h"

void TModem::MedirCobertura() {
  try {
    // Taken as registered at home when the query is not wanted; not registered when the
    // terminal does not answer it.
    TRegistroRed registro = TRegistroRed::kEnCasa;
    if (!config_.check_no_creg)
      registro = Comando("AT+CREG?") ? EstadoRegistroDeCREG(Respuesta().lineas)
                                     : TRegistroRed::kNoRegistrado;
    if (registro != TRegistroRed::kEnCasa && registro != TRegistroRed::kItinerancia) {
      roaming_ = false;
      cobertura_ = 0;
      SetIcono(TIconoModem::kAviso);
      operador_.clear();
      if (registro == TRegistroRed::kNoRegistrado) SetMensajeEstado(frases::kFueraDeRed);
      if (registro == TRegistroRed::kBuscando) SetMensajeEstado(frases::kBuscandoRed);
      // A refusal reads as a registration still under way: the network may yet accept it.
      if (registro == TRegistroRed::kDenegado) SetMensajeEstado(frases::kRegistrandoRed);
      return;
    }
    roaming_ = registro == TRegistroRed::kItinerancia;
    const bool valida = Comando("AT+CSQ", kEsperaRespuesta) && HayInformeDeCSQ(Respuesta().lineas);
    const int calidad = valida ? CalidadDeCSQ(Respuesta().lineas) : 0;
    if (valida && calidad == 99) return;  // the terminal has no measurement yet
    if (!valida) {
      if (!EnEstado(TEstadoModem::kCoberturaBaja)) {
        // No signal report: state 6 checks the SIM at its next step.
        SetEstado(TEstadoModem::kCoberturaBaja);
        frec_sim_ = kFrecSimVencida;
        return;
      }
    } else {
      cobertura_ = static_cast<int16_t>(PorcentajeCobertura(calidad));
    }

    if (cobertura_ >= config_.mincobertura) {
      SetIcono(TIconoModem::kConectado);
      SetEstado(TEstadoModem::kVigilando);
      hora_ini_baja_cobertura_ = {};
      if (avisado_baja_cobertura_) {
        const std::string texto = orv::Formato(frases::kCoberturaRecuperada, {puerto_, numeroSIM_});
        AnotarLog(orv::ForLog(texto));  // the SIM's number is what the terminal said
        deps_.alerta(texto);
      }
      avisado_baja_cobertura_ = false;
      return;
    }
    SetIcono(TIconoModem::kAviso);
    if (!config_.check_control_cobertura) return;
    const auto ahora = reloj_.Monotonic();
    if (hora_ini_baja_cobertura_ == orv::Clock::Mono{}) {
      // The first low measurement only starts the period.
      hora_ini_baja_cobertura_ = ahora;
      avisado_baja_cobertura_ = false;
      return;
    }
    SetEstado(TEstadoModem::kCoberturaBaja);
    SetMensajeEstado(orv::Formato(frases::kCoberturaMuyBaja, {std::to_string(cobertura_) + "%"}));
    if (ahora > hora_ini_baja_cobertura_ + std::chrono::minutes(config_.minutos_cobertura.load())) {
      if (!avisado_baja_cobertura_) {
        avisado_baja_cobertura_ = true;
        const std::string texto =
            orv::Formato(frases::kAlertaCobertura,
                         {std::to_string(config_.minutos_cobertura.load()) + " " + frases::kMinutos,
                          puerto_, numeroSIM_});
        deps_.alerta(texto);
        AnotarLog(orv::ForLog(texto));
      }
      hora_ini_baja_cobertura_ = ahora;
    }
  } catch (const std::exception& e) {
    AnotarLog(std::string("Error en MedirCobertura:") + e.what());
  }
}

void TModem::LeerOperador() {
  operador_.clear();
  const orv::TFabricante* f = fabricante();
  if (f && f->operador_por_cspn && Comando("AT+CSPN?"))
    operador_ = OperadorDeCSPN(Respuesta().lineas);
  if (operador_.empty()) {
    Comando("AT+COPS=3,0");
    if (Comando("AT+COPS?") && CopsMasQueElModo(Respuesta().lineas)) {
      operador_ = OperadorDeCOPS(Respuesta().lineas);
      intentos_operador_ = 0;
    }
  }
  ++intentos_operador_;
  if (!operador_.empty()) {
    operador_ = orv::ToUpperAscii(orv::Trim(orv::Latin1ToUtf8(operador_)));
    if (operador_.find("AMENA") != std::string::npos ||
        operador_.find("RETEVISION") != std::string::npos)
      operador_ = "ORANGE";
    intentos_operador_ = 0;
  }
}
