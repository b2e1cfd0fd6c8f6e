// Descriptor area buffers, the buffer arena and the date/time conversions.
// See sql/sv_da.h for the row layout and the invariants.
#include "sql/sv_da.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---- arena --------------------------------------------------------------------
struct ArenaBlock {
  ArenaBlock* next;
  // Bytes that follow the header, the header itself not counted.
  size_t capacity;
  // Offset of the next free byte; kept at or below capacity, so capacity - used cannot wrap
  // around.
  size_t used;
  // the block's bytes follow the header
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
};
static_assert(sizeof(ArenaBlock) % 8 == 0, "block bytes stay 8-aligned");

// Head of the singly linked block list, newest block first.
ArenaBlock* g_arena = nullptr;

// The block's bytes come back uncleared; sv_arena_alloc zeroes the part it hands out.
ArenaBlock* new_block(size_t capacity) {
  void* p = malloc(sizeof(ArenaBlock) + capacity);
  if (!p) return nullptr;
  ArenaBlock* b = static_cast<ArenaBlock*>(p);
  b->next = nullptr;
  b->capacity = capacity;
  b->used = 0;
  return b;
}

// Takes the larger length because a date's storage text can be longer than the caller's value:
// length 4 with declared length 14 gives 15 bytes a row. Negative lengths count as 0, so the
// result is at least 1 and can be divided by.
size_t row_bytes(const SvDaColumn& c) {
  const int16_t len = c.length > c.declared_length ? c.length : c.declared_length;
  return static_cast<size_t>(len > 0 ? len : 0) + 1;
}

// ---- date patterns ------------------------------------------------------------
struct FieldName {
  const char* name;
  // Characters the field takes in a date text, which is not tied to the length of its name.
  int width;
};
// Sorted; searched in this order (see find_field).
constexpr FieldName kFields[] = {
    {"dy", 2}, {"hr", 2}, {"mi", 2}, {"mo", 2}, {"sc", 2}, {"year", 4}, {"yr", 2},
};
// Indexes into kFields, so both must keep the same order; F_NONE doubles as the number of entries.
enum { F_DY, F_HR, F_MI, F_MO, F_SC, F_YEAR, F_YR, F_NONE };

// A '|' separates names in the pattern but stands for no character in the text, so this pattern
// reads and writes 20240315. The array holds ten characters and the NUL.
char g_pat_date[11] = "year|mo|dy";
char g_pat_time[9] = "hr|mi|sc";
// Room for the date pattern, one joining character, the time pattern and the NUL: 10 + 1 + 8 + 1.
char g_pat_datetime[20] = "year|mo|dy|hr|mi|sc";

// The field whose name starts the pattern text; the search stops at the first
// name that compares greater than the text.
int find_field(const char* p) {
  for (int i = 0; i < F_NONE; ++i) {
    // Compares just the name's length, so names may follow each other directly, as in "yearmody".
    // Names are lower case, hence the pattern must be too.
    const int c = strncmp(kFields[i].name, p, strlen(kFields[i].name));
    if (c == 0) return i;
    if (c > 0) break;
  }
  return F_NONE;
}

bool is_field_start(const char* p) { return isalpha(static_cast<unsigned char>(*p)) != 0; }

// February has its common-year length here; callers add the leap day themselves.
constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// An impossible month has 0 days, which keeps the table index in range and makes any day of 1 or
// more too large.
int days_in_month(int year, int month) {
  if (month < 1 || month > 12) return 0;
  return kMonthDays[month - 1] + (month == 2 && sv_leap_year(year) ? 1 : 0);
}

// Raises the invalid flag but does not clear it, so an earlier failure survives. SV_PAT_DATETIME
// passes both conditions and gets both checks.
void validate(SvTime* t, int which) {
  if (which != SV_PAT_TIME) {
    if (t->month < 1 || t->month > 12 || t->day < 1 || t->day > days_in_month(t->year, t->month))
      t->invalid = 1;
  }
  if (which != SV_PAT_DATE) {
    if (t->hour >= 24 || t->minute >= 60 || t->second >= 60) t->invalid = 1;
  }
}

