// The catalogue "sys_file.cdb", table files and their handles, unique file
// names, tag names and the mapping between SQL column types and dBASE fields.
//
// The catalogue is small and read by scanning it: a table's own row has its
// TNAME and a blank INAME; its index rows have the same TNAME and a
// non-blank INAME. A look-up by table name reads a small catalogue row by
// row in record order; in a large one it goes through the TNAME tag
// straight to the table's rows and ends after them. Whichever order the
// catalogue's handle follows (a statement's over the catalogue) stays.
// Rows marked deleted are skipped. The catalogue handle stays positioned on the row
// last found, and at the end of the file after a look-up that found none.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "common/base/fnv.h"
#include "sql/dbase/dbkhook.h"
#include "sql/sv_index.h"
#include "sql/sv_table.h"

namespace {

DbkContext g_kit;
bool g_kit_ready = false;
SvDatabase* g_databases = nullptr;
SvTable* g_current = nullptr;
bool g_dbf_extension = false;

constexpr const char* kCatalogueData = SV_CATALOGUE_DATA;
constexpr const char* kCatalogueIndex = SV_CATALOGUE_INDEX;
constexpr const char* kCatalogueName = "SYSTEM_TABLE";

const DbfFieldSpec kCatalogueFields[] = {
    {"TNAME", 'C', 32, 0},   {"TFILE", 'C', 12, 0},    {"INAME", 'C', 32, 0},
    {"IFILE", 'C', 12, 0},   {"INDX_COL", 'C', 80, 0}, {"UNIQFLAG", 'L', 1, 0},
    {"INDX_EXP", 'C', 255, 0}, {nullptr, 0, 0, 0},
};

void copy_cut(char* out, size_t cap, const char* in) {
  const size_t n = in ? strnlen(in, cap - 1) : 0;
  if (n) memcpy(out, in, n);
  out[n] = '\0';
}

DbfField* cat_field(SvTable* cat, int column) {
  return column < cat->column_count ? cat->columns[column].field : nullptr;
}

// Exact comparison of a name with a blank-padded field.
// A name longer than the field is compared cut to it, as it was cut when
// stored, so a long table or index name is found by the name it was given.
bool field_equals(DbfField* f, const char* name) {
  const char* p = fld_ptr(f);
  const size_t len = static_cast<size_t>(fld_len(f));
  const size_t n = std::min(strlen(name), len);
  if (memcmp(p, name, n) != 0) return false;
  for (size_t i = n; i < len; ++i)
    if (p[i] != ' ') return false;
  return true;
}

bool iname_blank(SvTable* cat) { return fld_ptr(cat_field(cat, SV_CAT_INAME))[0] == ' '; }

// From the kit's answer `rc` of a move: skips deleted records onwards and
// lands on the next live one; 0 on a record, 100 at the end, -1 for a kit
// failure.
int cat_land(SvTable* cat, int rc) {
  while (rc == 0 && dbf_deleted(cat->data)) rc = dbf_skip(cat->data, 1);
  if (rc == 0) {
    cat->record = dbf_recno(cat->data);
    return 0;
  }
  if (rc == DBF_EOF) return 100;
  sv_engine_failure();
  return -1;
}

// Moves to the first (from_top) or next record, skipping deleted ones;
// 0 on a record, 100 at the end, -1 for a kit failure.
int cat_step(SvTable* cat, bool from_top) {
  return cat_land(cat, from_top ? dbf_top(cat->data) : dbf_skip(cat->data, 1));
}

// The catalogue's TNAME tag (the one tag of its index, sv_open_catalogue):
// in its order the rows of one table follow each other, in record order
// (a tag breaks ties by record number), so a look-up by table name need
// not read the rows of the tables before or after it. The tag's key is the
// TNAME field as stored (cut and padded as a name is when it is stored): a
// row whose key is greater than a name's comes after every row of that
// name. Null when the index has no such tag; a scan then reads every row.
DbkTag* tname_tag(SvTable* cat) {
  DbkIndex* ix = idx_of(cat->data);
  DbfField* tname = cat_field(cat, SV_CAT_TNAME);
  if (!ix || !tname) return nullptr;
  for (DbkTag* tag = idx_tag_first(ix); tag; tag = idx_tag_next(ix, tag))
    if (idx_tag_type(tag) == 'C' && idx_tag_key_len(tag) == fld_len(tname) &&
        strcasecmp(idx_tag_expr(tag), "TNAME") == 0)
      return tag;
  return nullptr;
}

// A name as the TNAME field holds it: cut to the field, blank-padded.
void tname_key(SvTable* cat, const char* table, char* out, size_t cap) {
  const size_t len = std::min(static_cast<size_t>(fld_len(cat_field(cat, SV_CAT_TNAME))), cap - 1);
  const size_t n = std::min(strlen(table), len);
  memcpy(out, table, n);
  memset(out + n, ' ', len - n);
  out[len] = '\0';
}

// Moves to the first row whose TNAME key is not below `key` in the TNAME
// order, skipping deleted ones; 0 on a row, 100 at the end, -1 for a kit
// failure (as cat_step).
int cat_seek(SvTable* cat, const char* key) {
  int rc = idx_seek(cat->data, key);
  if (rc == DBF_AFTER) rc = 0;  // on the next greater key: the caller stops there
  return cat_land(cat, rc);
}

// Scans from the top (or on from the current row) for a row of the table
// that is its own row (want_index false) or an index row (named, or any),
// in record order or (ordered) in the TNAME order, where the scan starts at
// the table's first row and ends after its last one, at the end of the
// file as a whole scan would.
int scan_rows(SvTable* cat, const char* table, bool want_index, const char* index, bool from_top, bool ordered) {
  char key[SV_TABLE_NAME_MAX + 1];
  size_t key_len = 0;
  if (ordered) {
    tname_key(cat, table, key, sizeof key);
    key_len = strlen(key);
  }
  int rc = ordered && from_top ? cat_seek(cat, key) : cat_step(cat, from_top);
  for (; rc == 0; rc = cat_step(cat, false)) {
    if (ordered && memcmp(fld_ptr(cat_field(cat, SV_CAT_TNAME)), key, key_len) > 0) {
      dbf_go_eof(cat->data);
      return 100;
    }
    if (!field_equals(cat_field(cat, SV_CAT_TNAME), table)) continue;
    const bool blank = iname_blank(cat);
    if (!want_index && blank) return 0;
    if (want_index && !blank && (!index || field_equals(cat_field(cat, SV_CAT_INAME), index)))
      return 0;
  }
  // The move's own answer: a read that failed leaves the handle where it
  // was, perhaps at the end of the file from an earlier look-up, so the
  // handle's end flag is no answer.
  return rc;
}

int cat_scan(SvTable* cat, const char* table, bool want_index, const char* index, bool from_top) {
  if (!cat || !cat->data || !table) return -1;
  DbfData* d = cat->data;
  // A small catalogue is read row by row in record order, which costs less
  // than a seek in the tag; a large one through the tag. A row changed and
  // not yet written is written by a move (a skip), and dropped by a seek
  // that finds nothing: such a scan reads every row. Either way the rows
  // of one table come in record order, so a look-up and the next one find
  // the same rows whichever way each went.
  DbkTag* tag = dbf_record_count(d) > SV_CATALOGUE_SEEK_ROWS && !dbf_changed(d) ? tname_tag(cat) : nullptr;
  if (!tag && !dbf_order_ops(d)) return scan_rows(cat, table, want_index, index, from_top, false);
  void* order = dbf_order(d);
  const DbfOrderOps* ops = dbf_order_ops(d);
  idx_select(d, tag);
  const int rc = scan_rows(cat, table, want_index, index, from_top, tag != nullptr);
  dbf_set_order(d, order, ops);
  return rc;
}

void describe_columns(SvTable* t) {
  for (int i = 0; i < t->column_count; ++i) {
    DbfField* f = dbf_field(t->data, i + 1);
    SvColumnDef& c = t->columns[i];
    copy_cut(c.name, sizeof c.name, fld_name(f));
    c.dbf_type = fld_type(f);
    c.length = fld_len(f);
    c.decimals = fld_dec(f);
    c.sql_type = sv_sql_type_of_field(fld_type(f), fld_len(f), fld_dec(f));
    c.field = f;
  }
}

void free_handle(SvTable* t) {
  if (!t) return;
  free(t->columns);
  free(t->indexes);
  free(t);
}

// Writes UNIQFLAG (and, for a close, the MAXREC text) into the table's own
// catalogue row, when the catalogue is open and holds it. 0, or -1 when the
// row could not be read or written (the kit's hook holds the failure, or
// sql_code does for a read).
int mark_in_catalogue(SvTable* t, bool open, bool with_log) {
  SvDatabase* db = t->database;
  if (!db || !db->catalogue || t == db->catalogue || !db->catalogue->data) return 0;
  // Only under the catalogue's exclusive lock: a table closed by the budget
  // within a statement that reads the catalogue shared leaves its flag.
  if (!sv_catalogue_writable(db)) return 0;
  SvTable* cat = db->catalogue;
  const int found = sv_find_table_row(cat, t->name);
  if (found != 0) return found == 100 ? 0 : -1;
  // A row that already says so is not written again.
  bool same = fld_char(cat_field(cat, SV_CAT_UNIQFLAG)) == (open ? 'T' : 'F');
  bool log_changed = false;
  if (with_log) {
    char text[256];
    snprintf(text, sizeof text, "MAXREC %lu %lu", static_cast<unsigned long>(t->log_limit),
             static_cast<unsigned long>(t->log_position));
    log_changed = !field_equals(cat_field(cat, SV_CAT_INDX_EXP), text);
    same = same && !log_changed;
    if (log_changed) fld_assign(cat_field(cat, SV_CAT_INDX_EXP), text);
  }
  if (same) return 0;
  fld_assign_char(cat_field(cat, SV_CAT_UNIQFLAG), open ? 'T' : 'F');
  // The open flag and the position of a table without a ring are notes,
  // not data: written, but not synced even in write-through mode (the
  // position of a log table's ring is).
  DbkContext* kit = dbf_context(cat->data);
  const int write_through = kit->write_through;
  const bool note = !log_changed || t->log_limit == 0;
  if (note) {
    kit->write_through = 0;
    kit->note = 1;
  }
  const int rc = dbf_write(cat->data, -1) < 0 || dbf_flush(cat->data) < 0 ? -1 : 0;
  kit->write_through = write_through;
  kit->note = 0;
  return rc;
}

// Appends one catalogue row.
int append_row(DbfData* d, const char* const values[SV_CAT_FIELDS]) {
  if (dbf_append_start(d) < 0) return -1;
  dbf_blank(d);
  for (int i = 0; i < SV_CAT_FIELDS; ++i) {
    if (!values[i]) continue;
    DbfField* f = dbf_field(d, i + 1);
    if (fld_type(f) == 'L')
      fld_assign_char(f, values[i][0]);
    else if (fld_assign(f, values[i]) < 0)
      return -1;
  }
  return dbf_append(d) < 0 ? -1 : 0;
}

}  // namespace

