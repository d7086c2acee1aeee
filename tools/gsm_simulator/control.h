// The control channel: a Unix stream socket on which a test sends one command per line and
// gets one reply line for each. Several clients may be connected at once.
#pragma once

#include <poll.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace gsmsim {

class ControlServer {
 public:
  // Gets a command line (without its line end) and returns the reply line (without it).
  using Handler = std::function<std::string(std::string_view line)>;

  // Listens on `path` (a stale socket there is replaced). Throws std::runtime_error on failure.
  ControlServer(std::string path, Handler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Appends the descriptors to wait for; Process must then get the same vector after poll.
  void AddPollFds(std::vector<pollfd>& fds);
  void Process(const std::vector<pollfd>& fds);
  // Writes pending replies, waiting at most `ms` for slow readers (before exit).
  void Flush(int ms);

  static constexpr size_t kMaxLine = 64 * 1024;

 private:
  struct Client {
    int fd = -1;
    std::string in, out;
    bool discarding = false;  // inside an over-long line
    bool closed = false;
  };
  void Accept();
  void ReadFrom(Client& c);
  void WriteTo(Client& c);

  std::string path_;
  Handler handler_;
  int listen_fd_ = -1;
  std::vector<Client> clients_;
  size_t first_ = 0;  // index of the listening socket in the poll vector
};

}  // namespace gsmsim
