// The on-line manager LIVEMEND as a program: its command line, and a whole
// on-line change of a running application (run-time manager, demo tasks,
// tables from ctwrite, restart rules in a temporary installation root).
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/files/dirlock.h"
#include "common/msg/msg.h"
#include "kernel/kx.h"
#include "runtime/livemend/livemend_migrate.h"
#include "testing/kxfault.h"
#include "testing/kxtest.h"

namespace {

namespace fs = std::filesystem;

const std::string kHome = KX_HOME_DIR;

// A temporary installation root: bin, lib and msg of the build, and a
// tabmill folder of its own for the restart rules.
struct Root {
  kxt::TempDir dir;
  Root() {
    for (const char* sub : {"bin", "lib", "msg"}) fs::create_directory_symlink(kHome + "/" + sub, dir.file(sub));
    fs::create_directory(dir.file("tabmill"));
  }
  std::string bin(const std::string& p) const { return dir.file("bin/" + p); }
};

// The N a fault loop's slice takes (kxt::loop_points: every N of the
// release tree, one for each call site in the sanitizer tree), also kept as
// the properties "calls" and "points" of the test's report.
std::vector<long> recorded_points(const kxt::FaultLog& counted, long first, long step, long last, bool alone) {
  const std::vector<long> points = kxt::loop_points(counted, first, step, last, alone);
  std::string list;
  for (long n : points) list += (list.empty() ? "" : " ") + std::to_string(n);
  ::testing::Test::RecordProperty("calls", std::to_string(counted.calls));
  ::testing::Test::RecordProperty("points", list);
  return points;
}

kxt::ExitStatus run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    std::string* out = nullptr) {
  kxt::Child c(argv, env);
  kxt::ExitStatus st = c.wait();
  if (out) *out = c.output();
  return st;
}

TEST(LiveMendProgram, CommandLine) {
  kxt::ShmScope shm;
  Root root;
  std::vector<std::string> env = {"KXHOME=" + root.dir.path()};
  std::string out;
  // Without -I: the usage, exit 1; a word without '-' and an unknown letter
  // are reported and parsing goes on.
  auto st = run({root.bin("livemend"), "word", "-Q"}, env, &out);
  EXPECT_TRUE(st.exited && st.code == 1);
  EXPECT_NE(out.find("Bad command line argument: word"), std::string::npos) << out;
  EXPECT_NE(out.find("Bad command line argument: -Q"), std::string::npos) << out;
  EXPECT_NE(out.find("Usage: LIVEMEND -I<name>"), std::string::npos) << out;
  // An application whose database does not run.
  st = run({root.bin("livemend"), "-iNOSUCH"}, env, &out);
  EXPECT_TRUE(st.exited && st.code == 1);
  EXPECT_NE(out.find("NOSUCH"), std::string::npos) << out;
  EXPECT_TRUE(shm.leftovers().empty());
}


#ifdef KX_HELPER_OVERSEER

// The application: one domain SHARED with its run-time manager, three demo
// tasks and the on-line manager's own task record. Segment 6 holds the
// values the change moves around; `change` selects the new configuration.
std::string description(const Root& root, const std::string& rec, int change, bool stubborn, bool tasks = true) {
  std::string d =
      "domain SHARED\n"
      "segment 0 DIGITAL\nsegment 1 ANALOG\nsegment 2 FLOAT\nsegment 3 MESSAGE\n"
      "segment 4 LONGANA\nsegment 5 MAILBOX\nsegment 6 ANALOG\n"
      "tag SH_CMD ANALOG SHARED\ntag SH_ARG ANALOG SHARED\ntag SH_TEXT MESSAGE SHARED msglen=80\n"
      "tag SH_RESTART DIGITAL SHARED\ntag SH_SHUTDOWN DIGITAL SHARED default=0\n"
      "tag SH_ENV MESSAGE SHARED dim=5 msglen=64\n"
      "tag TCMD DIGITAL SHARED dim=6\ntag TSTAT ANALOG SHARED dim=6\n"
      "tag TMSG MESSAGE SHARED dim=6 msglen=80\ntag TTEXT MESSAGE SHARED dim=6 msglen=16\n"
      "tag TNAME MESSAGE SHARED dim=6 msglen=32\ntag TDESC MESSAGE SHARED dim=6 msglen=80\n";
  // Segment 6, 20 tags: MOVER 1, SHIFT1 5, SHIFT2 6, ARR 8..17, PAD 19.
  if (change == 0)
    d += "tag MOVER ANALOG SHARED at=6:1\ntag SHIFT1 ANALOG SHARED at=6:5\n"
         "tag SHIFT2 ANALOG SHARED at=6:6\ntag ARR ANALOG SHARED dim=10 at=6:8\n"
         "tag PAD ANALOG SHARED at=6:19\n";
  // 30 tags: MOVER to 25, SHIFT1/2 up by one, ARR shrinks to 5 in place,
  // new tags NEWARR 20..24 and NEWB 29 with defaults.
  if (change == 1)
    d += "tag MOVER ANALOG SHARED at=6:25\ntag SHIFT1 ANALOG SHARED at=6:6\n"
         "tag SHIFT2 ANALOG SHARED at=6:7\ntag ARR ANALOG SHARED dim=5 at=6:8\n"
         "tag PAD ANALOG SHARED at=6:19\ntag NEWARR ANALOG SHARED dim=5 at=6:20 default=77\n"
         "tag NEWB ANALOG SHARED at=6:29 default=5\n";
  // Same type table; MOVER and PAD trade places.
  if (change == 2)
    d += "tag MOVER ANALOG SHARED at=6:19\ntag SHIFT1 ANALOG SHARED at=6:6\n"
         "tag SHIFT2 ANALOG SHARED at=6:7\ntag ARR ANALOG SHARED dim=5 at=6:8\n"
         "tag PAD ANALOG SHARED at=6:25\ntag NEWARR ANALOG SHARED dim=5 at=6:20 default=77\n"
         "tag NEWB ANALOG SHARED at=6:29 default=5\n";
  // Same type table; SHIFT1 grows to two elements with a default, over the
  // address SHIFT2 leaves for 6:4; ARR grows back to 8 with a default.
  if (change == 3)
    d += "tag MOVER ANALOG SHARED at=6:19\ntag SHIFT1 ANALOG SHARED dim=2 at=6:6 default=3\n"
         "tag SHIFT2 ANALOG SHARED at=6:4\ntag ARR ANALOG SHARED dim=8 at=6:8 default=33\n"
         "tag PAD ANALOG SHARED at=6:25\ntag NEWARR ANALOG SHARED dim=5 at=6:20 default=77\n"
         "tag NEWB ANALOG SHARED at=6:29 default=5\n";
  // A change of every kind at once, over addresses that overlap: SHR
  // shrinks 2,4 to 2,3 in place (its second row moves down), RSH is
  // reshaped 2,3 to 3,2 in place, GRW grows 2,3 to 2,4 at a new address,
  // ANF turns from analog to float, SWA and SWB trade places (a cycle), NEW
  // is added. 15 value moves.
  if (change == 10)
    d += "segment 7 FLOAT\n"
         "tag SHR ANALOG SHARED dim=2,4 at=6:1\ntag RSH ANALOG SHARED dim=2,3 at=6:9\n"
         "tag GRW ANALOG SHARED dim=2,3 at=6:15\ntag ANF ANALOG SHARED at=6:21\n"
         "tag SWA ANALOG SHARED at=6:22\ntag SWB ANALOG SHARED at=6:23\n";
  if (change == 11)
    d += "segment 7 FLOAT\n"
         "tag SHR ANALOG SHARED dim=2,3 at=6:1\ntag RSH ANALOG SHARED dim=3,2 at=6:9 default=9\n"
         "tag GRW ANALOG SHARED dim=2,4 at=6:24 default=8\ntag ANF FLOAT SHARED at=7:1\n"
         "tag SWA ANALOG SHARED at=6:23\ntag SWB ANALOG SHARED at=6:22\n"
         "tag NEW ANALOG SHARED at=6:32 default=5\n";
  // Another change from 10: as 11 but SWA and SWB keep their places, and
  // one new tag. Its plan is not 11's; made after 11 it moves SWA and SWB
  // back.
  if (change == 12)
    d += "segment 7 FLOAT\n"
         "tag SHR ANALOG SHARED dim=2,3 at=6:1\ntag RSH ANALOG SHARED dim=3,2 at=6:9 default=9\n"
         "tag GRW ANALOG SHARED dim=2,4 at=6:24 default=8\ntag ANF FLOAT SHARED at=7:1\n"
         "tag SWA ANALOG SHARED at=6:22\ntag SWB ANALOG SHARED at=6:23\n"
         "tag NEW ANALOG SHARED at=6:32 default=5\ntag EXTRA ANALOG SHARED at=6:33 default=6\n";
  // Retypes: LNG long 100000 and FLA[1] float 1e12 cannot be carried, LN2
  // and FLA[0] can. LNG's new address is where the deleted OLDX was.
  if (change == 20)
    d += "segment 7 FLOAT\nsegment 8 LONGANA\n"
         "tag LNG LONGANA SHARED at=8:1\ntag LN2 LONGANA SHARED at=8:2\n"
         "tag FLA FLOAT SHARED dim=2 at=7:1\ntag OLDX ANALOG SHARED at=6:1\n";
  if (change == 21)
    d += "segment 7 FLOAT\nsegment 8 LONGANA\n"
         "tag LNG ANALOG SHARED at=6:1 default=77\ntag LN2 ANALOG SHARED at=6:2\n"
         "tag FLA LONGANA SHARED dim=2 at=8:3\ntag FPAD FLOAT SHARED at=7:2\n";
  // A small change of every kind, for the loops over each step of a change:
  // SHR shrinks 2,3 to 2,2 in place (its second row moves down), SWA and
  // SWB trade places (a cycle), GRW grows 2 to 3 at a new address, NEW is
  // added. 6 value moves, 7 steps.
  if (change == 30)
    d += "tag SHR ANALOG SHARED dim=2,3 at=6:1\ntag SWA ANALOG SHARED at=6:7\ntag SWB ANALOG SHARED at=6:8\n"
         "tag GRW ANALOG SHARED dim=2 at=6:9\ntag OTH ANALOG SHARED at=6:11\n";
  if (change == 31 || change == 35)
    d += "tag SHR ANALOG SHARED dim=2,2 at=6:1\ntag SWA ANALOG SHARED at=6:8\ntag SWB ANALOG SHARED at=6:7\n"
         "tag GRW ANALOG SHARED dim=3 at=6:12 default=8\ntag OTH ANALOG SHARED at=6:11\n"
         "tag NEW ANALOG SHARED at=6:15 default=5\n";
  // A later change of another tag: as 31, and OTH grows to 2 at a new
  // address.
  if (change == 32)
    d += "tag SHR ANALOG SHARED dim=2,2 at=6:1\ntag SWA ANALOG SHARED at=6:8\ntag SWB ANALOG SHARED at=6:7\n"
         "tag GRW ANALOG SHARED dim=3 at=6:12 default=8\ntag OTH ANALOG SHARED dim=2 at=6:16 default=4\n"
         "tag NEW ANALOG SHARED at=6:15 default=5\n";
  // A change that moves nothing beyond 31: a new tag.
  if (change == 35) d += "tag EXTRA ANALOG SHARED at=6:17 default=6\n";
  // As 31, and OTH turns from analog to float in a new segment (the task
  // table stays as it is).
  if (change == 40)
    d += "segment 7 FLOAT\n"
         "tag SHR ANALOG SHARED dim=2,2 at=6:1\ntag SWA ANALOG SHARED at=6:8\ntag SWB ANALOG SHARED at=6:7\n"
         "tag GRW ANALOG SHARED dim=3 at=6:12 default=8\ntag OTH FLOAT SHARED at=7:1\n"
         "tag NEW ANALOG SHARED at=6:15 default=5\n";
  // The further change after each: every tag moves, SHR grows back.
  if (change == 34)
    d += "tag SHR ANALOG SHARED dim=2,3 at=6:20\ntag SWA ANALOG SHARED at=6:30\ntag SWB ANALOG SHARED at=6:31\n"
         "tag GRW ANALOG SHARED dim=3 at=6:26 default=8\ntag OTH ANALOG SHARED dim=2 at=6:32 default=4\n"
         "tag NEW ANALOG SHARED at=6:35 default=5\ntag EXTRA ANALOG SHARED at=6:36 default=6\n";
  const std::string demo = root.bin("demotask");
  // Monitor (command, status, message) and output tags of task record k.
  auto tags = [](int k) {
    std::string i = "[" + std::to_string(k) + "]";
    return " command=TCMD" + i + " status=TSTAT" + i + " message=TMSG" + i + " stattext=TTEXT" + i +
           " nametag=TNAME" + i + " desctag=TDESC" + i;
  };
  d += "task SHARED overseer flags=R program=" + root.bin("overseer") + tags(0) + "\n";
  const char* names[] = {"cyc", "sig", "keep"};
  const char* flags[] = {"R", "R", "RO"};
  for (int k = 0; k < (tasks ? 3 : 0); ++k)
    d += std::string("task SHARED ") + names[k] + " flags=" + flags[k] + " program=" + demo +
         " order=" + std::to_string(k + 1) + " args=\"-n " + names[k] + " -r " + rec +
         "\"" + tags(k + 1) + "\n";
  d += "task SHARED LIVEMEND args=\"-D\"" + tags(4) + "\n";
  // A task that ignores its termination flag.
  if (stubborn)
    d += "task SHARED stub flags=R program=" + demo + " order=4 args=\"-n stub -i -r " + rec + "\"" +
         tags(5) + "\n";
  d += "global SHARED 1 SH_CMD\nglobal SHARED 2 SH_ARG\nglobal SHARED 3 SH_TEXT\n"
       "global SHARED 4 SH_RESTART\nglobal SHARED 5 SH_SHUTDOWN\n";
  for (int k = 0; k < 5; ++k)
    d += "global SHARED " + std::to_string(50 + k) + " SH_ENV[" + std::to_string(k) + "]\n";
  d += std::string("table SHARED cyc ") + (change % 10 ? "version2" : "version1") + "\n";
  return d;
}

