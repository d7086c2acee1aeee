// A throw-away program folder: the service's units under test find their ini file,
// database and logs there, as if the executable lived in it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orv::test {

class ProgramFolder {
 public:
  ProgramFolder();
  ~ProgramFolder();
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path Ini() const { return path_ / "_OrvServContactoGSM.ini"; }
  // The service's credentials file: passwords, and where the mail and the database are.
  std::filesystem::path Cred() const { return path_ / "_OrvServContactoGSM.cred"; }
  std::filesystem::path Logs() const { return path_ / "logs"; }

  void WriteFile(const std::filesystem::path& name, const std::string& text) const;
  // Replaces the credentials file with `text`, mode 0600 as the service keeps it.
  void WriteCred(const std::string& text) const;
  std::string ReadFile(const std::filesystem::path& name) const;
  // Lines of the only (or newest) log file with that prefix, without time stamps.
  std::vector<std::string> LogLines(const std::string& prefix) const;
  // Every log file of the folder with its last lines, for a failed test's message.
  std::string LogsForFailure(size_t lines_per_file = 40) const;

 private:
  std::filesystem::path path_;
};

std::string ReadWholeFile(const std::filesystem::path& path);

}  // namespace orv::test
