// Fuzz target of the log statement parser: any bytes are one statement
// text; the parser gives a statement or a syntax error, never more.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "logger/valscribe/vsstmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  VsStatement s;
  if (vs_parse_statement(text.c_str(), &s) == 0) {
    if (s.kind != VS_STMT_LOG && s.kind != VS_STMT_REMOVE) __builtin_trap();
    if (s.ntags < 1 || s.mode < 0 || s.mode > VS_MODE_ALL) __builtin_trap();
    for (int i = 0; i < s.ntags; ++i)
      if (!vs_tag_name_ok(s.tags[i])) __builtin_trap();
  }
  vs_free_statement(&s);
  return 0;
}
