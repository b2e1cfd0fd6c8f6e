// The stop guard (see rtmguard.h). The guard sleeps on its socket through
// the stop wait, then looks at the holder every kLookMs until the manager
// closes its end. For each holder it ends it writes a report kEnded to the
// socket, for one it cannot end kNotEnded with the holder's pid and start
// time; rtm_check_guard and rtm_unguard_stop count them, and the manager
// keeps the holders not ended. Such a holder is tried and said once a stop,
// whatever their number: a guard keeps its own list, and a replacement
// guard, forked by the manager, starts with the manager's.
#include "runtime/rtmguard.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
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
// What the guard tells the manager of a stopped holder: a report of
// kReportSize bytes, the kind in the first, the holder's pid in bytes 4 to
// 7 and its start time in bytes 8 to 15 (this machine's byte order: the
// two ends are one program).
constexpr unsigned char kEnded = 1, kNotEnded = 2;
constexpr int kReportSize = 16;
static_assert(sizeof(RtmStopGuard{}.part) == kReportSize, "a report fits the part kept");

// True when the list names the process `pid` that started at `start`.
bool refused_before(const RtmStopGuard* g, pid_t pid, uint64_t start) {
  for (int i = 0; i < g->nrefused; ++i)
    if (g->refused[i].pid == pid && g->refused[i].start == start) return true;
  return false;
}

// Adds a holder to the list (once). When no room can be had, the holder is
// not kept: it may then be tried, and said, again.
void add_refused(RtmStopGuard* g, pid_t pid, uint64_t start) {
  if (refused_before(g, pid, start)) return;
  if (g->nrefused == g->refused_cap) {
    const int cap = g->refused_cap > 0 ? 2 * g->refused_cap : 8;
    void* more = realloc(g->refused, static_cast<size_t>(cap) * sizeof *g->refused);
    if (!more) return;
    g->refused = static_cast<RtmRefused*>(more);
    g->refused_cap = cap;
  }
  g->refused[g->nrefused++] = {pid, start};
}

// Sleeps on the socket for up to `ms`: true when the manager closed it.
bool closed_within(int fd, int ms) {
  const int64_t deadline = kxos_mono_ms() + ms;
  for (;;) {
    int64_t left = deadline - kxos_mono_ms();
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r > 0) {
      char b[16];
      ssize_t n = read(fd, b, sizeof b);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    } else if (r == 0 || (r < 0 && errno != EINTR)) {
      if (kxos_mono_ms() >= deadline) return false;
    }
  }
}

// True when the holder `pid` is stopped, named by the start time that the
// kernel keeps for it (kx_holder: the section holder's own, or the
// registration of the task that has taken the lock), so that a reused pid
// is never taken for it. Nothing here enters the kernel's critical section,
// which the stopped holder may hold.
bool holder_stopped(pid_t pid, uint64_t start) { return pid > 0 && start != 0 && kxos_proc_stopped(pid, start); }

void tell(int fd, unsigned char what, pid_t pid, uint64_t start) {
  unsigned char report[kReportSize] = {what};
  const uint32_t p = static_cast<uint32_t>(pid);
  memcpy(report + 4, &p, sizeof p);
  memcpy(report + 8, &start, sizeof start);
  ssize_t n = send(fd, report, sizeof report, MSG_NOSIGNAL);
  (void)n;
}

enum HolderEnd { HOLDER_GONE, HOLDER_ENDED, HOLDER_NOT_ENDED };

// Ends the stopped holder `pid` (start time `start`, task `name`, holding
// `what`: the lock or the kernel's critical section, each said as such),
// named by a pidfd that is checked against the holder after it was opened
// (so that a reused pid is never hit), and tells
// the manager (socket `report`): HOLDER_ENDED, HOLDER_NOT_ENDED when it
// could not be ended (said), HOLDER_GONE when it no longer is a stopped
// holder. A holder whose signals are refused (another user's process) is
// told before it is said: a guard that ends between the two leaves the
// manager knowing it, so that a replacement neither tries nor says it again.
//
// Where no pidfd can be had (a system without the call), the holder is named
// by its pid and start time, checked before each signal, as the manager
// ends its tasks then.
HolderEnd end_holder(int report, pid_t pid, uint64_t start, const char* name, int what) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 && errno == ESRCH) return HOLDER_GONE;
  HolderEnd result = HOLDER_GONE;
  uint64_t now_start = 0;
  int now_what = KX_HELD_NONE;
  if (static_cast<pid_t>(kx_holder_what(nullptr, nullptr, &now_start, &now_what)) == pid && now_start == start &&
      now_what == what && holder_stopped(pid, start)) {
    char label[40];
    fmt_snprintf(label, sizeof label, "%s", name[0] ? name : "?");
    const char* why = what == KX_HELD_SECTION ? "holds the kernel's critical section while stopped"
                                              : "holds the database lock while stopped";
    // Signal 0 asks only whether signals are allowed.
    const long asked = fd >= 0 ? syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) : kill(pid, 0);
    const int refused = asked == 0 ? 0 : errno;
    if (refused != 0 && refused != ESRCH) {
      tell(report, kNotEnded, pid, start);
      rtm_say_refused(label, pid, why, refused);
      result = HOLDER_NOT_ENDED;
    } else if (refused == 0) {
      const bool ended =
          fd >= 0 ? rtm_force_end(label, pid, fd, why) : rtm_force_end_started(label, pid, start, why);
      result = ended ? HOLDER_ENDED : HOLDER_NOT_ENDED;
      tell(report, result == HOLDER_ENDED ? kEnded : kNotEnded, pid, start);
    }
  }
  if (fd >= 0) close(fd);
  return result;
}

