// TVigiaLineas: one thread for the whole service that reads the modem-status lines of the
// watched terminals whose ports have them to be asked (a tty: Linux cannot poll() its lines),
// once per watched tick, and wakes a modem's thread only when the lines are no longer the ones
// its last tick read. So such a terminal sleeps through its ticks as one on a port without
// lines does, and still sees a CTS or DSR drop (terminal gone), a carrier or a ring line within
// a tick. A network port is not asked: it tells its line changes as bytes, which wake the
// modem's thread themselves.
//
// A thread of its own rather than the control thread: a control pass may wait seconds for the
// database or the name server, which would hold back "terminal gone"; and one thread for every
// port costs one wake-up per tick for all of them instead of one per terminal.
//
// A modem enrols while its thread sleeps through ticks (Alta) and leaves when it wakes (Baja).
// With nobody enrolled the thread sleeps until somebody enrols; it is only started at the first
// enrolment, so a service without such ports has none.
//
// Thread safety: Alta, Baja and Despertar from any thread. Each reading is made under the
// watcher's lock and Baja takes it too, so once Baja returns no reading of that port is under
// way and none comes: the modem may close its port or be destroyed.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "platform/serial_port.h"
#include "service/nucleo/despertador.h"

// What the watcher asks of one modem.
class TPuertoConLineas {
 public:
  enum class TLectura {
    kLeidas,   // `ahora` holds the lines now, `vistas` those its last tick read
    kOcupado,  // somebody holds the port (a step, an exchange, an operator's tool)
    kFuera,    // nothing to watch now: not watched, stopping, no port or no lines to ask
  };
  virtual ~TPuertoConLineas() = default;
  // Never waits: a port held by somebody else is busy, not waited for.
  virtual TLectura LeerLineasVigiladas(orv::ModemLines& ahora, orv::ModemLines& vistas) = 0;
  // The modem's watched tick, read again before every reading.
  virtual std::chrono::milliseconds IntervaloLineas() const = 0;
  // The lines changed: the modem's thread wakes to do what its tick does with them.
  virtual void AvisarLineas() = 0;
};

class TVigiaLineas {
 public:
  explicit TVigiaLineas(orv::Clock& reloj);
  ~TVigiaLineas();
  TVigiaLineas(const TVigiaLineas&) = delete;
  TVigiaLineas& operator=(const TVigiaLineas&) = delete;

  // From now on `puerto` is read once per its interval, the first time one interval after the
  // enrolment when nobody else was watched (else at the next reading of the others). False when
  // the watcher cannot run (no thread could be started): the modem then reads its lines itself.
  bool Alta(TPuertoConLineas& puerto);
  // `puerto` is not asked nor woken again; waits for a reading of it under way (a few system
  // calls, never an exchange).
  void Baja(TPuertoConLineas& puerto);
  // An interval changed: the next reading is one new interval after the last one.
  void Despertar() { despertador_.Despertar(); }

 private:
  void Ejecutar();
  void Leer(orv::Clock::Mono ahora);

  orv::Clock& reloj_;
  std::mutex mutex_;
  std::vector<TPuertoConLineas*> puertos_;
  // The last reading, or the enrolment that ended the watcher's idleness.
  orv::Clock::Mono ultima_{};
  bool parar_ = false;
  TDespertador despertador_;
  // Last member: it ends before anything it uses.
  std::thread hilo_;
};
