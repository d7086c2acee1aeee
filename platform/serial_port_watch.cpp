/*
 * Detects changes by comparison: the constructor records a stat signature for each watched path
 * and subscribes to udev's tty events, then Changed drains the queued events and checks fresh
 * signatures against the stored ones. If the monitor cannot be set up, monitor_ stays null and
 * detection rests on the signatures alone.
 */
#include "platform/serial_port_watch.h"

#include <libudev.h>
#include <poll.h>
#include <sys/stat.h>

namespace orv {

bool SerialPortWatch::Signature::operator==(const Signature& other) const {
  // ctime also catches a rewrite that keeps the size and sets mtime back.
  return present == other.present && dev == other.dev && ino == other.ino && size == other.size &&
         mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
         ctime.tv_sec == other.ctime.tv_sec && ctime.tv_nsec == other.ctime.tv_nsec;
}

SerialPortWatch::SerialPortWatch(std::vector<std::filesystem::path> watched)
    : watched_(std::move(watched)) {
  // Signature i belongs to path i; Changed relies on this pairing.
  for (const auto& path : watched_) signatures_.push_back(Take(path));
  // udev's own announcements come after its rules ran, so the by-id links are in place.
  udev_ = udev_new();
  if (udev_ != nullptr) monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  if (monitor_ != nullptr &&
      (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr) < 0 ||
       udev_monitor_enable_receiving(monitor_) < 0)) {
    udev_monitor_unref(monitor_);
    monitor_ = nullptr;
  }
}

SerialPortWatch::~SerialPortWatch() {
  if (monitor_ != nullptr) udev_monitor_unref(monitor_);
  if (udev_ != nullptr) udev_unref(udev_);
}

SerialPortWatch::Signature SerialPortWatch::Take(const std::filesystem::path& path) {
  Signature s;
  struct stat st {};
  // A failed stat yields the default signature, so a path that stays absent compares equal each
  // time.
  if (::stat(path.c_str(), &st) != 0) return s;
  s.present = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

bool SerialPortWatch::DrainUdev() {
  if (monitor_ == nullptr) return false;
  bool any = false;
  pollfd p{udev_monitor_get_fd(monitor_), POLLIN, 0};
  // A burst of announcements (a hub with several adapters) is read in one go.
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
    udev_device* device = udev_monitor_receive_device(monitor_);
    if (device == nullptr) break;
    udev_device_unref(device);
    any = true;
  }
  return any;
}

bool SerialPortWatch::Changed() {
  // An announcement does not end the call early: the signatures must be refreshed too, or the next
  // call would report the same re-plug again.
  bool changed = DrainUdev();
  for (size_t i = 0; i < watched_.size(); ++i) {
    Signature now = Take(watched_[i]);
    if (!(now == signatures_[i])) {
      signatures_[i] = now;
      changed = true;
    }
  }
  return changed;
}

}  // namespace orv
