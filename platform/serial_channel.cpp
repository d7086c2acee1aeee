// The serial line on a tty: termios for the line settings, ioctl for the status lines.
// The descriptor stays non-blocking: the driver only ever asks for bytes already queued.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/network_port_address.h"
#include "platform/network_serial_port.h"
#include "platform/serial_port.h"

// Linux reports this for a tty driver without the ioctl; it does not reach errno.h.
#ifndef ENOIOCTLCMD
#define ENOIOCTLCMD 515
#endif

namespace orv {
namespace {

// How long a single byte may wait for room in the output queue (a modem holding CTS low,
// a peer that stopped reading) before the write counts as failed.
constexpr int kWriteWaitMs = 2000;

std::string SystemMessage(int err) {
  return std::strerror(err);
}

speed_t SpeedCode(int baud) {
  switch (baud) {
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1152000:
      return B1152000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    case 2500000:
      return B2500000;
    case 3000000:
      return B3000000;
    case 3500000:
      return B3500000;
    case 4000000:
      return B4000000;
    default:
      return B0;
  }
}

// A tty without modem-control support (pseudo-terminals, some adapters) answers so.
bool NoStatusLines(int err) {
  return err == ENOTTY || err == EINVAL || err == ENOIOCTLCMD;
}

// The device is gone for good: unplugged, hung up, or the far end of a pty closed.
bool DeviceGone(int err) {
  return err == EIO || err == ENXIO || err == ENODEV;
}

class TtySerialPort final : public SerialPort {
 public:
  TtySerialPort(int fd, bool status_lines) : fd_(fd), status_lines_(status_lines) {}
  ~TtySerialPort() override {
    close(fd_);  // also drops the flock
  }
  TtySerialPort(const TtySerialPort&) = delete;
  TtySerialPort& operator=(const TtySerialPort&) = delete;

  int BytesWaiting() override {
    short revents = 0;
    if (gone_ || !LineHealthy(&revents)) return -1;
    // An idle line costs one system call: the count is asked only when there is input.
    if (!(revents & POLLIN)) return 0;
    int n = 0;
    if (ioctl(fd_, FIONREAD, &n) != 0) return Fail("FIONREAD", errno);
    return n < 0 ? 0 : n;
  }

  int Read(char* buffer, int n) override {
    if (gone_) return -1;
    if (n <= 0) return 0;
    for (;;) {
      const ssize_t r = read(fd_, buffer, static_cast<size_t>(n));
      if (r > 0) return static_cast<int>(r);
      if (r == 0) {
        // Non-blocking with nothing queued gives EAGAIN; 0 is end of file, i.e. a hang-up.
        return LineHealthy() ? 0 : -1;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return Fail("read", errno);
    }
  }

  bool WriteByte(char byte) override {
    if (gone_) return false;
    for (;;) {
      const ssize_t r = write(fd_, &byte, 1);
      if (r == 1) return true;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        Fail("write", errno);
        return false;
      }
      // Output queue full: wait a bounded time for room instead of spinning or hanging.
      pollfd p{fd_, POLLOUT, 0};
      const int ready = poll(&p, 1, kWriteWaitMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        Fail("poll", errno);
        return false;
      }
      if (ready == 0) {
        last_error_ = "write: output queue full, the line does not drain";
        return false;
      }
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        MarkGone("write: line hung up");
        return false;
      }
    }
  }

  bool ReadModemLines(ModemLines& lines) override {
    if (gone_) return false;
    if (!status_lines_) {
      // Nothing to ask the device; a line error shows in BytesWaiting and Read.
      lines = ModemLines{true, true, false, false};
      return true;
    }
    if (!LineHealthy()) return false;
    int bits = 0;
    if (ioctl(fd_, TIOCMGET, &bits) != 0) {
      Fail("TIOCMGET", errno);
      return false;
    }
    lines.cts = (bits & TIOCM_CTS) != 0;
    lines.dsr = (bits & TIOCM_DSR) != 0;
    lines.ring = (bits & TIOCM_RI) != 0;
    lines.rlsd = (bits & TIOCM_CD) != 0;
    return true;
  }

