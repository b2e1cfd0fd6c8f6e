// Task registration and the task table.
//
// A slot of an instance:
//   unused (empty name) --kx_init_app--> configured (used bit)
//   configured --kx_proc_init_app--> active --kx_proc_exit / kx_exit_trap /
//   kx_exit_app / dead-process clean-up--> configured (name kept)
//
// Invariants (all under the kernel critical section):
// - An active slot has a liveness record (pid and start time of the
//   registering process) in the sync object; an inactive one has none. The
//   record, never the task record's pid, decides whether the owner lives, so a
//   reused pid is never taken for it.
// - A task whose process is found dead is unregistered on its behalf exactly
//   as its exit trap would have done: out of the queue, lock handed on.
//   Death is noticed when the critical section comes back abandoned, when a
//   name is registered into an active slot, when an instance is attached
//   again, when an instance's active mask is read (kx_get_app_globals), and
//   by lock waiters that look at the holder between their sleeps.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <ctime>

#include <cstdlib>
#include <cstring>

#include "kernel/kx_int.h"
#include "platform/os/kxos.h"

kproc* kx_task_at(int tid, int level) {
  kproc* p = kx_task(tid);
  if (!p || level == KX_VALID) return p;
  uint32_t inst = (static_cast<uint32_t>(tid) >> 8) & 0xFF;
  if (kx_kinst()[inst].in_use != 1) return nullptr;
  if (level == KX_ATTACHED) return p;
  if (!(p->status & 2)) return nullptr;
  if (level == KX_ACTIVE || !(kx_g.hdr->flags & KX_FLAG_OWNED_IDS)) return p;
  const kx_sync_slot* r = kx_slot_rec(static_cast<int>(inst), tid & 0xFF);
  if (p->pid != static_cast<uint32_t>(kxos_self_pid()) || !r || r->pid != p->pid || r->start != kxos_self_start())
    return nullptr;
  return p;
}

bool kx_locate(const kproc* p, int* inst, int* slot) {
  kinst* k = kx_g.hdr ? kx_kinst() : nullptr;
  if (!k || !p) return false;
  uintptr_t a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(k);
  if (a < b) return false;
  uintptr_t off = a - b;
  uintptr_t i = off / sizeof(kinst), rem = off % sizeof(kinst);
  if (i >= kx_g.hdr->ninst || rem < offsetof(kinst, procs) || (rem - offsetof(kinst, procs)) % sizeof(kproc) != 0)
    return false;
  uintptr_t s = (rem - offsetof(kinst, procs)) / sizeof(kproc);
  if (s >= KX_NSLOTS) return false;
  *inst = static_cast<int>(i);
  *slot = static_cast<int>(s);
  return true;
}

kproc* kx_task_addr(uint32_t addr) {
  if (!addr) return nullptr;
  kproc* p = kx_at<kproc>(addr);
  int i, s;
  return kx_locate(p, &i, &s) ? p : nullptr;
}

kx_sync_slot* kx_slot_rec(int inst, int slot) {
  kx_sync* s = kx_g.sync;
  if (!s || inst < 0 || slot < 0 || slot >= KX_NSLOTS) return nullptr;
  uint32_t idx = static_cast<uint32_t>(inst) * KX_NSLOTS + static_cast<uint32_t>(slot);
  if (idx >= s->nslots || sizeof(kx_sync) + sizeof(kx_sync_slot) * (idx + 1) > kx_g.sync_size) return nullptr;
  return &kx_sync_slots(s)[idx];
}

kx_sync_inst* kx_inst_rec(int inst) {
  kx_sync* s = kx_g.sync;
  if (!s || inst < 0 || static_cast<uint32_t>(inst) >= s->ninst) return nullptr;
  size_t end = sizeof(kx_sync) + sizeof(kx_sync_slot) * s->nslots + sizeof(kx_sync_inst) * (inst + 1);
  if (end > kx_g.sync_size) return nullptr;
  return &kx_sync_insts(s)[inst];
}

bool kx_task_gone(const kproc* p) {
  int i, s;
  if (!kx_locate(p, &i, &s)) return true;
  const kx_sync_slot* r = kx_slot_rec(i, s);
  return !r || r->pid == 0 || !kxos_proc_alive(static_cast<pid_t>(r->pid), r->start);
}

