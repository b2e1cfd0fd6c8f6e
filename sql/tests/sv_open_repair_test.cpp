// The open of a database puts right what a CREATE TABLE or DROP TABLE cut
// short left, with real sqlrun processes on real folders. Each case leaves
// the files as a kill or a power cut at one of the statements' points
// leaves them (the fault loops of sv_ddl_fault_test make them by real
// cuts), then one plain open: it prints one line per repair, the next open
// prints none, the other table's rows are all there, a file with rows
// that no row names is kept aside byte for byte, and the name is usable
// (a SELECT fails cleanly or works, CREATE TABLE and INSERT work). A look
// that fails (the folder read, a file's header) repairs nothing and fails
// nothing; the catalogue's lock failing with an error fails the open.
//
// Each folder is a copy of one that sqlrun made, taken in the test's own
// process with the files' times (an index checks its table by them). The
// loops over failed looks are short (a dozen N at most) and take every N in
// both trees: each checks that some N met the case it is about (a look
// that left the leftover, a CREATE that met it), and the sanitizer tree's
// choice of one N for each call site takes only the first folder read
// there (the sanitizer's own readdir makes them all, one site).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

// Writes `statements` to `script`, then runs sqlrun on `dir` with it (and
// `env` added to the environment), standard error joined to the output.
SqlRun run_sqlrun_script(const std::string& script, const std::string& dir, const std::string& statements,
                         const std::vector<std::string>& env = {}) {
  kxt::write_file(script, statements);
  kxt::Child c({KX_HELPER_SQLRUN, dir, script}, env, kxt::Session::kTest, kxt::Stderr::kMerged);
  const kxt::ExitStatus st = c.wait();
  return SqlRun{st.exited ? st.code : -1, c.output()};
}

// A copy of the folder `from` (its files) in `to`, with the files' times.
void copy_folder(const std::string& from, const std::string& to) {
  fs::create_directory(to);
  for (const auto& e : fs::directory_iterator(from)) {
    const fs::path file = fs::path(to) / e.path().filename();
    fs::copy_file(e.path(), file);
    fs::last_write_time(file, fs::last_write_time(e.path()));
  }
}

class OpenRepairTest : public ::testing::Test {
 protected:
  kxt::TempDir tmp_;
  int serial_ = 0;
  std::string model_;

  SqlRun sqlrun(const std::string& dir, const std::string& statements, const std::vector<std::string>& env = {}) {
    return run_sqlrun_script(tmp_.file("s" + std::to_string(++serial_) + ".sql"), dir, statements, env);
  }
  // A folder with T (unique index TK on K) holding K = 1, 2, and V
  // holding one row that every case must keep: made once by sqlrun, then
  // copied.
  std::string fresh(const std::string& name) {
    if (model_.empty()) {
      const std::string model = tmp_.file("model");
      fs::create_directory(model);
      const SqlRun r = sqlrun(model,
                              "CREATE TABLE T (K INTEGER, V CHAR(4));\nCREATE UNIQUE INDEX TK ON T (K);\n"
                              "INSERT INTO T (K, V) VALUES (1, 'a');\nINSERT INTO T (K, V) VALUES (2, 'b');\n"
                              "CREATE TABLE V (S CHAR(3));\nINSERT INTO V (S) VALUES ('v');\n");
      EXPECT_EQ(r.code, 0) << r.out;
      model_ = model;
    }
    const std::string dir = tmp_.file(name);
    copy_folder(model_, dir);
    return dir;
  }
};

// Marks record `recno` (1-based) of a dBASE file deleted, in place.
void mark_deleted(const std::string& path, int recno) {
  std::string f = kxt::read_file(path);
  const size_t header = static_cast<unsigned char>(f[8]) | static_cast<unsigned char>(f[9]) << 8;
  const size_t rec = static_cast<unsigned char>(f[10]) | static_cast<unsigned char>(f[11]) << 8;
  f[header + rec * static_cast<size_t>(recno - 1)] = '*';
  kxt::write_file(path, f);
}

