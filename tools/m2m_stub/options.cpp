#include "m2m_stub/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <functional>
#include <limits>
#include <map>

namespace m2mstub {
namespace {

template <typename T>
bool ToNumber(const std::string& s, T lo, T hi, T& out) {
  T v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool ParseListen(const std::string& v, Options& o) {
  const size_t colon = v.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr addr{};
  const std::string host = v.substr(0, colon);
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  if (!ToNumber(v.substr(colon + 1), 0, 65535, o.port)) return false;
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
         "                         malformed, hang; a step ending in * repeats for ever;\n"
         "                         accept once the list is used up   (accept*)\n"
         "  --first-id N           first identifier given by accept   (1)\n"
         "  --record FILE          append one line per HTTP request to FILE\n"
         "  --ready-file FILE      write ADDR:PORT to FILE once listening\n"
         "  --control SOCKET       Unix socket for control commands (plan PLAN, quit)\n"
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
         auto steps = ParsePlan(v, plan_error);
         if (steps) o.plan = std::move(*steps);
         return steps.has_value();
       }},
      {"--first-id",
       [&](const std::string& v) {
         return ToNumber<int64_t>(v, 1, std::numeric_limits<int64_t>::max(), o.first_id);
       }},
      {"--record", [&](const std::string& v) { return !(o.record = v).empty(); }},
      {"--ready-file", [&](const std::string& v) { return !(o.ready_file = v).empty(); }},
      {"--control", [&](const std::string& v) { return !(o.control = v).empty(); }},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool has_value = false;
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "--help" || name == "-h") {
      o.help = true;
    } else if (name == "--die-with-parent" && !has_value) {
      o.die_with_parent = true;
    } else if (const auto it = valued.find(name); it != valued.end()) {
      if (!has_value) {
        if (i + 1 >= args.size()) {
          error = name + " needs a value";
          return false;
        }
        value = args[++i];
      }
      plan_error.clear();
      if (!it->second(value)) {
        error = "bad value for " + name + ": " + value;
        if (!plan_error.empty()) error += " (" + plan_error + ")";
        return false;
      }
    } else {
      error = "unknown option " + args[i];
      return false;
    }
  }
  if (o.help) return true;
  if (o.port < 0) {
    error = "--listen is required";
    return false;
  }
  if (o.namespaces.empty()) {
    error = "at least one --namespace is required";
    return false;
  }
  return true;
}

}  // namespace m2mstub
