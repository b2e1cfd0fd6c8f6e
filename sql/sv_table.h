// Databases, the catalogue, table handles, statement states, the open-file
// budget and typed field access.
//
// Every SQL table of a database directory is a dBASE data file; the
// catalogue "sys_file.cdb" (itself such a table) has one row per table
// (TNAME, TFILE, open flag, "MAXREC limit position") and one row per index.
// A table handle (SvTable) is built from the catalogue on first use by name,
// shared by every statement that uses it, and closed when its last user goes
// or when the open-file budget evicts it; an evicted table's statements
// reopen it at their next execute or fetch.
//
// Open-file budget: a table takes 1 unit plus 1 per index, the catalogue 2;
// the budget has 40 units (sv_set_max_files: 40..200, before first use).
// When a new table needs more units than are free, the table whose slot was
// touched longest ago is released (never the catalogue, never the slot given
// last):
//
//   free slot --sv_reserve_slot--> held (weight w) --sv_touch_slot--> held
//      ^                                 |
//      +--- sv_free_slot (sv_close_table, or eviction: sv_release_table r=1)
//
// Invariants:
// - Single-threaded; the database list, the slot table, the current table
//   and the kit context are process-wide.
// - Every table of a database is on its `tables` list exactly while it is
//   open; the catalogue (tag "SYSTEM") is on it too and is never evicted.
// - Only a handle tagged "HSTABLE" with no users is closed by
//   sv_close_table; code that closes the catalogue retags it first.
// - Every file name is joined to the database directory and handed to the
//   kit, which opens, tests and deletes through the common path resolver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/files/path.h"
#include "sql/dbase/dbkit.h"
#include "sql/sql_parse.h"
#include "sql/sv.h"

constexpr int SV_TABLE_NAME_MAX = 32;
constexpr int SV_FILE_NAME_MAX = 14;
// The longest database directory text (characters): each file of the
// database is named by the directory, a '/' and a file name (an index
// file's name may be 5 characters longer than its table's), and the common
// path resolver takes such a text whole up to PATH_TEXT_MAX characters. The
// directory is only kept in memory; table files are opened below it.
constexpr int SV_DIR_MAX = static_cast<int>(PATH_TEXT_MAX) - 1 - (SV_FILE_NAME_MAX + 5);
constexpr int SV_KEY_BUFFER = 104;
constexpr int SV_INDEX_COLUMNS = 9;
// The catalogue's data file and its index file in the database directory.
constexpr const char* SV_CATALOGUE_DATA = "sys_file.cdb";
constexpr const char* SV_CATALOGUE_INDEX = "sys_file.mdx";
// Catalogues of more rows than this are looked up by table name through
// their TNAME tag. Measured in instructions (sql_bench's catalogue look-up
// under callgrind), a seek costs about what reading six rows in record
// order does, and hardly grows with the catalogue: a SELECT that opens its
// table costs about the same in catalogues of 10 and 200 rows.
constexpr int32_t SV_CATALOGUE_SEEK_ROWS = 6;

struct SvColumnDef {
  char name[SV_NAME_MAX + 1];
  int16_t sql_type;  // 380..385, -1 for another field type
  int32_t dbf_type;  // type letter
  int32_t length;
  int32_t decimals;
  DbfField* field;
};

struct SvIndexDef {
  char name[SV_TABLE_NAME_MAX + 1];
  char tag[11];
  char file[16];
  int16_t columns[SV_INDEX_COLUMNS + 1];  // ended by -1
  void* index;                            // the kit's index (shared)
  int16_t key_type;                       // type letter of the tag's keys
  // The tag as the table was opened over it (sv_index_identity): another
  // process may drop the index and make one of the same name on other
  // columns, which this definition no longer describes.
  uint64_t identity;
};

struct SvTable;
struct SvDatabase;
struct SvSortedRows;  // sql/sv_order.h

