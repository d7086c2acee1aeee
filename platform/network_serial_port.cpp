#include "platform/network_serial_port.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/rfc2217.h"

namespace orv {
namespace {

namespace tn = rfc2217;

constexpr size_t kReadChunk = 4096;
// Data received and not yet read: past this the socket is left to fill, and TCP slows the
// server down, instead of memory growing.
constexpr size_t kMaxQueuedInput = 64 * 1024;
// Bytes written and not yet taken by the socket (a connection still coming up, a server that
// stopped reading): past this a write fails, as a tty's full output queue does.
constexpr size_t kMaxQueuedOutput = 64 * 1024;

// A silent drop seen within a minute: keep-alive after 20 s of silence, then 3 probes 10 s
// apart; data left unacknowledged for 50 s ends the connection as well (keep-alive does not
// probe while data is outstanding).
constexpr int kKeepAliveIdleS = 20;
constexpr int kKeepAliveIntervalS = 10;
constexpr int kKeepAliveProbes = 3;
constexpr unsigned kUnacknowledgedLimitMs = 50000;

constexpr uint8_t kModemStateMask = tn::kModemCts | tn::kModemDsr | tn::kModemRing | tn::kModemDcd;
// As a local port without status lines reads.
constexpr ModemLines kLinesGivenAsActive{true, true, false, false};

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The addresses `address` names, from the system's resolver; false with `error` when none.
bool Resolve(const NetworkPortAddress& address, std::vector<Endpoint>& endpoints,
             std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (address.numeric_host ? AI_NUMERICHOST : AI_ADDRCONFIG);
  addrinfo* found = nullptr;
  const int r =
      getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found);
  if (r != 0) {
    error = "cannot resolve the host: " +
            (r == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(r)));
    return false;
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.address, a->ai_addr, a->ai_addrlen);
    e.length = a->ai_addrlen;
    endpoints.push_back(e);
  }
  freeaddrinfo(found);
  if (endpoints.empty()) error = "cannot resolve the host: no address of a stream socket";
  return !endpoints.empty();
}

