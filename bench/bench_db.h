// Shared set-up of the kernel benchmarks: a private shared-memory prefix and
// a database BENCH of one domain MAIN, attached as instance 0 with the
// benchmark registered as its task "main". bench_db_open makes one analog
// type; bench_db_open_types takes any type table and a number of memory
// pools (for mailbox texts and other blocks).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kernel/kx.h"
#include "kernel/tests/type_rec.h"

// A zero-filled area shared with forked processes, or null; munmap frees it.
inline void* bench_shared_area(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  memset(p, 0, bytes);
  return p;
}

// Returns the task id, or -1 (with a message naming `program`) when the
// database cannot be set up. Type numbers are the indexes in `types`.
inline int bench_db_open_types(const char* program, ktype* types, int ntypes, int pools) {
  char prefix[64];
  snprintf(prefix, sizeof prefix, "%s%d_", program, static_cast<int>(getpid()));
  setenv("KXSHMPREFIX", prefix, 1);
  kusr dom;
  memset(&dom, 0, sizeof dom);
  strcpy(dom.name, "MAIN");
  dom.ninst = 1;
  static kproc tpl[KX_NSLOTS];
  if (kx_create_rtdb("/tmp", "/tmp", "BENCH", &dom, 1, types, ntypes, 0, pools, 0) < 0 ||
      kx_init_app("BENCH", "MAIN", "op", tpl) != 0) {
    fprintf(stderr, "%s: cannot set up the database\n", program);
    return -1;
  }
  return kx_proc_init_app("main", "bench", "BENCH", "MAIN", "op");
}

// The database with one analog type (type 0) of `max_tags` tags.
inline int bench_db_open(const char* program, int max_tags) {
  ktype t = type_rec(KX_KIND_NUMERIC, max_tags, 2, KX_LT_ANALOG, 0, "ANALOG");
  return bench_db_open_types(program, &t, 1, 0);
}

// Leaves the task and the instance; the database goes with the last one out.
inline void bench_db_close() {
  kx_exit_trap();
  kx_exit_app(0);
}
