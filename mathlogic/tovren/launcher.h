// TOVREN, the launcher of a domain's compiled math-and-logic program.
//
//   register "tovren" -> status START 3 -> rounds of MXWAIT 1 on the mutex
//   "KXTOVREN_<app><domain>" (1000 ms each) -> built program present? ->
//   built on this installation? -> run copy missing or older: TOVRENCOPY 1, copy -> release the mutex ->
//   leave the kernel -> start the run copy (not waited for) -> exit 0
//
// The run copy then registers as "tovren" itself. The build driver may
// rebuild the built program c<domain>.exe at any time: the launcher only
// ever runs its copy c<domain>1.exe. A built program whose record of the
// installation it was built on (c<domain>.exe.installation, written by the
// build driver) is missing or names another installation or layout is
// refused by name with the remedy ("run logicloom, logickiln"), status 2.
// Every failure shows the key's text in the message tag and 0 in the status
// tag (2 for that refusal), switches the control tag off, leaves the kernel
// and exits 1.
#pragma once

#include <stddef.h>

// Results of tovren_copy.
enum TovCopyRc : int {
  TOVCOPY_OK = 0,
  TOVCOPY_SOURCE = 1,  // the source cannot be opened or is no plain file
  TOVCOPY_DEST = 2,    // the destination is a directory
  TOVCOPY_IO = 3,      // writing, syncing or renaming failed
};

// Copies the plain file `src` over `dst`: a temporary file in dst's folder
// (common/base/atomicfile) is written in full, given mode 0755 and src's
// modification time, synced, then renamed over dst, and the folder synced.
// A running old dst is replaced; on any failure dst stays as it was and the
// temporary file is removed.
int tovren_copy(const char* src, const char* dst);

// Removes the temporary files of `dst` that copies killed midway left
// (common/base/atomicfile's sweep): the number removed, -1 when the folder
// cannot be read.
int tovren_sweep(const char* dst);

// True when `dst` is missing or older than `src` (nanosecond times), and
// when either cannot be looked at: a failed look is never "up to date".
bool tovren_copy_needed(const char* src, const char* dst);

// The whole launcher; the process's exit code.
int tovren_main(void);
