// The data point logger and the historian as tasks of a domain run by the
// run-time manager: ctwrite writes the domain PLANT with its task table (the
// manager, histsrv, VALSCRIBE), overseer starts it, and the test (a task of
// its own) writes the values to log and the clock, kills the historian and
// has the manager start it again with domain command 6. The rows are read
// back with sqlrun.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/ct/tests/object_id.h"
#include "common/ct/ct.h"
#include "kernel/kx.h"
#include "logger/valscribe/vsct.h"
#include "logger/valscribe/tests/vsjob.h"
#include "logger/valscribe/tests/vslogtexts.h"
#include "testing/kxfault.h"
#include "testing/kxtest.h"

namespace {

constexpr int kValues = 200;  // NV[0..199]: every value has a tag of its own
// The installation's historian as PLANT's task runs it.
const std::string kHistsrv = "program=bin/histsrv order=1 args=\"-m HISTMBX -C COMMITS\"";

// The manager's tags (global tags 1 to 5 and 50 to 54), the task records'
// tags, the historian's mailbox, the logger's reply mailbox (global 68),
// the clock (global 24), the tick of the historian client (global 10) and
// the tags to log.
// The manager's tags of a domain (global tags 1 to 5 and 50 to 54, and the
// task records' tags of `tasks` slots), their names beginning with `p`.
std::string manager_tags(const std::string& domain, const std::string& p, int tasks) {
  const std::string d = " " + domain, n = std::to_string(tasks);
  std::string s;
  s += "tag " + p + "CMD ANALOG" + d + "\ntag " + p + "ARG ANALOG" + d + "\ntag " + p + "TEXT MESSAGE" + d +
       " msglen=80\n";
  s += "tag " + p + "G4 DIGITAL" + d + "\ntag " + p + "SHUT DIGITAL" + d + "\n";
  s += "tag " + p + "ENV MESSAGE" + d + " dim=5 msglen=128\n";
  s += "tag " + p + "TCMD DIGITAL" + d + " dim=" + n + "\ntag " + p + "STAT ANALOG" + d + " dim=" + n + "\n";
  s += "tag " + p + "MSG MESSAGE" + d + " dim=" + n + " msglen=80\ntag " + p + "STXT MESSAGE" + d + " dim=" + n +
       " msglen=16\n";
  s += "tag " + p + "NAME MESSAGE" + d + " dim=" + n + " msglen=32\ntag " + p + "DESC MESSAGE" + d + " dim=" + n +
       " msglen=80\n";
  const char* globals[] = {"CMD", "ARG", "TEXT", "G4", "SHUT"};
  for (int i = 0; i < 5; i++) s += "global" + d + " " + std::to_string(i + 1) + " " + p + globals[i] + "\n";
  for (int i = 0; i < 5; i++)
    s += "global" + d + " " + std::to_string(50 + i) + " " + p + "ENV[" + std::to_string(i) + "]\n";
  return s;
}

// The task line of slot k of a domain whose manager tags begin with `p`.
std::string task(const std::string& domain, const std::string& p, int k, const std::string& rest) {
  const std::string i = "[" + std::to_string(k) + "]";
  return "task " + domain + " " + rest + " command=" + p + "TCMD" + i + " status=" + p + "STAT" + i + " message=" +
         p + "MSG" + i + " stattext=" + p + "STXT" + i + " nametag=" + p + "NAME" + i + " desctag=" + p + "DESC" +
         i + "\n";
}

// SHARED (the owner domain, its manager alone) and PLANT with the
// historian, the logger and their tags: the historian's mailbox and its
// count of rows committed, the logger's reply mailbox (global 68), the
// clock (global 24), the tick of the historian client (global 10) and the
// tags to log. The logger does not run in the shared domain; `vs_args` are
// its arguments, `hist` the historian's program and arguments.
std::string description(const std::string& vs_args,
                        const std::string& hist = kHistsrv,
                        const std::string& hist_flags = "R") {
  std::string s = "domain SHARED\ndomain PLANT parent=SHARED\n";
  s += manager_tags("SHARED", "SH_", 1) + manager_tags("PLANT", "PL_", 3);
  s += "tag HISTMBX MAILBOX PLANT\ntag VSREPLY MAILBOX PLANT\ntag SECTIME LONGANA PLANT\n";
  s += "tag TICK LONGANA PLANT\ntag NV LONGANA PLANT dim=" + std::to_string(kValues) + "\n";
  s += "tag STEAM LONGANA PLANT\ntag COMMITS LONGANA PLANT\ntag VAL FLOAT PLANT\n";
  s += "tag AN ANALOG PLANT\ntag LA LONGANA PLANT\n";
  s += "global PLANT 68 VSREPLY\nglobal PLANT 24 SECTIME\nglobal PLANT 10 TICK\n";
  s += task("SHARED", "SH_", 0, "overseer flags=R program=overseer");
  s += task("PLANT", "PL_", 0, "overseer flags=R program=overseer");
  s += task("PLANT", "PL_", 1, "histsrv " + (hist_flags.empty() ? "" : "flags=" + hist_flags + " ") + hist + " desc=historian");
  s += task("PLANT", "PL_", 2, "VALSCRIBE flags=R program=bin/valscribe order=2 args=\"" + vs_args + "\"");
  return s;
}

// A process held with SIGSTOP goes on (SIGCONT) whatever happens to the
// test that held it.
struct ContinueAtEnd {
  pid_t pid;
  ~ContinueAtEnd() { kill(pid, SIGCONT); }
};

class ValscribeApp : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = tmp_.file("app");
    kxt::set_app_env(KX_HOME_DIR, app_, "VSAPP", "PLANT", "op");
    kxt::write_file(tmp_.file("app.desc"), hist_.empty() ? description(vs_args_, kHistsrv, hist_flags_)
                                                         : description(vs_args_, hist_, hist_flags_));
    kxt::Child gen({KX_HELPER_CTWRITE, "-A" + app_, tmp_.file("app.desc")});
    kxt::ExitStatus st = gen.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << gen.output();
    std::filesystem::create_directories(app_ + "/hist/schema");
    kxt::write_file(app_ + "/hist/schema/LOGS.sql",
                    "CREATE TABLE $TABLE (TAGNAME CHAR(12),\n  LOGTIME DATE, TAGVALUE FLOAT);\n");
    write_jobs();
  }
  void TearDown() override {
    if (me_ >= 0) kx_proc_exit(me_);
    // Managers still running (a failed test) stop their tasks on SIGTERM.
    for (auto* m : {&manager_, &owner_}) {
      if (!*m) continue;
      (*m)->kill(SIGTERM);
      (*m)->wait();
      m->reset();
    }
    kx_unmap_kgd();  // the test's own view of the database
    std::string left;
    for (const std::string& n : shm_.leftovers()) left += n + " ";
    EXPECT_TRUE(left.empty()) << left;
  }

  // A tag's id, looked up in the object table once (the waits ask for
  // their tags every few milliseconds).
  uint32_t id(const std::string& name, int index = 0) {
    const std::string key = name + "[" + std::to_string(index) + "]";
    const auto known = ids_.find(key);
    if (known != ids_.end()) return known->second;
    const uint32_t found = ct_expect_tag(app_, name, index);
    if (found != CT_TAG_NONE) ids_[key] = found;
    return found;
  }
  std::map<std::string, uint32_t> ids_;
  // Writes the command tag of PLANT's task `slot` (1 starts it, 0 stops it).
  int task_command(int slot, int16_t value) {
    uint32_t cmd = id("PL_TCMD", slot);
    return kx_write(me_, &cmd, 1, &value);
  }

  // Two exception jobs into database Plant: every NV element into table
  // TK, and STEAM into table TS; tables of schema LOGS keep at most 1000
  // rows.
  void write_jobs() {
    CtFile ct{};
    ASSERT_EQ(ct_create(&ct, app_.c_str(), "plant/ct/valscribe.ct"), CT_OK);
    ASSERT_NO_FATAL_FAILURE(vs_add_plant_job(&ct, "JOB0", id("HISTMBX"), "TK"));
    for (int i = 0; i < kValues; ++i) {
      const std::string name = "NV[" + std::to_string(i) + "]";
      ASSERT_NO_FATAL_FAILURE(vs_add_change_tag(&ct, static_cast<uint32_t>(i), id("NV", i), name.c_str()));
    }
    ASSERT_NO_FATAL_FAILURE(vs_add_plant_job(&ct, "JOB1", id("HISTMBX"), "TS"));
    ASSERT_NO_FATAL_FAILURE(vs_add_change_tag(&ct, 0, id("STEAM"), "STEAM"));
    ASSERT_EQ(ct_add_table(&ct, "OPTIONS", VS_CT_OPTION, 0, VS_OPTION_SIZE), CT_OK);
    VsOptionRecord o{};
    snprintf(o.schema, sizeof o.schema, "LOGS");
    o.max_records = 1000;
    uint8_t orec[VS_OPTION_SIZE];
    vs_encode_option(orec, &o);
    ASSERT_EQ(ct_write_record(&ct, orec, 0), CT_OK);
    ASSERT_EQ(ct_close(&ct), CT_OK);
  }

  // Starts the managers of SHARED and PLANT and registers the test as a
  // task of PLANT.
  void start() {
    owner_ = std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_OVERSEER, "-A" + app_, "-D", "-T20"},
                                          std::vector<std::string>{"KXDOMAIN=SHARED"});
    ASSERT_TRUE(owner_->wait_line("System monitoring started")) << owner_->output();
    manager_ = std::make_unique<kxt::Child>(
        std::vector<std::string>{KX_HELPER_OVERSEER, "-A" + app_, "-D", "-L", "-T20"}, manager_env_,
        manager_session_);
    ASSERT_TRUE(manager_->wait_line("System monitoring started")) << manager_->output();
    me_ = kx_proc_init_app("tester", "values and clock", "VSAPP", "PLANT", "op");
    ASSERT_GE(me_, 0);
    // The test is the plant's clock task: the clock gets its first value
    // now, and the logger's rows of the start (held until the clock has a
    // value) take it.
    ASSERT_NO_FATAL_FAILURE(write_long("SECTIME", 0, 16000 * 86400 + clock_));
  }

  int16_t analog(const std::string& name, int index = 0) {
    uint32_t t = id(name, index);
    int16_t v = -99;
    kx_read_no_clear(me_, &t, 1, &v);
    return v;
  }
  std::string text(const std::string& name, int index = 0) {
    uint32_t t = id(name, index);
    char buf[257] = {};
    kx_msgdesc d{buf, 256, 0};
    kx_read_no_clear(me_, &t, 1, &d);
    return std::string(buf, d.len);
  }
  void write_long(const std::string& name, int index, int32_t v) {
    uint32_t t = id(name, index);
    ASSERT_EQ(kx_write(me_, &t, 1, &v), 0);
  }
  void write_analog(const std::string& name, int16_t v) {
    uint32_t t = id(name);
    ASSERT_EQ(kx_forced_write(me_, &t, 1, &v), 0);
  }

  // Values 1.. at 20 per second, one tag each; the clock and the client's
  // tick move once a second. The pause paces the source, it synchronises
  // nothing.
  void send_values(int from, int count) {
    for (int i = from; i < from + count; ++i) {
      write_long("NV", i, i + 1);
      if (i % 20 == 0) {
        ++clock_;
        write_long("SECTIME", 0, 16000 * 86400 + clock_);
        write_long("TICK", 0, clock_);
      }
      timespec ts{0, 50 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }

  // Values 1.. of STEAM, one tag changed again and again as a station's
  // value is: each value is read by the logger (its change bit for the
  // logger's slot clear again) before the next is written, so none is lost
  // to a later one whatever the load; the clock and the client's tick move
  // once every 20 values (a second at 20 values a second). Nothing waits on
  // wall time.
  void steam(int count) {
    uint32_t t = id("STEAM");
    for (int i = 0; i < count; ++i) {
      ++sent_;
      ASSERT_EQ(kx_write(me_, &t, 1, &sent_), 0);
      if (sent_ % 20 == 0) {
        ++clock_;
        write_long("SECTIME", 0, 16000 * 86400 + clock_);
        write_long("TICK", 0, clock_);
      }
      ASSERT_NO_FATAL_FAILURE(read_by_logger(t)) << "value " << sent_;
    }
  }
  // Waits until the logger has read tag t (its change bit for the logger's
  // slot is clear again), so that no value hides another.
  void read_by_logger(uint32_t t) {
    const int vs = kx_name_to_id(me_, "VALSCRIBE");
    ASSERT_GE(vs, 0);
    ASSERT_TRUE(kxt::wait_until([&] {
      uint16_t changed = 1;
      return kx_test_app_chng(me_, vs, &t, 1, &changed) == 0 && changed == 0;
    })) << "not read; " << text("PL_MSG", 2);
  }
  int32_t read_long(const std::string& name) {
    uint32_t t = id(name);
    int32_t v = 0;
    kx_read_no_clear(me_, &t, 1, &v);
    return v;
  }
  // Waits until the historian now running has committed every value sent
  // since it started (nothing is in flight), then kills it with SIGKILL;
  // its count starts again with the next historian.
  // Waits until the historian has answered every request: it waits in its
  // empty mailbox (it counts a commit before it replies to it).
  // The historian's task and the pid of its process (a copy: the record is
  // packed).
  void historian(int* tid, pid_t* pid) {
    *tid = kx_name_to_id(me_, "histsrv");
    ASSERT_GE(*tid, 0);
    kproc p{};
    ASSERT_EQ(kx_get_proc(*tid, &p), 0);
    *pid = static_cast<pid_t>(p.pid);
    ASSERT_GT(*pid, 0);
  }
  // A first value of STEAM stored, the historian held (SIGSTOP) once it has
  // answered every request, then four more values: the first of them goes
  // in a request the held historian does not answer.
  void store_one_then_hold_historian(int hist_tid, pid_t pid) {
    ASSERT_NO_FATAL_FAILURE(steam(1));
    ASSERT_TRUE(kxt::wait_until([&] { return read_long("COMMITS") == 1; })) << text("PL_MSG", 2);
    ASSERT_TRUE(historian_idle(hist_tid)) << "the historian does not wait";
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ASSERT_NO_FATAL_FAILURE(steam(4));
  }
  bool historian_idle(int hist_tid) {
    const uint32_t mbx = id("HISTMBX");
    return kxt::wait_until([&] {
      kproc p{};
      uint32_t n = 1;
      return kx_get_proc(hist_tid, &p) == 0 && p.qclass >= 2 && kx_count_mbx(me_, mbx, &n) == 0 && n == 0;
    });
  }
  void kill_historian_when_idle(int hist_tid) {
    ASSERT_TRUE(kxt::wait_until([&] { return stored_ + read_long("COMMITS") == sent_; }))
        << stored_ << " + " << read_long("COMMITS") << " of " << sent_ << "; " << text("PL_MSG", 2);
    // The commit counted is not yet the commit answered: the reply of the
    // last block is written before the historian goes.
    ASSERT_TRUE(historian_idle(hist_tid)) << "the historian does not wait";
    stored_ = sent_;
    kproc hist{};
    ASSERT_EQ(kx_get_proc(hist_tid, &hist), 0);
    killed_ = hist.pid;  // a copy: the record is packed
    ASSERT_GT(killed_, 0u);
    ASSERT_EQ(kill(static_cast<pid_t>(killed_), SIGKILL), 0);
    ASSERT_TRUE(kxt::wait_until([&] {
      kproc p{};
      return kx_get_proc(hist_tid, &p) != 0 || p.pid != killed_;
    }));
    write_long("COMMITS", 0, 0);
  }
  // Domain command 6 starts the historian again.
  void restart_historian(int hist_tid) {
    write_analog("PL_CMD", 0);
    write_analog("PL_CMD", 6);  // start the tasks that should run and do not
    ASSERT_TRUE(kxt::wait_until([&] {
      kproc p{};
      return kx_get_proc(hist_tid, &p) == 0 && p.pid != 0 && p.pid != killed_ && analog("PL_STAT", 1) == 1;
    })) << manager_->output();
  }
  // The values of table TS, counted.
  std::map<int, int> steam_rows() {
    std::map<int, int> seen;
    for (const std::string& r : rows("TS")) ++seen[std::stoi(r)];
    return seen;
  }
  void running() {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(kxt::wait_until([&] { return analog("PL_STAT", 1) == 1 && analog("PL_STAT", 2) == 1; }))
        << analog("PL_STAT", 1) << " " << text("PL_MSG", 1) << " / " << analog("PL_STAT", 2) << " "
        << text("PL_MSG", 2) << "\n" << manager_->output();
  }
  // Stops both domains (the test leaves PLANT first).
  void stop_all() {
    kx_proc_exit(me_);
    me_ = -1;
    EXPECT_EQ(kxt::run_exit_code({KX_HELPER_KXCTL, "write", "SH_SHUT", "1"}), 0);
    kxt::ExitStatus st = manager_->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << manager_->output();
    st = owner_->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << owner_->output();
  }
  // The report texts of the logger's task logs, oldest first.
  std::vector<std::string> log_texts() { return vs_log_texts(app_); }

  std::vector<std::string> rows(const std::string& table = "TK") {
    kxt::write_file(tmp_.file("q.sql"), "SELECT TAGVALUE FROM " + table + ";\n");
    kxt::Child c({KX_HELPER_SQLRUN, app_ + "/hist/plant", tmp_.file("q.sql")});
    c.wait();
    std::vector<std::string> out;
    std::istringstream in(c.output());
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && isdigit(static_cast<unsigned char>(line[line[0] == '-' && line.size() > 1 ? 1 : 0])))
        out.push_back(line);
    return out;
  }

  kxt::ShmScope shm_;
  kxt::TempDir tmp_;
  std::string app_;
  std::unique_ptr<kxt::Child> owner_, manager_;
  int me_ = -1;
  int32_t clock_ = 0;
  // The tick of the historian client moves once every 20 values, and the
  // logger reads values while it waits for a reply: a reply time-out of 5
  // ticks would be 100 values, which a historian slowed down by a loaded
  // machine may take for its first requests. A dead historian is found by
  // its process, not by the time-out.
  std::string vs_args_ = "-I -W60 -L";
  std::string hist_;  // the historian's program and arguments; empty: the installation's
  std::string hist_flags_ = "R";  // the historian's SYSFLAGS
  // The environment PLANT's manager adds for itself and its tasks.
  std::vector<std::string> manager_env_;
  // A test that stops a task of PLANT runs its manager in a session of its
  // own.
  kxt::Session manager_session_ = kxt::Session::kTest;
  int32_t sent_ = 0;    // values of STEAM written
  int32_t stored_ = 0;  // of them committed by historians killed since
  uint32_t killed_ = 0;
};

