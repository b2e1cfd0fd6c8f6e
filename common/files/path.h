// Path records, the path resolver and file-system operations.
//
// Every program names files through one record type, PathObj, which keeps the
// parts of a path apart (node, device, directory, name, patterns) so that a
// directory can be changed, a name or extension replaced, and a relative path
// resolved against a search list or the current directory. The text to open
// is produced only when a file is opened.
//
// Accepted notations (after {NAME} environment references are expanded):
//   - native:     \\node\dir\f.txt, c:\dir\f.txt, dir\f.txt, node!c:\x\y,
//                 f.txt@node
//   - bracketed:  node::dev:[dir.sub]file.dat, [.sub]file.dat (any text with '[')
//   - POSIX:      a text that begins with '/' is a plain Linux path; there
//                 ':', '!', '@' and '[' are ordinary characters.
// In every notation '\' is a separator; the directory field always holds '/'.
//
// THE RESOLVER. Every file operation of the system goes through
// path_resolve_text() (system path text) or path_resolve() (record). It turns
// a path into the Linux path to hand to open(), fopen(), mkdir(), rename():
//   - '\' becomes '/', a drive letter is dropped;
//   - each component that does not exist as written is matched without regard
//     to ASCII case against the entries of its (already resolved) parent; when
//     several entries differ only in case the one that sorts first byte-wise
//     is taken, so the choice never depends on directory order;
//   - components that exist in no spelling keep the spelling they were given;
//   - a parent that cannot be read for want of a descriptor or of memory
//     fails the resolution (-1): the given spelling might name a new file
//     beside the existing one.
// Typical use:
//   char real[PATH_TEXT_SIZE];
//   if (path_resolve_text("{KXAPP}\\shared\\ct\\sys.ct", real, sizeof real) == 0)
//     fd = open(real, O_RDONLY | O_CLOEXEC);   // or O_WRONLY | O_CREAT | ...
// The same result serves reading and creating: a file about to be written
// whose name exists in another case resolves to that existing file (it is
// replaced, not duplicated), existing directories are found in any case, and
// only the new components get the caller's spelling.
// A record with a node names a file on another machine: it has no local text
// and no file operation touches the local file system for it.
//
// HOW DEEP. A record's directory field holds 255 characters and its name
// 127: a text parses into a record when its directory part and its name fit
// them. The text-level operations (path_resolve_text, path_make_full_n,
// path_search_text) keep the directory in a buffer of a whole path text
// instead: they name folders of any depth whose whole text (after {NAME}
// expansion) has at most PATH_TEXT_MAX characters. A program that keeps a
// folder in records states its own, lower limit and refuses a deeper folder
// by name.
//
// Invariants:
//   - every operation checks the record's magic (PATH_MAGIC) first and refuses
//     a record without it;
//   - every field stays NUL-terminated within its size; a part that would not
//     fit its field makes the operation fail, nothing is cut or overrun;
//   - kind, mtime and size describe the named object only after path_stat or a
//     scan step; every setter resets kind to -1.
//
// Thread-safety: the module keeps no global state and no caches; everything
// lives in the caller's records (a scan's snapshot too). Different records
// may be used from different threads at once, one record by one thread at a
// time. The process-wide inputs are read at each call: the environment
// ({NAME} references, KXPATH, the time zone of the date texts) and the
// current working directory (relative paths); a thread that changes them
// (setenv, putenv, chdir) while others resolve paths changes their results.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

constexpr uint32_t PATH_MAGIC = 0x4E50;

// Field sizes (bytes, NUL included).
constexpr size_t PATH_NODE_SIZE = 64;
constexpr size_t PATH_DEVICE_SIZE = 64;
constexpr size_t PATH_DIR_SIZE = 256;
constexpr size_t PATH_NAME_SIZE = 128;
constexpr size_t PATH_VERSION_SIZE = 16;
// Largest text handed to the expanders and to the platform (NUL included).
constexpr size_t PATH_TEXT_SIZE = 512;
// Longest path text (characters) of the text-level operations.
constexpr size_t PATH_TEXT_MAX = PATH_TEXT_SIZE - 1;
// Longest directory (characters) that a record holds.
constexpr size_t PATH_DIR_MAX = PATH_DIR_SIZE - 1;
// Size of the fixed outputs of path_make_full and path_cwd_text: room for
// any full name a record can hold (directory and name fields together), so
// that no full name of a deep folder is refused for the buffer alone.
constexpr size_t PATH_FULL_SIZE = PATH_TEXT_SIZE;

