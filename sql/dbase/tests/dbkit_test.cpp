// Data files of the table kit: layout on disk, moves, appends, writes,
// deletion marks, pack, shared handles, typed fields, and an independent
// reader's view of our files.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "sql/dbase/dbkit.h"
#include "testing/kxtest.h"

namespace {

std::vector<int> g_codes;  // codes the error hook saw

int record_hook(DbkContext*, int code, const char* const*) {
  g_codes.push_back(code);
  return code;
}

const DbfFieldSpec kAllTypes[] = {
    {"NAME", 'C', 20, 0}, {"QTY", 'N', 6, 0},  {"BIG", 'N', 11, 0},
    {"PRICE", 'N', 10, 2}, {"RATE", 'F', 11, 5}, {"WHEN", 'D', 14, 0},
    {"OK", 'L', 1, 0},     {"TEXT", 'C', 255, 0}, {nullptr, 0, 0, 0},
};

class DbfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbk_init(&ctx);
    ctx.error_hook = record_hook;
    g_codes.clear();
  }
  void TearDown() override { EXPECT_EQ(dbk_close_all(&ctx), 0); }
  std::string path(const char* name = "t.dbf") { return dir.file(name); }
  DbfData* create(const DbfFieldSpec* f = kAllTypes, const char* name = "t.dbf") {
    DbfData* d = dbf_create(&ctx, path(name).c_str(), f);
    EXPECT_NE(d, nullptr);
    return d;
  }
  // Appends a row whose values follow from i.
  void append_row(DbfData* d, long i) {
    ASSERT_EQ(dbf_append_start(d), 0);
    dbf_blank(d);
    char buf[64];
    snprintf(buf, sizeof buf, "name %ld", i);
    fld_assign(dbf_field(d, 1), buf);
    ASSERT_EQ(fld_assign_long(dbf_field(d, 2), i % 100000), 0);
    ASSERT_EQ(fld_assign_long(dbf_field(d, 3), i * 1000), 0);
    ASSERT_EQ(fld_assign_double(dbf_field(d, 4), i + 0.25), 0);
    ASSERT_EQ(fld_assign_double(dbf_field(d, 5), i / 8.0), 0);
    char date[16];
    dbf_day_to_date(2440588 + i, date);
    fld_assign(dbf_field(d, 6), date);
    fld_assign_char(dbf_field(d, 7), i % 2 ? 'T' : 'F');
    snprintf(buf, sizeof buf, "long text %ld", i);
    fld_assign(dbf_field(d, 8), buf);
    ASSERT_EQ(dbf_append(d), 0);
  }
  void append_row_text(DbfData* d, const char* text) {
    ASSERT_EQ(dbf_append_start(d), 0);
    dbf_blank(d);
    fld_assign(dbf_field(d, 1), text);
    ASSERT_EQ(dbf_append(d), 0);
  }
  void expect_row(DbfData* d, long i) {
    char buf[300], want[64];
    snprintf(want, sizeof want, "name %ld", i);
    EXPECT_STREQ(fld_text(dbf_field(d, 1), buf, sizeof buf), want);
    EXPECT_EQ(fld_long(dbf_field(d, 2)), i % 100000);
    EXPECT_EQ(fld_long(dbf_field(d, 3)), i * 1000);
    EXPECT_DOUBLE_EQ(fld_double(dbf_field(d, 4)), i + 0.25);
    EXPECT_DOUBLE_EQ(fld_double(dbf_field(d, 5)), i / 8.0);
    EXPECT_EQ(dbf_date_to_day(fld_ptr(dbf_field(d, 6))), 2440588 + i);
    EXPECT_EQ(fld_true(dbf_field(d, 7)), i % 2 ? 1 : 0);
  }
  kxt::TempDir dir;
  DbkContext ctx;
};

