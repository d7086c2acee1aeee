// The real service under systemd's eyes: readiness, status and the watchdog's keep-alive on
// a notification socket of the test's own, and its key events on standard output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/program_folder.h"
#include "support/simulator_client.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using orv::test::ChildProcess;
using orv::test::ProgramFolder;
using orv::test::ServiceBuild;
using orv::test::ServiceInstallation;
using orv::test::ServiceSeams;
using orv::test::ServiceStart;
using orv::test::SimulatorClient;
using orv::test::WaitUntil;
using ::testing::Contains;

// A datagram socket bound where NOTIFY_SOCKET points, as systemd's own; a thread of its own
// takes every message with the time it came.
class SocketNotificacion {
 public:
  SocketNotificacion() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, ruta_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ruta_;
    timeval t{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    lector_ = std::jthread([this](std::stop_token stop) {
      char buf[4096];
      while (!stop.stop_requested()) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::lock_guard l(m_);
        mensajes_.push_back({std::string(buf, size_t(n)), std::chrono::steady_clock::now()});
      }
    });
  }
  ~SocketNotificacion() {
    lector_.request_stop();
    lector_.join();
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(carpeta_, ec);
  }

  std::string Ruta() const { return ruta_.string(); }
  std::vector<std::string> Mensajes() {
    std::lock_guard l(m_);
    std::vector<std::string> r;
    for (const auto& m : mensajes_) r.push_back(m.texto);
    return r;
  }
  long Cuenta(const std::string& texto) {
    const auto m = Mensajes();
    return std::count(m.begin(), m.end(), texto);
  }
  // Time of the last message `texto`; none when it never came.
  std::optional<std::chrono::steady_clock::time_point> Ultimo(const std::string& texto) {
    std::lock_guard l(m_);
    for (auto it = mensajes_.rbegin(); it != mensajes_.rend(); ++it)
      if (it->texto == texto) return it->hora;
    return std::nullopt;
  }

 private:
  struct Mensaje {
    std::string texto;
    std::chrono::steady_clock::time_point hora;
  };
  const std::filesystem::path carpeta_ = orv::test::UniqueTempFolder("notify");
  const std::filesystem::path ruta_ = carpeta_ / "notify";
  int fd_ = -1;
  std::mutex m_;
  std::vector<Mensaje> mensajes_;
  std::jthread lector_;
};

class ServiceNotifyTest : public ::testing::Test {
 protected:
  void Terminal(const std::string& puerto, std::vector<std::string> args) {
    sims.push_back(std::make_unique<SimulatorClient>(ORV_SIMULATOR_BINARY, args));
    puertos += puerto + "=" + sims.back()->LinkPath() + "\n";
  }

  // Starts the service as systemd would, through a shell that puts its own pid (which the
  // service keeps: exec) in WATCHDOG_PID, unless `pid_vigilancia` names another.
  void Arrancar(const std::string& watchdog_usec, const std::string& pid_vigilancia = "$$") {
    ServiceStart como;
    como.env = {{"PATH", "/usr/bin:/bin"}, {"NOTIFY_SOCKET", socket.Ruta()}};
    if (!watchdog_usec.empty()) como.env["WATCHDOG_USEC"] = watchdog_usec;
    como.before = {"/bin/sh", "-c", "WATCHDOG_PID=" + pid_vigilancia + " exec \"$0\""};
    como.output = salida;
    servicio.Start("[puertos]\n" + puertos, como);
  }

  // The service's standard output, line by line.
  std::vector<std::string> Salida() const {
    std::vector<std::string> lineas;
    const std::string texto = orv::test::ReadWholeFile(salida);
    for (size_t i = 0, fin; (fin = texto.find('\n', i)) != std::string::npos; i = fin + 1)
      lineas.push_back(texto.substr(i, fin - i));
    return lineas;
  }
  bool EnSalida(const std::string& linea) const {
    const auto l = Salida();
    return std::find(l.begin(), l.end(), linea) != l.end();
  }

  // The service's database, reached through a server of the test's own (declared first: it
  // outlives the service).
  orv::test::FirebirdServer servidor_bd;
  ServiceInstallation servicio{ServiceBuild::kTests, &servidor_bd};
  const ProgramFolder& carpeta = servicio.folder;
  const std::filesystem::path salida = carpeta.path() / "salida.txt";
  SocketNotificacion socket;
  std::vector<std::unique_ptr<SimulatorClient>> sims;
  std::string puertos;
};

