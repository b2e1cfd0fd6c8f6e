// CREATE INDEX and DROP INDEX cut by a kill, with real sqlrun processes on a
// database directory: stopped at each named point of their steps and killed
// there, at random moments many times over, and two processes changing
// different indexes of one table at once while they are killed. After every
// kill the next statement on the table succeeds, the catalogue's index rows
// and the tags of the index file agree once it ran, every row is found by a
// full scan and through each index left, and no statement on an index that
// exists is told that it does not. With a process that packs the table
// and the catalogue round after round beside one that inserts rows and
// creates and drops an index, nobody killed, every statement succeeds and
// is seen afterwards. An index row whose tag is missing from the file, and
// a tag that no row names, keep no statement from running.
//
// Nothing waits on time: a stopped process is seen in /proc, the others'
// ends are process exits. The random kills use a fixed seed; where each
// one lands does not change what is checked. The sanitizer tree, where
// each sqlrun runs several times slower, takes a fifth of the random kills'
// rounds (kKillShare); the release tree takes them all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sql/dbase/dbkindex.h"
#include "sql/dbase/dbkit.h"
#include "sql/tests/sv_proc.h"
#include "sql/tests/sv_tags_check.h"
#include "testing/kxtest.h"

namespace {

using Tags = std::set<std::string>;

constexpr int kRows = 300;
// The share of the rounds of random kills that a run takes: all in the
// release tree, a fifth in the sanitizer tree.
const int kKillShare = kxt::sanitized() ? 5 : 1;
// (A, B) is unique over the rows: K % 50 and K % 7 tell K below 350.
std::string a_of(int k) { return "a" + std::to_string(k % 50); }
std::string b_of(int k) { return "b" + std::to_string(k % 7); }

// The column each index of the tests orders by.
const std::map<std::string, std::string> kColumnOf = {
    {"XK", "K"}, {"XA", "A"}, {"XB", "B"}, {"XC", "B"}, {"XD", "A"}, {"XI", "B"}, {"PA", "A"}, {"PB", "B"}};

// The keys of a sqlrun output, sorted as numbers.
std::vector<int> keys_of(const std::string& out) {
  std::vector<int> keys;
  for (const std::string& line : svt::lines_of(out)) keys.push_back(std::stoi(line));
  std::sort(keys.begin(), keys.end());
  return keys;
}

class IndexKillTest : public ::testing::Test {
 protected:
  kxt::TempDir dir_;
  std::string db_;
  std::string first_;  // the database the others are copied from
  int runs_ = 0;
  std::vector<int> keys_;  // the keys the table holds

  void SetUp() override { make_db("db"); }

  // A new database directory in db_ with table T of kRows rows and its
  // indexes XK (unique, on K), XA and XB: the first one made by sqlrun, the
  // others copied from it.
  void make_db(const std::string& name) {
    keys_.clear();
    for (int k = 1; k <= kRows; ++k) keys_.push_back(k);
    if (!first_.empty()) {
      db_ = dir_.file(name);
      copy_db(first_, db_);
      return;
    }
    db_ = first_ = dir_.file(name);
    ASSERT_EQ(mkdir(db_.c_str(), 0755), 0);
    std::string script = "CREATE TABLE T (K INTEGER, A CHAR(10), B CHAR(10));\n";
    for (int k = 1; k <= kRows; ++k)
      script += "INSERT INTO T (K, A, B) VALUES (" + std::to_string(k) + ", '" + a_of(k) + "', '" + b_of(k) + "');\n";
    script += "CREATE UNIQUE INDEX XK ON T (K);\nCREATE INDEX XA ON T (A);\nCREATE INDEX XB ON T (B);\n";
    const svt::SqlResult r = sql(script);
    ASSERT_EQ(r.code, 0) << r.err;
    // The copies start from here: the first directory is not changed.
    db_ = dir_.file(name + "-used");
    copy_db(first_, db_);
  }

  // Copies a database directory with the files' modification times, which
  // an index file's table stamp holds.
  static void copy_db(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const fs::directory_entry& e : fs::directory_iterator(from)) {
      fs::last_write_time(fs::path(to) / e.path().filename(), e.last_write_time(), ec);
      ASSERT_FALSE(ec) << ec.message();
    }
  }

  svt::SqlResult sql(const std::string& script, const std::vector<std::string>& opts = {}) {
    return svt::run_sql(dir_, "run" + std::to_string(runs_++), KX_HELPER_SQLRUN, db_, script, opts);
  }

