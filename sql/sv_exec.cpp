// Statement executor: describe, prepare, the dispatch of execute, SELECT
// and fetch (see sql/sv_exec.h).
//
// Statement state after each step (position, see sql/sv_scan.h):
//
//   db4_prepare --> prepared (position 0) --db4exec/db4_select--> position > 0
//        ^  fetch: -1224          |                 or -1 (no rows)
//        |                        v
//        +--- failed step: 0   db4_fetch --> > 0 (area full) | -2 (last row read)
//
// A fetch resumes at the record number kept in the position, so a table that
// the open-file budget closed in between is reopened and read on from there.
// A sorted SELECT (sql/sv_order.h) keeps its sorted record numbers in the
// state, and its fetches walk them instead of the index. Positions hold only
// in the files the execute read: a fetch that finds another data file at
// the table's place (dbf_identity), or another tag under its index's name
// (a digest of the tag's name and key), fails with SQLERR_SVPACK until the
// statement is executed again.
#include "sql/sv_exec.h"

#include <cstdlib>
#include <cstring>

#include "sql/dbase/dbkhook.h"
#include "sql/sv_da.h"
#include "sql/sv_order.h"
#include "sql/sv_scan.h"

namespace {

int g_write_through = 0;

int fail(int32_t code) {
  sql_code = code;
  return -1;
}

void free_area(SvDescArea* a) {
  sv_free_da_data(a);
  sv_free_da(a);
}

// Unnamed parameters of an INSERT without a column list follow its literal
// values: the value at position p goes to table column p, and the literals
// come first (a literal after a '?' is refused by the parser).
int first_parameter_column(const SqlStatement* s) {
  if (s->code != SQL_STMT_INSERT && s->code != SQL_STMT_LOG) return 0;
  const SvDescArea* p = s->parameters;
  if (!p || p->column_count == 0 || p->columns[0].name[0] != '\0') return 0;
  return sql_list_length(s->values);
}

int describe_areas(SqlStatement* s, const SvTable* t) {
  if (s->code == SQL_STMT_SELECT && !s->outputs) {
    s->outputs = sv_alloc_da(static_cast<int16_t>(t->column_count));
    if (!s->outputs) return -1;
  }
  if (s->outputs && sv_describe_area(s->outputs, t) != 0) return -1;
  if (s->parameters && sv_describe_area_from(s->parameters, t, first_parameter_column(s)) != 0)
    return -1;
  return 0;
}

bool describes_nothing(int32_t code) {
  return (code >= SQL_STMT_DROP_TABLE && code <= SQL_STMT_CREATE_UNIQUE_INDEX) ||
         code == SQL_STMT_PACK;
}

// A table looked up for a statement that is missing: -1207 unless the
// lookup set a code of its own.
void table_missing() {
  if (sql_code == 0) sql_code = SQLERR_TBLNOTFOUND;
}

}  // namespace

void db4_set_write_through(int flag) {
  g_write_through = flag != 0;
  sv_kit()->write_through = g_write_through;
}

int db4_write_through() { return g_write_through; }

// ---- describe ------------------------------------------------------------------------------
int db4_describe(SvDatabase* db, const char* text, SvDescArea** params, SvDescArea** outputs) {
  if (params) *params = nullptr;
  if (outputs) *outputs = nullptr;
  if (!db || !text) return fail(SQLERR_INVARGS);
  SqlStatement* s = sql_parse_text(text);
  if (!s) return -1;
  if (describes_nothing(s->code)) {
    sql_free_statement(s);
    return 0;
  }
  SvTable* t = sv_get_table(nullptr, db, s->table);
  int rc = 0;
  if (!t) {
    table_missing();
    rc = -1;
  } else {
    rc = describe_areas(s, t);
  }
  if (rc == 0) {
    if (params) {
      *params = s->parameters;
      s->parameters = nullptr;
    }
    if (outputs) {
      *outputs = s->outputs;
      s->outputs = nullptr;
    }
  }
  if (t) sv_close_table(db, t);
  sv_set_current_table(nullptr);
  sql_free_statement(s);
  return rc;
}

