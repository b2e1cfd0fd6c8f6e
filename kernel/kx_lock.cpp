// The database lock, the wait queue, waiting and wake-up.
//
// The lock holder (header lock_holder) and the wait queue (header queue_head,
// linked through the first field of the task records, highest priority
// first, arrival order among equals) change only inside the kernel critical
// section. A queued task sleeps on its slot's event in the sync object; the
// event is set only when the lock is handed to the task, and every wake-up is
// checked under the critical section (holder == self), so a stale set never
// counts.
//
//   free --kx_lock--> holder --kx_unlock (depth 1)--> free
//   kx_lock while held --> queued class 1 --hand-off--> holder
//   holder --kx_wait--> queued class 2-4 --wake--> class 1 --hand-off--> holder
//
// The hand-off names the new holder before it takes it out of the queue, so
// that a process killed half-way leaves a state that the next entry of the
// section completes. A blocked task first looks at its event for a bounded,
// adaptive number of rounds (where spinning may pay) before it sleeps.
//
// No task ever sleeps forever behind a dead one: the sleep is cut into
// bounded pieces (a lock waiter's first one short), after each of which a
// lock waiter looks at the holder's process and, when it is gone, cleans up
// after it (which hands the lock on).
// A failed or interrupted sleep takes the task out of the queue before it
// returns, and a task that does not hold the lock afterwards has depth 0.
//
// Nor behind one that does not run. A task that a hand-off named the holder
// has not taken the lock until it has entered the section again (the sync
// object keeps it as `named`, with the tick of the hand-off). A lock waiter
// that looks around and finds such a holder stopped (state T or t), or still
// not there after kTakeBoundMs, passes it by: the task goes back into the
// queue at the head of its priority, marked passed, and the lock goes to the
// next waiter or comes free. Hand-offs skip a passed task until it runs
// again: its event is set, so its first look clears the mark, and the lock
// (with the wake-up that made it a lock waiter) comes to it in its turn.
// A holder that has taken the lock is never passed by: what it changes under
// the lock may be half done.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel/kx_int.h"
#include "platform/os/kxos.h"

volatile sig_atomic_t kx_interrupted = 0;
volatile sig_atomic_t kx_woken = 0;

