// Database client sessions: the error state, trace lines and printing, and
// the session operations over the historian client.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/strcopy.h"
#include "common/msg/msg.h"
#include "kernel/kx.h"
#include "logger/session/dbclient.h"
#include "logger/session/dbint.h"

namespace {

// Keeps the process-wide last error and the trace switches, and runs sessions on top of the
// historian client. dbs_get_session shares one session among callers with the same database, task
// and mailboxes by counting holds, and giving back the last hold closes its connections.
// Operations open the connection they need through dbs_attach, and a dirty mark on each side tells
// dbs_commit whether there is anything to commit. Cursors hang off their session and are closed
// before the connection they run on.
constexpr size_t kTextMax = 1023;

struct ErrorState {
  int16_t code = 0;
  uint32_t code2 = 0;
  char text[kTextMax + 1] = {};
  int trace_all = 0;
  DbPrintHook hook = nullptr;
  bool loaded = false;
  // Contexts alive; the error state is cleared only when the first of them is created.
  int inits = 0;
};
ErrorState e;

// Hands the task's termination flag to the historian client. It is read anew before requests,
// because it can change between them.
void refresh_term(DbSession* s) { hs_set_term_seen(kx_test_term_flag(s->tid) != 0 ? 1 : 0); }

HsConnection* conn_of(DbSession* s, int kind) { return kind == DB_READER ? s->reader : s->writer; }

}  // namespace

namespace dbi {

const char* text_of(const char* key) {
  // A key that comes back as its own text is taken as not loaded, and the message file is loaded
  // then. A load that fails leaves loaded false, so the next unknown key tries again.
  if (!e.loaded && strcmp(msg_get(key), key) == 0) e.loaded = msg_load("hslib") == 0;
  return msg_get(key);
}

// The text of a key with one or two text arguments, in the format buffer.
const char* fill(const char* key, const char* a1, const char* a2) {
  // The result lives in this one buffer and lasts until the next call, so it has to be used or
  // copied at once.
  static char fmt[1024];
  const MsgArg args[2] = {msg_arg(a1 ? a1 : ""), msg_arg(a2 ? a2 : "")};
  msg_fill(fmt, sizeof fmt, text_of(key), args, 2);
  return fmt;
}

HsCallback callback(DbSession* s, int background) {
  refresh_term(s);
  return hs_term_seen() || background ? HS_REPORT : nullptr;
}

// Takes whichever connection is open, the reader first, and opens a reader when there is none.
// Asking for flags can therefore send an open request and can fail.
int flags(DbSession* s) {
  HsConnection* c = s->reader ? s->reader : s->writer;
  if (!c) {
    if (dbs_attach(s, DB_READER) != 0) return -1;
    c = s->reader;
  }
  return c->flags;
}

}  // namespace dbi

// ---- error state ----------------------------------------------------------------------
int16_t dbs_error_code() { return e.code; }
uint32_t dbs_error_code2() { return e.code2; }
const char* dbs_error_text() { return e.text; }

void dbs_set_error(int16_t code) {
  e.code = code;
  e.code2 = 0;
  e.text[0] = '\0';
  const char* key = nullptr;
  switch (code) {
    case DBE_INVARG: key = "DBE_INVARG"; break;
    case DBE_DBC2SESS: key = "DBE_DBC2SESS"; break;
    case DBE_DBCNOSESS: key = "DBE_DBCNOSESS"; break;
    case DBE_FH_RETVAL: key = "DBE_FH_RETVAL"; break;
    case DBE_Q2LONG: key = "DBE_Q2LONG"; break;
    case DBE_NOEXEC: key = "DBE_NOEXEC"; break;
    case DBE_NOPREP: key = "DBE_NOPREP"; break;
    case DBE_DUP_CSR: key = "DBE_DUP_CSR"; break;
    case DBE_NOMEM: key = "DBE_NOMEM"; break;
    case DBE_FUNC_NOSUPP: key = "DBE_FUNC_NOSUPP"; break;
    // A code without a key keeps its number but leaves the text empty.
    default: return;
  }
  str_copy_cut(e.text, sizeof e.text, dbi::text_of(key));
}

