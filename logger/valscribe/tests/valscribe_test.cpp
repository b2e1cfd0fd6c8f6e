// The data point logger against a real kernel database and a real histsrv:
// a domain PLANT with its clock tag, the logger's reply mailbox and tags to
// log; the test writes the clock and the tags and reads the rows back with
// sqlrun. Also the record layout of valscribe.ct.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/ct/tests/object_id.h"
#include "common/ct/apptables.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "kernel/kx.h"
#include "logger/valscribe/vsct.h"
#include "logger/valscribe/vsopts.h"
#include "logger/valscribe/tests/vsfixture.h"
#include "logger/valscribe/tests/vslogtexts.h"
#include "runtime/rtmlib.h"
#include "runtime/rtmrules.h"
#include "runtime/rtmtables.h"
#include "runtime/tests/rtdb_fixture.h"
#include "testing/kxfault.h"
#include "testing/kxfaultloop.h"
#include "testing/kxtest.h"

namespace {

const char* kDesc = R"(domain SHARED instances=1
domain PLANT parent=SHARED instances=1
domain OTHER parent=SHARED instances=1
tag HISTMBX MAILBOX PLANT
tag VSREPLY MAILBOX PLANT
tag SECTIME LONGANA PLANT
tag COMMITS LONGANA PLANT
tag VSSTAT  ANALOG PLANT
tag VSMSG   MESSAGE PLANT msglen=80
tag TRIG    DIGITAL PLANT
tag A1      ANALOG PLANT
tag L1      LONGANA PLANT
tag F1      FLOAT PLANT
tag D1      DIGITAL PLANT
tag TXT     MESSAGE PLANT
tag AR      ANALOG PLANT dim=10
tag NV      LONGANA PLANT dim=20
tag OVEN_ZONE_TEMPERATURE_SENSORS_ ANALOG PLANT dim=20
tag BLOCK_IN_PARTS_LONG_TAG_NAMES_ LONGANA PLANT dim=1200
tag TICK    LONGANA PLANT
tag CMD     MESSAGE PLANT msglen=256
tag RESULT  ANALOG PLANT
tag FILE    MESSAGE PLANT msglen=80
tag SAVE    DIGITAL PLANT
tag RELOAD  DIGITAL PLANT
tag HIST2MBX MAILBOX PLANT
tag COMMITS2 LONGANA PLANT
tag SIB     ANALOG OTHER
task PLANT overseer
task PLANT VALSCRIBE status=VSSTAT message=VSMSG args="-R 1"
global PLANT 68 VSREPLY
global PLANT 24 SECTIME
global PLANT 10 TICK
)";

const char* kSchema = "CREATE TABLE $TABLE (TAGNAME CHAR(12),\n  LOGTIME DATE, TAGVALUE FLOAT);\n";
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr int32_t kDay = 16000 * 86400;  // some day, in seconds since 1980
using Pair = std::pair<int16_t, std::string>;

// One tag record of a job.
struct TagRec {
  std::string name;
  std::string trigger;  // "" none
  uint32_t count = 0;
  uint16_t unit = 0;
  uint16_t exception = 0;
};

struct Job {
  std::string database, schema, table;
  std::vector<TagRec> tags;
  bool mailbox = true;
  std::string hist = "HISTMBX";  // the mailbox of the job's historian
};

class Valscribe : public ::testing::Test {
 protected:
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string app, root, journal;
  int me = -1;
  bool created = false;
  std::vector<std::unique_ptr<kxt::Child>> children;
  kxt::Child* hist = nullptr;
  std::string desc = kDesc;  // the domain's description

  void SetUp() override {
    app = tmp.file("app");
    root = app + "/hist";
    journal = tmp.file("journal");
    kxt::set_app_env(KX_HOME_DIR, app, "VSTT", "PLANT", "U1");
    ASSERT_NO_FATAL_FAILURE(vs_open_plant(app, tmp.file("app.desc"), desc, "VSTT", &me, &created));
    std::filesystem::create_directories(root + "/schema");
    kxt::write_file(root + "/schema/LOGS.sql", kSchema);
  }

  void TearDown() override {
    children.clear();
    vs_close_plant(me, created);
    EXPECT_TRUE(shm.leftovers().empty());
  }

  // The id of "NAME" or "NAME[i]", looked up in the object table once (the
  // waits ask for their tags every few milliseconds).
  uint32_t tag(const std::string& text) {
    if (text.empty()) return kNone;
    const auto known = tag_ids.find(text);
    if (known != tag_ids.end()) return known->second;
    const uint32_t id = ct_expect_tag(app, text);
    if (id != CT_TAG_NONE) tag_ids[text] = id;
    return id;
  }
  std::map<std::string, uint32_t> tag_ids;

  // Writes plant/ct/valscribe.ct: one type-1 table per job, then options.
  void write_ct(const std::vector<Job>& jobs, const std::vector<VsOptionRecord>& options = {}, bool dyn = false) {
    CtFile ct{};
    ASSERT_EQ(ct_create(&ct, app.c_str(), "plant/ct/valscribe.ct"), CT_OK);
    for (size_t k = 0; k < jobs.size(); ++k) {
      const Job& j = jobs[k];
      ASSERT_EQ(ct_add_table(&ct, ("JOB" + std::to_string(k)).c_str(), VS_CT_JOB, VS_JOB_SIZE, VS_TAG_SIZE), CT_OK);
      VsJobRecord jr{};
      jr.send_mbx = j.mailbox ? tag(j.hist) : kNone;
      snprintf(jr.database, sizeof jr.database, "%s", j.database.c_str());
      snprintf(jr.schema, sizeof jr.schema, "%s", j.schema.c_str());
      snprintf(jr.table, sizeof jr.table, "%s", j.table.c_str());
      uint8_t head[VS_JOB_SIZE];
      vs_encode_job(head, &jr);
      ASSERT_EQ(ct_write_table_header(&ct, head), CT_OK);
      for (size_t i = 0; i < j.tags.size(); ++i) {
        const TagRec& t = j.tags[i];
        VsTagRecord r{};
        r.tag = tag(t.name);
        r.trigger = tag(t.trigger);
        r.count = t.count;
        r.unit = t.unit;
        r.exception = t.exception;
        snprintf(r.name, sizeof r.name, "%s", t.name.c_str());
        snprintf(r.trigger_name, sizeof r.trigger_name, "%s", t.trigger.c_str());
        uint8_t rec[VS_TAG_SIZE];
        vs_encode_tag(rec, &r);
        ASSERT_EQ(ct_write_record(&ct, rec, static_cast<uint32_t>(i)), CT_OK);
      }
    }
    if (dyn) {
      ASSERT_EQ(ct_add_table(&ct, "DYN", VS_CT_DYN, 0, VS_DYN_SIZE), CT_OK);
      VsDynRecord d{tag("CMD"), tag("RESULT"), tag("FILE"), tag("SAVE"), tag("RELOAD")};
      uint8_t rec[VS_DYN_SIZE];
      vs_encode_dyn(rec, &d);
      ASSERT_EQ(ct_write_record(&ct, rec, 0), CT_OK);
    }
    if (!options.empty()) {
      ASSERT_EQ(ct_add_table(&ct, "OPTIONS", VS_CT_OPTION, 0, VS_OPTION_SIZE), CT_OK);
      for (size_t i = 0; i < options.size(); ++i) {
        uint8_t rec[VS_OPTION_SIZE];
        vs_encode_option(rec, &options[i]);
        ASSERT_EQ(ct_write_record(&ct, rec, static_cast<uint32_t>(i)), CT_OK);
      }
    }
    ASSERT_EQ(ct_close(&ct), CT_OK);
  }

  // The historian program for a list of options: the test build, which
  // alone takes the fault options, when one is among them.
  static std::string hist_program(const std::vector<std::string>& options) {
    for (const std::string& o : options)
      if (o.size() == 2 && o[0] == '-' && strchr("dqegDikx", o[1])) return KX_HELPER_HISTSRV_FAULTS;
    return KX_HELPER_HISTSRV;
  }

  // A historian the test stops runs in a session of its own (kOwn). With
  // an environment (the fault injector's), the test build.
  void start_hist(std::vector<std::string> extra = {}, kxt::Session session = kxt::Session::kTest,
                  const std::vector<std::string>& env = {}) {
    const std::string program = env.empty() ? hist_program(extra) : KX_HELPER_HISTSRV_FAULTS;
    std::vector<std::string> argv = {program, "-m", "HISTMBX", "-j", journal, "-C", "COMMITS"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    children.push_back(std::make_unique<kxt::Child>(argv, env, session));
    hist = children.back().get();
    ASSERT_TRUE(hist->wait_line("historian ready")) << hist->output();
  }

  kxt::Child* start_vs(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {KX_HELPER_VALSCRIBE};
    argv.insert(argv.end(), args.begin(), args.end());
    children.push_back(std::make_unique<kxt::Child>(argv));
    return children.back().get();
  }

  int32_t read_long(const char* name) { return vs_read_long(me, tag(name)); }
  int16_t read_short(const char* name) { return vs_read_short(me, tag(name)); }
  std::string read_text(const char* name) { return vs_read_text(me, tag(name)); }
  void write_long(const std::string& name, int32_t v) {
    uint32_t id = tag(name);
    ASSERT_EQ(kx_write(me, &id, 1, &v), 0);
  }
  void write_short(const std::string& name, int16_t v) {
    uint32_t id = tag(name);
    ASSERT_EQ(kx_write(me, &id, 1, &v), 0);
  }
  void write_double(const char* name, double v) {
    uint32_t id = tag(name);
    ASSERT_EQ(kx_write(me, &id, 1, &v), 0);
  }

  // Waits until the logger has read the tag's last change (its change bit
  // for the logger's slot is clear again).
  bool read_by_logger(const std::string& name) {
    uint32_t id = tag(name);
    return kxt::wait_until([&] {
      const int vs = kx_name_to_id(me, "VALSCRIBE");
      uint16_t changed = 1;
      return vs >= 0 && kx_test_app_chng(me, vs, &id, 1, &changed) == 0 && changed == 0;
    });
  }
  // Writes a long tag and waits until the logger has read the value.
  void feed_long(const std::string& name, int32_t v) {
    write_long(name, v);
    ASSERT_TRUE(read_by_logger(name)) << name << " = " << v << ": " << read_text("VSMSG");
  }

  bool running() {
    return kxt::wait_until([&] { return read_short("VSSTAT") == 1 && read_text("VSMSG").find("running") != std::string::npos; });
  }
  // Waits until the historian has committed n rows in all (its -C tag).
  bool committed(int32_t n) {
    return kxt::wait_until([&] { return read_long("COMMITS") >= n; });
  }
  void stop_vs(kxt::Child* v, int code = 0) {
    ASSERT_EQ(kx_set_term_flag(me, "VALSCRIBE"), 0);
    kxt::ExitStatus st = v->wait();
    EXPECT_TRUE(st.exited && st.code == code) << st.signal << " " << v->output();
  }
  // Ends the historian first, then, once the logger has taken every reply
  // it wrote (the reply mailbox is empty), the logger: a block the
  // historian committed is confirmed to the logger as well, and no reply
  // is left for a logger that is ending.
  void stop_both(kxt::Child* v) {
    stop_hist();
    uint32_t id = tag("VSREPLY");
    EXPECT_TRUE(kxt::wait_until([&] {
      uint32_t n = 1;
      return kx_count_mbx(me, id, &n) == 0 && n == 0;
    }));
    stop_vs(v);
  }
  void stop_hist() {
    ASSERT_EQ(kx_set_term_flag(me, "histsrv"), 0);
    kxt::ExitStatus st = hist->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << hist->output();
  }

  // Stops (SIGSTOP) the task `name` once it waits in its empty mailbox,
  // every request answered (stopped inside a kernel call it would hold the
  // database lock); its pid, for SIGCONT.
  pid_t hold_task(const char* name, const char* mailbox) {
    const int tid = kx_name_to_id(me, name);
    uint32_t mbx = tag(mailbox);
    kproc p{};
    EXPECT_TRUE(kxt::wait_until([&] {
      uint32_t n = 1;
      return kx_get_proc(tid, &p) == 0 && p.qclass >= 2 && kx_count_mbx(me, mbx, &n) == 0 && n == 0;
    })) << name;
    const pid_t pid = static_cast<pid_t>(p.pid);
    EXPECT_EQ(kill(pid, SIGSTOP), 0);
    return pid;
  }
  // Waits until a request lies in the mailbox.
  bool request_waits(const char* mailbox) {
    uint32_t mbx = tag(mailbox);
    return kxt::wait_until([&] {
      uint32_t n = 0;
      return kx_count_mbx(me, mbx, &n) == 0 && n > 0;
    });
  }

  // The status and message tags read under one hold of the database lock.
  std::pair<int16_t, std::string> status_pair() {
    kx_lock(me);
    std::pair<int16_t, std::string> p{read_short("VSSTAT"), read_text("VSMSG")};
    kx_unlock(me);
    return p;
  }

  // Changes the historian client's tick tag until pred holds: each change
  // is one second of its time-outs.
  bool tick_until(const std::function<bool()>& pred) {
    return kxt::wait_until([&] {
      write_long("TICK", ++ticks);
      return pred();
    });
  }
  int32_t ticks = 0;

  // The report texts of the task log files, oldest first.
  std::vector<std::string> log_texts() { return vs_log_texts(app); }

  // The requests of a function (EXEC, OPEN, ...) in the historian's journal,
  // and the replies to them.
  int requests(const std::string& fn, const char* kind = "req ") {
    std::istringstream in(kxt::read_file(journal));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(kind + fn + " ", 0) == 0;
    return n;
  }
  int replies(const std::string& fn) { return requests(fn, "rep "); }

  // The sum of the counts in the log texts "Table T: <n> <what>".
  long counted(const std::string& table, const std::string& what) {
    long n = 0;
    const std::string head = "Table " + table + ": ";
    for (const std::string& t : log_texts())
      if (t.rfind(head, 0) == 0 && t.find(what) != std::string::npos) n += std::stol(t.substr(head.size()));
    return n;
  }

  std::vector<std::string> sql(const std::string& statement, const std::string& database = "plant") {
    kxt::write_file(tmp.file("q.sql"), statement + ";\n");
    kxt::Child c({KX_HELPER_SQLRUN, root + "/" + database, tmp.file("q.sql")});
    kxt::ExitStatus st = c.wait();
    EXPECT_TRUE(st.exited && st.code == 0) << c.output();
    std::vector<std::string> rows;
    std::istringstream in(c.output());
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    return rows;
  }
};

// Options from the task's argument string, or from the command line,
// which then hides the argument string.
TEST(ValscribeOptions, StringAndCommandLine) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
    int rows, timeout, cycle;
    bool initial;
  };
  const Case cases[] = {
      {{}, "-R 20 -W60", 20, 60, 0, true},
      {{}, "-R -5", 1, 0, 0, true},
      {{}, "-Q50", 1, 0, 100, true},
      {{}, "-q 400 -i -r 40000", 32767, 0, 400, false},
      {{}, "-R0 \"-W 9\" stray", 1, 0, 0, true},
      {{"x"}, "-R 20", 1, 0, 0, true},
      {{"-R", "7", "-I"}, "-R 20", 7, 0, 0, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"valscribe"};
    words.insert(words.end(), c.argv.begin(), c.argv.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    std::string line = c.line;
    VsSettings o;
    vs_read_options(&o, static_cast<int>(argv.size()), argv.data(), line.data());
    EXPECT_EQ(o.rows, c.rows) << c.line;
    EXPECT_EQ(o.timeout, c.timeout) << c.line;
    EXPECT_EQ(o.request_cycle, c.cycle) << c.line;
    EXPECT_EQ(o.initial, c.initial) << c.line;
  }
}

