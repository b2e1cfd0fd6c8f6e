// The row statements that change records of a scan, and the ring step of
// log tables.
#pragma once

#include "sql/sv_table.h"

// UPDATE: each record the scan accepts gets the SET values (the statement's
// SET parameters of the parameter row, then its literal values).
int db4_update(SvDatabase* db, SvStatementState* st, SvDescArea* params);
// DELETE: each accepted record is marked deleted and its keys leave every
// tag (PACK TABLE removes the records).
int db4_delete(SvDatabase* db, SvStatementState* st, SvDescArea* params);
// PURGE: each accepted record is marked deleted, its keys stay; every
// statement on the table must execute again.
int db4_purge(SvDatabase* db, SvStatementState* st, SvDescArea* params);

// The ring step of INSERT INTO and LOG INTO on a full log table: overwrites the
// record after the one written last (after the limit: record 1, whose turn also
// rebuilds the table's index file). A row that a unique index refuses leaves
// the old row in place (SQLERR_ENGINE with engine code E4UNIQUE). 0 (the record
// written is current), or -1 with sql_code set.
int db4_log_overwrite(SvDatabase* db, SvStatementState* st, SvDescArea* params);
