// The historian task with real processes: the test makes a kernel database
// from a small application (ctwrite tables), registers itself as a task,
// starts histsrv and sends it requests built field by field through real
// mailboxes; rows are checked with sqlrun on the database directory and the
// order of the work in histsrv's journal. Every wait is for a reply, a line
// or a process exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/ct/apptables.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "kernel/kx.h"
#include "logger/histsrv/tests/hsrapp.h"
#include "logger/histsrv/tests/hsrclient.h"
#include "runtime/rtmlib.h"
#include "runtime/rtmtables.h"
#include "testing/kxfault.h"
#include "testing/kxtest.h"

namespace {

using hct::Body;
using hct::Reply;
using hct::kInsert;

// The parameter items of kInsert as a client describes them.
Body& insert_items(Body& b) { return b.i16(3).item(3, 13, 50, 12).item(4, 4, 52, 14).item(2, 8, 51, 20); }

// One request row of kInsert.
void put_row(Body& b, const std::string& name, int32_t seconds, double value) {
  b.raw(std::string("\x01\x01\x01", 3)).text(name).u32(static_cast<uint32_t>(seconds)).f64(value);
}

class Histsrv : public hct::HistApp {
 protected:
  // OPEN of PLANT; the connection handle.
  uint32_t open(hct::Requester& rq) {
    Reply r = rq.call(hct::OPEN, Body().text("KXHOME").text("KXHOME").text("Plant").text("tester").text("WRITER"));
    EXPECT_EQ(r.result, 1) << r.text;
    const uint32_t h = r.u32();
    EXPECT_EQ(r.u16(), 0x3000);
    return h;
  }
  // PREP of an insert into table t with the three items; the statement handle.
  uint32_t prepare_insert(hct::Requester& rq, uint32_t conn, const std::string& t) {
    Body b;
    b.u32(conn).u32(77).text("LOG INTO " + t + " (TAGNAME, LOGTIME, TAGVALUE) VALUES (?,?,?)").text("Plant");
    b.i16(0).i16(10);
    insert_items(b);
    Reply r = rq.call(hct::PREP, b);
    EXPECT_EQ(r.result, 1) << r.text;
    const uint32_t h = r.u32();
    EXPECT_EQ(r.i16(), 0);
    return h;
  }
  Reply execute(hct::Requester& rq, uint32_t stmt, const std::vector<std::string>& names, std::vector<size_t>* parts = nullptr) {
    Body b;
    b.u32(stmt).i16(static_cast<int16_t>(names.size()));
    for (size_t i = 0; i < names.size(); ++i) put_row(b, names[i], 600000000 + static_cast<int32_t>(i), 1.5 * static_cast<double>(i));
    return rq.wait(rq.send(hct::EXEC, b.b, parts));
  }
};

// The conversation of a logger: open, describe, create from the schema, a
// ring of 3, prepare, execute, commit; sqlrun sees the ring's last 3 rows.
// Then a table of 20000 rows written by one execute in parts and read back
// by one fetch whose reply arrives in parts; the journal lists it all.
TEST_F(Histsrv, AConversationStoresRowsAndTheJournalListsIt) {
  kxt::Child* h = start();
  const int server = kx_name_to_id(me, "histsrv");
  hct::Requester rq(me, reply, hist, 1234);
  const uint32_t conn = open(rq);
  EXPECT_NE(conn, 0u);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/plant"));

  Reply r = rq.call(hct::DSQL, Body().u32(conn).text(kInsert));
  EXPECT_EQ(r.result, 22) << r.text;
  EXPECT_EQ(r.sender, server);
  EXPECT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text("T")).result, 0);
  EXPECT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text("T")).result, 20);
  EXPECT_EQ(rq.call(hct::MAXR, Body().u32(conn).text("T").u32(3)).result, 0);

  r = rq.call(hct::DSQL, Body().u32(conn).text(kInsert));
  ASSERT_EQ(r.result, 1) << r.text;
  ASSERT_EQ(r.i16(), 3);
  const char* names[] = {"TAGNAME", "LOGTIME", "TAGVALUE"};
  const int16_t classes[] = {50, 52, 51};
  for (int i = 0; i < 3; ++i) {
    const int16_t type = r.i16(), length = r.i16(), cls = r.i16(), declared = r.i16();
    EXPECT_TRUE(type >= 0 && type <= 4) << i;
    EXPECT_GT(length, 0) << i;
    EXPECT_EQ(cls, classes[i]) << i;
    if (i == 0) {
      EXPECT_EQ(declared, 12);
    }
    EXPECT_EQ(r.str(), names[i]);
  }
  EXPECT_EQ(r.i16(), 0);  // no output items
  EXPECT_FALSE(r.bad);

  const uint32_t stmt = prepare_insert(rq, conn, "T");
  r = execute(rq, stmt, {"R1", "R2", "R3", "R4", "R5"});
  EXPECT_EQ(r.result, 0) << r.text;
  EXPECT_EQ(r.i16(), 0);  // the end mark comes first: no row failed
  EXPECT_EQ(r.i16(), 0);
  EXPECT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
  EXPECT_EQ(committed(), 5);
  EXPECT_EQ(sql("SELECT TAGNAME FROM T"), (std::vector<std::string>{"R4", "R5", "R3"}));

  r = rq.call(hct::DESC, Body().u32(conn).text("T"));
  ASSERT_EQ(r.result, 1);
  ASSERT_EQ(r.i16(), 3);
  for (int i = 0; i < 3; ++i) {
    r.u32();
    r.u32();
    EXPECT_EQ(r.str(), names[i]);
  }

  // 20000 rows: the execute leaves in parts, the fetch comes back in parts.
  EXPECT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text("U")).result, 0);
  const uint32_t ins_u = prepare_insert(rq, conn, "U");
  std::vector<std::string> many;
  for (int i = 0; i < 20000; ++i) many.push_back("N" + std::to_string(i));
  std::vector<size_t> sent;
  r = execute(rq, ins_u, many, &sent);
  EXPECT_EQ(r.result, 0) << r.text;
  EXPECT_GT(sent.size(), 1u);
  EXPECT_EQ(sent[0], 60008u);
  EXPECT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
  EXPECT_EQ(committed(), 20005);

  Body p;
  p.u32(conn).u32(78).text("SELECT TAGNAME, TAGVALUE FROM U").text("Plant");
  p.i16(100).i16(2).item(3, 13, 50, 12).item(2, 8, 51, 20).i16(0);
  r = rq.call(hct::PREP, p);
  ASSERT_EQ(r.result, 1) << r.text;
  const uint32_t sel = r.u32();
  EXPECT_EQ(rq.call(hct::EXEC, Body().u32(sel).i16(0)).result, 0);
  r = rq.call(hct::FTCH, Body().u32(sel).i16(20000));
  EXPECT_TRUE(r.result == 1 || r.result == 8) << r.result << " " << r.text;
  EXPECT_GT(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0], 60008u);
  ASSERT_EQ(r.i16(), 20000);
  for (int i = 0; i < 20000 && !r.bad; ++i) {
    ASSERT_EQ(r.byte(), 1);
    ASSERT_EQ(r.byte(), 1);
    ASSERT_EQ(r.str(), "N" + std::to_string(i));
    ASSERT_EQ(r.f64(), 1.5 * i);
  }
  EXPECT_FALSE(r.bad);
  EXPECT_EQ(r.pos, r.body.size());
  r = rq.call(hct::FTCH, Body().u32(sel).i16(10));
  EXPECT_EQ(r.result, 8);
  EXPECT_EQ(r.i16(), 0);

  for (uint32_t s : {stmt, ins_u, sel}) EXPECT_EQ(rq.call(hct::CLST, Body().u32(s).text("Plant")).result, 0);
  EXPECT_EQ(rq.call(hct::CLOS, Body().u32(conn).text("Plant")).result, 0);
  stop(h);

  const std::vector<std::string> order = {"OPEN", "DSQL", "SCHM", "SCHM", "MAXR", "DSQL", "PREP", "EXEC",
                                          "COMM", "DESC", "SCHM", "PREP", "EXEC", "COMM", "PREP", "EXEC",
                                          "FTCH", "FTCH", "CLST", "CLST", "CLST", "CLOS"};
  EXPECT_EQ(journalled("req"), order);
  EXPECT_EQ(journalled("rep"), order);
  const std::string text = kxt::read_file(journal);
  EXPECT_NE(text.find("req OPEN 1234:0 sender " + std::to_string(me) + " bytes "), std::string::npos) << text;
  EXPECT_NE(text.find("req EXEC 1234:7 sender " + std::to_string(me) + " bytes "), std::string::npos) << text;
  EXPECT_NE(text.find(" rows 5\n"), std::string::npos);
  EXPECT_NE(text.find("rep FTCH 1234:16 sender " + std::to_string(server)), std::string::npos) << text;
  EXPECT_NE(text.find(" rows 20000 result "), std::string::npos);
}

