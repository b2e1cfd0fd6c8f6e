// ORDER BY that no index serves, with the engine set to sort such an order
// (the table generator's setting): the scan follows the table's only index
// and the rows are sorted by the order columns at execute. Real table and
// index files in a temporary directory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sql/sv_order.h"
#include "sql/sv_range.h"
#include "sql/tests/sv_fixture.h"

namespace {

using svt::Rows;

// The engine sorts an ORDER BY that the single index cannot give.
class SvOrderTest : public svt::ConnectionTest {
 protected:
  void before_open() override { sv_set_sort_unserved_order(1); }
  void after_close() override { sv_set_sort_unserved_order(0); }

  // T (K INTEGER, S CHAR(6), N NUMBER(6,2), D DATE, C SMALLINT) with its
  // only index TK on K. In index order (K) the rows are 1 3 4 5 7 8 9; in
  // record order 5 3 9 1 7 4 8.
  void make_t() {
    run_all({"CREATE TABLE T (K INTEGER, S CHAR(6), N NUMBER(6,2), D DATE, C SMALLINT)",
             "CREATE INDEX TK ON T (K)",
             "INSERT INTO T (K, S, N, D, C) VALUES (5, 'pear', 20, '20240301', 1)",
             "INSERT INTO T (K, S, N, D, C) VALUES (3, 'apple', -1, '20231231', 2)",
             "INSERT INTO T (K, S, N, C) VALUES (9, 'fig', 10, 1)",
             "INSERT INTO T (K, S, N, D, C) VALUES (1, 'pear', 15, '20240101', 2)",
             "INSERT INTO T (K, S, N, D, C) VALUES (7, 'kiwi', 3, '20240301', 1)",
             "INSERT INTO T (K, S, N, D, C) VALUES (4, 'apple', -12.5, '19991231', 1)",
             "INSERT INTO T (K, S, N, D, C) VALUES (8, '', 3, '20240101', 2)"});
  }
};

struct OrderCase {
  const char* sql;
  Rows rows;
};

// Equal values keep the scan's order: the two 'pear' rows come as K 1, 5
// (index order) though K 5 is the earlier record; descending, the scan runs
// backwards and the result is the exact reverse of the ascending one.
const OrderCase kSorted[] = {
    {"SELECT K, S FROM T ORDER BY S",
     {"8|", "3|apple", "4|apple", "9|fig", "7|kiwi", "1|pear", "5|pear"}},
    {"SELECT K, S FROM T ORDER BY T.S DESC",
     {"5|pear", "1|pear", "7|kiwi", "9|fig", "4|apple", "3|apple", "8|"}},
    // Numbers by value (their text would put -1 before -12.5 and 10 before 3).
    {"SELECT K FROM T ORDER BY N", {"4", "3", "7", "8", "9", "1", "5"}},
    {"SELECT K FROM T ORDER BY N DESC", {"5", "1", "9", "8", "7", "3", "4"}},
    // Dates by value, a blank date first.
    {"SELECT K FROM T ORDER BY D ASC", {"9", "4", "3", "1", "8", "5", "7"}},
    {"SELECT K, C, S FROM T ORDER BY C, S",
     {"4|1|apple", "9|1|fig", "7|1|kiwi", "5|1|pear", "8|2|", "3|2|apple", "1|2|pear"}},
    // One direction for the whole list, as in an index scan: the last word.
    {"SELECT K FROM T ORDER BY C DESC, S", {"1", "3", "8", "5", "7", "9", "4"}},
    {"SELECT K FROM T ORDER BY C, S DESC", {"1", "3", "8", "5", "7", "9", "4"}},
    // A where clause: bounds on the index, or a test on another column.
    {"SELECT K FROM T WHERE K >= 4 ORDER BY S", {"8", "4", "9", "7", "5"}},
    {"SELECT K FROM T WHERE K < 8 ORDER BY D DESC", {"7", "5", "1", "3", "4"}},
    {"SELECT K FROM T WHERE C = 1 ORDER BY N DESC", {"5", "9", "7", "4"}},
    {"SELECT K FROM T WHERE K > 100 ORDER BY S", {}},
    // The index serves the order: scanned in it, nothing sorted.
    {"SELECT K FROM T ORDER BY K DESC", {"9", "8", "7", "5", "4", "3", "1"}},
    {"SELECT K FROM T WHERE K > 3 ORDER BY K", {"4", "5", "7", "8", "9"}},
};

TEST_F(SvOrderTest, OrderWithoutServingIndexIsSorted) {
  make_t();
  for (const OrderCase& c : kSorted) EXPECT_EQ(select(c.sql), c.rows) << c.sql;

  // Only a fallback index sorts; one that serves the order does not.
  SvCursor* c = open_select("SELECT K FROM T ORDER BY S");
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->state.sorted, nullptr);
  sv_close_cursor(c);
  c = open_select("SELECT K FROM T ORDER BY K");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->state.sorted, nullptr);
  sv_close_cursor(c);

  // Mixed direction words stay refused.
  EXPECT_EQ(open_select("SELECT K FROM T ORDER BY C DESC, S ASC"), nullptr);
  EXPECT_EQ(sql_code, SQLERR_ORDERSRT);
}

