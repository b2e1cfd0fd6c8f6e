// Stored tag lists: lists handed from task to task through memory blocks,
// their size limits, reads and change reads over them, the signal that
// announces them, a wait on a stored list woken by another process's write,
// and blocks that never pile up over restarts of the slot.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kx_int.h"
#include "kernel/tests/plant_test.h"
#include "testing/kxtest.h"

namespace {

struct Lists : PlantTest {
  kproc tpl[KX_NSLOTS];
  void SetUp() override {
    ktype types[6];
    plant_types(types);
    plant_slots(tpl, {"overseer", "reader", "waiter"});
    mgr = plant_open(types, 6, 4, tpl);
    ASSERT_EQ(mgr, 0);
  }
  // Blocks in use over every pool.
  unsigned blocks() {
    unsigned n = 0;
    for (int i = 0; i < kx_get_nmems(); ++i) {
      kmem m;
      EXPECT_EQ(kx_get_mem(i, &m), 0);
      n += m.used_blocks;
    }
    return n;
  }
};

TEST_F(Lists, LengthsUpToTheLargestBlockAreStored) {
  int reader = reg("reader");
  ASSERT_GT(reader, 0);
  std::vector<uint32_t> ids(16384);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = tag(ANA, static_cast<int>(i % 20));
  struct {
    int count;
    int rc, err;
  } cases[] = {{15872, 0, 0}, {15873, -1, KX_EINVAL}, {16383, -1, KX_EINVAL}, {16384, -1, KX_ENOMEM}, {3, 0, 0}};
  uint32_t stored = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(kx_set_tag_list(mgr, "reader", ids.data(), c.count), c.rc) << c.count;
    if (c.rc) {
      EXPECT_EQ(kx_errno(mgr), c.err) << c.count;
    }
    if (!c.rc) stored = static_cast<uint32_t>(c.count);
    // A failed call leaves the old list in place.
    uint32_t n = 0;
    EXPECT_EQ(kx_get_tag_list(reader, nullptr, 0, &n), -1);
    EXPECT_EQ(n, stored);
  }
  EXPECT_EQ(blocks(), 1u);  // every replaced list gave its block back
}

TEST_F(Lists, ReadsOfTheStoredListCheckTheirArguments) {
  int reader = reg("reader");
  ASSERT_GT(reader, 0);
  uint32_t n = 99, buf[8];
  EXPECT_EQ(kx_get_tag_list(reader, buf, 8, &n), -1);
  EXPECT_EQ(kx_errno(reader), KX_ENOLIST);
  EXPECT_EQ(n, 0u);
  uint32_t ids[6] = {tag(ANA, 0), tag(ANA, 1), tag(DIG, 2), tag(LNG, 3), tag(FLT, 4), tag(MSG, 1)};
  ASSERT_EQ(kx_set_tag_list(mgr, "reader", ids, 6), 0);
  struct {
    uint32_t* buf;
    int cap;
    int rc, err;
  } cases[] = {{buf, 5, -1, KX_ENOMEM}, {nullptr, 8, -1, KX_ENULL}, {buf, 6, 0, 0}};
  for (const auto& c : cases) {
    n = 0;
    EXPECT_EQ(kx_get_tag_list(reader, c.buf, c.cap, &n), c.rc) << c.cap;
    EXPECT_EQ(n, 6u);
    if (c.rc) {
      EXPECT_EQ(kx_errno(reader), c.err);
    }
  }
  EXPECT_EQ(memcmp(buf, ids, sizeof ids), 0);
  EXPECT_EQ(kx_get_tag_list(reader, buf, 8, nullptr), -1);
  EXPECT_EQ(kx_errno(reader), KX_ENULL);

  // Targets: unknown names, configured but inactive slots.
  EXPECT_EQ(kx_set_tag_list(mgr, "nobody", ids, 1), -1);
  EXPECT_EQ(kx_errno(mgr), KX_ENOTARGET);
  EXPECT_EQ(kx_set_tag_list(mgr, "waiter", ids, 1), -1);
  EXPECT_EQ(kx_errno(mgr), KX_ENOTASK);
  EXPECT_EQ(kx_set_tag_list(mgr, nullptr, ids, 1), -1);
  EXPECT_EQ(kx_errno(mgr), KX_ENULL);
  EXPECT_EQ(kx_set_tag_list(mgr, "reader", nullptr, 1), -1);
  EXPECT_EQ(kx_errno(mgr), KX_ENULL);
}

