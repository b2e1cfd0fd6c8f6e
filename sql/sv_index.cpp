// Index files of tables and the index statements (see sql/sv_index.h).
//
// Every new index file is handed to the kit as a whole tag list; the kit
// builds it aside and renames it over the old file only on success. The
// catalogue row of a new index is appended, and the row of a dropped index
// deleted, only once the new file is in place.
#include "sql/sv_index.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <strings.h>

#include <string>

#include "common/base/fnv.h"
#include "common/base/strcopy.h"
#include "sql/dbase/dbkhook.h"

namespace {

constexpr int kListMax = 47;  // tags the kit keeps in one file

// One allocation: the tag entries first (so the list pointer is the block),
// then the texts they point at.
struct ListBlock {
  DbkTagSpec specs[kListMax + 2];
  char names[kListMax + 1][kIdxTagNameMax + 2];
  char exprs[kListMax + 1][kExprTextMax + 1];
};

DbfField* cat_field(SvTable* cat, int column) {
  return column < cat->column_count ? cat->columns[column].field : nullptr;
}

// A catalogue text cut at its first blank.
void cat_word(SvTable* cat, int column, char* out, size_t cap) {
  sv_cat_text(cat, column, out, cap);
  out[strcspn(out, " ")] = '\0';
}

SvTable* catalogue_of(SvDatabase* db) { return db->catalogue ? db->catalogue : sv_open_catalogue(db, 0); }

bool in_use(const SvTable* t, const SvStatementState* st) {
  return t->users && (t->users->state != st || t->users->next);
}

bool protected_table(const SvDatabase* db, const SvTable* t) {
  return strcmp(t->name, "SYSTEM_TABLE") == 0 || (db->serial && strcmp(t->name, "SERIAL_TABLE") == 0);
}

// The statement's index name, cut as table names are (the catalogue holds
// SV_TABLE_NAME_MAX characters), so that a long name is stored, looked up
// and compared alike. Null when the statement names none.
const char* index_name_of(const SqlStatement* s, char* out) {
  if (!s->values || !s->values->item) return nullptr;
  str_copy_cut(out, SV_TABLE_NAME_MAX + 1, static_cast<const SqlToken*>(s->values->item)->text);
  return out;
}

// Opens the data file by itself and has the kit build the index file from
// the list aside; the old file stays unless the build succeeded. An empty
// list removes the index file. 0, or -1 (sql_code -1200).
int build_index_file(SvDatabase* db, const char* data_file, const char* index_file,
                     const DbkTagSpec* list) {
  DbkContext* kit = sv_kit();
  char dpath[4096], ipath[4096];
  if (sv_join_path(db, data_file, dpath, sizeof dpath) != 0 ||
      sv_join_path(db, index_file, ipath, sizeof ipath) != 0) {
    sql_code = SQLERR_NODBFILE;
    return -1;
  }
  if (!list || !list[0].name || !list[0].name[0]) {
    if (dbf_access(kit, ipath) == 1) return 0;
    // Another process that holds the index open looks at the path again;
    // a file it cannot be told of stays.
    if (idx_retire_file(ipath) != 0) {
      kit->os_error = errno;
      dbk_error(kit, E4WRITE, ipath, strerror(errno));
      sv_engine_failure();
      return -1;
    }
    if (dbf_remove(kit, ipath) < 0) {
      sv_engine_failure();
      return -1;
    }
    return 0;
  }
  DbfData* d = dbf_open(kit, dpath);
  if (!d) {
    sv_engine_failure();
    return -1;
  }
  const bool ok = idx_create(d, ipath, list) != nullptr;
  if (!ok) sv_engine_failure();
  if (dbf_close(d) < 0 && ok) {
    sv_engine_failure();
    return -1;
  }
  return ok ? 0 : -1;
}

// Splits a column list "A,B" (commas or blanks) into column numbers.
void parse_columns(const SvTable* t, const char* text, int16_t* out) {
  int n = 0;
  const char* p = text;
  while (*p && n < SV_INDEX_COLUMNS) {
    while (*p == ',' || *p == ' ') ++p;
    const size_t len = strcspn(p, ", ");
    if (len == 0) break;
    char word[SV_NAME_MAX + 1];
    const size_t k = len < SV_NAME_MAX ? len : SV_NAME_MAX;
    memcpy(word, p, k);
    word[k] = '\0';
    const int c = sv_column_index(t, word);
    if (c >= 0) out[n++] = static_cast<int16_t>(c);
    p += len;
  }
  out[n] = -1;
}

// A tag by its name (exact), without reporting a missing one.
DbkTag* find_tag(DbkIndex* ix, const char* name) {
  for (DbkTag* tag = idx_tag_first(ix); tag; tag = idx_tag_next(ix, tag))
    if (strcasecmp(idx_tag_name(tag), name) == 0) return tag;
  return nullptr;
}

// Takes out of a tag list the entries whose tag the index file lacks (an
// index row left without its tag is not built again by another index's
// statement: the table goes on without it). The entries left, in order.
int keep_file_tags(DbkTagSpec* list, int n, DbkIndex* ix) {
  int kept = 0;
  for (int i = 0; i < n; ++i)
    if (ix && find_tag(ix, list[i].name)) list[kept++] = list[i];
  for (int i = kept; i < n; ++i) list[i] = DbkTagSpec{};
  return kept;
}

// Whether the index file holds exactly the tags of the list.
bool file_has_exactly(DbkIndex* ix, const DbkTagSpec* list, int n) {
  int tags = 0;
  for (DbkTag* tag = idx_tag_first(ix); tag; tag = idx_tag_next(ix, tag)) ++tags;
  if (tags != n) return false;
  for (int i = 0; i < n; ++i)
    if (!find_tag(ix, list[i].name)) return false;
  return true;
}

// Appends an index row to the catalogue; 0, or -1 after a kit failure.
int append_index_row(SvTable* cat, const char* table, const char* file, const char* index,
                     const char* tag, const char* columns, const char* expr, bool unique) {
  DbfData* d = cat->data;
  if (dbf_append_start(d) < 0) {
    sv_engine_failure();
    return -1;
  }
  dbf_blank(d);
  const char* texts[] = {table, file, index, tag, columns};
  const int cols[] = {SV_CAT_TNAME, SV_CAT_TFILE, SV_CAT_INAME, SV_CAT_IFILE, SV_CAT_INDX_COL};
  for (int i = 0; i < 5; ++i) {
    if (fld_assign(cat_field(cat, cols[i]), texts[i]) < 0) {
      sv_engine_failure();
      return -1;
    }
  }
  fld_assign_char(cat_field(cat, SV_CAT_UNIQFLAG), unique ? 'T' : 'F');
  if (fld_assign(cat_field(cat, SV_CAT_INDX_EXP), expr) < 0 || dbf_append(d) < 0 || sv_flush_synced(d) < 0) {
    sv_engine_failure();
    return -1;
  }
  cat->record = dbf_recno(d);
  return 0;
}

}  // namespace