// The state a cursor embeds; cleared to zero when released.
struct SvStatementState {
  SqlStatement* statement;
  SvTable* table;          // none while not attached
  int32_t row_count;
  int32_t position;
  int16_t attached;
  int16_t release_reason;  // 0 attached; 1..3 reopen; -1 table dropped
  int16_t direction;
  int16_t index_no;        // -1 none
  char* lower_key;         // SV_KEY_BUFFER bytes each, freed at release
  char* upper_key;
  SvSortedRows* sorted;    // a SELECT sorted at execute (one block), freed at release
  // The fields of the table as the statement was prepared over them
  // (sv_table_layout): a table opened again must have the same.
  uint64_t layout;
  // The data file a SELECT's execute positioned in (dbf_identity), 0
  // none: its positions are record numbers of that file, so a fetch that
  // finds another file in its place (a pack by another process) fails
  // with SQLERR_SVPACK instead of reading other records by them.
  uint64_t file_identity;
  // The tag of index_no the statement was prepared over (its key bounds
  // and order are made for that tag's key), 0 none: an execute that finds
  // another tag under the name chooses its index again, and a fetch fails
  // with SQLERR_SVPACK, since its positions are places in the old order.
  uint64_t index_identity;
  // The version of the kit's tag list (idx_tags_version) under which the
  // tag was last found to be index_identity's, 0 none: db4_same_index
  // looks at the tag again only once the version moved. Cleared whenever
  // the state leaves its table or chooses its index again.
  uint64_t index_checked;
};

struct SvUserNode {
  SvStatementState* state;
  SvUserNode* next;
};

struct SvTable {
  char tag[8];  // "HSTABLE", "SYSTEM", "SERIAL"
  char name[SV_TABLE_NAME_MAX + 1];
  char file[SV_FILE_NAME_MAX + 1];
  int32_t record;  // record last positioned on, -1 none
  uint32_t log_limit;
  uint32_t log_position;
  DbfData* data;
  int16_t index_count;
  int32_t column_count;
  int16_t slot;
  SvIndexDef* indexes;
  SvColumnDef* columns;
  SvUserNode* users;
  SvTable* next;
  SvDatabase* database;
};

// The cross-process locks a database holds for the statement that runs
// (sql/sv_lock.cpp): the catalogue first, then the statement's table (or,
// for a statement that names none, every open table by name). Scopes nest:
// the outermost takes the locks and its end gives them back.
struct SvLockScope {
  int16_t depth;
  int16_t catalogue_mode;           // DBF_LOCK_* of the catalogue
  int16_t table_mode;               // of the statement's table(s)
  int16_t all_tables;               // no table named: every open table
  int16_t run;                      // a run's hold (sv_hold_database)
  char table[SV_TABLE_NAME_MAX + 1];  // the statement's table ("" none)
};

struct SvConnNode {
  SvConnection* connection;
  SvConnNode* next;
};

// The writes the engine makes on its own behalf, which fail where no
// statement can report them at once: a table's open flag and MAXREC text in
// the catalogue (a table opened or closed by the budget within another
// statement, or by a cursor's close), the pending rows and header a closing
// table writes, what giving a lock back writes first. The first failure
// since the record was last reported is kept (further ones are counted), so
// that the end of the database's outermost lock scope reports it: the
// statement's call, or the release of a held run (sv_lock_leave).
constexpr size_t SV_LOST_TEXT_MAX = 255;
struct SvLostWrite {
  int32_t count;        // failed writes kept since the last report
  int32_t engine_code;  // the kit's code of the first (E4WRITE, ...)
  int32_t os_error;     // its errno (0: the kit named none)
  char text[SV_LOST_TEXT_MAX + 1];  // its engine text, naming the file
};

struct SvDatabase {
  char tag[8];  // "HSDBASE"
  char directory[SV_DIR_MAX + 1];
  SvTable* catalogue;
  SvTable* serial;
  SvTable* tables;
  SvConnNode* connections;
  SvDatabase* next;
  SvLockScope locks;  // the cross-process locks of the running statement
  SvLostWrite lost;   // failed writes not reported yet
  // Failed notes written as a table closes (its open flag and MAXREC text
  // in the catalogue): a statement whose rows are written by then does not
  // fail for them (its caller would write them again); a run's release,
  // sv_hold_failed and the connection's close report them.
  SvLostWrite lost_notes;
};

// Catalogue columns (field order of "sys_file.cdb").
enum : int {
  SV_CAT_TNAME = 0, SV_CAT_TFILE, SV_CAT_INAME, SV_CAT_IFILE, SV_CAT_INDX_COL,
  SV_CAT_UNIQFLAG, SV_CAT_INDX_EXP, SV_CAT_FIELDS
};