TEST_F(DbfTest, NewFileHasTheDbaseLayoutByteForByte) {
  const DbfFieldSpec f[] = {{"name", 'c', 5, 0}, {"AMOUNT", 'N', 8, 2}, {"D", 'D', 14, 0},
                            {"FLAG", 'L', 1, 0}, {nullptr, 0, 0, 0}};
  DbfData* d = create(f);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dbf_append_start(d), 0);
  dbf_blank(d);
  fld_assign(dbf_field(d, 1), "abc");
  fld_assign_double(dbf_field(d, 2), -12.5);
  fld_assign(dbf_field(d, 3), "20261214");
  fld_assign_char(dbf_field(d, 4), 'T');
  ASSERT_EQ(dbf_append(d), 0);
  ASSERT_EQ(dbf_close(d), 0);

  const std::string b = kxt::read_file(path());
  const int hl = 32 + 4 * 32 + 1, rl = 1 + 5 + 8 + 14 + 1;
  ASSERT_EQ(b.size(), static_cast<size_t>(hl + rl + 1));
  auto u8 = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  EXPECT_EQ(u8(0), 0x03);
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  EXPECT_EQ(u8(1), tmv.tm_year);
  EXPECT_EQ(u8(2), tmv.tm_mon + 1);
  EXPECT_EQ(u8(3), tmv.tm_mday);
  EXPECT_EQ(u8(4) | u8(5) << 8 | u8(6) << 16 | u8(7) << 24, 1);
  EXPECT_EQ(u8(8) | u8(9) << 8, hl);
  EXPECT_EQ(u8(10) | u8(11) << 8, rl);
  // Reserved bytes: 0, but for the kit's generation mark in 20..27 (the
  // bytes dBASE reserves for its multi-user version), never 0.
  for (int i = 12; i < 32; ++i) {
    if (i < 20 || i > 27) {
      EXPECT_EQ(u8(i), 0) << "header byte " << i;
    }
  }
  uint64_t mark = 0;
  for (int i = 27; i >= 20; --i) mark = mark << 8 | u8(static_cast<size_t>(i));
  EXPECT_NE(mark, 0u);
  struct Want { const char* name; char type; int len, dec; };
  const Want want[] = {{"NAME", 'C', 5, 0}, {"AMOUNT", 'N', 8, 2}, {"D", 'D', 14, 0},
                       {"FLAG", 'L', 1, 0}};
  for (int i = 0; i < 4; ++i) {
    const size_t o = 32 + 32 * i;
    EXPECT_EQ(std::string(b.c_str() + o), want[i].name);
    for (size_t k = strlen(want[i].name); k < 11; ++k) EXPECT_EQ(u8(o + k), 0);
    EXPECT_EQ(b[o + 11], want[i].type);
    EXPECT_EQ(u8(o + 16), want[i].len);
    EXPECT_EQ(u8(o + 17), want[i].dec);
    for (int k : {12, 13, 14, 15, 18, 19, 20, 31}) EXPECT_EQ(u8(o + k), 0);
  }
  EXPECT_EQ(u8(hl - 1), 0x0D);
  EXPECT_EQ(b.substr(hl, rl), " abc    -12.5020261214      T");
  EXPECT_EQ(u8(hl + rl), 0x1A);
}

TEST_F(DbfTest, FieldsDescribeThemselves) {
  DbfData* d = create();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dbf_field_count(d), 8);
  EXPECT_EQ(dbf_record_length(d), 1 + 20 + 6 + 11 + 10 + 11 + 14 + 1 + 255);
  DbfField* f = dbf_field_by_name(d, "price");
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(fld_name(f), "PRICE");
  EXPECT_EQ(fld_type(f), 'N');
  EXPECT_EQ(fld_len(f), 10);
  EXPECT_EQ(fld_dec(f), 2);
  EXPECT_EQ(fld_number(f), 4);
  EXPECT_EQ(fld_data(f), d);
  EXPECT_EQ(fld_ptr(f), dbf_record(d) + 1 + 20 + 6 + 11);
  EXPECT_EQ(fld_offset(f), 1 + 20 + 6 + 11);
  EXPECT_EQ(dbf_field(d, 0), nullptr);
  EXPECT_EQ(dbf_field(d, 9), nullptr);
  EXPECT_EQ(dbf_field_by_name(d, "NOPE"), nullptr);
}

TEST_F(DbfTest, CreateRefusesBadFieldListsWithTheirCodes) {
  struct Case { const char* what; DbfFieldSpec field; int code; };
  const Case cases[] = {
      {"no fields", {nullptr, 0, 0, 0}, E4DATA},
      {"11-character name", {"ABCDEFGHIJK", 'C', 5, 0}, E4FIELD_NAME},
      {"name starting with a digit", {"1A", 'C', 5, 0}, E4FIELD_NAME},
      {"character width 300", {"A", 'C', 300, 0}, E4LEN},
      {"character width 0", {"A", 'C', 0, 0}, E4LEN},
      {"numeric width 21", {"A", 'N', 21, 0}, E4LEN},
      {"float width 21", {"A", 'F', 21, 0}, E4LEN},
      {"decimals as wide as the field", {"A", 'N', 5, 5}, E4LEN},
      {"logical width 2", {"A", 'L', 2, 0}, E4LEN},
      {"date width 15", {"A", 'D', 15, 0}, E4LEN},
      {"memo type", {"A", 'M', 10, 0}, E4FIELD_TYPE},
  };
  for (const Case& c : cases) {
    g_codes.clear();
    const DbfFieldSpec list[] = {c.field, {nullptr, 0, 0, 0}};
    EXPECT_EQ(dbf_create(&ctx, path().c_str(), list), nullptr) << c.what;
    ASSERT_EQ(g_codes.size(), 1u) << c.what;
    EXPECT_EQ(g_codes[0], c.code) << c.what;
    EXPECT_EQ(ctx.error_state, c.code) << c.what;
    EXPECT_NE(access(path().c_str(), F_OK), 0) << c.what;
  }
  const DbfFieldSpec dup[] = {{"A", 'C', 1, 0}, {"a", 'N', 2, 0}, {nullptr, 0, 0, 0}};
  g_codes.clear();
  EXPECT_EQ(dbf_create(&ctx, path().c_str(), dup), nullptr);
  EXPECT_EQ(g_codes, std::vector<int>{E4FIELD_NAME});
  // Widths at their limits are accepted; an existing file is never replaced.
  const DbfFieldSpec edge[] = {{"ABCDEFGHIJ", 'C', 255, 0}, {"N", 'N', 20, 18},
                               {"D", 'D', 8, 0}, {nullptr, 0, 0, 0}};
  DbfData* d = create(edge);
  ASSERT_NE(d, nullptr);
  g_codes.clear();
  EXPECT_EQ(dbf_create(&ctx, path().c_str(), edge), nullptr);
  EXPECT_EQ(g_codes, std::vector<int>{E4CREATE});
  EXPECT_EQ(dbf_record_count(d), 0);
}

