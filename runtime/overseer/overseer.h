// OVERSEER, the run-time manager of one domain instance: its settings, its
// state and the pieces that its start-up, monitor loop and stop sequence
// share.
//
// Life of the process:
//
//   start-up (ov_startup.cpp)            settings, tables, database, tags,
//        |                               domain set-up, first task start
//        v
//   monitor loop (ov_monitor.cpp)        commands, task status, signals
//        |  full restart / start of missing tasks happen inside it
//        v
//   stop sequence (ov_monitor.cpp)       tasks stopped in reverse order
//        |
//        v
//   exit path (ov_exit)                  instance left or database removed
//
// Invariants:
//   - every setting text has a fixed size; a value that does not fit is
//     refused (usage text, exit code 1), never cut;
//   - the monitor tag array holds only tags whose logical types were checked
//     at start-up, so a change wait over it never meets a bad tag;
//   - a signal handler only sets the interrupt flags (ours and the kernel's);
//     the stop runs in normal context from the monitor loop.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include "common/ct/apptables.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "kernel/kx.h"
#include "runtime/rtmguard.h"

// Setting sizes, NUL included.
// Directories are read in full (any folder a path record can name); those
// that the real-time database keeps are checked against its fields at start.
constexpr size_t OV_DIR_SIZE = PATH_TEXT_SIZE;
constexpr size_t OV_NAME_SIZE = 16;
constexpr size_t OV_TITLE_SIZE = 128;
constexpr size_t OV_TASK_SIZE = 32;
constexpr int OV_MAX_EDITS = 64;

// Exit codes.
enum {
  OV_EXIT_OK = 0,
  OV_EXIT_USAGE = 1,  // also bad tables, no memory, database creation failed
  OV_EXIT_CTPROC = 2,
  OV_EXIT_MONTAG = 6,
  OV_EXIT_OUTTAG = 7,
  OV_EXIT_START = 8,
  OV_EXIT_CLIENTSTART = 9,
  OV_EXIT_MONFAIL = 10,
  OV_EXIT_CLIENTSTOP = 11,
  OV_EXIT_STOPFAIL = 12,
};

// One -C pair: '+' or '-', a flag letter (R, F, S or H) and the task name.
struct OvFlagEdit {
  char sign;
  char letter;
  char task[OV_TASK_SIZE];
};

struct OvSettings {
  char pgm_dir[OV_DIR_SIZE];
  char app_dir[OV_DIR_SIZE];
  char app_name[OV_NAME_SIZE];
  char domain[OV_NAME_SIZE];
  char user[OV_NAME_SIZE];
  char path_list[OV_DIR_SIZE];
  char title[OV_TITLE_SIZE];
  bool title_given;
  int debug;
  bool wait_key;        // -DX
  bool log;             // -L
  bool msgbox;          // -M on the command line
  bool single;          // -S: always create the database
  bool shared_console;  // -B: the state program shares the console
  bool h_only;          // -H
  bool persist;         // -W
  int start_wait, stop_wait;
  uint16_t kflags;
  int size1, size2, mbx_kb;  // record 0's -M<a>:<b>:<c>
  OvFlagEdit edits[OV_MAX_EDITS];
  int nedits;
};

// ---- settings (ov_options.cpp) ----------------------------------------------

// The bracketed defaults: directories and names "KXHOME" / "KXAPP", waits of
// 30 seconds, sizing 200 and 50, no mailbox limit, every switch off.
void ov_defaults(OvSettings* s);
// Reads KXHOME, KXAPP, KXNAME, KXDOMAIN, KXUSER and KXPATH (the last
// defaults to the program directory later). An unset variable keeps its
// default; a value too long for its setting is an error: -1 with the name of
// the variable in `bad` (bad_size bytes), else 0.
int ov_read_env(OvSettings* s, char* bad, size_t bad_size);
// The most characters the manager keeps of the environment variable `name`
// (one that ov_read_env reads), 0 for any other name.
int ov_env_max(const char* name);
// Parses the command line (argv[1 .. argc-1]). 0, or the index of the first
// bad argument: an unknown option, or a value that is missing or does not
// fit its setting (the caller names it and prints the usage text).
int ov_parse_args(OvSettings* s, int argc, char* const* argv);
// Applies the start options of record 0's argument string (-B, -D, -F<n>,
// -L, -M<a>[:<b>[:<c>]], -S, -T<n>); other words beginning with '-' are
// reported through `bad` (may be null) and skipped.
void ov_apply_record0(OvSettings* s, const char* args, void (*bad)(const char* word));
// Applies the -C edits to the flags of the task records: for each record
// and each of R, F, S and H the last edit naming that letter and the task
// decides. An edit that would add an eighth letter is refused and reported
// through `full` (may be null) with the task name and the letter.
void ov_apply_edits(const OvSettings* s, SysTaskRecord* recs, int n,
                    void (*full)(const char* task, char letter));
// The default console title "<Domain> Domain Run-Time Manager" (the domain
// name at most 15 characters, first letter upper case, the rest lower).
void ov_default_title(OvSettings* s);

