#include "service/modem/pasos_vigilancia.h"

#include <algorithm>

int PasosHastaTrabajo(const TCuentasVigilancia& c) {
  const int64_t intervalo = std::max<int64_t>(1, c.intervalo_ms);
  int64_t pasos = std::max<int64_t>(0, c.maximo_ms) / intervalo + 1;
  if (c.trabajo_inmediato) return 1;
  // The step adds one to the count, then runs the check when the count is above the period in
  // ticks: from `cuenta`, that is the (umbral + 1 - cuenta)-th tick.
  for (const TChequeoPeriodico& chequeo : {c.sim, c.cobertura, c.sms}) {
    if (!chequeo.activo) continue;
    const int64_t umbral = std::max<int64_t>(0, chequeo.periodo_ms) / intervalo;
    pasos = std::min(pasos, std::max<int64_t>(1, umbral + 1 - chequeo.cuenta));
  }
  // The first tick k with k * interval >= the time to the report.
  if (c.aviso_ri)
    pasos = std::min(pasos, std::max<int64_t>(1, (c.aviso_ri_ms + intervalo - 1) / intervalo));
  return static_cast<int>(pasos);
}
