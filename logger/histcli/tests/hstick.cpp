// hstick TARGET DONE_TAG TICK_TAG REPLY_TAG FOREIGN_AT: a test helper task that
// advances the tick tag one change at a time for a task that waits on it.
//
// Each write of the tick tag waits until the target task has consumed the
// change (its change bit is clear again) before the next one, so the target
// sees every tick; after FOREIGN_AT ticks a reply of a session nobody has
// is written into the target's reply mailbox once, and taken by the target
// before the ticks go on. It stops when the DONE tag becomes non-zero and
// prints the number of ticks the target consumed. Exit codes: 0 done, 2 bad
// arguments, 3 kernel failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kernel/kx.h"

namespace {

void pause_ms(long ms) {
  timespec ts{0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fputs("usage: hstick TARGET DONE_TAG TICK_TAG REPLY_TAG FOREIGN_AT\n", stderr);
    return 2;
  }
  const int target = atoi(argv[1]);
  uint32_t done = static_cast<uint32_t>(strtoul(argv[2], nullptr, 0));
  uint32_t tick = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
  const uint32_t reply = static_cast<uint32_t>(strtoul(argv[4], nullptr, 0));
  const int foreign_at = atoi(argv[5]);
  const int tid = kx_proc_init("hstick", "tick writer");
  if (tid < 0) return 3;
  int consumed = 0;
  for (int32_t k = 1;; ++k) {
    if (k - 1 == foreign_at) {
      char body[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      kx_mbxdesc d{};
      d.text = body;
      d.cap = d.len = sizeof body;
      d.hdr[10] = 0x34;  // message id 0x7F340000: a session nobody has
      d.hdr[11] = 0x7F;
      if (kx_write_app_mbx(tid, target, reply, &d) != 0) return 3;
      for (uint32_t n = 1; n != 0;) {
        int32_t stop = 0;
        kx_read_no_clear(tid, &done, 1, &stop);
        if (stop) break;
        if (kx_count_mbx(tid, reply, &n) != 0) n = 0;  // counted in this task's instance
        pause_ms(1);
      }
    }
    if (kx_write(tid, &tick, 1, &k) != 0) return 3;
    for (;;) {
      // Taken first, then the stop: a tick taken just before the stop counts.
      uint16_t changed = 1;
      if (kx_test_app_chng(tid, target, &tick, 1, &changed) != 0) return 3;
      if (!changed) break;
      int32_t stop = 0;
      kx_read_no_clear(tid, &done, 1, &stop);
      if (stop) {
        printf("consumed %d\n", consumed);
        fflush(stdout);
        kx_proc_exit(tid);
        return 0;
      }
      pause_ms(1);
    }
    ++consumed;
  }
}