namespace {

// Longest single sleep of a blocked task before it looks around.
constexpr uint32_t kRecheckMs = 200;

// The first sleep of a lock waiter is shorter: a holder that died inside a
// kernel call (killed, say) holds the lock until a waiter looks at it, and
// meanwhile every task of the database waits. Only a wait that lasts this
// long looks at the holder's process this early.
constexpr uint32_t kFirstRecheckMs = 10;

// A named holder that has not taken the lock this long after its hand-off
// is passed by even though it is not stopped.
constexpr uint32_t kTakeBoundMs = 1000;

// Rounds that a blocked task looks at its event before it sleeps.
kx_spin_bound g_event_spin = {256, 16, 4096};

kinst* inst_of(const kproc* p, int* slot) {
  int i;
  return kx_locate(p, &i, slot) ? &kx_kinst()[i] : nullptr;
}

// The instance records of the sync object (their `passed` masks), or null
// when the object is too short for the header's instances.
kx_sync_inst* inst_recs() {
  kx_sync* s = kx_g.sync;
  if (!s || s->ninst < kx_g.hdr->ninst || kx_g.sync_size < kx_sync_size(s->ninst)) return nullptr;
  return kx_sync_insts(s);
}

void clear_bits(const kproc* p, int cls) {
  int i, s;
  if (!kx_locate(p, &i, &s)) return;
  kinst* in = &kx_kinst()[i];
  in->queued &= ~(1u << s);
  if (cls >= 1 && cls <= 4) in->qmask[cls - 1] &= ~(1u << s);
  kx_sync_inst* a = inst_recs();
  if (a && a[i].passed) a[i].passed &= ~(1u << s);
}

// True when the task is a passed-by lock waiter (see the top).
bool is_passed(const kproc* p, const kx_sync_inst* a) {
  int i, s;
  return a && kx_locate(p, &i, &s) && ((a[i].passed >> s) & 1u);
}

// The queue link that follows `prev`: the header's queue head for null. The
// fields are unaligned in their packed records, so they are reached by name.
uint32_t next_of(const kproc* prev) {
  if (prev) return prev->link;
  return kx_g.hdr->queue_head;
}
void set_next(kproc* prev, uint32_t a) {
  if (prev)
    prev->link = a;
  else
    kx_g.hdr->queue_head = a;
}

// Bound on queue walks: no more records than slots exist.
uint32_t walk_limit() { return kx_g.hdr->ninst * KX_NSLOTS + 1; }

// The first queued task of class `cls`, left in the queue; queued tasks that
// are no longer active are dropped on the way. Passed-by lock waiters are
// skipped.
kproc* first_of(int cls) {
  kproc* prev = nullptr;
  // No instance has a waiter of the class: nothing to walk.
  const kinst* in = kx_kinst();
  uint32_t any = 0, passed = 0;
  for (uint32_t k = 0; in && k < kx_g.hdr->ninst; ++k) any |= in[k].qmask[cls - 1];
  if (!any) return nullptr;
  // Waiters there are: unless every one of them was passed by.
  const kx_sync_inst* a = cls == 1 ? inst_recs() : nullptr;
  if (a) {
    any = 0;
    for (uint32_t k = 0; k < kx_g.hdr->ninst; ++k) {
      any |= in[k].qmask[0] & ~a[k].passed;
      passed |= a[k].passed;
    }
    if (!any) return nullptr;
  }
  for (uint32_t n = walk_limit(); n > 0 && next_of(prev); --n) {
    kproc* p = kx_task_addr(next_of(prev));
    if (!p) {  // not a task record: cut the queue here rather than follow it
      set_next(prev, 0);
      break;
    }
    if (!(p->status & 2) || p->qclass == 0) {
      set_next(prev, p->link);
      clear_bits(p, p->qclass);
      p->link = 0;
      p->qclass = 0;
      continue;
    }
    if (p->qclass == cls && !(passed && is_passed(p, a))) return p;
    prev = p;
  }
  return nullptr;
}

// Into the queue in priority order: behind the tasks of its priority, or
// ahead of them with `ahead` (a passed-by waiter keeps its turn).
bool enqueue(kproc* p, int cls, bool ahead) {
  int s;
  kinst* in = inst_of(p, &s);
  if (!in) return false;
  p->qclass = static_cast<uint16_t>(cls);
  p->tick = kxos_tick_ms();
  in->queued |= 1u << s;
  in->qmask[cls - 1] |= 1u << s;
  kproc* prev = nullptr;
  for (uint32_t n = walk_limit(); n > 0 && next_of(prev); --n) {
    kproc* q = kx_task_addr(next_of(prev));
    if (!q) {
      set_next(prev, 0);
      break;
    }
    if (q->priority < p->priority || (ahead && q->priority == p->priority)) break;
    prev = q;
  }
  p->link = next_of(prev);
  set_next(prev, kx_addr(p));
  return true;
}

// The task has taken the lock that a hand-off named it the holder of.
inline void took(uint32_t self) {
  kx_sync* s = kx_g.sync;
  if (s && s->named == self) s->named = 0;
}

// Takes the new holder out of the queue (its wait time counted), once it is
// named in the header. Every step leaves a state that the next one, or
// finish_hand_off after a crash, completes.
void unqueue_holder(kproc* p, uint32_t now) {
  kx_queue_remove(p);
  p->counters[9] += now - p->tick;
}

kx_sync_slot* rec_of(const kproc* p) {
  int i, s;
  return kx_locate(p, &i, &s) ? kx_slot_rec(i, s) : nullptr;
}

// Passes by a living holder that a hand-off named but that has not taken the
// lock, when its process is stopped or the bound has run out since (see the
// top). True when it did.
bool pass_stalled(kproc* hp) {
  kx_sync* s = kx_g.sync;
  const uint32_t held = kx_addr(hp);
  if (!s || s->named != held) return false;
  const kx_sync_slot* r = rec_of(hp);
  const bool late = kxos_tick_ms() - s->named_tick >= kTakeBoundMs;
  if (!late && !(r && kxos_proc_stopped(static_cast<pid_t>(r->pid), r->start))) return false;
  int i, slot;
  kx_sync_inst* a = inst_recs();
  if (!a || !kx_locate(hp, &i, &slot)) return false;
  s->named = 0;
  if (hp->qclass == 0) enqueue(hp, 1, true);
  a[i].passed |= 1u << slot;
  kx_g.hdr->lock_holder = 0;
  kx_hand_on();
  kx_wake_event(hp);  // its first look when it runs clears the mark
  return true;
}

// A holder that no look can judge alive or dead, said once per holder (its
// pid and start time) by each waiting process: what it waits for, and why
// it cannot tell. Filled inside the section, written to the console once
// the section is left (say_unjudged).
struct Unjudged {
  uint32_t pid;
  uint64_t start;
  bool pending;
  char line[320];
};
Unjudged g_unjudged = {0, 0, false, {0}};

// Why a look that proves nothing failed, in words.
void unseen_words(const KxosUnseen& why, uint64_t start, char* out, size_t size) {
  if (start == 0)
    snprintf(out, size, "its start time is not recorded");
  else if (why.look_err == EACCES || why.look_err == EPERM)
    snprintf(out, size, "its /proc entry refuses the look (%s)", why.look_err == EACCES ? "EACCES" : "EPERM");
  else if (why.look_err == ENOENT && why.kill_err == EPERM)
    snprintf(out, size, "its pid is not ours to see: /proc hides it and kill(pid, 0) gives EPERM");
  else if (why.look_err == ENOENT && why.kill_err == 0)
    snprintf(out, size, "/proc does not show it, yet its pid is taken (a /proc of another pid namespace?)");
  else if (why.look_err == EMFILE || why.look_err == ENFILE)
    snprintf(out, size, "no descriptor is free for the look");
  else if (why.look_err != 0)
    snprintf(out, size, "the look at /proc fails (%s)", strerror(why.look_err));
  else
    snprintf(out, size, "the look at /proc shows nothing that tells");
}

// The lock holder hp, whose record is r, as a waiter judges it: gone (the
// caller cleans up after it) or not. Where the look proves nothing, the
// holder counts as alive, and a waiter notes once what it waits for.
bool holder_gone(const kproc* hp, const kx_sync_slot* r, bool waiting) {
  if (!r || r->pid == 0) return true;
  KxosUnseen why;
  const int life = kxos_proc_life_why(static_cast<pid_t>(r->pid), r->start, &why);
  if (life == KXOS_GONE) return true;
  if (life == KXOS_UNSEEN && waiting && (g_unjudged.pid != r->pid || g_unjudged.start != r->start)) {
    char words[120];
    unseen_words(why, r->start, words, sizeof words);
    g_unjudged.pid = r->pid;
    g_unjudged.start = r->start;
    g_unjudged.pending = true;
    snprintf(g_unjudged.line, sizeof g_unjudged.line,
             "KER: Task %.32s (pid %u) holds the database lock and cannot be judged alive or dead (%s): "
             "waiting until it lets go\n",
             hp->name, r->pid, words);
  }
  return false;
}

// Outside the section: writes the note of an unjudged holder, once.
void say_unjudged(void) {
  if (!g_unjudged.pending) return;
  g_unjudged.pending = false;
  kx_console(g_unjudged.line);
}

// Cleans up after the lock holder when its process is gone, and gives a lock
// that is free to the first lock waiter. `waiting`: called by a lock waiter
// between its sleeps, which names a holder that no look can judge.
void check_holder(bool waiting) {
  kgd* h = kx_g.hdr;
  uint32_t held = h->lock_holder;
  if (!held) {
    kx_hand_on();
    return;
  }
  kproc* hp = kx_task_addr(held);
  if (hp && !holder_gone(hp, rec_of(hp), waiting)) {
    pass_stalled(hp);
    return;
  }
  kx_sync_slot* r = hp ? rec_of(hp) : nullptr;
  if (r && r->pid) kx_reap_process(r->pid, r->start);  // hands the lock on
  if (h->lock_holder == held) {  // no process to clean up after: free it here
    if (hp) hp->lock_depth = 0;
    kx_hand_on();
  }
}

// Called inside the critical section with the task queued: leaves it, sleeps
// until the lock is handed to the task, enters again. 0: the task holds the
// lock and is inside the section. -1: the section is left, the task is out
// of the queue, holds no lock, and its error number tells (KX_EMUTEX when
// the section could not be entered, KX_ETERM interrupted, KX_ENOTASK taken
// out of the queue by somebody else, unchanged when the sleep itself failed).
int block(int tid, kproc* p) {
  kgd* h = kx_g.hdr;
  kx_sync_slot* r = rec_of(p);
  uint32_t self = kx_addr(p);
  bool spin = r && kx_spin_allowed();
  bool first = true;
  kx_crit_leave(tid);
  for (;;) {
    int e;
    if (kx_interrupted || (kx_woken && p->qclass >= 2)) {
      e = EINTR;  // the section decides below what ends the wait
    } else if (!r) {
      e = EINVAL;
    } else if (spin && kxos_event_spin(&r->event, g_event_spin.rounds)) {
      kx_spin_won(&g_event_spin);
      e = 0;
    } else {
      if (spin) kx_spin_lost(&g_event_spin);
      e = kxos_event_timedwait(&r->event, first && p->qclass == 1 ? kFirstRecheckMs : kRecheckMs);
      first = false;
    }
    spin = false;  // once per wait: a later round follows a sleep
    if (kx_crit_enter(tid) != 0) {
      p->lock_depth = 0;
      return -1;
    }
    if (h->lock_holder == self) {
      if (p->qclass) unqueue_holder(p, kxos_tick_ms());  // a hand-off cut short by a crash
      took(self);
      if (r) kxos_event_reset(&r->event);  // nobody sets it again before we queue again
      return 0;
    }
    bool fail = false;
    if (!(p->status & 2)) {
      p->err = KX_ENOTASK;  // taken out of the queue (instance left, task unregistered)
      fail = true;
    } else if (p->qclass == 0) {
      // Active, yet neither queued nor holder: a hand-off to this task was
      // cut short. Queue for the lock again; a free lock comes at once.
      kx_queue_insert(p, 1);
      check_holder(true);
      if (h->lock_holder == self) {
        took(self);
        if (r) kxos_event_reset(&r->event);
        return 0;
      }
    } else if (e == EINTR && kx_interrupted) {
      kx_queue_remove(p);
      p->err = KX_ETERM;
      fail = true;
    } else if (kx_woken && p->qclass >= 2) {
      // A wake-up from the process's own signal handler ends a wait for a
      // change or a wake-up (never a wait for the lock), once.
      kx_woken = 0;
      kx_queue_remove(p);
      p->err = KX_ENOCHANGE;
      fail = true;
    } else if (e != 0 && e != EINTR && e != ETIMEDOUT) {
      kx_queue_remove(p);
      fail = true;
    } else if (p->qclass == 1) {
      // The class masks let hand-offs skip the queue walk: make sure that
      // ours is marked, whatever a process killed on the way left. A task
      // that was passed by runs again: hand-offs may name it once more.
      int i, s;
      if (kx_locate(p, &i, &s)) {
        kinst* in = &kx_kinst()[i];
        in->queued |= 1u << s;
        in->qmask[0] |= 1u << s;
        kx_sync_inst* a = inst_recs();
        if (a) a[i].passed &= ~(1u << s);
      }
      check_holder(true);
      if (h->lock_holder == self) {
        took(self);
        if (r) kxos_event_reset(&r->event);
        return 0;
      }
    }
    if (fail) {
      p->lock_depth = 0;
      kx_crit_leave(tid);
      return -1;
    }
    kx_crit_leave(tid);
    say_unjudged();
  }
}

// Inside the critical section, the task having just been given the lock:
// grant tick, missing segments, leave. 0, or -1 with KX_ENOMEM when a segment
// cannot be mapped (the lock is handed on first).
int grant(int tid, kproc* p) {
  kgd* h = kx_g.hdr;
  took(kx_addr(p));
  p->tick = kxos_tick_ms();
  h->lock_tick = p->tick;
  if (kx_map_missing(p) != 0) {
    kx_hand_on();
    p->lock_depth = 0;
    p->err = KX_ENOMEM;
    kx_crit_leave(tid);
    return -1;
  }
  p->lock_depth = 1;
  kx_crit_leave(tid);
  return 0;
}

}  // namespace

