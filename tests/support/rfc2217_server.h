// A stand-in for a serial device server on loopback (a free port), speaking Telnet with
// RFC 2217 from the server's side, for the tests of the network serial channel. It keeps its
// own reading of the protocol, written from the RFC, so that a fault in the channel's reader is
// not mirrored here. One client at a time; a new connection replaces the old one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orv::test {

class Rfc2217Server {
 public:
  enum class Mode {
    kDeviceServer,    // takes BINARY and COM-PORT-OPTION, acknowledges every command, notifies
    kRefusesComPort,  // takes BINARY, refuses COM-PORT-OPTION (a plain Telnet server)
    kSilent,          // never answers the negotiation (the test's data still goes out)
    kNoControlAck,    // as a device server, but SET-CONTROL goes unanswered (ser2net on a pty)
    kRawTcp,          // no Telnet at all: the bytes as they are
  };

  // Listens on 127.0.0.1. `modem_state` is what it notifies once the client sets its mask.
  explicit Rfc2217Server(Mode mode = Mode::kDeviceServer, uint8_t modem_state = 0x30);
  ~Rfc2217Server();
  Rfc2217Server(const Rfc2217Server&) = delete;
  Rfc2217Server& operator=(const Rfc2217Server&) = delete;

  bool Ok() const { return port_ != 0; }
  int Port() const { return port_; }
  // "rfc2217://127.0.0.1:<port>", or "tcp://..." in kRawTcp.
  std::string Url() const;

  // What the server has seen so far.
  struct Seen {
    int connections = 0;                   // accepted so far
    bool connected = false;                // a client is connected now
    std::vector<std::string> negotiation;  // "WILL 0", "DO 0", "DONT 1"... in order
    // COM-PORT-OPTION commands of the client: (code, value bytes).
    std::vector<std::pair<int, std::string>> commands;
    std::vector<int> controls;  // the SET-CONTROL values, in order
    std::string data;           // data bytes, doubled IACs read as one
  };
  Seen Snapshot() const;

  // Sends to the client: data (IAC doubled unless raw), bytes as they are, a NOTIFY-MODEMSTATE.
  void SendData(const std::string& bytes);
  void SendRaw(const std::string& bytes);
  void NotifyModemState(uint8_t state);
  // While held, nothing goes out to the client (it is kept for later), so a test can act
  // before the server's answers arrive.
  void HoldAnswers(bool held);
  // Ends the client's connection: closed (FIN), or reset (RST) when `reset`.
  void Drop(bool reset);

 private:
  void Run();
  void OnAccept(int fd);
  void OnBytes(const char* bytes, size_t n);
  void OnCommand(uint8_t verb, uint8_t option);
  void OnSubnegotiation();
  void Queue(std::string bytes);
  void Wake();

  const Mode mode_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int client_fd_ = -1;  // the server thread's own
  int port_ = 0;
  std::atomic<bool> stop_{false};

  mutable std::mutex m_;
  Seen seen_;
  std::string out_;  // to the client, wire form
  int drop_ = 0;     // 0 none, 1 close, 2 reset
  bool held_ = false;
  uint8_t modem_state_;
  std::vector<std::string> answered_;  // offers already answered, so none is answered twice

  // The reader's state (server thread only).
  enum class State { kData, kIac, kOption, kSb, kSbIac } state_ = State::kData;
  uint8_t verb_ = 0;
  std::string sb_;

  std::thread thread_;
};

}  // namespace orv::test
