#include "demo/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/clock.h"

extern char** environ;

namespace demo {

namespace {

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

Child::Child(std::string name, const std::vector<std::string>& argv,
             const std::filesystem::path& output, bool pipe_stdout)
    : name_(std::move(name)) {
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<std::string> args_copy = argv;
  std::vector<char*> args;
  for (auto& a : args_copy) args.push_back(a.data());
  args.push_back(nullptr);

  const int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) throw SystemError("cannot open " + output.string());
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int pipe_fds[2] = {-1, -1};
  if (null_in < 0 || (pipe_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0)) {
    const auto e = SystemError("cannot prepare " + name_);
    ::close(log);
    if (null_in >= 0) ::close(null_in);
    throw e;
  }
  const int out = pipe_stdout ? pipe_fds[1] : log;
  sigset_t none;
  sigemptyset(&none);
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the driver is already gone
    // The driver blocks its stop signals and ignores SIGPIPE; the program gets the usual ones.
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::dup2(null_in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    // No descriptor of the driver (its database attachment among them) leaks into the program.
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::close(log);
  ::close(null_in);
  if (pipe_stdout) ::close(pipe_fds[1]);
  if (pid_ < 0) {
    if (pipe_stdout) ::close(pipe_fds[0]);
    errno = fork_errno;
    throw SystemError("cannot start " + name_);
  }
  ::setpgid(pid_, pid_);  // also here, so that the group exists before any signal is sent
  if (pipe_stdout) {
    out_fd_ = pipe_fds[0];
    ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
  }
}

Child::~Child() {
  Stop(std::chrono::seconds(5));
  CloseStdout();
}

void Child::CloseStdout() {
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

bool Child::Running() {
  if (reaped_ || pid_ <= 0) return false;
  int st = 0;
  const pid_t w = ::waitpid(pid_, &st, WNOHANG);
  if (w == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return w == 0;
}

std::string Child::Ending() const {
  if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
  return "status " + std::to_string(WEXITSTATUS(status_));
}

void Child::Signal(int sig) {
  // Never once reaped: the group's number may then belong to somebody else.
  if (Running()) ::kill(-pid_, sig);
}

bool Child::Wait(std::chrono::milliseconds limit) {
  orv::Clock& clock = orv::SystemClock();
  const auto end = clock.Monotonic() + limit;
  while (Running()) {
    if (clock.Monotonic() >= end) return false;
    clock.SleepFor(std::chrono::milliseconds(20));
  }
  return true;
}

void Child::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return;
  Signal(SIGTERM);
  if (Wait(grace)) return;
  Signal(SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = st;
}

}  // namespace demo