// Three tags, VAL (FLOAT), AN (ANALOG) and LA (LONGANA), logged on every
// change into seven tables, one for each number column the guide lists,
// each made by a schema of its own.
class ValscribeAppColumns : public ValscribeApp {
 protected:
  struct Column {
    const char* table;
    const char* type;
    const char* holds;  // the range the refusals name
  };
  static constexpr Column kColumns[] = {
      {"CD163", "DEC(16,3)", "-999999999999.999 to 9999999999999.999"},
      {"CD103", "DEC(10,3)", "-999999.999 to 9999999.999"},
      {"CFLT", "FLOAT", "-9999.99999 to 99999.99999"},
      {"CINT", "INT", "-9999999999 to 99999999999"},
      {"CSMALL", "SMALLINT", "-99999 to 999999"},
      {"CD60", "DEC(6,0)", "-99999 to 999999"},
      {"CD52", "DEC(5,2)", "-99.99 to 999.99"},
  };
  static constexpr const char* kTags[] = {"VAL", "AN", "LA"};
  void SetUp() override {
    ValscribeApp::SetUp();
    CtFile ct{};
    ASSERT_EQ(ct_create(&ct, app_.c_str(), "plant/ct/valscribe.ct"), CT_OK);
    for (const Column& c : kColumns) {
      kxt::write_file(app_ + "/hist/schema/" + c.table + ".sql", std::string("CREATE TABLE $TABLE (TAGNAME CHAR(12), ") +
                                                                       "LOGTIME DATE, TAGVALUE " + c.type + ");\n");
      ASSERT_EQ(ct_add_table(&ct, c.table, VS_CT_JOB, VS_JOB_SIZE, VS_TAG_SIZE), CT_OK);
      VsJobRecord jr{};
      jr.send_mbx = id("HISTMBX");
      snprintf(jr.database, sizeof jr.database, "Plant");
      snprintf(jr.schema, sizeof jr.schema, "%s", c.table);
      snprintf(jr.table, sizeof jr.table, "%s", c.table);
      uint8_t head[VS_JOB_SIZE];
      vs_encode_job(head, &jr);
      ASSERT_EQ(ct_write_table_header(&ct, head), CT_OK);
      for (uint32_t k = 0; k < std::size(kTags); ++k) {
        VsTagRecord r{};
        r.tag = id(kTags[k]);
        r.trigger = 0xFFFFFFFFu;
        r.exception = 1;
        snprintf(r.name, sizeof r.name, "%s", kTags[k]);
        uint8_t rec[VS_TAG_SIZE];
        vs_encode_tag(rec, &r);
        ASSERT_EQ(ct_write_record(&ct, rec, k), CT_OK);
      }
    }
    ASSERT_EQ(ct_close(&ct), CT_OK);
  }
  // Writes a tag (a FLOAT, ANALOG or LONGANA value) and waits until the
  // logger has read it.
  void feed(const char* tag, double v) {
    uint32_t t = id(tag);
    if (strcmp(tag, "AN") == 0) {
      const int16_t x = static_cast<int16_t>(v);
      ASSERT_EQ(kx_write(me_, &t, 1, &x), 0);
    } else if (strcmp(tag, "LA") == 0) {
      const int32_t x = static_cast<int32_t>(v);
      ASSERT_EQ(kx_write(me_, &t, 1, &x), 0);
    } else {
      ASSERT_EQ(kx_write(me_, &t, 1, &v), 0);
    }
    ASSERT_NO_FATAL_FAILURE(read_by_logger(t)) << tag << " " << v;
  }
  // The TAGVALUE texts of the table's rows of one tag, in order.
  std::vector<std::string> tag_rows(const std::string& table, const std::string& tag) {
    kxt::write_file(tmp_.file("q.sql"), "SELECT TAGVALUE FROM " + table + " WHERE TAGNAME = '" + tag + "';\n");
    kxt::Child c({KX_HELPER_SQLRUN, app_ + "/hist/plant", tmp_.file("q.sql")});
    c.wait();
    std::vector<std::string> out;
    std::istringstream in(c.output());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
};

// The logger keeps at most 50 rows while its historian is away.
class ValscribeAppSmallBacklog : public ValscribeApp {
 protected:
  ValscribeAppSmallBacklog() { vs_args_ = "-I -W60 -L -B50"; }
};

// histsrv killed with -9 for 5 s while 20 values a second are logged, then
// started again by domain command 6: every value sent is a row, none twice.
// histsrv shows status 1 ("Active") while it runs and 0 once stopped.
TEST_F(ValscribeApp, HistorianKilledAndStartedAgainLosesNoValue) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(kxt::wait_until([&] { return analog("PL_STAT", 1) == 1 && analog("PL_STAT", 2) == 1; }))
      << analog("PL_STAT", 1) << " " << text("PL_MSG", 1) << " / " << analog("PL_STAT", 2) << " "
      << text("PL_MSG", 2) << "\n" << manager_->output();
  EXPECT_TRUE(kxt::wait_until([&] { return text("PL_STXT", 1) == "Active"; })) << text("PL_STXT", 1);
  EXPECT_EQ(text("PL_MSG", 1), "historian running");

