/*
 * Answers with the override when one is set, otherwise with the target of /proc/self/exe, or an
 * empty path if that link cannot be read.
 */
#include "platform/program_path.h"

#include <mutex>

namespace orv {
namespace {
std::mutex g_mutex;
std::filesystem::path g_override;
}  // namespace

std::filesystem::path ExecutablePath() {
  {
    std::lock_guard lock(g_mutex);
    if (!g_override.empty()) return g_override;
  }
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

void OverrideExecutablePath(const std::filesystem::path& path) {
  std::lock_guard lock(g_mutex);
  g_override = path;
}

}  // namespace orv
