#include "peer_smsd.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/child_process.h"
#include "support/program_folder.h"
#include "support/simulator_client.h"
#include "support/temp_folder.h"

namespace orv::bench {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

// What /proc shows of one process (all its threads) at one moment.
struct Muestra {
  std::string nombre;
  pid_t padre = 0;
  unsigned long long inicio = 0;  // clock ticks after boot: tells a reused pid apart
  double cpu_s = 0;               // user + system, from the tick counts
  double hijos_s = 0;             // the same of the children it has reaped
  double cpu_ns = -1;             // time on a processor from the scheduler, when it keeps it
  long voluntarios = 0, forzados = 0;
  long residente_kib = 0, proporcional_kib = -1;
};

// The fields of a stat line after the name: field 3 (the state) is the first.
std::vector<std::string> CamposStat(const std::string& stat) {
  const auto fin = stat.rfind(')');
  if (fin == std::string::npos || fin + 2 > stat.size()) return {};
  std::istringstream campos(stat.substr(fin + 2));
  return {std::istream_iterator<std::string>(campos), {}};
}

long Entero(const std::string& texto, const std::string& clave) {
  std::istringstream in(texto);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(clave, 0) == 0) return std::stol(l.substr(clave.size()));
  return -1;
}

// Empty when the process has gone meanwhile.
std::optional<Muestra> Leer(pid_t pid) {
  const fs::path dir = "/proc/" + std::to_string(pid);
  try {
    const auto c = CamposStat(orv::test::ReadWholeFile(dir / "stat"));
    if (c.size() < 20) return std::nullopt;
    Muestra m;
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    m.padre = static_cast<pid_t>(std::stol(c.at(1)));
    m.cpu_s = (std::stod(c.at(11)) + std::stod(c.at(12))) / hz;
    m.hijos_s = (std::stod(c.at(13)) + std::stod(c.at(14))) / hz;
    m.inicio = std::stoull(c.at(19));
    m.nombre = orv::test::ReadWholeFile(dir / "comm");
    while (!m.nombre.empty() && m.nombre.back() == '\n') m.nombre.pop_back();
    m.residente_kib = std::max(0L, Entero(orv::test::ReadWholeFile(dir / "status"), "VmRSS:"));
    m.proporcional_kib = Entero(orv::test::ReadWholeFile(dir / "smaps_rollup"), "Pss:");
    std::error_code ec;
    bool hay_sched = true;
    double ns = 0;
    for (const auto& t : fs::directory_iterator(dir / "task", ec)) {
      const std::string status = orv::test::ReadWholeFile(t.path() / "status");
      m.voluntarios += std::max(0L, Entero(status, "voluntary_ctxt_switches:"));
      m.forzados += std::max(0L, Entero(status, "nonvoluntary_ctxt_switches:"));
      std::istringstream sched(orv::test::ReadWholeFile(t.path() / "schedstat"));
      if (double n; sched >> n)
        ns += n;
      else
        hay_sched = false;
    }
    if (hay_sched) m.cpu_ns = ns;
    return m;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `raiz` and every process below it, as they are now.
std::map<pid_t, Muestra> Grupo(pid_t raiz) {
  std::map<pid_t, pid_t> padres;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto c = CamposStat(orv::test::ReadWholeFile(e.path() / "stat"));
    if (c.size() > 1) padres[static_cast<pid_t>(std::stol(n))] = std::stoi(c[1]);
  }
  std::set<pid_t> dentro = {raiz};
  for (bool crecio = true; crecio;) {
    crecio = false;
    for (const auto& [pid, padre] : padres)
      if (dentro.count(padre) && dentro.insert(pid).second) crecio = true;
  }
  std::map<pid_t, Muestra> r;
  for (pid_t pid : dentro)
    if (auto m = Leer(pid)) r[pid] = *m;
  return r;
}

std::string Cola(const fs::path& fichero, size_t lineas) {
  std::istringstream in(orv::test::ReadWholeFile(fichero));
  std::vector<std::string> l;
  for (std::string s; std::getline(in, s);) l.push_back(s);
  std::string r;
  for (size_t k = l.size() > lineas ? l.size() - lineas : 0; k < l.size(); ++k) r += l[k] + "\n";
  return r;
}

// A throw-away folder, kept when asked for (to read smsd's whole log afterwards).
struct Carpeta {
  fs::path ruta = orv::test::UniqueTempFolder("smsd");
  bool conservar = false;
  ~Carpeta() {
    std::error_code ec;
    if (!conservar) fs::remove_all(ruta, ec);
  }
};

// smsd as this bench runs it: in the foreground (-t), with its configuration, spool, log,
// infofile and pidfile in `carpeta`, as the current user (no user or group to switch to).
class Smsd {
 public:
  Smsd(const std::string& binario, const fs::path& carpeta, const std::string& dispositivo,
       bool depurar)
      : log_(carpeta / "smsd.log") {
    for (const char* d : {"outgoing", "checked", "incoming", "failed", "sent"})
      fs::create_directory(carpeta / d);
    // Everything not set here is smsd's default, as an installation that only names its
    // modem has it: a modem's look for messages every 10 s (delaytime), messages counted
    // with AT+CPMS?, the port kept open, the pidfile checked every 10 s. Notice (5) is the
    // lowest level whose lines tell the modem ready (its IMSI); idle, it writes nothing
    // more. The simulator answers the pre-initialisation's chained AT+CMEE=1;+CREG=2 with
    // ERROR; smsd goes on, and the look has as many exchanges as with a terminal that takes it.
    const std::string d = carpeta.string();
    std::ostringstream conf;
    conf << "devices = GSM1\n";
    for (const char* spool : {"outgoing", "checked", "incoming", "failed", "sent"})
      conf << spool << " = " << d << "/" << spool << "\n";
    conf << "logfile = " << d << "/smsd.log\n"
         << "loglevel = " << (depurar ? 7 : 5) << "\n"
         << "infofile = " << d << "/smsd.working\n"
         << "pidfile = " << d << "/smsd.pid\n"
         << "\n[GSM1]\n"
         << "device = " << dispositivo << "\n"
         << "baudrate = 115200\n"
         << "incoming = yes\n";
    std::ofstream(carpeta / "smsd.conf") << conf.str();
    proceso_ = std::make_unique<orv::test::ChildProcess>(
        std::vector<std::string>{binario, "-t", "-c", (carpeta / "smsd.conf").string()},
        std::map<std::string, std::string>{}, carpeta / "smsd.out");
  }

  // The main process forwards its SIGTERM to the modem's; what is left after that (the
  // processes seen last, if still the same ones) is killed.
  ~Smsd() {
    Procesos();
    proceso_->Signal(SIGTERM);
    proceso_->Wait(15s);
    for (const auto& [pid, m] : vistos_)
      if (auto ahora = Leer(pid); ahora && ahora->inicio == m.inicio) ::kill(pid, SIGKILL);
  }

  pid_t pid() const { return proceso_->pid(); }
  bool Running() { return proceso_->Running(); }
  const fs::path& log() const { return log_; }

  std::map<pid_t, Muestra> Procesos() {
    auto g = Grupo(pid());
    for (const auto& [pid, m] : g) vistos_[pid] = m;
    return g;
  }

 private:
  fs::path log_;
  std::unique_ptr<orv::test::ChildProcess> proceso_;
  std::map<pid_t, Muestra> vistos_;
};

// Each process's part as its log names it: "GSM1: Modem handler 0 has started. PID: 9752."
std::map<pid_t, std::string> Papeles(const std::string& log, pid_t principal) {
  std::map<pid_t, std::string> r = {{principal, "main"}};
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    const auto mh = l.find(": Modem handler ");
    const auto p = l.find("PID: ");
    if (mh == std::string::npos || p == std::string::npos) continue;
    const auto nombre = l.rfind(", ", mh);
    if (nombre == std::string::npos) continue;
    r[static_cast<pid_t>(std::atol(l.c_str() + p + 5))] =
        "modem " + l.substr(nombre + 2, mh - nombre - 2);
  }
  return r;
}

