// TOVREN as a real process over the test database PLANT: the launcher of
// instance CONTROL copies the built program (a probe that registers as
// "tovren" and writes 5 into its status tag, recorded as built on this
// installation as the build driver records it) to its run copy and starts
// it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/msg/msg.h"
#include "kernel/tests/plant_test.h"
#include "mathlogic/kiln/instid.h"
#include "mathlogic/tovren/launcher.h"
#include "platform/os/kxos.h"
#include "testing/kxfaultloop.h"
#include "testing/kxtest.h"

namespace {

const std::string kHome = KX_HOME_DIR;

struct Tovren : PlantTest {
  const uint32_t kCtrl = tag(DIG, 1), kStat = tag(ANA, 15), kMsg = tag(MSG, 0);
  kxt::TempDir tmp;
  std::string app, dir, built;

  void SetUp() override {
    setenv("KXHOME", kHome.c_str(), 1);
    msg_init("tovren");
    ktype types[6];
    plant_types(types);
    static kproc tpl[KX_NSLOTS];
    plant_slots(tpl, {"overseer", "tovren"});
    tpl[1].ctrl_tag = kCtrl;
    tpl[1].stat_tag = kStat;
    tpl[1].msg_tag = kMsg;
    mgr = plant_open(types, 6, 0, tpl);
    ASSERT_EQ(mgr, 0);
    write_int(kCtrl, 1);
    app = tmp.file("app");
    // LOGICKILN writes the domain's folder and program in lower case.
    dir = app + "/control/tovren";
    std::filesystem::create_directories(dir);
    built = dir + "/ccontrol.exe";
  }
  void TearDown() override {
    end_probe();
    PlantTest::TearDown();
  }

  int read_int(uint32_t id) {
    int16_t v = -9999;
    return kx_read(mgr, &id, 1, &v) == 0 ? v : -9999;
  }
  void write_int(uint32_t id, int v) {
    int16_t s = static_cast<int16_t>(v);
    ASSERT_EQ(kx_write(mgr, &id, 1, &s), 0);
  }
  std::string message() {
    char text[1100] = "";
    kx_msgdesc d = {text, static_cast<uint16_t>(sizeof text - 1), 0};
    if (kx_read(mgr, &kMsg, 1, &d) != 0) return "?";
    return std::string(text, d.len);
  }
  // The run copy, found in whatever case the launcher spelt it.
  std::string run_copy() {
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (strcasecmp(e->d_name, "ccontrol1.exe") == 0) found = dir + "/" + e->d_name;
      closedir(d);
    }
    return found;
  }
  void put_probe(const std::string& path, long sec) {
    std::filesystem::copy_file(KX_HELPER_TOV_PROBE, path, std::filesystem::copy_options::overwrite_existing);
    set_mtime(path, sec, 123456789);
    if (path == built) mark_built();
  }
  // The record of the installation the built program was built on: this
  // one's, as the build driver writes it.
  static std::string this_installation() {
    char id[INSTID_TEXT_SIZE];
    EXPECT_EQ(instid_text(kHome.c_str(), id, sizeof id), 0);
    return id;
  }
  void mark_built() { kxt::write_file(built + INSTID_SUFFIX, this_installation()); }
  static void set_mtime(const std::string& path, long sec, long nsec) {
    timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  }
  std::unique_ptr<kxt::Child> launch() {
    std::vector<std::string> env = kControlEnv;
    env.push_back("KXHOME=" + kHome);
    env.push_back("KXAPP=" + app);
    return std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_TOVREN}, env);
  }
  // Ends a probe that registered as "tovren" and waits for its process.
  void end_probe() {
    int tid = kx_name_to_id(mgr, "tovren");
    kproc p;
    if (tid < 0 || kx_get_proc(tid, &p) != 0 || p.pid == 0) return;
    kx_set_term_flag(mgr, "tovren");
    pid_t pid = static_cast<pid_t>(p.pid);
    EXPECT_TRUE(kxt::wait_until([&] {
      std::string st = kxt::read_file("/proc/" + std::to_string(pid) + "/stat");
      size_t rp = st.rfind(')');
      return st.empty() || (rp != std::string::npos && st.compare(rp + 2, 1, "Z") == 0);
    }));
  }
};

