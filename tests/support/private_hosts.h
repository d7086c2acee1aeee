// Name resolution of a program under test through hosts of the test's own: the program runs
// in a private mount namespace where `hosts` is bind-mounted over /etc/hosts, so the rest of
// the machine keeps its own. Needs root (the tests run as root).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orv::test {

// The command line that runs `argv` with `hosts` standing as /etc/hosts.
std::vector<std::string> WithPrivateHosts(const std::filesystem::path& hosts,
                                          const std::vector<std::string>& argv);

// A loopback address of this test process's own, "127.<k>.<hi>.<lo>" from the pid, so that
// tests running side by side listen on different addresses; `k` (1 to 255) tells apart
// the addresses of one process.
std::string OwnLoopbackAddress(int k);

}  // namespace orv::test
