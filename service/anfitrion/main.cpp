// Program entry of the service: runs in the foreground (under systemd or by hand),
// or registers / removes its systemd unit with /INSTALL, /UNINSTALL and /SILENT.
//
// /INSTALL and /UNINSTALL are run by root: they write or remove the unit and the service's
// account and nothing else. No log, mail, database or Firebird root is made then, so no file
// of the program folder (where the service's user may have put links) is opened as root.
//
// Signals: SIGTERM or SIGINT stop the service (a stop during a system shutdown is
// reported as such), SIGUSR1 pauses it and SIGUSR2 continues it. While paused the
// control thread, the modems and the send thread keep working, as on a service host
// where pausing only holds the request loop.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/firebird.h"
#include "common/text.h"
#include "platform/instance_lock.h"
#include "platform/pid_file.h"
#include "platform/program_path.h"
#include "platform/service_unit.h"
#include "service/anfitrion/servicio.h"
#include "service/nucleo/diario.h"
#ifdef ORV_SEAMS
#include "seams/seams.h"
#endif

namespace {

// glibc gives each new thread a heap arena of its own, up to eight a core, and an arena keeps
// resident what its thread once held: with a thread per terminal that was more than half of
// what each terminal costs. The threads seldom allocate at the same moment, so a few arenas
// serve them as well. An arena limit the environment sets is left as it is.
constexpr int kArenasMaximas = 4;

void LimitarArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  if (const char* t = std::getenv("GLIBC_TUNABLES");
      t && std::string(t).find("arena_max") != std::string::npos)
    return;
  mallopt(M_ARENA_MAX, kArenasMaximas);
}

struct Opciones {
  bool instalar = false;
  bool desinstalar = false;
  bool silencioso = false;
  bool ayuda = false;
  std::string desconocida;  // the first argument that is no switch of ours
};

constexpr char kUso[] =
    "Uso: _OrvServContactoGSM [/INSTALL | /UNINSTALL] [/SILENT]\n"
    "  (sin opciones)  ejecuta el servicio en primer plano (bajo systemd o a mano)\n"
    "  /INSTALL        escribe y habilita la unidad OrvServContactoGSM.service y crea el usuario "
    "del servicio\n"
    "  /UNINSTALL      deshabilita y quita la unidad\n"
    "  /SILENT         con /INSTALL o /UNINSTALL, no escribe nada\n"
    "  /?, --help      muestra esta ayuda\n"
    "Las opciones se escriben tras / o -, en mayúsculas o minúsculas.\n";

Opciones LeerOpciones(int argc, char** argv) {
  Opciones o;
  for (int i = 1; i < argc; ++i) {
    const std::string original = argv[i];
    std::string a = original;
    if (a.size() > 1 && (a[0] == '/' || a[0] == '-')) {
      a.erase(0, a.find_first_not_of("/-"));
      a = orv::ToUpperAscii(a);
    } else {
      a.clear();
    }
    if (a == "INSTALL")
      o.instalar = true;
    else if (a == "UNINSTALL")
      o.desinstalar = true;
    else if (a == "SILENT")
      o.silencioso = true;
    else if (a == "?" || a == "HELP" || a == "H")
      o.ayuda = true;
    else if (o.desconocida.empty())
      o.desconocida = original.empty() ? "\"\"" : original;
  }
  return o;
}

// The program's exit statuses.
enum TSalida : int {
  kSalidaBien = 0,
  kSalidaFallo = 1,  // could not start or keep running: systemd restarts it
  kSalidaUso = 2,    // an unknown switch
};

int Registrar(const Opciones& o) {
  const orv::ServiceUnit unidad{TOrvServContactoGSM::kNombre, TOrvServContactoGSM::kNombreVisible,
                                TOrvServContactoGSM::kDescripcion, orv::ExecutablePath()};
  int rc = kSalidaBien;
  std::string mensaje;
  try {
    if (o.instalar) {
      mensaje = orv::InstallUnit(unidad);
    } else {
      mensaje = orv::UninstallUnit(unidad);
    }
  } catch (const std::exception& e) {
    mensaje = e.what();
    rc = kSalidaFallo;
  }
  if (!o.silencioso) std::printf("%s\n", mensaje.c_str());
  return rc;
}

