// LOGICKILN, the math-and-logic build driver: compiles the C sources that
// LOGICLOOM wrote into a domain's build folder ({KXAPP}/<domain>/tovren) and
// links them with the run-time library into the domain's program, by the
// keyword assignments of two make files ("tovren.mak" of the installation,
// then the domain's), redoing only what is stale.
//
//   kiln_options -> kiln_read_procs -> kiln_read_make (both files)
//     -> chdir(build folder) -> kiln_object_list -> kiln_compile_all
//     -> kiln_link_if_stale [-> kiln_write_response, LINK @tovren.lnk]
//     -> chdir(back)
//
// Installation: a program is built against one installation (its run-time
// library, found by its path; the kernel's layout of its build). The run
// records that installation's identity beside the program it links, and a
// program whose record differs from the installation of this run (an
// upgrade, a move) or that has none is built again whole.
//
// Staleness: file modification times compared at full resolution; "newer"
// is strictly later. A file that cannot be looked at (any failure but "no
// such file") fails the run by name, or, for an output, counts as missing.
// Before its first compile or link a run puts the marker
// ".logickiln-unfinished" in the build folder and removes it when all
// went well: a run that finds it cannot tell what the unfinished run left
// (a partial object, a partial program) and builds everything again. Every
// object and program the run made, and their folders, are synced before the
// marker goes, so that a power cut after a run that went well leaves them
// whole (or the marker, and the next run builds everything again). A
// run also sweeps the temporary files of killed runs from the folder. An object is compiled when it is missing, older than
// its source, or older than the build folder's "glvars.h" (every generated
// file includes it, so a global that changed type must not leave objects of
// the old layout). The program is linked when an input is newer than the
// target, or anything was compiled.
//
// Processes: the compiler and the linker start from argument vectors through
// the program runner, never through a shell: CC and CFLAGS (and LINK) are cut
// into arguments by the command-line rules and the source is one more
// argument. There is no command-interpreter fallback.
//
// Invariants: every text that a make file, a configuration table or the
// environment brings in lives in an allocation of its own size (no fixed
// buffer is overrun, none cuts a value); the error text is bounded
// (KILN_ERRTEXT_SIZE) and always terminated. Single-threaded; all state is
// in the KilnRun record.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

struct PtrList;

// ---- growable text ---------------------------------------------------------

struct KilnText {
  char* p;     // always terminated when not null
  size_t len;
  size_t cap;
};

// Appends n bytes of s (NUL-terminated afterwards). 0, or -1 when memory is
// short (the text is unchanged then).
int kt_append_n(KilnText* t, const char* s, size_t n);
int kt_append(KilnText* t, const char* s);
void kt_free(KilnText* t);
// The text, "" when nothing was appended.
const char* kt_str(const KilnText* t);

// ---- results -----------------------------------------------------------------

enum KilnRc : int {
  KILN_OK = 0,
  KILN_FAIL = 1,     // the error text says why
  KILN_NOMEM = 2,    // memory ran out ("NOMEMORY")
  KILN_MISSING = 3,  // compile_if_stale: the source does not exist
};

constexpr size_t KILN_ERRTEXT_SIZE = 1025;  // 1024 characters and the NUL

// ---- the make table ----------------------------------------------------------

enum KilnKw : int {
  KW_CC = 0,
  KW_CFLAGS = 1,
  KW_SRCSUFFIX = 2,
  KW_DEFFILE = 3,
  KW_TOVRENLIBS = 4,
  KW_TOVRENLKOBJS = 5,
  KW_TOVRENOBJS = 6,
  KW_USERLIBS = 7,
  KW_USERLKOBJS = 8,
  KW_USEROBJS = 9,
  KW_LKFLAGS = 10,
  KW_LINK = 11,
  KW_OBJSUFFIX = 12,
  KW_TARGET = 13,
  KW_COUNT = 14,
};

// Keyword names, by id.
extern const char* const kKilnKeywords[KW_COUNT];

// One value per keyword (null: not given); a later assignment replaces an
// earlier one. The values are allocations of the table.
struct KilnMake {
  char* value[KW_COUNT];
};

// Longest physical make-file line, in characters.
constexpr size_t KILN_LINE_MAX = 2047;

void kiln_make_free(KilnMake* mk);

// Reads the assignments of a make file from `in` into mk; `name` is the
// file's name for messages. KILN_OK, KILN_NOMEM, or KILN_FAIL with the
// error text "<name> (<line>):  <message>" ("LINELEN", "UNK_KW" with the
// keyword, "NOKWSEP") in err (KILN_ERRTEXT_SIZE bytes).
int kiln_read_make_stream(KilnMake* mk, FILE* in, const char* name, char* err);
// Opens and reads one make file (a path text, through the resolver); a file
// that cannot be opened fails with "NOMPP".
int kiln_read_make_file(KilnMake* mk, const char* path, char* err);
// Replaces every {NAME} of value by the environment variable NAME (nothing
// when unset); an unmatched "{" ends the value. The result is a new
// allocation (null when memory is short).
char* kiln_expand_env(const char* value);
// The last missing required keyword of the checked order CC, CFLAGS,
// TOVRENLKOBJS, TOVRENOBJS, LINK, TARGET, SRCSUFFIX, OBJSUFFIX; -1 when all
// are given.
int kiln_missing_keyword(const KilnMake* mk);

