// OVERSEER monitor loop, restarts and stop sequence.
//
// The loop waits for a change of any monitor tag (Mtag) or for one of the
// signals 15, 16 and 17:
//
//   Mtag[0]        domain command: 1 stop, 5 full restart, 6 start missing
//   Mtag[1], [2]   argument tags, only printed
//   Mtag[3]        global tag 4, nothing
//   Mtag[4], [5]   the domain's and SHARED's shutdown tags: non-zero stops
//   Mtag[6+3k]     command tag of task k: 0 stop it, non-zero start it
//   Mtag[7+3k]     status tag of task k: mirrored as a word into its
//                  status text tag
//   Mtag[8+3k]     message tag of task k, only printed
//
// Each wait starts at the tag after the one last handled, wrapping to 0
// after the last, so that one busy tag cannot starve the others; after an
// error or a signal it starts at 0. The value buffer is rebuilt in full
// before every wait: a numeric value overwrites the start of the message
// descriptor that a message value needs.
//
// A task whose process ended without being asked to stop is noticed at
// once: the end of a started process ends the change wait with signal
// OV_SIG_TASKEND (see rtm_watch_ends), and the process is collected and
// reported (ov_task_ended): status 2 "ERROR!" and how it ended, or 0
// "Inactive" after exit code 0. A task that its launcher handed over to a
// process that is not ours (a run copy) is watched by a pidfd from the
// pass that finds it registered on (rtm_watch_ends): its end wakes the wait
// too and is reported with status 2, its code unknown. It comes back
// through its command tag (0 then 1), domain command 6 or signal 17.
// Nothing restarts it on its own.
//
// Every start is waited for, up to the start wait, whichever way it came
// (command tag, command 5 or 6, signals 15 to 17): the loop handles nothing
// else meanwhile, as a start by command tag always did. A process
// that has not registered by then is ended and its start fails.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "runtime/overseer/overseer.h"
#include "runtime/rtmlib.h"

