// Shared-memory block allocator: movable blocks in memory pools.
//
// A pool is a segment of 64 KiB, marked fully used so that neither text
// carving nor the heap takes it:
//
//   +0     slot table: 1000 u16, 0xFFFF free, else the block's unit number
//          counted from the first block
//   +2000  32 bytes not used
//   +2032  blocks, back to back to the end of the segment (3969 units of 16)
//
// A block is a 16-byte header unit (u16 handle word, 0xFFFF when free; u16
// size in units including the header; 12 bytes not used) and its data. A
// handle is the pool index in its low half and the handle word (slot number
// in bits 0-9, generation in bits 10-15) in its high half; the generation
// advances on every allocation that finds a further free slot, so a freed
// handle stays invalid when its slot is reused. Handle 0 is never issued:
// pool 0 never hands out handle word 0, whatever the generation has wrapped to.
//
// Allocation takes the smallest fitting free block from the lowest free block
// upward; when none fits although the pool has the units, the pool is
// compacted: used blocks slide down, their slots follow them, and all free
// space becomes one block at the top. Freeing merges a block with the free
// blocks right after it only. Every call runs under the database lock.
#include <cstring>

#include "kernel/kx_int.h"

namespace {

#pragma pack(push, 1)
struct blkhdr {
  uint16_t word;   // handle word, 0xFFFF free
  uint16_t units;  // size including this header
  uint8_t unused[12];
};
#pragma pack(pop)
static_assert(sizeof(blkhdr) == 16, "block header is one unit");

constexpr uint32_t kPoolSize = 65536;
constexpr uint32_t kUnit = 16;
constexpr uint16_t kSlots = 1000;
constexpr uint32_t kFirstOff = 2032;
constexpr uint16_t kPoolUnits = (kPoolSize - kFirstOff) / kUnit;  // 3969
constexpr uint16_t kFree = 0xFFFF;
constexpr uint16_t kGenStep = 0x400;
static_assert(kPoolUnits == 0xF81, "a fresh pool is one block of 3969 units");
static_assert(KX_MEM_MAX == (kPoolUnits - 1) * kUnit, "the largest block fills a pool");

kmem* pools() {
  kgd* h = kx_g.hdr;
  if (!h || kx_g.foreign || h->max_mems == 0) return nullptr;
  return static_cast<kmem*>(kx_hdr_table(h->a_kmem, sizeof(kmem) * h->max_mems));
}

blkhdr* blk(uint32_t a) { return kx_at<blkhdr>(a); }
uint16_t* slots(const kmem* m) { return kx_at<uint16_t>(m->a_base); }
uint32_t next_blk(uint32_t b) { return b + kUnit * blk(b)->units; }
uint16_t unit_of(const kmem* m, uint32_t b) { return static_cast<uint16_t>((b - m->a_first) / kUnit); }

// First free slot from `from` upward, else from 0 up to it; kFree when none.
uint16_t find_slot(const kmem* m, uint16_t from) {
  const uint16_t* t = slots(m);
  for (uint16_t s = from; s < kSlots; ++s)
    if (t[s] == kFree) return s;
  for (uint16_t s = 0; s < from && s < kSlots; ++s)
    if (t[s] == kFree) return s;
  return kFree;
}

// Moves the next-slot number on; a found slot advances the generation.
void advance_slot(kmem* m, uint16_t from) {
  uint16_t s = find_slot(m, from);
  m->next_slot = s;
  if (s != kFree) m->gen = static_cast<uint16_t>(m->gen + kGenStep);
}

int add_pool(void) {
  kgd* h = kx_g.hdr;
  kmem* tab = pools();
  if (!tab || h->nmems >= h->max_mems) return -1;
  uint32_t base = kx_add_segment(kPoolSize);
  if (!base) return -1;
  kseg* s = &kx_segtab()[h->nsegs - 1];
  s->used = s->size;
  s->free = 0;
  memset(kx_at<char>(base), 0xFF, sizeof(uint16_t) * kSlots);
  kmem* m = &tab[h->nmems];
  m->a_base = base;
  m->a_first = base + kFirstOff;
  m->a_free = m->a_first;
  m->a_last = m->a_first;
  m->unit = kUnit;
  m->nslots = kSlots;
  m->next_slot = 0;
  m->gen = 0;
  m->used_blocks = 0;
  m->free_blocks = 1;
  m->used_units = 0;
  m->free_units = kPoolUnits;
  blkhdr* b = blk(m->a_first);
  b->word = kFree;
  b->units = kPoolUnits;
  ++h->nmems;
  return 0;
}

// Smallest free block of at least `units`, from the lowest free one up; an
// exact fit ends the scan. 0 when none.
uint32_t best_fit(const kmem* m, uint16_t units) {
  uint32_t best = 0;
  if (!m->a_free) return 0;
  for (uint32_t b = m->a_free; b <= m->a_last; b = next_blk(b)) {
    const blkhdr* p = blk(b);
    if (p->word != kFree || p->units < units) continue;
    if (!best || p->units < blk(best)->units) best = b;
    if (p->units == units) break;
  }
  return best;
}

// Slides the used blocks down over the free ones: afterwards the pool has
// one free block, at the top.
void compact(kmem* m) {
  uint32_t cur = m->a_free;
  if (!cur) return;
  while (cur < m->a_last) {
    uint32_t nx = next_blk(cur);
    blkhdr* f = blk(cur);
    blkhdr* n = blk(nx);
    if (n->word == kFree) {
      f->units = static_cast<uint16_t>(f->units + n->units);
      --m->free_blocks;
      if (nx == m->a_last) m->a_last = cur;
      continue;
    }
    uint16_t fu = f->units, uu = n->units;
    bool was_last = nx == m->a_last;
    memmove(f, n, kUnit * uu);
    slots(m)[f->word & 0x3FFu] = unit_of(m, cur);
    uint32_t rest = cur + kUnit * uu;
    blkhdr* r = blk(rest);
    memset(r, 0, sizeof *r);
    r->word = kFree;
    r->units = fu;
    if (was_last) m->a_last = rest;
    cur = rest;
  }
  m->a_free = cur;
  m->a_last = cur;
}

// First free block after b, 0 when none.
uint32_t free_after(const kmem* m, uint32_t b) {
  for (uint32_t x = next_blk(b); x <= m->a_last; x = next_blk(x))
    if (blk(x)->word == kFree) return x;
  return 0;
}

// The pool, slot and block of a valid handle; null when it is not valid.
kmem* check(uint32_t handle, uint32_t* block) {
  kmem* tab = pools();
  uint32_t pool = handle & 0xFFFFu;
  uint16_t word = static_cast<uint16_t>(handle >> 16);
  uint16_t slot = word & 0x3FFu;
  if (!tab || handle == 0 || pool >= kx_g.hdr->nmems || slot >= kSlots) return nullptr;
  kmem* m = &tab[pool];
  uint16_t u = slots(m)[slot];
  if (u == kFree || u >= kPoolUnits) return nullptr;
  uint32_t b = m->a_first + kUnit * u;
  if (blk(b)->word != word) return nullptr;
  *block = b;
  return m;
}

}  // namespace

