// The database client against a real histsrv: sessions held and released,
// writer cursors sending row blocks, statements run at once, missing tables;
// and values, builders and error texts without a historian.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/kx.h"
#include "logger/histsrv/tests/hsrapp.h"
#include "logger/histsrv/tests/hsrclient.h"
#include "logger/session/dbclient.h"
#include "testing/kxtest.h"

namespace {

class DbClient : public hct::HistApp {
 protected:
  DbContext* ctx = nullptr;
  HsCallback was = nullptr;
  void SetUp() override {
    hct::HistApp::SetUp();
    was = hs_set_error_callback(nullptr);  // closes wait for their replies
  }
  void TearDown() override {
    dbs_destroy_context(ctx);
    hs_set_error_callback(was);
    hct::HistApp::TearDown();
  }
  DbSession* session() {
    if (!ctx) ctx = dbs_create_context();
    return dbs_get_session(ctx, "Plant", &hist, &reply, static_cast<int16_t>(me));
  }
};

// One session for the same database, mailboxes and task, held twice; the
// second release frees it and closes each connection it opened once.
TEST_F(DbClient, SessionsAreSharedAndHeld) {
  kxt::Child* h = start();
  DbSession* a = session();
  ASSERT_NE(a, nullptr) << dbs_error_text();
  DbSession* b = session();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->holds, 2);
  EXPECT_EQ(dbs_attach(a, DB_READER), 0) << dbs_error_text();
  EXPECT_EQ(dbs_attach(a, DB_WRITER), 0) << dbs_error_text();
  EXPECT_EQ(dbs_release_session(ctx, a), 0);
  EXPECT_EQ(dbs_first_session(ctx), a);
  EXPECT_EQ(dbs_release_session(ctx, a), 0);
  EXPECT_EQ(dbs_first_session(ctx), nullptr);
  stop(h);
  EXPECT_EQ(journalled("req"), (std::vector<std::string>{"OPEN", "OPEN", "CLOS", "CLOS"}));
}

