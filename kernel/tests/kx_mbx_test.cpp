// Mailboxes: size limits, takes that cut or keep order, queries that take
// nothing, owners (who alone take, get the arrival signal wherever they live,
// and lose ownership when they unregister or die), mailbox tags in the list
// calls, the reset of local mailboxes, and a request and reply between two
// processes in different instances.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kx_int.h"
#include "kernel/tests/plant_test.h"
#include "testing/kxtest.h"

namespace {

enum { LMBX = 6 };
const std::vector<std::string> kPanelEnv = {"KXNAME=PLANT", "KXDOMAIN=PANEL", "KXUSER=op2"};

struct Mbx : PlantTest {
  void SetUp() override {
    ktype types[7];
    plant_types(types);
    types[6] = type_rec(KX_KIND_MAILBOX, 3, 22, KX_LT_MAILBOX, 1, "LOCALMBX");
    mgr = plant_open_control(types, 7, 4, {"overseer", "reader", "other", "asker"});
    ASSERT_EQ(mgr, 0);
  }
  // Sends `len` bytes of `c` with header id `id`.
  int send(int tid, uint32_t t, int len, char c, uint8_t id = 0) {
    std::string text(static_cast<size_t>(len), c);
    kx_mbxdesc d = {text.data(), 0, static_cast<uint16_t>(len), {0}};
    d.hdr[0] = id;
    d.hdr[13] = 0xEE;
    return kx_write_mbx(tid, t, &d);
  }
  uint32_t count(int tid, uint32_t t) {
    uint32_t n = 9999;
    EXPECT_EQ(kx_count_mbx(tid, t, &n), 0);
    return n;
  }
  // Blocks in use in the first pool (read out of the packed pool record).
  int blocks_in_use() {
    return static_cast<kmem*>(kx_hdr_table(kx_g.hdr->a_kmem, sizeof(kmem) * kx_g.hdr->max_mems))->used_blocks;
  }
  bool changed(int tid, uint32_t id) {
    uint16_t f = 9;
    EXPECT_EQ(kx_test_chng(tid, &id, 1, &f), 0);
    return f == 1;
  }
};

TEST_F(Mbx, SizeLimitCountsTextPlusThirtyBytes) {
  // The tag's own limit, or the database default when the tag has none.
  const struct {
    uint16_t own, dflt;
  } cases[] = {{1, 0}, {0, 1}, {1, 7}};
  for (const auto& c : cases) {
    uint32_t t = tag(MBX, 0);
    uint16_t lim = c.own, d = c.dflt, back = 99;
    ASSERT_EQ(kx_limit_mbx(mgr, 1, &t, 1, &lim), 0);
    ASSERT_EQ(kx_limit_mbx_default(1, &d), 0);
    ASSERT_EQ(kx_limit_mbx(mgr, 0, &t, 1, &back), 0);
    EXPECT_EQ(back, c.own);
    ASSERT_EQ(kx_limit_mbx_default(0, &back), 0);
    EXPECT_EQ(back, c.dflt);
    EXPECT_EQ(send(mgr, t, 500, 'a'), 0);  // 530
    EXPECT_EQ(send(mgr, t, 464, 'b'), 0);  // 494: 1024 queued
    EXPECT_EQ(send(mgr, t, 0, 'c'), -1);
    EXPECT_EQ(kx_errno(mgr), KX_EMBXFULL);
    EXPECT_EQ(count(mgr, t), 2u);
    kx_mbxdesc out = {nullptr, 0, 0, {0}};
    ASSERT_EQ(kx_read_mbx(mgr, t, &out, 0), 0);
    EXPECT_EQ(send(mgr, t, 0, 'c'), 0);  // room again
    while (count(mgr, t) > 0) ASSERT_EQ(kx_read_mbx(mgr, t, &out, 0), 0);
  }
  uint16_t none = 0;
  ASSERT_EQ(kx_limit_mbx_default(1, &none), 0);
  EXPECT_EQ(kx_limit_mbx_default(0, nullptr), -1);
  // The limit calls: a count of 0 does nothing; tags are done up to the first bad one.
  uint32_t tags[3] = {tag(MBX, 0), tag(ANA, 0), tag(MBX, 1)};
  uint16_t lims[3] = {5, 6, 7};
  EXPECT_EQ(kx_limit_mbx(mgr, 1, nullptr, 0, nullptr), 0);
  EXPECT_EQ(kx_limit_mbx(mgr, 1, tags, 3, lims), -1);
  EXPECT_EQ(kx_errno(mgr), KX_ENOTMBX);
  uint16_t got[2] = {0, 0};
  uint32_t both[2] = {tag(MBX, 0), tag(MBX, 1)};
  ASSERT_EQ(kx_limit_mbx(mgr, 0, both, 2, got), 0);
  EXPECT_EQ(got[0], 5);
  EXPECT_EQ(got[1], 0);
  EXPECT_EQ(kx_limit_mbx(mgr, 1, both, 2, nullptr), -1);
  EXPECT_EQ(kx_errno(mgr), KX_ENULL);
  // A message larger than any block is refused with the allocator's error.
  std::string huge(65000, 'h');
  kx_mbxdesc big = {huge.data(), 0, 65000, {0}};
  EXPECT_EQ(kx_write_mbx(mgr, tag(MBX, 1), &big), -1);
  EXPECT_EQ(kx_errno(mgr), KX_EINVAL);
}

TEST_F(Mbx, TakesCutCopyHeadersAndFreeTheirBlocks) {
  uint32_t t = tag(MBX, 0);
  ASSERT_EQ(send(mgr, t, 100, 'x', 7), 0);
  ASSERT_EQ(blocks_in_use(), 1);
  char buf[64];
  memset(buf, '-', sizeof buf);
  kx_mbxdesc d = {buf, 40, 0, {0}};
  ASSERT_EQ(kx_read_mbx(mgr, t, &d, 0), 0);
  EXPECT_EQ(d.len, 40);
  EXPECT_EQ(d.cap, 40);
  EXPECT_EQ(d.text, buf);
  EXPECT_EQ(d.hdr[0], 7);
  EXPECT_EQ(d.hdr[13], 0xEE);
  EXPECT_EQ(std::string(buf, 41), std::string(40, 'x') + "-");  // no NUL added
  EXPECT_EQ(count(mgr, t), 0u);  // the rest is gone with it
  EXPECT_EQ(blocks_in_use(), 0);

  // A null text address takes only the header; one written with a null
  // text address and a length is a message of length 0.
  kx_mbxdesc w = {nullptr, 0, 12, {0}};
  w.hdr[5] = 5;
  ASSERT_EQ(kx_write_mbx(mgr, t, &w), 0);
  ASSERT_EQ(send(mgr, t, 20, 'y', 8), 0);
  kx_mbxdesc q[2];
  memset(q, 0, sizeof q);
  uint32_t n = 0;
  ASSERT_EQ(kx_query_mbx(mgr, t, q, 0, 2, &n), 0);
  kx_mbxdesc first = q[0];
  EXPECT_EQ(first.len, 0);
  EXPECT_EQ(first.hdr[5], 5);
  kx_mbxdesc h = {nullptr, 50, 9, {0}};
  ASSERT_EQ(kx_read_mbx(mgr, t, &h, 1), 0);
  EXPECT_EQ(h.len, 0);
  EXPECT_EQ(h.hdr[0], 8);
  EXPECT_EQ(count(mgr, t), 1u);
}

TEST_F(Mbx, QueriesTakeNothingAndTakesKeepOrder) {
  int rd = reg("reader");
  ASSERT_EQ(rd, 1);
  uint32_t t = tag(MBX, 1);
  for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(send(mgr, t, 10 + i, static_cast<char>('a' + i), i), 0);
  char mine[4];
  kx_mbxdesc q[10];
  for (auto& d : q) d = {mine, 77, 0, {0}};
  uint32_t n = 0;
  ASSERT_EQ(kx_query_mbx(rd, t, q, 1, 10, &n), 0);
  ASSERT_EQ(n, 2u);
  for (uint32_t i = 0; i < 3; ++i) {
    kx_mbxdesc e = q[i];  // array elements are not aligned: look at a copy
    EXPECT_EQ(e.text, mine);
    if (i == 2) {
      EXPECT_EQ(e.cap, 77);  // past the copied ones: untouched
      break;
    }
    EXPECT_EQ(e.cap, 0);
    EXPECT_EQ(e.len, 11 + i);
    EXPECT_EQ(e.hdr[0], 1 + i);
  }
  ASSERT_EQ(kx_query_mbx(rd, t, q, 0, 0, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(kx_query_mbx(rd, t, q, 3, 1, &n), -1);
  EXPECT_EQ(kx_errno(rd), KX_EMBXEMPTY);
  EXPECT_EQ(count(rd, t), 3u);

  // Taking the middle one keeps the others in order.
  char buf[32];
  kx_mbxdesc d = {buf, sizeof buf, 0, {0}};
  ASSERT_EQ(kx_read_mbx(rd, t, &d, 1), 0);
  EXPECT_EQ(d.hdr[0], 1);
  EXPECT_EQ(kx_read_mbx(rd, t, &d, 2), -1);
  EXPECT_EQ(kx_errno(rd), KX_EMBXEMPTY);
  ASSERT_EQ(kx_read_mbx(rd, t, &d, 1), 0);
  EXPECT_EQ(d.hdr[0], 2);
  EXPECT_TRUE(changed(rd, t));
  EXPECT_TRUE(changed(mgr, t));
  ASSERT_EQ(send(mgr, t, 1, 'z', 3), 0);  // appended behind the last one left
  ASSERT_EQ(kx_read_mbx(rd, t, &d, 0), 0);
  EXPECT_EQ(d.hdr[0], 0);
  EXPECT_TRUE(changed(rd, t));
  // The last take clears every slot's changed bit.
  ASSERT_EQ(kx_read_mbx(rd, t, &d, 0), 0);
  EXPECT_EQ(d.hdr[0], 3);
  EXPECT_FALSE(changed(rd, t));
  EXPECT_FALSE(changed(mgr, t));
  EXPECT_EQ(blocks_in_use(), 0);
}

TEST_F(Mbx, ArgumentErrors) {
  kx_mbxdesc d = {nullptr, 0, 0, {0}};
  uint32_t n;
  const struct {
    std::function<int()> call;
    int err;
  } cases[] = {
      {[&] { return kx_read_mbx(mgr, tag(ANA, 0), &d, 0); }, KX_ENOTMBX},
      {[&] { return kx_read_mbx(mgr, tag(MBX, 2), &d, 0); }, KX_EBADTAG},
      {[&] { return kx_read_mbx(mgr, tag(40, 0), &d, 0); }, KX_EBADTAG},
      {[&] { return kx_read_mbx(mgr, tag(MBX, 0), nullptr, 0); }, KX_ENULL},
      {[&] { return kx_read_mbx(mgr, tag(MBX, 0), &d, 0); }, KX_EMBXEMPTY},
      {[&] { return kx_write_mbx(mgr, tag(ANA, 0), &d); }, KX_ENOTMBX},
      {[&] { return kx_count_mbx(mgr, tag(MBX, 0), nullptr); }, KX_ENULL},
      {[&] { return kx_query_mbx(mgr, tag(MBX, 0), nullptr, 0, 1, &n); }, KX_ENULL},
      {[&] { return kx_query_mbx(mgr, tag(MBX, 0), &d, 0, 1, &n); }, KX_EMBXEMPTY},
      {[&] { return kx_write_app_mbx(mgr, 0x0300, tag(MBX, 0), &d); }, KX_ENOAPP},
      {[&] { return kx_read_app_mbx(mgr, 0x0300, tag(MBX, 0), &d, 0); }, KX_ENOAPP},
      {[&] { return kx_set_owner_mbx(mgr, tag(ANA, 0), 1); }, KX_ENOTMBX},
  };
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), -1) << i;
    EXPECT_EQ(kx_errno(mgr), c.err) << i;
    ++i;
  }
  EXPECT_EQ(kx_count_mbx(0x0005, tag(MBX, 0), &n), -1);  // caller not active
}