  send_values(0, 40);
  kproc hist{};
  const int hist_tid = kx_name_to_id(me_, "histsrv");
  ASSERT_GE(hist_tid, 0);
  ASSERT_EQ(kx_get_proc(hist_tid, &hist), 0);
  const uint32_t killed = hist.pid;  // a copy: the record is packed
  ASSERT_GT(killed, 0u);
  ASSERT_EQ(kill(static_cast<pid_t>(killed), SIGKILL), 0);
  send_values(40, 100);  // 5 s without a historian
  write_analog("PL_CMD", 0);
  write_analog("PL_CMD", 6);  // start the tasks that should run and do not
  ASSERT_TRUE(kxt::wait_until([&] {
    kproc p{};
    return kx_get_proc(hist_tid, &p) == 0 && p.pid != 0 && p.pid != killed && analog("PL_STAT", 1) == 1;
  })) << manager_->output();
  send_values(140, kValues - 140);

  std::vector<std::string> got;
  ASSERT_TRUE(kxt::wait_until([&] {
    got = rows();
    return got.size() >= static_cast<size_t>(kValues);
  })) << got.size() << " rows; " << text("PL_MSG", 2);
  std::map<int, int> seen;
  for (const std::string& r : got) ++seen[std::stoi(r)];
  for (int n = 1; n <= kValues; ++n) EXPECT_EQ(seen[n], 1) << n;
  EXPECT_EQ(got.size(), static_cast<size_t>(kValues));