// A CREATE TABLE run at once with its commit; a writer cursor with 10 rows
// filled sends one EXEC of 10 rows, which sqlrun sees after the commit; a
// missing table is -22 with code -22 for a description and for maximum
// records (after the kind check: kind 3 here).
TEST_F(DbClient, RowBlocksAndStatementsAtOnce) {
  kxt::Child* h = start({"-F", "0x3000"});
  DbSession* s = session();
  ASSERT_NE(s, nullptr) << dbs_error_text();
  HsDescArea* none = nullptr;
  EXPECT_EQ(dbs_describe_table(s, "NOPE", &none), -22);
  EXPECT_EQ(dbs_error_code(), -22);
  EXPECT_NE(std::string(dbs_error_text()).find("SQLERR(-22, "), std::string::npos) << dbs_error_text();
  EXPECT_EQ(dbs_table_max_records(s, "NOPE", 10), -22);
  EXPECT_EQ(dbs_error_code(), -22);
  // A table name beyond the format buffer (the historian refuses it): the
  // text is cut, never overrun.
  const std::string huge(1500, 'N');
  EXPECT_NE(dbs_describe_table(s, huge.c_str(), &none), 0);
  EXPECT_LE(strlen(dbs_error_text()), 1023u);
  EXPECT_EQ(std::string(dbs_error_text()).rfind("cannot describe table NNNN", 0), 0u) << dbs_error_text();
  ASSERT_EQ(dbs_exec_now(s, "CREATE TABLE T (TAGNAME CHAR(12), LOGTIME DATE, TAGVALUE FLOAT)", 1, 0), 0)
      << dbs_error_text();
  DbCursor* c = dbs_open_cursor(s, hct::kInsert.c_str(), DB_WRITER, 10);
  ASSERT_NE(c, nullptr) << dbs_error_text();
  ASSERT_NE(c->params, nullptr);
  EXPECT_EQ(c->params->row_capacity, 10);
  // LOGTIME as seconds: the item's buffer is sized anew for 4-byte values.
  ASSERT_EQ(dbc_define_item(c->params, 1, 4, 52, c->params->items[1].attr2, nullptr), 0);
  ASSERT_EQ(dbs_prepare_cursor(c), 0) << dbs_error_text();
  for (int r = 0; r < 10; ++r) {
    ASSERT_EQ(dbc_set_text(c->params, 0, r, ("P" + std::to_string(r)).c_str()), 0);
    ASSERT_EQ(dbc_set_double(c->params, 1, r, 700000000 - 700000000 % 86400 + r * 86400), 0);
    ASSERT_EQ(dbc_set_double(c->params, 2, r, r * 1.5), 0);
  }
  c->params->rows_used = 11;
  EXPECT_EQ(dbc_execute_cursor(c, 0), -1);
  EXPECT_EQ(dbs_error_code(), DBE_INVARG);
  c->params->rows_used = 10;
  ASSERT_EQ(dbc_execute_cursor(c, 0), 0) << dbs_error_text();
  EXPECT_EQ(s->writer_dirty, 1);
  ASSERT_EQ(dbc_commit_cursor(c, 0), 0) << dbs_error_text();
  EXPECT_EQ(s->writer_dirty, 0);
  EXPECT_EQ(sql("SELECT TAGNAME FROM T"),
            (std::vector<std::string>{"P0", "P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9"}));
  EXPECT_EQ(dbc_text_refs(hct::kInsert.c_str()), 1);
  dbc_free_cursor(c);
  EXPECT_EQ(dbc_text_refs(hct::kInsert.c_str()), 0);
  EXPECT_EQ(dbs_release_session(ctx, s), 0);
  stop(h);
  std::vector<std::string> rows;
  std::istringstream in(kxt::read_file(journal));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("req EXEC ", 0) == 0) rows.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(rows, (std::vector<std::string>{"0", "10"}));
}

// Commit masks: 4 with a clean writer sends nothing, 5 commits it anyway.
TEST_F(DbClient, CommitMasks) {
  kxt::Child* h = start();
  DbSession* s = session();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(dbs_attach(s, DB_WRITER), 0) << dbs_error_text();
  EXPECT_EQ(dbs_commit(s, 4, 0), 0);
  EXPECT_EQ(dbs_commit(s, 5, 0), 0);
  EXPECT_EQ(dbs_release_session(ctx, s), 0) << dbs_error_text() << hs_last_result();
  stop(h);
  EXPECT_EQ(journalled("req"), (std::vector<std::string>{"OPEN", "COMM", "CLOS"}));
}

std::vector<std::string> g_printed;
void keep_print(const char* text) { g_printed.push_back(text); }

