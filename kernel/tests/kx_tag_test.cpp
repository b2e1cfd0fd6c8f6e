// Tag access and change bits: packed caller buffers, change bits of writers
// and readers, list walks that meet bad tags, and change waits woken by a
// write of another process; global tags shared by instances while
// instance-local tags stay apart.
#include <math.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kx_int.h"
#include "kernel/tests/plant_test.h"
#include "kernel/tests/type_rec.h"
#include "testing/kxtest.h"

namespace {

struct Tags : PlantTest {
  void SetUp() override {
    ktype types[6];
    plant_types(types);
    mgr = plant_open_control(types, 6, 0, {"overseer", "reader", "other"});
    ASSERT_EQ(mgr, 0);
  }
  bool changed(int target, uint32_t id) {
    uint16_t f = 9;
    EXPECT_EQ(kx_test_app_chng(mgr, target, &id, 1, &f), 0);
    return f == 1;
  }
  int16_t analog(int tid, int index) {
    uint32_t id = tag(ANA, index);
    int16_t v = -1;
    EXPECT_EQ(kx_read_no_clear(tid, &id, 1, &v), 0);
    return v;
  }
};

TEST_F(Tags, PackedBufferOfEveryKindReadsBack) {
  uint32_t ids[5] = {tag(DIG, 3), tag(ANA, 4), tag(LNG, 5), tag(FLT, 1), tag(MSG, 2)};
  int size = 0;
  ktype t;
  for (uint32_t id : ids) {
    ASSERT_EQ(kx_get_type(static_cast<int>(id & 0xFFFF), &t), 0);
    size += kx_caller_stride(&t);
  }
  ASSERT_EQ(size, 28);
  unsigned char in[28];
  int16_t d = 5, a = -1234;
  int32_t l = 70000;
  double f = 2.5;
  char text[] = "pump on";
  kx_msgdesc m = {text, sizeof text, 7};
  memcpy(in, &d, 2);
  memcpy(in + 2, &a, 2);
  memcpy(in + 4, &l, 4);
  memcpy(in + 8, &f, 8);
  memcpy(in + 16, &m, 12);
  ASSERT_EQ(kx_write(mgr, ids, 5, in), 0);

  unsigned char out[28];
  memset(out, 0, sizeof out);
  char got[16];
  memset(got, 'x', sizeof got);
  kx_msgdesc r = {got, sizeof got, 0};
  memcpy(out + 16, &r, 12);
  ASSERT_EQ(kx_read(mgr, ids, 5, out), 0);
  int16_t d2, a2;
  int32_t l2;
  double f2;
  memcpy(&d2, out, 2);
  memcpy(&a2, out + 2, 2);
  memcpy(&l2, out + 4, 4);
  memcpy(&f2, out + 8, 8);
  memcpy(&r, out + 16, 12);
  EXPECT_EQ(d2, 1);  // any non-zero digital value is 1
  EXPECT_EQ(a2, -1234);
  EXPECT_EQ(l2, 70000);
  EXPECT_EQ(f2, 2.5);
  EXPECT_EQ(r.len, 7);
  EXPECT_STREQ(got, "pump on");
}

TEST_F(Tags, TagInfoStepsByTheCallerStride) {
  uint32_t ids[5] = {tag(ANA, 2), 0xFFFFFFFFu, tag(MSG, 0), tag(FLT, 99), tag(LNG, 0)};
  int16_t types[5], offs[5];
  EXPECT_EQ(kx_get_tag_info(ids, 5, types, offs), -1);
  const int16_t want_t[5] = {KX_LT_ANALOG, -3, KX_LT_MESSAGE, -2, KX_LT_LONG};
  const int16_t want_o[5] = {0, 2, 2, 14, 22};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(types[i], want_t[i]) << i;
    EXPECT_EQ(offs[i], want_o[i]) << i;
  }
  EXPECT_EQ(kx_get_tag_info(ids, 1, types, nullptr), 0);
  EXPECT_EQ(kx_get_tag_info(nullptr, 1, types, offs), -1);
}

