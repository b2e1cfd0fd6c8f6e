// Shared heap and type storage.
//
// A heap segment is a segment marked KX_SEG_HEAP and fully used (so text
// carving never takes it). It starts with a heap header (u32 address of its
// segment record, u32 first free block), then blocks back to back to the end
// of the segment. A block is a 20-byte header (u32 heap header, u32 block
// physically before it, u32 previous and next free block, u32 data size) and
// its data. Free blocks form a doubly linked list; free space is kept zero.
//
//   new segment:  [hh][blk: size = segsize - 28 ...................]
//   alloc(n):     [hh][blk n][blk rest - n - 20 ....................]
//
// An allocation of n bytes needs a block of at least n + 20 data bytes; a
// block of exactly n + 20 is taken whole. All of it runs inside the kernel
// critical section (type-table update) or, later, under the database lock.
#include <cstring>

#include "kernel/kx_int.h"
#include "platform/os/kxos.h"

namespace {

#pragma pack(push, 1)
struct heap_hdr {
  uint32_t a_seg;
  uint32_t first_free;
};
struct heap_blk {
  uint32_t heap;
  uint32_t prev_phys;
  uint32_t prev_free;
  uint32_t next_free;
  uint32_t size;
};
#pragma pack(pop)
static_assert(sizeof(heap_hdr) == 8 && sizeof(heap_blk) == 20, "heap records");

constexpr uint32_t kBlk = 20;
constexpr uint32_t kLaterHeapSeg = 2048000;

heap_blk* blk(uint32_t a) { return kx_at<heap_blk>(a); }

// Block physically after b, or 0 at the end of its segment.
uint32_t next_phys(uint32_t b) {
  heap_blk* p = blk(b);
  const kseg* seg = kx_at<kseg>(kx_at<heap_hdr>(p->heap)->a_seg);
  uint64_t n = static_cast<uint64_t>(b) + kBlk + p->size;
  return n + kBlk <= static_cast<uint64_t>(seg->base) + seg->size ? static_cast<uint32_t>(n) : 0;
}

bool is_free(uint32_t b) {
  heap_blk* p = blk(b);
  return kx_at<heap_hdr>(p->heap)->first_free == b || p->prev_free || p->next_free;
}

void unlink_free(uint32_t b) {
  heap_blk* p = blk(b);
  if (p->prev_free)
    blk(p->prev_free)->next_free = p->next_free;
  else
    kx_at<heap_hdr>(p->heap)->first_free = p->next_free;
  if (p->next_free) blk(p->next_free)->prev_free = p->prev_free;
  p->prev_free = p->next_free = 0;
}

}  // namespace

uint32_t kx_heap_alloc(uint32_t n) {
  kgd* h = kx_g.hdr;
  if (!h || kx_g.foreign || n > UINT32_MAX - kBlk) return 0;
  uint32_t best = 0;
  for (uint32_t i = 1; i < h->nsegs; ++i) {
    const kseg* s = &kx_segtab()[i];
    if (!(s->flags & KX_SEG_HEAP) || !s->base) continue;
    for (uint32_t b = kx_at<heap_hdr>(s->base)->first_free; b; b = blk(b)->next_free)
      if (blk(b)->size >= n + kBlk && (!best || blk(b)->size < blk(best)->size)) best = b;
  }
  if (!best) return 0;
  heap_blk* p = blk(best);
  if (p->size > n + kBlk) {
    // Split: the rest becomes a free block that takes this one's list place.
    uint32_t r = best + kBlk + n;
    heap_blk* q = blk(r);
    q->heap = p->heap;
    q->prev_phys = best;
    q->prev_free = p->prev_free;
    q->next_free = p->next_free;
    q->size = p->size - n - kBlk;
    if (q->prev_free)
      blk(q->prev_free)->next_free = r;
    else
      kx_at<heap_hdr>(p->heap)->first_free = r;
    if (q->next_free) blk(q->next_free)->prev_free = r;
    if (uint32_t after = next_phys(r)) blk(after)->prev_phys = r;
    p->prev_free = p->next_free = 0;
    p->size = n;
  } else {
    unlink_free(best);
  }
  return best + kBlk;
}