// ---- process-wide state --------------------------------------------------------
// The kit context of the engine, initialised on first use (duplicate keys
// in unique tags reported as E4UNIQUE, failures through the engine's hooks).
DbkContext* sv_kit();
SvDatabase* sv_database_list();
void sv_set_database_list(SvDatabase* head);
SvTable* sv_current_table();
void sv_set_current_table(SvTable* t);
// New files get ".dbf" in place of ".cdb" (flag non-zero).
void sv_use_dbf_extension(int flag);
// Joins the database directory and a file name; 0, or -1 when too long.
int sv_join_path(const SvDatabase* db, const char* file, char* out, size_t cap);

// ---- catalogue and table files ---------------------------------------------------
SvDatabase* sv_new_database(const char* directory);
// Opens the catalogue of db (creating it when missing and create is set);
// the handle is also db->catalogue. None on failure (sql_code set).
SvTable* sv_open_catalogue(SvDatabase* db, int create);
// Makes the catalogue's data file `data_name` in db's folder with its two
// rows, whole, where none is: 0 made, 1 another process's was there first
// (it stays), -1 a failure (sql_code set).
int sv_create_catalogue(SvDatabase* db, const char* data_name);
SvTable* sv_open_table(SvDatabase* db, const char* name);
void sv_close_data(SvTable* t);
// Writes "MAXREC limit position" into the table's catalogue row (when the
// catalogue is open and holds it), as the table closes: a failed write is
// kept as the database's lost write.
void sv_store_log_values(SvTable* t);
// The same for a table that stays open (its open flag stays set), for a
// caller that reports the failure itself: 0, or -1 (sql_code set).
int sv_record_log_values(SvTable* t);
// Opens a data file by full path into a new handle with its columns.
SvTable* sv_open_table_file(const char* path);
// The production index of a table (the kit's index half): 0 or -1.
int sv_open_index_file(const char* path, SvTable* t);
// Writes a unique file name for a new table into out (SV_FILE_NAME_MAX + 1
// bytes); out, or none when every candidate exists.
char* sv_unique_file_name(SvDatabase* db, const char* table, char* out);
// The first file name sv_unique_file_name tries for a table (out holds
// SV_FILE_NAME_MAX + 1 bytes); out, or none for an empty name.
char* sv_first_file_name(const char* table, char* out);
// Appends a table's own row (open flag F, no MAXREC text yet), synced; 0
// or -1.
int sv_catalogue_add_table(SvTable* cat, const char* table, const char* file);
// dbf_flush in write-through mode: what was written to the file is on disk
// when it returns 0 (a table definition in the catalogue); negative
// otherwise (reported by the kit).
int sv_flush_synced(DbfData* d);
// Look-ups in the catalogue (by a scan in record order, or a seek through
// the TNAME tag in a large one), the handle left on the row found: 0 a row
// found, 100 none (the look-up read to its end), -1 a read failed
// (reported through the kit): never taken for "none".
int sv_find_table_row(SvTable* cat, const char* table);
// Whether any catalogue row (a table's own row or an index row) names data
// file `file` (compared without regard to case): 0 one does, 100 none
// does, -1 a read failed (reported through the kit).
int sv_file_named(SvTable* cat, const char* file);
int sv_find_index_row(SvTable* cat, const char* table, const char* index);
int sv_next_index_row(SvTable* cat, const char* table);
int sv_find_index_by_name(SvTable* cat, const char* index, char* table, size_t size);
// A catalogue column's text, trailing blanks dropped.
char* sv_cat_text(SvTable* cat, int column, char* out, size_t cap);
int sv_tag_name(const SvTable* t, const char* index, char* out);

// Field lists for creating a data file: n entries with 33-character name
// buffers and an empty end entry.
DbfFieldSpec* sv_alloc_field_list(int n);
void sv_free_field_list(DbfFieldSpec* list, int n);
// CREATE TABLE column (cls: data-type token, declared length, scale) to a field
// entry; 0, or -1 (SQLERR_INVDATATYPE unknown type, SQLERR_NUMLEN a NUMBER too
// long).
int sv_field_info(const SvDaColumn* col, DbfFieldSpec* entry);
int16_t sv_sql_type_of_field(char type, int length, int decimals);
int sv_column_index(const SvTable* t, const char* name);
// A digest of a table's fields (names, types, lengths, decimals, in their
// order); never 0.
uint64_t sv_table_layout(const SvTable* t);
// Describes every column of an area from the table: a column without a name
// takes the table column in its own position (and its name), a named one is
// looked up by name. 0, or -1 (SQLERR_COLUMN) for a name the table lacks.
int sv_describe_area(SvDescArea* area, const SvTable* t);
// The same with unnamed column i taking table column first + i.
int sv_describe_area_from(SvDescArea* area, const SvTable* t, int first);

