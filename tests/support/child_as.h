// Work done as another user, in a child process: how a file shared by several users' programs
// is met by each of them.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace orv::test {

// `work` in a child process that runs as user `uid` in group `gid` (and `more` groups, if
// any). Wait() gives "" when it returned, else what it threw.
class ChildAs {
 public:
  ChildAs(uid_t uid, gid_t gid, const std::function<void()>& work,
          const std::vector<gid_t>& more = {}) {
    int fds[2];
    if (::pipe(fds) != 0) {
      outcome_ = "no pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      outcome_ = "no fork";
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string error;
      std::vector<gid_t> groups = {gid};
      groups.insert(groups.end(), more.begin(), more.end());
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        error = "cannot become the user: " + std::string(std::strerror(errno));
      } else {
        try {
          work();
        } catch (const std::exception& e) {
          error = std::string("threw: ") + e.what();
        }
      }
      [[maybe_unused]] const ssize_t n = ::write(fds[1], error.data(), error.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~ChildAs() { Wait(); }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    Finished(status);
    return false;
  }

  std::string Wait() {
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) != pid_ && errno == EINTR) {
      }
      Finished(status);
    }
    if (fd_ >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd_, buf, sizeof buf)) > 0) outcome_.append(buf, static_cast<size_t>(n));
      ::close(fd_);
      fd_ = -1;
    }
    return outcome_;
  }

 private:
  void Finished(int status) {
    pid_ = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) outcome_ += "the child died";
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string outcome_;
};

}  // namespace orv::test