TEST_F(DbfTest, OpenOfAMissingFileReportsE4Open) {
  EXPECT_EQ(dbf_open(&ctx, path("none.dbf").c_str()), nullptr);
  EXPECT_EQ(g_codes, std::vector<int>{E4OPEN});
  EXPECT_EQ(ctx.os_error, ENOENT);
  EXPECT_EQ(dbf_access(&ctx, path("none.dbf").c_str()), 1);
  DbfData* d = create();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dbf_access(&ctx, path().c_str()), 0);
  if (geteuid() != 0) {
    chmod(path().c_str(), 0444);
    EXPECT_EQ(dbf_access(&ctx, path().c_str()), 2);
  }
}

TEST_F(DbfTest, MovesFollowRecordNumbersAndStopAtBothEnds) {
  DbfData* d = create();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dbf_top(d), DBF_EOF);  // empty file
  EXPECT_TRUE(dbf_eof(d));
  EXPECT_TRUE(dbf_bof(d));
  EXPECT_EQ(dbf_bottom(d), DBF_EOF);
  for (long i = 1; i <= 5; ++i) append_row(d, i);
  EXPECT_EQ(dbf_recno(d), 5);

  EXPECT_EQ(dbf_top(d), 0);
  EXPECT_EQ(dbf_recno(d), 1);
  expect_row(d, 1);
  EXPECT_EQ(dbf_skip(d, 2), 0);
  EXPECT_EQ(dbf_recno(d), 3);
  expect_row(d, 3);
  EXPECT_EQ(dbf_skip(d, 0), 0);
  EXPECT_EQ(dbf_recno(d), 3);
  EXPECT_EQ(dbf_skip(d, -5), DBF_BOF);  // before the first: stays on record 1
  EXPECT_EQ(dbf_recno(d), 1);
  EXPECT_TRUE(dbf_bof(d));
  expect_row(d, 1);
  EXPECT_EQ(dbf_bottom(d), 0);
  EXPECT_EQ(dbf_recno(d), 5);
  EXPECT_EQ(dbf_skip(d, 1), DBF_EOF);  // past the last: end of file
  EXPECT_TRUE(dbf_eof(d));
  EXPECT_EQ(dbf_recno(d), 6);
  EXPECT_EQ(dbf_skip(d, 1), DBF_EOF);
  EXPECT_EQ(dbf_skip(d, -1), 0);  // back from the end: the last record
  EXPECT_EQ(dbf_recno(d), 5);
  EXPECT_EQ(dbf_skip(d, 100), DBF_EOF);
  EXPECT_EQ(dbf_go(d, 4), 0);
  expect_row(d, 4);
  g_codes.clear();
  EXPECT_LT(dbf_go(d, 6), 0);
  EXPECT_LT(dbf_go(d, 0), 0);
  EXPECT_EQ(g_codes, (std::vector<int>{E4READ, E4READ}));
}

TEST_F(DbfTest, WriteDeleteAndRecallReachTheFile) {
  DbfData* d = create();
  ASSERT_NE(d, nullptr);
  for (long i = 1; i <= 3; ++i) append_row(d, i);
  ASSERT_EQ(dbf_go(d, 2), 0);
  fld_assign(dbf_field(d, 1), "changed");
  EXPECT_TRUE(dbf_changed(d));
  EXPECT_EQ(std::string(dbf_old_record(d) + 1, 6), "name 2");
  ASSERT_EQ(dbf_write(d, -1), 0);
  EXPECT_FALSE(dbf_changed(d));
  ASSERT_EQ(dbf_go(d, 3), 0);
  dbf_delete(d);
  EXPECT_TRUE(dbf_deleted(d));
  ASSERT_EQ(dbf_go(d, 1), 0);  // moving writes the pending change
  fld_assign(dbf_field(d, 1), "scratch");
  dbf_set_changed(d, 0);       // a cleared change is never written
  ASSERT_EQ(dbf_close(d), 0);

  d = dbf_open(&ctx, path().c_str());
  ASSERT_NE(d, nullptr);
  char buf[64];
  ASSERT_EQ(dbf_go(d, 1), 0);
  EXPECT_STREQ(fld_text(dbf_field(d, 1), buf, sizeof buf), "name 1");
  EXPECT_FALSE(dbf_deleted(d));
  ASSERT_EQ(dbf_go(d, 2), 0);
  EXPECT_STREQ(fld_text(dbf_field(d, 1), buf, sizeof buf), "changed");
  EXPECT_EQ(fld_long(dbf_field(d, 3)), 2000);
  ASSERT_EQ(dbf_go(d, 3), 0);
  EXPECT_TRUE(dbf_deleted(d));
  dbf_recall(d);
  ASSERT_EQ(dbf_write(d, 3), 0);
  ASSERT_EQ(dbf_go(d, 3), 0);
  EXPECT_FALSE(dbf_deleted(d));
  EXPECT_EQ(kxt::read_file(path()).size(),
            static_cast<size_t>(32 + 8 * 32 + 1 + 3 * dbf_record_length(d) + 1));
}

