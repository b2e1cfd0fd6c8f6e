// Tag attributes: up to 32 named bits in the attribute word of every value.
//
// Definitions live in the database header (32 entries of a 32-byte name and
// its significant length; entry i stands for bit 1 << i, an entry with an
// empty name is free) and change only inside the kernel critical section.
// Names compare byte for byte over their length, which is first cut to 32; an
// empty name or a length of 0 is refused, so a free entry can never match.
//
// Per task the task record holds the read, write and change masks (changed
// under the database lock). The handler routines are addresses in the task's
// own process, so they never go into shared memory: each process keeps them
// in its own table, by task id, and the task record's handler fields stay 0.
// Registration forgets the handlers this process had for the task id.
//
// The list walk calls kx_attr_hook for every tag that a read or write
// reaches: when the tag's attribute word shares bits with the caller's read
// (write) mask, the handlers of those bits run in bit order, while the caller
// holds the database lock; the first one that returns -1 or 1 decides.
#include <stdlib.h>
#include <string.h>

#include "kernel/kx_int.h"

namespace {

// This process's handlers of one task id.
struct handlers {
  int tid;
  kx_attr_handler fn[32];
};

handlers* g_handlers = nullptr;  // grows by need; a process registers few tasks
size_t g_nhandlers = 0;

handlers* find_handlers(int tid, bool create) {
  for (size_t i = 0; i < g_nhandlers; ++i)
    if (g_handlers[i].tid == tid) return &g_handlers[i];
  if (!create) return nullptr;
  for (size_t i = 0; i < g_nhandlers; ++i)
    if (g_handlers[i].tid < 0) {
      memset(g_handlers[i].fn, 0, sizeof g_handlers[i].fn);
      g_handlers[i].tid = tid;
      return &g_handlers[i];
    }
  handlers* grown = static_cast<handlers*>(realloc(g_handlers, sizeof(handlers) * (g_nhandlers + 1)));
  if (!grown) return nullptr;
  g_handlers = grown;
  handlers* h = &g_handlers[g_nhandlers++];
  memset(h, 0, sizeof *h);
  h->tid = tid;
  return h;
}

int fail(kproc* p, int err) {
  p->err = static_cast<int16_t>(err);
  return -1;
}

int lowest_bit(uint32_t m) { return __builtin_ctz(m); }

// Significant length of a definition: cut to 32; 0 for an empty name.
uint32_t def_len(const kattrdef* d) {
  uint32_t len = d->len > 32 ? 32 : d->len;
  return d->name[0] ? len : 0;
}

// The entry defined with the same length and the same first bytes, or -1.
// Inside the critical section.
int find_def(const kattrdef* d) {
  uint32_t len = def_len(d);
  if (len == 0) return -1;
  const kattrdef* a = kx_g.hdr->attrs;
  for (int i = 0; i < 32; ++i)
    if (a[i].name[0] && a[i].len == len && memcmp(a[i].name, d->name, len) == 0) return i;
  return -1;
}

// Read and write masks with their handlers: the whole mask joins the task's
// mask, the handler serves the mask's lowest bit. Masks are never removed.
int set_mask(int tid, int count, const uint32_t* masks, const kx_attr_handler* fns, bool read) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if (!masks || !fns) return fail(p, KX_ENULL);
  if (kx_lock(tid) != 0) return -1;
  handlers* h = find_handlers(tid, true);
  int err = h ? 0 : KX_ENOMEM;
  for (int i = 0; h && i < count; ++i) {
    if (masks[i] == 0) {
      err = KX_EBADATTR;
      continue;
    }
    if (read)
      p->attr_read_mask = p->attr_read_mask | masks[i];
    else
      p->attr_write_mask = p->attr_write_mask | masks[i];
    h->fn[lowest_bit(masks[i])] = fns[i];
  }
  kx_unlock(tid);
  return err ? fail(p, err) : 0;
}

// Attribute word operations over a list in the caller's instance.
struct modify_ctx {
  const uint32_t* masks;
  uint32_t* words;  // query: words out
  int op;           // 0 set, 1 clear, 2 toggle, -1 query
  int inst;
  bool any;         // waiters collected
  bool all;         // waiters of a global type collected
};

int modify_one(const kx_tagref* r, uint32_t i, void* vctx) {
  modify_ctx* c = static_cast<modify_ctx*>(vctx);
  uint32_t old = ld32(r->val);
  if (c->op < 0) {
    c->words[i] = old;
    return 0;
  }
  uint32_t m = c->masks[i];
  uint32_t nw = c->op == 0 ? (old | m) : c->op == 1 ? (old & ~m) : (old ^ m);
  if (nw == old) return 0;
  st32(r->val, nw);
  if (kx_attr_collect(r, c->inst, nw ^ old)) c->all = true;
  c->any = true;
  return 0;
}

}  // namespace

int kx_attr_hook(kproc* caller, int tid, const kx_tagref* r, char* value, int dir) {
  if (!caller) return 0;
  uint32_t bits = ld32(r->val) & (dir ? caller->attr_read_mask : caller->attr_write_mask);
  if (!bits) return 0;
  handlers* h = find_handlers(tid, false);
  if (!h) return 0;
  for (; bits; bits &= bits - 1) {
    kx_attr_handler fn = h->fn[lowest_bit(bits)];
    if (!fn) continue;
    int rc = fn(caller, r->chg, r->val, r->val + 4, value, dir);
    if (rc == -1 || rc == 1) return rc;
  }
  return 0;
}

