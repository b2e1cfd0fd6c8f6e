// Template variable objects: read with merge into the template root, write
// back by owner, attribute access by identifier, delete across owners,
// clone and the CSV export.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/tags/kxfuncs.h"
#include "common/tags/nullkx.h"
#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwdump/drwdumplib.h"
#include "graphics/drwopen.h"
#include "graphics/gobjtvo.h"
#include "graphics/grglobals.h"
#include "graphics/testsupport/grtest.h"
#include "testing/kxtest.h"

namespace {

DrwTvoRecord& rec(DrwObject* o) { return *gobj_rec<DrwTvoRecord>(o); }

// The walk starts at the list's sentinel, so the first tvo_next gives the first real entry and a
// null result ends it. Hidden entries are included, and each name gets a trailing ";", so an empty
// list gives "".
std::string names(DrwObject* tvo) {
  std::string s;
  for (TvoEntry* e = tvo_next(rec(tvo).list); e; e = tvo_next(e)) s += std::string(e->name) + ";";
  return s;
}

// The index goes both ways: it picks an entry on the way in, and it carries a count or position
// back out. That is why v.index is copied back after the send, whatever the result was.
intptr_t attr(DrwObject* o, int16_t msg, int16_t id, int16_t* index, void* value) {
  AttrValue v{id, *index, value};
  intptr_t r = gobj_send(nullptr, o, msg, reinterpret_cast<intptr_t>(&v));
  *index = v.index;
  return r;
}

class TvoTest : public ::testing::Test {
 protected:
  // The null functions are bound before any drawing is built, and each test gets its own pump.g in
  // a temporary directory. The drawing d starts empty, so a test must call open before it uses
  // pump, root or nested.
  void SetUp() override {
    grt_set_program_mode(1);
    kxfuncs_bind(&kx_null_funcs);
    DrwDrawing* t = dbuild_template();
    ASSERT_EQ(drw_write_file(t, file("pump.g").c_str()), 0);
    dbuild_free(t);
    d = drw_new(0);
  }
  void TearDown() override {
    drw_close(d);
    kxfuncs_bind(nullptr);
  }
  std::string file(const char* name) { return dir.file(name); }
  // ASSERT_EQ only leaves this helper when it fails. The calling test carries on, with whatever d
  // then holds.
  void open(const std::string& path) { ASSERT_EQ(drw_open(d, dir.path().c_str(), path.c_str(), DRW_ANY_FILE_ID), 0); }
  DrwObject* pump() { return gobj_search(d, "Pump", 1, OBJ_COMPOSITE); }
  DrwObject* root() { return tvo_find_in_children(pump()); }
  DrwObject* nested() { return tvo_find_in_children(gobj_search(d, "Motor", 1, OBJ_COMPOSITE)); }
  kxt::TempDir dir;
  DrwDrawing* d = nullptr;
};

TEST_F(TvoTest, OpenMergesNestedVariablesAndWriteGivesThemBack) {
  open(file("pump.g"));
  ASSERT_NE(root(), nullptr);
  ASSERT_NE(nested(), nullptr);
  EXPECT_EQ(names(root()), "SPEED;UNIT;POWER;");
  // Two variables of its own plus POWER, merged in from the nested object.
  EXPECT_EQ(rec(root()).visible_count, 3u);
  EXPECT_EQ(rec(root()).flags & TVO_NESTED, 0);
  // The merge moves the entry out of the nested object's list. What still ties POWER to it is the
  // owner id in the entry, now found in the root's list and used to sort the entries out again on
  // writing.
  EXPECT_EQ(names(nested()), "");
  EXPECT_EQ(rec(nested()).flags & TVO_NESTED, TVO_NESTED);
  EXPECT_EQ(tvo_count_owned(rec(root()).list, rec(nested()).id), 1);

  ASSERT_EQ(drw_write_file(d, file("again.g").c_str()), 0);
  // Read without the merge: each TVO holds what it wrote.
  DrwDrawing* raw = drw_new(0);
  ASSERT_EQ(drw_load_file(raw, file("again.g").c_str(), DRW_ANY_FILE_ID), 0);
  DrwObject* p = gobj_search(raw, "Pump", 1, OBJ_COMPOSITE);
  DrwObject* m = gobj_search(raw, "Motor", 1, OBJ_COMPOSITE);
  EXPECT_EQ(rec(tvo_find_in_children(p)).var_count, 2u);
  EXPECT_EQ(names(tvo_find_in_children(p)), "SPEED;UNIT;");
  EXPECT_EQ(rec(tvo_find_in_children(m)).var_count, 1u);
  EXPECT_EQ(names(tvo_find_in_children(m)), "POWER;");
  drw_close(raw);
}

TEST_F(TvoTest, DumpShowsVariablesWithTheirOwners) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(drwdump_file(f, file("pump.g").c_str()), 0);
  std::rewind(f);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  // The two counts differ on purpose: variables counts what the object owns, while visible also
  // takes in the merged POWER, so the root shows 2 and 3.
  EXPECT_NE(text.find("tvo template=\"PUMP\" text=\"\" flags=0x0000 variables=2 visible=3"), std::string::npos) << text;
  EXPECT_NE(text.find("tvo template=\"MOTOR\" text=\"\" flags=0x0001 variables=1 visible=1"), std::string::npos);
  EXPECT_NE(text.find("variable \"POWER\" description \"motor power\" value \"7.5\" flags=0x0000 owner=\"MOTOR\""),
            std::string::npos);
  EXPECT_NE(text.find("variable \"UNIT\" description \"speed unit\" value \"rpm\" flags=0x0000 owner=\"PUMP\""),
            std::string::npos);
}

