// A watched terminal on a port with status lines: its thread sleeps through its ticks while
// the line watcher reads the lines, and still acts on a change of them within a tick. The
// modem's thread and the watcher's run on virtual time against a scripted terminal whose port
// can be waited on as a tty's.
#include <poll.h>

#include <future>

#include "unit/modem/modem_fixture.h"

namespace {

using namespace serie_test;
using namespace std::chrono_literals;
using TLectura = TPuertoConLineas::TLectura;

// The thread's wait on virtual time: the descriptors are looked at each time the clock has
// moved (10 ms at a time), and the wait ends when one is ready or its time comes.
int EsperaVirtual(ManualClock& reloj, std::span<pollfd> esperas, orv::Clock::Mono hasta,
                  std::stop_token stop) {
  for (;;) {
    const int listos = poll(esperas.data(), esperas.size(), 0);
    if (listos != 0) return listos;
    const auto resta = std::chrono::ceil<std::chrono::milliseconds>(hasta - reloj.Monotonic());
    if (resta.count() <= 0 || stop.stop_requested()) return 0;
    reloj.SleepFor(std::min(resta, std::chrono::milliseconds(10)), stop);
  }
}

// A port that enrols and leaves at once: the watcher's thread is there from the start.
class TPuertoDeArranque : public TPuertoConLineas {
 public:
  TLectura LeerLineasVigiladas(orv::ModemLines&, orv::ModemLines&) override {
    return TLectura::kFuera;
  }
  std::chrono::milliseconds IntervaloLineas() const override { return 750ms; }
  void AvisarLineas() override {}
};

class TModemLineasTest : public TModemTest {
 protected:
  void SetUp() override {
    TModemTest::SetUp();
    manual.SetWall(reloj.Now());
    linea->SetWaitable(true);
    // Both threads, the modem's and the watcher's, are then counted as they sleep.
    TPuertoDeArranque arranque;
    ASSERT_TRUE(vigia->Alta(arranque));
    vigia->Baja(arranque);
  }

  TModem::Dependencias Dependencias() override {
    TModem::Dependencias d = TModemTest::Dependencias();
    if (con_vigia) d.vigia_lineas = vigia;
    d.esperar = [this](std::span<pollfd> e, orv::Clock::Mono hasta, std::stop_token stop) {
      return EsperaVirtual(manual, e, hasta, stop);
    };
    d.antes_del_paso = [this](const std::string&, const std::function<void(const std::string&)>&,
                              std::stop_token) { ++pasos; };
    if (!dispositivo.empty()) d.dispositivo = [this](const std::string&) { return dispositivo; };
    d.grabar = [this](const std::string&, const std::string& telefono, const std::string&, TFLog&) {
      std::lock_guard lock(mutex);
      llamadas.push_back({telefono, manual.Monotonic()});
      return true;
    };
    return d;
  }

  // A terminal of its own, watched on its own thread, and settled into its sleep.
  std::unique_ptr<TModem> Vigilando() {
    Terminal("SIMCOM");
    linea->On("AT+CLCC", Respuesta("+CLCC: 1,1,4,0,0,\"600999888\",129"));
    auto m = Crear(manual);
    m->ArrancarModem();
    HastaQue([&] { return m->Estado() == TEstadoModem::kVigilando; }, 60s);
    EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando);
    Correr(2s);
    return m;
  }

