// The pid file beside the program: names the running service and keeps a second
// instance on the same folder from starting (it holds an exclusive lock while it lives).
#pragma once

#include <filesystem>
#include <string>

namespace orv {

class PidFile {
 public:
  // Creates and locks the file; throws std::runtime_error when another process holds it.
  explicit PidFile(std::filesystem::path path);
  ~PidFile();
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Pid written in the file when a live process still holds its lock; 0 otherwise.
long RunningPid(const std::filesystem::path& path);

}  // namespace orv
