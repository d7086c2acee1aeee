#include "service/modem/pasos_vigilancia.h"

#include <algorithm>

int PasosHastaTrabajo(const TCuentasVigilancia& c) {
  const int64_t intervalo = std::max<int64_t>(1, c.intervalo_ms);
  int64_t pasos = std::max<int64_t>(0, c.maximo_ms) / intervalo + 1;
  if (c.trabajo_inmediato) return 1;
  // The step adds one to the count, then runs the check when the count is above the period in
  // ticks: from `cuenta`, that is the (umbral + 1 - cuenta)-th tick.
  const auto hasta = [&](bool activo, int64_t periodo_ms, int64_t cuenta) {
    if (!activo) return;
    const int64_t umbral = std::max<int64_t>(0, periodo_ms) / intervalo;
    pasos = std::min(pasos, std::max<int64_t>(1, umbral + 1 - cuenta));
  };
  hasta(c.sim, c.periodo_sim_ms, c.cuenta_sim);
  hasta(c.cobertura, c.periodo_cobertura_ms, c.cuenta_cobertura);
  hasta(c.sms, c.periodo_sms_ms, c.cuenta_sms);
  // The first tick k with k * interval >= the time to the report.
  if (c.aviso_ri)
    pasos = std::min(pasos, std::max<int64_t>(1, (c.aviso_ri_ms + intervalo - 1) / intervalo));
  return static_cast<int>(pasos);
}