TEST_F(SvOrderTest, OutsideTheTableGeneratorAnUnservedOrderIsRefused) {
  make_t();
  // The connection's program name plays no part; the engine setting does.
  sv_close(conn_);
  block_.program = "TABMILL";
  conn_ = sv_open(&block_);
  ASSERT_NE(conn_, nullptr);
  sv_set_sort_unserved_order(0);
  EXPECT_EQ(sv_sort_unserved_order(), 0);
  for (const char* sql : {"SELECT K FROM T ORDER BY S", "SELECT K FROM T ORDER BY N DESC",
                          "SELECT K FROM T WHERE K >= 4 ORDER BY C, S"}) {
    EXPECT_EQ(open_select(sql), nullptr) << sql;
    EXPECT_EQ(sql_code, SQLERR_ORDERIDX) << sql;
  }
  EXPECT_EQ(select("SELECT K FROM T WHERE K < 4 ORDER BY K"), (Rows{"1", "3"}));

  // With the setting on, a table with a second index has no fallback.
  sv_set_sort_unserved_order(1);
  EXPECT_EQ(sv_sort_unserved_order(), 1);
  EXPECT_EQ(select("SELECT K FROM T ORDER BY S").size(), 7u);
  run_all({"CREATE INDEX TC ON T (C)"});
  EXPECT_EQ(open_select("SELECT K FROM T ORDER BY S"), nullptr);
  EXPECT_EQ(sql_code, SQLERR_ORDERIDX);
}

TEST_F(SvOrderTest, ParametersChooseTheRowsAtEachExecute) {
  make_t();
  struct Run {
    int32_t value;
    Rows rows;
  };
  // An unindexed column, then the index's column giving the bounds.
  const struct {
    const char* sql;
    std::vector<Run> runs;
  } cases[] = {
      {"SELECT K FROM T WHERE C = ? ORDER BY S", {{1, {"4", "9", "7", "5"}}, {2, {"8", "3", "1"}}}},
      {"SELECT K FROM T WHERE K > ? ORDER BY N DESC",
       {{5, {"9", "8", "7"}}, {0, {"5", "1", "9", "8", "7", "3", "4"}}, {9, {}}}},
  };
  for (const auto& tc : cases) {
    SvCursor* c = open_select(tc.sql);
    ASSERT_NE(c, nullptr) << tc.sql << " " << sql_code;
    SvDaColumn& p = c->parameters->columns[0];
    for (const Run& r : tc.runs) {
      if (p.type == SV_TYPE_INT16) {
        const int16_t v = static_cast<int16_t>(r.value);
        memcpy(p.data, &v, sizeof v);
      } else {
        memcpy(p.data, &r.value, sizeof r.value);
      }
      ASSERT_EQ(sv_exec(c), 0) << tc.sql;
      EXPECT_EQ(fetch_all(c, 3), r.rows) << tc.sql << " with " << r.value;
    }
    sv_close_cursor(c);
  }
}

