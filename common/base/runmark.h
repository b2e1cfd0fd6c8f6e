// The marker of a run in progress: a program that puts many files in place
// (the table generator: a run's table files, and the configuration
// database it writes as it goes) makes readers find the whole old set or
// the whole new set, and the next run undo one that was cut short.
//
// The run begins by creating the journal <folder>/<name> in its first
// folder and an empty marker of the same name in every other folder whose
// files it changes, each synced with its folder, before it changes any of
// them. Each marker gets its name with its lock already taken (an unnamed
// file of the folder is locked, then linked under the name), so that no
// reader ever finds a new marker without its lock. The run ends, once
// every file is final (all new, or all put back), by removing the markers
// (the journal last), each removal synced with its folder. A reader (common/ct's ct_open) that finds a marker beside the file
// it opens refuses it: the set there is being put in place, or a run was cut
// short (killed, or the machine lost power) and the set may be mixed.
//
// The journal holds, appended and synced before the change it describes:
//   'M' a folder given a marker;
//   'F' a file about to be put in place or removed: its name and the
//       temporary name its old file was kept under (none: it had none);
//   'T' a file whose times are about to change: the times it had;
//   'D' a file about to be written in place (a database table): its whole
//       content, whether it existed, and its modification time.
// Each record: kind (1 byte), u32 payload length, payload, u64 sum of
// kind, length and payload (words in four lanes, see runmark.cpp; all
// little-endian). A journal of an earlier build, whose records end in the
// byte-wise FNV-1a of kind and payload, reads the same. A record cut short
// by a kill or a power cut, and everything after it, is no record: its
// change never began.
//
// runmark_recover, run by the next run before anything else, undoes the
// records newest first (kept files renamed back, new files removed, times
// and contents put back), removes the markers and the journal last, and
// syncs every folder it changed. The journal's writer holds a lock on it
// (an open-file-description lock) for its whole run: a journal whose lock is
// held belongs to a live run and is not touched. A lock taken or looked at
// tells of a marker only while its path still names the file opened (a run
// that ends removes its markers, then lets their locks go): the recovery
// and a reader check that it does after the lock, and open the path again
// when it does not.
//
// Return codes: 0 success, -1 failure (errno). One run per process at a
// time; not for use by several threads at once.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

// The marker of a run that puts ".ct" files in place, and of one that puts
// ".cto" files (the tables of an on-line change) in place.
constexpr char RUNMARK_TABLES[] = "tabmill.run";
constexpr char RUNMARK_CHANGE[] = "tabmill.cto.run";

// Creates the journal `name` in `folder` (there must be none) with its lock
// taken and gives `folder` its record. 0, or -1 (errno; nothing is left).
int runmark_begin(const char* folder, const char* name);
// Gives another folder of the run a marker (after its record). A folder
// that does not exist is skipped: 0. -1 (errno) on failure.
int runmark_add_folder(const char* folder);
// Whether this process has a run begun (its own files are no cut set).
bool runmark_active();
// The records of the changes (see above), each synced before it returns 0.
// Without a run begun they do nothing and return 0.
int runmark_note_file(const char* target, const char* kept);
int runmark_note_times(const char* target, const struct timespec times[2]);
int runmark_note_image(const char* target, const void* bytes, size_t size, bool existed,
                       struct timespec mtime);
// Ends the run: the markers go, the journal last, each folder synced. 0, or
// -1 (errno) when one could not be removed: it and the ones before it stay
// the run's (a later call tries again; the process's end leaves them, and
// readers refuse the set until the next run undoes it).
int runmark_end();
// Lets the run go without removing anything (the process ends with the set
// marked: the next run undoes it).
void runmark_abandon();

enum : int {
  RUNMARK_NONE = 0,     // no journal: nothing to undo
  RUNMARK_UNDONE = 1,   // a cut run was undone
  RUNMARK_FAILED = -1,  // the journal could not be read or undone (errno); it stays
  RUNMARK_BUSY = -2,    // a live run holds the journal
};
// Undoes the run whose journal `name` is in `folder`, if one was cut short.
// Every file the journal names must lie inside folder `root` (the
// application's folder; no "." or ".." parts), the kept files beside their
// targets: a journal that names another file is refused whole (FAILED,
// EPERM) and nothing is undone, so that a file planted in the folder cannot
// make the next run write or remove files elsewhere. So is one whose paths
// reach a file through a symbolic link below `root` (FAILED, ELOOP): each
// part of each path is looked at without following it.
int runmark_recover(const char* folder, const char* name, const char* root);
// The path for which the last runmark_recover refused its journal (a file
// outside the root, or the link on the way to one); "" when none was.
const char* runmark_refused();

enum : int {
  RUNMARK_CLEAR = 0,  // no marker
  RUNMARK_CUT = 1,    // a marker nobody holds: a run was cut short
  RUNMARK_LIVE = 2,   // a live run is putting the files in place
  RUNMARK_UNSEEN = 3, // the marker could not be looked at (errno): no answer
};
// What a reader finds in `folder` for marker `name`.
int runmark_look(const char* folder, const char* name);

// Parses journal bytes: calls `fn` for each whole record in order, stops at
// the first that is cut short or damaged (or when `fn` returns non-zero).
// The number of bytes of whole records read.
// Whether a record's fields read whole and every path lies inside `root`
// (see runmark_recover).
bool runmark_record_ok(char kind, const uint8_t* payload, size_t len, const char* root);
typedef int (*RunmarkRecordFn)(char kind, const uint8_t* payload, size_t len, void* arg);
size_t runmark_parse(const uint8_t* data, size_t len, RunmarkRecordFn fn, void* arg);
