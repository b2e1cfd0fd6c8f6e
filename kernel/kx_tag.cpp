// Tag access and change bits.
//
// Tasks read and write tag values in lists, learn of changes through per-slot
// change bits, and wait for changes. Every call runs under the database lock
// (kx_lock / kx_unlock, which nest with a lock the caller holds); the to-wake
// masks of the instances are turned into wake-ups inside the kernel critical
// section at the end of a write walk, also when the walk ends on an error.
//
// Storage (per type and instance, found through the instance's storage pair):
//   change area: per tag u32 change word (bits 0-30 changed flags of slots
//                0-30, bit 31 the value of a digital tag), u32 wait word;
//   value area:  per tag u32 attribute word, then the kernel value
//                (message: u32 text address, u16 capacity, u16 length).
// Areas come from the shared heap and need not be 4-byte aligned: every word
// is loaded and stored with memcpy. Caller buffers are packed and step by
// kx_caller_stride, so message and mailbox descriptors are copied with memcpy.
//
// Invariants: a message's text storage, once reserved, never grows; stored
// texts are NUL-terminated when shorter than their storage.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kernel/kx_int.h"
#include "platform/os/kxos.h"

namespace {

using tagref = kx_tagref;

int resolve(uint32_t id, int inst, tagref* r, bool* stop) { return kx_resolve(id, inst, r, stop); }

// Copies a numeric value of n bytes with code of fixed size for the sizes
// that tags have (2, 4, 8).
inline void copy_num(char* dst, const char* src, uint16_t n) {
  switch (n) {
    case 2: memcpy(dst, src, 2); break;
    case 4: memcpy(dst, src, 4); break;
    case 8: memcpy(dst, src, 8); break;
    default: memcpy(dst, src, n); break;
  }
}

// True when the n-byte numeric values differ.
inline bool num_differs(const char* a, const char* b, uint16_t n) {
  switch (n) {
    case 2: return ld16(a) != ld16(b);
    case 4: return ld32(a) != ld32(b);
    case 8: {
      uint64_t x, y;
      memcpy(&x, a, 8);
      memcpy(&y, b, 8);
      return x != y;
    }
    default: return memcmp(a, b, n) != 0;
  }
}

// Reads one value into the caller's buffer at `out`. 0 or an error number.
inline int read_value(const tagref& r, char* out) {
  switch (r.t->kind) {
    case KX_KIND_NUMERIC:
      copy_num(out, r.val + 4, r.t->ksize);
      return 0;
    case KX_KIND_DIGITAL:
      st16(out, (ld32(r.chg) >> 31) ? 1 : 0);
      return 0;
    case KX_KIND_MESSAGE: {
      kx_msgdesc d;
      memcpy(&d, out, sizeof d);
      if (!d.text || d.cap == 0) return 0;
      uint32_t addr = ld32(r.val + 4);
      uint16_t len = addr ? ld16(r.val + 10) : 0;
      uint16_t n = len < d.cap ? len : d.cap;
      if (n) memcpy(d.text, kx_at<char>(addr), n);
      if (n < d.cap) d.text[n] = '\0';
      d.len = n;
      memcpy(out, &d, sizeof d);
      return 0;
    }
    default:
      return KX_EMBXEMPTY;  // mailboxes are served by the mailbox module
  }
}

// Stores one value from the caller's buffer. *changed tells whether it
// changed; `forced` counts every stored value as changed. 0 or an error.
inline int write_value(const tagref& r, const char* in, bool forced, bool* changed, bool* digital1) {
  *changed = false;
  switch (r.t->kind) {
    case KX_KIND_NUMERIC: {
      uint16_t n = r.t->ksize;
      if (n == 8) {
        double d;
        memcpy(&d, in, 8);
        if (isnan(d)) return KX_ENAN;
        if (isinf(d)) return d > 0 ? KX_EPOSINF : KX_ENEGINF;
      }
      *changed = forced || num_differs(r.val + 4, in, n);
      copy_num(r.val + 4, in, n);
      return 0;
    }
    case KX_KIND_DIGITAL: {
      bool v = ld16(in) != 0;
      *digital1 = v;
      *changed = forced || v != static_cast<bool>(ld32(r.chg) >> 31);
      return 0;
    }
    case KX_KIND_MESSAGE: {
      kx_msgdesc d;
      memcpy(&d, in, sizeof d);
      uint32_t addr = ld32(r.val + 4);
      uint16_t cap = ld16(r.val + 8), old = ld16(r.val + 10);
      if (!addr && !d.text && d.cap != 0 && !forced) {
        uint32_t a = kx_text_carve(d.cap);
        if (!a) return KX_ENOMEM;
        st32(r.val + 4, a);
        st16(r.val + 8, d.cap);
        st16(r.val + 10, 0);
        kx_at<char>(a)[0] = '\0';
        return 0;
      }
      uint16_t len = d.text ? d.len : 0;
      if (!addr && len > 0) {
        // The first text reserves the writer's capacity, or the text's own
        // length when the writer gives none.
        uint16_t want = d.cap ? d.cap : len;
        addr = kx_text_carve(want);
        if (!addr) return KX_ENOMEM;
        cap = want;
        st32(r.val + 4, addr);
        st16(r.val + 8, cap);
        st16(r.val + 10, 0);
        old = 0;
      }
      if (len > cap) len = cap;  // compared as it will be stored
      char* s = addr ? kx_at<char>(addr) : nullptr;
      *changed = forced || len != old || (len && memcmp(s, d.text, len) != 0);
      if (len) memmove(s, d.text, len);
      if (s && len < cap) s[len] = '\0';
      st16(r.val + 10, len);
      return 0;
    }
    default:
      return KX_EMBXFULL;  // mailboxes are served by the mailbox module
  }
}

// Marks a changed tag in every instance that holds it (the target instance
// only for an instance-local type) and collects its waiters into the
// instances' to-wake masks. `keep_slot` (or -1) keeps one slot's bit of the
// target instance as it was. True when a global type collected waiters.
bool mark_changed_all(const tagref& r, int target, uint32_t word, int keep_slot) {
  kinst* in = kx_kinst();
  kgd* h = kx_g.hdr;
  bool collected = false;
  for (uint32_t k = 0; k < h->ninst; ++k) {
    char* c;
    if (static_cast<int>(k) == target) {
      c = r.chg;
    } else {
      uint32_t chg = ld32(kx_at<char>(in[k].a_storage + 8u * static_cast<uint32_t>(r.type)));
      if (!chg) continue;
      c = kx_at<char>(chg) + 8u * r.index;
    }
    uint32_t w = word;
    if (keep_slot >= 0 && static_cast<int>(k) == target) {
      uint32_t bit = 1u << keep_slot;
      w = (w & ~bit) | (ld32(c) & bit);
    }
    st32(c, w);
    uint32_t waiters = ld32(c + 4) & 0x7FFFFFFFu;
    if (waiters) {
      kx_atomic_or32(kx_to_wake(&in[k]), waiters);
      collected = true;
    }
  }
  return collected;
}

// The common case inline: a local type, or one instance, has only the
// target instance's word to mark.
inline bool mark_changed(const tagref& r, int target, bool digital1, int keep_slot) {
  uint32_t word = 0x7FFFFFFFu | (r.t->kind == KX_KIND_DIGITAL && digital1 ? 0x80000000u : 0u);
  bool global = !r.t->local;
  if (global && kx_g.hdr->ninst != 1) return mark_changed_all(r, target, word, keep_slot);
  char* c = r.chg;
  if (keep_slot >= 0) {
    uint32_t bit = 1u << keep_slot;
    word = (word & ~bit) | (ld32(c) & bit);
  }
  st32(c, word);
  uint32_t waiters = ld32(c + 4) & 0x7FFFFFFFu;
  if (!waiters) return false;
  kx_atomic_or32(kx_to_wake(&kx_kinst()[target]), waiters);
  return global;
}

// Counts a change's wake for every registered slot in `mask`, queued or
// not: a task that looks at its tags and then waits, under the lock, learns
// from the count whether one that it waits for was written since its look
// (a wake finds only a task that is already queued).
void count_wakes(int inst, uint32_t mask) {
  uint32_t live = mask & kx_kinst()[inst].active;
  while (live) {
    const int s = __builtin_ctz(live);
    live &= live - 1;
    kx_sync_slot* r = kx_slot_rec(inst, s);
    if (r) __atomic_add_fetch(&r->wakes, 1u, __ATOMIC_RELAXED);
  }
}

// Wakes the collected waiters with reason 2: of every instance after a
// global change, else of the target instance.
void wake_collected(int tid, int target, bool all) {
  kinst* in = kx_kinst();
  kgd* h = kx_g.hdr;
  bool any = false;
  for (uint32_t k = 0; k < h->ninst; ++k)
    if ((all || static_cast<int>(k) == target) && in[k].to_wake) any = true;
  if (!any) return;
  if (kx_crit_enter(tid) != 0) return;
  for (uint32_t k = 0; k < h->ninst; ++k) {
    if (!(all || static_cast<int>(k) == target)) continue;
    if (!in[k].to_wake) continue;
    uint32_t m = kx_atomic_xchg32(kx_to_wake(&in[k]), 0);
    count_wakes(static_cast<int>(k), m);
    kx_wake_slots(static_cast<int>(k), m, 2);
  }
  kx_crit_leave(tid);
}

// Error recording of a walk: the last failing tag wins, except that
// message-storage and mailbox failures do not replace an earlier error.
inline void record(int* err, int e) {
  bool weak = e == KX_ENOMEM || e == KX_EMBXEMPTY || e == KX_EMBXFULL || e == KX_ENOTMBX || e == KX_EMBXOWNER;
  if (*err && weak) return;
  *err = e;
}

// Caller check and the lock. Null when the call must return -1. The checked
// record goes down to the lock and back to the unlock.
kproc* enter(int tid) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return nullptr;
  if (kx_lock_task(tid, p) != 0) return nullptr;
  return p;
}

