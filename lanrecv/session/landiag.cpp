// Trace levels, trace routine and trace log (see landiag.h).
//
// Invariants:
// - levels[t][0] is never below a level that lan_set_level set in table t;
// - g_log is open exactly when g_log_name is not empty;
// - the -s and -w counters only count lines written to the log file.
#include "lanrecv/session/landiag.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/base/strcopy.h"
#include "common/msg/fmt.h"

namespace {

// First index is the LanTable value, second the result of letter_index().
int g_levels[2][LAN_LEVELS];
bool g_module_prefix = false;
bool g_time_prefix = false;
int g_reopen_every = 0;
int g_rotate_every = 0;
int g_reopen_count = 0;
int g_rotate_count = 0;
// Chooses the suffix of the next set-aside file. lan_open_log leaves it alone; lan_reset_diag
// clears it.
bool g_rotated_once = false;
FILE* g_log = nullptr;
// Borrowed pointer, not a copy.
const char* g_module = "";
long g_line = 0;
char g_log_name[LAN_LOG_NAME_MAX + 1];

int letter_index(char letter) {
  if (letter >= 'A' && letter <= 'Z') return letter - 'A' + 1;
  if (letter >= 'a' && letter <= 'z') return letter - 'a' + 1;
  // Anything but a letter maps to entry 0, the overall level, which is how lan_level answers for
  // letter 0.
  return 0;
}

int parse_int(const char* s) {
  long v = 0;
  bool neg = false;
  if (*s == '-') {
    neg = true;
    s++;
  }
  while (*s >= '0' && *s <= '9') {
    // Further digits are skipped once v has nine significant ones, so the result stays within int:
    // "12345678901" gives 123456789. No digits at all gives 0.
    if (v < 100000000) v = v * 10 + (*s - '0');
    s++;
  }
  return static_cast<int>(neg ? -v : v);
}

const char* base_name(const char* path) {
  const char* b = strrchr(path, '/');
  return b ? b + 1 : path;
}

// The prefixes and the line, without a line end.
__attribute__((format(printf, 5, 0)))
size_t build_line(char* out, size_t size, const char* module, long line, const char* format,
                  va_list args) {
  size_t n = 0;
  // The name is padded or cut to 10 characters and the number zero-filled to 4, so landiag.cpp at
  // 87 gives "[landiag.cp:0087] ".
  if (g_module_prefix)
    n += static_cast<size_t>(fmt_snprintf(out, size, "[%10.10s:%4.4ld] ", base_name(module), line));
  if (g_time_prefix && n < size) {
    time_t now = time(nullptr);
    char tb[64];
    if (!ctime_r(&now, tb)) tb[0] = '\0';
    // ctime_r ends its text with a line feed, which would split the trace line.
    tb[strcspn(tb, "\n")] = '\0';
    n += static_cast<size_t>(fmt_snprintf(out + n, size - n, "[%s] ", tb));
  }
  // n may have passed size if a prefix was cut; size - n would then wrap around to a huge value.
  if (n < size) n += static_cast<size_t>(fmt_vsnformat(out + n, size - n, format, args));
  // A cut line reports the characters really in the buffer, as trace_line writes exactly this
  // many.
  return n < size ? n : size - 1;
}

}  // namespace

int lan_set_level(const char* opt) {
  if (!opt || opt[0] < 'A' || opt[0] > 'Z') return 0;
  int idx = letter_index(opt[0]);
  int table = LAN_MOD;
  const char* num = opt + 1;
  // "AN3" sets network level 3 for A, while "N3" sets module level 3 for N, as only the second
  // character picks the table.
  if (*num == 'N' || *num == 'n') {
    table = LAN_NET;
    num++;
  }
  int level = parse_int(num);
  g_levels[table][idx] = level;
  // Entry 0 only rises: after "A5", "A2" lowers A to 2 but leaves the overall level at 5.
  if (level > g_levels[table][0]) g_levels[table][0] = level;
  return 1;
}

void lan_set_all(LanTable table, int level) {
  for (int i = 0; i < LAN_LEVELS; i++) g_levels[table][i] = level;
}

int lan_level(LanTable table, char letter) { return g_levels[table][letter_index(letter)]; }

void lan_reset_diag() {
  // The log file and the trace context stay as they are.
  memset(g_levels, 0, sizeof g_levels);
  lan_set_trace_options(false, false, 0, 0);
  g_rotated_once = false;
}

