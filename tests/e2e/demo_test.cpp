// The demonstration driver (orv_demo) end to end: the real service, simulators, platform stub
// and mail server it starts, what it prints about them, and that nothing outlives it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/child_process.h"
#include "support/machine_server.h"
#include "support/program_folder.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using orv::test::ChildProcess;
using orv::test::ReadWholeFile;
using orv::test::WaitUntil;
using testing::HasSubstr;

namespace fs = std::filesystem;

// A final newline adds no empty entry: "a\nb" and "a\nb\n" both give two lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> r;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) r.push_back(l);
  return r;
}

// The processes now running: pid -> command line (arguments joined by spaces).
std::map<pid_t, std::string> Processes() {
  std::map<pid_t, std::string> r;
  // With the error code given, a /proc that cannot be opened yields an empty map instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // /proc also holds entries that are not processes, such as "meminfo". Letting through
    // all-digit names alone also keeps std::stoi below from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = ReadWholeFile(e.path() / "cmdline");
    // The kernel separates the arguments in cmdline with NUL bytes.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    r[std::stoi(name)] = cmd;
  }
  return r;
}

// The children of `parent` now (from /proc/PID/stat: "pid (comm) state ppid ...").
std::set<pid_t> ChildrenOf(pid_t parent) {
  std::set<pid_t> r;
  for (const auto& [pid, cmd] : Processes()) {
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself hold spaces and parentheses, so the last ")" is the one that
    // closes it: in "12 (a) b) S 7" the rest is " S 7", which gives parent 7. A text without one
    // is skipped.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) r.insert(pid);
  }
  return r;
}

