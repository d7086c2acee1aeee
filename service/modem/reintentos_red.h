// TReintentosRed: the tries to reach a terminal on the network while its connection fails, as
// a pure schedule on the modem's clock. After each failure in a row the next try waits longer:
// 1 s, 2 s, 4 s, 8 s, 16 s, then 29 s for good, counted from the start of the try that failed
// (from the failure itself for a connection lost while in use). The modem tries at its ticks,
// one a second while it searches, so no two tries are more than 30 s apart. A failure deserves
// a line of the log only when it is the first of its kind since the terminal last answered;
// the terminal answering again ends the run of failures and is told once.
//
//   if (reintentos.Toca(ahora)) { reintentos.Intento(ahora); ...open... }
//   if (up) reintentos.Conectado();
//   if (down && reintentos.Fallo(puerto->Fault(), ahora)) Anotar(...);
//   if (answers) if (auto racha = reintentos.Exito(ahora)) Anotar(...);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/clock.h"
#include "platform/serial_port.h"

class TReintentosRed {
 public:
  // The longest pause between two tries.
  static constexpr std::chrono::seconds kPausaMaxima{29};
  // The pause after `fallos` failures in a row (1 or more).
  static std::chrono::milliseconds Pausa(int fallos);

  // Whether a try is due at `ahora` (always, before any failure).
  bool Toca(orv::Clock::Mono ahora) const { return fallos_ == 0 || ahora >= proximo_; }
  // A try begins at `ahora`.
  void Intento(orv::Clock::Mono ahora);
  // Its connection is up: a failure from now on is one of a connection in use (the terminal
  // has not answered yet, so the run of failures goes on).
  void Conectado() { en_intento_ = false; }
  // A try failed, or the connection in use was lost, with a fault of kind `tipo`: the next try
  // waits its pause. True when no fault of that kind was told since the terminal last answered.
  bool Fallo(orv::PortFault tipo, orv::Clock::Mono ahora);

  // The run of failures the terminal's answer ends.
  struct TRacha {
    int fallos = 0;                      // failures in a row
    orv::Clock::Mono::duration desde{};  // from the first of them to the answer
  };
  // The terminal answers: the tries start over. The run it ends, when there was one.
  std::optional<TRacha> Exito(orv::Clock::Mono ahora);

  int Fallos() const { return fallos_; }
  // When the next try is due (meaningful only after a failure).
  orv::Clock::Mono Proximo() const { return proximo_; }

 private:
  int fallos_ = 0;
  bool en_intento_ = false;
  orv::Clock::Mono inicio_intento_{};
  orv::Clock::Mono primer_fallo_{};
  orv::Clock::Mono proximo_{};
  uint32_t contados_ = 0;  // the kinds told in this run, one bit each
};
