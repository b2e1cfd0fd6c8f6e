// The end of a tabmill run against other processes, with real processes
// over a small application: a second run and a reader (ctdump, which opens
// a table as every program does) that opened the run's journal just before
// the run removed it find the finished set, whichever call of the run's end
// they met; a domain's start that read tables of two runs refuses to go on;
// the journal on a full disk is named in words; and a journal left in ct/
// whose paths reach outside the application through symbolic links is
// refused whole, by name, with the outside files untouched; and a plant of
// another version of the system on the application refuses a plain and an
// on-line run by name, before anything is read.
//
// The processes are held where the race would hurt, by the fault injector's
// stop action: the first run before a call of its end, the second run at
// its lock of the journal (it has opened it), the reader at its first look
// at the journal it opened (before it tests the lock).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/base/runmark.h"
#include "kernel/kx.h"
#include "testing/kxfault.h"
#include "tablegen/tests/run_fixture.h"
#include "testing/kxtest.h"

namespace fs = std::filesystem;

namespace {

const std::string kHome = KX_HOME_DIR;

// Every table file under the application (the files a run writes): name
// and content.
using Files = std::map<std::string, std::string>;
Files tables(const std::string& app) {
  Files m;
  for (auto& e : fs::recursive_directory_iterator(app)) {
    const std::string p = e.path().string();
    if (e.is_regular_file() && p.size() > 3 && p.compare(p.size() - 3, 3, ".ct") == 0)
      m[p.substr(app.size())] = kxt::read_file(p);
  }
  return m;
}

class RunEnd : public ::testing::Test {
 protected:
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string app = tmp.file("app");
  std::string fresh = tmp.file("fresh");

  void SetUp() override {
    unsetenv("KXPATH");
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    kxt::Child c({KX_HELPER_SQLRUN, app, std::string(KX_SOURCE_DIR) + "/tablegen/tests/data/small_app.sql"});
    const kxt::ExitStatus st = c.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << c.output();
    kxt::copy_tree(app, fresh);
  }
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.push_back("KXHOME=" + kHome);
    more.push_back("KXAPP=" + app);
    return more;
  }
  std::unique_ptr<kxt::Child> mill(const std::vector<std::string>& more = {}) {
    return std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_TABMILL, "-A" + app, "-Gi"}, env(more),
                                        kxt::Session::kOwn, kxt::Stderr::kMerged);
  }
  // The counting run: a clean run whose calls of `calls` under the
  // application are logged to `log`; *plan is left for the loop's runs.
  void counting_run(const std::string& calls, const std::string& log, kxt::FaultPlan* plan) {
    plan->calls = calls;
    plan->path = app + "/";
    plan->prog = "tabmill";
    plan->log = log;
    auto run = mill(kxt::fault_env(*plan));
    const kxt::ExitStatus st = run->wait();
    ASSERT_TRUE(st.exited && st.code == 0) << run->output();
  }
  // The plan that stops program `prog` at its first call of `calls` on the
  // journal.
  kxt::FaultPlan hold(const std::string& calls, const std::string& prog, const std::string& log) const {
    kxt::FaultPlan plan;
    plan.calls = calls;
    plan.path = app + "/ct/" + RUNMARK_TABLES;
    plan.prog = prog;
    plan.action = "stop";
    plan.at = 1;
    plan.log = log;
    return plan;
  }
};

// Whether a process stands stopped or has ended (not yet collected).
bool held_or_ended(pid_t pid) {
  const char s = kxt::proc_state(pid);
  return s == 'T' || s == 'Z' || s == 0;
}