TEST_F(DbfTest, FieldValuesRoundTripByType) {
  const DbfFieldSpec f[] = {{"C", 'C', 8, 0}, {"N", 'N', 6, 0}, {"M", 'N', 8, 2},
                            {"F", 'F', 11, 5}, {"D", 'D', 14, 0}, {"L", 'L', 1, 0},
                            {nullptr, 0, 0, 0}};
  DbfData* d = create(f);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dbf_append_start(d), 0);
  dbf_blank(d);
  DbfField *c = dbf_field(d, 1), *n = dbf_field(d, 2), *m = dbf_field(d, 3),
           *fl = dbf_field(d, 4), *dt = dbf_field(d, 5), *l = dbf_field(d, 6);
  char buf[64];
  // Blank fields read as nothing: numbers 0, texts empty, a blank date day 0
  // and a blank logical neither true nor one of T/F.
  EXPECT_EQ(fld_long(n), 0);
  EXPECT_EQ(fld_double(m), 0.0);
  EXPECT_STREQ(fld_text(n, buf, sizeof buf), "");
  EXPECT_STREQ(fld_text(c, buf, sizeof buf), "");
  EXPECT_EQ(dbf_date_to_day(fld_ptr(dt)), 0);
  EXPECT_EQ(fld_char(l), ' ');
  EXPECT_EQ(fld_true(l), 0);

  struct Num { DbfField* field; double value; const char* raw; };
  const Num nums[] = {{n, 42, "    42"},  {n, -7, "    -7"}, {m, 3.14159, "    3.14"},
                      {m, -0.5, "   -0.50"}, {fl, 1.5, "    1.50000"}, {c, 2.5, "2.5     "}};
  for (const Num& x : nums) {
    ASSERT_EQ(fld_assign_double(x.field, x.value), 0);
    EXPECT_EQ(std::string(fld_ptr(x.field), fld_len(x.field)), x.raw);
  }
  ASSERT_EQ(fld_assign_long(m, 12), 0);
  EXPECT_EQ(std::string(fld_ptr(m), 8), "   12.00");
  EXPECT_EQ(fld_long(m), 12);
  ASSERT_EQ(fld_assign_long(c, 123), 0);
  EXPECT_EQ(std::string(fld_ptr(c), 8), "123     ");
  EXPECT_EQ(fld_assign(n, " 17 "), 0);
  EXPECT_EQ(std::string(fld_ptr(n), 6), "    17");
  EXPECT_STREQ(fld_text(n, buf, sizeof buf), "17");
  // A number that does not fit is refused and leaves asterisks, never a cut value.
  g_codes.clear();
  EXPECT_EQ(fld_assign_long(n, 1234567), E4OVERFLOW);
  EXPECT_EQ(std::string(fld_ptr(n), 6), "******");
  EXPECT_EQ(fld_assign(n, "1234567"), E4OVERFLOW);
  EXPECT_EQ(g_codes, (std::vector<int>{E4OVERFLOW, E4OVERFLOW}));
  // Texts are blank-padded and cut at the field's length.
  fld_assign(c, "abcdefghijk");
  EXPECT_EQ(std::string(fld_ptr(c), 8), "abcdefgh");
  fld_assign(c, "ab");
  EXPECT_EQ(std::string(fld_ptr(c), 8), "ab      ");
  EXPECT_STREQ(fld_text(c, buf, 2), "a");
  fld_assign(dt, "20261214");
  EXPECT_EQ(std::string(fld_ptr(dt), 14), "20261214      ");
  fld_assign(dt, "20261214093000");
  EXPECT_EQ(dbf_date_to_day(fld_ptr(dt)), dbf_date_to_day("20261214"));
  fld_assign_char(l, 'y');
  EXPECT_EQ(fld_true(l), 1);
  fld_assign_char(l, 'F');
  EXPECT_EQ(fld_true(l), 0);
  fld_assign_char(c, 'X');
  EXPECT_EQ(std::string(fld_ptr(c), 8), "X       ");
  // Huge numbers saturate instead of overflowing.
  const DbfFieldSpec g[] = {{"G", 'N', 20, 0}, {nullptr, 0, 0, 0}};
  DbfData* d2 = create(g, "g.dbf");
  ASSERT_NE(d2, nullptr);
  fld_assign(dbf_field(d2, 1), "99999999999999999999");
  EXPECT_EQ(fld_long(dbf_field(d2, 1)), LONG_MAX);
  fld_assign(dbf_field(d2, 1), "-1e30");
  EXPECT_EQ(fld_long(dbf_field(d2, 1)), LONG_MIN);
}