struct OnlineChange : ::testing::Test {
  kxt::ShmScope shm;
  Root root;
  kxt::TempDir app;
  std::string rec = app.file("record.txt");
  std::vector<std::string> env() const {
    return {"KXHOME=" + root.dir.path(), "KXAPP=" + app.path(), "KXNAME=LMT",
            "KXDOMAIN=SHARED", "KXUSER=op"};
  }
  bool stubborn = false;
  bool demo_tasks = true;
  // The tables ctwrite made, by description and -O: a folder of their own
  // and their names in the order it wrote them.
  struct Made {
    std::string dir;
    std::vector<std::string> files;
  };
  std::map<std::string, Made> made;
  kxt::TempDir made_dir;
  // Writes the tables of `change` as ctwrite does (as a change with
  // -O). What ctwrite writes follows from its description alone, so it runs
  // once for each description, into a folder of its own, and every run for
  // the same one after writes its files from there in this process, as
  // ctwrite does: the domain's old task and global tables removed first,
  // each file made anew under its name (a new file, with the time of its
  // writing), in ctwrite's order.
  int gen(int change, bool online) {
    const std::string text = description(root, rec, change, stubborn, demo_tasks);
    kxt::write_file(app.file("app.desc"), text);
    const std::string key = (online ? "-O\n" : "\n") + text;
    auto it = made.find(key);
    if (it == made.end()) {
      Made m;
      m.dir = made_dir.file(std::to_string(made.size()));
      fs::create_directory(m.dir);
      std::vector<std::string> argv = {KX_HELPER_CTWRITE, "-A" + m.dir};
      if (online) argv.push_back("--online");
      argv.push_back(app.file("app.desc"));
      std::string out;
      auto st = run(argv, env(), &out);
      EXPECT_TRUE(st.exited && st.code == 0) << out;
      if (!st.exited || st.code != 0) return st.exited ? st.code : -1;
      std::vector<std::pair<fs::file_time_type, std::string>> order;
      for (auto& e : fs::recursive_directory_iterator(m.dir))
        if (e.is_regular_file())
          order.emplace_back(e.last_write_time(), e.path().string().substr(m.dir.size() + 1));
      std::sort(order.begin(), order.end());
      for (const auto& [when, rel] : order) m.files.push_back(rel);
      it = made.emplace(key, m).first;
    }
    const std::string ext = online ? ".cto" : ".ct";
    for (const std::string& rel : it->second.files) {
      const fs::path dir = fs::path(rel).parent_path();
      if (dir != "ct") {
        fs::remove(app.file((dir / ("sys" + ext)).string()));
        fs::remove(app.file((dir / ("global" + ext)).string()));
      }
    }
    for (const std::string& rel : it->second.files) {
      const std::string to = app.file(rel), fresh = to + ".new";
      fs::create_directories(fs::path(to).parent_path());
      fs::copy_file(it->second.dir + "/" + rel, fresh, fs::copy_options::overwrite_existing);
      fs::rename(fresh, to);
    }
    return 0;
  }
  // Reads ("NAME") and writes ("NAME=VALUE") tags in one registration
  // (lm_tags); what it read, "NAME=VALUE" a line.
  std::string tags(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KX_HELPER_LM_TAGS};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    auto st = run(argv, env(), &out);
    EXPECT_TRUE(st.exited && st.code == 0) << out;
    return out;
  }
  // Each (name, value): the tag holds the value, all read in one
  // registration; with `ov` the application is then told to stop in the
  // same registration, and stop()'s checks follow.
  void expect_tags(const std::vector<std::pair<std::string, std::string>>& want, const std::string& when = "",
                   kxt::Child* ov = nullptr) {
    std::vector<std::string> names;
    std::string text;
    for (const auto& [name, value] : want) {
      names.push_back(name);
      text += name + "=" + value + "\n";
    }
    if (ov) names.push_back("SH_SHUTDOWN=1");
    EXPECT_EQ(tags(names), text) << when;
    if (ov) stopped(ov);
  }
  std::string ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {root.bin("kxctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    auto st = run(argv, env(), &out);
    EXPECT_TRUE(st.exited && st.code == 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // pid of a task from "kxctl list" ("<slot> <name> <active> <pid>").
  std::string pid_of(const std::string& task) {
    std::string list = ctl({"list"});
    size_t at = list.find(" " + task + " ");
    if (at == std::string::npos) return "";
    size_t eol = list.find('\n', at);
    std::string line = list.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    return line.substr(line.rfind(' ') + 1);
  }
  int livemend(std::string* out, const char* wait = "-T60") {
    auto st = run({root.bin("livemend"), "-ILMT", wait}, env(), out);
    EXPECT_TRUE(st.exited) << *out;
    return st.exited ? st.code : -1;
  }
  // Starts the application with the tables of `change` and waits until
  // its manager monitors it.
  std::unique_ptr<kxt::Child> start(int change, bool generate = true) {
    if (generate) {
      EXPECT_EQ(gen(change, false), 0);
    }
    auto ov = std::make_unique<kxt::Child>(
        std::vector<std::string>{root.bin("overseer"), "-A" + app.path(), "-P" + root.dir.path(), "-ILMT",
                                 "-NSHARED", "-Uop", "-T60"},
        env());
    EXPECT_TRUE(ov->wait_line("System monitoring started")) << ov->output();
    return ov;
  }
  void stop(kxt::Child* ov) {
    ctl({"write", "SH_SHUTDOWN", "1"});
    stopped(ov);
  }
  // The application, told to stop, ends well and leaves nothing.
  void stopped(kxt::Child* ov) {
    auto st = ov->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << ov->output();
    EXPECT_TRUE(shm.leftovers().empty());
  }
  int lines(const std::string& text) {
    std::string all = kxt::read_file(rec);
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  ktype type6() {
    ktype t{};
    int idx = -1;
    for (int rc = kx_map_firstkgd(&idx); rc == 0; rc = kx_map_nextkgd(&idx)) {
      char name[17] = "";
      bool match = kx_get_name(name, sizeof name) == 0 && std::string(name) == "LMT";
      if (match) kx_get_type(6, &t);
      kx_unmap_kgd();
      if (match) break;
    }
    return t;
  }
  // The change of every kind, 10 -> 11 (or 12), with its values: helpers
  // of the tests of that change. Values are written and read in one
  // registration each (lm_tags).
  static std::string cell(const std::string& name, int i, int j) {
    return name + "[" + std::to_string(i) + "][" + std::to_string(j) + "]";
  }
  // The values of change 10 written.
  void fill10() {
    std::vector<std::string> args;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 4; ++j) args.push_back(cell("SHR", i, j) + "=" + std::to_string(100 + 10 * i + j));
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) {
        args.push_back(cell("RSH", i, j) + "=" + std::to_string(200 + 10 * i + j));
        args.push_back(cell("GRW", i, j) + "=" + std::to_string(300 + 10 * i + j));
      }
    for (const char* v : {"ANF=7", "SWA=41", "SWB=42"}) args.push_back(v);
    tags(args);
  }
  // Every value by the active tables' names.
  std::string snapshot10() {
    return tags({"SHR[0][0]", "SHR[0][1]", "SHR[0][2]", "SHR[0][3]", "SHR[1][0]", "SHR[1][1]", "SHR[1][2]",
                 "SHR[1][3]", "RSH[0][0]", "RSH[1][2]", "GRW[0][0]", "GRW[1][2]", "ANF", "SWA", "SWB"});
  }
  // The values of change 10 after a change to 11 was cut short and taken
  // back: the elements that change 11 dropped (SHR[i][3], RSH[i][2]) start
  // from zero, as they would in a new database.
  void expect_change10() {
    std::vector<std::pair<std::string, std::string>> v;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 4; ++j) v.emplace_back(cell("SHR", i, j), j < 3 ? std::to_string(100 + 10 * i + j) : "0");
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) {
        v.emplace_back(cell("RSH", i, j), j < 2 ? std::to_string(200 + 10 * i + j) : "0");
        v.emplace_back(cell("GRW", i, j), std::to_string(300 + 10 * i + j));
      }
    v.insert(v.end(), {{"ANF", "7"}, {"SWA", "41"}, {"SWB", "42"}});
    expect_tags(v, "change 10");
  }
  // The values of change 11 (or 12, from 10, over a change to 11 cut
  // short): every element its own value or its default.
  void expect_change11(bool twelve = false, kxt::Child* then_stop = nullptr) {
    std::vector<std::pair<std::string, std::string>> v;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) {
        v.emplace_back(cell("SHR", i, j), std::to_string(100 + 10 * i + j));
        v.emplace_back(cell("GRW", i, j), std::to_string(300 + 10 * i + j));
      }
    for (int i = 0; i < 2; ++i) v.emplace_back(cell("GRW", i, 3), "8");
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 2; ++j) v.emplace_back(cell("RSH", i, j), i < 2 ? std::to_string(200 + 10 * i + j) : "9");
    v.insert(v.end(), {{"ANF", "7"}, {"SWA", "41"}, {"SWB", "42"}, {"NEW", "5"}});
    if (twelve) v.emplace_back("EXTRA", "6");
    expect_tags(v, twelve ? "change 12" : "change 11", then_stop);
  }
  bool no_cto() {
    for (auto& e : fs::recursive_directory_iterator(app.path()))
      if (e.path().extension() == ".cto") return false;
    return true;
  }
};

