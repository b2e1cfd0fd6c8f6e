// The program runner (see runner.h).
//
// Waiting: without a time-out, waitpid; with one, poll on a pidfd of the
// child (pidfd_open), which becomes readable when the child ends, then
// waitpid collects it. On a system without pidfds the time-out wait looks
// with waitpid(WNOHANG) every few milliseconds instead.
#include "devtools/runner/runner.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/files/path.h"
#include "platform/os/kxos.h"
#include "runtime/rtmcmdline.h"

namespace {

// An argument vector built from a path text and an argument text; the texts
// live in one allocation.
struct ArgVec {
  char** argv = nullptr;
  char* texts = nullptr;
};

void argvec_free(ArgVec* v) {
  free(v->argv);
  free(v->texts);
  v->argv = nullptr;
  v->texts = nullptr;
}

// argv[0] = path, then the arguments of `args` split by the command-line
// rules. 0, or -1 when memory is short.
int argvec_build(ArgVec* v, const char* path, const char* args) {
  if (!args) args = "";
  size_t plen = strlen(path), alen = strlen(args);
  // Every argument takes at least one character and one separator.
  size_t maxargs = alen / 2 + 3;
  v->texts = static_cast<char*>(malloc(plen + 1 + alen + 2));
  v->argv = static_cast<char**>(calloc(maxargs, sizeof(char*)));
  if (!v->texts || !v->argv) {
    argvec_free(v);
    return -1;
  }
  memcpy(v->texts, path, plen + 1);
  v->argv[0] = v->texts;
  if (rtm_split_cmdline(args, v->texts + plen + 1, alen + 2, v->argv + 1, static_cast<int>(maxargs - 1)) < 0) {
    argvec_free(v);
    return -1;
  }
  return 0;
}

// Spawn flags of a start.
unsigned spawn_flags(int flags, bool detach, bool orphan) {
  unsigned f = 0;
  if (detach || (flags & (RUN_NEW_CONSOLE | RUN_DETACHED))) f |= KXOS_SPAWN_SESSION;
  if (flags & RUN_INHERIT) f |= KXOS_SPAWN_INHERIT_FDS;
  if (orphan) f |= KXOS_SPAWN_ORPHAN;
  return f;
}

// Starts argv (argv[0] the program text). 0 with *pid (0 for an orphan), or
// -1.
int start(char* const* argv, unsigned sflags, pid_t* pid) {
  char resolved[PATH_TEXT_SIZE];
  const char* file = argv[0];
  if (strchr(file, '/') || strchr(file, '\\')) {
    if (path_resolve_text(file, resolved, sizeof resolved) != 0) return -1;
    file = resolved;
  } else {
    sflags |= KXOS_SPAWN_SEARCH;
  }
  fflush(stdout);
  KxosSpawn s{file, argv, sflags, nullptr, nullptr};
  return kxos_spawn(&s, pid) == 0 ? 0 : -1;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : RUN_SIGNALLED; }

// Collects the ended (or, blocking, ending) child. 0 with *code, or -1.
int reap(pid_t pid, int* code) {
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid, &st, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
  *code = exit_code_of(st);
  return 0;
}

uint64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// 1 when the process ended within timeout_ms, 0 when it did not, -1 on
// failure. The child is not collected.
int wait_ended(const RunProc* p, uint32_t timeout_ms) {
  uint64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    uint64_t now = now_ms();
    uint64_t left = now >= deadline ? 0 : deadline - now;
    int slice = left > 1000000 ? 1000000 : static_cast<int>(left);
    if (p->pidfd >= 0) {
      pollfd pfd{p->pidfd, POLLIN, 0};
      int r = poll(&pfd, 1, slice);
      if (r > 0) return 1;
      if (r < 0 && errno != EINTR) return -1;
    } else {
      siginfo_t si;
      memset(&si, 0, sizeof si);
      if (waitid(P_PID, static_cast<id_t>(p->pid), &si, WEXITED | WNOHANG | WNOWAIT) < 0) {
        if (errno != EINTR) return -1;
      } else if (si.si_pid == p->pid) {
        return 1;
      }
      if (left > 0) usleep(left < 5 ? static_cast<useconds_t>(left) * 1000 : 5000);
    }
    if (left == 0) return 0;
  }
}

}  // namespace

int run_program(const PathObj* program, const char* args, int flags, int* exit_code) {
  char text[PATH_TEXT_SIZE];
  if (!program || !path_to_text(program, text, sizeof text) || !*text) return -1;
  ArgVec v;
  if (argvec_build(&v, text, args) != 0) return -1;
  bool wait = !(flags & RUN_NO_WAIT);
  pid_t pid = 0;
  int rc = start(v.argv, spawn_flags(flags, false, !wait), &pid);
  argvec_free(&v);
  if (rc != 0) return -1;
  if (wait) {
    int code = RUN_SIGNALLED;
    if (reap(pid, &code) != 0) code = RUN_SIGNALLED;
    if (exit_code) *exit_code = code;
  }
  return 0;
}

RunProc* start_program(const PathObj* program, const char* args, int flags) {
  char text[PATH_TEXT_SIZE];
  if (!program || !path_to_text(program, text, sizeof text) || !*text) return nullptr;
  RunProc* p = static_cast<RunProc*>(calloc(1, sizeof(RunProc)));
  if (!p) return nullptr;
  ArgVec v;
  if (argvec_build(&v, text, args) != 0) {
    free(p);
    return nullptr;
  }
  int rc = start(v.argv, spawn_flags(flags, true, false), &p->pid);
  argvec_free(&v);
  if (rc != 0) {
    free(p);
    return nullptr;
  }
  // A pidfd is always close-on-exec: the handle stays in this process.
  p->pidfd = static_cast<int>(syscall(SYS_pidfd_open, p->pid, 0));
  if (flags & RUN_NO_WAIT) return p;
  wait_program(p, RUN_WAIT_FOREVER);
  return nullptr;
}

int wait_program(RunProc* p, uint32_t timeout_ms, int* exit_code) {
  if (!p) return RUN_ERROR;
  int ended = timeout_ms == RUN_WAIT_FOREVER ? 1 : wait_ended(p, timeout_ms);
  if (ended == 0) return RUN_TIMEOUT;
  int code = RUN_SIGNALLED;
  int rc = (ended == 1 && reap(p->pid, &code) == 0) ? RUN_ENDED : RUN_ERROR;
  if (rc == RUN_ENDED && exit_code) *exit_code = code;
  if (p->pidfd >= 0) close(p->pidfd);
  free(p);
  return rc;
}

int run_program_v(const char* const* argv, int flags) {
  if (!argv || !argv[0] || !*argv[0]) return -1;
  bool wait = !(flags & RUN_NO_WAIT);
  pid_t pid = 0;
  // posix_spawn takes char* const*; the texts are not changed.
  if (start(const_cast<char* const*>(argv), spawn_flags(flags, false, !wait), &pid) != 0) return -1;
  if (!wait) return 0;
  int code = RUN_SIGNALLED;
  return reap(pid, &code) == 0 ? code : -1;
}
