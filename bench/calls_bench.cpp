// Measures the service end to end, with simulated terminals on pseudo-terminals: ring-to-row
// latency, the idle cost of watched modems, and a burst of simultaneous calls while this
// process polls the database. The service and the poller share data.fdb through a private
// Firebird server, as the service and the viewer do on a real machine; "embebido" runs the
// service on its embedded engine instead (the poller then opens the file embedded too, the
// set-up that lost rows), "ambos" runs both, one after the other, for a side-by-side figure.
// Run by hand (it takes several minutes); figures go to bench/README.md.
//
//   calls_bench [calls=50] [idle_seconds=60] [todo|rafaga: only the 32-modem burst]
//               [poll_ms=2] [servidor|embebido|ambos]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "common/firebird.h"
#include "support/child_process.h"
#include "support/firebird_isolation.h"
#include "support/firebird_server.h"
#include "support/program_folder.h"
#include "support/simulator_client.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using orv::test::ChildProcess;
using orv::test::FirebirdServer;
using orv::test::ProgramFolder;
using orv::test::SimulatorClient;
using orv::test::WaitUntil;

// How often the database is polled for new rows.
int sondeo_ms = 2;

std::string Puerto(int i) {
  return "COM" + std::to_string(2 + i);
}
std::string Propio(int i) {
  return "6000000" + std::to_string(10 + i);
}

// Whether the service and the poller meet in a Firebird server.
bool por_servidor = true;

// A program folder with the service driving `n` simulated SIMCOM terminals in state 2.
class Instalacion {
 public:
  explicit Instalacion(int n) {
    std::filesystem::copy_file(ORV_SERVICE_BINARY, carpeta.path() / "_OrvServContactoGSM");
    std::string ini = "[puertos]\n";
    for (int i = 0; i < n; ++i) {
      sims.push_back(std::make_unique<SimulatorClient>(
          ORV_SIMULATOR_BINARY,
          std::vector<std::string>{"--maker", "simcom", "--own-number", Propio(i)}));
      ini += Puerto(i) + "=" + sims.back()->LinkPath() + "\n";
    }
    carpeta.WriteFile("_OrvServContactoGSM.ini", ini);
    if (por_servidor) {
      servidor = std::make_unique<FirebirdServer>();
      servidor->ServeProgramFolder(carpeta.path());
    }
    servicio = std::make_unique<ChildProcess>(
        std::vector<std::string>{(carpeta.path() / "_OrvServContactoGSM").string()});
    for (int i = 0; i < n; ++i) {
      const std::string conectado = "[2] TERMINAL CONECTADO. " + Propio(i) + " MOVISTAR";
      if (!WaitUntil(
              [&] {
                const auto l = carpeta.LogLines(Puerto(i));
                return std::find(l.begin(), l.end(), conectado) != l.end();
              },
              120s))
        throw std::runtime_error(Puerto(i) + " did not reach the watched state");
    }
  }
  ~Instalacion() {
    servicio->Signal(SIGTERM);
    servicio->Wait(20s);
  }

  orv::DbConnectParams Base() const {
    const std::filesystem::path datos = carpeta.path() / "data.fdb";
    if (servidor) return servidor->Params(datos);
    orv::DbConnectParams p;
    p.database = datos.string();
    p.password = "masterkey";
    return p;
  }

  // While the service holds the embedded file alone, this process cannot open it: the row
  // count is then unknown (-1) and polled again.
  int64_t Filas() {
    try {
      auto con = orv::DbConnection::Connect(Base());
      return orv::AsInt64(con.Query("select count(*) from contactos").at(0).at(0));
    } catch (const orv::DbError&) {
      if (servidor) throw;
      return -1;
    }
  }

  std::map<std::string, int64_t> PorLlamante() {
    auto con = orv::DbConnection::Connect(Base());
    std::map<std::string, int64_t> r;
    for (const auto& fila : con.Query("select tel, count(*) from contactos group by tel"))
      r[orv::AsString(fila.at(0))] = orv::AsInt64(fila.at(1));
    return r;
  }

  // Waits until the table holds `n` rows; the time it took, or a negative time on time-out.
  std::chrono::duration<double, std::milli> EsperarFilas(int64_t n, Steady::time_point desde) {
    while (Steady::now() - desde < 60s) {
      if (Filas() >= n) return Steady::now() - desde;
      std::this_thread::sleep_for(std::chrono::milliseconds(sondeo_ms));
    }
    return std::chrono::milliseconds(-1);
  }

