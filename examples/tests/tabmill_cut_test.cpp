// tabmill runs cut short, with real processes over the minimal application
// (sqlrun builds its database): a run killed before any one of its calls
// that change a file (the shared fault injector), or stopped by a signal,
// leaves either the whole old set of tables or the whole new one, or a set
// that every program refuses at its start (the common open of a table file,
// ct_open, which the managers, the tasks, livemend and kxctl all make); and
// the next run puts the cut one back first, so that it writes what an
// unkilled run writes, the configuration database's tag addresses among it.
// The same with a power cut at each of those calls. After each cut run the
// plant is started on what it left, as the plant starts it (the managers of
// SHARED and LINE1, the line's clock task among LINE1's): it refuses by
// name, or it starts and every tag looked at reads what the set in place
// gives; then it stops with nothing left.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/runmark.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "platform/os/kxos.h"
#include "testing/kxdiffer.h"
#include "testing/kxfault.h"
#include "testing/kxtest.h"

namespace fs = std::filesystem;

namespace {

const std::string kHome = KX_HOME_DIR;
const std::string kMinimal = std::string(KX_SOURCE_DIR) + "/examples/minimal";

using Files = std::map<std::string, std::string>;

// Every file under a folder with its content.
Files contents(const std::string& root) {
  Files m;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) m[e.path().string().substr(root.size() + 1)] = kxt::read_file(e.path().string());
  return m;
}

bool is_table(const std::string& f) {
  return (f.size() > 3 && f.compare(f.size() - 3, 3, ".ct") == 0) ||
         (f.size() > 4 && f.compare(f.size() - 4, 4, ".cto") == 0);
}

bool is_marker(const std::string& f) {
  const std::string base = fs::path(f).filename().string();
  return base == RUNMARK_TABLES || base == RUNMARK_CHANGE;
}

Files tables(const Files& all) {
  Files m;
  for (auto& [f, c] : all)
    if (is_table(f)) m[f] = c;
  return m;
}

using kxt::differing;

struct MillRun {
  int code;
  std::string out;
};

// The tags a plant start looks at through kxctl, with what each reads in
// the set without the later run's change and in the set with it (nullptr:
// the set has no such tag, and kxctl refuses it). Their defaults come to
// the shared memory through the managers' tables (defval.ct, points.ct)
// and are found by name through the object table: a mixed set reads
// another tag's bytes (0, for one).
struct Look {
  const char* tag;
  const char* without;
  const char* with;
};
const Look kLooks[] = {
    {"SPEED", "120", "120"},         // retyped
    {"OVEN_TEMP[0]", "20", "20"},    // grown
    {"OVEN_TEMP[4]", nullptr, "20"},
    {"MOTOR_ON", "0", nullptr},      // removed
    {"L1_NEW", nullptr, "0"},        // added
};

// A later run's change: a tag added, one removed, an array grown, a tag
// retyped and a domain added with a tag of its own.
const char kChange[] =
    "INSERT INTO OBJECT VALUES ('L1_NEW', 'LINE1', 'LONGANA', 'added', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');\n"
    "DELETE FROM OBJECT WHERE TAGNAME = 'MOTOR_ON';\n"
    "UPDATE OBJECT SET TAGDIMEN = '5' WHERE TAGNAME = 'OVEN_TEMP';\n"
    "UPDATE OBJECT SET TAGTYPE = 'LONGANA' WHERE TAGNAME = 'SPEED';\n"
    "INSERT INTO DOMAIN VALUES ('LINE2', 'SHARED', 'production line 2', '1');\n"
    "INSERT INTO OBJECT VALUES ('L2_CMD', 'LINE2', 'ANALOG', 'domain command', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');\n";

// The injector's families of the calls that change a file or a folder.
// An open that creates a file is not among them: the file it makes is
// seen at the next of these calls (its first write or sync), and the
// run's temporaries are swept by name.
const char kChanges[] = "write,stdio,truncate,fsync,rename,link,unlink,mkdir,utimes,chmod";

