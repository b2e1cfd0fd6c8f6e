// Date and time pictures (see dtpic.h).
#include "graphics/dtpic.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "common/base/strcopy.h"
#include "common/msg/msg.h"
#include "graphics/dsp.h"

namespace {

// Token indexes, in the order of their message keys.
enum DtToken {
  DT_TYR4, DT_TYR2, DT_TMOX, DT_TMON, DT_TDAY, DT_TDWX, DT_TH24, DT_TH12, DT_TMIN, DT_TSEC, DT_TAPX,
  DT_TOKEN_COUNT
};

const char* const kTokenKeys[DT_TOKEN_COUNT] = {"TYR4", "TYR2", "TMOX", "TMON", "TDAY", "TDWX",
                                                "TH24", "TH12", "TMIN", "TSEC", "TAPX"};
// The order in which tokens are tried at a picture position.
const DtToken kTryOrder[DT_TOKEN_COUNT] = {DT_TYR2, DT_TYR4, DT_TMOX, DT_TMON, DT_TDAY, DT_TDWX,
                                           DT_TH24, DT_TH12, DT_TMIN, DT_TSEC, DT_TAPX};
const char* const kMonthKeys[12] = {"DJAN", "DFEB", "DMAR", "DAPR", "DMAY", "DJUN",
                                    "DJUL", "DAUG", "DSEP", "DOCT", "DNOV", "DDEC"};
const char* const kDayKeys[7] = {"DSUN", "DMON", "DTUE", "DWED", "DTHU", "DFRI", "DSAT"};

// February is kept as 28; dt_to_seconds adds the leap day itself.
const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Days before each month in a common year. Users add one from March on in leap years.
const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

constexpr int DT_TEXT_MAX = 31;   // longest token or name kept
constexpr int DT_FIELD_MAX = 40;  // longest field read from a text
constexpr int32_t DT_SECONDS_MAX = 2147483647;

struct DtText {
  int len;
  char text[DT_TEXT_MAX + 1];
};

// The tables built from the message texts; kept for the life of the process.
struct DtTables {
  // Set last by build_tables. Once true, the texts are not read again, so message texts changed
  // later have no effect here.
  bool built;
  DtText token[DT_TOKEN_COUNT];
  DtText month[12];
  DtText day[7];
  DtText am;
  DtText pm;
};

DtTables g_tables;
// The record dt_parse hands out. Each successful call overwrites it, so a caller that needs two
// results must copy the first.
ktime g_parsed;

// Keeps at most `max` bytes and not more than DT_TEXT_MAX, so the ending zero fits; longer texts
// are cut without a report.
void keep_text(DtText* t, const char* text, int max) {
  if (max > DT_TEXT_MAX) max = DT_TEXT_MAX;
  int n = static_cast<int>(strnlen(text, static_cast<size_t>(max)));
  memcpy(t->text, text, static_cast<size_t>(n));
  t->text[n] = '\0';
  t->len = n;
}

void build_tables() {
  if (g_tables.built) return;
  for (int i = 0; i < DT_TOKEN_COUNT; i++) keep_text(&g_tables.token[i], msg_get(kTokenKeys[i]), DT_TEXT_MAX);
  // Uses the token lengths, so the token loop must run first. One character more than the token is
  // kept: a token of 3 keeps up to 4, and dt_format writes only 3 of them.
  for (int i = 0; i < 12; i++) keep_text(&g_tables.month[i], msg_get(kMonthKeys[i]), g_tables.token[DT_TMOX].len + 1);
  for (int i = 0; i < 7; i++) keep_text(&g_tables.day[i], msg_get(kDayKeys[i]), g_tables.token[DT_TDWX].len + 1);
  keep_text(&g_tables.am, msg_get("DAM"), DT_TEXT_MAX);
  keep_text(&g_tables.pm, msg_get("DPM"), g_tables.token[DT_TAPX].len);
  g_tables.built = true;
}

void report(const char* key, const char* detail, int level) {
  dsp_lookup_text(reinterpret_cast<intptr_t>(key), reinterpret_cast<intptr_t>(detail), level);
}

void report_number(const char* key, int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  report(key, text, 1);
}

// The token starting at `p`, or -1. An empty token text never matches:
// it would leave the picture where it is.
int match_token(const char* p) {
  // The first match wins, not the longest: a token text that begins with the text of a token tried
  // earlier is not reached. The comparison is case-sensitive.
  for (DtToken t : kTryOrder) {
    const DtText& tok = g_tables.token[t];
    if (tok.len > 0 && strncmp(p, tok.text, static_cast<size_t>(tok.len)) == 0) return t;
  }
  return -1;
}

// Blanks and punctuation count as delimiters, the ending zero does not. The cast is needed because
// isalnum is undefined for negative char values.
bool is_delimiter(char c) { return c != '\0' && !isalnum(static_cast<unsigned char>(c)); }

int count_delimiters(const char* s, const char* end) {
  int n = 0;
  for (; s < end; s++) n += is_delimiter(*s) ? 1 : 0;
  return n;
}

// The field text token `t` writes for `rec`.
void field_text(int t, const ktime& rec, char* buf, size_t size) {
  int value = 0;
  switch (t) {
    case DT_TYR4: snprintf(buf, size, "%04d", rec.year); return;
    case DT_TYR2: value = rec.year % 100; break;
    // Maps month 1 to index 0 and 12 to 11; the remainder keeps the index inside the table for a
    // month outside 1..12 too.
    case DT_TMOX: str_copy_cut(buf, size, g_tables.month[(rec.month + 11) % 12].text); return;
    case DT_TMON: value = rec.month; break;
    case DT_TDAY: value = rec.day; break;
    case DT_TDWX: str_copy_cut(buf, size, g_tables.day[rec.weekday % 7].text); return;
    case DT_TH24: value = rec.hour; break;
    // Hour 0 gives 12, 12 stays 12 and 13 gives 1.
    case DT_TH12: value = rec.hour >= 12 ? rec.hour - 12 : rec.hour; if (value == 0) value = 12; break;
    case DT_TMIN: value = rec.minute; break;
    case DT_TSEC: value = rec.second; break;
    case DT_TAPX: str_copy_cut(buf, size, rec.hour < 12 ? g_tables.am.text : g_tables.pm.text); return;
    default: buf[0] = '\0'; return;
  }
  snprintf(buf, size, "%02d", value);
}

// Seconds of a value of `kind`; false for an unknown kind.
bool value_seconds(const void* value, int kind, int32_t* seconds) {
  switch (kind) {
    // The value is copied bytewise, so the caller's pointer need not be aligned for its type.
    case DT_KIND_SHORT: { int16_t v; memcpy(&v, value, sizeof v); *seconds = v; return true; }
    case DT_KIND_LONG: { int32_t v; memcpy(&v, value, sizeof v); *seconds = v; return true; }
    case DT_KIND_DOUBLE: {
      double v;
      memcpy(&v, value, sizeof v);
      // The limits are tested before the cast, because converting a double outside the int32_t
      // range is undefined.
      if (v >= static_cast<double>(DT_SECONDS_MAX)) *seconds = DT_SECONDS_MAX;
      else if (!(v > 0.0)) *seconds = 0;  // negative counts as 0 anyway; NaN too
      else *seconds = static_cast<int32_t>(v);
      return true;
    }
    default: return false;
  }
}

// A numeric field: digits only, else a report. Large values stay at 65535
// so that the record's checks still see them out of range.
bool field_number(const char* field, int* value) {
  long v = 0;
  for (const char* p = field; *p; p++) {
    if (!isdigit(static_cast<unsigned char>(*p))) {
      report("INV_DATETIME_VALUE", field, 1);
      return false;
    }
    v = v * 10 + (*p - '0');
    // Cutting back after each digit also keeps `v` from overflowing, however many digits follow.
    if (v > 65535) v = 65535;
  }
  *value = static_cast<int>(v);
  return true;
}

// Compares the whole name without regard to case, so an abbreviation of a kept name is not found.
// A name that is empty or all blanks never matches.
int find_name(const DtText* names, int count, const char* field) {
  for (int i = 0; i < count; i++) {
    int n = names[i].len;
    while (n > 0 && names[i].text[n - 1] == ' ') n--;  // compare without padding
    if (n > 0 && static_cast<int>(strlen(field)) == n && strncasecmp(field, names[i].text, static_cast<size_t>(n)) == 0)
      return i;
  }
  return -1;
}

struct ParseState {
  ktime rec;
  // Starts as the current half of the day and is replaced by an AM/PM field.
  bool am;
  // Set once a 12-hour field was read; only then does dt_parse use `am` to adjust the hour.
  bool twelve;
};

// Applies a non-empty `field` of token `t`; false after a report.
bool apply_field(int t, const char* field, ParseState* st) {
  int n = 0;
  switch (t) {
    case DT_TMOX: {
      int m = find_name(g_tables.month, 12, field);
      if (m < 0) { report("INVALID_MONTH", field, 1); return false; }
      st->rec.month = static_cast<uint16_t>(m + 1);
      return true;
    }
    case DT_TDWX: {
      int d = find_name(g_tables.day, 7, field);
      // An unknown day name is ignored without a report, and the weekday stays that of the current
      // date. dt_to_seconds does not look at the weekday.
      if (d >= 0) st->rec.weekday = static_cast<uint16_t>(d);
      return true;
    }
    case DT_TAPX:
      // Unlike month and day names, the AM/PM texts must match in case as well.
      if (strcmp(field, g_tables.am.text) == 0) st->am = true;
      else if (strcmp(field, g_tables.pm.text) == 0) st->am = false;
      else { report("INVALID_AMPM", field, 1); return false; }
      return true;
    default: break;
  }
  if (!field_number(field, &n)) return false;
  const uint16_t v = static_cast<uint16_t>(n);
  switch (t) {
    // Two-digit years cover 1980 to 2079: 79 gives 2079 and 80 gives 1980. From 63635 on, adding
    // 1900 would reach or pass 65535, so the year stays at 65535, which dt_to_seconds refuses.
    case DT_TYR2: st->rec.year = static_cast<uint16_t>(n < 80 ? 2000 + n : n < 65535 - 1900 ? 1900 + n : 65535); break;
    case DT_TYR4: st->rec.year = v; break;
    case DT_TMON: st->rec.month = v; break;
    case DT_TDAY: st->rec.day = v; break;
    case DT_TH24: st->rec.hour = v; break;
    case DT_TH12:
      // Refused here because 13 to 23 would pass the hour check of dt_to_seconds unnoticed.
      if (n > 12) { report("INVALID_12_HR", field, 1); return false; }
      st->rec.hour = v;
      st->twelve = true;
      break;
    case DT_TMIN: st->rec.minute = v; break;
    case DT_TSEC: st->rec.second = v; break;
    default: break;
  }
  return true;
}

}  // namespace

