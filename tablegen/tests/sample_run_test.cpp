// tabmill over a copy of the sample application, with real processes:
// sqlrun builds the sample's configuration database once for the program
// (examples/config/sample.sql and one log job of the data point logger),
// a first tabmill run writes its tables, and each case starts from a copy
// of that application made in this process.
//
// - A table file that rows of the database need (the logger's log jobs,
//   valscribe, for a LOGTAG row) is written, or the run ends 1 naming it
//   with every file as found: whether the dependency list lacks its line,
//   its line lacks the table that changed, or its script is missing or
//   abandoned at a word it does not take.
// - A later run with one read of the catalogue or of a table's index
//   failing ends 1 with every file as found, or 0 with what a clean run
//   writes and every database file still there; the next run writes what
//   a clean run writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/kxdiffer.h"
#include "testing/kxfault.h"
#include "testing/kxtest.h"

namespace fs = std::filesystem;

namespace {

const std::string kHome = KX_HOME_DIR;
const std::string kExamples = std::string(KX_SOURCE_DIR) + "/examples";
const std::string kSampleSearch = kExamples + "," + kHome;

struct MillRun {
  int code;
  std::string out;  // standard output and standard error
};

// Every file under a folder with its content.
std::map<std::string, std::string> contents(const std::string& root) {
  std::map<std::string, std::string> m;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) m[e.path().string().substr(root.size() + 1)] = kxt::read_file(e.path().string());
  return m;
}

// Every file under a folder with its modification time.
std::map<std::string, std::string> times(const std::string& root) {
  std::map<std::string, std::string> m;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      m[e.path().string().substr(root.size() + 1)] =
          std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return m;
}

using kxt::differing;

// The files a run writes: the table files and everything else but the
// database's own files and the record of the check, which follows them.
std::map<std::string, std::string> outputs(const std::string& app) {
  std::map<std::string, std::string> m;
  for (auto& [f, c] : contents(app))
    if (f.find(".cdb") == std::string::npos && f.find(".mdx") == std::string::npos && f != "ct/tagcheck.sum")
      m[f] = c;
  return m;
}

// The database's file names (data and index files).
std::vector<std::string> database_files(const std::string& app) {
  std::vector<std::string> out;
  for (auto& [f, c] : contents(app))
    if (f.find(".cdb") != std::string::npos || f.find(".mdx") != std::string::npos) out.push_back(f);
  return out;
}

MillRun run_mill(const std::string& app, const std::string& search, const std::vector<std::string>& args = {},
                 const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> argv = {KX_HELPER_TABMILL, "-A" + app, "-Gi"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"KXHOME=" + kHome, "KXPATH=" + search, "KXAPP=" + app};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  kxt::Child c(argv, env, kxt::Session::kTest, kxt::Stderr::kMerged);
  const kxt::ExitStatus st = c.wait();
  EXPECT_TRUE(st.exited) << c.output();
  return {st.exited ? st.code : -1, c.output()};
}

class SampleRun : public ::testing::Test {
 protected:
  // The sample with its tables written, made once for the program.
  static void SetUpTestSuite() {
    base_dir_ = std::make_unique<kxt::TempDir>();
    const std::string app = base_dir_->file("app");
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    sql(app, base_dir_->file("q.sql"), kxt::read_file(kExamples + "/config/sample.sql"));
    // One log job of the level, logged on every change, into a table of
    // the historian named by the mailbox tag LOG_MBX.
    sql(app, base_dir_->file("q.sql"),
        "CREATE TABLE LOGJOB (LJDOMAIN CHAR(16), LJTABLE CHAR(35), LJDB CHAR(31), LJSCHEMA CHAR(19), "
        "LJMBX CHAR(40));\n"
        "CREATE UNIQUE INDEX LJTABLE ON LOGJOB (LJTABLE);\n"
        "CREATE TABLE LOGTAG (LTTABLE CHAR(35), LTSEQ CHAR(4), LTTAG CHAR(40), LTTRIG CHAR(40), LTCOUNT CHAR(9), "
        "LTUNIT CHAR(1), LTEXC CHAR(1));\n"
        "CREATE UNIQUE INDEX LTSEQ ON LOGTAG (LTTABLE, LTSEQ);\n"
        "INSERT INTO OBJECT VALUES ('LOG_MBX', 'SHARED', 'MAILBOX', 'historian requests', ' ', ' ', ' ', ' ', ' ', "
        "' ', ' ', ' ');\n"
        "INSERT INTO LOGJOB VALUES ('SHARED', 'LEVELLOG', 'HIST', 'LEVELLOG', 'LOG_MBX');\n"
        "INSERT INTO LOGTAG VALUES ('LEVELLOG', '1', 'LEVEL', ' ', '0', '0', '1');\n");
    const MillRun first = run_mill(app, kSampleSearch);
    ASSERT_EQ(first.code, 0) << first.out;
    ASSERT_NE(kxt::read_file(app + "/shared/ct/valscribe.ct").find("LEVEL"), std::string::npos);
  }
  static void TearDownTestSuite() { base_dir_.reset(); }