TEST(DbfDate, DayNumbers) {
  struct Case { const char* text; long day; };
  const Case cases[] = {
      {"19700101", 2440588}, {"20000229", 2451604}, {"20000301", 2451605},
      {"19000228", 2415079}, {"        ", 0},       {"", 0},
      {"00000000", 0},       {"19000229", -1},      {"20001301", -1},
      {"2000010x", -1},      {"2000", -1},          {"20000100", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(dbf_date_to_day(c.text), c.day) << c.text;
  char out[9];
  for (long day : {2440588L, 2451604L, 2415079L, 2299161L, 5373484L}) {
    dbf_day_to_date(day, out);
    EXPECT_EQ(dbf_date_to_day(out), day) << out;
  }
  dbf_day_to_date(0, out);
  EXPECT_STREQ(out, "        ");
}

TEST_F(DbfTest, TwoHandlesOnOneFileShareItsRecords) {
  DbfData* a = create();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0777), 0);
  // A second path text naming the same file.
  DbfData* b = dbf_open(&ctx, (dir.path() + "/sub/../t.dbf").c_str());
  ASSERT_NE(b, nullptr);
  append_row(a, 1);
  append_row(b, 2);
  EXPECT_EQ(dbf_record_count(a), 2);
  EXPECT_EQ(dbf_record_count(b), 2);
  ASSERT_EQ(dbf_go(a, 2), 0);
  expect_row(a, 2);
  fld_assign(dbf_field(a, 1), "from a");
  ASSERT_EQ(dbf_write(a, -1), 0);
  ASSERT_EQ(dbf_go(b, 2), 0);
  char buf[32];
  EXPECT_STREQ(fld_text(dbf_field(b, 1), buf, sizeof buf), "from a");
  // A scan through one handle sees what the other wrote meanwhile, also
  // for records it had already read ahead.
  for (long i = 3; i <= 8; ++i) append_row(a, i);
  ASSERT_EQ(dbf_top(a), 0);
  ASSERT_EQ(dbf_skip(a, 1), 0);
  ASSERT_EQ(dbf_go(b, 5), 0);
  fld_assign(dbf_field(b, 1), "from b");
  ASSERT_EQ(dbf_write(b, -1), 0);
  ASSERT_EQ(dbf_skip(a, 3), 0);
  EXPECT_STREQ(fld_text(dbf_field(a, 1), buf, sizeof buf), "from b");
  fld_assign(dbf_field(a, 1), "a again");
  ASSERT_EQ(dbf_skip(a, 1), 0);  // writes record 5 on the way
  ASSERT_EQ(dbf_skip(b, -1), 0);
  ASSERT_EQ(dbf_skip(b, 1), 0);
  EXPECT_STREQ(fld_text(dbf_field(b, 1), buf, sizeof buf), "a again");
  ASSERT_EQ(dbf_close(a), 0);
  append_row(b, 9);  // the file stays open through the other handle
  EXPECT_EQ(dbf_record_count(b), 9);
  ASSERT_EQ(dbf_close(b), 0);
  DbfData* c = dbf_open(&ctx, path().c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(dbf_record_count(c), 9);
}

TEST_F(DbfTest, PackKeepsUndeletedRowsThroughATemporaryFile) {
  struct Case { const char* what; int rows; int every; };  // delete every n-th
  const Case cases[] = {{"none deleted", 7, 0}, {"all deleted", 7, 1}, {"every third", 10, 3},
                        {"empty table", 0, 0}};
  for (const Case& c : cases) {
    const std::string name = std::string(c.what).substr(0, 4) + ".dbf";
    DbfData* d = create(kAllTypes, name.c_str());
    ASSERT_NE(d, nullptr);
    DbfData* other = dbf_open(&ctx, path(name.c_str()).c_str());
    ASSERT_NE(other, nullptr);
    std::vector<long> kept;
    for (long i = 1; i <= c.rows; ++i) {
      append_row(d, i);
      if (c.every && i % c.every == 0) {
        dbf_delete(d);
        ASSERT_EQ(dbf_write(d, -1), 0);
      } else {
        kept.push_back(i);
      }
    }
    ASSERT_EQ(dbf_go(other, c.rows > 0 ? 1 : 0) <= 0, true);
    ASSERT_EQ(dbf_pack(d), 0) << c.what;
    EXPECT_EQ(dbf_record_count(d), static_cast<int32_t>(kept.size())) << c.what;
    EXPECT_EQ(dbf_record_count(other), static_cast<int32_t>(kept.size())) << c.what;
    EXPECT_TRUE(dbf_eof(other));
    for (size_t k = 0; k < kept.size(); ++k) {
      ASSERT_EQ(dbf_go(other, static_cast<int32_t>(k + 1)), 0);
      EXPECT_FALSE(dbf_deleted(other));
      expect_row(other, kept[k]);
    }
    // The packed file is complete on disk: size, count and end marker.
    const std::string bytes = kxt::read_file(path(name.c_str()));
    EXPECT_EQ(bytes.size(), 32u + 8 * 32 + 1 + kept.size() * dbf_record_length(d) + 1);
    EXPECT_EQ(bytes.back(), '\x1a');
    append_row(d, 99);  // appending goes on behind the kept rows
    EXPECT_EQ(dbf_record_count(other), static_cast<int32_t>(kept.size() + 1));
    ASSERT_EQ(dbf_close(d), 0);
    ASSERT_EQ(dbf_close(other), 0);
  }
  // No temporary file is left beside the tables.
  DIR* dp = opendir(dir.path().c_str());
  ASSERT_NE(dp, nullptr);
  int files = 0;
  while (struct dirent* e = readdir(dp)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    EXPECT_EQ(n.size(), 8u) << n;
    ++files;
  }
  closedir(dp);
  EXPECT_EQ(files, 4);
}

TEST_F(DbfTest, AppendedRowsSurviveAKilledProcess) {
  const DbfFieldSpec f[] = {{"NAME", 'C', 10, 0}, {"NUM", 'N', 8, 0}, {nullptr, 0, 0, 0}};
  ASSERT_NE(create(f), nullptr);
  ASSERT_EQ(dbk_close_all(&ctx), 0);
  kxt::Child child({KX_HELPER_DBKIT_APPEND_CHILD, path(), "250"});
  ASSERT_TRUE(child.wait_line("appended 250"));
  child.kill(SIGKILL);
  kxt::ExitStatus st = child.wait();
  EXPECT_EQ(st.signal, SIGKILL);
  DbfData* d = dbf_open(&ctx, path().c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dbf_record_count(d), 250);
  for (long i = 1; i <= 250; ++i) {
    ASSERT_EQ(dbf_go(d, static_cast<int32_t>(i)), 0);
    EXPECT_EQ(fld_long(dbf_field(d, 2)), i);
  }
}

// A table is opened without a lock, so its header may be read while
// another process appends: every open finds a count whose records are all
// in the file (the size is taken after the count), never "records beyond
// the file". The opens run while the child appends; how many overlap an
// append does not matter to what each one must find.
TEST_F(DbfTest, OpensWhileAnotherProcessAppendsFindEveryCountedRecord) {
  const DbfFieldSpec f[] = {{"NAME", 'C', 10, 0}, {"NUM", 'N', 8, 0}, {nullptr, 0, 0, 0}};
  ASSERT_NE(create(f), nullptr);
  ASSERT_EQ(dbk_close_all(&ctx), 0);
  kxt::Child child({KX_HELPER_DBKIT_APPEND_CHILD, path(), "20000"});
  int32_t last = 0;
  for (int i = 0; i < 2000; ++i) {
    DbkContext c;
    dbk_init(&c);
    DbfData* d = dbf_open(&c, path().c_str());
    ASSERT_NE(d, nullptr) << "open " << i;
    const int32_t n = dbf_record_count(d);
    EXPECT_GE(n, last);
    last = n;
    if (n > 0) {
      ASSERT_EQ(dbf_go(d, n), 0);
      EXPECT_EQ(fld_long(dbf_field(d, 2)), n);
    }
    ASSERT_EQ(dbk_close_all(&c), 0);
  }
  ASSERT_TRUE(child.wait_line("appended 20000"));
  child.kill(SIGKILL);
  child.wait();
}

TEST_F(DbfTest, BytesBeyondTheHeaderCountAreATornAppend) {
  DbfData* d = create();
  ASSERT_NE(d, nullptr);
  for (long i = 1; i <= 3; ++i) append_row(d, i);
  const int rl = dbf_record_length(d);
  ASSERT_EQ(dbf_close(d), 0);
  // Half a record and no end marker after the last counted record.
  std::string bytes = kxt::read_file(path());
  bytes.pop_back();
  bytes += std::string(static_cast<size_t>(rl / 2), 'x');
  kxt::write_file(path(), bytes);
  d = dbf_open(&ctx, path().c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dbf_record_count(d), 3);
  EXPECT_EQ(dbf_skip(d, 4), DBF_EOF);
  append_row(d, 4);  // overwrites the torn bytes
  ASSERT_EQ(dbf_close(d), 0);
  d = dbf_open(&ctx, path().c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dbf_record_count(d), 4);
  ASSERT_EQ(dbf_go(d, 4), 0);
  expect_row(d, 4);
  EXPECT_TRUE(g_codes.empty());
}

TEST_F(DbfTest, PathsGoThroughTheResolver) {
  static std::string base;
  static int calls;
  base = dir.path();
  calls = 0;
  // A resolver in the manner of the common library: "X:\dir\NAME" names
  // the lower-case file under the test folder.
  ctx.resolve = [](const char* in, char* out, size_t cap) {
    ++calls;
    std::string s = in;
    if (s.rfind("X:\\", 0) == 0) {
      s = s.substr(3);
      for (char& c : s) c = c == '\\' ? '/' : static_cast<char>(tolower(c));
      s = base + "/" + s;
    }
    if (s.size() >= cap) return -1;
    memcpy(out, s.c_str(), s.size() + 1);
    return 0;
  };
  const DbfFieldSpec f[] = {{"A", 'C', 3, 0}, {nullptr, 0, 0, 0}};
  DbfData* d = dbf_create(&ctx, "X:\\TABLE.CDB", f);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(access(dir.file("table.cdb").c_str(), F_OK), 0);
  EXPECT_EQ(dbf_access(&ctx, "X:\\TABLE.CDB"), 0);
  ASSERT_EQ(dbf_close(d), 0);
  d = dbf_open(&ctx, "X:\\Table.cdb");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dbf_close(d), 0);
  EXPECT_EQ(dbf_remove(&ctx, "X:\\TABLE.CDB"), 0);
  EXPECT_NE(access(dir.file("table.cdb").c_str(), F_OK), 0);
  EXPECT_EQ(dbf_remove(&ctx, "X:\\TABLE.CDB"), E4REMOVE);
  EXPECT_GE(calls, 6);
}