class TabmillCut : public ::testing::Test {
 protected:
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string app = tmp.file("app");
  std::string pristine = tmp.file("pristine");

  void SetUp() override {
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    // The minimal application's configuration, its files in order, in one
    // run of sqlrun.
    std::string all;
    for (const char* f : {"domains", "tags", "tasks", "globals", "logging"})
      all += kxt::read_file(kMinimal + "/config/" + f + ".sql") + "\n";
    sql(all);
  }
  void sql(const std::string& text) {
    kxt::write_file(tmp.file("q.sql"), text);
    kxt::Child c({KX_HELPER_SQLRUN, app, tmp.file("q.sql")});
    const kxt::ExitStatus st = c.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << text << c.output();
  }
  std::vector<std::string> env(const std::vector<std::string>& more = {}) {
    std::vector<std::string> e = {"KXHOME=" + kHome, "KXPATH=" + kMinimal + "," + kHome, "KXAPP=" + app};
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }
  std::vector<std::string> argv() { return {KX_HELPER_TABMILL, "-A" + app, "-Gi"}; }
  // tabmill -Gi, its standard error with its output.
  MillRun mill(const std::vector<std::string>& more = {}) {
    kxt::Child c(argv(), env(more), kxt::Session::kTest, kxt::Stderr::kMerged);
    const kxt::ExitStatus st = c.wait();
    return {st.exited ? st.code : -1, c.output()};
  }
  // The application kept aside, and put back as it was kept.
  void keep() { kxt::copy_tree(app, pristine); }
  void restore() {
    fs::remove_all(app);
    kxt::copy_tree(pristine, app);
  }

  // A plant's start on what a cut run left: every table file is opened as
  // every program opens it. A folder with a marker refuses each of its
  // files, and with any marker the application's object table is refused
  // (its journal goes last); with none, the tables are the whole old set
  // or the whole new one, byte for byte.
  std::string start_finds(const Files& now, const Files& old_set, const Files& new_set) {
    bool marked = false;
    for (auto& [f, c] : now) marked |= is_marker(f);
    std::string wrong;
    for (auto& [f, c] : now) {
      if (!is_table(f)) continue;
      const std::string dir = fs::path(app + "/" + f).parent_path().string();
      const bool folder_marked = now.count(fs::relative(dir, app).string() + "/" + RUNMARK_TABLES) > 0;
      CtFile ct{};
      const int rc = ct_open(&ct, app.c_str(), f.c_str());
      if (rc == CT_OK) ct_close(&ct);
      if (folder_marked && rc != CT_ECUT) wrong += f + " opened in a marked folder\n";
      if (!folder_marked && rc == CT_ECUT) wrong += f + " refused in a folder without a marker\n";
    }
    if (marked) {
      CtFile ct{};
      const int rc = object_open(&ct, app.c_str());
      if (rc == CT_OK) ct_close(&ct);
      if (rc != CT_ECUT) wrong += "the object table opened beside a marker\n";
      return wrong;
    }
    const Files set = tables(now);
    if (set != old_set && set != new_set)
      wrong += "a mixed set; against the old one:\n" + differing(set, old_set) + "against the new one:\n" +
               differing(set, new_set);
    return wrong;
  }

  // What a plant start depends on: every table file's content and which
  // folders hold a marker.
  static std::string state(const Files& now) {
    std::string key;
    for (auto& [f, c] : now)
      if (is_table(f) || is_marker(f)) key += f + '\0' + (is_marker(f) ? "" : c) + '\0';
    return key;
  }