TEST_F(Mbx, OwnerAloneTakesAndIsSignalled) {
  int rd = reg("reader"), ot = reg("other");
  ASSERT_EQ(rd, 1);
  ASSERT_EQ(ot, 2);
  uint32_t t = tag(MBX, 0);
  ASSERT_EQ(kx_hold_sig(rd, KX_SIG_MBX, 0), 1);
  ASSERT_EQ(kx_set_owner_mbx(rd, t, 1), 0);
  ASSERT_EQ(kx_set_owner_mbx(rd, t, 1), 0);  // again: still its own
  EXPECT_EQ(kx_set_owner_mbx(ot, t, 1), -1);
  EXPECT_EQ(kx_errno(ot), KX_EMBXOWNER);
  ASSERT_EQ(send(ot, t, 4, 'o'), 0);
  EXPECT_EQ(kx_recv_sig(rd), KX_SIG_MBX);
  EXPECT_EQ(kx_recv_sig(ot), -1);
  EXPECT_EQ(count(ot, t), 1u);
  uint32_t n = 0;
  kx_mbxdesc q = {nullptr, 0, 0, {0}};
  EXPECT_EQ(kx_query_mbx(ot, t, &q, 0, 1, &n), 0);
  EXPECT_EQ(kx_read_mbx(ot, t, &q, 0), -1);
  EXPECT_EQ(kx_errno(ot), KX_EMBXOWNER);
  EXPECT_EQ(kx_set_owner_mbx(ot, t, 0), -1);  // nor may it release it
  // The list read is refused the same way.
  EXPECT_EQ(kx_read(ot, &t, 1, &q), -1);
  EXPECT_EQ(kx_errno(ot), KX_EMBXOWNER);
  ASSERT_EQ(kx_set_owner_mbx(rd, t, 0), 0);
  EXPECT_EQ(kx_read_mbx(ot, t, &q, 0), 0);
  ASSERT_EQ(send(ot, t, 4, 'o'), 0);
  EXPECT_EQ(kx_recv_sig(rd), -1);  // no owner, no signal
}

