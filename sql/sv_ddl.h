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
