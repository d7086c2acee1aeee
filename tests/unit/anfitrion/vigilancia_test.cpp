// What the control thread tells systemd (readiness, status, the watchdog's keep-alive) and
// the key events it writes on standard output, on virtual time with fake modems.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service/almacen/contactos_pendientes.h"
#include "service/anfitrion/hilo_control.h"
#include "service/anfitrion/notificador.h"
#include "service/nucleo/diario.h"
#include "service/nucleo/log.h"
#include "support/manual_clock.h"
#include "support/program_folder.h"
#include "support/wall_time.h"

namespace {

using namespace std::chrono_literals;
using orv::test::ManualClock;
using orv::test::ProgramFolder;
constexpr auto At = orv::test::UtcWall;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Mono = orv::Clock::Mono;

class NotificadorFalso : public TNotificador {
 public:
  void Listo() override { Anotar("READY=1"); }
  void Estado(const std::string& texto) override { Anotar("STATUS=" + texto); }
  void Vigilancia() override {
    if (reloj) {
      std::lock_guard l(m_);
      vigilancias_.push_back(reloj->Monotonic());
    }
    Anotar("WATCHDOG=1");
  }
  std::chrono::microseconds IntervaloVigilancia() const override { return intervalo; }

  std::vector<std::string> Enviados() {
    std::lock_guard l(m_);
    return enviados_;
  }
  long Cuenta(const std::string& mensaje) {
    const auto e = Enviados();
    return std::count(e.begin(), e.end(), mensaje);
  }

  // When each keep-alive was sent, on `reloj` when one is given.
  std::vector<Mono> Vigilancias() {
    std::lock_guard l(m_);
    return vigilancias_;
  }

  std::chrono::microseconds intervalo{0};
  orv::Clock* reloj = nullptr;

 private:
  void Anotar(std::string s) {
    std::lock_guard l(m_);
    enviados_.push_back(std::move(s));
  }
  std::mutex m_;
  std::vector<std::string> enviados_;
  std::vector<Mono> vigilancias_;
};

TEST(VigilanciaTest, ProgressMeansTheControlPassAndEveryModemWithinAMinute) {
  const Mono ahora = Mono(std::chrono::hours(5));
  const struct {
    const char* caso;
    std::chrono::seconds control;              // age of the last control pass
    std::vector<std::chrono::seconds> modems;  // age of each modem's due tick
    bool progreso;
    std::chrono::milliseconds plazo = TVigilancia::kPlazoProgreso;
  } casos[] = {
      {"all recent", 11s, {1s, 0s}, true},
      {"no modems", 30s, {}, true},
      {"a minute exactly is still progress", 60s, {60s}, true},
      {"control pass stuck", 61s, {1s}, false},
      {"one modem of two stuck", 5s, {1s, 61s}, false},
      {"a tick due in the future is a thread waiting", 5s, {-30s}, true},
      {"a shorter limit, kept", 4s, {1s, 4s}, true, 4s},
      {"a shorter limit, past it", 1s, {5s}, false, 4s},
  };
  for (const auto& c : casos) {
    std::vector<Mono> latidos;
    for (auto edad : c.modems) latidos.push_back(ahora - edad);
    EXPECT_EQ(TVigilancia::HayProgreso(ahora, ahora - c.control, latidos, c.plazo), c.progreso)
        << c.caso;
  }
}

TEST(VigilanciaTest, KeepAliveComesAtHalfTheIntervalOnlyWhileThereIsProgress) {
  ManualClock reloj;
  NotificadorFalso n;
  TVigilancia v(n, reloj);
  // Nobody watches: nothing is ever sent.
  EXPECT_FALSE(v.Tick(reloj.Monotonic(), {}));

  n.intervalo = 10s;
  EXPECT_TRUE(v.Tick(reloj.Monotonic(), {}));
  reloj.Advance(4s);
  EXPECT_FALSE(v.Tick(reloj.Monotonic(), {}));
  reloj.Advance(1s);
  EXPECT_TRUE(v.Tick(reloj.Monotonic(), {}));

  // A modem whose tick was due 61 s ago holds it back; once it ticks, the keep-alive returns.
  const Mono parado = reloj.Monotonic();
  reloj.Advance(61s);
  EXPECT_FALSE(v.Tick(reloj.Monotonic(), {parado}));
  reloj.Advance(5s);
  EXPECT_FALSE(v.Tick(reloj.Monotonic(), {parado}));
  EXPECT_TRUE(v.Tick(reloj.Monotonic(), {reloj.Monotonic()}));
  EXPECT_EQ(n.Cuenta("WATCHDOG=1"), 3);
}

// Shared between a fake modem (owned by the control thread) and the test.
struct ModemCompartido {
  std::string puerto;
  std::atomic<TEstadoModem> estado{TEstadoModem::kBuscando};
  std::atomic<bool> parando{false};
  std::atomic<Mono::rep> latido{0};
};

class ModemFalso : public TModemControlado {
 public:
  explicit ModemFalso(std::shared_ptr<ModemCompartido> m) : m_(std::move(m)) {}
  std::string puerto() const override { return m_->puerto; }
  bool parando() const override { return m_->parando; }
  TEstadoModem EstadoModem() const override { return m_->estado; }
  void ArrancarModem() override {}
  void PararModem() override {
    m_->parando = true;
    m_->estado = TEstadoModem::kBuscando;
  }
  std::optional<Mono> ProximoLatido() const override {
    return Mono(Mono::duration(m_->latido.load()));
  }

