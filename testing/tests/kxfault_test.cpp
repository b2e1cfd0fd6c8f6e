// The fault injector: counts the calls a test selects, fails or kills at
// the Nth, and leaves every other call alone.
#include "testing/kxfault.h"
#include "testing/kxtest.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The probe's counted calls in order (with the folder as the path prefix).
const std::vector<std::string> kProbeCalls = {"mkdir", "open",   "write", "lock", "fsync",
                                              "rename", "stat", "open",  "read", "unlink"};

struct ProbeRun {
  kxt::ExitStatus status;
  std::string output;
};

ProbeRun run_probe(const std::string& dir, const kxt::FaultPlan& plan, bool more = false,
                   const std::vector<std::string>& env = {}) {
  mkdir(dir.c_str(), 0755);
  std::vector<std::string> e = kxt::fault_env(plan);
  e.insert(e.end(), env.begin(), env.end());
  std::vector<std::string> argv = {KX_HELPER_KXFAULT_PROBE, dir};
  if (more) argv.push_back("more");
  kxt::Child c(argv, e);
  ProbeRun r;
  r.status = c.wait();
  r.output = c.output();
  return r;
}

// The family of a log line ("[FAULT ]pid prog n family what").
std::string family_of(const std::string& line) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    w.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  const size_t at = w[0] == "FAULT" ? 4 : 3;
  return at < w.size() ? w[at] : "";
}

TEST(FaultInjector, CountsEachSelectedCallOfARunInOrder) {
  kxt::TempDir dir;
  kxt::FaultPlan plan;
  plan.path = dir.path() + "/";
  plan.log = dir.file("fault.log");
  const ProbeRun r = run_probe(dir.path(), plan);
  ASSERT_TRUE(r.status.exited && r.status.code == 0) << r.output;
  const kxt::FaultLog log = kxt::read_fault_log(plan.log);
  EXPECT_EQ(log.calls, static_cast<long>(kProbeCalls.size()));
  EXPECT_EQ(log.faults, 0);
  ASSERT_EQ(log.lines.size(), kProbeCalls.size());
  for (size_t i = 0; i < kProbeCalls.size(); ++i) EXPECT_EQ(family_of(log.lines[i]), kProbeCalls[i]) << i;
}

// Every N of the run: the Nth call fails with the chosen error and the
// probe names it; kill ends the run by SIGKILL before the call.
TEST(FaultInjector, FailsOrKillsAtEveryCallOfTheRun) {
  for (size_t n = 1; n <= kProbeCalls.size(); ++n) {
    for (const char* action : {"fail", "kill"}) {
      SCOPED_TRACE(std::to_string(n) + " " + action);
      kxt::TempDir dir;
      kxt::FaultPlan plan;
      plan.path = dir.path() + "/";
      plan.log = dir.file("fault.log");
      plan.at = static_cast<long>(n);
      plan.action = action;
      plan.err = "ENOSPC";
      const ProbeRun r = run_probe(dir.path(), plan);
      const kxt::FaultLog log = kxt::read_fault_log(plan.log);
      EXPECT_EQ(log.faults, 1);
      EXPECT_EQ(log.calls, static_cast<long>(n));
      ASSERT_FALSE(log.lines.empty());
      EXPECT_EQ(family_of(log.lines.back()), kProbeCalls[n - 1]);
      if (std::string(action) == "kill") {
        EXPECT_EQ(r.status.signal, SIGKILL);
      } else {
        EXPECT_TRUE(r.status.exited && r.status.code == 1);
        EXPECT_NE(r.output.find("failed: " + kProbeCalls[n - 1] + " ENOSPC"), std::string::npos) << r.output;
      }
    }
  }
}

// Selection: by family, by program name, by path; named points; a counter
// shared by two runs.
TEST(FaultInjector, SelectsByFamilyProgramPathAndSharesItsCounter) {
  kxt::TempDir dir;
  kxt::FaultPlan plan;
  plan.path = dir.path() + "/";
  plan.log = dir.file("fault.log");

  plan.calls = "rename,read";
  plan.at = 2;
  ProbeRun r = run_probe(dir.file("1"), plan);
  EXPECT_NE(r.output.find("failed: read EIO"), std::string::npos) << r.output;

  plan.calls = "";
  plan.prog = "another";
  plan.at = 1;
  r = run_probe(dir.file("2"), plan);
  EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.output;

  plan.prog = "";
  plan.path = dir.path() + "/elsewhere/";
  r = run_probe(dir.file("3"), plan);
  EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.output;

  plan.path = "probe.";
  plan.calls = "point";
  r = run_probe(dir.file("4"), plan);
  EXPECT_NE(r.output.find("failed: point EIO"), std::string::npos) << r.output;

  // Two runs share one counter: the second run's third call is number 13.
  plan.path = dir.path() + "/";
  plan.calls = "";
  plan.shared = dir.file("counter");
  plan.at = static_cast<long>(kProbeCalls.size()) + 3;
  for (const char* sub : {"5", "6"}) {
    r = run_probe(dir.file(sub), plan);
  }
  EXPECT_NE(r.output.find("failed: write EIO"), std::string::npos) << r.output;
}

