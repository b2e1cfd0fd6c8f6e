// sqlrun as a real process: statements over several lines with tabs, a ';'
// inside a literal, result rows, and a failing statement; values that cannot
// be converted, statements that find no row, failures that name their line,
// and the usage answers, which touch nothing.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "testing/kxtest.h"

extern char** environ;

namespace {

kxt::ExitStatus run_sqlrun(const kxt::TempDir& dir, const std::string& script, std::string* out) {
  const std::string file = dir.file("script.sql");
  kxt::write_file(file, script);
  kxt::Child child({KX_HELPER_SQLRUN, dir.path(), file});
  kxt::ExitStatus rc = child.wait();
  *out = child.output();
  return rc;
}

// A run with both outputs kept: the exit code (-1 when it did not exit).
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

Outcome run_args(const kxt::TempDir& scratch, const std::vector<std::string>& args) {
  const std::string out = scratch.file("stdout.txt");
  const std::string err = scratch.file("stderr.txt");
  std::vector<std::string> argv = {KX_HELPER_SQLRUN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> ptrs;
  for (std::string& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, ptrs[0], &fa, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  Outcome o{-1, "", ""};
  if (rc != 0) return o;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) o.code = WEXITSTATUS(status);
  o.out = slurp(out);
  o.err = slurp(err);
  return o;
}

// Names and sizes of the files in a folder.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.insert(n + ":" + std::to_string(slurp(dir + "/" + n).size()));
  }
  closedir(d);
  return names;
}

TEST(SqlRun, RunsTheStatementsOfAFileAndPrintsRows) {
  kxt::TempDir dir;
  std::string out;
  kxt::ExitStatus rc = run_sqlrun(dir,
                                  "CREATE TABLE TANKS (NAME CHAR(8),\n"
                                  "\tLEVEL INTEGER,\r\n"
                                  "\tSINCE DATE);\n"
                                  "INSERT INTO TANKS (NAME, LEVEL, SINCE)\n"
                                  "  VALUES ('T;1', 40, '19990131');  \n"
                                  "INSERT INTO TANKS VALUES ('T2', 75);\n"
                                  "\n"
                                  "SELECT NAME, LEVEL FROM TANKS WHERE LEVEL > 10;\n"
                                  "SELECT SINCE FROM TANKS WHERE NAME = 'T;1'",
                                  &out);
  ASSERT_TRUE(rc.exited);
  EXPECT_EQ(rc.code, 0);
  EXPECT_EQ(out, "T;1|40\nT2|75\n19990131000000\n");
  EXPECT_EQ(access(dir.file("TANKS.cdb").c_str(), F_OK), 0);

  // The run stops at the first failing statement with a non-zero exit code.
  rc = run_sqlrun(dir,
                  "SELECT NAME FROM TANKS WHERE LEVEL = 75;\n"
                  "SELECT NOPE FROM TANKS;\n"
                  "SELECT NAME FROM TANKS;\n",
                  &out);
  ASSERT_TRUE(rc.exited);
  EXPECT_EQ(rc.code, 1);
  EXPECT_EQ(out, "T2\n");

  // A directory that does not exist.
  kxt::Child missing({KX_HELPER_SQLRUN, dir.file("nope"), dir.file("script.sql")});
  rc = missing.wait();
  ASSERT_TRUE(rc.exited);
  EXPECT_NE(rc.code, 0);
}

