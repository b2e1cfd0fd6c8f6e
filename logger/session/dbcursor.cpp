// Database client cursors: their life on the historian, the session's
// cursor list, typed values of descriptor areas, the shared statement text
// table and the statement builders.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/strcopy.h"
#include "logger/session/dbclient.h"
#include "logger/session/dbint.h"

// Runs statements on the historian as cursors and moves typed values in and out of their
// descriptor areas. A cursor is created over a shared statement text, joined to a session, then
// prepared, executed, fetched and closed; its state gates these steps, so an execute needs a
// prepare and a fetch needs an execute. Rows land in the output area's buffers, which the value
// helpers address by item and row, and small builders turn an area's item names into statement
// texts. The text table serves the whole process, while the session holds the cursor list and the
// dirty marks that commits go by.
struct DbText {
  char* text;
  int refs;
};

namespace {

// ---- the statement text table: sorted by bytes, reference-counted ----------------------
DbText** g_texts = nullptr;
int g_ntexts = 0;

// Binary search by strcmp. A hit gives the entry's index; a miss gives the index where the text
// must go to keep the order, which text_enter relies on. With "a", "c" and "d" in the table, "b"
// narrows lo and hi from 0, 3 to 0, 1 to 1, 1, so the answer is 1 with found false.
int text_search(const char* sql, bool* found) {
  int lo = 0, hi = g_ntexts;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    const int c = strcmp(g_texts[mid]->text, sql);
    if (c == 0) {
      *found = true;
      return mid;
    }
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  *found = false;
  return lo;
}

// Gives the one shared entry of a text and takes a reference on it, adding the text on first use.
// Each success has to be matched by one text_release. Entries are allocated singly, so a pointer
// kept by a cursor stays valid when the array is replaced.
DbText* text_enter(const char* sql) {
  if (!sql) {
    dbs_set_error(DBE_INVARG);
    return nullptr;
  }
  bool found = false;
  const int at = text_search(sql, &found);
  if (found) {
    ++g_texts[at]->refs;
    return g_texts[at];
  }
  // All three blocks are obtained before the table is touched, so a failed allocation leaves it as
  // it was.
  DbText** grown = static_cast<DbText**>(malloc(sizeof(DbText*) * static_cast<size_t>(g_ntexts + 1)));
  DbText* t = static_cast<DbText*>(malloc(sizeof(DbText)));
  char* copy = strdup(sql);
  if (!grown || !t || !copy) {
    free(grown);
    free(t);
    free(copy);
    dbs_set_error(DBE_NOMEM);
    return nullptr;
  }
  t->text = copy;
  t->refs = 1;
  // Entries before the insert position keep their index, those from it on move up by one.
  for (int i = 0; i < at; ++i) grown[i] = g_texts[i];
  grown[at] = t;
  for (int i = at; i < g_ntexts; ++i) grown[i + 1] = g_texts[i];
  free(g_texts);
  g_texts = grown;
  ++g_ntexts;
  return t;
}

// Gives back one reference; at zero the entry leaves the table. The search compares against
// t->text, so the text may be freed only after it.
void text_release(DbText* t) {
  if (!t || --t->refs > 0) return;
  bool found = false;
  const int at = text_search(t->text, &found);
  if (found) {
    for (int i = at; i + 1 < g_ntexts; ++i) g_texts[i] = g_texts[i + 1];
    --g_ntexts;
    if (g_ntexts == 0) {
      free(g_texts);
      g_texts = nullptr;
    }
  }
  free(t->text);
  free(t);
}

// A cursor that was not yet added to a session, or was removed from it, fails here with
// DBE_DBCNOSESS, so the operations behind this check may follow c->session freely.
bool check(DbCursor* c) {
  if (!c) {
    dbs_set_error(DBE_INVARG);
    return false;
  }
  if (!c->session) {
    dbs_set_error(DBE_DBCNOSESS);
    return false;
  }
  return true;
}

// The result is null until dbs_attach has opened the connection of the cursor's kind.
HsConnection* conn_of(DbCursor* c) { return c->kind == DB_READER ? c->session->reader : c->session->writer; }

// Tells whether a value can be addressed at all. The row is held against row_capacity, the room,
// and not against rows_used, so a row can be filled before it is counted as used.
bool item_ok(const HsDescArea* a, int item, int row) {
  return a && item >= 0 && item < a->item_count && row >= 0 && row < a->row_capacity && a->items[item].data &&
         a->items[item].nulls;
}

// The rows of an item lie one after another, length bytes each: with length 4, row 3 starts at
// byte 12. Nothing is checked here, so callers go through item_ok first.
uint8_t* value_at(const HsDescArea* a, int item, int row) {
  const HsDescItem& it = a->items[item];
  return it.data + static_cast<size_t>(row) * static_cast<size_t>(it.length);
}

// The comparison functions of a decide and those of b are not looked at; without a function the
// values themselves must be equal. The order of the arguments therefore matters.
bool same_ident(const DbCursor* a, const DbCursor* b) {
  if (a->ident_number != b->ident_number) return false;
  const bool v2 = a->compare2 ? a->compare2(a->ident2, b->ident2) == 0 : a->ident2 == b->ident2;
  const bool v3 = a->compare3 ? a->compare3(a->ident3, b->ident3) == 0 : a->ident3 == b->ident3;
  return v2 && v3;
}

}  // namespace

