// The stop guard (see rtmguard.h). The guard sleeps on its socket through
// the stop wait, then looks at the holder every kLookMs until the manager
// closes its end. For each holder it ends it writes the byte kEnded to the
// socket, for one it cannot end kNotEnded (once: that holder is not tried
// again); rtm_check_guard and rtm_unguard_stop count them.
#include "runtime/rtmguard.h"

#include <errno.h>
#include <stdio.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/msg/fmt.h"
#include "kernel/kx.h"
#include "platform/os/kxos.h"
#include "runtime/rtmlib.h"

namespace {

// Pause between two looks at the holder once the stop wait is over.
constexpr int kLookMs = 100;
// What the guard tells the manager of a stopped holder.
constexpr char kEnded = 1, kNotEnded = 2;
// The holders that one guard could not end, which it does not try again.
constexpr int kMaxRefused = 8;

int64_t mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sleeps on the socket for up to `ms`: true when the manager closed it.
bool closed_within(int fd, int ms) {
  const int64_t deadline = mono_ms() + ms;
  for (;;) {
    int64_t left = deadline - mono_ms();
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r > 0) {
      char b[16];
      ssize_t n = read(fd, b, sizeof b);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    } else if (r == 0 || (r < 0 && errno != EINTR)) {
      if (mono_ms() >= deadline) return false;
    }
  }
}

// True when the holder `pid` (task id `tid`) is stopped. For a task the
// start time is the one the kernel recorded when it registered, so a reused
// pid is never taken for it. A process in the kernel's critical section
// without a task has no such record: its own start time is read, and
// end_holder, which names it by a pidfd opened before it looks at the holder
// again, never hits another process.
bool holder_stopped(pid_t pid, int tid, uint64_t* start) {
  uint32_t owner = 0;
  *start = 0;
  if (pid <= 0) return false;
  if (tid < 0) {
    *start = kxos_proc_start(pid);
  } else if (kx_last_owner(tid, &owner, start) != 0 || owner != static_cast<uint32_t>(pid)) {
    return false;
  }
  return kxos_proc_stopped(pid, *start);
}

enum HolderEnd { HOLDER_GONE, HOLDER_ENDED, HOLDER_NOT_ENDED };

// Ends the stopped holder `pid`, named by a pidfd that is checked against the
// holder after it was opened (so that a reused pid is never hit):
// HOLDER_ENDED, HOLDER_NOT_ENDED when the forced end failed (said by it),
// HOLDER_GONE when it no longer is a stopped holder.
HolderEnd end_holder(pid_t pid, const char* name) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return HOLDER_GONE;
  HolderEnd result = HOLDER_GONE;
  int tid = -1;
  uint64_t start = 0;
  if (static_cast<pid_t>(kx_holder_pid(&tid, nullptr)) == pid && holder_stopped(pid, tid, &start)) {
    char label[40];
    fmt_snprintf(label, sizeof label, "%s", name[0] ? name : "?");
    result = rtm_force_end(label, pid, fd, "holds the database lock while stopped") ? HOLDER_ENDED : HOLDER_NOT_ENDED;
  }
  close(fd);
  return result;
}

void tell(int fd, char what) {
  ssize_t n = send(fd, &what, 1, MSG_NOSIGNAL);
  (void)n;
}

