#include "support/firebird_isolation.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "common/firebird_root.h"

namespace orv::test {

void IsolateFromMachineServer() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const char* set = std::getenv("FIREBIRD"); set != nullptr && *set != '\0') return;
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path root = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                                       ("orv-test-firebird-" + std::to_string(::geteuid()));
    // One root for all test processes of this user (it is made so that others may read it
    // while it is refreshed). Port 1: refused at once, so the programs go on to their
    // embedded engine.
    if (!orv::BuildFirebirdRoot(root, "RemoteServicePort = 1\n"))
      throw std::runtime_error("cannot prepare the tests' Firebird root in " + root.string());
    ::setenv("FIREBIRD", root.c_str(), 1);
  });
}

}  // namespace orv::test
