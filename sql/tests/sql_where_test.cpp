// Where-clause parser: postfix lists, parameter naming and clause errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sql/sql_parse.h"
#include "sql/tests/sql_render.h"

namespace {

// One row drives one parse. The list field serves both outcomes, since a failure is compared as
// the decimal text of sql_code and a success as the rendered list.
struct WhereCase {
  const char* clause;  // text after WHERE
  int code;            // statement code the clause belongs to
  int result;          // number of '?' values, or -1
  const char* list;    // postfix list, or the SQL code on failure
};

// Operators wait on a stack until one of lower rank or the end releases them. In "A = 1 OR B = 2
// AND C = 3" the AND outranks the waiting OR, so it comes out first: A=1,B=2,C=3,AND,OR.
TEST(SqlWhere, PostfixLists) {
  const WhereCase cases[] = {
      {"NOT A = 1 OR B = 2", 260, 0, "A=1,NOT,B=2,OR"},
      {"A = 1 OR B = 2 AND C = 3", 260, 0, "A=1,B=2,C=3,AND,OR"},
      {"A = 1 AND B = 2 OR C = 3", 260, 0, "A=1,B=2,AND,C=3,OR"},
      {"A = 1 AND B = 2 AND C = 3", 260, 0, "A=1,B=2,AND,C=3,AND"},
      {"(A = 1 OR B = 2) AND C = 3", 260, 0, "A=1,B=2,OR,C=3,AND"},
      {"NOT (A = 1 OR B = 2)", 260, 0, "A=1,B=2,OR,NOT"},
      {"X = ? AND Y BETWEEN ? AND ?", 260, 3, "X=?#0,Y>=?#1,AND,Y<=?#2,AND"},
      {"Y BETWEEN -1 AND 'z' OR Z = 2", 261, 0, "Y>=-1,Y<='z',AND,Z=2,OR"},
      // NOT negates the whole BETWEEN, not only its first half.
      {"NOT A BETWEEN 1 AND 5", 260, 0, "A>=1,A<=5,AND,NOT"},
      {"NOT A BETWEEN 1 AND 5 AND C = 2", 261, 0, "A>=1,A<=5,AND,NOT,C=2,AND"},
      {"X = 1 OR NOT Y BETWEEN ? AND ? AND Z = ?", 260, 3,
       "X=1,Y>=?#0,Y<=?#1,AND,NOT,Z=?#2,AND,OR"},
      {"A BETWEEN 1 AND 5 AND NOT B BETWEEN 2 AND 3", 263, 0,
       "A>=1,A<=5,AND,B>=2,B<=3,AND,NOT,AND"},
      {"NOT (A BETWEEN 1 AND 5)", 260, 0, "A>=1,A<=5,AND,NOT"},
      {"NOT (NOT A BETWEEN 1 AND 5 OR B = 2)", 260, 0, "A>=1,A<=5,AND,NOT,B=2,OR,NOT"},
      {"A = 1 AND NOT (B = 2 OR C = 3) OR D = 4", 260, 0, "A=1,B=2,C=3,OR,NOT,AND,D=4,OR"},
      {"(NOT (A = 1) OR B = 2) AND NOT (C = 3 AND D = 4)", 260, 0,
       "A=1,NOT,B=2,OR,C=3,D=4,AND,NOT,AND"},
      {"A IS NOT NULL", 263, 0, "A IS NOT NULL"},
      {"A IS NULL AND B <> NULL", 263, 0, "A IS NULL,B<>NULL,AND"},
      {"A = -5", 260, 0, "A=-5"},
      {"A = - 'X'", 260, 0, "A='X'"},
      {"A<=5", 260, 0, "A<=5"},
      {"A = < 5", 260, -1, "-1510"},
      {"t.A >= ? and B < ?", 260, 2, "T.A>=?#0,B<?#1,AND"},
      {"(A = 1", 260, 0, "A=1,("},
      {"A = 1 ORDER BY A", 260, 0, "A=1"},
      {"A = 1 ORDER", 261, -1, "-1502"},
      {"A = 1 ?", 263, -1, "-1502"},
      {"((A = 1))", 260, -1, "-1523"},
      {"(A = 1 OR NOT (B = 2))", 260, -1, "-1523"},
      {"A = 1 B = 2", 260, -1, "-1523"},
      {"A = 1 )", 260, -1, "-1523"},
      {"(A = 1) (B = 2)", 260, -1, "-1523"},
      {"() A = 1", 260, -1, "-1500"},
      {"NOT NOT A = 1", 260, -1, "-1500"},
      {"A = 1 AND OR B = 2", 260, -1, "-1500"},
      {"A = 1 NOT AND B = 2", 260, -1, "-1500"},
      {"A LIKE 'X'", 260, -1, "-1501"},
      {"A = 1 AND B IN (1)", 260, -1, "-1501"},
      {"COUNT = 1", 260, -1, "-1501"},
      {"A =", 260, -1, "-1510"},
      {"A = 1 AND", 260, -1, "-1524"},
      {"NOT", 261, -1, "-1524"},
      {"(", 260, -1, "-1503"},
      {"", 260, -1, "-1529"},
      {"ORDER BY A", 260, -1, "-1529"},
      {"A", 260, -1, "-1522"},
      {"A B", 260, -1, "-1522"},
      {"A BETWEEN 1", 260, -1, "-1511"},
  };
  for (const WhereCase& c : cases) {
    std::string s = c.clause;
    // The parser takes a char**, so each literal is copied into a writable buffer with its own
    // terminator; the empty clause becomes a single NUL.
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    char* scan = buf.data();
    // A non-null marker that is never dereferenced: the null check after a failure passes only if
    // the parser itself cleared the pointer.
    SqlListNode* list = reinterpret_cast<SqlListNode*>(1);
    // sql_code is global, so a code left by an earlier row could otherwise satisfy this row's
    // check.
    sql_code = 0;
    const int n = sql_parse_where(&scan, &list, c.code);
    EXPECT_EQ(n, c.result) << c.clause;
    if (n < 0) {
      EXPECT_EQ(list, nullptr) << c.clause;
      EXPECT_EQ(std::to_string(sql_code), c.list) << c.clause;
    } else {
      // A clause without '?' gets no area, so these rows also run the naming and the freeing with
      // null.
      SvDescArea* params = n ? sv_alloc_da(static_cast<int16_t>(n)) : nullptr;
      // Naming must come before rendering, because it gives each '?' the number that where_text
      // prints after '#'.
      sql_name_where_params(params, list, 0);
      EXPECT_EQ(sqlt::where_text(list), c.list) << c.clause;
      sv_free_da(params);
    }
    // After a failure null is passed, so a marker left in place is not freed as a list.
    sql_list_free(n < 0 ? nullptr : list);
  }
}

// Numbering starts at 2, so the two '?' take columns 2 and 3 and the literal 5 takes none. The
// column name loses its "Q." qualifier and is cut to 11 characters in the area, while the list
// keeps it whole.
TEST(SqlWhere, ParametersNamedFromAGivenNumber) {
  char text[] = "q.LONGCOLUMNNAME = ? AND B = 1 OR C BETWEEN ? AND 5";
  char* scan = text;
  SqlListNode* list = nullptr;
  ASSERT_EQ(sql_parse_where(&scan, &list, 263), 2);
  SvDescArea* params = sv_alloc_da(4);
  // Marks a column below the starting number, to show that naming leaves it alone.
  strcpy(params->columns[0].name, "SETCOL");
  sql_name_where_params(params, list, 2);
  EXPECT_STREQ(params->columns[0].name, "SETCOL");
  EXPECT_STREQ(params->columns[2].name, "LONGCOLUMNN");
  EXPECT_STREQ(params->columns[3].name, "C");
  EXPECT_EQ(sqlt::where_text(list), "Q.LONGCOLUMNNAME=?#2,B=1,AND,C>=?#3,C<=5,AND,OR");
  // The area's size bounds the naming.
  SvDescArea* small = sv_alloc_da(1);
  // From 0 the second '?' would need column 1, which this one-column area does not have.
  sql_name_where_params(small, list, 0);
  EXPECT_STREQ(small->columns[0].name, "LONGCOLUMNN");
  sql_name_where_params(nullptr, list, 0);
  sv_free_da(small);
  sv_free_da(params);
  sql_list_free(list);
}

// '(' ranks 4 on arrival and 0 once stacked, so it goes on top of any operator and is then not
// released by a later one. A comparison such as 173 has no rank and gives -1.
TEST(SqlWhere, ConversionPrimitives) {
  EXPECT_EQ(sql_op_rank_incoming(32), 4);
  EXPECT_EQ(sql_op_rank_stacked(32), 0);
  EXPECT_EQ(sql_op_rank_incoming(42), 3);
  EXPECT_EQ(sql_op_rank_stacked(44), 2);
  EXPECT_EQ(sql_op_rank_incoming(43), 1);
  EXPECT_EQ(sql_op_rank_stacked(173), -1);
  SqlToken* op = sql_op_token(813, 44);
  EXPECT_EQ(op->aux, 0xFFFF);
  EXPECT_STREQ(op->text, "");
  // where_text relies on this answer to choose between casting an item to SqlCondition or to
  // SqlToken.
  EXPECT_FALSE(sql_is_relop(op));
  // The operator stack persists between calls, so it is emptied first; a '(' left on it could
  // match the ')' pushed below.
  sql_where_reset();
  SqlToken* close = sql_op_token(815, 33);
  EXPECT_EQ(sql_where_push(close), -1);  // ')' without its '('
  // A refused token still belongs to the caller, whereas the accepted AND leaves through the
  // finished list.
  sql_token_free(close);
  EXPECT_EQ(sql_where_push(op), 0);
  SqlListNode* out = sql_where_finish();
  EXPECT_EQ(sqlt::where_text(out), "AND");
  sql_where_abandon(out);
}

}  // namespace
