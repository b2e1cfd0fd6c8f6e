// RTMLIB: task control, kernel tables, defaults, configuration table
// replacement and the log file (see rtmlib.h).
//
// Launching a task (rtm_launch_task): the platform's kxos_spawn, which every
// program of the system that starts another one shares (argv vector, default
// signal dispositions, empty mask, descriptors 3.. closed, own session and
// log for console tasks). The task is a child of the program, so the program
// learns how it ends:
//
//   launch --> child table entry (tid, pid, pidfd)
//                 |                                  SIGCHLD
//                 |   process ends ---------------> handler writes a byte
//                 |                                  to each watcher's socket
//                 v                                       |
//   rtm_reap_tasks: waitid(pid) collects it, the          v
//   end handler reports it, the entry is freed     each watcher process
//                                                  sends kernel signal `sig`
//                                                  to the manager's task id,
//                                                  which ends its change wait
//
// A stop's wait for a process of ours sleeps on its pidfd alone (one poll),
// which wakes it as the process ends; the start wait sleeps on it between
// looks at the active mask. A task without an entry (started by another
// program) is looked at with growing pauses of at most 100 ms. The kernel's
// liveness record (pid and start time) stays what tells whether a slot
// runs, and its record of the slot's last registration tells whether a
// process of ours registered, however briefly.
//
// A watcher is a fork of the manager that makes one kernel call,
// kx_send_app_sig under the manager's task id, so that a kernel wait blocked
// in the manager's only thread ends; a signal handler cannot end it and a
// second thread may not call the kernel. It ends when its socket closes
// (the manager ended or stopped watching). Only another process can end
// the manager's blocked wait, so a watcher alone that is killed would leave
// the manager blind until some tag changes: there are two, each told of
// every end, the end of the other one included. The survivor wakes the
// manager, whose next rtm_reap_tasks collects the dead one, prints it and
// forks its replacement. Should both be gone at once, the handler's own
// kx_set_wake still ends the wait (the kernel looks at it at least every
// 200 ms), and the same reap replaces both.
//
// Ending a process by force (rtm_force_end): SIGTERM and SIGCONT, a wait of
// RTM_KILL_GRACE_MS on the pidfd, then SIGKILL. A process of ours is named
// by its pidfd (or, without one, by its pid, which stays ours until it is
// collected); another program's task only by a pidfd opened on the pid of
// the slot's record and checked against the slot after opening, so that a
// reused pid is never signalled.
//
// State: the program's hooks (debug switch, print routine, error text), the
// console title, the log file, the child table and the watch pipe.
#include "runtime/rtmlib.h"

#include <algorithm>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/base/atomicfile.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/files/path.h"
#include "common/msg/fmt.h"
#include "common/msg/msg.h"
#include "common/msg/timetext.h"
#include "platform/os/kxos.h"
#include "runtime/rtmtables.h"

int rtm_debug = 0;
char rtm_errtext[RTM_ERRTEXT_MAX];

namespace {

int default_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
int default_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vprintf(format, args);
  va_end(args);
  fflush(stdout);
  return n;
}

RtmPrintFn g_print = default_print;
char g_title[512];
FILE* g_log = nullptr;
char g_log_name[RTM_LOG_NAME_MAX];
volatile sig_atomic_t g_interrupted = 0;

// Fills message `key` with the arguments into rtm_errtext.
template <typename... A>
void set_err(const char* key, A... args) {
  msg_format(rtm_errtext, sizeof rtm_errtext, msg_get(key), args...);
}

// Resolves a path text (path_resolve_text). A folder on the way that could
// not be looked at (an I/O error, no descriptor left) is named with its
// error ("E_LOOK"), never taken for a missing file; a text that does not fit
// is "nomem". 0, or -1 with the message.
int resolve_named(const char* text, char* out, size_t size) {
  errno = 0;
  if (path_resolve_text(text, out, size) == 0) return 0;
  if (errno != 0 && errno != ENAMETOOLONG)
    set_err("E_LOOK", text, errno);
  else
    set_err("nomem", static_cast<unsigned>(PATH_TEXT_SIZE));
  return -1;
}

