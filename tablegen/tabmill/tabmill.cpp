// tabmill: turns an application's configuration database into the
// configuration tables of every domain.
//
//   tabmill [-A<dir>] [-C] [-D<table>] [-F] [-G<i>] [-I<name>] [-L<n>] [-O] [-R]
//           [-V<n>] [table ...] [object] [drawing.g ...]
//
// A run without names is a full run: the table files of the dependency list
// whose sources changed (the type table last), then the object table and
// the default-value tables when OBJECT changed. The real-time databases of
// the machine are only looked at (mapped and unmapped), never attached, to
// tell whether the application runs.
//
// A broken configuration fails loudly: each table file is one step, and a
// step that meets a database error, a value that does not fit or a tag
// without an address writes nothing (its old files stay byte for byte);
// the run goes on with the next step, leaves the object tables as they
// were, names the tags without an address once more at the end and exits
// with 1. Exit code 0 only when every step was written. A run refused or
// failed before any table file changed, and any run that wrote no row,
// leaves the configuration database byte for byte as it found it.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/atomicfile.h"
#include "common/base/progopt.h"
#include "common/base/runmark.h"
#include "common/base/strcopy.h"
#include "common/base/stopsig.h"
#include "common/files/dirlock.h"
#include "common/files/path.h"
#include "common/files/walk.h"
#include "common/msg/msg.h"
#include "common/tags/kxfuncs.h"
#include "common/tags/nullkx.h"
#include "kernel/kx.h"
#include "sql/sql_codes.h"
#include "sql/sv.h"
#include "sql/sv_table.h"
#include "tablegen/alloctag.h"
#include "tablegen/cdb.h"
#include "tablegen/ctlist.h"
#include "tablegen/drawlib.h"
#include "tablegen/gendef.h"
#include "tablegen/lists.h"
#include "tablegen/placement.h"
#include "tablegen/service.h"
#include "tablegen/tmg.h"
#include "tablegen/writers.h"

namespace {

constexpr int kAppMax = PATH_TEXT_SIZE - 1;
// The longest domain name the run-time takes: the kernel's records and the
// run-time manager's KXDOMAIN hold 15 characters.
constexpr size_t kDomainNameMax = 15;
// The longest application folder (characters, made absolute) that tabmill
// takes: the deepest folder it keeps in a path record is a domain's drawing
// folder <app>/<domain>/drw, walked by the clean-up of a full run, and a
// record's directory holds PATH_DIR_MAX characters.
constexpr size_t kAppDeepest = PATH_DIR_MAX - (1 + kDomainNameMax + 4);
static_assert(kAppDeepest == 235, "the guide and the message file name the limit");

struct Settings {
  char app[kAppMax + 1];
  int verbosity;
  int online;
  int clear;
  int rebuild;
  int full_running;
  int no_drawing_warnings;
  int named_table;
  int named_object;
  // -D names, checked once the database is open.
  const char* checks[64];
  int check_count;
};

void usage() { fputs(msg_get("USAGE"), stdout); }

int letter_seen(const int* seen, char a, char b, char c) {
  return seen[a - 'A'] || (b && seen[b - 'A']) || (c && seen[c - 'A']);
}

// A plain argument or an -I name: a drawing (-I never), "object" or a
// table file.
void name_argument(Settings* s, const char* arg, int drawing_test) {
  if (drawing_test && (strstr(arg, ".g") || strstr(arg, ".G"))) {
    add_g(nullptr, arg);
    return;
  }
  const char* dot = strrchr(arg, '.');
  const size_t len = dot ? static_cast<size_t>(dot - arg) : strlen(arg);
  if (len == 6 && strncmp(arg, "object", 6) == 0) {
    s->named_object = 1;
    return;
  }
  add_ct(arg);
  s->named_table = 1;
}

int number_value(const char* v, int bare) {
  if (!*v) return bare;
  if (!isdigit(static_cast<unsigned char>(*v))) return 0;
  return atoi(v);
}

void parse_options(Settings* s, int argc, char** argv) {
  int seen[26] = {};
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      name_argument(s, a, 1);
      continue;
    }
    const int letter = toupper(static_cast<unsigned char>(a[1]));
    const char* value = a[1] ? a + 2 : a + 1;
    switch (letter) {
      case 'A':
        if (!*value) ++i;
        break;
      case 'C':
        if (letter_seen(seen, 'O', 'F', 0)) tabmill_fatal("OPTCOMB", "");
        s->clear = 1;
        break;
      case 'D':
        if (s->check_count < 64) s->checks[s->check_count++] = value;
        s->named_table = 1;
        break;
      case 'F':
        if (letter_seen(seen, 'O', 'C', 'R')) tabmill_fatal("OPTCOMB", "");
        s->full_running = 1;
        break;
      case 'G':
        if (value[0] == 'i' || value[0] == 'I') s->no_drawing_warnings = 1;
        break;
      case 'I':
        if (!*value) {
          if (i + 1 >= argc) break;
          value = argv[++i];
        }
        name_argument(s, value, 0);
        break;
      case 'L':
        tmg_set_align(number_value(value, 1));
        break;
      case 'O':
        if (letter_seen(seen, 'C', 'F', 'R')) tabmill_fatal("OPTCOMB", "");
        s->online = 1;
        break;
      case 'R':
        if (letter_seen(seen, 'F', 'O', 0)) tabmill_fatal("OPTCOMB", "");
        s->rebuild = 1;
        break;
      case 'V':
        s->verbosity = number_value(value, 1);
        break;
      default:
        // The usage, then the fatal line naming the whole option.
        fputs(msg_get("USAGE"), stderr);
        tabmill_fatal("OPT", a);
    }
    if (letter >= 'A' && letter <= 'Z') seen[letter - 'A'] = 1;
  }
}