// Reads at most `width` digits; false when there is none.
bool read_digits(const char* s, int width, int* out) {
  // Stops at the first character that is not a digit: "12a" with width 4 stores 12. With no digit
  // at all, 0 is stored.
  int v = 0;
  int n = 0;
  while (n < width && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  *out = v;
  return n > 0;
}

const char* pattern_of(int which) {
  switch (which) {
    case SV_PAT_DATE: return g_pat_date;
    case SV_PAT_TIME: return g_pat_time;
    default: return g_pat_datetime;
  }
}

// Whole days from 1980-01-01 to January 1 of the year: 0 for 1980, 366 for 1981, 731 for 1982.
int64_t days_before_year(int year) {
  int64_t days = 0;
  for (int y = 1980; y < year; ++y) days += sv_leap_year(y) ? 366 : 365;
  return days;
}

int text_which(int declared_length) {
  return declared_length < 14 ? SV_PAT_DATE : SV_PAT_DATETIME;
}

}  // namespace

// ---- buffers -------------------------------------------------------------------
int sv_alloc_da_data(SvDescArea* area, int16_t rows) {
  if (!area || rows < 1) return 4;
  for (int i = 0; i < area->column_count; ++i) {
    SvDaColumn& c = area->columns[i];
    // A buffer that is already set is kept at whatever size it has, so it must already be large
    // enough for the requested rows.
    if (!c.data) c.data = calloc(static_cast<size_t>(rows), row_bytes(c));
    if (!c.indicators)
      c.indicators = static_cast<int16_t*>(calloc(static_cast<size_t>(rows), sizeof(int16_t)));
    if (!c.data || !c.indicators) {
      // This also releases buffers the columns held before the call, not just those allocated
      // here.
      sv_free_da_data(area);
      return 4;
    }
  }
  area->rows_allocated = rows;
  return 0;
}

int sv_alloc_da_pooled(SvDescArea* area, int32_t rows) {
  if (!area || rows < 1) return 4;
  // Memory from earlier pooled calls is handed out again from here on, so an area filled by such a
  // call must no longer be in use.
  sv_arena_empty();
  const size_t cols = static_cast<size_t>(area->column_count > 0 ? area->column_count : 0);
  const size_t r = static_cast<size_t>(rows);
  if (cols == 0) {
    area->rows_allocated = rows;
    return 0;
  }
  // Dividing avoids an overflow in cols * r * 2, where 2 is the size of an indicator. With 10
  // columns the limit is 10239488 / 20, or 511974 rows.
  if (r > SV_ARENA_MAX / (cols * 2)) return 4;
  int16_t* ind = static_cast<int16_t*>(sv_arena_alloc(cols * r * 2));
  if (!ind) return 4;
  for (size_t i = 0; i < cols; ++i) {
    SvDaColumn& c = area->columns[i];
    // One allocation serves all columns, cut into runs of r entries: with 3 rows, column 2 starts
    // at entry 6.
    if (!c.indicators) c.indicators = ind + i * r;
    if (!c.data) {
      const size_t per = row_bytes(c);
      if (r > SV_ARENA_MAX / per) return 4;
      c.data = sv_arena_alloc(r * per);
      if (!c.data) return 4;
    }
  }
  area->rows_allocated = rows;
  return 0;
}

void sv_free_da_data(SvDescArea* area) {
  if (!area) return;
  for (int i = 0; i < area->column_count; ++i) {
    SvDaColumn& c = area->columns[i];
    // Pooled buffers lie inside a larger malloc block, so free() must not see them. The test needs
    // the blocks to be still listed: release pooled areas before calling sv_free_pool.
    if (!sv_in_arena(c.data)) free(c.data);
    if (!sv_in_arena(c.text)) free(c.text);
    if (!sv_in_arena(c.indicators)) free(c.indicators);
    c.data = nullptr;
    c.text = nullptr;
    c.indicators = nullptr;
  }
}

