// Persistence file loader of the run-time manager.
//
// A persistence task (not part of this system) saves tag values of a domain
// instance in <application directory>/<application name>/<domain>/<user>.prs;
// with -W the run-time manager force-writes every saved value into the
// real-time database before any task of the domain starts.
//
// File layout (little-endian):
//
//   offset  size  field
//   0       4     magic "PRS3" (loadable); "OPEN" the writer did not close
//                 it; "PERS" or "PRS2" an older version
//   4       4     u32, not read
//   8       4     u32 number of index records
//   12      146   index records, one after the other:
//                   0   u32 offset of the value data (0: no value)
//                   4   u16 length of the value data (0: no value)
//                   6   132 bytes, not read
//                   138 u16 logical type of the tag (3 message)
//                   140 u32 tag id
//                   144 u8 flags: 0x20 clear the tag's change bits after
//                       the write
//                   145 u8, not read
//
// Value data: a message value is a u16 text length and the text (data
// length - 2 bytes); any other value is the caller buffer of the tag's type,
// numeric values at its start.
//
// Invariants:
//   - every record is checked against the tag as the database knows it: the
//     stored logical type must be the tag's type, a message record's data
//     must hold the text length it states, a value must fill its type's
//     caller buffer; such a record is skipped with a message and the load
//     goes on;
//   - nothing from the file is ever taken as an address: mailbox records
//     (whose caller buffer would carry a text pointer) are skipped, and a
//     message value's descriptor always points into the loader's own buffer;
//   - each value is written under its own hold of the database lock, the
//     optional clearing of its change bits under the same hold;
//   - the file is closed on every path.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Sizes of the file's parts.
constexpr size_t PRS_HEADER_SIZE = 12;
constexpr size_t PRS_INDEX_SIZE = 146;
constexpr size_t PRS_OFF_DATA = 0;
constexpr size_t PRS_OFF_LENGTH = 4;
constexpr size_t PRS_OFF_LTYPE = 138;
constexpr size_t PRS_OFF_TAG = 140;
constexpr size_t PRS_OFF_FLAGS = 144;
constexpr uint8_t PRS_FLAG_CLEAR = 0x20;

// Print routine of the caller (printf-style); the manager sends the text to
// its console and log.
typedef int (*PersistPrint)(const char* fmt, ...);

// Builds <app_dir>/<app_name>/<domain>/<user>.prs into buf (size bytes).
// 0, or -1 when a text is null or the name would not fit.
int persist_file_name(char* buf, size_t size, const char* app_dir, const char* app_name,
                      const char* domain, const char* user);

// The load's result when the file is there but could not be opened or read
// (an I/O error, no permission): unlike a missing or damaged file, nothing
// tells what the file holds.
constexpr int PERSIST_EREAD = -2;

// Loads the persistence file `file` into the database as task `tid`. Every
// problem is printed with `print` (null: standard output). Returns 0 when
// the whole file was read (records that were skipped included), -1 when the
// load ended early: the file is missing, its magic is not "PRS3", or its
// header or an index record is cut short; PERSIST_EREAD when an open or a
// read of it failed (said with its cause). Values written before the end
// stay written.
int persist_load(int tid, const char* file, PersistPrint print);