// A kernel text field of n bytes, NUL-terminated in `out` (n + 1 bytes).
void field_text(char* out, const char* field, size_t n) {
  size_t len = strnlen(field, n);
  memcpy(out, field, len);
  out[len] = 0;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void lower(char* s) {
  for (; *s; ++s) *s = ascii_lower(*s);
}

bool ends_with_exe(const char* s) {
  size_t n = strlen(s);
  if (n < 4) return false;
  const char* e = s + n - 4;
  return e[0] == '.' && ascii_lower(e[1]) == 'e' && ascii_lower(e[2]) == 'x' && ascii_lower(e[3]) == 'e';
}

bool is_file(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The program file to execute: the name resolved as written, or without its
// ".EXE" suffix when that does not exist. 0, or -1 when a text would not fit.
int resolve_program(const char* program, char* out, size_t size) {
  if (path_resolve_text(program, out, size) != 0) return -1;
  if (is_file(out) || !ends_with_exe(program)) return 0;
  char bare[PATH_TEXT_SIZE];
  size_t n = strlen(program) - 4;
  if (n >= sizeof bare) return -1;
  memcpy(bare, program, n);
  bare[n] = 0;
  char resolved[PATH_TEXT_SIZE];
  if (path_resolve_text(bare, resolved, sizeof resolved) != 0) return -1;
  // Neither exists: the name without the suffix the manager appended is the
  // one to show.
  if (strlen(resolved) < size) memcpy(out, resolved, strlen(resolved) + 1);
  return 0;
}

// Why the last launch failed: the program path tried and the error, for the
// text of rtm_start_task.
// Room for a program path, its reason and the folders of a search list.
constexpr size_t kLaunchDetailSize = 2 * PATH_TEXT_SIZE + 128;
char g_launch_detail[kLaunchDetailSize] = "";
// The slots whose start the last rtm_start_tasks could not launch, each
// with its launch detail as it was.
uint32_t g_failed_mask = 0;
char g_slot_failure[KX_NSLOTS][kLaunchDetailSize];

// Folder of the open log file ("" when none is open).
void log_folder(char* out, size_t size) {
  out[0] = 0;
  const char* slash = strrchr(g_log_name, '/');
  if (!g_log || !slash) return;
  size_t n = static_cast<size_t>(slash - g_log_name);
  if (n >= size) return;
  memcpy(out, g_log_name, n);
  out[n] = 0;
}

// Starts `path` with `argv` as a child of this process, with the platform's
// one spawn routine. 0 with *pid, or -1 with *err set to the error number.
int spawn_task(const char* path, char* const argv[], bool session, const char* out_file, pid_t* pid, int* err) {
  KxosSpawn s{path, argv, 0, nullptr, nullptr};
  if (session) {
    s.flags |= KXOS_SPAWN_SESSION;
    s.in_file = "/dev/null";
    if (out_file && *out_file) s.out_file = out_file;
  }
  *pid = 0;
  *err = kxos_spawn(&s, pid);
  return *err == 0 ? 0 : -1;
}

// Task name of a task id for messages: the record's name, or the id in hex.
void task_label(int tid, char* out, size_t size) {
  kproc rec;
  if (kx_get_proc(tid, &rec) == 0) {
    char name[33];
    field_text(name, rec.name, sizeof rec.name);
    fmt_snprintf(out, size, "%s", name);
  } else {
    fmt_snprintf(out, size, "%lx", static_cast<long>(tid));
  }
}

// User name of a task id's instance ("" when unknown).
void user_of(int tid, char* out) {
  kinst* in = static_cast<kinst*>(malloc(sizeof(kinst)));
  out[0] = 0;
  if (!in) return;
  if (kx_nth_kinst((tid >> 8) & 0xFF, in) == 0) field_text(out, in->user, sizeof in->user);
  free(in);
}

bool slot_active(int tid) {
  kglobals g;
  if (kx_get_app_globals(tid, &g) != 0) return false;
  return (g.active >> (tid & 0xFF)) & 1u;
}

// ---- the tasks' processes ----------------------------------------------------

// One started process: its task id, pid, pidfd (-1 where the system has
// none) and whether its stop was asked. Room for two instances' slots and
// the state program; a launch that finds no room still starts the task,
// which is then collected by nobody until the program ends (init takes it).
struct Child {
  pid_t pid;
  uint64_t start;  // its start time, as the kernel's liveness record keeps it
  int pidfd;
  int tid;
  bool stop_asked;
  bool unregistered;  // ended by force: it did not register within its start wait
  int start_wait;     // that wait in seconds
  bool registered;    // it registered in its slot: once out of it, it is ending
};
constexpr int kMaxChildren = 2 * (KX_NSLOTS + 1);
Child g_children[kMaxChildren];
RtmEndFn g_end_handler = nullptr;
uint32_t g_started_mask = 0;  // slots launched by the last rtm_start_tasks

// Whether the task ends are watched (rtm_watch_ends), the caller's task id
// and the kernel signal the watchers send it.
bool g_watching = false;
int g_watch_tid = -1, g_watch_sig = 0;

// A task slot of the watched instance whose owner is not a process of ours
// (a launcher's run copy): the owner watched (pid 0: none), by a pidfd
// checked against the kernel's record of the slot's owner; which watchers
// hold a copy of that pidfd; the last owner of the slot that needs no
// report (its end was reported, or it was a process of ours); and whether a
// launcher of ours handed the slot over, so that its next owner is looked
// for even when it has left the slot again.
struct Handed {
  pid_t pid;
  uint64_t start;
  int pidfd;
  bool stop_asked;
  unsigned sent;  // bit i: watcher i holds the pidfd
  uint32_t done_pid;
  uint64_t done_start;
  bool awaited;
};
Handed g_handed[KX_NSLOTS];

// The slot state of `tid` when it is a task slot of the watched instance.
Handed* handed_slot(int tid) {
  int slot = tid & 0xFF;
  if (g_watch_tid < 0 || (tid & ~0xFF) != (g_watch_tid & ~0xFF) || slot < RTM_FIRST_TASK_SLOT ||
      slot > RTM_LAST_TASK_SLOT)
    return nullptr;
  return &g_handed[slot];
}

Child* child_of(int tid) {
  for (Child& c : g_children)
    if (c.pid > 0 && c.tid == tid) return &c;
  return nullptr;
}

void add_child(int tid, pid_t pid) {
  if (Child* old = child_of(tid)) {
    // The slot's earlier process still runs or was not collected yet: keep
    // both; the old entry is collected as it ends.
    old->tid = -1 - old->tid;
  }
  for (Child& c : g_children)
    if (c.pid <= 0) {
      c.pid = pid;
      c.start = kxos_proc_start(pid);
      c.tid = tid;
      c.stop_asked = false;
      c.unregistered = false;
      c.start_wait = 0;
      c.registered = false;
      c.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      if (c.pidfd >= 0) fcntl(c.pidfd, F_SETFD, FD_CLOEXEC);
      if (Handed* h = handed_slot(tid)) h->awaited = false;  // the slot is ours again
      return;
    }
}

// The task id an entry reports (a replaced entry keeps its id encoded).
int child_tid(const Child* c) { return c->tid >= 0 ? c->tid : -1 - c->tid; }

// True when the process has ended (it is not collected: WNOWAIT). Fills
// *how when given.
bool child_ended(const Child* c, RtmTaskEnd* how) {
  siginfo_t si;
  memset(&si, 0, sizeof si);
  if (waitid(P_PID, static_cast<id_t>(c->pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != ECHILD) return false;
    si.si_pid = c->pid;  // collected elsewhere: ended, how is unknown
    si.si_code = CLD_EXITED;
    si.si_status = 0;
  }
  if (si.si_pid != c->pid) return false;
  if (how) {
    how->tid = child_tid(c);
    how->pid = c->pid;
    how->by_signal = si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED;
    how->value = si.si_status;
    how->stop_asked = c->stop_asked;
    how->unregistered = c->unregistered;
    how->start_wait = c->start_wait;
    how->code_unknown = false;
  }
  return true;
}

// The process of ours for `tid` while it runs (null when none).
Child* running_child(int tid) {
  Child* c = child_of(tid);
  return c && !child_ended(c, nullptr) ? c : nullptr;
}

// The start time of our process, read again while it is not known (the
// read as it started failed): until it is collected (running, or a zombie)
// its pid names only it, so a later read still gives its own. 0 while every
// read fails, or once it was collected elsewhere.
uint64_t child_start(Child* c) {
  siginfo_t si;
  memset(&si, 0, sizeof si);
  if (c->start == 0 && waitid(P_PID, static_cast<id_t>(c->pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0)
    c->start = kxos_proc_start(c->pid);
  return c->start;
}

// True once the process registered in its slot, whether it is still there
// or has left (and perhaps ended) since: the kernel keeps the pid and start
// time of the slot's last registration, so a stay between two looks counts
// too. Until the process is collected its pid names only it.
bool child_registered(Child* c) {
  if (c->registered) return true;
  uint32_t pid = 0;
  uint64_t start = 0;
  if (kx_last_owner(child_tid(c), &pid, &start) == 0 && pid == static_cast<uint32_t>(c->pid) && start != 0 &&
      start == child_start(c))
    c->registered = true;
  return c->registered;
}

void free_child(Child* c) {
  if (c->pidfd >= 0) close(c->pidfd);
  c->pidfd = -1;
  c->pid = 0;
  c->start = 0;
  c->tid = 0;
  c->stop_asked = false;
  c->unregistered = false;
  c->start_wait = 0;
  c->registered = false;
}

// Sleeps up to `ms` milliseconds, or until one of the pidfds becomes
// readable (its process ended).
void pause_on(const int* fds, int nfds, int ms) {
  struct pollfd p[kMaxChildren];
  int n = 0;
  for (int i = 0; i < nfds && n < kMaxChildren; ++i)
    if (fds[i] >= 0) p[n++] = {fds[i], POLLIN, 0};
  if (n == 0) {
    sleep_ms(static_cast<unsigned>(ms));
    return;
  }
  poll(p, static_cast<nfds_t>(n), ms);
}

// First pause between looks at the active mask, and the longest: the looks
// are cheap, and a task's stop shows in the mask before its process ends.
constexpr int kFirstPauseMs = 2;
constexpr int kLongestPauseMs = 100;
// How long a start waits for an earlier process of the slot that has left
// the slot to end (its exit handlers, a sanitizer's checks) before it ends
// it by force.
constexpr int kLeaveWaitMs = 10000;
// A watcher that is stopped when the program stops watching is looked for
// every kWatcherLookMs; one that runs but does not leave is killed after
// kWatcherHangMs, a bound only against a hang.
constexpr int kWatcherLookMs = 100;
constexpr int kWatcherHangMs = 60000;

// "ended by signal 9 (Killed)" or "ended with exit code 3" (rtm_end_text),
// for the start-failure detail.
void end_detail(const RtmTaskEnd* e, const char* name) {
  char how[80];
  rtm_end_text(e, how, sizeof how);
  fmt_snprintf(g_launch_detail, sizeof g_launch_detail, "  %s %s\n", name, how);
}

// A process that ends with exit code 0 before its slot is active may have
// handed the task to a process of its own (a launcher that starts the real
// program, which registers under the task's name): its start is decided by
// the slot alone. A signal or a non-zero code is a failed start.
bool handed_over(const RtmTaskEnd* e) { return !e->by_signal && e->value == 0; }

// The cause of a start that did not register, as the start-failure detail
// and as the words of the forced end.
void no_register_texts(const char* name, int seconds, char* why, size_t size) {
  fmt_snprintf(why, size, "did not register within %d s", seconds);
  fmt_snprintf(g_launch_detail, sizeof g_launch_detail, "  %s %s\n", name, why);
}

// A process of ours that runs but has not registered when its start wait
// is over: marked, ended by force and collected (the end handler reports
// it), so that the next start cannot make a second copy.
void end_unregistered(Child* c, const char* name, int seconds) {
  char why[64];
  no_register_texts(name, seconds, why, sizeof why);
  c->unregistered = true;
  c->start_wait = seconds;
  rtm_force_end(name, c->pid, c->pidfd, why);
  rtm_reap_tasks();
}

// The process behind a slot whose stop wait ran out: ours, or else the
// process still registered in the slot. That one is named by a pidfd opened
// on the pid of the slot's liveness record, and only once the slot is seen
// active: it is ended only when the process behind the pidfd started when
// the record says and the slot still holds it, so that a reused pid is never
// hit. False when a process was found that could not be ended.
bool end_process(const char* name, pid_t pid, int pidfd, uint64_t start, const char* why);

// A pidfd on the process of a task that is not our child (a handed-over
// task, another program's task), or -1 with errno. Fault point of the test
// build (KX_RTM_FAULTS): with KXRTM_FAIL_AT=handed-pidfd in the environment
// (read once) the open fails with ENOSYS, as on a system without the call.
int open_handed_pidfd(pid_t pid) {
#ifdef KX_RTM_FAULTS
  static int fail = -1;
  if (fail < 0) {
    const char* at = getenv("KXRTM_FAIL_AT");
    fail = at && strcmp(at, "handed-pidfd") == 0 ? 1 : 0;
  }
  if (fail) {
    errno = ENOSYS;
    return -1;
  }
#endif
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool end_overdue(int target, const char* name, int seconds) {
  char why[64];
  fmt_snprintf(why, sizeof why, "did not stop within %d s", seconds);
  if (Child* c = running_child(target)) {
    bool ended = rtm_force_end(name, c->pid, c->pidfd, why);
    rtm_reap_tasks();
    return ended;
  }
  uint32_t pid = 0;
  uint64_t start = 0;
  if (!slot_active(target) || kx_last_owner(target, &pid, &start) != 0 || pid == 0) return true;
  // A pidfd where the system gives one; else the process is ended by its pid
  // and start time, as its end is watched without one.
  int fd = open_handed_pidfd(static_cast<pid_t>(pid));
  if (fd < 0 && errno == ESRCH) return true;  // gone meanwhile
  bool ended = true;
  uint32_t pid2 = 0;
  uint64_t start2 = 0;
  const int life = kxos_proc_life(static_cast<pid_t>(pid), start);
  if (fd >= 0 && life != KXOS_LIVES) {
    // The pidfd names the recorded process only when a look after it was
    // opened found that pid with the recorded start time; else each signal
    // goes by pid and start time, after a look that finds them.
    close(fd);
    fd = -1;
  }
  if (life != KXOS_GONE && slot_active(target) && kx_last_owner(target, &pid2, &start2) == 0 && pid2 == pid &&
      start2 == start)
    ended = end_process(name, static_cast<pid_t>(pid), fd, start, why);
  if (fd >= 0) close(fd);
  return ended;
}

// Collects one ended process of ours and reports it to the end handler.
void collect(Child* c, const RtmTaskEnd* end) {
  const uint64_t start = child_start(c);  // before it is collected
  siginfo_t si;
  memset(&si, 0, sizeof si);
  waitid(P_PID, static_cast<id_t>(c->pid), &si, WEXITED | WNOHANG);  // no zombie is left
  if (Handed* h = handed_slot(child_tid(c))) {
    // Reported here; a launcher that ended with 0 unasked may have handed
    // the slot over.
    h->done_pid = static_cast<uint32_t>(c->pid);
    h->done_start = start;
    h->awaited = handed_over(end) && !end->stop_asked && !end->unregistered;
  }
  free_child(c);
  if (g_end_handler) g_end_handler(end);
}

bool fd_ready(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return fd >= 0 && poll(&p, 1, 0) == 1;
}

// Reports the end of the handed-over task of `slot` to the end handler: that
// it ended, not how (it is not ours to collect). Its pidfd is closed.
void report_handed(int slot) {
  Handed* h = &g_handed[slot];
  RtmTaskEnd e{};
  e.tid = (g_watch_tid & ~0xFF) | slot;
  e.pid = h->pid;
  e.stop_asked = h->stop_asked;
  e.code_unknown = true;
  h->done_pid = static_cast<uint32_t>(h->pid);
  h->done_start = h->start;
  if (h->pidfd >= 0) close(h->pidfd);
  h->pidfd = -1;
  h->pid = 0;
  h->start = 0;
  h->stop_asked = false;
  h->sent = 0;
  if (g_end_handler) g_end_handler(&e);
}

// The start or stop wait. A start is over when the slot is active or the
// kernel's record shows that our process registered (it may have left
// again). A stop is over when the slot has left the active mask and a
// process of ours for it has ended too, so that a start that follows at once
// finds no copy still running: while that process runs, the wait sleeps on
// its pidfd alone, which wakes it as the process ends; the slot is looked at
// with growing pauses only for a task of another program.
// What a wait waits for: a start (the slot active, or our process
// registered), a task's leaving its slot (the first part of a stop in a
// walk), or a whole stop (the slot left and our process ended).
enum WaitFor { WAIT_START, WAIT_LEAVE, WAIT_STOP };

int wait_active(int target, int seconds, WaitFor kind, const char* key, const char* what) {
  const bool want = kind == WAIT_START;
  char name[40];
  task_label(target, name, sizeof name);
  g_launch_detail[0] = 0;
  const int64_t start = kxos_mono_ms();
  const int64_t deadline = start + static_cast<int64_t>(seconds < 0 ? 0 : seconds) * 1000;
  bool said = false;
  int pause = kFirstPauseMs;
  for (;;) {
    rtm_check_interrupt();
    Child* c = child_of(target);
    RtmTaskEnd end;
    bool ended = c && child_ended(c, &end);
    int fd = -1;  // an ended process's pidfd stays readable: only a living one is waited on
    int ms = pause;
    if (want) {
      if (slot_active(target) || (c && child_registered(c))) return 0;
      if (ended && !handed_over(&end)) {
        // Ended within its start wait: a failed start, with its cause.
        end_detail(&end, name);
        collect(c, &end);
        set_err("cantstart", name);
        return -1;
      }
      if (c && !ended) fd = c->pidfd;
    } else if (kind == WAIT_LEAVE) {
      if (!slot_active(target)) {
        if (c && ended) collect(c, &end);
        return 0;
      }
      if (c && !ended) fd = c->pidfd;  // its end wakes the wait; the slot is looked at after each pause
    } else if (c && !ended && c->pidfd >= 0) {
      fd = c->pidfd;
      ms = INT32_MAX;  // the process's end wakes the wait
    } else if (!slot_active(target)) {
      if (!c) return 0;
      if (ended) {
        collect(c, &end);  // its end is reported before the wait returns
        return 0;
      }
      // Ours, running, without a pidfd: looked at after each pause.
    }
    int64_t now = kxos_mono_ms();
    if (now >= deadline) break;
    if (!said && rtm_debug && now - start >= 3000) {
      rtm_print("RTMLIB: Waiting for -%s- to %s.\n", name, what);
      said = true;
    }
    int64_t until = deadline;
    if (!said && rtm_debug) until = std::min<int64_t>(until, start + 3000);
    pause_on(&fd, 1, static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(ms, until - now))));
    if (ms == pause) pause = std::min(pause * 2, kLongestPauseMs);
  }
  if (want) {
    if (Child* c = running_child(target)) {
      if (child_registered(c)) return 0;  // it registered just now
      end_unregistered(c, name, seconds);
      set_err("cantstart", name);
      return -1;
    }
  } else {
    end_overdue(target, name, seconds);
  }
  set_err(key, name);
  return -1;
}

// A task of another program (a launcher's run copy, say) that a stop walk
// stops: its process, named by a pidfd checked against the kernel's record
// of the slot's owner, so that its end can be logged like a child's.
// Without a pidfd (fd -1) it is watched by its pid and start time.
struct OtherTask {
  int tid;
  pid_t pid;  // 0 none
  uint64_t start;
  int fd;       // -1 none
  bool handed;  // watched as a handed-over task: its end goes to the end handler
};

OtherTask other_task(int target) {
  OtherTask t = {target, 0, 0, -1, false};
  if (Handed* h = handed_slot(target); h && h->pid > 0) {
    int fd = h->pidfd >= 0 ? fcntl(h->pidfd, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd >= 0 || h->pidfd < 0) t = {target, h->pid, h->start, fd, true};
    return t;
  }
  uint32_t pid = 0;
  uint64_t start = 0;
  if (child_of(target) || kx_last_owner(target, &pid, &start) != 0 || pid == 0) return t;
  int fd = open_handed_pidfd(static_cast<pid_t>(pid));
  if (fd < 0 && errno == ESRCH) return t;
  const int life = kxos_proc_life(static_cast<pid_t>(pid), start);
  if (fd >= 0 && life != KXOS_LIVES) {  // the pidfd may name another process: watched by pid and start time
    close(fd);
    fd = -1;
  }
  if (life == KXOS_GONE) return t;  // ended, or the pid names another process
  t.pid = static_cast<pid_t>(pid);
  t.start = start;
  t.fd = fd;
  return t;
}

// Whether another program's task has ended: its pidfd readable, or without
// one, its process proven gone.
bool other_ended(const OtherTask* o) {
  if (o->fd < 0) return !kxos_proc_alive(o->pid, o->start);
  struct pollfd p = {o->fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// Waits up to `seconds` for the processes of tasks of other programs that
// left their slots to end, and logs each end ("Task NAME (pid N) ended"), or
// that one runs on after it left. The pidfds are closed.
void log_other_ends(OtherTask* others, int n, int seconds) {
  const int64_t deadline = kxos_mono_ms() + static_cast<int64_t>(seconds < 0 ? 0 : seconds) * 1000;
  for (int i = 0; i < n; ++i) {
    for (;;) {
      if (others[i].fd < 0) {  // looked at every 20 ms
        const int64_t left = deadline - kxos_mono_ms();
        if (other_ended(&others[i]) || left <= 0) break;
        pause_on(&others[i].fd, 1, static_cast<int>(std::min<int64_t>(20, left)));
        continue;
      }
      struct pollfd p = {others[i].fd, POLLIN, 0};
      int64_t left = deadline - kxos_mono_ms();
      int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left)));
      if (r != 0 && !(r < 0 && errno == EINTR)) break;
      if (r == 0 && left <= 0) break;
    }
    const bool ended = other_ended(&others[i]);
    if (others[i].handed) {
      // Reported once, as every task's end (unless a look reported it).
      Handed* h = handed_slot(others[i].tid);
      if (ended && h && h->pid == others[i].pid) report_handed(others[i].tid & 0xFF);
      if (ended) {
        if (others[i].fd >= 0) close(others[i].fd);
        continue;
      }
    }
    char name[40];
    task_label(others[i].tid, name, sizeof name);
    rtm_log_line(ended ? "Task %s (pid %ld) ended\n" : "Task %s (pid %ld) left its slot and runs on\n", name,
                 static_cast<long>(others[i].pid));
    if (others[i].fd >= 0) close(others[i].fd);
  }
}

// The watchers: the manager's end of each one's socket (-1 when none) and
// its pid. On the socket the manager sends kWakeByte for a child's end
// (from the SIGCHLD handler), and kHandedByte with the pidfd of a
// handed-over task to watch (SCM_RIGHTS).
volatile int g_watch_fd[RTM_WATCHERS] = {-1, -1};
pid_t g_watcher[RTM_WATCHERS] = {0, 0};
constexpr char kWakeByte = 1, kHandedByte = 2;
// The most pidfds one watcher watches; more are closed unwatched.
constexpr int kWatchedMax = 2 * KX_NSLOTS;

void on_child_end(int) {
  int saved = errno;
  // The manager's own blocked kernel wait ends too, watchers or none (both
  // killed at once, say): its loop then collects what ended.
  kx_set_wake();
  for (int i = 0; i < RTM_WATCHERS; ++i) {
    int fd = g_watch_fd[i];
    if (fd < 0) continue;
    char b = kWakeByte;
    // A full socket already carries a wake-up; a dead watcher's end fails
    // without a SIGPIPE.
    ssize_t n = send(fd, &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)n;
  }
  errno = saved;
}

// The watcher's own name in ps: "<program>: task-end watcher of pid <pid>"
// over the argument area it inherited from the manager (its bounds read
// from /proc/self/stat, fields 48 and 49), cut to that area, and the short
// name "rtm-watcher". Nothing is changed when the bounds cannot be read.
void set_watcher_title(pid_t manager) {
  prctl(PR_SET_NAME, "rtm-watcher", 0, 0, 0);
  char stat[1024];
  int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (n <= 0) return;
  stat[n] = 0;
  const char* p = strrchr(stat, ')');  // the name may hold blanks and ')'
  if (!p) return;
  unsigned long long arg_start = 0, arg_end = 0;
  // After ")": field 3 (state) is the first; arg_start is field 48.
  int field = 2;
  for (const char* q = p + 1; *q && field < 49; ++q) {
    if (*q != ' ') continue;
    ++field;
    if (field == 48) arg_start = strtoull(q + 1, nullptr, 10);
    if (field == 49) arg_end = strtoull(q + 1, nullptr, 10);
  }
  if (arg_start == 0 || arg_end <= arg_start + 1) return;
  char* area = reinterpret_cast<char*>(static_cast<uintptr_t>(arg_start));
  size_t size = static_cast<size_t>(arg_end - arg_start);
  char title[128];
  fmt_snprintf(title, sizeof title, "%s: task-end watcher of pid %ld", program_invocation_short_name,
               static_cast<long>(manager));
  memset(area, 0, size);
  size_t len = std::min(strlen(title), size - 1);
  memcpy(area, title, len);
}

// The watcher's life (a forked copy of the manager): one kernel signal per
// batch of wake-ups, until its socket closes.
[[noreturn]] void watcher_main(int fd, int tid, int sig, pid_t manager) {
  signal(SIGINT, SIG_IGN);  // a terminal's interrupt is the manager's to take
  signal(SIGHUP, SIG_IGN);
  signal(SIGTERM, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  kx_set_crit_check(nullptr);  // the manager's check of its waits for the kernel's section is the manager's
  set_watcher_title(manager);
  // The manager's output stays the manager's: whoever reads it sees its end
  // when the manager ends.
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
  }
  // The manager (our parent while it lives), named by a pidfd, for the
  // SIGCHLD that tells it of a handed-over task's end.
  int manager_fd = static_cast<int>(syscall(SYS_pidfd_open, manager, 0));
  if (manager_fd >= 0 && getppid() != manager) {
    close(manager_fd);
    manager_fd = -1;
  }
  // The handed-over tasks' pidfds: those the manager held when it forked
  // this watcher, then those it sends.
  int watched[kWatchedMax];
  int nwatched = 0;
  for (const Handed& h : g_handed)
    if (h.pid > 0 && h.pidfd >= 0 && nwatched < kWatchedMax) watched[nwatched++] = h.pidfd;
  for (;;) {
    struct pollfd p[1 + kWatchedMax];
    p[0] = {fd, POLLIN, 0};
    for (int i = 0; i < nwatched; ++i) p[1 + i] = {watched[i], POLLIN, 0};
    if (poll(p, static_cast<nfds_t>(1 + nwatched), -1) < 0) {
      if (errno == EINTR) continue;
      _exit(0);
    }
    for (int i = nwatched - 1; i >= 0; --i) {
      if (!p[1 + i].revents) continue;
      // A handed-over task ended: the manager learns it as it learns of a
      // child's end (its handler wakes its wait and every watcher).
      if (manager_fd >= 0) syscall(SYS_pidfd_send_signal, manager_fd, SIGCHLD, nullptr, 0);
      close(watched[i]);
      watched[i] = watched[--nwatched];
    }
    if (!p[0].revents) continue;
    char buf[64];
    union {
      struct cmsghdr align;
      char bytes[CMSG_SPACE(4 * sizeof(int))];
    } ctl;
    struct iovec iov = {buf, sizeof buf};
    struct msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl.bytes;
    m.msg_controllen = sizeof ctl.bytes;
    ssize_t n = recvmsg(fd, &m, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) _exit(0);  // no exit handlers: the kernel state is the manager's
    if (n < 0) continue;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t j = 0; j < count; ++j) {
        int w;
        memcpy(&w, CMSG_DATA(c) + j * sizeof(int), sizeof w);
        if (nwatched < kWatchedMax)
          watched[nwatched++] = w;
        else
          close(w);
      }
    }
    if (memchr(buf, kWakeByte, static_cast<size_t>(n))) kx_send_app_sig(tid, tid, sig);
  }
}

// Forks watcher i. 0, or -1 when it cannot be made.
int start_watcher(int i) {
  pid_t manager = getpid();
  int fd;
  pid_t pid = rtm_fork_joined(&fd);
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only the manager may hold the other watchers' ends, or a watcher
    // would never see its own socket close.
    for (int k = 0; k < RTM_WATCHERS; ++k)
      if (g_watch_fd[k] >= 0) close(g_watch_fd[k]);
    watcher_main(fd, g_watch_tid, g_watch_sig, manager);
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);
  g_watcher[i] = pid;
  g_watch_fd[i] = fd;
  for (Handed& h : g_handed)
    if (h.pid > 0 && h.pidfd >= 0) h.sent |= 1u << i;  // inherited by the fork
  return 0;
}

