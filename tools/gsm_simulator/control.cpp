/*
 * Serves a line protocol on a Unix socket from inside the caller's own poll loop, without a
 * thread. A round is AddPollFds, poll, then Process with the same vector; Process finds its
 * entries by position. Input collects in Client::in until a line end, the handler's reply is
 * queued in Client::out, and WriteTo sends what the socket takes. A failing client is just marked
 * closed while it is being served; Process erases it afterwards.
 */
#include "gsm_simulator/control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace gsmsim {

ControlServer::ControlServer(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
  sockaddr_un addr{};
  // The path must leave room for the terminating zero: with the 108 bytes Linux gives sun_path,
  // 107 characters is the longest accepted.
  if (path_.empty() || path_.size() >= sizeof addr.sun_path)
    throw std::runtime_error("control socket path empty or too long: " + path_);
  struct stat st {};
  // An existing file of another kind is left in place, and bind then fails on it.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    // Saved before close, which may change errno.
    const std::string e = std::strerror(errno);
    ::close(listen_fd_);
    // The destructor does not run when a constructor throws, so the descriptor had to be closed by
    // hand above.
    throw std::runtime_error("control socket " + path_ + ": " + e);
  }
}

ControlServer::~ControlServer() {
  for (Client& c : clients_) ::close(c.fd);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
}

void ControlServer::AddPollFds(std::vector<pollfd>& fds) {
  first_ = fds.size();
  fds.push_back({listen_fd_, POLLIN, 0});
  // POLLOUT is asked for just while a reply is waiting; an idle socket is nearly always writable
  // and would make poll return at once.
  for (const Client& c : clients_)
    fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
}

void ControlServer::Process(const std::vector<pollfd>& fds) {
  // Clients accepted below are not in `fds` yet: only the first ones are looked at.
  const size_t known = clients_.size();
  // Client i sits at first_ + 1 + i, which holds because clients_ does not change between
  // AddPollFds and this loop.
  for (size_t i = 0; i < known && first_ + 1 + i < fds.size(); ++i) {
    const short ev = fds[first_ + 1 + i].revents;
    if (ev & (POLLIN | POLLHUP | POLLERR)) ReadFrom(clients_[i]);
    if (!clients_[i].out.empty()) WriteTo(clients_[i]);
  }
  if (first_ < fds.size() && (fds[first_].revents & POLLIN)) Accept();
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->closed && it->out.empty()) {
      ::close(it->fd);
      // erase gives the next element, so the iterator advances only in the other branch.
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void ControlServer::Accept() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    Client c;
    c.fd = fd;
    clients_.push_back(std::move(c));
  }
}

void ControlServer::ReadFrom(Client& c) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      c.closed = true;
      c.out.clear();  // nobody left to read the replies
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A command may arrive in pieces or several in one read: `in` and `discarding` live in the
    // client and carry over between reads.
    for (ssize_t i = 0; i < n; ++i) {
      const char ch = buf[i];
      if (ch == '\n') {
        if (c.discarding) {
          c.out += "ERR line too long\n";
        } else {
          if (!c.in.empty() && c.in.back() == '\r') c.in.pop_back();
          c.out += handler_(c.in) + "\n";
        }
        // The limit is 65536 * 16 bytes, 1 MiB of replies not yet sent.
        if (c.out.size() > kMaxLine * 16) {  // a client that sends but never reads
          c.closed = true;
          c.out.clear();
          return;
        }
        c.in.clear();
        c.discarding = false;
      } else if (c.in.size() < kMaxLine) {
        c.in += ch;
      } else {
        c.in.clear();
        // The rest of the line is swallowed, and its line end yields a single ERR, so replies
        // still match lines one to one.
        c.discarding = true;
      }
    }
    WriteTo(c);
  }
}

void ControlServer::WriteTo(Client& c) {
  while (!c.out.empty() && !c.closed) {
    // MSG_NOSIGNAL turns a vanished reader into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // On EAGAIN the remainder stays queued for the next POLLOUT.
      if (n < 0 && errno != EAGAIN) {
        c.closed = true;
        c.out.clear();
      }
      return;
    }
  }
}

void ControlServer::Flush(int ms) {
  // One deadline for the whole call, so several slow readers share `ms` rather than getting it
  // each.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    std::vector<pollfd> fds;
    // The pointers stay valid because nothing here adds or erases clients.
    std::vector<Client*> who;
    for (Client& c : clients_) {
      if (c.closed || c.out.empty()) continue;
      fds.push_back({c.fd, POLLOUT, 0});
      who.push_back(&c);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (fds.empty() || left.count() <= 0) return;
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR)
      return;
    for (Client* c : who) WriteTo(*c);
  }
}

}  // namespace gsmsim