void kx_queue_insert(kproc* p, int cls) {
  if (enqueue(p, cls, false)) ++p->counters[8];
}

void kx_queue_remove(kproc* p) {
  uint32_t self = kx_addr(p);
  kproc* prev = nullptr;
  for (uint32_t n = walk_limit(); n > 0 && next_of(prev); --n) {
    if (next_of(prev) == self) {
      set_next(prev, p->link);
      break;
    }
    kproc* q = kx_task_addr(next_of(prev));
    if (!q) break;
    prev = q;
  }
  clear_bits(p, p->qclass);
  p->link = 0;
  p->qclass = 0;
}

void kx_wake_event(const kproc* p) {
  kx_sync_slot* r = rec_of(p);
  if (r) kx_defer_wake(&r->event);
}

#ifdef KX_TEST_HOOKS
void (*kx_test_point)(int where) = nullptr;
#endif

// The hand-off names the new holder in the header before it takes it out of
// the queue: a process that dies between the two steps leaves a holder that
// is still queued, and kx_finish_hand_off (run by the next entry of the
// abandoned critical section) or the holder itself completes the step.
void kx_hand_on(void) {
  kgd* h = kx_g.hdr;
  kproc* n = first_of(1);
  kx_sync* s = kx_g.sync;
  const uint32_t now = n ? kxos_tick_ms() : 0;
  if (s) {  // named before the header names it: a crash leaves no false `named`
    s->named = n ? kx_addr(n) : 0;
    s->named_tick = now;
  }
  h->lock_holder = n ? kx_addr(n) : 0;
  if (!n) return;
  KX_TEST_POINT(KX_TP_HOLDER_NAMED);
  unqueue_holder(n, now);
  KX_TEST_POINT(KX_TP_HOLDER_UNQUEUED);
  kx_wake_event(n);
}