// The installation's restart rule for the logger: an on-line change of its
// domain's log jobs (valscribe.ct, or the valscribe.cto that tabmill -O
// writes beside it) stops the task and has its manager start it again.
TEST(ValscribeRule, AChangeOfTheLogJobsRestartsTheLogger) {
  kxt::TempDir app;
  std::filesystem::create_directories(app.path() + "/plant/ct");
  int code = -1;
  RuleSet* set = rules_create(app.path().c_str(), &code);
  ASSERT_NE(set, nullptr) << code;
  rules_set_report(set, [](void*, const char* title, const char* text) { ADD_FAILURE() << title << ": " << text; },
                   nullptr);
  ASSERT_EQ(rules_load(set, (std::string(KX_HOME_DIR) + "/tabmill/valscribe.rtm").c_str()), RULES_OK);
  const Rule* rule = rules_find(set, "VALSCRIBE");
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->method, RULE_METHOD_CYCLE);
  const char* const subst[] = {"KXDOMAIN=PLANT", "KXUSER=op", nullptr};
  uint32_t newest = 0;
  EXPECT_EQ(rules_eval(set, "VALSCRIBE", subst, &newest), RULES_ENOTIME);
  kxt::write_file(app.path() + "/plant/ct/valscribe.cto", "new jobs");
  ASSERT_EQ(rules_eval(set, "VALSCRIBE", subst, &newest), RULES_OK);
  struct stat st {};
  ASSERT_EQ(stat((app.path() + "/plant/ct/valscribe.cto").c_str(), &st), 0);
  EXPECT_EQ(newest, static_cast<uint32_t>(st.st_mtime));
  rules_free(set);
}

// -B<n>: the rows a job keeps while its historian session is down, not
// clamped to 16 bits; no digits keep the default.
TEST(ValscribeOptions, BacklogBound) {
  struct Case {
    std::string line;
    long backlog;
  };
  const Case cases[] = {{"", 100000},      {"-B 5", 5},   {"-B0", 0},  {"-b 250000", 250000},
                        {"-B -3", 0},      {"-B x", 100000}, {"-B 999999999", 100000000}};
  for (const Case& c : cases) {
    char* argv[] = {const_cast<char*>("valscribe")};
    std::string line = c.line;
    VsSettings o;
    vs_read_options(&o, 1, argv, line.data());
    EXPECT_EQ(o.backlog, c.backlog) << c.line;
  }
}

// A trigger job: a digital trigger going to 1 logs all its tags with the
// clock as LOGTIME; going back to 0 logs nothing. The missing table is
// created from its schema.
TEST_F(Valscribe, TriggerLogsItsTags) {
  write_ct({{"Plant", "LOGS", "TT", {{"A1", "TRIG"}, {"L1", "TRIG"}, {"F1", "TRIG"}}}});
  start_hist();
  write_long("SECTIME", kDay + 36420);
  kxt::Child* v = start_vs({"-I"});
  ASSERT_TRUE(running()) << v->output();
  write_short("A1", 7);
  write_long("L1", 70000);
  write_double("F1", 2.5);
  write_short("TRIG", 1);
  ASSERT_TRUE(committed(3)) << v->output() << read_text("VSMSG");
  write_short("TRIG", 0);
  write_short("A1", 8);
  write_short("TRIG", 1);
  ASSERT_TRUE(committed(6)) << v->output() << read_text("VSMSG");
  stop_vs(v);
  stop_hist();
  EXPECT_EQ(sql("SELECT TAGNAME, TAGVALUE FROM TT"),
            (std::vector<std::string>{"A1|7.00000", "L1|70000.00000", "F1|2.50000", "A1|8.00000", "L1|70000.00000",
                                      "F1|2.50000"}));
  EXPECT_EQ(sql("SELECT LOGTIME FROM TT"), std::vector<std::string>(6, "20231022100700"));
}

// Intervals and exceptions: a 15-minute interval started at 10:07:00 fires
// first at 10:15:00; a forward jump of the clock fires once, not once per
// missed period; every change of an exception tag is a row. LOGTIME is the
// clock as the logger saw it.
TEST_F(Valscribe, IntervalsAndExceptions) {
  write_ct({{"Plant", "LOGS", "TI", {{"A1", "", 15, 1, 0}}}, {"Plant", "LOGS", "TE", {{"D1", "", 0, 0, 1}}}});
  start_hist();
  write_long("SECTIME", kDay + 36420);
  write_short("A1", 3);
  kxt::Child* v = start_vs({"-I"});
  ASSERT_TRUE(running()) << v->output();
  write_long("SECTIME", kDay + 36899);  // 10:14:59
  write_short("D1", 1);
  ASSERT_TRUE(committed(1)) << read_text("VSMSG");
  write_long("SECTIME", kDay + 36900);  // 10:15:00
  ASSERT_TRUE(committed(2)) << read_text("VSMSG");
  write_short("A1", 4);
  write_long("SECTIME", kDay + 41400);  // 11:30:00
  ASSERT_TRUE(committed(3)) << read_text("VSMSG");
  write_short("D1", 0);
  ASSERT_TRUE(committed(4)) << read_text("VSMSG");
  // The clock set back to 10:00:00 reschedules the timer from there.
  write_long("SECTIME", kDay + 36000);
  write_short("D1", 1);
  ASSERT_TRUE(committed(6)) << read_text("VSMSG");
  stop_vs(v);
  stop_hist();
  EXPECT_EQ(sql("SELECT TAGNAME, LOGTIME, TAGVALUE FROM TI"),
            (std::vector<std::string>{"A1|20231022101500|3.00000", "A1|20231022113000|4.00000",
                                      "A1|20231022100000|4.00000"}));
  // A change carries the clock as it was when the logger read it, even
  // when the clock's own change is handled later in the same pass.
  EXPECT_EQ(sql("SELECT TAGNAME, LOGTIME, TAGVALUE FROM TE"),
            (std::vector<std::string>{"D1|20231022101459|1.00000", "D1|20231022113000|0.00000",
                                      "D1|20231022100000|1.00000"}));
}

// A value and a clock change written together (one pass of the logger,
// where the log elements run before the clock's callback): the row carries
// the new clock, never a time before its value arrived.
TEST_F(Valscribe, RowTimeIsNeverBeforeTheValue) {
  write_ct({{"Plant", "LOGS", "TC", {{"L1", "", 0, 0, 1}}}});
  start_hist();
  write_long("SECTIME", kDay);
  kxt::Child* v = start_vs({"-I"});
  ASSERT_TRUE(running()) << v->output();
  uint32_t ids[2] = {tag("SECTIME"), tag("L1")};
  const int32_t values[2] = {kDay + 4, 7};
  ASSERT_EQ(kx_write(me, ids, 2, values), 0);
  ASSERT_TRUE(committed(1)) << read_text("VSMSG");
  stop_vs(v);
  stop_hist();
  EXPECT_EQ(sql("SELECT LOGTIME, TAGVALUE FROM TC"), std::vector<std::string>{"20231022000004|7.00000"});
}

// A value that does not fit its column (FLOAT holds -9999.99999 to
// 99999.99999): the historian refuses that row alone; the logger names the
// table, the column and its range, the tag and the value, and the block's
// other rows are stored.
TEST_F(Valscribe, ValueThatDoesNotFitItsColumn) {
  write_ct({{"Plant", "LOGS", "TF", {{"L1", "", 0, 0, 1}}}});
  start_hist();
  write_long("SECTIME", kDay);
  kxt::Child* v = start_vs({"-I", "-L", "-R", "3"});
  ASSERT_TRUE(running()) << v->output();
  for (int32_t x : {5, 123456, 6}) ASSERT_NO_FATAL_FAILURE(feed_long("L1", x));
  const std::string refused =
      "Table TF: value 123456 of tag L1 not stored: value does not fit column TAGVALUE, which holds -9999.99999 to "
      "99999.99999";
  ASSERT_TRUE(committed(2)) << read_text("VSMSG");
  ASSERT_TRUE(kxt::wait_until([&] { return status_pair() == Pair{2, refused.substr(0, 80)}; })) << read_text("VSMSG");
  stop_vs(v);
  stop_hist();
  EXPECT_EQ(sql("SELECT TAGVALUE FROM TF"), (std::vector<std::string>{"5.00000", "6.00000"}));
  const std::vector<std::string> texts = log_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), refused), 1) << kxt::read_file(journal);
  EXPECT_EQ(counted("TF", "rows not confirmed"), 0);
  // The end's count with its one reason, too long for the message tag in
  // full (84 characters): the tag names the reason in fewer words, the
  // task log and the output have the whole text.
  const std::string last = "Data Point Logger shut down, 1 values not confirmed stored: refused by the historian";
  EXPECT_EQ(status_pair(), (Pair{0, "Shut down, 1 values not confirmed stored: refused by the historian"}));
  EXPECT_EQ(texts.back(), last);
  EXPECT_NE(v->output().find("VALSCRIBE: " + last + "\n"), std::string::npos) << v->output();
}

// Tags with default values (an analog 5, a float 2.5), logged on every
// change with -I (no initial logging): nothing is stored at the logger's
// start, only from the first change.
class ValscribeDefaults : public Valscribe {
 protected:
  ValscribeDefaults() { desc += "tag AN ANALOG PLANT default=5\ntag FL FLOAT PLANT default=2.5\n"; }
};

TEST_F(ValscribeDefaults, NoInitialRowsStoreNothingBeforeTheFirstChange) {
  write_ct({{"Plant", "LOGS", "TD", {{"AN", "", 0, 0, 1}, {"FL", "", 0, 0, 1}}}});
  start_hist();
  write_long("SECTIME", kDay);
  // The defaults as the manager writes them when the domain starts.
  ASSERT_EQ(rtm_load_defvals_start(me, app.c_str(), "PLANT"), 0) << rtm_errtext;
  ASSERT_EQ(read_short("AN"), 5);
  kxt::Child* v = start_vs({"-I"});
  ASSERT_TRUE(running()) << v->output();
  write_short("AN", 6);
  ASSERT_TRUE(committed(1)) << read_text("VSMSG");
  stop_vs(v);
  stop_hist();
  EXPECT_EQ(sql("SELECT TAGNAME, TAGVALUE FROM TD"), std::vector<std::string>{"AN|6.00000"});
}

// Two elements of an array whose name has 30 characters, logged into a
// TAGNAME column of 32: cut to the column they would become one name. The
// historian refuses both rows, naming the column; the logger reports each
// once with its table, tag and value, and nothing is stored.
TEST_F(Valscribe, NamesLongerThanTheirColumnAreRefusedNeverCut) {
  kxt::write_file(root + "/schema/NAMES32.sql",
                  "CREATE TABLE $TABLE (TAGNAME CHAR(32), LOGTIME DATE, TAGVALUE DEC(16,3));\n");
  const std::string a = "OVEN_ZONE_TEMPERATURE_SENSORS_[12]", b = "OVEN_ZONE_TEMPERATURE_SENSORS_[13]";
  write_ct({{"Plant", "NAMES32", "TN", {{a, "", 0, 0, 1}, {b, "", 0, 0, 1}}}});
  start_hist();
  write_long("SECTIME", kDay);
  kxt::Child* v = start_vs({"-I", "-L", "-R", "2"});
  ASSERT_TRUE(running()) << v->output();
  write_short(a, 5);
  ASSERT_TRUE(read_by_logger(a));
  write_short(b, 6);
  ASSERT_TRUE(read_by_logger(b));
  const std::string why = " not stored: value does not fit column TAGNAME, which holds 32 characters";
  const std::string first = "Table TN: value 5 of tag " + a + why, second = "Table TN: value 6 of tag " + b + why;
  ASSERT_TRUE(kxt::wait_until([&] { return status_pair() == Pair{2, second.substr(0, 80)}; }))
      << read_text("VSMSG") << kxt::read_file(journal);
  stop_vs(v);
  stop_hist();
  EXPECT_EQ(sql("SELECT TAGNAME FROM TN"), std::vector<std::string>{});
  const std::vector<std::string> texts = log_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), first), 1) << kxt::read_file(journal);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), second), 1) << kxt::read_file(journal);
}

// While the historian holds a block (it never answers EXEC), the logger
// goes on reading its tags: each of twenty changes of one tag is read
// before the next is written. The historian stopped and another started,
// every one of them is stored, once, in order; only the held row is
// counted as unconfirmed.
TEST_F(Valscribe, ReadsItsTagsWhileTheHistorianHoldsABlock) {
  write_ct({{"Plant", "LOGS", "TW", {{"A1", "", 0, 0, 1}, {"L1", "", 0, 0, 1}}}});
  start_hist({"-q", "EXEC"});
  write_long("SECTIME", kDay);
  kxt::Child* v = start_vs({"-I", "-W5", "-L"});
  ASSERT_TRUE(running()) << v->output();
  write_short("A1", 1);
  ASSERT_TRUE(kxt::wait_until([&] { return requests("EXEC") == 1; })) << read_text("VSMSG");
  for (int32_t x = 1; x <= 20; ++x) ASSERT_NO_FATAL_FAILURE(feed_long("L1", x));
  EXPECT_EQ(requests("EXEC"), 1);
  stop_hist();
  ASSERT_TRUE(tick_until([&] { return status_pair() == Pair{2, "Table TW: 1 rows not confirmed by the historian"}; }))
      << read_text("VSMSG");
  write_long("COMMITS", 0);
  start_hist();
  write_long("SECTIME", kDay + 1);
  ASSERT_TRUE(kxt::wait_until([&] { return read_long("COMMITS") == 20; }))
      << read_long("COMMITS") << " " << read_text("VSMSG");
  stop_both(v);
  std::vector<std::string> want;
  for (int x = 1; x <= 20; ++x) want.push_back("L1|" + std::to_string(x) + ".00000");
  EXPECT_EQ(sql("SELECT TAGNAME, TAGVALUE FROM TW"), want);
  EXPECT_EQ(counted("TW", "rows not confirmed"), 1);
}

// Initial logging (no -I): a change pending at the start is logged once,
// with the clock as it is at the start.
TEST_F(Valscribe, InitialLoggingCarriesTheClock) {
  write_ct({{"Plant", "LOGS", "TN", {{"D1", "", 0, 0, 1}}}});
  start_hist();
  write_long("SECTIME", kDay + 36420);
  write_short("D1", 1);
  kxt::Child* v = start_vs();
  ASSERT_TRUE(committed(1)) << v->output() << read_text("VSMSG");
  stop_vs(v);
  stop_hist();
  EXPECT_EQ(sql("SELECT TAGNAME, LOGTIME, TAGVALUE FROM TN"), std::vector<std::string>{"D1|20231022100700|1.00000"});
}

