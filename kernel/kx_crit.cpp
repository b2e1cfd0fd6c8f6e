// The kernel critical section: a recursive cross-process section over the
// robust mutex `crit` of the sync object, with its owner fields, first-failure
// record and owner history in the database header.
//
// Entries are made under an identity: a task id (whose process id is the one
// in its task record) or the calling process as such (-1 and our own pid).
// Re-entry under the identity that owns the section only deepens the nesting.
// It is recognised only when the process that really holds the mutex (pid and
// start time in the sync object) is the caller, so a process that reuses the
// pid of a dead owner is never taken for it.
//
// When the holder was killed inside, the next entry gets the mutex as
// abandoned: the owner fields are reset before the new owner is recorded, a
// lock hand-off that it was making is completed, and the dead process's
// tasks are unregistered on its behalf.
//
// Events set inside the section wait until it is left (the woken task would
// otherwise block on the section at once). The mutex is tried a bounded,
// adaptive number of times before a sleeping lock, when spinning may pay.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/kx_int.h"
#include "platform/os/kxos.h"

kproc* kx_task(int tid) {
  kgd* h = kx_g.hdr;
  if (!h || tid < 0) return nullptr;
  uint32_t inst = (static_cast<uint32_t>(tid) >> 8) & 0xFF, slot = static_cast<uint32_t>(tid) & 0xFF;
  if (inst >= h->ninst || slot >= KX_NSLOTS) return nullptr;
  kinst* k = kx_kinst();
  return k ? &k[inst].procs[slot] : nullptr;
}

namespace {

// Events to set when the section is left (see kx_defer_wake).
constexpr int kMaxDeferred = 8;
uint32_t* g_deferred[kMaxDeferred];
int g_ndeferred = 0;

// Trylock rounds before sleeping on the section's mutex.
kx_spin_bound g_crit_spin = {64, 8, 1024};

// Longest single sleep on the section's mutex: a process that has been
// interrupted (kx_set_interrupt), or whose check (kx_set_crit_check) says
// so, gives up after it, so that a holder that does not run (stopped inside
// the section) cannot keep it from its stop.
constexpr uint32_t kCritPieceMs = 200;
int (*g_crit_check)(void) = nullptr;

void set_deferred() {
  int n = g_ndeferred;
  g_ndeferred = 0;
  for (int i = 0; i < n; ++i) kxos_event_set(g_deferred[i]);
}

// Locks the section's mutex: trylock, a bounded spin of trylocks when it
// may pay, then the sleeping lock, in pieces after each of which an
// interrupted process, or one whose check says so, gives up (EINTR).
int lock_crit(pthread_mutex_t* m) {
  int r = kxos_mutex_trylock(m);
  if (r != EBUSY) return r;
  if (kx_spin_allowed()) {
    for (uint32_t i = 0; i < g_crit_spin.rounds; ++i) {
      kxos_cpu_relax();
      r = kxos_mutex_trylock(m);
      if (r != EBUSY) {
        kx_spin_won(&g_crit_spin);
        return r;
      }
    }
    kx_spin_lost(&g_crit_spin);
  }
  // A check, when named, alone decides, also before the first sleep: the
  // program bounds its waits itself.
  if (g_crit_check && g_crit_check() != 0) return EINTR;
  for (;;) {
    r = kxos_mutex_timedlock(m, kCritPieceMs);
    if (r != ETIMEDOUT) return r;
    if (g_crit_check ? g_crit_check() != 0 : kx_interrupted != 0) return EINTR;
  }
}

}  // namespace

void kx_set_crit_check(int (*give_up)(void)) { g_crit_check = give_up; }

bool kx_spin_allowed(void) {
  kgd* h = kx_g.hdr;
  int cpus = kxos_cpu_count();
  if (!h || cpus < 2) return false;
  kinst* k = kx_kinst();
  if (!k) return false;
  int tasks = 0;
  for (uint32_t i = 0; i < h->ninst; ++i)
    if (k[i].in_use == 1) tasks += __builtin_popcount(k[i].active);
  return tasks <= cpus;
}