// Ends a call: unlocks, records `err` (an error number; -1 keeps the error
// number that an attribute handler left) and gives the call's result.
int leave(int tid, kproc* p, int err) {
  kx_unlock_task(tid, p);
  if (err < 0) return -1;
  if (err) {
    p->err = static_cast<int16_t>(err);
    return -1;
  }
  return 0;
}

// ---- the list walk ----------------------------------------------------------
//
// Every list call walks its tags the same way, under the database lock:
//   resolve the tag in the walk's instance: a bad type records KX_EBADTAG
//     and ends the walk, a bad index records it and passes the tag over (its
//     place in a packed buffer still counts, by the stride of its good type);
//   the call's own filter may pass the tag over (no hook runs for it);
//   the attribute hook (reads and writes only): when the tag's attribute word
//     shares bits with the caller's read (write) mask, the caller's handlers
//     run; -1 ends the walk, 1 passes the tag over as served;
//   the call's visitor handles the tag: it goes on, ends the walk (a find),
//     or records an error and goes on.

enum { HOOK_NONE = 0, HOOK_READ = 1, HOOK_WRITE = 2 };
enum { END_THROUGH, END_FOUND, END_BADTYPE, END_HANDLER };
constexpr int WALK_ON = 0, WALK_FOUND = -1;  // visitor results besides error numbers

struct walk {
  kproc* caller;
  int tid;
  int inst;            // instance whose storage the walk sees
  const uint32_t* ids;
  uint32_t from, to;   // positions walked: [from, to)
  char* buf;           // caller's values (may be null)
  bool packed;         // buf holds one value per tag in list order; else one value
  int hook;            // HOOK_*
  int err;             // error recorded on the way
  bool bad;            // a bad tag id was met
  int end;             // END_*
  uint32_t at;         // where the walk ended (`to` when it ran through)
};

walk make_walk(kproc* caller, int tid, int inst, const uint32_t* ids, uint32_t from, uint32_t to, void* buf, bool packed,
               int hook) {
  walk w;
  w.caller = caller;
  w.tid = tid;
  w.inst = inst;
  w.ids = ids;
  w.from = from;
  w.to = to;
  w.buf = static_cast<char*>(buf);
  w.packed = packed;
  w.hook = hook;
  w.err = 0;
  w.bad = false;
  w.end = END_THROUGH;
  w.at = to;
  return w;
}

