// The data point logger started before its domain's clock tag has a value
// (a fresh start, the clock task not yet run): no row is stored with a time
// the clock never gave. The rows logged meanwhile are held, within the
// backlog bound (-B), and take the clock's first value; a logger stopped
// before it counts them as not stored. A real kernel database, a real
// histsrv and the logger; the rows are read back with sqlrun.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/ct/ct.h"
#include "common/ct/tests/object_id.h"
#include "kernel/kx.h"
#include "logger/valscribe/tests/vsfixture.h"
#include "logger/valscribe/tests/vsjob.h"
#include "logger/valscribe/tests/vslogtexts.h"
#include "logger/valscribe/vsct.h"
#include "runtime/rtmlib.h"
#include "runtime/rtmtables.h"
#include "runtime/tests/rtdb_fixture.h"
#include "testing/kxtest.h"

namespace {

const char* kDesc = R"(domain SHARED instances=1
domain PLANT parent=SHARED instances=1
tag HISTMBX MAILBOX PLANT
tag VSREPLY MAILBOX PLANT
tag SECTIME LONGANA PLANT
tag COMMITS LONGANA PLANT
tag VSSTAT  ANALOG PLANT
tag VSMSG   MESSAGE PLANT msglen=80
tag L1      LONGANA PLANT
tag TICK    LONGANA PLANT
task PLANT overseer
task PLANT VALSCRIBE status=VSSTAT message=VSMSG args="-R 1"
global PLANT 68 VSREPLY
global PLANT 24 SECTIME
global PLANT 10 TICK
)";

const char* kSchema = "CREATE TABLE $TABLE (TAGNAME CHAR(12),\n  LOGTIME DATE, TAGVALUE FLOAT);\n";
constexpr int32_t kDay = 16000 * 86400;  // some day, in seconds since 1980: 2023-10-22

struct ClockCase {
  const char* what;
  std::vector<std::string> args;      // the logger's options
  bool clock;                         // the clock gets its first value before the stop
  std::vector<std::string> rows;      // LOGTIME|TAGVALUE of the table
  long dropped;                       // values the -B bound dropped, as the task log counts them
  const char* last;                   // the logger's last message
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.what; }

class ValscribeClock : public ::testing::TestWithParam<ClockCase> {
 protected:
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string app, root;
  int me = -1;
  bool created = false;
  std::vector<std::unique_ptr<kxt::Child>> children;

  void SetUp() override {
    app = tmp.file("app");
    root = app + "/hist";
    kxt::set_app_env(KX_HOME_DIR, app, "VSCK", "PLANT", "U1");
    ASSERT_NO_FATAL_FAILURE(vs_open_plant(app, tmp.file("app.desc"), kDesc, "VSCK", &me, &created));
    std::filesystem::create_directories(root + "/schema");
    kxt::write_file(root + "/schema/LOGS.sql", kSchema);
    ASSERT_NO_FATAL_FAILURE(write_ct());
  }

  void TearDown() override {
    children.clear();
    vs_close_plant(me, created);
    EXPECT_TRUE(shm.leftovers().empty());
  }

  uint32_t tag(const std::string& name) { return ct_expect_tag(app, name); }

  // One job: table TC logs L1 on every change, created from schema LOGS.
  void write_ct() {
    CtFile ct{};
    ASSERT_EQ(ct_create(&ct, app.c_str(), "plant/ct/valscribe.ct"), CT_OK);
    ASSERT_NO_FATAL_FAILURE(vs_add_plant_job(&ct, "JOB0", tag("HISTMBX"), "TC"));
    ASSERT_NO_FATAL_FAILURE(vs_add_change_tag(&ct, 0, tag("L1"), "L1"));
    ASSERT_EQ(ct_close(&ct), CT_OK);
  }

