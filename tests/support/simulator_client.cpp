/*
 * Starts the simulator as a child process and gives tests two ways in: SimulatorClient sends
 * one-line commands over a Unix socket and reads one-line replies, while SimulatorLine opens the
 * simulated terminal and talks to it as a driver would. Startup has a fixed order: spawn, wait for
 * the line that names the device, then connect. Both classes buffer what they read, so bytes that
 * arrive behind one answer are kept for the next call. The child is reaped once, and reaped_
 * records it.
 */
#include "support/simulator_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>

#include "support/temp_folder.h"
#include "tools/gsm_simulator/sms_text.h"

extern char** environ;

namespace orv::test {
namespace {

using Steady = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as no limit. Fractions are dropped, so
// 0.9 ms left counts as 0.
int MsLeft(Steady::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Takes the reason from errno; posix_spawn returns its error code instead, so its failure is
// reported separately.
std::runtime_error Error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Reads one line from `fd` into `line`, waiting until `end`; false on time-out or end of file.
bool ReadLine(int fd, std::string& buffer, std::string& line, Steady::time_point end) {
  for (;;) {
    // The buffer is searched before polling, so a line already received is returned even after the
    // deadline. From "OK\nPTY" it takes "OK" and leaves "PTY".
    if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, MsLeft(end));
    // The time left is worked out again on each round, so interruptions do not lengthen the wait.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    buffer.append(buf, static_cast<size_t>(n));
  }
}

// Where a final result code (or the text prompt) ends in `s`; npos when none is there yet.
// A complete line beginning with `extra_final` (when not empty) is a final result too.
size_t EndOfAnswer(const std::string& s, const std::string& extra_final) {
  // The result must fill a line of its own, so OK inside other text does not end the answer. In
  // "\r\n+CPAS: 0\r\n\r\nOK\r\n" the match starts at 12 and is 6 long, so the end is 18.
  static const std::regex final_re(
      "\r\n(OK|ERROR|NO CARRIER|\\+CM[ES] ERROR: [^\r\n]*)\r\n|\r\n> ");
  size_t end = std::string::npos;
  std::smatch m;
  if (std::regex_search(s, m, final_re)) end = static_cast<size_t>(m.position(0) + m.length(0));
  if (!extra_final.empty()) {
    const size_t at = s.find("\r\n" + extra_final);
    // Starting at at + 2 skips the CR LF before the line, so the one found is the line's own
    // ending.
    const size_t eol = at == std::string::npos ? at : s.find("\r\n", at + 2);
    // npos is the largest value, so min gives the earlier of two results or the only one there is.
    if (eol != std::string::npos) end = std::min(end, eol + 2);
  }
  return end;
}

}  // namespace

SimulatorClient::SimulatorClient(const std::string& binary, const std::vector<std::string>& args)
    : dir_(UniqueTempFolder("sim")) {
  std::vector<std::string> argv = {
      binary,     "--control", (dir_ / "ctl").string(), "--link",
      LinkPath(), "--record",  RecordPath().string(),   "--die-with-parent"};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv, which must not change until the spawn is done.
  // The list ends with a null pointer.
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  int out[2];
  // Both ends close on exec, and the child keeps only the copy made on its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw Error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, cargs.data(), environ);
  // The parent's write end is closed right after this. While it stayed open, a child that died
  // early would not show as end of file and the read below would wait its full 10 s.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));
  }
  // The first line names the device; the simulator prints it once its control socket listens.
  std::string buffer, line;
  const bool got = ReadLine(out[0], buffer, line, Steady::now() + std::chrono::seconds(10));
  // Later announcements (after "return") are not needed: the reply to "return" names the device.
  ::close(out[0]);
  // The destructor does not run when the constructor throws, so the child is killed and reaped and
  // the folder removed here.
  if (!got || line.rfind("PTY ", 0) != 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("the simulator did not announce its device (got \"" + line + "\")");
  }
  // "PTY /dev/pts/5" gives "/dev/pts/5".
  pty_ = line.substr(4);
  Connect();
}