// The attribute hook of one tag: -1 ends the walk, 1 served (pass it over),
// 0 go on.
int attr_hook(walk* w, const tagref& r, char* value) {
  return kx_attr_hook(w->caller, w->tid, &r, value, w->hook == HOOK_READ ? 1 : 0);
}

inline bool no_filter(const tagref&, uint32_t) { return false; }

// Walks w->ids[from, to). `filter(r, i)` true passes a resolved tag over;
// `visit(r, i, value)` returns WALK_ON, WALK_FOUND or an error number to
// record (the walk goes on). `value` is the tag's place in the caller's
// buffer (null without one).
//
// The type of a run of consecutive tags of one type is resolved once: later
// tags of the run only check their index. The hook is left out of the whole
// walk when the caller's mask selects no handler; a handler may change the
// storage, so the run ends after every hook call.
template <class Filter, class Visit>
void walk_list(walk* w, Filter filter, Visit visit) {
  const ktype* types = kx_ktype();
  char* v = w->buf;
  int hook = w->hook;
  if (hook != HOOK_NONE &&
      (!w->caller || !(hook == HOOK_READ ? w->caller->attr_read_mask : w->caller->attr_write_mask)))
    hook = HOOK_NONE;
  uint32_t run_type = 0xFFFFFFFFu;  // none
  tagref run{};                     // the run's tag 0 (areas at their bases)
  uint32_t run_rec = 0;
  int run_stride = 0;  // the run type's step in a packed caller buffer
  for (uint32_t i = w->from; i < w->to; ++i) {
    tagref r;
    bool stop = false;
    int e;
    uint32_t id = w->ids[i], type = id & 0xFFFFu, index = id >> 16;
    if (type == run_type) {
      e = index < run.t->max ? 0 : KX_EBADTAG;
      r = run;
      r.index = index;
      r.chg = run.chg + 8u * index;
      r.val = run.val + run_rec * index;
    } else {
      e = resolve(id, w->inst, &r, &stop);
      if (!e) {
        run_type = type;
        run_rec = static_cast<uint32_t>(r.t->ksize) + 4u;
        run_stride = kx_caller_stride(r.t);
        run = r;
        run.chg = r.chg - 8u * index;
        run.val = r.val - run_rec * index;
      }
    }
    if (e) {
      record(&w->err, e);
      w->bad = true;
      if (stop) {
        w->end = END_BADTYPE;
        w->at = i;
        return;
      }
      if (w->packed && v) v += type == run_type ? run_stride : kx_caller_stride(&types[type]);
      continue;
    }
    char* here = v;
    if (w->packed && v) v += run_stride;
    if (filter(r, i)) continue;
    if (hook != HOOK_NONE) {
      run_type = 0xFFFFFFFFu;
      int h = attr_hook(w, r, here);
      if (h < 0) {
        w->end = END_HANDLER;
        w->at = i;
        return;
      }
      if (h > 0) continue;
    }
    int rc = visit(r, i, here);
    if (rc == WALK_FOUND) {
      w->end = END_FOUND;
      w->at = i;
      return;
    }
    if (rc != WALK_ON) record(&w->err, rc);
  }
  w->end = END_THROUGH;
  w->at = w->to;
}

// The error a finished walk reports: -1 when a handler ended it (the caller's
// error number stays as the handler left it), else the recorded error.
int walk_result(const walk& w) { return w.end == END_HANDLER ? -1 : w.err; }

enum { RD_CLEAR = 1, RD_ATTR = 2 };

int read_list(int tid, const uint32_t* ids, int count, void* buf, uint32_t* attrs, int how) {
  kproc* p = enter(tid);
  if (!p) return -1;
  if (!ids || !buf) return leave(tid, p, KX_ENULL);
  uint32_t bit = 1u << (tid & 0xFF);
  uint32_t nread = 0;
  walk w = make_walk(p, tid, (tid >> 8) & 0xFF, ids, 0, count > 0 ? static_cast<uint32_t>(count) : 0, buf, true,
                     (how & RD_CLEAR) ? HOOK_READ : HOOK_NONE);
  walk_list(&w, no_filter, [&](const tagref& r, uint32_t i, char* out) {
    int e = r.t->kind == KX_KIND_MAILBOX ? kx_mbx_take(tid, r.val + 4, r.chg, out, 0) : read_value(r, out);
    if (e) return e;
    ++nread;
    if ((how & RD_CLEAR) && r.t->kind != KX_KIND_MAILBOX) st32(r.chg, ld32(r.chg) & ~bit);
    if ((how & RD_ATTR) && attrs) attrs[i] = ld32(r.val);
    return WALK_ON;
  });
  p->counters[1] += 1;
  p->counters[2] += nread;
  return leave(tid, p, walk_result(w));
}

enum { WR_FORCED = 1, WR_NO_OVERWRITE = 2 };

int write_list(int tid, int target, const uint32_t* ids, int count, const void* values, const uint32_t* avals,
               const uint32_t* amasks, const uint8_t* flags, int how) {
  kproc* p = enter(tid);
  if (!p) return -1;
  if (!ids || !values) return leave(tid, p, KX_ENULL);
  if (avals && !amasks) return leave(tid, p, KX_ENULL);
  if (!kx_task_at(target, KX_ATTACHED)) return leave(tid, p, KX_ENOAPP);
  int inst = (target >> 8) & 0xFF;
  int slot = tid & 0xFF;
  uint32_t bit = 1u << slot;
  uint32_t nwritten = 0;
  bool all = false;
  // The walk only reads the caller's values; the buffer is typed for both directions.
  walk w = make_walk(p, tid, inst, ids, 0, count > 0 ? static_cast<uint32_t>(count) : 0, const_cast<void*>(values), true,
                     (how & WR_NO_OVERWRITE) ? HOOK_NONE : HOOK_WRITE);
  auto kept = [&](const tagref& r, uint32_t i) {
    return (how & WR_NO_OVERWRITE) && flags && flags[i] && (ld32(r.chg) & bit) && r.t->kind != KX_KIND_MAILBOX;
  };
  walk_list(&w, kept, [&](const tagref& r, uint32_t i, char* v) {
    bool changed = r.t->kind == KX_KIND_MAILBOX, d1 = false;  // an appended message is a change
    int e = changed ? kx_mbx_append(tid, r.val + 4, v) : write_value(r, v, how & WR_FORCED, &changed, &d1);
    if (e) return e;
    ++nwritten;
    if (changed && mark_changed(r, inst, d1, (how & WR_NO_OVERWRITE) ? slot : -1)) all = true;
    if (avals) {
      uint32_t old = ld32(r.val), nw = (old & ~amasks[i]) | (avals[i] & amasks[i]);
      st32(r.val, nw);
      // Waiters whose attribute change mask covers a changed bit.
      if (!changed && nw != old && kx_attr_collect(&r, inst, nw ^ old)) all = true;
    }
    return WALK_ON;
  });
  p->counters[3] += 1;
  p->counters[4] += (how & WR_NO_OVERWRITE) ? static_cast<uint32_t>(count > 0 ? count : 0) : nwritten;
  wake_collected(tid, inst, all);
  return leave(tid, p, walk_result(w));
}

