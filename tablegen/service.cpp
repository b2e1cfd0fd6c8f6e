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
char** g_no_address = nullptr;
int g_no_address_count = 0;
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

void tabmill_no_address(const char* name) {
  if (!name) return;
  if (g_no_address_fails) tabmill_step_failed();
  for (int i = 0; i < g_no_address_count; ++i)
    if (strcmp(g_no_address[i], name) == 0) return;
  char** grown = static_cast<char**>(realloc(g_no_address, sizeof(char*) * (g_no_address_count + 1)));
  if (!grown) return;
  g_no_address = grown;
  char* copy = strdup(name);
  if (copy) g_no_address[g_no_address_count++] = copy;
}

int tabmill_no_address_count() { return g_no_address_count; }

void tabmill_no_address_summary() {
  if (g_no_address_count == 0) return;
  char names[2048] = "";
  size_t used = 0;
  for (int i = 0; i < g_no_address_count && i < kSummaryNames; ++i) {
    const int n = snprintf(names + used, sizeof names - used, "%s%s", i ? ", " : "", g_no_address[i]);
    if (n < 0 || static_cast<size_t>(n) >= sizeof names - used) break;
    used += static_cast<size_t>(n);
  }
  if (g_no_address_count > kSummaryNames && used + 8 < sizeof names)
    snprintf(names + used, sizeof names - used, ", ...");
  char line[2300];
  msg_format(line, sizeof line, msg_get("NOADDRSUM"), g_no_address_count, names);
  fprintf(stderr, "%s\n", line);
  for (int i = 0; i < g_no_address_count; ++i) free(g_no_address[i]);
  free(g_no_address);
  g_no_address = nullptr;
  g_no_address_count = 0;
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
