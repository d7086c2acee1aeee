// Starting, stopping and asking about the real service program through the pid file, and
// systemd's view through systemctl (a stand-in where systemd does not run the machine).
#include "platform/service_control.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/pid_file.h"
#include "support/child_process.h"
#include "support/program_folder.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using orv::ServiceControlError;
using orv::ServiceState;
using orv::test::ChildProcess;
using orv::test::ReadWholeFile;
using orv::test::UniqueTempFolder;
using orv::test::WaitUntil;
using ::testing::HasSubstr;

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session.
struct ProcStat {
  // The defaults fit no real process, so a field left unread cannot pass for a valid one.
  char state = '?';
  long ppid = -1;
  long session = -1;
};

// Returns nothing when the text has no closing parenthesis or when the four fields after it cannot
// all be read, so callers must test the result before using it.
std::optional<ProcStat> ReadProcStat(long pid) {
  const std::string text = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last one is
  // searched for. From "12 (a) b) S 1 12 12" the rest is " S 1 12 12": state S, parent 1, group
  // 12, session 12.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close + 1));
  ProcStat s;
  long pgrp = 0;
  if (!(in >> s.state >> s.ppid >> pgrp >> s.session)) return std::nullopt;
  return s;
}

// A zombie keeps its /proc entry until its parent reaps it, and a detached service is not ours to
// reap. States Z and X therefore count as gone, or a wait for the end could run out its limit.
bool Gone(long pid) {
  const auto s = ReadProcStat(pid);
  return !s || s->state == 'Z' || s->state == 'X';
}

// With an error code, a link that cannot be read gives an empty string instead of an exception.
// That happens when a process ends during the scan or belongs to another user.
std::string Link(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// Live processes running `exe`.
int ProcessesOf(const std::filesystem::path& exe) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Skips entries such as "self" and "meminfo", so std::stol is given nothing but digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The kernel's link holds the full path of the program, so `exe` must be absolute and free of
    // symbolic links to match.
    if (Link("/proc/" + name + "/exe") == exe.string() && !Gone(std::stol(name))) ++n;
  }
  return n;
}

// Mode 0755: the owner alone may write, while group and others may read and execute.
constexpr auto kProgramMode =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
    std::filesystem::perms::others_exec;

class PidFileControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only a program and folder nobody else may change are started, whatever the umask.
    std::filesystem::permissions(folder_, kProgramMode);
    carpeta_.InstallService();
    std::filesystem::permissions(exe_, kProgramMode);
    // The development marker keeps the start and stop mails out of the test.
    std::ofstream(folder_ / "_OrvServContactoGSM.dpr");
  }

  void TearDown() override {
    // The service is nobody's child here: a failed test must not leave it running.
    const long pid = orv::RunningPid(PidPath());
    if (pid > 0) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      WaitUntil([&] { return Gone(pid); }, 10s);
    }
  }

  std::filesystem::path PidPath() const { return folder_ / "_OrvServContactoGSM.pid"; }

  orv::test::ProgramFolder carpeta_;
  const std::filesystem::path folder_ = carpeta_.path();
  const std::filesystem::path exe_ = carpeta_.Service();
};