void kx_finish_hand_off(void) {
  kproc* n = kx_task_addr(kx_g.hdr->lock_holder);
  if (!n) return;
  if (n->qclass) unqueue_holder(n, kxos_tick_ms());
  kx_wake_event(n);  // a wake-up that the dead process did not give; a stale one never counts
}

int kx_wake_slots(int inst, uint32_t mask, int reason) {
  static const int kClasses[5][3] = {{0, 0, 0}, {0, 0, 0}, {2, 4, 0}, {3, 4, 0}, {4, 2, 3}};
  kinst* in = &kx_kinst()[inst];
  if (reason < 2 || reason > 4) return 0;
  int count = 0;
  for (int s = 0; s < KX_NSLOTS; ++s) {
    uint32_t bit = 1u << s;
    if (!(mask & in->active & bit)) continue;
    kproc* p = &in->procs[s];
    for (int c : kClasses[reason]) {
      if (c == 0 || p->qclass != c) continue;
      in->qmask[c - 1] &= ~bit;
      in->qmask[0] |= bit;
      p->qclass = 1;
      ++count;
      break;
    }
  }
  if (count > 0 && !kx_g.hdr->lock_holder) kx_hand_on();
  return count;
}

namespace {

// Whether the section holder that the sync object records (`pid`) is the
// process of the thread `owner` that holds the section's mutex.
bool owner_recorded(pid_t owner, uint32_t pid) {
  if (pid == 0) return false;
  return static_cast<uint32_t>(owner) == pid || static_cast<uint32_t>(kxos_thread_process(owner)) == pid;
}

// The task that the process `pid` (started at `start`) has registered, or
// registered last: a process that leaves its slot inside the section still
// names its task.
kproc* task_of(uint32_t pid, uint64_t start) {
  kgd* h = kx_g.hdr;
  kinst* k = kx_kinst();
  if (!h || !k || pid == 0) return nullptr;
  kproc* last = nullptr;
  for (uint32_t i = 0; i < h->ninst; ++i)
    for (int slot = 0; slot < KX_NSLOTS; ++slot) {
      const kx_sync_slot* r = kx_slot_rec(static_cast<int>(i), slot);
      if (!r) continue;
      if (r->pid == pid && r->start == start) return &k[i].procs[slot];
      if (!last && r->last_pid == pid && r->last_start == start) last = &k[i].procs[slot];
    }
  return last;
}

}  // namespace

