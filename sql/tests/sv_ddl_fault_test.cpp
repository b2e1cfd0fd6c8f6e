// Table definitions and reads of the catalogue under the shared fault
// injector, with real sqlrun processes on real database folders:
// - every read of the catalogue's files failed (EIO), one at a time, while
//   a SELECT and an INSERT run on a table with a UNIQUE index: the index
//   file stays, the index still refuses a duplicate key, and the exit code
//   says whether the INSERT was done;
// - CREATE TABLE and DROP TABLE killed before each call that changes a
//   file, cut off there by a power cut (and after the last call), and with
//   each such call failing (EIO): afterwards the name can be
//   used (the table answers a SELECT) or made again (CREATE TABLE works),
//   the next statements work, and no index of a dropped table is taken as
//   the new table's. A run that ends 0 did its statement; one that ends 1
//   left the table as it was, or says what it changed. The first open after
//   the cut puts right what it left (the CREATE and the open after it find
//   nothing in the way, and say nothing);
// - an INSERT with each write or sync failing: the exit code and the
//   output tell whether the row is in;
// - three INSERTs cut off by a power cut at each call: the first k rows.
// Each loop runs once counting, then once for every N up to the count
// (the sanitizer tree: one N for each call site, kxt::loop_points), each
// run on a fresh folder: a copy, made in the test's own process with the
// files' times (the index checks its table by them), of one that sqlrun
// made once.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/kxfault.h"
#include "testing/kxtest.h"

namespace {

namespace fs = std::filesystem;

struct SqlRun {
  int code = -1;  // exit code; -1 killed
  std::string out;  // standard output with standard error merged into it
};

// The second of the two lines of sqlrun's report of the duplicate key that
// ends the run of expect_whole (the first names the script, its line and
// the code).
constexpr const char* kDuplicate = "  in: INSERT INTO T (K, V) VALUES (1, 'dup')\n";

class DdlFaultTest : public ::testing::Test {
 protected:
  kxt::TempDir tmp_;
  int serial_ = 0;
  std::string model_;