 private:
  std::shared_ptr<ModemCompartido> m_;
};

class EnvioQuieto : public THiloEnvioControlado {
 public:
  bool Iniciado() const override { return iniciado_; }
  void Start() override { iniciado_ = true; }
  void Terminate() override {}
  void WaitFor() override {}

 private:
  bool iniciado_ = false;
};

class SeguimientoTest : public ::testing::Test {
 protected:
  SeguimientoTest() {
    EXPECT_EQ(::pipe2(tuberia_, O_CLOEXEC | O_NONBLOCK), 0);
    diario_ = std::make_unique<TDiario>(tuberia_[1]);
  }
  ~SeguimientoTest() override {
    ::close(tuberia_[0]);
    ::close(tuberia_[1]);
  }
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    reloj.SetWall(At(2026, 12, 16, 10, 0, 0));
    carpeta.WriteFile("_OrvServContactoGSM.ini", "[general]\nnserie=abcd\n");
  }

  // On `reloj` (manual) for a running thread; on `directo` (auto) for passes called here.
  std::unique_ptr<THiloControl> Crear(bool en_marcha = true) {
    TDependenciasControl d;
    d.crear_modem = [this](int16_t, const std::string& puerto, const TConfigModem&) {
      auto m = std::make_shared<ModemCompartido>();
      m->puerto = puerto;
      m->latido = reloj.Monotonic().time_since_epoch().count();
      modems.push_back(m);
      return std::make_unique<ModemFalso>(m);
    };
    d.crear_hilo_envio = [] { return std::make_unique<EnvioQuieto>(); };
    d.existe_bd = [] { return true; };
    d.fallo_bd = [](std::string*) { return TFalloBD::kNinguno; };
    d.crear_bd = [](TFLog&) { return true; };
    d.comprueba_tablas = [](TFLog&) {};
    d.resolver_ip = [](const std::string&) { return std::string("10.0.0.2"); };
    d.codigo_instalacion = [] { return std::string("0A1B2C3D"); };
    d.reintentar_pendientes = [](TFLog&) { return 0; };
    d.lista_puertos = [this](std::vector<std::string>& l, std::vector<std::string>*) {
      l = puertos;
    };
    d.notificador = notificador;
    d.diario = diario_.get();
    d.despertador = despertador;
    // No port ever comes: a watch that blocks until the stop.
    d.cambio_puertos = [] { return false; };
    d.esperar_puertos = [](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      return cv.wait(lock, stop, [] { return false; });
    };
    return std::make_unique<THiloControl>(
        log, "v", en_marcha ? static_cast<orv::Clock&>(reloj) : directo, std::move(d));
  }

