// Linux layer under the kernel: the fixed address window, named shared
// objects with "vanish when the last holder lets go" lifetime, the machine-wide
// creation lock, robust process-shared mutexes, futex auto-reset events and
// process liveness by pid plus start time, and the one routine that starts
// programs.
//
// Invariants:
// - The address window is reserved PROT_NONE once per process, at the base
//   from KXDLLBASE (default 0x20000000), entirely below 4 GiB, so that a 32-bit
//   field holds a real pointer. Mappings inside it replace part of our own
//   reservation (MAP_FIXED) and give it back as PROT_NONE when unmapped. We
//   never map at an address the system chooses when the window is wanted.
// - Every process that holds a named object holds a shared flock on it. An
//   opener that can take the flock exclusively knows that every holder died:
//   the object is stale and gets removed. Opening, creating and closing are
//   serialised by the machine-wide lock (kxos_global_lock), so no opener ever
//   sees an object between its creation and its creator's shared flock.
// - Descriptors are close-on-exec and stay in the process that opened them;
//   none is ever written into shared memory.
// - The functions are for one thread per process (the kernel has no threads).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// ---- address window ----------------------------------------------------

constexpr uintptr_t kKxosDefaultBase = 0x20000000u;
constexpr size_t kKxosWindowSize = 0x40000000u;  // 1 GiB

// Base address wanted by this process: KXDLLBASE read as hexadecimal, or the
// default when it is unset or reads as 0.
uintptr_t kxos_wanted_base(void);
// Reserves the window (idempotent). 0 on success, -1 when the range is taken
// or lies above 4 GiB.
int kxos_window_reserve(void);
// Base and size of the reserved window; 0 when it is not reserved.
uintptr_t kxos_window_base(void);
size_t kxos_window_size(void);
// True when [addr, addr + size) lies inside the reserved window.
bool kxos_window_contains(uintptr_t addr, size_t size);
// Maps the shared object fd read/write at addr inside the window. 0 / -1.
int kxos_window_map(int fd, uintptr_t addr, size_t size);
// Gives [addr, addr + size) back to the PROT_NONE reservation.
void kxos_window_unmap(uintptr_t addr, size_t size);

// ---- names -------------------------------------------------------------

// Builds the object path "/<KXSHMPREFIX><name>". -1 when it does not fit or
// contains a '/' after the leading one.
int kxos_obj_path(char* out, size_t outsz, const char* name);

// ---- machine-wide lock -------------------------------------------------

// Takes the creation lock; recursive within the process. 0 / -1.
int kxos_global_lock(void);
void kxos_global_unlock(void);

// ---- named shared objects ----------------------------------------------

enum {
  KXOS_OK = 0,
  KXOS_ERR = -1,     // system failure (errno tells)
  KXOS_ABSENT = -2,  // no such object
  KXOS_EXISTS = -3,  // exclusive create found a live object of that name
  KXOS_STALE = 1,    // open found an object nobody holds (see kxos_obj_open)
};

// Creates the object exclusively with the given size (allocated, so that a
// full /dev/shm fails here and never as a later SIGBUS) and mode, zero-filled,
// and takes the shared holder flock. A stale object of that name is removed
// first. Returns KXOS_OK with *fd set, KXOS_EXISTS or KXOS_ERR.
int kxos_obj_create(const char* name, size_t size, unsigned mode, int* fd);
// Opens an existing object and takes the shared holder flock: KXOS_OK with *fd
// and *size. KXOS_STALE when every holder has died: *fd is then open with an
// exclusive flock so that the caller can read it (pread) before calling
// kxos_obj_discard; the caller must hold the global lock across both.
// KXOS_ABSENT or KXOS_ERR otherwise.
int kxos_obj_open(const char* name, int* fd, size_t* size);
// Takes over a stale object that kxos_obj_open reported as a holder (for an
// object that belongs to something still alive, such as a segment of a
// database that is still attached, whose creator has left): the exclusive
// flock becomes the shared holder flock. KXOS_OK with *size, else KXOS_ERR
// (fd stays open either way).
int kxos_obj_adopt(int fd, size_t* size);
// True when the caller is the only holder of the object behind fd (which it
// holds). The caller must hold the global lock; fd stays held either way.
bool kxos_obj_sole_holder(int fd);
// Removes a stale object that kxos_obj_open reported, and closes fd.
void kxos_obj_discard(const char* name, int fd);
// Removes the object when nobody holds it. True when it was removed.
bool kxos_obj_remove_if_stale(const char* name);
// Lets go of an object: the last holder removes it. Closes fd. The holder
// flock is given up even while the caller still maps the object.
void kxos_obj_close(const char* name, int fd);
// Lets go of an object that other processes still hold, without removing it
// (needs no global lock): gives up the holder flock (even while the caller
// still maps the object) and closes fd.
void kxos_obj_let_go(int fd);
// Maps a whole object anywhere (outside the window). Null on failure.
void* kxos_obj_map_any(int fd, size_t size);
void kxos_obj_unmap_any(void* addr, size_t size);