  // The historian stopped through its command tag reads 0.
  ASSERT_EQ(task_command(1, 0), 0);
  EXPECT_TRUE(kxt::wait_until([&] { return analog("PL_STAT", 1) == 0; })) << analog("PL_STAT", 1);
  EXPECT_EQ(text("PL_MSG", 1), "historian shut down");

  // The test leaves the domain; stopping the shared domain stops PLANT too.
  stop_all();
}

// One tag changed at 20 values a second into a table with a row limit:
// the historian killed while 100 values (5 s) come, started again by
// domain command 6, then 40 more values (2 s) while it stores the kept
// rows, five times over. Every value is a row, none twice, and the logger
// reports no loss.
TEST_F(ValscribeApp, HistorianKilledFiveTimesLosesNoValue) {
  ASSERT_NO_FATAL_FAILURE(running());
  const int hist_tid = kx_name_to_id(me_, "histsrv");
  ASSERT_GE(hist_tid, 0);
  ASSERT_NO_FATAL_FAILURE(steam(100));
  for (int k = 0; k < 5; ++k) {
    ASSERT_NO_FATAL_FAILURE(kill_historian_when_idle(hist_tid));
    ASSERT_NO_FATAL_FAILURE(steam(100));
    ASSERT_NO_FATAL_FAILURE(restart_historian(hist_tid));
    ASSERT_NO_FATAL_FAILURE(steam(40));
  }
  ASSERT_TRUE(kxt::wait_until([&] { return stored_ + read_long("COMMITS") == sent_; }))
      << stored_ << " + " << read_long("COMMITS") << " of " << sent_ << "; " << text("PL_MSG", 2);
  const std::map<int, int> seen = steam_rows();
  EXPECT_EQ(seen.size(), static_cast<size_t>(sent_));
  for (int n = 1; n <= sent_; ++n) EXPECT_EQ(seen.count(n) ? seen.at(n) : 0, 1) << n;
  for (const std::string& t : log_texts()) {
    EXPECT_EQ(t.find("dropped"), std::string::npos) << t;
    EXPECT_EQ(t.find("not confirmed"), std::string::npos) << t;
  }
  stop_all();
}

// The historian runs under at_pid, which starts it again under the pid of
// the one that was killed: the logger, which watched the killed process,
// takes the new one in the slot for the live historian it is (a pidfd of a
// dead process is never kept), and every value is stored, none twice.
class ValscribeAppSamePid : public ValscribeApp {
 protected:
  ValscribeAppSamePid() {
    hist_ = std::string("program=") + KX_HELPER_AT_PID + " order=1 args=\"" + tmp_.file("hist.pid") + " " +
            KX_HELPER_HISTSRV + " -m HISTMBX -C COMMITS\"";
  }
};

TEST_F(ValscribeAppSamePid, HistorianBackUnderItsOldPidIsUsed) {
  ASSERT_NO_FATAL_FAILURE(running());
  const int hist_tid = kx_name_to_id(me_, "histsrv");
  ASSERT_GE(hist_tid, 0);
  ASSERT_NO_FATAL_FAILURE(steam(20));
  uint32_t pid0 = 0;
  uint64_t start0 = 0;
  ASSERT_EQ(kx_last_owner(hist_tid, &pid0, &start0), 0);
  ASSERT_NO_FATAL_FAILURE(kill_historian_when_idle(hist_tid));
  ASSERT_NO_FATAL_FAILURE(steam(20));  // kept while no historian runs
  write_analog("PL_CMD", 0);
  write_analog("PL_CMD", 6);  // start the tasks that should run and do not
  uint32_t pid1 = 0;
  uint64_t start1 = 0;
  ASSERT_TRUE(kxt::wait_until([&] {
    return kx_last_owner(hist_tid, &pid1, &start1) == 0 && start1 != start0 && analog("PL_STAT", 1) == 1;
  })) << manager_->output();
  if (pid1 != pid0) {
    stop_all();
    GTEST_SKIP() << "the historian could not be started under its old pid " << pid0 << ": "
                 << kxt::read_file(tmp_.file("hist.pid.note"));
  }
  ASSERT_NO_FATAL_FAILURE(steam(40));
  ASSERT_TRUE(kxt::wait_until([&] { return stored_ + read_long("COMMITS") == sent_; }))
      << stored_ << " + " << read_long("COMMITS") << " of " << sent_ << "; " << text("PL_MSG", 2);
  const std::map<int, int> seen = steam_rows();
  EXPECT_EQ(seen.size(), static_cast<size_t>(sent_));
  for (int n = 1; n <= sent_; ++n) EXPECT_EQ(seen.count(n) ? seen.at(n) : 0, 1) << n;
  stop_all();
}