int kx_mem_alloc(uint32_t size, uint32_t* handle) {
  if (size > KX_MEM_MAX) return KX_EINVAL;
  kgd* h = kx_g.hdr;
  kmem* tab = pools();
  if (!tab) return KX_ENOMEM;
  uint16_t units = static_cast<uint16_t>((size + kUnit - 1) / kUnit + 1);
  uint32_t pool = 0;
  while (pool < h->nmems && (tab[pool].free_units < units || tab[pool].next_slot == kFree)) ++pool;
  if (pool == h->nmems && add_pool() != 0) return KX_ENOMEM;
  kmem* m = &tab[pool];
  uint32_t b = best_fit(m, units);
  if (!b) {
    compact(m);
    b = best_fit(m, units);
    if (!b) return KX_ENOMEM;
  }
  blkhdr* p = blk(b);
  if (p->units > units) {
    uint32_t rest = b + kUnit * units;
    blkhdr* r = blk(rest);
    memset(r, 0, sizeof *r);
    r->word = kFree;
    r->units = static_cast<uint16_t>(p->units - units);
    p->units = units;
    ++m->free_blocks;
    if (b == m->a_last) m->a_last = rest;
  }
  uint16_t slot = m->next_slot;
  uint16_t word = static_cast<uint16_t>(slot | m->gen);
  if (pool == 0 && word == 0) {
    // Handle 0 means "no block" to every holder of handles: skip it.
    m->gen = kGenStep;
    word = kGenStep;
  }
  p->word = word;
  slots(m)[slot] = unit_of(m, b);
  ++m->used_blocks;
  --m->free_blocks;
  m->used_units = static_cast<uint16_t>(m->used_units + units);
  m->free_units = static_cast<uint16_t>(m->free_units - units);
  if (m->free_blocks == 0)
    m->a_free = 0;
  else if (m->a_free == b)
    m->a_free = free_after(m, b);
  if (m->used_blocks < kSlots)
    advance_slot(m, slot);
  else
    m->next_slot = kFree;
  memset(reinterpret_cast<char*>(p) + kUnit, 0, kUnit * (units - 1u));
  *handle = pool | (static_cast<uint32_t>(word) << 16);
  return 0;
}

