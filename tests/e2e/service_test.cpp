// The real service program, run from a temporary program folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "seams/seams.h"
#include "support/child_process.h"
#include "support/program_folder.h"

namespace {

using namespace std::chrono_literals;
using orv::test::ChildProcess;
using orv::test::ProgramFolder;
using orv::test::ReadWholeFile;
using orv::test::WaitUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    carpeta.InstallService();
    // A PATH with a recording systemctl stand-in, for the switches and the shutdown check.
    std::filesystem::create_directories(carpeta.path() / "bin");
    std::ofstream(carpeta.path() / "bin" / "systemctl")
        << "#!/bin/sh\necho \"$@\" >> \"" << (carpeta.path() / "systemctl.log").string() << "\"\n"
        << "if [ \"$1\" = is-system-running ]; then cat \"" << (carpeta.path() / "estado").string()
        << "\" 2>/dev/null; fi\nexit 0\n";
    std::filesystem::permissions(carpeta.path() / "bin" / "systemctl",
                                 std::filesystem::perms::owner_all);
  }

  std::string Exe() const { return carpeta.Service().string(); }
  std::map<std::string, std::string> Entorno() const {
    auto entorno = carpeta.SeamsEnvironment();
    entorno["PATH"] = (carpeta.path() / "bin").string() + ":/usr/bin:/bin";
    entorno["ORV_SYSTEMD_UNIT_DIR"] = carpeta.path().string();
    return entorno;
  }
  std::vector<std::string> Main() const { return carpeta.LogLines("MAIN"); }
  bool Logged(const std::string& line) const {
    const auto l = Main();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  ProgramFolder carpeta;
};