// A reader cursor walks its rows block by block and stops after a short
// block without asking again; its trace shows the statement with each ?
// replaced by its quoted value, or (null).
TEST_F(DbClient, ReaderCursorsWalkTheirRows) {
  kxt::Child* h = start();
  DbSession* s = session();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(dbs_exec_now(s, "CREATE TABLE T (TAGNAME CHAR(12), LOGTIME DATE, TAGVALUE FLOAT)", 1, 0), 0)
      << dbs_error_text();
  for (int r = 0; r < 6; ++r) {
    const std::string ins = "INSERT INTO T (TAGNAME, TAGVALUE) VALUES ('R" + std::to_string(r) + "', " +
                            std::to_string(r) + ")";
    ASSERT_EQ(dbs_exec_now(s, ins.c_str(), 0, 0), 0) << dbs_error_text();
  }
  ASSERT_EQ(dbs_commit(s, 4, 0), 0);
  DbCursor* c = dbs_open_cursor(s, "SELECT TAGNAME FROM T WHERE TAGVALUE >= ? AND TAGNAME <> ?", DB_READER, 4);
  ASSERT_NE(c, nullptr) << dbs_error_text();
  ASSERT_EQ(c->params->item_count, 2);
  ASSERT_EQ(dbs_prepare_cursor(c), 0) << dbs_error_text();
  int rows = 0;
  EXPECT_EQ(dbc_fetch_cursor(c, 4, &rows), -1);
  EXPECT_EQ(dbs_error_code(), DBE_NOEXEC);
  ASSERT_EQ(dbc_set_double(c->params, 0, 0, 0.5), 0);
  ASSERT_EQ(dbc_set_text(c->params, 1, 0, nullptr), 0);
  const DbPrintHook old = dbs_set_print_hook(keep_print);
  g_printed.clear();
  dbs_set_trace_all(1);
  EXPECT_EQ(dbc_execute_cursor(c, 0), 0) << dbs_error_text();
  dbs_set_trace_all(0);
  dbs_set_print_hook(old);
  ASSERT_EQ(g_printed.size(), 1u);
  EXPECT_NE(g_printed[0].find("(RD:Plant) FNC_HS_EXEC:  SELECT TAGNAME FROM T WHERE TAGVALUE >= '0.5' AND TAGNAME <> (null)"),
            std::string::npos) << g_printed[0];
  ASSERT_EQ(dbc_set_text(c->params, 1, 0, "R3"), 0);
  EXPECT_EQ(dbc_execute_cursor(c, 0), 0) << dbs_error_text();
  std::vector<std::string> names;
  char text[16];
  for (int k = 0; k < 10; ++k) {
    const int r = dbc_fetch_next(c, nullptr, 0);
    if (r != 0) {
      EXPECT_EQ(r, 1);
      break;
    }
    names.push_back(dbc_value_text(c->outputs, 0, c->rows_fetched - c->rows_left - 1, text, sizeof text));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"R1", "R2", "R4", "R5"}));
  EXPECT_EQ(dbc_fetch_next(c, nullptr, 0), 1);
  EXPECT_EQ(dbs_release_session(ctx, s), 0);
  stop(h);
  std::vector<std::string> j = journalled("req");
  EXPECT_EQ(std::count(j.begin(), j.end(), "FTCH"), 2) << kxt::read_file(journal);
}

// The connection flags: read-only transactions, commits that reset
// cursors, skipped commits, database kind 2 and maximum records on a kind
// other than 3. The journal shows what was sent.
TEST_F(DbClient, ConnectionFlags) {
  struct Case {
    const char* flags;
    std::vector<std::string> sent;  // after the first OPEN
    int16_t state;                  // the reader cursor's after the commit
    int16_t dirty;                  // the reader's after the prepare
  };
  const Case cases[] = {
      {"0x3000", {"DSQL", "PREP", "EXEC", "COMM", "OPEN", "MAXR", "CLST", "CLOS", "CLOS"}, DBC_EXECUTED, 0},
      {"0x3001", {"DSQL", "PREP", "DSQL", "PREP", "EXEC", "EXEC", "COMM", "OPEN", "MAXR", "CLST", "CLST", "CLOS", "CLOS"},
       DBC_EXECUTED, 0},
      {"0x3002", {"DSQL", "PREP", "EXEC", "COMM", "OPEN", "MAXR", "CLST", "CLOS", "CLOS"}, DBC_PREPARED, 0},
      {"0x3004", {"DSQL", "PREP", "EXEC", "OPEN", "MAXR", "CLST", "CLOS", "CLOS"}, DBC_EXECUTED, 0},
      {"0x2000", {"DSQL", "PREP", "EXEC", "COMM", "OPEN", "CLST", "CLOS", "CLOS"}, DBC_EXECUTED, 1},
  };
  {
    kxt::Child* h = start();
    DbSession* s = session();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(dbs_create_from_schema(s, "LOGS", "T"), 0) << dbs_error_text();
    EXPECT_EQ(dbs_release_session(ctx, s), 0);
    stop(h);
  }
  for (const Case& k : cases) {
    std::remove(journal.c_str());
    kxt::Child* h = start({"-F", k.flags});
    DbSession* s = session();
    ASSERT_NE(s, nullptr);
    DbCursor* c = dbs_open_cursor(s, "SELECT TAGNAME FROM T", DB_READER, 4);
    ASSERT_NE(c, nullptr) << dbs_error_text();
    ASSERT_EQ(dbs_prepare_cursor(c), 0) << dbs_error_text();
    EXPECT_EQ(s->reader_dirty, k.dirty) << k.flags;
    ASSERT_EQ(dbc_execute_cursor(c, 0), 0) << dbs_error_text();
    EXPECT_EQ(dbs_commit(s, 2, 0), 0) << dbs_error_text();
    EXPECT_EQ(c->state, k.state) << k.flags;
    const int want = std::string(k.flags) == "0x2000" ? -1 : -22;
    EXPECT_EQ(dbs_table_max_records(s, "NOPE", 5), want) << k.flags;
    if (want == -1) {
      EXPECT_EQ(dbs_error_code(), DBE_FUNC_NOSUPP);
    }
    EXPECT_EQ(dbs_release_session(ctx, s), 0);
    stop(h);
    std::vector<std::string> j = journalled("req");
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(std::vector<std::string>(j.begin() + 1, j.end()), k.sent) << k.flags;
  }
}