  // CPU seconds used by the service so far and its resident memory in KiB.
  std::pair<double, long> Consumo() const {
    std::ifstream stat("/proc/" + std::to_string(servicio->pid()) + "/stat");
    std::string texto((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream campos(texto.substr(texto.rfind(')') + 2));
    std::vector<std::string> c((std::istream_iterator<std::string>(campos)), {});
    const double cpu = (std::stod(c.at(11)) + std::stod(c.at(12))) / ::sysconf(_SC_CLK_TCK);
    std::ifstream status("/proc/" + std::to_string(servicio->pid()) + "/status");
    long rss = 0;
    for (std::string l; std::getline(status, l);)
      if (l.rfind("VmRSS:", 0) == 0) rss = std::stol(l.substr(6));
    return {cpu, rss};
  }

  ProgramFolder carpeta;
  std::unique_ptr<FirebirdServer> servidor;  // before the service: it goes after it
  std::vector<std::unique_ptr<SimulatorClient>> sims;
  std::unique_ptr<ChildProcess> servicio;
};

double Percentil(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.at(static_cast<size_t>(p * (v.size() - 1) + 0.5));
}

void Latencia(int llamadas) {
  Instalacion inst(1);
  std::vector<double> ms;
  for (int i = 0; i < llamadas; ++i) {
    int64_t antes = -1;
    while ((antes = inst.Filas()) < 0) std::this_thread::sleep_for(1ms);
    const auto t0 = Steady::now();
    inst.sims[0]->Ring("60055" + std::to_string(1000 + i));
    const auto t = inst.EsperarFilas(antes + 1, t0);
    if (t.count() < 0) throw std::runtime_error("a call was not stored");
    ms.push_back(t.count());
    std::this_thread::sleep_for(300ms);
  }
  std::printf("ring to committed row, %d calls: median %.0f ms, p95 %.0f ms, max %.0f ms\n",
              llamadas, Percentil(ms, 0.5), Percentil(ms, 0.95), Percentil(ms, 1.0));
}

void Reposo(int modems, int segundos) {
  Instalacion inst(modems);
  const auto [cpu0, rss0] = inst.Consumo();
  std::this_thread::sleep_for(std::chrono::seconds(segundos));
  const auto [cpu1, rss1] = inst.Consumo();
  std::printf("idle, %2d modems in state 2 for %d s: CPU %.2f %%, resident memory %ld KiB\n",
              modems, segundos, 100.0 * (cpu1 - cpu0) / segundos, rss1);
  if (modems == 32) {
    int64_t antes = -1;
    while ((antes = inst.Filas()) < 0) std::this_thread::sleep_for(1ms);
    const auto t0 = Steady::now();
    for (int i = 0; i < modems; ++i) inst.sims[i]->Ring("60077" + std::to_string(1000 + i));
    const auto t = inst.EsperarFilas(antes + modems, t0);
    auto por = inst.PorLlamante();
    int una_vez = 0;
    for (int i = 0; i < modems; ++i) {
      const int64_t veces = por["60077" + std::to_string(1000 + i)];
      una_vez += veces == 1;
      if (veces != 1) {
        std::printf("  %s stored %lld times; its log ends:\n", Puerto(i).c_str(),
                    static_cast<long long>(veces));
        const auto l = inst.carpeta.LogLines(Puerto(i));
        for (size_t k = l.size() > 25 ? l.size() - 25 : 0; k < l.size(); ++k)
          std::printf("    %s\n", l[k].c_str());
      }
    }
    std::printf(
        "32 modems ringing at once: %d of 32 calls stored exactly once, last row after "
        "%.0f ms\n",
        una_vez, t.count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Neither the service nor this process may meet a Firebird server of the machine.
  orv::test::IsolateFromMachineServer();
  orv::PrepareFirebird();
  const int llamadas = argc > 1 ? std::atoi(argv[1]) : 50;
  const int segundos = argc > 2 ? std::atoi(argv[2]) : 60;
  const bool solo_rafaga = argc > 3 && std::string(argv[3]) == "rafaga";
  if (argc > 4) sondeo_ms = std::atoi(argv[4]);
  const std::string modo = argc > 5 ? argv[5] : "servidor";
  std::vector<bool> modos;
  if (modo == "servidor" || modo == "ambos") modos.push_back(true);
  if (modo == "embebido" || modo == "ambos") modos.insert(modos.begin(), false);
  if (modos.empty()) {
    std::fprintf(stderr, "calls_bench: the fifth argument is servidor, embebido or ambos\n");
    return 2;
  }
  try {
    for (const bool servidor : modos) {
      por_servidor = servidor;
      std::printf("== %s ==\n", servidor ? "through a Firebird server" : "embedded engine");
      if (solo_rafaga) {
        Reposo(32, segundos);
        continue;
      }
      Latencia(llamadas);
      for (int n : {1, 8, 32}) Reposo(n, segundos);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "calls_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