// A value read while another table's block is being stored is stored
// without waiting for a further change. The historian is held (SIGSTOP)
// with the block of TS (the second job) in its mailbox; NV[k] (logged into
// TK, the first job, whose turn in the send step is over) changes and is
// read in the logger's reply wait; then the historian goes on. Nothing
// changes after that, the clock included, and the row reaches TK all the
// same: first while TK's cursor is not yet open, then once it is.
TEST_F(ValscribeApp, ValueReadWhileAnotherTableIsStoredIsStoredWithoutAFurtherChange) {
  manager_session_ = kxt::Session::kOwn;
  ASSERT_NO_FATAL_FAILURE(running());
  int hist_tid = -1;
  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(historian(&hist_tid, &pid));
  const ContinueAtEnd resume{pid};
  const uint32_t mbx = id("HISTMBX");
  ASSERT_NO_FATAL_FAILURE(steam(1));
  ASSERT_TRUE(kxt::wait_until([&] { return read_long("COMMITS") == 1; })) << text("PL_MSG", 2);
  for (int k = 0; k < 2; ++k) {
    // Held only once it has answered every request.
    ASSERT_TRUE(historian_idle(hist_tid)) << "the historian does not wait";
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ASSERT_NO_FATAL_FAILURE(steam(1));
    ASSERT_TRUE(kxt::wait_until([&] {
      uint32_t n = 0;
      return kx_count_mbx(me_, mbx, &n) == 0 && n > 0;
    })) << "no request of TS waits";
    uint32_t nv = id("NV", k);
    const int32_t v = 1000 + k;
    ASSERT_EQ(kx_write(me_, &nv, 1, &v), 0);
    ASSERT_NO_FATAL_FAILURE(read_by_logger(nv));
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    ASSERT_TRUE(kxt::wait_until([&] { return read_long("COMMITS") == sent_ + k + 1; }))
        << "round " << k << ": " << read_long("COMMITS") << " rows of " << sent_ + k + 1 << "; " << text("PL_MSG", 2);
  }
  std::vector<int> tk;
  for (const std::string& r : rows("TK")) tk.push_back(std::stoi(r));
  EXPECT_EQ(tk, (std::vector<int>{1000, 1001}));
  EXPECT_EQ(steam_rows(), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
  stop_all();
}

// The logger without a task log (no -L).
class ValscribeAppNoLog : public ValscribeApp {
 protected:
  ValscribeAppNoLog() { vs_args_ = "-I -W60"; }
};

// The historian held (SIGSTOP) once it has stored a first value of STEAM;
// four more come (the first of them in a request the historian does not
// answer while it is held), then the logger is stopped by its task command:
// it need not wait for a stopped historian. Every value is stored or
// counted, once: the count of the values not confirmed stored, with its
// reason, is the logger's last message and is in the manager's output.
TEST_F(ValscribeAppNoLog, StopThatLeavesValuesUnstoredSaysHowManyWhereAUserLooks) {
  manager_session_ = kxt::Session::kOwn;
  ASSERT_NO_FATAL_FAILURE(running());
  int hist_tid = -1;
  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(historian(&hist_tid, &pid));
  const ContinueAtEnd resume{pid};
  ASSERT_NO_FATAL_FAILURE(store_one_then_hold_historian(hist_tid, pid));
  ASSERT_EQ(task_command(2, 0), 0);
  ASSERT_TRUE(kxt::wait_until([&] { return analog("PL_STAT", 2) == 0; })) << text("PL_MSG", 2);
  const std::string last = text("PL_MSG", 2);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  ASSERT_TRUE(historian_idle(hist_tid)) << "the historian does not wait";
  // Value 1 is stored; value 2 went in the block the stop cut short (the
  // historian, going on, may still store it: it is not confirmed); 3 to 5
  // were never sent. The four are counted, each once.
  std::map<int, int> seen = steam_rows();
  seen.erase(2);
  EXPECT_EQ(seen, (std::map<int, int>{{1, 1}}));
  // The message tag keeps 80 characters: it says "several reasons"; the
  // output gives them.
  const std::string said = "Data Point Logger shut down, 4 values not confirmed stored: 3 stopped first, 1 stopped unanswered";
  const std::string in_tag = "Data Point Logger shut down, 4 values not confirmed stored: several reasons";
  EXPECT_EQ(last, in_tag);
  stop_all();
  const std::string out = manager_->output();
  EXPECT_NE(out.find("\nVALSCRIBE: " + said + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("RTM: VALSCRIBE: " + in_tag + "\n"), std::string::npos) << out;
}

// Each way the logger is asked to stop, with the historian held (SIGSTOP)
// once it has stored a first value of STEAM and four more values logged
// (the first of them in a request it does not answer): its task command,
// SIGTERM, `kxctl term` and the stop of its domain. Each value is stored or
// counted, once, and the count with its reason, as the task command gives
// it, is in the manager's output, and in the message tag as well wherever
// the domain (and so the tag) outlives the stop.
TEST_F(ValscribeAppNoLog, EveryStopPathCountsWhatItLeavesUnstored) {
  enum How { kCommand, kSigterm, kKxctlTerm, kDomainStop };
  const struct {
    How how;
    const char* what;
  } paths[] = {{kCommand, "task command"}, {kSigterm, "SIGTERM"}, {kKxctlTerm, "kxctl term"},
               {kDomainStop, "domain stop"}};
  const std::string said = "Data Point Logger shut down, 4 values not confirmed stored: 3 stopped first, 1 stopped unanswered";
  const std::string in_tag = "Data Point Logger shut down, 4 values not confirmed stored: several reasons";
  for (const auto& path : paths) {
    SCOPED_TRACE(path.what);
    manager_session_ = kxt::Session::kOwn;
    sent_ = 0;
    clock_ = 0;
    if (path.how != kCommand) {
      // A fresh application each round: the rows of the last are gone.
      TearDown();
      std::filesystem::remove_all(app_);
      ASSERT_NO_FATAL_FAILURE(SetUp());
    }
    ASSERT_NO_FATAL_FAILURE(running());
    int hist_tid = -1;
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(historian(&hist_tid, &pid));
    const int vs_tid = kx_name_to_id(me_, "VALSCRIBE");
    ASSERT_GE(vs_tid, 0);
    kproc rec{};
    ASSERT_EQ(kx_get_proc(vs_tid, &rec), 0);
    const pid_t vs_pid = static_cast<pid_t>(rec.pid);  // a copy: the record is packed
    const ContinueAtEnd resume{pid};
    ASSERT_NO_FATAL_FAILURE(store_one_then_hold_historian(hist_tid, pid));
    std::string last;
    switch (path.how) {
      case kCommand: {
        ASSERT_EQ(task_command(2, 0), 0);
        break;
      }
      case kSigterm: ASSERT_EQ(kill(vs_pid, SIGTERM), 0); break;
      case kKxctlTerm: ASSERT_EQ(kxt::run_exit_code({KX_HELPER_KXCTL, "term", "VALSCRIBE"}), 0); break;
      case kDomainStop: break;
    }
    if (path.how != kDomainStop) {
      ASSERT_TRUE(kxt::wait_until([&] { return analog("PL_STAT", 2) == 0; })) << text("PL_MSG", 2);
      // A stop the manager did not ask for: its report of the end is out,
      // and the message tag has been left as the task left it.
      if (path.how != kCommand) {
        ASSERT_TRUE(manager_->wait_line("Task VALSCRIBE (pid " + std::to_string(vs_pid) + ") ended with exit code 0"))
            << manager_->output();
      }
      last = text("PL_MSG", 2);
    }
    if (path.how == kDomainStop) {
      // The test leaves the domain; the domain's stop (its shutdown tag)
      // stops the logger.
      kx_proc_exit(me_);
      me_ = -1;
      EXPECT_EQ(kxt::run_exit_code({KX_HELPER_KXCTL, "write", "PL_SHUT", "1"}), 0);
      // The logger's last line is out: it has ended its work. The
      // historian goes on and ends by its own stop.
      ASSERT_TRUE(manager_->wait_line("VALSCRIBE: " + said)) << manager_->output();
      kill(pid, SIGCONT);
      const kxt::ExitStatus st = manager_->wait();
      EXPECT_TRUE(st.exited && st.code == 0) << manager_->output();
    } else {
      ASSERT_EQ(kill(pid, SIGCONT), 0);
      ASSERT_TRUE(historian_idle(hist_tid)) << "the historian does not wait";
    }
    // Value 1 is stored; value 2 went in the block the stop cut short (the
    // historian, going on, may still store it: it is not confirmed); 3 to
    // 5 were never sent. The four are counted, each once.
    std::map<int, int> seen = steam_rows();
    seen.erase(2);
    EXPECT_EQ(seen, (std::map<int, int>{{1, 1}}));
    // The manager keeps the message the task left at its end.
    if (path.how != kDomainStop) {
      EXPECT_EQ(last, in_tag);
    }
    if (path.how == kDomainStop) {
      // PLANT is gone: the shared domain is stopped from within itself.
      setenv("KXDOMAIN", "SHARED", 1);
      EXPECT_EQ(kxt::run_exit_code({KX_HELPER_KXCTL, "write", "SH_SHUT", "1"}), 0);
      setenv("KXDOMAIN", "PLANT", 1);
      const kxt::ExitStatus st = owner_->wait();
      EXPECT_TRUE(st.exited && st.code == 0) << owner_->output();
    } else {
      stop_all();
    }
    const std::string out = manager_->output();
    EXPECT_NE(out.find("VALSCRIBE: " + said + "\n"), std::string::npos) << out;
    manager_.reset();
    owner_.reset();
  }
}

// A historian (the test build) that answers every EXEC "not taken", a
// logger keeping at most 20 rows (-B20, -R1), 40 values, then the domain's
// stop: the rows the bound dropped are told while it happens, and the
// logger's last line counts all 40 values, as not taken (a block the stop
// cut short as stopped unanswered).
class ValscribeAppNotTaken : public ValscribeApp {
 protected:
  ValscribeAppNotTaken() {
    vs_args_ = "-I -W60 -R1 -B20";
    hist_ = std::string("program=") + KX_HELPER_HISTSRV_FAULTS + " order=1 args=\"-m HISTMBX -C COMMITS -e EXEC:29\"";
  }
};

TEST_F(ValscribeAppNotTaken, DomainStopCountsEveryValueNotTaken) {
  manager_session_ = kxt::Session::kOwn;
  ASSERT_NO_FATAL_FAILURE(running());
  ASSERT_NO_FATAL_FAILURE(steam(40));
  ASSERT_TRUE(kxt::wait_until([&] {
    return text("PL_MSG", 2).rfind("Table TS: ", 0) == 0 &&
           text("PL_MSG", 2).find(" values dropped: the historian did not take their blocks") != std::string::npos;
  })) << text("PL_MSG", 2);
  EXPECT_TRUE(rows("TS").empty());
  kx_proc_exit(me_);
  me_ = -1;
  EXPECT_EQ(kxt::run_exit_code({KX_HELPER_KXCTL, "write", "PL_SHUT", "1"}), 0);
  const std::string head = "VALSCRIBE: Data Point Logger shut down, 40 values not confirmed stored: ";
  ASSERT_TRUE(manager_->wait_line(head)) << manager_->output();
  const kxt::ExitStatus st = manager_->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << manager_->output();
  const std::string out = manager_->output();
  std::string why = out.substr(out.find(head) + head.size());
  why = why.substr(0, why.find('\n'));
  EXPECT_TRUE(why == "not taken" || (why.find(" not taken") != std::string::npos &&
                                     why.find(" stopped unanswered") != std::string::npos))
      << why;
  EXPECT_TRUE(rows("TS").empty());
  setenv("KXDOMAIN", "SHARED", 1);
  EXPECT_EQ(kxt::run_exit_code({KX_HELPER_KXCTL, "write", "SH_SHUT", "1"}), 0);
  setenv("KXDOMAIN", "PLANT", 1);
  const kxt::ExitStatus owner = owner_->wait();
  EXPECT_TRUE(owner.exited && owner.code == 0) << owner_->output();
  manager_.reset();
  owner_.reset();
}

// An outage longer than the backlog bound (-B50): of the 120 values sent
// while the historian is away only the newest 50 are kept (and values that
// come while the logger opens its session again may push out more). Every
// missing row is counted: the count in the message tag and in the task log
// (each report gives the count since the start) equals the rows missing
// from the table, and they are the oldest values of the outage; so does the
// stop's count of the run in the manager's output.
TEST_F(ValscribeAppSmallBacklog, OutageLongerThanTheBacklogCountsEveryMissingRow) {
  ASSERT_NO_FATAL_FAILURE(running());
  const int hist_tid = kx_name_to_id(me_, "histsrv");
  ASSERT_GE(hist_tid, 0);
  ASSERT_NO_FATAL_FAILURE(steam(20));
  ASSERT_NO_FATAL_FAILURE(kill_historian_when_idle(hist_tid));
  ASSERT_NO_FATAL_FAILURE(steam(120));
  ASSERT_NO_FATAL_FAILURE(restart_historian(hist_tid));
  ASSERT_NO_FATAL_FAILURE(steam(20));
  const std::string head = "Table TS: ", tail = " values dropped while the historian was unreachable";
  auto said = [&](const std::string& t) {
    return t.rfind(head, 0) == 0 && t.size() > head.size() + tail.size() &&
                   t.compare(t.size() - tail.size(), tail.size(), tail) == 0
               ? std::stoi(t.substr(head.size()))
               : -1;
  };
  int dropped = -1;
  ASSERT_TRUE(kxt::wait_until([&] {
    dropped = said(text("PL_MSG", 2));
    return dropped >= 0 && stored_ + read_long("COMMITS") + dropped == sent_;
  })) << stored_ << " + " << read_long("COMMITS") << " of " << sent_ << "; " << text("PL_MSG", 2);
  EXPECT_GE(dropped, 70);
  const std::map<int, int> seen = steam_rows();
  std::vector<int> missing;
  for (int n = 1; n <= sent_; ++n) {
    EXPECT_LE(seen.count(n) ? seen.at(n) : 0, 1) << n;
    if (!seen.count(n)) missing.push_back(n);
  }
  ASSERT_EQ(missing.size(), static_cast<size_t>(dropped));
  EXPECT_EQ(missing.front(), 21);
  EXPECT_EQ(missing.back(), 20 + dropped);
  int logged = -1;
  for (const std::string& t : log_texts())
    if (said(t) >= 0) logged = said(t);
  std::string files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(app_)) files += e.path().string() + " ";
  EXPECT_EQ(logged, dropped) << files;
  stop_all();
  // The stop counts them once more, for the whole run, in the manager's
  // output: the rows stored and this count add up to the values sent.
  const std::string out = manager_->output();
  const std::string end = "VALSCRIBE: Data Point Logger shut down, " + std::to_string(dropped) +
                          " values not confirmed stored: historian away\n";
  EXPECT_NE(out.find(end), std::string::npos) << out;
}

// The shortest text in digits that reads back as exactly v: the number
// literal an operator would write into sqlrun for the same value.
std::string literal(double v) {
  char text[80];
  for (int d = 0; d < 40; ++d) {
    snprintf(text, sizeof text, "%.*f", d, v);
    if (strtod(text, nullptr) == v) break;
  }
  return text;
}

// FLOAT, ANALOG and LONGANA values at each column's bounds, one unit of its
// last place past them, negative, with more decimals than any column keeps
// (23.4567, 1/3, 1e-7) and rounding past a bound, logged through the real
// valscribe and histsrv under the manager into each number column the
// guide lists. A value whose digits before the point its column keeps is
// stored rounded to the column's decimals, exactly as sqlrun's INSERT of the
// same number stores it in a column of the same type; any other is named in
// the logger's task log (table, value, tag, the column and the exact range
// it holds) and not stored, as sqlrun refuses it. Nothing is cut to 16 or
// 32 bits on the way.
// Columns: DEC(16,3), DEC(10,3), FLOAT, INT, SMALLINT, DEC(6,0), DEC(5,2)
// ('y' stored).
TEST_F(ValscribeAppColumns, EveryValueIsStoredAsSqlrunStoresItOrIsNamed) {
  struct Case {
    const char* tag;
    double value;
    const char* stored;
  };
  const Case cases[] = {
      {"VAL", 23.4567, "yyyyyyy"},
      {"VAL", 1.0 / 3, "yyyyyyy"},
      {"VAL", 1e-7, "yyyyyyy"},
      {"VAL", -1.0 / 3, "yyyyyyy"},
      {"VAL", 99999.99999, "yyyyyyn"},
      {"VAL", 9999999999999.999, "ynnnnnn"},
      {"VAL", 10000000000000, "nnnnnnn"},
      {"VAL", -999999999999.999, "ynnnnnn"},
      {"VAL", -1000000000000, "nnnnnnn"},
      {"VAL", 9999999.999, "yynynnn"},
      {"VAL", 10000000, "ynnynnn"},
      {"VAL", 9999999.9995, "ynnynnn"},
      {"VAL", -999999.999, "yynynnn"},
      {"VAL", -1000000, "ynnynnn"},
      {"VAL", 100000, "yynyyyn"},
      {"VAL", 99999.999995, "yynyyyn"},
      {"VAL", -9999.99999, "yyyyyyn"},
      {"VAL", -10000, "yynyyyn"},
      {"VAL", 99999999999, "ynnynnn"},
      {"VAL", 100000000000, "ynnnnnn"},
      {"VAL", -9999999999, "ynnynnn"},
      {"VAL", -10000000000, "ynnnnnn"},
      {"VAL", 999999.4, "yynyyyn"},
      {"VAL", 999999.5, "yynynnn"},
      {"VAL", -99999.4, "yynyyyn"},
      {"VAL", -99999.5, "yynynnn"},
      {"VAL", 999.994, "yyyyyyy"},
      {"VAL", 999.996, "yyyyyyn"},
      {"VAL", -99.994, "yyyyyyy"},
      {"VAL", -99.996, "yyyyyyn"},
      {"VAL", 2.5, "yyyyyyy"},
      {"AN", 5, "yyyyyyy"},
      {"AN", 32767, "yyyyyyn"},
      {"AN", -32768, "yynyyyn"},
      {"AN", -9999, "yyyyyyn"},
      {"AN", -10000, "yynyyyn"},
      {"LA", 999999, "yynyyyn"},
      {"LA", 1000000, "yynynnn"},
      {"LA", -99999, "yynyyyn"},
      {"LA", -100000, "yynynnn"},
      {"LA", 9999999, "yynynnn"},
      {"LA", -999999, "yynynnn"},
      {"LA", 2147483647, "ynnynnn"},
      {"LA", -2147483647 - 1, "ynnynnn"},
      {"LA", 99999, "yyyyyyn"},
  };
  constexpr size_t kCases = sizeof cases / sizeof cases[0];
  ASSERT_NO_FATAL_FAILURE(running());
  for (const Case& k : cases) ASSERT_NO_FATAL_FAILURE(feed(k.tag, k.value));
  auto lines = [](const std::vector<std::string>& v) {
    std::string all;
    for (const std::string& t : v) all += t + "\n";
    return all;
  };
  auto refused = [&](const Column& c, const std::vector<std::string>& texts) {
    size_t n = 0;
    const std::string head = std::string("Table ") + c.table + ": value ";
    for (const std::string& t : texts) n += t.rfind(head, 0) == 0;
    return n;
  };
  for (const Column& c : kColumns) {
    ASSERT_TRUE(kxt::wait_until([&] { return rows(c.table).size() + refused(c, log_texts()) == kCases; }))
        << c.table << ": " << rows(c.table).size() << " rows, " << refused(c, log_texts()) << " refused; "
        << text("PL_MSG", 2) << "\n" << lines(rows(c.table)) << "\n" << lines(log_texts());
  }
  const std::vector<std::string> texts = log_texts();
  // sqlrun's INSERT of the same number into a column of the same type, in
  // a database of its own: the values the column keeps go in one run (a
  // refusal would fail it), and read back as the logged rows must.
  const std::string ref = tmp_.file("ref");
  std::filesystem::create_directories(ref);
  auto sqlrun = [&](const std::string& sql, std::string* out) {
    kxt::write_file(tmp_.file("r.sql"), sql);
    kxt::Child c({KX_HELPER_SQLRUN, ref, tmp_.file("r.sql")});
    const kxt::ExitStatus st = c.wait();
    if (out) *out = c.output();
    return st.exited && st.code == 0;
  };
  for (size_t col = 0; col < std::size(kColumns); ++col) {
    const Column& c = kColumns[col];
    SCOPED_TRACE(std::string(c.table) + " (" + c.type + ")");
    const std::string r = std::string("R") + c.table;
    std::string kept = "CREATE TABLE " + r + " (T CHAR(4), V " + c.type + ");\n";
    for (size_t i = 0; i < kCases; ++i) {
      const Case& k = cases[i];
      const std::string insert = "INSERT INTO " + r + " VALUES ('" + k.tag + "', " + literal(k.value) + ");\n";
      if (k.stored[col] == 'y') kept += insert;
      // The value as the report names it: the fewest digits from 15 on
      // that read back as this very value.
      char value[40];
      for (int digits = 15; digits <= 17; ++digits) {
        snprintf(value, sizeof value, "%.*g", digits, k.value);
        if (strtod(value, nullptr) == k.value) break;
      }
      const std::string named = std::string("Table ") + c.table + ": value " + value + " of tag " + k.tag +
                                " not stored: value does not fit column TAGVALUE, which holds " + c.holds;
      EXPECT_EQ(std::count(texts.begin(), texts.end(), named), k.stored[col] == 'y' ? 0 : 1) << named;
    }
    std::string out;
    ASSERT_TRUE(sqlrun(kept + "SELECT T, V FROM " + r + ";\n", &out)) << out;
    std::map<std::string, std::vector<std::string>> want;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (const size_t bar = line.find('|'); bar != std::string::npos)
        want[line.substr(0, bar)].push_back(line.substr(bar + 1));
    for (const char* tag : kTags) EXPECT_EQ(tag_rows(c.table, tag), want[tag]) << tag;
  }
  // The guide's own log column keeps a computed value to its decimals.
  EXPECT_EQ(tag_rows("CD163", "VAL").front(), "23.457");
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find("not confirmed"), std::string::npos) << t;
    EXPECT_EQ(t.find("dropped"), std::string::npos) << t;
  }
  stop_all();
}