void dbs_error_from_result(const char* front) {
  const int16_t r = hs_last_result();
  // Client codes are negative, so a positive historian result is turned round: 7 is kept as -7. A
  // result of 0 clears the error and leaves no text, not even the front.
  e.code = static_cast<int16_t>(r > 0 ? -r : r);
  e.code2 = hs_last_code();
  e.text[0] = '\0';
  if (e.code == 0) return;
  const char* why = r == -1 ? dbi::text_of("DBE_INT_HISTFAIL") : hs_last_text();
  snprintf(e.text, sizeof e.text, "SQLERR(%ld, %ld): %s", static_cast<long>(e.code), static_cast<long>(e.code2), why);
  if (front) dbs_error_prefix(front);
}

void dbs_error_prefix(const char* text) {
  // The old text is saved first because e.text is overwritten by the new front.
  char old[kTextMax + 1];
  str_copy_cut(old, sizeof old, e.text);
  str_copy_cut(e.text, sizeof e.text, text);
  if (strlen(e.text) + 2 >= kTextMax) return;  // no room beside it: the new text alone
  str_append_cut(e.text, sizeof e.text, "; ");
  str_append_cut(e.text, sizeof e.text, old);
}

void dbs_error_append(const char* text) {
  str_append_cut(e.text, sizeof e.text, "; ");
  str_append_cut(e.text, sizeof e.text, text);
}

int dbs_set_trace_all(int on) {
  const int old = e.trace_all;
  e.trace_all = on;
  return old;
}

DbPrintHook dbs_set_print_hook(DbPrintHook hook) {
  const DbPrintHook old = e.hook;
  e.hook = hook;
  return old;
}

void dbs_print(const char* text) {
  if (e.hook) {
    e.hook(text);
    return;
  }
  int count = 0;
  for (const char* p = text; *p; ++p) {
    // The break comes before the 79th column. The tab takes 8 columns and the current character
    // the next, hence 9: the first line holds 78 characters, each later one 70.
    if (++count == 79) {
      fputs("\n\t", stdout);
      count = 9;
    }
    fputc(*p, stdout);
  }
  fputc('\n', stdout);
  fflush(stdout);
}

// Only bit 0 counts, and either the session's own switch or the global one is enough.
bool dbi::tracing(const DbSession* s) { return ((s ? s->trace : 0) | e.trace_all) & 1; }

void dbi::trace_head(char* out, size_t size, const DbSession* s, int kind, int function) {
  char task[32] = {};
  kx_id_to_name(s->tid, task);
  snprintf(out, size, "%s(%s:%s) %s:  ", task, kind == DB_READER ? "RD" : "WR", s->database, hs_function_name(function));
}

void dbs_trace(DbSession* s, int kind, int function, const char* text) {
  if (!s || !dbi::tracing(s)) return;
  char line[kTextMax + 1];
  dbi::trace_head(line, sizeof line, s, kind, function);
  if (text) str_append_cut(line, sizeof line, text);
  dbs_print(line);
}

// ---- contexts and sessions ----------------------------------------------------------------
DbContext* dbs_create_context() {
  ++e.inits;
  if (e.inits == 1) {
    e.code = 0;
    e.code2 = 0;
    e.text[0] = '\0';
  }
  DbContext* ctx = static_cast<DbContext*>(calloc(1, sizeof(DbContext)));
  if (!ctx) --e.inits;
  return ctx;
}

