// The control task kxctl against the sample application, with real
// processes: sqlrun builds the sample's configuration database (with one
// long tag more), tabmill writes its tables, overseer runs the domain, and kxctl is run as a script
// would run it. Bad tag references and values are one table of cases, each
// with its exit code and the words its one line on standard error must hold;
// after all of them every tag that could have been hit still holds what it
// held. Every wait is for a line, a tag value or a process exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "examples/tests/progrun.h"
#include "kernel/kx.h"
#include "testing/kxfault.h"
#include "testing/kxtest.h"

namespace {

const std::string kHome = KX_HOME_DIR;

struct Case {
  std::vector<std::string> args;
  int code;
  std::vector<std::string> words;  // each must be in the error line
};

class Kxctl : public ::testing::Test {
 protected:
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string app;

  void SetUp() override {
    app = tmp.file("app");
    kxt::set_app_env(kHome, app, "SAMPLE", "SHARED", "op");
    // The sample application and a long tag that no task writes.
    const std::string examples = std::string(KX_SOURCE_DIR) + "/examples";
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    kxt::write_file(tmp.file("more.sql"),
                    "INSERT INTO OBJECT (TAGNAME, TAGDOMAIN, TAGTYPE) VALUES "
                    "('SETPOINT', 'SHARED', 'LONGANA');\n");
    for (const std::string& sql : {examples + "/config/sample.sql", tmp.file("more.sql")}) {
      progrun::Result s = run({KX_HELPER_SQLRUN, app, sql});
      ASSERT_EQ(s.code, 0) << sql << s.out << s.err;
    }
    progrun::Result g = run({KX_HELPER_TABMILL, "-Gi", "-A" + app}, {"KXPATH=" + examples + "," + kHome});
    ASSERT_EQ(g.code, 0) << g.out << g.err;
  }
  void TearDown() override { EXPECT_TRUE(shm.leftovers().empty()); }

  progrun::Result run(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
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
    ASSERT_EQ(r.code, 0) << tag << " " << value << ": " << r.err;
    ASSERT_EQ(r.err, "") << tag;
  }
  void check(const Case& c) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    progrun::Result r = ctl(c.args);
    EXPECT_EQ(r.code, c.code) << line << r.err;
    EXPECT_EQ(r.out, "") << line;
    for (const std::string& w : c.words) EXPECT_NE(r.err.find(w), std::string::npos) << line << ": " << r.err;
    EXPECT_FALSE(r.err.empty()) << line;
  }
  // The kxctl lines of `list --all` ("<slot> kxctl-<k> <active> <pid>"):
  // how many there are and how many are active; false when list failed.
  bool pool(int* named, int* active) {
    progrun::Result r = ctl({"list", "--all"});
    if (r.code != 0) return false;
    *named = *active = 0;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) {
      std::istringstream f(l);
      std::string slot, name, on;
      f >> slot >> name >> on;
      if (name.rfind("kxctl-", 0) != 0) continue;
      ++*named;
      *active += on == "1";
    }
    return true;
  }
  // The domain without tovren: its procedure program is not built here, so
  // it would end at once, a failed start.
  std::unique_ptr<kxt::Child> start_domain() {
    auto m = std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_OVERSEER, "-A" + app, "-C-Rtovren"});
    EXPECT_TRUE(m->wait_line("System monitoring started")) << m->output();
    return m;
  }
  void stop_domain(kxt::Child* m) {
    write("SH_SHUTDOWN", "1");
    kxt::ExitStatus st = m->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << m->output();
  }
};

