// A cursor fetched one row at a time while another process (sqlrun)
// changes what the cursor reads by position: it packs the table, puts an
// index of the same name over other columns in place of the one the
// cursor walks, adds or drops an index. Each fetch after the change goes
// on with every remaining row once, or fails with SQL code -1226 (execute
// again) and keeps failing until the cursor is executed again; it never
// returns a row twice or skips one. An execute after the change reads
// every row once (choosing its index again over the table's new indexes).
//
// The same holds on a file system that keeps no birth times and gives a
// new file the inode number of one removed before (ext4 with 128-byte
// inodes): the reader's table leaves the open-file budget, another process
// packs until the packed file has the inode number of the file the SELECT
// began on, and the table kit's generation mark in the data file's header
// tells the files apart. That case needs a small ext4 image mounted
// through a loop device (root); where none can be mounted it is skipped,
// and DbfTest.GenerationMarkTellsAFileOnTheSameInodeApart shows the
// mark's part alone.
//
// Nothing here waits on time: every other process runs to its end before
// the next fetch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "sql/sv_da.h"
#include "sql/sv_iface.h"
#include "sql/sv_table.h"
#include "sql/tests/sv_proc.h"
#include "testing/kxtest.h"

namespace {

constexpr int kRows = 20;

// The rows 1..20 of T, with V the text of K (whose text order differs
// from K's) and J = 21 - K (the reverse order).
std::string fill_script() {
  std::string s = "CREATE TABLE T (K INTEGER, V CHAR(20), J INTEGER);\nCREATE UNIQUE INDEX TK ON T (K);\n";
  for (int k = 1; k <= kRows; ++k)
    s += "INSERT INTO T (K, V, J) VALUES (" + std::to_string(k) + ", '" + std::to_string(k) + "', " +
         std::to_string(kRows + 1 - k) + ");\n";
  return s;
}

std::vector<int> range(int from, int to, int skip_from = 0, int skip_to = -1) {
  std::vector<int> v;
  for (int k = from; k <= to; ++k)
    if (k < skip_from || k > skip_to) v.push_back(k);
  return v;
}

// A cursor over one table of a database directory, fetched one row at a
// time.
struct Reader {
  SvConnection* conn = nullptr;
  SvCursor* cursor = nullptr;
  SvDescArea* outputs = nullptr;

  bool open(const std::string& db, const char* select) {
    SvConnectBlock block{nullptr, nullptr, db.c_str(), "sv_fetch_identity_test", nullptr, nullptr};
    conn = sv_open(&block);
    if (!conn) return false;
    outputs = sv_alloc_da(1);
    if (!outputs) return false;
    outputs->columns[0].type = SV_TYPE_INT32;
    outputs->columns[0].length = 4;
    cursor = sv_prepare(conn, select, nullptr, outputs);
    return cursor && sv_alloc_da_data(outputs, 1) == 0;
  }
  ~Reader() {
    if (cursor) sv_close_cursor(cursor);  // frees the output area too
    else if (outputs) sv_free_da(outputs);
    if (conn) sv_close(conn);
  }
  // Fetches to the end (0) or a failure (its SQL code), at most `most` rows
  // in all.
  int fetch(std::vector<int>* rows, size_t most) {
    while (rows->size() < most) {
      const int got = sv_fetch(cursor, 1);
      if (got != 1) return got < 0 ? static_cast<int>(sql_code) : 0;
      int32_t v = 0;
      memcpy(&v, outputs->columns[0].data, sizeof v);
      rows->push_back(v);
    }
    return 0;
  }
  // The reader's table leaves the open-file budget, as when other tables
  // need its units: its statements open it again at their next fetch.
  void evict(const char* table) {
    for (SvTable* t = conn->database->tables; t; t = t->next)
      if (strcmp(t->name, table) == 0) {
        sv_release_table(nullptr, t, 1);
        return;
      }
  }
};

struct Case {
  const char* name;
  const char* select;
  const char* other;       // run by sqlrun after the tenth row
  bool may_fail;           // -1226 is a right answer
  std::vector<int> after;  // the rows the SELECT reads once `other` ran
  int32_t again = 0;       // the SQL code of an execute after the change
  // `other` runs on a copy of the database, whose table files are then
  // renamed into the database's place (a packed copy put in place).
  bool on_copy = false;
};

class FetchIdentityTest : public ::testing::Test {
 protected:
  kxt::TempDir dir_;
  int runs_ = 0;

