// TOVREN started by the run-time manager in a generated application: ctwrite
// writes the domain SHARED with its task table (the manager and tovren), the
// pelda.ct files are written with their record codecs, LOGICLOOM and
// LOGICKILN build the domain's program, and overseer starts the domain.
// Tags are read and written with kxctl.
#include <gtest/gtest.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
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

// On-line changes of the tags a procedure uses, of every shape and kind, in
// turn on one plant whose program was built once: after each change the
// installation's restart rule stops the domain's procedures and has the
// manager start them again, and the program checks each tag against the
// build by name. A tag that moved, grew or was retyped within its kind is
// followed: a value written where it is now reaches the procedure. A tag
// that is gone, was made an array or a single value, shrank or changed its
// kind is refused by name at the start and at its use (status 2, the
// message tag naming it and the remedy), and the procedure computes nothing
// on it: OUT keeps the value the test put there. A mailbox tag of the
// table is no change at any start.
struct ProcChange {
  const char* what;
  const char* lines;       // IN, LEVEL, OUT (and a neighbour) after the change
  std::vector<Tag> tags;   // their records in the tag table (GO and BOX added)
  const char* level;       // LEVEL's element to write 7 into (null: none)
  const char* out;         // OUT after IN[0] = 100, IN[1] = 10 and a run; null: refused
  const char* said;        // the start's line about the change (part of it)
  const char* message;     // the message tag after the run, when refused
};

constexpr uint32_t at6(uint16_t offset) { return 6u | static_cast<uint32_t>(offset) << 16; }
const char kBuilt[] =
    "tag IN ANALOG SHARED dim=3 at=6:2\ntag LEVEL ANALOG SHARED at=6:10\ntag OUT ANALOG SHARED at=6:8\n";
const char kMoved[] = "tag(s) have another address, type or shape than when the program was built";
const char kRemedy[] = ": run logicloom, logickiln";

const ProcChange kProcChanges[] = {
    {"grown", "tag IN ANALOG SHARED dim=5 at=6:12\ntag LEVEL ANALOG SHARED at=6:10\ntag OUT ANALOG SHARED at=6:8\n",
     {{"IN", "5", 1, at6(12)}, {"LEVEL", "", 1, at6(10)}, {"OUT", "", 1, at6(8)}}, "LEVEL", "117", kMoved, nullptr},
    {"retyped", "tag IN LONGANA SHARED dim=3 at=7:1\ntag LEVEL ANALOG SHARED at=6:10\ntag OUT ANALOG SHARED at=6:8\n",
     {{"IN", "3", 4, 7u | 1u << 16}, {"LEVEL", "", 1, at6(10)}, {"OUT", "", 1, at6(8)}}, "LEVEL", "117", kMoved,
     nullptr},
    {"neighbour",
     "tag AHEAD ANALOG SHARED at=6:2\ntag IN ANALOG SHARED dim=3 at=6:3\ntag LEVEL ANALOG SHARED at=6:10\n"
     "tag OUT ANALOG SHARED at=6:8\n",
     {{"AHEAD", "", 1, at6(2)}, {"IN", "3", 1, at6(3)}, {"LEVEL", "", 1, at6(10)}, {"OUT", "", 1, at6(8)}}, "LEVEL",
     "117", kMoved, nullptr},
    {"written", "tag IN ANALOG SHARED dim=3 at=6:2\ntag LEVEL ANALOG SHARED at=6:10\ntag OUT ANALOG SHARED at=6:20\n",
     {{"IN", "3", 1, at6(2)}, {"LEVEL", "", 1, at6(10)}, {"OUT", "", 1, at6(20)}}, "LEVEL", "117", kMoved, nullptr},
    {"scalar_to_array",
     "tag IN ANALOG SHARED dim=3 at=6:2\ntag LEVEL ANALOG SHARED dim=3 at=6:10\ntag OUT ANALOG SHARED at=6:8\n",
     {{"IN", "3", 1, at6(2)}, {"LEVEL", "3", 1, at6(10)}, {"OUT", "", 1, at6(8)}}, "LEVEL[0]", nullptr,
     "tag LEVEL was made an array", "TOVREN: calc: tag LEVEL was made an array"},
    {"array_to_scalar", "tag IN ANALOG SHARED at=6:2\ntag LEVEL ANALOG SHARED at=6:10\ntag OUT ANALOG SHARED at=6:8\n",
     {{"IN", "", 1, at6(2)}, {"LEVEL", "", 1, at6(10)}, {"OUT", "", 1, at6(8)}}, "LEVEL", nullptr,
     "tag IN was made a single value", "TOVREN: calc: tag IN was made a single value"},
    {"shrunk", "tag IN ANALOG SHARED dim=2 at=6:2\ntag LEVEL ANALOG SHARED at=6:10\ntag OUT ANALOG SHARED at=6:8\n",
     {{"IN", "2", 1, at6(2)}, {"LEVEL", "", 1, at6(10)}, {"OUT", "", 1, at6(8)}}, "LEVEL", nullptr,
     "tag IN got fewer elements", "TOVREN: calc: tag IN got fewer elements"},
    {"kind", "tag IN ANALOG SHARED dim=3 at=6:2\ntag LEVEL MESSAGE SHARED at=8:1\ntag OUT ANALOG SHARED at=6:8\n",
     {{"IN", "3", 1, at6(2)}, {"LEVEL", "", 3, 8u | 1u << 16}, {"OUT", "", 1, at6(8)}}, nullptr, nullptr,
     "tag LEVEL changed its kind", "TOVREN: calc: tag LEVEL changed its kind"},
    {"removed", "tag LEVEL ANALOG SHARED at=6:10\ntag OUT ANALOG SHARED at=6:8\n",
     {{"LEVEL", "", 1, at6(10)}, {"OUT", "", 1, at6(8)}}, "LEVEL", nullptr, "tag IN left the tag table",
     "TOVREN: calc: tag IN is gone from the tag table: run logicloom, logickiln"},
};