// ---- items of make values ------------------------------------------------------

struct KilnItem {
  int kw;      // KilnKw of the value the item comes from
  char* text;  // the item (allocation of the item)
};

// Splits a make value into items and appends them (tagged kw) to `list`
// (KILN_FAIL, errno set, when a pattern's folder cannot be read):
// white space separates; an item that begins with a double quote runs to
// the next double quote followed by white space or the end and loses its
// quotes (an unclosed quote runs to the end of the value); an item holding
// "*" is a pattern: its extension becomes "." + srcsuffix and every matching
// file of folder `dir` (through the resolver, in name order) becomes an item,
// its name without the extension. KILN_OK or KILN_NOMEM.
int kiln_expand_items(PtrList* list, const char* value, int kw, const char* srcsuffix, const char* dir);
void kiln_item_free(void* item);

// ---- procedures ------------------------------------------------------------------

struct KilnProc {
  char name[19];  // lower case, 1 to 18 letters, digits or "_"
  int kind;       // 1 called by name at run time, 2 compiled only
  bool dropped;   // kind 1 without a source: left out of the link
};

// Reads the procedure list (ML records of kind 1 or 2 of the first table of
// type 2, names lower-cased, without duplicates, in table order) of the
// configuration table file `ct_path` into `list` (KilnProc items).
// KILN_OK, KILN_NOMEM or KILN_FAIL with the message in err ("NOCT",
// "CTINDEX", "PELDAPMISS", "CTHEADER", "CTSIZE", "BADPROCNAME").
int kiln_read_procs(PtrList* list, const char* ct_path, char* err);
// True for a name of 1 to 18 letters, digits or "_".
bool kiln_proc_name_ok(const char* name);

// ---- a run ---------------------------------------------------------------------

struct KilnRun {
  // settings
  char* app_dir;    // absolute
  char* home_dir;   // absolute
  char domain[17];  // lower case
  int verbose;
  bool rebuild;     // -C
  bool show_only;   // -I
  // state
  KilnMake make;
  PtrList* procs;    // KilnProc
  PtrList* objects;  // KilnItem, in the order of the object list
  timespec target_time;  // {0, 0} when the target is absent
  timespec glvars_time;  // {0, 0} when the build folder has no glvars.h
  bool relink;
  bool marked;  // the run's marker is in place (see kiln_build.cpp)
  KilnText made;  // what this run compiled or linked, resolved, one a line
  char* instid;   // the installation's identity (instid.h), once looked at
  char err[KILN_ERRTEXT_SIZE];
};

void kiln_run_init(KilnRun* r);
void kiln_run_free(KilnRun* r);

// Prints through standard output (and flushes), as the program does.
void kiln_print(const char* text);
// Fills message `key` into a bounded buffer and prints it.
void kiln_print_msg(const char* key, const char* a1 = nullptr, const char* a2 = nullptr);

// The object list of the make values, in the order TOVRENLKOBJS, TOVRENOBJS,
// DEFFILE, USEROBJS, USERLKOBJS, USERLIBS, TOVRENLIBS, patterns matched in
// the current folder (the build folder).
int kiln_object_list(KilnRun* r);
// Compiles what is stale: every procedure, then every TOVRENOBJS and
// USEROBJS item. KILN_OK, or KILN_FAIL / KILN_NOMEM with the error text.
int kiln_compile_all(KilnRun* r);
// Decides the link and links when needed. KILN_OK or a failure.
int kiln_link_if_stale(KilnRun* r);
// In the build folder, before anything is decided: sweeps what killed
// runs left and, when an unfinished run's marker is there, makes the run
// build everything. KILN_OK or KILN_FAIL (a failed look, named).
int kiln_sweep_and_check(KilnRun* r);
// After a run that went well: what it made is synced, then the marker
// goes. KILN_OK or KILN_FAIL.
int kiln_finish(KilnRun* r);
// The installation the program was built on (its record beside the
// program, "<TARGET>.installation", see instid.h) against the one this run
// builds on: a program there whose record differs or is missing is built
// again whole, said with how it differs. A record that cannot be read, or an
// installation whose identity cannot be made, fails the run by name.
// KILN_OK, KILN_FAIL or KILN_NOMEM.
int kiln_check_installation(KilnRun* r);
// The response file text for the current state (see kiln_build.cpp).
int kiln_response_text(KilnRun* r, KilnText* out);

// The whole program: options from argv, environment, build. The exit code.
int kiln_main(int argc, char** argv);