  // The tags that the catalogue's live index rows of T name.
  Tags catalogue_tags() {
    Tags tags;
    DbkContext c;
    dbk_init(&c);
    DbfData* d = dbf_open(&c, (db_ + "/sys_file.cdb").c_str());
    EXPECT_NE(d, nullptr);
    for (int32_t r = 1; d && r <= dbf_record_count(d); ++r) {
      EXPECT_EQ(dbf_go(d, r), 0);
      char table[40], index[40], tag[16];
      fld_text(dbf_field_by_name(d, "TNAME"), table, sizeof table);
      fld_text(dbf_field_by_name(d, "INAME"), index, sizeof index);
      fld_text(dbf_field_by_name(d, "IFILE"), tag, sizeof tag);
      if (!dbf_deleted(d) && std::string(table) == "T" && index[0]) tags.insert(tag);
    }
    EXPECT_EQ(dbk_close_all(&c), 0);
    return tags;
  }

  // The tags of T's index file (none when there is no file), each checked
  // against a full scan of the table.
  Tags file_tags() {
    Tags tags;
    struct stat st;
    if (stat((db_ + "/T.mdx").c_str(), &st) != 0) return tags;
    DbkContext c;
    dbk_init(&c);
    DbfData* d = dbf_open(&c, (db_ + "/T.cdb").c_str());
    EXPECT_NE(d, nullptr);
    DbkIndex* ix = d ? idx_open(d, nullptr) : nullptr;
    EXPECT_NE(ix, nullptr);
    for (DbkTag* t = ix ? idx_tag_first(ix) : nullptr; t; t = idx_tag_next(ix, t)) tags.insert(idx_tag_name(t));
    if (ix) svt::expect_tags_agree(d, ix);
    EXPECT_EQ(dbk_close_all(&c), 0);
    return tags;
  }

  // The catalogue and the index file agree on `want`, and every row is
  // found by a full scan and through each of these indexes. The scans run
  // in one sqlrun run, the full one first; the ith selects K i + 1 times,
  // so that each line tells which scan printed it.
  void expect_table(const Tags& want) {
    EXPECT_EQ(catalogue_tags(), want);
    EXPECT_EQ(file_tags(), want);
    std::vector<int> sorted = keys_;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> through = {""};  // the index of each scan ("": none)
    through.insert(through.end(), want.begin(), want.end());
    std::string script;
    for (size_t i = 0; i < through.size(); ++i) {
      script += "SELECT K";
      for (size_t j = 0; j < i; ++j) script += ", K";
      script += through[i].empty() ? " FROM T;\n" : " FROM T ORDER BY " + kColumnOf.at(through[i]) + ";\n";
    }
    const svt::SqlResult scans = sql(script);
    EXPECT_EQ(scans.code, 0) << scans.err;
    std::vector<std::string> outs(through.size());
    size_t at = 0;  // the scan of the last line: the scans print in order
    for (const std::string& line : svt::lines_of(scans.out)) {
      const size_t scan = static_cast<size_t>(std::count(line.begin(), line.end(), '|'));
      const std::string key = line.substr(0, line.find('|'));
      std::string same = key;
      for (size_t j = 0; j < scan; ++j) same += "|" + key;
      if (scan < at || scan >= outs.size() || line != same) {
        ADD_FAILURE() << "a line out of place: " << line << "\n" << scans.out;
        break;
      }
      at = scan;
      outs[scan] += key + "\n";
    }
    EXPECT_EQ(keys_of(outs[0]), sorted);
    for (size_t i = 1; i < through.size(); ++i) EXPECT_EQ(keys_of(outs[i]), sorted) << "through " << through[i];
  }

  // Rewrites T's index file by hand with the tags named (their keys from
  // `exprs`), whatever the catalogue says.
  void write_index_file(const std::vector<std::pair<std::string, std::string>>& tags) {
    DbkContext c;
    dbk_init(&c);
    DbfData* d = dbf_open(&c, (db_ + "/T.cdb").c_str());
    ASSERT_NE(d, nullptr);
    std::vector<DbkTagSpec> specs;
    for (const auto& [name, expr] : tags) specs.push_back(DbkTagSpec{name.c_str(), expr.c_str(), "", 0, 0});
    specs.push_back(DbkTagSpec{});
    EXPECT_NE(idx_create(d, nullptr, specs.data()), nullptr);
    EXPECT_EQ(dbk_close_all(&c), 0);
  }
};

