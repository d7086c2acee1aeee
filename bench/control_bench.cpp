// What one control pass costs once the service runs, and its pieces: the settings
// reload, a log line and the database existence check.
#include <benchmark/benchmark.h>

#include "common/firebird.h"
#include "service/almacen/contactos_bd.h"
#include "service/anfitrion/hilo_control.h"
#include "service/nucleo/config.h"
#include "service/nucleo/log.h"
#include "support/firebird_isolation.h"
#include "support/program_folder.h"

namespace {

// A program folder with its settings and database made by a first pass.
struct Carpeta {
  Carpeta() : log("MAIN") {
    TDependenciasControl deps;
    deps.resolver_ip = [](const std::string&) { return std::string("0.0.0.0"); };
    hilo = std::make_unique<THiloControl>(log, "bench", orv::SystemClock(), deps);
    hilo->ProcesoControl();
  }
  orv::test::ProgramFolder carpeta;
  TFLog log;
  std::unique_ptr<THiloControl> hilo;
};

void BM_ProcesoControl(benchmark::State& state) {
  Carpeta c;
  for (auto _ : state) c.hilo->ProcesoControl();
}
BENCHMARK(BM_ProcesoControl)->Unit(benchmark::kMillisecond);

void BM_ExisteBD(benchmark::State& state) {
  Carpeta c;
  for (auto _ : state) benchmark::DoNotOptimize(ExisteBD());
}
BENCHMARK(BM_ExisteBD)->Unit(benchmark::kMillisecond);

void BM_LeerConfigModem(benchmark::State& state) {
  Carpeta c;
  TConfigModem config;
  for (auto _ : state) LeerConfigModem(config);
}
BENCHMARK(BM_LeerConfigModem)->Unit(benchmark::kMicrosecond);

void BM_LogAdd(benchmark::State& state) {
  Carpeta c;
  for (auto _ : state) c.log.Add("Contacto desde teléfono 600000000 en terminal 611111111");
}
BENCHMARK(BM_LogAdd)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  orv::test::IsolateFromMachineServer();
  orv::PrepareFirebird();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
