// TOVREN started by the run-time manager in a generated application: ctwrite
// writes the domain SHARED with its task table (the manager and tovren), the
// pelda.ct files are written with their record codecs, LOGICLOOM and
// LOGICKILN build the domain's program, and overseer starts the domain.
// Tags are read and written with kxctl.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/ct/tests/object_id.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "mathlogic/lang/pelda.h"
#include "testing/kxtest.h"

namespace fs = std::filesystem;

namespace {

const std::string kHome = KX_HOME_DIR;

// The domain: the manager, the task under test in slot 1, and the tags
// the test reads and writes.
const std::string kDescription =
    kxt::managed_domain_desc("SHARED", "tovren flags=R program=bin/tovren order=1 desc=\"procedures\"") +
    "tag GO DIGITAL SHARED\n"
    "tag IN ANALOG SHARED dim=3\n"
    "tag OUT ANALOG SHARED\n"
    "tag BIG DIGITAL SHARED\n";

class TovrenApp : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = tmp_.file("app");
    kxt::set_app_env(kHome, app_, "SAMPLE", "SHARED", "op");
    kxt::write_file(tmp_.file("app.desc"), kDescription);
    kxt::Child gen({KX_HELPER_CTWRITE, "-A" + app_, tmp_.file("app.desc")});
    kxt::ExitStatus st = gen.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << gen.output();
    write_pelda();
    fs::create_directories(app_ + "/shared/procs");
    kxt::write_file(app_ + "/shared/procs/calc.prg",
                    "PROC calc\nBEGIN\nOUT = IN[1] * 2\nBIG = IN[1] > 10\nEND\n");
  }
  void TearDown() override { EXPECT_TRUE(shm_.leftovers().empty()); }

  uint32_t id(const std::string& name) { return ct_expect_tag(app_, name); }
  void write_pelda() {
    struct Tag {
      const char* name;
      const char* dims;
      int16_t type;
    } tags[] = {{"GO", "", 0}, {"IN", "3", 1}, {"OUT", "", 1}, {"BIG", "", 0}};
    CtFile ct{};
    ASSERT_EQ(ct_create(&ct, (app_ + "/ct").c_str(), "pelda.ct"), CT_OK);
    ASSERT_EQ(ct_add_table(&ct, "TAGS", PELDA_TAGS, 0, TAGDECL_SIZE), CT_OK);
    uint32_t n = 0;
    for (const Tag& t : tags) {
      TagDeclRecord r{};
      r.tag_id = id(t.name);
      snprintf(r.name, sizeof r.name, "%s", t.name);
      snprintf(r.dims, sizeof r.dims, "%s", t.dims);
      r.type = t.type;
      uint8_t raw[TAGDECL_SIZE];
      tagdecl_encode(raw, &r);
      ASSERT_EQ(ct_write_record(&ct, raw, n++), CT_OK);
    }
    ASSERT_EQ(ct_close(&ct), CT_OK);
    ASSERT_EQ(ct_create(&ct, (app_ + "/shared/ct").c_str(), "pelda.ct"), CT_OK);
    ASSERT_EQ(ct_add_table(&ct, "TRIG", PELDA_TRIGGERS, 0, TRIGGER_SIZE), CT_OK);
    TriggerRecord trig{"calc", 1};
    uint8_t traw[TRIGGER_SIZE];
    trigger_encode(traw, &trig);
    ASSERT_EQ(ct_write_record(&ct, traw, 0), CT_OK);
    ASSERT_EQ(ct_add_table(&ct, "ML", PELDA_PROCS, 0, MLREC_SIZE), CT_OK);
    MlRecord ml{0, id("GO"), 1, "calc"};
    uint8_t mraw[MLREC_SIZE];
    mlrec_encode(mraw, &ml);
    ASSERT_EQ(ct_write_record(&ct, mraw, 0), CT_OK);
    ASSERT_EQ(ct_close(&ct), CT_OK);
  }
  int ctl(std::vector<std::string> args) {
    args.insert(args.begin(), KX_HELPER_KXCTL);
    return kxt::run_exit_code(args);
  }
  bool value(const std::string& tag, const std::string& v) { return ctl({"wait", tag, v, "60"}) == 0; }
  // Live processes running `path` (an ended one not yet collected aside).
  static int running(const std::string& path) {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(e.path() / "exe", ec) != fs::path(path)) continue;
      const std::string st = kxt::read_file(e.path().string() + "/stat");
      const size_t rp = st.rfind(')');
      n += rp != std::string::npos && st.compare(rp + 2, 1, "Z") != 0;
    }
    return n;
  }

  kxt::ShmScope shm_;
  kxt::TempDir tmp_;
  std::string app_;
};

TEST_F(TovrenApp, ManagerStartsTheRunCopyAndAShutdownEndsIt) {
  for (std::vector<std::string> argv : {std::vector<std::string>{KX_HELPER_LOGICLOOM},
                                        std::vector<std::string>{KX_HELPER_LOGICKILN, "-NSHARED"}}) {
    kxt::Child c(argv);
    kxt::ExitStatus st = c.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << argv[0] << c.output();
  }
  const std::string built = app_ + "/shared/tovren/cshared.exe";
  kxt::Child m({KX_HELPER_OVERSEER, "-A" + app_});
  ASSERT_TRUE(m.wait_line("System monitoring started")) << m.output();
  // The launcher shows status 1 while it waits and copies; the run copy
  // shows its running text.
  ASSERT_TRUE(value("PL_MSG[1]", "Compiled Math and Logic running")) << m.output();
  EXPECT_TRUE(value("PL_STAT[1]", "1"));

  std::string run;
  for (auto& e : fs::directory_iterator(app_ + "/shared/tovren"))
    if (strcasecmp(e.path().filename().c_str(), "cshared1.exe") == 0) run = e.path();
  ASSERT_NE(run, "");
  struct stat bs, rs;
  ASSERT_EQ(stat(built.c_str(), &bs), 0);
  ASSERT_EQ(stat(run.c_str(), &rs), 0);
  EXPECT_EQ(rs.st_mode & 0777, 0755u);
  EXPECT_EQ(rs.st_mtim.tv_sec, bs.st_mtim.tv_sec);
  EXPECT_EQ(rs.st_mtim.tv_nsec, bs.st_mtim.tv_nsec);
  EXPECT_EQ(running(run), 1);

  ASSERT_EQ(ctl({"write", "IN[1]", "21"}), 0);
  ASSERT_EQ(ctl({"write", "GO", "1"}), 0);
  EXPECT_TRUE(value("OUT", "42"));
  EXPECT_TRUE(value("BIG", "1"));

  ASSERT_EQ(ctl({"write", "PL_SHUT", "1"}), 0);
  kxt::ExitStatus st = m.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m.output();
  EXPECT_TRUE(kxt::wait_until([&] { return running(run) == 0; }));
}

}  // namespace
