#include "support/firebird_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/firebird_root.h"
#include "common/ini_file.h"
#include "support/firebird_isolation.h"
#include "support/program_folder.h"
#include "support/temp_folder.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kServerBinary[] = "/usr/sbin/firebird";
constexpr char kIsql[] = "/usr/bin/isql-fb";
// Gives the server a parent-death signal before it starts (util-linux).
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kSecurityDb[] = "security3.fdb";
constexpr auto kStartLimit = 10s;
constexpr auto kStopLimit = 3s;

std::string RandomPassword() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string s;
  for (int i = 0; i < 24; ++i) s += kChars[pick(rd)];
  return s;
}

// A string literal of SQL: quotes doubled.
std::string SqlText(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("''") : std::string(1, c);
  return r + "'";
}

// Writes `text` to a new file only its owner may read.
void WritePrivateFile(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  const bool ok = ::fchmod(fd, 0600) == 0 &&
                  ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

// The engine files of the system's Firebird root.
fs::path SystemRoot() {
  fs::path root = orv::FirebirdSystemRoot();
  if (root.empty())
    throw std::runtime_error("no Firebird 3 engine files (firebird3.0-server-core)");
  return root;
}

// A root folder whose engine files are the system's: links to them, except the character set
// modules, which the engine refuses through a link (it keys them by their real path): those
// are hard links to `intl_from`'s copies when it is given, else copies. firebird.conf and
// databases.conf are the caller's.
void FillRoot(const fs::path& root, const fs::path& intl_from) {
  const fs::path system = SystemRoot();
  fs::create_directories(root / "intl");
  for (const auto& e : fs::directory_iterator(system)) {
    const fs::path name = e.path().filename();
    if (name == "firebird.conf" || name == "databases.conf" || name == "intl") continue;
    fs::create_symlink(e.path(), root / name);
  }
  for (const auto& e : fs::directory_iterator(system / "intl")) {
    const fs::path target = root / "intl" / e.path().filename();
    if (e.path().extension() != ".so") {
      fs::create_symlink(e.path(), target);
      continue;
    }
    std::error_code ec;
    if (!intl_from.empty()) fs::create_hard_link(intl_from / e.path().filename(), target, ec);
    if (intl_from.empty() || ec) fs::copy_file(e.path(), target);
  }
  std::ofstream(root / "databases.conf") << "# No aliases: databases are named by their path.\n";
}

std::string Conf(const fs::path& root, const std::string& address, int port) {
  std::string conf =
      "# A private server of one test: its own security database, address and port.\n"
      "ServerMode = Super\n"
      "SecurityDatabase = " +
      (root / kSecurityDb).string() + "\n";
  if (port > 0) {
    conf +=
        "RemoteBindAddress = " + address + "\nRemoteServicePort = " + std::to_string(port) + "\n";
  }
  return conf;
}

std::map<std::string, std::string> Environment(const fs::path& folder) {
  return {{"FIREBIRD", (folder / "root").string()},
          {"FIREBIRD_LOCK", (folder / "lock").string()},
          {"FIREBIRD_TMP", (folder / "tmp").string()}};
}

void MakeFolders(const fs::path& folder) {
  fs::create_directories(folder / "root");
  fs::create_directories(folder / "lock");
  fs::create_directories(folder / "tmp");
}

// The security database every server of this process starts from: made once by isql-fb
// through the embedded engine (the root it is given names the file as its own security
// database), with a SYSDBA of its own password. The folder goes when the process ends.
struct Template {
  fs::path folder;
  std::string password;
  std::string error;

  Template() {
    try {
      Make();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  ~Template() {
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }
  fs::path Root() const { return folder / "root"; }

 private:
  void Make() {
    if (!fs::exists(kIsql)) throw std::runtime_error(std::string(kIsql) + " is missing");
    folder = UniqueTempFolder("fbt");
    MakeFolders(folder);
    FillRoot(Root(), {});
    std::ofstream(Root() / "firebird.conf") << Conf(Root(), "", 0);
    password = RandomPassword();
    // The password goes to isql-fb in a file of the owner's, never on its command line.
    const fs::path script = folder / "make.sql";
    WritePrivateFile(script, "CREATE DATABASE " + SqlText((Root() / kSecurityDb).string()) +
                                 " USER 'SYSDBA';\n"
                                 "CREATE USER SYSDBA PASSWORD " +
                                 SqlText(password) +
                                 " USING PLUGIN Srp;\n"
                                 "COMMIT;\n");
    const fs::path output = folder / "isql.txt";
    ChildProcess isql({kIsql, "-b", "-q", "-i", script.string()}, Environment(folder), output);
    const int rc = isql.Wait(60s);
    fs::remove(script);
    if (rc != 0 || !fs::exists(Root() / kSecurityDb)) {
      throw std::runtime_error("isql-fb could not make a security database (status " +
                               std::to_string(rc) + "): " + ReadWholeFile(output));
    }
  }
};

const Template& SecurityTemplate() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  static Template t;
  if (!t.error.empty()) throw std::runtime_error(t.error);
  return t;
}

// A port nobody listens on now at `address`.
int FreePort(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  socklen_t len = sizeof a;
  const bool ok = ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
                  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free port on " + address);
  return ntohs(a.sin_port);
}

}  // namespace

FirebirdServer::FirebirdServer() : FirebirdServer(Options{}) {}

FirebirdServer::FirebirdServer(const Options& options) : address_(options.address) {
  // This process's own client settings (the tests' root, which keeps the machine's server
  // out of reach) are made before any thread of the test starts.
  IsolateFromMachineServer();
  orv::PrepareFirebird();
  if (!fs::exists(kServerBinary)) {
    throw std::runtime_error(std::string(kServerBinary) + " is missing (firebird3.0-server)");
  }
  const Template& t = SecurityTemplate();
  folder_ = UniqueTempFolder("fbs");
  root_ = folder_ / "root";
  try {
    MakeFolders(folder_);
    FillRoot(root_, t.Root() / "intl");
    fs::copy_file(t.Root() / kSecurityDb, root_ / kSecurityDb);
    fs::permissions(root_ / kSecurityDb, fs::perms::owner_read | fs::perms::owner_write);
    // A port found free may be taken before the server binds it: then another one.
    std::string why;
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      port_ = FreePort(address_);
      up = Launch(t.password, why);
    }
    if (!up) throw std::runtime_error("the Firebird server did not start: " + why);

    // A password of this server's own, set through the server itself.
    const std::string nueva = RandomPassword();
    orv::DbConnectParams p = Params(root_ / kSecurityDb);
    p.password = t.password;
    orv::DbConnection con = orv::DbConnection::Connect(p);
    con.Execute("ALTER USER SYSDBA PASSWORD " + SqlText(nueva) + " USING PLUGIN Srp");
    con.Close();
    password_ = nueva;
    WritePrivateFile(PasswordFile(), password_ + "\n");
  } catch (...) {
    Stop();
    std::error_code ec;
    fs::remove_all(folder_, ec);
    throw;
  }
}