TEST_F(ServiceTest, FirstPassPreparesTheFolderAndSigtermStopsQuickly) {
  ChildProcess servicio({Exe()}, Entorno());
  ASSERT_TRUE(WaitUntil([&] { return Logged("Conectando modems..."); }, 30s))
      << ::testing::PrintToString(Main());

  const auto main = Main();
  ASSERT_GE(main.size(), 9u);
  EXPECT_EQ(main[0], "");
  EXPECT_EQ(main[1], "SERVICIO CREADO");
  EXPECT_EQ(main[2], "INICIANDO SERVICIO ...");
  EXPECT_TRUE(std::regex_match(main[3], std::regex("EQUIPO: .* / IP: .*"))) << main[3];
  EXPECT_TRUE(std::regex_match(main[4], std::regex(R"(VERSION: \d\d\.\d{1,2}\.\d{1,2}\.\d{6})")))
      << main[4];
  EXPECT_TRUE(std::regex_match(main[5], std::regex(R"(H\. GMT: \d\d/\d\d/\d{4} \d\d:\d\d:\d\d)")));
  EXPECT_TRUE(std::regex_match(
      main[6], std::regex(R"(H\. LOCAL: \d\d/\d\d/\d{4} \d\d:\d\d:\d\d / UTC: -?\d+)")));
  EXPECT_EQ(main[7], "N. SERIE: ");
  EXPECT_EQ(main[8], "SERVICIO INICIADO");
  EXPECT_THAT(main, ::testing::Contains("No existe la base de datos -> Se intenta crear..."));
  EXPECT_THAT(main, ::testing::Contains("Base de datos creada."));
  EXPECT_TRUE(std::filesystem::exists(carpeta.path() / "data.fdb"));
  EXPECT_TRUE(std::filesystem::exists(carpeta.path() / "_OrvServContactoGSM.pid"));

  // The settings the first pass leaves behind, in their order.
  const std::string ini = carpeta.ReadFile("_OrvServContactoGSM.ini");
  std::vector<std::string> claves;
  std::istringstream in(ini);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    claves.push_back(l.substr(0, l.find('=')));
  }
  const auto pos = [&](const std::string& k) {
    return std::find(claves.begin(), claves.end(), k) - claves.begin();
  };
  const std::vector<std::string> orden = {"[general]",
                                          "nserie",
                                          "email",
                                          "revisar_bbdd",
                                          "version",
                                          "[modem]",
                                          "max_intentos_conexion",
                                          "comm_baudios",
                                          "intervalo_aut",
                                          "retardo_at",
                                          "plazo_sms",
                                          "check_control_cobertura",
                                          "mincobertura",
                                          "minutos_cobertura",
                                          "check_no_creg",
                                          "Check_reconex",
                                          "Check_rx_mensajes",
                                          "check_nodesvios",
                                          "Check_descolgar",
                                          "check_sim",
                                          "segundos_sim",
                                          "debug",
                                          "puertos_excluir"};
  for (size_t i = 1; i < orden.size(); ++i)
    EXPECT_LT(pos(orden[i - 1]), pos(orden[i])) << orden[i - 1] << " before " << orden[i];
  EXPECT_LT(pos("puertos_excluir"), static_cast<long>(claves.size()));
  EXPECT_THAT(ini, HasSubstr("puertos_excluir=COM1"));
  EXPECT_THAT(ini, Not(HasSubstr("clave")));
  struct stat st {};
  ASSERT_EQ(::stat((carpeta.path() / "_OrvServContactoGSM.cred").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // It ends on the signal, with its farewell (the time it takes is calls_bench's "stop"
  // figure); the limit only guards against a hang.
  servicio.Signal(SIGTERM);
  EXPECT_EQ(servicio.Wait(10s), 0);
  const auto fin = Main();
  ASSERT_GE(fin.size(), 2u);
  EXPECT_EQ(fin[fin.size() - 2], "ServiceStop -> DETENIENDO SERVICIO CONTROL");
  EXPECT_EQ(fin.back(), "ServiceDestroy -> ADIOS");
  EXPECT_FALSE(std::filesystem::exists(carpeta.path() / "_OrvServContactoGSM.pid"));
}

TEST_F(ServiceTest, ShutdownIsReportedBeforeTheStop) {
  ChildProcess servicio({Exe()}, Entorno());
  ASSERT_TRUE(WaitUntil([&] { return Logged("SERVICIO INICIADO"); }, 10s));
  // Written before the signal, so that a query made while stopping already reads "stopping".
  std::ofstream(carpeta.path() / "estado") << "stopping\n";
  servicio.Signal(SIGTERM);
  EXPECT_EQ(servicio.Wait(10s), 0);
  const auto l = Main();
  const auto it = std::find(l.begin(), l.end(), "ServiceShutdown -> DETENIENDO SERVICIO");
  ASSERT_NE(it, l.end());
  // The shutdown line could be the last one; this keeps the next check from dereferencing end().
  ASSERT_NE(it + 1, l.end());
  EXPECT_EQ(*(it + 1), "ServiceStop -> DETENIENDO SERVICIO CONTROL");
}

TEST_F(ServiceTest, PauseAndContinue) {
  ChildProcess servicio({Exe()}, Entorno());
  ASSERT_TRUE(WaitUntil([&] { return Logged("SERVICIO INICIADO"); }, 10s));
  servicio.Signal(SIGUSR2);  // not paused: nothing to continue
  servicio.Signal(SIGUSR1);
  servicio.Signal(SIGUSR2);
  EXPECT_TRUE(WaitUntil([&] { return Logged("SERVICIO REANUDADO"); }, 5s));
  servicio.Signal(SIGINT);
  EXPECT_EQ(servicio.Wait(10s), 0);
  const auto l = Main();
  // Counted after the exit: one line for three signals shows that the first SIGUSR2 resumed
  // nothing.
  EXPECT_EQ(std::count(l.begin(), l.end(), "SERVICIO REANUDADO"), 1);
}

TEST_F(ServiceTest, DevelopmentMarkerSendsNoAlerts) {
  carpeta.WriteFile("_OrvServContactoGSM.dpr", "");
  // A file of the operator's: a fresh one would get every key, email among them.
  carpeta.WriteFile("_OrvServContactoGSM.ini", "[general]\nnserie=\n");
  ChildProcess servicio({Exe()}, Entorno());
  ASSERT_TRUE(WaitUntil([&] { return Logged("SERVICIO INICIADO"); }, 10s));
  servicio.Signal(SIGTERM);
  EXPECT_EQ(servicio.Wait(10s), 0);
  // The alerts read the recipients, which writes the key: without alerts it never appears.
  EXPECT_THAT(carpeta.ReadFile("_OrvServContactoGSM.ini"), Not(HasSubstr("email")));
}

TEST_F(ServiceTest, SecondInstanceOnTheSameFolderIsRefused) {
  ChildProcess primero({Exe()}, Entorno());
  // The first instance must be fully started before the second is launched, or either of them
  // could be the one refused.
  ASSERT_TRUE(WaitUntil([&] { return Logged("SERVICIO INICIADO"); }, 10s));
  ChildProcess segundo({Exe()}, Entorno());
  EXPECT_EQ(segundo.Wait(10s), 1);
  EXPECT_TRUE(primero.Running());
  primero.Signal(SIGTERM);
  EXPECT_EQ(primero.Wait(10s), 0);
}

// Under systemd the unit's runtime folder (RuntimeDirectory=) holds the pid file, where nobody
// but the service's user may make names; it still keeps a second instance out.
TEST_F(ServiceTest, PidFileGoesToTheRuntimeFolderSystemdGives) {
  const auto runtime = carpeta.path() / "run";
  std::filesystem::create_directory(runtime);
  auto entorno = Entorno();
  entorno["RUNTIME_DIRECTORY"] = runtime.string();
  ChildProcess primero({Exe()}, entorno);
  ASSERT_TRUE(WaitUntil([&] { return Logged("SERVICIO INICIADO"); }, 10s));
  EXPECT_EQ(ReadWholeFile(runtime / "_OrvServContactoGSM.pid"),
            std::to_string(primero.pid()) + "\n");
  EXPECT_FALSE(std::filesystem::exists(carpeta.path() / "_OrvServContactoGSM.pid"));
  ChildProcess segundo({Exe()}, entorno);
  EXPECT_EQ(segundo.Wait(10s), 1);
  primero.Signal(SIGTERM);
  EXPECT_EQ(primero.Wait(10s), 0);
  EXPECT_FALSE(std::filesystem::exists(runtime / "_OrvServContactoGSM.pid"));
}

// What the folder holds: each name with its mode, and its size and modification time but
// for what a running service itself changes at any moment (its logs, the database, the
// engine's files); a second start is seen in the log by its lines instead.
std::string Listado(const std::filesystem::path& carpeta) {
  std::string texto;
  for (const auto& e : std::filesystem::recursive_directory_iterator(carpeta)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    const std::string nombre = std::filesystem::relative(e.path(), carpeta).string();
    texto += nombre + " " + std::to_string(st.st_mode);
    const bool vivo =
        nombre.starts_with("logs") || nombre.starts_with("firebird") || nombre == "data.fdb";
    if (!vivo)
      texto += " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
    texto += "\n";
  }
  return texto;
}

// The program file replaced under the running service (a second copy, a package upgrade):
// the service keeps to the files of its folder, read by the path it had at start.
TEST_F(ServiceTest, ReplacedProgramFileMovesNoFile) {
  ChildProcess servicio({Exe()}, Entorno());
  ASSERT_TRUE(WaitUntil([&] { return Logged("Conectando modems..."); }, 30s));
  const std::filesystem::path programa = Exe();
  std::filesystem::copy_file(programa, programa.string() + ".nuevo");
  std::filesystem::rename(programa.string() + ".nuevo", programa);
  ASSERT_THAT(
      std::filesystem::read_symlink("/proc/" + std::to_string(servicio.pid()) + "/exe").string(),
      ::testing::EndsWith(" (deleted)"));
  // The next control pass reads (and resets) the request in the folder's ini.
  const std::string ini = ReadWholeFile(carpeta.Ini());
  carpeta.WriteFile("_OrvServContactoGSM.ini",
                    std::regex_replace(ini, std::regex("revisar_bbdd=0"), "revisar_bbdd=1"));
  ASSERT_THAT(ReadWholeFile(carpeta.Ini()), HasSubstr("revisar_bbdd=1"));
  EXPECT_TRUE(WaitUntil(
      [&] { return ReadWholeFile(carpeta.Ini()).find("revisar_bbdd=0") != std::string::npos; },
      30s));
  for (const auto& e : std::filesystem::directory_iterator(carpeta.path()))
    EXPECT_EQ(e.path().filename().string().find("(deleted)"), std::string::npos) << e.path();
  EXPECT_TRUE(servicio.Running());
  servicio.Signal(SIGTERM);
  EXPECT_EQ(servicio.Wait(10s), 0);
}

// A second start, whether it would keep its pid file beside the program or in the runtime
// folder, finds the running service before it reads or writes anything of the folder.
TEST_F(ServiceTest, SecondStartChangesNothingInTheFolder) {
  const auto runtime = carpeta.path() / "run";
  std::filesystem::create_directory(runtime);
  auto bajo_systemd = Entorno();
  bajo_systemd["RUNTIME_DIRECTORY"] = runtime.string();
  ChildProcess primero({Exe()}, bajo_systemd);
  ASSERT_TRUE(WaitUntil([&] { return Logged("SERVICIO INICIADO"); }, 10s));
  // Past the first control pass and the send thread's first look at the settings, nothing of
  // the folder moves by itself for a while: wait until two looks a second apart agree.
  ASSERT_TRUE(WaitUntil([&] { return Logged("Conectando modems..."); }, 30s));
  std::string antes = Listado(carpeta.path());
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::this_thread::sleep_for(1s);
        const std::string ahora = Listado(carpeta.path());
        const bool quieto = ahora == antes;
        antes = ahora;
        return quieto;
      },
      30s));
  const auto salida =
      carpeta.path().parent_path() / (carpeta.path().filename().string() + ".segundo");
  for (const auto& entorno : {Entorno(), bajo_systemd}) {
    ChildProcess segundo({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", Exe(), salida.string()},
                         entorno);
    EXPECT_EQ(segundo.Wait(10s), 1);
    EXPECT_THAT(ReadWholeFile(salida),
                HasSubstr("Ya hay un servicio en marcha en esta carpeta (" +
                          carpeta.path().string() + "), pid " + std::to_string(primero.pid())));
  }
  // scripts/run on that folder stops before it builds, copies or writes anything.
  ChildProcess run(
      {"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"", std::string(ORV_SOURCE_DIR) + "/scripts/run",
       carpeta.path().string(), salida.string()},
      Entorno());
  EXPECT_EQ(run.Wait(60s), 1);
  EXPECT_THAT(ReadWholeFile(salida),
              HasSubstr("A service is already running in " + carpeta.path().string() + " (pid " +
                        std::to_string(primero.pid()) + ")"));
  std::filesystem::remove(salida);
  EXPECT_EQ(Listado(carpeta.path()), antes);
  const auto l = Main();
  EXPECT_EQ(std::count(l.begin(), l.end(), "SERVICIO CREADO"), 1);
  EXPECT_TRUE(primero.Running());
  primero.Signal(SIGTERM);
  EXPECT_EQ(primero.Wait(10s), 0);
}

