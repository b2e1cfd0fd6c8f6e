// A folder held by one program at a time: an exclusive lock (flock) on the
// folder itself, which the kernel lets go when the holder ends, however it
// ends (also killed). The table generator's on-line run and the on-line
// manager hold an application's "ct" folder this way, so that one change of
// its tables is made or put in place at a time.
#pragma once

// Tries to hold `dir` without waiting: a descriptor (>= 0, close-on-exec;
// the lock lasts until it is closed or the process ends), or -1 with errno:
// EWOULDBLOCK when another process holds it, else why the folder could not
// be opened or locked.
int dir_lock_try(const char* dir);
