// Notices, without blocking, that serial devices came or went: udev's announcements of
// tty devices, and changes of a few files and folders (the settings file that maps the
// ports, the folder of stable links, /dev itself where udev does not run).
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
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
  static Signature Take(const std::filesystem::path& path);
  bool DrainUdev();

  std::vector<std::filesystem::path> watched_;
  std::vector<Signature> signatures_;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
};

}  // namespace orv
