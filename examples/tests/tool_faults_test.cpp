// The installation's file tools over every call they make under their
// fixture's folder (the shared fault injector; kxfaultloop.h): ctdump
// printing configuration tables, drwdump printing a drawing with its script
// streams and a script library, basrun compiling a script into a code
// block over an older one and running a routine of a block. Each call is
// failed with EIO, each write with ENOSPC, and the program killed before
// each. After each run:
//   - a run that ends 0 printed (and wrote) exactly what a clean run does:
//     a failed look never passes for an empty or shorter table, drawing or
//     block;
//   - a run that fails names the file it could not read or write, and
//     never says that it is not there; the block it writes is the old one
//     or the whole new one;
//   - the next normal run prints and writes what a clean run does, and no
//     temporary file is left.
// What a run printed is kept (as the file "printed" of the output folder)
// only when it ended 0.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "testing/kxfaultloop.h"
#include "testing/kxtest.h"

namespace fs = std::filesystem;

namespace {

const std::string kHome = KX_HOME_DIR;

struct Tool {
  const char* name;     // the case and the program (KXFAULT_PROG)
  const char* program;  // its path
  bool writes;          // whether it writes files (a loop of ENOSPC)
};

const Tool kTools[] = {
    {"ctdump", KX_HELPER_CTDUMP, false},
    {"drwdump", KX_HELPER_DRWDUMP, false},
    {"basrun_compile", KX_HELPER_BASRUN, true},
    {"basrun_run", KX_HELPER_BASRUN, false},
};
constexpr int kToolCount = sizeof kTools / sizeof kTools[0];

const char kScript[] =
    "Function Sum(n As Long) As Long\n  Dim i As Long\n  For i = 1 To n\n    Sum = Sum + i\n  Next\nEnd Function\n"
    "Sub Show(n As Integer, t As String)\n  Print t; Sum(n), n / 4\nEnd Sub\n";

class ToolFaults : public ::testing::TestWithParam<std::tuple<int, int>> {
 protected:
  kxt::TempDir tmp;
  std::string root = tmp.file("t");  // the fixture: app/ (inputs) and out/
  std::string app = root + "/app";
  std::string out = root + "/out";

  kxt::LoopRun run_tool(const Tool& t, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", t.program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> all = {"KXHOME=" + kHome};
    all.insert(all.end(), env.begin(), env.end());
    kxt::Child c(argv, all);
    const kxt::ExitStatus st = c.wait();
    return {st.exited ? st.code : -1, c.output()};
  }
};

TEST_P(ToolFaults, EveryFailedOrKilledCallFailsByNameAndTheNextRunIsClean) {
  const Tool& tool = kTools[std::get<0>(GetParam())];
  // Each part of kxfaultloop.h's loop in two halves (every other N).
  const kxt::LoopSlice& part = kxt::kLoopSlices[std::get<1>(GetParam()) / 2];
  const long half = std::get<1>(GetParam()) % 2;
  if (!tool.writes && std::string(part.err) == "ENOSPC") GTEST_SKIP() << tool.name << " writes no file";
  const std::string name = tool.name;
  fs::create_directories(app);
  fs::create_directories(out);
  std::vector<std::string> args;
  std::vector<std::string> inputs;  // the names one of which a failure names
  if (name == "ctdump") {
    kxt::Child w({KX_HELPER_CTWRITE, "-A" + app, std::string(KX_SOURCE_DIR) + "/common/tools/tests/data/ct_sample.desc"});
    ASSERT_EQ(w.wait().code, 0) << w.output();
    args = {app + "/plant/ct/sys.ct", app + "/ct/object.ct", app + "/shared/ct/defval.ct"};
    inputs = {"sys.ct", "object.ct", "defval.ct"};
  } else if (name == "drwdump") {
    fs::create_directories(app + "/shared/drw");
    for (const char* f : {"tank.g", "tank.gs", "tank.gc", "pumps.pls", "pumps.plc"})
      fs::copy_file(kHome + "/../examples/drawings/shared/drw/" + f, app + "/shared/drw/" + f);
    args = {app + "/shared/drw/tank.g", app + "/shared/drw/pumps.pls"};
    inputs = {"tank.g", "pumps.pls"};
  } else {
    kxt::write_file(app + "/show.bas", kScript);
    // An older block of another script: a failed compile leaves it whole.
    kxt::write_file(app + "/old.bas", "Sub Show(n As Integer, t As String)\n  Print \"old\"\nEnd Sub\n");
    ASSERT_EQ(run_tool(tool, {"-c", out + "/show.bc", app + "/old.bas"}, {}).code, 0);
    if (name == "basrun_compile") {
      args = {"-c", out + "/show.bc", app + "/show.bas"};
      inputs = {"show.bas", "show.bc"};
    } else {
      ASSERT_EQ(run_tool(tool, {"-c", app + "/show.bc", app + "/show.bas"}, {}).code, 0);
      args = {"-r", app + "/show.bc", "-e", "Show", "10", "total"};
      inputs = {"show.bc"};
    }
  }
  const std::string pristine_app = tmp.file("pristine-app"), pristine_out = tmp.file("pristine-out");
  ASSERT_EQ(kxt::run_exit_code({"/bin/cp", "-a", app, pristine_app}), 0);
  ASSERT_EQ(kxt::run_exit_code({"/bin/cp", "-a", out, pristine_out}), 0);

  kxt::FaultLoop loop;
  loop.prog = name.substr(0, name.find('_'));
  // The block that basrun writes counts too: both folders of the fixture.
  loop.path = root + "/";
  loop.log = tmp.file("fault.log");
  loop.outputs = out;
  loop.min_calls = 2;  // a block's run: its open and its read
  loop.reset = [&] {
    fs::remove_all(app);
    fs::remove_all(out);
    ASSERT_EQ(kxt::run_exit_code({"/bin/cp", "-a", pristine_app, app}), 0);
    ASSERT_EQ(kxt::run_exit_code({"/bin/cp", "-a", pristine_out, out}), 0);
  };
  loop.run = [&](const std::vector<std::string>& fault) {
    const kxt::LoopRun r = run_tool(tool, args, fault);
    if (r.code == 0) {
      kxt::write_file(out + "/printed", r.out);
    } else if (r.code > 0) {
      bool named = false;
      for (const std::string& in : inputs) named = named || r.out.find(in) != std::string::npos;
      EXPECT_TRUE(named) << "a failed run that names none of its files\n" << r.out;
      EXPECT_EQ(r.out.find("No such file"), std::string::npos) << r.out;
    }
    return r;
  };
  kxt::run_fault_loop(loop, part.calls, part.action, part.err, part.first + half * part.step, 2 * part.step);
}

std::string tool_case_name(const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
  return std::string(kTools[std::get<0>(info.param)].name) + "_" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(EachTool, ToolFaults,
                         ::testing::Combine(::testing::Range(0, kToolCount), ::testing::Range(0, 2 * kxt::kLoopSliceCount)),
                         tool_case_name);

}  // namespace
