// livemend: the on-line manager. Applies a newly generated configuration
// (".cto" tables written beside the active ".ct" tables) to a running
// application, then ends.
//
//   livemend -I<application> [-D] [-L] [-T<seconds>]
//
// Sequence (each step a function below):
//
//   find_database -> register -> task_environment -> load_rules
//     -> adjust_database (resize, defaults of elements beyond the old type
//        maxima, value migration, defaults of the elements no object had
//        before, type/object/defval tables installed)
//     -> evaluate_rules (restart and signal masks per instance)
//     -> stop_tasks -> install_tables -> signal_tasks
//     -> request_restarts (signal 15 to each instance's run-time manager)
//     -> wait_restarts -> set_last_config -> finish
//
// Failure rules: before the database is resized a failure ends the run at
// once (nothing has been changed or stopped yet). From the resize on, a
// failure is reported and remembered, every remaining step still runs (tasks
// that were stopped must be restarted, tables installed) and the exit code
// is 1. The last-configuration time advances only after a run without
// failures, so that a second run picks up whatever the first one missed.
// The exception is a refusal of the value moves (a journal that cannot be
// followed, or no journal can be written, or the tables held by another
// run): nothing has moved, so nothing is installed or stopped, and the run
// ends at once. A journal left by a run cut short is ended by the next run
// under whatever tables it finds (see livemend_migrate.h); only the object
// table the values were moved for is installed.
//
// Texts come from the message file of the run-time manager ("overseer").
#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/base/progopt.h"
#include "common/base/stopsig.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/files/dirlock.h"
#include "common/files/path.h"
#include "common/files/walk.h"
#include "common/msg/fmt.h"
#include "common/msg/msg.h"
#include "kernel/kx.h"
#include "runtime/livemend/livemend_migrate.h"
#include "runtime/rtmenv.h"
#include "runtime/rtmlib.h"
#include "runtime/rtmrules.h"

namespace {

constexpr size_t kAppNameMax = 16;
constexpr size_t kReportMax = 80;  // message tag maximum
constexpr int kReplaceWait = 10;   // seconds a busy ".ct" is retried
constexpr int kRestartSignal = 15;
constexpr uint16_t kTypeNoRules = 0x10;  // type bit O: rules leave the task alone
constexpr int kSetBothMasks = 3;         // kx_set_kinst selector
constexpr size_t kMovedNamed = 8;        // moved tags named with a task left alone

// Status numbers written with a report.
enum { ST_SHUTDOWN = 0, ST_RUNNING = 1, ST_ERROR = 2, ST_STARTING = 3, ST_STOPPING = 4 };

struct LiveMend {
  // settings
  char app[kAppNameMax + 1] = "";
  bool log = false;
  int wait = 30;
  // kernel
  int tid = -1;
  char user[17] = "";
  kenv env{};
  kinst* insts = nullptr;
  int ninsts = 0;
  kusr* doms = nullptr;
  int ndoms = 0;
  ktype* old_types = nullptr;
  int nold = 0;
  ktype* new_types = nullptr;
  int nnew = 0;
  RuleSet* rules = nullptr;
  time_t last_config = 0;
  bool failed = false;
  int lost = 0;  // values the migration could not carry to their new type
  int tables_lock = -1;  // the ct folder, held until the run ends
  // Tags whose address, type or shape the change alters, or that it
  // removes: a task that read their addresses at its start and is left
  // alone reads and writes their old places.
  std::vector<std::string> moved;
  std::vector<std::string> left_alone;  // "NAME (DOMAIN, user USER)", in order
};

LiveMend g;

// ---- output ---------------------------------------------------------------------

int lm_vprint(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));
int lm_vprint(const char* format, va_list ap) {
  char text[1024];
  fmt_vsnformat(text, sizeof text, format, ap);
  fputs(text, stdout);
  fflush(stdout);
  if (rtm_log_stream()) rtm_log_line("%s", text);
  return 0;
}

int lm_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
int lm_print(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  lm_vprint(format, ap);
  va_end(ap);
  return 0;
}

void lm_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void lm_debug(const char* format, ...) {
  if (!rtm_debug) return;
  va_list ap;
  va_start(ap, format);
  lm_vprint(format, ap);
  va_end(ap);
}

void print_text(void*, const char* text) { lm_print("%s", text); }

// Prints the text of a key filled with the arguments.
template <typename... A>
void lm_say(const char* key, A... args) {
  char text[1024];
  msg_format(text, sizeof text, msg_get(key), args...);
  lm_print("%s", text);
}

// A tag id names a tag unless its type half is 0xFFFF; 0 (element 0 of type
// 0, never given to a tag) is what an unconfigured task slot carries.
bool tag_set(uint32_t id) { return id != 0 && (id & 0xFFFFu) != 0xFFFFu; }