  std::vector<std::string> plant_env(const char* domain) {
    return {"KXHOME=" + kHome, "KXPATH=" + kMinimal + "," + kHome, "KXAPP=" + app,
            "KXNAME=MINIMAL",  "KXUSER=op",                        std::string("KXDOMAIN=") + domain};
  }
  // kxctl in a domain: its exit code and standard output (its last line
  // break taken off).
  MillRun ctl(const char* domain, std::vector<std::string> args) {
    args.insert(args.begin(), KX_HELPER_KXCTL);
    kxt::Child c(args, plant_env(domain));
    const kxt::ExitStatus st = c.wait();
    std::string out = c.output();
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return {st.exited ? st.code : -1, out};
  }
  // A domain's manager, its standard error with its output: started when
  // it says so, refused when it ends first.
  std::unique_ptr<kxt::Child> manager(const char* domain, const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {KX_HELPER_OVERSEER, "-A" + app};
    argv.insert(argv.end(), more.begin(), more.end());
    return std::make_unique<kxt::Child>(argv, plant_env(domain), kxt::Session::kTest, kxt::Stderr::kMerged);
  }

  // A plant's start on what a cut run left, as the plant starts it: SHARED's
  // manager, then (once it runs) LINE1's with the line's clock task (the
  // historian, the logger and the application's own task stay off: they
  // need a database and a program of their own). With a marker the start
  // is refused by name and no task runs; with no table at all (a first run
  // cut before its first) it is refused as before any run; on a whole set the
  // plant runs, every tag of kLooks reads what that set gives, a value
  // written through kxctl reads back, and the clock's time reads right;
  // then both domains stop (exit 0), the clock's process is gone and no
  // shared object is left. Empty when all holds; else what did not.
  std::string plant_finds(const Files& old_set, const Files& new_set, bool later) {
    const Files now = contents(app);
    bool marked = false;
    for (auto& [f, c] : now) marked |= is_marker(f);
    const Files set = tables(now);
    const bool is_old = set == old_set, is_new = set == new_set;
    std::string wrong;
    auto shared = manager("SHARED");
    std::unique_ptr<kxt::Child> line1;
    kxt::Child* refused = nullptr;
    if (!shared->wait_line("System monitoring started")) {
      refused = shared.get();
    } else {
      line1 = manager("LINE1", {"-C-Rhistsrv", "-C-RVALSCRIBE", "-C-Rpartcount"});
      if (!line1->wait_line("System monitoring started")) refused = line1.get();
    }
    if (refused) {
      const kxt::ExitStatus st = refused->wait();
      const std::string& said = refused->output();
      if (!st.exited || st.code == 0) wrong += "a refused manager ended without a failure:\n" + said;
      if (set.empty() && refused == shared.get()) {
        // A first run cut before its first table: the manager finds none
        // (before it meets a marked file) and says what makes them.
        if (said.find("No tables of this application in " + app + " yet: tabmill makes them") == std::string::npos)
          wrong += "a start with no table was refused without saying so:\n" + said;
      } else if (marked) {
        if (said.find("a tabmill run was cut short: run tabmill again") == std::string::npos &&
            said.find("a tabmill run is putting these tables in place") == std::string::npos)
          wrong += "a start beside a marker was refused without saying why:\n" + said;
      } else {
        wrong += "the start was refused on a set without a marker:\n" + said;
      }
    } else {
      if (marked) wrong += "the plant started beside a marker\n";
      if (!is_old && !is_new) wrong += "the plant started on a mixed set\n";
      // The values a whole set gives; on a mixed one, every read that
      // neither set gives is wrong.
      const bool with = later && is_new;
      for (const Look& l : kLooks) {
        const MillRun r = ctl("LINE1", {"read", l.tag});
        const std::string got = r.code == 0 ? r.out : "(no such tag)";
        auto want = [](const char* v) { return std::string(v ? v : "(no such tag)"); };
        if (is_old || is_new) {
          if (got != want(with ? l.with : l.without))
            wrong += std::string(l.tag) + " reads " + got + ", not " + want(with ? l.with : l.without) + "\n";
        } else if (got != want(l.without) && !(later && got == want(l.with))) {
          wrong += std::string(l.tag) + " reads " + got + ": neither set gives it\n";
        }
      }
      if (ctl("LINE1", {"write", "PARTS", "4242"}).code != 0 || ctl("LINE1", {"read", "PARTS"}).out != "4242")
        wrong += "PARTS written through kxctl does not read back\n";
      // The clock task writes L1_SECTIME (seconds since 1980-01-01): it
      // reads today's, give or take two days of time zones.
      const long now_1980 = static_cast<long>(time(nullptr)) - 315532800L;
      long sectime = 0;
      const bool clock = kxt::wait_until([&] {
        const MillRun r = ctl("LINE1", {"read", "L1_SECTIME"});
        sectime = r.code == 0 ? atol(r.out.c_str()) : 0;
        return sectime != 0;
      });
      if (!clock || sectime < now_1980 - 172800 || sectime > now_1980 + 172800)
        wrong += "the clock's L1_SECTIME reads " + std::to_string(sectime) + "\n";
      // The clock's process, to see it gone after the stop.
      pid_t clock_pid = 0;
      std::istringstream list(ctl("LINE1", {"list"}).out);
      for (std::string l; std::getline(list, l);) {
        std::istringstream f(l);
        std::string slot, name, active;
        long pid = 0;
        if ((f >> slot >> name >> active >> pid) && name == "clock") clock_pid = static_cast<pid_t>(pid);
      }
      const uint64_t clock_start = clock_pid > 0 ? kxos_proc_start(clock_pid) : 0;
      if (clock_start == 0) wrong += "no clock task runs\n";
      if (ctl("LINE1", {"write", "L1_SHUTDOWN", "1"}).code != 0) wrong += "L1_SHUTDOWN cannot be written\n";
      const kxt::ExitStatus st = line1->wait();
      if (!st.exited || st.code != 0) wrong += "LINE1's manager did not stop cleanly:\n" + line1->output();
      // Gone only on proof (no such process, or another start time under
      // its pid): a look that fails counts it as running.
      if (clock_start != 0 &&
          !kxt::wait_until([&] { return kxos_proc_life(clock_pid, clock_start) == KXOS_GONE; }))
        wrong += "the clock task still runs\n";
    }
    if (!refused || refused != shared.get()) {
      if (ctl("SHARED", {"write", "SH_SHUTDOWN", "1"}).code != 0) wrong += "SH_SHUTDOWN cannot be written\n";
      const kxt::ExitStatus st = shared->wait();
      if (!st.exited || st.code != 0) wrong += "SHARED's manager did not stop cleanly:\n" + shared->output();
    }
    for (const std::string& o : shm.leftovers()) wrong += "left in /dev/shm: " + o + "\n";
    return wrong;
  }

