#include "platform/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "common/text.h"
#include "platform/pid_file.h"
#include "platform/process.h"

extern char** environ;

namespace orv {
namespace {

using namespace std::chrono_literals;

// systemctl answers at once; a hung D-Bus must not hang the viewer for long.
constexpr auto kSystemctlLimit = 5s;
// Where the machine's systemctl may be: the system's own folders, never PATH.
constexpr const char* kSystemctlPaths[] = {"/usr/bin/systemctl", "/bin/systemctl"};
// How long Start waits for the spawned program to reach exec (or fail before it).
constexpr int kSpawnReportMs = 5000;

std::string ErrnoText(int err) {
  return std::to_string(err) + " - " + std::strerror(err);
}

// ---- systemd -------------------------------------------------------------------------------

// The meaning of systemctl's exit codes for start and stop (the LSB init-script codes), for
// when it printed nothing on standard output (its messages go to standard error).
std::string SystemctlExitText(int code) {
  switch (code) {
    case 1:
      return "generic or unspecified error";
    case 2:
      return "invalid or excess arguments";
    case 3:
      return "unimplemented feature";
    case 4:
      return "insufficient privilege";
    case 5:
      return "unit not installed";
    case 6:
      return "unit not configured";
    case 7:
      return "unit not running";
    default:
      return "failed";
  }
}

// Runs `systemctl` (an absolute path, empty when the machine has none) without asking for a
// password (nobody is there to type it); throws ServiceControlError when it cannot run, does
// not answer, or ends with an error.
std::string Systemctl(const std::filesystem::path& systemctl,
                      const std::vector<std::string>& args) {
  std::string what = "systemctl";
  for (const auto& a : args) what += " " + a;
  if (systemctl.empty()) throw ServiceControlError(what + ": " + ErrnoText(ENOENT));
  std::vector<std::string> argv{systemctl.string(), "--no-ask-password"};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult r = RunCommand(argv, kSystemctlLimit);
  if (!r.started) throw ServiceControlError(what + ": " + ErrnoText(ENOENT));
  if (r.exit_code < 0)
    throw ServiceControlError(what + ": " + ErrnoText(ETIMEDOUT) + " (no answer in " +
                              std::to_string(kSystemctlLimit.count()) + " s)");
  if (r.exit_code != 0) {
    const std::string out = Trim(r.output);
    throw ServiceControlError(what + ": " + std::to_string(r.exit_code) + " - " +
                              (out.empty() ? SystemctlExitText(r.exit_code) : out));
  }
  return r.output;
}

// The key=value lines of `systemctl show`.
std::map<std::string, std::string> ShowUnit(const std::filesystem::path& systemctl,
                                            const std::string& unit) {
  std::map<std::string, std::string> props;
  std::istringstream in(
      Systemctl(systemctl, {"show", "-p", "LoadState,ActiveState,SubState,Job", unit}));
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) props[line.substr(0, eq)] = Trim(line.substr(eq + 1));
  }
  return props;
}

class SystemdControl final : public ServiceControl {
 public:
  SystemdControl(std::string unit, std::filesystem::path systemctl)
      : unit_(std::move(unit) + ".service"), systemctl_(std::move(systemctl)) {}

  ServiceState Query() override {
    auto props = ShowUnit(systemctl_, unit_);
    if (props["LoadState"] == "not-found") throw ServiceControlError(unit_ + ": unit not found");
    const std::string& active = props["ActiveState"];
    // A unit that failed and waits to be restarted is not running: it reads "activating"
    // with the sub-state "auto-restart" until systemd tries again.
    if (active == "activating" && props["SubState"] == "auto-restart")
      return ServiceState::kStopped;
    if (active == "activating") return ServiceState::kStartPending;
    if (active == "active" || active == "reloading") return ServiceState::kRunning;
    if (active == "deactivating") return ServiceState::kStopPending;
    if (active == "inactive" || active == "failed") {
      // "--no-block start" returns once the job is queued, before the unit changes state: a
      // queued job on a unit that is down is that start.
      const std::string& job = props["Job"];
      return job.empty() || job == "0" ? ServiceState::kStopped : ServiceState::kStartPending;
    }
    return ServiceState::kUnknown;
  }

