#include "demo/demo.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/firebird.h"
#include "common/ini_file.h"
#include "control_request.h"
#include "local_tls.h"
#include "platform/instance_lock.h"

namespace demo {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Also the stem of the service's files in the folder: the .ini, .cred and .dpr names are built
// from it, as the viewer's .ini is from kViewer.
constexpr char kService[] = "_OrvServContactoGSM";
constexpr char kViewer[] = "VisorEventos";
// Joined to kDominio with a dot this gives the host name put in the private hosts file,
// sdem.demo.orvalen.test; StartService writes the two parts separately into the service's
// configuration.
constexpr char kNserie[] = "sdem";
constexpr char kDominio[] = "demo.orvalen.test";
constexpr char kNamespace[] = "http://ardena.demo.orvalen.test/";
constexpr char kAlertTo[] = "operador@demo.orvalen.test";
constexpr char kSmtpUser[] = "alertas@demo.orvalen.test";
// Shared by both sides: StartService writes it as max_intentos, and Finished and ReadContacts
// judge a contact by it. The stub's plan in PlaceCallIfDue spells out one rejection per attempt,
// so a change here needs the same change there.
constexpr int kMaxAttempts = 3;
// The call whose contact the platform refuses until its attempts are used up.
constexpr size_t kRefusedCall = 4;
// Counted from started_, which Run sets before Prepare, so the time spent preparing and starting
// the other programs is part of it.
constexpr auto kConnectLimit = 120s;  // for all three terminals to be found
constexpr auto kMailGrace = 30s;      // for the alert once a contact's attempts are used up
// The longest a turn of Step waits when nothing happens; a stop request or output from the mail
// server cuts it short.
constexpr auto kTick = 250ms;

// One clock for the whole driver. Its Now() gives the wall time printed and compared with database
// timestamps; its Monotonic() serves limits and intervals, which a change of the system time must
// not move.
Clock& Time() {
  return orv::SystemClock();
}

// Local time of day, without the date: eight characters such as 15:04:05, which with the
// terminator fit the 16 bytes.
std::string Clock24(Clock::Wall t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// One line of the demonstration's account, with the time, written at once.
void Say(const std::string& text) {
  // Put together first and written in a single call, then flushed: standard output is buffered in
  // blocks when it goes to a file or a pipe, and the account would otherwise show up late.
  const std::string line = "[" + Clock24(Time().Now()) + "] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// For text that brings its own layout and line ends: the header, and the mail server's lines
// passed on as they came.
void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Cut to whole milliseconds and then shown with one decimal: 2.345678 s becomes 2345 ms and prints
// as "2.3 s".
std::string Seconds(Clock::Wall::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s",
                std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0);
  return buf;
}

// Fills up on the right to line up columns, so Pad("7", 4) gives "7" and three spaces; a longer
// text is left whole rather than cut.
std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// A file that cannot be opened reads as empty text, without an error. ReadRefusals relies on this
// for turns in which the stub's record does not exist yet.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written whole under a temporary name and then renamed: the service and the viewer may read
// these files at any moment. The temporary name is made anew, never opened through a link or
// over a file somebody put there.
void WriteFile(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  const fs::path tmp = path.string() + ".new";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0)
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, mode);
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
  fs::rename(tmp, path);
}

// The demonstration runs as root and writes configurations that root's programs read: a
// folder it is given must be root's own, closed to others, and not a link, as the descriptor
// opened on it says.
void RefuseOthersFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  const bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
                  (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok)
    throw std::runtime_error(folder.string() +
                             " is a link, belongs to another user or others may write in it: "
                             "give a folder of root's own (or none: a private one is made in "
                             "/tmp)");
}

