// Process liveness by pid plus start time, and the kernel clock. A pid alone
// may be reused by an unrelated process after the old one died; the start time
// from /proc/<pid>/stat tells them apart.
#include "platform/os/kxos.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Fields 3 (the state letter) and 22 (the start time) of a stat file of
// /proc (a process's or one of its threads'). The command name (field 2)
// may hold blanks and parentheses: fields are counted from the last ')'.
// 0 when the file cannot be read.
static char read_stat(const char* path, uint64_t* start) {
  char buf[1024];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  char* p = strrchr(buf, ')');
  if (!p) return 0;
  ++p;
  char state = 0;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (!*p) return 0;
    if (field == 3) {
      state = *p;
      if (!start) return state;
    }
    if (field == 22) {
      *start = strtoull(p, nullptr, 10);
      return state;
    }
    while (*p && *p != ' ') ++p;
  }
  return 0;
}

static bool ended_state(char state) { return state == 'Z' || state == 'X'; }

// The state of a process whose first thread has ended (its stat shows Z or
// X): a process lives while any of its threads lives, so the state of the
// first thread of /proc/<pid>/task that has not ended; 'Z' when every one
// has ended; 0 when the look failed anywhere (a thread's file that cannot
// be read may belong to a thread that lives, so it proves nothing).
static char live_thread_state(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* d = opendir(path);
  if (!d) return 0;
  char found = 'Z';
  errno = 0;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long tid = strtol(e->d_name, &end, 10);
    if (tid <= 0 || !end || *end) continue;  // "." and ".."
    char tpath[96];
    snprintf(tpath, sizeof tpath, "/proc/%d/task/%ld/stat", static_cast<int>(pid), tid);
    const char state = read_stat(tpath, nullptr);
    if (state == 0) {
      found = 0;
      break;
    }
    if (!ended_state(state)) {
      found = state;
      break;
    }
    errno = 0;
  }
  if (found == 'Z' && errno != 0) found = 0;  // the listing itself failed
  closedir(d);
  return found;
}

char kxos_proc_state(pid_t pid, uint64_t* start) {
  if (start) *start = 0;
  if (pid <= 0) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  uint64_t st = 0;
  char state = read_stat(path, &st);
  if (ended_state(state)) state = live_thread_state(pid);
  if (start) *start = st;
  return state;
}

// T: stopped by a signal (SIGSTOP, SIGTSTP, a terminal's job control);
// t: stopped by a debugger that traces it.
bool kxos_state_stopped(char state) { return state == 'T' || state == 't'; }

// A zombie (state Z, or X while it is being reaped) has ended: only its
// parent has not collected its status yet, so it counts as dead.
bool kxos_state_alive(char state) { return state != 0 && state != 'Z' && state != 'X'; }

uint64_t kxos_proc_start(pid_t pid) {
  if (pid <= 0) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  uint64_t start = 0;
  read_stat(path, &start);
  return start;
}

pid_t kxos_thread_process(pid_t tid) {
  if (tid <= 0) return 0;
  char path[64], buf[2048];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(tid));
  const int saved = errno;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
  if (fd >= 0) close(fd);
  errno = saved;
  if (n <= 0) return 0;
  buf[n] = 0;
  const char* at = strstr(buf, "\nTgid:");
  return at ? static_cast<pid_t>(strtol(at + 6, nullptr, 10)) : 0;
}

// The process id and start time of this process, cached: a system call per
// lock operation would cost more than the rest of it. A forked child drops
// the cache (pthread_atfork), so it never answers with its parent's values.
//
// Only a start time that was read is kept: a failed read (no descriptor
// free, no permission) answers 0 and the next call reads again. The kernel
// records the start time at attach, registration and entry of its critical
// section, and compares later answers with it to know its own records; it
// refuses those steps while the answer is 0, so no record holds 0 (which
// would match no process, and so a holder never proven alive or dead), and
// the kept answer never changes under a record.
static pid_t cached_pid = 0;
static uint64_t cached_start = 0;  // 0: not read yet, or the read failed

