// PACK TABLE: the records marked deleted are removed and every tag is built
// anew by the kit. Every statement on the table must execute again (release
// reason 2: a fetch gets -1226).
//
// A log table whose ring has wrapped (more records than its log position)
// keeps writing after the same row: its new log position is the number of
// live records up to the old one. Any other table's log position becomes
// its record count.
#include "sql/sv_index.h"

int db4_pack(SvDatabase* db, SvStatementState* st) {
  if (!db || !st || !st->statement) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  if (sv_attach_table(db, st) != 0) return -1;
  SvTable* t = st->table;
  DbfData* d = t->data;
  const int32_t count = dbf_record_count(d);
  const bool wrapped = static_cast<uint32_t>(count) > t->log_position;
  uint32_t live = 0;
  if (wrapped) {
    for (int32_t r = 1; r <= static_cast<int32_t>(t->log_position); ++r) {
      if (dbf_go(d, r) != 0) {
        sv_engine_failure();
        dbf_unlock(d);
        return -1;
      }
      if (!dbf_deleted(d)) ++live;
    }
  }
  sv_release_table(db, t, 2);
  if (sv_attach_table(db, st) != 0) return -1;
  t = st->table;
  d = t->data;
  int rc = 0;
  if (dbf_pack(d) < 0) {
    sv_engine_failure();
    rc = -1;
  } else {
    t->log_position = wrapped ? live : static_cast<uint32_t>(dbf_record_count(d));
  }
  dbf_unlock(d);
  sv_release_table(db, t, 2);
  return rc;
}
