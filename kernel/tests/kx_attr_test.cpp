// Tag attributes: named bits shared through the database header, attribute
// words set, cleared and toggled per tag, handlers that serve or refuse tags
// in the list walks, and waiters woken by attribute changes in another
// process.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kx_int.h"
#include "kernel/tests/plant_test.h"
#include "testing/kxtest.h"

namespace {

kattrdef def(const char* name, uint32_t len) {
  kattrdef d;
  memset(&d, 0, sizeof d);
  memcpy(d.name, name, strnlen(name, sizeof d.name));
  d.len = len;
  return d;
}

struct Attrs : PlantTest {
  void SetUp() override {
    ktype types[6];
    plant_types(types);
    mgr = plant_open_control(types, 6, 4, {"overseer", "reader", "waiter"});
    ASSERT_EQ(mgr, 0);
  }
  uint32_t define(const char* name, uint32_t len) {
    kattrdef d = def(name, len);
    uint32_t m = 0;
    EXPECT_EQ(kx_define_attr(mgr, 1, &d, &m), 0) << name;
    return m;
  }
};

TEST_F(Attrs, DefinitionsAreFoundByTheirCutNameAndLength) {
  uint32_t alarm = define("alarm", 5);
  EXPECT_EQ(alarm, 1u);
  EXPECT_EQ(define("alarm", 5), alarm);  // the same name and length: the same bit
  uint32_t ala = define("alarm", 3);     // "ala": another name
  EXPECT_EQ(ala, 2u);

  // Lookups compare the length too.
  struct {
    const char* name;
    uint32_t len;
    uint32_t mask;
  } cases[] = {{"alarm", 5, alarm}, {"alaXX", 3, ala}, {"alarm", 4, 0}, {"alarms", 6, 0}};
  for (const auto& c : cases) {
    kattrdef d = def(c.name, c.len);
    uint32_t m = 99;
    EXPECT_EQ(kx_get_attr_bit(mgr, 1, &d, &m), c.mask ? 0 : -1) << c.name << " " << c.len;
    EXPECT_EQ(m, c.mask);
    if (!c.mask) {
      EXPECT_EQ(kx_errno(mgr), KX_ENOATTR);
    }
  }

  // A length above 32 is cut before the name is compared: 32 and 40 name
  // the same attribute.
  const char* longname = "abcdefghijklmnopqrstuvwxyz012345";
  uint32_t l40 = define(longname, 40);
  EXPECT_EQ(define(longname, 32), l40);
  kattrdef out;
  ASSERT_EQ(kx_get_attr_name(mgr, 1, &out, &l40), 0);
  EXPECT_EQ(out.len, 32u);

  // Empty names and length 0 are refused, and nothing is defined for them.
  kattrdef bad[] = {def("", 4), def("valve", 0)};
  for (auto& b : bad) {
    uint32_t m = 99;
    EXPECT_EQ(kx_define_attr(mgr, 1, &b, &m), -1);
    EXPECT_EQ(kx_errno(mgr), KX_ENULL);
  }
  EXPECT_EQ(define("next", 4), 8u);
}

TEST_F(Attrs, ThirtyThirdDefinitionFailsAndStopsTheCall) {
  std::vector<kattrdef> defs;
  for (int i = 0; i < 34; ++i) {
    char name[8];
    snprintf(name, sizeof name, "a%02d", i);
    defs.push_back(def(name, 3));
  }
  std::vector<uint32_t> masks(34, 0);
  EXPECT_EQ(kx_define_attr(mgr, 34, defs.data(), masks.data()), -1);
  EXPECT_EQ(kx_errno(mgr), KX_EATTRFULL);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(masks[static_cast<size_t>(i)], 1u << i);
  EXPECT_EQ(masks[32], 0u);
  EXPECT_EQ(masks[33], 0u);  // not handled after the failure
  // Known names are still found when every entry is taken.
  uint32_t m = 0;
  EXPECT_EQ(kx_define_attr(mgr, 1, &defs[5], &m), 0);
  EXPECT_EQ(m, 1u << 5);
}

TEST_F(Attrs, NamesOfMasksComeFromTheirLowestBit) {
  define("zero", 4);
  define("one", 3);
  uint32_t masks[3] = {0x6, 0, 0x1};
  kattrdef out[3];
  memset(out, 0, sizeof out);
  EXPECT_EQ(kx_get_attr_name(mgr, 3, out, masks), -1);
  EXPECT_EQ(kx_errno(mgr), KX_EBADATTR);  // mask 0; the others are still served
  EXPECT_EQ(std::string(out[0].name, out[0].len), "one");
  EXPECT_EQ(std::string(out[2].name, out[2].len), "zero");
}

TEST_F(Attrs, WordsAreSetClearedAndToggledPerTag) {
  uint32_t ids[3] = {tag(ANA, 1), tag(ANA, 99), tag(DIG, 2)};  // the middle one has a bad index
  uint32_t masks[3] = {0x5, 0x5, 0x3};
  struct {
    int op;
    uint32_t ana, dig;
  } steps[] = {{0, 0x5, 0x3}, {2, 0x0, 0x0}, {2, 0x5, 0x3}, {1, 0x0, 0x0}};
  for (const auto& s : steps) {
    EXPECT_EQ(kx_modify_attr(mgr, ids, 3, masks, s.op), -1);
    EXPECT_EQ(kx_errno(mgr), KX_EBADTAG);  // the bad index is passed over
    uint32_t words[3] = {9, 9, 9};
    EXPECT_EQ(kx_query_attr(mgr, ids, 3, words), -1);
    EXPECT_EQ(words[0], s.ana) << s.op;
    EXPECT_EQ(words[1], 9u);
    EXPECT_EQ(words[2], s.dig) << s.op;
  }
  EXPECT_EQ(kx_modify_attr(mgr, ids, 1, masks, 3), -1);
  EXPECT_EQ(kx_errno(mgr), KX_EINVAL);
  uint32_t badtype[2] = {tag(40, 0), tag(ANA, 1)};
  EXPECT_EQ(kx_modify_attr(mgr, badtype, 2, masks, 0), -1);
  EXPECT_EQ(kx_errno(mgr), KX_EBADTAG);
  uint32_t w = 9;
  EXPECT_EQ(kx_query_attr(mgr, &badtype[1], 1, &w), 0);
  EXPECT_EQ(w, 0u);  // the walk ended at the bad type

  // Attribute words also come with reads and go with writes.
  int16_t vals[2] = {7, 1};
  uint32_t avals[2] = {0x10, 0x0}, amasks[2] = {0x10, 0x1};
  uint32_t two[2] = {tag(ANA, 1), tag(DIG, 2)};
  EXPECT_EQ(kx_write_attr(mgr, mgr, two, 2, vals, avals, amasks), 0);
  uint32_t got[2] = {0, 0};
  int16_t back[2];
  EXPECT_EQ(kx_read_attr(mgr, two, 2, back, got), 0);
  EXPECT_EQ(got[0], 0x10u);
  EXPECT_EQ(got[1], 0x0u);
}

// Handlers of the tests: they count their calls and answer from a table.
struct HandlerLog {
  int calls = 0;
  int answer = 0;
  int dir = -1;
  int16_t value = 0;
} g_log;

int handler(kproc* task, void*, void* valrec, void* kval, void* value, int dir) {
  ++g_log.calls;
  g_log.dir = dir;
  uint32_t w;
  memcpy(&w, valrec, 4);
  EXPECT_NE(w, 0u);
  EXPECT_EQ(static_cast<char*>(kval), static_cast<char*>(valrec) + 4);
  if (dir == 0) memcpy(&g_log.value, value, 2);
  if (g_log.answer == 1 && dir == 1) {
    int16_t served = 4242;
    memcpy(value, &served, 2);
  }
  if (g_log.answer == -1) task->err = KX_EBADATTR;
  return g_log.answer;
}

TEST_F(Attrs, HandlersServeOrRefuseTheTagsThatCarryTheirBits) {
  uint32_t bit = define("remote", 6);
  uint32_t ids[3] = {tag(ANA, 0), tag(ANA, 1), tag(ANA, 2)};
  int16_t vals[3] = {10, 11, 12};
  ASSERT_EQ(kx_write(mgr, ids, 3, vals), 0);
  uint32_t m = bit;
  ASSERT_EQ(kx_modify_attr(mgr, &ids[1], 1, &m, 0), 0);  // only tag 1 carries the bit
  kx_attr_handler fns[1] = {handler};
  ASSERT_EQ(kx_set_read_mask(mgr, 1, &m, fns), 0);
  ASSERT_EQ(kx_set_write_mask(mgr, 1, &m, fns), 0);
  uint32_t zero = 0;
  EXPECT_EQ(kx_set_read_mask(mgr, 1, &zero, fns), -1);
  EXPECT_EQ(kx_errno(mgr), KX_EBADATTR);

  struct {
    int answer;
    int rc;
    int16_t read[3];  // values read; -1: left as it was
    int calls;
  } cases[] = {
      {0, 0, {10, 11, 12}, 1},     // the handler looks and the read goes on
      {1, 0, {10, 4242, 12}, 1},   // served: the kernel passes the tag over
      {-1, -1, {10, -1, -1}, 1},   // refused: the walk ends there
  };
  for (const auto& c : cases) {
    g_log = HandlerLog{};
    g_log.answer = c.answer;
    ASSERT_EQ(kx_set_chng(mgr, ids, 3), 0);
    int16_t out[3] = {-1, -1, -1};
    EXPECT_EQ(kx_read(mgr, ids, 3, out), c.rc) << c.answer;
    if (c.rc) {
      EXPECT_EQ(kx_errno(mgr), KX_EBADATTR);  // the handler's error number
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], c.read[i]) << c.answer << " " << i;
    EXPECT_EQ(g_log.calls, c.calls);
    EXPECT_EQ(g_log.dir, 1);
    uint16_t f[3];
    ASSERT_EQ(kx_test_chng(mgr, ids, 3, f), 0);
    EXPECT_EQ(f[1], c.answer == 0 ? 0 : 1) << "a passed-over tag keeps its changed bit";
  }

