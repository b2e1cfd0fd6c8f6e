// Randomized differential test: the same schema, rows and statements run
// against the engine and against SQLite, and the results compared.
//
// The SQLite side follows the engine's semantics: a blank or NULL text is ''
// (IS NULL means = '', and a comparison with NULL one with ''), a numeric
// NULL is stored as 0, IS NULL on a number is false and a NULL compared with
// a number sorts above it, and there is no three-valued logic. Texts have no
// trailing blanks and fit the column; numbers are whole and fit the field.
// Results without ORDER BY are compared sorted; with ORDER BY in order, ties in
// record order (SQLite: by ID, which grows with every insert).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "sql/tests/sv_fixture.h"

namespace {

using svt::Rows;

const char* const kTexts[] = {"", "a", "ab", "abc", "b", "ba", "c", "zz", "abcdef"};

class Differ {
 public:
  explicit Differ(uint32_t seed) : rng_(seed) {}

  int num(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return num(1, 100) <= percent; }
  std::string text() { return kTexts[num(0, static_cast<int>(std::size(kTexts)) - 1)]; }

  // SQLite's form of "name op value" under the engine's semantics. A NULL
  // value on a text column is the empty text; on a numeric column the NULL
  // sorts above every value, so <, <= and <> hold and =, >, >= do not.
  static std::string lite_compare(const char* name, const char* op, const std::string& value, bool text) {
    if (value != "NULL") return std::string(name) + " " + op + " " + value;
    if (text) return std::string(name) + " " + op + " ''";
    const bool holds = op[0] == '<';
    return holds ? "(1)" : "(0)";
  }

  // A condition in the engine's words and in SQLite's.
  void condition(std::string* e, std::string* s) {
    static const char* const ops[] = {"<", "<=", "<>", "=", ">", ">="};
    const int col = num(0, 2);
    const char* name = col == 0 ? "A" : col == 1 ? "B" : "C";
    const bool is_text = col == 1;
    const int kind = num(0, 9);
    if (kind == 0) {
      const bool is_not = chance(50);
      *e = std::string(name) + (is_not ? " IS NOT NULL" : " IS NULL");
      if (is_text)
        *s = std::string("B ") + (is_not ? "<> ''" : "= ''");
      else
        *s = is_not ? "(1)" : "(0)";
      return;
    }
    auto value = [&]() -> std::string {
      if (chance(8)) return "NULL";
      if (is_text) return "'" + text() + "'";
      return std::to_string(col == 0 ? num(-25, 25) : num(-1, 6));
    };
    const std::string v1 = value();
    const std::string v2 = value();
    if (kind <= 2) {
      *e = std::string(name) + " BETWEEN " + v1 + " AND " + v2;
      *s = "(" + lite_compare(name, ">=", v1, is_text) + " AND " + lite_compare(name, "<=", v2, is_text) + ")";
      return;
    }
    const char* op = ops[num(0, 5)];
    *e = std::string(name) + " " + op + " " + v1;
    *s = lite_compare(name, op, v1, is_text);
  }

  // A condition, or NOT before a condition (BETWEEN and NULL tests
  // included), or NOT over a parenthesised group of two terms. A group
  // ends with ')', and two closing parentheses may not follow each other in
  // a where clause, so a group is made only where no ')' follows it.
  void term(std::string* e, std::string* s, bool group_allowed) {
    if (group_allowed && chance(15)) {
      std::string e1, s1, e2, s2;
      term(&e1, &s1, true);
      term(&e2, &s2, false);
      const char* joint = chance(50) ? " AND " : " OR ";
      *e = "NOT (" + e1 + joint + e2 + ")";
      *s = "NOT ((" + s1 + ")" + joint + "(" + s2 + "))";
      return;
    }
    condition(e, s);
    if (chance(25)) {
      *e = "NOT " + *e;
      *s = "NOT (" + *s + ")";
    }
  }
  void where(std::string* e, std::string* s) {
    std::string e1, s1, e2, s2, e3, s3;
    term(&e1, &s1, true);
    term(&e3, &s3, true);
    const int shape = num(0, 5);
    term(&e2, &s2, shape != 4);  // in shape 4 a ')' follows the second term
    switch (shape) {
      case 0:
      case 1: *e = e1, *s = s1; break;
      case 2: *e = e1 + " AND " + e2, *s = s1 + " AND " + s2; break;
      case 3: *e = e1 + " OR " + e2, *s = s1 + " OR " + s2; break;
      case 4:
        *e = "(" + e1 + " OR " + e2 + ") AND " + e3;
        *s = "(" + s1 + " OR " + s2 + ") AND " + s3;
        break;
      default:
        *e = e1 + " AND " + e2 + " OR " + e3;
        *s = s1 + " AND " + s2 + " OR " + s3;
        break;
    }
  }

