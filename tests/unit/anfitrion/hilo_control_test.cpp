#include "service/anfitrion/hilo_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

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
using ::testing::Not;

// Shared between a fake modem (owned by the control thread) and the test.
struct EstadoFalso {
  std::string puerto;
  bool para_al_pedirlo = true;
  std::atomic<bool> parando{false};
  std::atomic<TEstadoModem> estado{TEstadoModem::kListo};
  int arranques = 0;
  int paradas = 0;
  bool destruido = false;
};

class ModemFalso : public TModemControlado {
 public:
  explicit ModemFalso(std::shared_ptr<EstadoFalso> e) : e_(std::move(e)) {}
  ~ModemFalso() override { e_->destruido = true; }
  std::string puerto() const override { return e_->puerto; }
  bool parando() const override { return e_->parando; }
  TEstadoModem EstadoModem() const override { return e_->estado; }
  void ArrancarModem() override { ++e_->arranques; }
  void PararModem() override {
    ++e_->paradas;
    e_->parando = true;
    if (e_->para_al_pedirlo) e_->estado = TEstadoModem::kBuscando;
  }

 private:
  std::shared_ptr<EstadoFalso> e_;
};

struct EnvioFalso {
  bool iniciado = false;
  int terminaciones = 0;
  int esperas = 0;
  bool destruido = false;
};

class HiloEnvioFalso : public THiloEnvioControlado {
 public:
  explicit HiloEnvioFalso(std::shared_ptr<EnvioFalso> e) : e_(std::move(e)) {}
  ~HiloEnvioFalso() override { e_->destruido = true; }
  bool Iniciado() const override { return e_->iniciado; }
  void Start() override { e_->iniciado = true; }
  void Terminate() override { ++e_->terminaciones; }
  void WaitFor() override { ++e_->esperas; }

 private:
  std::shared_ptr<EnvioFalso> e_;
};