// ---- process-wide state ------------------------------------------------------------
DbkContext* sv_kit() {
  if (!g_kit_ready) {
    dbk_init(&g_kit);
    dbk_hook_install(&g_kit);
    g_kit.unique_error = E4UNIQUE;
    // Other processes use the same tables: every statement locks them.
    g_kit.locking = 1;
    g_kit_ready = true;
  }
  return &g_kit;
}

SvDatabase* sv_database_list() { return g_databases; }
void sv_set_database_list(SvDatabase* head) { g_databases = head; }
SvTable* sv_current_table() { return g_current; }
void sv_set_current_table(SvTable* t) { g_current = t; }
void sv_use_dbf_extension(int flag) { g_dbf_extension = flag != 0; }

int sv_join_path(const SvDatabase* db, const char* file, char* out, size_t cap) {
  const char* dir = db ? db->directory : "";
  const size_t n = strlen(dir);
  const bool sep = n == 0 || dir[n - 1] == '/' || dir[n - 1] == '\\';
  const int w = snprintf(out, cap, "%s%s%s", dir, sep ? "" : "/", file);
  return w < 0 || static_cast<size_t>(w) >= cap ? -1 : 0;
}

// ---- catalogue ---------------------------------------------------------------------
SvDatabase* sv_new_database(const char* directory) {
  SvDatabase* db = static_cast<SvDatabase*>(sv_zalloc(sizeof(SvDatabase)));
  if (!db) return nullptr;
  copy_cut(db->tag, sizeof db->tag, "HSDBASE");
  copy_cut(db->directory, sizeof db->directory, directory);
  return db;
}

