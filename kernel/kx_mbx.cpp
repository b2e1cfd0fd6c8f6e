// Mailboxes: queues of messages in mailbox tags.
//
// The kernel value of a mailbox tag (20 bytes, after the tag's attribute
// word; not aligned, so every field goes through memcpy):
//   +0  u32 handle of the first message block     +12 u32 bytes queued
//   +4  u32 handle of the last message block      +16 u16 size limit (KB)
//   +8  u16 flags (1: owned)                      +18 u16 number of messages
//   +10 u16 owner task id
// A message lives in a memory block of its length + 30 bytes:
//   +0  u32 handle of the next message block (0 for the last)
//   +4  u16 writer's task id, +6 u16 0
//   +8  the writer's descriptor in 22 bytes: u32 text address 0, u16
//       capacity 0, u16 length, 14 header bytes
//   +30 the text
// The number of messages, never a handle, tells whether the mailbox is
// empty. The owner's task id names the owner in whatever instance it lives;
// it is cleared when that task unregisters, so a later task of the same slot
// owns the mailbox only after it claims it again. Everything here runs under
// the database lock, except the owner clearing (inside the critical
// section), which stores flags and owner together in one 4-byte store.
//
// A take into a descriptor whose capacity is smaller than the message cuts
// the message: the rest is gone with it.
// The message count is 16 bits wide: an append to a mailbox that holds 65535
// messages fails with KX_EMBXFULL like one that reached its size limit.
#include <cstring>

#include "kernel/kx_int.h"

namespace {

enum { M_FIRST = 0, M_LAST = 4, M_FLAGS = 8, M_OWNER = 10, M_BYTES = 12, M_LIMIT = 16, M_COUNT = 18 };
enum { B_NEXT = 0, B_WRITER = 4, B_LEN = 14, B_HDR = 16, B_TEXT = 30 };
constexpr uint32_t kOverhead = 30;
constexpr uint16_t kOwned = 1;

// The message after message block `h`; 0 at the end or for a broken chain.
uint32_t next_of(uint32_t h) {
  const char* b = kx_mem_at(h, nullptr);
  return b ? ld32(b + B_NEXT) : 0;
}

// A mailbox tag resolved in one instance's view: its change word pair and
// its mailbox value. 0, KX_EBADTAG or KX_ENOTMBX.
int resolve(uint32_t id, int inst, kx_tagref* r, char** mv) {
  bool stop;
  int e = kx_resolve(id, inst, r, &stop);
  if (e) return e;
  if (r->t->kind != KX_KIND_MAILBOX) return KX_ENOTMBX;
  *mv = r->val + 4;
  return 0;
}

// Sends the mailbox signal to the owner, wherever it lives.
void signal_owner(int writer, uint16_t owner) {
  if (!kx_task_at(owner, KX_ACTIVE) || kx_crit_enter(writer) != 0) return;
  kproc* t = kx_task_at(owner, KX_ACTIVE);
  if (t) {
    uint32_t bit = 1u << KX_SIG_MBX;
    t->sig_pending |= bit;
    if (t->sig_enabled & bit) kx_wake_slots(owner >> 8, 1u << (owner & 0xFF), 4);
  }
  kx_crit_leave(writer);
}

// Marks an appended mailbox as changed for every slot (in every instance
// that has a change area for a global type, else in the target instance) and
// wakes the waiters with reason 2.
void mark_and_wake(int tid, const kx_tagref& r, int target) {
  kgd* h = kx_g.hdr;
  kinst* in = kx_kinst();
  uint32_t wake[256] = {0};
  bool any = false;
  for (uint32_t k = 0; k < h->ninst; ++k) {
    if (r.t->local && static_cast<int>(k) != target) continue;
    uint32_t chg = ld32(kx_at<char>(in[k].a_storage + 8u * static_cast<uint32_t>(r.type)));
    if (!chg) continue;
    char* c = kx_at<char>(chg) + 8u * r.index;
    st32(c, 0x7FFFFFFFu);
    wake[k] = ld32(c + 4) & 0x7FFFFFFFu;
    any = any || wake[k];
  }
  if (!any || kx_crit_enter(tid) != 0) return;
  for (uint32_t k = 0; k < h->ninst; ++k)
    if (wake[k]) kx_wake_slots(static_cast<int>(k), wake[k], 2);
  kx_crit_leave(tid);
}

bool owned_by_other(const char* mv, int caller) {
  return (ld16(mv + M_FLAGS) & kOwned) && ld16(mv + M_OWNER) != static_cast<uint16_t>(caller);
}

kproc* enter(int tid) {
  kproc* p = kx_task_at(tid, KX_ACTIVE);
  if (!p || kx_lock(tid) != 0) return nullptr;
  return p;
}

int leave(int tid, kproc* p, int err) {
  kx_unlock(tid);
  if (err) {
    p->err = static_cast<int16_t>(err);
    return -1;
  }
  return 0;
}

// The instance of a target: -KX_ENOAPP when it is not attached.
int target_inst(int target) { return kx_task_at(target, KX_ATTACHED) ? (target >> 8) & 0xFF : -KX_ENOAPP; }

// Clears the owner flag of every mailbox in one value area that a slot of
// `mask` in instance `inst` owns.
void disown_area(const ktype* t, uint32_t val, int inst, uint32_t mask) {
  for (uint32_t k = 0; k < t->max; ++k) {
    char* mv = kx_at<char>(val) + 24u * k + 4u;
    uint16_t owner = ld16(mv + M_OWNER);
    if (!(ld16(mv + M_FLAGS) & kOwned) || (owner >> 8) != inst || !((mask >> (owner & 0xFF)) & 1u)) continue;
    st32(mv + M_FLAGS, 0);  // flags and owner together, in one store
  }
}

}  // namespace

