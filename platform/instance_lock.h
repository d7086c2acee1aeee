// One running service per program folder. The lock is taken on the folder itself, so it needs
// no file of its own and holds wherever the pid file lives (the unit's runtime folder under
// systemd, beside the program otherwise); it dies with the process.
#pragma once

#include <filesystem>

namespace orv {

class InstanceLock {
 public:
  // Locks `folder`; throws std::runtime_error when another process holds the lock.
  explicit InstanceLock(const std::filesystem::path& folder);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_ = -1;
};

// The pid of the process holding the lock of `folder` (from /proc/locks); 0 when none does.
long InstanceHolder(const std::filesystem::path& folder);

// True while a process holds the lock of `folder`.
bool InstanceRunning(const std::filesystem::path& folder);

}  // namespace orv
