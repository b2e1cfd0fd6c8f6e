// SQL parser: statement records and where-clause postfix lists.
//
// A statement text becomes an SqlStatement for the executor: the statement
// code, the table, the select-list columns, the parameters ('?') with the
// columns they belong to, the literal values of INSERT and UPDATE, the where
// clause as a postfix list, the ORDER BY list and the column definitions of
// CREATE TABLE and CREATE INDEX. A failed parse yields no record, a parse
// error code in sql_code and one error text naming the word at which the
// parse stopped ("end of line" when there was none).
//
// Invariants:
// - Single-threaded: the lexer's shared buffer, the scratch area of
//   descriptor columns, the where conversion lists and the SQL code are
//   process-wide.
// - Every token and condition in a statement's lists is a record of its own;
//   sql_free_statement frees them all.
// - A column name stored in a descriptor column is the part of the written
//   name after its first '.', cut to 11 characters; a table name is cut to
//   32 characters.
#pragma once

#include <cstdint>

#include "sql/sql_lex.h"
#include "sql/sv.h"

// Statement codes (also the keys of the executor's dispatch table).
enum : int32_t {
  SQL_STMT_SELECT = 260,
  SQL_STMT_UPDATE = 261,
  SQL_STMT_INSERT = 262,
  SQL_STMT_DELETE = 263,
  SQL_STMT_DROP_TABLE = 264,
  SQL_STMT_DROP_INDEX = 265,
  SQL_STMT_CREATE_TABLE = 266,
  SQL_STMT_CREATE_INDEX = 267,
  SQL_STMT_CREATE_UNIQUE_INDEX = 268,
  SQL_STMT_LOG = 269,
  SQL_STMT_PACK = 271,
  SQL_STMT_PURGE = 272,
};

constexpr size_t SQL_TABLE_MAX = 32;  // characters of a table name

// A list node; items are SqlToken records or SqlCondition records, told
// apart by their first i16 (170..177 is a condition, sql_is_relop).
struct SqlListNode {
  void* item;
  SqlListNode* next;
};

// One comparison of a where list.
struct SqlCondition {
  int16_t op;          // 170 < 171 <= 172 <> 173 = 174 > 175 >= 176 IS NULL
                       // 177 IS NOT NULL
  SqlToken* column;    // column name as written; aux: table column number
  SqlToken* value;     // '?' (aux: parameter number), string, number or
                       // NULL (IS [NOT] NULL: a NULL token without text)
  // A literal value compared with a number column, read once when the
  // statement is prepared (sv_read_where_literal): 0 not read, 1 a number
  // (in number), 2 no number as a whole.
  int16_t numeric;
  double number;
};

struct SqlStatement {
  int32_t code;             // SQL_STMT_*
  SvDescArea* outputs;      // select-list columns (names only); none for *
  SvDescArea* parameters;   // one column per '?'; CREATE TABLE: column
                            // definitions; CREATE INDEX: index columns
  int32_t set_count;        // UPDATE: parameters of the SET list (first)
  SqlListNode* values;      // literal values "literal$column", newest first;
                            // CREATE/DROP INDEX: the index name token
  SqlListNode* where;       // postfix where list, or none
  SqlListNode* order;       // ORDER BY: name, then its ASC/DESC tokens, ...
  char table[SQL_TABLE_MAX + 1];
};

// Entries. Both scan the text from its start and change it in place (see
// sql/sql_lex.h); the caller chooses by peeking at the first word: a plain
// word goes to sql_parse_extension, anything else to sql_parse_statement.
SqlStatement* sql_parse_statement(char* text);
SqlStatement* sql_parse_extension(char* text);
// The engine's entry: copies the text (the caller's text is never changed),
// chooses the entry by the first word and parses the copy. None for a
// failure (sql_code and the error text set) or an empty statement (sql_code
// unchanged).
SqlStatement* sql_parse_text(const char* text);
void sql_free_statement(SqlStatement* stmt);

// Lists.
SqlListNode* sql_list_add(SqlListNode* list, void* item, int mode);  // 1: front
SqlListNode* sql_list_pop(SqlListNode* list, void** item);
SqlListNode* sql_list_free_node(SqlListNode* list);
void sql_list_free(SqlListNode* list);
int sql_list_length(const SqlListNode* list);

bool sql_is_relop(const void* item);
// An operator token without text (NOT, OR, AND with group 813; '(' 32).
SqlToken* sql_op_token(int16_t group, int16_t token);

// Where clause, scanned after WHERE: the number of '?' values, or -1 (sql_code
// set, *out none). A SELECT's clause ends before a word that cannot continue
// it; the other statements reject such a word.
int sql_parse_where(char** scan, SqlListNode** out, int32_t stmt_code);
// Names parameters first.. of the area after the compared columns of the
// where list's '?' conditions, and sets each '?' token's aux to its number.
void sql_name_where_params(SvDescArea* params, SqlListNode* where, int first);
// Operator-precedence conversion (process-wide output list and stack).
void sql_where_reset();
int sql_where_push(void* item);
SqlListNode* sql_where_finish();
void sql_where_abandon(SqlListNode* list);
int sql_op_rank_incoming(int16_t token);
int sql_op_rank_stacked(int16_t token);

// Formats the parse error text of a code into the engine's error text; the
// word is put in place of %s ("end of line" for none). A code without a row
// leaves the text unchanged.
void sql_error_text(int32_t code, const char* word);
void sql_token_error(const SqlToken* tok);