// Switches: help on standard output, anything else unknown refused with the usage on standard
// error, and nothing started or written either way.
TEST_F(ServiceTest, SwitchesHelpAndUnknownOnes) {
  const struct {
    std::string argumento;
    int estado;
    bool uso_en_salida;  // usage on stdout (else on stderr)
  } casos[] = {
      {"--help", 0, true},   {"/?", 0, true},      {"-h", 0, true},
      {"/INSTAL", 2, false}, {"--nada", 2, false}, {"algo", 2, false},
  };
  const std::string antes = Listado(carpeta.path());
  const auto out = carpeta.path().parent_path() / (carpeta.path().filename().string() + ".out");
  const auto err = carpeta.path().parent_path() / (carpeta.path().filename().string() + ".err");
  for (const auto& c : casos) {
    ChildProcess p({"/bin/sh", "-c", "exec \"$0\" \"$1\" >\"$2\" 2>\"$3\"", Exe(), c.argumento,
                    out.string(), err.string()},
                   Entorno());
    EXPECT_EQ(p.Wait(10s), c.estado) << c.argumento;
    const std::string salida = ReadWholeFile(out), error = ReadWholeFile(err);
    EXPECT_THAT(c.uso_en_salida ? salida : error, HasSubstr("Uso: _OrvServContactoGSM"))
        << c.argumento;
    EXPECT_EQ(c.uso_en_salida ? error : salida, "") << c.argumento;
    if (!c.uso_en_salida) {
      EXPECT_THAT(error, HasSubstr("Opción desconocida: " + c.argumento)) << c.argumento;
    }
  }
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  EXPECT_EQ(Listado(carpeta.path()), antes);
}

