// A compiled program as a task of PLANT: started as a child from a folder
// holding its tag definition file, with the domain's procedure table in
// the application folder. A trigger write makes it run its procedures and
// the output tags take the computed values; EXIT ends it with its code; the
// termination flag ends it with 0; a procedure table that does not match
// the program stops it at start with 1.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ct/ct.h"
#include "kernel/tests/plant_test.h"
#include "mathlogic/lang/pelda.h"
#ifdef KX_HELPER_LOGICLOOM
#include "mathlogic/loom/tests/loomfix.h"
#endif
#include "testing/kxtest.h"

namespace {

// Tags of the program's list 0 (see ml_plant.c), and the task's status and
// message tags.
const uint32_t kTrigA = tag(DIG, 1), kInput = tag(ANA, 2), kFlt = tag(FLT, 0), kArr = tag(ANA, 4),
               kLong = tag(LNG, 0), kText = tag(MSG, 2), kTrigB = tag(DIG, 2), kGreater = tag(DIG, 3),
               kScaled = tag(ANA, 8), kStat = tag(ANA, 15), kMsgTag = tag(MSG, 3);

struct TagDef {
  uint32_t id;
  int ndims;
  int dim;
};
const TagDef kTags[] = {{kTrigA, 0, 0}, {kInput, 0, 0}, {kFlt, 0, 0},     {kArr, 1, 3},   {kLong, 0, 0},
                        {kText, 0, 0},  {kTrigB, 0, 0}, {kGreater, 0, 0}, {kScaled, 0, 0}};

void put32(std::string& s, int32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
}

std::string tag_file() {
  std::string s;
  for (const TagDef& t : kTags) {
    put32(s, static_cast<int32_t>(t.id));
    put32(s, static_cast<int32_t>(t.id & 0xFFFF));
    put32(s, t.ndims);
    for (int d = 0; d < 8; ++d) put32(s, d < t.ndims ? t.dim : 0);
  }
  put32(s, 0);
  put32(s, -99);
  s.append(36, '\0');
  return s;
}

struct MlRec {
  uint16_t marker;
  uint32_t trigger;
  uint16_t kind;
  const char* name;
};

// The domain's pelda.ct: a trigger table (type 1) before the ML table
// (type 2), whose kind-1 records with a marker other than 0xFFFF name the
// program's procedures in table order.
void write_pelda(const std::string& dir, const std::vector<MlRec>& recs) {
  mkdir(dir.c_str(), 0755);
  std::string ct_dir = dir + "/ct";
  mkdir(ct_dir.c_str(), 0755);
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, ct_dir.c_str(), "pelda.ct"), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "TRIGGERS", 1, 0, 20), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "MLPROC", 2, 0, 26), CT_OK);
  uint8_t trig[20] = {};
  ASSERT_EQ(ct_find_table(&ct, "TRIGGERS"), CT_OK);
  ASSERT_EQ(ct_write_record(&ct, trig, 0), CT_OK);
  ASSERT_EQ(ct_find_table(&ct, "MLPROC"), CT_OK);
  for (const MlRec& r : recs) {
    uint8_t b[26] = {};
    ct_put_u16(b, r.marker);
    ct_put_u32(b + 2, r.trigger);
    ct_put_u16(b + 6, r.kind);
    ct_put_text(b + 8, 18, r.name);
    ASSERT_EQ(ct_write_record(&ct, b, ct.entry.record_count), CT_OK);
  }
  ASSERT_EQ(ct_close(&ct), CT_OK);
}

const std::vector<MlRec> kProcs = {{0xFFFF, kTrigA, 1, "dropped"}, {0, kTrigA, 2, "kindtwo"},
                                   {0, kTrigA, 1, "calc"},          {1, kTrigA, 1, "leaky"},
                                   {2, kTrigB, 1, "quit"},          {3, 0xFFFFFFFFu, 1, "idle"}};

