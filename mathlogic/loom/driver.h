// LOGICLOOM, the translator driver: options, the configuration tables it
// reads, the up-to-date rules and the order of work.
//
// Up-to-date decisions compare modification times at full resolution. The
// configuration time is the newer of the application's and the domain's
// pelda.ct, so a changed tag table alone rebuilds everything. The output
// folder DOMAIN/tovren is created when there is something to write.
#pragma once

#include <time.h>

#include "mathlogic/lang/loom.h"

struct LoomRun {
  LoomCtx* ctx;
  char app[512];
  char home[512];
  char domain[128];
  char single[128];  // -I
  int verbosity;
  int rebuild;       // -C, or set by the up-to-date check
  int stale;
  int syntax_errors; // sources with reported errors (exit code 1)
  struct timespec cfgtime;
  char outdir[600];  // system path texts
  char srcdir[600];
  char** processed;  // full paths of the sources translated in this run
  int nprocessed;
  int tag_lists;     // T
};

// The program: start-up, keyword file, check, run. Returns the exit code;
// a fatal condition has printed its one line.
int loom_main(int argc, char** argv);

// The steps, for tests. loom_startup returns 0, 1 to end with exit code 0
// (usage), or -1 after a fatal condition (recorded in run->ctx).
int loom_startup(LoomRun* run, int argc, char** argv);
int loom_check_stale(LoomRun* run);
int loom_run(LoomRun* run);
void loom_run_free(LoomRun* run);