int kx_mbx_append(int writer, char* mv, const void* desc) {
  kx_mbxdesc d;
  memcpy(&d, desc, sizeof d);
  uint32_t len = d.text ? d.len : 0;
  uint32_t size = len + kOverhead;
  uint32_t limit = ld16(mv + M_LIMIT);
  if (!limit) limit = kx_g.hdr->mbx_limit_kb;
  uint32_t bytes = ld32(mv + M_BYTES);
  uint16_t count = ld16(mv + M_COUNT);
  if ((limit && static_cast<uint64_t>(bytes) + size > static_cast<uint64_t>(limit) * 1024u) || count == 0xFFFF)
    return KX_EMBXFULL;
  uint32_t h = 0;
  int e = kx_mem_alloc(size, &h);
  if (e) return e;
  char* b = kx_mem_at(h, nullptr);
  st32(b + B_NEXT, 0);
  st16(b + B_WRITER, static_cast<uint16_t>(writer));
  st16(b + B_LEN, static_cast<uint16_t>(len));
  memcpy(b + B_HDR, d.hdr, sizeof d.hdr);
  if (len) memcpy(b + B_TEXT, d.text, len);
  // The last block's address is taken only now: the allocation may have
  // compacted the pool and moved it.
  char* last = count ? kx_mem_at(ld32(mv + M_LAST), nullptr) : nullptr;
  if (last)
    st32(last + B_NEXT, h);
  else
    st32(mv + M_FIRST, h);
  st32(mv + M_LAST, h);
  st32(mv + M_BYTES, bytes + size);
  st16(mv + M_COUNT, static_cast<uint16_t>(count + 1));
  if (ld16(mv + M_FLAGS) & kOwned) signal_owner(writer, ld16(mv + M_OWNER));
  return 0;
}