struct TaskTest : PlantTest {
  kxt::TempDir dir;
  std::unique_ptr<kxt::Child> child;
  std::string program;      // the program to start
  std::string domain_dir;   // where DOMAIN/ct/pelda.ct is written (empty: already there)

  void SetUp() override {
    ktype types[6];
    plant_types(types);
    static kproc tpl[KX_NSLOTS];
    plant_slots(tpl, {"overseer", "tovren"});
    tpl[1].stat_tag = kStat;
    tpl[1].msg_tag = kMsgTag;
    mgr = plant_open(types, 6, 0, tpl);
    ASSERT_EQ(mgr, 0);
    kxt::set_app_env(KX_HOME_DIR, dir.path(), "PLANT", "CONTROL", "op");
    // The program runs from a folder of its own, beside its tags0.bin.
    kxt::write_file(dir.file("ml_plant"), kxt::read_file(KX_HELPER_ML_PLANT));
    chmod(dir.file("ml_plant").c_str(), 0755);
    kxt::write_file(dir.file("tags0.bin"), tag_file());
    program = dir.file("ml_plant");
    domain_dir = dir.file("CONTROL");
  }
  void TearDown() override {
    child.reset();
    PlantTest::TearDown();
  }

  void trigger_until_terminated();
  void start() { child = std::make_unique<kxt::Child>(std::vector<std::string>{program}); }
  void exit_with_code();

  int read_int(uint32_t id) {
    unsigned char buf[16] = {};
    if (kx_read(mgr, &id, 1, buf) != 0) return -99999;
    int16_t v16;
    int32_t v32;
    if ((id & 0xFFFF) == LNG) {
      memcpy(&v32, buf, 4);
      return v32;
    }
    memcpy(&v16, buf, 2);
    return v16;
  }
  double read_flt(uint32_t id) {
    double v = 0;
    unsigned char buf[16] = {};
    if (kx_read(mgr, &id, 1, buf) == 0) memcpy(&v, buf, 8);
    return v;
  }
  std::string read_text(uint32_t id) {
    char text[1100] = {};
    kx_msgdesc d = {text, static_cast<uint16_t>(sizeof text - 1), 0};
    unsigned char buf[KX_MSG_DESC_SIZE];
    memcpy(buf, &d, sizeof d);
    if (kx_read(mgr, &id, 1, buf) != 0) return "<error>";
    memcpy(&d, buf, sizeof d);
    return std::string(text, d.len);
  }
  void write_int(uint32_t id, int v) {
    int16_t s = static_cast<int16_t>(v);
    ASSERT_EQ(kx_write(mgr, &id, 1, &s), 0);
  }
  bool active() {
    kglobals g;
    memset(&g, 0, sizeof g);
    kx_get_app_globals(mgr, &g);
    return (g.active >> 1) & 1u;
  }
};

// Trigger writes make the program compute its outputs; the termination flag
// ends it with 0 and its slot free.
void TaskTest::trigger_until_terminated() {
  if (!domain_dir.empty()) write_pelda(domain_dir, kProcs);
  start();
  ASSERT_TRUE(kxt::wait_until([&] { return read_int(kStat) == 1; })) << child->output();
  EXPECT_TRUE(active());

  // Input 7: the element [7] is out of range and stays untouched.
  write_int(kInput, 7);
  write_int(kTrigA, 1);
  ASSERT_TRUE(kxt::wait_until([&] { return read_int(kScaled) == 7000; })) << child->output();
  EXPECT_DOUBLE_EQ(read_flt(kFlt), 17.5);
  EXPECT_EQ(read_int(kArr + (1u << 16)), 7);
  EXPECT_EQ(read_int(kArr), 0);
  EXPECT_EQ(read_int(kArr + (2u << 16)), 0);
  EXPECT_EQ(read_int(kLong), 1007);
  EXPECT_EQ(read_text(kText), "v=7");
  EXPECT_EQ(read_int(kGreater), 0);
  ASSERT_TRUE(child->wait_line("lock level(s) held"));
  EXPECT_NE(child->output().find("out of range"), std::string::npos) << child->output();
  EXPECT_NE(child->output().find("lock level(s) held"), std::string::npos) << child->output();

  // Another signal is taken and the loop goes on; the lock the procedure
  // left is gone, so this write and the next run go on.
  ASSERT_EQ(kx_send_sig(mgr, "tovren", 7), 0);
  write_int(kInput, 100);
  write_int(kTrigA, 0);
  ASSERT_TRUE(kxt::wait_until([&] { return read_int(kScaled) == 32767; })) << child->output();
  EXPECT_EQ(read_int(kGreater), 1);
  EXPECT_EQ(read_int(kLong), 1100);
  EXPECT_EQ(read_text(kText), "v=100");

  ASSERT_EQ(kx_set_term_flag(mgr, "tovren"), 0);
  kxt::ExitStatus st = child->wait();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0) << child->output();
  EXPECT_EQ(read_int(kStat), 0);
  EXPECT_EQ(read_text(kMsgTag), "Compiled Math and Logic stopped");
  EXPECT_FALSE(active());
}

