/*
 * Runs a small Telnet server on its own thread while the test steers it from another. The public
 * calls change shared fields under m_ and write a byte to a pipe; the thread's loop then wakes,
 * reads the client, and sends what has gathered in out_. Received bytes pass through a state
 * machine that records them in seen_ and appends replies to out_, so test data and protocol
 * answers leave through one queue, in order.
 */
#include "support/rfc2217_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orv::test {
namespace {

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t kBinary = 0, kComPort = 44;
constexpr uint8_t kEcho = 1, kTerminalType = 24;
constexpr int kSetControl = 5, kSetModemStateMask = 11, kNotifyModemState = 107;

std::string Three(uint8_t a, uint8_t b, uint8_t c) {
  return {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
}

// A 255 inside a payload must go out twice, or the reader takes it for the start of a command: 01
// FF 02 becomes 01 FF FF 02.
std::string Doubled(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    out += c;
    if (static_cast<uint8_t>(c) == IAC) out += c;
  }
  return out;
}

// The value alone is doubled; the framing IACs must stay single. Code 105 with value 08 gives FF
// FA 2C 69 08 FF F0.
std::string ServerCommand(int code, const std::string& value) {
  return Three(IAC, SB, kComPort) + static_cast<char>(code) + Doubled(value) +
         static_cast<char>(IAC) + static_cast<char>(SE);
}

const char* VerbName(uint8_t verb) {
  switch (verb) {
    case WILL:
      return "WILL";
    case WONT:
      return "WONT";
    case DO:
      return "DO";
    default:
      return "DONT";
  }
}

}  // namespace

Rfc2217Server::Rfc2217Server(Mode mode, uint8_t modem_state)
    : mode_(mode), modem_state_(modem_state) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // An early return here or below leaves port_ at 0 and the thread unstarted, which is how Ok()
  // tells failure.
  if (listen_fd_ < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 4) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    return;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

Rfc2217Server::~Rfc2217Server() {
  // The flag is set before the wake so that the loop sees it on leaving poll. The join comes
  // before the closes because the thread still uses these descriptors.
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1], client_fd_})
    if (fd >= 0) close(fd);
}

std::string Rfc2217Server::Url() const {
  return std::string(mode_ == Mode::kRawTcp ? "tcp://" : "rfc2217://") +
         "127.0.0.1:" + std::to_string(port_);
}

Rfc2217Server::Seen Rfc2217Server::Snapshot() const {
  std::lock_guard lock(m_);
  return seen_;
}

void Rfc2217Server::SendData(const std::string& bytes) {
  Queue(mode_ == Mode::kRawTcp ? bytes : Doubled(bytes));
}

void Rfc2217Server::SendRaw(const std::string& bytes) {
  Queue(bytes);
}

void Rfc2217Server::NotifyModemState(uint8_t state) {
  {
    // Kept as well as sent, so that a mask set later is answered with this state. The lock must
    // end before Queue, which takes m_ itself.
    std::lock_guard lock(m_);
    modem_state_ = state;
  }
  Queue(ServerCommand(kNotifyModemState, std::string(1, static_cast<char>(state))));
}

void Rfc2217Server::Drop(bool reset) {
  {
    std::lock_guard lock(m_);
    drop_ = reset ? 2 : 1;
  }
  Wake();
}

void Rfc2217Server::HoldAnswers(bool held) {
  {
    std::lock_guard lock(m_);
    held_ = held;
  }
  Wake();
}

void Rfc2217Server::Queue(std::string bytes) {
  {
    std::lock_guard lock(m_);
    out_ += bytes;
  }
  Wake();
}

void Rfc2217Server::Wake() {
  if (wake_[1] >= 0) {
    const char c = 0;
    // The pipe is non-blocking: when it is full the write fails, but the bytes already there wake
    // poll just as well.
    [[maybe_unused]] const ssize_t r = write(wake_[1], &c, 1);
  }
}