// ---- robust process-shared mutex -------------------------------------

// Initialises a mutex in shared memory: process-shared, robust, error
// checking (a second lock by the holder fails instead of hanging). 0 / errno.
int kxos_mutex_init(pthread_mutex_t* m);
// 0 acquired; 1 acquired after its holder died (the mutex was made
// consistent, the caller must repair what it guards); otherwise a positive
// errno (the mutex was not acquired).
int kxos_mutex_lock(pthread_mutex_t* m);
// As kxos_mutex_lock without waiting: EBUSY when another holds it.
int kxos_mutex_trylock(pthread_mutex_t* m);
// 0 / errno.
int kxos_mutex_unlock(pthread_mutex_t* m);
// The thread id of the mutex's holder, read from its lock word without
// taking it (0 when free). For a thread of a process with one thread it is
// the process id; kxos_thread_process gives the process of any thread.
pid_t kxos_mutex_owner(const pthread_mutex_t* m);
// As kxos_mutex_lock, waiting at most `ms` milliseconds (monotonic clock):
// ETIMEDOUT when another still holds it then.
int kxos_mutex_timedlock(pthread_mutex_t* m, uint32_t ms);

// A named mutex: a robust mutex alone in a small named object (the name gets
// the prefix as every object does). Created or opened under the creation
// lock; the last holder that closes it removes the object.
struct KxosNamedMutex {
  int fd;                  // holder descriptor, -1 when closed
  pthread_mutex_t* mutex;  // mapped mutex; lock it with kxos_mutex_*
  char name[128];
};
// KXOS_OK with *nm open, or KXOS_ERR.
int kxos_nmutex_open(const char* name, KxosNamedMutex* nm);
// Unmaps and lets go (does not unlock).
void kxos_nmutex_close(KxosNamedMutex* nm);

// ---- auto-reset events on a shared futex word ------------------------
// Word values: 0 not set, 1 set, 2 not set and a waiter sleeps.

void kxos_event_set(uint32_t* w);
// Sleeps until the event is set and consumes it. 0, or an errno: EINTR when
// a signal handler ran (without SA_RESTART; the caller decides whether to
// sleep again), another errno when the system call failed.
int kxos_event_wait(uint32_t* w);
// As kxos_event_wait, sleeping at most about `ms` milliseconds: ETIMEDOUT
// when the event was not set by then. A signal handler that runs during the
// sleep always ends it with EINTR (whatever its SA_RESTART flag).
int kxos_event_timedwait(uint32_t* w, uint32_t ms);
// Clears a set event without waiting.
void kxos_event_reset(uint32_t* w);
// Looks at the event up to `rounds` times (a pause between looks) and
// consumes it when it is set: true then. Never sleeps.
bool kxos_event_spin(uint32_t* w, uint32_t rounds);
// A short pause of a busy-waiting loop.
void kxos_cpu_relax(void);
// The number of CPUs that this process may run on (its affinity mask), at
// least 1; read once per process.
int kxos_cpu_count(void);

// ---- processes and clock ----------------------------------------------

