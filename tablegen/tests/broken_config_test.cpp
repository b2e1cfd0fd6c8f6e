// A broken configuration fails loudly, with real processes: sqlrun builds a
// small application (tests/data/small_app.sql: one domain SHARED with the
// run-time manager's tags, its task and global tables and a few tags with
// default values), tabmill writes its tables from the installation's
// scripts, overseer runs the domain. Every case then breaks one thing in a
// fresh copy and runs the program that meets it: it must end with a
// non-zero exit code, name the table, tag or file in its message, and leave
// every table file of the application byte for byte as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testing/kxtest.h"

namespace fs = std::filesystem;

namespace {

const std::string kHome = KX_HOME_DIR;

struct MillRun {
  int code;
  std::string out;  // standard output and standard error
};

// Every table file (.ct, .cto) under the folder with its content.
std::map<std::string, std::string> tables(const std::string& root) {
  std::map<std::string, std::string> m;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string ext = e.path().extension().string();
    if (ext == ".ct" || ext == ".cto") m[e.path().string().substr(root.size() + 1)] = kxt::read_file(e.path());
  }
  return m;
}

// The names of the files that differ between two snapshots (or that are
// in only one of them).
std::vector<std::string> differing(const std::map<std::string, std::string>& a,
                                   const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  for (const auto& [f, v] : b)
    if (!a.count(f) || a.at(f) != v) out.push_back(f);
  for (const auto& [f, v] : a)
    if (!b.count(f)) out.push_back(f);
  return out;
}

// Every file under the ct folders with its modification time.
std::map<std::string, std::string> times(const std::string& root) {
  std::map<std::string, std::string> m;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (!e.is_regular_file() || stat(e.path().c_str(), &st) != 0) continue;
    if (e.path().parent_path().filename() != "ct") continue;
    m[e.path().string().substr(root.size() + 1)] =
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return m;
}

class BrokenConfig : public ::testing::Test {
 protected:
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string app = tmp.file("app");
  // Environment entries of the tabmill runs after the first one.
  std::vector<std::string> extra_env;

