#include "support/temp_folder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "support/firebird_isolation.h"

namespace orv::test {

std::filesystem::path UniqueTempFolder(const std::string& tag) {
  IsolateFromMachineServer();
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base = tmp && *tmp ? tmp : "/tmp";
  // mkdtemp() makes the folder itself (mode 0700) under a name nobody held: nothing another
  // user left in the shared folder is taken over.
  std::string p = (base / ("orv-" + tag + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(p.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + p);
  }
  return p;
}

}  // namespace orv::test
