// Fuzz target of valscribe.dyn as the logger reads it: lines of up to 255
// characters, "\" joining lines, control characters as blanks, each
// statement parsed; a statement or a syntax error, never more.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "logger/valscribe/vsstmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  std::string statement;
  size_t at = 0;
  while (at < file.size()) {
    size_t end = file.find('\n', at);
    if (end == std::string::npos) end = file.size();
    std::string line = file.substr(at, end - at > 255 ? 255 : end - at);
    at = end + 1;
    line.resize(strlen(line.c_str()));  // a NUL byte ends the text
    bool continued = false;
    if (vs_dyn_line(line.data(), &continued)) statement += line.c_str();
    if (continued) continue;
    VsStatement s;
    if (vs_parse_statement(statement.c_str(), &s) == 0 && (s.ntags < 1 || s.mode > VS_MODE_ALL)) __builtin_trap();
    vs_free_statement(&s);
    statement.clear();
  }
  return 0;
}
