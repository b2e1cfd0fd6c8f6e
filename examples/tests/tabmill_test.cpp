// tabmill as a program, with real processes: sqlrun builds a configuration
// database (the sample application's, or a variation of it), tabmill writes
// its tables into the application folder, and overseer runs the domain from
// them. Up-to-date checks are observed through the files' modification
// times, which tabmill compares to the nanosecond.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ct/tests/object_id.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "testing/kxdiffer.h"
#include "testing/kxfault.h"
#include "testing/kxtest.h"

namespace fs = std::filesystem;

namespace {

const std::string kHome = KX_HOME_DIR;
const std::string kExamples = std::string(KX_SOURCE_DIR) + "/examples";

struct MillRun {
  int code;
  std::string out;  // standard output and standard error
};

// Every file under a folder with its modification time (to the nanosecond).
std::map<std::string, std::string> times(const std::string& root) {
  std::map<std::string, std::string> m;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    m[e.path().string().substr(root.size() + 1)] =
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return m;
}

// The files whose time changed (or that came or went) between two snapshots,
// table files only.
std::vector<std::string> changed(const std::map<std::string, std::string>& a,
                                 const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  auto table = [](const std::string& f) {
    return f.size() > 3 && (f.substr(f.size() - 3) == ".ct" || f.substr(f.size() - 4) == ".cto");
  };
  for (auto& [f, t] : b)
    if (table(f) && (!a.count(f) || a.at(f) != t)) out.push_back(f);
  for (auto& [f, t] : a)
    if (table(f) && !b.count(f)) out.push_back(f);
  return out;
}

class Tabmill : public ::testing::Test {
 protected:
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string app = tmp.file("app");
  std::string search = kExamples + "," + kHome;

  void SetUp() override {
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    sql_file(kExamples + "/config/sample.sql");
    // The sample's drawings and script libraries of SHARED as the build
    // made them, where their NDISP rows put them.
    fs::create_directories(app + "/shared/drw");
    for (const auto& e : fs::directory_iterator(kHome + "/../examples/drawings/shared/drw"))
      fs::copy_file(e.path(), app + "/shared/drw/" + e.path().filename().string());
  }
  void sql_file(const std::string& file) {
    kxt::Child c({KX_HELPER_SQLRUN, app, file});
    const kxt::ExitStatus st = c.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << file << c.output();
  }
  std::string sql(const std::string& text) {
    kxt::write_file(tmp.file("q.sql"), text);
    kxt::Child c({KX_HELPER_SQLRUN, app, tmp.file("q.sql")});
    const kxt::ExitStatus st = c.wait();
    EXPECT_TRUE(st.exited && st.code == 0) << text << c.output();
    return c.output();
  }
  // `program`: tabmill as users run it, or its test build, which takes
  // engine faults from KXBAS_FAIL.
  MillRun mill(const std::vector<std::string>& args, const std::string& extra_env = "",
               const char* program = KX_HELPER_TABMILL, const std::vector<std::string>& more_env = {}) {
    std::vector<std::string> argv = {program, "-A" + app};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"KXHOME=" + kHome, "KXPATH=" + search, "KXAPP=" + app};
    if (!extra_env.empty()) env.push_back(extra_env);
    env.insert(env.end(), more_env.begin(), more_env.end());
    kxt::Child c(argv, env, kxt::Session::kTest, kxt::Stderr::kMerged);
    const kxt::ExitStatus st = c.wait();
    EXPECT_TRUE(st.exited) << c.output();
    return {st.exited ? st.code : -1, c.output()};
  }
  std::string file(const std::string& rel) { return kxt::read_file(app + "/" + rel); }
};

// The tag id of a name (and element) in ct/object.ct.
uint32_t object_id(const std::string& app, const std::string& name, int element = 0) {
  return ct_expect_tag(app, name, element);
}

uint32_t u32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

// The records of a table (the first one by default) of a table file.
std::vector<std::string> records(const std::string& dir, const std::string& name, uint32_t table = 0) {
  CtFile ct{};
  std::vector<std::string> out;
  if (ct_open(&ct, dir.c_str(), name.c_str()) != CT_OK) return out;
  if (ct_select_table(&ct, table) == CT_OK) {
    std::string rec(ct.entry.record_size, '\0');
    for (uint32_t i = 0; i < ct.entry.record_count; ++i)
      if (ct_read_record(&ct, rec.data(), i) == CT_OK) out.push_back(rec);
  }
  ct_close(&ct);
  return out;
}

