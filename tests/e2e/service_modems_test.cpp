// The real service driving simulated terminals on pseudo-terminals mapped in [puertos].
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "common/ini_file.h"
#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/program_folder.h"
#include "support/sequence.h"
#include "support/simulator_client.h"

namespace {

using namespace std::chrono_literals;
using orv::test::ProgramFolder;
using orv::test::ServiceBuild;
using orv::test::ServiceInstallation;
using orv::test::ServiceSeams;
constexpr auto EnOrden = orv::test::InOrder;
using orv::test::SimulatorClient;
using orv::test::WaitUntil;
using ::testing::Contains;

class ServiceModemsTest : public ::testing::Test {
 protected:
  SimulatorClient& Terminal(const std::string& puerto, std::vector<std::string> args) {
    sims.push_back(std::make_unique<SimulatorClient>(ORV_SIMULATOR_BINARY, args));
    puertos += puerto + "=" + sims.back()->LinkPath() + "\n";
    return *sims.back();
  }

  // Writes the ini (ports mapped to the simulators, `modem` extra settings) and starts.
  void Arrancar(const std::string& modem = "", std::map<std::string, std::string> entorno = {}) {
    entorno["PATH"] = "/usr/bin:/bin";
    servicio.Start("[puertos]\n" + puertos + "[modem]\n" + modem, {.env = entorno});
  }

  std::vector<std::string> Log(const std::string& prefijo) const {
    return carpeta.LogLines(prefijo);
  }
  bool Escrito(const std::string& prefijo, const std::string& linea, int veces = 1) const {
    return carpeta.CountLogged(prefijo, linea) >= veces;
  }
  bool Espera(const std::string& prefijo, const std::string& linea,
              std::chrono::milliseconds limite, int veces = 1) {
    return WaitUntil([&] { return Escrito(prefijo, linea, veces); }, limite);
  }