TEST_F(DbfTest, DefaultResolverFindsNamesInAnyCase) {
  dbk_init(&ctx);
  ctx.error_hook = record_hook;
  const DbfFieldSpec f[] = {{"A", 'C', 3, 0}, {nullptr, 0, 0, 0}};
  DbfData* d = dbf_create(&ctx, (dir.path() + "\\sys_file.cdb").c_str(), f);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(access(dir.file("sys_file.cdb").c_str(), F_OK), 0);
  // Another spelling of the same file is the same open file.
  DbfData* e = dbf_open(&ctx, (dir.path() + "\\SYS_FILE.CDB").c_str());
  ASSERT_NE(e, nullptr);
  append_row_text(d, "abc");
  EXPECT_EQ(dbf_record_count(e), 1);
  EXPECT_EQ(dbf_access(&ctx, (dir.path() + "/Sys_File.cdb").c_str()), 0);
  ASSERT_EQ(dbk_close_all(&ctx), 0);
  EXPECT_EQ(dbf_remove(&ctx, (dir.path() + "\\SYS_FILE.CDB").c_str()), 0);
  EXPECT_NE(access(dir.file("sys_file.cdb").c_str(), F_OK), 0);
  EXPECT_TRUE(g_codes.empty());
}

TEST_F(DbfTest, ErrorStateIsSetAndRestored) {
  EXPECT_EQ(dbk_error_set(&ctx, -60), 0);
  EXPECT_EQ(dbk_error_set(&ctx, 0), -60);
  DbfData* d = create();
  ASSERT_NE(d, nullptr);
  ctx.error_state = E4READ;  // an earlier failure
  EXPECT_EQ(dbf_close(d), 0);  // close works regardless and keeps the word
  EXPECT_EQ(ctx.error_state, E4READ);
  EXPECT_EQ(dbf_create(&ctx, path().c_str(), kAllTypes), nullptr);
  EXPECT_EQ(ctx.error_state, E4CREATE);
  ctx.exit_code = 0;
  dbk_exit(&ctx);  // no exit code: returns
  EXPECT_DEATH(
      {
        ctx.exit_code = 7;
        dbk_exit(&ctx);
      },
      "");
}

