// Waiting text messages on a simulated terminal: read only when the setting asks for it, each
// logged whole and in the order listed, and deleted from the SIM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/program_folder.h"
#include "support/simulator_client.h"

namespace {

using namespace std::chrono_literals;
using orv::test::ProgramFolder;
using orv::test::ServiceBuild;
using orv::test::ServiceInstallation;
using orv::test::ServiceSeams;
using orv::test::SimulatorClient;
using orv::test::WaitUntil;
using ::testing::ElementsAre;

constexpr const char* kPropio = "600111210";

class ServiceSmsTest : public ::testing::Test {
 protected:
  void Arrancar(bool leer_sms) {
    // A reading about every second and a half (two ticks), not every 50 s.
    ServiceSeams seams = servicio.folder.Seams();
    seams.sms_reading = 1s;
    servicio.folder.SetSeams(seams);
    servicio.Start("[puertos]\nCOM3=" + sim.LinkPath() +
                   "\n[modem]\nCheck_rx_mensajes=" + (leer_sms ? "1" : "0") + "\n");
  }

  // The setting changed in the running service's file: the next control pass takes it. The
  // file is replaced whole, so the service never reads it half written.
  void LeerSmsActivado() {
    const std::string antes = carpeta.ReadFile("_OrvServContactoGSM.ini");
    const std::regex clave(R"(Check_rx_mensajes *= *0)");
    ASSERT_TRUE(std::regex_search(antes, clave)) << antes;
    carpeta.WriteFile("ini.nuevo", std::regex_replace(antes, clave, "Check_rx_mensajes=1"));
    std::filesystem::rename(carpeta.path() / "ini.nuevo", carpeta.Ini());
  }

  bool EnLog(const std::string& linea, std::chrono::milliseconds limite) {
    return WaitUntil(
        [&] {
          const auto l = carpeta.LogLines("COM3");
          return std::find(l.begin(), l.end(), linea) != l.end();
        },
        limite);
  }

  std::vector<std::string> SmsEnLog() const {
    std::vector<std::string> r;
    for (const auto& l : carpeta.LogLines("COM3"))
      if (l.find("RECIBIDO SMS") != std::string::npos) r.push_back(l);
    return r;
  }

  std::vector<std::string> ComandosSms() {
    std::vector<std::string> r;
    for (const auto& c : sim.Record())
      if (c.starts_with("AT+CMGL") || c.starts_with("AT+CMGD") || c.starts_with("AT+CMGR"))
        r.push_back(c);
    return r;
  }

  // The service's database, reached through a server of the test's own (declared first: it
  // outlives the service).
  orv::test::FirebirdServer servidor_bd;
  SimulatorClient sim{ORV_SIMULATOR_BINARY, {"--maker", "simcom", "--own-number", kPropio}};
  ServiceInstallation servicio{ServiceBuild::kTests, &servidor_bd};
  const ProgramFolder& carpeta = servicio.folder;
};

// One run covers both settings: the reading period counts on while the setting is off, so a
// reading that was due comes at the first pass after it is switched on, and the off part costs
// no second wait of a whole period.
TEST_F(ServiceSmsTest, WaitingMessagesAreReadOnlyWhenAskedLoggedWholeInOrderAndDeleted) {
  EXPECT_EQ(sim.ControlOk("sms +34600111222 Hola, \"amigo\", ¿qué tal?"), "1");
  EXPECT_EQ(sim.ControlOk("sms 600333444 Segundo mensaje"), "2");
  Arrancar(false);
  ASSERT_TRUE(EnLog(std::string("[2] TERMINAL CONECTADO. ") + kPropio + " MOVISTAR", 60s))
      << ::testing::PrintToString(carpeta.LogLines("COM3"));
  const auto conectado = std::chrono::steady_clock::now();

  // Setting off: calls are taken as ever and the messages stay untouched past a whole period
  // (and more: the call holds the count for a while).
  sim.Ring("600999888");
  EXPECT_TRUE(
      EnLog(std::string("[2] CONTACTO DESDE TELéFONO 600999888 EN TERMINAL ") + kPropio, 30s))
      << ::testing::PrintToString(carpeta.LogLines("COM3"));
  std::this_thread::sleep_until(conectado + 4s);
  EXPECT_EQ(ComandosSms(), std::vector<std::string>{});
  EXPECT_EQ(sim.Control("sms-list"), "OK 1,unread,+34600111222|2,unread,600333444");
  EXPECT_EQ(SmsEnLog(), std::vector<std::string>{});

  // Setting on: both messages of the one listing are handled in the same reading.
  LeerSmsActivado();
  const bool leidos =
      WaitUntil([&] { return SmsEnLog().size() >= 2 && sim.Control("sms-list") == "OK"; }, 30s);
  EXPECT_TRUE(leidos) << ::testing::PrintToString(carpeta.LogLines("COM3"))
                      << sim.Control("sms-list");
  // The reading runs in state 7 (the listing parser); the log writer puts ASCII letters in
  // capitals; the text keeps its commas and quotes whole.
  EXPECT_THAT(SmsEnLog(),
              ElementsAre("[7] RECIBIDO SMS DESDE +34600111222: HOLA, \"AMIGO\", ¿QUé TAL?",
                          "[7] RECIBIDO SMS DESDE 600333444: SEGUNDO MENSAJE"));
  // The later readings find nothing more to delete.
  const auto comandos = ComandosSms();
  ASSERT_GE(comandos.size(), 3u) << ::testing::PrintToString(comandos);
  EXPECT_THAT(std::vector<std::string>(comandos.begin(), comandos.begin() + 3),
              ElementsAre("AT+CMGL=\"REC UNREAD\"", "AT+CMGD=1", "AT+CMGD=2"));
  for (size_t i = 3; i < comandos.size(); ++i)
    EXPECT_EQ(comandos[i], "AT+CMGL=\"REC UNREAD\"") << ::testing::PrintToString(comandos);
  EXPECT_EQ(sim.Control("sms-list"), "OK");
}

}  // namespace
