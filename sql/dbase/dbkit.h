// Table kit under the SQL engine: dBASE IV data files (.dbf layout), typed
// field access, and the kit's error context with its hooks.
//
// Data file layout (every number little-endian, written field by field):
//   header      32 bytes: version 0x03, last update (YY-1900, MM, DD),
//               u32 record count, u16 header length, u16 record length,
//               reserved bytes (byte 28, the production index flag, stays 0);
//               bytes 20..27, reserved by dBASE for its multi-user version
//               and ignored by every other reader, hold the kit's
//               generation mark (u64): a fresh random value written at
//               every create and pack, so that a file put in the table's
//               place is told apart even where the file system reuses the
//               inode number and keeps no birth time (0: a file written by
//               another tool, which has none)
//   fields      32 bytes each: name (11 bytes, NUL-padded), type letter,
//               4 reserved, u8 length, u8 decimals, reserved (byte 31 stays 0)
//   0x0D        end of the field descriptors
//   records     record length bytes each: deletion flag (' ' or '*'), then
//               the fields' texts in field order
//   0x1A        end-of-file marker after the last record
//
// Invariants:
// - One open-file object per file (by device and inode) in a context; every
//   handle on that file shares it, so all handles see one record count and
//   one index object (the production index that the index half attaches,
//   sql/dbase/dbkindex.h).
// - The header's record count is rewritten after every append, after the
//   record itself, so rows appended before a crash survive it; bytes beyond
//   the header's count (a torn append) are ignored at open and overwritten
//   by the next append.
// - Every length and count read from a file is checked against the file
//   before use; a bad file is refused with E4DATA / E4RECORD_LEN.
// - Whole-file rewrites (create, pack) go through a temporary file in the
//   same folder that is renamed over the target.
// - Every failure goes through the context's error hook (or the severe hook
//   for internal failures) and makes the call return a negative code; the
//   one exception is a lock held elsewhere past the wait (dbf_lock), an
//   outcome that the caller reports in its own words.
//
// Cross-process locks (when the context's `locking` switch is on):
// - A lock is an advisory lock of the open file description (fcntl
//   F_OFD_SETLK/F_OFD_SETLKW) on one byte far beyond any record of the data
//   file, shared for reading, exclusive for writing. The kernel drops it
//   when the last descriptor closes, so a process killed while it holds one
//   leaves nothing behind, and a second context in one process has a
//   description of its own that the first one's lock keeps out.
// - A taker that has to wait queues at a turnstile (the next byte, a lock
//   of the process, which names its pid), so that a process that lets go
//   and takes the lock again at once does not starve the waiters; a
//   stopped waiter (SIGSTOP, a debugger) is passed by, a dead one lets go
//   of it with its files.
// - A lock is taken on the file that the path names: under the lock just
//   taken the path is looked at (device and inode), and when it names
//   another file (a pack by another process replaced the file, perhaps
//   more than once while this one waited) the lock goes back and the file
//   at the path is opened and locked in turn, within the same wait. So a
//   process never holds the lock of a file nobody reads any more while
//   another holds the lock of the file named.
// - Taking a lock brings the open file up to date with the disk before the
//   caller reads: a data file replaced meanwhile takes the old one's place
//   under every handle, the record count is read again, the read-ahead
//   block dropped, and the index half checks its file (dbkindex.h).
// - Releasing an exclusive lock first writes pending records, the header
//   and the index, so the next holder finds everything on the files.
// - With locking on, the index is saved only under an exclusive lock: a
//   handle that closes without one never writes its (possibly out-of-date)
//   view of the index over another process's.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// Codes of the kit (the error codes are reported through the hooks).
enum : int {
  E4CLOSE = -10, E4CREATE = -20, E4LEN = -30, E4LEN_SET = -40, E4LOCK = -50,
  E4OPEN = -60, E4READ = -70, E4REMOVE = -80, E4RENAME = -90, E4SEEK = -100,
  E4UNLOCK = -110, E4WRITE = -120, E4DATA = -200, E4FIELD_NAME = -210,
  E4FIELD_TYPE = -220, E4RECORD_LEN = -230, E4ENTRY = -300, E4INDEX = -310,
  E4TAG_NAME = -330, E4UNIQUE = -340, E4KEYSIZE = -350,
  E4COMMA_EXPECTED = -400, E4COMPLETE = -410, E4DATA_NAME = -420,
  E4NUM_PARMS = -430, E4OVERFLOW = -440, E4RIGHT_MISSING = -450,
  E4TYPE_SUB = -460, E4UNREC_FUNCTION = -470, E4UNREC_OPERATOR = -480,
  E4UNREC_VALUE = -490, E4UNTERMINATED = -500, E4INFO = -910,
  E4MEMORY = -920, E4PARM = -930, E4RESULT = -950,
};

