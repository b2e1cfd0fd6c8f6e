// kxctl and demotask on a running domain, over every call they make under
// the application folder failed (EIO; ENOSPC for writes) or killed before
// it. ctwrite writes a small domain (the manager, the task slot "pump" that
// the manager does not start, and a few tags), overseer runs it, and the
// program under test runs by hand in it with the fault injector aimed at
// its own calls. Each loop (every part of testing/kxfaultloop.h's, on one
// manager) runs once counting for each set of families, then once for
// every N of each part. After each run:
//   - the exit code is true: 0 only when the program did its whole job; a
//     failed look at the object table (or a failed append to demotask's
//     record file) ends it non-zero, naming the file, never as a tag that
//     is not there;
//   - every tag holds its own value, or the one the run was asked to write;
//   - the next normal run does its job as an unfaulted one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/progrun.h"
#include "testing/kxfault.h"
#include "testing/kxfaultloop.h"
#include "testing/kxtest.h"

namespace {

const std::string kHome = KX_HOME_DIR;

const std::string kDescription =
    kxt::managed_domain_desc("SHARED", "pump program=bin/demotask order=1 desc=\"feed pump\"") +
    "tag COUNT ANALOG SHARED dim=2\n"
    "tag LEVEL ANALOG SHARED\n"
    "tag FLOW ANALOG SHARED\n"
    "tag NOTE MESSAGE SHARED msglen=80\n";

// The tags no run may change, with their values.
const std::vector<std::pair<std::string, std::string>> kKept = {
    {"FLOW", "3"}, {"NOTE", "kept"}, {"COUNT[1]", "44"}};

class TaskFaults : public ::testing::Test {
 protected:
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string app;
  std::unique_ptr<kxt::Child> manager;

  void SetUp() override {
    app = tmp.file("app");
    kxt::set_app_env(kHome, app, "SAMPLE", "SHARED", "op");
    kxt::write_file(tmp.file("app.desc"), kDescription);
    progrun::Result g = run({KX_HELPER_CTWRITE, "-A" + app, tmp.file("app.desc")});
    ASSERT_EQ(g.code, 0) << g.out << g.err;
    manager = std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_OVERSEER, "-A" + app, "-T20"});
    ASSERT_TRUE(manager->wait_line("System monitoring started")) << manager->output();
    for (const auto& [tag, value] : kKept) write(tag, value);
    std::filesystem::create_directories(tmp.file("bg"));
  }
  void TearDown() override {
    if (manager) {
      write("PL_SHUT", "1");
      kxt::ExitStatus st = manager->wait();
      EXPECT_TRUE(st.exited && st.code == 0) << manager->output();
    }
    EXPECT_TRUE(shm.leftovers().empty());
  }

  progrun::Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    return progrun::run(argv, env, tmp.path());
  }
  progrun::Result ctl(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), KX_HELPER_KXCTL);
    return run(args, env);
  }
  std::string read(const std::string& tag) {
    progrun::Result r = ctl({"read", tag});
    EXPECT_EQ(r.code, 0) << tag << ": " << r.err;
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  void write(const std::string& tag, const std::string& value) {
    progrun::Result r = ctl({"write", tag, value});
    EXPECT_EQ(r.code, 0) << tag << " " << value << ": " << r.err;
  }
  void expect_kept(const std::string& what) {
    for (const auto& [tag, value] : kKept) EXPECT_EQ(read(tag), value) << tag << "\n" << what;
  }

  // The loop: every part of kxfaultloop.h's (kLoopSlices) on this one
  // manager. `faulted` runs the program with the fault's environment and
  // checks that run (`what` empty: the counting run, which must do its
  // whole job; `action` the part's), `normal` runs it unfaulted and checks
  // it did its job. Each set of families is counted once.
  void loop(const std::string& prog,
            const std::function<void(const std::vector<std::string>&, const std::string&, const std::string&)>& faulted,
            const std::function<void(const std::string&)>& normal) {
    normal("first run");
    std::map<std::string, kxt::FaultLog> counted;  // by family set
    for (const kxt::LoopSlice& part : kxt::kLoopSlices) {
      kxt::FaultPlan plan;
      plan.calls = part.calls;
      plan.path = app + "/";
      plan.prog = prog;
      plan.log = tmp.file("fault.log");
      plan.action = part.action;
      plan.err = part.err;
      if (!counted.count(part.calls)) {
        std::filesystem::remove(plan.log);
        faulted(kxt::fault_env(plan), "", part.action);
        counted[part.calls] = kxt::read_fault_log(plan.log);
      }
      const kxt::FaultLog& log_of_count = counted[part.calls];
      const long count = log_of_count.calls;
      // The writes: kxctl writes no file, and its one stdio call is the close
      // of the table it read.
      std::string lines;
      for (const std::string& line : log_of_count.lines) lines += line + "\n";
      EXPECT_GE(count, part.calls == kxt::kLoopWrites ? 1 : 3) << part.calls << "\n" << lines;
      // The part's N: every one in the release tree, the sanitizer tree's
      // one for each call site (the ENOSPC part stands alone; the others
      // share the sites of their family set).
      for (const long n : kxt::loop_points(log_of_count, part.first, part.step, 0, part.step == 1)) {
        if (HasFailure()) return;
        std::filesystem::remove(plan.log);
        plan.at = n;
        const std::string base = std::string(part.action) + " " + part.err + " at call " + std::to_string(n) +
                                 " of " + std::to_string(count);
        SCOPED_TRACE(base);
        faulted(kxt::fault_env(plan), "x", part.action);
        const kxt::FaultLog log = kxt::read_fault_log(plan.log);
        EXPECT_EQ(log.faults, 1);
        std::string what = base;
        for (const std::string& line : log.lines)
          if (line.rfind("FAULT ", 0) == 0) what = line;
        normal(what);
        // Neither run writes a kept tag: a value that either of them
        // changed is still changed here.
        expect_kept(what);
      }
    }
  }
};

