// TModem: lifecycle, the modem's thread, the control step, the automaton, the DTR reset
// and the watchdog.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/ini_file.h"
#include "common/text.h"
#include "service/modem/frases.h"
#include "service/modem/modem.h"
#include "service/modem/modem_helpers.h"
#include "service/nucleo/alerta.h"
#include "service/nucleo/config.h"
#include "service/nucleo/funciones.h"
#include "service/nucleo/puertos.h"

using namespace std::chrono_literals;

namespace {

// A test's way to show the service's watchdog at work: "[prueba] congelar=<port>" in the ini
// stops that modem's ticks once its terminal is connected, as a thread stuck in an exchange
// would stop them.
bool PuertoCongelado(const std::string& puerto) {
  try {
    const auto valor = orv::IniFile(RutaIni()).Load().Get("prueba", "congelar");
    return valor && !valor->empty() && orv::EqualsNoCase(*valor, puerto);
  } catch (...) {
    return false;
  }
}

}  // namespace

void TModem::Dependencias::CompletarConReales() {
  if (!abrir_puerto) abrir_puerto = orv::OpenSerialPort;
  if (!dispositivo) dispositivo = [](const std::string& n) { return DispositivoPuerto(n); };
  if (!modo_desarrollo) modo_desarrollo = [] { return ModoDesarrollo(); };
  if (!alerta) alerta = Alertar;
  // Where a call's contact goes is the host's to say: a modem that could not store one
  // would lose every call it takes.
  if (!grabar) throw std::invalid_argument("TModem: sin destino para los contactos");
}

TModem::TModem(int16_t indice_modem, const std::string& puerto, const TConfigModem& config,
               orv::Clock& reloj, Dependencias deps, std::filesystem::path carpeta)
    : config_(config),
      reloj_(reloj),
      deps_(std::move(deps)),
      flog_(puerto, reloj, std::move(carpeta)),
      indice_(indice_modem),
      puerto_(puerto),
      canal_(reloj, detener_.get_token(), config.debug,
             {.anotar = [this](const std::string& texto) { AnotarLog(texto); },
              // The device has gone: the search starts over, and the port is opened again
              // when it is back.
              .perdido =
                  [this] {
                    SetEstado(TEstadoModem::kBuscando);
                    CerrarPuerto();
                  }}) {
  deps_.CompletarConReales();
  RegistrarNoSolicitados(
      canal_, [this](TNoSolicitado tipo, const std::string& linea) { NoSolicitado(tipo, linea); });
  despertar_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  AnotarLog("");
  AnotarLog("Creado modem " + std::to_string(indice_) + " para " + puerto);
  HoraInicio = reloj_.Monotonic();
  latido_ = HoraInicio.time_since_epoch().count();
}

TModem::~TModem() {
  DesarmarTimerReset();
  // The thread ends before the port closes: a descriptor closed under a running thread
  // could be reused meanwhile by a log or database file.
  if (TimerAuto.joinable()) {
    detener_.request_stop();
    Despertar();
    TimerAuto.join();
  }
  CerrarPuerto();
  if (despertar_fd_ >= 0) close(despertar_fd_);
  AnotarLog("HILO TERMINADO");
  AnotarLog("HILO DESTRUIDO");
}

void TModem::ArrancarModem() {
  HoraInicio = reloj_.Monotonic();
  latido_ = HoraInicio.time_since_epoch().count();
  intervalo_ = 500;
  parando_ = false;
  if (!TimerAuto.joinable()) TimerAuto = std::jthread([this] { Ejecutar(); });
  AnotarLog(orv::Formato(frases::kIniciadoHilo, {puerto_}));
}

void TModem::PararModem() {
  if (parando_.exchange(true)) return;
  AnotarLog("RECIBIDA ORDEN DE PARO");
  Despertar();
}

std::optional<orv::Clock::Mono> TModem::ProximoLatido() const {
  return orv::Clock::Mono(orv::Clock::Mono::duration(latido_.load()));
}

void TModem::Despertar() {
  if (despertar_fd_ < 0) return;
  const uint64_t uno = 1;
  [[maybe_unused]] const ssize_t n = write(despertar_fd_, &uno, sizeof uno);
}

