// The Debian package made from this build folder: what it declares, what it holds, and the
// service run from an unpacked copy of it. The maintainer scripts act on the fixed /opt/orvalen,
// so their run-through (install, upgrade, remove, purge) is scripts/package-check's, as root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "common/ini_check.h"
#include "platform/process.h"
#include "seams/seams.h"
#include "service/nucleo/config.h"
#include "support/child_process.h"
#include "support/program_folder.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::test::ChildProcess;
using orv::test::ReadWholeFile;
using orv::test::WaitUntil;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr const char* kPackage = "orvalen-sonarel-gsm";
constexpr const char* kFolder = "/opt/orvalen";
constexpr const char* kService = "/opt/orvalen/_OrvServContactoGSM";
constexpr const char* kViewer = "/opt/orvalen/VisorEventos";
constexpr const char* kUnit = "/lib/systemd/system/OrvServContactoGSM.service";
constexpr const char* kDesktopEntry = "/usr/share/applications/orvalen-visor-eventos.desktop";
// What the maintainer scripts run to let the machine's Firebird server serve the folder.
constexpr const char* kDbServer = "/usr/lib/orvalen-sonarel-gsm/db-server";
// Lets the operators (group orvalen-operador) start and stop the unit.
constexpr const char* kPolkitRules = "/usr/share/polkit-1/rules.d/50-orvalen.rules";
constexpr const char* kReadme = "/usr/share/doc/orvalen-sonarel-gsm/README.md";
constexpr const char* kCopyright = "/usr/share/doc/orvalen-sonarel-gsm/copyright";
constexpr const char* kChangelog = "/usr/share/doc/orvalen-sonarel-gsm/changelog.gz";
// What lintian is told to accept, each with its reason.
constexpr const char* kLintianOverrides = "/usr/share/lintian/overrides/orvalen-sonarel-gsm";
// What postinst puts in place when the folder has no service settings file.
constexpr const char* kDefaultIni = "/usr/share/orvalen-sonarel-gsm/_OrvServContactoGSM.ini";

struct Salida {
  int codigo = -1;
  std::string texto;  // standard output and error together
};

// Runs a program without a shell; its error output is kept with the rest for the messages.
Salida Ejecutar(std::vector<std::string> argv, std::chrono::seconds limite = 60s) {
  argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
  const orv::CommandResult r = orv::RunCommand(argv, limite);
  return {r.started ? r.exit_code : -1, r.output};
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();  // the logs end their lines with CRLF
    lines.push_back(l);
  }
  return lines;
}

// The project's version as CMake configured it, read from the build folder's cache.
std::string ProjectVersion() {
  for (const auto& l : Lines(ReadWholeFile(fs::path(ORV_BUILD_DIR) / "CMakeCache.txt")))
    if (l.rfind("CMAKE_PROJECT_VERSION:", 0) == 0) return l.substr(l.find('=') + 1);
  return "";
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    carpeta_ = orv::test::UniqueTempFolder("pkg");
    // Each test makes its own package from this build, the way the release is made
    // (dpkg-buildpackage from debian/): tests of the plain and the sanitized build, and of
    // one build, run at the same time. lintian judges the release build, not this one.
    const Salida build =
        Ejecutar({std::string(ORV_SOURCE_DIR) + "/scripts/build-package", "--prebuilt",
                  ORV_BUILD_DIR, "--out", (carpeta_ / "out").string(), "--no-lintian"},
                 240s);
    ASSERT_EQ(build.codigo, 0) << build.texto;
    for (const auto& e : fs::directory_iterator(carpeta_ / "out")) {
      if (e.path().extension() != ".deb") continue;
      const bool simbolos = e.path().filename().string().find("-dbgsym_") != std::string::npos;
      (simbolos ? dbgsym_ : debs_).push_back(e.path());
    }
    ASSERT_EQ(debs_.size(), 1u) << build.texto;
    ASSERT_EQ(dbgsym_.size(), 1u) << build.texto;
    raiz_ = carpeta_ / "root";
    const Salida x = Ejecutar({"dpkg-deb", "-x", debs_[0].string(), raiz_.string()});
    ASSERT_EQ(x.codigo, 0) << x.texto;
    raiz_ = fs::canonical(raiz_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(carpeta_, ec);
  }

  std::string Campo(const std::string& nombre) const {
    const Salida s = Ejecutar({"dpkg-deb", "-f", debs_[0].string(), nombre});
    EXPECT_EQ(s.codigo, 0) << s.texto;
    return Trimmed(s.texto);
  }
  fs::path EnRaiz(const std::string& absoluta) const { return raiz_ / absoluta.substr(1); }

  fs::path carpeta_;
  fs::path raiz_;
  std::vector<fs::path> debs_;
  std::vector<fs::path> dbgsym_;  // the programs' debugging symbols, a package of their own
};

