// libFuzzer target of the bounded formatter: the input is a format string,
// formatted with a fixed list of arguments of every kind. A format must
// either raise (-2, -4 or -5) or give a text no longer than its bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "graphics/grobject.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string format(reinterpret_cast<const char*>(data), size);
  int count = 0;
  const GrFmtArg args[] = {gr_fmt_arg(7),    gr_fmt_arg("text"), gr_fmt_arg(2.5),
                           gr_fmt_arg(-1),   gr_fmt_arg(static_cast<const void*>(data)),
                           gr_fmt_arg(300),  gr_fmt_arg("x"),    gr_fmt_arg(1e300),
                           gr_fmt_arg(&count), gr_fmt_arg(40u)};
  const int nargs = static_cast<int>(sizeof args / sizeof args[0]);
  long long bound = 0;
  // Widths of many megabytes are legal but only slow: leave them out.
  if (gr_format_bound(format.c_str(), args, nargs, &bound) == 0 && bound > (1 << 20)) return 0;
  GrString s = GrString::from_cstr("before");
  try {
    s.format_args(format.c_str(), args, nargs);
    if (s.length() > bound || s.c_str()[s.length()] != '\0') abort();
  } catch (uException* e) {
    if (e->code() != -2 && e->code() != -4 && e->code() != -5) abort();
  }
  return 0;
}