  svt::SqlResult sql(const std::string& db, const std::string& script) {
    return svt::run_sql(dir_, "run" + std::to_string(runs_++), KX_HELPER_SQLRUN, db, script);
  }

  // One case on a fresh database in `parent`: ten rows, the other
  // process's change, then the rest.
  void run_case(const std::string& parent, const Case& k, int n, bool evict = false,
                const std::string& repeat = "", bool* reused = nullptr) {
    SCOPED_TRACE(k.name);
    const std::string db = parent + "/db" + std::to_string(n);
    ASSERT_EQ(mkdir(db.c_str(), 0755), 0);
    const svt::SqlResult made = sql(db, fill_script());
    ASSERT_EQ(made.code, 0) << made.err;
    Reader r;
    ASSERT_TRUE(r.open(db, k.select)) << sql_code;
    ASSERT_EQ(sv_exec(r.cursor), 0) << sql_code;
    struct stat began {};
    ASSERT_EQ(stat((db + "/T.cdb").c_str(), &began), 0);
    std::vector<int> seen;
    ASSERT_EQ(r.fetch(&seen, 10), 0);
    ASSERT_EQ(seen.size(), 10u);
    if (evict) r.evict("T");
    if (k.on_copy) {
      const std::string copy = db + ".copy";
      ASSERT_EQ(mkdir(copy.c_str(), 0755), 0);
      for (const char* f : {"sys_file.cdb", "sys_file.mdx", "T.cdb", "T.mdx"})
        kxt::write_file(copy + "/" + f, kxt::read_file(db + "/" + f));
      const svt::SqlResult o = sql(copy, k.other);
      ASSERT_EQ(o.code, 0) << o.err;
      for (const char* f : {"T.mdx", "T.cdb"})
        ASSERT_EQ(rename((copy + "/" + f).c_str(), (db + "/" + f).c_str()), 0);
    } else {
      const svt::SqlResult o = sql(db, k.other);
      ASSERT_EQ(o.code, 0) << o.err;
    }
    // Packs again (at most 20 times) until the table's file has the inode
    // number of the one the SELECT began on.
    if (!repeat.empty()) {
      struct stat now {};
      for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(stat((db + "/T.cdb").c_str(), &now), 0);
        if (now.st_ino == began.st_ino) break;
        const svt::SqlResult p = sql(db, repeat);
        ASSERT_EQ(p.code, 0) << p.err;
      }
      if (reused) *reused = now.st_ino == began.st_ino;
    }
    const int end = r.fetch(&seen, 100);
    std::vector<int> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a row read twice";
    if (end == 0) {
      EXPECT_EQ(sorted, k.after) << "the fetch ended without every row";
      return;
    }
    EXPECT_TRUE(k.may_fail) << end;
    EXPECT_EQ(end, SQLERR_SVPACK);
    EXPECT_EQ(sv_fetch(r.cursor, 1), -1);  // until it is executed again
    EXPECT_EQ(sql_code, SQLERR_SVPACK);
    // Executed again: every row once, or the execute's own refusal.
    const int rc = sv_exec(r.cursor);
    if (k.again != 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(sql_code, k.again);
      return;
    }
    ASSERT_EQ(rc, 0) << sql_code;
    std::vector<int> again;
    EXPECT_EQ(r.fetch(&again, 100), 0);
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, k.after);
  }
};