// Follows one service through its whole life. The steps depend on each other, so the waits are
// ASSERTs: without a running service the later checks on its pid would mean nothing.
TEST_F(PidFileControlTest, StartsTheServiceDetachedAndStopsIt) {
  const auto control = orv::PidFileServiceControl(exe_);
  EXPECT_EQ(control->Kind(), "pid file");
  EXPECT_EQ(control->Query(), ServiceState::kStopped);

  control->Start();
  // The service may already be up by the time of this query, so both the pending and the running
  // state are right.
  const ServiceState first = control->Query();
  EXPECT_TRUE(first == ServiceState::kStartPending || first == ServiceState::kRunning)
      << static_cast<int>(first);
  ASSERT_TRUE(WaitUntil([&] { return control->Query() == ServiceState::kRunning; }, 20s));
  const long pid = orv::RunningPid(PidPath());
  ASSERT_GT(pid, 0);

  // A second start, from this object or another, finds it running and does nothing.
  control->Start();
  orv::PidFileServiceControl(exe_)->Start();
  EXPECT_EQ(orv::RunningPid(PidPath()), pid);
  // An unchanged pid file alone would not reveal a second process that had not written to it, so
  // the processes are counted as well.
  EXPECT_EQ(ProcessesOf(exe_), 1);
  EXPECT_EQ(control->Query(), ServiceState::kRunning);
  EXPECT_EQ(orv::PidFileServiceControl(exe_)->Query(), ServiceState::kRunning);

  // Detached: not our child, its own session, its folder, no terminal or pipe of ours.
  const auto stat = ReadProcStat(pid);
  ASSERT_TRUE(stat);
  EXPECT_NE(stat->ppid, static_cast<long>(::getpid()));
  // getsid(0) is the session of the test itself; sharing it would tie the service to our terminal.
  EXPECT_NE(stat->session, static_cast<long>(::getsid(0)));
  EXPECT_EQ(Link("/proc/" + std::to_string(pid) + "/cwd"), folder_.string());
  for (int fd : {0, 1, 2})
    EXPECT_EQ(Link("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null")
        << fd;

  control->Stop();
  // As with the start, a quick stop may already be complete here.
  const ServiceState stopping = control->Query();
  EXPECT_TRUE(stopping == ServiceState::kStopPending || stopping == ServiceState::kStopped)
      << static_cast<int>(stopping);
  ASSERT_TRUE(WaitUntil([&] { return control->Query() == ServiceState::kStopped; }, 30s));
  // Stopped must mean that the process has ended and its pid file is gone, so neither check gets a
  // further wait.
  EXPECT_TRUE(Gone(pid));
  EXPECT_FALSE(std::filesystem::exists(PidPath()));
  // Nothing left to stop.
  EXPECT_NO_THROW(control->Stop());
  EXPECT_EQ(control->Query(), ServiceState::kStopped);
}

TEST_F(PidFileControlTest, StartedByARelativePathAndStoppedByAnotherController) {
  // A path relative to our folder still names the program once the child is in its own.
  const auto antes = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is put back right after the start,
  // ahead of the ASSERT that could leave the test early.
  std::filesystem::current_path(folder_.parent_path());
  const auto relativa = folder_.filename() / exe_.filename();
  EXPECT_NO_THROW(orv::PidFileServiceControl(relativa)->Start());
  std::filesystem::current_path(antes);
  ASSERT_TRUE(WaitUntil([&] { return orv::RunningPid(PidPath()) > 0; }, 20s));
  const long pid = orv::RunningPid(PidPath());
  EXPECT_EQ(Link("/proc/" + std::to_string(pid) + "/exe"), exe_.string());
  // This controller did not start the service and knows just the program's absolute path, so it
  // has to find the process through the pid file.
  const auto control = orv::PidFileServiceControl(exe_);
  EXPECT_EQ(control->Query(), ServiceState::kRunning);
  control->Stop();
  EXPECT_TRUE(WaitUntil([&] { return control->Query() == ServiceState::kStopped; }, 30s));
  EXPECT_TRUE(Gone(pid));
}

TEST_F(PidFileControlTest, AProgramThatEndsAtOnceReadsStoppedAgain) {
  const auto script = folder_ / "termina";
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before it is started.
  std::ofstream(script) << "#!/bin/sh\nexit 1\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const auto control = orv::PidFileServiceControl(script);
  control->Start();
  // An ended start must not read as pending for ever, even where nobody reaps it.
  EXPECT_TRUE(WaitUntil([&] { return control->Query() == ServiceState::kStopped; }, 10s));
}

// The failure to execute must reach the caller of Start as an exception that carries the system's
// error number and text, and must leave nothing pending behind.
TEST_F(PidFileControlTest, StartOfAProgramThatCannotRunSaysWhy) {
  const auto sin_permiso = folder_ / "sin_permiso";
  std::ofstream(sin_permiso) << "#!/bin/sh\n";
  // Replaces the whole mode with 0600. With no execute bit at all, even root is refused, so the
  // case holds whoever runs the tests.
  std::filesystem::permissions(
      sin_permiso, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const struct {
    std::filesystem::path program;
    std::string reason;
  } cases[] = {
      {folder_ / "no_existe", "2 - No such file or directory"},
      {sin_permiso, "13 - Permission denied"},
  };
  for (const auto& c : cases) {
    const auto control = orv::PidFileServiceControl(c.program);
    try {
      control->Start();
      // Reached only if Start did not throw. It records the failure but lets the remaining checks
      // run.
      ADD_FAILURE() << c.program << " started";
    } catch (const ServiceControlError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason)) << c.program;
    }
    EXPECT_EQ(control->Query(), ServiceState::kStopped) << c.program;
    EXPECT_NO_THROW(control->Stop()) << c.program;
  }
}