uint64_t kx_image_mark(void) {
  static uint64_t mark = 0;
  if (mark == 0) {
    uint64_t m = 0;
    if (getrandom(&m, sizeof m, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof m)) {
      // Without random bytes: the clock in nanoseconds and where this
      // image's data lies, which differ from one exec to the next.
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      m = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
      m ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&mark)) << 16;
    }
    mark = m != 0 ? m : 1;
  }
  return mark;
}

void kx_unregister(kproc* p) {
  int i, s;
  if (!kx_locate(p, &i, &s)) return;
  kinst* in = &kx_kinst()[i];
  kx_sync_slot* r = kx_slot_rec(i, s);
  p->status = static_cast<uint16_t>(p->status & ~2u);
  p->pid = 0;
  if (r) {
    r->pid = 0;
    r->start = 0;
    r->image = 0;
  }
  if (p->qclass) kx_queue_remove(p);
  p->link = 0;
  p->qclass = 0;
  uint32_t bit = ~(1u << s);
  in->active &= bit;
  in->queued &= bit;
  for (int c = 0; c < 4; ++c) in->qmask[c] &= bit;
  kx_clear_waits(i, 1u << s);
  if (kx_g.hdr->lock_holder == kx_addr(p)) {
    p->lock_depth = 0;
    kx_hand_on();
  }
  // Its mailboxes are free to claim; a later task of the slot must claim
  // them again rather than inherit them by its task id.
  kx_mbx_disown(i, 1u << s);
}

void kx_reap_process(uint32_t pid, uint64_t start) {
  kgd* h = kx_g.hdr;
  kinst* k = h ? kx_kinst() : nullptr;
  if (!k || pid == 0 || kxos_proc_alive(static_cast<pid_t>(pid), start)) return;
  for (uint32_t i = 0; i < h->ninst; ++i)
    for (int s = 0; s < KX_NSLOTS; ++s) {
      kx_sync_slot* r = kx_slot_rec(static_cast<int>(i), s);
      if (r && r->pid == pid && r->start == start) kx_unregister(&k[i].procs[s]);
    }
}

namespace {

// Inside the critical section: the tasks that an earlier image of this
// process registered (the same pid and start time, another image mark)
// left with that image when the process exec'd: they are unregistered as
// the exit trap of a process that ended would have done (out of the queue,
// the lock handed on). Their new image may then register them again.
// An image looks once per database: the earlier image has ended, so it
// registers nothing after this image's first look.
int g_images_reaped_in = -1;  // the database number looked at, -1 none

void reap_earlier_images(uint32_t pid, uint64_t start) {
  kgd* h = kx_g.hdr;
  kinst* k = kx_kinst();
  const uint64_t image = kx_image_mark();
  if (g_images_reaped_in == kx_g.number) return;
  g_images_reaped_in = kx_g.number;
  for (uint32_t i = 0; k && i < h->ninst; ++i)
    for (int s = 0; s < KX_NSLOTS; ++s) {
      kx_sync_slot* r = kx_slot_rec(static_cast<int>(i), s);
      if (r && r->pid == pid && r->start == start && r->image != image && (k[i].procs[s].status & 2))
        kx_unregister(&k[i].procs[s]);
    }
}

// Slot that a name selects in an instance, or -1: "#i:s" selects slot s
// (the first number is not used), any other name is matched by text.
int lookup(kinst* in, const char* name) {
  if (name[0] == '#') {
    const char* p = name + 1;
    const char* d = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p > d && *p == ':') {
      const char* q = ++p;
      long slot = 0;
      while (*p >= '0' && *p <= '9' && slot < 1000) slot = slot * 10 + (*p++ - '0');
      if (p > q && *p == 0) return slot < KX_NSLOTS ? static_cast<int>(slot) : -1;
    }
  }
  char key[32];
  kx_copy_field(key, name, sizeof key);
  for (int s = 0; s < KX_NSLOTS; ++s)
    if (kx_name_eq(in->procs[s].name, key, sizeof key)) return s;
  return -1;
}

