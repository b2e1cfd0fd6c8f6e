// INSERT INTO and LOG INTO: one row per execute (per parameter row). An
// ordinary table grows by one record; a log table grows up to its limit and
// then overwrites its records as a ring (sv_log_overwrite).
//
// Invariants:
// - A row whose values cannot be assigned is refused before anything is
//   written, and the half-filled record buffer is never written later.
// - On failure the state's position, the table's record position and its
//   log position are the ones before the row.
#include <cstdio>

#include "sql/dbase/dbkhook.h"
#include "sql/sv_exec.h"

namespace {

// 0, 1 for a failure whose SQL code is already set, or -1 for a kit
// failure still to be recorded.
int append(SvStatementState* st, SvDescArea* params) {
  DbfData* d = st->table->data;
  if (dbf_append_start(d) < 0) return -1;
  dbf_blank(d);
  if (sv_fill_record(st, params) != 0) return 1;
  return dbf_append(d) < 0 ? -1 : 0;
}

}  // namespace

int db4_insert(SvDatabase* db, SvStatementState* st, SvDescArea* params) {
  if (!db || !st) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  if (sv_attach_table(db, st) != 0) return -1;
  SvTable* t = st->table;
  DbfData* d = t->data;
  dbk_hook_clear_code();
  const int32_t count = dbf_record_count(d);
  if (t->log_limit == 0 && t->log_position == 0) t->log_position = static_cast<uint32_t>(count);
  const uint32_t remembered = t->log_position;
  int rc = 0;
  if (t->log_limit != 0 && static_cast<uint32_t>(count) >= t->log_limit && sv_log_overwrite) {
    rc = sv_log_overwrite(db, st, params) == 0 ? 0 : 1;
  } else {
    rc = append(st, params);
  }
  if (rc == 0) {
    ++st->row_count;
    st->position = dbf_recno(d);
    t->record = st->position;
    t->log_position = static_cast<uint32_t>(st->position);
  } else {
    // A row that reached the file before a later step failed (its index
    // pages, their sync) is told of, so that a caller that runs the
    // statement again knows it would store the row twice.
    if (rc < 0 && dbf_record_count(d) > count) {
      char text[256];
      snprintf(text, sizeof text, "warning: the row was written to table %s as record %ld before the failure", t->name,
               static_cast<long>(dbf_record_count(d)));
      dbk_hook_note(text);
    }
    if (rc < 0) sv_engine_failure();
    // The refused values stay in the buffer (a duplicate key is explained
    // from them) but are never written by a later move.
    dbf_set_changed(d, 0);
    st->position = static_cast<int32_t>(remembered);
    t->record = st->position;
    t->log_position = remembered;
  }
  if (db4_write_through() && dbf_flush(d) < 0 && rc == 0) {
    sv_engine_failure();
    rc = -1;
  }
  dbf_unlock(d);
  return rc == 0 ? 0 : -1;
}
