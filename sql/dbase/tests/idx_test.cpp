// Index tags over real table files: tag order, seeks, moves from a record
// whose key was removed, the unique check, and the index file's life: saved
// only at close and flush, in place and only where keys changed, a dirty
// mark before the first key change, rebuilt when dirty or when the table was
// changed behind the kit's back, and never replaced by a build that failed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "sql/dbase/dbkindex.h"
#include "testing/kxtest.h"

namespace {

std::vector<int> g_codes;
int record_hook(DbkContext*, int code, const char* const*) {
  g_codes.push_back(code);
  return code;
}

const DbfFieldSpec kFields[] = {
    {"NAME", 'C', 8, 0}, {"QTY", 'N', 6, 0}, {"CODE", 'C', 4, 0}, {"WHEN", 'D', 14, 0},
    {nullptr, 0, 0, 0},
};
const DbkTagSpec kTags[] = {
    {"BYNAME", "NAME", "", 0, 0},
    {"BYQTY", "QTY", "", 0, 0},
    {"BYCODE", "CODE", "", E4UNIQUE, 0},
    {"COMBO", "NAME+STR(QTY,6,0)+DTOS(WHEN)", "", 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ino_t inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class IdxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbk_init(&ctx);
    ctx.error_hook = record_hook;
    g_codes.clear();
  }
  void TearDown() override { EXPECT_EQ(dbk_close_all(&ctx), 0); }
  std::string dbf() { return dir.file("t.dbf"); }
  std::string mdx() { return dir.file("t.mdx"); }
  DbfData* create() {
    DbfData* d = dbf_create(&ctx, dbf().c_str(), kFields);
    EXPECT_NE(d, nullptr);
    return d;
  }
  int append(DbfData* d, const char* name, long qty, const char* code, const char* when = "") {
    dbf_append_start(d);
    dbf_blank(d);
    fld_assign(dbf_field(d, 1), name);
    fld_assign_long(dbf_field(d, 2), qty);
    fld_assign(dbf_field(d, 3), code);
    fld_assign(dbf_field(d, 4), when);
    return dbf_append(d);
  }
  // The five rows most tests start from: records 1..5.
  DbfData* five() {
    DbfData* d = create();
    EXPECT_EQ(append(d, "b", 2, "K1"), 0);
    EXPECT_EQ(append(d, "a", 1, "K2"), 0);
    EXPECT_EQ(append(d, "b", 3, "K3"), 0);
    EXPECT_EQ(append(d, "c", 5, "K4"), 0);
    EXPECT_EQ(append(d, "a", 4, "K5"), 0);
    return d;
  }
  std::vector<int32_t> order(DbkTag* t) {
    std::vector<int32_t> v(static_cast<size_t>(idx_tag_count(t)) + 1);
    v.resize(static_cast<size_t>(idx_tag_records(t, v.data(), static_cast<int32_t>(v.size()))));
    return v;
  }
  std::vector<int32_t> walk(DbfData* d, int way = 1) {
    std::vector<int32_t> v;
    for (int rc = way > 0 ? dbf_top(d) : dbf_bottom(d); rc == 0; rc = dbf_skip(d, way))
      v.push_back(dbf_recno(d));
    return v;
  }
  kxt::TempDir dir;
  DbkContext ctx;
};

using V = std::vector<int32_t>;

TEST_F(IdxTest, TagOrderIsKeyThenRecordNumber) {
  DbfData* d = five();
  DbkIndex* ix = idx_create(d, nullptr, kTags);
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(idx_path(ix), mdx());
  DbkTag* byname = idx_tag(ix, "byname");
  ASSERT_NE(byname, nullptr);
  EXPECT_EQ(order(byname), (V{2, 5, 1, 3, 4}));  // duplicates by record number
  EXPECT_EQ(order(idx_tag(ix, "BYQTY")), (V{2, 1, 3, 5, 4}));
  EXPECT_EQ(idx_tag_type(byname), 'C');
  EXPECT_EQ(idx_tag_type(idx_tag(ix, "BYQTY")), 'N');
  EXPECT_EQ(idx_tag_key_len(idx_tag(ix, "COMBO")), 8 + 6 + 14);
  EXPECT_EQ(idx_tag(ix, "NOPE"), nullptr);
  EXPECT_EQ(g_codes, V{E4TAG_NAME});
  idx_select(d, byname);
  EXPECT_EQ(idx_selected(d), byname);
  EXPECT_EQ(walk(d), (V{2, 5, 1, 3, 4}));
  EXPECT_EQ(walk(d, -1), (V{4, 3, 1, 5, 2}));
  // From a record reached in record order, the tag order goes on.
  idx_select(d, nullptr);
  ASSERT_EQ(dbf_go(d, 1), 0);
  idx_select(d, byname);
  ASSERT_EQ(dbf_skip(d, 1), 0);
  EXPECT_EQ(dbf_recno(d), 3);
  EXPECT_EQ(dbf_skip(d, -4), DBF_BOF);
  EXPECT_EQ(dbf_recno(d), 2);
  dbf_close(d);
}

TEST_F(IdxTest, SeeksFindTheFirstEqualOrTheNextGreaterKey) {
  DbfData* d = five();
  DbkIndex* ix = idx_create(d, nullptr, kTags);
  ASSERT_NE(ix, nullptr);
  idx_select(d, idx_tag(ix, "BYNAME"));
  const struct {
    const char* text;
    int rc;
    int32_t recno;
  } text_cases[] = {
      {"b", 0, 1},         {"b       ", 0, 1}, {"a", 0, 2}, {"", 0, 2},
      {"ab", DBF_AFTER, 1}, {"bz", DBF_AFTER, 4},  // between two keys
      {"d", DBF_EOF, 0},                           // past the last
  };
  for (const auto& c : text_cases) {
    EXPECT_EQ(idx_seek(d, c.text), c.rc) << c.text;
    if (c.rc == DBF_EOF)
      EXPECT_TRUE(dbf_eof(d));
    else
      EXPECT_EQ(dbf_recno(d), c.recno) << c.text;
  }
  idx_select(d, idx_tag(ix, "BYQTY"));
  EXPECT_EQ(idx_seek_double(d, 3), 0);
  EXPECT_EQ(dbf_recno(d), 3);
  EXPECT_EQ(idx_seek_double(d, 3.5), DBF_AFTER);
  EXPECT_EQ(dbf_recno(d), 5);
  EXPECT_EQ(idx_seek_double(d, -7), DBF_AFTER);
  EXPECT_EQ(dbf_recno(d), 2);
  EXPECT_EQ(idx_seek_double(d, 9), DBF_EOF);
  EXPECT_EQ(idx_seek(d, "5"), 0);  // a text on a numeric tag is read as a number
  EXPECT_EQ(dbf_recno(d), 4);
  idx_select(d, idx_tag(ix, "COMBO"));
  EXPECT_EQ(idx_seek_double(d, 1), E4TYPE_SUB);
  EXPECT_EQ(idx_seek(d, "b            3"), 0);
  EXPECT_EQ(dbf_recno(d), 3);
  dbf_close(d);
  // An empty tag: every seek ends at end of file.
  kxt::TempDir other;
  DbfData* e = dbf_create(&ctx, other.file("e.dbf").c_str(), kFields);
  ASSERT_NE(e, nullptr);
  DbkIndex* ex = idx_create(e, nullptr, kTags);
  ASSERT_NE(ex, nullptr);
  idx_select(e, idx_tag(ex, "BYNAME"));
  EXPECT_EQ(idx_seek(e, "a"), DBF_EOF);
  EXPECT_EQ(dbf_top(e), DBF_EOF);
  idx_select(e, idx_tag(ex, "BYQTY"));
  EXPECT_EQ(idx_seek_double(e, 0), DBF_EOF);
  dbf_close(e);
}

TEST_F(IdxTest, KeysEvaluatedOnTheRecordBufferForBounds) {
  DbfData* d = five();
  DbkIndex* ix = idx_create(d, nullptr, kTags);
  ASSERT_NE(ix, nullptr);
  // The record buffer as scratch: blank, then only the bound's column.
  dbf_blank(d);
  fld_assign(dbf_field(d, 1), "b");
  fld_assign_long(dbf_field(d, 2), -3);
  char key[kIdxTagNameMax + 100];
  double v = 1;
  EXPECT_EQ(idx_tag_eval(idx_tag(ix, "COMBO"), d, key, sizeof key, &v), 'C');
  EXPECT_STREQ(key, ("b           -3" + std::string(14, ' ')).c_str());
  EXPECT_EQ(v, 0.0);
  EXPECT_EQ(idx_tag_eval(idx_tag(ix, "BYQTY"), d, key, sizeof key, &v), 'N');
  EXPECT_EQ(v, -3.0);
  EXPECT_STREQ(key, "");
  EXPECT_EQ(idx_tag_eval(idx_tag(ix, "COMBO"), d, key, 10, &v), E4PARM);  // no room
  dbf_set_changed(d, 0);
  dbf_close(d);
}

TEST_F(IdxTest, SkipFromARecordWhoseKeyWasJustRemoved) {
  DbfData* d = five();
  DbkIndex* ix = idx_create(d, nullptr, kTags);
  ASSERT_NE(ix, nullptr);
  DbkTag* t = idx_tag(ix, "BYNAME");
  idx_select(d, t);
  for (int way : {1, -1}) {
    ASSERT_EQ(dbf_go(d, 1), 0);  // "b", between records 5 and 3 in tag order
    dbf_delete(d);
    ASSERT_EQ(dbf_write(d, -1), 0);
    EXPECT_EQ(idx_tag_count(t), way > 0 ? 5 : 4);  // the write keeps a key it finds
    ASSERT_EQ(idx_remove_keys(d), 0);
    EXPECT_EQ(order(t), (V{2, 5, 3, 4}));
    ASSERT_EQ(dbf_skip(d, way), 0);
    EXPECT_EQ(dbf_recno(d), way > 0 ? 3 : 5);
  }
  // A recalled record takes its keys again when written.
  ASSERT_EQ(dbf_go(d, 1), 0);
  dbf_recall(d);
  ASSERT_EQ(dbf_write(d, -1), 0);
  EXPECT_EQ(order(t), (V{2, 5, 1, 3, 4}));
  dbf_close(d);
}

TEST_F(IdxTest, KeysFollowWritesAndAppendsThroughEveryHandle) {
  DbfData* d = five();
  ASSERT_NE(idx_create(d, nullptr, kTags), nullptr);
  DbfData* e = dbf_open(&ctx, dbf().c_str());
  ASSERT_NE(e, nullptr);
  DbkIndex* ix = idx_open(e, nullptr);
  ASSERT_EQ(ix, idx_of(d));  // one index per file
  ASSERT_EQ(dbf_go(e, 4), 0);
  fld_assign(dbf_field(e, 1), "0first");
  ASSERT_EQ(dbf_write(e, -1), 0);
  ASSERT_EQ(append(e, "bb", 0, "K6"), 0);
  EXPECT_EQ(order(idx_tag(ix, "BYNAME")), (V{4, 2, 5, 1, 3, 6}));
  EXPECT_EQ(order(idx_tag(ix, "BYQTY")), (V{6, 2, 1, 3, 5, 4}));
  idx_select(d, idx_tag(ix, "BYNAME"));
  EXPECT_EQ(walk(d), (V{4, 2, 5, 1, 3, 6}));
  dbf_close(e);
  dbf_close(d);
}

TEST_F(IdxTest, UniqueViolationLeavesTheRecordAndMarksOnlyItsTag) {
  DbfData* d = five();
  DbkIndex* ix = idx_create(d, nullptr, kTags);
  ASSERT_NE(ix, nullptr);
  ASSERT_EQ(dbf_go(d, 2), 0);
  fld_assign(dbf_field(d, 1), "zz");
  fld_assign(dbf_field(d, 3), "K4");
  EXPECT_EQ(dbf_write(d, -1), E4UNIQUE);
  for (DbkTag* t = idx_tag_first(ix); t; t = idx_tag_next(ix, t))
    EXPECT_EQ(idx_tag_rejected(t), strcmp(idx_tag_name(t), "BYCODE") == 0) << idx_tag_name(t);
  EXPECT_EQ(order(idx_tag(ix, "BYNAME")), (V{2, 5, 1, 3, 4}));
  DbfData* e = dbf_open(&ctx, dbf().c_str());
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(dbf_go(e, 2), 0);
  char buf[16];
  EXPECT_STREQ(fld_text(dbf_field(e, 1), buf, sizeof buf), "a");
  EXPECT_STREQ(fld_text(dbf_field(e, 3), buf, sizeof buf), "K2");
  dbf_close(e);
  EXPECT_EQ(append(d, "new", 9, "K1"), E4UNIQUE);
  EXPECT_EQ(dbf_record_count(d), 5);
  // Keeping its own key is no violation; the marks clear at the next write.
  ASSERT_EQ(dbf_go(d, 3), 0);
  fld_assign(dbf_field(d, 1), "q");
  ASSERT_EQ(dbf_write(d, -1), 0);
  EXPECT_EQ(idx_tag_rejected(idx_tag(ix, "BYCODE")), 0);
  ctx.unique_error = -345;  // the context's code is the one reported
  g_codes.clear();
  EXPECT_EQ(append(d, "x", 1, "K5"), -345);
  EXPECT_EQ(g_codes, V{-345});
  dbf_close(d);
}

TEST_F(IdxTest, AFailedBuildLeavesThePreviousIndexFileByteIdentical) {
  DbfData* d = five();
  const DbkTagSpec one[] = {{"BYNAME", "NAME", "", 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  DbkIndex* ix = idx_create(d, nullptr, one);
  ASSERT_NE(ix, nullptr);
  const std::string before = slurp(mdx());
  const DbkTagSpec dup[] = {{"BYNAME", "NAME", "", 0, 0},
                            {"UNAME", "NAME", "", E4UNIQUE, 0},
                            {nullptr, nullptr, nullptr, 0, 0}};
  EXPECT_EQ(idx_create(d, nullptr, dup), nullptr);
  EXPECT_EQ(g_codes, V{E4UNIQUE});
  const DbkTagSpec bad[] = {{"X", "NAME+QTY", "", 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  EXPECT_EQ(idx_create(d, nullptr, bad), nullptr);
  const DbkTagSpec badname[] = {{"ELEVENCHARS", "NAME", "", 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  EXPECT_EQ(idx_create(d, nullptr, badname), nullptr);
  EXPECT_EQ(slurp(mdx()), before);
  EXPECT_EQ(idx_of(d), ix);
  EXPECT_EQ(order(idx_tag(ix, "BYNAME")), (V{2, 5, 1, 3, 4}));
  // A selected tag follows its replacement of the same name.
  idx_select(d, idx_tag(ix, "BYNAME"));
  ASSERT_EQ(idx_create(d, nullptr, kTags), ix);
  EXPECT_EQ(walk(d), (V{2, 5, 1, 3, 4}));
  dbf_close(d);
}

TEST_F(IdxTest, SavedInPlaceOnlyAtCloseAndFlushWithADirtyMarkBetween) {
  DbfData* d = five();
  ASSERT_NE(idx_create(d, nullptr, kTags), nullptr);
  const std::string saved = slurp(mdx());
  const ino_t ino = inode(mdx());
  ASSERT_EQ(saved[10], 0);
  ASSERT_EQ(append(d, "later", 7, "K7"), 0);
  ASSERT_EQ(append(d, "later2", 8, "K8"), 0);
  std::string now = slurp(mdx());
  EXPECT_EQ(now[10], 1);  // the dirty mark, in place
  now[10] = 0;
  EXPECT_EQ(now, saved);  // nothing else written per row
  EXPECT_EQ(inode(mdx()), ino);
  // Moving never writes.
  idx_select(d, idx_tag(idx_of(d), "BYNAME"));
  walk(d);
  ASSERT_EQ(dbf_flush(d), 0);
  EXPECT_EQ(inode(mdx()), ino);  // written in place, never replaced
  EXPECT_EQ(slurp(mdx())[10], 0);
  const ino_t flushed = inode(mdx());
  ASSERT_EQ(dbf_close(d), 0);
  EXPECT_EQ(inode(mdx()), flushed);  // nothing changed since the flush
  // Reopened as saved, without a rebuild.
  d = dbf_open(&ctx, dbf().c_str());
  ASSERT_NE(d, nullptr);
  DbkIndex* ix = idx_open(d, mdx().c_str());
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(inode(mdx()), flushed);
  EXPECT_EQ(order(idx_tag(ix, "BYNAME")), (V{2, 5, 1, 3, 4, 6, 7}));
  EXPECT_EQ(idx_tag_unique(idx_tag(ix, "BYCODE")), 1);
  EXPECT_STREQ(idx_tag_expr(idx_tag(ix, "COMBO")), "NAME+STR(QTY,6,0)+DTOS(WHEN)");
  dbf_close(d);
}

// A write that changes no key sets no dirty mark and writes no page; a
// write that changes one record's keys rewrites only the pages that held
// and take its keys, and the header, in place.
TEST_F(IdxTest, ASaveWritesOnlyThePagesWhoseKeysChanged) {
  DbfData* d = create();
  char name[16], code[16];
  for (int i = 1; i <= 200; ++i) {
    snprintf(name, sizeof name, "n%03d", i);
    snprintf(code, sizeof code, "K%03d", i);
    ASSERT_EQ(append(d, name, i, code), 0);
  }
  ASSERT_NE(idx_create(d, nullptr, kTags), nullptr);
  const std::string before = slurp(mdx());
  const ino_t ino = inode(mdx());
  ASSERT_EQ(dbf_go(d, 150), 0);
  ASSERT_EQ(dbf_write(d, -1), 0);  // the same record again: no key changes
  EXPECT_EQ(slurp(mdx())[10], 0);
  ASSERT_EQ(dbf_flush(d), 0);
  std::string now = slurp(mdx());
  ASSERT_EQ(now.size(), before.size());
  EXPECT_EQ(now.substr(64), before.substr(64));  // definitions and pages untouched
  // One record's name changes: the keys of BYNAME and COMBO move.
  ASSERT_EQ(dbf_go(d, 150), 0);
  fld_assign(dbf_field(d, 1), "zzz");
  ASSERT_EQ(dbf_write(d, -1), 0);
  EXPECT_EQ(slurp(mdx())[10], 1);
  ASSERT_EQ(dbf_flush(d), 0);
  const std::string after = slurp(mdx());
  EXPECT_EQ(after[10], 0);
  EXPECT_EQ(inode(mdx()), ino);
  ASSERT_EQ(after.size(), before.size());
  // Only pages changed: the pages of BYNAME and COMBO that held record
  // 150's old key and take its new one, at most two per tag. Pages follow
  // the header, the tag table and the definitions, from the offset in the
  // header's u32 at 48, 4096 bytes each.
  size_t start = 0;
  for (int i = 3; i >= 0; --i) start = (start << 8) | static_cast<uint8_t>(after[48 + i]);
  std::set<size_t> pages;
  for (size_t i = 64; i < after.size(); ++i)
    if (after[i] != before[i]) {
      EXPECT_GE(i, start) << "the header area changed past the header";
      pages.insert((i - start) / 4096);
    }
  EXPECT_GE(pages.size(), 1u);
  EXPECT_LE(pages.size(), 4u);
  dbf_close(d);
  d = dbf_open(&ctx, dbf().c_str());
  ASSERT_NE(d, nullptr);
  DbkIndex* ix = idx_open(d, nullptr);
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(inode(mdx()), ino);  // read as saved, not rebuilt
  idx_select(d, idx_tag(ix, "BYNAME"));
  ASSERT_EQ(dbf_bottom(d), 0);
  EXPECT_EQ(dbf_recno(d), 150);
  dbf_close(d);
}

// Tags kept by the process after a close come back on the next open while
// neither file changed; a file replaced by another writer is read (here:
// found damaged and rebuilt), never hidden by what was kept.
TEST_F(IdxTest, TagsKeptAfterCloseGiveWayToAChangedFile) {
  DbfData* d = five();
  ASSERT_NE(idx_create(d, nullptr, kTags), nullptr);
  ASSERT_EQ(dbf_close(d), 0);
  const char* names[] = {"d", "0", "bb"};
  std::vector<V> want = {{2, 5, 1, 3, 4, 6}, {7, 2, 5, 1, 3, 4, 6}, {7, 2, 5, 1, 3, 8, 4, 6}};
  for (int round = 0; round < 3; ++round) {
    d = dbf_open(&ctx, dbf().c_str());
    ASSERT_NE(d, nullptr);
    DbkIndex* ix = idx_open(d, nullptr);
    ASSERT_NE(ix, nullptr);
    const std::string code = "K" + std::to_string(6 + round);
    ASSERT_EQ(append(d, names[round], 10 + round, code.c_str()), 0);
    EXPECT_EQ(order(idx_tag(ix, "BYNAME")), want[static_cast<size_t>(round)]) << round;
    ASSERT_EQ(dbf_close(d), 0);
  }
  // Another writer puts a file with a damaged page in its place (a new
  // inode): the open reads it, finds the damage and rebuilds.
  std::string bad = slurp(mdx());
  bad[bad.size() - 3] = static_cast<char>(bad[bad.size() - 3] ^ 0x21);
  const std::string aside = dir.file("t.mdx.new");
  std::ofstream(aside, std::ios::binary) << bad;
  ASSERT_EQ(rename(aside.c_str(), mdx().c_str()), 0);
  d = dbf_open(&ctx, dbf().c_str());
  ASSERT_NE(d, nullptr);
  DbkIndex* ix = idx_open(d, nullptr);
  ASSERT_NE(ix, nullptr);
  EXPECT_NE(slurp(mdx()), bad);  // rebuilt and saved
  EXPECT_EQ(ctx.index_repairs, 1);
  EXPECT_EQ(order(idx_tag(ix, "BYNAME")), (V{7, 2, 5, 1, 3, 8, 4, 6}));
  dbf_close(d);
}

// An index file that another writer put in place while this one had the
// index open is not written into: the next save writes the whole tree
// aside from the keys held, in order, duplicates (ties by record number)
// and keys longer than a record number included, and it is read back as
// saved.
TEST_F(IdxTest, AnIndexFileReplacedUnderAWriterIsSavedWholeFromTheKeysHeld) {
  const DbkTagSpec tags[] = {
      {"BYNAME", "NAME", "", 0, 0},
      {"LONG", "NAME+NAME+NAME+NAME", "", 0, 0},
      {nullptr, nullptr, nullptr, 0, 0},
  };
  DbfData* d = five();
  ASSERT_NE(idx_create(d, nullptr, tags), nullptr);
  const std::string aside = dir.file("t.mdx.new");
  std::ofstream(aside, std::ios::binary) << slurp(mdx());
  ASSERT_EQ(rename(aside.c_str(), mdx().c_str()), 0);
  const ino_t put = inode(mdx());
  ASSERT_EQ(append(d, "a", 6, "K6"), 0);
  ASSERT_EQ(dbf_flush(d), 0);
  EXPECT_NE(inode(mdx()), put);  // written whole, aside
  EXPECT_EQ(ctx.index_repairs, 0);
  EXPECT_EQ(g_codes, std::vector<int>{});
  ASSERT_EQ(dbf_close(d), 0);
  d = dbf_open(&ctx, dbf().c_str());
  ASSERT_NE(d, nullptr);
  DbkIndex* ix = idx_open(d, nullptr);
  ASSERT_NE(ix, nullptr);
  for (const char* tag : {"BYNAME", "LONG"}) EXPECT_EQ(order(idx_tag(ix, tag)), (V{2, 5, 6, 1, 3, 4})) << tag;
  EXPECT_EQ(ctx.index_repairs, 0);
  dbf_close(d);
}

// Opening reads the header and the root pages, and a seek only the pages
// on its path: a damaged leaf elsewhere goes unseen until a walk reaches
// it, which rebuilds the index from the records and goes on.
TEST_F(IdxTest, OpenAndSeekReadOnlyThePagesOnTheirPath) {
  DbfData* d = create();
  char name[16], code[16];
  for (int i = 0; i < 3000; ++i) {
    snprintf(name, sizeof name, "n%04d", i);
    snprintf(code, sizeof code, "%04d", i);
    ASSERT_EQ(append(d, name, i, code), 0);
  }
  ASSERT_NE(idx_create(d, nullptr, kTags), nullptr);
  ASSERT_EQ(dbf_close(d), 0);
  // Page 0 (at the header's u32 at 48) is BYNAME's first leaf: the
  // smallest names. One byte of it is changed.
  std::string b = slurp(mdx());
  size_t start = 0;
  for (int i = 3; i >= 0; --i) start = (start << 8) | static_cast<uint8_t>(b[48 + static_cast<size_t>(i)]);
  ASSERT_GT(b.size(), start + 4096 * 8);
  b[start + 100] = static_cast<char>(b[start + 100] ^ 0x11);
  std::ofstream(mdx(), std::ios::binary | std::ios::trunc) << b;
  d = dbf_open(&ctx, dbf().c_str());
  ASSERT_NE(d, nullptr);
  DbkIndex* ix = idx_open(d, nullptr);
  ASSERT_NE(ix, nullptr);
  idx_select(d, idx_tag(ix, "BYNAME"));
  EXPECT_EQ(idx_seek(d, "n2999"), 0);
  EXPECT_EQ(dbf_recno(d), 3000);
  EXPECT_EQ(ctx.index_repairs, 0);
  EXPECT_EQ(slurp(mdx()), b);  // nothing read the damaged page, nothing rebuilt
  const V all = walk(d);
  EXPECT_EQ(ctx.index_repairs, 1);
  ASSERT_EQ(all.size(), 3000u);
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int32_t>(i + 1));
  EXPECT_NE(slurp(mdx()), b);
  dbf_close(d);
}

TEST_F(IdxTest, ADirtyIndexIsRebuiltOnOpen) {
  DbfData* d = five();
  ASSERT_NE(idx_create(d, nullptr, kTags), nullptr);
  ASSERT_EQ(append(d, "aa", 6, "K6"), 0);
  // The files as a crash now would leave them.
  kxt::TempDir crash;
  std::ofstream(crash.file("t.dbf"), std::ios::binary) << slurp(dbf());
  std::ofstream(crash.file("t.mdx"), std::ios::binary) << slurp(mdx());
  ASSERT_EQ(slurp(crash.file("t.mdx"))[10], 1);
  dbf_close(d);
  DbfData* c = dbf_open(&ctx, crash.file("t.dbf").c_str());
  ASSERT_NE(c, nullptr);
  DbkIndex* ix = idx_open(c, nullptr);
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(order(idx_tag(ix, "BYNAME")), (V{2, 5, 6, 1, 3, 4}));
  EXPECT_EQ(slurp(crash.file("t.mdx"))[10], 0);  // rebuilt and saved
  dbf_close(c);
}

TEST_F(IdxTest, ATableEditedBehindTheKitsBackIsDetectedAndReindexed) {
  DbfData* d = five();
  ASSERT_NE(idx_create(d, nullptr, kTags), nullptr);
  ASSERT_EQ(dbf_close(d), 0);
  const ino_t ino = inode(mdx());
  // An independent writer renames record 1 from "b" to "z" in place and
  // leaves the file with a modification time of its own.
  {
    std::string b = slurp(dbf());
    const size_t header = static_cast<uint8_t>(b[8]) | (static_cast<uint8_t>(b[9]) << 8);
    const size_t name_at = header + 1;  // record 1, after its deletion flag
    ASSERT_EQ(b[name_at], 'b');
    int fd = open(dbf().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "z", 1, static_cast<off_t>(name_at)), 1);
    struct timespec t[2] = {{1000000000, 0}, {1000000000, 123}};
    ASSERT_EQ(futimens(fd, t), 0);
    close(fd);
  }
  d = dbf_open(&ctx, dbf().c_str());
  ASSERT_NE(d, nullptr);
  DbkIndex* ix = idx_open(d, nullptr);
  ASSERT_NE(ix, nullptr);
  EXPECT_NE(inode(mdx()), ino);  // rebuilt and saved
  EXPECT_EQ(order(idx_tag(ix, "BYNAME")), (V{2, 5, 3, 4, 1}));
  idx_select(d, idx_tag(ix, "BYNAME"));
  EXPECT_EQ(idx_seek(d, "z"), 0);
  EXPECT_EQ(dbf_recno(d), 1);
  dbf_close(d);
}

TEST_F(IdxTest, DamagedIndexFiles) {
  DbfData* d = five();
  ASSERT_NE(idx_create(d, nullptr, kTags), nullptr);
  ASSERT_EQ(dbf_close(d), 0);
  const std::string good = slurp(mdx());
  // A damaged entry section: rebuilt. Damaged definitions or a foreign file:
  // refused with E4INDEX (nothing to rebuild from). A missing file: E4OPEN.
  const struct {
    size_t at;
    int code;
  } cases[] = {{good.size() - 10, 0}, {good.size() - 1, 0}, {50, E4INDEX}, {0, E4INDEX}, {20, E4INDEX}};
  for (const auto& c : cases) {
    std::string b = good;
    b[c.at] = static_cast<char>(b[c.at] ^ 0x5A);
    std::ofstream(mdx(), std::ios::binary | std::ios::trunc) << b;
    g_codes.clear();
    d = dbf_open(&ctx, dbf().c_str());
    ASSERT_NE(d, nullptr);
    DbkIndex* ix = idx_open(d, nullptr);
    if (c.code == 0) {
      ASSERT_NE(ix, nullptr) << c.at;
      EXPECT_EQ(order(idx_tag(ix, "BYNAME")), (V{2, 5, 1, 3, 4}));
    } else {
      EXPECT_EQ(ix, nullptr) << c.at;
      EXPECT_EQ(g_codes, V{c.code}) << c.at;
    }
    dbf_close(d);
  }
  std::ofstream(mdx(), std::ios::binary | std::ios::trunc) << good.substr(0, 30);
  d = dbf_open(&ctx, dbf().c_str());
  g_codes.clear();
  EXPECT_EQ(idx_open(d, nullptr), nullptr);
  EXPECT_EQ(g_codes, V{E4INDEX});
  unlink(mdx().c_str());
  g_codes.clear();
  EXPECT_EQ(idx_open(d, nullptr), nullptr);
  EXPECT_EQ(g_codes, V{E4OPEN});
  dbf_close(d);
}

TEST_F(IdxTest, PackAndReindexBuildTheTagsAnew) {
  DbfData* d = five();
  DbkIndex* ix = idx_create(d, nullptr, kTags);
  ASSERT_NE(ix, nullptr);
  ASSERT_EQ(dbf_go(d, 2), 0);
  dbf_delete(d);
  ASSERT_EQ(dbf_write(d, -1), 0);  // the key stays until a rebuild
  ASSERT_EQ(dbf_pack(d), 0);
  EXPECT_EQ(order(idx_tag(ix, "BYNAME")), (V{4, 1, 2, 3}));
  EXPECT_EQ(slurp(mdx())[10], 0);
  ASSERT_EQ(idx_reindex(d), 0);
  EXPECT_EQ(order(idx_tag(ix, "BYQTY")), (V{1, 2, 4, 3}));
  dbf_close(d);
  char name[64];
  ASSERT_EQ(idx_production_name("dir.x/TABLE.cdb", name, sizeof name), 0);
  EXPECT_STREQ(name, "dir.x/TABLE.mdx");
  ASSERT_EQ(idx_production_name("PLAIN", name, sizeof name), 0);
  EXPECT_STREQ(name, "PLAIN.mdx");
  EXPECT_EQ(idx_production_name("PLAIN", name, 8), -1);
}

// The build mark (header bytes 56..59): new at every build that writes the
// file whole (create, pack, reindex), kept by a save in place.
TEST_F(IdxTest, EveryBuildWritesANewMarkAndASaveInPlaceKeepsIt) {
  auto file_mark = [&]() {
    const std::string b = slurp(mdx());
    uint32_t m = 0;
    for (int i = 59; i >= 56; --i) m = m << 8 | static_cast<unsigned char>(b[static_cast<size_t>(i)]);
    return m;
  };
  DbfData* d = five();
  DbkIndex* ix = idx_create(d, nullptr, kTags);
  ASSERT_NE(ix, nullptr);
  const uint32_t made = idx_build_mark(ix);
  EXPECT_NE(made, 0u);
  EXPECT_EQ(file_mark(), made);
  ASSERT_EQ(append(d, "d", 6, "K6"), 0);
  ASSERT_EQ(dbf_flush(d), 0);  // saved in place
  EXPECT_EQ(idx_build_mark(ix), made);
  EXPECT_EQ(file_mark(), made);
  ASSERT_EQ(dbf_go(d, 2), 0);
  dbf_delete(d);
  ASSERT_EQ(dbf_write(d, -1), 0);
  ASSERT_EQ(dbf_pack(d), 0);
  const uint32_t packed = idx_build_mark(ix);
  EXPECT_NE(packed, made);
  EXPECT_EQ(file_mark(), packed);
  ASSERT_EQ(idx_reindex(d), 0);
  EXPECT_NE(idx_build_mark(ix), packed);
  EXPECT_EQ(file_mark(), idx_build_mark(ix));
  ASSERT_EQ(dbf_close(d), 0);
  // Read back as it was written.
  DbfData* again = dbf_open(&ctx, dbf().c_str());
  ASSERT_NE(again, nullptr);
  DbkIndex* back = idx_open(again, nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(idx_build_mark(back), file_mark());
  EXPECT_EQ(dbf_close(again), 0);
}

}  // namespace
