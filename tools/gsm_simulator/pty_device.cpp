#include "gsm_simulator/pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gsmsim {

PtyDevice::PtyDevice(std::string link) : link_(std::move(link)) {}

PtyDevice::~PtyDevice() {
  Close();
}

bool PtyDevice::Open(std::string& error) {
  Close();
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("posix_openpt: ") + std::strerror(errno);
    return false;
  }
  char name[128];
  termios tio{};
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0 ||
      ::tcgetattr(fd, &tio) != 0) {
    error = std::string("pseudo-terminal set-up: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // Raw both ways: the tty layer must neither echo nor translate, or the terminal would read
  // its own answers back.
  ::cfmakeraw(&tio);
  ::cfsetspeed(&tio, B115200);
  ::tcsetattr(fd, TCSANOW, &tio);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  master_ = fd;
  slave_ = name;
  listener_ = false;
  UpdateLink();
  return true;
}

void PtyDevice::Close() {
  if (master_ < 0) return;
  ::close(master_);
  master_ = -1;
  listener_ = false;
  if (!link_.empty()) ::unlink(link_.c_str());
}

void PtyDevice::UpdateLink() {
  if (link_.empty()) return;
  // A new name then a rename, so a reader never finds the link missing or half made.
  const std::string tmp = link_ + ".new" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  if (::symlink(slave_.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link_.c_str()) != 0)
    ::unlink(tmp.c_str());
}

void PtyDevice::FlushSlaveInput() {
  const int s = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s < 0) return;
  ::tcflush(s, TCIFLUSH);
  ::close(s);
}

bool PtyDevice::CheckListener() {
  if (master_ < 0) return listener_ = false;
  pollfd p{master_, POLLIN, 0};
  // The master reports a hang-up while no process holds the slave open.
  const bool present = ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
  if (listener_ && !present) FlushSlaveInput();
  return listener_ = present;
}

std::string PtyDevice::ReadAvailable() {
  std::string data;
  if (master_ < 0) return data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      if (data.size() >= 65536) break;  // the rest on the next round
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EAGAIN: nothing more; EIO: the slave was closed
  }
  return data;
}

void PtyDevice::Write(std::string_view bytes) {
  // Looked at afresh: the line may have been opened since the last look, by the very process
  // whose command is being answered.
  if (master_ < 0 || bytes.empty() || !CheckListener()) return;
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // full (the reader does not read) or gone: lost, as on a serial line
    }
  }
}

}  // namespace gsmsim
