// The pid file beside the program: names the running service and keeps a second
// instance on the same folder from starting (it holds an exclusive lock while it lives).
#pragma once

#include <filesystem>
#include <string>

namespace orv {

class PidFile {
 public:
  // Creates and locks the file; throws std::runtime_error when another process holds it, and
  // RefusedFile (one) when what stands at the name is not a regular file of this user with one
  // link and mode 0644 at most: a link, a FIFO, a folder, another user's file is neither cut
  // nor written. The file is removed at the end only if it is still the one made here.
  explicit PidFile(std::filesystem::path path);
  ~PidFile();
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Pid written in the file when a live process still holds its lock; 0 otherwise, and for
// anything that is not a regular file with one link that only its owner may write (a link at
// the name is not followed, a FIFO not waited on).
long RunningPid(const std::filesystem::path& path);

}  // namespace orv
