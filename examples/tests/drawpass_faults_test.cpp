// The drawing pass as tabmill runs it on the sample application, with
// every call under the drawing folder of SHARED failing or the run killed
// before it (the shared fault injector; kxfaultloop.h): a later rebuild
// (-R), whose pass removes and makes every run-time copy again (a first
// run only makes them). Each tabmill run writes every table of the sample,
// so the loop takes the one run that does the most in the drawing folder. A look at a drawing or its script streams (.gs, .gc) that fails
// fails the run by name, never passes for "no such file": every drawing
// file is then as it was or as a clean run writes it, and the next normal
// run writes what a clean run writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/kxfaultloop.h"
#include "testing/kxtest.h"

namespace fs = std::filesystem;

namespace {

const std::string kHome = KX_HOME_DIR;
const std::string kExamples = std::string(KX_SOURCE_DIR) + "/examples";

class DrawingPass : public ::testing::Test {
 protected:
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string app = tmp.file("app");

  void SetUp() override {
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    kxt::Child c({KX_HELPER_SQLRUN, app, kExamples + "/config/sample.sql"});
    const kxt::ExitStatus st = c.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << c.output();
    // The sample's drawings and script libraries of SHARED as the build
    // made them, where their NDISP rows put them.
    fs::create_directories(app + "/shared/drw");
    for (const auto& e : fs::directory_iterator(kHome + "/../examples/drawings/shared/drw"))
      fs::copy_file(e.path(), app + "/shared/drw/" + e.path().filename().string());
  }
  kxt::LoopRun mill(const std::vector<std::string>& args, const std::vector<std::string>& more_env = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KX_HELPER_TABMILL, "-A" + app};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"KXHOME=" + kHome, "KXPATH=" + kExamples + "," + kHome, "KXAPP=" + app};
    env.insert(env.end(), more_env.begin(), more_env.end());
    kxt::Child c(argv, env);
    const kxt::ExitStatus st = c.wait();
    return {st.exited ? st.code : -1, c.output()};
  }
};

class DrawingPassFaults : public DrawingPass, public ::testing::WithParamInterface<int> {};

TEST_P(DrawingPassFaults, EveryFailedOrKilledCallLeavesWholeFilesAndTheNextRunClean) {
  ASSERT_EQ(mill({"-Gi"}).code, 0);
  const std::vector<std::string> args = {"-Gi", "-R"};
  const std::string pristine = tmp.file("pristine");
  ASSERT_EQ(kxt::run_exit_code({"/bin/cp", "-a", app, pristine}), 0);
  kxt::FaultLoop loop;
  loop.prog = "tabmill";
  loop.path = app + "/shared/drw/";
  loop.log = tmp.file("fault.log");
  loop.outputs = app + "/shared/drw";
  loop.reset = [&] {
    fs::remove_all(app);
    ASSERT_EQ(kxt::run_exit_code({"/bin/cp", "-a", pristine, app}), 0);
  };
  loop.run = [&](const std::vector<std::string>& fault) { return mill(args, fault); };
  // Every third call failed with EIO (in two parts), every write with
  // ENOSPC, a kill before every sixth call, each part starting at a
  // different N.
  switch (GetParam()) {
    case 0: kxt::run_fault_loop(loop, kxt::kLoopLooks, "fail", "EIO", 1, 6); break;
    case 1: kxt::run_fault_loop(loop, kxt::kLoopLooks, "fail", "EIO", 4, 6); break;
    case 2: kxt::run_fault_loop(loop, kxt::kLoopWrites, "fail", "ENOSPC", 1, 1); break;
    default: kxt::run_fault_loop(loop, kxt::kLoopLooks, "kill", "EIO", 2, 6); break;
  }
}

INSTANTIATE_TEST_SUITE_P(Later, DrawingPassFaults, ::testing::Range(0, 4));

// A failed look at a drawing's script stream (.gs) is no missing stream:
// the run fails naming the drawing, and its run-time copy (.go) is not
// made, so that the next run makes them all.
TEST_F(DrawingPass, AFailedLookAtAScriptStreamFailsTheRunByName) {
  kxt::FaultPlan plan;
  plan.calls = "stat";
  plan.path = app + "/shared/drw/tank.gs";
  plan.prog = "tabmill";
  plan.at = 1;
  plan.times = 0;
  plan.log = tmp.file("fault.log");
  kxt::LoopRun r = mill({"-Gi"}, kxt::fault_env(plan));
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("tank"), std::string::npos) << r.out;
  EXPECT_GE(kxt::read_fault_log(plan.log).faults, 1);
  EXPECT_FALSE(fs::exists(app + "/shared/drw/tank.go"));
  r = mill({"-Gi"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(fs::exists(app + "/shared/drw/tank.go"));
  EXPECT_EQ(kxt::read_file(app + "/shared/drw/tank.gso"), kxt::read_file(app + "/shared/drw/tank.gs"));
}

}  // namespace
