// Cross-process locks of the engine's statements over the table kit's file
// locks (sql/dbase/dbkit.h: dbf_lock, dbf_release).
//
// Every interface call that reads or writes files runs inside a scope of
// its database (SvLockScope): the catalogue is locked first, then the
// statement's table, or every open table in name order for a statement that
// names none, so two statements always lock in one order and cannot wait
// for each other in a circle. A statement that only reads takes shared
// locks; one that writes a table takes that table exclusively; one that
// writes the catalogue (a table opened or closed writes its open flag
// there, and CREATE, DROP, PACK and PURGE change files) takes the catalogue
// exclusively. A row statement whose table is already open reads nothing
// of the catalogue and locks only its table (a statement that changes a
// table's definition holds that table's lock as well as the catalogue's).
// A caller may hold one scope around a whole statement
// (sv_hold_statement), from its first read to its last write, around a
// prepared statement's execute and fetches (sv_hold_cursor), or around a
// run of many statements (sv_hold_database: the catalogue and every table,
// exclusively, tables opened later locked as they open); the calls inside
// it then find their locks held and make no system call for them. A
// process that keeps tables open across statements holds no lock between
// them.
//
// A lock held elsewhere is waited for up to the engine's lock wait
// (sv_set_lock_wait, 10 s at start), once for the whole scope: every lock
// the scope takes, at its start or inside it, shares that one wait (a
// statement held whole waits once, however often it opens its table); then
// the call fails with SQLERR_INUSE ("table T is in use by another
// process") before it has read or written anything of the statement's
// tables. A run held with sv_hold_database waits once for its locks; its
// statements then wait each on their own.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sql/dbase/dbkhook.h"
#include "sql/sv_exec.h"
#include "sql/sv_iface.h"

namespace {

char g_inuse[SV_TABLE_NAME_MAX + 1];

}  // namespace

int sv_lock_failed(int rc, const char* table) {
  if (rc == E4LOCK) {
    snprintf(g_inuse, sizeof g_inuse, "%s", table && *table ? table : "SYSTEM_TABLE");
    sql_code = SQLERR_INUSE;
  } else {
    sv_engine_failure();
  }
  return -1;
}

namespace {

SvTable* open_table(SvDatabase* db, const char* name) {
  for (SvTable* t = db->tables; t; t = t->next)
    if (t != db->catalogue && t->data && strcmp(t->name, name) == 0) return t;
  return nullptr;
}

// Gives back every lock of db's open tables, then the catalogue's; what an
// exclusive lock covered is written first, and a write that fails is kept
// as the database's lost write.
void release_all(SvDatabase* db) {
  for (SvTable* t = db->tables; t; t = t->next) {
    if (t == db->catalogue || !t->data || dbf_lock_mode(t->data) == DBF_LOCK_NONE) continue;
    if (dbf_release(t->data) < 0) sv_lost_write(db, t);
  }
  SvTable* cat = db->catalogue;
  if (cat && cat->data && dbf_release(cat->data) < 0) sv_lost_write(db, cat);
}

// Locks the scope's tables that are open: the named one, or all by name.
int lock_tables(SvDatabase* db, const SvLockScope& s) {
  if (s.table_mode == DBF_LOCK_NONE) return 0;
  if (!s.all_tables) {
    SvTable* t = open_table(db, s.table);
    if (!t) return 0;  // locked when the scope opens it
    const int rc = dbf_lock(t->data, s.table_mode);
    return rc == 0 ? 0 : sv_lock_failed(rc, s.table);
  }
  std::vector<SvTable*> tables;
  for (SvTable* t = db->tables; t; t = t->next)
    if (t != db->catalogue && t->data) tables.push_back(t);
  std::sort(tables.begin(), tables.end(),
            [](const SvTable* a, const SvTable* b) { return strcmp(a->name, b->name) < 0; });
  for (SvTable* t : tables) {
    const int rc = dbf_lock(t->data, s.table_mode);
    if (rc != 0) return sv_lock_failed(rc, t->name);
  }
  return 0;
}

}  // namespace

const char* sv_inuse_table() { return g_inuse; }