// 10 000 rows of every type: append, update, delete, pack, read back; and an
// independent reader (dbview, when installed) shows the same field texts.
TEST_F(DbfTest, TenThousandRowsMatchAnIndependentReader) {
  constexpr long kRows = 10000;
  DbfData* d = create();
  ASSERT_NE(d, nullptr);
  for (long i = 1; i <= kRows; ++i) append_row(d, i);
  ASSERT_EQ(dbf_top(d), 0);
  long seen = 0;
  int rc = 0;
  do {
    ++seen;
    const long i = dbf_recno(d);
    if (i % 10 == 0) {
      dbf_delete(d);
    } else if (i % 7 == 0) {
      fld_assign(dbf_field(d, 8), "updated");
    }
  } while ((rc = dbf_skip(d, 1)) == 0);
  EXPECT_EQ(rc, DBF_EOF);
  EXPECT_EQ(seen, kRows);
  ASSERT_EQ(dbf_pack(d), 0);
  ASSERT_EQ(dbf_close(d), 0);

  d = dbf_open(&ctx, path().c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dbf_record_count(d), kRows - kRows / 10);
  std::string expect;
  ASSERT_EQ(dbf_top(d), 0);
  for (long i = 1; i <= kRows; ++i) {
    if (i % 10 == 0) continue;
    ASSERT_FALSE(dbf_eof(d));
    expect_row(d, i);
    char buf[300];
    EXPECT_STREQ(fld_text(dbf_field(d, 8), buf, sizeof buf),
                 i % 7 == 0 ? "updated" : ("long text " + std::to_string(i)).c_str());
    for (int k = 1; k <= dbf_field_count(d); ++k) {
      expect.append(fld_ptr(dbf_field(d, k)), fld_len(dbf_field(d, k)));
      expect += '|';
    }
    expect += '\n';
    if (HasFailure()) return;
    dbf_skip(d, 1);
  }
  EXPECT_TRUE(dbf_eof(d));
  ASSERT_EQ(dbf_close(d), 0);

  if (access("/usr/bin/dbview", X_OK) != 0) GTEST_SKIP() << "dbview not installed";
  kxt::Child reader({"/usr/bin/dbview", "-b", "-d", "|", path()});
  kxt::ExitStatus st = reader.wait();
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  EXPECT_TRUE(reader.output() == expect) << "dbview output differs; first bytes:\n"
                                         << reader.output().substr(0, 600);
}

}  // namespace

