// TModem: the automaton's steps, one a state: the search for a terminal and its
// identification, the set-up of a terminal ready, the watch (calls, SIM, coverage, messages),
// low coverage, and the wait for the SIM, its PIN or the network.
#include "common/text.h"
#include "service/modem/frases.h"
#include "service/modem/modem.h"
#include "service/modem/modem_helpers.h"
#include "service/modem/pasos_vigilancia.h"

using namespace std::chrono_literals;

void TModem::EstadoBuscando() {
  OlvidarTimbres();
  FijarFabricante("");
  Modelo_.clear();
  FirmWare_.clear();
  imei_.clear();
  numeroSIM_.clear();
  operador_.clear();
  NumeroDesvios_.clear();
  iccid_.clear();
  CentroSMS_.clear();
  cobertura_ = 0;
  intentos_numeroSIM_ = 0;
  intentos_operador_ = 0;
  pin_ = TEstadoPin::kDesconocido;
  usa_pin_ = false;
  roaming_ = false;

  if (!(CTS_ && Comando("AT"))) {
    HoraInicio = reloj_.Monotonic();
    SetIcono(TIconoModem::kSinTerminal);
    SetMensajeEstado(std::string(frases::kBuscandoTerminal) + frases::kPuntosSuspensivos);
    if (config_.Check_reconex) {
      intentos_CTS_ = 0;
      ResetearDTR(false);
    } else if (intentos_CTS_ >= kBusquedasSinReconexion) {
      PararModem();
    } else {
      ++intentos_CTS_;
    }
    return;
  }

  SetIcono(TIconoModem::kConectando);
  SetMensajeEstado(std::string(frases::kConectando) + "...");
  DesactivarEco();
  IdentificarModem();
  AnotarLog("Fabricante: " + orv::ForLog(Fabricante_));
  AnotarLog("Modelo: " + orv::ForLog(Modelo_));
  AnotarLog("FirmWare: " + orv::ForLog(FirmWare_));
  AnotarLog("IMEI: " + orv::ForLog(imei_));

  const orv::TFabricante* f = fabricante();
  const bool compatible = f && (f->sin_marca_desarrollo || deps_.modo_desarrollo());
  if (!compatible) {
    parando_ = true;
    SetEstado(TEstadoModem::kIncompatible);
    SetIcono(TIconoModem::kError);
    SetMensajeEstado(frases::kNoCompatible);
    AnotarLog(std::string(frases::kNoCompatible) + " " + frases::kEn + " " + puerto_ + ". " +
              frases::kSinConexion);
    return;
  }
  ++intentos_conexion_;

  if (RLSD_) {
    Colgar();
    Comando("ATZ", kEsperaRespuesta);
    Esperar(1000);
    ConsultarModem();
    if (RLSD_) {
      ResetearDTR(false);
      return;
    }
  }
  if (parando_) return;
  if (HaySIM()) {
    AnotarLog("SIM: OK");
    AveriguaUsaPin();
    if (usa_pin_)
      LeerEstadoPin();
    else
      pin_ = TEstadoPin::kListo;
  }
  if (parando_) return;
  if (pin_ != TEstadoPin::kListo) {
    SetEstado(TEstadoModem::kEsperando);
    pin_ = TEstadoPin::kSinSim;
    return;
  }
  AnotarLog("PIN: OK");
  DesactivarURC();

  // A terminal ringing is ready too: held back until the caller gives up, the call would be
  // lost.
  const auto listo = [this] {
    if (Comando("AT+CPAS") && TerminalListo(Respuesta().lineas, true)) {
      SetIcono(TIconoModem::kConectando);
      SetEstado(TEstadoModem::kListo);
      intentos_CTS_ = 0;
      return true;
    }
    return false;
  };
  if (parando_) return;
  Esperar(5000);
  if (parando_ || listo() || parando_) return;
  Esperar(4000);
  if (!listo()) SetEstado(TEstadoModem::kEsperando);
}

