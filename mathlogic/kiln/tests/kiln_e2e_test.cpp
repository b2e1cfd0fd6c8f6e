// The math-and-logic road from procedure source to program: LOGICLOOM
// translates a fixture domain, then LOGICKILN compiles and links it by the
// installation's make file with the run-time library, the tree's compiler
// and kxld; the launcher TOVREN runs it only when it was built on the
// installation the launcher belongs to.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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
  const uint32_t kCtrl = tag(DIG, 2), kMsg = tag(MSG, 0);
  int read_int(uint32_t id) {
    int16_t v = -9999;
    return kx_read(mgr, &id, 1, &v) == 0 ? v : -9999;
  }
  std::string message() {
    char text[1100] = "";
    kx_msgdesc d = {text, static_cast<uint16_t>(sizeof text - 1), 0};
    if (kx_read(mgr, &kMsg, 1, &d) != 0) return "?";
    return std::string(text, d.len);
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

// An installation that moved: the program built on it is refused by the
// launcher of another (by name, how it differs, the remedy, status 2),
// and LOGICKILN of that other installation builds it again whole, after
// which the launcher starts it and the procedure computes. The first
// installation is a folder of links to this tree's files: another folder,
// the same library.
TEST_F(KilnTask, AProgramOfAnotherInstallationIsRefusedUntilBuiltAgain) {
  struct stat st;
  if (stat((kHome + "/lib/libkxtovren.a").c_str(), &st) != 0) GTEST_SKIP() << "no run-time library";
  ktype types[6];
  plant_types(types);
  static kproc tpl[KX_NSLOTS];
  plant_slots(tpl, {"overseer", "tovren"});
  tpl[1].stat_tag = kStat;
  tpl[1].msg_tag = kMsg;
  tpl[1].ctrl_tag = kCtrl;
  mgr = plant_open(types, 6, 0, tpl);
  ASSERT_EQ(mgr, 0);

  loomfix::App a;
  namespace fs = std::filesystem;
  const std::string old_home = a.tmp.file("oldhome");
  for (const char* f : {"bin/kxld", "lib/librtcore.so", "lib/libkxtovren.a", "lib/libkxtovcommon.a",
                        "lib/tovrenmain.o", "tovren/tovren.mak", "include/tovren", "msg"}) {
    fs::create_directories(fs::path(old_home + "/" + f).parent_path());
    fs::create_symlink(kHome + "/" + f, old_home + "/" + f);
  }
  ASSERT_EQ(symlink(a.dom().c_str(), (a.app + "/control").c_str()), 0);
  a.add_tag("TRIG", 0, kTrig);
  a.add_tag("IN", 1, kIn);
  a.add_tag("OUT", 1, kOut);
  a.add_trigger("tick");
  a.add_proc("tick");
  a.procs.back().trigger_tag = kTrig;
  a.source("tick.prg", "PROC tick\nBEGIN\nOUT = IN * 2\nEND\n");
  a.write_tables();
  ASSERT_EQ(a.run().code, 0);
  auto kiln = [&](const std::string& home) {
    kxt::Child k({KX_HELPER_LOGICKILN, "-NCONTROL"}, {"KXHOME=" + home, "KXAPP=" + a.app});
    EXPECT_EQ(k.wait(kxt::kCompileGuard).code, 0) << k.output();
    return k.output();
  };
  auto launch = [&] {
    std::vector<std::string> env = kControlEnv;
    env.insert(env.end(), {"KXHOME=" + kHome, "KXAPP=" + a.app});
    kxt::Child l({KX_HELPER_TOVREN}, env);
    const kxt::ExitStatus ls = l.wait();
    return ls.exited ? ls.code : -1;
  };
  EXPECT_EQ(kiln(old_home), "");
  const std::string built = a.app + "/control/tovren/ccontrol.exe";
  const std::string how = "(built on installation " + fs::canonical(old_home).string() + ", this is installation " +
                          fs::canonical(kHome).string() + ")";
  write_int(kCtrl, 1);
  EXPECT_EQ(launch(), 1);
  EXPECT_EQ(message(), "TOVREN: " + built + " was built on another installation or layout of the system " + how +
                           ": run logicloom, logickiln for the domain");
  EXPECT_EQ(read_int(kStat), 2);
  EXPECT_EQ(read_int(kCtrl), 0);

  EXPECT_EQ(kiln(kHome), built + " was built on another installation or layout of the system " + how +
                             ": it is built again whole\n");
  write_int(kCtrl, 1);
  EXPECT_EQ(launch(), 0);
  ASSERT_TRUE(kxt::wait_until([&] { return read_int(kStat) == 1; })) << message();
  write_int(kIn, 21);
  write_int(kTrig, 1);
  EXPECT_TRUE(kxt::wait_until([&] { return read_int(kOut) == 42; })) << message();
  // The run copy registered as "tovren": ended by its termination flag.
  const int tid = kx_name_to_id(mgr, "tovren");
  kproc p;
  ASSERT_EQ(kx_get_proc(tid, &p), 0);
  ASSERT_EQ(kx_set_term_flag(mgr, "tovren"), 0);
  const std::string stat_file = "/proc/" + std::to_string(p.pid) + "/stat";
  EXPECT_TRUE(kxt::wait_until([&] {
    const std::string s = kxt::read_file(stat_file);
    const size_t rp = s.rfind(')');
    return s.empty() || (rp != std::string::npos && s.compare(rp + 2, 1, "Z") == 0);
  }));
}

}  // namespace