SvDescArea* db4_describe_table(SvDatabase* db, const char* name) {
  if (!db || !name) {
    sql_code = SQLERR_INVARGS;
    return nullptr;
  }
  SvTable* t = sv_get_table(nullptr, db, name);
  if (!t) {
    table_missing();
    return nullptr;
  }
  SvDescArea* a = sv_alloc_da(static_cast<int16_t>(t->column_count));
  if (a && sv_describe_area(a, t) != 0) {
    sv_free_da(a);
    a = nullptr;
  }
  sv_close_table(db, t);
  sv_set_current_table(nullptr);
  return a;
}

// ---- prepare --------------------------------------------------------------------------------
int db4_bind_area(SvDescArea* caller, SvDescArea* own, int32_t code) {
  if (!caller && !own) return 0;
  if (!caller) {
    if (code == SQL_STMT_CREATE_INDEX || code == SQL_STMT_CREATE_UNIQUE_INDEX) return 0;
    return fail(SQLERR_DAMISMATCH);
  }
  if (!own || own->column_count != caller->column_count) return fail(SQLERR_DAMISMATCH);
  for (int i = 0; i < caller->column_count; ++i) {
    SvDaColumn& c = caller->columns[i];
    const SvDaColumn& o = own->columns[i];
    c.cls = o.cls;
    c.declared_length = o.declared_length;
    c.scale = o.scale;
    c.column_no = o.column_no;
    memcpy(c.name, o.name, sizeof c.name);
    if (c.cls == SV_CLASS_DATE && c.type != SV_TYPE_TEXT) {
      // Dates exchanged as seconds pass through a text buffer of storage
      // digits (one more byte per row for the terminating NUL).
      c.declared_length = static_cast<int16_t>(c.declared_length + 1);
      if (c.text && !sv_in_arena(c.text)) free(c.text);
      const size_t rows = static_cast<size_t>(caller->rows_allocated > 0 ? caller->rows_allocated : 1);
      c.text = static_cast<char*>(sv_zalloc(rows * static_cast<size_t>(c.declared_length) + 1));
      if (!c.text) return -1;
    }
  }
  return 0;
}

int db4_resolve_values(SvStatementState* st) {
  const SqlStatement* s = st->statement;
  if (s->code == SQL_STMT_CREATE_INDEX || s->code == SQL_STMT_CREATE_UNIQUE_INDEX ||
      s->code == SQL_STMT_DROP_INDEX)
    return 0;
  for (SqlListNode* n = s->values; n; n = n->next) {
    SqlToken* tok = static_cast<SqlToken*>(n->item);
    char* dollar = strrchr(tok->text, '$');
    if (!dollar) return fail(SQLERR_COLUMN);
    const char* name = dollar + 1;
    const char* dot = strchr(name, '.');
    if (dot) name = dot + 1;
    if (*name) {
      const int col = sv_column_index(st->table, name);
      tok->aux = col < 0 ? SQL_AUX_NONE : static_cast<uint16_t>(col);
    }
    if (tok->aux == SQL_AUX_NONE || tok->aux >= st->table->column_count) return fail(SQLERR_COLUMN);
    *dollar = '\0';
  }
  return 0;
}