namespace {

// A flush after records were written puts the header's date and count on
// disk; a flush with nothing new since writes nothing at all, and neither
// does a write-through write's flush once its append wrote the header.
TEST_F(DbfTest, AFlushWithNothingNewWritesNothing) {
  DbfData* d = create();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dbf_append_start(d), 0);
  dbf_blank(d);
  fld_assign(dbf_field(d, 1), "first");
  ASSERT_EQ(dbf_append(d), 0);
  ASSERT_EQ(dbf_flush(d), 0);
  const std::string path = dir.file("t.dbf");
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // Make any later write visible in the times, whatever their granularity.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  ASSERT_EQ(dbf_flush(d), 0);
  ASSERT_EQ(dbf_flush(d), 0);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
  // A write in place is still dated by the next flush.
  ASSERT_EQ(dbf_go(d, 1), 0);
  fld_assign(dbf_field(d, 1), "second");
  ASSERT_EQ(dbf_write(d, -1), 0);
  ASSERT_EQ(dbf_flush(d), 0);
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_mtim.tv_sec, 1000000000);
  dbf_close(d);
}

}  // namespace

namespace {

uint64_t mark_of(const std::string& bytes) {
  uint64_t m = 0;
  for (int i = 27; i >= 20; --i) m = m << 8 | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
  return m;
}

}  // namespace

// A file system without birth times may give a packed file the inode
// number of the file packed away before it. The kit's generation mark,
// new at every create and pack, tells such files apart: the same file
// (same inode, same birth time) written over in place with another mark,
// as a pack's new file on a reused inode would be, has another identity,
// and one with the same mark the same identity.
TEST_F(DbfTest, GenerationMarkTellsAFileOnTheSameInodeApart) {
  const DbfFieldSpec f[] = {{"K", 'N', 6, 0}, {nullptr, 0, 0, 0}};
  DbfData* d = create(f);
  ASSERT_NE(d, nullptr);
  for (long i = 0; i < 4; ++i) {
    ASSERT_EQ(dbf_append_start(d), 0);
    dbf_blank(d);
    ASSERT_EQ(fld_assign_long(dbf_field(d, 1), i), 0);
    ASSERT_EQ(dbf_append(d), 0);
  }
  const uint64_t made = dbf_generation(d);
  EXPECT_NE(made, 0u);
  // A pack writes a new mark (and its identity follows it).
  const uint64_t before = dbf_identity(d);
  ASSERT_EQ(dbf_go(d, 2), 0);
  dbf_delete(d);
  ASSERT_EQ(dbf_write(d, -1), 0);
  ASSERT_EQ(dbf_pack(d), 0);
  const uint64_t packed = dbf_generation(d);
  EXPECT_NE(packed, 0u);
  EXPECT_NE(packed, made);
  EXPECT_EQ(mark_of(kxt::read_file(path())), packed);
  EXPECT_NE(dbf_identity(d), before);
  ASSERT_EQ(dbf_close(d), 0);

  // The same inode written over in place.
  const std::string bytes = kxt::read_file(path());
  struct stat was {};
  ASSERT_EQ(stat(path().c_str(), &was), 0);
  auto identity_now = [&]() {
    DbfData* x = dbf_open(&ctx, path().c_str());
    EXPECT_NE(x, nullptr);
    if (!x) return uint64_t{0};
    const uint64_t id = dbf_identity(x);
    EXPECT_EQ(dbf_close(x), 0);
    return id;
  };
  const uint64_t first = identity_now();
  EXPECT_EQ(identity_now(), first);  // nothing changed: the same file
  std::string other = bytes;
  other[20] = static_cast<char>(other[20] ^ 0x5A);
  {
    const int fd = open(path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
    close(fd);
  }
  struct stat now {};
  ASSERT_EQ(stat(path().c_str(), &now), 0);
  ASSERT_EQ(now.st_ino, was.st_ino);
  EXPECT_NE(identity_now(), first);
  {
    const int fd = open(path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  EXPECT_EQ(identity_now(), first);
}