  kxt::Child* start(std::vector<std::string> argv) {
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
  // Writes L1 and waits until the logger has read it (its change bit for
  // the logger's slot is clear again).
  void feed(int32_t v) {
    write_long("L1", v);
    uint32_t id = tag("L1");
    ASSERT_TRUE(kxt::wait_until([&] {
      const int vs = kx_name_to_id(me, "VALSCRIBE");
      uint16_t changed = 1;
      return vs >= 0 && kx_test_app_chng(me, vs, &id, 1, &changed) == 0 && changed == 0;
    })) << v << ": " << read_text("VSMSG");
  }
  void stop(const char* task, kxt::Child* c) {
    ASSERT_EQ(kx_set_term_flag(me, task), 0);
    kxt::ExitStatus st = c->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << st.signal << " " << c->output();
  }

  std::vector<std::string> sql(const std::string& statement) {
    kxt::write_file(tmp.file("q.sql"), statement + ";\n");
    kxt::Child c({KX_HELPER_SQLRUN, root + "/plant", tmp.file("q.sql")});
    kxt::ExitStatus st = c.wait();
    EXPECT_TRUE(st.exited && st.code == 0) << c.output();
    std::vector<std::string> rows;
    std::istringstream in(c.output());
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    return rows;
  }

  // The sum of the counts in the task log's texts "Table TC: <n> <what>".
  long counted(const std::string& what) {
    long n = 0;
    const std::string head = "Table TC: ";
    for (const std::string& t : vs_log_texts(app))
      if (t.rfind(head, 0) == 0 && t.find(what) != std::string::npos) n += std::stol(t.substr(head.size()));
    return n;
  }
};

// The clock tag reads 0 (never written) while the logger starts, logs L1's
// value of the start (7) and reads a change (8); then the clock's first
// value comes, or the logger is stopped first.
TEST_P(ValscribeClock, NoRowWithATimeTheClockNeverGave) {
  const ClockCase& c = GetParam();
  kxt::Child* hist = start({KX_HELPER_HISTSRV, "-m", "HISTMBX", "-C", "COMMITS"});
  ASSERT_TRUE(hist->wait_line("historian ready")) << hist->output();
  write_long("L1", 7);
  std::vector<std::string> argv = {KX_HELPER_VALSCRIBE};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  kxt::Child* vs = start(argv);
  ASSERT_TRUE(kxt::wait_until([&] { return read_short("VSSTAT") == 1; })) << vs->output();
  ASSERT_NO_FATAL_FAILURE(feed(8));
  const int32_t stored = static_cast<int32_t>(c.rows.size());
  if (c.clock) {
    write_long("SECTIME", kDay + 5);
    ASSERT_TRUE(kxt::wait_until([&] { return read_long("COMMITS") >= stored; })) << read_text("VSMSG");
  }
  stop("VALSCRIBE", vs);
  EXPECT_EQ(read_text("VSMSG"), c.last);
  stop("histsrv", hist);
  EXPECT_EQ(read_long("COMMITS"), stored) << vs->output();
  if (stored > 0) {
    EXPECT_EQ(sql("SELECT LOGTIME, TAGVALUE FROM TC"), c.rows);
  }
  EXPECT_EQ(counted("values dropped"), c.dropped) << vs->output();
}

const ClockCase kClockCases[] = {
    {"HeldUntilTheClock", {"-L"}, true, {"20231022000005|7.00000", "20231022000005|8.00000"}, 0,
     "Data Point Logger shut down"},
    {"BeyondTheBacklogBoundTheOldestGo", {"-L", "-B", "1"}, true, {"20231022000005|8.00000"}, 1,
     "Data Point Logger shut down, 1 values not confirmed stored: historian away"},
    {"StoppedBeforeTheClock", {"-L"}, false, {}, 2,
     "Data Point Logger shut down, 2 values not confirmed stored: historian away"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ValscribeClock, ::testing::ValuesIn(kClockCases),
                         [](const ::testing::TestParamInfo<ClockCase>& i) { return std::string(i.param.what); });

}  // namespace