char* kx_mem_at(uint32_t handle, uint32_t* size) {
  uint32_t b;
  if (!check(handle, &b)) return nullptr;
  if (size) *size = kUnit * (blk(b)->units - 1u);
  return kx_at<char>(b + kUnit);
}

int kx_mem_free(uint32_t handle) {
  uint32_t b;
  kmem* m = check(handle, &b);
  if (!m) return KX_EINVAL;
  blkhdr* p = blk(b);
  slots(m)[p->word & 0x3FFu] = kFree;
  p->word = kFree;
  if (!m->a_free || m->a_free > b) m->a_free = b;
  --m->used_blocks;
  ++m->free_blocks;
  m->used_units = static_cast<uint16_t>(m->used_units - p->units);
  m->free_units = static_cast<uint16_t>(m->free_units + p->units);
  if (m->next_slot == kFree) advance_slot(m, 0);
  while (b < m->a_last) {
    uint32_t nx = next_blk(b);
    if (blk(nx)->word != kFree) break;
    p->units = static_cast<uint16_t>(p->units + blk(nx)->units);
    memset(blk(nx), 0, sizeof(blkhdr));
    --m->free_blocks;
    if (nx == m->a_last) m->a_last = b;
  }
  return 0;
}

extern "C" {

int kx_alloc_mem(int tid, uint32_t size, uint32_t* handle) {
  kproc* p = kx_task_at(tid, KX_ACTIVE);
  if (!p) return -1;
  if (size > KX_MEM_MAX || !handle) {
    p->err = size > KX_MEM_MAX ? KX_EINVAL : KX_ENULL;
    return -1;
  }
  if (kx_lock(tid) != 0) return -1;
  int e = kx_mem_alloc(size, handle);
  kx_unlock(tid);
  if (e) {
    p->err = static_cast<int16_t>(e);
    return -1;
  }
  return 0;
}

int kx_access_mem(int tid, uint32_t handle, void** addr, uint32_t* size) {
  kproc* p = kx_task_at(tid, KX_ACTIVE);
  if (!p) return -1;
  if (kx_lock(tid) != 0) return -1;
  uint32_t n = 0;
  char* a = kx_mem_at(handle, &n);
  kx_unlock(tid);
  if (!a) {
    p->err = KX_EINVAL;
    return -1;
  }
  if (addr) *addr = a;
  if (size) *size = n;
  return 0;
}

int kx_free_mem(int tid, uint32_t handle) {
  kproc* p = kx_task_at(tid, KX_ACTIVE);
  if (!p) return -1;
  if (kx_lock(tid) != 0) return -1;
  int e = kx_mem_free(handle);
  kx_unlock(tid);
  if (e) {
    p->err = static_cast<int16_t>(e);
    return -1;
  }
  return 0;
}

}  // extern "C"