void TModem::EstadoListo() {
  SetIcono(TIconoModem::kConectando);
  AnotarLog("MODEM LISTO");
  if (parando_) return;
  ComprobarVelocidad();
  if (parando_) return;
  roaming_ = false;
  hora_ini_baja_cobertura_ = {};
  avisado_baja_cobertura_ = false;
  if (parando_) return;
  LeerCCID();
  if (iccid_.empty()) {
    Esperar(500);
    LeerCCID();
  }
  AnotarLog("CCID: " + orv::ForLog(iccid_));
  if (parando_) return;
  LeerNumeroSIM();
  if (numeroSIM_.empty()) {
    Esperar(200);
    LeerNumeroSIM();
  }
  if (parando_) return;
  LeerOperador();
  LeerCentroSMS();
  if (parando_) return;
  Configurar();
  if (parando_) return;
  if (!config_.check_nodesvios) LeerDesvios();
  if (parando_) return;
  intentos_conexion_ = 1;
  avisado_no_conexion_ = false;
  // A ring heard during the set-up may be a caller still ringing, or one who rang while the
  // service started and gave up since: the first watched step asks the list of calls and the
  // caller id line, and drops a ring that neither backs. Without caller ids the list alone
  // cannot tell a stale ring from a call: those rings are forgotten.
  if (!clip_activo_) OlvidarTimbres();
  SetIcono(TIconoModem::kConectado);
  SetEstado(TEstadoModem::kVigilando);
  SetMensajeEstado(TextoConectado());
}

bool TModem::ComprobarSIM() {
  return HaySIM() && Comando("AT+CPAS") && TerminalListo(Respuesta().lineas, true);
}

bool TModem::TimbreEnLineaRI() {
  const bool flanco = RING_ && !ri_anterior_;
  ri_anterior_ = RING_;
  if (flanco) {
    ri_aviso_ = reloj_.Monotonic();
    return true;
  }
  // A line stuck high rings once; afterwards it is only reported, once a minute.
  if (RING_ && reloj_.Monotonic() - ri_aviso_ >= kAvisoRI) {
    ri_aviso_ = reloj_.Monotonic();
    AnotarLog("Linea RI activa sin llamada");
  }
  return false;
}

int TModem::PasosDormibles(orv::Clock::Mono desde) {
  if (!EnEstado(TEstadoModem::kVigilando) || parando_ || !canal_.Abierto() ||
      canal_.Descriptor() < 0 || canal_.BytesEnCola() < 0)
    return 1;
  // Lines that must be asked are read at every tick unless the watcher reads them.
  if (LineasParaVigia() && !deps_.vigia_lineas) return 1;
  TCuentasVigilancia c;
  c.intervalo_ms = std::max(1, intervalo_.load());
  c.maximo_ms = deps_.plazos.vigilancia_maxima.count();
  c.sim = {config_.check_sim, int64_t{config_.segundos_sim} * 1000, frec_sim_};
  c.cobertura = {config_.check_control_cobertura, 60000, frec_cobertura_};
  c.sms = {config_.Check_rx_mensajes, deps_.plazos.lectura_sms.count(), frec_rxsms_};
  c.trabajo_inmediato = (numeroSIM_.empty() && intentos_numeroSIM_ <= kLecturasSinDato) ||
                        (operador_.empty() && intentos_operador_ <= kLecturasSinDato) ||
                        sms_pendiente_ || timbre_pendiente_ || reset_armado_;
  c.aviso_ri = RING_;
  c.aviso_ri_ms =
      std::chrono::ceil<std::chrono::milliseconds>(ri_aviso_ + kAvisoRI - desde).count();
  return PasosHastaTrabajo(c);
}

void TModem::ContarPasosDormidos(int n) {
  const auto sumar = [n](uint16_t& cuenta) { cuenta = static_cast<uint16_t>(cuenta + n); };
  if (!parando_ && config_.check_sim) sumar(frec_sim_);
  sumar(frec_cobertura_);
  if (EnEstado(TEstadoModem::kVigilando) && !parando_) sumar(frec_rxsms_);
}

