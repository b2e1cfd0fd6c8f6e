// Database creation, attach, enumeration and removal.
//
// Life of a database:  absent --kx_create_rtdb--> ready (1)
//   ready --kx_exit_app of instance 0--> stopping (2)
//   ready/stopping --last kx_exit_app, or kx_delete_rtdb with none attached--> removed (0)
// A removed database has its name cleared so that no lookup finds it; its
// shared objects vanish when the last process that holds them lets go.
//
// Creation, the name check and the choice of the database number happen under
// the machine-wide creation lock, so two creators never pick the same number
// nor zero a live database. A process whose address window differs from the
// creator's never attaches (its addresses would point elsewhere).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel/kx_int.h"
#include "platform/os/kxos.h"

namespace {

// The database is fully carved from one header mapping, in this order: the
// header and the segment table (xsegs text segments and the heap segments),
// the domain records, the instance records, the memory pool records, a
// reserved area per instance, the type table, per instance its storage pairs
// (the change-area and value-area address of every type), the history of
// critical-section owners (task ids, then process ids), and the event area
// (a word per pair of task slots, per pair of instances).
constexpr uint32_t kReservedPerInst = 128;
constexpr uint32_t kStoragePerInst = 2 * sizeof(uint32_t) * KX_MAX_TYPES;
constexpr uint32_t kHistEntries = 500;
constexpr uint32_t kHistTidBytes = sizeof(int16_t) * kHistEntries;
constexpr uint32_t kHistPidBytes = sizeof(uint32_t) * kHistEntries;
constexpr uint32_t kTypeTableBytes = sizeof(ktype) * KX_MAX_TYPES;
constexpr uint32_t kEventsPerInstPair = sizeof(uint32_t) * KX_NSLOTS * KX_NSLOTS;

// Existing databases were laid out with these sizes: every process that
// attaches must carve the same offsets.
static_assert(sizeof(kinst) == 26910 && sizeof(kusr) == 36 && sizeof(kseg) == 22 && sizeof(kmem) == 32 &&
                  sizeof(kgd) == 1998,
              "record sizes of the header mapping");
static_assert(kStoragePerInst == 1600 && kHistTidBytes == 1000 && kHistPidBytes == 2000 &&
                  kTypeTableBytes == 8000 && kEventsPerInstPair == 3844 && KX_MAX_HEAPSEGS == 400,
              "area sizes of the header mapping");

uint64_t header_size(uint64_t ni, uint64_t nd, uint64_t xs, uint64_t mp) {
  return (sizeof(kinst) + kReservedPerInst) * ni + sizeof(kusr) * nd + sizeof(kseg) * (xs + KX_MAX_HEAPSEGS) +
         sizeof(kmem) * mp + sizeof(kgd) + kHistTidBytes + kHistPidBytes + kTypeTableBytes + kStoragePerInst * ni +
         uint64_t{kEventsPerInstPair} * ni * ni;
}

// Carves `bytes` from the header mapping (segment record 0): its address.
uint32_t carve(uint32_t bytes) {
  kseg* s0 = &kx_segtab()[0];
  uint32_t a = s0->base + s0->used;
  s0->used += bytes;
  s0->free -= bytes;
  return a;
}

bool strings_fit(const kproc* t) {
  return kx_fits(t->name, sizeof t->name) && kx_fits(t->desc, sizeof t->desc) &&
         kx_fits(t->args, sizeof t->args) && kx_fits(t->program, sizeof t->program);
}

// Takes every task of instance k out of the wait queue (waking each one, so
// that its kx_lock or kx_wait returns -1 rather than sleeping on), hands the
// lock on when a task of the instance held it, and frees the instance.
// Inside the critical section.
void release_instance(uint32_t k) {
  kgd* h = kx_g.hdr;
  kinst* in = &kx_kinst()[k];
  for (int s = 0; s < KX_NSLOTS; ++s) {
    kproc* p = &in->procs[s];
    if (p->qclass) {
      kx_queue_remove(p);
      kx_wake_event(p);
    }
    p->link = 0;
    p->qclass = 0;
    p->status = 0;
    kx_sync_slot* r = kx_slot_rec(static_cast<int>(k), s);
    if (r) r->pid = 0, r->start = 0;
  }
  int hi, hs;
  kproc* holder = kx_task_addr(h->lock_holder);
  if (holder && kx_locate(holder, &hi, &hs) && static_cast<uint32_t>(hi) == k) {
    holder->lock_depth = 0;
    kx_hand_on();
  }
  kx_clear_waits(static_cast<int>(k), 0x7FFFFFFFu);
  kx_mbx_disown(static_cast<int>(k), 0x7FFFFFFFu);  // its tasks own no mailbox any more
  in->in_use = 0;
  in->active = in->queued = 0;
  memset(in->qmask, 0, sizeof in->qmask);
  in->restart_req = in->signal_req = 0;
  kx_sync_inst* a = kx_inst_rec(static_cast<int>(k));
  if (a) a->pid = 0, a->passed = 0, a->start = 0;
  if (h->attached > 0) --h->attached;
}

// True when an attached instance has been left behind: the process that
// attached it is gone and no registered task of it lives.
bool instance_abandoned(uint32_t k) {
  const kx_sync_inst* a = kx_inst_rec(static_cast<int>(k));
  if (!a || (a->pid && kxos_proc_alive(static_cast<pid_t>(a->pid), a->start))) return false;
  kinst* in = &kx_kinst()[k];
  for (int s = 0; s < KX_NSLOTS; ++s)
    if ((in->procs[s].status & 2) && !kx_task_gone(&in->procs[s])) return false;
  return true;
}

// Whether the current database was made in the pid and time namespaces of
// this process. Its records name processes by pid and start time, which
// mean other processes in another pid namespace (pid 1 there is init here)
// and other times in another time namespace (start times are shifted by
// its boot time offset): such a process would take live holders for dead,
// and dead ones for live. Refused with a line naming the database and the
// namespace. A namespace that the creator could not read is not compared;
// one of ours that cannot be read is taken for another.
bool same_namespaces(const char* name) {
  const kx_sync* s = kx_g.sync;
  if (!s || kx_g.sync_size < sizeof(kx_sync)) return true;  // kx_proc_init_app refuses it without one
  KxosNamespaces ns;
  const bool known = kxos_self_namespaces(&ns) == KXOS_OK;
  const char* which = nullptr;
  if (s->pid_ns != 0 && (!known || ns.pid_ns != s->pid_ns))
    which = "pid";
  else if (s->time_ns != 0 && (!known || ns.time_ns != s->time_ns))
    which = "time";
  if (!which) return true;
  char line[200];
  snprintf(line, sizeof line,
           "KER: Database %.16s was made in another %s namespace: its process ids and start times mean "
           "nothing here, attach refused\n",
           name, which);
  kx_console(line);
  kx_set_refusal(which[0] == 'p' ? "database %s was made in another pid namespace: its process ids mean nothing here"
                                 : "database %s was made in another time namespace: its start times mean nothing here",
                 name);
  return false;
}

// Why the last refusal with KX_EOBJECTS happened (kx_refusal).
char g_refusal[160];

}  // namespace