TEST_F(Mbx, OwnershipEndsWithTheOwner) {
  uint32_t t = tag(MBX, 1);
  kx_mbxdesc d = {nullptr, 0, 0, {0}};
  // An orderly exit.
  int ot = reg("other");
  ASSERT_EQ(kx_set_owner_mbx(ot, t, 1), 0);
  ASSERT_EQ(kx_proc_exit(ot), 0);
  ASSERT_EQ(reg("other"), ot);
  ASSERT_EQ(kx_hold_sig(ot, KX_SIG_MBX, 0), 1);
  ASSERT_EQ(send(mgr, t, 3, 'm'), 0);
  EXPECT_EQ(kx_recv_sig(ot), -1);  // the new task of the slot owns nothing
  EXPECT_EQ(kx_read_mbx(mgr, t, &d, 0), 0);
  ASSERT_EQ(kx_proc_exit(ot), 0);

  // A process that dies owning the mailbox: the next registration of its
  // name cleans up after it, and the mailbox is free to claim.
  kxt::Child c({KX_HELPER_KX_MAILER, "own", "other", std::to_string(t)}, kControlEnv);
  ASSERT_EQ(tid_of(c), ot);
  ASSERT_TRUE(c.wait_line("owned 0"));
  ASSERT_EQ(send(mgr, t, 3, 'm'), 0);
  EXPECT_EQ(kx_read_mbx(mgr, t, &d, 0), -1);
  EXPECT_EQ(kx_errno(mgr), KX_EMBXOWNER);
  c.kill(SIGKILL);
  EXPECT_TRUE(c.wait().signal == SIGKILL);
  ASSERT_EQ(reg("other"), ot);
  EXPECT_EQ(kx_read_mbx(mgr, t, &d, 0), 0);
  EXPECT_EQ(kx_set_owner_mbx(mgr, t, 1), 0);
}