// `g` is the guard's own copy of the manager's record, with the holders
// that earlier guards of this stop could not end.
[[noreturn]] void guard_main(RtmStopGuard* g, int fd, int64_t wait_ms, pid_t manager) {
  signal(SIGINT, SIG_IGN);  // a terminal's interrupt is the manager's to take
  signal(SIGHUP, SIG_IGN);
  signal(SIGTERM, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  prctl(PR_SET_NAME, "rtm-stopguard", 0, 0, 0);
  kx_set_crit_check(nullptr);  // the manager's check is the manager's; the guard never waits on the section
  if (closed_within(fd, static_cast<int>(wait_ms))) _exit(0);
  for (;;) {
    char name[33];
    uint64_t start = 0;
    int what = KX_HELD_NONE;
    pid_t pid = static_cast<pid_t>(kx_holder_what(nullptr, name, &start, &what));
    if (pid != manager && holder_stopped(pid, start)) {
      // One not ended (the signal refused, say) is said once and not
      // tried again in this stop.
      if (!refused_before(g, pid, start) && end_holder(fd, pid, start, name, what) == HOLDER_NOT_ENDED)
        add_refused(g, pid, start);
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
    guard_main(g, fd, wait_ms < 0 ? 0 : wait_ms, manager);
  }
  g->pid = pid;
  g->fd = fd;
  g->start = kxos_proc_start(pid);
  g->npart = 0;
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
    unsigned char b[4 * kReportSize];
    ssize_t n = read(g->fd, b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      g->part[g->npart++] = b[i];
      if (g->npart < kReportSize) continue;
      g->npart = 0;
      uint32_t pid;
      uint64_t start;
      memcpy(&pid, g->part + 4, sizeof pid);
      memcpy(&start, g->part + 8, sizeof start);
      if (g->part[0] == kEnded) {
        ++g->ended;
      } else if (!refused_before(g, static_cast<pid_t>(pid), start)) {
        ++g->not_ended;
        add_refused(g, static_cast<pid_t>(pid), start);
      }
    }
    wait_ms = 0;
  }
}

// The guard's start time, read again while it is not known (the read as it
// started failed): ours and not collected yet, its pid names only it. A
// guard known by start time 0 would never be seen stopped.
uint64_t guard_start(RtmStopGuard* g) {
  if (g->start == 0) g->start = kxos_proc_start(g->pid);
  return g->start;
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
  g->nrefused = 0;
  g->deadline_ms = kxos_mono_ms() + static_cast<int64_t>(seconds < 0 ? 0 : seconds) * 1000;
  return start_guard(g, g->deadline_ms - kxos_mono_ms());
}

int rtm_check_guard(RtmStopGuard* g) {
  if (g->pid <= 0) return g->not_ended;
  const bool open = read_guard(g, 0);
  siginfo_t si;
  memset(&si, 0, sizeof si);
  const bool ended = !open || (waitid(P_PID, static_cast<id_t>(g->pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                               si.si_pid == g->pid);
  const bool stopped = !ended && kxos_proc_stopped(g->pid, guard_start(g));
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
  if (start_guard(g, g->deadline_ms - kxos_mono_ms()) != 0) {
    rtm_print("Stop guard (pid %ld) %s; no new one could be started\n", static_cast<long>(old), how);
    return g->not_ended;
  }
  rtm_print("Stop guard (pid %ld) %s; a new one runs as pid %ld\n", static_cast<long>(old), how,
            static_cast<long>(g->pid));
  return g->not_ended;
}

int rtm_guard_wait(const RtmStopGuard* g, int ms) {
  if (ms < 0) ms = 0;
  if (g->pid <= 0 || g->fd < 0) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
    return 0;
  }
  // Level-triggered: bytes that came before the call, or a socket closed
  // before it, end the wait at once.
  struct pollfd p = {g->fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0 ? 1 : 0;
}

bool rtm_guard_refused_holds(const RtmStopGuard* g, pid_t pid, uint64_t start) {
  return g->nrefused > 0 && holder_stopped(pid, start) && refused_before(g, pid, start);
}

int rtm_unguard_stop(RtmStopGuard* g) {
  if (g->pid <= 0) return g->ended + g->not_ended;
  shutdown(g->fd, SHUT_WR);  // the guard sees its socket closed
  // The guard leaves at once unless it is ending a holder (bounded by the
  // forced end). A guard that is stopped never reads its socket's end: it
  // is killed, so that the manager's exit never waits on it.
  bool kill_it = false;
  while (read_guard(g, kLookMs)) {
    if (!kxos_proc_stopped(g->pid, guard_start(g))) continue;
    rtm_print("Stop guard (pid %ld) is stopped and cannot leave: SIGKILL sent\n", static_cast<long>(g->pid));
    kill_it = true;
    break;
  }
  collect_guard(g, kill_it);
  // The holders that could not be ended stay listed: the manager's last
  // kernel calls are bounded by them too (rtm_guard_refused_holds).
  return g->ended + g->not_ended;
}