// Whether a live database of another layout bears `name` (the objects of
// this build's names hold none of that name): then its refusal is given, by
// name, on the console and in kx_refusal. A look that fails finds none: the
// caller goes on as without one.
static bool refused_for_other_layout(const char* name) {
  kx_other_db found[KX_MAX_RTDB];
  const int n = kx_find_other_layouts(found, KX_MAX_RTDB);
  for (int i = 0; i < n && i < KX_MAX_RTDB; ++i) {
    if (!kx_name_eq(found[i].name, name, 16)) continue;
    char line[160];
    snprintf(line, sizeof line,
             "KER: Database %.16s was made by another version of the system: stop the plant to upgrade\n",
             found[i].name);
    kx_console(line);
    kx_set_refusal("database %s was made by another version of the system: stop the plant to upgrade",
                   found[i].name);
    return true;
  }
  return false;
}

void kx_set_refusal(const char* text, const char* name) {
  if (!text) {
    g_refusal[0] = 0;
    return;
  }
  const char* at = strstr(text, "%s");
  if (!at) {
    snprintf(g_refusal, sizeof g_refusal, "%s", text);
    return;
  }
  char shown[17];
  kx_copy_field(shown, name, sizeof shown);
  snprintf(g_refusal, sizeof g_refusal, "%.*s%s%s", static_cast<int>(at - text), text, shown, at + 2);
}

