// Cross-process locks with real processes: sqlrun writers inserting into one
// table at once lose no row and leave every index equal to the table, a
// reader running meanwhile always sees a prefix of the rows and never an
// error, a statement kept out past the lock wait fails with SQL code -1230
// naming its table, file and line and changes nothing, a holder killed
// with SIGKILL keeps nobody waiting, and a database held for a run of
// statements (sv_hold_database) keeps every other process out until it is
// given back, with what the run wrote on the files by then, as a prepared
// statement held from its execute to its last fetch (sv_hold_cursor) keeps
// writers of its table out.
//
// A PACK killed midway leaves no temporary file after the next statement on
// its table, and a sweep never removes the temporary file of a PACK that
// still runs. A waiter stopped (SIGSTOP) in the queue keeps nobody out once the lock
// is free, while a waiter that runs still goes before a newcomer. A
// statement that waits while its file is packed twice (the catalogue by
// two DROP INDEX, a table by two packs) does its work on the file the path
// names. A cursor fetched across another process's DELETE and PACK reads
// every remaining row once or fails with -1226 (execute again), never
// skipping or repeating a row unseen.
//
// No step waits on time: the writers' and readers' ends are process exits,
// the holder says when it holds its locks, and "at once" is shown by a
// lock wait of 0 (-w 0), which never waits at all. Three tests are about
// the wait itself: one bounds a statement's run by twice its wait (the
// second wait is room for the start-up, so only a statement that waits
// twice can miss it), and two let a stopped statement's wait run out by
// sleeping past it (any longer sleep does the same).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sql/dbase/dbkindex.h"
#include "sql/dbase/dbkit.h"
#include "sql/sv_da.h"
#include "sql/sv_iface.h"
#include "sql/tests/sv_proc.h"
#include "testing/kxtest.h"

namespace {

using svt::dot_files;
using svt::lines_of;
using svt::Proc;
using svt::proc_state;

constexpr int kWriters = 4;
constexpr int kRowsEach = 2000;

// The turnstile of a table file: the byte after the lock proper, as the
// table kit places it, for a lock of the given type.
struct flock turnstile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = (static_cast<off_t>(1) << 62) + 1;
  fl.l_len = 1;
  return fl;
}

// The process that holds the turnstile of a table file (the byte after the
// lock proper, as the table kit places it), or 0.
pid_t turnstile_holder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock fl = turnstile(F_WRLCK);
  const int rc = fcntl(fd, F_GETLK, &fl);
  close(fd);
  return rc == 0 && fl.l_type != F_UNLCK ? fl.l_pid : 0;
}

// Takes the turnstile of a table file on a descriptor of its own (as a
// waiter of the kit does before it queues for the lock proper): the
// descriptor, or -1.
int take_turnstile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock fl = turnstile(F_WRLCK);
  if (fcntl(fd, F_SETLK, &fl) == 0) return fd;
  close(fd);
  return -1;
}

// Lets go of a turnstile taken by take_turnstile; the descriptor stays open.
bool drop_turnstile(int fd) {
  struct flock fl = turnstile(F_UNLCK);
  return fcntl(fd, F_SETLK, &fl) == 0;
}

// Sends sig and waits until the process is stopped (SIGSTOP) or runs again
// (SIGCONT).
bool signal_and_see(pid_t pid, int sig) {
  if (::kill(pid, sig) != 0) return false;
  return kxt::wait_until([&] { return (proc_state(pid) == 'T') == (sig == SIGSTOP); });
}

class SvLockTest : public ::testing::Test {
 protected:
  kxt::TempDir dir_;
  std::string db_ = dir_.file("db");
  int runs_ = 0;

  void SetUp() override {
    ASSERT_EQ(mkdir(db_.c_str(), 0755), 0);
    ASSERT_EQ(sql("CREATE TABLE T (K INTEGER, V CHAR(20));\n"
                  "CREATE UNIQUE INDEX TK ON T (K);\n"
                  "CREATE INDEX TV ON T (V);\n")
                  .code,
              0);
  }

  using Result = svt::SqlResult;

  // One sqlrun run of `script` to its end.
  Result sql(const std::string& script, const std::vector<std::string>& opts = {}) {
    return svt::run_sql(dir_, "run" + std::to_string(runs_++), KX_HELPER_SQLRUN, db_, script, opts);
  }

  std::string file_bytes(const char* name) { return kxt::read_file(db_ + "/" + name); }

  // T opened by this process through the table kit, with its index, the
  // locks on; null when it cannot be.
  DbfData* kit_table(DbkContext* c) {
    dbk_init(c);
    c->locking = 1;
    DbfData* d = dbf_open(c, (db_ + "/T.cdb").c_str());
    return d && idx_open(d, nullptr) ? d : nullptr;
  }
};

// Key of writer w's row i, and its V text.
int key_of(int w, int i) { return w * 100000 + i; }