TEST_F(IndexKillTest, AKillAtEachStopPointLeavesATableTheNextStatementUses) {
  const std::string insert = "INSERT INTO T (K, A, B) VALUES (1001, 'a1', 'b1');\n";
  struct Case {
    const char* before;     // run to its end first
    const char* statement;  // stopped at `point` and killed there
    const char* point;
    std::string next;       // the next statement on the table
    bool stray;             // the cut leaves a tag that no row names
    Tags after;
  };
  const Case cases[] = {
      {"", "DROP INDEX XB;\n", "drop-index-row", "SELECT K FROM T WHERE B = 'b3';\n", true, {"XK", "XA"}},
      {"", "DROP INDEX XB;\n", "replace", insert, true, {"XK", "XA"}},
      {"", "DROP INDEX XB;\n", "drop-index-file", "PACK TABLE T;\n", false, {"XK", "XA"}},
      // The catalogue's own pack, the last step, cut: its row is gone already.
      {"", "DROP INDEX XB;\n", "pack-commit", "DROP INDEX XA;\n", false, {"XK"}},
      {"DROP INDEX XA;\nDROP INDEX XB;\n", "DROP INDEX XK;\n", "drop-index-row", insert, true, {}},
      {"", "CREATE INDEX XC ON T (B);\n", "replace", "SELECT K FROM T WHERE A = 'a7';\n", false, {"XK", "XA", "XB"}},
      // A unique tag that no row names refuses no row: (a1, b1) is taken.
      {"", "CREATE UNIQUE INDEX XU ON T (A, B);\n", "create-index-file", insert, true, {"XK", "XA", "XB"}},
      {"", "CREATE INDEX XC ON T (B);\n", "create-index-file", "CREATE INDEX XC ON T (B);\n", true,
       {"XK", "XA", "XB", "XC"}},
      {"DROP INDEX XA;\nDROP INDEX XB;\nDROP INDEX XK;\n", "CREATE UNIQUE INDEX XK ON T (K);\n", "create-index-file",
       insert, true, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.statement) + " cut at " + c.point + ", then " + c.next);
    make_db("case" + std::to_string(n++));
    if (*c.before) {
      ASSERT_EQ(sql(c.before).code, 0);
    }
    const std::string script = dir_.file("cut" + std::to_string(n) + ".sql");
    kxt::write_file(script, c.statement);
    kxt::Child cut({KX_HELPER_SQLRUN_STOPS, db_, script}, {std::string("KXDBK_STOP_AT=") + c.point});
    ASSERT_TRUE(kxt::wait_until([&] { return svt::proc_state(cut.pid()) == 'T'; }));
    cut.kill(SIGKILL);
    EXPECT_EQ(cut.wait().signal, SIGKILL);
    const svt::SqlResult next = sql(c.next);
    EXPECT_EQ(next.code, 0) << next.err;
    if (c.next == insert) keys_.push_back(1001);
    EXPECT_EQ(next.err.find("belongs to no index") != std::string::npos, c.stray) << next.err;
    expect_table(c.after);
  }
}

TEST_F(IndexKillTest, TheProgramUsersRunNeverStopsAtAStopPoint) {
  struct Case {
    const char* statement;
    const char* point;
  };
  for (const Case& c : {Case{"DROP INDEX XB;\n", "drop-index-row"}, Case{"CREATE INDEX XC ON T (B);\n", "replace"},
                        Case{"CREATE INDEX XD ON T (A);\n", "create-index-file"},
                        Case{"DELETE FROM T WHERE K = 1;\nPACK TABLE T;\n", "pack-commit"}}) {
    SCOPED_TRACE(c.point);
    const std::string script = dir_.file(std::string(c.point) + ".sql");
    kxt::write_file(script, c.statement);
    kxt::Child run({KX_HELPER_SQLRUN, db_, script}, {std::string("KXDBK_STOP_AT=") + c.point});
    const kxt::ExitStatus st = run.wait();
    EXPECT_FALSE(st.timed_out);
    EXPECT_TRUE(st.exited && st.code == 0);
  }
  keys_.erase(keys_.begin());
  expect_table({"XK", "XA", "XC", "XD"});
}

