// The run-time manager end to end, with real processes: a temporary
// application written by ctwrite, `overseer` for its domains, demo tasks that
// record their starts and stops, and the control task (kxctl) and a small
// probe to write tags, send signals and wait for values. Every wait is for
// an event (an output line, a tag value, a process exit) bounded only
// against a hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "testing/kxfault.h"
#include "testing/kxfaultloop.h"
#include "testing/kxtest.h"

namespace {

const std::string kHome = KX_HOME_DIR;

// Manager tags of a domain: 1..5 and 50..54, task tags for `tasks` records.
std::string manager_tags(const std::string& dom, const std::string& p, const char* status_type, int tasks = 3) {
  std::ostringstream o;
  const std::string dim = " dim=" + std::to_string(tasks);
  o << "tag " << p << "_CMD ANALOG " << dom << "\n"
    << "tag " << p << "_ARG ANALOG " << dom << "\n"
    << "tag " << p << "_TEXT MESSAGE " << dom << " msglen=80\n"
    << "tag " << p << "_G4 DIGITAL " << dom << "\n"
    << "tag " << p << "_SHUT DIGITAL " << dom << "\n"
    << "tag " << p << "_ENV MESSAGE " << dom << " dim=5 msglen=128\n"
    << "tag " << p << "_TCMD DIGITAL " << dom << dim << "\n"
    << "tag " << p << "_STAT " << status_type << " " << dom << dim << "\n"
    << "tag " << p << "_MSG MESSAGE " << dom << dim << " msglen=80\n"
    << "tag " << p << "_STXT MESSAGE " << dom << dim << " msglen=16\n"
    << "tag " << p << "_NAME MESSAGE " << dom << dim << " msglen=32\n"
    << "tag " << p << "_DESC MESSAGE " << dom << dim << " msglen=80\n";
  int nums[5] = {1, 2, 3, 4, 5};
  const char* names[5] = {"_CMD", "_ARG", "_TEXT", "_G4", "_SHUT"};
  for (int i = 0; i < 5; ++i) o << "global " << dom << " " << nums[i] << " " << p << names[i] << "\n";
  for (int i = 0; i < 5; ++i) o << "global " << dom << " " << 50 + i << " " << p << "_ENV[" << i << "]\n";
  return o.str();
}

std::string task_line(const std::string& dom, const std::string& p, int k, const std::string& name,
                      const std::string& rest) {
  std::ostringstream o;
  o << "task " << dom << " " << name << " " << rest << " command=" << p << "_TCMD[" << k << "] status=" << p
    << "_STAT[" << k << "] message=" << p << "_MSG[" << k << "] stattext=" << p << "_STXT[" << k
    << "] nametag=" << p << "_NAME[" << k << "] desctag=" << p << "_DESC[" << k << "]\n";
  return o.str();
}

// The domain SHARED with the manager and one task, "handoff", whose program
// hands its task over to a run copy; the run copy leaves its slot and ends
// with exit code 3 once the file `end` exists.
std::string handoff_domain(const std::string& end) {
  std::string d = "domain SHARED\n" + manager_tags("SHARED", "SH", "ANALOG", 2);
  d += task_line("SHARED", "SH", 0, "overseer", "flags=R program=overseer");
  d += task_line("SHARED", "SH", 1, "handoff",
                 std::string("flags=R program=") + KX_HELPER_OVERSEER_PROBE + " order=1 args=\"handoff handoff " + end +
                     "\"");
  return d;
}

struct Outcome {
  int code;
  std::string out;
};

class Overseer : public ::testing::Test {
 protected:
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string app, rec;

  void SetUp() override {
    app = tmp.file("app");
    rec = tmp.file("rec");
    kxt::set_app_env(kHome, app, "SAMPLE", "SHARED", "op");
  }
  void TearDown() override { EXPECT_TRUE(shm.leftovers().empty()); }

  // The one-domain application: the manager and the tasks pump (order 2,
  // flags RH) and valve (order 1, flags R), each counting on a heartbeat.
  std::string one_domain(const char* status_type = "ANALOG") {
    std::string d = "domain SHARED\n" + manager_tags("SHARED", "SH", status_type) +
                    "tag COUNT LONGANA SHARED dim=2\ntag PVAL ANALOG SHARED default=7\n";
    d += task_line("SHARED", "SH", 0, "overseer", "flags=R program=overseer desc=\"run-time manager\"");
    d += task_line("SHARED", "SH", 1, "pump",
                   "flags=RH program=bin/demotask order=2 desc=\"feed pump\" args=\"-n pump -r " + rec +
                       " -b COUNT[0]\"");
    d += task_line("SHARED", "SH", 2, "valve",
                   "flags=R program=bin/demotask order=1 desc=\"outlet valve\" args=\"-n valve -r " + rec +
                       " -b COUNT[1]\"");
    return d;
  }

  // SHARED and its child PLANT, each with only its manager.
  std::string two_domains() {
    std::string d = "domain SHARED\ndomain PLANT parent=SHARED\n" + manager_tags("SHARED", "SH", "ANALOG") +
                    manager_tags("PLANT", "PL", "ANALOG");
    d += task_line("SHARED", "SH", 0, "overseer", "flags=R program=overseer");
    d += task_line("PLANT", "PL", 0, "overseer", "flags=R program=overseer");
    return d;
  }

  void generate(const std::string& desc) {
    kxt::write_file(tmp.file("app.desc"), desc);
    kxt::Child c({KX_HELPER_CTWRITE, "-A" + app, tmp.file("app.desc")});
    kxt::ExitStatus st = c.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << c.output();
  }

  // The manager runs in a session of its own, as a service does: the tests
  // stop its tasks, watchers and stop guard (kxt::Session).
  std::unique_ptr<kxt::Child> manager(std::vector<std::string> args, const std::string& domain = "SHARED") {
    args.insert(args.begin(), KX_HELPER_OVERSEER);
    return std::make_unique<kxt::Child>(args, std::vector<std::string>{"KXDOMAIN=" + domain}, kxt::Session::kOwn);
  }

  // Runs the control task (or the probe) in a domain's instance.
  Outcome ctl(std::vector<std::string> args, const std::string& domain = "SHARED",
          const char* program = KX_HELPER_KXCTL) {
    args.insert(args.begin(), program);
    kxt::Child c(args, {"KXDOMAIN=" + domain});
    kxt::ExitStatus st = c.wait();
    return {st.exited ? st.code : -1, c.output()};
  }
  std::string read(const std::string& tag, const std::string& domain = "SHARED") {
    Outcome r = ctl({"read", tag}, domain);
    EXPECT_EQ(r.code, 0) << tag;
    std::string v = r.out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  void expect_value(const std::string& tag, const std::string& value, const std::string& domain = "SHARED") {
    Outcome r = ctl({"wait", tag, value}, domain);
    EXPECT_EQ(r.code, 0) << tag << " never became '" << value << "', it is '" << read(tag, domain) << "'";
  }
  void expect_task(const std::string& task, int active) {
    EXPECT_EQ(ctl({"waittask", task, std::to_string(active)}).code, 0) << task << " " << active;
  }
  // The pid of a task from the control task's list; 0 when not found.
  unsigned pid_of(const std::string& task, const std::string& domain = "SHARED") {
    std::istringstream in(ctl({"list"}, domain).out);
    std::string header;
    std::getline(in, header);
    int slot;
    std::string name;
    unsigned active, pid;
    while (in >> slot >> name >> active >> pid)
      if (name == task) return pid;
    return 0;
  }
  // Freezes the PLANT task locker while it holds the database lock (its
  // switch FREEZE written 0 then 1) and stops the PLANT manager `pl` with
  // SIGTERM, which ends with exit 11; the locker's pid and the manager's
  // processes before the stop, for the caller's own checks.
  void stop_behind_frozen_locker(kxt::Child* pl, unsigned* locker, std::vector<unsigned>* mine);
  // The domain SHARED with the task holdout (slot 1, not started by the
  // manager) and the description lines `more`.
  void holdout_domain(const std::string& more) {
    std::string d = "domain SHARED\n" + manager_tags("SHARED", "SH", "ANALOG", 2) + more;
    d += task_line("SHARED", "SH", 0, "overseer", "flags=R program=overseer");
    d += task_line("SHARED", "SH", 1, "holdout", "program=bin/demotask order=1 args=\"-n holdout -i\"");
    generate(d);
  }
  static bool can_run_as_nobody() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }
  // The domain SHARED with the task holdout (slot 1, not started by the
  // manager) and the description lines `more`, its manager run with the
  // stop wait `stop_wait` (seconds) as user nobody, who reads the
  // application; a task started by the test is then one whose signals the
  // manager is refused.
  //
  // `held`: the manager's test build, which stops itself (SIGSTOP, through
  // the fault injector) at its first look at the stop guard in the stop,
  // right after the guard's start: a step outside the kernel's critical
  // section. A manager stopped from outside may be stopped inside it, and
  // the guard then sees only the manager holding the section, never the
  // stopped holder behind it. The test continues it with SIGCONT.
  std::unique_ptr<kxt::Child> manager_as_nobody(const std::string& more, int stop_wait = 1, bool held = false) {
    holdout_domain(more);
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path()))
      std::filesystem::permissions(e.path(), std::filesystem::perms::all, std::filesystem::perm_options::add);
    std::filesystem::permissions(tmp.path(), std::filesystem::perms::all, std::filesystem::perm_options::add);
    std::vector<std::string> env{"KXDOMAIN=SHARED"};
    if (held) {
      kxt::FaultPlan plan;
      plan.calls = "point";
      plan.path = "overseer.stop.look";
      plan.prog = std::filesystem::path(KX_HELPER_OVERSEER_FAULTS).filename().string();
      plan.at = 1;
      plan.action = "stop";
      for (const std::string& e : kxt::fault_env(plan)) env.push_back(e);
    }
    return std::make_unique<kxt::Child>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 held ? KX_HELPER_OVERSEER_FAULTS : KX_HELPER_OVERSEER, "-A" + app,
                                 "-T" + std::to_string(stop_wait)},
        env, kxt::Session::kOwn);
  }
  std::vector<std::string> records() {
    std::vector<std::string> lines;
    std::istringstream in(kxt::read_file(rec));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  static bool alive(unsigned pid) { return pid != 0 && kill(static_cast<pid_t>(pid), 0) == 0; }
  static bool gone(unsigned pid) {
    return kxt::wait_until([&] { return !alive(pid); });
  }
  // A new pid for the task once it runs again.
  unsigned new_pid(const std::string& task, unsigned old) {
    unsigned pid = 0;
    kxt::wait_until([&] {
      pid = pid_of(task);
      return pid != 0 && pid != old && ctl({"waittask", task, "1", "0"}).code == 0;
    });
    return pid;
  }
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

size_t find_line(const std::vector<std::string>& lines, const std::string& l) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == l) return i;
  return std::string::npos;
}

TEST_F(Overseer, DomainLifeFromStartToShutdown) {
  generate(one_domain());
  auto m = manager({"-A" + app, "-D", "-L", "-T20"});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  // Launched in start order: valve (1) before pump (2).
  size_t valve_at = m->output().find("Launching -op:valve-");
  size_t pump_at = m->output().find("Launching -op:pump-");
  ASSERT_NE(valve_at, std::string::npos) << m->output();
  ASSERT_NE(pump_at, std::string::npos);
  EXPECT_LT(valve_at, pump_at);
  expect_task("pump", 1);
  expect_task("valve", 1);

  // Status texts, names, descriptions and the manager's own report.
  expect_value("SH_STXT[0]", "Active");
  expect_value("SH_STXT[1]", "Active");
  expect_value("SH_STXT[2]", "Active");
  EXPECT_EQ(read("SH_NAME[1]"), "pump");
  EXPECT_EQ(read("SH_DESC[2]"), "outlet valve");
  EXPECT_EQ(read("SH_MSG[0]"), "RUNNING");
  EXPECT_EQ(read("SH_STAT[0]"), "1");
  EXPECT_EQ(read("SH_ENV[0]"), kHome);
  EXPECT_EQ(read("SH_ENV[1]"), app);
  EXPECT_EQ(read("SH_ENV[2]"), "SHARED");
  EXPECT_EQ(read("SH_ENV[3]"), "SAMPLE");
  EXPECT_EQ(read("SH_ENV[4]"), "op");
  EXPECT_EQ(read("SH_G4"), "1");
  EXPECT_EQ(read("PVAL"), "7");  // its default

  // The control tag stops a task and starts it again with a new process.
  unsigned pump = pid_of("pump");
  ASSERT_TRUE(alive(pump));
  ASSERT_EQ(ctl({"write", "SH_TCMD[1]", "0"}).code, 0);
  expect_task("pump", 0);
  expect_value("SH_STXT[1]", "Inactive");
  EXPECT_TRUE(gone(pump));
  ASSERT_EQ(ctl({"write", "SH_TCMD[1]", "1"}).code, 0);
  unsigned pump2 = new_pid("pump", pump);
  EXPECT_NE(pump2, 0u);
  expect_value("SH_STXT[1]", "Active");

  // A task status outside 0..4 shows "ERROR!"; an unknown command is only
  // reported.
  ASSERT_EQ(ctl({"write", "SH_STAT[1]", "7"}).code, 0);
  expect_value("SH_STXT[1]", "ERROR!");
  ASSERT_EQ(ctl({"write", "SH_CMD", "3"}).code, 0);
  EXPECT_TRUE(m->wait_line("Unknown domain command 3"));

  // A killed task counts as inactive; domain command 6 brings it back.
  unsigned valve = pid_of("valve");
  ASSERT_TRUE(alive(valve));
  kill(static_cast<pid_t>(valve), SIGKILL);
  EXPECT_TRUE(gone(valve));
  expect_task("valve", 0);
  ASSERT_EQ(ctl({"write", "SH_CMD", "6"}).code, 0);
  unsigned valve2 = new_pid("valve", valve);
  EXPECT_NE(valve2, 0u);
  EXPECT_EQ(pid_of("pump"), pump2);  // a running task is left alone

  // The shutdown tag stops the tasks in reverse start order.
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  kxt::ExitStatus st = m->wait();
  EXPECT_TRUE(st.exited) << m->output();
  EXPECT_EQ(st.code, 0) << m->output();
  EXPECT_TRUE(gone(pump2));
  EXPECT_TRUE(gone(valve2));
  std::vector<std::string> lines = records();
  size_t stop_pump = lines.size(), stop_valve = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "stop pump") stop_pump = i;
    if (lines[i] == "stop valve") stop_valve = i;
  }
  ASSERT_LT(stop_pump, lines.size()) << kxt::read_file(rec);
  EXPECT_LT(stop_pump, stop_valve) << kxt::read_file(rec);

  // The log file has its banner.
  char day[16];
  time_t now = time(nullptr);
  strftime(day, sizeof day, "%Y%m%d", localtime(&now));
  std::string log = kxt::read_file(app + "/sample/shared/op/log/ru" + (day + 2) + ".log");
  EXPECT_NE(log.find(std::string(47, '*')), std::string::npos) << log;
  EXPECT_NE(log.find("System monitoring started"), std::string::npos);
}

