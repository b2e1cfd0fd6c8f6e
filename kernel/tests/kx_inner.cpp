// Helper program of the kernel tests that reaches the kernel's internals.
//   kx_inner crit <number>   maps database <number>, enters the kernel
//                            critical section, prints "inside", then blocks
//   kx_inner taskcrit <name> registers the task (KXNAME, KXDOMAIN, KXUSER),
//                            takes the database lock, enters the critical
//                            section under its task id, prints "inside", blocks
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/kx_int.h"

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc != 3) return 2;
  if (strcmp(argv[1], "taskcrit") == 0) {
    int tid = kx_proc_init(argv[2], "inner");
    if (tid < 0 || kx_lock(tid) != 0 || kx_crit_enter(tid) != 0) return 5;
  } else {
    if (strcmp(argv[1], "crit") != 0) return 2;
    int idx = atoi(argv[2]) - 1;
    if (kx_map_nextkgd(&idx) != 0) return 3;
    if (kx_crit_enter(-1) != 0) return 4;
  }
  printf("inside\n");
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
