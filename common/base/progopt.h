// The start of every program of the installation: where the installation
// is, and the options that every program answers the same way.
//
// - The installation root is KXHOME; when KXHOME is unset or empty, it is
//   the folder above the program's own bin/ folder (read from
//   /proc/self/exe), put into KXHOME so that the message files are found
//   and every program started later sees the same root.
// - "--help" as the only argument prints the usage on standard output and
//   ends the program with exit code 0; "--version" prints
//   "<name> (Tavolan) <version>" and ends it with exit code 0. With other
//   arguments beside them they are left to the program's own rules.
// - An option the program does not know, or one that lacks its value,
//   prints a line naming the option and then the usage on standard error,
//   and ends the program with exit code 2 (or the code its own rules give).
//
// C linkage: the C sample programs use it too.
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Prints a program's usage on a stream.
typedef void (*KxUsagePrinter)(FILE* to);

// What the shared answers need of a program: its name and its usage, as a
// text (`usage`) or printed by a function (`print_usage`, used when the text
// is null). Both may be null: no usage is printed then.
typedef struct KxProg {
  const char* name;
  const char* usage;
  KxUsagePrinter print_usage;
} KxProg;

// The system's version, e.g. "6.96".
const char* kx_version(void);

// The installation root: KXHOME when set and not empty; else the folder
// above the folder of the running program when that folder is called
// "bin", which is then put into KXHOME. Null when neither gives a root.
const char* kx_home_find(void);

// Finds the installation root, then answers "--help" and "--version" given
// as the only argument (and ends the program).
void kx_prog_start(const KxProg* prog, int argc, char** argv);

// Prints the program's usage on `to`.
void kx_prog_usage(const KxProg* prog, FILE* to);

// "<name>: unknown option <option>" and the usage on standard error, then
// exit(code).
#ifdef __cplusplus
[[noreturn]]
#endif
void kx_prog_bad_option(const KxProg* prog, const char* option, int code);

// "<name>: option <option> needs a value" and the usage on standard error,
// then exit(code).
#ifdef __cplusplus
[[noreturn]]
#endif
void kx_prog_missing_value(const KxProg* prog, const char* option, int code);

// For programs whose rules ignore an unknown option: one line on standard
// error, "<name>: unknown option <option> ignored"; the run goes on.
void kx_prog_ignored_option(const KxProg* prog, const char* option);

// The deepest application folder (characters of its full path, without a
// trailing '/') that the programs which take KXAPP accept: the table
// generator's, whose deepest path is <folder>/<domain of 15>/drw.
#define KX_APP_FOLDER_MAX 235
// The deepest installation folder (KXHOME, -P) they accept: room is left
// for the longest path each makes below it.
#define KX_HOME_FOLDER_MAX 400

// Whether `folder` (made absolute against the current folder, trailing
// '/' dropped) has more than `limit` characters: 1 with the line
// "<name>: the <what> folder <full path> has <n> characters: <name> takes
// at most <limit>" in `text` (no newline; cut to `size`), or on standard
// error when `text` is null; 0 when it fits.
int kx_folder_too_deep(const char* name, const char* what, const char* folder, size_t limit, char* text,
                       size_t size);

// The exit code of a bad command line.
#define KX_EXIT_USAGE 2

#ifdef __cplusplus
}
#endif
