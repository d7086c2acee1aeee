// How many of its ticks a watched terminal may sleep through: the watched state counts its
// periodic checks (SIM, coverage, SMS readings) in ticks of `intervalo_aut`, and a tick that
// only counts does nothing a terminal could tell (the status lines, when the port has them,
// are watched meanwhile by the port itself or by the line watcher). The thread sleeps until the
// tick at which a check comes due, and the ticks slept through are counted as if they had run.
#pragma once

#include <cstdint>

// One periodic check: whether it runs, its period in milliseconds, and the ticks counted so far.
struct TChequeoPeriodico {
  bool activo = false;
  int64_t periodo_ms = 0;
  int64_t cuenta = 0;
};

struct TCuentasVigilancia {
  int64_t intervalo_ms = 1;  // the thread's tick
  // The longest sleep whatever the checks: a step at the first tick past it.
  int64_t maximo_ms = 60000;
  TChequeoPeriodico sim, cobertura, sms;
  // A ring indicator line stuck high is reported by the first tick at least this long after
  // the start of the sleep (it may be past already).
  bool aviso_ri = false;
  int64_t aviso_ri_ms = 0;
  // Something the next tick does anyway (a number or operator still to read, a message
  // announced, a ring, an operation's watchdog armed).
  bool trabajo_inmediato = false;
};

// The ticks from now to the first one that does more than count (at least 1): a check is due
// at the tick whose count passes its period in ticks (period / interval), as the watched
// state's step finds it.
int PasosHastaTrabajo(const TCuentasVigilancia& c);
