// The command line of the test tools: "--name value" or "--name=value" for options with a
// value, bare switches, and --help / -h.
#pragma once

#include <charconv>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tools {

// Takes the value of an option; false when the value is not acceptable.
using ValueOption = std::function<bool(const std::string&)>;

// Parses `args` (without the program name). A switch sets its flag to true. False with
// `error` set ("unknown option ...", "... needs a value", "bad value for ...: ...").
bool ParseCommandLine(const std::vector<std::string>& args,
                      const std::map<std::string, ValueOption>& valued,
                      const std::map<std::string, bool*>& switches, bool& help, std::string& error);

// A whole decimal number between lo and hi, or false (and `out` untouched).
template <typename T>
bool ToNumber(const std::string& s, T lo, T hi, T& out) {
  T v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace tools