// Collects a watcher that ended, prints how and starts its replacement.
void check_watchers() {
  if (!g_watching) return;
  for (int i = 0; i < RTM_WATCHERS; ++i) {
    if (g_watcher[i] <= 0) continue;
    siginfo_t si;
    memset(&si, 0, sizeof si);
    int rc = waitid(P_PID, static_cast<id_t>(g_watcher[i]), &si, WEXITED | WNOHANG);
    bool gone = rc == 0 ? si.si_pid == g_watcher[i] : errno == ECHILD;
    if (!gone) continue;
    RtmTaskEnd e{};
    e.pid = g_watcher[i];
    e.by_signal = si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED;
    e.value = si.si_status;
    char how[80];
    rtm_end_text(&e, how, sizeof how);
    int fd = g_watch_fd[i];
    g_watch_fd[i] = -1;
    g_watcher[i] = 0;
    if (fd >= 0) close(fd);
    if (start_watcher(i) == 0)
      rtm_print("Task-end watcher (pid %ld) %s; a new one runs as pid %ld\n", static_cast<long>(e.pid), how,
                static_cast<long>(g_watcher[i]));
    else
      rtm_print("Task-end watcher (pid %ld) %s; no new one could be started\n", static_cast<long>(e.pid), how);
  }
}

