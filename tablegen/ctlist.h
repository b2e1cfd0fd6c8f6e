// The build list of a generator run and the dependency list check.
//
// The build list holds the table file names to generate, in the order they
// were added, each name once (compared without regard to case).
//
// The dependency list "tabmill/ctlist" (found along the search root, else
// under the installation root) names, per line, a table file, a ':' and the
// configuration database tables it is made from. A table file is out of date
// when a source table's data file is as new as its generated "ct/<name>.ct"
// or newer; times are compared to the nanosecond. A source table's data file
// is the one the database catalogue names for it (a long table name is
// stored under a shorter file name), under the application directory.
//
// Failures of the check (step failures, service.h): a dependency list that
// cannot be opened, a catalogue lookup that fails, and a source table that
// the catalogue names but whose data file is gone. A table the catalogue
// does not know does not exist and never makes its table file out of date.
//
// Invariants: "object" and "type" are never put on the list by a check;
// "type" is added last whenever a check found anything out of date or was
// forced, because the tag allocator changes TYPE while the others are written.
#pragma once

#include <ctime>

// Appends a copy of the name unless an equal one (case ignored) is there.
// Ends the run with "NOMEMORY" ("add_ct") when memory runs out.
void add_ct(const char* name);
int build_count();
const char* build_name(int i);
void build_list_free();

// Every line of the list; forced (-R): every table file counts as older than
// its sources. 1 when something was out of date, else 0.
int ctlist_check(const char* app_dir, int forced);
// The first line of the name (cut at its first '.'; same case); -D.
int ctlist_one(const char* name, const char* app_dir, int forced);

// The table files that rows of the configuration database need whatever
// the list says, each read by a program of the system: the data point
// logger's log jobs (valscribe, for a row of LOGTAG or LOGJOB). Checked
// after ctlist_check: one that the list left off the build list though it
// is out of date by the tables it is made from (as the guide's line names
// them; forced, -R: always), while its tables hold rows, is named with the
// list's file and fails the check (a step failure), so that the run ends 1
// and puts back what it changed rather than end 0 with the program's table
// missing or stale. The count of those named (a failed read of a table,
// reported, counts too).
int ctlist_required(const char* app_dir, int forced);

// The modification time of a file named in the system's own terms (through
// the path resolver); 0, or -1 when it does not exist.
int tg_file_time(const char* text, timespec* out);

// The name of a source table's data file (in the system's own terms),
// found through the catalogue of the configuration database (open
// connection). 0, or -1 when the table does not exist or the name does not
// fit.
int ctlist_data_path(const char* app_dir, const char* table, char* full, size_t size);

// The modification time of a source table's data file, found through the
// catalogue of the configuration database (open connection). 0, or -1 when
// the table or its file does not exist.
int ctlist_data_time(const char* app_dir, const char* table, timespec* out);

// Makes the generated file of a table file newer than every source table of
// its line, so that a run that changed a source while writing the file does
// not find it out of date again when both got the same file-system tick.
// 0 (also when there is no such file), or -1 when the file, the list or a
// time could not be read or set.
int ctlist_stamp(const char* table_file, const char* app_dir);