// Kinds of a named object.
constexpr int32_t PATH_KIND_UNKNOWN = -1;
constexpr int32_t PATH_KIND_FILE = 0;
constexpr int32_t PATH_KIND_DIR = 1;

struct PathScan;  // state of an open directory scan (private)

struct PathObj {
  char node[PATH_NODE_SIZE];          // machine name; empty: this machine
  char device[PATH_DEVICE_SIZE];      // drive; kept, but not part of Linux texts
  char directory[PATH_DIR_SIZE];      // '/' separators; absolute when it begins with '/'
  char name[PATH_NAME_SIZE];          // file name with extension (may hold wildcards)
  char name_pattern[PATH_NAME_SIZE];  // pattern of directory scans
  char version[PATH_VERSION_SIZE];    // carried for callers only
  char version_pattern[PATH_VERSION_SIZE];
  uint32_t mtime;  // seconds since 1970-01-01 UTC
  uint32_t size;   // bytes, low 32 bits
  int32_t kind;    // PATH_KIND_*
  uint32_t magic;  // PATH_MAGIC while the record is alive
  PathScan* scan;  // open scan or null
};

// ---- Records ---------------------------------------------------------------

PathObj* path_new();                    // all empty, kind -1; null when out of memory
PathObj* path_copy(const PathObj* p);   // every field but the scan state
void path_free(PathObj* p);             // clears the magic; also ends an open scan

// ---- Parsing and setting ---------------------------------------------------
// Each returns the record (a new one when given null) or null when memory is
// short, the record has no magic, or a part would not fit its field. On such a
// failure a setter leaves the record as it was and path_parse leaves it
// cleared; a record created for the call is freed.

// Clears every field but the scan state, expands {NAME} references, parses the
// text and splits the last component off as the name; a name holding '*' or
// '?' is copied into the name pattern as well.
PathObj* path_parse(PathObj* p, const char* text);
// "." / "[]": the current working directory; ".." / "[-]": its parent; any
// other text sets node, device and directory (no split; name emptied in the
// native notation); fields the text does not give keep their values.
PathObj* path_set_dir(PathObj* p, const char* text);
// Directory from the current working directory; name, pattern, node emptied.
PathObj* path_set_cwd(PathObj* p);
// ".." / "[-]": drop the last directory component; "." / "[]": nothing;
// otherwise append "/" and the (expanded) text.
PathObj* path_cd(PathObj* p, const char* text);
PathObj* path_set_name(PathObj* p, const char* text);
PathObj* path_set_name_pattern(PathObj* p, const char* text);
PathObj* path_set_node(PathObj* p, const char* text);
PathObj* path_set_device(PathObj* p, const char* text);
// Text with '*' or '?' goes to the version pattern, any other to the version.
PathObj* path_set_version(PathObj* p, const char* text);
// Replaces the extension of name and name pattern (each when not empty); one
// leading '.' of ext is skipped; an empty ext removes the extension.
PathObj* path_set_ext(PathObj* p, const char* ext);
// Replaces text from its last '.' (or its end) by "." ext, or removes it when
// ext is empty. Works in place; -1 when the result would not fit `size`.
int path_replace_ext(char* text, size_t size, const char* ext);
// Merges source onto target: node/device when given, directory appended (or
// replaced when absolute), name, patterns and versions copied. Returns target,
// or null on a bad record or when the directory would not fit.
PathObj* path_merge(PathObj* target, const PathObj* source);
// Sets the directory of `p` (a new record when null) to `dir` (null: the
// empty text, that is the current directory) made absolute against the
// current working directory; node and device follow the text, name and
// patterns are kept. Returns the record, or null when a record cannot be
// made, the directory text is bad or the absolute directory would not fit;
// a given record is then unchanged, a new one freed.
PathObj* path_reroot(PathObj* p, const char* dir);

// Copies src into dst (size bytes, always NUL-terminated), replacing {NAME}
// by the value of environment variable NAME (unset: nothing; "{}": nothing;
// an unterminated reference runs to the end). Returns 0, or -1 when the
// result was cut or a name was longer than 128 characters.
int env_expand_braces(const char* src, char* dst, size_t size);

// ---- Texts -----------------------------------------------------------------