// Rows per block 10 from the command line (which hides the task's argument
// string): ten changes give one EXEC of ten rows.
TEST_F(Valscribe, BlockOfTenRows) {
  std::vector<TagRec> tags;
  for (int i = 0; i < 10; ++i) tags.push_back({"AR[" + std::to_string(i) + "]", "", 0, 0, 1});
  write_ct({{"Plant", "LOGS", "TB", tags}});
  start_hist();
  write_long("SECTIME", kDay);
  kxt::Child* v = start_vs({"-I", "-R", "10"});
  ASSERT_TRUE(running()) << v->output();
  std::vector<int16_t> values(10);
  for (int i = 0; i < 10; ++i) values[i] = static_cast<int16_t>(i + 1);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(tag("AR[" + std::to_string(i) + "]"));
  ASSERT_EQ(kx_write(me, ids.data(), 10, values.data()), 0);
  ASSERT_TRUE(committed(10)) << read_text("VSMSG");
  stop_vs(v);
  stop_hist();
  std::vector<std::string> rows;
  std::istringstream in(kxt::read_file(journal));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("req EXEC ", 0) == 0) rows.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(rows, (std::vector<std::string>{"10"}));
  EXPECT_EQ(sql("SELECT TAGVALUE FROM TB").size(), 10u);
}

// Configurations the task refuses: a fatal one ends with status 0, its
// text and exit code 1; a job without schema whose table is missing
// reports E_INIT_CURSOR for its values and goes on.
TEST_F(Valscribe, ConfigurationFaults) {
  write_ct({{"Plant", "LOGS", "TT", {{"A1", "", 0, 0, 1}}}, {"Plant", "", "TT", {{"L1", "", 0, 0, 1}}}});
  kxt::Child* v = start_vs({"-I"});
  kxt::ExitStatus st = v->wait();
  EXPECT_TRUE(st.exited && st.code == 1) << v->output();
  EXPECT_EQ(read_short("VSSTAT"), 0);
  EXPECT_EQ(read_text("VSMSG"), "Table TT is used by two log jobs");

  write_ct({{"Plant", "", "NOPE", {{"A1", "", 0, 0, 1}}}});
  start_hist();
  v = start_vs({"-I"});
  ASSERT_TRUE(running()) << v->output();
  write_short("A1", 5);
  ASSERT_TRUE(kxt::wait_until([&] { return read_text("VSMSG").rfind("Cannot open a cursor for LOG INTO NOPE", 0) == 0; }))
      << read_text("VSMSG");
  EXPECT_EQ(read_short("VSSTAT"), 2);
  stop_vs(v);
  EXPECT_EQ(read_short("VSSTAT"), 0);
  EXPECT_EQ(read_text("VSMSG"), "Data Point Logger shut down, 1 values not confirmed stored: table refused");
  stop_hist();
}

// The domain's global table read by the logger's start: each open and each
// stdio read of it failing in turn ends the start naming the table and the
// system's reason, never as a global tag missing from it; a table that truly
// lacks the logger's reply mailbox (68) is told as such.
TEST_F(Valscribe, AGlobalTableThatCannotBeReadIsNamedAsSuch) {
  write_ct({{"Plant", "LOGS", "TT", {{"A1", "", 0, 0, 1}}}});
  write_long("SECTIME", kDay);
  const std::string global = app + "/plant/ct/global.ct";
  const struct {
    const char* calls;
    const char* err;
    std::string reason;
  } parts[] = {{"open", "EACCES", strerror(EACCES)}, {"sread", "EIO", strerror(EIO)}};
  for (const auto& part : parts) {
    kxt::FaultPlan plan;
    plan.calls = part.calls;
    plan.path = global;
    plan.prog = "valscribe";
    plan.err = part.err;
    plan.log = tmp.file("fault.log");
    std::filesystem::remove(plan.log);
    write_short("VSSTAT", 9);
    children.push_back(std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_VALSCRIBE, "-I"},
                                                    kxt::fault_env(plan), kxt::Session::kTest, kxt::Stderr::kMerged));
    kxt::Child* v = children.back().get();
    ASSERT_TRUE(running()) << v->output();
    stop_vs(v);
    const kxt::FaultLog counted = kxt::read_fault_log(plan.log);
    // Both look-ups (68 and 24) open the table and read it.
    EXPECT_GE(counted.calls, 2) << part.calls;
    for (const long n : kxt::loop_points(counted, 1, 1, 0, true)) {
      SCOPED_TRACE(std::string(part.calls) + " " + part.err + " at call " + std::to_string(n));
      plan.at = n;
      children.push_back(std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_VALSCRIBE, "-I"},
                                                      kxt::fault_env(plan), kxt::Session::kTest,
                                                      kxt::Stderr::kMerged));
      v = children.back().get();
      const kxt::ExitStatus st = v->wait();
      EXPECT_TRUE(st.exited && st.code == 1) << v->output();
      const std::string said = "VALSCRIBE: Cannot read the global tag table " + global + ": " + part.reason + "\n";
      EXPECT_NE(v->output().find(said), std::string::npos) << v->output();
      EXPECT_EQ(v->output().find("missing"), std::string::npos) << v->output();
      EXPECT_EQ(read_short("VSSTAT"), 0);
    }
  }
  // The table without 68: the tag is missing, and said so.
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, app.c_str(), "plant/ct/global.ct"), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "GLOBAL", 1, 0, GLOBAL_CT_RECORD_SIZE), CT_OK);
  const GlobalCtRecord clock{24, tag("SECTIME")};
  uint8_t rec[GLOBAL_CT_RECORD_SIZE];
  global_ct_encode(rec, &clock);
  ASSERT_EQ(ct_write_record(&ct, rec, 0), CT_OK);
  ASSERT_EQ(ct_close(&ct), CT_OK);
  kxt::Child* v = start_vs({"-I"});
  const kxt::ExitStatus st = v->wait();
  EXPECT_TRUE(st.exited && st.code == 1) << v->output();
  EXPECT_EQ(read_text("VSMSG"), "Global tag VALSCRIBEHISTMBX is missing or of the wrong type");
}

// A log table whose columns are not the logger's (its schema names them
// TNAME, LTIME, TVAL): the historian refuses the cursor. The logger says so
// once and tries again only when the clock has moved on 5 s, not at each
// pass: nine more values with the clock standing cost no request, the
// clock 5 s on costs one try. The same near the end of the clock's range,
// where the end of the wait lies beyond it, and there a clock set back
// behind the failure ends the wait. A second job (TG, after TO) logs the
// same tag into a good table: its row of a value committed means the
// logger's pass of that value is over.
TEST_F(Valscribe, RefusedCursorIsTriedAgainOnlyAsTheClockMovesOn) {
  kxt::write_file(root + "/schema/ODD.sql", "CREATE TABLE $TABLE (TNAME CHAR(12), LTIME DATE, TVAL FLOAT);\n");
  write_ct({{"Plant", "ODD", "TO", {{"L1", "", 0, 0, 1}}}, {"Plant", "LOGS", "TG", {{"L1", "", 0, 0, 1}}}});
  start_hist();
  write_long("SECTIME", kDay);
  kxt::Child* v = start_vs({"-I", "-L"});
  ASSERT_TRUE(running()) << v->output();
  struct Phase {
    int32_t first, last;  // the clock of the phase's first value, of its last
  };
  const Phase phases[] = {{kDay, kDay + 5}, {INT32_MAX - 2, kDay}};
  int32_t x = 0;
  int tries = 0;
  for (const Phase& ph : phases) {
    // The phase's first value tries again: the wait of the last try is over.
    write_long("SECTIME", ph.first);
    write_long("L1", ++x);
    ASSERT_TRUE(committed(x)) << read_text("VSMSG");
    EXPECT_GT(requests("DSQL"), tries) << ph.first;
    tries = requests("DSQL");
    for (int k = 0; k < 9; ++k) ASSERT_NO_FATAL_FAILURE(feed_long("L1", ++x));
    ASSERT_TRUE(committed(x)) << read_text("VSMSG");
    EXPECT_EQ(requests("DSQL"), tries) << ph.first;
    write_long("SECTIME", ph.last);
    write_long("L1", ++x);
    ASSERT_TRUE(committed(x)) << read_text("VSMSG");
    EXPECT_EQ(requests("DSQL"), ++tries) << ph.first;
  }
  stop_vs(v);
  stop_hist();
  const std::string refused = "Cannot open a cursor for LOG INTO TO (TAGNAME, LOGTIME, TAGVALUE) VALUES (?,?,?) (";
  const std::vector<std::string> texts = log_texts();
  std::string all;
  for (const std::string& t : texts) all += t + "\n";
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(refused, 0) == 0; }),
            1)
      << all;
  EXPECT_EQ(sql("SELECT TAGVALUE FROM TG").size(), static_cast<size_t>(x));
  // The rows of TO could not go anywhere: dropped at the end, and said so.
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Table TO: " + std::to_string(x) + " values dropped: the historian refuses the table's cursor"),
            texts.end())
      << all;
}

// A historian that refuses the rows: the failed block is reported and its
// rows counted as unconfirmed; the task goes on.
TEST_F(Valscribe, RefusedRowsAreReported) {
  write_ct({{"Plant", "LOGS", "TR", {{"A1", "", 0, 0, 1}}}});
  start_hist({"-e", "11:17"});
  write_long("SECTIME", kDay);
  kxt::Child* v = start_vs({"-I"});
  ASSERT_TRUE(running()) << v->output();
  write_short("A1", 9);
  ASSERT_TRUE(kxt::wait_until([&] { return read_text("VSMSG") == "Table TR: 1 rows not confirmed by the historian"; }))
      << read_text("VSMSG");
  EXPECT_EQ(read_short("VSSTAT"), 2);
  stop_vs(v);
  stop_hist();
}

// Tag records the task refuses (a unit beyond days, a message tag) are
// reported and skipped; with -L every report goes into the task log, from
// the start to the shut-down.
TEST_F(Valscribe, RefusedTagRecordsAndTheTaskLog) {
  write_ct({{"Plant", "LOGS", "TU", {{"A1", "", 2, 7, 0}, {"TXT", "", 0, 0, 1}, {"L1", "", 0, 0, 0}, {"D1", "", 0, 0, 1}}}});
  start_hist();
  write_long("SECTIME", kDay);
  kxt::Child* v = start_vs({"-I", "-L"});
  ASSERT_TRUE(running()) << v->output();
  write_short("D1", 1);
  ASSERT_TRUE(committed(1)) << read_text("VSMSG");
  // The historian's commit counter moves before its reply is on its way:
  // the logger stops once it has taken the reply.
  stop_both(v);
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"Data Point Logger starting", "Loading configuration ct/valscribe.ct",
                                             "Tag A1 of table TU has no valid log mode",
                                             "Tag TXT of table TU has no valid log mode",
                                             "Tag L1 of table TU has no valid log mode", "Data Point Logger running",
                                             "Data Point Logger running", "Data Point Logger running",
                                             "Data Point Logger shut down"}));
}

// SIGTERM and SIGINT end the task with exit 0 and release its slot.
TEST_F(Valscribe, SignalsEndTheTask) {
  write_ct({{"Plant", "LOGS", "TS", {{"D1", "", 0, 0, 1}}}});
  start_hist();
  for (int sig : {SIGTERM, SIGINT}) {
    write_short("VSSTAT", 9);  // running() then waits for this start's state
    kxt::Child* v = start_vs({"-I"});
    ASSERT_TRUE(running()) << v->output();
    v->kill(sig);
    kxt::ExitStatus st = v->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << sig << " " << st.signal << " " << v->output();
  }
  // The slot was released: the task registers again and ends by its flag.
  write_short("VSSTAT", 9);
  kxt::Child* v = start_vs({"-I"});
  ASSERT_TRUE(running()) << v->output();
  stop_vs(v);
  EXPECT_EQ(read_text("VSMSG"), "Data Point Logger shut down");
  stop_hist();
}

}  // namespace