int db4_prepare(SvDatabase* db, SvStatementState* st, const char* text, SvDescArea* params,
                SvDescArea* outputs) {
  if (!db || !st || !text) return fail(SQLERR_INVARGS);
  SqlStatement* s = sql_parse_text(text);
  if (!s) return -1;
  st->statement = s;
  if (s->code == SQL_STMT_DROP_INDEX) {
    // The index's table comes from the catalogue (empty when it has none).
    s->table[0] = '\0';
    SvTable* cat = db->catalogue ? db->catalogue : sv_open_catalogue(db, 0);
    const SqlToken* idx = s->values ? static_cast<const SqlToken*>(s->values->item) : nullptr;
    const int found = cat && idx ? sv_find_index_by_name(cat, idx->text, s->table, sizeof s->table) : 100;
    if (found != 0) s->table[0] = '\0';
    if (cat) dbf_unlock(cat->data);
    // A catalogue that could not be read fails the statement by its own
    // failure, not as an index that does not exist.
    if (found < 0) {
      if (sql_code == 0) sv_engine_failure();
      return -1;
    }
  }
  SvTable* t = s->table[0] ? sv_get_table(st, db, s->table) : nullptr;
  int rc = 0;
  if (s->code == SQL_STMT_DROP_INDEX) {
    if (!t) rc = fail(SQLERR_IDXNOTFOUND);
  } else if (s->code == SQL_STMT_CREATE_TABLE) {
    if (t) rc = fail(SQLERR_TBLEXISTS);
    else sql_code = 0;
  } else if (!t) {
    table_missing();
    rc = -1;
  } else {
    st->layout = sv_table_layout(t);
    if (s->code == SQL_STMT_CREATE_INDEX || s->code == SQL_STMT_CREATE_UNIQUE_INDEX) {
      const SqlToken* idx = s->values ? static_cast<const SqlToken*>(s->values->item) : nullptr;
      for (int i = 0; idx && i < t->index_count; ++i)
        if (strcmp(t->indexes[i].name, idx->text) == 0) rc = fail(SQLERR_IDXEXISTS);
    }
    if (rc == 0) rc = describe_areas(s, t);
    if (rc == 0) rc = db4_bind_area(params, s->parameters, s->code);
    if (rc == 0) rc = db4_bind_area(outputs, s->outputs, s->code);
    if (rc == 0) {
      // From here on the caller's areas are the ones used.
      if (params) {
        free_area(s->parameters);
        s->parameters = nullptr;
      }
      if (outputs) {
        free_area(s->outputs);
        s->outputs = nullptr;
      }
      st->direction = 0;
      st->index_no = -1;
      rc = db4_prepare_order(st, outputs);
      if (rc == 0) rc = db4_prepare_where(st);
      if (rc == 0) rc = db4_resolve_values(st);
      // The tag the key bounds and the order are made for: the one the
      // table's definitions describe (the kit's tag of that name may have
      // changed since the table opened; the execute then finds it).
      if (rc == 0 && st->index_no >= 0) st->index_identity = t->indexes[st->index_no].identity;
    }
  }
  if (rc != 0) {
    sv_release_state(st);  // frees the record, leaves and closes the table
    sv_set_current_table(nullptr);
    return -1;
  }
  sv_set_current_table(nullptr);
  return 0;
}

// ---- execute ------------------------------------------------------------------------------
int db4exec(SvDatabase* db, SvStatementState* st, SvDescArea* params) {
  if (!db || !st || !st->statement) return fail(SQLERR_INVARGS);
  const int32_t code = st->statement->code;
  if (code < SQL_STMT_SELECT || code > SQL_STMT_PURGE) return fail(SQLERR_INVSTMTTYPE);
  st->row_count = 0;
  st->position = 0;
  const SvDispatchRow& row = sv_dispatch[code - SQL_STMT_SELECT];
  if (row.code != code || !row.exec) return fail(SQLERR_INVFUNCTION);
  return row.exec(db, st, params);
}

int db4_select(SvDatabase* db, SvStatementState* st, SvDescArea* params) {
  if (!db || !st) return fail(SQLERR_INVARGS);
  sv_order_forget(st);
  st->file_identity = 0;
  if (db4_scan_begin(db, st, params) != 0) return -1;
  st->file_identity = dbf_identity(st->table->data);
  // An ORDER BY that the scanned index does not serve is sorted here, once
  // per execute (the parameter row decides which records match).
  const int rc = st->sorted ? db4_sort_rows(st, params) : 0;
  dbf_unlock(st->table->data);
  return rc;
}

// ---- fetch ----------------------------------------------------------------------------------
char* db4_field_text(const SvColumnDef* col, char* out, size_t cap) {
  if (cap == 0) return out;
  return fld_text(col->field, out, cap);
}

namespace {

void put(void* dest, size_t room, const void* value, size_t size) {
  memcpy(dest, value, size < room ? size : room);
}

template <typename T>
void put_value(void* dest, size_t room, T v) {
  put(dest, room, &v, sizeof v);
}

// Stores a number by the caller's type; a value outside a type's range is
// cut to its bounds rather than wrapped.
void put_number(void* dest, size_t room, int16_t type, long whole, double value) {
  switch (type) {
    case SV_TYPE_LOGICAL: put_value<int16_t>(dest, room, whole != 0 ? 1 : 0); break;
    case SV_TYPE_INT16:
      put_value<int16_t>(dest, room,
                         static_cast<int16_t>(whole < INT16_MIN ? INT16_MIN
                                              : whole > INT16_MAX ? INT16_MAX : whole));
      break;
    case SV_TYPE_INT32:
      put_value<int32_t>(dest, room,
                         static_cast<int32_t>(whole < INT32_MIN ? INT32_MIN
                                              : whole > INT32_MAX ? INT32_MAX : whole));
      break;
    case SV_TYPE_DOUBLE: put_value<double>(dest, room, value); break;
    default: break;
  }
}

}  // namespace