TEST_F(Tovren, CopiesTheBuiltProgramAndStartsTheCopy) {
  put_probe(built, 1700000000);
  auto t = launch();
  kxt::ExitStatus st = t->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << t->output();
  std::string run = run_copy();
  ASSERT_NE(run, "");
  struct stat s;
  ASSERT_EQ(stat(run.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0755u);
  EXPECT_EQ(s.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(s.st_mtim.tv_nsec, 123456789);
  EXPECT_TRUE(kxt::wait_until([&] { return read_int(kStat) == 5; }));
}

// A run copy newer than the built program starts as it is: the built file
// here cannot run, so a copy would show as a failed start.
TEST_F(Tovren, ANewerRunCopyStartsWithoutACopy) {
  kxt::write_file(built, "not a program\n");
  set_mtime(built, 1700000000, 0);
  mark_built();
  std::string run = dir + "/ccontrol1.exe";
  put_probe(run, 1700000000);  // same second, later nanoseconds
  struct stat before;
  ASSERT_EQ(stat(run.c_str(), &before), 0);
  auto t = launch();
  kxt::ExitStatus st = t->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << t->output();
  EXPECT_TRUE(kxt::wait_until([&] { return read_int(kStat) == 5; }));
  struct stat after;
  ASSERT_EQ(stat(run.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(run_copy(), run);
}

// Failures: the text in the message tag (the key's, or the refusal of a
// program built on another installation or layout: the program by name,
// how its installation differs and the remedy), status 0 (2 for that
// refusal), the control tag switched off, exit code 1, nothing started.
TEST_F(Tovren, FailuresShowTheirTextAndSwitchTheTaskOff) {
  const std::string here = this_installation();
  std::string moved = here;
  moved.replace(moved.find("\ninstallation ") + 14, 0, "/old");
  std::string other_layout = here;
  other_layout.replace(other_layout.find("layout L") + 8, 8, "0000ABCD");
  const std::string refused = "TOVREN: " + built + " was built on another installation or layout of the system (";
  const std::string remedy = "): run logicloom, logickiln for the domain";
  struct Case {
    const char* what;
    const char* built;   // content of the built program, null: missing
    const char* record;  // the installation's record beside it, null: none
    std::string text;    // the message tag's beginning
    std::string detail;  // and a part of it after that
    int status;
  } cases[] = {
      {"missing built program", nullptr, here.c_str(), msg_get("NOTOVRENPPEXE"), "/tovren/c", 0},
      {"built program that cannot run", "\x7f" "ELF garbage", here.c_str(), msg_get("SPAWNFAIL"), "", 0},
      {"built before the record was kept", "\x7f" "ELF", nullptr, refused,
       "it carries no record of the installation it was built on" + remedy, 2},
      {"built on the installation before its move", "\x7f" "ELF", moved.c_str(), refused,
       "built on installation /old" + kHome, 2},
      {"built for another layout", "\x7f" "ELF", other_layout.c_str(), refused,
       "built on layout L0000ABCD, this is layout L", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (c.built) kxt::write_file(built, c.built);
    if (c.record) kxt::write_file(built + INSTID_SUFFIX, c.record);
    write_int(kCtrl, 1);
    auto t = launch();
    kxt::ExitStatus st = t->wait();
    EXPECT_TRUE(st.exited && st.code == 1) << t->output();
    std::string m = message();
    EXPECT_EQ(m.rfind(c.text, 0), 0u) << m;
    EXPECT_NE(m.find(c.detail), std::string::npos) << m;
    if (c.status == 2) {
      // Said on the output too, and nothing copied.
      EXPECT_NE(m.find(remedy), std::string::npos) << m;
      EXPECT_NE(t->output().find(m), std::string::npos) << t->output();
      EXPECT_EQ(run_copy(), "");
    }
    EXPECT_EQ(read_int(kStat), c.status);
    EXPECT_EQ(read_int(kCtrl), 0);
  }
}

// Another holder of the domain's mutex: the launcher waits in rounds with
// "MXWAIT" and status 1. Released, it goes on; told to end instead, it ends
// with 0 and starts nothing.
TEST_F(Tovren, WaitsForTheMutexOfTheDomain) {
  for (bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "terminated while waiting" : "mutex released");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    put_probe(built, 1700000000);
    write_int(kStat, 0);
    KxosNamedMutex nm;
    ASSERT_EQ(kxos_nmutex_open("KXTOVREN_PLANTCONTROL", &nm), KXOS_OK);
    ASSERT_EQ(kxos_mutex_lock(nm.mutex), 0);
    auto t = launch();
    EXPECT_TRUE(kxt::wait_until([&] { return message() == msg_get("MXWAIT") && read_int(kStat) == 1; }))
        << message();
    EXPECT_EQ(run_copy(), "");
    if (terminate) {
      ASSERT_EQ(kx_set_term_flag(mgr, "tovren"), 0);
    } else {
      ASSERT_EQ(kxos_mutex_unlock(nm.mutex), 0);
    }
    kxt::ExitStatus st = t->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << t->output();
    if (terminate) {
      EXPECT_EQ(run_copy(), "");
      EXPECT_NE(read_int(kStat), 5);
      ASSERT_EQ(kxos_mutex_unlock(nm.mutex), 0);
    } else {
      EXPECT_NE(run_copy(), "");
      EXPECT_TRUE(kxt::wait_until([&] { return read_int(kStat) == 5; }));
      end_probe();
    }
    kxos_nmutex_close(&nm);
  }
}

// A holder that ends without letting go of the mutex leaves it to the
// waiting launcher.
TEST_F(Tovren, AMutexWhoseHolderDiedCountsAsOwned) {
  put_probe(built, 1700000000);
  kxt::Child holder({KX_HELPER_TOV_PROBE, "hold", "KXTOVREN_PLANTCONTROL"});
  ASSERT_TRUE(holder.wait_line("held")) << holder.output();
  auto t = launch();
  EXPECT_TRUE(kxt::wait_until([&] { return message() == msg_get("MXWAIT"); })) << message();
  holder.send_line("end");
  EXPECT_EQ(holder.wait().code, 0);
  kxt::ExitStatus st = t->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << t->output();
  EXPECT_TRUE(kxt::wait_until([&] { return read_int(kStat) == 5; }));
  // The holder's process may let go of the object only after its mutex
  // was handed on, so the launcher may not have been the last holder: the
  // object is then stale, as one left by any ended process, and goes at the
  // next open.
  kxos_obj_remove_if_stale("KXTOVREN_PLANTCONTROL");
}

// A rebuild while the old run copy still runs: the new build replaces the
// busy file and starts.
TEST_F(Tovren, ARebuildReplacesARunningCopy) {
  put_probe(built, 1700000000);
  ASSERT_EQ(launch()->wait().code, 0);
  ASSERT_TRUE(kxt::wait_until([&] { return read_int(kStat) == 5; }));
  end_probe();
  std::string run = run_copy();
  kxt::Child old({run, "idle"});
  struct stat before;
  ASSERT_EQ(stat(run.c_str(), &before), 0);
  put_probe(built, 1700000100);
  write_int(kStat, 0);
  auto t = launch();
  kxt::ExitStatus st = t->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << t->output();
  EXPECT_TRUE(kxt::wait_until([&] { return read_int(kStat) == 5; }));
  struct stat after;
  ASSERT_EQ(stat(run.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1700000100);
}

// The launcher over every call it makes under the application folder, a
// first copy (no run copy yet) and a later one (an older run copy): each
// call failed with EIO, each write with ENOSPC, and the launcher killed
// before each. A failed start names what failed and leaves the run copy
// as it was or whole; a look that fails never passes for "no built
// program" or for a run copy that is up to date; and the next normal start
// copies and starts what a clean start does, leaving no temporary file
// (kxfaultloop.h).
class TovrenFaults : public Tovren, public ::testing::WithParamInterface<std::tuple<bool, int>> {};

TEST_P(TovrenFaults, EveryFailedOrKilledCallLeavesTheRunCopyWholeAndTheNextStartClean) {
  // A small built program: the copy's calls stay few in either tree. The
  // probe is its interpreter, so that a start runs the probe alone.
  const std::string probe = KX_HELPER_TOV_PROBE;
  ASSERT_TRUE(probe.size() < 250 && probe.find_first_of(" \t") == std::string::npos)
      << "an interpreter line takes a short path without blanks: " << probe;
  kxt::write_file(built, "#!" + probe + "\n");
  ASSERT_EQ(chmod(built.c_str(), 0755), 0);
  set_mtime(built, 1700000000, 123456789);
  mark_built();
  if (std::get<0>(GetParam())) {
    kxt::write_file(dir + "/ccontrol1.exe", "old\n");
    set_mtime(dir + "/ccontrol1.exe", 1600000000, 0);
  }
  const std::string pristine = tmp.file("pristine");
  kxt::copy_tree(app, pristine);
  kxt::FaultLoop loop;
  loop.prog = "tovren";
  loop.path = app + "/";
  loop.log = tmp.file("fault.log");
  loop.outputs = dir;
  loop.reset = [&] {
    kxt::copy_tree(pristine, app);
    write_int(kCtrl, 1);
    write_int(kStat, 0);
  };
  long points = -1;  // the N taken: the runs with fault settings but the counting one
  loop.run = [&](const std::vector<std::string>& fault) {
    points += !fault.empty();
    std::vector<std::string> env = kControlEnv;
    env.insert(env.end(), {"KXHOME=" + kHome, "KXAPP=" + app});
    env.insert(env.end(), fault.begin(), fault.end());
    kxt::Child c({KX_HELPER_TOVREN}, env);
    const kxt::ExitStatus st = c.wait();
    const std::string out = c.output();
    if (st.exited && st.code == 0) {
      // Started: the run copy runs as "tovren" until told to end.
      EXPECT_TRUE(kxt::wait_until([&] { return read_int(kStat) == 5; })) << out;
      end_probe();
    } else if (st.exited) {
      // A failed start says why, never that the built program is missing.
      EXPECT_NE(out.find("TOVREN"), std::string::npos) << out;
      EXPECT_EQ(out.find(msg_get("NOTOVRENPPEXE")), std::string::npos) << out;
      EXPECT_EQ(read_int(kStat), 0);
      EXPECT_EQ(read_int(kCtrl), 0);
    }
    write_int(kCtrl, 1);
    write_int(kStat, 0);
    return kxt::LoopRun{st.exited ? st.code : -1, out};
  };
  loop.min_calls = 3;  // the writes: the copy, its sync and the folder's
  kxt::run_fault_loop(loop, kxt::kLoopSlices[std::get<1>(GetParam())]);
  RecordProperty("points", static_cast<int>(points));
  kxos_obj_remove_if_stale("KXTOVREN_PLANTCONTROL");
}

INSTANTIATE_TEST_SUITE_P(FirstAndLater, TovrenFaults,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, kxt::kLoopSliceCount)));

// A copy that cannot be made leaves the run copy as it was and no
// temporary file behind.
TEST(TovrenCopy, AFailedCopyKeepsTheOldRunCopy) {
  kxt::TempDir tmp;
  std::string dst = tmp.file("run.exe");
  kxt::write_file(dst, "old");
  std::filesystem::create_directories(tmp.file("srcdir"));
  EXPECT_EQ(tovren_copy(tmp.file("srcdir").c_str(), dst.c_str()), TOVCOPY_SOURCE);
  EXPECT_EQ(tovren_copy(tmp.file("missing").c_str(), dst.c_str()), TOVCOPY_SOURCE);
  kxt::write_file(tmp.file("src"), "new");
  EXPECT_EQ(tovren_copy(tmp.file("src").c_str(), tmp.file("srcdir").c_str()), TOVCOPY_DEST);
  EXPECT_EQ(kxt::read_file(dst), "old");
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) n += e.path().filename() != "" ? 1 : 0;
  EXPECT_EQ(n, 3);  // run.exe, srcdir, src
  EXPECT_EQ(tovren_copy(tmp.file("src").c_str(), dst.c_str()), TOVCOPY_OK);
  EXPECT_EQ(kxt::read_file(dst), "new");
}

}  // namespace
