// RTMLIB, the task-control library of the run-time manager and the on-line
// manager.
//
// It starts kernel task slots as processes, stops them through their
// termination flags, waits for either with a time limit, signals them, copies
// kernel tables out, loads the type table and the default values into the
// kernel, keeps the last-configuration time, replaces a configuration table by
// its newly generated ".cto" form, and writes the program's log file.
//
// What the linking program supplies:
//   - rtm_debug: verbose texts ("RTMLIB: ...") are printed only when it is
//     non-zero;
//   - the print routine (rtm_set_print; standard output by default);
//   - rtm_errtext: every failing operation formats its message (key looked
//     up with msg_get in the program's message file) into it before it
//     returns -1 (or non-zero); the caller prints or reports it.
//
// Task ids: (instance index << 8) | slot; slot 0 is the instance's run-time
// manager, slots 1 to 30 its tasks. A slot mask has bit s set for slot s.
// Slots without a task carry the start order RTM_ORDER_NONE (33).
//
// Processes (Linux):
//   - a task starts with posix_spawn from an argument vector, never through
//     a shell: argv[0] is the resolved program path as one element, the
//     argument string is split by the Windows command-line rules
//     (rtm_split_cmdline); the text "%s %s" (program and arguments) is still
//     built for debug prints;
//   - the child gets default signal dispositions and an empty signal mask,
//     and inherits no descriptor but standard input, output and error;
//   - a program that cannot be executed is a failed start (result 1);
//   - the task is a child of the program that started it, kept in a child
//     table (task id, pid, pidfd): rtm_reap_tasks collects every ended one
//     (no zombies) and hands how it ended to the program's end handler;
//     rtm_watch_ends makes a task's end end the manager's kernel change wait
//     with a kernel signal; the waits for a start or a stop wake as the
//     process ends instead of sleeping whole seconds;
//   - a process of ours that has not registered by the end of its start
//     wait, or has not ended by the end of its stop wait, is ended by force
//     (rtm_force_end: SIGTERM, then SIGKILL after RTM_KILL_GRACE_MS, each
//     step printed with task and pid) and collected; a task of another
//     program that is still registered at the end of its stop wait gets
//     the same, through a pidfd checked against the slot's record;
//   - a start for a slot whose process of ours still runs unregistered
//     launches no second copy: the start waits for that process; one that
//     has left the slot after registering is waited for (and ended) first;
//   - type bit RTM_TYPE_CONSOLE ("start in a console of its own") gives the
//     task its own session, its standard input from /dev/null and its output
//     appended to "<task name>.log" in the folder of the open log file (the
//     manager's own output when no log file is open);
//   - a program name that does not exist as written and ends in ".EXE" (any
//     case) is resolved without that suffix, through the path resolver.
//
// Bounds: every command line, argument vector, option value, environment
// entry and path built here has a fixed size; a text that would not fit is an
// error, never an overflow or a silent cut.
//
// Single-threaded, like the programs that link it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include "kernel/kx.h"
#include "runtime/rtmcmdline.h"
#include "runtime/rtmenv.h"
#include "runtime/rtmtables.h"

// ---- what the program supplies ----------------------------------------------

constexpr size_t RTM_ERRTEXT_MAX = 512;

// Debug switch of the program (0 off).
extern int rtm_debug;
// Message text of the last failure.
extern char rtm_errtext[RTM_ERRTEXT_MAX];

typedef int (*RtmPrintFn)(const char* format, ...);
// Sets the print routine (null: back to the default, which writes to
// standard output and flushes it). Returns the previous one.
RtmPrintFn rtm_set_print(RtmPrintFn fn);
// Prints through the program's routine.
int rtm_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- constants ----------------------------------------------------------------

constexpr int RTM_FIRST_TASK_SLOT = 1;
constexpr int RTM_LAST_TASK_SLOT = 30;
constexpr uint16_t RTM_ORDER_NONE = 33;  // start order of a slot without a task
constexpr uint16_t RTM_ORDER_MAX = 33;

// Type bits of a task record that the library reads.
constexpr uint16_t RTM_TYPE_CONSOLE = 0x04;  // a console (session) of its own
constexpr uint16_t RTM_TYPE_TABLE = 0x20;    // command line: program + arguments

