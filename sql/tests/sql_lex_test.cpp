// Lexer, token table and expect family.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sql/sql_lex.h"

namespace {

// All words of a text as "TEXT/token" joined by blanks.
std::string words(const std::string& text) {
  // The lexer writes into the text it scans, so it gets a writable copy with its own terminator
  // and never the caller's string.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  char* scan = buf.data();
  std::string out;
  // sql_first_token starts a statement and restarts the word counter; sql_next_token goes on from
  // there. The record they return belongs to the lexer and is reused, so the text is copied into
  // out at once and nothing is freed here.
  for (SqlToken* t = sql_first_token(&scan); t; t = sql_next_token(&scan)) {
    if (!out.empty()) out += " ";
    out += std::string(t->text) + "/" + std::to_string(t->token);
  }
  return out;
}

// An empty words string means that the very first call already found the end of the statement.
struct LexCase {
  const char* text;
  const char* words;
};

// The rows fix where a word ends. A ';' ends the statement only where a word would start: "T ;
// DROP X" stops after T, but "T;" and "a;b" keep it inside the word. Relation signs join only
// without a blank, so "<=" is 171 while "= <" gives 173 and 170; pairs such as "<<" come out as
// plain 500. A word that starts with a digit is 192 even when malformed ("5ABC", "1.2.3"), because
// the form of a number is checked separately. A tab does not separate words.
TEST(SqlLex, TokenTable) {
  const LexCase cases[] = {
      {"SELECT a FROM T ; DROP X", "SELECT/260 A/500 FROM/150 T/500"},
      {"SELECT * FROM T;", "SELECT/260 */34 FROM/150 T;/500"},
      {"a;b c", "A;B/500 C/500"},
      {";SELECT", ""},
      {"(;A", "(/32"},
      {"A<=5", "A/500 <=/171 5/192"},
      {"A = <5", "A/500 =/173 </170 5/192"},
      {"a<>b>=c>d<e", "A/500 <>/172 B/500 >=/175 C/500 >/174 D/500 </170 E/500"},
      {"x<<y x><y x>>y", "X/500 <</500 Y/500 X/500 ></500 Y/500 X/500 >>/500 Y/500"},
      {"f(?,*)+-/=", "F/500 (/32 ?/190 ,/30 */34 )/33 +/400 -/401 //402 =/173"},
      {"select Select sElEcT", "SELECT/260 SELECT/260 SELECT/260"},
      {"DESCENDING ASCENDING desc asc", "DESCENDING/92 ASCENDING/93 DESC/92 ASC/93"},
      {"int integer smallint float char character varchar date",
       "INT/380 INTEGER/380 SMALLINT/381 FLOAT/382 CHAR/383 CHARACTER/383 "
       "VARCHAR/383 DATE/384"},
      {"dec decimal number numeric", "DEC/385 DECIMAL/385 NUMBER/385 NUMERIC/385"},
      {"5abc .5 -5 1.2.3", "5ABC/192 .5/192 -/401 5/192 1.2.3/192"},
      {"'abc' xyz 'Mixed Case'", "'abc'/191 XYZ/500 'Mixed Case'/191"},
      {"\"it's\" x", "'it's'/191 X/500"},
      {"a'b'", "A/500 'b'/191"},
      {"'unclosed rest", "'unclosed rest/191"},
      {"tab\there a.b_c", "TAB\tHERE/500 A.B_C/500"},
      {"NULL is not Like pack log", "NULL/193 IS/176 NOT/42 LIKE/415 PACK/500 LOG/500"},
      {"", ""},
      {"    ", ""},
  };
  for (const LexCase& c : cases) EXPECT_EQ(words(c.text), c.words) << c.text;
}

TEST(SqlLex, TextChangedInPlace) {
  // This must be a writable array, since the scan changes it. For the offsets checked below: the
  // double quotes stand at 0 and 5, the ';' at 9 and the y at 11.
  char text[] = "\"it's\" x ; y";
  char* scan = text;
  SqlToken* t = sql_next_token(&scan);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->text, "'it's'");
  EXPECT_EQ(t->token, 191);
  EXPECT_EQ(t->group, 802);
  // The enclosing double quotes become single ones in the scanned text too, not just in the token.
  // The apostrophe at offset 3 does not end the literal, because only the kind of quote that
  // opened it can close it.
  EXPECT_EQ(text[0], '\'');
  EXPECT_EQ(text[5], '\'');
  EXPECT_STREQ(sql_next_token(&scan)->text, "X");
  // The ';' gives null just like the end of the text. The terminator written over it makes this
  // lasting: a further call stops at the same place and y is never read.
  EXPECT_EQ(sql_next_token(&scan), nullptr);
  EXPECT_EQ(text[9], '\0');  // the ';' became the end of the statement
  EXPECT_EQ(sql_next_token(&scan), nullptr);
  EXPECT_EQ(*scan, '\0');
  // Once the end is reached the last word is null, not the X read before it.
  EXPECT_EQ(sql_last_word(), nullptr);
}