// Writes a text to the task's message tag, prints it with a line end and
// writes the status number.
void report_text(const char* text, int status) {
  char line[512];
  snprintf(line, sizeof line, "%s", text);
  size_t len = strlen(line);
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
  lm_print("%s\n", line);
  if (g.tid < 0) return;
  // Aligned copies: the ids sit in a packed record.
  uint32_t msg_tag = g.env.msg_tag, stat_tag = g.env.stat_tag;
  if (tag_set(msg_tag)) {
    kx_msgdesc d{line, static_cast<uint16_t>(kReportMax),
                 static_cast<uint16_t>(len < kReportMax ? len : kReportMax)};
    kx_write(g.tid, &msg_tag, 1, &d);
  }
  if (tag_set(stat_tag)) {
    int16_t v = static_cast<int16_t>(status);
    kx_write(g.tid, &stat_tag, 1, &v);
  }
}

// Reports the text of a key filled with the arguments.
template <typename... A>
void report(int status, const char* key, A... args) {
  char text[512];
  msg_format(text, sizeof text, msg_get(key), args...);
  report_text(text, status);
}

// A failure from the resize on: reported, remembered, the run goes on.
void fail_text(const char* text) {
  report_text(text, ST_ERROR);
  g.failed = true;
}

void usage() {
  char key[24];  // room for any int, so the compiler sees no cut
  for (int i = 1; i <= 6; ++i) {
    snprintf(key, sizeof key, "LIVEMENDUSE%d", i);
    lm_print("%s\n", msg_get(key));
  }
}

// ---- options --------------------------------------------------------------------

bool parse_wait(const char* text, int* out) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (end == text || *end || v < 0 || v > 86400) return false;
  *out = static_cast<int>(v);
  return true;
}

// Command line: every argument starts with '-'.
void parse_command_line(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      lm_say("E_ARGCMD", a);
      usage();
      continue;
    }
    switch (toupper(static_cast<unsigned char>(a[1]))) {
      case 'D':
        rtm_debug = 1;
        break;
      case 'I':
        if (strlen(a + 2) > kAppNameMax) {
          lm_say("E_ARGCMD", a);
          break;
        }
        snprintf(g.app, sizeof g.app, "%s", a + 2);
        break;
      case 'L':
        g.log = true;
        break;
      case 'T':
        if (!parse_wait(a + 2, &g.wait)) lm_say("E_ARGCMD", a);
        break;
      default:
        lm_say("E_ARGCMD", a);
    }
  }
}

// Words of the task table's argument string: -D, -L, -T<n>.
void parse_task_arguments(const char* args) {
  char buf[sizeof g.env.args + 1];
  snprintf(buf, sizeof buf, "%s", args);
  for (char* save = nullptr, *w = strtok_r(buf, " \t\r\n", &save); w;
       w = strtok_r(nullptr, " \t\r\n", &save)) {
    if (w[0] != '-') {
      lm_say("E_PRSKCMD", w);
      return;
    }
    switch (toupper(static_cast<unsigned char>(w[1]))) {
      case 'D':
        rtm_debug = 1;
        break;
      case 'L':
        g.log = true;
        break;
      case 'T':
        if (!parse_wait(w + 2, &g.wait)) lm_say("E_ARGKCMD", w);
        break;
      default:
        lm_say("E_ARGKCMD", w);
    }
  }
}

// ---- start ------------------------------------------------------------------------

// The user of the application's first kernel instance, or false; `refused`
// is the kernel's code when it refused the look (a process whose own start
// time cannot be read is refused), else 0.
bool find_database(int* refused) {
  *refused = 0;
  int idx = -1;
  int rc = kx_map_firstkgd(&idx);
  for (; rc == 0; rc = kx_map_nextkgd(&idx)) {
    char name[kAppNameMax + 1] = "";
    bool match = kx_get_name(name, sizeof name) == 0 && strcasecmp(name, g.app) == 0;
    kinst* first = match ? static_cast<kinst*>(calloc(1, sizeof(kinst))) : nullptr;
    if (first && kx_nth_kinst(0, first) == 0) snprintf(g.user, sizeof g.user, "%.16s", first->user);
    free(first);
    kx_unmap_kgd();
    if (match) return g.user[0] != '\0';
  }
  if (rc == -KX_EOBJECTS) *refused = rc;
  return false;
}

