// Stands in for a built math-and-logic program: registers as "tovren" in
// the instance that KXNAME, KXDOMAIN and KXUSER name, writes 5 into its
// status tag and runs until its termination flag is set. With "idle" it
// only waits for its standard input to end, without the kernel; with
// "hold NAME" it takes the named mutex NAME, says "held", and ends while
// holding it as soon as a line comes in.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kernel/kx.h"
#include "platform/os/kxos.h"

int main(int argc, char** argv) {
  if (argc > 2 && strcmp(argv[1], "hold") == 0) {
    KxosNamedMutex nm;
    if (kxos_nmutex_open(argv[2], &nm) != KXOS_OK || kxos_mutex_lock(nm.mutex) < 0) return 3;
    printf("held\n");
    fflush(stdout);
    char c;
    ssize_t got = read(0, &c, 1);
    (void)got;
    return 0;
  }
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