// Positive results of moves.
enum : int {
  DBF_BOF = 2,  // skip passed the beginning: positioned on the first record
  DBF_EOF = 3,  // skip/top/bottom reached the end: no current record
};

constexpr int kDbfHeaderSize = 32;
constexpr int kDbfFieldDescSize = 32;
constexpr int kDbfMaxFields = 255;
constexpr int kDbfMaxNameLen = 10;   // field names: 1..10 characters
constexpr int kDbfMaxCharLen = 255;  // C: 1..255
constexpr int kDbfMaxNumLen = 20;    // N, F: 1..20
constexpr int kDbfMinDateLen = 8;    // D: 8 (yyyymmdd) up to 14 (with hhmmss)
constexpr int kDbfMaxDateLen = 14;

struct DbkContext;
struct DbfData;
struct DbfField;
struct DbfFile;  // shared open-file object (internal)
struct DbkSweepMemo;  // which tables' folders were swept (internal)

// Kit hooks. `texts` is a list of further texts ended by a null pointer.
typedef int (*DbkErrorHook)(DbkContext* ctx, int code, const char* const* texts);
typedef void (*DbkSevereHook)(int code, const char* const* texts);
// Maps a path text as callers write it to the name of the file on disk
// (the common library's resolver). Returns 0 and fills out, or -1.
typedef int (*DbkPathResolver)(const char* path, char* out, size_t cap);

// Room for the index half: a data file may carry an index object whose
// operations keep its tags in step with the records, and a handle may follow
// an order (a selected tag) instead of record numbers.
struct DbfIndexOps {
  // Before a record is written (old == nullptr for an append): 0 when the
  // new keys are acceptable, E4UNIQUE (reported) when a unique tag refuses.
  int (*check)(void* index, DbfData* d, int32_t recno, const char* old_rec,
               const char* new_rec);
  // After the record was written: replace the record's keys.
  int (*update)(void* index, DbfData* d, int32_t recno, const char* old_rec,
                const char* new_rec);
  // After a pack: every tag built anew from the records.
  int (*rebuild)(void* index, DbfData* d);
  // The data file's last handle closes.
  void (*close)(void* index);
  // After dbf_flush wrote the header, and before the data file's last
  // handle closes: the index saves itself when it has to.
  int (*flush)(void* index, DbfData* d);
  // A lock was just taken: the index checks its file against what it holds
  // in memory and reads again what another process changed.
  int (*refresh)(void* index, DbfData* d);
  // A lock was just taken: 1 when the index file shows that nobody saved
  // anything since this process last read or wrote it (same file, clean,
  // same change counter and table stamp), so that the data file needs no
  // second look either: every writer under the kit's locks saves the index
  // (its counter one more) before it lets go. 0 otherwise.
  int (*unchanged)(void* index, DbfData* d);
};

struct DbfOrderOps {
  // Record numbers in the order; 0 for none, negative for an error.
  int32_t (*first)(void* order, DbfData* d);
  int32_t (*last)(void* order, DbfData* d);
  int32_t (*next)(void* order, DbfData* d, int32_t recno, int dir);
};