static void forget_self(void) {
  cached_pid = 0;
  __atomic_store_n(&cached_start, 0, __ATOMIC_RELAXED);
}

pid_t kxos_self_pid(void) {
  if (cached_pid == 0) {
    static bool hooked = false;
    if (!hooked) {
      pthread_atfork(nullptr, nullptr, forget_self);
      hooked = true;
    }
    cached_pid = getpid();
  }
  return cached_pid;
}

uint64_t kxos_self_start(void) {
  uint64_t start = __atomic_load_n(&cached_start, __ATOMIC_RELAXED);
  if (start == 0) {
    const int saved = errno;
    start = kxos_proc_start(kxos_self_pid());
    errno = saved;
    if (start != 0) __atomic_store_n(&cached_start, start, __ATOMIC_RELAXED);
  }
  return start;
}

// Not cached: a process that unshared a namespace has its children in it,
// and attaching is rare. stat() takes no descriptor, so a process out of
// descriptors still reads them. The calling thread's links: those of
// /proc/self are the first thread's, which are gone once it has ended
// while the process runs on in other threads.
int kxos_self_namespaces(KxosNamespaces* ns) {
  ns->pid_ns = ns->time_ns = 0;
  const int saved = errno;
  struct stat st;
  if (stat("/proc/thread-self/ns/pid", &st) != 0) return KXOS_ERR;
  ns->pid_ns = static_cast<uint64_t>(st.st_ino);
  if (stat("/proc/thread-self/ns/time", &st) == 0)
    ns->time_ns = static_cast<uint64_t>(st.st_ino);
  else if (errno != ENOENT)
    return KXOS_ERR;
  errno = saved;
  return KXOS_OK;
}

// Gone is proven two ways only: /proc shows the pid with another start time
// (another process has it) or every thread of it ended (a zombie), or the
// system says that no process has the pid (ESRCH). A process whose first
// thread ended lives on while another thread of it lives (kxos_proc_state
// looks at its threads then). A look that fails for any other reason (no
// descriptor left, no permission, a /proc that hides other users'
// processes, a thread's file that cannot be read) proves nothing: the
// process is taken to live.
int kxos_proc_life(pid_t pid, uint64_t start) { return kxos_proc_life_why(pid, start, nullptr); }

int kxos_proc_life_why(pid_t pid, uint64_t start, KxosUnseen* why) {
  if (why) why->look_err = why->kill_err = 0;
  if (pid <= 0) return KXOS_GONE;
  uint64_t now = 0;
  const int saved = errno;
  errno = 0;
  const char state = kxos_proc_state(pid, &now);
  const int look_err = state == 0 || now == 0 ? errno : 0;
  int life = KXOS_UNSEEN;
  int kill_err = -1;
  if (start != 0 && now != 0 && now != start) {
    life = KXOS_GONE;
  } else if (state != 0 && !kxos_state_alive(state)) {
    life = KXOS_GONE;
  } else if (state != 0 && start != 0 && now == start) {
    life = KXOS_LIVES;
  } else if (state == 0 && now == 0) {
    kill_err = kill(pid, 0) == 0 ? 0 : errno;
    if (kill_err == ESRCH) life = KXOS_GONE;
  }
  if (why && life == KXOS_UNSEEN) {
    why->look_err = look_err;
    why->kill_err = kill_err;
  }
  errno = saved;
  return life;
}

bool kxos_proc_alive(pid_t pid, uint64_t start) { return kxos_proc_life(pid, start) != KXOS_GONE; }

bool kxos_proc_stopped(pid_t pid, uint64_t start) {
  uint64_t now = 0;
  char state = kxos_proc_state(pid, &now);
  return start != 0 && now == start && kxos_state_stopped(state);
}

int64_t kxos_mono_ms(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t kxos_tick_ms(void) {
  // The coarse clock is read from the vDSO without touching the hardware
  // counter: several times cheaper, and still of millisecond grain (it
  // advances with the scheduler tick), which is all the kernel's ticks ask.
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}
