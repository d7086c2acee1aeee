// How long a watched terminal's thread may sleep: until the tick at which its step would run
// a check, counted as the step counts.
#include "service/modem/pasos_vigilancia.h"

#include <gtest/gtest.h>

namespace {

TCuentasVigilancia Defecto() {
  // The default settings: a 750 ms tick, coverage every minute, SMS every 50 s, no SIM check.
  TCuentasVigilancia c;
  c.intervalo_ms = 750;
  c.cobertura.activo = true;
  c.cobertura.periodo_ms = 60000;
  c.sms.activo = true;
  c.sms.periodo_ms = 50000;
  return c;
}

TEST(PasosVigilancia, SleepsUntilTheTickOfTheFirstCheckDue) {
  const struct {
    const char* caso;
    void (*cambiar)(TCuentasVigilancia&);
    int pasos;
  } casos[] = {
      // 50000 / 750 = 66: the SMS reading runs at the tick whose count reaches 67.
      {"just after both checks", [](TCuentasVigilancia&) {}, 67},
      {"SMS counted 60 ticks", [](TCuentasVigilancia& c) { c.sms.cuenta = 60; }, 7},
      {"SMS due at the next tick", [](TCuentasVigilancia& c) { c.sms.cuenta = 66; }, 1},
      {"count past its period (a check put off)", [](TCuentasVigilancia& c) { c.sms.cuenta = 999; },
       1},
      // 60000 / 750 = 80: the coverage at 81.
      {"coverage nearer than the SMS",
       [](TCuentasVigilancia& c) {
         c.sms.cuenta = 10;
         c.cobertura.cuenta = 75;
       },
       6},
      {"no SMS reading: coverage alone", [](TCuentasVigilancia& c) { c.sms.activo = false; }, 81},
      {"SIM check every 10 s: 13 ticks, at the 14th",
       [](TCuentasVigilancia& c) {
         c.sim.activo = true;
         c.sim.periodo_ms = 10000;
       },
       14},
      {"SIM check lost its report (999 counted)",
       [](TCuentasVigilancia& c) {
         c.sim.activo = true;
         c.sim.periodo_ms = 10000;
         c.sim.cuenta = 999;
       },
       1},
      {"no check at all: still a step a minute",
       [](TCuentasVigilancia& c) {
         c.sms.activo = false;
         c.cobertura.activo = false;
       },
       81},
      {"a limit of 2 s: the first tick past it", [](TCuentasVigilancia& c) { c.maximo_ms = 2000; },
       3},
      {"work for the next tick", [](TCuentasVigilancia& c) { c.trabajo_inmediato = true; }, 1},
      // A ring line stuck high is reported by the first tick at or past its minute.
      {"stuck RI reported in 10 s: at the 14th tick (10.5 s)",
       [](TCuentasVigilancia& c) {
         c.aviso_ri = true;
         c.aviso_ri_ms = 10000;
       },
       14},
      {"stuck RI reported in 1.5 s: two ticks exactly",
       [](TCuentasVigilancia& c) {
         c.aviso_ri = true;
         c.aviso_ri_ms = 1500;
       },
       2},
      {"stuck RI report overdue",
       [](TCuentasVigilancia& c) {
         c.aviso_ri = true;
         c.aviso_ri_ms = -5000;
       },
       1},
      {"stuck RI reported after the SMS reading",
       [](TCuentasVigilancia& c) {
         c.aviso_ri = true;
         c.aviso_ri_ms = 55000;
       },
       67},
      {"RI low: its last report does not count", [](TCuentasVigilancia& c) { c.aviso_ri_ms = 1; },
       67},
      {"a tick of 2 s: SMS at 26", [](TCuentasVigilancia& c) { c.intervalo_ms = 2000; }, 26},
      {"a tick longer than a minute",
       [](TCuentasVigilancia& c) {
         c.intervalo_ms = 90000;
         c.sms.activo = c.cobertura.activo = false;
       },
       1},
      {"a zero tick is taken as 1 ms",
       [](TCuentasVigilancia& c) {
         c.intervalo_ms = 0;
         c.sms.periodo_ms = 5;
         c.cobertura.activo = false;
       },
       6},
  };
  for (const auto& c : casos) {
    TCuentasVigilancia cuentas = Defecto();
    c.cambiar(cuentas);
    EXPECT_EQ(PasosHastaTrabajo(cuentas), c.pasos) << c.caso;
  }
}

}  // namespace
