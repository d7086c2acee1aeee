// The real service program mails its start and its stop through a TLS SMTP server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "common/text.h"
#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/program_folder.h"
#include "support/smtp_server.h"

namespace {

using namespace std::chrono_literals;
using orv::test::MailHeader;
using orv::test::MailPart;
using orv::test::ProgramFolder;
using orv::test::ServiceBuild;
using orv::test::ServiceInstallation;
using orv::test::SmtpServer;
using orv::test::WaitUntil;

// Runs the service program against a local TLS SMTP server and checks the mails it sends when it
// starts and when it stops. The fixture writes the settings and credentials into the program
// folder, the test starts the service, and the server records what arrives. The bodies are cut at
// CRLF and compared line by line, with the computer name from the first line reused to check the
// closing one. A second test puts a marker file in the folder and expects neither mail nor login.
std::vector<std::string> Lineas(const std::string& texto) {
  std::vector<std::string> r;
  size_t inicio = 0;
  for (;;) {
    const size_t fin = texto.find("\r\n", inicio);
    r.push_back(texto.substr(inicio, fin - inicio));
    if (fin == std::string::npos) return r;
    inicio = fin + 2;
  }
}

class ServiceMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A systemctl stand-in: the service asks it whether the machine is shutting down.
    std::filesystem::create_directories(carpeta.path() / "bin");
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable. It prints nothing and exits 0.
    std::ofstream(carpeta.path() / "bin" / "systemctl") << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(carpeta.path() / "bin" / "systemctl",
                                 std::filesystem::perms::owner_all);
    carpeta.WriteFile("_OrvServContactoGSM.ini",
                      "[general]\nnserie=ab12\nemail=ops@x.test\n[smtp]\nplazo_envio=20\n");
    // The port and the CA file come from the running server object, so this text can only be built
    // at run time.
    carpeta.WriteCred("[smtp]\nservidor=127.0.0.1\npuerto=" + std::to_string(servidor.port()) +
                      "\nusuario=" + servidor.options().user + "\nca_fichero=" +
                      servidor.CaFile().string() + "\nclave=" + servidor.options().password + "\n");
  }

  void Arrancar() { servicio.Start(std::nullopt, {.env = Entorno()}); }
  std::map<std::string, std::string> Entorno() const {
    return {{"PATH", (carpeta.path() / "bin").string() + ":/usr/bin:/bin"},
            {"ORV_SYSTEMD_UNIT_DIR", carpeta.path().string()}};
  }
  bool Logged(const std::string& line) const {
    const auto l = carpeta.LogLines("MAIN");
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  // The service's database, reached through a server of the test's own.
  orv::test::FirebirdServer servidor_bd;
  SmtpServer servidor;
  // Declared after the database server whose address it takes, and therefore destroyed before it;
  // the reference below points into this object.
  ServiceInstallation servicio{ServiceBuild::kTests, &servidor_bd};
  const ProgramFolder& carpeta = servicio.folder;
};

TEST_F(ServiceMailTest, StartAndStopAreMailed) {
  Arrancar();
  ASSERT_TRUE(servidor.WaitForMessages(1, 30s))
      << ::testing::PrintToString(carpeta.LogLines("MAIN"));

  auto correos = servidor.Messages();
  ASSERT_EQ(correos.size(), 1u);
  EXPECT_EQ(MailHeader(correos[0].raw, "Subject"), "Orvalen Sonarel GSM: SERVICIO INICIADO");
  EXPECT_EQ(MailHeader(correos[0].raw, "X-Mailer"), "ORVALEN SONAREL GSM");
  EXPECT_THAT(correos[0].rcpt_tos, ::testing::ElementsAre("ops@x.test"));
  EXPECT_TRUE(correos[0].authenticated);

  // Eight lines are expected, numbered 0 to 7; the size check must stop the test before any of
  // them is indexed.
  const auto inicio = Lineas(orv::Latin1ToUtf8(MailPart(correos[0].raw)));
  ASSERT_EQ(inicio.size(), 8u) << ::testing::PrintToString(inicio);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(inicio[0], m, std::regex("EQUIPO: (.*) / IP: (.*)"))) << inicio[0];
  // With "EQUIPO: pc1 / IP: x" this is "pc1", and the mail must then end in "desde pc1". An empty
  // name leaves "desde" with no trailing space.
  const std::string equipo = m[1];
  const auto main = carpeta.LogLines("MAIN");
  EXPECT_THAT(main, ::testing::Contains(inicio[0]));  // the banner's line
  EXPECT_TRUE(std::regex_match(inicio[1], std::regex(R"(VERSION: \d+\.\d+\.\d+\.\d+)")))
      << inicio[1];
  EXPECT_TRUE(std::regex_match(inicio[2], std::regex(R"(H\. GMT: \d\d/\d\d/\d{4} \d\d:\d\d:\d\d)")))
      << inicio[2];
  EXPECT_TRUE(std::regex_match(
      inicio[3], std::regex(R"(H\. LOCAL: \d\d/\d\d/\d{4} \d\d:\d\d:\d\d / UTC: -?\d+)")))
      << inicio[3];
  EXPECT_EQ(inicio[4], "N. SERIE: ab12");
  EXPECT_EQ(inicio[5], "");
  EXPECT_TRUE(
      std::regex_match(inicio[6], std::regex(R"(Generado a las \d\d/\d\d/\d\d \d\d:\d\d GMT)")))
      << inicio[6];
  EXPECT_EQ(inicio[7], equipo.empty() ? "desde" : "desde " + equipo);

  EXPECT_EQ(servicio.Stop(60s), 0);
  // No wait is needed here, because the stop mail goes out before the program ends.
  correos = servidor.Messages();
  ASSERT_EQ(correos.size(), 2u);
  EXPECT_EQ(MailHeader(correos[1].raw, "Subject"), "Orvalen Sonarel GSM: SERVICIO DETENIDO");
  const auto fin = Lineas(orv::Latin1ToUtf8(MailPart(correos[1].raw)));
  ASSERT_EQ(fin.size(), 4u) << ::testing::PrintToString(fin);
  EXPECT_EQ(fin[0], inicio[0]);
  EXPECT_EQ(fin[1], "");
  EXPECT_TRUE(
      std::regex_match(fin[2], std::regex(R"(Generado a las \d\d/\d\d/\d\d \d\d:\d\d GMT)")));
  EXPECT_EQ(fin[3], inicio[7]);
  // Different client ports show that each mail had its own connection.
  EXPECT_NE(correos[0].peer_port, correos[1].peer_port);
}

TEST_F(ServiceMailTest, DevelopmentMarkerSilencesBothMails) {
  carpeta.WriteFile("_OrvServContactoGSM.dpr", "");
  Arrancar();
  // With no mail to wait for, the log line tells that the start is complete.
  ASSERT_TRUE(WaitUntil([&] { return Logged("SERVICIO INICIADO"); }, 30s));
  EXPECT_EQ(servicio.Stop(60s), 0);
  EXPECT_TRUE(Logged("ServiceDestroy -> ADIOS"));
  // Mails go out before the program ends, so none can still be on its way.
  EXPECT_TRUE(servidor.Messages().empty());
  // No login attempt either, so the silence is not a mail that failed after authenticating.
  EXPECT_TRUE(servidor.Auths().empty());
}

}  // namespace