// Instance with that user name whose domain record has that domain name.
int find_instance(const char* domain, const char* user, bool in_use_only) {
  kgd* h = kx_g.hdr;
  kinst* k = kx_kinst();
  kusr* d = kx_kusr();
  if (!k || !d) return -1;
  for (uint32_t i = 0; i < h->ninst; ++i) {
    if (in_use_only && k[i].in_use != 1) continue;
    if (k[i].domain < h->ndomains && kx_name_eq(k[i].user, user, 16) && kx_name_eq(d[k[i].domain].name, domain, 16))
      return static_cast<int>(i);
  }
  return -1;
}

// The process's module file name and the text after the first blank of its
// command line (arguments joined by blanks).
void process_texts(char* module, char* args) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = 0;
  kx_copy_field(module, buf, 128);
  memset(args, 0, 128);
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return;
  if (buf[n - 1] == 0) --n;
  buf[n] = 0;
  for (ssize_t i = 0; i < n; ++i)
    if (buf[i] == 0) buf[i] = ' ';
  const char* blank = strchr(buf, ' ');
  if (blank) kx_copy_field(args, blank + 1, 128);
}

bool has_blank(const char* s) { return strchr(s, ' ') != nullptr; }

}  // namespace

#ifdef KX_STOP_POINTS
namespace {
int g_stop_at = -1;         // the point KXKERNEL_STOP_AT names, 0 none; -1 not read yet
bool g_stop_exiting = false;  // inside kx_proc_exit
}  // namespace

void kx_stop_points_exiting(bool on) { g_stop_exiting = on; }

void kx_stop_point(int where) {
  if (g_stop_at < 0) {
    static const struct {
      const char* name;
      int point;
    } kPoints[] = {{"proc-exit", KX_SP_PROC_EXIT}, {"exit-crit-lock", KX_SP_CRIT_LOCK}, {"exit-crit-unlock", KX_SP_CRIT_UNLOCK}};
    const char* at = getenv("KXKERNEL_STOP_AT");
    g_stop_at = 0;
    for (const auto& k : kPoints)
      if (at && strcmp(at, k.name) == 0) g_stop_at = k.point;
  }
  if (g_stop_at == where && g_stop_exiting) raise(SIGSTOP);
}
#endif