// A port watch that can block: the test's Avisar() is the news it waits for.
struct AvisosPuertos {
  bool Esperar(std::stop_token stop) {
    std::unique_lock lock(m);
    if (!cv.wait(lock, stop, [this] { return aviso; })) return false;
    aviso = false;
    return true;
  }
  void Avisar() {
    {
      std::lock_guard lock(m);
      aviso = true;
    }
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable_any cv;
  bool aviso = false;
};

class HiloControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    reloj.SetWall(At(2026, 12, 16, 10, 0, 0));
    carpeta.WriteFile("_OrvServContactoGSM.ini",
                      "[general]\nnserie=abcd\n[web]\ndominio=m2m.example\nip_ardena=10.0.0.1\n"
                      "ip_borel=10.0.0.2\nip_caldis=10.0.0.3\n");
  }

  TDependenciasControl Dependencias() {
    TDependenciasControl d;
    d.crear_modem = [this](int16_t, const std::string& puerto, const TConfigModem&) {
      auto e = std::make_shared<EstadoFalso>();
      e->puerto = puerto;
      e->para_al_pedirlo = modems_paran_al_pedirlo;
      modems.push_back(e);
      return std::make_unique<ModemFalso>(e);
    };
    d.crear_hilo_envio = [this] {
      envios.push_back(std::make_shared<EnvioFalso>());
      return std::make_unique<HiloEnvioFalso>(envios.back());
    };
    d.existe_bd = [this] {
      ++consultas_bd;
      return bd_existe;
    };
    d.fallo_bd = [this](std::string* mensaje) {
      if (mensaje) *mensaje = "texto del motor";
      return fallo_bd;
    };
    d.crear_bd = [this](TFLog&) {
      ++creaciones;
      bd_existe = creacion_funciona;
      return creacion_funciona;
    };
    d.comprueba_tablas = [this](TFLog&) {
      ++revisiones;
      if (revision_falla) throw std::runtime_error("sin conexión");
    };
    d.resolver_ip = [this](const std::string& host) {
      resueltos.push_back(host);
      if (resolver_falla) throw std::runtime_error("fallo del resolvedor");
      return ip;
    };
    d.codigo_instalacion = [] { return std::string("0A1B2C3D"); };
    d.reintentar_pendientes = [this](TFLog&) {
      ++reintentos;
      return 0;
    };
    d.lista_puertos = [this](std::vector<std::string>& l, std::vector<std::string>* desc) {
      l = puertos;
      if (desc) *desc = descartados;
    };
    d.cambio_puertos = [this] { return cambio_puertos.exchange(false); };
    if (con_avisos_puertos)
      d.esperar_puertos = [this](std::stop_token stop) { return avisos.Esperar(stop); };
    d.despertador = despertador;
    d.nombrar_puertos = [this] {
      // A name written maps its port, which the listing then gives.
      TEntradasPuertos escritas = std::exchange(por_nombrar, {});
      for (const auto& entrada : escritas) puertos.push_back(entrada.first);
      if (al_nombrar) std::exchange(al_nombrar, {})();
      return escritas;
    };
    return d;
  }

  std::unique_ptr<THiloControl> Crear(std::string version = "26.12.16.100000") {
    return std::make_unique<THiloControl>(log, version, reloj, Dependencias());
  }

  std::vector<std::string> Lineas() const { return carpeta.LogLines("MAIN"); }
  long Cuenta(const std::string& linea) const {
    const auto l = Lineas();
    return std::count(l.begin(), l.end(), linea);
  }

  ProgramFolder carpeta;
  ManualClock reloj{ManualClock::Mode::kAuto};
  TFLog log{"MAIN", reloj};

  bool bd_existe = true;
  TFalloBD fallo_bd = TFalloBD::kNoExiste;  // why the database could not be opened
  bool creacion_funciona = true;
  bool revision_falla = false;
  int creaciones = 0;
  int reintentos = 0;
  std::atomic<int> consultas_bd{0};
  int revisiones = 0;
  std::string ip = "10.0.0.2";
  bool resolver_falla = false;
  std::vector<std::string> resueltos;
  std::vector<std::string> puertos{"COM3", "COM4", "COM7"};
  std::vector<std::string> descartados;
  bool modems_paran_al_pedirlo = true;
  std::atomic<bool> cambio_puertos{false};
  bool con_avisos_puertos = false;  // ports announced by an event source, not looked at
  AvisosPuertos avisos;
  std::shared_ptr<TDespertador> despertador = std::make_shared<TDespertador>();
  TEntradasPuertos por_nombrar;
  std::function<void()> al_nombrar;  // once, right after the naming looked
  std::vector<std::shared_ptr<EstadoFalso>> modems;
  std::vector<std::shared_ptr<EnvioFalso>> envios;
};

TEST_F(HiloControlTest, FirstPassFindsTheProfileConnectsModemsAndStartsTheSendThread) {
  carpeta.WriteFile("_OrvServContactoGSM.ini", carpeta.ReadFile("_OrvServContactoGSM.ini") +
                                                   "[modem]\npuertos_excluir=com4\n");
  auto hilo = Crear();
  hilo->ProcesoControl();

  EXPECT_EQ(resueltos, std::vector<std::string>{"ABCD.m2m.example"});
  const TIdentidad id = hilo->Identidad();
  EXPECT_EQ(id.codinst, "0A1B2C3D");
  EXPECT_EQ(id.nserie, "ABCD");
  EXPECT_EQ(id.servidor, "BOREL");
  EXPECT_THAT(Lineas(), ElementsAre("SERVIDOR WEB: 10.0.0.2 (BOREL)",
                                    "Cambio de versión -> Revisión de la base de datos...",
                                    "Conectando modems...", "PUERTOS A EXCLUIR: COM4",
                                    "Creado modem 0 - COM3", "Creado modem 1 - COM7",
                                    "Creando hilo de envío...", "Iniciando hilo de envío..."));
  ASSERT_EQ(modems.size(), 2u);
  EXPECT_EQ(modems[0]->arranques, 1);
  EXPECT_EQ(modems[1]->arranques, 1);
  ASSERT_EQ(envios.size(), 1u);
  EXPECT_TRUE(envios[0]->iniciado);
  EXPECT_EQ(revisiones, 1);

  EXPECT_EQ(reintentos, 1);  // every pass that finds the database stores waiting contacts
  // The next pass connects nothing again and does not review the database.
  hilo->ProcesoControl();
  EXPECT_EQ(reintentos, 2);
  EXPECT_EQ(Cuenta("Conectando modems..."), 1);
  EXPECT_EQ(revisiones, 1);
  EXPECT_EQ(envios.size(), 1u);
}