int is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 1 : 0; }

int day_of_year(int year, int month, int day) {
  // Guards the table index; a month out of range gives the day back unchanged.
  if (month < 1 || month > 12) return day;
  // For 2024-03-01 this is 59 + 1 + 1 = 61.
  return kDaysBefore[month - 1] + day + (month > 2 && is_leap_year(year) ? 1 : 0);
}

void dt_from_seconds(int32_t seconds, ktime* rec) {
  int64_t t = seconds < 0 ? 0 : seconds;
  int year = DT_FIRST_YEAR;
  // Must come before the loop, which takes whole years off `t`. Index 0 is Sunday, so day 0 gives
  // 2.
  rec->weekday = static_cast<uint16_t>((t / 86400 + 2) % 7);  // 1980-01-01 was a Tuesday
  // Takes off whole years until the rest lies within `year`. The largest input ends in 2048, so
  // the loop is short.
  for (;;) {
    const int64_t year_seconds = (365 + is_leap_year(year)) * int64_t{86400};
    if (t < year_seconds) break;
    t -= year_seconds;
    year++;
  }
  const int days = static_cast<int>(t / 86400);
  const int leap = is_leap_year(year);
  int month = 1;
  // Finds the last month that starts on or before day `days`, counted from 0. In 1980, day 59 is
  // not yet March, which starts at 60, so it is February and the day becomes 59 + 1 - 31 = 29.
  for (int m = 2; m <= 12; m++)
    if (kDaysBefore[m - 1] + (m > 2 ? leap : 0) <= days) month = m;
  const int rest = static_cast<int>(t % 86400);
  rec->year = static_cast<uint16_t>(year);
  rec->month = static_cast<uint16_t>(month);
  rec->day = static_cast<uint16_t>(days + 1 - (kDaysBefore[month - 1] + (month > 2 ? leap : 0)));
  rec->hour = static_cast<uint16_t>(rest / 3600);
  rec->minute = static_cast<uint16_t>(rest / 60 % 60);
  rec->second = static_cast<uint16_t>(rest % 60);
}