// A failed run's message: the file it could not read, never a tag that is
// not there.
void expect_named(const std::string& err, const std::string& file, const std::string& what) {
  EXPECT_NE(err.find(file), std::string::npos) << what << "\n" << err;
  EXPECT_EQ(err.find("no tag"), std::string::npos) << what << "\n" << err;
  EXPECT_EQ(err.find("not a tag"), std::string::npos) << what << "\n" << err;
}

class KxctlFaults : public TaskFaults, public ::testing::WithParamInterface<const char*> {};

// kxctl writes LEVEL (5 before each run) to 7, or reads it: a run that
// ends 0 wrote 7 or printed 5; one that failed says which file it could
// not read and left LEVEL 5 (a kill may come after the write: 5 or 7).
// Each run begins with LEVEL 5: the normal run puts it back.
TEST_P(KxctlFaults, AFailedLookFailsTheCallByNameAndTheNextCallWorks) {
  const std::string command = GetParam();
  write("LEVEL", "5");
  auto faulted = [&](const std::vector<std::string>& env, const std::string& what, const std::string& action) {
    const progrun::Result r = command == "write" ? ctl({"write", "LEVEL", "7"}, env) : ctl({"read", "LEVEL"}, env);
    const std::string level = read("LEVEL");
    if (what.empty() || r.code == 0) {
      EXPECT_EQ(r.code, 0) << what << "\n" << r.err;
      EXPECT_EQ(level, command == "write" ? "7" : "5") << what;
      if (command == "read") {
        EXPECT_EQ(r.out, "5\n") << what;
      }
    } else if (r.code == -1) {
      EXPECT_EQ(action, "kill") << what << "\n" << r.err;
      EXPECT_TRUE(level == "5" || level == "7") << what << ": " << level;
    } else {
      EXPECT_EQ(r.code, 1) << what << "\n" << r.err;
      expect_named(r.err, app + "/ct/object.ct", what);
      EXPECT_EQ(r.out, "") << what;
      EXPECT_TRUE(level == "5" || (command == "write" && level == "7")) << what << ": " << level;
    }
    // A faulted run is followed by a normal one; the counting run by the
    // next part's faulted one.
    if (what.empty() && level != "5") write("LEVEL", "5");
  };
  auto normal = [&](const std::string& what) {
    progrun::Result w = ctl({"write", "LEVEL", "9"});
    EXPECT_EQ(w.code, 0) << what << "\n" << w.err;
    EXPECT_EQ(read("LEVEL"), "9") << what;
    write("LEVEL", "5");
  };
  loop("kxctl", faulted, normal);
}