// While the historian is away the logger's message says what is true: the
// rows are kept, and how many. It follows the rows kept while no historian
// runs, and once one runs again every kept row is stored and the logger
// runs on.
TEST_F(ValscribeApp, MessageWhileTheHistorianIsAwaySaysTheRowsAreKept) {
  ASSERT_NO_FATAL_FAILURE(running());
  // The clock stands at its first second while the historian is away: the
  // logger does not try again before the open time-out has passed on it.
  write_long("SECTIME", 0, 16000 * 86400);
  const int hist_tid = kx_name_to_id(me_, "histsrv");
  ASSERT_GE(hist_tid, 0);
  ASSERT_NO_FATAL_FAILURE(steam(10));
  ASSERT_NO_FATAL_FAILURE(kill_historian_when_idle(hist_tid));
  ASSERT_NO_FATAL_FAILURE(steam(12));
  ASSERT_TRUE(kxt::wait_until([&] { return text("PL_MSG", 2) == "historian unreachable: 12 rows of TS kept"; }))
      << text("PL_MSG", 2);
  EXPECT_EQ(analog("PL_STAT", 2), 2);
  ASSERT_NO_FATAL_FAILURE(restart_historian(hist_tid));
  ASSERT_NO_FATAL_FAILURE(steam(1));
  ASSERT_TRUE(kxt::wait_until([&] { return stored_ + read_long("COMMITS") == sent_; }))
      << stored_ << " + " << read_long("COMMITS") << " of " << sent_ << "; " << text("PL_MSG", 2);
  EXPECT_TRUE(kxt::wait_until([&] { return text("PL_MSG", 2) == "Data Point Logger running"; })) << text("PL_MSG", 2);
  const std::vector<std::string> texts = log_texts();
  EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                         [](const std::string& t) { return t.rfind("historian unreachable: ", 0) == 0; }),
            texts.end());
  for (const std::string& t : texts) EXPECT_EQ(t.find("Cannot store rows"), std::string::npos) << t;
  stop_all();
}