// Hands the pidfd of the handed-over task of `slot` to every watcher that
// does not hold it yet. A watcher whose socket is full (it is stopped) gets
// it at a later look.
void send_handed(int slot) {
  Handed* h = &g_handed[slot];
  if (h->pid <= 0 || h->pidfd < 0) return;
  for (int i = 0; i < RTM_WATCHERS; ++i) {
    const int fd = g_watch_fd[i];
    if (fd < 0 || ((h->sent >> i) & 1u)) continue;
    char b = kHandedByte;
    struct iovec iov = {&b, 1};
    union {
      struct cmsghdr align;
      char bytes[CMSG_SPACE(sizeof(int))];
    } ctl;
    memset(&ctl, 0, sizeof ctl);
    struct msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl.bytes;
    m.msg_controllen = sizeof ctl.bytes;
    struct cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &h->pidfd, sizeof(int));
    if (sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) h->sent |= 1u << i;
  }
}


// True once the handed-over task's process has ended: its pidfd readable,
// or, watched by its pid, no process of that pid and start time runs.
bool handed_ended(const Handed* h) {
  return h->pidfd >= 0 ? fd_ready(h->pidfd) : !kxos_proc_alive(h->pid, h->start);
}

// While a handed-over task is watched by its pid, the manager's change wait
// is woken every kPidLookMs (SIGALRM, whose handler only marks the wake),
// so that each pass of its loop looks at the process; one look arms the
// next.
constexpr int kPidLookMs = 200;

void on_pid_look(int) {
  int saved = errno;
  kx_set_wake();
  errno = saved;
}

void arm_pid_look() {
  struct itimerval t{};
  t.it_value.tv_usec = kPidLookMs * 1000;
  setitimer(ITIMER_REAL, &t, nullptr);
}

// Starts watching the process that the kernel recorded as the owner of
// `slot`: a pidfd opened on its pid names it only when the process behind
// the pid started when the record says. One that has ended already (its
// pid gone or taken by another process) is reported at once. Where no
// pidfd can be had for a process that runs (a system without the call, a
// filter that refuses it, no free descriptor), the process is watched by
// its pid and start time instead, at each pass of the manager's loop; the
// log says which way.
void watch_handed(int slot, uint32_t pid, uint64_t start) {
  Handed* h = &g_handed[slot];
  h->awaited = false;
  h->pid = static_cast<pid_t>(pid);
  h->start = start;
  h->stop_asked = false;
  h->sent = 0;
  h->pidfd = open_handed_pidfd(h->pid);
  const int err = h->pidfd < 0 ? errno : 0;
  // The pidfd names the recorded process only when a look after it was
  // opened finds that pid with the recorded start time. A look that fails
  // proves neither that (the pid may have been taken since) nor an end:
  // the process is then watched by its pid and start time, which a later
  // look settles.
  const int life = h->pidfd >= 0 || err != ESRCH ? kxos_proc_life(h->pid, start) : KXOS_GONE;
  if (life == KXOS_GONE) {
    if (h->pidfd >= 0) close(h->pidfd);
    h->pidfd = -1;
    report_handed(slot);
    return;
  }
  const bool unseen = h->pidfd >= 0 && life != KXOS_LIVES;
  if (unseen) {
    close(h->pidfd);
    h->pidfd = -1;
  }
  char name[40];
  task_label((g_watch_tid & ~0xFF) | slot, name, sizeof name);
  if (h->pidfd < 0) {
    rtm_log_line("Task %s runs as pid %ld, handed over: its end is watched by its pid (%s%s)\n", name,
                 static_cast<long>(pid), unseen ? "its start time could not be read" : "no pidfd: ",
                 unseen ? "" : strerror(err));
    arm_pid_look();
    return;
  }
  fcntl(h->pidfd, F_SETFD, FD_CLOEXEC);
  rtm_log_line("Task %s runs as pid %ld, handed over: its end is watched\n", name, static_cast<long>(pid));
  send_handed(slot);
}

// Reports the handed-over tasks that have ended, then looks for new ones:
// the process that registered last in a slot that a launcher of ours handed
// over (the launcher's own registration is not one). Only such a slot is
// looked at: a program that registers in a slot of its own accord (the
// on-line manager, a control task) keeps its state its own, as it always
// did. One kernel look per slot that waits for its run copy.
void check_handed() {
  if (!g_watching) return;
  const int base = g_watch_tid & ~0xFF;
  for (int s = RTM_FIRST_TASK_SLOT; s <= RTM_LAST_TASK_SLOT; ++s) {
    Handed* h = &g_handed[s];
    if (h->pid > 0) {
      if (handed_ended(h))
        report_handed(s);
      else if (h->pidfd < 0)
        arm_pid_look();
      else
        send_handed(s);
      continue;
    }
    if (!h->awaited || child_of(base | s)) continue;
    uint32_t pid = 0;
    uint64_t start = 0;
    if (kx_last_owner(base | s, &pid, &start) != 0 || pid == 0) continue;
    if (pid == h->done_pid && start == h->done_start) continue;
    watch_handed(s, pid, start);
  }
}

// Writes 1 into a control tag of the target's instance, whatever its type.
void write_one(int caller, int target, uint32_t tag) {
  int16_t lt = -1, off = 0;
  if (kx_get_tag_info(&tag, 1, &lt, &off) != 0) return;
  uint8_t buf[8] = {0};
  if (lt == KX_LT_DIGITAL || lt == KX_LT_ANALOG) {
    int16_t v = 1;
    memcpy(buf, &v, sizeof v);
  } else if (lt == KX_LT_LONG) {
    int32_t v = 1;
    memcpy(buf, &v, sizeof v);
  } else if (lt == KX_LT_FLOAT) {
    double v = 1;
    memcpy(buf, &v, sizeof v);
  } else {
    return;  // messages, mailboxes and types of their own size take no command value
  }
  kx_write_app(caller, target, &tag, 1, buf);
}

// Task records of an instance's task slots; ok[s] tells which could be read.
void read_slots(int inst_tid, kproc* recs, bool* ok) {
  int base = inst_tid & ~0xFF;
  for (int s = 0; s < KX_NSLOTS; ++s) ok[s] = false;
  for (int s = RTM_FIRST_TASK_SLOT; s <= RTM_LAST_TASK_SLOT; ++s) ok[s] = kx_get_proc(base | s, &recs[s]) == 0;
}

void interrupt_handler(int) {
  g_interrupted = 1;
  kx_set_interrupt();
}

}  // namespace

// ---------------------------------------------------------------- hooks

RtmPrintFn rtm_set_print(RtmPrintFn fn) {
  RtmPrintFn old = g_print;
  g_print = fn ? fn : default_print;
  return old;
}

int rtm_print(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return g_print("%s", text);
}

// ---------------------------------------------------------------- task control

namespace {

// The words a task leaves at its end are only those of its own run: its
// message tag is emptied before it starts. The caller reads the tag back,
// so that its own change wait does not take the write for one of the task.
void clear_task_words(int caller, int target) {
  kenv env;
  if (caller < 0 || kx_get_env(target, &env) != 0 || env.msg_tag == 0) return;
  char text[81] = "";
  uint32_t id = env.msg_tag;
  kx_msgdesc d;
  d.text = text;
  d.cap = sizeof text;
  d.len = 0;
  if (kx_write(caller, &id, 1, &d) != 0) return;
  d.cap = sizeof text - 1;
  kx_read(caller, &id, 1, &d);
}

}  // namespace

int rtm_launch_task(int caller, int target, const kproc* rec) {
  if (!rec) return -1;
  char user[17];
  {
    kinst* in = static_cast<kinst*>(malloc(sizeof(kinst)));
    if (!in) return -1;
    int rc = kx_nth_kinst((target >> 8) & 0xFF, in);
    field_text(user, in->user, sizeof in->user);
    free(in);
    if (rc != 0) return -1;
  }
  char name[33], program[129], args[129];
  field_text(name, rec->name, sizeof rec->name);
  if (rec->type_flags & RTM_TYPE_TABLE) {
    field_text(program, rec->program, sizeof rec->program);
    field_text(args, rec->args, sizeof rec->args);
  } else {
    field_text(program, rec->module, sizeof rec->module);
    field_text(args, rec->cmd_args, sizeof rec->cmd_args);
  }
  // The program as it is started (or tried): resolved, without a ".EXE"
  // suffix that names no file.
  char path[PATH_TEXT_SIZE];
  bool resolved = *program && resolve_program(program, path, sizeof path) == 0;
  const char* shown = resolved ? path : program;
  if (rtm_debug) rtm_print("RTMLIB: Launching -%s:%s-  Cmd=\"%s %s\"\n", user, name, shown, args);

  int err = 0;
  char argbuf[RTM_CMDLINE_MAX];
  char* argv[RTM_ARGV_MAX + 1];
  if (!resolved) {
    err = ENAMETOOLONG;
  } else if (rtm_split_cmdline(args, argbuf, sizeof argbuf, argv + 1, RTM_ARGV_MAX) < 0) {
    err = E2BIG;
  } else {
    argv[0] = path;
    bool console = (rec->type_flags & RTM_TYPE_CONSOLE) != 0;
    char out_file[PATH_TEXT_SIZE] = "";
    if (console) {
      char folder[RTM_LOG_NAME_MAX];
      log_folder(folder, sizeof folder);
      char lname[33];
      memcpy(lname, name, sizeof lname);
      lower(lname);
      if (*folder && fmt_snprintf(out_file, sizeof out_file, "%s/%s.log", folder, lname) >=
                         static_cast<int>(sizeof out_file))
        err = ENAMETOOLONG;
    }
    pid_t pid = 0;
    if (!err) clear_task_words(caller, target);
    if (!err && spawn_task(path, argv, console, out_file, &pid, &err) == 0) {
      add_child(target, pid);
      rtm_log_line("Task %s started (pid %ld)\n", name, static_cast<long>(pid));
    }
  }
  if (!err) return 0;
  fmt_snprintf(g_launch_detail, sizeof g_launch_detail, "  program %s: %s\n", shown, strerror(err));
  // The path shown is where the search ended (under the installation): a
  // program of a search list was looked for in each of its folders before,
  // and the user needs them all to see which one lacks it.
  const char* list = getenv("KXPATH");
  if (err == ENOENT && list && list[strspn(list, " \t")]) {
    const size_t used = strlen(g_launch_detail);
    fmt_snprintf(g_launch_detail + used, sizeof g_launch_detail - used,
                 "  not found along KXPATH either, whose folders were searched first: ");
    // Folders as the search splits them (at ',', or at ';' when no ','
    // follows; an empty one is the current folder).
    for (const char* f = list;; ++f) {
      size_t n = strcspn(f, ",");
      if (!f[n]) n = strcspn(f, ";");
      const size_t at = strlen(g_launch_detail);
      fmt_snprintf(g_launch_detail + at, sizeof g_launch_detail - at, "%s%.*s", f == list ? "" : ", ",
                   static_cast<int>(n ? n : 20), n ? f : "(the current folder)");
      f += n;
      if (!*f) break;
    }
    const size_t end = strlen(g_launch_detail);
    fmt_snprintf(g_launch_detail + end, sizeof g_launch_detail - end, "\n");
  }
  if (rtm_debug) {
    rtm_print("Cannot start process %ld (%s) in new (non-RTM) session with:\n", static_cast<long>(target & 0xFF),
              name);
    rtm_print("  path = '%s', type = %04X, prty = x%04X, error = %d\n", shown, rec->type_flags, rec->priority,
              err);
  }
  return 1;
}

