#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/serial_port.h"
#include "support/program_folder.h"

namespace orv {
namespace {

// The far end of the line: the master side of a pseudo-terminal, whose slave path is opened
// as the serial port.
class PtyPeer {
 public:
  PtyPeer() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    if (const char* name = ptsname(master_)) slave_ = name;
  }
  ~PtyPeer() { CloseMaster(); }
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  bool Ok() const { return master_ >= 0 && !slave_.empty(); }
  const std::string& SlavePath() const { return slave_; }
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  bool Send(const std::string& bytes) {
    return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Whatever reached the master, up to `n` bytes, waiting for them a bounded time.
  std::string Receive(size_t n) {
    std::string got;
    while (got.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      char buf[256];
      const ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

 private:
  int master_ = -1;
  std::string slave_;
};

// The kernel hands bytes from the master to the slave asynchronously; wait (bounded, in real
// time) until `n` are queued on the port.
bool WaitQueued(SerialPort& port, int n) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (port.BytesWaiting() < n) {
    if (port.BytesWaiting() < 0 || std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class SerialChannel : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.Ok()) << std::strerror(errno); }
  std::unique_ptr<SerialPort> Open(int baud = 115200) {
    std::string error;
    auto port = OpenSerialPort(peer_.SlavePath(), baud, error);
    EXPECT_TRUE(port) << error;
    EXPECT_EQ(error, "");
    return port;
  }
  PtyPeer peer_;
};

TEST_F(SerialChannel, CarriesEveryByteUnchangedBothWays) {
  auto port = Open();
  ASSERT_TRUE(port);
  EXPECT_EQ(port->BytesWaiting(), 0);
  char buf[64];
  EXPECT_EQ(port->Read(buf, sizeof buf), 0);  // nothing queued: returns at once

  // Raw line: no CR/LF translation, no XON/XOFF, no signals, no echo, 8 bits.
  static const char kIn[] = "\r\nRING\r\n\x11\x13\x03\x1a\x00\x7f\xff\n";
  const std::string in(kIn, sizeof kIn - 1);
  ASSERT_TRUE(peer_.Send(in));
  ASSERT_TRUE(WaitQueued(*port, int(in.size())));
  EXPECT_EQ(port->BytesWaiting(), int(in.size()));
  std::string got;
  ASSERT_EQ(port->Read(buf, 4), 4);  // only as many as asked
  got.append(buf, 4);
  EXPECT_EQ(port->BytesWaiting(), int(in.size()) - 4);
  const int rest = port->Read(buf, sizeof buf);
  ASSERT_EQ(rest, int(in.size()) - 4);
  got.append(buf, rest);
  EXPECT_EQ(got, in);
  EXPECT_EQ(port->BytesWaiting(), 0);
  EXPECT_EQ(port->Read(buf, sizeof buf), 0);

  static const char kOut[] = "AT+CPAS\r\n\x1a\x11\x00\xff";
  const std::string out(kOut, sizeof kOut - 1);
  for (char c : out) ASSERT_TRUE(port->WriteByte(c)) << port->LastError();
  EXPECT_EQ(peer_.Receive(out.size()), out);
  EXPECT_EQ(port->BytesWaiting(), 0);  // nothing echoed back
}

TEST_F(SerialChannel, PseudoTerminalHasNoStatusLines) {
  auto port = Open();
  ASSERT_TRUE(port);
  EXPECT_FALSE(port->HasStatusLines());
  ModemLines lines{false, false, true, true};
  ASSERT_TRUE(port->ReadModemLines(lines));
  EXPECT_TRUE(lines.cts);
  EXPECT_TRUE(lines.dsr);
  EXPECT_FALSE(lines.ring);
  EXPECT_FALSE(lines.rlsd);
  EXPECT_TRUE(port->SetDTR(false));
  EXPECT_TRUE(port->SetDTR(true));
}

TEST_F(SerialChannel, FarEndClosedIsALineError) {
  auto port = Open();
  ASSERT_TRUE(port);
  ASSERT_TRUE(peer_.Send("OK\r\n"));
  ASSERT_TRUE(WaitQueued(*port, 4));
  peer_.CloseMaster();
  EXPECT_EQ(port->BytesWaiting(), -1);
  EXPECT_NE(port->LastError(), "");
  char buf[16];
  EXPECT_EQ(port->Read(buf, sizeof buf), -1);
  EXPECT_EQ(port->BytesWaiting(), -1);  // stays gone
  ModemLines lines;
  EXPECT_FALSE(port->ReadModemLines(lines));
  EXPECT_FALSE(port->WriteByte('A'));
}

TEST_F(SerialChannel, ExclusiveWhileOpenAndFreeAfterClose) {
  auto first = Open();
  ASSERT_TRUE(first);
  std::string error;
  EXPECT_FALSE(OpenSerialPort(peer_.SlavePath(), 115200, error));
  EXPECT_NE(error.find(peer_.SlavePath()), std::string::npos) << error;
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  first.reset();
  // Closing releases the device, also for speeds at both ends of the range.
  for (int baud : {300, 9600, 115200, 921600, 4000000}) {
    auto again = Open(baud);
    EXPECT_TRUE(again) << baud;
  }
}

// The port's exclusivity dies with the process that held it, whoever opens it next: a
// service killed with the port open (a watchdog's restart) must not leave it closed to its own
// successor, which runs as an ordinary user in group dialout and cannot pass what only root
// may. The far end stays open throughout, as a network port's driver keeps it.
TEST_F(SerialChannel, ExclusivityDiesWithTheProcessThatHeldIt) {
  if (geteuid() != 0) GTEST_SKIP() << "an ordinary user's open is tried from a root test";
  ASSERT_EQ(chmod(peer_.SlavePath().c_str(), 0666), 0);
  // Runs `body` in a child process and gives its exit status (-1 when killed).
  const auto in_child = [](const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // The holder is killed with the port open: nothing of its own clean-up runs.
  EXPECT_EQ(in_child([&] {
              std::string error;
              auto port = OpenSerialPort(peer_.SlavePath(), 115200, error);
              if (!port) return 1;
              kill(getpid(), SIGKILL);
              return 2;
            }),
            -1);
  // Its successor, an ordinary user, opens the port.
  std::string error;
  const int opened = in_child([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 3;
    auto port = OpenSerialPort(peer_.SlavePath(), 115200, error);
    return port ? 0 : 1;
  });
  EXPECT_EQ(opened, 0) << "the port stayed closed to an ordinary user";
}

TEST_F(SerialChannel, UnsupportedSpeedFailsBeforeTouchingTheDevice) {
  for (int baud : {0, -9600, 110, 12345, 4000001, 5000000}) {
    std::string error;
    EXPECT_FALSE(OpenSerialPort(peer_.SlavePath(), baud, error)) << baud;
    EXPECT_NE(error.find(std::to_string(baud)), std::string::npos) << error;
  }
  EXPECT_TRUE(Open());  // not left locked or half-configured
}

TEST(SerialChannelDevices, WhatIsNotASerialPortFailsWithTheReason) {
  test::ProgramFolder folder;
  folder.WriteFile("plain.txt", "not a tty");
  const struct {
    std::string device;
    const char* reason;
  } cases[] = {
      {(folder.path() / "ttyUSB_missing").string(), "No such file or directory"},
      {(folder.path() / "plain.txt").string(), "not a serial port"},
      {folder.path().string(), "Is a directory"},
      {"", "No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(OpenSerialPort(c.device, 115200, error)) << c.device;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.device << ": " << error;
  }
}

}  // namespace
}  // namespace orv