// Killed after storing the fourth commit and before its reply: after a
// restart the rows of the first three commits are there once each, and the
// dead instance's handles are refused (5 for a connection, 7 for a
// statement) without being acted on.
TEST_F(Histsrv, AKillAtTheFourthCommitKeepsTheCommittedRows) {
  kxt::Child* h = start({"-x", "4"});
  hct::Requester rq(me, reply, hist, 7);
  const uint32_t conn = open(rq);
  ASSERT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text("T")).result, 0);
  const uint32_t stmt = prepare_insert(rq, conn, "T");
  for (int c = 1; c <= 3; ++c) {
    ASSERT_EQ(execute(rq, stmt, {"C" + std::to_string(c) + "A", "C" + std::to_string(c) + "B"}).result, 0);
    ASSERT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
  }
  ASSERT_EQ(execute(rq, stmt, {"C4A", "C4B"}).result, 0);
  rq.send(hct::COMM, Body().u32(conn).b);
  kxt::ExitStatus st = h->wait();
  EXPECT_TRUE(!st.exited && st.signal == SIGKILL);
  EXPECT_EQ(rq.queued(), 0u);  // the fourth commit was never answered

  kxt::Child* again = start();
  std::map<std::string, int> seen;
  for (const std::string& row : sql("SELECT TAGNAME FROM T")) ++seen[row];
  for (int c = 1; c <= 3; ++c)
    for (const char* s : {"A", "B"}) EXPECT_EQ(seen["C" + std::to_string(c) + s], 1) << c << s;

  EXPECT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 5);
  EXPECT_EQ(execute(rq, stmt, {"LATE"}).result, 7);
  EXPECT_EQ(rq.call(hct::FTCH, Body().u32(stmt).i16(1)).result, 7);
  EXPECT_EQ(rq.call(hct::CLOS, Body().u32(conn).text("Plant")).result, 5);
  EXPECT_EQ(sql("SELECT TAGNAME FROM T WHERE TAGNAME = 'LATE'"), std::vector<std::string>{});
  EXPECT_EQ(rq.call(hct::COMM, Body().u32(0)).result, 5);  // 0 is never a handle
  stop(again);
}

// Every write to a table's file before a commit's answer is synced before
// that answer, with one sync of the file for what the commit holds: the
// fault injector logs (counting only) the writes and syncs of the table's
// files, and the log as it stands when the answer arrives is read. Three
// commits of two rows into a ring of three: appends, then a write in place
// (the ring comes round), each answered only once on disk.
TEST_F(Histsrv, ACommitIsAnsweredOnlyOnceItsRowsAreSynced) {
  kxt::FaultPlan plan;
  plan.calls = "write,fsync";
  plan.path = root + "/plant/T.";
  plan.prog = "histsrv";
  plan.log = tmp.file("fault.log");
  start({}, kxt::fault_env(plan));
  hct::Requester rq(me, reply, hist, 7);
  const uint32_t conn = open(rq);
  ASSERT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text("T")).result, 0);
  ASSERT_EQ(rq.call(hct::MAXR, Body().u32(conn).text("T").u32(3)).result, 0);
  const uint32_t stmt = prepare_insert(rq, conn, "T");
  // The lines of the log, each as (family, what).
  auto calls = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& line : kxt::read_fault_log(plan.log).lines) {
      std::istringstream in(line);
      std::string pid, prog, n, family, what;
      in >> pid >> prog >> n >> family >> what;
      out.emplace_back(family, what);
    }
    return out;
  };
  size_t seen = calls().size();
  for (int c = 1; c <= 3; ++c) {
    ASSERT_EQ(execute(rq, stmt, {"C" + std::to_string(c) + "A", "C" + std::to_string(c) + "B"}).result, 0);
    ASSERT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
    const auto now = calls();
    std::set<std::string> written, synced_after;
    int syncs = 0, writes = 0;
    for (size_t i = seen; i < now.size(); ++i) {
      if (now[i].first == "write") {
        ++writes;
        written.insert(now[i].second);
        synced_after.erase(now[i].second);
      } else if (now[i].first == "fsync") {
        ++syncs;
        synced_after.insert(now[i].second);
      }
    }
    EXPECT_GT(writes, 0) << c;
    EXPECT_EQ(syncs, 1) << c;  // one table file, no index: one sync
    for (const std::string& fd : written) EXPECT_EQ(synced_after.count(fd), 1u) << c << " " << fd;
    seen = now.size();
  }
  std::map<std::string, int> rows;
  for (const std::string& row : sql("SELECT TAGNAME FROM T")) ++rows[row];
  EXPECT_EQ(rows, (std::map<std::string, int>{{"C2B", 1}, {"C3A", 1}, {"C3B", 1}}));
}