// Largest command line text ("%s %s" of two 128-byte fields) and argument
// vector that a launch builds.
constexpr size_t RTM_CMDLINE_MAX = 260;
constexpr int RTM_ARGV_MAX = 64;

// Between SIGTERM and SIGKILL when a task's process is ended by force: the
// time its own handler gets to leave in order.
constexpr int RTM_KILL_GRACE_MS = 2000;

// ---- process and task control -------------------------------------------------

// Starts the process of task `target` from its task record: program and
// argument string when type bit RTM_TYPE_TABLE is set, else module file and
// command line fields. 0 started, 1 the process could not be created (or its
// program cannot be executed), -1 no record or the instance record cannot be
// read.
int rtm_launch_task(int caller, int target, const kproc* rec);
// Reads the target's task record and launches it: 0, or non-zero with
// "cantstart" (task name) in rtm_errtext. When a process of ours for the
// slot still runs and has not registered yet, no second copy is launched:
// the line "Task <name> still runs as pid <pid>: no second copy started" is
// printed and the result is 0 (the start wait then waits for that process).
// One that had registered and has left the slot is ending: the start waits
// for its end (ending it by force after 10 s) and then launches.
int rtm_start_task(int caller, int target);
// After a failed rtm_start_task: the line "  program <path>: <reason>\n"
// naming the program path tried (without a ".EXE" suffix that names no
// file), or "" when the launch itself did not fail.
const char* rtm_launch_failure(void);
// 0 when the target's slot is set in its instance's active mask, or when
// the kernel's record of the slot's last registration names the process of
// ours (it registered, and may have left again since): looks once, then
// again after pauses that grow to 100 ms (ended by the process's end);
// after `seconds` -1 with "waitstart" (task name; the task id as
// "%lx" when its record cannot be read). A process of ours that ends first
// by a signal or with a non-zero code is a failed start: -1 with
// "cantstart" (task name), its cause in rtm_launch_failure, the process
// collected. One that ends with 0 may have handed the task to a process of
// its own (a launcher): the wait goes on for the slot. A process of ours
// that still runs unregistered when the time is up is a failed start too:
// "cantstart", the cause "  <name> did not register within <n> s\n", the
// process ended by force and collected (its end reports unregistered).
int rtm_wait_start(int target, int seconds);
// Sets the target's termination flag: 0, or -1 with "cantstop" (task name).
int rtm_stop_task(int caller, int target);
// Waits until the slot has left the active mask and a process of ours for
// it has ended (it is collected), within `seconds`: 0. Else -1 with
// "waitstop", after the task's process was ended by force (ours, or the
// process still registered in the slot). The stop takes the time the task
// needs; a hung task costs the stop wait and RTM_KILL_GRACE_MS at most.
// While a process of ours runs the wait sleeps on its pidfd, so that its end
// wakes it; a task of another program is looked at after growing pauses.
int rtm_wait_stop(int target, int seconds);
// Starts the slots of `mask` (slots 1 to 30) of the instance of `inst_tid`
// in rising start order (0 .. 33, slots rising within one order): a slot that
// is not active gets 1 written into its control tag (in the target
// instance), the caller's own change bit of that tag cleared, and is started.
// Does not wait. Nothing happens for an instance that is not in use. Returns
// 0 when every start succeeded, -1 when the instance record cannot be read,
// else the number of slots that could not be started (each one is still
// tried, each failure printed with rtm_launch_failure; rtm_errtext holds the
// last one).
int rtm_start_tasks(int caller, int inst_tid, uint32_t mask);
// Stops the active slots of `mask` in falling start order (32 .. 0, then
// 33), each with rtm_stop_task, the next one asked once the task has left
// its slot (or, after `seconds`, was ended by force); then waits for each
// process of ours to end (rtm_wait_stop(seconds)), so that the processes'
// own ends overlap the later stops and none runs on when the walk returns.
// A failure is printed and the walk goes on. 0, or -1 when any stop or wait
// failed.
int rtm_stop_tasks(int caller, int inst_tid, uint32_t mask, int seconds);
// Sends kernel signal `sig` to every active slot of `mask` (order 0 .. 33).
// Returns 0.
int rtm_signal_tasks(int caller, int inst_tid, uint32_t mask, int sig);