TEST_F(ServiceNotifyTest, ReadyStatusAndKeepAliveUntilAModemThreadIsStuck) {
  Terminal("COM3", {"--maker", "simcom", "--own-number", "600111222"});
  Terminal("COM4", {"--maker", "simcom", "--own-number", "600333444"});
  // A thread stuck for 4 s counts as stuck (a minute in the shipped program), and a watched
  // terminal's thread steps at least every 2 s (a minute too), so the hold comes soon.
  ServiceSeams seams = servicio.folder.Seams();
  seams.progress_limit = 4s;
  seams.watch_limit = 2s;
  servicio.folder.SetSeams(seams);
  Arrancar("2000000");

  ASSERT_TRUE(WaitUntil([&] { return socket.Cuenta("READY=1") == 1; }, 30s))
      << ::testing::PrintToString(socket.Mensajes()) << carpeta.LogsForFailure();
  EXPECT_THAT(socket.Mensajes(),
              Contains("STATUS=Módems vigilando: 0 de 2; contactos en espera: 0"));
  EXPECT_TRUE(WaitUntil(
      [&] { return socket.Cuenta("STATUS=Módems vigilando: 2 de 2; contactos en espera: 0"); },
      60s))
      << ::testing::PrintToString(socket.Mensajes()) << carpeta.LogsForFailure();
  // Keep-alives come about every second (half of the 2 s asked for) while all progress.
  const long antes = socket.Cuenta("WATCHDOG=1");
  EXPECT_TRUE(WaitUntil([&] { return socket.Cuenta("WATCHDOG=1") >= antes + 3; }, 20s))
      << ::testing::PrintToString(socket.Mensajes());

  // COM3's thread stops ticking; within the limit of its last tick the keep-alives end:
  // systemd would restart the service now. They stay away for twice their interval and more.
  seams.held_port = "COM3";
  servicio.folder.SetSeams(seams);
  ASSERT_TRUE(servicio.WaitLogged("COM3", "[2] HILO RETENIDO POR LA PRUEBA", 20s))
      << carpeta.LogsForFailure();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto ultimo = socket.Ultimo("WATCHDOG=1");
        return ultimo && std::chrono::steady_clock::now() - *ultimo > 3s;
      },
      30s))
      << carpeta.LogsForFailure();
  const long final = socket.Cuenta("WATCHDOG=1");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(socket.Cuenta("WATCHDOG=1"), final);
  EXPECT_TRUE(servicio.Running());

  // The thread let go, they come again.
  seams.held_port.clear();
  servicio.folder.SetSeams(seams);
  EXPECT_TRUE(WaitUntil([&] { return socket.Cuenta("WATCHDOG=1") > final; }, 20s))
      << carpeta.LogsForFailure();

  for (const char* linea : {"<6>Módem conectado en COM3", "<6>Módem conectado en COM4"})
    EXPECT_TRUE(EnSalida(linea)) << linea << ::testing::PrintToString(Salida());
  const auto l = Salida();
  EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](const std::string& s) {
    return s.rfind("<6>Servicio iniciado, versión ", 0) == 0;
  })) << ::testing::PrintToString(l);
  // Every line carries its priority.
  for (const auto& s : l)
    EXPECT_TRUE(s.rfind("<6>", 0) == 0 || s.rfind("<4>", 0) == 0 || s.rfind("<3>", 0) == 0) << s;

  EXPECT_EQ(servicio.Stop(15s), 0);
}

TEST_F(ServiceNotifyTest, NoKeepAliveWhenTheWatchdogIsForAnotherProcess) {
  Terminal("COM3", {"--maker", "simcom", "--own-number", "600111222"});
  // WATCHDOG_PID names the test itself: the service is not the one systemd watches.
  Arrancar("2000000", std::to_string(::getpid()));
  ASSERT_TRUE(WaitUntil([&] { return socket.Cuenta("READY=1") == 1; }, 30s))
      << carpeta.LogsForFailure();
  // Three times the keep-alive's interval.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(socket.Cuenta("WATCHDOG=1"), 0) << ::testing::PrintToString(socket.Mensajes());
  EXPECT_THAT(socket.Mensajes(), Contains(::testing::StartsWith("STATUS=Módems vigilando: ")));
  EXPECT_EQ(servicio.Stop(15s), 0);
}

}  // namespace