TEST_F(Overseer, RestartMaskFullRestartAndMissingTasks) {
  generate(one_domain());
  auto m = manager({"-A" + app, "-T20"});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  expect_task("pump", 1);
  expect_task("valve", 1);

  // Signal 15 starts the tasks of the restart mask and clears it.
  unsigned valve = pid_of("valve");
  ASSERT_EQ(ctl({"term", "valve"}).code, 0);
  expect_task("valve", 0);
  Outcome r = ctl({"restart", "0x4"}, "SHARED", KX_HELPER_OVERSEER_PROBE);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "cleared\n");
  unsigned valve2 = new_pid("valve", valve);
  EXPECT_NE(valve2, 0u);
  expect_value("SH_MSG[0]", "RUNNING");

  // An empty mask starts nothing and still reports running.
  unsigned pump = pid_of("pump");
  ASSERT_EQ(ctl({"term", "pump"}).code, 0);
  expect_task("pump", 0);
  EXPECT_EQ(ctl({"restart", "0"}, "SHARED", KX_HELPER_OVERSEER_PROBE).code, 0);
  expect_value("SH_MSG[0]", "RUNNING");
  EXPECT_EQ(ctl({"waittask", "pump", "0", "0"}).code, 0);

  // Command 6 starts what should run; command 5 restarts the domain and,
  // afterwards, only tasks flagged R and H come back.
  ASSERT_EQ(ctl({"write", "SH_CMD", "6"}).code, 0);
  unsigned pump2 = new_pid("pump", pump);
  ASSERT_NE(pump2, 0u);
  ASSERT_EQ(ctl({"write", "SH_CMD", "5"}).code, 0);
  unsigned pump3 = new_pid("pump", pump2);
  EXPECT_NE(pump3, 0u);
  EXPECT_TRUE(gone(valve2));
  expect_value("SH_MSG[0]", "RUNNING");
  EXPECT_EQ(ctl({"waittask", "valve", "0", "0"}).code, 0);
  ASSERT_EQ(ctl({"write", "SH_CMD", "6"}).code, 0);
  unsigned valve3 = new_pid("valve", valve2);
  EXPECT_NE(valve3, 0u);

  // Signals 16 and 17 do what commands 5 and 6 do.
  EXPECT_EQ(ctl({"signal", "16"}, "SHARED", KX_HELPER_OVERSEER_PROBE).code, 0);
  unsigned pump4 = new_pid("pump", pump3);
  EXPECT_NE(pump4, 0u);
  EXPECT_TRUE(gone(valve3));
  EXPECT_EQ(ctl({"waittask", "valve", "0", "0"}).code, 0);
  EXPECT_EQ(ctl({"signal", "17"}, "SHARED", KX_HELPER_OVERSEER_PROBE).code, 0);
  EXPECT_NE(new_pid("valve", valve3), 0u);
  pump3 = pump4;

  // Writing 0 to the manager's own command tag ends the domain like command
  // 1 (a start command for the running manager does nothing).
  ASSERT_EQ(ctl({"write", "SH_TCMD[0]", "1"}).code, 0);
  expect_value("SH_TCMD[0]", "1");
  ASSERT_EQ(ctl({"write", "SH_TCMD[0]", "0"}).code, 0);
  kxt::ExitStatus st = m->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m->output();
  EXPECT_TRUE(gone(pump3));
}

TEST_F(Overseer, InterruptRunsTheOrderlyStop) {
  generate(one_domain());
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    std::filesystem::remove(rec);
    auto m = manager({"-A" + app});
    ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
    expect_task("pump", 1);
    expect_task("valve", 1);
    m->kill(sig);
    kxt::ExitStatus st = m->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << sig << m->output();
    std::vector<std::string> lines = records();
    EXPECT_NE(find_line(lines, "stop pump"), std::string::npos) << sig;
    EXPECT_NE(find_line(lines, "stop valve"), std::string::npos) << sig;
    EXPECT_TRUE(shm.leftovers().empty()) << sig;
  }
}

TEST_F(Overseer, PersistedValuesArePresentBeforeTasksStart) {
  generate(one_domain());
  CtFile ct{};
  ASSERT_EQ(object_open(&ct, app.c_str()), CT_OK);
  ObjectRecord pval{};
  ASSERT_EQ(object_find(&ct, "PVAL", &pval), 0);
  ct_close(&ct);
  // A save file of one analog value: the header, one index record, the data.
  std::string f(12 + 146, '\0');
  memcpy(&f[0], "PRS3", 4);
  f[8] = 1;
  f[0 + 12] = static_cast<char>(f.size());  // data offset (below 256)
  f[4 + 12] = 2;                            // data length
  f[138 + 12] = 1;                          // analog
  f[140 + 12] = static_cast<char>(pval.segment & 0xFF);
  f[141 + 12] = static_cast<char>(pval.segment >> 8);
  f[142 + 12] = static_cast<char>(pval.offset & 0xFF);
  f[143 + 12] = static_cast<char>(pval.offset >> 8);
  f += std::string("\xd2\x04", 2);  // 1234
  std::filesystem::create_directories(app + "/SAMPLE/SHARED");
  kxt::write_file(app + "/SAMPLE/SHARED/op.prs", f);

  auto m = manager({"-A" + app, "-W", "-D"});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  size_t loaded = m->output().find("Persistence file loaded");
  ASSERT_NE(loaded, std::string::npos) << m->output();
  EXPECT_LT(loaded, m->output().find("Launching -op:"));
  EXPECT_EQ(read("PVAL"), "1234");  // in place of its default 7
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  EXPECT_EQ(m->wait().code, 0);

  // A damaged file is reported and the domain starts all the same.
  f[8] = 9;  // more records than the file holds
  kxt::write_file(app + "/SAMPLE/SHARED/op.prs", f);
  m = manager({"-A" + app, "-W"});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  EXPECT_NE(m->output().find("Error reading persistence save file"), std::string::npos) << m->output();
  EXPECT_EQ(read("PVAL"), "1234");  // the first record was loaded
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  EXPECT_EQ(m->wait().code, 0);
}

TEST_F(Overseer, StartFailuresEndWithTheirCodes) {
  struct Case {
    const char* what;
    std::string desc;
    std::vector<std::string> env;
    int code;
    const char* says;
  } cases[] = {
      {"digital status tag", one_domain("DIGITAL"), {}, 6, "Mtag"},
      {"no KXDOMAIN", one_domain(), {"KXDOMAIN="}, 1, "/KXHOME/ct/sys.ct"},
      {"domain too long", one_domain(), {"KXDOMAIN=" + std::string(16, 'D')}, 1, "is too long"},
  };
  for (const Case& c : cases) {
    generate(c.desc);
    std::vector<std::string> env = c.env;
    if (!env.empty() && env[0] == "KXDOMAIN=") {
      unsetenv("KXDOMAIN");
      env.clear();
    }
    kxt::Child m({KX_HELPER_OVERSEER, "-A" + app}, env);
    kxt::ExitStatus st = m.wait();
    setenv("KXDOMAIN", "SHARED", 1);
    EXPECT_TRUE(st.exited) << c.what;
    EXPECT_EQ(st.code, c.code) << c.what << "\n" << m.output();
    EXPECT_NE(m.output().find(c.says), std::string::npos) << c.what << "\n" << m.output();
    EXPECT_TRUE(shm.leftovers().empty()) << c.what;
  }
}

// Every file under a folder with its contents.
std::map<std::string, std::string> files_under(const std::string& dir) {
  std::map<std::string, std::string> all;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) all[e.path().string()] = kxt::read_file(e.path().string());
  return all;
}

// A second manager of a running domain, owner (SHARED) or attaching
// (PLANT), says that the domain already runs, ends with the code of an
// instance in use, and leaves the running domain's log file alone.
TEST_F(Overseer, SecondManagerOfADomainEndsWithItsCode) {
  generate(two_domains());
  auto shared = manager({"-A" + app, "-L"});
  ASSERT_TRUE(shared->wait_line("System monitoring started")) << shared->output();
  auto plant = manager({"-A" + app, "-L"}, "PLANT");
  ASSERT_TRUE(plant->wait_line("System monitoring started")) << plant->output();
  // The managers' logs, once each has logged its start.
  auto started_logs = [&] {
    int n = 0;
    for (const auto& [name, text] : files_under(app + "/sample"))
      n += name.find("/log/ru") != std::string::npos && text.find("System monitoring started") != std::string::npos;
    return n == 2;
  };
  ASSERT_TRUE(kxt::wait_until(started_logs));
  const std::map<std::string, std::string> logs = files_under(app + "/sample");
  struct Case {
    const char* domain;
    int code;
    const char* says;
  } cases[] = {{"SHARED", 22, "already running"}, {"PLANT", 22, "already running"}};
  for (const Case& c : cases) {
    auto again = manager({"-A" + app, "-L", "-D"}, c.domain);
    kxt::ExitStatus st = again->wait();
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, c.code) << again->output();
    EXPECT_NE(again->output().find(c.says), std::string::npos) << again->output();
    EXPECT_EQ(again->output().find("kernel code"), std::string::npos) << again->output();
    for (const auto& [name, text] : files_under(app + "/sample"))
      EXPECT_TRUE(logs.count(name) && logs.at(name) == text) << c.domain << ": " << name << " changed:\n" << text;
  }
  // Both first managers run on: the child's shutdown stops only the child.
  ASSERT_EQ(ctl({"write", "PL_SHUT", "1"}, "PLANT").code, 0);
  kxt::ExitStatus st = plant->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << plant->output();
  expect_value("SH_STXT[0]", "Active");
  EXPECT_EQ(read("SH_MSG[0]"), "RUNNING");

  // The shared domain's shutdown stops every domain.
  plant = manager({"-A" + app}, "PLANT");
  ASSERT_TRUE(plant->wait_line("System monitoring started")) << plant->output();
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  st = plant->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << plant->output();
  st = shared->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << shared->output();
}

TEST_F(Overseer, ChildDomainWithSCreatesItsOwnDatabase) {
  generate(two_domains());
  auto plant = manager({"-A" + app, "-S"}, "PLANT");
  ASSERT_TRUE(plant->wait_line("System monitoring started")) << plant->output();
  expect_value("PL_STXT[0]", "Active", "PLANT");
  ASSERT_EQ(ctl({"write", "PL_SHUT", "1"}, "PLANT").code, 0);
  kxt::ExitStatus st = plant->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << plant->output();
}

TEST_F(Overseer, EnvironmentTagOfAWrongTypeIsReported) {
  std::string desc = one_domain();
  size_t at = desc.find("global SHARED 50 SH_ENV[0]");
  ASSERT_NE(at, std::string::npos);
  desc.replace(at, strlen("global SHARED 50 SH_ENV[0]"), "global SHARED 50 SH_ARG");
  generate(desc);
  auto m = manager({"-A" + app});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  EXPECT_NE(m->output().find("Environment tag 50 is of type 1"), std::string::npos) << m->output();
  EXPECT_EQ(read("SH_ENV[1]"), app);  // the others are written
  EXPECT_EQ(read("SH_ENV[4]"), "op");
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  EXPECT_EQ(m->wait().code, 0);
}

