// Process creation for every program of the system (see kxos.h).
//
//   caller --posix_spawn--> child                  (default)
//   caller --fork--> intermediate --posix_spawn--> child    (KXOS_SPAWN_ORPHAN)
//                       +-- _exit(0 started | error number)
//
// With an intermediate the child is re-parented to init as soon as the
// intermediate ends; the caller reaps only the intermediate, whose exit code
// carries posix_spawn's result, so an exec failure still comes back from
// this call.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os/kxos.h"

extern char** environ;

namespace {

// posix_spawn attributes and file actions of one start; both are destroyed
// by spawn_setup_free whatever spawn_setup returned.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  bool attr_ok = false;
  bool fa_ok = false;
};

int spawn_setup(SpawnSetup* st, const KxosSpawn* s) {
  if (posix_spawnattr_init(&st->attr) != 0) return ENOMEM;
  st->attr_ok = true;
  if (posix_spawn_file_actions_init(&st->fa) != 0) return ENOMEM;
  st->fa_ok = true;
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (s->flags & KXOS_SPAWN_SESSION) flags = static_cast<short>(flags | POSIX_SPAWN_SETSID);
  int rc = posix_spawnattr_setflags(&st->attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&st->attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&st->attr, &none);
  if (rc == 0 && s->in_file) rc = posix_spawn_file_actions_addopen(&st->fa, 0, s->in_file, O_RDONLY, 0);
  if (rc == 0 && s->out_file) {
    rc = posix_spawn_file_actions_addopen(&st->fa, 1, s->out_file, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&st->fa, 1, 2);
  }
  if (rc == 0 && !(s->flags & KXOS_SPAWN_INHERIT_FDS)) rc = posix_spawn_file_actions_addclosefrom_np(&st->fa, 3);
  return rc;
}

void spawn_setup_free(SpawnSetup* st) {
  if (st->fa_ok) posix_spawn_file_actions_destroy(&st->fa);
  if (st->attr_ok) posix_spawnattr_destroy(&st->attr);
}

int do_spawn(const KxosSpawn* s, SpawnSetup* st, pid_t* pid) {
  bool search = (s->flags & KXOS_SPAWN_SEARCH) && !strchr(s->path, '/');
  return search ? posix_spawnp(pid, s->path, &st->fa, &st->attr, s->argv, environ)
                : posix_spawn(pid, s->path, &st->fa, &st->attr, s->argv, environ);
}

}  // namespace

int kxos_spawn(const KxosSpawn* s, pid_t* pid) {
  if (!s || !s->path || !s->argv || !s->argv[0] || !pid) return EINVAL;
  *pid = 0;
  SpawnSetup st;
  int rc = spawn_setup(&st, s);
  if (rc == 0 && !(s->flags & KXOS_SPAWN_ORPHAN)) {
    rc = do_spawn(s, &st, pid);
  } else if (rc == 0) {
    pid_t mid = fork();
    if (mid == 0) {
      pid_t child;
      int r = do_spawn(s, &st, &child);
      _exit(r == 0 ? 0 : (r > 0 && r < 255 ? r : 255));
    }
    if (mid < 0) {
      rc = errno;
    } else {
      int ws = 0;
      while (waitpid(mid, &ws, 0) < 0) {
        if (errno != EINTR) {
          rc = errno;
          break;
        }
      }
      if (rc == 0 && !(WIFEXITED(ws) && WEXITSTATUS(ws) == 0)) rc = WIFEXITED(ws) ? WEXITSTATUS(ws) : EINTR;
    }
  }
  spawn_setup_free(&st);
  return rc;
}
