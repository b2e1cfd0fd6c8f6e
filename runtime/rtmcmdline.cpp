// Command-line splitting (see rtmcmdline.h). No state.
#include "runtime/rtmcmdline.h"

// Works in one pass: the arguments lie back to back in buf and argv points into it, so buf must
// outlive argv. After -1, argv may be partly filled and lack its closing null.
int rtm_split_cmdline(const char* text, char* buf, size_t size, char** argv, int maxargs) {
  if (!text || !buf || !argv || maxargs < 1 || size == 0) return -1;
  size_t used = 0;
  int argc = 0;
  const char* p = text;
  auto put = [&](char c) {
    if (used + 1 >= size) return false;  // room for the argument's NUL stays
    buf[used++] = c;
    return true;
  };
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    // One entry stays free for the closing null: with maxargs 3, a third argument fails.
    if (argc + 1 >= maxargs || used >= size) return -1;
    argv[argc++] = buf + used;
    bool quoted = false;
    while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
      if (*p == '\\') {
        size_t n = 0;
        while (*p == '\\') ++n, ++p;
        if (*p == '"') {
          for (size_t i = 0; i < n / 2; ++i)
            if (!put('\\')) return -1;
          // After an even run the quote is not consumed here; the next pass sees it and toggles
          // quoting.
          if (n % 2) {
            if (!put('"')) return -1;
            ++p;
          }
        } else {
          for (size_t i = 0; i < n; ++i)
            if (!put('\\')) return -1;
        }
      } else if (*p == '"') {
        if (quoted && p[1] == '"') {  // "" inside quotes: one literal quote
          if (!put('"')) return -1;
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
      } else {
        if (!put(*p++)) return -1;
      }
    }
    // Needs no check: used < size held at the argument's start, and put keeps it so.
    buf[used++] = 0;
  }
  argv[argc] = nullptr;
  return argc;
}