void db4_copy_row(SvStatementState* st, SvDescArea* outputs, int32_t r) {
  const SvTable* t = st->table;
  for (int i = 0; i < outputs->column_count; ++i) {
    SvDaColumn& c = outputs->columns[i];
    if (c.indicators) c.indicators[r] = 0;
    char* dest = nullptr;
    size_t room = 0;
    if (c.text) {
      dest = c.text + static_cast<size_t>(r) * static_cast<size_t>(c.declared_length);
      room = static_cast<size_t>(c.declared_length);
    } else if (c.data) {
      dest = static_cast<char*>(c.data) + static_cast<size_t>(r) * static_cast<size_t>(c.length);
      room = static_cast<size_t>(c.length);
    }
    if (!dest || room == 0) continue;
    if (c.column_no < 0 || c.column_no >= t->column_count) {
      memset(dest, 0, room);
      continue;
    }
    const SvColumnDef& col = t->columns[c.column_no];
    switch (col.dbf_type) {
      case 'C':
      case 'F':
      case 'N':
        if (c.type == SV_TYPE_TEXT) db4_field_text(&col, dest, room);
        else put_number(dest, room, c.type, fld_long(col.field), fld_double(col.field));
        break;
      case 'D':
        // A text column takes its length as capacity; a date exchanged as
        // seconds has its storage digits placed in its text buffer.
        db4_field_text(&col, dest, room);
        break;
      case 'L': {
        const char ch = fld_char(col.field);
        const bool truth = !(ch == 'F' || ch == 'N' || ch == 'f' || ch == 'n');
        if (c.type == SV_TYPE_TEXT) put(dest, room, truth ? "T" : "F", 2);
        else put_number(dest, room, c.type, truth ? 1 : 0, truth ? 1.0 : 0.0);
        break;
      }
      default:
        // A field the engine does not convert: the row is blanked, so it
        // never shows the value of an earlier row.
        memset(dest, 0, room);
        break;
    }
  }
}

int db4_fetch(SvDatabase* db, SvStatementState* st, SvDescArea* params, SvDescArea* outputs) {
  if (!db || !st || !outputs) return fail(SQLERR_INVARGS);
  if (st->position == 0) return fail(SQLERR_SVEXEC);
  if (st->position < 0) {
    st->position = -2;
    return 0;
  }
  if (st->release_reason == 2) return fail(SQLERR_SVPACK);
  if (sv_attach_table(db, st) != 0) return -1;
  // The positions (and a sorted list) are record numbers of the file the
  // execute read; another process's pack put a file in its place whose
  // records have moved down, so they would skip or repeat rows unseen.
  if (st->file_identity != 0 && dbf_identity(st->table->data) != st->file_identity) return fail(SQLERR_SVPACK);
  if (st->sorted) return db4_fetch_sorted(st, params, outputs);
  // Positions in an index's order go on in that order only: another
  // process that dropped the index and made one of the same name over
  // other columns left a tag whose order would repeat and skip rows.
  if (db4_same_index(st) != 0) {
    db4_drop_stale_table(db, st);  // read again at the next execute
    return fail(SQLERR_SVPACK);
  }
  DbfData* d = st->table->data;
  if (dbf_go(d, st->position) < 0) {
    sv_engine_failure();
    st->position = 0;
    dbf_unlock(d);
    return -1;
  }
  int32_t placed = 0;
  int rc = 0;
  while (placed < outputs->rows_in_use) {
    const int m = db4_next_match(st, params);
    if (m == -2) {
      st->position = 0;
      dbf_unlock(d);
      return -1;
    }
    if (m == -1) {
      rc = DBF_EOF;
      break;
    }
    if (m == 0) {
      db4_copy_row(st, outputs, placed++);
      ++st->row_count;
    }
    rc = db4_skip(st);
    if (rc != 0) break;
  }
  if (rc < 0) {
    sv_engine_failure();
    st->position = 0;
    dbf_unlock(d);
    return -1;
  }
  st->position = rc == 0 ? dbf_recno(d) : -2;
  st->table->record = st->position;
  dbf_unlock(d);
  return placed;
}
