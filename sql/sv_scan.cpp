// Scans of one table: preparing ORDER BY and the where clause, positioning
// at the first record and classifying records (see sql/sv_scan.h). The
// index half is reached only through sv_index_scan.
#include "sql/sv_scan.h"

#include <cstdlib>
#include <cstring>

#include "sql/sv_eval.h"

char* db4_start_key(const SvStatementState* st) {
  return st->direction < 0 ? st->upper_key : st->lower_key;
}

char* db4_end_key(const SvStatementState* st) {
  return st->direction < 0 ? st->lower_key : st->upper_key;
}

int db4_prepare_order(SvStatementState* st, SvDescArea* outputs) {
  if (!st || !st->statement || !st->table) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  if (!st->statement->order) return 0;
  if (!outputs) {
    sql_code = SQLERR_ORDER;
    return -1;
  }
  if (st->table->index_count <= 0 || !sv_index_scan.prepare_order) {
    sql_code = SQLERR_ORDERIDX;
    return -1;
  }
  return sv_index_scan.prepare_order(st, outputs);
}

int db4_prepare_where(SvStatementState* st) {
  if (!st || !st->statement || !st->table) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  const SqlListNode* where = st->statement->where;
  for (const SqlListNode* n = where; n; n = n->next) {
    if (!sql_is_relop(n->item)) continue;
    SqlCondition* c = static_cast<SqlCondition*>(n->item);
    const char* name = c->column ? c->column->text : "";
    const char* dot = strchr(name, '.');
    const int col = sv_column_index(st->table, dot ? dot + 1 : name);
    if (col < 0) {
      sql_code = SQLERR_WHERECOL;
      return -1;
    }
    c->column->aux = static_cast<uint16_t>(col);
    if (c->value && c->value->token != SQL_TOK_PARAM) c->value->aux = SQL_AUX_NONE;
    // A literal compared with a number column is read here, once.
    sv_read_where_literal(c, &st->table->columns[col]);
  }
  if (where && st->table->index_count > 0 && sv_index_scan.prepare_where &&
      sv_index_scan.prepare_where(st) != 0)
    return -1;
  if (st->direction == 0) st->direction = 1;
  return 0;
}

void db4_key_range(SvStatementState* st, SvDescArea* params) {
  if (!st || !st->statement || !st->statement->where) return;
  if (!st->lower_key && !st->upper_key) return;
  if (sv_index_scan.key_range) sv_index_scan.key_range(st, params);
}

namespace {

void set_position(SvStatementState* st, int32_t pos) {
  st->position = pos;
  st->table->record = pos;
}

}  // namespace

int db4_start_scan(SvStatementState* st, SvDescArea* params) {
  if (!st || !st->table || !st->table->data) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  if (db4_start_key(st) && sv_index_scan.seek_start) return sv_index_scan.seek_start(st, params);
  DbfData* d = st->table->data;
  const int rc = st->direction < 0 ? dbf_bottom(d) : dbf_top(d);
  if (rc < 0) {
    sv_engine_failure();
    set_position(st, 0);
    return -1;
  }
  if (rc == 0) {
    set_position(st, dbf_recno(d));
  } else if (rc == DBF_EOF) {
    set_position(st, -1);
  }
  return 0;
}

uint64_t db4_index_identity(const SvTable* t, int index_no) {
  return sv_index_scan.tag_identity ? sv_index_scan.tag_identity(t, index_no) : 0;
}

int db4_same_index(SvStatementState* st) {
  if (st->index_no < 0 && st->index_identity == 0) return 0;
  // A tag's definition changes only with the kit's tag list, whose version
  // then changes: found right once, it is right while the version stays.
  const uint64_t version = sv_index_scan.tags_version ? sv_index_scan.tags_version(st->table) : 0;
  if (version != 0 && version == st->index_checked) return 0;
  const uint64_t now = db4_index_identity(st->table, st->index_no);
  if (now == 0 || now != st->index_identity) return -1;
  st->index_checked = version;
  return 0;
}

int db4_choose_index(SvStatementState* st) {
  free(st->lower_key);
  free(st->upper_key);
  free(st->sorted);
  st->lower_key = nullptr;
  st->upper_key = nullptr;
  st->sorted = nullptr;
  st->index_no = -1;
  st->direction = 0;
  st->index_identity = 0;
  st->index_checked = 0;
  // The prepare had the caller's output area for an ORDER BY; the choice
  // looks only at whether there is one.
  SvDescArea had{};
  if (db4_prepare_order(st, st->statement->order ? &had : nullptr) != 0) return -1;
  if (db4_prepare_where(st) != 0) return -1;
  if (st->index_no >= 0) st->index_identity = st->table->indexes[st->index_no].identity;
  return 0;
}

int db4_drop_stale_table(SvDatabase* db, SvStatementState* st) {
  SvTable* t = st->table;
  // The catalogue's own index is never made again over other columns.
  if (!t || (t->database && t == t->database->catalogue)) return 0;
  bool stale = false;
  for (int i = 0; i < t->index_count && !stale; ++i)
    stale = db4_index_identity(t, i) != t->indexes[i].identity;
  if (!stale) return 0;
  sv_release_table(db, t, 3);
  return 1;
}

int db4_check_index(SvDatabase* db, SvStatementState* st) {
  if (db4_same_index(st) == 0) return 0;
  // Definitions that no longer describe the kit's tags (an index of the
  // table dropped and made again by another process) are read again from
  // the catalogue, under its lock, at the next call: this one fails.
  if (db4_drop_stale_table(db, st)) {
    sql_code = SQLERR_SVPACK;
    return -1;
  }
  if (db4_choose_index(st) != 0) return -1;
  // The order of the index chosen.
  return sv_attach_table(db, st);
}

int db4_scan_begin(SvDatabase* db, SvStatementState* st, SvDescArea* params) {
  if (sv_attach_table(db, st) != 0) {
    if (st) st->position = 0;
    return -1;
  }
  if (db4_check_index(db, st) != 0) {
    if (st->table) {
      set_position(st, 0);
      dbf_unlock(st->table->data);
    } else {
      st->position = 0;
    }
    return -1;
  }
  // A value no number column can compare with fails before a row is read.
  if (sql_check_where_numbers(st, params) != 0) {
    set_position(st, 0);
    dbf_unlock(st->table->data);
    return -1;
  }
  db4_key_range(st, params);
  if (db4_start_scan(st, params) != 0) {
    set_position(st, 0);
    dbf_unlock(st->table->data);
    return -1;
  }
  return 0;
}

int db4_next_match(SvStatementState* st, SvDescArea* params) {
  if (st->position < 1) return -1;
  DbfData* d = st->table->data;
  set_position(st, dbf_recno(d));
  if (db4_end_key(st) && sv_index_scan.beyond_end && sv_index_scan.beyond_end(st) != 0)
    return -1;
  if (dbf_deleted(d)) return 1;
  if (!st->statement->where) return 0;
  // A condition that fails sets the SQL code without stopping the walk.
  const int32_t before = sql_code;
  sql_code = 0;
  const int r = sql_eval_where(st, params);
  if (r < 0 || sql_code != 0) return -2;
  sql_code = before;
  return r == 1 ? 0 : 1;
}

int db4_skip(SvStatementState* st) {
  return dbf_skip(st->table->data, st->direction < 0 ? -1 : 1);
}
