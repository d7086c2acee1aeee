// What the watched terminals' status lines cost, read by one watcher thread ("lineas") or by
// every modem's own tick, in one run of this process:
//
//   lines_bench [modems=32] [seconds=60]      modems: a count or a list, "1,32,128"
//
// For each count, twice (first each modem reading its own lines every tick, then the watcher
// reading them for all), it builds that many TModem on scripted SIMCOM terminals whose ports
// have status lines and a descriptor to wait on, as a tty's, on the real clock and with the
// settings' defaults (intervalo_aut 750 ms). Once every terminal is watched (state 2) it
// measures for `seconds`:
//   - CPU of the process: the scheduler's time of its threads (/proc/self/task/*/schedstat),
//     but for this program's main thread, which measures (reads /proc) and is shown apart;
//     and the process's own clock beside it (which also counts threads that ended meanwhile);
//   - wake-ups a second (voluntary context switches, /proc/self/task/*/status) of the modem
//     threads, the watcher, any other thread, and the main thread (one sleep);
//   - the status-line readings the ports got, and the commands the terminals received.
// Then, after the measured period so that its looking does not count, it drops CTS on a few
// ports one after the other and times how soon each modem leaves the watched state (looked at
// every millisecond): within one tick in both ways.
//
// What it leaves out: a real tty. A scripted port's reading of its lines is a lock and a copy;
// on a tty (TIOCMGET after a poll() of the line's health) it is two system calls more per port
// per reading, in whichever thread reads, which both ways pay equally (one reading a tick per
// port). There is no database, control thread, send thread nor terminal simulator here: only
// the modems, their port waits and the watcher. A periodic check the settings make (the SIM
// every 180 s) that comes due in the measured period shows as its commands.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "service/modem/modem.h"
#include "service/modem/vigia_lineas.h"
#include "service/nucleo/config.h"
#include "support/program_folder.h"
#include "support/scripted_port.h"

namespace {

using namespace std::chrono_literals;
using orv::test::ScriptedPort;
using orv::test::ScriptedPortState;

std::string Respuesta(const std::string& lineas) {
  return "\r\n" + lineas + "\r\n\r\nOK\r\n";
}

// A SIMCOM terminal with its SIM ready and its own number in the phone book; every other
// command of the set-up is accepted.
std::shared_ptr<ScriptedPortState> Terminal() {
  auto t = std::make_shared<ScriptedPortState>();
  t->On("AT+CGMI", Respuesta("SIMCOM_Ltd"));
  t->On("AT+CGMR", Respuesta("Revision:1418B04SIM300D"));
  t->On("AT+CSMINS?", Respuesta("+CSMINS: 0,1"));
  t->On("AT+CGMM", Respuesta("SIM300D"));
  t->On("AT+CGSN", Respuesta("356000000000001"));
  t->On("AT+CLCK=\"SC\",2", Respuesta("+CLCK: 0"));
  t->On("AT+CLCK?", Respuesta("+CLCK: (\"SC\",0),(\"P2\",1)"));
  t->On("AT+CPAS", Respuesta("+CPAS: 0"));
  t->On("AT+IPR?", Respuesta("+IPR: 0"));
  t->On("AT+CCID", Respuesta("\"89340000000000000001\""));
  t->On("AT+CPBR=1", Respuesta("+CPBR: 1,\"600111222\",129,\"\""));
  t->On("AT+CSPN?", "\r\nERROR\r\n");
  t->On("AT+COPS?", Respuesta("+COPS: 0,0,\"MOVISTAR\",7"));
  t->On("AT+CPIN?", Respuesta("+CPIN: READY"));
  t->On("AT+CSQ", Respuesta("+CSQ: 20,0"));
  t->On("AT+CREG?", Respuesta("+CREG: 0,1"));
  t->OnCommand([](const std::string& c) -> std::optional<std::string> {
    if (c.rfind("AT", 0) == 0) return std::string("\r\nOK\r\n");
    return std::nullopt;
  });
  t->SetWaitable(true);  // a descriptor to wait on, as a tty's; status lines are on by default
  return t;
}

enum class Clase { kModem, kVigia, kOtro, kPrincipal };

Clase ClaseDe(const std::string& tid, const std::string& nombre) {
  if (tid == std::to_string(getpid())) return Clase::kPrincipal;
  if (nombre.rfind("modem ", 0) == 0) return Clase::kModem;
  if (nombre == "lineas") return Clase::kVigia;
  return Clase::kOtro;
}

struct Hilo {
  Clase clase = Clase::kOtro;
  double cpu_ns = 0;  // time on a processor, from the scheduler
  long voluntarios = 0;
};

std::string LeerTodo(const std::filesystem::path& ruta) {
  return orv::test::ReadWholeFile(ruta);
}

// This process's threads now, by thread id.
std::map<std::string, Hilo> Hilos() {
  std::map<std::string, Hilo> r;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // A thread may end while it is read: what is missing is left out.
    try {
      Hilo h;
      std::string nombre = LeerTodo(e.path() / "comm");
      while (!nombre.empty() && nombre.back() == '\n') nombre.pop_back();
      h.clase = ClaseDe(e.path().filename().string(), nombre);
      std::istringstream sched(LeerTodo(e.path() / "schedstat"));
      if (!(sched >> h.cpu_ns)) continue;
      std::istringstream status(LeerTodo(e.path() / "status"));
      for (std::string l; std::getline(status, l);)
        if (l.rfind("voluntary_ctxt_switches:", 0) == 0) h.voluntarios = std::stol(l.substr(24));
      r[e.path().filename().string()] = h;
    } catch (const std::exception&) {
    }
  }
  return r;
}