// ---- opening --------------------------------------------------------------------------------
int sv_index_file_name(const char* data_file, char* out, size_t cap) {
  return idx_production_name(data_file, out, cap);
}

int sv_open_index_file(const char* path, SvTable* t) {
  if (!path || !t || !t->data) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  const int access = dbf_access(sv_kit(), path);
  if (access == 2) {
    sql_code = SQLERR_NODBPERM;
    return -1;
  }
  if (access == 1) {
    sql_code = SQLERR_NOIDXFILE;
    return -1;
  }
  DbkIndex* ix = idx_open(t->data, path);
  if (!ix) {
    sv_engine_failure();
    return -1;
  }
  DbkTag* first = idx_tag_first(ix);
  if (!first) {
    sql_code = SQLERR_IDXNOTFOUND;
    return -1;
  }
  idx_select(t->data, first);
  return 0;
}

namespace {

bool named_by(const SvIndexDef* defs, int count, const char* tag) {
  for (int i = 0; i < count; ++i)
    if (strcasecmp(defs[i].tag, tag) == 0) return true;
  return false;
}

// Tags of the index file that no index row of the table names: left by a
// CREATE INDEX cut after its file and before its row, or a DROP INDEX cut
// after its row and before its file. They are taken out (the file is built
// anew from the tags that stay, aside, and swapped in), so that a unique
// one refuses no row; when the build fails the file stays as it is and the
// statement goes on.
void drop_stray_tags(SvTable* t, const SvIndexDef* defs, int count, const char* mdx) {
  DbkIndex* ix = idx_of(t->data);
  bool stray = false;
  for (DbkTag* tag = idx_tag_first(ix); tag; tag = idx_tag_next(ix, tag)) {
    if (named_by(defs, count, idx_tag_name(tag))) continue;
    char text[256];
    snprintf(text, sizeof text, "warning: tag %s of %s belongs to no index of table %s: taken out", idx_tag_name(tag),
             mdx, t->name);
    dbk_hook_note(text);
    stray = true;
  }
  if (!stray || count > kListMax) return;
  DbkTagSpec specs[kListMax + 1] = {};
  for (int i = 0; i < count; ++i) {
    DbkTag* tag = find_tag(ix, defs[i].tag);
    specs[i] = DbkTagSpec{idx_tag_name(tag), idx_tag_expr(tag), "", idx_tag_unique(tag), 0};
  }
  const std::string path = idx_path(ix);
  if (!idx_create(t->data, path.c_str(), specs)) dbk_hook_clear_code();
}

}  // namespace

