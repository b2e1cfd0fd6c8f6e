// Shared set-up of the kernel benchmarks: a private shared-memory prefix and
// a database BENCH of one domain MAIN with one analog type, attached as
// instance 0 with the benchmark registered as its task "main".
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kernel/kx.h"

// Returns the task id, or -1 (with a message naming `program`) when the
// database cannot be set up.
inline int bench_db_open(const char* program, int max_tags) {
  char prefix[64];
  snprintf(prefix, sizeof prefix, "%s%d_", program, static_cast<int>(getpid()));
  setenv("KXSHMPREFIX", prefix, 1);
  kusr dom;
  memset(&dom, 0, sizeof dom);
  strcpy(dom.name, "MAIN");
  dom.ninst = 1;
  ktype t;
  memset(&t, 0, sizeof t);
  t.kind = KX_KIND_NUMERIC;
  t.max = static_cast<uint16_t>(max_tags);
  t.usize = 2;
  t.ltype = KX_LT_ANALOG;
  strcpy(t.name, "ANALOG");
  static kproc tpl[KX_NSLOTS];
  if (kx_create_rtdb("/tmp", "/tmp", "BENCH", &dom, 1, &t, 1, 0, 0, 0) < 0 ||
      kx_init_app("BENCH", "MAIN", "op", tpl) != 0) {
    fprintf(stderr, "%s: cannot set up the database\n", program);
    return -1;
  }
  return kx_proc_init_app("main", "bench", "BENCH", "MAIN", "op");
}

// Leaves the task and the instance; the database goes with the last one out.
inline void bench_db_close() {
  kx_exit_trap();
  kx_exit_app(0);
}
