// Connections and cursors. Every connection to the same directory text
// shares one SvDatabase (a different text naming the same directory gets a
// database of its own); the database lives until its last connection
// closes, which closes every table of it, the catalogue included.
#include "sql/sv_iface.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "common/path.h"
#include "sql/sv_da.h"

namespace {

void clear_codes() {
  sql_code = 0;
  sv_clear_error_text();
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
