// Index choice, key bounds and the start and end of index scans (see
// sql/sv_range.h).
#include "sql/sv_range.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sql/dbase/dbkhook.h"
#include "sql/sv_eval.h"
#include "sql/sv_index.h"
#include "sql/sv_order.h"

namespace {

// Off at start: an ORDER BY that no index gives is refused.
bool g_sort_unserved_order = false;

SqlKeyBound* bound_of(char* p) { return reinterpret_cast<SqlKeyBound*>(p); }

// The part of a written column name after its first '.'.
const char* bare_name(const char* name) {
  const char* dot = strchr(name, '.');
  return dot ? dot + 1 : name;
}

bool is_numeric_field(const SvColumnDef& c) { return c.dbf_type == 'F' || c.dbf_type == 'N'; }

bool is_numeric_kind(int kind) {
  return kind == SV_TYPE_LOGICAL || kind == SV_TYPE_INT16 || kind == SV_TYPE_INT32 ||
         kind == SV_TYPE_DOUBLE || kind == SQL_TOK_NUMBER;
}

// Bytes a column takes in a compound key (DTOS gives 8, IIF 1).
int part_length(const SvColumnDef& c) {
  switch (c.dbf_type) {
    case 'D': return 8;
    case 'L': return 1;
    default: return static_cast<int>(c.length);
  }
}

// The operand of a condition as sv_assign_field takes it; false when it
// cannot be had (a parameter outside the area).
bool operand(const SqlCondition* c, SvDescArea* params, const void** data, int* kind, int16_t* ind) {
  if (c->op == SQL_TOK_IS || !c->value) {
    *data = "";
    *kind = SQL_TOK_NULL;
    *ind = -1;
    return true;
  }
  const SqlToken* v = c->value;
  if (v->token != SQL_TOK_PARAM) {
    *data = v->text;
    *kind = v->token;
    *ind = 0;
    return true;
  }
  if (!params || v->aux == SQL_AUX_NONE || v->aux >= params->column_count) return false;
  const SvDaColumn& p = params->columns[v->aux];
  *ind = p.indicators ? p.indicators[0] : 0;
  if (p.text) {
    *data = p.text;
    *kind = SV_TYPE_TEXT;
  } else {
    *data = p.data;
    *kind = p.type;
  }
  return *data != nullptr;
}

// The bound an integer column takes for a value that the where test
// compares as it is: a number with decimals lies between two whole
// numbers, and the bound is the one that keeps every row the test accepts
// within the range (the lower one for a lower bound, the upper one for an
// upper bound); a whole number is itself. False for a value beyond every
// whole number a field holds (no bound).
bool whole_bound(const void* v, int kind, bool lower, long* out) {
  double x = 0.0;
  if (kind == SV_TYPE_DOUBLE) {
    memcpy(&x, v, sizeof x);
  } else {
    size_t n = 0;
    const char* s = static_cast<const char*>(v);
    if (kind == SQL_TOK_STRING) s = sv_literal_text(s, &n);
    else n = strlen(s);
    sv_read_number(s, n, &x);
  }
  if (!std::isfinite(x) || std::fabs(x) >= 9.2e18) return false;
  *out = static_cast<long>(lower ? std::floor(x) : std::ceil(x));
  return true;
}

// Puts a condition's value into its field of the scratch record the way the
// where test reads it. False when the value gives no usable bound (the
// scan then stays unbounded on that column).
// A value that does not fit the field (an overflow in the kit) is no bound
// either, and no failure: the kit's message for it stays unprinted.
bool assign_bound_value(const SvColumnDef& col, const void* data, int kind, int16_t ind, bool lower) {
  const int32_t code = sql_code;
  const int shown = dbk_hook_display(1);
  bool ok;
  if (col.dbf_type == 'C' && ind != -1 && is_numeric_kind(kind)) {
    ok = false;  // a text field compared as a number: no byte order
  } else if (is_numeric_field(col) && (ind == -1 || kind == SQL_TOK_NULL)) {
    ok = false;  // the where test puts a NULL above every number; no key does
  } else if (is_numeric_field(col) && ind != -1 && kind != SQL_TOK_NULL &&
             (col.sql_type == SQL_TOK_INT || col.sql_type == SQL_TOK_SMALLINT) &&
             (kind == SV_TYPE_DOUBLE || kind == SQL_TOK_NUMBER || kind == SQL_TOK_STRING ||
              kind == SV_TYPE_TEXT)) {
    // Integer columns: a rounded bound could pass over rows the where
    // test accepts.
    long whole = 0;
    ok = whole_bound(data, kind, lower, &whole) && fld_assign_long(col.field, whole) == 0;
  } else {
    ok = sv_assign_field(&col, data, kind, ind) == 0;
  }
  dbk_hook_display(shown);
  if (!ok) dbk_hook_clear_code();
  sql_code = code;
  dbk_error_set(sv_kit(), 0);
  return ok;
}

bool op_gives(int op, bool lower) {
  switch (op) {
    case SQL_TOK_EQ:
    case SQL_TOK_IS: return true;
    case SQL_TOK_GT:
    case SQL_TOK_GE: return lower;
    case SQL_TOK_LT:
    case SQL_TOK_LE: return !lower;
    default: return false;
  }
}

// Computes one bound of the state's index into b (kind 0: no bound).
void fill_bound(SvStatementState* st, SvDescArea* params, SqlKeyBound* b, bool lower) {
  b->kind = 0;
  SvTable* t = st->table;
  const SvIndexDef& ix = t->indexes[st->index_no];
  DbkTag* tag = sv_index_tag(t, st->index_no);
  if (!tag) return;
  const char key_type = idx_tag_type(tag);
  if (key_type == 'L') return;  // a logical key gives no bound
  DbfData* d = t->data;
  dbf_blank(d);
  int ncols = 0;
  while (ncols < SV_INDEX_COLUMNS && ix.columns[ncols] >= 0) ++ncols;
  bool met[SV_INDEX_COLUMNS] = {};
  char best[SV_INDEX_COLUMNS][kDbfMaxCharLen + 1];
  for (const SqlListNode* n = st->statement->where; n; n = n->next) {
    if (!sql_is_relop(n->item)) continue;
    const SqlCondition* c = static_cast<const SqlCondition*>(n->item);
    if (!op_gives(c->op, lower) || !c->column) continue;
    int k = 0;
    while (k < ncols && ix.columns[k] != c->column->aux) ++k;
    if (k == ncols) continue;
    const SvColumnDef& col = t->columns[ix.columns[k]];
    const bool compound = key_type == 'C';
    // Byte order of STR() and IIF() parts holds only for '=' (and, for a
    // number that is not negative, for > and >=).
    if (compound && col.dbf_type == 'L' && c->op != SQL_TOK_EQ && c->op != SQL_TOK_IS) continue;
    if (compound && is_numeric_field(col) && (c->op == SQL_TOK_LT || c->op == SQL_TOK_LE)) continue;
    const void* data;
    int kind;
    int16_t ind;
    if (!operand(c, params, &data, &kind, &ind)) continue;
    if (!assign_bound_value(col, data, kind, ind, lower)) continue;
    char* p = fld_ptr(col.field);
    const size_t len = static_cast<size_t>(fld_len(col.field));
    if (compound && is_numeric_field(col) && (c->op == SQL_TOK_GT || c->op == SQL_TOK_GE) &&
        fld_double(col.field) < 0.0)
      continue;
    if (key_type == 'D' && col.dbf_type == 'D' && dbf_date_to_day(p) < 0) continue;
    if (met[k]) {
      int cmp;
      if (is_numeric_field(col)) {
        char keep[kDbfMaxNumLen + 1];
        memcpy(keep, p, len);
        memcpy(p, best[k], len);
        const double was = fld_double(col.field);
        memcpy(p, keep, len);
        const double now = fld_double(col.field);
        cmp = now < was ? -1 : now > was ? 1 : 0;
      } else {
        cmp = memcmp(p, best[k], len);
      }
      if (lower ? cmp >= 0 : cmp <= 0) continue;
    }
    memcpy(best[k], p, len);
    met[k] = true;
  }
  if (ncols == 0 || !met[0]) {
    dbf_blank(d);
    return;
  }
  dbf_blank(d);
  for (int k = 0; k < ncols; ++k) {
    if (!met[k]) continue;
    const SvColumnDef& col = t->columns[ix.columns[k]];
    memcpy(fld_ptr(col.field), best[k], static_cast<size_t>(fld_len(col.field)));
  }
  double value = 0.0;
  const int type = idx_tag_eval(tag, d, b->text, sizeof b->text, &value);
  if (type < 0) {
    dbk_error_set(sv_kit(), 0);
    return;
  }
  if (type == 'N' || type == 'D') {
    b->value = value;
    b->kind = SQL_BOUND_NUMBER;
    return;
  }
  // The key from the first column without a value on is filled.
  const int key_len = idx_tag_key_len(tag);
  int at = 0;
  for (int k = 0; k < ncols && met[k]; ++k) at += part_length(t->columns[ix.columns[k]]);
  // The rest takes the lowest and the highest byte: a key may hold any byte
  // there (a control byte, a Latin-1 letter), and a bound may be looser
  // than the clause, never tighter.
  for (int i = at; i < key_len; ++i) b->text[i] = lower ? '\0' : '\xff';
  b->text[key_len] = '\0';
  b->kind = SQL_BOUND_TEXT;
}

// The current record's key against a bound: -1, 0, 1 (the key's order).
int compare_key(DbkTag* tag, DbfData* d, const SqlKeyBound* b, int* out) {
  char key[kExprKeyMax + 1];
  double value = 0.0;
  const int type = idx_tag_eval(tag, d, key, sizeof key, &value);
  if (type < 0) return -1;
  if (b->kind == SQL_BOUND_NUMBER) {
    *out = value < b->value ? -1 : value > b->value ? 1 : 0;
  } else {
    const int c = memcmp(key, b->text, static_cast<size_t>(idx_tag_key_len(tag)));
    *out = c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return 0;
}

SqlKeyBound* live_bound(char* p) {
  SqlKeyBound* b = bound_of(p);
  return b && b->kind != 0 ? b : nullptr;
}

int fail_scan(SvStatementState* st) {
  sv_engine_failure();
  st->position = 0;
  if (st->table) st->table->record = 0;
  return -1;
}

}  // namespace

void sv_set_sort_unserved_order(int on) { g_sort_unserved_order = on != 0; }
int sv_sort_unserved_order() { return g_sort_unserved_order ? 1 : 0; }

int db4_match_index(const int16_t* index_columns, const int16_t* order_columns) {
  if (!index_columns || !order_columns) return -1;
  int k = 0;
  for (; order_columns[k] >= 0; ++k) {
    if (k >= SV_INDEX_COLUMNS || index_columns[k] != order_columns[k]) return -1;
  }
  return k;
}

int sv_range_prepare_order(SvStatementState* st, SvDescArea* caller_out) {
  if (!st || !st->statement || !st->table) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  const SqlStatement* s = st->statement;
  const SvTable* t = st->table;
  if (!s->order) return 0;
  if (!caller_out) {
    sql_code = SQLERR_ORDER;
    return -1;
  }
  if (t->index_count == 0) {
    sql_code = SQLERR_ORDERIDX;
    return -1;
  }
  int16_t cols[SQL_ORDER_MAX + 1];
  int n = 0;
  int word = 0;  // 1 ASC, -1 DESC
  for (const SqlListNode* node = s->order; node && n < SQL_ORDER_MAX; node = node->next) {
    SqlToken* tok = static_cast<SqlToken*>(node->item);
    if (tok->token == SQL_TOK_DESC || tok->token == SQL_TOK_ASC) {
      const int w = tok->token == SQL_TOK_DESC ? -1 : 1;
      if (word == -w) {
        sql_code = SQLERR_ORDERSRT;
        return -1;
      }
      word = w;
      continue;
    }
    const int c = sv_column_index(t, bare_name(tok->text));
    if (c < 0) {
      sql_code = SQLERR_ORDERCOL;
      return -1;
    }
    tok->aux = static_cast<uint16_t>(c);
    cols[n++] = static_cast<int16_t>(c);
  }
  cols[n] = -1;
  int chosen = -1;
  for (int i = 0; i < t->index_count && chosen < 0; ++i)
    if (db4_match_index(t->indexes[i].columns, cols) >= 0) chosen = i;
  if (chosen < 0) {
    if (!g_sort_unserved_order || t->index_count != 1) {
      sql_code = SQLERR_ORDERIDX;
      return -1;
    }
    chosen = 0;
    // The only index does not give the requested order: a SELECT is sorted
    // by the order columns at execute rather than returned in index order.
    if (s->code == SQL_STMT_SELECT && sv_order_mark(st, cols) != 0) return -1;
  }
  st->index_no = static_cast<int16_t>(chosen);
  st->direction = word == -1 ? -1 : 1;
  return 0;
}

int db4_find_index_by_column(const SvTable* t, const SqlCondition* c) {
  if (!t || !c || !c->column) return -1;
  for (int i = 0; i < t->index_count; ++i)
    if (t->indexes[i].columns[0] >= 0 && t->indexes[i].columns[0] == c->column->aux) return i;
  return -1;
}

int sv_range_prepare_where(SvStatementState* st) {
  if (!st || !st->statement || !st->table) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  const SvTable* t = st->table;
  if (!st->statement->where) {
    if (st->direction == 0) st->direction = 1;
    return 0;
  }
  const int first = st->index_no >= 0 ? t->indexes[st->index_no].columns[0] : -1;
  bool has_not = false, lower = false, upper = false;
  int candidate = -1;
  for (const SqlListNode* n = st->statement->where; n; n = n->next) {
    if (!sql_is_relop(n->item)) {
      if (static_cast<const SqlToken*>(n->item)->token == SQL_TOK_NOT) has_not = true;
      continue;
    }
    SqlCondition* c = static_cast<SqlCondition*>(n->item);
    const int col = c->column ? sv_column_index(t, bare_name(c->column->text)) : -1;
    if (col < 0) {
      sql_code = SQLERR_WHERECOL;
      return -1;
    }
    c->column->aux = static_cast<uint16_t>(col);
    if (c->value && c->value->token != SQL_TOK_PARAM) c->value->aux = SQL_AUX_NONE;
    const bool gives_lower = op_gives(c->op, true);
    const bool gives_upper = op_gives(c->op, false);
    if (!gives_lower && !gives_upper) continue;
    bool usable = col == first;
    if (!usable) {
      const int i = db4_find_index_by_column(t, c);
      if (i >= 0) {
        usable = true;
        if (candidate < 0) candidate = i;
      }
    }
    if (!usable) continue;
    lower = lower || gives_lower;
    upper = upper || gives_upper;
  }
  if (!has_not) {
    free(st->lower_key);
    free(st->upper_key);
    st->lower_key = lower ? static_cast<char*>(sv_zalloc(sizeof(SqlKeyBound))) : nullptr;
    st->upper_key = upper ? static_cast<char*>(sv_zalloc(sizeof(SqlKeyBound))) : nullptr;
    if ((lower && !st->lower_key) || (upper && !st->upper_key)) return -1;
    if (st->index_no < 0) st->index_no = static_cast<int16_t>(candidate);
  }
  if (st->direction == 0) st->direction = 1;
  return 0;
}

void sv_range_key_range(SvStatementState* st, SvDescArea* params) {
  if (!st || !st->table || !st->statement || !st->statement->where) return;
  if (!st->lower_key && !st->upper_key) return;
  SqlKeyBound* lo = bound_of(st->lower_key);
  SqlKeyBound* hi = bound_of(st->upper_key);
  if (lo) lo->kind = 0;
  if (hi) hi->kind = 0;
  if (st->index_no < 0 || st->index_no >= st->table->index_count) return;
  // An OR anywhere leaves the scan without bounds.
  for (const SqlListNode* n = st->statement->where; n; n = n->next)
    if (!sql_is_relop(n->item) && static_cast<const SqlToken*>(n->item)->token == SQL_TOK_OR) return;
  DbfData* d = st->table->data;
  if (lo) fill_bound(st, params, lo, true);
  if (hi) fill_bound(st, params, hi, false);
  dbf_blank(d);
  dbf_set_changed(d, 0);
}

int sv_range_seek_start(SvStatementState* st, SvDescArea* params) {
  (void)params;
  if (!st || !st->table || !st->table->data) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  SvTable* t = st->table;
  DbfData* d = t->data;
  const int dir = st->direction < 0 ? -1 : 1;
  SqlKeyBound* start = live_bound(dir > 0 ? st->lower_key : st->upper_key);
  DbkTag* tag = start ? sv_index_tag(t, st->index_no) : nullptr;
  if (start && !tag) start = nullptr;
  int32_t pos = st->position;
  if (!start) {
    const int rc = dir > 0 ? dbf_top(d) : dbf_bottom(d);
    if (rc < 0) return fail_scan(st);
    if (rc == 0) pos = dbf_recno(d);
    if (rc == DBF_EOF) pos = -1;
  } else {
    const int rc = start->kind == SQL_BOUND_NUMBER ? idx_seek_double(d, start->value) : idx_seek(d, start->text);
    if (rc < 0) return fail_scan(st);
    if (rc == 0 && dir < 0) {
      // The last record with an equal key.
      for (;;) {
        const int r = dbf_skip(d, 1);
        if (r == DBF_EOF) break;
        if (r < 0) return fail_scan(st);
        int cmp = 0;
        if (compare_key(tag, d, start, &cmp) != 0) return fail_scan(st);
        if (cmp > 0) break;
      }
      const int r = dbf_skip(d, -1);
      if (r < 0) return fail_scan(st);
      pos = dbf_recno(d);
    } else if (rc == 0 || rc == DBF_AFTER) {
      pos = dbf_recno(d);
    } else if (rc == DBF_EOF) {
      if (dir > 0) {
        pos = -1;
      } else {
        const int r = dbf_skip(d, -1);
        if (r < 0) return fail_scan(st);
        pos = r == 0 ? dbf_recno(d) : -1;
      }
    }
  }
  st->position = pos;
  t->record = pos;
  return 0;
}

int sv_range_beyond_end(SvStatementState* st) {
  const int dir = st->direction < 0 ? -1 : 1;
  SqlKeyBound* end = live_bound(dir > 0 ? st->upper_key : st->lower_key);
  if (!end) return 0;
  DbkTag* tag = sv_index_tag(st->table, st->index_no);
  if (!tag) return -1;
  int cmp = 0;
  if (compare_key(tag, st->table->data, end, &cmp) != 0) return -1;
  return cmp != 0 && cmp == dir ? 1 : 0;
}