namespace {

void free_session(DbSession* s) {
  // Gives back the remaining holds whatever their number; the last one detaches both connections
  // and frees their cursors.
  while (s->holds > 0) {
    if (s->holds == 1) {
      dbs_unhold(s);
      break;
    }
    dbs_unhold(s);
  }
  // Reached with connections still open when the session had no hold left but was attached again
  // or never detached.
  if (s->reader || s->writer) {
    dbs_detach(s, DB_READER, 1);
    dbs_detach(s, DB_WRITER, 1);
  }
  while (s->cursors) dbc_free_cursor(s->cursors);
  free(s);
}

}  // namespace

void dbs_destroy_context(DbContext* ctx) {
  if (!ctx) return;
  while (DbSession* s = ctx->first) {
    // The list head moves on first, since free_session releases the block that holds the next
    // pointer.
    ctx->first = s->next;
    free_session(s);
  }
  free(ctx);
  if (e.inits > 0) --e.inits;
}

DbSession* dbs_get_session(DbContext* ctx, const char* database, const uint32_t* hist_mbx, const uint32_t* reply_mbx,
                           int16_t tid) {
  if (!ctx || !database || !hist_mbx || !reply_mbx) {
    dbs_set_error(DBE_INVARG);
    return nullptr;
  }
  for (DbSession* s = ctx->first; s; s = s->next) {
    // All four keys must agree. The session found gets one more hold, so each successful
    // dbs_get_session needs its own dbs_release_session.
    if (s->tid == tid && strcmp(s->database, database) == 0 && s->hist_mbx == *hist_mbx &&
        s->reply_mbx == *reply_mbx)
      return dbs_hold(s, 0) == 0 ? s : nullptr;
  }
  const size_t n = strlen(database) + 1;
  // The database name is stored in the same block right behind the struct, so one free releases
  // both and the name must not be freed by itself. No connection is opened yet.
  DbSession* s = static_cast<DbSession*>(calloc(1, sizeof(DbSession) + n));
  if (!s) {
    dbs_set_error(DBE_NOMEM);
    return nullptr;
  }
  s->database = reinterpret_cast<char*>(s + 1);
  memcpy(s->database, database, n);
  s->tid = tid;
  s->hist_mbx = *hist_mbx;
  s->reply_mbx = *reply_mbx;
  if (dbs_hold(s, 0) != 0) {
    free(s);
    return nullptr;
  }
  s->next = ctx->first;
  ctx->first = s;
  ++ctx->count;
  return s;
}

int dbs_release_session(DbContext* ctx, DbSession* s) {
  if (!ctx || !s) return -1;
  DbSession** at = &ctx->first;
  while (*at && *at != s) at = &(*at)->next;
  if (!*at) return -2;
  const int r = dbs_unhold(s);
  // The session goes only with its last hold and after a clean detach. If the detach fails it
  // stays in the list with no holds, and a later release or dbs_destroy_context frees it.
  if (r == 0 && s->holds == 0) {
    *at = s->next;
    --ctx->count;
    // A walk with dbs_next_session may be under way; moving its position on keeps it from
    // returning the freed session.
    if (ctx->at == s) ctx->at = s->next;
    while (s->cursors) dbc_free_cursor(s->cursors);
    free(s);
  }
  return r;
}

DbSession* dbs_first_session(DbContext* ctx) {
  if (!ctx) return nullptr;
  // The position is kept in the context, so it carries one walk at a time. It already points past
  // the session returned, which lets the caller release that one.
  ctx->at = ctx->first ? ctx->first->next : nullptr;
  return ctx->first;
}

DbSession* dbs_next_session(DbContext* ctx) {
  if (!ctx || !ctx->at) return nullptr;
  DbSession* s = ctx->at;
  ctx->at = s->next;
  return s;
}

int dbs_commit_all(DbContext* ctx, int force, int background) {
  int r = 0;
  for (DbSession* s = ctx ? ctx->first : nullptr; s; s = s->next)
    if (dbs_commit(s, force ? 1 : 0, background) != 0) r = -1;
  return r;
}