int dbc_text_count() { return g_ntexts; }
int dbc_text_refs(const char* sql) {
  bool found = false;
  const int at = sql ? text_search(sql, &found) : 0;
  return found ? g_texts[at]->refs : 0;
}

// ---- cursor life --------------------------------------------------------------------------
DbCursor* dbc_create_cursor(const char* sql, HsDescArea* outputs, HsDescArea* params, int flags, int kind) {
  // The zeroed block is what makes the cursor DBC_NEW, without session and identification. When
  // creation fails the areas stay with the caller, which is why dbs_open_cursor frees them itself
  // in that case.
  DbCursor* c = static_cast<DbCursor*>(calloc(1, sizeof(DbCursor)));
  if (!c) {
    dbs_set_error(DBE_NOMEM);
    return nullptr;
  }
  c->text = text_enter(sql);
  if (!c->text) {
    free(c);
    return nullptr;
  }
  c->outputs = outputs;
  c->params = params;
  c->flags = flags;
  c->kind = static_cast<int16_t>(kind == DB_READER ? DB_READER : DB_WRITER);
  return c;
}

DbCursor* dbs_open_cursor(DbSession* s, const char* sql, int kind, int16_t rows) {
  if (!s || !sql) {
    dbs_set_error(DBE_INVARG);
    return nullptr;
  }
  HsDescArea* out = nullptr;
  HsDescArea* par = nullptr;
  if (dbs_describe_sql(s, sql, &out, &par) != 0) return nullptr;
  // 30 is 2 + 4 + 8 + 16: both areas and their buffers belong to the cursor and go with it in
  // dbc_free_cursor.
  DbCursor* c = dbc_create_cursor(sql, out, par, 30, kind == DB_READER ? DB_READER : DB_WRITER);
  if (!c) {
    hs_free_area(out);
    hs_free_area(par);
    return nullptr;
  }
  // A writer's parameter area has room for the row block asked for.
  const int16_t param_rows = c->kind == DB_WRITER && rows > 1 ? rows : 1;
  // With rows at 0 the outputs get no buffers, while parameters always have room for one row. From
  // here on the cursor owns both areas, so freeing it is the whole clean-up.
  if ((out && rows > 0 && hs_alloc_area_data(out, rows) != 0) || (par && hs_alloc_area_data(par, param_rows) != 0)) {
    dbc_free_cursor(c);
    dbs_set_error(DBE_NOMEM);
    return nullptr;
  }
  if (dbs_add_cursor(s, c) != 0) return nullptr;  // freed there
  return c;
}

int dbs_prepare_cursor(DbCursor* c) {
  if (!check(c)) return -1;
  // A prepare puts the row block back to one row, so a caller sending several rows sets rows_used
  // after the prepare and before the execute.
  if (c->kind == DB_WRITER && c->params) c->params->rows_used = 1;
  if (dbs_attach(c->session, c->kind) != 0) return -1;
  // A statement from an earlier prepare is closed first, since c->statement is overwritten below
  // and the old one could no longer be reached through the cursor.
  if (c->state != DBC_NEW) dbc_close_cursor(c, 0);
  dbc_trace(c, FNC_HS_PREP);
  HsConnection* conn = conn_of(c);
  HsStatement* st = hs_prepare(conn, c->text->text, c->params, c->outputs);
  if ((conn->flags >> 12) == 2) c->session->reader_dirty = 1;
  if (!st) {
    dbs_error_from_result("dbs_prepare_cursor()");
    return -1;
  }
  c->statement = st;
  c->state = DBC_PREPARED;
  return 0;
}