// Each script runs on a fresh database holding table T (A NUMBER(8,2),
// D DATE, K SMALLINT) with the row (1.00, 20240102, 1): its exit code, its
// rows, the line its failure names (0: none) and a text the failure holds.
TEST(SqlRun, ValuesFailuresAndLines) {
  struct Case {
    const char* script;
    int code;
    const char* out;
    int line;
    const char* err;
  };
  const Case cases[] = {
      // Values that cannot be converted fail their statement; the rows
      // before stay, the statements after do not run.
      {"INSERT INTO T VALUES ('abc', '20240102', 2);\nSELECT K FROM T;", 1, "", 1, "SQL code -1527"},
      {"SELECT K FROM T;\nINSERT INTO T VALUES (2, '2024-01-02', 2);\nSELECT K FROM T;", 1, "1\n", 2,
       "SQL code -1223"},
      {"\n\nINSERT INTO T VALUES (2, 'garbage', 2);", 1, "", 3, "SQL code -1223"},
      {"INSERT INTO T VALUES (2, '20240230', 2);", 1, "", 1, "SQL code -1223"},
      {"INSERT INTO T (K) VALUES ('12x');", 1, "", 1, "SQL code -1527"},
      // Values that convert are stored as before.
      {"INSERT INTO T VALUES (' 2.5 ', '', 2);\nINSERT INTO T VALUES (3, '20240229120000', '3');\n"
       "SELECT A, D, K FROM T;",
       0, "1.00|20240102000000|1\n2.50||2\n3.00|20240229120000|3\n", 0, ""},
      // A change that finds no row is noted and the run goes on.
      {"UPDATE T SET K = 5 WHERE K = 9;\nDELETE FROM T WHERE K = 9;\nSELECT K FROM T;", 0, "1\n", 1,
       "no rows found (SQL code 100)"},
      // Two statements on one line both run; a ';' in quotes ends nothing.
      {"INSERT INTO T (K) VALUES (7); SELECT K FROM T WHERE K = 7;\nSELECT K FROM T WHERE D <> ';';", 0,
       "7\n1\n7\n", 0, ""},
      // A quote never closed fails the statement it opens in.
      {"SELECT K FROM T;\nINSERT INTO T (D) VALUES ('2024\n0102);\nSELECT K FROM T;", 1, "1\n", 2,
       "never closed"},
      // Comments: "--" to the end of its line, "/* */" over lines; a ';'
      // or a quote inside a comment ends or opens nothing, and "--" in
      // quotes is text.
      {"-- the rows; all of them 'here\nSELECT K FROM T; /* a block;\n 'comment */ SELECT K FROM T WHERE D <> '--';",
       0, "1\n1\n", 0, ""},
      {"/* the error is on line 2 */\nSELECT NOPE FROM T;", 1, "", 2, "SQL code -"},
      // A value count that does not match the columns is named as such.
      {"INSERT INTO T VALUES (2, '20240102', 2, 4);", 1, "", 1, "the statement gives 4 values for 3 columns of T"},
      {"INSERT INTO T (K) VALUES (2, 3);", 1, "", 1, "the statement gives 2 values for 1 column of T"},
      // Failures without a text of their own still say what failed.
      {"\nCREATE TABLE N (A NUMBER(20,0));", 1, "", 2, "SQL code -1228: a NUMBER"},
      {"SELECT NOPE FROM T;", 1, "", 1, "SQL code -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    kxt::TempDir dir;
    kxt::TempDir scratch;
    kxt::write_file(dir.file("setup.sql"),
                    "CREATE TABLE T (A NUMBER(8,2), D DATE, K SMALLINT);\n"
                    "INSERT INTO T VALUES (1, '20240102', 1);\n");
    ASSERT_EQ(run_args(scratch, {dir.path(), dir.file("setup.sql")}).code, 0);
    const std::string script = scratch.file("script.sql");
    kxt::write_file(script, c.script);
    const Outcome o = run_args(scratch, {dir.path(), script});
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_EQ(o.out, c.out) << o.err;
    if (c.line > 0) {
      EXPECT_NE(o.err.find(script + ":" + std::to_string(c.line) + ": "), std::string::npos) << o.err;
    }
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  }
}

// A table whose index names a field the table lacks (one byte of a field
// name changed in the data file's header, as damage or a table file copied
// in beside an old index would leave it): the statement fails with the
// kit's error naming the field the expression lacks, and the index file
// and tag; the catalogue's own index the same. The sanitizer tree reads
// every text of the report.
TEST(SqlRun, AnIndexNamingAFieldItsTableLacksIsRefused) {
  struct Case {
    const char* file;    // the data file whose header changes
    size_t at;           // the byte of a field name
    const char* field;   // the report's expression and missing field
    const char* index;   // the report's index file and tag
  };
  const Case cases[] = {
      {"T.cdb", 32, "K K", "/T.mdx TK"},               // a plain field
      {"T.cdb", 32 + 32, "STR(K,11,0)+V V", "/T.mdx TKV"},  // a key of two fields
      {"sys_file.cdb", 33, "TNAME TNAME", "/sys_file.mdx SYSTEM_TAB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.field);
    kxt::TempDir dir;
    kxt::TempDir scratch;
    kxt::write_file(dir.file("setup.sql"),
                    "CREATE TABLE T (K INTEGER, V CHAR(8));\nCREATE UNIQUE INDEX TK ON T (K);\n"
                    "CREATE INDEX TKV ON T (K, V);\nINSERT INTO T VALUES (1, 'one');\n");
    ASSERT_EQ(run_args(scratch, {dir.path(), dir.file("setup.sql")}).code, 0);
    std::string data = slurp(dir.file(c.file));
    ASSERT_GT(data.size(), c.at);
    data[c.at] = 'Q';
    kxt::write_file(dir.file(c.file), data);
    const std::string script = scratch.file("script.sql");
    kxt::write_file(script, "SELECT V FROM T;\n");
    const Outcome o = run_args(scratch, {dir.path(), script});
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(std::string("Table kit error -490: Unrecognised value in the expression. ") + c.field + "\n"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find(std::string(c.index) + "\n"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Sanitizer"), std::string::npos) << o.err;
  }
}

// --help: usage on standard output, exit 0; no arguments or a wrong
// argument: usage on standard error, exit 2; a missing directory is named.
// None of them creates or changes a file.
// A failure is reported once: a duplicate key is not printed by the table
// kit as well as by sqlrun.
TEST(SqlRun, ADuplicateKeyIsReportedOnce) {
  kxt::TempDir dir;
  kxt::TempDir scratch;
  kxt::write_file(dir.file("s.sql"),
                  "CREATE TABLE T (K CHAR(4));\nCREATE UNIQUE INDEX TK ON T (K);\n"
                  "INSERT INTO T VALUES ('a');\nINSERT INTO T VALUES ('a');\n");
  const Outcome o = run_args(scratch, {dir.path(), dir.file("s.sql")});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("s.sql:4: SQL code -1200 (table kit -340)"), std::string::npos) << o.err;
  size_t n = 0;
  for (size_t at = o.err.find("Duplicate key"); at != std::string::npos; at = o.err.find("Duplicate key", at + 1)) n++;
  EXPECT_EQ(n, 1u) << o.err;
}

TEST(SqlRun, UsageAnswersTouchNothing) {
  kxt::TempDir dir;
  kxt::TempDir scratch;
  kxt::write_file(dir.file("s.sql"), "CREATE TABLE X (A SMALLINT);\n");
  const std::string missing = dir.file("nodir");
  struct Case {
    std::vector<std::string> args;
    int code;
    bool usage_out;
    bool usage_err;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, true, false, ""},
      {{}, 2, false, true, ""},
      {{"-x", dir.path(), dir.file("s.sql")}, 2, false, true, "unknown option -x"},
      {{"--help", "x"}, 2, false, true, ""},
      {{dir.path()}, 2, false, true, ""},
      {{dir.path(), dir.file("s.sql"), "extra"}, 2, false, true, ""},
      {{missing, dir.file("s.sql")}, 1, false, false, "database directory " + missing},
      {{dir.path(), dir.file("none.sql")}, 1, false, false, "cannot read " + dir.file("none.sql")},
  };
  const std::set<std::string> before = listing(dir.path());
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const Outcome o = run_args(scratch, c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out.rfind("usage: sqlrun", 0) == 0, c.usage_out) << o.out;
    EXPECT_EQ(o.err.find("usage: sqlrun") != std::string::npos, c.usage_err) << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_EQ(listing(dir.path()), before);
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
  }
}

}  // namespace