extern "C" {

int kx_proc_init(const char* task, const char* desc) {
  const char* rtdb = getenv("KXNAME");
  const char* domain = getenv("KXDOMAIN");
  const char* user = getenv("KXUSER");
  if (!kx_fits(rtdb, 16) || !kx_fits(domain, 16) || !kx_fits(user, 16)) return -KX_ENULL;
  return kx_proc_init_app(task, desc, rtdb, domain, user);
}

int kx_proc_init_app(const char* task, const char* desc, const char* rtdb, const char* domain, const char* user) {
  if (!task || !desc || !rtdb || !domain || !user || has_blank(rtdb) || has_blank(domain) || has_blank(user))
    return -KX_ENULL;
  if (!*task) return -KX_ENOTARGET;
  if (!*user) return -KX_ENOINST;
  int rc = kx_find_by_name(rtdb);
  if (rc == -KX_EOBJECTS) return -KX_EOBJECTS;
  if (rc != 0 || kx_g.hdr->state == KX_STATE_REMOVED) return -KX_ENOTREADY;
  if (kx_g.foreign) return -KX_EOBJECTS;
  if (!kx_g.sync) {
    kx_release_current();
    return -KX_EOBJECTS;
  }
  // The slot's liveness record names this process by pid and start time.
  const uint64_t start = kxos_self_start();
  if (start == 0) return kx_refuse_without_start();
  // The process's texts are read before the section: their system calls
  // would hold up every other task there.
  char module[128] = {0}, args[128] = {0};
  process_texts(module, args);
  // A signal whose handler calls kx_set_interrupt (a SIGTERM at start-up)
  // ends the wait for the section: the registration names the interruption.
  if (int r = kx_crit_enter(-1); r != 0) return -kx_crit_error(r);
  reap_earlier_images(static_cast<uint32_t>(kxos_self_pid()), start);
  int i = find_instance(domain, user, true);
  if (i < 0) {
    kx_crit_leave(-1);
    return -KX_ENOTASK;
  }
  kinst* in = &kx_kinst()[i];
  int s = lookup(in, task);
  for (int f = 0; s < 0 && f < KX_NSLOTS; ++f)
    if (!in->procs[f].name[0]) s = f;
  if (s < 0) {
    kx_crit_leave(-1);
    return -KX_ENOSLOT;
  }
  kproc* p = &in->procs[s];
  kx_sync_slot* r = kx_slot_rec(i, s);
  if (!r) {
    kx_crit_leave(-1);
    return -KX_EOBJECTS;
  }
  if (p->status & 2) {
    // A task of that name lives: refuse. Its process is gone: clean up after it.
    if (!kx_task_gone(p)) {
      kx_crit_leave(-1);
      return -KX_EACTIVE;
    }
    if (r->pid)
      kx_reap_process(r->pid, r->start);
    else
      kx_unregister(p);
  }
  int tid = (i << 8) | s;
  p->task_id = static_cast<uint16_t>(tid);
  p->task_bit = 1u << s;
  p->status = 3;
  p->err = 0;
  p->nsegs = 1;
  p->pid = static_cast<uint32_t>(kxos_self_pid());
  if (p->qclass) kx_queue_remove(p);
  p->lock_depth = 0;
  p->link = 0;
  p->qclass = 0;
  p->tick = 0;
  p->sig_pending = 0;
  p->sig_enabled = 3;
  // The slot's old stored list is freed once the critical section is left.
  uint32_t old_list = p->taglist_handle;
  p->taglist_handle = 0;
  p->taglist_count = 0;
  // A restarted task must never see the dead process's attribute handlers,
  // nor this process's handlers of an earlier task in the slot.
  p->attr_read_mask = p->attr_write_mask = p->attr_change_mask = 0;
  memset(p->attr_handlers, 0, sizeof p->attr_handlers);
  kx_attr_forget(tid);
  kx_copy_field(p->name, task, sizeof p->name);
  kx_copy_field(p->desc, desc, sizeof p->desc);
  memset(p->counters, 0, sizeof p->counters);
  memcpy(p->module, module, sizeof p->module);
  memcpy(p->cmd_args, args, sizeof p->cmd_args);
  r->pid = p->pid;
  r->start = start;
  r->image = kx_image_mark();
  r->last_pid = r->pid;
  r->last_start = r->start;
  kxos_event_reset(&r->event);  // a wake left for an earlier holder of the slot does not count
  uint32_t bit = 1u << s;
  in->active |= bit;
  in->queued &= ~bit;
  for (int c = 0; c < 4; ++c) in->qmask[c] &= ~bit;
  kx_atomic_and32(kx_to_wake(in), ~bit);  // a writer may be adding waiters under the lock
  kx_crit_leave(-1);
  kx_list_release(tid, old_list);
  return tid;
}

int kx_proc_exit(int tid) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if ((tid & 0xFF) == 0) return 0;  // the instance's manager stays until kx_exit_app
  KX_STOP_EXITING(true);
  if (kx_crit_enter(tid) != 0) {
    KX_STOP_EXITING(false);
    return -1;
  }
  KX_STOP_POINT(KX_SP_PROC_EXIT);
  kx_unregister(p);
  kx_crit_leave(tid);
  KX_STOP_EXITING(false);
  return 0;
}

void kx_exit_trap(void) {
  kgd* h = kx_g.hdr;
  kx_sync* sy = kx_g.sync;
  if (!h || !sy || h->state == KX_STATE_REMOVED || kx_g.foreign) return;
  uint32_t me = static_cast<uint32_t>(kxos_self_pid());
  uint64_t start = kxos_self_start();
  // Release every nesting level this process holds of the critical section.
  while (h->crit_depth > 0 && sy->crit_holder_pid == me && sy->crit_holder_start == start)
    kx_crit_leave(h->crit_tid);
  kinst* k = kx_kinst();
  for (uint32_t i = 0; k && i < h->ninst; ++i)
    for (int s = 0; s < KX_NSLOTS; ++s) {
      kproc* p = &k[i].procs[s];
      if (p->pid != me || !(p->status & 2)) continue;
      if (kx_crit_enter(-1) != 0) {
        p->err = KX_EMUTEX;
        continue;
      }
      kx_unregister(p);
      kx_crit_leave(-1);
    }
}

