// The build list and the dependency list check (see ctlist.h).
#include "tablegen/ctlist.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/atomicfile.h"
#include "common/base/linereader.h"
#include "common/base/strcopy.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "sql/sql_codes.h"
#include "sql/sv.h"
#include "tablegen/cdb.h"
#include "tablegen/service.h"
#include "tablegen/tmg.h"

namespace {

constexpr int kLineMax = 2047;
constexpr int kWordMax = 64;

char** g_list = nullptr;
int g_count = 0;
int g_flag = 0;
SvCursor* g_tfile = nullptr;
// The lines of the list the last check read (each table file with the
// source tables of its lines), and the list's file: the check of the table
// files the rows need looks only at the tables a line left out, and says
// whether the list or its line left one unwritten.
struct ListLine {
  std::string name;
  std::vector<std::string> sources;
};
std::vector<ListLine> g_lines;
char g_list_file[PATH_FULL_SIZE] = "";

// The table files that rows of the configuration database need, whatever
// the dependency list says: each is read by a program of the system, which
// would run on a missing or stale table. `rows`: the tables any row of
// which needs the file; `sources`: the tables it is made from (its line in
// the guide), by which it is out of date.
struct RequiredFile {
  const char* name;
  const char* rows[2];
  const char* sources[5];
};
constexpr RequiredFile kRequired[] = {
    // The data point logger's log jobs.
    {"valscribe", {"LOGTAG", "LOGJOB"}, {"LOGJOB", "LOGTAG", "LOGOPT", "LOGDYN", "OBJECT"}},
};

int time_cmp(const timespec& a, const timespec& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

// The generated form of a table file: <app>/ct/<name>.ct.
int generated_time(const char* app_dir, const char* name, timespec* out) {
  char file[PATH_FULL_SIZE];
  if (snprintf(file, sizeof file, "%s/ct/%s.ct", app_dir, name) >= static_cast<int>(sizeof file))
    return -1;
  return tg_file_time(file, out);
}

void print_time(const char* key, const timespec& t) {
  // Local time, the hour in standard time.
  time_t secs = t.tv_sec;
  struct tm tm {};
  localtime_r(&secs, &tm);
  if (tm.tm_isdst > 0) {
    secs -= 3600;
    localtime_r(&secs, &tm);
  }
  printf("%s=<%d/%02d/%02d %02d:%02d:%02d>", key, tm.tm_year + 1900, tm.tm_mon + 1,
         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Splits a line into its table file name and the text of its source words;
// 0 for a line to check, 1 for a comment, -1 for a line without ':'.
int split_line(char* line, char* name, size_t size, char** sources) {
  char* nl = strchr(line, '\n');
  if (nl) *nl = '\0';
  char* p = line;
  while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
  if (!*p || *p == '#' || *p == '*') return 1;
  char* colon = strchr(p, ':');
  if (!colon) return -1;
  size_t n = 0;
  while (p < colon && !isspace(static_cast<unsigned char>(*p)) && n + 1 < size) name[n++] = *p++;
  name[n] = '\0';
  *sources = colon + 1;
  return 0;
}

// The next source word of a line (none at the end or at a '#' word).
const char* next_word(char** p, char* word, size_t size) {
  char* s = *p;
  while (*s && isspace(static_cast<unsigned char>(*s))) ++s;
  if (!*s || *s == '#') return nullptr;
  size_t n = 0;
  while (*s && !isspace(static_cast<unsigned char>(*s))) {
    if (n + 1 < size) word[n++] = *s;
    ++s;
  }
  word[n] = '\0';
  *p = s;
  return word;
}

// The data file the catalogue names for a table: 0, -1 when the catalogue
// has no such table, -2 after a failed lookup (reported).
int data_file(const char* table, char* file, size_t size) {
  char upper[CD_TABLE_NAME_MAX + 1];
  size_t n = 0;
  for (; table[n] && n < sizeof upper - 1; ++n)
    upper[n] = static_cast<char>(toupper(static_cast<unsigned char>(table[n])));
  upper[n] = '\0';
  file[0] = '\0';
  if (!g_tfile) {
    g_tfile = cd_prepare_once("SELECT TFILE FROM SYSTEM_TABLE WHERE TNAME = ?", nullptr, nullptr);
    if (!g_tfile) {
      cd_fail("SYSTEM_TABLE", "CATALOGUE -- sv_prepare");
      return -2;
    }
    cd_keep(&g_tfile);
  }
  cd_set_param(g_tfile, 0, upper);
  const int got = cd_exec_fetch(g_tfile);
  if (got < 0) {
    cd_fail("SYSTEM_TABLE", "CATALOGUE -- sv_exec");
    return -2;
  }
  if (got == 0) return -1;
  cd_column_text(g_tfile, 0, file, size);
  return file[0] ? 0 : -1;
}

// The data file's time of a source table of the line of `name`. A table the
// catalogue lacks does not exist and never makes its table file out of
// date; a table the catalogue names whose data file is gone, or a failed
// catalogue lookup, is a failure of the check (reported).
int source_time(const char* app_dir, const char* name, const char* table, timespec* out) {
  char file[64];
  const int rc = data_file(table, file, sizeof file);
  if (rc != 0) return -1;
  char full[PATH_FULL_SIZE];
  if (snprintf(full, sizeof full, "%s/%s", app_dir, file) >= static_cast<int>(sizeof full) ||
      tg_file_time(full, out) != 0) {
    char text[512];
    msg_format(text, sizeof text, msg_get("DEPFILE"), table, name, full);
    fprintf(stderr, "%s\n", text);
    tabmill_step_failed();
    return -1;
  }
  return 0;
}

const ListLine* find_line(const char* name) {
  for (const ListLine& l : g_lines)
    if (strcasecmp(l.name.c_str(), name) == 0) return &l;
  return nullptr;
}

// Notes a line of the list: its table file and its source tables.
void note_line(const char* name, char* sources) {
  ListLine* line = const_cast<ListLine*>(find_line(name));
  if (!line) {
    g_lines.push_back({name, {}});
    line = &g_lines.back();
  }
  char word[kWordMax];
  char* p = sources;
  while (next_word(&p, word, sizeof word)) line->sources.push_back(word);
}

void forget_lines() { std::vector<ListLine>().swap(g_lines); }

int line_names(const ListLine* line, const char* table) {
  for (const std::string& s : line->sources)
    if (strcasecmp(s.c_str(), table) == 0) return 1;
  return 0;
}

int on_build_list(const char* name) {
  for (int i = 0; i < g_count; ++i)
    if (strcasecmp(g_list[i], name) == 0) return 1;
  return 0;
}

// Whether a table holds a row: 1, 0 (none, or no such table), -1 after a
// failed read (reported: the step fails).
int holds_rows(const char* table) {
  char text[64];
  snprintf(text, sizeof text, "SELECT * FROM %s", table);
  SvCursor* c = cd_prepare_once(text, nullptr, nullptr);
  if (!c) {
    if (sql_code == SQLERR_TBLNOTFOUND) return 0;
    cd_fail(table, "NEEDED -- sv_prepare");
    return -1;
  }
  const int got = cd_exec_fetch(c);
  if (got < 0) cd_fail(table, "NEEDED -- sv_fetch");
  sv_close_cursor(c);
  return got;
}

void check_line(char* line, const char* app_dir, int forced) {
  char name[kWordMax];
  char* sources = nullptr;
  const int kind = split_line(line, name, sizeof name, &sources);
  if (kind == 1) return;
  if (kind < 0) {
    char text[256];
    msg_format(text, sizeof text, msg_get("NOCOLON"), line);
    fprintf(stderr, "%s\n", text);
    return;
  }
  note_line(name, sources);
  if (cd_verbosity() >= 2) {
    char text[256];
    msg_format(text, sizeof text, msg_get("CHK_G"), name);
    fputs(text, stdout);
  }
  timespec t{0, 0};
  if (!forced && generated_time(app_dir, name, &t) != 0) t = timespec{0, 0};
  char word[kWordMax];
  char* p = sources;
  while (next_word(&p, word, sizeof word)) {
    timespec src;
    if (source_time(app_dir, name, word, &src) != 0) continue;
    const int newer = time_cmp(src, t) >= 0;
    if (cd_verbosity() >= 1) {
      printf("%s%-8s : ", newer ? "*" : " ", word);
      print_time("CDB", src);
      printf(" ");
      print_time("CT", t);
      printf("\n");
    }
    if (newer) {
      if (strcasecmp(name, "object") != 0 && strcasecmp(name, "type") != 0) add_ct(name);
      g_flag = 1;
      return;
    }
  }
}

// A list that cannot be opened fails the check: without it the run cannot
// tell which table files are out of date.
FILE* open_list(char* full, size_t size) {
  tg_find_file("tabmill/ctlist", full, size);
  str_copy_cut(g_list_file, sizeof g_list_file, full[0] ? full : "tabmill/ctlist");
  FILE* f = full[0] ? fopen(full, "r") : nullptr;
  if (!f) {
    char text[256];
    msg_format(text, sizeof text, msg_get("CANTOPEN"), full[0] ? full : "tabmill/ctlist");
    fprintf(stderr, "%s\n", text);
    tabmill_step_failed();
  }
  return f;
}

// Reads one line; a longer line is taken as far as it fits and the rest is
// dropped. A failed read is never the end of the list: RD_ERROR (errno).
ReadRc read_line(FILE* f, char* line, size_t size) {
  const ReadRc rc = rd_line(f, line, size);
  if (rc != RD_DATA || strchr(line, '\n') || feof(f)) return rc;
  return rd_skip_line(f) == RD_ERROR ? RD_ERROR : RD_DATA;
}

// "cannot read <file>: <why>" (errno), the argument of "READFAIL".
void read_failed_text(const char* file, char* what, size_t size) {
  snprintf(what, size, "%s: %s", file, strerror(errno));
}
constexpr const char* kReadFailed = "READFAIL";

// A list that could not be read whole cannot say what is out of date: the
// run ends with every file as it found them.
[[noreturn]] void list_unreadable(const char* file) {
  char what[PATH_FULL_SIZE + 128];
  read_failed_text(file, what, sizeof what);
  tabmill_fatal(kReadFailed, what);
}

int finish(int forced) {
  if (g_flag || forced) add_ct("type");
  return g_flag;
}

}  // namespace

void add_ct(const char* name) {
  if (!name) return;
  if (cd_verbosity() >= 2) printf("add_ct %s\n", name);
  for (int i = 0; i < g_count; ++i)
    if (strcasecmp(g_list[i], name) == 0) return;
  char** grown = static_cast<char**>(realloc(g_list, sizeof(char*) * (g_count + 1)));
  char* copy = strdup(name);
  if (!grown || !copy) {
    free(copy);
    if (grown) g_list = grown;
    tabmill_fatal("NOMEMORY", "add_ct");
  }
  g_list = grown;
  g_list[g_count++] = copy;
}

int build_count() { return g_count; }
const char* build_name(int i) { return i >= 0 && i < g_count ? g_list[i] : nullptr; }

void build_list_free() {
  for (int i = 0; i < g_count; ++i) free(g_list[i]);
  free(g_list);
  g_list = nullptr;
  g_count = 0;
  forget_lines();
}

int ctlist_check(const char* app_dir, int forced) {
  g_flag = 0;
  forget_lines();
  char full[PATH_FULL_SIZE];
  FILE* f = open_list(full, sizeof full);
  if (!f) return 0;
  char line[kLineMax + 2];
  ReadRc rc;
  while ((rc = read_line(f, line, sizeof line)) == RD_DATA) check_line(line, app_dir, forced);
  if (rc == RD_ERROR) list_unreadable(full);
  fclose(f);
  return finish(forced);
}

int ctlist_one(const char* name, const char* app_dir, int forced) {
  g_flag = 0;
  forget_lines();
  char want[kWordMax];
  str_copy_cut(want, sizeof want, name ? name : "");
  if (char* dot = strchr(want, '.')) *dot = '\0';
  char full[PATH_FULL_SIZE];
  FILE* f = open_list(full, sizeof full);
  if (!f) return 0;
  char line[kLineMax + 2];
  ReadRc rc;
  while ((rc = read_line(f, line, sizeof line)) == RD_DATA) {
    const size_t n = strcspn(line, " :\t");
    if (n == strlen(want) && strncmp(line, want, n) == 0) {
      check_line(line, app_dir, forced);
      break;
    }
  }
  if (rc == RD_ERROR) list_unreadable(full);
  fclose(f);
  return finish(forced);
}

int ctlist_required(const char* app_dir, int forced) {
  int named = 0;
  for (const RequiredFile& r : kRequired) {
    if (on_build_list(r.name)) continue;
    // Out of date as its line would find it: no generated file, or a
    // source's data file as new as it or newer (-R: always).
    // The tables its line names were looked at by the check already.
    const ListLine* line = find_line(r.name);
    std::string why;
    timespec t{0, 0};
    if (forced) {
      why = "every table file is written anew (-R)";
    } else if (generated_time(app_dir, r.name, &t) != 0) {
      why = std::string("ct/") + r.name + ".ct is not there";
    } else {
      for (const char* table : r.sources) {
        timespec src;
        if (!table) break;
        if (line && line_names(line, table)) continue;
        if (source_time(app_dir, r.name, table, &src) == 0 && time_cmp(src, t) >= 0) {
          why = std::string(table) + " changed since ct/" + r.name + ".ct was written";
          break;
        }
      }
    }
    if (why.empty()) continue;
    // Only rows make it needed: an application without them has no use
    // for the file.
    const char* needing = nullptr;
    for (const char* table : r.rows) {
      if (!table) break;
      const int rows = holds_rows(table);
      if (rows < 0) return named + 1;
      if (rows > 0) {
        needing = table;
        break;
      }
    }
    if (!needing) continue;
    char text[PATH_FULL_SIZE + 512];
    msg_format(text, sizeof text, msg_get(line ? "NEEDLINE" : "NEEDLIST"), needing, r.name, why.c_str(),
               g_list_file[0] ? g_list_file : "tabmill/ctlist", r.name);
    fprintf(stderr, "%s\n", text);
    tabmill_step_failed();
    ++named;
  }
  return named;
}

int tg_file_time(const char* text, timespec* out) {
  char real[PATH_FULL_SIZE];
  struct stat st;
  if (path_resolve_text(text, real, sizeof real) != 0 || stat(real, &st) != 0) {
    // Not there is an answer; a look that failed is none, and the run
    // that relied on it fails.
    if (errno != ENOENT && errno != ENOTDIR) tabmill_step_error("LOOKFAIL", text);
    return -1;
  }
  *out = st.st_mtim;
  return 0;
}

int ctlist_data_path(const char* app_dir, const char* table, char* full, size_t size) {
  char file[64];
  if (data_file(table, file, sizeof file) != 0) return -1;
  return snprintf(full, size, "%s/%s", app_dir, file) < static_cast<int>(size) ? 0 : -1;
}

int ctlist_data_time(const char* app_dir, const char* table, timespec* out) {
  char full[PATH_FULL_SIZE];
  if (ctlist_data_path(app_dir, table, full, sizeof full) != 0) return -1;
  return tg_file_time(full, out);
}

int ctlist_stamp(const char* table_file, const char* app_dir) {
  char base[kWordMax];
  str_copy_cut(base, sizeof base, table_file);
  if (char* dot = strchr(base, '.')) *dot = '\0';
  char ct[PATH_FULL_SIZE];
  char real[PATH_FULL_SIZE];
  if (snprintf(ct, sizeof ct, "%s/ct/%s.ct", app_dir, base) >= static_cast<int>(sizeof ct) ||
      path_resolve_text(ct, real, sizeof real) != 0)
    return -1;
  // A table file that is not there has nothing to be stamped; one that
  // cannot be looked at fails the stamp.
  FILE* f = fopen(real, "rb");
  if (!f) return errno == ENOENT ? 0 : -1;
  fclose(f);
  char full[PATH_FULL_SIZE];
  tg_find_file("tabmill/ctlist", full, sizeof full);
  FILE* list = full[0] ? fopen(full, "r") : nullptr;
  if (!list) return -1;
  timespec newest{0, 0};
  char line[kLineMax + 2];
  ReadRc rc;
  while ((rc = read_line(list, line, sizeof line)) == RD_DATA) {
    char name[kWordMax];
    char* sources = nullptr;
    if (split_line(line, name, sizeof name, &sources) != 0 || strcmp(name, base) != 0) continue;
    char word[kWordMax];
    char* p = sources;
    while (next_word(&p, word, sizeof word)) {
      timespec src;
      if (ctlist_data_time(app_dir, word, &src) == 0 && time_cmp(src, newest) > 0) newest = src;
    }
    break;
  }
  fclose(list);
  if (rc == RD_ERROR) {
    char what[PATH_FULL_SIZE + 128];
    read_failed_text(full, what, sizeof what);
    tabmill_step_error(kReadFailed, what);
    return -1;
  }
  // The file-system clock moves in ticks: touch the file until its time has
  // passed the newest source (a few ticks at most; bounded against a clock
  // that does not move).
  for (int tries = 0; tries < 2000; ++tries) {
    struct stat st;
    if (stat(real, &st) != 0) return -1;
    if (time_cmp(st.st_mtim, newest) > 0) return 0;
    // A failed run puts the file's times back with the file.
    if (afile_keep_time(real) != AFILE_OK) return -1;
    const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (utimensat(AT_FDCWD, real, now, 0) != 0) return -1;
    if (stat(real, &st) == 0 && time_cmp(st.st_mtim, newest) > 0) return 0;
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return -1;
}