namespace {


// The historian absent at start: the load asks it nothing; the first
// value's open waits the open time-out (30 ticks); the value is kept, and the
// message says so ("historian unreachable: 1 rows of TA kept"), and once
// the historian runs and the clock has passed the open time-out the kept
// value and the next one are logged. Meanwhile the status and message tags
// change as matching pairs.
TEST_F(Valscribe, HistorianAbsentAtStart) {
  write_ct({{"Plant", "LOGS", "TA", {{"A1", "", 0, 0, 1}}}});
  write_long("SECTIME", kDay);
  kxt::Child* v = start_vs({"-I", "-W5", "-L"});
  ASSERT_TRUE(tick_until([&] { return status_pair() == Pair{1, "Data Point Logger running"}; })) << read_text("VSMSG");
  write_short("A1", 5);
  const std::string away = "historian unreachable: 1 rows of TA kept";
  ASSERT_TRUE(tick_until([&] { return status_pair() == Pair{2, away}; })) << read_text("VSMSG");
  start_hist();
  write_long("SECTIME", kDay + 30);
  write_short("A1", 6);
  // The kept 5 and the new 6 may go in one commit or in two: wait for both
  // rows, not for the first commit.
  ASSERT_TRUE(committed(2)) << read_text("VSMSG");
  EXPECT_EQ(status_pair(), (Pair{1, "Data Point Logger running"}));
  stop_vs(v);
  EXPECT_EQ(status_pair(), (Pair{0, "Data Point Logger shut down"}));
  stop_hist();
  // The value logged while the historian was away was kept and sent first.
  EXPECT_EQ(sql("SELECT TAGNAME, TAGVALUE FROM TA"), (std::vector<std::string>{"A1|5.00000", "A1|6.00000"}));
  const std::vector<std::string> texts = log_texts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Data Point Logger starting");
  EXPECT_EQ(texts[1], "Loading configuration ct/valscribe.ct");
  EXPECT_NE(std::find(texts.begin(), texts.end(), away), texts.end());
  EXPECT_EQ(counted("TA", "values dropped"), 0);
}

// No historian yet: the load asks it nothing, so the logger runs at once,
// and a logged tag's changes from then on are read and kept while the
// first block waits for the historian's answer (no tick comes, so no
// time-out ends that wait), each value once. Beyond the backlog bound
// (-B) the oldest go, counted as dropped. Once the historian starts, the
// kept values are stored, in order.
TEST_F(Valscribe, ValuesBeforeTheHistoriansFirstAnswerAreKeptOrCounted) {
  const struct {
    const char* bound;
    int values, dropped;
  } cases[] = {{"-B100", 6, 0}, {"-B3", 6, 3}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    const std::string table = "TN" + std::to_string(round++);
    write_ct({{"Plant", "LOGS", table, {{"L1", "", 0, 0, 1}}}});
    write_long("SECTIME", kDay);
    write_long("COMMITS", 0);
    write_short("VSSTAT", 9);  // running() then waits for this start's state
    kxt::Child* v = start_vs({"-I", "-R1", c.bound, "-L"});
    ASSERT_TRUE(running()) << read_text("VSMSG") << v->output();
    for (int x = 1; x <= c.values; ++x) ASSERT_NO_FATAL_FAILURE(feed_long("L1", x));
    start_hist();
    ASSERT_TRUE(committed(c.values - c.dropped)) << read_long("COMMITS") << " " << read_text("VSMSG");
    stop_both(v);
    std::vector<std::string> want;
    for (int x = c.dropped + 1; x <= c.values; ++x) want.push_back("L1|" + std::to_string(x) + ".00000");
    EXPECT_EQ(sql("SELECT TAGNAME, TAGVALUE FROM " + table), want);
    EXPECT_EQ(counted(table, "values dropped"), c.dropped);
  }
}

// Whether the process is in a pause (nanosleep): a pause reads no tag.
bool pausing(pid_t pid) {
  const std::string call = kxt::read_file("/proc/" + std::to_string(pid) + "/syscall");
  if (call.empty() || !isdigit(static_cast<unsigned char>(call[0]))) return false;
  const long nr = std::stol(call);
  return nr == SYS_nanosleep || nr == SYS_clock_nanosleep;
}

// The start with its initial logging and no historian yet: from the value
// it logs first on, the logger reads its tags through every wait of its
// start. Until its first block's open lies in the historian's mailbox it
// is never seen in a pause (which would read no tag: values written then
// would overwrite each other unread); each later change is read while the
// open waits, and once the historian starts every value is stored, once.
TEST_F(Valscribe, ReadsItsTagsFromItsFirstValueOn) {
  write_ct({{"Plant", "LOGS", "TS", {{"L1", "", 0, 0, 1}}}});
  write_long("SECTIME", kDay);
  write_long("L1", 1);
  kxt::Child* v = start_vs({"-R1", "-L"});
  ASSERT_TRUE(read_by_logger("L1")) << read_text("VSMSG") << v->output();
  bool paused = false;
  uint32_t mbx = tag("HISTMBX");
  ASSERT_TRUE(kxt::wait_until([&] {
    paused = paused || pausing(v->pid());
    uint32_t n = 0;
    return kx_count_mbx(me, mbx, &n) == 0 && n > 0;
  })) << read_text("VSMSG");
  EXPECT_FALSE(paused) << "a pause after the first value, before the historian was asked";
  for (int32_t x = 2; x <= 3; ++x) ASSERT_NO_FATAL_FAILURE(feed_long("L1", x));
  start_hist();
  ASSERT_TRUE(committed(3)) << read_long("COMMITS") << " " << read_text("VSMSG");
  stop_both(v);
  EXPECT_EQ(sql("SELECT TAGNAME, TAGVALUE FROM TS"), (std::vector<std::string>{"L1|1.00000", "L1|2.00000", "L1|3.00000"}));
  EXPECT_EQ(counted("TS", "values dropped"), 0);
}

// histsrv killed after storing the tenth commit, before its reply: the
// logger finds the historian dead at its next tick, counts the row as
// unconfirmed (it may be stored: it is not sent again) and lets the
// connections go; values meanwhile are kept in order, and once a historian
// runs in its slot again they are sent, without a reload. Every value is
// in the table exactly once, and the report of the unconfirmed row stands
// in the message tag while logging goes on.
TEST_F(Valscribe, HistorianKilledAndRestarted) {
  std::vector<TagRec> tags;
  for (int i = 0; i < 20; ++i) tags.push_back({"NV[" + std::to_string(i) + "]", "", 0, 0, 1});
  write_ct({{"Plant", "LOGS", "TK", tags}});
  start_hist({"-x", "10"});
  write_long("SECTIME", kDay);
  kxt::Child* v = start_vs({"-I", "-W5", "-L"});
  ASSERT_TRUE(running()) << v->output();
  // Every value has a tag of its own, so none is lost to a later change.
  for (int i = 0; i < 10; ++i) write_long("NV[" + std::to_string(i) + "]", i + 1);
  kxt::ExitStatus st = hist->wait();
  EXPECT_TRUE(!st.exited && st.signal == SIGKILL) << hist->output();
  ASSERT_TRUE(tick_until([&] { return status_pair() == Pair{2, "Table TK: 1 rows not confirmed by the historian"}; }))
      << read_text("VSMSG");
  for (int i = 10; i < 15; ++i) write_long("NV[" + std::to_string(i) + "]", i + 1);
  write_long("COMMITS", 0);
  start_hist();
  write_long("SECTIME", kDay + 30);
  for (int i = 15; i < 20; ++i) write_long("NV[" + std::to_string(i) + "]", i + 1);
  // Values 11..20, kept while the historian was away or logged after, are
  // stored by the new historian.
  ASSERT_TRUE(kxt::wait_until([&] { return read_long("COMMITS") == 10; }))
      << read_long("COMMITS") << " " << read_text("VSMSG");
  EXPECT_EQ(status_pair(), (Pair{2, "Table TK: 1 rows not confirmed by the historian"}));
  stop_both(v);
  std::map<int, int> seen;
  for (const std::string& row : sql("SELECT TAGVALUE FROM TK")) ++seen[std::stoi(row)];
  for (int n = 1; n <= 20; ++n) EXPECT_EQ(seen[n], 1) << n;
  EXPECT_EQ(counted("TK", "rows not confirmed"), 1);
  EXPECT_EQ(counted("TK", "values dropped"), 0);
}

// A catch-up block of three rows (kept while no historian ran) whose EXEC
// the historian answers with one row refused (1234567 does not fit
// DEC(6,0)) before it dies, the COMMIT not taken: the block went into its
// table, so it is never sent again. The refused value is named as refused,
// the two others counted as not confirmed; the values after it go to the
// historian started again, each stored once, and no value is stored twice.
TEST_F(Valscribe, APartlyRefusedBlockIsNeverSentAgain) {
  kxt::write_file(root + "/schema/DEC6.sql",
                  "CREATE TABLE $TABLE (TAGNAME CHAR(12), LOGTIME DATE, TAGVALUE DEC(6,0));\n");
  std::vector<TagRec> tags;
  for (int i = 0; i < 6; ++i) tags.push_back({"NV[" + std::to_string(i) + "]", "", 0, 0, 1});
  write_ct({{"Plant", "DEC6", "TP", tags}});
  write_long("SECTIME", kDay);
  kxt::Child* v = start_vs({"-I", "-W5", "-L"});
  ASSERT_TRUE(tick_until([&] { return status_pair() == Pair{1, "Data Point Logger running"}; })) << read_text("VSMSG");
  const int32_t values[3] = {11, 1234567, 13};
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(feed_long("NV[" + std::to_string(i) + "]", values[i]));
    const std::string kept = "historian unreachable: " + std::to_string(i + 1) + " rows of TP kept";
    ASSERT_TRUE(tick_until([&] { return read_text("VSMSG") == kept; })) << read_text("VSMSG");
  }
  start_hist({"-k", "1"});
  write_long("SECTIME", kDay + 30);
  const kxt::ExitStatus killed = hist->wait();
  EXPECT_TRUE(!killed.exited && killed.signal == SIGKILL) << hist->output();
  const Pair unconfirmed{2, "Table TP: 2 rows not confirmed by the historian"};
  ASSERT_TRUE(tick_until([&] { return status_pair() == unconfirmed; })) << read_text("VSMSG");
  write_long("COMMITS", 0);
  start_hist();
  write_long("SECTIME", kDay + 60);
  for (int i = 3; i < 6; ++i) ASSERT_NO_FATAL_FAILURE(feed_long("NV[" + std::to_string(i) + "]", 21 + i));
  ASSERT_TRUE(committed(3)) << read_long("COMMITS") << " " << read_text("VSMSG");
  stop_vs(v);
  stop_hist();
  std::map<int, int> seen;
  for (const std::string& row : sql("SELECT TAGVALUE FROM TP")) ++seen[std::stoi(row)];
  EXPECT_LE(seen[11], 1);
  EXPECT_LE(seen[13], 1);
  EXPECT_EQ(seen[1234567], 0);
  for (int x = 24; x <= 26; ++x) EXPECT_EQ(seen[x], 1) << x;
  EXPECT_EQ(counted("TP", "rows not confirmed"), 2);
  const std::vector<std::string> texts = log_texts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) {
                            return t.rfind("Table TP: value 1234567 of tag NV[1] not stored: ", 0) == 0;
                          }),
            1);
}

// All 8 of the historian's slots for bodies in parts are held by live
// clients (each between the two parts of its body, within -w) while the
// logger sends a block of 1200 rows, which goes in parts: the historian
// does not take it and says so, and the logger keeps the rows. Once a
// slot frees (a holder ends) and the clock moves on, the block goes
// again: every value stored once, none counted as lost.
TEST_F(Valscribe, ABlockTheHistorianDidNotTakeIsSentAgain) {
  kxt::write_file(root + "/schema/WIDE.sql",
                  "CREATE TABLE $TABLE (TAGNAME CHAR(40), LOGTIME DATE, TAGVALUE FLOAT);\n");
  constexpr int kTags = 1200;
  std::vector<TagRec> tags;
  for (int i = 0; i < kTags; ++i) tags.push_back({"BLOCK_IN_PARTS_LONG_TAG_NAMES_[" + std::to_string(i) + "]", "", 0, 0, 1});
  write_ct({{"Plant", "WIDE", "TW", tags}});
  start_hist({"-w", "3600000"});
  const uint32_t hist_mbx = tag("HISTMBX");
  std::vector<std::unique_ptr<kxt::Child>> holders;
  for (int k = 0; k < 8; ++k) {
    holders.push_back(std::make_unique<kxt::Child>(std::vector<std::string>{
        KX_HELPER_HSR_PARTIAL_CLIENT, "HOLD" + std::to_string(k), std::to_string(hist_mbx),
        std::to_string(tag("HIST2MBX")), std::to_string((300u + k) << 16), "hold"}));
    ASSERT_TRUE(holders.back()->wait_line("sent")) << holders.back()->output();
  }
  // Every first part is taken (held) before the logger starts.
  ASSERT_TRUE(kxt::wait_until([&] {
    uint32_t n = 1;
    return kx_count_mbx(me, hist_mbx, &n) == 0 && n == 0;
  }));
  write_long("SECTIME", kDay);
  // Without -I every tag logs its value at the start: one block of 1200.
  kxt::Child* v = start_vs({"-R1200", "-W5", "-L"});
  ASSERT_TRUE(kxt::wait_until([&] { return kxt::read_file(journal).find(" result 29\n") != std::string::npos; }))
      << read_text("VSMSG");
  EXPECT_EQ(read_long("COMMITS"), 0);
  holders[3]->kill(SIGTERM);
  EXPECT_TRUE(holders[3]->wait().exited);
  write_long("SECTIME", kDay + 1);
  ASSERT_TRUE(committed(kTags)) << read_long("COMMITS") << " " << read_text("VSMSG");
  stop_both(v);
  std::map<std::string, int> seen;
  for (const std::string& row : sql("SELECT TAGNAME FROM TW")) ++seen[row];
  EXPECT_EQ(seen.size(), static_cast<size_t>(kTags));
  for (const auto& [name, n] : seen) EXPECT_EQ(n, 1) << name;
  EXPECT_EQ(counted("TW", "rows not confirmed"), 0);
  EXPECT_EQ(counted("TW", "values dropped"), 0);
  for (auto& h : holders) h->kill(SIGTERM);
}

// A historian whose mailbox holds 40 KB, less than one part of a block in
// parts: the logger sizes its EXEC messages to the mailbox, so the block of
// 1200 rows (some 80 KB) goes in several messages, still one commit, and
// every value is stored once.
TEST_F(Valscribe, AMailboxSmallerThanAPartTakesTheBlockInSmallerMessages) {
  kxt::write_file(root + "/schema/WIDE.sql",
                  "CREATE TABLE $TABLE (TAGNAME CHAR(40), LOGTIME DATE, TAGVALUE FLOAT);\n");
  constexpr int kTags = 1200;
  std::vector<TagRec> tags;
  for (int i = 0; i < kTags; ++i) tags.push_back({"BLOCK_IN_PARTS_LONG_TAG_NAMES_[" + std::to_string(i) + "]", "", 0, 0, 1});
  write_ct({{"Plant", "WIDE", "TM", tags}});
  uint32_t hist_mbx = tag("HISTMBX");
  uint16_t kb = 40;
  ASSERT_EQ(kx_limit_mbx(me, 1, &hist_mbx, 1, &kb), 0);
  start_hist();
  write_long("SECTIME", kDay);
  // Without -I every tag logs its value at the start: one block of 1200.
  kxt::Child* v = start_vs({"-R1200", "-W5", "-L"});
  ASSERT_TRUE(committed(kTags)) << read_long("COMMITS") << " " << read_text("VSMSG");
  stop_both(v);
  std::map<std::string, int> seen;
  for (const std::string& row : sql("SELECT TAGNAME FROM TM")) ++seen[row];
  EXPECT_EQ(seen.size(), static_cast<size_t>(kTags));
  for (const auto& [name, n] : seen) EXPECT_EQ(n, 1) << name;
  // Each EXEC message fit the mailbox whole, with the mailbox's 30 bytes.
  EXPECT_GE(requests("EXEC"), 2);
  EXPECT_EQ(requests("COMM"), 1);
  std::istringstream in(kxt::read_file(journal));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("req EXEC ", 0) != 0) continue;
    const size_t at = line.find(" bytes ");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_LE(std::stol(line.substr(at + 7)) + 30, 40 * 1024) << line;
  }
  EXPECT_EQ(read_text("VSMSG"), "Data Point Logger shut down");
}