// ---- the tasks' processes ---------------------------------------------------

// How a task's process ended.
struct RtmTaskEnd {
  int tid;          // the slot's task id
  pid_t pid;
  bool by_signal;   // value: the signal number; else the exit code
  int value;
  bool stop_asked;  // rtm_stop_task was called for it
  bool unregistered;  // ended by force: it had not registered when its
                     // start wait of start_wait seconds was over
  int start_wait;
  bool code_unknown;  // not a process of ours (a task handed over by its
                      // launcher): its end is seen, how it ended is not
};
typedef void (*RtmEndFn)(const RtmTaskEnd* end);
// The program's handler of ended tasks (null: none), called from
// rtm_reap_tasks and the waits that collect.
void rtm_set_end_handler(RtmEndFn fn);
// "ended by signal 9 (Killed)", "ended with exit code 3", for a start
// that did not register "did not register within 3 s", or for a process
// that is not ours "ended (not a child of the manager: its exit code is not
// known)".
void rtm_end_text(const RtmTaskEnd* end, char* out, size_t size);
// Collects every started task process that has ended and reports each to
// the end handler; while watching (rtm_watch_ends), a watcher that ended is
// collected, printed and replaced, and the handed-over tasks are looked at
// (see rtm_watch_ends). Returns how many tasks were collected.
int rtm_reap_tasks(void);
// Waits until the process of every task whose stop was asked has ended, at
// most `seconds` (they are not collected here).
void rtm_wait_stopped(int seconds);
// Ends by force every process of ours that still runs (rtm_force_end, with
// `why` in its lines) and collects it: what the program runs before it
// leaves, so that no process it started outlives it. Returns how many had
// to be ended; *not_ended (when given) how many of them could not be.
int rtm_end_tasks(const char* why, int* not_ended);
// Ends one process by force: SIGTERM (and SIGCONT, so that a stopped
// process takes it), then SIGKILL when it has not ended after
// RTM_KILL_GRACE_MS; each step printed as "Task <name> (pid <pid>) <why>:
// SIGTERM sent". A signal that the system refuses is printed as "SIGTERM
// refused (<reason>); the process was not ended" and nothing is waited for.
// `pidfd` (-1: none) names the process; without one, only a child not yet
// collected may be named by `pid`. True when it has ended, false when it
// could not be ended (refused, or still there 60 s after SIGKILL).
bool rtm_force_end(const char* name, pid_t pid, int pidfd, const char* why);
// rtm_force_end of a process that is not a child of ours and has no pidfd
// (a system without the call, no descriptor left): named by its pid and
// start time `start` (kxos_proc_start), each signal sent only after a look
// has found that pid still running with that start time (a look that fails
// sends none: the process is then not ended), ended once it is proven gone.
bool rtm_force_end_started(const char* name, pid_t pid, uint64_t start, const char* why);
// Says that the process `pid` of task `name` was not ended because its
// signals are refused (error number `err`), as rtm_force_end says it.
void rtm_say_refused(const char* name, pid_t pid, const char* why, int err);
// The pid of the process started for task `tid` that is not collected yet
// (0 none).
pid_t rtm_task_pid(int tid);
// The slots that the last rtm_start_tasks launched.
uint32_t rtm_last_started(void);
// The slots that the last rtm_start_tasks could not launch, and the launch
// detail of one of them as rtm_launch_failure gave it ("" for a slot not
// in that mask).
uint32_t rtm_last_failed(void);
const char* rtm_slot_failure(int slot);
// Waits until every slot of `mask` is active (or its process of ours has
// registered, as rtm_wait_start reads it) or its process has ended, at
// most `seconds`. A process that ended first by a signal or with a non-zero
// code is a failed start: "cantstart" and its cause are printed (one that
// ended with 0 is waited for as a launcher, see rtm_wait_start). A slot
// still not active when the time is up is a failed start with the cause
// "did not register within <n> s"; a process of ours for it is ended by
// force. Returns the number of failed starts; the ended processes are
// collected.
int rtm_wait_started(int inst_tid, uint32_t mask, int seconds);
// From now on the end of a started task sends kernel signal `sig` to task
// `tid` (the caller's own id; enable the signal with kx_hold_sig), through
// watcher processes, so that a blocked change wait ends. There are
// RTM_WATCHERS of them, each told of every end: when one is killed, the
// other still ends the wait (a watcher's end is a child's end too), and
// rtm_reap_tasks prints the end and starts a new one. Each shows in ps as
// "<program>: task-end watcher of pid <pid>". Whatever becomes of the
// watchers, the SIGCHLD handler also calls kx_set_wake, so that the blocked
// wait ends with KX_ENOCHANGE within the kernel's 200 ms between looks even
// when no watcher is left (both killed at once): the program's loop then
// calls rtm_reap_tasks, which collects the ended tasks and replaces the
// watchers.
// A task that a process of ours handed over (a launcher that ends with 0
// after starting a run copy that registers in the slot) is no child of
// ours. While watching, rtm_reap_tasks finds the process that registered
// in the slot after such a launcher (even when it has left the slot since;
// a program that registers in a slot of its own accord is not looked at),
// opens a pidfd on the pid of the kernel's record of the slot's owner, checked
// against its start time, logs "Task NAME runs as pid N, handed over: its
// end is watched" and hands the pidfd to the watchers; when that process
// ends, a watcher sends the program SIGCHLD, so that its wait ends as for
// a child, and the next rtm_reap_tasks reports the end to the end handler
// (code_unknown set; stop_asked when rtm_stop_task was called for it).
// 0, or -1 when no watcher can be made.
constexpr int RTM_WATCHERS = 2;
int rtm_watch_ends(int tid, int sig);
// The pid of watcher i (0 none).
pid_t rtm_watcher_pid(int i);
// Stops watching: the SIGCHLD handler is removed and the watchers collected;
// one that is stopped is killed ("Task-end watcher (pid N) is stopped and
// cannot leave: SIGKILL sent"), so that the program's exit never waits on
// it; a running one is waited for until it has left (60 s at most, against
// a hang).
void rtm_unwatch_ends(void);