// A task whose program does not exist is named with the program path tried
// (as configured, without the ".EXE" the manager appends to look for it);
// the manager runs on and ends with the code of a failed start.
TEST_F(Overseer, AMissingTaskProgramIsNamedWithItsPath) {
  std::string desc = one_domain();
  size_t at = desc.find("program=bin/demotask order=1");
  ASSERT_NE(at, std::string::npos);
  desc.replace(at, strlen("program=bin/demotask"), "program=bin/nosuchprog");
  generate(desc);
  auto m = manager({"-A" + app, "-D"});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  const std::string& out = m->output();
  EXPECT_NE(out.find("Cannot start task valve\n  program " + kHome + "/bin/nosuchprog: No such file or directory\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("A task failed to start"), std::string::npos) << out;
  EXPECT_EQ(out.find("nosuchprog.EXE"), std::string::npos) << out;
  expect_task("pump", 1);
  m->kill(SIGTERM);
  kxt::ExitStatus st = m->wait();
  EXPECT_TRUE(st.exited && st.code == 9) << m->output();
}

// True while /proc shows the process, a zombie included.
bool in_proc(unsigned pid) { return pid != 0 && std::filesystem::exists("/proc/" + std::to_string(pid)); }

std::string today_log(const std::string& app) {
  char day[16];
  time_t now = time(nullptr);
  strftime(day, sizeof day, "%Y%m%d", localtime(&now));
  return kxt::read_file(app + "/sample/shared/op/log/ru" + (day + 2) + ".log");
}

// A task that ends without being asked shows its true state at once: the
// end of its process ends the manager's change wait (no tag changed), the
// manager collects the process and writes the status, the status text and
// how it ended, and logs it; one that ends before it registers is a failed
// start. Nothing is left behind as a zombie.
TEST_F(Overseer, TasksThatEndShowHowTheyEnded) {
  const std::string quit = tmp.file("quit3");
  kxt::write_file(quit, "#!/bin/sh\nexit 3\n");
  std::filesystem::permissions(quit, std::filesystem::perms::owner_all);
  std::string d = "domain SHARED\n" + manager_tags("SHARED", "SH", "ANALOG", 4) + "tag COUNT LONGANA SHARED dim=2\n";
  d += task_line("SHARED", "SH", 0, "overseer", "flags=R program=overseer");
  d += task_line("SHARED", "SH", 1, "pump", "flags=R program=bin/demotask order=1 args=\"-n pump -b COUNT[0]\"");
  d += task_line("SHARED", "SH", 2, "valve", "flags=R program=bin/demotask order=2 args=\"-n valve -b COUNT[1]\"");
  d += task_line("SHARED", "SH", 3, "quitter", "flags=R program=" + quit + " order=3");
  generate(d);
  auto m = manager({"-A" + app, "-D", "-L"});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();

  // Ended with 3 before registering: a failed start with its cause.
  EXPECT_NE(m->output().find("Cannot start task quitter\n  quitter ended with exit code 3\n"), std::string::npos)
      << m->output();
  EXPECT_NE(m->output().find("A task failed to start"), std::string::npos) << m->output();
  EXPECT_EQ(m->output().find("Client Process(es) successfully started"), std::string::npos) << m->output();
  expect_value("SH_STAT[3]", "2");
  expect_value("SH_STXT[3]", "ERROR!");
  expect_value("SH_MSG[3]", "ended with exit code 3");

  // Killed: status 2, "ERROR!", the signal; collected, so no zombie.
  expect_value("SH_STXT[2]", "Active");
  unsigned valve = pid_of("valve");
  ASSERT_TRUE(alive(valve));
  kill(static_cast<pid_t>(valve), SIGKILL);
  expect_value("SH_STAT[2]", "2");
  expect_value("SH_STXT[2]", "ERROR!");
  expect_value("SH_MSG[2]", "ended by signal 9 (Killed)");
  EXPECT_TRUE(kxt::wait_until([&] { return !in_proc(valve); })) << "valve stays a zombie";
  EXPECT_TRUE(m->wait_line("Task valve (pid " + std::to_string(valve) + ") ended by signal 9 (Killed)"))
      << m->output();

  // Domain command 6 starts it again; nothing restarted it before.
  ASSERT_EQ(ctl({"write", "SH_CMD", "6"}).code, 0);
  unsigned valve2 = new_pid("valve", valve);
  EXPECT_NE(valve2, 0u);
  expect_value("SH_STXT[2]", "Active");

  // Ended with 0 when asked by somebody else: inactive, not an error; the
  // message the task left at its end ("stopping") stays.
  unsigned pump = pid_of("pump");
  ASSERT_EQ(ctl({"term", "pump"}).code, 0);
  EXPECT_TRUE(m->wait_line("Task pump (pid " + std::to_string(pump) + ") ended with exit code 0")) << m->output();
  expect_value("SH_STAT[1]", "0");
  expect_value("SH_STXT[1]", "Inactive");
  expect_value("SH_MSG[1]", "stopping");
  EXPECT_TRUE(kxt::wait_until([&] { return !in_proc(pump); }));

  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  kxt::ExitStatus st = m->wait();
  EXPECT_TRUE(st.exited && st.code == 9) << m->output();
  // The manager collected every task it started before it left.
  EXPECT_FALSE(in_proc(valve2));
  EXPECT_EQ(st.code, 9);

  const std::string log = today_log(app);
  for (const std::string& line :
       {"Task valve started (pid " + std::to_string(valve) + ")",
        "Task valve (pid " + std::to_string(valve) + ") ended by signal 9 (Killed)", std::string("Domain command 6 received"),
        "Task pump (pid " + std::to_string(pump) + ") ended with exit code 0", std::string("Shutdown"),
        std::string("Stop of task valve asked"), "Task valve (pid " + std::to_string(valve2) + ") ended with exit code 0"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The stop of a domain stops each task once, in reverse start order, each
// stop waited for until its process has ended, and every process is gone
// when the manager ends. What the stop costs is measured by rtm_stop_bench.
TEST_F(Overseer, StopOfFifteenTasksWaitsOnlyForTheirEnds) {
  constexpr int kTasks = 15;
  std::string d = "domain SHARED\n" + manager_tags("SHARED", "SH", "ANALOG", kTasks + 1);
  d += task_line("SHARED", "SH", 0, "overseer", "flags=R program=overseer");
  for (int k = 1; k <= kTasks; ++k)
    d += task_line("SHARED", "SH", k, "t" + std::to_string(k),
                   "flags=R program=bin/demotask order=" + std::to_string(k) + " args=\"-n t" + std::to_string(k) +
                       " -r " + rec + "\"");
  generate(d);
  auto m = manager({"-A" + app});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  std::vector<unsigned> pids;
  for (int k = 1; k <= kTasks; ++k) {
    expect_task("t" + std::to_string(k), 1);
    pids.push_back(pid_of("t" + std::to_string(k)));
  }
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  kxt::ExitStatus st = m->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m->output();
  for (unsigned pid : pids) EXPECT_FALSE(in_proc(pid)) << pid;
  const std::string all = kxt::read_file(rec);
  std::vector<std::string> lines = records();
  size_t last = 0;
  for (int k = kTasks; k >= 1; --k) {
    const std::string stop = "stop t" + std::to_string(k);
    size_t at = find_line(lines, stop);
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GE(at, last) << k;
    last = at;
    EXPECT_EQ(count_of("\n" + all, "\n" + stop + "\n"), 1u) << all;  // stopped once, and started once
    EXPECT_EQ(count_of("\n" + all, "\nstart t" + std::to_string(k) + "\n"), 1u) << all;
  }
  // Nothing was ended by force: every task took its stop.
  EXPECT_EQ(m->output().find("SIGTERM"), std::string::npos) << m->output();
}

// A default-value table that exists but is no table container is named with
// the text of its check; the set-up goes on without those defaults.
TEST_F(Overseer, DamagedDefaultValueTableIsNamedAndStartGoesOn) {
  generate(one_domain());
  const std::string defval = app + "/shared/ct/defval.ct";
  ASSERT_TRUE(std::filesystem::exists(defval));
  std::string junk(4096, '\0');
  uint32_t x = 12345;  // fixed seed
  for (char& c : junk) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  junk[0] = 'x';  // never the container's magic
  kxt::write_file(defval, junk);
  auto m = manager({"-A" + app, "-L"});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  EXPECT_NE(m->output().find(defval + " must hold exactly one table\n"), std::string::npos) << m->output();
  EXPECT_EQ(read("PVAL"), "0");  // its default was not loaded
  expect_task("pump", 1);
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  kxt::ExitStatus st = m->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m->output();
  EXPECT_NE(today_log(app).find(defval + " must hold exactly one table"), std::string::npos);
}

// Message tags whose defaults need more text storage than record 0's -M
// gives: the manager says so at start and in its log, with the size needed,
// and starts as configured. With enough storage it says nothing.
TEST_F(Overseer, ShortMessageTextStorageIsSaidAtStart) {
  // 20 texts of 4000 bytes: 80 000 bytes, two segments of 64 KiB.
  const std::string big = "tag BIG MESSAGE SHARED dim=20 msglen=4000 default=hello\n";
  for (const char* sizing : {"-M1:50", "-M3:50"}) {
    std::string d = "domain SHARED\n" + manager_tags("SHARED", "SH", "ANALOG") + big;
    d += task_line("SHARED", "SH", 0, "overseer", std::string("flags=R program=overseer args=") + sizing);
    generate(d);
    auto m = manager({"-A" + app, "-L"});
    ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
    const std::string said = "Message text storage too small";
    if (std::string(sizing) == "-M1:50") {
      EXPECT_NE(m->output().find(said), std::string::npos) << m->output();
      EXPECT_NE(m->output().find("but -M gives 1 segments; give at least -M2:50"), std::string::npos) << m->output();
      EXPECT_NE(today_log(app).find(said), std::string::npos);
    } else {
      EXPECT_EQ(m->output().find(said), std::string::npos) << m->output();
      EXPECT_EQ(read("BIG[19]"), "hello");
    }
    ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
    kxt::ExitStatus st = m->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << m->output();
  }
}

// Every task slot of the instance configured: the control task cannot
// register and says why in words, with the way out.
TEST_F(Overseer, FullInstanceIsNamedWithItsWayOut) {
  constexpr int kRecords = 31;
  std::string d = "domain SHARED\n" + manager_tags("SHARED", "SH", "ANALOG", kRecords);
  d += task_line("SHARED", "SH", 0, "overseer", "flags=R program=overseer");
  for (int k = 1; k < kRecords; ++k)
    d += task_line("SHARED", "SH", k, "t" + std::to_string(k), "program=bin/demotask order=" + std::to_string(k));
  generate(d);
  auto m = manager({"-A" + app});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  kxt::Child c({"/bin/sh", "-c", std::string(KX_HELPER_KXCTL) + " read SH_CMD 2>&1"}, {"KXDOMAIN=SHARED"});
  kxt::ExitStatus st = c.wait();
  EXPECT_TRUE(st.exited && st.code == 4) << c.output();
  // The words come first, the kernel's code only beside them, then the way out.
  const std::string& out = c.output();
  const size_t said = out.find("all 31 task slots of domain SHARED, user op are taken");
  EXPECT_NE(said, std::string::npos) << out;
  EXPECT_GT(out.find("kernel code"), said) << out;
  EXPECT_GT(out.find("try again when one has ended"), said) << out;
  m->kill(SIGTERM);
  st = m->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m->output();
}

// The processes whose parent is `ppid` and whose command line (as ps shows
// it, NULs read as blanks) begins with `prefix`.
std::vector<unsigned> children_of(pid_t ppid, const std::string& prefix) {
  std::vector<unsigned> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = kxt::read_file("/proc/" + name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 2));
    char state;
    long parent = 0;
    in >> state >> parent;
    if (parent != ppid) continue;
    std::string cmd = kxt::read_file("/proc/" + name + "/cmdline");
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.rfind(prefix, 0) == 0) found.push_back(static_cast<unsigned>(std::stoul(name)));
  }
  return found;
}

// The two task-end watchers of the manager `ppid`, named by `title`: each
// takes its title once it runs, which may be after the manager has said
// that it monitors, so they are waited for (fewer than two only when the
// hang guard runs out).
std::vector<unsigned> watchers_of(pid_t ppid, const std::string& title) {
  std::vector<unsigned> found;
  kxt::wait_until([&] {
    found = children_of(ppid, title);
    return found.size() == 2;
  });
  return found;
}

// A task whose program runs but never registers: its start fails when the
// start wait is over, with the cause in its message tag and status 2; it is
// counted as a failed start of the domain (exit code 9) and its process is
// ended. Every later start command, by command tag or domain command 6,
// ends the same way, so that at no time more than one copy runs, and none
// is left when the domain stops. Each copy writes a line as it starts and
// as it takes its SIGTERM: the lines alternate.
TEST_F(Overseer, ATaskThatNeverRegistersFailsAndIsNeverLeftRunning) {
  const std::string copies = tmp.file("copies"), noreg = tmp.file("noreg.sh");
  kxt::write_file(noreg, "#!/bin/sh\necho \"start $$\" >> " + copies + "\ntrap 'kill $!; echo \"end $$\" >> " + copies +
                             "; exit 0' TERM\nsleep 100000 &\nwait $!\n");
  std::filesystem::permissions(noreg, std::filesystem::perms::owner_all);
  std::string d = "domain SHARED\n" + manager_tags("SHARED", "SH", "ANALOG", 2);
  d += task_line("SHARED", "SH", 0, "overseer", "flags=R program=overseer");
  d += task_line("SHARED", "SH", 1, "noreg", "flags=R program=" + noreg + " order=1");
  generate(d);
  auto m = manager({"-A" + app, "-L", "-T1"});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  const std::string cause = "Cannot start task noreg\n  noreg did not register within 1 s\n";
  EXPECT_NE(m->output().find(cause), std::string::npos) << m->output();
  EXPECT_NE(m->output().find("A task failed to start"), std::string::npos) << m->output();
  expect_value("SH_STAT[1]", "2");
  expect_value("SH_STXT[1]", "ERROR!");
  expect_value("SH_MSG[1]", "Cannot start task noreg: did not register within 1 s");

  // Start commands, each waited for until its start has failed.
  const std::vector<std::vector<std::string>> commands = {{"write", "--force", "SH_TCMD[1]", "1"},
                                                          {"write", "--force", "SH_TCMD[1]", "1"},
                                                          {"write", "--force", "SH_CMD", "6"},
                                                          {"write", "--force", "SH_CMD", "6"}};
  for (size_t i = 0; i < commands.size(); ++i) {
    ASSERT_EQ(ctl(commands[i]).code, 0);
    EXPECT_TRUE(m->wait_line("noreg did not register within 1 s")) << commands[i][2] << "\n" << m->output();
  }
  EXPECT_EQ(count_of(m->output(), cause), commands.size() + 1) << m->output();
  expect_value("SH_STAT[1]", "2");

  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  kxt::ExitStatus st = m->wait();
  EXPECT_TRUE(st.exited && st.code == 9) << m->output();
  // Every copy started after the one before had ended, and each one ended.
  std::istringstream in(kxt::read_file(copies));
  std::string word;
  unsigned pid = 0, running = 0, starts = 0;
  while (in >> word >> pid) {
    if (word == "start") {
      EXPECT_EQ(running, 0u) << "a start made a second copy:\n" << kxt::read_file(copies);
      running = pid;
      ++starts;
    } else {
      EXPECT_EQ(word, "end");
      EXPECT_EQ(pid, running) << kxt::read_file(copies);
      running = 0;
    }
    EXPECT_TRUE(gone(pid)) << pid;
  }
  EXPECT_EQ(starts, commands.size() + 1) << kxt::read_file(copies);
  EXPECT_EQ(running, 0u) << "the last copy was not ended:\n" << kxt::read_file(copies);
  const std::string log = today_log(app);
  EXPECT_NE(log.find("did not register within 1 s: SIGTERM sent"), std::string::npos) << log;
}

// Killing a task-end watcher leaves the manager seeing: the other watcher
// still ends its wait, so the end of a task killed right after shows, and
// the manager replaces the killed watcher at once. Each watcher names itself
// in ps.
TEST_F(Overseer, AKilledTaskEndWatcherIsReplacedAndTaskEndsStillShow) {
  generate(one_domain());
  auto m = manager({"-A" + app, "-L"});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  expect_value("SH_STXT[1]", "Active");
  expect_value("SH_STXT[2]", "Active");
  const std::string title = "overseer: task-end watcher of pid " + std::to_string(m->pid());
  std::vector<unsigned> watchers = watchers_of(m->pid(), title);
  ASSERT_EQ(watchers.size(), 2u);
  for (unsigned w : watchers) EXPECT_EQ(kxt::read_file("/proc/" + std::to_string(w) + "/comm"), "rtm-watcher\n");

  struct Step {
    const char* task;
    const char* status_tag;
    const char* msg_tag;
  } steps[] = {{"valve", "SH_STAT[2]", "SH_MSG[2]"}, {"pump", "SH_STAT[1]", "SH_MSG[1]"}};
  std::vector<unsigned> all = watchers;
  for (size_t i = 0; i < 2; ++i) {
    const unsigned victim = watchers[i];
    const unsigned task = pid_of(steps[i].task);
    ASSERT_TRUE(alive(task));
    kill(static_cast<pid_t>(victim), SIGKILL);
    kill(static_cast<pid_t>(task), SIGKILL);
    expect_value(steps[i].status_tag, "2");
    expect_value(steps[i].msg_tag, "ended by signal 9 (Killed)");
    EXPECT_TRUE(m->wait_line("Task-end watcher (pid " + std::to_string(victim) +
                             ") ended by signal 9 (Killed); a new one runs as pid"))
        << m->output();
    std::vector<unsigned> now;
    EXPECT_TRUE(kxt::wait_until([&] {
      now = children_of(m->pid(), title);
      return now.size() == 2 && std::find(now.begin(), now.end(), victim) == now.end();
    })) << now.size();
    EXPECT_FALSE(in_proc(victim)) << "the killed watcher stays a zombie";
    all.insert(all.end(), now.begin(), now.end());
  }
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  kxt::ExitStatus st = m->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m->output();
  for (unsigned w : all) EXPECT_FALSE(in_proc(w)) << w;
  EXPECT_NE(today_log(app).find("Task-end watcher (pid " + std::to_string(watchers[0]) + ") ended by signal 9"),
            std::string::npos);
}

// True once the process is stopped (state T in /proc).
bool is_stopped(unsigned pid) { return kxt::proc_state(static_cast<pid_t>(pid)) == 'T'; }

// The system call a process is in (or was stopped in), from
// /proc/<pid>/syscall; -1 when it runs in its own code or cannot be read.
long syscall_of(unsigned pid) {
  const std::string text = kxt::read_file("/proc/" + std::to_string(pid) + "/syscall");
  if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
  return strtol(text.c_str(), nullptr, 10);
}

// Stops a task-end watcher where it waits for its socket (in poll), never
// on its way through the kernel: a watcher woken by a child's end sends the
// manager its kernel signal, and one stopped inside the kernel's critical
// section would hold every process of the database with it (a stopped
// holder is not a dead one). One stopped elsewhere is continued and
// stopped again. False when it cannot be stopped so (gone, or a hang).
bool stop_in_poll(unsigned pid) {
  bool ok = false;
  kxt::wait_until([&] {
    if (kill(static_cast<pid_t>(pid), SIGSTOP) != 0) return true;
    if (!kxt::wait_until([&] { return is_stopped(pid); })) return true;
    const long nr = syscall_of(pid);
    if (nr == SYS_poll || nr == SYS_ppoll) return ok = true;
    kill(static_cast<pid_t>(pid), SIGCONT);
    return false;
  });
  return ok;
}

// Stops `pid` (a task of domain SHARED) where it holds no lock: a process
// stopped inside the kernel's critical section would stop every process of
// the database with it (a stopped holder is not a dead one), the manager
// included, so the task is stopped again until a kernel call of another
// process gets through while it is stopped.
bool freeze_outside_kernel(unsigned pid) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (kill(static_cast<pid_t>(pid), SIGSTOP) != 0) return false;
    if (!kxt::wait_until([&] { return is_stopped(pid); })) return false;
    kxt::Child probe({KX_HELPER_KXCTL, "read", "SH_STAT[1]"}, {"KXDOMAIN=SHARED"});
    kxt::ExitStatus got = probe.wait(std::chrono::milliseconds(10000));
    if (got.exited && got.code == 0) return true;
    kill(static_cast<pid_t>(pid), SIGCONT);
    // It was caught inside the section: a read gets through once it has left
    // it, and only then is it stopped again (at once it would mostly be
    // caught there again).
    kxt::Child again({KX_HELPER_KXCTL, "read", "SH_STAT[1]"}, {"KXDOMAIN=SHARED"});
    again.wait();
  }
  return false;
}