// The historian held back while the logger starts: not started at all
// (its task has no R: the manager leaves it until its command tag starts
// it), or started and held (SIGSTOP) or killed (SIGKILL) at its first call
// under the application's hist folder, before any answer. The logger runs
// at once, without waiting for a historian; STEAM changes five times, each
// value read by the logger before the next. Then the historian comes (its
// command tag, SIGCONT, or domain command 6 and the clock past the open
// time-out), and every value is stored once; or the logger is stopped
// first, and its last message counts the five.
enum class HeldBack { kNotStarted, kNotStartedStopFirst, kStopped, kKilled };

class ValscribeAppHeldBack : public ValscribeApp, public ::testing::WithParamInterface<HeldBack> {
 protected:
  ValscribeAppHeldBack() {
    if (GetParam() == HeldBack::kNotStarted || GetParam() == HeldBack::kNotStartedStopFirst) {
      hist_flags_ = "";
      // A stop waits for the answer to the logger's open at most the reply
      // time-out (-W, in seconds while no tick comes): 5 s, well within
      // the manager's stop time-out (-T20).
      if (GetParam() == HeldBack::kNotStartedStopFirst) vs_args_ = "-I -W5 -L";
      return;
    }
    manager_session_ = kxt::Session::kOwn;  // a stopped task of PLANT
    plan_.prog = "histsrv";
    plan_.path = app_hist();
    plan_.at = 1;
    plan_.action = GetParam() == HeldBack::kStopped ? "stop" : "kill";
    plan_.log = tmp_.file("fault.log");
    // One count for every historian of the run: the one started again
    // goes on unfaulted.
    plan_.shared = tmp_.file("fault.count");
    manager_env_ = kxt::fault_env(plan_);
  }
  std::string app_hist() { return tmp_.file("app") + "/hist"; }
  // The pid of the historian the injector held or killed.
  pid_t faulted_pid() {
    for (const std::string& l : kxt::read_fault_log(plan_.log).lines)
      if (l.rfind("FAULT ", 0) == 0) return static_cast<pid_t>(std::stol(l.substr(6)));
    return 0;
  }
  kxt::FaultPlan plan_;
};

