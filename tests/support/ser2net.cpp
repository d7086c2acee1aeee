/*
 * Runs ser2net as a child process on loopback ports. The constructor finds the program, picks one
 * distinct port per line and writes a YAML configuration; Start launches the child and polls the
 * kernel until the ports listen, and Stop ends it. Ports and configuration outlive the child, so a
 * Start after a Stop serves the same ports.
 */
#include "support/ser2net.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/firebird.h"
#include "support/temp_folder.h"

namespace orv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<fs::path> Ser2net::Find() {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    const fs::path p = fs::path(dir) / "ser2net";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

int Ser2net::FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = 0;
  // The address has port 0, so the kernel picks a free one and getsockname reads it back. A result
  // of 0 means that either call failed.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

Ser2net::Ser2net(std::vector<Line> lines) {
  const auto program = Find();
  if (!program) throw std::runtime_error("ser2net is not installed (scripts/install-deps)");
  program_ = *program;
  folder_ = UniqueTempFolder("ser2net");
  std::ofstream config(folder_ / "ser2net.yaml");
  for (size_t i = 0; i < lines.size(); ++i) {
    // FreePort closes its socket before returning, so a later call may get the same number again;
    // ports_ is searched to keep them distinct.
    int port = 0;
    while (port == 0 || std::count(ports_.begin(), ports_.end(), port) > 0) port = FreePort();
    ports_.push_back(port);
    config << "connection: &terminal" << i << "\n"
           << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port << "\n"
           << "  connector: serialdev," << lines[i].device << "," << lines[i].settings
           << ",local\n";
    if (!lines[i].options.empty()) config << "  options:\n";
    for (const std::string& o : lines[i].options) config << "    " << o << "\n";
  }
}

Ser2net::~Ser2net() {
  // The child goes before the folder that holds its log and pid file. With the error_code, a
  // failed removal does not throw.
  process_.reset();
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

bool Ser2net::Start() {
  // In the foreground, no UUCP lock, its pid file in our folder.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{program_.string(), "-n", "-d", "-u", "-P",
                               (folder_ / "ser2net.pid").string(), "-c",
                               (folder_ / "ser2net.yaml").string()},
      std::map<std::string, std::string>{}, LogPath());
  // Asked of the kernel, not by connecting: a connection would make ser2net open the line.
  const auto all_listen = [&] {
    // A query without an answer counts as not listening yet.
    return std::all_of(ports_.begin(), ports_.end(),
                       [](int p) { return orv::TcpPortListens(p).value_or(false); });
  };
  // A child that dies early ends the wait at once, and the second Running() turns that into false.
  return WaitUntil([&] { return all_listen() || !process_->Running(); }, 10s) &&
         process_->Running();
}

void Ser2net::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  process_->Wait(10s);
  process_.reset();
}

bool Ser2net::Running() {
  return process_ && process_->Running();
}

}  // namespace orv::test