int kx_mbx_take(int caller, char* mv, char* chg, void* desc, uint32_t index) {
  if (owned_by_other(mv, caller)) return KX_EMBXOWNER;
  uint16_t count = ld16(mv + M_COUNT);
  if (index >= count) return KX_EMBXEMPTY;
  uint32_t prev = 0, h = ld32(mv + M_FIRST);
  for (uint32_t i = 0; i < index && h; ++i) {
    prev = h;
    h = next_of(h);
  }
  char* b = kx_mem_at(h, nullptr);
  if (!b) return KX_EMBXEMPTY;  // a broken chain: nothing to take
  kx_mbxdesc d;
  memcpy(&d, desc, sizeof d);
  uint16_t len = ld16(b + B_LEN);
  uint16_t n = d.text ? (len < d.cap ? len : d.cap) : 0;
  memcpy(d.hdr, b + B_HDR, sizeof d.hdr);
  if (n) memcpy(d.text, b + B_TEXT, n);
  d.len = n;
  memcpy(desc, &d, sizeof d);
  uint32_t next = ld32(b + B_NEXT);
  if (prev)
    st32(kx_mem_at(prev, nullptr) + B_NEXT, next);
  else
    st32(mv + M_FIRST, next);
  if (ld32(mv + M_LAST) == h) st32(mv + M_LAST, prev);
  kx_mem_free(h);
  st32(mv + M_BYTES, ld32(mv + M_BYTES) - (len + kOverhead));
  st16(mv + M_COUNT, static_cast<uint16_t>(count - 1));
  if (count == 1) {
    st32(mv + M_FIRST, 0);
    st32(mv + M_LAST, 0);
    if (chg) st32(chg, ld32(chg) & 0x80000000u);
  }
  return 0;
}

int kx_mbx_peek(const char* mv, void* desc, uint32_t index) {
  uint16_t count = ld16(mv + M_COUNT);
  if (index >= count) return KX_EMBXEMPTY;
  uint32_t h = ld32(mv + M_FIRST);
  for (uint32_t i = 0; i < index && h; ++i) h = next_of(h);
  const char* b = kx_mem_at(h, nullptr);
  if (!b) return KX_EMBXEMPTY;
  kx_mbxdesc d;
  memcpy(&d, desc, sizeof d);
  d.cap = 0;
  d.len = ld16(b + B_LEN);
  memcpy(d.hdr, b + B_HDR, sizeof d.hdr);
  memcpy(desc, &d, sizeof d);
  return 0;
}

void kx_mbx_clear(char* mv) {
  uint32_t h = ld32(mv + M_FIRST);
  for (uint16_t n = ld16(mv + M_COUNT); n > 0 && h; --n) {
    const char* b = kx_mem_at(h, nullptr);
    if (!b) break;
    uint32_t next = ld32(b + B_NEXT);
    kx_mem_free(h);
    h = next;
  }
  memset(mv - 4, 0, 24);  // attribute word and the whole value
}

void kx_mbx_disown(int inst, uint32_t mask) {
  kgd* h = kx_g.hdr;
  ktype* types = h ? kx_ktype() : nullptr;
  kinst* in = h ? kx_kinst() : nullptr;
  if (!types || !in || inst < 0 || static_cast<uint32_t>(inst) >= h->ninst) return;
  // The clean-up may run in a process that has not mapped the value areas
  // yet (a lock waiter that reaps a dead holder).
  if (kx_map_missing(nullptr) != 0) return;
  for (uint32_t i = 0; i < h->ntypes; ++i) {
    const ktype* t = &types[i];
    if (t->kind != KX_KIND_MAILBOX || t->usize == 0) continue;
    uint32_t val = t->local ? ld32(kx_at<char>(in[inst].a_storage + 8u * i) + 4) : t->a_values;
    if (val) disown_area(t, val, inst, mask);
  }
}

