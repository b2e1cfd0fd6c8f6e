// CREATE TABLE: a new data file under a unique name and its catalogue row.
// DROP TABLE: the table's catalogue rows are marked deleted (each file is
// deleted once its row is written) and the catalogue is packed.
#include "sql/sv_ddl.h"

#include <cstring>

#include "sql/dbase/dbkindex.h"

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
  if (sv_find_table_row(cat, s->table) == 0) {
    sql_code = SQLERR_TBLEXISTS;
    return -1;
  }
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
    DbfData* d = dbf_create(sv_kit(), path, list);
    if (!d || dbf_close(d) < 0) {
      sv_engine_failure();
      rc = -1;
    }
  }
  sv_free_field_list(list, cols->column_count);
  if (rc == 0) rc = sv_catalogue_add_table(cat, s->table, file);
  if (rc == 0) sv_release_table(db, cat, 3);
  return rc == 0 ? 0 : -1;
}

namespace {

// Marks the catalogue's current row deleted and, once written, deletes its
// file: the data file for the table's own row, the production index for an
// index row. 0, or -1.
int drop_row(SvDatabase* db, SvTable* cat, bool own) {
  char file[256];
  sv_cat_text(cat, SV_CAT_TFILE, file, sizeof file);
  file[strcspn(file, " ")] = '\0';
  if (!own) {
    char* dot = strrchr(file, '.');
    if (dot) *dot = '\0';
    strcat(file, ".mdx");
  }
  dbf_delete(cat->data);
  if (dbf_write(cat->data, -1) < 0) {
    sv_engine_failure();
    return -1;
  }
  DbkContext* kit = sv_kit();
  char path[4096];
  if (sv_join_path(db, file, path, sizeof path) == 0 && dbf_access(kit, path) != 1) {
    // Another process that holds the index open looks at the path again;
    // an index file it cannot be told of stays (a later open of the table
    // removes it, as it belongs to no index).
    if (own || idx_retire_file(path) == 0) dbf_remove(kit, path);
  }
  return 0;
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
  // Rows marked deleted are skipped by the scans, so each search from the
  // top finds the next row still to drop.
  int rc = sv_find_table_row(cat, name);
  if (rc == 0) rc = drop_row(db, cat, true);
  while (rc == 0) {
    rc = sv_find_index_row(cat, name, nullptr);
    if (rc == 0) rc = drop_row(db, cat, false);
  }
  if (rc < 0) return -1;
  if (dbf_pack(cat->data) < 0) {
    sv_engine_failure();
    return -1;
  }
  dbf_unlock(cat->data);
  return 0;
}