// An administrator's edit leaves the settings file root's and 0644, or something else stands
// at its name: the service runs on what it read, says once which file and how to mend it, and
// writes the file back at a later pass once it may.
TEST_F(ServiceTest, SettingsThatCannotBeWrittenDoNotStopTheService) {
  std::filesystem::create_directory(carpeta.Ini());  // the ini's name is taken by a folder
  ChildProcess servicio({Exe()}, Entorno());
  ASSERT_TRUE(WaitUntil([&] { return Logged("Conectando modems..."); }, 30s))
      << ::testing::PrintToString(Main());
  const std::string linea =
      "No se puede escribir el fichero de configuración " + carpeta.Ini().string() + ": ";
  const auto contadas = [&] {
    const auto l = Main();
    return std::count_if(l.begin(), l.end(), [&](const std::string& t) {
      return t.starts_with(linea) && t.find("Para arreglarlo: chown ") != std::string::npos;
    });
  };
  EXPECT_EQ(contadas(), 1) << ::testing::PrintToString(Main());
  EXPECT_TRUE(servicio.Running());
  std::filesystem::remove(carpeta.Ini());
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::is_regular_file(carpeta.Ini()); }, 30s));
  EXPECT_EQ(contadas(), 1);
  servicio.Signal(SIGTERM);
  EXPECT_EQ(servicio.Wait(10s), 0);
}