[[noreturn]] void guard_main(int fd, int64_t wait_ms, pid_t manager) {
  signal(SIGINT, SIG_IGN);  // a terminal's interrupt is the manager's to take
  signal(SIGHUP, SIG_IGN);
  signal(SIGTERM, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  prctl(PR_SET_NAME, "rtm-stopguard", 0, 0, 0);
  if (closed_within(fd, static_cast<int>(wait_ms))) _exit(0);
  struct {
    pid_t pid;
    uint64_t start;
  } refused[kMaxRefused];
  int nrefused = 0;
  for (;;) {
    char name[33];
    int tid = -1;
    uint64_t start = 0;
    pid_t pid = static_cast<pid_t>(kx_holder_pid(&tid, name));
    if (pid != manager && holder_stopped(pid, tid, &start)) {
      bool tried = false;
      for (int i = 0; i < nrefused; ++i) tried = tried || (refused[i].pid == pid && refused[i].start == start);
      const HolderEnd end = tried ? HOLDER_GONE : end_holder(pid, name);
      if (end == HOLDER_ENDED) {
        tell(fd, kEnded);
      } else if (end == HOLDER_NOT_ENDED) {
        // Not ended (the signal refused, say): said once by the forced end,
        // and not tried again.
        if (nrefused < kMaxRefused) refused[nrefused++] = {pid, start};
        tell(fd, kNotEnded);
      }
    }
    if (closed_within(fd, kLookMs)) _exit(0);  // no exit handlers: the kernel state is the manager's
  }
}

// Forks the guard process with `wait_ms` of stop wait left.
int start_guard(RtmStopGuard* g, int64_t wait_ms) {
  g->pid = 0;
  g->fd = -1;
  pid_t manager = getpid();
  int fd;
  pid_t pid = rtm_fork_joined(&fd);
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only the manager may hold its other descriptors (the watchers' sockets
    // among them, whose end they wait for): the guard keeps its socket, the
    // standard ones and the log file.
    FILE* log = rtm_log_stream();
    const int log_fd = log ? fileno(log) : -1;
    const int most = static_cast<int>(sysconf(_SC_OPEN_MAX));
    for (int other = 3; other < (most > 0 && most < 65536 ? most : 65536); ++other)
      if (other != fd && other != log_fd) close(other);
    guard_main(fd, wait_ms < 0 ? 0 : wait_ms, manager);
  }
  g->pid = pid;
  g->fd = fd;
  g->start = kxos_proc_start(pid);
  return 0;
}

// Counts what the guard said; false when its socket is closed (the guard
// has ended). With `wait_ms`, waits that long for the first byte or the end.
bool read_guard(RtmStopGuard* g, int wait_ms) {
  for (;;) {
    struct pollfd p = {g->fd, POLLIN, 0};
    int r = poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return true;
    char b[16];
    ssize_t n = read(g->fd, b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      if (b[i] == kEnded) ++g->ended;
      else ++g->not_ended;
    }
    wait_ms = 0;
  }
}

// Kills the guard when it is stopped, and collects it.
void collect_guard(RtmStopGuard* g, bool kill_it) {
  if (kill_it) kill(g->pid, SIGKILL);  // ours and not collected: the pid names it
  close(g->fd);
  while (waitpid(g->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  g->pid = 0;
  g->fd = -1;
}

}  // namespace

int rtm_guard_stop(RtmStopGuard* g, int seconds) {
  g->ended = g->not_ended = 0;
  g->deadline_ms = mono_ms() + static_cast<int64_t>(seconds < 0 ? 0 : seconds) * 1000;
  return start_guard(g, g->deadline_ms - mono_ms());
}

int rtm_check_guard(RtmStopGuard* g) {
  if (g->pid <= 0) return g->not_ended;
  const bool open = read_guard(g, 0);
  siginfo_t si;
  memset(&si, 0, sizeof si);
  const bool ended = !open || (waitid(P_PID, static_cast<id_t>(g->pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                               si.si_pid == g->pid);
  const bool stopped = !ended && kxos_proc_stopped(g->pid, g->start);
  if (!ended && !stopped) return g->not_ended;
  // Gone, or stopped for good: a new guard takes its place, with what is
  // left of the stop wait, so that the stop never depends on one process.
  const pid_t old = g->pid;
  char how[80] = "is stopped: SIGKILL sent";
  if (ended) {
    // Its socket closes as it ends: the end is at hand, and read without
    // collecting it.
    memset(&si, 0, sizeof si);
    while (waitid(P_PID, static_cast<id_t>(old), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    RtmTaskEnd e = {};
    e.pid = old;
    e.by_signal = si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED;
    e.value = si.si_status;
    rtm_end_text(&e, how, sizeof how);
  }
  read_guard(g, 0);
  collect_guard(g, stopped);
  if (start_guard(g, g->deadline_ms - mono_ms()) != 0) {
    rtm_print("Stop guard (pid %ld) %s; no new one could be started\n", static_cast<long>(old), how);
    return g->not_ended;
  }
  rtm_print("Stop guard (pid %ld) %s; a new one runs as pid %ld\n", static_cast<long>(old), how,
            static_cast<long>(g->pid));
  return g->not_ended;
}

int rtm_unguard_stop(RtmStopGuard* g) {
  if (g->pid <= 0) return g->ended + g->not_ended;
  shutdown(g->fd, SHUT_WR);  // the guard sees its socket closed
  // The guard leaves at once unless it is ending a holder (bounded by the
  // forced end). A guard that is stopped never reads its socket's end: it
  // is killed, so that the manager's exit never waits on it.
  bool kill_it = false;
  while (read_guard(g, kLookMs)) {
    if (!kxos_proc_stopped(g->pid, g->start)) continue;
    rtm_print("Stop guard (pid %ld) is stopped and cannot leave: SIGKILL sent\n", static_cast<long>(g->pid));
    kill_it = true;
    break;
  }
  collect_guard(g, kill_it);
  return g->ended + g->not_ended;
}