TEST_F(OnlineChange, ResizesMigratesInstallsAndRestartsByRule) {
  kxt::write_file(root.dir.file("tabmill/demo.rtm"),
                  "* demo tasks of the on-line change test\n"
                  "BUMP cyc FILE_DEPENDENCY {KXDOMAIN}/ct/cyc.ct METHOD CYCLE ENDBUMP\n"
                  "BUMP sig FILE_DEPENDENCY ct/object.ct METHOD SIGNAL ENDBUMP\n"
                  "BUMP keep FILE_DEPENDENCY ct/object.ct METHOD CYCLE ENDBUMP\n");
  ASSERT_EQ(gen(0, false), 0);
  kxt::Child ov({root.bin("overseer"), "-A" + app.path(), "-P" + root.dir.path(), "-ILMT",
                 "-NSHARED", "-Uop", "-T60"},
                env());
  ASSERT_TRUE(ov.wait_line("System monitoring started")) << ov.output();
  for (const char* t : {"cyc", "sig", "keep"}) ASSERT_EQ(ctl({"waittask", t, "1"}), "") << t;
  ctl({"write", "MOVER", "11"});
  ctl({"write", "SHIFT1", "51"});
  ctl({"write", "SHIFT2", "61"});
  for (int e = 0; e < 10; ++e) ctl({"write", "ARR[" + std::to_string(e) + "]", std::to_string(100 + e)});
  ctl({"write", "PAD", "19"});
  const std::string cyc_pid = pid_of("cyc"), sig_pid = pid_of("sig"), keep_pid = pid_of("keep");
  ASSERT_FALSE(cyc_pid.empty());

  ASSERT_EQ(gen(1, true), 0);
  std::string out;
  ASSERT_EQ(livemend(&out), 0) << out;
  EXPECT_EQ(type6().max, 30);
  EXPECT_EQ(ctl({"read", "NEWARR[0]"}), "77");
  EXPECT_EQ(ctl({"read", "NEWARR[4]"}), "77");
  EXPECT_EQ(ctl({"read", "NEWB"}), "5");
  EXPECT_EQ(ctl({"read", "MOVER"}), "11");
  EXPECT_EQ(ctl({"read", "SHIFT1"}), "51");
  EXPECT_EQ(ctl({"read", "SHIFT2"}), "61");
  for (int e = 0; e < 5; ++e) EXPECT_EQ(ctl({"read", "ARR[" + std::to_string(e) + "]"}), std::to_string(100 + e));
  EXPECT_EQ(ctl({"read", "PAD"}), "19");
  EXPECT_TRUE(no_cto());
  EXPECT_EQ(kxt::read_file(app.file("shared/ct/cyc.ct")).find("version1"), std::string::npos);
  EXPECT_EQ(ctl({"waittask", "cyc", "1"}), "");
  EXPECT_NE(pid_of("cyc"), cyc_pid);
  EXPECT_EQ(pid_of("sig"), sig_pid);
  EXPECT_EQ(pid_of("keep"), keep_pid);  // flagged O: rules leave it alone
  EXPECT_EQ(lines("signal sig 15"), 1);
  EXPECT_EQ(lines("start cyc"), 2);
  EXPECT_EQ(lines("stop keep"), 0);
  EXPECT_EQ(ctl({"read", "TSTAT[4]"}), "0");
  // The task that the letter O kept from its rule is named, also in the
  // last line; those its rules restarted or signalled are not.
  EXPECT_NE(out.find("Task keep of domain SHARED (user op) has the letter O and was left alone: it keeps the tag "
                     "addresses it read at its start, and this change moves or removes 4 tag(s) (ARR, MOVER, "
                     "SHIFT1, SHIFT2)"),
            std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\nTasks left on the tag addresses of their start: 1: keep (SHARED, user op)\n")) << out;
  EXPECT_EQ(out.find("Task cyc "), std::string::npos) << out;
  EXPECT_EQ(out.find("Task sig "), std::string::npos) << out;

  // A second run finds nothing newer: nothing changes.
  const std::string cyc2 = pid_of("cyc");
  ASSERT_EQ(livemend(&out), 0) << out;
  EXPECT_EQ(pid_of("cyc"), cyc2);
  EXPECT_EQ(lines("signal sig 15"), 1);
  EXPECT_EQ(lines("start cyc"), 2);

  // Unchanged type table, two tags trading places: values still follow.
  ASSERT_EQ(gen(2, true), 0);
  ASSERT_EQ(livemend(&out), 0) << out;
  EXPECT_EQ(type6().max, 30);
  EXPECT_EQ(ctl({"read", "MOVER"}), "11");
  EXPECT_EQ(ctl({"read", "PAD"}), "19");
  EXPECT_TRUE(no_cto());

  // Elements that no tag had before take their defaults, also inside the old
  // type maximum and where a moved tag's value was; elements that existed
  // keep their values.
  ASSERT_EQ(gen(3, true), 0);
  ASSERT_EQ(livemend(&out), 0) << out;
  EXPECT_EQ(type6().max, 30);
  EXPECT_EQ(ctl({"read", "SHIFT1[0]"}), "51");
  EXPECT_EQ(ctl({"read", "SHIFT1[1]"}), "3");
  EXPECT_EQ(ctl({"read", "SHIFT2"}), "61");
  for (int e = 0; e < 5; ++e) EXPECT_EQ(ctl({"read", "ARR[" + std::to_string(e) + "]"}), std::to_string(100 + e));
  for (int e = 5; e < 8; ++e) EXPECT_EQ(ctl({"read", "ARR[" + std::to_string(e) + "]"}), "33") << e;
  EXPECT_EQ(ctl({"read", "MOVER"}), "11");
  EXPECT_EQ(ctl({"read", "NEWB"}), "5");
  EXPECT_TRUE(no_cto());

  ctl({"write", "SH_SHUTDOWN", "1"});
  auto st = ov.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << ov.output();
  EXPECT_TRUE(shm.leftovers().empty());
}

// A running task that no rule covers keeps the addresses it read at its
// start: a change that moves or removes tags names it, on its own line and
// in the last; a change that moves none leaves it unnamed.
TEST_F(OnlineChange, ATaskWithoutARuleIsNamedWhenTagsMove) {
  kxt::write_file(root.dir.file("tabmill/demo.rtm"), "BUMP cyc FILE_DEPENDENCY {KXDOMAIN}/ct/cyc.ct METHOD CYCLE ENDBUMP\n");
  auto ov = start(1);
  for (const char* t : {"cyc", "sig", "keep"}) ASSERT_EQ(ctl({"waittask", t, "1"}), "") << t;
  // Nothing moves (the same tables again): nobody is named.
  ASSERT_EQ(gen(1, true), 0);
  std::string out;
  ASSERT_EQ(livemend(&out), 0) << out;
  EXPECT_EQ(out.find("left alone"), std::string::npos) << out;
  EXPECT_EQ(out.find("Tasks left"), std::string::npos) << out;
  // MOVER and PAD trade places.
  ASSERT_EQ(gen(2, true), 0);
  ASSERT_EQ(livemend(&out), 0) << out;
  EXPECT_NE(out.find("Task sig of domain SHARED (user op) has no restart rule and was left alone: it keeps the tag "
                     "addresses it read at its start, and this change moves or removes 2 tag(s) (MOVER, PAD); if it "
                     "uses one, stop it and start it again (its command tag 0, then 1), or give it a rule\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("Task keep of domain SHARED (user op) has the letter O and was left alone"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Task cyc "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\nTasks left on the tag addresses of their start: 2: sig (SHARED, user op), keep "
                            "(SHARED, user op)\n"))
      << out;
  stop(ov.get());
}

// A table that cannot be installed makes the run fail, but every later step
// still runs: the other tables are installed, the stopped task is restarted,
// and the last-configuration time stays, so that the next run tries again.
TEST_F(OnlineChange, AFailedStepStillFinishesTheRunThenFails) {
  kxt::write_file(root.dir.file("tabmill/demo.rtm"),
                  "BUMP cyc FILE_DEPENDENCY ct/object.ct METHOD CYCLE ENDBUMP\n");
  ASSERT_EQ(gen(0, false), 0);
  kxt::Child ov({root.bin("overseer"), "-A" + app.path(), "-P" + root.dir.path(), "-ILMT",
                 "-NSHARED", "-Uop", "-T60"},
                env());
  ASSERT_TRUE(ov.wait_line("System monitoring started")) << ov.output();
  ASSERT_EQ(ctl({"waittask", "cyc", "1"}), "");
  ctl({"write", "MOVER", "11"});
  ASSERT_EQ(gen(1, true), 0);
  // "bad.ct" of the domain is a folder with something in it: it cannot be
  // deleted, so "bad.cto" cannot take its place.
  fs::create_directories(app.file("shared/ct/bad.ct/keep"));
  kxt::write_file(app.file("shared/ct/bad.cto"), "");
  fs::last_write_time(app.file("shared/ct/bad.cto"),
                      fs::last_write_time(app.file("shared/ct/bad.ct")) + std::chrono::seconds(5));
  kxt::write_file(app.file("ct/bad.cto"), "");
  std::string out;
  EXPECT_EQ(livemend(&out), 1) << out;
  EXPECT_NE(out.find("bad.ct"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(app.file("shared/ct/bad.cto")));
  EXPECT_TRUE(fs::exists(app.file("ct/bad.cto")));  // the name stays for the next run
  EXPECT_FALSE(fs::exists(app.file("shared/ct/cyc.cto")));
  EXPECT_FALSE(fs::exists(app.file("ct/object.cto")));
  EXPECT_EQ(ctl({"read", "MOVER"}), "11");
  EXPECT_EQ(ctl({"waittask", "cyc", "1"}), "");
  EXPECT_EQ(lines("start cyc"), 2);
  EXPECT_EQ(ctl({"read", "TSTAT[4]"}), "0");
  // The time did not advance: the next run restarts cyc again, and fails on
  // the same table.
  EXPECT_EQ(livemend(&out), 1) << out;
  EXPECT_EQ(lines("start cyc"), 3);
  ctl({"write", "SH_SHUTDOWN", "1"});
  auto st = ov.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << ov.output();
  EXPECT_TRUE(shm.leftovers().empty());
}

#ifdef KX_HELPER_LIVEMEND_STOPS

// An on-line change killed (SIGKILL) just before its n-th value move, for
// every n, then run again: every element ends with its own value or its
// default, never another's, and the journal of the moves is gone. The
// counting run (the fault injector's point before each move, none killed)
// is the case past the last move: it ends the change at once, and its
// count shows that the n cover every move. The n come from
// kxt::loop_points.
constexpr int kKilledChangeMoves = 15;

struct KilledChange : OnlineChange {};

TEST_F(KilledChange, ARerunFinishesTheMovesOnce) {
  kxt::FaultPlan plan;
  plan.calls = "point";
  plan.path = "livemend-move";
  plan.prog = fs::path(KX_HELPER_LIVEMEND_STOPS).filename().string();
  plan.action = "kill";
  plan.log = app.file("moves.log");
  // One round, killed before move n (0: none, counted).
  auto round = [&](long n) {
    SCOPED_TRACE("killed before move " + std::to_string(n));
    auto ov = start(10);
    fill10();
    ASSERT_EQ(gen(11, true), 0);
    plan.at = n;
    fs::remove(plan.log);
    auto e = env();
    for (const std::string& x : kxt::fault_env(plan)) e.push_back(x);
    kxt::Child cut({KX_HELPER_LIVEMEND_STOPS, "-ILMT", "-T60"}, e);
    kxt::ExitStatus st = cut.wait();
    const kxt::FaultLog log = kxt::read_fault_log(plan.log);
    if (n > 0) {
      ASSERT_TRUE(!st.exited && st.signal == SIGKILL) << cut.output();
      EXPECT_EQ(log.faults, 1);
      EXPECT_TRUE(fs::exists(app.file("ct/livemend.jnl")));
      std::string out;
      EXPECT_EQ(livemend(&out), 0) << out;
      EXPECT_NE(out.find("Finishing the value moves of an earlier change that was cut short: " +
                         std::to_string(n - 1) + " of " + std::to_string(kKilledChangeMoves) + " done"),
                std::string::npos)
          << out;
    } else {
      ASSERT_TRUE(st.exited && st.code == 0) << cut.output();
      EXPECT_EQ(log.calls, kKilledChangeMoves);
    }
    EXPECT_FALSE(fs::exists(app.file("ct/livemend.jnl")));
    EXPECT_TRUE(no_cto());
    expect_change11(false, ov.get());
  };
  round(0);
  if (HasFatalFailure()) return;
  const kxt::FaultLog counted = kxt::read_fault_log(plan.log);
  for (long n : recorded_points(counted, 1, 1, 0, true)) {
    round(n);
    if (HasFailure()) break;
  }
}

// The guide's text, its white space made single spaces, so that the words
// a test finds in the program's output can be found in it too.
std::string guide_words() {
  std::string text = kxt::read_file(std::string(KX_SOURCE_DIR) + "/docs/your-application.md"), out;
  for (char c : text) {
    bool space = c == ' ' || c == '\n';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// A change killed in its moves (or unable to write its journal), then
// disturbed as a plant might: the next livemend either refuses with exit 1,
// moving nothing and naming the journal, how far the change got and what to
// do, or finishes it by name; doing what it says (and the guide says) ends
// with every element holding its own value.
enum class Remedy { Remake, Restart, Rerun };
struct CutCase {
  const char* name;
  const char* fault;      // KXLM_JOURNAL_FAIL of the first run, or ""
  bool killed;            // the first run was killed before its 3rd move
  int disturb;            // what happens before the next run (below)
  const char* fault2;     // KXLM_JOURNAL_FAIL of the next run, or ""
  std::vector<std::string> said;  // in the next run's output (and the guide's, if quoted there)
  Remedy remedy;
  int tables = 11;  // the change whose values every element holds at the end
};
enum { D_NONE, D_OTHER_CHANGE, D_TAKEN_BACK, D_CUT, D_FIRST_BYTE, D_FOLDER };

struct CutChange : OnlineChange, ::testing::WithParamInterface<CutCase> {
  int stops(std::string* out, const std::string& kill, const std::string& fault, kxt::ExitStatus* st) {
    auto e = env();
    if (!kill.empty()) e.push_back("KXLM_KILL_AT=" + kill);
    if (!fault.empty()) e.push_back("KXLM_JOURNAL_FAIL=" + fault);
    kxt::Child c({KX_HELPER_LIVEMEND_STOPS, "-ILMT", "-T60"}, e);
    *st = c.wait();
    *out = c.output();
    return st->exited ? st->code : -1;
  }
};

TEST_P(CutChange, NoValueMovesOverIt) {
  const CutCase& c = GetParam();
  const std::string journal = app.file("ct/livemend.jnl");
  auto ov = start(10);
  fill10();
  const std::string before = snapshot10();
  ASSERT_EQ(gen(11, true), 0);
  std::string out;
  kxt::ExitStatus st;
  // A run that cannot write its journal is to be killed before its 3rd
  // move too: it never gets there.
  stops(&out, "3", c.fault, &st);
  if (c.killed) {
    ASSERT_TRUE(!st.exited && st.signal == SIGKILL) << out;
  } else {
    // No journal, no move: nothing changed, nothing installed.
    ASSERT_TRUE(st.exited && st.code == 1) << out;
    EXPECT_NE(out.find("Cannot write the journal " + journal), std::string::npos) << out;
    EXPECT_NE(out.find("no value is moved and no table is installed"), std::string::npos) << out;
    EXPECT_EQ(snapshot10(), before);
    EXPECT_TRUE(fs::exists(app.file("ct/object.cto")));
  }
  const std::string cut = snapshot10();
  switch (c.disturb) {
    case D_OTHER_CHANGE:
      ASSERT_EQ(gen(12, true), 0);
      break;
    case D_TAKEN_BACK:  // tabmill -O removes the tables that are the active ones again
      for (auto& e : fs::recursive_directory_iterator(app.path()))
        if (e.path().extension() == ".cto") fs::remove(e.path());
      break;
    case D_CUT:
    case D_FIRST_BYTE: {
      std::string bytes = kxt::read_file(journal);
      ASSERT_GT(bytes.size(), 1u);
      if (c.disturb == D_CUT) bytes.pop_back();
      else bytes[0] = static_cast<char>(bytes[0] ^ 0x20);
      kxt::write_file(journal, bytes);
      break;
    }
    case D_FOLDER:
      fs::remove(journal);
      fs::create_directory(journal);
      break;
  }
  if (!c.said.empty()) {
    // The next run refuses: exit 1, nothing moved, the journal kept.
    const std::string kept = fs::is_regular_file(journal) ? kxt::read_file(journal) : "";
    stops(&out, "", c.fault2, &st);
    ASSERT_TRUE(st.exited && st.code == 1) << out;
    const std::string guide = guide_words();
    for (const std::string& text : c.said) {
      EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
      if (text.find_first_of("0123456789") == std::string::npos) {
        EXPECT_NE(guide.find(text), std::string::npos) << "the guide lacks: " << text;
      }
    }
    EXPECT_NE(out.find(journal), std::string::npos) << out;
    EXPECT_EQ(out.find("Moving type, object"), std::string::npos) << out;
    EXPECT_EQ(snapshot10(), cut);
    EXPECT_TRUE(fs::exists(journal));
    if (!kept.empty()) {
      EXPECT_EQ(kxt::read_file(journal), kept);
    }
  }
  // What the user does, as the refusal and the guide say.
  if (c.remedy == Remedy::Restart) {
    stop(ov.get());
    fs::remove_all(journal);
    ov = start(10);
    fill10();
  }
  if (c.remedy != Remedy::Rerun) {
    ASSERT_EQ(gen(11, true), 0);
  }
  ASSERT_EQ(livemend(&out), 0) << out;
  if (c.killed && c.remedy != Remedy::Restart) {
    EXPECT_NE(out.find("Finishing the value moves of an earlier change that was cut short: 2 of 15 done"),
              std::string::npos)
        << out;
  }
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_TRUE(no_cto());
  if (c.tables == 10) expect_change10();
  if (c.tables == 11) expect_change11();
  if (c.tables == 12) expect_change11(true);
  if (c.tables != 11) {
    // A further change, over the one the rerun ended, ends well too.
    ASSERT_EQ(gen(11, true), 0);
    ASSERT_EQ(livemend(&out), 0) << out;
    EXPECT_FALSE(fs::exists(journal));
    std::vector<std::pair<std::string, std::string>> v;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) {
        v.emplace_back(cell("SHR", i, j), std::to_string(100 + 10 * i + j));
        v.emplace_back(cell("GRW", i, j), std::to_string(300 + 10 * i + j));
      }
    v.insert(v.end(), {{"SWA", "41"}, {"SWB", "42"}, {"ANF", "7"}});
    expect_tags(v, "the further change");
  }
  stop(ov.get());
}

const std::string kCutTables = "The journal ";
const std::string kGiveUp =
    "That change cannot be finished: stop the application, delete the journal and start the application again";
const std::string kNone = "No value is moved and no table is installed";

INSTANTIATE_TEST_SUITE_P(
    Plant, CutChange,
    ::testing::Values(
        // The rerun ends the change by its journal, then moves the values
        // as the tables now say.
        CutCase{"TablesMadeForAnotherChange", "", true, D_OTHER_CHANGE, "", {}, Remedy::Rerun, 12},
        CutCase{"ChangeTakenBack", "", true, D_TAKEN_BACK, "", {}, Remedy::Rerun, 10},
        CutCase{"JournalCutByAByte", "", true, D_CUT, "",
                {"may keep a change that was cut short, how far it got cannot be read: it is damaged", kNone,
                 kGiveUp},
                Remedy::Restart},
        CutCase{"JournalFirstByteChanged", "", true, D_FIRST_BYTE, "",
                {"may keep a change that was cut short, how far it got cannot be read: it is damaged", kNone,
                 kGiveUp},
                Remedy::Restart},
        CutCase{"JournalReplacedByAFolder", "", true, D_FOLDER, "",
                {"may keep a change that was cut short, how far it got cannot be read: it is not a file", kNone,
                 kGiveUp},
                Remedy::Restart},
        CutCase{"JournalNotWritable", "", true, D_NONE, "EROFS",
                {"keeps a change that was cut short after 2 of 15 value moves, and it cannot be written (Read-only file system)",
                 kNone, "Let livemend read and write the journal, then run livemend again to finish that change"},
                Remedy::Rerun},
        CutCase{"CtFolderReadOnly", "EROFS", false, D_NONE, "", {}, Remedy::Rerun},
        CutCase{"NoRoomForTheJournalThenKilled", "ENOSPC", false, D_NONE, "", {}, Remedy::Rerun}),
    [](const ::testing::TestParamInfo<CutCase>& p) { return std::string(p.param.name); });

// The journal fills up in the middle of the moves: they stop there (exit 1)
// and the next run finishes them, each once.
TEST_F(OnlineChange, AJournalThatFillsUpStopsTheMoves) {
  auto ov = start(10);
  fill10();
  ASSERT_EQ(gen(11, true), 0);
  auto e = env();
  e.push_back("KXLM_JOURNAL_FAIL=ENOSPC:5");
  kxt::Child c({KX_HELPER_LIVEMEND_STOPS, "-ILMT", "-T60"}, e);
  kxt::ExitStatus st = c.wait();
  ASSERT_TRUE(st.exited && st.code == 1) << c.output();
  EXPECT_NE(c.output().find("(No space left on device): the value moves stop after 4 of 15 and no table is installed"),
            std::string::npos)
      << c.output();
  EXPECT_TRUE(fs::exists(app.file("ct/object.cto")));
  std::string out;
  ASSERT_EQ(livemend(&out), 0) << out;
  EXPECT_NE(out.find("cut short: 4 of 15 done"), std::string::npos) << out;
  expect_change11();
  EXPECT_FALSE(fs::exists(app.file("ct/livemend.jnl")));
  stop(ov.get());
}

// A retype whose values cannot all be carried, killed before each of its
// four moves, after them (before the install) and after the install (before
// its journal goes): the run that ends the change names every value not
// carried, counts all of them in its last line and ends with exit code 1,
// as a change never killed does.
struct KilledRetype : OnlineChange, ::testing::WithParamInterface<std::string> {};

TEST_P(KilledRetype, TheRunThatEndsItNamesAndCountsEveryValueNotCarried) {
  auto ov = start(20);
  tags({"OLDX=1234", "LNG=100000", "LN2=-5", "FLA[0]=3.5", "FLA[1]=1e12"});
  ASSERT_EQ(gen(21, true), 0);
  auto e = env();
  e.push_back("KXLM_KILL_AT=" + GetParam());
  kxt::Child cut({KX_HELPER_LIVEMEND_STOPS, "-ILMT", "-T60"}, e);
  kxt::ExitStatus st = cut.wait();
  ASSERT_TRUE(!st.exited && st.signal == SIGKILL) << cut.output();
  std::string out;
  st = run({root.bin("livemend"), "-ILMT", "-T60"}, env(), &out);
  EXPECT_TRUE(st.exited && st.code == 1) << out;
  const char* named[] = {"Tag LNG: value 100000 not carried over, type ANALOG cannot hold it\n",
                         "Tag FLA[1]: value 1000000000000 not carried over, type LONGANA cannot hold it\n"};
  for (const char* line : named) {
    size_t first = out.find(line);
    EXPECT_NE(first, std::string::npos) << out;
    if (first != std::string::npos) {
      EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
    }
  }
  const std::string closing = "Values not carried over to their new type: 2\n";
  ASSERT_GE(out.size(), closing.size());
  EXPECT_EQ(out.substr(out.size() - closing.size()), closing) << out;
  EXPECT_FALSE(fs::exists(app.file("ct/livemend.jnl")));
  EXPECT_TRUE(no_cto());
  expect_tags({{"LNG", "77"}, {"LN2", "-5"}, {"FLA[0]", "3"}, {"FLA[1]", "0"}}, "", ov.get());
}

INSTANTIATE_TEST_SUITE_P(EachPoint, KilledRetype,
                         ::testing::Values("1", "2", "3", "4", "install", "installed"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return "KilledAt_" + p.param; });

// ---- a change killed at every step ------------------------------------------------

// The small change 30 -> 31, with its values: helpers of the loops below.
struct SmallChange : OnlineChange {
  static std::string at(const std::string& name, int i, int j = -1) {
    return name + "[" + std::to_string(i) + "]" + (j < 0 ? "" : "[" + std::to_string(j) + "]");
  }
  std::string journal() const { return app.file("ct/livemend.jnl"); }
  // The values of change 30 written.
  void fill() {
    std::vector<std::string> args;
    for (const auto& [name, value] : values(30, false)) args.push_back(name + "=" + value);
    tags(args);
  }
  // What every element holds under the tables of `change`: its own value
  // from change 30 on, or its default (0 without one). `dropped`: the
  // change to 31 got far enough to drop SHR[i][2], which starts from 0
  // when it comes back.
  static std::vector<std::pair<std::string, std::string>> values(int change, bool dropped) {
    std::vector<std::pair<std::string, std::string>> v;
    const bool shr3 = change == 30 || change == 34;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < (shr3 ? 3 : 2); ++j)
        v.emplace_back(at("SHR", i, j), j < 2 || !dropped ? std::to_string(100 + 10 * i + j) : "0");
    v.emplace_back("SWA", "41");
    v.emplace_back("SWB", "42");
    for (int i = 0; i < (change == 30 ? 2 : 3); ++i) v.emplace_back(at("GRW", i), i < 2 ? std::to_string(300 + i) : "8");
    if (change == 32 || change == 34) {
      v.emplace_back(at("OTH", 0), "77");
      v.emplace_back(at("OTH", 1), "4");
    } else {
      v.emplace_back("OTH", "77");
    }
    if (change != 30) v.emplace_back("NEW", "5");
    if (change == 34 || change == 35) v.emplace_back("EXTRA", "6");
    return v;
  }
  // Every element's value under the tables of `change`, read in one
  // registration; with `then_stop` the application is then told to stop.
  void expect_values(int change, bool dropped, const std::string& when, bool then_stop = false) {
    std::vector<std::string> names;
    std::string want;
    for (const auto& [name, value] : values(change, dropped)) {
      names.push_back(name);
      want += name + "=" + value + "\n";
    }
    if (then_stop) names.push_back("SH_SHUTDOWN=1");
    EXPECT_EQ(tags(names), want) << when;
  }
  // livemend as the tests build it (livemend_stops: without the moment its
  // closing status stays readable), run without a fault: its exit code.
  int mend(std::string* out) {
    kxt::Child c({KX_HELPER_LIVEMEND_STOPS, "-ILMT", "-T60"}, env());
    kxt::ExitStatus st = c.wait();
    *out = c.output();
    EXPECT_TRUE(st.exited) << *out;
    return st.exited ? st.code : -1;
  }
  // livemend_stops under the fault injector: its file writes, renames and
  // removals and the point before each value move are counted.
  kxt::ExitStatus faulted(long at, std::string* out) {
    kxt::FaultPlan plan;
    plan.calls = "write,rename,unlink,point";
    plan.prog = fs::path(KX_HELPER_LIVEMEND_STOPS).filename().string();
    plan.at = at;
    plan.action = "kill";
    plan.log = app.file("fault.log");
    fs::remove(plan.log);
    auto e = env();
    for (const std::string& x : kxt::fault_env(plan)) e.push_back(x);
    kxt::Child c({KX_HELPER_LIVEMEND_STOPS, "-ILMT", "-T60"}, e);
    kxt::ExitStatus st = c.wait();
    *out = c.output();
    return st;
  }
};

// A change killed at each of its steps (L = 28 counted calls: the
// journal's write and its rename into place, each of the 7 steps' move and
// state, the state of the defaults, the type, object and default-value
// tables installed, the journal's removal, the 7 other tables installed),
// then run again under (a) the same tables, (b) a later change of
// another tag, (c) the change taken back (tabmill -O writes nothing: the
// tables are the active ones again), (d) a change that moves nothing, and
// followed by a further change that moves every tag: each run ends with
// exit code 0 and every element holds its own value, or its default.
// Each later change is a test of its own, over the n of kxt::loop_points.
enum Later { SAME_TABLES, OTHER_TAG, TAKEN_BACK, MOVES_NOTHING };
struct KilledStep : SmallChange, ::testing::WithParamInterface<Later> {};

TEST_P(KilledStep, ARerunUnderAnyTablesEndsTheChange) {
  const Later later = GetParam();
  std::string out;
  // A run counted whole: L, and what it leaves.
  long steps = 0;
  kxt::FaultLog counted;
  {
    auto ov = start(30);
    fill();
    ASSERT_EQ(gen(31, true), 0);
    kxt::ExitStatus st = faulted(0, &out);
    ASSERT_TRUE(st.exited && st.code == 0) << out;
    counted = kxt::read_fault_log(app.file("fault.log"));
    steps = counted.calls;
    std::string lines;
    for (const std::string& l : counted.lines) lines += l + "\n";
    EXPECT_EQ(steps, 28) << lines;
    expect_values(31, true, "unfaulted", true);
    stopped(ov.get());
  }
  for (long n : recorded_points(counted, 1, 1, 0, true)) {
    SCOPED_TRACE("killed at " + std::to_string(n) + " of " + std::to_string(steps));
    auto ov = start(30);
    fill();
    ASSERT_EQ(gen(31, true), 0);
    kxt::ExitStatus st = faulted(n, &out);
    ASSERT_TRUE(!st.exited && st.signal == SIGKILL) << out;
    const bool journal = fs::exists(this->journal());
    const bool installed = !fs::exists(app.file("ct/object.cto"));
    int tables = 31;
    switch (later) {
      case SAME_TABLES:
        break;
      case OTHER_TAG:
        ASSERT_EQ(gen(32, true), 0);
        tables = 32;
        break;
      case TAKEN_BACK:
        for (auto& e : fs::recursive_directory_iterator(app.path()))
          if (e.path().extension() == ".cto") fs::remove(e.path());
        tables = installed ? 31 : 30;
        break;
      case MOVES_NOTHING:
        ASSERT_EQ(gen(35, true), 0);
        tables = 35;
        break;
    }
    // Only a change taken back before its journal was made keeps SHR[i][2].
    const bool dropped = later != TAKEN_BACK || journal || installed;
    EXPECT_EQ(mend(&out), 0) << out;
    EXPECT_FALSE(fs::exists(this->journal()));
    EXPECT_TRUE(no_cto());
    expect_values(tables, dropped, "rerun");
    ASSERT_EQ(gen(34, true), 0);
    EXPECT_EQ(mend(&out), 0) << out;
    EXPECT_FALSE(fs::exists(this->journal()));
    expect_values(34, dropped, "further change", true);
    stopped(ov.get());
    if (HasFailure()) break;
  }
}

std::string later_name(const ::testing::TestParamInfo<Later>& p) {
  static const char* const kNames[] = {"SameTables", "AnotherTagChanged", "ChangeTakenBack", "AChangeThatMovesNothing"};
  return kNames[p.param];
}

INSTANTIATE_TEST_SUITE_P(EachLaterChange, KilledStep,
                         ::testing::Values(SAME_TABLES, OTHER_TAG, TAKEN_BACK, MOVES_NOTHING), later_name);

// A run that takes up a journal and is itself killed after it installed
// the object table, before the journal went: the journal it left names the
// table it installed (not the first change's), so the next run sees the
// change ended, and every later change runs. For a later change that moves
// nothing (35) and one of another tag (32).
TEST_F(SmallChange, ARunThatTookUpAJournalAndWasKilledAfterItsInstallLeavesItTrue) {
  for (int later : {35, 32}) {
    SCOPED_TRACE("later change " + std::to_string(later));
    auto ov = start(30);
    fill();
    ASSERT_EQ(gen(31, true), 0);
    for (const char* kill_at : {"3", "installed"}) {
      if (std::string(kill_at) == "installed") {
        ASSERT_EQ(gen(later, true), 0);
      }
      auto e = env();
      e.push_back(std::string("KXLM_KILL_AT=") + kill_at);
      kxt::Child cut({KX_HELPER_LIVEMEND_STOPS, "-ILMT", "-T60"}, e);
      kxt::ExitStatus st = cut.wait();
      ASSERT_TRUE(!st.exited && st.signal == SIGKILL) << kill_at << "\n" << cut.output();
    }
    EXPECT_TRUE(fs::exists(journal()));
    EXPECT_FALSE(fs::exists(app.file("ct/object.cto")));
    std::string out;
    EXPECT_EQ(livemend(&out), 0) << out;
    EXPECT_EQ(out.find("Finishing the value moves"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(journal()));
    expect_values(later, true, "the change ended");
    ASSERT_EQ(gen(34, true), 0);
    EXPECT_EQ(livemend(&out), 0) << out;
    expect_values(34, true, "a further change");
    stop(ov.get());
  }
}

// The running database of the application, mapped in this process while
// the object lives, for the journal's judge (lm_migration_begin looks at
// the journal against the database's owner and tags, and moves nothing).
struct MappedDb {
  bool ok = false;
  MappedDb() {
    // The on-line manager's texts, from the build's installation.
    setenv("KXHOME", KX_HOME_DIR, 1);
    unsetenv("KXPATH");
    msg_init("overseer");
    int idx = -1;
    for (int rc = kx_map_firstkgd(&idx); rc == 0; rc = kx_map_nextkgd(&idx)) {
      char name[17] = "";
      if (kx_get_name(name, sizeof name) == 0 && std::string(name) == "LMT") {
        ok = true;
        return;
      }
      kx_unmap_kgd();
    }
  }
  ~MappedDb() {
    if (ok) kx_unmap_kgd();
  }
};

void collect_text(void* arg, const char* text) { static_cast<std::string*>(arg)->append(text); }

// A change killed after its 3rd move, its journal then changed in any one
// byte or cut to any length: the journal is refused by name as damaged and
// nothing is planned or moved (every byte judged in this process, against
// the running database); livemend itself, given a few of them (the owner,
// a state turned back to "to do", a cut), moves nothing and ends with 1,
// and with the journal as it was the change ends well.
TEST_F(SmallChange, AJournalWithAnyByteChangedOrCutIsRefused) {
  auto ov = start(30);
  fill();
  ASSERT_EQ(gen(31, true), 0);
  auto e = env();
  e.push_back("KXLM_KILL_AT=3");
  kxt::Child cut({KX_HELPER_LIVEMEND_STOPS, "-ILMT", "-T60"}, e);
  kxt::ExitStatus st = cut.wait();
  ASSERT_TRUE(!st.exited && st.signal == SIGKILL) << cut.output();
  const std::string bytes = kxt::read_file(journal());
  ASSERT_GT(bytes.size(), LM_JOURNAL_HEAD);
  std::vector<std::string> names;
  for (const auto& [name, v] : values(30, false)) names.push_back(name);
  auto snapshot = [&] { return tags(names); };
  const std::string before = snapshot();
  {
    MappedDb db;
    ASSERT_TRUE(db.ok);
    auto judged = [&](const std::string& journal_bytes, const std::string& what) {
      kxt::write_file(journal(), journal_bytes);
      std::string text;
      LmMigration* m = nullptr;
      int rc = lm_migration_begin(-1, app.path().c_str(), 1, 0, collect_text, &text, &m);
      lm_migration_abandon(m);
      EXPECT_EQ(rc, LM_MIG_REFUSED) << what << "\n" << text;
      EXPECT_NE(text.find("The journal " + journal()), std::string::npos) << what << "\n" << text;
      EXPECT_NE(text.find("it is damaged"), std::string::npos) << what << "\n" << text;
      EXPECT_NE(text.find("No value is moved and no table is installed"), std::string::npos) << what;
      return rc == LM_MIG_REFUSED;
    };
    // The journal as it is would be followed.
    {
      std::string text;
      LmMigration* m = nullptr;
      EXPECT_EQ(lm_migration_begin(-1, app.path().c_str(), 1, 0, collect_text, &text, &m), 0) << text;
      lm_migration_abandon(m);
    }
    for (size_t k = 0; k < bytes.size(); ++k) {
      std::string changed = bytes;
      changed[k] = static_cast<char>(changed[k] ^ 0x01);  // a state "done" becomes "to do", and back
      if (!judged(changed, "byte " + std::to_string(k) + " changed")) break;
    }
    for (size_t k = 0; k < bytes.size(); ++k)
      if (!judged(bytes.substr(0, k), "cut to " + std::to_string(k) + " bytes")) break;
  }
  EXPECT_EQ(snapshot(), before);
  // The program on a few of them: nothing moves, exit 1, the journal kept.
  const size_t offsets[] = {12, 16, bytes.size() - 16};
  for (size_t k : offsets) {
    std::string changed = bytes;
    changed[k] = static_cast<char>(changed[k] ^ 0x01);
    kxt::write_file(journal(), changed);
    std::string out;
    EXPECT_EQ(livemend(&out), 1) << out;
    EXPECT_NE(out.find("it is damaged"), std::string::npos) << out;
    EXPECT_EQ(kxt::read_file(journal()), changed);
  }
  kxt::write_file(journal(), bytes.substr(0, bytes.size() - 1));
  std::string out;
  EXPECT_EQ(livemend(&out), 1) << out;
  EXPECT_EQ(snapshot(), before);
  kxt::write_file(journal(), bytes);
  EXPECT_EQ(livemend(&out), 0) << out;
  EXPECT_NE(out.find("cut short: 2 of 7 done"), std::string::npos) << out;
  expect_values(31, true, "the journal as it was");
  stop(ov.get());
}

// A journal of this database that claims 2,000,000 steps (its checks
// fit, its size is what the counts say) costs no more memory than the
// database: its counts are judged against the database's tags before
// anything they size is read, and it is refused by name. livemend runs
// with its data (heap and private mappings) bound to 256 MiB; a reader
// sized by the claim would need 1.5 GB.
TEST_F(SmallChange, AJournalClaimingMillionsOfStepsCostsNoMemory) {
  // (The test's own code is built without the sanitizers, the programs it
  // runs with them: kxt::sanitized() tells the tree.)
  if (kxt::sanitized()) GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than the bound";
  auto ov = start(30);
  fill();
  ASSERT_EQ(gen(31, true), 0);
  uint32_t pid = 0;
  uint64_t start_time = 0;
  {
    MappedDb db;
    ASSERT_TRUE(db.ok);
    ASSERT_EQ(kx_last_owner(0, &pid, &start_time), 0);
  }
  const uint32_t steps = 2000000;
  std::string b(LM_JOURNAL_HEAD + 2 * (size_t{steps} + 1), '\0');
  memcpy(&b[0], "KXLMJNL3", 8);
  auto put = [&b](size_t at, uint64_t v, int n) {
    for (int k = 0; k < n; ++k) b[at + k] = static_cast<char>(v >> (8 * k));
  };
  put(8, steps, 4);
  put(12, pid, 4);
  put(16, start_time, 8);
  ASSERT_EQ(lm_journal_seal(reinterpret_cast<uint8_t*>(&b[0]), b.size()), 0);
  kxt::write_file(journal(), b);
  // The bound (soft: livemend never raises it) is this process's for the
  // moment of livemend's start, which inherits it, and is put back at once.
  struct rlimit was;
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &was), 0);
  struct rlimit bound = was;
  bound.rlim_cur = std::min<rlim_t>(rlim_t{256} << 20, was.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &bound), 0);
  auto bounded = std::make_unique<kxt::Child>(std::vector<std::string>{root.bin("livemend"), "-ILMT", "-T60"}, env());
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &was), 0);
  const kxt::ExitStatus st = bounded->wait();
  const std::string out = bounded->output();
  EXPECT_TRUE(st.exited && st.code == 1) << out;
  EXPECT_NE(out.find("The journal " + journal() + " may keep a change that was cut short, how far it got cannot be "
                     "read: it is damaged"),
            std::string::npos)
      << out;
  expect_values(30, false, "refused");
  stop(ov.get());
}