TEST_F(PackageTest, DeclaresItselfAndItsDependencies) {
  const std::string version = ProjectVersion();
  ASSERT_FALSE(version.empty());
  const Salida arq = Ejecutar({"dpkg", "--print-architecture"});
  ASSERT_EQ(arq.codigo, 0) << arq.texto;
  const std::string arquitectura = Trimmed(arq.texto);

  EXPECT_EQ(Campo("Package"), kPackage);
  EXPECT_EQ(Campo("Version"), version);
  EXPECT_EQ(Campo("Architecture"), arquitectura);
  EXPECT_EQ(debs_[0].filename().string(),
            std::string(kPackage) + "_" + version + "_" + arquitectura + ".deb");
  EXPECT_TRUE(std::regex_match(Campo("Maintainer"), std::regex(R"(.+ <[^ @>]+@[^ @>]+>)")))
      << Campo("Maintainer");
  EXPECT_FALSE(Campo("Section").empty());

  // Summary and lines of detail (continuation lines start with a space).
  const auto descripcion = Lines(Campo("Description"));
  ASSERT_GE(descripcion.size(), 2u) << Campo("Description");
  EXPECT_THAT(descripcion[0], HasSubstr("Orvalen Sonarel GSM"));
  for (size_t i = 1; i < descripcion.size(); ++i)
    EXPECT_TRUE(descripcion[i].size() > 1 && descripcion[i][0] == ' ') << descripcion[i];

  // Package names of Depends, without versions or alternatives' separators.
  std::set<std::string> depende;
  const std::string depends = Campo("Depends");
  const std::regex nombre(R"(([a-z0-9][a-z0-9+.-]+)(\s*\([^)]*\))?)");
  for (std::sregex_iterator it(depends.begin(), depends.end(), nombre), fin; it != fin; ++it)
    depende.insert((*it)[1]);
  // The client library and Qt Widgets come from the linker; the engine and the platform
  // plugin are loaded at run time and must be declared, and so must the server both programs
  // meet in.
  for (const char* p : {"libfbclient2", "firebird3.0-server-core", "firebird3.0-server",
                        "qt6-qpa-plugins", "libqt6widgets6"})
    EXPECT_TRUE(depende.count(p)) << p << " missing from Depends: " << depends;
  EXPECT_THAT(Campo("Recommends"), HasSubstr("xdg-utils"));
}