int rtm_start_task(int caller, int target) {
  kproc rec;
  if (kx_get_proc(target, &rec) != 0) {
    char label[16];
    fmt_snprintf(label, sizeof label, "%lx", static_cast<long>(target));
    set_err("cantstart", label);
    return -1;
  }
  g_launch_detail[0] = 0;
  char name[33];
  field_text(name, rec.name, sizeof rec.name);
  if (Child* c = running_child(target)) {
    if (!child_registered(c)) {
      // Started and not registered yet: the start waits for that process
      // instead of making a copy.
      rtm_print("Task %s still runs as pid %ld: no second copy started\n", name, static_cast<long>(c->pid));
      return 0;
    }
    // It has left its slot (stopped by another program, say) and is ending:
    // the new process starts once the old one has gone, ended by force when
    // it takes longer than kLeaveWaitMs.
    int fd = c->pidfd;
    const int64_t deadline = kxos_mono_ms() + kLeaveWaitMs;
    while (!child_ended(c, nullptr) && kxos_mono_ms() < deadline)
      pause_on(&fd, 1, static_cast<int>(std::min<int64_t>(kLongestPauseMs, deadline - kxos_mono_ms())));
    if (!child_ended(c, nullptr)) rtm_force_end(name, c->pid, c->pidfd, "left its slot but did not end");
    rtm_reap_tasks();
  }
  int rc = rtm_launch_task(caller, target, &rec);
  if (rc != 0) set_err("cantstart", name);
  return rc;
}

const char* rtm_launch_failure(void) { return g_launch_detail; }

uint32_t rtm_last_failed(void) { return g_failed_mask; }

const char* rtm_slot_failure(int slot) {
  return slot >= 0 && slot < KX_NSLOTS && ((g_failed_mask >> slot) & 1u) ? g_slot_failure[slot] : "";
}

int rtm_wait_start(int target, int seconds) {
  return wait_active(target, seconds, WAIT_START, "waitstart", "start");
}

int rtm_stop_task(int caller, int target) {
  kproc rec;
  char name[40];
  task_label(target, name, sizeof name);
  if (kx_get_proc(target, &rec) != 0) {
    set_err("cantstop", name);
    return -1;
  }
  // A task that left its slot between the caller's look at the active mask
  // and this call (a kxctl call that ends, say) needs no stop: the wait that
  // follows sees it gone, and waits for a process of ours to end.
  const bool asked = kx_set_app_term_flag(caller, target) == 0;
  if (!asked && slot_active(target)) {
    set_err("cantstop", name);
    return -1;
  }
  if (Child* c = child_of(target)) c->stop_asked = true;
  if (Handed* h = handed_slot(target); h && h->pid > 0) h->stop_asked = true;
  rtm_log_line(asked ? "Stop of task %s asked\n" : "Task %s had left before its stop was asked\n", name);
  return 0;
}

int rtm_wait_stop(int target, int seconds) { return wait_active(target, seconds, WAIT_STOP, "waitstop", "stop"); }

int rtm_start_tasks(int caller, int inst_tid, uint32_t mask) {
  kinst* in = static_cast<kinst*>(malloc(sizeof(kinst)));
  if (!in) return -1;
  int rc = kx_nth_kinst((inst_tid >> 8) & 0xFF, in);
  uint32_t in_use = in->in_use;
  free(in);
  if (rc != 0) {
    if (rtm_debug) rtm_print("RTMLIB: Unable to read instance data %lx\n", static_cast<long>(inst_tid));
    return -1;
  }
  if (in_use != 1) return 0;
  char title[sizeof g_title];
  rtm_get_title(title, sizeof title);
  kproc recs[KX_NSLOTS];
  bool ok[KX_NSLOTS];
  read_slots(inst_tid, recs, ok);
  int base = inst_tid & ~0xFF;
  int failures = 0;
  g_started_mask = 0;
  g_failed_mask = 0;
  for (int order = 0; order <= RTM_ORDER_MAX; ++order)
    for (int s = RTM_FIRST_TASK_SLOT; s <= RTM_LAST_TASK_SLOT; ++s) {
      if (!((mask >> s) & 1u) || !ok[s] || recs[s].start_order != order) continue;
      int target = base | s;
      if (slot_active(target)) continue;
      uint32_t ctl = recs[s].ctrl_tag;
      if (ct_tag_segment(ctl) != 0xFFFF) {
        write_one(caller, target, ctl);
        kx_clear_chng(caller, &ctl, 1);
      }
      // A failed start is printed and counted; the other slots are still
      // started.
      if (rtm_start_task(caller, target) != 0) {
        rtm_print("%s%s", rtm_errtext, g_launch_detail);
        ++failures;
        g_failed_mask |= 1u << s;
        fmt_snprintf(g_slot_failure[s], sizeof g_slot_failure[s], "%s", g_launch_detail);
      } else {
        g_started_mask |= 1u << s;
      }
    }
  rtm_set_title(title);
  return failures;
}

int rtm_stop_tasks(int caller, int inst_tid, uint32_t mask, int seconds) {
  kproc recs[KX_NSLOTS];
  bool ok[KX_NSLOTS];
  read_slots(inst_tid, recs, ok);
  char user[17];
  user_of(inst_tid, user);
  int base = inst_tid & ~0xFF;
  int rc = 0;
  int left[KX_NSLOTS];  // the tasks that left their slots, in the order they did
  int nleft = 0;
  OtherTask others[KX_NSLOTS];  // those of them that are not ours
  int nothers = 0;
  // Falling start order, 32 down to 0, then the slots without a task (33).
  for (int step = 0; step <= RTM_ORDER_MAX; ++step) {
    int order = step < RTM_ORDER_MAX ? RTM_ORDER_MAX - 1 - step : RTM_ORDER_MAX;
    for (int s = RTM_FIRST_TASK_SLOT; s <= RTM_LAST_TASK_SLOT; ++s) {
      if (!((mask >> s) & 1u) || !ok[s] || recs[s].start_order != order) continue;
      int target = base | s;
      if (!slot_active(target)) continue;
      if (rtm_debug) {
        char name[33];
        field_text(name, recs[s].name, sizeof recs[s].name);
        rtm_print("RTMLIB: Terminating -%s:%s-\n", user, name);
      }
      // Each task has left its slot before the next one is asked; its
      // process's own end (its exit handlers, the release of the database)
      // runs on beside the next stops and is waited for below.
      OtherTask other = other_task(target);
      if (rtm_stop_task(caller, target) != 0 ||
          wait_active(target, seconds, WAIT_LEAVE, "waitstop", "stop") != 0) {
        rtm_print("%s", rtm_errtext);
        rc = -1;
        if (other.fd >= 0) close(other.fd);
      } else {
        left[nleft++] = target;
        if (other.pid > 0) others[nothers++] = other;
      }
    }
  }
  // Every process of ours that has left is waited for until it has ended
  // (each within its own stop wait, ended by force after it), so that none
  // runs on when the walk returns.
  for (int i = 0; i < nleft; ++i)
    if (rtm_wait_stop(left[i], seconds) != 0) {
      rtm_print("%s", rtm_errtext);
      rc = -1;
    }
  log_other_ends(others, nothers, seconds);
  return rc;
}

uint32_t rtm_last_started(void) { return g_started_mask; }

int rtm_wait_started(int inst_tid, uint32_t mask, int seconds) {
  int base = inst_tid & ~0xFF;
  uint32_t pending = mask & 0x7FFFFFFEu;
  int failed = 0;
  const int64_t deadline = kxos_mono_ms() + static_cast<int64_t>(seconds < 0 ? 0 : seconds) * 1000;
  int pause = kFirstPauseMs;
  while (pending) {
    rtm_check_interrupt();
    kglobals g;
    memset(&g, 0, sizeof g);
    kx_get_app_globals(inst_tid, &g);
    int fds[KX_NSLOTS];
    int nfds = 0;
    for (int s = RTM_FIRST_TASK_SLOT; s <= RTM_LAST_TASK_SLOT; ++s) {
      if (!((pending >> s) & 1u)) continue;
      Child* c = child_of(base | s);
      RtmTaskEnd end;
      if (((g.active >> s) & 1u) || (c && child_registered(c))) {
        pending &= ~(1u << s);  // active, or it registered and has left again
      } else if (!c) {
        pending &= ~(1u << s);  // not ours to watch
      } else if (child_ended(c, &end) && handed_over(&end)) {
        fds[nfds++] = -1;  // handed over: the slot decides, looked at after each pause
      } else if (child_ended(c, &end)) {
        char name[40];
        task_label(base | s, name, sizeof name);
        end_detail(&end, name);
        set_err("cantstart", name);
        rtm_print("%s%s", rtm_errtext, g_launch_detail);
        pending &= ~(1u << s);
        ++failed;
      } else {
        fds[nfds++] = c->pidfd;
      }
    }
    int64_t now = kxos_mono_ms();
    if (!pending || now >= deadline) break;
    pause_on(fds, nfds, static_cast<int>(std::min<int64_t>(pause, deadline - now)));
    pause = std::min(pause * 2, kLongestPauseMs);
  }
  // The time is up: a slot still not active has not registered. Its process
  // of ours is ended, so that no copy of it runs on unseen.
  for (int s = RTM_FIRST_TASK_SLOT; s <= RTM_LAST_TASK_SLOT; ++s) {
    if (!((pending >> s) & 1u) || slot_active(base | s)) continue;
    Child* ours = child_of(base | s);
    if (ours && child_registered(ours)) continue;  // it registered just now
    char name[40], why[64];
    task_label(base | s, name, sizeof name);
    if (Child* c = running_child(base | s))
      end_unregistered(c, name, seconds);
    else
      no_register_texts(name, seconds, why, sizeof why);
    set_err("cantstart", name);
    rtm_print("%s%s", rtm_errtext, g_launch_detail);
    ++failed;
  }
  rtm_reap_tasks();
  return failed;
}

void rtm_set_end_handler(RtmEndFn fn) { g_end_handler = fn; }

