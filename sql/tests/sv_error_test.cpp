// SQL code texts, status numbers and the statement-error reporter.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sql/dbase/dbkhook.h"
#include "sql/sql_parse.h"
#include "sql/sv.h"
#include "testing/kxtest.h"

namespace {

// Checks how a SQL code becomes a text and a status number, where the text comes from, and which
// errors reach an installed reporter. sv_set_error picks the text and leaves the status for
// sv_last_status; sv_sqlcode_status gives the status from the code alone. The tests share
// process-wide state (sql_code, the last text, the engine code, the display and quiet switches,
// the reporter), so they put switches and reporter back. Message file lookups happen once per
// process, so those tests run a helper program through probe() and compare its output.
struct Report {
  int16_t op;
  std::string statement;
  std::string program;
  std::string text;
};
// The reporter signature carries no context argument, so reports are collected here; a test clears
// the list before it installs the reporter.
std::vector<Report> g_reports;

// Copies its texts, because the test changes the connection between calls. Only the statement may
// be null; it is recorded as "(none)".
void reporter(int16_t op, const char* statement, const char* program, const char* text) {
  g_reports.push_back({op, statement ? statement : "(none)", program, text});
}

TEST(SvError, TextsAndStatus) {
  struct {
    int32_t code;
    int16_t status;
    const char* text;
  } cases[] = {
      {100, 8, "No rows found or end of result table."},
      {-1100, 17, "Memory allocation failure."},
      {-1101, 17, "Error in evaluating where clause."},
      {-1103, 17, "Invalid arguments passed to function."},
      {-1201, 17, "No sv_open call has been issued."},
      {-1207, 22, "Table does not exist."},
      {-1208, 20, "Table exists."},
      {-1213, 17, "Mixing ASC/DESC is not a supported feature."},
      {-1227, 17, "Table improperly closed.  Verify table before proceeding."},
      {0, 0, ""},
  };
  // The two routes to a status must agree: -1208 gives 20 through sv_last_status and through
  // sv_sqlcode_status.
  for (const auto& c : cases) {
    sql_code = c.code;
    EXPECT_STREQ(sv_set_error(nullptr, c.code), c.text) << c.code;
    EXPECT_EQ(sv_last_status(), c.status) << c.code;
    EXPECT_EQ(sv_sqlcode_status(c.code), c.status) << c.code;
  }
  // Codes without a row keep the previous text.
  sv_set_error(nullptr, -1208);
  // Only the text is left over from -1208. The status is worked out anew: 17, not the 20 of "Table
  // exists."
  EXPECT_STREQ(sv_set_error(nullptr, -1228), "Table exists.");
  EXPECT_EQ(sv_last_status(), 17);
  EXPECT_STREQ(sv_set_error(nullptr, -1229), "Table exists.");
  EXPECT_EQ(sv_sqlcode_status(-340), 19);
}

// These texts name the offending word, so sv_set_error has to return what the parser composed.
TEST(SvError, ParseErrorsKeepTheParsersText) {
  sql_code = 0;
  EXPECT_EQ(sql_parse_text("ALTER TABLE T"), nullptr);
  ASSERT_EQ(sql_code, -1501);
  EXPECT_STREQ(sv_set_error(nullptr, sql_code), "Unsupported SQL feature ALTER.");
  EXPECT_EQ(sv_last_status(), 16);
  EXPECT_EQ(sql_parse_text("DROP VIEW V"), nullptr);
  EXPECT_STREQ(sv_set_error(nullptr, sql_code), "Invalid SQL syntax at word VIEW.");
  EXPECT_EQ(sv_last_status(), 17);
}

// Two codes are in play: sql_code holds the general -1200 until sv_set_error replaces it with the
// kit's code, from which the status is also taken (-340 gives 19, -60 gives 17).
TEST(SvError, EngineFailure) {
  sv_note_engine_failure(-340, "duplicate key in tag NAME");
  EXPECT_EQ(sql_code, -1200);
  EXPECT_EQ(sv_engine_code(), -340);
  EXPECT_STREQ(sv_set_error(nullptr, -1200), "duplicate key in tag NAME");
  EXPECT_EQ(sv_last_status(), 19);
  EXPECT_EQ(sql_code, -340);  // asking again sees the kit's code
  EXPECT_EQ(sv_sqlcode_status(sql_code), 19);

  // A null text must clear the duplicate key text of the failure before.
  sv_note_engine_failure(-60, nullptr);
  EXPECT_STREQ(sv_set_error(nullptr, -1200), "");
  EXPECT_EQ(sv_last_status(), 17);
  EXPECT_EQ(sql_code, -60);

  // The kit's text is kept to 255 characters.
  const std::string longer(400, 'k');
  sv_note_engine_failure(-920, longer.c_str());
  EXPECT_EQ(std::string(sv_set_error(nullptr, -1200)), std::string(255, 'k'));
}

TEST(SvError, KitFailureThroughTheHook) {
  // A duplicate key: recorded quietly, -1200 with the kit's text, status 19,
  // after which the SQL code reads the kit's -340.
  sv_engine_unique_quiet(1);
  const char* texts[] = {"KEYNAME", nullptr};
  EXPECT_EQ(dbk_hook_error(nullptr, -340, texts), -340);
  // Takes the failure over from the hook: the hook's code returns to 0, while its text can still
  // be read.
  sv_engine_failure();
  EXPECT_EQ(sql_code, -1200);
  EXPECT_EQ(sv_engine_code(), -340);
  EXPECT_EQ(dbk_hook_code(), 0);
  const std::string kit_text = dbk_hook_text();
  EXPECT_NE(kit_text.find("KEYNAME"), std::string::npos);
  EXPECT_EQ(sv_set_error(nullptr, -1200), kit_text);
  EXPECT_EQ(sv_last_status(), 19);
  EXPECT_EQ(sql_code, -340);

  // Messages switched off: no text, but the code is kept.
  EXPECT_EQ(sv_engine_error_display(1), 0);
  // The call above returned the previous setting, 0. An argument of -1 asks for the setting and
  // leaves messages off, as the empty text below shows.
  EXPECT_EQ(sv_engine_error_display(-1), 1);
  dbk_hook_error(nullptr, -60, texts);
  sv_engine_failure();
  EXPECT_STREQ(sv_set_error(nullptr, -1200), "");
  EXPECT_EQ(sv_last_status(), 17);
  EXPECT_EQ(sql_code, -60);
  sv_engine_error_display(0);
  sv_engine_unique_quiet(0);
}

TEST(SvError, ReporterGetsConnectionErrors) {
  g_reports.clear();
  sv_set_error_reporter(reporter);
  SvConnection conn{};
  conn.program = "TABMILL";
  conn.statement = "SELECT * FROM NOPE";
  conn.last_op = SV_OP_PREPARE;
  sv_set_error(&conn, 100);   // not an error
  sv_set_error(nullptr, -1207);  // no connection
  sv_set_error(&conn, 0);
  EXPECT_TRUE(g_reports.empty());
  sv_set_error(&conn, -1207);
  conn.statement = nullptr;
  conn.last_op = SV_OP_OPEN;
  sv_set_error(&conn, -1205);
  sv_set_error_reporter(nullptr);
  // The reporter is already removed, so this error adds no third report.
  sv_set_error(&conn, -1205);
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[0].op, SV_OP_PREPARE);
  EXPECT_EQ(g_reports[0].statement, "SELECT * FROM NOPE");
  EXPECT_EQ(g_reports[0].program, "TABMILL");
  EXPECT_EQ(g_reports[0].text, "Table does not exist.");
  EXPECT_EQ(g_reports[1].op, SV_OP_OPEN);
  EXPECT_EQ(g_reports[1].statement, "(none)");
  EXPECT_EQ(g_reports[1].text, "Database directory does not exist.");
}