namespace {

enum { LOOP_GO_ON = 0, LOOP_LEAVE = 1 };

bool slot_active(Overseer* ov, int slot) {
  kglobals g;
  memset(&g, 0, sizeof g);
  if (kx_get_app_globals(ov->tid, &g) != 0) return false;
  return (g.active >> slot) & 1u;
}

void task_command(Overseer* ov, int k, bool start) {
  bool active = slot_active(ov, k);
  int target = (ov->inst << 8) | k;
  if (!start && active) {
    if (k == 0) {
      // The manager's own record: end the domain on the next pass.
      if (ov_lock(ov)) {
        int16_t one = 1;
        kx_forced_write(ov->tid, &ov->mtag[0], 1, &one);
        kx_unlock(ov->tid);
      }
      return;
    }
    if (rtm_stop_task(ov->tid, target) != 0 || rtm_wait_stop(target, ov->set.stop_wait) != 0)
      ov_print("%s", rtm_errtext);
  } else if (start && !active) {
    // A start whose process does not register within the start wait fails
    // and the process is ended (the end handler reports it); one whose
    // process still runs makes no second copy but waits for that one.
    if (rtm_start_task(ov->tid, target) != 0) {
      ov_print("%s%s", rtm_errtext, rtm_launch_failure());
      ov_start_failed(ov, k, rtm_launch_failure());
    } else if (rtm_wait_start(target, ov->set.start_wait) != 0)
      ov_print("%s%s", rtm_errtext, rtm_launch_failure());
    rtm_set_title(ov->set.title);
  }
}

void full_restart(Overseer* ov) {
  ov_stop_procs(ov);
  ov->h_mode = true;
  ov_domain_setup(ov);
  ov_start_procs(ov);
  ov_own_status(ov, 1);
  ov_report(ov, 1, nullptr);
}

void start_missing(Overseer* ov) {
  ov->h_mode = false;
  ov_start_procs(ov);
}

// Signal 15: start the tasks of the instance's restart mask, then clear it.
// The starts are waited for as every start of the manager is, so that a
// task that does not register is ended and reported.
void restart_request(Overseer* ov) {
  static kinst rec;  // 26910 bytes
  if (kx_nth_kinst(ov->inst, &rec) == 0) {
    rtm_start_tasks(ov->tid, ov->inst << 8, rec.restart_req);
    for (int k = 1; k < ov->n; ++k)
      if ((rtm_last_failed() >> k) & 1u) ov_start_failed(ov, k, rtm_slot_failure(k));
    rec.restart_req = 0;
    kx_set_kinst(ov->inst, 1, &rec);
    rtm_wait_started(ov->inst << 8, rtm_last_started(), ov->set.start_wait);
  }
  ov_own_status(ov, 1);
  ov_report(ov, 1, nullptr);
}

void take_signal(Overseer* ov, int sig) {
  if (sig != OV_SIG_TASKEND) rtm_log_line("Signal %d received\n", sig);
  switch (sig) {
    case OV_SIG_TASKEND: rtm_reap_tasks(); break;
    case 15: restart_request(ov); break;
    case 16: full_restart(ov); break;
    case 17: start_missing(ov); break;
    default: ov_debug("Unknown signal\n"); break;
  }
}

int domain_command(Overseer* ov, int16_t v) {
  if (v != 0) rtm_log_line("Domain command %d received\n", v);
  switch (v) {
    case 0: break;
    case 1: return LOOP_LEAVE;
    case 5: full_restart(ov); break;
    case 6: start_missing(ov); break;
    default: ov_say("badcmd", v); break;
  }
  return LOOP_GO_ON;
}

int on_change(Overseer* ov, uint32_t i, int16_t v, const char* text) {
  if (i == 0) return domain_command(ov, v);
  if (i == 1) {
    ov_debug("RTM: arg = %d\n", v);
  } else if (i == 2) {
    ov_debug("RTM: pwd = '%s'\n", text);
  } else if (i == 4 || i == 5) {
    if (v != 0) {
      ov_debug("RTM: SHUTDOWN tag is ON\n");
      return LOOP_LEAVE;
    }
  } else if (i >= 6) {
    int k = static_cast<int>(i - 6) / 3;
    const SysTaskRecord* r = &ov->recs[k];
    switch ((i - 6) % 3) {
      case 0:
        ov_debug(v ? "RTM: Starting %s\n" : "RTM: Stopping %s\n", r->name);
        task_command(ov, k, v != 0);
        break;
      case 1:
        ov_debug("RTM: %s: status = %d\n", r->name, v);
        ov_write_text(ov, ov->otag[3 * k], ov_status_word(v), 80);
        break;
      default:
        ov_debug("RTM: %s: %s\n", r->name, text);
        break;
    }
  }
  return LOOP_GO_ON;
}

}  // namespace

