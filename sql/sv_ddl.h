// CREATE TABLE and DROP TABLE over the catalogue and the table files.
#pragma once

#include "sql/sv_table.h"

// The state's statement is a parsed CREATE TABLE (column definitions in its
// parameter area); a state that already has a table fails with
// SQLERR_TBLEXISTS. 0, or -1 with sql_code set.
int db4_create_table(SvDatabase* db, SvStatementState* st);
// The state's statement is a parsed DROP TABLE whose table the state holds
// (sv_get_table); a table other statements use, or the catalogue, fails with
// SQLERR_OPNCURSOR. 0, or -1 with sql_code set.
int db4_drop_table(SvDatabase* db, SvStatementState* st);
// Puts right what a CREATE TABLE, DROP TABLE or DROP INDEX cut short by a
// kill or a power cut left in the database's folder (sql/sv_repair.cpp
// lists each case and what is done), under the catalogue's exclusive lock
// if it can be had at once, printing one line per repair on standard
// error. A look or read that fails repairs nothing and fails nothing: 0
// with sql_code clear. -1 (sql_code SQLERR_ENGINE) only when taking the
// lock failed with an error, as every statement's would. Called by the
// open that makes the database's record (the first connection of a
// process), which fails with it.
int sv_repair_database(SvDatabase* db);
// Renames the data file at `path` aside to PATH.kept (or .keptN, the
// first free N from 2), where its rows stay readable by any dBASE reader
// and no table takes it: 0 with the new name (without its folder) in
// `name`, 1 when no free name was found (nothing done), -1 when the rename
// failed (reported by the kit).
int sv_set_aside(const char* path, char* name, size_t cap);