struct RepairCase {
  const char* name;
  // Brings the folder to what the cut leaves (T and V as fresh() made them).
  void (*arrange)(OpenRepairTest* t, const std::string& dir, const std::string& aside);
  const char* lines;    // what the open prints, in order
  bool t_usable;        // T still answers a SELECT
  bool kept;            // T.cdb.kept holds T's data file as it was
};

// T's files copied aside, DROP TABLE T run, and `back` of them put back:
// a DROP cut after its catalogue pack, before the removals.
void drop_keeping(OpenRepairTest* t, const std::string& dir, const std::string& aside,
                  const std::vector<std::string>& back) {
  fs::create_directory(aside);
  for (const char* f : {"T.cdb", "T.mdx"}) fs::copy_file(dir + "/" + f, aside + "/" + f);
  const SqlRun r = run_sqlrun_script(aside + "/drop.sql", dir, "DROP TABLE T;\n");
  ASSERT_EQ(r.code, 0) << r.out;
  (void)t;
  for (const std::string& f : back) fs::copy_file(aside + "/" + f, dir + "/" + f);
}

const RepairCase kCases[] = {
    {"CreateCutBeforeItsRow",
     [](OpenRepairTest*, const std::string& dir, const std::string& aside) {
       // The data file of a CREATE TABLE U whose row never came: made
       // whole in another folder, then put here alone.
       fs::create_directory(aside);
       const SqlRun r = run_sqlrun_script(aside + "/c.sql", aside, "CREATE TABLE U (W INTEGER);\n");
       ASSERT_EQ(r.code, 0) << r.out;
       fs::copy_file(aside + "/U.cdb", dir + "/U.cdb");
     },
     "file U.cdb: data file of no table, holding no rows, removed\n", true, false},
    {"DropCutBeforeItsRemovals",
     [](OpenRepairTest* t, const std::string& dir, const std::string& aside) {
       drop_keeping(t, dir, aside, {"T.cdb", "T.mdx"});
     },
     "file T.mdx: index file of no table removed\n"
     "file T.cdb: data file of no table, holding 2 rows, kept as T.cdb.kept\n",
     false, true},
    {"DropCutBeforeTheDataFile",
     [](OpenRepairTest* t, const std::string& dir, const std::string& aside) {
       drop_keeping(t, dir, aside, {"T.mdx"});
     },
     "file T.mdx: index file of no table removed\n", false, false},
    {"RowWithoutItsDataFile",
     [](OpenRepairTest*, const std::string& dir, const std::string&) { fs::remove(dir + "/T.cdb"); },
     "table T: catalogue row without its data file T.cdb removed\n"
     "index TK of table T: catalogue row without its table removed\n"
     "file T.mdx: index file of no table removed\n",
     false, false},
    {"DropCutBeforeItsPack",
     [](OpenRepairTest*, const std::string& dir, const std::string& aside) {
       // Rows 3 and 4 of the catalogue are T's own and TK's, marked as
       // DROP TABLE marks them before it packs.
       fs::create_directory(aside);
       fs::copy_file(dir + "/T.cdb", aside + "/T.cdb");
       mark_deleted(dir + "/sys_file.cdb", 3);
       mark_deleted(dir + "/sys_file.cdb", 4);
     },
     "catalogue: 2 rows marked deleted packed out\n"
     "file T.mdx: index file of no table removed\n"
     "file T.cdb: data file of no table, holding 2 rows, kept as T.cdb.kept\n",
     false, true},
    {"IndexRowOfNoTable",
     [](OpenRepairTest*, const std::string& dir, const std::string& aside) {
       fs::create_directory(aside);
       fs::copy_file(dir + "/T.cdb", aside + "/T.cdb");
       mark_deleted(dir + "/sys_file.cdb", 3);
     },
     "index TK of table T: catalogue row without its table removed\n"
     "catalogue: 1 row marked deleted packed out\n"
     "file T.mdx: index file of no table removed\n"
     "file T.cdb: data file of no table, holding 2 rows, kept as T.cdb.kept\n",
     false, true},
    {"FilesWithoutTheKitsMarkStay",
     [](OpenRepairTest*, const std::string& dir, const std::string&) {
       // A user's files: a dBASE header with no generation mark, an index
       // file of another format.
       std::string dbf(64, '\0');
       dbf[0] = 3;
       kxt::write_file(dir + "/X.cdb", dbf);
       kxt::write_file(dir + "/X.mdx", "not an index of ours");
     },
     "", true, false},
};