// A historian that answers every EXEC "not taken": the logger keeps the
// rows (-B20) and says so while it happens, then tells the rows the bound
// drops as they go, and at each stop path (its termination flag, SIGTERM,
// SIGINT, SIGHUP) counts every value it read and did not store, once,
// named as not taken: read = stored + counted.
TEST_F(Valscribe, BlocksNotTakenAreCountedOnEveryStopPath) {
  start_hist({"-e", "EXEC:29"});
  write_long("SECTIME", kDay);
  const struct {
    const char* what;
    int sig;  // 0: the termination flag
  } paths[] = {{"termination flag", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  constexpr int kValues = 40;
  int round = 0;
  for (const auto& path : paths) {
    SCOPED_TRACE(path.what);
    const std::string table = "TN" + std::to_string(round++);
    write_ct({{"Plant", "LOGS", table, {{"L1", "", 0, 0, 1}}}});
    write_short("VSSTAT", 9);
    kxt::Child* v = start_vs({"-I", "-W5", "-R1", "-B20"});
    ASSERT_TRUE(running()) << v->output();
    for (int x = 1; x <= 5; ++x) ASSERT_NO_FATAL_FAILURE(feed_long("L1", round * 1000 + x));
    // Kept, and said so while it lasts.
    const Pair kept{2, "historian did not take the block: 5 rows of " + table + " kept"};
    ASSERT_TRUE(kxt::wait_until([&] { return status_pair() == kept; })) << read_text("VSMSG");
    for (int x = 6; x <= kValues; ++x) ASSERT_NO_FATAL_FAILURE(feed_long("L1", round * 1000 + x));
    // The bound's drops are told as they happen, not only at the end.
    const Pair dropped{2, "Table " + table + ": 20 values dropped: the historian did not take their blocks"};
    ASSERT_TRUE(kxt::wait_until([&] { return status_pair() == dropped; })) << read_text("VSMSG");
    if (path.sig == 0)
      ASSERT_EQ(kx_set_term_flag(me, "VALSCRIBE"), 0);
    else
      v->kill(path.sig);
    const kxt::ExitStatus st = v->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << st.signal << " " << v->output();
    const std::string last = "Data Point Logger shut down, 40 values not confirmed stored: not taken";
    EXPECT_EQ(status_pair(), (Pair{0, last}));
    EXPECT_NE(v->output().find("VALSCRIBE: " + last + "\n"), std::string::npos) << v->output();
    EXPECT_TRUE(sql("SELECT TAGVALUE FROM " + table).empty());
  }
  stop_hist();
}

// The end's count of a run: the values not confirmed stored that the
// logger's last line gives, and those of them counted as unanswered (a
// block whose historian may have stored it before it died or stopped).
// Every reason is one of the logger's words.
struct EndCount {
  long all = 0, unanswered = 0;
  std::vector<std::string> reasons;
};

EndCount end_count(const std::string& output) {
  EndCount c;
  const std::string head = "VALSCRIBE: Data Point Logger shut down, ";
  const size_t at = output.find(head);
  if (at == std::string::npos) return c;
  std::string line = output.substr(at + head.size());
  line = line.substr(0, line.find('\n'));
  c.all = std::stol(line);
  const std::string mid = " values not confirmed stored: ";
  std::string rest = line.substr(line.find(mid) + mid.size());
  for (size_t from = 0; from <= rest.size();) {
    size_t to = rest.find(", ", from);
    if (to == std::string::npos) to = rest.size();
    std::string item = rest.substr(from, to - from);
    long n = c.all;
    if (!item.empty() && isdigit(static_cast<unsigned char>(item[0]))) {
      n = std::stol(item);
      item = item.substr(item.find(' ') + 1);
    }
    c.reasons.push_back(item);
    if (item == "unanswered") c.unanswered = n;
    from = to + 2;
  }
  return c;
}

// The loop of a block's life: 1200 values read in one pass and sent as one
// block in parts (two parts, EXEC, COMMIT), the historian killed, stopped
// past the reply time-out, or answering "not taken" from its Nth step on
// (the shared fault injector at the historian's named points: each part,
// EXEC and COMMIT taken, and each answer, those of the logger's start
// too); once the logger has met the fault, 1200 more values, beyond the
// bound of rows kept (-B1200); then one of the stop paths in turn (the
// termination flag, SIGTERM, SIGINT, SIGHUP). Each time every value read
// is stored once or counted with a named reason: the values missing from the table are at most the
// count, which exceeds them only by values counted as unanswered (a block
// its historian stored before it died or stopped, never sent again). L: 13
// steps of the first block's life for kill and stop, 4 taken steps for
// not taken.
TEST_F(Valscribe, EveryStepOfABlocksLifeFaultedThenEachStopPathCountsEveryValue) {
  kxt::write_file(root + "/schema/WIDE.sql",
                  "CREATE TABLE $TABLE (TAGNAME CHAR(40), LOGTIME DATE, TAGVALUE FLOAT);\n");
  constexpr int kTags = 1200;
  std::vector<TagRec> tags;
  std::vector<uint32_t> ids;
  for (int i = 0; i < kTags; ++i) {
    tags.push_back({"BLOCK_IN_PARTS_LONG_TAG_NAMES_[" + std::to_string(i) + "]", "", 0, 0, 1});
    ids.push_back(tag(tags.back().name));
  }
  const std::vector<std::string> words = {"stopped first", "stopped unanswered", "historian away", "unanswered", "table refused",
                                          "refused by the historian", "not taken"};
  int round = 0;
  // One run: the fault plan (at 0: counting only), the stop path; the
  // historian's steps counted (the log as it stands before the second set
  // of values).
  auto run = [&](kxt::FaultPlan plan, int stop) -> kxt::FaultLog {
    const std::string table = "TF" + std::to_string(round++);
    SCOPED_TRACE(table + " " + plan.action + " at " + std::to_string(plan.at) + " stop " + std::to_string(stop));
    plan.log = tmp.file(table + ".log");
    write_ct({{"Plant", "WIDE", table, tags}});
    write_long("COMMITS", 0);
    write_short("VSSTAT", 9);
    start_hist({}, plan.action == "stop" ? kxt::Session::kOwn : kxt::Session::kTest, kxt::fault_env(plan));
    kxt::Child* h = hist;
    // The clock has its value before the logger starts, as a plant's clock
    // task gives it: the rows go with it, none held for the clock.
    write_long("SECTIME", kDay);
    kxt::Child* v = start_vs({"-I", "-W5", "-R1200", "-B1200"});
    // Started: a historian stopped or killed at the start's requests costs
    // their time-outs, counted in ticks.
    EXPECT_TRUE(tick_until([&] { return status_pair() == Pair{1, "Data Point Logger running"}; })) << v->output();
    // A set of values, one for each tag, within the FLOAT column's range.
    auto feed = [&](int32_t base) {
      std::vector<int32_t> values(kTags);
      for (int i = 0; i < kTags; ++i) values[i] = base + i;
      EXPECT_EQ(kx_write(me, ids.data(), kTags, values.data()), 0);
      EXPECT_TRUE(read_by_logger(tags.front().name) && read_by_logger(tags.back().name));
    };
    feed(round);
    kxt::FaultLog steps;
    if (plan.at == 0) {
      // The steps of the run before its stop: the block stored and its
      // answer taken, the historian waiting in its empty mailbox.
      EXPECT_TRUE(committed(kTags)) << read_text("VSMSG");
      const int hist_tid = kx_name_to_id(me, "histsrv");
      uint32_t mbx = tag("HISTMBX"), reply = tag("VSREPLY");
      EXPECT_TRUE(kxt::wait_until([&] {
        kproc p{};
        uint32_t n = 1, r = 1;
        return kx_get_proc(hist_tid, &p) == 0 && p.qclass >= 2 && kx_count_mbx(me, mbx, &n) == 0 && n == 0 &&
               kx_count_mbx(me, reply, &r) == 0 && r == 0;
      }));
      steps = kxt::read_fault_log(plan.log);
      feed(round + 2000);
      EXPECT_TRUE(committed(2 * kTags)) << read_text("VSMSG");
    } else {
      EXPECT_TRUE(kxt::wait_until([&] { return kxt::read_fault_log(plan.log).faults > 0; }));
      // The logger meets the fault: its message says what it keeps or
      // lost, once the time-outs have run. A second set of values comes
      // then, beyond the bound of the rows kept (-B1200).
      EXPECT_TRUE(tick_until([&] { return status_pair().first == 2; })) << read_text("VSMSG");
      feed(round + 2000);
    }
    switch (stop) {
      case 0: EXPECT_EQ(kx_set_term_flag(me, "VALSCRIBE"), 0); break;
      case 1: v->kill(SIGTERM); break;
      case 2: v->kill(SIGINT); break;
      default: v->kill(SIGHUP); break;
    }
    const kxt::ExitStatus st = v->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << st.signal << " " << v->output();
    h->kill(SIGKILL);
    h->wait();
    // The rows stored (none when the historian died before it made the
    // table).
    std::map<std::string, int> seen;
    kxt::write_file(tmp.file("q.sql"), "SELECT TAGNAME, TAGVALUE FROM " + table + ";\n");
    kxt::Child q({KX_HELPER_SQLRUN, root + "/plant", tmp.file("q.sql")});
    const kxt::ExitStatus qs = q.wait();
    std::istringstream rows(q.output());
    for (std::string row; std::getline(rows, row);) ++seen[row];
    if (!qs.exited || qs.code != 0) seen.clear();
    for (const auto& [row, n] : seen) EXPECT_EQ(n, 1) << row;
    const EndCount c = end_count(v->output());
    const long missing = 2 * kTags - static_cast<long>(seen.size());
    EXPECT_LE(missing, c.all) << v->output();
    EXPECT_LE(c.all, missing + c.unanswered) << v->output();
    for (const std::string& r : c.reasons)
      EXPECT_NE(std::find(words.begin(), words.end(), r), words.end()) << r;
    if (plan.at == 0) {
      EXPECT_EQ(c.all, 0) << v->output();
    }
    return steps;
  };
  const struct {
    const char* action;
    const char* points;
  } faults[] = {{"kill", "histsrv."}, {"stop", "histsrv."}, {"fail", "histsrv.take."}};
  int path = 0;
  for (const auto& f : faults) {
    kxt::FaultPlan plan;
    plan.calls = "point";
    plan.path = f.points;
    plan.action = f.action;
    plan.times = plan.action == "fail" ? 0 : 1;
    const kxt::FaultLog steps = run(plan, path++ % 4);
    EXPECT_GE(steps.calls, 4) << f.action;
    // Every step in the release tree, one for each named point's call site
    // in the sanitizer tree.
    for (const long n : kxt::loop_points(steps, 1, 1, 0, true)) {
      plan.at = n;
      run(plan, path++ % 4);
      if (HasFailure()) return;
    }
  }
}

// A logger that does not run (stopped with SIGSTOP) when its domain stops:
// its termination flag goes unanswered, the values changed meanwhile are
// never read, and the manager ends it by force (SIGTERM, then SIGCONT, as
// rtm_force_end does). Its last words say that it did not answer the stop,
// never a plain "shut down" as if nothing had been missed.
TEST_F(Valscribe, StoppedWhenItsDomainStopsItSaysItDidNotAnswer) {
  write_ct({{"Plant", "LOGS", "TC", {{"L1", "", 0, 0, 1}}}});
  write_long("SECTIME", kDay);
  children.push_back(std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_VALSCRIBE, "-I"},
                                                  std::vector<std::string>{}, kxt::Session::kOwn));
  kxt::Child* v = children.back().get();
  ASSERT_TRUE(running()) << v->output();
  ASSERT_EQ(kill(v->pid(), SIGSTOP), 0);
  ASSERT_TRUE(kxt::wait_until([&] { return kxt::proc_state(v->pid()) == 'T'; }));
  write_long("L1", 1);
  write_long("L1", 2);
  ASSERT_EQ(kx_set_term_flag(me, "VALSCRIBE"), 0);
  ASSERT_EQ(kill(v->pid(), SIGTERM), 0);
  ASSERT_EQ(kill(v->pid(), SIGCONT), 0);
  const kxt::ExitStatus st = v->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << st.signal << " " << v->output();
  EXPECT_EQ(read_text("VSMSG"), "Data Point Logger shut down; it did not answer the stop");
  EXPECT_NE(v->output().find("VALSCRIBE: Data Point Logger shut down; it did not answer the stop (it did not run "
                             "when its domain stopped): values changed while it did not run were never read"),
            std::string::npos)
      << v->output();
}

// A historian killed once it has answered a block's EXEC, before it takes
// the COMMIT: it ran the block, so the row may stand in its table. The row
// is told and counted once as not confirmed and never sent again; the
// values after it go to the historian started again, each once.
TEST_F(Valscribe, HistorianKilledBetweenExecAndCommitStoresNoRowTwice) {
  write_ct({{"Plant", "LOGS", "TC", {{"L1", "", 0, 0, 1}}}});
  start_hist({"-k", "1"});
  write_long("SECTIME", kDay);
  kxt::Child* v = start_vs({"-I", "-W5", "-L"});
  ASSERT_TRUE(running()) << v->output();
  ASSERT_NO_FATAL_FAILURE(feed_long("L1", 1));
  const kxt::ExitStatus killed = hist->wait();
  EXPECT_TRUE(!killed.exited && killed.signal == SIGKILL) << hist->output();
  const Pair unconfirmed{2, "Table TC: 1 rows not confirmed by the historian"};
  ASSERT_TRUE(tick_until([&] { return status_pair() == unconfirmed; })) << read_text("VSMSG");
  write_long("COMMITS", 0);
  start_hist();
  write_long("SECTIME", kDay + 30);
  for (int32_t x = 2; x <= 4; ++x) ASSERT_NO_FATAL_FAILURE(feed_long("L1", x));
  ASSERT_TRUE(committed(3)) << read_long("COMMITS") << " " << read_text("VSMSG");
  stop_vs(v);
  stop_hist();
  std::map<int, int> seen;
  for (const std::string& row : sql("SELECT TAGVALUE FROM TC")) ++seen[std::stoi(row)];
  EXPECT_LE(seen[1], 1);
  for (int n = 2; n <= 4; ++n) EXPECT_EQ(seen[n], 1) << n;
  EXPECT_EQ(counted("TC", "rows not confirmed"), 1);
  EXPECT_EQ(status_pair(), (Pair{0, "Data Point Logger shut down, 1 values not confirmed stored: unanswered"}));
}

// Rows held in a block that is not yet full when the historian is killed
// and started again: they go to the new historian, at the latest when the
// logger stops, with the rows logged after the restart, each once.
TEST_F(Valscribe, HeldRowsOutliveAHistorianRestart) {
  write_ct({{"Plant", "LOGS", "TH", {{"L1", "", 0, 0, 1}}}});
  start_hist();
  write_long("SECTIME", kDay);
  kxt::Child* v = start_vs({"-I", "-W5", "-L", "-R50"});
  ASSERT_TRUE(running()) << v->output();
  ASSERT_NO_FATAL_FAILURE(feed_long("L1", 5));
  // Killed once it waits in its empty mailbox with the logger's cursor
  // prepared: the row is held in the logger's block, not in a request.
  ASSERT_TRUE(kxt::wait_until([&] { return replies("PREP") == 1; })) << read_text("VSMSG");
  kill(hold_task("histsrv", "HISTMBX"), SIGKILL);
  kxt::ExitStatus st = hist->wait();
  EXPECT_TRUE(!st.exited && st.signal == SIGKILL) << hist->output();
  start_hist();
  for (int32_t x = 6; x <= 8; ++x) ASSERT_NO_FATAL_FAILURE(feed_long("L1", x));
  write_long("SECTIME", kDay + 1);
  stop_vs(v);
  stop_hist();
  EXPECT_EQ(sql("SELECT TAGVALUE FROM TH"),
            (std::vector<std::string>{"5.00000", "6.00000", "7.00000", "8.00000"}));
  std::string all;
  for (const std::string& t : log_texts()) all += t + "\n";
  for (const char* loss : {"not confirmed", "not stored", "dropped", "unconfirmed"})
    EXPECT_EQ(all.find(loss), std::string::npos) << all;
}

// An outage longer than the backlog: the historian stopped, seven values
// come and three are kept (the newest); the four oldest are counted as
// dropped. When the historian is back the kept rows go out with their
// original LOGTIME on the next tick of the clock, and the dropped count
// stands in the task log and the message tag ("running" does not hide it).
TEST_F(Valscribe, OutageLongerThanTheBacklogDropsTheOldestAndSaysSo) {
  std::vector<TagRec> tags;
  for (int i = 0; i < 10; ++i) tags.push_back({"NV[" + std::to_string(i) + "]", "", 0, 0, 1});
  write_ct({{"Plant", "LOGS", "TB", tags}});
  start_hist();
  write_long("SECTIME", kDay);
  kxt::Child* v = start_vs({"-I", "-W5", "-L", "-B3"});
  ASSERT_TRUE(running()) << v->output();
  write_long("NV[0]", 1);
  ASSERT_TRUE(committed(1));
  stop_hist();
  // Seven values in one write: the first finds the historian gone, all
  // seven are handled in the same pass.
  uint32_t ids[7];
  int32_t values[7];
  for (int i = 0; i < 7; ++i) {
    ids[i] = tag("NV[" + std::to_string(i + 1) + "]");
    values[i] = i + 2;
  }
  ASSERT_EQ(kx_write(me, ids, 7, values), 0);
  // The first value finds the historian gone; the seven are kept (three of
  // them, the bound), and the message tells the four dropped while the
  // outage lasts, not only once the historian is back.
  const std::string dropped = "Table TB: 4 values dropped while the historian was unreachable";
  ASSERT_TRUE(kxt::wait_until([&] { return status_pair() == Pair{2, dropped}; })) << read_text("VSMSG");
  EXPECT_EQ(counted("TB", "values dropped"), 0);  // the task log tells them once storing resumes
  write_long("COMMITS", 0);
  start_hist();
  write_long("SECTIME", kDay + 2);
  ASSERT_TRUE(kxt::wait_until([&] { return read_long("COMMITS") == 3; })) << read_text("VSMSG");
  EXPECT_EQ(status_pair(), (Pair{2, dropped}));
  write_long("NV[8]", 9);
  ASSERT_TRUE(committed(4));
  EXPECT_EQ(status_pair(), (Pair{2, dropped}));
  stop_vs(v);
  stop_hist();
  // Rows in order, each with the clock of its logging: the kept rows were
  // sent at the clock's second tick and still carry the first.
  EXPECT_EQ(sql("SELECT TAGVALUE, LOGTIME FROM TB"),
            (std::vector<std::string>{"1.00000|20231022000000", "6.00000|20231022000000", "7.00000|20231022000000",
                                      "8.00000|20231022000000", "9.00000|20231022000002"}));
  EXPECT_EQ(counted("TB", "values dropped"), 4);
}