TEST_F(RunEnd, ASecondRunAndAReaderThatOpenedTheJournalAsARunEndsFindTheFinishedSet) {
  // The counting run is the clean run: what it leaves is what each run of
  // the loop leaves.
  kxt::FaultPlan plan;
  ASSERT_NO_FATAL_FAILURE(counting_run("open,unlink,fsync,lock,stat,rename", tmp.file("end.log"), &plan));
  const Files done = tables(app);
  ASSERT_TRUE(done.count("/ct/object.ct"));
  // The run's end: from the removal of its first marker to its last call.
  const kxt::FaultLog counted = kxt::read_fault_log(plan.log);
  long from = 0;
  for (size_t i = 0; i < counted.lines.size() && !from; ++i)
    if (counted.lines[i].find(" unlink ") != std::string::npos &&
        counted.lines[i].find(std::string("/") + RUNMARK_TABLES) != std::string::npos)
      from = static_cast<long>(i) + 1;
  ASSERT_GT(from, 0);
  const std::string second_log = tmp.file("second.log"), reader_log = tmp.file("reader.log");
  for (const long n : kxt::loop_points(counted, from, 1, 0, true)) {
    SCOPED_TRACE("the run held at call " + std::to_string(n) + " of " + std::to_string(counted.calls) + ": " +
                 counted.lines[static_cast<size_t>(n - 1)]);
    kxt::copy_tree(fresh, app);
    plan.at = n;
    plan.action = "stop";
    fs::remove(plan.log);
    auto first = mill(kxt::fault_env(plan));
    ASSERT_TRUE(kxt::wait_until([&] { return held_or_ended(first->pid()); }));
    ASSERT_EQ(kxt::proc_state(first->pid()), 'T') << first->output();
    // The reader stands at its first look at the journal it opened, or
    // found none and read the table.
    fs::remove(reader_log);
    kxt::Child reader({KX_HELPER_CTDUMP, app + "/ct/object.ct"}, kxt::fault_env(hold("stat", "", reader_log)),
                      kxt::Session::kOwn, kxt::Stderr::kMerged);
    ASSERT_TRUE(kxt::wait_until([&] { return held_or_ended(reader.pid()); }));
    // The second run the same at its lock of the journal; or it waits for
    // the first run's hold of the database, or runs once that is let go.
    fs::remove(second_log);
    auto second = mill(kxt::fault_env(hold("lock", "tabmill", second_log)));
    ASSERT_TRUE(kxt::wait_until(
        [&] { return held_or_ended(second->pid()) || someone_waits(app + "/sys_file.cdb"); }));

    // The first run ends, then the reader goes on (the second run, still
    // held, has made no journal of its own yet), then the second run.
    ASSERT_EQ(kill(first->pid(), SIGCONT), 0);
    const kxt::ExitStatus f = first->wait();
    EXPECT_TRUE(f.exited && f.code == 0) << first->output();
    kill(reader.pid(), SIGCONT);
    const kxt::ExitStatus r = reader.wait();
    EXPECT_TRUE(r.exited && r.code == 0) << reader.output();
    EXPECT_EQ(reader.output().find("tabmill run"), std::string::npos) << reader.output();
    kill(second->pid(), SIGCONT);
    const kxt::ExitStatus s = second->wait();
    EXPECT_TRUE(s.exited && s.code == 0) << second->output();
    EXPECT_EQ(second->output().find("cut short"), std::string::npos) << second->output();
    EXPECT_TRUE(tables(app) == done);
    EXPECT_FALSE(fs::exists(app + "/ct/" + RUNMARK_TABLES));
  }
}