  // A modem's state changes, and it wakes the control thread as the real one does.
  void PonerEstado(size_t i, TEstadoModem estado) {
    modems[i]->estado = estado;
    despertador->Despertar();
  }

  // The journal's lines written since the last call.
  std::vector<std::string> Diario() {
    std::string texto;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(tuberia_[0], buf, sizeof buf)) > 0) texto.append(buf, size_t(n));
    std::vector<std::string> lineas;
    for (size_t i = 0, fin; (fin = texto.find('\n', i)) != std::string::npos; i = fin + 1)
      lineas.push_back(texto.substr(i, fin - i));
    return lineas;
  }

  // Runs the control thread `total` on virtual time, a second at a time; the modems in
  // `activos` tick every second meanwhile.
  void Correr(std::chrono::seconds total, const std::vector<size_t>& activos = {}) {
    for (auto s = 0s; s < total; s += 1s) {
      for (size_t i : activos)
        if (i < modems.size())
          modems[i]->latido = (reloj.Monotonic() + 1s).time_since_epoch().count();
      reloj.Run(1s, 1s, 1);
      reloj.Run(30ms, 10ms, 1);  // the pass sleeps 10 ms per port
    }
  }

  ProgramFolder carpeta;
  ManualClock reloj{ManualClock::Mode::kManual};
  ManualClock directo{ManualClock::Mode::kAuto};
  TFLog log{"MAIN", directo};
  std::shared_ptr<NotificadorFalso> notificador = std::make_shared<NotificadorFalso>();
  std::shared_ptr<TDespertador> despertador = std::make_shared<TDespertador>();
  std::vector<std::string> puertos{"COM3", "COM4"};
  std::vector<std::shared_ptr<ModemCompartido>> modems;
  int tuberia_[2] = {-1, -1};
  std::unique_ptr<TDiario> diario_;
};

TEST_F(SeguimientoTest, ReadyAfterTheFirstPassThenStatusOnChangeWithTheWaitingContacts) {
  // Two contacts wait and one was refused; a last line without its break is being written.
  Registro r;
  r.contacto = NuevoContacto("COM3", "600111222", "1");
  std::string fichero = Formatear(r) + Formatear(r);
  r.estado = Estado::kRechazado;
  fichero += Formatear(r);
  r.estado = Estado::kPendiente;
  const std::string cortada = Formatear(r);
  fichero += cortada.substr(0, cortada.size() - 1);
  carpeta.WriteFile(RutaContactosPendientes().filename(), fichero);

  auto hilo = Crear();
  hilo->Start();
  Correr(10s);
  EXPECT_TRUE(notificador->Enviados().empty());
  Correr(2s);
  ASSERT_EQ(modems.size(), 2u);
  EXPECT_THAT(notificador->Enviados(),
              ElementsAre("READY=1", "STATUS=Módems vigilando: 0 de 2; contactos en espera: 2"));
  PonerEstado(1, TEstadoModem::kVigilando);
  Correr(3s);
  PonerEstado(0, TEstadoModem::kListo);  // not connected yet: the same status
  Correr(3s);
  EXPECT_THAT(notificador->Enviados(),
              ElementsAre("READY=1", "STATUS=Módems vigilando: 0 de 2; contactos en espera: 2",
                          "STATUS=Módems vigilando: 1 de 2; contactos en espera: 2"));
  hilo->parando = true;
  hilo->Terminate();
  hilo->WaitFor();
  // Outside systemd's watch no keep-alive is ever sent.
  EXPECT_EQ(notificador->Cuenta("WATCHDOG=1"), 0);
}