TEST_F(HiloControlTest, ProfileFollowsTheResolvedAddress) {
  struct Caso {
    std::string ip;
    std::string servidor;
  };
  for (const Caso& c :
       {Caso{"10.0.0.1", "ARDENA"}, Caso{"10.0.0.2", "BOREL"}, Caso{"10.0.0.3", "CALDIS"},
        Caso{"10.9.9.9", "¿?"}, Caso{"0.0.0.0", "¿?"}}) {
    ip = c.ip;
    auto hilo = Crear();
    hilo->ProcesoControl();
    EXPECT_EQ(hilo->Identidad().servidor, c.servidor) << c.ip;
    EXPECT_THAT(Lineas(), Contains("SERVIDOR WEB: " + c.ip + " (" + c.servidor + ")"));
  }
}

TEST_F(HiloControlTest, UnknownProfileIsRetriedEveryTenMinutes) {
  ip = "0.0.0.0";
  auto hilo = Crear();
  hilo->ProcesoControl();
  reloj.Advance(9min + 59s);
  hilo->ProcesoControl();
  EXPECT_EQ(resueltos.size(), 1u);
  reloj.Advance(1s);
  hilo->ProcesoControl();
  EXPECT_EQ(resueltos.size(), 2u);
  EXPECT_EQ(Cuenta("SERVIDOR WEB: 0.0.0.0 (¿?)"), 2);
}

TEST_F(HiloControlTest, KnownProfileIsRefreshedAtTheFirstPassOfTheNextDay) {
  reloj.SetWall(At(2026, 12, 16, 23, 50, 0));
  auto hilo = Crear();
  hilo->ProcesoControl();
  reloj.Advance(9min + 59s);  // 23:59:59
  hilo->ProcesoControl();
  EXPECT_EQ(resueltos.size(), 1u);
  reloj.Advance(1s);  // midnight
  hilo->ProcesoControl();
  EXPECT_EQ(resueltos.size(), 2u);
}

TEST_F(HiloControlTest, FailedRefreshAfterASuccessIsRetriedInTenMinutesNotTomorrow) {
  auto hilo = Crear();
  hilo->ProcesoControl();
  ASSERT_EQ(hilo->Identidad().servidor, "BOREL");
  ip = "0.0.0.0";
  reloj.SetWall(At(2026, 12, 17, 0, 0, 5));
  hilo->ProcesoControl();
  EXPECT_EQ(hilo->Identidad().servidor, "¿?");
  ip = "10.0.0.1";
  reloj.Advance(10min);
  hilo->ProcesoControl();
  EXPECT_EQ(hilo->Identidad().servidor, "ARDENA");
}

TEST_F(HiloControlTest, ErrorInTheRefreshIsLoggedAndThePassGoesOn) {
  resolver_falla = true;
  auto hilo = Crear();
  hilo->ProcesoControl();
  EXPECT_THAT(Lineas(),
              Contains("Error en THiloControl.Execute -> ProcesoControl: fallo del resolvedor"));
  EXPECT_THAT(Lineas(), Contains("Conectando modems..."));
  // Tried again ten minutes later, and then found.
  resolver_falla = false;
  reloj.Advance(10min);
  hilo->ProcesoControl();
  EXPECT_EQ(hilo->Identidad().servidor, "BOREL");
}

TEST_F(HiloControlTest, MissingDatabaseIsCreatedThenReviewed) {
  bd_existe = false;
  auto hilo = Crear();
  hilo->ProcesoControl();
  EXPECT_EQ(creaciones, 1);
  EXPECT_EQ(revisiones, 1);
  EXPECT_THAT(Lineas(), Contains("No existe la base de datos -> Se intenta crear..."));
  EXPECT_THAT(Lineas(), Contains("Base de datos creada."));
  EXPECT_EQ(modems.size(), 3u);
}