// The journal on a full disk: whichever of its writes finds no room (and
// every one after it), the run ends 1 naming the disk full in words, with no
// engine code for it, leaves no table file, and the next run, with room
// again, writes the set a clean run writes.
TEST_F(RunEnd, AFullDiskUnderTheJournalIsNamedInWords) {
  kxt::FaultPlan plan;
  plan.calls = "write";
  plan.path = app + "/ct/" + RUNMARK_TABLES;
  plan.prog = "tabmill";
  plan.err = "ENOSPC";
  plan.log = tmp.file("full.log");
  {
    auto run = mill(kxt::fault_env(plan));
    const kxt::ExitStatus st = run->wait();
    ASSERT_TRUE(st.exited && st.code == 0) << run->output();
  }
  const Files done = tables(app);
  const kxt::FaultLog counted = kxt::read_fault_log(plan.log);
  ASSERT_GT(counted.calls, 1);
  plan.times = 0;
  for (const long n : kxt::loop_points(counted, 1, 1, 0, true)) {
    SCOPED_TRACE("the journal's write " + std::to_string(n) + " of " + std::to_string(counted.calls) +
                 " finds the disk full");
    kxt::copy_tree(fresh, app);
    plan.at = n;
    fs::remove(plan.log);
    auto run = mill(kxt::fault_env(plan));
    const kxt::ExitStatus st = run->wait();
    EXPECT_TRUE(st.exited && st.code == 1) << run->output();
    EXPECT_GE(kxt::read_fault_log(plan.log).faults, 1);
    EXPECT_NE(run->output().find("No space left on device"), std::string::npos) << run->output();
    EXPECT_EQ(run->output().find("SQL code 0"), std::string::npos) << run->output();
    EXPECT_TRUE(tables(app).empty()) << run->output();
    auto next = mill();
    const kxt::ExitStatus again = next->wait();
    EXPECT_TRUE(again.exited && again.code == 0) << next->output();
    EXPECT_TRUE(tables(app) == done);
  }
}

// A domain whose start has read its task, domain and type tables, held
// there (at its first open of its default values) while a whole tabmill
// run with a new tag ends (there is no database yet, so the run may run):
// the start refuses by name to go on with the set it began, leaves no
// database, and the next start runs on the new set.
TEST_F(RunEnd, AManagerThatReadTablesOfTwoRunsRefusesToStart) {
  {
    auto run = mill();
    const kxt::ExitStatus st = run->wait();
    ASSERT_TRUE(st.exited && st.code == 0) << run->output();
  }
  kxt::write_file(tmp.file("new.sql"),
                  "INSERT INTO OBJECT VALUES ('NEWTAG', 'SHARED', 'ANALOG', 'a new tag', ' ', ' ', ' ', ' ', ' ', "
                  "' ', ' ', ' ');\n");
  {
    kxt::Child c({KX_HELPER_SQLRUN, app, tmp.file("new.sql")});
    const kxt::ExitStatus st = c.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << c.output();
  }
  const std::vector<std::string> domain = {"KXHOME=" + kHome, "KXAPP=" + app, "KXNAME=SMALL", "KXDOMAIN=SHARED",
                                           "KXUSER=op"};
  kxt::FaultPlan plan;
  plan.calls = "open";
  plan.path = app + "/shared/ct/defval.ct";
  plan.prog = "overseer";
  plan.action = "stop";
  plan.at = 1;
  plan.log = tmp.file("start.log");
  std::vector<std::string> held = kxt::fault_env(plan);
  held.insert(held.end(), domain.begin(), domain.end());
  kxt::Child start({KX_HELPER_OVERSEER, "-A" + app}, held, kxt::Session::kOwn, kxt::Stderr::kMerged);
  ASSERT_TRUE(kxt::wait_until([&] { return held_or_ended(start.pid()); }));
  ASSERT_EQ(kxt::proc_state(start.pid()), 'T') << start.output();
  {
    auto run = mill();
    const kxt::ExitStatus st = run->wait();
    ASSERT_TRUE(st.exited && st.code == 0) << run->output();
  }
  ASSERT_EQ(kill(start.pid(), SIGCONT), 0);
  // Its output ends (the start ends) without the domain monitored.
  if (start.wait_line("System monitoring started")) {
    ADD_FAILURE() << "the domain started on tables of two runs\n" << start.output();
    start.kill(SIGTERM);
  }
  EXPECT_NE(start.output().find("changed while the domain started"), std::string::npos) << start.output();
  const kxt::ExitStatus st = start.wait();
  EXPECT_TRUE(st.exited && st.code != 0) << start.output();
  EXPECT_TRUE(shm.leftovers().empty());

  kxt::Child again({KX_HELPER_OVERSEER, "-A" + app}, domain, kxt::Session::kTest, kxt::Stderr::kMerged);
  ASSERT_TRUE(again.wait_line("System monitoring started")) << again.output();
  again.kill(SIGTERM);
  const kxt::ExitStatus end = again.wait();
  EXPECT_TRUE(end.exited && end.code == 0) << again.output();
  EXPECT_TRUE(shm.leftovers().empty());
}