void rtm_end_text(const RtmTaskEnd* e, char* out, size_t size) {
  if (!out || size == 0) return;
  if (!e) {
    out[0] = 0;
  } else if (e->unregistered) {
    fmt_snprintf(out, size, "did not register within %d s", e->start_wait);
  } else if (e->code_unknown) {
    fmt_snprintf(out, size, "ended (not a child of the manager: its exit code is not known)");
  } else if (e->by_signal) {
    const char* what = strsignal(e->value);
    fmt_snprintf(out, size, "ended by signal %d (%s)", e->value, what ? what : "?");
  } else {
    fmt_snprintf(out, size, "ended with exit code %d", e->value);
  }
}

int rtm_reap_tasks(void) {
  check_watchers();
  int n = 0;
  for (Child& c : g_children) {
    if (c.pid <= 0) continue;
    RtmTaskEnd end;
    if (!child_ended(&c, &end)) continue;
    collect(&c, &end);
    ++n;
  }
  check_handed();
  return n;
}

void rtm_wait_stopped(int seconds) {
  const int64_t deadline = kxos_mono_ms() + static_cast<int64_t>(seconds < 0 ? 0 : seconds) * 1000;
  int pause = kFirstPauseMs;
  for (;;) {
    int fds[kMaxChildren];
    int nfds = 0;
    for (const Child& c : g_children)
      if (c.pid > 0 && c.stop_asked && !child_ended(&c, nullptr)) fds[nfds++] = c.pidfd;
    int64_t now = kxos_mono_ms();
    if (nfds == 0 || now >= deadline) return;
    pause_on(fds, nfds, static_cast<int>(std::min<int64_t>(pause, deadline - now)));
    pause = std::min(pause * 2, kLongestPauseMs);
  }
}

void rtm_say_refused(const char* name, pid_t pid, const char* why, int err) {
  rtm_print("Task %s (pid %ld) %s: SIGTERM refused (%s); the process was not ended\n", name, static_cast<long>(pid), why,
            strerror(err));
}


namespace {

// rtm_force_end of a process that may not be our child: without a pidfd and
// with its start time `start` (not 0) it is named by its pid and start time,
// as its end is watched without a pidfd: each signal goes only after a look
// has found that pid still running with that start time, and it has ended
// once it is proven gone.
bool end_process(const char* name, pid_t pid, int pidfd, uint64_t start, const char* why) {
  if (pid <= 0) return true;
  const bool by_start = pidfd < 0 && start != 0;
  // Ended when its pidfd is readable; without one, when it is proven gone
  // (by its start time) or when waitid sees it ended without collecting it
  // (a child of ours).
  auto ended_within = [&](int ms) {
    const int64_t deadline = kxos_mono_ms() + ms;
    for (;;) {
      siginfo_t si;
      memset(&si, 0, sizeof si);
      if (pidfd >= 0) {
        struct pollfd p = {pidfd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) return true;
      } else if (by_start) {
        if (!kxos_proc_alive(pid, start)) return true;
      } else if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == pid) {
        return true;
      }
      int64_t now = kxos_mono_ms();
      if (now >= deadline) return false;
      // On the pidfd the end wakes the wait; without one, looks every 20 ms.
      pause_on(&pidfd, 1, static_cast<int>(std::min<int64_t>(pidfd >= 0 ? ms : 20, deadline - now)));
    }
  };
  // 0 when the signal was sent, else the error number of the refusal.
  auto send_sig = [&](int sig) {
    if (by_start) {
      // A look that fails cannot tell the process from another one that got
      // its pid: no signal then, which counts as refused.
      const int life = kxos_proc_life(pid, start);
      if (life == KXOS_GONE) return ESRCH;
      if (life != KXOS_LIVES) return EAGAIN;
    }
    long rc = pidfd >= 0 ? syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) : kill(pid, sig);
    return rc == 0 ? 0 : errno;
  };
  const long id = static_cast<long>(pid);
  if (ended_within(0)) return true;
  int e = send_sig(SIGTERM);
  if (e == ESRCH) return true;  // it ended meanwhile
  if (e != 0) {
    // Every signal is refused alike (another user's process, say): the
    // process runs on, and no wait would change that.
    rtm_say_refused(name, pid, why, e);
    return false;
  }
  rtm_print("Task %s (pid %ld) %s: SIGTERM sent\n", name, id, why);
  send_sig(SIGCONT);  // a stopped process takes its SIGTERM only when it runs
  if (ended_within(RTM_KILL_GRACE_MS)) return true;
  e = send_sig(SIGKILL);
  if (e == ESRCH) return true;
  if (e != 0) {
    rtm_print("Task %s (pid %ld) still runs %d ms after SIGTERM: SIGKILL refused (%s); the process was not ended\n",
              name, id, RTM_KILL_GRACE_MS, strerror(e));
    return false;
  }
  rtm_print("Task %s (pid %ld) still runs %d ms after SIGTERM: SIGKILL sent\n", name, id, RTM_KILL_GRACE_MS);
  // A killed process goes at once unless it waits inside the system (an
  // uninterruptible sleep); the bound is only against such a hang.
  if (ended_within(60000)) return true;
  rtm_print("Task %s (pid %ld) still runs 60 s after SIGKILL\n", name, id);
  return false;
}

}  // namespace

bool rtm_force_end(const char* name, pid_t pid, int pidfd, const char* why) {
  return end_process(name, pid, pidfd, 0, why);
}

bool rtm_force_end_started(const char* name, pid_t pid, uint64_t start, const char* why) {
  return start == 0 ? false : end_process(name, pid, -1, start, why);
}

int rtm_end_tasks(const char* why, int* not_ended) {
  int n = 0, left = 0;
  for (Child& c : g_children) {
    if (c.pid <= 0 || child_ended(&c, nullptr)) continue;
    char name[40];
    int tid = child_tid(&c);
    if ((tid & 0xFF) == 31)
      fmt_snprintf(name, sizeof name, "kxstate");
    else
      task_label(tid, name, sizeof name);
    if (!rtm_force_end(name, c.pid, c.pidfd, why)) ++left;
    ++n;
  }
  rtm_reap_tasks();
  if (not_ended) *not_ended = left;
  return n;
}

pid_t rtm_task_pid(int tid) {
  const Child* c = child_of(tid);
  return c ? c->pid : 0;
}

int rtm_watch_ends(int tid, int sig) {
  if (g_watching) return 0;
  g_watch_tid = tid;
  g_watch_sig = sig;
  int made = 0;
  for (int i = 0; i < RTM_WATCHERS; ++i) made += start_watcher(i) == 0;
  if (made == 0) return -1;
  g_watching = true;
  struct sigaction sa{};
  sa.sa_handler = on_child_end;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
  sa.sa_handler = on_pid_look;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, nullptr);
  // A task that ended before the handler was in place is reported too.
  on_child_end(SIGCHLD);
  return 0;
}

pid_t rtm_watcher_pid(int i) { return i >= 0 && i < RTM_WATCHERS ? g_watcher[i] : 0; }