TEST_F(PackageTest, HoldsOnlyTheProgramsTheUnitTheMenuEntryTheScriptsTheRuleAndTheDocuments) {
  const Salida lista = Ejecutar({"dpkg-deb", "-c", debs_[0].string()});
  ASSERT_EQ(lista.codigo, 0) << lista.texto;
  // "-rwxr-xr-x root/root 123 2024-01-01 10:00 ./opt/orvalen/VisorEventos"
  const std::regex linea(R"((\S+) (\S+) +\d+ \S+ \S+ \.(/\S*))");
  std::map<std::string, std::pair<std::string, std::string>> ficheros;  // path -> mode, owner
  std::map<std::string, std::string> carpetas;
  for (const auto& l : Lines(lista.texto)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, linea)) << l;
    std::string ruta = m[3];
    if (m[1].str()[0] == 'd') {
      if (ruta.size() > 1 && ruta.back() == '/') ruta.pop_back();
      carpetas[ruta] = m[1];
    } else {
      ficheros[ruta] = {m[1], m[2]};
    }
  }
  const std::map<std::string, std::string> esperados = {
      {kService, "-rwxr-xr-x"},      {kViewer, "-rwxr-xr-x"},          {kUnit, "-rw-r--r--"},
      {kDesktopEntry, "-rw-r--r--"}, {kDbServer, "-rwxr-xr-x"},        {kPolkitRules, "-rw-r--r--"},
      {kReadme, "-rw-r--r--"},       {kCopyright, "-rw-r--r--"},       {kChangelog, "-rw-r--r--"},
      {kDefaultIni, "-rw-r--r--"},   {kLintianOverrides, "-rw-r--r--"}};
  std::set<std::string> nombres, esperados_nombres;
  for (const auto& [ruta, modo] : ficheros) nombres.insert(ruta);
  for (const auto& [ruta, modo] : esperados) esperados_nombres.insert(ruta);
  EXPECT_EQ(nombres, esperados_nombres) << lista.texto;
  // The shipped build of the service, not the tests' one with its seams.
  EXPECT_EQ(ReadWholeFile(EnRaiz(kService)).find(orv::seams::kVariable), std::string::npos);
  for (const auto& [ruta, modo] : esperados) {
    if (!ficheros.count(ruta)) continue;
    EXPECT_EQ(ficheros[ruta].first, modo) << ruta;
    EXPECT_EQ(ficheros[ruta].second, "root/root") << ruta;
  }
  // Folders: only those that lead to the files, open to everyone to read.
  for (const auto& [ruta, modo] : carpetas) {
    EXPECT_EQ(modo, "drwxr-xr-x") << ruta;
    const bool lleva = std::any_of(esperados.begin(), esperados.end(), [&](const auto& e) {
      return ruta == "/" || e.first.rfind(ruta + "/", 0) == 0;
    });
    EXPECT_TRUE(lleva) << "folder " << ruta << " holds none of the package's files";
  }

  // The maintainer scripts: present, executable, valid sh, and none enables the service: our
  // own lines never do, and debhelper's enable again only a unit the administrator had enabled.
  const fs::path control = carpeta_ / "control";
  const Salida e = Ejecutar({"dpkg-deb", "-e", debs_[0].string(), control.string()});
  ASSERT_EQ(e.codigo, 0) << e.texto;
  const std::regex habilita(R"((^|[^-\w])enable\b)");
  for (const char* guion : {"postinst", "prerm", "postrm"}) {
    const fs::path ruta = control / guion;
    struct stat st {};
    ASSERT_EQ(::stat(ruta.c_str(), &st), 0) << guion << " missing";
    EXPECT_EQ(st.st_mode & 0777, 0755u) << guion;
    const Salida n = Ejecutar({"sh", "-n", ruta.string()});
    EXPECT_EQ(n.codigo, 0) << guion << ": " << n.texto;
    bool de_debhelper = false, fue_habilitada = false;
    for (const auto& l : Lines(ReadWholeFile(ruta))) {
      if (l.rfind("# Automatically added by dh_", 0) == 0) de_debhelper = true;
      if (l == "# End automatically added section") de_debhelper = fue_habilitada = false;
      if (de_debhelper && l.find("deb-systemd-helper --quiet was-enabled") != std::string::npos)
        fue_habilitada = true;
      const std::string codigo = l.substr(0, l.find('#'));
      if (std::regex_search(codigo, habilita)) {
        EXPECT_TRUE(de_debhelper && fue_habilitada) << guion << ": " << l;
      }
    }
  }
  // A running service moves to the new program at an upgrade; the unit is known to systemd.
  const std::string postinst = ReadWholeFile(control / "postinst");
  EXPECT_THAT(postinst, HasSubstr("daemon-reload"));
  EXPECT_THAT(postinst, HasSubstr("deb-systemd-invoke try-restart 'OrvServContactoGSM.service'"));
  EXPECT_THAT(ReadWholeFile(control / "prerm"), HasSubstr("deb-systemd-invoke stop"));
  EXPECT_THAT(ReadWholeFile(control / "postrm"), HasSubstr("purge)"));
  // Maintainer scripts ask systemd through debhelper's helpers, never systemctl itself.
  for (const char* guion : {"postinst", "prerm", "postrm"}) {
    for (const auto& l : Lines(ReadWholeFile(control / guion))) {
      const std::string codigo = l.substr(0, l.find('#'));
      if (codigo.find("systemctl") != std::string::npos) {
        EXPECT_THAT(codigo, HasSubstr("systemctl --system daemon-reload")) << guion << ": " << l;
      }
    }
  }

  const auto unidad = Lines(ReadWholeFile(EnRaiz(kUnit)));
  EXPECT_THAT(unidad, Contains("ExecStart=\"" + std::string(kService) + "\""));
  EXPECT_THAT(unidad, Contains("WorkingDirectory=" + std::string(kFolder)));
  EXPECT_THAT(unidad, Contains("WantedBy=multi-user.target"));
  EXPECT_THAT(unidad, Contains("User=orvalen"));
  EXPECT_THAT(unidad, Contains("ReadWritePaths=\"" + std::string(kFolder) + "\""));
  EXPECT_THAT(unidad, Contains("RuntimeDirectory=orvalen"));

  // The fresh settings file is the one the service itself writes in an empty folder.
  EXPECT_EQ(ReadWholeFile(EnRaiz(kDefaultIni)), orv::IniTemplate(ClavesIni()));

  const auto entrada = Lines(ReadWholeFile(EnRaiz(kDesktopEntry)));
  ASSERT_FALSE(entrada.empty());
  EXPECT_EQ(entrada[0], "[Desktop Entry]");
  EXPECT_THAT(entrada, Contains("Type=Application"));
  EXPECT_THAT(entrada, Contains("Name=Sonarel GSM - Visor de eventos"));
  EXPECT_THAT(entrada, Contains("Exec=" + std::string(kViewer)));
}