TEST_F(HiloControlTest, DatabaseThatCannotBeCreatedIsTriedEveryPassAndAbortsOnce) {
  bd_existe = false;
  creacion_funciona = false;
  auto hilo = Crear();
  for (int i = 0; i < 3; ++i) hilo->ProcesoControl();
  EXPECT_EQ(creaciones, 3);
  EXPECT_EQ(reintentos, 0);  // waiting contacts stay where they are
  EXPECT_EQ(Cuenta("No existe la base de datos -> Se intenta crear..."), 3);
  EXPECT_EQ(Cuenta("Error: No existe la base de datos -> Proceso abortado"), 1);
  EXPECT_TRUE(modems.empty());
  EXPECT_TRUE(envios.empty());
}

TEST_F(HiloControlTest, UnreachableDatabaseEndsThePassWithItsError) {
  bd_existe = false;
  creacion_funciona = false;
  revision_falla = true;
  auto hilo = Crear();
  hilo->ProcesoControl();
  EXPECT_THAT(Lineas(), Contains("Error en THiloControl.Execute -> ProcesoControl: sin conexión"));
  EXPECT_EQ(Cuenta("Error: No existe la base de datos -> Proceso abortado"), 0);
}

TEST_F(HiloControlTest, DatabaseThatCannotBeOpenedIsNeitherCreatedNorReviewedAndSaidOncePerKind) {
  bd_existe = false;
  auto hilo = Crear();
  const std::string clave =
      "Base de datos inaccesible: usuario o clave rechazados por el servidor de base de datos "
      "(texto del motor)";
  const std::string inalcanzable =
      "Base de datos inaccesible: servidor de base de datos inalcanzable (texto del motor)";
  const std::pair<TFalloBD, int> pasos[] = {
      {TFalloBD::kClave, 3}, {TFalloBD::kInalcanzable, 2}, {TFalloBD::kClave, 1}};
  for (const auto& [fallo, pasadas] : pasos) {
    fallo_bd = fallo;
    for (int i = 0; i < pasadas; ++i) hilo->ProcesoControl();
  }
  EXPECT_EQ(creaciones, 0) << "a file that is there is never created anew";
  EXPECT_EQ(revisiones, 0);
  EXPECT_EQ(Cuenta(clave), 2) << "once, and once more when it comes back after another kind";
  EXPECT_EQ(Cuenta(inalcanzable), 1);
  EXPECT_EQ(Cuenta("No existe la base de datos -> Se intenta crear..."), 0);
  EXPECT_TRUE(modems.empty());

  bd_existe = true;
  hilo->ProcesoControl();
  hilo->ProcesoControl();
  EXPECT_EQ(Cuenta("Base de datos accesible de nuevo"), 1);
  EXPECT_EQ(modems.size(), 3u);
}

TEST_F(HiloControlTest, ReviewRequestIsHonouredOnce) {
  auto hilo = Crear();
  hilo->ProcesoControl();  // version change review
  const int antes = revisiones;
  std::string ini = carpeta.ReadFile("_OrvServContactoGSM.ini");
  const auto pos = ini.find("revisar_bbdd=0");
  ASSERT_NE(pos, std::string::npos);
  ini.replace(pos, 14, "revisar_bbdd=1");
  carpeta.WriteFile("_OrvServContactoGSM.ini", ini);
  hilo->ProcesoControl();
  hilo->ProcesoControl();
  EXPECT_EQ(revisiones, antes + 1);
  EXPECT_EQ(Cuenta("Revisión de la base de datos..."), 1);
  EXPECT_NE(carpeta.ReadFile("_OrvServContactoGSM.ini").find("revisar_bbdd=0"), std::string::npos);
}

TEST_F(HiloControlTest, VersionChangeIsReviewedAtTheFirstPassOnly) {
  Crear("1.0")->ProcesoControl();
  Crear("1.0")->ProcesoControl();  // same version: a restart reviews nothing
  Crear("2.0")->ProcesoControl();
  EXPECT_EQ(Cuenta("Cambio de versión -> Revisión de la base de datos..."), 2);
  EXPECT_EQ(revisiones, 2);
}