TEST_F(FetchIdentityTest, AFetchAcrossAnotherProcesssChangeReadsEveryRowOnceOrFails) {
  const std::vector<int> all = range(1, kRows);
  const std::vector<int> packed = range(1, kRows, 3, 7);
  const std::vector<int> upto15 = range(1, 15);
  const std::vector<int> grown = range(1, kRows + 1);
  const char* pack = "DELETE FROM T WHERE K >= 3 AND K <= 7;\nPACK TABLE T;\n";
  const char* remade_other = "DROP INDEX TK;\nCREATE INDEX TK ON T (V);\n";
  const char* remade_same = "DROP INDEX TK;\nCREATE UNIQUE INDEX TK ON T (K);\n";
  const char* insert = "INSERT INTO T (K, V) VALUES (21, '21');\n";
  const Case cases[] = {
      {"by record number, packed", "SELECT K FROM T", pack, true, packed},
      {"by index, packed", "SELECT K FROM T ORDER BY K", pack, true, packed},
      {"by index descending, packed", "SELECT K FROM T ORDER BY K DESC", pack, true, packed},
      {"by key range, packed", "SELECT K FROM T WHERE K > 0", pack, true, packed},
      {"by record number, a row inserted", "SELECT K FROM T", insert, false, grown},
      {"by index, a row inserted", "SELECT K FROM T ORDER BY K", insert, false, grown},
      {"by key range, the index made again over another column", "SELECT K FROM T WHERE K > 0", remade_other,
       true, all},
      {"by a closed key range, the index made again over another column",
       "SELECT K FROM T WHERE K > 0 AND K <= 15", remade_other, true, upto15},
      {"by a closed key range, the index made again over a column in reverse order",
       "SELECT K FROM T WHERE K > 0 AND K <= 15", "DROP INDEX TK;\nCREATE INDEX TK ON T (J);\n", true, upto15},
      {"by index, the index made again over another column", "SELECT K FROM T ORDER BY K", remade_other, true,
       all, SQLERR_ORDERIDX},
      {"by key range, the index made again over its column", "SELECT K FROM T WHERE K > 0", remade_same, false,
       all},
      {"by key range, another index added", "SELECT K FROM T WHERE K > 0", "CREATE INDEX TV ON T (V);\n", false,
       all},
      {"by key range, the index dropped", "SELECT K FROM T WHERE K > 0", "DROP INDEX TK;\n", true, all},
      {"by record number, a packed copy put in place", "SELECT K FROM T", pack, true, packed, 0, true},
      {"by key range, a packed copy put in place", "SELECT K FROM T WHERE K > 0", pack, true, packed, 0, true},
      {"by record number, the table dropped and made again",
       "SELECT K FROM T", "DROP TABLE T;\nCREATE TABLE T (K INTEGER, V CHAR(20), J INTEGER);\n"
       "INSERT INTO T (K, V) VALUES (99, '99');\n", true, {99}},
  };
  int n = 0;
  for (const Case& k : cases) run_case(dir_.path(), k, n++);
}