TEST_F(TvoTest, AttributesByIdentifier) {
  open(file("pump.g"));
  DrwObject* t = root();
  char buf[80] = {};
  int16_t i = 0;
  // The count comes back twice, as a number in the index and as text in the buffer. It is 2 and
  // not 3 because only the root's own variables count.
  attr(t, OBJ_MSG_GET_BY_ID, TVO_ATTR_VAR_COUNT, &i, buf);
  EXPECT_EQ(i, 2);
  EXPECT_STREQ(buf, "2");
  // Positions run over the merged list, so index 2 reaches POWER although the nested object owns
  // it.
  i = 2;
  attr(t, OBJ_MSG_GET_BY_ID, TVO_ATTR_NAME, &i, buf);
  EXPECT_STREQ(buf, "POWER");
  std::strcpy(buf, "UNIT");
  attr(t, OBJ_MSG_GET_BY_ID, TVO_ATTR_FIND, &i, buf);
  EXPECT_EQ(i, 1);
  std::strcpy(buf, "NONE");
  attr(t, OBJ_MSG_GET_BY_ID, TVO_ATTR_FIND, &i, buf);
  EXPECT_EQ(i, -1);
  // Positions outside 0 .. visible count - 1 do nothing.
  for (int16_t bad : {int16_t(-1), int16_t(3)}) {
    std::strcpy(buf, "keep");
    i = bad;
    attr(t, OBJ_MSG_GET_BY_ID, TVO_ATTR_VALUE, &i, buf);
    EXPECT_STREQ(buf, "keep");
    attr(t, OBJ_MSG_SET_BY_ID, TVO_ATTR_VALUE, &i, buf);
  }
  EXPECT_EQ(names(t), "SPEED;UNIT;POWER;");
  i = 0;
  attr(t, OBJ_MSG_SET_BY_ID, TVO_ATTR_ADD, &i, const_cast<char*>("LEVEL"));
  // The new entry goes behind POWER, at position 3 counted from 0. Both the visible count (3 to 4)
  // and the root's own count (2 to 3) must rise.
  EXPECT_EQ(i, 3);
  EXPECT_EQ(rec(t).visible_count, 4u);
  EXPECT_EQ(rec(t).var_count, 3u);
}

TEST_F(TvoTest, ValueReachesHiddenCopies) {
  open(file("pump.g"));
  DrwObject* t = root();
  tvo_add_full(t, "SPEED", "copy", "0", TVO_ENTRY_HIDDEN);
  tvo_add_full(t, "SPEEDY", "other", "0", TVO_ENTRY_HIDDEN);
  int16_t i = 0;
  // Index 0 is SPEED. The new value also goes to the hidden entry of the same name, but SPEEDY
  // keeps "0", so names are compared whole and not by prefix.
  attr(t, OBJ_MSG_SET_BY_ID, TVO_ATTR_VALUE, &i, const_cast<char*>("900"));
  std::string values;
  for (TvoEntry* e = tvo_next(rec(t).list); e; e = tvo_next(e)) values += std::string(e->value) + ";";
  EXPECT_EQ(values, "900;rpm;7.5;900;0;");
  // A hidden entry is not found by name, but by the hidden search.
  int pos = 0;
  EXPECT_EQ(tvo_find(&rec(t), "SPEEDY", 0, &pos), nullptr);
  EXPECT_NE(tvo_find(&rec(t), "SPEEDY", 1, &pos), nullptr);
  // The hidden search counts every entry before the match: SPEED 0, UNIT 1, POWER 2, the hidden
  // SPEED 3, SPEEDY 4.
  EXPECT_EQ(pos, 4);
}

TEST_F(TvoTest, DeleteLowersEveryOwnersCount) {
  open(file("pump.g"));
  DrwObject* t = root();
  // POWER also in the root's own variables: two owners.
  tvo_add_full(t, "POWER", "again", "1", 0);
  ASSERT_EQ(rec(t).var_count, 3u);
  int16_t i = 0;
  // The name in the value picks what is deleted, not the index: i is 0, yet SPEED stays. Both
  // POWER entries go, and each owner's count drops by one, the root's from 3 to 2 and the nested
  // object's from 1 to 0.
  attr(t, OBJ_MSG_SET_BY_ID, TVO_ATTR_DELETE, &i, const_cast<char*>("POWER"));
  EXPECT_EQ(names(t), "SPEED;UNIT;");
  EXPECT_EQ(rec(t).var_count, 2u);
  EXPECT_EQ(rec(nested()).var_count, 0u);
  EXPECT_EQ(rec(t).visible_count, 2u);
}