namespace {

// Keeps the kit's last failure in `lost` (see sv_lost_write).
void keep_lost(SvDatabase* db, SvLostWrite SvDatabase::*which, const SvTable* t) {
  const int32_t code = dbk_hook_code();
  const char* text = dbk_hook_text();
  dbk_hook_clear_code();
  if (!db) return;
  SvLostWrite& lost = db->*which;
  // The first failure is the one reported; the others are counted (the
  // count stays at its top rather than wrap).
  if (lost.count > 0) {
    if (lost.count < INT32_MAX) ++lost.count;
    return;
  }
  lost.count = 1;
  lost.engine_code = code != 0 ? code : static_cast<int32_t>(E4WRITE);
  lost.os_error = sv_kit()->os_error;
  if (code != 0 && text && *text) {
    snprintf(lost.text, sizeof lost.text, "%s", text);
    return;
  }
  // The kit's messages are off (or it gave no text): the file is named all
  // the same, so that the report says which write failed.
  char path[4096];
  if (!t || sv_join_path(db, t->file, path, sizeof path) != 0) snprintf(path, sizeof path, "%s", db->directory);
  const char* why = lost.os_error != 0 ? strerror(lost.os_error) : "write failed";
  // A path too long for the text keeps its end, where the file's name is.
  const size_t room = sizeof lost.text - 1 - strlen(why) - 2;
  const size_t len = strlen(path);
  const char* shown = len > room ? path + (len - room) : path;
  const int w = snprintf(lost.text, sizeof lost.text, "%s: %s", shown, why);
  if (w < 0) lost.text[0] = '\0';
}

}  // namespace

void sv_lost_write(SvDatabase* db, const SvTable* t) { keep_lost(db, &SvDatabase::lost, t); }

void sv_lost_note(SvDatabase* db, const SvTable* t) { keep_lost(db, &SvDatabase::lost_notes, t); }

int sv_report_lost_writes(SvDatabase* db) {
  if (!db || db->lost.count == 0) return 0;
  if (sql_code == 0 || sql_code == SQLWRN_NOTFOUND) sv_note_engine_failure(db->lost.engine_code, db->lost.text);
  db->lost = SvLostWrite{};
  return -1;
}

int sv_report_lost_notes(SvDatabase* db) {
  int rc = sv_report_lost_writes(db);
  if (!db || db->lost_notes.count == 0) return rc;
  if (sql_code == 0 || sql_code == SQLWRN_NOTFOUND)
    sv_note_engine_failure(db->lost_notes.engine_code, db->lost_notes.text);
  db->lost_notes = SvLostWrite{};
  return -1;
}

void sv_set_lock_wait(int ms) { sv_kit()->lock_wait_ms = ms < 0 ? 0 : ms; }
int sv_lock_wait() { return sv_kit()->lock_wait_ms; }

void sv_lock_modes(const SqlStatement* s, int* cat_mode, int* table_mode) {
  const int32_t code = s ? s->code : 0;
  switch (code) {
    case SQL_STMT_SELECT:
      *cat_mode = DBF_LOCK_SHARED;
      *table_mode = DBF_LOCK_SHARED;
      return;
    case SQL_STMT_INSERT:
    case SQL_STMT_UPDATE:
    case SQL_STMT_DELETE:
    case SQL_STMT_LOG:
      *cat_mode = DBF_LOCK_SHARED;
      *table_mode = DBF_LOCK_EXCLUSIVE;
      return;
    default:
      *cat_mode = DBF_LOCK_EXCLUSIVE;
      *table_mode = DBF_LOCK_EXCLUSIVE;
      return;
  }
}

int sv_lock_enter(SvDatabase* db, int cat_mode, const char* table, int table_mode) {
  if (!db) return 0;
  SvLockScope& s = db->locks;
  if (s.depth > 0) {
    // Inside a scope (a statement held whole): what it holds serves; a
    // stronger need is taken on top, in the same order.
    ++s.depth;
    SvTable* cat = db->catalogue;
    if (cat && cat->data && cat_mode > s.catalogue_mode) {
      const int rc = dbf_lock(cat->data, cat_mode);
      if (rc != 0) {
        --s.depth;
        return sv_lock_failed(rc, table);
      }
      s.catalogue_mode = static_cast<int16_t>(cat_mode);
    }
    if (table_mode > s.table_mode || (table && !s.all_tables && strcmp(table, s.table) != 0)) {
      SvLockScope more = s;
      more.table_mode = static_cast<int16_t>(std::max<int>(table_mode, s.table_mode));
      more.all_tables = table ? 0 : 1;
      snprintf(more.table, sizeof more.table, "%s", table ? table : "");
      if (lock_tables(db, more) != 0) {
        --s.depth;
        return -1;
      }
      s.table_mode = more.table_mode;
    }
    return 0;
  }
  // The scope's locks, and those taken inside it (a table opened, a lock
  // made stronger), share one wait.
  dbk_wait_begin(sv_kit());
  s = SvLockScope{};
  s.catalogue_mode = static_cast<int16_t>(cat_mode);
  s.table_mode = static_cast<int16_t>(table_mode);
  s.all_tables = table ? 0 : 1;
  snprintf(s.table, sizeof s.table, "%s", table ? table : "");
  SvTable* cat = db->catalogue;
  if (cat && cat->data) {
    const int rc = dbf_lock(cat->data, cat_mode);
    if (rc != 0) {
      dbk_wait_end(sv_kit());
      return sv_lock_failed(rc, table);
    }
  }
  if (lock_tables(db, s) != 0) {
    // Nothing was written under the locks just taken: their release has
    // nothing to write (should it fail, the next scope reports it).
    const int32_t code = sql_code;
    release_all(db);
    dbk_wait_end(sv_kit());
    sql_code = code;
    return -1;
  }
  s.depth = 1;
  return 0;
}

