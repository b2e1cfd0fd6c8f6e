// Helper program of the task tests, linked with librtcore as every program of
// the system is. It registers with kx_proc_init (KXNAME, KXDOMAIN, KXUSER from
// the environment) and prints one fact per line.
//   kx_task reg <name>                 registers, waits for a line on stdin
//   kx_task lock <name> <file>         takes the lock, appends its name to file
//   kx_task hold <name>                takes the lock, keeps it until a line
//   kx_task wait <name> <mode> [locked] waits (holding the lock when asked);
//                                      SIGTERM interrupts the wait
//   kx_task wake <name> <mode>         waits twice, SIGUSR1 calling kx_set_wake
//   kx_task exit <tid>                 maps the database, calls kx_proc_exit
//   kx_task leave <name>               registers, after a line leaves its slot
//                                      (kx_proc_exit) and prints "left"
//   kx_task starved <name>             takes and leaves the lock, uses up
//                                      its descriptors under a low limit,
//                                      then after a line takes the lock
//   kx_task reexec <name> <file>       takes the lock, prints "holding", after
//                                      a line execs itself (the same process)
//                                      as "kx_task lock <name> <file>"
//   kx_task worker <name>              the first thread ends (pthread_exit);
//                                      a worker thread registers, takes the
//                                      lock, prints "holding", after a line
//                                      lets go ("unlocked R"), after another
//                                      leaves its slot ("left R"); exit 0
//                                      when every call succeeded
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/kx.h"

static void wait_line() {
  char c;
  while (read(0, &c, 1) == 1 && c != '\n') {
  }
}

static void on_term(int) { kx_set_interrupt(); }
static void on_usr1(int) { kx_set_wake(); }

// The worker of "worker": every kernel call of the process is made here,
// after the first thread has ended, so that /proc shows the process's
// first thread as a zombie while the process lives.
static void* worker_main(void* arg) {
  const char* name = static_cast<const char*>(arg);
  int tid = kx_proc_init(name, "test helper");
  printf("registered %d\n", tid);
  if (tid < 0) exit(1);
  if (kx_lock(tid) != 0) exit(4);
  printf("holding\n");
  wait_line();
  const int u = kx_unlock(tid);
  printf("unlocked %d\n", u);
  wait_line();
  const int r = kx_proc_exit(tid);
  printf("left %d\n", r);
  exit(u == 0 && r == 0 ? 0 : 5);
}

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 3) return 2;
  std::string mode = argv[1];
  if (mode == "worker") {
    pthread_t t;
    if (pthread_create(&t, nullptr, worker_main, argv[2]) != 0) return 6;
    pthread_exit(nullptr);  // the process goes on in the worker
  }
  if (mode == "exit") {
    int idx = -1;
    if (kx_map_firstkgd(&idx) != 0) return 3;
    printf("exit %d\n", kx_proc_exit(atoi(argv[2])));
    return 0;
  }
  int tid = kx_proc_init(argv[2], "test helper");
  printf("registered %d\n", tid);
  if (tid < 0) return 1;
  if (mode == "reg") {
    wait_line();
    return 0;
  }
  if (mode == "lock" && argc == 4) {
    if (kx_lock(tid) != 0) return 4;
    int fd = open(argv[3], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::string line = std::string(argv[2]) + "\n";
    bool ok = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) close(fd);
    printf("locked\n");
    return ok && kx_unlock(tid) == 0 ? 0 : 5;
  }
  if (mode == "reexec" && argc == 4) {
    if (kx_lock(tid) != 0) return 4;
    printf("holding\n");
    wait_line();
    // The new image keeps the pid, the start time and the lock's record,
    // but nothing of the kernel's state of this one.
    char* const again[] = {argv[0], const_cast<char*>("lock"), argv[2], argv[3], nullptr};
    execv("/proc/self/exe", again);
    return 7;
  }
  if (mode == "hold") {
    if (kx_lock(tid) != 0) return 4;
    printf("holding\n");
    wait_line();
    return kx_unlock(tid) == 0 ? 0 : 5;
  }
  if (mode == "leave") {
    wait_line();
    int r = kx_proc_exit(tid);
    printf("left %d\n", r);
    return r == 0 ? 0 : 5;
  }
  if (mode == "starved") {
    // Everything the lock needs is mapped first; then no descriptor is left.
    if (kx_lock(tid) != 0 || kx_unlock(tid) != 0) return 4;
    struct rlimit rl = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 6;
    std::vector<int> fds;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
    if (errno != EMFILE) return 6;
    printf("starved\n");
    wait_line();
    int r = kx_lock(tid);
    printf("lock %d %d\n", r, r == 0 ? 0 : kx_errno(tid));
    const bool ok = r == 0 && kx_unlock(tid) == 0;
    // Its descriptors back, for what runs at its exit (a leak checker).
    for (int fd : fds) close(fd);
    return ok ? 0 : 5;
  }
  if (mode == "wake" && argc == 4) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    sa.sa_flags = SA_RESTART;  // the wait must end all the same
    sigaction(SIGUSR1, &sa, nullptr);
    for (int i = 0; i < 2; ++i) {
      printf("waiting\n");
      int r = kx_wait(tid, atoi(argv[3]));
      printf("wait %d %d\n", r, r == 0 ? 0 : kx_errno(tid));
    }
    return 0;
  }
  if (mode == "wait" && argc >= 4) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;
    sa.sa_flags = SA_RESTART;  // the wait must end all the same
    sigaction(SIGTERM, &sa, nullptr);
    bool locked = argc == 5 && strcmp(argv[4], "locked") == 0;
    if (locked && kx_lock(tid) != 0) return 4;
    printf("waiting\n");
    int r = kx_wait(tid, atoi(argv[3]));
    int e = kx_errno(tid);
    kproc me;
    memset(&me, 0, sizeof me);
    kx_get_proc(tid, &me);
    kglobals g;
    kx_get_app_globals(tid, &g);
    printf("wait %d %d depth %d holder %04x\n", r, e, me.lock_depth, g.lock_tid);
    if (me.lock_depth > 0 && kx_unlock(tid) != 0) return 5;
    kx_exit_trap();
    printf("done\n");
    return 0;
  }
  return 2;
}