// An outage that begins with a block in flight: the historian takes the
// block's EXEC (it never acts on it) and is killed before answering, then
// seven values come while it is away, with a backlog of three. The block's
// row is told as not confirmed, the four oldest of the seven as dropped,
// each in its report; the end's last message (and the logger's output)
// counts all five with their reasons, so that the rows stored and the
// values counted add up to the values logged, whichever report the
// message tag held last.
TEST_F(Valscribe, OutageWithABlockInFlightCountsEveryValueItCosts) {
  std::vector<TagRec> tags;
  for (int i = 0; i < 10; ++i) tags.push_back({"NV[" + std::to_string(i) + "]", "", 0, 0, 1});
  write_ct({{"Plant", "LOGS", "TB", tags}});
  start_hist({"-q", "EXEC"});
  write_long("SECTIME", kDay);
  kxt::Child* v = start_vs({"-I", "-W5", "-L", "-B3"});
  ASSERT_TRUE(running()) << v->output();
  write_long("NV[0]", 1);
  ASSERT_TRUE(kxt::wait_until([&] { return requests("EXEC") == 1; })) << read_text("VSMSG");
  hist->kill(SIGKILL);
  const kxt::ExitStatus killed = hist->wait();
  EXPECT_TRUE(!killed.exited && killed.signal == SIGKILL) << hist->output();
  const std::string unconfirmed = "Table TB: 1 rows not confirmed by the historian";
  ASSERT_TRUE(tick_until([&] { return status_pair() == Pair{2, unconfirmed}; })) << read_text("VSMSG");
  for (int i = 1; i <= 7; ++i) ASSERT_NO_FATAL_FAILURE(feed_long("NV[" + std::to_string(i) + "]", i + 1));
  write_long("COMMITS", 0);
  start_hist();
  write_long("SECTIME", kDay + 30);
  ASSERT_TRUE(committed(3)) << read_text("VSMSG");
  ASSERT_TRUE(kxt::wait_until([&] { return read_text("VSMSG") == "Table TB: 4 values dropped while the historian was unreachable"; }))
      << read_text("VSMSG");
  stop_vs(v);
  stop_hist();
  EXPECT_EQ(sql("SELECT TAGVALUE FROM TB"), (std::vector<std::string>{"6.00000", "7.00000", "8.00000"}));
  EXPECT_EQ(counted("TB", "rows not confirmed by the historian"), 1);
  EXPECT_EQ(counted("TB", "values dropped"), 4);
  // The message tag keeps the count, the task log and the output each
  // reason's count too.
  const std::string head = "Data Point Logger shut down, 5 values not confirmed stored: ";
  EXPECT_EQ(status_pair(), (Pair{0, head + "several reasons"}));
  const std::string last = head + "4 historian away, 1 unanswered";
  EXPECT_EQ(log_texts().back(), last);
  // The outage began with no row kept (the block in flight was counted):
  // it is told with its first kept row, never as "0 rows kept".
  const std::vector<std::string> texts = log_texts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.rfind("historian unreachable: 0 rows", 0) == 0; }),
            0);
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.rfind("historian unreachable: ", 0) == 0; }),
            1);
  EXPECT_NE(v->output().find("VALSCRIBE: " + last + "\n"), std::string::npos) << v->output();
}

// A historian that does not answer EXEC: the block's reply time-out gives
// HSTIMEDOUT (-10) and the unconfirmed row; after the open time-out the
// next value opens and prepares again and waits for its EXEC. Termination
// during that wait lets it run to its reply time-out (the ticks), then
// ends the task with exit code 0, its last message counting both blocks.
// (A historian stopped with SIGSTOP inside a kernel call would hold the
// database lock and stop every task of the database, the test's too.)
TEST_F(Valscribe, UnansweringHistorianTimesOut) {
  write_ct({{"Plant", "LOGS", "TS", {{"A1", "", 0, 0, 1}}}});
  start_hist({"-q", "EXEC"});
  write_long("SECTIME", kDay);
  kxt::Child* v = start_vs({"-I", "-W5", "-L"});
  ASSERT_TRUE(running()) << v->output();
  write_short("A1", 1);
  // The requests before EXEC were answered: the clock of the time-outs
  // moves only while the task waits for the EXEC.
  ASSERT_TRUE(kxt::wait_until([&] { return requests("EXEC") == 1; })) << read_text("VSMSG");
  ASSERT_TRUE(tick_until([&] { return status_pair() == Pair{2, "Table TS: 1 rows not confirmed by the historian"}; }))
      << read_text("VSMSG");
  const std::vector<std::string> texts = log_texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Cannot store rows of LOG INTO TS (TAGNAME, LOGTIME, TAGVALUE) VALUES (?,?,?) (-10)"),
            texts.end());
  // The clock past the open time-out: the next value opens again.
  write_long("SECTIME", kDay + 30);
  write_short("A1", 2);
  ASSERT_TRUE(kxt::wait_until([&] { return requests("EXEC") == 2; })) << read_text("VSMSG");
  EXPECT_EQ(requests("OPEN"), 3);  // reader and writer, then the writer again
  ASSERT_EQ(kx_set_term_flag(me, "VALSCRIBE"), 0);
  // The end counts both blocks, the one its stop waited for as well.
  const Pair last{0, "Data Point Logger shut down, 2 values not confirmed stored: unanswered"};
  ASSERT_TRUE(tick_until([&] { return status_pair() == last; })) << read_text("VSMSG");
  const kxt::ExitStatus st = v->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << st.signal << " " << v->output();
  EXPECT_EQ(counted("TS", "rows not confirmed by the historian"), 2);
  stop_hist();
}

// A historian outage over three tries of the logger after the first
// failure, each once the clock has moved on by the open time-out (30 ticks
// with -W5), with a new value beside each move: each try opens (a request
// in the mailbox no historian reads), the message tag follows the rows
// kept, and the task log has the outage's first report only. Near the end
// of the clock's range, where the time of the next try lies beyond it.
TEST_F(Valscribe, OutageIsLoggedOnceOverItsRetries) {
  write_ct({{"Plant", "LOGS", "TL", {{"L1", "", 0, 0, 1}}}});
  const int32_t start = INT32_MAX - 100;
  write_long("SECTIME", start);
  kxt::Child* v = start_vs({"-I", "-W5", "-L"});
  ASSERT_TRUE(tick_until([&] { return status_pair() == Pair{1, "Data Point Logger running"}; })) << v->output();
  write_long("L1", 1);
  ASSERT_TRUE(tick_until([&] { return status_pair() == Pair{2, "historian unreachable: 1 rows of TL kept"}; }))
      << read_text("VSMSG");
  const uint32_t mbx = tag("HISTMBX");
  uint32_t opens = 0;
  ASSERT_EQ(kx_count_mbx(me, mbx, &opens), 0);
  for (int32_t k = 2; k <= 4; ++k) {
    // The clock and the value in one write: the pass that reads them tries
    // again, and only the try's failure tells the new count.
    uint32_t ids[2] = {tag("SECTIME"), tag("L1")};
    int32_t values[2] = {start + 30 * (k - 1), k};
    ASSERT_EQ(kx_write(me, ids, 2, values), 0);
    const std::string away = "historian unreachable: " + std::to_string(k) + " rows of TL kept";
    ASSERT_TRUE(tick_until([&] { return status_pair() == Pair{2, away}; })) << read_text("VSMSG");
    uint32_t n = 0;
    ASSERT_EQ(kx_count_mbx(me, mbx, &n), 0);
    EXPECT_EQ(n, opens + static_cast<uint32_t>(k - 1));
  }
  stop_vs(v);
  const std::vector<std::string> texts = log_texts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.rfind("historian unreachable", 0) == 0; }),
            1);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "historian unreachable: 1 rows of TL kept"), texts.end());
}

// The logger stopped while the historian holds the reply of its block: a
// first value stored (the cursor is prepared), the historian held (SIGSTOP)
// once it waits in its empty mailbox, a second value logged, and its EXEC
// in the mailbox with the logger waiting. The logger, the historian's pid
// (for SIGCONT) and the logger's task id.
struct HeldReply {
  kxt::Child* v = nullptr;
  pid_t hist_pid = 0;
  int vs = -1;
};

class ValscribeStop : public Valscribe {
 protected:
  void hold_a_reply(HeldReply* h, std::vector<std::string> args = {"-I", "-L"}) {
    write_ct({{"Plant", "LOGS", "TP", {{"D1", "", 0, 0, 1}, {"L1", "", 0, 0, 1}}}});
    start_hist({}, kxt::Session::kOwn);
    write_long("SECTIME", kDay);
    h->v = start_vs(args);
    ASSERT_TRUE(running()) << h->v->output();
    h->vs = kx_name_to_id(me, "VALSCRIBE");
    write_short("D1", 1);
    ASSERT_TRUE(committed(1)) << read_text("VSMSG");
    h->hist_pid = hold_task("histsrv", "HISTMBX");
    write_short("D1", 0);
    ASSERT_TRUE(request_waits("HISTMBX"));
    kproc p{};
    ASSERT_TRUE(kxt::wait_until([&] { return kx_get_proc(h->vs, &p) == 0 && p.qclass >= 2; }));
  }
  // The task log, with no failed store, no row unconfirmed by the
  // historian and no historian away, and the shut-down text `last` last.
  std::vector<std::string> clean_log(const std::string& last) {
    const std::vector<std::string> texts = log_texts();
    std::string all;
    for (const std::string& t : texts) all += t + "\n";
    for (const std::string& t : texts) {
      EXPECT_EQ(t.find("Cannot store rows"), std::string::npos) << all;
      EXPECT_EQ(t.find("by the historian"), std::string::npos) << all;
      EXPECT_EQ(t.find("unreachable"), std::string::npos) << all;
    }
    EXPECT_TRUE(!texts.empty() && texts.back() == last) << all;
    return texts;
  }
};

// A logged tag that changes while the logger is between its look at its
// tags and its wait for the block's reply: with the reply held (the
// historian stopped), the test takes the database lock, changes the tick
// tag (which wakes the logger's reply wait, to count towards its time-out)
// and then L1, and lets the lock go. The logger, woken and queued for the
// lock, is not waiting when L1 changes, so that change wakes nothing; it is
// read all the same before the reply comes, in each of three rounds, and
// every value is stored once the historian goes on.
TEST_F(ValscribeStop, TagChangedBetweenLookAndReplyWaitIsReadBeforeTheReply) {
  HeldReply h;
  ASSERT_NO_FATAL_FAILURE(hold_a_reply(&h, {"-I", "-L", "-W30"}));
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{h.hist_pid};
  for (int32_t x = 1; x <= 3; ++x) {
    kproc p{};
    ASSERT_TRUE(kxt::wait_until([&] { return kx_get_proc(h.vs, &p) == 0 && p.qclass >= 2; }));
    ASSERT_EQ(kx_lock(me), 0);
    write_long("TICK", x);
    write_long("L1", x);
    ASSERT_EQ(kx_unlock(me), 0);
    ASSERT_TRUE(read_by_logger("L1")) << "L1 = " << x << " not read while the reply is awaited";
  }
  EXPECT_EQ(read_long("COMMITS"), 1);  // the block of D1 = 0 still waits
  ASSERT_EQ(kill(h.hist_pid, SIGCONT), 0);
  ASSERT_TRUE(committed(5)) << read_text("VSMSG");
  stop_both(h.v);
  clean_log("Data Point Logger shut down");
  EXPECT_EQ(sql("SELECT TAGNAME, TAGVALUE FROM TP"),
            (std::vector<std::string>{"D1|1.00000", "D1|0.00000", "L1|1.00000", "L1|2.00000", "L1|3.00000"}));
}

// By the termination flag, with no tick of the clock tag coming (its
// writer is stopped) and a reply time-out of 5 s: the stop is held for the
// block's reply no longer than the time-out in seconds, and not at all once
// the logger finds the historian's process stopped. The block is told once
// as not confirmed because the logger stopped, a value read meanwhile as
// not sent, and the message tag's last text counts both.
class ValscribeStopClock : public ValscribeStop, public ::testing::WithParamInterface<bool> {};

TEST_P(ValscribeStopClock, StopIsObeyedWithinTheReplyTimeOut) {
  const bool historian_stopped = GetParam();
  kxt::Child* v = nullptr;
  pid_t hist_pid = 0;
  if (historian_stopped) {
    HeldReply h;
    ASSERT_NO_FATAL_FAILURE(hold_a_reply(&h, {"-I", "-L", "-W5"}));
    v = h.v;
    hist_pid = h.hist_pid;
  } else {
    // A historian that runs and never answers EXEC.
    write_ct({{"Plant", "LOGS", "TP", {{"D1", "", 0, 0, 1}, {"L1", "", 0, 0, 1}}}});
    start_hist({"-q", "EXEC"});
    write_long("SECTIME", kDay);
    v = start_vs({"-I", "-L", "-W5"});
    ASSERT_TRUE(running()) << v->output();
    write_short("D1", 1);
    ASSERT_TRUE(kxt::wait_until([&] { return requests("EXEC") == 1; })) << read_text("VSMSG");
  }
  // A second value, read while the reply is awaited, waits for the next
  // block: the stop leaves it unsent.
  ASSERT_NO_FATAL_FAILURE(feed_long("L1", 7));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(kx_set_term_flag(me, "VALSCRIBE"), 0);
  const kxt::ExitStatus st = v->wait();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(st.exited && st.code == 0) << st.signal << " " << v->output();
  EXPECT_LE(took, std::chrono::seconds(5 + 5));
  if (hist_pid) {
    ASSERT_EQ(kill(hist_pid, SIGCONT), 0);
  }
  stop_hist();
  // The block cut short and the row never sent, each with its own words.
  const std::string last =
      "Data Point Logger shut down, 2 values not confirmed stored: 1 stopped first, 1 stopped unanswered";
  const std::vector<std::string> texts = clean_log(last);
  for (const char* said : {"Table TP: 1 rows not confirmed: the logger stopped before the historian answered",
                           "Table TP: 1 rows not stored: the logger stopped before they were sent"})
    EXPECT_EQ(std::count(texts.begin(), texts.end(), said), 1) << said;
  EXPECT_EQ(status_pair(), (Pair{0, "Data Point Logger shut down, 2 values not confirmed stored: several reasons"}));
}