// Scans ids[*index..count) for the caller's first changed tag and reads it
// into `buf`. Runs under the lock. 0 found (with *bad set when a bad index
// was met on the way), else KX_ENOCHANGE or the error that ended the scan.
int scan_changed(int tid, kproc* p, const uint32_t* ids, int count, uint32_t* index, void* buf, uint32_t* attr,
                 bool* bad) {
  uint32_t bit = 1u << (tid & 0xFF);
  walk w = make_walk(p, tid, (tid >> 8) & 0xFF, ids, *index, static_cast<uint32_t>(count), buf, false, HOOK_READ);
  auto unchanged = [&](const tagref& r, uint32_t) { return !(ld32(r.chg) & bit); };
  walk_list(&w, unchanged, [&](const tagref& r, uint32_t, char* out) {
    bool mbx = r.t->kind == KX_KIND_MAILBOX;  // its first message is shown, not taken
    int e = mbx ? kx_mbx_peek(r.val + 4, out, 0) : read_value(r, out);
    if (e) return e;
    if (!mbx) st32(r.chg, ld32(r.chg) & ~bit);
    if (attr) *attr = ld32(r.val);
    return WALK_FOUND;
  });
  if (w.bad) *bad = true;
  *index = w.at;
  switch (w.end) {
    case END_FOUND: return 0;
    case END_THROUGH: return w.err ? w.err : KX_ENOCHANGE;
    default: return walk_result(w);
  }
}

// Sets (or clears) the caller's wait bit of every good tag of the list.
void wait_bits(int tid, kproc* p, const uint32_t* ids, int count, bool set) {
  uint32_t bit = 1u << (tid & 0xFF);
  walk w = make_walk(p, tid, (tid >> 8) & 0xFF, ids, 0, static_cast<uint32_t>(count), nullptr, false, HOOK_NONE);
  walk_list(&w, no_filter, [&](const tagref& r, uint32_t, char*) {
    st32(r.chg + 4, set ? (ld32(r.chg + 4) | bit) : (ld32(r.chg + 4) & ~bit));
    return WALK_ON;
  });
}

}  // namespace

bool kx_type_ready(uint32_t type) {
  kgd* h = kx_g.hdr;
  ktype* types = h ? kx_ktype() : nullptr;
  kinst* in = h ? kx_kinst() : nullptr;
  if (!types || !in || type >= h->ntypes || types[type].usize == 0) return false;
  // A type defined in place by kx_set_type has no storage: not set up.
  return types[type].max == 0 || ld32(kx_at<char>(in[0].a_storage + 8u * type)) != 0;
}

int kx_resolve(uint32_t id, int inst, kx_tagref* r, bool* stop) {
  kgd* h = kx_g.hdr;
  uint32_t type = id & 0xFFFFu, index = id >> 16;
  ktype* types = kx_ktype();
  *stop = false;
  if (!types || type >= h->ntypes || types[type].usize == 0) {
    *stop = true;
    return KX_EBADTAG;
  }
  const ktype* t = &types[type];
  if (index >= t->max) return KX_EBADTAG;
  kinst* in = kx_kinst();
  char* pair = kx_at<char>(in[inst].a_storage + 8u * type);
  uint32_t chg = ld32(pair), val = ld32(pair + 4);
  if (!chg || !val) {
    *stop = true;
    return KX_EBADTAG;
  }
  r->t = t;
  r->type = static_cast<int>(type);
  r->index = index;
  r->chg = kx_at<char>(chg) + 8u * index;
  r->val = kx_at<char>(val) + (static_cast<uint32_t>(t->ksize) + 4u) * index;
  return 0;
}

namespace {

// Clears `bit` in the wait word of every tag of type i in instance `inst`.
void clear_type_waits(const kinst* in, const ktype* t, uint32_t i, uint32_t bit) {
  if (t->usize == 0 || t->max == 0) return;
  uint32_t chg = ld32(kx_at<char>(in->a_storage + 8u * i));
  if (!chg) return;
  char* wait = kx_at<char>(chg) + 4;
  for (uint32_t k = 0; k < t->max; ++k, wait += 8)
    if (uint32_t w = ld32(wait); w & bit) st32(wait, w & ~bit);
}

void spill_type(uint32_t* spill, uint32_t type) {
  if (type < KX_MAX_TYPES) spill[type / 32] |= 1u << (type % 32);
}

}  // namespace