// Both task-end watchers gone at once (stopped together, so that neither can
// pass on the other's end, then killed): the manager still sees its
// children end, says that both watchers ended, runs two new ones, and shows
// the end of a task killed next. Nothing is left a zombie.
TEST_F(Overseer, BothTaskEndWatchersKilledAtOnceLeaveTheManagerSeeing) {
  generate(one_domain());
  auto m = manager({"-A" + app, "-L"});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  expect_value("SH_STXT[1]", "Active");
  const std::string title = "overseer: task-end watcher of pid " + std::to_string(m->pid());
  const std::vector<unsigned> old = watchers_of(m->pid(), title);
  ASSERT_EQ(old.size(), 2u);
  for (unsigned w : old) ASSERT_TRUE(stop_in_poll(w)) << w;
  for (unsigned w : old) ASSERT_EQ(kill(static_cast<pid_t>(w), SIGKILL), 0);
  for (int i = 0; i < 2; ++i)  // in either order
    EXPECT_TRUE(m->wait_line(") ended by signal 9 (Killed); a new one runs as pid")) << m->output();
  for (unsigned w : old)
    EXPECT_NE(m->output().find("Task-end watcher (pid " + std::to_string(w) + ") ended by signal 9 (Killed); a new one"),
              std::string::npos)
        << m->output();
  std::vector<unsigned> now;
  EXPECT_TRUE(kxt::wait_until([&] {
    now = children_of(m->pid(), title);
    return now.size() == 2 && std::find(now.begin(), now.end(), old[0]) == now.end() &&
           std::find(now.begin(), now.end(), old[1]) == now.end();
  })) << now.size();
  for (unsigned w : old) EXPECT_TRUE(kxt::wait_until([&] { return !in_proc(w); })) << "watcher " << w;

  // Killed next, with the new watchers held stopped: the manager's own
  // wake-up alone shows the end.
  for (unsigned w : now) ASSERT_TRUE(stop_in_poll(w)) << w;
  const unsigned pump = pid_of("pump");
  ASSERT_TRUE(alive(pump));
  kill(static_cast<pid_t>(pump), SIGKILL);
  expect_value("SH_STAT[1]", "2");
  expect_value("SH_MSG[1]", "ended by signal 9 (Killed)");
  EXPECT_TRUE(kxt::wait_until([&] { return !in_proc(pump); })) << "the task stays a zombie";
  for (unsigned w : now) kill(static_cast<pid_t>(w), SIGCONT);

  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  kxt::ExitStatus st = m->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m->output();
  for (unsigned w : now) EXPECT_FALSE(in_proc(w)) << w;
  const std::string log = today_log(app);
  for (unsigned w : old)
    EXPECT_NE(log.find("Task-end watcher (pid " + std::to_string(w) + ") ended by signal 9"), std::string::npos) << log;
}

// A watcher that cannot leave (stopped) when the manager stops watching is
// killed: the manager's exit does not wait on it. The other watcher, which
// runs, leaves by itself however long it takes, and is not killed.
TEST_F(Overseer, AStoppedWatcherDoesNotHoldUpTheManagersExit) {
  generate(one_domain());
  auto m = manager({"-A" + app});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  const std::string title = "overseer: task-end watcher of pid " + std::to_string(m->pid());
  const std::vector<unsigned> watchers = watchers_of(m->pid(), title);
  ASSERT_EQ(watchers.size(), 2u);
  ASSERT_TRUE(stop_in_poll(watchers[0]));
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  kxt::ExitStatus st = m->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m->output();
  EXPECT_NE(m->output().find("Task-end watcher (pid " + std::to_string(watchers[0]) +
                             ") is stopped and cannot leave: SIGKILL sent"),
            std::string::npos)
      << m->output();
  EXPECT_EQ(m->output().find("Task-end watcher (pid " + std::to_string(watchers[1]) + ")"), std::string::npos)
      << m->output();
  for (unsigned w : watchers) EXPECT_FALSE(in_proc(w)) << w;
}

// A manager killed (SIGKILL) leaves its database held for a moment by the
// helpers it forked, which end as their socket to it closes; here its two
// task-end watchers hold it, stopped. The dead manager's instance runs no
// more: the next start says that it waits for the database to go, and once
// the watchers end (continued) it starts the domain.
TEST_F(Overseer, AKilledManagersDatabaseHeldByItsWatchersIsWaitedFor) {
  const std::string title = "overseer: task-end watcher of pid ";
  auto shut = [&](kxt::Child* m) {
    ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
    const kxt::ExitStatus st = m->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << m->output();
  };
  generate("domain SHARED\n" + manager_tags("SHARED", "SH", "ANALOG") +
           task_line("SHARED", "SH", 0, "overseer", "flags=R program=overseer"));
  auto m = manager({"-A" + app});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  const std::vector<unsigned> watchers = watchers_of(m->pid(), title + std::to_string(m->pid()));
  ASSERT_EQ(watchers.size(), 2u);
  for (unsigned w : watchers) ASSERT_TRUE(stop_in_poll(w)) << w;
  m->kill(SIGKILL);
  EXPECT_FALSE(m->wait().exited);
  auto next = manager({"-A" + app, "-L"});
  EXPECT_TRUE(next->wait_line("of a manager that ended is still held by a process of it: waiting up to 10 s"))
      << next->output();
  for (unsigned w : watchers) EXPECT_TRUE(alive(w)) << w;  // the start waits while they hold it
  for (unsigned w : watchers) kill(static_cast<pid_t>(w), SIGCONT);
  ASSERT_TRUE(next->wait_line("System monitoring started")) << next->output();
  for (unsigned w : watchers) EXPECT_TRUE(gone(w)) << w;
  shut(next.get());
}

// A stop guard that cannot leave (stopped) when the domain's stop is over is
// killed: the manager's exit does not wait on it. The stop lasts its stop
// wait (a task that never takes its stop), long enough to find the guard
// among the manager's children and stop it. The manager replaces a guard it
// finds stopped whenever one of its waits for the kernel meets another
// process inside: here none can, so the guard stopped is the one the stop
// ends with. The task makes no kernel call after its registration and ends
// at its SIGTERM, and the two task-end watchers (which enter the kernel to
// wake the manager at a task's end) are held stopped too.
TEST_F(Overseer, AStoppedStopGuardDoesNotHoldUpTheManagersExit) {
  std::string d = "domain SHARED\n" + manager_tags("SHARED", "SH", "ANALOG");
  d += task_line("SHARED", "SH", 0, "overseer", "flags=R program=overseer");
  d += task_line("SHARED", "SH", 1, "pump",
                 std::string("flags=R program=") + KX_HELPER_OVERSEER_PROBE + " order=1 args=\"deaf pump\"");
  generate(d);
  constexpr int kStopWait = 10;
  auto m = manager({"-A" + app, "-L", "-T" + std::to_string(kStopWait)});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  expect_value("SH_STAT[1]", "1");
  const unsigned pump = pid_of("pump");
  const std::string title = "overseer: task-end watcher of pid " + std::to_string(m->pid());
  const std::vector<unsigned> watchers = watchers_of(m->pid(), title);
  ASSERT_EQ(watchers.size(), 2u);
  for (unsigned w : watchers) ASSERT_TRUE(stop_in_poll(w)) << w;
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  unsigned guard = 0;
  ASSERT_TRUE(kxt::wait_until([&] {
    for (unsigned c : children_of(m->pid(), ""))
      if (kxt::read_file("/proc/" + std::to_string(c) + "/comm") == "rtm-stopguard\n") guard = c;
    return guard != 0;
  })) << m->output();
  ASSERT_EQ(kill(static_cast<pid_t>(guard), SIGSTOP), 0);
  ASSERT_TRUE(kxt::wait_until([&] { return is_stopped(guard); }));
  kxt::ExitStatus st = m->wait();
  EXPECT_TRUE(st.exited && st.code == 11)  // the task failed to stop
      << "exit " << st.code << " signal " << st.signal << "\n" << m->output() << "\nLOG\n" << today_log(app);
  EXPECT_NE(m->output().find("Task pump (pid " + std::to_string(pump) + ") did not stop within " +
                             std::to_string(kStopWait) + " s: SIGTERM sent"),
            std::string::npos)
      << m->output();
  EXPECT_NE(m->output().find("Stop guard (pid " + std::to_string(guard) + ") is stopped and cannot leave: SIGKILL sent"),
            std::string::npos)
      << m->output();
  EXPECT_EQ(m->output().find("a new one runs as pid"), std::string::npos) << m->output();
  EXPECT_TRUE(gone(guard));
  EXPECT_TRUE(gone(pump));
  for (unsigned w : watchers) EXPECT_TRUE(gone(w)) << w;
}

// A task that registers and leaves its slot at once did register: its start
// succeeds whether its process then ends at once or runs on after its start
// is over (the start wait returned), it is never ended as "did not
// register", and its own end shows as it comes.
TEST_F(Overseer, ATaskThatRegistersAndLeavesAtOnceIsNotCalledUnregistered) {
  const std::string hold = tmp.file("hold");
  struct Case {
    const char* what;
    std::string args;
  } cases[] = {{"ends at once", "visit visitor"}, {"runs on", "visit visitor " + hold}};
  for (const Case& c : cases) {
    std::filesystem::remove(hold);
    std::string d = "domain SHARED\n" + manager_tags("SHARED", "SH", "ANALOG", 2);
    d += task_line("SHARED", "SH", 0, "overseer", "flags=R program=overseer");
    d += task_line("SHARED", "SH", 1, "visitor",
                   std::string("flags=R program=") + KX_HELPER_OVERSEER_PROBE + " order=1 args=\"" + c.args + "\"");
    generate(d);
    // A start wait that a registration on a loaded machine never outlasts:
    // had the start not counted the registration, it would end the probe
    // when the wait is over.
    auto m = manager({"-A" + app, "-L", "-T60"});
    ASSERT_TRUE(m->wait_line("System monitoring started")) << c.what << "\n" << m->output();
    if (c.args.find(hold) != std::string::npos) {
      // Its start is over, and it runs on until told.
      const std::string log = today_log(app);
      const std::string started = "Task visitor started (pid ";
      const size_t at = log.rfind(started);
      ASSERT_NE(at, std::string::npos) << log;
      EXPECT_TRUE(alive(static_cast<unsigned>(std::stoul(log.substr(at + started.size()))))) << c.what;
      kxt::write_file(hold, "");
    }
    EXPECT_TRUE(m->output().find("Task visitor (pid ") != std::string::npos || m->wait_line("Task visitor (pid "))
        << c.what << "\n" << m->output();
    expect_value("SH_MSG[1]", "ended with exit code 0");
    expect_value("SH_STAT[1]", "0");
    ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
    kxt::ExitStatus st = m->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << c.what << "\n" << m->output();
    EXPECT_EQ(m->output().find("did not register"), std::string::npos) << c.what << "\n" << m->output();
    EXPECT_EQ(m->output().find("A task failed to start"), std::string::npos) << c.what << "\n" << m->output();
    EXPECT_EQ(m->output().find("SIGTERM"), std::string::npos) << c.what << "\n" << m->output();
  }
}

// True while `pid` waits in a write to its standard output (the system call
// and its first argument, as /proc/<pid>/syscall shows them; write is 1 on
// x86-64).
bool blocked_writing_output(pid_t pid) {
  std::istringstream in(kxt::read_file("/proc/" + std::to_string(pid) + "/syscall"));
  std::string nr, fd;
  in >> nr >> fd;
  return nr == std::to_string(SYS_write) && fd == "0x1";
}

// A launcher that hands its task over to a run copy and ends with 0 (as
// tovren's does), while the manager's standard output is a full pipe (a
// slow terminal or log reader): the manager is held up printing the
// launcher's end, and the run copy registers and writes its state
// meanwhile. The run copy's state stands: status 1 and its own message,
// whatever the manager wrote before it registered. At the domain stop the
// run copy's end is logged like every task's.
TEST_F(Overseer, AHandedOverTaskKeepsItsStateWhileTheManagersOutputIsHeldUp) {
  const std::string go = tmp.file("go");
  std::string d = "domain SHARED\n" + manager_tags("SHARED", "SH", "ANALOG", 3);
  d += task_line("SHARED", "SH", 0, "overseer", "flags=R program=overseer");
  d += task_line("SHARED", "SH", 1, "handover",
                 std::string("program=") + KX_HELPER_OVERSEER_PROBE + " order=1 args=\"handover handover " + go + "\"");
  d += task_line("SHARED", "SH", 2, "idle", "program=bin/demotask order=2 args=\"-n idle\"");
  generate(d);
  auto m = manager({"-A" + app, "-L"});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  ASSERT_EQ(ctl({"write", "--force", "SH_TCMD[1]", "1"}).code, 0);
  // The launcher filled the manager's output and ended: the manager waits in
  // its print of that end until the pipe is read.
  ASSERT_TRUE(kxt::wait_until([&] { return blocked_writing_output(m->pid()); }));
  kxt::write_file(go, "");
  expect_value("SH_STAT[1]", "1");
  expect_value("SH_MSG[1]", "handed over and running");
  const unsigned copy = pid_of("handover");
  ASSERT_TRUE(alive(copy));
  // The pipe is read; once the manager has answered a later change, it is
  // done with the launcher's end.
  EXPECT_TRUE(m->wait_line("Task handover (pid ")) << m->output();
  ASSERT_EQ(ctl({"write", "SH_STAT[2]", "4"}).code, 0);
  expect_value("SH_STXT[2]", "Stopping");
  EXPECT_EQ(read("SH_STAT[1]"), "1");
  EXPECT_EQ(read("SH_MSG[1]"), "handed over and running");
  expect_value("SH_STXT[1]", "Active");
  EXPECT_EQ(ctl({"waittask", "handover", "1", "0"}).code, 0);

  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  kxt::ExitStatus st = m->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m->output();
  EXPECT_TRUE(gone(copy));
  const std::string log = today_log(app);
  EXPECT_NE(log.find("Stop of task handover asked"), std::string::npos) << log;
  EXPECT_NE(log.find("Task handover (pid " + std::to_string(copy) + ") ended"), std::string::npos) << log;
}