class OpenRepairCases : public OpenRepairTest, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(OpenRepairCases, OneOpenPutsItRightAndSaysSoOnce) {
  const RepairCase& c = GetParam();
  const std::string dir = fresh("db");
  const std::string aside = tmp_.file("aside");
  c.arrange(this, dir, aside);
  if (HasFatalFailure()) return;
  // One plain open (no statement): the repair and nothing else.
  const SqlRun first = sqlrun(dir, "-- open\n");
  EXPECT_EQ(first.code, 0) << first.out;
  EXPECT_EQ(first.out, c.lines);
  // The next open has nothing to say; the other table is whole.
  const SqlRun v = sqlrun(dir, "SELECT S FROM V;\n");
  EXPECT_EQ(v.code, 0) << v.out;
  EXPECT_EQ(v.out, "v\n");
  if (c.kept) {
    EXPECT_EQ(kxt::read_file(dir + "/T.cdb.kept"), kxt::read_file(aside + "/T.cdb"));
  } else {
    EXPECT_FALSE(fs::exists(dir + "/T.cdb.kept"));
  }
  if (std::string(c.name) == "FilesWithoutTheKitsMarkStay") {
    EXPECT_TRUE(fs::exists(dir + "/X.cdb"));
    EXPECT_TRUE(fs::exists(dir + "/X.mdx"));
  }
  const SqlRun t = sqlrun(dir, "SELECT K FROM T WHERE K = 2;\n");
  if (c.t_usable) {
    EXPECT_EQ(t.code, 0) << t.out;
    EXPECT_EQ(t.out, "2\n");
    const SqlRun u = sqlrun(dir, "CREATE TABLE U (W INTEGER);\nINSERT INTO U (W) VALUES (5);\nSELECT W FROM U;\n");
    EXPECT_EQ(u.code, 0) << u.out;
    EXPECT_EQ(u.out, "5\n");
    return;
  }
  // Gone: the SELECT fails cleanly, and the name is made again with other
  // columns, no index of the old table coming with it.
  EXPECT_EQ(t.code, 1) << t.out;
  EXPECT_NE(t.out.find("SELECT K FROM T"), std::string::npos) << t.out;
  const SqlRun m = sqlrun(dir,
                          "CREATE TABLE T (A CHAR(3));\nINSERT INTO T (A) VALUES ('x');\n"
                          "INSERT INTO T (A) VALUES ('x');\nSELECT A FROM T;\n");
  EXPECT_EQ(m.code, 0) << m.out;
  EXPECT_EQ(m.out, "x\nx\n");
}

INSTANTIATE_TEST_SUITE_P(Leftovers, OpenRepairCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RepairCase>& i) { return std::string(i.param.name); });

// Gives the index row `iname` of the catalogue in `dir` the table name
// `tname`, in place (the row's other fields as they were).
void retarget_index_row(const std::string& dir, const std::string& iname, const std::string& tname) {
  const std::string path = dir + "/sys_file.cdb";
  std::string f = kxt::read_file(path);
  auto u16 = [&f](size_t at) { return static_cast<size_t>(static_cast<unsigned char>(f[at]) | static_cast<unsigned char>(f[at + 1]) << 8); };
  const size_t header = u16(8), rec = u16(10);
  // The fields' offsets in a record: 32-byte descriptors, name first,
  // length at byte 16; a record starts with its deletion flag.
  size_t at = 1, tname_at = 0, iname_at = 0, iname_len = 0;
  for (size_t d = 32; d + 32 <= header; d += 32) {
    const std::string name = f.substr(d, 11).c_str();
    const size_t len = static_cast<unsigned char>(f[d + 16]);
    if (name == "TNAME") tname_at = at;
    if (name == "INAME") iname_at = at, iname_len = len;
    at += len;
  }
  const std::string wanted = (iname + std::string(32, ' ')).substr(0, iname_len);
  for (size_t r = header; r + rec <= f.size(); r += rec) {
    if (f.compare(r + iname_at, iname_len, wanted) != 0) continue;
    f.replace(r + tname_at, 32, (tname + std::string(32, ' ')).substr(0, 32));
    kxt::write_file(path, f);
    return;
  }
  ADD_FAILURE() << "no index row " << iname;
}