  static void sql(const std::string& app, const std::string& file, const std::string& text) {
    kxt::write_file(file, text);
    kxt::Child c({KX_HELPER_SQLRUN, app, file}, {}, kxt::Session::kTest, kxt::Stderr::kMerged);
    const kxt::ExitStatus st = c.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << text << c.output();
  }

  void SetUp() override {
    ASSERT_TRUE(base_dir_);
    kxt::copy_tree(base_dir_->file("app"), app);
  }

  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string app = tmp.file("app");
  static std::unique_ptr<kxt::TempDir> base_dir_;
};

std::unique_ptr<kxt::TempDir> SampleRun::base_dir_;

// A run that finds the logger's table out of date (a new LOGTAG row, a new
// tag, a rebuild) writes it or ends 1 naming it, every file as found; one
// that finds it up to date ends 0 and writes nothing. The search lists: the installation's alone
// (its list has no logger's line), or a folder of the test's (a copy of
// the sample's scripts, one thing changed) before the installation.
TEST_F(SampleRun, ATableFileTheRowsNeedIsWrittenOrTheRunFailsByName) {
  const std::string own = tmp.file("own");
  const std::string own_list = own + "/tabmill/ctlist";
  const std::string sample_list = kxt::read_file(kExamples + "/tabmill/ctlist");
  const std::string logger_line = "valscribe : LOGJOB LOGTAG LOGOPT LOGDYN OBJECT\n";
  ASSERT_NE(sample_list.find(logger_line), std::string::npos);
  auto list_with = [&](const std::string& line) {
    std::string text = sample_list;
    return text.replace(text.find(logger_line), logger_line.size(), line);
  };
  const char* const kNewRow = "INSERT INTO LOGTAG VALUES ('LEVELLOG', '2', 'MIX_OUT', ' ', '0', '0', '1');\n";
  const char* const kNewTag =
      "INSERT INTO OBJECT VALUES ('valve_spare', 'SHARED', 'LONGANA', 'spare', ' ', ' ', ' ', ' ', ' ', ' ', ' ', "
      "' ');\n";
  const struct Case {
    const char* what;
    const char* change;                 // statements run before the run (none: nullptr)
    std::string search;                 // "own": the test's folder, then the installation
    std::vector<std::string> args;
    std::string list;                   // the test's list ("": the sample's)
    std::string script_tail;            // appended to the test's valscribe.tmg
    bool no_script;                     // the test's folder has no valscribe.tmg
    int code;
    std::vector<std::string> texts;
  } cases[] = {
      {"the installation's list", kNewRow, kHome, {}, "", "", false, 1,
       {"the rows of LOGTAG need the table file valscribe, which is out of date (LOGTAG changed since "
        "ct/valscribe.ct was written), but the dependency list " + kHome + "/tabmill/ctlist has no line for it"}},
      {"a list without the logger's line", kNewRow, "own", {}, list_with(""), "", false, 1,
       {"the dependency list " + own_list + " has no line for it: it is not written"}},
      {"a logger's line without LOGTAG", kNewRow, "own", {}, list_with("valscribe : LOGJOB OBJECT\n"), "", false, 1,
       {"(LOGTAG changed since ct/valscribe.ct was written), but its line of the dependency list " + own_list +
        " does not find it so"}},
      {"a script abandoned at a stray word", kNewRow, "own", {}, "", "WORD\n", false, 1,
       {"TABLE expected, the table file is abandoned: WORD", "valscribe.ct is not written"}},
      {"no script", kNewRow, "own", {}, "", "", true, 1,
       {"cannot open the script " + kHome + "/tabmill/valscribe.tmg"}},
      {"a rebuild by the installation's list", nullptr, kHome, {"-R"}, "", "", false, 1,
       {"out of date (every table file is written anew (-R))"}},
      // A new tag: every table file made from OBJECT is out of date.
      {"a new tag by the installation's list", kNewTag, kHome, {}, "", "", false, 1,
       {"the rows of LOGTAG need the table file valscribe, which is out of date (OBJECT changed since "
        "ct/valscribe.ct was written)"}},
      // Nothing changed: the table is up to date and nothing is written.
      {"the installation's list, no new row", nullptr, kHome, {}, "", "", false, 0, {}},
      {"the sample's list", kNewRow, kSampleSearch, {}, "", "", false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kxt::copy_tree(base_dir_->file("app"), app);
    fs::remove_all(own);
    fs::create_directories(own + "/tabmill");
    fs::copy(kExamples + "/tabmill", own + "/tabmill", fs::copy_options::recursive);
    if (!c.list.empty()) kxt::write_file(own_list, c.list);
    const std::string script = own + "/tabmill/valscribe.tmg";
    if (!c.script_tail.empty()) kxt::write_file(script, kxt::read_file(script) + c.script_tail);
    if (c.no_script) fs::remove(script);
    if (c.change) sql(app, tmp.file("q.sql"), c.change);
    const auto before = contents(app);
    const MillRun r = run_mill(app, c.search == "own" ? own + "," + kHome : c.search, c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    for (const std::string& text : c.texts) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    const std::string logged = kxt::read_file(app + "/shared/ct/valscribe.ct");
    if (c.code != 0) {
      EXPECT_EQ(differing(contents(app), before), "") << r.out;
    } else if (c.change == kNewRow) {
      EXPECT_NE(logged.find("MIX_OUT"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(differing(outputs(app), outputs(base_dir_->file("app"))), "") << r.out;
    }
  }
}

// A later run (a tag added since the first) with one read() of the
// catalogue's files or of a table's index file failing (EIO): 1 with every
// file as found, or 0 with what a clean run writes and every database file
// still there; then the next run writes what a clean run writes. The
// release tree takes every N of each index file (6 to 19 reads each) and
// every 12th of the catalogue's (about 1,300).
TEST_F(SampleRun, EachFailedCatalogueOrIndexReadFailsALaterRunOrWritesWhatACleanRunWrites) {
  sql(app, tmp.file("q.sql"),
      "INSERT INTO OBJECT VALUES ('valve_spare', 'SHARED', 'LONGANA', 'spare', ' ', ' ', ' ', ' ', ' ', ' ', ' ', "
      "' ');\n");
  const std::string pristine = tmp.file("pristine");
  kxt::copy_tree(app, pristine);
  const auto everything_before = contents(app);
  const auto times_before = times(app);
  const auto files_before = database_files(app);
  auto restore = [&] { kxt::copy_tree(pristine, app); };

  struct Selection {
    std::string prefix;  // of the files' names in the application folder
    long step;
  };
  std::vector<Selection> selections = {{"sys_file.", 12}};
  for (const std::string& f : files_before)
    if (f.size() > 4 && f.substr(f.size() - 4) == ".mdx" && f.rfind("sys_file.", 0) != 0) selections.push_back({f, 1});
  ASSERT_GT(selections.size(), 10u);

  std::map<std::string, std::string> clean;
  for (const Selection& sel : selections) {
    SCOPED_TRACE(sel.prefix);
    kxt::FaultPlan plan;
    plan.calls = "read";
    plan.path = app + "/" + sel.prefix;
    plan.prog = "tabmill";
    plan.log = tmp.file("fault.log");
    restore();
    fs::remove(plan.log);
    // The counting run fails no call: it is a clean run too.
    const MillRun counting = run_mill(app, kSampleSearch, {}, kxt::fault_env(plan));
    ASSERT_EQ(counting.code, 0) << counting.out;
    if (clean.empty()) clean = outputs(app);
    EXPECT_EQ(differing(outputs(app), clean), "");
    const kxt::FaultLog counted = kxt::read_fault_log(plan.log);
    ASSERT_GT(counted.calls, 0);
    for (const long n : kxt::loop_points(counted, 1, sel.step, 0, true)) {
      SCOPED_TRACE("read " + std::to_string(n) + " of " + std::to_string(counted.calls));
      restore();
      fs::remove(plan.log);
      plan.at = n;
      const MillRun faulted = run_mill(app, kSampleSearch, {}, kxt::fault_env(plan));
      ASSERT_EQ(kxt::read_fault_log(plan.log).faults, 1) << faulted.out;
      // No index or data file goes on the strength of a failed read.
      EXPECT_EQ(database_files(app), files_before) << faulted.out;
      if (faulted.code == 0) {
        EXPECT_EQ(differing(outputs(app), clean), "") << "a run that read part of a file\n" << faulted.out;
      } else {
        EXPECT_EQ(faulted.code, 1) << faulted.out;
        EXPECT_EQ(differing(contents(app), everything_before), "") << "a failed run changed these\n" << faulted.out;
        // With every file's bytes and time as found the next run would
        // repeat the counting run.
        if (!HasFailure() && times(app) == times_before) continue;
      }
      const MillRun next = run_mill(app, kSampleSearch);
      EXPECT_EQ(next.code, 0) << faulted.out << next.out;
      EXPECT_EQ(differing(outputs(app), clean), "") << faulted.out << next.out;
      if (HasFailure()) return;
    }
  }
}

}  // namespace
