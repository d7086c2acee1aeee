// The service as the viewer sees it: its state texts and the three operations on it, by the
// name of the machine that runs it. Only "localhost" (any letter case) can be reached; the
// controller is systemd's when it knows the unit, else the service's pid file beside its
// program in the folder of the viewer's database path (ajustes.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "platform/service_control.h"

inline constexpr const char* kNombreServicio = "OrvServContactoGSM";

// "Detenido", "Iniciando", "Deteniendo", "Iniciado", "Reanudando", "Pausando", "Pausado";
// `anterior` for a state without a text.
std::string TextoEstadoServicio(orv::ServiceState estado, const std::string& anterior);

// Sets `texto` from the state of service `nombre` on `servidor` ("" counts as "localhost");
// "Error: " and the reason when it cannot be read. Never throws.
void ConsultarServicio(const std::string& servidor, const std::string& nombre, std::string& texto);
// Starts the service and waits until it is no longer starting, at most kPlazoInicio; true when
// it ends up running or was neither stopped nor stopping. Throws std::runtime_error with the
// reason when the controller fails or the wait runs out.
bool IniciarServicio(const std::string& servidor, const std::string& nombre);
// Stops the service and waits until it has stopped, at most kPlazoParada; true when it is
// stopped. Throws std::runtime_error only when the wait runs out.
bool DetenerServicio(const std::string& servidor, const std::string& nombre);

inline constexpr std::chrono::seconds kPlazoInicio{30};
// The service mails its stop before it ends; an unreachable mail server adds up to 35 s.
inline constexpr std::chrono::seconds kPlazoParada{90};

// How IniciarServicio and DetenerServicio wait: the clock, the pause between two queries and
// the two bounds. The operator's calls use the real clock, 250 ms, kPlazoInicio and
// kPlazoParada; tests pass a virtual clock.
struct EsperaServicio {
  orv::Clock& reloj;
  std::chrono::milliseconds intervalo;
  std::chrono::milliseconds plazo_inicio;
  std::chrono::milliseconds plazo_parada;
};
bool IniciarServicio(const std::string& servidor, const std::string& nombre,
                     const EsperaServicio& espera);
bool DetenerServicio(const std::string& servidor, const std::string& nombre,
                     const EsperaServicio& espera);

// Tests put their own controller in place of the machine's (a remote server still gets
// none); nullptr restores it.
using FabricaControlServicio = std::function<std::unique_ptr<orv::ServiceControl>(
    const std::string& servidor, const std::string& nombre)>;
void FijarFabricaControlServicio(FabricaControlServicio fabrica);