uint32_t kx_marks_add(int tid, const uint32_t* ids, int count, bool compact) {
  kx_sync_slot* r = kx_slot_rec((tid >> 8) & 0xFF, tid & 0xFF);
  if (!r || !ids || count <= 0) return r ? r->nmarks : 0;
  uint32_t n = r->nmarks < KX_SLOT_MARKS ? r->nmarks : KX_SLOT_MARKS;
  if (compact && n + static_cast<uint32_t>(count) > KX_SLOT_MARKS) {
    // Bits set for good: the same tags marked again need no second place.
    uint32_t ordered[KX_SLOT_MARKS];
    memcpy(ordered, r->marks, 4u * n);
    qsort(ordered, n, 4, [](const void* a, const void* b) {
      uint32_t x = *static_cast<const uint32_t*>(a), y = *static_cast<const uint32_t*>(b);
      return x < y ? -1 : x > y ? 1 : 0;
    });
    uint32_t m = 0;
    for (uint32_t i = 0; i < n; ++i)
      if (m == 0 || ordered[m - 1] != ordered[i]) ordered[m++] = ordered[i];
    memcpy(r->marks, ordered, 4u * m);
    n = m;
  }
  uint32_t before = n;
  for (int i = 0; i < count; ++i) {
    uint32_t id = ids[i];
    if (compact) {
      bool known = false;
      for (uint32_t j = 0; j < n && !known; ++j) known = r->marks[j] == id;
      if (known) continue;
    }
    if (n < KX_SLOT_MARKS)
      r->marks[n++] = id;
    else
      spill_type(compact ? r->spill : r->wait_spill, id & 0xFFFFu);  // no room: its type is scanned at clean-up
  }
  r->nmarks = n;
  return before;
}

void kx_marks_drop(int tid, uint32_t from, uint32_t tenure) {
  kx_sync_slot* r = kx_slot_rec((tid >> 8) & 0xFF, tid & 0xFF);
  if (!r || r->tenure != tenure) return;
  if (r->nmarks > from) r->nmarks = from;
  memset(r->wait_spill, 0, sizeof r->wait_spill);
}

void kx_clear_waits(int inst, uint32_t mask) {
  kgd* h = kx_g.hdr;
  const ktype* types = kx_ktype();
  kinst* in = kx_kinst();
  if (!types || !in || inst < 0 || static_cast<uint32_t>(inst) >= h->ninst || !in[inst].a_storage) return;
  // The process cleaning up need not have mapped the storage yet.
  bool mapped = kx_map_missing(nullptr) == 0;
  for (int s = 0; s < KX_NSLOTS; ++s) {
    uint32_t bit = 1u << s;
    if (!(mask & bit)) continue;
    kx_sync_slot* r = kx_slot_rec(inst, s);
    if (!r) {  // no marks kept: every tag of the instance
      for (uint32_t i = 0; mapped && i < h->ntypes; ++i) clear_type_waits(&in[inst], &types[i], i, bit);
      continue;
    }
    if (mapped) {  // else the marks stay for a later clean-up
      uint32_t n = r->nmarks < KX_SLOT_MARKS ? r->nmarks : KX_SLOT_MARKS;
      for (uint32_t j = 0; j < n; ++j) {
        tagref t;
        bool stop;
        if (resolve(r->marks[j], inst, &t, &stop) != 0) continue;
        if (uint32_t w = ld32(t.chg + 4); w & bit) st32(t.chg + 4, w & ~bit);
      }
      for (uint32_t i = 0; i < h->ntypes && i < KX_MAX_TYPES; ++i)
        if (((r->spill[i / 32] | r->wait_spill[i / 32]) >> (i % 32)) & 1u)
          clear_type_waits(&in[inst], &types[i], i, bit);
      r->nmarks = 0;
      memset(r->spill, 0, sizeof r->spill);
      memset(r->wait_spill, 0, sizeof r->wait_spill);
    }
    ++r->tenure;
  }
}

int kx_walk_tags(int inst, const uint32_t* ids, int count, kx_visit_fn visit, void* ctx) {
  walk w = make_walk(nullptr, -1, inst, ids, 0, count > 0 ? static_cast<uint32_t>(count) : 0, nullptr, false, HOOK_NONE);
  walk_list(&w, no_filter, [&](const tagref& r, uint32_t i, char*) { return visit(&r, i, ctx); });
  return w.err;
}

int kx_scan_changed(int tid, kproc* p, const uint32_t* ids, int count, uint32_t* index, void* buf, uint32_t* attr,
                    bool* bad) {
  return scan_changed(tid, p, ids, count, index, buf, attr, bad);
}

void kx_wait_bits(int tid, kproc* p, const uint32_t* ids, int count, bool set) { wait_bits(tid, p, ids, count, set); }

void kx_wake_collected(int tid, int inst, bool all) { wake_collected(tid, inst, all); }