// The one reader of a process's state: its state letter (/proc/<pid>/stat
// field 3: R running, S sleeping, D in an uninterruptible wait, T stopped
// by a signal, t stopped by a debugger, Z ended but not collected, X being
// collected, ...), 0 when the process does not exist or the look failed.
// A process lives while any of its threads lives: when its first thread
// has ended (Z or X there), the state is that of a thread of
// /proc/<pid>/task that has not ended, Z only when none is left, 0 when
// a thread's file cannot be read. With `start`, also its start time (clock
// ticks since boot, field 22, read in the same look; 0 when the stat file
// cannot be read).
char kxos_proc_state(pid_t pid, uint64_t* start);
// Whether a state letter is that of a stopped process (T or t: it runs
// again only when it is continued) or of a living one (it exists and has
// not ended: neither 0 nor Z nor X).
bool kxos_state_stopped(char state);
bool kxos_state_alive(char state);
// Start time of a process (clock ticks since boot, /proc/<pid>/stat field 22);
// 0 when the process does not exist.
uint64_t kxos_proc_start(pid_t pid);
// The process (thread group) of the thread `tid`: /proc/<tid>/status's Tgid,
// which is `tid` itself for a process's first thread. 0 when it cannot be
// read (the thread ended, or the look failed).
pid_t kxos_thread_process(pid_t tid);
// The pid and time namespaces of the calling process, by the inode numbers
// of /proc/thread-self/ns/pid and .../ns/time (the calling thread's: a
// process whose first thread ended has no links left in /proc/self/ns): pids and start times are
// only comparable between processes of the same two namespaces. `time_ns`
// is 0 on a system without time namespaces. KXOS_OK, or KXOS_ERR when the
// pid namespace cannot be read (errno tells).
struct KxosNamespaces {
  uint64_t pid_ns;
  uint64_t time_ns;
};
int kxos_self_namespaces(KxosNamespaces* ns);
// Id of the calling process (cached; a forked child looks it up afresh).
pid_t kxos_self_pid(void);
// Start time of the calling process (cached likewise): once read, the same
// answer for the life of the process; 0 while it cannot be read (a failed
// read is not kept: the next call reads again).
uint64_t kxos_self_start(void);
// What a look at the process `pid` that started at `start` (0: not known)
// proves: KXOS_GONE it has ended (a zombie, or no process has the pid) or
// the pid names another process (another start time); KXOS_LIVES it runs
// with that start time; KXOS_UNSEEN the look failed (no descriptor left, no
// permission, a /proc that hides it) or the start time is not known, which
// proves nothing, so it counts as alive.
enum { KXOS_GONE = 0, KXOS_LIVES = 1, KXOS_UNSEEN = 2 };
int kxos_proc_life(pid_t pid, uint64_t start);
// The same look, which with KXOS_UNSEEN also says why it proves nothing:
// `look_err` the error of the /proc look (EACCES or EPERM refused, ENOENT
// not shown, as by a /proc mounted with hidepid, EMFILE no descriptor;
// 0 when it read, the start time being unknown), `kill_err` the answer of
// kill(pid, 0) (0 the pid is taken and ours to signal, EPERM taken by a
// process not ours to signal; -1 not asked). Both 0 for other answers.
struct KxosUnseen {
  int look_err;
  int kill_err;
};
int kxos_proc_life_why(pid_t pid, uint64_t start, KxosUnseen* why);
// False only when the process is proven gone (kxos_proc_life is
// KXOS_GONE): a look that fails counts as alive. A holder is taken for dead
// on this proof alone.
bool kxos_proc_alive(pid_t pid, uint64_t start);
// True when pid names a process that started at `start` and is stopped
// (state T, by a signal, or t, by a debugger): it runs again only when it is
// continued.
bool kxos_proc_stopped(pid_t pid, uint64_t start);
// Monotonic clock in milliseconds, cut to 32 bits; it advances in steps of
// the system's scheduler tick (1 to 10 ms).
uint32_t kxos_tick_ms(void);
// Monotonic clock in milliseconds, whole (64 bits: it never wraps), read to
// the millisecond: for deadlines and bounded waits.
int64_t kxos_mono_ms(void);

// ---- starting programs ------------------------------------------------------
// The one place where this system creates a process for another program:
// posix_spawn from an argument vector, never through a shell. The child gets
// default signal dispositions and an empty signal mask. Unless
// KXOS_SPAWN_INHERIT_FDS is given, every descriptor from 3 up is closed in
// the child, whatever its close-on-exec flag; descriptors 0-2 always reach
// it (or what stdin_file / out_file put there). A program that cannot be
// executed is reported by the call itself (glibc's posix_spawn waits for the
// exec), never later as an exit code of the child.

enum : unsigned {
  KXOS_SPAWN_SESSION = 0x01,     // the child leads a new session (setsid)
  KXOS_SPAWN_INHERIT_FDS = 0x02, // descriptors without close-on-exec reach it
  KXOS_SPAWN_ORPHAN = 0x04,      // started through a short-lived intermediate
                                 // process: it is never the caller's child,
                                 // so nobody has to reap it; *pid is 0
  KXOS_SPAWN_SEARCH = 0x08,      // a path without '/' is searched in PATH
};

struct KxosSpawn {
  const char* path;     // the file to execute
  char* const* argv;    // argv[0] included, ended by a null entry
  unsigned flags;       // KXOS_SPAWN_*
  const char* in_file;  // null: inherited; else opened read-only as 0
  const char* out_file; // null: inherited; else 1 and 2 appended to it
};

// Starts the program; the child inherits the environment and the current
// folder. 0 with *pid set (0 for an orphan), or an errno value (ENOENT,
// EACCES, ENOEXEC ... for a program that cannot be executed).
int kxos_spawn(const KxosSpawn* s, pid_t* pid);