TEST_F(Lists, ChangeReadsFollowTheStoredListAndAnEmptyListStillSignals) {
  int reader = reg("reader");
  ASSERT_GT(reader, 0);
  ASSERT_EQ(kx_hold_sig(reader, KX_SIG_TAGLIST, 0), 1);
  uint32_t ids[3] = {tag(ANA, 5), tag(ANA, 99), tag(ANA, 7)};  // a bad index in the middle
  ASSERT_EQ(kx_set_tag_list(mgr, "reader", ids, 3), 0);
  EXPECT_EQ(kx_recv_sig(reader), KX_SIG_TAGLIST);

  uint32_t tagout = 0, index = 5;
  int16_t v = -1;
  EXPECT_EQ(kx_change_read_tag_list(reader, &tagout, &index, &v), -1);
  EXPECT_EQ(kx_errno(reader), KX_EBADTAG);  // nothing changed; the bad index was met
  int16_t val = 321;
  ASSERT_EQ(kx_write(mgr, &ids[2], 1, &val), 0);
  ASSERT_EQ(kx_clear_chng(reader, ids, 1), 0);
  EXPECT_EQ(kx_change_read_tag_list(reader, &tagout, &index, &v), 0);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(tagout, ids[2]);
  EXPECT_EQ(v, 321);
  EXPECT_EQ(kx_change_read_tag_list(reader, &tagout, &index, nullptr), -1);
  EXPECT_EQ(kx_errno(reader), KX_ENULL);

  ASSERT_EQ(kx_set_tag_list(mgr, "reader", nullptr, 0), 0);
  EXPECT_EQ(kx_recv_sig(reader), KX_SIG_TAGLIST);
  EXPECT_EQ(kx_change_read_tag_list(reader, &tagout, &index, &v), -1);
  EXPECT_EQ(kx_errno(reader), KX_ENOLIST);
  index = 0;
  EXPECT_EQ(kx_change_wait_tag_list(reader, &tagout, &index, &v), -1);
  EXPECT_EQ(kx_errno(reader), KX_ENOLIST);
  EXPECT_EQ(blocks(), 0u);
}

// A stores a list for B in another process; B, told by signal 2, waits on
// the list and wakes with A's later write.
TEST_F(Lists, AnotherProcessWaitsOnItsStoredListAndWakesWithTheWrite) {
  kxt::Child b({KX_HELPER_KX_LISTER, "list", "waiter", "1"}, kControlEnv);
  int bt = tid_of(b);
  ASSERT_GT(bt, 0);
  ASSERT_TRUE(b.wait_line("waiting"));
  uint32_t ids[3] = {tag(ANA, 10), tag(ANA, 11), tag(ANA, 12)};
  ASSERT_EQ(kx_set_tag_list(mgr, "waiter", ids, 3), 0);
  ASSERT_TRUE(b.wait_line("list"));
  EXPECT_NE(b.output().find("signal 2\n"), std::string::npos) << b.output();
  EXPECT_NE(b.output().find("list 0 3 " + std::to_string(ids[0])), std::string::npos) << b.output();
  ASSERT_TRUE(queued(bt, 2));
  int16_t v = 77;
  ASSERT_EQ(kx_write(mgr, &ids[2], 1, &v), 0);
  ASSERT_TRUE(b.wait_line("changed"));
  // The wait succeeds and leaves the error number as it was before it: 34,
  // from the wait that the signal ended.
  EXPECT_NE(b.output().find("changed 0 34 2 " + std::to_string(ids[2]) + " 77"), std::string::npos) << b.output();
  auto st = b.wait();
  EXPECT_TRUE(st.exited && st.code == 0);
}

