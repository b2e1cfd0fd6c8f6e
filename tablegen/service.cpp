// Service routines of the table generator (see service.h).
#include "tablegen/service.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "common/msg/msg.h"
#include "tablegen/cdb.h"

namespace {

DomainEntry* g_domains = nullptr;
int g_domain_count = 0;
void (*g_fatal_hook)() = nullptr;

void print_key(const char* key, const char* arg) {
  char line[1024];
  msg_format(line, sizeof line, msg_get(key), arg ? arg : "");
  fprintf(stderr, "%s\n", line);
}

}  // namespace

void tabmill_set_fatal_hook(void (*hook)()) { g_fatal_hook = hook; }

void tabmill_fatal(const char* key, const char* arg) {
  print_key(key, arg);
  if (g_fatal_hook) g_fatal_hook();
  fflush(stdout);
  cd_disconnect();
  exit(1);
}

void tabmill_warning(const char* key, const char* arg) { print_key(key, arg); }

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
