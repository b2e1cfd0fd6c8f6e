// Diagnostics of the LAN receive task and its session layer: trace levels,
// the trace routine with its console and log-file output, and the task's
// print with the network conversions.
//
// Two tables of 27 levels: module levels (the task's own modules) and network
// levels (the session layer). Entry 0 of each is the overall level, the
// highest level set in that table; entries 1..26 belong to the letters A..Z.
// A trace line is written when the level of its letter is above the line's
// threshold (errors 0, warnings 1, main events 2, details 3..5), which is
// what the LAN_TRACE macro tests before it formats anything.
//
// All state here is process-wide: the task is single-threaded and every
// module traces through the same levels and log.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

constexpr int LAN_LEVELS = 27;
// Longest log file name kept.
constexpr size_t LAN_LOG_NAME_MAX = 256;
// Longest trace line (prefixes included); longer lines are cut.
constexpr size_t LAN_LINE_MAX = 1024;

enum LanTable { LAN_MOD = 0, LAN_NET = 1 };

// Trace option from the command line, `opt` being the text after "-": an
// upper-case letter followed by a number sets the letter's module level; a
// letter followed by "N" or "n" and a number its network level; the overall
// level of that table rises to the new level when that is higher. Result 1
// when handled (the caller's option scan of that string ends), else 0.
int lan_set_level(const char* opt);
// Sets all 27 levels of a table (options -d and -x).
void lan_set_all(LanTable table, int level);
// Level of a letter 'A'..'Z' of a table; letter 0 gives the overall level.
int lan_level(LanTable table, char letter);
// Resets both tables to 0 and the options below to off (tests, start-up).
void lan_reset_diag();

// Trace options: -f module/line prefix, -t time prefix, -s reopen count,
// -w rotation count (0: off).
void lan_set_trace_options(bool module_prefix, bool time_prefix, int reopen_every,
                           int rotate_every);

// Trace context: the source file of the next line (its base name is shown,
// at most 10 characters) and its line number.
void lan_set_context(const char* module, long line);
// Writes one trace line (a line end is added) to the console and, when open,
// to the log file, with the prefixes the options ask for.
void lan_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// lan_set_context and lan_trace in one call.
void lan_trace_at(const char* module, long line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define LAN_TRACE(table, letter, threshold, ...)             \
  do {                                                       \
    if (lan_level((table), (letter)) > (threshold))          \
      lan_trace_at(__FILE__, __LINE__, __VA_ARGS__);         \
  } while (0)

// Log file: open (a new, empty file; 0 or -1), reopen in mode "a" (append)
// or "w" (set the current file aside under .000 the first time and .111
// later, then start an empty one), close (forgets the name).
int lan_open_log(const char* path);
int lan_reopen_log(const char* mode);
void lan_close_log();
bool lan_log_is_open();

// The task's print: the common formatter with carriage return before every
// line feed of the format and the conversions %b, %B and %p (see
// FMT_OPT_LANCONV in common/msg/fmt.h). Bounded like snprintf.
int lan_vformat(char* out, size_t size, const char* format, va_list args);
int lan_sprintf(char* out, size_t size, const char* format, ...);
// A 32-bit integer in a radix (2, 8, 10 or 16) with at least `digits` digits
// (zero filled); negative values print their two's-complement pattern except
// in radix 10. Returns the length.
int lan_format_int(char* out, size_t size, int radix, int digits, int32_t value);