TEST_F(TvoTest, WithoutTemplateRootNothingIsWritten) {
  DrwDrawing* b = dbuild_new(100, 100, 3, "loose");
  static const char* const kVar[] = {"X", "x", "1"};
  DrwObject* loose = dbuild_tvo(b, "LOOSE", kVar, 1);
  ASSERT_NE(loose, nullptr);
  dbuild_top(b, loose);
  ASSERT_EQ(drw_write_file(b, file("loose.g").c_str()), 0);
  // The write succeeds, but it leaves the object in memory with a count of 0 as well, not just the
  // file.
  EXPECT_EQ(rec(loose).var_count, 0u);
  dbuild_free(b);
  open(file("loose.g"));
  DrwObject* t = gobj_search(d, "", 1, OBJ_TVO);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(rec(t).var_count, 0u);
  EXPECT_EQ(names(t), "");
}

TEST_F(TvoTest, CloneTakesTheOwnedEntriesUnderANewId) {
  open(file("pump.g"));
  DrwObject* t = nested();
  // Read before the clone is made, because cloning takes the next id.
  const uint32_t before = tvo_last_id();
  DrwObject* c = gobj_clone(d, t);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(rec(c).id, before + 1);
  EXPECT_EQ(names(c), "POWER;");
  EXPECT_EQ(rec(c).var_count, 1u);
  EXPECT_EQ(rec(c).visible_count, 0u);  // copied from the root's list, not its own
  // The copied entry must carry the clone's id. With the old one it would still count as the
  // source object's variable.
  EXPECT_EQ(tvo_next(rec(c).list)->owner, rec(c).id);
  gobj_free(d, c);
}

TEST_F(TvoTest, CsvQuotesAndEscapes) {
  open(file("pump.g"));
  DrwObject* t = root();
  // This entry holds a tab, double quotes, a backslash, a single quote and a newline, one for each
  // escape in the expected text. Its flags value 2 shows up in the last column.
  tvo_add_full(t, "A\tB", "say \"hi\"", "c:\\x'y\n", 2);
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(tvo_write_csv(t, f, ";"), 0);
  std::rewind(f);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // POWER is missing because only entries the root owns are exported. The separator stands before
  // every entry, the first included, and a single newline ends the output.
  EXPECT_EQ(std::string(buf, n),
            ";\"SPEED\",\"pump speed\",\"1450\",\"0\";\"UNIT\",\"speed unit\",\"rpm\",\"0\""
            ";\"A\\tB\",\"say \\\"hi\\\"\",\"c:\\\\x\\'y\\n\",\"2\"\n");
}

TEST(TvoList, SpliceAndWalks) {
  TvoEntry* a = tvo_list_new();
  TvoEntry* b = tvo_list_new();
  // A null list gives -1, which no real count can be.
  EXPECT_EQ(tvo_count_visible(nullptr), -1);
  EXPECT_EQ(tvo_count_owned(nullptr, 1), -1);
  const char* const labels[] = {"a1", "a2", "b1", "b2"};
  for (int i = 0; i < 4; ++i) {
    TvoEntry* e = static_cast<TvoEntry*>(gr_alloc_zero(sizeof(TvoEntry)));
    std::strcpy(e->name, labels[i]);
    // Owners alternate: a1 and b1 belong to 1, a2 and b2 to 2. Only a2 is hidden.
    e->owner = static_cast<uint32_t>(i % 2 + 1);
    e->flags = i == 1 ? TVO_ENTRY_HIDDEN : 0;
    tvo_list_append(i < 2 ? a : b, e);
  }
  // All of b's entries move behind a's, giving a1, a2, b1, b2. The sentinel b stays valid but
  // empty, so it still has to be freed on its own.
  tvo_splice(a, b);
  EXPECT_EQ(tvo_next(b), nullptr);
  EXPECT_EQ(tvo_count_visible(a), 3);
  EXPECT_EQ(tvo_count_owned(a, 2), 2);
  // Walking back from the sentinel starts at the tail: b2 belongs to owner 2 and is passed over,
  // so b1 is the answer.
  EXPECT_STREQ(tvo_prev_owned(a, 1)->name, "b1");
  EXPECT_STREQ(tvo_prev_visible(a)->name, "b2");
  // From a1 the walk skips the hidden a2.
  EXPECT_STREQ(tvo_next_visible(tvo_next(a))->name, "b1");
  tvo_entry_free(a);  // the sentinel is never freed this way
  // Freeing an entry also unlinks it, so a2 becomes the first one.
  tvo_entry_free(tvo_next(a));
  EXPECT_STREQ(tvo_next(a)->name, "a2");
  tvo_list_free_sentinel(a);
  tvo_list_free_sentinel(b);
}

}  // namespace