TEST_F(Tags, ChangeBitsOfWritersAndReaders) {
  int rd = reg("reader");
  ASSERT_EQ(rd, 1);
  uint32_t id = tag(ANA, 0);
  int16_t v = 10, out;
  ASSERT_EQ(kx_write(mgr, &id, 1, &v), 0);
  EXPECT_TRUE(changed(mgr, id));  // the writer sees its own write
  EXPECT_TRUE(changed(rd, id));
  ASSERT_EQ(kx_read(rd, &id, 1, &out), 0);
  ASSERT_EQ(kx_read(mgr, &id, 1, &out), 0);
  EXPECT_FALSE(changed(rd, id));
  // The same value is no change; a forced write is.
  ASSERT_EQ(kx_write(mgr, &id, 1, &v), 0);
  EXPECT_FALSE(changed(rd, id));
  ASSERT_EQ(kx_forced_write(mgr, &id, 1, &v), 0);
  EXPECT_TRUE(changed(rd, id));
  EXPECT_TRUE(changed(mgr, id));
  ASSERT_EQ(kx_read(rd, &id, 1, &out), 0);
  ASSERT_EQ(kx_read(mgr, &id, 1, &out), 0);
  // Without overwrite the writer's own bit stays clear.
  v = 11;
  ASSERT_EQ(kx_write_no_overwrite(mgr, &id, 1, &v, nullptr), 0);
  EXPECT_FALSE(changed(mgr, id));
  EXPECT_TRUE(changed(rd, id));
  // With the flag, a value the writer has not read yet is left alone.
  ASSERT_EQ(kx_set_chng(mgr, &id, 1), 0);
  uint8_t flag = 1;
  v = 12;
  ASSERT_EQ(kx_write_no_overwrite(mgr, &id, 1, &v, &flag), 0);
  EXPECT_EQ(analog(mgr, 0), 11);
  ASSERT_EQ(kx_clear_chng(mgr, &id, 1), 0);
  ASSERT_EQ(kx_write_no_overwrite(mgr, &id, 1, &v, &flag), 0);
  EXPECT_EQ(analog(mgr, 0), 12);
  // Clearing every bit of a digital tag keeps its value.
  uint32_t did = tag(DIG, 0);
  int16_t one = 1, dv = 0;
  ASSERT_EQ(kx_write(mgr, &did, 1, &one), 0);
  ASSERT_EQ(kx_clear_all_chng(mgr, &did, 1), 0);
  EXPECT_FALSE(changed(rd, did));
  ASSERT_EQ(kx_read(mgr, &did, 1, &dv), 0);
  EXPECT_EQ(dv, 1);
}

TEST_F(Tags, ListWalksMeetBadTags) {
  // +infinity is refused and keeps the old value; the rest is still written.
  uint32_t w[2] = {tag(FLT, 0), tag(ANA, 3)};
  unsigned char buf[10];
  double f = 1.5;
  int16_t a = 33;
  memcpy(buf, &f, 8);
  memcpy(buf + 8, &a, 2);
  ASSERT_EQ(kx_write(mgr, w, 2, buf), 0);
  const struct {
    double v;
    int err;
  } bad[] = {{INFINITY, KX_EPOSINF}, {-INFINITY, KX_ENEGINF}, {NAN, KX_ENAN}};
  for (const auto& c : bad) {
    memcpy(buf, &c.v, 8);
    a = static_cast<int16_t>(a + 1);
    memcpy(buf + 8, &a, 2);
    EXPECT_EQ(kx_write(mgr, w, 2, buf), -1);
    EXPECT_EQ(kx_errno(mgr), c.err);
    EXPECT_EQ(analog(mgr, 3), a);
  }
  double back = 0;
  ASSERT_EQ(kx_read(mgr, w, 1, &back), 0);
  EXPECT_EQ(back, 1.5);

  // A bad index is passed over (its place too), a bad type ends the walk.
  int16_t vals[3] = {1, 2, 3};
  uint32_t ok[3] = {tag(ANA, 0), tag(ANA, 1), tag(ANA, 2)};
  ASSERT_EQ(kx_write(mgr, ok, 3, vals), 0);
  uint32_t idx[3] = {tag(ANA, 0), tag(ANA, 99), tag(ANA, 2)};
  int16_t out[3] = {-1, -1, -1};
  EXPECT_EQ(kx_read(mgr, idx, 3, out), -1);
  EXPECT_EQ(kx_errno(mgr), KX_EBADTAG);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], -1);
  EXPECT_EQ(out[2], 3);
  uint32_t typ[3] = {tag(ANA, 0), tag(77, 0), tag(ANA, 2)};
  int16_t out2[3] = {-1, -1, -1};
  EXPECT_EQ(kx_read(mgr, typ, 3, out2), -1);
  EXPECT_EQ(kx_errno(mgr), KX_EBADTAG);
  EXPECT_EQ(out2[0], 1);
  EXPECT_EQ(out2[2], -1);

  // A change read that delivers a value succeeds, even after a bad index.
  uint32_t list[3] = {tag(ANA, 99), tag(ANA, 5), tag(ANA, 6)};
  int16_t v6 = 66, got = 0;
  ASSERT_EQ(kx_write(mgr, &list[2], 1, &v6), 0);
  uint32_t at = 0;
  EXPECT_EQ(kx_change_read(mgr, list, 3, &at, &got), 0);
  EXPECT_EQ(at, 2u);
  EXPECT_EQ(got, 66);
  at = 1;
  EXPECT_EQ(kx_change_read(mgr, list, 3, &at, &got), -1);  // no wrap-around
  EXPECT_EQ(kx_errno(mgr), KX_ENOCHANGE);
  EXPECT_EQ(at, 3u);
  at = 3;
  EXPECT_EQ(kx_change_read(mgr, list, 3, &at, &got), -1);
  EXPECT_EQ(kx_errno(mgr), KX_EINVAL);
}

