// The files that differ between two snapshots of a folder, for the tests
// that compare what a run left with what they expect.
#pragma once

#include <map>
#include <string>

namespace kxt {

// The names of the files that differ between two snapshots (name -> what
// stands for the content), one a line: changed, gone or new.
inline std::string differing(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [f, c] : a)
    if (!b.count(f) || b.at(f) != c) out += f + "\n";
  for (const auto& [f, c] : b)
    if (!a.count(f)) out += f + "\n";
  return out;
}

}  // namespace kxt