TEST(SqlLex, LongWordIsCut) {
  std::string text(300, 'a');
  text += " next";
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  char* scan = buf.data();
  SqlToken* t = sql_next_token(&scan);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t->text), std::string(256, 'A'));
  // Only the token's text is cut to 256 characters. The scan still passes the whole word of 300,
  // so the other 44 letters do not come back as a second word.
  EXPECT_EQ(scan, buf.data() + 300);
  // sql_take_token hands out a record that the caller owns and has to free, unlike the one from
  // sql_next_token above.
  SqlToken* own = sql_take_token(&scan);
  ASSERT_NE(own, nullptr);
  EXPECT_STREQ(own->text, "NEXT");
  sql_token_free(own);

  // A quoted literal of 300 characters is cut the same way.
  std::string lit = "'" + std::string(300, 'q') + "'";
  std::vector<char> b2(lit.begin(), lit.end());
  b2.push_back('\0');
  scan = b2.data();
  t = sql_next_token(&scan);
  ASSERT_NE(t, nullptr);
  // The literal is 302 characters long with its quotes, so the cut text has lost its closing
  // quote. Code that strips quotes from a token cannot count on finding the second one.
  EXPECT_EQ(strlen(t->text), 256u);
  EXPECT_EQ(*scan, '\0');
}

TEST(SqlLex, PeekTakeAndWordCounter) {
  char text[] = "  select Name";
  char* scan = text;
  SqlToken* p = sql_peek_token(&scan);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->token, 260);
  EXPECT_EQ(scan, text + 2);  // after the blanks, at the word
  SqlToken* f = sql_first_token(&scan);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->text, "SELECT");
  // The peek before it did not count, and words read by earlier tests are forgotten, because
  // sql_first_token starts the count again.
  EXPECT_EQ(sql_word_count(), 1);
  sql_peek_token(&scan);
  EXPECT_EQ(sql_word_count(), 1);
  SqlToken* w = sql_next_word(&scan);  // as written, not classified
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(w->text, "Name");
  EXPECT_EQ(w->token, 500);
  EXPECT_EQ(w->group, 800);
  EXPECT_EQ(sql_word_count(), 2);

  // Even a word of the table keeps its case and gets 500 from sql_next_word, so a caller that
  // needs the keyword must use another entry.
  char kw[] = "select";
  scan = kw;
  w = sql_next_word(&scan);
  EXPECT_STREQ(w->text, "select");
  EXPECT_EQ(w->token, 500);
}