SvDescArea* sv_copy_da(const SvDescArea* area) {
  if (!area) return nullptr;
  SvDescArea* copy = sv_alloc_da(area->column_count);
  if (!copy) return nullptr;
  copy->rows_allocated = area->rows_allocated;
  for (int i = 0; i < area->column_count; ++i) {
    SvDaColumn& c = copy->columns[i];
    // The assignment copies the buffer pointers as well; they are cleared right after so that two
    // areas do not own, and later free, the same memory.
    c = area->columns[i];
    c.data = nullptr;
    c.text = nullptr;
    c.indicators = nullptr;
  }
  return copy;
}

void sv_copy_da_row(SvDescArea* area, int32_t to, int32_t from) {
  // Equal rows must stop here, since memcpy may not copy a range onto itself. There is no upper
  // check: both rows must lie within the allocated ones.
  if (!area || to == from || to < 0 || from < 0) return;
  for (int i = 0; i < area->column_count; ++i) {
    SvDaColumn& c = area->columns[i];
    if (c.data && c.length > 0)
      memcpy(static_cast<char*>(c.data) + static_cast<size_t>(to) * c.length,
             static_cast<char*>(c.data) + static_cast<size_t>(from) * c.length,
             static_cast<size_t>(c.length));
    if (c.indicators) c.indicators[to] = c.indicators[from];
    if (c.text && c.declared_length > 0)
      memcpy(c.text + static_cast<size_t>(to) * c.declared_length,
             c.text + static_cast<size_t>(from) * c.declared_length,
             static_cast<size_t>(c.declared_length));
  }
}

// ---- arena ----------------------------------------------------------------------
void* sv_arena_alloc(size_t n) {
  // Besides setting the limit, this keeps n + 7 below from wrapping.
  if (n > SV_ARENA_MAX) return nullptr;
  // Rounds up to a multiple of 8 so the next pointer stays aligned: 13 becomes 16.
  const size_t step = (n + 7) & ~static_cast<size_t>(7);
  ArenaBlock* b = nullptr;
  if (n > SV_ARENA_BLOCK) {
    // Too large for an ordinary block, so it gets one of exactly n bytes, linked like the others
    // so that sv_in_arena recognises it.
    b = new_block(n);
    if (!b) return nullptr;
    b->next = g_arena;
    g_arena = b;
  } else {
    for (ArenaBlock* it = g_arena; it; it = it->next) {
      // First fit. Comparing n and not the rounded step is enough, because the clamp below absorbs
      // the missing padding.
      if (it->capacity - it->used >= n) {
        b = it;
        break;
      }
    }
    if (!b) {
      b = new_block(SV_ARENA_BLOCK);
      if (!b) return nullptr;
      b->next = g_arena;
      g_arena = b;
    }
  }
  unsigned char* p = b->bytes() + b->used;
  // A block of 1310721 bytes would otherwise be marked as using 1310728, past its capacity.
  b->used = b->used + step > b->capacity ? b->capacity : b->used + step;
  // Needed even after a fresh malloc, and also because sv_arena_empty leaves old contents in the
  // blocks.
  if (n) memset(p, 0, n);
  return p;
}

void sv_arena_empty() {
  // Memory stays with the blocks, so old pointers still count as inside the arena and are not
  // passed to free().
  for (ArenaBlock* b = g_arena; b; b = b->next) b->used = 0;
}

void sv_free_pool() {
  while (g_arena) {
    ArenaBlock* next = g_arena->next;
    free(g_arena);
    g_arena = next;
  }
}

bool sv_in_arena(const void* p) { return p && sv_arena_capacity_of(p) != 0; }

int sv_arena_block_count() {
  int n = 0;
  for (ArenaBlock* b = g_arena; b; b = b->next) ++n;
  return n;
}

size_t sv_arena_capacity_of(const void* p) {
  const unsigned char* q = static_cast<const unsigned char*>(p);
  // Tests against capacity, not used, so the answer for a pointer does not change when the arena
  // is emptied.
  for (ArenaBlock* b = g_arena; b; b = b->next) {
    if (q >= b->bytes() && q < b->bytes() + b->capacity) return b->capacity;
  }
  return 0;
}