void rtm_unwatch_ends(void) {
  if (!g_watching) return;
  // The handed-over tasks that have ended are reported; the others are no
  // longer watched.
  for (int s = RTM_FIRST_TASK_SLOT; s <= RTM_LAST_TASK_SLOT; ++s)
    if (g_handed[s].pid > 0 && handed_ended(&g_handed[s])) report_handed(s);
  struct itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  for (Handed& h : g_handed) {
    if (h.pid > 0 && h.pidfd >= 0) close(h.pidfd);
    h = Handed{};
  }
  g_watching = false;
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGCHLD, &sa, nullptr);
  sigaction(SIGALRM, &sa, nullptr);
  int fds[RTM_WATCHERS];
  for (int i = 0; i < RTM_WATCHERS; ++i) {
    int fd = g_watch_fd[i];
    g_watch_fd[i] = -1;
    if (fd >= 0) close(fd);  // the watcher reads the end of its socket and leaves
    fds[i] = g_watcher[i] > 0 ? static_cast<int>(syscall(SYS_pidfd_open, g_watcher[i], 0)) : -1;
  }
  // A watcher that cannot read because it is stopped is killed, so that the
  // manager's exit never waits on it; a running one leaves once it has read
  // the end of its socket, however long a loaded machine takes (bounded
  // only against a hang).
  for (int i = 0; i < RTM_WATCHERS; ++i) {
    if (g_watcher[i] <= 0) continue;
    const uint64_t start = kxos_proc_start(g_watcher[i]);
    const int64_t deadline = kxos_mono_ms() + kWatcherHangMs;
    for (;;) {
      siginfo_t si;
      memset(&si, 0, sizeof si);
      int rc = waitid(P_PID, static_cast<id_t>(g_watcher[i]), &si, WEXITED | WNOHANG);
      if ((rc == 0 && si.si_pid == g_watcher[i]) || (rc != 0 && errno != EINTR)) break;
      const bool stopped = kxos_proc_stopped(g_watcher[i], start);
      int64_t now = kxos_mono_ms();
      if (stopped || now >= deadline) {
        if (stopped)
          rtm_print("Task-end watcher (pid %ld) is stopped and cannot leave: SIGKILL sent\n",
                    static_cast<long>(g_watcher[i]));
        else
          rtm_print("Task-end watcher (pid %ld) did not leave within %d s: SIGKILL sent\n",
                    static_cast<long>(g_watcher[i]), kWatcherHangMs / 1000);
        kill(g_watcher[i], SIGKILL);  // ours and not collected: the pid names it
        while (waitpid(g_watcher[i], nullptr, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      // Its end wakes the pause; a stop is looked for every kWatcherLookMs.
      pause_on(&fds[i], 1, static_cast<int>(std::min<int64_t>(fds[i] >= 0 ? kWatcherLookMs : 20, deadline - now)));
    }
    if (fds[i] >= 0) close(fds[i]);
    g_watcher[i] = 0;
  }
}

int rtm_signal_tasks(int caller, int inst_tid, uint32_t mask, int sig) {
  kproc recs[KX_NSLOTS];
  bool ok[KX_NSLOTS];
  read_slots(inst_tid, recs, ok);
  char user[17];
  user_of(inst_tid, user);
  int base = inst_tid & ~0xFF;
  for (int order = 0; order <= RTM_ORDER_MAX; ++order)
    for (int s = RTM_FIRST_TASK_SLOT; s <= RTM_LAST_TASK_SLOT; ++s) {
      if (!((mask >> s) & 1u) || !ok[s] || recs[s].start_order != order) continue;
      int target = base | s;
      if (!slot_active(target)) continue;
      if (rtm_debug) {
        char name[33];
        field_text(name, recs[s].name, sizeof recs[s].name);
        rtm_print("RTMLIB: Signaling(#%d) -%s:%s-\n", sig, user, name);
      }
      kx_send_app_sig(caller, target, sig);
    }
  return 0;
}

// ---------------------------------------------------------------- kernel tables

namespace {

// Copies one of the kernel's tables into a new array of its records: count
// is the kernel's count call, nth its record call, failed the debug text
// printed when the count fails. The array's size on success, else -1.
template <typename Rec>
int copy_kernel_table(Rec** out, int (*count)(void), int (*nth)(int, Rec*), const char* failed) {
  if (!out) return -1;
  *out = nullptr;
  int n = count();
  if (n < 0) {
    if (rtm_debug) rtm_print("%s", failed);
    return -1;
  }
  if (n == 0) return 0;
  Rec* a = static_cast<Rec*>(rtm_calloc(static_cast<size_t>(n), sizeof(Rec)));
  if (!a) return -1;
  for (int i = 0; i < n; ++i) nth(i, &a[i]);
  *out = a;
  return n;
}

}  // namespace

int rtm_get_instances(kinst** out) {
  return copy_kernel_table(out, kx_get_nkinsts, kx_nth_kinst, "kx_get_nkinst() failed.\n");
}

int rtm_get_domains(kusr** out) {
  return copy_kernel_table(out, kx_get_nkusrs, kx_nth_kusr, "kx_get_nkusrs() failed.\n");
}

int rtm_get_types(ktype** out) {
  return copy_kernel_table(out, kx_get_ntypes, kx_get_type, "kx_get_nktypes() failed.\n");
}

int rtm_load_types(const char* app_dir, int online, const kusr* domains, int ndomains, ktype** out) {
  if (out) *out = nullptr;
  const char* name = RTM_TYPE_CT;
  if (online) {
    int newer = rtm_cto_is_newer(app_dir, "ct", "type");
    if (newer < 0) return -1;
    if (newer == 1) name = RTM_TYPE_CTO;
  }
  return rtm_read_type_ct(app_dir, name, domains, ndomains, out, rtm_errtext, sizeof rtm_errtext);
}

namespace {

// Which elements of a default-value table receive their defaults: all, or
// (on-line) those beyond the old maximum of their type, or only the listed
// tag ids (sorted).
struct DefvalFilter {
  const ktype* old_types;
  int old_count;
  const uint32_t* ids;
  size_t nids;
};

bool element_wanted(const DefvalFilter* f, uint32_t id) {
  if (!f->ids) return true;
  return std::binary_search(f->ids, f->ids + f->nids, id);
}

// Writes one default-value record into every target instance.
void apply_defval(int caller, int ntargets, const int* targets, const DefvalRecord* r, const DefvalFilter* f) {
  uint32_t id = ct_tag_id(r->segment, r->offset);
  int16_t lt = -1, off = 0;
  if (kx_get_tag_info(&id, 1, &lt, &off) != 0) return;
  // On-line: only elements that did not exist before get their defaults.
  if (f->old_types && r->segment < f->old_count && r->offset < f->old_types[r->segment].max) return;
  uint8_t buf[KX_MSG_DESC_SIZE] = {0};
  char text[81];
  field_text(text, reinterpret_cast<const char*>(r->value), sizeof r->value);
  switch (lt) {
    case KX_LT_MESSAGE: {
      kx_msgdesc d{};
      size_t len = strlen(text);
      if (len == 0 && r->message_length < 2) return;
      if (len > 0) {
        uint16_t max = r->message_length < 2 ? 80 : r->message_length;
        d.text = text;
        d.len = static_cast<uint16_t>(len);
        d.cap = static_cast<uint16_t>(len > max ? len : max);
      } else {
        d.text = nullptr;
        d.len = 0;
        d.cap = r->message_length;
      }
      memcpy(buf, &d, sizeof d);
      break;
    }
    case KX_LT_DIGITAL:
    case KX_LT_ANALOG:
      memcpy(buf, r->value, 2);
      break;
    case KX_LT_LONG:
      memcpy(buf, r->value, 4);
      break;
    case KX_LT_FLOAT:
      memcpy(buf, r->value, 8);
      break;
    case KX_LT_MAILBOX: {
      // A mailbox takes no value: the record's message length is the size
      // limit in KB of its first element, in every target instance.
      uint16_t limit = r->message_length;
      for (int k = 0; k < ntargets; ++k) kx_limit_app_mbx(caller, targets[k], 1, &id, 1, &limit);
      return;
    }
    default:
      return;  // types of their own size take no default value
  }
  for (uint32_t e = 0; e < r->element_count; ++e) {
    uint32_t element = static_cast<uint32_t>(r->offset) + e;
    if (element > 0xFFFE) break;  // 0xFFFF names no tag
    uint32_t eid = ct_tag_id(r->segment, static_cast<uint16_t>(element));
    if (!element_wanted(f, eid)) continue;
    for (int k = 0; k < ntargets; ++k) kx_write_app(caller, targets[k], &eid, 1, buf);
  }
}

}  // namespace

namespace {

// A default-value table that does not exist means no defaults (0). One that
// exists but cannot be read as a table container is reported with its file
// name, so that a damaged file is not taken for "no defaults" in silence
// (-1; the caller prints the text and goes on).
int defval_open_failed(const char* app_dir, const char* rel, int open_rc) {
  char text[PATH_TEXT_SIZE], full[PATH_TEXT_SIZE];
  if (fmt_snprintf(text, sizeof text, "%s/%s", app_dir, rel) >= static_cast<int>(sizeof text)) return 0;
  if (resolve_named(text, full, sizeof full) != 0) return -1;
  // Only "no such file" means no table; a look that fails otherwise is
  // named (the table may well be there).
  struct stat st;
  if (stat(full, &st) != 0) {
    if (errno == ENOENT) return 0;  // no table: no defaults for this domain
    set_err("E_LOOK", full, errno);
    return -1;
  }
  switch (open_rc) {
    case CT_EOPEN: set_err("cantopen", full); break;
    case CT_EREAD:
    case CT_ESEEK: set_err("readerr", full); break;
    default: set_err("fileindex", full); break;  // not a table container (header, version, index)
  }
  return -1;
}

int load_defvals(int caller, int online, int ntargets, const int* targets, const char* app_dir, const char* domain,
                 const DefvalFilter* f) {
  if (!app_dir || !domain || ntargets < 0 || (ntargets > 0 && !targets)) return -1;
  const char* ext = "ct";
  if (online) {
    char sub[PATH_TEXT_SIZE];
    if (fmt_snprintf(sub, sizeof sub, "%s/ct", domain) >= static_cast<int>(sizeof sub)) {
      set_err("nomem", static_cast<unsigned>(sizeof sub));
      return -1;
    }
    lower(sub);
    int newer = rtm_cto_is_newer(app_dir, sub, "defval");
    if (newer < 0) return -1;
    if (newer == 1) ext = "cto";
  }
  char rel[PATH_TEXT_SIZE];
  if (fmt_snprintf(rel, sizeof rel, "%s/ct/defval.%s", domain, ext) >= static_cast<int>(sizeof rel)) {
    set_err("cantopen", domain);
    return -1;
  }
  lower(rel);
  CtFile ct{};
  int open_rc = ct_open(&ct, app_dir, rel);
  if (open_rc != CT_OK) return defval_open_failed(app_dir, rel, open_rc);
  int rc = 0;
  for (uint32_t t = 0; t < ct.table_count && rc == 0; ++t) {
    if (ct_select_table(&ct, t) != CT_OK) {
      set_err("fileindex", ct_file_name(&ct));
      rc = -1;
      break;
    }
    if (ct.entry.header_size != 0 || ct.entry.record_size != DEFVAL_RECORD_SIZE) {
      set_err("filesize", ct_file_name(&ct));
      rc = -1;
      break;
    }
    for (uint32_t i = 0; i < ct.entry.record_count; ++i) {
      uint8_t raw[DEFVAL_RECORD_SIZE];
      if (ct_read_record(&ct, raw, i) != CT_OK) {
        set_err("readerr", ct_file_name(&ct));
        rc = -1;
        break;  // the rest of this table is skipped
      }
      DefvalRecord r;
      defval_record_decode(&r, raw);
      apply_defval(caller, ntargets, targets, &r, f);
    }
  }
  ct_close(&ct);
  return rc;
}

}  // namespace

int rtm_load_defvals(int caller, int online, int ntargets, const int* targets, const char* app_dir,
                     const char* domain, const ktype* old_types, int old_count) {
  DefvalFilter f{old_types, old_count, nullptr, 0};
  return load_defvals(caller, online, ntargets, targets, app_dir, domain, &f);
}

int rtm_load_defvals_listed(int caller, int ntargets, const int* targets, const char* app_dir, const char* domain,
                            const uint32_t* ids, size_t nids) {
  if (!ids && nids) return -1;
  if (nids == 0) return 0;
  DefvalFilter f{nullptr, 0, ids, nids};
  return load_defvals(caller, 1, ntargets, targets, app_dir, domain, &f);
}

int rtm_load_defvals_start(int caller, const char* app_dir, const char* domain) {
  return rtm_load_defvals(caller, 0, 1, &caller, app_dir, domain, nullptr, 0);
}

int rtm_load_defvals_online(int caller, int ntargets, const int* targets, const char* app_dir,
                            const char* domain, const ktype* old_types, int old_count) {
  return rtm_load_defvals(caller, 1, ntargets, targets, app_dir, domain, old_types, old_count);
}

namespace {

// The kernel's text storage as the defaults fill it: segments of 64 KiB (a
// larger one for a text that needs more), each text carved from the first
// segment with room, in the order the managers write them.
struct TextCarver {
  uint32_t frees[1024];
  uint32_t nsegs;
  uint64_t bytes;
  bool overflow;  // more segments than counted here: the need is at least nsegs
};

void carve(TextCarver* c, uint32_t n) {
  if (n == 0) return;
  c->bytes += n;
  for (uint32_t i = 0; i < c->nsegs && i < 1024; ++i)
    if (c->frees[i] >= n) {
      c->frees[i] -= n;
      return;
    }
  uint32_t size = n > RTM_TEXT_SEGMENT ? n : RTM_TEXT_SEGMENT;
  if (c->nsegs < 1024)
    c->frees[c->nsegs] = size - n;
  else
    c->overflow = true;
  ++c->nsegs;
}

// The text capacity a default-value record reserves for each message
// element, as apply_defval writes it (0: none).
uint32_t defval_text_cap(const DefvalRecord* r) {
  char text[81];
  field_text(text, reinterpret_cast<const char*>(r->value), sizeof r->value);
  size_t len = strlen(text);
  if (len == 0) return r->message_length < 2 ? 0 : r->message_length;
  uint32_t max = r->message_length < 2 ? 80 : r->message_length;
  return static_cast<uint32_t>(len > max ? len : max);
}

}  // namespace

uint64_t rtm_text_need(const char* app_dir, const kusr* domains, int ndomains, const ktype* types, int ntypes,
                       uint32_t* segments) {
  static TextCarver c;
  memset(&c, 0, sizeof c);
  for (int d = 0; d < ndomains && app_dir; ++d) {
    char name[17], rel[PATH_TEXT_SIZE];
    field_text(name, domains[d].name, sizeof domains[d].name);
    if (fmt_snprintf(rel, sizeof rel, "%s/ct/defval.ct", name) >= static_cast<int>(sizeof rel)) continue;
    lower(rel);
    CtFile ct{};
    if (ct_open(&ct, app_dir, rel) != CT_OK) continue;
    uint32_t instances = domains[d].ninst ? domains[d].ninst : 1;
    for (uint32_t t = 0; t < ct.table_count; ++t) {
      if (ct_select_table(&ct, t) != CT_OK || ct.entry.record_size != DEFVAL_RECORD_SIZE) break;
      for (uint32_t i = 0; i < ct.entry.record_count; ++i) {
        uint8_t raw[DEFVAL_RECORD_SIZE];
        if (ct_read_record(&ct, raw, i) != CT_OK) break;
        DefvalRecord r;
        defval_record_decode(&r, raw);
        if (r.segment >= ntypes || types[r.segment].kind != KX_KIND_MESSAGE) continue;
        uint32_t cap = defval_text_cap(&r);
        uint32_t copies = types[r.segment].local ? instances : 1;
        uint32_t elements = r.element_count;
        if (static_cast<uint32_t>(r.offset) + elements > types[r.segment].max)
          elements = types[r.segment].max > r.offset ? types[r.segment].max - r.offset : 0;
        for (uint32_t k = 0; k < copies; ++k)
          for (uint32_t e = 0; e < elements; ++e) carve(&c, cap);
      }
    }
    ct_close(&ct);
  }
  if (segments) *segments = c.nsegs;
  return c.bytes;
}

int rtm_get_last_config(time_t* out) {
  knewconfig rec{};
  if (!out || kx_last_newconfig(0, &rec) != 0) {
    set_err("E_GETTLAST");
    return -1;
  }
  struct tm tm{};
  tm.tm_hour = rec.time.hour;
  tm.tm_min = rec.time.minute;
  tm.tm_sec = rec.time.second;
  tm.tm_mday = rec.time.day;
  tm.tm_mon = rec.time.month - 1;
  tm.tm_year = rec.time.year - 1900;
  tm.tm_isdst = -1;  // daylight saving as the system decides
  *out = mktime(&tm);
  if (rtm_debug) {
    char text[32];
    rtm_print("Last config update: %s", ctime_r(out, text));
  }
  return 0;
}

int rtm_set_last_config(time_t t) {
  knewconfig rec{};
  struct tm tm;
  if (kx_last_newconfig(0, &rec) != 0 || !localtime_r(&t, &tm)) {
    set_err("E_SETTIME");
    return -1;
  }
  rec.time.hour = static_cast<uint16_t>(tm.tm_hour);
  rec.time.minute = static_cast<uint16_t>(tm.tm_min);
  rec.time.second = static_cast<uint16_t>(tm.tm_sec);
  rec.time.hundredths = 0;
  rec.time.day = static_cast<uint16_t>(tm.tm_mday);
  rec.time.month = static_cast<uint16_t>(tm.tm_mon + 1);
  rec.time.year = static_cast<uint16_t>(tm.tm_year + 1900);
  rec.time.weekday = static_cast<uint16_t>(tm.tm_wday);
  if (kx_last_newconfig(1, &rec) != 0) {
    set_err("E_SETTIME");
    return -1;
  }
  if (rtm_debug) {
    char text[32];
    rtm_print("Set last config update: %s", ctime_r(&t, text));
  }
  return 0;
}

// ---------------------------------------------------------------- .ct / .cto

namespace {

// The resolved names of <dir>/<sub>/<name>.ct and .cto. 0, or -1 with
// "nomem" when a text does not fit.
int ct_names(const char* dir, const char* sub, const char* name, char* ct, char* cto, size_t size) {
  char text[PATH_TEXT_SIZE];
  if (!dir || !sub || !name ||
      fmt_snprintf(text, sizeof text, "%s/%s/%s.ct", dir, sub, name) >= static_cast<int>(sizeof text) - 1) {
    set_err("nomem", static_cast<unsigned>(sizeof text));
    return -1;
  }
  if (resolve_named(text, ct, size) != 0) return -1;
  size_t n = strlen(text);
  text[n] = 'o';
  text[n + 1] = 0;
  return resolve_named(text, cto, size);
}

}  // namespace

int rtm_cto_is_newer(const char* dir, const char* sub, const char* name) {
  char ct[PATH_TEXT_SIZE], cto[PATH_TEXT_SIZE];
  if (ct_names(dir, sub, name, ct, cto, sizeof ct) != 0) return -1;
  // Only "no such file" is an answer: a look that fails otherwise is
  // named, and the caller neither installs nor skips on it.
  struct stat so, sc;
  if (stat(cto, &so) != 0) {
    if (errno == ENOENT) return 0;
    set_err("E_LOOK", cto, errno);
    return -1;
  }
  if (stat(ct, &sc) != 0) {
    if (errno == ENOENT) return 1;
    set_err("E_LOOK", ct, errno);
    return -1;
  }
  if (so.st_mtim.tv_sec != sc.st_mtim.tv_sec) return so.st_mtim.tv_sec > sc.st_mtim.tv_sec ? 1 : 0;
  return so.st_mtim.tv_nsec >= sc.st_mtim.tv_nsec ? 1 : 0;
}

int rtm_replace_ct(const char* dir, const char* sub, const char* name, int seconds) {
  char ct[PATH_TEXT_SIZE], cto[PATH_TEXT_SIZE];
  if (ct_names(dir, sub, name, ct, cto, sizeof ct) != 0) return -1;
  int newer = rtm_cto_is_newer(dir, sub, name);
  if (newer < 0) return -1;
  // No newer ".cto": the active table stays as it is (without a ".cto",
  // removing the ".ct" would leave the domain without its table).
  if (newer == 0) return 0;
  // The install renames the new table over the old one in one step, so no
  // reader ever finds the ".ct" missing, and syncs it and the folder so the
  // change survives a crash. A refused attempt is retried.
  unsigned attempts = seconds > 0 ? 2u * static_cast<unsigned>(seconds) + 1u : 1u;
  for (unsigned a = 1;; ++a) {
    if (afile_install(cto, ct) == AFILE_OK) return 0;
    int e = errno;
    bool busy = e == EACCES || e == EPERM || e == EBUSY || e == ETXTBSY;
    if (!busy || a >= attempts) {
      set_err("E_MVFILE", ct, cto, e);
      return -1;
    }
    if (rtm_debug) rtm_print("RTMLIB: CT file '%s' busy.  Delete attempt = %u\n", name, a);
    sleep_ms(500);
  }
}

// ---------------------------------------------------------------- log file

namespace {

constexpr const char* kStars = "***********************************************";  // 47
static_assert(sizeof("***********************************************") == 48, "47 stars");

void now_text(char* out, size_t size) {
  time_t t = time(nullptr);
  char text[32];
  if (!ctime_r(&t, text)) text[0] = 0;
  fmt_snprintf(out, size, "%s", text);
}

// Copies at most 16 characters of `s`, lower-cased.
void short_lower(char* out, const char* s) {
  size_t n = strnlen(s ? s : "", 16);
  memcpy(out, s ? s : "", n);
  out[n] = 0;
  lower(out);
}

}  // namespace

int rtm_open_log(const char* app_dir, const char* app, const char* domain, const char* user,
                 const char* prefix) {
  if (g_log) rtm_close_log();
  char a[17], d[17], u[17];
  short_lower(a, app);
  short_lower(d, domain);
  short_lower(u, user);
  char dir[PATH_TEXT_SIZE];
  PathObj* p = path_new();
  if (!p || !app_dir ||
      fmt_snprintf(dir, sizeof dir, "%s/%s/%s/%s/log", app_dir, a, d, u) >= static_cast<int>(sizeof dir) ||
      !path_set_dir(p, dir)) {
    path_free(p);
    set_err("NORAM");
    return -1;
  }
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char file[PATH_NAME_SIZE];
  if (fmt_snprintf(file, sizeof file, "%s%02d%02d%02d.log", prefix ? prefix : "", tm.tm_year % 100, tm.tm_mon + 1,
                   tm.tm_mday) >= static_cast<int>(sizeof file) ||
      !path_set_name(p, file)) {
    path_free(p);
    set_err("cantopen", file);
    return -1;
  }
  char full[RTM_LOG_NAME_MAX];
  if (path_mkdirs(p) != 0 || path_resolve(p, full, sizeof full) != 0 || !(g_log = path_fopen(p, "a"))) {
    if (path_resolve(p, full, sizeof full) != 0) fmt_snprintf(full, sizeof full, "%s/%s", dir, file);
    path_free(p);
    set_err("cantopen", full);
    return -1;
  }
  path_free(p);
  memcpy(g_log_name, full, sizeof g_log_name);
  char now[64];
  now_text(now, sizeof now);
  fprintf(g_log, "%s\n\n%s\n", kStars, now);
  fflush(g_log);
  return 0;
}

const char* rtm_log_name(void) { return g_log ? g_log_name : ""; }

FILE* rtm_log_stream(void) { return g_log; }

pid_t rtm_fork_joined(int* fd) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    return -1;
  }
  close(pid == 0 ? sv[1] : sv[0]);
  *fd = pid == 0 ? sv[0] : sv[1];
  return pid;
}