// The table must stay in strictly ascending strcmp order, which also rules out duplicates. A new
// word has to go in at its sorted place.
TEST(SqlLex, KeywordsAndGroups) {
  for (int i = 0; i < SQL_KEYWORD_COUNT; i++) {
    EXPECT_EQ(sql_find_keyword(sql_keywords[i].word), sql_keywords[i].token)
        << sql_keywords[i].word;
    if (i) {
      EXPECT_LT(strcmp(sql_keywords[i - 1].word, sql_keywords[i].word), 0);
    }
  }
  // 0 means not found. LOG is accepted as the start of a statement by the parser although it is no
  // keyword, so it stays usable as an ordinary name.
  EXPECT_EQ(sql_find_keyword("LOG"), 0);
  EXPECT_EQ(sql_find_keyword(""), 0);
  // The pairs probe the edges of the token ranges. Groups do not simply follow the numbers: 268 is
  // in 805 but 269 in 803, and 193 shares 802 with the quoted literals. A token outside the
  // ranges, such as 0, 273 or 501, gives -1.
  const int groups[][2] = {{500, 800}, {190, 801}, {191, 802}, {193, 802},
                           {269, 803}, {272, 803}, {380, 804}, {385, 804},
                           {260, 805}, {268, 805}, {170, 806}, {177, 806},
                           {150, 807}, {152, 807}, {140, 808}, {100, 809},
                           {102, 809}, {90, 810},  {93, 810},  {80, 811},
                           {60, 812},  {61, 812},  {40, 813},  {44, 813},
                           {20, 814},  {30, 815},  {34, 815},  {400, 816},
                           {499, 816}, {0, -1},    {501, -1},  {273, -1}};
  for (const auto& g : groups) EXPECT_EQ(sql_token_group(g[0]), g[1]) << g[0];
}

TEST(SqlLex, OwnRecords) {
  SqlToken* a = sql_token_alloc("abc");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->token, 0);
  EXPECT_EQ(a->group, 0);
  EXPECT_EQ(a->aux, 0xFFFF);
  a->token = 192;
  a->aux = 7;
  // The copy has its own text, so the two records can be freed in either order.
  SqlToken* d = sql_token_dup(a);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->text, a->text);
  EXPECT_STREQ(d->text, "abc");
  EXPECT_EQ(d->token, 192);
  EXPECT_EQ(d->aux, 7);
  EXPECT_EQ(sql_token_dup(nullptr), nullptr);
  sql_token_free(a);
  sql_token_free(d);
  sql_token_free(nullptr);
  char text[] = "x";
  char* scan = text;
  // Because freeing the shared record does nothing, callers may pass whatever token they were
  // handed to sql_token_free without knowing its origin.
  sql_token_free(sql_next_token(&scan));  // the shared buffer is ignored
  scan = text;
  EXPECT_STREQ(sql_peek_token(&scan)->text, "X");
}

// The integer form refuses a point; the value form takes any number of them, so "1..5." passes. An
// empty text passes too, so a caller that needs digits must check for that itself.
TEST(SqlLex, CheckNumber) {
  struct {
    const char* text;
    int form;
    int rc;
  } cases[] = {{"123", SQL_NUM_INTEGER, 0},  {"1.5", SQL_NUM_INTEGER, -1},
               {"1.5", SQL_NUM_VALUE, 0},    {"1..5.", SQL_NUM_VALUE, 0},
               {"5ABC", SQL_NUM_VALUE, -1},  {"", SQL_NUM_INTEGER, 0}};
  for (const auto& c : cases) {
    sql_code = 0;
    EXPECT_EQ(sql_check_number(c.text, c.form), c.rc) << c.text;
    EXPECT_EQ(sql_code, c.rc ? SQLERR_INVNUMBER : 0) << c.text;
  }
}

using ExpectFn = int (*)(char**, SqlToken**);

