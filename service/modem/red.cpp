// TModem: network registration, coverage and operator.
#include "common/text.h"
#include "service/modem/frases.h"
#include "service/modem/modem.h"
#include "service/modem/modem_helpers.h"
#include "service/nucleo/funciones.h"

void TModem::MedirCobertura() {
  try {
    int registro = 1;  // taken as registered at home when the query is not wanted
    if (!config_.check_no_creg)
      registro = Comando("AT+CREG?") ? EstadoRegistroDeCREG(Respuesta().lineas) : 0;
    if (registro != 1 && registro != 5) {
      roaming = false;
      cobertura = 0;
      SetIcono(TIconoModem::kAviso);
      operador.clear();
      if (registro == 0) SetMensajeEstado(frases::kFueraDeRed);
      if (registro == 2) SetMensajeEstado(frases::kBuscandoRed);
      if (registro == 3) SetMensajeEstado(frases::kRegistrandoRed);
      return;
    }
    roaming = registro == 5;
    const bool valida = Comando("AT+CSQ", kEsperaRespuesta) && HayInformeDeCSQ(Respuesta().lineas);
    const int calidad = valida ? CalidadDeCSQ(Respuesta().lineas) : 0;
    if (valida && calidad == 99) return;  // the terminal has no measurement yet
    if (!valida) {
      if (!EnEstado(TEstadoModem::kCoberturaBaja)) {
        // No signal report: state 6 checks the SIM at its next step.
        SetEstado(TEstadoModem::kCoberturaBaja);
        frec_sim = 999;
        return;
      }
    } else {
      cobertura = static_cast<int16_t>(PorcentajeCobertura(calidad));
    }

    if (cobertura >= config_.mincobertura) {
      SetIcono(TIconoModem::kConectado);
      SetEstado(TEstadoModem::kVigilando);
      hora_ini_baja_cobertura = {};
      if (avisado_baja_cobertura) {
        const std::string texto = orv::Formato(frases::kCoberturaRecuperada, {puerto_, numeroSIM});
        AnotarLog(orv::ForLog(texto));  // the SIM's number is what the terminal said
        deps_.alerta(texto);
      }
      avisado_baja_cobertura = false;
      return;
    }
    SetIcono(TIconoModem::kAviso);
    if (!config_.check_control_cobertura) return;
    const auto ahora = reloj_.Monotonic();
    if (hora_ini_baja_cobertura == orv::Clock::Mono{}) {
      // The first low measurement only starts the period.
      hora_ini_baja_cobertura = ahora;
      avisado_baja_cobertura = false;
      return;
    }
    SetEstado(TEstadoModem::kCoberturaBaja);
    SetMensajeEstado(orv::Formato(frases::kCoberturaMuyBaja, {std::to_string(cobertura) + "%"}));
    if (ahora > hora_ini_baja_cobertura + std::chrono::minutes(config_.minutos_cobertura.load())) {
      if (!avisado_baja_cobertura) {
        avisado_baja_cobertura = true;
        const std::string texto =
            orv::Formato(frases::kAlertaCobertura,
                         {std::to_string(config_.minutos_cobertura.load()) + " " + frases::kMinutos,
                          puerto_, numeroSIM});
        deps_.alerta(texto);
        AnotarLog(orv::ForLog(texto));
      }
      hora_ini_baja_cobertura = ahora;
    }
  } catch (const std::exception& e) {
    AnotarLog(std::string("Error en MedirCobertura:") + e.what());
  }
}

void TModem::LeerOperador() {
  operador.clear();
  const orv::TFabricante* f = fabricante();
  if (f && f->operador_por_cspn && Comando("AT+CSPN?"))
    operador = OperadorDeCSPN(Respuesta().lineas);
  if (operador.empty()) {
    Comando("AT+COPS=3,0");
    if (Comando("AT+COPS?") && CopsMasQueElModo(Respuesta().lineas)) {
      operador = OperadorDeCOPS(Respuesta().lineas);
      intentos_operador = 0;
    }
  }
  ++intentos_operador;
  if (!operador.empty()) {
    operador = orv::ToUpperAscii(orv::Trim(orv::Latin1ToUtf8(operador)));
    if (operador.find("AMENA") != std::string::npos ||
        operador.find("RETEVISION") != std::string::npos)
      operador = "ORANGE";
    intentos_operador = 0;
  }
}