SvTable* sv_open_table_file(const char* path) {
  DbkContext* kit = sv_kit();
  const int access = dbf_access(kit, path);
  if (access == 2) {
    sql_code = SQLERR_NODBPERM;
    return nullptr;
  }
  if (access == 1) {
    sql_code = SQLERR_NODBFILE;
    return nullptr;
  }
  DbfData* d = dbf_open(kit, path);
  if (!d) {
    sv_engine_failure();
    return nullptr;
  }
  const int n = dbf_field_count(d);
  if (n < 1) {
    dbk_error(kit, E4DATA, path);
    sv_engine_failure();
    dbf_close(d);
    return nullptr;
  }
  SvTable* t = static_cast<SvTable*>(sv_zalloc(sizeof(SvTable)));
  SvColumnDef* cols = static_cast<SvColumnDef*>(sv_zalloc(sizeof(SvColumnDef) * static_cast<size_t>(n)));
  if (!t || !cols) {
    free(t);
    free(cols);
    dbf_close(d);
    return nullptr;
  }
  copy_cut(t->tag, sizeof t->tag, "HSTABLE");
  t->data = d;
  t->columns = cols;
  t->column_count = n;
  t->record = -1;
  t->slot = -1;
  describe_columns(t);
  return t;
}

int sv_create_catalogue(SvDatabase* db, const char* data_name) {
  char path[4096];
  if (sv_join_path(db, data_name, path, sizeof path) != 0) {
    sql_code = SQLERR_NODBFILE;
    return -1;
  }
  // Its two rows, as append_row would write them: the catalogue's own row
  // and the row of its index.
  const char* own[SV_CAT_FIELDS] = {kCatalogueName, data_name, nullptr, nullptr, nullptr, "F", nullptr};
  const char* idx[SV_CAT_FIELDS] = {kCatalogueName, data_name, "SYSTEM_TABLE_INDEX", "SYSTEM_TAB",
                                    "TNAME", "F", "TNAME"};
  std::string records;
  for (const char* const* row : {own, idx}) {
    records += ' ';
    for (int i = 0; i < SV_CAT_FIELDS; ++i) {
      const size_t len = static_cast<size_t>(kCatalogueFields[i].len);
      const char* v = row[i] ? row[i] : "";
      const size_t n = std::min(strlen(v), len);
      records.append(v, n);
      records.append(len - n, ' ');
    }
  }
  // Whole or not at all, and only where no catalogue is: a process that
  // finds one made meanwhile by another opens that one. Its index is made
  // by the open that finds it missing (sv_open_catalogue_index).
  const int made = dbf_make(sv_kit(), path, kCatalogueFields, records.data(), 2);
  if (made < 0) {
    sv_engine_failure();
    return -1;
  }
  return made;
}

