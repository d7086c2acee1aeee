// Calls to simulated terminals become rows of CONTACTOS, and none is lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "common/firebird.h"
#include "service/funciones.h"
#include "support/child_process.h"
#include "support/program_folder.h"
#include "support/simulator_client.h"

namespace {

using namespace std::chrono_literals;
using orv::test::ChildProcess;
using orv::test::ProgramFolder;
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
  void SetUp() override { std::filesystem::copy_file(ORV_SERVICE_BINARY, Exe()); }
  ~ServiceCallsTest() override {
    if (servicio) {
      servicio->Signal(SIGTERM);
      servicio->Wait(20s);
    }
  }

  std::string Exe() const { return (carpeta.path() / "_OrvServContactoGSM").string(); }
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

  void Arrancar(const std::string& modem = "") {
    carpeta.WriteFile("_OrvServContactoGSM.ini", ini_ + "[modem]\n" + modem);
    servicio = std::make_unique<ChildProcess>(std::vector<std::string>{Exe()},
                                              std::map<std::string, std::string>{});
  }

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

  std::vector<Fila> Filas() {
    orv::DbConnectParams p;
    p.database = (carpeta.path() / "data.fdb").string();
    p.password = "masterkey";
    auto con = orv::DbConnection::Connect(p);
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

  ProgramFolder carpeta;
  std::vector<std::unique_ptr<SimulatorClient>> sims;
  std::string ini_;
  std::unique_ptr<ChildProcess> servicio;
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
  servicio->Signal(SIGKILL);
  servicio->Wait(10s);
  std::filesystem::remove(bd);
  std::filesystem::rename(carpeta.path() / "data.fdb.aparte", bd);
  servicio.reset();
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

}  // namespace
