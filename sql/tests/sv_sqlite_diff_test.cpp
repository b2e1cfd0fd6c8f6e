// Randomized differential test: the same schema, rows and statements run
// against the engine and against SQLite, and the results compared.
//
// The SQLite side follows the engine's semantics: a blank or NULL text is ''
// (IS NULL means = ''), a numeric NULL is stored as 0 and IS NULL on a number
// is false, and there is no three-valued logic. Texts have no trailing
// blanks and fit the column; numbers are whole and fit the field. Results
// without ORDER BY are compared sorted; with ORDER BY in order, ties in
// record order (SQLite: by ID, which grows with every insert).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sql/sv_da.h"
#include "sql/sv_exec.h"
#include "sql/sv_iface.h"
#include "testing/kxtest.h"

namespace {

using Rows = std::vector<std::string>;

const char* const kTexts[] = {"", "a", "ab", "abc", "b", "ba", "c", "zz", "abcdef"};

class Differ {
 public:
  explicit Differ(uint32_t seed) : rng_(seed) {}

  int num(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return num(1, 100) <= percent; }
  std::string text() { return kTexts[num(0, static_cast<int>(std::size(kTexts)) - 1)]; }

  // A condition in the engine's words and in SQLite's.
  void condition(std::string* e, std::string* s) {
    static const char* const ops[] = {"<", "<=", "<>", "=", ">", ">="};
    const int col = num(0, 2);
    const char* name = col == 0 ? "A" : col == 1 ? "B" : "C";
    const int kind = num(0, 9);
    if (kind == 0) {
      const bool is_not = chance(50);
      *e = std::string(name) + (is_not ? " IS NOT NULL" : " IS NULL");
      if (col == 1)
        *s = std::string("B ") + (is_not ? "<> ''" : "= ''");
      else
        *s = is_not ? "(1)" : "(0)";
      return;
    }
    std::string v1, v2;
    if (col == 1) {
      v1 = "'" + text() + "'";
      v2 = "'" + text() + "'";
    } else {
      const int lo = col == 0 ? -25 : -1;
      const int hi = col == 0 ? 25 : 6;
      v1 = std::to_string(num(lo, hi));
      v2 = std::to_string(num(lo, hi));
    }
    if (kind == 1) {
      *e = std::string(name) + " BETWEEN " + v1 + " AND " + v2;
      *s = *e;
      return;
    }
    *e = std::string(name) + " " + ops[num(0, 5)] + " " + v1;
    *s = *e;
  }

  // A condition, NOT a condition, or two or three of them joined by AND and
  // OR (one level of parentheses).
  void term(std::string* e, std::string* s) {
    condition(e, s);
    // NOT binds to the first half of a BETWEEN: not generated.
    if (chance(20) && e->find("BETWEEN") == std::string::npos) {
      *e = "NOT " + *e;
      *s = "NOT (" + *s + ")";
    }
  }
  void where(std::string* e, std::string* s) {
    std::string e1, s1, e2, s2, e3, s3;
    term(&e1, &s1);
    term(&e2, &s2);
    term(&e3, &s3);
    switch (num(0, 5)) {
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

class SvSqliteDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sv_reset_budget();
    sv_engine_error_display(1);
    block_ = SvConnectBlock{nullptr, nullptr, nullptr, "DIFFTEST", nullptr, nullptr};
    dir_text_ = dir_.path();
    block_.directory = dir_text_.c_str();
    conn_ = sv_open(&block_);
    ASSERT_NE(conn_, nullptr);
    ASSERT_EQ(sqlite3_open(":memory:", &lite_), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(lite_);
    sv_close(conn_);
    sv_reset_budget();
    sv_engine_error_display(0);
  }

  int engine(const std::string& sql) {
    SvCursor* c = sv_prepare(conn_, sql.c_str(), nullptr, nullptr);
    if (!c) return -2;
    const int rc = sv_exec(c);
    const int32_t code = sql_code;
    sv_close_cursor(c);
    sql_code = code;
    return rc;
  }
  void both(const std::string& e, const std::string& s) {
    const int rc = engine(e);
    EXPECT_TRUE(rc == 0 || (rc == -1 && sql_code == SQLWRN_NOTFOUND)) << e << " " << sql_code;
    ASSERT_EQ(sqlite3_exec(lite_, s.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << s;
  }

  Rows engine_rows(const std::string& sql) {
    Rows rows;
    SvDescArea* p = nullptr;
    SvDescArea* o = nullptr;
    EXPECT_EQ(sv_describe_sql(conn_, sql.c_str(), &p, &o), 0) << sql;
    if (!o) return rows;
    EXPECT_EQ(sv_alloc_da_data(o, 16), 0);
    SvCursor* c = sv_prepare(conn_, sql.c_str(), p, o);
    EXPECT_NE(c, nullptr) << sql << " " << sql_code;
    if (!c) return rows;
    EXPECT_EQ(sv_exec(c), 0) << sql << " " << sql_code;
    for (;;) {
      const int got = sv_fetch(c, 16);
      EXPECT_GE(got, 0) << sql << " " << sql_code;
      for (int r = 0; r < got; ++r) {
        std::string line;
        for (int i = 0; i < o->column_count; ++i) {
          const SvDaColumn& col = o->columns[i];
          const char* at = static_cast<const char*>(col.data) + static_cast<size_t>(r) * col.length;
          if (i) line += '|';
          if (col.type == SV_TYPE_TEXT) {
            line += at;
          } else if (col.type == SV_TYPE_INT32) {
            int32_t v;
            memcpy(&v, at, 4);
            line += std::to_string(v);
          } else {
            int16_t v;
            memcpy(&v, at, 2);
            line += std::to_string(v);
          }
        }
        rows.push_back(line);
      }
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

  kxt::TempDir dir_;
  std::string dir_text_;
  SvConnectBlock block_{};
  SvConnection* conn_ = nullptr;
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

}  // namespace