SvTable* sv_open_catalogue(SvDatabase* db, int create) {
  if (!db) return nullptr;
  if (db->catalogue) return db->catalogue;
  char path[4096];
  if (sv_join_path(db, kCatalogueData, path, sizeof path) != 0) {
    sql_code = SQLERR_NODBFILE;
    return nullptr;
  }
  const int slot = sv_reserve_slot(db, 2);
  if (slot < 0) return nullptr;
  SvTable* t = nullptr;
  // A missing catalogue is made (whole, by one process: another that made
  // it first leaves it to be opened), then opened as any other.
  const bool missing = dbf_access(sv_kit(), path) == 1;
  if (missing && !create)
    sql_code = SQLERR_NODBFILE;
  else if (!missing || sv_create_catalogue(db, kCatalogueData) >= 0)
    t = sv_open_table_file(path);
  // Locked before its index is read: in the mode of the statement that
  // runs, or shared for the opening alone (an index that must be rebuilt
  // is written aside and renamed into place, which readers may do).
  const bool own_lock = db->locks.depth <= 0;
  if (t) {
    const int rc = dbf_lock(t->data, own_lock ? static_cast<int>(DBF_LOCK_SHARED) : db->locks.catalogue_mode);
    if (rc != 0) {
      sv_lock_failed(rc, nullptr);
      dbf_close(t->data);
      free_handle(t);
      t = nullptr;
    }
  }
  SvIndexDef* idx = t ? static_cast<SvIndexDef*>(sv_zalloc(sizeof(SvIndexDef))) : nullptr;
  if (t && idx && t->column_count >= SV_CAT_FIELDS && sv_open_catalogue_index(db, t->data, kCatalogueIndex) != 0) {
    free(idx);
    idx = nullptr;
  }
  if (t && (!idx || t->column_count < SV_CAT_FIELDS)) {
    if (idx) {
      dbk_error(sv_kit(), E4DATA, path);
      sv_engine_failure();
    }
    free(idx);
    dbf_close(t->data);
    free_handle(t);
    t = nullptr;
  }
  if (!t) {
    sv_free_slot(slot);
    return nullptr;
  }
  copy_cut(t->tag, sizeof t->tag, "SYSTEM");
  copy_cut(t->name, sizeof t->name, kCatalogueName);
  copy_cut(t->file, sizeof t->file, kCatalogueData);
  copy_cut(idx->name, sizeof idx->name, "SYSTEM_TABLE_INDEX");
  copy_cut(idx->tag, sizeof idx->tag, "SYSTEM_TAB");
  copy_cut(idx->file, sizeof idx->file, kCatalogueIndex);
  idx->columns[0] = 0;
  idx->columns[1] = -1;
  idx->key_type = 'C';
  idx->index = idx_of(t->data);
  t->indexes = idx;
  t->index_count = 1;
  idx->identity = sv_index_identity(t, 0);
  t->database = db;
  t->slot = static_cast<int16_t>(slot);
  t->next = db->tables;
  db->tables = t;
  db->catalogue = t;
  sv_touch_slot(slot, t);
  if (own_lock && dbf_release(t->data) < 0) sv_engine_failure();
  return t;
}

