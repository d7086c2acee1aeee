// What an upload costs: one EnviarLectura (description fetched, request posted) against the
// platform stub on loopback, and one batch of ten contacts through the send thread with the
// real database.
#include <benchmark/benchmark.h>

#include "common/firebird.h"
#include "service/almacen/contactos_bd.h"
#include "service/envio/WebServiceM2M.h"
#include "service/envio/hilo_envios.h"
#include "service/nucleo/log.h"
#include "support/m2m_stub.h"
#include "support/program_folder.h"

namespace {

using namespace std::chrono;

constexpr char kNs[] = "http://borel.m2m.test/";

// A program folder whose installation "127" + "." + "0.0.1:port" reaches the stub.
struct Entorno {
  Entorno() : stub(Opciones()), log("MAIN") {
    carpeta.WriteFile(
        "_OrvServContactoGSM.ini",
        "[web]\ndominio=0.0.1:" + std::to_string(stub.port()) + "\nns_borel=" + kNs + "\n");
  }
  static orv::test::M2MStub::Options Opciones() {
    orv::test::M2MStub::Options o;
    o.namespaces = {kNs};
    return o;
  }
  orv::test::ProgramFolder carpeta;
  orv::test::M2MStub stub;
  TFLog log;
  TIdentidad identidad{"0A1B2C3D", "127", "BOREL"};
};

void BM_EnviarLectura(benchmark::State& state) {
  Entorno e;
  const TContextoM2M ctx{[&e] { return e.identidad; }, &e.log, {}};
  const orv::DbTimestamp fh = local_days{2024y / 2 / 7} + 7h;
  for (auto _ : state) {
    if (EnviarLectura(ctx, 1, "600333444", "600111222", fh) <= 0)
      state.SkipWithError("upload refused");
  }
}
BENCHMARK(BM_EnviarLectura)->Unit(benchmark::kMillisecond);

void BM_LoteDeDiez(benchmark::State& state) {
  Entorno e;
  {
    TFLog main("MAIN");
    if (!CrearBD(main)) state.SkipWithError("no database");
    CompruebaTablas(main);
  }
  TDependenciasEnvio d;
  d.identidad = [&e] { return e.identidad; };
  d.log_principal = &e.log;
  THiloEnvio hilo(orv::SystemClock(), d);
  const orv::DbTimestamp fh = local_days{2024y / 2 / 7} + 7h;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 10; ++i)
      InsertarContacto(TContacto{"COM3", "600111222", "600333444", fh + seconds{i}, 1});
    state.ResumeTiming();
    hilo.ProcesoEnvio();
  }
}
BENCHMARK(BM_LoteDeDiez)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
