// The stop guard (see rtmguard.h). The guard sleeps on its socket through
// the stop wait, then looks at the holder every kLookMs until the manager
// closes its end. For each holder it ends it writes one byte to the
// socket, which rtm_unguard_stop counts.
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

bool holder_stopped(pid_t pid) { return pid > 0 && kxos_proc_stopped(pid, kxos_proc_start(pid)); }

// Ends the stopped holder `pid`, named by a pidfd that is checked against the
// holder after it was opened (so that a reused pid is never hit). True when
// it was ended.
bool end_holder(pid_t pid, const char* name) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  bool ended = false;
  if (static_cast<pid_t>(kx_holder_pid(nullptr, nullptr)) == pid && holder_stopped(pid)) {
    char label[40];
    fmt_snprintf(label, sizeof label, "%s", name[0] ? name : "?");
    ended = rtm_force_end(label, pid, fd, "holds the database lock while stopped");
  }
  close(fd);
  return ended;
}

[[noreturn]] void guard_main(int fd, int seconds, pid_t manager) {
  signal(SIGINT, SIG_IGN);  // a terminal's interrupt is the manager's to take
  signal(SIGHUP, SIG_IGN);
  signal(SIGTERM, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  prctl(PR_SET_NAME, "rtm-stopguard", 0, 0, 0);
  if (closed_within(fd, seconds * 1000)) _exit(0);
  for (;;) {
    char name[33];
    pid_t pid = static_cast<pid_t>(kx_holder_pid(nullptr, name));
    if (pid != manager && holder_stopped(pid) && end_holder(pid, name)) {
      char b = 1;
      ssize_t n = send(fd, &b, 1, MSG_NOSIGNAL);
      (void)n;
    }
    if (closed_within(fd, kLookMs)) _exit(0);  // no exit handlers: the kernel state is the manager's
  }
}

}  // namespace

int rtm_guard_stop(RtmStopGuard* g, int seconds) {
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
    guard_main(fd, seconds < 0 ? 0 : seconds, manager);
  }
  g->pid = pid;
  g->fd = fd;
  return 0;
}

int rtm_unguard_stop(RtmStopGuard* g) {
  if (g->pid <= 0) return 0;
  shutdown(g->fd, SHUT_WR);  // the guard sees its socket closed
  // The guard leaves at once unless it is ending a holder (bounded by the
  // forced end). A guard that is stopped never reads its socket's end: it
  // is killed, so that the manager's exit never waits on it.
  int ended = 0;
  const uint64_t start = kxos_proc_start(g->pid);
  for (;;) {
    struct pollfd p = {g->fd, POLLIN, 0};
    int r = poll(&p, 1, kLookMs);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (!kxos_proc_stopped(g->pid, start)) continue;
      rtm_print("Stop guard (pid %ld) is stopped and cannot leave: SIGKILL sent\n", static_cast<long>(g->pid));
      kill(g->pid, SIGKILL);  // ours and not collected: the pid names it
      break;
    }
    char b[16];
    ssize_t n = r > 0 ? read(g->fd, b, sizeof b) : -1;
    if (n > 0) {
      ended += static_cast<int>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(g->fd);
  while (waitpid(g->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  g->pid = 0;
  g->fd = -1;
  return ended;
}