int dbi::execute(DbCursor* c, int background, bool readonly) {
  if (!check(c)) return -1;
  if (c->state == DBC_NEW || !c->statement) {
    dbs_set_error(DBE_NOPREP);
    return -1;
  }
  // Executing a registration sends no request; the state only moves on so that the fetch accepts
  // the cursor. The dirty marks and row counters stay as they are.
  if (c->statement->kind == HS_REGST) {
    c->state = DBC_EXECUTED;
    return 0;
  }
  const HsCallback cb = dbi::callback(c->session, background);
  // With room for 5 rows, rows_used of 6 is refused before anything is sent, since the historian
  // would be given rows beyond the buffers.
  if (c->kind == DB_WRITER && c->params && c->params->rows_used > c->params->row_capacity) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  // dbs_set_readonly executes its own reader cursor through this function with readonly false;
  // passing true there would make the two call each other without end.
  if (c->kind == DB_READER && readonly && dbs_set_readonly(c->session) != 0) return -1;
  dbc_trace(c, FNC_HS_EXEC);
  if (hs_execute(c->statement, cb) != 0) {
    dbs_error_from_result("dbc_execute_cursor()");
    return -1;
  }
  (c->kind == DB_READER ? c->session->reader_dirty : c->session->writer_dirty) = 1;
  c->state = DBC_EXECUTED;
  // Pretends that a full block was just used up. dbc_fetch_next takes a block below capacity for
  // the end of the data, so a 0 here would end the cursor before its first fetch.
  c->rows_fetched = c->outputs ? c->outputs->row_capacity : 0;
  c->rows_left = 0;
  return 0;
}

int dbc_execute_cursor(DbCursor* c, int background) { return dbi::execute(c, background, true); }

int dbc_fetch_cursor(DbCursor* c, int wanted, int* rows) {
  if (!rows) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  *rows = 0;
  if (!check(c)) return -1;
  if (c->state < DBC_EXECUTED) {
    dbs_set_error(DBE_NOEXEC);
    return -1;
  }
  // Called only to bring the termination flag up to date; hs_fetch takes no callback, so the
  // result is dropped.
  dbi::callback(c->session, 0);
  dbc_trace(c, FNC_HS_FTCH);
  const int got = hs_fetch(c->statement, wanted);
  c->state = DBC_FETCHED;
  // Failure is read from the last result and not from the row count. The end of the data is a
  // success with the rows that still came, possibly none.
  const int16_t r = hs_last_result();
  if (r != 0 && r != HSENDOFFETCH) {
    dbs_error_from_result("dbc_fetch_cursor()");
    return -1;
  }
  *rows = got > 0 ? got : 0;
  return 0;
}

// Delivers one row per call and fetches a new block when the last one is used up. The answer is 0
// for a row, 1 at the end of the data, 2 when the handler returned 1 to stop, and -1 on an error,
// which includes any other handler result.
int dbc_fetch_next(DbCursor* c, DbRowHandler handler, uintptr_t value) {
  if (!check(c)) return -1;
  if (c->rows_left <= 0) {
    const int capacity = c->outputs ? c->outputs->row_capacity : 0;
    const bool registered = c->statement && c->statement->kind == HS_REGST;
    // With a capacity of 10, a last block of 4 rows means the data ended, so no further request is
    // made. A registration is exempt: a short block does not end it.
    if (c->rows_fetched < capacity && !registered) return 1;  // the last block was short
    int got = 0;
    if (dbc_fetch_cursor(c, capacity, &got) != 0) return -1;
    c->rows_fetched = c->rows_left = got;
  }
  if (c->rows_left <= 0) return 1;
  // With 10 rows fetched and 7 left the row is 3, the fourth of the block. The row counts as used
  // before the handler runs, so a handler that fails does not get it again.
  const int row = c->rows_fetched - c->rows_left;
  --c->rows_left;
  if (!handler) return 0;
  const int r = handler(value, c->outputs, row);
  if (r == 0 || r == 1) return r == 0 ? 0 : 2;
  dbs_set_error(DBE_FH_RETVAL);
  return -1;
}