// A launcher that hands its task over (its run copy registers in the slot
// and the launcher ends with 0, as tovren's does): the run copy is no child
// of the manager, yet its unasked end, by a signal or an exit code, is seen
// while the domain runs, as any task's: status 2, "ERROR!", the end in its
// message tag and the manager's output and log. The task then comes back as
// an ended task does (domain command 6, or its command tag 0 then 1), and
// the new run copy's end at the domain stop is logged in turn.
TEST_F(Overseer, AHandedOverTaskThatEndsReadsEndedAndComesBack) {
  const std::string end = tmp.file("end");
  generate(handoff_domain(end));
  struct Case {
    const char* what;
    bool kill;  // else the run copy leaves its slot and ends with exit code 3
    std::vector<std::vector<std::string>> back;
  };
  const Case cases[] = {
      {"killed by signal 9, back by domain command 6", true, {{"write", "--force", "SH_CMD", "6"}}},
      {"exit code 3, back by its command tag", false, {{"write", "SH_TCMD[1]", "0"}, {"write", "SH_TCMD[1]", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = manager({"-A" + app, "-L"});
    ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
    expect_value("SH_MSG[1]", "handed over and running");
    expect_value("SH_STAT[1]", "1");
    const unsigned copy = pid_of("handoff");
    ASSERT_TRUE(alive(copy));
    if (c.kill)
      ASSERT_EQ(kill(static_cast<pid_t>(copy), SIGKILL), 0);
    else
      kxt::write_file(end, "");
    ASSERT_EQ(ctl({"wait", "SH_STAT[1]", "2"}).code, 0) << "it is " << read("SH_STAT[1]");
    expect_value("SH_STXT[1]", "ERROR!");
    expect_value("SH_MSG[1]", "ended (not a child of the manager: its exit code is not known)");
    const std::string ended = "Task handoff (pid " + std::to_string(copy) + ") ended";
    EXPECT_TRUE(m->wait_line(ended)) << m->output();
    EXPECT_NE(today_log(app).find(ended), std::string::npos) << today_log(app);
    ASSERT_TRUE(gone(copy));

    ::unlink(end.c_str());
    for (const auto& w : c.back) ASSERT_EQ(ctl(w).code, 0);
    const unsigned again = new_pid("handoff", copy);
    ASSERT_NE(again, 0u) << m->output();
    expect_value("SH_STAT[1]", "1");
    expect_value("SH_STXT[1]", "Active");

    ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
    kxt::ExitStatus st = m->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << m->output();
    EXPECT_TRUE(gone(again));
    EXPECT_NE(today_log(app).find("Task handoff (pid " + std::to_string(again) + ") ended"), std::string::npos)
        << today_log(app);
  }
}

// A task of another user that ignores its stop: the manager, run as an
// unprivileged user, is refused its signals. It says so, with the reason,
// waits for nothing more, and ends with the code of a failed stop.
TEST_F(Overseer, ASignalThatIsRefusedIsSaidAndTheStopFails) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "needs root and setpriv to run the manager as another user than its task";
  auto started = manager_as_nobody("");
  kxt::Child& m = *started;
  ASSERT_TRUE(m.wait_line("System monitoring started")) << m.output();
  // The task, started by root, ignores its termination flag.
  kxt::Child task({kHome + "/bin/demotask", "-n", "holdout", "-i"}, {"KXDOMAIN=SHARED"});
  expect_task("holdout", 1);
  const unsigned pid = static_cast<unsigned>(task.pid());
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  kxt::ExitStatus st = m.wait();
  EXPECT_TRUE(st.exited && st.code == 11) << m.output();
  const std::string refused = "Task holdout (pid " + std::to_string(pid) +
                              ") did not stop within 1 s: SIGTERM refused (Operation not permitted); the process "
                              "was not ended";
  EXPECT_NE(m.output().find(refused), std::string::npos) << m.output();
  EXPECT_EQ(m.output().find("SIGTERM sent"), std::string::npos) << m.output();
  EXPECT_EQ(m.output().find("SIGKILL"), std::string::npos) << m.output();
  // With its manager gone the task leaves by itself.
  kxt::ExitStatus ended = task.wait();
  EXPECT_TRUE(ended.exited) << task.output();
  // When the unprivileged manager let go of the database last, it could not
  // remove the shared objects that root's programs made (the sticky
  // /dev/shm): they are removed here, as the next open would.
  for (const std::string& name : shm.leftovers()) std::filesystem::remove("/dev/shm/" + name);
}

// A task that cannot take its stop (stopped with SIGSTOP) is ended when its
// stop wait is over: SIGTERM (with SIGCONT) and, if need be, SIGKILL, each
// logged with task and pid, once: the domain's stop does not wait for it a
// second time, and no process of the manager is left.
TEST_F(Overseer, AFrozenTaskIsEndedAfterItsStopWaitAndNothingIsLeft) {
  std::string d = "domain SHARED\n" + manager_tags("SHARED", "SH", "ANALOG");
  d += task_line("SHARED", "SH", 0, "overseer", "flags=R program=overseer");
  d += task_line("SHARED", "SH", 1, "pump", "flags=R program=bin/demotask order=1 args=\"-n pump\"");
  d += task_line("SHARED", "SH", 2, "valve", "flags=R program=bin/demotask order=2 args=\"-n valve\"");
  generate(d);
  constexpr int kStopWait = 8;
  auto m = manager({"-A" + app, "-L", "-T" + std::to_string(kStopWait)});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  expect_value("SH_STAT[1]", "1");
  expect_value("SH_STAT[2]", "1");
  const unsigned pump = pid_of("pump");
  ASSERT_TRUE(alive(pump));
  std::vector<unsigned> mine = children_of(m->pid(), "");
  ASSERT_EQ(mine.size(), 4u);  // the two tasks and the two watchers
  ASSERT_TRUE(freeze_outside_kernel(pump));

  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  kxt::ExitStatus st = m->wait();
  EXPECT_TRUE(st.exited && st.code == 11) << m->output();  // a task failed to stop
  const std::string said = "Task pump (pid " + std::to_string(pump) + ") did not stop within " +
                           std::to_string(kStopWait) + " s: SIGTERM sent";
  EXPECT_EQ(count_of(m->output(), said), 1u) << m->output();
  EXPECT_NE(today_log(app).find(said), std::string::npos);
  // Ended by the forced end of its stop, not again by the manager's last
  // sweep.
  EXPECT_EQ(m->output().find("still runs as the domain stops"), std::string::npos) << m->output();
  for (unsigned pid : mine) EXPECT_FALSE(in_proc(pid)) << pid;
}

void Overseer::stop_behind_frozen_locker(kxt::Child* pl, unsigned* locker, std::vector<unsigned>* mine) {
  ASSERT_EQ(ctl({"waittask", "locker", "1"}, "PLANT").code, 0);
  *locker = pid_of("locker", "PLANT");
  ASSERT_TRUE(alive(*locker));
  *mine = children_of(pl->pid(), "");
  ASSERT_EQ(ctl({"write", "FREEZE", "0"}, "PLANT").code, 0);
  ASSERT_EQ(ctl({"write", "FREEZE", "1"}, "PLANT").code, 0);
  const unsigned frozen = *locker;
  ASSERT_TRUE(kxt::wait_until([&] { return is_stopped(frozen); }));
  pl->kill(SIGTERM);
  const kxt::ExitStatus st = pl->wait();
  EXPECT_TRUE(st.exited && st.code == 11) << pl->output();
}

// A task stopped while it truly holds the database lock (it has taken it)
// keeps every other task of the database from the lock until it runs again;
// it may be under a debugger, so it is left alone while the domain runs. At
// the domain's stop (asked with SIGTERM: a tag write would wait for the lock
// too) the manager ends it after the stop wait, logged with task and pid,
// and exits 11. The database stays sound: the other domain reads and writes.
// The same on a system without pidfd_open (the call made to fail for the
// manager and its helpers): the guard ends the holder by its pid and start
// time.
TEST_F(Overseer, ATaskStoppedHoldingTheLockIsEndedAtItsDomainStop) {
  std::string d = two_domains() + "tag FREEZE DIGITAL PLANT\ntag PVAL ANALOG SHARED\n";
  d += task_line("PLANT", "PL", 1, "locker", "flags=R program=bin/demotask order=1 args=\"-n locker -s FREEZE\"");
  generate(d);
  for (const bool pidfd : {true, false}) {
    SCOPED_TRACE(pidfd ? "with pidfds" : "without pidfds");
    auto sh = manager({"-A" + app, "-L"});
    ASSERT_TRUE(sh->wait_line("System monitoring started")) << sh->output();
    std::vector<std::string> args = {KX_HELPER_OVERSEER, "-A" + app, "-L", "-T3"};
    if (!pidfd) args.insert(args.begin(), KX_HELPER_NO_PIDFD);
    auto pl = std::make_unique<kxt::Child>(args, std::vector<std::string>{"KXDOMAIN=PLANT"}, kxt::Session::kOwn);
    ASSERT_TRUE(pl->wait_line("System monitoring started")) << pl->output();
    unsigned locker = 0;
    std::vector<unsigned> mine;
    stop_behind_frozen_locker(pl.get(), &locker, &mine);
    if (HasFatalFailure()) return;
    const std::string said =
        "Task locker (pid " + std::to_string(locker) + ") holds the database lock while stopped: SIGTERM sent";
    EXPECT_NE(pl->output().find(said), std::string::npos) << pl->output();
    for (unsigned pid : mine) EXPECT_TRUE(gone(pid)) << pid;
    if (alive(locker)) kill(static_cast<pid_t>(locker), SIGKILL);  // never left behind, whatever failed
    // The lock came free: the tasks that are left read and write.
    ASSERT_EQ(ctl({"write", "PVAL", "5"}).code, 0);
    EXPECT_EQ(read("PVAL"), "5");
    ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
    const kxt::ExitStatus st = sh->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << sh->output();
  }
}

// A manager that starts while a task of another domain holds the database
// lock, stopped, names the holder and the bound it keeps at once, and goes
// on once the holder runs again and lets go.
TEST_F(Overseer, AManagerStartedBehindAStoppedHolderNamesIt) {
  std::string d = two_domains() + "tag FREEZE DIGITAL SHARED\n";
  d += task_line("SHARED", "SH", 1, "locker", "flags=R program=bin/demotask order=1 args=\"-n locker -s FREEZE\"");
  generate(d);
  auto sh = manager({"-A" + app, "-L"});
  ASSERT_TRUE(sh->wait_line("System monitoring started")) << sh->output();
  ASSERT_EQ(ctl({"waittask", "locker", "1"}).code, 0);
  const unsigned locker = pid_of("locker");
  ASSERT_EQ(ctl({"write", "FREEZE", "1"}).code, 0);
  ASSERT_TRUE(kxt::wait_until([&] { return is_stopped(locker); }));
  auto pl = std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_OVERSEER, "-A" + app, "-L"},
                                         std::vector<std::string>{"KXDOMAIN=PLANT"}, kxt::Session::kOwn);
  EXPECT_TRUE(pl->wait_line("The database is held by task locker (pid " + std::to_string(locker) +
                            "): the manager's start waits until it lets go (no bound; SIGTERM ends the wait)"))
      << pl->output();
  EXPECT_EQ(pl->output().find("System monitoring started"), std::string::npos) << pl->output();
  ASSERT_EQ(kill(static_cast<pid_t>(locker), SIGCONT), 0);
  ASSERT_TRUE(pl->wait_line("System monitoring started")) << pl->output();
  ASSERT_EQ(ctl({"write", "PL_SHUT", "1"}, "PLANT").code, 0);
  const kxt::ExitStatus ps = pl->wait();
  EXPECT_TRUE(ps.exited && ps.code == 0) << pl->output();
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  const kxt::ExitStatus st = sh->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << sh->output();
}

// The stop guard of the manager `ppid` once the stop has begun; 0 when none
// shows within the hang guard.
unsigned stop_guard_of(pid_t ppid) {
  unsigned guard = 0;
  kxt::wait_until([&] {
    for (unsigned c : children_of(ppid, ""))
      if (kxt::read_file("/proc/" + std::to_string(c) + "/comm") == "rtm-stopguard\n") guard = c;
    return guard != 0;
  });
  return guard;
}

// The stop never depends on the one guard process: a guard that is killed
// (kill -9, pkill of its name) or stopped while a task of the domain holds
// the lock stopped is noticed by the manager, which waits for the lock
// without blocking during the stop, and replaced by a new guard with what is
// left of the stop wait. The new guard ends the holder, the stop ends with
// exit 11, and nothing of the manager's is left. The stop is asked with
// SIGTERM (a tag write would wait for the lock); the hang guard of the wait
// is far below what the manager's writes took without a guard.
TEST_F(Overseer, AStopGuardThatIsKilledOrStoppedIsReplacedAndTheStopEnds) {
  struct Case {
    const char* what;
    int sig;
    const char* said;
  } cases[] = {{"killed", SIGKILL, ") ended by signal 9 (Killed); a new one runs as pid "},
               {"stopped", SIGSTOP, ") is stopped: SIGKILL sent; a new one runs as pid "}};
  for (const Case& c : cases) {
    std::string d = two_domains() + "tag FREEZE DIGITAL PLANT\ntag PVAL ANALOG SHARED\n";
    d += task_line("PLANT", "PL", 1, "locker", "flags=R program=bin/demotask order=1 args=\"-n locker -s FREEZE\"");
    generate(d);
    auto sh = manager({"-A" + app, "-L"});
    ASSERT_TRUE(sh->wait_line("System monitoring started")) << c.what << "\n" << sh->output();
    // A stop wait long enough that the guard is found before it acts.
    auto pl = manager({"-A" + app, "-L", "-T15"}, "PLANT");
    ASSERT_TRUE(pl->wait_line("System monitoring started")) << c.what << "\n" << pl->output();
    ASSERT_EQ(ctl({"waittask", "locker", "1"}, "PLANT").code, 0);
    const unsigned locker = pid_of("locker", "PLANT");
    ASSERT_TRUE(alive(locker));
    std::vector<unsigned> mine = children_of(pl->pid(), "");
    ASSERT_EQ(ctl({"write", "FREEZE", "1"}, "PLANT").code, 0);
    ASSERT_TRUE(kxt::wait_until([&] { return is_stopped(locker); })) << c.what;

    pl->kill(SIGTERM);
    const unsigned guard = stop_guard_of(pl->pid());
    ASSERT_NE(guard, 0u) << c.what << "\n" << pl->output();
    ASSERT_EQ(kill(static_cast<pid_t>(guard), c.sig), 0);
    kxt::ExitStatus st = pl->wait(std::chrono::seconds(150));
    EXPECT_TRUE(st.exited && st.code == 11) << c.what << " exit " << st.code << " timed out " << st.timed_out << "\n"
                                            << pl->output();
    const std::string replaced = "Stop guard (pid " + std::to_string(guard) + c.said;
    const size_t at = pl->output().find(replaced);
    ASSERT_NE(at, std::string::npos) << c.what << "\n" << pl->output();
    const unsigned second = static_cast<unsigned>(std::stoul(pl->output().substr(at + replaced.size())));
    EXPECT_NE(pl->output().find("Task locker (pid " + std::to_string(locker) +
                                ") holds the database lock while stopped: SIGTERM sent"),
              std::string::npos)
        << c.what << "\n" << pl->output();
    mine.push_back(guard);
    mine.push_back(second);
    for (unsigned pid : mine) EXPECT_TRUE(gone(pid)) << c.what << " " << pid;
    EXPECT_TRUE(gone(locker)) << c.what;
    // The lock came free: the tasks that are left read and write.
    ASSERT_EQ(ctl({"write", "PVAL", "5"}).code, 0);
    EXPECT_EQ(read("PVAL"), "5");
    ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
    st = sh->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << c.what << "\n" << sh->output();
  }
}