// The later families (never counted unless named): links, times, modes,
// folder reads, stdio writes, allocations of at least KXFAULT_ALLOC_MIN
// bytes and shared-memory objects, each counted in order and failed at
// every N. A sanitizer build's allocator is its own: no allocation counts
// there.
TEST(FaultInjector, CountsAndFailsTheLaterFamilies) {
  std::vector<std::string> want = {"link", "utimes", "utimes", "chmod", "chmod", "readdir", "stdio", "stdio", "stdio"};
  if (!kxt::sanitized()) want.push_back("alloc");
  for (const char* f : {"shm", "shm", "shm"}) want.push_back(f);
  const std::vector<std::string> env = {"KXFAULT_ALLOC_MIN=1000000"};
  kxt::TempDir dir;
  kxt::FaultPlan plan;
  plan.log = dir.file("fault.log");
  // The default families see none of these calls.
  ProbeRun r = run_probe(dir.file("0"), plan, true, env);
  ASSERT_TRUE(r.status.exited && r.status.code == 0) << r.output;
  for (const std::string& line : kxt::read_fault_log(plan.log).lines)
    EXPECT_EQ(std::find(want.begin(), want.end(), family_of(line)), want.end()) << line;
  plan.calls = "link,utimes,chmod,readdir,stdio,alloc,shm";
  unlink(plan.log.c_str());
  r = run_probe(dir.file("1"), plan, true, env);
  ASSERT_TRUE(r.status.exited && r.status.code == 0) << r.output;
  kxt::FaultLog log = kxt::read_fault_log(plan.log);
  ASSERT_EQ(log.lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(family_of(log.lines[i]), want[i]) << i;
  for (size_t n = 1; n <= want.size(); ++n) {
    SCOPED_TRACE(n);
    unlink(plan.log.c_str());
    plan.at = static_cast<long>(n);
    r = run_probe(dir.file("n" + std::to_string(n)), plan, true, env);
    EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.output;
    EXPECT_NE(r.output.find("failed: " + want[n - 1] + " EIO"), std::string::npos) << r.output;
    EXPECT_EQ(kxt::read_fault_log(plan.log).faults, 1);
  }
}

}  // namespace

namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "(none)";
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

// The power cut at every counted call of the probe's cut steps: what the
// disk keeps is always a state the steps passed through with everything
// synced, never a write or a name that no sync followed. Cut after the
// last step, the unsynced "three", "n" and the removal of "gone" are lost,
// and "k", opened for writing but never changed, keeps its time.
TEST(FaultInjector, APowerCutLosesEveryChangeNoSyncFollowed) {
  long calls = 0;
  {
    kxt::TempDir dir;
    kxt::FaultPlan plan;
    plan.path = dir.file("app") + "/";
    plan.log = dir.file("fault.log");
    mkdir(dir.file("app").c_str(), 0755);
    kxt::Child c({KX_HELPER_KXFAULT_PROBE, dir.file("app"), "cut"}, kxt::fault_env(plan));
    ASSERT_EQ(c.wait().code, 0) << c.output();
    calls = kxt::read_fault_log(plan.log).calls;
    ASSERT_GT(calls, 10);
  }
  for (long n = 1; n <= calls + 1; ++n) {
    for (const char* lose : {"all", "names", "data"}) {
      SCOPED_TRACE(std::to_string(n) + " " + lose);
      kxt::TempDir dir;
      const std::string app = dir.file("app"), d = app + "/d";
      mkdir(app.c_str(), 0755);
      mkdir(dir.file("cut").c_str(), 0700);
      kxt::FaultPlan plan;
      plan.path = app + "/";
      plan.log = dir.file("fault.log");
      plan.at = n;
      plan.action = "cut";
      plan.cut_dir = dir.file("cut");
      kxt::Child c({KX_HELPER_KXFAULT_PROBE, app, "cut"}, kxt::fault_env(plan));
      const kxt::ExitStatus st = c.wait();
      EXPECT_TRUE(n > calls ? st.exited && st.code == 0 : st.signal == SIGKILL) << c.output();
      kxt::power_cut(dir.file("cut"), app, lose);
      const std::string a = file_text(d + "/a");
      if (std::string(lose) == "all") {
        EXPECT_TRUE(a == "(none)" || a == "one" || a == "two") << a;
        EXPECT_EQ(file_text(d + "/n"), "(none)");
        EXPECT_EQ(file_text(d + "/t"), "(none)");
        if (a != "(none)") {
          EXPECT_EQ(file_text(d + "/gone"), "old");
        }
      }
      if (std::string(lose) == "data") {
        EXPECT_NE(file_text(d + "/n"), "new");
      }
      // A durable file that no write changed keeps its content and its
      // time: a disk has nothing of it to lose.
      struct stat k {};
      if (file_text(d + "/k") == "keep") {
        ASSERT_EQ(stat((d + "/k").c_str(), &k), 0);
        EXPECT_EQ(k.st_mtime, 1000000000);
      }
      if (n > calls) {
        const char* want = std::string(lose) == "names" ? "three" : "two";
        EXPECT_EQ(a, want);
        EXPECT_EQ(file_text(d + "/gone"), std::string(lose) == "data" ? "(none)" : "old");
      }
      EXPECT_TRUE(std::filesystem::is_empty(dir.file("cut")));
    }
  }
}

