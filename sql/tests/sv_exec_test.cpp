// The statement executor through the call interface: tables created,
// filled through multi-row parameter areas and read back with where
// clauses, dates as text and as seconds, fetch counts, failures and their
// codes, the open-file budget with a fetch resuming, and the files checked
// by an independent reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sql/dbase/dbkindex.h"
#include "sql/tests/sv_fixture.h"

namespace {

std::vector<std::string> g_reported;
void reporter(int16_t op, const char* statement, const char*, const char* text) {
  g_reported.push_back(std::to_string(op) + "|" + (statement ? statement : "-") + "|" + text);
}

// Date format and error reporter put back around every test.
class SvExecTest : public svt::ConnectionTest {
 protected:
  void before_open() override { sv_reset_date_format(); }
  void after_close() override {
    sv_set_error_reporter(nullptr);
    sv_reset_date_format();
  }

  // The areas of a statement, described and given buffers of `rows` rows.
  // `seconds` sets the caller type of every date column (-1: text).
  void areas(const char* sql, int rows, SvDescArea** params, SvDescArea** outputs,
             int16_t seconds = -1) {
    ASSERT_EQ(sv_describe_sql(conn_, sql, params, outputs), 0) << sql << " " << sql_code;
    for (SvDescArea* a : {*params, *outputs}) {
      if (!a) continue;
      for (int i = 0; i < a->column_count; ++i)
        if (a->columns[i].cls == SV_CLASS_DATE && seconds >= 0) {
          a->columns[i].type = seconds;
          a->columns[i].length = seconds == SV_TYPE_DOUBLE ? 8 : seconds == SV_TYPE_INT32 ? 4 : 2;
        }
      ASSERT_EQ(sv_alloc_da_data(a, static_cast<int16_t>(rows)), 0);
    }
  }
};

void set_text(SvDaColumn& c, int row, const char* text) {
  strcpy(static_cast<char*>(c.data) + static_cast<size_t>(row) * c.length, text);
}
template <typename T>
void set_value(SvDaColumn& c, int row, T v) {
  memcpy(static_cast<char*>(c.data) + static_cast<size_t>(row) * c.length, &v, sizeof v);
}

TEST_F(SvExecTest, MultiRowInsertAndSelectWithWhereClauses) {
  ASSERT_EQ(run("CREATE TABLE PUMPS (NAME CHAR(10), N INTEGER, S SMALLINT, X NUMBER(8,2), "
                "D DATE)"), 0);
  const char* ins = "INSERT INTO PUMPS (NAME, N, S, X, D) VALUES (?, ?, ?, ?, ?)";
  SvDescArea* p = nullptr;
  SvDescArea* o = nullptr;
  areas(ins, 3, &p, &o);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(o, nullptr);
  ASSERT_EQ(p->column_count, 5);
  EXPECT_EQ(p->columns[0].kind, 2);
  const char* names[] = {"ALPHA", "BETA", "GAMMA"};
  const char* dates[] = {"19990131", "20000229", "20971231235959"};
  for (int r = 0; r < 3; ++r) {
    set_text(p->columns[0], r, names[r]);
    set_value<int32_t>(p->columns[1], r, (r + 1) * 100000);
    set_value<int16_t>(p->columns[2], r, static_cast<int16_t>(-r));
    set_value<double>(p->columns[3], r, 12.5 * (r + 1));
    set_text(p->columns[4], r, dates[r]);
  }
  p->columns[3].indicators[1] = -1;  // a NULL
  p->rows_in_use = 3;
  SvCursor* c = sv_prepare(conn_, ins, p, nullptr);
  ASSERT_NE(c, nullptr) << sql_code;
  void* row0 = p->columns[0].data;
  ASSERT_EQ(sv_exec(c), 0) << sql_code;
  EXPECT_EQ(p->columns[0].data, row0);  // the area is back on its first row
  EXPECT_EQ(c->state.row_count, 1);     // per execute
  sv_close_cursor(c);

  EXPECT_EQ(select("SELECT * FROM PUMPS"),
            (std::vector<std::string>{"ALPHA|100000|0|12.500000|19990131000000",
                                      "BETA|200000|-1|0.000000|20000229000000",
                                      "GAMMA|300000|-2|37.500000|20971231235959"}));
  EXPECT_EQ(select("SELECT NAME FROM PUMPS WHERE N > 100000 AND NOT S = -2"),
            (std::vector<std::string>{"BETA"}));
  EXPECT_EQ(select("SELECT NAME, D FROM PUMPS WHERE D < '20000101' OR NAME = 'GAMMA'"),
            (std::vector<std::string>{"ALPHA|19990131000000", "GAMMA|20971231235959"}));
  // The NULL was stored blank, which reads as 0.
  EXPECT_EQ(select("SELECT NAME FROM PUMPS WHERE X < 1"), (std::vector<std::string>{"BETA"}));

  // A where parameter, executed twice with different values.
  const char* sel = "SELECT NAME FROM PUMPS WHERE N >= ?";
  areas(sel, 4, &p, &o);
  ASSERT_EQ(p->column_count, 1);
  EXPECT_STREQ(p->columns[0].name, "N");
  c = sv_prepare(conn_, sel, p, o);
  ASSERT_NE(c, nullptr);
  set_value<int32_t>(p->columns[0], 0, 200000);
  ASSERT_EQ(sv_exec(c), 0);
  ASSERT_EQ(sv_fetch(c, 4), 2);
  EXPECT_EQ(row_text(o, 1), "GAMMA");
  set_value<int32_t>(p->columns[0], 0, 300001);
  ASSERT_EQ(sv_exec(c), 0);
  EXPECT_EQ(sv_fetch(c, 4), 0);
  EXPECT_EQ(sql_code, SQLWRN_NOTFOUND);
  sv_close_cursor(c);

  // With display patterns set, dates (with time: a DATE column is stored
  // with its time) come back in them.
  ASSERT_EQ(sv_set_date_format("date dy.mo.year"), 0);
  ASSERT_EQ(sv_set_date_format("time hr:mi:sc"), 0);
  EXPECT_EQ(select("SELECT D FROM PUMPS WHERE NAME = 'GAMMA'"),
            (std::vector<std::string>{"31.12.2097 23:59:59"}));
}

TEST_F(SvExecTest, FetchCountsAndOrderOfCalls) {
  ASSERT_EQ(run("CREATE TABLE T (A INTEGER)"), 0);
  // Over an empty table: execute 0, fetch 0 rows.
  EXPECT_EQ(select("SELECT * FROM T"), std::vector<std::string>{});
  for (int i = 1; i <= 7; ++i)
    ASSERT_EQ(run(("INSERT INTO T (A) VALUES (" + std::to_string(i) + ")").c_str()), 0);

  SvDescArea* p = nullptr;
  SvDescArea* o = nullptr;
  areas("SELECT A FROM T", 5, &p, &o);
  EXPECT_EQ(p, nullptr);
  SvCursor* c = sv_prepare(conn_, "SELECT A FROM T", nullptr, o);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(sv_fetch(c, 5), -1);
  EXPECT_EQ(sql_code, SQLERR_SVEXEC);
  ASSERT_EQ(sv_exec(c), 0);
  EXPECT_EQ(sv_fetch(c, 5), 5);
  EXPECT_EQ(sql_code, 0);
  EXPECT_EQ(sv_fetch(c, 5), 2);  // 2 remain
  EXPECT_EQ(sql_code, SQLWRN_NOTFOUND);
  EXPECT_EQ(o->rows_in_use, 2);
  EXPECT_EQ(row_text(o, 1), "7");
  EXPECT_EQ(sv_fetch(c, 5), 0);
  EXPECT_EQ(sql_code, SQLWRN_NOTFOUND);
  // More rows than allocated: only the allocated number.
  ASSERT_EQ(sv_exec(c), 0);
  EXPECT_EQ(sv_fetch(c, 50), 5);
  EXPECT_EQ(sv_fetch(c, 0), -1);
  EXPECT_EQ(sql_code, SQLERR_INVARGS);
  EXPECT_EQ(sv_fetch(c, 1), 1);  // resumes after the fifth row
  EXPECT_EQ(row_text(o, 0), "6");
  sv_close_cursor(c);
}

TEST_F(SvExecTest, FailingParameterRowKeepsTheRowsBefore) {
  ASSERT_EQ(run("CREATE TABLE LOGBOOK (N INTEGER, D DATE)"), 0);
  const char* ins = "INSERT INTO LOGBOOK (N, D) VALUES (?, ?)";
  SvDescArea* p = nullptr;
  SvDescArea* o = nullptr;
  areas(ins, 4, &p, &o);
  const char* dates[] = {"19990131", "20000229", "19990231", "19990301"};
  for (int r = 0; r < 4; ++r) {
    set_value<int32_t>(p->columns[0], r, r + 1);
    set_text(p->columns[1], r, dates[r]);
  }
  p->rows_in_use = 4;
  g_reported.clear();
  sv_set_error_reporter(reporter);
  SvCursor* c = sv_prepare(conn_, ins, p, nullptr);
  ASSERT_NE(c, nullptr);
  void* row0 = p->columns[1].data;
  EXPECT_EQ(sv_exec(c), -1);  // 31 February through a parameter
  EXPECT_EQ(sql_code, SQLERR_INVDATE);
  EXPECT_EQ(p->columns[1].data, row0);
  EXPECT_STREQ(sv_set_error(conn_, sql_code), "An invalid DATE expression has been detected.");
  ASSERT_EQ(g_reported.size(), 1u);
  EXPECT_EQ(g_reported[0], std::string("11|") + ins +
                               "|An invalid DATE expression has been detected.");
  sv_close_cursor(c);
  EXPECT_EQ(select("SELECT N FROM LOGBOOK"), (std::vector<std::string>{"1", "2"}));

  // A quoted literal is stored as written, unchecked; it reads back as an
  // invalid date, the empty text.
  ASSERT_EQ(run("INSERT INTO LOGBOOK (N, D) VALUES (9, '19990231')"), 0);
  EXPECT_EQ(select("SELECT D FROM LOGBOOK WHERE N = 9"), (std::vector<std::string>{""}));
}

TEST_F(SvExecTest, DatesAsSeconds) {
  ASSERT_EQ(run("CREATE TABLE STAMPS (K INTEGER, T DATE)"), 0);
  const char* ins = "INSERT INTO STAMPS (K, T) VALUES (?, ?)";
  SvDescArea* p = nullptr;
  SvDescArea* o = nullptr;
  areas(ins, 4, &p, &o, SV_TYPE_DOUBLE);
  const double secs[] = {0.0, 5184000.0, 2147483648.0, 3723839999.0};
  for (int r = 0; r < 4; ++r) {
    set_value<int32_t>(p->columns[0], r, r);
    set_value<double>(p->columns[1], r, secs[r]);
  }
  p->rows_in_use = 4;
  SvCursor* c = sv_prepare(conn_, ins, p, nullptr);
  ASSERT_NE(c, nullptr) << sql_code;
  ASSERT_EQ(sv_exec(c), 0) << sql_code;
  sv_close_cursor(c);
  EXPECT_EQ(select("SELECT T FROM STAMPS"),
            (std::vector<std::string>{"19800101000000", "19800301000000", "20480119031408",
                                      "20971231235959"}));

  // Back as doubles: the same seconds, the dates after 2048 included.
  const char* sel = "SELECT T FROM STAMPS";
  areas(sel, 4, &p, &o, SV_TYPE_DOUBLE);
  c = sv_prepare(conn_, sel, nullptr, o);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(sv_exec(c), 0);
  ASSERT_EQ(sv_fetch(c, 4), 4);
  for (int r = 0; r < 4; ++r) {
    double v;
    memcpy(&v, static_cast<char*>(o->columns[0].data) + r * 8, 8);
    EXPECT_EQ(v, secs[r]) << r;
  }
  sv_close_cursor(c);

  // As 32-bit integers the third row does not fit: the fetch fails there
  // and the two rows before it stay placed.
  areas(sel, 4, &p, &o, SV_TYPE_INT32);
  c = sv_prepare(conn_, sel, nullptr, o);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(sv_exec(c), 0);
  EXPECT_EQ(sv_fetch(c, 4), -1);
  EXPECT_EQ(sql_code, SQLERR_INVDATE);
  EXPECT_EQ(o->rows_in_use, 2);
  EXPECT_EQ(row_text(o, 1), "5184000");
  sv_close_cursor(c);

  // A where parameter in seconds.
  const char* where = "SELECT K FROM STAMPS WHERE T >= ?";
  areas(where, 4, &p, &o, SV_TYPE_INT32);
  c = sv_prepare(conn_, where, p, o);
  ASSERT_NE(c, nullptr);
  set_value<int32_t>(p->columns[0], 0, 5184000);
  ASSERT_EQ(sv_exec(c), 0);
  EXPECT_EQ(sv_fetch(c, 4), 3);
  sv_close_cursor(c);
}

TEST_F(SvExecTest, FailuresAndTheirCodes) {
  ASSERT_EQ(run("CREATE TABLE T (A CHAR(4), B INTEGER)"), 0);
  struct Case {
    const char* sql;
    int32_t code;
  } cases[] = {
      {"SELECT NOPE FROM T", SQLERR_COLUMN},
      {"SELECT A FROM MISSING", SQLERR_TBLNOTFOUND},
      {"SELECT A FROM T WHERE NOPE = 1", SQLERR_WHERECOL},
      {"SELECT A FROM T ORDER BY A", SQLERR_ORDERIDX},  // no index on T
      {"CREATE TABLE T (X INTEGER)", SQLERR_TBLEXISTS},
      {"INSERT INTO T (NOPE) VALUES (1)", SQLERR_COLUMN},
      {"DROP TABLE MISSING", SQLERR_TBLNOTFOUND},
      {"DROP INDEX MISSING", SQLERR_IDXNOTFOUND},
      {"SELEC A FROM T", SQLERR_SYNTAX},
  };
  for (const Case& k : cases) {
    SvDescArea* p = nullptr;
    SvDescArea* o = nullptr;
    const int d = sv_describe_sql(conn_, k.sql, &p, &o);
    if (d == 0) {
      for (SvDescArea* a : {p, o})
        if (a) {
          ASSERT_EQ(sv_alloc_da_data(a, 1), 0);
        }
      EXPECT_EQ(sv_prepare(conn_, k.sql, p, o), nullptr) << k.sql;
    }
    EXPECT_EQ(sql_code, k.code) << k.sql;
  }
  // A caller's area that does not match the statement.
  SvDescArea* wrong = sv_alloc_da(3);
  EXPECT_EQ(sv_prepare(conn_, "SELECT A, B FROM T", nullptr, wrong), nullptr);
  EXPECT_EQ(sql_code, SQLERR_DAMISMATCH);
  EXPECT_EQ(sv_prepare(conn_, "SELECT A, B FROM T", nullptr, nullptr), nullptr);
  EXPECT_EQ(sql_code, SQLERR_DAMISMATCH);
  EXPECT_EQ(sv_prepare(nullptr, "SELECT A FROM T", nullptr, nullptr), nullptr);
  EXPECT_EQ(sql_code, SQLERR_INVARGS);
  EXPECT_EQ(sv_exec(nullptr), -1);
  EXPECT_EQ(sv_describe_sql(conn_, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(sql_code, SQLERR_INVARGS);
  EXPECT_EQ(sv_describe_output(conn_, "SELECT NOPE FROM T"), nullptr);
  EXPECT_EQ(sql_code, SQLERR_COLUMN);
  char name[] = "t";
  SvDescArea* all = sv_describe_table(conn_, name);
  ASSERT_NE(all, nullptr);
  EXPECT_STREQ(name, "T");
  EXPECT_EQ(all->columns[1].type, SV_TYPE_INT32);
  sv_free_da(all);
  EXPECT_EQ(sv_current_table(), nullptr);

  // Dispatch: 270 has no executor, codes outside 260..272 are unknown.
  SvStatementState st{};
  ASSERT_EQ(db4_prepare(conn_->database, &st, "SELECT * FROM T", nullptr, nullptr), -1);
  SvDescArea* out = sv_alloc_da(2);
  ASSERT_EQ(db4_prepare(conn_->database, &st, "SELECT * FROM T", nullptr, out), 0);
  for (auto [code, want] : {std::pair{270, SQLERR_INVFUNCTION}, std::pair{259, SQLERR_INVSTMTTYPE},
                            std::pair{273, SQLERR_INVSTMTTYPE}}) {
    st.statement->code = code;
    sql_code = 0;
    EXPECT_EQ(db4exec(conn_->database, &st, nullptr), -1);
    EXPECT_EQ(sql_code, want) << code;
  }
  sv_release_state(&st);
  sv_free_da(out);
}

TEST_F(SvExecTest, InsertWithoutColumnListPutsParametersAfterTheLiterals) {
  ASSERT_EQ(run("CREATE TABLE T (A CHAR(4), B CHAR(4), C CHAR(4))"), 0);
  const char* ins = "INSERT INTO T VALUES ('X', ?)";
  SvDescArea* p = nullptr;
  SvDescArea* o = nullptr;
  areas(ins, 1, &p, &o);
  ASSERT_EQ(p->column_count, 1);
  EXPECT_STREQ(p->columns[0].name, "B");
  EXPECT_EQ(p->columns[0].column_no, 1);
  SvCursor* c = sv_prepare(conn_, ins, p, nullptr);
  ASSERT_NE(c, nullptr);
  set_text(p->columns[0], 0, "Y");
  ASSERT_EQ(sv_exec(c), 0);
  sv_close_cursor(c);
  EXPECT_EQ(select("SELECT * FROM T"), (std::vector<std::string>{"X|Y|"}));
}

TEST_F(SvExecTest, NumberColumnsAndLongTableNames) {
  ASSERT_EQ(run("CREATE TABLE VERYLONGNAME (P NUMBER(18,2), Q NUMBER(19,2))"), 0);
  ASSERT_EQ(run("CREATE TABLE VERYLONGTWO (P INTEGER)"), 0);
  EXPECT_EQ(run("CREATE TABLE TOOLONG (P NUMBER(20,0))"), -1);
  EXPECT_EQ(sql_code, SQLERR_NUMLEN);
  EXPECT_EQ(access(dir_.file("VERYLONG.cdb").c_str(), F_OK), 0);
  EXPECT_EQ(access(dir_.file("VERYLONA.cdb").c_str(), F_OK), 0);
  ASSERT_EQ(run("INSERT INTO VERYLONGNAME (P, Q) VALUES (1234567890.25, -98765.5)"), 0);
  ASSERT_EQ(run("INSERT INTO VERYLONGTWO (P) VALUES (42)"), 0);
  EXPECT_EQ(select("SELECT * FROM VERYLONGNAME"),
            (std::vector<std::string>{"1234567890.250000|-98765.500000"}));
  EXPECT_EQ(select("SELECT * FROM VERYLONGTWO"), (std::vector<std::string>{"42"}));
}

TEST_F(SvExecTest, FieldOfAnUnconvertedTypeIsBlanked) {
  ASSERT_EQ(run("CREATE TABLE ODD (A CHAR(4), M CHAR(4))"), 0);
  ASSERT_EQ(run("INSERT INTO ODD (A, M) VALUES ('ONE', 'ZZZZ')"), 0);
  ASSERT_EQ(run("INSERT INTO ODD (A, M) VALUES ('TWO', 'YYYY')"), 0);
  sv_close(conn_);
  // Field M becomes a type the engine does not convert (type byte of the
  // second field descriptor).
  {
    std::fstream f(dir_.file("ODD.cdb"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(32 + 32 + 11);
    f.put('M');
  }
  conn_ = sv_open(&block_);
  ASSERT_NE(conn_, nullptr);
  SvDescArea* p = nullptr;
  SvDescArea* o = nullptr;
  areas("SELECT A, M FROM ODD", 1, &p, &o);
  SvCursor* c = sv_prepare(conn_, "SELECT A, M FROM ODD", nullptr, o);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(sv_exec(c), 0);
  for (const char* want : {"ONE|", "TWO|"}) {
    set_text(o->columns[1], 0, "OLD");
    ASSERT_EQ(sv_fetch(c, 1), 1);
    EXPECT_EQ(row_text(o, 0), want);
  }
  sv_close_cursor(c);
}

TEST_F(SvExecTest, BudgetEvictsTheOldestTableAndAFetchResumes) {
  // 40 units: the catalogue's 2 and 38 tables without index (1 unit each).
  constexpr int kTables = 39;
  for (int i = 0; i < kTables; ++i) {
    const std::string t = "TAB" + std::to_string(i);
    ASSERT_EQ(run(("CREATE TABLE " + t + " (N INTEGER)").c_str()), 0);
    for (int n = 1; n <= 3; ++n)
      ASSERT_EQ(run(("INSERT INTO " + t + " (N) VALUES (" + std::to_string(n) + ")").c_str()), 0);
  }
  std::vector<SvCursor*> cursors;
  std::vector<SvDescArea*> outs;
  for (int i = 0; i < kTables; ++i) {
    const std::string sql = "SELECT N FROM TAB" + std::to_string(i);
    SvDescArea* p = nullptr;
    SvDescArea* o = nullptr;
    areas(sql.c_str(), 1, &p, &o);
    SvCursor* c = sv_prepare(conn_, sql.c_str(), nullptr, o);
    ASSERT_NE(c, nullptr) << i << " " << sql_code;
    ASSERT_EQ(sv_exec(c), 0);
    ASSERT_EQ(sv_fetch(c, 1), 1);
    cursors.push_back(c);
    outs.push_back(o);
    if (i == kTables - 2) {
      EXPECT_EQ(sv_free_units(), 0);
    }
  }
  // The 39th table evicted the first; a fetch on it reopens it and goes on
  // with its second row (evicting the next oldest in turn).
  EXPECT_EQ(cursors[0]->state.table, nullptr);
  EXPECT_EQ(cursors[0]->state.release_reason, 1);
  ASSERT_NE(cursors[1]->state.table, nullptr);
  ASSERT_EQ(sv_fetch(cursors[0], 1), 1);
  EXPECT_EQ(row_text(outs[0], 0), "2");
  EXPECT_NE(cursors[0]->state.table, nullptr);
  EXPECT_EQ(cursors[1]->state.table, nullptr);
  ASSERT_EQ(sv_fetch(cursors[1], 1), 1);
  EXPECT_EQ(row_text(outs[1], 0), "2");
  EXPECT_EQ(sv_fetch(cursors[0], 1), 1);
  EXPECT_EQ(row_text(outs[0], 0), "3");
  EXPECT_EQ(sv_fetch(cursors[0], 1), 0);
  for (SvCursor* c : cursors) sv_close_cursor(c);
}

TEST_F(SvExecTest, FilesPassTheIndependentReader) {
  ASSERT_EQ(run("CREATE TABLE READABLE (NAME CHAR(6), N SMALLINT, X NUMBER(6,2), D DATE)"), 0);
  ASSERT_EQ(run("INSERT INTO READABLE (NAME, N, X, D) VALUES ('PUMP', 7, 3.25, '19990131')"), 0);
  ASSERT_EQ(run("INSERT INTO READABLE VALUES ('VALVE', -2)"), 0);
  sv_close(conn_);
  conn_ = sv_open(&block_);
  ASSERT_NE(conn_, nullptr);
  if (access("/usr/bin/dbview", X_OK) != 0) GTEST_SKIP() << "dbview not installed";
  kxt::Child reader({"/usr/bin/dbview", "-b", "-d", "|", dir_.file("READABLE.cdb")});
  kxt::ExitStatus rc = reader.wait();
  ASSERT_TRUE(rc.exited);
  EXPECT_EQ(rc.code, 0);
  EXPECT_EQ(reader.output(),
            "PUMP  |     7|   3.25|19990131      |\n"
            "VALVE |    -2|       |              |\n");
}

TEST_F(SvExecTest, DuplicateKeyOnInsertIsExplained) {
  ASSERT_EQ(run("CREATE TABLE KEYS (K CHAR(4), V INTEGER)"), 0);
  ASSERT_EQ(run("INSERT INTO KEYS (K, V) VALUES ('A', 1)"), 0);
  const char* ins = "INSERT INTO KEYS (K, V) VALUES (?, 2)";
  SvDescArea* p = nullptr;
  SvDescArea* o = nullptr;
  areas(ins, 1, &p, &o);
  SvCursor* c = sv_prepare(conn_, ins, p, nullptr);
  ASSERT_NE(c, nullptr);
  // A unique index on K, made with the kit under the open table.
  SvTable* t = c->state.table;
  ASSERT_NE(t, nullptr);
  const DbkTagSpec tags[] = {{"KEYS_K", "K", "", E4UNIQUE, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  ASSERT_NE(idx_create(t->data, nullptr, tags), nullptr);
  t->indexes = static_cast<SvIndexDef*>(sv_zalloc(sizeof(SvIndexDef)));
  t->index_count = 1;
  strcpy(t->indexes[0].tag, "KEYS_K");
  t->indexes[0].columns[0] = 0;
  t->indexes[0].columns[1] = -1;

  sv_engine_unique_quiet(1);
  set_text(p->columns[0], 0, "A");
  EXPECT_EQ(sv_exec(c), -1);
  EXPECT_EQ(sql_code, SQLERR_ENGINE);
  EXPECT_EQ(sv_engine_code(), E4UNIQUE);
  sv_set_error(conn_, sql_code);
  EXPECT_EQ(sv_last_status(), SV_STATUS_DUPLICATE);
  EXPECT_EQ(sql_code, E4UNIQUE);
  char buf[128];
  ASSERT_NE(sv_duplicate_text(buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "Duplicated Data: K='A' ");
  char small[12];
  ASSERT_NE(sv_duplicate_text(small, sizeof small), nullptr);
  EXPECT_STREQ(small, "Duplicated ");

  set_text(p->columns[0], 0, "B");
  EXPECT_EQ(sv_exec(c), 0);
  sv_close_cursor(c);
  sv_engine_unique_quiet(0);
  EXPECT_EQ(select("SELECT K, V FROM KEYS"), (std::vector<std::string>{"A|1", "B|2"}));
}

TEST_F(SvExecTest, ScanStartsAtTheFirstOrLastRecord) {
  ASSERT_EQ(run("CREATE TABLE T (N INTEGER)"), 0);
  SvDescArea* out = sv_alloc_da(1);
  ASSERT_NE(out, nullptr);
  out->columns[0].type = SV_TYPE_INT32;  // the caller's type and length
  out->columns[0].length = 4;
  SvStatementState st{};
  ASSERT_EQ(db4_prepare(conn_->database, &st, "SELECT N FROM T", nullptr, out), 0);
  ASSERT_EQ(sv_alloc_da_data(out, 4), 0);
  // An empty table: nothing to read in either direction.
  for (int16_t dir : {1, -1}) {
    st.direction = dir;
    ASSERT_EQ(db4exec(conn_->database, &st, nullptr), 0);
    EXPECT_EQ(st.position, -1);
  }
  for (int n = 1; n <= 3; ++n)
    ASSERT_EQ(run(("INSERT INTO T (N) VALUES (" + std::to_string(n) + ")").c_str()), 0);
  for (int16_t dir : {1, -1}) {
    st.direction = dir;
    ASSERT_EQ(db4exec(conn_->database, &st, nullptr), 0);
    EXPECT_EQ(st.position, dir > 0 ? 1 : 3);
    out->rows_in_use = 4;
    ASSERT_EQ(db4_fetch(conn_->database, &st, nullptr, out), 3);
    EXPECT_EQ(row_text(out, 0), dir > 0 ? "1" : "3");
    EXPECT_EQ(row_text(out, 2), dir > 0 ? "3" : "1");
    EXPECT_EQ(st.position, -2);
  }
  sv_release_state(&st);
  sv_free_da_data(out);
  sv_free_da(out);
}

TEST_F(SvExecTest, DuplicateTextNeedsADuplicateKeyStatus) {
  char buf[64];
  EXPECT_EQ(sv_duplicate_text(buf, sizeof buf), nullptr);
  EXPECT_EQ(sv_duplicate_text(nullptr, 0), nullptr);
}

}  // namespace

namespace {

// Checked literals (the SQL runner's setting): a date and time that no
// clock shows, and a text longer than its column, are refused before
// anything is written, as an impossible day and a number too long are.
TEST_F(SvExecTest, CheckedLiteralsRefuseImpossibleTimesAndLongTexts) {
  ASSERT_EQ(run("CREATE TABLE CHECKS (N INTEGER, D DATE, C CHAR(4))"), 0);
  sv_set_check_literals(1);
  struct Case {
    const char* values;
    int32_t code;     // sql_code of a refusal, 0 when stored
    int32_t kit;      // the kit's code of a -1200
  };
  const Case cases[] = {
      {"1, '20231231235959', 'abcd'", 0, 0},
      {"2, '20231231240000', 'x'", SQLERR_INVDATE, 0},
      {"3, '20231231236000', 'x'", SQLERR_INVDATE, 0},
      {"4, '20231231235960', 'x'", SQLERR_INVDATE, 0},
      {"5, '20230231000000', 'x'", SQLERR_INVDATE, 0},
      {"6, '20231231', 'ab  '", 0, 0},
      {"7, '', 'abcde'", SQLERR_ENGINE, E4OVERFLOW},
      {"8, '', 'abcd    '", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    const std::string sql = std::string("INSERT INTO CHECKS (N, D, C) VALUES (") + c.values + ")";
    SvCursor* cur = sv_prepare(conn_, sql.c_str(), nullptr, nullptr);
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(sv_exec(cur), c.code == 0 ? 0 : -1);
    EXPECT_EQ(sql_code, c.code);
    EXPECT_EQ(sv_engine_code(), c.kit);
    sv_close_cursor(cur);
  }
  sv_set_check_literals(0);
  EXPECT_EQ(select("SELECT N FROM CHECKS"), (std::vector<std::string>{"1", "6", "8"}));
  EXPECT_EQ(select("SELECT C FROM CHECKS WHERE N = 1"), (std::vector<std::string>{"abcd"}));
  // Unchecked, a long text is cut to its column as before.
  ASSERT_EQ(run("INSERT INTO CHECKS (N, C) VALUES (9, 'abcdef')"), 0);
  EXPECT_EQ(select("SELECT C FROM CHECKS WHERE N = 9"), (std::vector<std::string>{"abcd"}));
}

// Checked, bound texts are held against their fields as literals are: a
// text longer than its character field, and a text for a number field that
// is no number as a whole or whose digits before the point the field cannot
// keep, fail the row and store nothing; a number with more decimals than
// its field is stored rounded to them, as a number literal is.
TEST_F(SvExecTest, CheckedBoundTextsAreRefusedRatherThanCutOrCoerced) {
  ASSERT_EQ(run("CREATE TABLE BOUND (N INTEGER, S SMALLINT, X NUMBER(8,2), C CHAR(4))"), 0);
  const char* ins = "INSERT INTO BOUND (N, S, X, C) VALUES (?, ?, ?, ?)";
  SvDescArea* p = nullptr;
  SvDescArea* o = nullptr;
  ASSERT_EQ(sv_describe_sql(conn_, ins, &p, &o), 0) << sql_code;
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->column_count, 4);
  p->columns[0].type = SV_TYPE_INT32;
  p->columns[0].length = 4;
  for (int i = 1; i < 4; ++i) {
    p->columns[i].type = SV_TYPE_TEXT;
    p->columns[i].length = 64;
  }
  ASSERT_EQ(sv_alloc_da_data(p, 1), 0);
  SvCursor* c = sv_prepare(conn_, ins, p, nullptr);
  ASSERT_NE(c, nullptr) << sql_code;
  sv_set_check_literals(1);
  struct Case {
    const char* s;
    const char* x;
    const char* c;
    int32_t code;  // sql_code of a refusal, 0 when stored
    int32_t kit;   // the kit's code of a -1200
  };
  const Case cases[] = {
      {"12", "2.25", "abcd", 0, 0},
      {"-5", " 1.5 ", "ab  ", 0, 0},
      {"1", "0", "abcd    ", 0, 0},
      {"1", "0", "abcde", SQLERR_ENGINE, E4OVERFLOW},
      {"abc", "0", "a", SQLERR_INVNUMBER, 0},
      {"12abc", "0", "a", SQLERR_INVNUMBER, 0},
      {"", "0", "a", SQLERR_INVNUMBER, 0},
      {" ", "0", "a", SQLERR_INVNUMBER, 0},
      {"nan", "0", "a", SQLERR_INVNUMBER, 0},
      {"2.5", "0", "a", 0, 0},
      {"9999999", "0", "a", SQLERR_ENGINE, E4OVERFLOW},
      {"1", "1.235", "a", 0, 0},
      // Read by the grammar of a number literal: no exponent, no other base.
      {"1", "1e300", "a", SQLERR_INVNUMBER, 0},
      {"1", "999999.994", "a", 0, 0},
      {"1", "999999.996", "a", SQLERR_ENGINE, E4OVERFLOW},
      {"0x10", "0", "a", SQLERR_INVNUMBER, 0},
      {"1", "1e2", "a", SQLERR_INVNUMBER, 0},
      {"1", "inf", "a", SQLERR_INVNUMBER, 0},
      {"1", "1.2.3", "a", SQLERR_INVNUMBER, 0},
      {"1", "1000000", "a", SQLERR_ENGINE, E4OVERFLOW},
  };
  int32_t n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.s) + "|" + k.x + "|" + k.c);
    set_value<int32_t>(p->columns[0], 0, ++n);
    set_text(p->columns[1], 0, k.s);
    set_text(p->columns[2], 0, k.x);
    set_text(p->columns[3], 0, k.c);
    p->rows_in_use = 1;
    EXPECT_EQ(sv_exec(c), k.code == 0 ? 0 : -1);
    EXPECT_EQ(sql_code, k.code);
    EXPECT_EQ(sv_engine_code(), k.kit);
  }
  sv_set_check_literals(0);
  sv_close_cursor(c);  // frees its areas
  EXPECT_EQ(select("SELECT N, S, X, C FROM BOUND"),
            (std::vector<std::string>{"1|12|2.250000|abcd", "2|-5|1.500000|ab", "3|1|0.000000|abcd", "10|2|0.000000|a",
                                      "12|1|1.240000|a", "14|1|999999.990000|a"}));
}

}  // namespace

// Unchecked (the engine's setting off), a bound text for a number column
// stores the number it begins with, read as a number literal is: no
// hexadecimal, no exponent; a text that begins with no number stores 0
// (a blank one leaves the field blank, which reads as 0).
TEST_F(SvExecTest, UncheckedBoundTextsAreReadAsNumberLiterals) {
  ASSERT_EQ(run("CREATE TABLE LOOSE (N INTEGER, X NUMBER(8,2))"), 0);
  const char* ins = "INSERT INTO LOOSE (N, X) VALUES (?, ?)";
  SvDescArea* p = nullptr;
  SvDescArea* o = nullptr;
  ASSERT_EQ(sv_describe_sql(conn_, ins, &p, &o), 0) << sql_code;
  ASSERT_NE(p, nullptr);
  p->columns[0].type = SV_TYPE_INT32;
  p->columns[0].length = 4;
  p->columns[1].type = SV_TYPE_TEXT;
  p->columns[1].length = 32;
  ASSERT_EQ(sv_alloc_da_data(p, 1), 0);
  SvCursor* c = sv_prepare(conn_, ins, p, nullptr);
  ASSERT_NE(c, nullptr) << sql_code;
  const char* texts[] = {"0x10", "1e2", " -2.5 ", "12abc", "abc", "", "+7."};
  int32_t n = 0;
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    set_value<int32_t>(p->columns[0], 0, ++n);
    set_text(p->columns[1], 0, t);
    p->rows_in_use = 1;
    EXPECT_EQ(sv_exec(c), 0) << sql_code;
  }
  sv_close_cursor(c);  // frees its areas
  EXPECT_EQ(select("SELECT N, X FROM LOOSE"),
            (std::vector<std::string>{"1|0.000000", "2|1.000000", "3|-2.500000", "4|12.000000", "5|0.000000",
                                      "6|0.000000", "7|7.000000"}));
}

namespace {

// An integer column (SMALLINT, INTEGER) compared with a number keeps the
// number's value: 2.5 lies between 2 and 3 and equals neither, so S = 2.5
// matches nothing, S < 2.5 matches 2 and S <> 2.5 matches 2. A DEC column
// compares the same way. Every comparison, against numbers with and
// without decimals, as a literal, a bound double and a bound text, in
// SELECT (scanned by record number, then through an index of the column,
// whose key bounds must let every such row through), UPDATE and DELETE.
// A bound double that is not a number (NaN) holds no comparison, so that
// no statement selects or deletes rows by it.
struct CompareRow {
  int k;
  double s;  // S and I
  double d;  // D
};
constexpr CompareRow kCompareRows[] = {{1, 1, 1.0}, {2, 2, 2.0}, {3, 3, 2.5}, {4, -2, -2.5}, {5, 0, 2.9}};

bool holds(double field, const std::string& op, double v) {
  if (op == "=") return field == v;
  if (op == "<>") return field != v;
  if (op == "<") return field < v;
  if (op == "<=") return field <= v;
  if (op == ">") return field > v;
  return field >= v;
}

}  // namespace

TEST_F(SvExecTest, IntegerAndDecimalColumnsCompareANumberAsItIs) {
  ASSERT_EQ(run("CREATE TABLE W (K INTEGER, S SMALLINT, I INTEGER, D DEC(6,1), M INTEGER)"), 0);
  auto insert = [&](const CompareRow& r) {
    char sql[160];
    snprintf(sql, sizeof sql, "INSERT INTO W (K, S, I, D, M) VALUES (%d, %g, %g, %.1f, 0)", r.k, r.s, r.s, r.d);
    ASSERT_EQ(run(sql), 0) << sql << " " << sql_code;
  };
  for (const CompareRow& r : kCompareRows) insert(r);
  const char* const columns[] = {"S", "I", "D"};
  const char* const ops[] = {"=", "<>", "<", "<=", ">", ">="};
  const char* const values[] = {"2", "2.0", "2.5", "2.9", "-2", "-2.5", "0.5", "3"};
  // Every row of `sql` bound with `value` as a double or a text.
  auto select_bound = [&](const std::string& sql, int16_t type, const char* value) {
    svt::Rows rows;
    SvDescArea* p = nullptr;
    SvDescArea* o = nullptr;
    EXPECT_EQ(sv_describe_sql(conn_, sql.c_str(), &p, &o), 0) << sql << " " << sql_code;
    if (!p || !o) return rows;
    p->columns[0].type = type;
    p->columns[0].length = type == SV_TYPE_DOUBLE ? 8 : 32;
    EXPECT_EQ(sv_alloc_da_data(p, 1), 0);
    EXPECT_EQ(sv_alloc_da_data(o, 4), 0);
    if (type == SV_TYPE_DOUBLE) set_value<double>(p->columns[0], 0, strtod(value, nullptr));
    else set_text(p->columns[0], 0, value);
    p->rows_in_use = 1;
    SvCursor* c = sv_prepare(conn_, sql.c_str(), p, o);
    EXPECT_NE(c, nullptr) << sql << " " << sql_code;
    if (!c) return rows;
    EXPECT_EQ(sv_exec(c), 0) << sql << " " << sql_code;
    rows = fetch_all(c);
    sv_close_cursor(c);
    return rows;
  };
  for (int indexed = 0; indexed < 2; ++indexed) {
    if (indexed) {
      ASSERT_EQ(run("CREATE INDEX WS ON W (S)"), 0);
      ASSERT_EQ(run("CREATE INDEX WI ON W (I)"), 0);
      ASSERT_EQ(run("CREATE INDEX WD ON W (D)"), 0);
    }
    for (const char* col : columns) {
      for (const char* op : ops) {
        for (const char* v : values) {
          const std::string cond = std::string(col) + " " + op + " ";
          SCOPED_TRACE(cond + v + (indexed ? " (indexed)" : ""));
          svt::Rows want, rest;
          for (const CompareRow& r : kCompareRows) {
            const double field = col[0] == 'D' ? r.d : r.s;
            (holds(field, op, strtod(v, nullptr)) ? want : rest).push_back(std::to_string(r.k));
          }
          const std::string sel = "SELECT K FROM W WHERE " + cond;
          // Rows in any order (a scan through an index gives its order).
          auto keys = [](svt::Rows r) {
            std::sort(r.begin(), r.end(),
                      [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
            return r;
          };
          EXPECT_EQ(keys(select(sel + v)), want);
          EXPECT_EQ(keys(select(sel + "'" + v + "'")), want);
          EXPECT_EQ(keys(select_bound(sel + "?", SV_TYPE_DOUBLE, v)), want);
          EXPECT_EQ(keys(select_bound(sel + "?", SV_TYPE_TEXT, v)), want);
          // UPDATE marks, DELETE takes out the same rows.
          // (A row statement that changes no row ends with SQL code 100.)
          auto ran = [&](const std::string& sql) {
            const int rc = run(sql);
            return rc == 0 || (rc == -1 && sql_code == SQLWRN_NOTFOUND);
          };
          ASSERT_TRUE(ran("UPDATE W SET M = 1 WHERE " + cond + v)) << sql_code;
          EXPECT_EQ(keys(select("SELECT K FROM W WHERE M = 1")), want);
          ASSERT_TRUE(ran("UPDATE W SET M = 0 WHERE M = 1"));
          ASSERT_TRUE(ran("DELETE FROM W WHERE " + cond + v)) << sql_code;
          EXPECT_EQ(keys(select("SELECT K FROM W")), rest);
          for (const std::string& k : want) insert(kCompareRows[std::stoi(k) - 1]);
        }
        // A bound value that is not a number holds no comparison.
        {
          SCOPED_TRACE(std::string(col) + " " + op + " NaN" + (indexed ? " (indexed)" : ""));
          EXPECT_EQ(select_bound(std::string("SELECT K FROM W WHERE ") + col + " " + op + " ?", SV_TYPE_DOUBLE, "nan"),
                    svt::Rows{});
        }
      }
    }
  }
  // DELETE by a bound NaN: no row goes.
  SvDescArea* p = nullptr;
  SvDescArea* o = nullptr;
  const char* del = "DELETE FROM W WHERE S <> ?";
  ASSERT_EQ(sv_describe_sql(conn_, del, &p, &o), 0) << sql_code;
  ASSERT_NE(p, nullptr);
  p->columns[0].type = SV_TYPE_DOUBLE;
  p->columns[0].length = 8;
  ASSERT_EQ(sv_alloc_da_data(p, 1), 0);
  set_value<double>(p->columns[0], 0, std::nan(""));
  p->rows_in_use = 1;
  SvCursor* c = sv_prepare(conn_, del, p, o);
  ASSERT_NE(c, nullptr) << sql_code;
  const int rc = sv_exec(c);
  EXPECT_TRUE(rc == 0 || sql_code == SQLWRN_NOTFOUND) << sql_code;
  sv_close_cursor(c);
  EXPECT_EQ(select("SELECT K FROM W").size(), std::size(kCompareRows));
}

// A text compared with a number column (SMALLINT, INTEGER, DEC) is read by
// the grammar of a number literal, whole (blanks around it aside). With
// checked literals (the SQL runner's and the historian's setting) one that
// is no number fails the SELECT, UPDATE or DELETE with -1527 naming it,
// before any row is read or changed, as a literal and bound as text, with
// and without an index of the column; unchecked, it matches no row. It is
// never matched as the number it begins with, nor as 0.
TEST_F(SvExecTest, AWhereTextIsReadAsANumberWholeOrRefused) {
  ASSERT_EQ(run("CREATE TABLE NT (K INTEGER, S SMALLINT, I INTEGER, D DEC(6,1), M INTEGER)"), 0);
  struct Row {
    int k;
    int s;  // S and I
    const char* d;
  };
  const Row table[] = {{1, 1, "1.0"}, {2, 0, "0.0"}, {3, 100, "100.0"}, {4, 12, "12.5"}, {5, 13, "12.0"}};
  auto insert = [&](int k) {
    const Row& r = table[k - 1];
    const std::string sql = "INSERT INTO NT (K, S, I, D, M) VALUES (" + std::to_string(r.k) + ", " +
                            std::to_string(r.s) + ", " + std::to_string(r.s) + ", " + r.d + ", 0)";
    ASSERT_EQ(run(sql), 0) << sql << " " << sql_code;
  };
  for (const Row& r : table) insert(r.k);
  struct Case {
    const char* text;
    const char* whole;    // the K of the rows S = text and I = text hold for
    const char* decimal;  // those D = text holds for; "!" no number
  };
  const Case cases[] = {
      {"1e2", "!", "!"}, {"abc", "!", "!"}, {"100abc", "!", "!"}, {"0x64", "!", "!"},
      {" 12", "4", "5"}, {"", "!", "!"},    {"-0", "2", "2"},     {"12.5", "", "4"},
  };
  struct Ran {
    int rc = 0;
    int32_t code = 0;
    std::string text;
    svt::Rows rows;
  };
  // A statement with its value as a literal, or bound as a text.
  auto exec = [&](const std::string& sql, const char* bound) {
    Ran r;
    SvDescArea* p = nullptr;
    SvDescArea* o = nullptr;
    EXPECT_EQ(sv_describe_sql(conn_, sql.c_str(), &p, &o), 0) << sql << " " << sql_code;
    if (bound) {
      EXPECT_NE(p, nullptr);
      if (!p) return r;
      p->columns[0].type = SV_TYPE_TEXT;
      p->columns[0].length = 32;
      EXPECT_EQ(sv_alloc_da_data(p, 1), 0);
      set_text(p->columns[0], 0, bound);
      p->rows_in_use = 1;
    }
    if (o) {
      EXPECT_EQ(sv_alloc_da_data(o, 8), 0);
    }
    SvCursor* c = sv_prepare(conn_, sql.c_str(), p, o);
    EXPECT_NE(c, nullptr) << sql << " " << sql_code;
    if (!c) return r;
    sv_clear_error_text();
    r.rc = sv_exec(c);
    r.code = sql_code;
    r.text = sv_error_text();
    if (r.rc == 0 && o) r.rows = fetch_all(c);
    sv_close_cursor(c);  // frees its areas
    if (r.rc != 0 && r.code == SQLWRN_NOTFOUND) r = Ran{};  // no row to change
    return r;
  };
  auto keys = [](svt::Rows r) {
    std::sort(r.begin(), r.end());
    std::string s;
    for (const std::string& k : r) s += k;
    return s;
  };
  const std::string all = "12345";
  struct Unchecked {
    ~Unchecked() { sv_set_check_literals(0); }
  } unchecked;
  for (int indexed = 0; indexed < 2; ++indexed) {
    if (indexed) {
      ASSERT_EQ(run("CREATE INDEX NS ON NT (S)"), 0);
      ASSERT_EQ(run("CREATE INDEX NI ON NT (I)"), 0);
      ASSERT_EQ(run("CREATE INDEX ND ON NT (D)"), 0);
    }
    for (int checked = 1; checked >= 0; --checked) {
      sv_set_check_literals(checked);
      for (const char* col : {"S", "I", "D"}) {
        for (const Case& k : cases) {
          const std::string holds = col[0] == 'D' ? k.decimal : k.whole;
          const bool refused = holds == "!" && checked;
          const std::string want = holds == "!" ? "" : holds;
          for (int bound = 0; bound < 2; ++bound) {
            const std::string cond = std::string(" WHERE ") + col + " = " + (bound ? "?" : "'" + std::string(k.text) + "'");
            const char* value = bound ? k.text : nullptr;
            SCOPED_TRACE(cond + (bound ? std::string(" bound '") + k.text + "'" : "") + (indexed ? " indexed" : "") +
                         (checked ? " checked" : " unchecked"));
            auto refusal = [&](const Ran& r) {
              EXPECT_EQ(r.rc, -1);
              EXPECT_EQ(r.code, SQLERR_INVNUMBER);
              EXPECT_NE(r.text.find(std::string(k.text) + (bound ? "" : "'")), std::string::npos) << r.text;
            };
            Ran r = exec("SELECT K FROM NT" + cond, value);
            if (refused) {
              refusal(r);
            } else {
              EXPECT_EQ(r.rc, 0) << r.code;
              EXPECT_EQ(keys(r.rows), want);
            }
            r = exec("UPDATE NT SET M = 1" + cond, value);
            if (refused) {
              refusal(r);
            } else {
              EXPECT_EQ(r.rc, 0) << r.code;
            }
            EXPECT_EQ(keys(select("SELECT K FROM NT WHERE M = 1")), refused ? "" : want);
            ASSERT_EQ(exec("UPDATE NT SET M = 0 WHERE M = 1", nullptr).rc, 0);
            r = exec("DELETE FROM NT" + cond, value);
            if (refused) {
              refusal(r);
            } else {
              EXPECT_EQ(r.rc, 0) << r.code;
            }
            std::string left;
            for (char c : all)
              if (refused || want.find(c) == std::string::npos) left += c;
            EXPECT_EQ(keys(select("SELECT K FROM NT")), left);
            for (char c : want)
              if (!refused) insert(c - '0');
          }
        }
      }
    }
  }
}