// Names, indices and values that do not fit are refused with exit code 2 and
// a line that names the tag and what it takes; nothing is written, neither
// the tag named nor the one that a wrong offset would reach.
TEST_F(Kxctl, RefusesNamesIndicesAndValuesThatDoNotFit) {
  auto m = start_domain();
  ASSERT_EQ(ctl({"waittask", "pump", "1"}).code, 0);
  write("LEVEL", "5");
  write("SH_ARG", "9");
  write("SETPOINT", "-7");
  write("TEMP[3]", "1.25");
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"LEVEL", "5"},       {"SH_ARG", "9"},          {"SH_CMD", "0"},          {"SETPOINT", "-7"},
      {"TEMP[0]", "20.5"},  {"TEMP[3]", "1.25"},      {"TASK_CMD[1]", "1"},     {"TASK_CMD[2]", "1"},
      {"GREETING", "hello plant"}};

  const std::vector<Case> cases = {
      // Tag references: index against the declared dimensions.
      {{"write", "TASK_STATUS[4]", "77"}, 2, {"TASK_STATUS[4]", "out of range", "TASK_STATUS[4]"}},
      {{"write", "TASK_STATUS[1][0]", "77"}, 2, {"TASK_STATUS", "[4]"}},
      {{"write", "SH_CMD[1]", "5"}, 2, {"SH_CMD", "not an array"}},
      {{"write", "TEMP[-1]", "1"}, 2, {"TEMP[-1]", "bad index", "TEMP[4]"}},
      {{"write", "TEMP[x]", "1"}, 2, {"TEMP[x]", "bad index", "TEMP[4]"}},
      {{"write", "TEMP[1", "1"}, 2, {"TEMP[1", "bad index", "TEMP[4]"}},
      {{"write", "TEMP[4]", "1"}, 2, {"TEMP[4]", "out of range"}},
      {{"write", "TEMP", "1"}, 2, {"TEMP", "array", "TEMP[4]"}},
      {{"read", "TEMP[65536]"}, 2, {"TEMP[65536]"}},
      {{"read", "LEVLE"}, 2, {"no tag LEVLE", "case-sensitive"}},
      {{"write", "level", "5"}, 2, {"no tag level", "LEVEL"}},
      {{"read", "9LEVEL"}, 2, {"9LEVEL", "not a tag reference"}},
      {{"read", "N:LEVEL"}, 2, {"N:LEVEL", "not a tag reference"}},
      {{"read", std::string(60, 'A')}, 2, {"not a tag reference"}},
      // Values: parsed whole, checked against the kind and its range.
      {{"write", "LEVEL", "abc"}, 2, {"LEVEL", "abc", "analog", "-32768", "32767"}},
      {{"write", "LEVEL", "3.9"}, 2, {"LEVEL", "3.9", "analog"}},
      {{"write", "LEVEL", "70000"}, 2, {"LEVEL", "70000", "32767"}},
      {{"write", "LEVEL", "-32769"}, 2, {"LEVEL", "-32769"}},
      {{"write", "LEVEL", "12x"}, 2, {"LEVEL", "12x"}},
      {{"write", "LEVEL", " 12"}, 2, {"LEVEL"}},
      {{"write", "LEVEL", ""}, 2, {"LEVEL"}},
      {{"write", "SETPOINT", "2147483648"}, 2, {"SETPOINT", "long", "2147483647"}},
      {{"write", "SETPOINT", "-2147483649"}, 2, {"SETPOINT", "-2147483648"}},
      {{"write", "TASK_CMD[1]", "start"}, 2, {"TASK_CMD[1]", "start", "digital", "0 or 1"}},
      {{"write", "TASK_CMD[1]", "2"}, 2, {"TASK_CMD[1]", "0 or 1"}},
      {{"write", "TEMP[3]", "inf"}, 2, {"TEMP[3]", "float", "finite"}},
      {{"write", "TEMP[3]", "nan"}, 2, {"TEMP[3]", "finite"}},
      {{"write", "TEMP[3]", "1e999"}, 2, {"TEMP[3]", "finite"}},
      {{"write", "TEMP[3]", "1.5C"}, 2, {"TEMP[3]", "1.5C"}},
      {{"wait", "LEVEL", "abc", "1"}, 2, {"LEVEL", "abc", "analog"}},
      // Tasks and numbers of the other commands.
      {{"signal", "nosuchtask", "3"}, 2, {"no task nosuchtask"}},
      {{"signal", "pump", "40"}, 2, {"40", "1 to 31"}},
      {{"term", "Pump"}, 2, {"no task Pump", "case-sensitive"}},
      {{"waittask", "nosuch", "1"}, 2, {"no task nosuch"}},
      {{"waittask", "pump", "yes"}, 2, {"yes", "1", "0"}},
      {{"wait", "LEVEL", "5", "soon"}, 2, {"SECONDS", "soon"}},
      {{"read"}, 2, {"read", "usage"}},
      {{"write", "LEVEL"}, 2, {"write", "usage"}},
      {{"frobnicate", "LEVEL"}, 2, {"frobnicate", "usage"}},
      {{"-x"}, 2, {"-x", "usage"}},
      // A wait that runs out says so.
      {{"wait", "LEVEL", "6", "0"}, 3, {"LEVEL", "6", "not reached"}},
      {{"waittask", "pump", "0", "0"}, 3, {"pump", "not reached"}},
  };
  for (const Case& c : cases) check(c);

  for (const auto& [tag, value] : kept) EXPECT_EQ(read(tag), value) << tag;
  EXPECT_EQ(ctl({"waittask", "pump", "1", "0"}).code, 0) << "a refused write stopped the pump";

  // A user for whom no manager of the domain runs: said so, with the way
  // to start one (a wait with no time left tries once).
  for (const std::vector<std::string>& args : {std::vector<std::string>{"read", "LEVEL"},
                                               std::vector<std::string>{"wait", "LEVEL", "5", "0"}}) {
    progrun::Result r = ctl(args, {"KXUSER=eng"});
    EXPECT_EQ(r.code, 4) << args[0] << r.err;
    for (const char* w : {"no run-time manager of domain SHARED runs for user eng", "-5",
                          "KXDOMAIN=SHARED KXUSER=eng overseer"})
      EXPECT_NE(r.err.find(w), std::string::npos) << args[0] << ": " << r.err;
  }
  stop_domain(m.get());
}

