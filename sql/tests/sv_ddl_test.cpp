// CREATE TABLE and DROP TABLE against a real database directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "sql/sv_ddl.h"
#include "sql/tests/sv_fixture.h"

namespace {

class SvDdlTest : public svt::DatabaseTest {
 protected:
  // Runs one statement through a state as the executor will: the table is
  // looked up first.
  int run(const char* sql, int (*exec)(SvDatabase*, SvStatementState*)) {
    SvStatementState st{};
    st.statement = sql_parse_text(sql);
    EXPECT_NE(st.statement, nullptr) << sql;
    if (!st.statement) return -2;
    sv_get_table(&st, db_, st.statement->table);
    sql_code = 0;
    const int rc = exec(db_, &st);
    sv_release_state(&st);
    return rc;
  }
};

TEST_F(SvDdlTest, CreateAndDropTables) {
  ASSERT_EQ(run("CREATE TABLE VERYLONGNAME (A INTEGER, B CHAR(10), C NUMBER(18,2), D DATE)",
                db4_create_table), 0);
  EXPECT_TRUE(exists("VERYLONG.cdb"));
  EXPECT_EQ(run("CREATE TABLE VERYLONGNAME (A INTEGER)", db4_create_table), -1);
  EXPECT_EQ(sql_code, SQLERR_TBLEXISTS);
  ASSERT_EQ(run("CREATE TABLE VERYLONGTWO (A SMALLINT)", db4_create_table), 0);
  EXPECT_TRUE(exists("VERYLONA.cdb"));
  EXPECT_EQ(run("CREATE TABLE BAD (A NUMBER(20,0))", db4_create_table), -1);
  EXPECT_EQ(sql_code, -1228);
  EXPECT_FALSE(exists("BAD.cdb"));

  SvStatementState st{};
  SvTable* t = sv_get_table(&st, db_, "VERYLONGNAME");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->column_count, 4);
  EXPECT_EQ(fld_len(t->columns[2].field), 19);
  EXPECT_EQ(fld_dec(t->columns[2].field), 2);
  EXPECT_EQ(fld_len(t->columns[3].field), 14);
  // In use by another statement: refused.
  EXPECT_EQ(run("DROP TABLE VERYLONGNAME", db4_drop_table), -1);
  EXPECT_EQ(sql_code, SQLERR_OPNCURSOR);
  sv_release_state(&st);

  ASSERT_EQ(run("DROP TABLE VERYLONGNAME", db4_drop_table), 0);
  EXPECT_FALSE(exists("VERYLONG.cdb"));
  EXPECT_TRUE(exists("VERYLONA.cdb"));
  ASSERT_NE(db_->catalogue, nullptr);
  EXPECT_EQ(sv_find_table_row(db_->catalogue, "VERYLONGNAME"), 100);
  EXPECT_EQ(sv_find_table_row(db_->catalogue, "VERYLONGTWO"), 0);
  // The freed name is given again.
  ASSERT_EQ(run("CREATE TABLE VERYLONGTHREE (A FLOAT)", db4_create_table), 0);
  EXPECT_TRUE(exists("VERYLONG.cdb"));
  // The catalogue is never dropped.
  EXPECT_EQ(run("DROP TABLE SYSTEM_TABLE", db4_drop_table), -1);
  EXPECT_TRUE(exists("sys_file.cdb"));
}

}  // namespace
