// The viewer beside a busy service, through a Firebird server, for a while: the CPU time the
// viewer and the server spend per minute, the rows a refresh fetches, and how soon a new contact
// is on the grid after its commit. 50,000 contacts in the 8-hour window, all unsent, one in ten
// unsent or all sent, and 2 new contacts a second. "antes": the database as an earlier version
// left it (no change numbers: the viewer reads the new rows and the unsent ones by ID every
// 2 s); "despues": with change numbers and the server's event. Both in one run.
//
//   viewer_load_bench [--seconds N] [--only antes|despues]
//   (N measured seconds per case, default 30; --only runs one way of reading, for a profile)
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/firebird.h"
#include "common/ini_file.h"
#include "platform/program_path.h"
#include "service/almacen/contactos_bd.h"
#include "service/nucleo/log.h"
#include "support/firebird_server.h"
#include "support/program_folder.h"
#include "viewer/contactos.h"
#include "viewer/form_main.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

constexpr int kFilas = 50000;
constexpr milliseconds kEntreNuevas{500};  // 2 new contacts a second

double CpuProceso() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double CpuHilo() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// User and system time of another process, from /proc.
double CpuDe(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string texto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream campos(texto.substr(texto.rfind(')') + 2));
  std::string c;
  double ticks = 0;
  for (int i = 3; i <= 15 && campos >> c; ++i)
    if (i == 14 || i == 15) ticks += std::stod(c);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs the event loop, asleep between events, until `listo` holds (looked at every 10 ms) or
// `limite` passes; whether it held. A loop of processEvents would spin and count as the
// viewer's CPU.
template <class F>
bool Esperar(F listo, milliseconds limite) {
  QEventLoop bucle;
  QTimer mirar, plazo;
  QObject::connect(&mirar, &QTimer::timeout, &bucle, [&] {
    if (listo()) bucle.quit();
  });
  QObject::connect(&plazo, &QTimer::timeout, &bucle, &QEventLoop::quit);
  mirar.start(10);
  plazo.setSingleShot(true);
  plazo.start(static_cast<int>(limite.count()));
  if (!listo()) bucle.exec();
  return listo();
}

// The event loop alone, for `d`: the window's own timers and the worker's answers wake it.
void Pasar(milliseconds d) {
  QEventLoop bucle;
  QTimer::singleShot(d, &bucle, &QEventLoop::quit);
  bucle.exec();
}

struct Resultado {
  double visor = 0, servidor = 0;  // seconds of CPU per minute
  double mediana_ms = 0, p95_ms = 0;
  size_t vistas = 0;
  double leidas_por_refresco = 0;
  int refrescos = 0;
};

Resultado Medir(double sin_enviar, bool con_numeros, int segundos) {
  orv::test::FirebirdServer servidor;
  orv::test::ProgramFolder pasarela;  // the service's folder: its database through the server
  servidor.ServeProgramFolder(pasarela.path());
  {
    TFLog log("MAIN");
    if (!CrearBD(log)) std::abort();
    CompruebaTablas(log);
  }
  const fs::path datos = pasarela.path() / "data.fdb";
  auto admin = orv::DbConnection::Connect(servidor.Params(datos));
  const int cada = sin_enviar >= 1 ? 1 : sin_enviar <= 0 ? 0 : static_cast<int>(1 / sin_enviar);
  admin.Execute("execute block as declare i integer = 0; begin while (i < " +
                std::to_string(kFilas) +
                ") do begin insert into contactos (fh, puerto, ter, tel, web, intentos) values "
                "(dateadd(-500 * :i millisecond to current_timestamp), 'COM' || (3 + mod(:i, 7)), "
                "'6001' || lpad(mod(:i, 97), 5, '0'), '6' || lpad(:i, 8, '0'), iif(" +
                std::to_string(cada) + " > 0 and mod(:i, " + std::to_string(std::max(cada, 1)) +
                ") = 0, null, current_timestamp), mod(:i, 8)); i = i + 1; end end");
  if (!con_numeros) {  // the database as an earlier version left it
    admin.Execute("drop trigger contactos_cambio");
    admin.Execute("drop index idx_contactos_cambio");
    admin.Execute("alter table contactos drop cambio");
  }
  const auto clave =
      orv::IniFile(pasarela.path() / "VisorEventos.cred").Load().Get("bbdd", "clave");
  // The viewer's own folder: its settings name the gateway's server and file.
  orv::test::ProgramFolder visor;
  visor.WriteFile("VisorEventos.ini", "[general]\nservidor=" + servidor.Servidor() +
                                          "\nruta_datos=" + datos.string() +
                                          "\nhoras_refresco=8\n");
  orv::SecretIniFile(visor.path() / "VisorEventos.cred").WriteString("bbdd", "clave", *clave);
  orv::OverrideExecutablePath(visor.path() / "VisorEventos");

  Resultado r;
  {
    TFormMain w;
    w.mostrar_mensaje = [](const std::string& texto, int, int) {
      std::fprintf(stderr, "%s\n", texto.c_str());
      return 1;
    };
    w.show();
    if (!Esperar([&] { return w.Modelo()->rowCount() >= kFilas; }, minutes(2))) std::abort();

    // The service: a contact every kEntreNuevas, its commit time kept by its number.
    std::mutex m;
    std::map<std::string, steady_clock::time_point> confirmadas;
    std::vector<double> esperas;
    std::atomic<bool> midiendo{false}, fin{false};
    std::atomic<double> cpu_escritor{0};
    QObject::connect(
        w.Modelo(), &QAbstractItemModel::rowsInserted, &w, [&](const QModelIndex&, int a, int b) {
          const auto ahora = steady_clock::now();
          std::lock_guard l(m);
          for (int i = a; i <= b; ++i) {
            const std::string tel = w.Modelo()->index(i, 3).data().toString().toStdString();
            auto c = confirmadas.find(tel);
            if (c == confirmadas.end()) continue;
            if (midiendo)
              esperas.push_back(duration<double, std::milli>(ahora - c->second).count());
            confirmadas.erase(c);
          }
        });
    std::thread escritor([&] {
      auto con = orv::DbConnection::Connect(servidor.Params(datos));
      auto siguiente = steady_clock::now();
      for (int n = 0; !fin; ++n) {
        const std::string tel = "7" + std::to_string(10000000 + n);
        con.Execute("insert into contactos (puerto, fh, ter, tel, utc) values (?, ?, ?, ?, ?)",
                    {std::string("COM3"), orv::LocalTimestamp(system_clock::now()),
                     std::string("600111222"), tel, int32_t{1}});
        {
          std::lock_guard l(m);
          confirmadas[tel] = steady_clock::now();
        }
        cpu_escritor = CpuHilo();
        siguiente += kEntreNuevas;
        std::this_thread::sleep_until(siguiente);
      }
      con.Close();
    });
    Pasar(seconds(5));  // warm-up: the viewer settles into its pace
    // The writer's thread is the service, not the viewer: its CPU is taken out.
    const double proceso0 = CpuProceso(), servidor0 = CpuDe(servidor.pid());
    const double escritor0 = cpu_escritor;
    size_t leidas = 0;
    int refrescos = 0;
    auto c = QObject::connect(w.Consulta(), &ConsultaContactos::Leidas, &w,
                              [&](const std::shared_ptr<TCambiosContactos>& x, bool) {
                                if (!x) return;
                                leidas += x->leidas;
                                ++refrescos;
                              });
    midiendo = true;
    Pasar(seconds(segundos));
    midiendo = false;
    const double proceso1 = CpuProceso(), servidor1 = CpuDe(servidor.pid());
    const double escritor1 = cpu_escritor;
    QObject::disconnect(c);
    fin = true;
    escritor.join();
    const double minutos = segundos / 60.0;
    r.visor = (proceso1 - proceso0 - (escritor1 - escritor0)) / minutos;
    r.servidor = (servidor1 - servidor0) / minutos;
    std::sort(esperas.begin(), esperas.end());
    r.vistas = esperas.size();
    if (!esperas.empty()) {
      r.mediana_ms = esperas[esperas.size() / 2];
      r.p95_ms = esperas[std::min(esperas.size() - 1, esperas.size() * 95 / 100)];
    }
    r.refrescos = refrescos;
    r.leidas_por_refresco = refrescos > 0 ? double(leidas) / refrescos : 0;
  }
  admin.Close();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int segundos = 30;
  std::string solo;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      segundos = std::max(5, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "antes" || std::string(argv[i + 1]) == "despues")) {
      solo = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--only antes|despues]\n", argv[0]);
      return 2;
    }
  }
  QApplication app(argc, argv);
  std::printf(
      "| unsent | read | viewer CPU s/min | server CPU s/min | together | rows per refresh | "
      "refreshes/min | new contact on the grid, median / p95 (n) |\n|---|---|---|---|---|---|---|"
      "---|\n");
  for (const double sin_enviar : {1.0, 0.1, 0.0}) {
    for (const bool numeros : {false, true}) {
      if (!solo.empty() && numeros != (solo == "despues")) continue;
      const Resultado r = Medir(sin_enviar, numeros, segundos);
      std::printf("| %s | %s | %.2f | %.2f | %.2f | %.1f | %.0f | %.0f / %.0f ms (%zu) |\n",
                  sin_enviar >= 1  ? "all"
                  : sin_enviar > 0 ? "1 in 10"
                                   : "none",
                  numeros ? "after: change numbers and event" : "before: unsent rows by ID",
                  r.visor, r.servidor, r.visor + r.servidor, r.leidas_por_refresco,
                  r.refrescos * 60.0 / segundos, r.mediana_ms, r.p95_ms, r.vistas);
      std::fflush(stdout);
    }
  }
  return 0;
}