  // Lets time pass in steps of 10 ms, both threads done with each step.
  void Correr(std::chrono::milliseconds d) {
    HastaQue([] { return false; }, d);
  }
  // Lets time pass until `hecho` holds or `limite` has passed; the time it took.
  template <typename F>
  std::chrono::milliseconds HastaQue(F hecho, std::chrono::milliseconds limite) {
    const auto desde = manual.Monotonic();
    while (!hecho() && manual.Monotonic() - desde < limite) {
      EXPECT_TRUE(manual.WaitForSleepers(2));
      manual.Advance(10ms);
      EXPECT_TRUE(manual.WaitForSleepers(2));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(manual.Monotonic() - desde);
  }
  // A fresh terminal for the next case.
  void OtraLinea() {
    linea = std::make_shared<ScriptedPortState>();
    linea->SetWaitable(true);
    pasos = 0;
    std::lock_guard lock(mutex);
    llamadas.clear();
  }
  size_t Llamadas() {
    std::lock_guard lock(mutex);
    return llamadas.size();
  }
  orv::Clock::Mono HoraPrimeraLlamada() {
    std::lock_guard lock(mutex);
    return llamadas.at(0).second;
  }
  long Veces(const std::string& texto) const {
    const auto log = Log();
    return std::count(log.begin(), log.end(), texto);
  }

  ManualClock manual{ManualClock::Mode::kManual};
  std::shared_ptr<TVigiaLineas> vigia = std::make_shared<TVigiaLineas>(manual);
  bool con_vigia = true;
  std::string dispositivo;  // "" the fixture's
  std::atomic<int> pasos{0};
  std::mutex mutex;
  std::vector<std::pair<std::string, orv::Clock::Mono>> llamadas;
};

TEST_F(TModemLineasTest, AWatchedTerminalSleepsThroughItsTicksWhenNobodyNeedsThemForItsLines) {
  const struct {
    const char* caso;
    bool lineas;
    bool con_vigia;
    bool duerme;
    bool leidas;  // the lines are read meanwhile (by the watcher or by the ticks)
  } casos[] = {
      {"lines read by the watcher", true, true, true, true},
      {"lines and no watcher: a tick reads them every 750 ms", true, false, false, true},
      {"no lines: nobody asks the port", false, true, true, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    OtraLinea();
    linea->SetHasStatusLines(c.lineas);
    con_vigia = c.con_vigia;
    auto m = Vigilando();
    const int pasos_antes = pasos;
    const int lecturas_antes = linea->LineReads();
    // 40 s: no check comes due (SIM every 180 s; coverage and messages off).
    Correr(40s);
    const int dados = pasos - pasos_antes;
    const int lecturas = linea->LineReads() - lecturas_antes;
    if (c.duerme) {
      EXPECT_EQ(dados, 0);
    } else {
      EXPECT_NEAR(dados, 53, 1);
    }
    if (c.leidas) {
      EXPECT_NEAR(lecturas, 53, 1);
    } else {
      EXPECT_EQ(lecturas, 0);
    }
    EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando);
    // Its heartbeat says when it steps next: a minute on, or the next tick.
    const auto latido = *m->ProximoLatido() - manual.Monotonic();
    if (c.duerme) {
      EXPECT_GT(latido, 10s);
    } else {
      EXPECT_LE(latido, 750ms);
    }
  }
}

TEST_F(TModemLineasTest, ALineChangeIsActedOnWithinATickOfItWhileTheThreadSleeps) {
  const struct {
    const char* caso;
    void (*cambiar)(ScriptedPortState&);
    bool sigue_vigilando;  // else the search for the terminal starts over
    size_t llamadas;
  } casos[] = {
      {"CTS dropped: terminal gone", [](ScriptedPortState& l) { l.SetCTS(false); }, false, 0},
      {"DCD raised", [](ScriptedPortState& l) { l.SetRLSD(true); }, false, 0},
      {"RI raised: a call", [](ScriptedPortState& l) { l.SetRING(true); }, true, 1},
      {"DSR dropped: a tick, nothing more", [](ScriptedPortState& l) { l.SetDSR(false); }, true, 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    OtraLinea();
    auto m = Vigilando();
    Correr(5s);
    const int pasos_antes = pasos;
    c.cambiar(*linea);
    // The tick is over when the terminal left the watched state, or its thread began its next
    // turn (and a call it took is stored by then).
    const auto tardado = HastaQue(
        [&] { return m->Estado() != TEstadoModem::kVigilando || pasos > pasos_antes; }, 5s);
    // Seen at the watcher's next reading (every 750 ms), acted on at the thread's next look.
    EXPECT_LE(tardado, 760ms);
    EXPECT_EQ(m->Estado() == TEstadoModem::kVigilando, c.sigue_vigilando);
    EXPECT_EQ(Llamadas(), c.llamadas);
  }
}

TEST_F(TModemLineasTest, AStuckRingLineRingsOnceAndIsReportedAMinuteLaterWhileTheThreadSleeps) {
  auto m = Vigilando();
  linea->SetRING(true);
  HastaQue([&] { return Llamadas() == 1; }, 2s);
  ASSERT_EQ(Llamadas(), 1u);
  const auto timbre = HoraPrimeraLlamada();
  const int pasos_antes = pasos;
  // Nothing to do until the minute is up: no tick, no second call.
  HastaQue([&] { return manual.Monotonic() - timbre >= 59500ms; }, 61s);
  EXPECT_EQ(pasos, pasos_antes);
  EXPECT_EQ(Veces("[2] LINEA RI ACTIVA SIN LLAMADA"), 0);
  // Reported by the tick at the minute, as a thread that ticked all along would have.
  HastaQue([&] { return Veces("[2] LINEA RI ACTIVA SIN LLAMADA") == 1; }, 2s);
  EXPECT_EQ(Veces("[2] LINEA RI ACTIVA SIN LLAMADA"), 1);
  EXPECT_GE(manual.Monotonic() - timbre, 60s);
  EXPECT_LE(manual.Monotonic() - timbre, 60s + 20ms);
  EXPECT_EQ(Llamadas(), 1u);
  EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando);
}

TEST_F(TModemLineasTest, ANetworkPortIsNotAskedAndItsNewsOfTheLinesIsActedOnAtOnce) {
  dispositivo = "rfc2217://127.0.0.1:7000";
  auto m = Vigilando();
  const int pasos_antes = pasos;
  const int lecturas_antes = linea->LineReads();
  Correr(40s);
  EXPECT_EQ(pasos, pasos_antes);
  EXPECT_EQ(linea->LineReads(), lecturas_antes);  // the watcher left it alone

  // The server's notices come as bytes on the connection (a blank line here). A ring pulse is
  // told once: the tick it wakes takes the call.
  linea->RingOnce();
  linea->Inject("\r\n");
  EXPECT_LE(HastaQue([&] { return Llamadas() == 1; }, 5s), 20ms);
  EXPECT_EQ(Llamadas(), 1u);
  // CTS dropped: the search starts over.
  Correr(1s);
  linea->SetCTS(false);
  linea->Inject("\r\n");
  EXPECT_LE(HastaQue([&] { return m->Estado() != TEstadoModem::kVigilando; }, 5s), 20ms);
}

TEST_F(TModemLineasTest, AShorterTickInTheSettingsIsTheWatchersAtOnce) {
  config.intervalo_aut = 3000;
  auto m = Vigilando();
  // Just after one of the watcher's readings: the next is 3 s away.
  int lecturas = linea->LineReads();
  HastaQue([&] { return linea->LineReads() > lecturas; }, 4s);
  lecturas = linea->LineReads();
  config.intervalo_aut = 600;
  static_cast<TModemControlado&>(*m).Despertar();  // as the control thread does
  // The thread's own look at the lines when it wakes, then the watcher's at the new tick.
  const auto tardado = HastaQue([&] { return linea->LineReads() >= lecturas + 2; }, 4s);
  EXPECT_LE(tardado, 610ms);
  lecturas = linea->LineReads();
  Correr(6000ms);
  EXPECT_EQ(linea->LineReads() - lecturas, 10);
}

// What the watcher gets when it asks a modem, on the test's own thread.
TEST_F(TModemTest, TheWatcherReadsOnlyTheLinesOfAWatchedPortNobodyHolds) {
  linea->SetWaitable(true);
  Terminal("SIMCOM");
  auto m = Crear();
  ASSERT_GT(Hasta(*m, TEstadoModem::kVigilando), 0);
  TPuertoConLineas& puerto = *m;
  orv::ModemLines ahora, vistas;

  // Free: the lines now beside those the last tick read.
  linea->SetCTS(false);
  int lecturas = linea->LineReads();
  ASSERT_EQ(puerto.LeerLineasVigiladas(ahora, vistas), TLectura::kLeidas);
  EXPECT_FALSE(ahora.cts);
  EXPECT_TRUE(vistas.cts);
  EXPECT_EQ(linea->LineReads(), lecturas + 1);
  linea->SetCTS(true);

  // Held by an exchange of another thread (an operator's tool waiting for its answer): busy,
  // at once.
  auto herramienta = std::async(std::launch::async, [&] { return m->EnviaComandoAT("ESPERA"); });
  for (int i = 0; i < 10000 && Cuenta("ESPERA") == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(Cuenta("ESPERA"), 1);
  lecturas = linea->LineReads();
  auto leida =
      std::async(std::launch::async, [&] { return puerto.LeerLineasVigiladas(ahora, vistas); });
  ASSERT_EQ(leida.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(leida.get(), TLectura::kOcupado);
  EXPECT_EQ(linea->LineReads(), lecturas);
  linea->Inject(OK);
  EXPECT_TRUE(herramienta.get());

  // Lines that are not there to ask, and a stopping modem: left alone.
  lecturas = linea->LineReads();
  linea->SetHasStatusLines(false);
  EXPECT_EQ(puerto.LeerLineasVigiladas(ahora, vistas), TLectura::kFuera);
  linea->SetHasStatusLines(true);
  m->PararModem();
  EXPECT_EQ(puerto.LeerLineasVigiladas(ahora, vistas), TLectura::kFuera);
  EXPECT_EQ(linea->LineReads(), lecturas);
}

}  // namespace
