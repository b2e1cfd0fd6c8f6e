// libFuzzer target of the wildcard comparison: the input is a pattern, a
// line end and a text. Both comparisons must answer -1, 0 or 1 without
// reading past either string.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "graphics/grutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  // Every "*" tries each rest of the text: keep the search small.
  if (size > 256 || std::count(in.begin(), in.end(), '*') > 3) return 0;
  const size_t nl = in.find('\n');
  const std::string pattern = in.substr(0, nl);
  const std::string text = nl == std::string::npos ? std::string() : in.substr(nl + 1);
  for (int r : {wild_match(pattern.c_str(), text.c_str()), wild_match_ex(pattern.c_str(), text.c_str())})
    if (r < -1 || r > 1) abort();
  return 0;
}
