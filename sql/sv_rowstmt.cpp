// UPDATE, DELETE and PURGE: scans of one table (in the order and range the
// state's index and bounds give, sql/sv_scan.h) that change each record the
// where clause accepts.
//
// UPDATE and DELETE step to the next record of the scan before they write
// the matched one, and go on from that record by its number, so a write that
// moves the record's key (or takes it out of every tag) never loses the
// scan's place. PURGE only marks records deleted (their keys stay) and then
// releases the table from every statement (reason 2: a fetch gets -1226).
//
// Invariants:
// - A run that changes no row ends with SQL code 100 and -1.
// - Rows written before a failure stay written; a half-filled record buffer
//   is never written.
// - The kit's locks are released on every path.
#include "sql/dbase/dbkindex.h"
#include "sql/sv_exec.h"
#include "sql/sv_rowstmt.h"
#include "sql/sv_scan.h"

namespace {

enum class Action { kUpdate, kDelete, kPurge };

// One matched record of UPDATE or DELETE: 0 on, 1 at the end of the scan,
// -1 failed (sql_code set).
int change_and_step(SvStatementState* st, SvDescArea* params, Action action) {
  DbfData* d = st->table->data;
  const int32_t current = dbf_recno(d);
  const int r = db4_skip(st);
  if (r < 0) {
    sv_engine_failure();
    return -1;
  }
  const int32_t next = r == 0 ? dbf_recno(d) : 0;
  if (dbf_go(d, current) < 0) {
    sv_engine_failure();
    return -1;
  }
  if (action == Action::kUpdate) {
    if (sv_fill_record(st, params) != 0) {
      dbf_set_changed(d, 0);
      return -1;
    }
    if (dbf_write(d, current) < 0) {
      sv_engine_failure();
      dbf_set_changed(d, 0);
      return -1;
    }
  } else {
    dbf_delete(d);
    if (dbf_write(d, current) < 0 || idx_remove_keys(d) < 0) {
      sv_engine_failure();
      dbf_set_changed(d, 0);
      return -1;
    }
  }
  ++st->row_count;
  if (next == 0) return 1;
  if (dbf_go(d, next) < 0) {
    sv_engine_failure();
    return -1;
  }
  return 0;
}

int run_scan(SvDatabase* db, SvStatementState* st, SvDescArea* params, Action action) {
  if (!db || !st || !st->statement) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  if (db4_scan_begin(db, st, params) != 0) {
    if (st->table) st->table->record = 0;
    return -1;
  }
  SvTable* t = st->table;
  DbfData* d = t->data;
  if (st->position > 0 && dbf_go(d, st->position) < 0) {
    sv_engine_failure();
    st->position = 0;
    dbf_unlock(d);
    return -1;
  }
  bool failed = false;
  for (;;) {
    const int m = db4_next_match(st, params);
    if (m == -2) {
      failed = true;
      break;
    }
    if (m == -1) break;
    if (m == 1 || action == Action::kPurge) {
      if (m == 0) {
        dbf_delete(d);
        if (dbf_write(d, -1) < 0) {
          sv_engine_failure();
          dbf_set_changed(d, 0);
          failed = true;
          break;
        }
        ++st->row_count;
      }
      const int r = db4_skip(st);
      if (r < 0) {
        sv_engine_failure();
        failed = true;
      }
      if (r != 0) break;
      continue;
    }
    const int r = change_and_step(st, params, action);
    if (r < 0) failed = true;
    if (r != 0) break;
  }
  const int32_t changed = st->row_count;
  st->position = failed ? 0 : -1;
  t->record = st->position;
  if (!failed && changed > 0 && db4_write_through() && dbf_flush(d) < 0) {
    sv_engine_failure();
    failed = true;
  }
  dbf_unlock(d);
  if (action == Action::kPurge) {
    st->position = 0;
    sv_release_table(db, t, 2);
    st->position = failed ? 0 : -1;
  }
  if (failed) return -1;
  if (changed == 0) {
    sql_code = SQLWRN_NOTFOUND;
    return -1;
  }
  return 0;
}

}  // namespace

int db4_update(SvDatabase* db, SvStatementState* st, SvDescArea* params) {
  return run_scan(db, st, params, Action::kUpdate);
}

int db4_delete(SvDatabase* db, SvStatementState* st, SvDescArea* params) {
  return run_scan(db, st, params, Action::kDelete);
}

int db4_purge(SvDatabase* db, SvStatementState* st, SvDescArea* params) {
  return run_scan(db, st, params, Action::kPurge);
}
