// The drawing pass as tabmill runs it, with every call under the drawing
// folder of SHARED failing or the run killed before it (the shared fault
// injector; kxfaultloop.h): a later rebuild (-R), whose pass removes and
// makes every run-time copy again (a first run only makes them). The loop
// runs on an application of its own (examples/tests/drawpass: one domain,
// the sample's tank.g with its script streams and pumps.pls, the four tags
// they name, a dependency list of three table files), so that each run
// does little besides the pass; the calls under the drawing folder are
// those of a run on the whole sample. A look at a drawing or its script
// streams (.gs, .gc) that fails fails the run by name, never passes for
// "no such file": every drawing file is then as it was or as a clean run
// writes it, and the next normal run writes what a clean run writes.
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
const std::string kFixture = kExamples + "/tests/drawpass";

// An application made by sqlrun from `sql`, with the sample's drawings and
// script libraries of SHARED as the build made them, where their NDISP
// rows put them; tabmill runs on it with `kxpath` before the installation
// root.
class MillApp : public ::testing::Test {
 protected:
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string app = tmp.file("app");
  std::string kxpath = kExamples;

  void make_app(const std::string& sql) {
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    kxt::Child c({KX_HELPER_SQLRUN, app, sql});
    const kxt::ExitStatus st = c.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << c.output();
    fs::create_directories(app + "/shared/drw");
    for (const auto& e : fs::directory_iterator(kHome + "/../examples/drawings/shared/drw"))
      fs::copy_file(e.path(), app + "/shared/drw/" + e.path().filename().string());
  }
  // tabmill with its error output joined to its output; `more_env` (the
  // injector's, in a loop) reaches tabmill alone.
  kxt::LoopRun mill(const std::vector<std::string>& args, const std::vector<std::string>& more_env = {}) {
    std::vector<std::string> argv = {KX_HELPER_TABMILL, "-A" + app};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"KXHOME=" + kHome, "KXPATH=" + kxpath + "," + kHome, "KXAPP=" + app};
    env.insert(env.end(), more_env.begin(), more_env.end());
    kxt::Child c(argv, env, kxt::Session::kTest, kxt::Stderr::kMerged);
    const kxt::ExitStatus st = c.wait();
    return {st.exited ? st.code : -1, c.output()};
  }
};

// The loop's families, each in parts: part i of a family takes N = i + 1,
// i + 1 + parts, ..., so that the parts of a family together take every N
// (in the sanitizer tree one N for each call site, kxt::loop_points).
// Each N is the application put back (in this process) and two runs of
// tabmill (the faulted one and the next); each part adds a clean run and a
// counting run. Four parts of each look family (about 60 N each) and the
// writes in one give nine tests for ctest to spread over the CPUs.
constexpr int kLookParts = 4;
struct Family {
  const char* calls;
  const char* action;
  const char* err;
  int parts;
};
const Family kFamilies[] = {
    {kxt::kLoopLooks, "fail", "EIO", kLookParts},
    {kxt::kLoopWrites, "fail", "ENOSPC", 1},
    {kxt::kLoopLooks, "kill", "EIO", kLookParts},
};
constexpr int kPartCount = 2 * kLookParts + 1;

class DrawingPassFaults : public MillApp, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    kxpath = kFixture;
    make_app(kFixture + "/drawpass.sql");
  }
};

TEST_P(DrawingPassFaults, EveryFailedOrKilledCallLeavesWholeFilesAndTheNextRunClean) {
  ASSERT_EQ(mill({"-Gi"}).code, 0);
  const std::vector<std::string> args = {"-Gi", "-R"};
  const std::string pristine = tmp.file("pristine");
  kxt::copy_tree(app, pristine);
  kxt::FaultLoop loop;
  loop.prog = "tabmill";
  loop.path = app + "/shared/drw/";
  loop.log = tmp.file("fault.log");
  loop.outputs = app + "/shared/drw";
  loop.reset = [&] {
    fs::remove_all(app);
    kxt::copy_tree(pristine, app);
  };
  loop.run = [&](const std::vector<std::string>& fault) { return mill(args, fault); };
  int part = GetParam();
  for (const Family& f : kFamilies) {
    if (part < f.parts) {
      kxt::run_fault_loop(loop, f.calls, f.action, f.err, part + 1, f.parts);
      return;
    }
    part -= f.parts;
  }
}

INSTANTIATE_TEST_SUITE_P(Later, DrawingPassFaults, ::testing::Range(0, kPartCount));

class DrawingPass : public MillApp {
 protected:
  void SetUp() override { make_app(kExamples + "/config/sample.sql"); }
};

// A failed look at a drawing's script stream (.gs) is no missing stream:
// the run on the whole sample fails naming the drawing, and its run-time
// copy (.go) is not made, so that the next run makes them all.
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