// A counting run with sites names for each call the place in the program
// that made it; the sanitizer tree's loops take one N for each place,
// shared out between the slices of a loop, or all of them in a slice that
// stands alone.
TEST(FaultInjector, NamesEachCallsSiteAndALoopTakesOneNForEach) {
  kxt::TempDir dir;
  kxt::FaultPlan plan;
  plan.path = dir.path() + "/";
  plan.log = dir.file("fault.log");
  std::vector<std::string> env = kxt::fault_env(plan);
  for (std::string& e : env)
    if (e.rfind("KXFAULT_SITES=", 0) == 0) e = "KXFAULT_SITES=1";
  mkdir(dir.file("p").c_str(), 0755);
  kxt::Child c({KX_HELPER_KXFAULT_PROBE, dir.file("p")}, env);
  ASSERT_EQ(c.wait().code, 0) << c.output();
  const kxt::FaultLog log = kxt::read_fault_log(plan.log);
  ASSERT_EQ(log.calls, static_cast<long>(kProbeCalls.size()));
  ASSERT_EQ(log.sites.size(), kProbeCalls.size());
  std::set<std::string> places;
  for (const std::string& s : log.sites) {
    EXPECT_EQ(s.rfind("@kxfault_probe+", 0), 0u) << s;
    places.insert(s);
  }
  // Each call of the probe stands at a place of its own.
  EXPECT_EQ(places.size(), kProbeCalls.size());

  kxt::FaultLog made;
  made.calls = 9;
  made.sites = {"@a", "@b", "@a", "@c", "@b", "@a", "@d", "@c", "@a"};
  using V = std::vector<long>;
  // Slices of three share the four sites' first calls (1, 2, 4, 7).
  EXPECT_EQ(kxt::points_by_site(made, 1, 3), (V{1, 4, 7}));
  EXPECT_EQ(kxt::points_by_site(made, 2, 3), (V{2}));
  EXPECT_EQ(kxt::points_by_site(made, 3, 3), (V{}));
  // A slice alone takes each site at its own first N; N past the count stay.
  EXPECT_EQ(kxt::points_by_site(made, 2, 3, 0, true), (V{2, 8}));
  EXPECT_EQ(kxt::points_by_site(made, 1, 1, 10, true), (V{1, 2, 4, 7, 10}));
  // No sites: an even spread of four.
  made.sites.clear();
  EXPECT_EQ(kxt::points_by_site(made, 1, 1), (V{1, 3, 6, 9}));
  EXPECT_EQ(kxt::loop_points(made, 1, 1).size(), kxt::sanitized() ? 4u : 9u);
}

// A stdio read on a selected stream (sread) fails as a failed read does:
// nothing read, the stream's error indicator set, errno the error; never an
// end of file. Every other call reads on.
TEST(FaultInjector, AFailedStdioReadIsAnErrorNeverAnEnd) {
  const std::vector<std::string> kCalls = {"fgets", "fgetc", "getc", "fread", "getline", "getdelim"};
  for (long n = 0; n <= static_cast<long>(kCalls.size()); ++n) {
    SCOPED_TRACE(n);
    kxt::TempDir dir;
    kxt::FaultPlan plan;
    plan.calls = "sread";
    plan.path = dir.path() + "/";
    plan.log = dir.file("fault.log");
    plan.at = n;
    kxt::Child c({KX_HELPER_KXFAULT_PROBE, dir.path(), "sread"}, kxt::fault_env(plan));
    ASSERT_EQ(c.wait().code, 0) << c.output();
    std::string want;
    for (size_t i = 0; i < kCalls.size(); ++i)
      want += kCalls[i] + (static_cast<long>(i) + 1 == n ? " error EIO\n" : " ok\n");
    EXPECT_EQ(c.output(), want);
    EXPECT_EQ(kxt::read_fault_log(plan.log).calls, static_cast<long>(kCalls.size()));
  }
}
