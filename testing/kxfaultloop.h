// A fault loop over a program that keeps or writes files, on the shared
// fault injector (kxfault.h): the program runs once counting the calls of
// the chosen families under a folder, then once for every N with the Nth
// call failing (or the program killed just before it). After each run:
//   - the fault happened (the log names one);
//   - the exit code is true: a killed run is a killed run, a failed run
//     that ends 0 left exactly what a clean run writes, one that ends
//     otherwise left every output as it was before or as a clean run
//     writes it, and a killed one left none that is neither (it may have
//     removed one);
//   - the next normal run ends 0, writes what a clean run writes, and no
//     temporary file (".<name>.kx-<check>.<8 characters>") is left.
// The counting run serves as the clean run.
// A loop runs in slices (N = first, first + step, ...), each a test of its
// own (kLoopSlices lists them), so that ctest spreads them over the CPUs.
// The release tree takes every N; the sanitizer tree one N for each call
// site of the program (loop_points, kxfault.h).
// Header-only: each test binary that runs a loop includes it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/kxfault.h"
#include "testing/kxtest.h"

namespace kxt {

// Whether a file name is one of the checked temporary names that writers
// make (common/base/atomicfile): ".<name>.kx-<4>.<8 of [0-9A-Za-z]>".
inline bool is_temp_name(const std::string& name) {
  const size_t n = name.size();
  const size_t tail = 1 + 7 + 1 + 8;  // ".kx-<4>.<8>"
  if (n < 2 + tail || name[0] != '.') return false;
  const size_t mark = n - tail;
  return name.compare(mark, 4, ".kx-") == 0 && name[n - 9] == '.';
}

// Every regular file under `root` (relative name -> bytes); temporary
// names go to `temps` when given, never into the map.
inline std::map<std::string, std::string> tree_files(const std::string& root,
                                                     std::vector<std::string>* temps = nullptr) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> m;
  std::error_code ec;
  if (!fs::exists(root, ec)) return m;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string rel = it->path().string().substr(root.size() + 1);
    if (is_temp_name(it->path().filename().string())) {
      if (temps) temps->push_back(rel);
      continue;
    }
    m[rel] = read_file(it->path().string());
  }
  return m;
}

// The names whose bytes in `now` are neither those of `before` nor those
// of `clean` (a file that is missing counts as such), one a line.
inline std::string neither(const std::map<std::string, std::string>& now,
                           const std::map<std::string, std::string>& before,
                           const std::map<std::string, std::string>& clean) {
  std::map<std::string, int> names;
  for (const auto* m : {&now, &before, &clean})
    for (const auto& [k, v] : *m) names[k] = 1;
  auto get = [](const std::map<std::string, std::string>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string("\x01missing") : it->second;
  };
  std::string out;
  for (const auto& [k, one] : names) {
    const std::string v = get(now, k);
    if (v != get(before, k) && v != get(clean, k)) out += k + "\n";
  }
  return out;
}

// The names that differ between two snapshots, one a line.
inline std::string differ(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  return neither(a, b, b);
}

struct LoopRun {
  int code;         // the exit code, -1 when a signal ended the program
  std::string out;  // its output
};

struct FaultLoop {
  std::string prog;  // the program's name (KXFAULT_PROG)
  std::string path;  // the folder whose files count (KXFAULT_PATH)
  std::string log;   // the injector's log file
  // Puts the fixture back as it was before the faulted run.
  std::function<void()> reset;
  // Runs the program with these environment entries added.
  std::function<LoopRun(const std::vector<std::string>& env)> run;
  // The folder whose files are the program's outputs.
  std::string outputs;
  // Calls a run makes at the least (a guard against a loop over nothing).
  long min_calls = 5;
  // A file of the output folder that is no output (a run's own marker).
  std::string not_output;
};

// The families a loop fails with EIO, those it fails with ENOSPC (the
// writes) and those it kills at (all of them).
inline const char* kLoopLooks =
    "open,read,write,fsync,rename,mkdir,lock,unlink,truncate,stat,readlink,link,utimes,chmod,readdir,stdio";
inline const char* kLoopWrites = "write,fsync,truncate,stdio";