INSTANTIATE_TEST_SUITE_P(EachCommand, KxctlFaults, ::testing::Values("write", "read"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

class DemotaskFaults : public TaskFaults {};

// demotask started by hand into its slot, counting in COUNT[0] and
// appending its start and stop to a record file in the application folder.
// A run that looked the tag up counts until it is told to end (kxctl term),
// then ends 0 with its record whole; one whose look failed ends 6 naming
// the object table, one whose append failed names the record file. Either
// way the record holds whole lines only, and the status tag ends 0.
TEST_F(DemotaskFaults, AFailedLookEndsTheTaskByNameAndTheNextRunCounts) {
  const std::string rec = app + "/pump.rec";
  const std::string bg = tmp.file("bg");
  auto start = [&](const std::vector<std::string>& env) {
    return std::async(std::launch::async, [=] {
      return progrun::run({KX_HELPER_DEMOTASK, "-n", "pump", "-b", "COUNT[0]", "-r", rec}, env, bg);
    });
  };
  auto counted = [&] { return read("COUNT[0]") != "0"; };
  auto faulted = [&](const std::vector<std::string>& env, const std::string& what, const std::string& action) {
    write("COUNT[0]", "0");
    std::filesystem::remove(rec);
    auto task = start(env);
    auto done = [&] { return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    ASSERT_TRUE(kxt::wait_until([&] { return done() || counted(); })) << what;
    const bool ran = !done();
    if (ran) {
      progrun::Result t = ctl({"term", "pump"});
      EXPECT_EQ(t.code, 0) << t.err;
    }
    const progrun::Result r = task.get();
    const std::string lines = kxt::read_file(rec);
    if (what.empty() || (ran && r.code == 0)) {
      EXPECT_EQ(r.code, 0) << what << "\n" << r.err;
      EXPECT_EQ(lines, "start pump\nstop pump\n") << what << "\n" << r.err;
      EXPECT_EQ(r.err, "") << what;
    } else if (r.code == -1) {
      EXPECT_EQ(action, "kill") << what << "\n" << r.err;
      EXPECT_TRUE(lines == "" || lines == "start pump\n" || lines == "start pump\nstop pump\n") << what << lines;
    } else {
      EXPECT_TRUE(r.code == 6 || r.code == 7) << what << "\n" << r.err;
      if (r.code == 6) expect_named(r.err, app + "/ct/object.ct", what);
      if (r.code == 7) expect_named(r.err, rec, what);
      EXPECT_TRUE(lines == "" || lines == "start pump\n" || lines == "stop pump\n" ||
                  lines == "start pump\nstop pump\n")
          << what << lines;
    }
    if (r.code != -1) {
      EXPECT_EQ(read("PL_STAT[1]"), "0") << what;
    }
  };
  auto normal = [&](const std::string& what) {
    write("COUNT[0]", "0");
    std::filesystem::remove(rec);
    auto task = start({});
    ASSERT_TRUE(kxt::wait_until([&] { return counted(); })) << what;
    EXPECT_EQ(read("PL_STAT[1]"), "1") << what;
    progrun::Result t = ctl({"term", "pump"});
    EXPECT_EQ(t.code, 0) << t.err;
    const progrun::Result r = task.get();
    EXPECT_EQ(r.code, 0) << what << "\n" << r.err;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(kxt::read_file(rec), "start pump\nstop pump\n") << what;
    EXPECT_EQ(read("PL_STAT[1]"), "0") << what;
  };
  loop("demotask", faulted, normal);
}

}  // namespace

namespace {

// kxctl when the machine's shared name table of databases cannot be locked
// (its lock object fails to open) or read (a database header fails to
// open): the kernel finds no database then, and kxctl names the cause it
// finds in that table, never "no such database ... is the domain started?"
// while the domain runs. Every open of the object fails from the first on;
// the next call without the fault reads the tag.
TEST_F(TaskFaults, KxctlNamesANameTableThatCannotBeLockedOrRead) {
  const char* prefix = getenv("KXSHMPREFIX");
  const struct {
    const char* object;
    const char* said;
  } cases[] = {{"KXNT_LOCK", "the shared name table of the databases cannot be locked"},
               {"KXNT_KX000", "the shared name table of the databases cannot be read"}};
  write("LEVEL", "5");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    kxt::FaultPlan plan;
    plan.calls = "shm";
    plan.path = std::string("/") + (prefix ? prefix : "") + c.object;
    plan.prog = "kxctl";
    plan.at = 1;
    plan.times = 0;
    plan.log = tmp.file("fault.log");
    std::filesystem::remove(plan.log);
    const progrun::Result r = ctl({"read", "LEVEL"}, kxt::fault_env(plan));
    EXPECT_GE(kxt::read_fault_log(plan.log).faults, 1);
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/dev/shm" + plan.path), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no such database"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read("LEVEL"), "5");
  }
}

}  // namespace