// A livemend that cannot read its own start time (its first look at /proc
// fails) is refused by the kernel when it looks for the running database:
// it says that it cannot register (the kernel's code), not that no database
// runs, and changes nothing.
TEST_F(SmallChange, ALivemendThatCannotReadItsOwnStartTimeSaysSoAndChangesNothing) {
  auto ov = start(30);
  fill();
  ASSERT_EQ(gen(31, true), 0);
  const kxt::FaultPlan plan = kxt::first_proc_look_fails("livemend", app.file("look.log"));
  auto e = env();
  for (const std::string& x : kxt::fault_env(plan)) e.push_back(x);
  std::string out;
  auto st = run({root.bin("livemend"), "-ILMT", "-T60"}, e, &out);
  EXPECT_TRUE(st.exited && st.code == 1) << out;
  EXPECT_NE(out.find("Cannot register with the kernel (code -3)"), std::string::npos) << out;
  EXPECT_EQ(out.find("does not exist"), std::string::npos) << out;
  EXPECT_EQ(kxt::read_fault_log(plan.log).faults, 1);
  EXPECT_FALSE(fs::exists(journal()));
  expect_values(30, false, "refused");
  stop(ov.get());
}

// One change of the tables at a time: livemend held after its first move
// (stopped by the fault injector) keeps the ct folder, and tabmill -O
// refuses to write a change meanwhile, naming livemend; livemend then goes
// on and every value is right. A livemend that meets the folder held (as
// tabmill -O holds it) refuses in turn and moves nothing. And an object table made again under a
// held livemend by other hands is not installed: that run ends with 1, and
// the next one moves the values to the new table.
// Waits until the child stopped itself at its fault point (true), or ended
// without getting there (false).
bool held_at_point(const kxt::Child& c) {
  char state = 0;
  kxt::wait_until([&] {
    state = kxt::proc_state(c.pid());
    return state == 'T' || state == 'Z' || state == 0;
  });
  return state == 'T';
}

