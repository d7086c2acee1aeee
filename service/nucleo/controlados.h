// What the host's control thread sees of the threads it supervises, and the installation's
// identity it hands to the uploads: the small interfaces the subsystems share, so that none
// of them needs the supervisor's header.
#pragma once

#include <optional>
#include <string>

#include "common/clock.h"
#include "service/nucleo/estado_modem.h"

// What the control thread needs of a modem object.
class TModemControlado {
 public:
  virtual ~TModemControlado() = default;
  virtual std::string puerto() const = 0;
  virtual bool parando() const = 0;
  // At rest (EnReposo) a stopping modem has wound down and may be released.
  virtual TEstadoModem EstadoModem() const = 0;
  // Returns at once: the modem works on its own thread.
  virtual void ArrancarModem() = 0;
  // Only requests the stop.
  virtual void PararModem() = 0;
  // Wakes the modem's thread from its sleep: its settings changed.
  virtual void Despertar() {}
  // When the modem's thread is next due to tick (its heartbeat); none for a modem that keeps
  // no thread of its own.
  virtual std::optional<orv::Clock::Mono> ProximoLatido() const { return std::nullopt; }
};

// What the control thread needs of the send thread.
class THiloEnvioControlado {
 public:
  virtual ~THiloEnvioControlado() = default;
  virtual bool Iniciado() const = 0;
  virtual void Start() = 0;
  virtual void Terminate() = 0;
  virtual void WaitFor() = 0;
};

// The installation's identity as the uploads need it, always read as one copy.
struct TIdentidad {
  std::string codinst;
  std::string nserie;
  std::string servidor;
};