  void Start() override { Systemctl(systemctl_, {"--no-block", "start", unit_}); }
  void Stop() override { Systemctl(systemctl_, {"--no-block", "stop", unit_}); }
  std::string Kind() const override { return "systemd"; }

 private:
  std::string unit_;
  std::filesystem::path systemctl_;
};

// ---- pid file ------------------------------------------------------------------------------

// True while process `pid` exists and has not ended (a zombie has ended: where the init
// process does not reap, ended daemons linger as zombies).
bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;  // no /proc: trust kill
  // "pid (comm) S ...": the state follows the last ')', as comm may hold one.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

// A descriptor closed with its holder.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  const int fd;
};

// True when the owner `uid` is root or the user we run as.
bool OwnerTrusted(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

// Why the program `name` in the open folder `folder_fd` may not be started by us, who may be
// root: anyone but root and us who could have put it there or changed it would run code as
// us. "" when it may. The folder's group may write it only when it is sticky: the group may
// then add files of its own but neither rename nor remove ours (the program folder prepared
// for the Firebird server is so). Symbolic links are refused, not followed: what they name
// lies in a folder nobody checked.
std::string ReasonFolderUntrusted(int folder_fd) {
  struct stat folder {};
  if (::fstat(folder_fd, &folder) != 0) return ErrnoText(errno);
  if (!OwnerTrusted(folder.st_uid))
    return "la carpeta pertenece a otro usuario (uid " + std::to_string(folder.st_uid) + ")";
  if ((folder.st_mode & S_IWOTH) != 0 ||
      ((folder.st_mode & S_IWGRP) != 0 && (folder.st_mode & S_ISVTX) == 0))
    return "la carpeta puede ser modificada por otros usuarios";
  return "";
}

std::string ReasonNotToStart(int folder_fd, const std::string& name) {
  if (std::string reason = ReasonFolderUntrusted(folder_fd); !reason.empty()) return reason;
  struct stat program {};
  if (::fstatat(folder_fd, name.c_str(), &program, AT_SYMLINK_NOFOLLOW) != 0)
    return ErrnoText(errno);
  if (S_ISLNK(program.st_mode)) return "es un enlace simbólico";
  if (S_ISDIR(program.st_mode)) return "es una carpeta";
  if (!S_ISREG(program.st_mode)) return "no es un archivo normal";
  if (!OwnerTrusted(program.st_uid))
    return "el programa pertenece a otro usuario (uid " + std::to_string(program.st_uid) + ")";
  if ((program.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "el programa puede ser modificado por otros usuarios";
  if (::faccessat(folder_fd, name.c_str(), X_OK, 0) != 0) return ErrnoText(errno);
  return "";
}

// Why process `pid` is not the program `name` of the open folder `folder_fd` (whose full path
// is `full`), which the pid file names: the pid file's text is only as trustworthy as its
// folder, and a viewer run as root must never signal whatever process it names. The
// running program is the folder's file itself, or the file it replaced (an upgrade renames a
// new program over a running one). "" when it is the service.
std::string ReasonNotToStop(pid_t pid, int folder_fd, const std::string& name,
                            const std::filesystem::path& full) {
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  struct stat running {};
  if (::stat(exe.c_str(), &running) != 0) return ErrnoText(errno);
  struct stat program {};
  if (::fstatat(folder_fd, name.c_str(), &program, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(program.st_mode) && program.st_dev == running.st_dev &&
      program.st_ino == running.st_ino)
    return "";
  char target[PATH_MAX + 16];
  const ssize_t n = ::readlink(exe.c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::weakly_canonical(full, ec);
    if (!ec && std::string(target, static_cast<size_t>(n)) == real.string() + " (deleted)")
      return "";
  }
  return "el proceso " + std::to_string(pid) + " no es " + full.string();
}

// What the spawned processes tell the parent through the pipe.
struct SpawnReport {
  int kind;   // kPidReport or kErrorReport
  int value;  // the program's pid, or errno
};
constexpr int kPidReport = 1;
constexpr int kErrorReport = 2;

// Between fork and exec only async-signal-safe calls: the viewer has threads, and another
// one may hold a lock of the allocator at the moment of the fork.
void WriteReport(int fd, int kind, int value) {
  const SpawnReport r{kind, value};
  ssize_t n;
  do {
    n = ::write(fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
}

// Runs `program`, a name in the folder open as `folder_fd`, from that folder: the folder
// checked is the one entered even if a folder above it was renamed meanwhile.
[[noreturn]] void ExecDetached(const char* program, char* const argv[], int folder_fd,
                               int report_fd, int max_fd) {
  if (::fchdir(folder_fd) != 0) {
    WriteReport(report_fd, kErrorReport, errno);
    ::_exit(127);
  }
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) {
    WriteReport(report_fd, kErrorReport, errno);
    ::_exit(127);
  }
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  // Nothing of the viewer's reaches the service (the report pipe closes itself at exec).
  const bool closed = (report_fd <= 3 || ::close_range(3, report_fd - 1, 0) == 0) &&
                      ::close_range(report_fd + 1, ~0U, 0) == 0;
  if (!closed)
    for (int fd = 3; fd <= max_fd; ++fd)
      if (fd != report_fd) ::close(fd);
  // A fresh signal state: the viewer's mask and ignored signals would survive the exec.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  ::execve(program, argv, environ);
  WriteReport(report_fd, kErrorReport, errno);
  ::_exit(127);
}

class PidFileControl final : public ServiceControl {
 public:
  explicit PidFileControl(std::filesystem::path program)
      : program_(std::move(program)),
        pid_file_(std::filesystem::path(program_).replace_extension(".pid")) {}

  ServiceState Query() override {
    std::lock_guard lock(m_);
    const long pid = RunningPid(pid_file_);
    if (stopping_ != 0) {
      // The service lets go of its pid file before it has finished (its stop mail): the stop
      // is under way until the process is gone, unless another instance took its place.
      if (ProcessAlive(stopping_) && (pid == 0 || pid == stopping_))
        return ServiceState::kStopPending;
      stopping_ = 0;
    }
    if (pid > 0) {
      starting_ = 0;
      return ServiceState::kRunning;
    }
    if (starting_ != 0) {
      if (ProcessAlive(starting_)) return ServiceState::kStartPending;
      starting_ = 0;
    }
    return ServiceState::kStopped;
  }

  void Start() override {
    std::lock_guard lock(m_);
    if (RunningPid(pid_file_) > 0) return;
    if (starting_ != 0 && ProcessAlive(starting_)) return;  // our start is still under way
    // Absolute: the child changes its folder before the exec.
    const std::filesystem::path full = std::filesystem::absolute(program_).lexically_normal();
    // Held open from the check to the exec, so that what runs is in the folder checked.
    const Descriptor folder(::open(full.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::string reason =
        folder.fd < 0 ? ErrnoText(errno) : ReasonNotToStart(folder.fd, full.filename().string());
    if (!reason.empty()) throw ServiceControlError("No se inicia " + full.string() + ": " + reason);
    starting_ = Spawn(full, folder.fd);
  }

  void Stop() override {
    std::lock_guard lock(m_);
    pid_t pid = static_cast<pid_t>(RunningPid(pid_file_));
    // A start of ours that has not yet taken the pid file is stopped as well.
    if (pid <= 0 && starting_ != 0 && ProcessAlive(starting_)) pid = starting_;
    if (pid <= 0) return;
    if (pid != starting_) {
      // A process we did not start ourselves is stopped only when it is the service of a
      // folder we trust.
      const std::filesystem::path full = std::filesystem::absolute(program_).lexically_normal();
      const Descriptor folder(::open(full.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      std::string reason = folder.fd < 0 ? ErrnoText(errno) : ReasonFolderUntrusted(folder.fd);
      if (reason.empty()) reason = ReasonNotToStop(pid, folder.fd, full.filename().string(), full);
      if (!reason.empty())
        throw ServiceControlError("No se detiene " + full.string() + ": " + reason);
    }
    if (::kill(pid, SIGTERM) != 0) {
      if (errno == ESRCH) return;  // it ended meanwhile
      throw ServiceControlError(ErrnoText(errno) + " (SIGTERM to " + std::to_string(pid) + ")");
    }
    stopping_ = pid;
    if (pid == starting_) starting_ = 0;
  }

  std::string Kind() const override { return "pid file"; }

 private:
  // Starts the program `full` detached: in its own session, in its folder (open as
  // `folder_fd`), not our child (it must outlive the viewer, and nobody here would reap it).
  // Returns its pid.
  pid_t Spawn(const std::filesystem::path& full, int folder_fd) {
    // Everything the children need is prepared here, before the fork.
    const std::string program = full.string();
    // Run by its name from inside the folder; its arguments name it by its full path.
    const std::string in_folder = "./" + full.filename().string();
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    rlimit lim{};
    int max_fd = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
      max_fd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536)) - 1;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw ServiceControlError(ErrnoText(errno) + " (pipe)");
    // The writing end must not be one of the standard descriptors the child replaces.
    if (report[1] < 3) {
      const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
      ::close(report[1]);
      if (moved < 0) {
        const int err = errno;
        ::close(report[0]);
        throw ServiceControlError(ErrnoText(err) + " (pipe)");
      }
      report[1] = moved;
    }
    const pid_t first = ::fork();
    if (first < 0) {
      const int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      throw ServiceControlError(ErrnoText(err) + " (fork)");
    }
    if (first == 0) {
      ::close(report[0]);
      ::setsid();
      // _Fork runs no fork handlers: those of other libraries may wait on locks that threads
      // of the viewer held at the first fork.
      const pid_t second = ::_Fork();
      if (second < 0) {
        WriteReport(report[1], kErrorReport, errno);
        ::_exit(1);
      }
      if (second > 0) {
        WriteReport(report[1], kPidReport, second);
        ::_exit(0);
      }
      ExecDetached(in_folder.c_str(), argv, folder_fd, report[1], max_fd);
    }

    ::close(report[1]);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe ends when the program has reached exec or given up before it.
    pid_t pid = 0;
    int error = 0;
    char buf[sizeof(SpawnReport)];
    size_t got = 0;
    for (;;) {
      pollfd p{report[0], POLLIN, 0};
      const int ready = ::poll(&p, 1, kSpawnReportMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;  // no end within the limit: take what we have
      const ssize_t n = ::read(report[0], buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got < sizeof buf) continue;
      SpawnReport r;
      std::memcpy(&r, buf, sizeof r);
      got = 0;
      if (r.kind == kPidReport) pid = r.value;
      if (r.kind == kErrorReport) error = r.value;
    }
    ::close(report[0]);
    if (error != 0) throw ServiceControlError(ErrnoText(error) + " (" + program + ")");
    if (pid <= 0) throw ServiceControlError(ErrnoText(ECHILD) + " (" + program + ")");
    return pid;
  }

  std::mutex m_;
  std::filesystem::path program_;
  std::filesystem::path pid_file_;
  pid_t starting_ = 0;  // a process we spawned that has not yet taken the pid file
  pid_t stopping_ = 0;  // a process we asked to stop
};

}  // namespace

const std::filesystem::path& SystemctlPath() {
  static const std::filesystem::path found = [] {
    for (const char* p : kSystemctlPaths)
      if (::access(p, X_OK) == 0) return std::filesystem::path(p);
    return std::filesystem::path();
  }();
  return found;
}

std::unique_ptr<ServiceControl> SystemdServiceControl(const std::string& unit) {
  return std::make_unique<SystemdControl>(unit, SystemctlPath());
}

std::unique_ptr<ServiceControl> SystemdServiceControl(const std::string& unit,
                                                      const std::filesystem::path& systemctl) {
  return std::make_unique<SystemdControl>(unit, systemctl);
}

std::unique_ptr<ServiceControl> PidFileServiceControl(const std::filesystem::path& program) {
  return std::make_unique<PidFileControl>(program);
}

bool SystemdKnowsUnit(const std::string& unit) {
  std::error_code ec;
  if (!std::filesystem::is_directory("/run/systemd/system", ec)) return false;
  if (SystemctlPath().empty()) return false;
  try {
    return ShowUnit(SystemctlPath(), unit + ".service")["LoadState"] == "loaded";
  } catch (const ServiceControlError&) {
    return false;
  }
}

std::unique_ptr<ServiceControl> LocalServiceControl(const std::string& unit,
                                                    const std::filesystem::path& program) {
  if (SystemdKnowsUnit(unit)) return SystemdServiceControl(unit);
  return PidFileServiceControl(program);
}

}  // namespace orv