// While the task's termination flag is up, commits and executes send their
// requests and return at once: their replies, which the historian holds
// back, arrive afterwards and stay unread in the mailbox (each request
// first drains the replies queued before it).
TEST_F(DbClient, TerminationMakesRequestsBackground) {
  kxt::Child* h = start({"-d", "1000"});
  DbSession* s = session();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(dbs_create_from_schema(s, "LOGS", "T"), 0) << dbs_error_text();
  DbCursor* c = dbs_open_cursor(s, hct::kInsert.c_str(), DB_WRITER, 1);
  ASSERT_NE(c, nullptr) << dbs_error_text();
  ASSERT_EQ(dbs_prepare_cursor(c), 0) << dbs_error_text();
  ASSERT_EQ(kx_set_term_flag(me, "tester"), 0);
  auto queued = [&] {
    uint32_t n = 0;
    return kx_count_mbx(me, reply, &n) == 0 ? n : 0;
  };
  ASSERT_EQ(queued(), 0u);
  EXPECT_EQ(dbs_commit(s, 5, 0), 0);
  EXPECT_TRUE(kxt::wait_until([&] { return queued() == 1; }));
  dbc_set_text(c->params, 0, 0, "A");
  EXPECT_EQ(dbc_execute_cursor(c, 0), 0);
  EXPECT_TRUE(kxt::wait_until([&] { return queued() == 1; }));
  stop(h);  // every reply has been given
}

// A cursor belongs to one session; a second cursor with the same
// identification is refused and freed.
TEST(DbCursors, SessionsAndIdentifications) {
  DbContext* ctx = dbs_create_context();
  const uint32_t m1 = 1, m2 = 2;
  DbSession* a = dbs_get_session(ctx, "A", &m1, &m2, 3);
  DbSession* b = dbs_get_session(ctx, "B", &m1, &m2, 3);
  ASSERT_NE(a, b);
  DbCursor* c = dbc_create_cursor("SELECT X FROM T", nullptr, nullptr, 0, DB_READER);
  ASSERT_EQ(dbs_add_cursor(a, c), 0);
  EXPECT_EQ(dbs_add_cursor(a, c), 0);
  EXPECT_EQ(dbs_add_cursor(b, c), -1);
  EXPECT_EQ(dbs_error_code(), DBE_DBC2SESS);
  c->ident_number = 7;
  c->ident3 = 9;
  DbCursor* d = dbc_create_cursor("SELECT X FROM T", nullptr, nullptr, 0, DB_READER);
  EXPECT_EQ(dbc_text_refs("SELECT X FROM T"), 2);
  d->ident_number = 7;
  d->ident3 = 9;
  EXPECT_EQ(dbs_add_cursor(a, d), -1);
  EXPECT_EQ(dbs_error_code(), DBE_DUP_CSR);
  EXPECT_EQ(dbc_text_refs("SELECT X FROM T"), 1);
  EXPECT_EQ(dbs_find_cursor_by_ident(a, 7, 0, 9), c);
  EXPECT_EQ(dbs_find_cursor_by_text(a, "SELECT X FROM T"), c);
  EXPECT_EQ(dbs_close_cursors_by_value(a, 9, nullptr, 1), 0);
  EXPECT_EQ(a->cursors, nullptr);
  EXPECT_EQ(dbc_text_count(), 0);
  dbs_destroy_context(ctx);
}