extern "C" {

void kx_set_interrupt(void) { kx_interrupted = 1; }

void kx_set_wake(void) { kx_woken = 1; }

uint32_t kx_holder_pid(int* tid, char* name) { return kx_holder_what(tid, name, nullptr, nullptr); }

uint32_t kx_holder(int* tid, char* name, uint64_t* start) { return kx_holder_what(tid, name, start, nullptr); }

uint32_t kx_holder_what(int* tid, char* name, uint64_t* start, int* what) {
  if (tid) *tid = -1;
  if (name) name[0] = 0;
  if (start) *start = 0;
  if (what) *what = KX_HELD_NONE;
  kgd* h = kx_g.hdr;
  kx_sync* s = kx_g.sync;
  if (!h || !s) return 0;
  // Each word is read once; they may change under us.
  const pid_t owner = kxos_mutex_owner(&s->crit);
  uint32_t pid = __atomic_load_n(&s->crit_holder_pid, __ATOMIC_ACQUIRE);
  kproc* p = nullptr;
  if (owner != 0 && !owner_recorded(owner, pid)) {
    // The section's mutex is held by a process that has not recorded itself
    // yet (it has just taken the mutex) or no longer (it is letting it go):
    // the mutex names its thread, and the thread its process. Where that
    // look fails the thread id is all there is: it is given with start time
    // 0, which matches no process, so that nobody takes a thread id (of
    // another process, or of a thread that has ended) for the holder.
    const pid_t proc = kxos_thread_process(owner);
    pid = static_cast<uint32_t>(proc != 0 ? proc : owner);
    const uint64_t st = proc != 0 ? kxos_proc_start(proc) : 0;
    if (start) *start = st;
    if (what) *what = KX_HELD_SECTION;
    p = st != 0 ? task_of(pid, st) : nullptr;
  } else if (pid != 0) {
    const uint64_t st = __atomic_load_n(&s->crit_holder_start, __ATOMIC_ACQUIRE);
    if (start) *start = st;
    if (what) *what = KX_HELD_SECTION;
    int t = h->crit_tid;
    // A process that entered the section as such (task id -1) is named by
    // the task it registered, found by its pid and start time.
    p = t >= 0 ? kx_task(t) : task_of(pid, st);
  } else {
    const uint32_t held = h->lock_holder;
    if (held == 0 || held == __atomic_load_n(&s->named, __ATOMIC_ACQUIRE)) return 0;
    p = kx_task_addr(held);
    if (what) *what = KX_HELD_LOCK;
  }
  int i, slot;
  if (!p || !kx_locate(p, &i, &slot)) return pid;
  if (tid) *tid = (i << 8) | slot;
  if (name) {
    memcpy(name, p->name, sizeof p->name);
    name[sizeof p->name] = 0;
  }
  if (pid == 0) {
    const kx_sync_slot* r = kx_slot_rec(i, slot);
    pid = r ? __atomic_load_n(&r->pid, __ATOMIC_ACQUIRE) : 0;
    if (start && r && pid) *start = __atomic_load_n(&r->start, __ATOMIC_ACQUIRE);
  }
  return pid;
}

int kx_lock(int tid) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  return kx_lock_task(tid, p);
}