int sv_load_indexes(SvDatabase* db, SvTable* t) {
  SvTable* cat = db ? db->catalogue : nullptr;
  if (!cat || !t) return -1;
  // Only a read that truly ends (100) says how many index rows there are:
  // a failed read fails the open, and nothing is removed or rebuilt on its
  // strength.
  int n = 0;
  int rc = sv_find_index_row(cat, t->name, nullptr);
  for (; rc == 0; rc = sv_next_index_row(cat, t->name)) ++n;
  if (rc != 100) return -1;  // the scan reported its failure
  char mdx[SV_FILE_NAME_MAX + 6];
  char path[4096];
  if (sv_index_file_name(t->file, mdx, sizeof mdx) != 0 || sv_join_path(db, mdx, path, sizeof path) != 0) {
    sql_code = SQLERR_NOIDXFILE;
    return -1;
  }
  const int access = dbf_access(sv_kit(), path);
  if (access == 2) {
    sql_code = SQLERR_NODBPERM;
    return -1;
  }
  // An index file that could not be looked at is neither taken for missing
  // nor left behind: the table is not opened on a guess.
  if (access == 3) {
    sv_note_engine_failure(E4OPEN, path);
    return -1;
  }
  if (n == 0) {
    // An index file of a table without indexes: left by a first CREATE
    // INDEX or a last DROP INDEX cut before its end. Its tags belong to no
    // index, so it goes (a process that holds it open looks again).
    // One that cannot be marked stays until a later open.
    if (access == 0 && idx_retire_file(path) == 0) {
      char text[256];
      snprintf(text, sizeof text, "warning: index file %s of table %s belongs to no index: removed", mdx, t->name);
      dbk_hook_note(text);
      dbf_remove(sv_kit(), path);
    }
    return 0;
  }
  DbkIndex* ix = nullptr;
  if (access == 0) {
    ix = idx_open(t->data, path);
    if (!ix) {
      sv_engine_failure();
      return -1;
    }
  }
  SvIndexDef* defs = static_cast<SvIndexDef*>(sv_zalloc(sizeof(SvIndexDef) * static_cast<size_t>(n)));
  if (!defs) return -1;
  int i = 0;
  int rows = 0;
  for (rc = sv_find_index_row(cat, t->name, nullptr); rc == 0 && rows < n; rc = sv_next_index_row(cat, t->name)) {
    ++rows;
    SvIndexDef& x = defs[i];
    sv_cat_text(cat, SV_CAT_INAME, x.name, sizeof x.name);
    cat_word(cat, SV_CAT_IFILE, x.tag, sizeof x.tag);
    DbkTag* tag = ix ? find_tag(ix, x.tag) : nullptr;
    if (!tag) {
      // Left by an older version or a hand: the table is used without it.
      char text[256];
      snprintf(text, sizeof text, "warning: index %s of table %s is missing from %s: the table is used without it",
               x.name, t->name, mdx);
      dbk_hook_note(text);
      x = SvIndexDef{};
      continue;
    }
    const size_t fl = strnlen(mdx, sizeof x.file - 1);
    memcpy(x.file, mdx, fl);
    x.file[fl] = '\0';
    char cols[SV_INDEX_COLUMNS_TEXT + 1];
    sv_cat_text(cat, SV_CAT_INDX_COL, cols, sizeof cols);
    parse_columns(t, cols, x.columns);
    x.index = ix;
    x.key_type = static_cast<int16_t>(idx_tag_type(tag));
    x.identity = sv_tag_identity(tag);
    ++i;
  }
  // The second reading must find the rows the first one counted: tags are
  // taken out of the file only on the strength of every row read.
  if (rc < 0 || rows < n) {
    if (rc >= 0) sv_note_engine_failure(E4DATA, "SYSTEM_TABLE");
    free(defs);
    return -1;
  }
  if (ix && i > 0) drop_stray_tags(t, defs, i, mdx);
  if (ix && idx_tag_first(ix)) idx_select(t->data, idx_tag_first(ix));
  t->indexes = defs;
  t->index_count = static_cast<int16_t>(i);
  return 0;
}