// A stopped holder that the guard cannot end (a task of another user: the
// manager runs as user nobody) is said once, not again at each look, and
// counts as a task that did not stop (exit 11); the manager leaves out the
// writes that the lock would need, so that its stop ends.
TEST_F(Overseer, AStoppedHolderThatCannotBeEndedIsSaidOnceAndTheStopFails) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "needs root and setpriv to run the manager as another user than its task";
  auto started = manager_as_nobody("tag FREEZE DIGITAL SHARED\n");
  kxt::Child& m = *started;
  ASSERT_TRUE(m.wait_line("System monitoring started")) << m.output();
  // The task, started by root, stops itself holding the lock.
  kxt::Child task({kHome + "/bin/demotask", "-n", "holdout", "-s", "FREEZE"}, {"KXDOMAIN=SHARED"},
                  kxt::Session::kOwn);
  expect_task("holdout", 1);
  const unsigned pid = static_cast<unsigned>(task.pid());
  ASSERT_EQ(ctl({"write", "FREEZE", "1"}).code, 0);
  ASSERT_TRUE(kxt::wait_until([&] { return is_stopped(pid); }));
  m.kill(SIGTERM);
  kxt::ExitStatus st = m.wait(std::chrono::seconds(150));
  EXPECT_TRUE(st.exited && st.code == 11) << "exit " << st.code << " timed out " << st.timed_out << "\n" << m.output();
  const std::string refused = "Task holdout (pid " + std::to_string(pid) +
                              ") holds the database lock while stopped: SIGTERM refused (Operation not permitted)";
  EXPECT_EQ(count_of(m.output(), refused), 1u) << m.output();
  task.kill(SIGKILL);
  task.wait();
  for (const std::string& name : shm.leftovers()) std::filesystem::remove("/dev/shm/" + name);
}

// The manager's writes give up only while a stopped holder that the guard
// could not end holds the lock. Here that holder (a task of another user:
// the manager runs as user nobody) is continued once the refusal is said and
// lets go, and another task, locker, takes the lock: the manager says that
// its writes wait for locker, and once locker lets go the stop's writes
// land (locker reads the manager's status 4 and "STOPPING" when its own
// stop is asked), the refusal said once. The manager is held stopped from
// the guard's start (long before the stop wait of 15 s is over), outside
// the kernel's critical section, until locker holds the lock, so that it
// reads the guard's report with the lock in locker's hands.
TEST_F(Overseer, AfterAHolderThatCouldNotBeEndedLetsGoTheStopsWritesLand) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "needs root and setpriv to run the manager as another user than its task";
  auto started = manager_as_nobody("tag FREEZE DIGITAL SHARED\n", 15, true);
  kxt::Child& m = *started;
  ASSERT_TRUE(m.wait_line("System monitoring started")) << m.output();
  kxt::Child task({kHome + "/bin/demotask", "-n", "holdout", "-s", "FREEZE"}, {"KXDOMAIN=SHARED"},
                  kxt::Session::kOwn);
  expect_task("holdout", 1);
  const unsigned pid = static_cast<unsigned>(task.pid());
  ASSERT_EQ(ctl({"write", "FREEZE", "1"}).code, 0);
  ASSERT_TRUE(kxt::wait_until([&] { return is_stopped(pid); }));
  m.kill(SIGTERM);
  ASSERT_NE(stop_guard_of(m.pid()), 0u) << m.output();
  ASSERT_TRUE(kxt::wait_until([&] { return is_stopped(static_cast<unsigned>(m.pid())); })) << m.output();
  const std::string refused = "Task holdout (pid " + std::to_string(pid) +
                              ") holds the database lock while stopped: SIGTERM refused (Operation not permitted)";
  ASSERT_TRUE(m.wait_line(refused, std::chrono::seconds(150))) << m.output();
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGCONT), 0);
  const std::string go = tmp.file("go");
  kxt::Child locker({KX_HELPER_OVERSEER_PROBE, "holdlock", "locker", go}, {"KXDOMAIN=SHARED"});
  ASSERT_TRUE(locker.wait_line("locked")) << locker.output();
  m.kill(SIGCONT);
  const bool waited = m.wait_line("The database is held by task locker (pid " + std::to_string(locker.pid()) +
                                  "): the manager's writes wait for it");
  kxt::write_file(go, "");
  EXPECT_TRUE(waited) << m.output();
  kxt::ExitStatus ended = locker.wait();
  EXPECT_TRUE(ended.exited && ended.code == 0) << ended.code << " " << locker.output();
  EXPECT_NE(locker.output().find("manager 4 STOPPING\n"), std::string::npos) << locker.output();
  kxt::ExitStatus st = m.wait(std::chrono::seconds(150));
  EXPECT_TRUE(st.exited && st.code == 11) << "exit " << st.code << " timed out " << st.timed_out << "\n" << m.output();
  EXPECT_EQ(count_of(m.output(), refused), 1u) << m.output();
  EXPECT_EQ(m.output().find("not written"), std::string::npos) << m.output();
  ended = task.wait();
  EXPECT_TRUE(ended.exited && ended.code == 0) << task.output();
  for (const std::string& name : shm.leftovers()) std::filesystem::remove("/dev/shm/" + name);
}

// A guard that replaces one that could not end a stopped holder neither
// tries that holder again nor says it again: the refusal is said once a
// stop. The first guard is killed once it has said the refusal, while the
// manager is held stopped (from the guard's start, long before the stop
// wait of 15 s is over, outside the kernel's critical section), so that the
// manager reads its report and replaces it with the holder still stopped.
TEST_F(Overseer, AReplacementGuardDoesNotTryAgainAHolderItsPredecessorCouldNotEnd) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "needs root and setpriv to run the manager as another user than its task";
  auto started = manager_as_nobody("tag FREEZE DIGITAL SHARED\n", 15, true);
  kxt::Child& m = *started;
  ASSERT_TRUE(m.wait_line("System monitoring started")) << m.output();
  kxt::Child task({kHome + "/bin/demotask", "-n", "holdout", "-s", "FREEZE"}, {"KXDOMAIN=SHARED"},
                  kxt::Session::kOwn);
  expect_task("holdout", 1);
  const unsigned pid = static_cast<unsigned>(task.pid());
  ASSERT_EQ(ctl({"write", "FREEZE", "1"}).code, 0);
  ASSERT_TRUE(kxt::wait_until([&] { return is_stopped(pid); }));
  m.kill(SIGTERM);
  const unsigned guard = stop_guard_of(m.pid());
  ASSERT_NE(guard, 0u) << m.output();
  ASSERT_TRUE(kxt::wait_until([&] { return is_stopped(static_cast<unsigned>(m.pid())); })) << m.output();
  const std::string refused = "Task holdout (pid " + std::to_string(pid) +
                              ") holds the database lock while stopped: SIGTERM refused (Operation not permitted)";
  ASSERT_TRUE(m.wait_line(refused, std::chrono::seconds(150))) << m.output();
  ASSERT_EQ(kill(static_cast<pid_t>(guard), SIGKILL), 0);
  ASSERT_TRUE(kxt::wait_until([&] { return kxt::proc_state(static_cast<pid_t>(guard)) == 'Z'; }));
  m.kill(SIGCONT);
  EXPECT_TRUE(m.wait_line("Stop guard (pid " + std::to_string(guard) + ") ended by signal 9 (Killed); a new one runs as pid "))
      << m.output();
  kxt::ExitStatus st = m.wait(std::chrono::seconds(150));
  EXPECT_TRUE(st.exited && st.code == 11) << "exit " << st.code << " timed out " << st.timed_out << "\n" << m.output();
  EXPECT_EQ(count_of(m.output(), refused), 1u) << m.output();
  EXPECT_NE(m.output().find(" not written: the database is held by task holdout (pid " + std::to_string(pid) +
                            "), stopped, which could not be ended"),
            std::string::npos)
      << m.output();
  task.kill(SIGKILL);
  task.wait();
  for (const std::string& name : shm.leftovers()) std::filesystem::remove("/dev/shm/" + name);
}

// The stop points of the test build of the kernel library (its folder put in
// LD_LIBRARY_PATH of the task): a task that leaves its slot stops itself
// inside the kernel's critical section (proc-exit), or in its entry of the
// section with the mutex taken before the section records it as its holder
// (exit-crit-lock), or in its leave of the section with its record cleared
// before the mutex is let go (exit-crit-unlock). At each the section's
// holder is known.
class OverseerStopPoint : public Overseer, public ::testing::WithParamInterface<const char*> {
 protected:
  std::vector<std::string> stopping_task_env() {
    const std::string lib = std::filesystem::path(KX_HELPER_RTCORE_STOPS).parent_path().string();
    return {"KXDOMAIN=SHARED", std::string("KXKERNEL_STOP_AT=") + GetParam(), "LD_LIBRARY_PATH=" + lib};
  }
};

INSTANTIATE_TEST_SUITE_P(Points, OverseerStopPoint, ::testing::Values("proc-exit", "exit-crit-lock", "exit-crit-unlock"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           std::string n = p.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// A task of the domain that registered by itself stops inside the kernel's
// critical section during a domain stop asked through the shutdown tag (at
// each stop point as it leaves its slot), and its signals are refused (the
// manager runs as user nobody): every kernel call would wait for it. The
// guard names it and says that it could not end it, the manager's waits for
// the section give up while that holder holds it, and the stop ends within
// its bound, saying which writes it left out, with the code of a failed
// stop. The stopped task is left as it is: nothing is taken from a process
// that lives.
TEST_P(OverseerStopPoint, AStopEndsBehindATaskStoppedInTheKernelsSectionThatCannotBeEnded) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "needs root and setpriv to run the manager as another user than its task";
  auto started = manager_as_nobody("");
  kxt::Child& m = *started;
  ASSERT_TRUE(m.wait_line("System monitoring started")) << m.output();
  kxt::Child task({kHome + "/bin/demotask", "-n", "holdout"}, stopping_task_env(), kxt::Session::kOwn);
  expect_task("holdout", 1);
  const unsigned pid = static_cast<unsigned>(task.pid());
  // The writer of the shutdown tag is not waited for: once the task has
  // stopped in the section, the writer's own end waits for it too.
  kxt::Child shut({KX_HELPER_KXCTL, "write", "SH_SHUT", "1"}, {"KXDOMAIN=SHARED"});
  // Bound: the stop wait (1 s), the forced end and 60 s, with room.
  kxt::ExitStatus st = m.wait(std::chrono::seconds(150));
  EXPECT_TRUE(st.exited && st.code == 11) << "exit " << st.code << " timed out " << st.timed_out << "\n" << m.output();
  EXPECT_TRUE(is_stopped(pid));
  // The guard names the task and what it holds: the kernel's section.
  const std::string refused =
      "Task holdout (pid " + std::to_string(pid) +
      ") holds the kernel's critical section while stopped: SIGTERM refused (Operation not permitted)";
  EXPECT_EQ(count_of(m.output(), refused), 1u) << m.output();
  EXPECT_NE(m.output().find("\"Inactive\" not written: the database is held by task holdout (pid " +
                            std::to_string(pid) + "), stopped, which could not be ended"),
            std::string::npos)
      << m.output();
  task.kill(SIGKILL);
  task.wait();
  EXPECT_EQ(shut.wait().code, 0) << shut.output();
  for (const std::string& name : shm.leftovers()) std::filesystem::remove("/dev/shm/" + name);
}

// The same stop with a task that the guard may end (the manager runs as the
// task's user): once the stop wait is over the guard ends it inside the
// section, the manager's waits go on after it, and the stop's writes land.
TEST_P(OverseerStopPoint, ATaskStoppedInTheKernelsSectionIsEndedByTheGuardAtItsDomainStop) {
  holdout_domain("");
  auto m = manager({"-A" + app, "-L", "-T1"});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  kxt::Child task({kHome + "/bin/demotask", "-n", "holdout"}, stopping_task_env(), kxt::Session::kOwn);
  expect_task("holdout", 1);
  const unsigned pid = static_cast<unsigned>(task.pid());
  kxt::Child shut({KX_HELPER_KXCTL, "write", "SH_SHUT", "1"}, {"KXDOMAIN=SHARED"});
  kxt::ExitStatus st = m->wait(std::chrono::seconds(150));
  EXPECT_TRUE(st.exited && st.code == 11) << "exit " << st.code << " timed out " << st.timed_out << "\n"
                                          << m->output();
  const std::string said =
      "Task holdout (pid " + std::to_string(pid) + ") holds the kernel's critical section while stopped: SIGTERM sent";
  EXPECT_EQ(count_of(m->output(), said), 1u) << m->output();
  EXPECT_EQ(m->output().find("not written"), std::string::npos) << m->output();
  kxt::ExitStatus ended = task.wait();
  EXPECT_FALSE(ended.timed_out) << task.output();
  EXPECT_EQ(shut.wait().code, 0) << shut.output();
}

// A handed-over task whose pidfd cannot be opened (the open made to fail as
// on a system without the call) is watched by its pid and start time, and
// the log says so: it reads "Active" while its run copy runs, and ended
// once the run copy is killed.
TEST_F(Overseer, AHandedOverTaskWithoutAPidfdIsWatchedByItsPid) {
  const std::string end = tmp.file("end");
  generate(handoff_domain(end));
  kxt::Child m({KX_HELPER_OVERSEER_FAULTS, "-A" + app, "-L"}, {"KXDOMAIN=SHARED", "KXRTM_FAIL_AT=handed-pidfd"},
               kxt::Session::kOwn);
  ASSERT_TRUE(m.wait_line("System monitoring started")) << m.output();
  expect_value("SH_MSG[1]", "handed over and running");
  const unsigned copy = pid_of("handoff");
  ASSERT_TRUE(alive(copy));
  const std::string watched = "Task handoff runs as pid " + std::to_string(copy) +
                              ", handed over: its end is watched by its pid (no pidfd: Function not implemented)";
  EXPECT_TRUE(kxt::wait_until([&] { return today_log(app).find(watched) != std::string::npos; })) << today_log(app);
  EXPECT_EQ(read("SH_STAT[1]"), "1");
  expect_value("SH_STXT[1]", "Active");
  const std::string ended = "Task handoff (pid " + std::to_string(copy) + ") ended";
  EXPECT_EQ(m.output().find(ended), std::string::npos) << m.output();
  ASSERT_EQ(kill(static_cast<pid_t>(copy), SIGKILL), 0);
  ASSERT_EQ(ctl({"wait", "SH_STAT[1]", "2"}).code, 0) << "it is " << read("SH_STAT[1]");
  expect_value("SH_MSG[1]", "ended (not a child of the manager: its exit code is not known)");
  EXPECT_TRUE(m.wait_line(ended)) << m.output();
  EXPECT_EQ(count_of(today_log(app), "handed over: its end is watched"), 1u) << today_log(app);
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  kxt::ExitStatus st = m.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m.output();
}

// A manager on a system without pidfd_open (the call made to fail with
// ENOSYS for it and its helpers), and its handed-over task stopped
// (SIGSTOP) so that it never leaves its slot, at a domain stop: the task is
// ended as with a pidfd, by its pid and start time (SIGTERM with SIGCONT,
// then SIGKILL), and the stop fails with the code of a task that did not
// stop.
TEST_F(Overseer, AHandedOverTaskWithoutAPidfdIsEndedByTheStop) {
  const std::string end = tmp.file("end");
  generate(handoff_domain(end));
  kxt::Child m({KX_HELPER_NO_PIDFD, KX_HELPER_OVERSEER, "-A" + app, "-L", "-T1"}, {"KXDOMAIN=SHARED"},
               kxt::Session::kOwn);
  ASSERT_TRUE(m.wait_line("System monitoring started")) << m.output();
  expect_value("SH_MSG[1]", "handed over and running");
  const unsigned copy = pid_of("handoff");
  ASSERT_TRUE(alive(copy));
  EXPECT_TRUE(kxt::wait_until([&] { return today_log(app).find("its end is watched by its pid") != std::string::npos; }))
      << today_log(app);
  ASSERT_EQ(kill(static_cast<pid_t>(copy), SIGSTOP), 0);
  ASSERT_TRUE(kxt::wait_until([&] { return is_stopped(copy); }));
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  kxt::ExitStatus st = m.wait(std::chrono::seconds(150));
  EXPECT_TRUE(st.exited && st.code == 11) << "exit " << st.code << " timed out " << st.timed_out << "\n" << m.output();
  EXPECT_NE(m.output().find("Task handoff (pid " + std::to_string(copy) + ") did not stop within 1 s: SIGTERM sent"),
            std::string::npos)
      << m.output();
  EXPECT_TRUE(gone(copy)) << m.output();
  if (alive(copy)) kill(static_cast<pid_t>(copy), SIGKILL);  // never left behind, whatever failed
}

// A task's last words are those of its own run: one run writes status 0
// and "bye" and ends with 0, and its words stand; the next run writes
// nothing and ends with 0, and the manager's words stand, not the earlier
// run's.
TEST_F(Overseer, ATasksLastWordsAreThoseOfItsOwnRun) {
  const std::string words = tmp.file("words");
  std::string d = "domain SHARED\n" + manager_tags("SHARED", "SH", "ANALOG", 2);
  d += task_line("SHARED", "SH", 0, "overseer", "flags=R program=overseer");
  d += task_line("SHARED", "SH", 1, "speaker",
                 std::string("program=") + KX_HELPER_OVERSEER_PROBE + " order=1 args=\"words speaker " + words + "\"");
  generate(d);
  auto m = manager({"-A" + app});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  const struct {
    const char* written;
    const char* left;
  } runs[] = {{"bye", "bye"}, {"", "ended with exit code 0"}, {"bye again", "bye again"}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.written);
    kxt::write_file(words, r.written);
    ASSERT_EQ(ctl({"write", "--force", "SH_TCMD[1]", "1"}).code, 0);
    // Printed once its state is written.
    ASSERT_TRUE(m->wait_line(") ended with exit code 0")) << m->output();
    EXPECT_EQ(read("SH_MSG[1]"), r.left);
    EXPECT_EQ(read("SH_STAT[1]"), "0");
  }
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  kxt::ExitStatus st = m->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m->output();
}

