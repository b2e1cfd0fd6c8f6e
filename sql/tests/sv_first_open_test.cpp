// The first opens of a new database, several processes at once: exactly one
// catalogue is made, every process opens that one, and no process removes
// what another made.
// - A process that found no catalogue is stopped just before it makes its
//   own (at the first open of its temporary file); another process makes
//   the database, a table and a row meanwhile; the first then goes on, its
//   catalogue loses, and it opens the other's: both tables and rows stay.
// - Two and four sqlrun processes on an empty folder, each with a CREATE
//   TABLE of its own and an INSERT, held at their first look into the
//   folder until all are there, then let go at once, over many rounds:
//   every process ends 0, every table and row is there, and the next open
//   finds nothing to put right.
// The processes stop themselves through the fault injector (action stop)
// and the test waits for each to be stopped: a barrier, no sleeps.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sql/tests/sv_reopen.h"
#include "testing/kxfault.h"
#include "testing/kxtest.h"

namespace {

namespace fs = std::filesystem;

class FirstOpen : public svt::ReopenTest {
 protected:
  // The statements of process i: its own table Ti and a row in it.
  static std::string work(int i) {
    const std::string t = "T" + std::to_string(i);
    return "CREATE TABLE " + t + " (K INTEGER, V CHAR(8));\nINSERT INTO " + t + " (K, V) VALUES (" +
           std::to_string(i) + ", 'row" + std::to_string(i) + "');\n";
  }
  // sqlrun started with `statements` on `dir`, stopping itself before the
  // first call of `calls` on a path beginning with `prefix`.
  std::unique_ptr<kxt::Child> start_held(const std::string& dir, const std::string& statements,
                                         const std::string& calls, const std::string& prefix) {
    kxt::FaultPlan p;
    p.calls = calls;
    p.path = prefix;
    p.prog = "sqlrun";
    p.at = 1;
    p.action = "stop";
    return std::make_unique<kxt::Child>(sqlrun_argv(dir, statements), kxt::fault_env(p), kxt::Session::kOwn,
                                        kxt::Stderr::kMerged);
  }
  // Waits until the process has stopped itself (or ended, which fails).
  static bool stopped(const kxt::Child& c) {
    kxt::wait_until([&c] {
      const char state = kxt::proc_state(c.pid());
      return state == 'T' || state == 'Z' || state == 0;
    });
    return kxt::proc_state(c.pid()) == 'T';
  }
  // The folder holds tables T1 .. Tn, each with its row, and nothing to
  // put right: no file set aside, the open silent.
  void expect_tables(const std::string& dir, int n) {
    EXPECT_EQ(reopen(dir), "");
    for (int i = 1; i <= n; ++i) {
      svt::Rows got;
      const std::string t = "T" + std::to_string(i);
      EXPECT_TRUE(rows_of("SELECT K, V FROM " + t, &got)) << t << " " << sql_code;
      EXPECT_EQ(got, svt::Rows{std::to_string(i) + "|row" + std::to_string(i)}) << t;
    }
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".kept"), std::string::npos) << e.path();
    release();
  }
};

// The process whose catalogue loses opens the winner's, and removes
// nothing of it.
TEST_F(FirstOpen, TheLoserOpensTheWinnersCatalogue) {
  const std::string dir = tmp_.file("db");
  fs::create_directory(dir);
  // Held when it has found no catalogue and is about to make its own.
  std::unique_ptr<kxt::Child> late = start_held(dir, work(2), "open", dir + "/.sys_file");
  ASSERT_TRUE(stopped(*late)) << late->output();
  const svt::SqlRun first = sqlrun(dir, work(1));
  ASSERT_EQ(first.code, 0) << first.out;
  kill(late->pid(), SIGCONT);
  const kxt::ExitStatus st = late->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << late->output();
  EXPECT_EQ(late->output(), "");
  expect_tables(dir, 2);
}

// Rounds of first opens at once: every table and row answered is there.
class FirstOpens : public FirstOpen, public ::testing::WithParamInterface<int> {};

TEST_P(FirstOpens, EveryAnsweredTableAndRowIsThere) {
  const int procs = GetParam();
  // The sanitizer tree proves memory and undefined behaviour, which a few
  // rounds meet as well as many: the rounds that catch the race run in the
  // release tree.
  const int rounds = kxt::sanitized() ? 5 : 100;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string dir = tmp_.file("r" + std::to_string(round));
    fs::create_directory(dir);
    std::vector<std::unique_ptr<kxt::Child>> runs;
    // Each held at its first look into the folder, before it knows
    // whether a catalogue is there.
    for (int i = 1; i <= procs; ++i) runs.push_back(start_held(dir, work(i), "open,stat", dir + "/"));
    for (const auto& c : runs) ASSERT_TRUE(stopped(*c)) << c->output();
    for (const auto& c : runs) kill(c->pid(), SIGCONT);
    for (const auto& c : runs) {
      const kxt::ExitStatus st = c->wait();
      EXPECT_TRUE(st.exited && st.code == 0) << c->output();
      EXPECT_EQ(c->output(), "");
    }
    expect_tables(dir, procs);
    fs::remove_all(dir);
  }
}

INSTANTIATE_TEST_SUITE_P(Processes, FirstOpens, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "AtOnce"; });

}  // namespace
