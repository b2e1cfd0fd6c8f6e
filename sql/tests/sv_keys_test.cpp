// Keys and their bounds agree with the where test: the rows a clause gives
// through an index are the rows a plain scan gives, whatever bytes the
// fields hold; numbers that are equal have equal keys; index names are cut
// alike wherever they are used; a bound that does not fit its field is an
// open bound without a word.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sql/sv.h"
#include "sql/tests/sv_fixture.h"

namespace {

using svt::Rows;

class SvKeysTest : public svt::ConnectionTest {
 protected:
  Rows sorted(const std::string& sql) {
    Rows r = select(sql);
    std::sort(r.begin(), r.end());
    return r;
  }
};

// A negative zero is stored as zero: it finds the zero and a unique index
// refuses the second of the two.
TEST_F(SvKeysTest, NegativeZeroIsStoredAsZero) {
  struct Case {
    const char* type;
    const char* negative;  // a literal that stores as zero
    const char* zero;
    const char* probe;     // a where value equal to zero
  };
  const Case cases[] = {
      {"SMALLINT", "-0", "0", "0"},
      {"INTEGER", "-0", "0", "0"},
      {"NUMBER(5,2)", "-0.001", "0", "0"},
      {"NUMBER(5,2)", "-0", "0.00", "0.0"},
      {"NUMBER(6,0)", "-0.4", "0", "0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.negative);
    const std::string t = "Z" + std::to_string(n++);
    ASSERT_EQ(run("CREATE TABLE " + t + " (A " + c.type + ", B CHAR(4), K SMALLINT)"), 0) << sql_code;
    ASSERT_EQ(run("CREATE INDEX " + t + "AB ON " + t + " (A, B)"), 0) << sql_code;
    ASSERT_EQ(run("INSERT INTO " + t + " VALUES (" + c.negative + ", 'x', 1)"), 0) << sql_code;
    EXPECT_EQ(select("SELECT K FROM " + t + " WHERE A = " + c.probe), Rows{"1"});
    EXPECT_EQ(select("SELECT K FROM " + t + " WHERE A = " + c.probe + " AND B = 'x'"), Rows{"1"});
    EXPECT_EQ(select("SELECT K FROM " + t + " WHERE A >= " + c.probe), Rows{"1"});
    ASSERT_EQ(run("DROP INDEX " + t + "AB"), 0) << sql_code;
    ASSERT_EQ(run("CREATE UNIQUE INDEX " + t + "UAB ON " + t + " (A, B)"), 0) << sql_code;
    EXPECT_NE(run("INSERT INTO " + t + " VALUES (" + std::string(c.zero) + ", 'x', 2)"), 0);
    EXPECT_EQ(select("SELECT K FROM " + t), Rows{"1"});
  }
}

// Two tables with the same rows, one indexed on (C1, C2) and on C2, the
// other plain: every clause gives the same rows from both, for field bytes
// below blank, above '~' and in between, and for values that end before
// the field does.
TEST_F(SvKeysTest, IndexedAndPlainScansAgreeOnEveryByte) {
  run_all({"CREATE TABLE I (ID SMALLINT, C1 CHAR(3), C2 CHAR(4))",
           "CREATE TABLE P (ID SMALLINT, C1 CHAR(3), C2 CHAR(4))",
           "CREATE INDEX I12 ON I (C1, C2)", "CREATE INDEX I2 ON I (C2)"});
  const std::vector<std::string> c2s = {"AB",        "AB\x01",     "AB\x1f",     "AB~",  "AB\x7f", "AB\xe9",
                                        "\x01",      "\xe9z",      "A",          "AB A", "ABC",    "",
                                        "\x01\x01", "\xff\xff",   "AB \x01"};
  int id = 1;
  for (const char* c1 : {"x", "xy", "y"}) {
    for (const std::string& c2 : c2s) {
      const std::string values = " VALUES (" + std::to_string(id++) + ", '" + c1 + "', '" + c2 + "')";
      ASSERT_EQ(run("INSERT INTO I" + values), 0) << values << " " << sql_code;
      ASSERT_EQ(run("INSERT INTO P" + values), 0) << values << " " << sql_code;
    }
  }
  std::vector<std::string> clauses;
  for (const char* op : {"=", "<>", "<", "<=", ">", ">="}) {
    for (const std::string& v : {std::string("AB"), std::string("A"), std::string("AB\x01"),
                                 std::string("AB\xe9"), std::string(""), std::string("\xe9")}) {
      clauses.push_back(std::string("C2 ") + op + " '" + v + "'");
      clauses.push_back(std::string("C1 = 'x' AND C2 ") + op + " '" + v + "'");
    }
    clauses.push_back(std::string("C1 ") + op + " 'x'");
  }
  clauses.push_back("C2 BETWEEN 'AB' AND 'AB'");
  clauses.push_back("C1 BETWEEN 'x' AND 'xy' AND C2 BETWEEN '' AND 'AB'");
  for (const std::string& w : clauses) {
    const Rows plain = sorted("SELECT ID FROM P WHERE " + w);
    EXPECT_EQ(sorted("SELECT ID FROM I WHERE " + w), plain) << "WHERE " << w;
  }
  // The plain order of a text with a byte below blank after the value: the
  // field is below the value, as its blank-padded key is.
  // AB~, AB\x7f, AB\xe9, "AB A" and ABC; not AB\x01, AB\x1f nor "AB \x01".
  EXPECT_EQ(select("SELECT C1 FROM P WHERE C1 = 'x' AND C2 > 'AB' AND C2 < 'AC'").size(), 5u);
  EXPECT_EQ(select("SELECT C1 FROM I WHERE C1 = 'x' AND C2 = 'AB\xe9'"), Rows{"x"});
}

// An index name longer than a catalogue name is cut where it is stored,
// looked up and compared, as a table name is.
TEST_F(SvKeysTest, LongIndexNamesAreCutAlikeEverywhere) {
  const std::string name36 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string other36 = name36.substr(0, 32) + "ZZZZ";  // the same first 32
  run_all({"CREATE TABLE T (A SMALLINT, B CHAR(4))", "CREATE TABLE U (A SMALLINT)"});
  ASSERT_EQ(run("CREATE INDEX " + name36 + " ON T (A)"), 0) << sql_code;
  EXPECT_EQ(run("CREATE INDEX " + name36 + " ON T (B)"), -1);
  EXPECT_EQ(sql_code, SQLERR_IDXEXISTS);
  EXPECT_EQ(run("CREATE INDEX " + other36 + " ON U (A)"), -1);
  EXPECT_EQ(sql_code, SQLERR_IDXEXISTS);
  EXPECT_EQ(run("DROP INDEX " + other36), 0) << sql_code;
  EXPECT_NE(run("DROP INDEX " + name36), 0);
  ASSERT_EQ(run("CREATE INDEX " + name36 + " ON T (B)"), 0) << sql_code;
  EXPECT_EQ(run("DROP INDEX " + name36), 0) << sql_code;
}

// A bound that the field cannot hold leaves the scan open on that side; the
// rows are those of the where test and nothing is printed.
TEST_F(SvKeysTest, ABoundThatDoesNotFitIsAnOpenBoundSilently) {
  run_all({"CREATE TABLE S (S SMALLINT, N NUMBER(4,1))", "CREATE INDEX SS ON S (S)", "CREATE INDEX SN ON S (N)",
           "INSERT INTO S VALUES (-5, 1.5)", "INSERT INTO S VALUES (7, -2)", "INSERT INTO S VALUES (300, 99.9)"});
  struct Case {
    const char* where;
    Rows rows;
  };
  const Case cases[] = {
      {"S < 10000000", {"-5", "300", "7"}},
      {"S > 10000000", {}},
      {"S > -10000000", {"-5", "300", "7"}},
      {"S BETWEEN -10000000 AND 10", {"-5", "7"}},
      {"N < 123456789", {"-5", "300", "7"}},
      {"N >= -99999.5", {"-5", "300", "7"}},
      {"N <= 99999", {"-5", "300", "7"}},
  };
  const int shown = sv_engine_error_display(0);
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const Rows got = sorted("SELECT S FROM S WHERE " + std::string(c.where));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.rows) << c.where;
    EXPECT_EQ(err, "") << c.where;
  }
  sv_engine_error_display(shown);
}

}  // namespace
