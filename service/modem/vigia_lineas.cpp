#include "service/modem/vigia_lineas.h"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <system_error>

namespace {

// The sleep of a watcher with nobody to watch; any enrolment ends it.
constexpr std::chrono::hours kSinPuertos{24};

bool Iguales(const orv::ModemLines& a, const orv::ModemLines& b) {
  return a.cts == b.cts && a.dsr == b.dsr && a.ring == b.ring && a.rlsd == b.rlsd;
}

}  // namespace

TVigiaLineas::TVigiaLineas(orv::Clock& reloj) : reloj_(reloj) {}

TVigiaLineas::~TVigiaLineas() {
  {
    std::lock_guard lock(mutex_);
    parar_ = true;
  }
  despertador_.Despertar();
  if (hilo_.joinable()) hilo_.join();
}

bool TVigiaLineas::Alta(TPuertoConLineas& puerto) {
  bool despertar = false;
  {
    std::lock_guard lock(mutex_);
    if (std::find(puertos_.begin(), puertos_.end(), &puerto) != puertos_.end()) return true;
    if (!hilo_.joinable()) {
      try {
        hilo_ = std::thread([this] { Ejecutar(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    // An idle watcher counts its interval from now; a busy one takes the port at its next
    // reading, and is not woken for it (every sleeping modem enrols once per sleep).
    despertar = puertos_.empty();
    if (despertar) ultima_ = reloj_.Monotonic();
    puertos_.push_back(&puerto);
  }
  if (despertar) despertador_.Despertar();
  return true;
}

void TVigiaLineas::Baja(TPuertoConLineas& puerto) {
  std::lock_guard lock(mutex_);
  std::erase(puertos_, &puerto);
}

void TVigiaLineas::Ejecutar() {
  pthread_setname_np(pthread_self(), "lineas");
  for (;;) {
    // Taken before looking: an enrolment or a new interval given meanwhile ends the sleep.
    const std::stop_token despierta = despertador_.Token();
    std::optional<orv::Clock::Mono> proxima;
    {
      std::lock_guard lock(mutex_);
      if (parar_) return;
      if (!puertos_.empty()) {
        auto intervalo = std::chrono::milliseconds::max();
        for (const TPuertoConLineas* p : puertos_) {
          try {
            intervalo = std::min(intervalo, p->IntervaloLineas());
          } catch (...) {
          }
        }
        if (intervalo == std::chrono::milliseconds::max()) intervalo = kSinPuertos;
        proxima = ultima_ + std::max(intervalo, std::chrono::milliseconds(1));
      }
    }
    const auto ahora = reloj_.Monotonic();
    if (!proxima) {
      reloj_.SleepFor(kSinPuertos, despierta);
    } else if (ahora < *proxima) {
      reloj_.SleepFor(std::chrono::ceil<std::chrono::milliseconds>(*proxima - ahora), despierta);
    } else {
      Leer(ahora);
    }
  }
}

void TVigiaLineas::Leer(orv::Clock::Mono ahora) {
  std::lock_guard lock(mutex_);
  ultima_ = ahora;
  for (TPuertoConLineas* p : puertos_) {
    try {
      orv::ModemLines lineas, vistas;
      if (p->LeerLineasVigiladas(lineas, vistas) == TPuertoConLineas::TLectura::kLeidas &&
          !Iguales(lineas, vistas))
        p->AvisarLineas();
    } catch (...) {
      // One port's failure is its own; the others are read all the same.
    }
  }
}
