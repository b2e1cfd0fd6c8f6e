// Signals and termination flags.
//
// Each task has 32 signals: a pending word and an enabled word in its task
// record, changed only inside the kernel critical section (kx_test_term_flag
// reads without it). Sending sets the pending bit and, when the signal is
// enabled, wakes the target out of any kx_wait (reason 4). Signal 1 is the
// termination request and also sets status bit 4; signals 0 and 1 stay
// pending once sent. Nothing sends signal 0: a send of it is refused, since
// it would stay pending for good and end every later wait of its target.
#include <cstdio>
#include <cstring>

#include "kernel/kx_int.h"
#include "platform/os/kxos.h"

namespace {

int instance_of(const char* domain, const char* user) {
  kgd* h = kx_g.hdr;
  kinst* k = kx_kinst();
  kusr* d = kx_kusr();
  for (uint32_t i = 0; k && d && i < h->ninst; ++i)
    if (k[i].domain < h->ndomains && kx_name_eq(k[i].user, user, 16) && kx_name_eq(d[k[i].domain].name, domain, 16))
      return static_cast<int>(i);
  return -1;
}

// Domain and user names of an instance, NUL-terminated.
bool names_of(int inst, char* domain, char* user) {
  const kinst* in = &kx_kinst()[inst];
  if (in->domain >= kx_g.hdr->ndomains) return false;
  memcpy(domain, kx_kusr()[in->domain].name, 16);
  domain[16] = 0;
  memcpy(user, in->user, 16);
  user[16] = 0;
  return true;
}

int fail(kproc* p, int err) {
  p->err = static_cast<int16_t>(err);
  return -1;
}

}  // namespace

extern "C" {

int kx_send_sig_ex(int tid, const char* domain, const char* user, const char* name, int sig) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if (!domain || !user || !name) return fail(p, KX_ENULL);
  if (kx_crit_enter(tid) != 0) return -1;
  // The instance and the slot are both looked up inside the section, and the
  // signal goes to the task id found there: an instance re-attached at
  // another index meanwhile must not redirect it to another task.
  int rc = -1;
  int inst = instance_of(domain, user);
  int s = inst < 0 ? -1 : kx_name_to_id_ex(tid, domain, user, name);
  int i = (s >> 8) & 0xFF;
  kinst* in = s < 0 ? nullptr : &kx_kinst()[i];
  if (inst < 0) {
    p->err = KX_ENOINST;
  } else if (!in) {
    p->err = KX_ENOTARGET;
  } else if (!(in->procs[s & 0xFF].status & 2)) {
    p->err = KX_ENOTASK;
  } else if (sig <= 0 || sig >= 32) {
    p->err = KX_EINVAL;
  } else {
    kproc* t = &in->procs[s & 0xFF];
    uint32_t bit = 1u << sig;
    t->sig_pending |= bit;
    if (sig == KX_SIG_TERM) t->status = static_cast<uint16_t>(t->status | 4);
    if (t->sig_enabled & bit) kx_wake_slots(i, 1u << (s & 0xFF), 4);
    rc = 0;
  }
  kx_crit_leave(tid);
  return rc;
}

int kx_send_sig(int tid, const char* name, int sig) {
  kproc* p = kx_task_at(tid, KX_ACTIVE);
  if (!p) return -1;
  char domain[17], user[17];
  if (!names_of((tid >> 8) & 0xFF, domain, user)) return fail(p, KX_ENOINST);
  return kx_send_sig_ex(tid, domain, user, name, sig);
}

int kx_send_app_sig(int tid, int target, int sig) {
  kproc* p = kx_task_at(tid, KX_ACTIVE);
  if (!p) return -1;
  if (!kx_task_at(target, KX_ATTACHED)) return fail(p, KX_ENOAPP);
  kproc* t = kx_task_at(target, KX_ACTIVE);
  if (!t) return fail(p, KX_ENOTASK);
  char domain[17], user[17], name[32];
  if (!names_of((target >> 8) & 0xFF, domain, user)) return fail(p, KX_ENOAPP);
  // The slot's own "#i:s" form reaches exactly that slot whatever its name.
  snprintf(name, sizeof name, "#%d:%d", (target >> 8) & 0xFF, target & 0xFF);
  return kx_send_sig_ex(tid, domain, user, name, sig);
}

int kx_set_term_flag(int tid, const char* name) { return kx_send_sig(tid, name, KX_SIG_TERM); }

int kx_set_term_flag_ex(int tid, const char* domain, const char* user, const char* name) {
  return kx_send_sig_ex(tid, domain, user, name, KX_SIG_TERM);
}

int kx_set_app_term_flag(int tid, int target) { return kx_send_app_sig(tid, target, KX_SIG_TERM); }

int kx_test_term_flag(int tid) {
  kproc* p = kx_task_at(tid, KX_ACTIVE);
  if (!p) return -1;
  ++p->counters[0];
  return (p->sig_pending & p->sig_enabled & (1u << KX_SIG_TERM)) ? 1 : 0;
}

int kx_recv_sig(int tid) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if (kx_crit_enter(tid) != 0) return -1;
  uint32_t s = p->sig_pending & p->sig_enabled;
  int rc = -1;
  if (!s) {
    p->err = KX_ENOSIG;
  } else {
    rc = __builtin_ctz(s);
    if (rc >= 2) p->sig_pending &= ~(1u << rc);  // 0 and 1 stay pending once sent
  }
  kx_crit_leave(tid);
  return rc;
}

int kx_hold_sig(int tid, int sig, int hold) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if (sig < 0 || sig >= 32) return fail(p, KX_EINVAL);
  if (kx_crit_enter(tid) != 0) return -1;
  uint32_t bit = 1u << sig;
  int was_held = (p->sig_enabled & bit) ? 0 : 1;
  if (hold)
    p->sig_enabled &= ~bit;
  else
    p->sig_enabled |= bit;
  kx_crit_leave(tid);
  return was_held;
}

}  // extern "C"