int sv_catalogue_add_table(SvTable* cat, const char* table, const char* file) {
  if (!cat || !cat->data || !table || !file) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  const char* own[SV_CAT_FIELDS] = {table, file, nullptr, nullptr, nullptr, "F", nullptr};
  // Synced before the statement is answered: a table whose row a power cut
  // took would leave its file behind with no name.
  if (append_row(cat->data, own) != 0 || sv_flush_synced(cat->data) < 0) {
    sv_engine_failure();
    return -1;
  }
  cat->record = dbf_recno(cat->data);
  return 0;
}

int sv_find_table_row(SvTable* cat, const char* table) { return cat_scan(cat, table, false, nullptr, true); }

int sv_find_index_row(SvTable* cat, const char* table, const char* index) {
  return cat_scan(cat, table, true, index, true);
}

int sv_next_index_row(SvTable* cat, const char* table) {
  return cat_scan(cat, table, true, nullptr, false);
}

int sv_find_index_by_name(SvTable* cat, const char* index, char* table, size_t size) {
  if (!cat || !cat->data || !index || !table) return -1;
  int rc = cat_step(cat, true);
  for (; rc == 0; rc = cat_step(cat, false)) {
    if (iname_blank(cat) || !field_equals(cat_field(cat, SV_CAT_INAME), index)) continue;
    sv_cat_text(cat, SV_CAT_TNAME, table, size);
    return 0;
  }
  return rc;
}