TEST_F(HiloControlTest, DebugSwitchIsLoggedOnChangeOnly) {
  auto hilo = Crear();
  hilo->ProcesoControl();
  EXPECT_THAT(Lineas(), Not(Contains("* MODO DEBUG ACTIVADO")));
  const auto cambiar = [&](const char* de, const char* a) {
    std::string ini = carpeta.ReadFile("_OrvServContactoGSM.ini");
    const auto pos = ini.find(de);
    ASSERT_NE(pos, std::string::npos);
    ini.replace(pos, std::string(de).size(), a);
    carpeta.WriteFile("_OrvServContactoGSM.ini", ini);
  };
  cambiar("debug=0", "debug=1");
  hilo->ProcesoControl();
  hilo->ProcesoControl();
  EXPECT_TRUE(hilo->config_modem.debug);
  cambiar("debug=1", "debug=0");
  hilo->ProcesoControl();
  EXPECT_EQ(Cuenta("* MODO DEBUG ACTIVADO"), 1);
  EXPECT_EQ(Cuenta("* MODO DEBUG DESACTIVADO"), 1);
}

TEST_F(HiloControlTest, NoPortsKeepsTryingEveryPass) {
  puertos.clear();
  auto hilo = Crear();
  for (int i = 0; i < 3; ++i) hilo->ProcesoControl();
  EXPECT_EQ(Cuenta("Conectando modems..."), 3);
  // The first connection writes the default exclusion and excludes nothing yet.
  EXPECT_EQ(Cuenta("PUERTOS A EXCLUIR: "), 1);
  EXPECT_EQ(Cuenta("PUERTOS A EXCLUIR: COM1"), 2);
}

// With no port to watch, the line says where to name them and where to read how: the installed
// README when the package put it there (the package ships no demonstration), else the demo.
TEST(TextoSinPuertosTest, PointsToTheInstalledReadmeOrToTheDemo) {
  orv::test::ProgramFolder carpeta;
  const auto readme = carpeta.path() / "README.md";
  const auto sin = TextoSinPuertos(carpeta.Ini(), readme);
  EXPECT_THAT(sin, HasSubstr("[puertos] de " + carpeta.Ini().string()));
  EXPECT_THAT(sin, HasSubstr("scripts/demo"));
  carpeta.WriteFile("README.md", "# Orvalen\n");
  const auto con = TextoSinPuertos(carpeta.Ini(), readme);
  EXPECT_THAT(con, HasSubstr("[puertos] de " + carpeta.Ini().string()));
  EXPECT_THAT(con, HasSubstr(readme.string()));
  EXPECT_THAT(con, Not(HasSubstr("scripts/demo")));
}

TEST_F(HiloControlTest, AReviewAddsOnlyThePortsWithoutAModem) {
  carpeta.WriteFile("_OrvServContactoGSM.ini", carpeta.ReadFile("_OrvServContactoGSM.ini") +
                                                   "[modem]\npuertos_excluir=com4\n");
  auto hilo = Crear();
  hilo->ProcesoControl();
  ASSERT_EQ(modems.size(), 2u);

  puertos = {"COM3", "COM4", "COM7", "COM34", "COM9"};
  por_nombrar = {{"COM34", "/dev/serial/by-id/usb-Maker_0001-if00-port0"}};
  hilo->RevisarPuertos();
  ASSERT_EQ(modems.size(), 4u);
  EXPECT_EQ(modems[2]->puerto, "COM34");
  EXPECT_EQ(modems[3]->puerto, "COM9");
  EXPECT_EQ(modems[0]->arranques, 1);  // the running ones are left alone
  EXPECT_EQ(Cuenta("Terminal nuevo nombrado COM34 por su enlace estable (sección [puertos]): "
                   "/dev/serial/by-id/usb-Maker_0001-if00-port0"),
            1);
  EXPECT_EQ(Cuenta("Creado modem 3 - COM9"), 1);
  EXPECT_EQ(Cuenta("PUERTOS A EXCLUIR: COM4"), 1);  // said at the connection, not at a review

  // A port gone from the list keeps its modem: its thread waits for the terminal.
  puertos = {"COM3"};
  hilo->RevisarPuertos();
  hilo->ProcesoControl();
  EXPECT_EQ(modems.size(), 4u);
  EXPECT_EQ(hilo->NumeroModems(), 4u);
  for (const auto& m : modems) EXPECT_EQ(m->paradas, 0);
}

