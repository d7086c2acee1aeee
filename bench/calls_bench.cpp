// Measures the service end to end, with simulated terminals on pseudo-terminals: ring-to-row
// latency, the idle cost of watched modems (whole process and thread by thread), a burst of
// simultaneous calls while this process polls the database, and how long a port takes from
// the service's start to the watched state. The service and the poller share data.fdb through
// a private Firebird server, as the service and the viewer do on a real machine; "embebido"
// runs the service on its embedded engine instead (the poller then opens the file embedded
// too, the set-up that lost rows), "ambos" runs both, one after the other, for a side-by-side
// figure. Run by hand (it takes several minutes); figures go to bench/README.md.
//
//   calls_bench [calls=50] [idle_seconds=60] [what=todo] [poll_ms=2] [servidor|embebido|ambos]
//               [burst=32] [idle_terminals=1,8,32] [network=0]
//
// what: "todo" is latencia,reposo,rafaga; otherwise a comma-separated list of
//   latencia  ring to committed row, `calls` calls on one terminal
//   reposo    idle cost for each count of idle_terminals, `idle_seconds` in the watched state
//   rafaga    `burst` terminals ringing at once, after their idle figure: in the idle start of
//             that many terminals when reposo has one, else in a start of its own (idle
//             figure first unless idle_seconds is 0); rows stored once, lost, stored twice,
//             and each call's ring to its row
//   apertura  only the opening figures, one start of the service for each idle_terminals count
//   smsd      only the peer: smsd (smstools) idle on one simulated terminal for `idle_seconds`
//             (bench/peer_smsd.h); reposo for one terminal also measures it, right after ours
//   corte     a terminal behind ser2net and a local one: ser2net stopped for 20 s and started
//             again; how soon the terminal is found and watched again and its next call stored,
//             and the local terminal's call during the outage
// network: terminals behind ser2net (support/ser2net.h: 4.x, an RFC 2217 accepter on loopback
//   in front of the simulator's pseudo-terminal), named in [puertos] by their rfc2217:// text.
//   With it, latencia rings `calls` calls on a terminal behind ser2net and as many on a local
//   one in the same start, alternately, and shows both figures side by side; reposo puts that
//   many of each count's terminals behind ser2net (the others local) and shows the modem
//   threads' cost by kind of terminal, and ser2net's own. ORV_BENCH_SER2NET_OPTIONS adds options
//   to ser2net's connections ("chardelay: false").
// Idle CPU is a share of one core: "ticks" from the process's own count (as top shows it),
// "scheduler" the sum of its threads' time on a processor in nanoseconds; with two counts or
// more, what each further terminal costs. Context switches per second tell a thread that
// wakes too often.
// Every start of the service also prints its opening figures: from the service's start, and
// from the port's first log line (the modem made), to its "[2] TERMINAL CONECTADO" line; every
// stop, the time from SIGTERM to its end. Resident memory is VmRSS and its anonymous part
// (RssAnon), with what each further terminal adds from the smallest count of the run.
// A service names its ports COM2 to COM99: more than 98 terminals run as several services on
// the machine (the fewest that hold them, the terminals shared evenly), measured together.
// ORV_BENCH_ANTES=<another build of _OrvServContactoGSM> measures that one ("before") and this
// build's ("after") one after the other for each figure, in the same run. The run ends with
// its figures in one table, in the form bench/README.md keeps them.
//
// Threads: the main thread is the one whose id is the process id. Where the service names its
// threads (control, envios, modem COMn), they are summed up by their name's first word and the
// control thread is the one named so; where it does not, the control thread is the first one
// made after the main thread (the service starts it before anything else). Where gdb is
// installed, each thread is also shown with the function it runs (gdb attaches once, after the
// measured period), and the threads are summed up by it too: the modems' threads are the ones
// running the modem's loop, the two threads of libfbclient are the database client's.
//
//   calls_bench 30 60 todo 2 servidor 64          # latency, idle 1/8/32, 64 ringing at once
//   calls_bench 1 0 apertura 2 servidor 32 1,8,32 # opening only
//   ORV_BENCH_ANTES=<program> calls_bench 30 60 todo 2 servidor 128 1,32,128
//   calls_bench 20 60 latencia,reposo 2 servidor 32 32 16   # network beside local: 20 calls
//                                                           # each; 16 + 16 idle
//   calls_bench 1 0 corte                         # ser2net stopped for 20 s
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "bench_support.h"
#include "common/firebird.h"
#include "peer_smsd.h"
#include "support/child_process.h"
#include "support/firebird_isolation.h"
#include "support/firebird_server.h"
#include "support/program_folder.h"
#include "support/ser2net.h"
#include "support/simulator_client.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using orv::bench::Percentil;
using orv::test::ChildProcess;
using orv::test::FirebirdServer;
using orv::test::ProgramFolder;
using orv::test::SimulatorClient;

// How often the database is polled for new rows.
int sondeo_ms = 2;
// How often the logs are read while the ports open.
constexpr auto kSondeoLog = 10ms;

std::string Puerto(int i) {
  return "COM" + std::to_string(2 + i);
}
std::string Propio(int i) {
  return "6000000" + std::to_string(10 + i);
}

// Whether the service and the poller meet in a Firebird server.
bool por_servidor = true;

std::string LeerTodo(const std::filesystem::path& ruta) {
  return orv::test::ReadWholeFile(ruta);
}

// One thread of the service as /proc shows it at one moment.
struct Hilo {
  std::string nombre;
  unsigned long long creado = 0;  // clock ticks after boot
  double cpu_s = 0;               // user + system, from the tick counts
  double cpu_ns = -1;             // time on a processor from the scheduler, when it keeps it
  long voluntarios = 0;
  long forzados = 0;
};

std::map<pid_t, Hilo> Hilos(pid_t pid) {
  std::map<pid_t, Hilo> r;
  const std::filesystem::path tareas = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tareas, ec)) {
    // A thread may end while it is read: what is missing is left out.
    try {
      Hilo h;
      const std::string stat = LeerTodo(e.path() / "stat");
      if (stat.empty()) continue;
      std::istringstream campos(stat.substr(stat.rfind(')') + 2));
      std::vector<std::string> c((std::istream_iterator<std::string>(campos)), {});
      h.cpu_s = (std::stod(c.at(11)) + std::stod(c.at(12))) / ::sysconf(_SC_CLK_TCK);
      h.creado = std::stoull(c.at(19));
      h.nombre = LeerTodo(e.path() / "comm");
      while (!h.nombre.empty() && h.nombre.back() == '\n') h.nombre.pop_back();
      std::istringstream sched(LeerTodo(e.path() / "schedstat"));
      if (double ns; sched >> ns) h.cpu_ns = ns;
      std::istringstream status(LeerTodo(e.path() / "status"));
      for (std::string l; std::getline(status, l);) {
        if (l.rfind("voluntary_ctxt_switches:", 0) == 0) h.voluntarios = std::stol(l.substr(24));
        if (l.rfind("nonvoluntary_ctxt_switches:", 0) == 0) h.forzados = std::stol(l.substr(27));
      }
      r[static_cast<pid_t>(std::stol(e.path().filename().string()))] = h;
    } catch (const std::exception&) {
    }
  }
  return r;
}

