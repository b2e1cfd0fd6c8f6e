// Atomic file replacement: a file is never written in place. The new content
// goes into a temporary file in the target's own folder, which is flushed to
// disk and then renamed over the target in one step; the folder is synced so
// that the rename survives a crash. A reader sees the old file or the new
// one, never a mixture, and a failure at any point leaves the old file as it
// was and removes the temporary file.
//
// Two forms:
//   - afile_replace(): the whole content is in one buffer;
//   - afile_begin() / afile_commit() / afile_abort() over an AtomicFile
//     record, for writers that produce the content piece by piece through
//     the descriptor (af.fd: write, pwrite, even read back) or through a
//     stream (afile_stream()).
//       AtomicFile af;
//       if (afile_begin(&af, "/data/t.ct", AFILE_MODE_TARGET) != AFILE_OK) ...
//       if (io_write_full(af.fd, buf, n) != IO_OK) { afile_abort(&af); ... }
//       if (afile_commit(&af, 0) != AFILE_OK) ...   // record already cleaned up
//
// Paths are Linux paths as open() takes them (resolve system path texts
// first). The temporary file is ".<name>.kx-<check>.<8 random characters>"
// beside the target, created with O_EXCL and O_CLOEXEC; <check> is four
// characters that follow from <name> and the random ones, so that no name a
// user chooses passes for one. Its writer holds a lock on it (an
// open-file-description lock) from afile_begin until the temporary name is
// gone (renamed or removed): a process killed midway leaves the file behind,
// and afile_sweep removes such a file once its lock can be taken, that is
// once no live process writes it, whatever the file's permissions.
//
// Return codes (AfileRc): 0 success; negative: a failure, and errno holds
// the cause of the step that failed (the clean-up after it keeps errno).
//
// Invariants:
//   - after afile_begin succeeds the record is pending (af.temp names the
//     temporary file) until afile_commit or afile_abort ends it; afile_commit
//     ends it whatever it returns, so no abort is needed after a commit;
//   - afile_abort is harmless on a record that is not pending;
//   - the target is changed only by the final rename (or link) of a commit
//     that then returns AFILE_OK.
//
// Thread-safety: no shared state but a counter for temporary names; records
// used by different threads at once do not disturb each other, a record
// belongs to one thread at a time. Two writers replacing one target at once
// both succeed and the last rename wins: callers serialize writers of a file.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <time.h>

enum AfileRc : int {
  AFILE_OK = 0,
  AFILE_EARG = -1,     // null or empty argument, a mode or flag out of range,
                       // a record not pending (EINVAL), a target text too long
                       // (ENAMETOOLONG)
  AFILE_ECREATE = -2,  // the temporary file cannot be made (folder missing,
                       // not writable, ...)
  AFILE_EWRITE = -3,   // writing, flushing or closing the new content failed
  AFILE_ESYNC = -4,    // the new content could not be synced to disk
  AFILE_EPLACE = -5,   // the temporary file cannot take the target's place
                       // (EEXIST: AFILE_NO_REPLACE and the target exists)
};

// Size of the path fields (NUL included).
constexpr size_t AFILE_PATH_SIZE = 4096;

// Mode argument: the target's permission bits when it exists, else 0666
// limited by the umask. Any other mode (0 .. 07777) is taken as open() takes
// it: limited by the umask.
constexpr int AFILE_MODE_TARGET = -1;

// Flags of afile_commit (and, AFILE_NO_REPLACE only, of afile_replace).
enum : unsigned {
  // Only create: fail with AFILE_EPLACE / EEXIST when the target exists (a
  // file made meanwhile by someone else is kept). Done with link(), so the
  // folder's file system must support hard links.
  AFILE_NO_REPLACE = 1u,
  // After success af.fd (and af.stream) stay open on the new target and
  // belong to the caller, who closes them.
  AFILE_KEEP_FD = 2u,
};

struct AtomicFile {
  int fd;        // the temporary file, open for reading and writing; -1 when none
  int lock_fd;   // holds the writer's lock on the temporary file; -1 when none
  FILE* stream;  // the stream of afile_stream over fd, or null
  char target[AFILE_PATH_SIZE];
  char temp[AFILE_PATH_SIZE];  // empty when the record is not pending
};

