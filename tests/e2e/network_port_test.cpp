// A terminal behind ser2net, the way a GSM terminal on another machine is reached: ser2net 4
// (Debian's) runs as a child of the test with a configuration of its own (support/ser2net.h),
// in front of a pseudo-terminal the test holds as the terminal's side, or of a simulated
// terminal, and the port is opened by its rfc2217:// text as the service opens it.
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
#include "support/ser2net.h"
#include "support/simulator_client.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Ser2netPort : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::Ser2net::Find()) GTEST_SKIP() << "ser2net is not installed (scripts/install-deps)";
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    const char* slave = ptsname(master_);
    ASSERT_NE(slave, nullptr);
    // The line set to 9600 on purpose: the port asks for its own speed.
    server_ = std::make_unique<test::Ser2net>(std::vector<test::Ser2net::Line>{{slave, "9600n81"}});
  }

  void TearDown() override {
    server_.reset();
    if (master_ >= 0) close(master_);
  }

  bool StartSer2net() { return server_->Start(); }
  void StopSer2net() {
    server_->Stop();
    EXPECT_FALSE(server_->Running());
  }

  std::string Url() const { return server_->Url(0); }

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

  int master_ = -1;
  std::unique_ptr<test::Ser2net> server_;
};

TEST_F(Ser2netPort, BytesCrossBothWaysOnALineWithoutStatusLines) {
  ASSERT_TRUE(StartSer2net()) << "ser2net did not start; see " << server_->LogPath();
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
  ASSERT_TRUE(StartSer2net()) << "ser2net did not start; see " << server_->LogPath();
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
  ASSERT_TRUE(port) << error;
  EXPECT_TRUE(test::PumpUntil(*port, [&] { return port->BytesWaiting() < 0; }));
  EXPECT_NE(port->LastError().find("Connection refused"), std::string::npos) << port->LastError();
  EXPECT_EQ(port->Fault(), PortFault::kRefused);

  ASSERT_TRUE(StartSer2net()) << "ser2net did not start again";
  port = OpenSerialPort(Url(), 115200, error);
  ASSERT_TRUE(port) << error;
  ASSERT_TRUE(port->WriteByte('B'));
  EXPECT_EQ(FromLine(1), "B");
  ASSERT_TRUE(ToLine("OK\r\n"));
  EXPECT_EQ(test::ReadBytes(*port, 4), "OK\r\n");
}

// The service with a simulated terminal behind ser2net, COM3, named by its rfc2217:// text in
// [puertos]: set-up, a call stored, as on a local port; and beside it, for what must not be
// disturbed, a simulated terminal on a local pseudo-terminal, COM4.
class Ser2netTerminal : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::Ser2net::Find()) GTEST_SKIP() << "ser2net is not installed (scripts/install-deps)";
    server_ = std::make_unique<test::Ser2net>(
        std::vector<test::Ser2net::Line>{{fs::canonical(sim_.LinkPath()).string()}});
    ASSERT_TRUE(server_->Start()) << "ser2net did not start; see " << server_->LogPath();
  }
  void TearDown() override {
    servicio_.Stop();
    server_.reset();
  }

  // Rows of `caller` on `port`.
  int64_t Rows(const std::string& caller, const std::string& port) {
    auto con = servicio_.Connect();
    return orv::AsInt64(
        con.Query("select count(*) from contactos where tel = ? and puerto = ?", {caller, port})
            .at(0)
            .at(0));
  }
  // Lines of the port's log that contain every piece of `texts`.
  int Lines(const std::string& port, const std::vector<std::string>& texts) {
    int n = 0;
    for (const auto& l : servicio_.folder.LogLines(port))
      n += std::all_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return l.find(t) != std::string::npos; });
    return n;
  }

  test::FirebirdServer servidor_bd_;
  test::SimulatorClient sim_{ORV_SIMULATOR_BINARY,
                             {"--maker", "simcom", "--own-number", "600111210"}};
  test::ServiceInstallation servicio_{test::ServiceBuild::kTests, &servidor_bd_};
  std::unique_ptr<test::Ser2net> server_;
};