  // sqlrun on `dir` with `statements` (written to a script file), standard
  // error joined to the output, with `env` added to its environment.
  SqlRun sqlrun(const std::string& dir, const std::string& statements, const std::vector<std::string>& env = {}) {
    const std::string script = tmp_.file("s" + std::to_string(++serial_) + ".sql");
    kxt::write_file(script, statements);
    kxt::Child c({KX_HELPER_SQLRUN, dir, script}, env, kxt::Session::kTest, kxt::Stderr::kMerged);
    const kxt::ExitStatus st = c.wait();
    return SqlRun{st.exited ? st.code : -1, c.output()};
  }
  // A fresh folder with table T (unique index TK on K) holding K = 1, 2:
  // made once by sqlrun, then copied with the files' times.
  std::string fresh(const std::string& name) {
    if (model_.empty()) {
      const std::string model = tmp_.file("model");
      fs::create_directory(model);
      const SqlRun r = sqlrun(model,
                              "CREATE TABLE T (K INTEGER, V CHAR(4));\nCREATE UNIQUE INDEX TK ON T (K);\n"
                              "INSERT INTO T (K, V) VALUES (1, 'a');\nINSERT INTO T (K, V) VALUES (2, 'b');\n");
      EXPECT_EQ(r.code, 0) << r.out;
      model_ = model;
    }
    const std::string dir = tmp_.file(name);
    fs::create_directory(dir);
    for (const auto& e : fs::directory_iterator(model_)) {
      const fs::path to = fs::path(dir) / e.path().filename();
      fs::copy_file(e.path(), to);
      fs::last_write_time(to, fs::last_write_time(e.path()));
    }
    return dir;
  }
  static kxt::FaultPlan plan(const std::string& calls, const std::string& path, const std::string& log) {
    kxt::FaultPlan p;
    p.calls = calls;
    p.path = path;
    p.prog = "sqlrun";
    p.log = log;
    return p;
  }
  // The statements of expect_whole: the rows, an INSERT and its row found
  // by key, then a duplicate key that the index refuses.
  static constexpr const char* kWhole =
      "SELECT K, V FROM T ORDER BY K;\nINSERT INTO T (K, V) VALUES (9, 'z');\n"
      "SELECT K FROM T WHERE K = 9;\nINSERT INTO T (K, V) VALUES (1, 'dup');\n";
  // T as it should be after a run: whole, with its unique index in force,
  // and the next statements work (one sqlrun run of kWhole). The rows are
  // `rows` (sorted by K) or, with `either`, also `either`. Whether T held
  // `either`. `first`, when given, runs first in the same run, and `run`
  // receives the run.
  bool expect_whole(const std::string& dir, const std::string& rows, const std::string& either = "",
                    const std::string& first = "", SqlRun* run = nullptr) {
    EXPECT_TRUE(fs::exists(dir + "/T.mdx"));
    const SqlRun r = sqlrun(dir, first + kWhole);
    if (run) *run = r;
    return whole_run(r, rows, either);
  }
  // The checks of expect_whole on a run of kWhole.
  static bool whole_run(const SqlRun& r, const std::string& rows, const std::string& either = "") {
    EXPECT_EQ(r.code, 1) << r.out;  // the unique index refuses the last one
    EXPECT_NE(r.out.find(kDuplicate), std::string::npos) << r.out;
    const bool second = !either.empty() && r.out.find(either + "9\n") != std::string::npos;
    if (!second) {
      EXPECT_NE(r.out.find(rows + "9\n"), std::string::npos) << r.out;
    }
    return second;
  }
  // T gone: the name is made again with other columns, and no index of the
  // dropped table comes with it (a duplicate value goes in).
  void expect_made_again(const std::string& dir) {
    const SqlRun r = sqlrun(dir,
                         "CREATE TABLE T (A CHAR(3));\nINSERT INTO T (A) VALUES ('x');\n"
                         "INSERT INTO T (A) VALUES ('x');\nSELECT A FROM T;\n");
    EXPECT_EQ(r.code, 0) << r.out;
    // Nothing left in the way: the open before this one put it right.
    EXPECT_EQ(r.out, "x\nx\n");
  }
};

// One failed read of the catalogue never removes the index file: a read
// that fails fails the statement, it is never taken for "no index rows".
TEST_F(DdlFaultTest, AFailedCatalogueReadKeepsTheIndexFile) {
  const std::string work = "SELECT K FROM T WHERE K = 2;\nINSERT INTO T (K, V) VALUES (3, 'c');\n";
  const std::string counted = fresh("counted");
  kxt::FaultPlan p = plan("read", counted + "/sys_file", tmp_.file("fault.log"));
  const SqlRun clean = sqlrun(counted, work, kxt::fault_env(p));
  ASSERT_EQ(clean.code, 0) << clean.out;
  const kxt::FaultLog log = kxt::read_fault_log(p.log);
  const long calls = log.calls;
  ASSERT_GT(calls, 2);
  ASSERT_LT(calls, 200);
  for (const long n : kxt::loop_points(log, 1, 1, 0, true)) {
    SCOPED_TRACE("read " + std::to_string(n) + " of " + std::to_string(calls));
    const std::string dir = fresh("r" + std::to_string(n));
    fs::remove(p.log);
    p.path = dir + "/sys_file";
    p.at = n;
    const SqlRun r = sqlrun(dir, work, kxt::fault_env(p));
    ASSERT_EQ(kxt::read_fault_log(p.log).faults, 1);
    ASSERT_TRUE(r.code == 0 || r.code == 1) << r.out;
    EXPECT_EQ(r.out.find("removed"), std::string::npos) << r.out;
    const bool inserted = expect_whole(dir, "1|a\n2|b\n", "1|a\n2|b\n3|c\n");
    if (r.code == 0) {
      EXPECT_TRUE(inserted) << r.out;
    }
  }
}

// An INSERT into the indexed table with each write or sync of the folder
// failing (EIO): a run that ends 0 stored the row once; one that ends 1
// stored nothing, or says that the row reached the table file.
TEST_F(DdlFaultTest, AFailedInsertSaysWhetherItsRowIsIn) {
  const std::string work = "INSERT INTO T (K, V) VALUES (3, 'c');\n";
  const std::string counted = fresh("counted");
  kxt::FaultPlan p = plan("write,fsync", counted + "/", tmp_.file("fault.log"));
  const SqlRun clean = sqlrun(counted, work, kxt::fault_env(p));
  ASSERT_EQ(clean.code, 0) << clean.out;
  const kxt::FaultLog log = kxt::read_fault_log(p.log);
  const long calls = log.calls;
  ASSERT_GT(calls, 2);
  ASSERT_LT(calls, 100);
  for (const long n : kxt::loop_points(log, 1, 1, 0, true)) {
    SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(calls));
    const std::string dir = fresh("w" + std::to_string(n));
    fs::remove(p.log);
    p.path = dir + "/";
    p.at = n;
    const SqlRun r = sqlrun(dir, work, kxt::fault_env(p));
    ASSERT_EQ(kxt::read_fault_log(p.log).faults, 1);
    ASSERT_TRUE(r.code == 0 || r.code == 1) << r.out;
    const bool inserted = expect_whole(dir, "1|a\n2|b\n", "1|a\n2|b\n3|c\n");
    const bool told = r.out.find("written to t") != std::string::npos ||
                      r.out.find("closing the database") != std::string::npos;
    if (r.code == 0 || told) {
      EXPECT_TRUE(inserted) << r.out;
    } else {
      EXPECT_FALSE(inserted) << r.out;
    }
  }
}