// ---- cross-process locks (sql/sv_lock.cpp) -----------------------------------------
// Every interface call that reads or writes files runs inside a lock scope
// of its database: sv_lock_enter takes the catalogue's lock in cat_mode,
// then the lock of the open table named `table` (none: every open table,
// in name order) in table_mode; a table opened within the scope is locked
// in table_mode as soon as its data file is open, before anything of it is
// read. Locks held elsewhere are waited for up to the engine's lock wait;
// after that the call fails with SQLERR_INUSE naming `table` (or the
// catalogue), having changed nothing. 0 or -1 (sql_code set).
int sv_lock_enter(SvDatabase* db, int cat_mode, const char* table, int table_mode);
// Ends a scope; the outermost gives every lock back, writing what an
// exclusive lock covered first, and reports the writes of the scope that
// failed (sv_report_lost_writes): 0, or -1 when a write failed.
int sv_lock_leave(SvDatabase* db);
// The modes a statement needs: a SELECT reads (shared, shared); INSERT,
// UPDATE, DELETE and LOG write one table (shared catalogue, exclusive
// table); the others change the catalogue or whole files (exclusive both).
void sv_lock_modes(const SqlStatement* s, int* cat_mode, int* table_mode);
// Locks a table whose data file was just opened within a scope; 0 or -1.
int sv_lock_opened(SvDatabase* db, SvTable* t);
// Whether this process may write the catalogue now: always with the kit's
// locks off or outside every scope (the engine's steps called directly),
// else only under the catalogue's exclusive lock.
bool sv_catalogue_writable(const SvDatabase* db);
// A kit code of dbf_lock turned into the engine's failure: E4LOCK sets
// SQLERR_INUSE naming `table` (none: the catalogue), others -1200. -1.
int sv_lock_failed(int rc, const char* table);
// A scope that holds nothing, for a call that must go on after its locks
// were refused (closing goes on): the catalogue is not written within it.
// Ended by sv_lock_leave.
void sv_lock_refused(SvDatabase* db);
// The table named in the last SQLERR_INUSE.
const char* sv_inuse_table();
// Keeps the failure the kit's error hook reported last (its code and text;
// the hook's code is cleared) as a lost write of db, a write of table t's
// files: a text naming t's file when the kit gave none (its messages off).
// sql_code and the engine's error text stay what the call at hand made
// them.
void sv_lost_write(SvDatabase* db, const SvTable* t);
// The same for a note written as table t closes (db->lost_notes).
void sv_lost_note(SvDatabase* db, const SvTable* t);
// Reports db's lost writes and forgets them: 0 when there are none; else
// -1, and when the call had no failure of its own (sql_code 0 or
// SQLWRN_NOTFOUND) sql_code becomes SQLERR_ENGINE with the first lost
// write's code and text (the call's own failure is reported otherwise).
int sv_report_lost_writes(SvDatabase* db);
// The same for both records: the lost writes, then the lost notes.
int sv_report_lost_notes(SvDatabase* db);

