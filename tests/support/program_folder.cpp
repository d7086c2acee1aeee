/*
 * Lays out a temporary folder in which the service, or the test process in its place, finds its
 * settings, logs and database. ProgramFolder owns that folder and reads the logs back;
 * ServiceInstallation holds one, copies the service into it when constructed, and on Start writes
 * the settings before it launches the process. Seams travel in a file beside the folder, whose
 * path the child gets in an environment variable. DemoPrograms uses the same kind of seams file,
 * but with links in place of the copy.
 */
#include "support/program_folder.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/program_path.h"
#include "support/firebird_isolation.h"
#include "support/firebird_server.h"
#include "support/private_hosts.h"
#include "support/temp_folder.h"

namespace orv::test {

ServiceSeams QuickServiceSeams() {
  ServiceSeams s;
  s.control_pass = std::chrono::seconds(1);
  s.batch_interval = std::chrono::milliseconds(500);
  return s;
}

std::filesystem::path ServiceProgram(ServiceBuild build) {
  return build == ServiceBuild::kTests ? ORV_SERVICE_TESTS_BINARY : ORV_SERVICE_SHIPPED_BINARY;
}

void WriteSeams(const std::filesystem::path& file, const ServiceSeams& seams) {
  std::ostringstream text;
  if (seams.control_pass) text << "paso_control=" << seams.control_pass->count() << "\n";
  const std::pair<const char*, const std::optional<std::chrono::milliseconds>*> periods[] = {
      {"progreso_ms", &seams.progress_limit},       {"lotes_ms", &seams.batch_interval},
      {"lectura_sms_ms", &seams.sms_reading},       {"reset_no_listo_ms", &seams.reset_not_ready},
      {"vigilancia_maxima_ms", &seams.watch_limit},
  };
  for (const auto& [key, value] : periods)
    if (*value) text << key << "=" << (*value)->count() << "\n";
  if (!seams.held_port.empty()) text << "congelar=" << seams.held_port << "\n";
  const std::filesystem::path temporary = file.string() + ".new";
  // The stream is a temporary, closed at the end of this statement, so the text is complete before
  // the rename puts it in place of the old file.
  std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text.str();
  std::filesystem::rename(temporary, file);
}

std::map<std::string, std::string> SeamsEnvironment(const std::filesystem::path& file) {
  return {{"ORV_TEST_SEAMS", file.string()}};
}

ProgramFolder::ProgramFolder(const std::string& program) {
  IsolateFromMachineServer();
  path_ = UniqueTempFolder("test");
  OverrideExecutablePath(path_ / program);
}

ProgramFolder::~ProgramFolder() {
  OverrideExecutablePath({});
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  // The seams file lies beside the folder, not in it, so remove_all does not reach it.
  std::filesystem::remove(SeamsFile(), ec);
}

std::filesystem::path ProgramFolder::InstallService(ServiceBuild build) {
  std::filesystem::copy_file(ServiceProgram(build), Service(),
                             std::filesystem::copy_options::overwrite_existing);
  build_ = build;
  // Replaces whatever seams were set earlier; a test's own SetSeams() belongs after the
  // installation.
  if (build == ServiceBuild::kTests) SetSeams(QuickServiceSeams());
  return Service();
}

void ProgramFolder::SetSeams(const ServiceSeams& seams) {
  seams_ = seams;
  WriteSeams(SeamsFile(), seams);
}

std::map<std::string, std::string> ProgramFolder::SeamsEnvironment() const {
  // An unset build_ differs from kTests too, so a folder without an installed service also gives
  // no environment.
  if (build_ != ServiceBuild::kTests) return {};
  return orv::test::SeamsEnvironment(SeamsFile());
}

void ProgramFolder::WriteFile(const std::filesystem::path& name, const std::string& text) const {
  // An absolute name replaces path_ in this join, which lets callers pass Ini() or Cred() as well
  // as a bare file name.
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
  // With the error code, a logs folder that does not exist yet gives no entries instead of an
  // exception, so a test may poll before the service has made it.
  for (const auto& e : std::filesystem::directory_iterator(Logs(), ec)) {
    const std::string name = e.path().filename().string();
    // The first 11 characters may be anything, but the rest must match exactly, so a longer prefix
    // that merely ends in this one is not taken.
    if (name.size() > 11 && name.substr(11) == prefix + "_log.txt") files.push_back(e.path());
  }
  // Directory order is unspecified; the last name in sorted order is taken as the newest file.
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

long ProgramFolder::CountLogged(const std::string& prefix, const std::string& line) const {
  const auto lines = LogLines(prefix);
  return std::count(lines.begin(), lines.end(), line);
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
    // The comparison keeps the unsigned subtraction from wrapping: with a limit of 40, 100 lines
    // start at index 60 and 25 lines at 0.
    const size_t from = lines.size() > lines_per_file ? lines.size() - lines_per_file : 0;
    for (size_t i = from; i < lines.size(); ++i) out += lines[i] + "\n";
  }
  return out.empty() ? "\n(no log files)" : out;
}

DemoPrograms::DemoPrograms(const std::filesystem::path& demo, const ServiceSeams& seams)
    : folder_(UniqueTempFolder("demobin")), seams_(folder_.string() + ".seams") {
  std::filesystem::create_symlink(ServiceProgram(ServiceBuild::kTests), folder_ / kServiceProgram);
  // A relative link target would be looked up from folder_, so `demo` has to be an absolute path.
  for (const char* program : {"gsm_simulator", "m2m_stub", "VisorEventos"})
    std::filesystem::create_symlink(demo.parent_path() / program, folder_ / program);
  WriteSeams(seams_, seams);
}

DemoPrograms::~DemoPrograms() {
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  std::filesystem::remove(seams_, ec);
}

ServiceInstallation::ServiceInstallation(ServiceBuild build, const FirebirdServer* db,
                                         const std::string& program)
    : folder(program), db_(db) {
  folder.InstallService(build);
}

ServiceInstallation::~ServiceInstallation() {
  // Runs before the members are destroyed, so the service has ended by the time its folder is
  // removed.
  Stop();
}

void ServiceInstallation::Start(const std::optional<std::string>& ini, const ServiceStart& how) {
  if (ini) folder.WriteFile(folder.Ini(), *ini);
  // Done at every start, so a WriteCred() before it may replace the whole file without losing the
  // server and its password.
  if (db_) db_->ServeProgramFolder(folder.path());
  auto env = folder.SeamsEnvironment();
  // The caller's values come last and win over the seams' variable of the same name.
  for (const auto& [name, value] : how.env) env[name] = value;
  std::vector<std::string> argv = how.before;
  argv.push_back(folder.Service().string());
  argv.insert(argv.end(), how.after.begin(), how.after.end());
  // Wrapped last, so the commands in `before` run with the private hosts as well.
  if (!how.hosts.empty()) argv = WithPrivateHosts(how.hosts, argv);
  // The new process is created before the old handle is dropped; end a running service with Stop()
  // first.
  process_ = std::make_unique<ChildProcess>(argv, env, how.output);
}

int ServiceInstallation::Stop(std::chrono::milliseconds limit) {
  // Also the answer after Forget() or an earlier Stop(), so 0 here does not tell how that service
  // ended.
  if (!process_) return 0;
  process_->Signal(SIGTERM);
  const int rc = process_->Wait(limit);
  process_.reset();
  return rc;
}

bool ServiceInstallation::WaitLogged(const std::string& prefix, const std::string& line,
                                     std::chrono::milliseconds limit) const {
  // The log is read afresh at each try, and a line already there before the call counts.
  return WaitUntil([&] { return folder.CountLogged(prefix, line) > 0; }, limit);
}

orv::DbConnectParams ServiceInstallation::Database() const {
  if (db_) return db_->Params(folder.Data());
  orv::DbConnectParams p;
  p.database = folder.Data().string();
  p.password = "masterkey";
  return p;
}

orv::DbConnection ServiceInstallation::Connect() const {
  return orv::DbConnection::Connect(Database());
}

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string, the same as an empty file.
  s << in.rdbuf();
  return s.str();
}

}  // namespace orv::test
