// Connections and cursors. Every connection to the same directory text
// shares one SvDatabase (a different text naming the same directory gets a
// database of its own); the database lives until its last connection
// closes, which closes every table of it, the catalogue included.
#include "sql/sv_iface.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include <cctype>

#include "common/files/path.h"
#include "sql/dbase/dbkhook.h"
#include "sql/sv_da.h"
#include "sql/sv_ddl.h"
#include "sql/sql_parse.h"
#include "sql/sv_exec.h"

namespace {

void clear_codes() {
  sql_code = 0;
  sv_note_engine_failure(0, "");
  sql_code = 0;
  sv_clear_error_text();
}

void free_area(SvDescArea* a) {
  sv_free_da_data(a);
  sv_free_da(a);
}

// Moves every parameter column's pointers by `rows` rows (negative: back).
void move_rows(SvDescArea* a, int32_t rows) {
  for (int i = 0; i < a->column_count; ++i) {
    SvDaColumn& c = a->columns[i];
    if (c.data) c.data = static_cast<char*>(c.data) + static_cast<ptrdiff_t>(rows) * c.length;
    if (c.text) c.text += static_cast<ptrdiff_t>(rows) * c.declared_length;
    if (c.indicators) c.indicators += rows;
  }
}

// Converts the date columns of the current row and runs the statement.
int run_row(SvCursor* cursor, SvDescArea* params) {
  SvConnection* conn = cursor->connection;
  if (params && sv_da_exec_convert(params, 0) != 0) return -1;
  const int rc = db4exec(conn->database, &cursor->state, params);
  conn->statement = cursor->text;
  return rc;
}

bool is_directory(const char* text) {
  char real[4096];
  struct stat sb;
  return path_resolve_text(text, real, sizeof real) == 0 && stat(real, &sb) == 0 &&
         S_ISDIR(sb.st_mode);
}

// The locks of a call that parses `text` and opens (and may close) its
// table: the catalogue exclusively (the open flag is written), the table
// in the statement's mode, at least shared. A text that does not parse
// takes no lock; the call reports its error. 0 or -1.
int enter_for_text(SvDatabase* db, const char* text) {
  // Within a statement held whole (sv_hold_statement, whose locks were
  // chosen from this text), the catalogue is held exclusively already.
  if (db && db->locks.depth > 0 && db->locks.catalogue_mode == DBF_LOCK_EXCLUSIVE) {
    ++db->locks.depth;
    return 0;
  }
  SqlStatement* s = sql_parse_text(text);
  if (!s) {
    sql_code = 0;
    sv_clear_error_text();
    return sv_lock_enter(db, DBF_LOCK_EXCLUSIVE, nullptr, DBF_LOCK_NONE);
  }
  int cat_mode = 0, table_mode = 0;
  sv_lock_modes(s, &cat_mode, &table_mode);
  const int rc = sv_lock_enter(db, DBF_LOCK_EXCLUSIVE, s->table[0] ? s->table : nullptr, table_mode);
  sql_free_statement(s);
  return rc;
}

// The locks of executing or fetching a prepared statement: its modes, and
// the catalogue exclusively when its table must be opened again (the open
// flag is written). A row statement whose table is open reads nothing of
// the catalogue: its table's lock alone keeps it from every writer (a
// statement that changes a table's definition holds that table's lock
// too). 0 or -1.
int enter_for_state(SvDatabase* db, const SvStatementState* st) {
  int cat_mode = 0, table_mode = 0;
  sv_lock_modes(st->statement, &cat_mode, &table_mode);
  if (!st->table)
    cat_mode = DBF_LOCK_EXCLUSIVE;
  else if (cat_mode == DBF_LOCK_SHARED)
    cat_mode = DBF_LOCK_NONE;
  const char* table = st->statement && st->statement->table[0] ? st->statement->table : nullptr;
  return sv_lock_enter(db, cat_mode, table, table_mode);
}

// Ends a call's scope: a write of the scope that failed (what the locks
// covered, an open flag in the catalogue) fails a call that succeeded so
// far. rc, or -1.
int leave(SvDatabase* db, int rc) {
  if (sv_lock_leave(db) != 0 && rc >= 0) return -1;
  return rc;
}

// leave() for an execute: rows that the statement wrote before the release
// failed (its index pages, a sync) are told of, so that a caller that runs
// the statement again knows that they are in.
int leave_exec(SvDatabase* db, const SvStatementState* st, int rc) {
  const int out = leave(db, rc);
  if (rc != 0 || out == 0 || !st->statement || st->row_count <= 0 || !st->table) return out;
  const int32_t code = st->statement->code;
  if (code != SQL_STMT_INSERT && code != SQL_STMT_LOG && code != SQL_STMT_UPDATE && code != SQL_STMT_DELETE)
    return out;
  char text[256];
  snprintf(text, sizeof text, "warning: the statement's %ld row(s) were written to table %s before the failure",
           static_cast<long>(st->row_count), st->table->name);
  dbk_hook_note(text);
  return out;
}

// Whether a write failed within the call's own scope (the outermost one:
// within a held run, the release reports it).
bool lost_in_call(const SvDatabase* db) { return db->locks.depth == 1 && db->lost.count > 0; }

// Closes a cursor; 0, or -1 (sql_code set, unless an earlier failure set
// it) when the table it leaves closed and failed to write.
int close_cursor(SvCursor* cursor) {
  SvConnection* conn = cursor->connection;
  if (conn) {
    conn->last_op = SV_OP_CLOSE_CURSOR;
    conn->statement = nullptr;
  }
  // A table that loses its last user closes: its open flag is written.
  SvDatabase* db = conn ? conn->database : nullptr;
  const SvTable* t = cursor->state.table;
  const bool closes = db && t && t->users && !t->users->next;
  const int32_t code = sql_code;
  const bool locked = closes && sv_lock_enter(db, DBF_LOCK_EXCLUSIVE, t->name, DBF_LOCK_NONE) == 0;
  if (closes && !locked) {
    sv_lock_refused(db);  // closed all the same; the flag stays
    sql_code = code;
  }
  sv_free_da_data(cursor->parameters);
  sv_free_da(cursor->parameters);
  sv_free_da_data(cursor->outputs);
  sv_free_da(cursor->outputs);
  free(cursor->text);
  sv_release_state(&cursor->state);
  if (conn) {
    for (SvCursor** p = &conn->cursors; *p; p = &(*p)->next) {
      if (*p == cursor) {
        *p = cursor->next;
        break;
      }
    }
  }
  free(cursor);
  return closes ? sv_lock_leave(db) : 0;
}

// Prepares within the call's scope. A prepare whose table's opening failed
// to write its open flag fails: it gives its table back before the scope
// ends, so that no cursor that is never returned stays among its users.
int prepare_in_scope(SvDatabase* db, SvCursor* cursor, char* text, SvDescArea* params,
                     SvDescArea* outputs) {
  const int rc = db4_prepare(db, &cursor->state, text, params, outputs);
  if (rc != 0 || !lost_in_call(db)) return rc;
  sv_release_state(&cursor->state);
  return -1;
}

SvDatabase* find_database(const char* dir) {
  for (SvDatabase* db = sv_database_list(); db; db = db->next)
    if (strcmp(db->directory, dir) == 0) return db;
  return nullptr;
}

}  // namespace