// Commits the whole connection of the cursor's kind, so the pending work of other cursors on that
// connection is committed too. Without the force bit, dbs_commit skips a connection that is not
// dirty.
int dbc_commit_cursor(DbCursor* c, int background) {
  if (!check(c)) return -1;
  if (dbs_commit(c->session, c->kind == DB_WRITER ? 4 : 2, background) != 0) {
    dbs_error_prefix("dbc_commit_cursor()");
    return -1;
  }
  return 0;
}

// Whatever the historian answers, the cursor ends as DBC_NEW without a statement and can be
// prepared again; only the return value tells of a failed close. Closing a cursor that is not
// prepared is a success without a request.
int dbc_close_cursor(DbCursor* c, int background) {
  if (!check(c)) return -1;
  if (c->state == DBC_NEW) return 0;
  const HsCallback cb = dbi::callback(c->session, background);
  dbc_trace(c, FNC_HS_CLST);
  int r = 0;
  if (c->statement) {
    // Later statements of the connection must not reach the cursor's areas.
    for (HsStatement* st = c->statement; st; st = st->next) {
      if (st->params == c->params || st->params == c->outputs) st->params = nullptr;
      if (st->outputs == c->params || st->outputs == c->outputs) st->outputs = nullptr;
    }
    if (hs_close_statement(c->statement, cb) != 0) {
      dbs_error_from_result("dbc_close_cursor()");
      r = -1;
    }
  }
  c->statement = nullptr;
  c->state = DBC_NEW;
  return r;
}

void dbc_free_cursor(DbCursor* c) {
  if (!c) return;
  // Must come first: removal closes the statement, which takes the areas out of the connection's
  // statements, and the trace line of that close still reads the cursor's text.
  if (c->session) dbs_remove_cursor(c);
  // Flag 2 frees the area itself, with flag 8 deciding whether its buffers go along. Flag 8 alone
  // frees just the buffers and leaves the area to its owner; 4 and 16 do the same for the outputs.
  if (c->flags & 2) dbc_free_area(c->params, c->flags & 8);
  else if (c->flags & 8) dbc_free_area_data(c->params);
  if (c->flags & 4) dbc_free_area(c->outputs, c->flags & 16);
  else if (c->flags & 16) dbc_free_area_data(c->outputs);
  text_release(c->text);
  free(c);
}

// Links a cursor into a session. After DBE_DUP_CSR the cursor has been freed and must not be used
// again, whereas after DBE_DBC2SESS it lives on in its first session. Adding it again to the same
// session changes nothing and succeeds.
int dbs_add_cursor(DbSession* s, DbCursor* c) {
  if (!s || !c) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  if (c->session == s) return 0;
  if (c->session) {
    dbs_set_error(DBE_DBC2SESS);
    return -1;
  }
  // Only cursors with an identification are tested for duplicates; any number of cursors with
  // ident_number 0 may share a session, even with the same text.
  if (c->ident_number != 0) {
    for (DbCursor* o = s->cursors; o; o = o->next) {
      if (o != c && same_ident(o, c)) {
        dbc_free_cursor(c);
        dbs_set_error(DBE_DUP_CSR);
        return -1;
      }
    }
  }
  c->next = s->cursors;
  s->cursors = c;
  c->session = s;
  return 0;
}

// The text must match byte for byte. New cursors go to the front of the list, so among equal texts
// the one added last is found.
DbCursor* dbs_find_cursor_by_text(DbSession* s, const char* sql) {
  for (DbCursor* c = s && sql ? s->cursors : nullptr; c; c = c->next)
    if (strcmp(c->text->text, sql) == 0) return c;
  return nullptr;
}

DbCursor* dbs_find_cursor_by_ident(DbSession* s, int32_t number, uintptr_t v2, uintptr_t v3) {
  DbCursor probe{};
  probe.ident_number = number;
  probe.ident2 = v2;
  probe.ident3 = v3;
  for (DbCursor* c = s ? s->cursors : nullptr; c; c = c->next) {
    // same_ident uses the functions of its first argument, so the probe borrows those of the
    // cursor it is held against.
    probe.compare2 = c->compare2;
    probe.compare3 = c->compare3;
    if (same_ident(&probe, c)) return c;
  }
  return nullptr;
}