FirebirdServer::~FirebirdServer() {
  Stop();
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

std::string FirebirdServer::Servidor() const {
  return address_ + "/" + std::to_string(port_);
}

std::string FirebirdServer::Database(const std::filesystem::path& file) const {
  return Servidor() + ":" + file.string();
}

orv::DbConnectParams FirebirdServer::Params(const std::filesystem::path& file) const {
  orv::DbConnectParams p;
  p.database = Database(file);
  p.user = "sysdba";
  p.password = password_;
  p.connect_timeout_s = 10;
  return p;
}

void FirebirdServer::ServeProgramFolder(const std::filesystem::path& program_folder) const {
  orv::SecretIniFile(program_folder / "_OrvServContactoGSM.cred")
      .Update([&](orv::IniDocument& doc) {
        doc.WriteString("bbdd", "servidor", Servidor());
        doc.WriteString("bbdd", "clave", password_);
      });
}

void FirebirdServer::WritePassword(const std::filesystem::path& credentials_file) const {
  orv::SecretIniFile(credentials_file).WriteString("bbdd", "clave", password_);
}

pid_t FirebirdServer::pid() const {
  return process_ ? process_->pid() : -1;
}

bool FirebirdServer::Running() {
  return process_ && process_->Running();
}

void FirebirdServer::Stop() {
  if (!process_) return;
  if (process_->Running()) {
    process_->Signal(SIGTERM);
    // Its shutdown takes a tenth of a second, but now and then Firebird 3's server does not
    // get through it (it was seen still waiting after half a minute): it is then killed.
    // Every commit is on disk by then (databases are written synchronously), as after a
    // crash of the machine's server.
    process_->Wait(kStopLimit);
    if (process_->Running()) {
      process_->Signal(SIGKILL);
      process_->Wait(10s);
    }
  }
  process_.reset();
}

void FirebirdServer::Start() {
  if (Running()) return;
  std::string why;
  if (!Launch(password_, why)) {
    throw std::runtime_error("the Firebird server did not start again on port " +
                             std::to_string(port_) + ": " + why);
  }
}

void FirebirdServer::WriteConf() const {
  std::ofstream(root_ / "firebird.conf", std::ios::trunc) << Conf(root_, address_, port_);
}

bool FirebirdServer::Launch(const std::string& login, std::string& why) {
  WriteConf();
  std::vector<std::string> argv;
  if (fs::exists(kSetpriv)) argv = {kSetpriv, "--pdeathsig", "KILL", "--"};
  argv.push_back(kServerBinary);
  const fs::path output = folder_ / "server.txt";
  process_ = std::make_unique<ChildProcess>(argv, Environment(folder_), output);

  orv::DbConnectParams p = Params(root_ / kSecurityDb);
  p.password = login;
  p.connect_timeout_s = 2;
  std::string last;
  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < end) {
    if (!process_->Running()) {
      why =
          "it ended (status " + std::to_string(process_->Wait(0ms)) + "): " + ReadWholeFile(output);
      process_.reset();
      return false;
    }
    try {
      orv::DbConnection::Connect(p).Close();
      return true;
    } catch (const std::exception& e) {
      last = e.what();
    }
    std::this_thread::sleep_for(20ms);
  }
  why = "no login on " + Servidor() + " within 10 s (" + last + ") " + ReadWholeFile(output);
  Stop();
  return false;
}

}  // namespace orv::test
