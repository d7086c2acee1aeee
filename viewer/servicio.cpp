/*
 * Reads, starts and stops a service through a controller obtained anew for each call, and turns
 * its states and failures into texts for the operator. Controlador is the common way in and gives
 * nullptr for another machine, which each operation answers in its own way: an error text, an
 * exception or false. Starting and stopping poll the controller in the calling thread until the
 * state settles or a bound runs out, so the caller is blocked meanwhile. The factory is shared
 * between calls and guarded by mutex_fabrica.
 */
#include "viewer/servicio.h"

#include <mutex>
#include <stdexcept>

#include "viewer/ajustes.h"

namespace {

using orv::ServiceState;
using namespace std::chrono_literals;

// Linux has no service manager that reaches other machines: only this one is controlled.
constexpr const char* kSinControlRemoto =
    "El control del servicio de otra máquina no está disponible en este sistema";

std::mutex mutex_fabrica;
FabricaControlServicio fabrica_control;

// The controller of the service on `servidor`; nullptr for another machine.
std::unique_ptr<orv::ServiceControl> Controlador(const std::string& servidor,
                                                 const std::string& nombre) {
  if (!servidor.empty() && !EsServidorLocal(servidor)) return nullptr;
  FabricaControlServicio fabrica;
  {
    // Copied under the lock and called outside it, so a slow factory does not hold up other
    // threads and one that sets another factory does not deadlock.
    std::lock_guard lock(mutex_fabrica);
    fabrica = fabrica_control;
  }
  if (fabrica) return fabrica(servidor, nombre);
  return orv::LocalServiceControl(nombre, ProgramaServicio(LeerRutaDatos()));
}

std::string TextoPlazo(const char* accion, std::chrono::milliseconds plazo) {
  // Rounded up, so that 1500 ms reads as 2 s and 250 ms as 1 s, not 0 s.
  const auto segundos = std::chrono::ceil<std::chrono::seconds>(plazo).count();
  return std::string("El servicio no ha terminado de ") + accion + " en " +
         std::to_string(segundos) + " s";
}

// The controller's failures reach the operator as "Error: " and the system's reason.
template <typename F>
auto Controlar(F&& operacion) {
  try {
    return operacion();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Error: ") + e.what());
  }
}

}  // namespace

std::string TextoEstadoServicio(ServiceState estado, const std::string& anterior) {
  switch (estado) {
    case ServiceState::kStopped:
      return "Detenido";
    case ServiceState::kStartPending:
      return "Iniciando";
    case ServiceState::kStopPending:
      return "Deteniendo";
    case ServiceState::kRunning:
      return "Iniciado";
    case ServiceState::kContinuePending:
      return "Reanudando";
    case ServiceState::kPausePending:
      return "Pausando";
    case ServiceState::kPaused:
      return "Pausado";
    case ServiceState::kUnknown:
      break;
  }
  return anterior;
}

void ConsultarServicio(const std::string& servidor, const std::string& nombre, std::string& texto) {
  try {
    const auto control = Controlador(servidor, nombre);
    if (!control) {
      texto = std::string("Error: ") + kSinControlRemoto;
      return;
    }
    // texto is both the previous text and the result, so a state without a text leaves it as it
    // was.
    texto = TextoEstadoServicio(control->Query(), texto);
  } catch (const std::exception& e) {
    texto = std::string("Error: ") + e.what();
  }
}

bool IniciarServicio(const std::string& servidor, const std::string& nombre,
                     const EsperaServicio& espera) {
  const auto control = Controlar([&] { return Controlador(servidor, nombre); });
  if (!control) throw std::runtime_error(kSinControlRemoto);
  const auto consultar = [&] { return Controlar([&] { return control->Query(); }); };

  ServiceState estado = consultar();
  // Paused, unknown or already starting also end here with true, without a wait.
  if (estado != ServiceState::kStopped && estado != ServiceState::kStopPending) return true;

  // A stop under way ends first: a start now would find the old instance still there.
  auto desde = espera.reloj.Monotonic();
  while (estado == ServiceState::kStopPending) {
    // The bound is checked after a fresh query, so a stop completed during the last pause still
    // counts.
    if (espera.reloj.Monotonic() - desde >= espera.plazo_parada)
      throw std::runtime_error(TextoPlazo("detenerse", espera.plazo_parada));
    espera.reloj.SleepFor(espera.intervalo);
    estado = consultar();
  }

  Controlar([&] { control->Start(); });
  // The start gets a full bound of its own: with 90 s and 30 s the two waits can add up to about
  // 120 s.
  desde = espera.reloj.Monotonic();
  estado = consultar();
  while (estado == ServiceState::kStartPending) {
    if (espera.reloj.Monotonic() - desde >= espera.plazo_inicio)
      throw std::runtime_error(TextoPlazo("iniciarse", espera.plazo_inicio));
    espera.reloj.SleepFor(espera.intervalo);
    estado = consultar();
  }
  // False when the start settled in another state, for example stopped again.
  return estado == ServiceState::kRunning;
}

bool DetenerServicio(const std::string& servidor, const std::string& nombre,
                     const EsperaServicio& espera) {
  ServiceState estado;
  std::unique_ptr<orv::ServiceControl> control;
  try {
    control = Controlador(servidor, nombre);
    // Unlike in IniciarServicio, another machine or a failing controller gives false here, not an
    // exception.
    if (!control) return false;
    control->Stop();
    estado = control->Query();
  } catch (const std::exception&) {
    // What happened shows in the state read afterwards.
    return false;
  }
  const auto desde = espera.reloj.Monotonic();
  // Waits through every state but stopped, running included, as the service may still report it
  // just after Stop.
  while (estado != ServiceState::kStopped) {
    if (espera.reloj.Monotonic() - desde >= espera.plazo_parada)
      throw std::runtime_error(TextoPlazo("detenerse", espera.plazo_parada));
    espera.reloj.SleepFor(espera.intervalo);
    try {
      estado = control->Query();
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

bool IniciarServicio(const std::string& servidor, const std::string& nombre) {
  return IniciarServicio(servidor, nombre, {orv::SystemClock(), 250ms, kPlazoInicio, kPlazoParada});
}

bool DetenerServicio(const std::string& servidor, const std::string& nombre) {
  // The stop reads only the pause and its own bound; kPlazoInicio just fills the struct.
  return DetenerServicio(servidor, nombre, {orv::SystemClock(), 250ms, kPlazoInicio, kPlazoParada});
}

void FijarFabricaControlServicio(FabricaControlServicio fabrica) {
  std::lock_guard lock(mutex_fabrica);
  fabrica_control = std::move(fabrica);
}
