// Row and index statements through sqlrun under the shared fault injector,
// with real sqlrun processes on real database folders. Each statement of
// a table (INSERT, UPDATE of a value and of a key, DELETE, PACK, CREATE
// INDEX, DROP INDEX) runs on a fresh folder, once counting its calls and
// then once for every N:
// - killed before the Nth call that opens or changes a file;
// - cut off there by a power cut (and after its last call: what it
//   answered must outlast the cut);
// - with the Nth open, read, write, sync, rename, unlink, lock or stat
//   failing (EIO), and with the Nth write or sync failing (ENOSPC).
// After each run: the table holds its rows as before the statement or as
// after it, each once, found by a scan, by each of its keys and by each
// value of its second index; its unique index still refuses a duplicate;
// a dBASE reader that reads the data file to its end sees the same rows;
// the index statement's index is there or not, whole; no file was removed
// on the strength of a failed read; the next statements work; and the exit
// code says whether the statement was done (a run that ends 0 did it; one
// that ends 1 left the table as before, or says that its rows reached the
// table).
//
// Each fresh folder is a copy of one made by sqlrun, taken in the test's
// own process with the files' times (the index checks its table by them).
// The release tree takes every N; the sanitizer tree one N for each call
// site of the statement (kxt::loop_points).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/kxfault.h"
#include "testing/kxtest.h"

namespace {

namespace fs = std::filesystem;

using Rows = std::vector<std::pair<int, std::string>>;  // (K, V) in K order

std::string as_text(const Rows& rows) {
  std::string s;
  for (const auto& [k, v] : rows) s += std::to_string(k) + "|" + v + "\n";
  return s;
}

// The rows a dBASE reader shows that reads the data file from its header to
// the file's end (or an end marker), not deleted, whatever the count says.
long reader_rows(const std::string& path) {
  const std::string b = kxt::read_file(path);
  if (b.size() < 12) return -1;
  const size_t header = static_cast<uint8_t>(b[8]) | (static_cast<size_t>(static_cast<uint8_t>(b[9])) << 8);
  const size_t rec = static_cast<uint8_t>(b[10]) | (static_cast<size_t>(static_cast<uint8_t>(b[11])) << 8);
  long n = 0;
  for (size_t at = header; rec > 0 && at + rec <= b.size() && b[at] != '\x1a'; at += rec)
    if (b[at] != '*') ++n;
  return n;
}

struct SqlRun {
  int code = -1;  // exit code; -1 killed
  std::string out;  // standard output with standard error merged into it
};

class StmtFault : public ::testing::Test {
 protected:
  kxt::TempDir tmp_;
  int serial_ = 0;

