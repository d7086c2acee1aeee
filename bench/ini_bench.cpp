// Reading a settings file of the largest size accepted (1 MiB): one load and the sixteen
// [modem] lookups of LeerConfigModem, through IniFile alone and through the service's reader.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "common/ini_file.h"
#include "service/nucleo/config.h"
#include "support/program_folder.h"

namespace {

const char* const kClavesModem[] = {
    "max_intentos_conexion",
    "comm_baudios",
    "intervalo_aut",
    "retardo_at",
    "plazo_sms",
    "check_control_cobertura",
    "mincobertura",
    "minutos_cobertura",
    "check_no_creg",
    "Check_reconex",
    "Check_rx_mensajes",
    "check_nodesvios",
    "Check_descolgar",
    "check_sim",
    "segundos_sim",
    "debug",
};

// An ini file of just under the size limit as a long-lived installation may have it: many
// sections of terminals with their keys and comments, one very long line (a pasted list of
// numbers), and [modem] at the end. With `notas`, a block of pasted notes (lines without "=")
// and headers without "]" come first: a reader that looked for "=" or "]" past the end of each
// line crossed the rest of the file from every one of them.
std::string IniGrande(bool notas) {
  std::string t = "[general]\nnserie=S123\nemail=alertas@example.com\nversion=1.0.0.0\n\n";
  if (notas) {
    for (int i = 0; i < 6000; ++i) {
      t += "nota " + std::to_string(i) + " revisada por el tecnico de guardia\n";
    }
    for (int i = 0; i < 2000; ++i) t += "[pendiente " + std::to_string(i) + "\n";
    t += "\n";
  }
  t += "[historial]\n; numeros atendidos\nlista=";
  const size_t inicio = t.size();
  for (int n = 600000000; t.size() - inicio < (256 << 10); ++n) t += std::to_string(n) + ";";
  t += "\n\n";

  std::string modem = "[modem]\n";
  for (const char* clave : kClavesModem) modem += std::string(clave) + "=1\n";
  modem += "puertos_excluir=COM1\n";

  for (int e = 0; t.size() + 400 + modem.size() < orv::kIniFileMaxSize; ++e) {
    const std::string n = std::to_string(e);
    t += "[terminal_" + n + "]\n; alta del terminal " + n + "\nnombre = Terminal " + n +
         "\nnumero=6" + std::to_string(10000000 + e) + "\npuerto=/dev/ttyUSB" + n +
         "\nactivo=1\nprioridad=" + std::to_string(e % 5) + "\nzona = norte\nnotas=\n\n";
  }
  t += modem;
  if (t.size() > orv::kIniFileMaxSize) throw std::logic_error("ini del banco demasiado grande");
  return t;
}

void Etiqueta(benchmark::State& state) {
  state.SetLabel(state.range(0) ? "con notas sin '=' ni ']'" : "realista");
}

// What the control thread does per pass: read the file once and look up every [modem] key.
void BM_CargarYBuscar(benchmark::State& state) {
  orv::test::ProgramFolder carpeta;
  carpeta.WriteFile("_OrvServContactoGSM.ini", IniGrande(state.range(0) != 0));
  const orv::IniFile ini(carpeta.Ini());
  for (auto _ : state) {
    const orv::IniDocument doc = ini.Load();
    int32_t suma = 0;
    for (const char* clave : kClavesModem) suma += doc.ReadInteger("modem", clave, 0);
    if (suma != static_cast<int32_t>(std::size(kClavesModem)))
      state.SkipWithError("falta una clave");
    benchmark::DoNotOptimize(suma);
  }
  Etiqueta(state);
}
BENCHMARK(BM_CargarYBuscar)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The service's own reader on that file (every key present: nothing is written back).
void BM_LeerConfigModemGrande(benchmark::State& state) {
  orv::test::ProgramFolder carpeta;
  carpeta.WriteFile("_OrvServContactoGSM.ini", IniGrande(state.range(0) != 0));
  TConfigModem config;
  for (auto _ : state) LeerConfigModem(config);
  if (!config.debug) state.SkipWithError("no se leyó [modem]");
  Etiqueta(state);
}
BENCHMARK(BM_LeerConfigModemGrande)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Only the parse: the text is already in memory.
void BM_Indexar(benchmark::State& state) {
  const std::string texto = IniGrande(state.range(0) != 0);
  for (auto _ : state) {
    const orv::IniDocument doc(texto);
    benchmark::DoNotOptimize(doc.SectionExists("modem"));
  }
  Etiqueta(state);
}
BENCHMARK(BM_Indexar)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
