// The programs the demonstration starts. Each runs in a process group of its own, so that a
// Ctrl-C on the terminal reaches only the driver, and gets SIGTERM should the driver die
// without stopping it (a parent-death signal set before its program starts).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace demo {

class Child {
 public:
  // Starts `argv` (argv[0] a path) with the driver's environment, standard input from
  // /dev/null and both outputs appended to `output`; with `pipe_stdout`, standard output goes
  // to a pipe whose reading end is stdout_fd() instead. Must be called from the main thread:
  // the parent-death signal follows the thread that forked. Throws std::runtime_error.
  Child(std::string name, const std::vector<std::string>& argv, const std::filesystem::path& output,
        bool pipe_stdout = false);
  ~Child();  // Stop() when still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_fd_; }
  void CloseStdout();

  // True until it has ended (and then it is reaped).
  bool Running();
  // How it ended: "status N" or "signal N".
  std::string Ending() const;
  int ExitStatus() const { return status_; }

  // Sends `sig` to its whole process group while it runs.
  void Signal(int sig);
  // Waits at most `limit` for its end; true when it ended.
  bool Wait(std::chrono::milliseconds limit);
  // SIGTERM to its group, at most `grace` for it to end, then SIGKILL; always reaped.
  void Stop(std::chrono::milliseconds grace);

 private:
  std::string name_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;  // raw wait status once reaped
};

}  // namespace demo