int sv_open_catalogue_index(SvDatabase* db, DbfData* cat, const char* file) {
  char path[4096];
  if (sv_join_path(db, file, path, sizeof path) != 0) {
    sql_code = SQLERR_NOIDXFILE;
    return -1;
  }
  static const DbkTagSpec kTags[] = {{"SYSTEM_TAB", "TNAME", "", 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  const bool ok = dbf_access(sv_kit(), path) == 1 ? idx_create(cat, path, kTags) != nullptr
                                                  : idx_open(cat, path) != nullptr;
  if (!ok) {
    sv_engine_failure();
    return -1;
  }
  return 0;
}

DbkTag* sv_index_tag(const SvTable* t, int index_no) {
  if (!t || index_no < 0 || index_no >= t->index_count || !t->data) return nullptr;
  DbkIndex* ix = idx_of(t->data);
  return ix ? find_tag(ix, t->indexes[index_no].tag) : nullptr;
}

uint64_t sv_tag_identity(DbkTag* tag) {
  if (!tag) return 0;
  // FNV-1a over the name, the expression (each with its end) and the type
  // and unique flag.
  uint64_t h = KX_FNV_BASIS;
  auto add = [&h](const char* p, size_t n) { h = kx_fnv1a(h, p, n); };
  const char* name = idx_tag_name(tag);
  const char* expr = idx_tag_expr(tag);
  add(name, strlen(name) + 1);
  add(expr, strlen(expr) + 1);
  const char more[2] = {idx_tag_type(tag), static_cast<char>(idx_tag_unique(tag) ? 1 : 0)};
  add(more, sizeof more);
  return h != 0 ? h : 1;
}

uint64_t sv_index_identity(const SvTable* t, int index_no) { return sv_tag_identity(sv_index_tag(t, index_no)); }

uint64_t sv_index_tags_version(const SvTable* t) {
  return t && t->data ? idx_tags_version(idx_of(t->data)) : 0;
}

// ---- lists and names ---------------------------------------------------------------------
DbkTagSpec* sv_index_list(SvDatabase* db, const char* table, int* count) {
  if (count) *count = 0;
  SvTable* cat = db ? catalogue_of(db) : nullptr;
  if (!cat || !table) return nullptr;
  ListBlock* b = static_cast<ListBlock*>(sv_zalloc(sizeof(ListBlock)));
  if (!b) {
    sql_code = SQLERR_MEMORY;
    return nullptr;
  }
  int n = 0;
  int rc = sv_find_index_row(cat, table, nullptr);
  for (; rc == 0; rc = sv_next_index_row(cat, table)) {
    if (n >= kListMax) {
      sql_code = SQLERR_IDXFILES;
      free(b);
      return nullptr;
    }
    cat_word(cat, SV_CAT_IFILE, b->names[n], sizeof b->names[n]);
    cat_word(cat, SV_CAT_INDX_EXP, b->exprs[n], sizeof b->exprs[n]);
    b->specs[n].name = b->names[n];
    b->specs[n].expr = b->exprs[n];
    b->specs[n].filter = "";
    b->specs[n].unique = fld_char(cat_field(cat, SV_CAT_UNIQFLAG)) == 'T' ? E4UNIQUE : 0;
    ++n;
  }
  if (rc < 0) {
    free(b);
    return nullptr;
  }
  if (count) *count = n;
  return b->specs;
}

void sv_free_index_list(DbkTagSpec* list) { free(list); }

int db4_table_files(SvDatabase* db, const char* table, char* data_file, size_t data_cap,
                    char* index_file, size_t index_cap) {
  SvTable* cat = db ? catalogue_of(db) : nullptr;
  if (!cat || !table || sv_find_table_row(cat, table) != 0) return -1;
  cat_word(cat, SV_CAT_TFILE, data_file, data_cap);
  return sv_index_file_name(data_file, index_file, index_cap) == 0 ? 0 : -1;
}

int db4_index_expression(const SvTable* t, const SvDescArea* cols, char* out) {
  out[0] = '\0';
  if (!t || !cols || cols->column_count < 1) return -1;
  size_t used = 0;
  for (int i = 0; i < cols->column_count; ++i) {
    const int no = cols->columns[i].column_no;
    if (no < 0 || no >= t->column_count) return -1;
    const SvColumnDef& c = t->columns[no];
    char part[64];
    switch (c.dbf_type) {
      case 'C': snprintf(part, sizeof part, "%s", c.name); break;
      case 'D': snprintf(part, sizeof part, "DTOS(%s)", c.name); break;
      case 'F':
      case 'N':
        if (cols->column_count == 1)
          snprintf(part, sizeof part, "%s", c.name);
        else
          snprintf(part, sizeof part, "STR(%s,%d,%d)", c.name, static_cast<int>(c.length),
                   static_cast<int>(c.decimals));
        break;
      case 'L': snprintf(part, sizeof part, "IIF(%s,'1','0')", c.name); break;
      default: return -1;
    }
    const size_t need = strlen(part) + (i > 0 ? 1 : 0);
    if (used + need > static_cast<size_t>(kExprTextMax)) return -1;
    if (i > 0) out[used++] = '+';
    memcpy(out + used, part, strlen(part) + 1);
    used += strlen(part);
  }
  return 0;
}

int db4_index_columns_text(const SvDescArea* cols, char* out) {
  out[0] = '\0';
  if (!cols) return -1;
  size_t used = 0;
  for (int i = 0; i < cols->column_count; ++i) {
    const char* name = cols->columns[i].name;
    const size_t need = strlen(name) + (i > 0 ? 1 : 0);
    if (used + need > static_cast<size_t>(kExprTextMax)) return -1;
    if (i > 0) out[used++] = ',';
    memcpy(out + used, name, strlen(name) + 1);
    used += strlen(name);
  }
  return 0;
}

// ---- statements -----------------------------------------------------------------------------
int db4_create_index(SvDatabase* db, SvStatementState* st) {
  if (!db || !st || !st->statement) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  const SqlStatement* s = st->statement;
  char index_name[SV_TABLE_NAME_MAX + 1];
  const char* index = index_name_of(s, index_name);
  if (!index || !s->parameters) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  SvTable* cat = catalogue_of(db);
  if (!cat) return -1;
  char other[SV_TABLE_NAME_MAX + 1];
  int rc = sv_find_index_by_name(cat, index, other, sizeof other);
  if (rc == 0) {
    sql_code = SQLERR_IDXEXISTS;
    return -1;
  }
  if (rc < 0) return -1;
  char data_file[SV_FILE_NAME_MAX + 1], index_file[SV_FILE_NAME_MAX + 6];
  if (db4_table_files(db, s->table, data_file, sizeof data_file, index_file, sizeof index_file) != 0) {
    if (sql_code == 0) sql_code = SQLERR_TBLNOTFOUND;
    return -1;
  }
  if (sv_attach_table(db, st) != 0) return -1;
  SvTable* t = st->table;
  if (t->index_count >= SV_MAX_INDEXES) {
    sql_code = SQLERR_IDXFILES;
    return -1;
  }
  if (in_use(t, st)) {
    sql_code = SQLERR_OPNCURSOR;
    return -1;
  }
  for (int i = 0; i < t->index_count; ++i) {
    if (strcmp(t->indexes[i].name, index) == 0) {
      sql_code = SQLERR_IDXEXISTS;
      return -1;
    }
  }
  char tag[kIdxTagNameMax + 1];
  if (sv_tag_name(t, index, tag) != 0) {
    sql_code = SQLERR_IDXFILES;
    return -1;
  }
  // The column list must fit the catalogue's field and the descriptor:
  // an index that would be read back with fewer columns is refused.
  char expr[kExprTextMax + 1], columns[kExprTextMax + 1];
  if (s->parameters->column_count > SV_INDEX_COLUMNS || db4_index_expression(t, s->parameters, expr) != 0 ||
      db4_index_columns_text(s->parameters, columns) != 0 ||
      strlen(columns) > static_cast<size_t>(SV_INDEX_COLUMNS_TEXT)) {
    sql_code = SQLERR_IDXEXPR;
    return -1;
  }
  int n = 0;
  DbkTagSpec* list = sv_index_list(db, s->table, &n);
  if (!list) {
    if (sql_code == 0) sql_code = SQLERR_MEMORY;
    return -1;
  }
  n = keep_file_tags(list, n, idx_of(t->data));
  if (n >= kListMax) {
    sv_free_index_list(list);
    sql_code = SQLERR_IDXFILES;
    return -1;
  }
  const bool unique = s->code == SQL_STMT_CREATE_UNIQUE_INDEX;
  list[n].name = tag;
  list[n].expr = expr;
  list[n].filter = "";
  list[n].unique = unique ? E4UNIQUE : 0;
  char table[SV_TABLE_NAME_MAX + 1];
  snprintf(table, sizeof table, "%s", s->table);
  sv_release_table(db, t, 3);
  // The file with the new tag first, its row last: a run cut between the
  // two leaves a tag that no row names, which the table's next opening
  // takes out of the file (sv_load_indexes).
  rc = build_index_file(db, data_file, index_file, list);
  if (rc == 0) dbk_fault_point(sv_kit(), "create-index-file");
  cat = rc == 0 ? catalogue_of(db) : nullptr;
  if (rc == 0 && !cat) rc = -1;
  if (rc == 0) {
    rc = append_index_row(cat, table, data_file, index, tag, columns, expr, unique);
    if (rc != 0) {
      // The catalogue does not know the new tag: the file goes back to the
      // old list (the failure reported is the catalogue's).
      const int32_t code = sql_code;
      list[n] = DbkTagSpec{};
      build_index_file(db, data_file, index_file, list);
      sql_code = code;
    }
  }
  sv_free_index_list(list);
  if (cat) {
    dbf_unlock(cat->data);
    if (rc == 0) sv_release_table(db, cat, 3);
  }
  return rc == 0 ? 0 : -1;
}

int db4_drop_index(SvDatabase* db, SvStatementState* st) {
  if (!db || !st || !st->statement) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  const SqlStatement* s = st->statement;
  char index_name[SV_TABLE_NAME_MAX + 1];
  const char* index = index_name_of(s, index_name);
  if (sv_attach_table(db, st) != 0) return -1;
  SvTable* t = st->table;
  if (in_use(t, st) || protected_table(db, t)) {
    sql_code = SQLERR_OPNCURSOR;
    return -1;
  }
  SvTable* cat = catalogue_of(db);
  if (!cat) return -1;
  int rc = index ? sv_find_index_row(cat, t->name, index) : 100;
  if (rc != 0) {
    if (rc == 100) sql_code = SQLERR_IDXNOTFOUND;
    return -1;
  }
  const int32_t row = dbf_recno(cat->data);
  char data_file[SV_FILE_NAME_MAX + 1], index_file[SV_FILE_NAME_MAX + 6], tag[kIdxTagNameMax + 2];
  cat_word(cat, SV_CAT_TFILE, data_file, sizeof data_file);
  cat_word(cat, SV_CAT_IFILE, tag, sizeof tag);
  if (sv_index_file_name(data_file, index_file, sizeof index_file) != 0) {
    sql_code = SQLERR_NOIDXFILE;
    return -1;
  }
  int n = 0;
  DbkTagSpec* list = sv_index_list(db, t->name, &n);
  if (!list) {
    if (sql_code == 0) sql_code = SQLERR_MEMORY;
    return -1;
  }
  // The tags that stay: every other one the file holds. An index whose tag
  // the file lacks is dropped all the same (its row goes).
  int at = -1;
  for (int i = 0; i < n && at < 0; ++i)
    if (strcmp(list[i].name, tag) == 0) at = i;
  if (at >= 0) {
    list[at] = list[n - 1];
    list[--n] = DbkTagSpec{};
  }
  DbkIndex* ix = idx_of(t->data);
  n = keep_file_tags(list, n, ix);
  const bool rewrite = !ix || !file_has_exactly(ix, list, n);
  sv_release_table(db, t, 3);
  // The row goes first, then the file follows: a run cut between the two
  // leaves a tag that no row names, which the table's next opening takes
  // out of the file (sv_load_indexes); the other order would leave a row
  // whose tag is gone.
  cat = catalogue_of(db);
  rc = cat ? 0 : -1;
  if (rc == 0) {
    if (dbf_go(cat->data, row) < 0) {
      sv_engine_failure();
      rc = -1;
    } else {
      dbf_delete(cat->data);
      if (dbf_write(cat->data, row) < 0 || dbf_flush(cat->data) < 0) {
        sv_engine_failure();
        rc = -1;
      }
    }
  }
  if (rc == 0) dbk_fault_point(sv_kit(), "drop-index-row");
  // The remaining tags are built aside and swapped in; without any, the
  // file goes.
  if (rc == 0 && rewrite) rc = build_index_file(db, data_file, index_file, n > 0 ? list : nullptr);
  sv_free_index_list(list);
  if (rc == 0) dbk_fault_point(sv_kit(), "drop-index-file");
  if (rc == 0 && dbf_pack(cat->data) < 0) {
    sv_engine_failure();
    rc = -1;
  }
  if (cat) dbf_unlock(cat->data);
  return rc == 0 ? 0 : -1;
}

int db4_rebuild_index_file(SvDatabase* db, SvTable* t, const char* table) {
  if (!db || !t || !table) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  char name[SV_TABLE_NAME_MAX + 1];
  snprintf(name, sizeof name, "%s", table);
  int n = 0;
  DbkTagSpec* list = sv_index_list(db, name, &n);
  char data_file[SV_FILE_NAME_MAX + 1], index_file[SV_FILE_NAME_MAX + 6];
  const bool files = db4_table_files(db, name, data_file, sizeof data_file, index_file, sizeof index_file) == 0;
  if (db->catalogue) dbf_unlock(db->catalogue->data);
  sv_release_table(db, t, 3);
  if (!list || !files) {
    sv_free_index_list(list);
    if (sql_code == 0) sql_code = list ? SQLERR_TBLNOTFOUND : SQLERR_MEMORY;
    return -1;
  }
  const int rc = n > 0 ? build_index_file(db, data_file, index_file, list) : 0;
  sv_free_index_list(list);
  return rc;
}