// ---- dates ----------------------------------------------------------------------
bool sv_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int sv_set_date_format(const char* text) {
  // Five characters are the keyword and the one after it; the pattern starts at buf + 5.
  if (!text || strlen(text) < 5) return -1;
  char buf[256];
  const size_t len = strlen(text);
  if (len >= sizeof buf) return -1;
  memcpy(buf, text, len + 1);
  for (size_t i = 5; i < len; ++i) buf[i] = static_cast<char>(tolower(static_cast<unsigned char>(buf[i])));
  int fields = 0;
  // Between two fields there may be one separator character or none: "mo/dy/year" passes,
  // "mo//dy/year" is refused.
  for (const char* p = buf + 5; *p;) {
    if (is_field_start(p)) {
      const int f = find_field(p);
      if (f == F_NONE) return -1;
      p += strlen(kFields[f].name);
      ++fields;
    } else {
      ++p;
      if (*p && !is_field_start(p)) return -1;
    }
  }
  if (fields != 3) return -1;
  if (strncasecmp(buf, "date", 4) == 0) {
    snprintf(g_pat_date, sizeof g_pat_date, "%.10s", buf + 5);
  } else if (strncasecmp(buf, "time", 4) == 0) {
    snprintf(g_pat_time, sizeof g_pat_time, "%.8s", buf + 5);
  } else {
    return -1;
  }
  // A changed format joins the halves with a blank: after "date mo/dy/year" the combined pattern
  // is "mo/dy/year hr|mi|sc", 19 characters.
  snprintf(g_pat_datetime, sizeof g_pat_datetime, "%s %s", g_pat_date, g_pat_time);
  return 0;
}

// Points at the live pattern, so a later format change shows through a pointer obtained earlier.
const char* sv_date_pattern(int which) { return pattern_of(which); }

void sv_reset_date_format() {
  strcpy(g_pat_date, "year|mo|dy");
  strcpy(g_pat_time, "hr|mi|sc");
  strcpy(g_pat_datetime, "year|mo|dy|hr|mi|sc");
}

void sv_text_to_time(const char* text, int which, SvTime* t) {
  *t = SvTime{};
  const char* p = pattern_of(which);
  const char* in = text ? text : "";
  // A text that ends early leaves the remaining fields 0. A missing month or day then fails
  // validation, while a missing time reads as midnight.
  while (*p && *in) {
    if (*p == '|') {
      ++p;
      continue;
    }
    const int f = is_field_start(p) ? find_field(p) : F_NONE;
    // The characters are not compared, so "03-15-2024" is read by "mo/dy/year" too.
    if (f == F_NONE) {  // a separator consumes one character of each
      ++p;
      ++in;
      continue;
    }
    const int w = kFields[f].width;
    int v = 0;
    read_digits(in, w, &v);
    switch (f) {
      case F_DY: t->day = static_cast<uint16_t>(v); break;
      case F_HR: t->hour = static_cast<uint16_t>(v); break;
      case F_MI: t->minute = static_cast<uint16_t>(v); break;
      case F_MO: t->month = static_cast<uint16_t>(v); break;
      case F_SC: t->second = static_cast<uint16_t>(v); break;
      case F_YEAR: t->year = static_cast<uint16_t>(v); break;
      // Two-digit years span 1980 to 2079: 79 gives 2079, 80 gives 1980.
      case F_YR: t->year = static_cast<uint16_t>(v < 80 ? 2000 + v : 1900 + v); break;
      default: break;
    }
    p += strlen(kFields[f].name);
    // Advances by the full width whatever was read, so a one-digit month needs its leading zero or
    // the later fields shift.
    for (int i = 0; i < w && *in; ++i) ++in;  // never past the end of the input
  }
  validate(t, which);
}