// A journal left in ct/ (a planted one, as a cut run leaves its own) whose
// records name, inside the application, a table file that is a link to a
// file outside and a file under a folder that is a link to a folder
// outside: the next run refuses it whole, naming the link, and changes
// nothing outside nor inside.
TEST_F(RunEnd, AJournalWhosePathsReachOutsideThroughLinksIsRefusedByName) {
  const std::string outside = tmp.file("outside.ct"), away = tmp.file("away");
  kxt::write_file(outside, "outside file");
  fs::create_directories(away);
  kxt::write_file(away + "/x.ct", "outside folder's file");
  fs::create_directories(app + "/ct");
  ASSERT_EQ(symlink(outside.c_str(), (app + "/ct/evil.ct").c_str()), 0);
  ASSERT_EQ(symlink(away.c_str(), (app + "/ext").c_str()), 0);
  struct Case {
    const char* what;
    std::string target;  // the file the journal's last record names
    bool image;          // a content record (else: a file put in place, none kept)
    std::string link;    // the link named
  } cases[] = {
      {"a table file linked outside", app + "/ct/evil.ct", true, app + "/ct/evil.ct"},
      {"a file under a folder linked outside", app + "/ext/x.ct", false, app + "/ext"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string ct = app + "/ct";
      const bool ok = runmark_begin(ct.c_str(), RUNMARK_TABLES) == 0 &&
                      (c.image ? runmark_note_image(c.target.c_str(), "journal's bytes", 15, true, timespec{})
                               : runmark_note_file(c.target.c_str(), "")) == 0;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string journal = kxt::read_file(app + "/ct/" + RUNMARK_TABLES);
    auto run = mill();
    const kxt::ExitStatus st = run->wait();
    EXPECT_TRUE(st.exited && st.code == 1) << run->output();
    EXPECT_NE(run->output().find(c.link + ": "), std::string::npos) << run->output();
    EXPECT_NE(run->output().find("cannot be put back"), std::string::npos) << run->output();
    EXPECT_EQ(kxt::read_file(outside), "outside file");
    EXPECT_EQ(kxt::read_file(away + "/x.ct"), "outside folder's file");
    EXPECT_EQ(kxt::read_file(app + "/ct/" + RUNMARK_TABLES), journal);
    EXPECT_FALSE(fs::exists(app + "/ct/object.ct"));
    fs::remove(app + "/ct/" + RUNMARK_TABLES);
  }
}

// A plant of a build of another layout, as such a build leaves it in
// /dev/shm: its header object under the name a build before the mark in
// the names gives it, with the fixed part every layout keeps (name,
// application folder, state), and held by a live holder (this process's
// shared flock). This build's enumeration passes it by. A plain run and an
// on-line run on its application end 1 naming the application and the
// plant, and change nothing; a plain run on another application runs.
TEST_F(RunEnd, APlantOfAnotherVersionOnTheApplicationIsRefusedByName) {
  const std::string header = "/dev/shm/" + shm.prefix() + "KXNT_KX000000";
  auto plant = [&](const std::string& dir) {
    std::string bytes(sizeof(kgd) + sizeof(kseg), '\0');
    memcpy(&bytes[offsetof(kgd, name)], "OLDPLANT", 8);
    memcpy(&bytes[offsetof(kgd, app_dir)], dir.data(), dir.size());
    const uint16_t ready = KX_STATE_READY;
    memcpy(&bytes[offsetof(kgd, state)], &ready, 2);
    kxt::write_file(header, bytes);
  };
  plant(app + "/");
  const int held = open(header.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_SH), 0);
  auto all_files = [&] {
    Files m;
    for (auto& e : fs::recursive_directory_iterator(app))
      if (e.is_regular_file()) m[e.path().string()] = kxt::read_file(e.path().string());
    return m;
  };
  const Files before = all_files();
  for (const std::string option : {"", "-O"}) {
    SCOPED_TRACE("tabmill " + option);
    std::vector<std::string> argv = {KX_HELPER_TABMILL, "-A" + app, "-Gi"};
    if (!option.empty()) argv.push_back(option);
    kxt::Child run(argv, env(), kxt::Session::kOwn, kxt::Stderr::kMerged);
    const kxt::ExitStatus st = run.wait();
    EXPECT_TRUE(st.exited && st.code == 1) << run.output();
    EXPECT_NE(run.output().find("the application " + app +
                                " is running on database OLDPLANT, made by another version of the system: stop "
                                "the plant to upgrade"),
              std::string::npos)
        << run.output();
    EXPECT_TRUE(all_files() == before);
  }
  plant(tmp.file("other"));
  auto run = mill();
  const kxt::ExitStatus st = run->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << run->output();
  EXPECT_TRUE(fs::exists(app + "/ct/object.ct"));
  close(held);
  fs::remove(header);
}