std::string Version(const std::string& log) {
  const auto v = log.find("Smsd v");
  if (v == std::string::npos) return "?";
  return log.substr(v + 6, log.find_first_of(" \n", v + 6) - v - 6);
}

void Imprimir(const ConsumoSmsd& c, int segundos) {
  std::printf(
      "idle, smsd, %2d modem for %d s: CPU %.3f %% (ticks), %.3f %% (scheduler), resident "
      "memory %ld KiB (proportional %ld KiB), %zu processes, %.1f context switches/s (%.1f "
      "voluntary: wake-ups)\n",
      1, segundos, c.cpu_ticks, c.cpu_sched, c.residente_kib, c.proporcional_kib, c.procesos.size(),
      c.despertares + c.forzados, c.despertares);
  std::printf("  %8s  %-16s %-10s %9s %10s %8s %9s\n", "pid", "name", "role", "CPU %", "wake-ups/s",
              "invol/s", "RSS KiB");
  for (const auto& p : c.procesos)
    std::printf("  %8d  %-16s %-10s %9.4f %10.2f %8.2f %9ld\n", static_cast<int>(p.pid),
                p.nombre.c_str(), p.papel.c_str(), p.cpu, p.despertares, p.forzados,
                p.residente_kib);
  std::printf("  %8s  %-16s %-10s %9.4f %10.2f %8.2f %9ld\n", "total", "smsd", "",
              c.cpu_sched >= 0 ? c.cpu_sched : c.cpu_ticks, c.despertares, c.forzados,
              c.residente_kib);
  std::printf("  the terminal received %d command lines in the period (%.2f a second)\n", c.ordenes,
              c.ordenes / c.segundos);
  std::fflush(stdout);
}

}  // namespace