TEST_F(Tags, MessageStorageKeepsItsFirstCapacity) {
  uint32_t id = tag(MSG, 0);
  char ten[] = "0123456789", twenty[] = "abcdefghijklmnopqrst";
  kx_msgdesc m = {ten, 10, 10};
  ASSERT_EQ(kx_write(mgr, &id, 1, &m), 0);
  uint16_t f;
  ASSERT_EQ(kx_clear_chng(mgr, &id, 1), 0);
  m = {twenty, 21, 20};
  ASSERT_EQ(kx_write(mgr, &id, 1, &m), 0);
  char got[32];
  kx_msgdesc r = {got, sizeof got, 0};
  ASSERT_EQ(kx_read(mgr, &id, 1, &r), 0);
  EXPECT_EQ(r.len, 10);
  EXPECT_STREQ(got, "abcdefghij");
  // The same over-long text again is no change: it is compared as stored.
  ASSERT_EQ(kx_write(mgr, &id, 1, &m), 0);
  ASSERT_EQ(kx_test_chng(mgr, &id, 1, &f), 0);
  EXPECT_EQ(f, 0);
  // A first write without a capacity reserves the text's own length.
  uint32_t id2 = tag(MSG, 1);
  kx_msgdesc n = {ten, 0, 4};
  ASSERT_EQ(kx_write(mgr, &id2, 1, &n), 0);
  r = {got, sizeof got, 0};
  ASSERT_EQ(kx_read(mgr, &id2, 1, &r), 0);
  EXPECT_EQ(r.len, 4);
  EXPECT_STREQ(got, "0123");
}

TEST_F(Tags, ChangeWaitWokenByAnotherProcess) {
  std::vector<std::string> args = {KX_HELPER_KX_TAGGER, "wait", "reader", "3"};
  for (int i = 0; i < 5; ++i) args.push_back(std::to_string(tag(ANA, i)));
  kxt::Child r(args, kControlEnv);
  int rt = tid_of(r);
  ASSERT_EQ(rt, 1);
  ASSERT_TRUE(queued(rt, 2));  // blocked in its wait
  uint32_t id = tag(ANA, 1);
  int16_t v = 321;
  ASSERT_EQ(kx_write(mgr, &id, 1, &v), 0);
  EXPECT_TRUE(r.wait_line("changed 0 0 1 321"));
  EXPECT_EQ(r.wait().code, 0);
}