int kx_unlock(int tid) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  return kx_unlock_task(tid, p);
}

}  // extern "C"

int kx_lock_task(int tid, kproc* p) {
  if (p->qclass) {
    p->err = KX_EQUEUED;
    return -1;
  }
  if (p->lock_depth > 0) {
    ++p->lock_depth;
    return 0;
  }
  if (kx_crit_enter(tid) != 0) return -1;
  kgd* h = kx_g.hdr;
  ++p->counters[5];
  if (h->lock_holder != 0 && h->lock_holder != kx_addr(p)) {
    kx_queue_insert(p, 1);
    if (block(tid, p) != 0) return -1;
  }
  h->lock_holder = kx_addr(p);
  return grant(tid, p);
}

extern "C" {

int kx_lock_nowait(int tid) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if (p->qclass) {
    p->err = KX_EQUEUED;
    return -1;
  }
  if (p->lock_depth > 0) {
    ++p->lock_depth;
    return 0;
  }
  if (kx_crit_enter(tid) != 0) return -1;
  kgd* h = kx_g.hdr;
  if (h->lock_holder != 0 && h->lock_holder != kx_addr(p)) {
    check_holder(false);  // a dead holder is cleaned up after, and the lock may come free
    if (h->lock_holder != 0) {
      kx_crit_leave(tid);
      return -1;
    }
  }
  h->lock_holder = kx_addr(p);
  ++p->counters[5];
  return grant(tid, p);
}

}  // extern "C"

int kx_unlock_task(int tid, kproc* p) {
  if (p->lock_depth == 0) {
    p->err = KX_ENOTLOCKED;
    return -1;
  }
  if (--p->lock_depth > 0) return 0;
  if (kx_crit_enter(tid) != 0) {
    p->lock_depth = 1;
    return -1;
  }
  kgd* h = kx_g.hdr;
  if (h->lock_holder == kx_addr(p)) {
    p->counters[6] += kxos_tick_ms() - p->tick;
    kx_hand_on();
  }
  int rc = 0;
  if (p->status & 8) {
    p->status = static_cast<uint16_t>(p->status & ~8u);
    p->err = KX_ELOCKLOST;
    rc = -1;
  }
  kx_crit_leave(tid);
  return rc;
}

