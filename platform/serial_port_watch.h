// Notices that serial devices came or went: udev's announcements of tty devices, and changes
// of a few files and folders (the settings file that maps the ports, the folder of stable
// links, /dev itself where udev does not run). Changed() looks without blocking; Wait() blocks
// until udev or the kernel's file notifications (inotify) tell of something, so a thread can
// sleep until then instead of looking every second.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

struct udev;
struct udev_monitor;

namespace orv {

class SerialPortWatch {
 public:
  explicit SerialPortWatch(std::vector<std::filesystem::path> watched);
  ~SerialPortWatch();
  SerialPortWatch(const SerialPortWatch&) = delete;
  SerialPortWatch& operator=(const SerialPortWatch&) = delete;

  // True when a tty device was announced or a watched path changed (appeared, went,
  // was written or replaced) since the last call or since construction. Never blocks.
  bool Changed();

  // Whether Wait can block for news (udev or inotify could be had).
  bool CanWait() const { return stop_fd_ >= 0 && (monitor_ != nullptr || inotify_ >= 0); }
  // Blocks until udev announces a tty device or a watched path may have changed (true; the
  // next Changed() decides), or until `stop` (false). False at once when it cannot wait, or
  // when waiting failed. Another thread may call Changed() meanwhile.
  bool Wait(std::stop_token stop);

  // Whether udev's announcements are heard (false where no udev runs or it cannot be asked).
  bool HearsUdev() const { return monitor_ != nullptr; }

 private:
  struct Signature {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Signature& other) const;
  };
  // What a watch descriptor stands for: a watched path itself (everything in it counts), or
  // the nearest existing folder above watched paths not there (only those names count).
  struct Interest {
    bool whole = false;
    std::set<std::string> names;
  };
  static Signature Take(const std::filesystem::path& path);
  bool DrainUdev();
  // Watches every path and the folder it is in (or, for one not there, the nearest folder
  // above that is); again at each Changed(), since what exists moves. Under mutex_.
  void Arm();
  // Reads the pending notifications; whether one concerns a watched path. Under mutex_.
  bool DrainInotify();

  std::vector<std::filesystem::path> watched_;
  std::vector<Signature> signatures_;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  int inotify_ = -1;
  int stop_fd_ = -1;  // an eventfd that ends a Wait
  std::mutex mutex_;
  bool announced_ = false;  // udev spoke during a Wait, not yet told by Changed()
  std::map<int, Interest> interests_;
};

}  // namespace orv