// The kit's context: options, hooks, the error-state word and the table of
// open files. One per user of the kit; not thread-safe.
struct DbkContext {
  int error_state = 0;     // last error code; set and restored around close/create
  int exit_code = 0;       // when non-zero, dbk_exit ends the process with it
  int os_error = 0;        // errno of the last failed system call
  int write_through = 0;   // non-zero: every write is committed (fdatasync)
  int unique_error = E4UNIQUE;  // reported for a duplicate key in a unique tag
  // Index files found damaged (a page or the header past its checksum, not
  // merely dirty or out of step with the table) and rebuilt from the table.
  int index_repairs = 0;
  // Changes that reached a file: records written (and counted), files
  // replaced, made or removed. A caller compares it around a statement that
  // failed to tell whether the statement changed anything.
  uint64_t changes = 0;
  // Non-zero: the records a statement wrote are synced once as it ends
  // (dbf_write_back, dbf_release) and as a file closes, whatever the
  // write-through mode (sqlrun: a statement answered as done outlasts a
  // power cut). A caller that commits several statements at once (the
  // historian) leaves it 0 and syncs at its commit.
  int sync_statements = 0;
  // Non-zero while the caller writes notes (a table's open flag), not
  // data: such a write is neither counted in `changes` nor synced at the
  // end of the statement (what else the file holds unsynced still is).
  int note = 0;
  DbkErrorHook error_hook = nullptr;    // none: the code is only recorded
  DbkSevereHook severe_hook = nullptr;
  DbkPathResolver resolve = nullptr;    // dbk_init: the common library's
                                        // resolver; none: paths as written
  DbfFile* files = nullptr;             // open-file objects
  // Cross-process locks: off, dbf_lock takes none (a program alone with
  // its files); the SQL engine turns them on.
  int locking = 0;
  // How long dbf_lock waits for a lock held by another process, in
  // milliseconds (0: not at all).
  int lock_wait_ms = 10000;
  // One wait for a whole statement (dbk_wait_begin .. dbk_wait_end): the
  // first wait of the statement that blocks starts it, and every later
  // wait of the statement ends at the same time. Outside a statement each
  // dbf_lock call waits up to lock_wait_ms of its own.
  int wait_statement = 0;
  int wait_started = 0;
  struct timespec wait_end {};
  // The tables whose abandoned temporary files were swept, and the folder's
  // time then (made at the first sweep, freed by dbk_close_all).
  DbkSweepMemo* sweep_memo = nullptr;
  // Test builds only: the named point at which the process stops itself
  // (dbk_fault_point), which a test build takes from its environment. Null
  // in the installation's programs: they never stop there.
  const char* stop_at = nullptr;
};

// Lock modes of dbf_lock.
enum : int { DBF_LOCK_NONE = 0, DBF_LOCK_SHARED = 1, DBF_LOCK_EXCLUSIVE = 2 };

// One field of a field list handed to dbf_create; the list ends with an
// entry whose name is null or empty.
struct DbfFieldSpec {
  const char* name;  // 1..10 characters (letters, digits, '_'); stored upper-case
  char type;         // 'C', 'N', 'F', 'D', 'L'
  int len;
  int dec;
};

// ---- context ---------------------------------------------------------------
// Every field to its default; paths go through the common library's resolver
// (backslashes, drive letters, names in any case).
void dbk_init(DbkContext* ctx);
// Closes every handle still open (their pending changes are written) and
// frees what the context keeps besides.
int dbk_close_all(DbkContext* ctx);
// Reports a failure through the error hook: records code in error_state and
// returns it (or the hook's result). `t1..t3` may be null.
int dbk_error(DbkContext* ctx, int code, const char* t1 = nullptr,
              const char* t2 = nullptr, const char* t3 = nullptr);
int dbk_severe(DbkContext* ctx, int code, const char* t1 = nullptr,
               const char* t2 = nullptr);
// Sets the error-state word and returns the previous value.
int dbk_error_set(DbkContext* ctx, int value);
// Ends the process with ctx->exit_code when one is set; returns otherwise.
void dbk_exit(DbkContext* ctx);
// Resolves a path through the context's resolver into out; 0 or -1.
int dbk_resolve(DbkContext* ctx, const char* path, char* out, size_t cap);