  // sqlrun on `dir` with `statements` (written to a script file), with
  // `env` added to its environment.
  SqlRun sqlrun(const std::string& dir, const std::string& statements, const std::vector<std::string>& env = {}) {
    const std::string script = tmp_.file("s" + std::to_string(++serial_) + ".sql");
    kxt::write_file(script, statements);
    kxt::Child c({KX_HELPER_SQLRUN, dir, script}, env, kxt::Session::kTest, kxt::Stderr::kMerged);
    const kxt::ExitStatus st = c.wait();
    return SqlRun{st.exited ? st.code : -1, c.output()};
  }
  std::string model_;
  // A fresh folder with table T: a unique index TK on K, an index TV on V,
  // the rows (1, a) and (2, b), and a deleted row (3, c). Made once by
  // sqlrun, then copied with the files' times (the index checks its table
  // by its size and time).
  std::string fresh(const std::string& name) {
    const std::string dir = tmp_.file(name);
    if (model_.empty()) {
      model_ = make(tmp_.file("model"));
      if (model_.empty()) return model_;
    }
    fs::create_directory(dir);
    for (const auto& e : fs::directory_iterator(model_)) {
      const fs::path to = fs::path(dir) / e.path().filename();
      fs::copy_file(e.path(), to);
      fs::last_write_time(to, fs::last_write_time(e.path()));
    }
    return dir;
  }
  std::string make(const std::string& dir) {
    fs::create_directory(dir);
    const SqlRun r = sqlrun(dir,
                            "CREATE TABLE T (K INTEGER, V CHAR(4));\nCREATE UNIQUE INDEX TK ON T (K);\n"
                            "INSERT INTO T (K, V) VALUES (1, 'a');\nINSERT INTO T (K, V) VALUES (2, 'b');\n"
                            "INSERT INTO T (K, V) VALUES (3, 'c');\nDELETE FROM T WHERE K = 3;\n"
                            "CREATE INDEX TV ON T (V);\n");
    EXPECT_EQ(r.code, 0) << r.out;
    return r.code == 0 ? dir : std::string();
  }
  // The output of a run that shows T whole when it holds `rows`: each row
  // found by a scan, by its key and by its value, then a new row found.
  static std::string whole(const Rows& rows) {
    Rows by_value = rows;
    std::stable_sort(by_value.begin(), by_value.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    return as_text(rows) + as_text(rows) + as_text(by_value) + "9\n";
  }
  // Runs `first` (the next statements), then reads T in every way, puts a
  // new row in and finds it, and has a duplicate key refused. Which of
  // `one` and `other` T held (0 or 1; -1: neither, or T not whole), with
  // a reader to the end of the file seeing the same rows. `run`, when
  // given, receives the run.
  int holds(const std::string& dir, const Rows& one, const Rows& other, const std::string& first, std::string* out,
            SqlRun* run = nullptr) {
    static const int keys[] = {1, 2, 4, 5};
    static const char* values[] = {"a", "b", "d", "x"};
    std::string script = first + "SELECT K, V FROM T ORDER BY K;\n";
    for (int k : keys) script += "SELECT K, V FROM T WHERE K = " + std::to_string(k) + ";\n";
    for (const char* v : values) script += "SELECT K, V FROM T WHERE V = '" + std::string(v) + "';\n";
    script += "INSERT INTO T (K, V) VALUES (9, 'z');\nSELECT K FROM T WHERE K = 9;\n"
              "INSERT INTO T (K, V) VALUES (2, 'dup');\n";
    const SqlRun r = sqlrun(dir, script);
    if (run) *run = r;
    *out = r.out;
    if (r.code != 1 || r.out.find("in: INSERT INTO T (K, V) VALUES (2, 'dup')") == std::string::npos) return -1;
    const long on_disk = reader_rows(dir + "/T.cdb");
    *out += "(a reader to the end of the data file sees " + std::to_string(on_disk) + " rows)\n";
    // The failure's message (standard error) comes before the rows.
    const size_t rows = r.out.find("')\n") + 3;
    if (r.out.compare(rows, std::string::npos, whole(one)) == 0 && on_disk == static_cast<long>(one.size()) + 1) return 0;
    if (r.out.compare(rows, std::string::npos, whole(other)) == 0 && on_disk == static_cast<long>(other.size()) + 1) return 1;
    return -1;
  }
};

// An INSERT killed before each of its writes (between its record and the
// header's count among them): the next statement, a SELECT, and a dBASE
// reader reading the data file to its end see the same rows.
TEST_F(StmtFault, AKilledInsertLeavesNoRowOnlyAReaderToTheEndSees) {
  const std::string work = "INSERT INTO T (K, V) VALUES (4, 'd');\n";
  const std::string counted = fresh("counted");
  kxt::FaultPlan p;
  p.calls = "write";
  p.path = counted + "/T.cdb";
  p.prog = "sqlrun";
  p.log = tmp_.file("fault.log");
  ASSERT_EQ(sqlrun(counted, work, kxt::fault_env(p)).code, 0);
  const kxt::FaultLog log = kxt::read_fault_log(p.log);
  const long total = log.calls;
  ASSERT_GE(total, 2);  // the record, then the count
  p.action = "kill";
  for (const long n : kxt::loop_points(log, 1, 1, 0, true)) {
    SCOPED_TRACE("killed at write " + std::to_string(n) + " of " + std::to_string(total));
    const std::string dir = fresh("d" + std::to_string(n));
    fs::remove(p.log);
    p.path = dir + "/T.cdb";
    p.at = n;
    ASSERT_EQ(sqlrun(dir, work, kxt::fault_env(p)).code, -1);
    const SqlRun r = sqlrun(dir, "SELECT K FROM T;\n");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(r.out == "1\n2\n" || r.out == "1\n2\n4\n") << r.out;
    EXPECT_EQ(reader_rows(dir + "/T.cdb"), static_cast<long>(std::count(r.out.begin(), r.out.end(), '\n')));
  }
}

struct StmtCase {
  const char* name;
  const char* statement;
  Rows after;  // T's rows once the statement is done
  // For an index statement: a statement that succeeds only when the
  // statement was done, and one that undoes that probe's change (each one
  // statement of one line).
  const char* probe;
  const char* restore;
};

const Rows kBefore = {{1, "a"}, {2, "b"}};

const StmtCase kCases[] = {
    {"Insert", "INSERT INTO T (K, V) VALUES (4, 'd');\n", {{1, "a"}, {2, "b"}, {4, "d"}}, nullptr, nullptr},
    {"UpdateValue", "UPDATE T SET V = 'x' WHERE K = 2;\n", {{1, "a"}, {2, "x"}}, nullptr, nullptr},
    {"UpdateKey", "UPDATE T SET K = 5 WHERE K = 1;\n", {{2, "b"}, {5, "a"}}, nullptr, nullptr},
    {"Delete", "DELETE FROM T WHERE K = 1;\n", {{2, "b"}}, nullptr, nullptr},
    {"Pack", "PACK TABLE T;\n", kBefore, nullptr, nullptr},
    {"CreateIndex", "CREATE INDEX TW ON T (K, V);\n", kBefore, "DROP INDEX TW;\n", "CREATE INDEX TW ON T (K, V);\n"},
    {"DropIndex", "DROP INDEX TV;\n", kBefore, "CREATE INDEX TV ON T (V);\n", "DROP INDEX TV;\n"},
};

// How a part of a loop faults its runs: every Nth call from `first` on
// (each part a test of its own, well within a test's time on a loaded
// machine of two cores). The parts of one step over one family set share
// its N between them; a part of step 1 stands alone.
struct Part {
  const char* name;
  const char* calls;
  const char* action;
  const char* err;
  long first;
  long step;
};

constexpr const char* kLooks = "open,read,write,fsync,rename,unlink,lock,stat";
constexpr const char* kChanges = "open,write,fsync,rename,unlink,truncate";

const Part kParts[] = {
    {"FailedEio1", kLooks, "fail", "EIO", 1, 6},     {"FailedEio2", kLooks, "fail", "EIO", 2, 6},
    {"FailedEio3", kLooks, "fail", "EIO", 3, 6},     {"FailedEio4", kLooks, "fail", "EIO", 4, 6},
    {"FailedEio5", kLooks, "fail", "EIO", 5, 6},     {"FailedEio6", kLooks, "fail", "EIO", 6, 6},
    {"FailedNoSpace", "write,fsync,truncate", "fail", "ENOSPC", 1, 1},
    {"Killed", kChanges, "kill", "EIO", 1, 1},
    {"Cut", "write,fsync,rename,unlink,truncate", "cut", "EIO", 1, 1},
};

class StmtLoop : public StmtFault, public ::testing::WithParamInterface<std::tuple<StmtCase, Part>> {};

TEST_P(StmtLoop, EveryPointLeavesTheTableBeforeOrAfterAndTheCodeTrue) {
  const StmtCase& c = std::get<0>(GetParam());
  const Part& part = std::get<1>(GetParam());
  const std::string counted = fresh("counted");
  kxt::FaultPlan p;
  p.calls = part.calls;
  p.path = counted + "/";
  p.prog = "sqlrun";
  p.log = tmp_.file("fault.log");
  const SqlRun clean = sqlrun(counted, c.statement, kxt::fault_env(p));
  ASSERT_EQ(clean.code, 0) << clean.out;
  const kxt::FaultLog log = kxt::read_fault_log(p.log);
  const long total = log.calls;
  ASSERT_GT(total, 2);
  ASSERT_LT(total, 400);
  p.action = part.action;
  p.err = part.err;
  const bool cut = p.action == "cut";
  const bool fail = p.action == "fail";
  // A power cut also after the run's last call: what it answered must last.
  for (const long n : kxt::loop_points(log, part.first, part.step, total + (cut ? 1 : 0), part.step == 1)) {
    if (HasFailure()) break;
    SCOPED_TRACE(std::string(part.action) + " " + part.err + " at call " + std::to_string(n) + " of " +
                 std::to_string(total) + " (" + part.calls + ")");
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
    if (fail || n > total) {
      ASSERT_TRUE(r.code == 0 || r.code == 1) << r.out;
    } else {
      ASSERT_EQ(r.code, -1) << r.out;
    }
    if (cut) kxt::power_cut(p.cut_dir, dir);
    EXPECT_EQ(r.out.find("removed"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir + "/T.mdx"));
    // Done or not: the rows tell, or for an index statement its probe. The
    // probe runs first in the run that reads T, its undoing next; a probe
    // that fails (not done) ends that run, and a second run makes the
    // undoing statement and reads T.
    bool done = false;
    std::string out;
    int state = -1;
    if (c.probe) {
      SqlRun probe;
      state = holds(dir, c.after, kBefore, std::string(c.probe) + c.restore, &out, &probe);
      const std::string probe_text = std::string(c.probe).substr(0, std::strlen(c.probe) - 2);
      done = probe.out.find("  in: " + probe_text + "\n") == std::string::npos;
      if (!done) {
        ASSERT_EQ(probe.code, 1) << probe.out;
        state = holds(dir, c.after, kBefore, c.restore, &out);
      }
    } else {
      state = holds(dir, c.after, kBefore, "", &out);
    }
    ASSERT_NE(state, -1) << "neither before nor after, or not whole:\n" << out << "\nrun:\n" << r.out;
    if (!c.probe) done = state == 0 && as_text(c.after) != as_text(kBefore);
    // A PACK leaves the same rows: done or not, nothing here tells.
    const bool untold = !c.probe && as_text(c.after) == as_text(kBefore);
    if (r.code == 0) {
      EXPECT_TRUE(done || untold) << "ended 0, not done\n" << r.out;
    } else if (r.code == 1 && done) {
      // A failure after the change: the run says that it changed the table.
      EXPECT_TRUE(r.out.find("written to the table") != std::string::npos ||
                  r.out.find("changed the database") != std::string::npos ||
                  r.out.find("closing the database") != std::string::npos)
          << "ended 1, done, not said\n" << r.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Points, StmtLoop, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(kParts)),
                         [](const ::testing::TestParamInfo<std::tuple<StmtCase, Part>>& i) {
                           return std::string(std::get<0>(i.param).name) + std::get<1>(i.param).name;
                         });

}  // namespace
