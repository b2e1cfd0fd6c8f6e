// Test helper of the task-control library: traps the interrupt (unless the
// first argument is "debug"), says "ready" and then runs a loop that looks
// at the interrupt mark, as the run-time manager's loop does.
#include <stdio.h>
#include <string.h>

#include "common/msg/timetext.h"
#include "runtime/rtmlib.h"

int main(int argc, char** argv) {
  bool debug = argc > 1 && !strcmp(argv[1], "debug");
  rtm_trap_interrupt(debug ? 1 : 0);
  printf("ready\n");
  fflush(stdout);
  for (int i = 0; i < 600000; ++i) {  // bounded: ends by itself after about 10 minutes
    rtm_check_interrupt();
    sleep_ms(1);
  }
  return 2;
}