// A host name resolved on a thread of its own: the resolver may take its whole timeout, which
// no caller of the port may wait for. The thread and the port share the outcome; a port gone
// before the end leaves the thread to finish and free it.
class Resolution {
 public:
  // Throws std::system_error when no descriptor or thread can be had.
  explicit Resolution(const NetworkPortAddress& address) : shared_(std::make_shared<Shared>()) {
    shared_->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (shared_->fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    std::thread([shared = shared_, address] {
      std::vector<Endpoint> endpoints;
      std::string error;
      Resolve(address, endpoints, error);
      std::lock_guard lock(shared->m);
      shared->endpoints = std::move(endpoints);
      shared->error = std::move(error);
      shared->done = true;
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = write(shared->fd, &one, sizeof one);
    }).detach();
  }

  // Readable once the resolution has ended.
  int Descriptor() const { return shared_->fd; }

  // Whether it has ended; then `endpoints` (none when it failed, and `error` says why).
  bool Done(std::vector<Endpoint>& endpoints, std::string& error) {
    std::lock_guard lock(shared_->m);
    if (!shared_->done) return false;
    endpoints = std::move(shared_->endpoints);
    error = std::move(shared_->error);
    return true;
  }

 private:
  struct Shared {
    ~Shared() {
      if (fd >= 0) close(fd);
    }
    std::mutex m;
    bool done = false;
    std::vector<Endpoint> endpoints;
    std::string error;
    int fd = -1;
  };
  std::shared_ptr<Shared> shared_;
};

PortFault FaultOf(int err) {
  switch (err) {
    case ECONNREFUSED:
      return PortFault::kRefused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return PortFault::kUnreachable;
    case ETIMEDOUT:
      return PortFault::kTimedOut;
    default:
      return PortFault::kOther;
  }
}

std::string AddressText(const NetworkPortAddress& a) {
  const bool ipv6 = a.host.find(':') != std::string::npos;
  return std::string(a.protocol == NetworkPortProtocol::kRfc2217 ? "rfc2217://" : "tcp://") +
         (ipv6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

void SetSocketOptions(int fd) {
  // Failures leave the connection working, only slower to notice a drop: not worth refusing it.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleS, sizeof kKeepAliveIdleS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalS, sizeof kKeepAliveIntervalS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUnacknowledgedLimitMs,
             sizeof kUnacknowledgedLimitMs);
}

class NetworkSerialPort final : public SerialPort {
 public:
  NetworkSerialPort(const NetworkPortAddress& address, int baud, const SerialOpenOptions& options)
      : address_(address),
        name_(AddressText(address)),
        baud_(baud),
        connect_limit_(options.connect_limit),
        negotiation_limit_(options.negotiation_limit),
        clock_(options.clock != nullptr ? *options.clock : SystemClock()),
        lines_(address.protocol == NetworkPortProtocol::kRfc2217 ? Lines::kNegotiating
                                                                 : Lines::kAbsent) {
    if (address.protocol == NetworkPortProtocol::kRfc2217) telnet_.emplace();
    connect_deadline_ = clock_.Monotonic() + connect_limit_;
  }
  ~NetworkSerialPort() override { CloseSocket(); }
  NetworkSerialPort(const NetworkSerialPort&) = delete;
  NetworkSerialPort& operator=(const NetworkSerialPort&) = delete;

  // Starts the connection: an address at once, a name once it has resolved.
  void Start() {
    if (address_.numeric_host) {
      std::string error;
      if (!Resolve(address_, endpoints_, error)) {
        Fail(PortFault::kUnresolved, error);
        return;
      }
      Connect();
      return;
    }
    try {
      resolution_.emplace(address_);
      stage_ = Stage::kResolving;
    } catch (const std::system_error& e) {
      Fail(PortFault::kOther, std::string("cannot resolve the host: ") + e.what());
    }
  }

  int BytesWaiting() override {
    Pump();
    const size_t queued = Queued();
    if (queued > 0) return static_cast<int>(std::min<size_t>(queued, INT_MAX));
    return stage_ == Stage::kFailed ? -1 : 0;
  }

  int Read(char* buffer, int n) override {
    Pump();
    const size_t queued = Queued();
    if (queued == 0) return stage_ == Stage::kFailed ? -1 : 0;
    if (n <= 0) return 0;
    const size_t count = std::min(queued, static_cast<size_t>(n));
    std::memcpy(buffer, in_.data() + in_pos_, count);
    in_pos_ += count;
    // What was read goes, so a caller that never reads everything does not grow the queue.
    if (in_pos_ == in_.size()) {
      in_.clear();
      in_pos_ = 0;
    } else if (in_pos_ >= kReadChunk) {
      in_.erase(0, in_pos_);
      in_pos_ = 0;
    }
    return static_cast<int>(count);
  }

  bool WriteByte(char byte) override {
    Advance();
    if (stage_ == Stage::kFailed) return false;
    if (out_.size() >= kMaxQueuedOutput && (!Flush() || out_.size() >= kMaxQueuedOutput)) {
      if (stage_ != Stage::kFailed) last_error_ = name_ + ": write: the connection does not drain";
      return false;
    }
    if (telnet_) {
      tn::AppendData(out_, std::string_view(&byte, 1));
    } else {
      out_ += byte;
    }
    return stage_ != Stage::kOpen || Flush();
  }

  bool ReadModemLines(ModemLines& lines) override {
    Pump();
    if (stage_ == Stage::kFailed) return false;
    if (lines_ != Lines::kControlled) {
      lines = kLinesGivenAsActive;
      return true;
    }
    if (!notified_) {
      lines = kLinesGivenAsActive;  // nothing notified yet: as a port without lines reads
    } else {
      lines.cts = (*notified_ & tn::kModemCts) != 0;
      lines.dsr = (*notified_ & tn::kModemDsr) != 0;
      lines.ring = (*notified_ & tn::kModemRing) != 0;
      lines.rlsd = (*notified_ & tn::kModemDcd) != 0;
    }
    lines.ring = lines.ring || ring_seen_;
    ring_seen_ = false;
    return true;
  }

  bool SetDTR(bool on) override {
    Pump();
    if (stage_ == Stage::kFailed) return false;
    dtr_ = on;
    if (!telnet_ || lines_ == Lines::kAbsent) return true;
    // Before the server takes COM-PORT-OPTION the wish is kept and sent with the line settings.
    if (!telnet_->ComPortAccepted()) return true;
    out_ += tn::SetControl(on ? tn::kControlDtrOn : tn::kControlDtrOff);
    return Flush();
  }

  bool HasStatusLines() const override { return lines_ != Lines::kAbsent; }
  std::string LastError() const override { return last_error_; }
  int Descriptor() const override {
    if (stage_ == Stage::kResolving) return resolution_->Descriptor();
    return stage_ == Stage::kFailed ? -1 : fd_;
  }

  std::string TakeNotice() override {
    Pump();
    return std::exchange(notice_, std::string());
  }

  PortLink Link() override {
    Pump();
    switch (stage_) {
      case Stage::kOpen:
        return PortLink::kUp;
      case Stage::kFailed:
        return PortLink::kDown;
      default:
        return PortLink::kPending;
    }
  }

  PortFault Fault() const override { return fault_; }

 private:
  enum class Stage { kResolving, kConnecting, kOpen, kFailed };
  // The status lines: waiting for the server to confirm DTR, confirmed, or none to have.
  enum class Lines { kNegotiating, kControlled, kAbsent };

  size_t Queued() const { return in_.size() - in_pos_; }

  // Moves the connection on as far as it goes without waiting; false once it has failed.
  bool Pump() {
    Advance();
    if (stage_ != Stage::kOpen) return stage_ != Stage::kFailed;
    if (!Flush() || !Receive() || !Flush()) return false;
    // Writes stop at kMaxQueuedOutput; past twice that, the answers owed to the server's own
    // commands pile up because it reads nothing of what it is sent.
    if (out_.size() > 2 * kMaxQueuedOutput) return Lost("the server does not read what it is sent");
    if (lines_ == Lines::kNegotiating && clock_.Monotonic() >= negotiation_deadline_)
      NoLines(
          telnet_->ComPortAccepted()
              ? "el servidor no confirma el control de DTR en " + DurationText(negotiation_limit_)
              : "el servidor no contesta a COM-PORT-OPTION en " + DurationText(negotiation_limit_));
    return true;
  }

  // The resolution, then the connect, as far as each goes now.
  void Advance() {
    if (stage_ == Stage::kResolving) AdvanceResolution();
    if (stage_ == Stage::kConnecting) AdvanceConnect();
  }

  void AdvanceResolution() {
    std::string error;
    if (resolution_->Done(endpoints_, error)) {
      resolution_.reset();
      if (endpoints_.empty()) {
        Fail(PortFault::kUnresolved, error);
      } else {
        stage_ = Stage::kConnecting;
        Connect();
      }
      return;
    }
    if (clock_.Monotonic() >= connect_deadline_)
      Fail(PortFault::kUnresolved,
           "cannot resolve the host within " + DurationText(connect_limit_));
  }

  // Tries the endpoints from the next one on until a connect is under way or done.
  bool Connect() {
    std::string why = "no address";
    PortFault fault = PortFault::kOther;
    while (next_endpoint_ < endpoints_.size()) {
      const Endpoint& e = endpoints_[next_endpoint_++];
      fd_ = socket(e.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd_ < 0) {
        why = std::strerror(errno);
        fault = PortFault::kOther;
        continue;
      }
      SetSocketOptions(fd_);
      int r;
      do {
        r = connect(fd_, reinterpret_cast<const sockaddr*>(&e.address), e.length);
      } while (r != 0 && errno == EINTR);
      if (r == 0) {
        Connected();
        return true;
      }
      if (errno == EINPROGRESS) {
        stage_ = Stage::kConnecting;
        return true;
      }
      why = std::strerror(errno);
      fault = FaultOf(errno);
      CloseSocket();
    }
    return Fail(fault, "connect: " + why);
  }

  void AdvanceConnect() {
    pollfd p{fd_, POLLOUT, 0};
    int r;
    do {
      r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
      int err = 0;
      socklen_t length = sizeof err;
      if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
      if (err == 0) return Connected();
      // This address refused or is unreachable: the next one, if any, within the same limit.
      CloseSocket();
      if (next_endpoint_ < endpoints_.size()) {
        if (!Connect()) return;
      } else {
        Fail(FaultOf(err), std::string("connect: ") + std::strerror(err));
        return;
      }
      if (stage_ != Stage::kConnecting) return;
    }
    if (clock_.Monotonic() >= connect_deadline_)
      Fail(PortFault::kTimedOut, "no connection within " + DurationText(connect_limit_));
  }

  void Connected() {
    stage_ = Stage::kOpen;
    if (telnet_) {
      out_.insert(0, telnet_->Start());
      negotiation_deadline_ = clock_.Monotonic() + negotiation_limit_;
    }
    Flush();
  }

  bool Flush() {
    while (stage_ == Stage::kOpen && !out_.empty()) {
      const ssize_t r = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r > 0) {
        out_.erase(0, static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return Lost(r < 0 ? std::strerror(errno) : "the socket takes nothing");
    }
    return stage_ != Stage::kFailed;
  }

  bool Receive() {
    char buffer[kReadChunk];
    std::vector<tn::Event> events;
    while (Queued() < kMaxQueuedInput && out_.size() <= 2 * kMaxQueuedOutput) {
      const ssize_t r = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (r == 0) return Lost("closed by the server");
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return Lost(std::strerror(errno));
      }
      const std::string_view bytes(buffer, static_cast<size_t>(r));
      if (telnet_) {
        events.clear();
        telnet_->Receive(bytes, in_, out_, events);
        for (const tn::Event& e : events) Handle(e);
      } else {
        in_.append(bytes);
      }
      if (static_cast<size_t>(r) < sizeof buffer) break;  // the socket is drained
    }
    return true;
  }

  void Handle(const tn::Event& e) {
    switch (e.kind) {
      case tn::Event::Kind::kComPortAccepted:
        if (configured_) break;
        configured_ = true;
        out_ += tn::SetBaudRate(static_cast<uint32_t>(baud_));
        out_ += tn::SetDataSize(8);
        out_ += tn::SetParity(tn::kParityNone);
        out_ += tn::SetStopSize(tn::kStopSizeOne);
        out_ += tn::SetControl(tn::kControlNoFlowControl);
        out_ += tn::SetControl(dtr_ ? tn::kControlDtrOn : tn::kControlDtrOff);
        out_ += tn::SetControl(tn::kControlRtsOn);
        out_ += tn::SetModemStateMask(kModemStateMask);
        break;
      case tn::Event::Kind::kComPortRefused:
        NoLines("el servidor rechaza COM-PORT-OPTION");
        break;
      case tn::Event::Kind::kServer:
        if (e.command == tn::Command::kSetControl &&
            (e.value == tn::kControlDtrOn || e.value == tn::kControlDtrOff) &&
            lines_ == Lines::kNegotiating) {
          // A server that answers for DTR controls the lines.
          lines_ = Lines::kControlled;
        } else if (e.command == tn::Command::kNotifyModemState) {
          notified_ = static_cast<uint8_t>(e.value);
          if (e.value & (tn::kModemRing | tn::kModemTrailingEdgeRing)) ring_seen_ = true;
        }
        break;
      case tn::Event::Kind::kDropped:
        break;  // a malformed answer changes nothing we rely on
    }
  }

  void NoLines(const std::string& why) {
    if (lines_ == Lines::kAbsent) return;
    lines_ = Lines::kAbsent;
    ring_seen_ = false;
    notice_ = "sin líneas de estado (" + why + "): CTS y DSR se dan por activas";
  }

  bool Fail(PortFault fault, const std::string& why) {
    CloseSocket();
    resolution_.reset();
    stage_ = Stage::kFailed;
    fault_ = fault;
    last_error_ = name_ + ": " + why;
    return false;
  }

  bool Lost(const std::string& why) { return Fail(PortFault::kLost, "connection lost: " + why); }

  void CloseSocket() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  const NetworkPortAddress address_;
  const std::string name_;
  const int baud_;
  const std::chrono::milliseconds connect_limit_;
  const std::chrono::milliseconds negotiation_limit_;
  Clock& clock_;
  std::optional<Resolution> resolution_;
  std::vector<Endpoint> endpoints_;
  size_t next_endpoint_ = 0;
  int fd_ = -1;
  Stage stage_ = Stage::kConnecting;
  PortFault fault_ = PortFault::kNone;
  Clock::Mono connect_deadline_{};
  Clock::Mono negotiation_deadline_{};
  std::optional<tn::Client> telnet_;
  bool configured_ = false;
  Lines lines_;
  bool dtr_ = true;
  std::optional<uint8_t> notified_;
  bool ring_seen_ = false;
  std::string in_;  // data for the caller, from in_pos_ on
  size_t in_pos_ = 0;
  std::string out_;  // bytes for the socket, already in their wire form
  std::string notice_;
  std::string last_error_;
};

}  // namespace

std::unique_ptr<SerialPort> OpenNetworkSerialPort(const NetworkPortAddress& address, int baud,
                                                  const SerialOpenOptions& options,
                                                  std::string& error) {
  error.clear();
  if (baud <= 0) {
    error = AddressText(address) + ": unsupported line speed " + std::to_string(baud) + " bit/s";
    return nullptr;
  }
  auto port = std::make_unique<NetworkSerialPort>(address, baud, options);
  port->Start();
  return port;
}

}  // namespace orv