// A power cut right after the answers: the historian is killed once two
// commits (into a plain table and a ring) were answered and one execute
// was not committed, and every change to its folder that no sync followed
// is undone. Every committed row is there once.
TEST_F(Histsrv, CommittedRowsOutlastAPowerCutAfterTheAnswer) {
  kxt::FaultPlan plan;
  plan.path = root + "/";
  plan.prog = "histsrv";
  plan.log = tmp.file("fault.log");
  plan.cut_dir = tmp.file("cut");
  std::filesystem::create_directory(plan.cut_dir);
  kxt::Child* h = start({}, kxt::fault_env(plan));
  hct::Requester rq(me, reply, hist, 7);
  const uint32_t conn = open(rq);
  ASSERT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text("T")).result, 0);
  ASSERT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text("R")).result, 0);
  ASSERT_EQ(rq.call(hct::MAXR, Body().u32(conn).text("R").u32(2)).result, 0);
  const uint32_t plain = prepare_insert(rq, conn, "T"), ring = prepare_insert(rq, conn, "R");
  ASSERT_EQ(execute(rq, plain, {"A1", "A2", "A3"}).result, 0);
  ASSERT_EQ(execute(rq, ring, {"B1", "B2", "B3"}).result, 0);
  ASSERT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
  ASSERT_EQ(execute(rq, plain, {"A4"}).result, 0);
  ASSERT_EQ(execute(rq, ring, {"B4"}).result, 0);
  ASSERT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
  ASSERT_EQ(execute(rq, plain, {"UNCOMMITTED"}).result, 0);
  h->kill(SIGKILL);
  h->wait();
  const kxt::CutUndo undone = kxt::power_cut(plan.cut_dir, root);
  EXPECT_GT(undone.files + undone.names, 0);  // the uncommitted row at least
  std::multiset<std::string> t, r;
  for (const std::string& row : sql("SELECT TAGNAME FROM T")) t.insert(row);
  for (const std::string& row : sql("SELECT TAGNAME FROM R")) r.insert(row);
  t.erase("UNCOMMITTED");
  EXPECT_EQ(t, (std::multiset<std::string>{"A1", "A2", "A3", "A4"}));
  EXPECT_EQ(r, (std::multiset<std::string>{"B3", "B4"}));
}

// The historian's session under a power cut at every counted call of its
// table folder: two commits into a plain table T and a ring R of two (the
// second comes round).
// The historian dies at call N and the folder is brought to what a disk
// may hold (everything unsynced lost; for a few N only the name changes or
// only the contents). Every commit the client saw answered has its rows
// there once, no row is there twice, and the next session works.
// The loop runs in parts (N = part + 1, part + 1 + kCutParts, ...), each a
// test of its own; the sanitizer tree, which takes one N for each call site
// (kxt::loop_points), in one part.
const int kCutParts = kxt::sanitized() ? 1 : 6;

// While one of these lives, the children started take /dev/null for their
// standard error (sqlrun's complaints about a table a cut took away are no
// finding: its exit code tells).
class StderrToNull {
 public:
  StderrToNull() : saved_(dup(2)) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 2);
      close(null);
    }
  }
  ~StderrToNull() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
  }
  StderrToNull(const StderrToNull&) = delete;
  StderrToNull& operator=(const StderrToNull&) = delete;

 private:
  int saved_;
};
class HistsrvCut : public Histsrv, public ::testing::WithParamInterface<int> {};

