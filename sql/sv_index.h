// Indexes of SQL tables: the production index file of a table (every index
// of the table is a tag of "<data file>.mdx"), the index descriptors of a
// table handle filled from the catalogue's index rows, the tag list a new
// index file is built from, and the statements CREATE [UNIQUE] INDEX,
// DROP INDEX and PACK TABLE.
//
// A new index file is always built aside by the table kit and renamed over
// the old one only when the whole build succeeded; the catalogue changes
// only after the new file is in place. So a failed CREATE INDEX (a unique
// index over duplicate keys, a full disk) leaves the table, its old index
// file and the catalogue as they were.
#pragma once

#include <cstddef>

#include "sql/dbase/dbkexpr.h"
#include "sql/dbase/dbkindex.h"
#include "sql/sv_table.h"

// Indexes a table may already have when another one is created.
constexpr int SV_MAX_INDEXES = 11;
// Characters of the catalogue's column list of an index (INDX_COL).
constexpr int SV_INDEX_COLUMNS_TEXT = 80;

// The production index file name of a data file name: the part from its
// first '.' replaced by ".mdx", or ".mdx" appended. 0, or -1 when too long.
int sv_index_file_name(const char* data_file, char* out, size_t cap);

// Opens the production index at path for the table's data file and selects its
// first tag: 0, or -1 with SQLERR_NODBPERM (no access), SQLERR_NOIDXFILE
// (missing), SQLERR_IDXNOTFOUND (no tags) or SQLERR_ENGINE (kit failure).
int sv_open_index_file(const char* path, SvTable* t);
// Opens the table's production index and fills its index descriptors from
// the catalogue's index rows of the table (catalogue order). 0, or -1 with
// sql_code set; on failure the table keeps no descriptors.
int sv_load_indexes(SvDatabase* db, SvTable* t);
// The catalogue's own index "sys_file.mdx" (one tag on TNAME): opened, or
// built when missing. 0, or -1 after a kit failure.
int sv_open_catalogue_index(SvDatabase* db, DbfData* cat, const char* file);
// The kit tag of a table's index, or none.
DbkTag* sv_index_tag(const SvTable* t, int index_no);
// A digest of the kit's tag of index index_no (name, key expression, key
// type, unique flag), never 0; 0 when there is no such index or tag.
uint64_t sv_index_identity(const SvTable* t, int index_no);
// The same of a tag.
uint64_t sv_tag_identity(DbkTag* tag);
// The version of the kit's tag list of the table's index file
// (idx_tags_version), 0 when it has none.
uint64_t sv_index_tags_version(const SvTable* t);

// Tag list of a table's index rows {tag name, key expression, empty filter,
// unique code E4UNIQUE for a unique index, ascending}, with room for one more
// entry and an empty end entry. None (sql_code SQLERR_MEMORY when memory ran
// out) on failure. *count gets the number of entries.
DbkTagSpec* sv_index_list(SvDatabase* db, const char* table, int* count);
void sv_free_index_list(DbkTagSpec* list);

// The table's data file and index file names from its catalogue row: 0, or
// -1 when the catalogue has no row of the table.
int db4_table_files(SvDatabase* db, const char* table, char* data_file, size_t data_cap,
                    char* index_file, size_t index_cap);
// Key expression of the index columns of an area (column numbers set by
// describe): character fields by name, dates as DTOS(), numbers by name when
// alone and as STR(name,len,dec) in a compound key, logicals as
// IIF(name,'1','0'). Writes into out (256 bytes); 0, or -1 when longer than
// 255 characters or a column cannot be indexed.
int db4_index_expression(const SvTable* t, const SvDescArea* cols, char* out);
// The index columns joined by ',' into out (256 bytes); 0, or -1 when longer
// than 255 characters.
int db4_index_columns_text(const SvDescArea* cols, char* out);

// CREATE [UNIQUE] INDEX: the state holds the table (prepare) and its
// statement's parameter area the described index columns.
int db4_create_index(SvDatabase* db, SvStatementState* st);
// DROP INDEX: the state holds the index's table (prepare looked it up).
int db4_drop_index(SvDatabase* db, SvStatementState* st);
// Builds the table's index file anew from the catalogue's index rows (the
// table is released with reason 3 first). 0, or -1 with sql_code set.
int db4_rebuild_index_file(SvDatabase* db, SvTable* t, const char* table);
// PACK TABLE: removes the records marked deleted; a wrapped log table keeps
// its ring position on the same row.
int db4_pack(SvDatabase* db, SvStatementState* st);