TEST_F(SmallChange, TabmillOAndLivemendExcludeEachOther) {
  auto ov = start(30);
  fill();
  ASSERT_EQ(gen(31, true), 0);
  kxt::FaultPlan plan;
  plan.calls = "point";
  plan.prog = fs::path(KX_HELPER_LIVEMEND_STOPS).filename().string();
  plan.at = 2;
  plan.action = "stop";
  auto e = env();
  for (const std::string& x : kxt::fault_env(plan)) e.push_back(x);
  auto held = std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_LIVEMEND_STOPS, "-ILMT", "-T60"}, e);
  ASSERT_TRUE(held_at_point(*held)) << held->output();
  const std::string tabmill = root.bin("tabmill");
  if (fs::exists(tabmill)) {
    std::string out;
    kxt::Child t({tabmill, "-A" + app.path(), "-O"}, env(), kxt::Session::kTest, kxt::Stderr::kMerged);
    const kxt::ExitStatus st = t.wait();
    out = t.output();
    EXPECT_TRUE(st.exited && st.code == 1) << out;
    EXPECT_NE(out.find("livemend is putting a change of the tables of " + app.path() + " in place"),
              std::string::npos)
        << out;
  }
  held->kill(SIGCONT);
  kxt::ExitStatus st = held->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << held->output();
  EXPECT_FALSE(fs::exists(journal()));
  expect_values(31, true, "after the held run");

  // The folder held by someone else: livemend refuses, nothing moves.
  ASSERT_EQ(gen(34, true), 0);
  {
    int lock = dir_lock_try(app.file("ct").c_str());
    ASSERT_GE(lock, 0);
    std::string out;
    EXPECT_EQ(livemend(&out), 1) << out;
    EXPECT_NE(out.find("are being changed by another run (tabmill -O or livemend): no value is moved"),
              std::string::npos)
        << out;
    close(lock);
    expect_values(31, true, "refused");
  }
  // The object table made again (by other hands) while livemend is held:
  // it is not installed, and the next run moves the values to it.
  ASSERT_EQ(gen(31, true), 0);  // back to the active tables: nothing newer
  for (auto& f : fs::recursive_directory_iterator(app.path()))
    if (f.path().extension() == ".cto") fs::remove(f.path());
  ASSERT_EQ(gen(32, true), 0);
  plan.at = 1;  // its one move
  e = env();
  for (const std::string& x : kxt::fault_env(plan)) e.push_back(x);
  held = std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_LIVEMEND_STOPS, "-ILMT", "-T60"}, e);
  ASSERT_TRUE(held_at_point(*held)) << held->output();
  ASSERT_EQ(gen(34, true), 0);
  held->kill(SIGCONT);
  st = held->wait();
  EXPECT_TRUE(st.exited && st.code == 1) << held->output();
  EXPECT_NE(held->output().find("object.cto was made again while the values moved"), std::string::npos)
      << held->output();
  std::string out;
  EXPECT_EQ(livemend(&out), 0) << out;
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_TRUE(no_cto());
  expect_values(34, true, "the table made again");
  stop(ov.get());
}