double CpuProceso() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Resultado {
  int modems = 0;
  bool con_vigia = false;
  int segundos = 0;
  double cpu_hilos_s = 0, cpu_proceso_s = 0;
  std::map<Clase, int> hilos;
  std::map<Clase, double> despertares;  // wake-ups in the period, by kind
  std::map<Clase, double> cpu_s;
  long lecturas = 0, comandos = 0;
  std::vector<double> cts_ms;  // from the drop to the watched state left
  bool todos_vigilados = true;
};

Resultado Medir(int n, bool con_vigia, int segundos, const std::filesystem::path& carpeta,
                const TConfigModem& config) {
  Resultado r;
  r.modems = n;
  r.con_vigia = con_vigia;
  r.segundos = segundos;
  orv::Clock& reloj = orv::SystemClock();
  auto vigia = con_vigia ? std::make_shared<TVigiaLineas>(reloj) : nullptr;
  std::vector<std::shared_ptr<ScriptedPortState>> lineas;
  std::vector<std::unique_ptr<TModem>> modems;
  for (int i = 0; i < n; ++i) {
    lineas.push_back(Terminal());
    TModem::Dependencias d;
    d.abrir_puerto = [l = lineas.back()](const std::string&, int, const orv::SerialOpenOptions&,
                                         std::string&) -> std::unique_ptr<orv::SerialPort> {
      return std::make_unique<ScriptedPort>(l);
    };
    d.dispositivo = [](const std::string&) { return std::string("/dev/null"); };
    d.modo_desarrollo = [] { return false; };
    d.alerta = [](const std::string&) {};
    d.grabar = [](const std::string&, const std::string&, const std::string&, TFLog&) {
      return true;
    };
    d.vigia_lineas = vigia;
    modems.push_back(std::make_unique<TModem>(static_cast<int16_t>(i),
                                              "COM" + std::to_string(i + 1), config, reloj,
                                              std::move(d), carpeta));
  }
  for (auto& m : modems) m->ArrancarModem();

  const auto vigilados = [&] {
    return std::all_of(modems.begin(), modems.end(),
                       [](const auto& m) { return m->Estado() == TEstadoModem::kVigilando; });
  };
  const auto limite = std::chrono::steady_clock::now() + 120s;
  while (!vigilados() && std::chrono::steady_clock::now() < limite)
    std::this_thread::sleep_for(10ms);
  r.todos_vigilados = vigilados();
  // Every thread into its first sleep after the set-up.
  std::this_thread::sleep_for(3s);

  const auto contar = [&](long& lecturas, long& comandos) {
    lecturas = comandos = 0;
    for (const auto& l : lineas) {
      lecturas += l->LineReads();
      comandos += static_cast<long>(l->Commands().size());
    }
  };
  long lecturas0, comandos0, lecturas1, comandos1;
  contar(lecturas0, comandos0);
  const auto antes = Hilos();
  const double proceso0 = CpuProceso();
  std::this_thread::sleep_for(std::chrono::seconds(segundos));
  const double proceso1 = CpuProceso();
  const auto despues = Hilos();
  contar(lecturas1, comandos1);
  r.cpu_proceso_s = proceso1 - proceso0;
  r.lecturas = lecturas1 - lecturas0;
  r.comandos = comandos1 - comandos0;
  for (const auto& [tid, h] : despues) {
    // A thread born in the period counts from nothing.
    const auto a = antes.find(tid);
    const double cpu = h.cpu_ns - (a != antes.end() ? a->second.cpu_ns : 0);
    const long vol = h.voluntarios - (a != antes.end() ? a->second.voluntarios : 0);
    ++r.hilos[h.clase];
    r.cpu_s[h.clase] += cpu / 1e9;
    if (h.clase != Clase::kPrincipal) r.cpu_hilos_s += cpu / 1e9;
    r.despertares[h.clase] += static_cast<double>(vol);
  }

  // CTS dropped on a few ports in turn, each acted on before the next.
  for (int i = 0; i < std::min(n, 5); ++i) {
    const int p = i * n / std::min(n, 5);
    if (modems[p]->Estado() != TEstadoModem::kVigilando) continue;
    const auto desde = std::chrono::steady_clock::now();
    lineas[p]->SetCTS(false);
    while (modems[p]->Estado() == TEstadoModem::kVigilando &&
           std::chrono::steady_clock::now() - desde < 5s)
      std::this_thread::sleep_for(1ms);
    const std::chrono::duration<double, std::milli> tardado =
        std::chrono::steady_clock::now() - desde;
    r.cts_ms.push_back(modems[p]->Estado() == TEstadoModem::kVigilando ? -1 : tardado.count());
    std::this_thread::sleep_for(std::chrono::milliseconds(97 * (i + 1)));  // another phase
  }

  for (auto& m : modems) m->PararModem();
  modems.clear();  // each thread ends before its port closes
  return r;
}