void kx_heap_free(uint32_t data) {
  if (!data) return;
  uint32_t b = data - kBlk;
  heap_blk* p = blk(b);
  memset(kx_at<char>(data), 0, p->size);
  uint32_t cur = b;
  bool merged = false;
  if (p->prev_phys && is_free(p->prev_phys)) {
    uint32_t prev = p->prev_phys;
    uint32_t after = next_phys(b);
    blk(prev)->size += p->size + kBlk;
    memset(p, 0, kBlk);
    if (after) blk(after)->prev_phys = prev;
    cur = prev;
    merged = true;
  }
  uint32_t nx = next_phys(cur);
  if (nx && is_free(nx)) {
    unlink_free(nx);
    uint32_t after = next_phys(nx);
    blk(cur)->size += blk(nx)->size + kBlk;
    memset(blk(nx), 0, kBlk);
    if (after) blk(after)->prev_phys = cur;
  }
  if (!merged) {
    heap_blk* c = blk(cur);
    heap_hdr* hh = kx_at<heap_hdr>(c->heap);
    c->prev_free = 0;
    c->next_free = hh->first_free;
    if (hh->first_free) blk(hh->first_free)->prev_free = cur;
    hh->first_free = cur;
  }
}

int kx_heap_add_segment(uint32_t needed) {
  kgd* h = kx_g.hdr;
  if (!h || h->nheapsegs >= KX_MAX_HEAPSEGS || needed > UINT32_MAX - 29) return -1;
  uint32_t size = needed + 28;
  if (h->nsegs > 1 && size < kLaterHeapSeg) size = kLaterHeapSeg;
  uint32_t base = kx_add_segment(size);
  if (!base) return -1;
  ++h->nheapsegs;
  kseg* s = &kx_segtab()[h->nsegs - 1];
  s->flags |= KX_SEG_HEAP;
  s->used = s->size;
  s->free = 0;
  heap_hdr* hh = kx_at<heap_hdr>(base);
  hh->a_seg = kx_addr(s);
  hh->first_free = base + 8;
  heap_blk* b = blk(base + 8);
  b->heap = base;
  b->prev_phys = b->prev_free = b->next_free = 0;
  b->size = s->size - 28;
  return 0;
}

int kx_heap_grow(void* field, uint32_t size) {
  uint32_t old;
  memcpy(&old, field, 4);  // fields in shared records need not be aligned
  if (old && blk(old - kBlk)->size >= size) return 0;
  uint32_t p = kx_heap_alloc(size);
  if (!p) return -1;
  if (old) {
    memcpy(kx_at<char>(p), kx_at<char>(old), blk(old - kBlk)->size);
    kx_heap_free(old);
  }
  memcpy(field, &p, 4);
  return 0;
}

uint32_t kx_text_carve(uint32_t n) {
  kgd* h = kx_g.hdr;
  if (!h || kx_g.foreign) return 0;
  kseg* t = kx_segtab();
  for (uint32_t i = 0; i < h->nsegs; ++i) {
    if (t[i].base && t[i].free >= n && n > 0) {
      uint32_t a = t[i].base + t[i].used;
      t[i].used += n;
      t[i].free -= n;
      return a;
    }
  }
  if (n == 0 || h->ntextsegs >= h->max_textsegs) return 0;
  uint32_t base = kx_add_segment(n > 65536 ? n : 65536);
  if (!base) return 0;
  ++h->ntextsegs;
  kseg* s = &t[h->nsegs - 1];
  s->used += n;
  s->free -= n;
  return base;
}