// The wait looks at the tags from its start index only: a change of an
// earlier tag wakes it, and it ends with error 11.
TEST_F(Lists, AWaitFromIndexTwoIsNotAnsweredByTagZero) {
  uint32_t ids[3] = {tag(ANA, 13), tag(ANA, 14), tag(ANA, 15)};
  kxt::Child b({KX_HELPER_KX_LISTER, "list", "waiter", "2"}, kControlEnv);
  int bt = tid_of(b);
  ASSERT_GT(bt, 0);
  ASSERT_TRUE(b.wait_line("waiting"));
  ASSERT_EQ(kx_set_tag_list(mgr, "waiter", ids, 3), 0);
  ASSERT_TRUE(b.wait_line("list"));
  ASSERT_TRUE(queued(bt, 2));
  int16_t v = 5;
  ASSERT_EQ(kx_write(mgr, &ids[0], 1, &v), 0);
  ASSERT_TRUE(b.wait_line("changed"));
  EXPECT_NE(b.output().find("changed -1 11 "), std::string::npos) << b.output();
  auto st = b.wait();
  EXPECT_TRUE(st.exited && st.code == 0);
}

// Every way a slot starts afresh gives its old list's block back: pools do
// not fill however often a task restarts.
TEST_F(Lists, RestartsOfTheSlotNeverPileUpBlocks) {
  uint32_t ids[4] = {tag(ANA, 1), tag(ANA, 2), tag(ANA, 3), tag(ANA, 4)};
  int reader = reg("reader");
  ASSERT_GT(reader, 0);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(kx_set_tag_list(mgr, "reader", ids, 4), 0);
    ASSERT_EQ(kx_proc_exit(reader), 0);
    ASSERT_EQ(reg("reader"), reader);
    uint32_t n = 9;
    ASSERT_EQ(kx_get_tag_list(reader, nullptr, 0, &n), -1);
    ASSERT_EQ(n, 0u);  // registration starts without a list
  }
  EXPECT_EQ(blocks(), 0u);

  // A registration while this process holds the lock under another task
  // frees the block without waiting for itself.
  ASSERT_EQ(kx_set_tag_list(mgr, "reader", ids, 4), 0);
  ASSERT_EQ(kx_proc_exit(reader), 0);
  ASSERT_EQ(kx_lock(mgr), 0);
  ASSERT_EQ(reg("reader"), reader);
  EXPECT_EQ(blocks(), 0u);
  ASSERT_EQ(kx_unlock(mgr), 0);

  // kx_set_proc of an inactive slot drops its list; the slot's next
  // registration frees the block.
  ASSERT_EQ(kx_set_tag_list(mgr, "reader", ids, 4), 0);
  ASSERT_EQ(kx_proc_exit(reader), 0);
  for (int i = 0; i < 50; ++i) {
    kproc t = tpl[1];
    ASSERT_EQ(kx_set_proc(reader, &t), 0);
    EXPECT_LE(blocks(), 1u);
  }
  ASSERT_EQ(reg("reader"), reader);
  EXPECT_EQ(blocks(), 0u);

  // An instance attached again keeps at most the one block per slot until
  // the slot registers.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(kx_init_app("PLANT", "PANEL", "desk", tpl), 1);
    int panel = kx_proc_init_app("reader", "test", "PLANT", "PANEL", "desk");
    ASSERT_EQ(panel, 0x101);
    EXPECT_LE(blocks(), 1u);
    ASSERT_EQ(kx_set_tag_list(panel, "reader", ids, 4), 0);
    ASSERT_EQ(kx_exit_app(panel), 0);
  }
  EXPECT_EQ(blocks(), 1u);
}

}  // namespace