void lan_set_trace_options(bool module_prefix, bool time_prefix, int reopen_every,
                           int rotate_every) {
  g_module_prefix = module_prefix;
  g_time_prefix = time_prefix;
  g_reopen_every = reopen_every > 0 ? reopen_every : 0;
  g_rotate_every = rotate_every > 0 ? rotate_every : 0;
  // Both counts restart, so a new interval is measured in full from here.
  g_reopen_count = 0;
  g_rotate_count = 0;
}

namespace {

__attribute__((format(printf, 1, 0)))
void trace_line(const char* format, va_list ap) {
  char text[LAN_LINE_MAX];
  size_t n = build_line(text, sizeof text, g_module, g_line, format, ap);
  fwrite(text, 1, n, stdout);
  fputc('\n', stdout);
  fflush(stdout);
  if (!g_log) return;
  fwrite(text, 1, n, g_log);
  fputc('\n', g_log);
  // Counted after the write: with a count of 3, every third line is written, then the file is
  // closed and reopened for appending.
  if (g_reopen_every > 0 && ++g_reopen_count >= g_reopen_every) {
    g_reopen_count = 0;
    lan_reopen_log("a");
  }
  // g_log is tested again because a failed reopen above leaves it null. The line just written ends
  // the file that is set aside.
  if (g_log && g_rotate_every > 0 && ++g_rotate_count >= g_rotate_every) {
    g_rotate_count = 0;
    lan_reopen_log("w");
  }
  if (g_log) fflush(g_log);
}

}  // namespace

void lan_set_context(const char* module, long line) {
  // Keeps the caller's pointer, so the string must outlive later lan_trace calls; a __FILE__
  // literal does.
  g_module = module ? module : "";
  g_line = line;
}

void lan_trace(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  trace_line(format, ap);
  va_end(ap);
}

void lan_trace_at(const char* module, long line, const char* format, ...) {
  lan_set_context(module, line);
  va_list ap;
  va_start(ap, format);
  trace_line(format, ap);
  va_end(ap);
}

int lan_open_log(const char* path) {
  // Closes the old log before checking the path, so a failed open leaves no log at all.
  lan_close_log();
  if (!path || strlen(path) > LAN_LOG_NAME_MAX) return -1;
  g_log = fopen(path, "we");
  if (!g_log) return -1;
  // Stored only after fopen succeeded, so a name exists exactly while a log is open. The length
  // check above means it is never cut.
  str_copy_cut(g_log_name, sizeof g_log_name, path);
  return 0;
}

int lan_reopen_log(const char* mode) {
  if (!g_log) return -1;
  fclose(g_log);
  g_log = nullptr;
  if (mode[0] == 'w') {
    char backup[LAN_LOG_NAME_MAX + 1];
    str_copy_cut(backup, sizeof backup, g_log_name);
    size_t len = strlen(backup);
    // Overwrites the last three characters, whatever they are: "lan.log" becomes "lan.000" at the
    // first rotation and "lan.111" at later ones. The first file is thus kept, while each later
    // one replaces the previous .111.
    if (len >= 3) memcpy(backup + len - 3, g_rotated_once ? "111" : "000", 3);
    g_rotated_once = true;
    remove(backup);
    rename(g_log_name, backup);
  }
  g_log = fopen(g_log_name, mode[0] == 'w' ? "we" : "ae");
  if (!g_log) {
    // Clears the name along with the handle; further reopens return -1 until lan_open_log
    // succeeds.
    g_log_name[0] = '\0';
    return -1;
  }
  return 0;
}

void lan_close_log() {
  if (g_log) fclose(g_log);
  g_log = nullptr;
  g_log_name[0] = '\0';
}

bool lan_log_is_open() { return g_log != nullptr; }

int lan_vformat(char* out, size_t size, const char* format, va_list args) {
  return fmt_vsnformat_opts(out, size, FMT_OPT_CRLF | FMT_OPT_LANCONV, format, args);
}

int lan_sprintf(char* out, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = lan_vformat(out, size, format, ap);
  va_end(ap);
  return n;
}

int lan_format_int(char* out, size_t size, int radix, int digits, int32_t value) {
  switch (radix) {
    // %b is one of the task's own conversions, so this radix goes through lan_sprintf.
    case 2: return lan_sprintf(out, size, "%.*b", digits, value);
    case 8: return fmt_snprintf(out, size, "%.*o", digits, static_cast<unsigned>(value));
    // The cast exposes the bit pattern: -1 with 8 digits prints FFFFFFFF.
    case 16: return fmt_snprintf(out, size, "%.*X", digits, static_cast<unsigned>(value));
    default: return fmt_snprintf(out, size, "%.*d", digits, value);
  }
}