int dt_to_seconds(const ktime* rec, int64_t* seconds) {
  // The first fault ends the check and leaves *seconds untouched. The month must be tested before
  // it indexes kMonthDays below.
  if (rec->year < DT_FIRST_YEAR || rec->year > DT_LAST_YEAR) { report_number("INVALID_YEAR", rec->year); return -1; }
  if (rec->month < 1 || rec->month > 12) { report_number("INVALID_MONTH", rec->month); return -1; }
  const int mdays = kMonthDays[rec->month - 1] + (rec->month == 2 ? is_leap_year(rec->year) : 0);
  if (rec->day < 1 || rec->day > mdays) { report_number("INVALID_DAY", rec->day); return -1; }
  if (rec->hour > 23) { report_number("INVALID_HOURS", rec->hour); return -1; }
  if (rec->minute > 59) { report_number("INVALID_MINUTES", rec->minute); return -1; }
  if (rec->second > 59) { report_number("INVALID_SECONDS", rec->second); return -1; }
  // Counted in 64 bits, since the seconds of the later accepted years exceed an int32_t.
  int64_t days = 0;
  for (int y = DT_FIRST_YEAR; y < rec->year; y++) days += 365 + is_leap_year(y);
  // Less one because 1980-01-01 is day 0. For 1981-01-01 this gives 366 + 1 - 1 = 366 days.
  days += day_of_year(rec->year, rec->month, rec->day) - 1;
  *seconds = days * 86400 + rec->hour * 3600 + rec->minute * 60 + rec->second;
  return 0;
}

