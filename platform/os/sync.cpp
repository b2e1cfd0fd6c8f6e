// Robust process-shared mutexes and futex auto-reset events, both living in
// shared memory that every process maps.
//
// Event word: 0 not set, 1 set, 2 not set with a sleeper. A set stores 1 and
// issues the wake system call only when the word said that someone sleeps; a
// wait consumes a 1 (back to 0) or announces itself with 2 and sleeps. The
// futex is the shared kind (no private flag), so sleeper and setter may be
// different processes.
#include "platform/os/kxos.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <ctime>

int kxos_mutex_init(pthread_mutex_t* m) {
  pthread_mutexattr_t a;
  int r = pthread_mutexattr_init(&a);
  if (r) return r;
  if (!(r = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED)) &&
      !(r = pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST)) &&
      !(r = pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK)))
    r = pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  return r;
}

int kxos_mutex_lock(pthread_mutex_t* m) {
  int r = pthread_mutex_lock(m);
  if (r == 0) return 0;
  if (r == EOWNERDEAD) {
    // Its holder died inside: the mutex is ours, the caller repairs the data.
    r = pthread_mutex_consistent(m);
    return r == 0 ? 1 : r;
  }
  return r;
}

int kxos_mutex_trylock(pthread_mutex_t* m) {
  int r = pthread_mutex_trylock(m);
  if (r == EOWNERDEAD) {
    r = pthread_mutex_consistent(m);
    return r == 0 ? 1 : r;
  }
  return r;
}

int kxos_mutex_unlock(pthread_mutex_t* m) { return pthread_mutex_unlock(m); }

// A robust mutex keeps its holder's thread id in its lock word (the kernel's
// robust-futex protocol: the word is how the kernel finds the mutexes of a
// thread that dies), which glibc places first in pthread_mutex_t. The word
// is written by the same atomic operation that takes or frees the mutex, so
// it names the holder at every instant it holds it.
static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0, "robust mutex: the lock word comes first");
pid_t kxos_mutex_owner(const pthread_mutex_t* m) {
  const int word = __atomic_load_n(reinterpret_cast<const int*>(m), __ATOMIC_ACQUIRE);
  return static_cast<pid_t>(word & FUTEX_TID_MASK);
}

void kxos_cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

int kxos_cpu_count(void) {
  static int count = 0;
  if (count == 0) {
    cpu_set_t set;
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    count = n > 0 ? n : 1;
  }
  return count;
}

bool kxos_event_spin(uint32_t* w, uint32_t rounds) {
  for (uint32_t i = 0; i < rounds; ++i) {
    if (__atomic_load_n(w, __ATOMIC_RELAXED) == 1) {
      uint32_t v = 1;
      if (__atomic_compare_exchange_n(w, &v, 0u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return true;
    }
    kxos_cpu_relax();
  }
  return false;
}

static long futex(uint32_t* w, int op, uint32_t val, const timespec* ts) {
  return syscall(SYS_futex, w, op, val, ts, nullptr, 0);
}

void kxos_event_set(uint32_t* w) {
  uint32_t old = __atomic_exchange_n(w, 1u, __ATOMIC_SEQ_CST);
  if (old == 2) futex(w, FUTEX_WAKE, INT_MAX, nullptr);
}

// One sleep on the word: 0 consumed a set event, otherwise the errno that
// ended the sleep (EINTR, ETIMEDOUT) or that the system call gave.
static int event_sleep(uint32_t* w, const timespec* ts) {
  for (;;) {
    uint32_t v = 1;
    if (__atomic_compare_exchange_n(w, &v, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return 0;
    if (v == 0) {
      if (!__atomic_compare_exchange_n(w, &v, 2u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        continue;  // it changed under us: look again
    }
    // A sleep with a time limit is never restarted after a signal handler
    // ran, whatever its SA_RESTART flag: EINTR reaches the caller.
    if (futex(w, FUTEX_WAIT, 2, ts) != 0 && errno != EAGAIN) {
      if (errno == EINTR || errno == ETIMEDOUT) {
        int e = errno;
        v = 1;  // a set that arrived meanwhile still counts
        if (__atomic_compare_exchange_n(w, &v, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return 0;
        return e;
      }
      return errno;
    }
    if (ts) {
      // Woken or the word changed: consume a set, otherwise report a short
      // sleep as a time-out so that the caller looks around and sleeps again.
      v = 1;
      if (__atomic_compare_exchange_n(w, &v, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return 0;
      return ETIMEDOUT;
    }
  }
}

int kxos_event_wait(uint32_t* w) { return event_sleep(w, nullptr); }

int kxos_event_timedwait(uint32_t* w, uint32_t ms) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000u);
  ts.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
  return event_sleep(w, &ts);
}

void kxos_event_reset(uint32_t* w) {
  uint32_t v = 1;
  __atomic_compare_exchange_n(w, &v, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