// A waiter killed in its change wait leaves its wait bits behind; the next
// task of its slot, waiting for another tag, is not woken by a write of the
// dead task's tag, and is by a write of its own.
TEST_F(Tags, KilledWaitersBitsDoNotWakeTheNextTaskOfTheSlot) {
  uint32_t old_id = tag(ANA, 1), new_id = tag(ANA, 2);
  kxt::Child dead({KX_HELPER_KX_TAGGER, "wait", "reader", "0", std::to_string(old_id)}, kControlEnv);
  int rt = tid_of(dead);
  ASSERT_EQ(rt, 1);
  ASSERT_TRUE(queued(rt, 2));
  dead.kill(SIGKILL);
  EXPECT_EQ(dead.wait().signal, SIGKILL);
  kxt::Child next({KX_HELPER_KX_TAGGER, "wait", "reader", "0", std::to_string(new_id)}, kControlEnv);
  ASSERT_EQ(tid_of(next), rt);
  ASSERT_TRUE(queued(rt, 2));
  int16_t v = 11;
  ASSERT_EQ(kx_write(mgr, &old_id, 1, &v), 0);
  v = 22;
  ASSERT_EQ(kx_write(mgr, &new_id, 1, &v), 0);
  EXPECT_TRUE(next.wait_line("changed"));
  EXPECT_NE(next.output().find("changed 0 0 0 22"), std::string::npos) << next.output();
  EXPECT_EQ(next.wait().code, 0);
}

// Tasks that register and leave in a loop while a writer and a change waiter
// exchange values: a registration must never lose a waiter that a write has
// just collected for wake-up, so every value comes back. A lost wake-up
// leaves the waiter asleep with its change bit set and the exchange stalls;
// the hang guard applies to each 1,000 values, never to the whole run.
TEST(Exchange, RegistrationsLoseNoChangeWakeUp) {
  kxt::ShmScope shm;
  ktype types[6];
  plant_types(types);
  ASSERT_EQ(plant_open_control(types, 6, 0, {"overseer", "driver", "echo", "churn1", "churn2", "churn3"}), 0);
  constexpr int kValues = 20000;
  const std::string a = std::to_string(tag(LNG, 0)), b = std::to_string(tag(LNG, 1)), n = std::to_string(kValues);
  std::vector<std::unique_ptr<kxt::Child>> churn;
  for (const char* name : {"churn1", "churn2", "churn3"})
    churn.push_back(std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_KX_TAGGER, "churn", name},
                                                 kControlEnv));
  kxt::Child echo({KX_HELPER_KX_TAGGER, "echo", "echo", a, b, n}, kControlEnv);
  kxt::Child drive({KX_HELPER_KX_TAGGER, "drive", "driver", a, b, n}, kControlEnv);
  for (int v = 1000; v <= kValues; v += 1000) ASSERT_TRUE(drive.wait_line("at " + std::to_string(v))) << drive.output();
  EXPECT_TRUE(drive.wait_line("drove " + n)) << drive.output();
  EXPECT_TRUE(echo.wait_line("echoed " + n)) << echo.output();
  for (auto& c : churn) {
    c->send_line("stop");
    EXPECT_TRUE(c->wait_line("churned")) << c->output();
    EXPECT_EQ(c->wait().code, 0);
  }
  EXPECT_EQ(drive.wait().code, 0);
  EXPECT_EQ(echo.wait().code, 0);
  kx_exit_trap();
  kx_unmap_kgd();
  EXPECT_TRUE(shm.leftovers().empty());
}