TEST_F(HiloControlTest, InvalidPortNamesAreLoggedOnceAndSkipped) {
  puertos.clear();
  descartados = {"MODEM1", "COM100"};
  auto hilo = Crear();
  for (int i = 0; i < 3; ++i) hilo->ProcesoControl();
  EXPECT_EQ(Cuenta("Nombre de puerto no válido, se ignora: MODEM1"), 1);
  EXPECT_EQ(Cuenta("Nombre de puerto no válido, se ignora: COM100"), 1);
}

TEST_F(HiloControlTest, ModemThatFailsToStartKeepsTheOnesMadeBefore) {
  auto deps = Dependencias();
  auto crear = deps.crear_modem;
  deps.crear_modem = [crear](int16_t n, const std::string& p,
                             const TConfigModem& c) -> std::unique_ptr<TModemControlado> {
    if (p == "COM4") throw std::runtime_error("puerto roto");
    return crear(n, p, c);
  };
  THiloControl hilo(log, "v", reloj, deps);
  hilo.ProcesoControl();
  ASSERT_EQ(modems.size(), 1u);
  EXPECT_EQ(modems[0]->arranques, 1);
  EXPECT_THAT(Lineas(), Contains("Error en THiloControl.Execute -> ProcesoControl: puerto roto"));
  EXPECT_THAT(Lineas(), Not(Contains("Creado modem 2 - COM7")));
  // Connection is not tried again while a modem exists; the stop still releases it.
  hilo.ProcesoControl();
  EXPECT_EQ(modems.size(), 1u);
  hilo.DesconectarModems();
  EXPECT_TRUE(modems[0]->destruido);
  EXPECT_EQ(Cuenta("Modems destruidos"), 1);
}

TEST_F(HiloControlTest, StoppingReleasesModemsAsTheyWindDown) {
  modems_paran_al_pedirlo = false;
  auto hilo = Crear();
  hilo->ProcesoControl();
  ASSERT_EQ(modems.size(), 3u);

  hilo->DesconectarModems();
  hilo->DesconectarModems();
  EXPECT_EQ(Cuenta("Parando modem 2 - COM7"), 1);
  EXPECT_EQ(Cuenta("Parando modem 0 - COM3"), 1);
  for (const auto& m : modems) EXPECT_EQ(m->paradas, 1);
  EXPECT_EQ(hilo->NumeroModems(), 3u);

  modems[1]->estado = TEstadoModem::kBuscando;
  hilo->DesconectarModems();
  EXPECT_TRUE(modems[1]->destruido);
  EXPECT_EQ(Cuenta("Modem destruido 1 - COM4"), 1);
  EXPECT_EQ(Cuenta("Modems destruidos"), 0);

  modems[0]->estado = TEstadoModem::kBuscando;
  modems[2]->estado = TEstadoModem::kIncompatible;
  hilo->DesconectarModems();
  EXPECT_EQ(Cuenta("Modems destruidos"), 1);
  EXPECT_EQ(hilo->NumeroModems(), 0u);
  hilo->DesconectarModems();
  EXPECT_EQ(Cuenta("Modems destruidos"), 1);
}

TEST_F(HiloControlTest, PassWhileStoppingTerminatesTheSendThread) {
  auto hilo = Crear();
  hilo->ProcesoControl();
  hilo->parando = true;
  hilo->ProcesoControl();
  EXPECT_THAT(Lineas(), Contains("Desconectando modems..."));
  EXPECT_THAT(Lineas(), Contains("PARANDO -> Terminando hilo de envío..."));
  EXPECT_THAT(Lineas(), Contains("Hilo de envío correctamente terminado"));
  ASSERT_EQ(envios.size(), 1u);
  EXPECT_EQ(envios[0]->esperas, 1);
  EXPECT_TRUE(envios[0]->destruido);
  EXPECT_FALSE(hilo->HayHiloEnvio());
}

