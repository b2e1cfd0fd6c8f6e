// Shared-memory block allocator: block sizes in units, handles that go stale
// after a free and after their slot is reused, compaction that moves blocks
// but keeps their handles, pools added up to the maximum, and handle 0 never
// issued.
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kx_int.h"
#include "kernel/tests/plant_test.h"
#include "testing/kxtest.h"

namespace {

struct Pools : PlantTest {
  void open(int mpools) {
    ktype types[6];
    plant_types(types);
    mgr = plant_open_control(types, 6, static_cast<unsigned>(mpools), {"overseer"});
    ASSERT_EQ(mgr, 0);
  }
  // The pool record's fields, copied out of the packed record.
  struct stats {
    uint32_t a_free, a_last;
    int unit, nslots, next_slot, used_blocks, free_blocks, used_units, free_units;
  };
  stats pool(int i) {
    const kmem* m = &static_cast<kmem*>(kx_hdr_table(kx_g.hdr->a_kmem, sizeof(kmem) * kx_g.hdr->max_mems))[i];
    return {m->a_free, m->a_last, m->unit, m->nslots, m->next_slot, m->used_blocks, m->free_blocks, m->used_units,
            m->free_units};
  }
  uint32_t alloc(uint32_t size) {
    uint32_t h = 0;
    EXPECT_EQ(kx_alloc_mem(mgr, size, &h), 0) << size;
    EXPECT_NE(h, 0u);
    return h;
  }
  char* at(uint32_t h, uint32_t* size = nullptr) {
    void* a = nullptr;
    if (kx_access_mem(mgr, h, &a, size) != 0) return nullptr;
    return static_cast<char*>(a);
  }
};

TEST_F(Pools, SizesTakeWholeUnitsPlusAHeader) {
  open(2);
  EXPECT_EQ(uint32_t{kx_g.hdr->nmems}, 0u);  // pools come on demand
  const struct {
    uint32_t size, data;
  } cases[] = {{0, 0}, {1, 16}, {16, 16}, {17, 32}, {1000, 1008}};
  uint16_t units = 0;
  for (const auto& c : cases) {
    uint32_t h = alloc(c.size), n = 99;
    ASSERT_NE(at(h, &n), nullptr);
    EXPECT_EQ(n, c.data) << c.size;
    units = static_cast<uint16_t>(units + c.data / 16 + 1);
  }
  stats m = pool(0);
  EXPECT_EQ(m.unit, 16);
  EXPECT_EQ(m.nslots, 1000);
  EXPECT_EQ(m.used_blocks, 5);
  EXPECT_EQ(m.used_units, units);
  EXPECT_EQ(m.free_units, 3969 - units);
  EXPECT_EQ(m.free_blocks, 1);

  // The largest block needs a whole empty pool: the second one.
  uint32_t big = alloc(KX_MEM_MAX), n = 0;
  EXPECT_EQ(big & 0xFFFF, 1u);
  ASSERT_NE(at(big, &n), nullptr);
  EXPECT_EQ(n, static_cast<uint32_t>(KX_MEM_MAX));
  EXPECT_EQ(pool(1).free_units, 0);
  EXPECT_EQ(pool(1).free_blocks, 0);
  EXPECT_EQ(pool(1).a_free, 0u);

  uint32_t h = 5;
  EXPECT_EQ(kx_alloc_mem(mgr, KX_MEM_MAX + 1, &h), -1);
  EXPECT_EQ(kx_errno(mgr), KX_EINVAL);
  EXPECT_EQ(h, 5u);
  EXPECT_EQ(kx_alloc_mem(mgr, 1, nullptr), -1);
  EXPECT_EQ(kx_errno(mgr), KX_ENULL);
  // Both pools are taken and no third may be added.
  EXPECT_EQ(kx_alloc_mem(mgr, 63000, &h), -1);
  EXPECT_EQ(kx_errno(mgr), KX_ENOMEM);
  ASSERT_EQ(kx_free_mem(mgr, big), 0);
  EXPECT_EQ(kx_alloc_mem(mgr, 63000, &h), 0);
}

TEST_F(Pools, NoPoolsMeansNoBlocks) {
  open(0);
  uint32_t h = 0;
  EXPECT_EQ(kx_alloc_mem(mgr, 0, &h), -1);
  EXPECT_EQ(kx_errno(mgr), KX_ENOMEM);
}

TEST_F(Pools, StaleHandlesFailAndChangeNothing) {
  open(1);
  uint32_t a = alloc(40);
  memset(at(a), 'a', 40);
  ASSERT_EQ(kx_free_mem(mgr, a), 0);
  EXPECT_EQ(at(a), nullptr);
  EXPECT_EQ(kx_errno(mgr), KX_EINVAL);
  EXPECT_EQ(kx_free_mem(mgr, a), -1);
  EXPECT_EQ(kx_errno(mgr), KX_EINVAL);
  // A handle of a pool that does not exist, a slot number past the table,
  // and 0 are never valid.
  for (uint32_t bad : {0u, a | 5u, (a & 0xFFFF0000u) | 0x03FF0000u})
    EXPECT_EQ(kx_free_mem(mgr, bad), -1) << std::hex << bad;

  // Reuse of the slot: held blocks walk the next-slot number round the
  // table until it comes back to the freed slot under a new generation.
  uint16_t slot = static_cast<uint16_t>((a >> 16) & 0x3FF);
  std::vector<uint32_t> held;
  uint32_t again = 0;
  for (int i = 0; i < 1000 && !again; ++i) {
    uint32_t h = alloc(0);
    if (((h >> 16) & 0x3FF) == slot)
      again = h;
    else
      held.push_back(h);
  }
  ASSERT_NE(again, 0u);
  EXPECT_NE(again, a);
  EXPECT_EQ(at(a), nullptr);
  EXPECT_EQ(kx_free_mem(mgr, a), -1);
  EXPECT_NE(at(again), nullptr);  // the stale free changed nothing
  for (uint32_t h : held) ASSERT_EQ(kx_free_mem(mgr, h), 0);

  // A reused block starts zeroed.
  uint32_t b = alloc(40);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(at(b)[i], 0) << i;
}

TEST_F(Pools, CompactionMovesBlocksButKeepsHandles) {
  open(1);
  uint32_t a = alloc(100);            // 8 units
  uint32_t b = alloc(1875 * 16);      // 1876 units
  uint32_t c = alloc(1999 * 16);      // 2000 units, 85 left at the top
  memset(at(a), 'A', 100);
  memset(at(c), 'C', 1999 * 16);
  char* a_before = at(a);
  char* c_before = at(c);
  ASSERT_EQ(kx_free_mem(mgr, b), 0);
  EXPECT_EQ(pool(0).free_blocks, 2);
  // Larger than either gap, smaller than both together.
  uint32_t d = alloc(1899 * 16);
  char* c_after = at(c);
  EXPECT_EQ(c_after, c_before - 1876 * 16);
  EXPECT_EQ(at(a), a_before);  // below the gap: stays
  for (int i = 0; i < 1999 * 16; ++i) ASSERT_EQ(c_after[i], 'C') << i;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(at(a)[i], 'A') << i;
  EXPECT_EQ(at(d), c_after + 1999 * 16 + 16);
  EXPECT_EQ(pool(0).free_blocks, 1);
  EXPECT_EQ(pool(0).free_units, 3969 - 8 - 2000 - 1900);
  EXPECT_EQ(pool(0).a_free, pool(0).a_last);
}

TEST_F(Pools, AThousandHandlesFillAPool) {
  open(2);
  std::set<uint32_t> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(alloc(0));
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(pool(0).next_slot, 0xFFFF);
  EXPECT_EQ(alloc(0) & 0xFFFF, 1u);  // units remain, handles do not
  ASSERT_EQ(kx_free_mem(mgr, *seen.rbegin()), 0);
  EXPECT_NE(pool(0).next_slot, 0xFFFF);
  EXPECT_EQ(alloc(0) & 0xFFFF, 0u);
}

TEST_F(Pools, HandleZeroIsNeverIssued) {
  open(1);
  // Slot 0 comes round again every 1000 allocations while the generation
  // advances by one per allocation: over 64 rounds every generation meets it.
  for (int i = 0; i < 64 * 1000 + 1; ++i) {
    uint32_t h = 0;
    ASSERT_EQ(kx_alloc_mem(mgr, 0, &h), 0);
    ASSERT_NE(h, 0u) << i;
    ASSERT_EQ(kx_free_mem(mgr, h), 0);
  }
  EXPECT_EQ(kx_free_mem(mgr, 0), -1);
}

}  // namespace