class ProcTagChange : public TovrenApp {
 protected:
  void SetUp() override {
    TovrenApp::SetUp();
    kxt::write_file(app_ + "/shared/procs/calc.prg", "PROC calc\nBEGIN\nOUT = IN[0] + IN[1] + LEVEL\nEND\n");
  }
  std::string description() const override { return layout(kBuilt); }
  void write_pelda() override {
    ASSERT_NO_FATAL_FAILURE(write_tags({{"IN", "3", 1, at6(2)}, {"LEVEL", "", 1, at6(10)}, {"OUT", "", 1, at6(8)}},
                                       "pelda.ct"));
    write_triggers();
  }
  // The tag table `file` with GO and the mailbox BOX beside `tags`.
  void write_tags(std::vector<Tag> tags, const char* file) {
    tags.push_back(Tag{"GO", "", 0, id("GO")});
    tags.push_back(Tag{"BOX", "", 5, id("BOX")});
    std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return strcmp(a.name, b.name) < 0; });
    write_tag_table(file, tags);
  }
  // Segments of their own for the tags that move: the domain's other tags
  // fill the first segment of each type. The task's output goes to the
  // manager's (flag S, no log file).
  static std::string layout(const std::string& lines) {
    std::string d =
        kxt::managed_domain_desc("SHARED", "tovren flags=RS program=bin/tovren order=1 desc=\"procedures\"");
    d.insert(d.find('\n') + 1,
             "segment 0 DIGITAL\nsegment 1 ANALOG\nsegment 2 FLOAT\nsegment 3 MESSAGE\n"
             "segment 4 LONGANA\nsegment 5 MAILBOX\nsegment 6 ANALOG\nsegment 7 LONGANA\nsegment 8 MESSAGE\n");
    return d + "tag GO DIGITAL SHARED\ntag BOX MAILBOX SHARED\n" + lines;
  }
};

TEST_F(ProcTagChange, EachTagIsFollowedOrRefusedByName) {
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
  ASSERT_EQ(ctl({"write", "LEVEL", "7"}), 0);
  ASSERT_EQ(ctl({"write", "GO", "1"}), 0);
  ASSERT_TRUE(value("OUT", "47")) << m.output();

  int go = 1;
  for (const ProcChange& c : kProcChanges) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(generate(layout(c.lines), true));
    ASSERT_NO_FATAL_FAILURE(write_tags(c.tags, "pelda.cto"));
    // The program's next running text is then that of the restart.
    ASSERT_EQ(ctl({"write", "PL_MSG[1]", "changing"}), 0);
    kxt::Child lm({KX_HELPER_LIVEMEND, "-ISAMPLE", "-T60"});
    kxt::ExitStatus st = lm.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << lm.output();
    EXPECT_EQ(lm.output().find("left alone"), std::string::npos) << lm.output();
    ASSERT_TRUE(m.wait_line(c.said)) << m.output();
    ASSERT_TRUE(value("PL_MSG[1]", "Compiled Math and Logic running")) << m.output();
    EXPECT_TRUE(value("PL_STAT[1]", "1"));
    // Nothing but the change is said: the mailbox is no tag gone.
    if (strcmp(c.what, "removed") != 0) {
      EXPECT_EQ(m.output().find("no longer in the tag table"), std::string::npos) << m.output();
    }

    // The inputs where they are now (IN while it is an array of at least 2).
    const bool in_array = std::any_of(c.tags.begin(), c.tags.end(), [](const Tag& t) {
      return strcmp(t.name, "IN") == 0 && t.dims[0] && strcmp(t.dims, "2") != 0;
    });
    if (in_array) {
      ASSERT_EQ(ctl({"write", "IN[0]", "100"}), 0);
      ASSERT_EQ(ctl({"write", "IN[1]", "10"}), 0);
    }
    if (c.level) {
      ASSERT_EQ(ctl({"write", c.level, "7"}), 0);
    }
    ASSERT_EQ(ctl({"write", "OUT", "999"}), 0);
    go = 1 - go;
    ASSERT_EQ(ctl({"write", "GO", std::to_string(go)}), 0);
    if (c.out) {
      EXPECT_TRUE(value("OUT", c.out)) << m.output();
      EXPECT_TRUE(value("PL_STAT[1]", "1"));
    } else {
      const std::string text = strstr(c.message, "gone") ? std::string(c.message) : c.message + std::string(kRemedy);
      EXPECT_TRUE(value("PL_MSG[1]", text)) << m.output();
      EXPECT_TRUE(value("PL_STAT[1]", "2"));
      EXPECT_TRUE(value("OUT", "999")) << "computed on a refused tag";
    }
  }
  ASSERT_EQ(ctl({"write", "PL_SHUT", "1"}), 0);
  kxt::ExitStatus st = m.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m.output();
}

}  // namespace