TEST_F(Tabmill, SampleTablesRunTheDomainAndASecondRunWritesNothing) {
  MillRun r = mill({"-Gi"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "");
  for (const char* f : {"ct/domain.ct", "ct/type.ct", "ct/object.ct", "shared/ct/sys.ct",
                        "shared/ct/global.ct", "shared/ct/points.ct", "shared/ct/defval.ct",
                        "ct/sys.ct", "ct/global.ct", "ct/points.ct"})
    EXPECT_FALSE(file(f).empty()) << f;
  // Every tag id of the task and global tables is the object table's.
  const std::vector<std::string> sys = records(app + "/shared/ct", "sys.ct");
  ASSERT_EQ(sys.size(), 4u);
  const char* const slots[] = {"TASK_CMD", "TASK_STATUS", "TASK_MSG", "TASK_TEXT", "TASK_NAME",
                               "TASK_DESC"};
  for (int k = 0; k < 4; ++k)
    for (int s = 0; s < 6; ++s)
      EXPECT_EQ(u32(sys[k], 120 + 4 * s), object_id(app, slots[s], k)) << k << " " << slots[s];
  const std::map<uint32_t, std::pair<std::string, int>> globals = {
      {1, {"SH_CMD", 0}},     {2, {"SH_ARG", 0}},     {3, {"SH_TEXT", 0}},  {4, {"SH_RESTART", 0}},
      {5, {"SH_SHUTDOWN", 0}}, {50, {"SH_ENV", 0}},   {51, {"SH_ENV", 1}},  {52, {"SH_ENV", 2}},
      {53, {"SH_ENV", 3}},    {54, {"SH_ENV", 4}}};
  const std::vector<std::string> glob = records(app + "/shared/ct", "global.ct");
  ASSERT_EQ(glob.size(), globals.size());
  for (const std::string& g : glob) {
    const auto& [name, element] = globals.at(u32(g, 0));
    EXPECT_EQ(u32(g, 4), object_id(app, name, element)) << name;
  }
  // A second run finds everything up to date.
  const auto before = times(app);
  r = mill({"-Gi"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(changed(before, times(app)), std::vector<std::string>{});

  // overseer starts the domain from these tables; the pump counts. tovren
  // stays off: its procedure program is built only by the test below, and
  // without it tovren would end at once, a failed start.
  kxt::set_app_env(kHome, app, "SAMPLE", "SHARED", "op");
  kxt::Child m({KX_HELPER_OVERSEER, "-A" + app, "-C-Rtovren"});
  ASSERT_TRUE(m.wait_line("System monitoring started")) << m.output();
  auto read = [&](const std::string& tag) {
    kxt::Child c({KX_HELPER_KXCTL, "read", tag});
    c.wait();
    return c.output();
  };
  const std::string first = read("PUMP_COUNT");
  EXPECT_TRUE(kxt::wait_until([&] { return read("PUMP_COUNT") != first; })) << first;
  // The running application refuses a plain run, takes -O (a .cto beside
  // each table, .ct kept by NO_ONLINE_EXT) and -F.
  r = mill({});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("is running"), std::string::npos) << r.out;
  {
    // A run that cannot read its own start time (its first look at /proc
    // fails) is refused the look at the running databases: it cannot tell
    // that the application runs, and writes nothing.
    const kxt::FaultPlan plan = kxt::first_proc_look_fails("tabmill", tmp.file("look.log"));
    const auto before_look = times(app);
    r = mill({}, "", KX_HELPER_TABMILL, kxt::fault_env(plan));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("cannot tell whether the application " + app + " is running"), std::string::npos) << r.out;
    EXPECT_EQ(changed(before_look, times(app)), std::vector<std::string>{});
    EXPECT_EQ(kxt::read_fault_log(plan.log).faults, 1);
  }
  fs::create_directories(tmp.file("root/tabmill"));
  kxt::write_file(tmp.file("root/tabmill/keep.tmg"),
                  "NO_ONLINE_EXT TABLE 0, \"KEEP\", 0, 0 RECORD \"DOMAIN\" FIELD \"DMNNAME\", S, 16\n");
  search = tmp.file("root") + "," + search;
  r = mill({"-O", "sys", "keep"});
  EXPECT_EQ(r.code, 0) << r.out;
  // Nothing changed: the on-line table equals the active one, so no .cto.
  EXPECT_FALSE(file("shared/ct/sys.ct").empty());
  EXPECT_TRUE(file("shared/ct/sys.cto").empty());
  EXPECT_FALSE(file("ct/keep.ct").empty());
  EXPECT_TRUE(file("ct/keep.cto").empty());
  r = mill({"-F"});
  EXPECT_EQ(r.code, 0) << r.out;
  {
    kxt::Child c({KX_HELPER_KXCTL, "write", "SH_SHUTDOWN", "1"});
    c.wait();
  }
  const kxt::ExitStatus st = m.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m.output();
  r = mill({"-O"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("not running"), std::string::npos) << r.out;
  EXPECT_TRUE(shm.leftovers().empty());
}

// The sample's math-and-logic road: tabmill writes both pelda.ct files with
// the object table's tag ids, logicloom and logickiln build the procedure
// mix, and overseer's task tovren starts it; its outputs follow its inputs.
TEST_F(Tabmill, SampleProcedureRunsAsATask) {
  MillRun r = mill({"-Gi"});
  ASSERT_EQ(r.code, 0) << r.out;
  const std::vector<std::string> tags = records(app + "/ct", "pelda.ct");
  ASSERT_FALSE(tags.empty());
  for (const std::string& t : tags) {
    ASSERT_EQ(t.size(), 74u);
    const std::string name = t.c_str() + 4;
    EXPECT_EQ(u32(t, 0), object_id(app, name)) << name;
    if (name == "TEMP") {
      EXPECT_STREQ(t.c_str() + 54, "4");
      EXPECT_EQ(t[72] | t[73] << 8, 2);  // floating
    }
  }
  const std::vector<std::string> sources = records(app + "/shared/ct", "pelda.ct", 0);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_STREQ(sources[0].c_str(), "MIX");
  EXPECT_EQ(sources[0][18], 1);
  const std::vector<std::string> procs = records(app + "/shared/ct", "pelda.ct", 1);
  ASSERT_EQ(procs.size(), 1u);
  ASSERT_EQ(procs[0].size(), 26u);
  EXPECT_EQ(procs[0][0] | procs[0][1], 0);  // slot marker
  EXPECT_EQ(u32(procs[0], 2), object_id(app, "MIX_GO"));
  EXPECT_EQ(procs[0][6], 1);  // run by the task
  EXPECT_STREQ(procs[0].c_str() + 8, "mix");
  const auto before = times(app);
  ASSERT_EQ(mill({"-Gi"}).code, 0);
  EXPECT_EQ(times(app).at("ct/pelda.ct"), before.at("ct/pelda.ct"));
  EXPECT_EQ(times(app).at("shared/ct/pelda.ct"), before.at("shared/ct/pelda.ct"));

  kxt::set_app_env(kHome, app, "SAMPLE", "SHARED", "op");
  fs::create_directories(app + "/shared/procs");
  fs::copy_file(kExamples + "/shared/procs/mix.prg", app + "/shared/procs/mix.prg");
  for (std::vector<std::string> argv : {std::vector<std::string>{KX_HELPER_LOGICLOOM},
                                        std::vector<std::string>{KX_HELPER_LOGICKILN, "-NSHARED"}}) {
    kxt::Child c(argv);
    const kxt::ExitStatus st = c.wait(kxt::kCompileGuard);
    ASSERT_TRUE(st.exited && st.code == 0) << argv[0] << c.output();
  }
  kxt::Child m({KX_HELPER_OVERSEER, "-A" + app});
  ASSERT_TRUE(m.wait_line("System monitoring started")) << m.output();
  auto ctl = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KX_HELPER_KXCTL};
    argv.insert(argv.end(), args.begin(), args.end());
    kxt::Child c(argv);
    const kxt::ExitStatus st = c.wait();
    return st.exited ? st.code : -1;
  };
  // The launcher shows status 1 while it waits and copies; the run copy
  // shows its running text.
  ASSERT_EQ(ctl({"wait", "TASK_MSG[3]", "Compiled Math and Logic running", "60"}), 0) << m.output();
  EXPECT_EQ(ctl({"wait", "TASK_STATUS[3]", "1", "60"}), 0);
  // The task runs the run copy, which has the execute bit and the built
  // program's time.
  std::string built = app + "/shared/tovren/cshared.exe", run;
  for (auto& e : fs::directory_iterator(app + "/shared/tovren"))
    if (strcasecmp(e.path().filename().c_str(), "cshared1.exe") == 0) run = e.path();
  ASSERT_NE(run, "");
  struct stat bs, rs;
  ASSERT_EQ(stat(built.c_str(), &bs), 0);
  ASSERT_EQ(stat(run.c_str(), &rs), 0);
  EXPECT_EQ(rs.st_mode & 0777, 0755u);
  EXPECT_EQ(rs.st_mtim.tv_sec, bs.st_mtim.tv_sec);
  EXPECT_EQ(rs.st_mtim.tv_nsec, bs.st_mtim.tv_nsec);
  // Processes running the run copy (an ended one not yet collected aside).
  auto running = [&] {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(e.path() / "exe", ec) != fs::path(run)) continue;
      const std::string st = kxt::read_file(e.path().string() + "/stat");
      const size_t rp = st.rfind(')');
      n += rp != std::string::npos && st.compare(rp + 2, 1, "Z") != 0;
    }
    return n;
  };
  EXPECT_EQ(running(), 1);
  struct Step {
    const char *temp, *go, *out, *hot;
  } steps[] = {{"80.5", "1", "92", "1"}, {"30.25", "0", "42", "0"}, {"-3", "1", "9", "0"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.temp);
    for (const auto& [tag, value] : std::vector<std::pair<std::string, std::string>>{
             {"TEMP[2]", s.temp}, {"MIX_SEL", "2"}, {"MIX_LIMIT", "50"}, {"MIX_GO", s.go}})
      ASSERT_EQ(ctl({"write", tag, value}), 0) << tag;
    EXPECT_EQ(ctl({"wait", "MIX_OUT", s.out, "60"}), 0);
    EXPECT_EQ(ctl({"wait", "MIX_HOT", s.hot, "60"}), 0);
  }
  ASSERT_EQ(ctl({"write", "SH_SHUTDOWN", "1"}), 0);
  const kxt::ExitStatus st = m.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m.output();
  EXPECT_TRUE(kxt::wait_until([&] { return running() == 0; }));
  EXPECT_TRUE(shm.leftovers().empty());
}

