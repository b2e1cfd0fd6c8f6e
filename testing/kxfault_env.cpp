// The tests' side of the fault injector: see kxfault.h.
#include "testing/kxfault.h"

#include <fstream>
#include <sstream>

namespace kxt {

FaultPlan first_proc_look_fails(const std::string& prog, const std::string& log, const std::string& err) {
  FaultPlan plan;
  plan.calls = "open,read";
  plan.path = "/proc/";
  plan.prog = prog;
  plan.at = 1;
  plan.err = err;
  plan.log = log;
  return plan;
}

std::vector<std::string> fault_env(const FaultPlan& plan) {
  std::vector<std::string> env = {
      std::string("LD_PRELOAD=") + KX_FAULT_LIB,
      "KXFAULT_CALLS=" + plan.calls,
      "KXFAULT_PATH=" + plan.path,
      "KXFAULT_PROG=" + plan.prog,
      "KXFAULT_AT=" + std::to_string(plan.at),
      "KXFAULT_ACTION=" + plan.action,
      "KXFAULT_ERRNO=" + plan.err,
      "KXFAULT_TIMES=" + std::to_string(plan.times),
      "KXFAULT_LOG=" + plan.log,
      "KXFAULT_SHARED=" + plan.shared,
  };
  return env;
}

FaultLog read_fault_log(const std::string& path) {
  FaultLog out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    const bool fault = first == "FAULT";
    std::string pid = fault ? "" : first, prog;
    if (fault) words >> pid;
    long n = 0;
    words >> prog >> n;
    if (n > out.calls) out.calls = n;
    if (fault) ++out.faults;
    out.lines.push_back(line);
  }
  return out;
}

}  // namespace kxt
