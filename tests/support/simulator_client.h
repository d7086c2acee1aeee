// The GSM terminal simulator (tools/gsm_simulator) as tests use it: started in a folder of its
// own, driven through its control socket, and the serial side opened as the service opens it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orv::test {

class SimulatorClient {
 public:
  // Starts `binary` with `args` (--maker, --sim, ...); the control socket, the command record and
  // the device link are added by the client. Throws std::runtime_error when it does not start.
  explicit SimulatorClient(const std::string& binary, const std::vector<std::string>& args = {});
  ~SimulatorClient();  // "quit", then a kill if it does not end; the folder is removed
  SimulatorClient(const SimulatorClient&) = delete;
  SimulatorClient& operator=(const SimulatorClient&) = delete;

  // Current slave device ("/dev/pts/N"); changes with Return().
  const std::string& PtyPath() const { return pty_; }
  // Symbolic link kept pointing to the current device (what [puertos] COMn= names).
  std::string LinkPath() const { return (dir_ / "modem").string(); }
  std::filesystem::path RecordPath() const { return dir_ / "record.txt"; }
  pid_t pid() const { return pid_; }

  // One control command; its reply line ("OK ..." or "ERR ..."). Throws when there is no reply.
  std::string Control(const std::string& line);
  // As Control, but throws unless the reply is "OK"; returns the text after "OK ".
  std::string ControlOk(const std::string& line);

  // Command lines received on the serial side so far, in order (through the control channel).
  std::vector<std::string> Record();
  // The same, read from the record file.
  std::vector<std::string> RecordFile() const;

  // An incoming call; an empty number rings with an empty caller id.
  void Ring(const std::string& number, bool clip = false);
  void GiveUp() { ControlOk("giveup"); }
  // The text may hold line breaks and backslashes: they are escaped for the control line.
  void QueueSms(const std::string& from, const std::string& text);
  void Drop() { ControlOk("drop"); }
  // The device comes back (a new pseudo-terminal, the link updated); the new path.
  const std::string& Return();

  // True while the simulator process runs.
  bool Running();

 private:
  void Connect();

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  int control_ = -1;
  std::string control_buffer_;
  std::string pty_;
};

// The serial side of the simulated terminal, opened raw like the service opens its port.
class SimulatorLine {
 public:
  // Opens `device` (the slave path or the link). Throws std::runtime_error on failure.
  explicit SimulatorLine(const std::string& device);
  ~SimulatorLine();
  SimulatorLine(const SimulatorLine&) = delete;
  SimulatorLine& operator=(const SimulatorLine&) = delete;

  void Send(std::string_view bytes);
  // Sends `command` + CR and reads until a final result code (OK, ERROR, +CME ERROR, +CMS ERROR,
  // NO CARRIER) or the "> " text prompt ends the answer; everything read, echo included.
  // What came after the final result stays for the next read.
  std::string Command(const std::string& command,
                      std::chrono::milliseconds limit = std::chrono::seconds(3));
  // Reads until `text` has arrived; true when it did within `limit`. `got` receives what was
  // read up to and including it (or everything, on failure).
  bool ReadUntil(const std::string& text, std::chrono::milliseconds limit,
                 std::string* got = nullptr);
  // A line beginning with `prefix` also ends an answer, as a maker's further final result
  // ("+CPIN:" of WAVECOM) does for the driver; empty: only the standard ones.
  void set_extra_final(std::string prefix) { extra_final_ = std::move(prefix); }
  // Everything that arrives within `period`.
  std::string ReadFor(std::chrono::milliseconds period);
  // True when the device is reported gone (end of file, hang-up or I/O error) within `limit`.
  bool WaitGone(std::chrono::milliseconds limit);

 private:
  // Reads what is there, waiting at most `ms`; false when the device is gone.
  bool Fill(int ms);

  int fd_ = -1;
  std::string pending_;
  std::string extra_final_;
};

}  // namespace orv::test
