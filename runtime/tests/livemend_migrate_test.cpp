// Value migration of the on-line manager: the plan of element moves between
// an old and a new object record, the order in which moves run (chains and
// cycles of addresses over a simulated store), and the whole migration over
// a real database with object tables written to a temporary folder.
#include "runtime/livemend/livemend_migrate.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/atomicfile.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/msg/msg.h"
#include "kernel/kx.h"
#include "kernel/tests/plant.h"
#include "testing/kxtest.h"

namespace {

constexpr uint32_t tag(int type, int index) {
  return static_cast<uint32_t>(type) | (static_cast<uint32_t>(index) << 16);
}

void collect(void* arg, const char* text) { static_cast<std::string*>(arg)->append(text); }

// A tag store in memory: moves copy values and are recorded in order.
struct Store {
  std::map<uint32_t, int> value;
  std::vector<std::pair<uint32_t, uint32_t>> log;
  uint32_t refuse = 0xFFFFFFFF;  // a destination whose move fails with 9
};

int store_move(void* arg, uint32_t from, uint32_t to, char*) {
  Store* s = static_cast<Store*>(arg);
  s->log.emplace_back(from, to);
  if (to == s->refuse) return 9;
  s->value[to] = s->value[from];
  return 0;
}

ObjectRecord object(const char* name, int seg, int off, const char* dims = "") {
  ObjectRecord r{};
  snprintf(r.name, sizeof r.name, "%s", name);
  snprintf(r.dimensions, sizeof r.dimensions, "%s", dims);
  r.segment = static_cast<uint16_t>(seg);
  r.offset = static_cast<uint16_t>(off);
  return r;
}

struct Migrate : ::testing::Test {
  void SetUp() override {
    setenv("KXHOME", KX_HOME_DIR, 1);
    unsetenv("KXPATH");
    ASSERT_GT(msg_init("overseer"), 0);
  }
};

// ---- plan ---------------------------------------------------------------------

TEST_F(Migrate, PlanOfOneObject) {
  struct Case {
    const char* what;
    ObjectRecord old_rec, new_rec;
    int rc;
    std::vector<std::pair<uint32_t, uint32_t>> moves;
    const char* text;  // expected in the printed texts
  } cases[] = {
      {"same address and dimensions: untouched", object("A", 5, 10, "4"), object("A", 5, 10, "4"), 0,
       {}, ""},
      {"plain tag moved: one element", object("A", 5, 10), object("A", 6, 3), 0,
       {{tag(5, 10), tag(6, 3)}}, "Migrating value(s) for tag: A\n"},
      {"array shrank and moved: overlapping elements", object("A", 5, 10, "10"),
       object("A", 5, 30, "5"), 0,
       {{tag(5, 10), tag(5, 30)}, {tag(5, 11), tag(5, 31)}, {tag(5, 12), tag(5, 32)},
        {tag(5, 13), tag(5, 33)}, {tag(5, 14), tag(5, 34)}},
       ""},
      {"array shrank in place: nothing moves", object("A", 5, 10, "10"), object("A", 5, 10, "5"), 0,
       {}, ""},
      {"array grew and moved: every element both shapes hold, by its indexes",
       object("Z", 2, 2, "2,3"), object("Z", 2, 9, "2,4"), 0,
       {{tag(2, 2), tag(2, 9)}, {tag(2, 3), tag(2, 10)}, {tag(2, 4), tag(2, 11)},
        {tag(2, 5), tag(2, 13)}, {tag(2, 6), tag(2, 14)}, {tag(2, 7), tag(2, 15)}},
       "Migrating value(s) for tag: Z\n"},
      {"type changed: the value goes to the segment of the new type", object("M", 1, 5),
       object("M", 2, 8), 0, {{tag(1, 5), tag(2, 8)}}, ""},
      {"plain tag became an array: element 0", object("A", 1, 7), object("A", 1, 9, "3"), 0,
       {{tag(1, 7), tag(1, 9)}}, ""},
      {"two dimensions reshaped in place, last index fastest", object("A", 2, 1, "2,3"),
       object("A", 2, 1, "3,2"), 0,
       // [0][1] 1->1, [1][0] 3->2, [1][1] 4->3; identical elements are left out.
       {{tag(2, 4), tag(2, 3)}, {tag(2, 5), tag(2, 4)}}, ""},
      {"dimension count changed: skipped with a message", object("A", 5, 10, "2,3"),
       object("A", 5, 20, "6"), 1, {}, "changed from 2 to 1"},
      {"plain tag became two-dimensional: skipped", object("B", 5, 10), object("B", 5, 20, "2,2"), 1,
       {}, "Tag B keeps no value"},
      {"element beyond the last index: skipped", object("C", 5, 65530, "10"), object("C", 5, 1, "10"), 1,
       {}, "bad dimensions"},
      {"zero dimension: skipped", object("D", 5, 1, "0"), object("D", 5, 2, "3"), 1, {},
       "bad dimensions '0'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LmPlan* plan = lm_plan_new();
    ASSERT_NE(plan, nullptr);
    std::string text;
    EXPECT_EQ(lm_plan_object(plan, &c.old_rec, &c.new_rec, 1, collect, &text), c.rc);
    Store s;
    EXPECT_EQ(lm_plan_run(plan, store_move, &s, collect, &text, nullptr), 0);
    std::vector<std::pair<uint32_t, uint32_t>> got = s.log, want = c.moves;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    lm_plan_free(plan);
  }
}

// ---- order --------------------------------------------------------------------

// Every value ends where its object's new address is, whatever the order the
// plan was given in; the scratch element 0 is the only other address touched.
TEST_F(Migrate, NoSourceIsOverwrittenBeforeItIsRead) {
  struct Case {
    const char* what;
    std::vector<ObjectRecord> old_recs, new_recs;  // same names in the same order
    bool zero_in_use;  // an object of the tables uses element 0 of type 5
    int failures;
  } cases[] = {
      {"chain: A 5:10->5:11, B 5:11->5:12",
       {object("A", 5, 10), object("B", 5, 11)}, {object("A", 5, 11), object("B", 5, 12)}, false, 0},
      {"array shifted by one over itself",
       {object("A", 5, 10, "4")}, {object("A", 5, 11, "4")}, false, 0},
      {"array shifted down by one over itself",
       {object("A", 5, 10, "4")}, {object("A", 5, 9, "4")}, false, 0},
      {"swap: A 5:10<->B 5:11",
       {object("A", 5, 10), object("B", 5, 11)}, {object("A", 5, 11), object("B", 5, 10)}, false, 0},
      {"three-cycle over two types, with a chain hanging off it",
       {object("A", 5, 10), object("B", 6, 4), object("C", 5, 12), object("D", 5, 30)},
       {object("A", 6, 4), object("B", 5, 12), object("C", 5, 10), object("D", 5, 31)}, false, 0},
      {"two arrays trading places",
       {object("A", 5, 10, "3"), object("B", 5, 13, "3")},
       {object("A", 5, 13, "3"), object("B", 5, 10, "3")}, false, 0},
      {"swap with element 0 taken: one value cannot be moved",
       {object("A", 5, 10), object("B", 5, 11)}, {object("A", 5, 11), object("B", 5, 10)}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LmPlan* plan = lm_plan_new();
    Store s;
    std::map<uint32_t, int> want;
    int v = 100;
    std::string text;
    for (size_t k = 0; k < c.old_recs.size(); ++k) {
      ASSERT_EQ(lm_plan_object(plan, &c.old_recs[k], &c.new_recs[k], 0, collect, &text), 0);
      int n = c.old_recs[k].dimensions[0] ? atoi(c.old_recs[k].dimensions) : 1;
      for (int e = 0; e < n; ++e, ++v) {
        s.value[tag(c.old_recs[k].segment, c.old_recs[k].offset + e)] = v;
        want[tag(c.new_recs[k].segment, c.new_recs[k].offset + e)] = v;
      }
    }
    if (c.zero_in_use) {
      ObjectRecord z = object("Z", 5, 0);
      ASSERT_EQ(lm_plan_object(plan, &z, &z, 0, collect, &text), 0);
    }
    EXPECT_EQ(lm_plan_run(plan, store_move, &s, collect, &text, nullptr), c.failures);
    int wrong = 0;
    for (auto& [id, value] : want) wrong += s.value[id] != value;
    EXPECT_EQ(wrong, c.failures) << text;
    for (auto& [from, to] : s.log) {
      if (!want.count(to)) {
        EXPECT_EQ(to >> 16, 0u) << "stray write to " << to;
      }
    }
    if (c.failures) {
      EXPECT_NE(text.find("addresses form a cycle"), std::string::npos) << text;
    }
    lm_plan_free(plan);
  }
}

TEST_F(Migrate, AFailedMoveIsReportedAndTheOthersStillRun) {
  LmPlan* plan = lm_plan_new();
  ObjectRecord a0 = object("A", 5, 10, "3"), a1 = object("A", 5, 20, "3");
  ASSERT_EQ(lm_plan_object(plan, &a0, &a1, 0, nullptr, nullptr), 0);
  Store s;
  s.refuse = tag(5, 21);
  std::string text;
  EXPECT_EQ(lm_plan_run(plan, store_move, &s, collect, &text, nullptr), 1);
  EXPECT_EQ(s.log.size(), 3u);
  EXPECT_EQ(text, "Tag A: value not moved from 0005:0011 to 0005:0021 (error 9)\n");
  lm_plan_free(plan);
}

// ---- over a real database -----------------------------------------------------

void write_objects(const std::string& app, const char* name, std::vector<ObjectRecord> recs) {
  std::sort(recs.begin(), recs.end(),
            [](const ObjectRecord& a, const ObjectRecord& b) { return strcmp(a.name, b.name) < 0; });
  std::string dir = app + "/ct";
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, dir.c_str(), name), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "TAG", 0, 0, OBJECT_RECORD_SIZE), CT_OK);
  for (uint32_t k = 0; k < recs.size(); ++k) {
    uint8_t raw[OBJECT_RECORD_SIZE];
    object_record_encode(raw, &recs[k]);
    ASSERT_EQ(ct_write_record(&ct, raw, k), CT_OK);
  }
  ASSERT_EQ(ct_close(&ct), CT_OK);
}