  // The service's database, reached through a server of the test's own (declared first: it
  // outlives the service).
  orv::test::FirebirdServer servidor_bd;
  std::vector<std::unique_ptr<SimulatorClient>> sims;
  std::string puertos;
  ServiceInstallation servicio{ServiceBuild::kTests, &servidor_bd};
  const ProgramFolder& carpeta = servicio.folder;
};

TEST_F(ServiceModemsTest, TerminalsAreConnectedOrRefusedAndAllStopQuickly) {
  auto& com3 = Terminal(
      "COM3", {"--maker", "simcom", "--own-number", "600111222", "--operator", "Movistar"});
  Terminal("COM4", {"--maker", "telit"});
  Terminal("COM5", {"--maker", "simcom", "--own-number", "600333444", "--cnum-only"});
  Arrancar();

  EXPECT_TRUE(Espera("COM3", "[2] TERMINAL CONECTADO. 600111222 MOVISTAR", 45s))
      << ::testing::PrintToString(Log("COM3"));
  EXPECT_TRUE(Espera("COM5", "[2] TERMINAL CONECTADO. 600333444 MOVISTAR", 10s))
      << ::testing::PrintToString(Log("COM5"));
  EXPECT_TRUE(Espera("COM4", "[-1] TERMINAL NO COMPATIBLE EN COM4. SIN CONEXIóN.", 10s))
      << ::testing::PrintToString(Log("COM4"));
  EXPECT_TRUE(EnOrden(com3.Record(), {"AT",
                                      "ATE0",
                                      "AT+CGMI",
                                      "AT+CGMR",
                                      "AT+CGSN",
                                      "AT+CSMINS?",
                                      "AT+CLCK=\"SC\",2",
                                      "AT+CIURC=0",
                                      "AT+CPAS",
                                      "AT+IPR?",
                                      "AT+CCID",
                                      "AT+CPBS=\"ON\"",
                                      "AT+CPBR=1",
                                      "AT+COLP=1",
                                      "ATX1",
                                      "ATS0=0",
                                      "AT+CCWA=0",
                                      "AT+IFC=2,2",
                                      "AT&C1",
                                      "AT&D1",
                                      "AT+CBST=0,0,1",
                                      "AT+CMGF=1",
                                      "AT+CPMS=\"SM\"",
                                      "AT+CSCS=\"8859-1\""}))
      << ::testing::PrintToString(com3.Record());
  EXPECT_THAT(Log("MAIN"), Contains("Creado modem 0 - COM3"));

  // Every modem winds down within the stop's bounded wait for them: none is left behind
  // (the time it takes is calls_bench's "stop" figure). The limit only guards against a hang.
  EXPECT_EQ(servicio.Stop(10s), 0);
  for (const char* p : {"COM3", "COM5"}) {
    const auto l = Log(p);
    EXPECT_TRUE(EnOrden(l, {"[2] RECIBIDA ORDEN DE PARO", "[0] MODEM PARADO", "[0] PUERTO CERRADO",
                            "[0] HILO DESTRUIDO"}))
        << p << ::testing::PrintToString(l);
  }
  EXPECT_THAT(Log("MAIN"), Contains("Modems destruidos"));
}

TEST_F(ServiceModemsTest, LockedSimWaitsAndSilentOrVanishedTerminalsAreFoundAgain) {
  Terminal("COM3", {"--maker", "simcom", "--sim", "pin", "--pin-enabled"});
  auto& com4 = Terminal("COM4", {"--maker", "wavecom", "--own-number", "600555666"});
  auto& com5 = Terminal("COM5", {"--maker", "simcom", "--own-number", "600777888"});
  // A terminal not ready is reset after 4 s (50 s in the shipped program).
  ServiceSeams seams = servicio.folder.Seams();
  seams.reset_not_ready = 4s;
  servicio.folder.SetSeams(seams);
  Arrancar("segundos_sim=3\n");

  EXPECT_TRUE(Espera("COM3", "[100] FALTA PIN. (HAGA DOBLE CLIC PARA INTRODUCIRLO.)", 45s))
      << ::testing::PrintToString(Log("COM3"));
  ASSERT_TRUE(Espera("COM4", "[2] TERMINAL CONECTADO. 600555666 MOVISTAR", 30s))
      << ::testing::PrintToString(Log("COM4"));
  ASSERT_TRUE(Espera("COM5", "[2] TERMINAL CONECTADO. 600777888 MOVISTAR", 10s));

  // Both at once, each on its own modem's thread: a terminal that stops answering is lost at
  // its next SIM check and found when it is back; a device that vanishes (a USB modem
  // unplugged) is opened again when it returns.
  com4.ControlOk("silent");
  com5.Drop();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto l = Log("COM4");
        return std::any_of(l.begin(), l.end(), [](const std::string& s) {
          return s.find("BUSCANDO TERMINAL") != std::string::npos;
        });
      },
      30s))
      << ::testing::PrintToString(Log("COM4"));
  EXPECT_TRUE(Espera("COM5", "[0] PUERTO NO EXISTE", 20s)) << ::testing::PrintToString(Log("COM5"));
  com4.ControlOk("resume");
  com5.Return();
  EXPECT_TRUE(Espera("COM4", "[2] TERMINAL CONECTADO. 600555666 MOVISTAR", 45s, 2))
      << ::testing::PrintToString(Log("COM4"));
  EXPECT_TRUE(Espera("COM5", "[2] TERMINAL CONECTADO. 600777888 MOVISTAR", 45s, 2))
      << ::testing::PrintToString(Log("COM5"));

  // The locked SIM has meanwhile been reset by DTR, a while after each search.
  EXPECT_TRUE(Espera("COM3", "[99] RESETEANDO...", 30s)) << ::testing::PrintToString(Log("COM3"));
  // DTR low, then high again, then the port is closed and searched afresh.
  EXPECT_TRUE(Espera("COM3", "[99] PUERTO CERRADO", 10s)) << ::testing::PrintToString(Log("COM3"));

  EXPECT_EQ(servicio.Stop(10s), 0);
}

