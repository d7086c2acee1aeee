/*
 * Runs one simulated terminal in a single thread: a poll loop joins the terminal's timers, the
 * pseudo-terminal and the optional control socket. Bytes from the serial side go to
 * terminal_.Receive and control lines go to Control, so both act on the same terminal state
 * without locks. Whatever the terminal has to say collects inside it until TakeOutput is passed to
 * pty_.Write, which drops it when nobody holds the line. Run sets things up in order: record file,
 * control socket, device, announcement.
 */
#include "gsm_simulator/simulator.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <vector>

#include "common/clock.h"
#include "gsm_simulator/sms_text.h"

namespace gsmsim {
namespace {

// Splits off the first blank-separated word of `s`; `s` keeps the rest after one blank.
std::string NextWord(std::string_view& s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // Without a blank, find gives npos and min turns it into the full size.
  const size_t end = std::min(s.find(' '), s.size());
  std::string w(s.substr(0, end));
  s.remove_prefix(end);
  // Just one blank goes, so a text argument keeps its own leading blanks: "sms 600  hi" leaves "
  // hi" as the text.
  if (!s.empty()) s.remove_prefix(1);
  return w;
}

// Strict decimal parse within lo..hi; `out` is written only on success.
bool ToInt(std::string_view s, int lo, int hi, int& out) {
  int v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so "12x" is caught by comparing p with
  // the end.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Blanks and colons are dropped first, so "0D 0A", "0D:0A" and "0D0A" give the same two bytes.
// Bytes converted before a bad pair stay in `bytes`, so the result counts only when true is
// returned.
bool FromHex(std::string_view text, std::string& bytes) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != ':') digits += c;
  if (digits.empty() || digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    int v = 0;
    const auto [p, ec] = std::from_chars(digits.data() + i, digits.data() + i + 2, v, 16);
    if (ec != std::errc() || p != digits.data() + i + 2) return false;
    bytes += static_cast<char>(v);
  }
  return true;
}

}  // namespace

// Opens nothing yet: the device, socket and record file are made in Run, which can report a
// failure.
Simulator::Simulator(const Options& options)
    : options_(options), terminal_(options.terminal), pty_(options.link) {}

Simulator::~Simulator() {
  // The server goes first because its handler calls back into this object.
  control_.reset();
  if (record_) std::fclose(record_);
}

void Simulator::Announce() {
  // endl flushes, so a parent reading through a pipe gets the line at once.
  std::cout << "PTY " << pty_.slave_path() << std::endl;
}

// Returns 0 after "quit" or a stop signal, and 1 when set-up or poll fails.
int Simulator::Run(const volatile int& stop) {
  if (!options_.record.empty()) {
    // Append mode: the lines of earlier runs stay in the file.
    record_ = std::fopen(options_.record.c_str(), "ab");
    if (!record_) {
      std::cerr << "gsm_simulator: cannot open " << options_.record << ": " << std::strerror(errno)
                << "\n";
      return 1;
    }
    terminal_.set_command_observer([this](const std::string& line) {
      std::fputs(line.c_str(), record_);
      std::fputc('\n', record_);
      // Flushed line by line, so a test can read the file while the simulator runs.
      std::fflush(record_);
    });
  }
  try {
    if (!options_.control.empty())
      control_ = std::make_unique<ControlServer>(
          options_.control, [this](std::string_view line) { return Control(line); });
  } catch (const std::exception& e) {
    std::cerr << "gsm_simulator: " << e.what() << "\n";
    return 1;
  }
  std::string error;
  if (!pty_.Open(error)) {
    std::cerr << "gsm_simulator: " << error << "\n";
    return 1;
  }
  // The control socket exists before the device is announced: a client that read the line
  // can connect at once.
  Announce();

  using namespace std::chrono;
  while (!quit_ && !stop) {
    const auto now = orv::SystemClock().Monotonic();
    terminal_.Tick(now);
    pty_.Write(terminal_.TakeOutput());

    // The longest wait in ms. It also bounds how late `stop` is noticed if the signal comes just
    // before poll.
    int timeout = 200;
    if (const auto next = terminal_.NextEvent()) {
      // The cast cuts off fractions, so 1 is added: an event 3.7 ms away waits 4 ms instead of
      // waking early at 3. An overdue event gives a negative figure, which the clamp raises to 0.
      const auto ms = duration_cast<milliseconds>(*next - now).count() + 1;
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, timeout));
    }
    std::vector<pollfd> fds;
    if (control_) control_->AddPollFds(fds);
    // While nobody holds the slave the master reports a hang-up at every poll: it is looked at
    // again after a short pause instead of being waited on.
    if (pty_.is_open() && pty_.listener()) {
      fds.push_back({pty_.master_fd(), POLLIN, 0});
    } else if (pty_.is_open()) {
      timeout = std::min(timeout, 20);
    }
    // An interrupted poll is no failure: no event is marked in `fds`, and the loop gets to test
    // `stop` again.
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      std::cerr << "gsm_simulator: poll: " << std::strerror(errno) << "\n";
      return 1;
    }
    if (control_) control_->Process(fds);
    // Called whether or not the device was in `fds`, since this is also where a newly opened slave
    // is noticed. A "drop" handled just above may have closed it.
    ServeSerial();
  }
  // Gives the reply to "quit", and others still queued, up to half a second to leave.
  if (control_) control_->Flush(500);
  return 0;
}

