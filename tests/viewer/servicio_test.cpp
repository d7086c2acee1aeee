// The service as the viewer sees it: state texts, and start and stop with their bounded waits,
// on a scripted controller (virtual time) and once on the real service through its pid file.
#include "viewer/servicio.h"

#include <signal.h>

#include <QtTest>
#include <deque>
#include <fstream>

#include "platform/pid_file.h"
#include "platform/program_path.h"
#include "support/child_process.h"
#include "support/manual_clock.h"
#include "support/program_folder.h"
#include "support/temp_folder.h"

using orv::ServiceControlError;
using orv::ServiceState;
using namespace std::chrono_literals;

namespace {

// What the scripted controller answers and what was asked of it. Each query takes the next
// state of `estados`; the last one repeats.
struct Guion {
  // Must hold at least one state before a query, unless `falla_consulta` is set: Query takes
  // front(), which is undefined on an empty deque.
  std::deque<ServiceState> estados;
  bool falla_consulta = false;
  bool falla_arranque = false;
  bool falla_parada = false;
  int fabricados = 0;
  int consultas = 0;
  int arranques = 0;
  int paradas = 0;
  // The -1 tells "Start was never called" apart from a Start made before any query, which would
  // leave 0.
  int consultas_al_arrancar = -1;  // queries made before Start
};

// Keeps nothing of its own: states, failures and counters live in the Guion it refers to.
// Controllers made one after another therefore continue the same script, and the test can still
// read the counts once a controller is gone.
class ControlGuionado final : public orv::ServiceControl {
 public:
  explicit ControlGuionado(Guion& g) : g_(g) {}
  ServiceState Query() override {
    // Counted before the failure check, so a query that throws is counted too.
    ++g_.consultas;
    if (g_.falla_consulta) throw ServiceControlError("13 - Permission denied");
    const ServiceState s = g_.estados.front();
    // The last state is never removed. With {kStopped, kStartPending} the answers are kStopped,
    // kStartPending, kStartPending and so on, which is how a service that never finishes starting
    // is scripted.
    if (g_.estados.size() > 1) g_.estados.pop_front();
    return s;
  }
  void Start() override {
    ++g_.arranques;
    // Noted before the possible throw, so a refused start also records how many queries came
    // first.
    g_.consultas_al_arrancar = g_.consultas;
    if (g_.falla_arranque) throw ServiceControlError("5 - unit not installed");
  }
  void Stop() override {
    ++g_.paradas;
    if (g_.falla_parada) throw ServiceControlError("1 - Operation not permitted");
  }
  std::string Kind() const override { return "guion"; }

