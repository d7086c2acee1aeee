// The systemd unit /INSTALL writes and the package installs: the account the service runs as,
// the one folder it may write in, and the sandbox around it, checked by systemd's own tools
// where the machine has them.
#include "platform/service_unit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "platform/process.h"
#include "support/program_folder.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

orv::ServiceUnit Unidad(const fs::path& programa) {
  return {"OrvServContactoGSM", "Orvalen Sonarel GSM", "Pasarela de llamadas GSM", programa};
}

struct Salida {
  int codigo = -1;
  std::string texto;  // standard output and error together
};

Salida Ejecutar(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
  const orv::CommandResult r = orv::RunCommand(argv, 60s);
  return {r.started ? r.exit_code : -1, r.output};
}

// Program folders as an installer may choose them: the package's, and one with a blank.
const char* const kCarpetas[] = {"opt/orvalen", "srv/mi carpeta"};

TEST(ServiceUnitTest, RunsAsItsOwnUserAndWritesOnlyInItsFolder) {
  for (const char* carpeta : kCarpetas) {
    const fs::path folder = fs::path("/") / carpeta;
    const auto lineas = Lines(orv::UnitFileText(Unidad(folder / "_OrvServContactoGSM")));
    const std::string ejecutable =
        "ExecStart=\"" + (folder / "_OrvServContactoGSM").string() + "\"";
    for (const std::string& esperada :
         {ejecutable,
          "WorkingDirectory=" + folder.string(),
          std::string("Type=notify"),
          std::string("NotifyAccess=main"),
          std::string("WatchdogSec=60"),
          std::string("User=orvalen"),
          std::string("Group=orvalen"),
          std::string("SupplementaryGroups=dialout"),
          std::string("UMask=0027"),
          std::string("RuntimeDirectory=orvalen"),
          std::string("RuntimeDirectoryMode=0755"),
          "ReadWritePaths=\"" + folder.string() + "\"",
          std::string("ProtectSystem=strict"),
          std::string("ProtectHome=yes"),
          std::string("PrivateTmp=yes"),
          std::string("NoNewPrivileges=yes"),
          std::string("CapabilityBoundingSet="),
          std::string("AmbientCapabilities="),
          std::string("DevicePolicy=closed"),
          std::string("DeviceAllow=char-ttyS rw"),
          std::string("DeviceAllow=char-ttyUSB rw"),
          std::string("DeviceAllow=char-ttyACM rw"),
          std::string("DeviceAllow=char-pts rw"),
          std::string("RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK"),
          std::string("ProtectProc=invisible"),
          std::string("ProcSubset=pid"),
          std::string("MemoryDenyWriteExecute=yes"),
          std::string("SystemCallFilter=@system-service"),
          std::string("WantedBy=multi-user.target")})
      EXPECT_THAT(lineas, Contains(esperada)) << carpeta;
    // One writable place only, and no root, capabilities or user namespace left open.
    for (const auto& l : lineas) {
      EXPECT_FALSE(l.rfind("ReadWritePaths=", 0) == 0 &&
                   l != "ReadWritePaths=\"" + folder.string() + "\"")
          << l;
      EXPECT_NE(l.rfind("PrivateUsers=", 0), 0u) << l;
    }
    EXPECT_THAT(lineas, Not(Contains("User=root")));
  }
}

// The unit as systemd reads it, for an existing program in each kind of folder.
class SystemdAnalyzeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orv::ProgramInPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is missing";
    raiz_ = orv::test::UniqueTempFolder("unit");
  }
  void TearDown() override {
    std::error_code ec;
    if (!raiz_.empty()) fs::remove_all(raiz_, ec);
  }

  // Writes the unit for a program in `carpeta` (under the test's folder); returns its path.
  fs::path Escribir(const char* carpeta) {
    const fs::path folder = raiz_ / carpeta;
    fs::create_directories(folder);
    const fs::path programa = folder / "_OrvServContactoGSM";
    std::ofstream(programa) << "#!/bin/sh\nexit 0\n";
    fs::permissions(programa, fs::perms::owner_all);
    const fs::path unidades = raiz_ / ("units-" + std::to_string(++unidades_));
    fs::create_directories(unidades);
    const fs::path unidad = unidades / "OrvServContactoGSM.service";
    std::ofstream(unidad) << orv::UnitFileText(Unidad(programa));
    return unidad;
  }

  fs::path raiz_;
  int unidades_ = 0;
};

TEST_F(SystemdAnalyzeTest, VerifyFindsNothingWrongInTheUnit) {
  for (const char* carpeta : kCarpetas) {
    const fs::path unidad = Escribir(carpeta);
    const Salida s = Ejecutar({"systemd-analyze", "verify", unidad.string()});
    EXPECT_EQ(s.codigo, 0) << carpeta << ":\n" << s.texto;
    for (const auto& l : Lines(s.texto))
      EXPECT_EQ(l.find("OrvServContactoGSM.service"), std::string::npos) << carpeta << ": " << l;
  }
}

TEST_F(SystemdAnalyzeTest, SecurityExposureIsAtMostFour) {
  for (const char* carpeta : kCarpetas) {
    const fs::path unidad = Escribir(carpeta);
    const Salida s =
        Ejecutar({"systemd-analyze", "security", "--offline=true", "--no-pager", unidad.string()});
    ASSERT_EQ(s.codigo, 0) << carpeta << ":\n" << s.texto;
    // "→ Overall exposure level for OrvServContactoGSM.service: 1.9 OK 🙂"
    std::smatch m;
    const std::regex total(
        R"(Overall exposure level for OrvServContactoGSM\.service: ([0-9.]+) (\w+))");
    ASSERT_TRUE(std::regex_search(s.texto, m, total)) << s.texto;
    EXPECT_LE(std::stod(m[1]), 4.0) << s.texto;
    EXPECT_EQ(m[2], "OK") << s.texto;
  }
}

}  // namespace
