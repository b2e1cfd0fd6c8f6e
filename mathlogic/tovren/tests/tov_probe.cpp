// Stands in for a built math-and-logic program: registers as "tovren" in
// the instance that KXNAME, KXDOMAIN and KXUSER name, writes 5 into its
// status tag and runs until its termination flag is set. With "idle" it
// only waits for its standard input to end, without the kernel.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kernel/kx.h"

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "idle") == 0) {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
  }
  int tid = kx_proc_init("tovren", "probe");
  if (tid < 0) return 3;
  uint32_t stat = 0;
  if (kx_get_stat_tag(tid, &stat) == 0) {
    int16_t v = 5;
    kx_write(tid, &stat, 1, &v);
  }
  while (kx_test_term_flag(tid) <= 0) usleep(10000);
  kx_proc_exit(tid);
  return 0;
}