SvConnection* sv_open(const SvConnectBlock* block) {
  clear_codes();
  if (!block || !block->directory) {
    sql_code = SQLERR_INVARGS;
    return nullptr;
  }
  SvConnection* conn = static_cast<SvConnection*>(sv_zalloc(sizeof(SvConnection)));
  if (!conn) return nullptr;
  conn->last_op = SV_OP_OPEN;
  conn->program = block->program;
  sv_kit();  // started once, never stopped
  SvDatabase* db = find_database(block->directory);
  bool ok = true;
  if (!db) {
    if (strlen(block->directory) > SV_DIR_MAX || !is_directory(block->directory)) {
      sql_code = SQLERR_NODBDIR;
      ok = false;
    } else {
      db = sv_new_database(block->directory);
      // What a statement cut short left is put right before the first
      // statement sees it.
      ok = db && sv_open_catalogue(db, 1) && sv_repair_database(db) == 0;
      if (ok) {
        db->next = sv_database_list();
        sv_set_database_list(db);
        sv_set_current_table(nullptr);
      } else if (db) {
        sv_close_database(db);  // not on the list yet: only freed
        db = nullptr;
      }
    }
  }
  SvConnNode* node = ok ? static_cast<SvConnNode*>(sv_zalloc(sizeof(SvConnNode))) : nullptr;
  if (!node) {
    sv_set_error(conn, sql_code);
    free(conn);
    return nullptr;
  }
  node->connection = conn;
  node->next = db->connections;
  db->connections = node;
  conn->database = db;
  conn->mark = SV_CONNECTION_MARK;
  return conn;
}

