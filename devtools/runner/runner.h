// The program runner: starts another program as a separate process, from a
// path record or an argument vector, and optionally waits for its end.
//
// Every start goes through the platform's kxos_spawn: an argument vector,
// never a shell. argv[0] is the program's path text; the argument text of
// run_program and start_program is cut into arguments by rtm_split_cmdline's
// rules (blanks separate, double quotes group, also inside an argument), and
// run_program_v takes the vector as it is, so an argument with blanks stays
// one. The child inherits the environment and the current folder.
//
// Start flags (bits):
//   RUN_NO_WAIT     1    return at once. run_program leaves the child to
//                        itself: it is started through a short-lived
//                        intermediate, so it is never the caller's child and
//                        nobody has to reap it. start_program hands back a
//                        record to wait for.
//   RUN_NEW_CONSOLE 2    the child leads a new session (no controlling
//                        terminal: an interrupt typed for the caller does not
//                        reach it).
//   RUN_DETACHED    4    the same; start_program always detaches.
//   RUN_INHERIT     0x10 descriptors without close-on-exec reach the child;
//                        without it only descriptors 0-2 do, whatever else
//                        the caller holds open.
//
// A program that cannot be executed (missing, not executable, not a program)
// fails the call itself: -1, or no record, at once. Standard output is
// flushed before every start, so a child's output follows what the caller
// printed before it.
//
// A program text without '/' is looked up in PATH; any other text goes
// through the path resolver (backslashes, drive letters, any case).
//
// No state is kept between calls; a RunProc belongs to the caller until
// wait_program frees it.
#pragma once

#include <stdint.h>
#include <sys/types.h>

struct PathObj;

enum : int {
  RUN_NO_WAIT = 0x01,
  RUN_NEW_CONSOLE = 0x02,
  RUN_DETACHED = 0x04,
  RUN_INHERIT = 0x10,
};

// Time-out of wait_program that never runs out.
constexpr uint32_t RUN_WAIT_FOREVER = 0xFFFFFFFFu;

// Results of wait_program.
enum RunWaitRc : int {
  RUN_ENDED = 0,    // the process ended; the record is freed
  RUN_TIMEOUT = 1,  // still running; the record stays usable
  RUN_ERROR = 2,    // no record, or the wait failed; the record is freed
};

// A started process (start_program with RUN_NO_WAIT).
struct RunProc {
  pid_t pid;  // process id
  int pidfd;  // process handle for time-out waits (-1 when the system has none)
};

// Exit code of a process that a signal ended.
constexpr int RUN_SIGNALLED = -1;

// Starts the program with the argument text. 0 when it started (and, without
// RUN_NO_WAIT, ended), -1 when it could not be started. With a waiting start
// and exit_code given, the child's exit code goes there (RUN_SIGNALLED for a
// signal); the result is 0 whatever the child returned.
int run_program(const PathObj* program, const char* args, int flags, int* exit_code = nullptr);

// Starts the program, detached. With RUN_NO_WAIT the record of the running
// process; without it waits for the end and gives null (as on a failed
// start).
RunProc* start_program(const PathObj* program, const char* args, int flags);

// Waits up to timeout_ms milliseconds (RUN_WAIT_FOREVER: no limit) for the
// record's process. RUN_ENDED with *exit_code set when given, RUN_TIMEOUT,
// or RUN_ERROR (see RunWaitRc).
int wait_program(RunProc* proc, uint32_t timeout_ms, int* exit_code = nullptr);

// Starts argv[0] with the vector argv (ended by a null entry). Without
// RUN_NO_WAIT waits and returns the child's exit code (RUN_SIGNALLED for a
// signal); with it 0 once started. -1 when it could not be started.
int run_program_v(const char* const* argv, int flags);
