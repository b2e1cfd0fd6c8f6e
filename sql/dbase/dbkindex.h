// Index tags of the table kit: one index file per data file ("<table>.mdx",
// our own layout) holding every tag of the table; a tag orders the records
// by a key expression (dbkexpr.h), ties broken by record number.
//
// File layout (little-endian, written field by field):
//   header  64 bytes
//     0  8  magic "TAVMDX\r\n"
//     8  u16 format version (3)
//    10  u8  dirty mark: 1 while pages may be changing; 2 once the file
//            is about to be replaced or removed (idx_retire_file), so that
//            a process holding it open looks at the path again
//    11  u8  0
//    12  u16 tag count
//    14  u16 page size (4096)
//    16  u64 size of the table file the tags match
//    24  i64 modification time of that file, seconds
//    32  u32 nanoseconds of that time
//    36  u32 record count of that file
//    40  u32 pages in the file
//    44  u32 length of the tag definitions
//    48  u32 offset of page 0 (the end of the definitions rounded up to a
//            page)
//    52  u32 change counter: one more at every save, so that another
//            process holding the index in memory sees a change even within
//            one tick of the table's time
//    56  u32 build mark: a fresh random value (never 0) at every build
//            that writes the file whole (create, reindex, pack, repair),
//            kept by saves in place, so that a file built anew is told
//            apart from the one it replaced even where the file system
//            reuses the inode number (0 in files of older writers)
//    60  u32 checksum of bytes 12..59, the tag table and the definitions
//   tag table, per tag: u32 root page, u32 keys held
//   tag definitions, per tag:
//     name 11 bytes (NUL-padded), u8 unique, u8 key type, u8 0,
//     u16 key length, u16 expression length, the expression text
//   pages 0, 1, ... of 4096 bytes: each tag is a B-tree of its own pages.
//     u32 checksum of the rest of the page, u32 page number, u8 level (0: a
//     leaf), u8 tag number, u16 entry count, u32 leftmost child (internal
//     pages, else 0), then the entries in key order: key (key length
//     bytes), u32 record number, and in an internal page u32 the child
//     holding the entries from this one on (up to the next entry's).
//   Files of versions 1 and 2 (whole entry lists, pages by record number)
//   are read for their definitions and rebuilt into this layout.
//
// Invariants:
// - Opening reads the header, the definitions and each tag's root page; an
//   operation reads the pages on its path (a statement that changes one
//   record reads and changes O(log n) pages per tag). After a statement
//   only the pages it changed are written, where they stand, then the
//   header: no rename, no whole-file copy. A save that changed no key
//   writes the header alone (the new table stamp).
// - A full page splits in two (the upper half to a new page at the end of
//   the file, a separator into the parent, a new root above a split root);
//   an entry put at a page's end keeps that page full, so keys arriving in
//   order fill pages. Pages are not merged: a page emptied by deletions
//   stays until the next build.
// - Crash rule: before the first page changes after a save, the dirty mark
//   is set and synced; the changed pages are written and synced, then the
//   header with the mark cleared, synced. A file that is dirty, whose table
//   stamp (size, modification time, record count) differs from the table,
//   or that is damaged (header, a root page, or any page an operation
//   reads: checksum, page number, level, tag, entry count, order, a record
//   past the table's end) is rebuilt from the records.
// - Building a new index (create, reindex, pack) happens aside; the tags in
//   memory and the file are replaced only when the whole build succeeded,
//   so a unique tag over duplicate data leaves the previous index file
//   byte-identical.
// - A tag holds the keys of the records that are not marked deleted, plus
//   those of records marked deleted by a write whose keys were not removed
//   (idx_remove_keys takes them out); a rebuild takes no deleted record.
// - Moving in tag order never writes.
// - Under the kit's cross-process locks (dbkit.h) the index is saved only
//   by the holder of the exclusive lock, and whoever takes a lock checks the
//   file first (idx_refresh through the index operations): what it holds
//   in memory is used only while the file is the same file, clean, in step
//   with the table and at the change counter it last saw; otherwise the
//   header is read again and the pages dropped (a dirty file, left by a
//   writer that died within its statement, is rebuilt).
#pragma once

#include <cstddef>
#include <cstdint>

