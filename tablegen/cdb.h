// Configuration database access of the table generator.
//
// One connection per run to the application's configuration database (a
// directory of dBASE tables under the SQL engine), and a thin layer over it:
// table cursors that walk a configuration table in sort order, optionally
// only the rows of the current domain; cached single-value lookups of a
// tag's attributes in OBJECT and TYPE and of values in substitution tables;
// and the reporting of database failures.
//
// Failures: a lookup or cursor that meets a database error other than "no
// row found" reports it through cd_fail, so that the step fails; it is
// never taken for a missing row or tag.
//
// Invariants:
// - Every SQL text is built in one 1 024-byte statement buffer; a text that
//   would not fit fails its call, it is never cut.
// - Table and column names formatted into a statement are plain SQL names:
//   letters, digits and '_', no leading digit, tables up to 32 characters,
//   columns up to 11. Anything else fails the call with a report and no
//   statement is run. Values never go into a text: they travel as bound '?'
//   parameters.
// - Prepared statements live from their first use to cd_release_lookups.
//
// State is process-wide and unguarded: the generator is single-threaded.
#pragma once

#include <cstddef>

#include "sql/sv_iface.h"

constexpr int CD_STMT_SIZE = 1024;      // the statement buffer
constexpr int CD_TABLE_NAME_MAX = 32;   // longest table name in a statement
constexpr int CD_COLUMN_NAME_MAX = 11;  // longest column name in a statement
constexpr int CD_SUBST_ENTRIES = 10;    // cached subst_lookup statements
constexpr int CD_VALUE_SIZE = 512;      // the text cd_get_field returns

// One open configuration table (zero-filled when made).
struct CdTable {
  SvCursor* current;   // the statement whose rows are being read
  SvCursor* first;     // first-record statement, prepared on first use
  SvCursor* find;      // find statement, prepared on first use
  SvDescArea* area;    // all columns, one row; shared by both statements
  int state;           // -1 no current row, 0 positioned on a row
  int failed;          // a fetch failed (reported): the rows did not end
  int columns;
  char name[64];
  char value[CD_VALUE_SIZE];
};

// A sort list: column names, ended by a null entry; a null list sorts nothing.
using CdSortList = const char* const*;

// ---- run settings ---------------------------------------------------------
// 0 quiet; above 0 reports; above 1 and above 2 traces.
void cd_set_verbosity(int v);
int cd_verbosity();
// The domain filter of the record writers: a column name (null or empty: no
// filter) and the current domain value.
void cd_set_domain_filter(const char* column, const char* domain);

// ---- names ------------------------------------------------------------------
// 1 when the text is a plain SQL name of at most `max` characters, else 0.
int cd_name_ok(const char* text, int max);

// ---- failures -----------------------------------------------------------------
// A database failure other than "no row found" in a table: printed at once
// on standard error (key "DBFAIL": table, the engine's text for the SQL
// code, the code, the label) whatever the verbosity, and counted as a
// failure of the current step (tabmill_step_error, service.h). sql_code is
// left as it was.
void cd_fail(const char* table, const char* label);
// The same for a failure of the system met outside the engine (a file that
// cannot be read or written, a full disk): the table and the system's
// words for `err` (errno).
void cd_fail_sys(const char* table, int err);
// 1 for the tables no generator run can do without (DOMAIN, TYPE, OBJECT,
// SYS; case ignored): opening one that the catalogue lacks is a failure,
// where another table that does not exist only makes its definition write
// nothing.
int cd_required_table(const char* name);

