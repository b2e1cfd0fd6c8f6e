// Every read of a database's files failed, one at a time (EIO), while
// sqlrun runs a SELECT, an INSERT, a CREATE TABLE or a DROP TABLE, on
// catalogues of 2, 7 and 100 tables and on the sample application's
// database: the small one is read row by row, the larger ones through the
// catalogue's TNAME tag (more rows than SV_CATALOGUE_SEEK_ROWS), so both
// ways of reading the catalogue, its index and the table's own index meet
// a failure at each of their reads. On the sample's database the unique
// index of DOMAIN stays in force too (a second 'SHARED' is refused).
// Table T (K INTEGER, V CHAR(4), unique index TK on K) holds K = 1, 2 and
// stands in the middle of the catalogue, in record order and in name
// order, between tables that each have an index too.
//
// After each run:
// - no file was removed, set aside or added but the statement's own (the
//   new table's file of a CREATE that is done, the files of a DROP that
//   is done), and the run printed no repair;
// - the exit code tells the truth: a run that ends 0 did its statement
//   (and a SELECT printed exactly the rows); one that ends 1 left the
//   database as it was, or says what it changed;
// - the next statements work: T is whole with its unique index in force
//   (a duplicate key is refused), or, dropped, made again; a created table
//   takes a row, or is made again.
// Each loop runs once counting on a copy of a database made once, then
// for each N on a fresh copy (made in this process, with the files'
// modification times, which the indexes compare with their tables).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "sql/tests/sv_reopen.h"
#include "testing/kxfault.h"
#include "testing/kxtest.h"

namespace {

namespace fs = std::filesystem;

struct ReadCase {
  const char* name;
  int tables;             // tables of the catalogue, T among them (0: the sample's database and T)
  const char* statement;  // the statement whose reads fail
};

constexpr const char* kRows = "1|a\n2|b\n";

class CatalogueReads : public svt::ReopenTest, public ::testing::WithParamInterface<ReadCase> {
 protected:
  // The database of the case: `tables` tables, each with a unique index,
  // T among them in the middle (tables Fnn before it, Wnn after it, in
  // record and in name order).
  std::string make_base(int tables) {
    const std::string dir = tmp_.file("base");
    fs::create_directory(dir);
    std::string s;
    if (tables == 0) {
      s = kxt::read_file(std::string(KX_SOURCE_DIR) + "/examples/config/sample.sql") +
          "CREATE TABLE T (K INTEGER, V CHAR(4));\nCREATE UNIQUE INDEX TK ON T (K);\n"
          "INSERT INTO T (K, V) VALUES (1, 'a');\nINSERT INTO T (K, V) VALUES (2, 'b');\n";
      const svt::SqlRun r = sqlrun(dir, s);
      EXPECT_EQ(r.code, 0) << r.out;
      return dir;
    }
    auto filler = [&s](const char* prefix, int i) {
      char name[16];
      snprintf(name, sizeof name, "%s%02d", prefix, i);
      s += std::string("CREATE TABLE ") + name + " (K INTEGER);\nCREATE UNIQUE INDEX " + name + "K ON " + name +
           " (K);\n";
    };
    const int before = (tables - 1) / 2;
    for (int i = 1; i <= before; ++i) filler("F", i);
    s += "CREATE TABLE T (K INTEGER, V CHAR(4));\nCREATE UNIQUE INDEX TK ON T (K);\n"
         "INSERT INTO T (K, V) VALUES (1, 'a');\nINSERT INTO T (K, V) VALUES (2, 'b');\n";
    for (int i = before + 1; i < tables; ++i) filler("W", i);
    const svt::SqlRun r = sqlrun(dir, s);
    EXPECT_EQ(r.code, 0) << r.out;
    return dir;
  }

  // A copy of `from` made in this process, modification times kept.
  static void copy_db(const std::string& from, const std::string& to) {
    fs::create_directory(to);
    for (const fs::directory_entry& e : fs::directory_iterator(from)) {
      const fs::path dest = fs::path(to) / e.path().filename();
      fs::copy_file(e.path(), dest);
      fs::last_write_time(dest, e.last_write_time());
    }
  }

