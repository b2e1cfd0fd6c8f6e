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

#include "common/ct/apptables.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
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
  // Another installation: the folder `home` of links to each of `files`
  // of this tree's installation (another folder, the same files).
  static void link_installation(const std::string& home, std::initializer_list<const char*> files) {
    namespace fs = std::filesystem;
    for (const char* f : files) {
      fs::create_directories(fs::path(home + "/" + f).parent_path());
      fs::create_symlink(kHome + "/" + f, home + "/" + f);
    }
  }
  // The procedure of the installation tests, in domain CONTROL: OUT = IN * 2
  // at each write of TRIG; its tables written.
  void doubling_procedure(loomfix::App& a) {
    ASSERT_EQ(symlink(a.dom().c_str(), (a.app + "/control").c_str()), 0);
    a.add_tag("TRIG", 0, kTrig);
    a.add_tag("IN", 1, kIn);
    a.add_tag("OUT", 1, kOut);
    a.add_trigger("tick");
    a.add_proc("tick");
    a.procs.back().trigger_tag = kTrig;
    a.source("tick.prg", "PROC tick\nBEGIN\nOUT = IN * 2\nEND\n");
    a.write_tables();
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
  ASSERT_NO_FATAL_FAILURE(doubling_procedure(a));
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
  link_installation(old_home, {"bin/kxld", "lib/librtcore.so", "lib/libkxtovren.a", "lib/libkxtovcommon.a",
                               "lib/tovrenmain.o", "tovren/tovren.mak", "include/tovren", "msg"});
  ASSERT_NO_FATAL_FAILURE(doubling_procedure(a));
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

// The guide's "Upgrading the installation", followed step by step with a
// procedure and a task of one's own (the guide's partcount, its source read
// from the guide and built with the guide's pkg-config line). The older
// installation A is a folder of links to this tree's files: another folder,
// which the programs built on it point into; B is this tree's installation.
// On A the procedure computes and the task counts; the plant stops; on B
// the launcher refuses the old program until logicloom and logickiln of B
// have run; the task is built again with B's pkg-config file; A is then
// removed, and the procedure computes and the task counts on B, so neither
// still loads anything of A.
TEST_F(KilnTask, TheGuidesUpgradeStepsGiveARunningPlant) {
  struct stat st;
  if (stat((kHome + "/lib/libkxtovren.a").c_str(), &st) != 0) GTEST_SKIP() << "no run-time library";
  namespace fs = std::filesystem;
  const uint32_t kSpeed = tag(ANA, 4), kPcStat = tag(ANA, 16), kPcMsg = tag(MSG, 1), kParts = tag(LNG, 0);
  static kproc tpl[KX_NSLOTS];
  plant_slots(tpl, {"overseer", "tovren", "partcount"});
  tpl[1].stat_tag = kStat;
  tpl[1].msg_tag = kMsg;
  tpl[1].ctrl_tag = kCtrl;
  tpl[2].stat_tag = kPcStat;
  tpl[2].msg_tag = kPcMsg;
  auto start_plant = [&] {
    ktype types[6];
    plant_types(types);
    mgr = plant_open(types, 6, 0, tpl);
    return mgr == 0;
  };

  // Files, not folders, are linked: the pkg-config file's folders are
  // relative to the folder it is found in, so a task built on A names A.
  loomfix::App a;
  const std::string old_home = a.tmp.file("oldhome");
  link_installation(old_home, {"bin/kxld", "lib/librtcore.so", "lib/libkxtag.so", "lib/libkxtovren.a",
                               "lib/libkxtovcommon.a", "lib/tovrenmain.o", "lib/pkgconfig/tavolan.pc",
                               "tovren/tovren.mak", "include/tovren", "include/kx.h", "include/kxtagid.h", "msg"});
  // The procedure of one's own in domain CONTROL, and the task's tags in
  // the application's object table, where kxtag_id finds them by name.
  ASSERT_NO_FATAL_FAILURE(doubling_procedure(a));
  {
    CtFile ct{};
    ASSERT_EQ(ct_create(&ct, a.app.c_str(), "ct/object.ct"), CT_OK);
    ASSERT_EQ(ct_add_table(&ct, "TAG", 0, 0, OBJECT_RECORD_SIZE), CT_OK);
    // In the table's name order.
    const struct {
      const char* name;
      const char* type;
      uint32_t id;
    } objs[] = {{"PARTS", "LONG", kParts}, {"SPEED", "ANALOG", kSpeed}};
    for (const auto& o : objs) {
      ObjectRecord r{};
      snprintf(r.name, sizeof r.name, "%s", o.name);
      snprintf(r.domain, sizeof r.domain, "CONTROL");
      snprintf(r.type, sizeof r.type, "%s", o.type);
      r.segment = ct_tag_segment(o.id);
      r.offset = ct_tag_offset(o.id);
      uint8_t raw[OBJECT_RECORD_SIZE];
      object_record_encode(raw, &r);
      ASSERT_EQ(ct_write_record(&ct, raw, ct.entry.record_count), CT_OK);
    }
    ASSERT_EQ(ct_close(&ct), CT_OK);
  }
  const std::string guide = kxt::read_file(std::string(KX_SOURCE_DIR) + "/docs/your-application.md");
  const std::string open = "```c src/partcount.c\n";
  const size_t from = guide.find(open), to = guide.find("\n```", from + open.size());
  ASSERT_NE(from, std::string::npos) << "no partcount source in the guide";
  ASSERT_NE(to, std::string::npos);
  fs::create_directories(a.app + "/src");
  fs::create_directories(a.app + "/bin");
  kxt::write_file(a.app + "/src/partcount.c", guide.substr(from + open.size(), to + 1 - from - open.size()));

  auto kiln = [&](const std::string& home) {
    kxt::Child k({KX_HELPER_LOGICKILN, "-NCONTROL"}, {"KXHOME=" + home, "KXAPP=" + a.app});
    EXPECT_EQ(k.wait(kxt::kCompileGuard).code, 0) << k.output();
    return k.output();
  };
  // The guide's build of a task of one's own, as its user types it (the
  // sanitizer tree's libraries need its run-time in the program too).
  auto build_task = [&](const std::string& home) {
    kxt::Child cc({"/bin/bash", "-c",
                   "set -e; cd \"$KXAPP\"; export PKG_CONFIG_PATH=\"$TAVOLAN/lib/pkgconfig\"; "
                   "cc -o bin/partcount src/partcount.c $(pkg-config --cflags --libs tavolan)" KILN_TEST_LKSAN},
                  {"KXAPP=" + a.app, "TAVOLAN=" + home}, kxt::Session::kTest, kxt::Stderr::kMerged);
    const kxt::ExitStatus cs = cc.wait(kxt::kCompileGuard);
    EXPECT_TRUE(cs.exited && cs.code == 0) << "the guide's cc and pkg-config line failed (are cc and pkg-config "
                                              "installed?):\n"
                                           << cc.output();
  };
  std::vector<std::string> env = kControlEnv;
  env.push_back("KXAPP=" + a.app);
  auto launch = [&](const std::string& home) {
    std::vector<std::string> e = env;
    e.push_back("KXHOME=" + home);
    write_int(kCtrl, 1);
    kxt::Child l({KX_HELPER_TOVREN}, e);
    const kxt::ExitStatus ls = l.wait();
    return ls.exited ? ls.code : -1;
  };
  // The procedure computes on a trigger; the task counts a change of SPEED
  // once it says it counts.
  auto plant_runs = [&](kxt::Child& task, int in, int parts) {
    ASSERT_TRUE(kxt::wait_until([&] { return read_int(kStat) == 1; })) << message();
    write_int(kIn, in);
    write_int(kTrig, 1);
    EXPECT_TRUE(kxt::wait_until([&] { return read_int(kOut) == 2 * in; })) << message();
    // A task that cannot start (its libraries not found) ends at once.
    kxt::wait_until([&] { return read_int(kPcStat) == 1 || kxt::proc_state(task.pid()) == 'Z'; });
    if (read_int(kPcStat) != 1) {
      task.wait();
      ADD_FAILURE() << "partcount does not count:\n" << task.output();
      return;
    }
    write_int(kSpeed, in);
    EXPECT_TRUE(kxt::wait_until([&] {
      int32_t v = -1;
      return kx_read(mgr, &kParts, 1, &v) == 0 && v == parts;
    })) << task.output();
  };
  // The guide's stop: every task ends on its termination flag (the run
  // copy of the launcher by its pid, not a child of this process), then
  // the manager leaves and the database goes with it.
  auto stop_plant = [&](kxt::Child& task) {
    const int tid = kx_name_to_id(mgr, "tovren");
    kproc p;
    ASSERT_EQ(kx_get_proc(tid, &p), 0);
    ASSERT_EQ(kx_set_term_flag(mgr, "tovren"), 0);
    kx_set_term_flag(mgr, "partcount");
    const std::string stat_file = "/proc/" + std::to_string(p.pid) + "/stat";
    EXPECT_TRUE(kxt::wait_until([&] {
      const std::string s = kxt::read_file(stat_file);
      const size_t rp = s.rfind(')');
      return s.empty() || (rp != std::string::npos && s.compare(rp + 2, 1, "Z") == 0);
    }));
    const kxt::ExitStatus ts = task.wait();
    EXPECT_TRUE(ts.exited && ts.code == 0) << task.output();
    kx_exit_trap();
    kx_unmap_kgd();
    mgr = -1;
    EXPECT_TRUE(shm.leftovers().empty());
  };

  // The plant on A: the procedure and the task built against it.
  ASSERT_EQ(a.run().code, 0);
  EXPECT_EQ(kiln(old_home), "");
  build_task(old_home);
  ASSERT_TRUE(start_plant());
  ASSERT_EQ(launch(old_home), 0) << message();
  {
    std::vector<std::string> e = env;
    e.push_back("KXHOME=" + old_home);
    kxt::Child task({a.app + "/bin/partcount"}, e, kxt::Session::kTest, kxt::Stderr::kMerged);
    plant_runs(task, 21, 1);
    // Steps 1 and 2: B is beside A already; the plant stops.
    stop_plant(task);
  }

  // Step 3: the plant starts again on B; the launcher of B refuses the
  // program built on A, by name, with the remedy.
  ASSERT_TRUE(start_plant());
  const std::string built = a.app + "/control/tovren/ccontrol.exe";
  const std::string how = "(built on installation " + fs::canonical(old_home).string() + ", this is installation " +
                          fs::canonical(kHome).string() + ")";
  EXPECT_EQ(launch(kHome), 1);
  EXPECT_EQ(message(), "TOVREN: " + built + " was built on another installation or layout of the system " + how +
                           ": run logicloom, logickiln for the domain");
  EXPECT_EQ(read_int(kStat), 2);

  // Step 4: logicloom and logickiln of B build the program again whole, and
  // the task is built again with B's pkg-config file. A then goes: nothing
  // built again may still point into it.
  ASSERT_EQ(a.run().code, 0);
  EXPECT_EQ(kiln(kHome), built + " was built on another installation or layout of the system " + how +
                             ": it is built again whole\n");
  build_task(kHome);
  fs::remove_all(old_home);
  ASSERT_EQ(launch(kHome), 0) << message();
  std::vector<std::string> e = env;
  e.push_back("KXHOME=" + kHome);
  kxt::Child task({a.app + "/bin/partcount"}, e, kxt::Session::kTest, kxt::Stderr::kMerged);
  plant_runs(task, 23, 1);
  stop_plant(task);
}

}  // namespace