 private:
  std::mt19937 rng_;
};

// The engine's connection beside an SQLite database in memory.
class SvSqliteDiffTest : public svt::ConnectionTest {
 protected:
  SvSqliteDiffTest() : ConnectionTest("DIFFTEST", false) {}
  void SetUp() override {
    ConnectionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(sqlite3_open(":memory:", &lite_), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(lite_);
    ConnectionTest::TearDown();
  }

  void both(const std::string& e, const std::string& s) {
    const int rc = run(e, -2);
    EXPECT_TRUE(rc == 0 || (rc == -1 && sql_code == SQLWRN_NOTFOUND)) << e << " " << sql_code;
    ASSERT_EQ(sqlite3_exec(lite_, s.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << s;
  }

  // The rows of a SELECT; every '?' of it is given as NULL (indicator -1).
  Rows engine_rows(const std::string& sql) {
    Rows rows;
    SvDescArea* p = nullptr;
    SvDescArea* o = nullptr;
    EXPECT_EQ(sv_describe_sql(conn_, sql.c_str(), &p, &o), 0) << sql;
    if (!o) return rows;
    EXPECT_EQ(sv_alloc_da_data(o, 16), 0);
    if (p && p->column_count > 0) {
      EXPECT_EQ(sv_alloc_da_data(p, 1), 0);
      for (int i = 0; i < p->column_count; ++i) p->columns[i].indicators[0] = -1;
      p->rows_in_use = 1;
    }
    SvCursor* c = sv_prepare(conn_, sql.c_str(), p, o);
    EXPECT_NE(c, nullptr) << sql << " " << sql_code;
    if (!c) return rows;
    EXPECT_EQ(sv_exec(c), 0) << sql << " " << sql_code;
    for (;;) {
      const int got = sv_fetch(c, 16);
      EXPECT_GE(got, 0) << sql << " " << sql_code;
      take(o, got, &rows);
      if (got < 16) break;
    }
    sv_close_cursor(c);
    return rows;
  }
  Rows lite_rows(const std::string& sql) {
    Rows rows;
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(lite_, sql.c_str(), -1, &q, nullptr), SQLITE_OK) << sql;
    while (q && sqlite3_step(q) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(q); ++i) {
        if (i) line += '|';
        const unsigned char* t = sqlite3_column_text(q, i);
        line += t ? reinterpret_cast<const char*>(t) : "";
      }
      rows.push_back(line);
    }
    sqlite3_finalize(q);
    return rows;
  }

  sqlite3* lite_ = nullptr;
};

TEST_F(SvSqliteDiffTest, RandomStatementsAgree) {
  Differ g(20261214);
  both("CREATE TABLE D (ID INTEGER, A INTEGER, B CHAR(6), C SMALLINT)",
       "CREATE TABLE D (ID INTEGER, A INTEGER, B TEXT, C INTEGER)");
  both("CREATE INDEX DA ON D (A)", "CREATE INDEX DA ON D (A)");
  both("CREATE INDEX DBC ON D (B, C)", "CREATE INDEX DBC ON D (B, C)");
  both("CREATE INDEX DCA ON D (C, A)", "CREATE INDEX DCA ON D (C, A)");
  int next_id = 1;
  auto insert = [&]() {
    const int id = next_id++;
    const bool null_a = g.chance(5);
    const bool null_b = g.chance(5);
    const int a = g.num(-20, 20);
    const int c = g.num(0, 5);
    const std::string b = g.text();
    const std::string ea = null_a ? "NULL" : std::to_string(a);
    const std::string eb = null_b ? "NULL" : "'" + b + "'";
    both("INSERT INTO D (ID, A, B, C) VALUES (" + std::to_string(id) + ", " + ea + ", " + eb + ", " +
             std::to_string(c) + ")",
         "INSERT INTO D (ID, A, B, C) VALUES (" + std::to_string(id) + ", " +
             (null_a ? "0" : std::to_string(a)) + ", '" + (null_b ? "" : b) + "', " + std::to_string(c) + ")");
  };
  for (int i = 0; i < 300; ++i) insert();

  const char* const orders[][2] = {
      {"", ""},
      {" ORDER BY A", " ORDER BY A, ID"},
      {" ORDER BY A DESC", " ORDER BY A DESC, ID DESC"},
      {" ORDER BY B, C", " ORDER BY B, C, ID"},
  };
  int compared = 0;
  for (int step = 0; step < 250 && !HasFailure(); ++step) {
    std::string we, ws;
    g.where(&we, &ws);
    const int what = g.num(0, 99);
    if (what < 60) {
      const int o = g.num(0, 3);
      Rows e = engine_rows("SELECT ID, A, B, C FROM D WHERE " + we + orders[o][0]);
      Rows s = lite_rows("SELECT ID, A, B, C FROM D WHERE " + ws + orders[o][1]);
      if (o == 0) {
        std::sort(e.begin(), e.end());
        std::sort(s.begin(), s.end());
      }
      ASSERT_EQ(e, s) << "WHERE " << we << orders[o][0];
      ++compared;
    } else if (what < 80) {
      const std::string c = std::to_string(g.num(0, 5));
      const std::string a = std::to_string(g.num(-20, 20));
      if (g.chance(50))
        both("UPDATE D SET C = " + c + " WHERE " + we, "UPDATE D SET C = " + c + " WHERE " + ws);
      else
        both("UPDATE D SET A = " + a + ", B = 'ba' WHERE " + we, "UPDATE D SET A = " + a + ", B = 'ba' WHERE " + ws);
    } else if (what < 90) {
      both("DELETE FROM D WHERE " + we, "DELETE FROM D WHERE " + ws);
    } else if (what < 97) {
      for (int k = 0; k < 10; ++k) insert();
    } else {
      both("PACK TABLE D", "VACUUM");
    }
    if (step % 50 == 49) {
      Rows e = engine_rows("SELECT ID, A, B, C FROM D");
      Rows s = lite_rows("SELECT ID, A, B, C FROM D");
      std::sort(e.begin(), e.end());
      std::sort(s.begin(), s.end());
      ASSERT_EQ(e, s) << "after step " << step;
    }
  }
  EXPECT_GT(compared, 60);
}

// A NULL compared with a number sorts above every value, so A < NULL,
// A <= NULL and A <> NULL hold on every row. The scan of an index over A
// must not be bounded by the key of a blank field (0) there: the same
// clause gives the same rows on an indexed and on a plain column, in both
// directions, with a NULL literal and with a NULL parameter.
TEST_F(SvSqliteDiffTest, NullOperandsOnIndexedAndPlainNumbersAgree) {
  both("CREATE TABLE N (ID INTEGER, A INTEGER, B CHAR(6), C INTEGER)",
       "CREATE TABLE N (ID INTEGER, A INTEGER, B TEXT, C INTEGER)");
  both("CREATE INDEX NA ON N (A)", "CREATE INDEX NA ON N (A)");
  both("CREATE INDEX NB ON N (B)", "CREATE INDEX NB ON N (B)");
  const char* const rows[][3] = {
      {"1", "-7", "'a'"}, {"2", "0", "NULL"}, {"3", "5", "'zz'"}, {"4", "NULL", "'b'"}, {"5", "12", "''"},
  };
  for (const auto& r : rows) {
    const std::string a = r[1];
    const std::string lite_a = a == "NULL" ? "0" : a;
    const std::string lite_b = std::string(r[2]) == "NULL" ? "''" : r[2];
    both("INSERT INTO N (ID, A, B, C) VALUES (" + std::string(r[0]) + ", " + a + ", " + r[2] + ", " + a + ")",
         "INSERT INTO N (ID, A, B, C) VALUES (" + std::string(r[0]) + ", " + lite_a + ", " + lite_b + ", " +
             lite_a + ")");
  }
  static const char* const ops[] = {"<", "<=", "<>", "=", ">", ">="};
  static const char* const orders[] = {"", " ORDER BY A", " ORDER BY A DESC"};
  for (const char* op : ops) {
    for (const char* col : {"A", "C", "B"}) {
      const std::string lite =
          "SELECT ID FROM N WHERE " + Differ::lite_compare(col, op, "NULL", col[0] == 'B') + " ORDER BY ID";
      const Rows want = lite_rows(lite);
      for (const char* order : orders) {
        for (const char* value : {"NULL", "?"}) {
          for (const char* neg : {"", "NOT "}) {
            const std::string sql =
                std::string("SELECT ID FROM N WHERE ") + neg + col + " " + op + " " + value + order;
            Rows got = engine_rows(sql);
            std::sort(got.begin(), got.end());
            Rows expect = want;
            if (*neg) {  // NOT: every row the clause without it leaves
              Rows all = lite_rows("SELECT ID FROM N ORDER BY ID");
              expect.clear();
              std::set_difference(all.begin(), all.end(), want.begin(), want.end(), std::back_inserter(expect));
            }
            EXPECT_EQ(got, expect) << sql;
          }
        }
      }
    }
  }
}

// A text in double quotes may hold apostrophes: its value is everything
// between its first and last quote. Every statement that takes a literal
// (INSERT, the where tests, BETWEEN, index bounds, UPDATE and DELETE) must
// touch the rows SQLite, quoting the same values its own way, touches; A is
// indexed, B is not.
TEST_F(SvSqliteDiffTest, DoubleQuotedApostrophesSelectTheirRows) {
  const std::vector<std::string> values = {"O'HARA", "'", "''", "A'B'C", "O", "A", "A'B", "Z"};
  auto engine_lit = [](const std::string& v) { return "\"" + v + "\""; };
  auto lite_lit = [](const std::string& v) {
    std::string q = "'";
    for (char c : v) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
  };
  both("CREATE TABLE Q (ID INTEGER, A CHAR(8), B CHAR(8), K SMALLINT)",
       "CREATE TABLE Q (ID INTEGER, A TEXT, B TEXT, K INTEGER)");
  both("CREATE INDEX QA ON Q (A)", "CREATE INDEX QA ON Q (A)");
  const size_t n = values.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& a = values[i];
    const std::string& b = values[(i + 3) % n];
    const std::string head = "INSERT INTO Q (ID, A, B, K) VALUES (" + std::to_string(i + 1) + ", ";
    const std::string tail = ", " + std::to_string(i) + ")";
    both(head + engine_lit(a) + ", " + engine_lit(b) + tail, head + lite_lit(a) + ", " + lite_lit(b) + tail);
  }
  auto same_table = [&](const std::string& after) {
    Rows e = engine_rows("SELECT ID, A, B, K FROM Q");
    Rows s = lite_rows("SELECT ID, A, B, K FROM Q");
    std::sort(e.begin(), e.end());
    std::sort(s.begin(), s.end());
    EXPECT_EQ(e, s) << "after " << after;
  };
  same_table("the inserts");