void Rfc2217Server::Run() {
  while (!stop_) {
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {client_fd_, POLLIN, 0}};
    const int n = poll(fds, client_fd_ >= 0 ? 3 : 2, 1000);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      char drain[64];
      // Ends when the non-blocking read finds the pipe empty. Draining comes before out_ is taken,
      // so a later Queue leaves its byte for the next poll and no wake-up is lost.
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) OnAccept(fd);
    }
    if (client_fd_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[4096];
      const ssize_t r = recv(client_fd_, buffer, sizeof buffer, 0);
      if (r > 0) {
        OnBytes(buffer, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(client_fd_);
        client_fd_ = -1;
        std::lock_guard lock(m_);
        seen_.connected = false;
      }
    }
    std::string out;
    int drop = 0;
    {
      std::lock_guard lock(m_);
      // Taken by swap so that the send below runs without m_ and Snapshot is not kept waiting.
      // With no client connected, what was taken is discarded.
      if (!held_) out.swap(out_);
      drop = std::exchange(drop_, 0);
    }
    if (client_fd_ >= 0 && !out.empty()) {
      // Small and local: a blocking send is fine here.
      [[maybe_unused]] const ssize_t r = send(client_fd_, out.data(), out.size(), MSG_NOSIGNAL);
    }
    if (client_fd_ >= 0 && drop != 0) {
      if (drop == 2) {
        // Linger on with a time of zero makes close send RST instead of FIN.
        const linger abort{1, 0};
        setsockopt(client_fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      close(client_fd_);
      client_fd_ = -1;
      std::lock_guard lock(m_);
      seen_.connected = false;
    }
  }
}

void Rfc2217Server::OnAccept(int fd) {
  if (client_fd_ >= 0) close(client_fd_);
  client_fd_ = fd;
  // A sequence the old client left half sent must not run on into the new one's bytes.
  state_ = State::kData;
  sb_.clear();
  std::lock_guard lock(m_);
  ++seen_.connections;
  seen_.connected = true;
  answered_.clear();
  out_.clear();  // nothing meant for an earlier client
  // Device servers open with offers of their own; the client must refuse those it does not do.
  if (mode_ != Mode::kSilent && mode_ != Mode::kRawTcp)
    out_ += Three(IAC, WILL, kEcho) + Three(IAC, DO, kTerminalType);
}

void Rfc2217Server::OnBytes(const char* bytes, size_t n) {
  // Held for the whole chunk, as the handlers rely on it. state_ outlives the call, so a command
  // split across two reads is still put together.
  std::lock_guard lock(m_);
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (mode_ == Mode::kRawTcp) {
      seen_.data += bytes[i];
      continue;
    }
    switch (state_) {
      case State::kData:
        if (b == IAC)
          state_ = State::kIac;
        else
          seen_.data += bytes[i];
        break;
      case State::kIac:
        if (b == IAC) {
          seen_.data += bytes[i];
          state_ = State::kData;
        } else if (b == WILL || b == WONT || b == DO || b == DONT) {
          verb_ = b;
          state_ = State::kOption;
        } else if (b == SB) {
          sb_.clear();
          state_ = State::kSb;
        } else {
          state_ = State::kData;
        }
        break;
      case State::kOption:
        OnCommand(verb_, b);
        state_ = State::kData;
        break;
      case State::kSb:
        if (b == IAC)
          state_ = State::kSbIac;
        else
          sb_ += bytes[i];
        break;
      case State::kSbIac:
        if (b == SE) {
          OnSubnegotiation();
          state_ = State::kData;
        } else {
          sb_ += bytes[i];  // a doubled IAC
          state_ = State::kSb;
        }
        break;
    }
  }
}

// Called with m_ held.
void Rfc2217Server::OnCommand(uint8_t verb, uint8_t option) {
  const std::string name = std::string(VerbName(verb)) + " " + std::to_string(option);
  seen_.negotiation.push_back(name);
  if (mode_ == Mode::kSilent) return;
  // A repeated request is recorded again but answered once per connection, which stops endless
  // exchanges of replies.
  if (std::find(answered_.begin(), answered_.end(), name) != answered_.end()) return;
  answered_.push_back(name);
  if (verb == WILL) {
    // WILL 44 gets DO 44, or DONT 44 in kRefusesComPort; WILL 1 gets DONT 1. WONT and DONT get no
    // reply.
    const bool take = option == kBinary || (option == kComPort && mode_ != Mode::kRefusesComPort);
    out_ += Three(IAC, take ? DO : DONT, option);
  } else if (verb == DO) {
    out_ += Three(IAC, option == kBinary ? WILL : WONT, option);
  }
}

// Called with m_ held.
void Rfc2217Server::OnSubnegotiation() {
  // sb_ holds the option, the code, then the value, already without framing. A size of exactly 2
  // means an empty value.
  if (sb_.size() < 2 || static_cast<uint8_t>(sb_[0]) != kComPort) return;
  const int code = static_cast<uint8_t>(sb_[1]);
  const std::string value = sb_.substr(2);
  seen_.commands.emplace_back(code, value);
  if (code == kSetControl && value.size() == 1)
    seen_.controls.push_back(static_cast<uint8_t>(value[0]));
  if (mode_ == Mode::kSilent || mode_ == Mode::kRefusesComPort) return;
  if (code == kSetControl && mode_ == Mode::kNoControlAck) return;
  // The acknowledgement repeats the value under code + 100: 5 comes back as 105, 11 as 111. A mask
  // is then followed by 107 with modem_state_, whatever bits the mask names.
  out_ += ServerCommand(code + 100, value);
  if (code == kSetModemStateMask)
    out_ += ServerCommand(kNotifyModemState, std::string(1, static_cast<char>(modem_state_)));
}

}  // namespace orv::test
