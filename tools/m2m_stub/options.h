// Command line of the M2M platform stub.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "m2m_stub/plan.h"

namespace m2mstub {

struct Options {
  std::string address;                  // IPv4 address to listen on
  int port = -1;                        // 0: any free port
  std::vector<std::string> namespaces;  // accepted operation namespaces; the first one is the
                                        // description's target namespace
  std::vector<PlanStep> plan = {{.answer = Answer::kAccept, .repeat = true, .reason = {}}};
  int64_t first_id = 1;
  std::string record;         // file receiving one line per HTTP request
  std::string ready_file;     // gets "ADDR:PORT" once listening
  std::string control;        // Unix socket of the control channel
  bool endless_wsdl = false;  // the description never ends (a broken proxy, a hostile host)
  bool die_with_parent = false;
  bool help = false;
};

// False with `error` set when the command line is wrong.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error);
const char* Usage();

}  // namespace m2mstub