// An index row whose tag the file lacks, and a tag that no row names, as an
// older version or a hand leaves them: statements go on with the indexes
// that are there and say so once; DROP INDEX of the missing one removes its
// row.
TEST_F(IndexKillTest, ARowWithoutItsTagOrATagWithoutItsRowKillsNoStatement) {
  write_index_file({{"XK", "K"}, {"XB", "B"}, {"XZ", "B"}});
  const svt::SqlResult r = sql("SELECT K FROM T WHERE A = 'a7';\nSELECT K FROM T WHERE A = 'a7';\n");
  EXPECT_EQ(r.code, 0) << r.err;
  std::string twice;
  for (int k = 7; k <= kRows; k += 50) twice += std::to_string(k) + "\n";
  EXPECT_EQ(r.out, twice + twice);
  const std::string missing = "warning: index XA of table T is missing from T.mdx";
  const size_t at = r.err.find(missing);
  EXPECT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(missing, at + 1), std::string::npos) << "said more than once: " << r.err;
  EXPECT_NE(r.err.find("warning: tag XZ of T.mdx belongs to no index of table T"), std::string::npos) << r.err;
  // The stray tag went with the first statement; the missing one stays.
  EXPECT_EQ(file_tags(), (Tags{"XK", "XB"}));
  const svt::SqlResult ins = sql("INSERT INTO T (K, A, B) VALUES (1001, 'a1', 'b1');\n");
  EXPECT_EQ(ins.code, 0) << ins.err;
  keys_.push_back(1001);
  const svt::SqlResult drop = sql("DROP INDEX XA;\n");
  EXPECT_EQ(drop.code, 0) << drop.err;
  expect_table({"XK", "XB"});
  EXPECT_EQ(sql("CREATE INDEX XA ON T (A);\n").code, 0);
  expect_table({"XK", "XA", "XB"});
}

// DROP INDEX and CREATE INDEX of one index killed at random moments, round
// after round: no kill leaves a table that a statement cannot use.
TEST_F(IndexKillTest, RandomKillsOfDropAndCreateLeaveNoDeadTable) {
  std::mt19937 rng(950001);
  const std::string create = "CREATE INDEX XI ON T (B);\n";
  const std::string drop = "DROP INDEX XI;\n";
  std::string a7;
  for (int k = 7; k <= kRows; k += 50) a7 += std::to_string(k) + "\n";
  const int kRounds = 100 / kKillShare;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool exists = catalogue_tags().count("XI") > 0;
    const std::string script = exists ? drop + create + drop : create + drop + create;
    const std::string file = dir_.file("r" + std::to_string(round) + ".sql");
    kxt::write_file(file, script);
    svt::Proc p(dir_, "r" + std::to_string(round), {KX_HELPER_SQLRUN, db_, file});
    usleep(static_cast<useconds_t>(rng() % 150000));
    ::kill(p.pid, SIGKILL);
    // Ended by itself before the kill: every statement succeeded.
    if (p.wait() != -1) {
      EXPECT_EQ(p.code, 0) << p.err();
    }
    const svt::SqlResult next = sql("SELECT K FROM T WHERE A = 'a7';\n");
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(next.out, a7);
    if (round % (kRounds / 4) == kRounds / 4 - 1) {
      Tags want = {"XK", "XA", "XB"};
      if (catalogue_tags().count("XI")) want.insert("XI");
      expect_table(want);
    }
  }
}

