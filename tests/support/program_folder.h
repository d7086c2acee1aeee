// A throw-away program folder: the service's units under test find their ini file,
// database and logs there, as if the executable lived in it. The end-to-end tests, the
// viewer's tests and the benchmarks put the service's program itself in it and run it there
// (ServiceInstallation).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/firebird.h"
#include "support/child_process.h"

namespace orv::test {

class FirebirdServer;

inline constexpr char kServiceProgram[] = "_OrvServContactoGSM";

// The builds of the service a folder may hold: the tests' own (tests/seams: the shipped
// program, and what a test may change in it) or the shipped one, which the benchmarks measure.
enum class ServiceBuild { kTests, kShipped };

// What a test asks of the tests' build of the service (tests/seams/seams.h); an unset field
// keeps the shipped program's value.
struct ServiceSeams {
  std::optional<std::chrono::seconds> control_pass;
  std::optional<std::chrono::milliseconds> progress_limit;
  std::optional<std::chrono::milliseconds> batch_interval;
  std::optional<std::chrono::milliseconds> sms_reading;
  std::optional<std::chrono::milliseconds> reset_not_ready;
  std::optional<std::chrono::milliseconds> watch_limit;  // longest sleep of a watched terminal
  std::string held_port;  // that modem's thread is held while watched
};

// What the tests' build runs on unless a test asks otherwise: a control pass every 2 s (not
// 11 s) and a batch of uploads every second (not 6 s); everything else as shipped.
ServiceSeams QuickServiceSeams();

// The service's program of `build`, as built.
std::filesystem::path ServiceProgram(ServiceBuild build);
// Writes `seams` to `file` as the tests' build reads them, whole at once (it reads the file
// while it runs); the environment that names that file to it.
void WriteSeams(const std::filesystem::path& file, const ServiceSeams& seams);
std::map<std::string, std::string> SeamsEnvironment(const std::filesystem::path& file);

class ProgramFolder {
 public:
  // `program`: the program whose folder this is, the one this process takes itself for.
  explicit ProgramFolder(const std::string& program = kServiceProgram);
  ~ProgramFolder();
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path Ini() const { return path_ / "_OrvServContactoGSM.ini"; }
  // The service's credentials file: passwords, and where the mail and the database are.
  std::filesystem::path Cred() const { return path_ / "_OrvServContactoGSM.cred"; }
  std::filesystem::path Logs() const { return path_ / "logs"; }
  std::filesystem::path Data() const { return path_ / "data.fdb"; }
  std::filesystem::path Service() const { return path_ / kServiceProgram; }

  void WriteFile(const std::filesystem::path& name, const std::string& text) const;
  // Replaces the credentials file with `text`, mode 0600 as the service keeps it.
  void WriteCred(const std::string& text) const;
  std::string ReadFile(const std::filesystem::path& name) const;
  // Lines of the only (or newest) log file with that prefix, without time stamps.
  std::vector<std::string> LogLines(const std::string& prefix) const;
  // How many lines of that log are `line`.
  long CountLogged(const std::string& prefix, const std::string& line) const;
  // Every log file of the folder with its last lines, for a failed test's message.
  std::string LogsForFailure(size_t lines_per_file = 40) const;

  // Copies the service's program of `build` into the folder (Service()). The tests' build
  // gets QuickServiceSeams(); the shipped one none.
  std::filesystem::path InstallService(ServiceBuild build = ServiceBuild::kTests);
  // What the tests' build is to do from now on: read at its start, but for the held port,
  // which it reads again before every tick of every modem.
  void SetSeams(const ServiceSeams& seams);
  const ServiceSeams& Seams() const { return seams_; }
  // The environment that names the seams to the service (none for the shipped build).
  std::map<std::string, std::string> SeamsEnvironment() const;

 private:
  std::filesystem::path SeamsFile() const { return path_.string() + ".seams"; }

  std::filesystem::path path_;
  std::optional<ServiceBuild> build_;
  ServiceSeams seams_;
};

std::string ReadWholeFile(const std::filesystem::path& path);

// The programs a demonstration runs (orv_demo --bin), as links in a folder of their own: the
// tests' build of the service, on `seams` (the demonstration passes its environment on to the
// service), and the build's own simulator, platform stub and viewer beside `demo`.
class DemoPrograms {
 public:
  explicit DemoPrograms(const std::filesystem::path& demo,
                        const ServiceSeams& seams = QuickServiceSeams());
  ~DemoPrograms();
  DemoPrograms(const DemoPrograms&) = delete;
  DemoPrograms& operator=(const DemoPrograms&) = delete;

  const std::filesystem::path& Folder() const { return folder_; }
  std::map<std::string, std::string> Environment() const { return SeamsEnvironment(seams_); }

 private:
  std::filesystem::path folder_, seams_;
};

// How a service is started.
struct ServiceStart {
  // On top of the test's own environment and the seams'.
  std::map<std::string, std::string> env = {};
  // Its standard output and error, appended; the test's own when empty.
  std::filesystem::path output = {};
  // Stands as /etc/hosts for it (WithPrivateHosts); the machine's when empty.
  std::filesystem::path hosts = {};
  // The command line is `before`, the program's path, then `after` (a shell that runs it as
  // "$0", with its own arguments after).
  std::vector<std::string> before = {}, after = {};
};

// A service in a program folder of its own: its program, its settings, its database (through
// `db` when given, which must outlive it, else embedded), started and stopped by the test.
class ServiceInstallation {
 public:
  explicit ServiceInstallation(ServiceBuild build = ServiceBuild::kTests,
                               const FirebirdServer* db = nullptr,
                               const std::string& program = kServiceProgram);
  ~ServiceInstallation();  // stops it when it still runs
  ServiceInstallation(const ServiceInstallation&) = delete;
  ServiceInstallation& operator=(const ServiceInstallation&) = delete;

  // Writes `ini` (unless nullopt: the file stays as it is), points the service at the
  // database server and starts it.
  void Start(const std::optional<std::string>& ini = std::nullopt, const ServiceStart& how = {});
  // SIGTERM; its exit status, -2 when it did not end within `limit` (then it is killed).
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool Running() const { return process_ && process_->Running(); }
  ChildProcess& Process() const { return *process_; }
  // Forgets a service that the test has ended by itself (a kill, say).
  void Forget() { process_.reset(); }

  // Whether that line comes to the log of `prefix` within `limit`.
  bool WaitLogged(const std::string& prefix, const std::string& line,
                  std::chrono::milliseconds limit) const;
  // The service's database, for the test's own reading and writing.
  orv::DbConnectParams Database() const;
  orv::DbConnection Connect() const;

  ProgramFolder folder;

 private:
  const FirebirdServer* db_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace orv::test