INSTANTIATE_TEST_SUITE_P(Historian, ValscribeStopClock, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Stopped" : "Silent"; });

// By SIGTERM: the kernel ends the wait at once, and the block is told as
// not confirmed because the logger stopped: not as a failed store, nor as
// a historian away.
TEST_F(ValscribeStop, SignalCutsTheWaitShortAndSaysSo) {
  HeldReply h;
  ASSERT_NO_FATAL_FAILURE(hold_a_reply(&h));
  h.v->kill(SIGTERM);
  const kxt::ExitStatus st = h.v->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << st.signal << " " << h.v->output();
  ASSERT_EQ(kill(h.hist_pid, SIGCONT), 0);
  stop_hist();
  const std::vector<std::string> texts =
      clean_log("Data Point Logger shut down, 1 values not confirmed stored: stopped unanswered");
  EXPECT_EQ(std::count(texts.begin(), texts.end(),
                       "Table TP: 1 rows not confirmed: the logger stopped before the historian answered"),
            1);
}

}  // namespace

namespace {

// The dynamic configuration: log statements through the command tag, the
// save and reload tags, and valscribe.dyn.
class ValscribeDyn : public Valscribe {
 protected:
  void write_text(const char* name, const std::string& text) {
    uint32_t id = tag(name);
    std::string copy = text;
    copy.resize(256);
    kx_msgdesc d{copy.data(), 256, static_cast<uint16_t>(text.size())};
    ASSERT_EQ(kx_write(me, &id, 1, &d), 0);
  }
  // Writes a statement and waits for the result code it ends with.
  int16_t command(const std::string& text) {
    write_short("RESULT", 99);
    write_text("CMD", text);
    int16_t r = 99;
    EXPECT_TRUE(kxt::wait_until([&] {
      r = read_short("RESULT");
      return r != 99 && r != 0;
    })) << text;
    return r;
  }
  int16_t pulse(const char* name) {
    write_short("RESULT", 99);
    write_short(name, static_cast<int16_t>(1 - read_short(name)));
    int16_t r = 99;
    EXPECT_TRUE(kxt::wait_until([&] {
      r = read_short("RESULT");
      return r != 99 && r != 0;
    })) << name;
    return r;
  }
  std::string dyn_file() { return kxt::read_file(app + "/log/valscribe.dyn"); }
  void jobs() {
    write_ct({{"Plant", "LOGS", "TD", {{"A1", "", 0, 0, 1}}}, {"Plant", "LOGS", "H1", {}}}, {}, true);
  }
};

// An on-change tag is logged once at each start, with or without the
// dynamic-configuration record. Changes of the command, save and reload
// tags waiting at the start are no operator's action: no statement runs,
// no result is written, valscribe.dyn is neither written nor read.
TEST_F(ValscribeDyn, OnChangeTagLoggedOnceAtEachStart) {
  start_hist();
  write_long("SECTIME", kDay);
  write_short("A1", 12);
  int starts = 0;
  for (bool dyn : {false, true, true}) {
    write_ct({{"Plant", "LOGS", "TD", {{"A1", "", 0, 0, 1}}}}, {}, dyn);
    write_text("CMD", "log (L1) to TD");
    write_short("SAVE", static_cast<int16_t>(1 - read_short("SAVE")));
    write_short("RESULT", 99);
  write_short("RELOAD", static_cast<int16_t>(1 - read_short("RELOAD")));
    write_short("RESULT", 99);
    kxt::Child* v = start_vs({"-L"});
    ASSERT_TRUE(committed(++starts)) << dyn << " " << read_text("VSMSG");
    ASSERT_TRUE(running()) << read_text("VSMSG");
    stop_vs(v);
    EXPECT_EQ(read_short("RESULT"), 99) << dyn;
  }
  stop_hist();
  EXPECT_EQ(sql("SELECT TAGNAME, TAGVALUE FROM TD"), std::vector<std::string>(3, "A1|12.00000"));
  EXPECT_FALSE(std::filesystem::exists(app + "/log/valscribe.dyn"));
  for (const std::string& t : log_texts()) {
    EXPECT_EQ(t.find("Processing"), std::string::npos) << t;
    EXPECT_EQ(t.find("dynamic configuration"), std::string::npos) << t;
  }
}

TEST_F(ValscribeDyn, StatementsThroughTheCommandTag) {
  jobs();
  start_hist();
  write_long("SECTIME", kDay + 36420);  // 10:07:00
  kxt::Child* v = start_vs({"-I"});
  ASSERT_TRUE(running()) << v->output();
  EXPECT_EQ(command("log (L1, F1) every 5 min to H1"), 1);
  EXPECT_EQ(read_text("VSMSG"), "Log statement done");
  write_long("L1", 11);
  write_double("F1", 1.5);
  write_long("SECTIME", kDay + 36600);  // 10:10:00
  ASSERT_TRUE(committed(2)) << read_text("VSMSG");
  EXPECT_EQ(command("LOG (D1)"), 1);
  write_short("D1", 1);
  ASSERT_TRUE(committed(3)) << read_text("VSMSG");
  EXPECT_EQ(command("REMOVE (D1) ALL FROM *"), 1);
  EXPECT_EQ(command("REMOVE (D1)"), 2);
  EXPECT_EQ(read_text("VSMSG"), "Tag D1 is not logged");
  // A removed tag that empties its interval group destroys the timer.
  EXPECT_EQ(command("REMOVE (L1, F1) EVERY 5 MINUTES FROM H1"), 1) << read_text("VSMSG");
  struct Refused {
    const char* text;
    int16_t result;
    const char* message;
  };
  const Refused refused[] = {
      {"LOG (a) EVERY 5 X TO t", 15, "Invalid log statement: LOG (a) EVERY 5 X TO t"},
      {"REMOVE (p1) ON t1 FROM hist1", 15, "Invalid log statement: REMOVE (p1) ON t1 FROM hist1"},
      {"log (L1) to NOPE", 11, "Table NOPE has no log job"},
      {"LOG (SIB)", 10, "Invalid tag SIB: tag SIB is not in domain PLANT"},
      {"LOG (TXT)", 10, "Invalid tag TXT: Invalid tag type"},
      {"LOG (NOSUCH)", 10, "Invalid tag NOSUCH: no tag NOSUCH"},
      {"LOG (A1) ON F1 TO TD", 10, "Invalid tag F1: Invalid tag type"},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(command(r.text), r.result) << r.text;
    EXPECT_EQ(read_text("VSMSG"), r.message) << r.text;
    EXPECT_EQ(read_short("VSSTAT"), 2) << r.text;
  }
  // Nothing logs L1 any more; A1 still logs by the job's table.
  write_long("SECTIME", kDay + 36900);  // 10:15:00
  write_short("A1", 4);
  ASSERT_TRUE(committed(4)) << read_text("VSMSG");
  EXPECT_EQ(pulse("SAVE"), 1);
  EXPECT_EQ(dyn_file(), "LOG (A1) TO TD\n");
  stop_vs(v);
  stop_hist();
  EXPECT_EQ(sql("SELECT TAGNAME, LOGTIME, TAGVALUE FROM H1"),
            (std::vector<std::string>{"L1|20231022101000|11.00000", "F1|20231022101000|1.50000"}));
  EXPECT_EQ(sql("SELECT TAGNAME, TAGVALUE FROM TD"), (std::vector<std::string>{"D1|1.00000", "A1|4.00000"}));
}

// With initial logging (no -I) a tag added by a statement is logged once
// at once, before the statement's success is reported.
TEST_F(ValscribeDyn, AddedTagIsLoggedOnceAtOnce) {
  jobs();
  start_hist();
  write_long("SECTIME", kDay + 36420);
  write_long("L1", 8);
  write_short("A1", 3);
  kxt::Child* v = start_vs();
  // A1's pending change is logged at the start.
  ASSERT_TRUE(committed(1)) << read_text("VSMSG");
  ASSERT_TRUE(running()) << v->output();
  const int32_t before = read_long("COMMITS");
  EXPECT_EQ(command("LOG (L1) TO H1"), 1);
  EXPECT_EQ(read_long("COMMITS"), before + 1);
  EXPECT_EQ(command("LOG (F1) EVERY 1 HOURS TO H1"), 1);
  EXPECT_EQ(read_long("COMMITS"), before + 2);
  stop_vs(v);
  stop_hist();
  EXPECT_EQ(sql("SELECT TAGNAME, TAGVALUE FROM H1"), (std::vector<std::string>{"L1|8.00000", "F1|0.00000"}));
  EXPECT_EQ(sql("SELECT TAGNAME, TAGVALUE FROM TD"), (std::vector<std::string>{"A1|3.00000"}));
}

// The save tag writes valscribe.dyn; a restart (the file newer than the
// table) finds the same groups; the reload tag reloads it, and without a
// file answers 13. A file name that leaves the application directory is
// refused.
TEST_F(ValscribeDyn, SaveRestartAndReload) {
  jobs();
  start_hist();
  write_long("SECTIME", kDay + 36420);
  kxt::Child* v = start_vs({"-I"});
  ASSERT_TRUE(running()) << v->output();
  std::string many = "LOG (";
  // Longer than 80 characters: the command tag holds up to 256.
  for (int i = 0; i < 10; ++i) many += std::string(i ? ",  " : "") + "AR[" + std::to_string(i) + "]";
  ASSERT_EQ(command(many + ") ON TRIG TO H1"), 1);
  ASSERT_EQ(command("LOG (L1) EVERY 5 M TO H1"), 1);
  EXPECT_EQ(pulse("SAVE"), 1);
  const std::string file = dyn_file();
  EXPECT_EQ(file,
            "LOG (L1) EVERY 5 MINUTES TO H1\n"
            "LOG (AR[9],AR[8],AR[7],AR[6],AR[5],AR[4],AR[3],AR[2],AR[1],AR[0]) ON TRIG  \\\n"
            "TO H1\n"
            "LOG (A1) TO TD\n");
  std::istringstream lines(file);
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 80u) << line;
  stop_vs(v);

  v = start_vs({"-I"});
  ASSERT_TRUE(running()) << v->output();
  write_long("L1", 5);
  write_long("SECTIME", kDay + 36600);  // 10:10:00: the interval from the file
  ASSERT_TRUE(committed(1)) << read_text("VSMSG");
  write_short("TRIG", 1);  // the trigger from the file
  ASSERT_TRUE(committed(11)) << read_text("VSMSG");
  EXPECT_EQ(pulse("RELOAD"), 1) << read_text("VSMSG");
  EXPECT_EQ(read_text("VSMSG"), "Log statement done");
  // Saved again: the same statements (a load adds the names in the order
  // written, so a group lists them the other way round).
  EXPECT_EQ(pulse("SAVE"), 1);
  const std::string again = dyn_file();
  EXPECT_EQ(again.size(), file.size());
  EXPECT_NE(again.find("LOG (AR[0],AR[1],"), std::string::npos) << again;
  write_text("FILE", "../x");
  EXPECT_EQ(pulse("SAVE"), 12);
  EXPECT_EQ(read_text("VSMSG"), "Cannot write the dynamic configuration file ../x");
  EXPECT_FALSE(std::filesystem::exists(tmp.file("x")));
  write_text("FILE", "log/none.dyn");
  EXPECT_EQ(pulse("RELOAD"), 13);
  stop_vs(v);
  stop_hist();
}

// A file of three lines joined by "\", control characters and a blank
// line: read as written at the start.
TEST_F(ValscribeDyn, FileLinesJoinAndBlank) {
  jobs();
  std::filesystem::create_directories(app + "/log");
  start_hist();
  write_long("SECTIME", kDay);
  // Written after the table, so the file is the newer one.
  // A line over 255 characters fails its statement rather than being cut.
  const std::string long_line = "LOG (A1) TO " + std::string(300, 'X') + "\n";
  kxt::write_file(app + "/log/valscribe.dyn",
                  "LOG (L1, \\\n\tF1) \\\n TO H1\n\n   \n" + long_line + "LOG (D1) TO TD\n");
  struct timespec later[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  utimensat(AT_FDCWD, (app + "/log/valscribe.dyn").c_str(), later, 0);
  kxt::Child* v = start_vs({"-I", "-L", "-T"});
  ASSERT_TRUE(running()) << v->output();
  write_long("L1", 3);
  ASSERT_TRUE(committed(1)) << read_text("VSMSG");
  write_short("D1", 1);
  ASSERT_TRUE(committed(2)) << read_text("VSMSG");
  stop_vs(v);
  stop_hist();
  EXPECT_EQ(sql("SELECT TAGNAME FROM H1"), std::vector<std::string>{"L1"});
  const std::vector<std::string> texts = log_texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Loading dynamic configuration log/valscribe.dyn"), texts.end());
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.rfind("Invalid log statement: LOG (A1) TO XXX", 0) == 0; }),
            1);
  // -T wrote the assignment at the end.
  EXPECT_EQ(kxt::read_file(app + "/log/valscribe.dyn"), "LOG (D1) TO TD\nLOG (F1,L1) TO H1\n");
}

// A reload sends the rows its jobs hold before it drops them, and those
// historian waits read no tags: a change of a logged tag meanwhile does not
// end them as failed requests. Two historians, each held (SIGSTOP) in turn
// once it waits in its empty mailbox: TA (database Alpha, the first job)
// through a second historian, TB (Plant) through the first. L1 changes
// while TB's block waits, so the step ends with TA's row queued and the
// reload asked for; TA's row then goes in a request of the reload that
// waits for the held second historian while L1 changes again.
TEST_F(ValscribeDyn, ChangeWhileAReloadSendsItsRowsCostsNoRow) {
  write_ct({{"Alpha", "LOGS", "TA", {{"L1", "", 0, 0, 1}}, true, "HIST2MBX"},
            {"Plant", "LOGS", "TB", {{"A1", "", 0, 0, 1}}}},
           {}, true);
  start_hist({}, kxt::Session::kOwn);
  kxt::Child* hist1 = hist;
  // The second historian: its own name, mailbox and count (the later
  // options win).
  start_hist({"-n", "hist2", "-m", "HIST2MBX", "-C", "COMMITS2"}, kxt::Session::kOwn);
  kxt::Child* hist2 = hist;
  hist = hist1;
  // The clock has its value before the logger starts, as a plant's clock
  // task gives it: the rows go with it, none held for the clock.
  write_long("SECTIME", kDay);
  kxt::Child* v = start_vs({"-I", "-L"});
  ASSERT_TRUE(running()) << v->output();
  EXPECT_EQ(pulse("SAVE"), 1);
  write_short("A1", 1);
  ASSERT_TRUE(committed(1)) << read_text("VSMSG");
  const pid_t pid1 = hold_task("histsrv", "HISTMBX");
  write_short("A1", 2);
  ASSERT_TRUE(read_by_logger("A1"));
  ASSERT_TRUE(request_waits("HISTMBX"));
  ASSERT_NO_FATAL_FAILURE(feed_long("L1", 10));
  write_short("RESULT", 99);
  write_short("RELOAD", static_cast<int16_t>(1 - read_short("RELOAD")));
  ASSERT_TRUE(read_by_logger("RELOAD"));
  const pid_t pid2 = hold_task("hist2", "HIST2MBX");
  ASSERT_EQ(kill(pid1, SIGCONT), 0);
  const bool waits = request_waits("HIST2MBX");
  write_long("L1", 11);
  ASSERT_EQ(kill(pid2, SIGCONT), 0);
  ASSERT_TRUE(waits) << "no request of the reload waits";
  ASSERT_TRUE(committed(2)) << read_text("VSMSG");
  EXPECT_TRUE(kxt::wait_until([&] { return read_short("RESULT") == 1; })) << read_text("VSMSG");
  // The change that came while the reload waited is logged by the jobs it
  // loaded.
  EXPECT_TRUE(kxt::wait_until([&] { return read_long("COMMITS2") == 2; })) << read_text("VSMSG");
  stop_vs(v);
  stop_hist();
  ASSERT_EQ(kx_set_term_flag(me, "hist2"), 0);
  const kxt::ExitStatus st = hist2->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << hist2->output();
  for (const std::string& t : log_texts()) {
    EXPECT_EQ(t.find("dropped"), std::string::npos) << t;
    EXPECT_EQ(t.find("not confirmed"), std::string::npos) << t;
    EXPECT_EQ(t.find("unreachable"), std::string::npos) << t;
  }
  EXPECT_EQ(sql("SELECT TAGNAME, TAGVALUE FROM TB"), (std::vector<std::string>{"A1|1.00000", "A1|2.00000"}));
  EXPECT_EQ(sql("SELECT TAGNAME, TAGVALUE FROM TA", "alpha"), (std::vector<std::string>{"L1|10.00000", "L1|11.00000"}));
}