// The thread sleeps until the terminal says something, somebody wakes it, or its tick
// comes: a ring is taken at once, the tick keeps the supervision going.
void TModem::Ejecutar() {
  // Named after its port, so the system's tools (top -H, ps -L) tell the modems apart.
  pthread_setname_np(pthread_self(), ("modem " + puerto_).substr(0, 15).c_str());
  const std::stop_token stop = detener_.get_token();
  const bool congelar = PuertoCongelado(puerto_);
  while (!stop.stop_requested()) {
    if (congelar && EnEstado(TEstadoModem::kVigilando)) {
      AnotarLog("HILO CONGELADO ([prueba] congelar)");
      while (!stop.stop_requested()) reloj_.SleepFor(1h, stop);
      break;
    }
    const auto tick = reloj_.Monotonic() + std::chrono::milliseconds(intervalo_.load());
    // Due by the end of the wait: a thread still in its tick's work a minute later is stuck.
    latido_ = tick.time_since_epoch().count();
    while (!stop.stop_requested() && reloj_.Monotonic() < tick) {
      if (!EsperarEvento(tick)) continue;  // silence: the tick comes
      if (stop.stop_requested()) return;
      try {
        const auto bloqueo = BloquearPuerto();
        AtenderEntrada();
      } catch (...) {
      }
      if (parando_) break;  // a stop order winds down at once
    }
    if (stop.stop_requested()) break;
    try {
      const auto bloqueo = BloquearPuerto();
      VigilarTimerReset();
      TimerAutoTimer();
    } catch (...) {
      // Nothing may end the modem's thread but its release.
    }
    canal_.Silencio(false);
  }
}

bool TModem::EsperarEvento(orv::Clock::Mono hasta) {
  const std::stop_token stop = detener_.get_token();
  int fd = -1;
  bool abierto = false;
  {
    const auto bloqueo = BloquearPuerto();
    abierto = canal_.Abierto();
    if (abierto) fd = canal_.Descriptor();
  }
  const auto resta = std::chrono::ceil<std::chrono::milliseconds>(hasta - reloj_.Monotonic());
  if (resta.count() <= 0) return false;
  if (fd >= 0) {
    // Input already queued, a line error or a wake-up return at once.
    pollfd p[2] = {{fd, POLLIN, 0}, {despertar_fd_, POLLIN, 0}};
    const int listos = poll(p, despertar_fd_ >= 0 ? 2 : 1, static_cast<int>(resta.count()));
    canal_.Silencio(listos == 0);
    if (listos <= 0) return false;
    if (p[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] const ssize_t n = read(despertar_fd_, &v, sizeof v);
    }
    return true;
  }
  if (abierto) {
    // A port without a descriptor (a scripted one) is asked in short steps of the clock.
    reloj_.SleepFor(std::min(resta, std::chrono::milliseconds(10)), stop);
    return true;
  }
  reloj_.SleepFor(resta, stop);  // no port: only the tick (or the release) matters
  return false;
}

void TModem::AtenderEntrada() {
  if (canal_.Abierto() && canal_.BytesEnCola() != 0) canal_.Leer();
  const auto e = Estado();
  if (timbre_pendiente_ && !parando_ &&
      (e == TEstadoModem::kVigilando || e == TEstadoModem::kCoberturaBaja))
    AtenderLlamada();
}

bool TModem::Esperar(int ms) {
  return reloj_.SleepFor(std::chrono::milliseconds(ms), detener_.get_token());
}

void TModem::AnotarLog(const std::string& texto) {
  flog_.Add("[" + std::to_string(EstadoModem_.load()) + "] " + orv::ToUpperAscii(texto));
}

std::string TModem::MensajeEstado() const {
  std::lock_guard lock(mensaje_mutex_);
  return FMensajeEstado;
}

void TModem::SetMensajeEstado(const std::string& texto) {
  try {
    {
      std::lock_guard lock(mensaje_mutex_);
      if (FMensajeEstado == texto) return;
      FMensajeEstado = texto;
    }
    // The status texts are the program's phrases with what the terminal said in them (its
    // number, its operator): nothing of that may make a log line of its own.
    AnotarLog(orv::ForLog(texto));
  } catch (const std::exception& e) {
    AnotarLog(std::string("Error en SetMensajeEstado:") + e.what());
  }
}

std::string TModem::TextoConectado() const {
  return orv::Formato(frases::kTerminalConectado, {numeroSIM_, operador_});
}

int TModem::IntervaloDeEstado() {
  const int estado = EstadoModem_;
  switch (static_cast<TEstadoModem>(estado)) {
    case TEstadoModem::kBuscando:
    case TEstadoModem::kListo:
    case TEstadoModem::kLeyendoSMS:
    case TEstadoModem::kReseteando:
    case TEstadoModem::kEsperando:
      return 1000;
    case TEstadoModem::kVigilando:
    case TEstadoModem::kLlamada:
    case TEstadoModem::kOcupado:
      return std::max<int>(config_.intervalo_aut, 600);
    case TEstadoModem::kCoberturaBaja:
    case TEstadoModem::kIncompatible:
      return 5000;
    default:
      AnotarLog("Estado no contemplado en TimerAutoTimer: " + std::to_string(estado) +
                ". Intervalo autómata fijado a 1 seg.");
      return 1000;
  }
}