// The Linux text of the record as written ('/' separators, runs of '/' made
// one, no device, case not resolved); empty for a record with a node. With a
// buffer, characters are written while two bytes of `size` remain and the text
// always ends with a NUL; with a null buffer one is allocated (free() it).
// Null on a bad record or when memory is short.
char* path_to_text(const PathObj* p, char* buf, size_t size);
// The absolute text of `name`, based on `dir` (or the current directory);
// folders of any depth within PATH_TEXT_MAX (see HOW DEEP).
// 0, or -1 when it cannot be made or would not fit (out then holds "").
int path_make_full(char out[PATH_FULL_SIZE], const char* dir, const char* name);
int path_make_full_n(char* out, size_t size, const char* dir, const char* name);
int path_cwd_text(char out[PATH_FULL_SIZE]);  // 0, or -1 when it does not fit
// Name part of the parsed path cut at its last '.'; both empty when the text
// cannot be parsed. 0, or -1 (both outputs empty) when a part does not fit.
int path_split_name_ext(const char* path, char* base, size_t base_size,
                        char* ext, size_t ext_size);
// Looks for `rel` under each directory of `list` (entries split at ',' or,
// when there is none, at ';'), or of KXPATH when list is null. Returns a new
// record naming the first existing object (caller frees), or null.
PathObj* path_search(const char* list, const char* rel);
// The same search for folders deeper than a record holds: the resolved Linux
// text of the first existing object into out. 0, or -1 when none is found
// or the list does not fit PATH_TEXT_MAX (out then holds "").
int path_search_text(const char* list, const char* rel, char* out, size_t size);

// ---- The resolver ----------------------------------------------------------

// Turns a system path text (braces, backslashes, drive letters, any case)
// into the Linux path to open, for reading and for creating alike (see the
// top of this file). Returns 0, or -1 when the text is bad, names another
// machine, or the result would not fit `size` (out then holds ""). The text
// may name a folder deeper than a record holds (see HOW DEEP).
int path_resolve_text(const char* text, char* out, size_t size);
// The same for a record (directory and name).
int path_resolve(const PathObj* p, char* out, size_t size);
// The same for a record's directory only (the name is ignored).
int path_resolve_dir(const PathObj* p, char* out, size_t size);

// ---- File system (0 success, -1 failure) -----------------------------------

int path_mkdirs(const PathObj* p);       // directory and its missing parents
int path_rmdir(const PathObj* p);
int path_create_file(const PathObj* p);  // create or truncate, then close
int path_delete_file(const PathObj* p);
FILE* path_fopen(const PathObj* p, const char* mode);  // close-on-exec stream
// Directory scans: a sorted snapshot of the record's directory, filtered by
// its name pattern ("*.*" when empty; case ignored; "*.*" also matches names
// without a dot). Each step stores name, kind, mtime and size in the record.
// path_find_first fails with errno ENOENT when nothing matches (or there
// is no such directory), with another errno when the directory could not
// be read.
int path_find_first(PathObj* p);
int path_find_next(PathObj* p);
void path_find_close(PathObj* p);
// Fills kind, mtime and size; returns 1 directory, 0 file, -1 missing.
int path_stat(PathObj* p);
// -1 missing, 0 directory / hidden (dot name) / special file, 1 read-only
// file, 3 file that can be read and written.
int path_access(const PathObj* p);
// With a buffer: mtime as local date ("%x") / time ("%X"). Return the mtime.
uint32_t path_date_text(const PathObj* p, char* buf, size_t size);
uint32_t path_time_text(const PathObj* p, char* buf, size_t size);
// File time (100 ns since 1601) to seconds since 1970, kept to 32 bits.
uint32_t path_filetime_to_unix(uint64_t filetime);

// Wildcard match of the system's rules: '*' any run, '?' one character,
// ASCII case ignored, "x.*" also matches "x" (so "*.*" matches every name).
int path_match(const char* pattern, const char* name);  // 1 match, 0 not

// ---- Small text operations -------------------------------------------------

// Value of an environment variable into buf; null for a null name, size < 1,
// an unset variable or a value that does not fit.
char* env_get(const char* name, char* buf, size_t size);
char* str_lower(char* text);      // in place, ASCII letters
char* str_upper(char* text);
char* dos_path_upper(char* text); // upper case and '/' -> '\'
int path_is_rooted(const char* text);  // 1 when it begins with '\' or '/'
int current_drive();                   // A = 0; Linux has one root: C (2)

#include "common/files/ptrlist.h"
#include "common/files/walk.h"
