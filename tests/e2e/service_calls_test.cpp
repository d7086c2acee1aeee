// Calls to simulated terminals become rows of CONTACTOS, and none is lost. The service and
// the test (and, in one test, a poller) share the database through a private Firebird server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "common/firebird.h"
#include "service/nucleo/funciones.h"
#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/program_folder.h"
#include "support/simulator_client.h"

namespace {

using namespace std::chrono_literals;
using orv::test::ChildProcess;
using orv::test::FirebirdServer;
using orv::test::ProgramFolder;
using orv::test::ReadWholeFile;
using orv::test::ServiceBuild;
using orv::test::ServiceInstallation;
using orv::test::SimulatorClient;
using orv::test::WaitUntil;

struct Fila {
  int64_t id;
  std::string puerto, ter, tel;
  int64_t utc, intentos;
  bool web_nulo;
};

class ServiceCallsTest : public ::testing::Test {
 protected:
  static std::string Puerto(int i) { return "COM" + std::to_string(3 + i); }
  static std::string Propio(int i) { return "6001112" + std::to_string(10 + i); }

  void Terminales(int n, std::vector<std::string> extra = {}) {
    std::string ini = "[puertos]\n";
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> args{"--maker", "simcom", "--own-number", Propio(i)};
      args.insert(args.end(), extra.begin(), extra.end());
      sims.push_back(std::make_unique<SimulatorClient>(ORV_SIMULATOR_BINARY, args));
      ini += Puerto(i) + "=" + sims.back()->LinkPath() + "\n";
    }
    ini_ = ini;
  }

  void Arrancar(const std::string& modem = "") { servicio.Start(ini_ + "[modem]\n" + modem); }

  bool Conectados(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string linea = "[2] TERMINAL CONECTADO. " + Propio(i) + " MOVISTAR";
      if (!WaitUntil(
              [&] {
                const auto l = carpeta.LogLines(Puerto(i));
                return std::find(l.begin(), l.end(), linea) != l.end();
              },
              60s))
        return false;
    }
    return true;
  }

  std::filesystem::path Datos() const { return carpeta.Data(); }
  std::vector<Fila> Filas() {
    auto con = servicio.Connect();
    std::vector<Fila> r;
    for (const auto& f : con.Query("select id, puerto, ter, tel, utc, intentos, web from contactos "
                                   "order by id"))
      r.push_back({orv::AsInt64(f[0]), orv::AsString(f[1]), orv::AsString(f[2]),
                   orv::AsString(f[3]), orv::AsInt64(f[4]), orv::AsInt64(f[5]), orv::IsNull(f[6])});
    return r;
  }
  std::vector<std::string> Llamantes() {
    std::vector<std::string> r;
    for (const auto& f : Filas()) r.push_back(f.tel);
    return r;
  }
  std::string Diagnostico() const {
    return "last reading error: " + (ultimo_error.empty() ? "none" : ultimo_error) +
           carpeta.LogsForFailure();
  }
  bool HayFilas(size_t n, std::chrono::milliseconds limite = 30s) {
    return WaitUntil(
        [&] {
          try {
            return Filas().size() >= n;
          } catch (const std::exception& e) {
            ultimo_error = e.what();
            return false;
          }
        },
        limite);
  }

  // Declared first: it outlives the service and the folder.
  FirebirdServer servidor_bd;
  std::vector<std::unique_ptr<SimulatorClient>> sims;
  std::string ini_;
  ServiceInstallation servicio{ServiceBuild::kTests, &servidor_bd};
  const ProgramFolder& carpeta = servicio.folder;
  std::string ultimo_error;  // of the test's own reading of the table
};

TEST_F(ServiceCallsTest, OneCallIsOneRowWithItsValues) {
  Terminales(1);
  Arrancar();
  ASSERT_TRUE(Conectados(1)) << Diagnostico();
  sims[0]->Ring("600'123");
  ASSERT_TRUE(HayFilas(1)) << Diagnostico();
  std::this_thread::sleep_for(3s);  // later rings of the same call add nothing
  const auto filas = Filas();
  ASSERT_EQ(filas.size(), 1u);
  EXPECT_EQ(filas[0].puerto, "COM3");
  EXPECT_EQ(filas[0].ter, Propio(0));
  EXPECT_EQ(filas[0].tel, "600'123");
  EXPECT_EQ(filas[0].utc, DiferenciaUTC());
  EXPECT_EQ(filas[0].intentos, 0);
  EXPECT_TRUE(filas[0].web_nulo);
  EXPECT_THAT(carpeta.LogLines("COM3"),
              ::testing::Contains("[2] CONTACTO DESDE TELéFONO 600'123 EN TERMINAL " + Propio(0)));
  const auto record = sims[0]->Record();
  EXPECT_TRUE(std::find(record.begin(), record.end(), "ATH") != record.end());
}

