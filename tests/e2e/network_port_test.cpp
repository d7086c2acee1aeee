// A terminal behind ser2net, the way a GSM terminal on another machine is reached: ser2net 4
// (Debian's) runs as a child of the test with a configuration of its own, in front of a
// pseudo-terminal the test holds as the terminal's side, and the port is opened by its
// rfc2217:// text as the service opens it.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/serial_port.h"
#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/port_pump.h"
#include "support/program_folder.h"
#include "support/simulator_client.h"
#include "support/temp_folder.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<fs::path> FindSer2net() {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    const fs::path p = fs::path(dir) / "ser2net";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// A loopback port free right now.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Whether something listens on 127.0.0.1:`port`, read from /proc/net/tcp: no connection is
// made to find out, which would make ser2net open the terminal's line.
bool Listening(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

class Ser2netPort : public testing::Test {
 protected:
  void SetUp() override {
    ser2net_ = FindSer2net();
    if (!ser2net_) GTEST_SKIP() << "ser2net is not installed (scripts/install-deps)";
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    const char* slave = ptsname(master_);
    ASSERT_NE(slave, nullptr);
    folder_ = test::UniqueTempFolder("ser2net");
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    // The line set to 9600 on purpose: the port asks for its own speed.
    std::ofstream(folder_ / "ser2net.yaml")
        << "connection: &terminal\n"
        << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
        << "  connector: serialdev," << slave << ",9600n81,local\n";
  }

  void TearDown() override {
    server_.reset();
    if (master_ >= 0) close(master_);
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }

  // ser2net in the foreground with our configuration; no UUCP lock, its pid file in our folder.
  bool StartSer2net() {
    server_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{ser2net_->string(), "-n", "-d", "-u", "-P",
                                 (folder_ / "ser2net.pid").string(), "-c",
                                 (folder_ / "ser2net.yaml").string()},
        std::map<std::string, std::string>{}, folder_ / "ser2net.log");
    return test::WaitUntil([&] { return Listening(port_) || !server_->Running(); }, 10s) &&
           server_->Running();
  }

  void StopSer2net() {
    server_->Signal(SIGTERM);
    EXPECT_NE(server_->Wait(10s), -2) << "ser2net did not stop";
    server_.reset();
  }

  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  // What reached the terminal's side, up to `n` bytes. Until ser2net opens the line the
  // master reads as hung up, so that is waited out too.
  std::string FromLine(size_t n) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[256];
      const ssize_t r = read(master_, buffer, std::min(sizeof buffer, n - got.size()));
      if (r > 0) {
        got.append(buffer, static_cast<size_t>(r));
      } else {
        std::this_thread::sleep_for(20ms);  // no one has the line open yet
      }
    }
    return got;
  }

  bool ToLine(const std::string& bytes) {
    return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  std::optional<fs::path> ser2net_;
  int master_ = -1;
  fs::path folder_;
  int port_ = 0;
  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(Ser2netPort, BytesCrossBothWaysOnALineWithoutStatusLines) {
  ASSERT_TRUE(StartSer2net()) << "ser2net did not start; see " << folder_ / "ser2net.log";
  std::string error;
  auto port = OpenSerialPort(Url(), 115200, error);
  ASSERT_TRUE(port) << error;

  // A pseudo-terminal takes no DTR: ser2net leaves it unconfirmed, and the port goes on as a
  // line without status lines, telling it once.
  ASSERT_TRUE(test::PumpUntil(
      *port, [&] { return !port->HasStatusLines(); }, 20s))
      << port->LastError();
  const std::string notice = port->TakeNotice();
  EXPECT_EQ(notice.rfind("sin líneas de estado", 0), 0u) << notice;
  EXPECT_EQ(port->TakeNotice(), "");
  ModemLines lines;
  ASSERT_TRUE(port->ReadModemLines(lines));
  EXPECT_TRUE(lines.cts && lines.dsr && !lines.ring && !lines.rlsd);
  EXPECT_TRUE(port->SetDTR(false));

  // The speed asked for reached the line.
  termios tio{};
  ASSERT_EQ(tcgetattr(master_, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));

  const std::string out("AT+CPAS\r\xff\x00\x11\x13", 12);
  for (char c : out) ASSERT_TRUE(port->WriteByte(c)) << port->LastError();
  EXPECT_EQ(FromLine(out.size()), out);
  const std::string in("\r\n+CPAS: 0\r\n\xff\x00\r\nOK\r\n", 20);
  ASSERT_TRUE(ToLine(in));
  EXPECT_EQ(test::ReadBytes(*port, in.size()), in);
  EXPECT_EQ(port->LastError(), "");
}

TEST_F(Ser2netPort, AStoppedServerIsAnErrorAndAStartedOneOpensAgain) {
  ASSERT_TRUE(StartSer2net()) << "ser2net did not start; see " << folder_ / "ser2net.log";
  std::string error;
  auto port = OpenSerialPort(Url(), 115200, error);
  ASSERT_TRUE(port) << error;
  ASSERT_TRUE(port->WriteByte('A'));
  ASSERT_EQ(FromLine(1), "A");

  StopSer2net();
  EXPECT_TRUE(test::PumpUntil(*port, [&] { return port->BytesWaiting() < 0; }));
  EXPECT_NE(port->LastError().find("connection lost"), std::string::npos) << port->LastError();
  EXPECT_FALSE(port->WriteByte('X'));

  // Nothing listens now: a new open is refused, at once or on its first read.
  port = OpenSerialPort(Url(), 115200, error);
  if (port) {
    EXPECT_TRUE(test::PumpUntil(*port, [&] { return port->BytesWaiting() < 0; }));
    EXPECT_NE(port->LastError().find("Connection refused"), std::string::npos) << port->LastError();
  } else {
    EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
  }

  ASSERT_TRUE(StartSer2net()) << "ser2net did not start again";
  port = OpenSerialPort(Url(), 115200, error);
  ASSERT_TRUE(port) << error;
  ASSERT_TRUE(port->WriteByte('B'));
  EXPECT_EQ(FromLine(1), "B");
  ASSERT_TRUE(ToLine("OK\r\n"));
  EXPECT_EQ(test::ReadBytes(*port, 4), "OK\r\n");
}

// The service with a simulated terminal behind ser2net: the port is named by its rfc2217://
// text in [puertos]; set-up, a call stored, as on a local port.
class Ser2netTerminal : public testing::Test {
 protected:
  void SetUp() override {
    ser2net_ = FindSer2net();
    if (!ser2net_) GTEST_SKIP() << "ser2net is not installed (scripts/install-deps)";
    folder_ = test::UniqueTempFolder("ser2net-terminal");
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    std::ofstream(folder_ / "ser2net.yaml")
        << "connection: &terminal\n"
        << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
        << "  connector: serialdev," << fs::canonical(sim_.LinkPath()).string()
        << ",115200n81,local\n";
    server_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{ser2net_->string(), "-n", "-d", "-u", "-P",
                                 (folder_ / "ser2net.pid").string(), "-c",
                                 (folder_ / "ser2net.yaml").string()},
        std::map<std::string, std::string>{}, folder_ / "ser2net.log");
    ASSERT_TRUE(test::WaitUntil([&] { return Listening(port_) || !server_->Running(); }, 10s) &&
                server_->Running())
        << "ser2net did not start";
  }
  void TearDown() override {
    servicio_.Stop();
    server_.reset();
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }

  test::FirebirdServer servidor_bd_;
  test::SimulatorClient sim_{ORV_SIMULATOR_BINARY,
                             {"--maker", "simcom", "--own-number", "600111210"}};
  test::ServiceInstallation servicio_{test::ServiceBuild::kTests, &servidor_bd_};
  std::optional<fs::path> ser2net_;
  fs::path folder_;
  int port_ = 0;
  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(Ser2netTerminal, IsSetUpAndItsCallIsStored) {
  servicio_.Start("[puertos]\nCOM3=rfc2217://127.0.0.1:" + std::to_string(port_) + "\n");
  ASSERT_TRUE(servicio_.WaitLogged("COM3", "[2] TERMINAL CONECTADO. 600111210 MOVISTAR", 60s))
      << servicio_.folder.LogsForFailure();
  sim_.Ring("600999888");
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        auto con = servicio_.Connect();
        return orv::AsInt64(con.Query("select count(*) from contactos where tel = '600999888' "
                                      "and puerto = 'COM3'")
                                .at(0)
                                .at(0)) == 1;
      },
      30s))
      << servicio_.folder.LogsForFailure();
  // ser2net answers no DTR on a pseudo-terminal: the line is used without status lines, and
  // the port's log says so once.
  const auto avisos = [&] {
    int n = 0;
    for (const auto& l : servicio_.folder.LogLines("COM3"))
      if (l.find("PUERTO SIN L") != std::string::npos && l.find("DE ESTADO") != std::string::npos)
        ++n;
    return n;
  };
  EXPECT_TRUE(test::WaitUntil([&] { return avisos() >= 1; }, 10s))
      << servicio_.folder.LogsForFailure();
  EXPECT_EQ(avisos(), 1) << servicio_.folder.LogsForFailure();
}

}  // namespace
}  // namespace orv