// The programs are shipped stripped; their debugging symbols go into the -dbgsym package,
// found by each program's build id as gdb looks for them.
TEST_F(PackageTest, ProgramsAreStrippedAndTheirSymbolsAreInTheDbgsymPackage) {
  const Salida lista = Ejecutar({"dpkg-deb", "-c", dbgsym_[0].string()});
  ASSERT_EQ(lista.codigo, 0) << lista.texto;
  for (const char* programa : {kService, kViewer}) {
    const Salida secciones = Ejecutar({"readelf", "-S", "-W", EnRaiz(programa).string()});
    ASSERT_EQ(secciones.codigo, 0) << secciones.texto;
    EXPECT_THAT(secciones.texto, ::testing::Not(HasSubstr(".debug_info"))) << programa;
    EXPECT_THAT(secciones.texto, ::testing::Not(HasSubstr(".symtab"))) << programa;
    const Salida notas = Ejecutar({"readelf", "-n", EnRaiz(programa).string()});
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(notas.texto, m, std::regex(R"(Build ID: ([0-9a-f]{2})([0-9a-f]+))")))
        << programa << ": " << notas.texto;
    EXPECT_THAT(lista.texto,
                HasSubstr("./usr/lib/debug/.build-id/" + m[1].str() + "/" + m[2].str() + ".debug"))
        << programa << "'s symbols are missing from " << dbgsym_[0] << ":\n"
        << lista.texto;
  }
}

// The packaged polkit rule run as polkitd runs rules (a JavaScript function per rule, the first
// answer counts), with node standing in for polkitd's interpreter.
TEST_F(PackageTest, PolkitRuleLetsTheOperatorsStartAndStopTheUnitAndNothingElse) {
  if (!orv::ProgramInPath("node")) GTEST_SKIP() << "node is missing";
  const std::string programa = R"(
    const rules = [];
    const polkit = {Result: {YES: "yes", NO: "no", AUTH_ADMIN: "auth_admin", NOT_HANDLED: null},
                    addRule: (r) => rules.push(r), log: () => {}};
    new Function("polkit", require("fs").readFileSync(process.argv[1], "utf8"))(polkit);
    for (const c of process.argv.slice(2)) {
      const [id, unit, verb, groups] = c.split("|");
      const action = {id, lookup: (k) => ({unit, verb})[k]};
      const subject = {user: "op", isInGroup: (g) => groups.split(",").includes(g)};
      let answer = "none";
      for (const r of rules) {
        const a = r(action, subject);
        if (a !== null && a !== undefined) { answer = a; break; }
      }
      console.log(answer);
    })";
  constexpr const char* kManage = "org.freedesktop.systemd1.manage-units";
  constexpr const char* kUnidad = "OrvServContactoGSM.service";
  struct Caso {
    std::string accion, unidad, verbo, grupos, respuesta;
  };
  constexpr const char* kOperadores = "orvalen-operador";
  const std::vector<Caso> casos = {
      {kManage, kUnidad, "start", "orvalen-operador,users", "yes"},
      {kManage, kUnidad, "stop", kOperadores, "yes"},
      {kManage, kUnidad, "restart", kOperadores, "yes"},
      // Other verbs, other units, other actions and other users are left to polkit's default;
      // so is the service's own group, which operators are no longer in.
      {kManage, kUnidad, "reload-or-restart", kOperadores, "none"},
      {kManage, kUnidad, "start", "users", "none"},
      {kManage, kUnidad, "start", "orvalen", "none"},
      {kManage, kUnidad, "stop", "orvalen,users", "none"},
      {kManage, "firebird3.0.service", "stop", kOperadores, "none"},
      {kManage, "OrvServContactoGSM.service.d", "start", kOperadores, "none"},
      {"org.freedesktop.systemd1.manage-unit-files", kUnidad, "", kOperadores, "none"},
      {"org.freedesktop.systemd1.reload-daemon", "", "", kOperadores, "none"},
  };
  std::vector<std::string> argv = {"node", "-e", programa, EnRaiz(kPolkitRules).string()};
  for (const auto& c : casos)
    argv.push_back(c.accion + "|" + c.unidad + "|" + c.verbo + "|" + c.grupos);
  const Salida s = Ejecutar(argv);
  ASSERT_EQ(s.codigo, 0) << s.texto;
  const auto respuestas = Lines(s.texto);
  ASSERT_EQ(respuestas.size(), casos.size()) << s.texto;
  for (size_t i = 0; i < casos.size(); ++i)
    EXPECT_EQ(respuestas[i], casos[i].respuesta) << casos[i].accion << " " << casos[i].unidad << " "
                                                 << casos[i].verbo << " as " << casos[i].grupos;
}

