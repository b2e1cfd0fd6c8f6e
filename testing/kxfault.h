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
  std::string action = "fail";  // fail, kill or stop
  std::string err = "EIO";      // the error of a failed call
  long times = 1;               // calls that fault from `at` on; 0: all
  std::string log;              // the log file (one line a counted call)
  std::string shared;           // a counter shared by all the run's processes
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
  std::vector<std::string> lines;  // the log as written
};

FaultLog read_fault_log(const std::string& path);

}  // namespace kxt