TEST_F(SvOrderTest, FetchesInPiecesSeeChangesLikeAScan) {
  make_t();
  SvCursor* c = open_select("SELECT K FROM T WHERE C = 1 OR K = 8 ORDER BY S DESC", 2);
  ASSERT_NE(c, nullptr) << sql_code;
  ASSERT_EQ(sv_exec(c), 0);
  EXPECT_EQ(fetch(c, 2), (Rows{"5", "7"}));
  // Before the next piece: one listed row is deleted, one no longer
  // matches, and a new matching row is added after the execute.
  ASSERT_EQ(run("DELETE FROM T WHERE K = 4"), 0);
  ASSERT_EQ(run("UPDATE T SET C = 2 WHERE K = 9"), 0);
  ASSERT_EQ(run("INSERT INTO T (K, S, C) VALUES (2, 'banana', 1)"), 0);
  EXPECT_EQ(fetch(c, 2), (Rows{"8"}));
  EXPECT_EQ(sql_code, SQLWRN_NOTFOUND);
  EXPECT_EQ(fetch(c, 2), Rows{});
  // The next execute sorts the rows as they are now.
  ASSERT_EQ(sv_exec(c), 0);
  EXPECT_EQ(fetch_all(c, 2), (Rows{"5", "7", "2", "8"}));
  sv_close_cursor(c);

  // Many rows, fetched a few at a time: ordered by S, and equal values in
  // the scan's order (K ascending), the exact reverse when descending.
  std::vector<std::string> ddl = {"CREATE TABLE M (K INTEGER, S CHAR(4))", "CREATE INDEX MK ON M (K)"};
  for (int i = 0; i < 700; ++i) {
    const int k = (i * 379) % 700;  // record order differs from key order
    ddl.push_back("INSERT INTO M (K, S) VALUES (" + std::to_string(k) + ", 'x" +
                  std::to_string((k * 7) % 13) + "')");
  }
  run_all(ddl);
  Rows up = select("SELECT S, K FROM M ORDER BY S");
  ASSERT_EQ(up.size(), 700u);
  for (size_t i = 1; i < up.size(); ++i) {
    const std::string s0 = up[i - 1].substr(0, up[i - 1].find('|'));
    const std::string s1 = up[i].substr(0, up[i].find('|'));
    ASSERT_LE(s0, s1) << i;
    if (s0 == s1) {
      ASSERT_LT(std::stoi(up[i - 1].substr(s0.size() + 1)), std::stoi(up[i].substr(s1.size() + 1))) << i;
    }
  }
  Rows down = select("SELECT S, K FROM M ORDER BY S DESC");
  EXPECT_EQ(down, Rows(up.rbegin(), up.rend()));
}

TEST_F(SvOrderTest, SortedFetchResumesAfterEviction) {
  make_t();
  std::vector<std::string> ddl;
  for (int i = 0; i < 13; ++i) {
    const std::string t = "E" + std::to_string(i);
    ddl.push_back("CREATE TABLE " + t + " (K INTEGER, S CHAR(4))");
    ddl.push_back("CREATE INDEX " + t + "A ON " + t + " (K)");
    ddl.push_back("CREATE INDEX " + t + "B ON " + t + " (S)");
    ddl.push_back("INSERT INTO " + t + " (K, S) VALUES (1, 'x')");
  }
  run_all(ddl);
  SvCursor* sorted = open_select("SELECT K, S FROM T ORDER BY S", 3);
  ASSERT_NE(sorted, nullptr) << sql_code;
  ASSERT_EQ(sv_exec(sorted), 0);
  EXPECT_EQ(fetch(sorted, 3), (Rows{"8|", "3|apple", "4|apple"}));
  // Thirteen tables of three units each need the units T holds: T, used
  // longest ago, is closed.
  std::vector<SvCursor*> others;
  for (int i = 0; i < 13; ++i) {
    SvCursor* c = open_select("SELECT K FROM E" + std::to_string(i));
    ASSERT_NE(c, nullptr) << i << " " << sql_code;
    ASSERT_EQ(sv_exec(c), 0);
    others.push_back(c);
  }
  EXPECT_EQ(sorted->state.table, nullptr);
  // The fetch reopens T and goes on in the sorted list.
  EXPECT_EQ(fetch(sorted, 3), (Rows{"9|fig", "7|kiwi", "1|pear"}));
  EXPECT_EQ(fetch(sorted, 3), (Rows{"5|pear"}));
  for (SvCursor* c : others) sv_close_cursor(c);
  sv_close_cursor(sorted);
}

}  // namespace
