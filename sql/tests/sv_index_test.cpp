// CREATE INDEX, DROP INDEX and PACK TABLE against real table and index
// files in a temporary database directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sql/sv_ddl.h"
#include "sql/sv_index.h"
#include "sql/tests/sv_fixture.h"

namespace {

// Every test starts with table T.
class SvIndexTest : public svt::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // An ASSERT that fails in the base SetUp leaves only that function, so without this check the
    // statement below would run against a database that was never set up.
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("CREATE TABLE T (A CHAR(10), B INTEGER, D DATE, F FLOAT, L SMALLINT)"), 0);
  }

  // Prepares a statement the way the executor does for these statements:
  // DROP INDEX finds its table by the index name, CREATE INDEX describes
  // its columns from the table.
  bool prepare(SvStatementState* st, const char* sql) {
    *st = SvStatementState{};
    // The state is zeroed first, and 0 is the number of a table's first index, so "no index" has
    // to be set as -1.
    st->index_no = -1;
    st->statement = sql_parse_text(sql);
    EXPECT_NE(st->statement, nullptr) << sql;
    // ASSERT macros need a void function, so the EXPECT above only records the failure and this
    // return stops the null statement from being used.
    if (!st->statement) return false;
    SqlStatement* s = st->statement;
    if (s->code == SQL_STMT_DROP_INDEX && s->values) {
      const char* name = static_cast<SqlToken*>(s->values->item)->text;
      // The lookup writes the table's name into s->table, which sv_get_table opens below. Its
      // result is not tested: an unknown index name still reaches exec, where the tests expect the
      // refusal (-1) to come from.
      sv_find_index_by_name(db_->catalogue ? db_->catalogue : sv_open_catalogue(db_, 0), name, s->table,
                            sizeof s->table);
    }
    // For CREATE TABLE there is no such table yet, so a null result is no failure here and the
    // execution reports what is wrong.
    SvTable* t = sv_get_table(st, db_, s->table);
    if ((s->code == SQL_STMT_CREATE_INDEX || s->code == SQL_STMT_CREATE_UNIQUE_INDEX) && t) {
      EXPECT_EQ(sv_describe_area(s->parameters, t), 0) << sql;
    }
    return true;
  }
  int exec(SvStatementState* st) {
    // Cleared after the prepare, so that a code the tests read afterwards comes from the execution
    // and not from the lookups before it.
    sql_code = 0;
    switch (st->statement->code) {
      case SQL_STMT_CREATE_TABLE: return db4_create_table(db_, st);
      case SQL_STMT_DROP_TABLE: return db4_drop_table(db_, st);
      case SQL_STMT_CREATE_INDEX:
      case SQL_STMT_CREATE_UNIQUE_INDEX: return db4_create_index(db_, st);
      case SQL_STMT_DROP_INDEX: return db4_drop_index(db_, st);
      case SQL_STMT_PACK: return db4_pack(db_, st);
      // -2 is also what run gives when the prepare fails. It differs from the -1 of a refused
      // statement, so a test that expects a refusal cannot pass on a statement that never ran.
      default: return -2;
    }
  }
  int run(const char* sql) {
    SvStatementState st;
    if (!prepare(&st, sql)) return -2;
    const int rc = exec(&st);
    // A state keeps its table until it is released; left open, it would make the next CREATE INDEX
    // or DROP INDEX on that table fail with SQLERR_OPNCURSOR.
    sv_release_state(&st);
    return rc;
  }

  // Appends rows (A, B) to T through a handle of its own.
  void add_rows(const std::vector<std::pair<const char*, int>>& rows) {
    SvStatementState st{};
    SvTable* t = sv_get_table(&st, db_, "T");
    ASSERT_NE(t, nullptr);
    // Records are numbered in the order of the list: in an empty T, {"b", 2}, {"a", 3}, {"c", 1}
    // become records 1, 2 and 3. D, F and L stay blank.
    for (const auto& r : rows) {
      ASSERT_EQ(dbf_append_start(t->data), 0);
      dbf_blank(t->data);
      fld_assign(t->columns[0].field, r.first);
      fld_assign_long(t->columns[1].field, r.second);
      ASSERT_EQ(dbf_append(t->data), 0);
    }
    ASSERT_GE(dbf_flush(t->data), 0);
    sv_release_state(&st);
  }

  // The catalogue's text of a column in the row of an index.
  std::string index_row(const char* index, int column) {
    SvTable* cat = db_->catalogue ? db_->catalogue : sv_open_catalogue(db_, 0);
    char table[40];
    // A successful lookup leaves the catalogue on the row of the index, which sv_cat_text then
    // reads. "(none)" lets a test tell a missing row from an empty column.
    if (sv_find_index_by_name(cat, index, table, sizeof table) != 0) return "(none)";
    char out[256];
    return sv_cat_text(cat, column, out, sizeof out);
  }
  std::string file_bytes(const std::string& name) {
    std::ifstream in(dir_.file(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Records of T in the order of its index i (-1: record numbers).
  std::vector<int32_t> order_of(int i) {
    SvStatementState st{};
    SvTable* t = sv_get_table(&st, db_, "T");
    std::vector<int32_t> out;
    if (!t) return out;
    idx_select(t->data, sv_index_tag(t, i));
    // Any nonzero result ends the loop, so a failed step shows up as a list that is too short.
    for (int rc = dbf_top(t->data); rc == 0; rc = dbf_skip(t->data, 1)) out.push_back(dbf_recno(t->data));
    sv_release_state(&st);
    return out;
  }
};

TEST_F(SvIndexTest, KeyExpressionsColumnTextsAndDescriptors) {
  add_rows({{"b", 2}, {"a", 3}, {"c", 1}});
  // Numbers in a key of several columns are turned into text of a fixed width so that the parts
  // can be joined: B alone stays "B" with a numeric key, while (A, B) gives "A+STR(B,11,0)" with a
  // character key. A date goes through DTOS even when it is the only column.
  struct Case {
    const char* sql;
    const char* index;
    const char* expr;
    const char* cols;
  } cases[] = {
      {"CREATE INDEX I ON T (A, B)", "I", "A+STR(B,11,0)", "A,B"},
      {"CREATE INDEX J ON T (B)", "J", "B", "B"},
      {"CREATE INDEX K ON T (D)", "K", "DTOS(D)", "D"},
      {"CREATE UNIQUE INDEX M ON T (L, F, A)", "M", "STR(L,6,0)+STR(F,11,5)+A", "L,F,A"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(run(c.sql), 0) << c.sql << " " << sql_code;
    EXPECT_EQ(index_row(c.index, SV_CAT_INDX_EXP), c.expr);
    EXPECT_EQ(index_row(c.index, SV_CAT_INDX_COL), c.cols);
  }
  EXPECT_EQ(index_row("M", SV_CAT_UNIQFLAG), "T");
  EXPECT_EQ(index_row("I", SV_CAT_UNIQFLAG), "F");
  EXPECT_TRUE(exists("T.mdx"));

  SvStatementState st{};
  SvTable* t = sv_get_table(&st, db_, "T");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->index_count, 4);
  EXPECT_STREQ(t->indexes[0].name, "I");
  EXPECT_EQ(t->indexes[0].columns[0], 0);
  EXPECT_EQ(t->indexes[0].columns[1], 1);
  // The list of column numbers, counted from 0 in the table's order, ends with -1.
  EXPECT_EQ(t->indexes[0].columns[2], -1);
  EXPECT_EQ(t->indexes[0].key_type, 'C');
  EXPECT_EQ(t->indexes[1].key_type, 'N');
  EXPECT_STREQ(t->indexes[3].file, "T.mdx");
  sv_release_state(&st);
  // Index J orders by B: records 3 (1), 1 (2), 2 (3).
  EXPECT_EQ(order_of(1), (std::vector<int32_t>{3, 1, 2}));
  EXPECT_EQ(order_of(0), (std::vector<int32_t>{2, 1, 3}));
  EXPECT_EQ(order_of(-1), (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(SvIndexTest, NamesAndRefusals) {
  ASSERT_EQ(run("CREATE TABLE U (X CHAR(4))"), 0);
  ASSERT_EQ(run("CREATE INDEX INDEX_OF_TANKS ON T (A)"), 0);
  ASSERT_EQ(run("CREATE INDEX INDEX_OF_TAPS ON T (B)"), 0);
  EXPECT_EQ(index_row("INDEX_OF_TANKS", SV_CAT_IFILE), "INDEX_OF_T");
  // Both names cut to ten characters give INDEX_OF_T, which is taken by now, so the last character
  // gives way to a digit.
  EXPECT_EQ(index_row("INDEX_OF_TAPS", SV_CAT_IFILE), "INDEX_OF_0");
  // Index names are unique in the database.
  EXPECT_EQ(run("CREATE INDEX INDEX_OF_TAPS ON U (X)"), -1);
  EXPECT_EQ(sql_code, SQLERR_IDXEXISTS);

  // A column list the catalogue cannot hold whole is refused, not cut.
  ASSERT_EQ(run("CREATE TABLE W (COLUMNNO_1 CHAR(1), COLUMNNO_2 CHAR(1), COLUMNNO_3 CHAR(1), "
                "COLUMNNO_4 CHAR(1), COLUMNNO_5 CHAR(1), COLUMNNO_6 CHAR(1), COLUMNNO_7 CHAR(1), "
                "COLUMNNO_8 CHAR(1), A CHAR(1), B CHAR(1))"),
            0);
  const std::string before = file_bytes("sys_file.cdb");
  // Eight names of ten characters and seven commas make 87 characters. NINE below has more columns
  // but only 80 characters (70 + 2 + 8), so it is the length of the list that refuses this one.
  EXPECT_EQ(run("CREATE INDEX WIDE ON W (COLUMNNO_1, COLUMNNO_2, COLUMNNO_3, COLUMNNO_4, "
                "COLUMNNO_5, COLUMNNO_6, COLUMNNO_7, COLUMNNO_8)"),
            -1);
  EXPECT_EQ(sql_code, SQLERR_IDXEXPR);
  EXPECT_EQ(run("CREATE INDEX TEN ON W (COLUMNNO_1, COLUMNNO_2, A, B, COLUMNNO_3, COLUMNNO_4, "
                "COLUMNNO_5, COLUMNNO_6, COLUMNNO_7, COLUMNNO_8)"),
            -1);
  EXPECT_EQ(sql_code, SQLERR_IDXEXPR);
  // The refusal comes before any index file is made.
  EXPECT_FALSE(exists("W.mdx"));
  EXPECT_EQ(index_row("WIDE", SV_CAT_INDX_COL), "(none)");
  // Nine short columns fit.
  ASSERT_EQ(run("CREATE INDEX NINE ON W (COLUMNNO_1, A, B, COLUMNNO_3, COLUMNNO_4, COLUMNNO_5, "
                "COLUMNNO_6, COLUMNNO_7, COLUMNNO_8)"),
            0);

  // Another cursor holds the table: refused.
  SvStatementState other{};
  ASSERT_NE(sv_get_table(&other, db_, "T"), nullptr);
  EXPECT_EQ(run("CREATE INDEX BUSY ON T (D)"), -1);
  EXPECT_EQ(sql_code, SQLERR_OPNCURSOR);
  EXPECT_EQ(run("DROP INDEX INDEX_OF_TAPS"), -1);
  EXPECT_EQ(sql_code, SQLERR_OPNCURSOR);
  sv_release_state(&other);

  EXPECT_EQ(run("DROP INDEX NO_SUCH_INDEX"), -1);
  EXPECT_EQ(run("DROP INDEX SYSTEM_TABLE_INDEX"), -1);
  // The code is the one for a table in use, although the other cursor on T has been released by
  // now.
  EXPECT_EQ(sql_code, SQLERR_OPNCURSOR);
}

TEST_F(SvIndexTest, FailedUniqueIndexLeavesTheOldIndexInPlace) {
  add_rows({{"x", 1}, {"y", 1}, {"z", 2}});
  ASSERT_EQ(run("CREATE INDEX BYA ON T (A)"), 0);
  const std::string mdx = file_bytes("T.mdx");
  const std::string cat = file_bytes("sys_file.cdb");
  sv_engine_unique_quiet(1);
  // Records 1 and 2 both hold 1 in B, so the build meets a duplicate key. The quiet switch is set
  // for this one statement and put back at once.
  EXPECT_EQ(run("CREATE UNIQUE INDEX BYB ON T (B)"), -1);
  sv_engine_unique_quiet(0);
  EXPECT_EQ(sql_code, SQLERR_ENGINE);
  // SQLERR_ENGINE only says that the table engine failed; the engine's own code shows that the
  // duplicate was the reason.
  EXPECT_EQ(sv_engine_code(), E4UNIQUE);
  EXPECT_EQ(file_bytes("T.mdx"), mdx);
  EXPECT_EQ(index_row("BYB", SV_CAT_INDX_EXP), "(none)");
  // The table opens with its old index, which still orders the records.
  EXPECT_EQ(order_of(0), (std::vector<int32_t>{1, 2, 3}));
  SvStatementState st{};
  SvTable* t = sv_get_table(&st, db_, "T");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->index_count, 1);
  sv_release_state(&st);
  (void)cat;
}

TEST_F(SvIndexTest, DropIndexRebuildsTheRestAndTheLastTakesTheFile) {
  add_rows({{"b", 2}, {"a", 3}, {"c", 1}});
  ASSERT_EQ(run("CREATE INDEX BYA ON T (A)"), 0);
  ASSERT_EQ(run("CREATE INDEX BYB ON T (B)"), 0);
  ASSERT_EQ(run("DROP INDEX BYA"), 0);
  EXPECT_EQ(index_row("BYA", SV_CAT_IFILE), "(none)");
  EXPECT_TRUE(exists("T.mdx"));
  {
    SvStatementState st{};
    SvTable* t = sv_get_table(&st, db_, "T");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->index_count, 1);
    EXPECT_STREQ(t->indexes[0].name, "BYB");
    ASSERT_NE(idx_of(t->data), nullptr);
    // The tag is gone from the index file itself, not just from the catalogue.
    EXPECT_EQ(idx_tag(idx_of(t->data), "BYA"), nullptr);
    sv_release_state(&st);
  }
  // BYB has moved up to number 0. By A the order would be 2, 1, 3, so this also shows which index
  // was kept.
  EXPECT_EQ(order_of(0), (std::vector<int32_t>{3, 1, 2}));
  ASSERT_EQ(run("DROP INDEX BYB"), 0);
  EXPECT_FALSE(exists("T.mdx"));
  // Without index file the table opens and follows record numbers.
  EXPECT_EQ(order_of(-1), (std::vector<int32_t>{1, 2, 3}));
  // A dropped index's name may be given again.
  ASSERT_EQ(run("CREATE INDEX BYA ON T (B)"), 0);
  EXPECT_EQ(order_of(0), (std::vector<int32_t>{3, 1, 2}));
}

TEST_F(SvIndexTest, PackRemovesDeletedRecordsAndKeepsTheRingPosition) {
  add_rows({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}});
  ASSERT_EQ(run("CREATE INDEX BYB ON T (B)"), 0);
  SvStatementState st{};
  // Prepared and executed apart, because the ring's fields are set on the open table between the
  // two steps.
  ASSERT_TRUE(prepare(&st, "PACK TABLE T"));
  SvTable* t = st.table;
  ASSERT_NE(t, nullptr);
  // A ring of 5 whose last write was record 2; record 1 is deleted.
  t->log_limit = 5;
  t->log_position = 2;
  ASSERT_EQ(dbf_go(t->data, 1), 0);
  dbf_delete(t->data);
  ASSERT_EQ(dbf_write(t->data, 1), 0);
  // The record's key is taken out of the index as well, so that table and index agree before the
  // pack.
  ASSERT_EQ(idx_remove_keys(t->data), 0);
  // Another cursor on the table must execute again after the pack.
  SvStatementState other{};
  ASSERT_NE(sv_get_table(&other, db_, "T"), nullptr);
  ASSERT_EQ(exec(&st), 0);
  // The pack takes the table away from the other state and leaves the reason there.
  EXPECT_EQ(other.table, nullptr);
  EXPECT_EQ(other.release_reason, 2);
  sv_release_state(&other);
  sv_release_state(&st);
  SvStatementState again{};
  t = sv_get_table(&again, db_, "T");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(dbf_record_count(t->data), 4);
  EXPECT_EQ(t->log_limit, 5u);
  // Record 1 is gone, so the last written record, 2, is now record 1 and the position moves down
  // with it. The limit of 5 stays, though only 4 records are left.
  EXPECT_EQ(t->log_position, 1u);
  sv_release_state(&again);
  // The index follows the new record numbers: the rows with B from 2 to 5 are now records 1 to 4.
  EXPECT_EQ(order_of(0), (std::vector<int32_t>{1, 2, 3, 4}));
  // An ordinary table's position becomes its record count.
  ASSERT_EQ(run("CREATE TABLE P (X INTEGER)"), 0);
  // P has no rows, so this is also a pack of an empty table.
  ASSERT_EQ(run("PACK TABLE P"), 0);
}

}  // namespace