// A task that says why it ends and then ends with a failure code keeps
// its words: the manager adds the exit code after them (the words cut where
// both do not fit the tag's 80 characters), sets the error status and
// prints both.
// A task that leaves no words gets the manager's.
TEST_F(Overseer, ATasksOwnReasonIsKeptBesideItsExitCode) {
  const std::string words = tmp.file("words");
  std::string d = "domain SHARED\n" + manager_tags("SHARED", "SH", "ANALOG", 2);
  d += task_line("SHARED", "SH", 0, "overseer", "flags=R program=overseer");
  d += task_line("SHARED", "SH", 1, "speaker",
                 std::string("program=") + KX_HELPER_OVERSEER_PROBE + " order=1 args=\"words speaker " + words +
                     " 1\"");
  generate(d);
  auto m = manager({"-A" + app});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  const std::string long_words(80, 'w');
  const struct {
    std::string written, left, printed;
  } runs[] = {
      {"no recipe file", "no recipe file (exit code 1)", "ended with exit code 1: no recipe file"},
      {long_words, std::string(66, 'w') + " (exit code 1)", "ended with exit code 1: " + long_words},
      {"", "ended with exit code 1", "ended with exit code 1\n"},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.written);
    kxt::write_file(words, r.written);
    const size_t before = m->output().size();
    ASSERT_EQ(ctl({"write", "--force", "SH_TCMD[1]", "1"}).code, 0);
    // Printed once its state is written.
    ASSERT_TRUE(m->wait_line(") ended with exit code 1")) << m->output();
    EXPECT_NE(m->output().find(r.printed, before), std::string::npos) << m->output();
    EXPECT_EQ(read("SH_MSG[1]"), r.left);
    EXPECT_EQ(read("SH_STAT[1]"), "2");
    EXPECT_EQ(read("SH_STXT[1]"), "ERROR!");
  }
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  m->wait();
}

// A task's program is looked for along KXPATH (as written, without the
// ".EXE" the manager tries too), then under the installation: a program
// of the application's own bin folder starts, and so does one of the
// installation that the list names. One found nowhere is named with the
// path tried and every folder of the list searched before, and its task
// shows the error status and the reason.
TEST_F(Overseer, TaskProgramsAreFoundAlongKxpath) {
  const std::string own = tmp.file("own");
  std::filesystem::create_directories(own + "/bin");
  std::filesystem::create_symlink(kHome + "/bin/demotask", own + "/bin/owntask");
  std::string d = "domain SHARED\n" + manager_tags("SHARED", "SH", "ANALOG", 4) + "tag COUNT LONGANA SHARED dim=2\n";
  d += task_line("SHARED", "SH", 0, "overseer", "flags=R program=overseer");
  d += task_line("SHARED", "SH", 1, "mine", "flags=R program=bin/owntask order=1 args=\"-n mine -b COUNT[0]\"");
  d += task_line("SHARED", "SH", 2, "theirs", "flags=R program=bin/demotask order=2 args=\"-n theirs -b COUNT[1]\"");
  d += task_line("SHARED", "SH", 3, "nowhere", "flags=R program=bin/nowhere order=3");
  generate(d);
  auto m = std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_OVERSEER, "-A" + app, "-D"},
                                        std::vector<std::string>{"KXDOMAIN=SHARED", "KXPATH=" + own + "," + kHome},
                                        kxt::Session::kOwn);
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  EXPECT_NE(m->output().find("Launching -op:mine-  Cmd=\"" + own + "/bin/owntask "), std::string::npos) << m->output();
  expect_task("mine", 1);
  expect_task("theirs", 1);
  const std::string tried = kHome + "/bin/nowhere";
  EXPECT_NE(m->output().find("Cannot start task nowhere\n  program " + tried + ": No such file or directory\n" +
                             "  not found along KXPATH either, whose folders were searched first: " + own + ", " +
                             kHome + "\n"),
            std::string::npos)
      << m->output();
  std::string why = "Cannot start task nowhere: program " + tried + ": No such file or directory";
  if (why.size() > 80) why = "Cannot start task nowhere: program .../nowhere: No such file or directory";
  expect_value("SH_STAT[3]", "2");
  expect_value("SH_STXT[3]", "ERROR!");
  expect_value("SH_MSG[3]", why);
  // Started again by its command tag: the same, once more.
  ASSERT_EQ(ctl({"write", "SH_MSG[3]", "x"}).code, 0);
  ASSERT_EQ(ctl({"write", "--force", "SH_TCMD[3]", "1"}).code, 0);
  expect_value("SH_MSG[3]", why);
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  m->wait();
}

// A bad option is named, then the usage follows; exit code 1.
TEST_F(Overseer, BadOptionPrintsTheUsage) {
  for (const std::string& bad : std::vector<std::string>{"-Q", "-N" + std::string(16, 'n'), "-A" + std::string(512, 'a'),
                                                         "plain", "--no-such-option"}) {
    kxt::Child m({KX_HELPER_OVERSEER, "-L", bad});
    kxt::ExitStatus st = m.wait();
    EXPECT_TRUE(st.exited && st.code == 1) << bad;
    size_t named = m.output().find("Bad option " + bad + ": unknown, or its value is missing or too long\n");
    EXPECT_NE(named, std::string::npos) << bad << "\n" << m.output();
    EXPECT_GT(m.output().find("Usage: OVERSEER [-A<appdir>] [-P<pgmdir>] [-L]"), named) << bad;
  }
}

// A folder that the real-time database cannot keep (63 characters at most)
// is refused at start by one message that names it and the limit, before
// anything is read or made; a folder of 63 characters gets past that check.
TEST_F(Overseer, FolderLongerThanTheDatabaseKeepsIsRefusedByName) {
  for (const size_t length : {size_t{63}, size_t{64}, size_t{200}}) {
    std::string dir = tmp.path() + "/";
    dir += std::string(length - dir.size(), 'f');
    ASSERT_EQ(dir.size(), length);
    std::filesystem::create_directories(dir);
    kxt::Child m({KX_HELPER_OVERSEER, "-A" + dir, "-P" + tmp.path()});
    kxt::ExitStatus st = m.wait();
    EXPECT_TRUE(st.exited && st.code == 1) << length << "\n" << m.output();
    const std::string refusal = "The application folder " + dir + " has " + std::to_string(length) +
                                " characters: the real-time database keeps at most 63; nothing was started\n";
    if (length == 63) {
      EXPECT_EQ(m.output().find("real-time database keeps at most"), std::string::npos) << m.output();
    } else {
      EXPECT_EQ(m.output(), refusal);
    }
  }
}

// Without tables the manager names the task table it tried, spelt as on
// disk, and says which program makes the tables.
TEST_F(Overseer, MissingTablesNameThePathTriedAndTheirMaker) {
  std::filesystem::create_directories(app + "/shared/ct");
  kxt::Child m({KX_HELPER_OVERSEER, "-A" + app});
  kxt::ExitStatus st = m.wait();
  EXPECT_TRUE(st.exited && st.code == 1) << m.output();
  EXPECT_NE(m.output().find("Cannot open " + app + "/shared/ct/sys.ct\n"), std::string::npos) << m.output();
  EXPECT_NE(m.output().find("tabmill makes them"), std::string::npos) << m.output();
  EXPECT_TRUE(shm.leftovers().empty());
}

}  // namespace

namespace {

// The faults of /proc for a run of managers: the Nth open or read of a file
// under /proc by a process of the program `prog` fails with `err`, counted
// across the run's processes of it (the manager, its watchers, its stop
// guard) by the counter file `shared`.
std::vector<std::string> proc_fault_env(const std::string& domain, const std::string& prog, long at, const char* err,
                                        const std::string& log, const std::string& shared) {
  kxt::FaultPlan plan;
  plan.calls = "open,read";
  plan.path = "/proc/";
  plan.prog = prog;
  plan.at = at;
  plan.err = err;
  plan.log = log;
  plan.shared = shared;
  std::vector<std::string> env = kxt::fault_env(plan);
  env.push_back("KXDOMAIN=" + domain);
  return env;
}

const char* const kProcErrors[] = {"EMFILE", "EACCES", "ENOENT"};

// The N a fault loop slice takes (kxt::loop_points: every N of the release
// tree, one for each call site in the sanitizer tree), also kept as the
// properties "calls" and "points" of the test's report.
std::vector<long> recorded_points(const kxt::FaultLog& counted, long first, long step, long last, bool alone) {
  const std::vector<long> points = kxt::loop_points(counted, first, step, last, alone);
  std::string list;
  for (long n : points) list += (list.empty() ? "" : " ") + std::to_string(n);
  ::testing::Test::RecordProperty("calls", std::to_string(counted.calls));
  ::testing::Test::RecordProperty("points", list);
  return points;
}

// The calls a fault log counted and those that faulted, by its lines: a
// process's program name there may hold blanks (the watchers and the guard
// show their role in their command line), which read_fault_log's fields do
// not allow for.
struct ProcFaults {
  long calls = 0, faults = 0;
};
ProcFaults proc_faults_of(const std::string& log) {
  ProcFaults f;
  for (const std::string& l : kxt::read_fault_log(log).lines) ++(l.rfind("FAULT ", 0) == 0 ? f.faults : f.calls);
  return f;
}

}  // namespace

// The loop of the manager's watches: a handed-over task (its run copy is no
// child of the manager) watched, by a pidfd or (on a system without them)
// by its pid and start time, while the Nth open or read of /proc by the
// manager's processes fails, for every N up to the count of a run until
// the task's end is seen (L is about 35 with pidfds; without them, the
// calls up to the third look at the copy), EMFILE, EACCES and ENOENT in
// turn. A failed look proves nothing: the running
// copy is never reported ended, and its true end (kill -9) is, after which
// the domain stops with exit 0. The first two calls read the manager's own
// start time, without which the kernel opens no database for it: failed,
// the manager cannot tell whether another one serves the domain, and ends
// at once as an instance start refused (exit 3), leaving nothing behind.
// The counting run (N = 0) is a whole unfaulted round of its own; the N
// come from it (kxt::loop_points). Its two halves (with pidfds and
// without) are tests of their own, so that neither runs long.
struct ProcLooks : Overseer, ::testing::WithParamInterface<bool> {
  // One round: the manager's Nth look at /proc fails (none for N = 0,
  // which counts: `count` and `counted` are then set).
  void round(long n, long* count, kxt::FaultLog* counted) {
    const bool pidfd = GetParam();
    const char* err = kProcErrors[n % 3];
    SCOPED_TRACE(std::string(err) + " at " + std::to_string(n) + (pidfd ? "" : ", without pidfds"));
    const std::string run = std::to_string(n) + (pidfd ? "p" : "n");
    const std::string log = tmp.file("fault" + run + ".log");
    const size_t watches = count_of(today_log(app), "handed over: its end is watched");
    std::vector<std::string> args = {KX_HELPER_OVERSEER, "-A" + app, "-L"};
    if (!pidfd) args.insert(args.begin(), KX_HELPER_NO_PIDFD);
    kxt::Child m(args, proc_fault_env("SHARED", "overseer", n, err, log, tmp.file("counter" + run)),
                 kxt::Session::kOwn);
    if (n == 1 || n == 2) {
      const kxt::ExitStatus refused = m.wait();
      EXPECT_TRUE(refused.exited && refused.code == 3) << m.output();
      // The cause is named: its own start time, not the shared objects.
      EXPECT_EQ(m.output().rfind("Kernel instance start failed:  kernel code -3 (KX_EOBJECTS): this process's own "
                                 "start time cannot be read from /proc (no descriptor free, or no permission), "
                                 "and the kernel knows every process by its pid and start time\n",
                                 0),
                0u)
          << m.output();
      EXPECT_EQ(proc_faults_of(log).faults, 1);
      EXPECT_TRUE(shm.leftovers().empty());
      return;
    }
    ASSERT_TRUE(m.wait_line("System monitoring started")) << m.output();
    expect_value("SH_MSG[1]", "handed over and running");
    const unsigned copy = pid_of("handoff");
    ASSERT_TRUE(alive(copy));
    ASSERT_TRUE(kxt::wait_until([&] { return count_of(today_log(app), "handed over: its end is watched") > watches; }))
        << today_log(app);
    const std::string ended = "Task handoff (pid " + std::to_string(copy) + ") ended";
    expect_value("SH_STXT[1]", "Active");
    EXPECT_EQ(read("SH_STAT[1]"), "1");
    EXPECT_EQ(m.output().find(ended), std::string::npos) << m.output();
    ASSERT_EQ(kill(static_cast<pid_t>(copy), SIGKILL), 0);
    ASSERT_EQ(ctl({"wait", "SH_STAT[1]", "2"}).code, 0) << "it is " << read("SH_STAT[1]");
    EXPECT_TRUE(m.wait_line(ended)) << m.output();
    if (n == 0) {
      // The run's count: the calls until its end was seen (the stop after
      // makes many more, which look at the manager's own process only).
      *count = proc_faults_of(log).calls;
      *counted = kxt::read_fault_log(log);
      // Its own stat is what its first two calls read.
      const std::vector<std::string>& lines = counted->lines;
      ASSERT_GE(lines.size(), 2u);
      const std::string me = std::to_string(m.pid());
      // (A counting run of the sanitizer tree ends each line with its site.)
      EXPECT_EQ(lines[0].substr(0, lines[0].find(" @")), me + " overseer 1 open /proc/" + me + "/stat");
      EXPECT_EQ(lines[1].rfind(me + " overseer 2 read fd", 0), 0u) << lines[1];
      if (!pidfd) {
        // Without pidfds the copy is looked at every 200 ms until its
        // end is seen, so the number of looks of a run follows how long
        // the test takes to end the copy. The loop takes every call up to
        // the first look at the copy and the three looks from it (an open
        // and a read each): every later look is the same one again.
        long at = 0;
        for (const std::string& l : lines) {
          if (l.rfind("FAULT ", 0) == 0) continue;
          ++at;
          if (l.find("/proc/" + std::to_string(copy) + "/") != std::string::npos) break;
        }
        *count = std::min(*count, at + 5);
      }
    }
    ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
    kxt::ExitStatus st = m.wait();
    EXPECT_TRUE(st.exited && st.code == 0) << m.output();
    EXPECT_EQ(proc_faults_of(log).faults, n > 0 ? 1 : 0);  // by the end of the run at the latest
  }
};

