// CREATE TABLE: a new data file under a unique name, then its catalogue
// row, synced. DROP TABLE: the table's catalogue rows are marked deleted and
// the catalogue is packed (written aside, synced and renamed into place:
// the table is gone), and only then are its files removed.
//
// So a kill or a power cut at any point leaves the table whole, or gone
// with at most its files left behind, which no row names. A CREATE TABLE of
// the name takes such a file out of its way (one the kit wrote, named by no
// row, under the catalogue's exclusive lock that every CREATE and DROP
// holds), and index rows without their table's own row (left by an earlier
// version's DROP) are deleted before the new table's row is written, so no
// index of a dropped table is ever taken as the new one's.
#include "sql/sv_ddl.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/base/fullio.h"
#include "sql/dbase/dbkhook.h"
#include "sql/dbase/dbkindex.h"

namespace {

// True when the file at `path` is a data file that the kit wrote: its
// header carries a generation mark (bytes 20..27), which no other tool
// writes; `rows` gets its record count (bytes 4..7). A file that cannot be
// read is not taken for one.
bool kit_file(const char* path, uint32_t* rows) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char h[32];
  const bool read = io_pread_full(fd, h, sizeof h, 0) == IO_OK;
  close(fd);
  if (!read) return false;
  *rows = static_cast<uint32_t>(h[4]) | static_cast<uint32_t>(h[5]) << 8 | static_cast<uint32_t>(h[6]) << 16 |
          static_cast<uint32_t>(h[7]) << 24;
  for (int i = 20; i < 28; ++i)
    if (h[i] != 0) return true;
  return false;
}

// A table's first-choice file (and its index file) that no catalogue row
// names, left by a CREATE TABLE or DROP TABLE cut short: removed, so that
// the name can be made again (one that holds rows is set aside instead).
// 0, or -1 when a look or a removal failed
// (reported: nothing is removed on the strength of a read that failed).
int reclaim_leftover(SvDatabase* db, SvTable* cat, const char* table) {
  char file[SV_FILE_NAME_MAX + 1];
  char path[4096];
  if (!sv_first_file_name(table, file) || sv_join_path(db, file, path, sizeof path) != 0) return 0;
  DbkContext* kit = sv_kit();
  const int access = dbf_access(kit, path);
  if (access == 1) return 0;
  if (access == 3) {
    sv_note_engine_failure(E4OPEN, path);
    return -1;
  }
  const int named = sv_file_named(cat, file);
  if (named < 0) return -1;
  uint32_t rows = 0;
  if (named == 0 || !kit_file(path, &rows)) return 0;
  char mdx[SV_FILE_NAME_MAX + 6];
  char ipath[4096];
  if (idx_production_name(file, mdx, sizeof mdx) == 0 && sv_join_path(db, mdx, ipath, sizeof ipath) == 0 &&
      dbf_access(kit, ipath) == 0) {
    if (idx_retire_file(ipath) != 0 || dbf_remove(kit, ipath) < 0) {
      if (dbk_hook_code() == 0) {
        kit->os_error = errno;
        dbk_error(kit, E4REMOVE, ipath, strerror(errno));
      }
      sv_engine_failure();
      return -1;
    }
  }
  // One that holds rows (a DROP cut short after its table was gone, a
  // table whose row an older version lost) is kept aside, readable.
  char aside[SV_FILE_NAME_MAX + 16] = "";
  const int set = rows > 0 ? sv_set_aside(path, aside, sizeof aside) : 1;
  if (rows > 0 && set > 0) {
    sql_code = SQLERR_UNIQFILE;  // no free name aside: the file stays
    return -1;
  }
  if (set < 0 || (rows == 0 && dbf_remove(kit, path) < 0)) {
    sv_engine_failure();
    return -1;
  }
  char text[512];
  if (set == 0)
    snprintf(text, sizeof text, "warning: file %s belongs to no table: kept as %s", file, aside);
  else
    snprintf(text, sizeof text, "warning: file %s belongs to no table: removed", file);
  dbk_hook_note(text);
  return 0;
}

