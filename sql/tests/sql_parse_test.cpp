// Statement parser: statement records, parse error codes and their texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sql/sql_parse.h"
#include "sql/tests/sql_render.h"

namespace {

// The fields of a record are: statement code and table, output columns, parameter columns, a
// count, literals or the index name, the condition, and the sort list. A '-' marks a field with
// nothing in it.
struct OkCase {
  const char* sql;
  const char* record;  // sqlt::statement_text
};

// The record text is built before the statement is freed. For a failed parse the code is appended,
// so a mismatch shows why the statement was refused.
std::string parse(const std::string& sql) {
  sql_code = 0;
  SqlStatement* st = sql_parse_text(sql.c_str());
  std::string s = sqlt::statement_text(st);
  if (!st) s += " " + std::to_string(sql_code);
  sql_free_statement(st);
  return s;
}

// Conditions are stored with the operator after its operands: "X = ? AND Y BETWEEN ? AND ?"
// becomes X=?#0, Y>=?#1, AND, Y<=?#2, AND, and Y is listed twice as a parameter. Markers are
// numbered through the whole statement, so in the UPDATE row the one in SET is 0 and the one in
// WHERE is #1. INSERT literals are listed last first, by column name ($B) or, without a column
// list, by position (@1). Descriptor names drop the qualifier and are cut to 11 characters, table
// names to 32; conditions and sort lists keep the full name.
TEST(SqlParse, Statements) {
  const OkCase cases[] = {
      {"SELECT * FROM T", "260 T | - | - | 0 | - | - | -"},
      {"select a, t.b from t", "260 T | A,B | - | 0 | - | - | -"},
      {"SELECT A FROM T WHERE X = ? AND Y BETWEEN ? AND ?",
       "260 T | A | X,Y,Y | 0 | - | X=?#0,Y>=?#1,AND,Y<=?#2,AND | -"},
      {"SELECT A FROM T ORDER BY A DESC, B",
       "260 T | A | - | 0 | - | - | A,DESC,B"},
      {"SELECT A FROM T ORDER BY t.A ASC DESC",
       "260 T | A | - | 0 | - | - | T.A,ASC,DESC"},
      {"SELECT A FROM T WHERE A = 1 ORDER BY A",
       "260 T | A | - | 0 | - | A=1 | A"},
      {"SELECT * FROM T ; anything after", "260 T | - | - | 0 | - | - | -"},
      {"SELECT * FROM T;", "260 T; | - | - | 0 | - | - | -"},
      {"INSERT INTO T VALUES ('A', ?)", "262 T | - |  | 0 | 'A'$@0 | - | -"},
      {"INSERT INTO T VALUES ('A', 2, ?, ?)",
       "262 T | - | , | 0 | 2$@1,'A'$@0 | - | -"},
      {"INSERT INTO T (A, B) VALUES (?, -5)", "262 T | - | A | 0 | -5$B | - | -"},
      {"INSERT INTO T (A, B, C) VALUES (?, ?)", "262 T | - | A,B | 0 | - | - | -"},
      {"INSERT INTO T (A, X.B) VALUES (\"it's\", null)",
       "262 T | - | - | 0 | NULL$B,'it's'$A | - | -"},
      {"UPDATE T SET A = ?, B = 'X' WHERE C = ?",
       "261 T | - | A,C | 1 | 'X'$B | C=?#1 | -"},
      {"UPDATE T SET A = 1", "261 T | - | - | 0 | 1$A | - | -"},
      {"DELETE FROM T", "263 T | - | - | 0 | - | - | -"},
      {"DELETE FROM T WHERE A <> ? OR B >= 'z'",
       "263 T | - | A | 0 | - | A<>?#0,B>='z',OR | -"},
      {"CREATE TABLE T (A CHAR(10), B DEC(8,2), C INT, D CHAR, E DATE)",
       "266 T | - | A:383/10/0,B:385/8/2,C:380/0/0,D:383/0/0,E:384/0/0 | 0 | - | - | -"},
      {"create table t (n numeric(5), f float, s smallint, v varchar(99999))",
       "266 T | - | N:385/5/0,F:382/0/0,S:381/0/0,V:383/32767/0 | 0 | - | - | -"},
      {"CREATE INDEX I ON T (A, B)", "267 T | - | A,B | 0 | I | - | -"},
      {"CREATE UNIQUE INDEX I ON T (A)", "268 T | - | A | 0 | I | - | -"},
      {"DROP TABLE T", "264 T | - | - | 0 | - | - | -"},
      {"DROP INDEX I", "265  | - | - | 0 | I | - | -"},
      {"LOG INTO T VALUES (?)", "269 T | - |  | 0 | - | - | -"},
      {"log into T (TAG, TIME) values (?, ?)", "269 T | - | TAG,TIME | 0 | - | - | -"},
      {"PURGE FROM T WHERE A < ?", "272 T | - | A | 0 | - | A<?#0 | -"},
      {"PACK TABLE T", "271 T | - | - | 0 | - | - | -"},
      {"PACK TABLE T whatever follows", "271 T | - | - | 0 | - | - | -"},
      {"SELECT * FROM ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
       "260 ABCDEFGHIJKLMNOPQRSTUVWXYZ012345 | - | - | 0 | - | - | -"},
      {"SELECT t.ABCDEFGHIJKLMNOP FROM T WHERE q.LONGCOLUMNNAME = ?",
       "260 T | ABCDEFGHIJK | LONGCOLUMNN | 0 | - | Q.LONGCOLUMNNAME=?#0 | -"},
  };
  // Some rows fix limits that are easy to break: VARCHAR(99999) is held at 32767, CHAR without a
  // length gives 0, an INSERT may give fewer values than columns, and PACK TABLE ignores what
  // follows the name while DROP TABLE refuses it.
  for (const OkCase& c : cases) EXPECT_EQ(parse(c.sql), c.record) << c.sql;
}

// The text is compared in full, so it covers both the message for the code and the word that the
// parser puts into it.
struct ErrCase {
  const char* sql;
  int32_t code;
  const char* text;
};

// The code depends on where the parser stands, not only on the word. After a complete condition,
// "B" gives -1523 but "," gives -1528. A reserved word as table name gives -1525 after DELETE
// FROM, yet -1530 after PACK TABLE. Without a column list, a literal after a marker is refused:
// (1, ?, 'A') fails at 'A', while ('A', 2, ?, ?) parses. A blank counts as well: "CHAR ," wants a
// parenthesis, though "CHAR," is accepted.
TEST(SqlParse, ErrorsWithTheirTexts) {
  const ErrCase cases[] = {
      {"DROP VIEW V", -1500, "Invalid SQL syntax at word VIEW."},
      {"CREATE VIEW V", -1500, "Invalid SQL syntax at word VIEW."},
      {"FOO", -1500, "Invalid SQL syntax at word FOO."},
      {"'x'", -1500, "Invalid SQL syntax at word 'x'."},
      {"CREATE", -1500, "Invalid SQL syntax at word end of line."},
      {"INSERT INTO T VALUES (1, ?, 'A')", -1500, "Invalid SQL syntax at word 'A'."},
      {"ALTER TABLE T", -1501, "Unsupported SQL feature ALTER."},
      {"SELECT * FROM T WHERE A IN (1)", -1501, "Unsupported SQL feature IN."},
      {"DROP TABLE T X", -1502, "Expecting end of line found : X."},
      {"DROP INDEX I X", -1502, "Expecting end of line found : X."},
      {"INSERT INTO T VALUES (1) X", -1502, "Expecting end of line found : X."},
      {"CREATE TABLE T (A INT) X", -1502, "Expecting end of line found : X."},
      {"CREATE INDEX I ON T (A) X", -1502, "Expecting end of line found : X."},
      {"CREATE TABLE T (A INT", -1503, "Expecting right parenthesis found : end of line."},
      {"CREATE TABLE T (A CHAR(5 X", -1503, "Expecting right parenthesis found : X."},
      {"CREATE INDEX I ON T (A B)", -1503, "Expecting right parenthesis found : B."},
      {"INSERT INTO T (A VALUES (1)", -1521, "Expecting reserved word VALUES found : end of line."},
      {"INSERT INTO T (A, B VALUES", -1503, "Expecting right parenthesis found : (."},
      {"INSERT INTO T (A) VALUES (1, 2)", -1503, "Expecting right parenthesis found : ,."},
      {"INSERT INTO T (A B) VALUES (1)", -1503, "Expecting right parenthesis found : B."},
      {"CREATE INDEX I X T (A)", -1504, "Expecting reserved word ON found : X."},
      {"CREATE TABLE T (A CHAR , B INT)", -1505, "Expecting left parenthesis found : ,."},
      {"CREATE TABLE T A INT", -1505, "Expecting left parenthesis found : A."},
      {"INSERT INTO T X", -1505, "Expecting left parenthesis found : X."},
      {"INSERT INTO T VALUES 1", -1505, "Expecting left parenthesis found : 1."},
      {"SELECT A FROM T ORDER BY A B", -1506, "Expecting comma found : B."},
      {"SELECT A", -1506, "Expecting comma found : end of line."},
      {"INSERT INTO T VALUES (1 2)", -1506, "Expecting comma found : 2."},
      {"CREATE TABLE T (A DEC(5 X))", -1506, "Expecting comma found : X."},
      {"CREATE TABLE T (A BLOB)", -1508, "Expecting SQL data type found : BLOB."},
      {"CREATE TABLE T (A CHAR(X))", -1509, "Expecting NUMERIC literal found : X."},
      {"SELECT * FROM T WHERE A =", -1510, "Expecting ? | literal | NULL found : end of line."},
      {"UPDATE T SET A = B", -1510, "Expecting ? | literal | NULL found : B."},
      {"SELECT * FROM T WHERE A BETWEEN 1 OR 2", -1511, "Expecting reserved word AND found : OR."},
      {"SELECT * FROM T WHERE A IS 5", -1512, "Expecting reserved word NULL found : 5."},
      {"SELECT * FROM T WHERE A IS NOT 5", -1512, "Expecting reserved word NULL found : 5."},
      {"DELETE FROM T X", -1513, "Expecting reserved word WHERE found : X."},
      {"SELECT * FROM T X", -1513, "Expecting reserved word WHERE found : X."},
      {"UPDATE T SET A = 1 B = 2", -1513, "Expecting reserved word WHERE found : B."},
      {"SELECT A B FROM T", -1514, "Expecting reserved word FROM found : B."},
      {"SELECT * T", -1514, "Expecting reserved word FROM found : T."},
      {"DELETE T", -1514, "Expecting reserved word FROM found : T."},
      {"PURGE T", -1514, "Expecting reserved word FROM found : T."},
      {"SELECT * FROM T ORDER A", -1515, "Expecting reserved word BY found : A."},
      {"UPDATE T A = 1", -1516, "Expecting reserved word SET found : A."},
      {"UPDATE T SET A 1", -1517, "Expecting equal sign found : 1."},
      {"CREATE UNIQUE TABLE X", -1518, "Expecting reserved word INDEX found : TABLE."},
      {"INSERT T VALUES (1)", -1519, "Expecting reserved word INTO found : T."},
      {"LOG T VALUES (1)", -1519, "Expecting reserved word INTO found : T."},
      {"PACK T", -1520, "Expecting reserved word TABLE found : T."},
      {"INSERT INTO T (A) X (1)", -1521, "Expecting reserved word VALUES found : X."},
      {"SELECT * FROM T WHERE A 5", -1522, "Expecting relation operator found : 5."},
      {"SELECT * FROM T WHERE A", -1522, "Expecting relation operator found : end of line."},
      {"SELECT * FROM T WHERE A = 1 B = 2", -1523, "Expecting AND or OR found : B."},
      {"DELETE FROM", -1524, "Expecting column name found : end of line."},
      {"SELECT A, FROM T", -1530, "Invalid use of reserved word FROM."},
      {"SELECT A, ? FROM T", -1524, "Expecting column name found : ?."},
      {"SELECT * FROM T ORDER BY", -1524, "Expecting column name found : end of line."},
      {"CREATE INDEX ON T (A)", -1526, "Expecting index name found : ON."},
      {"INSERT INTO", -1525, "Expecting table name found : end of line."},
      {"UPDATE 'T' SET A = 1", -1525, "Expecting table name found : 'T'."},
      {"DELETE FROM SELECT", -1525, "Expecting table name found : SELECT."},
      {"DROP TABLE TABLE", -1525, "Expecting table name found : TABLE."},
      {"CREATE INDEX I ON INDEX (A)", -1525, "Expecting table name found : INDEX."},
      {"INSERT INTO NULL VALUES (1)", -1530, "Invalid use of reserved word NULL."},
      {"DROP INDEX TABLE", -1526, "Expecting index name found : TABLE."},
      {"PACK TABLE SELECT", -1530, "Invalid use of reserved word SELECT."},
      {"CREATE TABLE T (A CHAR(1.5))", -1527, "Invalid NUMERIC constant : 1.5."},
      {"INSERT INTO T VALUES (1x)", -1527, "Invalid NUMERIC constant : 1X."},
      {"SELECT * FROM T WHERE A = 1 , B", -1528, "Expecting ORDER found : ,."},
      {"DELETE FROM T WHERE", -1529, "Expecting search condition for WHERE clause."},
      {"SELECT NULL FROM T", -1530, "Invalid use of reserved word NULL."},
      {"UPDATE T SET WHERE = 1", -1530, "Invalid use of reserved word WHERE."},
  };
  for (const ErrCase& c : cases) {
    // The code and the text are global and outlive a statement. Clearing both keeps a row from
    // passing on what the row before it left behind.
    sql_code = 0;
    sv_clear_error_text();
    SqlStatement* st = sql_parse_text(c.sql);
    EXPECT_EQ(st, nullptr) << c.sql;
    // Freeing null is allowed, so callers can free the result without testing it first.
    sql_free_statement(st);
    EXPECT_EQ(sql_code, c.code) << c.sql;
    // The word appears as the lexer returned it, in upper case unless quoted: "1x" is reported as
    // 1X. Where no word was left the text says "end of line".
    EXPECT_STREQ(sv_error_text(), c.text) << c.sql;
  }
}

// These messages have no place for a word, so the one passed in must not show up in the text.
TEST(SqlParse, TextsWithoutAWord) {
  const ErrCase cases[] = {
      {nullptr, -1100, "Memory allocation failure."},
      {nullptr, -1101, "Error in evaluation where clause."},
      {nullptr, -1102, "Where clause is too large."},
      {nullptr, -1507, "Table name is not specified."},
  };
  for (const ErrCase& c : cases) {
    sql_error_text(c.code, "ignored");
    EXPECT_STREQ(sv_error_text(), c.text) << c.code;
  }
  sql_error_text(-1599, "X");  // no row: the text stays
  EXPECT_STREQ(sv_error_text(), "Table name is not specified.");
  SqlToken* t = sql_token_alloc("WORD");
  // sql_token_error takes no code as an argument. It reads sql_code, so that has to be set before
  // the call.
  sql_code = SQLERR_SYNTAX;
  sql_token_error(t);
  EXPECT_STREQ(sv_error_text(), "Invalid SQL syntax at word WORD.");
  // sql_code still holds the syntax error here; a null token only changes the word to "end of
  // line".
  sql_token_error(nullptr);
  EXPECT_STREQ(sv_error_text(), "Invalid SQL syntax at word end of line.");
  sql_token_free(t);
}

// A null result alone does not mean an error. An empty statement returns null and touches neither
// the code nor the text, so a caller must clear sql_code beforehand to tell the two apart.
TEST(SqlParse, EmptyStatementLeavesTheCode) {
  // In the third text the ';' stands where the first word would start, so the statement is empty
  // and the SELECT behind it is not read.
  for (const char* sql : {"", "   ", " ; SELECT * FROM T"}) {
    sql_code = -1234;
    sv_clear_error_text();
    EXPECT_EQ(sql_parse_text(sql), nullptr);
    EXPECT_EQ(sql_code, -1234);
    EXPECT_STREQ(sv_error_text(), "");
  }
}

TEST(SqlParse, CallersTextIsNeverChanged) {
  // A constant text (read-only memory) parses without a write to it.
  static const char kText[] = "INSERT INTO T (A) VALUES (\"x\") ;";
  // sql_parse_text scans a copy. Without it, the change of the double quotes and the terminator
  // written over the ';' would hit constant memory.
  SqlStatement* st = sql_parse_text(kText);
  ASSERT_NE(st, nullptr);
  EXPECT_STREQ(kText, "INSERT INTO T (A) VALUES (\"x\") ;");
  sql_free_statement(st);
  // The entries themselves keep the lexer's effects on the text they get.
  char text[] = "SELECT * FROM T WHERE A = \"x\" ; X";
  st = sql_parse_statement(text);
  ASSERT_NE(st, nullptr);
  // Two changes show: the double quotes are now single, and the ';' has become the terminator. The
  // blank before it remains, and " X" is cut off from the string though its bytes are still in the
  // array.
  EXPECT_STREQ(text, "SELECT * FROM T WHERE A = 'x' ");
  sql_free_statement(st);
}

// The counts of 130 outputs, 80 parameters and 60 created columns are meant to exceed what the
// scratch area holds at first. Checking the first and last names shows that growing it neither
// loses nor shifts entries.
TEST(SqlParse, ManyColumnsGrowTheScratchArea) {
  std::string sql = "SELECT ";
  for (int i = 0; i < 130; i++) sql += (i ? ", C" : "C") + std::to_string(i);
  sql += " FROM T WHERE ";
  for (int i = 0; i < 80; i++) sql += (i ? " AND P" : "P") + std::to_string(i) + " = ?";
  SqlStatement* st = sql_parse_text(sql.c_str());
  ASSERT_NE(st, nullptr);
  // Outputs and parameters are collected in the same parse but counted apart: the select list
  // gives 130, the markers in WHERE give 80.
  ASSERT_EQ(st->outputs->column_count, 130);
  EXPECT_STREQ(st->outputs->columns[0].name, "C0");
  EXPECT_STREQ(st->outputs->columns[129].name, "C129");
  // Each marker takes the name of the column it is compared with, so the last one, in "P79 = ?",
  // is named P79.
  ASSERT_EQ(st->parameters->column_count, 80);
  EXPECT_STREQ(st->parameters->columns[79].name, "P79");
  sql_free_statement(st);

  std::string create = "CREATE TABLE T (";
  for (int i = 0; i < 60; i++) create += (i ? ", F" : "F") + std::to_string(i) + " CHAR(4)";
  create += ")";
  st = sql_parse_text(create.c_str());
  ASSERT_NE(st, nullptr);
  // CREATE TABLE has no markers; its column definitions are stored in the parameters area, with
  // the length from CHAR(4) in declared_length.
  ASSERT_EQ(st->parameters->column_count, 60);
  EXPECT_STREQ(st->parameters->columns[59].name, "F59");
  EXPECT_EQ(st->parameters->columns[59].declared_length, 4);
  sql_free_statement(st);
  // A later statement sees no columns left over from an earlier one.
  EXPECT_EQ(parse("SELECT A FROM T"), "260 T | A | - | 0 | - | - | -");
}

TEST(SqlParse, ListOperations) {
  SqlListNode* list = nullptr;
  // The last argument picks the end: 0 appends, so B and C keep their order, and 1 puts A in
  // front. The head can change, so the returned pointer must replace the old one.
  for (const char* w : {"B", "C"}) list = sql_list_add(list, sql_token_alloc(w), 0);
  list = sql_list_add(list, sql_token_alloc("A"), 1);
  EXPECT_EQ(sqlt::tokens_text(list), "A,B,C");
  EXPECT_EQ(sql_list_length(list), 3);
  void* item = nullptr;
  // Popping unlinks the head and passes its item to the caller, who then has to free the token.
  list = sql_list_pop(list, &item);
  EXPECT_STREQ(static_cast<SqlToken*>(item)->text, "A");
  sql_token_free(static_cast<SqlToken*>(item));
  // This drops the head, now B, without handing out its item, and returns the rest of the list.
  list = sql_list_free_node(list);
  EXPECT_EQ(sqlt::tokens_text(list), "C");
  sql_list_free(list);
  // Null is an empty list or no statement for these functions, so cleanup code needs no test
  // before calling them.
  sql_list_free(nullptr);
  sql_free_statement(nullptr);
}

}  // namespace