struct MigrateDb : Migrate {
  kxt::ShmScope shm;
  kxt::TempDir dir;
  int mgr = -1;
  ktype types[6];
  void SetUp() override {
    Migrate::SetUp();
    kusr dom[2];
    plant_domains(dom);
    plant_types(types);
    ASSERT_EQ(mkdir(dir.file("ct").c_str(), 0755), 0);
    ASSERT_EQ(kx_create_rtdb("/tmp/pgm", dir.path().c_str(), "PLANT", dom, 2, types, 6, 2, 0, 0), 0);
    static kproc tpl[KX_NSLOTS];
    memset(tpl, 0, sizeof tpl);
    strcpy(tpl[0].name, "LIVEMEND");
    tpl[0].status = 1;
    ASSERT_EQ(kx_init_app("PLANT", "CONTROL", "op", tpl), 0);
    mgr = kx_proc_init_app("LIVEMEND", "test", "PLANT", "CONTROL", "op");
    ASSERT_EQ(mgr, 0);
  }
  void TearDown() override {
    kx_exit_trap();
    kx_unmap_kgd();
    EXPECT_TRUE(shm.leftovers().empty());
  }
  void put(uint32_t id, int16_t v) { ASSERT_EQ(kx_write(mgr, &id, 1, &v), 0); }
  int16_t get(uint32_t id) {
    int16_t v = -1;
    EXPECT_EQ(kx_read_no_clear(mgr, &id, 1, &v), 0);
    return v;
  }
};

