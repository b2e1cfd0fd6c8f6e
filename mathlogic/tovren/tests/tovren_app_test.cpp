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

// A tag of the application's tag table: name, dimensions, type, id.
struct Tag {
  const char* name;
  const char* dims;
  int16_t type;
  uint32_t id;
};

class TovrenApp : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = tmp_.file("app");
    kxt::set_app_env(kHome, app_, "SAMPLE", "SHARED", "op");
    ASSERT_NO_FATAL_FAILURE(generate(description(), false));
    write_pelda();
    fs::create_directories(app_ + "/shared/procs");
    kxt::write_file(app_ + "/shared/procs/calc.prg",
                    "PROC calc\nBEGIN\nOUT = IN[1] * 2\nBIG = IN[1] > 10\nEND\n");
  }
  void TearDown() override { EXPECT_TRUE(shm_.leftovers().empty()); }

  virtual std::string description() const { return kDescription; }
  // Writes the tables of `d` (with --online as .cto beside the running ones).
  void generate(const std::string& d, bool online) {
    kxt::write_file(tmp_.file("app.desc"), d);
    std::vector<std::string> argv = {KX_HELPER_CTWRITE, "-A" + app_};
    if (online) argv.push_back("--online");
    argv.push_back(tmp_.file("app.desc"));
    kxt::Child gen(argv);
    kxt::ExitStatus st = gen.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << gen.output();
  }

  uint32_t id(const std::string& name) { return ct_expect_tag(app_, name); }
  // The application's tag table `file` (in name order, as tabmill writes it).
  void write_tag_table(const char* file, const std::vector<Tag>& tags) {
    CtFile ct{};
    ASSERT_EQ(ct_create(&ct, (app_ + "/ct").c_str(), file), CT_OK);
    ASSERT_EQ(ct_add_table(&ct, "TAGS", PELDA_TAGS, 0, TAGDECL_SIZE), CT_OK);
    uint32_t n = 0;
    for (const Tag& t : tags) {
      TagDeclRecord r{};
      r.tag_id = t.id;
      snprintf(r.name, sizeof r.name, "%s", t.name);
      snprintf(r.dims, sizeof r.dims, "%s", t.dims);
      r.type = t.type;
      uint8_t raw[TAGDECL_SIZE];
      tagdecl_encode(raw, &r);
      ASSERT_EQ(ct_write_record(&ct, raw, n++), CT_OK);
    }
    ASSERT_EQ(ct_close(&ct), CT_OK);
  }
  virtual void write_pelda() {
    ASSERT_NO_FATAL_FAILURE(write_tag_table(
        "pelda.ct", {{"BIG", "", 0, id("BIG")}, {"GO", "", 0, id("GO")}, {"IN", "3", 1, id("IN")}, {"OUT", "", 1, id("OUT")}}));
    write_triggers();
  }
  void write_triggers() {
    CtFile ct{};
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

// An on-line change of a tag that a procedure uses, of each kind, while the
// procedure runs: the installation's restart rule stops the domain's
// procedures and has the manager start them again, and the program finds
// its tags' present addresses, types and shapes by name. A value written
// where the tag is now reaches the procedure; a tag that has left the table
// is named in the task's message, with status 2.
struct ProcChange {
  const char* what;
  const char* lines;  // IN, OUT (and a neighbour) after the change
  std::vector<Tag> tags;  // the tag table after it (ids filled in)
  const char* out;    // OUT after IN[0] = 100 and a run
};

const char kInBefore[] = "tag IN ANALOG SHARED dim=3 at=6:2\ntag OUT ANALOG SHARED at=6:8\n";
constexpr uint32_t at6(uint16_t offset) { return 6u | static_cast<uint32_t>(offset) << 16; }

const ProcChange kProcChanges[] = {
    {"grown", "tag IN ANALOG SHARED dim=5 at=6:10\ntag OUT ANALOG SHARED at=6:8\n",
     {{"IN", "5", 1, at6(10)}, {"OUT", "", 1, at6(8)}}, "110"},
    {"shrunk", "tag IN ANALOG SHARED dim=2 at=6:2\ntag OUT ANALOG SHARED at=6:8\n",
     {{"IN", "2", 1, at6(2)}, {"OUT", "", 1, at6(8)}}, "110"},
    {"retyped", "tag IN LONGANA SHARED dim=3 at=7:1\ntag OUT ANALOG SHARED at=6:8\n",
     {{"IN", "3", 4, 7u | 1u << 16}, {"OUT", "", 1, at6(8)}}, "110"},
    {"removed", "tag OUT ANALOG SHARED at=6:8\n", {{"OUT", "", 1, at6(8)}}, nullptr},
    {"neighbour", "tag AHEAD ANALOG SHARED at=6:2\ntag IN ANALOG SHARED dim=3 at=6:3\ntag OUT ANALOG SHARED at=6:8\n",
     {{"AHEAD", "", 1, at6(2)}, {"IN", "3", 1, at6(3)}, {"OUT", "", 1, at6(8)}}, "110"},
    {"written", "tag IN ANALOG SHARED dim=3 at=6:2\ntag OUT ANALOG SHARED at=6:20\n",
     {{"IN", "3", 1, at6(2)}, {"OUT", "", 1, at6(20)}}, "110"},
};

void PrintTo(const ProcChange& c, std::ostream* os) { *os << c.what; }

class ProcTagChange : public TovrenApp, public ::testing::WithParamInterface<ProcChange> {
 protected:
  void SetUp() override {
    TovrenApp::SetUp();
    kxt::write_file(app_ + "/shared/procs/calc.prg", "PROC calc\nBEGIN\nOUT = IN[0] + IN[1]\nEND\n");
  }
  std::string description() const override { return layout(kInBefore); }
  void write_pelda() override {
    ASSERT_NO_FATAL_FAILURE(
        write_tag_table("pelda.ct", {{"GO", "", 0, id("GO")}, {"IN", "3", 1, at6(2)}, {"OUT", "", 1, at6(8)}}));
    write_triggers();
  }
  // Segments of their own for the tags that move: the domain's other tags
  // fill the first segment of each type.
  static std::string layout(const std::string& lines) {
    std::string d = kxt::managed_domain_desc("SHARED", "tovren flags=R program=bin/tovren order=1 desc=\"procedures\"");
    d.insert(d.find('\n') + 1,
             "segment 0 DIGITAL\nsegment 1 ANALOG\nsegment 2 FLOAT\nsegment 3 MESSAGE\n"
             "segment 4 LONGANA\nsegment 5 MAILBOX\nsegment 6 ANALOG\nsegment 7 LONGANA\n");
    return d + "tag GO DIGITAL SHARED\n" + lines;
  }
};

TEST_P(ProcTagChange, TheProceduresFollowTheirTags) {
  const ProcChange& c = GetParam();
  for (std::vector<std::string> argv : {std::vector<std::string>{KX_HELPER_LOGICLOOM},
                                        std::vector<std::string>{KX_HELPER_LOGICKILN, "-NSHARED"}}) {
    kxt::Child b(argv);
    kxt::ExitStatus st = b.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << argv[0] << b.output();
  }
  kxt::Child m({KX_HELPER_OVERSEER, "-A" + app_, "-T60"});
  ASSERT_TRUE(m.wait_line("System monitoring started")) << m.output();
  ASSERT_TRUE(value("PL_MSG[1]", "Compiled Math and Logic running")) << m.output();
  ASSERT_EQ(ctl({"write", "IN[0]", "30"}), 0);
  ASSERT_EQ(ctl({"write", "IN[1]", "10"}), 0);
  ASSERT_EQ(ctl({"write", "GO", "1"}), 0);
  ASSERT_TRUE(value("OUT", "40"));

  ASSERT_NO_FATAL_FAILURE(generate(layout(c.lines), true));
  std::vector<Tag> tags = c.tags;
  tags.insert(tags.begin() + (tags[0].name[0] == 'A' ? 1 : 0), Tag{"GO", "", 0, id("GO")});
  ASSERT_NO_FATAL_FAILURE(write_tag_table("pelda.cto", tags));
  kxt::Child lm({KX_HELPER_LIVEMEND, "-ISAMPLE", "-T60"});
  kxt::ExitStatus st = lm.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << lm.output();
  EXPECT_EQ(lm.output().find("left alone"), std::string::npos) << lm.output();
  // Started again by the rule: the manager's restart shows first the
  // launcher's texts, then the program's running text.
  ASSERT_TRUE(value("PL_MSG[1]", "Compiled Math and Logic running")) << m.output();

  if (c.out) {
    ASSERT_EQ(ctl({"write", "IN[0]", "100"}), 0);
  }
  ASSERT_EQ(ctl({"write", "GO", "0"}), 0);
  if (c.out) {
    EXPECT_TRUE(value("OUT", c.out)) << c.what << m.output();
  } else {
    EXPECT_TRUE(value("PL_MSG[1]", "TOVREN: calc: tag IN is gone from the tag table: run logicloom, logickiln"))
        << m.output();
    EXPECT_TRUE(value("PL_STAT[1]", "2"));
  }
  ASSERT_EQ(ctl({"write", "PL_SHUT", "1"}), 0);
  st = m.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m.output();
}

INSTANTIATE_TEST_SUITE_P(EachKind, ProcTagChange, ::testing::ValuesIn(kProcChanges),
                         [](const ::testing::TestParamInfo<ProcChange>& i) { return std::string(i.param.what); });

}  // namespace