// The pid file names a process; a viewer that may be root signals it only when it is the
// service of a folder nobody else may change.
TEST_F(PidFileControlTest, StopSignalsOnlyTheServiceOfATrustedFolder) {
  // Someone holds the pid file's lock and names another process in it.
  ChildProcess otro({"/bin/sleep", "60"}, {});
  {
    const int fd = ::open(PidPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::string texto = std::to_string(otro.pid()) + "\n";
    ASSERT_EQ(::write(fd, texto.data(), texto.size()), static_cast<ssize_t>(texto.size()));
    const auto control = orv::PidFileServiceControl(exe_);
    EXPECT_EQ(orv::RunningPid(PidPath()), otro.pid());
    try {
      control->Stop();
      ADD_FAILURE() << "stopped a process that is not the service";
    } catch (const ServiceControlError& e) {
      EXPECT_THAT(e.what(), HasSubstr("no es " + exe_.string()));
    }
    EXPECT_TRUE(otro.Running());
    ::close(fd);
  }

  // The real service, once its folder may be changed by anybody, is not signalled either.
  const auto control = orv::PidFileServiceControl(exe_);
  std::filesystem::remove(PidPath());
  control->Start();
  ASSERT_TRUE(WaitUntil([&] { return control->Query() == ServiceState::kRunning; }, 20s));
  const long pid = orv::RunningPid(PidPath());
  std::filesystem::permissions(folder_, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  try {
    orv::PidFileServiceControl(exe_)->Stop();
    ADD_FAILURE() << "stopped through a folder others may write";
  } catch (const ServiceControlError& e) {
    EXPECT_THAT(e.what(), HasSubstr("la carpeta puede ser modificada por otros usuarios"));
  }
  EXPECT_FALSE(Gone(pid));
  std::filesystem::permissions(folder_, kProgramMode);
  orv::PidFileServiceControl(exe_)->Stop();
  EXPECT_TRUE(WaitUntil([&] { return Gone(pid); }, 30s));
}

// A systemctl stand-in, given by its path, answers `show` from a file and records its calls.
// It is first in PATH as well, where the machine's systemctl must never be looked for.
class SystemctlStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bin = folder_ / "bin";
    std::filesystem::create_directories(bin);
    // The script appends its arguments as one line to the log, prints the answer file and exits
    // with the number in the code file, or 0 while there is none. After Say("Job failed\n", 1) a
    // call prints "Job failed" and exits with 1.
    std::ofstream(bin / "systemctl")
        << "#!/bin/sh\necho \"$@\" >> \"" << Log().string() << "\"\n"
        << "cat \"" << Answer().string() << "\" 2>/dev/null\n"
        << "exit $(cat \"" << Code().string() << "\" 2>/dev/null || echo 0)\n";
    std::filesystem::permissions(bin / "systemctl", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    old_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
  }
  // The environment is shared by every test in the process, so PATH must not keep pointing at a
  // folder that is about to be removed.
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  std::filesystem::path StandIn() const { return folder_ / "bin" / "systemctl"; }
  std::filesystem::path Log() const { return folder_ / "calls"; }
  std::filesystem::path Answer() const { return folder_ / "answer"; }
  std::filesystem::path Code() const { return folder_ / "code"; }
  // Both files are rewritten on each call, so neither the text nor the exit code of an earlier
  // case carries over to the next.
  void Say(const std::string& text, int code = 0) const {
    std::ofstream(Answer()) << text;
    std::ofstream(Code()) << code;
  }

  const std::filesystem::path folder_ = UniqueTempFolder("systemctl");
  std::string old_path_;
};

TEST_F(SystemctlStandInTest, StatesAreReadFromShow) {
  // The active state alone does not decide. "inactive" with Job=7 queued reads as start pending,
  // and "activating" reads as stopped while the unit waits in "auto-restart".
  const struct {
    const char* active;
    const char* sub;
    const char* job;  // "Job=" is printed only while a job is queued
    ServiceState state;
  } cases[] = {
      {"activating", "start", "", ServiceState::kStartPending},
      {"activating", "auto-restart", "", ServiceState::kStopped},
      {"active", "running", "", ServiceState::kRunning},
      {"active", "running", "Job=8\n", ServiceState::kRunning},
      {"reloading", "reload", "", ServiceState::kRunning},
      {"deactivating", "stop-sigterm", "", ServiceState::kStopPending},
      {"inactive", "dead", "", ServiceState::kStopped},
      {"inactive", "dead", "Job=7\n", ServiceState::kStartPending},
      {"failed", "failed", "", ServiceState::kStopped},
      {"failed", "failed", "Job=9\n", ServiceState::kStartPending},
      {"maintenance", "", "", ServiceState::kUnknown},
  };
  const auto control = orv::SystemdServiceControl("OrvServContactoGSM", StandIn());
  EXPECT_EQ(control->Kind(), "systemd");
  for (const auto& c : cases) {
    Say(std::string("LoadState=loaded\nActiveState=") + c.active + "\nSubState=" + c.sub + "\n" +
        c.job);
    EXPECT_EQ(control->Query(), c.state) << c.active << "/" << c.sub << " " << c.job;
  }
  EXPECT_THAT(ReadWholeFile(Log()),
              HasSubstr("show -p LoadState,ActiveState,SubState,Job OrvServContactoGSM.service"));
}

TEST_F(SystemctlStandInTest, UnknownUnitAndFailuresAreErrors) {
  const auto control = orv::SystemdServiceControl("OrvServContactoGSM", StandIn());
  Say("LoadState=not-found\nActiveState=inactive\nSubState=dead\n");
  // The inner catch checks the text and throws again, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          control->Query();
        } catch (const ServiceControlError& e) {
          EXPECT_THAT(e.what(), HasSubstr("unit not found"));
          throw;
        }
      },
      ServiceControlError);

  // systemctl writes its messages to standard error: the exit code must say enough.
  const struct {
    std::string output;
    int code;
    std::string reason;
  } cases[] = {
      {"", 4, "4 - insufficient privilege"},
      {"", 5, "5 - unit not installed"},
      {"Job failed\n", 1, "1 - Job failed"},
  };
  for (const auto& c : cases) {
    Say(c.output, c.code);
    try {
      control->Start();
      ADD_FAILURE() << c.code;
    } catch (const ServiceControlError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
    EXPECT_THROW(control->Query(), ServiceControlError) << c.code;
  }
}