TEST_F(TaskTest, TriggerRunsProceduresUntilTerminated) { trigger_until_terminated(); }

// Builds `out` from C sources with the installation's headers, main object
// and archives, by the tree's C compiler started from an argument vector as
// the build driver starts it. True when it built.
bool build(const std::vector<std::string>& sources, const std::string& incdir, const std::string& out) {
  const std::string home = KX_HOME_DIR;
  std::vector<std::string> argv = {KX_TOV_CC, "-O2", "-Wall", "-Werror=implicit-function-declaration",
                                   "-I" + home + "/include/tovren", "-I" + incdir};
#ifdef KX_TOV_SANITIZE
  argv.insert(argv.end(), {"-fsanitize=address,undefined", "-fno-sanitize-recover=all"});
#endif
  argv.insert(argv.end(), sources.begin(), sources.end());
  argv.insert(argv.end(), {home + "/lib/tovrenmain.o", "-L" + home + "/lib", "-lkxtovren", "-lkxtovcommon",
                           "-lrtcore", "-lstdc++", "-lm", "-Wl,-rpath," + home + "/lib", "-o", out});
  kxt::Child cc(argv);
  kxt::ExitStatus st = cc.wait(kxt::kCompileGuard);
  EXPECT_TRUE(st.exited && st.code == 0) << cc.output();
  return st.exited && st.code == 0;
}

TEST_F(TaskTest, InstalledLibraryBuildsTheProgram) {
  ASSERT_TRUE(build({KX_TOV_SOURCE}, dir.path(), program));
  trigger_until_terminated();
}

#ifdef KX_HELPER_LOGICLOOM
// The same procedures as ml_plant.c, as a source of the procedure language,
// over a tag table that gives LOGICLOOM the same tag list.
const char kSource[] =
    "CBEGIN\nchar *same(char *s) { return s; }\ncend\n"
    "DECLARE CFUNC STRING same(STRING)\n"
    "PROC calc\nBEGIN\nFOUT = INP * 2.5\nARR[1] = INP\nARR[INP] = 77\nLOUT = ARR[1] + 1000\n"
    "TOUT = same(\"v=\" + INP)\nGRT == INP > 10\nSCALED = INP * 1000\nEND\n"
    "PROC leaky\nBEGIN\nLOCK\nLOCK\nEND\n"
    "PROC quit\nBEGIN\nEXIT INP\nEND\n"
    "PROC idle\nBEGIN\nEND\n";