namespace {

// kx_wait of `mode`; with a list, the caller's wait bits of its tags are set
// inside the critical section before the task queues and cleared inside it
// when the wait ends, so that every writer of wait words (these, and the
// clean-up after a task that is gone) runs inside the section.
int wait_marked(int tid, int mode, const uint32_t* ids, int count) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if (mode < 1 || mode > 3) {
    p->err = KX_EINVAL;
    return -1;
  }
  if (p->qclass) {
    p->err = KX_EWAITING;
    return -1;
  }
  if (kx_crit_enter(tid) != 0) return -1;
  kgd* h = kx_g.hdr;
  uint32_t sig = p->sig_pending & p->sig_enabled;
  if (!sig) {
    // Marked while the lock is still ours, so that no write of a tag falls
    // between the caller's look at its change bits and the marks. The slot
    // keeps the tags, so that a clean-up after the task (killed while it
    // waits) clears its bits in them alone.
    const kx_sync_slot* rec = kx_slot_rec((tid >> 8) & 0xFF, tid & 0xFF);
    const uint32_t tenure = rec ? rec->tenure : 0;
    const uint32_t from = ids ? kx_marks_add(tid, ids, count, false) : 0;
    if (ids) kx_wait_bits(tid, p, ids, count, true);
    if (h->lock_holder == kx_addr(p)) {
      p->counters[6] += kxos_tick_ms() - p->tick;
      kx_hand_on();
    }
    ++p->counters[7];
    kx_queue_insert(p, mode + 1);
    if (block(tid, p) != 0) {
      if (ids && kx_crit_enter(tid) == 0) {
        // A slot cleaned up meanwhile had its bits cleared already, and may
        // have a new task whose bits are not ours to clear.
        int16_t e = p->err;
        if ((!rec || rec->tenure == tenure) && kx_map_missing(p) == 0) {
          kx_wait_bits(tid, p, ids, count, false);
          kx_marks_drop(tid, from, tenure);
        }
        kx_crit_leave(tid);
        p->err = e;
      }
      return -1;
    }
    p->tick = kxos_tick_ms();
    h->lock_tick = p->tick;
    // The storage may have moved into segments mapped here only now.
    if (kx_map_missing(p) != 0) {
      kx_hand_on();
      p->lock_depth = 0;
      p->err = KX_ENOMEM;
      kx_crit_leave(tid);
      return -1;
    }
    if (ids) {
      kx_wait_bits(tid, p, ids, count, false);
      kx_marks_drop(tid, from, tenure);
    }
    // A task that did not hold the lock when it began to wait does not keep
    // it: left at depth 0 it would hold the lock without knowing.
    if (p->lock_depth == 0) kx_hand_on();
    sig = p->sig_pending & p->sig_enabled;
  }
  kx_crit_leave(tid);
  if (!sig) return 0;
  p->err = (sig & (1u << KX_SIG_TERM)) ? KX_ETERM : KX_ESIGNAL;
  return -1;
}

}  // namespace

int kx_wait_marked(int tid, const uint32_t* ids, int count) { return wait_marked(tid, 1, ids, count); }

extern "C" {

int kx_wait(int tid, int mode) { return wait_marked(tid, mode, nullptr, 0); }

int kx_wakeup(int tid, const uint32_t* mask, int mode) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if (!mask || mode < 1 || mode > 3) {
    p->err = KX_EINVAL;
    return -1;
  }
  if (kx_crit_enter(tid) != 0) return -1;
  int n = kx_wake_slots((tid >> 8) & 0xFF, *mask, mode + 1);
  kx_crit_leave(tid);
  if (n == 0) {
    p->err = KX_ENOWAKE;
    return -1;
  }
  return 0;
}

int kx_wakeup_proc(int tid, const char* name, int mode) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  int target = name ? kx_name_to_id(tid, name) : -1;
  if (target < 0) {
    p->err = KX_ENOTARGET;
    return -1;
  }
  uint32_t mask = 1u << (target & 0xFF);
  return kx_wakeup(tid, &mask, mode);
}

}  // extern "C"