// The slices of a loop: every family failed with EIO in three slices, the
// writes failed with ENOSPC in one, and a kill before each call in three.
struct LoopSlice {
  const char* calls;
  const char* action;
  const char* err;
  long first;
  long step;
};
inline const LoopSlice kLoopSlices[] = {
    {kLoopLooks, "fail", "EIO", 1, 3},    {kLoopLooks, "fail", "EIO", 2, 3},  {kLoopLooks, "fail", "EIO", 3, 3},
    {kLoopWrites, "fail", "ENOSPC", 1, 1}, {kLoopLooks, "kill", "EIO", 1, 3}, {kLoopLooks, "kill", "EIO", 2, 3},
    {kLoopLooks, "kill", "EIO", 3, 3},
};
constexpr int kLoopSliceCount = sizeof kLoopSlices / sizeof kLoopSlices[0];

// One pass of a loop: `calls` failed with `err` (action "fail") or killed
// at ("kill"), for N = first, first + step, ... up to the count. The
// number of calls of the counting run.
inline long run_fault_loop(const FaultLoop& loop, const std::string& calls, const std::string& action,
                           const std::string& err = "EIO", long first = 1, long step = 1) {
  auto outputs = [&](std::vector<std::string>* temps = nullptr) {
    auto m = tree_files(loop.outputs, temps);
    if (!loop.not_output.empty()) m.erase(loop.not_output);
    return m;
  };
  loop.reset();
  const auto before = outputs();
  FaultPlan plan;
  plan.calls = calls;
  plan.path = loop.path;
  plan.prog = loop.prog;
  plan.log = loop.log;
  plan.action = action;
  plan.err = err;
  std::filesystem::remove(plan.log);
  // The counting run is the clean run: the injector only counts there, and
  // the next run after every N, made without it, must write the same.
  const LoopRun clean_run = loop.run(fault_env(plan));
  EXPECT_EQ(clean_run.code, 0) << clean_run.out;
  const auto clean = outputs();
  const long count = read_fault_log(plan.log).calls;
  EXPECT_GE(count, loop.min_calls) << calls;
  // The ENOSPC slice (step 1) is one of its own; the others share the N
  // of their family set between them.
  for (const long n : loop_points(read_fault_log(plan.log), first, step, 0, step == 1)) {
    if (::testing::Test::HasFailure()) break;
    SCOPED_TRACE(action + " " + err + " at call " + std::to_string(n) + " of " + std::to_string(count) + " (" +
                 calls + ")");
    loop.reset();
    std::filesystem::remove(plan.log);
    plan.at = n;
    const LoopRun faulted = loop.run(fault_env(plan));
    const FaultLog log = read_fault_log(plan.log);
    EXPECT_EQ(log.faults, 1);
    std::string what;
    for (const std::string& line : log.lines)
      if (line.rfind("FAULT ", 0) == 0) what = line;
    const auto now = outputs();
    if (action == "kill") {
      EXPECT_EQ(faulted.code, -1) << what << "\n" << faulted.out;
      // A kill leaves no time to put anything back (an output removed
      // before its new one is written is made by the next run, checked
      // below), but a writer that replaces its outputs whole never leaves
      // one cut short or mixed in place.
      std::string cut;
      for (const auto& [name, bytes] : now) {
        const auto b = before.find(name), c = clean.find(name);
        if ((b == before.end() || b->second != bytes) && (c == clean.end() || c->second != bytes)) cut += name + "\n";
      }
      EXPECT_EQ(cut, "") << "a killed run left these neither as before nor as a clean run\n" << what << "\n"
                         << faulted.out;
    } else if (faulted.code == 0) {
      EXPECT_EQ(differ(now, clean), "") << "a run that ended 0 left these unlike a clean run\n"
                                        << what << "\n" << faulted.out;
    } else {
      EXPECT_EQ(neither(now, before, clean), "") << "a failed run left these neither as before nor as a clean run\n"
                                                 << what << "\n" << faulted.out;
    }
    const LoopRun next = loop.run({});
    EXPECT_EQ(next.code, 0) << what << "\n" << faulted.out << "\nnext run:\n" << next.out;
    std::vector<std::string> temps;
    EXPECT_EQ(differ(outputs(&temps), clean), "")
        << "the next run did not write what a clean run writes\n" << what << "\n" << faulted.out << "\nnext run:\n"
        << next.out;
    EXPECT_EQ(temps, std::vector<std::string>{}) << what;
    if (!loop.not_output.empty()) {
      EXPECT_FALSE(std::filesystem::exists(loop.outputs + "/" + loop.not_output)) << what;
    }
  }
  return count;
}

inline long run_fault_loop(const FaultLoop& loop, const LoopSlice& slice) {
  return run_fault_loop(loop, slice.calls, slice.action, slice.err, slice.first, slice.step);
}

}  // namespace kxt