// Names in the folder, but for the unit and the stand-in systemctl's log the switches write.
std::set<std::string> Nombres(const std::filesystem::path& carpeta) {
  std::set<std::string> nombres;
  for (const auto& e : std::filesystem::recursive_directory_iterator(carpeta)) {
    const std::string nombre = std::filesystem::relative(e.path(), carpeta).string();
    if (nombre != "OrvServContactoGSM.service" && nombre != "systemctl.log") nombres.insert(nombre);
  }
  return nombres;
}

TEST_F(ServiceTest, InstallAndUninstallSwitchesTouchNothingButTheUnit) {
  const auto unidad = carpeta.path() / "OrvServContactoGSM.service";
  const std::set<std::string> antes = Nombres(carpeta.path());
  for (const char* sw : {"/INSTALL", "-install", "/Install"}) {
    ChildProcess instalar({Exe(), sw, "/SILENT"}, Entorno());
    ASSERT_EQ(instalar.Wait(10s), 0) << sw;
    const std::string texto = ReadWholeFile(unidad);
    EXPECT_THAT(texto, HasSubstr("Description=Orvalen Sonarel GSM\n"));
    EXPECT_THAT(texto, HasSubstr("ExecStart=\"" + Exe() + "\"\n"));
    EXPECT_THAT(ReadWholeFile(carpeta.path() / "systemctl.log"),
                HasSubstr("enable OrvServContactoGSM.service"));

    ChildProcess quitar({Exe(), "-UNINSTALL", "-silent"}, Entorno());
    ASSERT_EQ(quitar.Wait(10s), 0) << sw;
    EXPECT_FALSE(std::filesystem::exists(unidad)) << sw;
  }
  // Run by root, the switches open no log, settings, database or Firebird root: nothing of
  // the folder the service works in is reached as root.
  EXPECT_EQ(Nombres(carpeta.path()), antes);
}

