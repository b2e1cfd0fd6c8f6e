// Statement executor: describe, prepare, execute and fetch over the tables
// of one database, and the row statements it runs itself (SELECT, INSERT).
//
// Execution goes through the dispatch table (sql/sv_dispatch.cpp): one row per
// statement code (SQL_STMT_SELECT 260 .. SQL_STMT_PURGE 272) in code order,
// each {code, executor}, ended by a row of code -1. A row without an executor
// makes the statement fail with SQLERR_INVFUNCTION. Every executor takes
// (database, statement state, parameter area or none) and returns 0 or -1
// with sql_code set (sql/sql_codes.h).
//
// Areas: after prepare the caller's areas are the ones used; the statement
// record keeps its own area of a kind only when the caller gave none (CREATE
// TABLE column definitions, CREATE INDEX columns).
//
// Invariants:
// - Describe and a successful prepare leave the current table none.
// - The kit's locks are released on every path of execute and fetch.
#pragma once

#include "sql/sv_table.h"

using SvExecutor = int (*)(SvDatabase* db, SvStatementState* st, SvDescArea* params);

struct SvDispatchRow {
  int32_t code;
  SvExecutor exec;
};

// Rows for codes 260..272 in order, then {-1, none}.
extern const SvDispatchRow sv_dispatch[];

// Overwrites the next record of a log table that is full (log limit reached):
// the ring step of LOG INTO / INSERT INTO. None: such a table is appended to.
// Returns 0 (the record written is current) or -1 (sql_code / engine code).
extern const SvExecutor sv_log_overwrite;

// ---- the operations of the call interface ----------------------------------------
// Parses a statement and describes its parameter and output areas from its
// table (the areas become the caller's). 0 or -1.
int db4_describe(SvDatabase* db, const char* text, SvDescArea** params, SvDescArea** outputs);
// One column per table column, or none (SQLERR_TBLNOTFOUND for a missing
// table).
SvDescArea* db4_describe_table(SvDatabase* db, const char* name);
// Parses the text into the state, finds its table (the state becomes a
// user), describes and binds the caller's areas and prepares the scan.
// On failure the state is cleared and -1 returned.
int db4_prepare(SvDatabase* db, SvStatementState* st, const char* text, SvDescArea* params,
                SvDescArea* outputs);
// Runs the statement once with the current parameter row.
int db4exec(SvDatabase* db, SvStatementState* st, SvDescArea* params);
// Places up to outputs->rows_in_use rows of an executed SELECT; the count,
// or -1.
int db4_fetch(SvDatabase* db, SvStatementState* st, SvDescArea* params, SvDescArea* outputs);

// ---- executors ------------------------------------------------------------------------
int db4_select(SvDatabase* db, SvStatementState* st, SvDescArea* params);
int db4_insert(SvDatabase* db, SvStatementState* st, SvDescArea* params);

// ---- supporting operations ---------------------------------------------------------
// Copies a caller's area description from the statement's (SQLERR_DAMISMATCH
// when they do not match). A date column exchanged as seconds gets a text
// buffer.
int db4_bind_area(SvDescArea* caller, SvDescArea* own, int32_t code);
// Gives each literal value of the statement its column number (aux) and
// cuts its text to the literal. 0, or -1 (SQLERR_COLUMN).
int db4_resolve_values(SvStatementState* st);
// Copies the current record into row r of the output area.
void db4_copy_row(SvStatementState* st, SvDescArea* outputs, int32_t r);
// A field's text: leading blanks skipped (not for character fields),
// trailing blanks dropped, at most cap - 1 characters and a NUL.
char* db4_field_text(const SvColumnDef* col, char* out, size_t cap);

// Write-through: every file write committed to disk; UPDATE and DELETE flush
// the index files after a run that changed rows, INSERT after every row.
void db4_set_write_through(int flag);
int db4_write_through();
