// TModem: lifecycle, the modem's thread, the control step and the automaton's dispatch to
// the step of its state (pasos_automata.cpp).
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/text.h"
#include "service/modem/frases.h"
#include "service/modem/modem.h"
#include "service/modem/modem_helpers.h"
#include "service/nucleo/alerta.h"
#include "service/nucleo/config.h"
#include "service/nucleo/funciones.h"
#include "service/nucleo/puertos.h"

using namespace std::chrono_literals;

void TModem::Dependencias::CompletarConReales() {
  if (!abrir_puerto) abrir_puerto = orv::OpenSerialPortWith;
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

namespace {

// Takes a modem off the line watcher when its sleep ends, however it ends.
struct TFinVigia {
  TVigiaLineas* vigia;
  TPuertoConLineas& puerto;
  ~TFinVigia() {
    if (vigia) vigia->Baja(puerto);
  }
};

}  // namespace

// The thread sleeps until the terminal says something, somebody wakes it, or its tick
// comes: a ring is taken at once, the tick keeps the supervision going.
void TModem::Ejecutar() {
  // Named after its port, so the system's tools (top -H, ps -L) tell the modems apart.
  pthread_setname_np(pthread_self(), ("modem " + puerto_).substr(0, 15).c_str());
  const std::stop_token stop = detener_.get_token();
  while (!stop.stop_requested()) {
    if (deps_.antes_del_paso && EnEstado(TEstadoModem::kVigilando))
      deps_.antes_del_paso(
          puerto_, [this](const std::string& t) { AnotarLog(t); }, stop);
    const auto intervalo = std::chrono::milliseconds(intervalo_.load());
    const auto inicio = reloj_.Monotonic();
    int pasos = 1;
    bool vigia = false;
    try {
      const auto bloqueo = BloquearPuerto();
      pasos = PasosDormibles(inicio);
      vigia = pasos > 1 && LineasParaVigia();
    } catch (...) {
    }
    // While the thread sleeps through ticks the watcher reads the lines its ticks would read.
    if (vigia && !deps_.vigia_lineas->Alta(*this)) {
      vigia = false;
      pasos = 1;
    }
    const TFinVigia fin_vigia{vigia ? deps_.vigia_lineas.get() : nullptr, *this};
    auto tick = inicio + intervalo * pasos;
    // Due by the end of the wait: a thread still in its tick's work a minute later is stuck.
    latido_ = tick.time_since_epoch().count();
    while (!stop.stop_requested() && reloj_.Monotonic() < tick) {
      if (!EsperarEvento(tick)) continue;  // silence: the tick comes
      if (stop.stop_requested()) return;
      bool lineas = false;
      try {
        const auto bloqueo = BloquearPuerto();
        AtenderEntrada();
        if (pasos > 1) {
          // Lines that changed (woken by the watcher, or by a network port's news) are acted
          // on at once, as the tick would have.
          lineas = LineasCambiadas();
          // Work that came meanwhile (a message announced, the line failing, settings
          // changed) comes due at its tick, as if every tick had run.
          const int64_t hechos = (reloj_.Monotonic() - inicio) / intervalo;
          tick = std::min(
              tick, inicio + intervalo * std::max<int64_t>(PasosDormibles(inicio), hechos + 1));
          latido_ = tick.time_since_epoch().count();
        }
      } catch (...) {
      }
      if (parando_ || lineas) break;  // a stop order winds down at once
      // A new tick in the settings: the watcher takes it for its next reading.
      if (vigia && IntervaloVigilado() != intervalo_) deps_.vigia_lineas->Despertar();
    }
    if (stop.stop_requested()) break;
    try {
      const auto bloqueo = BloquearPuerto();
      if (pasos > 1) {
        const auto hechos = (reloj_.Monotonic() - inicio) / intervalo;
        const int dormidos = static_cast<int>(std::clamp<int64_t>(hechos, 1, pasos)) - 1;
        if (dormidos > 0) ContarPasosDormidos(dormidos);
      }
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
    const std::span<pollfd> esperas(p, despertar_fd_ >= 0 ? 2 : 1);
    const int listos = deps_.esperar
                           ? deps_.esperar(esperas, hasta, stop)
                           : poll(esperas.data(), esperas.size(), static_cast<int>(resta.count()));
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
      return IntervaloVigilado();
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
  // A reading an early wake made is for this tick only.
  lineas_leidas_ = false;
  int intervalo = IntervaloDeEstado();
  // A stopping modem winds down twice as fast.
  if (parando_) intervalo /= 2;
  intervalo_ = intervalo;
}

void TModem::FuncionControl() {
  if (parando_) {
    if (!PuertoAbierto() || !LineasDelPaso()) {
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
      case TAperturaPuerto::kSinConexion:
        break;  // the opening has shown how far the connection is
    }
  }
  if (PuertoAbierto()) {
    if (LineasDelPaso()) {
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