// Typed values: text and numbers into each item type.
TEST(DbValues, TextAndDoubleIntoEachType) {
  HsDescArea* a = dbc_alloc_area(4);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(dbc_define_item(a, 0, 1, 0, 0, "I16"), 0);
  ASSERT_EQ(dbc_define_item(a, 1, 4, 0, 0, "I32"), 0);
  ASSERT_EQ(dbc_define_item(a, 2, 2, 0, 0, "DBL"), 0);
  ASSERT_EQ(dbc_define_item(a, 3, 3, 50, 5, "TXT"), 0);
  EXPECT_EQ(a->items[3].length, 6);
  ASSERT_EQ(dbc_alloc_area_data(a, 2), 0);
  struct Case {
    int item;
    const char* text;  // set as text when given, else as the double
    double value;
    const char* shown;
  };
  const Case cases[] = {
      {0, "-12.9", 0, "-12"},       {0, nullptr, 7.99, "7"},         {1, "123456.7", 0, "123456"},
      {1, nullptr, -2.5, "-2"},     {2, "1.25", 0, "1.25"},          {2, nullptr, 1.0 / 3, "0.33333333"},
      {3, "abcdefgh", 0, "abcde"},  {3, nullptr, 3.14159265358, "3.141"},
  };
  char out[64];
  for (const Case& k : cases) {
    if (k.text) ASSERT_EQ(dbc_set_text(a, k.item, 1, k.text), 0);
    else ASSERT_EQ(dbc_set_double(a, k.item, 1, k.value), 0);
    EXPECT_STREQ(dbc_value_text(a, k.item, 1, out, sizeof out), k.shown) << k.item;
  }
  ASSERT_EQ(dbc_set_text(a, 1, 0, nullptr), 0);
  EXPECT_EQ(a->items[1].nulls[0], -1);
  EXPECT_STREQ(dbc_value_text(a, 1, 0, out, sizeof out), "");
  // Retyping an item of an area with buffers sizes its buffer anew.
  ASSERT_EQ(dbc_define_item(a, 0, 4, 0, 0, nullptr), 0);
  ASSERT_EQ(dbc_set_double(a, 0, 1, 100000), 0);
  EXPECT_EQ(dbc_get_double(a, 0, 1), 100000);
  EXPECT_STREQ(a->items[0].name, "I16");
  EXPECT_EQ(dbc_set_double(a, 0, 2, 1), -1);
  EXPECT_EQ(dbs_error_code(), DBE_INVARG);
  dbc_free_area(a, 1);
}

