// The M2M platform stub (tools/m2m_stub) as tests use it: started in a folder of its own,
// its record of requests read back, its plan changed through its control socket.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace orv::test {

// One line of the stub's record: one HTTP request and what the stub made of it.
struct M2MRequest {
  int seq = 0;
  std::string method, target;
  std::string verdict;  // wsdl, ok, invalid, unknown
  std::string ns, action, nserie, codinst, fecha, utc, llamante, recibe;
  std::string answer;  // accept:ID, reject:N, http500, fault, malformed, hang, endless (valid
                       // uploads)
  std::string detail;  // why an invalid request was refused
};

class M2MStub {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::vector<std::string> namespaces;
    std::string plan = "accept*";
    int64_t first_id = 1;
    bool endless_wsdl = false;  // the description is a chunked answer that never ends
  };

  // Starts the stub and waits until it listens. It ends with the thread that started it (a
  // parent-death signal), so a stub outliving a helper thread is started on the test's thread.
  // Throws std::runtime_error when it does not come up within 10 s (its complaint is on the test's
  // standard error).
  explicit M2MStub(const Options& o);
  ~M2MStub();  // Stop(), then the folder is removed
  M2MStub(const M2MStub&) = delete;
  M2MStub& operator=(const M2MStub&) = delete;

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  std::string BaseUrl() const;  // "http://ADDR:PORT"
  std::string WsdlUrl() const;  // BaseUrl() + "/asp/webservicem2m.asmx?wsdl"

  // Every request recorded so far, in order.
  std::vector<M2MRequest> Requests() const;
  // Only the POSTs.
  std::vector<M2MRequest> Uploads() const;

  // Replaces what is left of the plan. Throws std::runtime_error when the stub refuses it.
  void Plan(const std::string& plan);

  // SIGTERM and reap: the exit status, -1 when killed by a signal, -2 when it did not end
  // within 5 s (it is then killed). Later calls give the same value.
  int Stop();

 private:
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> child_;
  std::string address_;
  int port_ = 0;
  bool stopped_ = false;
  int status_ = -2;
};

}  // namespace orv::test