// Three INSERTs into the indexed table through one sqlrun run, cut off by a
// power cut at each call that changes a file of the folder (and after the
// last one; for every eighth also losing only names or only contents): the
// table holds the first k of the rows, none twice, opens, finds each by its
// key, and takes the next statements. The loop runs in parts (N = part + 1,
// part + 1 + kInsertCutParts, ...), each a test of its own, which share the
// statements' call sites between them in the sanitizer tree.
constexpr int kInsertCutParts = 4;
class DdlInsertCut : public DdlFaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(DdlInsertCut, InsertsCutAtEveryPointLeaveTheFirstRows) {
  const std::string work = "INSERT INTO T (K, V) VALUES (3, 'c');\nINSERT INTO T (K, V) VALUES (4, 'd');\n"
                           "INSERT INTO T (K, V) VALUES (5, 'e');\n";
  // The calls that change the folder (an open changes nothing a cut keeps
  // that the next counted call does not also see).
  const std::string counted = fresh("counted");
  kxt::FaultPlan p = plan("write,fsync,rename,unlink,truncate", counted + "/", tmp_.file("fault.log"));
  const SqlRun clean = sqlrun(counted, work, kxt::fault_env(p));
  ASSERT_EQ(clean.code, 0) << clean.out;
  const kxt::FaultLog log = kxt::read_fault_log(p.log);
  const long total = log.calls;
  ASSERT_GT(total, 3);
  ASSERT_LT(total, 200);
  p.action = "cut";
  const std::vector<std::string> prefixes = {"1|a\n2|b\n", "1|a\n2|b\n3|c\n", "1|a\n2|b\n3|c\n4|d\n",
                                             "1|a\n2|b\n3|c\n4|d\n5|e\n"};
  for (const long n : kxt::loop_points(log, 1 + GetParam(), kInsertCutParts, total + 1)) {
    for (const char* lose : {"all", "names", "data"}) {
      if (std::string(lose) != "all" && n % 8 != 0) continue;
      SCOPED_TRACE("cut at call " + std::to_string(n) + " of " + std::to_string(total) + ", lose " + lose);
      const std::string dir = fresh("d" + std::to_string(n) + lose);
      fs::remove(p.log);
      p.path = dir + "/";
      p.at = n;
      p.cut_dir = tmp_.file("cut" + std::to_string(n) + lose);
      fs::create_directory(p.cut_dir);
      const SqlRun r = sqlrun(dir, work, kxt::fault_env(p));
      ASSERT_EQ(kxt::read_fault_log(p.log).faults, n <= total ? 1 : 0);
      ASSERT_EQ(r.code, n <= total ? -1 : 0) << r.out;
      kxt::power_cut(p.cut_dir, dir, lose);
      // The rows in key order, then each found by its key, then T whole
      // (expect_whole), in one run that says nothing but the duplicate
      // key that ends it.
      std::string read = "SELECT K, V FROM T ORDER BY K;\n";
      for (int key = 1; key <= 5; ++key) read += "SELECT K FROM T WHERE K = " + std::to_string(key) + ";\n";
      SqlRun rows;
      expect_whole(dir, "", "", read, &rows);
      // Standard error, unbuffered, comes before the rows: the report's
      // two lines.
      const size_t report = rows.out.find(kDuplicate);
      ASSERT_NE(report, std::string::npos) << rows.out;
      ASSERT_EQ(rows.out.rfind("sqlrun: ", 0), 0u) << rows.out;
      ASSERT_EQ(rows.out.find('\n'), rows.out.rfind('\n', report)) << rows.out;
      const std::string out = rows.out.substr(report + std::strlen(kDuplicate));
      // sqlrun writes without write-through: a cut after its end may take
      // rows back too, but what stays is still a prefix, found by key, and
      // T is whole with it.
      size_t k = 0;
      std::string keys = "1\n2\n";
      while (k < prefixes.size() && out != prefixes[k] + keys + prefixes[k] + "9\n")
        keys += std::to_string(3 + k++) + "\n";
      ASSERT_LT(k, prefixes.size()) << rows.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Slices, DdlInsertCut, ::testing::Range(0, kInsertCutParts));

struct DdlCase {
  const char* name;
  const char* statement;  // run on the fixture
  const char* action;     // kill or fail
};

class DdlLoop : public DdlFaultTest, public ::testing::WithParamInterface<DdlCase> {};

// CREATE TABLE of a second table U, or DROP TABLE of T, cut before each call
// that changes a file of the folder (kill; a power cut, which also loses
// every change that no sync followed), or with that call failing.
TEST_P(DdlLoop, TheNameIsUsableOrMadeAgainAfterEveryPoint) {
  const DdlCase& c = GetParam();
  const bool create = std::string(c.statement).rfind("CREATE", 0) == 0;
  const std::string calls = "open,write,fsync,rename,unlink,truncate";
  const std::string counted = fresh("counted");
  kxt::FaultPlan p = plan(calls, counted + "/", tmp_.file("fault.log"));
  const SqlRun clean = sqlrun(counted, c.statement, kxt::fault_env(p));
  ASSERT_EQ(clean.code, 0) << clean.out;
  const kxt::FaultLog log = kxt::read_fault_log(p.log);
  const long total = log.calls;
  ASSERT_GT(total, 2);
  ASSERT_LT(total, 200);
  p.action = c.action;
  // A power cut also after the run's last call: what it answered must last.
  const bool cut = p.action == "cut";
  for (const long n : kxt::loop_points(log, 1, 1, total + (cut ? 1 : 0), true)) {
    SCOPED_TRACE(std::string(c.action) + " at call " + std::to_string(n) + " of " + std::to_string(total));
    const std::string dir = fresh("d" + std::to_string(n));
    fs::remove(p.log);
    p.path = dir + "/";
    p.at = n;
    if (cut) {
      p.cut_dir = tmp_.file("cut" + std::to_string(n));
      fs::create_directory(p.cut_dir);
    }
    const SqlRun r = sqlrun(dir, c.statement, kxt::fault_env(p));
    ASSERT_EQ(kxt::read_fault_log(p.log).faults, n <= total ? 1 : 0);
    ASSERT_TRUE(r.code == 0 || r.code == 1 || (r.code == -1 && p.action != "fail")) << r.out;
    if (cut) kxt::power_cut(p.cut_dir, dir);
    if (create) {
      // T is untouched; U is there (and usable) or can be made.
      expect_whole(dir, "1|a\n2|b\n");
      const std::string use = "INSERT INTO U (W) VALUES (5);\nSELECT W FROM U;\n";
      SqlRun u = sqlrun(dir, use);
      if (r.code == 0) {
        EXPECT_EQ(u.code, 0) << u.out;
      }
      if (u.code != 0) u = sqlrun(dir, std::string(c.statement) + use);
      EXPECT_EQ(u.code, 0) << u.out;
      // A file the cut-off CREATE left was taken out of the way by the open
      // before (expect_whole's), which said so: this open says nothing.
      EXPECT_EQ(u.out, "5\n");
      continue;
    }
    // A SELECT, then (T there) the checks of expect_whole, in one run: a
    // SELECT that fails ends it.
    const SqlRun t = sqlrun(dir, std::string("SELECT K FROM T;\n") + kWhole);
    const bool there = t.out.find("  in: SELECT K FROM T\n") == std::string::npos;
    if (r.code == 0) {
      EXPECT_FALSE(there) << t.out;  // done: the table is gone
    }
    if (there) {
      // Left whole: a failed DROP, or a kill before the catalogue changed.
      EXPECT_NE(r.code, 0) << r.out;
      EXPECT_TRUE(fs::exists(dir + "/T.mdx"));
      whole_run(t, "1|a\n2|b\n");
    } else {
      // A run that failed after the table was gone says so (or failed
      // only in closing the database, after the statement was done).
      if (r.code == 1) {
        EXPECT_TRUE(r.out.find("is dropped") != std::string::npos ||
                    r.out.find("closing the database") != std::string::npos)
            << r.out;
      }
      expect_made_again(dir);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Points, DdlLoop,
                         ::testing::Values(DdlCase{"CreateKilled", "CREATE TABLE U (W INTEGER);\n", "kill"},
                                           DdlCase{"CreateFailed", "CREATE TABLE U (W INTEGER);\n", "fail"},
                                           DdlCase{"DropKilled", "DROP TABLE T;\n", "kill"},
                                           DdlCase{"DropFailed", "DROP TABLE T;\n", "fail"},
                                           DdlCase{"CreateCut", "CREATE TABLE U (W INTEGER);\n", "cut"},
                                           DdlCase{"DropCut", "DROP TABLE T;\n", "cut"}),
                         [](const ::testing::TestParamInfo<DdlCase>& i) { return std::string(i.param.name); });

}  // namespace
