#include "support/private_hosts.h"

#include <unistd.h>

namespace orv::test {

std::vector<std::string> WithPrivateHosts(const std::filesystem::path& hosts,
                                          const std::vector<std::string>& argv) {
  // The paths travel as arguments of the shell, never inside its script.
  std::vector<std::string> r{"/usr/bin/unshare",
                             "--mount",
                             "--propagation",
                             "private",
                             "/bin/sh",
                             "-c",
                             "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                             hosts.string()};
  r.insert(r.end(), argv.begin(), argv.end());
  return r;
}

std::string OwnLoopbackAddress(int k) {
  const unsigned pid = static_cast<unsigned>(::getpid());
  // Never .0 or .255 in the last place.
  return "127." + std::to_string(k) + "." + std::to_string((pid / 254) % 256) + "." +
         std::to_string(pid % 254 + 1);
}

}  // namespace orv::test