// The logger's own files under the fault injector: every call on log/ and
// below it (the look at valscribe.dyn, its read, the save's folder, writes,
// syncs and renames) failed with EIO, every family (stdio reads included),
// the writes with ENOSPC, and a kill before each; and a power cut before
// each call of the application folder that changes or syncs a file or a
// folder (a cut before a read loses what one before the next change
// loses), the cut's journal over the whole application folder so that the
// sync of the folder that holds a new log/ counts. Each at every counted
// call of one run (one N for each call site in the sanitizer tree). `run`
// makes one run with the plan (plan.at 0: the counting run, which does its
// whole job) and checks it and the logger started again after it.
class ValscribeDynFaults : public ValscribeDyn {
 protected:
  void loop(const std::function<void(const kxt::FaultPlan&)>& run) {
    const std::string looks = std::string(kxt::kLoopLooks) + ",sread";
    const std::string own = app + "/log";
    const struct {
      std::string calls;
      const char* action;
      const char* err;
      std::string path;
    } parts[] = {{looks, "fail", "EIO", own},
                 {kxt::kLoopWrites, "fail", "ENOSPC", own},
                 {looks, "kill", "EIO", own},
                 {"write,fsync,rename,mkdir,unlink,truncate,link,stdio", "cut", "EIO", app + "/"}};
    for (const auto& part : parts) {
      kxt::FaultPlan plan;
      plan.calls = part.calls;
      plan.path = part.path;
      plan.prog = "valscribe";
      plan.action = part.action;
      plan.err = part.err;
      plan.log = tmp.file("fault.log");
      std::filesystem::remove(plan.log);
      run(plan);
      const kxt::FaultLog counted = kxt::read_fault_log(plan.log);
      EXPECT_GE(counted.calls, 3) << part.calls;
      for (const long n : kxt::loop_points(counted, 1, 1, 0, true)) {
        if (HasFailure()) return;
        plan.at = n;
        SCOPED_TRACE(std::string(part.action) + " " + part.err + " at call " + std::to_string(n) + " of " +
                     std::to_string(counted.calls));
        std::filesystem::remove(plan.log);
        const std::string cut = tmp.file("cut");
        std::filesystem::remove_all(cut);
        if (plan.action == "cut") {
          std::filesystem::create_directory(cut);
          plan.cut_dir = cut;
        }
        run(plan);
      }
    }
  }

  // Starts the logger with the plan's environment and waits until it runs
  // or has ended; true when it runs.
  bool start_faulted(const std::vector<std::string>& args, const kxt::FaultPlan& plan, kxt::Child** v) {
    write_short("VSSTAT", 9);
    std::vector<std::string> argv = {KX_HELPER_VALSCRIBE};
    argv.insert(argv.end(), args.begin(), args.end());
    children.push_back(std::make_unique<kxt::Child>(argv, kxt::fault_env(plan), kxt::Session::kTest,
                                                    kxt::Stderr::kMerged));
    *v = children.back().get();
    const pid_t pid = (*v)->pid();
    bool runs = false;
    EXPECT_TRUE(kxt::wait_until([&] {
      runs = read_short("VSSTAT") == 1 && read_text("VSMSG").find("running") != std::string::npos;
      return runs || kxt::proc_state(pid) == 'Z';
    }));
    return runs;
  }
  // Waits for a result code after a change of the tag (a statement or a
  // pulse), or for the end of the logger: 99 when it ended first.
  int16_t answer(kxt::Child* v) {
    const pid_t pid = v->pid();
    int16_t r = 99;
    EXPECT_TRUE(kxt::wait_until([&] {
      r = read_short("RESULT");
      return (r != 99 && r != 0) || kxt::proc_state(pid) == 'Z';
    }));
    return r == 0 ? 99 : r;
  }
  // The end of a faulted run: the power cut after a cut, else a stop.
  kxt::ExitStatus end(kxt::Child* v, const kxt::FaultPlan& plan) {
    if (kxt::proc_state(v->pid()) != 'Z') kx_set_term_flag(me, "VALSCRIBE");
    const kxt::ExitStatus st = v->wait();
    if (!plan.cut_dir.empty() && plan.at > 0) kxt::power_cut(plan.cut_dir, app);
    return st;
  }
  // The files of log/ beside valscribe.dyn: none (a save killed midway
  // leaves its temporary file, which the next save removes).
  std::vector<std::string> log_folder() {
    std::vector<std::string> names;
    if (std::filesystem::exists(app + "/log"))
      for (const auto& e : std::filesystem::directory_iterator(app + "/log")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The logger started again, unfaulted: what it saves at once is what it
  // runs on. The folder then holds valscribe.dyn alone.
  std::string saved_by_next_start() {
    write_short("VSSTAT", 9);
    kxt::Child* v = start_vs({"-I"});
    EXPECT_TRUE(running()) << v->output();
    EXPECT_EQ(pulse("SAVE"), 1) << read_text("VSMSG");
    stop_vs(v);
    EXPECT_EQ(log_folder(), std::vector<std::string>{"valscribe.dyn"});
    return dyn_file();
  }
};

// The table logs A1 to TD; the saved file (newer) other statements. A
// start with the stop's save (-T), faulted: the logger runs on the file's
// statements and leaves it as saved, or ends naming the file it could not
// look at or read (never on the table's statements as if nothing were
// saved); either way the next start runs on the saved statements.
TEST_F(ValscribeDynFaults, AStartFaultedRunsOnTheSavedStatementsOrEndsByName) {
  jobs();
  const std::string saved = "LOG (L1) EVERY 5 MINUTES TO H1\nLOG (F1) ON TRIG TO H1\nLOG (D1) TO TD\n";
  write_long("SECTIME", kDay);
  loop([&](const kxt::FaultPlan& plan) {
    std::filesystem::remove_all(app + "/log");
    std::filesystem::create_directories(app + "/log");
    kxt::write_file(app + "/log/valscribe.dyn", saved);
    struct timespec later[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    utimensat(AT_FDCWD, (app + "/log/valscribe.dyn").c_str(), later, 0);
    kxt::Child* v = nullptr;
    const bool runs = start_faulted({"-I", "-T"}, plan, &v);
    const kxt::ExitStatus st = end(v, plan);
    const std::string msg = read_text("VSMSG");
    if (plan.at == 0) {
      EXPECT_TRUE(runs && st.exited && st.code == 0) << v->output();
    } else if (st.exited && st.code == 1) {
      // Ended by name: the file it could not look at or read.
      EXPECT_FALSE(runs) << v->output();
      EXPECT_TRUE(msg.find("valscribe.dyn: ") != std::string::npos || msg.find("valscribe.ct: ") != std::string::npos)
          << msg << "\n" << v->output();
    } else if (st.exited) {
      EXPECT_EQ(st.code, 0) << v->output();
    } else {
      EXPECT_EQ(plan.action == "kill" || plan.action == "cut", true) << st.signal << v->output();
    }
    EXPECT_EQ(dyn_file(), saved) << msg << "\n" << v->output();
    EXPECT_EQ(saved_by_next_start(), saved);
  });
}

// The first save makes log/ in the application folder; a second save
// replaces the first. Each faulted (the logger started, a statement added,
// the save tag): a save answered done lasts, its folder and the new log/
// folder too, through a power cut right after it; one not answered done
// leaves no file, the earlier save's or its own. The next start runs on
// what is there (the table's statements when nothing is).
TEST_F(ValscribeDynFaults, ASaveFaultedIsDoneOnlyOnceItLasts) {
  jobs();
  write_long("SECTIME", kDay);
  const std::string table = "LOG (A1) TO TD\n";
  int runs = 0;
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first save" : "second save");
    const std::string before = "LOG (F1) ON TRIG TO H1\n" + table;
    loop([&](const kxt::FaultPlan& plan) {
      std::filesystem::remove_all(app + "/log");
      jobs();
      // The earlier save, written after the table: the logger runs on it.
      if (!first) {
        std::filesystem::create_directories(app + "/log");
        kxt::write_file(app + "/log/valscribe.dyn", before);
      }
      kxt::Child* v = nullptr;
      int16_t stmt = 99, save = 99;
      std::string said;  // the message beside the save's answer
      if (start_faulted({"-I"}, plan, &v)) {
        write_short("RESULT", 99);
        // A text unlike the last run's: the same text again is no change.
        write_text("CMD", ++runs % 2 ? "LOG (L1) EVERY 5 M TO H1" : "log (L1) every 5 m to H1");
        stmt = answer(v);
        write_short("RESULT", 99);
        write_short("SAVE", static_cast<int16_t>(1 - read_short("SAVE")));
        save = answer(v);
        said = read_text("VSMSG");
      }
      const kxt::ExitStatus st = end(v, plan);
      const bool exists = std::filesystem::exists(app + "/log/valscribe.dyn");
      const std::string now = exists ? dyn_file() : "";
      // The statements the logger held at the save.
      const std::string mine = (stmt == 1 ? "LOG (L1) EVERY 5 MINUTES TO H1\n" : "") + (first ? table : before);
      if (plan.at == 0) {
        EXPECT_TRUE(st.exited && st.code == 0 && stmt == 1 && save == 1) << v->output();
      }
      if (save == 1) {
        EXPECT_TRUE(exists) << v->output();
        EXPECT_EQ(now, mine);
      } else if (exists) {
        EXPECT_TRUE(now == mine || (!first && now == before)) << now;
      }
      // A save that failed says so, naming the file and the cause.
      if (save != 1 && save != 99) {
        EXPECT_EQ(save, 12) << said;
        EXPECT_NE(said.find("log/valscribe.dyn: "), std::string::npos) << said;
      }
      const std::string again = saved_by_next_start();
      EXPECT_EQ(again, exists ? now : table);
    });
  }
}

}  // namespace

namespace {

// The clock tag is the historian client's tick as well (global tags 10
// and 24 name SECTIME), as in the sample application.
class ValscribeOneClock : public ValscribeStop {
 protected:
  ValscribeOneClock() {
    const std::string tick = "global PLANT 10 TICK";
    desc.replace(desc.find(tick), tick.size(), "global PLANT 10 SECTIME");
  }
};

// A historian stopped (SIGSTOP) past the reply time-out while values are
// logged, then continued, in a domain whose clock is the tick of the
// historian client and is itself logged on every change (into TQ, beside
// L1 into TP). Each second of the clock brings a value of L1. The block
// the historian held is counted once as not confirmed, in the message tag
// (no task log) and in the stop's count; every other value, of the stall
// and after it, is stored, from the first seconds after the historian runs
// again:
// the waits for the historian's replies count the clock's seconds without
// taking its changes from the logging.
TEST_F(ValscribeOneClock, HistorianStalledPastTheReplyTimeOutCostsOnlyTheBlockItHeld) {
  write_ct({{"Plant", "LOGS", "TP", {{"L1", "", 0, 0, 1}}}, {"Plant", "LOGS", "TQ", {{"SECTIME", "", 0, 0, 1}}}});
  start_hist({}, kxt::Session::kOwn);
  int32_t x = 0, clock = 1000;  // the clock's values fit the FLOAT column
  write_long("SECTIME", clock);
  kxt::Child* v = start_vs({"-I"});
  ASSERT_TRUE(running()) << v->output();
  auto second = [&] {
    write_long("SECTIME", ++clock);
    ASSERT_NO_FATAL_FAILURE(feed_long("L1", ++x));
  };
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(second());
  ASSERT_TRUE(committed(6)) << read_text("VSMSG");
  const pid_t pid = hold_task("histsrv", "HISTMBX");
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{pid};
  const int execs = requests("EXEC");
  // 45 seconds: past the reply time-out of 30.
  for (int i = 0; i < 45; ++i) ASSERT_NO_FATAL_FAILURE(second());
  const std::string unconfirmed = " 1 rows not confirmed by the historian";
  auto told = [&] {
    const Pair p = status_pair();
    return p.first == 2 && (p.second == "Table TP:" + unconfirmed || p.second == "Table TQ:" + unconfirmed);
  };
  ASSERT_TRUE(told()) << read_text("VSMSG");
  const std::string said = read_text("VSMSG");
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  // The held block answered (late): the historian runs again.
  ASSERT_TRUE(kxt::wait_until([&] { return replies("EXEC") > execs; }));
  // The historian runs again: at the next seconds the logger opens its
  // session again, without waiting out the open time-out.
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(second());
  // Every row but the held one committed (that one may be stored: it is
  // not confirmed).
  ASSERT_TRUE(kxt::wait_until([&] { return read_long("COMMITS") >= 2 * x - 1; }))
      << read_long("COMMITS") << " of " << 2 * x << "; " << read_text("VSMSG");
  EXPECT_EQ(status_pair(), (Pair{2, said}));
  stop_vs(v);
  // The stop counts the held block once more in the run's total, which the
  // manager's output carries.
  const std::string last = "Data Point Logger shut down, 1 values not confirmed stored: unanswered";
  EXPECT_EQ(status_pair(), (Pair{0, last}));
  EXPECT_NE(v->output().find("VALSCRIBE: " + last + "\n"), std::string::npos) << v->output();
  stop_hist();
  // Each value once in its table; the held one at most once.
  const std::string held = said.substr(6, 2);
  for (const char* table : {"TP", "TQ"}) {
    std::map<int, int> seen;
    for (const std::string& r : sql(std::string("SELECT TAGVALUE FROM ") + table)) ++seen[std::stoi(r)];
    const int first = table[1] == 'P' ? 1 : 1001;
    int missing = 0;
    for (int n = first; n < first + x; ++n) {
      EXPECT_LE(seen[n], 1) << table << " " << n;
      missing += seen[n] == 0;
    }
    EXPECT_LE(missing, held == table ? 1 : 0) << table;
  }
}

}  // namespace