TEST_P(HistsrvCut, EveryAnsweredCommitOutlastsAPowerCutAtEveryCall) {
  struct Commit {
    std::vector<std::string> t, r;
  };
  const std::vector<Commit> script = {{{"A1", "A2"}, {"B1", "B2"}}, {{"A3"}, {"B3"}}};
  std::set<std::string> sent_all;
  for (const Commit& c : script) {
    sent_all.insert(c.t.begin(), c.t.end());
    sent_all.insert(c.r.begin(), c.r.end());
  }
  kxt::FaultPlan plan;
  // The calls that change the folder (an open changes nothing a cut keeps
  // that the next counted call does not also see).
  plan.calls = "write,fsync,rename,unlink,truncate,mkdir";
  plan.path = root + "/";
  plan.prog = "histsrv";
  plan.log = tmp.file("fault.log");
  const std::vector<std::string> argv = {hct::histsrv_for({}), "-m", "HISTMBX", "-j", journal, "-C", "COMMITS"};
  // What one run got answered.
  struct Seen {
    bool t_made = false, r_made = false;
    std::vector<std::string> t, r;  // rows of answered commits, in order
  };
  uint16_t session = 100;
  // One faulted session; it stops at the first request left unanswered.
  auto run = [&](Seen* seen) {
    servers.push_back(std::make_unique<kxt::Child>(argv, kxt::fault_env(plan)));
    kxt::Child* h = servers.back().get();
    // A reply, or none once the historian is gone (looked at without reaping).
    auto gone = [&] {
      siginfo_t info{};
      return waitid(P_PID, static_cast<id_t>(h->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    };
    hct::Requester rq(me, reply, hist, ++session);
    auto ask = [&](uint32_t id, Reply* r) {
      EXPECT_TRUE(kxt::wait_until([&] { return rq.queued() > 0 || gone(); }));
      if (rq.queued() == 0 && gone()) return false;
      *r = rq.wait(id);
      return r->got;
    };
    Reply r;
    auto go = [&]() -> bool {
      if (!h->wait_line("historian ready")) return false;
      if (!ask(rq.send(hct::OPEN, Body().text("KXHOME").text("KXHOME").text("Plant").text("tester").text("WRITER").b), &r)) return false;
      EXPECT_EQ(r.result, 1) << r.text;
      const uint32_t conn = r.u32();
      if (!ask(rq.send(hct::SCHM, Body().u32(conn).text("LOGS").text("T").b), &r)) return false;
      EXPECT_EQ(r.result, 0) << r.text;
      seen->t_made = true;
      if (!ask(rq.send(hct::SCHM, Body().u32(conn).text("LOGS").text("R").b), &r)) return false;
      EXPECT_EQ(r.result, 0) << r.text;
      if (!ask(rq.send(hct::MAXR, Body().u32(conn).text("R").u32(2).b), &r)) return false;
      EXPECT_EQ(r.result, 0) << r.text;
      seen->r_made = true;
      uint32_t stmt[2];
      for (int i = 0; i < 2; ++i) {
        Body b;
        b.u32(conn).u32(77).text(std::string("LOG INTO ") + "TR"[i] + " (TAGNAME, LOGTIME, TAGVALUE) VALUES (?,?,?)").text("Plant");
        insert_items(b.i16(0).i16(10));
        if (!ask(rq.send(hct::PREP, b.b), &r)) return false;
        EXPECT_EQ(r.result, 1) << r.text;
        stmt[i] = r.u32();
      }
      for (const Commit& c : script) {
        for (int i = 0; i < 2; ++i) {
          const std::vector<std::string>& rows = i == 0 ? c.t : c.r;
          Body b;
          b.u32(stmt[i]).i16(static_cast<int16_t>(rows.size()));
          for (const std::string& row : rows) put_row(b, row, 600000000, 1.5);
          if (!ask(rq.send(hct::EXEC, b.b), &r)) return false;
          EXPECT_EQ(r.result, 0) << r.text;
        }
        if (!ask(rq.send(hct::COMM, Body().u32(conn).b), &r)) return false;
        EXPECT_EQ(r.result, 0) << r.text;
        seen->t.insert(seen->t.end(), c.t.begin(), c.t.end());
        seen->r.insert(seen->r.end(), c.r.begin(), c.r.end());
      }
      return true;
    };
    go();
    h->kill(SIGKILL);  // the power goes at the last answer at the latest
    h->wait();
  };
  // The rows sqlrun sees in a script; false when it failed. Rows of T begin
  // with A or NEXTT, rows of R with B or NEXTR, so one run reads both.
  auto rows_of = [&](const std::string& statements, std::multiset<std::string>* out) {
    kxt::write_file(tmp.file("q.sql"), statements);
    std::unique_ptr<kxt::Child> c;
    {
      const StderrToNull quiet;
      c = std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_SQLRUN, root + "/plant", tmp.file("q.sql")});
    }
    const kxt::ExitStatus st = c->wait();
    out->clear();
    std::istringstream in(c->output());
    for (std::string line; std::getline(in, line);) out->insert(line);
    return st.exited && st.code == 0;
  };
  auto both = [&](std::multiset<std::string>* t, std::multiset<std::string>* ring, bool* t_there, bool* r_there) {
    std::multiset<std::string> all;
    *t_there = *r_there = rows_of("SELECT TAGNAME FROM T;\nSELECT TAGNAME FROM R;\n", &all);
    if (!*t_there) {
      *t_there = rows_of("SELECT TAGNAME FROM T;\n", t);
      *r_there = rows_of("SELECT TAGNAME FROM R;\n", ring);
      return;
    }
    t->clear();
    ring->clear();
    for (const std::string& row : all) (row[0] == 'A' || row == "NEXTT" ? t : ring)->insert(row);
  };

  Seen counting;
  run(&counting);
  ASSERT_EQ(counting.r.size(), 3u);
  const kxt::FaultLog counted = kxt::read_fault_log(plan.log);
  const long total = counted.calls;
  ASSERT_GT(total, 10);
  ASSERT_LT(total, 400);
  RecordProperty("points", static_cast<int>(total));
  plan.action = "cut";
  // Every N of the part up to the one after the last call (a cut after
  // the last answer), in the release tree; one for each call site in the
  // sanitizer tree.
  for (const long n : kxt::loop_points(counted, 1 + GetParam(), kCutParts, total + 1, kCutParts == 1)) {
    for (const char* lose : {"all", "names", "data"}) {
      if (std::string(lose) != "all" && n % 16 != 0) continue;
      SCOPED_TRACE("cut at call " + std::to_string(n) + " of " + std::to_string(total) + ", lose " + lose);
      std::filesystem::remove_all(root + "/plant");
      std::filesystem::remove(plan.log);
      plan.at = n;
      plan.cut_dir = tmp.file("cut");
      std::filesystem::remove_all(plan.cut_dir);
      std::filesystem::create_directory(plan.cut_dir);
      Seen seen;
      run(&seen);
      ASSERT_EQ(kxt::read_fault_log(plan.log).faults, n <= total ? 1 : 0);
      kxt::power_cut(plan.cut_dir, root, lose);
      // Each answered commit's rows once; nothing twice; nothing not sent.
      std::multiset<std::string> t, ring;
      bool t_there = false, r_there = false;
      both(&t, &ring, &t_there, &r_there);
      if (t_there) {
        for (const std::string& row : t) EXPECT_TRUE(sent_all.count(row) == 1 && t.count(row) == 1) << row;
        for (const std::string& row : seen.t) EXPECT_EQ(t.count(row), 1u) << row;
      } else {
        EXPECT_FALSE(seen.t_made);
      }
      if (r_there) {
        // The ring holds the last two answered rows, but for a row of the
        // unanswered commit that came in over one of them.
        size_t kept = 0, later = 0;
        const size_t from = seen.r.size() > 2 ? seen.r.size() - 2 : 0;
        for (const std::string& row : ring) {
          EXPECT_TRUE(sent_all.count(row) == 1 && ring.count(row) == 1) << row;
          if (std::find(seen.r.begin() + static_cast<long>(from), seen.r.end(), row) != seen.r.end())
            ++kept;
          else if (std::find(seen.r.begin(), seen.r.end(), row) == seen.r.end())
            ++later;
        }
        EXPECT_LE(ring.size(), 2u);
        EXPECT_GE(kept + later, seen.r.size() - from);
        EXPECT_EQ(kept + later, ring.size());  // no row the ring had let go
      } else {
        EXPECT_FALSE(seen.r_made);
      }
      // The next session works on what the cut left.
      kxt::Child* h = start();
      hct::Requester rq(me, reply, hist, ++session);
      const uint32_t conn = open(rq);
      for (const char* name : {"T", "R"}) {
        const int16_t made = rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text(name)).result;
        EXPECT_TRUE(made == 0 || made == 20) << name << " " << made;
        EXPECT_EQ(execute(rq, prepare_insert(rq, conn, name), {std::string("NEXT") + name}).result, 0);
      }
      EXPECT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
      stop(h);
      both(&t, &ring, &t_there, &r_there);
      ASSERT_TRUE(t_there && r_there);
      EXPECT_EQ(t.count("NEXTT"), 1u);
      EXPECT_EQ(ring.count("NEXTR"), 1u);
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Slices, HistsrvCut, ::testing::Range(0, kCutParts));

// Executes with no rows, a row that a unique index refuses, and statements
// without parameters.
TEST_F(Histsrv, ExecuteReportsFailedRowsAndRunsTheOthers) {
  kxt::Child* h = start();
  hct::Requester rq(me, reply, hist, 9);
  const uint32_t conn = open(rq);
  ASSERT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text("T")).result, 0);
  Body idx;
  idx.u32(conn).u32(1).text("CREATE UNIQUE INDEX TN ON T (TAGNAME)").text("Plant").i16(0).i16(0);
  Reply r = rq.call(hct::PREP, idx);
  ASSERT_EQ(r.result, 1) << r.text;
  const uint32_t make_index = r.u32();
  EXPECT_EQ(rq.call(hct::EXEC, Body().u32(make_index).i16(0)).result, 0);  // runs once

  const uint32_t stmt = prepare_insert(rq, conn, "T");
  r = execute(rq, stmt, {});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
  EXPECT_EQ(sql("SELECT TAGNAME FROM T"), std::vector<std::string>{});

  ASSERT_EQ(execute(rq, stmt, {"A"}).result, 0);
  r = execute(rq, stmt, {"B", "A", "C"});
  EXPECT_EQ(r.result, 17);
  EXPECT_NE(r.code, 0u);
  EXPECT_FALSE(r.text.empty());
  EXPECT_EQ(r.i16(), 2);   // row 2 of the message
  EXPECT_EQ(r.i16(), 17);
  EXPECT_NE(r.u32(), 0u);  // the engine's code
  EXPECT_EQ(r.i16(), 0);   // end mark
  EXPECT_EQ(r.i16(), 0);
  r.u32();
  EXPECT_EQ(r.pos, r.body.size());
  EXPECT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
  EXPECT_EQ(committed(), 3);
  EXPECT_EQ(sql("SELECT TAGNAME FROM T"), (std::vector<std::string>{"A", "B", "C"}));

  // "SET TRANSACTION READ ONLY" prepares and executes as nothing.
  Body ro;
  ro.u32(conn).u32(2).text("SET TRANSACTION READ ONLY").text("Plant").i16(0).i16(0);
  r = rq.call(hct::PREP, ro);
  ASSERT_EQ(r.result, 1);
  EXPECT_EQ(rq.call(hct::EXEC, Body().u32(r.u32()).i16(0)).result, 0);
  stop(h);
}

