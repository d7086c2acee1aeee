// Where the running program lives. Its ini file, database and logs lie beside it.
#pragma once

#include <filesystem>

namespace orv {

// Full path of the running executable, read from /proc/self/exe at the first call (programs
// make that call first thing) and the same for the rest of the process, whatever happens to
// the file meanwhile.
std::filesystem::path ExecutablePath();
// Tests run the service's units inside a temporary program folder: this makes
// ExecutablePath() answer `path` for the rest of the process.
void OverrideExecutablePath(const std::filesystem::path& path);

}  // namespace orv