struct LoomTaskTest : TaskTest {
  loomfix::App app;
  void SetUp() override {
    TaskTest::SetUp();
    translate_and_build(kSource, kProcs);
  }
  // Translates `source` (as calc.prg) with the procedure table `procs` and
  // builds the program from the translator's output.
  void translate_and_build(const char* source, const std::vector<MlRec>& procs) {
    const char* names[] = {"TRIGA", "INP", "FOUT", "ARR", "LOUT", "TOUT", "TRIGB", "GRT", "SCALED"};
    const int types[] = {0, 1, 2, 1, 4, 3, 0, 0, 1};
    for (size_t i = 0; i < std::size(kTags); ++i)
      app.add_tag(names[i], types[i], kTags[i].id, kTags[i].ndims ? "3" : "");
    app.add_trigger("calc");
    for (const MlRec& r : procs) {
      app.add_proc(r.name, r.kind, r.marker);
      app.procs.back().trigger_tag = r.trigger;
    }
    app.source("calc.prg", source);
    app.write_tables();
    loomfix::Result r = app.run({"-C"});
    ASSERT_EQ(r.code, 0) << r.out;
    // The kernel's domain is CONTROL; the program finds its tables there.
    ASSERT_EQ(symlink(app.dom().c_str(), (app.app + "/CONTROL").c_str()), 0);
    setenv("KXAPP", app.app.c_str(), 1);
    std::string out = app.dom() + "/tovren";
    program = out + "/cdom.exe";
    domain_dir.clear();
    ASSERT_TRUE(build({out + "/calc.c", out + "/glvars.c", out + "/tovrenproc0.c"}, out, program));
  }
};

TEST_F(LoomTaskTest, TranslatedProceduresRunOnTriggers) { trigger_until_terminated(); }
TEST_F(LoomTaskTest, TranslatedExitEndsWithItsCode) { exit_with_code(); }

// A procedure's own arrays indexed by computed subscripts out of range, just
// past either end and far past (tens of millions of elements), in stores and
// reads: each access gives one message naming the subscript; a read gives 0,
// a store writes nothing (the elements in range and the arrays beside keep
// their values); the program keeps running.
const char kArraySource[] =
    "PROC probe\nBEGIN\n"
    "DECLARE INT a[3], v[3], b[3], i\nDECLARE LONG w[2][3]\nDECLARE FLOAT f[2]\n"
    "DECLARE STRING s[2]\n"
    "i = 0\nWHILE i < 3\n a[i] = 1\n v[i] = 10 + i\n b[i] = 100\n w[0][i] = 1000\n"
    " w[1][i] = 2000\n i = i + 1\nWEND\nf[0] = 0.5\nf[1] = 0.25\ns[0] = \"x\"\ns[1] = \"y\"\n"
    // six stores out of range
    "v[INP] = 7\nv[INP * 1000] = 7\nw[0][INP] = 7\nw[INP][0] = 7\nf[INP] = 7\ns[INP] = \"bad\"\n"
    // six reads out of range
    "SCALED = v[INP] + v[INP * 1000]\nLOUT = w[0][INP] + w[INP][1]\nFOUT = f[INP]\n"
    "ARR[0] = a[0] + a[1] + a[2] + v[0] + v[1] + v[2] + b[0] + b[1] + b[2]\n"
    "ARR[1] = w[0][0] + w[0][1] + w[0][2] + w[1][0] + w[1][1] + w[1][2]\n"
    "ARR[2] = (f[0] + f[1]) * 4\n"
    "TOUT = s[0] + s[1] + s[INP] + \"|\" + INP\nEND\n";

