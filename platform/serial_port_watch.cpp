#include "platform/serial_port_watch.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace orv {

namespace {

// A watched file's own changes; a watched folder's entries coming, going or renamed. A
// device node written in /dev would wake the watch at every write, so folders are not asked
// for their entries' contents.
constexpr uint32_t kFichero =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kEntradas = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
constexpr uint32_t kCarpeta = kEntradas | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

bool SerialPortWatch::Signature::operator==(const Signature& other) const {
  // ctime also catches a rewrite that keeps the size and sets mtime back.
  return present == other.present && dev == other.dev && ino == other.ino && size == other.size &&
         mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
         ctime.tv_sec == other.ctime.tv_sec && ctime.tv_nsec == other.ctime.tv_nsec;
}

SerialPortWatch::SerialPortWatch(std::vector<std::filesystem::path> watched)
    : watched_(std::move(watched)) {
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
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd_ >= 0) inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::lock_guard lock(mutex_);
  Arm();
}

SerialPortWatch::~SerialPortWatch() {
  if (inotify_ >= 0) ::close(inotify_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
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

void SerialPortWatch::Arm() {
  if (inotify_ < 0) return;
  std::map<int, Interest> interests;
  for (const auto& path : watched_) {
    std::error_code ec;
    const uint32_t mask = std::filesystem::is_directory(path, ec) ? kCarpeta : kFichero;
    if (const int wd = inotify_add_watch(inotify_, path.c_str(), mask | IN_MASK_ADD); wd >= 0)
      interests[wd].whole = true;
    // The folder it is in tells when it comes, goes or is replaced; for one not there, the
    // nearest folder above that is.
    std::filesystem::path child = path;
    for (std::filesystem::path up = path.parent_path(); !up.empty() && child != up;
         child = up, up = up.parent_path()) {
      const int wd = inotify_add_watch(inotify_, up.c_str(), kEntradas | IN_MASK_ADD);
      if (wd < 0) continue;
      interests[wd].names.insert(child.filename().string());
      break;
    }
  }
  for (const auto& [wd, interest] : interests_)
    if (!interests.count(wd)) inotify_rm_watch(inotify_, wd);
  interests_ = std::move(interests);
}

bool SerialPortWatch::DrainInotify() {
  bool any = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // Lost notifications, or a watch gone with its file: look again.
      if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0) {
        any = true;
        continue;
      }
      const auto it = interests_.find(event->wd);
      if (it == interests_.end()) continue;
      const std::string name = event->len > 0 ? std::string(event->name) : std::string();
      const Interest& interest = it->second;
      if (name.empty() ? interest.whole
                       : interest.names.count(name) > 0 ||
                             (interest.whole && (event->mask & (kEntradas & ~IN_ATTRIB)) != 0))
        any = true;
    }
  }
  return any;
}

bool SerialPortWatch::Wait(std::stop_token stop) {
  if (!CanWait()) return false;
  std::stop_callback wake(stop, [this] {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
  });
  pollfd fds[3] = {{stop_fd_, POLLIN, 0},
                   {monitor_ != nullptr ? udev_monitor_get_fd(monitor_) : -1, POLLIN, 0},
                   {inotify_, POLLIN, 0}};
  while (!stop.stop_requested()) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (stop.stop_requested()) break;
    // A source broken for good would end every poll at once: leave the looking to the caller.
    for (const pollfd& p : fds)
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    std::lock_guard lock(mutex_);
    bool news = false;
    if ((fds[1].revents & POLLIN) != 0 && DrainUdev()) {
      announced_ = true;
      news = true;
    }
    if ((fds[2].revents & POLLIN) != 0 && DrainInotify()) news = true;
    if (news) return true;
  }
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(stop_fd_, &count, sizeof count);
  return false;
}

bool SerialPortWatch::Changed() {
  std::lock_guard lock(mutex_);
  bool changed = DrainUdev();
  if (announced_) changed = true;
  announced_ = false;
  for (size_t i = 0; i < watched_.size(); ++i) {
    Signature now = Take(watched_[i]);
    if (!(now == signatures_[i])) {
      signatures_[i] = now;
      changed = true;
    }
  }
  Arm();
  return changed;
}

}  // namespace orv