int sv_close(SvConnection* conn) {
  clear_codes();
  if (!conn || !conn->database) return 0;
  // Every cursor closes; the first failure is the one reported.
  int rc = 0;
  while (conn->cursors)
    if (close_cursor(conn->cursors) != 0) rc = -1;
  conn->last_op = SV_OP_CLOSE;
  conn->statement = nullptr;
  SvDatabase* db = conn->database;
  // The last connection closes every table: open flags are written, within
  // a scope that sv_close_database ends as it frees the database.
  // A database with no table open but the catalogue has no flag to write:
  // its close takes no lock.
  bool tables = false;
  for (const SvTable* t = db->tables; t && !tables; t = t->next) tables = t != db->catalogue;
  const bool last = db->connections && !db->connections->next;
  const int32_t code = sql_code;
  if (last && tables && sv_lock_enter(db, DBF_LOCK_EXCLUSIVE, nullptr, DBF_LOCK_NONE) != 0) {
    // Closed all the same; the open flags stay as they are.
    sv_lock_refused(db);
    sql_code = code;
  }
  for (SvConnNode** p = &db->connections; *p; p = &(*p)->next) {
    if ((*p)->connection == conn) {
      SvConnNode* n = *p;
      *p = n->next;
      free(n);
      break;
    }
  }
  free(conn);
  if (!db->connections) {
    if (sv_close_database(db) != 0) rc = -1;
    // What the kit reported again and again while the database was open,
    // once with its count.
    dbk_hook_flush();
  }
  return rc;
}

int sv_commit(SvConnection*) { return 0; }

int sv_flush_tables(SvConnection* conn) {
  clear_codes();
  if (!conn) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  SvDatabase* db = conn->database;
  if (!db) {
    sql_code = SQLERR_NODBOPEN;
    return -1;
  }
  // Write-through for the length of the call: every flush below (and the
  // catalogue row of a log table) reaches the disk before it returns.
  if (sv_lock_enter(db, DBF_LOCK_EXCLUSIVE, nullptr, DBF_LOCK_EXCLUSIVE) != 0) return -1;
  DbkContext* kit = sv_kit();
  const int write_through = kit->write_through;
  kit->write_through = 1;
  int rc = 0;
  for (SvTable* t = db->tables; t; t = t->next) {
    if (t == db->catalogue || !t->data) continue;
    if (dbf_flush(t->data) < 0) {
      sv_engine_failure();
      rc = -1;
    }
    if (t->log_limit != 0 && sv_record_log_values(t) != 0) rc = -1;
  }
  kit->write_through = write_through;
  return leave(db, rc);
}