// ---- data files -------------------------------------------------------------
// Access test (no hook call): 0 readable and writable, 1 missing, 2 present
// without read and write access, 3 it could not be told (the name could not
// be resolved, or the look failed otherwise): never taken for missing.
int dbf_access(DbkContext* ctx, const char* path);
// Removes a file by path (through the resolver); 0, or E4REMOVE reported.
int dbf_remove(DbkContext* ctx, const char* path);
// Creates a new data file (refused when the file exists) and opens it.
DbfData* dbf_create(DbkContext* ctx, const char* path, const DbfFieldSpec* fields);
// Makes a new data file of `fields` holding `count` records (`records`:
// count records of the file's record length, each its deletion flag and
// then its fields' texts) whole: written aside, synced, and linked into
// place only while no file has the name, so that of processes making one
// file at once exactly one makes it. 0 made; 1 a file of the name was
// there first (or came meanwhile): that file stays as it is and nothing is
// reported; negative: a failure, reported.
int dbf_make(DbkContext* ctx, const char* path, const DbfFieldSpec* fields, const char* records, int32_t count);
DbfData* dbf_open(DbkContext* ctx, const char* path);
// Writes a pending change and closes the handle; 0 or an error code.
int dbf_close(DbfData* d);

DbkContext* dbf_context(DbfData* d);
int dbf_field_count(DbfData* d);
DbfField* dbf_field(DbfData* d, int number);  // 1-based; null when out of range
DbfField* dbf_field_by_name(DbfData* d, const char* name);  // case-insensitive
int32_t dbf_record_count(DbfData* d);
int32_t dbf_recno(DbfData* d);  // current record; count+1 at end of file; 0 none
int dbf_record_length(DbfData* d);
char* dbf_record(DbfData* d);   // the record buffer (deletion flag first)
int dbf_eof(DbfData* d);
int dbf_bof(DbfData* d);
int dbf_deleted(DbfData* d);    // deletion flag of the record buffer
void dbf_delete(DbfData* d);    // mark the buffer deleted ('*')
void dbf_recall(DbfData* d);    // clear the mark
void dbf_blank(DbfData* d);     // all fields blank, not deleted
int dbf_changed(DbfData* d);
void dbf_set_changed(DbfData* d, int flag);
// The record buffer as last read or written (before the caller's changes).
const char* dbf_old_record(DbfData* d);

// Moves. A changed record buffer is written to its record first.
int dbf_go(DbfData* d, int32_t recno);       // 0, or an error code
int dbf_top(DbfData* d);                     // 0, DBF_EOF (empty), or error
int dbf_bottom(DbfData* d);                  // 0, DBF_EOF (empty), or error
int dbf_skip(DbfData* d, int32_t n);         // 0, DBF_BOF, DBF_EOF, or error
void dbf_go_eof(DbfData* d);                 // no current record, buffer blank

// Appending: dbf_append_start positions at the end (the buffer is kept so
// that the caller may blank or fill it), dbf_append adds the buffer as a new
// record and makes it current.
int dbf_append_start(DbfData* d);
int dbf_append(DbfData* d);
// Writes the record buffer as record recno (-1: the current record).
int dbf_write(DbfData* d, int32_t recno);
// Writes a pending change and the header (date, record count); with the
// context's write-through switch the file is committed to disk.
int dbf_flush(DbfData* d);
// The end of one step of the caller's statement: records are written at
// once, so nothing is left to do here; the cross-process lock, which spans
// the whole statement, is dbf_lock/dbf_release.
int dbf_unlock(DbfData* d);
// Takes the cross-process lock of the data file in `mode` (shared or
// exclusive) for this context, waiting up to the context's lock_wait_ms
// for another process to let go, then brings the open file (and its index)
// up to date. A lock already held in that mode or a stronger one is kept
// as it is; a shared lock is turned into an exclusive one. A file written
// over in place with the same fields (a backup put back, another table's
// file copied over it) is read afresh, its records and its mark; one of
// other fields is refused (E4DATA). Bytes past the counted records (an
// append killed before its count) are cut off, so that a reader that reads
// to the end of the file sees the rows the count holds. 0; E4LOCK,
// not reported, when the lock is still held elsewhere after the wait (the
// lock held before the call stays); other codes reported. With locking
// off: 0, nothing taken.
int dbf_lock(DbfData* d, int mode);
// A statement begins: until dbk_wait_end, every dbf_lock of the context
// shares one wait of lock_wait_ms, which starts when the first of them has
// to wait. A lock that comes within it is taken; a wait that starts after
// it is over ends at once (E4LOCK).
void dbk_wait_begin(DbkContext* ctx);
// The statement ends: each dbf_lock waits on its own again.
void dbk_wait_end(DbkContext* ctx);
// Gives the lock back; under an exclusive lock pending records and the
// header are written (and with the context's sync_statements the records
// synced, one sync for what the lock covered), then the index written. 0
// or an error code (the lock is given back all the same).
int dbf_release(DbfData* d);
// Under an exclusive lock: writes and syncs what dbf_release would write
// first (pending records, the header, the index), keeping the lock. 0 or an
// error code; without an exclusive lock 0.
int dbf_write_back(DbfData* d);
// The mode this context holds the data file's lock in (DBF_LOCK_*).
int dbf_lock_mode(DbfData* d);
// Removes the records marked deleted: the file is rewritten into a temporary
// file that replaces it; every handle on the file ends up at end of file.
int dbf_pack(DbfData* d);