// SIGINT, SIGTERM and SIGHUP, each sent while livemend stands at its
// first value move (held there): the run ends as a failed run ends, every
// remaining step run (the values moved, the tables installed), with exit
// code 1 and a line that says so; the journal is ended all the same.
TEST_F(SmallChange, ASignalEndsTheRunAsAFailedRunEnds) {
  auto ov = start(30);
  fill();
  // The change to 31, back to 30 (SHR[i][2] comes back from 0), to 31.
  const struct {
    int sig;
    int change;
  } steps[] = {{SIGINT, 31}, {SIGTERM, 30}, {SIGHUP, 31}};
  for (const auto& step : steps) {
    const int sig = step.sig;
    SCOPED_TRACE(sig);
    ASSERT_EQ(gen(step.change, true), 0);
    kxt::FaultPlan plan;
    plan.calls = "point";
    plan.prog = fs::path(KX_HELPER_LIVEMEND_STOPS).filename().string();
    plan.at = 1;
    plan.action = "stop";
    auto e = env();
    for (const std::string& x : kxt::fault_env(plan)) e.push_back(x);
    kxt::Child held({KX_HELPER_LIVEMEND_STOPS, "-ILMT", "-T60"}, e);
    ASSERT_TRUE(held_at_point(held)) << held.output();
    held.kill(sig);
    held.kill(SIGCONT);
    const kxt::ExitStatus st = held.wait();
    EXPECT_TRUE(st.exited && st.code == 1) << held.output();
    EXPECT_NE(held.output().find("livemend was stopped by"), std::string::npos) << held.output();
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_TRUE(no_cto());
    expect_values(step.change, true, "after the signal");
  }
  stop(ov.get());
}