// The wait bits that a departed task left (kx_set_wait, then its exit; or a
// change wait that it was killed in) never wake the next task of its slot,
// whether the slot could name the tags one by one or, for a long list, only
// their type.
TEST(WaitMarks, DepartedTasksBitsDoNotWakeTheSlotsNextTask) {
  const struct {
    const char* how;
    int count;  // analog tags 0..count-1 marked by the departed task
    bool killed;
  } cases[] = {{"set and exit", 3, false}, {"set many and exit", 150, false}, {"killed waiting on many", 150, true}};
  const uint32_t own = tag(ANA, 199);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    kxt::ShmScope shm;
    ktype types[6];
    plant_types(types);
    types[ANA] = type_rec(KX_KIND_NUMERIC, 200, 2, KX_LT_ANALOG, 0, "ANALOG");
    ASSERT_EQ(plant_open_control(types, 6, 0, {"overseer", "reader"}), 0);
    std::vector<uint32_t> marked;
    for (int i = 0; i < c.count; ++i) marked.push_back(tag(ANA, i));
    std::unique_ptr<kxt::Child> dead;
    if (c.killed) {
      std::vector<std::string> args = {KX_HELPER_KX_TAGGER, "wait", "reader", "0"};
      for (uint32_t id : marked) args.push_back(std::to_string(id));
      dead = std::make_unique<kxt::Child>(args, kControlEnv);
      ASSERT_EQ(tid_of(*dead), 1);
      ASSERT_TRUE(queued(1, 2));
      dead->kill(SIGKILL);
      EXPECT_EQ(dead->wait().signal, SIGKILL);
    } else {
      int rd = kx_proc_init_app("reader", "test", "PLANT", "CONTROL", "op");
      ASSERT_EQ(rd, 1);
      ASSERT_EQ(kx_set_wait(rd, marked.data(), c.count), 0);
      ASSERT_EQ(kx_proc_exit(rd), 0);
    }
    kxt::Child next({KX_HELPER_KX_TAGGER, "wait", "reader", "0", std::to_string(own)}, kControlEnv);
    ASSERT_EQ(tid_of(next), 1);
    ASSERT_TRUE(queued(1, 2));
    int16_t v = 11;
    ASSERT_EQ(kx_write(0, &marked.front(), 1, &v), 0);
    ASSERT_EQ(kx_write(0, &marked.back(), 1, &v), 0);
    v = 22;
    ASSERT_EQ(kx_write(0, &own, 1, &v), 0);
    EXPECT_TRUE(next.wait_line("changed"));
    EXPECT_NE(next.output().find("changed 0 0 0 22"), std::string::npos) << next.output();
    EXPECT_EQ(next.wait().code, 0);
    kx_exit_trap();
    kx_unmap_kgd();
    EXPECT_TRUE(shm.leftovers().empty());
  }
}

// A write of a tag whose wait bit a task has set counts a wake for that
// task even while it is not waiting (kx_wake_count): what tells a task that
// looks at its tags and then waits, under the lock, whether one of them was
// written in between. Writes (by another process) of tags that the task has
// not marked, or whose bit it has cleared, leave its count as it was.
TEST_F(Tags, WakeCountMovesForAWriteOfAMarkedTagWhileTheTaskDoesNotWait) {
  const int rd = kx_proc_init_app("reader", "test", "PLANT", "CONTROL", "op");
  ASSERT_GE(rd, 0);
  const uint32_t mine[2] = {tag(ANA, 1), tag(LNG, 1)}, theirs = tag(ANA, 3);
  ASSERT_EQ(kx_set_wait(rd, mine, 2), 0);
  ASSERT_EQ(kx_set_wait(mgr, &theirs, 1), 0);
  uint32_t n = 0;
  EXPECT_EQ(kx_wake_count(rd, nullptr), -1);
  EXPECT_EQ(kx_wake_count(rd + 1, &n), -1);  // not a task of this process
  const struct {
    const char* what;
    uint32_t analog, along;
    bool clear_first;  // the reader clears its bits before the write
    bool reader_moves, overseer_moves;
  } cases[] = {
      {"tags nobody marked", tag(ANA, 2), tag(LNG, 2), false, false, false},
      {"its analog tag", mine[0], tag(LNG, 2), false, true, false},
      {"its long tag", tag(ANA, 2), mine[1], false, true, false},
      {"a tag only another task marked", theirs, tag(LNG, 2), false, false, true},
      {"its tags after it cleared their bits", mine[0], mine[1], true, false, false},
  };
  int value = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.clear_first) {
      ASSERT_EQ(kx_clear_wait(rd, mine, 2), 0);
    }
    uint32_t before = 0, mgr_before = 0, after = 0, mgr_after = 0;
    ASSERT_EQ(kx_wake_count(rd, &before), 0);
    ASSERT_EQ(kx_wake_count(mgr, &mgr_before), 0);
    ++value;
    kxt::Child w({KX_HELPER_KX_TAGGER, "write", "other", std::to_string(c.analog), std::to_string(value),
                  std::to_string(c.along), std::to_string(value)},
                 kControlEnv);
    EXPECT_TRUE(w.wait_line("wrote 0 long " + std::to_string(value))) << w.output();
    EXPECT_EQ(w.wait().code, 0);
    ASSERT_EQ(kx_wake_count(rd, &after), 0);
    ASSERT_EQ(kx_wake_count(mgr, &mgr_after), 0);
    EXPECT_EQ(after != before, c.reader_moves);
    EXPECT_EQ(mgr_after != mgr_before, c.overseer_moves);
  }
  EXPECT_EQ(kx_proc_exit(rd), 0);
}

