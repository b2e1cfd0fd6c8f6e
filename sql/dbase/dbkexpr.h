// Key expressions of index tags: the small dBASE expression language that
// the SQL engine writes for its indexes, compiled against the fields of one
// data file and evaluated on raw records into fixed-length keys.
//
// Grammar (names and functions in any case, blanks between items allowed):
//   expr  := term { '+' term }
//   term  := FIELD
//          | STR '(' FIELD [ ',' len [ ',' dec ] ] ')'   N or F field
//          | DTOS '(' FIELD ')'                          D field
//          | IIF '(' FIELD ',' 'text' ',' 'text' ')'     L field
//          | 'text'                                      quoted literal
// A lone FIELD gives a key of that field's type: C the field's bytes, N and F
// a number, D a day number, L '1' or '0'. A '+' joins character parts only,
// so every other expression gives a character key.
//
// Keys are byte strings of a fixed length (at most kExprKeyMax bytes) that
// sort with memcmp: numbers and day numbers are stored as 8 bytes of an
// order-preserving encoding of the double.
//
// Failures are reported through the context's error hook with the E4
// expression codes: E4COMPLETE (nothing after '+', empty text),
// E4UNREC_VALUE (unknown field), E4UNREC_FUNCTION, E4UNREC_OPERATOR,
// E4RIGHT_MISSING, E4COMMA_EXPECTED, E4NUM_PARMS, E4TYPE_SUB (an argument of
// the wrong type, '+' on a non-character part), E4UNTERMINATED, E4DATA_NAME
// (an alias "x->field"), E4OVERFLOW (an expression text above 255
// characters), E4KEYSIZE (a key longer than 100 bytes).
#pragma once

#include <cstddef>

#include "sql/dbase/dbkit.h"

constexpr int kExprKeyMax = 100;     // bytes of one key
constexpr int kExprTextMax = 255;    // characters of an expression text
constexpr int kExprNumKeyLen = 8;    // N, F, D keys

struct DbkExpr;

// Compiles `text` against the fields of d's file; null (reported) on error.
DbkExpr* expr_parse(DbfData* d, const char* text);
void expr_free(DbkExpr* e);
// Key type: 'C', 'N', 'D' or 'L'.
char expr_type(const DbkExpr* e);
int expr_key_len(const DbkExpr* e);
const char* expr_text(const DbkExpr* e);
// Evaluates on a record (as stored: deletion flag first) into key_len bytes.
void expr_key(const DbkExpr* e, const char* rec, char* out);
// Numeric value of a record for N and D keys (0 for the others).
double expr_number(const DbkExpr* e, const char* rec);
// Order-preserving 8-byte encoding of a number, and back.
void expr_encode_double(double v, char* out);
double expr_decode_double(const char* in);
