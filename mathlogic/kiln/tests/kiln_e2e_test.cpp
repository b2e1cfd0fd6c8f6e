// The math-and-logic road from procedure source to program: LOGICLOOM
// translates a fixture domain, then LOGICKILN compiles and links it by the
// installation's make file with the run-time library, the tree's compiler
// and kxld.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kernel/tests/plant_test.h"
#include "mathlogic/loom/tests/loomfix.h"
#include "testing/kxtest.h"

namespace {

const std::string kHome = KX_HOME_DIR;

TEST(KilnEndToEnd, TranslatedProceduresBecomeAProgram) {
  struct stat st;
  if (stat((kHome + "/lib/libkxtovren.a").c_str(), &st) != 0) GTEST_SKIP() << "no run-time library";
  loomfix::App a;
  a.add_tag("IN", 1, 0x00010000);
  a.add_tag("OUT", 1, 0x00010001);
  a.add_trigger("TICK");
  a.add_proc("tick");
  a.source("tick.prg", "PROC tick\nBEGIN\nOUT = IN * 2\nEND\n");
  a.write_tables();
  loomfix::Result t = a.run();
  ASSERT_EQ(t.code, 0) << t.out;

  std::string build = a.dom() + "/tovren", target = build + "/cdom.exe";
  kxt::Child kiln({KX_HELPER_LOGICKILN, "-V", "-Ndom"}, {"KXHOME=" + kHome, "KXAPP=" + a.app});
  kxt::ExitStatus ks = kiln.wait(kxt::kCompileGuard);
  ASSERT_TRUE(ks.exited);
  ASSERT_EQ(ks.code, 0) << kiln.output();
  for (const char* src : {"tick.c", "glvars.c", "tovrenproc0.c"})
    EXPECT_NE(kiln.output().find(std::string(" \"") + src + "\"\n"), std::string::npos) << src;
  // The response file as the make file and the rules give it.
  std::string lib = kHome + "/lib/";
  std::string expected = "-Wl,-rpath," + kHome + "/lib" KILN_TEST_LKSAN " \"tick.o\" \n\"" + lib +
                         "tovrenmain.o\" \n\"glvars.o\" \n\"tovrenproc0.o\"\n-out:\"" + target + "\"\n\"" + lib +
                         "libkxtovren.a\" \n\"" + lib + "libkxtovcommon.a\" \n\"" + lib + "librtcore.so\"\n";
  EXPECT_EQ(kxt::read_file(build + "/tovren.lnk"), expected);
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0100, 0u);

  // A second run of both finds nothing to do.
  ASSERT_EQ(a.run().code, 0);
  kxt::Child again({KX_HELPER_LOGICKILN, "-V", "-Ndom"}, {"KXHOME=" + kHome, "KXAPP=" + a.app});
  EXPECT_EQ(again.wait(kxt::kCompileGuard).code, 0);
  EXPECT_NE(again.output().find(target + " is up to date"), std::string::npos) << again.output();
  EXPECT_EQ(again.output().find("Compiling"), std::string::npos) << again.output();
}

// The built program runs as the task "tovren" of the test database PLANT:
// a trigger write makes its procedure compute the output; the termination
// flag ends it with 0.
struct KilnTask : PlantTest {
  const uint32_t kTrig = tag(DIG, 1), kIn = tag(ANA, 2), kOut = tag(ANA, 3), kStat = tag(ANA, 15);
  int read_int(uint32_t id) {
    int16_t v = -9999;
    return kx_read(mgr, &id, 1, &v) == 0 ? v : -9999;
  }
  void write_int(uint32_t id, int v) {
    int16_t s = static_cast<int16_t>(v);
    ASSERT_EQ(kx_write(mgr, &id, 1, &s), 0);
  }
};

TEST_F(KilnTask, TheBuiltProgramRunsAsATask) {
  struct stat st;
  if (stat((kHome + "/lib/libkxtovren.a").c_str(), &st) != 0) GTEST_SKIP() << "no run-time library";
  ktype types[6];
  plant_types(types);
  static kproc tpl[KX_NSLOTS];
  plant_slots(tpl, {"overseer", "tovren"});
  tpl[1].stat_tag = kStat;
  mgr = plant_open(types, 6, 0, tpl);
  ASSERT_EQ(mgr, 0);

  // The kernel's domain is CONTROL: the fixture's domain folder under that
  // name too, in the lower case that LOGICKILN forms its names in.
  loomfix::App a;
  ASSERT_EQ(symlink(a.dom().c_str(), (a.app + "/control").c_str()), 0);
  a.add_tag("TRIG", 0, kTrig);
  a.add_tag("IN", 1, kIn);
  a.add_tag("OUT", 1, kOut);
  a.add_trigger("tick");
  a.add_proc("tick");
  a.procs.back().trigger_tag = kTrig;
  a.source("tick.prg", "PROC tick\nBEGIN\nOUT = IN * 2\nEND\n");
  a.write_tables();
  loomfix::Result t = a.run();
  ASSERT_EQ(t.code, 0) << t.out;
  kxt::Child kiln({KX_HELPER_LOGICKILN, "-NCONTROL"}, {"KXHOME=" + kHome, "KXAPP=" + a.app});
  ASSERT_EQ(kiln.wait(kxt::kCompileGuard).code, 0) << kiln.output();

  std::vector<std::string> env = kControlEnv;
  env.push_back("KXHOME=" + kHome);
  env.push_back("KXAPP=" + a.app);
  kxt::Child prog({a.app + "/control/tovren/ccontrol.exe"}, env);
  ASSERT_TRUE(kxt::wait_until([&] { return read_int(kStat) == 1; })) << prog.output();
  write_int(kIn, 21);
  write_int(kTrig, 1);
  EXPECT_TRUE(kxt::wait_until([&] { return read_int(kOut) == 42; })) << prog.output();
  ASSERT_EQ(kx_set_term_flag(mgr, "tovren"), 0);
  kxt::ExitStatus ps = prog.wait();
  EXPECT_TRUE(ps.exited);
  EXPECT_EQ(ps.code, 0) << prog.output();
}

}  // namespace
