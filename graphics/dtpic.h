// Date and time pictures: seconds counted from 1980-01-01 00:00:00 to a
// broken-down record and back, a value written through a picture, and a
// text read back through a picture with checks of every field.
//
// A picture is a text in which field tokens stand for parts of the date and
// everything else is copied. The tokens, the month and day names and the
// AM/PM texts are message texts (keys "TYR4", "TYR2", "TMOX", "TMON",
// "TDAY", "TDWX", "TH24", "TH12", "TMIN", "TSEC", "TAPX"; "DJAN".."DDEC",
// "DSUN".."DSAT", "DAM", "DPM"), read once on the first formatting or
// reading, so the message files must be loaded before. At each picture
// position the tokens are tried in the order TYR2, TYR4, TMOX, TMON, TDAY,
// TDWX, TH24, TH12, TMIN, TSEC, TAPX; each writes exactly its own length
// (names shorter than their token are padded with blanks, longer ones cut).
//
// Faults are reported through the display layer's dsp_lookup_text with a
// key, a detail text and a level (1 for faults of values).
//
// Single-threaded: the token table is built without a lock and dt_parse
// returns a record shared by all calls.
#pragma once

#include <cstdint>

#include "kernel/kx.h"

// Kinds of the value dt_format reads.
enum DtKind { DT_KIND_SHORT = 1, DT_KIND_DOUBLE = 2, DT_KIND_LONG = 4 };

// First year a record may hold, and the last one dt_to_seconds accepts.
constexpr int DT_FIRST_YEAR = 1980;
constexpr int DT_LAST_YEAR = 2097;

// Writes the value at `value` (an int16_t, int32_t or double as `kind`
// says) through `picture` into `out` of `size` bytes, always ended by a
// zero. Doubles of 2147483647 and more become 2147483647, others are cut
// toward zero; negative seconds count as 0. Returns 0, or -1 for an unknown
// kind, no picture or no room (output empty) and for a picture whose first
// character starts no token (that character is copied first).
int dt_format(const void* value, int kind, const char* picture, char* out, int size);

// Fills year, month, day, weekday, hour, minute and second of `rec` from
// `seconds` (negative counts as 0). The hundredths are left as they are.
void dt_from_seconds(int32_t seconds, ktime* rec);

// Checks `rec` (year, month, day, hour, minute, second in that order) and
// stores its seconds in *seconds: 0, or -1 after a report.
int dt_to_seconds(const ktime* rec, int64_t* seconds);

// Reads `text` through `picture`, starting from the current local time:
// the shared record, or null after a report.
ktime* dt_parse(const char* text, const char* picture);

// 1 for a leap year (divisible by 4 and not by 100, or by 400), else 0.
int is_leap_year(int year);

// Day of the year (1-based) of a valid date.
int day_of_year(int year, int month, int day);