TEST_F(SvLockTest, WritersAtOnceLoseNoRowAndReadersSeeAPrefix) {
  std::vector<std::unique_ptr<Proc>> writers;
  for (int w = 0; w < kWriters; ++w) {
    std::string script;
    for (int i = 0; i < kRowsEach; ++i)
      script += "INSERT INTO T (K, V) VALUES (" + std::to_string(key_of(w, i)) + ", 'w" + std::to_string(w) +
                "r" + std::to_string(i % 97) + "');\n";
    const std::string file = dir_.file("w" + std::to_string(w) + ".sql");
    kxt::write_file(file, script);
    writers.push_back(std::make_unique<Proc>(dir_, "w" + std::to_string(w),
                                             std::vector<std::string>{KX_HELPER_SQLRUN, db_, file}));
    ASSERT_GT(writers.back()->pid, 0);
  }
  // Readers while the writers run: every read succeeds and is a list of
  // whole rows in record order, so each one must be a prefix of the final
  // table; each writer's rows, which it inserts in key order, arrive in
  // that order.
  // (At most kReads of them: each one keeps the writers out while it reads.)
  constexpr size_t kReads = 60;
  std::vector<std::vector<std::string>> reads;
  auto all_ended = [&]() {
    bool all = true;
    for (auto& w : writers) all = w->ended() && all;
    return all;
  };
  do {
    const Result r = sql("SELECT K FROM T;\n");
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(r.err, "");
    reads.push_back(lines_of(r.out));
  } while (!all_ended() && reads.size() < kReads);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(writers[w]->wait(), 0) << writers[w]->err();
    EXPECT_EQ(writers[w]->err(), "");
  }
  const Result full = sql("SELECT K, V FROM T;\n");
  ASSERT_EQ(full.code, 0) << full.err;
  std::vector<std::string> rows = lines_of(full.out);
  ASSERT_EQ(rows.size(), static_cast<size_t>(kWriters * kRowsEach));
  std::vector<std::string> keys;
  std::set<int> seen;
  for (const std::string& row : rows) {
    keys.push_back(row.substr(0, row.find('|')));
    seen.insert(std::stoi(keys.back()));
  }
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kRowsEach; ++i) EXPECT_EQ(seen.count(key_of(w, i)), 1u) << key_of(w, i);
  for (const auto& read : reads) {
    ASSERT_LE(read.size(), keys.size());
    EXPECT_TRUE(std::equal(read.begin(), read.end(), keys.begin())) << "a read of " << read.size() << " rows";
  }
  // Every index scan gives the full scan's rows.
  std::vector<std::string> by_key = lines_of(sql("SELECT K, V FROM T ORDER BY K;\n").out);
  std::vector<std::string> by_v = lines_of(sql("SELECT K, V FROM T ORDER BY V;\n").out);
  std::vector<std::string> sorted = rows;
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a) < std::stoi(b);
  });
  EXPECT_EQ(by_key, sorted);
  ASSERT_EQ(by_v.size(), rows.size());
  for (size_t i = 1; i < by_v.size(); ++i)
    EXPECT_LE(by_v[i - 1].substr(by_v[i - 1].find('|')), by_v[i].substr(by_v[i].find('|')));
  std::vector<std::string> a = by_v, b = rows;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
  // Single keys through the unique index.
  const Result one = sql("SELECT V FROM T WHERE K = " + std::to_string(key_of(3, kRowsEach - 1)) + ";\n");
  EXPECT_EQ(one.out, "w3r" + std::to_string((kRowsEach - 1) % 97) + "\n");
}