// ---- a look that fails is no answer ------------------------------------------------

// The numbers of livemend's counted calls on the files of its ct folder
// (open, read, write, rename) in a whole run of the change 30 -> 31: the
// last write of the journal (the defaults marked given, before the first
// table is installed), and the open and first read of object.cto at the
// two checks that it was not made again (the first after the moves, the
// second after that last write).
struct CheckCalls {
  long last_write = 0;
  long open1 = 0, read1 = 0, open2 = 0, read2 = 0;
};

TEST_F(SmallChange, AnObjectTableMadeAgainOrUnreadableAtItsCheckIsNotInstalled) {
  kxt::FaultPlan plan;
  plan.calls = "open,read,write,rename";
  plan.path = app.file("ct/");
  plan.prog = fs::path(KX_HELPER_LIVEMEND_STOPS).filename().string();
  plan.log = app.file("calls.log");
  auto held_env = [&] {
    auto e = env();
    for (const std::string& x : kxt::fault_env(plan)) e.push_back(x);
    return e;
  };
  CheckCalls at;
  {
    auto ov = start(30);
    fill();
    ASSERT_EQ(gen(31, true), 0);
    kxt::Child counted({KX_HELPER_LIVEMEND_STOPS, "-ILMT", "-T60"}, held_env());
    kxt::ExitStatus st = counted.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << counted.output();
    // "<pid> <prog> <n> <family> <what>", in call order.
    const std::string object = app.file("ct/object.cto");
    bool installing = false;
    std::vector<std::pair<long, long>> object_opens;  // each open of object.cto and the read after it
    for (const std::string& line : kxt::read_fault_log(plan.log).lines) {
      char family[16] = "", what[4096] = "";
      long n = 0;
      if (sscanf(line.c_str(), "%*d %*s %ld %15s %4095s", &n, family, what) != 3) continue;
      const std::string f = family, w = what;
      if (f == "rename" && w.find("/ct/livemend.jnl") == std::string::npos) installing = true;
      if (installing) continue;
      if (f == "write") at.last_write = n;
      if (f == "open" && w == object) object_opens.emplace_back(n, 0);
      if (f == "read" && !object_opens.empty() && object_opens.back().second == 0) object_opens.back().second = n;
    }
    // The plan's open of the table and its hash come first, then the
    // two checks.
    ASSERT_GE(object_opens.size(), 4u) << kxt::read_file(plan.log);
    std::tie(at.open1, at.read1) = object_opens[object_opens.size() - 2];
    std::tie(at.open2, at.read2) = object_opens[object_opens.size() - 1];
    ASSERT_LT(at.open1, at.last_write);
    ASSERT_GT(at.open2, at.last_write) << kxt::read_file(plan.log);
    ASSERT_GT(at.read2, at.open2);
    stop(ov.get());
  }
  struct Case {
    const char* what;
    long call;
    bool remake;  // held there while object.cto is made again
    std::string says;
  } cases[] = {
      {"made again before the last journal write", at.last_write, true,
       app.file("ct/object.cto") + " was made again while the values moved"},
      {"the second check's open fails", at.open2, false, "Cannot read " + app.file("ct/object.cto") + " (Input/output error)"},
      {"the second check's read fails", at.read2, false, "Cannot read " + app.file("ct/object.cto") + " (Input/output error)"},
      {"the first check's open fails", at.open1, false, "Cannot read " + app.file("ct/object.cto") + " (Input/output error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ov = start(30);
    fill();
    ASSERT_EQ(gen(31, true), 0);
    plan.at = c.call;
    plan.action = c.remake ? "stop" : "fail";
    fs::remove(plan.log);
    kxt::Child run1({KX_HELPER_LIVEMEND_STOPS, "-ILMT", "-T60"}, held_env());
    if (c.remake) {
      ASSERT_TRUE(held_at_point(run1)) << run1.output();
      ASSERT_EQ(gen(34, true), 0);
      run1.kill(SIGCONT);
    }
    kxt::ExitStatus st = run1.wait();
    EXPECT_TRUE(st.exited && st.code == 1) << run1.output();
    EXPECT_NE(run1.output().find(c.says), std::string::npos) << run1.output();
    // Nothing installed; the journal stays for the next run.
    EXPECT_TRUE(fs::exists(app.file("ct/object.cto")));
    EXPECT_TRUE(fs::exists(app.file("ct/type.cto")));
    EXPECT_TRUE(fs::exists(journal()));
    std::string out;
    EXPECT_EQ(livemend(&out), 0) << out;
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_TRUE(no_cto());
    expect_values(c.remake ? 34 : 31, true, "the next run", true);
    stopped(ov.get());
    if (HasFailure()) break;
  }
}

// ---- every call failing, or killed ------------------------------------------------

// The change 30 -> 40 (the database grows, values move, two of them in a
// cycle, an array grows with its default, a tag turns from analog to float
// in a new segment, a new tag comes) run by livemend with its N-th call on
// the application's files failing (EIO: open, read, write, fsync, rename,
// mkdir, lock, unlink, truncate, stat, readlink; ENOSPC: write) or killed
// just before it (the calls that change a file, and the point before each
// value move: a kill before a look leaves what a kill before the next
// change does), for every N; and the same for the run that ends that
// change after a run killed before its third move. After each: the exit
// code is true (0 only with the change wholly in place), each table is its
// old or its new form, and the next normal run ends with 0, every table
// new, no journal or temporary left, every tag holding its own value or
// its default. Each loop is a test of its own, whole: its N come from
// kxt::loop_points (every N in the release tree, one for each call site in
// the sanitizer tree) over one counting run, which is its clean run too.
enum FaultKind { EIO_LOOKS, EIO_FILES, ENOSPC_WRITES, KILLED };
struct FaultCase {
  FaultKind kind;
  bool rerun;  // the faulted run ends a change cut short
};

struct EveryCall : SmallChange, ::testing::WithParamInterface<FaultCase> {
  EveryCall() { demo_tasks = false; }
  // Every file of the application's and the domain's ct folders.
  std::map<std::string, std::string> ct_files() {
    std::map<std::string, std::string> files;
    for (const char* dir : {"ct", "shared/ct"})
      for (auto& e : fs::directory_iterator(app.file(dir)))
        if (e.is_regular_file())
          files[std::string(dir) + "/" + e.path().filename().string()] = kxt::read_file(e.path().string());
    return files;
  }
  // The tables once the change is in place: each ".cto" as its ".ct".
  static std::map<std::string, std::string> changed(const std::map<std::string, std::string>& before) {
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : before) {
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cto") == 0) out[name.substr(0, name.size() - 1)] = bytes;
      else if (!out.count(name) && name.find("livemend.jnl") == std::string::npos) out[name] = bytes;
    }
    return out;
  }
  // The names whose bytes differ between two sets of files ("" when none).
  static std::string differ(const std::map<std::string, std::string>& a,
                            const std::map<std::string, std::string>& b) {
    std::string out;
    for (const auto& [name, bytes] : a)
      if (!b.count(name) || b.at(name) != bytes) out += name + " ";
    for (const auto& [name, bytes] : b)
      if (!a.count(name)) out += name + "(missing) ";
    return out;
  }
  kxt::FaultPlan plan() const {
    kxt::FaultPlan p;
    const FaultCase c = GetParam();
    // The looks apart from the other calls, so that each loop stays short.
    p.calls = c.kind == ENOSPC_WRITES ? "write"
              : c.kind == KILLED      ? "write,fsync,rename,mkdir,unlink,truncate,point"
              : c.kind == EIO_LOOKS   ? "stat,readlink"
                                      : "open,read,write,fsync,rename,mkdir,lock,unlink,truncate";
    p.err = c.kind == ENOSPC_WRITES ? "ENOSPC" : "EIO";
    p.action = c.kind == KILLED ? "kill" : "fail";
    p.path = app.path() + "/";
    p.prog = fs::path(KX_HELPER_LIVEMEND_STOPS).filename().string();
    p.log = app.file("fault.log");
    return p;
  }
  void expect_all(int change, const std::string& when, bool then_stop = false) {
    expect_values(change, true, when, then_stop);
  }
  // The values checked, then the application stopped, in one call.
  void expect_all_and_stop(int change, kxt::Child* ov) {
    expect_all(change, "the next run", true);
    stopped(ov);
  }
  kxt::ExitStatus stops_run(const std::vector<std::string>& extra, std::string* out) {
    auto e = env();
    e.insert(e.end(), extra.begin(), extra.end());
    kxt::Child c({KX_HELPER_LIVEMEND_STOPS, "-ILMT", "-T60"}, e);
    kxt::ExitStatus st = c.wait();
    *out = c.output();
    return st;
  }
  // The tables of change 30 and those of the change to 40, made once and
  // then put in place for each run.
  std::map<std::string, std::string> tables30, change40;
  void put_files(const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) kxt::write_file(app.file(name), bytes);
  }
  // The application with the change 30 -> 40 written, and (for a rerun)
  // the run that was cut short.
  std::unique_ptr<kxt::Child> prepare() {
    if (!tables30.empty()) {
      for (const char* dir : {"ct", "shared/ct"})
        for (auto& e : fs::directory_iterator(app.file(dir))) fs::remove(e.path());
      put_files(tables30);
      auto ov = start(30, false);
      fill();
      put_files(change40);
      if (GetParam().rerun) cut();
      return ov;
    }
    auto ov = start(30);
    tables30 = ct_files();
    fill();
    EXPECT_EQ(gen(40, true), 0);
    // As tabmill -O writes a change: only the tables that differ (at the
    // application level or in the domain).
    std::map<std::string, bool> same;  // table name -> unchanged everywhere
    for (const char* dir : {"ct", "shared/ct"})
      for (auto& e : fs::directory_iterator(app.file(dir))) {
        if (e.path().extension() != ".cto") continue;
        const std::string cto = e.path().string(), name = e.path().stem().string();
        const bool unchanged = kxt::read_file(cto) == kxt::read_file(cto.substr(0, cto.size() - 1));
        same[name] = same.count(name) ? same[name] && unchanged : unchanged;
      }
    for (const auto& [name, unchanged] : same)
      for (const char* dir : {"ct", "shared/ct"})
        if (unchanged) fs::remove(app.file(std::string(dir) + "/" + name + ".cto"));
    for (const auto& [name, bytes] : ct_files())
      if (!tables30.count(name) || tables30.at(name) != bytes) change40[name] = bytes;
    if (GetParam().rerun) cut();
    return ov;
  }
  // The change cut short by a kill before its third value move.
  void cut() {
    std::string out;
    kxt::ExitStatus st = stops_run({"KXLM_KILL_AT=3"}, &out);
    EXPECT_TRUE(!st.exited && st.signal == SIGKILL) << out;
    EXPECT_TRUE(fs::exists(journal()));
  }
};