int sv_set_log_limit(SvConnection* conn, const char* table, uint32_t limit) {
  clear_codes();
  if (!conn || !table) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  if (!conn->database) {
    sql_code = SQLERR_NODBOPEN;
    return -1;
  }
  char name[SV_TABLE_NAME_MAX + 1];
  const size_t len = strlen(table);
  if (len == 0 || len > SV_TABLE_NAME_MAX) {
    sql_code = SQLERR_TBLNOTFOUND;
    return -1;
  }
  for (size_t i = 0; i <= len; ++i) name[i] = static_cast<char>(toupper(static_cast<unsigned char>(table[i])));
  SvDatabase* db = conn->database;
  if (sv_lock_enter(db, DBF_LOCK_EXCLUSIVE, name, DBF_LOCK_EXCLUSIVE) != 0) return -1;
  SvStatementState st{};
  SvTable* t = sv_get_table(&st, db, name);
  if (!t) {
    if (sql_code == 0) sql_code = SQLERR_TBLNOTFOUND;
    return leave(db, -1);
  }
  t->log_limit = limit;
  DbkContext* kit = sv_kit();
  const int write_through = kit->write_through;
  kit->write_through = 1;
  const int rc = sv_record_log_values(t);
  kit->write_through = write_through;
  sv_release_state(&st);
  return leave(db, rc);
}
int sv_rollback(SvConnection*) { return 0; }

int sv_close_cursor(SvCursor* cursor) {
  clear_codes();
  if (!cursor) return 0;
  return close_cursor(cursor);
}

int sv_hold_cursor(SvCursor* cursor) {
  if (!cursor || !cursor->connection) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  SvDatabase* db = cursor->connection->database;
  if (!db) {
    sql_code = SQLERR_NODBOPEN;
    return -1;
  }
  return enter_for_state(db, &cursor->state);
}

// ---- statements ----------------------------------------------------------------------
int sv_describe_sql(SvConnection* conn, const char* text, SvDescArea** params,
                    SvDescArea** outputs) {
  clear_codes();
  if (params) *params = nullptr;
  if (outputs) *outputs = nullptr;
  if (!conn || !text) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  if (!conn->database) {
    sql_code = SQLERR_NODBOPEN;
    return -1;
  }
  conn->last_op = SV_OP_DESCRIBE;
  conn->statement = text;
  SvDescArea* p = nullptr;
  SvDescArea* o = nullptr;
  if (enter_for_text(conn->database, text) != 0) return -1;
  const int described = db4_describe(conn->database, text, &p, &o);
  const int rc = leave(conn->database, described);
  if (rc != 0) {
    if (described == 0) {
      free_area(p);
      free_area(o);
    }
    return rc;
  }
  for (int i = 0; p && i < p->column_count; ++i) p->columns[i].kind = 2;
  for (int i = 0; o && i < o->column_count; ++i) o->columns[i].kind = 1;
  if (params) *params = p;
  else free_area(p);
  if (outputs) *outputs = o;
  else free_area(o);
  return 0;
}

SvDescArea* sv_describe_output(SvConnection* conn, const char* text) {
  clear_codes();
  if (!conn || !text) {
    sql_code = SQLERR_INVARGS;
    return nullptr;
  }
  if (!conn->database) {
    sql_code = SQLERR_NODBOPEN;
    return nullptr;
  }
  conn->last_op = SV_OP_DESCRIBE;
  conn->statement = text;
  SvDescArea* p = nullptr;
  SvDescArea* o = nullptr;
  if (enter_for_text(conn->database, text) != 0) return nullptr;
  const int described = db4_describe(conn->database, text, &p, &o);
  if (leave(conn->database, described) != 0) {
    if (described == 0) {
      free_area(p);
      free_area(o);
    }
    return nullptr;
  }
  free_area(p);
  return o;
}

