// The writes the engine makes on its own behalf (a table's open flag and
// MAXREC text in the catalogue as it opens and closes, what giving the
// locks back writes) are never lost silently. A small run (sv_hold_run:
// open T, read it, write a row, close it, in two rounds) fails its Nth
// write with EIO through the shared fault injector, for every N up to the
// run's length L, once over the catalogue's files (sys_file.cdb,
// sys_file.mdx) and once over every file of the database:
// - held (sv_hold_database), the round whose write failed reports it: at
//   its release (and sv_hold_failed before it) for a write the engine made
//   on its own behalf, which fails no statement; at the statement for the
//   statement's own write (the row of the INSERT). The other round reports
//   nothing;
// - held and never released, sv_hold_failed reports every failure of the
//   engine's own writes;
// - without a hold, exactly one call reports it: the one it happened in.
// Every report carries the kit's E4WRITE and a text naming the file. After
// each faulted run the database serves an unfaulted run again. The
// release tree takes every N; the sanitizer tree one N for each call site
// (kxt::loop_points). Each run has a fresh database: a copy of one that
// sv_hold_run set up once, made in the test's own process with the files'
// times (a copy with other times would differ from its indexes' stamps,
// which has the kit rebuild the catalogue's index at the first open).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/kxfault.h"
#include "testing/kxtest.h"

namespace {

namespace fs = std::filesystem;

struct Failure {
  int round = -1;
  std::string step;
  std::string line;
};

struct HelperRun {
  int code = -1;
  std::string out;
  std::vector<Failure> failures;
};

HelperRun run_helper(const std::string& dir, const std::string& mode, const std::vector<std::string>& env = {}) {
  kxt::Child child({KX_HELPER_SV_HOLD_RUN, dir, mode}, env);
  const kxt::ExitStatus st = child.wait();
  HelperRun r;
  r.code = st.exited ? st.code : -1;
  r.out = child.output();
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("FAILED ", 0) != 0) continue;
    Failure f;
    std::istringstream words(line.substr(7));
    words >> f.round >> f.step;
    f.line = line;
    r.failures.push_back(f);
  }
  return r;
}

// A copy of the database folder `from` in `to`, with the files' times.
void copy_db(const std::string& from, const std::string& to) {
  fs::create_directory(to);
  for (const auto& e : fs::directory_iterator(from)) {
    const fs::path file = fs::path(to) / e.path().filename();
    fs::copy_file(e.path(), file);
    fs::last_write_time(file, fs::last_write_time(e.path()));
  }
}

// A database with T and its one row, set up by sv_hold_run in `dir`.
std::string set_up(const std::string& dir) {
  fs::create_directory(dir);
  const HelperRun setup = run_helper(dir, "setup");
  EXPECT_EQ(setup.code, 0) << setup.out;
  return dir;
}

struct Case {
  const char* mode;   // sv_hold_run's mode
  const char* files;  // the files whose writes fail: "sys_file" or "" (all)
  const char* name;
};

class LostWriteTest : public ::testing::TestWithParam<Case> {
 protected:
  // A fresh database with T and its one row.
  std::string fresh(long n) {
    if (model_.empty()) model_ = set_up(tmp_.file("model"));
    const std::string dir = tmp_.file("db" + std::to_string(n));
    copy_db(model_, dir);
    return dir;
  }
  kxt::FaultPlan plan(const std::string& dir, long at) {
    kxt::FaultPlan p;
    p.calls = "write";
    p.path = dir + "/" + GetParam().files;
    p.prog = "sv_hold_run";
    p.at = at;
    p.log = tmp_.file("fault.log");
    fs::remove(p.log);
    return p;
  }

  kxt::TempDir tmp_;
  std::string model_;
};

bool statement_step(const std::string& step) { return step != "ask" && step != "release" && step != "close"; }

