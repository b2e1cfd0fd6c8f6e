// Service routines of the table generator (see service.h).
#include "tablegen/service.h"

#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/atomicfile.h"
#include "common/base/runmark.h"
#include "common/msg/msg.h"
#include "tablegen/cdb.h"

namespace {

constexpr int kSummaryNames = 64;  // names in the summary line at most

DomainEntry* g_domains = nullptr;
int g_step_errors = 0;
int g_run_errors = 0;
int g_step_number = 0;
int g_changes = 0;
int g_output_failures = 0;
// Tags of the tables that got no address: those the tag table defines
// (no_address) and those it has no row for (no_tag), each kept once.
struct NameList {
  char** names;
  int count;
};
NameList g_no_address{};
NameList g_no_tag{};
int g_no_address_fails = 0;
int g_domain_count = 0;
void (*g_fatal_hook)() = nullptr;
AfileChanges g_files{};
bool g_files_open = false;

// Standard output goes first, so that the traces and messages printed
// there before (such as "got no address") stay in order with this line.
void print_key(const char* key, const char* arg) {
  fflush(stdout);
  char line[1024];
  msg_format(line, sizeof line, msg_get(key), arg ? arg : "");
  fprintf(stderr, "%s\n", line);
}

}  // namespace

void tabmill_set_fatal_hook(void (*hook)()) { g_fatal_hook = hook; }

void tabmill_close_files() {
  fflush(stdout);
  fflush(stderr);
  if (close_range(3, ~0u, 0) == 0) return;
  struct rlimit rl;
  const rlim_t limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? rl.rlim_cur : 65536;
  for (rlim_t fd = 3; fd < limit; ++fd) close(static_cast<int>(fd));
}

void tabmill_fatal(const char* key, const char* arg) {
  print_key(key, arg);
  if (g_fatal_hook) g_fatal_hook();
  tabmill_files_undo();
  tabmill_files_close();
  fflush(stdout);
  // Addresses that no table file of the run depends on are not kept. A run
  // whose files and database are all back ends its marker; otherwise the
  // marker stays, the programs refuse the tables and the next run puts
  // back the rest.
  if (g_changes == 0) {
    if (cd_give_back() != 0) {
      runmark_abandon();
    } else if (runmark_end() != 0) {
      print_key("MARKLEFT", cd_directory());
    }
    tabmill_close_files();
  } else {
    runmark_abandon();
    cd_disconnect();
  }
  exit(1);
}

void tabmill_warning(const char* key, const char* arg) { print_key(key, arg); }

void tabmill_step_error(const char* key, const char* arg) {
  print_key(key, arg);
  tabmill_step_failed();
}

void tabmill_step_failed() {
  ++g_step_errors;
  ++g_run_errors;
}

int tabmill_step_errors() { return g_step_errors; }
int tabmill_run_errors() { return g_run_errors; }
void tabmill_step_begin() {
  g_step_errors = 0;
  ++g_step_number;
}
int tabmill_step_number() { return g_step_number; }

void tabmill_output_failed() { ++g_output_failures; }
int tabmill_output_failures() { return g_output_failures; }

void tabmill_note_change() { ++g_changes; }

int tabmill_files_open() {
  if (g_files_open) return 0;
  if (afile_changes_open(&g_files) != AFILE_OK) {
    print_key("NOMEM", "");
    return -1;
  }
  g_files_open = true;
  return 0;
}

int tabmill_files_undo() {
  if (!g_files_open || g_files.count == 0) return 0;
  // The targets, named after the undo: it frees them.
  const int count = g_files.count;
  char** names = static_cast<char**>(calloc(static_cast<size_t>(count), sizeof(char*)));
  for (int i = 0; names && i < count; ++i) names[i] = strdup(g_files.items[i].target);
  const int left = afile_changes_undo(&g_files);
  if (left > 0) {
    const int err = errno;
    char line[64];
    snprintf(line, sizeof line, "%d", left);
    print_key("UNDOFAIL", line);
    fprintf(stderr, "  (%s; the changed files were:", strerror(err));
    for (int i = 0; names && i < count; ++i) fprintf(stderr, " %s", names[i] ? names[i] : "?");
    fprintf(stderr, ")\n");
  } else {
    g_changes = 0;
  }
  for (int i = 0; names && i < count; ++i) free(names[i]);
  free(names);
  return left;
}

void tabmill_files_close() {
  if (!g_files_open) return;
  afile_changes_close(&g_files);
  g_files_open = false;
}
int tabmill_changes() { return g_changes; }

void tabmill_set_no_address_fails(int on) { g_no_address_fails = on; }

namespace {

void keep_name(NameList* list, const char* name) {
  if (!name) return;
  if (g_no_address_fails) tabmill_step_failed();
  for (int i = 0; i < list->count; ++i)
    if (strcmp(list->names[i], name) == 0) return;
  char** grown = static_cast<char**>(realloc(list->names, sizeof(char*) * (list->count + 1)));
  if (!grown) return;
  list->names = grown;
  char* copy = strdup(name);
  if (copy) list->names[list->count++] = copy;
}

// The summary line of one list (its count and names), then the list freed.
void say_names(NameList* list, const char* key, const char* fallback) {
  if (list->count == 0) return;
  char names[2048] = "";
  size_t used = 0;
  for (int i = 0; i < list->count && i < kSummaryNames; ++i) {
    const int n = snprintf(names + used, sizeof names - used, "%s%s", i ? ", " : "", list->names[i]);
    if (n < 0 || static_cast<size_t>(n) >= sizeof names - used) break;
    used += static_cast<size_t>(n);
  }
  if (list->count > kSummaryNames && used + 8 < sizeof names)
    snprintf(names + used, sizeof names - used, ", ...");
  // A message file without the key (one of an older installation) still
  // gets the words, never the bare key.
  const char* text = msg_get(key);
  if (strcmp(text, key) == 0) text = fallback;
  char line[2300];
  msg_format(line, sizeof line, text, list->count, names);
  fprintf(stderr, "%s\n", line);
  for (int i = 0; i < list->count; ++i) free(list->names[i]);
  free(list->names);
  *list = NameList{};
}

}  // namespace

void tabmill_no_address(const char* name) { keep_name(&g_no_address, name); }
void tabmill_no_tag(const char* name) { keep_name(&g_no_tag, name); }

int tabmill_no_address_count() { return g_no_address.count + g_no_tag.count; }

void tabmill_no_address_summary() {
  say_names(&g_no_address, "NOADDRSUM", "%d tag(s) got no address: %s");
  say_names(&g_no_tag, "NOTAGSUM", "%d tag(s) named by the tables are in no table (OBJECT has no such tag): %s");
}

void* tabmill_alloc(size_t size) {
  void* p = calloc(1, size ? size : 1);
  if (!p) tabmill_fatal("NOMEM", "");
  return p;
}

const DomainEntry* tabmill_domain(int i) {
  return g_domains && i >= 0 && i < g_domain_count ? &g_domains[i] : nullptr;
}

void tabmill_set_domains(DomainEntry* list, int count) {
  g_domains = list;
  g_domain_count = list ? count : 0;
}

const char* domain_parent(const char* name) {
  if (!name || !g_domains) return nullptr;
  for (int i = 0; i + 1 < g_domain_count; ++i) {
    if (strcasecmp(g_domains[i].name, name) == 0)
      return g_domains[i].parent[0] ? g_domains[i].parent : nullptr;
  }
  return nullptr;
}
