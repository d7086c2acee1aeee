// Where the running program lives. Its ini file, database and logs lie beside it.
#pragma once

#include <filesystem>

namespace orv {

// Full path of the running executable (from /proc/self/exe).
std::filesystem::path ExecutablePath();
// Tests run the service's units inside a temporary program folder: this makes
// ExecutablePath() answer `path` for the rest of the process.
void OverrideExecutablePath(const std::filesystem::path& path);

}  // namespace orv
