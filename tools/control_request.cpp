/*
 * Opens one connection per request, sends the line and gathers reads until a line break; a failed
 * connect, send or read and a timeout all end in the same exception, after the descriptor is
 * closed.
 */
#include "control_request.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tools {

std::string ControlRequest(const std::filesystem::path& socket_path, const std::string& line,
                           std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // An equal size is refused too: the last byte must stay zero, from addr{}, as memcpy copies no
  // terminator.
  if (path.size() >= sizeof addr.sun_path)
    throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  std::string reply;
  bool got = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string msg = line + "\n";
    // With MSG_NOSIGNAL a closed peer gives an error return, not a SIGPIPE.
    if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size())) {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (!got && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Short waits let the loop recheck the deadline; an interrupted poll is simply retried.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
        // Replies may arrive in pieces: "o" then "k\nx" gives "ok", and the rest is dropped.
        if (const size_t nl = reply.find('\n'); nl != std::string::npos) {
          reply.resize(nl);
          got = true;
        }
      }
    }
  }
  ::close(fd);
  if (!got) throw std::runtime_error("no answer on " + path + " to \"" + line + "\"");
  return reply;
}

}  // namespace tools
