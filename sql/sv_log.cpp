// The ring of a log table: once a table holds as many records as its log
// limit, each new row overwrites the record after the one written last,
// wrapping from the limit back to record 1, so the table keeps the latest
// rows. Records above the limit (the limit was lowered) stay as they are.
//
// When the ring comes round to record 1 the table's index file is built
// anew (aside; the old file stays if the build fails). The kit checks unique
// tags before it writes, so a row that a unique index refuses never reaches
// the file: the old row stays, and the refused values remain in the record
// buffer (unwritten) for the duplicate-key text.
#include "sql/dbase/dbkhook.h"
#include "sql/dbase/dbkindex.h"
#include "sql/sv_rowstmt.h"

int db4_log_overwrite(SvDatabase* db, SvStatementState* st, SvDescArea* params) {
  if (!db || !st || !st->table || !st->table->data) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  SvTable* t = st->table;
  DbfData* d = t->data;
  uint32_t target = t->log_position + 1;
  if (target > t->log_limit || target < 1) target = 1;
  st->position = static_cast<int32_t>(target);
  if (dbf_go(d, static_cast<int32_t>(target)) < 0) {
    sv_engine_failure();
    return -1;
  }
  if (target == 1 && t->index_count > 0 && idx_of(d)) {
    if (idx_reindex(d) < 0) {
      // Duplicate keys already in the table keep the old index file.
      if (dbk_hook_code() != E4UNIQUE) {
        sv_engine_failure();
        return -1;
      }
      dbk_hook_clear_code();
    }
    if (dbf_go(d, 1) < 0) {
      sv_engine_failure();
      return -1;
    }
  }
  dbf_blank(d);
  if (sv_fill_record(st, params) != 0) {
    dbf_set_changed(d, 0);
    return -1;
  }
  if (dbf_write(d, static_cast<int32_t>(target)) < 0) {
    sv_engine_failure();
    dbf_set_changed(d, 0);
    return -1;
  }
  return 0;
}