  static const char* const ops[] = {"=", "<>", "<", "<=", ">", ">="};
  for (const char* col : {"A", "B"}) {
    for (const std::string& v : values) {
      std::vector<std::pair<std::string, std::string>> clauses;
      for (const char* op : ops)
        clauses.emplace_back(std::string(col) + " " + op + " " + engine_lit(v),
                             std::string(col) + " " + op + " " + lite_lit(v));
      clauses.emplace_back(std::string(col) + " BETWEEN " + engine_lit(v) + " AND " + engine_lit("O'HARA"),
                           std::string(col) + " BETWEEN " + lite_lit(v) + " AND " + lite_lit("O'HARA"));
      clauses.emplace_back(std::string(col) + " BETWEEN " + engine_lit("''") + " AND " + engine_lit(v),
                           std::string(col) + " BETWEEN " + lite_lit("''") + " AND " + lite_lit(v));
      for (const auto& [e, l] : clauses) {
        Rows got = engine_rows("SELECT ID FROM Q WHERE " + e);
        std::sort(got.begin(), got.end());
        Rows want = lite_rows("SELECT ID FROM Q WHERE " + l);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << "WHERE " << e;
      }
    }
  }
  // Changes: each names one value; the table must match after each.
  int k = 100;
  for (const std::string& v : values) {
    for (const char* col : {"A", "B"}) {
      const std::string set = "UPDATE Q SET K = " + std::to_string(k++) + " WHERE " + col + " = ";
      both(set + engine_lit(v), set + lite_lit(v));
      same_table(set + engine_lit(v));
      const std::string ren = std::string("UPDATE Q SET B = ") + engine_lit(v + "'") + " WHERE " + col + " = ";
      both(ren + engine_lit(v), std::string("UPDATE Q SET B = ") + lite_lit(v + "'") + " WHERE " + col + " = " +
                                    lite_lit(v));
      same_table(ren + engine_lit(v));
    }
  }
  for (const std::string& v : {std::string("''"), std::string("O'HARA"), std::string("'")}) {
    for (const char* col : {"A", "B"}) {
      const std::string del = std::string("DELETE FROM Q WHERE ") + col + " = ";
      both(del + engine_lit(v), del + lite_lit(v));
      same_table(del + engine_lit(v));
    }
  }
}

}  // namespace