extern "C" {

int kx_wake_count(int tid, uint32_t* count) {
  if (!count) return -1;
  const kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  const kx_sync_slot* r = kx_slot_rec((tid >> 8) & 0xFF, tid & 0xFF);
  if (!r) return -1;
  *count = __atomic_load_n(&r->wakes, __ATOMIC_RELAXED);
  return 0;
}

int kx_read(int tid, const uint32_t* ids, int count, void* buf) {
  return read_list(tid, ids, count, buf, nullptr, RD_CLEAR);
}
int kx_read_attr(int tid, const uint32_t* ids, int count, void* buf, uint32_t* attrs) {
  return read_list(tid, ids, count, buf, attrs, RD_CLEAR | RD_ATTR);
}
int kx_read_no_clear(int tid, const uint32_t* ids, int count, void* buf) {
  return read_list(tid, ids, count, buf, nullptr, 0);
}

int kx_write(int tid, const uint32_t* ids, int count, const void* values) {
  return write_list(tid, tid, ids, count, values, nullptr, nullptr, nullptr, 0);
}
int kx_write_app(int tid, int target, const uint32_t* ids, int count, const void* values) {
  return write_list(tid, target, ids, count, values, nullptr, nullptr, nullptr, 0);
}
int kx_write_attr(int tid, int target, const uint32_t* ids, int count, const void* values, const uint32_t* avals,
                  const uint32_t* amasks) {
  return write_list(tid, target, ids, count, values, avals, amasks, nullptr, 0);
}
int kx_forced_write(int tid, const uint32_t* ids, int count, const void* values) {
  return write_list(tid, tid, ids, count, values, nullptr, nullptr, nullptr, WR_FORCED);
}
int kx_forced_write_attr(int tid, const uint32_t* ids, int count, const void* values, const uint32_t* avals,
                         const uint32_t* amasks) {
  return write_list(tid, tid, ids, count, values, avals, amasks, nullptr, WR_FORCED);
}
int kx_write_no_overwrite(int tid, const uint32_t* ids, int count, const void* values, const uint8_t* flags) {
  return write_list(tid, tid, ids, count, values, nullptr, nullptr, flags, WR_NO_OVERWRITE);
}

int kx_change_read_attr(int tid, const uint32_t* ids, int count, uint32_t* index, void* buf, uint32_t* attr) {
  kproc* p = enter(tid);
  if (!p) return -1;
  if (!ids || !index || !buf) return leave(tid, p, KX_ENULL);
  if (count <= 0 || *index >= static_cast<uint32_t>(count)) return leave(tid, p, KX_EINVAL);
  bool bad = false;
  int e = scan_changed(tid, p, ids, count, index, buf, attr, &bad);
  if (e) return leave(tid, p, e);
  // A delivered value is a success; the error number still tells of a bad
  // index met on the way.
  if (bad) p->err = KX_EBADTAG;
  p->counters[1] += 1;
  p->counters[2] += 1;
  return leave(tid, p, 0);
}
int kx_change_read(int tid, const uint32_t* ids, int count, uint32_t* index, void* buf) {
  return kx_change_read_attr(tid, ids, count, index, buf, nullptr);
}

int kx_change_wait_attr(int tid, const uint32_t* ids, int count, uint32_t* index, void* buf, uint32_t* attr) {
  kproc* p = enter(tid);
  if (!p) return -1;
  if (!ids || !index || !buf) return leave(tid, p, KX_ENULL);
  if (count <= 0 || *index >= static_cast<uint32_t>(count)) return leave(tid, p, KX_EINVAL);
  const uint32_t start = *index;
  const int16_t saved = p->err;
  for (bool waited = false;; waited = true) {
    bool bad = false;
    *index = start;
    int e = scan_changed(tid, p, ids, count, index, buf, attr, &bad);
    if (e == KX_ENOCHANGE && start > 0) {
      *index = 0;
      e = scan_changed(tid, p, ids, static_cast<int>(start), index, buf, attr, &bad);
    }
    if (e == 0) break;
    if (e != KX_ENOCHANGE || waited) return leave(tid, p, e);
    int w = kx_wait_marked(tid, ids, count);
    int werr = p->err;
    if (w != 0) return leave(tid, p, werr ? werr : KX_ESIGNAL);
  }
  p->counters[1] += 1;
  p->counters[2] += 1;
  kx_unlock_task(tid, p);
  p->err = saved;
  return 0;
}
int kx_change_wait(int tid, const uint32_t* ids, int count, uint32_t* index, void* buf) {
  return kx_change_wait_attr(tid, ids, count, index, buf, nullptr);
}

int kx_change_read_all(int tid, const uint32_t* ids, int count, uint16_t* changed, void* buf) {
  kproc* p = enter(tid);
  if (!p) return -1;
  if (!ids || !changed || !buf) return leave(tid, p, KX_ENULL);
  uint32_t bit = 1u << (tid & 0xFF);
  walk w = make_walk(p, tid, (tid >> 8) & 0xFF, ids, 0, count > 0 ? static_cast<uint32_t>(count) : 0, buf, true,
                     HOOK_READ);
  auto unchanged = [&](const tagref& r, uint32_t i) {
    bool ch = (ld32(r.chg) & bit) != 0;
    changed[i] = ch ? 1 : 0;
    return !ch;
  };
  walk_list(&w, unchanged, [&](const tagref& r, uint32_t, char* out) {
    bool mbx = r.t->kind == KX_KIND_MAILBOX;  // as in the change read
    int e = mbx ? kx_mbx_peek(r.val + 4, out, 0) : read_value(r, out);
    if (e) return e;
    if (!mbx) st32(r.chg, ld32(r.chg) & ~bit);
    return WALK_ON;
  });
  int err = walk_result(w);
  if (!err) {
    p->counters[1] += 1;
    p->counters[2] += 1;
  }
  return leave(tid, p, err);
}

int kx_test_app_chng(int tid, int target, const uint32_t* ids, int count, uint16_t* changed) {
  kproc* p = enter(tid);
  if (!p) return -1;
  if (!ids || !changed) return leave(tid, p, KX_ENULL);
  if (!kx_task_at(target, KX_ATTACHED)) return leave(tid, p, KX_ENOAPP);
  if (!kx_task_at(target, KX_ACTIVE)) return leave(tid, p, KX_ENOTASK);
  int inst = (target >> 8) & 0xFF;
  uint32_t bit = 1u << (target & 0xFF);
  if (count > 0) memset(changed, 0, sizeof(uint16_t) * static_cast<size_t>(count));
  walk w = make_walk(p, tid, inst, ids, 0, count > 0 ? static_cast<uint32_t>(count) : 0, nullptr, false, HOOK_NONE);
  walk_list(&w, no_filter, [&](const tagref& r, uint32_t i, char*) {
    if (ld32(r.chg) & bit) changed[i] = 1;
    return WALK_ON;
  });
  return leave(tid, p, walk_result(w));
}
int kx_test_chng(int tid, const uint32_t* ids, int count, uint16_t* changed) {
  return kx_test_app_chng(tid, tid, ids, count, changed);
}

}  // extern "C"

namespace {

// The bit operations on the caller's own instance; none wakes anybody.
enum { B_SET_CHG, B_CLEAR_CHG, B_CLEAR_ALL, B_SET_WAIT, B_CLEAR_WAIT };

int bit_op(int tid, const uint32_t* ids, int count, int op) {
  kproc* p = enter(tid);
  if (!p) return -1;
  if (!ids) return leave(tid, p, KX_ENULL);
  uint32_t bit = 1u << (tid & 0xFF);
  walk w = make_walk(p, tid, (tid >> 8) & 0xFF, ids, 0, count > 0 ? static_cast<uint32_t>(count) : 0, nullptr, false,
                     HOOK_NONE);
  // Wait words are written only inside the critical section (see
  // kx_wait_marked); change words only under the lock.
  bool waits = op == B_SET_WAIT || op == B_CLEAR_WAIT;
  if (waits && kx_crit_enter(tid) != 0) return leave(tid, p, -1);
  if (op == B_SET_WAIT) kx_marks_add(tid, ids, count, true);  // cleared at the task's clean-up
  walk_list(&w, no_filter, [&](const tagref& r, uint32_t, char*) {
    uint32_t c = ld32(r.chg), wt = ld32(r.chg + 4);
    switch (op) {
      case B_SET_CHG: st32(r.chg, c | bit); break;
      case B_CLEAR_CHG: st32(r.chg, c & ~bit); break;
      case B_CLEAR_ALL: st32(r.chg, c & 0x80000000u); break;
      case B_SET_WAIT: st32(r.chg + 4, wt | bit); break;
      default: st32(r.chg + 4, wt & ~bit); break;
    }
    return WALK_ON;
  });
  if (waits) kx_crit_leave(tid);
  return leave(tid, p, walk_result(w));
}

}  // namespace