int sv_time_to_text(SvTime* t, int which, char* out, size_t m) {
  out[0] = '\0';
  // May set the flag in the caller's value.
  validate(t, which);
  if (t->invalid) return 0;
  size_t n = 0;
  for (const char* p = pattern_of(which); *p && n < m;) {
    if (*p == '|') {
      ++p;
      continue;
    }
    const int f = is_field_start(p) ? find_field(p) : F_NONE;
    if (f == F_NONE) {
      out[n++] = *p++;
      continue;
    }
    const int w = kFields[f].width;
    // A field that does not fit whole ends the text: with m = 8, "mo/dy/year" yields "03/15/" and
    // returns 6.
    if (n + static_cast<size_t>(w) > m) break;
    int v = 0;
    switch (f) {
      case F_DY: v = t->day; break;
      case F_HR: v = t->hour; break;
      case F_MI: v = t->minute; break;
      case F_MO: v = t->month; break;
      case F_SC: v = t->second; break;
      case F_YEAR: v = t->year; break;
      case F_YR: v = t->year % 100; break;
      default: break;
    }
    char field[16];
    // The year is padded with blanks, the other fields with zeros.
    snprintf(field, sizeof field, f == F_YEAR ? "%4d" : "%02d", v);
    memcpy(out + n, field, static_cast<size_t>(w));
    n += static_cast<size_t>(w);
    p += strlen(kFields[f].name);
  }
  out[n] = '\0';
  return static_cast<int>(n);
}

uint32_t sv_time_to_seconds(SvTime* t) {
  // Up to the end of 2097 there are 43100 days, or 3723840000 seconds, which still fits 32
  // unsigned bits.
  if (t->year < 1980 || t->year > 2097 || t->month < 1 || t->month > 12 || t->hour >= 24 ||
      t->minute >= 60 || t->second >= 60 || t->day < 1 ||
      t->day > days_in_month(t->year, t->month)) {
    t->invalid = 1;
    return 0;
  }
  // Day of the year counted from 1: for 2024-03-01 it is 1 + 31 + 28, plus 1 for the leap day, so
  // 61. One is subtracted below to get elapsed days.
  int64_t yday = t->day;
  for (int m = 1; m < t->month; ++m) yday += kMonthDays[m - 1];
  if (sv_leap_year(t->year) && t->month > 2) yday += 1;
  const int64_t s = (yday - 1) * 86400 + t->hour * 3600 + t->minute * 60 + t->second +
                    86400 * days_before_year(t->year);
  return static_cast<uint32_t>(s);
}

