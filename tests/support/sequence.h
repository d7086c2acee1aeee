// Checks on ordered records (commands, log lines).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace orv::test {

// True when the items of `sub` appear in `all` in this order (other items may come between).
inline bool InOrder(const std::vector<std::string>& all, const std::vector<std::string>& sub) {
  auto it = all.begin();
  for (const auto& s : sub) {
    it = std::find(it, all.end(), s);
    if (it == all.end()) return false;
    ++it;
  }
  return true;
}

}  // namespace orv::test