void Simulator::ServeSerial() {
  if (!pty_.is_open()) return;
  // The result is not tested here; the call refreshes listener(), which decides how the next round
  // waits.
  pty_.CheckListener();
  // What the other side wrote before closing is still carried out, as a modem does with the
  // bytes that reached it; only the answers are lost.
  const std::string in = pty_.ReadAvailable();
  if (!in.empty()) terminal_.Receive(in);
  pty_.Write(terminal_.TakeOutput());
}

// Carries out one control line and returns its reply. NextWord eats `rest` word by word, so a
// non-empty `rest` after the last expected word means surplus arguments. Commands that make the
// terminal speak write its output to the line before returning, ahead of the reply.
std::string Simulator::Control(std::string_view line) {
  std::string_view rest = line;
  const std::string cmd = NextWord(rest);
  const auto now = orv::SystemClock().Monotonic();
  const std::string ok = "OK";

  if (cmd == "ring") {
    std::string number = NextWord(rest);
    const std::string flag = NextWord(rest);
    if ((!flag.empty() && flag != "clip") || !rest.empty()) return "ERR usage: ring NUMBER [clip]";
    if (number == "-") number.clear();
    if (!terminal_.Ring(number, flag == "clip", now)) return "ERR a call is already present";
    // Run right away with the same `now` that Ring got, so what is due at once does not wait for
    // the next round of the loop.
    terminal_.Tick(now);
    pty_.Write(terminal_.TakeOutput());
    return ok;
  }
  if (cmd == "ring-raw") {
    // The rest is passed on uncut, blanks included.
    terminal_.SendUnsolicited(rest);
    pty_.Write(terminal_.TakeOutput());
    return ok;
  }
  if (cmd == "clcc-add") {
    return terminal_.AddClccLine(std::string(rest)) ? ok : "ERR no call";
  }
  if (cmd == "giveup") {
    // Remembered because the output is written in either case and the reply comes after it.
    const bool had = terminal_.GiveUp();
    pty_.Write(terminal_.TakeOutput());
    return had ? ok : "ERR no call";
  }
  if (cmd == "call") {
    if (!rest.empty()) return "ERR usage: call";
    return "OK " + std::string(terminal_.CallStateName());
  }
  if (cmd == "silent" || cmd == "resume") {
    terminal_.SetSilent(cmd == "silent");
    return ok;
  }
  if (cmd == "drop") {
    if (!pty_.is_open()) return "ERR already dropped";
    pty_.Close();
    terminal_.PowerDown();
    return ok;
  }
  if (cmd == "return") {
    if (pty_.is_open()) return "ERR the device is present";
    std::string error;
    // The terminal is powered up only once a device exists; on failure it stays down and "return"
    // can be tried again.
    if (!pty_.Open(error)) return "ERR " + error;
    terminal_.PowerUp();
    // The new pseudo-terminal may have another path, so it is printed again as at the start.
    Announce();
    return "OK " + pty_.slave_path();
  }
  if (cmd == "pty") {
    return pty_.is_open() ? "OK " + pty_.slave_path() : "ERR dropped";
  }
  if (cmd == "csq" || cmd == "creg") {
    int v = 0;
    // The order matters: NextWord must take the number out before rest.empty() is looked at.
    if (!ToInt(NextWord(rest), 0, cmd == "csq" ? 99 : 5, v) || !rest.empty())
      return "ERR usage: " + cmd + " N";
    cmd == "csq" ? terminal_.SetCsq(v) : terminal_.SetCreg(v);
    return ok;
  }
  if (cmd == "operator") {
    // The whole rest is the name, so it may contain blanks or be empty.
    terminal_.SetOperator(std::string(rest));
    return ok;
  }
  if (cmd == "sim") {
    const auto state = ParseSimState(NextWord(rest));
    if (!state || !rest.empty()) return "ERR usage: sim absent|ready|pin|puk|blocked";
    terminal_.SetSim(*state);
    return ok;
  }
  if (cmd == "sms") {
    std::string from = NextWord(rest);
    // "|" separates the entries of "sms-list": a sender holding it could not be read back.
    if (from.empty() || from.find('|') != std::string::npos) return "ERR usage: sms FROM TEXT";
    if (from == "-") from.clear();
    const int index = terminal_.QueueSms(from, UnescapeSmsText(rest), orv::SystemClock().Now());
    return index < 0 ? "ERR message storage full" : "OK " + std::to_string(index);
  }
  if (cmd == "sms-list") {
    if (!rest.empty()) return "ERR usage: sms-list";
    // The sender goes last: commas in it, or none at all, leave the entry readable.
    std::string r = ok;
    for (size_t i = 0; i < terminal_.stored_sms().size(); ++i) {
      const StoredSms& m = terminal_.stored_sms()[i];
      // The first entry follows a blank and the later ones a "|": "OK 1,unread,600|2,read,". With
      // no messages the loop adds nothing.
      r += (i ? "|" : " ") + std::to_string(m.index) + (m.read ? ",read," : ",unread,") + m.from;
    }
    return r;
  }
  if (cmd == "cmgs-confirm") {
    const std::string v = NextWord(rest);
    if (v == "on") {
      terminal_.SetCmgsConfirm(CmgsConfirm::kOn);
    } else if (v == "off") {
      terminal_.SetCmgsConfirm(CmgsConfirm::kOff);
    } else if (v == "error") {
      terminal_.SetCmgsConfirm(CmgsConfirm::kError);
    } else {
      return "ERR usage: cmgs-confirm on|off|error";
    }
    return ok;
  }
  if (cmd == "echo") {
    const std::string v = NextWord(rest);
    if (v != "on" && v != "off") return "ERR usage: echo on|off";
    terminal_.SetEcho(v == "on");
    return ok;
  }
  if (cmd == "clip") {
    const std::string v = NextWord(rest);
    if ((v != "on" && v != "off") || !rest.empty()) return "ERR usage: clip on|off";
    // Inverted: "clip off" turns the refusal on.
    terminal_.SetClipRefused(v == "off");
    return ok;
  }
  if (cmd == "garbage") {
    std::string bytes;
    if (!FromHex(rest, bytes)) return "ERR usage: garbage HEX";
    terminal_.SendRaw(bytes);
    pty_.Write(terminal_.TakeOutput());
    return ok;
  }
  if (cmd == "forward") {
    int reason = 0;
    const std::string number = NextWord(rest);
    if (!ToInt(number, 0, 3, reason)) return "ERR usage: forward REASON NUMBER|off";
    const std::string to = NextWord(rest);
    if (to.empty() || !rest.empty()) return "ERR usage: forward REASON NUMBER|off";
    // "forward 2 off" stores an empty number for reason 2.
    terminal_.SetForward(reason, to == "off" ? std::string() : to);
    return ok;
  }
  if (cmd == "record") {
    std::string r = ok;
    for (size_t i = 0; i < terminal_.record().size(); ++i)
      r += (i ? "|" : " ") + terminal_.record()[i];
    return r;
  }
  if (cmd == "record-clear") {
    terminal_.ClearRecord();
    return ok;
  }
  if (cmd == "sent") {
    std::string r = ok;
    for (size_t i = 0; i < terminal_.sent().size(); ++i) {
      const SentSms& s = terminal_.sent()[i];
      // The text is escaped so that a message with line breaks still fits the one-line reply.
      r += (i ? "|" : " ") + s.to + " " + EscapeSmsText(s.text);
    }
    return r;
  }
  if (cmd == "quit") {
    // Only sets the flag: the current round finishes and the reply is sent before Run returns.
    quit_ = true;
    return ok;
  }
  return "ERR unknown command: " + cmd;
}

}  // namespace gsmsim