TEST_F(SystemctlStandInTest, StartAndStopAskWithoutWaiting) {
  const auto control = orv::SystemdServiceControl("OrvServContactoGSM", StandIn());
  Say("");
  control->Start();
  control->Stop();
  const std::string calls = ReadWholeFile(Log());
  // --no-block makes systemctl return once the job is queued. The closing newline proves that the
  // unit is the last argument.
  EXPECT_THAT(calls, HasSubstr("--no-block start OrvServContactoGSM.service\n"));
  EXPECT_THAT(calls, HasSubstr("--no-block stop OrvServContactoGSM.service\n"));
}

TEST_F(SystemctlStandInTest, TheMachinesSystemctlIsNotTakenFromPath) {
  Say("LoadState=loaded\nActiveState=active\nSubState=running\n");
  // Answered by the machine's systemctl, or refused when it has none: never by PATH's.
  const auto control = orv::SystemdServiceControl("OrvServContactoGSM");
  // Whether Query answers or throws depends on the machine, so both are accepted; the text is
  // checked only where no systemctl was found.
  try {
    control->Query();
  } catch (const ServiceControlError& e) {
    if (orv::SystemctlPath().empty()) {
      EXPECT_THAT(e.what(), HasSubstr("2 - No such file"));
    }
  }
  // The result does not matter here, only which program gets run to obtain it.
  orv::SystemdKnowsUnit("OrvServContactoGSM");
  EXPECT_FALSE(std::filesystem::exists(Log())) << ReadWholeFile(Log());
}

TEST(LocalServiceControlTest, AnUnknownUnitIsControlledThroughThePidFile) {
  // The process id makes it very unlikely that a unit of this name is installed.
  const std::string unit = "OrvNoExiste" + std::to_string(::getpid());
  EXPECT_FALSE(orv::SystemdKnowsUnit(unit));
  EXPECT_EQ(orv::LocalServiceControl(unit, "/nonexistent/_OrvServContactoGSM")->Kind(), "pid file");
}

TEST(LocalServiceControlTest, SystemdAnswersForAnInstalledUnit) {
  if (!orv::SystemdKnowsUnit("OrvServContactoGSM"))
    GTEST_SKIP() << "systemd does not run this machine or has no OrvServContactoGSM.service";
  // The program path does not exist, so the choice of systemd can rest only on the unit being
  // known.
  const auto control = orv::LocalServiceControl("OrvServContactoGSM", "/nonexistent");
  EXPECT_EQ(control->Kind(), "systemd");
  // Only asked: the machine's installed service is not started or stopped by a test.
  EXPECT_NE(control->Query(), ServiceState::kUnknown);
}

}  // namespace
