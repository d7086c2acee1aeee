/*
 * Turns the command line into the Options that the server is built from, and holds the usage text.
 * ParseOptions gives tools::ParseCommandLine a table of callbacks that convert a value and store
 * it straight into the caller's Options; ParseListen and ParsePlan do the larger conversions. The
 * required settings are checked once that parsing has succeeded. After a failure the Options may
 * be partly filled, so they should not be used.
 */
#include "m2m_stub/options.h"

#include <arpa/inet.h>

#include <limits>
#include <map>

#include "command_line.h"

namespace m2mstub {
namespace {

// Splits at the last colon, so "ADDR:0" gives the host ADDR and port 0. inet_pton takes dotted
// IPv4 text and no host names; Server::Listen relies on this check when it converts the same text
// again.
bool ParseListen(const std::string& v, Options& o) {
  const size_t colon = v.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr addr{};
  const std::string host = v.substr(0, colon);
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  if (!tools::ToNumber(v.substr(colon + 1), 0, 65535, o.port)) return false;
  o.address = host;
  return true;
}

}  // namespace

const char* Usage() {
  return "usage: m2m_stub --listen ADDR:PORT --namespace URI [options]\n"
         "  --listen ADDR:PORT     IPv4 address and port to serve (port 0: any free port)\n"
         "  --namespace URI        accepted namespace of enviaLecturaGSM, repeatable; the first\n"
         "                         is the target namespace of the service description\n"
         "  --plan PLAN            answers to valid uploads, comma-separated, in order:\n"
         "                         accept, id:N (N > 0), reject:N (N <= 0), http500, fault,\n"
         "                         fault:TEXT (the reason, %XX for any byte),\n"
         "                         malformed, hang, endless (a chunked answer that never\n"
         "                         ends); a step ending in * repeats for ever;\n"
         "                         accept once the list is used up   (accept*)\n"
         "  --first-id N           first identifier given by accept   (1)\n"
         "  --record FILE          append one line per HTTP request to FILE\n"
         "  --ready-file FILE      write ADDR:PORT to FILE once listening\n"
         "  --control SOCKET       Unix socket for control commands (plan PLAN, quit)\n"
         "  --endless-wsdl         the service description is a chunked answer that never ends\n"
         "  --die-with-parent      end when the starting process ends\n";
}

bool ParseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
  std::string plan_error;
  const std::map<std::string, std::function<bool(const std::string&)>> valued = {
      {"--listen", [&](const std::string& v) { return ParseListen(v, o); }},
      {"--namespace",
       [&](const std::string& v) {
         o.namespaces.push_back(v);
         return !v.empty();
       }},
      {"--plan",
       [&](const std::string& v) {
         // ParsePlan's message goes into a string of its own and is added in brackets to the
         // general error below.
         auto steps = ParsePlan(v, plan_error);
         if (steps) o.plan = std::move(*steps);
         return steps.has_value();
       }},
      {"--first-id",
       [&](const std::string& v) {
         return tools::ToNumber<int64_t>(v, 1, std::numeric_limits<int64_t>::max(), o.first_id);
       }},
      {"--record", [&](const std::string& v) { return !(o.record = v).empty(); }},
      {"--ready-file", [&](const std::string& v) { return !(o.ready_file = v).empty(); }},
      {"--control", [&](const std::string& v) { return !(o.control = v).empty(); }},
  };
  if (!tools::ParseCommandLine(
          args, valued,
          {{"--die-with-parent", &o.die_with_parent}, {"--endless-wsdl", &o.endless_wsdl}}, o.help,
          error)) {
    if (!plan_error.empty()) error += " (" + plan_error + ")";
    return false;
  }
  // Help comes before the required options, so asking for it alone is not an error.
  if (o.help) return true;
  // The port starts at -1 and ParseListen accepts 0 to 65535, so a negative value means that no
  // --listen was taken.
  if (o.port < 0) {
    error = "--listen is required";
    return false;
  }
  // Server::Handle uses the first namespace for the service description, so the list must not be
  // empty.
  if (o.namespaces.empty()) {
    error = "at least one --namespace is required";
    return false;
  }
  return true;
}

}  // namespace m2mstub