// The table's data file written over in place, as cp does (the same
// inode, truncated and written anew), while a cursor has read ten rows:
// by its own backup taken before another process's DELETE and PACK (so of
// another generation mark), by another table's file of the same fields,
// and by its own bytes with the mark zeroed (as another dBASE tool may
// leave it). Each is the same table, read afresh: the fetch after it fails
// with -1226 (its positions were taken in another file) until the cursor
// is executed again, which reads the rows put there once each; an INSERT
// of the same connection is stored, and another process reads every row
// (by record number and through the index, made again from the rows). A
// file of other fields written over it with the same lengths (a field of
// another name) is refused, naming the file.
TEST_F(FetchIdentityTest, ATableWrittenOverInPlaceWithTheSameFieldsIsReadAfresh) {
  enum Kind { kBackup, kOtherTable, kZeroMark, kOtherFields };
  struct InPlace {
    const char* name;
    Kind kind;
    std::vector<int> after;  // the rows of the file put there
  };
  const InPlace cases[] = {
      {"a backup of another mark", kBackup, range(1, kRows)},
      {"another table of the same fields", kOtherTable, range(31, 45)},
      {"its mark zeroed", kZeroMark, range(1, kRows, 3, 7)},
      {"a table of other fields", kOtherFields, {}},
  };
  std::string other = "CREATE TABLE U (K INTEGER, V CHAR(20), J INTEGER);\n"
                      "CREATE TABLE X (K INTEGER, W CHAR(20), J INTEGER);\n";
  for (int k = 31; k <= 45; ++k)
    other += "INSERT INTO U (K, V, J) VALUES (" + std::to_string(k) + ", '" + std::to_string(k) + "', 0);\n"
             "INSERT INTO X (K, W, J) VALUES (" + std::to_string(k) + ", 'x', 0);\n";
  int n = 0;
  for (const char* select : {"SELECT K FROM T", "SELECT K FROM T WHERE K > 0"}) {
    for (const InPlace& k : cases) {
      SCOPED_TRACE(std::string(k.name) + ", " + select);
      const std::string db = dir_.file("inplace" + std::to_string(n++));
      ASSERT_EQ(mkdir(db.c_str(), 0755), 0);
      const svt::SqlResult made = sql(db, fill_script() + other);
      ASSERT_EQ(made.code, 0) << made.err;
      const std::string path = db + "/T.cdb";
      const std::string backup = kxt::read_file(path);
      const svt::SqlResult packed = sql(db, "DELETE FROM T WHERE K >= 3 AND K <= 7;\nPACK TABLE T;\n");
      ASSERT_EQ(packed.code, 0) << packed.err;
      Reader r;
      ASSERT_TRUE(r.open(db, select)) << sql_code;
      ASSERT_EQ(sv_exec(r.cursor), 0) << sql_code;
      std::vector<int> seen;
      ASSERT_EQ(r.fetch(&seen, 10), 0);
      ASSERT_EQ(seen.size(), 10u);
      struct stat before {};
      ASSERT_EQ(stat(path.c_str(), &before), 0);
      std::string bytes;
      switch (k.kind) {
        case kBackup: bytes = backup; break;
        case kOtherTable: bytes = kxt::read_file(db + "/U.cdb"); break;
        case kZeroMark:
          bytes = kxt::read_file(path);
          ASSERT_GE(bytes.size(), 28u);
          ASSERT_NE(bytes.substr(20, 8), std::string(8, '\0'));
          bytes.replace(20, 8, std::string(8, '\0'));
          break;
        case kOtherFields: bytes = kxt::read_file(db + "/X.cdb"); break;
      }
      ASSERT_EQ(bytes.substr(8, 4), backup.substr(8, 4)) << "the same header and record lengths";
      kxt::write_file(path, bytes);
      struct stat written {};
      ASSERT_EQ(stat(path.c_str(), &written), 0);
      ASSERT_EQ(written.st_ino, before.st_ino) << "written in place";
      if (k.kind == kOtherFields) {
        EXPECT_EQ(sv_fetch(r.cursor, 1), -1);
        EXPECT_EQ(sv_engine_code(), E4DATA) << sql_code;
        const std::string text = sv_set_error(r.conn, SQLERR_ENGINE);
        EXPECT_NE(text.find("T.cdb"), std::string::npos) << text;
        EXPECT_NE(text.find("other fields"), std::string::npos) << text;
        EXPECT_EQ(sv_exec(r.cursor), -1);
        EXPECT_EQ(sv_engine_code(), E4DATA) << sql_code;
        EXPECT_EQ(kxt::read_file(path), bytes) << "the file is left as it was put there";
        continue;
      }
      const int end = r.fetch(&seen, 100);
      EXPECT_EQ(end, SQLERR_SVPACK) << "the fetch went on over another file";
      EXPECT_EQ(sv_fetch(r.cursor, 1), -1);  // until it is executed again
      EXPECT_EQ(sql_code, SQLERR_SVPACK);
      ASSERT_EQ(sv_exec(r.cursor), 0) << sql_code;
      std::vector<int> again;
      EXPECT_EQ(r.fetch(&again, 100), 0);
      std::sort(again.begin(), again.end());
      EXPECT_EQ(again, k.after);
      // The same connection goes on writing it; another process reads it.
      SvCursor* ins = sv_prepare(r.conn, "INSERT INTO T (K, V, J) VALUES (50, '50', 0)", nullptr, nullptr);
      ASSERT_NE(ins, nullptr) << sql_code;
      EXPECT_EQ(sv_exec(ins), 0) << sql_code;
      sv_close_cursor(ins);
      for (const char* q : {"SELECT K FROM T;\n", "SELECT K FROM T WHERE K > 0;\n"}) {
        const svt::SqlResult o = sql(db, q);
        ASSERT_EQ(o.code, 0) << o.err;
        std::vector<int> rows;
        std::istringstream in(o.out);
        for (std::string line; std::getline(in, line);) rows.push_back(std::stoi(line));
        std::sort(rows.begin(), rows.end());
        std::vector<int> stored = k.after;
        stored.push_back(50);
        EXPECT_EQ(rows, stored) << q;
      }
    }
  }
}