  // A run killed before its Nth call that changes a file (a write of the
  // database or of a table file included), for every N: then every table
  // opened as the programs open it, and a plant start the first time the
  // part meets each state of the folder (its tables and markers); then the
  // next run, which ends 0 and writes what an unkilled run writes (every
  // file but the catalogue's, whose open flags follow the engine, and the
  // record of the check, which follows them).
  // The loop runs in `parts` parts, each a test of its own; part p takes
  // the p-th run of N in order (N from 1 to the last), so that the N of a
  // part, next to each other, mostly leave states that the part has
  // started a plant on already. The release tree takes every N, the
  // sanitizer tree one N for each call site (kxt::loop_points).
  // `cut`: a power cut instead of a kill (what no sync followed is lost
  // too: the fault injector's power-cut mode).
  void kill_loop(bool later, long part, long parts, bool cut = false) {
    // The states of the application's folder this part has started a plant
    // on: a start is far dearer than a run, and what it finds depends on
    // nothing else.
    std::set<std::string> started;
    if (later) {
      ASSERT_EQ(mill().code, 0);
      sql(kChange);
    }
    keep();
    const Files old_set = tables(contents(app));
    auto outputs = [&] {
      Files m;
      for (auto& [f, c] : contents(app))
        if (f.find(".cdb") == std::string::npos && f.find(".mdx") == std::string::npos && f != "ct/tagcheck.sum")
          m[f] = c;
      return m;
    };

    kxt::FaultPlan plan;
    // Every call that changes a file or the database: a kill before each
    // is a kill in every window, between two writes of the database among
    // them (a segment's count written, the tag's address not yet).
    plan.calls = kChanges;
    plan.path = app + "/";
    plan.prog = "tabmill";
    plan.log = tmp.file("fault.log");
    plan.action = cut ? "cut" : "kill";
    if (cut) plan.cut_dir = tmp.file("cut");
    // The counting run cuts nothing: it is the unkilled run too, whose
    // files each next run below, without the injector, must write.
    const MillRun clean = mill(kxt::fault_env(plan));
    ASSERT_EQ(clean.code, 0) << clean.out;
    const Files done = outputs();
    const Files new_set = tables(done);
    const kxt::FaultLog counted = kxt::read_fault_log(plan.log);
    const long calls = counted.calls;
    ASSERT_GT(calls, 20);
    // With a power cut, N = L + 1 is the cut just after the run ended: what
    // it wrote must outlast it.
    const long last = calls + (cut ? 1 : 0);
    const long from = part * last / parts + 1, to = (part + 1) * last / parts;
    for (const long n : kxt::loop_points(counted, from, 1, to)) {
      SCOPED_TRACE("killed before call " + std::to_string(n) + " of " + std::to_string(calls));
      restore();
      fs::remove(plan.log);
      const bool after = n > calls;
      plan.at = after ? 0 : n;
      if (cut) fs::remove_all(plan.cut_dir);
      const MillRun ended = mill(kxt::fault_env(plan));
      ASSERT_EQ(kxt::read_fault_log(plan.log).faults, after ? 0 : 1);
      EXPECT_EQ(ended.code, after ? 0 : -1) << ended.out;
      if (cut) kxt::power_cut(plan.cut_dir, app);
      const Files now = contents(app);
      EXPECT_EQ(start_finds(now, after ? new_set : old_set, new_set), "") << ended.out;
      if (started.insert(state(now)).second) {
        EXPECT_EQ(plant_finds(old_set, new_set, later), "") << ended.out;
      }
      const MillRun next = mill();
      EXPECT_EQ(next.code, 0) << next.out;
      EXPECT_EQ(differing(outputs(), done), "") << ended.out << next.out;
      if (HasFailure()) break;
    }
  }
};

