// The stub's server: the listening socket and the control channel on the main thread, one
// thread per HTTP connection so that a hanging answer holds up nobody else.
#pragma once

#include <signal.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "m2m_stub/http.h"
#include "m2m_stub/options.h"
#include "m2m_stub/plan.h"
#include "m2m_stub/record.h"

namespace m2mstub {

class Server {
 public:
  explicit Server(const Options& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until `stop` is set (by a signal delivered while waiting with `wait_mask`) or a
  // "quit" command; then closes every connection, hanging ones included. The exit status.
  int Run(const sigset_t& wait_mask, const volatile sig_atomic_t& stop);

 private:
  struct Connection {
    int fd = -1;  // closed by the main thread once the thread has been joined
    std::thread thread;
    std::atomic<bool> done{false};
  };
  struct Reply {
    HttpResponse response;
    bool hang = false;
    bool endless = false;  // the body never ends; `response` gives its type and start
  };

  bool Listen();
  bool WriteReadyFile();
  void Accept();
  void Reap(bool all);
  void Serve(Connection* c);
  Reply Handle(const HttpRequest& req);
  Reply Upload(const HttpRequest& req, RecordEntry& entry);
  std::string Control(std::string_view line);

  Options options_;
  Plan plan_;
  std::unique_ptr<Recorder> recorder_;
  int listen_fd_ = -1;
  std::string listen_text_;  // "ADDR:PORT" with the real port
  std::atomic<bool> quit_{false};
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace m2mstub