// ---- kernel tables --------------------------------------------------------------

// Copies the kernel's instance, domain or type records out into one zeroed
// allocation (*out, free() it). Returns the count, 0 with *out null when the
// kernel has none, or -1.
int rtm_get_instances(kinst** out);
int rtm_get_domains(kusr** out);
int rtm_get_types(ktype** out);

// Reads the type table (on-line: "ct/type.cto" when rtm_cto_is_newer says so)
// into a new zeroed array of kernel data-type records (*out, free() it), with
// the domain records for the owning domains. Number of types, or -1 with *out
// null and the message in rtm_errtext.
int rtm_load_types(const char* app_dir, int online, const kusr* domains, int ndomains, ktype** out);

// Writes the domain's default values ("<domain>/ct/defval.ct", on-line the
// ".cto" when it is newer) into the instances of the target tasks. With old
// types (on-line use) only elements that did not exist before (element index
// not below the old type's maximum) receive defaults. A table file that
// does not exist is no error; one that exists but cannot be opened or read,
// or that cannot be looked at ("E_LOOK"), is. 0, or -1 with the message.
int rtm_load_defvals(int caller, int online, int ntargets, const int* targets, const char* app_dir,
                     const char* domain, const ktype* old_types, int old_count);
// At start: one target, the caller itself, no old types.
int rtm_load_defvals_start(int caller, const char* app_dir, const char* domain);
// On-line: every argument but the flag.
int rtm_load_defvals_online(int caller, int ntargets, const int* targets, const char* app_dir,
                            const char* domain, const ktype* old_types, int old_count);

// On-line, after the values were carried to their new addresses: the
// defaults (".cto" when it is newer) of only the elements `ids` (sorted tag
// ids, the elements that no object had before). 0, or -1 with the message.
int rtm_load_defvals_listed(int caller, int ntargets, const int* targets, const char* app_dir, const char* domain,
                            const uint32_t* ids, size_t nids);

// Size of one segment of the kernel's message text storage; the first
// sizing value of the database (record 0's -M<a>) is their number.
constexpr uint32_t RTM_TEXT_SEGMENT = 65536;
// The message text storage that the default values of every domain of
// `domains` reserve when the managers load them (local types once per
// instance): bytes, and in *segments the number of text segments the kernel
// fills with them.
uint64_t rtm_text_need(const char* app_dir, const kusr* domains, int ndomains, const ktype* types, int ntypes,
                       uint32_t* segments);