void sv_seconds_to_time(int64_t seconds, SvTime* t) {
  *t = SvTime{};
  if (seconds < 0 || seconds > static_cast<int64_t>(UINT32_MAX)) {
    t->invalid = 1;
    return;
  }
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Day 0, 1980-01-01, was a Tuesday, hence the 2; day 5 gives 0, a Sunday.
  t->weekday = static_cast<uint16_t>((days + 2) % 7);
  int year = 1980;
  for (;;) {
    const int len = sv_leap_year(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  // Day 31 of the year's zero-based count leaves January with 0 days over and becomes February 1.
  int month = 1;
  while (month < 12 && days >= days_in_month(year, month)) days -= days_in_month(year, month++);
  t->year = static_cast<uint16_t>(year);
  t->month = static_cast<uint16_t>(month);
  t->day = static_cast<uint16_t>(days + 1);
  t->hour = static_cast<uint16_t>(rest / 3600);
  rest %= 3600;
  t->minute = static_cast<uint16_t>(rest / 60);
  t->second = static_cast<uint16_t>(rest % 60);
}

void sv_storage_to_time(const char* storage, int declared_length, SvTime* t) {
  *t = SvTime{};
  static constexpr int kWidths[6] = {4, 2, 2, 2, 2, 2};
  const int n = declared_length < 14 ? 3 : 6;
  int v[6] = {0, 0, 0, 0, 0, 0};
  const char* p = storage ? storage : "";
  for (int i = 0; i < n; ++i) {
    // A date written without its time (eight digits, then blanks or the
    // end) is taken at 00:00:00.
    if (i == 3 && p[strspn(p, " ")] == '\0') break;
    int got = 0;
    while (got < kWidths[i] && p[got] >= '0' && p[got] <= '9') ++got;
    // Fields must be complete: "2024031510" with declared length 14 has an hour but no minutes and
    // is invalid. Null or empty storage fails at the year.
    if (got != kWidths[i]) {
      t->invalid = 1;
      return;
    }
    read_digits(p, kWidths[i], &v[i]);
    p += kWidths[i];
  }
  t->year = static_cast<uint16_t>(v[0]);
  t->month = static_cast<uint16_t>(v[1]);
  t->day = static_cast<uint16_t>(v[2]);
  t->hour = static_cast<uint16_t>(v[3]);
  t->minute = static_cast<uint16_t>(v[4]);
  t->second = static_cast<uint16_t>(v[5]);
  // Also right for a date alone, whose time fields are still 0 here.
  validate(t, SV_PAT_DATETIME);
}

void sv_time_to_storage(const SvTime* t, int declared_length, char* out) {
  // The remainders hold each field to its digits, so the text is at most 14 characters plus the
  // NUL.
  if (declared_length < 14)
    snprintf(out, 15, "%04u%02u%02u", t->year % 10000u, t->month % 100u, t->day % 100u);
  else
    snprintf(out, 15, "%04u%02u%02u%02u%02u%02u", t->year % 10000u, t->month % 100u,
             t->day % 100u, t->hour % 100u, t->minute % 100u, t->second % 100u);
}

// ---- row conversions --------------------------------------------------------------
int sv_da_fetch_convert(SvDescArea* area, int32_t row) {
  if (!area) return 0;
  for (int i = 0; i < area->column_count; ++i) {
    SvDaColumn& c = area->columns[i];
    if (c.cls != SV_CLASS_DATE || !c.data) continue;
    // Without a text buffer, a storage text longer than length reaches into the following rows'
    // elements, so a row must be converted before the next one is placed.
    char* element = static_cast<char*>(c.data) + static_cast<size_t>(row) * c.length;
    char storage[15] = {0};
    const int decl = c.declared_length < 14 ? (c.declared_length > 0 ? c.declared_length : 0) : 14;
    const char* src = c.text ? c.text + static_cast<size_t>(row) * c.declared_length : element;
    // Copied out first because source and destination can be the same element. The cap of 14
    // leaves the last byte as the NUL.
    memcpy(storage, src, strnlen(src, static_cast<size_t>(decl)));
    SvTime t;
    sv_storage_to_time(storage, c.declared_length, &t);
    if (c.type == SV_TYPE_TEXT) {
      if (c.length < 1) continue;
      char out[64];
      sv_time_to_text(&t, text_which(c.declared_length), out,
                      static_cast<size_t>(c.length - 1) < sizeof out - 1
                          ? static_cast<size_t>(c.length - 1)
                          : sizeof out - 1);
      memcpy(element, out, strlen(out) + 1);
      continue;
    }
    // An invalid date is not an error on fetch: numeric types receive 0, and text columns above
    // receive the empty text.
    const uint32_t secs = t.invalid ? 0 : sv_time_to_seconds(&t);
    switch (c.type) {
      case SV_TYPE_LOGICAL:
      case SV_TYPE_INT16: {
        // 32767 seconds reach just 09:06:07 on 1980-01-01.
        if (secs > INT16_MAX) {
          sql_code = SQLERR_INVDATE;
          return -1;
        }
        const int16_t v = static_cast<int16_t>(secs);
        // Copied by bytes since a row's offset need not be aligned for the type.
        memcpy(element, &v, sizeof v);
        break;
      }
      case SV_TYPE_INT32: {
        // The largest value that fits is 2048-01-19 03:14:07.
        if (secs > INT32_MAX) {
          sql_code = SQLERR_INVDATE;
          return -1;
        }
        const int32_t v = static_cast<int32_t>(secs);
        memcpy(element, &v, sizeof v);
        break;
      }
      case SV_TYPE_DOUBLE: {
        const double v = secs;
        memcpy(element, &v, sizeof v);
        break;
      }
      default:
        break;
    }
  }
  return 0;
}

int sv_da_exec_prepare(SvDescArea* area) {
  if (!area) return 0;
  const size_t rows = static_cast<size_t>(area->rows_allocated > 0 ? area->rows_allocated : 1);
  for (int i = 0; i < area->column_count; ++i) {
    SvDaColumn& c = area->columns[i];
    if (c.cls != SV_CLASS_DATE || c.text) continue;
    const size_t decl = static_cast<size_t>(c.declared_length > 0 ? c.declared_length : 14);
    // sv_da_exec_convert writes up to 14 digits and a NUL at row x declared length; the extra 15
    // bytes give the last row room for them.
    c.text = static_cast<char*>(sv_zalloc(rows * decl + 15));
    if (!c.text) return -1;
  }
  return 0;
}

int sv_da_exec_convert(SvDescArea* area, int32_t row) {
  if (!area) return 0;
  for (int i = 0; i < area->column_count; ++i) {
    SvDaColumn& c = area->columns[i];
    if (c.cls != SV_CLASS_DATE || !c.data) continue;
    // A nonzero indicator marks the value as absent; it is not read and the row's text element
    // stays as it was.
    if (c.indicators && c.indicators[row] != 0) continue;
    const char* element = static_cast<const char*>(c.data) + static_cast<size_t>(row) * c.length;
    SvTime t;
    switch (c.type) {
      case SV_TYPE_TEXT: {
        char in[64] = {0};
        const size_t n = c.length > 0 ? static_cast<size_t>(c.length) : 0;
        // At most 63 characters are taken, so the zeroed array keeps its terminating NUL even when
        // the caller's element has none.
        memcpy(in, element, strnlen(element, n < sizeof in - 1 ? n : sizeof in - 1));
        sv_text_to_time(in, text_which(c.declared_length), &t);
        break;
      }
      case SV_TYPE_LOGICAL:
      case SV_TYPE_INT16: {
        int16_t v;
        memcpy(&v, element, sizeof v);
        // A negative number comes back flagged invalid and ends in SQLERR_INVDATE below.
        sv_seconds_to_time(v, &t);
        break;
      }
      case SV_TYPE_INT32: {
        int32_t v;
        memcpy(&v, element, sizeof v);
        sv_seconds_to_time(v, &t);
        break;
      }
      case SV_TYPE_DOUBLE: {
        double v;
        memcpy(&v, element, sizeof v);
        // The range is tested before the cast, as converting NaN or a value beyond int64_t is
        // undefined. 4294967296 is 2 to the power 32; fractions of a second are dropped.
        if (std::isfinite(v) && v >= 0.0 && v < 4294967296.0)
          sv_seconds_to_time(static_cast<int64_t>(v), &t);
        else
          sv_seconds_to_time(-1, &t);
        break;
      }
      default:
        t = SvTime{};
        t.invalid = 1;
        break;
    }
    // A date alone has no time to check; a date with time checks both.
    if (!t.invalid) validate(&t, text_which(c.declared_length));
    // Stops at the first bad column; columns before it already have their storage texts written.
    if (t.invalid) {
      sql_code = SQLERR_INVDATE;
      return -1;
    }
    char storage[15];
    sv_time_to_storage(&t, c.declared_length, storage);
    if (c.text) {
      // The NUL can land on the first byte of the next row's text, for instance with declared
      // length 8 or 14, so rows whose texts are kept together must be converted in ascending
      // order.
      memcpy(c.text + static_cast<size_t>(row) * c.declared_length, storage, strlen(storage) + 1);
    } else {
      // Only without sv_da_exec_prepare: over the caller's own element.
      memcpy(static_cast<char*>(c.data) + static_cast<size_t>(row) * c.length, storage,
             strlen(storage) + 1);
    }
  }
  return 0;
}