TEST_F(Tags, GlobalTagsAreSharedAndLocalTagsApart) {
  static kproc tpl[KX_NSLOTS];
  ASSERT_EQ(kx_init_app("PLANT", "PANEL", "op2", tpl), 1);
  uint32_t lid = tag(LNG, 2), gid = tag(ANA, 7);
  int32_t mine = 5, back = 0;
  ASSERT_EQ(kx_write(mgr, &lid, 1, &mine), 0);
  int16_t a;
  ASSERT_EQ(kx_read(mgr, &gid, 1, &a), 0);
  kxt::Child w({KX_HELPER_KX_TAGGER, "write", "panel", std::to_string(gid), "77", std::to_string(lid), "99999"},
               {"KXNAME=PLANT", "KXDOMAIN=PANEL", "KXUSER=op2"});
  ASSERT_EQ(tid_of(w), 0x100);
  EXPECT_TRUE(w.wait_line("wrote 0 long 99999"));
  EXPECT_EQ(w.wait().code, 0);
  EXPECT_TRUE(changed(mgr, gid));
  EXPECT_EQ(analog(mgr, 7), 77);
  EXPECT_TRUE(changed(mgr, lid));  // still unread since the manager's own write
  ASSERT_EQ(kx_read(mgr, &lid, 1, &back), 0);
  EXPECT_EQ(back, 5);
}

TEST_F(Tags, ResetKeepsGlobalValuesAndClearsLocalOnes) {
  uint32_t ids[3] = {tag(DIG, 1), tag(ANA, 1), tag(LNG, 1)};
  unsigned char in[8], out[8];
  int16_t d = 1, a = 44;
  int32_t l = 555;
  memcpy(in, &d, 2);
  memcpy(in + 2, &a, 2);
  memcpy(in + 4, &l, 4);
  ASSERT_EQ(kx_write(mgr, ids, 3, in), 0);
  ASSERT_EQ(kx_reset_app_mem(mgr), 0);
  uint16_t f[3] = {9, 9, 9};
  ASSERT_EQ(kx_test_chng(mgr, ids, 3, f), 0);
  EXPECT_EQ(f[0] + f[1] + f[2], 0);
  ASSERT_EQ(kx_read(mgr, ids, 3, out), 0);
  memcpy(&d, out, 2);
  memcpy(&a, out + 2, 2);
  memcpy(&l, out + 4, 4);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(a, 44);
  EXPECT_EQ(l, 0);
  EXPECT_EQ(kx_reset_app_mem(0x0500), -1);  // instance not attached
}

TEST_F(Tags, AdjustGrowsATypeWhileATaskWaits) {
  int16_t v = 9;
  uint32_t old = tag(ANA, 10);
  ASSERT_EQ(kx_write(mgr, &old, 1, &v), 0);
  kxt::Child r({KX_HELPER_KX_TAGGER, "wait", "reader", "0", std::to_string(tag(ANA, 3))}, kControlEnv);
  int rt = tid_of(r);
  ASSERT_EQ(rt, 1);
  ASSERT_TRUE(queued(rt, 2));
  ktype types[6];
  ASSERT_EQ(kx_get_ntypes(), 6);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(kx_get_type(i, &types[i]), 0);
  EXPECT_EQ(kx_dbrt_adjust(mgr, types, 6), -1);
  EXPECT_EQ(kx_errno(mgr), KX_ENOADJUST);
  types[ANA].max = 150;
  ASSERT_EQ(kx_dbrt_adjust(mgr, types, 6), 0);
  EXPECT_EQ(analog(mgr, 10), 9);
  EXPECT_EQ(analog(mgr, 120), 0);
  // The waiter's wait bit moved with the change area.
  uint32_t three = tag(ANA, 3);
  v = 3;
  ASSERT_EQ(kx_write(mgr, &three, 1, &v), 0);
  EXPECT_TRUE(r.wait_line("changed 0 0 0 3"));
  EXPECT_EQ(r.wait().code, 0);
  // A new tag is waited for and written like any other.
  kxt::Child r2({KX_HELPER_KX_TAGGER, "wait", "reader", "0", std::to_string(tag(ANA, 120))}, kControlEnv);
  ASSERT_EQ(tid_of(r2), 1);
  ASSERT_TRUE(queued(1, 2));
  uint32_t t120 = tag(ANA, 120);
  v = 120;
  ASSERT_EQ(kx_write(mgr, &t120, 1, &v), 0);
  EXPECT_TRUE(r2.wait_line("changed 0 0 0 120"));
  EXPECT_EQ(r2.wait().code, 0);
}

