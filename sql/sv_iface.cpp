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
      ok = db && sv_open_catalogue(db, 1);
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
  while (conn->cursors) sv_close_cursor(conn->cursors);
  conn->last_op = SV_OP_CLOSE;
  conn->statement = nullptr;
  SvDatabase* db = conn->database;
  for (SvConnNode** p = &db->connections; *p; p = &(*p)->next) {
    if ((*p)->connection == conn) {
      SvConnNode* n = *p;
      *p = n->next;
      free(n);
      break;
    }
  }
  free(conn);
  if (!db->connections) sv_close_database(db);
  return 0;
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
    if (t->log_limit != 0) sv_record_log_values(t);
  }
  kit->write_through = write_through;
  return rc;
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
  SvStatementState st{};
  SvTable* t = sv_get_table(&st, conn->database, name);
  if (!t) {
    if (sql_code == 0) sql_code = SQLERR_TBLNOTFOUND;
    return -1;
  }
  t->log_limit = limit;
  DbkContext* kit = sv_kit();
  const int write_through = kit->write_through;
  kit->write_through = 1;
  sv_record_log_values(t);
  kit->write_through = write_through;
  sv_release_state(&st);
  return 0;
}
int sv_rollback(SvConnection*) { return 0; }

int sv_close_cursor(SvCursor* cursor) {
  clear_codes();
  if (!cursor) return 0;
  SvConnection* conn = cursor->connection;
  if (conn) {
    conn->last_op = SV_OP_CLOSE_CURSOR;
    conn->statement = nullptr;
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
  return 0;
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
  const int rc = db4_describe(conn->database, text, &p, &o);
  if (rc != 0) return rc;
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
  if (db4_describe(conn->database, text, &p, &o) != 0) return nullptr;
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
  return db4_describe_table(conn->database, name);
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
    if (copy && db4_prepare(conn->database, &cursor->state, copy, params, outputs) == 0) {
      cursor->parameters = params;
      cursor->outputs = outputs;
      cursor->connection = conn;
      cursor->text = copy;
      cursor->next = conn->cursors;
      conn->cursors = cursor;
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
  if (rows <= 0) return run_row(cursor, params) == 0 ? 0 : -1;
  int rc = 0;
  int32_t r = 0;
  for (; r < rows; ++r) {
    clear_codes();
    if (r > 0) move_rows(params, 1);
    rc = run_row(cursor, params);
    if (rc != 0) break;
  }
  move_rows(params, -(r < rows ? r : rows - 1));
  return rc == 0 ? 0 : -1;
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
  const int got = db4_fetch(conn->database, &cursor->state, cursor->parameters, out);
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