// The whole process at one moment.
struct Memoria {
  double cpu_s = 0;        // CPU seconds from its tick counts, ended threads included
  long residente_kib = 0;  // VmRSS
  long anonima_kib = 0;    // RssAnon
  long descriptores = 0;   // open file descriptors
};

Memoria Proceso(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string stat = LeerTodo(dir + "/stat");
  std::istringstream campos(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> c((std::istream_iterator<std::string>(campos)), {});
  Memoria m;
  m.cpu_s = (std::stod(c.at(11)) + std::stod(c.at(12))) / ::sysconf(_SC_CLK_TCK);
  std::istringstream status(LeerTodo(dir + "/status"));
  for (std::string l; std::getline(status, l);) {
    if (l.rfind("VmRSS:", 0) == 0) m.residente_kib = std::stol(l.substr(6));
    if (l.rfind("RssAnon:", 0) == 0) m.anonima_kib = std::stol(l.substr(8));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++m.descriptores;
  return m;
}

// What each thread runs: the outermost function of its stack that is the program's or a
// library's own, past the C and C++ libraries' thread start (gdb attaches for a moment, after
// the measured period). Empty when gdb is not there.
std::map<pid_t, std::string> FuncionesDeHilos(pid_t pid) {
  std::map<pid_t, std::string> r;
  bool hay_gdb = false;
  {
    std::istringstream ruta(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string d; std::getline(ruta, d, ':');)
      hay_gdb = hay_gdb || (!d.empty() && ::access((d + "/gdb").c_str(), X_OK) == 0);
  }
  if (!hay_gdb) return r;
  const std::string orden =
      "gdb -nx -p " + std::to_string(pid) + " -batch -ex 'thread apply all bt' 2>/dev/null";
  FILE* salida = ::popen(orden.c_str(), "r");
  if (!salida) return r;
  std::string texto;
  char bloque[4096];
  for (size_t n; (n = std::fread(bloque, 1, sizeof bloque, salida)) > 0;) texto.append(bloque, n);
  ::pclose(salida);

  const auto funcion = [](const std::string& marco) {
    // "#7  0x... in TModem::Ejecutar() ()", "#2  0x... in main ()",
    // "#5  0x... in ?? () from /lib/x86_64-linux-gnu/libfbclient.so.2"
    std::string f = marco.substr(marco.find_first_of(' ') + 1);
    f.erase(0, f.find_first_not_of(' '));
    if (const auto en = f.find(" in "); f.rfind("0x", 0) == 0 && en != std::string::npos)
      f.erase(0, en + 4);
    if (f.rfind("?? ", 0) == 0) {
      const auto de = f.find(" from ");
      return de == std::string::npos ? std::string("??") : f.substr(f.rfind('/') + 1);
    }
    const auto at = f.find(" at ");
    if (at != std::string::npos) f.erase(at);
    // The frame's own arguments, then the parameter list of the name.
    for (int k = 0; k < 2; ++k) {
      while (!f.empty() && f.back() == ' ') f.pop_back();
      if (f.size() > 6 && f.compare(f.size() - 6, 6, " const") == 0) f.erase(f.size() - 6);
      if (f.empty() || f.back() != ')') break;
      int nivel = 0;
      size_t i = f.size();
      while (i-- > 0) {
        if (f[i] == ')') ++nivel;
        if (f[i] == '(' && --nivel == 0) break;
      }
      if (i == std::string::npos || i == 0) break;
      f.erase(i);
    }
    return f;
  };
  const auto de_arranque = [](const std::string& f) {
    return f.empty() || f == "??" || f == "clone" || f == "clone3" || f == "start_thread" ||
           f == "_start" || f.rfind("__libc", 0) == 0 || f.rfind("std::", 0) == 0 ||
           f.rfind("libc.so", 0) == 0 || f.rfind("libstdc++", 0) == 0;
  };
  pid_t tid = 0;
  std::vector<std::string> marcos;
  const auto cerrar = [&] {
    if (tid == 0) return;
    for (auto it = marcos.rbegin(); it != marcos.rend(); ++it)
      if (!de_arranque(*it)) {
        r[tid] = *it;
        break;
      }
    marcos.clear();
  };
  std::istringstream lineas(texto);
  for (std::string l; std::getline(lineas, l);) {
    if (l.rfind("Thread ", 0) == 0) {
      cerrar();
      const auto lwp = l.find("(LWP ");
      tid = lwp == std::string::npos ? 0 : static_cast<pid_t>(std::atol(l.c_str() + lwp + 5));
    } else if (tid != 0 && l.rfind("#", 0) == 0) {
      marcos.push_back(funcion(l));
    }
  }
  cerrar();
  return r;
}

// ORV_BENCH_SER2NET_OPTIONS: options of every ser2net connection, separated by ";"
// ("chardelay: false": ser2net forwards what the terminal sends at once, instead of waiting the
// time of two characters, at least 1 ms, after each).
std::vector<std::string> OpcionesSer2net() {
  std::vector<std::string> r;
  const char* texto = std::getenv("ORV_BENCH_SER2NET_OPTIONS");
  std::istringstream in(texto ? texto : "");
  for (std::string o; std::getline(in, o, ';');)
    if (!o.empty()) r.push_back(o);
  return r;
}

// The service names its ports COM2 to COM99 (a stored contact keeps five characters of its
// port's name): past 98 terminals the machine runs several services, each in a program folder
// of its own, all through the one Firebird server, as several installations share the
// machine's server.
constexpr int kTerminalesPorServicio = 98;

// The service's program the bench runs: the one built beside it, or another one (an earlier
// build, for a before-and-after in one run).
std::filesystem::path programa;

// Program folders with the service (the shipped build) driving `n` simulated SIMCOM terminals
// in state 2: one service, or as few as hold them, sharing the terminals evenly.
class Instalacion {
 public:
  explicit Instalacion(int n, int en_red = 0)
      : servidor(por_servidor ? std::make_unique<FirebirdServer>() : nullptr), en_red_(en_red) {
    const int k = (n + kTerminalesPorServicio - 1) / kTerminalesPorServicio;
    for (int j = 0, primero = 0; j < k; ++j) {
      const int cuantos = n / k + (j < n % k ? 1 : 0);
      servicios.push_back({std::make_unique<orv::test::ServiceInstallation>(
                               orv::test::ServiceBuild::kShipped, servidor.get()),
                           primero, cuantos});
      if (!programa.empty())
        std::filesystem::copy_file(programa, servicios.back().instalacion->folder.Service(),
                                   std::filesystem::copy_options::overwrite_existing);
      primero += cuantos;
    }
    std::vector<orv::test::Ser2net::Line> lineas;
    for (int i = 0; i < n; ++i) {
      sims.push_back(std::make_unique<SimulatorClient>(
          ORV_SIMULATOR_BINARY,
          std::vector<std::string>{"--maker", "simcom", "--own-number", Propio(i)}));
      if (i < en_red)
        lineas.push_back(
            {std::filesystem::canonical(sims.back()->LinkPath()), "115200n81", OpcionesSer2net()});
    }
    if (!lineas.empty()) {
      ser2net = std::make_unique<orv::test::Ser2net>(lineas);
      if (!ser2net->Start())
        throw std::runtime_error("ser2net did not start; see " + ser2net->LogPath().string());
    }
    std::vector<std::string> inis(k, "[puertos]\n");
    for (int i = 0; i < n; ++i)
      inis[ServicioDe(i)] +=
          PuertoDe(i) + "=" + (i < en_red ? ser2net->Url(i) : sims[i]->LinkPath()) + "\n";
    // ORV_BENCH_DEBUG=1 keeps the whole AT dialogue in the modems' logs, to see where time goes.
    if (const char* d = std::getenv("ORV_BENCH_DEBUG"); d && std::string(d) == "1")
      for (auto& ini : inis) ini += "[modem]\ndebug=1\n";
    if (k > 1)
      std::printf(
          "%d terminals: %d services on the machine (each takes COM2 to COM99), %d to %d "
          "terminals each\n",
          n, k, servicios.back().cuantos, servicios.front().cuantos);
    const auto inicio = Steady::now();
    for (int j = 0; j < k; ++j) servicios[j].instalacion->Start(inis[j]);
    EsperarApertura(n, inicio);
  }
  // The stop, from the signal to the program's end, as the unit's stop waits for it.
  ~Instalacion() {
    for (auto& s : servicios) {
      const auto inicio = Steady::now();
      const int rc = s.instalacion->Stop(20s);
      std::printf("stop, %2d terminals: %.2f s from SIGTERM to the end (exit status %d)\n",
                  s.cuantos, std::chrono::duration<double>(Steady::now() - inicio).count(), rc);
    }
    std::fflush(stdout);
  }

  // While a service holds its embedded file alone, this process cannot open it: the row
  // count is then unknown (-1) and polled again.
  int64_t Filas() {
    int64_t total = 0;
    for (const auto& s : servicios) {
      try {
        auto con = s.instalacion->Connect();
        total += orv::AsInt64(con.Query("select count(*) from contactos").at(0).at(0));
      } catch (const orv::DbError&) {
        if (servidor) throw;
        return -1;
      }
    }
    return total;
  }

  // Rows by caller, over every service; what an embedded file held by its service keeps is
  // left out.
  std::map<std::string, int64_t> PorLlamante() {
    std::map<std::string, int64_t> r;
    for (const auto& s : servicios) {
      try {
        auto con = s.instalacion->Connect();
        for (const auto& fila : con.Query("select tel, count(*) from contactos group by tel"))
          r[orv::AsString(fila.at(0))] += orv::AsInt64(fila.at(1));
      } catch (const orv::DbError&) {
        if (servidor) throw;
      }
    }
    return r;
  }

  // Waits until the tables hold `n` rows; the time it took, or a negative time on time-out.
  Ms EsperarFilas(int64_t n, Steady::time_point desde) {
    while (Steady::now() - desde < 60s) {
      if (Filas() >= n) return Steady::now() - desde;
      std::this_thread::sleep_for(std::chrono::milliseconds(sondeo_ms));
    }
    return std::chrono::milliseconds(-1);
  }

  std::vector<pid_t> pids() const {
    std::vector<pid_t> r;
    for (const auto& s : servicios) r.push_back(s.instalacion->Process().pid());
    return r;
  }
  int NumServicios() const { return static_cast<int>(servicios.size()); }

  // Terminal `i` (0 to n - 1): the service that drives it, its port's name there, that
  // service's folder.
  int ServicioDe(int i) const {
    for (size_t j = 0; j < servicios.size(); ++j)
      if (i < servicios[j].primero + servicios[j].cuantos) return static_cast<int>(j);
    throw std::out_of_range("no such terminal");
  }
  std::string PuertoDe(int i) const { return Puerto(i - servicios[ServicioDe(i)].primero); }
  const ProgramFolder& Carpeta(int i) const { return servicios[ServicioDe(i)].instalacion->folder; }

  // For each terminal, from the services' start: its port's first log line and its watched
  // state.
  std::vector<Ms> creado, vigilado;

  // Whether terminal `i` is behind ser2net.
  bool EnRed(int i) const { return ser2net && i < static_cast<int>(sims.size()) && i < en_red_; }

  std::unique_ptr<FirebirdServer> servidor;  // before the services: it goes after them
  std::vector<std::unique_ptr<SimulatorClient>> sims;
  std::unique_ptr<orv::test::Ser2net> ser2net;  // in front of the first terminals, when any

 private:
  int en_red_ = 0;
  struct Servicio {
    std::unique_ptr<orv::test::ServiceInstallation> instalacion;
    int primero = 0, cuantos = 0;  // its terminals
  };
  std::vector<Servicio> servicios;

  // Reads the ports' logs until every terminal is watched; throws if one is not in time.
  void EsperarApertura(int n, Steady::time_point inicio) {
    creado.assign(n, Ms(-1));
    vigilado.assign(n, Ms(-1));
    int faltan = n;
    const auto limite = inicio + 120s + n * 1s;
    while (faltan > 0) {
      std::map<int, std::filesystem::path> ficheros;
      for (int i = 0; i < n; ++i)
        if (vigilado[i].count() < 0)
          if (auto f = orv::bench::LogDePuerto(Carpeta(i).Logs(), PuertoDe(i)); !f.empty())
            ficheros[i] = std::move(f);
      const Ms ahora = Steady::now() - inicio;
      for (const auto& [i, fichero] : ficheros) {
        if (vigilado[i].count() >= 0) continue;
        const std::string texto = LeerTodo(fichero);
        if (texto.empty()) continue;
        if (creado[i].count() < 0) creado[i] = ahora;
        if (texto.find(orv::bench::LineaVigilado(Propio(i))) != std::string::npos) {
          vigilado[i] = ahora;
          --faltan;
        }
      }
      if (faltan == 0) break;
      if (Steady::now() > limite) {
        for (int i = 0; i < n; ++i)
          if (vigilado[i].count() < 0)
            throw std::runtime_error(PuertoDe(i) + " did not reach the watched state");
      }
      std::this_thread::sleep_for(kSondeoLog);
    }
    std::vector<double> desde_inicio, desde_creado;
    for (int i = 0; i < n; ++i) {
      desde_inicio.push_back(vigilado[i].count());
      desde_creado.push_back((vigilado[i] - creado[i]).count());
    }
    std::printf(
        "opening, %2d terminals to state 2: from the service's start median %.2f s, last "
        "%.2f s; from the port's first log line median %.2f s, max %.2f s\n",
        n, Percentil(desde_inicio, 0.5) / 1000, Percentil(desde_inicio, 1.0) / 1000,
        Percentil(desde_creado, 0.5) / 1000, Percentil(desde_creado, 1.0) / 1000);
    std::fflush(stdout);
  }
};

// Ring to committed row, `llamadas` calls; with `red`, as many on a terminal behind ser2net
// (COM2) as on a local one (COM3) in the same start, one after the other in turn.
void Latencia(int llamadas, bool red) {
  Instalacion inst(red ? 2 : 1, red ? 1 : 0);
  const int terminales = red ? 2 : 1;
  std::vector<std::vector<double>> ms(terminales);
  for (int i = 0; i < llamadas * terminales; ++i) {
    const int t = i % terminales;
    int64_t antes = -1;
    while ((antes = inst.Filas()) < 0) std::this_thread::sleep_for(1ms);
    const auto t0 = Steady::now();
    inst.sims[t]->Ring("60055" + std::to_string(1000 + i));
    const auto tiempo = inst.EsperarFilas(antes + 1, t0);
    if (tiempo.count() < 0) throw std::runtime_error("a call was not stored");
    ms[t].push_back(tiempo.count());
    std::this_thread::sleep_for(300ms);
  }
  for (int t = 0; t < terminales; ++t)
    std::printf("ring to committed row, %d calls%s: median %.0f ms, p95 %.0f ms, max %.0f ms\n",
                llamadas,
                !red     ? ""
                : t == 0 ? " on a terminal behind ser2net (COM2)"
                         : " on a local pty (COM3)",
                Percentil(ms[t], 0.5), Percentil(ms[t], 0.95), Percentil(ms[t], 1.0));
  std::fflush(stdout);
}

// What the threads of one kind (main, control, envios, modem, the database client's, any
// other) cost over the idle period.
struct Clase {
  int hilos = 0;
  double cpu = 0;          // per cent of one core, all of them
  double despertares = 0;  // voluntary switches a second, all of them
};

// The kinds of thread in the order the summary shows them.
const char* const kClases[] = {"main", "control", "envios", "modem", "database client", "other"};

// CPU used over the idle period as a share of one core, in per cent; memory at its end.
struct ConsumoReposo {
  int servicios = 1;
  double cpu_ticks = 0;    // whole process, from its tick counts
  double cpu_sched = -1;   // sum over its threads, from the scheduler
  double despertares = 0;  // voluntary switches a second, all threads: wake-ups
  long residente_kib = 0;  // VmRSS, over every service
  long anonima_kib = 0;    // RssAnon: the part that is the process's own (heaps, stacks)
  long descriptores = 0;   // open file descriptors
  int hilos = 0;
  std::map<std::string, Clase> clases;
};

// Idle cost of the installation's terminals, whole process and thread by thread; with
// several services, all of them together.
ConsumoReposo Reposo(Instalacion& inst, int modems, int segundos) {
  const std::vector<pid_t> pids = inst.pids();
  double cpu0 = 0;
  for (pid_t pid : pids) cpu0 += Proceso(pid).cpu_s;
  const pid_t pid_ser2net = inst.ser2net ? inst.ser2net->Pid() : -1;
  const double ser2net0 = pid_ser2net > 0 ? Proceso(pid_ser2net).cpu_s : 0;
  // Each thread with its process.
  const auto muestra = [&pids] {
    std::map<pid_t, std::pair<pid_t, Hilo>> r;
    for (pid_t pid : pids)
      for (auto& [tid, h] : Hilos(pid)) r[tid] = {pid, std::move(h)};
    return r;
  };
  const auto antes = muestra();
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(segundos));
  const double ser2net1 = pid_ser2net > 0 ? Proceso(pid_ser2net).cpu_s : 0;
  ConsumoReposo r;
  r.servicios = static_cast<int>(pids.size());
  double cpu1 = 0;
  for (pid_t pid : pids) {
    const Memoria m = Proceso(pid);
    cpu1 += m.cpu_s;
    r.residente_kib += m.residente_kib;
    r.anonima_kib += m.anonima_kib;
    r.descriptores += m.descriptores;
  }
  const auto despues = muestra();
  const double s = std::chrono::duration<double>(Steady::now() - t0).count();
  std::map<pid_t, std::string> funciones;
  for (pid_t pid : pids) funciones.merge(FuncionesDeHilos(pid));

  struct Fila {
    pid_t tid, proceso;
    int orden;
    std::string nombre, papel, funcion;
    bool heredado;     // named after the thread that made it (a library's thread)
    double cpu;        // per cent of one core
    double vol, forz;  // switches per second
  };
  // Creation order: start time, then thread id.
  std::vector<std::pair<unsigned long long, pid_t>> por_creacion;
  for (const auto& [tid, ph] : despues) por_creacion.push_back({ph.second.creado, tid});
  std::sort(por_creacion.begin(), por_creacion.end());
  bool precisa = true;
  for (const auto& [tid, ph] : despues) precisa = precisa && ph.second.cpu_ns >= 0;

  // Named threads are told apart by their names; without names, the control thread is the
  // first one made after the main thread. A thread takes the name of the one that made it:
  // after the first, the library threads made by the control thread are called "control" too.
  std::map<pid_t, std::string> nombre_proceso;
  for (pid_t pid : pids)
    if (const auto it = despues.find(pid); it != despues.end())
      nombre_proceso[pid] = it->second.second.nombre;
  bool con_nombres = false;
  for (const auto& [tid, ph] : despues)
    con_nombres = con_nombres || ph.second.nombre != nombre_proceso[ph.first];

  std::vector<Fila> filas;
  std::set<pid_t> con_control;
  std::set<std::pair<pid_t, std::string>> nombres_vistos;
  for (size_t k = 0; k < por_creacion.size(); ++k) {
    const pid_t tid = por_creacion[k].second;
    const auto& [proceso, h] = despues.at(tid);
    const auto a = antes.find(tid);
    const Hilo cero;
    const Hilo& h0 = a != antes.end() ? a->second.second : cero;
    Fila f{tid, proceso, static_cast<int>(k), h.nombre, "", "", false, 0, 0, 0};
    f.heredado = !nombres_vistos.insert({proceso, h.nombre}).second;
    f.cpu = precisa ? 100.0 * (h.cpu_ns - std::max(h0.cpu_ns, 0.0)) / 1e9 / s
                    : 100.0 * (h.cpu_s - h0.cpu_s) / s;
    f.vol = (h.voluntarios - h0.voluntarios) / s;
    f.forz = (h.forzados - h0.forzados) / s;
    if (const auto fn = funciones.find(tid); fn != funciones.end()) f.funcion = fn->second;
    if (tid == proceso) {
      f.papel = "main";
    } else if (!con_control.count(proceso) && (con_nombres ? h.nombre == "control" : true)) {
      f.papel = "control";
      con_control.insert(proceso);
    }
    filas.push_back(f);
  }

  // The summary's kind of each thread. libfbclient's threads are known by what they run, or
  // without gdb by the name they inherit from the thread that first attached.
  const auto clase = [](const Fila& f) -> std::string {
    if (!f.papel.empty()) return f.papel;
    if (f.funcion.find("libfbclient") != std::string::npos) return "database client";
    if (f.funcion.empty() && f.heredado) return "database client";
    const std::string palabra = f.nombre.substr(0, f.nombre.find(' '));
    if (palabra == "modem" || palabra == "envios") return palabra;
    return "other";
  };

  r.cpu_ticks = 100.0 * (cpu1 - cpu0) / s;
  double suma = 0, vol = 0, forz = 0;
  for (const auto& f : filas) {
    suma += f.cpu, vol += f.vol, forz += f.forz;
    Clase& c = r.clases[clase(f)];
    ++c.hilos;
    c.cpu += f.cpu;
    c.despertares += f.vol;
  }
  if (precisa) r.cpu_sched = suma;
  r.despertares = vol;
  r.hilos = static_cast<int>(filas.size());
  std::printf(
      "idle, %2d modems in state 2 for %d s%s: CPU %.3f %% (ticks), %.3f %% (scheduler), "
      "resident memory %ld KiB (%ld KiB anonymous), %ld open descriptors, %zu threads, %.1f "
      "context switches/s (%.1f voluntary: wake-ups)\n",
      modems, segundos,
      r.servicios > 1 ? (", " + std::to_string(r.servicios) + " services together").c_str() : "",
      r.cpu_ticks, r.cpu_sched, r.residente_kib, r.anonima_kib, r.descriptores, filas.size(),
      vol + forz, vol);

  // The main and control threads apart, the rest together.
  std::vector<double> otros;
  double otros_cpu = 0, otros_sw = 0;
  for (const auto& f : filas) {
    if (f.papel.empty()) {
      otros.push_back(f.cpu);
      otros_cpu += f.cpu;
      otros_sw += f.vol + f.forz;
    } else {
      std::printf("  %-9s thread: CPU %.4f %%, %.2f switches/s%s%s\n", f.papel.c_str(), f.cpu,
                  f.vol + f.forz, f.funcion.empty() ? "" : ", runs ", f.funcion.c_str());
    }
  }
  if (!otros.empty())
    std::printf(
        "  the other %zu threads: CPU %.4f %% in all, per thread median %.4f %%, max %.4f %%; "
        "%.2f switches/s in all\n",
        otros.size(), otros_cpu, Percentil(otros, 0.5), Percentil(otros, 1.0), otros_sw);

  // Threads grouped by their name's first word ("modem COM2": modem) and by what they run.
  const auto por_grupos = [&filas](const char* titulo, auto clave) {
    struct Grupo {
      std::vector<double> cpu;
      double total = 0, sw = 0;
    };
    std::map<std::string, Grupo> grupos;
    for (const auto& f : filas) {
      auto& g = grupos[clave(f)];
      g.cpu.push_back(f.cpu);
      g.total += f.cpu;
      g.sw += f.vol + f.forz;
    }
    std::vector<std::pair<std::string, Grupo>> orden(grupos.begin(), grupos.end());
    std::sort(orden.begin(), orden.end(),
              [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
    std::printf("  by %s:\n", titulo);
    for (const auto& [nombre, g] : orden)
      std::printf(
          "    %3zu x %-40s CPU %.4f %% in all, per thread median %.4f %%; %.2f switches/s in "
          "all, %.2f per thread\n",
          g.cpu.size(), nombre.c_str(), g.total, Percentil(g.cpu, 0.5), g.sw, g.sw / g.cpu.size());
  };
  if (con_nombres)
    por_grupos("thread name", [&](const Fila& f) {
      if (f.papel == "main") return std::string("(main)");
      if (f.nombre == nombre_proceso[f.proceso]) return std::string("(unnamed)");
      const std::string grupo = f.nombre.substr(0, f.nombre.find(' '));
      return f.heredado ? grupo + " (name of an earlier thread)" : grupo;
    });
  if (!funciones.empty())
    por_grupos("what the threads run",
               [](const Fila& f) { return f.funcion.empty() ? std::string("?") : f.funcion; });

  // The modems' threads ("modem COMn") by the kind of their terminal, and ser2net's own cost:
  // the gateway's side and the device server's side of a terminal on the network. Terminals on
  // the network are the first ones, all in the first service.
  if (inst.ser2net) {
    std::map<bool, std::vector<double>> cpu, despertares;
    for (const auto& f : filas) {
      if (f.nombre.rfind("modem COM", 0) != 0) continue;
      const int i = std::atoi(f.nombre.c_str() + 9) - 2;
      const bool red = f.proceso == pids.front() && inst.EnRed(i);
      cpu[red].push_back(f.cpu);
      despertares[red].push_back(f.vol);
    }
    std::printf("  modem threads by terminal:\n");
    for (const bool red : {true, false}) {
      if (cpu[red].empty()) continue;
      std::printf(
          "    %3zu %-15s CPU %.4f %% in all, per thread median %.4f %%, max %.4f %%; wake-ups/s "
          "per thread median %.2f\n",
          cpu[red].size(), red ? "behind ser2net:" : "local:",
          std::accumulate(cpu[red].begin(), cpu[red].end(), 0.0), Percentil(cpu[red], 0.5),
          Percentil(cpu[red], 1.0), Percentil(despertares[red], 0.5));
    }
    std::printf("  ser2net (the device server's side, one process): CPU %.3f %%\n",
                100.0 * (ser2net1 - ser2net0) / s);
  }

  std::sort(filas.begin(), filas.end(), [](const Fila& a, const Fila& b) {
    return a.cpu != b.cpu ? a.cpu > b.cpu : a.orden < b.orden;
  });
  std::printf("  %8s %5s  %-16s %-8s %9s %10s %8s  %s\n", "tid", "made", "name", "role", "CPU %",
              "wake-ups/s", "invol/s", "runs");
  for (const auto& f : filas)
    std::printf("  %8d %5d  %-16s %-8s %9.4f %10.2f %8.2f  %s\n", static_cast<int>(f.tid), f.orden,
                f.nombre.c_str(), f.papel.empty() ? "-" : f.papel.c_str(), f.cpu, f.vol, f.forz,
                f.funcion.c_str());
  std::fflush(stdout);
  return r;
}

// What a burst of simultaneous calls gave.
struct ResultadoRafaga {
  int una_vez = 0, perdidas = 0, dobles = 0;
  double ultima_ms = 0;                    // from the first ring to the last row seen
  double mediana_ms = -1, maxima_ms = -1;  // each call's ring to its row
};

// `modems` terminals ringing at once while this process polls the tables.
ResultadoRafaga Rafaga(Instalacion& inst, int modems) {
  std::vector<std::string> numeros;
  std::map<std::string, int> indice;
  for (int i = 0; i < modems; ++i) {
    numeros.push_back("60077" + std::to_string(1000 + i));
    indice[numeros.back()] = i;
  }
  std::vector<Steady::time_point> llamada(modems);
  std::vector<Ms> fila(modems, Ms(-1));
  // The rows there before (and this process's first connection) ahead of the rings.
  int64_t visto = -1;
  while ((visto = inst.Filas()) < 0) std::this_thread::sleep_for(1ms);
  const auto t0 = Steady::now();
  for (int i = 0; i < modems; ++i) {
    llamada[i] = Steady::now();
    inst.sims[i]->Ring(numeros[i]);
  }
  const Ms timbres = Steady::now() - t0;
  // Each caller's first row: the count is polled every sondeo_ms, as for one call, and the
  // callers are looked up only when it grows, so the poller weighs on the database no more.
  int faltan = modems;
  while (faltan > 0 && Steady::now() - llamada.back() < 60s) {
    const int64_t filas = inst.Filas();
    const auto ahora = Steady::now();
    if (filas > visto) {
      visto = filas;
      for (const auto& [tel, veces] : inst.PorLlamante()) {
        const auto it = indice.find(tel);
        if (it == indice.end() || veces < 1 || fila[it->second].count() >= 0) continue;
        fila[it->second] = ahora - llamada[it->second];
        --faltan;
      }
    }
    if (faltan > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sondeo_ms));
  }
  const Ms ultima = Steady::now() - t0;
  // A late second row would come from a retried insert: give it a few ticks.
  std::this_thread::sleep_for(3s);
  auto por = inst.PorLlamante();
  for (int intento = 0; por.empty() && intento < 100; ++intento) {
    std::this_thread::sleep_for(50ms);
    por = inst.PorLlamante();
  }
  int una_vez = 0, dobles = 0, perdidas = 0, mostradas = 0;
  std::vector<double> ms;
  for (int i = 0; i < modems; ++i) {
    const int64_t veces = por[numeros[i]];
    una_vez += veces == 1;
    dobles += veces > 1;
    perdidas += veces == 0;
    if (fila[i].count() >= 0) ms.push_back(fila[i].count());
    if (veces != 1 && mostradas++ < 4) {
      std::printf("  %s stored %lld times; its log ends:\n", inst.PuertoDe(i).c_str(),
                  static_cast<long long>(veces));
      const auto l = inst.Carpeta(i).LogLines(inst.PuertoDe(i));
      for (size_t k = l.size() > 25 ? l.size() - 25 : 0; k < l.size(); ++k)
        std::printf("    %s\n", l[k].c_str());
    }
  }
  std::printf(
      "%d modems ringing at once: %d of %d calls stored exactly once, %d lost, %d stored more "
      "than once; last row after %.0f ms\n",
      modems, una_vez, modems, perdidas, dobles, ultima.count());
  if (!ms.empty())
    std::printf(
        "  ring to row, each call from its own ring: median %.0f ms, slowest %.0f ms (the %d "
        "rings took %.0f ms to start)\n",
        Percentil(ms, 0.5), Percentil(ms, 1.0), modems, timbres.count());
  std::fflush(stdout);
  ResultadoRafaga r{una_vez, perdidas, dobles, ultima.count()};
  if (!ms.empty()) r.mediana_ms = Percentil(ms, 0.5), r.maxima_ms = Percentil(ms, 1.0);
  return r;
}

// One start of the service (or services) measured: which program, how many terminals, and
// what was measured in it.
struct Columna {
  std::string programa;  // "before", "after", or empty with one program
  int terminales = 0;
  std::optional<ConsumoReposo> reposo;
  std::optional<ResultadoRafaga> rafaga;
};

// The run's figures as one table in the form bench/README.md keeps them: one column for each
// start, smsd's beside them.
void Resumen(const std::vector<Columna>& columnas,
             const std::optional<orv::bench::ConsumoSmsd>& smsd, int segundos) {
  if (columnas.empty()) return;
  const auto texto = [](const char* formato, auto... v) {
    char b[160];
    std::snprintf(b, sizeof b, formato, v...);
    return std::string(b);
  };
  std::vector<std::string> cabecera;
  for (const auto& c : columnas) {
    std::string t = std::to_string(c.terminales) + (c.terminales == 1 ? " terminal" : " terminals");
    if (c.reposo && c.reposo->servicios > 1)
      t += " (" + std::to_string(c.reposo->servicios) + " services)";
    if (!c.programa.empty()) t += ", " + c.programa;
    cabecera.push_back(t);
  }
  std::printf(
      "\nsummary, idle %d s each; wake-ups are voluntary context switches a second, "
      "CPU a share of one core (scheduler):\n\n| What |",
      segundos);
  for (const auto& t : cabecera) std::printf(" %s |", t.c_str());
  if (smsd) std::printf(" smsd, 1 terminal |");
  std::printf("\n|---|");
  for (size_t i = 0; i < columnas.size() + (smsd ? 1 : 0); ++i) std::printf("---|");
  std::printf("\n");
  const auto fila = [&](const std::string& que, auto celda, const std::string& de_smsd = "") {
    std::printf("| %s |", que.c_str());
    for (const auto& c : columnas) std::printf(" %s |", celda(c).c_str());
    if (smsd) std::printf(" %s |", de_smsd.c_str());
    std::printf("\n");
  };
  const auto de_reposo = [](auto f) {
    return [f](const Columna& c) { return c.reposo ? f(*c.reposo) : std::string(); };
  };
  const auto cpu = [](const ConsumoReposo& r) {
    return r.cpu_sched >= 0 ? r.cpu_sched : r.cpu_ticks;
  };
  const double cpu_smsd = smsd ? (smsd->cpu_sched >= 0 ? smsd->cpu_sched : smsd->cpu_ticks) : 0;
  fila("Idle, whole process", de_reposo([&](const ConsumoReposo& r) {
         return texto("%.3f %%, %.1f wake-ups/s", cpu(r), r.despertares);
       }),
       smsd ? texto("%.3f %%, %.1f wake-ups/s", cpu_smsd, smsd->despertares) : "");
  for (const char* clase : kClases) {
    fila(std::string("... ") + clase, de_reposo([&](const ConsumoReposo& r) {
           const auto it = r.clases.find(clase);
           if (it == r.clases.end()) return std::string("-");
           const Clase& c = it->second;
           if (c.hilos == 1) return texto("%.2f/s, %.4f %%", c.despertares, c.cpu);
           return texto("%d threads: %.2f/s (%.3f each), %.4f %%", c.hilos, c.despertares,
                        c.despertares / c.hilos, c.cpu);
         }));
  }
  fila("Resident memory (VmRSS)",
       de_reposo([&](const ConsumoReposo& r) { return texto("%ld KiB", r.residente_kib); }),
       smsd ? texto("%ld KiB (proportional %ld KiB)", smsd->residente_kib, smsd->proporcional_kib)
            : "");
  fila("... of it anonymous (RssAnon)",
       de_reposo([&](const ConsumoReposo& r) { return texto("%ld KiB", r.anonima_kib); }));
  // Each further terminal: from the smallest count of the same program, each service's own
  // part at that count taken off.
  const auto por_terminal = [&](const Columna& c, long ConsumoReposo::*campo) {
    const Columna* menor = nullptr;
    for (const auto& o : columnas)
      if (o.programa == c.programa && o.reposo && o.reposo->servicios == 1 &&
          (!menor || o.terminales < menor->terminales))
        menor = &o;
    if (!c.reposo || !menor || menor->terminales * c.reposo->servicios >= c.terminales)
      return std::string();
    const int k = c.reposo->servicios;
    return texto("%.1f KiB (from %d)",
                 static_cast<double>((*c.reposo).*campo - k * (*menor->reposo).*campo) /
                     (c.terminales - k * menor->terminales),
                 menor->terminales);
  };
  fila("Each further terminal, VmRSS",
       [&](const Columna& c) { return por_terminal(c, &ConsumoReposo::residente_kib); });
  fila("Each further terminal, RssAnon",
       [&](const Columna& c) { return por_terminal(c, &ConsumoReposo::anonima_kib); });
  fila("Threads, open descriptors", de_reposo([&](const ConsumoReposo& r) {
         return texto("%d, %ld", r.hilos, r.descriptores);
       }));
  bool con_rafaga = false;
  for (const auto& c : columnas) con_rafaga = con_rafaga || c.rafaga.has_value();
  if (!con_rafaga) return;
  fila("All ringing at once: stored once / lost / doubled", [&](const Columna& c) {
    return c.rafaga ? texto("%d / %d / %d", c.rafaga->una_vez, c.rafaga->perdidas, c.rafaga->dobles)
                    : std::string();
  });
  fila("... last row after; each call's ring to row median, slowest", [&](const Columna& c) {
    return c.rafaga ? texto("%.0f ms; %.0f ms, %.0f ms", c.rafaga->ultima_ms, c.rafaga->mediana_ms,
                            c.rafaga->maxima_ms)
                    : std::string();
  });
  std::fflush(stdout);
}

// A terminal behind ser2net (COM2) and a local one (COM3): ser2net stopped for kCorte and
// started again. The loss as the port's log tells it, a local call during the outage, then
// from the restart: the terminal answering again (the log's line), watched again, and its next
// call's ring to row.
constexpr auto kCorte = 20s;
void Corte() {
  Instalacion inst(2, 1);
  const auto logs = inst.Carpeta(0).Logs();
  const auto log = [&] { return LeerTodo(orv::bench::LogDePuerto(logs, Puerto(0))); };
  const auto hasta = [](auto hecho, std::chrono::seconds limite) {
    const auto t0 = Steady::now();
    while (!hecho()) {
      if (Steady::now() - t0 > limite) return Ms(-1);
      std::this_thread::sleep_for(kSondeoLog);
    }
    return Ms(Steady::now() - t0);
  };
  const int vigilado = orv::bench::VecesVigilado(logs, Puerto(0), Propio(0));

  const auto parado = Steady::now();
  inst.ser2net->Stop();
  hasta([&] { return log().find("(CONEXI") != std::string::npos; }, 30s);
  const Ms perdida = Steady::now() - parado;  // from the stop's signal
  int64_t antes = -1;
  while ((antes = inst.Filas()) < 0) std::this_thread::sleep_for(1ms);
  auto t0 = Steady::now();
  inst.sims[1]->Ring("600881001");
  const Ms local = inst.EsperarFilas(antes + 1, t0);
  std::this_thread::sleep_until(parado + kCorte);

  const auto arranque = Steady::now();
  if (!inst.ser2net->Start()) throw std::runtime_error("ser2net did not start again");
  const Ms recuperada =
      hasta([&] { return log().find("EN RED RECUPERADA") != std::string::npos; }, 60s);
  const Ms vigilada =
      hasta([&] { return orv::bench::VecesVigilado(logs, Puerto(0), Propio(0)) > vigilado; }, 90s);
  if (vigilada.count() < 0) throw std::runtime_error(Puerto(0) + " was not watched again");
  const Ms desde_arranque = Steady::now() - arranque;
  while ((antes = inst.Filas()) < 0) std::this_thread::sleep_for(1ms);
  t0 = Steady::now();
  inst.sims[0]->Ring("600881002");
  const Ms siguiente = inst.EsperarFilas(antes + 1, t0);
  std::printf(
      "ser2net stopped for %lld s: the loss logged after %.0f ms; a local call meanwhile stored "
      "%.0f ms after its ring\n"
      "  after the restart: the terminal answering again after %.1f s, watched after %.1f s; its "
      "next call stored %.0f ms after its ring\n",
      static_cast<long long>(kCorte.count()), perdida.count(), local.count(),
      recuperada.count() / 1000, desde_arranque.count() / 1000, siguiente.count());
  std::fflush(stdout);
}

std::vector<int> Cuentas(const std::string& texto) {
  std::vector<int> r;
  std::istringstream in(texto);
  for (std::string p; std::getline(in, p, ',');)
    if (!p.empty()) r.push_back(std::stoi(p));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // Neither the service nor this process may meet a Firebird server of the machine.
  orv::test::IsolateFromMachineServer();
  orv::PrepareFirebird();
  const int llamadas = argc > 1 ? std::atoi(argv[1]) : 50;
  const int segundos = argc > 2 ? std::atoi(argv[2]) : 60;
  const std::string que = argc > 3 ? argv[3] : "todo";
  if (argc > 4) sondeo_ms = std::atoi(argv[4]);
  const std::string modo = argc > 5 ? argv[5] : "servidor";
  const int rafaga = argc > 6 ? std::atoi(argv[6]) : 32;
  const std::vector<int> cuentas = Cuentas(argc > 7 ? argv[7] : "1,8,32");
  const int red = argc > 8 ? std::atoi(argv[8]) : 0;

  std::set<std::string> partes;
  {
    std::istringstream in(que == "todo" ? "latencia,reposo,rafaga" : que);
    for (std::string p; std::getline(in, p, ',');) partes.insert(p);
  }
  for (const auto& p : partes)
    if (p != "latencia" && p != "reposo" && p != "rafaga" && p != "apertura" && p != "smsd" &&
        p != "corte") {
      std::fprintf(stderr,
                   "calls_bench: the third argument is todo or a list of latencia, reposo, "
                   "rafaga, apertura, smsd, corte\n");
      return 2;
    }
  if (red < 0) {
    std::fprintf(stderr, "calls_bench: the count of network terminals is 0 or more\n");
    return 2;
  }
  if ((red > 0 || partes.count("corte")) && !orv::test::Ser2net::Find()) {
    std::fprintf(stderr, "calls_bench: ser2net is not installed (scripts/install-deps)\n");
    return 2;
  }
  if (rafaga < 1 || cuentas.empty() ||
      std::any_of(cuentas.begin(), cuentas.end(), [](int n) { return n < 1; })) {
    std::fprintf(stderr, "calls_bench: terminal counts are 1 or more\n");
    return 2;
  }
  std::vector<bool> modos;
  if (modo == "servidor" || modo == "ambos") modos.push_back(true);
  if (modo == "embebido" || modo == "ambos") modos.insert(modos.begin(), false);
  if (modos.empty()) {
    std::fprintf(stderr, "calls_bench: the fifth argument is servidor, embebido or ambos\n");
    return 2;
  }
  try {
    // The peer alone, unless it is measured beside the service's figure for one terminal.
    if (partes.count("smsd") &&
        !(partes.count("reposo") && std::count(cuentas.begin(), cuentas.end(), 1)))
      orv::bench::ReposoSmsd(ORV_SIMULATOR_BINARY, segundos);
    if (partes == std::set<std::string>{"smsd"}) return 0;
    // ORV_BENCH_ANTES names another build of the service (an earlier commit's): each figure
    // is then taken of that one ("before") and right after of this one ("after"), in one run.
    std::vector<std::pair<std::string, std::filesystem::path>> programas = {{"", ""}};
    if (const char* antes = std::getenv("ORV_BENCH_ANTES"); antes && *antes) {
      if (!std::filesystem::is_regular_file(antes))
        throw std::runtime_error(std::string("ORV_BENCH_ANTES: no program at ") + antes);
      programas = {{"before", antes}, {"after", ""}};
      std::printf("before: %s; after: this build's service\n", antes);
    }
    const auto usar = [](const std::pair<std::string, std::filesystem::path>& p) {
      programa = p.second;
      if (!p.first.empty()) std::printf("-- %s --\n", p.first.c_str());
    };
    for (const bool servidor : modos) {
      por_servidor = servidor;
      std::printf("== %s ==\n", servidor ? "through a Firebird server" : "embedded engine");
      if (partes.count("latencia"))
        for (const auto& p : programas) usar(p), Latencia(llamadas, red > 0);
      if (partes.count("corte"))
        for (const auto& p : programas) usar(p), Corte();
      bool rafaga_hecha = !partes.count("rafaga");
      std::vector<Columna> columnas;
      std::optional<orv::bench::ConsumoSmsd> smsd;
      if (partes.count("reposo")) {
        for (int n : cuentas) {
          for (const auto& p : programas) {
            usar(p);
            Columna c{p.first, n, std::nullopt, std::nullopt};
            Instalacion inst(n, std::min(n, red));
            c.reposo = Reposo(inst, n, segundos);
            if (n == 1 && !smsd)
              smsd =
                  orv::bench::ReposoSmsdJunto(ORV_SIMULATOR_BINARY, segundos, c.reposo->cpu_ticks,
                                              c.reposo->cpu_sched, c.reposo->despertares);
            if (n == rafaga && !rafaga_hecha) c.rafaga = Rafaga(inst, n);
            columnas.push_back(std::move(c));
          }
          if (n == rafaga) rafaga_hecha = true;
        }
      }
      if (!rafaga_hecha) {
        for (const auto& p : programas) {
          usar(p);
          Columna c{p.first, rafaga, std::nullopt, std::nullopt};
          Instalacion inst(rafaga);
          if (segundos > 0) c.reposo = Reposo(inst, rafaga, segundos);
          c.rafaga = Rafaga(inst, rafaga);
          columnas.push_back(std::move(c));
        }
      }
      if (partes.count("apertura") && !partes.count("reposo"))
        for (int n : cuentas)
          for (const auto& p : programas) usar(p), Instalacion(n);
      // What each further watched terminal costs, from the fewest to each larger count of the
      // same program; with several services, each one's part at the fewest taken off.
      for (const auto& p : programas) {
        const Columna* c0 = nullptr;
        for (const auto& c : columnas)
          if (c.programa == p.first && c.reposo && c.reposo->servicios == 1 &&
              (!c0 || c.terminales < c0->terminales))
            c0 = &c;
        if (!c0) continue;
        for (const auto& c : columnas) {
          if (c.programa != p.first || !c.reposo || &c == c0) continue;
          const int k = c.reposo->servicios, n0 = c0->terminales;
          if (c.terminales <= k * n0) continue;
          const auto& r = *c.reposo;
          const auto& r0 = *c0->reposo;
          std::printf(
              "each further terminal%s, %d to %d: CPU %.4f %% (ticks), %.4f %% (scheduler); "
              "resident memory %.1f KiB (%.1f KiB anonymous)\n",
              p.first.empty() ? "" : (" (" + p.first + ")").c_str(), n0, c.terminales,
              (r.cpu_ticks - k * r0.cpu_ticks) / (c.terminales - k * n0),
              r.cpu_sched >= 0 && r0.cpu_sched >= 0
                  ? (r.cpu_sched - k * r0.cpu_sched) / (c.terminales - k * n0)
                  : -1.0,
              static_cast<double>(r.residente_kib - k * r0.residente_kib) / (c.terminales - k * n0),
              static_cast<double>(r.anonima_kib - k * r0.anonima_kib) / (c.terminales - k * n0));
        }
      }
      Resumen(columnas, smsd, segundos);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "calls_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