TEST_F(SeguimientoTest, KeepAliveStopsWhileAModemThreadIsStuckAndReturnsWhenItTicks) {
  notificador->intervalo = 2s;
  auto hilo = Crear();
  hilo->Start();
  Correr(12s);
  ASSERT_EQ(modems.size(), 2u);
  Correr(20s, {0, 1});
  const long antes = notificador->Cuenta("WATCHDOG=1");
  EXPECT_GE(antes, 25);  // about once a second: half of the 2 s asked for

  // COM4 stops ticking: a minute later the keep-alive stops, and systemd would restart.
  Correr(55s, {0});
  const long congelado = notificador->Cuenta("WATCHDOG=1");
  EXPECT_GE(congelado, antes + 50);
  Correr(10s, {0});
  const long despues = notificador->Cuenta("WATCHDOG=1");
  EXPECT_LE(despues, congelado + 6);
  Correr(20s, {0});
  EXPECT_EQ(notificador->Cuenta("WATCHDOG=1"), despues);

  Correr(5s, {0, 1});
  EXPECT_GE(notificador->Cuenta("WATCHDOG=1"), despues + 4);
  hilo->parando = true;
  hilo->Terminate();
  hilo->WaitFor();
}

TEST_F(SeguimientoTest, AModemThatConnectsOrIsLostIsJournaledAtOnce) {
  auto hilo = Crear();
  hilo->Start();
  Correr(12s);
  ASSERT_EQ(modems.size(), 2u);
  Diario();
  const Mono desde = reloj.Monotonic();
  const struct {
    TEstadoModem estado;
    std::string linea, estado_systemd;
  } pasos[] = {
      {TEstadoModem::kVigilando, "<6>Módem conectado en COM3",
       "STATUS=Módems vigilando: 1 de 2; contactos en espera: 0"},
      {TEstadoModem::kBuscando, "<4>Módem perdido en COM3",
       "STATUS=Módems vigilando: 0 de 2; contactos en espera: 0"},
  };
  for (const auto& p : pasos) {
    const long antes = reloj.Sleeps();
    PonerEstado(0, p.estado);
    for (int i = 0; i < 10000 && reloj.Sleeps() <= antes; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reloj.WaitForSleepers(1);
    EXPECT_EQ(Diario(), std::vector<std::string>{p.linea});
    EXPECT_EQ(notificador->Enviados().back(), p.estado_systemd);
  }
  EXPECT_EQ(reloj.Monotonic(), desde) << "no time passed: nothing waited for a tick";
  hilo->parando = true;
  hilo->Terminate();
  hilo->WaitFor();
}

TEST_F(SeguimientoTest, KeepAliveAtHalfItsIntervalExactlyAndSilencedWhileAModemIsStuck) {
  notificador->intervalo = 20s;
  notificador->reloj = &reloj;
  const Mono inicio = reloj.Monotonic();
  auto hilo = Crear();
  hilo->Start();
  reloj.Run(12s, 10ms, 1);
  ASSERT_EQ(modems.size(), 2u);
  // Both modem threads wait for work far ahead: they make progress.
  for (const auto& m : modems) m->latido = (inicio + 1h).time_since_epoch().count();
  reloj.Run(23s, 10ms, 1);
  const long antes = reloj.Sleeps();
  reloj.Run(10s, 10ms, 1);  // 35 s to 45 s: a keep-alive at 40 s, a pass at 44.03 s
  EXPECT_EQ(reloj.Sleeps() - antes, 2);

  // COM4's thread stops at 45 s: the keep-alive due at 110 s, past the minute, is not sent;
  // it is looked at every second after the look at the pass's end (110.02 s) and comes at the
  // first look after the thread moved again (at 115 s), then half an interval later.
  modems[1]->latido = (inicio + 45s).time_since_epoch().count();
  reloj.Run(70s, 10ms, 1);
  modems[1]->latido = (inicio + 1h).time_since_epoch().count();
  reloj.Run(10500ms, 10ms, 1);
  std::vector<std::chrono::milliseconds> enviados;
  for (const Mono t : notificador->Vigilancias())
    enviados.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - inicio));
  std::vector<std::chrono::milliseconds> esperados;
  for (auto t = 0s; t <= 100s; t += 10s) esperados.push_back(t);
  esperados.push_back(115020ms);
  esperados.push_back(125020ms);
  EXPECT_EQ(enviados, esperados);
  hilo->parando = true;
  hilo->Terminate();
  hilo->WaitFor();
}