// Values at the ends of each kind's range are written and read back as
// they were given; a text longer than its message tag is cut with a warning.
TEST_F(Kxctl, WritesEveryKindToItsLimits) {
  auto m = start_domain();
  const std::vector<std::pair<std::string, std::string>> values = {
      {"LEVEL", "-32768"},       {"LEVEL", "32767"},           {"LEVEL", "+12"},
      {"SETPOINT", "2147483647"}, {"SETPOINT", "-2147483648"}, {"TEMP[2]", "0.1"},
      {"TEMP[2]", "-1e+300"},     {"SH_SHUTDOWN", "0"},         {"GREETING", ""},
      {"GREETING", "a text with blanks"}};
  for (const auto& [tag, value] : values) {
    write(tag, value);
    std::string want = value == "+12" ? "12" : value;
    EXPECT_EQ(read(tag), want) << tag;
    EXPECT_EQ(ctl({"wait", tag, value, "0"}).code, 0) << tag << " " << value;
  }

  std::string long_text(41, 'x');  // GREETING holds 40
  progrun::Result r = ctl({"write", "GREETING", long_text});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("40"), std::string::npos) << r.err;
  EXPECT_EQ(read("GREETING"), std::string(40, 'x'));
  stop_domain(m.get());
}

// Without a running database: usage and bad arguments need none (nothing is
// registered for them), and a command that needs one says which database is
// missing and what to check.
TEST_F(Kxctl, WithoutDatabaseSaysWhatIsMissing) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"}}) {
    progrun::Result r = ctl(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("usage: kxctl"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("waittask"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // Without a command: the command is missing, the usage on standard error.
  progrun::Result none = ctl({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("a command is missing"), std::string::npos) << none.err;
  check({{"write", "TEMP[9]", "1"}, 2, {"TEMP[9]", "TEMP[4]"}});
  check({{"read", "LEVEL"}, 4, {"no such database SAMPLE", "-42", "KXNAME", "domain started"}});
  progrun::Result r = ctl({"read", "LEVEL"}, {"-KXNAME"});
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("KXNAME is not set"), std::string::npos) << r.err;
  r = ctl({"read", "LEVEL"}, {"-KXAPP"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("KXAPP is not set"), std::string::npos) << r.err;
  // A domain or user name longer than the kernel keeps names no instance:
  // refused by name, with the limit.
  r = ctl({"read", "LEVEL"}, {"KXDOMAIN=D23456789ABCDEFG"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "kxctl: KXDOMAIN D23456789ABCDEFG has 16 characters: a domain name has at most 15\n");
  r = ctl({"read", "LEVEL"}, {"KXUSER=U23456789ABCDEFG"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "kxctl: KXUSER U23456789ABCDEFG has 16 characters: a user name has at most 15\n");
}

// The waits may start before the domain: they wait for the database as for
// the value. list shows a header and the active tasks (--all: every slot);
// write --force makes the same command value act again.
TEST_F(Kxctl, ForceListAndWaitsStartedBeforeTheDomain) {
  kxt::Child value({KX_HELPER_KXCTL, "wait", "SH_ENV[2]", "SHARED", "60"});
  auto m = start_domain();
  kxt::ExitStatus st = value.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << value.output();
  EXPECT_EQ(ctl({"waittask", "valve", "1"}).code, 0);

  // valve stopped through its command tag: gone from the list, still a slot.
  write("TASK_CMD[2]", "0");
  ASSERT_EQ(ctl({"waittask", "valve", "0"}).code, 0);
  struct ListCase {
    std::vector<std::string> args;
    std::vector<std::string> present, absent;
  };
  const ListCase lists[] = {
      {{"list"}, {"slot name active pid\n", "\n1 pump 1 "}, {" valve ", " 0 0\n", "kxctl"}},
      {{"list", "--all"}, {"slot name active pid\n", "\n1 pump 1 ", "\n2 valve 0 0\n", " kxctl-1 1 "}, {}},
  };
  for (const ListCase& c : lists) {
    progrun::Result r = ctl(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("slot name active pid\n", 0), 0u) << r.out;
    for (const std::string& w : c.present) EXPECT_NE(r.out.find(w), std::string::npos) << c.args.size() << r.out;
    for (const std::string& w : c.absent) EXPECT_EQ(r.out.find(w), std::string::npos) << c.args.size() << r.out;
  }

  // Domain command 6 starts the missing valve; the same value written again
  // with --force acts again after valve is stopped once more.
  write("SH_CMD", "6");
  ASSERT_EQ(ctl({"waittask", "valve", "1"}).code, 0);
  write("TASK_CMD[2]", "0");
  ASSERT_EQ(ctl({"waittask", "valve", "0"}).code, 0);
  progrun::Result f = ctl({"write", "--force", "SH_CMD", "6"});
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(ctl({"waittask", "valve", "1"}).code, 0);
  EXPECT_EQ(read("SH_CMD"), "6");

  progrun::Result help = ctl({"--help"});
  EXPECT_NE(help.out.find("--force"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("list [--all]"), std::string::npos) << help.out;
  stop_domain(m.get());
}

// kxctl runs beside itself: while a wait runs, 20 calls started together
// (reads, writes, lists, task and tag waits) all succeed, list leaves the
// kxctl calls out (--all names them), and the domain stops through kxctl
// while the wait still runs; the wait then ends saying that the domain
// stopped.
TEST_F(Kxctl, RunsBesideItselfAndStopsTheDomainWhileAWaitRuns) {
  auto m = start_domain();
  ASSERT_EQ(ctl({"waittask", "pump", "1"}).code, 0);
  write("LEVEL", "5");
  constexpr int kCalls = 20;
  for (int i = 0; i <= kCalls; ++i) ASSERT_EQ(mkdir(tmp.file("call" + std::to_string(i)).c_str(), 0755), 0);
  // A wait for a value that nothing writes, run to its end in a thread (no
  // assertion may leave the test before the thread is joined).
  progrun::Result waited;
  std::thread waiter([&] { waited = progrun::run({KX_HELPER_KXCTL, "wait", "LEVEL", "4242", "300"}, {},
                                                 tmp.file("call" + std::to_string(kCalls))); });
  // Registered: list --all shows it active beside the list's own call.
  int named = 0, active = 0;
  EXPECT_TRUE(kxt::wait_until([&] { return pool(&named, &active) && active == 2; }));

  struct Call {
    std::vector<std::string> args;
    std::string out;  // its whole standard output; "*" for a list
  };
  const std::vector<Call> kinds = {
      {{"read", "LEVEL"}, "5\n"},         {{"write", "TEMP[1]", "1.25"}, ""}, {{"list"}, "*"},
      {{"waittask", "pump", "1"}, ""},    {{"wait", "LEVEL", "5"}, ""},
  };
  std::vector<progrun::Result> results(kCalls);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    const std::string dir = tmp.file("call" + std::to_string(i));
    std::vector<std::string> argv = kinds[i % kinds.size()].args;
    argv.insert(argv.begin(), KX_HELPER_KXCTL);
    calls.emplace_back([&results, argv, dir, i] { results[i] = progrun::run(argv, {}, dir); });
  }
  for (std::thread& t : calls) t.join();
  for (int i = 0; i < kCalls; ++i) {
    const Call& c = kinds[i % kinds.size()];
    const progrun::Result& r = results[i];
    EXPECT_EQ(r.code, 0) << c.args[0] << " " << i << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.args[0] << " " << i;
    if (c.out != "*") {
      EXPECT_EQ(r.out, c.out) << c.args[0] << " " << i;
      continue;
    }
    EXPECT_NE(r.out.find("\n1 pump 1 "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("kxctl"), std::string::npos) << r.out;
  }
  EXPECT_EQ(read("TEMP[1]"), "1.25");
  // The ended calls gave their slots back: one slot per call running at the
  // same time at most, and only the wait's and this list's are held.
  EXPECT_TRUE(pool(&named, &active));
  EXPECT_LE(named, kCalls + 2);
  EXPECT_EQ(active, 2);

  // The domain stops through kxctl while the wait runs.
  progrun::Result stop = ctl({"write", "SH_SHUTDOWN", "1"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  kxt::ExitStatus st = m->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m->output();
  waiter.join();
  EXPECT_EQ(waited.code, 1) << waited.err;
  EXPECT_NE(waited.err.find("the domain SHARED stopped"), std::string::npos) << waited.err;
}

// When every slot of the instance is held, a call says so and exits 4,
// while a wait waits for a slot; the slot of a killed kxctl is taken again
// by the next call, so killed calls use up nothing.
TEST_F(Kxctl, EverySlotTakenIsSaidAndKilledCallsGiveTheirSlotsBack) {
  auto m = start_domain();
  int named = 0, active = 0;
  ASSERT_TRUE(pool(&named, &active));
  progrun::Result all = ctl({"list", "--all"});
  const int lines = static_cast<int>(std::count(all.out.begin(), all.out.end(), '\n')) - 1;
  const int free_slots = KX_NSLOTS - (lines - named);  // the slots kxctl may take
  ASSERT_GT(free_slots, 2) << all.out;

  // Waits for a value that nothing writes hold every slot but one, which
  // the list that counts them takes.
  std::vector<std::unique_ptr<kxt::Child>> waits;
  for (int i = 0; i < free_slots - 1; ++i)
    waits.push_back(std::make_unique<kxt::Child>(
        std::vector<std::string>{KX_HELPER_KXCTL, "wait", "LEVEL", "4242", "300"}));
  ASSERT_TRUE(kxt::wait_until([&] { return pool(&named, &active) && active == free_slots; }));
  // One wait more holds the last one; from then on a read is refused.
  waits.push_back(std::make_unique<kxt::Child>(
      std::vector<std::string>{KX_HELPER_KXCTL, "wait", "LEVEL", "4242", "300"}));
  progrun::Result full;
  ASSERT_TRUE(kxt::wait_until([&] { return (full = ctl({"read", "LEVEL"})).code == 4; })) << full.err;
  for (const char* w :
       {"all 31 task slots of domain SHARED, user op are taken", "-12", "kxctl", "try again when one has ended"})
    EXPECT_NE(full.err.find(w), std::string::npos) << full.err;

  // A wait started now waits for a slot: it gets the one of a killed wait.
  auto late = std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_KXCTL, "wait", "LEVEL", "4242", "300"});
  waits.front()->kill(SIGKILL);
  waits.front()->wait();
  ASSERT_TRUE(kxt::wait_until([&] {
    progrun::Result r = ctl({"read", "LEVEL"});
    return r.code == 4;  // 0 while the killed wait's slot is still free to take
  }));
  // Another killed wait makes room for the write that stops the domain;
  // every wait still running then ends, saying that the domain stopped.
  waits.back()->kill(SIGKILL);
  waits.back()->wait();
  write("SH_SHUTDOWN", "1");
  kxt::ExitStatus st = m->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m->output();
  waits.front().reset();
  waits.back().reset();
  waits.push_back(std::move(late));
  for (auto& w : waits) {
    if (!w) continue;
    kxt::ExitStatus e = w->wait();
    EXPECT_TRUE(e.exited && e.code == 1) << e.code << " " << e.signal;
  }
}

// demotask --help gives every option a line of its own that says what it
// does; the usage line names them all.
TEST_F(Kxctl, DemotaskHelpSaysWhatEachOptionDoes) {
  progrun::Result r = run({KX_HELPER_DEMOTASK, "--help"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_FALSE(lines.empty());
  for (const char* opt : {"-n NAME", "-d DESC", "-r FILE", "-b TAG", "-c TAG", "-i", "-x"}) {
    EXPECT_NE(lines[0].find(std::string("[") + opt + "]"), std::string::npos) << lines[0];
    const std::string head = std::string("  ") + opt + " ";
    auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
    ASSERT_NE(line, lines.end()) << opt << "\n" << r.out;
    // Beyond the option and its blanks, a text of a few words.
    std::istringstream words(line->substr(head.size()));
    int n = 0;
    for (std::string w; words >> w;) ++n;
    EXPECT_GE(n, 4) << *line;
  }
}

// A debug run of the sample prints no error line: its global tags 50 to 54
// exist, and the state program, which the system does not have, is not
// tried (debug mode says so once).
TEST_F(Kxctl, SampleDebugRunPrintsNoErrorLine) {
  kxt::Child m({KX_HELPER_OVERSEER, "-A" + app, "-D", "-C-Rtovren"});
  ASSERT_TRUE(m.wait_line("System monitoring started")) << m.output();
  write("SH_SHUTDOWN", "1");
  kxt::ExitStatus st = m.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m.output();
  std::istringstream lines(m.output());
  for (std::string l; std::getline(lines, l);) EXPECT_NE(l.rfind("ERROR", 0), 0u) << l;
  EXPECT_NE(m.output().find("Client Process(es) successfully started"), std::string::npos) << m.output();
  EXPECT_EQ(m.output().find("Launching -op:kxstate-"), std::string::npos) << m.output();
  EXPECT_NE(m.output().find("kxstate is not installed: not started"), std::string::npos) << m.output();
}

}  // namespace

namespace {

// kxctl proc: "<verdict> <state> <start>" and its exit code (0 lives, 5
// gone, 6 cannot be told), run without any database or instance named.
struct ProcAnswer {
  int code = -1;
  std::string verdict, state, start, err;
};

ProcAnswer proc(const kxt::TempDir& tmp, const std::vector<std::string>& args,
                std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {KX_HELPER_KXCTL, "proc"};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const char* var : {"KXAPP", "KXHOME", "KXNAME", "KXDOMAIN", "KXUSER", "KXPATH"})
    env.push_back(std::string("-") + var);
  progrun::Result r = progrun::run(argv, env, tmp.path());
  ProcAnswer a;
  a.code = r.code;
  a.err = r.err;
  std::istringstream words(r.out);
  words >> a.verdict >> a.state >> a.start;
  return a;
}

}  // namespace

// The one reader's verdict for scripts, through a process's life: lives
// (stopped too), gone under another start time, gone as a zombie and once
// collected; a look that /proc refuses (every open and read of the
// process's files fails) cannot tell and never says gone, unless the
// system says no process has the pid. Bad arguments are refused.
TEST(KxctlProc, TheOneReadersVerdictThroughALife) {
  kxt::TempDir tmp;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (;;) pause();
  }
  const std::string p = std::to_string(pid);
  ProcAnswer a = proc(tmp, {p});
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.verdict, "lives");
  const std::string start = a.start;
  ASSERT_NE(start, "0");
  const std::string other = std::to_string(std::stoull(start) + 1);
  // Every call on the process's files under /proc fails: nothing proven.
  kxt::FaultPlan refused;
  refused.calls = "open,read,stat";
  refused.path = "/proc/" + p + "/";
  refused.at = 1;
  refused.times = 0;
  refused.err = "EMFILE";
  const std::vector<std::string> fault = kxt::fault_env(refused);

  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    const char* verdict;
  } const running[] = {
      {"its own start time", {p, start}, {}, 0, "lives"},
      {"another start time", {p, other}, {}, 5, "gone"},
      {"no look succeeds", {p}, fault, 6, "unseen"},
      {"no look succeeds, with its start time", {p, start}, fault, 6, "unseen"},
  };
  for (const Row& r : running) {
    a = proc(tmp, r.args, r.env);
    EXPECT_EQ(a.code, r.code) << r.name << ": " << a.err;
    EXPECT_EQ(a.verdict, r.verdict) << r.name;
  }
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  EXPECT_TRUE(kxt::wait_until([&] { return proc(tmp, {p, start}).state == "T"; }));
  a = proc(tmp, {p, start});
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.verdict, "lives");
  // Ended, not yet collected: a zombie is gone.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(kxt::wait_until([&] { return proc(tmp, {p, start}).state == "Z"; }));
  a = proc(tmp, {p, start});
  EXPECT_EQ(a.code, 5) << a.err;
  EXPECT_EQ(a.verdict, "gone");
  EXPECT_EQ(a.start, start);
  a = proc(tmp, {p, start}, fault);
  EXPECT_EQ(a.code, 6) << "a zombie whose files cannot be read: " << a.err;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Collected: no process has the pid, which the system says even when
  // /proc cannot be read.
  for (const auto& env : {std::vector<std::string>{}, fault}) {
    a = proc(tmp, {p, start}, env);
    EXPECT_EQ(a.code, 5) << a.err;
    EXPECT_EQ(a.verdict, "gone");
    EXPECT_EQ(a.state, "-");
  }

  const std::vector<std::vector<std::string>> bad = {
      {}, {"x"}, {"0"}, {"-1"}, {"2147483648"}, {"1", "0"}, {"1", "y"}, {"1", "2", "3"}};
  for (const auto& args : bad) {
    a = proc(tmp, args);
    EXPECT_EQ(a.code, 2) << (args.empty() ? "" : args[0]);
    EXPECT_NE(a.err.find("kxctl:"), std::string::npos);
  }
}