// Ends the child in stages: a polite quit, up to 3 s of checks every 5 ms, then SIGKILL and a
// blocking wait so that no zombie remains.
SimulatorClient::~SimulatorClient() {
  if (!reaped_) {
    if (control_ >= 0) {
      // An exception must not leave a destructor, and a simulator that is already gone cannot
      // reply.
      try {
        Control("quit");
      } catch (const std::exception&) {
      }
    }
    const auto end = Steady::now() + std::chrono::seconds(3);
    while (Running() && Steady::now() < end) ::usleep(5000);
    if (Running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
  }
  if (control_ >= 0) ::close(control_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void SimulatorClient::Connect() {
  control_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (control_ < 0) throw Error("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir_ / "ctl").string();
  // Copying at most one byte less than the array keeps the terminating zero that addr{} put there.
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (::connect(control_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw Error("connect " + path);
}

// waitpid gives 0 while the child runs. Once it gives the pid the child is reaped and the number
// may be used again by another process, so reaped_ stops later calls from waiting on it or
// signalling it.
bool SimulatorClient::Running() {
  if (reaped_) return false;
  const pid_t w = ::waitpid(pid_, &status_, WNOHANG);
  if (w == pid_) reaped_ = true;
  return w == 0;
}

std::string SimulatorClient::Control(const std::string& line) {
  // Replies are matched to commands by order alone, so only one thread may send at a time.
  // MSG_NOSIGNAL turns a closed peer into an exception, where SIGPIPE would end the test process.
  const std::string msg = line + "\n";
  if (::send(control_, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size()))
    throw Error("control send \"" + line + "\"");
  std::string reply;
  if (!ReadLine(control_, control_buffer_, reply, Steady::now() + std::chrono::seconds(5)))
    throw std::runtime_error("no reply to control command \"" + line + "\"");
  return reply;
}

std::string SimulatorClient::ControlOk(const std::string& line) {
  const std::string reply = Control(line);
  // "OK" gives an empty string and "OK /dev/pts/5" gives "/dev/pts/5"; the space is part of the
  // check, so "OKAY" counts as a failure.
  if (reply == "OK") return {};
  if (reply.rfind("OK ", 0) == 0) return reply.substr(3);
  throw std::runtime_error("control command \"" + line + "\" failed: " + reply);
}

std::vector<std::string> SimulatorClient::Record() {
  const std::string all = ControlOk("record");
  std::vector<std::string> lines;
  // Without this an empty record would come out as one empty entry. "a|b" gives "a" and "b".
  if (all.empty()) return lines;
  size_t start = 0;
  for (;;) {
    const size_t bar = all.find('|', start);
    lines.push_back(all.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return lines;
}

// Needs only the file and no reply, so it also works once the simulator has ended, as long as the
// folder exists.
std::vector<std::string> SimulatorClient::RecordFile() const {
  std::vector<std::string> lines;
  std::ifstream in(RecordPath());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

void SimulatorClient::Ring(const std::string& number, bool clip) {
  // The dash holds the place of an empty number; the words are separated by spaces, and "clip"
  // would otherwise stand where the number belongs.
  ControlOk("ring " + (number.empty() ? std::string("-") : number) + (clip ? " clip" : ""));
}

void SimulatorClient::QueueSms(const std::string& from, const std::string& text) {
  ControlOk("sms " + (from.empty() ? std::string("-") : from) + " " + gsmsim::EscapeSmsText(text));
}

// The reference is to pty_, so the next Return() changes the text behind it.
const std::string& SimulatorClient::Return() {
  pty_ = ControlOk("return");
  return pty_;
}

// --- SimulatorLine ---

SimulatorLine::SimulatorLine(const std::string& device) {
  // O_NOCTTY keeps the device from becoming the test's controlling terminal. With O_NONBLOCK a
  // call that cannot proceed gives EAGAIN, which Send and Fill handle.
  fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw Error("open " + device);
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) {
    ::close(fd_);
    throw Error("tcgetattr " + device);
  }
  ::cfmakeraw(&tio);
  ::cfsetspeed(&tio, B115200);
  // CLOCAL ignores the modem control lines and CREAD enables receiving. The raw mode set above
  // passes CR and LF through unchanged, which the search for an answer's end depends on.
  tio.c_cflag |= CLOCAL | CREAD;
  ::tcsetattr(fd_, TCSANOW, &tio);
}

SimulatorLine::~SimulatorLine() {
  if (fd_ >= 0) ::close(fd_);
}

// A write may take only part of the bytes, so the rest is tried again. When the terminal is full
// it waits for room in turns of 100 ms, with no overall limit.
void SimulatorLine::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      throw Error("write to the simulated terminal");
    }
  }
}

// False means the line is gone. A time-out gives true as well, so callers must check their own
// deadline.
bool SimulatorLine::Fill(int ms) {
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, ms);
  if (r <= 0) return true;
  char buf[4096];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n > 0) {
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (p.revents & POLLHUP) ::usleep(1000);  // avoid a busy loop on a hung-up line
  return false;
}

// Input still pending from before comes first in the answer. What follows the final result, such
// as a RING, stays for the next read. On time-out or hang-up the partial text is returned and the
// buffer is left empty.
std::string SimulatorLine::Command(const std::string& command, std::chrono::milliseconds limit) {
  Send(command + "\r");
  const auto end = Steady::now() + limit;
  for (;;) {
    const size_t e = EndOfAnswer(pending_, extra_final_);
    if (e != std::string::npos) {
      std::string answer = pending_.substr(0, e);
      pending_.erase(0, e);
      return answer;
    }
    if (MsLeft(end) == 0 || !Fill(MsLeft(end))) break;
  }
  std::string all;
  all.swap(pending_);
  return all;
}

bool SimulatorLine::ReadUntil(const std::string& text, std::chrono::milliseconds limit,
                              std::string* got) {
  const auto end = Steady::now() + limit;
  for (;;) {
    if (const size_t at = pending_.find(text); at != std::string::npos) {
      if (got) *got = pending_.substr(0, at + text.size());
      pending_.erase(0, at + text.size());
      return true;
    }
    if (MsLeft(end) == 0 || !Fill(MsLeft(end))) break;
  }
  // On failure everything received is handed over and dropped, while on success the bytes after
  // the text stay pending.
  if (got) *got = pending_;
  pending_.clear();
  return false;
}

std::string SimulatorLine::ReadFor(std::chrono::milliseconds period) {
  const auto end = Steady::now() + period;
  // Arriving bytes do not end the wait; only the end of the period or a hang-up does.
  while (MsLeft(end) > 0 && Fill(MsLeft(end))) {
  }
  std::string all;
  all.swap(pending_);
  return all;
}

bool SimulatorLine::WaitGone(std::chrono::milliseconds limit) {
  const auto end = Steady::now() + limit;
  for (;;) {
    // Waiting at least 1 ms gives the line one look even when the limit is zero. Input that
    // arrives meanwhile is kept in pending_.
    if (!Fill(std::max(1, MsLeft(end)))) return true;
    if (MsLeft(end) == 0) return false;
  }
}

}  // namespace orv::test
