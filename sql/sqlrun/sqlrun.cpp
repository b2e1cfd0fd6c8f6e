// sqlrun DIRECTORY FILE: runs the SQL statements of a text file against the
// database directory and prints the rows of every SELECT.
//
// The engine's lexer takes only the blank as white space, so tabs and line
// ends become blanks. A statement ends at a ';' outside a quoted text, so a
// statement may span lines and one line may hold several statements; a text
// in quotes ('...' or "...") runs to its own closing quote. Outside quoted
// texts "--" starts a comment that runs to the end of its line and "/*"
// one that runs to the next "*/"; a comment reads as a blank. Each result row
// is printed on one line, its column texts joined by '|' (a NULL prints as
// nothing).
//
// Quoted literals are checked against the fields they fill (the engine's
// literal check is on): a value that cannot be converted fails its statement.
// An UPDATE, DELETE or PURGE that finds no row is "no rows found" (SQL code
// 100): noted on standard error, and the run goes on. Any other failure
// stops the run; it is reported on standard error with the file, the line
// where the statement starts, the SQL code and its text, and the exit code
// is 1. Usage errors exit with 2 and touch nothing.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/base/progopt.h"
#include "sql/sv.h"
#include "sql/sv_da.h"
#include "sql/sv_iface.h"
#include "sql/sqlrun/sqlsplit.h"
#include "sql/sv_table.h"

namespace {

constexpr int kRows = 64;     // rows fetched at a time
constexpr int kMinText = 32;  // room for a number or a date as text
// The table kit's duplicate-key code: the one failure the kit leaves to
// sqlrun to print (sv_engine_unique_quiet), all others it prints itself.
constexpr int kKitDuplicateKey = -340;

const char kUsage[] =
    "usage: sqlrun [-w SECONDS] DIRECTORY FILE\n"
    "       sqlrun --help\n"
    "Runs the SQL statements of FILE against the database in DIRECTORY (an\n"
    "existing directory, named by at most 491 characters; its catalogue is\n"
    "created when missing) and prints the rows of every SELECT, one line\n"
    "each, columns joined by '|'.\n"
    "Statements end with ';' and may span lines; -- starts a comment to the\n"
    "end of its line, /* ... */ a comment of any length. The run stops at the first\n"
    "failing statement (exit 1), reported with its line, SQL code and text;\n"
    "an UPDATE, DELETE or PURGE that finds no row is noted and the run goes on.\n"
    "A statement waits up to SECONDS (-w; 10 when not given) for a table that\n"
    "another process is using, then fails with SQL code -1230.\n"
    "The dialect is the engine's: one table per statement (no joins, no\n"
    "subqueries), a column list or * in SELECT (no expressions, no AS, no\n"
    "COUNT, SUM, MIN, MAX, AVG, DISTINCT, GROUP BY), WHERE with =, <>, <, <=,\n"
    "> and >=, AND, OR, NOT, BETWEEN and IS NULL (no LIKE, no IN), ORDER BY\n"
    "only in the order of an index, UPDATE ... SET to a literal, ?, or NULL,\n"
    "column types CHAR, INT, SMALLINT, DEC(p,s), FLOAT and DATE (no NOT NULL,\n"
    "no ALTER TABLE).\n";

static_assert(SV_DIR_MAX == 491, "the usage names the longest database directory");

using Statement = SqlrunStatement;

bool read_file(const char* path, std::string* text) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

void free_area(SvDescArea* a) {
  sv_free_da_data(a);
  sv_free_da(a);
}

struct Place {
  const char* file;
  const Statement* statement;
};

// One failure line with the SQL code and its text (null: the text of the
// code now), then the statement.
void report_code(const Place& at, int32_t code, const char* text = nullptr) {
  if (!text) text = sv_set_error(nullptr, code);
  const int32_t kit = code == SQLERR_ENGINE ? sv_engine_code() : 0;
  char fallback[64];
  if (!text || !*text) {
    if (code == SQLERR_NUMLEN)
      text = "a NUMBER column takes at most 19 characters";
    else {
      snprintf(fallback, sizeof fallback, "the statement failed");
      text = fallback;
    }
  }
  if (kit != 0 && kit != kKitDuplicateKey)
    // The table kit printed its own line with this text just before: the
    // failure is told once, here with where it happened.
    fprintf(stderr, "sqlrun: %s:%d: SQL code %d (table kit %d, the line above)\n", at.file, at.statement->line,
            static_cast<int>(code), static_cast<int>(kit));
  else if (kit != 0)
    fprintf(stderr, "sqlrun: %s:%d: SQL code %d (table kit %d): %s\n", at.file, at.statement->line,
            static_cast<int>(code), static_cast<int>(kit), text);
  else
    fprintf(stderr, "sqlrun: %s:%d: SQL code %d: %s\n", at.file, at.statement->line,
            static_cast<int>(code), text);
  fprintf(stderr, "  in: %s\n", at.statement->text.c_str());
}

void report_text(const Place& at, const char* text) {
  fprintf(stderr, "sqlrun: %s:%d: %s\n  in: %s\n", at.file, at.statement->line, text,
          at.statement->text.c_str());
}

// Counts the items of the parenthesised list that starts at text[*at] (a
// '('), commas at its own depth outside quoted texts; *at ends behind the
// closing ')'. -1 when the list does not close.
int list_items(const std::string& text, size_t* at) {
  int depth = 0, items = 1;
  char quote = 0;
  for (size_t i = *at; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) {
        *at = i + 1;
        return items;
      }
    } else if (c == ',' && depth == 1) {
      ++items;
    }
  }
  return -1;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// For an INSERT ... VALUES whose value count differs from its column count