// The alphabet leaves out I, O, l, 0 and 1, which are easily confused when read. The -1 keeps the
// array's closing null character out of the draw.
std::string RandomPassword() {
  std::random_device rd;
  static const char kChars[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string s;
  for (int i = 0; i < 24; ++i) s += kChars[rd() % (sizeof kChars - 1)];
  return s;
}

// One line to a control socket (the simulator's or the stub's) and its reply line.
std::string Control(const fs::path& socket_path, const std::string& line) {
  return tools::ControlRequest(socket_path, line);
}

// Callers of every kind, never the same twice: mobiles, landlines and foreign numbers.
std::string CallerNumber(int n) {
  static const char* kMobile[] = {"612", "655", "690", "633"};
  static const char* kLandline[] = {"91", "93", "96", "98"};
  static const char* kAbroad[] = {"+447700", "+336", "+49151", "+35191"};
  char digits[16];
  // The kind changes with every call and the prefix after each three: n = 1, 2, 3 give 612000001,
  // 910000002 and +447700000003, and n = 4 goes on with 655000004. Since n itself is in the
  // digits, numbers stay distinct, which ReadContacts needs to tell calls apart.
  const int k = (n - 1) / 3 % 4;
  switch ((n - 1) % 3) {
    case 0:
      std::snprintf(digits, sizeof digits, "%06d", n % 1000000);
      return kMobile[k] + std::string(digits);
    case 1:
      std::snprintf(digits, sizeof digits, "%07d", n % 10000000);
      return kLandline[k] + std::string(digits);
    default:
      std::snprintf(digits, sizeof digits, "%06d", n % 1000000);
      return kAbroad[k] + std::string(digits);
  }
}

// Waits (bounded) until `ready` holds or `child` has ended.
template <typename Pred>
bool WaitFor(Child& child, Pred ready, std::chrono::milliseconds limit) {
  // A monotonic deadline; `ready` is tried before the first sleep, so a condition that already
  // holds costs no wait.
  const auto end = Time().Monotonic() + limit;
  while (!ready()) {
    // Tried once more here because the condition may have come true between the last check and the
    // child's end or the deadline.
    if (!child.Running() || Time().Monotonic() >= end) return ready();
    Time().SleepFor(20ms);
  }
  return true;
}

// A loopback port nobody listens on right now.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// The ser2net program: the one named, or Debian's; empty when there is none to run.
fs::path FindSer2net(const fs::path& named) {
  if (!named.empty()) return ::access(named.c_str(), X_OK) == 0 ? named : fs::path();
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    const fs::path p = fs::path(dir) / "ser2net";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// The newest log of `prefix` ("COM3") in the service's logs/ folder, whole.
std::string NewestLog(const fs::path& logs, const std::string& prefix) {
  std::vector<fs::path> files;
  std::error_code ec;
  // For COM3 the name must end in "_COM3_log.txt", with at least one character before it.
  const std::string suffix = "_" + prefix + "_log.txt";
  for (const auto& e : fs::directory_iterator(logs, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      files.push_back(e.path());
  }
  // The normal case early on: the service may not have made its logs folder yet, which the error
  // code passed to the iterator turns into an empty listing.
  if (files.empty()) return {};
  // Newest here means last by name, not by modification time.
  std::sort(files.begin(), files.end());
  return ReadFile(files.back());
}

}  // namespace

Demo::Demo(Options options, int stop_fd) : options_(std::move(options)), stop_fd_(stop_fd) {
  terminals_.push_back({"COM3", "simcom", "600100200", nullptr, false, ""});
  terminals_.push_back({"COM4", "wavecom", "611200300", nullptr, false, ""});
  terminals_.push_back({"COM5", "telit", "622300400", nullptr, false, ""});
  // A loopback address of this run's own, so that port 80 is free on it.
  const unsigned pid = static_cast<unsigned>(::getpid());
  ip_ = "127.250." + std::to_string((pid / 254) % 256) + "." + std::to_string(pid % 254 + 1);
}

// After a finished Run this is a second StopAll; db_server_started_ was cleared by the first, so
// the database server script is not run again.
Demo::~Demo() {
  StopAll();
}

// Failures reach the end by two roads: an exception from any stage, or `failed` set by Step
// together with its false result. Both lead through the same StopAll and summary. A stop request
// during the main loop is not a failure and gives 0, whereas one that interrupts the database
// script arrives as an exception and gives 1.
int Demo::Run() {
  started_ = Time().Monotonic();
  bool failed = false;
  try {
    Prepare();
    PrintHeader();
    StartPeers();
    StartService();
    while (Step(failed)) {
    }
  } catch (const std::exception& e) {
    Say(std::string("error: ") + e.what());
    failed = true;
  }
  Say("stopping...");
  // Before the counts and before the folder goes: the service writes in that folder, and the last
  // mails are counted while the mail server is being stopped.
  StopAll();
  int stored = 0, uploaded = 0;
  for (const Call& c : calls_) {
    stored += c.stored;
    uploaded += c.uploaded;
  }
  std::error_code ec;
  // folder_ is still empty when Prepare threw before choosing one; there is then nothing to keep
  // or remove.
  if (failed && !folder_.empty()) {
    Say("the program folder is kept for a look at what happened: " + folder_.string());
  } else if (!options_.keep && !folder_.empty()) {
    // A folder that was there beforehand loses its contents but stays itself, since made_folder_
    // is false for it.
    if (made_folder_) {
      fs::remove_all(folder_, ec);
    } else {
      for (const auto& e : fs::directory_iterator(folder_, ec)) fs::remove_all(e.path(), ec);
    }
  } else if (!folder_.empty()) {
    Say("program folder kept: " + folder_.string());
  }
  Say("summary: calls " + std::to_string(calls_.size()) + ", stored " + std::to_string(stored) +
      ", uploaded " + std::to_string(uploaded) + ", mails " + std::to_string(mails_));
  return failed ? 1 : 0;
}

void Demo::Prepare() {
  if (options_.bin.empty()) options_.bin = fs::read_symlink("/proc/self/exe").parent_path();
  std::vector<std::string> needed = {kService, "gsm_simulator", "m2m_stub"};
  if (options_.viewer) needed.push_back(kViewer);
  for (const std::string& p : needed)
    if (::access((options_.bin / p).c_str(), X_OK) != 0)
      throw std::runtime_error("no program " + (options_.bin / p).string() +
                               " (build it, or name its folder with --bin)");
  if (::access(options_.smtp_script.c_str(), R_OK) != 0)
    throw std::runtime_error("no mail server script " + options_.smtp_script.string());
  if (::access("/usr/bin/python3", X_OK) != 0)
    throw std::runtime_error("/usr/bin/python3 is missing (scripts/install-deps installs it)");
  if (::access(options_.db_server.c_str(), X_OK) != 0)
    throw std::runtime_error("no database server script " + options_.db_server.string());
  if (options_.network) ser2net_program_ = FindSer2net(options_.ser2net);

  if (options_.folder.empty()) {
    std::string templ = "/tmp/orv-demo-XXXXXX";
    if (!::mkdtemp(templ.data()))
      throw std::runtime_error(std::string("cannot make a folder in /tmp: ") +
                               std::strerror(errno));
    folder_ = templ;
    made_folder_ = true;
  } else {
    const fs::path folder = fs::absolute(options_.folder).lexically_normal();
    std::error_code ec;
    if (fs::exists(folder, ec)) {
      // A service runs there (another demonstration's, say): nothing of it is touched.
      if (orv::InstanceRunning(folder)) {
        const long pid = orv::InstanceHolder(folder);
        throw std::runtime_error(
            "a service is running in " + folder.string() +
            (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string()) +
            "; stop it first (Ctrl-C in the terminal of the demonstration that started it)");
      }
      // Never someone's folder with files in it: it is emptied at the end.
      if (!fs::is_directory(folder, ec) || !fs::is_empty(folder, ec))
        throw std::runtime_error(folder.string() + " is not an empty folder");
      RefuseOthersFolder(folder);
    } else {
      fs::create_directories(folder);
      made_folder_ = true;
    }
    folder_ = folder;
  }
  fs::create_directories(Work() / "smtp" / "mails");
  // The control sockets live in the folder: their paths must fit a socket address.
  if ((Work() / "com3.sock").string().size() >= sizeof(sockaddr_un{}.sun_path))
    throw std::runtime_error("the folder's path is too long for its control sockets");

  // Both programs in the folder: the viewer's default data.fdb is then the service's.
  fs::copy_file(options_.bin / kService, folder_ / kService);
  if (::access((options_.bin / kViewer).c_str(), X_OK) == 0)
    fs::copy_file(options_.bin / kViewer, folder_ / kViewer);

  MakeCertificates();
  smtp_password_ = RandomPassword();
  WriteFile(Work() / "smtp" / "password", smtp_password_ + "\n", 0600);
  // The marker lets a TELIT terminal be used (and keeps the service from mailing its start
  // and stop).
  WriteFile(folder_ / (std::string(kService) + ".dpr"), "");
  WriteFile(
      folder_ / (std::string(kService) + ".cred"),
      "[smtp]\nclave=" + smtp_password_ + "\n[bbdd]\nservidor=\nusuario=sysdba\nclave=masterkey\n",
      0600);
  WriteFile(folder_ / (std::string(kViewer) + ".ini"),
            "[general]\nservidor=localhost\nruta_datos=data.fdb\nhoras_refresco=8\n");
  // Only the installation's name resolves, to the stub; the machine's /etc/hosts stays as is.
  WriteFile(Work() / "hosts",
            "127.0.0.1 localhost\n" + ip_ + " " + kNserie + "." + kDominio + "\n");
  UseDbServer();
}

void Demo::UseDbServer() {
  // This driver reads data.fdb while the service writes it, and so may the viewer: programs
  // that share one file meet in the machine's Firebird server (the embedded engine holds a
  // file for one process alone). One that runs already is used and left running.
  const bool running = RunDbServer({"status"}, true) == 0;
  // Until db_server_started_ is set further down, StopAll leaves the server alone; each failing
  // path here therefore has to stop a server that was not running before.
  int rc = -1;
  try {
    // May be interrupted by a stop request. The clean-up calls below may not: the request is still
    // pending on stop_fd_, and an interruptible run would end at once.
    rc = RunDbServer({"start", "--folder", folder_.string()}, true);
  } catch (...) {
    // Stopped half-way: a server started for nothing does not stay.
    if (!running && RunDbServer({"status"}, false) == 0) RunDbServer({"stop"}, false);
    throw;
  }
  if (rc != 0) {
    if (!running && RunDbServer({"status"}, false) == 0) RunDbServer({"stop"}, false);
    throw std::runtime_error("the machine's Firebird server could not be set up for " +
                             folder_.string() + "; see " + Output("db_server").string());
  }
  // Set only after a successful start, and only for a server this run brought up; from here on
  // StopDbServer is in charge of it.
  db_server_started_ = !running;
  // The server's password, which the script has written for both programs.
  const auto clave =
      orv::SecretIniFile(folder_ / (std::string(kService) + ".cred")).Load().Get("bbdd", "clave");
  if (!clave) throw std::runtime_error("the database password is missing from the folder");
  db_password_ = *clave;
}

// Returns the script's own exit status, or -1 when it was ended by a signal or overran its time.
// Its output goes to db_server.txt in the work folder.
int Demo::RunDbServer(const std::vector<std::string>& args, bool interruptible) {
  std::vector<std::string> argv{options_.db_server.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child script("database server script", argv, Output("db_server"));
  // Installing the server may take minutes; a stop request ends the wait.
  const auto end = Time().Monotonic() + 120s;
  while (script.Running()) {
    if (interruptible) {
      // The poll is also the pause between two looks at the script: 100 ms without a request, and
      // no wait at all with one.
      pollfd p{stop_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        script.Stop(10s);
        throw std::runtime_error("stopped while the database server script ran");
      }
    } else if (Time().Monotonic() >= end) {
      script.Stop(10s);
      Say("the database server script did not end in time; see " + Output("db_server").string());
      return -1;
    } else {
      Time().SleepFor(100ms);
    }
  }
  // ExitStatus() is the raw wait status, so it has to be taken apart: a script that exits with 4
  // gives 4 here.
  return WIFEXITED(script.ExitStatus()) ? WEXITSTATUS(script.ExitStatus()) : -1;
}

void Demo::StopDbServer() {
  if (!db_server_started_) return;
  // Cleared before the script runs, so a second StopAll does not try again, whatever the outcome.
  db_server_started_ = false;
  // Another program may have come to use it meanwhile (a second demonstration, say).
  const int rc = RunDbServer({"stop", "--if-unused"}, false);
  // 0 is taken as stopped and 4 as still in use by others; neither the latter nor any other status
  // changes the driver's exit status.
  if (rc == 0) {
    Say("the Firebird server started for the demonstration is stopped");
  } else if (rc == 4) {
    Say("the Firebird server is left running: other programs use it (scripts/db-server stop)");
  } else {
    Say("the Firebird server could not be stopped; see " + Output("db_server").string());
  }
}

void Demo::MakeCertificates() {
  // A throw-away authority, trusted by the service through [smtp] ca_fichero, and the
  // server's certificate for 127.0.0.1 signed by it.
  const fs::path dir = Work() / "smtp";
  tools::MakeServerCertificate(dir, tools::MakeAuthority(dir, "ca", "Orvalen demonstration CA", 30),
                               30);
}

void Demo::PrintHeader() const {
  std::string terms;
  for (size_t i = 0; i < terminals_.size(); ++i) {
    const Terminal& t = terminals_[i];
    std::string maker = t.maker;
    std::transform(maker.begin(), maker.end(), maker.begin(), ::toupper);
    terms += (terms.empty() ? "" : ", ") + t.port + " " + maker + " " + t.own_number;
    if (i == 0 && !ser2net_program_.empty()) terms += " through ser2net";
  }
  Print(
      "Orvalen Sonarel GSM demonstration\n"
      "  program folder  " +
      folder_.string() + (options_.keep ? " (kept at the end)" : " (removed at the end)") +
      "\n"
      "  terminals       " +
      terms +
      " (simulated)\n"
      "  platform        stub at " +
      ip_ + ":80, reached as " + kNserie + "." + kDominio +
      " (ARDENA profile)\n"
      "  mail            local server on 127.0.0.1 (TLS, login checked), alerts to " +
      kAlertTo +
      "\n"
      "  database        data.fdb in the folder, through the machine's Firebird server (" +
      (db_server_started_ ? "started now, stopped at the end" : "running already, left running") +
      ")\n"
      "  calls           every " +
      std::to_string(options_.interval_s) + " s, " +
      (options_.calls > 0 ? std::to_string(options_.calls) + " in all" : "until Ctrl-C") +
      "; the platform refuses call " + std::to_string(kRefusedCall) + " until its " +
      std::to_string(kMaxAttempts) +
      " attempts are used up\n"
      "  The development marker _OrvServContactoGSM.dpr is in the folder: it lets the TELIT\n"
      "  terminal be used, and it silences the service's start and stop mails.\n"
      "  Ctrl-C stops everything.\n");
  if (options_.network && ser2net_program_.empty())
    Print(
        "  --network: ser2net is not installed, so every terminal is local this time. To see one\n"
        "  on the network: sudo apt-get install ser2net (or scripts/install-deps), then run the\n"
        "  demonstration again with --network.\n");
}

void Demo::StartPeers() {
  const fs::path smtp_dir = Work() / "smtp";
  smtp_ = std::make_unique<Child>(
      "mail server",
      std::vector<std::string>{
          "/usr/bin/python3", options_.smtp_script.string(), "--ready",
          (smtp_dir / "ready").string(), "--out", (smtp_dir / "mails").string(), "--cert",
          (smtp_dir / "server.pem").string(), "--key", (smtp_dir / "server.key").string(), "--user",
          kSmtpUser, "--password-file", (smtp_dir / "password").string(), "--print"},
      Output("smtp_server"), true);
  if (!WaitFor(
          *smtp_, [&] { return fs::exists(smtp_dir / "ready"); }, 20s))
    throw std::runtime_error("the mail server did not start; see " +
                             Output("smtp_server").string());
  smtp_port_ = std::stoi(ReadFile(smtp_dir / "ready"));

  stub_ = std::make_unique<Child>(
      "platform stub",
      std::vector<std::string>{(options_.bin / "m2m_stub").string(), "--listen", ip_ + ":80",
                               "--namespace", kNamespace, "--record", (Work() / "m2m.tsv").string(),
                               "--ready-file", (Work() / "m2m.ready").string(), "--control",
                               (Work() / "m2m.sock").string(), "--die-with-parent"},
      Output("m2m_stub"));
  if (!WaitFor(
          *stub_, [&] { return fs::exists(Work() / "m2m.ready"); }, 10s))
    throw std::runtime_error("the platform stub did not start; see " + Output("m2m_stub").string());

  for (Terminal& t : terminals_) {
    std::string lower = t.port;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const fs::path link = Work() / lower, sock = Work() / (lower + ".sock");
    t.sim = std::make_unique<Child>(
        t.port + " terminal",
        std::vector<std::string>{(options_.bin / "gsm_simulator").string(), "--maker", t.maker,
                                 "--own-number", t.own_number, "--link", link.string(), "--control",
                                 sock.string(), "--die-with-parent"},
        Output("gsm_simulator_" + lower));
    if (!WaitFor(
            *t.sim, [&] { return fs::exists(link) && fs::exists(sock); }, 10s))
      throw std::runtime_error("the simulated terminal " + t.port + " did not start; see " +
                               Output("gsm_simulator_" + lower).string());
  }
  Say("mail server on 127.0.0.1:" + std::to_string(smtp_port_) + ", platform stub on " + ip_ +
      ":80, three terminals ready");
  if (!ser2net_program_.empty()) StartSer2net();
}

void Demo::StartSer2net() {
  // A ser2net of the demonstration's own, with its configuration in the demonstration's folder:
  // the machine's ser2net and its /etc/ser2net.yaml are never touched. Its accepter is the one
  // README's "Terminals on the network" shows, on loopback.
  Terminal& t = terminals_.front();
  std::string lower = t.port;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  const fs::path dir = Work() / "ser2net";
  fs::create_directories(dir);
  const int port = FreeLoopbackPort();
  if (port == 0) throw std::runtime_error("no free loopback port for ser2net");
  const std::string config = "connection: &" + lower +
                             "\n  accepter: telnet(rfc2217),tcp,127.0.0.1," + std::to_string(port) +
                             "\n  connector: serialdev," + fs::canonical(Work() / lower).string() +
                             ",115200n81,local\n";
  WriteFile(dir / "ser2net.yaml", config);
  // In the foreground, without a UUCP lock, its pid file in its folder.
  ser2net_ =
      std::make_unique<Child>("ser2net",
                              std::vector<std::string>{ser2net_program_.string(), "-n", "-d", "-u",
                                                       "-P", (dir / "ser2net.pid").string(), "-c",
                                                       (dir / "ser2net.yaml").string()},
                              Output("ser2net"));
  // Asked of the kernel: a connection made to find out would make ser2net open the line.
  if (!WaitFor(
          *ser2net_, [&] { return orv::TcpPortListens(port).value_or(false); }, 10s))
    throw std::runtime_error("ser2net did not start; see " + Output("ser2net").string());
  t.url = "rfc2217://127.0.0.1:" + std::to_string(port);
  Say(t.port + " is a terminal on the network: the service reaches it at " + t.url +
      ", through a ser2net of this demonstration's own (" + (dir / "ser2net.yaml").string() + ")");
}

void Demo::StartService() {
  std::string puertos;
  for (const Terminal& t : terminals_) {
    std::string lower = t.port;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    puertos += t.port + "=" + (t.url.empty() ? (Work() / lower).string() : t.url) + "\n";
  }
  WriteFile(
      folder_ / (std::string(kService) + ".ini"),
      std::string("[general]\nnserie=") + kNserie + "\nemail=" + kAlertTo +
          "\n[web]\ndominio=" + kDominio + "\nip_ardena=" + ip_ + "\nns_ardena=" + kNamespace +
          "\n[envio]\nmax_intentos=" + std::to_string(kMaxAttempts) + "\n[puertos]\n" + puertos);
  // Where the mail goes is kept with its password, in the file only the service reads.
  orv::SecretIniFile(folder_ / (std::string(kService) + ".cred"))
      .Update([&](orv::IniDocument& cred) {
        cred.WriteString("smtp", "servidor", "127.0.0.1");
        cred.WriteString("smtp", "puerto", std::to_string(smtp_port_));
        cred.WriteString("smtp", "usuario", kSmtpUser);
        cred.WriteString("smtp", "ca_fichero", (Work() / "smtp" / "ca.pem").string());
      });
  // The service resolves the installation's name through hosts of its own: a private mount
  // namespace where that file stands over /etc/hosts. The paths travel as the shell's
  // arguments, never inside its script.
  service_ = std::make_unique<Child>(
      "service",
      std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                               "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                               (Work() / "hosts").string(), (folder_ / kService).string()},
      Output("service"));
  Say("service started; waiting for the terminals (the service searches its ports first)");
}

// Called once, when all the terminals are connected. A viewer that cannot be started is only
// reported: viewer_ stays null and the run goes on.
void Demo::StartViewer() {
  try {
    viewer_ = std::make_unique<Child>(
        "viewer", std::vector<std::string>{(folder_ / kViewer).string()}, Output("viewer"));
    Say("viewer opened (closing it does not stop the demonstration)");
  } catch (const std::exception& e) {
    Say(std::string("the viewer could not be opened: ") + e.what());
  }
}

bool Demo::Step(bool& failed) {
  std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}};
  // After the mail server's end its descriptor is closed and left out; otherwise the hang-up would
  // wake every poll at once and the loop would spin.
  if (smtp_ && smtp_->stdout_fd() >= 0) fds.push_back({smtp_->stdout_fd(), POLLIN, 0});
  const int r = ::poll(fds.data(), fds.size(), static_cast<int>(kTick.count()));
  // The stop request has first say. A timeout or a failed poll simply goes on with an ordinary
  // turn.
  if (r > 0 && (fds[0].revents & POLLIN)) return false;
  // The stub records a refusal before it answers, and the service mails only after that
  // answer: read in this order, a refusal is told before the mail and the end it leads to.
  ReadRefusals();
  ReadMailServer(false);

  // Checked in each turn, also while the terminals are still connecting, since nothing further can
  // happen without the service.
  if (!service_->Running()) {
    Say("the service ended (" + service_->Ending() + "); its logs are in " +
        (folder_ / "logs").string());
    failed = true;
    return false;
  }
  // viewer_gone_ makes this a single message.
  if (viewer_ && !viewer_gone_ && !viewer_->Running()) {
    viewer_gone_ = true;
    Say("the viewer was closed; the demonstration goes on");
  }
  // Until every terminal is connected no call is placed and no contact is read; CheckConnections
  // sets calling_ when that changes.
  if (!calling_) {
    CheckConnections(failed);
    return !failed;
  }
  // Before placing a call, because PlaceCallIfDue decides by the uploads and ends found here.
  ReadContacts();
  PlaceCallIfDue();

  // Both conditions are needed: all_of alone would also hold while calls are still to be placed.
  // It comes before the deadline, so calls that finish in the last turn count as a success.
  if (options_.calls > 0 && calls_.size() == static_cast<size_t>(options_.calls)) {
    if (std::all_of(calls_.begin(), calls_.end(), [&](const Call& c) { return Finished(c); })) {
      Say("all " + std::to_string(options_.calls) + " calls have reached their end");
      return false;
    }
  }
  if (options_.calls > 0 && Time().Monotonic() > calls_deadline_) {
    Say("not every call reached its end in time");
    failed = true;
    return false;
  }
  return true;
}

void Demo::CheckConnections(bool& failed) {
  bool all = true;
  for (Terminal& t : terminals_) {
    if (t.connected) continue;
    const std::string log = NewestLog(folder_ / "logs", t.port);
    const std::string mark = "[2] TERMINAL CONECTADO. ";
    const size_t at = log.find(mark);
    if (at == std::string::npos) {
      all = false;
      continue;
    }
    size_t end = log.find_first_of("\r\n", at);
    if (end == std::string::npos) end = log.size();
    std::string maker = t.maker;
    std::transform(maker.begin(), maker.end(), maker.begin(), ::toupper);
    t.connected = true;
    Say(t.port + "  " + Pad(maker, 8) +
        " terminal connected: " + log.substr(at + mark.size(), end - at - mark.size()) + " (" +
        Seconds(Time().Monotonic() - started_) + " after the start" +
        (t.url.empty() ? "" : ", on the network through ser2net") + ")");
  }
  if (all) {
    calling_ = true;
    next_call_ = Time().Monotonic();
    // Every call's journey is bounded: ring, store, a few send batches, the alert.
    if (options_.calls > 0)
      calls_deadline_ =
          Time().Monotonic() + std::chrono::seconds(options_.calls * options_.interval_s) + 180s;
    if (options_.viewer) StartViewer();
    return;
  }
  if (Time().Monotonic() - started_ > kConnectLimit) {
    for (const Terminal& t : terminals_)
      if (!t.connected)
        Say(t.port + " did not connect; see its log in " + (folder_ / "logs").string());
    failed = true;
  }
}

bool Demo::EarlierCallsUploaded(size_t before) const {
  // `before` is the 1-based number of a call not yet placed: for 4 the indices 0, 1 and 2 are
  // checked. A call that was given up does not count as uploaded.
  for (size_t i = 0; i + 1 < before && i < calls_.size(); ++i)
    if (!calls_[i].uploaded) return false;
  return true;
}

// Using up the attempts is not enough: given_up follows once ReadContacts has seen the alert or
// waited long enough for it, so a run does not end before that is told.
bool Demo::Finished(const Call& c) const {
  if (c.uploaded) return true;
  if (c.attempts < kMaxAttempts) return false;
  return c.given_up;
}

// A call that is due but held back leaves next_call_ untouched, so it is tried again in each turn
// until its condition holds.
void Demo::PlaceCallIfDue() {
  if (options_.calls > 0 && calls_.size() >= static_cast<size_t>(options_.calls)) return;
  const auto now = Time().Monotonic();
  if (now < next_call_) return;
  const size_t n = calls_.size() + 1;
  // While the refused contact is being retried no other call is placed: it would take the
  // refusals meant for it (a batch sends the oldest contacts first).
  if (refused_call_ != 0 && !Finished(calls_[refused_call_ - 1])) return;
  if (n == kRefusedCall) {
    if (!EarlierCallsUploaded(n)) return;  // so that the refusals reach this one only
    // One rejection for each of the kMaxAttempts attempts. The plan is set before the ring, so
    // that it is in force when the contact's first upload comes.
    const std::string reply = Control(Work() / "m2m.sock", "plan reject:0,reject:0,reject:0");
    if (reply != "OK") throw std::runtime_error("the platform stub refused the plan: " + reply);
    refused_call_ = n;
    Say("the platform will refuse the next contact " + std::to_string(kMaxAttempts) + " times");
  }
  // Terminals take turns: call 1 on COM3, 2 on COM4, 3 on COM5 and 4 on COM3 again.
  Terminal& t = terminals_[(n - 1) % terminals_.size()];
  std::string lower = t.port;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  Call c;
  c.n = static_cast<int>(n);
  c.port = t.port;
  c.number = CallerNumber(c.n);
  // Taken before the command is sent, so the delays reported later include the terminal's own
  // handling of the call.
  c.ring = Time().Now();
  const std::string reply = Control(Work() / (lower + ".sock"), "ring " + c.number + " clip");
  if (reply.rfind("OK", 0) != 0)
    throw std::runtime_error("the terminal " + t.port + " refused the call: " + reply);
  // Recorded only once the terminal has accepted it, so calls_ has no entry for a call that did
  // not ring.
  calls_.push_back(c);
  Say("call " + std::to_string(n) + " rings on " + t.port + " from " + c.number);
  // Counted from this call rather than from when it was due: after the pause for the refused
  // contact, calls resume at the usual pace instead of in a burst.
  next_call_ = now + std::chrono::seconds(options_.interval_s);
}

// Reads the whole table each turn and tells only what changed, using the flags in each Call. A
// contact stored and uploaded between two turns gets both lines in the same turn.
void Demo::ReadContacts() {
  if (calls_.empty()) return;
  std::vector<orv::DbRow> rows;
  try {
    if (!db_) {
      orv::DbConnectParams p;
      p.database = (folder_ / "data.fdb").string();
      p.password = db_password_;
      // The connection is kept from turn to turn and opened again only after an error has dropped
      // it.
      db_ = orv::DbConnection::Connect(p);
    }
    rows =
        db_->Query("select id, puerto, tel, fh, web, idweb, intentos from contactos order by id");
  } catch (const orv::DbError&) {
    db_.reset();  // not made yet, or busy: tried again at the next turn
    return;
  }
  for (const orv::DbRow& row : rows) {
    if (orv::IsNull(row[2])) continue;
    const std::string tel = orv::AsString(row[2]);
    auto it =
        std::find_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.number == tel; });
    // A contact from a number the driver did not use is left out of the account.
    if (it == calls_.end()) continue;
    Call& c = *it;
    c.id = orv::AsInt64(row[0]);
    c.attempts = orv::AsInt64(row[6]);
    const std::string who = "ID " + Pad(std::to_string(c.id), 4) + " " +
                            Pad(orv::AsString(row[1]), 5) + " " + Pad(tel, 14);
    const auto to_row = orv::WallFromTimestamp(orv::AsTimestamp(row[3])) - c.ring;
    if (!c.stored) {
      c.stored = true;
      Say("stored    " + who + " " + Seconds(to_row) + " after the ring");
    }
    // The upload time in `web` is what marks a contact as uploaded; while it is null the attempts
    // below are looked at instead.
    if (!c.uploaded && !orv::IsNull(row[4])) {
      c.uploaded = true;
      const auto to_web = orv::WallFromTimestamp(orv::AsTimestamp(row[4])) - c.ring;
      Say("uploaded  " + who + " IDWEB " + std::to_string(orv::AsInt64(row[5])) + ", stored " +
          Seconds(to_row) + " and uploaded " + Seconds(to_web) + " after the ring");
    }
    if (!c.uploaded && !c.given_up && c.attempts >= kMaxAttempts) {
      const auto now = Time().Monotonic();
      // A default value means not seen used up yet, so the grace starts at the first sighting and
      // is not renewed by later turns.
      if (c.used_up_since == Clock::Mono{}) c.used_up_since = now;
      const bool mailed = alerted_ids_.count(c.id) > 0;
      // For the refused call the end waits until as many refusals have been told as attempts were
      // made, keeping the printed order right; other calls have none to wait for.
      const bool told = static_cast<size_t>(c.n) != refused_call_ || c.refusals >= c.attempts;
      // With 3 attempts used, 3 refusals told and the alert in, call 4 is given up at once;
      // lacking either, it is given up after more than 30 s, and the line says whether the mail
      // came.
      if ((mailed && told) || now - c.used_up_since > kMailGrace) {
        c.given_up = true;
        Say("given up  " + who + " refused " + std::to_string(c.attempts) +
            " times, attempts used up: " + (mailed ? "alert mailed" : "no alert mail arrived"));
      }
    }
  }
}