// The first message allocates a pool, a new segment, in the writer's
// process; the writer leaves before anyone else mapped it. The segment stays
// part of the database: the reader maps it and takes the message, and the
// last holder of the database removes it at the end.
TEST_F(Mbx, ASegmentOutlivesTheProcessThatAddedIt) {
  uint32_t t = tag(MBX, 1);
  kxt::Child c({KX_HELPER_KX_MAILER, "post", "other", std::to_string(t), "kept"}, kControlEnv);
  ASSERT_TRUE(c.wait_line("posted 0")) << c.output();
  ASSERT_EQ(c.wait().code, 0);
  char text[16] = {0};
  kx_mbxdesc d = {text, sizeof text - 1, 0, {0}};
  ASSERT_EQ(kx_read_mbx(mgr, t, &d, 0), 0) << kx_errno(mgr);
  EXPECT_EQ(std::string(text, d.len), "kept");
}

TEST_F(Mbx, ListCallsTakeAppendAndPeek) {
  int rd = reg("reader");
  uint32_t ids[2] = {tag(ANA, 0), tag(MBX, 0)};
  char text[] = "hello";
  unsigned char in[2 + KX_MBX_DESC_SIZE];
  int16_t a = 5;
  kx_mbxdesc w = {text, 0, 5, {0}};
  w.hdr[0] = 42;
  memcpy(in, &a, 2);
  memcpy(in + 2, &w, sizeof w);
  ASSERT_EQ(kx_write(mgr, ids, 2, in), 0);
  ASSERT_EQ(kx_forced_write(mgr, ids, 2, in), 0);
  ASSERT_EQ(kx_write_no_overwrite(mgr, ids, 2, in, nullptr), 0);
  EXPECT_EQ(count(mgr, ids[1]), 3u);  // appended every time

  // A change read gives the first message's descriptor with capacity 0;
  // the message and the changed bit stay.
  char buf[16];
  kx_mbxdesc r = {buf, sizeof buf, 0, {0}};
  uint32_t index = 1;
  ASSERT_EQ(kx_change_read(rd, ids, 2, &index, &r), 0);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(r.cap, 0);
  EXPECT_EQ(r.len, 5);
  EXPECT_EQ(r.text, buf);
  EXPECT_EQ(r.hdr[0], 42);
  EXPECT_EQ(count(rd, ids[1]), 3u);
  EXPECT_TRUE(changed(rd, ids[1]));
  unsigned char all[2 + KX_MBX_DESC_SIZE];
  memset(all, 0, sizeof all);
  uint16_t flags[2] = {9, 9};
  ASSERT_EQ(kx_change_read_all(rd, ids, 2, flags, all), 0);
  EXPECT_EQ(flags[0], 1);
  EXPECT_EQ(flags[1], 1);
  memcpy(&r, all + 2, sizeof r);
  EXPECT_EQ(r.len, 5);
  EXPECT_EQ(r.cap, 0);
  EXPECT_EQ(count(rd, ids[1]), 3u);

  // A list read takes the first message.
  unsigned char out[2 + KX_MBX_DESC_SIZE];
  for (int i = 3; i > 0; --i) {
    memset(buf, 0, sizeof buf);
    r = {buf, sizeof buf, 0, {0}};
    memcpy(out + 2, &r, sizeof r);
    ASSERT_EQ(kx_read(rd, ids, 2, out), 0);
    memcpy(&r, out + 2, sizeof r);
    EXPECT_EQ(r.len, 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(count(rd, ids[1]), static_cast<uint32_t>(i - 1));
  }
  EXPECT_EQ(kx_read(rd, ids, 2, out), -1);
  EXPECT_EQ(kx_errno(rd), KX_EMBXEMPTY);
  index = 0;
  EXPECT_EQ(kx_change_read(rd, &ids[1], 1, &index, &r), -1);
  EXPECT_EQ(kx_errno(rd), KX_ENOCHANGE);
}

TEST_F(Mbx, LocalMailboxesStayInTheirInstanceAndResetEmptiesThem) {
  static kproc tpl[KX_NSLOTS];
  ASSERT_EQ(kx_init_app("PLANT", "PANEL", "op2", tpl), 1);
  int panel = kx_proc_init_app("panel", "test", "PLANT", "PANEL", "op2");
  ASSERT_EQ(panel, 0x100);
  uint32_t t = tag(LMBX, 2);
  std::string text(300, 'p');
  kx_mbxdesc d = {text.data(), 0, 300, {0}};
  ASSERT_EQ(kx_write_app_mbx(mgr, panel, t, &d), 0);
  ASSERT_EQ(kx_write_mbx(mgr, t, &d), 0);
  ASSERT_EQ(kx_write_mbx(mgr, t, &d), 0);
  EXPECT_EQ(count(mgr, t), 2u);
  EXPECT_EQ(count(panel, t), 1u);
  EXPECT_TRUE(changed(panel, t));
  ASSERT_EQ(blocks_in_use(), 3);
  ASSERT_EQ(kx_reset_app_mem(mgr), 0);
  EXPECT_EQ(count(mgr, t), 0u);
  EXPECT_EQ(count(panel, t), 1u);
  EXPECT_FALSE(changed(mgr, t));
  EXPECT_EQ(blocks_in_use(), 1);  // the reset freed the blocks
  kx_mbxdesc r = {nullptr, 0, 0, {0}};
  EXPECT_EQ(kx_read_app_mbx(mgr, panel, t, &r, 0), 0);
  EXPECT_EQ(r.len, 0);
  EXPECT_EQ(count(panel, t), 0u);
}

TEST_F(Mbx, RequestAndReplyBetweenInstances) {
  static kproc tpl[KX_NSLOTS];
  ASSERT_EQ(kx_init_app("PLANT", "PANEL", "op2", tpl), 1);
  // A task named like the asker in the server's instance must not get the
  // asker's mailbox signal.
  int twin = reg("asker");
  ASSERT_EQ(kx_hold_sig(twin, KX_SIG_MBX, 0), 1);
  uint32_t req = tag(MBX, 0), rep = tag(MBX, 1);
  kxt::Child b({KX_HELPER_KX_MAILER, "serve", "reader", std::to_string(req)}, kControlEnv);
  int bt = tid_of(b);
  ASSERT_EQ(bt, 1);
  kxt::Child a({KX_HELPER_KX_MAILER, "ask", "asker", std::to_string(rep), std::to_string(bt), std::to_string(req),
                "4711", "level?"},
               kPanelEnv);
  ASSERT_EQ(tid_of(a), 0x100);
  ASSERT_TRUE(b.wait_line("request 4711 level?"));
  ASSERT_TRUE(queued(0x100, 2));  // the asker waits for its reply
  b.send_line("go");
  EXPECT_TRUE(b.wait_line("replied 0"));
  EXPECT_TRUE(a.wait_line("wait -1 34"));
  EXPECT_TRUE(a.wait_line("sig 3"));
  EXPECT_TRUE(a.wait_line("reply 0 4711 9 re:level?")) << a.output();
  EXPECT_EQ(a.wait().code, 0);
  EXPECT_EQ(b.wait().code, 0);
  EXPECT_EQ(kx_recv_sig(twin), -1);
  EXPECT_EQ(kx_errno(twin), KX_ENOSIG);
}

}  // namespace