std::string RutaSmsd() {
  std::vector<std::string> sitios;
  std::istringstream ruta(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string d; std::getline(ruta, d, ':');)
    if (!d.empty()) sitios.push_back(d);
  // Daemons live in sbin, which a user's PATH may leave out.
  sitios.insert(sitios.end(), {"/usr/sbin", "/usr/local/sbin"});
  for (const auto& d : sitios)
    if (const std::string f = d + "/smsd"; ::access(f.c_str(), X_OK) == 0) return f;
  return {};
}

ConsumoSmsd ReposoSmsd(const std::string& simulador, int segundos) {
  const std::string binario = RutaSmsd();
  if (binario.empty())
    throw std::runtime_error("smsd is not installed (scripts/install-deps --bench)");
  if (segundos < 1) throw std::runtime_error("smsd is measured for one second or more");
  std::printf("== smsd, the field's peer: one simulated terminal ==\n");
  std::fflush(stdout);

  const char* d = std::getenv("ORV_BENCH_DEBUG");
  const bool depurar = d && std::string(d) == "1";
  Carpeta carpeta;
  carpeta.conservar = depurar;
  orv::test::SimulatorClient sim(simulador, {"--maker", "simcom", "--own-number", "600000010"});
  const auto inicio = Steady::now();
  Smsd smsd(binario, carpeta.ruta, sim.PtyPath(), depurar);

  // Ready: its log has shown the modem's identity (the end of the initialisation), and the
  // terminal has heard nothing for a second (the first look for messages is over and the
  // modem's process sleeps).
  const auto limite = inicio + 60s;
  std::optional<Steady::time_point> iniciado;
  size_t ordenes = 0;
  auto sin_cambio = Steady::now();
  for (;;) {
    if (!smsd.Running())
      throw std::runtime_error("smsd ended before the modem was ready; its log ends:\n" +
                               Cola(smsd.log(), 20) + Cola(carpeta.ruta / "smsd.out", 10));
    const auto ahora = Steady::now();
    if (!iniciado && orv::test::ReadWholeFile(smsd.log()).find(": IMSI: ") != std::string::npos)
      iniciado = ahora;
    if (const size_t n = sim.RecordFile().size(); n != ordenes) {
      ordenes = n;
      sin_cambio = ahora;
    }
    if (iniciado && ahora - sin_cambio >= 1s) break;
    if (ahora > limite)
      throw std::runtime_error("smsd did not get the modem ready within 60 s; its log ends:\n" +
                               Cola(smsd.log(), 20));
    std::this_thread::sleep_for(10ms);
  }

  ConsumoSmsd c;
  c.apertura_s = std::chrono::duration<double>(*iniciado - inicio).count();
  const auto antes = smsd.Procesos();
  const size_t ordenes0 = sim.RecordFile().size();
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(segundos));
  const auto despues = smsd.Procesos();
  c.segundos = std::chrono::duration<double>(Steady::now() - t0).count();
  c.ordenes = static_cast<int>(sim.RecordFile().size() - ordenes0);
  if (!smsd.Running())
    throw std::runtime_error("smsd ended while measured; its log ends:\n" + Cola(smsd.log(), 20));

  const std::string log = orv::test::ReadWholeFile(smsd.log());
  c.version = Version(log);
  const auto papeles = Papeles(log, smsd.pid());
  const double s = c.segundos;
  bool precisa = true;
  double ticks = 0, sched = 0;
  c.residente_kib = 0;
  c.proporcional_kib = 0;
  for (const auto& [pid, m] : despues) {
    // A process new in the period counts from nothing; one that ended meanwhile is in its
    // parent's reaped children.
    const auto a = antes.find(pid);
    const Muestra cero;
    const Muestra& m0 = a != antes.end() && a->second.inicio == m.inicio ? a->second : cero;
    ProcesoSmsd p;
    p.pid = pid;
    p.nombre = m.nombre;
    const auto papel = papeles.find(pid);
    p.papel = papel != papeles.end() ? papel->second : "-";
    precisa = precisa && m.cpu_ns >= 0;
    p.cpu = m.cpu_ns >= 0 ? 100.0 * (m.cpu_ns - std::max(m0.cpu_ns, 0.0)) / 1e9 / s
                          : 100.0 * (m.cpu_s - m0.cpu_s) / s;
    p.despertares = (m.voluntarios - m0.voluntarios) / s;
    p.forzados = (m.forzados - m0.forzados) / s;
    p.residente_kib = m.residente_kib;
    ticks += (m.cpu_s - m0.cpu_s) + (m.hijos_s - m0.hijos_s);
    sched += p.cpu;
    c.despertares += p.despertares;
    c.forzados += p.forzados;
    c.residente_kib += m.residente_kib;
    if (m.proporcional_kib < 0 || c.proporcional_kib < 0)
      c.proporcional_kib = -1;
    else
      c.proporcional_kib += m.proporcional_kib;
    c.procesos.push_back(p);
  }
  c.cpu_ticks = 100.0 * ticks / s;
  if (precisa) c.cpu_sched = sched;
  std::sort(c.procesos.begin(), c.procesos.end(),
            [](const ProcesoSmsd& x, const ProcesoSmsd& y) { return x.pid < y.pid; });

  std::printf("opening, smsd %s on 1 terminal: modem initialised %.2f s after its start\n",
              c.version.c_str(), c.apertura_s);
  Imprimir(c, segundos);
  if (depurar) std::printf("  smsd's folder kept: %s\n", carpeta.ruta.c_str());
  return c;
}

