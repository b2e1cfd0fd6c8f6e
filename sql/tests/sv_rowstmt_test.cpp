// Index scans, UPDATE, DELETE, PURGE, PACK TABLE and log tables through the
// call interface, against real table and index files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sql/sv_range.h"
#include "sql/tests/sv_fixture.h"

namespace {

class SvRowTest : public svt::ConnectionTest {
 protected:
  void after_close() override { sv_set_sort_unserved_order(0); }

  // Whole numbers here.
  std::string double_text(double v) const override { return std::to_string(static_cast<long>(v)); }

  // A prepared SELECT with its areas (4 rows per fetch); describe must
  // succeed even where prepare fails.
  SvCursor* open_select(const char* sql, SvDescArea** outputs) {
    SvDescArea* p = nullptr;
    EXPECT_TRUE(describe_areas(sql, 4, &p, outputs)) << sql << " " << sql_code;
    return sv_prepare(conn_, sql, p, *outputs);
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  // Table T (K INTEGER, S CHAR(8), C SMALLINT) with index TK on K.
  void make_t(const std::vector<std::pair<int, const char*>>& rows) {
    run_all({"CREATE TABLE T (K INTEGER, S CHAR(8), C SMALLINT)", "CREATE INDEX TK ON T (K)"});
    for (const auto& r : rows)
      run_all({"INSERT INTO T (K, S) VALUES (" + std::to_string(r.first) + ", '" + r.second + "')"});
  }
};

using svt::Rows;

TEST_F(SvRowTest, IndexScansFollowTheirRangesAndOrders) {
  make_t({{7, "a"}, {5, "b"}, {9, "c"}, {5, "d"}, {3, "e"}, {5, "f"}});
  // Three equal keys scanned downwards start at the last of them.
  EXPECT_EQ(select("SELECT K, S FROM T WHERE K = 5 ORDER BY K DESC"), (Rows{"5|f", "5|d", "5|b"}));
  EXPECT_EQ(select("SELECT K, S FROM T WHERE K >= 5 ORDER BY K"),
            (Rows{"5|b", "5|d", "5|f", "7|a", "9|c"}));
  EXPECT_EQ(select("SELECT K FROM T WHERE K >= 6 ORDER BY K DESC"), (Rows{"9", "7"}));
  EXPECT_EQ(select("SELECT K FROM T WHERE K < 6 ORDER BY K DESC"), (Rows{"5", "5", "5", "3"}));
  EXPECT_EQ(select("SELECT S FROM T WHERE K = 5 OR K = 7"), (Rows{"b", "d", "f", "a"}));
  EXPECT_EQ(select("SELECT S FROM T WHERE K > 3 AND K > 6"), (Rows{"a", "c"}));
  EXPECT_EQ(select("SELECT S FROM T WHERE NOT K = 5"), (Rows{"a", "c", "e"}));
  EXPECT_EQ(select("SELECT S FROM T WHERE K = 4"), Rows{});
  EXPECT_EQ(select("SELECT S FROM T WHERE K > 9"), Rows{});

  // The bounds narrow the scan: the seek starts at the key and the scan
  // stops at the first greater one.
  SvDescArea* o = nullptr;
  SvCursor* c = open_select("SELECT S FROM T WHERE K = 5", &o);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(sv_exec(c), 0);
  ASSERT_NE(c->state.lower_key, nullptr);
  const SqlKeyBound* lo = reinterpret_cast<const SqlKeyBound*>(c->state.lower_key);
  EXPECT_EQ(lo->kind, SQL_BOUND_NUMBER);
  EXPECT_EQ(lo->value, 5.0);
  EXPECT_EQ(c->state.position, 2);
  sv_close_cursor(c);

  // ORDER BY a column without index, and a mixed direction.
  SvDescArea* o2 = nullptr;
  EXPECT_EQ(open_select("SELECT S FROM T ORDER BY S", &o2), nullptr);
  EXPECT_EQ(sql_code, SQLERR_ORDERIDX);
  EXPECT_EQ(open_select("SELECT S FROM T ORDER BY K DESC, S ASC", &o2), nullptr);
  EXPECT_EQ(sql_code, SQLERR_ORDERSRT);
}

TEST_F(SvRowTest, CompoundKeysAreBoundedOnlyWhereByteOrderHolds) {
  run_all({"CREATE TABLE P (A CHAR(4), B INTEGER, C SMALLINT)", "CREATE INDEX PAB ON P (A, B)",
           "CREATE INDEX PC ON P (C, A)"});
  const int bs[] = {-10, -5, 0, 3, 12, -1};
  for (int i = 0; i < 6; ++i)
    run_all({"INSERT INTO P (A, B, C) VALUES ('x', " + std::to_string(bs[i]) + ", " + std::to_string(i % 2) + ")",
             "INSERT INTO P (A, B, C) VALUES ('y', " + std::to_string(bs[i]) + ", 1)"});
  struct Case {
    const char* where;
    size_t rows;
  } cases[] = {
      {"A = 'x' AND B < 0", 3},   {"A = 'x' AND B <= -5", 2}, {"A = 'x' AND B > -6", 5},
      {"A = 'x' AND B >= 3", 2},  {"A = 'x' AND B = -5", 1},  {"A = 'x' AND B > 0", 2},
      {"A >= 'x' AND B < -4", 4}, {"A = 'y'", 6},             {"C = 1 AND A IS NOT NULL", 9},
      {"C = 0 AND A = 'x'", 3},
  };
  for (const Case& c : cases) {
    const std::string sql = std::string("SELECT A, B FROM P WHERE ") + c.where;
    EXPECT_EQ(select(sql.c_str()).size(), c.rows) << c.where;
  }
}

TEST_F(SvRowTest, UpdateDeleteAndPurge) {
  make_t({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}});
  // Moving a key past the next record: the scan goes on from the record it
  // took before the write.
  ASSERT_EQ(run("UPDATE T SET K = 10 WHERE K = 2"), 0);
  EXPECT_EQ(select("SELECT K, S FROM T WHERE K > 0 ORDER BY K"), (Rows{"1|a", "3|c", "4|d", "10|b"}));
  ASSERT_EQ(run("UPDATE T SET S = 'z' WHERE K >= 3 AND K <= 4"), 0);
  EXPECT_EQ(select("SELECT S FROM T WHERE K >= 3 ORDER BY K"), (Rows{"z", "z", "b"}));
  EXPECT_EQ(run("UPDATE T SET S = 'q' WHERE K = 99"), -1);
  EXPECT_EQ(sql_code, SQLWRN_NOTFOUND);