void kx_defer_wake(uint32_t* event) {
  kgd* h = kx_g.hdr;
  kx_sync* s = kx_g.sync;
  bool inside = h && s && h->crit_depth > 0 && s->crit_holder_pid == static_cast<uint32_t>(kxos_self_pid());
  if (!inside || g_ndeferred == kMaxDeferred) {
    kxos_event_set(event);
    return;
  }
  for (int i = 0; i < g_ndeferred; ++i)
    if (g_deferred[i] == event) return;
  g_deferred[g_ndeferred++] = event;
}

static void record_failure(int tid, uint32_t pid, int code) {
  kgd* h = kx_g.hdr;
  if (h->fail_code != 0) return;
  h->fail_code = static_cast<uint32_t>(code);
  h->fail_tid = tid;
  h->fail_pid = pid;
  h->fail_tick = kxos_tick_ms();
}

int kx_crit_enter(int tid) {
  kgd* h = kx_g.hdr;
  kx_sync* s = kx_g.sync;
  if (!h) return -1;
  tid = tid < 0 ? -1 : (tid & 0xFFFF);
  kproc* task = tid >= 0 ? kx_task(tid) : nullptr;
  if (tid >= 0 && !task) return -1;
  uint32_t pid = task ? task->pid : static_cast<uint32_t>(kxos_self_pid());
  uint32_t me = static_cast<uint32_t>(kxos_self_pid());
  uint64_t start = kxos_self_start();
  // The holder is recorded by pid and start time: one recorded without its
  // start time could never be matched, so never ended nor cleaned up after.
  if (start == 0) {
    if (task) task->err = KX_EMUTEX;
    return -1;
  }
  if (s && h->crit_tid == tid && h->crit_pid == pid && h->crit_depth > 0 && s->crit_holder_pid == me &&
      s->crit_holder_start == start) {
    ++h->crit_depth;
    return 0;
  }
  int r = s ? lock_crit(&s->crit) : -1;
  if (r == EINTR) {  // interrupted while another process held it: no failure of the section
    if (task) task->err = KX_ETERM;
    return KX_CRIT_INTERRUPTED;
  }
  if (r != 0 && r != 1) {
    record_failure(tid, pid, r);
    if (task) task->err = KX_EMUTEX;
    return -1;
  }
  KX_STOP_POINT(KX_SP_CRIT_LOCK);
  uint32_t dead_pid = 0;
  uint64_t dead_start = 0;
  if (r == 1) {  // the holder died inside: nothing it owned counts any more
    dead_pid = s->crit_holder_pid;
    dead_start = s->crit_holder_start;
    h->crit_tid = -1;
    h->crit_pid = 0;
    h->crit_depth = 0;
  }
  s->crit_holder_pid = me;
  s->crit_holder_start = start;
  h->crit_tid = tid;
  h->crit_pid = pid;
  ++h->crit_count;
  unsigned char* htid = static_cast<unsigned char*>(kx_hdr_table(h->a_hist_tid, 2u * h->hist_size));
  unsigned char* hpid = static_cast<unsigned char*>(kx_hdr_table(h->a_hist_pid, 4u * h->hist_size));
  if (htid && hpid && h->hist_size) {
    // The history arrays need not be aligned: store bytewise.
    uint32_t i = h->hist_next;
    if (i >= h->hist_size) i = 0;
    int16_t t16 = static_cast<int16_t>(tid);
    memcpy(htid + 2 * i, &t16, 2);
    memcpy(hpid + 4 * i, &pid, 4);
    h->hist_next = i + 1 < h->hist_size ? i + 1 : 0;
    ++h->hist_count;
  }
  h->crit_depth = 1;
  // A hand-off it was making is completed; its tasks leave as its exit trap
  // would have made them (queue, lock).
  if (dead_pid) {
    kx_finish_hand_off();
    kx_reap_process(dead_pid, dead_start);
  }
  return 0;
}

void kx_crit_leave(int tid) {
  kgd* h = kx_g.hdr;
  kx_sync* s = kx_g.sync;
  if (!h || !s || h->crit_depth == 0) return;
  if (--h->crit_depth > 0) return;
  h->crit_tid = -1;
  h->crit_pid = 0;
  s->crit_holder_pid = 0;
  s->crit_holder_start = 0;
  KX_STOP_POINT(KX_SP_CRIT_UNLOCK);
  int r = kxos_mutex_unlock(&s->crit);
  if (r != 0) record_failure(tid < 0 ? -1 : (tid & 0xFFFF), static_cast<uint32_t>(kxos_self_pid()), r);
  set_deferred();
}
