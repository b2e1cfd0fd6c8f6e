// NETWHARF on a running domain over every call it makes under the
// application folder failed (EIO; ENOSPC for writes) or killed before it.
// ctwrite writes the domain SHARED (the manager and the task's slot, which
// the manager does not start), overseer runs it, and the task is started by
// hand in its slot with the fault injector aimed at its own calls: its
// start reads net/local, net/groups, kxlanmon.ct and netwharf.ct (or its
// cache netwharf.dat) and writes the cache. The test registers as a task
// of the domain and reads and writes the tags itself. The parts of the
// loop (see testing/kxfaultloop.h) that fail calls make one test, those
// that kill make another, each with one manager for all its runs: the task
// runs once counting for each set of families, then once for every N of
// each part.
// After each run:
//   - the exit code is true: a task that starts receives a value sent on
//     127.0.0.1 into its tag and ends 0 when told; one that cannot read a
//     file it needs ends 1 with a message that names the file, never as a
//     missing one, and never runs on without it;
//   - every other tag keeps its value, the input files are untouched, the
//     cache is as before or as a clean run writes it;
//   - the next normal run does the same as an unfaulted one, and no
//     temporary file is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/ct/ct.h"
#include "common/ct/tests/object_id.h"
#include "kernel/kx.h"
#include "lanrecv/config/netcfg.h"
#include "lanrecv/netwharf/tests/nwtest.h"
#include "testing/kxfault.h"
#include "testing/kxfaultloop.h"
#include "testing/kxtest.h"

namespace {

const std::string kHome = KX_HOME_DIR;

const std::string kDescription =
    kxt::managed_domain_desc("SHARED", "NETWHARF program=bin/netwharf order=1 desc=\"LAN receive\"") +
    "tag FLOW ANALOG SHARED\n"
    "tag LEVEL ANALOG SHARED\n"
    "tag NOTE MESSAGE SHARED msglen=80\n"
    "tag ALPHA_MON ANALOG SHARED dim=5\n"
    "tag ALPHA_TEXT MESSAGE SHARED msglen=80\n";

// The tags no run may change, with their values: an analog and a message.
constexpr int16_t kLevel = 5;
const std::string kNote = "kept";

// The words of a failed start: the file it names.
const char* const kFiles[] = {"net/local", "net/groups", "kxlanmon.ct", "netwharf.ct", "netwharf.dat"};

// A tag id as lansend takes it: segment and offset in decimal.
std::string id_text(uint32_t id) {
  char b[16];
  snprintf(b, sizeof b, "%04u:%04u", id & 0xFFFF, id >> 16);
  return b;
}

class NetwharfFaults : public ::testing::TestWithParam<std::tuple<bool, const char*>> {
 protected:
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string app, ct;
  int port = 0;
  std::unique_ptr<kxt::Child> manager;
  int me = -1;  // the test's own task id