  void SetUp() override {
    unsetenv("KXPATH");
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    sql_file(std::string(KX_SOURCE_DIR) + "/tablegen/tests/data/small_app.sql");
  }
  void sql_file(const std::string& file) {
    kxt::Child c({KX_HELPER_SQLRUN, app, file});
    const kxt::ExitStatus st = c.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << file << c.output();
  }
  void sql(const std::string& text) {
    kxt::write_file(tmp.file("q.sql"), text);
    sql_file(tmp.file("q.sql"));
  }
  // tabmill with both output streams; the shell line may first change the
  // environment (it ends with the program's start).
  MillRun mill(const std::vector<std::string>& args, const std::string& env_line = "",
           const std::vector<std::string>& env = {}) {
    // Later entries replace earlier ones.
    std::vector<std::string> argv = {"/bin/sh", "-c", env_line + "exec \"$0\" \"$@\" 2>&1",
                                     KX_HELPER_TABMILL, "-A" + app, "-Gi"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> all = {"KXHOME=" + kHome, "KXAPP=" + app};
    all.insert(all.end(), env.begin(), env.end());
    kxt::Child c(argv, all);
    const kxt::ExitStatus st = c.wait();
    EXPECT_TRUE(st.exited) << c.output();
    return {st.exited ? st.code : -1, c.output()};
  }
  // Overwrites a file of the application with random bytes (fixed seed).
  void scramble(const std::string& rel, size_t size) {
    std::mt19937 gen(78);
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(gen() & 0xFF);
    kxt::write_file(app + "/" + rel, bytes);
  }
};

TEST_F(BrokenConfig, TheSmallApplicationGeneratesStartsAndASecondRunChangesNothing) {
  MillRun r = mill({});
  ASSERT_EQ(r.code, 0) << r.out;
  for (const char* f : {"ct/domain.ct", "ct/type.ct", "ct/object.ct", "shared/ct/sys.ct",
                        "shared/ct/global.ct", "shared/ct/defval.ct"})
    EXPECT_FALSE(kxt::read_file(app + "/" + f).empty()) << f;
  const auto before = times(app);
  const auto content = tables(app);
  r = mill({});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(differing(before, times(app)), std::vector<std::string>{});
  EXPECT_EQ(differing(content, tables(app)), std::vector<std::string>{});

  kxt::set_app_env(kHome, app, "SMALL", "SHARED", "op");
  kxt::Child m({KX_HELPER_OVERSEER, "-A" + app});
  ASSERT_TRUE(m.wait_line("System monitoring started")) << m.output();
  m.kill(SIGTERM);
  const kxt::ExitStatus st = m.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m.output();
  EXPECT_TRUE(shm.leftovers().empty());
}

// One broken thing: what breaks it, the arguments of the tabmill run that
// meets it (a rebuild unless said otherwise), and the texts its output must
// hold.
struct Broken {
  const char* name;
  std::function<void(BrokenConfig*)> breaks;
  std::vector<std::string> args;
  std::vector<std::string> words;
};

class BrokenCase : public BrokenConfig, public ::testing::WithParamInterface<Broken> {
 public:
  using BrokenConfig::app;
  using BrokenConfig::extra_env;
  using BrokenConfig::scramble;
  using BrokenConfig::sql;
  using BrokenConfig::tmp;
};

const std::vector<Broken>& broken_cases() {
  static const std::vector<Broken> cases = {
      {"ObjectIndexRandomBytes", [](BrokenConfig* t) { static_cast<BrokenCase*>(t)->scramble("OBJECT.mdx", 4096); },
       {"-R"}, {"table OBJECT", "OBJECT.mdx", "sys.ct is not written"}},
      {"ObjectTableTruncated",
       [](BrokenConfig* t) {
         const std::string f = static_cast<BrokenCase*>(t)->app + "/OBJECT.cdb";
         ASSERT_EQ(truncate(f.c_str(), static_cast<off_t>(fs::file_size(f) / 2)), 0);
       },
       {"-R"}, {"table OBJECT", "OBJECT.cdb"}},
      {"TypeTableDeleted",
       [](BrokenConfig* t) {
         const std::string a = static_cast<BrokenCase*>(t)->app;
         fs::remove(a + "/TYPE.cdb");
         fs::remove(a + "/TYPE.mdx");
       },
       {"-R"}, {"table TYPE", "type.ct is not written"}},
      {"SysTableDeleted",
       [](BrokenConfig* t) {
         const std::string a = static_cast<BrokenCase*>(t)->app;
         fs::remove(a + "/SYS.cdb");
         fs::remove(a + "/SYS.mdx");
       },
       {"-R"}, {"table SYS", "sys.ct is not written"}},
      {"DomainTableDeleted",
       [](BrokenConfig* t) {
         const std::string a = static_cast<BrokenCase*>(t)->app;
         fs::remove(a + "/DOMAIN.cdb");
         fs::remove(a + "/DOMAIN.mdx");
       },
       {"-R"}, {"table DOMAIN", "no domain list"}},
      {"AnalogDefaultOutOfRange",
       [](BrokenConfig* t) {
         static_cast<BrokenCase*>(t)->sql("UPDATE OBJECT SET TAGDEFAULT='99999' WHERE TAGNAME='LEVEL';\n");
       },
       {"-R"}, {"LEVEL", "99999", "-32768 .. 32767"}},
      {"AnalogDefaultNotANumber",
       [](BrokenConfig* t) {
         static_cast<BrokenCase*>(t)->sql("UPDATE OBJECT SET TAGDEFAULT='hello' WHERE TAGNAME='LEVEL';\n");
       },
       {"-R"}, {"LEVEL", "hello"}},
      {"DigitalDefaultNotZeroOrOne",
       [](BrokenConfig* t) {
         static_cast<BrokenCase*>(t)->sql("UPDATE OBJECT SET TAGDEFAULT='2' WHERE TAGNAME='RESTART';\n");
       },
       {"-R"}, {"RESTART", "0 or 1"}},
      {"MessageDefaultLongerThanItsTag",
       [](BrokenConfig* t) {
         static_cast<BrokenCase*>(t)->sql(
             "UPDATE OBJECT SET TAGDEFAULT='a greeting longer than twenty' WHERE TAGNAME='GREETING';\n");
       },
       {"-R"}, {"GREETING", "at most 20 characters"}},
      {"GlobalNumberNotANumber",
       [](BrokenConfig* t) {
         static_cast<BrokenCase*>(t)->sql("UPDATE GLOBAL SET GLBNUMBER='x7' WHERE GLBNUMBER='5';\n");
       },
       {"-R"}, {"GLOBAL.GLBNUMBER", "x7", "global.ct is not written"}},
      {"BadSegment",
       [](BrokenConfig* t) {
         static_cast<BrokenCase*>(t)->sql("UPDATE OBJECT SET TAGSEGMENT='abc' WHERE TAGNAME='CMD';\n");
       },
       {"-R"}, {"tag CMD got no address", "got no address: CMD"}},
      {"BadSegmentOfATag",
       [](BrokenConfig* t) {
         static_cast<BrokenCase*>(t)->sql("UPDATE OBJECT SET TAGSEGMENT='abc' WHERE TAGNAME='TOTAL';\n");
       },
       {"-R"}, {"TOTAL"}},
      {"BadType",
       [](BrokenConfig* t) {
         static_cast<BrokenCase*>(t)->sql(
             "UPDATE OBJECT SET TAGTYPE='NOTYPE', TAGSEGMENT=' ', TAGOFFSET=' ' WHERE TAGNAME='ARG';\n");
       },
       {"-R"}, {"got no address: ARG", "global.ct is not written"}},
      {"BadDimension",
       [](BrokenConfig* t) {
         static_cast<BrokenCase*>(t)->sql(
             "UPDATE OBJECT SET TAGDIMEN='x', TAGSEGMENT=' ', TAGOFFSET=' ' WHERE TAGNAME='TASK_CMD';\n");
       },
       // Refused before any step, as every tag whose text gives no count.
       {"-R"}, {"tag TASK_CMD has the dimension text 'x'", "nothing is generated"}},
      {"ScriptMissingForATableOfTheList",
       [](BrokenConfig* t) {
         BrokenCase* c = static_cast<BrokenCase*>(t);
         fs::create_directories(c->tmp.file("root/tabmill"));
         kxt::write_file(c->tmp.file("root/tabmill/ctlist"),
                         kxt::read_file(kHome + "/tabmill/ctlist") + "nosuch : OBJECT\n");
         c->extra_env = {"KXPATH=" + c->tmp.file("root") + "," + kHome};
       },
       {"-R"}, {"nosuch.tmg"}},
      {"DependencyListMissing",
       [](BrokenConfig* t) {
         BrokenCase* c = static_cast<BrokenCase*>(t);
         // An installation root with the messages and the scripts but
         // without the dependency list.
         const std::string home = c->tmp.file("home");
         fs::create_directories(home);
         fs::copy(kHome + "/msg", home + "/msg", fs::copy_options::recursive);
         fs::copy(kHome + "/install", home + "/install", fs::copy_options::recursive);
         fs::create_directories(home + "/tabmill");
         for (const auto& e : fs::directory_iterator(kHome + "/tabmill"))
           if (e.path().extension() == ".tmg")
             fs::copy_file(e.path(), home + "/tabmill/" + e.path().filename().string());
         c->extra_env = {"KXHOME=" + home};
       },
       {"-R"}, {"ctlist"}},
      // A search list written as PATH is, and one as a Windows list is: the
      // run refuses it by name before anything is read, though a new tag
      // would change the tables.
      {"KxpathWithColons",
       [](BrokenConfig* t) {
         auto* c = static_cast<BrokenCase*>(t);
         c->sql("INSERT INTO OBJECT VALUES ('NEWTAG', 'SHARED', 'ANALOG', 'a new tag', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');\n");
         c->extra_env = {"KXPATH=" + c->app + ":" + kHome};
       },
       {"-R"}, {"KXPATH", "with ':'", "separate them with ','"}},
      {"KxpathWithSemicolons",
       [](BrokenConfig* t) {
         auto* c = static_cast<BrokenCase*>(t);
         c->sql("INSERT INTO OBJECT VALUES ('NEWTAG', 'SHARED', 'ANALOG', 'a new tag', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');\n");
         c->extra_env = {"KXPATH=" + c->app + ";" + kHome};
       },
       {"-R"}, {"KXPATH", "with ';'"}},
      {"MoreTypeEntriesThanTheKernelHolds",
       [](BrokenConfig* t) {
         std::string text;
         for (int i = 10; i < 210; ++i)
           text += "INSERT INTO TYPE VALUES ('EXTRA', '" + std::to_string(i) + "', '1', '2', '1', ' ', '0');\n";
         static_cast<BrokenCase*>(t)->sql(text);
       },
       {"-R"}, {"KX_MAX_TYPES", "205"}},
      {"MoreTasksThanTheSlotsOfADomain",
       [](BrokenConfig* t) {
         std::string text;
         for (int i = 1; i <= 31; ++i)
           text += "INSERT INTO SYS VALUES ('SHARED', '" + std::to_string(100 + i) +
                   "', 'R', 'task', 'a task', ' ', ' ', ' ', ' ', ' ', ' ', '1', '0', 'bin/none', ' ', "
                   "' ', ' ');\n";
         static_cast<BrokenCase*>(t)->sql(text);
       },
       {"-R"}, {"KX_NSLOTS", "SHARED", "32"}},
  };
  return cases;
}

TEST_P(BrokenCase, FailsNamesWhatAndKeepsTheOldTables) {
  const Broken& b = GetParam();
  MillRun r = mill({});
  ASSERT_EQ(r.code, 0) << r.out;
  const auto before = tables(app);
  b.breaks(this);
  if (HasFatalFailure()) return;
  r = mill(b.args, "", extra_env);
  EXPECT_NE(r.code, 0) << r.out;
  for (const std::string& w : b.words) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
  EXPECT_EQ(differing(before, tables(app)), std::vector<std::string>{});
  for (auto& e : fs::recursive_directory_iterator(app))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

INSTANTIATE_TEST_SUITE_P(Rows, BrokenCase, ::testing::ValuesIn(broken_cases()),
                         [](const ::testing::TestParamInfo<Broken>& i) { return std::string(i.param.name); });

// sqlrun, the first program of the road, refuses a text longer than its
// column (TAGNAME is CHAR(32)): exit 1, the table and column named, the
// row not stored, the tables as they were.
TEST_F(BrokenConfig, SqlrunRefusesATextLongerThanItsColumn) {
  ASSERT_EQ(mill({}).code, 0);
  const auto before = tables(app);
  kxt::write_file(tmp.file("long.sql"),
                  "INSERT INTO OBJECT VALUES ('" + std::string(40, 'L') +
                      "', 'SHARED', 'ANALOG', 'x', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');\n");
  kxt::Child c({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KX_HELPER_SQLRUN, app, tmp.file("long.sql")});
  const kxt::ExitStatus st = c.wait();
  EXPECT_TRUE(st.exited && st.code != 0) << c.output();
  EXPECT_NE(c.output().find("TAGNAME"), std::string::npos) << c.output();
  const MillRun r = mill({});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find(std::string(40, 'L').substr(0, 32)), std::string::npos) << r.out;
  EXPECT_EQ(differing(before, tables(app)), std::vector<std::string>{});
}

// The run-time side of two broken things that tabmill cannot see: a
// default-value table overwritten with random bytes, and message tags whose
// default texts need more text storage than overseer's -M gives. As the
// run-time manager's set-up goes on in both, overseer starts the domain and
// stops it with 0, but names the file, or -M with the size needed, first.
TEST_F(BrokenConfig, OverseerNamesADamagedDefaultTableAndShortTextStorage) {
  struct Case {
    const char* what;
    std::function<void()> breaks;
    const char* word;
  };
  const Case cases[] = {
      {"defval.ct random bytes", [&] { scramble("shared/ct/defval.ct", 300); }, "defval.ct"},
      {"text storage short of the defaults",
       [&] {
         // 60000 texts of 255 characters with a default: more than the
         // 200 segments of 64 KiB that overseer gives without -M.
         sql("INSERT INTO OBJECT VALUES ('BIGTEXT', 'SHARED', 'MESSAGE', 'many long texts', 'x', ' ', "
             "' ', '60000', '255', ' ', ' ', ' ');\n"
             "INSERT INTO GLOBAL VALUES ('SHARED', '60', 'BIGTEXT');\n");
         ASSERT_EQ(mill({}).code, 0);
       },
       "-M"},
  };
  kxt::set_app_env(kHome, app, "SMALL", "SHARED", "op");
  for (const Case& c : cases) {
    ASSERT_EQ(mill({"-R"}).code, 0) << c.what;
    c.breaks();
    if (HasFatalFailure()) return;
    const auto before = tables(app);
    kxt::Child m({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KX_HELPER_OVERSEER, "-A" + app});
    ASSERT_TRUE(m.wait_line("System monitoring started")) << c.what << m.output();
    m.kill(SIGTERM);
    const kxt::ExitStatus st = m.wait();
    EXPECT_TRUE(st.exited && st.code == 0) << c.what << m.output();
    const std::string said = m.output();
    const size_t at = said.find(c.word);
    EXPECT_NE(at, std::string::npos) << c.what << said;
    EXPECT_LT(at, said.find("System monitoring started")) << c.what << said;
    EXPECT_EQ(differing(before, tables(app)), std::vector<std::string>{}) << c.what;
  }
  EXPECT_TRUE(shm.leftovers().empty());
}

// Without KXHOME the generator takes the installation it was started
// from (the folder above its own bin/, where the build puts it) and
// generates exactly as with KXHOME set: exit 0 and the changed table
// written, and only that table.
TEST_F(BrokenConfig, WithoutKxhomeTheGeneratorFindsItsOwnInstallation) {
  ASSERT_EQ(mill({}).code, 0);
  const auto before = tables(app);
  sql("UPDATE OBJECT SET TAGDESCR='the level of the tank' WHERE TAGNAME='LEVEL';\n");
  const MillRun r = mill({}, "unset KXHOME; ");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("KXHOME"), std::string::npos) << r.out;
  EXPECT_EQ(differing(before, tables(app)), std::vector<std::string>{"ct/object.ct"}) << r.out;
}

}  // namespace