int dbs_remove_cursor(DbCursor* c) {
  if (!check(c)) return -1;
  // Closing needs c->session for the check, the trace and the callback, so it has to happen before
  // the session is cleared below. A failed close does not stop the removal.
  if (c->state != DBC_NEW) dbc_close_cursor(c, 0);
  for (DbCursor** at = &c->session->cursors; *at; at = &(*at)->next) {
    if (*at == c) {
      *at = c->next;
      break;
    }
  }
  c->next = nullptr;
  c->session = nullptr;
  return 0;
}

int dbs_close_cursors_by_value(DbSession* s, uintptr_t v3, DbCompare compare, int free_them) {
  int r = 0;
  for (DbCursor* c = s ? s->cursors : nullptr; c;) {
    // The successor is read beforehand because dbc_free_cursor unlinks and frees the current
    // cursor.
    DbCursor* next = c->next;
    // The function pointers must be the same before the values are compared, since ident3 may be
    // an address that only its own function can interpret. A null compare selects cursors without
    // a function and compares the plain values.
    if (c->compare3 == compare && (compare ? compare(c->ident3, v3) == 0 : c->ident3 == v3)) {
      if (dbc_close_cursor(c, 0) != 0) r = -1;
      if (free_them) dbc_free_cursor(c);
    }
    c = next;
  }
  return r;
}

// Prints the statement, for an execute or a fetch with its parameter marks replaced by the values
// of row 0. "VALUES (?,?)" with 5 and a null prints as "VALUES ('5',(null))". Of a block of
// several rows only the first shows.
void dbc_trace(DbCursor* c, int function) {
  if (!c || !c->session || !dbi::tracing(c->session)) return;
  char line[1024];
  dbi::trace_head(line, sizeof line, c->session, c->kind, function);
  const char* sql = c->text->text;
  if (function != FNC_HS_EXEC && function != FNC_HS_FTCH) {
    str_append_cut(line, sizeof line, sql);
  } else {
    size_t n = strlen(line);
    int k = 0;
    for (const char* p = sql; *p && n + 1 < sizeof line; ++p) {
      if (*p == '?' && c->params && k < c->params->item_count) {
        char value[1024];
        const HsDescArea* a = c->params;
        if (!item_ok(a, k, 0) || a->items[k].nulls[0] != 0) {
          str_copy_cut(value, sizeof value, "(null)");
        } else {
          char v[1000];
          dbc_value_text(a, k, 0, v, sizeof v);
          snprintf(value, sizeof value, "'%s'", v);
        }
        ++k;
        str_append_cut(line, sizeof line, value);
        // The value may have been cut at the end of the line, so the length is measured again; the
        // loop condition then stops the copying.
        n = strlen(line);
        continue;
      }
      line[n++] = *p;
      line[n] = '\0';
    }
  }
  dbs_print(line);
}

// ---- areas and values -------------------------------------------------------------------------
HsDescArea* dbc_alloc_area(int n) {
  // Item counts are 16-bit in the area, so a larger number is refused before the cast could change
  // it.
  if (n < 0 || n > 32767) {
    dbs_set_error(DBE_INVARG);
    return nullptr;
  }
  HsDescArea* a = hs_alloc_area(static_cast<int16_t>(n));
  if (!a) dbs_set_error(DBE_NOMEM);
  return a;
}

int dbc_alloc_area_data(HsDescArea* a, int rows) {
  if (!a || rows < 0 || rows > 32767) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  // Zero rows is a success that leaves the area without buffers; item_ok then refuses its values.
  if (rows == 0) return 0;
  if (hs_alloc_area_data(a, static_cast<int16_t>(rows)) != 0) {
    dbs_set_error(DBE_NOMEM);
    return -1;
  }
  return 0;
}

void dbc_free_area(HsDescArea* a, int with_data) {
  if (!a) return;
  // Clearing the pointers first keeps hs_free_area away from buffers that belong to someone else.
  if (!with_data)
    for (int i = 0; i < a->item_count; ++i) a->items[i].data = nullptr, a->items[i].nulls = nullptr;
  hs_free_area(a);
}

void dbc_free_area_data(HsDescArea* a) { hs_free_area_data(a); }

int dbc_find_item(const HsDescArea* a, const char* name) {
  for (int i = 0; a && name && i < a->item_count; ++i)
    if (a->items[i].name && strcmp(a->items[i].name, name) == 0) return i;
  return -1;
}