// Two processes, one creating and dropping PA, the other PB, on one table
// at once, killed at random moments: a run fails only where its first
// statement creates an index that a killed run had already made, and no
// statement on an index that exists gets -1210.
TEST_F(IndexKillTest, TwoProcessesChangingIndexesOfOneTableWithKills) {
  std::mt19937 rng(950002);
  struct Runner {
    std::string index, column;
    int known = -1;  // 1 the index exists, 0 it does not, -1 unknown (killed)
    std::unique_ptr<svt::Proc> proc;
    bool killed = false;
    bool began_creating = false;
  };
  Runner runners[2];
  runners[0].index = "PA";
  runners[0].column = "A";
  runners[1].index = "PB";
  runners[1].column = "B";
  auto evaluate = [&](Runner& r, int statements) {
    const int code = r.proc->code;
    const std::string err = r.proc->err();
    EXPECT_EQ(err.find("-1210"), std::string::npos) << r.index << ": " << err;
    if (r.killed) {
      r.known = -1;
    } else if (code == 0) {
      // The last statement of an even count undoes the first.
      r.known = (statements % 2 == 0) != r.began_creating ? 1 : 0;
    } else {
      // Only the first CREATE of a run after a kill may find its index.
      const bool allowed = r.began_creating && err.find(".sql:1: SQL code -1209") != std::string::npos;
      EXPECT_TRUE(allowed) << r.index << ": " << err;
      r.known = 1;
    }
    r.proc.reset();
  };
  constexpr int kStatements = 6;
  for (int round = 0; round < 60 / kKillShare && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (Runner& r : runners) {
      if (r.proc) continue;
      r.began_creating = r.known != 1;
      const std::string create = "CREATE INDEX " + r.index + " ON T (" + r.column + ");\n";
      const std::string drop = "DROP INDEX " + r.index + ";\n";
      std::string script;
      for (int i = 0; i < kStatements; ++i) script += (i % 2 == 0) == r.began_creating ? create : drop;
      const std::string name = r.index + std::to_string(round);
      kxt::write_file(dir_.file(name + ".sql"), script);
      r.killed = false;
      r.proc = std::make_unique<svt::Proc>(dir_, name,
                                           std::vector<std::string>{KX_HELPER_SQLRUN, "-w", "600", db_,
                                                                    dir_.file(name + ".sql")});
    }
    usleep(static_cast<useconds_t>(rng() % 100000));
    Runner& victim = runners[rng() % 2];
    if (!victim.proc->ended()) {
      ::kill(victim.proc->pid, SIGKILL);
      victim.proc->wait();
      victim.killed = victim.proc->code == -1;
    }
    if (victim.proc->ended()) evaluate(victim, kStatements);
    Runner& other = &victim == &runners[0] ? runners[1] : runners[0];
    if (other.proc->ended()) evaluate(other, kStatements);
  }
  for (Runner& r : runners) {
    if (!r.proc) continue;
    r.proc->wait();
    evaluate(r, kStatements);
  }
  // The last kill may have left a tag that no row names: the next
  // statement on the table takes it out, as after every kill above.
  const svt::SqlResult next = sql("SELECT K FROM T WHERE A = 'a7';\n");
  EXPECT_EQ(next.code, 0) << next.err;
  Tags want = {"XK", "XA", "XB"};
  for (const char* index : {"PA", "PB"})
    if (catalogue_tags().count(index)) want.insert(index);
  expect_table(want);
}

// Two processes at once, nobody killed: one packs round after round (PACK
// TABLE T, and two DROP INDEX in a row, each of which packs the catalogue,
// so that a statement of the other may wait through both), the other
// inserts rows and creates and drops an index. Every statement of both
// succeeds (a CREATE INDEX that went into a catalogue file already
// replaced would make its DROP INDEX fail with -1210), and afterwards
// every row is found by a full scan and through each index, with the
// catalogue and the index file agreeing. Which statement meets which pack
// differs from run to run; what is checked does not.
TEST_F(IndexKillTest, APackerAndAWriterAtOnceLoseNoStatement) {
  constexpr int kRounds = 150;
  std::string packer, writer;
  for (int i = 0; i < kRounds; ++i) {
    packer += "PACK TABLE T;\nCREATE INDEX XC ON T (B);\nCREATE INDEX XD ON T (A);\nDROP INDEX XC;\nDROP INDEX XD;\n";
    std::string rows;
    for (int k : {1000 + 2 * i, 1001 + 2 * i}) {
      rows += "INSERT INTO T (K, A, B) VALUES (" + std::to_string(k) + ", '" + a_of(k) + "', '" + b_of(k) + "');\n";
      keys_.push_back(k);
    }
    writer += rows.substr(0, rows.find('\n') + 1) + "CREATE INDEX PB ON T (B);\n" +
              rows.substr(rows.find('\n') + 1) + "DROP INDEX PB;\n";
  }
  std::vector<std::unique_ptr<svt::Proc>> procs;
  for (const auto& [name, script] : {std::pair<std::string, std::string>{"packer", packer}, {"writer", writer}}) {
    kxt::write_file(dir_.file(name + ".sql"), script);
    procs.push_back(std::make_unique<svt::Proc>(
        dir_, name, std::vector<std::string>{KX_HELPER_SQLRUN, "-w", "600", db_, dir_.file(name + ".sql")}));
    ASSERT_GT(procs.back()->pid, 0);
  }
  for (auto& p : procs) {
    EXPECT_EQ(p->wait(), 0) << p->err();
    EXPECT_EQ(p->err().find("-1210"), std::string::npos) << p->err();
  }
  expect_table({"XK", "XA", "XB"});
}

}  // namespace