  static std::set<std::string> names(const std::string& dir) {
    std::set<std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  // T as it should be on the connection: its rows `rows`, a new row found
  // by its key, and a duplicate key refused by the unique index.
  void expect_whole(const svt::Rows& rows) {
    svt::Rows got;
    EXPECT_TRUE(rows_of("SELECT K, V FROM T ORDER BY K", &got)) << sql_code;
    EXPECT_EQ(got, rows);
    EXPECT_EQ(run("INSERT INTO T (K, V) VALUES (9, 'z')"), 0) << sql_code;
    EXPECT_TRUE(rows_of("SELECT K FROM T WHERE K = 9", &got)) << sql_code;
    EXPECT_EQ(got, svt::Rows{"9"});
    EXPECT_NE(run("INSERT INTO T (K, V) VALUES (1, 'dup')"), 0);
    EXPECT_TRUE(rows_of("SELECT K FROM T WHERE K = 1", &got)) << sql_code;
    EXPECT_EQ(got, svt::Rows{"1"});
  }
};

TEST_P(CatalogueReads, AFailedReadIsNoAnswer) {
  const ReadCase& c = GetParam();
  const std::string statement = c.statement;
  const bool select = statement.rfind("SELECT", 0) == 0;
  const bool insert = statement.rfind("INSERT", 0) == 0;
  const bool create = statement.rfind("CREATE", 0) == 0;
  const bool drop = statement.rfind("DROP", 0) == 0;
  const std::string base = make_base(c.tables);
  const std::set<std::string> before = names(base);
  if (c.tables > 0) {
    ASSERT_EQ(before.size(), static_cast<size_t>(2 * c.tables + 2));
  }

  kxt::FaultPlan p;
  p.calls = "read";
  p.prog = "sqlrun";
  p.log = tmp_.file("fault.log");
  const std::string counted = tmp_.file("counted");
  copy_db(base, counted);
  p.path = counted + "/";
  const svt::SqlRun clean = sqlrun(counted, statement, kxt::fault_env(p));
  ASSERT_EQ(clean.code, 0) << clean.out;
  if (select) {
    ASSERT_EQ(clean.out, kRows);
  }
  const kxt::FaultLog log = kxt::read_fault_log(p.log);
  ASSERT_GT(log.calls, 5);
  ASSERT_LT(log.calls, c.tables > 0 ? 300 : 1000);

  for (long n : kxt::loop_points(log, 1, 1, 0, true)) {
    SCOPED_TRACE("read " + std::to_string(n) + " of " + std::to_string(log.calls));
    const std::string dir = tmp_.file("d" + std::to_string(n));
    copy_db(base, dir);
    fs::remove(p.log);
    p.path = dir + "/";
    p.at = n;
    const svt::SqlRun r = sqlrun(dir, statement, kxt::fault_env(p));
    ASSERT_EQ(kxt::read_fault_log(p.log).faults, 1);
    ASSERT_TRUE(r.code == 0 || r.code == 1) << r.out;
    // Nothing put right, removed or set aside on the strength of the read.
    EXPECT_EQ(r.out.find("removed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("kept as"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("belongs to no"), std::string::npos) << r.out;
    // A run that fails says why.
    if (r.code == 1) {
      EXPECT_NE(r.out.find("SQL code"), std::string::npos) << r.out;
    }
    // A failure after the statement's change, in closing the database or
    // in the statement's last step, is told as such.
    const bool told = r.out.find("closing the database") != std::string::npos ||
                      r.out.find("is dropped") != std::string::npos ||
                      r.out.find("written to t") != std::string::npos ||
                      r.out.find("changed the database") != std::string::npos;

    const std::set<std::string> after = names(dir);
    std::vector<std::string> removed, added;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(removed));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));

    // The next open finds nothing to put right.
    EXPECT_EQ(reopen(dir), "");
    const svt::Rows rows = {"1|a", "2|b"};
    svt::Rows got;
    if (select) {
      if (r.code == 0) {
        EXPECT_EQ(r.out, kRows);
      }
      EXPECT_TRUE(removed.empty() && added.empty()) << r.out;
      expect_whole(rows);
    } else if (insert) {
      EXPECT_TRUE(removed.empty() && added.empty()) << r.out;
      EXPECT_TRUE(rows_of("SELECT K, V FROM T ORDER BY K", &got)) << sql_code;
      const bool in = got == svt::Rows{"1|a", "2|b", "3|c"};
      EXPECT_TRUE(in || got == rows);
      if (r.code == 0) {
        EXPECT_TRUE(in) << r.out;
      } else if (in) {
        EXPECT_TRUE(told) << r.out;
      }
      expect_whole(got);
    } else if (create) {
      EXPECT_TRUE(removed.empty()) << r.out;
      const bool made = added == std::vector<std::string>{"U.cdb"};
      EXPECT_TRUE(made || added.empty()) << r.out;
      if (r.code == 0) {
        EXPECT_TRUE(made) << r.out;
      } else if (made) {
        EXPECT_TRUE(told) << r.out;
      }
      expect_whole(rows);
      if (!made) {
        EXPECT_EQ(run("CREATE TABLE U (W INTEGER)"), 0) << sql_code;
      }
      EXPECT_EQ(run("INSERT INTO U (W) VALUES (5)"), 0) << sql_code;
      EXPECT_TRUE(rows_of("SELECT W FROM U", &got)) << sql_code;
      EXPECT_EQ(got, svt::Rows{"5"});
    } else if (drop) {
      EXPECT_TRUE(added.empty()) << r.out;
      const bool gone = !rows_of("SELECT K FROM T", &got);
      if (gone) {
        EXPECT_EQ(sql_code, SQLERR_TBLNOTFOUND);
        EXPECT_EQ(removed, (std::vector<std::string>{"T.cdb", "T.mdx"})) << r.out;
        if (r.code != 0) {
          EXPECT_TRUE(told) << r.out;
        }
        EXPECT_EQ(run("CREATE TABLE T (A CHAR(3))"), 0) << sql_code;
        EXPECT_EQ(run("INSERT INTO T (A) VALUES ('x')"), 0) << sql_code;
        EXPECT_EQ(run("INSERT INTO T (A) VALUES ('x')"), 0) << sql_code;
        EXPECT_TRUE(rows_of("SELECT A FROM T", &got)) << sql_code;
        EXPECT_EQ(got, (svt::Rows{"x", "x"}));
      } else {
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_TRUE(removed.empty()) << r.out;
        expect_whole(rows);
      }
    }
    // The other tables are all there and answer.
    if (c.tables == 0) {
      EXPECT_TRUE(rows_of("SELECT DMNNAME FROM DOMAIN ORDER BY DMNNAME", &got)) << sql_code;
      EXPECT_EQ(got, svt::Rows{"SHARED"});
      EXPECT_NE(run("INSERT INTO DOMAIN VALUES ('SHARED', ' ', 'again', '1')"), 0);
      EXPECT_TRUE(rows_of("SELECT DMNNAME FROM DOMAIN ORDER BY DMNNAME", &got)) << sql_code;
      EXPECT_EQ(got, svt::Rows{"SHARED"});
    } else {
      char last[16];
      snprintf(last, sizeof last, "W%02d", c.tables - 1);
      EXPECT_TRUE(rows_of(std::string("SELECT K FROM ") + last, &got)) << sql_code;
      EXPECT_TRUE(got.empty());
    }
    // The folder goes once this process no longer holds it.
    release();
    fs::remove_all(dir);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Catalogues, CatalogueReads,
    ::testing::Values(ReadCase{"Select2", 2, "SELECT K, V FROM T ORDER BY K;\n"},
                      ReadCase{"Insert2", 2, "INSERT INTO T (K, V) VALUES (3, 'c');\n"},
                      ReadCase{"Create2", 2, "CREATE TABLE U (W INTEGER);\n"},
                      ReadCase{"Drop2", 2, "DROP TABLE T;\n"},
                      ReadCase{"Select7", 7, "SELECT K, V FROM T ORDER BY K;\n"},
                      ReadCase{"Insert7", 7, "INSERT INTO T (K, V) VALUES (3, 'c');\n"},
                      ReadCase{"Create7", 7, "CREATE TABLE U (W INTEGER);\n"},
                      ReadCase{"Drop7", 7, "DROP TABLE T;\n"},
                      ReadCase{"Select100", 100, "SELECT K, V FROM T ORDER BY K;\n"},
                      ReadCase{"Insert100", 100, "INSERT INTO T (K, V) VALUES (3, 'c');\n"},
                      ReadCase{"Create100", 100, "CREATE TABLE U (W INTEGER);\n"},
                      ReadCase{"Drop100", 100, "DROP TABLE T;\n"},
                      ReadCase{"SelectSample", 0, "SELECT K, V FROM T ORDER BY K;\n"},
                      ReadCase{"InsertSample", 0, "INSERT INTO T (K, V) VALUES (3, 'c');\n"},
                      ReadCase{"CreateSample", 0, "CREATE TABLE U (W INTEGER);\n"},
                      ReadCase{"DropSample", 0, "DROP TABLE T;\n"}),
    [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

}  // namespace