namespace {

// Gives the bytes one value takes. The numeric types ignore the length asked for; type 3 with
// attr1 50 gets one byte more, so a length of 20 takes 21.
int type_length(int type, int attr1, int length) {
  switch (type) {
    case 0:
    case 1: return 2;
    case 2: return 8;
    case 4: return 4;
    case 3: return attr1 == 50 ? length + 1 : length;
    default: return length;
  }
}

}  // namespace

int dbc_define_item(HsDescArea* a, int index, int type, int attr1, int length, const char* name) {
  // The limit of 32766 leaves room for the extra byte of type_length: 32767 still fits the 16-bit
  // length.
  if (!a || index < 0 || index >= a->item_count || type < 0 || type > 4 || length < 0 || length > 32766) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  HsDescItem& it = a->items[index];
  char* copy = nullptr;
  if (name && !(copy = strdup(name))) {
    dbs_set_error(DBE_NOMEM);
    return -1;
  }
  const int16_t len = static_cast<int16_t>(type_length(type, attr1, length));
  // An item of an area with buffers gets a buffer of its new size.
  if (it.data && len != it.length) {
    // Buffers are made for all rows of the area and start zeroed, so a change of size loses the
    // item's values. The item is altered only once both exist. The old ones go through free, so
    // buffers set from outside must come from malloc if the item may be redefined.
    uint8_t* data = static_cast<uint8_t*>(calloc(static_cast<size_t>(a->row_capacity), len > 0 ? len : 1));
    int16_t* nulls = static_cast<int16_t*>(calloc(static_cast<size_t>(a->row_capacity), sizeof(int16_t)));
    if (!data || !nulls) {
      free(data);
      free(nulls);
      free(copy);
      dbs_set_error(DBE_NOMEM);
      return -1;
    }
    free(it.data);
    free(it.nulls);
    it.data = data;
    it.nulls = nulls;
  }
  it.type = static_cast<int16_t>(type);
  it.attr1 = static_cast<int16_t>(attr1);
  // attr2 keeps the length as asked for, while length holds the bytes a value really takes.
  it.attr2 = static_cast<int16_t>(length);
  it.length = len;
  // Without a new name the item keeps the one it has.
  if (name) {
    free(it.name);
    it.name = copy;
  }
  return 0;
}

int dbc_set_item_buffer(HsDescArea* a, int index, uint8_t* data, int16_t* nulls) {
  if (!a || index < 0 || index >= a->item_count) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  // The previous buffers are not freed here. The new ones need room for row_capacity rows, because
  // the value helpers check a row against that number only.
  a->items[index].data = data;
  a->items[index].nulls = nulls;
  return 0;
}

int dbc_copy_item_type(HsDescArea* to, int index, const HsDescArea* from, int from_index) {
  if (!to || !from || index < 0 || index >= to->item_count || from_index < 0 || from_index >= from->item_count) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  to->items[index].type = from->items[from_index].type;
  to->items[index].length = from->items[from_index].length;
  return 0;
}

void* dbc_get_value(const HsDescArea* a, int item, int row, void* out, size_t size) {
  if (!out) return out;
  // The whole output is cleared first, so a null or an invalid position reads as zeros without an
  // error; a caller that must tell a null from 0 has to look at nulls itself.
  memset(out, 0, size);
  if (!item_ok(a, item, row) || a->items[item].nulls[row] != 0) return out;
  const size_t n = std::min(static_cast<size_t>(a->items[item].length), size);
  memcpy(out, value_at(a, item, row), n);
  return out;
}

// Stores raw bytes, zero-filled up to the item's length; null bytes or a size of 0 make the value
// null.
int dbc_put_value(HsDescArea* a, int item, int row, const void* bytes, size_t size) {
  if (!item_ok(a, item, row)) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  HsDescItem& it = a->items[item];
  uint8_t* v = value_at(a, item, row);
  memset(v, 0, static_cast<size_t>(it.length));
  const size_t n = std::min(static_cast<size_t>(it.length), size);
  if (bytes && n > 0) {
    memcpy(v, bytes, n);
    // The last byte copied becomes the terminator, so size has to count it: "abc" with size 4 is
    // kept whole, with size 3 it becomes "ab".
    if (it.type == 3) v[n - 1] = 0;
    it.nulls[row] = 0;
  } else {
    it.nulls[row] = -1;
  }
  return 0;
}