// An index made after other tables has its catalogue row apart from its
// table's: the open takes it as its table's and says nothing, and the
// index answers; the same row naming a table that is not there is taken
// out, once.
TEST_F(OpenRepairTest, AnIndexRowApartFromItsTableIsKeptOnlyWithItsTable) {
  const std::string made = "CREATE TABLE W (A CHAR(2));\nCREATE INDEX TV ON T (V);\n";
  const std::string kept = fresh("kept");
  ASSERT_EQ(sqlrun(kept, made).code, 0);
  const SqlRun open = sqlrun(kept, "SELECT K FROM T WHERE V = 'b';\n");
  EXPECT_EQ(open.code, 0) << open.out;
  EXPECT_EQ(open.out, "2\n");
  const std::string lost = fresh("lost");
  ASSERT_EQ(sqlrun(lost, made).code, 0);
  retarget_index_row(lost, "TV", "X");
  const SqlRun first = sqlrun(lost, "-- open\n");
  EXPECT_EQ(first.code, 0) << first.out;
  EXPECT_EQ(first.out, "index TV of table X: catalogue row without its table removed\n");
  // The index file's tag of the row gone goes at T's next use; then T
  // answers as before.
  const SqlRun next = sqlrun(lost, "SELECT K FROM T WHERE K = 2;\n");
  EXPECT_EQ(next.code, 0) << next.out;
  EXPECT_EQ(next.out.find("catalogue row"), std::string::npos) << next.out;
  const SqlRun last = sqlrun(lost, "SELECT K FROM T WHERE K = 2;\n");
  EXPECT_EQ(last.code, 0) << last.out;
  EXPECT_EQ(last.out, "2\n");
}

// Lines of a text, sorted (the files of a folder are listed in no set
// order).
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) lines.push_back(text.substr(at, end - at));
  if (at < text.size()) lines.push_back(text.substr(at));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A catalogue of 40 tables (each with a unique index and a row) with