// Index rows of `table` while it has no row of its own: marked deleted and
// synced. 0, or -1.
int drop_orphan_index_rows(SvTable* cat, const char* table) {
  int rc = sv_find_index_row(cat, table, nullptr);
  bool any = false;
  for (; rc == 0; rc = sv_find_index_row(cat, table, nullptr)) {
    char name[SV_TABLE_NAME_MAX + 1];
    sv_cat_text(cat, SV_CAT_INAME, name, sizeof name);
    dbf_delete(cat->data);
    if (dbf_write(cat->data, -1) < 0) {
      dbf_set_changed(cat->data, 0);
      sv_engine_failure();
      return -1;
    }
    char text[512];
    snprintf(text, sizeof text, "warning: index %s of no table %s: taken out of the catalogue", name, table);
    dbk_hook_note(text);
    any = true;
  }
  if (rc < 0) return -1;
  return any && sv_flush_synced(cat->data) < 0 ? -1 : 0;
}

}  // namespace

int db4_create_table(SvDatabase* db, SvStatementState* st) {
  if (!db || !st || !st->statement || !st->statement->parameters) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  if (st->table) {
    sql_code = SQLERR_TBLEXISTS;
    return -1;
  }
  SvTable* cat = db->catalogue ? db->catalogue : sv_open_catalogue(db, 0);
  if (!cat) return -1;
  const SqlStatement* s = st->statement;
  const int found = sv_find_table_row(cat, s->table);
  if (found == 0) {
    sql_code = SQLERR_TBLEXISTS;
    return -1;
  }
  if (found < 0) return -1;  // a failed read: nothing is made on its strength
  if (drop_orphan_index_rows(cat, s->table) != 0 || reclaim_leftover(db, cat, s->table) != 0) return -1;
  const SvDescArea* cols = s->parameters;
  DbfFieldSpec* list = sv_alloc_field_list(cols->column_count);
  if (!list) {
    sql_code = SQLERR_MEMORY;
    return -1;
  }
  int rc = 0;
  for (int i = 0; i < cols->column_count && rc == 0; ++i)
    rc = sv_field_info(&cols->columns[i], &list[i]);
  char file[SV_FILE_NAME_MAX + 1];
  char path[4096];
  if (rc == 0 && !sv_unique_file_name(db, s->table, file)) {
    sql_code = SQLERR_UNIQFILE;
    rc = -1;
  }
  if (rc == 0 && sv_join_path(db, file, path, sizeof path) != 0) {
    sql_code = SQLERR_NODBFILE;
    rc = -1;
  }
  if (rc == 0) {
    // Made whole (written aside, synced, linked into place); not opened
    // here, so that no read of it can fail after it is there.
    DbkContext* kit = sv_kit();
    const int made = dbf_make(kit, path, list, nullptr, 0);
    if (made > 0) {
      kit->os_error = EEXIST;
      dbk_error(kit, E4CREATE, path, "file exists");
    }
    if (made != 0) {
      sv_engine_failure();
      rc = -1;
    }
  }
  sv_free_field_list(list, cols->column_count);
  if (rc == 0) {
    const int32_t rows = dbf_record_count(cat->data);
    rc = sv_catalogue_add_table(cat, s->table, file);
    // A row that never got counted names nothing: the new file, this
    // statement's own under the catalogue's exclusive lock, goes with it
    // (one that stays would be taken out of the way by the next open or
    // CREATE). A row that did (its sync failed) keeps its file.
    if (rc != 0 && dbf_record_count(cat->data) == rows) {
      const int32_t code = sql_code;
      if (dbf_remove(sv_kit(), path) < 0) dbk_hook_clear_code();
      sql_code = code;
    }
  }
  if (rc == 0) sv_release_table(db, cat, 3);
  return rc == 0 ? 0 : -1;
}