// ---- the running manager (ov_startup.cpp, ov_monitor.cpp) -----------------

struct Overseer {
  OvSettings set;
  SysTaskRecord* recs;  // the edited task table
  int n;                // its records
  kusr* domains;
  int ndomains;
  bool created;   // this process created the database
  int db_number;  // its number when created
  int inst;       // instance index, -1 before kx_init_app
  int tid;        // own task id, -1 before registration
  uint32_t* mtag; // 6 + 3n monitor tags
  int nmtag;
  uint32_t* otag; // 3n output tags
  bool h_mode;
  int exit_code;
  RtmStopGuard guard;  // of the domain stop under way
  pid_t lock_waited;   // the holder last said to hold up the stop's writes
  int unwritten;       // the stop's writes left out (each said): the stop fails
};

// Set by SIGINT, SIGTERM and SIGHUP (with the kernel's interrupt flag).
extern volatile sig_atomic_t ov_interrupted;

// Output to the console and, with -L, the log file; a failing write switches
// that output off for good.
int ov_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints only in debug mode.
void ov_debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints the message of `key` filled with the arguments (msg_fill checks
// each conversion of the text against its argument).
void ov_say_args(const char* key, const MsgArg* args, int nargs);
template <typename... A>
void ov_say(const char* key, A... args) {
  const MsgArg list[sizeof...(A) + 1] = {msg_arg(args)..., msg_arg(0)};
  ov_say_args(key, list, static_cast<int>(sizeof...(A)));
}

// Writes the status word of `status` (0 .. 4; others "ERROR!") into the
// message tag `id`.
const char* ov_status_word(int status);
// Takes the database lock for the manager's own writes (after an interrupt
// and during the stop by trying it between sleeps that the stop guard's
// reports end, since a blocking lock then fails at once or may never come);
// false when it cannot be had.
bool ov_lock(Overseer* ov);
// From the start of the stop (its guard started) to the manager's exit, its
// waits for the kernel's critical section end only when the holder is a
// stopped one that the guard could not end, or at the stop's bound (stop
// wait, forced end and 60 s), as its waits for the lock do; an interrupt no
// longer cuts them short. A kernel call whose wait ended so fails.
void ov_bound_section_waits(void);
// The manager's writes of one tag; a write whose lock does not come is left
// out and said in the manager's output ("Tag S:O = V not written: why").
// During a stop all its waits for the lock share the stop's bound (stop
// wait, forced end and 60 s), and a write left out then makes the stop fail
// (exit code 11).
void ov_write_short(Overseer* ov, uint32_t id, int16_t value);
void ov_write_text(Overseer* ov, uint32_t id, const char* text, uint16_t max);
// Writes record 0's status text tag and reports a state through record 0's
// message and status tags (the message text of `key`).
void ov_own_status(Overseer* ov, int status);
void ov_report(Overseer* ov, int status, const char* key);

// The domain set-up (memory reset, defaults, persisted values, output and
// environment tags, global tag 4, "Starting"), run at start-up and by a full
// restart.
void ov_domain_setup(Overseer* ov);
// Starts the R tasks (with H mode also H) that do not run and waits for
// them up to the start wait: the failed starts (launches, and processes that
// ended or did not register), or -1 when the instance record cannot be read.
// Stops every task in reverse start order.
int ov_start_procs(Overseer* ov);
int ov_stop_procs(Overseer* ov);

// The kernel signal that tells the manager that a started task's process
// ended (sent by the task-end watchers, rtm_watch_ends). The kernel itself
// sends 1 to 3, and the managers use 15 to 17 among themselves: 18 is free.
constexpr int OV_SIG_TASKEND = 18;
// Reports an ended task (the end handler of the task-control library): its
// status tag 2 ("ERROR!") after a signal, a non-zero exit code or a start
// that did not register in time, 0 ("Inactive") after exit code 0, its
// message tag how it ended (kept after a clean end that was asked for;
// "Cannot start task NAME: did not register within N s" for a start that
// did not register; after a failure code or a signal of a task that had
// reported its own end, its words first: "WORDS (exit code 1)"),
// and a line with the pid and cause (and those words).
void ov_task_ended(const struct RtmTaskEnd* end);
// A start of task `slot` that could not be launched (`detail` as
// rtm_launch_failure gives it): the task's status tag reads 2, its status
// word "ERROR!", its message tag "Cannot start task NAME: program PATH:
// REASON".
void ov_start_failed(Overseer* ov, int slot, const char* detail);

// The monitor loop: 0 when it ended normally, else its error result.
int ov_monitor(Overseer* ov);
// The stop sequence after the loop, then the exit path. Does not return.
[[noreturn]] void ov_stop_sequence(Overseer* ov, int loop_result);
// The exit path: closes the log, leaves the instance (or removes a database
// this process created and never attached), ends with the exit code.
[[noreturn]] void ov_exit(Overseer* ov, int code);
// Prints a fatal text (and shows it with -M), then the exit path.
[[noreturn]] void ov_fatal(Overseer* ov, int code, const char* text);
