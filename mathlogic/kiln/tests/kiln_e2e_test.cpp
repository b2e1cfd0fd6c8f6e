// The math-and-logic road from procedure source to program: LOGICLOOM
// translates a fixture domain, then LOGICKILN compiles and links it by the
// installation's make file with the run-time library, the tree's compiler
// and kxld.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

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
  kxt::ExitStatus ks = kiln.wait();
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
  EXPECT_EQ(again.wait().code, 0);
  EXPECT_NE(again.output().find(target + " is up to date"), std::string::npos) << again.output();
  EXPECT_EQ(again.output().find("Compiling"), std::string::npos) << again.output();
}

}  // namespace
