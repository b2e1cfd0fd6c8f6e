// The task log file and the text slots (see tasklog.h).
#include "logger/tasklog/tasklog.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/files/path.h"
#include "runtime/rtmenv.h"

namespace {

constexpr size_t kUnit = 1024;
constexpr int kKeepDays = 7;

TaskClock g_clock = nullptr;
FILE* g_log = nullptr;
char g_prefix[3] = "";
char g_short[16] = "";  // <PP><yymmdd>.log
char g_dir[512] = "";
char g_full[768] = "";
// Set at each open and cleared by the next entry, so reopening the same day's file puts the date
// before that entry too.
bool g_date_line = false;

struct Slot {
  // Null until the slot is first grown; an index inside the table may still have no buffer.
  char* text;
  size_t capacity;
  // Bytes in use. Text appends count the terminating NUL, so "abc" gives 4; slot_append counts
  // just the bytes it is given.
  size_t length;
};
Slot* g_slots = nullptr;
int g_nslots = 0;

time_t now() { return g_clock ? g_clock() : time(nullptr); }

void today(char out[7], struct tm* t) {
  const time_t s = now();
  localtime_r(&s, t);
  const unsigned yy = static_cast<unsigned>(t->tm_year) % 100u, mm = static_cast<unsigned>(t->tm_mon + 1) % 100u,
                 dd = static_cast<unsigned>(t->tm_mday) % 100u;
  char buf[16];
  snprintf(buf, sizeof buf, "%02u%02u%02u", yy, mm, dd);
  memcpy(out, buf, 7);
}

// Days since 1970 of a "yymmdd" text (years 1970..2069), or -1.
long day_of(const char* yymmdd) {
  for (int i = 0; i < 6; ++i)
    if (!isdigit(static_cast<unsigned char>(yymmdd[i]))) return -1;
  const int yy = (yymmdd[0] - '0') * 10 + (yymmdd[1] - '0');
  struct tm t {};
  t.tm_year = (yy < 70 ? 2000 + yy : 1900 + yy) - 1900;
  t.tm_mon = (yymmdd[2] - '0') * 10 + (yymmdd[3] - '0') - 1;
  t.tm_mday = (yymmdd[4] - '0') * 10 + (yymmdd[5] - '0');
  // Noon UTC, divided down to whole days: "990302" gives 10652 and "990220" gives 10642, ten days
  // apart. timegm carries an impossible day over, so "990230" counts as 2 March.
  t.tm_hour = 12;
  const time_t s = timegm(&t);
  return s < 0 ? -1 : static_cast<long>(s / 86400);
}

// {KXAPP}/{KXNAME}/{KXDOMAIN}/{KXUSER}/log, the three names in lower case
// (at most 16 characters each) as the run-time manager writes its own log
// there; made with its parents, and given as the folder's real spelling
// (an existing folder whose name differs only in case is the same folder).
int log_dir(char* out, size_t size) {
  char app[256], names[3][64];
  const char* vars[3] = {"KXNAME", "KXDOMAIN", "KXUSER"};
  if (rtm_getenv("KXAPP", app, sizeof app) != 0) return -1;
  for (int i = 0; i < 3; ++i) {
    if (rtm_getenv(vars[i], names[i], sizeof names[i]) != 0) return -1;
    names[i][16] = 0;
    for (char* c = names[i]; *c; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  }
  char dir[512];
  if (snprintf(dir, sizeof dir, "%s/%s/%s/%s/log", app, names[0], names[1], names[2]) >= static_cast<int>(sizeof dir))
    return -1;
  PathObj* p = path_new();
  if (!p) return -1;
  // The folders must exist before their real spelling can be looked up, hence mkdirs before
  // resolve.
  int rc = path_set_dir(p, dir) && path_mkdirs(p) == 0 ? path_resolve_dir(p, out, size) : -1;
  path_free(p);
  return rc == 0 ? 0 : -1;
}

// Deletes the prefix's logs older than kKeepDays days; reopens a log that
// was open under today's name ("continued from").
void date_check() {
  const bool was_open = g_log != nullptr;
  char old_short[sizeof g_short];
  // Saved before g_short is rebuilt below, for the "continued from" line.
  memcpy(old_short, g_short, sizeof old_short);
  if (g_log) fclose(g_log);
  g_log = nullptr;
  struct tm t;
  char ymd[7];
  today(ymd, &t);
  const long day = day_of(ymd);
  if (DIR* d = opendir(g_dir)) {
    while (dirent* e = readdir(d)) {
      const char* n = e->d_name;
      // The length test comes first because the later ones index into the name: 2 prefix letters,
      // 6 digits and ".log" make 12.
      if (strlen(n) != 12 || strncasecmp(n, g_prefix, 2) != 0 || n[8] != '.' || strcasecmp(n + 8, ".log") != 0)
        continue;
      const long age = day_of(n + 2);
      // Names that are not dates (-1) and files dated today or later stay. On 2 March 1999 a file
      // of 23 February (7 days) stays and one of 22 February (8 days) goes.
      if (age >= 0 && age < day && day - age > kKeepDays) {
        char path[sizeof g_dir + 16];
        if (snprintf(path, sizeof path, "%s/%.12s", g_dir, n) < static_cast<int>(sizeof path)) unlink(path);
      }
    }
    closedir(d);
  }
  snprintf(g_short, sizeof g_short, "%s%s.log", g_prefix, ymd);
  snprintf(g_full, sizeof g_full, "%s/%s", g_dir, g_short);
  if (was_open) {
    g_log = fopen(g_full, "w");
    g_date_line = true;
    if (g_log) {
      char line[64];
      snprintf(line, sizeof line, "continued from %s", old_short);
      // g_short already carries the new date, so this nested call does not come back here; it also
      // uses up the date prefix, leaving the caller's entry with the time alone.
      tasklog_write(line);
    }
  }
}

bool grow(int index, size_t needed) {
  if (index < 0) return false;
  if (index >= g_nslots) {
    const int n = index + 5;
    Slot* s = static_cast<Slot*>(realloc(g_slots, sizeof(Slot) * static_cast<size_t>(n)));
    if (!s) return false;
    // New entries must be zero: a null text and zero capacity mark a slot without a buffer.
    memset(s + g_nslots, 0, sizeof(Slot) * static_cast<size_t>(n - g_nslots));
    g_slots = s;
    g_nslots = n;
  }
  Slot& s = g_slots[index];
  // The text test matters when needed is 0: a slot without a buffer must still get one, since
  // callers write to it.
  if (needed <= s.capacity && s.text) return true;
  // Rounds up to whole units, with one spare on the first allocation: 1 byte gives 2048, while
  // growing later to 3001 gives 3072.
  const size_t units = (needed + kUnit - 1) / kUnit + (s.text ? 0 : 1);
  char* t = static_cast<char*>(calloc(units, kUnit));
  if (!t) return false;
  // The old buffer is freed only after the new one is obtained and filled, so a failed allocation
  // leaves the slot intact. Only the first length bytes move over.
  if (s.text) memcpy(t, s.text, s.length);
  free(s.text);
  s.text = t;
  s.capacity = units * kUnit;
  return true;
}

}  // namespace

TaskClock tasklog_set_clock(TaskClock clock) {
  const TaskClock old = g_clock;
  g_clock = clock;
  return old;
}

int tasklog_open(const char* prefix) {
  // Closing first makes date_check see no open log, so it cleans up and sets the names without
  // writing a "continued from" line.
  tasklog_close();
  if (!prefix || strlen(prefix) < 2) return 1;
  g_prefix[0] = static_cast<char>(toupper(static_cast<unsigned char>(prefix[0])));
  g_prefix[1] = static_cast<char>(toupper(static_cast<unsigned char>(prefix[1])));
  g_prefix[2] = 0;
  if (log_dir(g_dir, sizeof g_dir) != 0) return 1;
  date_check();
  g_log = fopen(g_full, "a");
  if (!g_log) return 1;
  g_date_line = true;
  return 0;
}

int tasklog_write(const char* text) {
  if (!g_log) return 0;
  struct tm t;
  char ymd[7];
  today(ymd, &t);
  // Compares the date inside the open file's name with today's; a clock set back to another day
  // switches files as well.
  if (strncmp(g_short + 2, ymd, 6) != 0) {
    date_check();
    if (!g_log) return 1;
  }
  if (g_date_line) {
    fprintf(g_log, "%02d/%02d/%02d ", t.tm_year % 100, t.tm_mon + 1, t.tm_mday);
    g_date_line = false;
  }
  fprintf(g_log, "%02d:%02d:%02d : %s\n", t.tm_hour, t.tm_min, t.tm_sec, text ? text : "");
  fflush(g_log);
  return 0;
}

void tasklog_close() {
  if (g_log) fclose(g_log);
  g_log = nullptr;
}

// The stream still belongs to the log: a change of day or tasklog_close closes it, so callers
// should fetch it again rather than keep it.
FILE* tasklog_stream() { return g_log; }
const char* tasklog_name() { return g_log ? g_full : ""; }

char* slot_append(int index, const void* bytes, size_t count) {
  // The slot may not exist yet, so its length is read only for an index already in the table; grow
  // then refuses a negative one.
  const size_t have = index >= 0 && index < g_nslots ? g_slots[index].length : 0;
  if (!grow(index, have + count)) return nullptr;
  Slot& s = g_slots[index];
  if (count) memcpy(s.text + s.length, bytes, count);
  s.length += count;
  return s.text;
}

char* slot_append_text(int index, const char* text) {
  if (!grow(index, 1)) return nullptr;
  Slot& s = g_slots[index];
  if (!text) {
    s.text[0] = 0;
    s.length = 1;
    return s.text;
  }
  // Counts the terminator of an empty slot, so that length - 1 below cannot wrap around.
  if (s.length == 0) s.length = 1;
  const size_t n = strlen(text);
  // The reference s stays valid here because the first grow already put this index in the table;
  // only s.text can change.
  if (!grow(index, s.length + n)) return nullptr;
  // Starts on the last counted byte, taken to be the old NUL: "abc" (length 4) plus "de" writes at
  // offset 3 and gives length 6.
  memcpy(s.text + s.length - 1, text, n + 1);
  s.length += n;
  return s.text;
}

char* slot_reset(int index, size_t capacity) {
  if (!grow(index, capacity)) return nullptr;
  Slot& s = g_slots[index];
  // Only the first byte is cleared and the buffer keeps its size; the length becomes 0, not 1 as
  // after a null append.
  s.text[0] = 0;
  s.length = 0;
  return s.text;
}

// The pointer lasts until the slot grows or slot_free_all runs.
char* slot_text(int index) { return index >= 0 && index < g_nslots ? g_slots[index].text : nullptr; }
size_t slot_length(int index) { return index >= 0 && index < g_nslots ? g_slots[index].length : 0; }
size_t slot_capacity(int index) { return index >= 0 && index < g_nslots ? g_slots[index].capacity : 0; }

void slot_set_length(int index, long length) {
  if (index < 0 || index >= g_nslots || !g_slots[index].text) return;
  Slot& s = g_slots[index];
  // The scan stops at the capacity, and the cap below covers a buffer without a NUL; "xy" gives 3.
  const size_t n = length < 0 ? strnlen(s.text, s.capacity) + 1 : static_cast<size_t>(length);
  s.length = n <= s.capacity ? n : s.capacity;
}

void slot_free_all() {
  for (int i = 0; i < g_nslots; ++i) free(g_slots[i].text);
  free(g_slots);
  g_slots = nullptr;
  g_nslots = 0;
}
