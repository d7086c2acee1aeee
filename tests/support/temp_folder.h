// Throw-away folders for the programs a test starts.
#pragma once

#include <filesystem>
#include <string>

namespace orv::test {

// A new empty folder "<TMPDIR or /tmp>/orv-<tag>-<pid>-XXXXXX" (mkdtemp: made by this call,
// mode 0700). The name stays short: control sockets inside it must fit a sockaddr_un.
std::filesystem::path UniqueTempFolder(const std::string& tag);

}  // namespace orv::test