// Index room for the index half.
void dbf_set_index(DbfData* d, void* index, const DbfIndexOps* ops);
void* dbf_index(DbfData* d);
// A handle of the open file that has `index` attached, or null.
DbfData* dbf_index_handle(DbkContext* ctx, const void* index);
void dbf_set_order(DbfData* d, void* order, const DbfOrderOps* ops);
const char* dbf_path(DbfData* d);
void* dbf_order(DbfData* d);
const DbfOrderOps* dbf_order_ops(DbfData* d);
// Reads n records from `first` on as stored, without moving the handle; 0 or
// an error code.
int dbf_read_records(DbfData* d, int32_t first, int32_t n, char* out);
// The generation mark of the open data file (header bytes 20..27), 0 when
// the file has none.
uint64_t dbf_generation(DbfData* d);
// A fresh generation mark: random, never 0 and never `old`.
uint64_t dbk_new_mark(uint64_t old);
// Which file the handle reads: a digest of the open data file's device,
// inode, birth time and generation mark, never 0. It changes when another file takes the
// table's place (a pack of this process, or of another one, which the next
// lock adopts, or a file of another mark written over it in place), and
// stays through appends and writes of records in place; taken under
// a lock it names the file at the path. A reader that goes by record
// numbers keeps it to learn that they now name other records.
uint64_t dbf_identity(DbfData* d);
// Size and modification time of the data file as it is on disk.
int dbf_stamp(DbfData* d, int64_t* size, int64_t* mtime_sec, int32_t* mtime_nsec);

// ---- whole-file writes ----------------------------------------------------------
// Every file the kit writes whole (a new table, a pack, an index) goes into
// a temporary file ".<name>.<8 characters>" beside it (the common atomic
// replacement) that its writer holds a lock on while it writes. A writer
// killed midway leaves its temporary file behind; dbk_sweep_temps removes
// the ones of a table that no process writes any more. The first exclusive
// lock of a table after it opens (dbk_sweep_temps_once), and every pack,
// sweep the table's folder.
//
// afile_replace with the temporary file locked while it is written: an
// AfileRc code (errno set on failure). `retire`, when given, is called with
// the target's path once the new content is written, just before it takes
// the target's place (the caller marks the file that goes): when it fails
// (non-zero, errno set) the target stays as it was and the result is
// AFILE_EWRITE. `ctx` (may be null) is the context whose stop points apply.
int dbk_replace_file(DbkContext* ctx, const char* target, const void* data, size_t len, int mode,
                     unsigned flags, int (*retire)(const char* target) = nullptr);
// Removes the temporary files beside `path` of the files of its table (the
// names that share its part before the first '.') that no live process
// writes: a file is removed only while this process holds its writer's
// lock. The number removed.
int dbk_sweep_temps(const char* path);
// dbk_sweep_temps once per table of a context while the table's folder
// stays as it was (every temporary file made, renamed or removed changes
// the folder's time): a look at the folder's time otherwise.
void dbk_sweep_temps_once(DbkContext* ctx, const char* path);