// Creates the temporary file for `target` with `mode` (see AFILE_MODE_TARGET).
// On failure the record is not pending and nothing is left on disk.
AfileRc afile_begin(AtomicFile* af, const char* target, int mode);
// A stream over the temporary file (made on the first call, then the same
// one); null when the record is not pending or memory is short. The record
// owns it: commit and abort close it unless AFILE_KEEP_FD hands it over.
FILE* afile_stream(AtomicFile* af);
// Flushes the stream, syncs and closes the temporary file, renames it over
// the target (with AFILE_NO_REPLACE: links it, when no target exists) and
// syncs the folder. A folder whose file system refuses to sync folders
// (EINVAL) does not fail the commit; any other failure of the folder's sync
// does (AFILE_ESYNC), and the old target is put back first: the rename
// might not last. On failure the temporary file is removed and the target
// is as it was (under a change set, the set's undo puts it back).
AfileRc afile_commit(AtomicFile* af, unsigned flags);
// Closes and removes the temporary file of a pending record.
void afile_abort(AtomicFile* af);

// The whole cycle for content in one buffer: begin, write `len` bytes of
// `data`, commit with `flags` (0 or AFILE_NO_REPLACE).
AfileRc afile_replace(const char* target, const void* data, size_t len, int mode,
                      unsigned flags);

// Removes the temporary files in folder `dir` that writers killed midway
// left: the names that afile_begin makes (".<name>.kx-<check>.<8
// characters of [0-9A-Za-z]>" with the check that fits <name> and the 8
// characters) whose <name> `ours` accepts (it is given <name>), that are
// regular files and whose writer's lock this process can take (no live
// process writes them; a stopped writer keeps its lock). The file need only
// be readable (or only writable) for this process: the owner of a read-only
// target removes its leftover too. The number removed; 0 when there is no
// such folder, -1 (errno) when it cannot be read.
int afile_sweep(const char* dir, bool (*ours)(const char* name, void* arg), void* arg);

// ---- changes undone together ------------------------------------------------
// A program whose run changes many files and must leave every one of them
// as it was when any step of the run fails (a generator's whole output)
// opens a change set. From afile_changes_open to afile_changes_close,
// every commit of the process (and afile_remove) first keeps the target's
// old file under a temporary name beside it (a hard link; nothing when
// there was no target), once per target: the first change keeps the file
// as the run found it. Files the run reads meanwhile are the new ones.
//   AfileChanges set;
//   afile_changes_open(&set);
//   ... commits, afile_remove ...
//   if (failed) afile_changes_undo(&set);   // every target as it was
//   afile_changes_close(&set);              // the kept names go
// The set is the process's (one at a time, as the temporary names' counter
// is): the writers of a run are many modules that commit on their own. A
// run killed midway leaves the kept names, which afile_sweep takes as any
// writer's leftover; the new files stay then.
struct AfileChange {
  char* target;
  char* kept;  // the old file's temporary name; null when there was none
  // A change of the target's times alone (afile_keep_time): the times to
  // put back; the file itself stays.
  bool times_only;
  struct timespec times[2];  // access, modification
};

struct AfileChanges {
  AfileChange* items;  // one per target, in the order first changed
  int count;
  int room;
};

// Makes `set` (empty) the process's change set; AFILE_EARG when another is
// open.
AfileRc afile_changes_open(AfileChanges* set);
// Puts every target of the set back as it was before the set's first
// change of it, newest first (a kept file renamed back, a new one
// removed), and syncs their folders. The number of targets that could not
// be put back (errno: the cause of the last); the set stays open and empty.
int afile_changes_undo(AfileChanges* set);
// Removes the kept names, forgets the changes and closes the set.
void afile_changes_close(AfileChanges* set);
// Whether the process has a change set open.
bool afile_changes_active();
// Before a change of a file's times alone (a stamp): under a change set the
// times it has now are kept for the set's undo, unless the set changed the
// file already (its undo puts the old file back, times and all). AFILE_OK
// also without a set; AFILE_EPLACE (errno) when the file cannot be looked
// at.
AfileRc afile_keep_time(const char* target);

// Removes a file: under a change set it is kept (renamed to a temporary
// name) for the set's undo; otherwise unlinked. The folder is synced.
// AFILE_OK also when there was no such file; AFILE_EPLACE (errno) when it
// could not be removed, AFILE_ESYNC when the folder could not be synced.
AfileRc afile_remove(const char* target);

// Puts a complete file that was prepared beside the target (for example a
// new configuration table written as "<name>.cto") in the target's place:
// syncs it, renames it over the target in one step and syncs the folder, so
// a reader finds the old file or the new one and the change survives a
// crash. Both paths must lie in one folder. AFILE_EARG for a null or empty
// path; AFILE_ESYNC when the prepared file cannot be opened or synced;
// AFILE_EPLACE when the rename fails (errno tells why: a caller may retry a
// busy target). The prepared file is left as it was on failure.
AfileRc afile_install(const char* prepared, const char* target);