int sv_file_named(SvTable* cat, const char* file) {
  if (!cat || !cat->data || !file) return -1;
  // Every row in record order: the table's name is not known.
  void* order = dbf_order(cat->data);
  const DbfOrderOps* ops = dbf_order_ops(cat->data);
  idx_select(cat->data, nullptr);
  int rc = cat_step(cat, true);
  for (; rc == 0; rc = cat_step(cat, false)) {
    char word[256];
    sv_cat_text(cat, SV_CAT_TFILE, word, sizeof word);
    word[strcspn(word, " ")] = '\0';
    if (strcasecmp(word, file) == 0) break;
  }
  const int result = rc;
  dbf_set_order(cat->data, order, ops);
  return result;
}

char* sv_cat_text(SvTable* cat, int column, char* out, size_t cap) {
  out[0] = '\0';
  DbfField* f = cat_field(cat, column);
  if (!f || cap == 0) return out;
  size_t n = static_cast<size_t>(fld_len(f));
  const char* p = fld_ptr(f);
  while (n > 0 && p[n - 1] == ' ') --n;
  if (n >= cap) n = cap - 1;
  memcpy(out, p, n);
  out[n] = '\0';
  return out;
}

// ---- table handles ---------------------------------------------------------------------
SvTable* sv_open_table(SvDatabase* db, const char* name) {
  if (!db || !name) return nullptr;
  SvTable* cat = db->catalogue;
  if (!cat) return nullptr;
  // A failed read of the catalogue is told as such (the scan notes it),
  // never as a table that does not exist.
  if (sv_find_table_row(cat, name) != 0) return nullptr;
  uint32_t limit = 0, position = 0;
  char text[256];
  sv_cat_text(cat, SV_CAT_INDX_EXP, text, sizeof text);
  if (strncmp(text, "MAXREC", 6) == 0) {
    char w1[256], w2[256], w3[256];
    if (sscanf(text, "%255s %255s %255s", w1, w2, w3) == 3) {
      limit = static_cast<uint32_t>(strtoul(w2, nullptr, 10));
      position = static_cast<uint32_t>(strtoul(w3, nullptr, 10));
    }
  }
  char file[SV_FILE_NAME_MAX + 1];
  sv_cat_text(cat, SV_CAT_TFILE, text, sizeof text);
  text[strcspn(text, " ")] = '\0';
  copy_cut(file, sizeof file, text);

  int index_rows = 0;
  int rows_rc = sv_find_index_row(cat, name, nullptr);
  for (; rows_rc == 0; rows_rc = sv_next_index_row(cat, name)) ++index_rows;
  if (rows_rc < 0) return nullptr;

  // The reservation may evict tables, whose closing moves the catalogue.
  const int slot = sv_reserve_slot(db, index_rows + 1);
  if (slot < 0) return nullptr;
  char path[4096];
  SvTable* t = nullptr;
  if (sv_join_path(db, file, path, sizeof path) != 0)
    sql_code = SQLERR_NODBFILE;
  else
    t = sv_open_table_file(path);
  if (!t) {
    sv_free_slot(slot);
    return nullptr;
  }
  copy_cut(t->name, sizeof t->name, name);
  copy_cut(t->file, sizeof t->file, file);
  // Locked as soon as its data file is open, before anything is read.
  if (sv_lock_opened(db, t) != 0) {
    dbf_close(t->data);
    free_handle(t);
    sv_free_slot(slot);
    return nullptr;
  }
  t->log_limit = limit;
  t->log_position = position;
  t->database = db;
  t->slot = static_cast<int16_t>(slot);
  if (t->log_position > 0) {
    const int32_t count = dbf_record_count(t->data);
    if (t->log_position > static_cast<uint32_t>(count)) t->log_position = static_cast<uint32_t>(count);
    // A ring's handle starts on its last written row; a read that fails
    // there fails the open (a plain table's position is its statements').
    if (t->log_limit > 0 && t->log_position > 0) {
      if (dbf_go(t->data, static_cast<int32_t>(t->log_position)) != 0) {
        sv_engine_failure();
        dbf_close(t->data);
        free_handle(t);
        sv_free_slot(slot);
        return nullptr;
      }
      t->record = static_cast<int32_t>(t->log_position);
    }
  }
  // Without index rows too: an index file that no row names is removed.
  if (sv_load_indexes(db, t) != 0) {
    dbf_close(t->data);
    free_handle(t);
    sv_free_slot(slot);
    return nullptr;
  }
  // The open flag is written before anything of the statement is: outside
  // a run's hold a failed write fails the open (the statement then writes
  // nothing, and its caller may try again without writing twice); within
  // a run the release reports it.
  if (mark_in_catalogue(t, true, false) != 0) {
    if (!db->locks.run) {
      sv_engine_failure();
      dbf_close(t->data);
      free_handle(t);
      sv_free_slot(slot);
      return nullptr;
    }
    sv_lost_write(db, db->catalogue);
  }
  sv_touch_slot(slot, t);
  return t;
}