// Writes a value given as a number or a text into a tag of any logical type,
// and reads it back the same way.
void put(int tid, uint32_t id, double num, const char* text) {
  unsigned char b[16];
  ktype t;
  ASSERT_EQ(kx_get_type(static_cast<int>(id & 0xFFFF), &t), 0);
  switch (t.ltype) {
    case KX_LT_DIGITAL:
    case KX_LT_ANALOG: { int16_t v = static_cast<int16_t>(num); memcpy(b, &v, 2); break; }
    case KX_LT_LONG: { int32_t v = static_cast<int32_t>(num); memcpy(b, &v, 4); break; }
    case KX_LT_FLOAT: memcpy(b, &num, 8); break;
    default: {
      kx_msgdesc m = {const_cast<char*>(text), 40, static_cast<uint16_t>(strlen(text))};
      memcpy(b, &m, sizeof m);
    }
  }
  ASSERT_EQ(kx_forced_write(tid, &id, 1, b), 0);
}
std::string get(int tid, uint32_t id) {
  unsigned char b[16];
  char text[64] = "";
  kx_msgdesc m = {text, sizeof text, 0};
  memcpy(b, &m, sizeof m);
  ktype t;
  kx_get_type(static_cast<int>(id & 0xFFFF), &t);
  if (kx_read_no_clear(tid, &id, 1, b) != 0) return "error";
  char out[80];
  int16_t s;
  int32_t l;
  double d;
  switch (t.ltype) {
    case KX_LT_DIGITAL: case KX_LT_ANALOG: memcpy(&s, b, 2); snprintf(out, sizeof out, "%d", s); break;
    case KX_LT_LONG: memcpy(&l, b, 4); snprintf(out, sizeof out, "%d", l); break;
    case KX_LT_FLOAT: memcpy(&d, b, 8); snprintf(out, sizeof out, "%g", d); break;
    default: memcpy(&m, b, sizeof m); snprintf(out, sizeof out, "%s/%d", text, m.len);
  }
  return out;
}