extern "C" {

int kx_set_chng(int tid, const uint32_t* ids, int count) { return bit_op(tid, ids, count, B_SET_CHG); }
int kx_clear_chng(int tid, const uint32_t* ids, int count) { return bit_op(tid, ids, count, B_CLEAR_CHG); }
int kx_clear_all_chng(int tid, const uint32_t* ids, int count) { return bit_op(tid, ids, count, B_CLEAR_ALL); }
int kx_set_wait(int tid, const uint32_t* ids, int count) { return bit_op(tid, ids, count, B_SET_WAIT); }
int kx_clear_wait(int tid, const uint32_t* ids, int count) { return bit_op(tid, ids, count, B_CLEAR_WAIT); }
int kx_set_sync(void) { return 0; }
int kx_clear_sync(void) { return 0; }

}  // extern "C"

extern "C" {

// Logical types and packed-buffer offsets of a list, without lock or task id.
// Offsets step by the caller stride of every tag whose type is known (a bad
// index still takes its place); type out: the logical type, else -1 unknown
// type (-3 for the type half 0xFFFF), -2 bad index (-3 for 0xFFFF).
int kx_get_tag_info(const uint32_t* ids, int count, int16_t* types_out, int16_t* offsets_out) {
  kgd* h = kx_g.hdr;
  ktype* types = h ? kx_ktype() : nullptr;
  if (!ids || !types) return -1;
  int rc = 0;
  int off = 0;
  for (int i = 0; i < count; ++i) {
    uint32_t type = ids[i] & 0xFFFFu, index = ids[i] >> 16;
    int16_t code;
    if (offsets_out) offsets_out[i] = static_cast<int16_t>(off);
    if (!kx_type_ready(type)) {
      code = type == 0xFFFFu ? -3 : -1;
    } else {
      off += kx_caller_stride(&types[type]);
      if (index >= types[type].max)
        code = index == 0xFFFFu ? -3 : -2;
      else
        code = static_cast<int16_t>(types[type].ltype);
    }
    if (code < 0) rc = -1;
    if (types_out) types_out[i] = code;
  }
  return rc;
}

}  // extern "C"

extern "C" {

// Clears the instance's own storage after its manager registered: the values
// of instance-local types, and the change areas (a global digital tag keeps
// its value bit). A local mailbox's queued messages are freed.
int kx_reset_app_mem(int tid) {
  if (!kx_task_at(tid, KX_ATTACHED)) return -1;
  bool locked = kx_task_at(tid, KX_OWNED) && kx_lock(tid) == 0;
  // Wait words change only inside the critical section (a task's clean-up
  // clears its bits there, without the lock).
  bool inside = kx_crit_enter(-1) == 0;
  kgd* h = kx_g.hdr;
  ktype* types = kx_ktype();
  kinst* in = kx_kinst();
  int inst = (tid >> 8) & 0xFF;
  for (uint32_t i = 0; types && in && i < h->ntypes; ++i) {
    const ktype* t = &types[i];
    if (t->usize == 0) continue;
    char* pair = kx_at<char>(in[inst].a_storage + 8u * i);
    uint32_t chg = ld32(pair), val = ld32(pair + 4);
    uint32_t rec = static_cast<uint32_t>(t->ksize) + 4u;
    if (t->local && val) {
      for (uint32_t k = 0; k < t->max; ++k) {
        char* v = kx_at<char>(val) + rec * k;
        if (t->kind == KX_KIND_MAILBOX) {
          kx_mbx_clear(v + 4);
        } else if (t->kind == KX_KIND_MESSAGE) {
          uint32_t text = ld32(v + 4);
          uint16_t cap = ld16(v + 8);
          st32(v, 0);
          st16(v + 10, 0);
          if (text && cap) memset(kx_at<char>(text), 0, cap);
        } else {
          memset(v, 0, rec);
        }
      }
    }
    if (!chg || t->max == 0) continue;
    char* c = kx_at<char>(chg);
    if (t->kind == KX_KIND_DIGITAL) {
      uint32_t keep = t->local ? 0u : 0x80000000u;
      for (uint32_t k = 0; k < t->max; ++k) {
        st32(c + 8u * k, ld32(c + 8u * k) & keep);
        st32(c + 8u * k + 4, ld32(c + 8u * k + 4) & keep);
      }
    } else {
      memset(c, 0, 8u * t->max);
    }
  }
  if (inside) kx_crit_leave(-1);
  if (locked) kx_unlock(tid);
  return 0;
}

// Resizes the running database to a new type table (types may only be added
// or grow); values and change bits of existing tags are kept, new tags read 0.
int kx_dbrt_adjust(int tid, const ktype* types, int count) {
  kproc* p = enter(tid);
  if (!p) return -1;
  if (!types || count < 0 || count >= KX_MAX_TYPES) return leave(tid, p, count < 0 || types ? KX_ETYPES : KX_ENULL);
  ktype copy[KX_MAX_TYPES];
  memcpy(copy, types, sizeof(ktype) * static_cast<size_t>(count));
  int rc = kx_update_types(copy, count);
  return leave(tid, p, rc);
}

}  // extern "C"

