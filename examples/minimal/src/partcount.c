/* partcount: a task of one's own. It counts the changes of SPEED in PARTS
 * until its manager stops it, and then says how many it counted. */
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <kx.h>
#include <kxtagid.h>

/* SIGTERM (the manager's forced end) and Ctrl-C only mark the process
 * interrupted: the kernel's wait below then ends with KX_ETERM. */
static void on_signal(int sig) {
  (void)sig;
  kx_set_interrupt();
}

/* The task's own status and message tags (SYSSTATTAG, SYSMSGTAG). */
static void report(int tid, int16_t status, const char *text) {
  char copy[81];
  uint32_t tag;
  snprintf(copy, sizeof copy, "%s", text);
  kx_msgdesc msg = {copy, sizeof copy, (uint16_t)strlen(copy)};
  if (kx_get_msg_tag(tid, &tag) == 0) kx_write(tid, &tag, 1, &msg);
  if (kx_get_stat_tag(tid, &tag) == 0) kx_write(tid, &tag, 1, &status);
}

int main(void) {
  uint32_t speed, parts;
  int32_t count = 0;
  char text[80];
  int rc;

  /* 1. Look the tags up by name in the application's ct/object.ct. */
  if ((rc = kxtag_id(NULL, "SPEED", &speed)) != KXTAG_OK || (rc = kxtag_id(NULL, "PARTS", &parts)) != KXTAG_OK) {
    fprintf(stderr, "partcount: %s\n", kxtag_text(rc));
    return 1;
  }
  /* 2. Become a task (KXNAME, KXDOMAIN and KXUSER come from the manager). */
  int tid = kx_proc_init("partcount", "counts the changes of SPEED");
  if (tid < 0) {
    fprintf(stderr, "partcount: cannot register: kernel error %d\n", -tid);
    return 1;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  /* 3. Read: go on from the count that PARTS holds; only changes of SPEED
   * from now on count. */
  kx_read(tid, &parts, 1, &count);
  kx_clear_chng(tid, &speed, 1);
  report(tid, 1, "counting changes of SPEED");

  /* 4. Wait for a change, write the count. The manager's stop (the task's
   * termination flag) or an interrupt ends the wait with KX_ETERM. */
  for (;;) {
    uint32_t index = 0;
    int16_t value;
    if (kx_change_wait(tid, &speed, 1, &index, &value) != 0) {
      int err = kx_errno(tid);
      if (err == KX_ETERM) break;
      if (err == KX_ESIGNAL) {
        kx_recv_sig(tid); /* another kernel signal: taken, and on */
        continue;
      }
      snprintf(text, sizeof text, "kernel error %d while waiting", err);
      report(tid, 0, text);
      kx_proc_exit(tid);
      return 1;
    }
    ++count;
    kx_write(tid, &parts, 1, &count);
  }

  /* 5. End: the last words stay in the message tag, then leave the kernel. */
  snprintf(text, sizeof text, "stopped: %ld changes of SPEED counted", (long)count);
  report(tid, 0, text);
  kx_proc_exit(tid);
  return 0;
}