void TModem::EstadoVigilando() {
  canal_.Leer();
  if (TimbreEnLineaRI() || timbre_pendiente_) AtenderLlamada();
  if (EnEstado(TEstadoModem::kVigilando)) {
    SetIcono(TIconoModem::kConectado);
    SetMensajeEstado(TextoConectado() + (roaming_ ? frases::kRoaming : ""));
  }
  // Periods are counted in ticks of the thread's current interval (64-bit arithmetic).
  const int64_t intervalo = std::max(1, intervalo_.load());
  if (!parando_ && config_.check_sim) {
    ++frec_sim_;
    if (int64_t{config_.segundos_sim} * 1000 / intervalo < frec_sim_) {
      const bool sim_bien = ComprobarSIM();
      if (timbre_pendiente_) {
        // A ring broke into the check: the call comes first, the check is made again at
        // the next tick (its answer was the ring's, not the terminal's verdict).
        AtenderLlamada();
        return;
      }
      frec_sim_ = 0;
      if (!sim_bien) {
        SetEstado(TEstadoModem::kEsperando);
        pin_ = TEstadoPin::kSinSim;
        HoraInicio = reloj_.Monotonic();
        return;
      }
    }
  }
  ++frec_cobertura_;
  if (config_.check_control_cobertura) {
    if (!parando_ && 60000 / intervalo < frec_cobertura_) {
      MedirCobertura();
      frec_cobertura_ = 0;
    }
  } else {
    cobertura_ = 0;
  }
  if (EnEstado(TEstadoModem::kVigilando) && !parando_) {
    try {
      if (numeroSIM_.empty() && intentos_numeroSIM_ <= kLecturasSinDato) LeerNumeroSIM();
      if (operador_.empty() && intentos_operador_ <= kLecturasSinDato) LeerOperador();
      ++frec_rxsms_;
      if ((deps_.plazos.lectura_sms.count() / intervalo < frec_rxsms_ || sms_pendiente_) &&
          config_.Check_rx_mensajes) {
        sms_pendiente_ = false;
        LeerSMS();
        frec_rxsms_ = 0;
      }
    } catch (...) {
    }
  }
  // A ring taken in by any exchange of this step is handled now, not a tick later.
  if (timbre_pendiente_ &&
      (EnEstado(TEstadoModem::kVigilando) || EnEstado(TEstadoModem::kCoberturaBaja)))
    AtenderLlamada();
}

void TModem::EstadoCoberturaBaja() {
  // Low coverage does not stop a call from getting through: handle it as when watched.
  canal_.Leer();
  if (TimbreEnLineaRI() || timbre_pendiente_) AtenderLlamada();
  if (!config_.check_control_cobertura) {
    SetEstado(TEstadoModem::kVigilando);
    return;
  }
  const int64_t intervalo = std::max(1, intervalo_.load());
  ++frec_cobertura_;
  if (!parando_ && 30000 / intervalo < frec_cobertura_) {
    MedirCobertura();
    frec_cobertura_ = 0;
  }
  if (EnEstado(TEstadoModem::kCoberturaBaja)) {
    const bool sim_bien = ComprobarSIM();
    if (timbre_pendiente_) {
      AtenderLlamada();  // as when watched: the call first, the check again next time
      return;
    }
    if (!sim_bien) {
      SetEstado(TEstadoModem::kBuscando);
      pin_ = TEstadoPin::kSinSim;
      HoraInicio = reloj_.Monotonic();
    }
    frec_sim_ = 0;
  }
}

void TModem::EstadoEsperando() {
  SetIcono(TIconoModem::kAviso);
  if (parando_) {
    SetEstado(TEstadoModem::kBuscando);
    return;
  }
  AnotarLog("Esperando al modem ...");
  Esperar(5000);
  canal_.Leer();
  if (pin_ == TEstadoPin::kListo) {
    if (Comando("AT+CPAS") && TerminalListo(Respuesta().lineas, true)) {  // ringing: ready
      SetIcono(TIconoModem::kConectando);
      SetEstado(TEstadoModem::kListo);
      intentos_CTS_ = 0;
    }
  } else {
    try {
      if (!HaySIM()) {
        CerrarPuerto();
        SetEstado(TEstadoModem::kBuscando);
        return;
      }
      if (usa_pin_) {
        try {
          LeerEstadoPin();
        } catch (...) {
          AnotarLog("Error misterioso 1 en estado 100 para " + puerto_);
        }
      } else {
        pin_ = TEstadoPin::kListo;
      }
      switch (pin_) {
        case TEstadoPin::kFaltaPin:
          SetMensajeEstado(frases::kFaltaPin);
          break;
        case TEstadoPin::kFaltaPuk:
          SetMensajeEstado(frases::kFaltaPuk);
          break;
        case TEstadoPin::kBloqueada:
          SetMensajeEstado(frases::kSimBloqueada);
          break;
        case TEstadoPin::kSinSim:
        case TEstadoPin::kDesconocido:
          SetMensajeEstado(frases::kNoHaySim);
          break;
        case TEstadoPin::kListo:
          break;
      }
    } catch (...) {
      AnotarLog("Error misterioso en estado 100 para " + puerto_);
    }
  }
  if (!EnEstado(TEstadoModem::kListo) && !parando_ &&
      std::chrono::duration_cast<std::chrono::seconds>(reloj_.Monotonic() - HoraInicio) >
          deps_.plazos.reset_no_listo)
    ResetearDTR(false);
}