TEST_F(PackageTest, UnpackedServiceRunsInItsFolderAndInstallsTheSameUnit) {
  const fs::path programa = EnRaiz(kService);
  const fs::path folder = programa.parent_path();
  // systemctl is a recording stand-in: nothing here may reach the machine's systemd.
  const fs::path bin = carpeta_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "systemctl")
      << "#!/bin/sh\necho \"$@\" >> \"" << (carpeta_ / "systemctl.log") << "\"\nexit 0\n";
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  const fs::path unidades = carpeta_ / "units";
  fs::create_directories(unidades);
  // No Firebird root from the tests' environment: the installed program makes its own beside
  // itself. (Tests that start the machine's server do not run meanwhile: see tests/CMakeLists.)
  const std::map<std::string, std::string> entorno = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                                      {"ORV_SYSTEMD_UNIT_DIR", unidades.string()},
                                                      {"FIREBIRD", ""}};

  const auto main_log = [&] {
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder / "logs", ec))
      if (e.path().filename().string().find("_MAIN_log.txt") != std::string::npos)
        for (const auto& l : Lines(ReadWholeFile(e.path())))
          lines.push_back(l.size() >= 11 ? l.substr(11) : l);  // without "[hh:nn:ss] "
    return lines;
  };
  const auto logged = [&](const std::string& linea) {
    const auto l = main_log();
    return std::find(l.begin(), l.end(), linea) != l.end();
  };

  {
    ChildProcess servicio({programa.string()}, entorno);
    ASSERT_TRUE(WaitUntil([&] { return logged("Conectando modems..."); }, 60s))
        << ::testing::PrintToString(main_log());
    EXPECT_THAT(main_log(), Contains("SERVICIO INICIADO"));
    EXPECT_THAT(main_log(), Contains("Base de datos creada."));
    for (const char* f : {"_OrvServContactoGSM.ini", "_OrvServContactoGSM.cred", "data.fdb",
                          "_OrvServContactoGSM.pid"})
      EXPECT_TRUE(fs::is_regular_file(folder / f)) << f;
    EXPECT_TRUE(fs::is_directory(folder / "firebird"));
    servicio.Signal(SIGTERM);
    EXPECT_EQ(servicio.Wait(30s), 0);
  }
  ASSERT_FALSE(main_log().empty());
  EXPECT_EQ(main_log().back(), "ServiceDestroy -> ADIOS");
  EXPECT_FALSE(fs::exists(folder / "_OrvServContactoGSM.pid"));

  // /INSTALL from the unpacked folder writes the packaged unit but for the folder's path.
  ChildProcess instalar({programa.string(), "/INSTALL", "/SILENT"}, entorno);
  ASSERT_EQ(instalar.Wait(30s), 0);
  std::string escrita = ReadWholeFile(unidades / "OrvServContactoGSM.service");
  ASSERT_FALSE(escrita.empty());
  const std::string prefijo = raiz_.string();
  for (size_t p; (p = escrita.find(prefijo)) != std::string::npos;)
    escrita.erase(p, prefijo.size());
  EXPECT_EQ(escrita, ReadWholeFile(EnRaiz(kUnit)));
}

}  // namespace
