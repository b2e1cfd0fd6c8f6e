// SQL lexer, token table and the "expect" family.
//
// The lexer cuts one SQL statement into words, upper-cases them and
// classifies each word by a fixed table of reserved words and symbols into a
// token code and a token group. The expect family takes one word that must be
// of a given kind and records a parse error code in `sql_code` otherwise.
// The data point logger links this library on its own for its log
// statements; the rest of the SQL engine (sql/sql_parse.h) sits on top.
//
// Invariants:
// - The lexer is process-wide and not reentrant: one shared token buffer
//   (room for a 256-character word and its NUL) lives from first use to the
//   end of the process; operations that return it overwrite it at the next
//   such call, and the caller never frees it.
// - A record of its own (sql_take_token, sql_token_alloc, sql_token_dup) is
//   allocated to fit its text and belongs to the caller; sql_token_free
//   ignores none and the shared buffer, so callers may hand it either kind.
// - The statement text is changed in place: a ';' met where a word would
//   start becomes NUL (the statement ends there for good), and the opening
//   and closing quote of a quoted word become apostrophes. Callers that need
//   the unchanged text scan a copy (sql_parse_text in sql/sql_parse.h does).
// - The scan position never moves past the text's terminating NUL.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sql/sql_codes.h"

// The process-wide SQL code (0 = no error). The whole engine shares it; a
// program that links only this library (the data point logger) has it too.
extern int32_t sql_code;

// Token codes that the token table does not produce.
enum : int16_t {
  SQL_TOK_STRING = 191,   // string literal, text with both apostrophes
  SQL_TOK_NUMBER = 192,   // numeric literal
  SQL_TOK_WORD = 500,     // plain word (a name)
  SQL_TOK_ISNOTNULL = 177 // made by the where-clause parser
};

// Token codes of the token table (see sql_lex.cpp for the words).
enum : int16_t {
  SQL_TOK_FOR = 20,
  SQL_TOK_COMMA = 30,
  SQL_TOK_OPEN = 32,
  SQL_TOK_CLOSE = 33,
  SQL_TOK_STAR = 34,
  SQL_TOK_WHERE = 40,
  SQL_TOK_BETWEEN = 41,
  SQL_TOK_NOT = 42,
  SQL_TOK_OR = 43,
  SQL_TOK_AND = 44,
  SQL_TOK_VALUES = 60,
  SQL_TOK_INTO = 61,
  SQL_TOK_SET = 80,
  SQL_TOK_ORDER = 90,
  SQL_TOK_BY = 91,
  SQL_TOK_DESC = 92,
  SQL_TOK_ASC = 93,
  SQL_TOK_INDEX = 100,
  SQL_TOK_UNIQUE = 101,
  SQL_TOK_ON = 102,
  SQL_TOK_TABLE = 140,
  SQL_TOK_FROM = 150,
  SQL_TOK_CREATE = 151,
  SQL_TOK_DROP = 152,
  SQL_TOK_LT = 170,
  SQL_TOK_LE = 171,
  SQL_TOK_NE = 172,
  SQL_TOK_EQ = 173,
  SQL_TOK_GT = 174,
  SQL_TOK_GE = 175,
  SQL_TOK_IS = 176,  // also the IS NULL operator of a condition
  SQL_TOK_PARAM = 190,
  SQL_TOK_NULL = 193,
  SQL_TOK_SELECT = 260,
  SQL_TOK_UPDATE = 261,
  SQL_TOK_INSERT = 262,
  SQL_TOK_DELETE = 263,
  SQL_TOK_INT = 380,
  SQL_TOK_SMALLINT = 381,
  SQL_TOK_FLOAT = 382,
  SQL_TOK_CHAR = 383,
  SQL_TOK_DATE = 384,
  SQL_TOK_DEC = 385,
  SQL_TOK_PLUS = 400,
  SQL_TOK_MINUS = 401,
  SQL_TOK_SLASH = 402,
};

// Token groups (sql_token_group).
enum : int16_t {
  SQL_GRP_NONE = -1,
  SQL_GRP_WORD = 800,      // 500
  SQL_GRP_PARAM = 801,     // 190
  SQL_GRP_LITERAL = 802,   // 191..193
  SQL_GRP_EXTENSION = 803, // 269..272
  SQL_GRP_DATATYPE = 804,  // 380..385
  SQL_GRP_STATEMENT = 805, // 260..268
  SQL_GRP_RELOP = 806,     // 170..177
  SQL_GRP_FROM = 807,      // 150..152
  SQL_GRP_TABLE = 808,     // 140
  SQL_GRP_INDEX = 809,     // 100..102
  SQL_GRP_ORDER = 810,     // 90..93
  SQL_GRP_SET = 811,       // 80
  SQL_GRP_VALUES = 812,    // 60, 61
  SQL_GRP_WHERE = 813,     // 40..44
  SQL_GRP_FOR = 814,       // 20
  SQL_GRP_PUNCT = 815,     // 30..34
  SQL_GRP_UNSUPP = 816,    // 400..499
};

