// sqlrun as a real process: statements over several lines with tabs, a ';'
// inside a literal, result rows, and a failing statement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/kxtest.h"

namespace {

kxt::ExitStatus run_sqlrun(const kxt::TempDir& dir, const std::string& script, std::string* out) {
  const std::string file = dir.file("script.sql");
  kxt::write_file(file, script);
  kxt::Child child({KX_HELPER_SQLRUN, dir.path(), file});
  kxt::ExitStatus rc = child.wait();
  *out = child.output();
  return rc;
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

}  // namespace
