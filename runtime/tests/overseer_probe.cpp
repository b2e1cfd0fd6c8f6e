// overseer_probe: registers as a task of the instance named by KXNAME,
// KXDOMAIN and KXUSER, does one thing and leaves; used by the run-time
// manager's tests for what the control task does not do.
//
//   overseer_probe restart MASK   sets the instance's restart mask (as the
//                                 on-line manager does), sends signal 15 to
//                                 the manager and waits until the manager
//                                 has cleared the mask; prints "cleared"
//   overseer_probe signal N       sends kernel signal N to the manager
//   overseer_probe visit NAME [FILE]
//                                 registers as task NAME, leaves its slot at
//                                 once and ends; with FILE, it ends only
//                                 once FILE exists (60 s at most)
//
// Exit codes: 0 done, 1 bad arguments or a failed call, 2 cannot register,
// 3 the wait ran out.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kernel/kx.h"

namespace {

kinst g_rec;

int restart(int tid, uint32_t mask) {
  int inst = (tid >> 8) & 0xFF;
  if (kx_nth_kinst(inst, &g_rec) != 0) return 1;
  g_rec.restart_req = mask;
  if (kx_set_kinst(inst, 1, &g_rec) != 0) return 1;
  if (kx_send_app_sig(tid, tid & 0xFF00, 15) != 0) return 1;
  for (int i = 0; i < 3000; ++i) {  // 60 s, against a hang only
    if (kx_nth_kinst(inst, &g_rec) != 0) return 1;
    if (g_rec.restart_req == 0) {
      printf("cleared\n");
      return 0;
    }
    struct timespec ts = {0, 20000000};
    nanosleep(&ts, nullptr);
  }
  return 3;
}

// Registers as `name` and leaves again at once; then waits for `hold` to
// exist, when given.
int visit(const char* name, const char* hold) {
  int tid = kx_proc_init(name, "test probe");
  if (tid < 0) return 2;
  kx_proc_exit(tid);
  for (int i = 0; hold && i < 3000; ++i) {  // 60 s, against a hang only
    if (access(hold, F_OK) == 0) return 0;
    struct timespec ts = {0, 20000000};
    nanosleep(&ts, nullptr);
  }
  return hold ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "visit") == 0) return visit(argv[2], argc > 3 ? argv[3] : nullptr);
  if (argc != 3) return 1;
  int tid = kx_proc_init("overseer_probe", "test probe");
  if (tid < 0) {
    fprintf(stderr, "overseer_probe: cannot register (%d)\n", tid);
    return 2;
  }
  int rc = 1;
  if (strcmp(argv[1], "restart") == 0)
    rc = restart(tid, static_cast<uint32_t>(strtoul(argv[2], nullptr, 0)));
  else if (strcmp(argv[1], "signal") == 0)
    rc = kx_send_app_sig(tid, tid & 0xFF00, atoi(argv[2])) == 0 ? 0 : 1;
  kx_proc_exit(tid);
  fflush(stdout);
  return rc;
}