TEST(SqlLex, ExpectFamily) {
  struct {
    ExpectFn fn;
    const char* text;
    int32_t code;  // 0: accepted
  } cases[] = {
      {sql_expect_and, "and", 0},           {sql_expect_and, "or", -1511},
      {sql_expect_and, "", -1511},          {sql_expect_by, "BY", 0},
      {sql_expect_by, "x", -1515},          {sql_expect_close_paren, ")", 0},
      {sql_expect_close_paren, "(", -1503}, {sql_expect_comma, ",", 0},
      {sql_expect_comma, ".", -1506},       {sql_expect_data_type, "varchar", 0},
      {sql_expect_data_type, "blob", -1508}, {sql_expect_equal, "=", 0},
      {sql_expect_equal, "<=", -1517},      {sql_expect_from, "from", 0},
      {sql_expect_from, "into", -1514},     {sql_expect_null, "null", 0},
      {sql_expect_null, "'null'", -1512},   {sql_expect_number, "42", 0},
      {sql_expect_number, "4.2", -1527},    {sql_expect_number, "x", -1509},
      {sql_expect_number, "", -1509},       {sql_expect_on, "on", 0},
      {sql_expect_on, "of", -1504},         {sql_expect_open_paren, "(", 0},
      {sql_expect_open_paren, "x", -1505},  {sql_expect_order, "order", 0},
      {sql_expect_order, "group", -1528},   {sql_expect_set, "set", 0},
      {sql_expect_set, "", -1516},          {sql_expect_where, "where", 0},
      {sql_expect_where, "wher", -1513},
  };
  for (const auto& c : cases) {
    std::string s = c.text;
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    char* scan = buf.data();
    // The invalid start value shows that the function itself stores null when no word is left, as
    // the empty rows require.
    SqlToken* out = reinterpret_cast<SqlToken*>(1);
    sql_code = -1;  // every member clears it first
    EXPECT_EQ(c.fn(&scan, &out), c.code ? -1 : 0) << c.text;
    EXPECT_EQ(sql_code, c.code) << c.text;
    if (*c.text) {
      ASSERT_NE(out, nullptr) << c.text;  // the word taken, for the error text
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
}

// A name refuses symbols, literals and numbers with -1524 but reserved words with -1530. For a
// value, a sign is joined to a following number even across a blank ("+ 1.5" gives "+1.5") and
// dropped before a literal, ? or NULL. A second sign is refused.
TEST(SqlLex, ExpectNameAndValue) {
  struct {
    bool value;  // sql_expect_value, else sql_expect_name
    const char* text;
    int32_t code;
    const char* out;  // text handed out
  } cases[] = {
      {false, "col", 0, "COL"},          {false, "T.col", 0, "T.COL"},
      {false, "", -1524, nullptr},       {false, "?", -1524, "?"},
      {false, "'x'", -1524, "'x'"},      {false, "5", -1524, "5"},
      {false, ",", -1524, ","},          {false, "-", -1524, "-"},
      {false, "/", -1524, "/"},          {false, "null", -1530, "NULL"},
      {false, "select", -1530, "SELECT"}, {false, "like", -1530, "LIKE"},
      {true, "?", 0, "?"},               {true, "'a b'", 0, "'a b'"},
      {true, "-5", 0, "-5"},             {true, "+ 1.5", 0, "+1.5"},
      {true, "- 'X'", 0, "'X'"},         {true, "-?", 0, "?"},
      {true, "- null", 0, "NULL"},       {true, "5x", -1527, "5X"},
      {true, "like", -1501, "LIKE"},     {true, "/", -1501, "/"},
      {true, "- -5", -1501, "-"},        {true, "abc", -1510, "ABC"},
      {true, "", -1510, nullptr},        {true, "-", -1510, nullptr},
  };
  // Both ways of returning the token, the shared record and one of its own, must give the same
  // results.
  for (bool shared : {true, false}) {
    for (const auto& c : cases) {
      std::string s = c.text;
      std::vector<char> buf(s.begin(), s.end());
      buf.push_back('\0');
      char* scan = buf.data();
      SqlToken* out = nullptr;
      const int rc = c.value ? sql_expect_value(&scan, &out, shared)
                             : sql_expect_name(&scan, &out, shared);
      EXPECT_EQ(rc, c.code ? -1 : 0) << c.text;
      // sql_code is not reset between rows, so an accepted row that follows a refused one also
      // proves that the functions clear it.
      EXPECT_EQ(sql_code, c.code) << c.text;
      if (c.out) {
        ASSERT_NE(out, nullptr) << c.text;
        EXPECT_STREQ(out->text, c.out);
      } else {
        EXPECT_EQ(out, nullptr) << c.text;
      }
      sql_token_free(out);
    }
  }
}

// The sign and 256 digits make 257 characters, one over the limit. The sign is kept and the last
// digit goes, which leaves 255 digits.
TEST(SqlLex, SignedNumberStaysWithinTheWordLimit) {
  std::string s = "-" + std::string(256, '9');
  std::vector<char> buf(s.begin(), s.end());
  buf.push_back('\0');
  char* scan = buf.data();
  SqlToken* out = nullptr;
  ASSERT_EQ(sql_expect_value(&scan, &out, true), 0);
  EXPECT_EQ(strlen(out->text), 256u);
  EXPECT_EQ(out->text[0], '-');
}

}  // namespace