// ---- connection ---------------------------------------------------------------
int cd_connect(const char* directory);  // 0, or -1 after a report
void cd_disconnect();                   // gives the run's hold back, commits and closes
// The run's hold of the configuration database (sv_hold_database): the
// catalogue and every table the run opens, exclusively, until
// cd_release_run, so that the run reads one snapshot, no other process
// changes OBJECT or TYPE under it, and its many small calls take no lock of
// their own. 0, or -1 after a report (cd_fail: the table in use by another
// process after the engine's lock wait; nothing held), or -2 after a report
// when the catalogue's before-images cannot be kept (the hold is let go: a
// run that could not be given back writes nothing). cd_release_run
// writes what the run changed and lets go: 0, or -1 after a report.
int cd_hold_run();
int cd_release_run();
// Inside the hold: writes what the run changed into the files and keeps
// holding (sv_write_back_database), so that a failure can still be given
// back; a write the engine made on its own behalf that failed during the
// run (sv_hold_failed) fails it too. 0, or -1 after a report.
int cd_write_back_run();
// Giving the database back as the run found it. The engine writes as it
// goes and has no rollback, so the run keeps before-images: cd_hold_run
// keeps the catalogue's files (data and index: content and modification
// time; opening a table writes its open flag there), and cd_before_write
// keeps a table's files, whatever the table, before the run's first write
// into it (the open connection holds the table then): 0, or -1 when they
// could not be kept (reported: the step fails), and the caller then does
// not write. Every file goes by the engine's own name for it (the
// catalogue's, and a table's index named after its data file as the engine
// names it), so the kept file is the one the engine writes. cd_give_back puts every kept file back
// in place and leaves the connection without writing anything more (its
// statements are dropped unclosed; the process is to end without another
// connection to the directory): the files are then byte for byte, and to
// the nanosecond, what they were. 0, or -1 when a file could not be put
// back (reported). cd_wrote_rows: whether cd_before_write was called.
// Without a hold the images are not kept and cd_give_back only drops the
// connection.
int cd_before_write(const char* table);
// With a run's journal begun (common/base/runmark.h), every file kept is
// written into the journal as it is kept; cd_journal_images writes those
// kept before the journal began. 0, or -1 (errno).
int cd_journal_images();
// Syncs every database file kept (those the run may have written) and the
// database's folder, so that what the run wrote outlasts a power loss once
// its marker is gone. 0, or -1 after a report.
int cd_sync_kept();
int cd_wrote_rows();
// Whether a write of a tag's address (TYPE or OBJECT) failed since the
// connection was made; the allocator notes it, and gives no tag a new
// address after it (see alloc_writes_failed). cd_disconnect clears it.
void cd_note_address_write_failed();
int cd_address_write_failed();
int cd_give_back();
SvConnection* cd_connection();          // the connection, or none
const char* cd_directory();             // the directory of the last cd_connect
void cd_report(const char* label);
void print_sql_error(int16_t last_op, const char* statement, const char* program,
                     const char* text);

// ---- table cursors ------------------------------------------------------------
CdTable* cd_open(const char* directory, char* table);
void cd_close(CdTable* t);
// FIRST_RECORD: 0 on the first row, -1 no row, -2 error (reported).
// FIND_RECORD: 1 found, 0 none, -2 error (reported).
int FIRST_RECORD(CdTable* t, CdSortList sort);
int FIND_RECORD(CdTable* t, const char* key, const char* column, CdSortList sort);
int cd_next(CdTable* t);
int cd_at_end(const CdTable* t);
const char* cd_get_field(CdTable* t, long column);
int cd_field_index(const CdTable* t, const char* column);
int cd_lock(const CdTable* t, int flag);
// The two operations the record writers and the dependency check call that
// have nothing to do.
void cd_begin(CdTable* t);
void cd_end(CdTable* t);

// ---- statement helpers ----------------------------------------------------------
char* cd_column_text(const SvCursor* stmt, int column, char* buf, size_t size);
void cd_set_param(SvCursor* stmt, int number, const char* text);
// Appends " ORDER BY a,b" to the statement buffer: 0, or -1 for a name that
// is not plain or a text that would not fit.
int cd_order_by(CdSortList sort);
// A prepared statement with one-row areas; none after a report (label).
SvCursor* cd_prepare_once(const char* text, const char* describe_label,
                          const char* prepare_label);
// Executes with the given parameter texts and fetches one row, both under
// one hold of the statement's lock (sv_hold_cursor): 1 a row, 0 none, -1
// failure (sql_code tells which).
int cd_exec_fetch(SvCursor* stmt);

// ---- lookups ------------------------------------------------------------------------
const char* tag_name_key(const char* reference);
int tag_type_lookup(const char* reference, char* type, char* typenbr);
int tag_descr_lookup(const char* reference, char* out);
int tag_dimen_lookup(const char* reference, char* out);
// The tag's TAGDOMAIN whole: out holds TG_DOMAIN_TEXT_SIZE bytes (service.h).
int tag_domain_lookup(const char* reference, char* out);
int subst_lookup(const char* table, const char* key_column, const char* column,
                 const char* domain, const char* key, char* out);
// The replacement index of the subst_lookup cache and an entry's text.
int cd_subst_next();
const char* cd_subst_text(int entry);
void cd_release_lookups();

// Registers a statement slot of another module of the layer (the tag
// allocator) that cd_release_lookups closes and empties. 0, or -1 when the
// register is full.
int cd_keep(SvCursor** slot);