TEST_F(SeguimientoTest, ConnectionsAndLossesAreJournalLinesAndAStopIsNoLoss) {
  auto hilo = Crear(false);
  hilo->ProcesoControl();
  ASSERT_EQ(modems.size(), 2u);
  Diario();  // the pass's own lines are another test's

  const struct {
    const char* caso;
    TEstadoModem com3, com4;
    std::vector<std::string> lineas;
  } pasos[] = {
      {"searching", TEstadoModem::kBuscando, TEstadoModem::kListo, {}},
      {"COM3 connected",
       TEstadoModem::kVigilando,
       TEstadoModem::kListo,
       {"<6>Módem conectado en COM3"}},
      {"a call and a reset keep it connected", TEstadoModem::kLlamada, TEstadoModem::kListo, {}},
      {"", TEstadoModem::kReseteando, TEstadoModem::kListo, {}},
      {"", TEstadoModem::kVigilando, TEstadoModem::kVigilando, {"<6>Módem conectado en COM4"}},
      {"low coverage is still connected",
       TEstadoModem::kCoberturaBaja,
       TEstadoModem::kVigilando,
       {}},
      {"lost: searching again",
       TEstadoModem::kBuscando,
       TEstadoModem::kVigilando,
       {"<4>Módem perdido en COM3"}},
      {"waiting for the SIM",
       TEstadoModem::kBuscando,
       TEstadoModem::kEsperando,
       {"<4>Módem perdido en COM4"}},
      {"a reset from the search is no connection",
       TEstadoModem::kReseteando,
       TEstadoModem::kEsperando,
       {}},
      {"found again",
       TEstadoModem::kVigilando,
       TEstadoModem::kEsperando,
       {"<6>Módem conectado en COM3"}},
  };
  for (const auto& p : pasos) {
    modems[0]->estado = p.com3;
    modems[1]->estado = p.com4;
    hilo->Seguimiento();
    EXPECT_EQ(Diario(), p.lineas) << p.caso << " " << static_cast<int>(p.com3) << "/"
                                  << static_cast<int>(p.com4);
  }
  // A modem stopped with the service winds down without a loss line.
  modems[0]->parando = true;
  modems[0]->estado = TEstadoModem::kBuscando;
  hilo->Seguimiento();
  EXPECT_EQ(Diario(), std::vector<std::string>{});
}

TEST_F(SeguimientoTest, NoPortAtTheFirstPassSaysWhatToSetOnce) {
  puertos.clear();
  auto hilo = Crear(false);
  hilo->ProcesoControl();
  hilo->ProcesoControl();
  std::vector<std::string> avisos;
  for (const auto& l : Diario())
    if (l.rfind("<4>", 0) == 0) avisos.push_back(l);
  ASSERT_EQ(avisos.size(), 1u) << ::testing::PrintToString(avisos);
  EXPECT_THAT(avisos[0], HasSubstr("[puertos]"));
  EXPECT_THAT(avisos[0], HasSubstr(RutaIni().string()));
  EXPECT_THAT(avisos[0], HasSubstr("scripts/demo"));

  // With a port there is nothing to say.
  puertos = {"COM3"};
  auto otro = Crear(false);
  otro->ProcesoControl();
  for (const auto& l : Diario()) EXPECT_THAT(l, ::testing::Not(HasSubstr("[puertos]")));
}

TEST_F(SeguimientoTest, ADatabaseThatCannotBeOpenedIsOneErrorLine) {
  TDependenciasControl d;
  d.existe_bd = [] { return false; };
  d.fallo_bd = [](std::string* m) {
    if (m) *m = "Your user name and password are not defined";
    return TFalloBD::kClave;
  };
  d.resolver_ip = [](const std::string&) { return std::string("10.0.0.2"); };
  d.codigo_instalacion = [] { return std::string("0A1B2C3D"); };
  d.notificador = notificador;
  d.diario = diario_.get();
  THiloControl control(log, "v", directo, std::move(d));
  control.ProcesoControl();
  control.ProcesoControl();
  const auto lineas = Diario();
  ASSERT_EQ(lineas.size(), 1u) << ::testing::PrintToString(lineas);
  EXPECT_THAT(lineas[0], HasSubstr("<3>Base de datos inaccesible"));
  EXPECT_THAT(lineas[0], HasSubstr("password are not defined"));
}

}  // namespace