// Only the tests' build reads the file ORV_TEST_SEAMS names, and it ends at once on one it
// cannot take; the shipped program has no such code and runs as ever.
TEST(ServiceBuildsTest, OnlyTheTestsBuildTakesSeams) {
  const struct {
    orv::test::ServiceBuild build;
    bool takes_seams;
  } casos[] = {{orv::test::ServiceBuild::kTests, true}, {orv::test::ServiceBuild::kShipped, false}};
  for (const auto& c : casos) {
    ProgramFolder carpeta;
    const std::string programa = carpeta.InstallService(c.build).string();
    EXPECT_EQ(ReadWholeFile(programa).find(orv::seams::kVariable) != std::string::npos,
              c.takes_seams);
    const auto opciones = carpeta.path() / "seams";
    carpeta.WriteFile(opciones, "paso_control=1\nclave_ninguna=3\n");
    const auto salida = carpeta.path() / "salida.txt";
    ChildProcess servicio({programa}, {{orv::seams::kVariable, opciones.string()}}, salida);
    if (c.takes_seams) {
      EXPECT_EQ(servicio.Wait(10s), 2);
      EXPECT_THAT(ReadWholeFile(salida), HasSubstr("unknown key clave_ninguna"));
      EXPECT_FALSE(std::filesystem::exists(carpeta.Logs()));
    } else {
      EXPECT_TRUE(WaitUntil(
          [&] {
            const auto l = carpeta.LogLines("MAIN");
            return std::find(l.begin(), l.end(), "SERVICIO INICIADO") != l.end();
          },
          10s))
          << ReadWholeFile(salida);
      servicio.Signal(SIGTERM);
      EXPECT_EQ(servicio.Wait(10s), 0);
    }
  }
}

TEST_F(ServiceTest, InstallWithoutSystemctlWritesTheUnitAndSaysSo) {
  auto entorno = Entorno();
  entorno["PATH"] = "/nonexistent";
  ChildProcess instalar({Exe(), "/install"}, entorno);
  EXPECT_EQ(instalar.Wait(10s), 0);
  EXPECT_TRUE(std::filesystem::exists(carpeta.path() / "OrvServContactoGSM.service"));
}

// The service's first line of the day removes the daily logs older than [general] dias_logs,
// from its very first line on.
TEST_F(ServiceTest, OldDailyLogsGoAtTheFirstLineAsTheSettingSays) {
  carpeta.WriteFile(carpeta.Ini(), "[general]\ndias_logs=30\n");
  const auto dia = [](int dias_antes) {
    const std::time_t t = std::time(nullptr) - std::time_t{dias_antes} * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char texto[16];
    std::strftime(texto, sizeof texto, "%Y-%m-%d", &tm);
    return std::string(texto);
  };
  std::filesystem::create_directories(carpeta.Logs());
  const auto viejo = carpeta.Logs() / (dia(40) + "_COM3_log.txt");
  const auto reciente = carpeta.Logs() / (dia(20) + "_COM3_log.txt");
  carpeta.WriteFile(viejo, "x\r\n");
  carpeta.WriteFile(reciente, "x\r\n");
  ASSERT_TRUE(std::filesystem::exists(viejo));
  ChildProcess servicio({Exe()}, Entorno());
  ASSERT_TRUE(WaitUntil([&] { return Logged("SERVICIO INICIADO"); }, 30s))
      << ::testing::PrintToString(Main());
  EXPECT_FALSE(std::filesystem::exists(viejo));
  EXPECT_TRUE(std::filesystem::exists(reciente));
}

}  // namespace