// ---- folders read in blocks -----------------------------------------------------
// A pass over every name of a folder (the sweep above, the open's check of
// a database) reads the folder's entries many at a time (getdents64) and
// takes each name's length from its entry, so that a folder of thousands
// of files costs no call per name. The folder's first entry is read
// through readdir, as any folder read of the C library is (a read that
// fails there fails the pass); then the folder is read from its start.
struct DbkFolderRead {
  DIR* dir = nullptr;  // the folder as opendir opened it
  size_t at = 0;                      // the next entry's offset in block
  size_t got = 0;                     // the bytes of block read
  // The entries read; the 16 bytes past the last one are kept zero, so
  // that the 16 bytes from any name's start may be read as two words.
  alignas(8) char block[8192 + 16];
};
// Opens folder `dir` and reads its first entry: 0, or -1 (errno set) when
// it could not be opened or read. dbk_folder_close ends what this began,
// whatever it returned.
int dbk_folder_open(DbkFolderRead* f, const char* dir);
// The entries read in blocks from the folder's start: the block's next
// name (NUL-ended, `len` bytes) or another block of them. 1 an entry, 0
// the end of the folder, -1 a read that failed (errno set).
int dbk_folder_fill(DbkFolderRead* f);
inline int dbk_folder_next(DbkFolderRead* f, const char** name, size_t* len) {
  // An entry: u64 inode, u64 offset, u16 its length (a multiple of 8, the
  // name's NUL within its last 8 bytes), u8 type, then the name.
  constexpr size_t kNameAt = 19;
  if (f->at >= f->got) {
    const int rc = dbk_folder_fill(f);
    if (rc <= 0) return rc;
  }
  const char* e = f->block + f->at;
  uint16_t bytes;
  __builtin_memcpy(&bytes, e + 16, sizeof bytes);
  const size_t reclen = bytes;
  uint64_t last;
  __builtin_memcpy(&last, e + reclen - 8, sizeof last);
  // Bytes before the name (an entry of 24 bytes) taken as no NUL.
  if (reclen - 8 < kNameAt) last |= (uint64_t{1} << (8 * (kNameAt - (reclen - 8)))) - 1;
  const uint64_t zeros = (last - 0x0101010101010101ull) & ~last & 0x8080808080808080ull;
  *name = e + kNameAt;
  *len = zeros ? reclen - 8 - kNameAt + static_cast<size_t>(__builtin_ctzll(zeros)) / 8
               : __builtin_strlen(e + kNameAt);
  f->at += reclen;
  return 1;
}
void dbk_folder_close(DbkFolderRead* f);
// A named point of a long write where a test stops the process: when the
// context's stop_at names the point (a test build sets it; nothing else
// does), the process stops itself there (SIGSTOP). With no stop_at, or no
// context, nothing happens. Points of the kit:
// "pack-copy" (the packed copy begun), "pack-commit" (written, not yet in
// place), "replace" (a whole-file write through dbk_replace_file written,
// not yet in place); the SQL engine names the steps of its statements.
void dbk_fault_point(DbkContext* ctx, const char* name);

// ---- fields -----------------------------------------------------------------
const char* fld_name(DbfField* f);
char fld_type(DbfField* f);
int fld_len(DbfField* f);
int fld_dec(DbfField* f);
int fld_number(DbfField* f);  // 1-based
DbfData* fld_data(DbfField* f);
char* fld_ptr(DbfField* f);   // the field's bytes in the record buffer (no NUL)
int fld_offset(DbfField* f);  // where the field starts in any record of the file
char fld_char(DbfField* f);   // first character
double fld_double(DbfField* f);  // blank: 0.0
long fld_long(DbfField* f);      // whole part; blank: 0; saturates
int fld_true(DbfField* f);       // 1 for T, t, Y, y; 0 otherwise (blank: 0)
// Copies the field as text, trailing blanks dropped (and leading ones for
// fields other than C), at most cap-1 characters, NUL-terminated.
char* fld_text(DbfField* f, char* out, size_t cap);
// Assignments mark the record buffer changed.
// Text: blank-padded and cut at the length (N and F: right-aligned, and a
// text longer than the field is refused with E4OVERFLOW, the field '*').
int fld_assign(DbfField* f, const char* text);
int fld_assign_long(DbfField* f, long value);    // 0, or E4OVERFLOW (field '*')
int fld_assign_double(DbfField* f, double value);
void fld_assign_char(DbfField* f, char c);       // blanked, then c first

// ---- conversions -------------------------------------------------------------
// Day number of a date text "yyyymmdd" (the first 8 characters): the Julian
// day number (1970-01-01 is 2440588); 0 for a blank date, -1 for a bad one.
long dbf_date_to_day(const char* text);
// Inverse: writes "yyyymmdd" and a NUL into out (9 bytes); day <= 0: blanks.
void dbf_day_to_date(long day, char* out);