namespace {

// The source value of a move in one instance's view, as a number or a text.
struct moved {
  bool is_text;
  double num;      // digital, analog, long and float sources
  char text[40];   // message source: at most its first 39 characters
  uint16_t len;
};

void move_read(const tagref& r, moved* m) {
  m->is_text = false;
  m->num = 0;
  m->len = 0;
  m->text[0] = '\0';
  switch (r.t->ltype) {
    case KX_LT_DIGITAL: m->num = (ld32(r.chg) >> 31) ? 1 : 0; break;
    case KX_LT_ANALOG: m->num = static_cast<int16_t>(ld16(r.val + 4)); break;
    case KX_LT_LONG: m->num = static_cast<int32_t>(ld32(r.val + 4)); break;
    case KX_LT_FLOAT: memcpy(&m->num, r.val + 4, 8); break;
    default: {
      m->is_text = true;
      uint32_t addr = ld32(r.val + 4);
      uint16_t len = addr ? ld16(r.val + 10) : 0;
      m->len = len;
      uint16_t n = len < 39 ? len : 39;
      if (n) memcpy(m->text, kx_at<char>(addr), n);
      m->text[n] = '\0';
    }
  }
}

// Converts into the destination's caller view. False: the pass is skipped.
bool move_convert(const moved& m, int src_lt, const ktype* dt, char* out, char* text) {
  int lt = dt->ltype;
  if (src_lt == KX_LT_MESSAGE) {
    if (lt == KX_LT_FLOAT) {
      double d = strtod(m.text, nullptr);
      if (isnan(d)) return false;
      memcpy(out, &d, 8);
      return true;
    }
    long long v = strtoll(m.text, nullptr, 10);
    if (lt == KX_LT_DIGITAL) return st16(out, v != 0), true;
    if (lt == KX_LT_ANALOG) {
      if (v < -32768 || v > 32767) return false;
      return st16(out, static_cast<uint16_t>(static_cast<int16_t>(v))), true;
    }
    if (v < INT32_MIN || v > INT32_MAX) return false;
    return st32(out, static_cast<uint32_t>(static_cast<int32_t>(v))), true;
  }
  double v = m.num;
  if (src_lt == KX_LT_FLOAT) {
    if (isnan(v)) return false;
    if (isinf(v)) {
      if (lt != KX_LT_DIGITAL) return false;
      return st16(out, 1), true;
    }
    if (v == 0) v = 0.0;  // negative zero as 0.0
  }
  switch (lt) {
    case KX_LT_DIGITAL: st16(out, v != 0); return true;
    case KX_LT_ANALOG:
      if (!(v >= -32768.0 && v <= 32767.0)) return false;
      st16(out, static_cast<uint16_t>(static_cast<int16_t>(v)));
      return true;
    case KX_LT_LONG:
      if (!(v >= -2147483648.0 && v <= 2147483647.0)) return false;
      st32(out, static_cast<uint32_t>(static_cast<int32_t>(v)));
      return true;
    case KX_LT_FLOAT: memcpy(out, &v, 8); return true;
    default: {
      // The stored length counts the terminating NUL.
      int n = src_lt == KX_LT_FLOAT ? snprintf(text, 40, "%.14g", v) : snprintf(text, 40, "%ld", static_cast<long>(v));
      kx_msgdesc d = {text, static_cast<uint16_t>(n + 1), static_cast<uint16_t>(n + 1)};
      memcpy(out, &d, sizeof d);
      return true;
    }
  }
}

}  // namespace

extern "C" {

// Copies a tag's value into another tag, converting between the logical
// types; an instance-local destination is written in every instance.
int kx_move(int tid, const uint32_t* src, const uint32_t* dst) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if (!src || !dst) {
    p->err = KX_ENULL;
    return -1;
  }
  if (*src == *dst) {
    p->err = KX_ESAMETAG;
    return -1;
  }
  if (kx_lock(tid) != 0) return -1;
  tagref s, d;
  bool stop;
  if (resolve(*src, 0, &s, &stop) || resolve(*dst, 0, &d, &stop)) return leave(tid, p, KX_EBADTAG);
  if (s.t->ltype == KX_LT_MAILBOX || d.t->ltype == KX_LT_MAILBOX) return leave(tid, p, KX_EMBXMOVE);
  if (s.t->local && !d.t->local) return leave(tid, p, KX_ELOCALTOGLOBAL);
  uint32_t passes = d.t->local ? kx_g.hdr->ninst : 1;
  int err = 0;
  bool all = false;
  for (uint32_t k = 0; k < passes && !err; ++k) {
    int inst = static_cast<int>(k);
    if (!kx_task_at(inst << 8, KX_ATTACHED)) {
      err = KX_ENOAPP;
      break;
    }
    resolve(*src, inst, &s, &stop);
    resolve(*dst, inst, &d, &stop);
    char out[16], text[40];
    bool same = s.t->ltype == d.t->ltype;
    if (same && s.t->ltype == KX_LT_MESSAGE) {
      uint32_t addr = ld32(s.val + 4);
      kx_msgdesc m = {addr ? kx_at<char>(addr) : nullptr, ld16(s.val + 8), addr ? ld16(s.val + 10) : uint16_t(0)};
      memcpy(out, &m, sizeof m);
    } else if (same) {
      if (s.t->kind == KX_KIND_DIGITAL)
        st16(out, static_cast<uint16_t>(ld32(s.chg) >> 31));
      else
        memcpy(out, s.val + 4, s.t->ksize);
    } else {
      moved m;
      move_read(s, &m);
      if (!move_convert(m, s.t->ltype, d.t, out, text)) continue;
    }
    bool changed = false, d1 = false;
    int e = write_value(d, out, false, &changed, &d1);
    if (e) {
      err = e;
      break;
    }
    if (changed && mark_changed(d, inst, d1, -1)) all = true;
    if (same) {
      for (uint32_t j = 0; j < kx_g.hdr->ninst; ++j) {
        if (d.t->local && j != k) continue;
        tagref sj, dj;
        if (resolve(*src, static_cast<int>(j), &sj, &stop) || resolve(*dst, static_cast<int>(j), &dj, &stop)) continue;
        st32(dj.chg, ld32(sj.chg));
      }
    }
    wake_collected(tid, inst, all);
  }
  return leave(tid, p, err);
}

}  // extern "C"
