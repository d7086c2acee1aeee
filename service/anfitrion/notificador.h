// What the service tells systemd: readiness, a status line and the watchdog's keep-alive.
//
// Outside systemd (no NOTIFY_SOCKET in the environment) the real notifier sends nothing and
// asks for no keep-alive, so a service started by hand behaves as it always did.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "service/nucleo/plazos.h"

class TNotificador {
 public:
  virtual ~TNotificador() = default;
  // READY=1: the service has made its first control pass.
  virtual void Listo() = 0;
  // STATUS=<texto>: what `systemctl status` shows under the unit.
  virtual void Estado(const std::string& texto) = 0;
  // WATCHDOG=1: the service is making progress.
  virtual void Vigilancia() = 0;
  // The keep-alive interval systemd expects (WatchdogSec); zero when nobody watches.
  virtual std::chrono::microseconds IntervaloVigilancia() const = 0;
};

// The notifier of systemd's protocol (sd_notify), for this process.
std::shared_ptr<TNotificador> NotificadorSistema();

// The watchdog rule, applied at each wake-up of the control thread: the keep-alive is sent at
// half the interval systemd asks for, and only while the control pass and every modem thread
// have made progress within the limit (kPlazoProgreso). A thread stuck longer than that
// silences it, and systemd restarts the service.
class TVigilancia {
 public:
  static constexpr std::chrono::milliseconds kPlazoProgreso = TPlazos{}.progreso;

  TVigilancia(TNotificador& notificador, orv::Clock& reloj,
              std::chrono::milliseconds plazo = kPlazoProgreso);

  // `ultimo_control`: end of the last control pass (or the thread's start); `latidos`: for each
  // modem thread, the time its next tick is due. True when a keep-alive was sent now.
  bool Tick(orv::Clock::Mono ultimo_control, const std::vector<orv::Clock::Mono>& latidos);
  // When Tick next has something to do: the keep-alive's time (half the interval after the
  // last one; at once before the first), or, while progress is lacking, a second after the
  // last look, so the keep-alive comes back as soon as the stuck thread moves. Empty when
  // nobody asks for keep-alives.
  std::optional<orv::Clock::Mono> ProximaMirada() const;
  // A look that could not be made (the threads' progress could not be read): tried again a
  // second later, as when progress is lacking.
  void Aplazar() { sin_progreso_ = reloj_.Monotonic(); }
  // Whether everything made progress within `plazo` at `ahora`.
  static bool HayProgreso(orv::Clock::Mono ahora, orv::Clock::Mono ultimo_control,
                          const std::vector<orv::Clock::Mono>& latidos,
                          std::chrono::milliseconds plazo = kPlazoProgreso);

 private:
  TNotificador& notificador_;
  orv::Clock& reloj_;
  const std::chrono::milliseconds plazo_;
  std::optional<orv::Clock::Mono> ultimo_envio_;
  // The last look that found no progress (or could not be made), while none has been found
  // since.
  std::optional<orv::Clock::Mono> sin_progreso_;
};