TEST_F(ServiceCallsTest, EightModemsRingingTogetherGiveEightRows) {
  Terminales(8);
  Arrancar();
  ASSERT_TRUE(Conectados(8)) << Diagnostico();
  for (int i = 0; i < 8; ++i) sims[i]->Ring("61000000" + std::to_string(i));
  ASSERT_TRUE(HayFilas(8)) << Diagnostico();
  std::this_thread::sleep_for(3s);
  auto llamantes = Llamantes();
  std::sort(llamantes.begin(), llamantes.end());
  std::vector<std::string> esperados;
  for (int i = 0; i < 8; ++i) esperados.push_back("61000000" + std::to_string(i));
  EXPECT_EQ(llamantes, esperados);
}

TEST_F(ServiceCallsTest, CallsWaitForTheDatabaseAndSurviveAKill) {
  Terminales(1, {"--ring-period-ms", "60000"});
  Arrancar();
  ASSERT_TRUE(Conectados(1)) << Diagnostico();
  sims[0]->Ring("620000001");
  ASSERT_TRUE(HayFilas(1)) << Diagnostico();
  sims[0]->Control("giveup");  // refused when the service already hung up

  // The database goes away: a folder takes its name, so it can be neither opened nor made.
  const auto bd = carpeta.path() / "data.fdb";
  std::filesystem::rename(bd, carpeta.path() / "data.fdb.aparte");
  std::filesystem::create_directory(bd);
  const auto pendientes = carpeta.path() / "contactos_pendientes.txt";
  for (int i = 2; i <= 4; ++i) {
    std::this_thread::sleep_for(1500ms);
    sims[0]->Ring("62000000" + std::to_string(i), true);
    std::this_thread::sleep_for(300ms);
    sims[0]->Control("giveup");  // refused when the service already hung up
    ASSERT_TRUE(WaitUntil(
        [&] {
          const auto l = carpeta.LogLines("COM3");
          return std::count(l.begin(), l.end(), "[2] ERROR AL INSERTAR REGISTRO EN BBDD") >= i - 1;
        },
        20s))
        << ::testing::PrintToString(carpeta.LogLines("COM3"));
  }
  EXPECT_TRUE(std::filesystem::exists(pendientes));

  // Killed while contacts wait: nothing stored and nothing waiting is lost.
  servicio.Process().Signal(SIGKILL);
  servicio.Process().Wait(10s);
  servicio.Forget();
  std::filesystem::remove(bd);
  std::filesystem::rename(carpeta.path() / "data.fdb.aparte", bd);
  Arrancar();
  ASSERT_TRUE(HayFilas(4, 60s)) << Diagnostico();
  EXPECT_EQ(Llamantes(),
            (std::vector<std::string>{"620000001", "620000002", "620000003", "620000004"}));
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(pendientes); }, 20s));
}

TEST_F(ServiceCallsTest, ShortRingsDuringChecksAndCallerIdLinesAreNotLost) {
  // SIM checks at every other tick: a single ring is likely to land in one of them.
  Terminales(1, {"--ring-period-ms", "60000"});
  Arrancar("segundos_sim=1\n");
  ASSERT_TRUE(Conectados(1)) << Diagnostico();
  for (int i = 0; i < 5; ++i) {
    sims[0]->Ring("63000000" + std::to_string(i), true);
    std::this_thread::sleep_for(150ms);
    sims[0]->Control("giveup");  // refused when the service already hung up  // the caller gives up
                                 // after one ring
    ASSERT_TRUE(HayFilas(i + 1, 20s)) << i << Diagnostico();
    std::this_thread::sleep_for(1s);
  }
  std::vector<std::string> esperados;
  for (int i = 0; i < 5; ++i) esperados.push_back("63000000" + std::to_string(i));
  EXPECT_EQ(Llamantes(), esperados);
}

// Waiting contacts as the file holds them: "C", state, time, UTC, port, terminal, caller.
std::vector<std::string> EnEspera(const std::filesystem::path& fichero) {
  std::vector<std::string> r;
  std::istringstream in(ReadWholeFile(fichero));
  for (std::string l; std::getline(in, l);) {
    std::vector<std::string> campos;
    std::istringstream c(l);
    for (std::string campo; std::getline(c, campo, '\t');) campos.push_back(campo);
    if (campos.size() == 7 && campos[0] == "C") r.push_back(campos[1] + " " + campos[6]);
  }
  return r;
}

