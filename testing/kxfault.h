// The tests' side of the fault injector (testing/kxfault.cpp): the
// environment that preloads it into a program a test starts, and what its
// log says of a run.
//
// A loop over a run's fault points reads:
//   FaultPlan plan{...};  plan.log = dir.file("fault.log");
//   run once with fault_env(plan)            -> read_fault_log: L calls
//   for N in 1..L: fresh fixture, plan.at = N, run, check every value and
//   the exit code, then run again unfaulted and compare with a clean run.
#pragma once

#include <string>
#include <vector>

namespace kxt {

struct FaultPlan {
  std::string calls;            // families, comma-separated; empty: all but point
  std::string path;             // only paths (and point names) with this prefix
  std::string prog;             // only the program of this name
  long at = 0;                  // the counted call that faults; 0: count only
  std::string action = "fail";  // fail, kill, stop or cut (a power cut)
  std::string err = "EIO";      // the error of a failed call
  long times = 1;               // calls that fault from `at` on; 0: all
  std::string log;              // the log file (one line a counted call)
  std::string shared;           // a counter shared by all the run's processes
  std::string cut_dir;          // the power-cut journal's folder (empty: none)
};

// The plan that fails program `prog`'s first look at /proc (an open or a
// read) with `err`: the look at its own start time. `log` is its log.
FaultPlan first_proc_look_fails(const std::string& prog, const std::string& log,
                                const std::string& err = "EMFILE");

// Environment entries ("NAME=value") for kxt::Child: LD_PRELOAD with the
// injector, and the plan's settings.
std::vector<std::string> fault_env(const FaultPlan& plan);

struct FaultLog {
  long calls = 0;                  // counted calls (the highest number seen)
  long faults = 0;                 // calls that faulted
  std::vector<std::string> lines;  // the log as written, less the sites
  // The site of each counted call (sites[N - 1] for call N): the place in
  // the program's code that made it, "" where the log names none. A
  // counting run (plan.at 0) of the sanitizer tree logs them.
  std::vector<std::string> sites;
};

FaultLog read_fault_log(const std::string& path);

// The N that one slice of a loop takes, in order, from a counting run's
// log: N = first, first + step, ... up to `last` (0: the log's count).
// The release tree takes every one of them. The sanitizer tree, which
// proves memory and undefined behaviour rather than every N again, takes
// one N for each call site: the N at which the site is met first in the
// whole loop (N from 1 by 1), in the slice whose N it is. The slices of a
// loop (first = 1 .. step, one step) so meet every site once between them.
// `alone`: this slice stands for the whole loop (no other slice takes the
// N between its own), so it takes for each site the first of its own N
// at which the site is met. A log with no sites (a run that counted
// without them) gives an even spread of at most 4 of the slice's N.
std::vector<long> loop_points(const FaultLog& counted, long first = 1, long step = 1, long last = 0,
                              bool alone = false);
// In the sanitizer tree, loop_points also turns off the leak check of every
// program the test starts from then on (skip_leak_checks): the loop's
// counting run has checked the clean path for leaks, and each faulted run
// and the runs after it are still checked for every access and undefined
// operation. The leak check reads all of the run-time's own tables at each
// program's end, which cost over a third of the tree's test time.
void skip_leak_checks();
// The sanitizer tree's choice above, in any tree.
std::vector<long> points_by_site(const FaultLog& counted, long first = 1, long step = 1, long last = 0,
                                 bool alone = false);

// The power cut. A run with plan.cut_dir set keeps a journal there of what
// it changes under plan.path (plan.path must name a folder, and cut_dir
// must lie on the same file system, outside it); with action "cut" the
// program dies at the Nth counted call. Once every process of the run has
// ended, power_cut brings the files under `root` to what a disk may hold
// after a cut at that moment: newest first, it undoes each name made,
// renamed or removed that no sync of its folder followed, and puts back
// each file's content as it was before its first change that no sync of
// the file followed. `lose` chooses what is lost: "all" (the worst case),
// "names" (only the name changes; written content stays) or "data" (only
// the content; every name stays). The journal is used up.
struct CutUndo {
  long names = 0;  // name changes undone
  long files = 0;  // file contents put back
};

CutUndo power_cut(const std::string& cut_dir, const std::string& root, const std::string& lose = "all");

}  // namespace kxt