int sv_lock_leave(SvDatabase* db) {
  if (!db || db->locks.depth <= 0) return 0;
  if (--db->locks.depth > 0) return 0;
  dbk_wait_end(sv_kit());
  dbk_hook_clear_code();
  release_all(db);
  const bool run = db->locks.run != 0;
  db->locks = SvLockScope{};
  // Every write of the scope that failed where no call could report it
  // (and the release's own) is reported here, at the scope's end; a run's
  // release reports the notes of closing tables too.
  return run ? sv_report_lost_notes(db) : sv_report_lost_writes(db);
}

int sv_lock_opened(SvDatabase* db, SvTable* t) {
  if (!db || !t || !t->data || db->locks.depth <= 0) return 0;
  const int mode = db->locks.table_mode;
  const int rc = dbf_lock(t->data, mode);
  return rc == 0 ? 0 : sv_lock_failed(rc, t->name);
}

bool sv_catalogue_writable(const SvDatabase* db) {
  // Outside any scope: the engine's own steps called directly, as one
  // process alone with its files (every interface call has a scope).
  if (!sv_kit()->locking || !db || db->locks.depth <= 0) return true;
  const SvTable* cat = db->catalogue;
  return cat && cat->data && dbf_lock_mode(cat->data) == DBF_LOCK_EXCLUSIVE;
}

void sv_lock_refused(SvDatabase* db) {
  if (!db) return;
  db->locks = SvLockScope{};
  db->locks.depth = 1;
}

int sv_hold_statement(SvConnection* conn, const char* text) {
  if (!conn || !text) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  if (!conn->database) {
    sql_code = SQLERR_NODBOPEN;
    return -1;
  }
  SqlStatement* s = sql_parse_text(text);
  if (!s) {
    // Empty, or not a statement: nothing to hold; the statement's own
    // calls report its error.
    sql_code = 0;
    sv_clear_error_text();
    return 0;
  }
  int cat_mode = 0, table_mode = 0;
  sv_lock_modes(s, &cat_mode, &table_mode);
  // The statement opens and closes its table: the open flag is written.
  const int rc = sv_lock_enter(conn->database, DBF_LOCK_EXCLUSIVE, s->table[0] ? s->table : nullptr,
                               table_mode);
  sql_free_statement(s);
  return rc;
}

int sv_release_statement(SvConnection* conn) {
  if (!conn || !conn->database) return 0;
  return sv_lock_leave(conn->database);
}

int sv_hold_database(SvConnection* conn) {
  if (!conn) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  if (!conn->database) {
    sql_code = SQLERR_NODBOPEN;
    return -1;
  }
  // Every table, and the catalogue whose open flags the run writes. The
  // run's statements, tables opened later among them, each wait on their
  // own.
  const int rc = sv_lock_enter(conn->database, DBF_LOCK_EXCLUSIVE, nullptr, DBF_LOCK_EXCLUSIVE);
  dbk_wait_end(sv_kit());
  if (rc == 0) conn->database->locks.run = 1;
  return rc;
}

int sv_write_back_database(SvConnection* conn) {
  if (!conn || !conn->database || conn->database->locks.depth <= 0) return 0;
  SvDatabase* db = conn->database;
  int rc = 0;
  for (SvTable* t = db->tables; t; t = t->next) {
    if (t == db->catalogue || !t->data) continue;
    if (dbf_write_back(t->data) < 0) rc = -1;
  }
  if (db->catalogue && db->catalogue->data && dbf_write_back(db->catalogue->data) < 0) rc = -1;
  if (rc != 0) sv_engine_failure();
  return rc;
}

void sv_close_idle_tables(SvConnection* conn) {
  if (!conn || !conn->database || conn->database->locks.depth <= 0) return;
  SvDatabase* db = conn->database;
  for (SvTable* t = db->tables; t;) {
    SvTable* next = t->next;
    if (t != db->catalogue && !t->users) sv_close_table(db, t);
    t = next;
  }
}

int sv_release_database(SvConnection* conn) {
  if (!conn || !conn->database) return 0;
  // What the run's own calls left in sql_code is no failure of the release.
  sql_code = 0;
  return sv_lock_leave(conn->database);
}

int sv_hold_failed(SvConnection* conn) {
  if (!conn || !conn->database) return 0;
  const SvDatabase* db = conn->database;
  const SvLostWrite& lost = db->lost.count > 0 ? db->lost : db->lost_notes;
  if (lost.count == 0) return 0;
  sv_note_engine_failure(lost.engine_code, lost.text);
  return 1;
}