  void SetUp() override {
    app = tmp.file("app");
    ct = app + "/shared/ct";
    port = nwt::free_port(KX_HELPER_LANSEND);
    ASSERT_GT(port, 0) << "lansend freeport gave no port";
    kxt::set_app_env(kHome, app, "SAMPLE", "SHARED", "op");
    kxt::write_file(tmp.file("hosts"), "127.0.0.1 LOCALNODE\n127.0.0.11 ALPHA\n");
    kxt::write_file(tmp.file("services"), "KXLAN " + std::to_string(port) + "/tcp\n");
    setenv("KXHOSTS", tmp.file("hosts").c_str(), 1);
    setenv("KXSERVICES", tmp.file("services").c_str(), 1);
    kxt::write_file(tmp.file("app.desc"), kDescription);
    kxt::Child g({KX_HELPER_CTWRITE, "-A" + app, tmp.file("app.desc")});
    kxt::ExitStatus gs = g.wait();
    ASSERT_TRUE(gs.exited && gs.code == 0) << g.output();
    std::filesystem::create_directories(app + "/net");
    kxt::write_file(app + "/net/local", "LOCALNODE\nRX = 3\n");
    kxt::write_file(app + "/net/groups", "G1 = alpha;\n");
    ASSERT_NO_FATAL_FAILURE(write_tables());
    manager = std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_OVERSEER, "-A" + app, "-T20"});
    ASSERT_TRUE(manager->wait_line("System monitoring started")) << manager->output();
    me = kx_proc_init_app("tester", "fault loop", "SAMPLE", "SHARED", "op");
    ASSERT_GE(me, 0);
    write_analog("LEVEL", kLevel);
    uint32_t note = id("NOTE");
    kx_msgdesc d{const_cast<char*>(kNote.data()), static_cast<uint16_t>(kNote.size()),
                 static_cast<uint16_t>(kNote.size())};
    ASSERT_EQ(kx_write(me, &note, 1, &d), 0);
  }
  void TearDown() override {
    // The test leaves the domain before its stop.
    if (me >= 0) kx_proc_exit(me);
    if (manager) {
      EXPECT_EQ(kxt::run_exit_code({KX_HELPER_KXCTL, "write", "PL_SHUT", "1"}), 0);
      kxt::ExitStatus st = manager->wait();
      EXPECT_TRUE(st.exited && st.code == 0) << manager->output();
    }
    kx_unmap_kgd();  // the test's own view of the database
    EXPECT_TRUE(shm.leftovers().empty());
  }

  // A tag's id, looked up in the object table once (the waits ask for
  // their tags every few milliseconds).
  uint32_t id(const std::string& name, int index = 0) {
    const std::string key = name + "[" + std::to_string(index) + "]";
    const auto known = ids.find(key);
    if (known != ids.end()) return known->second;
    const uint32_t found = ct_expect_tag(app, name, index);
    if (found != CT_TAG_NONE) ids[key] = found;
    return found;
  }
  std::map<std::string, uint32_t> ids;

  void write_tables() {
    CtFile f{};
    ASSERT_EQ(ct_create(&f, ct.c_str(), "netwharf.ct"), CT_OK);
    ASSERT_EQ(ct_add_table(&f, "RECV", 1, NW_RECV_HEADER_SIZE, NW_RECV_RECORD_SIZE), CT_OK);
    uint8_t header[NW_RECV_HEADER_SIZE] = {};
    strcpy(reinterpret_cast<char*>(header), "G1");
    ASSERT_EQ(ct_write_table_header(&f, header), CT_OK);
    const NwRecvRecord recs[] = {{id("FLOW"), "FLOW", ""}, {id("LEVEL"), "LEVEL", ""}};
    for (uint32_t i = 0; i < 2; i++) {
      uint8_t raw[NW_RECV_RECORD_SIZE];
      nw_encode_recv_record(raw, &recs[i]);
      ASSERT_EQ(ct_write_record(&f, raw, i), CT_OK);
    }
    ASSERT_EQ(ct_close(&f), CT_OK);
    ASSERT_EQ(ct_create(&f, ct.c_str(), "kxlanmon.ct"), CT_OK);
    ASSERT_EQ(ct_add_table(&f, "KXLANMON", 1, 0, NW_MON_RECORD_SIZE), CT_OK);
    NwMonRecord mon{};
    strcpy(mon.station, "ALPHA");
    for (int k = 0; k < 11; k++) mon.ids[k] = 0xFFFFFFFFu;
    for (int k = 0; k < 5; k++) mon.ids[NW_MON_SLOT[k]] = id("ALPHA_MON", k);
    mon.ids[NW_MON_SLOT[NW_MON_MESSAGE]] = id("ALPHA_TEXT");
    uint8_t raw[NW_MON_RECORD_SIZE];
    nw_encode_mon_record(raw, &mon);
    ASSERT_EQ(ct_write_record(&f, raw, 0), CT_OK);
    ASSERT_EQ(ct_close(&f), CT_OK);
  }

  int16_t analog(const std::string& tag, int index = 0) {
    uint32_t t = id(tag, index);
    int16_t v = 0;
    EXPECT_EQ(kx_read_no_clear(me, &t, 1, &v), 0) << tag;
    return v;
  }
  std::string text(const std::string& tag) {
    uint32_t t = id(tag);
    char buf[81] = {0};
    kx_msgdesc d{buf, 80, 0};
    EXPECT_EQ(kx_read_no_clear(me, &t, 1, &d), 0) << tag;
    return std::string(buf, d.len);
  }
  void write_analog(const std::string& tag, int16_t v) {
    uint32_t t = id(tag);
    EXPECT_EQ(kx_write(me, &t, 1, &v), 0) << tag;
  }

  // The task started by hand.
  std::unique_ptr<kxt::Child> start(const std::vector<std::string>& env) {
    return std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_NETWHARF}, env);
  }
  // Whether it has ended (not yet collected).
  static bool ended(const kxt::Child& task) { return kxt::proc_state(task.pid()) == 'Z'; }
  // Until the task runs (its status 1) or has ended.
  bool running_or_ended(const kxt::Child& task) {
    return kxt::wait_until([&] { return ended(task) || analog("PL_STAT", 1) == 1; });
  }
  // ALPHA sends `value` to FLOW; lansend's exit code, its output in *out.
  int send(int value, std::string* out) {
    kxt::Child s({KX_HELPER_LANSEND, "--from", "127.0.0.11", "--to", "127.0.0.1", "--port", std::to_string(port),
                  "connect:intel", "bind:ANALOG:FLOW", "bound:1",
                  "values:ANALOG:" + id_text(id("FLOW")) + "=" + std::to_string(value), "close"});
    kxt::ExitStatus st = s.wait();
    *out = s.output();
    return st.exited ? st.code : -1;
  }
  // A running task's job: the value sent arrives in FLOW; then it is told
  // to end (SIGTERM) and ends 0.
  void receives_and_ends(kxt::Child* task, int value, const std::string& what) {
    std::string out;
    EXPECT_EQ(send(value, &out), 0) << what << "\n" << out;
    // The connect reply's bind time: the receive table's own time.
    struct stat st {};
    ASSERT_EQ(stat((ct + "/netwharf.ct").c_str(), &st), 0);
    EXPECT_NE(out.find("bindtime " + std::to_string(st.st_mtime)), std::string::npos) << what << "\n" << out;
    EXPECT_TRUE(kxt::wait_until([&] { return analog("FLOW") == value; })) << what << "\n" << out;
    // SIGTERM, as a stop from the console: it ends the receive step's wait
    // at once.
    task->kill(SIGTERM);
    const kxt::ExitStatus ended = task->wait();
    EXPECT_TRUE(ended.exited && ended.code == 0) << what << "\n" << task->output();
  }
  void expect_kept(const std::string& what) {
    EXPECT_EQ(analog("LEVEL"), kLevel) << what;
    EXPECT_EQ(text("NOTE"), kNote) << what;
  }
};

