#include "platform/program_path.h"

#include <mutex>
#include <string>

namespace orv {
namespace {
std::mutex g_mutex;
std::filesystem::path g_override;

// Read once: a program file replaced or removed under the running process (a second start
// copying over it, a package upgrade) makes /proc/self/exe end in " (deleted)", and the files
// beside the program must not move with it.
const std::filesystem::path& PathAtStart() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    std::string p = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return std::filesystem::path();
    constexpr std::string_view kDeleted = " (deleted)";
    if (p.size() > kDeleted.size() && p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
    return std::filesystem::path(p);
  }();
  return path;
}
}  // namespace

std::filesystem::path ExecutablePath() {
  {
    std::lock_guard lock(g_mutex);
    if (!g_override.empty()) return g_override;
  }
  return PathAtStart();
}

void OverrideExecutablePath(const std::filesystem::path& path) {
  std::lock_guard lock(g_mutex);
  g_override = path;
}

}  // namespace orv