// The analog type (1) grows from 20 to 30 tags; A moves into the new part,
// B and C shift by one over each other, the array R shrinks from 10 to 5 in
// place, the digital tag P moves although its type did not change.
TEST_F(MigrateDb, ValuesFollowTheirTagsAfterAResize) {
  write_objects(dir.path(), "object.ct",
                {object("A", 1, 3), object("B", 1, 10), object("C", 1, 11), object("R", 1, 12, "8"),
                 object("P", 0, 2)});
  write_objects(dir.path(), "object.cto",
                {object("A", 1, 25), object("B", 1, 11), object("C", 1, 12, ""),
                 object("R", 1, 13, "5"), object("P", 0, 3)});
  put(tag(1, 3), 33);
  put(tag(1, 10), 100);
  put(tag(1, 11), 111);
  for (int e = 0; e < 8; ++e) put(tag(1, 12 + e), static_cast<int16_t>(200 + e));
  put(tag(0, 2), 1);
  types[1].max = 30;
  ASSERT_EQ(kx_dbrt_adjust(mgr, types, 6), 0);
  std::string text;
  EXPECT_EQ(lm_migrate_values(mgr, dir.path().c_str(), 0, collect, &text, nullptr), 0) << text;
  EXPECT_EQ(text, "");
  EXPECT_EQ(get(tag(1, 25)), 33);
  EXPECT_EQ(get(tag(1, 11)), 100);
  EXPECT_EQ(get(tag(1, 12)), 111);
  for (int e = 0; e < 5; ++e) EXPECT_EQ(get(tag(1, 13 + e)), 200 + e) << e;
  EXPECT_EQ(get(tag(0, 3)), 1);
}