  // Reads that bypass the hook never call it.
  g_log = HandlerLog{};
  int16_t out[3];
  EXPECT_EQ(kx_read_no_clear(mgr, ids, 3, out), 0);
  EXPECT_EQ(g_log.calls, 0);

  // A change read passes a served tag over and goes on to the next change.
  g_log = HandlerLog{};
  g_log.answer = 1;
  ASSERT_EQ(kx_clear_chng(mgr, ids, 3), 0);
  ASSERT_EQ(kx_set_chng(mgr, &ids[1], 2), 0);
  uint32_t index = 0;
  int16_t one = -1;
  EXPECT_EQ(kx_change_read(mgr, ids, 3, &index, &one), 0);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(one, 12);

  // Writes: served tags are not written; a refusal ends the walk.
  int16_t nv[3] = {20, 21, 22};
  g_log = HandlerLog{};
  g_log.answer = 1;
  EXPECT_EQ(kx_write(mgr, ids, 3, nv), 0);
  EXPECT_EQ(g_log.dir, 0);
  EXPECT_EQ(g_log.value, 21);
  int16_t now[3];
  ASSERT_EQ(kx_read_no_clear(mgr, ids, 3, now), 0);
  EXPECT_EQ(now[0], 20);
  EXPECT_EQ(now[1], 11);
  EXPECT_EQ(now[2], 22);
  int16_t nv2[3] = {30, 31, 32};
  g_log.answer = -1;
  EXPECT_EQ(kx_write(mgr, ids, 3, nv2), -1);
  ASSERT_EQ(kx_read_no_clear(mgr, ids, 3, now), 0);
  EXPECT_EQ(now[0], 30);
  EXPECT_EQ(now[1], 11);
  EXPECT_EQ(now[2], 22);
  // A write that cannot overwrite runs no handler.
  g_log = HandlerLog{};
  EXPECT_EQ(kx_write_no_overwrite(mgr, ids, 3, nv2, nullptr), 0);
  EXPECT_EQ(g_log.calls, 0);
}