int dbs_attach(DbSession* s, int kind) {
  if (!s) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  // A reference to the session's own pointer, so that the open below stores the connection in the
  // session. An open connection makes the call a success without a request.
  HsConnection*& c = kind == DB_READER ? s->reader : s->writer;
  if (c) return 0;
  dbs_trace(s, kind, FNC_HS_OPEN, nullptr);
  c = hs_open(static_cast<uint16_t>(s->tid), s->reply_mbx, s->hist_mbx, s->database,
              kind == DB_READER ? "READER" : "WRITER");
  if (!c) {
    dbs_error_from_result(dbi::fill("DBE_CONNECT", s->database, nullptr));
    return -1;
  }
  return 0;
}

int dbs_detach(DbSession* s, int kind, int free_cursors) {
  if (!s) return -1;
  refresh_term(s);
  const int k = kind == DB_READER ? DB_READER : DB_WRITER;
  HsConnection*& c = k == DB_READER ? s->reader : s->writer;
  if (!c) return 0;
  for (DbCursor* cur = s->cursors; cur;) {
    // Read before the cursor may be freed. Only cursors of this kind are touched; those of the
    // other connection stay prepared.
    DbCursor* next = cur->next;
    if (cur->kind == k) {
      dbc_close_cursor(cur, 0);
      if (free_cursors) dbc_free_cursor(cur);
    }
    cur = next;
  }
  dbs_trace(s, k, FNC_HS_CLOS, nullptr);
  const int16_t r = hs_close(c);
  // The connection counts as gone even when the close failed, so the next dbs_attach opens a new
  // one.
  c = nullptr;
  if (k == DB_READER) s->reader_dirty = 0;
  else s->writer_dirty = 0;
  if (r == -1) {
    dbs_error_from_result(dbi::fill("DBE_DETACH", s->database, nullptr));
    return -1;
  }
  return 0;
}

int dbs_drop(DbSession* s) {
  if (!s) return -1;
  for (DbCursor* cur = s->cursors; cur; cur = cur->next) {
    cur->statement = nullptr;  // freed with its connection below
    cur->state = DBC_NEW;
  }
  hs_drop(s->reader);
  hs_drop(s->writer);
  s->reader = s->writer = nullptr;
  s->reader_dirty = s->writer_dirty = 0;
  return 0;
}

int dbs_hold(DbSession* s, int mask) {
  if (!s) return -1;
  // Counted before connecting, so a hold that fails to open a connection has still been taken and
  // is given back with dbs_unhold.
  ++s->holds;
  if ((mask & 1) && dbs_attach(s, DB_READER) != 0) return -1;
  if ((mask & 2) && dbs_attach(s, DB_WRITER) != 0) return -1;
  return 0;
}

int dbs_unhold(DbSession* s) {
  if (!s) return -1;
  int r = 0;
  // The last hold detaches while it is still counted, and the count falls even if that fails.
  // Cursors of the closed connections are freed, so pointers to them end here.
  if (s->holds == 1) {
    if (dbs_detach(s, DB_READER, 1) != 0) r = -1;
    if (dbs_detach(s, DB_WRITER, 1) != 0) r = -1;
  }
  if (s->holds > 0) --s->holds;
  return r;
}

namespace {

int commit_one(DbSession* s, int kind, int background) {
  HsConnection* c = conn_of(s, kind);
  dbs_trace(s, kind, FNC_HS_COMM, nullptr);
  if (hs_commit(c, dbi::callback(s, background)) != 0) {
    dbs_error_from_result("dbs_commit()");
    return -1;
  }
  (kind == DB_READER ? s->reader_dirty : s->writer_dirty) = 0;
  // On connections with this flag a commit ends the open fetches: cursors fall back to prepared,
  // and a fetch without a new execute gives DBE_NOEXEC.
  if (c->flags & 2)
    for (DbCursor* cur = s->cursors; cur; cur = cur->next)
      if (cur->kind == kind && cur->state >= DBC_EXECUTED) cur->state = DBC_PREPARED;
  return 0;
}

}  // namespace