void Imprimir(const Resultado& r, int intervalo_ms) {
  const double s = r.segundos;
  std::printf("%3d modems, %-22s %s\n", r.modems,
              r.con_vigia ? "one watcher (lineas):" : "each modem's tick:",
              r.todos_vigilados ? "" : "  NOT ALL WATCHED");
  std::printf(
      "  CPU %.4f %% of one core (schedstat of all threads but main %.4f s; process clock %.4f s; "
      "%d s)\n",
      r.cpu_hilos_s / s * 100, r.cpu_hilos_s, r.cpu_proceso_s, r.segundos);
  const struct {
    Clase c;
    const char* nombre;
  } clases[] = {{Clase::kModem, "modem threads"},
                {Clase::kVigia, "lineas"},
                {Clase::kOtro, "others"},
                {Clase::kPrincipal, "main (bench)"}};
  double total = 0;
  for (const auto& [c, nombre] : clases) {
    const auto it = r.despertares.find(c);
    const double d = it != r.despertares.end() ? it->second : 0;
    total += d;
    const auto h = r.hilos.find(c);
    const auto cpu = r.cpu_s.find(c);
    std::printf("  %-14s %4d threads  %8.2f wake-ups/s  CPU %.4f s\n", nombre,
                h != r.hilos.end() ? h->second : 0, d / s, cpu != r.cpu_s.end() ? cpu->second : 0);
  }
  std::printf("  all            %8.2f wake-ups/s; line readings %.1f/s; commands sent %ld\n",
              total / s, static_cast<double>(r.lecturas) / s, r.comandos);
  std::printf("  CTS dropped, watched state left after (ms):");
  bool a_tiempo = !r.cts_ms.empty();
  for (double ms : r.cts_ms) {
    if (ms < 0) {
      std::printf(" never");
      a_tiempo = false;
    } else {
      std::printf(" %.0f", ms);
      // A tick, and the wake-up's own few milliseconds.
      a_tiempo = a_tiempo && ms <= intervalo_ms + 20;
    }
  }
  std::printf("  (%s)\n", a_tiempo ? "within a tick" : "NOT within a tick");
}

std::vector<int> Cuentas(const char* texto) {
  std::vector<int> r;
  std::istringstream in(texto);
  for (std::string c; std::getline(in, c, ',');)
    if (const int v = std::atoi(c.c_str()); v > 0) r.push_back(v);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> cuentas = Cuentas(argc > 1 ? argv[1] : "32");
  const int segundos = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
  if (cuentas.empty()) {
    std::fprintf(stderr, "usage: lines_bench [modems=32, or a list: 1,32,128] [seconds=60]\n");
    return 2;
  }
  // The modems' logs, and the settings' defaults read from a file of their own.
  orv::test::ProgramFolder carpeta;
  TConfigModem config;
  LeerConfigModem(config);
  std::printf("intervalo_aut %d ms, %d s measured each way\n", config.intervalo_aut.load(),
              segundos);
  bool bien = true;
  for (int n : cuentas) {
    for (bool con_vigia : {false, true}) {
      const Resultado r = Medir(n, con_vigia, segundos, carpeta.path(), config);
      Imprimir(r, config.intervalo_aut);
      std::fflush(stdout);
      bien = bien && r.todos_vigilados &&
             std::all_of(r.cts_ms.begin(), r.cts_ms.end(),
                         [&](double ms) { return ms >= 0 && ms <= config.intervalo_aut + 20; });
    }
  }
  return bien ? 0 : 1;
}