// Malformed requests, names that are not identifiers and functions without
// support are answered (18, 11, 25, 16) and change nothing.
TEST_F(Histsrv, BadRequestsAreAnsweredAndChangeNothing) {
  kxt::Child* h = start();
  hct::Requester rq(me, reply, hist, 11);
  const uint32_t conn = open(rq);
  ASSERT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text("T")).result, 0);
  const uint32_t stmt = prepare_insert(rq, conn, "T");
  const std::string c = Body().u32(conn).b;
  const std::string s = Body().u32(stmt).b;
  const std::string longname(32, 'A');

  struct Case {
    const char* what;
    uint16_t fn;
    std::string body;
    int16_t result;
  };
  Body past_rows, long_text, bad_indicator, bad_type, items_past;
  past_rows.u32(stmt).i16(3);
  put_row(past_rows, "OK1", 1, 1.0);
  long_text.u32(stmt).i16(1).raw(std::string("\x01\x00\x00", 3)).text(std::string(13, 'X'));
  bad_indicator.u32(stmt).i16(1).raw(std::string("\x02\x00\x00", 3)).text("X");
  bad_type.u32(conn).u32(3).text(kInsert).text("Plant").i16(0).i16(10).i16(3).item(3, 13, 50, 12).item(9, 4, 52, 14)
      .item(2, 8, 51, 20);
  items_past.u32(conn).u32(3).text(kInsert).text("Plant").i16(0).i16(10).i16(3).item(3, 13, 50, 12);
  const std::vector<Case> cases = {
      {"commit body cut", hct::COMM, c.substr(0, 2), 18},
      {"text without NUL", hct::DESC, c + "T", 18},
      {"rows past the body", hct::EXEC, past_rows.b, 18},
      {"text longer than its item", hct::EXEC, long_text.b, 18},
      {"indicator 2 in a request", hct::EXEC, bad_indicator.b, 18},
      {"negative row count", hct::EXEC, Body().u32(stmt).i16(-1).b, 18},
      {"unknown area type", hct::PREP, bad_type.b, 18},
      {"items past the body", hct::PREP, items_past.b, 18},
      {"database path", hct::OPEN, Body().text("KXHOME").text("KXHOME").text("../etc").text("t").text("READER").b, 11},
      {"database too long", hct::OPEN, Body().text("KXHOME").text("KXHOME").text(longname).text("t").text("READER").b, 11},
      {"schema path", hct::SCHM, c + Body().text("../logs").text("V").b, 25},
      {"table in statement", hct::SCHM, c + Body().text("LOGS").text("V (A INT); DROP TABLE T").b, 25},
      {"unknown schema", hct::SCHM, c + Body().text("NOSUCH").text("V").b, 25},
      {"table name", hct::MAXR, c + Body().text("T T").u32(1).b, 25},
      {"missing table", hct::MAXR, c + Body().text("NOPE").u32(1).b, 22},
      {"describe path", hct::DESC, c + Body().text("../T").b, 25},
      {"registered statement", hct::DSQL, c + Body().text("REGISTER SELECT TAGNAME FROM T").b, 16},
      {"unsupported function", 13, c, 16},
      {"function 0", 0, c, 16},
  };
  for (const Case& k : cases) {
    Reply r = rq.wait(rq.send(k.fn, k.body));
    EXPECT_EQ(r.result, k.result) << k.what << ": " << r.text;
    EXPECT_FALSE(r.text.empty()) << k.what;
  }

  // Bad part headers: a total out of range, a count that does not match
  // the total, a second part with another total, parts beyond their total.
  auto part = [](uint32_t remaining, uint32_t total, size_t n) {
    return Body().u32(remaining).u32(total).raw(std::string(n, '\0')).b;
  };
  const uint32_t id1 = 0x000B0100;
  rq.write_raw(hct::EXEC, id1, part(1, 100, 60000));
  EXPECT_EQ(rq.wait(id1).result, 18);
  rq.write_raw(hct::EXEC, id1 + 1, part(5, 130000, 60000));
  EXPECT_EQ(rq.wait(id1 + 1).result, 18);
  rq.write_raw(hct::EXEC, id1 + 2, part(1, 120000, 60000));
  rq.write_raw(hct::EXEC, id1 + 2, part(0, 130000, 60000));
  EXPECT_EQ(rq.wait(id1 + 2).result, 18);
  rq.write_raw(hct::EXEC, id1 + 3, part(1, 120000, 60000));
  rq.write_raw(hct::EXEC, id1 + 3, part(0, 120000, 60001));
  EXPECT_EQ(rq.wait(id1 + 3).result, 18);
  rq.write_raw(hct::EXEC, id1 + 4, part(10, 614407, 60000));
  EXPECT_EQ(rq.wait(id1 + 4).result, 18);
  rq.write_raw(hct::EXEC, id1 + 5, std::string(60004, '\0'));
  EXPECT_EQ(rq.wait(id1 + 5).result, 18);

  EXPECT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
  EXPECT_EQ(committed(), 0);
  EXPECT_EQ(sql("SELECT TAGNAME FROM T"), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(app + "/etc"));
  stop(h);
}

// A full reply mailbox: the failed reply is journalled and the next
// requests are served.
TEST_F(Histsrv, AFullReplyMailboxIsJournalledAndServiceGoesOn) {
  uint16_t kb = 1;
  ASSERT_EQ(kx_limit_mbx(me, 1, &reply, 1, &kb), 0);
  kxt::Child* h = start();
  hct::Requester rq(me, reply, hist, 21);
  const uint32_t conn = open(rq);
  ASSERT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text("T")).result, 0);
  // 400 replies of some 60 bytes each, none taken until all are answered.
  for (int i = 0; i < 400; ++i) rq.send(hct::DESC, Body().u32(conn).text("T").b);
  ASSERT_TRUE(kxt::wait_until([&] { return journalled("req").size() == 402; }));
  EXPECT_NE(kxt::read_file(journal).find("kernel error 46"), std::string::npos);
  hct::Reply dropped;
  while (rq.take(&dropped)) {
  }
  EXPECT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
  stop(h);
}

// The knobs: a forced result for the first commit only, every reply twice,
// and a cut body.
TEST_F(Histsrv, KnobsForceResultsDoubleRepliesAndCutBodies) {
  kxt::Child* h = start({"-e", "COMM:28:1", "-D", "-g", "DESC"});
  hct::Requester rq(me, reply, hist, 31);
  const uint32_t conn = open(rq);
  const uint32_t id = rq.send(hct::COMM, Body().u32(conn).b);
  EXPECT_EQ(rq.wait(id).result, 28);
  EXPECT_EQ(rq.wait(id).result, 28);  // sent twice
  EXPECT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
  ASSERT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text("T")).result, 0);
  Reply r = rq.call(hct::DESC, Body().u32(conn).text("T"));
  EXPECT_EQ(r.result, 1);
  r.i16();
  for (int i = 0; i < 3; ++i) {
    r.u32();
    r.u32();
    r.str();
  }
  EXPECT_TRUE(r.bad);  // the area is cut short
  stop(h);
}