// A number is never cut to fit an integer item: within its 16 or 32 bits it
// is stored truncated toward zero; past them (or not a number) the call
// fails with DBE_INVARG and leaves the row's value null, never a wrapped
// one. Text in goes by the same rule.
TEST(DbValues, IntegerItemsRefuseNumbersBeyondTheirBits) {
  HsDescArea* a = dbc_alloc_area(2);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(dbc_define_item(a, 0, 1, 0, 0, "I16"), 0);
  ASSERT_EQ(dbc_define_item(a, 1, 4, 0, 0, "I32"), 0);
  ASSERT_EQ(dbc_alloc_area_data(a, 1), 0);
  struct Case {
    int item;
    double value;
    bool stored;
    double kept;
  };
  const Case cases[] = {
      {0, 32767, true, 32767},           {0, 32767.9, true, 32767},         {0, 32768, false, 0},
      {0, -32768, true, -32768},         {0, -32768.9, true, -32768},       {0, -32769, false, 0},
      {0, 40000, false, 0},              {0, NAN, false, 0},                {1, 2147483647, true, 2147483647},
      {1, 2147483648.0, false, 0},       {1, -2147483648.0, true, -2147483648.0},
      {1, -2147483649.0, false, 0},      {1, 3e9, false, 0},                {1, -3e9, false, 0},
      {1, INFINITY, false, 0},           {1, -12.75, true, -12},
  };
  for (const Case& k : cases) {
    for (bool as_text : {false, true}) {
      ASSERT_EQ(dbc_set_double(a, k.item, 0, 5), 0);
      char text[64];
      snprintf(text, sizeof text, "%.17g", k.value);
      const int rc = as_text ? dbc_set_text(a, k.item, 0, text) : dbc_set_double(a, k.item, 0, k.value);
      EXPECT_EQ(rc, k.stored ? 0 : -1) << k.item << " " << text << " " << as_text;
      EXPECT_EQ(a->items[k.item].nulls[0], k.stored ? 0 : -1) << k.item << " " << text;
      if (k.stored) {
        EXPECT_EQ(dbc_get_double(a, k.item, 0), k.kept) << k.item << " " << text;
      } else {
        EXPECT_EQ(dbs_error_code(), DBE_INVARG);
      }
    }
  }
  dbc_free_area(a, 1);
}

// Value bytes in and out, copies across types and null rows; a cursor of
// no session is refused.
TEST(DbValues, BytesCopiesAndNulls) {
  HsDescArea* a = dbc_alloc_area(2);
  ASSERT_EQ(dbc_define_item(a, 0, 3, 50, 4, "T"), 0);
  ASSERT_EQ(dbc_define_item(a, 1, 4, 0, 0, "N"), 0);
  ASSERT_EQ(dbc_alloc_area_data(a, 2), 0);
  ASSERT_EQ(dbc_put_value(a, 0, 0, "abcdefgh", 8), 0);  // cut to 5 bytes, the last a NUL
  char out[8];
  EXPECT_STREQ(static_cast<char*>(dbc_get_value(a, 0, 0, out, sizeof out)), "abcd");
  ASSERT_EQ(dbc_put_value(a, 0, 1, nullptr, 0), 0);
  EXPECT_EQ(a->items[0].nulls[1], -1);
  ASSERT_EQ(dbc_set_text(a, 0, 1, "42.7"), 0);
  ASSERT_EQ(dbc_copy_value(a, 1, 0, a, 0, 1), 0);  // text to integer
  EXPECT_EQ(dbc_get_double(a, 1, 0), 42);
  ASSERT_EQ(dbc_copy_value(a, 0, 1, a, 1, 0), 0);  // integer to text
  EXPECT_STREQ(dbc_value_text(a, 0, 1, out, sizeof out), "42");
  ASSERT_EQ(dbc_set_row_null(a, 1), 0);
  ASSERT_EQ(dbc_copy_value(a, 1, 0, a, 0, 1), 0);  // a null source
  EXPECT_EQ(a->items[1].nulls[0], -1);
  EXPECT_EQ(dbc_find_item(a, "N"), 1);
  EXPECT_EQ(dbc_find_item(a, "X"), -1);
  DbCursor* c = dbc_create_cursor("SELECT N FROM T", a, nullptr, 4 | 16, DB_READER);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(dbs_prepare_cursor(c), -1);
  EXPECT_EQ(dbs_error_code(), DBE_DBCNOSESS);
  EXPECT_EQ(dbc_fetch_next(nullptr, nullptr, 0), -1);
  EXPECT_EQ(dbs_error_code(), DBE_INVARG);
  dbc_free_cursor(c);  // frees the area with its buffers
  EXPECT_EQ(dbc_text_count(), 0);
}

