// Time and date texts, seconds since 1970, sleeping, temporary files (see
// timetext.h).
//
// Temporary streams: each stream made by tmpfile_open is kept in a small
// process-wide list together with its file name, so that tmpfile_close can
// remove the file; the entry lives from tmpfile_open to tmpfile_close.
#include "common/msg/timetext.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/msg/fmt.h"

// Reads the clock, turns local time into fixed-width text, turns calendar dates into 32-bit
// seconds, and keeps track of temporary files. The functions for the current time or date fetch it
// through now_local and pass the parts to formatters that also accept given values. Locale-ordered
// dates go through locale_date_format, which fills the cached separators and order on its first
// call and afterwards only returns them. Temporary streams share the g_tmp list: opening adds an
// entry, the name lookup reads it, and closing takes it out.
const char* const kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

// Days before each month minus one, months 1..12.
const int kDayOfYear[13] = {0, -1, 30, 58, 89, 119, 150, 180, 211, 242, 272, 303, 333};

// User settings, read once.
bool g_locale_read = false;
char g_time_sep = ':';
char g_date_sep = '-';
int g_date_order = 0;

// Owns `name`, which is freed with the entry; `stream` is only the key that lookups compare.
struct TmpEntry {
  FILE* stream;
  char* name;
  TmpEntry* next;
};
TmpEntry* g_tmp = nullptr;

void now_local(struct tm* out) {
  time_t t = time(nullptr);
  localtime_r(&t, out);
}

// Expands the composite conversions that name a date or a time.
const char* expand(char c) {
  switch (c) {
    case 'D': return "%m/%d/%y";
    case 'F': return "%Y-%m-%d";
    case 'T': return "%H:%M:%S";
    case 'R': return "%H:%M";
    default: return nullptr;
  }
}

// Walks a format and reports the conversions (letters) and the first
// separator between two of them.
void scan_format(const char* f, char* letters, int max_letters, char* sep) {
  int n = 0;
  bool after_conv = false;
  *sep = 0;
  for (const char* p = f; p && *p; p++) {
    if (*p == '%' && p[1]) {
      char c = p[1];
      while (c == 'E' || c == 'O' || c == '-' || c == '_' || c == '0' || c == '^' || c == '#') {
        p++;
        c = p[1];
        if (!c) break;
      }
      p++;
      // A composite is scanned as if its expansion stood in the format: "%D" adds m, d, y and
      // offers '/' as separator. The expansions hold no composites themselves, so the recursion is
      // one level deep.
      if (const char* e = expand(c)) {
        char l2[8];
        char s2 = 0;
        scan_format(e, l2, 8, &s2);
        // One place in `letters` stays free for the terminating NUL; conversions beyond that are
        // dropped.
        for (int i = 0; l2[i] && n < max_letters - 1; i++) letters[n++] = l2[i];
        if (!*sep) *sep = s2;
      } else if (n < max_letters - 1) {
        letters[n++] = c;
      }
      after_conv = true;
      continue;
    }
    // Only a character directly after a conversion counts, and the first one found is kept. A
    // space is never taken, and it ends the chance for what follows it, so "%H %M" yields no
    // separator.
    if (after_conv && !*sep && *p != ' ') *sep = *p;
    after_conv = false;
  }
  letters[n] = '\0';
}

}  // namespace

void sleep_ms(unsigned milliseconds) {
  struct timespec ts;
  ts.tv_sec = milliseconds / 1000;
  // 1500 ms becomes 1 s and 500000000 ns; the remainder keeps tv_nsec below the one second that
  // nanosleep accepts.
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // When a signal interrupts the sleep, nanosleep stores the time left in ts, so the next round
  // sleeps only the rest and not the whole period again.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void local_time_hms(int* hour, int* minute, int* second) {
  struct tm tm;
  now_local(&tm);
  if (hour) *hour = tm.tm_hour;
  if (minute) *minute = tm.tm_min;
  if (second) *second = tm.tm_sec;
}

void local_date(int* weekday, int* day, int* month, int* year) {
  struct tm tm;
  now_local(&tm);
  if (weekday) *weekday = tm.tm_wday;
  if (day) *day = tm.tm_mday;
  if (month) *month = tm.tm_mon;
  if (year) *year = tm.tm_year + 1900;
}

