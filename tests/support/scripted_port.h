// A serial port played by a script, for unit tests of the modem driver. Everything happens
// in the calling thread and takes no time: when the driver has written a whole command line
// the answer is queued at once, ready for the next read.
//
// The test keeps the ScriptedPortState; the ScriptedPort built on it can be handed to the
// driver (moved, owned, destroyed, reopened) while the test still steers and inspects the
// line through the state. The state is locked, so a driver thread may use the port while the
// test thread reads or steers the state.
//
//   auto modem = std::make_shared<orv::test::ScriptedPortState>();
//   modem->On("AT+CPAS", "\r\n+CPAS: 0\r\n\r\nOK\r\n");
//   std::unique_ptr<orv::SerialPort> port = std::make_unique<orv::test::ScriptedPort>(modem);
//   ... the driver owns `port` and writes "AT+CPAS" CR ...
//   EXPECT_EQ(modem->Commands(), (std::vector<std::string>{"AT+CPAS"}));
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace orv::test {

class ScriptedPortState {
 public:
  ScriptedPortState() = default;
  ~ScriptedPortState();
  ScriptedPortState(const ScriptedPortState&) = delete;
  ScriptedPortState& operator=(const ScriptedPortState&) = delete;

  // Answer for a command line, or nothing (the modem stays silent).
  using Responder = std::function<std::optional<std::string>(const std::string& command)>;

  // --- The script. A command is the text written before its terminator: CR (not kept),
  // or Ctrl-Z / ESC, which end an SMS text and are kept as its last character. LF is
  // ignored. Rules are looked up in this order: exact commands, then prefixes (in the order
  // given), then responders (in the order given, the first that returns an answer).
  // Unknown commands are recorded and get no answer.
  void On(const std::string& command, const std::string& answer);  // replaces an equal one
  void OnPrefix(const std::string& prefix, const std::string& answer);
  void OnCommand(Responder responder);
  void ClearRules();
  // Echo of every written byte, as a modem does before "ATE0". Off by default.
  void SetEcho(bool on);
  // Unsolicited input (a "RING", a URC, garbage), queued after what is already waiting.
  void Inject(const std::string& bytes);

  // --- Modem-status lines. Without status lines the port reads CTS and DSR on, RING and
  // RLSD off, whatever is set here, and DTR changes are no-ops (not recorded).
  void SetModemLines(const ModemLines& lines);
  void SetCTS(bool on);
  void SetDSR(bool on);
  void SetRING(bool on);
  void SetRLSD(bool on);
  void SetHasStatusLines(bool has);
  // A ring told between two readings, as a network port tells one: the next ReadModemLines
  // reads RING on, whatever its level.
  void RingOnce();

  // --- Waiting. Off by default: the port has no descriptor (Descriptor() -1) and the driver
  // asks it in steps of its clock. On, it offers one to wait on as a tty's: readable (POLLIN)
  // while input is queued or the line has failed.
  void SetWaitable(bool on);

  // --- Failures.
  // BytesWaiting and Read return -1 (a vanished device) while on.
  void SetLineError(bool on);
  // The next `n` bytes are written, every later one fails; a negative `n` lifts the limit.
  void FailWriteAfter(int n);
  // ReadModemLines fails while on.
  void SetModemLinesError(bool on);
  // A port on the network: how far its connection has come (up by default) and, once down,
  // the kind of its fault and its text. A port down fails as on a line error.
  void SetLink(PortLink link, PortFault fault = PortFault::kNone, std::string error = {});

  // --- What the driver did.
  std::vector<std::string> Commands() const;  // command lines written, in order
  void ClearCommands();
  std::string Written() const;           // every byte written, as written
  std::string Pending() const;           // bytes queued and not read yet
  std::vector<bool> DtrChanges() const;  // each SetDTR that took effect, in order
  bool Dtr() const;                      // DTR level now (raised when a port is built)
  bool IsOpen() const;                   // a ScriptedPort on this state is alive
  int TimesOpened() const;               // ScriptedPorts built on this state
  int LineReads() const;                 // ReadModemLines calls, whichever thread made them

 private:
  friend class ScriptedPort;

  struct PrefixRule {
    std::string prefix;
    std::string answer;
  };

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> exact_;
  std::vector<PrefixRule> prefixes_;
  std::vector<Responder> responders_;
  bool echo_ = false;
  std::string input_;  // queued for the driver to read
  std::string line_;   // command being written
  std::string written_;
  std::vector<std::string> commands_;
  ModemLines lines_{true, true, false, false};
  bool status_lines_ = true;
  bool ring_once_ = false;
  bool line_error_ = false;
  int write_budget_ = -1;
  bool lines_error_ = false;
  PortLink link_ = PortLink::kUp;
  PortFault fault_ = PortFault::kNone;
  std::string link_error_;
  std::vector<bool> dtr_changes_;
  bool dtr_ = false;
  int open_ports_ = 0;
  int times_opened_ = 0;

  int line_reads_ = 0;
  int event_fd_ = -1;  // the descriptor, made when first asked for
  bool waitable_ = false;
  bool readable_ = false;  // event_fd_ signalled

  // Called by ScriptedPort with the lock released, so responders may use the state.
  std::optional<std::string> AnswerFor(const std::string& command);
  // Makes the descriptor readable exactly while there is something to read (lock held).
  void UpdateReadable();
};

class ScriptedPort final : public SerialPort {
 public:
  explicit ScriptedPort(std::shared_ptr<ScriptedPortState> state);
  ~ScriptedPort() override;
  ScriptedPort(const ScriptedPort&) = delete;
  ScriptedPort& operator=(const ScriptedPort&) = delete;

  const std::shared_ptr<ScriptedPortState>& state() const { return state_; }

  int BytesWaiting() override;
  int Read(char* buffer, int n) override;
  bool WriteByte(char byte) override;
  bool ReadModemLines(ModemLines& lines) override;
  bool SetDTR(bool on) override;
  bool HasStatusLines() const override;
  std::string LastError() const override;
  int Descriptor() const override;
  PortLink Link() override;
  PortFault Fault() const override;

 private:
  std::shared_ptr<ScriptedPortState> state_;
  std::string last_error_;
};

}  // namespace orv::test