// ---- typed field access ------------------------------------------------------------
// Value kinds: SV_TYPE_* (0..4) and the literal tokens 191, 192, 193.
// 0 equal, 1 the value is greater, -1 smaller, SV_UNORDERED for a number
// value that is not a number (NaN), which no comparison holds for.
constexpr int SV_UNORDERED = 2;
int sv_compare_field(const SvColumnDef* col, const void* value, int kind, int16_t indicator);
int sv_assign_field(const SvColumnDef* col, const void* value, int kind, int16_t indicator);
// Engine setting: check quoted literals and bound texts against the field
// they fill. On, a quoted literal for a numeric field must be a number as a
// whole (else -1527, SQLERR_INVNUMBER, naming it), and one for a date field
// blank or the digits of a real date, 8 or 14 of them (else -1223,
// SQLERR_INVDATE), so a value that cannot be converted fails its statement
// instead of storing zero or a date that reads back empty. A literal or a
// bound text longer than its character field (trailing blanks aside) fails
// with the kit's overflow (-1200 with E4OVERFLOW, naming the field) instead
// of being cut. A bound text for a numeric field must be a number as a whole
// (else -1527) that the field keeps exactly (else the overflow): no text is
// stored raw in a number field, rounded or cut. Off at start (values are
// stored as the assignment rules say); the SQL runner and the historian
// turn it on. Process-wide, read when a value is assigned.
void sv_set_check_literals(int on);
int sv_check_literals();  // 1 on, 0 off
int sv_fill_record(SvStatementState* st, SvDescArea* params);
// Reads a number from the n bytes of a text by the grammar of a number
// literal: blanks, an optional sign, digits with at most one point (at
// least one digit), blanks. No other form is a number ("0x10", "1e2",
// "inf"). 1: the text is such a number as a whole; 2: it begins with one
// and goes on with something else; 0: it begins with none. *out gets the
// number read (0 when none).
int sv_read_number(const char* text, size_t n, double* out);
// The value of a quoted literal (the lexer's text, both quotes apostrophes):
// everything between its first and last apostrophe, apostrophes inside
// included. Every user of a literal's value takes it from here. A text
// without a leading apostrophe is returned whole.
const char* sv_literal_text(const char* literal, size_t* len);
// A where value compared with a number column (dBASE types N and F) is read
// by the grammar of a number literal, whole: a quoted or number literal
// once, when the statement is prepared (kept in its condition), a bound
// text at each evaluation. A text that is no number as a whole (nor
// finite) holds no comparison, as a NaN; with checked literals the
// execute refuses it first (sql_check_where_numbers: -1527 naming it). It
// is never matched as the number it begins with, nor as 0.
bool sv_is_number_column(const SvColumnDef* col);
// Reads the condition's literal value for its column `col` into the
// condition (numeric, number); a value of another kind, or a column of
// another type, is left unread (numeric 0).
void sv_read_where_literal(SqlCondition* c, const SvColumnDef* col);
// A NUL-terminated text read as above: true with *out a finite number,
// false (*out NaN) for no number.
bool sv_where_text_number(const char* text, double* out);
// A field of n bytes against a value of vlen bytes (no quotes): 0 equal, 1
// the value is greater, -1 smaller. A value longer than the field is cut to
// it; the field's bytes past a shorter value compare against blanks (as an
// index key pads a text), so both paths order every byte alike.
int sv_compare_text(const char* field, size_t n, const char* value, size_t vlen);
char* sv_copy_field_text(char* out, const char* in, size_t n);
char* sv_copy_padded(char* out, const char* in, size_t n);
// The first value (type letter C/D/F/L/N, or 'T' a date text, or '#' a
// numeric text) against the second, converted to the second's type; -1, 0,
// 1, or -2 when the conversion is refused.
int sv_compare_values(const char* a, int a_type, const char* b, int b_type);
int sv_step_back(SvStatementState* st);

// ---- databases, handles and the budget -------------------------------------------
SvTable* sv_get_table(SvStatementState* st, SvDatabase* db, const char* name);
int sv_attach_table(SvDatabase* db, SvStatementState* st);
void sv_release_table(SvDatabase* requester, SvTable* t, int reason);
void sv_close_table(SvDatabase* db, SvTable* t);
// Frees a statement state's buffers and statement, leaves its table (closing
// it when it has no users left) and clears it.
void sv_release_state(SvStatementState* st);
// Closes every table of a database, the catalogue included, and frees it;
// the lock scope the close runs in (sv_close's) ends with it. 0, or -1 when
// a write of the close (or one not reported before) failed: sql_code is
// then set as sv_report_lost_writes sets it.
int sv_close_database(SvDatabase* db);

void sv_set_max_files(int n);
int sv_reserve_slot(SvDatabase* requester, int weight);
void sv_free_slot(int slot);
void sv_touch_slot(int slot, SvTable* t);
// Free units of the budget (the budget size before first use).
int sv_free_units();
// Test support: forgets the slot table (every slot must be free).
void sv_reset_budget();