 private:
  // Not owned. The test resets its Guion by assigning to it in place, so this reference stays
  // valid across resets.
  Guion& g_;
};

// Runs `f`; the text of the std::runtime_error it threw, "" when none.
template <typename F>
std::string Error(F&& f) {
  // Only std::runtime_error is turned into text; an exception of another type passes through to
  // the caller.
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

class ServicioTest : public QObject {
  Q_OBJECT

 private:
  Guion guion;
  // Sleeps move this clock forward by themselves: the real bounds cost no real time.
  orv::test::ManualClock reloj{orv::test::ManualClock::Mode::kAuto};
  // Built anew for each call, but always on the shared `reloj`, so virtual time accumulates over a
  // whole test function.
  EsperaServicio Espera() { return {reloj, 250ms, kPlazoInicio, kPlazoParada}; }

 private slots:
  void init() {
    // Qt Test calls init() before each test function and cleanup() after it, so no script or
    // counter passes from one to the next.
    guion = Guion{};
    // Both string arguments are ignored: whatever is asked for gets the scripted controller.
    // `fabricados` shows whether a controller was requested at all.
    FijarFabricaControlServicio([this](const std::string&, const std::string&) {
      ++guion.fabricados;
      return std::make_unique<ControlGuionado>(guion);
    });
  }
  // Also runs after a failed test, and drops the factory, whose lambda holds a pointer to this
  // object.
  void cleanup() { FijarFabricaControlServicio(nullptr); }

  void textosDeLosEstados() {
    const std::pair<ServiceState, const char*> tabla[] = {
        {ServiceState::kStopped, "Detenido"},
        {ServiceState::kStartPending, "Iniciando"},
        {ServiceState::kStopPending, "Deteniendo"},
        {ServiceState::kRunning, "Iniciado"},
        {ServiceState::kContinuePending, "Reanudando"},
        {ServiceState::kPausePending, "Pausando"},
        {ServiceState::kPaused, "Pausado"},
        {ServiceState::kUnknown, "(interrogando) ..."},
    };
    for (const auto& [estado, texto] : tabla)
      QCOMPARE(TextoEstadoServicio(estado, "(interrogando) ..."), std::string(texto));
  }

  void consultaDelEstado() {
    // The first call consumes kRunning; the second gets kUnknown, which stays as the last state.
    // The third throws before looking at the script.
    guion.estados = {ServiceState::kRunning, ServiceState::kUnknown};
    std::string texto = "(interrogando) ...";
    ConsultarServicio("localhost", kNombreServicio, texto);
    QCOMPARE(texto, std::string("Iniciado"));
    // A state without a text leaves the one there.
    ConsultarServicio("", kNombreServicio, texto);
    QCOMPARE(texto, std::string("Iniciado"));

    guion.falla_consulta = true;
    ConsultarServicio("LocalHost", kNombreServicio, texto);
    QCOMPARE(texto, std::string("Error: 13 - Permission denied"));
    // One controller for each of the three calls: "localhost", the empty name and "LocalHost" all
    // count as this machine.
    QCOMPARE(guion.fabricados, 3);
  }

  void otraMaquinaNoSeControla() {
    for (const char* servidor : {"127.0.0.1", "servidor-bd", "localhost.localdomain"}) {
      std::string texto = "(interrogando) ...";
      ConsultarServicio(servidor, kNombreServicio, texto);
      QVERIFY2(texto.rfind("Error: ", 0) == 0, texto.c_str());
      QVERIFY(texto.find("otra máquina") != std::string::npos);
      QVERIFY(Error([&] {
                IniciarServicio(servidor, kNombreServicio, Espera());
              }).find("otra máquina") != std::string::npos);
      QCOMPARE(DetenerServicio(servidor, kNombreServicio, Espera()), false);
    }
    // The refusal comes before a controller is requested, not from the controller.
    QCOMPARE(guion.fabricados, 0);
    QCOMPARE(guion.arranques + guion.paradas + guion.consultas, 0);
  }

  void inicioSegunElEstado() {
    using S = ServiceState;
    // In "esperando a que se detenga" the queries give kStopPending, kStopPending and kStopped,
    // and only then is Start called: hence 3 queries before it. "iniciándose" repeats
    // kStartPending for ever and still gives true, so a start already under way is neither
    // repeated nor waited for.
    const struct {
      const char* caso;
      std::deque<S> estados;
      bool resultado;
      const char* error;  // "" when none
      int arranques;
      int consultas_al_arrancar;
    } casos[] = {
        {"ya iniciado", {S::kRunning}, true, "", 0, -1},
        {"iniciándose", {S::kStartPending}, true, "", 0, -1},
        {"pausado", {S::kPaused}, true, "", 0, -1},
        {"detenido",
         {S::kStopped, S::kStartPending, S::kStartPending, S::kRunning},
         true,
         "",
         1,
         1},
        {"esperando a que se detenga",
         {S::kStopPending, S::kStopPending, S::kStopped, S::kStartPending, S::kRunning},
         true,
         "",
         1,
         3},
        {"se detiene solo", {S::kStopped, S::kStartPending, S::kStopped}, false, "", 1, 1},
        {"no termina de iniciarse",
         {S::kStopped, S::kStartPending},
         false,
         "El servicio no ha terminado de iniciarse en 30 s",
         1,
         1},
        {"no termina de detenerse",
         {S::kStopPending},
         false,
         "El servicio no ha terminado de detenerse en 90 s",
         0,
         -1},
    };
    for (const auto& c : casos) {
      guion = Guion{};
      guion.estados = c.estados;
      // The clock is not reset between cases, so each one is measured from its own starting point.
      const auto antes = reloj.Monotonic();
      bool resultado = false;
      const std::string error =
          Error([&] { resultado = IniciarServicio("localhost", kNombreServicio, Espera()); });
      QVERIFY2(error == c.error, (std::string(c.caso) + ": " + error).c_str());
      // After an exception `resultado` was never assigned, so it is compared only when the call
      // returned.
      if (error.empty()) QVERIFY2(resultado == c.resultado, c.caso);
      QVERIFY2(guion.arranques == c.arranques, c.caso);
      QVERIFY2(guion.consultas_al_arrancar == c.consultas_al_arrancar, c.caso);
      // A bound that passes ends the wait within one more query.
      QVERIFY2(reloj.Monotonic() - antes <= kPlazoParada + 250ms, c.caso);
    }
  }

  void fallosDelControlAlIniciar() {
    guion.estados = {ServiceState::kStopped};
    guion.falla_arranque = true;
    QCOMPARE(Error([&] { IniciarServicio("localhost", kNombreServicio, Espera()); }),
             std::string("Error: 5 - unit not installed"));

    // `estados` stays empty here, which is fine because the failing query throws before reading
    // it.
    guion = Guion{};
    guion.falla_consulta = true;
    QCOMPARE(Error([&] { IniciarServicio("localhost", kNombreServicio, Espera()); }),
             std::string("Error: 13 - Permission denied"));
    QCOMPARE(guion.arranques, 0);
  }

  // The stop order is given once whatever the state, even to a stopped service. A refused order or
  // a failed query gives a plain false; only an expired wait throws.
  void paradaSegunElEstado() {
    using S = ServiceState;
    const struct {
      const char* caso;
      std::deque<S> estados;
      bool falla_parada;
      bool falla_consulta;
      bool resultado;
      const char* error;
    } casos[] = {
        {"se detiene", {S::kStopPending, S::kStopPending, S::kStopped}, false, false, true, ""},
        {"ya detenido", {S::kStopped}, false, false, true, ""},
        {"la orden falla", {S::kRunning}, true, false, false, ""},
        {"sin estado", {S::kRunning}, false, true, false, ""},
        {"no termina de detenerse",
         {S::kStopPending},
         false,
         false,
         false,
         "El servicio no ha terminado de detenerse en 90 s"},
    };
    for (const auto& c : casos) {
      guion = Guion{};
      guion.estados = c.estados;
      guion.falla_parada = c.falla_parada;
      guion.falla_consulta = c.falla_consulta;
      // Starts as the opposite of what is expected, so a value left unassigned cannot pass for the
      // right answer.
      bool resultado = !c.resultado;
      const std::string error =
          Error([&] { resultado = DetenerServicio("localhost", kNombreServicio, Espera()); });
      QVERIFY2(error == c.error, (std::string(c.caso) + ": " + error).c_str());
      if (error.empty()) QVERIFY2(resultado == c.resultado, c.caso);
      QVERIFY2(guion.paradas == 1, c.caso);
    }
  }

  // The real service program, started and stopped through its pid file from a viewer whose
  // database path points into the service's folder.
  void servicioRealPorSuFicheroPid() {
    // Removes the scripted factory that init() has just installed, so the calls below reach the
    // real control.
    FijarFabricaControlServicio(nullptr);
    if (orv::SystemdKnowsUnit(kNombreServicio))
      QSKIP("systemd knows OrvServContactoGSM.service here: a test must not drive it");
    // The viewer and the service get separate folders, so the service can only be found through
    // `ruta_datos` in the ini file.
    const auto visor = orv::test::UniqueTempFolder("visor");
    orv::test::ProgramFolder carpeta_servicio;
    const auto datos = carpeta_servicio.path();
    carpeta_servicio.InstallService();
    std::ofstream(datos / "_OrvServContactoGSM.dpr");  // no start and stop mails
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // viewer's code reads it.
    std::ofstream(visor / "VisorEventos.ini")
        << "[general]\nservidor=localhost\nruta_datos=" << (datos / "data.fdb").string() << "\n";
    orv::OverrideExecutablePath(visor / "VisorEventos");
    const auto fichero_pid = datos / "_OrvServContactoGSM.pid";
    // A failed QVERIFY or QCOMPARE returns from the function, so the clean-up sits in a
    // destructor. `limpieza` is declared after `carpeta_servicio` and is destroyed before it,
    // while the pid file's folder is still held.
    struct Limpieza {
      std::filesystem::path pid, visor;
      ~Limpieza() {
        // The service is nobody's child: a failure here must not leave it running.
        if (const long p = orv::RunningPid(pid); p > 0) {
          ::kill(static_cast<pid_t>(p), SIGKILL);
          // SIGKILL takes effect asynchronously; the wait lets the process disappear before the
          // folders go.
          orv::test::WaitUntil([&] { return orv::RunningPid(pid) == 0; }, 10s);
        }
        orv::OverrideExecutablePath({});
        // With an error_code, remove_all reports a failure there instead of throwing out of a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(visor, ec);
      }
    } limpieza{fichero_pid, visor};

    std::string texto;
    ConsultarServicio("localhost", kNombreServicio, texto);
    QCOMPARE(texto, std::string("Detenido"));

    // No EsperaServicio is passed, so this start does not run on the virtual clock of the scripted
    // tests.
    QVERIFY(IniciarServicio("localhost", kNombreServicio));
    ConsultarServicio("localhost", kNombreServicio, texto);
    QCOMPARE(texto, std::string("Iniciado"));
    QVERIFY(orv::RunningPid(fichero_pid) > 0);

    QVERIFY(DetenerServicio("localhost", kNombreServicio));
    ConsultarServicio("localhost", kNombreServicio, texto);
    QCOMPARE(texto, std::string("Detenido"));
    // Checks the process itself as well as the text: no running process may remain behind the pid
    // file.
    QCOMPARE(orv::RunningPid(fichero_pid), 0L);
  }
};

// Runs on a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(ServicioTest)
#include "servicio_test.moc"