// The sample's PLC network: tabmill writes ct/netdtl.ct, nodeforge (over
// the stand-in DTL library) the port, station and block-read files, whose
// tag ids are the object table's; a second run touches nothing.
TEST_F(Tabmill, SampleNetworkGivesDeviceDefinitionFiles) {
  ASSERT_EQ(mill({"-Gi"}).code, 0);
  auto forge = [&] {
    kxt::Child c({KX_HELPER_NODEFORGE},
                 {"KXHOME=" + kHome, "KXAPP=" + app, "KXDTL_LOG=" + tmp.file("dtl.log")});
    const kxt::ExitStatus st = c.wait();
    EXPECT_TRUE(st.exited && st.code == 0) << c.output();
  };
  forge();
  const auto first = times(app + "/dct");
  std::vector<std::string> names;
  for (const auto& [name, when] : first) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"lntl.dct", "pntl.dct", "rntlR001.dct"}));
  const std::string r = file("dct/rntlR001.dct");
  ASSERT_GE(r.size(), 86u);
  EXPECT_EQ(u32(r, 14), object_id(app, "NET_POLL"));  // the block's trigger
  const size_t tag_bytes = static_cast<uint8_t>(r[80]) | static_cast<uint8_t>(r[81]) << 8;
  ASSERT_EQ(tag_bytes, 12u);
  std::vector<uint32_t> ids;
  for (size_t at = 86; at < 86 + tag_bytes; at += 4) ids.push_back(u32(r, at));
  std::sort(ids.begin(), ids.end());
  std::vector<uint32_t> want = {object_id(app, "LEVEL"), object_id(app, "MIX_LIMIT"),
                                object_id(app, "MIX_HOT")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  forge();
  EXPECT_EQ(times(app + "/dct"), first);
}