extern "C" {

int kx_count_mbx(int tid, uint32_t tag, uint32_t* count) {
  kproc* p = enter(tid);
  if (!p) return -1;
  if (!count) return leave(tid, p, KX_ENULL);
  kx_tagref r;
  char* mv;
  int e = resolve(tag, (tid >> 8) & 0xFF, &r, &mv);
  if (!e) *count = ld16(mv + M_COUNT);
  return leave(tid, p, e);
}

int kx_query_mbx(int tid, uint32_t tag, kx_mbxdesc* descs, uint32_t start, uint32_t max, uint32_t* copied) {
  kproc* p = enter(tid);
  if (!p) return -1;
  if (!copied || (max > 0 && !descs)) return leave(tid, p, KX_ENULL);
  kx_tagref r;
  char* mv;
  int e = resolve(tag, (tid >> 8) & 0xFF, &r, &mv);
  if (e) return leave(tid, p, e);
  uint32_t count = ld16(mv + M_COUNT);
  if (start >= count) return leave(tid, p, KX_EMBXEMPTY);
  uint32_t n = count - start < max ? count - start : max;
  // One walk down the chain: skip to the start, then fill.
  uint32_t h = ld32(mv + M_FIRST);
  for (uint32_t i = 0; i < start && h; ++i) h = next_of(h);
  char* out = reinterpret_cast<char*>(descs);
  uint32_t done = 0;
  for (; done < n && h; ++done) {
    const char* b = kx_mem_at(h, nullptr);
    if (!b) break;
    kx_mbxdesc d;
    memcpy(&d, out + sizeof d * done, sizeof d);
    d.cap = 0;
    d.len = ld16(b + B_LEN);
    memcpy(d.hdr, b + B_HDR, sizeof d.hdr);
    memcpy(out + sizeof d * done, &d, sizeof d);
    h = ld32(b + B_NEXT);
  }
  *copied = done;
  return leave(tid, p, 0);
}

int kx_read_app_mbx(int tid, int target, uint32_t tag, kx_mbxdesc* desc, uint32_t index) {
  kproc* p = enter(tid);
  if (!p) return -1;
  int inst = target_inst(target);
  if (inst < 0) return leave(tid, p, -inst);
  if (!desc) return leave(tid, p, KX_ENULL);
  kx_tagref r;
  char* mv;
  int e = resolve(tag, inst, &r, &mv);
  if (!e) e = kx_mbx_take(tid, mv, r.chg, desc, index);
  return leave(tid, p, e);
}

int kx_read_mbx(int tid, uint32_t tag, kx_mbxdesc* desc, uint32_t index) {
  return kx_read_app_mbx(tid, tid, tag, desc, index);
}

int kx_write_app_mbx(int tid, int target, uint32_t tag, const kx_mbxdesc* desc) {
  kproc* p = enter(tid);
  if (!p) return -1;
  int inst = target_inst(target);
  if (inst < 0) return leave(tid, p, -inst);
  if (!desc) return leave(tid, p, KX_ENULL);
  kx_tagref r;
  char* mv;
  int e = resolve(tag, inst, &r, &mv);
  if (!e) e = kx_mbx_append(tid, mv, desc);
  if (!e) mark_and_wake(tid, r, inst);
  return leave(tid, p, e);
}

int kx_write_mbx(int tid, uint32_t tag, const kx_mbxdesc* desc) { return kx_write_app_mbx(tid, tid, tag, desc); }

int kx_set_owner_mbx(int tid, uint32_t tag, int own) {
  kproc* p = enter(tid);
  if (!p) return -1;
  kx_tagref r;
  char* mv;
  int e = resolve(tag, (tid >> 8) & 0xFF, &r, &mv);
  if (!e && owned_by_other(mv, tid)) e = KX_EMBXOWNER;
  if (!e) {
    uint32_t pair = own ? (kOwned | (static_cast<uint32_t>(tid & 0xFFFF) << 16)) : 0u;
    st32(mv + M_FLAGS, pair);
  }
  return leave(tid, p, e);
}

int kx_limit_app_mbx(int tid, int target, int mode, const uint32_t* tags, int count, uint16_t* limits) {
  kproc* p = enter(tid);
  if (!p) return -1;
  int inst = target_inst(target);
  if (inst < 0) return leave(tid, p, -inst);
  if (count <= 0) return leave(tid, p, 0);
  if (!tags || !limits) return leave(tid, p, KX_ENULL);
  int e = 0;
  for (int i = 0; i < count && !e; ++i) {
    kx_tagref r;
    char* mv;
    e = resolve(tags[i], inst, &r, &mv);
    if (e) break;
    if (mode == 1)
      st16(mv + M_LIMIT, limits[i]);
    else
      limits[i] = ld16(mv + M_LIMIT);
  }
  return leave(tid, p, e);
}

int kx_limit_mbx(int tid, int mode, const uint32_t* tags, int count, uint16_t* limits) {
  return kx_limit_app_mbx(tid, tid, mode, tags, count, limits);
}

int kx_limit_mbx_default(int mode, uint16_t* limit) {
  kgd* h = kx_g.hdr;
  if (!limit || !h || kx_g.foreign) return -1;
  if (kx_crit_enter(-1) != 0) return -1;
  if (mode == 1)
    h->mbx_limit_kb = *limit;
  else
    *limit = h->mbx_limit_kb;
  kx_crit_leave(-1);
  return 0;
}

}  // extern "C"
