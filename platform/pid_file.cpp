#include "platform/pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/checked_file.h"

namespace orv {
namespace {

constexpr mode_t kPidFileMode = 0644;

// A pid file tells others which process to signal: it must be a file of one name that only
// its owner writes.
FileCheck PidFileCheck() {
  FileCheck check;
  check.max_mode = kPidFileMode;
  return check;
}

}  // namespace

PidFile::PidFile(std::filesystem::path path) : path_(std::move(path)) {
  // The file is checked before anything is cut or written in it.
  fd_ = OpenCheckedFile(path_.string(), O_RDWR | O_CREAT, kPidFileMode, PidFileCheck());
  if (fd_ < 0)
    throw std::runtime_error("No se pudo abrir " + path_.string() + ": " + std::strerror(errno));
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("Ya hay un servicio en marcha en esta carpeta (" + path_.string() +
                             ")");
  }
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, text.data(), text.size(), 0) < 0) {
    // The lock alone still keeps a second instance out.
  }
}

PidFile::~PidFile() {
  if (fd_ < 0) return;
  // Only the file this object made: a name put in its place meanwhile stays.
  struct stat ours {};
  struct stat named {};
  if (::fstat(fd_, &ours) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
      ours.st_dev == named.st_dev && ours.st_ino == named.st_ino) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
}

long RunningPid(const std::filesystem::path& path) {
  // Read by other users too (the viewer of an operator): any owner, but never through a link,
  // a FIFO or a file others may write.
  FileCheck check = PidFileCheck();
  check.any_owner = true;
  int fd = -1;
  try {
    fd = OpenCheckedFile(path.string(), O_RDONLY, 0, check);
  } catch (const RefusedFile&) {
    return 0;
  }
  if (fd < 0) return 0;
  long pid = 0;
  // A lock we can take means nobody holds it: the file is stale.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
  } else {
    char buf[32] = {};
    if (::pread(fd, buf, sizeof buf - 1, 0) > 0) pid = std::strtol(buf, nullptr, 10);
  }
  ::close(fd);
  return pid;
}

}  // namespace orv
