// The demonstration: the service in a throw-away program folder with three simulated terminals
// (SIMCOM, WAVECOM, TELIT), the platform stub and a local mail server; calls are placed every
// few seconds and what becomes of each (stored, uploaded, refused and given up) is printed.
// With --network the SIMCOM terminal is reached through a ser2net of its own, as a terminal on
// the network.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/firebird.h"
#include "demo/child.h"
#include "demo/options.h"

namespace demo {

using orv::Clock;

class Demo {
 public:
  // `stop_fd` becomes readable when the demonstration is to stop (a signalfd).
  Demo(Options options, int stop_fd);
  ~Demo();
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;

  // Runs until Ctrl-C, SIGTERM, the end of --calls or a failure, then stops everything.
  // The exit status: 0, or 1 after a failure.
  int Run();

 private:
  struct Terminal {
    std::string port, maker, own_number;
    std::unique_ptr<Child> sim;
    bool connected = false;
    std::string url;  // rfc2217://... when reached through ser2net
  };
  struct Call {
    int n = 0;
    std::string port, number;
    Clock::Wall ring{};
    int64_t id = 0;
    bool stored = false, uploaded = false, given_up = false;
    int64_t attempts = 0;
    int refusals = 0;             // refused uploads seen in the stub's record
    Clock::Mono used_up_since{};  // when its attempts were seen used up
  };

  void Prepare();
  void UseDbServer();
  // Runs the database server script with `args` and returns its exit status. While
  // `interruptible`, a stop request ends it and throws; otherwise it has a bounded time.
  int RunDbServer(const std::vector<std::string>& args, bool interruptible);
  void StopDbServer();
  void MakeCertificates();
  void StartPeers();
  // With --network: ser2net in front of the first terminal, when it is installed.
  void StartSer2net();
  void StartService();
  void StartViewer();
  void PrintHeader() const;
  bool Step(bool& failed);  // one turn of the loop; false when the demonstration is over
  void CheckConnections(bool& failed);
  void PlaceCallIfDue();
  bool EarlierCallsUploaded(size_t before) const;
  bool Finished(const Call& c) const;
  void ReadContacts();
  void ReadRefusals();
  void ReadMailServer(bool until_end);
  void MailLine(const std::string& line);
  void StopAll();

  std::filesystem::path Work() const { return folder_ / "demo"; }
  std::filesystem::path Output(const std::string& name) const { return Work() / (name + ".txt"); }

  Options options_;
  int stop_fd_;
  std::filesystem::path folder_;
  bool made_folder_ = false;  // the folder did not exist before: removed whole at the end
  std::string ip_;            // the platform stub's loopback address
  std::string smtp_password_;
  // data.fdb is reached through the machine's Firebird server (the driver and the viewer read
  // it while the service writes it), which this demonstration started and stops at the end
  // when db_server_started_.
  bool db_server_started_ = false;
  std::string db_password_ = "masterkey";
  int smtp_port_ = 0;

  std::unique_ptr<Child> smtp_, stub_, service_, viewer_, ser2net_;
  std::filesystem::path ser2net_program_;  // found for --network; empty: not installed
  std::vector<Terminal> terminals_;
  std::vector<Call> calls_;
  std::optional<orv::DbConnection> db_;
  std::string smtp_buffer_;
  int mails_ = 0;
  std::set<int64_t> alerted_ids_;
  size_t refused_call_ = 0;  // 1-based number of the call the platform refuses; 0 none yet
  bool viewer_gone_ = false;

  Clock::Mono started_{};
  Clock::Mono next_call_{};
  Clock::Mono calls_deadline_{};
  bool calling_ = false;
};

}  // namespace demo