int dt_format(const void* value, int kind, const char* picture, char* out, int size) {
  if (!out || size < 1) return -1;
  out[0] = '\0';
  int32_t seconds = 0;
  if (!picture || !value || !value_seconds(value, kind, &seconds)) return -1;
  build_tables();
  ktime rec = {};
  dt_from_seconds(seconds, &rec);
  int n = 0;
  bool written = false;
  const char* p = picture;
  // One byte is held back for the ending zero. Output that runs out of room is cut, even inside a
  // field, and still answers 0.
  while (*p && n < size - 1) {
    const int t = match_token(p);
    if (t < 0) {
      out[n++] = *p++;
      if (!written) { out[n] = '\0'; return -1; }
      continue;
    }
    // The field in exactly the token's width: padded with blanks or cut.
    char field[DT_TEXT_MAX + 16];
    field_text(t, rec, field, sizeof field);
    const int width = g_tables.token[t].len;
    const int flen = static_cast<int>(strlen(field));
    for (int i = 0; i < width && n < size - 1; i++) out[n++] = i < flen ? field[i] : ' ';
    p += width;
    written = true;
  }
  out[n] = '\0';
  return 0;
}

ktime* dt_parse(const char* text, const char* picture) {
  if (!text || !picture) return nullptr;
  // The picture without leading and trailing white space.
  const char* pic = picture;
  while (isspace(static_cast<unsigned char>(*pic))) pic++;
  const char* pic_end = pic + strlen(pic);
  while (pic_end > pic && isspace(static_cast<unsigned char>(pic_end[-1]))) pic_end--;
  // Extra delimiters in the text are allowed, missing ones are not. A picture with two slashes
  // needs at least two delimiters of some kind in the text.
  if (count_delimiters(text, text + strlen(text)) < count_delimiters(pic, pic_end)) {
    report("INSUFF_DELIM", text, 1);
    return nullptr;
  }
  build_tables();
  ParseState st = {};
  kx_get_tick(nullptr, &st.rec);
  st.am = st.rec.hour < 12;
  st.twelve = false;
  const char* s = text;
  // Stops when either side runs out. Fields not reached keep their current date or time, and text
  // left over is ignored.
  while (pic < pic_end && *s) {
    const int t = match_token(pic);
    if (t >= 0) {
      const int width = g_tables.token[t].len;
      if (width > pic_end - pic) break;  // a token reaching past the cut end
      char field[DT_FIELD_MAX + 1];
      // A field runs to the next delimiter whatever the token's width, so 7 and 07 read alike.
      int flen = 0;
      // A delimiter where a field should start means an empty field, which keeps its current
      // value. It is consumed here and its partner in the picture below, so both sides stay in
      // step: with a month/day picture, "/15" sets only the day.
      if (is_delimiter(*s)) {
        s++;
      } else {
        while (flen < DT_FIELD_MAX && isalnum(static_cast<unsigned char>(*s))) field[flen++] = *s++;
      }
      field[flen] = '\0';
      pic += width;
      if (flen == 0) {
        if (pic < pic_end) pic++;  // the empty field's delimiter
        continue;
      }
      if (!apply_field(t, field, &st)) return nullptr;
      continue;
    }
    // Stricter than dt_format, which copies letters and digits outside tokens once a field is
    // written.
    if (isalnum(static_cast<unsigned char>(*pic))) {
      const char c[2] = {*pic, '\0'};
      report("INVALID_DELIM_IN_PIC", c, 1);
      return nullptr;
    }
    // Any delimiter will do for any other, so a dash in the text satisfies a slash in the picture.
    if (!is_delimiter(*s)) {
      const char c[2] = {*s, '\0'};
      report("INVALID_DELIM_IN_INP", c, 1);
      return nullptr;
    }
    s++;
    pic++;
  }
  // Done after the loop because the AM/PM field may come before or after the hour. 12 AM becomes
  // 0, 12 PM stays 12 and 7 PM becomes 19.
  if (st.twelve) {
    if (st.rec.hour == 12 && st.am) st.rec.hour = 0;
    else if (st.rec.hour >= 1 && st.rec.hour <= 11 && !st.am) st.rec.hour = static_cast<uint16_t>(st.rec.hour + 12);
  }
  // Stored only on success, so a failed call leaves the earlier result intact. Ranges are not
  // checked here: a day of 45 gets this far and is refused by dt_to_seconds.
  g_parsed = st.rec;
  return &g_parsed;
}
