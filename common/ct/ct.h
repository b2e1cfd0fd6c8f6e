// Configuration table files (".ct" and ".cto"): a container of named, typed
// tables of fixed-size records, each with an optional header block.
//
// File layout (little-endian):
//   version 0x0300: u16 magic 0x5443 ("CT"), u16 version, u32 table count,
//                   then one 28-byte index entry per table;
//   version 0x0200: u16 magic, u16 version, u16 table count,
//                   then one 22-byte index entry per table (read only).
//   Index entry 0x0300: u16 type, char name[10] (NUL-padded, no terminator
//   when 10 long), u32 data offset (0 = no data), u32 header size,
//   u32 record size, u32 record count.  Entry 0x0200: the same with u16
//   header size, record size and record count.
//   A table's data is its header block followed by its records.
//
// A CtFile is owned by the caller; ct_open (read) or ct_create /
// ct_open_rewrite (write) give it a state, ct_close takes it away.
//
// Invariants kept by this module:
// - every offset and size taken from a file is checked against the file's
//   size before it is used, in 64-bit arithmetic, so a damaged file gives a
//   code and never a read beyond its end or a huge allocation;
// - a file is never written in place: the writer assembles the whole file in
//   a temporary file of the same folder and puts it over the target with the
//   atomic replacement of common/base (flushed to disk, renamed, the folder
//   synced), so a failure leaves the old file as it was;
// - a table added without data gets zeros of its own header size.
//
// Return codes (CtRc): every operation that returns int returns one of them;
// CT_OK (0) is success, every other value a failure: the positive CT_E*
// codes, and CT_ENOMEM, which is -1 (stored results and callers know it by
// that value). Nothing is printed but the refusal of a set being put in
// place (CT_ECUT).
//
// Thread-safety: a CtFile and its state belong to one thread at a time;
// different handles may be used from different threads at once (the reader
// and the writer keep no shared state, see path.h for the resolver). The
// open hook is process-wide and set without a lock: set it before other
// threads open files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Result codes of the container.
enum CtRc : int {
  CT_OK = 0,
  CT_EOPEN = 1,      // cannot open or create the file, or no memory for the state
  CT_ECLOSE = 2,     // closing (flushing) the file failed
  CT_ENOTOPEN = 3,   // handle not open, or a write operation on a file read
  CT_ESEEK = 4,      // positioning failed
  CT_EREAD = 5,      // reading failed or returned less than asked
  CT_EWRITE = 6,     // writing failed or wrote less than asked
  CT_EMAGIC = 7,     // the file does not begin with "CT"
  CT_EARG = 9,       // a required argument is null
  CT_ENOTABLE = 10,  // no such table, none selected, or the table has no data
  CT_ERANGE = 11,    // record index or count out of range
  CT_EVERSION = 12,  // unknown format version (rewrite: anything but 0x0300)
  CT_ECUT = 13,      // ct_open: the file's folder holds the marker of a table
                     // generator run (common/base/runmark.h) that is putting
                     // the set in place or was cut short: the set may be mixed
                     // (said once per process on standard error)
  CT_ENOMEM = -1,    // no memory for a copy buffer
};

constexpr uint16_t CT_MAGIC = 0x5443;
constexpr uint16_t CT_VERSION = 0x0300;
constexpr uint16_t CT_VERSION_OLD = 0x0200;
constexpr size_t CT_NAME_LEN = 10;
constexpr size_t CT_FILE_HEADER_SIZE = 8;      // version 0x0300
constexpr size_t CT_FILE_HEADER_SIZE_OLD = 6;  // version 0x0200
constexpr size_t CT_ENTRY_SIZE = 28;
constexpr size_t CT_ENTRY_SIZE_OLD = 22;
// Full file names, terminator included: room for any full name a path
// record can hold (as PATH_TEXT_SIZE of common/files/path.h).
constexpr size_t CT_PATH_MAX = 512;

// Open modes kept in the file state.
enum : int16_t { CT_MODE_READ = 1, CT_MODE_CREATE = 2, CT_MODE_REWRITE = 3 };