TEST_P(LostWriteTest, EveryFailedWriteIsReportedByItsScope) {
  const std::string mode = GetParam().mode;
  const bool catalogue = *GetParam().files != '\0';
  // The run's length: every write of the selected files it makes.
  const std::string counted = fresh(0);
  kxt::FaultPlan p = plan(counted, 0);
  const HelperRun clean = run_helper(counted, mode, kxt::fault_env(p));
  ASSERT_EQ(clean.code, 0) << clean.out;
  ASSERT_TRUE(clean.failures.empty()) << clean.out;
  const kxt::FaultLog log = kxt::read_fault_log(p.log);
  const long calls = log.calls;
  // L is 8 writes of the catalogue a round (the open flag and the header
  // as T opens, and again as it closes), 10 with T's own (the row and the
  // header); 8 in all with "ask", which stops after its first round.
  ASSERT_GT(calls, 2);
  ASSERT_LT(calls, 80);
  long asked = 0;
  for (const long n : kxt::loop_points(log, 1, 1, 0, true)) {
    SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(calls));
    const std::string dir = fresh(n);
    p = plan(dir, n);
    const HelperRun r = run_helper(dir, mode, kxt::fault_env(p));
    ASSERT_EQ(kxt::read_fault_log(p.log).faults, 1);
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_FALSE(r.failures.empty()) << r.out;
    // One round reports, with the kit's write failure naming the file.
    const int round = r.failures[0].round;
    for (const Failure& f : r.failures) {
      EXPECT_EQ(f.round, round) << r.out;
      EXPECT_NE(f.line.find("code=-1200 kit=-120 "), std::string::npos) << f.line;
      EXPECT_NE(f.line.find(catalogue ? dir + "/sys_file." : dir + "/"), std::string::npos) << f.line;
    }
    const Failure& last = r.failures.back();
    if (mode == "plain" || statement_step(last.step)) {
      // The call it happened in, alone (in a held run: the statement's own
      // write, which the catalogue's files never are).
      EXPECT_EQ(r.failures.size(), 1u) << r.out;
      EXPECT_TRUE(mode == "plain" || !catalogue) << r.out;
    } else if (mode == "ask") {
      ASSERT_EQ(r.failures.size(), 1u) << r.out;
      EXPECT_EQ(last.step, "ask");
    } else {
      // The statements of the hold succeed; its release reports, and
      // sv_hold_failed before it when the write came before the release.
      EXPECT_EQ(last.step, "release") << r.out;
      if (r.failures.size() == 2) {
        EXPECT_EQ(r.failures[0].step, "ask") << r.out;
        ++asked;
      } else {
        EXPECT_EQ(r.failures.size(), 1u) << r.out;
      }
    }
    // The database serves a run again.
    const HelperRun again = run_helper(dir, mode);
    EXPECT_EQ(again.code, 0) << again.out;
    EXPECT_TRUE(again.failures.empty()) << again.out;
  }
  // In a held run most of the catalogue's writes come before the release.
  if (mode == "release") {
    EXPECT_GT(asked, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, LostWriteTest,
                         ::testing::Values(Case{"release", "sys_file", "HeldCatalogue"},
                                           Case{"ask", "sys_file", "UnreleasedCatalogue"},
                                           Case{"plain", "sys_file", "PlainCatalogue"},
                                           Case{"release", "", "HeldAllFiles"},
                                           Case{"ask", "", "UnreleasedAllFiles"},
                                           Case{"plain", "", "PlainAllFiles"}),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace

// An index file is replaced only once the processes that hold it open can
// be told that it goes (its retire mark): when that mark cannot be
// written, the file stays as it was and the replacement fails. Here the
// catalogue's index is out of step with its table (the table's time
// changed), so the first open rebuilds it; failing the mark's write fails
// the open, with the kit's E4WRITE naming the index.
TEST(LostWrite, AnIndexWhoseHoldersCannotBeToldItGoesStays) {
  kxt::TempDir tmp;
  const std::string dir = tmp.file("db");
  fs::create_directory(dir);
  ASSERT_EQ(run_helper(dir, "setup").code, 0);
  const std::string cdb = dir + "/sys_file.cdb";
  fs::last_write_time(cdb, fs::last_write_time(cdb) - std::chrono::hours(1));
  const std::string mdx_before = kxt::read_file(dir + "/sys_file.mdx");

  kxt::FaultPlan p;
  p.calls = "write";
  p.path = dir + "/sys_file.mdx";  // the temporary file beside it is not counted
  p.prog = "sv_hold_run";
  p.at = 1;
  p.log = tmp.file("fault.log");
  const HelperRun r = run_helper(dir, "ask", kxt::fault_env(p));
  ASSERT_EQ(kxt::read_fault_log(p.log).faults, 1);
  EXPECT_EQ(r.code, 2) << r.out;
  ASSERT_EQ(r.failures.size(), 1u) << r.out;
  EXPECT_EQ(r.failures[0].step, "open");
  // sv_open has turned the SQL code into the kit's already.
  EXPECT_NE(r.failures[0].line.find("code=-120 "), std::string::npos) << r.out;
  EXPECT_NE(r.failures[0].line.find("sys_file.mdx"), std::string::npos) << r.out;
  EXPECT_EQ(kxt::read_file(dir + "/sys_file.mdx"), mdx_before);
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().rfind(".sys_file", 0), std::string::npos) << e.path();

  // Unfaulted, the open rebuilds the index and the run goes through.
  const HelperRun again = run_helper(dir, "ask");
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_TRUE(again.failures.empty()) << again.out;
  EXPECT_NE(kxt::read_file(dir + "/sys_file.mdx"), mdx_before);
}

// sqlrun holds each statement whole (sv_hold_statement): a write of the
// catalogue that fails while the statement opens its table fails that
// statement before it writes anything (its caller may run it again without
// writing a row twice); one that fails as the table closes, after the
// statement's rows are written, fails the run when the database closes.
// Either way the run exits 1 with the kit's line naming the file.
TEST(LostWrite, SqlrunFailsWhenAWriteOfItsCatalogueFailed) {
  kxt::TempDir tmp;
  const std::string script = tmp.file("script.sql");
  kxt::write_file(script, "SELECT K FROM T;\nINSERT INTO T (K, V) VALUES (5, 'x');\n");
  auto sqlrun = [&](const std::string& dir, const std::vector<std::string>& env) {
    kxt::Child c({KX_HELPER_SQLRUN, dir, script}, env, kxt::Session::kTest, kxt::Stderr::kMerged);
    const kxt::ExitStatus st = c.wait();
    return HelperRun{st.exited ? st.code : -1, c.output(), {}};
  };
  const std::string model = set_up(tmp.file("model"));
  auto fresh = [&](long n) {
    const std::string dir = tmp.file("db" + std::to_string(n));
    copy_db(model, dir);
    return dir;
  };
  kxt::FaultPlan p;
  p.calls = "write";
  p.prog = "sqlrun";
  p.log = tmp.file("fault.log");
  const std::string counted = fresh(0);
  p.path = counted + "/sys_file";
  const HelperRun clean = sqlrun(counted, kxt::fault_env(p));
  ASSERT_EQ(clean.code, 0) << clean.out;
  // Each statement opens T (its flag and the header) and closes it again.
  const kxt::FaultLog log = kxt::read_fault_log(p.log);
  const long calls = log.calls;
  ASSERT_GT(calls, 1);
  ASSERT_LT(calls, 40);
  for (const long n : kxt::loop_points(log, 1, 1, 0, true)) {
    SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(calls));
    const std::string dir = fresh(n);
    fs::remove(p.log);
    p.path = dir + "/sys_file";
    p.at = n;
    const HelperRun r = sqlrun(dir, kxt::fault_env(p));
    ASSERT_EQ(kxt::read_fault_log(p.log).faults, 1);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("Table kit error -120"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(dir + "/sys_file."), std::string::npos) << r.out;
    const HelperRun again = sqlrun(dir, {});
    EXPECT_EQ(again.code, 0) << again.out;
  }
}
