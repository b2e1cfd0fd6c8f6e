// Helper program of the stopped-waiter tests, linked with librtcore. It
// registers with kx_proc_init (KXNAME, KXDOMAIN, KXUSER from the
// environment), prints "registered <tid>" and "waiting", makes one kernel
// wait of the given kind and prints what it got:
//   kx_stopwait lock <name>               kx_lock: "got lock", then unlocks
//   kx_stopwait wake <name>               kx_wait mode 1: "woken <rc>"
//   kx_stopwait change <name> <tag>       kx_change_wait on an analog tag:
//                                         "changed <rc> <index> <value>"
//   kx_stopwait attr <name> <tag>         kx_change_wait_attr on it: the same
//   kx_stopwait mailbox <name> <mbx>      claims the mailbox, waits for a
//                                         message: "message <text>"
//   kx_stopwait timed <name> <mbx> <tick> waits on the mailbox and a long
//                                         tick tag: "changed <rc> <index> <tick>"
//   kx_stopwait interrupted <name>        installs a SIGTERM handler that calls
//                                         kx_set_interrupt, prints "ready" and
//                                         registers: "registered <rc>" (first)
//   kx_stopwait interrupted-attach <user> likewise, but attaches instance
//                                         <user> of PANEL in PLANT with
//                                         kx_init_app: "attached <rc>"
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/kx.h"

namespace {

uint32_t id_arg(const char* s) { return static_cast<uint32_t>(strtoul(s, nullptr, 0)); }

int mailbox(int tid, uint32_t box) {
  if (kx_set_owner_mbx(tid, box, 1) != 0) return 3;
  printf("waiting\n");
  uint32_t index = 0;
  kx_mbxdesc peek = {nullptr, 0, 0, {0}};
  if (kx_change_wait(tid, &box, 1, &index, &peek) != 0) {
    printf("wait failed %d\n", kx_errno(tid));
    return 4;
  }
  char text[64] = {0};
  kx_mbxdesc msg = {text, sizeof text - 1, 0, {0}};
  if (kx_read_mbx(tid, box, &msg, 0) != 0) {
    printf("read failed %d\n", kx_errno(tid));
    return 5;
  }
  printf("message %.*s\n", static_cast<int>(msg.len), text);
  return 0;
}

void on_term(int) { kx_set_interrupt(); }

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 3) return 2;
  const std::string kind = argv[1];
  if (kind == "interrupted" || kind == "interrupted-attach") {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;
    sa.sa_flags = SA_RESTART;  // the wait must end all the same
    sigaction(SIGTERM, &sa, nullptr);
    printf("ready\n");
    if (kind == "interrupted") {
      printf("registered %d\n", kx_proc_init(argv[2], "interrupted helper"));
    } else {
      static kproc templates[KX_NSLOTS];
      int rc = kx_init_app("PLANT", "PANEL", argv[2], templates);
      printf("\nattached %d\n", rc);  // after the banner's last line
    }
    return 0;
  }
  int tid = kx_proc_init(argv[2], "stopped-waiter helper");
  printf("registered %d\n", tid);
  if (tid < 0) return 1;
  int rc = 0;
  if (kind == "lock") {
    printf("waiting\n");
    if (kx_lock(tid) != 0) return 3;
    printf("got lock\n");
    rc = kx_unlock(tid) == 0 ? 0 : 4;
  } else if (kind == "wake") {
    printf("waiting\n");
    printf("woken %d\n", kx_wait(tid, 1));
  } else if ((kind == "change" || kind == "attr") && argc == 4) {
    uint32_t id = id_arg(argv[3]), index = 0, attr = 0;
    int16_t v = -1;
    printf("waiting\n");
    int r = kind == "change" ? kx_change_wait(tid, &id, 1, &index, &v)
                             : kx_change_wait_attr(tid, &id, 1, &index, &v, &attr);
    printf("changed %d %u %d\n", r, index, v);
  } else if (kind == "mailbox" && argc == 4) {
    rc = mailbox(tid, id_arg(argv[3]));
  } else if (kind == "timed" && argc == 5) {
    uint32_t ids[2] = {id_arg(argv[3]), id_arg(argv[4])}, index = 0;
    if (kx_set_owner_mbx(tid, ids[0], 1) != 0) return 3;
    // The buffer holds either value: a mailbox descriptor or the long tick.
    unsigned char buf[KX_MBX_DESC_SIZE] = {0};
    printf("waiting\n");
    int r = kx_change_wait(tid, ids, 2, &index, buf);
    int32_t tick = 0;
    memcpy(&tick, buf, sizeof tick);
    printf("changed %d %u %d\n", r, index, tick);
  } else {
    rc = 2;
  }
  kx_exit_trap();
  return rc;
}