TEST_P(ProcLooks, AManagerWhoseLooksAtProcFailNeverReportsARunningTaskEnded) {
  const std::string end = tmp.file("end");
  generate(handoff_domain(end));
  long count = 0;
  kxt::FaultLog counted;
  round(0, &count, &counted);
  if (HasFatalFailure()) return;
  ASSERT_GT(count, 20);
  ASSERT_LT(count, 80);  // the loop's time grows with it
  for (long n : recorded_points(counted, 1, 1, count, true)) {
    round(n, nullptr, nullptr);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutPidfds, ProcLooks, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Pidfd" : "NoPidfd"; });

// The loop of the stop guard: a task stopped while it holds the lock, at
// its domain's stop (stop wait 1 s), while the Nth open or read of /proc of
// each of the domain manager's processes fails (each counts its own calls;
// the guard, forked as the stop begins, goes on from the manager's count
// then), for every N from the guard's first such call to its last in a run
// (about 4: two looks at the holder's state), EMFILE, EACCES and ENOENT in
// turn. A look that fails never has a process ended: the guard ends only
// the holder it has matched by pid and start time, and it does so in a
// later look. The stop ends with exit 11 and names the holder and the lock;
// nothing of the manager's is left, and the lock is free after.
TEST_F(Overseer, AStopGuardWhoseLooksAtProcFailEndsOnlyTheStoppedHolder) {
  std::string d = two_domains() + "tag FREEZE DIGITAL PLANT\ntag PVAL ANALOG SHARED\n";
  d += task_line("PLANT", "PL", 1, "locker", "flags=R program=bin/demotask order=1 args=\"-n locker -s FREEZE\"");
  generate(d);
  // Round 0 counts; the N of the guard's calls follow it.
  std::vector<long> rounds = {0};
  for (size_t round = 0; round < rounds.size(); ++round) {
    const long n = rounds[round];
    auto sh = manager({"-A" + app, "-L"});  // a fresh database each round
    ASSERT_TRUE(sh->wait_line("System monitoring started")) << sh->output();
    const char* err = kProcErrors[n % 3];
    SCOPED_TRACE(std::string(err) + " at " + std::to_string(n));
    const std::string log = tmp.file("guard" + std::to_string(n) + ".log");
    auto pl = std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_OVERSEER, "-A" + app, "-L", "-T1"},
                                           proc_fault_env("PLANT", "overseer", n, err, log, ""), kxt::Session::kOwn);
    ASSERT_TRUE(pl->wait_line("System monitoring started")) << pl->output();
    unsigned locker = 0;
    std::vector<unsigned> mine;
    stop_behind_frozen_locker(pl.get(), &locker, &mine);
    if (HasFatalFailure()) return;
    const std::string said =
        "Task locker (pid " + std::to_string(locker) + ") holds the database lock while stopped: SIGTERM sent";
    EXPECT_EQ(count_of(pl->output(), said), 1u) << pl->output();
    EXPECT_EQ(count_of(pl->output(), "while stopped"), 1u) << pl->output();  // nobody else was taken for it
    for (unsigned pid : mine) EXPECT_TRUE(gone(pid)) << pid;
    EXPECT_TRUE(gone(locker));
    if (alive(locker)) kill(static_cast<pid_t>(locker), SIGKILL);  // never left behind, whatever failed
    ASSERT_EQ(ctl({"write", "PVAL", std::to_string(n)}).code, 0);  // the lock came free
    EXPECT_EQ(read("PVAL"), std::to_string(n));
    const kxt::FaultLog f = kxt::read_fault_log(log);
    if (n == 0) {
      // The guard's calls: those of the process that the manager forked
      // last (its watchers came at its start), from its first line on.
      // Each process counts on its own, so the guard's calls (and, in the
      // sanitizer tree, their sites: each line's last word "@...") are
      // taken from its own lines of the log as written.
      const std::string manager_pid = std::to_string(pl->pid());
      std::string guard;
      for (const std::string& l : f.lines) {
        const std::string pid = l.substr(0, l.find(' '));
        if (pid != manager_pid) guard = pid;
      }
      long first = 0, last = 0;
      kxt::FaultLog guards;
      std::istringstream written(kxt::read_file(log));
      for (std::string l; std::getline(written, l);) {
        if (l.substr(0, l.find(' ')) != guard) continue;
        long at = 0;
        if (sscanf(l.c_str(), "%*s %*s %ld", &at) != 1 || at <= 0) continue;
        if (first == 0) first = at;
        last = at;
        guards.calls = at;
        guards.sites.resize(static_cast<size_t>(at));
        const size_t blank = l.find_last_of(' ');
        if (l.compare(blank + 1, 1, "@") == 0) guards.sites[static_cast<size_t>(at) - 1] = l.substr(blank + 1);
      }
      ASSERT_GT(first, 0) << kxt::read_file(log);
      ASSERT_LT(last - first, 40);  // the loop's time grows with it
      for (long k : recorded_points(guards, first, 1, last, true)) rounds.push_back(k);
    } else {
      EXPECT_GE(proc_faults_of(log).faults, 1);
    }
    ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
    const kxt::ExitStatus st = sh->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << sh->output();
  }
}

// A save file that is there but cannot be opened is no missing file: the
// manager says why and refuses the start, so that a domain never runs
// without its saved values (its persistence task would save its defaults
// over them). A missing file is said and the start goes on.
TEST_F(Overseer, ASaveFileThatCannotBeOpenedRefusesTheStartByName) {
  generate(one_domain());
  std::filesystem::create_directories(app + "/SAMPLE/SHARED");
  const std::string prs = app + "/SAMPLE/SHARED/op.prs";
  kxt::write_file(prs, std::string("PRS3") + std::string(8, '\0'));
  for (const char* err : {"EIO", "EACCES"}) {
    kxt::FaultPlan plan;
    plan.calls = "open";
    plan.path = prs;
    plan.prog = "overseer";
    plan.at = 1;
    plan.err = err;
    plan.log = tmp.file("fault.log");
    std::filesystem::remove(plan.log);
    std::vector<std::string> env = kxt::fault_env(plan);
    env.push_back("KXDOMAIN=SHARED");
    kxt::Child m({KX_HELPER_OVERSEER, "-A" + app, "-W"}, env, kxt::Session::kOwn);
    const kxt::ExitStatus st = m.wait();
    EXPECT_TRUE(st.exited) << err;
    EXPECT_EQ(st.code, 1) << err << "\n" << m.output();
    EXPECT_NE(m.output().find("op.prs as input: " + std::string(strerror(strcmp(err, "EIO") == 0 ? EIO : EACCES))),
              std::string::npos)
        << m.output();
    EXPECT_EQ(m.output().find("Launching"), std::string::npos) << m.output();
    EXPECT_EQ(kxt::read_fault_log(plan.log).faults, 1) << err;
    EXPECT_TRUE(shm.leftovers().empty()) << err;
  }
  // Without the fault (and without the file) the domain starts.
  std::filesystem::remove(prs);
  auto m = manager({"-A" + app, "-W"});
  ASSERT_TRUE(m->wait_line("System monitoring started")) << m->output();
  EXPECT_NE(m->output().find("op.prs as input\n"), std::string::npos) << m->output();
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
  EXPECT_EQ(m->wait().code, 0);
}

// The manager's own files and objects, over every call it makes on them:
// on its log's folder (-L) each call failed with EIO, each write with
// ENOSPC, and the manager killed (SIGKILL) before each; on its
// shared-memory objects (the database's header, segments and section, and
// the machine-wide lock over them), in its start and in its stop, each
// call failed with EIO and with ENOSPC, and the manager killed before each.
// A failed call on the log: the manager says the log could not be opened
// or stops writing it, the domain starts and stops all the same with exit
// code 0. A failed call on an object: a start that cannot make or open
// them ends with its code and says why. A kill: the manager ends by it.
// Whatever failed, the next start is right at once (a killed manager's
// instance is no running one, and its database, held for a moment by the
// helpers it forked, goes) and writes its log again. Each loop is a test
// of its own, whole: its N come from kxt::loop_points (every N in the
// release tree, one for each call site in the sanitizer tree) over one
// counting run, which is its clean run too.
struct OwnFilesLoop {
  const char* name;
  bool objects;  // the shared-memory objects (else the log's folder)
  const char* calls;
  const char* action;
  const char* err;
};
const OwnFilesLoop kOwnFileLoops[] = {
    {"LogFailed", false, kxt::kLoopLooks, "fail", "EIO"},  {"LogFull", false, kxt::kLoopWrites, "fail", "ENOSPC"},
    {"LogKilled", false, kxt::kLoopLooks, "kill", "EIO"},  {"ObjectsKilled", true, "shm", "kill", "EIO"},
    {"ObjectsFailed", true, "shm", "fail", "EIO"},         {"ObjectsFull", true, "shm", "fail", "ENOSPC"},
};

struct OverseerOwnFiles : Overseer, ::testing::WithParamInterface<int> {};

TEST_P(OverseerOwnFiles, EveryFailedOrKilledCallLeavesTheNextStartRight) {
  generate("domain SHARED\n" + manager_tags("SHARED", "SH", "ANALOG") +
           task_line("SHARED", "SH", 0, "overseer", "flags=R program=overseer"));
  const std::string logs = app + "/sample/shared/op/log";
  // One domain life: start, monitoring, shutdown; the exit code.
  auto life = [&](const std::vector<std::string>& fault) {
    std::vector<std::string> env = fault;
    env.push_back("KXDOMAIN=SHARED");
    kxt::Child m({KX_HELPER_OVERSEER, "-A" + app, "-L"}, env, kxt::Session::kOwn);
    EXPECT_TRUE(m.wait_line("System monitoring started")) << m.output();
    EXPECT_EQ(ctl({"write", "SH_SHUT", "1"}).code, 0);
    const kxt::ExitStatus st = m.wait();
    EXPECT_TRUE(st.exited) << m.output();
    return st.exited ? st.code : -1;
  };
  const OwnFilesLoop& loop = kOwnFileLoops[GetParam()];
  const std::string path = loop.objects ? "/" + shm.prefix() : logs;
  const char* const calls = loop.calls;
  const char* const action = loop.action;
  const char* const err = loop.err;
  const bool kill = strcmp(action, "kill") == 0;
  std::filesystem::remove_all(app + "/sample");
  kxt::FaultPlan plan;
  plan.calls = calls;
  plan.path = path;
  plan.prog = "overseer";
  plan.err = err;
  plan.log = tmp.file("fault.log");
  std::filesystem::remove(plan.log);
  // The counting run is the clean run too: a start from nothing that
  // ends 0 and writes its log.
  ASSERT_EQ(life(kxt::fault_env(plan)), 0);
  ASSERT_TRUE(std::filesystem::exists(logs));
  const kxt::FaultLog counted = kxt::read_fault_log(plan.log);
  const long count = counted.calls;
  EXPECT_GE(count, 3) << calls;
  EXPECT_LT(count, 200) << calls;  // the loop's time grows with it
  for (long n : recorded_points(counted, 1, 1, 0, true)) {
    if (HasFailure()) break;
    SCOPED_TRACE(std::string(action) + " " + err + " at call " + std::to_string(n) + " of " + std::to_string(count) +
                 " (" + calls + ")");
    std::filesystem::remove_all(app + "/sample");
    std::filesystem::remove(plan.log);
    plan.at = n;
    plan.action = action;
    if (kill) {
      std::vector<std::string> env = kxt::fault_env(plan);
      env.push_back("KXDOMAIN=SHARED");
      kxt::Child m({KX_HELPER_OVERSEER, "-A" + app, "-L"}, env, kxt::Session::kOwn);
      // The last calls come with the stop (the kill may come first).
      if (m.wait_line("System monitoring started")) ctl({"write", "SH_SHUT", "1"});
      const kxt::ExitStatus st = m.wait();
      // The kill may have met a process the manager forked (a task-end
      // watcher, the stop guard), which it replaces or does without.
      bool manager_killed = false;
      for (const std::string& l : kxt::read_fault_log(plan.log).lines)
        if (l.rfind("FAULT " + std::to_string(m.pid()) + " ", 0) == 0) manager_killed = true;
      EXPECT_EQ(st.exited, !manager_killed) << m.output();
      if (st.exited) {
        EXPECT_EQ(st.code, 0) << m.output();
      }
    } else if (path == logs) {
      EXPECT_EQ(life(kxt::fault_env(plan)), 0);
    } else {
      // A failed call on its objects: a start that cannot make or open
      // them ends with its code and says why; one that can runs, and its
      // stop ends with 0 or says what failed.
      std::vector<std::string> env = kxt::fault_env(plan);
      env.push_back("KXDOMAIN=SHARED");
      kxt::Child m({KX_HELPER_OVERSEER, "-A" + app, "-L"}, env, kxt::Session::kOwn);
      if (m.wait_line("System monitoring started")) ctl({"write", "SH_SHUT", "1"});
      const kxt::ExitStatus st = m.wait();
      EXPECT_TRUE(st.exited) << m.output();
      if (st.code != 0) {
        EXPECT_TRUE(m.output().find("Cannot create the real-time database") != std::string::npos ||
                    m.output().find("Kernel instance start failed") != std::string::npos ||
                    m.output().find("could not") != std::string::npos)
            << st.code << "\n" << m.output();
      }
    }
    // The calls vary a little from run to run (some of the log's lines
    // follow the timing of the stop): a run that made fewer calls than N
    // ends unfaulted.
    const kxt::FaultLog fl = kxt::read_fault_log(plan.log);
    EXPECT_TRUE(fl.faults == 1 || (fl.faults == 0 && fl.calls < n)) << fl.faults << " " << fl.calls;
    EXPECT_EQ(life({}), 0);
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(logs)) text += kxt::read_file(e.path().string());
    EXPECT_NE(text.find("System monitoring started"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, OverseerOwnFiles, ::testing::Range(0, static_cast<int>(std::size(kOwnFileLoops))),
                         [](const ::testing::TestParamInfo<int>& p) { return kOwnFileLoops[p.param].name; });