constexpr size_t SQL_WORD_MAX = 256;  // characters of a word kept in a token
constexpr uint16_t SQL_AUX_NONE = 0xFFFF;

// The token record. `text` points at the bytes that follow the header in the
// same allocation (records of their own hold exactly their text and NUL; the
// shared buffer holds SQL_WORD_MAX + 1 bytes).
struct SqlToken {
  int16_t token;  // token code
  int16_t group;  // token group of the code
  uint16_t aux;   // column, value position or parameter number; 0xFFFF unset
  char* text;     // NUL-terminated word
};

struct SqlKeyword {
  const char* word;
  int16_t token;
};

// The token table: 75 rows in ascending byte order of the word.
constexpr int SQL_KEYWORD_COUNT = 75;
extern const SqlKeyword sql_keywords[SQL_KEYWORD_COUNT];

int16_t sql_token_group(int token);
// Binary search of the token table; the token code, or 0 when not found.
int16_t sql_find_keyword(const char* word);

// The core of the lexer: take (true) or peek (false); a record of its own
// (true) or the shared buffer (false); upper-cased (true) or as written;
// classified (true) or a plain word (500, group 800). No token at the end of
// the statement (or when memory is short).
SqlToken* sql_read_token(char** scan, bool take, bool own, bool upper,
                         bool classify);
SqlToken* sql_next_token(char** scan);   // take, shared, upper, classified
SqlToken* sql_peek_token(char** scan);   // peek, shared, upper, classified
SqlToken* sql_take_token(char** scan);   // take, own, upper, classified
SqlToken* sql_next_word(char** scan);    // take, shared, as written, plain
SqlToken* sql_first_token(char** scan);  // word counter 0, then next_token

SqlToken* sql_token_alloc(const char* text);  // token 0, group 0, aux 0xFFFF
SqlToken* sql_token_dup(const SqlToken* tok);
void sql_token_free(SqlToken* tok);

// The text of the last word the lexer scanned, or none when that scan found
// no word (end of the statement). Parse error texts name this word.
const char* sql_last_word();
// Words taken since sql_first_token.
int32_t sql_word_count();

// sql_check_number forms.
enum : int { SQL_NUM_INTEGER = 0, SQL_NUM_VALUE = 1 };
// 0 when every character is a digit (integer form) or a digit or a point
// (value form); else -1 with sql_code SQLERR_INVNUMBER.
int sql_check_number(const char* text, int form);

// The expect family: each clears sql_code, takes one word, stores it (or
// none) in *out in every case, sets its code when the word is missing or of
// another kind, and returns -1 when sql_code is not 0, else 0.
int sql_expect_and(char** scan, SqlToken** out);
int sql_expect_by(char** scan, SqlToken** out);
int sql_expect_close_paren(char** scan, SqlToken** out);
int sql_expect_comma(char** scan, SqlToken** out);
int sql_expect_data_type(char** scan, SqlToken** out);
int sql_expect_equal(char** scan, SqlToken** out);
int sql_expect_from(char** scan, SqlToken** out);
int sql_expect_null(char** scan, SqlToken** out);
int sql_expect_number(char** scan, SqlToken** out);
int sql_expect_on(char** scan, SqlToken** out);
int sql_expect_open_paren(char** scan, SqlToken** out);
int sql_expect_order(char** scan, SqlToken** out);
int sql_expect_set(char** scan, SqlToken** out);
int sql_expect_where(char** scan, SqlToken** out);

// A name: 0 for a plain word; -1 with SQLERR_EXPCOLNAME for no word, '?', a
// literal, punctuation or + - /; -1 with SQLERR_RESERVED for NULL or another
// reserved word. With `shared` false a successful name is handed out as a
// record of its own (none and -1, without a code, when the copy fails).
int sql_expect_name(char** scan, SqlToken** out, bool shared);
// A value: an optional sign word, then '?', a string literal, a numeric literal
// (value form, the sign put in front of it) or NULL. SQLERR_INVNUMBER for a bad
// number, SQLERR_UNSUPP for an unsupported word, SQLERR_EXPPARAM otherwise.
int sql_expect_value(char** scan, SqlToken** out, bool shared);
