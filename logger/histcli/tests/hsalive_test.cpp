// The data point logger's look at whether its historian lives
// (hs_task_alive), with the Nth open or read of /proc by the logger's
// process failing: a look that fails proves nothing, so a live historian
// is never taken for dead, and a dead one is found dead.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "kernel/kx.h"
#include "logger/histsrv/tests/hsrapp.h"
#include "testing/kxfault.h"
#include "testing/kxtest.h"

namespace {

class HsAlive : public hct::HistApp {
 protected:
  // Runs the helper with the Nth /proc call failing with `err` and has it
  // look `looks` times at the historian: its answers in order, or
  // "refused" alone when its registration was refused (KX_EOBJECTS: it
  // could not read its own start time). `counted`: the log of a counting
  // run (n 0).
  std::vector<std::string> looks(int hist_tid, long n, const char* err, int looks, kxt::FaultLog* counted) {
    kxt::FaultPlan plan;
    plan.calls = "open,read";
    plan.path = "/proc/";
    plan.prog = "hsalive";
    plan.at = n;
    plan.err = err;
    plan.log = tmp.file("alive" + std::to_string(n) + err + ".log");
    kxt::Child a({KX_HELPER_HSALIVE, std::to_string(hist_tid)}, kxt::fault_env(plan));
    std::vector<std::string> out;
    if (!a.wait_line("ready", std::chrono::seconds(5))) {
      if (a.output() == "not registered " + std::to_string(-KX_EOBJECTS) + "\n" && a.wait().code == 3)
        out.push_back("refused");
      else
        ADD_FAILURE() << a.output();
      return out;
    }
    for (int k = 1; k <= looks; ++k) {
      a.send_line("");
      const std::string said = "look " + std::to_string(k) + " ";
      if (!a.wait_line(said)) break;
      const std::string rest = a.output().substr(a.output().find(said) + said.size());
      out.push_back(rest.substr(0, rest.find('\n')));
    }
    a.kill(SIGTERM);
    a.wait();
    if (counted) *counted = kxt::read_fault_log(plan.log);
    return out;
  }
};

// The loop: for every N up to the count of a run of four looks (L = 12:
// the helper's own start time and command line, then an open and a read a
// look; the sanitizer tree takes one N for each call site), each of
// EMFILE, EACCES and ENOENT. While histsrv runs every look says alive;
// once it has been killed, every look says dead. A fault of the first two calls (the open and read of the
// helper's own stat) refuses its registration: it never looks.
TEST_F(HsAlive, ALookAtProcThatFailsNeverTakesTheLiveHistorianForDead) {
  kxt::Child* h = start();
  const int hist_tid = kx_name_to_id(me, "histsrv");
  ASSERT_GE(hist_tid, 0);
  constexpr int kLooks = 4;
  kxt::FaultLog counted;
  ASSERT_EQ(looks(hist_tid, 0, "EIO", kLooks, &counted), std::vector<std::string>(kLooks, "alive"));
  ASSERT_GT(counted.calls, kLooks);
  ASSERT_LT(counted.calls, 60);  // the loop's time grows with it
  const std::vector<std::string> refused = {"refused"};
  for (const long n : kxt::loop_points(counted, 1, 1, 0, true))
    for (const char* err : {"EMFILE", "EACCES", "ENOENT"})
      EXPECT_EQ(looks(hist_tid, n, err, kLooks, nullptr), n <= 2 ? refused : std::vector<std::string>(kLooks, "alive"))
          << err << " at " << n;
  h->kill(SIGKILL);
  EXPECT_EQ(h->wait().signal, SIGKILL);
  kxt::FaultLog dead_counted;
  ASSERT_EQ(looks(hist_tid, 0, "EIO", kLooks, &dead_counted), std::vector<std::string>(kLooks, "dead"));
  for (const long n : kxt::loop_points(dead_counted, 1, 1, 0, true))
    for (const char* err : {"EMFILE", "EACCES", "ENOENT"})
      EXPECT_EQ(looks(hist_tid, n, err, kLooks, nullptr), n <= 2 ? refused : std::vector<std::string>(kLooks, "dead"))
          << err << " at " << n;
}

}  // namespace
