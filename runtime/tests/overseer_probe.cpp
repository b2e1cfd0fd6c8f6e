// overseer_probe: registers as a task of the instance named by KXNAME,
// KXDOMAIN and KXUSER, does one thing and leaves; used by the run-time
// manager's tests for what the control task does not do.
//
//   overseer_probe restart MASK   sets the instance's restart mask (as the
//                                 on-line manager does), sends signal 15 to
//                                 the manager and waits until the manager
//                                 has cleared the mask; prints "cleared"
//   overseer_probe signal N       sends kernel signal N to the manager
//   overseer_probe visit NAME [FILE]
//                                 registers as task NAME, leaves its slot at
//                                 once and ends; with FILE, it ends only
//                                 once FILE exists (60 s at most)
//   overseer_probe handover NAME GO
//                                 a launcher that hands its task over:
//                                 registers as NAME, starts its run copy,
//                                 leaves its slot, fills its standard output
//                                 (when it is a pipe, the manager's) until
//                                 the pipe is full, and ends with 0. The run
//                                 copy waits for GO to exist (60 s at most),
//                                 registers as NAME, writes 1 into the
//                                 slot's status tag and "handed over and
//                                 running" into its message tag, and leaves
//                                 once its stop is asked
//   overseer_probe handoff NAME END
//                                 the same launcher without filling its
//                                 output; its run copy registers at once,
//                                 writes the same state, and leaves with
//                                 exit code 0 once its stop is asked, or
//                                 leaves its slot and ends with exit code 3
//                                 once END exists
//   overseer_probe holdlock NAME GO
//                                 registers as NAME, takes the database
//                                 lock and prints "locked"; lets it go once
//                                 GO exists (60 s at most), waits until its
//                                 stop is asked (120 s at most), prints the
//                                 manager's status and message tags as
//                                 "manager STATUS TEXT" and leaves
//   overseer_probe deaf NAME
//                                 registers as NAME, writes 1 into the
//                                 slot's status tag, then makes no kernel
//                                 call at all: it never takes its stop and,
//                                 keeping SIGTERM's default, ends at the
//                                 manager's forced end without entering the
//                                 kernel again (120 s at most; exit 4 as
//                                 soon as its parent, the manager, is gone)
//   overseer_probe words NAME FILE [CODE]
//                                 registers as NAME; when FILE holds a
//                                 text, writes 0 into the slot's status tag
//                                 and the text into its message tag (its
//                                 last words); leaves and ends with CODE
//                                 (default 0)
//
// Exit codes: 0 done, 1 bad arguments or a failed call, 2 cannot register,
// 3 the wait ran out.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kernel/kx.h"