int rtm_log_line(const char* format, ...) {
  if (!g_log) return 0;
  char now[64];
  now_text(now, sizeof now);
  size_t n = strlen(now);
  if (n && now[n - 1] == '\n') now[n - 1] = 0;
  va_list args;
  va_start(args, format);
  bool ok = fprintf(g_log, "%s: ", now) >= 0 && vfprintf(g_log, format, args) >= 0;
  va_end(args);
  ok = fflush(g_log) == 0 && ok;
  return ok ? 0 : -1;
}

void rtm_close_log(void) {
  if (!g_log) return;
  char now[64];
  now_text(now, sizeof now);
  fprintf(g_log, "\n%s\n%s\n\n", now, kStars);
  fclose(g_log);
  g_log = nullptr;
  g_log_name[0] = 0;
}

// ---------------------------------------------------------------- interrupt, console, wrappers

void rtm_install_interrupt_handler(void (*handler)(int)) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocked sleep returns and the loop looks at the flag
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

void rtm_trap_interrupt(int debug) {
  if (debug) return;
  rtm_install_interrupt_handler(interrupt_handler);
}

int rtm_interrupted(void) { return g_interrupted ? 1 : 0; }

void rtm_check_interrupt(void) {
  if (!g_interrupted) return;
  kx_exit_trap();
  exit(0);
}

void rtm_fatal_box(const char* text) {
  fprintf(stderr, "%s: %s\n", msg_get("Fatal"), text ? text : "");
  fflush(stderr);
}

void rtm_set_title(const char* title) {
  fmt_snprintf(g_title, sizeof g_title, "%s", title ? title : "");
  if (isatty(STDOUT_FILENO)) {
    printf("\033]0;%s\007", g_title);
    fflush(stdout);
  }
}

const char* rtm_get_title(char* buf, size_t size) {
  if (!buf || size == 0) return nullptr;
  fmt_snprintf(buf, size, "%s", g_title);
  return buf;
}

int rtm_chdir(const char* dir) {
  char real[PATH_TEXT_SIZE];
  if (!dir || path_resolve_text(dir, real, sizeof real) != 0) return -1;
  return chdir(real) == 0 ? 0 : -1;
}

void rtm_exit(int code) { exit(code); }

void* rtm_calloc(size_t n, size_t size) {
  void* p = nullptr;
  if (size == 0 || n <= SIZE_MAX / size) p = calloc(n ? n : 1, size ? size : 1);
  if (!p) {
    size_t bytes = (size && n > SIZE_MAX / size) ? SIZE_MAX : n * size;
    set_err("nomem", static_cast<unsigned>(bytes > UINT32_MAX ? UINT32_MAX : bytes));
  }
  return p;
}