// The application directory: KXAPP, or -A wherever it stands; made
// absolute, without a trailing '/'.
void application_dir(Settings* s, int argc, char** argv) {
  const char* app = getenv("KXAPP");
  if (!app || !*app) app = "/kxapp";
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-' || toupper(static_cast<unsigned char>(a[1])) != 'A') continue;
    if (a[2]) app = a + 2;
    else if (i + 1 < argc) app = argv[++i];
  }
  // A deeper folder is refused by name, with the limit, before anything is
  // looked at; nothing is cut.
  std::string full = app;
  if (app[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    full = std::string(cwd ? cwd : "") + "/" + app;
    free(cwd);
  }
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  if (full.size() > kAppDeepest) {
    std::vector<char> line(full.size() + 128);
    msg_format(line.data(), line.size(), msg_get("APPDEEP"), full.c_str(), static_cast<int>(full.size()),
               static_cast<int>(kAppDeepest));
    fprintf(stderr, "%s\n", line.data());
    exit(1);
  }
  snprintf(s->app, sizeof s->app, "%s", full.c_str());
}

void strip_slashes(char* text) {
  size_t n = strlen(text);
  while (n > 1 && text[n - 1] == '/') text[--n] = '\0';
}

// Whether a real-time database of this machine serves the application
// directory: every database header is mapped, read and unmapped. -1 when
// the kernel refuses the look (a process whose own start time cannot be
// read is refused), which tells nothing either way.
int application_running(const char* app) {
  int index = 0;
  int found = 0;
  int rc = kx_map_firstkgd(&index);
  while (rc >= 0 && !found) {
    char dir[kAppMax] = "";
    if (kx_get_app_dir(-1, dir) == 0) {
      dir[sizeof dir - 1] = '\0';
      strip_slashes(dir);
      found = strcasecmp(dir, app) == 0;
    }
    kx_unmap_kgd();
    if (!found) rc = kx_map_nextkgd(&index);
  }
  return found ? 1 : rc == -KX_EOBJECTS ? -1 : 0;
}

// A database made by a build of another layout that serves the application
// directory: the enumeration above passes such a database by, so the
// kernel's look at the other layouts' headers finds it, by the fixed part
// every layout keeps. Its name in `db`; 1 found, 0 none, -1 when the look
// failed, which tells nothing either way.
int application_running_elsewhere(const char* app, char* db, size_t size) {
  kx_other_db found[KX_MAX_RTDB];
  const int n = kx_other_layouts(found, KX_MAX_RTDB);
  if (n < 0) return -1;
  for (int i = 0; i < n && i < KX_MAX_RTDB; ++i) {
    strip_slashes(found[i].app_dir);
    if (strcasecmp(found[i].app_dir, app) != 0) continue;
    snprintf(db, size, "%s", found[i].name);
    return 1;
  }
  return 0;
}

// The domain list without the names that would lead outside the
// application folder; the closing application-level entry stays. A name
// longer than the run-time takes ends the run before anything is written:
// its domain could never be started.
int read_domains(DomainEntry** list) {
  const int count = get_all_domains(list);
  if (count < 1) return count;
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    DomainEntry* e = &(*list)[i];
    const int closing = i == count - 1;
    const char* longer = strlen(e->name) > kDomainNameMax     ? e->name
                         : strlen(e->parent) > kDomainNameMax ? e->parent
                                                              : nullptr;
    if (longer) {
      char arg[sizeof e->name];
      snprintf(arg, sizeof arg, "%s", longer);
      free(*list);
      *list = nullptr;
      tabmill_fatal("LONGDOMAIN", arg);
    }
    if (!closing && domain_name_unsafe(e->name)) {
      tabmill_warning("BADDOMAIN", e->name);
      continue;
    }
    (*list)[kept++] = *e;
  }
  return kept;
}

// Removes a file of the clean-up (kept by the run's change set until the
// run ends); one that cannot be removed is named and fails the run.
int delete_file(PathObj* entry, void*) {
  if (entry->kind != PATH_KIND_FILE) return 0;
  char full[PATH_FULL_SIZE];
  if (path_resolve(entry, full, sizeof full) == 0 && afile_remove(full) == AFILE_OK) return 0;
  tabmill_step_error("REMOVEFAIL", full[0] ? full : "?");
  return 0;
}

// Walks <app>[/<domain>]/<sub> (deepest first) over the files matching a
// pattern.
void walk_domain(const char* app, const char* domain, const char* sub, const char* pattern,
                 void* arg, DirWalkFn fn) {
  char dir[PATH_FULL_SIZE];
  char lower[32];
  size_t n = 0;
  for (; domain[n] && n + 1 < sizeof lower; ++n)
    lower[n] = static_cast<char>(tolower(static_cast<unsigned char>(domain[n])));
  lower[n] = '\0';
  if (snprintf(dir, sizeof dir, "%s%s%s/%s/", app, lower[0] ? "/" : "", lower, sub) >=
      static_cast<int>(sizeof dir))
    tabmill_fatal("NOMEM", "");
  PathObj* p = path_new();
  if (!p || !path_set_dir(p, dir) || !path_set_name_pattern(p, pattern)) tabmill_fatal("NOMEM", "");
  struct stat st;
  char real[PATH_FULL_SIZE];
  // A folder that is not there has nothing to clean; one that cannot be
  // looked at or walked fails the run.
  if (path_resolve_dir(p, real, sizeof real) != 0 ||
      (stat(real, &st) == 0 ? S_ISDIR(st.st_mode) && dir_walk(p, DIR_WALK_DEEPEST, arg, fn) != 0
                            : errno != ENOENT && errno != ENOTDIR))
    tabmill_step_error("LOOKFAIL", dir);
  path_free(p);
}