#include "sql/dbase/dbkit.h"

constexpr int kIdxTagNameMax = 10;
// Seek result: not found; positioned on the record with the next greater key.
constexpr int DBF_AFTER = 4;

struct DbkIndex;
struct DbkTag;

// One tag of a tag list; the list ends with an entry whose name is null or
// empty. `unique` is the unique code: 0, or non-zero (E4UNIQUE) to refuse a
// duplicate key. Only an empty filter and ascending order are offered.
struct DbkTagSpec {
  const char* name;
  const char* expr;
  const char* filter;
  int unique;
  int descending;
};

// Index file name of a data file name: the part from the name's first '.'
// replaced by ".mdx", or ".mdx" appended. 0, or -1 when out is too small.
int idx_production_name(const char* data_name, char* out, size_t cap);

// Creates the index file `path` (null: the production name of d's file)
// with the tags of `tags`, built from d's records, and attaches it to the
// data file (all its handles). An index already attached is replaced. On any
// failure nothing changes, on disk or in memory.
DbkIndex* idx_create(DbfData* d, const char* path, const DbkTagSpec* tags);
// Opens the index file and attaches it; the index already attached to the
// data file is returned as it is. A dirty or mismatched file is rebuilt.
DbkIndex* idx_open(DbfData* d, const char* path);
DbkIndex* idx_of(DbfData* d);        // the attached index, or null
// Builds every tag anew from the records and saves the file.
int idx_reindex(DbfData* d);
// Marks the index file at path (when it is one) as about to be replaced or
// removed: every process that holds it open then looks at the path again at
// its next lock instead of trusting its change counter. Every replacement
// and removal of an index file marks it first, and leaves the file as it
// is when the mark cannot be written. 0 (nothing when there is no such
// file), or -1 (errno set) when the mark could not be written.
int idx_retire_file(const char* path);
const char* idx_path(DbkIndex* ix);
// The build mark of the index file as last read or written.
uint32_t idx_build_mark(DbkIndex* ix);
// Names the index's tag list as it is: a value never 0 that changes
// whenever a tag is added, dropped or defined anew (in this process, or
// read from the file another process changed), and that no other index
// of the process has had. A caller that found a tag's definition right
// under a version need not look again while the version stays; 0 for
// none.
uint64_t idx_tags_version(const DbkIndex* ix);

// Tags, in the order of the tag list.
DbkTag* idx_tag_first(DbkIndex* ix);
DbkTag* idx_tag_next(DbkIndex* ix, DbkTag* t);
DbkTag* idx_tag(DbkIndex* ix, const char* name);  // case-insensitive; null reported E4TAG_NAME
const char* idx_tag_name(DbkTag* t);
const char* idx_tag_expr(DbkTag* t);
int idx_tag_unique(DbkTag* t);
char idx_tag_type(DbkTag* t);        // 'C', 'N', 'D' or 'L'
int idx_tag_key_len(DbkTag* t);
int32_t idx_tag_count(DbkTag* t);    // keys held
// 1 when this tag refused the last append or write with a duplicate key.
int idx_tag_rejected(DbkTag* t);
// Copies the tag's record numbers in tag order into out (at most cap).
int32_t idx_tag_records(DbkTag* t, int32_t* out, int32_t cap);

// Evaluates the tag's key expression on d's record buffer: a character or
// logical key as text into out (key length + 1 bytes at least, NUL-ended),
// a numeric or date key into *value (out gets an empty text). Returns the
// key type, or a negative code.
int idx_tag_eval(DbkTag* t, DbfData* d, char* out, size_t cap, double* value);

// Selects the order of a handle: top, bottom and skip follow the tag (null:
// record numbers).
void idx_select(DbfData* d, DbkTag* t);
DbkTag* idx_selected(DbfData* d);

// Seeks in the selected tag: 0 found (the first record whose key starts with
// the text / equals the number), DBF_AFTER (positioned on the next greater
// key), DBF_EOF (no greater key: end of file), or a negative code. A text
// longer than the key is compared over the key's length.
int idx_seek(DbfData* d, const char* text);
int idx_seek_double(DbfData* d, double value);

// Takes the current record's keys out of every tag (after a deletion).
int idx_remove_keys(DbfData* d);