int dbs_commit(DbSession* s, int mask, int background) {
  if (!s) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  // Bit 1 forces, 2 selects the reader and 4 the writer. Without a selection both are meant: 0
  // becomes 6 and 1 becomes 7, while 4 commits a dirty writer only. The reader goes first, and its
  // failure leaves the writer uncommitted.
  if (mask == 0 || mask == 1) mask |= 6;
  const bool force = mask & 1;
  if (s->reader && (mask & 2) && (s->reader_dirty || force) && commit_one(s, DB_READER, background) != 0) return -1;
  if (s->writer && (mask & 4) && (s->writer_dirty || force) && commit_one(s, DB_WRITER, background) != 0) return -1;
  return 0;
}

int dbs_exec_now(DbSession* s, const char* sql, int commit, int background) {
  if (!s || !sql) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  if (dbs_attach(s, DB_WRITER) != 0) return -1;
  dbs_trace(s, DB_WRITER, FNC_HS_PREP, sql);
  HsStatement* st = hs_prepare(s->writer, sql, nullptr, nullptr);
  if (!st) {
    dbs_error_from_result("dbs_exec_now()");
    return -1;
  }
  int r = 0;
  dbs_trace(s, DB_WRITER, FNC_HS_EXEC, sql);
  if (hs_execute(st, dbi::callback(s, background)) != 0) {
    dbs_error_from_result("dbs_exec_now()");
    r = -1;
  }
  // Must be set before the commit below, because dbs_commit without force passes over a writer
  // that is not dirty.
  s->writer_dirty = 1;
  auto later_failure = [&](int failed) {
    if (!failed) return;
    if (r == 0) {
      dbs_error_from_result("dbs_exec_now()");
    } else {
      dbs_error_append(hs_last_text());
    }
    r = -1;
  };
  if (commit == 1) later_failure(dbs_commit(s, 4, background) != 0);
  dbs_trace(s, DB_WRITER, FNC_HS_CLST, sql);
  // The statement is closed whatever became of the execute and the commit, since no cursor holds
  // it and nothing else here would close it.
  later_failure(hs_close_statement(st, dbi::callback(s, background)) != 0);
  return r;
}

int dbs_set_readonly(DbSession* s) {
  if (!s) return -1;
  const int f = dbi::flags(s);
  // Connections without flag bit 0 have no read-only step, which counts as success.
  if (f < 0 || !(f & 1)) return 0;
  if (dbs_commit(s, 2, 0) != 0) {
    dbs_error_prefix("dbs_set_readonly()");
    return 0;
  }
  static const char kReadOnly[] = "SET TRANSACTION READ ONLY";
  // The cursor stays in the session's list and is found again by its text, so later calls need
  // neither a describe nor, while it stays prepared, a prepare.
  DbCursor* c = dbs_find_cursor_by_text(s, kReadOnly);
  if (!c) {
    c = dbs_open_cursor(s, kReadOnly, DB_READER, 0);
    if (!c) return -1;
  }
  if (c->state == DBC_NEW && dbs_prepare_cursor(c) != 0) dbs_error_prefix("dbs_set_readonly()");
  // The false keeps execute from calling this function again for its own reader cursor.
  if (dbi::execute(c, 0, false) != 0) {
    dbs_error_prefix("dbs_set_readonly()");
    return -1;
  }
  return 0;
}

int dbs_describe_sql(DbSession* s, const char* sql, HsDescArea** outputs, HsDescArea** params) {
  // Cleared before any check, so a caller finds null areas after a failure and can free or test
  // them alike.
  if (outputs) *outputs = nullptr;
  if (params) *params = nullptr;
  if (!s || !sql || !outputs || !params) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  if (dbs_attach(s, DB_READER) != 0) return -1;
  dbs_trace(s, DB_READER, FNC_HS_DSQL, sql);
  const int16_t r = hs_describe_sql(s->reader, sql, params, outputs);
  // On connections of this kind the describe itself leaves something to commit, so the mark is set
  // even if it failed.
  if ((s->reader->flags >> 12) == 2) s->reader_dirty = 1;
  if (r != 0) {
    dbs_error_from_result(dbi::text_of("DBE_DESC_SQL"));
    return -1;
  }
  return 0;
}