// Simultaneous calls on sixteen terminals, burst after burst, while another program connects
// to the same database, counts and disconnects as fast as it can: every call is one row.
// (Two embedded engines sharing the file lost rows in this very pattern.)
TEST_F(ServiceCallsTest, BurstsOnSixteenTerminalsWhileAnotherProgramPollsLoseNoRow) {
  constexpr int kTerminales = 16;
  constexpr int kRafagas = 10;
  const auto llamante = [](int rafaga, int terminal) {
    char tel[16];
    std::snprintf(tel, sizeof tel, "65%02d%02d000", rafaga, terminal);
    return std::string(tel);
  };
  Terminales(kTerminales);
  Arrancar();
  ASSERT_TRUE(Conectados(kTerminales)) << Diagnostico();

  // The password reaches the poller in the server's file, never on its command line.
  const auto salida = carpeta.path() / "sondeo.txt";
  ChildProcess sondeo({ORV_DB_POLLER_BINARY, servidor_bd.Database(Datos()), "sysdba",
                       servidor_bd.PasswordFile().string()},
                      {}, salida);
  ASSERT_TRUE(
      WaitUntil([&] { return ReadWholeFile(salida).find("polling\n") != std::string::npos; }, 30s))
      << ReadWholeFile(salida);

  for (int r = 0; r < kRafagas; ++r) {
    for (int i = 0; i < kTerminales; ++i) {
      // The previous burst's call may still be ending on this terminal.
      std::string respuesta;
      ASSERT_TRUE(WaitUntil(
          [&] { return (respuesta = sims[i]->Control("ring " + llamante(r, i))) == "OK"; }, 20s))
          << Puerto(i) << ": " << respuesta;
    }
    ASSERT_TRUE(HayFilas(static_cast<size_t>(kTerminales * (r + 1))))
        << "burst " << r << Diagnostico();
  }

  sondeo.Signal(SIGTERM);
  ASSERT_EQ(sondeo.Wait(20s), 0) << ReadWholeFile(salida);
  const std::string informe = ReadWholeFile(salida);
  long consultas = -1, fallos = -1;
  const auto pos = informe.find("polls ");
  ASSERT_NE(pos, std::string::npos) << informe;
  ASSERT_EQ(std::sscanf(informe.c_str() + pos, "polls %ld failures %ld", &consultas, &fallos), 2)
      << informe;
  EXPECT_GT(consultas, 0) << informe;
  EXPECT_EQ(fallos, 0) << informe;
  std::printf("poller: %ld connections with a count while %d calls came in\n", consultas,
              kTerminales * kRafagas);

  const auto filas = Filas();
  EXPECT_EQ(filas.size(), static_cast<size_t>(kTerminales * kRafagas));
  std::map<std::string, std::vector<Fila>> por_llamante;
  for (const auto& f : filas) por_llamante[f.tel].push_back(f);
  for (int r = 0; r < kRafagas; ++r) {
    for (int i = 0; i < kTerminales; ++i) {
      const auto& de = por_llamante[llamante(r, i)];
      ASSERT_EQ(de.size(), 1u) << llamante(r, i) << Diagnostico();
      EXPECT_EQ(de[0].puerto, Puerto(i)) << llamante(r, i);
      EXPECT_EQ(de[0].ter, Propio(i)) << llamante(r, i);
    }
  }
}

// The database server goes away while the service runs: the calls of that time wait in the
// waiting-contacts file and are stored, once each and in their order, when it is back.
TEST_F(ServiceCallsTest, CallsWaitWhileTheServerIsStoppedAndAreStoredOnceWhenItIsBack) {
  Terminales(1);
  Arrancar();
  ASSERT_TRUE(Conectados(1)) << Diagnostico();
  sims[0]->Ring("640000001");
  ASSERT_TRUE(HayFilas(1)) << Diagnostico();

  servidor_bd.Stop();
  const auto pendientes = carpeta.path() / "contactos_pendientes.txt";
  for (int i = 2; i <= 3; ++i) {
    const std::string tel = "64000000" + std::to_string(i);
    std::string respuesta;
    ASSERT_TRUE(
        WaitUntil([&] { return (respuesta = sims[0]->Control("ring " + tel)) == "OK"; }, 20s))
        << respuesta;
    ASSERT_TRUE(WaitUntil(
        [&] {
          const auto l = carpeta.LogLines("COM3");
          return std::count(l.begin(), l.end(), "[2] ERROR AL INSERTAR REGISTRO EN BBDD") >= i - 1;
        },
        20s))
        << Diagnostico();
  }
  EXPECT_EQ(EnEspera(pendientes), (std::vector<std::string>{"P 640000002", "P 640000003"}))
      << ReadWholeFile(pendientes);

  servidor_bd.Start();
  // The next control pass finds the database again and stores what waits.
  ASSERT_TRUE(HayFilas(3, 40s)) << Diagnostico();
  ASSERT_TRUE(WaitUntil([&] { return !std::filesystem::exists(pendientes); }, 20s))
      << ReadWholeFile(pendientes);
  EXPECT_EQ(Llamantes(), (std::vector<std::string>{"640000001", "640000002", "640000003"}));
  for (const auto& f : Filas()) {
    EXPECT_EQ(f.puerto, "COM3");
    EXPECT_EQ(f.ter, Propio(0));
  }
}

}  // namespace
