// Connections: shared databases, a missing directory, closing the last one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sql/sv_iface.h"
#include "sql/tests/sv_fixture.h"
#include "testing/kxtest.h"

namespace {

// The reporter gets no context argument, so what it receives has to go into a global. The vector
// keeps its entries between uses and must be cleared before a report is counted.
std::vector<std::string> g_reported;
void reporter(int16_t op, const char*, const char* program, const char* text) {
  g_reported.push_back(std::to_string(op) + " " + program + " " + text);
}

// Directory texts are compared as written: c1 and c2 share one database, while the same path with
// a trailing slash gives c3 a database and a catalogue of its own.
TEST(SvInterface, ConnectionsShareDatabasesByDirectoryText) {
  sv_reset_budget();
  kxt::TempDir dir;
  const std::string other_text = dir.path() + "/";
  SvConnectBlock a{nullptr, nullptr, dir.path().c_str(), "TESTPROG", nullptr, nullptr};
  SvConnectBlock b{nullptr, nullptr, other_text.c_str(), "TESTPROG", nullptr, nullptr};
  SvConnection* c1 = sv_open(&a);
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(c1->mark, SV_CONNECTION_MARK);
  EXPECT_EQ(c1->last_op, SV_OP_OPEN);
  SvConnection* c2 = sv_open(&a);
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(c1->database, c2->database);
  SvConnection* c3 = sv_open(&b);
  ASSERT_NE(c3, nullptr);
  EXPECT_NE(c3->database, c1->database);
  EXPECT_NE(c3->database->catalogue, c1->database->catalogue);
  // Three connections on two databases hold four of the 40 units; the count is back at 40 only
  // after all three are closed.
  EXPECT_EQ(sv_free_units(), 36);

  // The list stays non-empty here because c1 and c3 are still open.
  EXPECT_EQ(sv_close(c2), 0);
  EXPECT_NE(sv_database_list(), nullptr);
  EXPECT_EQ(sv_close(c1), 0);
  EXPECT_EQ(sv_close(c3), 0);
  EXPECT_EQ(sv_database_list(), nullptr);  // every table closed, catalogue too
  EXPECT_EQ(sv_free_units(), 40);
  EXPECT_EQ(sv_close(nullptr), 0);
  EXPECT_EQ(sv_commit(nullptr), 0);
  EXPECT_EQ(sv_rollback(nullptr), 0);

  // A missing directory is reported through the statement-error reporter.
  g_reported.clear();
  sv_set_error_reporter(reporter);
  const std::string nope = dir.file("nope");
  SvConnectBlock missing{nullptr, nullptr, nope.c_str(), "TESTPROG", nullptr, nullptr};
  EXPECT_EQ(sv_open(&missing), nullptr);
  EXPECT_EQ(sql_code, SQLERR_NODBDIR);
  ASSERT_EQ(g_reported.size(), 1u);
  // rfind with position 0 matches only at the start, so the operation and program are fixed while
  // the wording of the message stays free.
  EXPECT_EQ(g_reported[0].rfind("1 TESTPROG ", 0), 0u) << g_reported[0];
  // The reporter outlives the call that set it, so it is taken out before the next failing open.
  sv_set_error_reporter(nullptr);
  // Unlike close, commit and rollback, which accept null and return 0, an open without a block is
  // an error.
  EXPECT_EQ(sv_open(nullptr), nullptr);
  EXPECT_EQ(sql_code, SQLERR_INVARGS);
  sv_reset_budget();
}

// A report after a prepare names the statement prepared, though the
// caller's text has changed since (its buffer reused, or gone).
std::vector<std::string> g_statements;
// A std::string cannot be built from a null pointer, so a report without a statement is stored as
// "(none)".
void statement_reporter(int16_t, const char* statement, const char*, const char*) {
  g_statements.push_back(statement ? statement : "(none)");
}

TEST(SvInterface, AReportAfterAPrepareNamesThePreparedText) {
  sv_reset_budget();
  kxt::TempDir dir;
  SvConnectBlock block{nullptr, nullptr, dir.path().c_str(), "TESTPROG", nullptr, nullptr};
  SvConnection* conn = sv_open(&block);
  ASSERT_NE(conn, nullptr);
  char text[64] = "CREATE TABLE T (K INTEGER)";
  SvCursor* create = sv_prepare(conn, text, nullptr, nullptr);
  ASSERT_NE(create, nullptr);
  ASSERT_EQ(sv_exec(create), 0);
  EXPECT_EQ(sv_close_cursor(create), 0);
  snprintf(text, sizeof text, "INSERT INTO T (K) VALUES (1)");
  SvCursor* insert = sv_prepare(conn, text, nullptr, nullptr);
  ASSERT_NE(insert, nullptr);
  // The insert is still open and its text is overwritten in place: a connection that kept only the
  // caller's pointer would report this text instead.
  snprintf(text, sizeof text, "the buffer used again");
  g_statements.clear();
  sv_set_error_reporter(statement_reporter);
  // The error is raised directly, with no failing statement, so the name reported can only come
  // from the last prepare.
  sv_set_error(conn, SQLERR_TBLNOTFOUND);
  sv_set_error_reporter(nullptr);
  EXPECT_EQ(g_statements, std::vector<std::string>{"INSERT INTO T (K) VALUES (1)"});
  EXPECT_EQ(sv_close_cursor(insert), 0);
  EXPECT_EQ(sv_close(conn), 0);
  sv_reset_budget();
}

// Durable rows: a child process creates a log table of limit 3, logs four
// rows, flushes the tables and is killed; the parent's connection (opened
// afterwards) finds the rows and goes on with the ring where the child left.
class SvDurability : public svt::ConnectionTest {
 protected:
  // The fork comes before the parent has a connection, so the child inherits none. The child must
  // leave through _exit or the signal; returning would run the rest of the test a second time.
  void before_open() override {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SvConnectBlock b{nullptr, nullptr, dir_.path().c_str(), "CHILD", nullptr, nullptr};
      conn_ = sv_open(&b);
      // The limit is set under "t" for table T: the case of the name does not matter.
      bool ok = conn_ && run("CREATE TABLE T (A CHAR(4))") == 0 && sv_set_log_limit(conn_, "t", 3) == 0;
      // With limit 3 the fourth row goes over the first: r1, r2, r3 becomes r4, r2, r3.
      for (int i = 1; i <= 4 && ok; ++i) ok = run("LOG INTO T (A) VALUES ('r" + std::to_string(i) + "')") == 0;
      ok = ok && sv_flush_tables(conn_) == 0;
      if (!ok) _exit(3);
      // SIGKILL cannot be caught, so no destructor, exit handler or sv_close runs, and the parent
      // sees only what had reached the files.
      kill(getpid(), SIGKILL);
      _exit(4);
    }
    int status = 0;
    // Waiting also sets the order: the parent opens the directory only once the child is dead.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  }
};

TEST_F(SvDurability, FlushedRowsAndRingPositionSurviveAKill) {
  EXPECT_EQ(select("SELECT A FROM T"), (svt::Rows{"r4", "r2", "r3"}));
  // r5 replaces r2, the row after r4. Had the ring position been lost and begun again at the first
  // row, r4 would be gone instead.
  ASSERT_EQ(run("LOG INTO T (A) VALUES ('r5')"), 0);
  EXPECT_EQ(select("SELECT A FROM T"), (svt::Rows{"r4", "r5", "r3"}));
  // Lifting the limit makes the table grow again.
  ASSERT_EQ(sv_set_log_limit(conn_, "T", 0), 0);
  ASSERT_EQ(run("LOG INTO T (A) VALUES ('r6')"), 0);
  EXPECT_EQ(select("SELECT A FROM T"), (svt::Rows{"r4", "r5", "r3", "r6"}));
}

TEST_F(SvDurability, MissingTablesAndConnectionsAreRefused) {
  EXPECT_EQ(sv_set_log_limit(conn_, "NOPE", 3), -1);
  EXPECT_EQ(sql_code, SQLERR_TBLNOTFOUND);
  // A name of 40 characters is answered like an unknown table.
  EXPECT_EQ(sv_set_log_limit(conn_, std::string(40, 'A').c_str(), 3), -1);
  EXPECT_EQ(sql_code, SQLERR_TBLNOTFOUND);
  EXPECT_EQ(sv_set_log_limit(nullptr, "T", 3), -1);
  EXPECT_EQ(sv_flush_tables(nullptr), -1);
  EXPECT_EQ(sql_code, SQLERR_INVARGS);
  // The refused calls leave the connection usable.
  EXPECT_EQ(sv_flush_tables(conn_), 0);
}

}  // namespace