// three leftovers among them: a DROP of A10 cut before its removals, A20's
// data file gone, a CREATE of U cut before its row. One open puts each
// right and says so, and touches none of the other tables; the next open
// says nothing; both names of the dropped tables can be made again.
TEST_F(OpenRepairTest, LeftoversAmongManyTablesArePutRightAndNothingElse) {
  constexpr int kTables = 40;
  const std::string dir = tmp_.file("many");
  fs::create_directory(dir);
  std::string make, select, rows;
  for (int i = 0; i < kTables; ++i) {
    char t[8];
    snprintf(t, sizeof t, "A%02d", i);
    make += std::string("CREATE TABLE ") + t + " (K INTEGER, V CHAR(4));\nCREATE UNIQUE INDEX K" + t + " ON " + t +
            " (K);\nINSERT INTO " + t + " (K, V) VALUES (" + std::to_string(i) + ", 'r');\n";
    if (i == 10 || i == 20) continue;
    select += std::string("SELECT K FROM ") + t + ";\n";
    rows += std::to_string(i) + "\n";
  }
  ASSERT_EQ(sqlrun(dir, make).code, 0);
  // A DROP of A10 cut after its catalogue pack, before its removals.
  const std::string aside = tmp_.file("aside");
  fs::create_directory(aside);
  for (const char* f : {"A10.cdb", "A10.mdx"}) fs::copy_file(dir + "/" + f, aside + "/" + f);
  ASSERT_EQ(sqlrun(dir, "DROP TABLE A10;\n").code, 0);
  for (const char* f : {"A10.cdb", "A10.mdx"}) fs::copy_file(aside + "/" + f, dir + "/" + f);
  // A20's data file lost; U's data file made whole, its row never written.
  fs::remove(dir + "/A20.cdb");
  const std::string made = tmp_.file("made");
  fs::create_directory(made);
  ASSERT_EQ(sqlrun(made, "CREATE TABLE U (W INTEGER);\n").code, 0);
  fs::copy_file(made + "/U.cdb", dir + "/U.cdb");

  const SqlRun first = sqlrun(dir, "-- open\n");
  EXPECT_EQ(first.code, 0) << first.out;
  EXPECT_EQ(sorted_lines(first.out),
            sorted_lines("table A20: catalogue row without its data file A20.cdb removed\n"
                         "index KA20 of table A20: catalogue row without its table removed\n"
                         "file A10.mdx: index file of no table removed\n"
                         "file A10.cdb: data file of no table, holding 1 rows, kept as A10.cdb.kept\n"
                         "file A20.mdx: index file of no table removed\n"
                         "file U.cdb: data file of no table, holding no rows, removed\n"))
      << first.out;
  // The row lines come first, as the catalogue is put right first.
  EXPECT_EQ(first.out.rfind("table A20: catalogue row without its data file A20.cdb removed\n", 0), 0u) << first.out;
  EXPECT_EQ(kxt::read_file(dir + "/A10.cdb.kept"), kxt::read_file(aside + "/A10.cdb"));
  const SqlRun second = sqlrun(dir, select);
  EXPECT_EQ(second.code, 0) << second.out;
  EXPECT_EQ(second.out, rows);
  const SqlRun again = sqlrun(dir,
                              "CREATE TABLE A10 (B CHAR(2));\nINSERT INTO A10 (B) VALUES ('x');\n"
                              "CREATE TABLE A20 (B CHAR(2));\nINSERT INTO A20 (B) VALUES ('y');\n"
                              "SELECT B FROM A10;\nSELECT B FROM A20;\n");
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_EQ(again.out, "x\ny\n");
}

// The folder reads of the run (the repair's, the kit's sweep of temporary
// files), then the leftover's header read, failed one at a time: an open
// whose look failed repairs nothing, says nothing and does not fail; the
// open after it puts it right.
TEST_F(OpenRepairTest, AFailedLookRepairsNothingAndFailsNothing) {
  struct Look {
    const char* calls;
    const char* path;  // below the folder ("": the folder itself)
  };
  const std::string made = tmp_.file("made");
  fs::create_directory(made);
  ASSERT_EQ(run_sqlrun_script(made + "/c.sql", made, "CREATE TABLE U (W INTEGER);\n").code, 0);
  const std::string repaired = "file U.cdb: data file of no table, holding no rows, removed\n";
  for (const Look& look : {Look{"readdir", ""}, Look{"open", "/U.cdb"}}) {
    SCOPED_TRACE(look.calls);
    kxt::FaultPlan p;
    p.calls = look.calls;
    p.prog = "sqlrun";
    p.log = tmp_.file(std::string("fault-") + look.calls + ".log");
    // The folder with the leftover for run n (0: the counting run).
    auto leftover = [&](long n) {
      const std::string dir = fresh("db-" + std::string(look.calls) + std::to_string(n));
      fs::copy_file(made + "/U.cdb", dir + "/U.cdb");
      fs::remove(p.log);
      p.path = dir + look.path;
      p.at = n;
      return dir;
    };
    const std::string counted = leftover(0);
    const SqlRun counting = sqlrun(counted, "SELECT K FROM T WHERE K = 1;\n", kxt::fault_env(p));
    EXPECT_EQ(counting.code, 0) << counting.out;
    EXPECT_EQ(counting.out, repaired + "1\n");
    const kxt::FaultLog log = kxt::read_fault_log(p.log);
    ASSERT_GT(log.calls, 0);
    bool left = false;
    for (long n = 1; n <= log.calls; ++n) {
      SCOPED_TRACE(n);
      const std::string dir = leftover(n);
      const SqlRun r = sqlrun(dir, "SELECT K FROM T WHERE K = 1;\n", kxt::fault_env(p));
      EXPECT_EQ(r.code, 0) << r.out;
      EXPECT_EQ(kxt::read_fault_log(p.log).faults, 1);
      const bool kept = fs::exists(dir + "/U.cdb");
      EXPECT_EQ(r.out, kept ? "1\n" : repaired + "1\n");
      left = left || kept;
      const SqlRun again = sqlrun(dir, "SELECT K FROM T WHERE K = 1;\n");
      EXPECT_EQ(again.out, kept ? repaired + "1\n" : "1\n");
      EXPECT_FALSE(fs::exists(dir + "/U.cdb"));
    }
    EXPECT_TRUE(left);
  }
}