// One index entry, always in the wide (0x0300) form in memory.
struct CtIndexEntry {
  uint16_t type;
  char name[CT_NAME_LEN];  // not terminated when 10 characters long
  uint32_t data_offset;
  uint32_t header_size;
  uint32_t record_size;
  uint32_t record_count;
};

struct CtFileState;
struct PathObj;

struct CtFile {
  CtFileState* state;  // null while not open
  uint16_t magic;
  uint16_t version;
  uint32_t table_count;
  CtIndexEntry entry;  // the current table
};

// Called with the full file name before ct_open opens a file.
typedef void (*CtOpenHook)(const char* full_name);

// ---- reader ----
int ct_open(CtFile* ct, const char* directory, const char* name);
// The path record's file name becomes "<name>.ct" (the record is changed),
// and its text is opened / created / reopened for rewriting.
int ct_open_name(PathObj* path, CtFile* ct, const char* name);
int ct_create_name(PathObj* path, CtFile* ct, const char* name);
int ct_rewrite_name(PathObj* path, CtFile* ct, const char* name);
CtOpenHook ct_set_open_hook(CtOpenHook hook);
int ct_read_file_header(CtFile* ct, FILE* stream);
size_t ct_index_start(const CtFile* ct);
size_t ct_index_entry_size(const CtFile* ct);
int ct_read_index_entry(CtFile* ct, FILE* stream, CtIndexEntry* target);
// Reads entry `index` into the current entry. An entry whose table (header
// block and records) runs past the end of the file gives CT_EREAD: the entry
// read stays in ct->entry for the caller's message, but no table is selected.
int ct_select_table(CtFile* ct, uint32_t index);
int ct_select_table_at(CtFile* ct, uint32_t index);
int ct_find_table(CtFile* ct, const char* name);
int ct_find_table_ex(CtFile* ct, const char* name, const uint16_t* type, uint32_t n);
int ct_read_table_header(CtFile* ct, void* buffer);
int ct_read_records(CtFile* ct, void* buffer, uint32_t first, uint32_t count);
int ct_read_record(CtFile* ct, void* buffer, uint32_t index);
int ct_close(CtFile* ct);
// Ends a handle without writing: a file being created or rewritten is left
// as it was (or absent), and no temporary file remains.
int ct_discard(CtFile* ct);

// Whether the file a writer would put in place at ct_close is byte for
// byte the file `full` (a name as the path resolver takes it): 1 the same;
// 0 when it differs, `full` is missing, or the handle is no writer; -1
// when `full` could not be looked at or read (the caller cannot tell). The handle stays open either way (ct_close or ct_discard next).
int ct_writer_matches(CtFile* ct, const char* full);
// Full path of the open file ("" when not open).
const char* ct_file_name(const CtFile* ct);

// ---- writer (always version 0x0300) ----
int ct_create(CtFile* ct, const char* directory, const char* name);
int ct_open_rewrite(CtFile* ct, const char* directory, const char* name);
int ct_add_table(CtFile* ct, const char* name, uint16_t type, uint32_t header_size,
                 uint32_t record_size);
int ct_write_table_header(CtFile* ct, const void* header);
int ct_write_records(CtFile* ct, const void* records, uint32_t first, uint32_t count);
int ct_write_record(CtFile* ct, const void* record, uint32_t index);

// ---- little-endian field access shared by the table record codecs ----
inline uint16_t ct_get_u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t ct_get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void ct_put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void ct_put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
// Copies a text into a fixed field: at most `size` bytes, NUL-padded (a text
// of `size` characters or more fills the field without a terminator).
void ct_put_text(uint8_t* field, size_t size, const char* text);
// Copies a fixed field into `out` (size + 1 bytes) with a terminator.
void ct_get_text(char* out, const uint8_t* field, size_t size);

// Index entry codecs (28-byte form).
void ct_encode_entry(uint8_t out[CT_ENTRY_SIZE], const CtIndexEntry* e);
void ct_decode_entry(CtIndexEntry* e, const uint8_t in[CT_ENTRY_SIZE]);
