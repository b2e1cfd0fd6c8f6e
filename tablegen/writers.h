// The record writers: a table definition's rows are read from the
// configuration database, split over the domains' outputs and written as
// configuration tables (index entry, header block, records) into one table
// file per domain.
//
// Invariants:
// - Every domain output that a table file opens stays open until
//   close_outputs; a definition's table is added to an output once.
// - The application-level output (the last entry) always gets a file.
// - A fatal end while outputs are open discards them: no half-written file
//   and no temporary file is left.
#pragma once

#include <cstdint>

#include "common/ct/ct.h"
#include "tablegen/tmgdef.h"

// A domain's output folder: any that a full file name of the container
// can hold (the table file's name follows it).
constexpr int CT_DIR_MAX = static_cast<int>(CT_PATH_MAX) - 16;

enum OutputState { OUT_CLOSED = 0, OUT_OPEN = 1, OUT_HAS_TABLE = 2 };

struct DomainOutput {
  CtFile ct;
  int32_t state;  // OutputState
  int32_t written;  // opened for the table file being written
  char directory[CT_DIR_MAX + 1];
};

// The output directory of a domain ("" or null: the application level):
// <app>/<domain>/ct, lower case. 0, or -1 when it does not fit.
int make_ctpath(DomainOutput* out, const char* app_dir, const char* domain);

// The outputs of the run, one per domain list entry in the same order (the
// last one the application level), and the table file being written.
void tg_set_outputs(DomainOutput* outputs, int count);

// Removes from the output directories the temporary files that a run
// killed before it put a file in place left behind: those of table files
// (".<name>.ct.<8 characters>", ".<name>.cto.<8 characters>") and of the
// tag check's fingerprint (".tagcheck.sum.<8 characters>"). A file that a
// running generator (or any live process) still writes is held by its
// writer's lock and stays (afile_sweep, common/base/atomicfile.h). The
// number removed.
int tg_sweep_temps(const DomainOutput* outputs, int count);
void tg_begin_file(const char* table_file);

int proc_table(TableDef* def);
void end_table();
void close_outputs();
// Selects the output of a domain for the definition; 1 selected, 0 not.
int select_output(TableDef* def, const char* domain);

// One table file: its script read and every definition written into the
// outputs (the extension "ct", or with online "cto" unless the script says
// NO_ONLINE_EXT). The new files replace the old ones only when the whole
// file was written without a step failure (service.h); only then are the
// old files of the domains that got nothing this time deleted. A file equal
// to the one in place is left as it stands; an on-line file equal to the
// domain's active ".ct" is not written, and a pending ".cto" of it goes
// (the next on-line change has nothing of it to install). 0 written,
// -1 no script, -2 abandoned (a stray token), -3 failed (nothing changed;
// the failures were reported).
int tg_table_file(const char* name, int online, int report_missing);
