// Catalogue, table files, unique file names, field types, typed field access,
// table handles and the open-file budget, over real files in a temporary
// directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sql/dbase/dbkindex.h"
#include "sql/sv_table.h"
#include "sql/tests/sv_fixture.h"

namespace {

// The .dbf extension setting is put back after every test.
class SvTableTest : public svt::DatabaseTest {
 protected:
  void after_close() override { sv_use_dbf_extension(0); }

  // A table with a data file of the given fields and its catalogue row.
  std::string make_table(const char* name, const DbfFieldSpec* fields) {
    char file[SV_FILE_NAME_MAX + 1];
    EXPECT_NE(sv_unique_file_name(db_, name, file), nullptr) << name;
    DbfData* d = dbf_create(sv_kit(), dir_.file(file).c_str(), fields);
    EXPECT_NE(d, nullptr);
    if (d) dbf_close(d);
    EXPECT_EQ(sv_catalogue_add_table(db_->catalogue, name, file), 0);
    return file;
  }

  std::string cat_row(const char* table, int column) {
    EXPECT_EQ(sv_find_table_row(db_->catalogue, table), 0) << table;
    char buf[256];
    return sv_cat_text(db_->catalogue, column, buf, sizeof buf);
  }
};

const DbfFieldSpec kOneField[] = {{"A", 'C', 10, 0}, {nullptr, 0, 0, 0}};

TEST_F(SvTableTest, CatalogueIsCreatedWithItsOwnRows) {
  EXPECT_TRUE(exists("sys_file.cdb"));
  EXPECT_EQ(cat_row("SYSTEM_TABLE", SV_CAT_TFILE), "sys_file.cdb");
  ASSERT_EQ(sv_find_index_row(db_->catalogue, "SYSTEM_TABLE", nullptr), 0);
  char buf[256];
  EXPECT_STREQ(sv_cat_text(db_->catalogue, SV_CAT_IFILE, buf, sizeof buf), "SYSTEM_TAB");
  EXPECT_STREQ(sv_cat_text(db_->catalogue, SV_CAT_INDX_COL, buf, sizeof buf), "TNAME");
  EXPECT_EQ(sv_next_index_row(db_->catalogue, "SYSTEM_TABLE"), 100);
  EXPECT_EQ(sv_find_index_by_name(db_->catalogue, "SYSTEM_TABLE_INDEX", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "SYSTEM_TABLE");
  EXPECT_EQ(sv_find_table_row(db_->catalogue, "NOPE"), 100);
  EXPECT_EQ(sv_free_units(), 38);  // the catalogue holds 2 units

  // Without the right to create, a directory without catalogue fails.
  kxt::TempDir empty;
  SvDatabase* other = sv_new_database(empty.path().c_str());
  sql_code = 0;
  EXPECT_EQ(sv_open_catalogue(other, 0), nullptr);
  EXPECT_EQ(sql_code, SQLERR_NODBFILE);
  sv_close_database(other);
}

// The catalogue's look-ups by table name, row by row in a small catalogue
// and through the TNAME tag in a large one (straight to the table's rows,
// and no further), find what a reading of every row in record order finds,
// whatever order the catalogue's handle follows (a statement over the
// catalogue selects its own, which stays): rows of a table added far
// apart, names that begin with another one or are cut to the field, rows
// marked deleted (whose keys stay in the tag), names absent.
TEST_F(SvTableTest, CatalogueLookUpsInTheNameOrderFindWhatAWholeScanFinds) {
  SvTable* cat = db_->catalogue;
  DbfData* d = cat->data;
  const std::string long_name(40, 'L');
  struct Row {
    std::string table, index;
    bool deleted;
  };
  std::vector<Row> rows = {{"SYSTEM_TABLE", "", false}, {"SYSTEM_TABLE", "SYSTEM_TABLE_INDEX", false}};
  const std::vector<Row> added = {
      {"ABC", "", false},    {"AB", "", true},      {"ABC", "I1", false}, {"B", "", false},
      {"AB", "I1", false},   {"AB", "I2", true},    {"AB", "", false},    {long_name, "", false},
      {"AB", "I2", false},   {"ABC", "I2", false},  {"A", "", true},      {"AB C", "", false},
      {long_name, "I1", false}, {"A", "", false},
  };
  auto add = [&](const Row& r) {
    rows.push_back(r);
    ASSERT_EQ(dbf_append_start(d), 0);
    dbf_blank(d);
    ASSERT_EQ(fld_assign(dbf_field(d, SV_CAT_TNAME + 1), r.table.c_str()), 0);
    ASSERT_EQ(fld_assign(dbf_field(d, SV_CAT_TFILE + 1), "F.cdb"), 0);
    ASSERT_EQ(fld_assign(dbf_field(d, SV_CAT_INAME + 1), r.index.c_str()), 0);
    ASSERT_EQ(dbf_append(d), 0);
    if (r.deleted) {
      dbf_delete(d);
      ASSERT_EQ(dbf_write(d, -1), 0);
    }
  };
  for (const Row& r : added) add(r);
  ASSERT_EQ(dbf_record_count(d), static_cast<int32_t>(rows.size()));
  // The look-ups of a name: the own row found (its record number) or the
  // result, the index rows one after the other, the index row I2.
  auto look = [&](const std::string& name) {
    std::string out;
    auto at = [&](int rc) { out += (rc == 0 ? std::to_string(dbf_recno(d)) : "rc" + std::to_string(rc)) + " "; };
    at(sv_find_table_row(cat, name.c_str()));
    out += "| ";
    for (int rc = sv_find_index_row(cat, name.c_str(), nullptr);; rc = sv_next_index_row(cat, name.c_str())) {
      at(rc);
      if (rc != 0) break;
    }
    out += "| ";
    at(sv_find_index_row(cat, name.c_str(), "I2"));
    return out;
  };
  // The same read from the rows in record order.
  auto whole = [&](const std::string& name) {
    const std::string cut = name.substr(0, 32);
    std::string own = "rc100 ", indexes, i2 = "rc100 ";
    for (size_t i = rows.size(); i-- > 0;) {
      const Row& r = rows[i];
      if (r.deleted || r.table.substr(0, 32) != cut) continue;
      const std::string recno = std::to_string(i + 1) + " ";
      if (r.index.empty()) own = recno;
      if (!r.index.empty()) indexes = recno + indexes;
      if (r.index == "I2") i2 = recno;
    }
    return own + "| " + indexes + "rc100 | " + i2;
  };
  const std::string names[] = {"A", "AB", "ABC", "AB C", "B", "C", "", "AA", "ABD", long_name,
                               long_name.substr(0, 32), "SYSTEM_TABLE", "ZZZ"};
  auto check = [&](const char* size) {
    for (bool by_tag : {true, false}) {
      // The handle's own order: the TNAME tag as a statement over the
      // catalogue selects it, or record numbers.
      idx_select(d, by_tag ? idx_tag_first(idx_of(d)) : nullptr);
      for (const std::string& name : names) {
        SCOPED_TRACE(name + " " + size + (by_tag ? ", by tag" : ", by record number"));
        EXPECT_EQ(look(name), whole(name));
        EXPECT_EQ(idx_selected(d), by_tag ? idx_tag_first(idx_of(d)) : nullptr);
      }
    }
    // After the catalogue's own two rows: AB's own row is record 9 (4 is
    // deleted), its index rows 7 and 11 (8 is deleted).
    EXPECT_EQ(look("AB"), "9 | 7 11 rc100 | 11 ");
    EXPECT_EQ(look("NOPE"), "rc100 | rc100 | rc100 ");
    EXPECT_TRUE(dbf_eof(d));
  };
  check("small");
  // Rows of other tables, and more of the tables above, past the size from
  // which the look-ups seek.
  for (int i = 0; dbf_record_count(d) <= SV_CATALOGUE_SEEK_ROWS + 2; ++i) {
    const std::string n = "F" + std::to_string(i % 20);
    add({n, i < 20 ? "" : "X" + std::to_string(i), i % 7 == 3});
    if (i == 30) add({"ABC", "I3", false});
    if (i == 40) add({"A", "I2", false});
  }
  check("large");
}

TEST_F(SvTableTest, UniqueFileNamesForLongTableNames) {
  const char* names[][2] = {
      {"VERYLONGNAME", "VERYLONG.cdb"},
      {"VERYLONGTWO", "VERYLONA.cdb"},
      {"VERYLONGTHREE", "VERYLONB.cdb"},
      {"SHORT", "SHORT.cdb"},
  };
  for (auto& n : names) EXPECT_EQ(make_table(n[0], kOneField), n[1]);
  EXPECT_TRUE(exists("VERYLONB.cdb"));
  // A file that differs only in case counts as taken.
  std::ofstream(dir_.file("otherone.CDB")) << "x";
  char file[SV_FILE_NAME_MAX + 1];
  EXPECT_STREQ(sv_unique_file_name(db_, "OTHERONEX", file), "OTHERONA.cdb");
  sv_use_dbf_extension(1);
  EXPECT_STREQ(sv_unique_file_name(db_, "VERYLONGNAME", file), "VERYLONG.dbf");
  // A one-letter base that is taken has no other candidate.
  sv_use_dbf_extension(0);
  std::ofstream(dir_.file("Q.cdb")) << "x";
  EXPECT_EQ(sv_unique_file_name(db_, "Q", file), nullptr);
}

TEST_F(SvTableTest, TagNamesOfLongIndexNames) {
  SvTable t{};
  SvIndexDef idx[2]{};
  t.indexes = idx;
  char tag[11];
  ASSERT_EQ(sv_tag_name(&t, "SHORTNAME", tag), 0);
  EXPECT_STREQ(tag, "SHORTNAME");
  ASSERT_EQ(sv_tag_name(&t, "INDEX_OF_TANKS", tag), 0);
  EXPECT_STREQ(tag, "INDEX_OF_T");
  strcpy(idx[0].tag, tag);
  t.index_count = 1;
  ASSERT_EQ(sv_tag_name(&t, "INDEX_OF_TAPS", tag), 0);
  EXPECT_STREQ(tag, "INDEX_OF_0");
}

TEST(SvTypes, ColumnDefinitionsAndFieldTypes) {
  struct {
    int16_t token;
    int16_t length, scale;
    int rc;
    char type;
    int len, dec;
  } cases[] = {
      {SQL_TOK_INT, 0, 0, 0, 'N', 11, 0},     {SQL_TOK_SMALLINT, 0, 0, 0, 'N', 6, 0},
      {SQL_TOK_FLOAT, 0, 0, 0, 'F', 11, 5},   {SQL_TOK_CHAR, 20, 0, 0, 'C', 20, 0},
      {SQL_TOK_DATE, 0, 0, 0, 'D', 14, 0},    {SQL_TOK_DEC, 18, 2, 0, 'N', 19, 2},
      {SQL_TOK_DEC, 19, 2, 0, 'N', 19, 2},    {SQL_TOK_DEC, 12, 0, 0, 'N', 12, 0},
      {SQL_TOK_DEC, 20, 0, -1228, 0, 0, 0},   {999, 0, 0, SQLERR_INVDATATYPE, 0, 0, 0},
  };
  DbfFieldSpec* list = sv_alloc_field_list(1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[1].name, nullptr);
  for (auto& c : cases) {
    SvDaColumn col{};
    strcpy(col.name, "COL");
    col.cls = c.token;
    col.declared_length = c.length;
    col.scale = c.scale;
    sql_code = 0;
    const int rc = sv_field_info(&col, &list[0]);
    EXPECT_EQ(rc == 0 ? 0 : sql_code, c.rc) << c.token << " " << c.length;
    if (rc != 0) continue;
    EXPECT_STREQ(list[0].name, "COL");
    EXPECT_EQ(list[0].type, c.type) << c.token;
    EXPECT_EQ(list[0].len, c.len) << c.token << " " << c.length;
    EXPECT_EQ(list[0].dec, c.dec) << c.token;
  }
  sv_free_field_list(list, 1);

  EXPECT_EQ(sv_sql_type_of_field('N', 6, 0), SQL_TOK_SMALLINT);
  EXPECT_EQ(sv_sql_type_of_field('N', 7, 0), SQL_TOK_INT);
  EXPECT_EQ(sv_sql_type_of_field('N', 8, 2), SQL_TOK_DEC);
  EXPECT_EQ(sv_sql_type_of_field('L', 1, 0), SQL_TOK_SMALLINT);
  EXPECT_EQ(sv_sql_type_of_field('M', 10, 0), -1);
}

const DbfFieldSpec kTypedFields[] = {
    {"NAME", 'C', 10, 0}, {"SMALL", 'N', 6, 0}, {"AMOUNT", 'N', 8, 2},
    {"FLAG", 'L', 1, 0},  {"DAY", 'D', 8, 0},   {nullptr, 0, 0, 0},
};

TEST_F(SvTableTest, HandleOpensMarksAndClosesInTheCatalogue) {
  make_table("TYPED", kTypedFields);
  SvStatementState st{};
  SvTable* t = sv_get_table(&st, db_, "TYPED");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(st.table, t);
  EXPECT_EQ(sv_current_table(), t);
  ASSERT_EQ(t->column_count, 5);
  EXPECT_STREQ(t->columns[2].name, "AMOUNT");
  EXPECT_EQ(t->columns[1].sql_type, SQL_TOK_SMALLINT);
  EXPECT_EQ(t->columns[2].sql_type, SQL_TOK_DEC);
  EXPECT_EQ(t->columns[4].sql_type, SQL_TOK_DATE);
  EXPECT_EQ(sv_column_index(t, "FLAG"), 3);
  EXPECT_EQ(sv_column_index(t, "flag"), -1);
  EXPECT_EQ(cat_row("TYPED", SV_CAT_UNIQFLAG), "T");
  EXPECT_EQ(sv_free_units(), 37);

  // A second statement shares the handle; a handle with users stays open.
  SvStatementState st2{};
  EXPECT_EQ(sv_get_table(&st2, db_, "TYPED"), t);
  sv_close_table(db_, t);
  EXPECT_EQ(db_->tables, t);
  sv_release_state(&st);
  EXPECT_EQ(db_->tables, t);
  sv_release_state(&st2);
  EXPECT_EQ(db_->tables, db_->catalogue);
  EXPECT_EQ(cat_row("TYPED", SV_CAT_UNIQFLAG), "F");
  EXPECT_EQ(cat_row("TYPED", SV_CAT_INDX_EXP), "MAXREC 0 0");
  EXPECT_EQ(sv_free_units(), 38);

  // An unknown table, and a catalogue row without its data file.
  sql_code = 0;
  EXPECT_EQ(sv_get_table(nullptr, db_, "MISSING"), nullptr);
  ASSERT_EQ(sv_catalogue_add_table(db_->catalogue, "GHOST", "GHOST.cdb"), 0);
  EXPECT_EQ(sv_get_table(nullptr, db_, "GHOST"), nullptr);
  EXPECT_EQ(sql_code, SQLERR_NODBFILE);
  EXPECT_EQ(sv_free_units(), 38);
}

TEST_F(SvTableTest, TypedFieldAssignmentAndComparison) {
  make_table("TYPED", kTypedFields);
  SvStatementState st{};
  SvTable* t = sv_get_table(&st, db_, "TYPED");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(dbf_append_start(t->data), 0);
  dbf_blank(t->data);
  SvColumnDef* name = &t->columns[0];
  SvColumnDef* small = &t->columns[1];
  SvColumnDef* amount = &t->columns[2];
  SvColumnDef* flag = &t->columns[3];
  SvColumnDef* day = &t->columns[4];

  // Blank fields: a blank text equals a blank CHAR field, NULL matches it;
  // a numeric field is never NULL; a blank logical is NULL.
  EXPECT_EQ(sv_compare_field(name, "", SV_TYPE_TEXT, 0), 0);
  EXPECT_EQ(sv_compare_field(name, "", SQL_TOK_NULL, 0), 0);
  EXPECT_EQ(sv_compare_field(small, "", SQL_TOK_NULL, 0), 1);
  EXPECT_EQ(sv_compare_field(flag, "", SQL_TOK_NULL, -1), 0);

  const int32_t four = 4;
  ASSERT_EQ(sv_assign_field(small, &four, SV_TYPE_INT32, 0), 0);
  ASSERT_EQ(sv_assign_field(name, "'TANK'", SQL_TOK_STRING, 0), 0);
  ASSERT_EQ(sv_assign_field(amount, "12.5", SQL_TOK_NUMBER, 0), 0);
  ASSERT_EQ(sv_assign_field(flag, "'no'", SQL_TOK_STRING, 0), 0);
  // A quoted date literal is stored unchecked; a number is refused.
  ASSERT_EQ(sv_assign_field(day, "'19990231'", SQL_TOK_STRING, 0), 0);
  sql_code = 0;
  EXPECT_EQ(sv_assign_field(day, &four, SV_TYPE_INT32, 0), -1);
  EXPECT_EQ(sql_code, SQLERR_INVDATE);
  ASSERT_EQ(dbf_append(t->data), 0);

  char buf[32];
  EXPECT_STREQ(fld_text(small->field, buf, sizeof buf), "4");
  EXPECT_STREQ(fld_text(amount->field, buf, sizeof buf), "12.50");
  EXPECT_STREQ(fld_text(day->field, buf, sizeof buf), "19990231");
  EXPECT_EQ(fld_char(flag->field), 'F');

  // The value's order against the field.
  struct {
    SvColumnDef* col;
    const void* value;
    int kind;
    int expect;
  } cases[] = {
      {small, "5", SQL_TOK_NUMBER, 1},    {small, "4", SQL_TOK_NUMBER, 0},
      {small, "3", SQL_TOK_NUMBER, -1},   {amount, "12.5", SQL_TOK_NUMBER, 0},
      {amount, "'13'", SQL_TOK_STRING, 1}, {name, "'TANK'", SQL_TOK_STRING, 0},
      {name, "TANKS", SV_TYPE_TEXT, 1},   {name, "TAN", SV_TYPE_TEXT, -1},
      {name, "TANK", SV_TYPE_TEXT, 0},    {day, "'19990231'", SQL_TOK_STRING, 0},
      {day, "19990301", SV_TYPE_TEXT, 1}, {flag, "'F'", SQL_TOK_STRING, 0},
      {flag, "1", SQL_TOK_NUMBER, 1},     {flag, "", SQL_TOK_NULL, 1},
      {name, "", SQL_TOK_NULL, -1},       {small, "4", SV_TYPE_TEXT, 0},
  };
  for (auto& c : cases)
    EXPECT_EQ(sv_compare_field(c.col, c.value, c.kind, 0), c.expect)
        << c.col->name << " " << static_cast<const char*>(c.value);
  EXPECT_EQ(sv_compare_field(small, &four, SV_TYPE_INT32, -1), 1);  // NULL by indicator

  EXPECT_EQ(sv_compare_values("19990131", 'D', "19990201", 'D'), -1);
  EXPECT_EQ(sv_compare_values("12.5", 'N', "12.5", 'F'), 0);
  EXPECT_EQ(sv_compare_values("T", 'C', "T", 'L'), -2);
  sv_release_state(&st);
}

const DbfFieldSpec kDescribedFields[] = {
    {"COUNT", 'N', 11, 0}, {"SMALL", 'N', 6, 0}, {"AMOUNT", 'N', 8, 2}, {"FLAG", 'L', 1, 0},
    {"DAY", 'D', 8, 0},    {"STAMP", 'D', 14, 0}, {"NAME", 'C', 10, 0}, {nullptr, 0, 0, 0},
};

// A number given as text is read as strtod reads the same digits, to the
// last bit, short or long, with or without decimals and sign; what
// follows the number is told apart (2), and no digits read as none (0).
TEST(SvReadNumber, EveryNumberIsTheDoubleStrtodReads) {
  struct Case {
    const char* text;
    int result;
    double value;
  };
  const Case cases[] = {
      {"0", 1, 0.0},           {"-0", 1, -0.0},         {" 42 ", 1, 42.0},        {"+7", 1, 7.0},
      {"12.50", 1, 12.5},      {"-.5", 1, -0.5},        {"5.", 1, 5.0},           {"0.1", 1, 0.1},
      {"0.3", 1, 0.3},         {"999999999999999", 1, 999999999999999.0},
      {"9007199254740993", 1, 9007199254740992.0},      {"0.000000000000001", 1, 1e-15},
      {"123456789012.345", 1, 123456789012.345},        {"1e2", 2, 1.0},          {"100abc", 2, 100.0},
      {"0x10", 2, 0.0},        {"abc", 0, 0.0},         {"", 0, 0.0},             {"-", 0, 0.0},
      {".", 0, 0.0},           {"1.2.3", 2, 1.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double x = -1.0;
    EXPECT_EQ(sv_read_number(c.text, strlen(c.text), &x), c.result);
    EXPECT_EQ(x, c.value);
    EXPECT_EQ(std::signbit(x), std::signbit(c.value));
  }
  // Every length of digits up to 17 with the point in every place, signed.
  uint64_t seed = 88172645463325252ull;
  for (int round = 0; round < 20000; ++round) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    const int digits = 1 + static_cast<int>(seed % 17);
    const int point = static_cast<int>((seed >> 8) % static_cast<uint64_t>(digits + 2)) - 1;
    std::string text = (seed >> 20) % 2 ? "-" : "";
    uint64_t r = seed >> 24;
    for (int d = 0; d < digits; ++d) {
      if (d == point) text += '.';
      text += static_cast<char>('0' + (r % 10));
      r = r / 10 ? r / 10 : seed * (static_cast<uint64_t>(d) + 3) >> 11;
    }
    SCOPED_TRACE(text);
    double x = 0.0;
    ASSERT_EQ(sv_read_number(text.data(), text.size(), &x), 1);
    const double want = strtod(text.c_str(), nullptr);
    ASSERT_EQ(memcmp(&x, &want, sizeof x), 0) << x << " against " << want;
  }
}

TEST_F(SvTableTest, AreaDescribedFromTheTable) {
  make_table("DESCR", kDescribedFields);
  SvStatementState st{};
  SvTable* t = sv_get_table(&st, db_, "DESCR");
  ASSERT_NE(t, nullptr);
  SvDescArea* a = sv_alloc_da(7);
  ASSERT_EQ(sv_describe_area(a, t), 0);  // unnamed: by position
  struct {
    const char* name;
    int16_t cls, type, length, declared, scale;
  } expect[] = {
      {"COUNT", 51, 4, 4, 11, 0}, {"SMALL", 51, 1, 2, 6, 0},   {"AMOUNT", 51, 2, 8, 8, 2},
      {"FLAG", 51, 0, 2, 1, 0},   {"DAY", 52, 3, 11, 8, 0},    {"STAMP", 52, 3, 20, 14, 0},
      {"NAME", 50, 3, 11, 10, 0},
  };
  for (int i = 0; i < 7; ++i) {
    const SvDaColumn& c = a->columns[i];
    EXPECT_STREQ(c.name, expect[i].name);
    EXPECT_EQ(c.cls, expect[i].cls) << i;
    EXPECT_EQ(c.type, expect[i].type) << i;
    EXPECT_EQ(c.length, expect[i].length) << i;
    EXPECT_EQ(c.declared_length, expect[i].declared) << i;
    EXPECT_EQ(c.scale, expect[i].scale) << i;
    EXPECT_EQ(c.column_no, i);
  }
  sv_free_da(a);
  // Named columns are looked up by name; an unknown name fails.
  a = sv_alloc_da(2);
  strcpy(a->columns[0].name, "STAMP");
  strcpy(a->columns[1].name, "NOPE");
  sql_code = 0;
  EXPECT_EQ(sv_describe_area(a, t), -1);
  EXPECT_EQ(sql_code, SQLERR_COLUMN);
  EXPECT_EQ(a->columns[0].column_no, 5);
  EXPECT_EQ(a->columns[0].length, 20);
  sv_free_da(a);
  sv_release_state(&st);
}

TEST_F(SvTableTest, FilesPassTheIndependentReader) {
  const std::string file = make_table("READABLE", kTypedFields);
  SvStatementState st{};
  SvTable* t = sv_get_table(&st, db_, "READABLE");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(dbf_append_start(t->data), 0);
  dbf_blank(t->data);
  const int16_t seven = 7;
  ASSERT_EQ(sv_assign_field(&t->columns[0], "'PUMP'", SQL_TOK_STRING, 0), 0);
  ASSERT_EQ(sv_assign_field(&t->columns[1], &seven, SV_TYPE_INT16, 0), 0);
  ASSERT_EQ(sv_assign_field(&t->columns[2], "3.25", SQL_TOK_NUMBER, 0), 0);
  ASSERT_EQ(sv_assign_field(&t->columns[3], "1", SQL_TOK_NUMBER, 0), 0);
  ASSERT_EQ(sv_assign_field(&t->columns[4], "19990131", SV_TYPE_TEXT, 0), 0);
  ASSERT_EQ(dbf_append(t->data), 0);
  sv_release_state(&st);  // closes the table

  if (access("/usr/bin/dbview", X_OK) != 0) GTEST_SKIP() << "dbview not installed";
  for (const std::string& f : {file, std::string("sys_file.cdb")}) {
    kxt::Child reader({"/usr/bin/dbview", "-b", "-d", "|", dir_.file(f)});
    kxt::ExitStatus rc = reader.wait();
    ASSERT_TRUE(rc.exited);
    EXPECT_EQ(rc.code, 0) << f;
    if (f == file) {
      EXPECT_EQ(reader.output(), "PUMP      |     7|    3.25|T|19990131|\n");
    } else {
      EXPECT_NE(reader.output().find("READABLE"), std::string::npos);
      EXPECT_NE(reader.output().find("MAXREC 0 0"), std::string::npos);
    }
  }
}

TEST_F(SvTableTest, BudgetEvictsTheOldestTableAndItsStatementReopens) {
  // 40 units: the catalogue's 2 and 38 tables of weight 1 (no index).
  constexpr int kTables = 39;
  std::vector<std::string> names;
  for (int i = 0; i < kTables; ++i) {
    names.push_back("TABLE" + std::to_string(i));
    make_table(names.back().c_str(), kOneField);
  }
  std::vector<SvStatementState> states(kTables);
  for (int i = 0; i < kTables - 1; ++i)
    ASSERT_NE(sv_get_table(&states[i], db_, names[i].c_str()), nullptr) << i;
  EXPECT_EQ(sv_free_units(), 0);

  // The 39th evicts the table opened longest ago.
  ASSERT_NE(sv_get_table(&states[kTables - 1], db_, names[kTables - 1].c_str()), nullptr);
  EXPECT_EQ(states[0].table, nullptr);
  EXPECT_EQ(states[0].release_reason, 1);
  EXPECT_NE(states[1].table, nullptr);
  EXPECT_EQ(cat_row(names[0].c_str(), SV_CAT_UNIQFLAG), "F");
  EXPECT_NE(db_->catalogue, nullptr);

  // Its statement reopens it at the next attach; the next oldest goes.
  states[0].statement = sql_parse_text(("SELECT A FROM " + names[0]).c_str());
  ASSERT_NE(states[0].statement, nullptr);
  ASSERT_EQ(sv_attach_table(db_, &states[0]), 0);
  ASSERT_NE(states[0].table, nullptr);
  EXPECT_STREQ(states[0].table->name, names[0].c_str());
  EXPECT_EQ(states[0].release_reason, 0);
  EXPECT_EQ(states[1].table, nullptr);
  EXPECT_NE(states[kTables - 1].table, nullptr);
  EXPECT_EQ(dbf_record_count(states[0].table->data), 0);

  // A dropped table's statement gets -1207.
  states[1].release_reason = -1;
  sql_code = 0;
  EXPECT_EQ(sv_attach_table(db_, &states[1]), -1);
  EXPECT_EQ(sql_code, SQLERR_TBLNOTFOUND);
  for (auto& s : states) sv_release_state(&s);
  EXPECT_EQ(db_->tables, db_->catalogue);
}

TEST(SvBudget, SizeBoundsAndNothingToEvict) {
  sv_reset_budget();
  sv_set_max_files(10);
  EXPECT_EQ(sv_free_units(), 40);
  sv_set_max_files(500);
  EXPECT_EQ(sv_free_units(), 200);
  sv_reset_budget();
  const int a = sv_reserve_slot(nullptr, 30);
  ASSERT_GE(a, 0);
  // Only the slot given last is in use: nothing may be evicted.
  EXPECT_EQ(sv_reserve_slot(nullptr, 20), -1);
  sv_free_slot(a);
  EXPECT_EQ(sv_free_units(), 40);
  sv_reset_budget();
}

}  // namespace