int kx_set_proc(int tid, kproc* t) {
  kproc* p = kx_task_at(tid, KX_VALID);
  if (!p || !t || (p->status & 2)) return -1;
  p->type_flags = t->type_flags;
  p->status = t->status;
  p->priority = t->priority;
  kx_copy_field(p->name, t->name, sizeof p->name);
  kx_copy_field(p->desc, t->desc, sizeof p->desc);
  t->err = 0;
  t->nsegs = 0;
  t->pid = 0;
  t->lock_depth = 0;
  t->link = 0;
  t->qclass = 0;
  t->tick = 0;
  memset(t->counters, 0, sizeof t->counters);
  p->err = 0;
  p->nsegs = 0;
  p->pid = 0;
  p->lock_depth = 0;
  p->link = 0;
  p->qclass = 0;
  p->tick = 0;
  memset(p->counters, 0, sizeof p->counters);
  p->sig_pending = 0;
  p->sig_enabled = 3;
  // The list is dropped; its block stays named in the record, because this
  // call has no task to take the database lock with: the slot's next
  // registration (or the next list stored for it) frees it.
  p->taglist_count = 0;
  return 0;
}

int kx_name_to_id(int tid, const char* name) {
  kproc* p = kx_task_at(tid, KX_ACTIVE);
  if (!p) return -1;
  const kinst* in = &kx_kinst()[(tid >> 8) & 0xFF];
  char domain[17] = {0}, user[17] = {0};
  if (in->domain >= kx_g.hdr->ndomains) return -1;
  memcpy(domain, kx_kusr()[in->domain].name, 16);
  memcpy(user, in->user, 16);
  return kx_name_to_id_ex(tid, domain, user, name);
}

int kx_name_to_id_ex(int tid, const char* domain, const char* user, const char* name) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!name || !domain || !user || !p) return -1;
  if (kx_crit_enter(tid) != 0) return -1;
  int i = find_instance(domain, user, false);
  int rc = -1;
  if (i < 0)
    p->err = KX_ENOINST;
  else if (int s = lookup(&kx_kinst()[i], name); s >= 0)
    rc = (i << 8) | s;
  kx_crit_leave(tid);
  return rc;
}

int kx_id_to_name(int tid, char* buf) {
  if (!buf || !kx_task_at(tid, KX_ATTACHED)) return -1;
  if (kx_crit_enter(-1) != 0) return -1;
  kx_copy_field(buf, kx_task(tid)->name, 32);
  kx_crit_leave(-1);
  return 0;
}

int kx_errno(int tid) {
  kproc* p = kx_task_at(tid, KX_ACTIVE);
  if (!p) return -1;
  return p->err;
}

int kx_get_env(int tid, kenv* out) {
  kproc* p = kx_task_at(tid, KX_VALID);
  if (!p || !out) return -1;
  out->ctrl_tag = p->ctrl_tag;
  out->stat_tag = p->stat_tag;
  out->msg_tag = p->msg_tag;
  kx_copy_field(out->app_dir, kx_g.hdr->app_dir, sizeof out->app_dir);
  kx_copy_field(out->pgm_dir, kx_g.hdr->pgm_dir, sizeof out->pgm_dir);
  kx_copy_field(out->args, p->args, sizeof out->args);
  return 0;
}

int kx_set_env(int tid, const kenv* env) {
  kproc* p = kx_task_at(tid, KX_VALID);
  if (!p || !env) return -1;
  p->ctrl_tag = env->ctrl_tag;
  p->stat_tag = env->stat_tag;
  p->msg_tag = env->msg_tag;
  char args[129];
  memcpy(args, env->args, 128);
  args[128] = 0;
  kx_copy_field(p->args, args, sizeof p->args);
  return 0;
}