// (the columns it names, else every column of the table), a text that says
// so; empty otherwise. The engine reports such a statement by the token
// where it stopped, which names neither count.
std::string value_count_mismatch(SvConnection* conn, const std::string& statement) {
  const std::string u = upper(statement);
  size_t p = u.find_first_not_of(' ');
  if (p == std::string::npos || u.compare(p, 6, "INSERT") != 0) return "";
  const size_t into = u.find(" INTO ", p);
  const size_t values = u.find("VALUES", p);
  if (into == std::string::npos || values == std::string::npos || values < into) return "";
  size_t name_at = u.find_first_not_of(' ', into + 6);
  size_t name_end = u.find_first_of(" (", name_at);
  if (name_at == std::string::npos || name_end == std::string::npos || name_end > values) return "";
  const std::string table = statement.substr(name_at, name_end - name_at);
  int columns = -1;
  size_t open = u.find('(', name_end);
  if (open != std::string::npos && open < values) {
    columns = list_items(statement, &open);
  } else {
    SvDescArea* params = nullptr;
    SvDescArea* outputs = nullptr;
    const std::string probe = "SELECT * FROM " + table;
    if (sv_describe_sql(conn, probe.c_str(), &params, &outputs) == 0 && outputs) columns = outputs->column_count;
    if (params) free_area(params);
    if (outputs) free_area(outputs);
  }
  size_t vals = u.find('(', values);
  if (columns < 0 || vals == std::string::npos) return "";
  const int given = list_items(statement, &vals);
  if (given < 0 || given == columns) return "";
  char text[160];
  snprintf(text, sizeof text, "the statement gives %d value%s for %d column%s of %s", given, given == 1 ? "" : "s",
           columns, columns == 1 ? "" : "s", table.c_str());
  return text;
}

// Reports a failed statement once: an INSERT whose value count does not
// match its columns as such, any other failure with its SQL code and text.
void report_failure(SvConnection* conn, const Place& at, int32_t code) {
  // The text of the failure is taken before anything else runs.
  const std::string text = sv_set_error(nullptr, code);
  const std::string mismatch = code == SQLERR_ENGINE ? "" : value_count_mismatch(conn, at.statement->text);
  if (!mismatch.empty()) {
    report_text(at, mismatch.c_str());
    return;
  }
  report_code(at, code, text.c_str());
}

bool changes_rows(const SvCursor* cursor) {
  const SqlStatement* s = cursor->state.statement;
  return s && (s->code == SQL_STMT_UPDATE || s->code == SQL_STMT_DELETE || s->code == SQL_STMT_PURGE);
}

// Prints the rows of an executed SELECT; 0, or -1 (sql_code set).
int print_rows(SvCursor* cursor, const SvDescArea* outputs) {
  for (;;) {
    const int got = sv_fetch(cursor, kRows);
    if (got < 0) return -1;
    for (int r = 0; r < got; ++r) {
      std::string line;
      for (int i = 0; i < outputs->column_count; ++i) {
        const SvDaColumn& c = outputs->columns[i];
        if (i > 0) line += '|';
        if (c.indicators[r] != -1) line += static_cast<const char*>(c.data) + static_cast<size_t>(r) * c.length;
      }
      printf("%s\n", line.c_str());
    }
    if (got < kRows) return 0;
  }
}

