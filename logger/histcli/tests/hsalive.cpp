// hsalive TASK: a test helper that looks, as the data point logger does,
// at whether the historian task TASK (a full task id) lives: it registers
// as the task "hsalive" (KXNAME, KXDOMAIN, KXUSER from the environment),
// prints "ready", then for each line it reads answers "look K alive" or
// "look K dead" (hs_task_alive; K counts from 1) until its input ends; a
// refused registration prints "not registered CODE". Exit codes: 0 done,
// 2 bad arguments, 3 kernel failure.
#include <cstdio>
#include <cstdlib>

#include "kernel/kx.h"
#include "logger/histcli/hslib.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int task = static_cast<int>(strtol(argv[1], nullptr, 0));
  setvbuf(stdout, nullptr, _IONBF, 0);
  const int tid = kx_proc_init("hsalive", "historian looks");
  if (tid < 0) {
    printf("not registered %d\n", tid);
    return 3;
  }
  printf("ready\n");
  int k = 0;
  for (int c; (c = getchar()) != EOF;)
    if (c == '\n') printf("look %d %s\n", ++k, hs_task_alive(task) ? "alive" : "dead");
  kx_proc_exit(tid);
  return 0;
}