// Requests that are never answered (-q) or answered under a wrong id (-i):
// histsrv serves in order, so the next request's reply shows what came of
// the one before.
TEST_F(Histsrv, QuietFunctionsAndWrongIds) {
  kxt::Child* h = start({"-q", "COMM"});
  hct::Requester rq(me, reply, hist, 41);
  const uint32_t conn = open(rq);
  rq.send(hct::COMM, Body().u32(conn).b);
  const uint32_t next = rq.send(hct::DESC, Body().u32(conn).text("T").b);
  ASSERT_TRUE(kxt::wait_until([&] { return rq.queued() > 0; }));
  Reply r;
  ASSERT_TRUE(rq.take(&r));
  EXPECT_EQ(r.id, next);  // the commit got no reply
  EXPECT_EQ(r.result, 22);
  stop(h);

  h = start({"-i"});
  const uint32_t id = rq.send(hct::OPEN, Body().text("KXHOME").text("KXHOME").text("Plant").text("t").text("READER").b);
  ASSERT_TRUE(kxt::wait_until([&] { return rq.queued() > 0; }));
  ASSERT_TRUE(rq.take(&r));
  EXPECT_NE(r.id, id);
  EXPECT_EQ(r.id & 0xFFFF, id & 0xFFFF);
  EXPECT_EQ(r.result, 1);
  stop(h);
}

// A requester in another kernel instance (mailboxes are per instance: it
// writes into the historian's instance) gets its replies in its own
// instance's view of its mailbox.
TEST_F(Histsrv, ARequesterInAnotherInstance) {
  kproc tmpl[KX_NSLOTS];
  memset(tmpl, 0, sizeof tmpl);
  for (kproc& t : tmpl) t.start_order = RTM_ORDER_NONE;
  const int inst = kx_init_app("HSTT", "SHARED", "U2", tmpl);
  ASSERT_GE(inst, 0);
  const int other = kx_proc_init_app("tester2", "second instance", "HSTT", "SHARED", "U2");
  ASSERT_GE(other, 0);
  EXPECT_NE(other >> 8, me >> 8);
  const uint32_t reply2 = tag("REPLY2");
  ASSERT_EQ(kx_set_owner_mbx(other, reply2, 1), 0);
  kxt::Child* h = start();
  hct::Requester rq(other, reply2, hist, 51);
  rq.write_to(kx_name_to_id(me, "histsrv"));
  const uint32_t conn = open(rq);
  EXPECT_NE(conn, 0u) << kxt::read_file(journal);
  EXPECT_EQ(rq.call(hct::CLOS, Body().u32(conn).text("Plant")).result, 0);
  stop(h);
  kx_proc_exit(other);
  kx_exit_app(other);
}

// Requests sent while no historian runs wait in its mailbox: a historian
// that starts answers them first, in the order they were sent, before a
// request sent after its start. The third request goes out at once, before
// any reply is read, so nothing but the historian orders the replies: they
// are taken from the reply mailbox in the order they arrived.
TEST_F(Histsrv, RequestsWaitingAtTheStartAreAnsweredFirst) {
  hct::Requester rq(me, reply, hist, 77);
  auto open_body = [](const char* mode) {
    return Body().text("KXHOME").text("KXHOME").text("Plant").text("tester").text(mode).b;
  };
  const uint32_t first = rq.send(hct::OPEN, open_body("WRITER"));
  const uint32_t second = rq.send(hct::OPEN, open_body("READER"));
  kxt::Child* h = start();
  const uint32_t third = rq.send(hct::OPEN, open_body("READER"));
  ASSERT_TRUE(kxt::wait_until([&] { return rq.queued() == 3; })) << rq.queued();
  std::vector<uint32_t> order;
  for (int i = 0; i < 3; ++i) {
    Reply r;
    ASSERT_TRUE(rq.take(&r));
    EXPECT_EQ(r.result, 1) << r.text;
    order.push_back(r.id);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{first, second, third}));
  EXPECT_EQ(journalled("req"), (std::vector<std::string>{"OPEN", "OPEN", "OPEN"}));
  stop(h);
}

// Texts that their columns cannot keep as given are refused row by row,
// each with the engine's code, and the first refusal names its column: a
// name longer than its CHAR(32) column (two elements of a long-named array
// that cut to 32 characters would become one), and texts for a SMALLINT
// column that are no number as a whole, or a number whose digits it cannot
// keep. The other rows are stored, a number with decimals rounded to the
// column's (none), as the table kit stores a number.
TEST_F(Histsrv, TextsTheirColumnsCannotKeepAreRefusedRowByRow) {
  kxt::write_file(root + "/schema/SMALL.sql",
                  "CREATE TABLE $TABLE (TAGNAME CHAR(32), LOGTIME DATE, TAGVALUE SMALLINT);\n");
  kxt::Child* h = start();
  hct::Requester rq(me, reply, hist, 13);
  const uint32_t conn = open(rq);
  ASSERT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("SMALL").text("S")).result, 0);
  Body prep;
  prep.u32(conn).u32(5).text("LOG INTO S (TAGNAME, LOGTIME, TAGVALUE) VALUES (?,?,?)").text("Plant");
  prep.i16(0).i16(10).i16(3).item(3, 64, 50, 32).item(4, 4, 52, 14).item(3, 16, 51, 6);
  Reply r = rq.call(hct::PREP, prep);
  ASSERT_EQ(r.result, 1) << r.text;
  const uint32_t stmt = r.u32();

  struct Case {
    std::string name, value;
    int32_t code;  // the row's refusal, 0 when stored
  };
  const std::string wide = "OVEN_ZONE_TEMPERATURE_SENSORS_";  // 30 characters
  const std::vector<Case> cases = {
      {"FIRST", "12", 0},
      {wide + "[12]", "1", -440},
      {wide + "[13]", "1", -440},
      {"B", "abc", -1527},
      {"C", "12abc", -1527},
      {"D", "2.5", 0},
      {"E", "9999999", -440},
      {"F", "", -1527},
      {"G", " ", -1527},
      {"EXACTLY_THIRTY_TWO_CHARACTERS_XX", " 7 ", 0},
      {"H   ", "-99999", 0},
  };
  Body b;
  b.u32(stmt).i16(static_cast<int16_t>(cases.size()));
  for (const Case& c : cases) b.raw(std::string("\x01\x01\x01", 3)).text(c.name).u32(600000000).text(c.value);
  r = rq.call(hct::EXEC, b);
  EXPECT_EQ(r.result, 17);
  EXPECT_EQ(static_cast<int32_t>(r.code), -440);
  EXPECT_EQ(r.text, "value does not fit column TAGNAME, which holds 32 characters");
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].code == 0) continue;
    EXPECT_EQ(r.i16(), static_cast<int16_t>(i + 1));
    EXPECT_EQ(r.i16(), 17);
    EXPECT_EQ(static_cast<int32_t>(r.u32()), cases[i].code) << cases[i].name << " " << cases[i].value;
  }
  EXPECT_EQ(r.i16(), 0);  // end mark: the other rows ran
  EXPECT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
  EXPECT_EQ(committed(), 4);
  EXPECT_EQ(sql("SELECT TAGNAME, TAGVALUE FROM S"),
            (std::vector<std::string>{"FIRST|12", "D|2", "EXACTLY_THIRTY_TWO_CHARACTERS_XX|7", "H|-99999"}));
  // A text compared with a column, not stored in it, may be longer.
  Body sel;
  sel.u32(conn).u32(6).text("SELECT TAGNAME FROM S WHERE TAGNAME = ?").text("Plant");
  sel.i16(1).i16(1).item(3, 64, 50, 32).i16(1).i16(1).item(3, 64, 50, 32);
  r = rq.call(hct::PREP, sel);
  ASSERT_EQ(r.result, 1) << r.text;
  Body where;
  where.u32(r.u32()).i16(1).raw(std::string("\x01", 1)).text(wide + "[12]");
  EXPECT_EQ(rq.call(hct::EXEC, where).result, 0);
  stop(h);
}