int time_text_hms(char* buffer, int hour, int minute, int second) {
  int n = fmt_snprintf(buffer, TIME_TEXT_SIZE, "%.2d:%.2d:%.2d", hour, minute, second);
  // A text that did not fit is reported with the length the buffer can hold, not the length it
  // would have needed.
  return n < TIME_TEXT_SIZE ? n : TIME_TEXT_SIZE - 1;
}

int time_text(char* buffer) {
  int h, m, s;
  local_time_hms(&h, &m, &s);
  return time_text_hms(buffer, h, m, s);
}

int date_text_long_of(char* buffer, int weekday, int day, int month, int year) {
  const char* wd = (weekday >= 0 && weekday < 7) ? kWeekdayNames[weekday] : "???";
  const char* mn = (month >= 0 && month < 12) ? kMonthNames[month] : "???";
  int n = fmt_snprintf(buffer, DATE_TEXT_LONG_SIZE, "%s %s %2d %4d", wd, mn, day, year);
  return n < DATE_TEXT_LONG_SIZE ? n : DATE_TEXT_LONG_SIZE - 1;
}

int date_text_format(char* buffer, int width, int locale, int year, int month, int day) {
  // Order 2 needs no branch below because the parts already start as year, month, day. For
  // 2024-01-05 the plain text is "24/01/05"; order 1 with '.' gives "05.01.24".
  int part[3] = {year % 100, month % 100, day % 100};  // plain: year, month, day
  char sep = '/';
  if (locale) {
    char o[2];
    const int order = locale_date_format(o);
    sep = o[1];
    if (order == 0) {
      part[0] = month % 100;
      part[1] = day % 100;
      part[2] = year % 100;
    } else if (order == 1) {
      part[0] = day % 100;
      part[1] = month % 100;
      part[2] = year % 100;
    }
  }
  int n;
  // Width 6 drops only the separators; the order of the parts chosen above stays.
  if (width == 6)
    n = fmt_snprintf(buffer, DATE_TEXT_SIZE, "%02d%02d%02d", part[0], part[1], part[2]);
  else
    n = fmt_snprintf(buffer, DATE_TEXT_SIZE, "%02d%c%02d%c%02d", part[0], sep, part[1], sep, part[2]);
  return n < DATE_TEXT_SIZE ? n : DATE_TEXT_SIZE - 1;
}

int date_text(char* buffer, int width) {
  int wd, d, m, y;
  local_date(&wd, &d, &m, &y);
  // local_date counts months from 0, while date_text_format takes 1..12; date_text_long_of takes
  // the month from 0 and gets it unchanged.
  return date_text_format(buffer, width, 0, y, m + 1, d);
}

int date_text_locale(char* buffer, int width) {
  int wd, d, m, y;
  local_date(&wd, &d, &m, &y);
  return date_text_format(buffer, width, 1, y, m + 1, d);
}

int date_text_long(char* buffer) {
  int wd, d, m, y;
  local_date(&wd, &d, &m, &y);
  return date_text_long_of(buffer, wd, d, m, y);
}

int locale_parse_formats(const char* date_format, const char* time_format, char out[2]) {
  char letters[16];
  char sep = 0;
  int order = 0;
  scan_format(date_format, letters, sizeof letters, &sep);
  char date_sep = sep ? sep : '-';
  const char* d = strpbrk(letters, "de");
  const char* m = strpbrk(letters, "mbBh");
  const char* y = strpbrk(letters, "yYCG");
  // The pointers all lie in `letters`, so comparing them compares positions in the format.
  // "%d.%m.%Y" gives "dmY", so d < m and the order is 1; "%F" gives "Ymd" and order 2. If one part
  // is missing, the order stays 0.
  if (d && m && y) {
    if (y < m && m < d) {
      order = 2;
    } else if (d < m) {
      order = 1;
    }
  }
  // This scan overwrites both `letters` and `sep`, so the date's order and separator must have
  // been taken before it.
  scan_format(time_format, letters, sizeof letters, &sep);
  out[0] = sep ? sep : ':';
  out[1] = date_sep;
  return order;
}