struct LocalArrayTest : LoomTaskTest {
  void SetUp() override {
    TaskTest::SetUp();
    translate_and_build(kArraySource, {{0, kTrigA, 1, "probe"}});
  }
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(LocalArrayTest, SubscriptsOutOfRangeGiveMessagesAndTouchNothing) {
  start();
  ASSERT_TRUE(kxt::wait_until([&] { return read_int(kStat) == 1; })) << child->output();
  int round = 0;
  for (int inp : {3, -1, 30000, -30000}) {
    SCOPED_TRACE(inp);
    size_t from = child->output().size();
    write_int(kInput, inp);
    write_int(kTrigA, ++round % 2);
    const std::string done = "|" + std::to_string(inp);
    ASSERT_TRUE(kxt::wait_until([&] {
      std::string t = read_text(kText);
      return t.size() >= done.size() && t.compare(t.size() - done.size(), done.size(), done) == 0;
    })) << child->output();
    EXPECT_EQ(read_text(kText), "xy0" + done);  // s[INP] read as 0
    EXPECT_EQ(read_int(kScaled), 0);
    EXPECT_EQ(read_int(kLong), 0);
    EXPECT_EQ(read_flt(kFlt), 0.0);
    EXPECT_EQ(read_int(kArr), 3 + 33 + 300);
    EXPECT_EQ(read_int(kArr + (1u << 16)), 9000);
    EXPECT_EQ(read_int(kArr + (2u << 16)), 3);
    // One message per access, naming the subscript: v[INP * 1000] twice.
    const std::string sub = "array subscript " + std::to_string(inp) + " out of range";
    const std::string far = "array subscript " + std::to_string(inp * 1000) + " out of range";
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(child->wait_line("array subscript")) << child->output();
    std::string said = child->output().substr(from);
    EXPECT_EQ(count_of(said, "array subscript"), 12u) << said;
    EXPECT_EQ(count_of(said, sub), 10u) << said;
    EXPECT_EQ(count_of(said, far), 2u) << said;
    EXPECT_EQ(read_int(kStat), 1);
  }
  ASSERT_EQ(kx_set_term_flag(mgr, "tovren"), 0);
  kxt::ExitStatus st = child->wait();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0) << child->output();
}
#endif

// EXIT 3 ends the program with code 3, its text shown and its slot free.
void TaskTest::exit_with_code() {
  if (!domain_dir.empty()) write_pelda(domain_dir, kProcs);
  start();
  ASSERT_TRUE(kxt::wait_until([&] { return read_int(kStat) == 1; })) << child->output();
  write_int(kInput, 3);
  write_int(kTrigB, 1);
  kxt::ExitStatus st = child->wait();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 3) << child->output();
  EXPECT_NE(child->output().find("procedure EXIT with code 3"), std::string::npos) << child->output();
  EXPECT_EQ(read_text(kMsgTag), "TOVREN: procedure EXIT with code 3");
  EXPECT_FALSE(active());
}

TEST_F(TaskTest, ExitEndsWithItsCode) { exit_with_code(); }

TEST_F(TaskTest, ProcedureCountMismatchStopsAtStart) {
  std::vector<MlRec> fewer(kProcs.begin(), kProcs.end() - 1);
  write_pelda(dir.file("CONTROL"), fewer);
  start();
  kxt::ExitStatus st = child->wait();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 1) << child->output();
  EXPECT_NE(child->output().find("holds 4 procedures, the procedure table 3"), std::string::npos)
      << child->output();
  EXPECT_FALSE(active());
}

// A damaged tag definition file stops the program at start.
TEST_F(TaskTest, BadTagFileStopsAtStart) {
  write_pelda(dir.file("CONTROL"), kProcs);
  std::string bad = tag_file();
  bad[8] = 9;  // ndims of the first record
  kxt::write_file(dir.file("tags0.bin"), bad);
  start();
  kxt::ExitStatus st = child->wait();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 1) << child->output();
  EXPECT_NE(child->output().find("tag definition file"), std::string::npos) << child->output();
}

// The names of the build's tags beside the program, but no tag table of
// the application to find them in: the present addresses are not known, so
// the program does not start on those of its build.
TEST_F(TaskTest, BuildNamesWithoutTheTagTableStopAtStart) {
  write_pelda(dir.file("CONTROL"), kProcs);
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, dir.path().c_str(), PELDA_BUILD_TAGS), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "TAGS", PELDA_TAGS, 0, TAGDECL_SIZE), CT_OK);
  ASSERT_EQ(ct_close(&ct), CT_OK);
  start();
  kxt::ExitStatus st = child->wait();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 1) << child->output();
  EXPECT_NE(child->output().find("cannot read the tag table " + dir.file("ct/pelda.ct")), std::string::npos)
      << child->output();
  EXPECT_FALSE(active());
}

}  // namespace