// livemend works on the folder the running application's database keeps
// (kgd::app_dir, 63 characters), which the run-time manager refused to
// start with a longer KXAPP. When no database runs, such a KXAPP is the
// cause and is named with that limit (false); otherwise true.
bool app_folder_kept() {
  const char* app = getenv("KXAPP");
  if (!app || !*app) return true;
  std::string dir = app;
  if (app[0] != '/') {
    char cwd[PATH_FULL_SIZE];
    if (path_cwd_text(cwd) != 0) return true;
    dir = std::string(cwd) + "/" + app;
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const size_t most = sizeof(kgd::app_dir) - 1;
  if (dir.size() <= most) return true;
  lm_say("dirtoolong", "application", dir.c_str(), static_cast<int>(dir.size()), static_cast<int>(most));
  return false;
}

bool task_environment() {
  if (kx_get_env(g.tid, &g.env) != 0) {
    report(ST_ERROR, "EKERFUNC", "kx_get_env", -1, kx_errno(g.tid));
    return false;
  }
  g.env.app_dir[sizeof g.env.app_dir - 1] = '\0';
  g.env.pgm_dir[sizeof g.env.pgm_dir - 1] = '\0';
  g.env.args[sizeof g.env.args - 1] = '\0';
  parse_task_arguments(g.env.args);
  if (g.log && rtm_open_log(g.env.app_dir, g.app, "SHARED", g.user, "on") != 0)
    report_text(rtm_errtext, ST_ERROR);  // reported; the run goes on without a log
  lm_debug("Appl. dir   = '%s'\n", g.env.app_dir);
  lm_debug("Prog. dir   = '%s'\n", g.env.pgm_dir);
  lm_debug("Arguments   = '%s'\n", g.env.args);
  lm_debug("Wait        = %d s\n", g.wait);
  if (!set_kxhome_env(g.env.pgm_dir) || !set_kxapp_env(g.env.app_dir)) {
    report(ST_ERROR, "ESETKXVARS", g.env.pgm_dir, g.env.app_dir);
    return false;
  }
  if (rtm_setenv("KXNAME", g.app) != 0 || rtm_chdir(g.env.app_dir) != 0) {
    report(ST_ERROR, "ESETKXVARS", g.env.pgm_dir, g.env.app_dir);
    return false;
  }
  return true;
}

void report_rules(void*, const char* title, const char* text) { lm_print("%s: %s", title, text); }

// Restart rules from {KXHOME}/tabmill/*.rtm. Without any rule file no task is
// restarted or signalled; a file that cannot be read is a failure.
void load_rules() {
  int rc = RULES_OK;
  g.rules = rules_create(g.env.app_dir, &rc);
  if (g.rules) {
    rules_set_report(g.rules, report_rules, nullptr);
    rc = rules_load(g.rules, "{KXHOME}/tabmill/*.rtm");
  }
  if (rc == RULES_ENOMATCH) {
    lm_debug("No restart rule files.\n");
  } else if (rc != RULES_OK) {
    char text[256];
    msg_format(text, sizeof text, msg_get("E_LOADRTM"), rc);
    fail_text(text);
  }
}

// ---- database -------------------------------------------------------------------

bool is_instance_used(int k) { return g.insts[k].in_use == 1; }

void print_type_table() {
  lm_debug("Seg#  Type#  Domain   Ncur   Nnew\n");
  lm_debug("-----------------------------------\n");
  long total = 0, total_inst = 0;
  for (int i = 0; i < g.nnew; ++i) {
    int cur = i < g.nold ? g.old_types[i].max : 0;
    const ktype& t = g.new_types[i];
    lm_debug("%-5ld %-6ld %-8s %-6d %-6d\n", static_cast<long>(i), static_cast<long>(t.ltype),
             t.local ? "USER" : "SHARED", cur, static_cast<int>(t.max));
    long grow = static_cast<long>(t.max) - cur;
    total += grow;
    total_inst += t.local ? grow * g.ninsts : grow;
  }
  lm_debug("Total new tags = %ld.  Total new tags calculated for domain instances = %ld\n", total,
           total_inst);
}

// Defaults of new elements, for each domain into slot 0 of its instances.
bool set_defaults() {
  std::vector<int> targets;
  for (int d = 0; d < g.ndoms; ++d) {
    targets.clear();
    for (int k = 0; k < g.ninsts; ++k)
      if (is_instance_used(k) && g.insts[k].domain == static_cast<uint32_t>(d))
        targets.push_back(k << 8);
    if (targets.empty()) continue;
    char domain[17];
    snprintf(domain, sizeof domain, "%.16s", g.doms[d].name);
    if (rtm_load_defvals_online(g.tid, static_cast<int>(targets.size()), targets.data(),
                                g.env.app_dir, domain, g.old_types, g.nold) != 0) {
      fail_text(rtm_errtext);
      return false;
    }
  }
  return true;
}

// Defaults of the elements that no object had before (an array that grew,
// a new tag at an address that existed) and of those whose value the new
// type could not hold, after the migration has put the carried values in
// place: for each domain into slot 0 of its instances.
bool set_new_element_defaults(const LmLost& lost) {
  const uint32_t* ids = lost.ids;
  size_t nids = lost.count;
  std::vector<int> targets;
  for (int d = 0; d < g.ndoms && nids > 0; ++d) {
    targets.clear();
    for (int k = 0; k < g.ninsts; ++k)
      if (is_instance_used(k) && g.insts[k].domain == static_cast<uint32_t>(d)) targets.push_back(k << 8);
    if (targets.empty()) continue;
    // First zero, as a new database holds them: a tag without a default
    // must not keep the value another tag left at its address.
    for (size_t i = 0; i < nids; ++i) {
      uint32_t id = ids[i];
      int16_t lt = -1;
      if (kx_get_tag_info(&id, 1, &lt, nullptr) != 0) continue;
      if (lt != KX_LT_DIGITAL && lt != KX_LT_ANALOG && lt != KX_LT_LONG && lt != KX_LT_FLOAT) continue;
      uint8_t zero[8] = {};
      for (int target : targets) kx_write_app(g.tid, target, &id, 1, zero);
    }
    char domain[17];
    snprintf(domain, sizeof domain, "%.16s", g.doms[d].name);
    if (rtm_load_defvals_listed(g.tid, static_cast<int>(targets.size()), targets.data(), g.env.app_dir, domain,
                                ids, nids) != 0) {
      fail_text(rtm_errtext);
      return false;
    }
  }
  return true;
}

std::string domain_ct(int d) {
  char sub[40];
  snprintf(sub, sizeof sub, "%.16s/ct", g.doms[d].name);
  for (char* c = sub; *c; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  return sub;
}

// Whether a file of the application folder exists: 1, 0 (no such file),
// or -1 when the look failed otherwise (reported: it is no answer).
int file_exists(const char* rel) {
  std::string path = std::string(g.env.app_dir) + "/" + rel;
  char full[PATH_MAX];
  errno = 0;
  if (path_resolve_text(path.c_str(), full, sizeof full) == 0) {
    struct stat st;
    if (stat(full, &st) == 0) return 1;
    if (errno == ENOENT) return 0;
  }
  char text[PATH_MAX + 64];
  msg_format(text, sizeof text, msg_get("E_LOOK"), path.c_str(), errno ? errno : EIO);
  fail_text(text);
  return -1;
}

bool replace_ct(const std::string& sub, const char* name) {
  if (rtm_replace_ct(g.env.app_dir, sub.c_str(), name, kReplaceWait) == 0) return true;
  fail_text(rtm_errtext);
  return false;
}

// The tests' build: KXLM_KILL_AT=<name> kills the run at the stop point of
// that name ("install": after the moves, before the tables are installed;
// "installed": after, before the journal goes), as a plant's kill would.
void stop_point(const char* name) {
#ifdef LIVEMEND_STOP_POINTS
  if (const char* at = getenv("KXLM_KILL_AT"); at && strcmp(at, name) == 0) raise(SIGKILL);
#else
  (void)name;
#endif
}

void remove_journal() {
  int err = lm_journal_remove(g.env.app_dir);
  if (err == 0) return;
  char text[600];
  msg_format(text, sizeof text, msg_get("E_DELFILE"), (std::string(g.env.app_dir) + "/ct/livemend.jnl").c_str(),
             strerror(err));
  fail_text(text);
}

// One change of the application's tables at a time: the run holds the ct
// folder (as tabmill -O does while it writes a change) until it ends.
// False (reported) when another run holds it or it cannot be held.
bool hold_tables() {
  std::string dir = std::string(g.env.app_dir) + "/ct";
  g.tables_lock = dir_lock_try(dir.c_str());
  if (g.tables_lock >= 0) return true;
  if (errno == EWOULDBLOCK) report(ST_ERROR, "E_MIGBUSY", g.env.app_dir);
  else report(ST_ERROR, "E_MIGLOCK", dir.c_str(), strerror(errno));
  g.failed = true;
  return false;
}

// ---- tags the change moves ---------------------------------------------------------

struct TagPlace {
  char name[33];
  char type[9];
  char dims[17];
  uint16_t segment, offset;
};

bool place_less(const TagPlace& a, const TagPlace& b) { return strncmp(a.name, b.name, OBJECT_NAME_CMP) < 0; }

// Every record of an object table, sorted by name: false when it cannot be
// read.
bool read_places(const char* file, std::vector<TagPlace>* out) {
  CtFile ct{};
  if (ct_open(&ct, (std::string(g.env.app_dir) + "/ct").c_str(), file) != CT_OK) return false;
  bool ok = true;
  uint8_t raw[OBJECT_RECORD_SIZE];
  for (uint32_t t = 0; ok && t < ct.table_count; ++t) {
    if (ct_select_table(&ct, t) != CT_OK) {
      ok = false;
      break;
    }
    if (ct.entry.type != 0 || ct.entry.record_size != OBJECT_RECORD_SIZE) continue;
    for (uint32_t i = 0; ok && i < ct.entry.record_count; ++i) {
      ok = ct_read_record(&ct, raw, i) == CT_OK;
      if (!ok) break;
      ObjectRecord r;
      object_record_decode(&r, raw);
      TagPlace p;
      memcpy(p.name, r.name, sizeof p.name);
      memcpy(p.type, r.type, sizeof p.type);
      memcpy(p.dims, r.dimensions, sizeof p.dims);
      p.segment = r.segment;
      p.offset = r.offset;
      out->push_back(p);
    }
  }
  ct_close(&ct);
  std::sort(out->begin(), out->end(), place_less);
  return ok;
}

// The tags of the active object table that the prepared one places
// elsewhere, gives another type or shape, or leaves out. Unreadable tables
// name nothing here: the value moves report them.
void find_moved_tags() {
  g.moved.clear();
  if (rtm_cto_is_newer(g.env.app_dir, "ct", "object") != 1) return;
  std::vector<TagPlace> was, now;
  if (!read_places("object.ct", &was) || !read_places("object.cto", &now)) return;
  for (const TagPlace& p : was) {
    auto at = std::lower_bound(now.begin(), now.end(), p, place_less);
    bool kept = at != now.end() && strncmp(at->name, p.name, OBJECT_NAME_CMP) == 0 && at->segment == p.segment &&
                at->offset == p.offset && strcasecmp(at->type, p.type) == 0 && strcmp(at->dims, p.dims) == 0;
    if (!kept) g.moved.emplace_back(p.name);
  }
}

// Resizes the database, sets defaults, migrates values and installs the
// type, object and default-value tables. False when the run must end at once.
bool adjust_database() {
  if (!hold_tables()) return false;
  find_moved_tags();
  g.ndoms = rtm_get_domains(&g.doms);
  g.nold = rtm_get_types(&g.old_types);
  if (g.ndoms <= 0 || g.nold < 0) {
    report(ST_ERROR, "EKERFUNC", g.ndoms <= 0 ? "kx_get_nkusrs" : "kx_get_ntypes", -1,
           kx_errno(g.tid));
    return false;
  }
  g.nnew = rtm_load_types(g.env.app_dir, 1, g.doms, g.ndoms, &g.new_types);
  if (g.nnew < 0) {
    report_text(rtm_errtext, ST_ERROR);
    return false;
  }
  // A running database never shrinks: a type whose new maximum is below the
  // running one (a change taken back) keeps the running maximum, and the
  // room beyond the tables stays unused.
  for (int i = 0; i < g.nnew && i < g.nold; ++i)
    if (g.new_types[i].max < g.old_types[i].max) g.new_types[i].max = g.old_types[i].max;
  if (rtm_debug) print_type_table();
  // The journal is judged and the moves planned before the database
  // changes. A refusal (a journal that cannot be followed, or that cannot
  // be written) and tables that cannot be read end the run at once: nothing
  // moved, nothing installed, no task stopped.
  int newer = rtm_cto_is_newer(g.env.app_dir, "ct", "object");
  if (newer < 0) {
    report_text(rtm_errtext, ST_ERROR);
    return false;
  }
  LmMigration* mig = nullptr;
  if (lm_migration_begin(g.tid, g.env.app_dir, newer, rtm_debug, print_text, nullptr, &mig) != 0) {
    g.failed = true;
    return false;
  }
  bool adjusted = false;
  if (kx_dbrt_adjust(g.tid, g.new_types, g.nnew) == 0) {
    adjusted = true;
  } else if (kx_errno(g.tid) == KX_ENOADJUST) {
    lm_debug("RTDB not changed. No adjustment performed.\n");
  } else {
    report(ST_ERROR, "E_DBRTADJUST", kx_errno(g.tid));
    lm_migration_abandon(mig);
    return false;
  }
  // From here on the database may have changed. Defaults that could not
  // be written end the run before any value moves or any table is
  // installed: the next run gives the new elements their defaults (they
  // are new to its moves too) and installs the tables.
  if (adjusted) {
    lm_print("Setting default values...\n");
    if (!set_defaults()) {
      lm_migration_abandon(mig);
      return false;
    }
  }
  // Addresses can move without any change of the type maxima: migrate
  // whenever the object table changed, or a journal left a change to end.
  LmLost lost{};
  int rc = lm_migration_finish(mig, print_text, nullptr, &lost);
  g.lost = lost.named;
  if (rc == LM_MIG_REFUSED) {  // the moves stopped: the journal could not be written
    free(lost.ids);
    lm_migration_abandon(mig);
    g.failed = true;
    return false;
  }
  if (rc != 0) g.failed = true;
  // Only the object table the values were moved for is installed, and
  // only its defaults written: checked before the defaults and again just
  // before the install. A table made again meanwhile waits for the next
  // run, which moves the values on from where these are.
  const bool to_cto = lm_migration_to_cto(mig) == 1;
  const std::string object_cto = std::string(g.env.app_dir) + "/ct/object.cto";
  // The run ends without installing anything when the table was made again
  // meanwhile, or when that cannot be told (a look or read that failed is
  // no answer); the journal stays for the next run.
  auto remade = [&] {
    // Without a newer object table at the start, none may have come since.
    int kept = 0;
    int err = 0;
    if (to_cto) {
      kept = lm_migration_target_unchanged(mig);
      err = errno;
    } else {
      int now = rtm_cto_is_newer(g.env.app_dir, "ct", "object");
      kept = now == 0 ? 1 : now == 1 ? 0 : -1;
    }
    if (kept == 1) return false;
    free(lost.ids);
    lost.ids = nullptr;
    lm_migration_abandon(mig);
    if (kept == 0) {
      report(ST_ERROR, "E_MIGREMADE", object_cto.c_str());
    } else if (to_cto) {
      report(ST_ERROR, "E_READF", object_cto.c_str(), strerror(err ? err : EIO));
    } else {
      report_text(rtm_errtext, ST_ERROR);
    }
    g.failed = true;
    return true;
  };
  if (remade()) return false;
  const bool defaulted = set_new_element_defaults(lost);
  free(lost.ids);
  lost.ids = nullptr;
  // Defaults that could not be written are owed still: the journal keeps
  // them owed and nothing is installed, so that the next run writes them.
  if (!defaulted) {
    lm_migration_abandon(mig);
    return false;
  }
  // A later run must not write those defaults again over values that tasks
  // have written since.
  if (int err = lm_migration_defaults_given(mig)) {
    char text[600];
    msg_format(text, sizeof text, msg_get("E_MIGJNL"), (std::string(g.env.app_dir) + "/ct/livemend.jnl").c_str(),
               strerror(err));
    fail_text(text);
  }
  stop_point("install");
  if (remade()) return false;
  const bool resumed = lm_migration_resumed(mig) == 1;
  lm_migration_abandon(mig);
  // Both looks before anything is installed: one that fails ends the run
  // with nothing installed and the journal kept.
  const int type_cto = file_exists("ct/type.cto");
  const int object_new = type_cto < 0 ? -1 : file_exists("ct/object.cto");
  if (type_cto < 0 || object_new < 0) return false;
  lm_print("Moving type, object, defval CTs->CTOs...\n");
  if (type_cto == 1) replace_ct("ct", "type");
  // The moves' journal goes once the object table of its layout and the
  // domains' default values that go with it are the active ones: until then
  // a rerun ends the change.
  bool settled = !to_cto;
  if (object_new == 1) {
    bool installed = replace_ct("ct", "object");
    for (int d = 0; d < g.ndoms; ++d) installed = replace_ct(domain_ct(d), "defval") && installed;
    stop_point("installed");
    settled = settled || installed;
  } else if (resumed) {
    // A run cut short after it installed the object table may not have
    // installed the domains' default values that go with it.
    bool installed = true;
    for (int d = 0; d < g.ndoms; ++d) installed = replace_ct(domain_ct(d), "defval") && installed;
    settled = settled && installed;
  }
  if (settled) remove_journal();
  return true;
}

// ---- rules --------------------------------------------------------------------------

// The instance copies carry masks, domain and user; task records and the
// active mask are read per slot.
bool read_task(int k, int s, kproc* p) {
  memset(p, 0, sizeof *p);
  return kx_get_proc((k << 8) | s, p) == 0;
}

// Names a running task that the change leaves alone although it may read
// or write tags at the places they had when it started.
void leave_alone(const char* name, const char* domain, const char* user, const char* why) {
  std::string tags;
  for (size_t i = 0; i < g.moved.size() && i < kMovedNamed; ++i) {
    if (i) tags.append(", ");
    tags.append(g.moved[i]);
  }
  if (g.moved.size() > kMovedNamed) tags += ", ...";
  lm_say(why, name, domain, user, static_cast<int>(g.moved.size()), g.moved.empty() ? "-" : tags.c_str());
  std::string who(name);
  who.append(" (").append(domain).append(", user ").append(user).append(")");
  g.left_alone.push_back(who);
}

void evaluate_instance(int k) {
  kinst& in = g.insts[k];
  in.restart_req = 0;
  in.signal_req = 0;
  kusr dom{};
  kglobals glob{};
  if (kx_nth_kusr(static_cast<int>(in.domain), &dom) != 0 ||
      kx_get_app_globals(k << 8, &glob) != 0)
    return;
  char user[17], domain[17];
  snprintf(user, sizeof user, "%.16s", in.user);
  snprintf(domain, sizeof domain, "%.16s", dom.name);
  std::string su = std::string("KXUSER=") + user, sd = std::string("KXDOMAIN=") + domain;
  const char* subst[] = {su.c_str(), sd.c_str(), nullptr};
  for (int s = RTM_FIRST_TASK_SLOT; s <= RTM_LAST_TASK_SLOT; ++s) {
    kproc p;
    if (((k << 8) | s) == g.tid) continue;  // never itself
    if (!((glob.active >> s) & 1u) || !read_task(k, s, &p)) continue;
    char name[33];
    snprintf(name, sizeof name, "%.32s", p.name);
    const bool keep = (p.type_flags & kTypeNoRules) != 0;
    const Rule* rule = rules_find(g.rules, name);
    if (!rule) {
      lm_debug("  %s:%s - No new configuration handler defined.\n", user, name);
      // Nothing says which tags it uses: any tag that moved may be one.
      if (!g.moved.empty()) leave_alone(name, domain, user, keep ? "I_LEFTOFLAG" : "I_LEFTNORULE");
      continue;
    }
    uint32_t newest = 0;
    int rc = rules_eval(g.rules, name, subst, &newest);
    if (rc == RULES_ENOTIME) {
      lm_debug("  %s:%s - None of the specified dependencies exist.\n", user, name);
      continue;
    }
    if (rc != RULES_OK) {
      lm_debug("  %s:%s - Error encountered (%ld).\n", user, name, static_cast<long>(rc));
      if (!g.moved.empty()) leave_alone(name, domain, user, keep ? "I_LEFTOFLAG" : "I_LEFTNORULE");
      continue;
    }
    bool affected = static_cast<time_t>(newest) >= g.last_config;
    char when[64] = "";
    time_t t = g.last_config;
    struct tm tmv;
    if (localtime_r(&t, &tmv)) strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y\n", &tmv);
    lm_debug(" %c%s:%s - Last config time: %s", affected ? '*' : ' ', user, name, when);
    if (!affected) continue;
    if (keep) {  // its tables changed, and the letter O keeps it as it is
      leave_alone(name, domain, user, "I_LEFTOFLAG");
      continue;
    }
    if (rule->method == RULE_METHOD_CYCLE) in.restart_req |= 1u << s;
    if (rule->method == RULE_METHOD_SIGNAL) in.signal_req |= 1u << s;
  }
}

void evaluate_rules() {
  report(ST_RUNNING, "I_CHKDPNDCY");
  if (rtm_get_last_config(&g.last_config) != 0) {
    // Without the time every task with a dependency counts as affected.
    fail_text(rtm_errtext);
    g.last_config = 0;
  }
  for (int k = 0; k < g.ninsts; ++k)
    if (is_instance_used(k)) evaluate_instance(k);
}

// ---- tasks and tables -----------------------------------------------------------------

void stop_tasks() {
  for (int k = g.ninsts - 1; k >= 0; --k) {
    if (!is_instance_used(k) || !g.insts[k].restart_req) continue;
    if (rtm_stop_tasks(g.tid, k << 8, g.insts[k].restart_req, g.wait) != 0) {
      char text[256];
      msg_format(text, sizeof text, msg_get("clientstop"));
      fail_text(text);
    }
  }
}

int collect_cto(PathObj* entry, void* arg) {
  if (entry->kind != PATH_KIND_FILE) return 0;
  char base[PATH_NAME_SIZE];
  snprintf(base, sizeof base, "%s", entry->name);
  size_t n = strlen(base);
  if (n > 4 && strcasecmp(base + n - 4, ".cto") == 0) {
    base[n - 4] = '\0';
    static_cast<std::vector<std::string>*>(arg)->emplace_back(base);
  }
  return 0;
}

// Every remaining ".cto" named at the application level: first in each
// domain (a domain without that table keeps its active one), then at the
// application level itself. The application level is where the next run
// finds the names: it is replaced only when every domain's table was, so a
// table that failed is tried again by the next run.
void install_tables() {
  std::vector<std::string> names;
  PathObj* start = path_set_dir(nullptr, (std::string(g.env.app_dir) + "/ct").c_str());
  if (!start || !path_set_name_pattern(start, "*.cto") ||
      dir_walk(start, DIR_WALK_DEEPEST, &names, collect_cto) != 0) {
    char text[600];
    msg_format(text, sizeof text, msg_get("cantopen"), (std::string(g.env.app_dir) + "/ct").c_str());
    fail_text(text);
  }
  path_free(start);
  for (const std::string& name : names) {
    bool all = true;
    for (int d = 0; d < g.ndoms; ++d) all = replace_ct(domain_ct(d), name.c_str()) && all;
    if (all) replace_ct("ct", name.c_str());
  }
}

void signal_tasks() {
  for (int k = 0; k < g.ninsts; ++k)
    if (is_instance_used(k) && g.insts[k].signal_req)
      rtm_signal_tasks(g.tid, k << 8, g.insts[k].signal_req, kRestartSignal);
}

void request_restarts() {
  for (int k = 0; k < g.ninsts; ++k) {
    kinst& in = g.insts[k];
    if (!is_instance_used(k) || !in.restart_req) continue;
    lm_debug("LIVEMEND: Signaling -%.16s:OVERSEER- to restart tasks.\n", in.user);
    if (kx_set_kinst(k, kSetBothMasks, &in) != 0 ||
        kx_send_app_sig(g.tid, k << 8, kRestartSignal) != 0) {
      char text[256];
      msg_format(text, sizeof text, msg_get("clientstart"));
      fail_text(text);
    }
  }
}

void wait_restarts() {
  for (int k = 0; k < g.ninsts; ++k) {
    const kinst& in = g.insts[k];
    if (!is_instance_used(k) || !in.restart_req) continue;
    kproc* procs = static_cast<kproc*>(calloc(KX_NSLOTS, sizeof(kproc)));
    if (!procs) {
      fail_text(msg_get("NOMEMORY"));
      continue;
    }
    for (int s = RTM_FIRST_TASK_SLOT; s <= RTM_LAST_TASK_SLOT; ++s)
      if ((in.restart_req >> s) & 1u) read_task(k, s, &procs[s]);
    for (int order = 0; order <= RTM_ORDER_MAX; ++order)
      for (int s = RTM_FIRST_TASK_SLOT; s <= RTM_LAST_TASK_SLOT; ++s) {
        if (!((in.restart_req >> s) & 1u) || procs[s].start_order != order) continue;
        if (rtm_wait_start((k << 8) | s, g.wait) != 0) {
          fail_text(rtm_errtext);
        } else {
          lm_debug("LIVEMEND: Task -%.16s:%.32s- restarted.\n", in.user, procs[s].name);
        }
      }
    free(procs);
  }
}

void set_last_config() {
  if (g.failed) {
    lm_debug("Last config time left as it was.\n");
    return;
  }
  if (rtm_set_last_config(time(nullptr) + 1) != 0) fail_text(rtm_errtext);
}

// Cleanup of every path; returns the exit code.
int finish(int code) {
  if (g.tid >= 0) {
    uint32_t stat_tag = g.env.stat_tag;
    if (tag_set(stat_tag)) {
      int16_t v = ST_SHUTDOWN;
      kx_write(g.tid, &stat_tag, 1, &v);
    }
    kx_proc_exit(g.tid);
  }
  free(g.insts);
  free(g.doms);
  free(g.old_types);
  free(g.new_types);
  rules_free(g.rules);
  rtm_close_log();
  return code;
}

// SIGINT, SIGTERM and SIGHUP end the run as a failed run ends (stopsig_catch
// in main): before the resize the run ends at once (nothing is changed yet),
// from the resize on the note fails the run and every remaining step still
// runs (stopped tasks are restarted, tables installed).

// Whether a signal came: said once, and the run failed.
bool interrupted() {
  static bool said = false;
  const int sig = stopsig_caught();
  if (!sig) return false;
  if (!said) {
    said = true;
    char text[128];
    snprintf(text, sizeof text, "livemend was stopped by %s: the run ends as a failed run ends", stopsig_name(sig));
    fail_text(text);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  msg_init("overseer");
  rtm_set_print(lm_print);
  // --help (either case) only prints the usage; nothing is registered.
  if (argc == 2 && strcasecmp(argv[1], "--help") == 0) {
    usage();
    return 0;
  }
  const KxProg prog = {"livemend", nullptr, nullptr};
  kx_prog_start(&prog, argc, argv);
  parse_command_line(argc, argv);
  if (!g.app[0]) {
    usage();
    return 1;
  }
  stopsig_catch();
  int refused = 0;
  if (!find_database(&refused)) {
    if (refused != 0) {
      report(ST_ERROR, "EPROCINIT", refused);  // it could not register either
      return 1;
    }
    if (!app_folder_kept()) return 1;
    report(ST_ERROR, "nokxhomertdb", g.app);
    return 1;
  }
  int tid = kx_proc_init_app("LIVEMEND", "On-Line Manager Task", g.app, "SHARED", g.user);
  if (tid < 0) {
    report(ST_ERROR, "EPROCINIT", tid);
    return finish(1);
  }
  g.tid = tid;
  report(ST_STARTING, "STARTING");
  if (!task_environment()) return finish(1);
  load_rules();
  report(ST_RUNNING, "RUNNING");
  g.ninsts = rtm_get_instances(&g.insts);
  if (g.ninsts <= 0) {
    report(ST_ERROR, "EKERFUNC", "kx_get_nkinsts", -1, kx_errno(g.tid));
    return finish(1);
  }
  if (interrupted()) return finish(1);
  report(ST_RUNNING, "I_ADJUSTRTDB");
  if (!adjust_database()) return finish(1);
  interrupted();
  evaluate_rules();
  stop_tasks();
  install_tables();
  signal_tasks();
  request_restarts();
  wait_restarts();
  interrupted();
  set_last_config();
  report(ST_STOPPING, "STOPPING");
#ifndef LIVEMEND_STOP_POINTS
  usleep(1000 * 1000);  // the status stays readable a moment (the tests' build ends at once)
#endif
  report(ST_SHUTDOWN, "SHUTDOWN");
  // The closing line: how many values were lost (each was named, also those
  // that a run of the same change killed on the way had named).
  // It also names every task left on the places its tags had at its start
  // (each was named on the way), in one line with that count.
  std::string list;
  for (const std::string& t : g.left_alone) {
    if (!list.empty()) list.append(", ");
    list.append(t);
  }
  const int left = static_cast<int>(g.left_alone.size());
  if (left > 0 && g.lost > 0) lm_say("I_LEFTLOST", left, list.c_str(), g.lost);
  else if (left > 0) lm_say("I_LEFTTASKS", left, list.c_str());
  else if (g.lost > 0) lm_say("I_MIGLOST", g.lost);
  return finish(g.failed ? 1 : 0);
}