  bool SetDTR(bool on) override {
    if (gone_) return false;
    if (!status_lines_) return true;
    int bit = TIOCM_DTR;
    if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
      Fail(on ? "TIOCMBIS DTR" : "TIOCMBIC DTR", errno);
      return false;
    }
    return true;
  }

  bool HasStatusLines() const override { return status_lines_; }
  std::string LastError() const override { return last_error_; }
  int Descriptor() const override { return gone_ ? -1 : fd_; }

 private:
  int fd_;
  bool status_lines_;
  bool gone_ = false;
  std::string last_error_;

  // A zero-timeout poll tells a hung-up or vanished device apart from an idle line.
  bool LineHealthy(short* revents = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      Fail("poll", errno);
      return false;
    }
    if (p.revents & POLLNVAL) return MarkGone("poll: descriptor not valid");
    if (p.revents & POLLERR) return MarkGone("poll: line error");
    if (p.revents & POLLHUP) return MarkGone("poll: line hung up");
    if (revents != nullptr) *revents = p.revents;
    return true;
  }

  bool MarkGone(const std::string& why) {
    gone_ = true;
    last_error_ = why;
    return false;
  }

  int Fail(const char* what, int err) {
    if (DeviceGone(err)) gone_ = true;
    last_error_ = std::string(what) + ": " + SystemMessage(err);
    return -1;
  }
};

std::unique_ptr<SerialPort> OpenTty(const std::string& device, int baud, std::string& error) {
  const speed_t speed = SpeedCode(baud);
  if (speed == B0) {
    error = device + ": unsupported line speed " + std::to_string(baud) + " bit/s";
    return nullptr;
  }
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    error = device + ": " + SystemMessage(err);
    if (err == EBUSY) error += " (in use by another program)";
    return nullptr;
  }
  const auto fail = [&](const std::string& what) {
    close(fd);
    error = device + ": " + what;
    return nullptr;
  };
  // The lock alone keeps a second opener of ours out, and it dies with the process that holds
  // it. TIOCEXCL is not used: on a pseudo-terminal (a port shared over the network) it outlives
  // a killed holder while the far end stays open, and only a process allowed to administer the
  // system may pass it, which the service under its unit is not.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    error = device + ": " +
            (err == EWOULDBLOCK ? std::string("in use by another program") : SystemMessage(err));
    return nullptr;
  }
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    const int err = errno;
    return fail(err == ENOTTY ? std::string("not a serial port") : SystemMessage(err));
  }
  cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0)
    return fail("unsupported line speed " + std::to_string(baud) + " bit/s");
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return fail("tcsetattr: " + SystemMessage(errno));
  // tcsetattr succeeds when any part applied; a driver may refuse the speed silently.
  termios applied{};
  if (tcgetattr(fd, &applied) != 0) return fail("tcgetattr: " + SystemMessage(errno));
  if (cfgetospeed(&applied) != speed)
    return fail("the device refuses the line speed " + std::to_string(baud) + " bit/s");

  bool status_lines = true;
  int bits = 0;
  if (ioctl(fd, TIOCMGET, &bits) != 0) {
    const int err = errno;
    if (!NoStatusLines(err)) return fail("TIOCMGET: " + SystemMessage(err));
    status_lines = false;
  }
  auto port = std::make_unique<TtySerialPort>(fd, status_lines);
  // The modem sees the computer as ready from now on.
  port->SetDTR(true);
  return port;
}

}  // namespace

std::unique_ptr<SerialPort> OpenSerialPort(const std::string& device, int baud,
                                           std::string& error) {
  return OpenSerialPortWith(device, baud, SerialOpenOptions{}, error);
}

std::unique_ptr<SerialPort> OpenSerialPortWith(const std::string& device, int baud,
                                               const SerialOpenOptions& options,
                                               std::string& error) {
  error.clear();
  // A network address is never a file to open, whatever the scheme: a wrong one is told as such.
  if (IsNetworkPortText(device)) {
    const std::optional<NetworkPortAddress> address = ParseNetworkPortAddress(device, error);
    if (!address) return nullptr;
    return OpenNetworkSerialPort(*address, baud, options, error);
  }
  return OpenTty(device, baud, error);
}

}  // namespace orv