SvDescArea* sv_describe_table(SvConnection* conn, char* name) {
  clear_codes();
  if (!conn || !name) {
    sql_code = SQLERR_INVARGS;
    return nullptr;
  }
  if (!conn->database) {
    sql_code = SQLERR_NODBOPEN;
    return nullptr;
  }
  for (char* p = name; *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  conn->last_op = SV_OP_DESCRIBE_TABLE;
  conn->statement = nullptr;
  if (sv_lock_enter(conn->database, DBF_LOCK_EXCLUSIVE, name, DBF_LOCK_SHARED) != 0) return nullptr;
  SvDescArea* area = db4_describe_table(conn->database, name);
  if (leave(conn->database, area ? 0 : -1) != 0 && area) {
    free_area(area);
    area = nullptr;
  }
  return area;
}

SvCursor* sv_prepare(SvConnection* conn, const char* text, SvDescArea* params,
                     SvDescArea* outputs) {
  clear_codes();
  SvCursor* cursor = nullptr;
  char* copy = nullptr;
  if (!conn || !text) {
    sql_code = SQLERR_INVARGS;
  } else if (!conn->database) {
    sql_code = SQLERR_NODBOPEN;
  } else {
    conn->statement = text;
    conn->last_op = SV_OP_PREPARE;
    cursor = static_cast<SvCursor*>(sv_zalloc(sizeof(SvCursor)));
    copy = cursor ? strdup(text) : nullptr;
    if (cursor && !copy) sql_code = SQLERR_MEMORY;
    SvDatabase* db = conn->database;
    if (copy && enter_for_text(db, copy) == 0 && leave(db, prepare_in_scope(db, cursor, copy, params, outputs)) == 0) {
      cursor->parameters = params;
      cursor->outputs = outputs;
      cursor->connection = conn;
      cursor->text = copy;
      cursor->next = conn->cursors;
      conn->cursors = cursor;
      // The text a later report names is the cursor's own copy: the
      // caller's may be gone by then (its close forgets it).
      conn->statement = copy;
      return cursor;
    }
  }
  // A failed prepare has freed the areas passed to it.
  free_area(params);
  if (outputs != params) free_area(outputs);
  free(copy);
  free(cursor);
  return nullptr;
}

int sv_exec(SvCursor* cursor) {
  clear_codes();
  if (!cursor || !cursor->connection || !cursor->connection->database) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  SvConnection* conn = cursor->connection;
  sv_set_current_table(cursor->state.table);
  conn->last_op = SV_OP_EXEC;
  conn->statement = cursor->text;
  SvDescArea* params = cursor->parameters;
  if (params && sv_da_exec_prepare(params) != 0) return -1;
  // More rows than the buffers hold are never read.
  int32_t rows = params ? params->rows_in_use : 0;
  if (params && rows > params->rows_allocated) rows = params->rows_allocated;
  SvDatabase* db = conn->database;
  if (enter_for_state(db, &cursor->state) != 0) return -1;
  if (rows <= 0) return leave_exec(db, &cursor->state, run_row(cursor, params) == 0 ? 0 : -1);
  int rc = 0;
  int32_t r = 0;
  for (; r < rows; ++r) {
    clear_codes();
    if (r > 0) move_rows(params, 1);
    rc = run_row(cursor, params);
    if (rc != 0) break;
  }
  move_rows(params, -(r < rows ? r : rows - 1));
  return leave_exec(db, &cursor->state, rc == 0 ? 0 : -1);
}

int sv_fetch(SvCursor* cursor, int n) {
  clear_codes();
  if (!cursor || n < 1 || !cursor->outputs || !cursor->connection ||
      !cursor->connection->database) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  SvConnection* conn = cursor->connection;
  conn->last_op = SV_OP_FETCH;
  conn->statement = cursor->text;
  SvDescArea* out = cursor->outputs;
  if (n > out->rows_allocated) n = out->rows_allocated;
  out->rows_in_use = n;
  if (enter_for_state(conn->database, &cursor->state) != 0) return -1;
  const int got = leave(conn->database, db4_fetch(conn->database, &cursor->state, cursor->parameters, out));
  if (got < 0) return got;
  if (got != n) sql_code = SQLWRN_NOTFOUND;
  out->rows_in_use = got;
  for (int r = 0; r < got; ++r) {
    // Seconds that do not fit the caller's type fail the fetch at that row;
    // the rows before it stay placed.
    if (sv_da_fetch_convert(out, r) != 0) {
      out->rows_in_use = r;
      return -1;
    }
  }
  return got;
}