class DemoTest : public testing::Test {
 protected:
  DemoTest() : dir_(orv::test::UniqueTempFolder("demo")) {
    // The machine's Firebird server runs as its own user and must reach the demo's folder.
    fs::permissions(dir_, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  }
  ~DemoTest() override {
    demo_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Not created by the fixture, so that its absence after a run shows that the driver removed it
  // or did not make it.
  fs::path Folder() const { return dir_ / "programa"; }
  fs::path OutputFile() const { return dir_ / "out.txt"; }
  std::string Output() const { return ReadWholeFile(OutputFile()); }

  void Start(std::vector<std::string> args) {
    args.insert(args.begin(), ORV_DEMO_BINARY);
    demo_ = std::make_unique<ChildProcess>(args, programs_.Environment(), OutputFile());
  }
  // On the tests' build of the service, with its short periods.
  void StartOn(std::vector<std::string> args) {
    args.insert(args.end(), {"--no-viewer", "--folder", Folder().string(), "--bin",
                             programs_.Folder().string()});
    Start(std::move(args));
  }

  // Processes whose command line names the demonstration's folder.
  std::vector<std::string> LeftInFolder() const {
    std::vector<std::string> r;
    for (const auto& [pid, cmd] : Processes())
      if (cmd.find(Folder().string()) != std::string::npos) r.push_back(cmd);
    return r;
  }

  // First: the machine's server is put back as it was after everything else has gone.
  const orv::test::MachineServerRestorer machine_server_;
  fs::path dir_;
  const orv::test::DemoPrograms programs_{ORV_DEMO_BINARY};
  std::unique_ptr<ChildProcess> demo_;
};

TEST_F(DemoTest, FourCallsAreStoredThreeUploadedAndTheRefusedOneIsMailed) {
  StartOn({"--calls", "4", "--interval", "2"});
  // Waiting for the exit first means the output is complete when it is read.
  ASSERT_EQ(demo_->Wait(240s), 0) << Output();
  const std::string out = Output();
  const auto lines = Lines(out);

  // The calls: round robin over the three terminals, each from a number of its own.
  static const std::regex ring(R"(\] call (\d) rings on (COM\d) from (\S+)$)");
  std::vector<std::string> numbers, ports;
  for (const auto& l : lines) {
    std::smatch m;
    if (std::regex_search(l, m, ring)) {
      // `numbers` grows after this check, so the first ring must be call 1, the second call 2, and
      // so on without gaps.
      EXPECT_EQ(m[1].str(), std::to_string(numbers.size() + 1)) << l;
      ports.push_back(m[2]);
      numbers.push_back(m[3]);
    }
  }
  ASSERT_EQ(numbers.size(), 4u) << out;
  EXPECT_EQ(ports, (std::vector<std::string>{"COM3", "COM4", "COM5", "COM3"}));
  EXPECT_EQ(std::set<std::string>(numbers.begin(), numbers.end()).size(), 4u);
  EXPECT_TRUE(std::any_of(numbers.begin(), numbers.end(), [](const std::string& n) {
    return n[0] == '+';
  })) << "an international caller is among them";

  // One "stored" line for every call, one "uploaded" with an IDWEB for all but the fourth,
  // whose three refusals and given-up line come instead.
  std::set<std::string> idwebs;
  std::string refused_id;
  for (size_t i = 0; i < numbers.size(); ++i) {
    // The "+" of an international number must be escaped, or the pattern would take it as a
    // repetition: "+34600" becomes "\+34600". The numbers were checked to be distinct, so a line
    // counts for one call.
    const std::regex stored(R"(\] stored    ID (\d+) +)" + ports[i] + " +" +
                            std::regex_replace(numbers[i], std::regex(R"(\+)"), R"(\+)") +
                            R"( +\d+\.\d s after the ring$)");
    const std::regex uploaded(R"(\] uploaded  ID \d+ +\S+ +)" +
                              std::regex_replace(numbers[i], std::regex(R"(\+)"), R"(\+)") +
                              R"( +IDWEB (\d+), stored \d+\.\d s and uploaded \d+\.\d s after)");
    int n_stored = 0, n_uploaded = 0;
    for (const auto& l : lines) {
      std::smatch m;
      if (std::regex_search(l, m, stored)) {
        ++n_stored;
        // Index 3 is the fourth call. Its database ID must appear again in the alert mail.
        if (i == 3) refused_id = m[1];
      }
      if (std::regex_search(l, m, uploaded)) {
        ++n_uploaded;
        idwebs.insert(m[1]);
        EXPECT_GT(std::stoll(m[1]), 0) << l;
      }
    }
    // The lines are counted, not just looked for, so a call reported twice fails as well.
    EXPECT_EQ(n_stored, 1) << numbers[i] << "\n" << out;
    EXPECT_EQ(n_uploaded, i == 3 ? 0 : 1) << numbers[i] << "\n" << out;
  }
  // Three different IDWEBs: no two uploads were given the same one.
  EXPECT_EQ(idwebs.size(), 3u);
  ASSERT_FALSE(refused_id.empty()) << out;
  for (int k = 1; k <= 3; ++k)
    EXPECT_THAT(out, HasSubstr("refused   attempt " + std::to_string(k) + " of 3 for call 4 from " +
                               numbers[3]));
  EXPECT_THAT(out, HasSubstr("refused 3 times, attempts used up: alert mailed"));
  // The mail server's own account of the alert.
  EXPECT_THAT(out, HasSubstr("mail: From alertas@demo.orvalen.test To operador@demo.orvalen.test "
                             "Subject Orvalen Sonarel GSM: Alerta de mantenimiento\n"));
  EXPECT_THAT(out,
              HasSubstr("  Agotados intentos de envío para lectura con ID " + refused_id + "\n"));
  EXPECT_THAT(out, HasSubstr("summary: calls 4, stored 4, uploaded 3, mails 1\n"));
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_EQ(LeftInFolder(), std::vector<std::string>{});
}

TEST_F(DemoTest, InterruptAfterTheFirstUploadStopsEverythingAndRemovesTheFolder) {
  StartOn({"--interval", "2"});
  std::set<pid_t> children;
  const bool uploaded = WaitUntil(
      [&] {
        const auto now = ChildrenOf(demo_->pid());
        children.insert(now.begin(), now.end());
        return Output().find("] uploaded  ID ") != std::string::npos || !demo_->Running();
      },
      180s);
  ASSERT_TRUE(uploaded && demo_->Running()) << Output();
  // The simulators, the stub, the mail server and the service at least.
  EXPECT_GE(children.size(), 6u);

  // It ends on its own, having stopped what it started; the limit only guards against a hang.
  demo_->Signal(SIGINT);
  ASSERT_EQ(demo_->Wait(60s), 0) << Output();

  const auto running = Processes();
  for (pid_t p : children) EXPECT_EQ(running.count(p), 0u) << "left running: " << running.at(p);
  EXPECT_EQ(LeftInFolder(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_THAT(Output(), testing::ContainsRegex("summary: calls [1-9][0-9]*, stored [1-9]"));
}

// --network: the SIMCOM terminal is reached through a ser2net of the demonstration's own, its
// configuration in the demonstration's folder; its calls go as the others', and ser2net ends
// with the rest.
TEST_F(DemoTest, NetworkShowsOneTerminalThroughASer2netOfItsOwn) {
  if (::access("/usr/sbin/ser2net", X_OK) != 0 && ::access("/usr/bin/ser2net", X_OK) != 0)
    GTEST_SKIP() << "ser2net is not installed (scripts/install-deps)";
  StartOn({"--calls", "3", "--interval", "2", "--network"});
  ASSERT_EQ(demo_->Wait(240s), 0) << Output();
  const std::string out = Output();
  EXPECT_THAT(out, HasSubstr("COM3 SIMCOM 600100200 through ser2net, COM4 WAVECOM"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex(R"(\] COM3 is a terminal on the network: the service reaches it at )"
                 R"(rfc2217://127\.0\.0\.1:(\d+), through a ser2net of this demonstration's own )"
                 R"(\((\S+)\))")))
      << out;
  EXPECT_EQ(m[2].str(), (Folder() / "demo" / "ser2net" / "ser2net.yaml").string());
  EXPECT_TRUE(
      std::regex_search(out, std::regex(R"(\] COM3  SIMCOM   terminal connected: 600100200 )"
                                        R"(MOVISTAR \(\d+\.\d s after the start, on the )"
                                        R"(network through ser2net\))")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\] stored    ID \d+ +COM3 )"))) << out;
  EXPECT_THAT(out, HasSubstr("summary: calls 3, stored 3, uploaded 3, mails 0\n"));
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_EQ(LeftInFolder(), std::vector<std::string>{}) << "ser2net among them";
}

// Without ser2net, --network says how to get it and the demonstration goes on with local
// terminals.
TEST_F(DemoTest, NetworkWithoutSer2netSaysHowToInstallItAndGoesOnLocally) {
  StartOn({"--calls", "1", "--interval", "1", "--network", "--ser2net",
           (dir_ / "no-ser2net-here").string()});
  ASSERT_EQ(demo_->Wait(240s), 0) << Output();
  const std::string out = Output();
  EXPECT_THAT(out, HasSubstr("--network: ser2net is not installed, so every terminal is local"));
  EXPECT_THAT(out, HasSubstr("sudo apt-get install ser2net (or scripts/install-deps)"));
  EXPECT_THAT(out, testing::Not(HasSubstr("through ser2net")));
  EXPECT_THAT(out, HasSubstr("summary: calls 1, stored 1, uploaded 1, mails 0\n"));
}

TEST_F(DemoTest, BadCommandLinesAreRefusedWithTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--calls"},
      {"--calls", "x"},
      {"--interval", "0"},
      {"--viewer", "--no-viewer"},
      {"--keep=1"},
      {"--ser2net"},
  };
  for (const auto& args : cases) {
    fs::remove(OutputFile());
    Start(args);
    EXPECT_EQ(demo_->Wait(10s), 2) << testing::PrintToString(args);
    EXPECT_THAT(Output(), HasSubstr("usage: orv_demo")) << testing::PrintToString(args);
  }
}

// A folder whose service runs (another demonstration's) is left as it is, with who runs there.
TEST_F(DemoTest, AFolderWhereAServiceRunsIsLeftAlone) {
  fs::create_directory(Folder());
  std::ofstream(Folder() / "_OrvServContactoGSM.ini") << "[general]\n";
  // The running service's lock on its folder, held here.
  const int fd = ::open(Folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  StartOn({});
  EXPECT_EQ(demo_->Wait(10s), 1) << Output();
  EXPECT_THAT(Output(), HasSubstr("a service is running in " + Folder().string() + " (pid " +
                                  std::to_string(::getpid()) + ")"));
  ::close(fd);
  EXPECT_EQ(ReadWholeFile(Folder() / "_OrvServContactoGSM.ini"), "[general]\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(Folder()), fs::directory_iterator()), 1);
}

// Root writes there what root's programs read: a folder somebody else could change, or a
// link, is refused and left as it is.
TEST_F(DemoTest, AFolderOthersCouldChangeIsRefused) {
  const struct {
    const char* caso;
    void (*preparar)(const fs::path& folder, const fs::path& other);
  } cases[] = {
      {"another user's",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       }},
      {"open to others",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms::all);
       }},
      {"a link",
       [](const fs::path& f, const fs::path& other) {
         fs::create_directory(other);
         fs::create_directory_symlink(other, f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caso);
    const fs::path other = dir_ / "other";
    fs::remove_all(Folder());
    fs::remove_all(other);
    c.preparar(Folder(), other);
    fs::remove(OutputFile());
    StartOn({});
    EXPECT_EQ(demo_->Wait(10s), 1) << Output();
    EXPECT_THAT(Output(), HasSubstr("give a folder of root's own"));
    EXPECT_TRUE(fs::is_empty(Folder()));
  }
}

TEST_F(DemoTest, WithoutRootItSaysSoAndStartsNothing) {
  // Run as "nobody"; the binary must then be reachable by that user.
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  fs::permissions(dir_, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  demo_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups", ORV_DEMO_BINARY, "--no-viewer", "--folder",
                               Folder().string()},
      std::map<std::string, std::string>{}, OutputFile());
  const int rc = demo_->Wait(10s);
  // setpriv exits with these codes when it cannot execute the program, so the driver did not run
  // and there is nothing to judge.
  if (rc == 126 || rc == 127) GTEST_SKIP() << "the build folder is closed to other users";
  // A refusal for lack of rights exits with 1, unlike the 2 of a bad command line.
  EXPECT_EQ(rc, 1) << Output();
  EXPECT_THAT(Output(), HasSubstr("run it as root"));
  EXPECT_FALSE(fs::exists(Folder()));
}

}  // namespace