// The insert and register texts; a list that does not fit is DBE_Q2LONG.
TEST(DbValues, Builders) {
  HsDescArea* a = dbc_alloc_area(3);
  dbc_define_item(a, 0, 3, 50, 12, "TAGNAME");
  dbc_define_item(a, 1, 4, 0, 0, "LOGTIME");
  dbc_define_item(a, 2, 2, 0, 0, "TAGVALUE");
  char out[128];
  ASSERT_EQ(dbc_build_insert(a, "T", 0, out, sizeof out), 0);
  EXPECT_STREQ(out, "LOG INTO T (TAGNAME,LOGTIME,TAGVALUE) VALUES (?,?,?)");
  ASSERT_EQ(dbc_build_insert(a, "T", 1, out, sizeof out), 0);
  EXPECT_STREQ(out, "INSERT INTO T (TAGNAME,LOGTIME,TAGVALUE) VALUES (?,?,?)");
  ASSERT_EQ(dbc_build_register(a, "T", out, sizeof out), 0);
  EXPECT_STREQ(out, "REGISTER FOR LOG T TAGNAME,LOGTIME,TAGVALUE");
  const int pick[] = {2, 7, 0};
  ASSERT_EQ(dbc_column_list(a, 3, pick, out, sizeof out), 0);
  EXPECT_STREQ(out, "TAGVALUE,TAGNAME");
  // "TAGNAME,LOGTIME,TAGVALUE" is 24 characters: 25 bytes hold it, 24 not.
  EXPECT_EQ(dbc_column_list(a, 3, nullptr, out, 26), 0);
  EXPECT_EQ(dbc_column_list(a, 3, nullptr, out, 25), -1);
  EXPECT_EQ(dbs_error_code(), DBE_Q2LONG);
  EXPECT_EQ(dbc_build_insert(a, "T", 0, out, 52), -1);
  EXPECT_EQ(dbs_error_code(), DBE_Q2LONG);
  EXPECT_EQ(dbc_build_insert(a, "T", 0, out, 53), 0);
  dbc_free_area(a, 1);
}

// Error texts are composed with "; " and never pass 1023 characters.
TEST(DbErrors, TextsComposeAndStopAt1023) {
  dbs_set_error(DBE_NOEXEC);
  const std::string base = dbs_error_text();
  EXPECT_FALSE(base.empty());
  dbs_error_prefix("front");
  EXPECT_EQ(std::string(dbs_error_text()), "front; " + base);
  dbs_error_append("back");
  EXPECT_EQ(std::string(dbs_error_text()), "front; " + base + "; back");
  dbs_error_append(std::string(2000, 'x').c_str());
  EXPECT_EQ(strlen(dbs_error_text()), 1023u);
  dbs_error_prefix(std::string(1021, 'y').c_str());
  EXPECT_EQ(std::string(dbs_error_text()), std::string(1021, 'y'));
  dbs_error_prefix(std::string(1020, 'z').c_str());
  EXPECT_EQ(std::string(dbs_error_text()), std::string(1020, 'z') + "; y");
}

// A long print wraps before every 79th character with a tab.
TEST(DbErrors, PrintWraps) {
  testing::internal::CaptureStdout();
  dbs_print(std::string(200, 'a').c_str());
  const std::string got = testing::internal::GetCapturedStdout();
  const std::string want = std::string(78, 'a') + "\n\t" + std::string(70, 'a') + "\n\t" + std::string(52, 'a') + "\n";
  EXPECT_EQ(got, want);
}

}  // namespace