// The thread itself, on virtual time.
class HiloControlEnMarchaTest : public HiloControlTest {
 protected:
  ManualClock manual{ManualClock::Mode::kManual};
  std::unique_ptr<THiloControl> CrearManual() {
    manual.SetWall(At(2026, 12, 16, 10, 0, 0));
    return std::make_unique<THiloControl>(log, "v", manual, Dependencias());
  }
  // Blocks (in real time, bounded) until the thread has woken and slept again since `antes`
  // sleeps had begun.
  void EsperarVuelta(long antes) {
    for (int i = 0; i < 10000 && manual.Sleeps() <= antes; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(manual.Sleeps(), antes);
    manual.WaitForSleepers(1);
  }
  void Parar(THiloControl& hilo) {
    hilo.parando = true;
    hilo.Terminate();
    hilo.WaitFor();
  }
};

TEST_F(HiloControlEnMarchaTest, BetweenTwoPassesItWakesOnlyToLookAtPortsNobodyAnnounces) {
  const struct {
    bool avisos;
    long despertares;  // sleeps begun from the end of one pass to the end of the next
  } casos[] = {{true, 1}, {false, 11}};
  for (const auto& c : casos) {
    con_avisos_puertos = c.avisos;
    consultas_bd = 0;
    auto hilo = CrearManual();
    hilo->Start();
    manual.Run(12s, 1s, 1);
    manual.Run(100ms, 10ms, 1);
    ASSERT_EQ(consultas_bd, 1);
    const long antes = manual.Sleeps();
    manual.Run(11s, 1s, 1);
    EXPECT_EQ(consultas_bd, 2);
    EXPECT_EQ(manual.Sleeps() - antes, c.despertares) << "port events: " << c.avisos;
    Parar(*hilo);
  }
}

TEST_F(HiloControlEnMarchaTest, AnAnnouncedPortIsDrivenAtOnce) {
  con_avisos_puertos = true;
  auto hilo = CrearManual();
  hilo->Start();
  manual.Run(12s, 1s, 1);
  manual.Run(100ms, 10ms, 1);
  ASSERT_EQ(modems.size(), 3u);

  puertos.push_back("COM9");
  cambio_puertos = true;
  const auto aviso = manual.Monotonic();
  const long antes = manual.Sleeps();
  avisos.Avisar();
  EsperarVuelta(antes);       // the thread woke without the clock moving...
  manual.Run(10ms, 10ms, 1);  // ...and sleeps only the 10 ms a new modem takes
  ASSERT_EQ(modems.size(), 4u);
  EXPECT_EQ(modems[3]->puerto, "COM9");
  EXPECT_EQ(manual.Monotonic() - aviso, 10ms);
  EXPECT_EQ(consultas_bd, 1);  // without waiting for the next pass
  Parar(*hilo);
}

TEST_F(HiloControlEnMarchaTest, APortSourceThatFailsFallsBackToALookEverySecond) {
  con_avisos_puertos = true;
  auto deps = Dependencias();
  deps.esperar_puertos = [](std::stop_token) { return false; };
  manual.SetWall(At(2026, 12, 16, 10, 0, 0));
  THiloControl hilo(log, "v", manual, std::move(deps));
  hilo.Start();
  manual.Run(12s, 1s, 1);
  manual.Run(100ms, 10ms, 1);
  ASSERT_EQ(modems.size(), 3u);
  puertos.push_back("COM9");
  cambio_puertos = true;
  manual.Run(1s, 1s, 1);
  manual.Run(100ms, 10ms, 1);
  ASSERT_EQ(modems.size(), 4u);
  Parar(hilo);
}

TEST_F(HiloControlEnMarchaTest, FirstPassComesElevenSecondsAfterCreation) {
  auto hilo = CrearManual();
  hilo->Start();
  manual.Run(10s, 1s, 1);
  EXPECT_TRUE(resueltos.empty());
  manual.Run(900ms, 100ms, 1);  // 10.9 s: still not a whole 11 s
  EXPECT_TRUE(resueltos.empty());
  manual.Run(1s, 1s, 1);  // the pass also sleeps 10 ms per port
  manual.Run(100ms, 10ms, 1);
  EXPECT_EQ(resueltos.size(), 1u);
  EXPECT_EQ(consultas_bd, 1);
  // The next pass comes 11 s after the end of this one.
  manual.Run(10s, 1s, 1);
  EXPECT_EQ(consultas_bd, 1);
  manual.Run(1s, 1s, 1);
  EXPECT_EQ(consultas_bd, 2);
  hilo->parando = true;
  hilo->Terminate();
  hilo->WaitFor();
  EXPECT_TRUE(hilo->Terminado());
  // DoTerminate runs the release once more, and the send thread was asked to end.
  EXPECT_EQ(Cuenta("Parando modem 0 - COM3"), 1);
  EXPECT_EQ(Cuenta("Modems destruidos"), 1);
  ASSERT_EQ(envios.size(), 1u);
  EXPECT_GE(envios[0]->terminaciones, 1);
}

// A shorter period, as the tests' build of the program takes it, is counted the same way.
TEST_F(HiloControlEnMarchaTest, AShorterPassPeriodIsCountedInWholeSecondsToo) {
  manual.SetWall(At(2026, 12, 16, 10, 0, 0));
  TDependenciasControl deps = Dependencias();
  deps.plazos.paso_control = 2s;
  THiloControl hilo(log, "v", manual, std::move(deps));
  hilo.Start();
  manual.Run(2s, 1s, 1);
  manual.Run(900ms, 100ms, 1);  // 2.9 s: still not a whole 3 s
  EXPECT_EQ(consultas_bd, 0);
  manual.Run(1s, 1s, 1);
  manual.Run(100ms, 10ms, 1);
  EXPECT_EQ(consultas_bd, 1);
  manual.Run(2s, 1s, 1);
  EXPECT_EQ(consultas_bd, 1);
  manual.Run(1s, 1s, 1);
  EXPECT_EQ(consultas_bd, 2);
  hilo.parando = true;
  hilo.Terminate();
  hilo.WaitFor();
}

TEST_F(HiloControlEnMarchaTest, APortThatComesIsDrivenAtTheNextTick) {
  auto hilo = CrearManual();
  hilo->Start();
  cambio_puertos = true;  // before the first connection a change waits for it
  manual.Run(5s, 1s, 1);
  EXPECT_TRUE(modems.empty());
  manual.Run(7s, 1s, 1);
  manual.Run(100ms, 10ms, 1);
  ASSERT_EQ(modems.size(), 3u);
  ASSERT_EQ(consultas_bd, 1);

  puertos.push_back("COM9");
  manual.Run(1s, 1s, 1);
  EXPECT_EQ(modems.size(), 3u);  // nothing noticed, nothing listed
  cambio_puertos = true;
  manual.Run(1s, 1s, 1);
  manual.Run(100ms, 10ms, 1);
  ASSERT_EQ(modems.size(), 4u);
  EXPECT_EQ(modems[3]->puerto, "COM9");
  EXPECT_EQ(modems[3]->arranques, 1);
  EXPECT_EQ(consultas_bd, 1);  // without waiting for the next pass
  hilo->parando = true;
  hilo->Terminate();
  hilo->WaitFor();
}

TEST_F(HiloControlEnMarchaTest, ATerminalThatComesDuringAReviewIsNamedAtTheNextTick) {
  auto hilo = CrearManual();
  hilo->Start();
  manual.Run(12s, 1s, 1);
  manual.Run(100ms, 10ms, 1);
  ASSERT_EQ(modems.size(), 3u);

  // A setting changes; while its review runs, just after the naming looked, a terminal's
  // stable link appears.
  al_nombrar = [this] {
    por_nombrar = {{"COM2", "/dev/serial/by-id/usb-Maker_0002-if00-port0"}};
    cambio_puertos = true;
  };
  cambio_puertos = true;
  manual.Run(1s, 1s, 1);
  manual.Run(100ms, 10ms, 1);
  EXPECT_EQ(modems.size(), 3u);
  manual.Run(1s, 1s, 1);
  manual.Run(100ms, 10ms, 1);
  ASSERT_EQ(modems.size(), 4u);
  EXPECT_EQ(modems[3]->puerto, "COM2");
  hilo->parando = true;
  hilo->Terminate();
  hilo->WaitFor();
}

TEST_F(HiloControlEnMarchaTest, WallClockStepDoesNotStallThePasses) {
  auto hilo = CrearManual();
  hilo->Start();
  manual.Run(12s, 1s, 1);
  manual.Run(100ms, 10ms, 1);
  ASSERT_EQ(Cuenta("Conectando modems..."), 1);
  manual.SetWall(At(2026, 12, 16, 9, 0, 0));  // an hour back
  manual.Run(12s, 1s, 1);
  EXPECT_EQ(consultas_bd, 2);
  hilo->parando = true;
  hilo->Terminate();
  hilo->WaitFor();
}

}  // namespace