TEST_F(SvLockTest, WriterKeptOutPastTheWaitFailsAndChangesNothing) {
  ASSERT_EQ(sql("INSERT INTO T (K, V) VALUES (1, 'one');\n").code, 0);
  // The table held as a process that keeps it open holds it while it
  // executes a write.
  kxt::Child holder({KX_HELPER_SV_LOCK_HOLDER, db_, "INSERT INTO T (K, V) VALUES (2, 'two')", "table"});
  ASSERT_TRUE(holder.wait_line("held"));
  const std::string data = file_bytes("T.cdb"), index = file_bytes("T.mdx");
  const std::string cat = file_bytes("sys_file.cdb"), cat_index = file_bytes("sys_file.mdx");
  ASSERT_FALSE(data.empty() || index.empty() || cat.empty() || cat_index.empty());
  // A wait that ends (-w 0.2), and no wait at all (-w 0): the same answer.
  for (const char* wait : {"0.2", "0"}) {
    SCOPED_TRACE(wait);
    const Result r = sql("SELECT K FROM T;\nINSERT INTO T (K, V) VALUES (3, 'three');\n", {"-w", wait});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(".sql:1: SQL code -1230: table T is in use by another process"), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(file_bytes("T.cdb"), data);
  EXPECT_EQ(file_bytes("T.mdx"), index);
  EXPECT_EQ(file_bytes("sys_file.cdb"), cat);
  EXPECT_EQ(file_bytes("sys_file.mdx"), cat_index);
  holder.kill(SIGTERM);
  holder.wait();
  const Result after = sql("SELECT K FROM T;\n", {"-w", "0"});
  EXPECT_EQ(after.code, 0) << after.err;
  EXPECT_EQ(after.out, "1\n");
}

TEST_F(SvLockTest, HolderKilledInItsWriteKeepsNobodyWaiting) {
  ASSERT_EQ(sql("INSERT INTO T (K, V) VALUES (1, 'one');\n").code, 0);
  // The holder has written its row and changed the index in memory and
  // marked the file, and dies before it finishes the statement.
  kxt::Child holder({KX_HELPER_SV_LOCK_HOLDER, db_, "INSERT INTO T (K, V) VALUES (2, 'two')", "run"});
  ASSERT_TRUE(holder.wait_line("held"));
  holder.kill(SIGKILL);
  const kxt::ExitStatus st = holder.wait();
  EXPECT_EQ(st.signal, SIGKILL);
  // With no wait at all: the next statement goes on at once, and the
  // indexes agree with the table.
  const Result r = sql("INSERT INTO T (K, V) VALUES (3, 'three');\nSELECT K FROM T;\n", {"-w", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> rows = lines_of(r.out);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows.front(), "1");
  EXPECT_EQ(rows.back(), "3");
  std::vector<std::string> by_key = lines_of(sql("SELECT K FROM T ORDER BY K;\n", {"-w", "0"}).out);
  std::vector<std::string> by_v = lines_of(sql("SELECT K FROM T ORDER BY V;\n", {"-w", "0"}).out);
  std::vector<std::string> sorted = rows;
  std::sort(sorted.begin(), sorted.end());
  std::sort(by_v.begin(), by_v.end());
  EXPECT_EQ(by_key, sorted);
  EXPECT_EQ(by_v, sorted);
}

TEST_F(SvLockTest, DatabaseHeldForARunKeepsOthersOutAndWritesAtItsRelease) {
  ASSERT_EQ(sql("INSERT INTO T (K, V) VALUES (1, 'one');\n").code, 0);
  SvConnectBlock block{nullptr, nullptr, db_.c_str(), "sv_lock_test", nullptr, nullptr};
  SvConnection* conn = sv_open(&block);
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(sv_hold_database(conn), 0);
  // T opens inside the hold: it is locked as it opens.
  for (const char* text : {"INSERT INTO T (K, V) VALUES (2, 'two')", "UPDATE T SET V = 'uno' WHERE K = 1"}) {
    SvCursor* c = sv_prepare(conn, text, nullptr, nullptr);
    ASSERT_NE(c, nullptr) << text;
    EXPECT_EQ(sv_exec(c), 0) << text;
    sv_close_cursor(c);
  }
  // Statements that may not wait are refused and see nothing of the run;
  // one that would write changes nothing.
  const std::string data = file_bytes("T.cdb");
  for (const char* script : {"SELECT K FROM T;\n", "INSERT INTO T (K, V) VALUES (3, 'three');\n"}) {
    SCOPED_TRACE(script);
    const Result r = sql(script, {"-w", "0"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("is in use by another process"), std::string::npos) << r.err;
  }
  EXPECT_EQ(file_bytes("T.cdb"), data);
  // Given back: the next process finds the run's rows through the indexes.
  EXPECT_EQ(sv_release_database(conn), 0);
  const Result r = sql("SELECT K, V FROM T ORDER BY V;\nSELECT V FROM T WHERE K = 2;\n", {"-w", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "2|two\n1|uno\ntwo\n");
  EXPECT_EQ(sv_close(conn), 0);
}

TEST_F(SvLockTest, CursorHeldFromItsExecuteToItsLastFetchKeepsWritersOut) {
  ASSERT_EQ(sql("INSERT INTO T (K, V) VALUES (1, 'one');\nINSERT INTO T (K, V) VALUES (2, 'two');\n").code, 0);
  SvConnectBlock block{nullptr, nullptr, db_.c_str(), "sv_lock_test", nullptr, nullptr};
  SvConnection* conn = sv_open(&block);
  ASSERT_NE(conn, nullptr);
  const char* text = "SELECT K FROM T ORDER BY K";
  SvDescArea* params = nullptr;
  SvDescArea* outputs = nullptr;
  ASSERT_EQ(sv_describe_sql(conn, text, &params, &outputs), 0);
  ASSERT_NE(outputs, nullptr);
  ASSERT_EQ(sv_alloc_da_data(outputs, 1), 0);
  SvCursor* c = sv_prepare(conn, text, params, outputs);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(sv_hold_cursor(c), 0);
  ASSERT_EQ(sv_exec(c), 0);
  // Between the execute and the fetches the table stays locked: a writer
  // that may not wait is refused and changes nothing.
  const std::string data = file_bytes("T.cdb");
  const Result refused = sql("INSERT INTO T (K, V) VALUES (3, 'three');\n", {"-w", "0"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("table T is in use by another process"), std::string::npos) << refused.err;
  EXPECT_EQ(file_bytes("T.cdb"), data);
  EXPECT_EQ(sv_fetch(c, 1), 1);
  EXPECT_EQ(sv_fetch(c, 1), 1);
  EXPECT_EQ(sv_release_statement(conn), 0);
  // Given back: the writer goes on at once.
  const Result r = sql("INSERT INTO T (K, V) VALUES (3, 'three');\nSELECT K FROM T ORDER BY K;\n", {"-w", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "1\n2\n3\n");
  sv_close_cursor(c);
  EXPECT_EQ(sv_close(conn), 0);
}

TEST_F(SvLockTest, WaiterStoppedInTheQueueKeepsNobodyOut) {
  ASSERT_EQ(sql("INSERT INTO T (K, V) VALUES (1, 'one');\n").code, 0);
  // A statement holds its locks in the middle of its update, and is
  // stopped there.
  kxt::Child first({KX_HELPER_SV_LOCK_HOLDER, db_, "UPDATE T SET V = 'uno' WHERE K = 1", "run"});
  ASSERT_TRUE(first.wait_line("held"));
  ASSERT_TRUE(signal_and_see(first.pid(), SIGSTOP));
  // A second one queues for up to a minute, and is stopped while it waits.
  const std::string script = dir_.file("second.sql");
  kxt::write_file(script, "UPDATE T SET V = 'dos' WHERE K = 1;\n");
  Proc second(dir_, "second", {KX_HELPER_SQLRUN, "-w", "60", db_, script});
  ASSERT_GT(second.pid, 0);
  ASSERT_TRUE(kxt::wait_until([&] {
    return turnstile_holder(db_ + "/sys_file.cdb") == second.pid || turnstile_holder(db_ + "/T.cdb") == second.pid;
  }));
  ASSERT_TRUE(signal_and_see(second.pid, SIGSTOP));
  // The first goes on and ends: nobody holds the table now.
  ASSERT_TRUE(signal_and_see(first.pid(), SIGCONT));
  first.kill(SIGTERM);
  first.wait();
  // A third statement gets its row without waiting for the stopped one.
  const Result third = sql("SELECT K FROM T WHERE K = 1;\n", {"-w", "2"});
  EXPECT_EQ(third.code, 0) << third.err;
  EXPECT_EQ(third.out, "1\n");
  // The second, let go on, ends its statement.
  ASSERT_TRUE(signal_and_see(second.pid, SIGCONT));
  EXPECT_EQ(second.wait(), 0) << second.err();
  const Result after = sql("SELECT V FROM T WHERE K = 1;\n", {"-w", "0"});
  EXPECT_EQ(after.out, "dos\n") << after.err;
}

TEST_F(SvLockTest, ARunningWaiterGoesFirstAndAStoppedOneIsPassedBy) {
  ASSERT_EQ(sql("INSERT INTO T (K, V) VALUES (1, 'one');\n").code, 0);
  // A process waiting at the table's turnstile (as the kit's waiters do)
  // while nobody holds the lock itself: it is about to take the lock.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t waiter = fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    const int fd = open((db_ + "/T.cdb").c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl = turnstile(F_WRLCK);
    const char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 'y');
  struct Case {
    int sig;        // what the waiter was sent last
    int code;       // sqlrun's exit code with no wait at all
  };
  for (const Case& c : {Case{SIGCONT, 1}, Case{SIGSTOP, 0}, Case{SIGCONT, 1}}) {
    SCOPED_TRACE(c.sig == SIGSTOP ? "stopped" : "running");
    ASSERT_TRUE(signal_and_see(waiter, c.sig));
    const Result r = sql("SELECT K FROM T;\n", {"-w", "0"});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.code == 0 ? "1\n" : "");
    if (c.code != 0) {
      EXPECT_NE(r.err.find("table T is in use by another process"), std::string::npos) << r.err;
    }
  }
  ::kill(waiter, SIGKILL);
  waitpid(waiter, nullptr, 0);
  // Gone with its files: nobody waits.
  EXPECT_EQ(sql("SELECT K FROM T;\n", {"-w", "0"}).out, "1\n");
}

TEST_F(SvLockTest, PackKilledMidwayLeavesNoTemporaryFileAfterTheNextStatement) {
  std::string fill;
  for (int k = 1; k <= 600; ++k) fill += "INSERT INTO T (K, V) VALUES (" + std::to_string(k) + ", 'v');\n";
  ASSERT_EQ(sql(fill).code, 0);
  std::string expected;  // the keys left, in order
  struct Case {
    const char* point;  // where the PACK is cut
    const char* next;   // the next statement on the table
  };
  const Case cases[] = {
      {"pack-copy", "INSERT INTO T (K, V) VALUES (1000, 'w');\n"},
      {"pack-commit", "PACK TABLE T;\n"},
      {"replace", "UPDATE T SET V = 'u' WHERE K = 1000;\n"},
  };
  int deleted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    // Rows to remove, so that each PACK has work.
    ASSERT_EQ(sql("DELETE FROM T WHERE K <= " + std::to_string(deleted += 100) + ";\n").code, 0);
    const std::string script = dir_.file(std::string(c.point) + ".sql");
    kxt::write_file(script, "PACK TABLE T;\n");
    kxt::Child pack({KX_HELPER_SQLRUN_STOPS, db_, script}, {std::string("KXDBK_STOP_AT=") + c.point});
    ASSERT_TRUE(kxt::wait_until([&] { return proc_state(pack.pid()) == 'T'; }));
    const std::vector<std::string> left = dot_files(db_);
    ASSERT_FALSE(left.empty());
    // The stopped PACK still writes its copy: a sweep leaves it alone.
    EXPECT_EQ(dbk_sweep_temps((db_ + "/T.cdb").c_str()), 0);
    EXPECT_EQ(dot_files(db_), left);
    pack.kill(SIGKILL);
    EXPECT_EQ(pack.wait().signal, SIGKILL);
    EXPECT_EQ(dot_files(db_), left);
    const Result next = sql(c.next);
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(dot_files(db_), std::vector<std::string>{});
  }
  // Every row kept, through the table and through both indexes.
  std::string keys;
  for (int k = deleted + 1; k <= 600; ++k) keys += std::to_string(k) + "\n";
  keys += "1000\n";
  EXPECT_EQ(sql("SELECT K FROM T;\n").out, keys);
  EXPECT_EQ(sql("SELECT K FROM T ORDER BY K;\n").out, keys);
  EXPECT_EQ(sql("SELECT K FROM T WHERE V = 'u';\n").out, "1000\n");
}

// A process that keeps the table open across statements, as the kit's
// users do, and a PACK of another process killed after its packed copy took
// the table's place and before the index followed: the holder's next lock
// finds the packed table (the index file at the path is still the one it
// holds, so the file that went has to tell it).
TEST_F(SvLockTest, AHolderSeesAPackCutBeforeItsIndexFollowed) {
  std::string fill;
  for (int k = 1; k <= 10; ++k) fill += "INSERT INTO T (K, V) VALUES (" + std::to_string(k) + ", 'v');\n";
  ASSERT_EQ(sql(fill + "DELETE FROM T WHERE K <= 4;\n").code, 0);
  DbkContext c;
  DbfData* d = kit_table(&c);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dbf_lock(d, DBF_LOCK_SHARED), 0);
  EXPECT_EQ(dbf_record_count(d), 10);
  ASSERT_EQ(dbf_release(d), 0);

  const std::string script = dir_.file("pack.sql");
  kxt::write_file(script, "PACK TABLE T;\n");
  kxt::Child pack({KX_HELPER_SQLRUN_STOPS, db_, script}, {"KXDBK_STOP_AT=replace"});
  ASSERT_TRUE(kxt::wait_until([&] { return proc_state(pack.pid()) == 'T'; }));
  pack.kill(SIGKILL);
  pack.wait();

  ASSERT_EQ(dbf_lock(d, DBF_LOCK_SHARED), 0);
  EXPECT_EQ(dbf_record_count(d), 6);
  ASSERT_EQ(dbf_go(d, 1), 0);
  char text[16];
  EXPECT_STREQ(fld_text(dbf_field_by_name(d, "K"), text, sizeof text), "5");
  idx_select(d, idx_tag(idx_of(d), "TK"));
  EXPECT_EQ(idx_seek(d, "8"), 0);
  EXPECT_EQ(dbf_recno(d), 4);
  idx_select(d, nullptr);
  EXPECT_EQ(dbf_release(d), 0);
  EXPECT_EQ(dbk_close_all(&c), 0);
}

TEST_F(SvLockTest, APackLetGoOnAfterAStopEndsWithItsCopyInPlace) {
  ASSERT_EQ(sql("INSERT INTO T (K, V) VALUES (1, 'one');\nINSERT INTO T (K, V) VALUES (2, 'two');\n"
                "DELETE FROM T WHERE K = 1;\n")
                .code,
            0);
  const std::string script = dir_.file("pack.sql");
  kxt::write_file(script, "PACK TABLE T;\n");
  kxt::Child pack({KX_HELPER_SQLRUN_STOPS, db_, script}, {"KXDBK_STOP_AT=pack-commit"});
  ASSERT_TRUE(kxt::wait_until([&] { return proc_state(pack.pid()) == 'T'; }));
  EXPECT_EQ(dbk_sweep_temps((db_ + "/T.cdb").c_str()), 0);
  ASSERT_EQ(::kill(pack.pid(), SIGCONT), 0);
  const kxt::ExitStatus st = pack.wait();
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_EQ(dot_files(db_), std::vector<std::string>{});
  EXPECT_EQ(sql("SELECT K, V FROM T;\n").out, "2|two\n");
}

// A process of the engine that prepared `text` (its table opened) and
// executes it when told, waiting for its locks as long as it takes: a
// child of this process, whose exit code tells whether the statement
// succeeded.
class PreparedWaiter {
 public:
  // stop_at: the point of the table kit where the execute stops
  // (KXDBK_STOP_AT); before: a statement the process runs between its
  // prepare and the execute.
  PreparedWaiter(const std::string& db, const char* text, const char* stop_at = nullptr,
                 const char* before = nullptr) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      sv_set_lock_wait(120000);
      SvConnectBlock block{nullptr, nullptr, db.c_str(), "waiter", nullptr, nullptr};
      SvConnection* conn = sv_open(&block);
      SvCursor* cur = conn ? sv_prepare(conn, text, nullptr, nullptr) : nullptr;
      if (cur && before) {
        SvCursor* other = sv_prepare(conn, before, nullptr, nullptr);
        if (!other || sv_exec(other) != 0) _exit(2);
        sv_close_cursor(other);
      }
      char go = cur ? 'r' : 'n';
      if (write(up[1], &go, 1) != 1 || read(down[0], &go, 1) != 1 || !cur) _exit(2);
      if (stop_at) {
        sv_kit()->stop_at = stop_at;
      }
      const int rc = sv_exec(cur);
      if (rc != 0) fprintf(stderr, "waiter: %s: SQL code %d\n", text, static_cast<int>(sql_code));
      sv_close_cursor(cur);
      _exit(rc == 0 && sv_close(conn) == 0 ? 0 : 1);
    }
    close(up[1]);
    close(down[0]);
    go_ = down[1];
    char ready = 0;
    ready_ = pid_ > 0 && read(up[0], &ready, 1) == 1 && ready == 'r';
    close(up[0]);
  }
  ~PreparedWaiter() {
    if (go_ >= 0) close(go_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  PreparedWaiter(const PreparedWaiter&) = delete;
  PreparedWaiter& operator=(const PreparedWaiter&) = delete;

  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }
  bool go() {
    const bool ok = write(go_, "g", 1) == 1;
    close(go_);
    go_ = -1;
    return ok;
  }
  // Waits for the end (bounded against hangs): the exit code, -1 when it
  // did not exit by itself.
  int wait() {
    int status = 0;
    if (!kxt::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool ready_ = false;
  bool reaped_ = false;
};

// A process waits for the catalogue's lock with a CREATE INDEX while the
// holder, holding the database for a run of statements, drops two indexes
// (each DROP INDEX packs the catalogue into a new file). The first pack
// lets the waiter have the old file, whose lock it gives back to queue for
// the new file's; the second replaces that one too. The waiter's index
// then exists in the catalogue the path names. Each step waits for the
// waiter to be seen at the turnstile of the file the path names (it
// queues there while it waits for the lock proper).
TEST_F(SvLockTest, ACreateIndexWaitingThroughTwoPacksOfTheCatalogueIsInIt) {
  ASSERT_EQ(sql("INSERT INTO T (K, V) VALUES (1, 'one');\nCREATE INDEX XA ON T (K);\n"
                "CREATE INDEX XB ON T (V);\n")
                .code,
            0);
  PreparedWaiter waiter(db_, "CREATE INDEX PB ON T (V)");
  ASSERT_TRUE(waiter.ready());
  SvConnectBlock block{nullptr, nullptr, db_.c_str(), "sv_lock_test", nullptr, nullptr};
  SvConnection* conn = sv_open(&block);
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(sv_hold_database(conn), 0);
  ASSERT_TRUE(waiter.go());
  for (const char* drop : {"DROP INDEX XA", "DROP INDEX XB"}) {
    SCOPED_TRACE(drop);
    ASSERT_TRUE(kxt::wait_until([&] { return turnstile_holder(db_ + "/sys_file.cdb") == waiter.pid(); }));
    SvCursor* cur = sv_prepare(conn, drop, nullptr, nullptr);
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(sv_exec(cur), 0) << sql_code;
    sv_close_cursor(cur);
  }
  EXPECT_EQ(sv_release_database(conn), 0);
  EXPECT_EQ(sv_close(conn), 0);
  EXPECT_EQ(waiter.wait(), 0);
  const Result r = sql("DROP INDEX PB;\nSELECT V FROM T WHERE K = 1;\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "one\n");
}

// An INSERT of a process that keeps its table open locks the table alone;
// it waits while the holder packs the table twice under one lock. The row
// is in the table the path names, found by a full scan and through each
// index.
TEST_F(SvLockTest, AnInsertWaitingThroughTwoPacksOfItsTableKeepsItsRow) {
  ASSERT_EQ(sql("INSERT INTO T (K, V) VALUES (1, 'one');\nINSERT INTO T (K, V) VALUES (2, 'two');\n"
                "DELETE FROM T WHERE K = 1;\n")
                .code,
            0);
  PreparedWaiter waiter(db_, "INSERT INTO T (K, V) VALUES (7, 'seven')");
  ASSERT_TRUE(waiter.ready());
  DbkContext c;
  DbfData* d = kit_table(&c);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dbf_lock(d, DBF_LOCK_EXCLUSIVE), 0);
  ASSERT_TRUE(waiter.go());
  for (int pack = 1; pack <= 2; ++pack) {
    SCOPED_TRACE(pack);
    ASSERT_TRUE(kxt::wait_until([&] { return turnstile_holder(db_ + "/T.cdb") == waiter.pid(); }));
    EXPECT_EQ(dbf_pack(d), 0);
  }
  EXPECT_EQ(dbf_record_count(d), 1);
  EXPECT_EQ(dbf_release(d), 0);
  EXPECT_EQ(dbk_close_all(&c), 0);
  EXPECT_EQ(waiter.wait(), 0);
  const Result r = sql("SELECT K FROM T;\nSELECT K FROM T ORDER BY K;\nSELECT K FROM T ORDER BY V;\n"
                       "SELECT V FROM T WHERE K = 7;\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "2\n7\n2\n7\n7\n2\nseven\n");
}

// Every statement against a table whose lock another process holds waits
// once, however often it opens the table (an INSERT without a column list
// opens it again to name its columns in the report): each, run with a
// wait of kWaitS seconds, has failed with -1230 before twice that wait has
// gone by, the second wait being the start-up's room. Each runs on a copy
// of the database of its own, all at once (on one database all but one
// would wait for the catalogue, which each holds while it waits for the
// table).
TEST_F(SvLockTest, EveryStatementAgainstAHeldLockFailsWithinItsWait) {
  ASSERT_EQ(sql("INSERT INTO T (K, V) VALUES (1, 'one');\n").code, 0);
  const char* statements[] = {"INSERT INTO T (K, V) VALUES (2, 'two');", "INSERT INTO T VALUES (3, 'three');",
                              "UPDATE T SET V = 'uno' WHERE K = 1;",     "DELETE FROM T WHERE K = 1;",
                              "SELECT K FROM T;",                        "PACK TABLE T;",
                              "CREATE INDEX TX ON T (K);"};
  constexpr size_t kRuns = sizeof statements / sizeof statements[0];
  constexpr int kWaitS = 10;
  const std::string data = file_bytes("T.cdb");
  std::vector<std::string> files;
  DIR* folder = opendir(db_.c_str());
  ASSERT_NE(folder, nullptr);
  while (const struct dirent* e = readdir(folder))
    if (e->d_name[0] != '.') files.push_back(e->d_name);
  closedir(folder);
  DbkContext holders[kRuns];
  std::vector<std::unique_ptr<Proc>> runs;
  for (size_t i = 0; i < kRuns; ++i) {
    const std::string db = dir_.file("copy" + std::to_string(i));
    ASSERT_EQ(mkdir(db.c_str(), 0755), 0);
    for (const std::string& name : files) kxt::write_file(db + "/" + name, file_bytes(name.c_str()));
    dbk_init(&holders[i]);
    holders[i].locking = 1;
    DbfData* d = dbf_open(&holders[i], (db + "/T.cdb").c_str());
    ASSERT_TRUE(d && idx_open(d, nullptr));
    ASSERT_EQ(dbf_lock(d, DBF_LOCK_EXCLUSIVE), 0);
  }
  const auto began = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kRuns; ++i) {
    const std::string name = "held" + std::to_string(i);
    kxt::write_file(dir_.file(name + ".sql"), std::string(statements[i]) + "\n");
    runs.push_back(std::make_unique<Proc>(dir_, name,
                                          std::vector<std::string>{KX_HELPER_SQLRUN, "-w", std::to_string(kWaitS),
                                                                   dir_.file("copy" + std::to_string(i)),
                                                                   dir_.file(name + ".sql")}));
    ASSERT_GT(runs.back()->pid, 0);
  }
  std::vector<std::chrono::steady_clock::duration> took(kRuns);
  ASSERT_TRUE(kxt::wait_until([&] {
    bool all = true;
    for (size_t i = 0; i < kRuns; ++i) {
      if (!runs[i]->done && runs[i]->ended()) took[i] = std::chrono::steady_clock::now() - began;
      all = runs[i]->done && all;
    }
    return all;
  }));
  for (size_t i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(statements[i]);
    // Twice the wait on an idle machine, stretched as a hang guard is on a
    // busy one: the run gave up, it did not wait on.
    EXPECT_LT(took[i], std::chrono::duration<double>(2.0 * kWaitS * kxt::load_factor()));
    EXPECT_EQ(runs[i]->code, 1);
    EXPECT_NE(runs[i]->err().find(".sql:1: SQL code -1230: table T is in use by another process"), std::string::npos)
        << runs[i]->err();
    EXPECT_EQ(kxt::read_file(dir_.file("copy" + std::to_string(i)) + "/T.cdb"), data);
    EXPECT_EQ(dbk_close_all(&holders[i]), 0);
  }
}

// Whether process pid waits, blocked, for a lock of the file at path (a
// line "N: -> ..." of /proc/locks with its pid and the file's inode).
bool blocked_on(pid_t pid, const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  const std::string who = " " + std::to_string(pid) + " ";
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (const std::string& line : lines_of(kxt::read_file("/proc/locks")))
    if (line.find("->") != std::string::npos && line.find(who) != std::string::npos &&
        line.find(inode) != std::string::npos)
      return true;
  return false;
}

// An INSERT that waited at its table's turnstile, and was stopped as it
// passed it (its wait begun, the lock proper still held by this process),
// let go on when its wait has some way to go: the lock given back then
// lets it run, and its row is found by a scan and through each index. Let
// go on only after its wait has ended, the lock is still held: the wait
// for the lock proper, whose bound has passed, does not begin, and the
// statement fails with -1230 at once, writing nothing.
TEST_F(SvLockTest, AnInsertRunsWhenItsLockComesWithinTheWaitAndEndsWhenTheWaitHasPassed) {
  ASSERT_EQ(sql("INSERT INTO T (K, V) VALUES (1, 'one');\n").code, 0);
  struct Case {
    const char* wait;   // sqlrun -w
    bool past;          // let go on after the wait has passed
    int code;           // sqlrun's exit code
    const char* rows;   // the keys then, by scan, by K, by V
  };
  const Case cases[] = {
      {"600", false, 0, "1\n7\n1\n7\n1\n7\n"},
      {"1", true, 1, "1\n1\n1\n"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.wait);
    ASSERT_EQ(sql("DELETE FROM T WHERE K = 7;\n").code, 0);
    DbkContext c;
    DbfData* d = kit_table(&c);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(dbf_lock(d, DBF_LOCK_EXCLUSIVE), 0);
    // The turnstile held by this process too, on a descriptor of its own.
    const std::string path = db_ + "/T.cdb";
    const int gate = take_turnstile(path);
    ASSERT_GE(gate, 0);
    const std::string script = dir_.file("late" + std::to_string(n) + ".sql");
    const std::string err = dir_.file("late" + std::to_string(n++) + ".err");
    kxt::write_file(script, "INSERT INTO T VALUES (7, 'seven');\n");
    kxt::Child run({"/bin/sh", "-c", "exec \"$0\" -w \"$1\" \"$2\" \"$3\" 2>\"$4\"", KX_HELPER_SQLRUN_STOPS,
                    k.wait, db_, script, err},
                   {"KXDBK_STOP_AT=gate"}, kxt::Session::kOwn);
    ASSERT_TRUE(kxt::wait_until([&] { return blocked_on(run.pid(), path); }));
    ASSERT_TRUE(drop_turnstile(gate));
    ASSERT_TRUE(kxt::wait_until([&] { return proc_state(run.pid()) == 'T'; }));
    if (k.past) {
      // Its wait began before it stopped: it has ended once that long has
      // gone by.
      std::this_thread::sleep_for(std::chrono::seconds(atoi(k.wait)) + std::chrono::milliseconds(100));
    }
    ASSERT_EQ(::kill(run.pid(), SIGCONT), 0);
    if (!k.past) {
      EXPECT_EQ(dbf_release(d), 0);
    }
    const kxt::ExitStatus st = run.wait(std::chrono::seconds(60));
    EXPECT_FALSE(st.timed_out);
    EXPECT_TRUE(st.exited && st.code == k.code) << kxt::read_file(err);
    if (k.past) {
      EXPECT_NE(kxt::read_file(err).find("SQL code -1230: table T is in use by another process"), std::string::npos)
          << kxt::read_file(err);
      EXPECT_EQ(dbf_release(d), 0);
    }
    close(gate);
    EXPECT_EQ(dbk_close_all(&c), 0);
    const Result r = sql("SELECT K FROM T;\nSELECT K FROM T ORDER BY K;\nSELECT K FROM T ORDER BY V;\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, k.rows);
  }
}

// An INSERT of a process that keeps its table open waits for its lock, and
// is stopped as it passes the turnstile (this process holds the turnstile
// too until the INSERT waits there): the table file is replaced then by
// one of other fields, written over in place (with as many records, or
// more) or renamed into place, and the lock given back. The INSERT fails,
// and the file is as it was put there. An INSERT whose table its process
// closed meanwhile (it packed the table) waits for the
// catalogue's lock to open it again; the table put in its place has the
// same fields in another order, into which the row's values would go
// without a complaint, and the INSERT fails too.
TEST_F(SvLockTest, AnInsertWhoseTableWasReplacedWhileItWaitedFails) {
  struct Case {
    const char* name;
    const char* before;  // run by the waiter after its prepare
    const char* file;    // whose lock the INSERT waits for
    const char* other;   // the table put in T's place
    bool in_place;       // written over (else renamed into place)
  };
  const Case cases[] = {
      {"in place, as many records", nullptr, "T.cdb",
       "CREATE TABLE T (A CHAR(8), B CHAR(20));\nINSERT INTO T VALUES ('a', 'b');\n", true},
      {"in place, more records", nullptr, "T.cdb",
       "CREATE TABLE T (A CHAR(8), B CHAR(20));\nINSERT INTO T VALUES ('a', 'b');\nINSERT INTO T VALUES ('c', 'd');\n",
       true},
      {"renamed", nullptr, "T.cdb", "CREATE TABLE T (A CHAR(8), B CHAR(20));\nINSERT INTO T VALUES ('a', 'b');\n",
       false},
      {"opened again", "PACK TABLE T", "sys_file.cdb",
       "CREATE TABLE T (V CHAR(20), K INTEGER);\nINSERT INTO T VALUES ('1', 1);\n", false},
  };
  ASSERT_EQ(sql("INSERT INTO T (K, V) VALUES (1, '1');\n").code, 0);
  const std::string path = db_ + "/T.cdb";
  const std::string table = file_bytes("T.cdb"), index = file_bytes("T.mdx"), cat = file_bytes("sys_file.cdb"),
                    cat_index = file_bytes("sys_file.mdx");
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& [name, bytes] : std::map<std::string, std::string>{
             {"T.cdb", table}, {"T.mdx", index}, {"sys_file.cdb", cat}, {"sys_file.mdx", cat_index}})
      kxt::write_file(db_ + "/" + name, bytes);
    const std::string other = dir_.file("other" + std::to_string(++n));
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(svt::run_sql(dir_, "other" + std::to_string(n), KX_HELPER_SQLRUN, other, k.other).code, 0);
    const std::string replacement = kxt::read_file(other + "/T.cdb");
    PreparedWaiter waiter(db_, "INSERT INTO T (K, V) VALUES (7, '8')", "gate", k.before);
    ASSERT_TRUE(waiter.ready());
    const std::string held = db_ + "/" + k.file;
    DbkContext c;
    dbk_init(&c);
    c.locking = 1;
    DbfData* d = dbf_open(&c, held.c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(dbf_lock(d, DBF_LOCK_EXCLUSIVE), 0);
    const int gate = take_turnstile(held);
    ASSERT_GE(gate, 0);
    ASSERT_TRUE(waiter.go());
    ASSERT_TRUE(kxt::wait_until([&] { return blocked_on(waiter.pid(), held); }));
    ASSERT_TRUE(drop_turnstile(gate));
    ASSERT_TRUE(kxt::wait_until([&] { return proc_state(waiter.pid()) == 'T'; }));
    if (k.in_place) {
      kxt::write_file(path, replacement);
    } else {
      kxt::write_file(path + ".new", replacement);
      ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    }
    EXPECT_EQ(dbf_release(d), 0);
    ASSERT_EQ(::kill(waiter.pid(), SIGCONT), 0);
    EXPECT_EQ(waiter.wait(), 1);
    close(gate);
    EXPECT_EQ(dbk_close_all(&c), 0);
    EXPECT_EQ(kxt::read_file(path), replacement);
  }
}

// A process that closes its database's last connection (a statement of it
// keeps a table open, whose open flag the close writes) while another holds the
// catalogue waits for it within its lock wait; a later open of
// the database, outside any statement, then waits on its own. The closing
// process (a child of this one) waits at the catalogue's turnstile, which
// this process holds too, and is stopped as it passes it (its wait begun,
// the lock proper still held here); the lock is given back and the
// child's wait of 2 s runs out before it goes on, so that its close takes
// the free lock with its wait over. The child then opens the database
// again with a wait of 120 s while the catalogue is held here: the open
// waits until the lock is given back, and succeeds.
TEST_F(SvLockTest, AnOpenAfterACloseThatWaitedWaitsOnItsOwn) {
  const std::string path = db_ + "/sys_file.cdb";
  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(up[0]);
    close(down[1]);
    auto say = [&](char c) { return write(up[1], &c, 1) == 1; };
    auto heard = [&]() {
      char c = 0;
      return read(down[0], &c, 1) == 1;
    };
    sv_set_lock_wait(8000);
    SvConnectBlock block{nullptr, nullptr, db_.c_str(), "closer", nullptr, nullptr};
    SvConnection* conn = sv_open(&block);
    // A prepared statement keeps T open until the close.
    if (!conn || !sv_prepare(conn, "UPDATE T SET V = 'x' WHERE K = 1", nullptr, nullptr)) {
      fprintf(stderr, "closer: prepare: SQL code %d\n", static_cast<int>(sql_code));
      _exit(2);
    }
    sv_kit()->stop_at = "gate";
    if (!say('o') || !heard()) _exit(2);
    sv_close(conn);
    sv_kit()->stop_at = nullptr;
    sv_set_lock_wait(120000);
    if (!say('c') || !heard()) _exit(2);
    conn = sv_open(&block);
    if (!conn) {
      fprintf(stderr, "closer: open again: SQL code %d\n", static_cast<int>(sql_code));
      _exit(1);
    }
    _exit(sv_close(conn) == 0 ? 0 : 1);
  }
  close(up[1]);
  close(down[0]);
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (reaped) return;
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  auto heard = [&](char want) {
    char c = 0;
    return read(up[0], &c, 1) == 1 && c == want;
  };
  auto say = [&]() { return write(down[1], "g", 1) == 1; };
  ASSERT_TRUE(heard('o'));
  // The catalogue held here, its turnstile too (a descriptor of its own).
  DbkContext c;
  dbk_init(&c);
  c.locking = 1;
  DbfData* cat = dbf_open(&c, path.c_str());
  ASSERT_NE(cat, nullptr);
  ASSERT_EQ(dbf_lock(cat, DBF_LOCK_EXCLUSIVE), 0);
  const int gate = take_turnstile(path);
  ASSERT_GE(gate, 0);
  ASSERT_TRUE(say());
  ASSERT_TRUE(kxt::wait_until([&] { return blocked_on(child, path); }));
  ASSERT_TRUE(drop_turnstile(gate));
  ASSERT_TRUE(kxt::wait_until([&] { return proc_state(child) == 'T'; }));
  EXPECT_EQ(dbf_release(cat), 0);
  // Its wait began before it stopped: it has ended once that long has gone
  // by (any longer sleep does the same).
  std::this_thread::sleep_for(std::chrono::milliseconds(8100));
  ASSERT_EQ(::kill(child, SIGCONT), 0);
  ASSERT_TRUE(heard('c'));
  ASSERT_EQ(dbf_lock(cat, DBF_LOCK_EXCLUSIVE), 0);
  ASSERT_TRUE(say());
  int status = 0;
  // Waiting, it holds the turnstile while it queues for the lock proper.
  ASSERT_TRUE(kxt::wait_until([&] {
    if (turnstile_holder(path) == child) return true;
    if (waitpid(child, &status, WNOHANG) != child) return false;
    reaper.reaped = true;
    return true;
  }));
  EXPECT_EQ(dbf_release(cat), 0);
  if (!reaper.reaped) {
    ASSERT_TRUE(kxt::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }));
    reaper.reaped = true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(gate);
  close(up[0]);
  close(down[1]);
  EXPECT_EQ(dbk_close_all(&c), 0);
}

TEST_F(SvLockTest, WaitOptionTakesOnlySeconds) {
  for (const char* bad : {"x", "-1", "1e9", ""}) {
    SCOPED_TRACE(bad);
    const Result r = sql("SELECT K FROM T;\n", {"-w", bad});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("-w needs a number of seconds"), std::string::npos) << r.err;
  }
  EXPECT_EQ(sql("SELECT K FROM T;\n", {"-w5"}).code, 0);
}

}  // namespace