std::optional<ConsumoSmsd> ReposoSmsdJunto(const std::string& simulador, int segundos,
                                           double cpu_ticks, double cpu_sched, double despertares) {
  if (RutaSmsd().empty()) {
    std::printf("smsd is not installed (scripts/install-deps --bench): no figure beside ours\n");
    std::fflush(stdout);
    return std::nullopt;
  }
  // A peer that fails is told, and the service's own figures go on.
  ConsumoSmsd c;
  try {
    c = ReposoSmsd(simulador, segundos);
  } catch (const std::exception& e) {
    std::printf("smsd: %s\nno figure beside ours\n", e.what());
    std::fflush(stdout);
    return std::nullopt;
  }
  const bool sched = cpu_sched >= 0 && c.cpu_sched >= 0;
  const double nuestro = sched ? cpu_sched : cpu_ticks;
  const double suyo = sched ? c.cpu_sched : c.cpu_ticks;
  char veces[64] = "smsd's below measure";
  if (suyo > 0) std::snprintf(veces, sizeof veces, "%.2f times smsd's", nuestro / suyo);
  std::printf(
      "idle, 1 terminal, %d s each, the service beside smsd: CPU %.3f %% against %.3f %% of one "
      "core (%s; %s), wake-ups %.2f/s against %.2f/s in all\n",
      segundos, nuestro, suyo, sched ? "scheduler" : "ticks", veces, despertares, c.despertares);
  std::fflush(stdout);
  return c;
}

}  // namespace orv::bench
