// ser2net 4 (Debian's) as a child of a test or a benchmark: the way a GSM terminal on another
// machine is reached. It runs in the foreground with a configuration of its own in a folder of
// its own (never the system's), one RFC 2217 accepter on 127.0.0.1 at a free port for each
// serial device given (a simulator's pseudo-terminal), and may be stopped and started again
// on the same ports, as a device server that is switched off and on.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace orv::test {

class Ser2net {
 public:
  // One connection: the device on the serial side and its line settings, as ser2net writes
  // them ("115200n81").
  struct Line {
    std::string device;
    std::string settings = "115200n81";
    // Options of the connection, as ser2net.yaml writes them ("chardelay: false").
    std::vector<std::string> options = {};
  };

  // The program, when installed (scripts/install-deps installs it).
  static std::optional<std::filesystem::path> Find();
  // A loopback port nobody listens on right now.
  static int FreePort();

  // Writes the configuration in a new folder; ser2net is not started yet. Find() must have
  // found it.
  explicit Ser2net(std::vector<Line> lines);
  ~Ser2net();  // stops it and removes the folder
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  // Starts it and waits (bounded) until every accepter listens; false when it did not.
  bool Start();
  // SIGTERM, and waits for its end.
  void Stop();
  bool Running();
  // Its process, while it runs; -1 otherwise.
  pid_t Pid() const { return process_ ? process_->pid() : -1; }

  int Port(size_t i) const { return ports_.at(i); }
  std::string Url(size_t i) const { return "rfc2217://127.0.0.1:" + std::to_string(Port(i)); }
  const std::filesystem::path& Folder() const { return folder_; }
  std::filesystem::path LogPath() const { return folder_ / "ser2net.log"; }

 private:
  std::filesystem::path program_;
  std::filesystem::path folder_;
  std::vector<int> ports_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace orv::test