void TModem::TimerAutoTimer() {
  try {
    // A stopping modem still steps out of the state it is in, down to the search.
    if (!parando_ ||
        !(EnEstado(TEstadoModem::kBuscando) || EnEstado(TEstadoModem::kIncompatible))) {
      try {
        FuncionControl();
      } catch (const std::exception& e) {
        AnotarLog(std::string("Excepcion en TimerAutoTimer -> FuncionControl: ") + e.what());
      }
    }
    if (parando_ && EnEstado(TEstadoModem::kBuscando)) {
      SetIcono(TIconoModem::kSinTerminal);
      SetMensajeEstado(frases::kModemParado);
      if (PuertoAbierto()) CerrarPuerto();
    }
  } catch (...) {
  }
  int intervalo = IntervaloDeEstado();
  // A stopping modem winds down twice as fast.
  if (parando_) intervalo /= 2;
  intervalo_ = intervalo;
}

void TModem::FuncionControl() {
  if (parando_) {
    if (!PuertoAbierto() || !ConsultarModem()) {
      SetEstado(TEstadoModem::kBuscando);
      SetMensajeEstado(frases::kSinConexion);
      return;
    }
    try {
      AutomataModem();
    } catch (...) {
    }
    const auto e = Estado();
    if (e != TEstadoModem::kOcupado && e != TEstadoModem::kLeyendoSMS &&
        e != TEstadoModem::kReseteando)
      SetEstado(TEstadoModem::kBuscando);
    return;
  }
  if (!PuertoAbierto()) {
    AnotarLog("ABRIENDO PUERTO ...");
    SetEstado(TEstadoModem::kBuscando);
    SetIcono(TIconoModem::kConectando);
    switch (AbrirPuertoModem()) {
      case TAperturaPuerto::kNoExiste:
        SetIcono(TIconoModem::kError);
        SetMensajeEstado(frases::kPuertoNoExiste);
        break;
      case TAperturaPuerto::kContesta:
        SetIcono(TIconoModem::kConectando);
        SetMensajeEstado(std::string(frases::kConectando) + frases::kPuntosSuspensivos);
        break;
      case TAperturaPuerto::kSinRespuesta:
        SetIcono(TIconoModem::kError);
        SetMensajeEstado(frases::kErrorComunicacion);
        break;
      case TAperturaPuerto::kOcupado:
        SetIcono(TIconoModem::kError);
        SetMensajeEstado(frases::kOcupado);
        break;
    }
  }
  if (PuertoAbierto()) {
    if (ConsultarModem()) {
      try {
        AutomataModem();
      } catch (...) {
      }
    } else {
      SetEstado(TEstadoModem::kBuscando);
      SetMensajeEstado(frases::kSinConexion);
    }
  }
}

void TModem::AutomataModem() {
  const int estado = EstadoModem_;
  const auto e = Estado();
  if (RLSD_ && (e == TEstadoModem::kBuscando || e == TEstadoModem::kListo ||
                e == TEstadoModem::kVigilando || e == TEstadoModem::kEsperando)) {
    AnotarLog("RLSD = ON en estado " + std::to_string(estado));
    SetEstado(TEstadoModem::kBuscando);
  }
  const auto protegido = [this](const char* texto, void (TModem::*paso)()) {
    try {
      (this->*paso)();
    } catch (const std::exception& e) {
      AnotarLog("Error en AutomataModem " + puerto_ + texto + e.what());
    }
  };
  switch (Estado()) {
    case TEstadoModem::kBuscando:
      protegido(". Estado 0: ", &TModem::EstadoBuscando);
      break;
    case TEstadoModem::kListo:
      protegido(". Estado 1: ", &TModem::EstadoListo);
      break;
    case TEstadoModem::kVigilando:
      protegido(". Estado 2: ", &TModem::EstadoVigilando);
      break;
    case TEstadoModem::kCoberturaBaja:
      protegido(". Estado 6: ", &TModem::EstadoCoberturaBaja);
      break;
    case TEstadoModem::kEsperando:
      protegido(". Estado 100: ", &TModem::EstadoEsperando);
      break;
    default:
      break;  // 3 and 5: an operation is under way; -1, 7, 99: nothing to do here
  }
}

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
  if (RING_ && reloj_.Monotonic() - ri_aviso_ >= std::chrono::minutes(1)) {
    ri_aviso_ = reloj_.Monotonic();
    AnotarLog("Linea RI activa sin llamada");
  }
  return false;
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
      if ((50000 / intervalo < frec_rxsms_ || sms_pendiente_) && config_.Check_rx_mensajes) {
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
      std::chrono::duration_cast<std::chrono::seconds>(reloj_.Monotonic() - HoraInicio) > 50s)
    ResetearDTR(false);
}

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
          Esperar(100);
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
