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
// only when it ended 0. Each tool is one test: its fixture is made once,
// kept aside and put back in the test's own process before each run, and
// every part of the loop runs on it.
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

// Copies a folder with everything in it as `cp -a` does for what the tools
// look at: the bytes, the modes and the modification times (a drawing's
// streams are told apart by their times).
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive);
  // The folders' times last: a file made in a folder changes its time.
  std::vector<std::pair<fs::path, fs::file_time_type>> folders = {{to, fs::last_write_time(from)}};
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(from)) {
    const fs::path there = to / fs::relative(e.path(), from);
    if (e.is_directory())
      folders.emplace_back(there, e.last_write_time());
    else
      fs::last_write_time(there, e.last_write_time());
  }
  for (const auto& [folder, time] : folders) fs::last_write_time(folder, time);
}

class ToolFaults : public ::testing::TestWithParam<int> {
 protected:
  kxt::TempDir tmp;
  std::string root = tmp.file("t");  // the fixture: app/ (inputs) and out/
  std::string app = root + "/app";
  std::string out = root + "/out";

  kxt::LoopRun run_tool(const Tool& t, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv = {t.program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> all = {"KXHOME=" + kHome};
    all.insert(all.end(), env.begin(), env.end());
    kxt::Child c(argv, all, kxt::Session::kTest, kxt::Stderr::kMerged);
    const kxt::ExitStatus st = c.wait();
    return {st.exited ? st.code : -1, c.output()};
  }
};

TEST_P(ToolFaults, EveryFailedOrKilledCallFailsByNameAndTheNextRunIsClean) {
  const Tool& tool = kTools[GetParam()];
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
  copy_tree(app, pristine_app);
  copy_tree(out, pristine_out);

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
    copy_tree(pristine_app, app);
    copy_tree(pristine_out, out);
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
  // Every part of kxfaultloop.h's loop; the ENOSPC part only for a tool
  // that writes.
  for (const kxt::LoopSlice& part : kxt::kLoopSlices) {
    if (!tool.writes && std::string(part.err) == "ENOSPC") continue;
    SCOPED_TRACE(std::string(part.action) + " " + part.err + " from call " + std::to_string(part.first) + " every " +
                 std::to_string(part.step));
    kxt::run_fault_loop(loop, part);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(EachTool, ToolFaults, ::testing::Range(0, kToolCount),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kTools[i.param].name); });

}  // namespace