TEST_P(EveryCall, TheRunAndTheNextOneEndTrue) {
  const FaultCase c = GetParam();
  kxt::FaultPlan p = plan();
  long calls = 0;
  kxt::FaultLog counted;
  std::string out;
  {
    auto ov = prepare();
    const auto want = changed(ct_files());
    fs::remove(p.log);
    kxt::ExitStatus st = stops_run(kxt::fault_env(p), &out);
    ASSERT_TRUE(st.exited && st.code == 0) << out;
    counted = kxt::read_fault_log(p.log);
    calls = counted.calls;
    EXPECT_EQ(differ(ct_files(), want), "");
    expect_all(40, "unfaulted", true);
    stopped(ov.get());
  }
  ASSERT_GT(calls, 0);
  for (long n : recorded_points(counted, 1, 1, 0, true)) {
    SCOPED_TRACE(p.calls + " " + p.err + " " + p.action + " at " + std::to_string(n) + " of " +
                 std::to_string(calls));
    auto ov = prepare();
    const auto before = ct_files();
    const auto want = changed(before);
    p.at = n;
    fs::remove(p.log);
    kxt::ExitStatus st = stops_run(kxt::fault_env(p), &out);
    if (c.kind == KILLED) {
      EXPECT_TRUE(!st.exited && st.signal == SIGKILL) << out;
    } else {
      EXPECT_TRUE(st.exited && (st.code == 0 || st.code == 1)) << out;
      // A failure names the file or folder it met, never memory.
      EXPECT_EQ(out.find("Out of memory"), std::string::npos) << out;
      if (st.exited && st.code == 1) {
        EXPECT_NE(out.find(app.path() + "/"), std::string::npos) << out;
      }
    }
    // Each table its old or its new form; only the journal and a killed
    // writer's temporary besides.
    for (const auto& [name, bytes] : ct_files()) {
      if (name.find("livemend.jnl") != std::string::npos) continue;
      auto old_form = before.find(name);
      auto new_form = want.find(name);
      EXPECT_TRUE((old_form != before.end() && old_form->second == bytes) ||
                  (new_form != want.end() && new_form->second == bytes))
          << name << "\n" << out;
    }
    if (st.exited && st.code == 0) {
      // A run that says it is done is done.
      EXPECT_EQ(differ(ct_files(), want), "") << out;
      expect_all(40, "the faulted run ended 0");
    }
    std::string next;
    kxt::ExitStatus again = stops_run({}, &next);
    EXPECT_TRUE(again.exited && again.code == 0) << out << "\n---- the next run:\n" << next;
    EXPECT_EQ(differ(ct_files(), want), "") << out << "\n---- the next run:\n" << next;
    expect_all_and_stop(40, ov.get());  // after the next run
    if (HasFailure()) break;
  }
}

// Every loop: the looks (stat, readlink) are the most calls (about 110),
// the full disk (writes) the fewest.
std::vector<FaultCase> fault_cases() {
  std::vector<FaultCase> all;
  for (bool rerun : {false, true})
    for (FaultKind kind : {EIO_LOOKS, EIO_FILES, ENOSPC_WRITES, KILLED}) all.push_back({kind, rerun});
  return all;
}

std::string fault_case_name(const ::testing::TestParamInfo<FaultCase>& info) {
  static const char* const kKinds[] = {"EioLooks", "EioFiles", "EnospcWrites", "Killed"};
  const FaultCase& c = info.param;
  return std::string(kKinds[c.kind]) + (c.rerun ? "InTheRunThatEndsACutChange" : "");
}

INSTANTIATE_TEST_SUITE_P(EachCall, EveryCall, ::testing::ValuesIn(fault_cases()), fault_case_name);

#endif  // KX_HELPER_LIVEMEND_STOPS

// A retype whose new type cannot hold a value: the kernel's move leaves the
// new tag as it is, and livemend names each such tag and element with its
// value and new type, counts them in its closing line and its log, gives
// them their defaults (not what their address held) and ends with exit code
// 1; the values that fit are carried.
TEST_F(OnlineChange, ARetypeThatCannotCarryAValueNamesAndCountsIt) {
  auto ov = start(20);
  ctl({"write", "OLDX", "1234"});
  ctl({"write", "LNG", "100000"});
  ctl({"write", "LN2", "-5"});
  ctl({"write", "FLA[0]", "3.5"});
  ctl({"write", "FLA[1]", "1e12"});
  ASSERT_EQ(gen(21, true), 0);
  std::string out;
  auto st = run({root.bin("livemend"), "-ILMT", "-T60", "-L"}, env(), &out);
  EXPECT_TRUE(st.exited && st.code == 1) << out;
  const char* named[] = {"Tag LNG: value 100000 not carried over, type ANALOG cannot hold it\n",
                         "Tag FLA[1]: value 1000000000000 not carried over, type LONGANA cannot hold it\n"};
  for (const char* line : named) EXPECT_NE(out.find(line), std::string::npos) << out;
  const std::string closing = "Values not carried over to their new type: 2\n";
  ASSERT_GE(out.size(), closing.size());
  EXPECT_EQ(out.substr(out.size() - closing.size()), closing) << out;
  EXPECT_EQ(out.find("Tag LN2"), std::string::npos) << out;
  EXPECT_EQ(out.find("Tag FLA[0]"), std::string::npos) << out;
  // The same lines in the log.
  std::string log;
  for (auto& e : fs::recursive_directory_iterator(app.path()))
    if (e.path().filename().string().rfind("on", 0) == 0 && e.path().extension() == ".log")
      log += kxt::read_file(e.path().string());
  for (const char* line : named) EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(log.find(closing), std::string::npos) << log;
  EXPECT_EQ(ctl({"read", "LNG"}), "77");
  EXPECT_EQ(ctl({"read", "LN2"}), "-5");
  EXPECT_EQ(ctl({"read", "FLA[0]"}), "3");
  EXPECT_EQ(ctl({"read", "FLA[1]"}), "0");
  stop(ov.get());
}

#endif  // KX_HELPER_OVERSEER

}  // namespace