TEST_F(Tags, MoveConvertsBetweenLogicalTypes) {
  const struct {
    int st;
    double sv;
    const char* stext;
    int dt;
    const char* want;  // "keep" when the pass is skipped
  } rows[] = {
      {ANA, 300, "", DIG, "1"},          {ANA, -5, "", LNG, "-5"},         {ANA, -5, "", MSG, "-5/3"},
      {FLT, 12.9, "", LNG, "12"},        {FLT, -12.9, "", LNG, "-12"},     {FLT, 3e9, "", LNG, "keep"},
      {FLT, -0.0, "", LNG, "0"},
      {LNG, 0, "", FLT, "0"},            {LNG, -7, "", FLT, "-7"},         {LNG, 70000, "", LNG, "70000"},
      {MSG, 0, " 42ab", LNG, "42"},      {MSG, 0, "abc", LNG, "0"},        {MSG, 0, "-3", DIG, "1"},
      {MSG, 0, "70000", ANA, "keep"},    {MSG, 0, "-300", ANA, "-300"},    {MSG, 0, "9999999999", LNG, "keep"},
      {MSG, 0, "2.5e1", FLT, "25"},      {DIG, 1, "", FLT, "1"},           {DIG, 1, "", MSG, "1/2"},
      {ANA, 17, "", ANA, "17"},          {ANA, 4, "", FLT, "4"},
  };
  // A local destination is written in every instance; one not attached ends
  // the move with error 57 after the instances before it.
  uint32_t a1 = tag(ANA, 1), l4 = tag(LNG, 4);
  put(mgr, a1, 8, "");
  EXPECT_EQ(kx_move(mgr, &a1, &l4), -1);
  EXPECT_EQ(kx_errno(mgr), KX_ENOAPP);
  EXPECT_EQ(get(mgr, l4), "8");
  static kproc tpl[KX_NSLOTS];
  const char* users[] = {"op2", "op3", "op4"};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kx_init_app("PLANT", "PANEL", users[i], tpl), i + 1);
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.st) + " -> " + std::to_string(r.dt) + " " + r.want);
    uint32_t src = tag(r.st, 1), dst = tag(r.dt, r.st == r.dt ? 2 : 3);
    put(mgr, dst, 77, "77");
    std::string before = get(mgr, dst);
    put(mgr, src, r.sv, r.stext);
    ASSERT_EQ(kx_move(mgr, &src, &dst), 0);
    EXPECT_EQ(get(mgr, dst), std::string(r.want) == "keep" ? before : std::string(r.want));
  }
  // Refusals: same tag, bad tag, mailboxes, a local source into a global tag.
  const struct {
    uint32_t src, dst;
    int err;
  } bad[] = {{tag(ANA, 1), tag(ANA, 1), KX_ESAMETAG}, {tag(ANA, 1), tag(ANA, 99), KX_EBADTAG},
             {tag(5, 0), tag(5, 1), KX_EMBXMOVE},     {tag(5, 0), tag(ANA, 1), KX_EMBXMOVE},
             {tag(LNG, 1), tag(ANA, 1), KX_ELOCALTOGLOBAL}};
  for (const auto& b : bad) {
    EXPECT_EQ(kx_move(mgr, &b.src, &b.dst), -1);
    EXPECT_EQ(kx_errno(mgr), b.err);
  }
  EXPECT_EQ(kx_move(mgr, nullptr, &bad[0].dst), -1);
  EXPECT_EQ(kx_errno(mgr), KX_ENULL);
}

// Instance-local sources can only move into instance-local destinations, so
// the rows from floating point and long analog into analog, digital and
// message need local types of those kinds: they are appended to the running
// database's type table first.
TEST_F(Tags, MoveFromLocalNumbersIntoLocalTypes) {
  ktype types[9];
  plant_types(types);
  types[6] = type_rec(KX_KIND_NUMERIC, 4, 2, KX_LT_ANALOG, 1, "LANALOG");
  types[7] = type_rec(KX_KIND_DIGITAL, 4, 2, KX_LT_DIGITAL, 1, "LDIGITAL");
  types[8] = type_rec(KX_KIND_MESSAGE, 4, 8, KX_LT_MESSAGE, 1, "LMESSAGE");
  ASSERT_EQ(kx_dbrt_adjust(mgr, types, 9), 0);
  static kproc tpl[KX_NSLOTS];
  const char* users[] = {"op2", "op3", "op4"};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kx_init_app("PLANT", "PANEL", users[i], tpl), i + 1);
  enum { LANA = 6, LDIG = 7, LMSG = 8 };
  const struct {
    int st;
    double sv;
    int dt;
    const char* want;  // "keep" when the pass is skipped
  } rows[] = {
      {FLT, 40000, LANA, "keep"}, {FLT, -32768.0, LANA, "-32768"}, {FLT, 12.9, LANA, "12"},
      {FLT, -12.9, LANA, "-12"},  {FLT, 2.0, LANA, "2"},           {FLT, 1.0, LDIG, "1"},
      {FLT, 0.0, LDIG, "0"},      {FLT, -0.0, LMSG, "0/2"},        {FLT, 2.5, LMSG, "2.5/4"},
      {LNG, 70000, LANA, "keep"}, {LNG, -7, LANA, "-7"},           {LNG, 5, LDIG, "1"},
      {LNG, -7, LMSG, "-7/3"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.st) + " -> " + std::to_string(r.dt) + " " + r.want);
    uint32_t src = tag(r.st, 1), dst = tag(r.dt, 2);
    put(mgr, dst, 77, "77");
    std::string before = get(mgr, dst);
    put(mgr, src, r.sv, "");
    ASSERT_EQ(kx_move(mgr, &src, &dst), 0);
    EXPECT_EQ(get(mgr, dst), std::string(r.want) == "keep" ? before : std::string(r.want));
  }
}

}  // namespace