int dbs_describe_table(DbSession* s, const char* table, HsDescArea** area) {
  if (area) *area = nullptr;
  if (!s || !table || !area) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  if (dbs_attach(s, DB_READER) != 0) return -1;
  dbs_trace(s, DB_READER, FNC_HS_DESC, table);
  HsDescArea* a = hs_describe_table(s->reader, table);
  const int16_t r = a ? static_cast<int16_t>(0) : hs_last_result();
  const int kind = s->reader->flags >> 12;
  if (kind == 2) s->reader_dirty = 1;
  if (r == 0) {
    // Names become upper case for kinds other than 4, in place in the area. dbc_find_item compares
    // case exactly, so lookups have to use the same form.
    for (int i = 0; a && kind != 4 && i < a->item_count; ++i)
      for (char* p = a->items[i].name; p && *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    *area = a;
    return 0;
  }
  if (r == HSNOTABLE) {
    dbs_error_from_result(dbi::fill("DBE_NOTBL", table, nullptr));
    // A missing table has its own return value, so callers can tell it from other failures without
    // reading the error text.
    return -22;
  }
  dbs_error_from_result(dbi::fill("DBE_DESC_TBL", table, nullptr));
  return -1;
}

int dbs_table_max_records(DbSession* s, const char* table, uint32_t max) {
  if (!s || !table) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  if (dbs_attach(s, DB_WRITER) != 0) return -1;
  // Only connections of kind 3 take a record limit; for others the call ends here without a
  // request.
  if ((s->writer->flags >> 12) != 3) {
    dbs_set_error(DBE_FUNC_NOSUPP);
    return -1;
  }
  dbs_trace(s, DB_WRITER, FNC_HS_MAXR, table);
  const int16_t r = hs_set_max_records(s->writer, table, max);
  if (r == 0) return 0;
  if (r == HSNOTABLE) {
    dbs_error_from_result(dbi::fill("DBE_NOTBL", table, nullptr));
    return -22;
  }
  dbs_error_from_result(dbi::fill("DBE_SET_TBLMAXREC", table, nullptr));
  return -1;
}

int dbs_create_from_schema(DbSession* s, const char* schema, const char* table) {
  if (!s || !schema || !table) {
    dbs_set_error(DBE_INVARG);
    return -1;
  }
  if (dbs_attach(s, DB_WRITER) != 0) return -1;
  dbs_trace(s, DB_WRITER, FNC_HS_SCHM, table);
  if (hs_create_from_schema(s->writer, schema, table) == 0) return 0;
  dbs_error_from_result(dbi::fill("DBE_SCH_CRE", table, schema));
  return -1;
}

// The top four bits of the 16-bit flags are the kind, the next four the subkind and the low eight
// the flags: 0x3205 gives 3, 2 and 5. All three calls may open a reader and return -1 when that
// fails.
int dbs_db_kind(DbSession* s) {
  const int f = s ? dbi::flags(s) : -1;
  return f < 0 ? -1 : f >> 12;
}
int dbs_db_subkind(DbSession* s) {
  const int f = s ? dbi::flags(s) : -1;
  return f < 0 ? -1 : (f >> 8) & 15;
}
int dbs_db_flags(DbSession* s) {
  const int f = s ? dbi::flags(s) : -1;
  return f < 0 ? -1 : f & 0xFF;
}
int dbs_hist_task(DbSession* s) {
  // Needs the reader itself, even when a writer is already open, because the task number is read
  // from that connection.
  if (!s || dbs_attach(s, DB_READER) != 0) return -1;
  return s->reader->hist_tid;
}
