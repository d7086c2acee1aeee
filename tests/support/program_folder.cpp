#include "support/program_folder.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/program_path.h"
#include "support/firebird_isolation.h"
#include "support/temp_folder.h"

namespace orv::test {

ProgramFolder::ProgramFolder() {
  IsolateFromMachineServer();
  path_ = UniqueTempFolder("test");
  OverrideExecutablePath(path_ / "_OrvServContactoGSM");
}

ProgramFolder::~ProgramFolder() {
  OverrideExecutablePath({});
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void ProgramFolder::WriteFile(const std::filesystem::path& name, const std::string& text) const {
  std::ofstream(path_ / name, std::ios::binary) << text;
}

void ProgramFolder::WriteCred(const std::string& text) const {
  WriteFile(Cred(), text);
  std::filesystem::permissions(
      Cred(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::string ProgramFolder::ReadFile(const std::filesystem::path& name) const {
  return ReadWholeFile(path_ / name);
}

std::vector<std::string> ProgramFolder::LogLines(const std::string& prefix) const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Logs(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 11 && name.substr(11) == prefix + "_log.txt") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  if (files.empty()) return lines;
  std::istringstream in(ReadWholeFile(files.back()));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "[hh:nn:ss] " is 11 characters.
    lines.push_back(line.size() >= 11 ? line.substr(11) : line);
  }
  return lines;
}

std::string ProgramFolder::LogsForFailure(size_t lines_per_file) const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Logs(), ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& f : files) {
    std::vector<std::string> lines;
    std::istringstream in(ReadWholeFile(f));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    out += "\n== " + f.filename().string() + " ==\n";
    const size_t from = lines.size() > lines_per_file ? lines.size() - lines_per_file : 0;
    for (size_t i = from; i < lines.size(); ++i) out += lines[i] + "\n";
  }
  return out.empty() ? "\n(no log files)" : out;
}

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace orv::test