// The bytes of a journal with no layouts: its head (owner, steps) and its
// states (steps + 1), sealed.
std::string journal_bytes(uint32_t pid, uint64_t start, const std::vector<uint8_t>& states) {
  std::string b(LM_JOURNAL_HEAD + 2 * states.size(), '\0');
  memcpy(&b[0], "KXLMJNL3", 8);
  auto put = [&b](size_t at, uint64_t v, int n) {
    for (int k = 0; k < n; ++k) b[at + k] = static_cast<char>(v >> (8 * k));
  };
  put(8, states.size() - 1, 4);
  put(12, pid, 4);
  put(16, start, 8);
  for (size_t i = 0; i < states.size(); ++i) b[LM_JOURNAL_HEAD + 2 * i] = static_cast<char>(states[i]);
  EXPECT_EQ(lm_journal_seal(reinterpret_cast<uint8_t*>(&b[0]), b.size()), 0);
  return b;
}

// The parsed states of the journal at `path` (room for 1000 tags).
std::vector<int> journal_states(const std::string& path) {
  std::string b = kxt::read_file(path);
  LmJournalHead h{};
  std::vector<int> out;
  if (lm_journal_parse(reinterpret_cast<const uint8_t*>(b.data()), b.size(), 1000, &h) != 0) return out;
  for (uint32_t i = 0; i <= h.steps; ++i) out.push_back(lm_journal_state(reinterpret_cast<const uint8_t*>(b.data()), &h, i));
  return out;
}