namespace {

kinst g_rec;

int restart(int tid, uint32_t mask) {
  int inst = (tid >> 8) & 0xFF;
  if (kx_nth_kinst(inst, &g_rec) != 0) return 1;
  g_rec.restart_req = mask;
  if (kx_set_kinst(inst, 1, &g_rec) != 0) return 1;
  if (kx_send_app_sig(tid, tid & 0xFF00, 15) != 0) return 1;
  for (int i = 0; i < 3000; ++i) {  // 60 s, against a hang only
    if (kx_nth_kinst(inst, &g_rec) != 0) return 1;
    if (g_rec.restart_req == 0) {
      printf("cleared\n");
      return 0;
    }
    struct timespec ts = {0, 20000000};
    nanosleep(&ts, nullptr);
  }
  return 3;
}

// Registers as `name` and leaves again at once; then waits for `hold` to
// exist, when given.
int visit(const char* name, const char* hold) {
  int tid = kx_proc_init(name, "test probe");
  if (tid < 0) return 2;
  kx_proc_exit(tid);
  for (int i = 0; hold && i < 3000; ++i) {  // 60 s, against a hang only
    if (access(hold, F_OK) == 0) return 0;
    struct timespec ts = {0, 20000000};
    nanosleep(&ts, nullptr);
  }
  return hold ? 3 : 0;
}

// A task that leaves with the words that `file` holds, if any.
int words(const char* name, const char* file, int code) {
  int tid = kx_proc_init(name, "test probe");
  if (tid < 0) return 2;
  char text[81] = "";
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : 0;
  if (fd >= 0) close(fd);
  if (n > 0) {
    text[n] = 0;
    uint32_t stat_tag, msg_tag;
    if (kx_get_stat_tag(tid, &stat_tag) != 0 || kx_get_msg_tag(tid, &msg_tag) != 0) return 1;
    int16_t zero = 0;
    kx_msgdesc d;
    d.text = text;
    d.len = static_cast<uint16_t>(n);
    d.cap = sizeof text;
    if (kx_write(tid, &stat_tag, 1, &zero) != 0 || kx_write(tid, &msg_tag, 1, &d) != 0) return 1;
  }
  kx_proc_exit(tid);
  return code;
}

// Waits up to 60 s, against a hang only, for `file` to exist.
bool wait_file(const char* file) {
  for (int i = 0; i < 3000; ++i) {
    if (access(file, F_OK) == 0) return true;
    struct timespec ts = {0, 20000000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

// The run copy of `handover` (registers once GO exists) and of `handoff`
// (registers at once; ends with 3 once END exists).
int run_copy(const char* name, const char* go, const char* end) {
  if (go && !wait_file(go)) return 3;
  int tid = kx_proc_init(name, "test probe run copy");
  if (tid < 0) {
    fprintf(stderr, "overseer_probe: the run copy cannot register (%d)\n", tid);
    return 2;
  }
  uint32_t stat_tag, msg_tag;
  if (kx_get_stat_tag(tid, &stat_tag) != 0 || kx_get_msg_tag(tid, &msg_tag) != 0) return 1;
  int16_t one = 1;
  char text[81] = "handed over and running";
  kx_msgdesc d;
  d.text = text;
  d.len = static_cast<uint16_t>(strlen(text));
  d.cap = sizeof text;
  if (kx_write(tid, &stat_tag, 1, &one) != 0 || kx_write(tid, &msg_tag, 1, &d) != 0) return 1;
  for (int i = 0; i < 6000 && kx_test_term_flag(tid) != 1; ++i) {  // 120 s, against a hang only
    if (end && access(end, F_OK) == 0) {
      kx_proc_exit(tid);
      return 3;
    }
    struct timespec ts = {0, 20000000};
    nanosleep(&ts, nullptr);
  }
  kx_proc_exit(tid);
  return 0;
}

// Fills the pipe of standard output until a write would block, through an
// open file of its own (a non-blocking one: the manager's stays blocking).
void fill_output() {
  struct stat st;
  if (fstat(1, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK);
  if (fd < 0) return;
  char line[64];
  memset(line, '.', sizeof line);
  line[sizeof line - 1] = '\n';
  while (write(fd, line, sizeof line) > 0) {
  }
  while (write(fd, line, 1) > 0) {  // the last bytes that a whole line does not fit
  }
  close(fd);
}

int hold_lock(const char* name, const char* go) {
  int tid = kx_proc_init(name, "test probe holding the lock");
  if (tid < 0) return 2;
  if (kx_lock(tid) != 0) return 1;
  printf("locked\n");
  fflush(stdout);
  const bool went = wait_file(go);
  kx_unlock(tid);
  if (!went) return 3;
  int asked = 0;
  for (int i = 0; i < 6000 && (asked = kx_test_term_flag(tid)) == 0; ++i) {  // 120 s, against a hang only
    struct timespec ts = {0, 20000000};
    nanosleep(&ts, nullptr);
  }
  uint32_t stat_tag, msg_tag;
  const int manager = tid & 0xFF00;
  int16_t status = -1;
  char text[81] = "";
  kx_msgdesc d;
  d.text = text;
  d.len = 0;
  d.cap = sizeof text - 1;
  if (kx_get_stat_tag(manager, &stat_tag) != 0 || kx_get_msg_tag(manager, &msg_tag) != 0 ||
      kx_read(tid, &stat_tag, 1, &status) != 0 || kx_read(tid, &msg_tag, 1, &d) != 0)
    return 1;
  text[d.len < sizeof text ? d.len : sizeof text - 1] = '\0';
  printf("manager %d %s\n", status, text);
  fflush(stdout);
  kx_proc_exit(tid);
  return asked == 1 ? 0 : 3;
}

// A task that never takes its stop and ends at its first SIGTERM, leaving
// the kernel to the manager from its registration on.
int deaf(const char* name) {
  int tid = kx_proc_init(name, "test probe that takes no stop");
  if (tid < 0) return 2;
  uint32_t stat_tag;
  int16_t one = 1;
  if (kx_get_stat_tag(tid, &stat_tag) != 0 || kx_write(tid, &stat_tag, 1, &one) != 0) return 1;
  // Its manager started it: once the manager is gone (the probe is handed
  // to another parent) there is no stop to wait for.
  const pid_t manager = getppid();
  for (int i = 0; i < 1200 && getppid() == manager; ++i) {  // 120 s, against a hang only
    struct timespec ts = {0, 100000000};
    nanosleep(&ts, nullptr);
  }
  return getppid() == manager ? 3 : 4;
}

// The launcher: `word` names the run copy's part ("runcopy" or "endcopy")
// and `file` its file.
int handover(const char* name, const char* word, const char* file, bool fill) {
  int tid = kx_proc_init(name, "test probe launcher");
  if (tid < 0) return 2;
  // The run copy registers under the same name: leave the kernel first.
  kx_proc_exit(tid);
  pid_t copy = fork();
  if (copy < 0) return 1;
  if (copy == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    char self[] = "/proc/self/exe";
    char* args[] = {self, const_cast<char*>(word), const_cast<char*>(name), const_cast<char*>(file), nullptr};
    execv(self, args);
    _exit(1);
  }
  if (fill) fill_output();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "visit") == 0) return visit(argv[2], argc > 3 ? argv[3] : nullptr);
  if (argc == 4 && strcmp(argv[1], "handover") == 0) return handover(argv[2], "runcopy", argv[3], true);
  if (argc == 4 && strcmp(argv[1], "handoff") == 0) return handover(argv[2], "endcopy", argv[3], false);
  if (argc == 4 && strcmp(argv[1], "runcopy") == 0) return run_copy(argv[2], argv[3], nullptr);
  if (argc == 4 && strcmp(argv[1], "endcopy") == 0) return run_copy(argv[2], nullptr, argv[3]);
  if (argc == 4 && strcmp(argv[1], "holdlock") == 0) return hold_lock(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "deaf") == 0) return deaf(argv[2]);
  if ((argc == 4 || argc == 5) && strcmp(argv[1], "words") == 0)
    return words(argv[2], argv[3], argc == 5 ? atoi(argv[4]) : 0);
  if (argc != 3) return 1;
  int tid = kx_proc_init("overseer_probe", "test probe");
  if (tid < 0) {
    fprintf(stderr, "overseer_probe: cannot register (%d)\n", tid);
    return 2;
  }
  int rc = 1;
  if (strcmp(argv[1], "restart") == 0)
    rc = restart(tid, static_cast<uint32_t>(strtoul(argv[2], nullptr, 0)));
  else if (strcmp(argv[1], "signal") == 0)
    rc = kx_send_app_sig(tid, tid & 0xFF00, atoi(argv[2])) == 0 ? 0 : 1;
  kx_proc_exit(tid);
  fflush(stdout);
  return rc;
}