// Runs one statement; 0 (done, or no rows found), or -1 after reporting.
// `wrote` is set when an executed statement wrote rows to a table file.
int run_held(SvConnection* conn, const Place& at, bool* wrote) {
  const std::string& statement = at.statement->text;
  if (at.statement->open_quote) {
    char text[96];
    snprintf(text, sizeof text, "the quote opened on line %d is never closed", at.statement->open_quote);
    report_text(at, text);
    return -1;
  }
  SvDescArea* params = nullptr;
  SvDescArea* outputs = nullptr;
  sql_code = 0;
  if (sv_describe_sql(conn, statement.c_str(), &params, &outputs) != 0) {
    report_failure(conn, at, sql_code ? sql_code : static_cast<int32_t>(SQLERR_SYNTAX));
    return -1;
  }
  if (params && params->column_count > 0) {
    report_text(at, "parameters ('?') cannot be given here");
    free_area(params);
    free_area(outputs);
    return -1;
  }
  free_area(params);
  if (outputs) {
    // Every column comes back as text.
    for (int i = 0; i < outputs->column_count; ++i) {
      SvDaColumn& c = outputs->columns[i];
      if (c.type != SV_TYPE_TEXT || c.length < kMinText) {
        c.type = SV_TYPE_TEXT;
        c.length = static_cast<int16_t>(c.declared_length + 1 > kMinText ? c.declared_length + 1 : kMinText);
      }
    }
    if (sv_alloc_da_data(outputs, kRows) != 0) {
      report_text(at, "out of memory");
      free_area(outputs);
      return -1;
    }
  }
  SvCursor* cursor = sv_prepare(conn, statement.c_str(), nullptr, outputs);
  if (!cursor) {
    report_failure(conn, at, sql_code);
    return -1;
  }
  int rc = sv_exec(cursor);
  if (rc == 0 && cursor->state.row_count > 0) {
    const int32_t code = cursor->state.statement ? cursor->state.statement->code : 0;
    *wrote = changes_rows(cursor) || code == SQL_STMT_INSERT || code == SQL_STMT_LOG;
  }
  if (rc == 0 && outputs) rc = print_rows(cursor, outputs);
  if (rc != 0 && sql_code == SQLWRN_NOTFOUND && changes_rows(cursor)) {
    fprintf(stderr, "sqlrun: %s:%d: no rows found (SQL code 100)\n", at.file, at.statement->line);
    rc = 0;
  } else if (rc != 0) {
    report_failure(conn, at, sql_code);
  }
  sv_close_cursor(cursor);
  return rc;
}

// Runs one statement under the locks it needs, held from its first read to
// its last write; a table another process holds past the wait fails the
// statement before it has changed anything.
int run(SvConnection* conn, const Place& at) {
  if (sv_hold_statement(conn, at.statement->text.c_str()) != 0) {
    report_code(at, sql_code);
    return -1;
  }
  bool wrote = false;
  const uint64_t changes = sv_kit()->changes;
  int rc = run_held(conn, at, &wrote);
  if (sv_release_statement(conn) != 0 && rc == 0) {
    // The rows reached the table file before the failure (of an index
    // write, a sync): said, so that the statement is not run again on the
    // belief that it changed nothing.
    if (wrote)
      fprintf(stderr, "sqlrun: %s:%d: warning: the statement's rows were written to the table before the failure\n",
              at.file, at.statement->line);
    report_code(at, sql_code);
    rc = -1;
  } else {
    wrote = false;
  }
  // A statement that failed after the table kit had changed a file (a row,
  // a catalogue row, a file made or removed) says so too.
  if (rc != 0 && !wrote && sv_kit()->changes != changes)
    fprintf(stderr, "sqlrun: %s:%d: warning: the statement changed the database before the failure\n", at.file,
            at.statement->line);
  return rc;
}

