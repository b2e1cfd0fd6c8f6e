// The database client against a real histsrv: sessions held and released,
// writer cursors sending row blocks, statements run at once, missing tables;
// and values, builders and error texts without a historian.
#include <gtest/gtest.h>

#include <cstring>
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
