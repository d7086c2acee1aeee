#include "service/anfitrion/notificador.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdlib>

namespace {

class TNotificadorSystemd final : public TNotificador {
 public:
  TNotificadorSystemd() {
    uint64_t usec = 0;
    // Also false when WATCHDOG_PID names another process (a parent that started this one).
    if (sd_watchdog_enabled(0, &usec) > 0) intervalo_ = std::chrono::microseconds(usec);
  }
  void Listo() override { Enviar("READY=1"); }
  void Estado(const std::string& texto) override { Enviar("STATUS=" + texto); }
  void Vigilancia() override { Enviar("WATCHDOG=1"); }
  std::chrono::microseconds IntervaloVigilancia() const override { return intervalo_; }

 private:
  static void Enviar(const std::string& mensaje) {
    // Without NOTIFY_SOCKET sd_notify does nothing; a failed send changes nothing either.
    sd_notify(0, mensaje.c_str());
  }
  std::chrono::microseconds intervalo_{0};
};

}  // namespace

std::shared_ptr<TNotificador> NotificadorSistema() {
  return std::make_shared<TNotificadorSystemd>();
}

TVigilancia::TVigilancia(TNotificador& notificador, orv::Clock& reloj,
                         std::chrono::milliseconds plazo)
    : notificador_(notificador), reloj_(reloj), plazo_(plazo) {}

bool TVigilancia::HayProgreso(orv::Clock::Mono ahora, orv::Clock::Mono ultimo_control,
                              const std::vector<orv::Clock::Mono>& latidos,
                              std::chrono::milliseconds plazo) {
  if (ahora - ultimo_control > plazo) return false;
  for (const auto& latido : latidos)
    if (ahora - latido > plazo) return false;
  return true;
}

bool TVigilancia::Tick(orv::Clock::Mono ultimo_control,
                       const std::vector<orv::Clock::Mono>& latidos) {
  const auto intervalo = notificador_.IntervaloVigilancia();
  if (intervalo.count() <= 0) return false;
  const auto ahora = reloj_.Monotonic();
  if (ultimo_envio_ && ahora - *ultimo_envio_ < intervalo / 2) return false;
  if (!HayProgreso(ahora, ultimo_control, latidos, plazo_)) {
    sin_progreso_ = ahora;
    return false;
  }
  notificador_.Vigilancia();
  ultimo_envio_ = ahora;
  sin_progreso_.reset();
  return true;
}

std::optional<orv::Clock::Mono> TVigilancia::ProximaMirada() const {
  const auto intervalo = notificador_.IntervaloVigilancia();
  if (intervalo.count() <= 0) return std::nullopt;
  const orv::Clock::Mono debido =
      ultimo_envio_
          ? *ultimo_envio_ + std::chrono::duration_cast<orv::Clock::Mono::duration>(intervalo / 2)
          : orv::Clock::Mono::min();
  if (sin_progreso_) return std::max(debido, *sin_progreso_ + std::chrono::seconds(1));
  return debido;
}