// The stub's record: one tab-separated line per request; field 10 is the caller, field 12
// the answer given ("reject:0" for a refusal).
void Demo::ReadRefusals() {
  // The second condition keeps the index below within calls_, for the refused call is named before
  // its entry is added.
  if (refused_call_ == 0 || refused_call_ > calls_.size()) return;
  Call& c = calls_[refused_call_ - 1];
  if (c.uploaded || c.refusals >= kMaxAttempts) return;
  // The record is read whole and counted from zero each time, so no file position has to be kept
  // between turns.
  std::istringstream in(ReadFile(Work() / "m2m.tsv"));
  int refusals = 0;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    // Indices start at 0, so a line needs at least 13 fields. One still being written falls short
    // or lacks the answer, and is counted in a later turn.
    if (f.size() > 12 && f[10] == c.number && f[12].rfind("reject", 0) == 0) ++refusals;
  }
  // Tells just the new ones: with 1 told and 3 in the record, attempts 2 and 3 are printed.
  for (; c.refusals < refusals; ++c.refusals)
    Say("refused   attempt " + std::to_string(c.refusals + 1) + " of " +
        std::to_string(kMaxAttempts) + " for call " + std::to_string(c.n) + " from " + c.number +
        " (the platform answered 0)");
}

// Step calls this each turn whether or not output is waiting, so the pipe's reading end must be
// non-blocking: a read with nothing to give has to fail and return here. With `until_end` it goes
// on until the server closes the pipe, or gives up at the first empty read after 3 s.
void Demo::ReadMailServer(bool until_end) {
  if (!smtp_ || smtp_->stdout_fd() < 0) return;
  const auto end = Time().Monotonic() + 3s;
  for (;;) {
    char buf[4096];
    const ssize_t n = ::read(smtp_->stdout_fd(), buf, sizeof buf);
    if (n > 0) {
      smtp_buffer_.append(buf, static_cast<size_t>(n));
      // A read may end in the middle of a line. Complete lines are handed on and the rest stays in
      // smtp_buffer_ for the next read, even if that is in a later turn.
      for (size_t nl; (nl = smtp_buffer_.find('\n')) != std::string::npos;) {
        MailLine(smtp_buffer_.substr(0, nl));
        smtp_buffer_.erase(0, nl + 1);
      }
      continue;
    }
    if (n == 0) {  // the server has ended
      // A last line without a line break is still worth handing on, as no more will follow.
      if (!smtp_buffer_.empty()) MailLine(smtp_buffer_);
      smtp_buffer_.clear();
      smtp_->CloseStdout();
      return;
    }
    if (errno == EINTR) continue;
    if (!until_end || Time().Monotonic() >= end) return;
    pollfd p{smtp_->stdout_fd(), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
}

void Demo::MailLine(const std::string& line) {
  Print(line + "\n");
  if (line.rfind("mail: ", 0) == 0) ++mails_;
  // A line containing "con ID 17" puts 17 in alerted_ids_, where ReadContacts looks up the
  // contact's ID. Every line is searched, not just those counted as mails.
  static const std::regex kGivenUp("con ID ([0-9]+)");
  std::smatch m;
  if (std::regex_search(line, m, kGivenUp)) alerted_ids_.insert(std::stoll(m[1].str()));
}

void Demo::StopAll() {
  // The service first: it hangs up its terminals and may still mail. Then the rest.
  if (service_) service_->Stop(30s);
  if (viewer_) viewer_->Stop(5s);
  if (ser2net_) ser2net_->Stop(5s);
  for (Terminal& t : terminals_)
    if (t.sim) t.sim->Stop(5s);
  if (stub_) stub_->Stop(5s);
  if (smtp_) {
    smtp_->Signal(SIGTERM);
    ReadMailServer(true);  // what it printed up to its end
    smtp_->Stop(5s);
  }
  db_.reset();
  StopDbServer();
}

}  // namespace demo