TEST_F(Tabmill, ChangedSourcesRebuildExactlyTheirTables) {
  ASSERT_EQ(mill({"-Gi"}).code, 0);
  const std::string sys = file("shared/ct/sys.ct");
  const std::string glob = file("shared/ct/global.ct");
  const std::string points = file("shared/ct/points.ct");
  auto before = times(app);
  sql("UPDATE SYS SET SYSDESCR = 'the feed pump' WHERE SYSSEQ = '01';\n");
  MillRun r = mill({"-Gi"});
  ASSERT_EQ(r.code, 0) << r.out;
  auto after = times(app);
  // type.ct is made again but comes out the same (no tag got an address):
  // it is left as it stands.
  EXPECT_EQ(changed(before, after), (std::vector<std::string>{"ct/sys.ct", "shared/ct/sys.ct"}));
  // -D checks that one line only.
  sql("UPDATE SYS SET SYSDESCR = 'the outlet' WHERE SYSSEQ = '02';\n"
      "UPDATE GLOBAL SET GLBTAG = 'SH_ARG' WHERE GLBNUMBER = '1';\n");
  before = after;
  r = mill({"-Dsys.ct"});
  ASSERT_EQ(r.code, 0) << r.out;
  after = times(app);
  EXPECT_EQ(changed(before, after), (std::vector<std::string>{"ct/sys.ct", "shared/ct/sys.ct"}));
  sql("UPDATE GLOBAL SET GLBTAG = 'SH_CMD' WHERE GLBNUMBER = '1';\n");
  // -R makes every table file again (not the object tables: OBJECT did not
  // change); those that come out the same are left as they stand, one
  // damaged by hand is written whole again.
  const std::string domain = file("ct/domain.ct");
  kxt::write_file(app + "/ct/domain.ct", "damaged");
  before = times(app);
  r = mill({"-R", "-Gi"});
  ASSERT_EQ(r.code, 0) << r.out;
  std::vector<std::string> all = changed(before, times(app));
  EXPECT_EQ(all, (std::vector<std::string>{"ct/domain.ct", "ct/global.ct"}));
  EXPECT_EQ(file("ct/domain.ct"), domain);
  // -C clears the addresses and writes nothing; -C -R gives the same ones.
  before = times(app);
  r = mill({"-C"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(changed(before, times(app)), std::vector<std::string>{});
  EXPECT_NE(sql("SELECT TAGNAME FROM OBJECT WHERE TAGSEGMENT = ' ';\n").find("PUMP_COUNT"),
            std::string::npos);
  r = mill({"-C", "-R", "-Gi"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(file("shared/ct/points.ct"), points);
  EXPECT_EQ(file("shared/ct/global.ct"), glob);
  EXPECT_NE(file("shared/ct/sys.ct"), sys);  // the two descriptions changed
  EXPECT_EQ(file("shared/ct/sys.ct").size(), sys.size());
}

TEST_F(Tabmill, OptionsThatExcludeEachOtherAndOneEntryPerName) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"-C", "-O"}, {"-C", "-F"}, {"-F", "-O"}, {"-F", "-R"}, {"-O", "-R"}};
  const auto before = times(app);
  for (const auto& [a, b] : pairs) {
    for (const auto& args : {std::vector<std::string>{a, b}, std::vector<std::string>{b, a}}) {
      MillRun r = mill(args);
      EXPECT_EQ(r.code, 1) << args[0] << args[1];
      EXPECT_NE(r.out.find("exclude each other"), std::string::npos) << args[0] << args[1] << r.out;
    }
  }
  MillRun r = mill({"-Qx"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("unknown option: -Qx"), std::string::npos) << r.out;
  EXPECT_EQ(times(app), before);
  // SYS and sys are one entry of the build list: one table file written.
  r = mill({"-V1", "SYS", "sys"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "SYS\nSYS: 4 records\n");
  EXPECT_EQ(records(app + "/shared/ct", "sys.ct").size(), 4u);
  EXPECT_TRUE(file("ct/object.ct").empty());
}

// The dependency list's own rules: comment lines, a line without ':' (named
// on standard error and skipped), a '#' word that ends a line's sources, a
// source table without a data file, and equal times counting as out of date.
TEST_F(Tabmill, DependencyListRules) {
  ASSERT_EQ(mill({"-Gi"}).code, 0);
  fs::create_directories(tmp.file("root/tabmill"));
  kxt::write_file(tmp.file("root/tabmill/ctlist"),
                  "* comment\n# sys : SYS\nno colon here\nsys : NOSUCH # SYS\n"
                  "domain:DOMAIN\nglobal : GLOBAL\n");
  search = tmp.file("root") + "," + search;
  sql("UPDATE SYS SET SYSDESCR = 'changed' WHERE SYSSEQ = '01';\n");
  // ct/domain.ct gets exactly the time of DOMAIN's data file.
  struct stat data;
  ASSERT_EQ(stat((app + "/DOMAIN.cdb").c_str(), &data), 0);
  const timespec same[2] = {data.st_atim, data.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (app + "/ct/domain.ct").c_str(), same, 0), 0);
  const auto before = times(app);
  MillRun r = mill({"-Gi"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("no colon here"), std::string::npos) << r.out;
  EXPECT_EQ(changed(before, times(app)), (std::vector<std::string>{"ct/domain.ct"}));
}

// A table whose name is longer than its data file's (POINTLIST is stored as
// POINTLIS.cdb) is found through the catalogue, so its table file follows it.
TEST_F(Tabmill, SourcesAreFoundThroughTheCatalogue) {
  fs::create_directories(tmp.file("root/tabmill"));
  kxt::write_file(tmp.file("root/tabmill/ctlist"), "domain : DOMAIN\nplist : POINTLIST\n");
  kxt::write_file(tmp.file("root/tabmill/plist.tmg"),
                  "TABLE 0, \"PL\", 0, 0 RECORD \"POINTLIST\" FIELD \"PNAME\", S, 8\n");
  search = tmp.file("root") + "," + search;
  sql("CREATE TABLE POINTLIST (PNAME CHAR(8));\nINSERT INTO POINTLIST VALUES ('A');\n");
  ASSERT_EQ(mill({"-Gi"}).code, 0);
  const auto before = times(app);
  ASSERT_EQ(before.count("ct/plist.ct"), 1u);
  sql("INSERT INTO POINTLIST VALUES ('B');\n");
  ASSERT_EQ(mill({"-Gi"}).code, 0);
  EXPECT_EQ(records(app + "/ct", "plist.ct").size(), 2u);
  EXPECT_NE(times(app).at("ct/plist.ct"), before.at("ct/plist.ct"));
}

// A listed drawing that cannot be read is reported and the run goes on:
// the tables are written, the drawing folder is left as it was. The
// clean-up of a full run removes run-time copies whose source is gone; a
// run that names a table file does no clean-up.
TEST_F(Tabmill, UnreadableDrawingsAreReportedAndTheRunGoesOn) {
  ASSERT_EQ(mill({"-Gi"}).code, 0);
  sql("INSERT INTO NDISP VALUES ('MAIN', 'Plant.g', '1');\n");
  struct Case {
    std::vector<std::string> args;
    const char* drawing;
  };
  const std::vector<Case> cases = {{{}, "plant.g"}, {{"-R"}, "plant.g"}, {{"x.g"}, "x.g"}};
  for (const Case& c : cases) {
    MillRun r = mill(c.args);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(c.drawing), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(app + "/main/drw/plant.go"));
  }
  // A drawing library row ("gp") is not a drawing.
  sql("DELETE FROM NDISP;\nINSERT INTO NDISP VALUES ('MAIN', 'lib.gp', '1');\n");
  MillRun r = mill({});
  EXPECT_EQ(r.code, 0) << r.out;
  fs::create_directories(app + "/shared/drw/sub");
  kxt::write_file(app + "/shared/drw/sub/old.go", "x");
  r = mill({"sys"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(fs::exists(app + "/shared/drw/sub/old.go"));
  r = mill({});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(fs::exists(app + "/shared/drw/sub/old.go"));
  // A script engine that cannot start ends the run before any table file.
  sql("UPDATE SYS SET SYSDESCR = 'changed' WHERE SYSSEQ = '01';\n");
  const std::string sys = file("ct/sys.ct");
  ASSERT_FALSE(sys.empty());
  r = mill({}, "KXBAS_FAIL=create", KX_HELPER_TABMILL_FAILPOINTS);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("The script engine cannot be started"), std::string::npos) << r.out;
  EXPECT_EQ(file("ct/sys.ct"), sys);
}

// A drawing listed in NDISP that is not there is named as missing and the
// run ends 0; a listed file that is no drawing is named as such, left as it
// was, and the run ends 1.
TEST_F(Tabmill, AMissingDrawingAndAFileThatIsNoDrawingAreToldApart) {
  ASSERT_EQ(mill({"-Gi"}).code, 0);
  sql("INSERT INTO NDISP VALUES ('MAIN', 'panel.g', '1');\n");
  const struct {
    const char* content;  // nullptr: no file
    int code;
    const char* said;
  } cases[] = {{nullptr, 0, "/main/drw/panel.g, listed in NDISP, is not there: nothing is done for it"},
               {"not a drawing\n", 1, "/main/drw/panel.g is no drawing this system reads"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string drawing = app + "/main/drw/panel.g";
    fs::create_directories(app + "/main/drw");
    fs::remove(drawing);
    if (c.content) kxt::write_file(drawing, c.content);
    const MillRun r = mill({"-R"});
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cannot be read or written"), std::string::npos) << r.out;
    if (c.content) {
      EXPECT_EQ(kxt::read_file(drawing), c.content);
    }
  }
}

// A full disk as a table file is written: a first run counts its calls
// and finds the temporary of the file; the same first run, in a fresh
// application, then fails every write and open under the application's
// table folder with ENOSPC from that file's first write (ct/domain.ct) or
// from the temporary's open (ct/tagcheck.sum, the run's last file) on.
// The run fails (exit 1) and names the file, what failed in words and the
// system's reason, never a bare code of the table file library; the
// application folder, which has capitals, as it was given.
TEST_F(Tabmill, AFullDiskIsNamedInWords) {
  const struct {
    const char* temp;  // the temporary's name begins so
    long after;        // calls after its open that still go through
    const char* said;  // after the application folder
  } cases[] = {
      {"/ct/.domain.ct.", 1, "/ct/domain.ct cannot be flushed to disk and closed: No space left on device"},
      {"/ct/.tagcheck.sum.", 0, "/ct/tagcheck.sum (No space left on device) is not written: it is left as it was"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.temp);
    fs::remove_all(app);
    app = tmp.file("PlantApp");
    fs::remove_all(app);
    ASSERT_NO_FATAL_FAILURE(SetUp());
    kxt::FaultPlan plan;
    plan.calls = "open,write";
    plan.path = app + "/ct/";
    plan.prog = "tabmill";
    plan.err = "ENOSPC";
    plan.log = tmp.file("fault.log");
    fs::remove(plan.log);
    ASSERT_EQ(mill({}, "", KX_HELPER_TABMILL, kxt::fault_env(plan)).code, 0);
    for (const std::string& l : kxt::read_fault_log(plan.log).lines)
      if (plan.at == 0 && l.find(" open " + app + c.temp) != std::string::npos)
        plan.at = std::stol(l.substr(l.find(" tabmill ") + 9)) + c.after;
    ASSERT_GT(plan.at, 0);
    fs::remove(plan.log);
    fs::remove_all(app);
    ASSERT_NO_FATAL_FAILURE(SetUp());
    plan.times = 0;
    const MillRun r = mill({}, "", KX_HELPER_TABMILL, kxt::fault_env(plan));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_GE(kxt::read_fault_log(plan.log).faults, 1);
    EXPECT_NE(r.out.find(app + c.said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" -- "), std::string::npos) << r.out;
  }
}

// GENDEF: a failure keeps the old object tables byte for byte and ends
// tabmill with exit code 1; a domain named outside the folder is dropped.
TEST_F(Tabmill, ObjectTableFailuresKeepTheOldFiles) {
  ASSERT_EQ(mill({"-Gi"}).code, 0);
  const std::string object = file("ct/object.ct");
  const std::string defval = file("shared/ct/defval.ct");
  ASSERT_FALSE(object.empty());
  struct Case {
    const char* what;
    std::string sql;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a missing column",
       "DROP TABLE OBJECT;\n"
       "CREATE TABLE OBJECT (TAGNAME CHAR(32), TAGDOMAIN CHAR(16), TAGTYPE CHAR(8), TAGSEGMENT CHAR(9), "
       "TAGOFFSET CHAR(9));\nCREATE INDEX OBJNAME ON OBJECT (TAGNAME);\n"
       "INSERT INTO OBJECT VALUES ('A', 'SHARED', 'ANALOG', '1', '1');\n",
       "table OBJECT has no column TAGDIMEN"},
      {"two rows of one name",
       "DROP TABLE OBJECT;\n"
       "CREATE TABLE OBJECT (TAGNAME CHAR(32), TAGDOMAIN CHAR(16), TAGTYPE CHAR(8), TAGDESCR CHAR(80), "
       "TAGDEFAULT CHAR(80), TAGSEGMENT CHAR(9), TAGOFFSET CHAR(9), TAGDIMEN CHAR(19), "
       "TAGMSGLEN CHAR(5), TAGPERWHEN CHAR(8), TAGCHGBITS CHAR(3), TAGFLAGS CHAR(4));\n"
       "CREATE INDEX OBJNAME ON OBJECT (TAGNAME);\n"
       "INSERT INTO OBJECT (TAGNAME, TAGDOMAIN, TAGTYPE, TAGSEGMENT, TAGOFFSET, TAGDEFAULT) "
       "VALUES ('A', 'SHARED', 'ANALOG', '1', '1', '5');\n"
       "INSERT INTO OBJECT (TAGNAME, TAGDOMAIN, TAGTYPE, TAGSEGMENT, TAGOFFSET, TAGDEFAULT) "
       "VALUES ('A', 'SHARED', 'ANALOG', '1', '2', '6');\n",
       "ascending name order at A"},
  };
  for (const Case& c : cases) {
    sql(c.sql);
    const auto before = times(app);
    MillRun r = mill({"-Gi", "object"});
    EXPECT_EQ(r.code, 1) << c.what << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.what << r.out;
    EXPECT_EQ(file("ct/object.ct"), object) << c.what;
    EXPECT_EQ(file("shared/ct/defval.ct"), defval) << c.what;
    EXPECT_EQ(changed(before, times(app)), std::vector<std::string>{}) << c.what;
    EXPECT_TRUE(fs::is_empty(app + "/ct") == false);
    for (auto& e : fs::recursive_directory_iterator(app))
      EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
  // A domain name that leads outside the folder: warned, no file for it.
  sql("INSERT INTO DOMAIN VALUES ('..', ' ', 'outside', '1');\n"
      "DELETE FROM OBJECT;\nINSERT INTO OBJECT (TAGNAME, TAGDOMAIN, TAGTYPE, TAGSEGMENT, TAGOFFSET, "
      "TAGDEFAULT) VALUES ('B', '..', 'ANALOG', '1', '1', '5');\n");
  // Only the object tables: the task and global tables would name tags that
  // are gone now, which fails their files.
  MillRun r = mill({"-Gi", "object"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("leads outside"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(tmp.file("ct/defval.ct")));
  EXPECT_FALSE(fs::exists(tmp.file("ct")));
  EXPECT_EQ(records(app + "/ct", "object.ct").size(), 1u);
}

}  // namespace

// Every file under a folder with its content, for "every file as before".
std::map<std::string, std::string> contents(const std::string& root) {
  std::map<std::string, std::string> m;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) m[e.path().string().substr(root.size() + 1)] = kxt::read_file(e.path().string());
  return m;
}

using kxt::differing;

namespace {

}  // namespace

// Two names that differ only in case, in each table whose names the
// run-time compares without case or that map to one folder or file (a
// domain's folder and a procedure source's file are the name in lower
// case; the kernel finds a task by its name without case): the run is
// refused by the two names before anything is written. Tags, which every
// part compares with case, may differ only in case.
TEST_F(Tabmill, NamesThatDifferOnlyInCaseAreRefusedByName) {
  struct Case {
    const char* rows;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO DOMAIN VALUES ('Shared', ' ', 'twin', '1');",
       "domains SHARED and Shared of DOMAIN differ only in case: they would share one folder and table files"},
      {"INSERT INTO SYS VALUES ('SHARED', '09', 'R', 'Valve', 'twin', 'TASK_CMD[2]', 'TASK_STATUS[2]', "
       "'TASK_MSG[2]', 'TASK_TEXT[2]', 'TASK_NAME[2]', 'TASK_DESC[2]', '2', '0', 'bin/demotask', ' ', ' ', "
       "'-n valve');",
       "tasks Valve and valve of SYS differ only in case: they would share one task record of their domain"},
      {"INSERT INTO MLSOURCE VALUES ('SHARED', 'mix', '1');",
       "procedure sources MIX and mix of MLSOURCE differ only in case: they would share one source file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    // A fresh application for each case.
    fs::remove_all(app);
    SetUp();
    ASSERT_EQ(mill({"-Gi"}).code, 0);
    sql(std::string(c.rows) + "\n");
    const auto with_row = contents(app);
    MillRun r = mill({"-Gi"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("names that differ only in case; nothing is generated"), std::string::npos) << r.out;
    EXPECT_EQ(differing(contents(app), with_row), "") << r.out;
  }
  // Two tags that differ only in case are two tags, each with storage of
  // its own.
  fs::remove_all(app);
  SetUp();
  sql("INSERT INTO OBJECT VALUES ('valve_count', 'SHARED', 'LONGANA', 'twin', ' ', ' ', ' ', ' ', ' ', ' ', ' ', "
      "' ');\n");
  MillRun r = mill({"-Gi"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(object_id(app, "VALVE_COUNT"), object_id(app, "valve_count"));
}

// The application folder at tabmill's limit (235 characters) with domains
// of 1, 9 and 15 characters, each with a drawing: every drawing gets its
// run-time copies. A drawing that is there but cannot be written fails the
// run, which names it.
TEST_F(Tabmill, DrawingsOfTheDeepestFolderAreWrittenOrTheRunFails) {
  // Components of 100 characters, then one of the rest (at least one
  // character, whatever the length of the temporary folder's path).
  std::string deep = tmp.path();
  while (deep.size() + 101 + 2 <= 235) deep += "/" + std::string(100, 'd');
  deep += "/" + std::string(235 - deep.size() - 1, 'x');
  ASSERT_EQ(deep.size(), 235u);
  fs::remove_all(app);
  fs::create_directories(fs::path(deep).parent_path());
  app = deep;
  SetUp();
  const std::vector<std::string> domains = {"A", "D23456789", "D23456789ABCDEF"};
  std::string rows;
  for (const std::string& d : domains) {
    rows += "INSERT INTO DOMAIN VALUES ('" + d + "', 'SHARED', 'deep', '1');\n";
    rows += "INSERT INTO NDISP VALUES ('" + d + "', 'valve.g', '1');\n";
    std::string lower = d;
    for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    fs::create_directories(app + "/" + lower + "/drw");
    for (const char* ext : {"g", "gc", "gs"})
      fs::copy_file(app + "/shared/drw/tank." + ext, app + "/" + lower + "/drw/valve." + ext);
  }
  sql(rows);
  MillRun r = mill({"-Gi", "-R"});
  EXPECT_EQ(r.code, 0) << r.out;
  for (const char* d : {"a", "d23456789", "d23456789abcdef"}) {
    EXPECT_TRUE(fs::exists(app + "/" + d + "/drw/valve.go")) << d << "\n" << r.out;
  }
  // A drawing folder this run cannot write in: the drawing is named and the
  // run exits with 1.
  if (geteuid() != 0) {
    chmod((app + "/a/drw").c_str(), 0555);
    r = mill({"-Gi", "-R"});
    chmod((app + "/a/drw").c_str(), 0755);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("valve.g"), std::string::npos) << r.out;
  }
}

// Copies a user keeps beside the table files, named like temporary files,
// stay through every run; a killed run's own temporary file does not.
TEST_F(Tabmill, TheStartUpSweepKeepsUserFiles) {
  ASSERT_EQ(mill({"-Gi"}).code, 0);
  const std::vector<std::string> users = {"ct/.object.ct.20261217", "ct/.sys.ct.original",
                                          "ct/.points.ct.backup01", "ct/.type.cto.Saturday",
                                          "shared/ct/.defval.ct.mondaybk"};
  for (const std::string& u : users) kxt::write_file(app + "/" + u, "a user's copy");
  MillRun r = mill({"-Gi", "-R"});
  EXPECT_EQ(r.code, 0) << r.out;
  for (const std::string& u : users) EXPECT_EQ(file(u), "a user's copy") << u;
}

// A run of tabmill over the sample application with its Nth call of the
// file system under the application folder failing (open, write, fsync,
// rename, lock, mkdir; the shared fault injector), for every N of the run
// (L, the calls of the run). Every such run fails (a
// call the run relied on did not do its part: a look that failed is no
// answer either) and leaves every file of the application as it found it,
// byte for byte: the table files, the drawings' run-time copies, the
// record of what the last run checked, and the configuration database with
// the tag addresses and the open flags it wrote. No temporary file is
// left, and the next normal run writes what an unfaulted run writes.
// Both the first run, over the sample as sqlrun built it (L about 710),
// and a later run, after a tag was added to an application whose tables
// are all written (L about 450: there the files it replaces, the copies it
// removes and the times it stamps are put back), are tried at every N.
// The loops run in parts (N = part + 1, part + 1 + step, ...), each a test
// of its own, so that ctest spreads them over the CPUs; the release tree
// takes every N, the sanitizer tree one N for each call site of the run
// (kxt::loop_points).
//
// The same loops over the run's stdio reads (the injector's sread family:
// fread, fgets, fgetc, getline failing with EIO) of every file under the
// test's folder: the dependency list, the table scripts and key files (a
// copy of the search root's tabmill/ and key/ folders there, found first),
// and the application's own files (the record of the last check, the
// object table read back). A failed read is never taken for the end of a
// file: the run fails and leaves every file as it found it, or (a table
// file read back only to be made anew) writes what a clean run writes.
// The first run reads about 130 times, a later one about 150 (the scripts
// are read a block at a time): the release tree takes every N. The next
// run is made after a faulted run that ended 0 or left a file's time
// changed; after one that left every file's bytes and time as found it
// would repeat the counting run.
class TabmillFaults : public Tabmill, public ::testing::WithParamInterface<int> {
 protected:
  // `kill`: the run is killed just before its Nth call instead; the next
  // normal run then takes away what it left and writes what an unkilled
  // run writes. `alone`: the part is the whole loop (kxt::loop_points).
  // A copy of the scripts in the test's folder, ahead of the search root
  // (the installation's own, then the sample's over them, as the search
  // finds them): its folder.
  std::string copy_scripts() {
    const std::string scripts = tmp.file("search");
    fs::create_directories(scripts + "/tabmill");
    for (const std::string& from : {kHome + "/tabmill", kExamples + "/tabmill"})
      fs::copy(from, scripts + "/tabmill", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::copy(kHome + "/key", scripts + "/key", fs::copy_options::recursive);
    search = scripts + "," + search;
    return scripts;
  }
  // `reads`: the Nth stdio read fails instead (see above).
  void fault_loop(bool later_run, long first, long step, bool alone = false, bool kill = false,
                  bool reads = false) {
    if (reads) copy_scripts();
    const std::string pristine = tmp.file("pristine");
    auto run = [&](const std::vector<std::string>& fault) {
      std::vector<std::string> env = {"KXHOME=" + kHome, "KXPATH=" + search, "KXAPP=" + app};
      env.insert(env.end(), fault.begin(), fault.end());
      kxt::Child c({KX_HELPER_TABMILL, "-A" + app, "-Gi"}, env, kxt::Session::kTest, kxt::Stderr::kMerged);
      const kxt::ExitStatus st = c.wait();
      return MillRun{st.exited ? st.code : -1, c.output()};
    };
    if (later_run) {
      ASSERT_EQ(run({}).code, 0);
      sql("INSERT INTO OBJECT VALUES ('valve_spare', 'SHARED', 'LONGANA', 'spare', ' ', ' ', ' ', ' ', ' ', ' ', "
          "' ', ' ');\n");
    }
    kxt::copy_tree(app, pristine);
    auto restore = [&] {
      fs::remove_all(app);
      kxt::copy_tree(pristine, app);
    };
    // The files a run writes: the table files and the drawings' run-time
    // copies (the database's own files carry stamps of their own, and the
    // record of the check follows them).
    auto outputs = [&] {
      std::map<std::string, std::string> m;
      for (auto& [f, c] : contents(app))
        if (f.find(".cdb") == std::string::npos && f.find(".mdx") == std::string::npos && f != "ct/tagcheck.sum")
          m[f] = c;
      return m;
    };
    const auto everything_before = contents(app);
    const auto times_before = times(app);

    kxt::FaultPlan plan;
    plan.calls = reads ? "sread" : "open,write,fsync,rename,lock,mkdir";
    plan.path = reads ? tmp.path() + "/" : app + "/";
    plan.prog = "tabmill";
    plan.log = tmp.file("fault.log");
    if (kill) plan.action = "kill";
    // The counting run fails no call: it is the clean run too, and what it
    // writes is what each next run below, without the injector, must write.
    const MillRun clean_run = run(kxt::fault_env(plan));
    ASSERT_EQ(clean_run.code, 0) << clean_run.out;
    const auto clean = outputs();
    const kxt::FaultLog counted = kxt::read_fault_log(plan.log);
    const long calls = counted.calls;
    ASSERT_GT(calls, 100);

    for (const long n : kxt::loop_points(counted, first, step, 0, alone)) {
      SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls));
      restore();
      fs::remove(plan.log);
      plan.at = n;
      const MillRun faulted = run(kxt::fault_env(plan));
      ASSERT_EQ(kxt::read_fault_log(plan.log).faults, 1);
      if (kill) {
        EXPECT_EQ(faulted.code, -1) << faulted.out;
      } else if (reads && faulted.code == 0) {
        EXPECT_EQ(differing(outputs(), clean), "") << "a run that read part of a file\n" << faulted.out;
      } else {
        EXPECT_EQ(faulted.code, 1) << faulted.out;
        // Every file, the database's among them, byte for byte.
        EXPECT_EQ(differing(contents(app), everything_before), "") << "a failed run changed these\n" << faulted.out;
        // A failed read comes before anything is written or after all is
        // put back: with every file's bytes and time as found, the next
        // run would start where the counting run started and is not made.
        if (reads && !HasFailure() && times(app) == times_before) continue;
      }
      const MillRun next = run({});
      EXPECT_EQ(next.code, 0) << next.out;
      EXPECT_EQ(differing(outputs(), clean), "") << faulted.out << next.out;
      if (HasFailure()) break;
    }
  }
};
// About 90 N of the first run's 710 and 56 of the later run's 450 a part
// in the release tree.
constexpr int kFaultParts = 8;

TEST_P(TabmillFaults, EachFailedFileSystemCallFailsTheFirstRunAndLeavesEveryFileAsFound) {
  fault_loop(false, 1 + GetParam(), kFaultParts);
}

INSTANTIATE_TEST_SUITE_P(Slices, TabmillFaults, ::testing::Range(0, kFaultParts));

class TabmillLaterFaults : public TabmillFaults {};
constexpr int kLaterParts = 8;

TEST_P(TabmillLaterFaults, EachFailedFileSystemCallFailsALaterRunAndPutsItsFilesBack) {
  fault_loop(true, 1 + GetParam(), kLaterParts);
}

INSTANTIATE_TEST_SUITE_P(Slices, TabmillLaterFaults, ::testing::Range(0, kLaterParts));

class TabmillReadFaults : public TabmillFaults {};
constexpr int kReadParts = 2;

TEST_P(TabmillReadFaults, EachFailedReadFailsTheFirstRunOrWritesWhatACleanRunWrites) {
  fault_loop(false, 1 + GetParam(), kReadParts, false, false, /*reads=*/true);
}

TEST_P(TabmillReadFaults, EachFailedReadFailsALaterRunOrWritesWhatACleanRunWrites) {
  fault_loop(true, 1 + GetParam(), kReadParts, false, false, /*reads=*/true);
}

INSTANTIATE_TEST_SUITE_P(Slices, TabmillReadFaults, ::testing::Range(0, kReadParts));

// A failed read of the dependency list or of one script, by name: the run
// ends 1 with "cannot read <file>: <why>" and every file as it found them,
// never a run that ends 0 with the tables of the unread part missing. A
// read that fails after a script's first block, at the read that would
// have met its end, counts the same.
TEST_F(TabmillReadFaults, AFailedReadOfTheListOrAScriptFailsTheRunByName) {
  const std::string scripts = copy_scripts();
  const auto before = contents(app);
  const struct {
    const char* file;
    long at;  // the file's failed read
  } cases[] = {
      {"ctlist", 1},   {"ctlist", 2},   {"sys.tmg", 1}, {"pelda.tmg", 1},
      {"valscribe.tmg", 1}, {"points.tmg", 2},
  };
  for (const auto& c : cases) {
    const std::string file = scripts + "/tabmill/" + c.file;
    SCOPED_TRACE(file + " read " + std::to_string(c.at));
    kxt::FaultPlan plan;
    plan.calls = "sread";
    plan.path = file;
    plan.prog = "tabmill";
    plan.at = c.at;
    plan.log = tmp.file("fault.log");
    fs::remove(plan.log);
    const MillRun r = mill({"-Gi"}, "", KX_HELPER_TABMILL, kxt::fault_env(plan));
    ASSERT_EQ(kxt::read_fault_log(plan.log).faults, 1) << r.out;
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("cannot read " + file + ": " + strerror(EIO)), std::string::npos) << r.out;
    EXPECT_EQ(differing(contents(app), before), "") << r.out;
  }
}

// Other programs over a failed read of their own files: logicloom over a
// procedure source (a failed read, never "END missing"), its keyword file
// and its message file, tabmill over its message file. Each ends 1 with
// the file named and the reason, and writes no procedure's C file.
TEST_F(Tabmill, OtherProgramsFailAFailedReadByName) {
  ASSERT_EQ(mill({"-Gi"}).code, 0);
  fs::create_directories(app + "/shared/procs");
  fs::copy_file(kExamples + "/shared/procs/mix.prg", app + "/shared/procs/mix.prg");
  const std::string why = std::string(": ") + strerror(EIO);
  const struct {
    std::vector<std::string> argv;
    std::string file;  // whose first read fails
    std::string said;  // in the output
  } cases[] = {
      {{KX_HELPER_LOGICLOOM}, app + "/shared/procs/mix.prg", "procs/mix.prg" + why},
      {{KX_HELPER_LOGICLOOM}, kHome + "/key/en/peldatoken.key", "cannot read " + kHome + "/key/en/peldatoken.key" + why},
      {{KX_HELPER_LOGICLOOM}, kHome + "/msg/en/tovren.txt",
       "logicloom: cannot read message file " + kHome + "/msg/en/tovren.txt" + why},
      {{KX_HELPER_TABMILL, "-A" + app, "-Gi"}, kHome + "/msg/en/tabmill.txt",
       "tabmill: cannot read message file " + kHome + "/msg/en/tabmill.txt" + why},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + c.file);
    const auto before = contents(app);
    kxt::FaultPlan plan;
    plan.calls = "sread";
    plan.path = c.file;
    plan.at = 1;
    plan.log = tmp.file("fault.log");
    fs::remove(plan.log);
    std::vector<std::string> env = kxt::fault_env(plan);
    for (const char* e : {"KXNAME=SAMPLE", "KXDOMAIN=SHARED", "KXUSER=op"}) env.push_back(e);
    for (const std::string& e : {"KXHOME=" + kHome, "KXPATH=" + search, "KXAPP=" + app}) env.push_back(e);
    kxt::Child p(c.argv, env, kxt::Session::kTest, kxt::Stderr::kMerged);
    const kxt::ExitStatus st = p.wait(kxt::kCompileGuard);
    ASSERT_EQ(kxt::read_fault_log(plan.log).faults, 1) << p.output();
    EXPECT_TRUE(st.exited && st.code == 1) << p.output();
    EXPECT_NE(p.output().find(c.said), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find("END"), std::string::npos) << p.output();
    EXPECT_FALSE(fs::exists(app + "/shared/tovren/mix.c"));
    if (c.argv[0] == KX_HELPER_TABMILL) {
      EXPECT_EQ(differing(contents(app), before), "");
    }
  }
}

// A later run killed at every eighth of its calls: the files it replaced
// stay new (a kill leaves no time to put them back), but the next run
// sweeps the temporary files and the kept old files it left, in the table
// folders and in the drawing folders, and writes what an unkilled run
// writes.
TEST_F(TabmillLaterFaults, AKilledLaterRunLeavesNothingTheNextRunDoesNotTakeAway) {
  fault_loop(true, 1, 8, /*alone=*/true, /*kill=*/true);
}

// Every program that takes KXAPP, in an application folder at the limit it
// states (235 characters: tabmill's, whose deepest path is a domain's
// drawing folder) and one past it: at the limit each runs on the sample
// application, past it each refuses the folder by name with that limit and
// does nothing else.
TEST_F(Tabmill, EveryProgramThatTakesKxappStatesItsFolderLimit) {
  for (const size_t length : {size_t{235}, size_t{236}}) {
    SCOPED_TRACE(length);
    std::string deep = tmp.path() + "/f" + std::to_string(length);
    while (deep.size() + 101 < length) deep += "/" + std::string(100, 'd');
    deep += "/" + std::string(length - deep.size() - 1, 'x');
    ASSERT_EQ(deep.size(), length);
    fs::create_directories(fs::path(deep).parent_path());
    fs::remove_all(app);
    app = deep;
    if (length == 236) {
      ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    } else {
      SetUp();
      fs::create_directories(app + "/shared/procs");
      fs::copy_file(kExamples + "/shared/procs/mix.prg", app + "/shared/procs/mix.prg");
    }
    const auto before = contents(app);
    struct Program {
      std::vector<std::string> argv;
      std::string name;
    };
    const std::vector<Program> programs = {
        {{KX_HELPER_TABMILL, "-Gi"}, "tabmill"},
        {{KX_HELPER_LOGICLOOM}, "logicloom"},
        {{KX_HELPER_LOGICKILN, "-I"}, "logickiln"},
        {{KX_HELPER_NODEFORGE}, "nodeforge"},
    };
    for (const Program& p : programs) {
      kxt::Child c(p.argv, {"KXHOME=" + kHome, "KXPATH=" + search, "KXAPP=" + app, "KXDOMAIN=SHARED"},
                   kxt::Session::kTest, kxt::Stderr::kMerged);
      const kxt::ExitStatus st = c.wait();
      const std::string limit = "the application folder " + app + " has " + std::to_string(length) +
                                " characters: " + p.name + " takes at most 235";
      if (length == 235) {
        EXPECT_TRUE(st.exited && st.code == 0) << p.name << "\n" << c.output();
        EXPECT_EQ(c.output().find("takes at most"), std::string::npos) << c.output();
      } else {
        EXPECT_TRUE(st.exited && st.code == 1) << p.name << "\n" << c.output();
        const std::string want = p.name == "tabmill" ? limit : p.name + ": " + limit;
        EXPECT_EQ(c.output(), want + "\n");
        EXPECT_EQ(differing(contents(app), before), "") << p.name;
      }
    }
    if (length == 235) {
      EXPECT_TRUE(fs::exists(app + "/shared/tovren/tovrenproc0.c") || fs::exists(app + "/shared/tovren"));
      EXPECT_TRUE(fs::exists(app + "/dct/rntlR001.dct"));
    }
  }
}

// nodeforge refuses a PLC address that is none (empty, letters only, a
// sign, junk after the number) by naming it, with exit code 1; the sample's
// own address N7:0 builds its device file.
TEST_F(Tabmill, NodeforgeRefusesABadAddressByName) {
  const std::vector<std::string> bad = {"", "ABC", "-5", "N7:-1", "N7:0x", "#!", "N-7:0", "N7:"};
  for (const std::string& a : bad) {
    SCOPED_TRACE("address '" + a + "'");
    fs::remove_all(app);
    SetUp();
    sql("UPDATE NETTAG SET NTADDR = '" + a + "' WHERE NTSEQ = '1';\n");
    ASSERT_EQ(mill({"-Gi"}).code, 0);
    kxt::Child c({KX_HELPER_NODEFORGE}, {"KXHOME=" + kHome, "KXAPP=" + app});
    const kxt::ExitStatus st = c.wait();
    EXPECT_TRUE(st.exited && st.code == 1) << c.output();
    EXPECT_NE(c.output().find("address error PLC5 " + a + "\n"), std::string::npos) << c.output();
  }
}