// The clean-up walk's callback: the drawing library removes the run-time
// copies whose source is gone.
int clean_compiled(PathObj* entry, void* arg) {
  if (entry->kind != PATH_KIND_FILE) return 0;
  char full[PATH_FULL_SIZE];
  if (path_resolve(entry, full, sizeof full) != 0) return 0;
  return static_cast<const DrawLib*>(arg)->clean_compiled(full);
}

// Names that each map to one folder, file or record, compared as the
// run-time compares them (without case): two names of one scope (the same
// domain, case ignored) that differ only in case would share it, and one
// would wipe out the other's. The domains (folders) and the procedure
// sources (files) are checked here, the tasks (the kernel finds a task by
// its name without case) with the task slots (check_limits, from the same
// rows). Tags are compared with case everywhere (the object table, the
// database), and two drawing rows that name one file in two spellings
// only have it processed twice.
struct NameRow {
  std::string key;   // folded scope, a NUL, folded name
  std::string name;  // as written
};

std::string folded(const char* text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether a temporary file's target is a file the drawing pass writes: a
// drawing or a script library, and their run-time copies.
bool drawing_file(const char* name, void*) {
  const char* dot = strrchr(name, '.');
  if (!dot) return false;
  for (const char* ext : {".g", ".gc", ".gs", ".go", ".gco", ".gso", ".pls", ".plc", ".lso", ".lco"})
    if (strcasecmp(dot, ext) == 0) return true;
  return false;
}

// Sweeps a domain's drawing folder (<app>/<domain>/drw, the domain in
// lower case) of what killed runs left there; one that cannot be read
// fails the run.
void sweep_drawing_folder(const char* app, const char* domain) {
  std::string text = std::string(app) + "/" + folded(domain) + "/drw";
  if (!domain[0]) return;
  char real[PATH_FULL_SIZE];
  if (path_resolve_text(text.c_str(), real, sizeof real) != 0 || afile_sweep(real, drawing_file, nullptr) < 0)
    tabmill_step_error("LOOKFAIL", text.c_str());
}


// The row of a name (trailing blanks dropped) in its scope.
NameRow name_row(const char* scope, const char* name) {
  size_t n = strlen(name);
  while (n > 0 && name[n - 1] == ' ') --n;
  std::string written(name, n);
  std::string key = folded(scope);
  key += '\0';
  key += folded(written.c_str());
  return {std::move(key), std::move(written)};
}

// Names each pair of rows that differ only in case: 1 when there was one.
int report_twins(std::vector<NameRow>* rows, const char* what, const char* table, const char* shared) {
  std::sort(rows->begin(), rows->end(), [](const NameRow& a, const NameRow& b) {
    return a.key != b.key ? a.key < b.key : a.name < b.name;
  });
  int found = 0;
  for (size_t i = 1; i < rows->size(); ++i) {
    const NameRow& a = (*rows)[i - 1];
    const NameRow& b = (*rows)[i];
    if (a.key != b.key || a.name == b.name) continue;
    char line[1024];
    msg_format(line, sizeof line, msg_get("TWIN"), what, a.name.c_str(), b.name.c_str(), table, shared);
    fprintf(stderr, "%s\n", line);
    found = 1;
  }
  return found;
}

// Counts the rows of a query per value of its first column (case
// ignored), with the names of its second column in `names` when given:
// the largest count and its value, or -1 after a failure
// (reported; a table the catalogue lacks is no failure and gives 0). The
// query needs no index: the values are counted as they come.
long largest_group(const char* table, const char* text, char* which, size_t size,
                   std::vector<NameRow>* names = nullptr) {
  which[0] = '\0';
  SvCursor* c = cd_prepare_once(text, nullptr, nullptr);
  if (!c) {
    if (sql_code == SQLERR_TBLNOTFOUND) return 0;
    cd_fail(table, "LIMITS -- sv_prepare");
    return -1;
  }
  if (sv_exec(c) != 0 && sql_code != SQLWRN_NOTFOUND) {
    cd_fail(table, "LIMITS -- sv_exec");
    sv_close_cursor(c);
    return -1;
  }
  struct Group {
    char value[64];
    long count;
  };
  Group* groups = nullptr;
  long ngroups = 0;
  long best = 0;
  for (;;) {
    const int got = sv_fetch(c, 1);
    if (got < 0) {
      cd_fail(table, "LIMITS -- sv_fetch");
      best = -1;
      break;
    }
    if (got == 0) break;
    char value[64];
    cd_column_text(c, 0, value, sizeof value);
    if (names) {
      char name[256];
      names->push_back(name_row(value, cd_column_text(c, 1, name, sizeof name)));
    }
    long i = 0;
    while (i < ngroups && strcasecmp(groups[i].value, value) != 0) ++i;
    if (i == ngroups) {
      Group* grown = static_cast<Group*>(realloc(groups, sizeof(Group) * (ngroups + 1)));
      if (!grown) {
        free(groups);
        sv_close_cursor(c);
        tabmill_fatal("NOMEM", "");
      }
      groups = grown;
      str_copy_cut(groups[i].value, sizeof groups[i].value, value);
      groups[i].count = 0;
      ++ngroups;
    }
    if (++groups[i].count > best) {
      best = groups[i].count;
      str_copy_cut(which, size, groups[i].value);
    }
  }
  free(groups);
  sv_close_cursor(c);
  return best;
}

void limit_fail(const char* what, long have, long limit, int* passed) {
  char line[512];
  msg_format(line, sizeof line, msg_get("LIMIT"), have, what, limit);
  fprintf(stderr, "%s\n", line);
  *passed = 1;
}

// The kernel's limits that a configuration can pass before any table is
// written: the data-type table (one entry per TYPE row, at most
// KX_MAX_TYPES - 1), the tags of one segment (a TYPE row's count, the next
// free offset, stays below 65535, the largest the type table's 16-bit field
// and the kernel's tag count hold) and the task slots of a domain (one SYS
// row per task, KX_NSLOTS per kernel instance). 0, or -1 after the
// messages, which name the limit. A database failure met here is reported
// and counted (the run ends with exit code 1), and the steps that read the
// table fail on their own.
int check_limits(int* twins) {
  int passed = 0;
  // Every TYPE row is one entry of the kernel's data-type table.
  {
    SvCursor* c = cd_prepare_once("SELECT SEGSEGMENT, SEGELEMCNT, SEGTYPE FROM TYPE", nullptr, nullptr);
    if (!c) {
      if (sql_code != SQLERR_TBLNOTFOUND) cd_fail("TYPE", "LIMITS -- sv_prepare");
    } else {
      long rows = 0;
      if (sv_exec(c) != 0 && sql_code != SQLWRN_NOTFOUND) {
        cd_fail("TYPE", "LIMITS -- sv_exec");
      } else {
        for (;;) {
          const int got = sv_fetch(c, 1);
          if (got < 0) {
            cd_fail("TYPE", "LIMITS -- sv_fetch");
            break;
          }
          if (got == 0) break;
          ++rows;
          char count[16];
          char type[16];
          cd_column_text(c, 1, count, sizeof count);
          cd_column_text(c, 2, type, sizeof type);
          const long n = strtol(count, nullptr, 10);
          if (n >= 65535) {
            char what[160];
            snprintf(what, sizeof what, "tags of a segment of type %s (SEGELEMCNT)", type);
            limit_fail(what, n, 65534, &passed);
          }
        }
        if (rows > KX_MAX_TYPES - 1)
          limit_fail("data-type table entries (KX_MAX_TYPES)", rows, KX_MAX_TYPES - 1, &passed);
      }
      sv_close_cursor(c);
    }
  }
  char which[64];
  // The tasks of a domain are found by name in its task table: names that
  // differ only in case are refused with the twins (twins is set).
  std::vector<NameRow> tasks_named;
  const long tasks =
      largest_group("SYS", "SELECT SYSDOMAIN, SYSNAME FROM SYS", which, sizeof which, &tasks_named);
  if (tasks > KX_NSLOTS) {
    char what[160];
    snprintf(what, sizeof what, "task slots of domain %s (KX_NSLOTS)", which);
    limit_fail(what, tasks, KX_NSLOTS, &passed);
  }
  *twins = report_twins(&tasks_named, "tasks", "SYS", "task record of their domain");
  return passed ? -1 : 0;
}

// The procedure sources of MLSOURCE: each is the file <source>.prg, its
// name in lower case, of its domain's procs folder. A table the catalogue
// lacks holds none; a database failure is reported and counted (the run
// fails, and puts back what it wrote).
int source_twins() {
  SvCursor* c = cd_prepare_once("SELECT MLSDOMAIN, MLSSOURCE FROM MLSOURCE", nullptr, nullptr);
  if (!c) {
    if (sql_code == SQLERR_TBLNOTFOUND) return 0;
    cd_fail("MLSOURCE", "TWINS -- sv_prepare");
    return 0;
  }
  std::vector<NameRow> rows;
  int got = 0;
  if (sv_exec(c) != 0 && sql_code != SQLWRN_NOTFOUND) {
    cd_fail("MLSOURCE", "TWINS -- sv_exec");
    got = -1;
  } else {
    char domain[256];
    char name[256];
    while ((got = sv_fetch(c, 1)) == 1)
      rows.push_back(name_row(cd_column_text(c, 0, domain, sizeof domain), cd_column_text(c, 1, name, sizeof name)));
    if (got < 0) cd_fail("MLSOURCE", "TWINS -- sv_fetch");
  }
  sv_close_cursor(c);
  if (got < 0) return 0;
  return report_twins(&rows, "procedure sources", "MLSOURCE", "source file");
}

// The domains (each the folder <app>/<domain> in lower case) and the
// procedure sources: 0, or -1 after a message for each pair.
int check_twins(const DomainEntry* domains, int count) {
  std::vector<NameRow> rows;
  for (int i = 0; i + 1 < count; ++i) rows.push_back(name_row("", domains[i].name));
  int found = report_twins(&rows, "domains", "DOMAIN", "folder and table files");
  found |= source_twins();
  return found ? -1 : 0;
}

int has_catalogue(const char* app) {
  char text[PATH_FULL_SIZE];
  char real[PATH_FULL_SIZE];
  struct stat st;
  return snprintf(text, sizeof text, "%s/%s", app, SV_CATALOGUE_DATA) < static_cast<int>(sizeof text) &&
         path_resolve_text(text, real, sizeof real) == 0 && stat(real, &st) == 0;
}

// Whether the process may write in the application folder and its
// catalogue: a database that is there but read-only is not "no database".
bool can_write(const char* app) {
  char text[PATH_FULL_SIZE];
  char real[PATH_FULL_SIZE];
  if (path_resolve_text(app, real, sizeof real) != 0 || access(real, W_OK) != 0) return false;
  return snprintf(text, sizeof text, "%s/%s", app, SV_CATALOGUE_DATA) < static_cast<int>(sizeof text) &&
         path_resolve_text(text, real, sizeof real) == 0 && access(real, W_OK) == 0;
}

// An on-line run holds the application's ct folder until it ends, as
// livemend does: one change of the tables is written or put in place at a
// time. The lock goes with the process.
void hold_tables(const char* app) {
  const std::string dir = std::string(app) + "/ct";
  if (dir_lock_try(dir.c_str()) >= 0) return;
  if (errno == EWOULDBLOCK) tabmill_fatal("TABLESBUSY", app);
  const std::string what = dir + " (error " + std::to_string(errno) + ")";
  tabmill_fatal("TABLESLOCK", what.c_str());
}

// SIGINT, SIGTERM and SIGHUP end the run as a failed run ends (stopsig_catch
// in main): the run looks at the note between its steps (a step under way
// ends first), fails and puts everything back.

// Whether a signal came: said once, and counted as a failed step.
int interrupted() {
  static int said = 0;
  const int sig = stopsig_caught();
  if (!sig) return 0;
  if (!said) {
    said = 1;
    tabmill_step_error("INTERRUPT", stopsig_name(sig));
  }
  return 1;
}

// The Linux path of <app>/ct (made when missing, as the run writes there):
// the folder of the run's journal. false when it cannot be had.
bool tables_folder(const char* app, char* real, size_t size, bool make) {
  const std::string text = std::string(app) + "/ct";
  if (path_resolve_text(text.c_str(), real, size) != 0) return false;
  if (!make) return true;
  struct stat st;
  if (stat(real, &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT || mkdir(real, 0755) != 0) return false;
  char parent[PATH_FULL_SIZE];
  if (path_resolve_text(app, parent, sizeof parent) != 0) return false;
  const int fd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const int rc = fsync(fd);
  close(fd);
  return rc == 0 || errno == EINVAL;
}

// A run cut short (killed, interrupted without a chance to put back, the
// machine's power lost) left its journal: it is undone before anything
// else, its table files and its changes of the configuration database
// alike, so that this run starts from what the cut run started from.
void undo_cut_runs(const char* app) {
  char real[PATH_FULL_SIZE];
  char root[PATH_FULL_SIZE];
  // A folder that cannot be looked at tells nothing: the run ends.
  if (!tables_folder(app, real, sizeof real, false) || path_resolve_text(app, root, sizeof root) != 0) {
    const std::string what = std::string(app) + " (" + strerror(errno) + ")";
    tabmill_fatal("CUTLOOK", what.c_str());
  }
  for (const char* name : {RUNMARK_TABLES, RUNMARK_CHANGE}) {
    const int rc = runmark_recover(real, name, root);
    if (rc == RUNMARK_UNDONE) tabmill_warning("CUTUNDONE", app);
    if (rc == RUNMARK_BUSY) tabmill_fatal("CUTBUSY", app);
    if (rc == RUNMARK_FAILED) {
      // A journal refused for a path it names says which.
      const int err = errno;
      std::string what = std::string(app) + " (";
      if (*runmark_refused()) what += std::string(runmark_refused()) + ": ";
      what += std::string(strerror(err)) + ")";
      tabmill_fatal("CUTFAIL", what.c_str());
    }
  }
}

// Marks the run in progress, before its first change of a file or of the
// database: the journal in <app>/ct with the database files kept so far.
void mark_run(const char* app, int online) {
  char real[PATH_FULL_SIZE];
  if (!tables_folder(app, real, sizeof real, true) || runmark_begin(real, online ? RUNMARK_CHANGE : RUNMARK_TABLES) != 0 ||
      cd_journal_images() != 0) {
    const std::string what = std::string(app) + "/ct (" + strerror(errno) + ")";
    tabmill_fatal("MARKFAIL", what.c_str());
  }
}

// Makes a folder (and the one above it) when missing, each made one synced
// in the folder above it: 0, or -1 (errno).
int make_folder(const char* dir) {
  struct stat st;
  if (stat(dir, &st) == 0) return 0;
  if (errno != ENOENT) return -1;
  std::string up = dir;
  while (up.size() > 1 && up.back() == '/') up.pop_back();
  const size_t slash = up.rfind('/');
  up = slash == 0 ? "/" : slash == std::string::npos ? "." : up.substr(0, slash);
  if (make_folder(up.c_str()) != 0 || (mkdir(dir, 0755) != 0 && errno != EEXIST)) return -1;
  const int fd = open(up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = fsync(fd);
  close(fd);
  return rc == 0 || errno == EINVAL ? 0 : -1;
}

// Every domain's table folder (made when missing: the run writes there)
// gets a marker too, before the first table file is put in place.
void mark_folders(const DomainOutput* outputs, int count) {
  for (int i = 0; i < count; ++i) {
    char real[PATH_FULL_SIZE];
    if (!outputs[i].directory[0]) continue;
    if (path_resolve_text(outputs[i].directory, real, sizeof real) != 0 || make_folder(real) != 0 ||
        runmark_add_folder(real) != 0) {
      const std::string what = std::string(outputs[i].directory) + " (" + strerror(errno) + ")";
      tabmill_fatal("MARKFAIL", what.c_str());
    }
  }
}

// The end of the marker of a run whose files are all new or all as found:
// 0; -1 when a marker stays (said: readers refuse the tables until the next
// run undoes this one).
int unmark_run(const char* app, const char* key) {
  if (runmark_end() == 0) return 0;
  const std::string what = std::string(app) + " (" + strerror(errno) + ")";
  tabmill_warning(key, what.c_str());
  return -1;
}

// Whether a drawing (or its run-time copies) was left unwritten: each was
// named when met; the run says how many and ends with exit code 1.
int drawings_failed() {
  const int n = tabmill_output_failures();
  if (n == 0) return 0;
  char count[32];
  snprintf(count, sizeof count, "%d", n);
  tabmill_warning("OUTFAIL", count);
  return 1;
}

// The separator other than ',' that a search list uses (':' or ';'), or 0:
// a ':' right after a drive letter at a folder's start is no separator.
char other_separator(const char* list) {
  for (size_t i = 0; list[i]; ++i) {
    if (list[i] == ';') return ';';
    const bool drive = i == 1 || (i >= 2 && list[i - 2] == ',');
    if (list[i] == ':' && !(drive && isalpha(static_cast<unsigned char>(list[i - 1])))) return ':';
  }
  return 0;
}

}  // namespace

// The drawing library and the script host ask in which program they run.
int in_table_generator() { return 1; }

int main(int argc, char** argv) {
  // The search list is taken whole or not at all: a longer one would find
  // neither this program's messages nor its scripts, so it is refused here,
  // in words of its own.
  if (const char* list = getenv("KXPATH"); list && strlen(list) > PATH_TEXT_MAX) {
    fprintf(stderr, "tabmill: KXPATH has %zu characters: at most %zu are searched\n", strlen(list), PATH_TEXT_MAX);
    return 1;
  }
  // Its folders are separated by ',', as the guide gives it: a list written
  // with ':' (as PATH is) or ';' would name folders that are not there, and
  // the run would go on without its message files, scripts and dependency
  // list. It is refused here, by name; a drive letter's ':' ("C:\\kx") is
  // a folder's own.
  if (const char* list = getenv("KXPATH"); list && other_separator(list)) {
    fprintf(stderr,
            "tabmill: KXPATH \"%s\" separates its folders with '%c': separate them with ',' "
            "(KXPATH=\"$KXAPP,$KXHOME\"); nothing is generated\n",
            list, other_separator(list));
    return 1;
  }
  msg_init("tabmill");
  stopsig_catch();
  kxfuncs_bind(&kx_null_funcs);
  const KxProg prog = {"tabmill", msg_get("USAGE"), nullptr};
  kx_prog_start(&prog, argc, argv);
  if (argc > 1 && strcmp(argv[1], "-h") == 0) {
    usage();
    return 0;
  }
  // Without the installation root neither the scripts nor the dependency
  // list can be found: nothing could be generated.
  const char* home = getenv("KXHOME");
  if (!home || !*home) tabmill_fatal("NOKXHOME", "KXHOME");
  static Settings s{};
  application_dir(&s, argc, argv);
  parse_options(&s, argc, argv);
  cd_set_verbosity(s.verbosity);
  tabmill_set_no_address_fails(1);
  const int full = !s.named_table && !s.named_object && !drawing_named_list();

  const int running = application_running(s.app);
  if (running < 0) tabmill_fatal("NOLOOK", s.app);
  if (running && !s.online && !s.full_running) tabmill_fatal("APPRUNN", s.app);
  // A plant of another version of the system on the application neither
  // takes an on-line change nor lets a plain run rewrite its tables: it is
  // refused by name before anything is read (-F runs as on any plant).
  if (!running && !s.full_running) {
    char db[sizeof(kx_other_db::name)] = "";
    const int elsewhere = application_running_elsewhere(s.app, db, sizeof db);
    if (elsewhere < 0) tabmill_fatal("NOLOOK", s.app);
    if (elsewhere > 0) {
      std::vector<char> line(strlen(s.app) + sizeof db + 256);
      msg_format(line.data(), line.size(), msg_get("OTHERPLANT"), s.app, db);
      fprintf(stderr, "%s\n", line.data());
      return 1;
    }
  }
  if (s.online && !running) tabmill_fatal("NOTRUNN", s.app);
  if (s.online) hold_tables(s.app);
  undo_cut_runs(s.app);

  if (!has_catalogue(s.app)) tabmill_fatal("NODB", s.app);
  if (cd_connect(s.app) != 0) tabmill_fatal(can_write(s.app) ? "NODB" : "NOWRITE", s.app);
  // The run reads the configuration as one snapshot and no other process
  // changes OBJECT or TYPE under it: the database is held until the table
  // files are written (its many small calls then take no lock each).
  // A run that could not give the database back as it found it (its
  // catalogue cannot be kept) writes nothing either.
  const int hold = cd_hold_run();
  if (hold == -2) tabmill_fatal("NOKEEP", s.app);
  if (hold != 0) tabmill_fatal("DBINUSE", s.app);
  // From here until its end the run is marked: a program that starts on
  // the tables meanwhile, or after the run is cut short, refuses them.
  mark_run(s.app, s.online);
  if (interrupted()) tabmill_fatal("RUNFAIL", "; every file is as the run found it");
  DomainEntry* domains = nullptr;
  const int count = read_domains(&domains);
  if (count < 1) tabmill_fatal("NODOMAIN", "get_all_domains");
  tabmill_set_domains(domains, count);
  // A configuration beyond the kernel's limits is refused before anything
  // is written.
  int twins = 0;
  if (check_limits(&twins) != 0) tabmill_fatal("LIMITFAIL", "");
  // So is one whose names, compared as the run-time compares them, would
  // share a folder, file or record.
  if (check_twins(domains, count) != 0 || twins) tabmill_fatal("TWINFAIL", "");
  // Every tag keeps storage of its own, checked before anything is written:
  // a tag that outgrew the room of its address or changed type is placed
  // anew, and tags that share storage end the run.
  // -C gives every tag a new address anyway: only the texts and default
  // values of the tags are checked then. A tag whose text gives no element
  // or whose default does not fit ends the run here, before any file is
  // written.
  // The check is left out only when OBJECT, TYPE and ct/object.ct hold
  // what they held when a successful run last checked them.
  CheckFiles check_files{};
  const CheckFiles* files = placement_files(s.app, &check_files) == 0 ? &check_files : nullptr;
  const int unchanged = !s.clear && placement_unchanged(s.app, s.online, files);
  if (!unchanged) {
    const PlacementResult placed = placement_check(s.app, s.online, s.clear);
    if (placed == PLACEMENT_OVERLAP) tabmill_fatal("PLACEFAIL", "");
    if (placed == PLACEMENT_DIMENSION) tabmill_fatal("PLACEDIMFAIL", "");
    if (placed == PLACEMENT_ELEMENTS) tabmill_fatal("PLACEELEMFAIL", "");
    if (placed == PLACEMENT_VALUE) tabmill_fatal("PLACEVALFAIL", "");
    // An unreadable table was reported; its steps fail and name it too.
    if (placed != PLACEMENT_OK && placed != PLACEMENT_UNREAD) tabmill_fatal("PLACEERR", "");
  }

  // A run killed midway left its temporary files and the old files it kept
  // (under temporary names too): they go before this run keeps any.
  DomainOutput* outputs = static_cast<DomainOutput*>(tabmill_alloc(sizeof(DomainOutput) * count));
  for (int i = 0; i < count; ++i)
    if (make_ctpath(&outputs[i], s.app, domains[i].name) != 0) tabmill_fatal("NOMEMORY", "make_ctpath");
  mark_folders(outputs, count);
  tg_sweep_temps(outputs, count);
  for (int i = 0; i < count; ++i) sweep_drawing_folder(s.app, domains[i].name);
  // From here every file the run puts in place or removes is one change:
  // a run that fails puts all of them back.
  if (tabmill_files_open() != 0) tabmill_fatal("NOMEMORY", "tabmill_files_open");
  const DrawLib* lib = drawlib_bound();
  const int cleanup = !s.online && !running && (full || s.rebuild);
  if (cleanup) {
    for (int i = 0; i < count; ++i) {
      walk_domain(s.app, domains[i].name, "ct", "*.cto", nullptr, delete_file);
      void* arg = const_cast<DrawLib*>(lib);
      walk_domain(s.app, domains[i].name, "drw", "*.go", arg, clean_compiled);
      walk_domain(s.app, domains[i].name, "drw", "*.lso", arg, clean_compiled);
    }
  }
  if (interrupted()) tabmill_fatal("RUNFAIL", "; every file is as the run found it");
  if (lib->engine_start(s.app) != 0) tabmill_fatal(lib->text("gro_ploinit"), "");
  int ndisp = -2;  // no drawing pass
  if (full || s.rebuild || drawing_named_list()) ndisp = lib->drawing_pass(s.app, s.rebuild, s.verbosity);
  drawing_domain_list_free();
  drawing_named_list_free();
  const int gendef = !s.clear && !(s.named_table && !s.named_object);

  if (s.clear) {
    // Tables generated after a clearing that failed would mix old and new
    // addresses.
    tabmill_step_begin();
    CLEARTAGS();
    if (tabmill_step_errors() > 0) tabmill_fatal("CLEARFAIL", "");
    if (build_count() == 0 && s.check_count == 0 && !s.rebuild) {
      // The addresses cleared and the drawings written, all or nothing.
      int failed = tabmill_run_errors() > 0 || tabmill_output_failures() > 0 || interrupted();
      if (!failed && cd_write_back_run() != 0) failed = 1;
      if (lib->engine_stop() != 0) failed = 1;
      if (!failed && cd_sync_kept() != 0) failed = 1;
      if (!failed && unmark_run(s.app, "UNMARKFAIL") != 0) failed = 1;
      // The outcome stands from here.
      if (failed) tabmill_files_undo();
      int whole = 1;
      if (failed && tabmill_changes() == 0) {
        whole = cd_give_back() == 0;
      } else if (cd_release_run() != 0) {
        whole = failed ? 0 : whole;
        if (!failed) tabmill_warning("LATEFAIL", "letting the configuration database go");
      }
      if (failed && tabmill_changes() > 0) whole = 0;
      if (failed && whole) unmark_run(s.app, "MARKLEFT");
      if (failed && !whole) runmark_abandon();
      tabmill_files_close();
      free(outputs);
      cd_release_lookups();
      cd_disconnect();
      drawings_failed();
      return failed ? 1 : 0;
    }
  }
  if (full || s.rebuild) {
    ctlist_check(s.app, s.rebuild);
    // A table file that rows need and the list leaves unwritten fails the
    // run by name: its program would run on a missing or stale table.
    ctlist_required(s.app, s.rebuild);
    if (!s.no_drawing_warnings && ndisp == -1) tabmill_warning("NONDISP", "");
    if (!s.no_drawing_warnings && ndisp == 0) tabmill_warning("EMPNDISP", "");
  }
  for (int i = 0; i < s.check_count; ++i) ctlist_one(s.checks[i], s.app, 0);

  tg_set_outputs(outputs, count);
  int* written = static_cast<int*>(tabmill_alloc(sizeof(int) * (build_count() + 1)));
  for (int i = 0; i < build_count(); ++i) {
    const char* name = build_name(i);
    // A signal fails the steps not begun.
    if (interrupted()) {
      written[i] = 0;
      continue;
    }
    if (s.verbosity >= 1) printf("%s\n", name);
    // A table file without its script is named by the list or the command
    // line and cannot be written: it is reported and fails the run. So is
    // one whose script was abandoned at a word it does not take: the file
    // stays as it was, and the run never ends 0 without it.
    const int rc = tg_table_file(name, s.online, 1);
    if (rc == -1) tabmill_step_failed();
    if (rc == -2) {
      std::string file = name;
      file = file.substr(0, file.find('.')) + (s.online ? ".cto" : ".ct");
      tabmill_step_error("STEPFAIL", file.c_str());
    }
    written[i] = rc == 0;
  }
  int failed = tabmill_run_errors() > 0 || interrupted();
  // The object tables follow the table files of the run, read inside its
  // hold: after a failed step they stay as they were too.
  int object_written = 0;
  if (gendef && failed) {
    tabmill_warning("STEPFAIL", "ct/object.ct");
  } else if (gendef) {
    if (gendef_on(cd_connection(), s.app, s.verbosity, s.online) != 0) failed = 1;
    else object_written = 1;
    msg_init("tabmill");
  }
  // A drawing left unwritten fails the run as a table file does.
  failed |= tabmill_output_failures() > 0;
  // The end of the run, all or nothing. While the database is still held,
  // what the run wrote into it reaches its files; then every table file
  // written is made newer than its sources (a later step may still have
  // given tags addresses, a change of OBJECT, that the files written before
  // do not depend on; the object table too, so that its line of the list
  // finds it up to date next time), and what the run checked is kept. A
  // failure of any step or of these puts every file the run changed back
  // and gives the database back as the run found it.
  const int wrote_rows = cd_wrote_rows();
  if (!failed && cd_write_back_run() != 0) failed = 1;
  for (int i = 0; i < build_count() && !s.online && !failed; ++i)
    if (written[i] && ctlist_stamp(build_name(i), s.app) != 0) tabmill_step_error("STAMPFAIL", build_name(i));
  if (object_written && !s.online && !failed && ctlist_stamp("object", s.app) != 0)
    tabmill_step_error("STAMPFAIL", "object");
  failed |= tabmill_run_errors() > 0;
  // What a successful run checked, or placed, is kept for the next run;
  // an unchanged run that wrote nothing changed nothing of it.
  if (!failed && !s.online && (!unchanged || wrote_rows || tabmill_changes() > 0) &&
      placement_keep_checked(s.app, files) != 0) {
    // The file by its full name, with the system's reason (a full disk).
    const int err = errno;
    std::string what = std::string(s.app) + "/ct/tagcheck.sum";
    if (err) what += std::string(" (") + strerror(err) + ")";
    tabmill_step_error("STEPFAIL", what.c_str());
    failed = 1;
  }
  // The run's statements end inside the hold (their ends take no lock),
  // and what their ends write (the catalogue's open flags) reaches the
  // files before anything is let go.
  tmg_release();
  cd_release_lookups();
  if (!failed && cd_write_back_run() != 0) failed = 1;
  // The drawing engine ends inside the run: what it writes, and a failure
  // to end, are the run's.
  if (lib->engine_stop() != 0) {
    tabmill_warning(lib->text("gro_ploterm"), "");
    failed = 1;
  }
  msg_init("tabmill");
  failed |= tabmill_run_errors() > 0 || interrupted();
  // The last steps that can fail the run: what it wrote into the database
  // is synced, and its markers go (the journal last), and with them the
  // old set. From here the outcome stands: a failure
  // after it is said, and changes nothing of it.
  if (!failed && cd_sync_kept() != 0) failed = 1;
  if (!failed && unmark_run(s.app, "UNMARKFAIL") != 0) failed = 1;
  if (failed) tabmill_files_undo();
  // Nothing of a failed run whose files all went back depends on the
  // addresses it gave; a run that wrote no row changed nothing but the
  // catalogue's open flags.
  const int give_back = !wrote_rows || (failed && tabmill_changes() == 0);
  int db_back = 1;
  if (give_back) {
    if (cd_give_back() != 0) {
      if (failed) db_back = 0;
      else tabmill_warning("LATEFAIL", "giving back the catalogue's open flags");
    }
  } else if (cd_release_run() != 0 && !failed) {
    tabmill_warning("LATEFAIL", "letting the configuration database go");
  }
  // A failed run whose files and database are all as it found them ends
  // its marker; one that could not put everything back leaves it, and the
  // programs refuse the tables until the next run puts back the rest.
  if (failed && tabmill_changes() == 0 && db_back) unmark_run(s.app, "MARKLEFT");
  else if (failed) runmark_abandon();
  tabmill_files_close();
  free(written);
  tg_set_outputs(nullptr, 0);
  free(outputs);
  build_list_free();
  cd_disconnect();
  tabmill_set_domains(nullptr, 0);
  free(domains);
  fflush(stdout);
  tabmill_no_address_summary();
  if (give_back) tabmill_close_files();
  if (failed) {
    // Only a run whose changed files could not all go back leaves some new.
    if (tabmill_changes() > 0) {
      char changed[32];
      snprintf(changed, sizeof changed, "%d", tabmill_changes());
      tabmill_warning("RUNFAILPART", changed);
    } else if (!db_back) {
      tabmill_warning("DBLEFT", "");
    } else {
      tabmill_warning("RUNFAIL", "; every file is as the run found it");
    }
  }
  drawings_failed();
  return failed ? 1 : 0;
}