// The log table's data file written over in place (as cp does) while the
// historian keeps it open between requests: by its own backup taken
// before another process's DELETE and PACK (so of another generation
// mark), by another table's file of the same fields, and by its own bytes
// with the mark zeroed (as another dBASE tool may leave it). Each is the
// same table, read afresh: every execute after it stores its rows beside
// the ones put there, and a session opened after it prepares and stores.
TEST_F(Histsrv, ALogTableWrittenOverInPlaceWithTheSameFieldsStoresEveryRow) {
  kxt::Child* h = start();
  hct::Requester rq(me, reply, hist, 21);
  const uint32_t conn = open(rq);
  ASSERT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text("T")).result, 0);
  ASSERT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text("U")).result, 0);
  const uint32_t stmt = prepare_insert(rq, conn, "T");
  const uint32_t into_u = prepare_insert(rq, conn, "U");
  auto store = [&](uint32_t s, const std::vector<std::string>& names) {
    Reply r = execute(rq, s, names);
    EXPECT_EQ(r.result, 0) << r.text;
    EXPECT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
  };
  using Rows = std::vector<std::string>;
  store(stmt, {"A1", "A2", "A3"});
  store(into_u, {"U1", "U2"});
  const std::string path = root + "/plant/T.cdb";
  const std::string backup = kxt::read_file(path);
  EXPECT_EQ(sql("DELETE FROM T WHERE TAGNAME = 'A1'"), Rows{});
  EXPECT_EQ(sql("PACK TABLE T"), Rows{});
  store(stmt, {"B1"});
  EXPECT_EQ(sql("SELECT TAGNAME FROM T"), (Rows{"A2", "A3", "B1"}));

  kxt::write_file(path, backup);
  store(stmt, {"C1", "C2"});
  EXPECT_EQ(sql("SELECT TAGNAME FROM T"), (Rows{"A1", "A2", "A3", "C1", "C2"}));

  kxt::write_file(path, kxt::read_file(root + "/plant/U.cdb"));
  store(stmt, {"D1"});
  EXPECT_EQ(sql("SELECT TAGNAME FROM T"), (Rows{"U1", "U2", "D1"}));

  std::string zeroed = kxt::read_file(path);
  ASSERT_GE(zeroed.size(), 28u);
  zeroed.replace(20, 8, std::string(8, '\0'));
  kxt::write_file(path, zeroed);
  store(stmt, {"E1"});
  const uint32_t later = open(rq);
  const uint32_t late_stmt = prepare_insert(rq, later, "T");
  Reply r = execute(rq, late_stmt, {"F1"});
  EXPECT_EQ(r.result, 0) << r.text;
  EXPECT_EQ(rq.call(hct::COMM, Body().u32(later)).result, 0);
  EXPECT_EQ(sql("SELECT TAGNAME FROM T"), (Rows{"U1", "U2", "D1", "E1", "F1"}));
  stop(h);
}

// Ten clients die between the parts of their bodies, by SIGKILL with their
// tasks registered or after leaving the kernel: a block of the test's own
// in parts is stored whole after them. Then a client dies so again and a
// new one, started in its task slot, sends a whole block under its dead
// predecessor's message id: it is stored whole too, never joined to the
// dead one's part.
TEST_F(Histsrv, ClientsThatDieMidBodyKeepNoRequestFromBeingServed) {
  kxt::Child* h = start();
  hct::Requester rq(me, reply, hist, 15);
  const uint32_t conn = open(rq);
  ASSERT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text("T")).result, 0);
  const uint32_t stmt = prepare_insert(rq, conn, "T");
  const uint32_t reply2 = tag("REPLY2");
  auto client = [&](int k, const std::string& mode, const std::string& file = "") {
    std::vector<std::string> argv = {KX_HELPER_HSR_PARTIAL_CLIENT, "DEAD" + std::to_string(k), std::to_string(hist),
                                     std::to_string(reply2), std::to_string((100u + k) << 16), mode};
    if (!file.empty()) argv.push_back(file);
    return std::make_unique<kxt::Child>(argv);
  };
  auto die = [&](int k, const std::string& mode) {
    auto c = client(k, mode);
    EXPECT_TRUE(c->wait_line("sent")) << c->output();
    c->wait();
    // The part is taken before anything else is sent.
    EXPECT_TRUE(kxt::wait_until([&] {
      uint32_t n = 1;
      return kx_count_mbx(me, hist, &n) == 0 && n == 0;
    }));
  };
  for (int k = 0; k < 10; ++k) die(k, k % 2 ? "exit" : "kill");

  constexpr int kRows = 5000;
  std::vector<std::string> names;
  for (int i = 0; i < kRows; ++i) names.push_back("B" + std::to_string(i));
  std::vector<size_t> parts;
  Reply r = execute(rq, stmt, names, &parts);
  EXPECT_GT(parts.size(), 1u);
  EXPECT_EQ(r.result, 0) << r.text;

  die(0, "kill");
  Body block;
  block.u32(stmt).i16(kRows);
  for (int i = 0; i < kRows; ++i) put_row(block, "A" + std::to_string(i), 600000000 + i, 1.0);
  ASSERT_GT(block.b.size(), 60000u);
  kxt::write_file(tmp.file("block"), block.b);
  auto again = client(0, "whole", tmp.file("block"));
  EXPECT_TRUE(again->wait_line("result ")) << again->output();
  again->wait();
  EXPECT_NE(again->output().find("result 0"), std::string::npos) << again->output();

  EXPECT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
  EXPECT_EQ(committed(), 2 * kRows);
  EXPECT_EQ(sql("SELECT TAGNAME FROM T").size(), static_cast<size_t>(2 * kRows));
  stop(h);
}