void sv_store_log_values(SvTable* t) {
  if (!t || mark_in_catalogue(t, false, true) == 0) return;
  // The position of a log table's ring is data; a plain table's flag and
  // text are notes.
  if (t->log_limit > 0) sv_lost_write(t->database, t->database->catalogue);
  else sv_lost_note(t->database, t->database->catalogue);
}

int sv_record_log_values(SvTable* t) {
  if (!t || mark_in_catalogue(t, true, true) == 0) return 0;
  if (dbk_hook_code() != 0 || sql_code == 0) sv_engine_failure();
  return -1;
}

void sv_close_data(SvTable* t) {
  if (!t) return;
  SvDatabase* db = t->database;
  // What the table had pending is written as it closes, where no statement
  // reports it: a failure is kept for the end of the scope.
  if (t->data && dbf_close(t->data) < 0) sv_lost_write(db, t);
  t->data = nullptr;
  if (mark_in_catalogue(t, false, false) != 0 && db) sv_lost_note(db, db->catalogue);
  free_handle(t);
}

int sv_flush_synced(DbfData* d) {
  DbkContext* kit = dbf_context(d);
  const int write_through = kit->write_through;
  kit->write_through = 1;
  const int rc = dbf_flush(d);
  kit->write_through = write_through;
  return rc;
}

// ---- names --------------------------------------------------------------------------------
char* sv_first_file_name(const char* table, char* out) {
  if (!table || !*table) return nullptr;
  char base[9];
  copy_cut(base, sizeof base, table);
  snprintf(out, SV_FILE_NAME_MAX + 1, "%s%s", base, g_dbf_extension ? ".dbf" : ".cdb");
  return out;
}

char* sv_unique_file_name(SvDatabase* db, const char* table, char* out) {
  if (!db || !table || !*table) return nullptr;
  const char* ext = g_dbf_extension ? ".dbf" : ".cdb";
  char base[9];
  copy_cut(base, sizeof base, table);
  const int n = static_cast<int>(strlen(base));
  DbkContext* kit = sv_kit();
  auto free_name = [&]() {
    char path[4096];
    snprintf(out, SV_FILE_NAME_MAX + 1, "%s%s", base, ext);
    return sv_join_path(db, out, path, sizeof path) == 0 && dbf_access(kit, path) == 1;
  };
  if (free_name()) return out;
  for (int k = n - 1; k >= 1; --k) {
    base[n - 1] = 'A' - 1;
    do {
      base[n - 1]++;
      for (int i = n - 1; i > k; --i) {
        if (base[i] > 'Z') {
          base[i] = 'A';
          base[i - 1]++;
        }
      }
      if (free_name()) return out;
    } while (base[k] < 'Z');
  }
  out[0] = '\0';
  return nullptr;
}