// The beginning of a run: held at each lock and link the run makes under
// the application, up to the last that makes one of its markers, a reader
// that looks at every marker the folders hold finds none, or one whose run
// lives: never a marker without its lock, which it would take for a run cut
// short. The run then ends as a clean run does.
TEST_F(RunEnd, AReaderNeverFindsANewMarkerWithoutItsLock) {
  kxt::FaultPlan plan;
  ASSERT_NO_FATAL_FAILURE(counting_run("open,lock,link", tmp.file("begin.log"), &plan));
  const Files done = tables(app);
  const kxt::FaultLog counted = kxt::read_fault_log(plan.log);
  // From the two calls before the first that names a marker (the folder's
  // unnamed file is opened and locked before it gets the marker's name) to
  // the call after the last (a marker made under its name is locked after).
  long first = 0, last = 0;
  for (size_t i = 0; i < counted.lines.size(); ++i) {
    if (counted.lines[i].find(std::string("/") + RUNMARK_TABLES) == std::string::npos) continue;
    if (!first) first = static_cast<long>(i) + 1;
    last = static_cast<long>(i) + 1;
  }
  ASSERT_GT(first, 0);
  first = first > 2 ? first - 2 : 1;
  last = last < counted.calls ? last + 1 : last;
  plan.action = "stop";
  for (const long n : kxt::loop_points(counted, first, 1, last, true)) {
    SCOPED_TRACE("the run held at call " + std::to_string(n) + " of " + std::to_string(counted.calls) + ": " +
                 counted.lines[static_cast<size_t>(n - 1)]);
    kxt::copy_tree(fresh, app);
    plan.at = n;
    fs::remove(plan.log);
    auto run = mill(kxt::fault_env(plan));
    ASSERT_TRUE(kxt::wait_until([&] { return held_or_ended(run->pid()); }));
    ASSERT_EQ(kxt::proc_state(run->pid()), 'T') << run->output();
    for (auto& e : fs::recursive_directory_iterator(app)) {
      if (!e.is_directory()) continue;
      const std::string dir = e.path().string();
      EXPECT_NE(runmark_look(dir.c_str(), RUNMARK_TABLES), RUNMARK_CUT) << dir;
    }
    ASSERT_EQ(kill(run->pid(), SIGCONT), 0);
    const kxt::ExitStatus st = run->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << run->output();
    EXPECT_TRUE(tables(app) == done);
    if (HasFailure()) return;
  }
}

}  // namespace