char* dbc_value_text(const HsDescArea* a, int item, int row, char* out, size_t size) {
  if (!out || size == 0) return out;
  out[0] = '\0';
  if (!item_ok(a, item, row) || a->items[item].nulls[row] != 0) return out;
  const HsDescItem& it = a->items[item];
  const uint8_t* v = value_at(a, item, row);
  int16_t i16;
  int32_t i32;
  double d;
  switch (it.type) {
    case 0:
    // Values are copied out with memcpy because a row's bytes need not be aligned for their type.
    case 1: memcpy(&i16, v, 2); snprintf(out, size, "%ld", static_cast<long>(i16)); break;
    case 4: memcpy(&i32, v, 4); snprintf(out, size, "%ld", static_cast<long>(i32)); break;
    // Eight significant digits are kept: 123456789 gives 1.2345679e+08.
    case 2: memcpy(&d, v, 8); snprintf(out, size, "%.8g", d); break;
    case 3: str_copy_cut_n(out, size, reinterpret_cast<const char*>(v), static_cast<size_t>(it.length)); break;
    default: break;
  }
  return out;
}

namespace {

// Stores a number into an integer, double or text item of a row. An
// integer item takes the number truncated toward zero when that is within
// its 16 or 32 bits; a number outside them (or not a number) is never cut
// to fit: the row's value becomes null and the answer is false.
bool store_number(HsDescArea* a, int item, int row, double x) {
  HsDescItem& it = a->items[item];
  uint8_t* v = value_at(a, item, row);
  const double t = std::trunc(x);
  if (it.type == 0 || it.type == 1 || it.type == 4) {
    const double lo = it.type == 4 ? -2147483648.0 : -32768.0, hi = it.type == 4 ? 2147483647.0 : 32767.0;
    // The truncated value is tested, so 32767.9 fits a 16-bit item as 32767 and 32768 does not.
    // The condition is negated because a NaN fails both comparisons and must be refused too.
    if (!(t >= lo && t <= hi)) {
      memset(v, 0, static_cast<size_t>(it.length));
      it.nulls[row] = -1;
      return false;
    }
  }
  if (it.type == 0 || it.type == 1) {
    const int16_t i = static_cast<int16_t>(t);
    memcpy(v, &i, 2);
  } else if (it.type == 4) {
    const int32_t i = static_cast<int32_t>(t);
    memcpy(v, &i, 4);
  } else if (it.type == 2) {
    memcpy(v, &x, 8);
  } else if (it.type == 3 && it.length > 0) {
    char text[64];
    snprintf(text, sizeof text, "%.8g", x);
    str_copy_cut(reinterpret_cast<char*>(v), static_cast<size_t>(it.length), text);
  }
  return true;
}

}  // namespace

int dbc_set_text(HsDescArea* a, int item, int row, const char* text) {
  if (!item_ok(a, item, row)) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  HsDescItem& it = a->items[item];
  // Set before the value is stored, because store_number turns the flag to null when the number
  // does not fit. A null text leaves an empty text or 0 under the null flag.
  it.nulls[row] = text ? 0 : -1;
  const char* t = text ? text : "";
  if (it.type == 3) {
    if (it.length > 0) str_copy_cut(reinterpret_cast<char*>(value_at(a, item, row)), static_cast<size_t>(it.length), t);
  } else if (!store_number(a, item, row, strtod(t, nullptr))) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  return 0;
}

double dbc_get_double(const HsDescArea* a, int item, int row) {
  if (!item_ok(a, item, row) || a->items[item].nulls[row] == 1) return 0;
  const HsDescItem& it = a->items[item];
  const uint8_t* v = value_at(a, item, row);
  int16_t i16;
  int32_t i32;
  double d;
  char text[64];
  switch (it.type) {
    case 0:
    case 1: memcpy(&i16, v, 2); return i16;
    case 4: memcpy(&i32, v, 4); return i32;
    case 2: memcpy(&d, v, 8); return d;
    // strtod needs a terminated text, and the item's bytes may run up to its full length without
    // one.
    case 3: str_copy_cut_n(text, sizeof text, reinterpret_cast<const char*>(v), static_cast<size_t>(it.length));
      return strtod(text, nullptr);
    default: return 0;
  }
}