TEST_F(Attrs, RegistrationForgetsTheHandlersOfTheSlot) {
  uint32_t low = define("local", 5);
  uint32_t bit = define("remote", 6);
  int reader = kx_proc_init_app("reader", "test", "PLANT", "CONTROL", "op");
  ASSERT_GT(reader, 0);
  uint32_t id = tag(ANA, 3);
  ASSERT_EQ(kx_modify_attr(mgr, &id, 1, &bit, 0), 0);
  kx_attr_handler fns[1] = {handler};
  ASSERT_EQ(kx_set_read_mask(reader, 1, &bit, fns), 0);
  ASSERT_EQ(kx_proc_exit(reader), 0);
  ASSERT_EQ(kx_proc_init_app("reader", "test", "PLANT", "CONTROL", "op"), reader);
  // The new registrant sets a mask whose lowest bit is another one, so it
  // installs no handler for `bit`: the old one must not run for it.
  uint32_t none[1] = {low | bit};
  kx_attr_handler nofn[1] = {nullptr};
  ASSERT_EQ(kx_set_read_mask(reader, 1, none, nofn), 0);
  g_log = HandlerLog{};
  int16_t v;
  EXPECT_EQ(kx_read(reader, &id, 1, &v), 0);
  EXPECT_EQ(g_log.calls, 0);
}

TEST_F(Attrs, AttributeChangesWakeOnlyTheWaitersThatWatchThoseBits) {
  uint32_t alarm = define("alarm", 5), other = define("other", 5);
  uint32_t id = tag(ANA, 4);
  kxt::Child waiter({KX_HELPER_KX_LISTER, "attr", "waiter", std::to_string(alarm), std::to_string(id)}, kControlEnv);
  int wt = tid_of(waiter);
  ASSERT_GT(wt, 0);
  ASSERT_TRUE(waiter.wait_line("waiting"));
  ASSERT_TRUE(queued(wt, 2));

  // A bit the waiter does not watch: it stays asleep (the wake-up would have
  // been decided inside this call).
  ASSERT_EQ(kx_modify_attr(mgr, &id, 1, &other, 0), 0);
  kglobals g;
  ASSERT_EQ(kx_get_app_globals(mgr, &g), 0);
  EXPECT_TRUE((g.qmask[1] >> (wt & 0xFF)) & 1u);

  // Its bit: woken, it finds no changed tag and its wait ends with error 11.
  ASSERT_EQ(kx_modify_attr(mgr, &id, 1, &alarm, 0), 0);
  ASSERT_TRUE(waiter.wait_line("changed"));
  EXPECT_NE(waiter.output().find("changed -1 11 "), std::string::npos) << waiter.output();
  auto st = waiter.wait();
  EXPECT_TRUE(st.exited && st.code == 0);
}

}  // namespace