TEST_F(Ser2netTerminal, IsSetUpItsCallIsStoredAndItsMessageRead) {
  // A waiting message whose text holds ÿ, byte 0xFF on the line: Telnet's IAC, which must
  // cross ser2net doubled and come back single. Read about every second and a half.
  EXPECT_EQ(sim_.ControlOk("sms 600333444 Mañana ÿ fin"), "1");
  test::ServiceSeams seams = servicio_.folder.Seams();
  seams.sms_reading = 1s;
  servicio_.folder.SetSeams(seams);
  servicio_.Start("[puertos]\nCOM3=" + server_->Url(0) + "\n[modem]\nCheck_rx_mensajes=1\n");
  ASSERT_TRUE(servicio_.WaitLogged("COM3", "[2] TERMINAL CONECTADO. 600111210 MOVISTAR", 60s))
      << servicio_.folder.LogsForFailure();
  sim_.Ring("600999888");
  ASSERT_TRUE(test::WaitUntil([&] { return Rows("600999888", "COM3") == 1; }, 30s))
      << servicio_.folder.LogsForFailure();
  EXPECT_TRUE(servicio_.WaitLogged("COM3", "[7] RECIBIDO SMS DESDE 600333444: MAñANA ÿ FIN", 30s))
      << servicio_.folder.LogsForFailure();
  EXPECT_TRUE(test::WaitUntil([&] { return sim_.Control("sms-list") == "OK"; }, 10s))
      << sim_.Control("sms-list");
  // ser2net answers no DTR on a pseudo-terminal: the line is used without status lines, and
  // the port's log says so once.
  const auto avisos = [&] { return Lines("COM3", {"PUERTO SIN L", "DE ESTADO"}); };
  EXPECT_TRUE(test::WaitUntil([&] { return avisos() >= 1; }, 10s))
      << servicio_.folder.LogsForFailure();
  EXPECT_EQ(avisos(), 1) << servicio_.folder.LogsForFailure();
}

// The terminal unplugged: ser2net stopped for a while and started again. The outage here is
// 6 s, which already spans tries refused at their growing pauses and keeps the test short;
// calls_bench's "corte" measures an outage of 20 s (bench/README.md).
TEST_F(Ser2netTerminal, StoppedAndStartedAgainItIsFoundByItselfAndTheOtherGoesOn) {
  constexpr auto kOutage = 6s;
  test::SimulatorClient local{ORV_SIMULATOR_BINARY,
                              {"--maker", "simcom", "--own-number", "600111220"}};
  servicio_.Start("[puertos]\nCOM3=" + server_->Url(0) + "\nCOM4=" + local.LinkPath() + "\n");
  ASSERT_TRUE(servicio_.WaitLogged("COM3", "[2] TERMINAL CONECTADO. 600111210 MOVISTAR", 60s))
      << servicio_.folder.LogsForFailure();
  ASSERT_TRUE(servicio_.WaitLogged("COM4", "[2] TERMINAL CONECTADO. 600111220 MOVISTAR", 60s))
      << servicio_.folder.LogsForFailure();

  const auto stopped = std::chrono::steady_clock::now();
  server_->Stop();
  ASSERT_TRUE(test::WaitUntil([&] { return Lines("COM3", {"(CONEXIóN PERDIDA)"}) == 1; }, 10s))
      << servicio_.folder.LogsForFailure();
  // Meanwhile the local terminal takes its calls.
  local.Ring("600999001");
  ASSERT_TRUE(test::WaitUntil([&] { return Rows("600999001", "COM4") == 1; }, 30s))
      << servicio_.folder.LogsForFailure();
  std::this_thread::sleep_until(stopped + kOutage);

  ASSERT_TRUE(server_->Start()) << "ser2net did not start again; see " << server_->LogPath();
  // Found again by itself, at the next try: within the longest pause.
  EXPECT_TRUE(test::WaitUntil(
      [&] { return Lines("COM3", {"CONEXIóN CON EL PUERTO EN RED RECUPERADA TRAS"}) == 1; }, 30s))
      << servicio_.folder.LogsForFailure();
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Lines("COM3", {"[2] TERMINAL CONECTADO. 600111210 MOVISTAR"}) == 2; }, 60s))
      << servicio_.folder.LogsForFailure();
  sim_.Ring("600999002");
  ASSERT_TRUE(test::WaitUntil([&] { return Rows("600999002", "COM3") == 1; }, 30s))
      << servicio_.folder.LogsForFailure();

  // Each kind of fault told once, the tries themselves quiet.
  EXPECT_EQ(Lines("COM3", {"(CONEXIóN PERDIDA)"}), 1) << servicio_.folder.LogsForFailure();
  EXPECT_EQ(Lines("COM3", {"(CONEXIóN RECHAZADA)", "CONNECTION REFUSED"}), 1)
      << servicio_.folder.LogsForFailure();
  EXPECT_EQ(Lines("COM3", {"ABRIENDO PUERTO"}), 1) << servicio_.folder.LogsForFailure();
  // Nothing else disturbed: the local terminal was never set up again, its calls stored once.
  EXPECT_EQ(Lines("COM4", {"[2] TERMINAL CONECTADO."}), 1) << servicio_.folder.LogsForFailure();
  EXPECT_EQ(Lines("COM4", {"PUERTO CERRADO"}), 0) << servicio_.folder.LogsForFailure();
  local.Ring("600999003");
  EXPECT_TRUE(test::WaitUntil([&] { return Rows("600999003", "COM4") == 1; }, 30s))
      << servicio_.folder.LogsForFailure();
  EXPECT_EQ(Rows("600999001", "COM4"), 1);
  EXPECT_EQ(Rows("600999002", "COM3"), 1);
}

}  // namespace
}  // namespace orv