namespace {

// Derives kernel size and area sizes; false for a record of unknown kind or a
// user size that does not fit its kind.
bool derive(ktype* t) {
  switch (t->kind) {
    case KX_KIND_NUMERIC:
      if (t->usize == 0 || (t->usize & 1)) return false;
      t->ksize = t->usize;
      break;
    case KX_KIND_DIGITAL:
      if (t->usize != 2) return false;
      t->ksize = 0;
      break;
    case KX_KIND_MESSAGE:
      if (t->usize != 8) return false;
      t->ksize = 8;
      break;
    case KX_KIND_MAILBOX:
      if (t->usize != 22) return false;
      t->ksize = 20;
      break;
    default:
      return false;
  }
  t->chg_size = static_cast<uint32_t>(t->max) * 8u;
  t->val_size = static_cast<uint32_t>(t->max) * (t->ksize + 4u);
  return true;
}

// One storage pass over the types whose maximum changes; the bytes that did
// not fit, plus 20 for each failed growth.
uint32_t storage_pass(const ktype* types, int n) {
  kgd* h = kx_g.hdr;
  ktype* st = kx_ktype();
  kinst* inst = kx_kinst();
  uint32_t needed = 0, failures = 0;
  auto grow = [&](void* field, uint32_t size) {
    if (kx_heap_grow(field, size) != 0) {
      needed += size;
      ++failures;
    }
  };
  for (int i = 0; i < n; ++i) {
    const ktype* t = &types[i];
    uint32_t stored_max = static_cast<uint32_t>(i) < h->ntypes ? st[i].max : 0;
    if (t->max == stored_max) continue;
    if (!t->local) grow(reinterpret_cast<char*>(&st[i]) + offsetof(ktype, a_values), t->val_size);
    for (uint32_t k = 0; k < h->ninst; ++k) {
      char* pair = kx_at<char>(inst[k].a_storage + 8u * static_cast<uint32_t>(i));
      if (!t->local) {
        uint32_t shared = st[i].a_values;
        memcpy(pair + 4, &shared, 4);
      } else {
        grow(pair + 4, t->val_size);
      }
      grow(pair, t->chg_size);
    }
  }
  return needed + 20u * failures;
}

uint32_t storage_passes(const ktype* types, int n) {
  uint32_t needed = storage_pass(types, n);
  while (needed != 0) {
    uint32_t prev = needed;
    needed = storage_pass(types, n);
    if (needed == prev) break;
  }
  return needed;
}

}  // namespace

int kx_update_types(ktype* types, int n) {
  kgd* h = kx_g.hdr;
  if (!h || kx_g.foreign || !kx_ktype() || !kx_kinst()) return KX_ENOMEM;
  if (int r = kx_crit_enter(-1); r != 0) return kx_crit_error(r);
  int rc = 0;
  ktype* st = kx_ktype();
  uint32_t stored = h->ntypes;
  if (n < 0 || static_cast<uint32_t>(n) < stored || n >= KX_MAX_TYPES || (n > 0 && !types)) {
    rc = KX_ETYPES;
  } else {
    bool grows = false;
    for (uint32_t i = 0; i < stored && !rc; ++i) {
      const ktype* t = &types[i];
      if (t->kind != st[i].kind || t->usize != st[i].usize || t->ltype != st[i].ltype ||
          memcmp(t->name, st[i].name, 16) != 0 || t->max < st[i].max)
        rc = KX_ETYPES;
      else if (t->max > st[i].max)
        grows = true;
    }
    if (!rc && static_cast<uint32_t>(n) == stored && !grows) rc = KX_ENOADJUST;
  }
  for (int i = 0; i < n && !rc; ++i)
    if (!derive(&types[i])) rc = KX_EBADTAG;
  if (!rc) {
    uint32_t needed = storage_passes(types, n);
    if (needed && h->nsegs > 1) {
      if (kx_heap_add_segment(0) != 0)
        rc = KX_ENOMEM;
      else
        needed = storage_passes(types, n);
    }
    if (!rc && needed) {
      if (kx_heap_add_segment(needed) != 0 || storage_passes(types, n) != 0) rc = KX_ENOMEM;
    }
  }
  if (!rc) {
    for (int i = 0; i < n; ++i) {
      ktype* s = &st[i];
      const ktype* t = &types[i];
      if (static_cast<uint32_t>(i) >= stored) {
        s->kind = t->kind;
        s->usize = t->usize;
        s->ksize = t->ksize;
        s->ltype = t->ltype;
        s->local = t->local;
        memcpy(s->name, t->name, 16);
      }
      s->max = t->max;
      s->chg_size = t->chg_size;
      s->val_size = t->val_size;
    }
    h->ntypes = static_cast<uint32_t>(n);
  }
  kx_crit_leave(-1);
  return rc;
}