// The refusal of a process whose own start time cannot be read.
static const char kNoStartTime[] =
    "this process's own start time cannot be read from /proc (no descriptor free, or no permission), and the "
    "kernel knows every process by its pid and start time";

int kx_refuse_without_start(void) {
  kx_set_refusal(kNoStartTime, nullptr);
  return -KX_EOBJECTS;
}

// Finds a database by name and makes it the current one. 0 found; otherwise
// the negative result of kx_init_app: -KX_ENORTDB none, -KX_EOBJECTS another
// address window, or another pid or time namespace.
int kx_find_by_name(const char* name) {
  // A child forked while its parent had the database only inherited its
  // mappings and its parent's holds, which go when the parent leaves: before
  // it attaches or registers, it lets go of them and attaches by name as any
  // process does, with holds of its own.
  if (kx_g.hdr && !kx_holds_current()) kx_release_current();
  kx_set_refusal(nullptr, nullptr);
  if (kx_g.hdr && kx_name_eq(kx_g.hdr->name, name, 16)) {
    if (kx_g.foreign) kx_set_refusal("database %s was made in another address window (KXDLLBASE)", name);
    return kx_g.foreign ? -3 : 0;
  }
  // A process is known to the database by pid and start time: it does not
  // attach while its start time cannot be read.
  if (kxos_self_start() == 0) return kx_refuse_without_start();
  if (kxos_window_reserve() != 0) {
    kx_set_refusal("the address window of this process cannot be reserved (KXDLLBASE)", nullptr);
    return -KX_EOBJECTS;
  }
  if (kxos_global_lock() != 0) return -KX_ENORTDB;
  int rc = -KX_ENORTDB;
  for (int n = 0; n < KX_MAX_RTDB; ++n) {
    kx_hdr_peek p;
    if (kx_peek_header(n, &p) != 0 || !kx_name_eq(p.name, name, 16)) continue;
    if (p.base != kxos_window_base()) {
      kx_set_refusal("database %s was made in another address window (KXDLLBASE)", name);
      rc = -KX_EOBJECTS;
    } else {
      kx_release_current();  // one database per process: the found one replaces it
      const int o = kx_open_current(n);
      if (o == 0) {
        rc = 0;
        if (!same_namespaces(name)) {
          kx_release_current();
          rc = -KX_EOBJECTS;
        }
      } else if (o == KX_OPEN_LAYOUT) {
        // Its records are laid out by another build: read at our offsets
        // they would name other holders, other waiters, other tags.
        char line[160];
        snprintf(line, sizeof line,
                 "KER: Database %.16s was made by another version of the system: stop the plant to upgrade\n",
                 p.name);
        kx_console(line);
        kx_set_refusal("database %s was made by another version of the system: stop the plant to upgrade", p.name);
        rc = -KX_EOBJECTS;
      }
    }
    break;
  }
  kxos_global_unlock();
  // A database of that name made by a build of another layout has objects
  // of other names: it is refused by name, never taken for none.
  if (rc == -KX_ENORTDB && refused_for_other_layout(name)) rc = -KX_EOBJECTS;
  return rc;
}

namespace {

__attribute__((constructor)) void kx_load(void) {
  // Take the address window before anything else of the process can.
  kxos_window_reserve();
}

// At process exit the process's tasks leave as its exit trap would make them.
__attribute__((destructor)) void kx_unload(void) {
  kx_exit_trap();
  kx_release_at_exit();
}

}  // namespace

