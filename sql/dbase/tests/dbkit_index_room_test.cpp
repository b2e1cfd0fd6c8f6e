// The room left for indexes: index operations see every append, write and
// pack of a data file and may refuse a write; an order replaces record
// numbers in top, bottom and skip.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sql/dbase/dbkit.h"
#include "testing/kxtest.h"

namespace {

// An index stand-in that refuses any record whose NAME is "dup" and logs
// what it is told.
struct FakeIndex {
  std::vector<std::string> log;
  int closes = 0;
};

std::string name_of(const char* rec) { return std::string(rec + 1, 4); }

int fake_check(void* ix, DbfData* d, int32_t recno, const char* old_rec, const char* new_rec) {
  auto* f = static_cast<FakeIndex*>(ix);
  f->log.push_back("check " + std::to_string(recno) + (old_rec ? " " + name_of(old_rec) : "") +
                   " " + name_of(new_rec));
  if (name_of(new_rec) == "dup ") return dbk_error(dbf_context(d), E4UNIQUE, "NAME");
  return 0;
}
int fake_update(void* ix, DbfData*, int32_t recno, const char*, const char* new_rec) {
  static_cast<FakeIndex*>(ix)->log.push_back("update " + std::to_string(recno) + " " +
                                             name_of(new_rec));
  return 0;
}
int fake_rebuild(void* ix, DbfData* d) {
  static_cast<FakeIndex*>(ix)->log.push_back("rebuild " + std::to_string(dbf_record_count(d)));
  return 0;
}
void fake_close(void* ix) { ++static_cast<FakeIndex*>(ix)->closes; }
const DbfIndexOps kFakeOps = {fake_check, fake_update, fake_rebuild, fake_close, nullptr, nullptr, nullptr};

// An order that walks records from the last to the first.
int32_t rev_first(void*, DbfData* d) { return dbf_record_count(d); }
int32_t rev_last(void*, DbfData* d) { return dbf_record_count(d) > 0 ? 1 : 0; }
int32_t rev_next(void*, DbfData* d, int32_t recno, int dir) {
  int32_t r = recno - dir;
  return r >= 1 && r <= dbf_record_count(d) ? r : 0;
}
const DbfOrderOps kReverse = {rev_first, rev_last, rev_next};

std::vector<int> g_codes;
int record_hook(DbkContext*, int code, const char* const*) {
  g_codes.push_back(code);
  return code;
}

TEST(DbfIndexRoom, IndexSeesWritesAndMayRefuseThem) {
  kxt::TempDir dir;
  DbkContext ctx;
  dbk_init(&ctx);
  ctx.error_hook = record_hook;
  const DbfFieldSpec f[] = {{"NAME", 'C', 4, 0}, {nullptr, 0, 0, 0}};
  DbfData* d = dbf_create(&ctx, dir.file("t.dbf").c_str(), f);
  ASSERT_NE(d, nullptr);
  FakeIndex ix;
  dbf_set_index(d, &ix, &kFakeOps);
  EXPECT_EQ(dbf_index(d), &ix);
  auto append = [&](const char* name) {
    dbf_append_start(d);
    dbf_blank(d);
    fld_assign(dbf_field(d, 1), name);
    return dbf_append(d);
  };
  ASSERT_EQ(append("aaa"), 0);
  ASSERT_EQ(append("bbb"), 0);
  EXPECT_EQ(append("dup"), E4UNIQUE);  // refused: nothing written
  EXPECT_EQ(dbf_record_count(d), 2);
  ASSERT_EQ(dbf_go(d, 1), 0);
  fld_assign(dbf_field(d, 1), "dup");
  EXPECT_EQ(dbf_write(d, -1), E4UNIQUE);
  // The record as read is still at hand to put back, as a ring overwrite
  // that met a duplicate does.
  memcpy(dbf_record(d), dbf_old_record(d), static_cast<size_t>(dbf_record_length(d)));
  ASSERT_EQ(dbf_write(d, -1), 0);
  ASSERT_EQ(dbf_go(d, 2), 0);
  dbf_delete(d);
  ASSERT_EQ(dbf_write(d, -1), 0);
  ASSERT_EQ(dbf_pack(d), 0);
  EXPECT_EQ(g_codes, (std::vector<int>{E4UNIQUE, E4UNIQUE}));
  const std::vector<std::string> want = {
      "check 1 aaa ", "update 1 aaa ", "check 2 bbb ", "update 2 bbb ", "check 3 dup ",
      "check 1 aaa  dup ", "check 1 aaa  aaa ", "update 1 aaa ", "check 2 bbb  bbb ",
      "update 2 bbb ", "rebuild 1"};
  EXPECT_EQ(ix.log, want);
  DbfData* e = dbf_open(&ctx, dir.file("t.dbf").c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(dbf_index(e), &ix);  // one index per file, shared by its handles
  ASSERT_EQ(dbf_close(d), 0);
  EXPECT_EQ(ix.closes, 0);
  ASSERT_EQ(dbf_close(e), 0);
  EXPECT_EQ(ix.closes, 1);
}

TEST(DbfIndexRoom, AnOrderDrivesTopBottomAndSkip) {
  kxt::TempDir dir;
  DbkContext ctx;
  dbk_init(&ctx);
  const DbfFieldSpec f[] = {{"N", 'N', 4, 0}, {nullptr, 0, 0, 0}};
  DbfData* d = dbf_create(&ctx, dir.file("t.dbf").c_str(), f);
  ASSERT_NE(d, nullptr);
  for (long i = 1; i <= 4; ++i) {
    dbf_append_start(d);
    dbf_blank(d);
    fld_assign_long(dbf_field(d, 1), i);
    ASSERT_EQ(dbf_append(d), 0);
  }
  dbf_set_order(d, nullptr, &kReverse);
  std::vector<long> seen;
  for (int rc = dbf_top(d); rc == 0; rc = dbf_skip(d, 1)) seen.push_back(fld_long(dbf_field(d, 1)));
  EXPECT_EQ(seen, (std::vector<long>{4, 3, 2, 1}));
  EXPECT_TRUE(dbf_eof(d));
  ASSERT_EQ(dbf_bottom(d), 0);
  EXPECT_EQ(dbf_recno(d), 1);
  EXPECT_EQ(dbf_skip(d, 1), DBF_EOF);
  EXPECT_EQ(dbf_skip(d, -2), 0);
  EXPECT_EQ(dbf_recno(d), 2);
  EXPECT_EQ(dbf_skip(d, -5), DBF_BOF);  // stays on the first in the order
  EXPECT_EQ(dbf_recno(d), 4);
  EXPECT_TRUE(dbf_bof(d));
  dbf_set_order(d, nullptr, nullptr);
  ASSERT_EQ(dbf_top(d), 0);
  EXPECT_EQ(dbf_recno(d), 1);
  dbf_close(d);
}

}  // namespace