// Terminals that come while the service runs: one mapped by hand in the settings, one plugged
// in behind a stable link (a folder standing for /dev/serial/by-id), which is named once and
// keeps its name when it comes back as another device.
TEST_F(ServiceModemsTest, PortsThatComeAreDrivenAndALinkedTerminalKeepsItsName) {
  const std::filesystem::path por_id = carpeta.path() / "by-id";
  std::filesystem::create_directory(por_id);
  Terminal("COM3", {"--maker", "simcom"});
  Arrancar("", {{"ORV_SERIAL_BY_ID_DIR", por_id.string()}});
  // Modems run: the control passes connect nothing more by themselves from now on.
  ASSERT_TRUE(Espera("MAIN", "Creado modem 0 - COM3", 30s))
      << ::testing::PrintToString(Log("MAIN"));

  SimulatorClient mapeado(ORV_SIMULATOR_BINARY,
                          {"--maker", "wavecom", "--own-number", "600100200"});
  SimulatorClient enchufado(ORV_SIMULATOR_BINARY,
                            {"--maker", "simcom", "--own-number", "600300400"});
  const std::string enlace = (por_id / "usb-Orvalen_GSM_0005-if00-port0").string();
  orv::IniFile(carpeta.path() / "_OrvServContactoGSM.ini")
      .WriteString("puertos", "COM4", mapeado.LinkPath());
  // As udev makes it: the link resolves to the node (here through the simulator's own link).
  std::filesystem::create_symlink(enchufado.LinkPath(), enlace);

  // Noticed at the next tick, not at the next control pass or never.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto l = Log("MAIN");
        return std::any_of(l.begin(), l.end(),
                           [](const std::string& s) { return s.ends_with(" - COM4"); }) &&
               std::any_of(l.begin(), l.end(),
                           [](const std::string& s) { return s.ends_with(" - COM2"); });
      },
      8s))
      << ::testing::PrintToString(Log("MAIN"));
  EXPECT_THAT(Log("MAIN"),
              Contains("Terminal nuevo nombrado COM2 por su enlace estable (sección [puertos]): " +
                       enlace));
  EXPECT_EQ(
      orv::IniFile(carpeta.path() / "_OrvServContactoGSM.ini").ReadString("puertos", "COM2", ""),
      enlace);
  EXPECT_TRUE(Espera("COM4", "[2] TERMINAL CONECTADO. 600100200 MOVISTAR", 45s))
      << ::testing::PrintToString(Log("COM4"));
  EXPECT_TRUE(Espera("COM2", "[2] TERMINAL CONECTADO. 600300400 MOVISTAR", 45s))
      << ::testing::PrintToString(Log("COM2"));

  // Unplugged, then back (as a new pseudo-terminal): the same name, the same log.
  enchufado.Drop();
  EXPECT_TRUE(Espera("COM2", "[0] PUERTO NO EXISTE", 20s)) << ::testing::PrintToString(Log("COM2"));
  enchufado.Return();
  EXPECT_TRUE(Espera("COM2", "[2] TERMINAL CONECTADO. 600300400 MOVISTAR", 45s, 2))
      << ::testing::PrintToString(Log("COM2"));
  const auto puertos_ini =
      orv::IniFile(carpeta.path() / "_OrvServContactoGSM.ini").ReadSection("puertos");
  EXPECT_EQ(puertos_ini.size(), 3u) << ::testing::PrintToString(puertos_ini);
  const auto principal = Log("MAIN");
  EXPECT_EQ(
      std::count_if(principal.begin(), principal.end(),
                    [](const std::string& s) { return s.starts_with("Terminal nuevo nombrado"); }),
      1);

  EXPECT_EQ(servicio.Stop(10s), 0);
}

}  // namespace