extern "C" {

int kx_create_rtdb(const char* pgm_dir, const char* app_dir, const char* name, const kusr* domains,
                   int ndomains, ktype* types, int ntypes, int xsegs, int mpools, int flags) {
  if (kx_g.hdr) return -1;
  if (!kx_fits(name, 16) || !*name || strchr(name, '/') || !kx_fits(app_dir, 64) || !kx_fits(pgm_dir, 64) ||
      ndomains < 0 || (ndomains > 0 && !domains) || xsegs < 0 || mpools < 0)
    return -KX_ENULL;
  uint64_t ni = 0;
  for (int d = 0; d < ndomains; ++d) ni += domains[d].ninst;
  if (ni > 255) return -KX_ENOMEM;  // the instance index is one byte of a task id
  kx_set_refusal(nullptr, nullptr);
  if (kxos_self_start() == 0) return kx_refuse_without_start();  // the creator is recorded as an attached process
  uint64_t size = header_size(ni, static_cast<uint64_t>(ndomains), static_cast<uint64_t>(xsegs),
                              static_cast<uint64_t>(mpools));
  if (size > kKxosWindowSize) return -KX_ENOMEM;
  if (kxos_global_lock() != 0) return -KX_ENOMEM;
  // A plant of another build under this name runs on objects of other
  // names: a second database of the name would take its application.
  if (refused_for_other_layout(name)) {
    kxos_global_unlock();
    return -KX_EOBJECTS;
  }
  int number = -1;
  for (int n = 0; n < KX_MAX_RTDB; ++n) {
    kx_hdr_peek p;
    if (kx_peek_header(n, &p) != 0) {
      if (number < 0) number = n;
    } else if (kx_name_eq(p.name, name, 16)) {
      kxos_global_unlock();
      return -KX_EEXIST;
    }
  }
  if (number < 0) {
    kx_console("KER: Too many applications running\n");
    kxos_global_unlock();
    return -KX_ENOMEM;
  }
  uint16_t kflags = static_cast<uint16_t>(flags);
  uint32_t max_segs = static_cast<uint32_t>(xsegs) + KX_MAX_HEAPSEGS;
  if (kx_create_current(number, size, name, static_cast<uint32_t>(ni), kflags, max_segs) != 0) {
    kxos_global_unlock();
    return -KX_ENOMEM;
  }
  kgd* h = kx_g.hdr;
  uint32_t hbase = kx_addr(h);
  h->create_tick = kxos_tick_ms();
  kseg* s0 = &kx_segtab()[0];
  s0->base = hbase;
  s0->size = static_cast<uint32_t>(size);
  s0->used = static_cast<uint32_t>(sizeof(kgd) + sizeof(kseg) * max_segs);
  s0->free = s0->size - s0->used;
  h->nsegs = 1;
  h->flags = kflags;
  kx_copy_field(h->title, kx_get_title(), sizeof h->title);
  kx_copy_field(h->copyrt, kx_get_copyrt(), sizeof h->copyrt);
  kx_copy_field(h->name, name, sizeof h->name);
  kx_copy_field(h->app_dir, app_dir, sizeof h->app_dir);
  kx_copy_field(h->pgm_dir, pgm_dir, sizeof h->pgm_dir);
  h->version = KX_VERSION;
  h->max_segs = max_segs;
  h->max_textsegs = static_cast<uint32_t>(xsegs);
  h->max_mems = static_cast<uint32_t>(mpools);
  h->max_heapsegs = KX_MAX_HEAPSEGS;
  h->ndomains = static_cast<uint32_t>(ndomains);
  h->max_types = KX_MAX_TYPES;
  h->ninst = h->ninst2 = static_cast<uint32_t>(ni);
  h->a_kseg = hbase + sizeof(kgd);
  h->a_kusr = carve(sizeof(kusr) * h->ndomains);
  h->a_kinst = carve(sizeof(kinst) * h->ninst);
  h->a_kmem = carve(sizeof(kmem) * h->max_mems);
  h->a_reserved_blocks = carve(kReservedPerInst * h->ninst);
  h->a_ktype = carve(kTypeTableBytes);
  uint32_t pairs = carve(kStoragePerInst * h->ninst);
  h->a_hist_tid = carve(kHistTidBytes);
  h->a_hist_pid = carve(kHistPidBytes);
  h->a_events = carve(kEventsPerInstPair * h->ninst * h->ninst);
  h->hist_size = kHistEntries;
  h->crit_tid = -1;
  if (ndomains > 0) memcpy(kx_kusr(), domains, sizeof(kusr) * h->ndomains);
  kinst* inst = kx_kinst();
  uint32_t k = 0;
  for (int d = 0; d < ndomains; ++d)
    for (uint32_t j = 0; j < domains[d].ninst; ++j, ++k) {
      inst[k].domain = static_cast<uint32_t>(d);
      inst[k].a_storage = pairs + kStoragePerInst * k;
    }
  int rc = kx_update_types(types, ntypes);
  if (rc != 0) {
    h->attached = 0;
    h->state = KX_STATE_READY;
    kx_delete_rtdb(number);
    kxos_global_unlock();
    return -rc;
  }
  h->attached = 0;
  memcpy(h->magic, "KXK", 4);
  h->format = KX_HDR_FORMAT;
  ktime now;
  kx_get_tick(nullptr, &now);
  h->newconfig.time = now;
  h->newconfig.value = 0;
  h->state = KX_STATE_READY;
  kxos_global_unlock();
  return number;
}

int kx_init_app(const char* name, const char* domain, const char* user, const kproc* templates) {
  // The banner: title and maker notice, each ending in a Linux line end.
  kx_console(kx_get_title());
  kx_console("\n");
  kx_console(kx_get_copyrt());
  kx_console("\n");
  if (!kx_fits(name, 16) || !kx_fits(domain, 16) || !kx_fits(user, 16) || !templates) return -KX_ENULL;
  for (int s = 0; s < KX_NSLOTS; ++s)
    if (!strings_fit(&templates[s])) return -KX_ENULL;
  int rc = kx_find_by_name(name);
  if (rc != 0) return rc;
  kgd* h = kx_g.hdr;
  if (h->state == KX_STATE_REMOVED) return -KX_ENOTREADY;
  // The instance's record names this process by pid and start time.
  const uint64_t start = kxos_self_start();
  if (start == 0) return kx_refuse_without_start();
  if (int r = kx_crit_enter(-1); r != 0) return -kx_crit_error(r);  // interrupted: -KX_ETERM
  if (kx_map_missing(nullptr) != 0) {
    kx_crit_leave(-1);
    return -KX_ENOMEM;
  }
  kusr* dom = kx_kusr();
  kinst* inst = kx_kinst();
  int found = -1;
  for (uint32_t k = 0; k < h->ninst; ++k) {
    if (inst[k].domain >= h->ndomains || !kx_name_eq(dom[inst[k].domain].name, domain, 16)) continue;
    if (inst[k].in_use == 1 && kx_name_eq(inst[k].user, user, 16)) {
      // Its manager died and none of its tasks lives: take the instance over.
      // While any task of it lives, an old and a new copy of a task could run
      // under one task id: refuse.
      if (!instance_abandoned(k)) {
        kx_crit_leave(-1);
        return -KX_EACTIVE;
      }
      release_instance(k);
    }
    if (found < 0 && inst[k].in_use != 1) found = static_cast<int>(k);
  }
  if (found < 0) {
    kx_crit_leave(-1);
    return -KX_ENOSLOT;
  }
  kinst* in = &inst[found];
  in->in_use = 1;
  kx_copy_field(in->user, user, sizeof in->user);
  ++h->attached;
  kx_sync_inst* a = kx_inst_rec(found);
  if (a) {
    a->pid = static_cast<uint32_t>(kxos_self_pid());
    a->start = start;
    a->passed = 0;
  }
  for (int s = 0; s < KX_NSLOTS; ++s) {
    kproc* p = &in->procs[s];
    const kproc* t = &templates[s];
    if (p->qclass) kx_queue_remove(p);
    if (h->lock_holder == kx_addr(p)) kx_hand_on();
    kx_sync_slot* r = kx_slot_rec(found, s);
    if (r) r->pid = 0, r->start = 0;
    // The slot's stored list is dropped, but its block stays named in the
    // record: without a task this call cannot take the database lock that
    // freeing needs. The slot's next registration frees it.
    uint32_t pending = p->taglist_handle;
    memset(p, 0, sizeof *p);
    p->taglist_handle = pending;
    p->type_flags = t->type_flags;
    p->status = t->status;
    p->priority = t->priority;
    p->start_order = t->start_order;
    kx_copy_field(p->name, t->name, sizeof p->name);
    kx_copy_field(p->desc, t->desc, sizeof p->desc);
    kx_copy_field(p->args, t->args, sizeof p->args);
    kx_copy_field(p->program, t->program, sizeof p->program);
    p->ctrl_tag = t->ctrl_tag;
    p->stat_tag = t->stat_tag;
    p->msg_tag = t->msg_tag;
    p->nsegs = s == 0 ? 1 : 0;
    p->qclass = 0;
    p->sig_pending = 0;
    p->sig_enabled = 3;
  }
  kx_crit_leave(-1);
  return found;
}

int kx_inst_running(const char* domain, const char* user) {
  kgd* h = kx_g.hdr;
  if (!h) return -KX_ENORTDB;
  if (int r = kx_crit_enter(-1); r != 0) return -kx_crit_error(r);
  const kusr* dom = kx_kusr();
  const kinst* inst = kx_kinst();
  int running = 0;
  for (uint32_t k = 0; k < h->ninst && !running; ++k) {
    if (inst[k].in_use != 1) continue;
    if (domain && (inst[k].domain >= h->ndomains || !kx_name_eq(dom[inst[k].domain].name, domain, 16))) continue;
    if (user && !kx_name_eq(inst[k].user, user, 16)) continue;
    running = instance_abandoned(k) ? 0 : 1;
  }
  kx_crit_leave(-1);
  return running;
}

int kx_exit_app(int tid) {
  kgd* h = kx_g.hdr;
  if (!h || kx_g.foreign) return -1;
  uint32_t k = (static_cast<uint32_t>(tid) >> 8) & 0xFF;
  kinst* inst = kx_kinst();
  if (k >= h->ninst || !inst || inst[k].in_use != 1) return -1;
  if (k == 0) {
    // The owner's first instance waits, holding nothing, for the others.
    h->state = KX_STATE_STOPPING;
    // The count sits at an unaligned offset of the shared header, so it is
    // read under the lock rather than with an atomic load.
    for (int i = 0; i < 60; ++i) {
      if (kx_crit_enter(-1) != 0) break;
      uint32_t others = h->attached;
      kx_crit_leave(-1);
      if (others <= 1) break;
      sleep(1);
    }
  }
  if (kx_crit_enter(-1) != 0) return -1;
  release_instance(k);
  uint32_t left = h->attached;
  kx_crit_leave(-1);
  if (left == 0) kx_delete_rtdb(kx_g.number);
  return 0;
}

int kx_delete_rtdb(int number) {
  bool opened_here = false;
  if (!kx_g.hdr) {
    if (number < 0 || number >= KX_MAX_RTDB || kx_open_current(number) != 0) return -1;
    opened_here = true;
  } else if (kx_g.number != number) {
    return -1;
  }
  kgd* h = kx_g.hdr;
  if (h->state == KX_STATE_REMOVED || h->attached > 0) {
    int rc = h->state == KX_STATE_REMOVED ? -1 : 0;
    if (opened_here) kx_release_current();
    return rc;
  }
  memset(h->name, 0, sizeof h->name);
  h->state = KX_STATE_REMOVED;
  kx_release_current();
  return 0;
}

int kx_map_firstkgd(int* index) {
  if (!index) return -KX_EINVAL;
  *index = -1;
  return kx_map_nextkgd(index);
}

int kx_map_nextkgd(int* index) {
  if (!index) return -KX_EINVAL;
  if (kx_g.hdr) return -KX_EACTIVE;
  kx_set_refusal(nullptr, nullptr);
  if (kxos_self_start() == 0) return kx_refuse_without_start();  // no database is opened without it
  // A database of another layout is passed by: its name is all that could
  // be read of it, and its attach names the cause.
  for (int n = *index < -1 ? 0 : *index + 1; n < KX_MAX_RTDB; ++n) {
    if (kx_open_current(n) == 0) {
      *index = n;
      return 0;
    }
  }
  *index = KX_MAX_RTDB;
  return -KX_ENORTDB;
}

const char* kx_refusal(void) { return g_refusal; }

int kx_other_layouts(kx_other_db* out, int max) {
  if (max < 0 || (max > 0 && !out)) return -KX_EINVAL;
  kx_set_refusal(nullptr, nullptr);
  const int n = kx_find_other_layouts(out, max);
  if (n >= 0) return n;
  char why[128];
  snprintf(why, sizeof why, "the folder of the shared objects (/dev/shm) cannot be read: %s", strerror(errno));
  kx_set_refusal(why, nullptr);
  return -KX_EOBJECTS;
}

int kx_unmap_kgd(void) {
  kx_release_current();
  return 0;
}

int kx_reinit(void) {
  if (kx_g.hdr) kx_g.hdr->state = KX_STATE_REMOVED;
  return 0;
}

int kx_init(const uint16_t* flags) {
  if (kx_g.hdr && flags) kx_g.hdr->flags = static_cast<uint16_t>(kx_g.hdr->flags | *flags);
  return 0;
}

}  // extern "C"