// A journal of another database (the application was started again since;
// its owner differs) is named and set aside: the values are moved as the
// tables say and every move is then marked done. A damaged journal cannot
// tell whose it is: nothing moves and the run refuses. A journal of this
// database whose change ended goes without a word; one whose change was
// taken back has its values moved back. lm_journal_remove takes the journal
// and the temporary file of a killed writer away.
TEST_F(MigrateDb, AJournalOfAnotherDatabaseIsSetAsideADamagedOneRefused) {
  write_objects(dir.path(), "object.ct", {object("A", 1, 3), object("B", 1, 4)});
  write_objects(dir.path(), "object.cto", {object("A", 1, 4), object("B", 1, 5)});
  const std::string journal = dir.file("ct/livemend.jnl");
  // Two steps, both done, of another database and plan.
  const std::string other_db = journal_bytes(1, 1, {1, 1, 1});
  struct Case {
    const char* what;
    std::string bytes;
    int rc;
    const char* text;
  } cases[] = {
      {"damaged", "KXLMJNL3 damaged", LM_MIG_REFUSED,
       "may keep a change that was cut short, how far it got cannot be read: it is damaged\n"},
      {"an older journal", "KXLMJNL2" + std::string(40, '\0'), LM_MIG_REFUSED, "it is damaged\n"},
      {"another database", other_db, 0, "of an earlier change does not fit this database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(tag(1, 3), 33);
    put(tag(1, 4), 44);
    put(tag(1, 5), 0);
    kxt::write_file(journal, c.bytes);
    std::string text;
    EXPECT_EQ(lm_migrate_values(mgr, dir.path().c_str(), 0, collect, &text, nullptr), c.rc) << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    if (c.rc == LM_MIG_REFUSED) {
      EXPECT_NE(text.find("No value is moved and no table is installed\n"), std::string::npos) << text;
      EXPECT_EQ(get(tag(1, 4)), 44);
      EXPECT_EQ(get(tag(1, 5)), 0);
      EXPECT_EQ(kxt::read_file(journal), c.bytes);
      continue;
    }
    EXPECT_EQ(get(tag(1, 4)), 33);
    EXPECT_EQ(get(tag(1, 5)), 44);
    EXPECT_EQ(journal_states(journal), (std::vector<int>{1, 1, 1}));
  }
  // Run again with its own journal: nothing is moved twice.
  put(tag(1, 3), 77);
  std::string text;
  EXPECT_EQ(lm_migrate_values(mgr, dir.path().c_str(), 0, collect, &text, nullptr), 0) << text;
  EXPECT_NE(text.find("2 of 2 done"), std::string::npos) << text;
  EXPECT_EQ(get(tag(1, 4)), 33);
  // Without a newer object table: the change taken back (the active table
  // is the old one) has its values moved back, under a journal of that.
  put(tag(1, 3), 0);
  text.clear();
  EXPECT_EQ(lm_journal_settle(mgr, dir.path().c_str(), collect, &text, nullptr), 0) << text;
  EXPECT_EQ(get(tag(1, 3)), 33);
  EXPECT_EQ(get(tag(1, 4)), 44);
  EXPECT_EQ(journal_states(journal), (std::vector<int>{1, 1, 1}));
  // Its change has ended: a run without a newer table moves nothing.
  put(tag(1, 5), 55);
  text.clear();
  EXPECT_EQ(lm_journal_settle(mgr, dir.path().c_str(), collect, &text, nullptr), 0) << text;
  EXPECT_EQ(text, "");
  EXPECT_EQ(get(tag(1, 3)), 33);
  EXPECT_EQ(get(tag(1, 4)), 44);
  EXPECT_EQ(get(tag(1, 5)), 55);
  const std::string own = kxt::read_file(journal);
  // The temporary file of a journal's writer killed midway (its
  // descriptors, and so its lock, gone), named as afile_begin names it.
  AtomicFile left{};
  ASSERT_EQ(afile_begin(&left, journal.c_str(), 0644), AFILE_OK);
  const std::string temp = left.temp;
  close(left.fd);
  close(left.lock_fd);
  ASSERT_TRUE(std::filesystem::exists(temp));
  EXPECT_EQ(lm_journal_remove(dir.path().c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(lm_journal_remove(dir.path().c_str()), 0);
}

TEST_F(MigrateDb, MissingTablesAndSkippedObjectsFail) {
  std::string text;
  EXPECT_EQ(lm_migrate_values(mgr, dir.path().c_str(), 0, collect, &text, nullptr), -1);
  EXPECT_NE(text.find("/ct/object.cto"), std::string::npos) << text;
  write_objects(dir.path(), "object.cto", {object("A", 1, 4, "2,2")});
  text.clear();
  EXPECT_EQ(lm_migrate_values(mgr, dir.path().c_str(), 0, collect, &text, nullptr), -1);
  EXPECT_NE(text.find("/ct/object.ct\n"), std::string::npos) << text;
  write_objects(dir.path(), "object.ct", {object("A", 1, 3, "4")});
  put(tag(1, 3), 7);
  text.clear();
  EXPECT_EQ(lm_migrate_values(mgr, dir.path().c_str(), 0, collect, &text, nullptr), -1);
  EXPECT_NE(text.find("changed from 1 to 2"), std::string::npos) << text;
  EXPECT_EQ(get(tag(1, 4)), 0);
}

}  // namespace