// A cursor fetched one row at a time while another process deletes rows
// and packs the table: the packed file's records have moved down, so the
// cursor's record numbers name other rows. Each fetch after the pack either
// goes on with every remaining row once or fails with SQL code -1226 (the
// table was packed, execute again); a fresh execute then reads every
// remaining row once. Rows that another process only inserts meanwhile
// change no record number, and the fetch goes on through them.
TEST_F(SvLockTest, AFetchAcrossAnotherProcesssPackSkipsNoRowUnseen) {
  struct Case {
    const char* name;
    const char* select;
    const char* other;       // run by sqlrun after the tenth row
    bool may_fail;           // -1226 is a right answer
    std::vector<int> after;  // the rows of T once `other` ran
  };
  std::vector<int> all, kept;
  for (int k = 1; k <= 20; ++k) {
    all.push_back(k);
    if (k < 3 || k > 7) kept.push_back(k);
  }
  std::vector<int> grown = all;
  grown.push_back(21);
  const char* pack = "DELETE FROM T WHERE K >= 3 AND K <= 7;\nPACK TABLE T;\n";
  const Case cases[] = {
      {"by record number", "SELECT K FROM T", pack, true, kept},
      {"by index", "SELECT K FROM T ORDER BY K", pack, true, kept},
      {"by index, descending", "SELECT K FROM T ORDER BY K DESC", pack, true, kept},
      {"by key range", "SELECT K FROM T WHERE K > 0", pack, true, kept},
      {"by record number, a row inserted", "SELECT K FROM T", "INSERT INTO T (K, V) VALUES (21, '21');\n", false,
       grown},
      {"by index, a row inserted", "SELECT K FROM T ORDER BY K", "INSERT INTO T (K, V) VALUES (21, '21');\n", false,
       grown},
  };
  std::string fill = "DELETE FROM T;\nPACK TABLE T;\n";
  for (int k : all) fill += "INSERT INTO T (K, V) VALUES (" + std::to_string(k) + ", '" + std::to_string(k) + "');\n";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(sql(fill).code, 0);
    SvConnectBlock block{nullptr, nullptr, db_.c_str(), "sv_lock_test", nullptr, nullptr};
    SvConnection* conn = sv_open(&block);
    ASSERT_NE(conn, nullptr);
    SvDescArea* outputs = sv_alloc_da(1);
    ASSERT_NE(outputs, nullptr);
    outputs->columns[0].type = SV_TYPE_INT32;
    outputs->columns[0].length = 4;
    SvCursor* c = sv_prepare(conn, k.select, nullptr, outputs);
    ASSERT_NE(c, nullptr) << sql_code;
    ASSERT_EQ(sv_alloc_da_data(outputs, 1), 0);
    // Fetches one row at a time to the end (0 rows) or a failure; the
    // rows read, and the SQL code of the end.
    auto fetch_all = [&](std::vector<int>* rows, size_t most) {
      while (rows->size() < most) {
        const int got = sv_fetch(c, 1);
        if (got != 1) return got < 0 ? static_cast<int>(sql_code) : 0;
        int32_t v = 0;
        memcpy(&v, outputs->columns[0].data, sizeof v);
        rows->push_back(v);
      }
      return 0;
    };
    ASSERT_EQ(sv_exec(c), 0) << sql_code;
    std::vector<int> seen;
    ASSERT_EQ(fetch_all(&seen, 10), 0);
    ASSERT_EQ(seen.size(), 10u);
    const Result r = sql(k.other);
    ASSERT_EQ(r.code, 0) << r.err;
    const int end = fetch_all(&seen, 100);
    std::vector<int> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a row read twice";
    if (end == 0) {
      EXPECT_EQ(sorted, k.after) << "the fetch ended without every row";
    } else {
      EXPECT_TRUE(k.may_fail) << end;
      EXPECT_EQ(end, SQLERR_SVPACK);
      EXPECT_EQ(sv_fetch(c, 1), -1);  // until it is executed again
      EXPECT_EQ(sql_code, SQLERR_SVPACK);
      // Executed again: every row of the packed table once.
      ASSERT_EQ(sv_exec(c), 0) << sql_code;
      std::vector<int> again;
      EXPECT_EQ(fetch_all(&again, 100), 0);
      std::sort(again.begin(), again.end());
      EXPECT_EQ(again, k.after);
    }
    sv_close_cursor(c);  // frees the output area too
    EXPECT_EQ(sv_close(conn), 0);
  }
}