// A DROP cut short before its removals, and the run's folder reads failed
// one at a time, so that a CREATE TABLE of the name may meet the leftover
// itself (the open's read failed): whichever puts it right, the open or
// the CREATE, keeps the data file with its rows aside, byte for byte.
TEST_F(OpenRepairTest, ACreateThatMeetsALeftoverWithRowsKeepsItAside) {
  const std::string create = "CREATE TABLE T (A CHAR(3));\nINSERT INTO T (A) VALUES ('x');\nSELECT A FROM T;\n";
  kxt::FaultPlan p;
  p.calls = "readdir";
  p.prog = "sqlrun";
  p.log = tmp_.file("fault.log");
  // The folder as the cut DROP leaves it, made once; each run on a copy.
  const std::string dropped = fresh("dropped");
  const std::string aside = tmp_.file("aside");
  drop_keeping(this, dropped, aside, {"T.cdb", "T.mdx"});
  ASSERT_FALSE(HasFatalFailure());
  // Run n (0: the counting run) on a fresh copy.
  auto run = [&](long n) {
    const std::string dir = tmp_.file("db" + std::to_string(n));
    copy_folder(dropped, dir);
    fs::remove(p.log);
    p.path = dir;
    p.at = n;
    // A later folder read is the statement's own: failed, it may fail it.
    const SqlRun r = sqlrun(dir, create, kxt::fault_env(p));
    EXPECT_TRUE(r.code == 0 || (n > 0 && r.code == 1)) << r.out;
    EXPECT_EQ(kxt::read_file(dir + "/T.cdb.kept"), kxt::read_file(aside + "/T.cdb"));
    return r;
  };
  run(0);
  const kxt::FaultLog log = kxt::read_fault_log(p.log);
  ASSERT_GT(log.calls, 0);
  bool by_create = false;
  for (long n = 1; n <= log.calls; ++n) {
    SCOPED_TRACE(n);
    const SqlRun r = run(n);
    if (r.out.find("warning: file T.cdb belongs to no table: kept as T.cdb.kept") != std::string::npos) by_create = true;
  }
  EXPECT_TRUE(by_create);
}

// The catalogue's lock failing with an error (EIO, not held elsewhere) as
// the open takes it: the open fails, as every statement would, having
// changed nothing; the next open puts it right.
TEST_F(OpenRepairTest, ALockThatFailsFailsTheOpen) {
  const std::string made = tmp_.file("made");
  fs::create_directory(made);
  ASSERT_EQ(run_sqlrun_script(made + "/c.sql", made, "CREATE TABLE U (W INTEGER);\n").code, 0);
  const std::string dir = fresh("db");
  fs::copy_file(made + "/U.cdb", dir + "/U.cdb");
  kxt::FaultPlan p;
  p.calls = "lock";
  p.path = dir + "/sys_file.cdb";
  p.prog = "sqlrun";
  p.log = tmp_.file("fault.log");
  p.at = 1;
  const SqlRun r = sqlrun(dir, "SELECT K FROM T WHERE K = 1;\n", kxt::fault_env(p));
  EXPECT_EQ(kxt::read_fault_log(p.log).faults, 1);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("Locking failed"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(dir + "/U.cdb"));
  const SqlRun again = sqlrun(dir, "SELECT K FROM T WHERE K = 1;\n");
  EXPECT_EQ(again.out, "file U.cdb: data file of no table, holding no rows, removed\n1\n");
}

}  // namespace