// A live client that sends first parts and nothing more keeps its slots
// while the silence bound has not passed (-w of an hour): with all 8
// taken, a ninth body is not taken: its last part is answered 29 and
// nothing of it is stored or served. Past the bound (-w 0: at once), the
// silent bodies give way and a block in parts is stored whole.
TEST_F(Histsrv, SilentBodiesGiveWayPastTheBound) {
  auto first_part = Body().u32(1).u32(120000).raw(std::string(60000, '\0')).b;
  for (const char* w : {"3600000", "0"}) {
    const std::string bound = w;
    SCOPED_TRACE(bound);
    const bool held = bound != "0";
    kxt::Child* h = start({"-w", bound});
    hct::Requester rq(me, reply, hist, 17);
    const uint32_t conn = open(rq);
    if (held) {
      ASSERT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text("T")).result, 0);
    }
    const uint32_t stmt = prepare_insert(rq, conn, "T");
    for (uint32_t k = 0; k < 8; ++k) rq.write_raw(hct::EXEC, 0x00C80000u + k, first_part);
    std::vector<std::string> names;
    for (int i = 0; i < 5000; ++i) names.push_back("S" + std::to_string(i));
    Reply r = execute(rq, stmt, names);
    if (held) {
      EXPECT_EQ(r.result, 29);
      EXPECT_EQ(r.text, "request not taken: the historian holds no body of its parts; send it again");
      EXPECT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
      EXPECT_TRUE(sql("SELECT TAGNAME FROM T").empty());
      // One reply only, to the last part.
      const std::string j = kxt::read_file(journal);
      size_t told = 0;
      for (size_t at = j.find(" result 29\n"); at != std::string::npos; at = j.find(" result 29\n", at + 1)) ++told;
      EXPECT_EQ(told, 1u) << j;
    } else {
      EXPECT_EQ(r.result, 0) << r.text;
      EXPECT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
      EXPECT_EQ(sql("SELECT TAGNAME FROM T").size(), 5000u);
    }
    stop(h);
  }
}

// A body that gives way between its parts (past -w 0, to the ninth body
// begun) is not served from its later part: its client is told "not taken"
// (29) once, sends the whole request again, and its rows are stored once.
// A last part whose body the historian never saw (one that was started
// again between the parts) is told so as well.
TEST_F(Histsrv, ABodyThatGaveWayIsToldAndSentAgain) {
  kxt::Child* h = start({"-w", "0"});
  hct::Requester rq(me, reply, hist, 19);
  const uint32_t conn = open(rq);
  ASSERT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text("T")).result, 0);
  const uint32_t stmt = prepare_insert(rq, conn, "T");
  constexpr int kRows = 3000;
  Body block;
  block.u32(stmt).i16(kRows);
  for (int i = 0; i < kRows; ++i) put_row(block, "G" + std::to_string(i), 600000000 + i, 2.0);
  ASSERT_GT(block.b.size(), 60000u);
  ASSERT_LE(block.b.size(), 120000u);
  auto part = [&](uint32_t remaining, size_t from) {
    std::string p;
    for (uint32_t v : {remaining, static_cast<uint32_t>(block.b.size())})
      for (int i = 0; i < 4; ++i) p += static_cast<char>((v >> (8 * i)) & 0xFF);
    return p + block.b.substr(from, 60000);
  };
  const uint32_t id = (19u << 16) | 500u;
  ASSERT_EQ(rq.write_raw(hct::EXEC, id, part(1, 0)), 0);
  // Eight more bodies begun: the first one, silent longest, gives way.
  auto other_first = Body().u32(1).u32(120000).raw(std::string(60000, '\0')).b;
  for (uint32_t k = 0; k < 8; ++k) ASSERT_EQ(rq.write_raw(hct::EXEC, 0x00D20000u + k, other_first), 0);
  ASSERT_EQ(rq.write_raw(hct::EXEC, id, part(0, 60000)), 0);
  Reply told = rq.wait(id);
  ASSERT_TRUE(told.got);
  EXPECT_EQ(told.result, 29) << told.text;
  EXPECT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
  EXPECT_TRUE(sql("SELECT TAGNAME FROM T").empty());
  // Sent again whole: stored once.
  Reply again = rq.wait(rq.send(hct::EXEC, block.b));
  EXPECT_EQ(again.result, 0) << again.text;
  EXPECT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
  const std::vector<std::string> names = sql("SELECT TAGNAME FROM T");
  EXPECT_EQ(names.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), static_cast<size_t>(kRows));
  // A last part alone (its first part went to a historian before this
  // one) is never served either.
  const uint32_t lone = (19u << 16) | 501u;
  ASSERT_EQ(rq.write_raw(hct::EXEC, lone, part(0, 60000)), 0);
  Reply alone = rq.wait(lone);
  EXPECT_EQ(alone.result, 29) << alone.text;
  EXPECT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
  EXPECT_EQ(sql("SELECT TAGNAME FROM T").size(), static_cast<size_t>(kRows));
  stop(h);
}

// A fetch whose rows may be wider than a reply carries (151 texts of 4096
// bytes) is refused with a text that says so, rather than answered "more
// rows" with none again and again.
TEST_F(Histsrv, AFetchOfRowsWiderThanAReplyEnds) {
  kxt::Child* h = start();
  hct::Requester rq(me, reply, hist, 19);
  const uint32_t conn = open(rq);
  ASSERT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text("T")).result, 0);
  const uint32_t stmt = prepare_insert(rq, conn, "T");
  ASSERT_EQ(execute(rq, stmt, {"W"}).result, 0);
  ASSERT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);

  constexpr int kItems = 151;
  std::string select = "SELECT TAGNAME";
  for (int i = 1; i < kItems; ++i) select += ", TAGNAME";
  select += " FROM T";
  Body p;
  p.u32(conn).u32(79).text(select).text("Plant").i16(1).i16(kItems);
  for (int i = 0; i < kItems; ++i) p.item(3, 4096, 50, 12);
  p.i16(0);
  Reply r = rq.call(hct::PREP, p);
  ASSERT_EQ(r.result, 1) << r.text;
  const uint32_t sel = r.u32();
  ASSERT_EQ(rq.call(hct::EXEC, Body().u32(sel).i16(0)).result, 0);
  // A client asks again while the reply says "more rows" (1): the loop
  // must end.
  int asked = 0;
  do {
    r = rq.call(hct::FTCH, Body().u32(sel).i16(1));
    ++asked;
  } while (r.result == 1 && r.i16() == 0 && asked < 3);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(r.result, 17);
  EXPECT_NE(r.text.find("more than the 614400 a reply carries"), std::string::npos) << r.text;
  // Narrow rows of the same table come back as before.
  Body q;
  q.u32(conn).u32(80).text("SELECT TAGNAME FROM T").text("Plant").i16(1).i16(1).item(3, 13, 50, 12).i16(0);
  r = rq.call(hct::PREP, q);
  ASSERT_EQ(r.result, 1) << r.text;
  const uint32_t narrow = r.u32();
  ASSERT_EQ(rq.call(hct::EXEC, Body().u32(narrow).i16(0)).result, 0);
  r = rq.call(hct::FTCH, Body().u32(narrow).i16(5));
  EXPECT_EQ(r.result, 8) << r.text;
  ASSERT_EQ(r.i16(), 1);
  EXPECT_EQ(r.byte(), 1);
  EXPECT_EQ(r.str(), "W");
  stop(h);
}

// SIGTERM and SIGINT end histsrv with exit code 0; it leaves the kernel.
TEST_F(Histsrv, InterruptsEndTheTask) {
  for (int sig : {SIGTERM, SIGINT}) {
    kxt::Child* h = start();
    hct::Requester rq(me, reply, hist, 61);
    open(rq);
    h->kill(sig);
    kxt::ExitStatus st = h->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << sig << " " << st.signal << " " << h->output();
    kglobals g{};
    ASSERT_EQ(kx_get_app_globals(me, &g), 0);
    EXPECT_EQ(g.active & ~1u, 0u) << sig;  // only the test's own slot is active
  }
}

}  // namespace