// Runs a program to its end with its output in dir; its exit code.
int run(const kxt::TempDir& dir, const std::string& name, const std::vector<std::string>& argv) {
  svt::Proc p(dir, name, argv);
  return p.wait();
}

std::string find_program(const char* name) {
  for (const char* d : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string p = std::string(d) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

TEST_F(FetchIdentityTest, TwoPacksOnAFileSystemWithoutBirthTimesAreSeen) {
  const std::string mkfs = find_program("mkfs.ext4"), mount = find_program("mount"), umount = find_program("umount");
  if (geteuid() != 0 || mkfs.empty() || mount.empty() || umount.empty())
    GTEST_SKIP() << "needs root, mkfs.ext4 and mount for a small ext4 image";
  const std::string image = dir_.file("ext4.img");
  const std::string mnt = dir_.file("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  {
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
    close(fd);
  }
  // 128-byte inodes: no birth times, times in whole seconds.
  ASSERT_EQ(run(dir_, "mkfs", {mkfs, "-q", "-F", "-I", "128", image}), 0);
  if (run(dir_, "mount", {mount, "-o", "loop", image, mnt}) != 0)
    GTEST_SKIP() << "no loop device can be mounted here";
  struct Unmount {
    const kxt::TempDir& dir;
    std::string umount, mnt;
    ~Unmount() { run(dir, "umount", {umount, mnt}); }
  } unmount{dir_, umount, mnt};
  const Case cases[] = {
      {"by record number, packed until the inode comes back", "SELECT K FROM T",
       "DELETE FROM T WHERE K >= 3 AND K <= 7;\nPACK TABLE T;\n", true, range(1, kRows, 3, 7)},
      {"by key range, packed until the inode comes back", "SELECT K FROM T WHERE K > 0",
       "DELETE FROM T WHERE K >= 3 AND K <= 7;\nPACK TABLE T;\n", true, range(1, kRows, 3, 7)},
  };
  int n = 0;
  int reuses = 0;
  for (const Case& k : cases) {
    bool reused = false;
    run_case(mnt, k, n++, true, "PACK TABLE T;\n", &reused);
    if (reused) ++reuses;
  }
  // A table dropped and made again with the same fields, until its new
  // file has the inode number of the one the SELECT began on.
  const std::string remake = "DROP TABLE T;\nCREATE TABLE T (K INTEGER, V CHAR(20), J INTEGER);\n"
                             "INSERT INTO T (K, V) VALUES (99, '99');\n";
  const Case made_again = {"by record number, the table made again until the inode comes back", "SELECT K FROM T",
                           remake.c_str(), true, {99}};
  bool reused = false;
  run_case(mnt, made_again, n++, true, remake, &reused);
  if (reused) ++reuses;
  // What the test is about: the file system gave the packed file the
  // inode number of the first one at least once.
  RecordProperty("inode_reused", reuses);
  EXPECT_GT(reuses, 0) << "the file system never reused the inode number";
}

// A prepared statement executed after another process made its index
// again over another column: the execute fails with -1226 (the table's
// definitions are read again) or reads every row once, and the next
// execute reads every row once; a statement prepared after the change
// over the table as this process still has it open does the same; an
// UPDATE changes exactly its rows.
TEST_F(FetchIdentityTest, AnExecuteAfterTheIndexWasMadeAgainChoosesAgain) {
  const std::string db = dir_.file("db");
  ASSERT_EQ(mkdir(db.c_str(), 0755), 0);
  const svt::SqlResult made = sql(db, fill_script());
  ASSERT_EQ(made.code, 0) << made.err;
  Reader r;
  ASSERT_TRUE(r.open(db, "SELECT K FROM T WHERE K > 10 AND K <= 15")) << sql_code;
  SvCursor* update = sv_prepare(r.conn, "UPDATE T SET V = 'x' WHERE K > 15", nullptr, nullptr);
  ASSERT_NE(update, nullptr) << sql_code;
  ASSERT_EQ(sv_exec(r.cursor), 0) << sql_code;
  std::vector<int> seen;
  ASSERT_EQ(r.fetch(&seen, 100), 0);
  EXPECT_EQ(seen, range(11, 15));
  // Made again over J, whose order is K's reversed: key bounds made for K
  // would pass over every row in it.
  const svt::SqlResult o = sql(db, "DROP INDEX TK;\nCREATE INDEX TK ON T (J);\n");
  ASSERT_EQ(o.code, 0) << o.err;
  // Prepared now, over the table as this process opened it (TK on K).
  {
    Reader late;
    late.conn = r.conn;
    late.outputs = sv_alloc_da(1);
    ASSERT_NE(late.outputs, nullptr);
    late.outputs->columns[0].type = SV_TYPE_INT32;
    late.outputs->columns[0].length = 4;
    late.cursor = sv_prepare(r.conn, "SELECT K FROM T WHERE K >= 3 AND K <= 5", nullptr, late.outputs);
    ASSERT_NE(late.cursor, nullptr) << sql_code;
    ASSERT_EQ(sv_alloc_da_data(late.outputs, 1), 0);
    int rc = sv_exec(late.cursor);
    if (rc != 0) {
      EXPECT_EQ(sql_code, SQLERR_SVPACK);
      rc = sv_exec(late.cursor);
    }
    ASSERT_EQ(rc, 0) << sql_code;
    std::vector<int> rows;
    EXPECT_EQ(late.fetch(&rows, 100), 0);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, range(3, 5));
    late.conn = nullptr;  // the connection stays r's
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int rc = sv_exec(r.cursor);
    if (rc != 0) {
      EXPECT_EQ(sql_code, SQLERR_SVPACK);
      rc = sv_exec(r.cursor);
    }
    ASSERT_EQ(rc, 0) << sql_code;
    seen.clear();
    EXPECT_EQ(r.fetch(&seen, 100), 0);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, range(11, 15));
  }
  int rc = sv_exec(update);
  if (rc != 0) {
    EXPECT_EQ(sql_code, SQLERR_SVPACK);
    rc = sv_exec(update);
  }
  EXPECT_EQ(rc, 0) << sql_code;
  sv_close_cursor(update);
  const svt::SqlResult after = sql(db, "SELECT K FROM T WHERE V = 'x';\n");
  ASSERT_EQ(after.code, 0) << after.err;
  std::string want;
  for (int k = 16; k <= kRows; ++k) want += std::to_string(k) + "\n";
  EXPECT_NE(after.out.find(want), std::string::npos) << after.out;
}

}  // namespace