TEST_P(NetwharfFaults, AFileThatCannotBeReadStopsTheStartByNameAndTheNextStartReceives) {
  const bool cached = std::get<0>(GetParam());
  const std::string action = std::get<1>(GetParam());
  namespace fs = std::filesystem;
  // The inputs, and the cache as a clean start writes it.
  const auto inputs = [&] {
    auto m = kxt::tree_files(app + "/net");
    for (const char* f : {"netwharf.ct", "kxlanmon.ct"}) m[f] = kxt::read_file(ct + "/" + f);
    return m;
  };
  const auto inputs_before = inputs();
  int value = 100;
  std::string clean_cache;
  // Before each run: the cache as a clean start left it, or none.
  auto reset = [&] {
    fs::remove(ct + "/netwharf.dat");
    if (cached) kxt::write_file(ct + "/netwharf.dat", clean_cache);
  };
  auto faulted = [&](const std::vector<std::string>& env, const std::string& what) {
    reset();
    auto task = start(env);
    ASSERT_TRUE(running_or_ended(*task)) << what;
    if (!ended(*task)) {
      receives_and_ends(task.get(), ++value, what);
    } else {
      const kxt::ExitStatus st = task->wait();
      const int code = st.exited ? st.code : -1;
      const std::string said = task->output();
      EXPECT_FALSE(what.empty()) << "the counting run did not start\n" << said;
      if (code == -1) {
        EXPECT_EQ(action, "kill") << what << "\n" << said;
      } else {
        EXPECT_EQ(code, 1) << what << "\n" << said;
        bool named = false;
        for (const char* f : kFiles) named = named || said.find(std::string("NETWHARF: ") + f) != std::string::npos;
        EXPECT_TRUE(named) << what << "\n" << said;
        EXPECT_EQ(said.find("missing"), std::string::npos) << what << "\n" << said;
      }
    }
    EXPECT_EQ(inputs(), inputs_before) << what;
    // (The counting run without a cache before it writes the clean one.)
    const std::string cache = kxt::read_file(ct + "/netwharf.dat");
    if (!clean_cache.empty()) {
      EXPECT_TRUE(cache == clean_cache || (!cached && cache.empty())) << what << ": the cache is neither as before "
                                                                                 "nor as a clean start writes it";
    }
  };
  auto normal = [&](const std::string& what) {
    reset();
    auto task = start({});
    ASSERT_TRUE(running_or_ended(*task)) << what;
    ASSERT_FALSE(ended(*task)) << what << "\n" << task->output();
    receives_and_ends(task.get(), ++value, what);
    EXPECT_EQ(kxt::read_file(ct + "/netwharf.dat"), clean_cache) << what;
    std::vector<std::string> temps;
    kxt::tree_files(app, &temps);
    EXPECT_EQ(temps, std::vector<std::string>{}) << what;
    expect_kept(what);
  };

  if (cached) {
    // The cache the runs read: as a clean start writes it.
    auto task = start({});
    ASSERT_TRUE(running_or_ended(*task));
    ASSERT_FALSE(ended(*task)) << task->output();
    receives_and_ends(task.get(), ++value, "clean run");
    clean_cache = kxt::read_file(ct + "/netwharf.dat");
    ASSERT_FALSE(clean_cache.empty());
  }
  std::map<std::string, kxt::FaultLog> counted;  // by family set
  for (const kxt::LoopSlice& part : kxt::kLoopSlices) {
    if (part.action != action) continue;
    kxt::FaultPlan plan;
    plan.calls = part.calls;
    plan.path = app + "/";
    plan.prog = "netwharf";
    plan.log = tmp.file("fault.log");
    plan.action = part.action;
    plan.err = part.err;
    if (!counted.count(part.calls)) {
      // The counting run starts, receives and ends as a clean one; the
      // first without a cache before it writes the clean start's.
      fs::remove(plan.log);
      faulted(kxt::fault_env(plan), "");
      if (clean_cache.empty()) {
        clean_cache = kxt::read_file(ct + "/netwharf.dat");
        ASSERT_FALSE(clean_cache.empty());
      }
      counted[part.calls] = kxt::read_fault_log(plan.log);
    }
    const kxt::FaultLog& log_of_count = counted[part.calls];
    const long count = log_of_count.calls;
    EXPECT_GE(count, 3) << part.calls;
    // The part's N: every one in the release tree, the sanitizer tree's
    // one for each call site (the ENOSPC part stands alone; the others
    // share the sites of their family set).
    for (const long n : kxt::loop_points(log_of_count, part.first, part.step, 0, part.step == 1)) {
      if (HasFailure()) return;
      fs::remove(plan.log);
      plan.at = n;
      const std::string base = std::string(part.action) + " " + part.err + " at call " + std::to_string(n) +
                               " of " + std::to_string(count);
      SCOPED_TRACE(base);
      faulted(kxt::fault_env(plan), base);
      const kxt::FaultLog log = kxt::read_fault_log(plan.log);
      EXPECT_EQ(log.faults, 1);
      std::string what = base;
      for (const std::string& line : log.lines)
        if (line.rfind("FAULT ", 0) == 0) what = line;
      normal(what);
    }
  }
}

// Built: no cache before the run, so that it is written (every part).
// Cached: the cache a clean start wrote, read (the failed calls: a kill
// while reading is the same in both).
INSTANTIATE_TEST_SUITE_P(EachAction, NetwharfFaults,
                         ::testing::Values(std::make_tuple(false, "fail"), std::make_tuple(false, "kill"),
                                           std::make_tuple(true, "fail")),
                         [](const ::testing::TestParamInfo<std::tuple<bool, const char*>>& i) {
                           return std::string(std::get<0>(i.param) ? "Cached" : "Built") + "_" + std::get<1>(i.param);
                         });

}  // namespace
