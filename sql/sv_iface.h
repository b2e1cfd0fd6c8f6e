// The engine's call interface: connections to database directories and
// cursors over prepared statements.
//
// Calling order: sv_open; per statement sv_describe_sql (its parameter and
// output columns), sv_alloc_da_data on both areas, sv_prepare with them;
// then any number of: fill parameter row(s), sv_exec, and for a SELECT
// sv_fetch until it returns fewer rows than asked; sv_close_cursor; finally
// sv_commit and sv_close. The cursor owns both areas from a successful
// prepare on; a failed prepare has freed them.
#pragma once

#include "sql/sv_table.h"

// Supplied by the caller of sv_open and not copied: only the directory and
// the program name are read.
struct SvConnectBlock {
  const char* ident1;
  const char* ident2;
  const char* directory;
  const char* program;
  const void* extra1;
  const void* extra2;
};

struct SvCursor {
  SvDescArea* parameters;
  SvDescArea* outputs;
  SvConnection* connection;
  SvCursor* next;
  char* text;
  SvStatementState state;
};

constexpr int16_t SV_CONNECTION_MARK = 0x3000 | 4;

SvConnection* sv_open(const SvConnectBlock* block);

// Cross-process locks (sql/sv_lock.cpp). Every call below that reads or
// writes files takes the locks it needs and gives them back before it
// returns; a lock held by another process is waited for up to the lock
// wait, an engine setting in milliseconds (10 000 at start; 0 does not
// wait), after which the call fails with SQLERR_INUSE, "table T is in use
// by another process", having changed nothing.
void sv_set_lock_wait(int ms);
int sv_lock_wait();
// Holds the locks one statement needs, from its first read to its last
// write, across the calls that run it (describe, prepare, execute, fetch,
// close): 0, or -1 (SQLERR_INUSE after the wait). Given back by
// sv_release_statement, which writes what an exclusive lock covered;
// 0, or -1 when that write failed.
int sv_hold_statement(SvConnection* conn, const char* text);
int sv_release_statement(SvConnection* conn);
// The same for a prepared statement: the locks its execute and fetches
// take (its table in the statement's mode; the catalogue too when the
// table must open again), held from the execute to the last fetch so that
// they take and check them once. 0, or -1 (SQLERR_INUSE after the wait,
// nothing held). Given back by sv_release_statement.
int sv_hold_cursor(SvCursor* cursor);
// Holds the connection's database for a run of many calls (a program that
// reads the configuration as one snapshot and writes into it): the
// catalogue and every table open now or opened before the release,
// exclusively, so that no other process reads or writes them meanwhile and
// the calls inside take no lock of their own. 0, or -1 (SQLERR_INUSE after
// the wait, nothing held). Given back by sv_release_database, which writes
// what the locks covered first, or when the database's last connection
// closes.
//
// The engine writes on its own behalf within the run (a table's open flag
// and MAXREC text in the catalogue as it opens and closes, a closing
// table's pending rows); the run's statements do not fail for those
// writes, but the database keeps the first that failed (its kit code,
// errno and text naming the file). sv_release_database returns 0, or -1
// when such a write failed since the hold began or the release's own
// writes failed: sql_code is then SQLERR_ENGINE with the kit's code of the
// first failure (E4WRITE for a failed write) and the engine's error text
// (sv_set_error) names its file. A caller that will not release (it puts
// the files back instead) asks sv_hold_failed: 1 when such a write of the
// hold has failed (sql_code and the engine's text set as the release would
// set them), 0 when none has (codes untouched). The failure is forgotten
// once a release (or any call's end, outside a hold) has reported it, so
// a new hold starts with none.
int sv_hold_database(SvConnection* conn);
int sv_release_database(SvConnection* conn);
int sv_hold_failed(SvConnection* conn);
// Inside sv_hold_database: writes what the release would write first, the
// tables then the catalogue, and keeps holding them, so that a program can
// learn that its writes reached the files before it lets anything go. 0,
// or -1 when a write failed (outside a hold: 0).
int sv_write_back_database(SvConnection* conn);
// Inside sv_hold_database: closes every table of the database that no
// cursor uses (the catalogue stays), so that their open flags are written
// within the hold, where a failure is the hold's (sv_hold_failed, the
// release), and the connection's close later has no table to close.
void sv_close_idle_tables(SvConnection* conn);
// Outside a hold, a call during which such a write failed (a prepare or
// execute that opens its table, a cursor's close that closes it, the last
// connection's close that closes every table) returns its failure as
// above: -1, or none for the calls that return an area or a cursor (a
// prepare then gives its table back).
// 0, or -1 when closing the connection's cursors or (for the database's
// last connection) its tables failed to write; closed all the same.
int sv_close(SvConnection* conn);
int sv_commit(SvConnection* conn);
int sv_rollback(SvConnection* conn);
// 0, or -1 when the table the cursor leaves closed and failed to write its
// open flag or pending rows; the cursor is freed all the same.
int sv_close_cursor(SvCursor* cursor);

// 0, or non-zero on failure (-1 for missing arguments); the areas are the
// caller's, their columns marked kind 2 (parameters) and 1 (outputs).
int sv_describe_sql(SvConnection* conn, const char* text, SvDescArea** params,
                    SvDescArea** outputs);
SvDescArea* sv_describe_output(SvConnection* conn, const char* text);
// Upper-cases the name in place; one column per table column, or none.
SvDescArea* sv_describe_table(SvConnection* conn, char* name);
SvCursor* sv_prepare(SvConnection* conn, const char* text, SvDescArea* params,
                     SvDescArea* outputs);
// Runs the statement once per parameter row (rows in use; 0: once). 0, or
// -1 when a row failed (the rows before it stay executed).
int sv_exec(SvCursor* cursor);
// Rows placed (0..n; fewer than n sets SQLWRN_NOTFOUND), or -1.
int sv_fetch(SvCursor* cursor, int n);

// Writes every open table of the connection's database to its files (data,
// index, header) and commits them to disk, with each log table's limit and
// ring position in the catalogue: rows executed before the call survive
// the end of the process. 0, or -1 (sql_code set) when a write failed.
// sv_commit stays a no-op; a program that needs durable rows calls this.
int sv_flush_tables(SvConnection* conn);
// Gives a table a log limit (0: none), which makes it a ring from then on,
// and records limit and position in its catalogue row at once. 0, or -1
// with sql_code (SQLERR_TBLNOTFOUND for a table the catalogue lacks).
int sv_set_log_limit(SvConnection* conn, const char* table, uint32_t limit);