int sv_tag_name(const SvTable* t, const char* index, char* out) {
  copy_cut(out, 11, index);
  if (strlen(index) <= 10) return 0;
  auto taken = [&]() {
    for (int i = 0; t && i < t->index_count; ++i)
      if (strcmp(t->indexes[i].tag, out) == 0) return true;
    return false;
  };
  if (!taken()) return 0;
  for (char c = '0'; c <= '8'; ++c) {
    out[9] = c;
    if (!taken()) return 0;
  }
  return -1;
}

// ---- types -----------------------------------------------------------------------------------
DbfFieldSpec* sv_alloc_field_list(int n) {
  if (n < 0) return nullptr;
  DbfFieldSpec* list = static_cast<DbfFieldSpec*>(sv_zalloc(sizeof(DbfFieldSpec) * static_cast<size_t>(n + 1)));
  if (!list) return nullptr;
  for (int i = 0; i < n; ++i) {
    list[i].name = static_cast<char*>(sv_zalloc(33));
    if (!list[i].name) {
      sv_free_field_list(list, n);
      return nullptr;
    }
  }
  return list;
}

void sv_free_field_list(DbfFieldSpec* list, int n) {
  if (!list) return;
  for (int i = 0; i < n; ++i) free(const_cast<char*>(list[i].name));
  free(list);
}

int sv_field_info(const SvDaColumn* col, DbfFieldSpec* entry) {
  if (entry->name) snprintf(const_cast<char*>(entry->name), 33, "%s", col->name);
  switch (col->cls) {
    case SQL_TOK_INT: entry->type = 'N'; entry->len = 11; entry->dec = 0; return 0;
    case SQL_TOK_SMALLINT: entry->type = 'N'; entry->len = 6; entry->dec = 0; return 0;
    case SQL_TOK_FLOAT: entry->type = 'F'; entry->len = 11; entry->dec = 5; return 0;
    case SQL_TOK_CHAR:
      entry->type = 'C';
      entry->len = col->declared_length;
      entry->dec = col->scale;
      return 0;
    case SQL_TOK_DATE: entry->type = 'D'; entry->len = 14; entry->dec = 0; return 0;
    case SQL_TOK_DEC: {
      int len = col->declared_length;
      if (col->scale != 0 && len < 19) ++len;
      if (len > 19) {
        sql_code = SQLERR_NUMLEN;
        return -1;
      }
      entry->type = 'N';
      entry->len = len;
      entry->dec = col->scale;
      return 0;
    }
    default:
      sql_code = SQLERR_INVDATATYPE;
      return -1;
  }
}

int16_t sv_sql_type_of_field(char type, int length, int decimals) {
  switch (type) {
    case 'C': return SQL_TOK_CHAR;
    case 'D': return SQL_TOK_DATE;
    case 'F': return SQL_TOK_FLOAT;
    case 'L': return SQL_TOK_SMALLINT;
    case 'N':
      if (decimals != 0) return SQL_TOK_DEC;
      return length < 7 ? SQL_TOK_SMALLINT : SQL_TOK_INT;
    default: return -1;
  }
}

int sv_column_index(const SvTable* t, const char* name) {
  if (!t || !name) return -1;
  for (int i = 0; i < t->column_count; ++i)
    if (strcmp(t->columns[i].name, name) == 0) return i;
  return -1;
}

uint64_t sv_table_layout(const SvTable* t) {
  // FNV-1a over the column count and each column's definition.
  uint64_t h = KX_FNV_BASIS;
  auto mix = [&h](const void* p, size_t n) { h = kx_fnv1a(h, p, n); };
  const int32_t count = t ? t->column_count : 0;
  mix(&count, sizeof count);
  for (int32_t i = 0; i < count; ++i) {
    const SvColumnDef& c = t->columns[i];
    mix(c.name, strlen(c.name) + 1);
    const int32_t shape[3] = {c.dbf_type, c.length, c.decimals};
    mix(shape, sizeof shape);
  }
  return h != 0 ? h : 1;
}