// The pid file: in the runtime folder systemd made for the unit (RuntimeDirectory=, named in
// $RUNTIME_DIRECTORY), else beside the program.
std::filesystem::path RutaPid() {
  std::filesystem::path programa = orv::ExecutablePath();
  const char* runtime = std::getenv("RUNTIME_DIRECTORY");
  if (runtime != nullptr && runtime[0] == '/') {
    // systemd lists one folder per RuntimeDirectory= entry, separated by ':'.
    const std::string carpeta = std::string(runtime).substr(0, std::string(runtime).find(':'));
    return std::filesystem::path(carpeta) / programa.filename().replace_extension(".pid");
  }
  return programa.replace_extension(".pid");
}

// Why this start must not go on: another service runs on the folder. It is asked before
// anything of the folder is read or written, so a second start changes nothing there.
std::unique_ptr<orv::InstanceLock> Exclusividad() {
  const std::filesystem::path carpeta = orv::ExecutablePath().parent_path();
  try {
    return std::make_unique<orv::InstanceLock>(carpeta);
  } catch (const std::exception& e) {
    std::string texto = e.what();
    if (orv::InstanceRunning(carpeta)) {
      const long pid = orv::InstanceHolder(carpeta);
      if (pid > 0) {
        texto += ", pid " + std::to_string(pid) + ". Se detiene con \"systemctl stop " +
                 TOrvServContactoGSM::kNombre + "\" si lo inició systemd, o con \"kill " +
                 std::to_string(pid) + "\"";
      } else {
        texto += ". Se detiene con \"systemctl stop " + std::string(TOrvServContactoGSM::kNombre) +
                 "\" o con Ctrl-C en su terminal";
      }
    }
    std::fprintf(stderr, "%s\n", texto.c_str());
    return nullptr;
  }
}

int Servir(TOrvServContactoGSM& servicio, const sigset_t& senales) {
  std::unique_ptr<orv::PidFile> pid;
  try {
    pid = std::make_unique<orv::PidFile>(RutaPid());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kSalidaFallo;
  }

  bool en_marcha = false;
  try {
    en_marcha = servicio.ServiceStart();
  } catch (const std::exception& e) {
    servicio.flog().Add(std::string("Error en ServiceStart: ") + e.what());
    Diario().Error(std::string("Error en ServiceStart: ") + e.what());
  }
  if (!en_marcha) {
    // Without its control thread the service does nothing: let systemd restart it.
    servicio.flog().Add("El servicio no puede funcionar sin el hilo de control");
    Diario().Error("El servicio no puede funcionar sin el hilo de control");
    servicio.ServiceStop();
    return kSalidaFallo;
  }

  bool pausado = false;
  for (;;) {
    int senal = 0;
    if (sigwait(&senales, &senal) != 0) continue;
    if (senal == SIGTERM || senal == SIGINT) {
      if (orv::SystemShuttingDown())
        servicio.ServiceShutdown();
      else
        servicio.ServiceStop();
      return kSalidaBien;
    }
    if (senal == SIGUSR1) {
      pausado = true;
    } else if (senal == SIGUSR2 && pausado) {
      pausado = false;
      servicio.ServiceContinue();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread is made: the arenas are shared from the first one on.
  LimitarArenas();
  // Read before anything else, once: where the program is decides every file it uses.
  orv::ExecutablePath();
  const Opciones opciones = LeerOpciones(argc, argv);
  if (opciones.ayuda) {
    std::fputs(kUso, stdout);
    return kSalidaBien;
  }
  if (!opciones.desconocida.empty()) {
    std::fprintf(stderr, "Opción desconocida: %s\n%s", opciones.desconocida.c_str(), kUso);
    return kSalidaUso;
  }
  if (opciones.instalar || opciones.desinstalar) return Registrar(opciones);
  TDependenciasControl deps;
#ifdef ORV_SEAMS
  // The tests' build only (see tests/seams): what the test asks for.
  if (!orv::seams::Apply(deps)) return 2;
#endif
  const std::unique_ptr<orv::InstanceLock> exclusividad = Exclusividad();
  if (!exclusividad) return kSalidaFallo;

  // The database engine's environment is set while the program still has one thread.
  orv::PrepareFirebird();

  // Block the service's signals in every thread; the main thread takes them with sigwait.
  sigset_t senales;
  sigemptyset(&senales);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&senales, s);
  pthread_sigmask(SIG_BLOCK, &senales, nullptr);
  // The key events go to standard output: once it is closed (a pipe whose reader ended) a
  // line is lost, but the service goes on.
  signal(SIGPIPE, SIG_IGN);

  int rc = kSalidaBien;
  {
    TOrvServContactoGSM servicio(orv::SystemClock(), std::move(deps));
    rc = Servir(servicio, senales);
  }
  return rc;
}