// "-w SECONDS" (or "-wSECONDS") before the directory: the lock wait in
// milliseconds, taken off the arguments; -1 when not given. A value that
// is not a number of seconds (0 to 86400) ends the run with exit code 2.
int take_wait_option(int* argc, char** argv) {
  if (*argc < 2 || strncmp(argv[1], "-w", 2) != 0) return -1;
  const bool joined = argv[1][2] != '\0';
  const char* value = joined ? argv[1] + 2 : (*argc >= 3 ? argv[2] : nullptr);
  char* end = nullptr;
  errno = 0;
  const double seconds = value ? strtod(value, &end) : -1.0;
  if (!value || end == value || *end != '\0' || errno != 0 || !(seconds >= 0.0 && seconds <= 86400.0)) {
    fprintf(stderr, "sqlrun: -w needs a number of seconds (0 to 86400)\n");
    fputs(kUsage, stderr);
    exit(2);
  }
  const int used = joined ? 1 : 2;
  for (int i = 1; i + used <= *argc; ++i) argv[i] = argv[i + used];
  *argc -= used;
  return static_cast<int>(seconds * 1000.0 + 0.5);
}

// 0 when the database directory is there and its files can be named;
// else says why not and gives 1.
int check_directory(const char* dir) {
  const size_t length = strlen(dir);
  if (length > static_cast<size_t>(SV_DIR_MAX)) {
    fprintf(stderr, "sqlrun: database directory %s has %zu characters: sqlrun takes at most %d\n", dir, length,
            SV_DIR_MAX);
    return 1;
  }
  struct stat st;
  if (stat(dir, &st) != 0) {
    fprintf(stderr, "sqlrun: database directory %s: %s\n", dir, strerror(errno));
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    fprintf(stderr, "sqlrun: database directory %s is not a directory\n", dir);
    return 1;
  }
  return 0;
}

// The run proper (main adds the answer to an allocation that failed).
int run_sqlrun(int argc, char** argv) {
  const int wait_ms = take_wait_option(&argc, argv);
  const KxProg prog = {"sqlrun", kUsage, nullptr};
  kx_prog_start(&prog, argc, argv);
  if (argc != 3 || argv[1][0] == '-' || argv[2][0] == '-') {
    if (argc >= 2 && argv[1][0] == '-' && strcmp(argv[1], "--help") != 0)
      fprintf(stderr, "sqlrun: unknown option %s\n", argv[1]);
    fputs(kUsage, stderr);
    return 2;
  }
  const char* dir = argv[1];
  const char* file = argv[2];
  if (check_directory(dir) != 0) return 1;
  std::string text;
  if (!read_file(file, &text)) {
    fprintf(stderr, "sqlrun: cannot read %s: %s\n", file, strerror(errno));
    return 1;
  }
#ifdef SQLRUN_STOP_POINTS
  // The tests' build: KXDBK_STOP_AT may stop the run at a named point.
  sv_kit()->stop_at = getenv("KXDBK_STOP_AT");
#endif
  // Each statement's records are synced as it ends: a statement that the
  // run does not report as failed outlasts a power cut.
  sv_kit()->sync_statements = 1;
  sv_set_check_literals(1);
  // A duplicate key is reported once, below, with the table kit's text:
  // the kit does not print it itself.
  sv_engine_unique_quiet(1);
  if (wait_ms >= 0) sv_set_lock_wait(wait_ms);
  SvConnectBlock block{nullptr, nullptr, dir, "sqlrun", nullptr, nullptr};
  SvConnection* conn = sv_open(&block);
  if (!conn) {
    const char* why = sv_set_error(nullptr, sql_code);
    fprintf(stderr, "sqlrun: cannot open the database in %s: SQL code %d: %s\n", dir, static_cast<int>(sql_code),
            why && *why ? why : "failed");
    return 1;
  }
  int rc = 0;
  const std::vector<Statement> statements = sqlrun_split(text);
  for (const Statement& s : statements) {
    if (run(conn, Place{file, &s}) != 0) {
      rc = 1;
      break;
    }
  }
  sv_commit(conn);
  // Closing writes each table's open flag: a failure there fails the run.
  if (sv_close(conn) != 0) {
    const int32_t code = sql_code;
    const char* why = sv_set_error(nullptr, code);
    fprintf(stderr, "sqlrun: closing the database in %s: SQL code %d: %s\n", dir, static_cast<int>(code),
            why && *why ? why : "failed");
    rc = 1;
  }
  if (fflush(stdout) != 0) rc = 1;
  return rc;
}

}  // namespace

// An allocation that fails (the engine's containers throw) ends the run
// with exit code 1 and says so, instead of an abort: whatever the current
// statement wrote stays as a kill at that point would leave it.
int main(int argc, char** argv) {
  try {
    return run_sqlrun(argc, argv);
  } catch (const std::bad_alloc&) {
    fflush(stdout);
    fputs("sqlrun: out of memory\n", stderr);
    return 1;
  }
}
