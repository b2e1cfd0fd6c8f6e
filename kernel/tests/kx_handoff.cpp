// Helper program of the task tests, built from the kernel objects with the
// hand-off test points compiled in (KX_TEST_HOOKS).
//   kx_handoff <name> <point>  registers the task (KXNAME, KXDOMAIN, KXUSER),
//                              takes the lock, prints "holding", and on a line
//                              from stdin unlocks; the hand-off to a waiter
//                              stops at test point <point>, where the helper
//                              prints "stopped <point>" and blocks until it
//                              is killed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kernel/kx_int.h"

namespace {

int g_point = 0;

void stop_here(int where) {
  if (where != g_point) return;
  printf("stopped %d\n", where);
  for (;;) pause();
}

void wait_line() {
  char c;
  while (read(0, &c, 1) == 1 && c != '\n') {
  }
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc != 3) return 2;
  int tid = kx_proc_init(argv[1], "hand-off helper");
  printf("registered %d\n", tid);
  if (tid < 0 || kx_lock(tid) != 0) return 3;
  g_point = atoi(argv[2]);
  kx_test_point = stop_here;
  printf("holding\n");
  wait_line();
  return kx_unlock(tid) == 0 ? 0 : 4;
}