int ov_monitor(Overseer* ov) {
  kx_hold_sig(ov->tid, 16, 0);
  kx_hold_sig(ov->tid, 17, 0);
  kx_hold_sig(ov->tid, 15, 0);
  kx_hold_sig(ov->tid, OV_SIG_TASKEND, 0);
  // Tasks that ended before the loop began (kernel signal already pending).
  rtm_reap_tasks();
  static char text[512];
  uint32_t next = 0;
  while (!ov_interrupted && kx_test_term_flag(ov->tid) != 1) {
    // The value buffer, rebuilt in full: a message descriptor over the
    // 512-byte text buffer; a numeric or digital value lands in its first
    // two bytes.
    unsigned char value[KX_MSG_DESC_SIZE];
    kx_msgdesc d;
    d.text = text;
    d.cap = sizeof text - 1;
    d.len = 0;
    memcpy(value, &d, sizeof d);
    text[0] = '\0';
    uint32_t index = next;
    int waited = kx_change_wait(ov->tid, ov->mtag, ov->nmtag, &index, value);
    // Ended tasks are collected on every pass too, so that their state shows
    // even where the watcher's signal cannot be sent (task ids honoured only
    // from their own process): 31 waitid calls that do not block.
    rtm_reap_tasks();
    if (waited != 0) {
      int e = kx_errno(ov->tid);
      next = 0;
      switch (e) {
        case KX_ENOCHANGE: ov_debug("No change\n"); continue;
        case KX_ENOTLOCKED:
        case KX_ELOCKLOST: ov_debug("Lock expired\n"); continue;
        case KX_ETERM: return 0;
        case KX_ESIGNAL: take_signal(ov, kx_recv_sig(ov->tid)); continue;
        default: ov_say("errno", e); return 3;
      }
    }
    next = index + 1 < static_cast<uint32_t>(ov->nmtag) ? index + 1 : 0;
    int16_t v;
    memcpy(&v, value, sizeof v);
    bool is_message = index == 2 || (index >= 6 && (index - 6) % 3 == 2);
    if (is_message) {
      memcpy(&d, value, sizeof d);
      text[d.len < sizeof text ? d.len : sizeof text - 1] = '\0';
      v = 0;
    }
    if (on_change(ov, index, v, text) == LOOP_LEAVE) break;
  }
  return 0;
}

void ov_stop_sequence(Overseer* ov, int loop_result) {
  if (loop_result != 0) {
    ov_debug("WARNING: %d = monitor()\n", loop_result);
    ov_say("monfail");
    ov->exit_code = OV_EXIT_MONFAIL;
    ov_own_status(ov, 2);
    struct timespec ts = {3, 0};
    nanosleep(&ts, nullptr);
  }
  // From here on every task must stop: a task stopped while it holds the
  // database lock is ended after the stop wait.
  rtm_guard_stop(&ov->guard, ov->set.stop_wait);
  ov_bound_section_waits();
  ov_debug("System monitoring stopped\n");
  rtm_log_line("Shutdown\n");
  ov_write_short(ov, ov->mtag[4], 1);
  ov_own_status(ov, 4);
  ov_report(ov, 4, nullptr);
  ov->h_mode = false;
  int rc = ov_stop_procs(ov);
  if (rc != 0) {
    ov_debug("WARNING: %d = stop_procs()\n", rc);
    ov_say("clientstop");
    ov->exit_code = OV_EXIT_CLIENTSTOP;
  } else {
    ov_debug("Client Process(es) successfully stopped\n");
  }
  // Every stop above waited for its process, and ended it by force when its
  // stop wait ran out. What still runs of the processes the manager started
  // (a task that left its slot but not its process, the state program) is
  // ended now, and all are collected: none outlives the manager, none stays
  // a zombie.
  int not_ended = 0;
  rtm_end_tasks("still runs as the domain stops", &not_ended);
  if (not_ended > 0 && ov->exit_code == OV_EXIT_OK) ov->exit_code = OV_EXIT_CLIENTSTOP;
  rtm_unwatch_ends();
  rtm_reap_tasks();
  ov_own_status(ov, 0);
  ov_report(ov, 0, nullptr);
  rc = kx_proc_exit(ov->tid);
  if (rc != 0) {
    ov_debug("ERROR: %d = kx_proc_exit()\n", rc);
    ov_say("stopfail");
    ov->exit_code = OV_EXIT_STOPFAIL;
  } else {
    ov_debug("Run-Time Manager successfully stopped\n");
  }
  // A holder that the guard had to end is a task that did not stop; a write
  // of the stop left out is a stop that did not end everything.
  if (rtm_unguard_stop(&ov->guard) > 0 && ov->exit_code == 0) ov->exit_code = OV_EXIT_CLIENTSTOP;
  if (ov->unwritten > 0 && ov->exit_code == 0) ov->exit_code = OV_EXIT_CLIENTSTOP;
  ov_exit(ov, ov->exit_code);
}