// The last-configuration time of the database as seconds since 1970 (local
// calendar time of the kernel record). 0, or -1 with "E_GETTLAST".
int rtm_get_last_config(time_t* out);
// Writes `t` (as local calendar time) into the kernel record. 0, or -1 with
// "E_SETTIME".
int rtm_set_last_config(time_t t);

// ---- configuration table files ---------------------------------------------

// 1 when <dir>/<sub>/<name>.cto exists and <name>.ct is missing or not newer
// (equal modification times count as newer); 0 when the ".cto" is missing or
// older; -1 with the message when a path cannot be made ("nomem") or a look
// at either file or a folder on the way fails for any reason but "no such
// file" ("E_LOOK": path and error).
int rtm_cto_is_newer(const char* dir, const char* sub, const char* name);
// Puts a newer ".cto" in place of the ".ct": nothing (0) when no ".cto"
// exists (the active table stays) or it is not newer; else the ".ct" is
// deleted (a refused delete retried after 500 ms, up to 2 x seconds + 1
// attempts; "E_DELFILE") and the ".cto" renamed to it ("E_MVFILE"). 0 or -1.
int rtm_replace_ct(const char* dir, const char* sub, const char* name, int seconds);

// ---- log file ---------------------------------------------------------------

constexpr size_t RTM_LOG_NAME_MAX = 512;  // full name, NUL included

// Opens <app_dir>/<app>/<domain>/<user>/log/<prefix><yymmdd>.log for
// appending (the three names cut to 16 characters and lower-cased; the
// folders made with their parents) and writes its opening lines. 0, or -1
// with "NORAM" or "cantopen".
int rtm_open_log(const char* app_dir, const char* app, const char* domain, const char* user,
                 const char* prefix);
// Full name of the open log ("" when closed) and its stream (null).
const char* rtm_log_name(void);
FILE* rtm_log_stream(void);
// Forks a helper process of the manager joined to it by a socket pair
// (output flushed first, so nothing buffered is written twice). In the
// manager: the helper's pid, with *fd the manager's end. In the helper: 0,
// with *fd the helper's end (the manager's end is closed there). -1 when it
// cannot be made.
pid_t rtm_fork_joined(int* fd);
// Writes "<time>: <text>" and flushes. 0, -1 when the write fails; no-op
// (0) when no log is open.
int rtm_log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes the closing lines and closes the log.
void rtm_close_log(void);

// ---- interrupt, console, thin wrappers ------------------------------------

// Unless `debug` is set, SIGINT, SIGTERM and SIGHUP only mark the process
// interrupted (a handler may make no kernel call): a blocked kernel wait
// returns, and the next rtm_check_interrupt (called by the library's own wait
// loops and by the program's loop) releases the process's kernel resources
// with kx_exit_trap and ends the process with exit code 0.
void rtm_trap_interrupt(int debug);
// The one place that installs an interrupt handler for SIGINT, SIGTERM and
// SIGHUP, without SA_RESTART so that a blocked wait returns to its loop. The
// handler may only set flags (kx_set_interrupt and its own). A program that
// must finish a stop sequence of its own before it ends (the run-time
// manager) installs its handler here instead of rtm_trap_interrupt.
void rtm_install_interrupt_handler(void (*handler)(int));
// True once an interrupt arrived.
int rtm_interrupted(void);
// Ends the process (exit code 0, kernel resources released) when an
// interrupt arrived; returns otherwise.
void rtm_check_interrupt(void);
// Shows a fatal text (title from the key "Fatal") on standard error.
void rtm_fatal_box(const char* text);
// Console title: kept per process, written to a terminal as its escape only
// when standard output is one.
void rtm_set_title(const char* title);
const char* rtm_get_title(char* buf, size_t size);
int rtm_chdir(const char* dir);
[[noreturn]] void rtm_exit(int code);
// Zeroed allocation of n records of `size` bytes; null with "nomem" (byte
// count) on failure or overflow.
void* rtm_calloc(size_t n, size_t size);