// A run makes about 450 (first run) or 370 (later run) of these calls:
// about 56 a part in the release tree; four loops of eight parts.
constexpr int kCutParts = 8;
class TabmillCutAt : public TabmillCut, public ::testing::WithParamInterface<int> {};

TEST_P(TabmillCutAt, AFirstRunKilledAtAnyCallIsWholeOrRefusedAndTheNextRunEndsIt) {
  kill_loop(false, GetParam(), kCutParts);
}

TEST_P(TabmillCutAt, ALaterRunKilledAtAnyCallIsWholeOrRefusedAndTheNextRunEndsIt) {
  kill_loop(true, GetParam(), kCutParts);
}

TEST_P(TabmillCutAt, AFirstRunCutByAPowerLossAtAnyCallIsWholeOrRefusedAndTheNextRunEndsIt) {
  kill_loop(false, GetParam(), kCutParts, true);
}

TEST_P(TabmillCutAt, ALaterRunCutByAPowerLossAtAnyCallIsWholeOrRefusedAndTheNextRunEndsIt) {
  kill_loop(true, GetParam(), kCutParts, true);
}

INSTANTIATE_TEST_SUITE_P(Slices, TabmillCutAt, ::testing::Range(0, kCutParts));

// The last calls of a run (from the removal of its journal: the look at
// the catalogue as it lets the database go, the removal of the old files'
// kept names) failing, each in turn: the run stands as decided (exit 0,
// every file new) or fails whole (exit 1, every file as found); never exit
// 1 with new files.
TEST_F(TabmillCut, AFailureAfterTheOutcomeIsDecidedLeavesItWhole) {
  ASSERT_EQ(mill().code, 0);
  sql(kChange);
  keep();
  const Files before = contents(app);
  // The catalogue's files carry the engine's open flags, and the record of
  // the check follows them.
  auto outputs = [](Files m) {
    std::erase_if(m, [](const auto& e) {
      return e.first.find(".cdb") != std::string::npos || e.first.find(".mdx") != std::string::npos ||
             e.first == "ct/tagcheck.sum";
    });
    return m;
  };
  kxt::FaultPlan plan;
  plan.calls = "stat,open,fsync,lock,unlink";
  plan.path = app + "/";
  plan.prog = "tabmill";
  plan.log = tmp.file("late.log");
  // The counting run fails no call: what it leaves is what a run leaves.
  ASSERT_EQ(mill(kxt::fault_env(plan)).code, 0);
  const Files done = contents(app);
  // From the removal of the run's journal (its last step that can fail
  // it) to its last call: the database let go, the kept names removed.
  const kxt::FaultLog counted = kxt::read_fault_log(plan.log);
  long from = 0;
  for (size_t i = 0; i < counted.lines.size(); ++i)
    if (counted.lines[i].find(std::string("/ct/") + RUNMARK_TABLES) != std::string::npos) from = static_cast<long>(i) + 1;
  ASSERT_GT(from, 0);
  for (const long n : kxt::loop_points(counted, from, 1, 0, true)) {
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(counted.calls) + " failed");
    restore();
    fs::remove(plan.log);
    plan.at = n;
    const MillRun run = mill(kxt::fault_env(plan));
    ASSERT_EQ(kxt::read_fault_log(plan.log).faults, 1);
    if (run.code == 0) {
      // An old file whose kept name could not be removed at the end is
      // left under that name; the next run sweeps it.
      Files now = outputs(contents(app));
      std::erase_if(now, [](const auto& e) { return e.first.find("/.") != std::string::npos && e.first.find(".kx-") != std::string::npos; });
      EXPECT_EQ(differing(now, outputs(done)), "") << run.out;
      EXPECT_EQ(mill().code, 0);
      EXPECT_EQ(differing(outputs(contents(app)), outputs(done)), "") << run.out;
    } else {
      EXPECT_EQ(run.code, 1) << run.out;
      EXPECT_EQ(differing(contents(app), before), "") << run.out;
    }
  }
}

