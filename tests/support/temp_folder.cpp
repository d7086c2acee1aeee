#include "support/temp_folder.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include "support/firebird_isolation.h"

namespace orv::test {

std::filesystem::path UniqueTempFolder(const std::string& tag) {
  IsolateFromMachineServer();
  static std::atomic<int> counter{0};
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base = tmp && *tmp ? tmp : "/tmp";
  std::random_device rd;
  const std::filesystem::path p =
      base / ("orv-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
              "-" + std::to_string(rd() % 100000));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace orv::test
