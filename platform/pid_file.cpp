/*
 * Tells a running instance by the flock on the pid file, not by the file's existence. PidFile
 * takes the exclusive lock and holds it through its open descriptor; RunningPid probes with a
 * shared lock and reads the pid only when that is refused. A file left behind by a crash therefore
 * does not block a new start.
 */
#include "platform/pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace orv {

PidFile::PidFile(std::filesystem::path path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0)
    throw std::runtime_error("No se pudo abrir " + path_.string() + ": " + std::strerror(errno));
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("Ya hay un servicio en marcha en esta carpeta (" + path_.string() +
                             ")");
  }
  const std::string text = std::to_string(::getpid()) + "\n";
  // Emptied only once the lock is held, so a refused second instance leaves the first one's pid
  // intact.
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, text.data(), text.size(), 0) < 0) {
    // The lock alone still keeps a second instance out.
  }
}

PidFile::~PidFile() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
}

long RunningPid(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
