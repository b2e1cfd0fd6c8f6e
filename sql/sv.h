// The SQL engine's call interface: descriptor areas, connections, error
// texts and status numbers.
//
// The records and calls that the parser, the executor and the call interface
// share: the descriptor area records (the parser hands out the select-list
// columns and the parameters in them), zero-filled allocation, the connection
// record, the error report (`sv_set_error`, `sv_sqlcode_status`) and the
// bridge from the table kit's error hook. Opening connections and running
// statements is in sql/sv_iface.h. The SQL code itself is `sql_code`
// (sql/sql_lex.h): 0 success, SQLWRN_NOTFOUND no more rows, negative codes
// for errors, all named in sql/sql_codes.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sql/sql_lex.h"

// Caller value types of a descriptor column (the logical tag type numbers).
enum : int16_t {
  SV_TYPE_LOGICAL = 0,  // 16-bit 0 or 1
  SV_TYPE_INT16 = 1,
  SV_TYPE_DOUBLE = 2,
  SV_TYPE_TEXT = 3,     // zero-terminated text
  SV_TYPE_INT32 = 4,
};

// Column classes.
enum : int16_t { SV_CLASS_CHAR = 50, SV_CLASS_NUMERIC = 51, SV_CLASS_DATE = 52 };

constexpr size_t SV_NAME_MAX = 11;  // characters of a column name

struct SvDaColumn {
  int16_t type;             // caller's value type (SV_TYPE_*)
  int16_t length;           // bytes per row in the data buffer
  int16_t cls;              // SV_CLASS_*; the parser puts a data-type token
                            // (380..385) here for CREATE TABLE columns
  int16_t declared_length;  // storage length of the table column
  uint16_t kind;            // 1 output column, 2 parameter
  int16_t scale;            // decimals
  int16_t column_no;        // 0-based position in the table
  void* data;               // row buffer
  char* text;               // optional date text buffer
  int16_t* indicators;      // per row: -1 NULL, 0 present
  char name[SV_NAME_MAX + 1];
};

// A descriptor area; `columns` points at the column array that follows the
// header in the same allocation.
struct SvDescArea {
  int16_t column_count;
  int32_t rows_allocated;
  int32_t rows_in_use;
  SvDaColumn* columns;
};

// Zero-filled memory; none for size 0, none with sql_code SQLERR_MEMORY when
// memory runs out.
void* sv_zalloc(size_t size);
// A zeroed area of n columns, or none (sql_code SQLERR_MEMORY).
SvDescArea* sv_alloc_da(int16_t n);
// Frees the area itself, not its buffers.
void sv_free_da(SvDescArea* area);

// Codes of the last operation of a connection.
enum : int16_t {
  SV_OP_OPEN = 1,
  SV_OP_CLOSE = 2,
  SV_OP_DESCRIBE_TABLE = 5,
  SV_OP_DESCRIBE = 6,
  SV_OP_CLOSE_CURSOR = 9,
  SV_OP_PREPARE = 10,
  SV_OP_EXEC = 11,
  SV_OP_FETCH = 12,
};

struct SvCursor;
struct SvDatabase;

// A connection to one database directory.
struct SvConnection {
  int16_t mark;            // 0x3000 | 4 once opened
  SvCursor* cursors;       // open cursors, newest first
  const char* program;     // program name of the connect block
  SvDatabase* database;
  const char* statement;   // SQL text of the last operation, or none
  int16_t last_op;         // SV_OP_*
};

// The program's statement-error reporter: (last operation, statement text or
// none, program name, error text). sv_set_error calls it for errors of a
// connection (status 16 and above). None (the default) reports nothing.
using SvErrorReporter = void (*)(int16_t last_op, const char* statement,
                                 const char* program, const char* text);
void sv_set_error_reporter(SvErrorReporter reporter);

// Status numbers of sv_sqlcode_status.
enum : int16_t {
  SV_STATUS_OK = 0,
  SV_STATUS_NOTFOUND = 8,
  SV_STATUS_UNSUPP = 16,
  SV_STATUS_ERROR = 17,
  SV_STATUS_DUPLICATE = 19,
  SV_STATUS_TBLEXISTS = 20,
  SV_STATUS_TBLNOTFOUND = 22,
};

// Turns an SQL code into its text (a process-wide buffer valid until the
// next sv_ call) and sets the status; reports errors of a connection.
const char* sv_set_error(SvConnection* conn, int32_t code);
// Status number of an SQL code; for SQLERR_ENGINE the kit's code also becomes
// the SQL code, so that a caller asking again sees it.
int16_t sv_sqlcode_status(int32_t code);
// The status computed by the last sv_set_error.
int16_t sv_last_status();
// The engine's error text buffer (what sv_set_error returns).
const char* sv_error_text();
void sv_clear_error_text();

// Records a storage kit failure: sql_code becomes SQLERR_ENGINE, the kit's code
// and a copy of its text (at most 255 characters) are kept for sv_set_error.
void sv_note_engine_failure(int32_t engine_code, const char* engine_text);
// The kit's code kept with the last SQLERR_ENGINE.
int32_t sv_engine_code();
// Records the failure that the kit's error hook reported last (its code and
// text, as sv_note_engine_failure) and clears the hook's code.
void sv_engine_failure();
// The kit's messages: -1 asks, 0 turns them on, other values off; returns
// the previous setting (0 on, 1 off).
int sv_engine_error_display(int mode);
// Non-zero: a duplicate-key failure (E4UNIQUE) is recorded but not printed.
void sv_engine_unique_quiet(int flag);
// After a duplicate key (last status 19): "Duplicated Data: " and the
// values of the refused row's columns for each unique index of the current
// table that refused it ("\n\tOR : " between indexes), cut to fit size
// bytes. The buffer, or none when there is nothing to explain.
char* sv_duplicate_text(char* buffer, size_t size);
