// The plug board of the statement executor: the dispatch table of execute
// (one row per statement code 260..272, in code order, ended by -1), the
// index half of scans and the ring step of log tables.
//
// A row without an executor makes its statement fail with -1217 at
// execute; a scan hook left none makes scans read every record in
// record-number order (an ORDER BY on a table with indexes then fails with
// -1212). Modules that run further statements fill their rows here.
#include "sql/sv_ddl.h"
#include "sql/sv_exec.h"
#include "sql/sv_index.h"
#include "sql/sv_range.h"
#include "sql/sv_rowstmt.h"
#include "sql/sv_scan.h"

namespace {

int create_table(SvDatabase* db, SvStatementState* st, SvDescArea*) {
  return db4_create_table(db, st);
}

int drop_table(SvDatabase* db, SvStatementState* st, SvDescArea*) {
  return db4_drop_table(db, st);
}

int create_index(SvDatabase* db, SvStatementState* st, SvDescArea*) {
  return db4_create_index(db, st);
}

int drop_index(SvDatabase* db, SvStatementState* st, SvDescArea*) {
  return db4_drop_index(db, st);
}

int pack(SvDatabase* db, SvStatementState* st, SvDescArea*) { return db4_pack(db, st); }

}  // namespace

const SvDispatchRow sv_dispatch[] = {
    {SQL_STMT_SELECT, db4_select},
    {SQL_STMT_UPDATE, db4_update},
    {SQL_STMT_INSERT, db4_insert},
    {SQL_STMT_DELETE, db4_delete},
    {SQL_STMT_DROP_TABLE, drop_table},
    {SQL_STMT_DROP_INDEX, drop_index},
    {SQL_STMT_CREATE_TABLE, create_table},
    {SQL_STMT_CREATE_INDEX, create_index},
    {SQL_STMT_CREATE_UNIQUE_INDEX, create_index},
    {SQL_STMT_LOG, db4_insert},
    {270, nullptr},  // no statement has this code
    {SQL_STMT_PACK, pack},
    {SQL_STMT_PURGE, db4_purge},
    {-1, nullptr},
};

const SvIndexScanOps sv_index_scan = {
    sv_range_prepare_order,
    sv_range_prepare_where,
    sv_range_key_range,
    sv_range_seek_start,
    sv_range_beyond_end,
    sv_index_identity,
    sv_index_tags_version,
};

const SvExecutor sv_log_overwrite = db4_log_overwrite;