TEST_P(ValscribeAppHeldBack, EveryValueBeforeTheHistoriansFirstAnswerIsStoredOnceOrCounted) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(kxt::wait_until(
      [&] { return analog("PL_STAT", 2) == 1 && text("PL_MSG", 2) == "Data Point Logger running"; }))
      << analog("PL_STAT", 2) << " " << text("PL_MSG", 2) << "\n" << manager_->output();
  pid_t held = 0;
  if (GetParam() == HeldBack::kStopped || GetParam() == HeldBack::kKilled) {
    // The first value's request brings the historian to its first call
    // under hist/, where the injector holds or kills it.
    ASSERT_NO_FATAL_FAILURE(steam(1));
    ASSERT_TRUE(kxt::wait_until([&] { return (held = faulted_pid()) > 0; })) << manager_->output();
    ASSERT_NO_FATAL_FAILURE(steam(4));
  } else {
    ASSERT_NO_FATAL_FAILURE(steam(5));
  }
  // A held historian goes on whatever happens to the test.
  std::unique_ptr<ContinueAtEnd> resume;
  if (GetParam() == HeldBack::kStopped) resume.reset(new ContinueAtEnd{held});
  EXPECT_EQ(read_long("COMMITS"), 0);
  const int hist_tid = kx_name_to_id(me_, "histsrv");
  ASSERT_GE(hist_tid, 0);
  switch (GetParam()) {
    case HeldBack::kNotStarted: {
      ASSERT_EQ(task_command(1, 1), 0);
      break;
    }
    case HeldBack::kNotStartedStopFirst: {
      ASSERT_EQ(task_command(2, 0), 0);
      ASSERT_TRUE(kxt::wait_until([&] { return analog("PL_STAT", 2) == 0; })) << text("PL_MSG", 2);
      // The logger ends by itself, before the manager's stop time-out
      // comes to its SIGTERM.
      EXPECT_EQ(text("PL_MSG", 2), "Data Point Logger shut down, 5 values not confirmed stored: stopped first");
      EXPECT_TRUE(rows("TS").empty());
      stop_all();
      EXPECT_EQ(manager_->output().find("SIGTERM sent"), std::string::npos) << manager_->output();
      return;
    }
    case HeldBack::kStopped:
      ASSERT_EQ(kill(held, SIGCONT), 0);
      break;
    case HeldBack::kKilled:
      ASSERT_TRUE(kxt::wait_until([&] { return kill(held, 0) != 0; }));
      write_analog("PL_CMD", 0);
      write_analog("PL_CMD", 6);  // start the tasks that should run and do not
      break;
  }
  // A request the killed historian took is never answered: the logger
  // gives it up after the open time-out in ticks and opens again after as
  // many seconds of the clock. The clock moves on until every value is
  // stored (at once for the other ways).
  bool stored = false;
  if (GetParam() == HeldBack::kKilled) {
    for (int k = 0; k < 600 && !stored; ++k) {
      stored = kxt::wait_until([&] { return read_long("COMMITS") >= 5; }, std::chrono::milliseconds(30));
      ++clock_;
      write_long("SECTIME", 0, 16000 * 86400 + clock_);
      write_long("TICK", 0, clock_);
    }
  } else {
    stored = kxt::wait_until([&] { return read_long("COMMITS") >= 5; });
  }
  ASSERT_TRUE(stored) << read_long("COMMITS") << "; " << text("PL_MSG", 2) << "\n" << manager_->output();
  EXPECT_EQ(steam_rows(), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}));
  for (const std::string& t : log_texts()) {
    EXPECT_EQ(t.find("dropped"), std::string::npos) << t;
    EXPECT_EQ(t.find("not confirmed"), std::string::npos) << t;
  }
  stop_all();
  EXPECT_EQ(manager_->output().find("values not confirmed stored"), std::string::npos) << manager_->output();
}

std::string held_back_name(const ::testing::TestParamInfo<HeldBack>& info) {
  static const char* const kNames[] = {"NotStarted", "NotStartedStopFirst", "Stopped", "Killed"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Historian, ValscribeAppHeldBack,
                         ::testing::Values(HeldBack::kNotStarted, HeldBack::kNotStartedStopFirst,
                                           HeldBack::kStopped, HeldBack::kKilled),
                         held_back_name);

}  // namespace