int dbc_set_double(HsDescArea* a, int item, int row, double v) {
  if (!item_ok(a, item, row)) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  // The flag is cleared first so that store_number can set it back to null for a number out of
  // range.
  a->items[item].nulls[row] = 0;
  if (!store_number(a, item, row, v)) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  return 0;
}

int dbc_copy_value(HsDescArea* to, int item, int row, const HsDescArea* from, int from_item, int from_row) {
  if (!item_ok(to, item, row)) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  // A null source, or one that cannot be addressed, makes the target null and is no error; only a
  // bad target position is.
  if (!item_ok(from, from_item, from_row) || from->items[from_item].nulls[from_row] == -1)
    return dbc_put_value(to, item, row, nullptr, 0);
  if (from->items[from_item].type == 3) {
    char text[1024];
    return dbc_set_text(to, item, row, dbc_value_text(from, from_item, from_row, text, sizeof text));
  }
  // Numbers travel as double, which holds every 16-bit and 32-bit integer exactly; range and
  // truncation are then decided by the target's type.
  return dbc_set_double(to, item, row, dbc_get_double(from, from_item, from_row));
}

int dbc_set_row_null(HsDescArea* a, int row) {
  if (!a || row < 0 || row >= a->row_capacity) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  for (int i = 0; i < a->item_count; ++i)
    if (a->items[i].nulls) a->items[i].nulls[row] = -1;
  return 0;
}

// ---- statement texts -------------------------------------------------------------------------
int dbc_column_list(const HsDescArea* a, int count, const int* indexes, char* out, size_t size) {
  if (!a || !out || size == 0 || count < 0) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  char list[1024];
  list[0] = '\0';
  bool first = true;
  for (int k = 0; k < count; ++k) {
    // Without an index list the first count items are taken. Indexes out of range and items
    // without a name are left out silently.
    const int i = indexes ? indexes[k] : k;
    if (i < 0 || i >= a->item_count || !a->items[i].name) continue;
    if (!first) str_append_cut(list, sizeof list, ",");
    str_append_cut(list, sizeof list, a->items[i].name);
    first = false;
  }
  str_copy_cut(out, size, list);
  // A list that was cut fills its buffer, so one that just fills it is refused as well: with a
  // size of 1024 the longest list accepted has 1022 characters.
  if (strlen(list) + 1 >= size || strlen(list) + 1 >= sizeof list) {
    dbs_set_error(DBE_Q2LONG);
    return -1;
  }
  return 0;
}

namespace {

int finish(char* out, size_t size, const char* text) {
  if (str_copy_cut(out, size, text) != STR_OK) {
    dbs_set_error(DBE_Q2LONG);
    return -1;
  }
  return 0;
}

}  // namespace

int dbc_build_register(const HsDescArea* a, const char* table, char* out, size_t size) {
  if (!table) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  char cols[1024];
  // A null area is passed on with a count of 0 and is refused by dbc_column_list.
  if (dbc_column_list(a, a ? a->item_count : 0, nullptr, cols, sizeof cols) != 0) return -1;
  char text[2200];
  snprintf(text, sizeof text, "REGISTER FOR LOG %s %s", table, cols);
  return finish(out, size, text);
}

int dbc_build_insert(const HsDescArea* a, const char* table, int insert, char* out, size_t size) {
  if (!table || !out) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  char cols[1024];
  if (dbc_column_list(a, a ? a->item_count : 0, nullptr, cols, sizeof cols) != 0) return -1;
  char marks[1024] = "(";
  // The area cannot be null here, since dbc_column_list has refused that. Each item adds one mark
  // in item order: three items give "(?,?,?)".
  for (int i = 0; i < a->item_count; ++i)
    if (str_append_cut(marks, sizeof marks, i + 1 < a->item_count ? "?," : "?)") != STR_OK) {
      dbs_set_error(DBE_Q2LONG);
      return -1;
    }
  char text[2200];
  // snprintf returns the length the full text needs, so a result of 2200 or more means it was cut.
  if (snprintf(text, sizeof text, "%s INTO %s (%s) VALUES %s", insert ? "INSERT" : "LOG", table, cols, marks) >=
      static_cast<int>(sizeof text)) {
    dbs_set_error(DBE_Q2LONG);
    return -1;
  }
  return finish(out, size, text);
}
