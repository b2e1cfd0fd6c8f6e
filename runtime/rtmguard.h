// The stop guard of a domain stop: a process that ends a task which holds
// the database lock (or the kernel's critical section) while it is stopped,
// so that a stopped holder cannot hold up the stop of its domain.
//
// A holder that has taken the lock cannot be passed by (what it changes
// under the lock may be half done), and may be under a debugger: it is left
// alone while the domain runs. Once the domain stops, every other task and
// the manager itself would wait for it without end, so the guard, started
// as the stop begins, looks at the holder after the stop wait: a holder
// that is stopped (state T or t) is ended like any task that did not stop
// (rtm_force_end: SIGTERM with SIGCONT, then SIGKILL; each step printed with
// task and pid), and the kernel's clean-up after a dead holder gives the
// lock on. The guard is a fork of the manager that reads the holder from
// shared memory (kx_holder_pid) without taking any lock, so the manager
// blocked behind the holder does not block it.
#pragma once

#include <sys/types.h>

struct RtmStopGuard {
  pid_t pid;  // the guard process, 0 none
  int fd;     // the manager's end of its socket, -1 none
};

// Starts the guard of a stop whose stop wait is `seconds`. 0, or -1 when
// the process cannot be made (the stop goes on without it).
int rtm_guard_stop(RtmStopGuard* g, int seconds);
// Ends the guard and collects it: the number of holders it ended.
int rtm_unguard_stop(RtmStopGuard* g);