  ASSERT_EQ(run("DELETE FROM T WHERE K = 10"), 0);
  EXPECT_EQ(select("SELECT K FROM T WHERE K > 0 ORDER BY K"), (Rows{"1", "3", "4"}));
  ASSERT_EQ(run("DELETE FROM T"), 0);
  EXPECT_EQ(select("SELECT K FROM T"), Rows{});
  EXPECT_EQ(run("DELETE FROM T"), -1);
  EXPECT_EQ(sql_code, SQLWRN_NOTFOUND);
  ASSERT_EQ(run("PACK TABLE T"), 0);
  run_all({"INSERT INTO T (K, S) VALUES (6, 'n')"});
  EXPECT_EQ(select("SELECT K, S FROM T WHERE K = 6"), (Rows{"6|n"}));

  // PURGE leaves the keys; another cursor must execute again.
  SvDescArea* o = nullptr;
  SvCursor* other = open_select("SELECT K FROM T", &o);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(sv_exec(other), 0);
  ASSERT_EQ(run("PURGE FROM T WHERE K = 6"), 0);
  EXPECT_EQ(sv_fetch(other, 4), -1);
  EXPECT_EQ(sql_code, SQLERR_SVPACK);
  ASSERT_EQ(sv_exec(other), 0);
  EXPECT_EQ(sv_fetch(other, 4), 0);
  sv_close_cursor(other);
}

TEST_F(SvRowTest, DuplicateKeysAreRefused) {
  run_all({"CREATE TABLE U (K INTEGER, S CHAR(8))", "CREATE UNIQUE INDEX UK ON U (K)",
           "INSERT INTO U (K, S) VALUES (1, 'one')", "INSERT INTO U (K, S) VALUES (2, 'two')"});
  sv_engine_unique_quiet(1);
  SvCursor* c = sv_prepare(conn_, "INSERT INTO U (K, S) VALUES (1, 'again')", nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(sv_exec(c), -1);
  EXPECT_EQ(sql_code, SQLERR_ENGINE);
  EXPECT_EQ(sv_engine_code(), E4UNIQUE);
  EXPECT_EQ(sv_sqlcode_status(SQLERR_ENGINE), SV_STATUS_DUPLICATE);
  sv_close_cursor(c);
  EXPECT_EQ(run("UPDATE U SET K = 2 WHERE K = 1"), -1);
  EXPECT_EQ(sql_code, SQLERR_ENGINE);
  sv_engine_unique_quiet(0);
  EXPECT_EQ(select("SELECT K, S FROM U WHERE K > 0 ORDER BY K"), (Rows{"1|one", "2|two"}));
}

TEST_F(SvRowTest, LogTablesWrapAsRings) {
  make_t({{1, "a"}, {2, "b"}, {3, "c"}});
  // The limit is given while the table is closed.
  ASSERT_EQ(run("UPDATE SYSTEM_TABLE SET INDX_EXP = 'MAXREC 3 0' WHERE TNAME = 'T' AND INAME IS NULL"), 0);
  run_all({"LOG INTO T (K, S) VALUES (4, 'd')"});
  EXPECT_EQ(select("SELECT K, S FROM T"), (Rows{"4|d", "2|b", "3|c"}));
  run_all({"LOG INTO T (K, S) VALUES (5, 'e')"});
  EXPECT_EQ(select("SELECT K FROM T WHERE K > 0 ORDER BY K"), (Rows{"3", "4", "5"}));
  // PACK of the wrapped ring: its position stays on the row written last
  // (now record 1); below the limit the table is appended to again, then
  // the ring goes on after that row.
  ASSERT_EQ(run("DELETE FROM T WHERE K = 4"), 0);
  ASSERT_EQ(run("PACK TABLE T"), 0);
  EXPECT_EQ(select("SELECT K FROM T"), (Rows{"5", "3"}));
  run_all({"LOG INTO T (K, S) VALUES (6, 'f')"});
  EXPECT_EQ(select("SELECT K FROM T"), (Rows{"5", "3", "6"}));
  run_all({"LOG INTO T (K, S) VALUES (7, 'g')", "LOG INTO T (K, S) VALUES (8, 'h')"});
  EXPECT_EQ(select("SELECT K FROM T"), (Rows{"7", "8", "6"}));
  EXPECT_EQ(select("SELECT K FROM T WHERE K > 0 ORDER BY K DESC"), (Rows{"8", "7", "6"}));
}

TEST_F(SvRowTest, EvictedIndexedTableResumesItsFetch) {
  std::vector<std::string> ddl;
  for (int i = 0; i < 13; ++i) {
    const std::string t = "E" + std::to_string(i);
    ddl.push_back("CREATE TABLE " + t + " (K INTEGER, S CHAR(4))");
    ddl.push_back("CREATE INDEX " + t + "A ON " + t + " (K)");
    ddl.push_back("CREATE INDEX " + t + "B ON " + t + " (S)");
    for (int k = 1; k <= 6; ++k)
      ddl.push_back("INSERT INTO " + t + " (K, S) VALUES (" + std::to_string(7 - k) + ", 'x')");
  }
  run_all(ddl);
  std::vector<SvCursor*> cursors;
  std::vector<SvDescArea*> outs;
  for (int i = 0; i < 13; ++i) {
    SvDescArea* o = nullptr;
    const std::string sql = "SELECT K FROM E" + std::to_string(i) + " WHERE K > 1 ORDER BY K";
    SvCursor* c = open_select(sql.c_str(), &o);
    ASSERT_NE(c, nullptr) << i << " " << sql_code;
    ASSERT_EQ(sv_exec(c), 0);
    if (i == 0) {
      Rows first;
      take(o, sv_fetch(c, 4), &first);
      EXPECT_EQ(first, (Rows{"2", "3", "4", "5"}));
    }
    cursors.push_back(c);
    outs.push_back(o);
  }
  // The thirteenth table evicted the first, whose fetch reopens it and
  // goes on where it stopped.
  EXPECT_EQ(cursors[0]->state.table, nullptr);
  Rows rest;
  take(outs[0], sv_fetch(cursors[0], 4), &rest);
  EXPECT_EQ(rest, (Rows{"6"}));
  for (SvCursor* c : cursors) sv_close_cursor(c);
}

}  // namespace