bool kx_attr_collect(const kx_tagref* r, int inst, uint32_t diff) {
  kgd* h = kx_g.hdr;
  kinst* in = kx_kinst();
  bool global = !r->t->local, collected = false;
  for (uint32_t k = 0; k < h->ninst; ++k) {
    if (!global && static_cast<int>(k) != inst) continue;
    uint32_t chg = ld32(kx_at<char>(in[k].a_storage + 8u * static_cast<uint32_t>(r->type)));
    if (!chg) continue;
    uint32_t waiters = ld32(kx_at<char>(chg) + 8u * r->index + 4) & 0x7FFFFFFFu, wake = 0;
    for (int s = 0; waiters && s < KX_NSLOTS; ++s)
      if (((waiters >> s) & 1u) && (in[k].procs[s].attr_change_mask & diff)) wake |= 1u << s;
    if (!wake) continue;
    kx_atomic_or32(kx_to_wake(&in[k]), wake);
    if (global) collected = true;
  }
  return collected;
}

void kx_attr_forget(int tid) {
  handlers* h = find_handlers(tid, false);
  if (h) h->tid = -1;
}

extern "C" {

int kx_define_attr(int tid, int count, const kattrdef* defs, uint32_t* masks) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if (!defs || !masks) return fail(p, KX_ENULL);
  if (int r = kx_crit_enter(tid); r != 0) return fail(p, kx_crit_error(r));
  kattrdef* a = kx_g.hdr->attrs;
  int err = 0;
  for (int i = 0; i < count && !err; ++i) {
    uint32_t len = def_len(&defs[i]);
    if (len == 0) {
      err = KX_ENULL;
      break;
    }
    int e = find_def(&defs[i]);
    for (int f = 0; e < 0 && f < 32; ++f)
      if (!a[f].name[0]) {
        memcpy(a[f].name, defs[i].name, sizeof a[f].name);
        a[f].len = len;
        e = f;
      }
    if (e < 0) {
      err = KX_EATTRFULL;
      break;
    }
    masks[i] = 1u << e;
  }
  kx_crit_leave(tid);
  return err ? fail(p, err) : 0;
}

int kx_get_attr_name(int tid, int count, kattrdef* defs, const uint32_t* masks) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if (!defs || !masks) return fail(p, KX_ENULL);
  if (int r = kx_crit_enter(tid); r != 0) return fail(p, kx_crit_error(r));
  int err = 0;
  for (int i = 0; i < count; ++i) {
    if (masks[i] == 0) {
      err = KX_EBADATTR;
      continue;
    }
    memcpy(&defs[i], &kx_g.hdr->attrs[lowest_bit(masks[i])], sizeof defs[i]);
  }
  kx_crit_leave(tid);
  return err ? fail(p, err) : 0;
}

int kx_get_attr_bit(int tid, int count, const kattrdef* defs, uint32_t* masks) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if (!defs || !masks) return fail(p, KX_ENULL);
  if (int r = kx_crit_enter(tid); r != 0) return fail(p, kx_crit_error(r));
  int err = 0;
  for (int i = 0; i < count; ++i) {
    int e = find_def(&defs[i]);
    masks[i] = e < 0 ? 0 : 1u << e;
    if (e < 0) err = KX_ENOATTR;
  }
  kx_crit_leave(tid);
  return err ? fail(p, err) : 0;
}

int kx_set_read_mask(int tid, int count, const uint32_t* masks, const kx_attr_handler* fns) {
  return set_mask(tid, count, masks, fns, true);
}

int kx_set_write_mask(int tid, int count, const uint32_t* masks, const kx_attr_handler* fns) {
  return set_mask(tid, count, masks, fns, false);
}

int kx_set_change_mask(int tid, const uint32_t* mask) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if (!mask) return fail(p, KX_ENULL);
  if (kx_lock(tid) != 0) return -1;
  p->attr_change_mask = *mask;
  kx_unlock(tid);
  return 0;
}

int kx_modify_attr(int tid, const uint32_t* ids, int count, const uint32_t* masks, int op) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if (op < 0 || op > 2) return fail(p, KX_EINVAL);
  if (!ids || !masks) return fail(p, KX_ENULL);
  if (kx_lock(tid) != 0) return -1;
  int inst = (tid >> 8) & 0xFF;
  modify_ctx c = {masks, nullptr, op, inst, false, false};
  int err = kx_walk_tags(inst, ids, count, modify_one, &c);
  // Waiters woken this way find no changed tag: their change bits stay.
  if (c.any) kx_wake_collected(tid, inst, c.all);
  kx_unlock(tid);
  return err ? fail(p, err) : 0;
}

int kx_query_attr(int tid, const uint32_t* ids, int count, uint32_t* words) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if (!ids || !words) return fail(p, KX_ENULL);
  if (kx_lock(tid) != 0) return -1;
  int inst = (tid >> 8) & 0xFF;
  modify_ctx c = {nullptr, words, -1, inst, false, false};
  int err = kx_walk_tags(inst, ids, count, modify_one, &c);
  kx_unlock(tid);
  return err ? fail(p, err) : 0;
}

}  // extern "C"
