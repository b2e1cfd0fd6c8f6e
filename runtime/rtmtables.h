// Application tables of a domain as the run-time side reads them, and the
// global tag lookup.
//
// A domain starts from configuration table files under the application
// directory (KXAPP, or the manager's -A option):
//
//   ct/domain.ct        DomainRecord    44 bytes   the application's domains
//   ct/type.ct (.cto)   TypeCtRecord    24 bytes   the tag types
//   <domain>/ct/sys.ct  SysTaskRecord  660 bytes   the domain's tasks, at most 31
//   <domain>/ct/global.ct GlobalCtRecord 8 bytes   the domain's global tags
//
// The readers of the task, domain and type tables check each file fully
// (exactly one table, no header block, the fixed record size, every record
// readable) and on failure format the message of the failing check into the
// caller's error text and return -1; the run-time manager prints that text
// and ends. Message keys (looked up with msg_get): "cantopen", "fileindex",
// "filesize", "readerr", "maxprocs", "nomem", "nouser", "typenbr", "noinst".
//
// The global tag lookups report only through their results: ids that are not
// found stay CT_TAG_NONE (0xFFFF:0xFFFF).
//
// Invariants:
//   - a table is proved to lie inside its file (its last record is read)
//     before memory for its records is allocated, so a damaged count gives
//     "readerr", never a huge allocation;
//   - every text of a record is NUL-terminated within its field (the codecs
//     force the last byte of each field);
//   - the parent chain of global_tag_in_domain_chain visits each domain
//     record at most once: a chain that comes back to a domain it has seen
//     ends there, as if the parent were not found.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/ct/apptables.h"
#include "kernel/kx.h"

// Table files, relative to the application directory.
constexpr const char* RTM_DOMAIN_CT = "ct/domain.ct";
constexpr const char* RTM_TYPE_CT = "ct/type.ct";
constexpr const char* RTM_TYPE_CTO = "ct/type.cto";

// Suggested size of an error text buffer.
constexpr size_t RTM_ERRTEXT_SIZE = 512;

// Reads <domain>/ct/sys.ct under app_dir into a new array of its records
// (*out, free() it). Returns the number of records (1 .. SYS_TASK_MAX), or -1
// with *out null and the message in errtext (errsize bytes; errtext may be
// null): "cantopen", "fileindex", "filesize", "maxprocs" (32 or more
// records), "nomem", "readerr" (also for a table without records: record 0
// describes the run-time manager itself and must exist).
int rtm_read_sys_ct(const char* app_dir, const char* domain, SysTaskRecord** out,
                    char* errtext, size_t errsize);
// True when <domain>/ct/sys.ct under app_dir does not exist (its names
// matched as the path resolver matches them): the tables were never made.
bool rtm_sys_ct_missing(const char* app_dir, const char* domain);

// Reads ct/domain.ct under app_dir into a new array of kernel domain records
// (name, parent, number of instances) in file order (*out, free() it).
// Returns the number of records (0 for an empty table, *out then a valid
// allocation of no records) or -1 with *out null and the message in errtext:
// "cantopen", "fileindex", "filesize", "nomem", "readerr".
int rtm_read_domain_ct(const char* app_dir, kusr** out, char* errtext, size_t errsize);

// The stamp of the table set a domain starts on: every table file (".ct",
// names beginning with '.' left out) of ct/ and of <domain>/ct/ under
// app_dir, each by name, file identity (device, inode), size and
// modification time, summed so that the order a folder lists them in plays
// no part. A run of the table generator puts each file it changes in place
// as a new file, so a start that takes the stamp before its first read and
// after its last knows whether it read one set. 0 when a look failed (no
// stamp: nothing can be told either way); a folder that is not there
// counts as one without tables.
uint64_t rtm_tables_stamp(const char* app_dir, const char* domain);

// Index of the first domain record named `name` (compared without regard to
// case), or -1 with "nouser" (formatted with the name) in errtext.
int rtm_find_domain(const kusr* domains, int count, const char* name, char* errtext,
                    size_t errsize);

// Reads the type table `name` (RTM_TYPE_CT or RTM_TYPE_CTO) under app_dir
// into a new zeroed array of kernel data-type records, one per table record,
// each at the index of its type number (*out, free() it): logical type,
// maximum tags, owning domain's name, kind and caller value size by the
// logical type, instance-local when the owning domain has more than one
// instance. Returns the number of types or -1 with *out null and the message
// in errtext: "cantopen", "fileindex", "filesize", "nomem", "readerr",
// "typenbr" (a type number not below the record count, or one given twice),
// "nouser" (the owning domain is not among `domains`), "noinst" (a domain of
// more than one instance owns a type and is the parent of another domain).
int rtm_read_type_ct(const char* app_dir, const char* name, const kusr* domains,
                     int ndomains, ktype** out, char* errtext, size_t errsize);

// The kernel data-type record of one type table record (area sizes and
// address zero; the instance-local flag from `local`).
void rtm_type_from_ct(ktype* out, const TypeCtRecord* rec, bool local);

// Appends ".EXE" to a program name whose last path component ('/' or '\')
// has no '.'. 0, or -1 when the result would not fit `size` bytes (the name
// is then unchanged).
int rtm_add_exe(char* program, size_t size);

// Global tags of the current domain: reads KXDOMAIN (at most 16 characters)
// and KXAPP (at most 128) through kx_getvar; -1 when either is unset. Sets
// every ids[k] to CT_TAG_NONE and returns global_tag_in_domain for them.
int kx_global_tag(uint32_t* ids, int count, const uint32_t* numbers);

// Looks numbers[0 .. count-1] up in <domain>/ct/global.ct (lower-cased)
// under app_dir, first table, 8-byte records, in file order: a record whose
// number equals numbers[k] for an id still unassigned (segment half 0xFFFF)
// fills ids[k], and the record is done. Ids already assigned are never
// overwritten, so the first record of a number wins. Returns the number of
// ids filled by this call, or -1 when the file cannot be opened or read
// (a record that cannot be read is no answer: the number may be in it), has
// no table, or its table is not of 8-byte records. errno then says why: the
// system's reason of a failed open or read (EIO for a read that failed or
// ran past the end of the file without one), EAGAIN for a table set a
// generator run is putting in place, EINVAL for a file that holds no table
// of global tags (or a bad argument).
int global_tag_in_domain(uint32_t* ids, int count, const uint32_t* numbers, const char* app_dir,
                         const char* domain);

// Sets every id to CT_TAG_NONE, then looks the numbers up in `domain`, its
// parent, the parent's parent and so on (ct/domain.ct, names compared
// without regard to case, leading blanks of a parent name skipped) until all
// are found, a domain is not in the table, a parent name is empty, or the
// chain comes back to a domain record already visited. Returns the number
// found (less than count when some are missing everywhere), or -1 when
// ct/domain.ct cannot be opened or its first table is not of 44-byte records.
int global_tag_in_domain_chain(uint32_t* ids, int count, const uint32_t* numbers,
                               const char* app_dir, const char* domain);
