// Message texts on the simulator's control line: a backslash and "n" stand for a line break
// (a real one would end the command line), two backslashes for one; any other backslash
// stays. Shared by the simulator and the tests' client, so both always agree.
#pragma once

#include <string>
#include <string_view>

namespace gsmsim {

inline std::string EscapeSmsText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

inline std::string UnescapeSmsText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '\\')) {
      out += text[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace gsmsim
