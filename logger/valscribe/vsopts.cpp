/*
 * Selects one source of arguments, then takes letters from the option reader until it returns 0,
 * storing each into the settings. Letters that don't occur leave their field as the caller set it,
 * and unknown ones are skipped.
 */
#include "logger/valscribe/vsopts.h"

#include <cstdlib>

#include "logger/tasklog/options.h"

namespace {

// A number clamped to 16 bits; `fallback` when the value has no digits.
int number_of(const char* v, int fallback) {
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  // No digits were consumed, so text such as "abc" gives the fallback and not 0.
  if (end == v) return fallback;
  if (n > 32767) n = 32767;
  if (n < -32768) n = -32768;
  return static_cast<int>(n);
}

}  // namespace

void vs_read_options(VsSettings* out, int argc, char** argv, char* cmd_line) {
  if (argc > 1)
    opt_use_vector(argc - 1, argv + 1);
  else if (cmd_line)
    opt_cut_string(cmd_line);
  else
    opt_use_vector(0, argv);
  const char* v = nullptr;
  int letter;
  while ((letter = opt_next(&v)) != 0) {
    switch (letter) {
      case 'B': {
        // Rows, not clamped to 16 bits: 0 .. 100 million.
        char* end = nullptr;
        long b = v && *v ? strtol(v, &end, 10) : 100000;
        // A missing or non-numeric value gives the default row count, while a negative number
        // becomes 0 below.
        if (!v || !*v || end == v) b = 100000;
        out->backlog = b < 0 ? 0 : b > 100000000 ? 100000000 : b;
        break;
      }
      case 'I': out->initial = false; break;
      case 'L': out->log = true; break;
      case 'Q': {
        int q = number_of(v, 100);
        // A bare -Q and -Q50 both give 100; -Q40000 gives 32767.
        out->request_cycle = q < 100 ? 100 : q;
        break;
      }
      case 'R': {
        int r = number_of(v, 1);
        out->rows = r < 1 ? 1 : r;
        break;
      }
      case 'S': out->save_each = true; break;
      case 'T': out->save_end = true; break;
      case 'V': out->trace = true; break;
      case 'W': {
        int w = number_of(v, 0);
        out->timeout = w > 0 ? w : 0;
        break;
      }
      case 'X': out->hist_trace = true; break;
      default: break;
    }
  }
}