TEST(SvError, AllocationHelpers) {
  sql_code = 0;
  // A null result for size 0 is no failure: sql_code stays 0.
  EXPECT_EQ(sv_zalloc(0), nullptr);
  EXPECT_EQ(sql_code, 0);
  SvDescArea* a = sv_alloc_da(3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->column_count, 3);
  EXPECT_EQ(a->rows_allocated, 0);
  EXPECT_EQ(a->columns[2].name[0], '\0');
  EXPECT_EQ(a->columns[2].data, nullptr);
  sv_free_da(a);
  sv_free_da(nullptr);
}

// Texts from the message files: run in a child so that the once-only lookup
// starts fresh, with only a temporary installation root.
std::string probe(const kxt::TempDir& home, const std::vector<std::string>& sql) {
  std::vector<std::string> argv = {KX_HELPER_SQL_MSG_PROBE};
  argv.insert(argv.end(), sql.begin(), sql.end());
  kxt::Child c(argv, {"KXHOME=" + home.path(), "KXPATH=", "KXCODEPAGE="});
  const kxt::ExitStatus st = c.wait();
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  return c.output();
}

TEST(SvError, TextsFromTheMessageFile) {
  kxt::TempDir home;
  std::filesystem::create_directories(home.file("msg/en"));
  kxt::write_file(home.file("msg/en/cbase45.txt"),
                  "E4OPEN open failed\n"
                  "SQLERR_MEMORY Kein Speicher.\n"
                  "SQLWRN_NOTFOUND Keine Zeilen.\n"
                  "SQLERR_SYNTAX Syntaxfehler bei %s (%d %x %%).\n"
                  "SQLERR_EXPCOLNAME Spaltenname erwartet: %s %s.\n");
  // A name absent from an existing file yields the name itself, as for -1207. Only %s takes a word
  // and %% becomes %; %d and %x stay. With one word for two %s, the second stays as written.
  EXPECT_EQ(probe(home, {"DROP VIEW V", "SELECT , FROM T"}),
            "100=Keine Zeilen.\n"
            "-1207=SQLERR_TBLNOTFOUND\n"
            "DROP VIEW V=-1500 Syntaxfehler bei VIEW (%d %x %).\n"
            "SELECT , FROM T=-1524 Spaltenname erwartet: , %s.\n"
            "-1529=SQLERR_EXPSEARCH\n");
}

TEST(SvError, BuiltInTextsWithoutTheMessageFile) {
  kxt::TempDir home;
  // With no file at all, the built-in texts are used instead of the names.
  EXPECT_EQ(probe(home, {"DROP VIEW V"}),
            "100=No rows found or end of result table.\n"
            "-1207=Table does not exist.\n"
            "DROP VIEW V=-1500 Invalid SQL syntax at word VIEW.\n"
            "-1529=Expecting search condition for WHERE clause.\n");
}

}  // namespace