int locale_date_format(char out[2]) {
  if (!g_locale_read) {
    // A separate locale object is queried, so the process's own locale setting is left unchanged.
    locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (loc) {
      const char* name = nl_langinfo_l(_NL_LOCALE_NAME(LC_TIME), loc);
      // The C locale is no user setting: the defaults stand.
      if (name && strcmp(name, "C") != 0 && strcmp(name, "POSIX") != 0 &&
          strncmp(name, "C.", 2) != 0) {
        char o[2];
        g_date_order = locale_parse_formats(nl_langinfo_l(D_FMT, loc), nl_langinfo_l(T_FMT, loc), o);
        g_time_sep = o[0];
        g_date_sep = o[1];
      }
      // The format strings belong to `loc`, so it may be freed only after they have been parsed.
      freelocale(loc);
    }
    // Set even when no locale could be opened, so a failure is not retried and the defaults stay
    // for the life of the process.
    g_locale_read = true;
  }
  out[0] = g_time_sep;
  out[1] = g_date_sep;
  return g_date_order;
}

int32_t unix_time_make(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1970 || year > 2038) return -1;
  if (month < 1 || month > 12) return -1;
  static const int kMonthDays[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0;  // exact for 1970..2038
  int last = (month == 2 && !leap) ? 28 : kMonthDays[month];
  if (day < 1 || day > last) return -1;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return -1;
  // (year - 1901) / 4 - 17 counts the leap days of earlier years: 0 for 1970 to 1972, 1 for 1973.
  // For 2024-03-05 the sum is 19710 + 13 + 58 + 5 = 19786, and the leap day of 2024 itself, added
  // from March on, makes it 19787.
  int64_t days = static_cast<int64_t>(year - 1970) * 365 + (year - 1901) / 4 - 17 +
                 kDayOfYear[month] + day;
  if (leap && month >= 3) days++;
  int64_t secs = ((days * 24 + hour) * 60 + minute) * 60 + second;
  // The sum is 64-bit, so a date past the limit is seen here before the narrowing cast could wrap
  // it.
  if (secs > INT32_MAX) return -1;
  return static_cast<int32_t>(secs);
}

int32_t unix_time_now(int32_t* out) {
  time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  // gmtime_r may report second 60 for a leap second, which unix_time_make would refuse with -1, so
  // it is lowered to 59.
  int32_t s = unix_time_make(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                             tm.tm_sec > 59 ? 59 : tm.tm_sec);
  if (out) *out = s;
  return s;
}

FILE* tmpfile_open() {
  const char* dir = getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  size_t n = strlen(dir) + sizeof("/kxtmpXXXXXX");
  char* name = static_cast<char*>(malloc(n));
  TmpEntry* e = static_cast<TmpEntry*>(malloc(sizeof(TmpEntry)));
  // Both allocations come before the file is created, so running out of memory leaves no file
  // behind.
  if (!name || !e) {
    free(name);
    free(e);
    return nullptr;
  }
  snprintf(name, n, "%s/kxtmpXXXXXX", dir);
  // mkostemp replaces the X's in `name` with the characters it chose, so `name` is the real path
  // afterwards. O_CLOEXEC keeps programs started by exec from inheriting the descriptor.
  int fd = mkostemp(name, O_CLOEXEC);
  if (fd < 0) {
    free(name);
    free(e);
    return nullptr;
  }
  FILE* f = fdopen(fd, "w+b");
  if (!f) {
    close(fd);
    unlink(name);
    free(name);
    free(e);
    return nullptr;
  }
  e->stream = f;
  e->name = name;
  e->next = g_tmp;
  g_tmp = e;
  return f;
}

const char* tmpfile_name(FILE* stream) {
  for (TmpEntry* e = g_tmp; e; e = e->next)
    if (e->stream == stream) return e->name;
  return nullptr;
}

int tmpfile_close(FILE* stream) {
  if (!stream) return -1;
  TmpEntry* found = nullptr;
  // `link` points at the pointer that leads to the entry, so removing the head needs no special
  // case. The entry leaves the list before fclose, after which a new stream could get the same
  // address and match a stale entry.
  for (TmpEntry** link = &g_tmp; *link; link = &(*link)->next) {
    if ((*link)->stream == stream) {
      found = *link;
      *link = found->next;
      break;
    }
  }
  int r = fclose(stream);
  // A stream that is not in the list is simply closed and no file is removed. For a listed one the
  // file goes even if fclose failed, and `r` still reports that failure.
  if (found) {
    unlink(found->name);
    free(found->name);
    free(found);
  }
  return r;
}