// SIGINT, SIGTERM and SIGHUP, each sent as the run puts its first table
// file in place (the injector stops the run there): the run ends 1, says
// so, and leaves every file as it found it, the database's among them; the
// plant then starts on the old set.
TEST_F(TabmillCut, ASignalEndsTheRunAsAFailedRunEnds) {
  ASSERT_EQ(mill().code, 0);
  sql(kChange);
  keep();
  const Files before = contents(app);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    restore();
    kxt::FaultPlan plan;
    plan.calls = "rename";
    plan.path = app + "/";
    plan.prog = "tabmill";
    plan.log = tmp.file("signal.log");
    plan.action = "stop";
    plan.at = 1;
    fs::remove(plan.log);
    kxt::Child c(argv(), env(kxt::fault_env(plan)), kxt::Session::kOwn, kxt::Stderr::kMerged);
    // Stopped before its first rename: the signal comes while it stands,
    // and is seen once it goes on.
    ASSERT_TRUE(kxt::wait_until([&] { return kxt::proc_state(c.pid()) == 'T'; }));
    ASSERT_EQ(kill(c.pid(), sig), 0);
    ASSERT_EQ(kill(c.pid(), SIGCONT), 0);
    const kxt::ExitStatus st = c.wait();
    EXPECT_TRUE(st.exited && st.code == 1) << c.output();
    EXPECT_NE(c.output().find("tabmill was stopped by"), std::string::npos) << c.output();
    EXPECT_EQ(differing(contents(app), before), "") << c.output();
  }
  // Each run left the folder as it found it: the plant starts on the old
  // set and reads its values.
  EXPECT_EQ(plant_finds(tables(before), Files{}, true), "");
}

}  // namespace