namespace {

// Marks the catalogue's current row deleted (written in place, not synced:
// the pack that follows is what makes the drop last) and notes its record
// number. 0, or -1.
int mark_row(SvTable* cat, int32_t* marked, int* count, int cap) {
  if (*count >= cap) {
    sql_code = SQLERR_IDXFILES;
    return -1;
  }
  const int32_t recno = dbf_recno(cat->data);
  dbf_delete(cat->data);
  if (dbf_write(cat->data, -1) < 0) {
    // The mark that was not written is never written by a later move.
    dbf_set_changed(cat->data, 0);
    sv_engine_failure();
    return -1;
  }
  marked[(*count)++] = recno;
  return 0;
}

// Takes the marks back after a DROP failed before the catalogue was
// packed, so that the failed statement leaves the table as it was.
void unmark_rows(SvTable* cat, const int32_t* marked, int count) {
  for (int i = count - 1; i >= 0; --i) {
    if (dbf_go(cat->data, marked[i]) < 0) break;
    dbf_recall(cat->data);
    if (dbf_write(cat->data, -1) < 0) {
      dbf_set_changed(cat->data, 0);
      break;
    }
  }
  dbk_hook_clear_code();
}

// Removes a dropped table's file once no catalogue row names it (an index
// file is retired first: a process that holds it open looks at the path
// again). 0, or -1 with the failure reported by the kit.
int remove_dropped(SvDatabase* db, const char* file, bool index) {
  DbkContext* kit = sv_kit();
  char path[4096];
  if (sv_join_path(db, file, path, sizeof path) != 0) return 0;
  const int access = dbf_access(kit, path);
  if (access == 1) return 0;
  if (index && idx_retire_file(path) != 0) {
    kit->os_error = errno;
    dbk_error(kit, E4REMOVE, path, strerror(errno));
    return -1;
  }
  return dbf_remove(kit, path) < 0 ? -1 : 0;
}

}  // namespace

int db4_drop_table(SvDatabase* db, SvStatementState* st) {
  if (!db || !st || !st->statement) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  if (sv_attach_table(db, st) != 0) return -1;
  SvTable* t = st->table;
  const bool others = t->users && (t->users->state != st || t->users->next);
  if (others || strcmp(t->name, "SYSTEM_TABLE") == 0 ||
      (db->serial && strcmp(t->name, "SERIAL_TABLE") == 0)) {
    sql_code = SQLERR_OPNCURSOR;
    return -1;
  }
  char name[SV_TABLE_NAME_MAX + 1];
  memcpy(name, t->name, sizeof name);
  sv_release_table(db, t, 3);
  SvTable* cat = db->catalogue ? db->catalogue : sv_open_catalogue(db, 0);
  if (!cat) return -1;
  // Every row of the table is marked deleted (rows marked are skipped by
  // the scans, so each search from the top finds the next row still to
  // mark), then the catalogue is packed: written aside, synced and renamed
  // into place. That is the moment the table is gone; a failure before it
  // takes the marks back and leaves the table whole.
  constexpr int kMaxRows = 64;
  int32_t marked[kMaxRows];
  int count = 0;
  char file[256] = "";
  int rc = sv_find_table_row(cat, name);
  while (rc == 0) {
    if (!file[0]) {
      sv_cat_text(cat, SV_CAT_TFILE, file, sizeof file);
      file[strcspn(file, " ")] = '\0';
    }
    rc = mark_row(cat, marked, &count, kMaxRows);
    if (rc == 0) rc = sv_find_index_row(cat, name, nullptr);
  }
  if (rc < 0) {
    unmark_rows(cat, marked, count);
    return -1;
  }
  // A pack that fails after its packed file took the catalogue's place (the
  // index built after it failed) has dropped the table all the same.
  const uint64_t before = dbf_identity(cat->data);
  const bool packed = dbf_pack(cat->data) >= 0;
  if (!packed && dbf_identity(cat->data) == before) {
    sv_engine_failure();
    unmark_rows(cat, marked, count);
    return -1;
  }
  const int code = packed ? 0 : dbk_hook_code();
  const std::string why = packed ? "" : dbk_hook_text();
  dbk_hook_clear_code();
  dbf_unlock(cat->data);
  // The files go last: one that stays (a kill, a failed removal) is named
  // by no row, and a CREATE TABLE of the name takes it out of its way.
  char mdx[SV_FILE_NAME_MAX + 6];
  bool removed = true;
  if (file[0]) {
    removed = idx_production_name(file, mdx, sizeof mdx) != 0 || remove_dropped(db, mdx, true) == 0;
    removed = removed && remove_dropped(db, file, false) == 0;
  }
  if (packed && removed) return 0;
  char text[512];
  snprintf(text, sizeof text, "table %s is dropped, but %s", name,
           removed ? "the catalogue's index could not be written" : "a file of it could not be removed");
  dbk_hook_note(text);
  if (removed)
    sv_note_engine_failure(code, why.c_str());
  else
    sv_engine_failure();
  return -1;
}