// Tag ids of an active task: 0 control, 1 status, 2 message.
static int get_tag(int tid, uint32_t* out, int which) {
  kproc* p = kx_task_at(tid, KX_ACTIVE);
  if (!p || !out) return -1;
  if (which == 0)
    *out = p->ctrl_tag;
  else if (which == 1)
    *out = p->stat_tag;
  else
    *out = p->msg_tag;
  return 0;
}

int kx_get_ctrl_tag(int tid, uint32_t* out) { return get_tag(tid, out, 0); }
int kx_get_stat_tag(int tid, uint32_t* out) { return get_tag(tid, out, 1); }
int kx_get_msg_tag(int tid, uint32_t* out) { return get_tag(tid, out, 2); }

int kx_get_cmd_line(int tid, char* buf) {
  kproc* p = kx_task_at(tid, KX_ACTIVE);
  if (!p || !buf) return -1;
  kx_copy_field(buf, p->args, 128);
  return 0;
}

int kx_get_proc(int tid, kproc* out) {
  kproc* p = kx_task_at(tid, KX_VALID);
  if (!p || !out || kx_crit_enter(-1) != 0) return -1;
  out->link = p->link;
  kx_copy_field(out->name, p->name, sizeof out->name);
  kx_copy_field(out->desc, p->desc, sizeof out->desc);
  kx_copy_field(out->args, p->args, sizeof out->args);
  kx_copy_field(out->cmd_args, p->cmd_args, sizeof out->cmd_args);
  kx_copy_field(out->program, p->program, sizeof out->program);
  kx_copy_field(out->module, p->module, sizeof out->module);
  out->type_flags = p->type_flags;
  out->status = p->status;
  out->nsegs = p->nsegs;
  out->priority = p->priority;
  out->start_order = p->start_order;
  out->lock_depth = p->lock_depth;
  out->qclass = p->qclass;
  out->err = p->err;
  out->pid = p->pid;
  out->tick = p->tick;
  memcpy(out->counters, p->counters, sizeof out->counters);
  out->task_id = p->task_id;
  out->ctrl_tag = p->ctrl_tag;
  kx_crit_leave(-1);
  return 0;
}

int kx_last_owner(int tid, uint32_t* pid, uint64_t* start) {
  if (!pid || !start || !kx_task_at(tid, KX_VALID)) return -1;
  const kx_sync_slot* r = kx_slot_rec((tid >> 8) & 0xFF, tid & 0xFF);
  if (!r || kx_crit_enter(-1) != 0) return -1;
  *pid = r->last_pid;
  *start = r->last_start;
  kx_crit_leave(-1);
  return 0;
}

int kx_get_nprocs(void) { return KX_NSLOTS; }

int kx_get_app_globals(int tid, kglobals* out) {
  if (!out || !kx_task_at(tid, KX_ATTACHED) || kx_crit_enter(-1) != 0) return -1;
  kgd* h = kx_g.hdr;
  kinst* in = &kx_kinst()[(tid >> 8) & 0xFF];
  // A slot whose process is gone is freed first, so that the mask shows only
  // living tasks and a killed task's slot can be started again.
  for (int slot = 0; slot < KX_NSLOTS; ++slot) {
    kproc* p = &in->procs[slot];
    if (!((in->active >> slot) & 1u) || !kx_task_gone(p)) continue;
    const kx_sync_slot* r = kx_slot_rec(static_cast<int>((tid >> 8) & 0xFF), slot);
    if (r && r->pid)
      kx_reap_process(r->pid, r->start);
    else
      kx_unregister(p);
  }
  int i, s;
  kproc* holder = kx_task_addr(h->lock_holder);
  kproc* head = kx_task_addr(h->queue_head);
  out->lock_tid = holder && kx_locate(holder, &i, &s) ? static_cast<uint16_t>((i << 8) | s) : 0xFFFF;
  out->queue_tid = head && kx_locate(head, &i, &s) ? static_cast<uint16_t>((i << 8) | s) : 0xFFFF;
  out->active = in->active;
  out->queued = in->queued;
  memcpy(out->qmask, in->qmask, sizeof out->qmask);
  out->lock_tick = h->lock_tick;
  kx_crit_leave(-1);
  return 0;
}

int kx_get_globals(kglobals* out) { return kx_get_app_globals(0, out); }

}  // extern "C"
