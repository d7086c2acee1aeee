/*
 * Walks the arguments once, left to right, and stops at the first error, so options before the bad
 * one have already taken effect.
 */
#include "command_line.h"

namespace tools {

bool ParseCommandLine(const std::vector<std::string>& args,
                      const std::map<std::string, ValueOption>& valued,
                      const std::map<std::string, bool*>& switches, bool& help,
                      std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool has_value = false;
    // Only the first '=' splits: "--ns=a=b" gives the name "--ns" and the value "a=b".
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "--help" || name == "-h") {
      help = true;
    } else if (const auto s = switches.find(name); s != switches.end() && !has_value) {
      *s->second = true;
    } else if (const auto it = valued.find(name); it != valued.end()) {
      if (!has_value) {
        if (i + 1 >= args.size()) {
          error = name + " needs a value";
          return false;
        }
        // The next argument is taken whatever it looks like, even "--help"; ++i keeps the loop
        // from reading it again.
        value = args[++i];
      }
      if (!it->second(value)) {
        error = "bad value for " + name + ": " + value;
        return false;
      }
    } else {
      // A switch written with a value, "--flag=1", also ends here unless `valued` holds that name.
      error = "unknown option " + args[i];
      return false;
    }
  }
  return true;
}

}  // namespace tools
