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
// shared memory (kx_holder) without taking any lock, so the manager
// blocked behind the holder does not block it.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// A holder that the guard could not end, named by pid and start time.
struct RtmRefused {
  pid_t pid;
  uint64_t start;
};

struct RtmStopGuard {
  pid_t pid;            // the guard process, 0 none
  int fd;               // the manager's end of its socket, -1 none
  uint64_t start;       // the guard's start time (kxos_proc_start)
  int64_t deadline_ms;  // when the stop wait is over (kxos_mono_ms)
  int ended;            // holders it ended, as far as counted
  int not_ended;        // holders it could not end (each said once a stop)
  // The holders of this stop that could not be ended, as reported (heap).
  // A replacement guard is forked with the list, so that it neither tries
  // nor says again what its predecessor did.
  RtmRefused* refused;
  int nrefused, refused_cap;
  unsigned char part[16];  // a report read in part
  int npart;
};

// Starts the guard of a stop whose stop wait is `seconds`. 0, or -1 when
// the process cannot be made (the stop goes on without it).
int rtm_guard_stop(RtmStopGuard* g, int seconds);
// Looks at the guard without waiting, for a manager that waits for the
// lock during the stop: counts what it said, and replaces a guard that has
// ended or is stopped (printed as "Stop guard (pid N) ended by signal 9
// (Killed); a new one runs as pid M" or "... is stopped: SIGKILL sent; a
// new one ..."), the new one with what is left of the stop wait. Returns
// the number of holders that could not be ended.
int rtm_check_guard(RtmStopGuard* g);
// Sleeps up to `ms` milliseconds on the guard's socket: 1 as soon as the
// guard has something to say or has ended (a report sent before the call
// ends it at once), 0 when the time ran out or a signal cut it short.
// Without a guard it only sleeps.
int rtm_guard_wait(const RtmStopGuard* g, int ms);
// True when the process `pid` that started at `start` (as kx_holder gives
// them), which holds the database, is a holder that the guard could not end
// and is still stopped: the lock does not come while it holds it. Enters no
// part of the kernel.
bool rtm_guard_refused_holds(const RtmStopGuard* g, pid_t pid, uint64_t start);
// Ends the guard and collects it: the number of holders it ended or could
// not end (each a task that did not stop). The holders it could not end stay
// listed until the next stop.
int rtm_unguard_stop(RtmStopGuard* g);
