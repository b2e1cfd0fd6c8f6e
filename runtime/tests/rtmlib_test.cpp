// The task-control library with real processes: this test acts as the
// run-time manager (slot 0) of a database made from ctwrite tables, loads the
// defaults, starts demo tasks in start order, signals and stops them in
// falling order, and sees failed starts, crashed tasks (zombies included),
// console tasks, leaked descriptors and program paths with blanks. Also the
// command-line splitting, the ".ct" replacement cases and the log file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ct/tests/object_id.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/msg/msg.h"
#include "runtime/rtmlib.h"
#include "runtime/rtmtables.h"
#include "testing/kxtest.h"

namespace {

std::string g_printed;  // what the library printed

__attribute__((format(printf, 1, 2))) int capture(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_printed += text;
  return n;
}

// ---------------------------------------------------------------- command lines

TEST(SplitCmdline, WindowsRules) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"", {}},
      {"  a  b\tc ", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"a\\b c\\\\d", {"a\\b", "c\\\\d"}},           // backslashes without a quote stay
      {"a\\\"b", {"a\"b"}},                           // \" is a literal quote
      {"a\\\\\"b c\"", {"a\\b c"}},                   // \\" is one backslash, quote opens
      {"a\\\\\\\"b", {"a\\\"b"}},                     // \\\" is a backslash and a quote
      {"\"a \"\"quoted\"\" word\"", {"a \"quoted\" word"}},  // "" inside quotes
      {"-n first -r \"/tmp/my dir/rec\"", {"-n", "first", "-r", "/tmp/my dir/rec"}},
  };
  for (const Case& c : cases) {
    char buf[256];
    char* argv[16];
    int n = rtm_split_cmdline(c.text, buf, sizeof buf, argv, 16);
    ASSERT_EQ(n, static_cast<int>(c.args.size())) << c.text;
    for (int i = 0; i < n; ++i) EXPECT_EQ(argv[i], c.args[i]) << c.text;
    EXPECT_EQ(argv[n], nullptr);
  }
}

TEST(SplitCmdline, TooLongIsAnErrorNeverACut) {
  char buf[8];
  char* argv[4];
  EXPECT_EQ(rtm_split_cmdline("abc def", buf, sizeof buf, argv, 4), 2);  // 4 + 4 bytes fit exactly
  EXPECT_EQ(rtm_split_cmdline("abc defg", buf, sizeof buf, argv, 4), -1);
  EXPECT_EQ(rtm_split_cmdline("a b c d", buf, sizeof buf, argv, 4), -1);  // 4 arguments need 5 entries
  EXPECT_EQ(rtm_split_cmdline("a b c", buf, sizeof buf, argv, 4), 3);
}

// ---------------------------------------------------------------- interrupt

TEST(Interrupt, TrappedInterruptEndsWithCodeZero) {
  struct Case {
    const char* mode;
    bool exited;
  };
  for (const Case& c : {Case{"trap", true}, Case{"debug", false}}) {
    kxt::Child child({KX_HELPER_RTM_PROBE, c.mode});
    ASSERT_TRUE(child.wait_line("ready")) << c.mode;
    child.kill(SIGINT);
    kxt::ExitStatus st = child.wait();
    EXPECT_EQ(st.exited, c.exited) << c.mode;
    if (c.exited)
      EXPECT_EQ(st.code, 0);
    else
      EXPECT_EQ(st.signal, SIGINT);
  }
}

// ---------------------------------------------------------------- .ct files

class CtFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("KXHOME", KX_HOME_DIR, 1);
    ASSERT_GT(msg_init("overseer"), 0);
  }
  void put(const char* name, const std::string& text, time_t mtime) {
    std::string f = tmp.file(std::string("ct/") + name);
    std::filesystem::create_directories(tmp.file("ct"));
    kxt::write_file(f, text);
    timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  }
  bool exists(const char* name) { return std::filesystem::exists(tmp.file(std::string("ct/") + name)); }
  std::string text(const char* name) { return kxt::read_file(tmp.file(std::string("ct/") + name)); }
  kxt::TempDir tmp;
};

TEST_F(CtFiles, CtoNewerReplacesTheTable) {
  put("type.ct", "old", 1000);
  put("type.cto", "new", 2000);
  EXPECT_EQ(rtm_cto_is_newer(tmp.path().c_str(), "ct", "type"), 1);
  ASSERT_EQ(rtm_replace_ct(tmp.path().c_str(), "ct", "type", 0), 0) << rtm_errtext;
  EXPECT_EQ(text("type.ct"), "new");
  EXPECT_FALSE(exists("type.cto"));
}

TEST_F(CtFiles, EqualTimesCountAsNewerAndAMissingCtToo) {
  put("a.ct", "old", 1000);
  put("a.cto", "new", 1000);
  EXPECT_EQ(rtm_cto_is_newer(tmp.path().c_str(), "ct", "a"), 1);
  put("b.cto", "new", 1000);
  EXPECT_EQ(rtm_cto_is_newer(tmp.path().c_str(), "ct", "b"), 1);
  ASSERT_EQ(rtm_replace_ct(tmp.path().c_str(), "ct", "b", 1), 0) << rtm_errtext;
  EXPECT_EQ(text("b.ct"), "new");
}

TEST_F(CtFiles, OlderCtoLeavesBothFiles) {
  put("type.ct", "old", 2000);
  put("type.cto", "new", 1000);
  EXPECT_EQ(rtm_cto_is_newer(tmp.path().c_str(), "ct", "type"), 0);
  ASSERT_EQ(rtm_replace_ct(tmp.path().c_str(), "ct", "type", 1), 0);
  EXPECT_EQ(text("type.ct"), "old");
  EXPECT_EQ(text("type.cto"), "new");
}

TEST_F(CtFiles, NoCtoKeepsTheActiveTable) {
  put("type.ct", "old", 1000);
  EXPECT_EQ(rtm_cto_is_newer(tmp.path().c_str(), "ct", "type"), 0);
  ASSERT_EQ(rtm_replace_ct(tmp.path().c_str(), "ct", "type", 0), 0);
  EXPECT_EQ(text("type.ct"), "old");
}

TEST_F(CtFiles, TooLongPathIsAnError) {
  std::string sub(600, 'x');
  EXPECT_EQ(rtm_cto_is_newer(tmp.path().c_str(), sub.c_str(), "type"), -1);
  EXPECT_EQ(rtm_replace_ct(tmp.path().c_str(), sub.c_str(), "type", 0), -1);
}

TEST_F(CtFiles, LogFileLinesAndName) {
  ASSERT_EQ(rtm_open_log(tmp.path().c_str(), "MyApplicationNameIsLong", "PLANT", "User1", "ovs"), 0)
      << rtm_errtext;
  std::string name = rtm_log_name();
  // Names cut to 16 characters and lower-cased; the file is the prefix and
  // the date as yymmdd.
  std::string dir = tmp.path() + "/myapplicationnam/plant/user1/log/";
  ASSERT_EQ(name.size(), dir.size() + 13) << name;
  EXPECT_EQ(name.substr(0, dir.size()), dir);
  EXPECT_EQ(name.substr(dir.size(), 3), "ovs");
  EXPECT_EQ(name.find_first_not_of("0123456789", dir.size() + 3), dir.size() + 9);
  EXPECT_EQ(name.substr(dir.size() + 9), ".log");
  ASSERT_NE(rtm_log_stream(), nullptr);
  EXPECT_EQ(rtm_log_line("hello %d\n", 42), 0);
  rtm_close_log();
  EXPECT_STREQ(rtm_log_name(), "");
  EXPECT_EQ(rtm_log_stream(), nullptr);
  EXPECT_EQ(rtm_log_line("not written\n"), 0);
  std::string stars(47, '*');
  std::string text = kxt::read_file(name);
  EXPECT_EQ(text.substr(0, 48), stars + "\n");
  EXPECT_NE(text.find(": hello 42\n"), std::string::npos);
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 50), "\n" + stars + "\n\n");
}

// ---------------------------------------------------------------- tasks

// The application: one domain PLANT under SHARED, the manager and demo
// tasks. Task lines get their program and arguments in the templates.
const char* kDesc = R"(domain SHARED
domain PLANT parent=SHARED instances=1
tag SH_CMD     ANALOG  SHARED
tag PL_CMD     ANALOG  PLANT dim=8
tag PL_STATUS  ANALOG  PLANT dim=8
tag PL_MSG     MESSAGE PLANT dim=8 msglen=80
tag BEAT       LONGANA PLANT dim=8
tag GREETING   MESSAGE PLANT msglen=40
tag ARR        ANALOG  PLANT dim=3 default=7
tag TEMP       FLOAT   PLANT default=20.5
tag INBOX      MAILBOX PLANT msglen=4
task PLANT overseer flags=R program=overseer status=PL_STATUS[0] message=PL_MSG[0]
task PLANT first flags=R program=demotask order=2 command=PL_CMD[1] status=PL_STATUS[1] message=PL_MSG[1]
task PLANT second flags=R program=demotask order=1 command=PL_CMD[2] status=PL_STATUS[2] message=PL_MSG[2]
task PLANT missing flags=R program=demotask order=3 status=PL_STATUS[3] message=PL_MSG[3]
task PLANT crasher flags=R program=demotask order=4 status=PL_STATUS[4] message=PL_MSG[4]
task PLANT stubborn flags=R program=demotask order=5 status=PL_STATUS[5] message=PL_MSG[5]
task PLANT console flags=RS program=demotask order=6 status=PL_STATUS[6] message=PL_MSG[6]
task PLANT blanks flags=R program=demotask order=7 status=PL_STATUS[7] message=PL_MSG[7]
global SHARED 1 SH_CMD
global PLANT 24 PL_CMD
)";

constexpr int kFirst = 1, kSecond = 2, kMissing = 3, kCrasher = 4, kStubborn = 5, kConsole = 6, kBlanks = 7;

class Tasks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("KXHOME", KX_HOME_DIR, 1);
    unsetenv("KXPATH");
    ASSERT_GT(msg_init("overseer"), 0);
  }

  void SetUp() override {
    app = tmp.file("app");
    rec = tmp.file("rec");
    kxt::write_file(tmp.file("app.desc"), kDesc);
    kxt::Child c({KX_HELPER_CTWRITE, "-A" + app, tmp.file("app.desc")}, {std::string("KXHOME=") + KX_HOME_DIR});
    kxt::ExitStatus st = c.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << c.output();

    kusr* doms = nullptr;
    int nd = rtm_read_domain_ct(app.c_str(), &doms, rtm_errtext, sizeof rtm_errtext);
    ASSERT_GT(nd, 0) << rtm_errtext;
    ktype* types = nullptr;
    ntypes = rtm_load_types(app.c_str(), 0, doms, nd, &types);
    ASSERT_GT(ntypes, 0) << rtm_errtext;
    int number = kx_create_rtdb((std::string(KX_HOME_DIR) + "/bin").c_str(), app.c_str(), "RTMT", doms, nd, types, ntypes, 1, 0, 0);
    free(doms);
    types_.assign(types, types + ntypes);
    free(types);
    ASSERT_GE(number, 0);
    created = true;

    SysTaskRecord* sys = nullptr;
    int ns = rtm_read_sys_ct(app.c_str(), "PLANT", &sys, rtm_errtext, sizeof rtm_errtext);
    ASSERT_EQ(ns, 8) << rtm_errtext;
    kproc tmpl[KX_NSLOTS];
    memset(tmpl, 0, sizeof tmpl);
    for (int s = 0; s < KX_NSLOTS; ++s) tmpl[s].start_order = RTM_ORDER_NONE;
    const std::string demo = std::string(KX_HOME_DIR) + "/bin/demotask.EXE";  // the suffix is dropped
    for (int s = 0; s < ns; ++s) {
      kproc& t = tmpl[s];
      memcpy(t.name, sys[s].name, sizeof t.name);
      t.type_flags = RTM_TYPE_TABLE | (strchr(sys[s].flags, 'S') ? RTM_TYPE_CONSOLE : 0);
      t.status = 1;
      t.start_order = s == 0 ? 0 : sys[s].start_order;
      t.ctrl_tag = sys[s].command_tag;
      t.stat_tag = sys[s].status_tag;
      t.msg_tag = sys[s].message_tag;
      snprintf(t.program, sizeof t.program, "%s", demo.c_str());
      snprintf(t.args, sizeof t.args, "-n %s -r \"%s\" -b BEAT[%d]", sys[s].name, rec.c_str(), s);
    }
    free(sys);
    snprintf(tmpl[kMissing].program, sizeof tmpl[kMissing].program, "%s/no/such/program", tmp.path().c_str());
    snprintf(tmpl[kCrasher].args + strlen(tmpl[kCrasher].args), 16, " -x");
    snprintf(tmpl[kStubborn].args + strlen(tmpl[kStubborn].args), 16, " -i");
    // A program path with blanks: a folder of that name that links to bin.
    std::filesystem::create_directories(tmp.file("my progs"));
    std::filesystem::create_directory_symlink(std::string(KX_HOME_DIR) + "/bin", tmp.file("my progs/bin dir"));
    snprintf(tmpl[kBlanks].program, sizeof tmpl[kBlanks].program, "%s", tmp.file("my progs/bin dir/demotask").c_str());
    int inst = kx_init_app("RTMT", "PLANT", "U1", tmpl);
    ASSERT_GE(inst, 0);
    me = kx_proc_init_app("overseer", "manager", "RTMT", "PLANT", "U1");
    ASSERT_EQ(me, inst << 8);
    setenv("KXNAME", "RTMT", 1);
    setenv("KXDOMAIN", "PLANT", 1);
    setenv("KXUSER", "U1", 1);
    setenv("KXAPP", app.c_str(), 1);
    g_printed.clear();
    rtm_set_print(capture);
  }

  void TearDown() override {
    rtm_set_print(nullptr);
    rtm_debug = 0;
    // Whatever still runs is killed, so no task outlives the test.
    for (int s = 1; s < KX_NSLOTS && created; ++s) {
      kproc p;
      if (kx_get_proc(T(s), &p) == 0 && (p.status & 2) && p.pid) kill(static_cast<pid_t>(p.pid), SIGKILL);
    }
    if (created) {
      kxt::wait_until([&] {
        kglobals g;
        return kx_get_app_globals(me, &g) != 0 || (g.active & ~1u) == 0;
      });
      kx_exit_app(me);
    }
    rtm_close_log();
  }

  static uint32_t mask(std::initializer_list<int> slots) {
    uint32_t m = 0;
    for (int s : slots) m |= 1u << s;
    return m;
  }
  // Task id of a slot of this instance.
  int T(int slot) const { return (me & ~0xFF) | slot; }
  bool active(int slot) {
    kglobals g;
    return kx_get_app_globals(T(slot), &g) == 0 && ((g.active >> slot) & 1u);
  }
  uint32_t tag(const char* name, int index = 0) { return ct_expect_tag(app, name, index); }
  int32_t read_long(uint32_t id) {
    int32_t v = 0;
    kx_read_no_clear(me, &id, 1, &v);
    return v;
  }
  int16_t read_short(uint32_t id) {
    int16_t v = 0;
    kx_read_no_clear(me, &id, 1, &v);
    return v;
  }
  std::string read_msg(uint32_t id) {
    char text[256] = {};
    kx_msgdesc d{text, sizeof text - 1, 0};
    if (kx_read_no_clear(me, &id, 1, &d) != 0) return "<error>";
    return std::string(text, d.len);
  }
  bool recorded(const std::string& line) {
    return kxt::wait_until([&] { return kxt::read_file(rec).find(line + "\n") != std::string::npos; });
  }
  std::vector<std::string> record_lines() {
    std::vector<std::string> v;
    std::string t = kxt::read_file(rec);
    for (size_t at = 0, nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1) v.push_back(t.substr(at, nl - at));
    return v;
  }
  kxt::ExitStatus kxctl(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv{KX_HELPER_KXCTL};
    argv.insert(argv.end(), args.begin(), args.end());
    kxt::Child c(argv);
    kxt::ExitStatus st = c.wait();
    if (out) *out = c.output();
    return st;
  }

  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string app, rec;
  int ntypes = 0;
  std::vector<ktype> types_;
  bool created = false;
  int me = -1;
};

TEST_F(Tasks, DefaultsLoadIntoTheDatabase) {
  ASSERT_EQ(rtm_load_defvals_start(me, app.c_str(), "PLANT"), 0) << rtm_errtext;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_short(tag("ARR", i)), 7) << i;
  double temp = 0;
  uint32_t t = tag("TEMP");
  kx_read_no_clear(me, &t, 1, &temp);
  EXPECT_EQ(temp, 20.5);
  // An empty message of maximum 40: a longer text is kept to 40 characters.
  uint32_t g = tag("GREETING");
  EXPECT_EQ(read_msg(g), "");
  std::string longer(60, 'g');
  kx_msgdesc d{longer.data(), static_cast<uint16_t>(longer.size()), static_cast<uint16_t>(longer.size())};
  ASSERT_EQ(kx_write(me, &g, 1, &d), 0);
  EXPECT_EQ(read_msg(g), std::string(40, 'g'));
  // A mailbox gets no value but its size limit in KB.
  uint32_t inbox = tag("INBOX");
  uint16_t limit = 0;
  ASSERT_EQ(kx_limit_mbx(me, 0, &inbox, 1, &limit), 0);
  EXPECT_EQ(limit, 4);

  // On-line: only records whose element did not exist before are written.
  int16_t zero = 0;
  uint32_t arr0 = tag("ARR");
  for (int i = 0; i < 3; ++i) {
    uint32_t id = tag("ARR", i);
    kx_write(me, &id, 1, &zero);
  }
  std::vector<ktype> old = types_;
  old[ct_tag_segment(arr0)].max = static_cast<uint16_t>(ct_tag_offset(arr0) + 1);  // ARR[0] existed
  ASSERT_EQ(rtm_load_defvals_online(me, 1, &me, app.c_str(), "PLANT", old.data(), static_cast<int>(old.size())), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_short(tag("ARR", i)), 0) << i;
  old[ct_tag_segment(arr0)].max = ct_tag_offset(arr0);  // the type ended before ARR
  ASSERT_EQ(rtm_load_defvals_online(me, 1, &me, app.c_str(), "PLANT", old.data(), static_cast<int>(old.size())), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_short(tag("ARR", i)), 7) << i;
}

TEST_F(Tasks, StartInOrderSignalAndStopInFallingOrder) {
  rtm_debug = 1;
  ASSERT_EQ(rtm_start_tasks(me, me, mask({kFirst, kSecond})), 0) << rtm_errtext;
  // Order 1 (second) is launched before order 2 (first).
  size_t at_second = g_printed.find("Launching -U1:second-");
  size_t at_first = g_printed.find("Launching -U1:first-");
  ASSERT_NE(at_second, std::string::npos) << g_printed;
  ASSERT_NE(at_first, std::string::npos) << g_printed;
  EXPECT_LT(at_second, at_first);
  ASSERT_EQ(rtm_wait_start(T(kFirst), 60), 0) << rtm_errtext;
  ASSERT_EQ(rtm_wait_start(T(kSecond), 60), 0) << rtm_errtext;
  // The control tags got 1; the tasks report status, message and heartbeat.
  EXPECT_EQ(read_short(tag("PL_CMD", kFirst)), 1);
  EXPECT_EQ(read_short(tag("PL_CMD", kSecond)), 1);
  EXPECT_TRUE(kxt::wait_until([&] { return read_short(tag("PL_STATUS", kFirst)) == 1; }));
  EXPECT_TRUE(kxt::wait_until([&] { return read_msg(tag("PL_MSG", kSecond)) == "running"; }));
  EXPECT_TRUE(kxt::wait_until([&] { return read_long(tag("BEAT", kFirst)) > 2; }));

  // A slot that is already active is left alone.
  g_printed.clear();
  ASSERT_EQ(rtm_start_tasks(me, me, mask({kFirst})), 0);
  EXPECT_EQ(g_printed.find("Launching"), std::string::npos);

  // The control task sees both, signals one, and waits for a value.
  std::string out;
  ASSERT_TRUE(kxctl({"list"}, &out).code == 0);
  EXPECT_NE(out.find("1 first 1 "), std::string::npos) << out;
  EXPECT_NE(out.find("2 second 1 "), std::string::npos) << out;
  EXPECT_EQ(kxctl({"signal", "first", "15"}).code, 0);
  EXPECT_TRUE(recorded("signal first 15"));
  EXPECT_EQ(rtm_signal_tasks(me, me, mask({kSecond}), 15), 0);
  EXPECT_TRUE(recorded("signal second 15"));
  EXPECT_EQ(kxctl({"wait", "PL_STATUS[2]", "1"}).code, 0);
  EXPECT_EQ(kxctl({"write", "GREETING", "hi there"}).code, 0);
  EXPECT_EQ(read_msg(tag("GREETING")), "hi there");
  ASSERT_EQ(kxctl({"read", "BEAT[1]"}, &out).code, 0);
  EXPECT_GT(atoi(out.c_str()), 0);

  // Stop in falling order: first (2), then second (1).
  ASSERT_EQ(rtm_stop_tasks(me, me, mask({kFirst, kSecond}), 60), 0) << rtm_errtext;
  EXPECT_FALSE(active(kFirst));
  EXPECT_FALSE(active(kSecond));
  std::vector<std::string> lines = record_lines();
  std::vector<std::string> stops;
  for (const std::string& l : lines)
    if (l.rfind("stop ", 0) == 0) stops.push_back(l);
  EXPECT_EQ(stops, (std::vector<std::string>{"stop first", "stop second"}));
  EXPECT_EQ(read_short(tag("PL_STATUS", kFirst)), 0);
  EXPECT_EQ(read_msg(tag("PL_MSG", kFirst)), "stopping");
  // A stopped slot starts again.
  ASSERT_EQ(rtm_start_tasks(me, me, mask({kFirst})), 0);
  ASSERT_EQ(rtm_wait_start(T(kFirst), 60), 0);
  EXPECT_EQ(kxctl({"term", "first"}).code, 0);
  EXPECT_EQ(rtm_wait_stop(T(kFirst), 60), 0);
}

TEST_F(Tasks, AFailedStartIsCountedAndTheOthersStillStart) {
  ASSERT_EQ(rtm_start_tasks(me, me, mask({kFirst, kMissing, kBlanks})), 1);
  EXPECT_STREQ(rtm_errtext, "Cannot start task missing\n");
  // The path with blanks reached the program as one argument.
  ASSERT_EQ(rtm_wait_start(T(kFirst), 60), 0) << rtm_errtext;
  ASSERT_EQ(rtm_wait_start(T(kBlanks), 60), 0) << rtm_errtext;
  EXPECT_FALSE(active(kMissing));
  EXPECT_EQ(rtm_start_task(me, T(kMissing)), 1);
  // Waiting 0 seconds polls once and fails at once.
  EXPECT_EQ(rtm_wait_start(T(kMissing), 0), -1);
  EXPECT_STREQ(rtm_errtext, "Task missing did not start in time\n");
}

TEST_F(Tasks, NoDescriptorOfTheManagerReachesATask) {
  // A descriptor this process holds without close-on-exec.
  std::string marker = tmp.file("marker");
  kxt::write_file(marker, "x");
  int fd = open(marker.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A blocked and an ignored signal of this process must not reach the task.
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, &old_mask);
  struct sigaction ign{}, old_usr2{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ign, &old_usr2);
  int started = rtm_start_tasks(me, me, mask({kFirst}));
  sigaction(SIGUSR2, &old_usr2, nullptr);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  close(fd);
  ASSERT_EQ(started, 0);
  ASSERT_EQ(rtm_wait_start(T(kFirst), 60), 0);
  kproc p;
  ASSERT_EQ(kx_get_proc(T(kFirst), &p), 0);
  std::string dir = "/proc/" + std::to_string(p.pid) + "/fd";
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    EXPECT_NE(target, marker) << e.path();
    ++count;
  }
  EXPECT_GE(count, 3);
  // Default signal dispositions and an empty mask in the task.
  std::string status = kxt::read_file("/proc/" + std::to_string(p.pid) + "/status");
  // (The C library's own real-time signals 32 and 33 are its business.)
  auto bits = [&](const char* key) {
    size_t at = status.find(key);
    return at == std::string::npos ? ~0ull : strtoull(status.c_str() + at + strlen(key), nullptr, 16);
  };
  EXPECT_EQ(bits("SigBlk:\t"), 0u) << status;
  EXPECT_EQ(bits("SigIgn:\t") & 0x7FFFFFFFu, 0u) << status;
  ASSERT_EQ(rtm_stop_tasks(me, me, mask({kFirst}), 60), 0) << rtm_errtext;
}

TEST_F(Tasks, ACrashedTaskFreesItsSlotAndStartsAgain) {
  ASSERT_EQ(rtm_start_tasks(me, me, mask({kCrasher})), 0);
  ASSERT_TRUE(recorded("crash crasher"));
  // The active mask no longer shows the dead task.
  EXPECT_EQ(rtm_wait_stop(T(kCrasher), 60), 0) << rtm_errtext;
  ASSERT_EQ(rtm_start_tasks(me, me, mask({kCrasher})), 0);
  EXPECT_TRUE(kxt::wait_until([&] {
    std::vector<std::string> l = record_lines();
    return std::count(l.begin(), l.end(), "crash crasher") == 2;
  }));
  EXPECT_EQ(rtm_wait_stop(T(kCrasher), 60), 0);
}

std::vector<RtmTaskEnd> g_ends;  // what the end handler was given
void record_end(const RtmTaskEnd* e) { g_ends.push_back(*e); }

// Every started process is this process's child: the ones that end are
// collected (no zombie) and handed to the end handler with how they ended;
// one that ends before it registers fails its start wait with the cause.
TEST_F(Tasks, EndedTasksAreCollectedWithHowTheyEnded) {
  g_ends.clear();
  rtm_set_end_handler(record_end);
  auto collected = [&](size_t n) { return kxt::wait_until([&] { rtm_reap_tasks(); return g_ends.size() >= n; }); };

  // Killed after registering.
  ASSERT_EQ(rtm_start_tasks(me, me, mask({kCrasher})), 0);
  pid_t crasher = rtm_task_pid(T(kCrasher));
  ASSERT_GT(crasher, 0);
  ASSERT_TRUE(collected(1));
  EXPECT_EQ(g_ends[0].tid, T(kCrasher));
  EXPECT_EQ(g_ends[0].pid, crasher);
  EXPECT_TRUE(g_ends[0].by_signal);
  EXPECT_EQ(g_ends[0].value, SIGKILL);
  EXPECT_FALSE(g_ends[0].stop_asked);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(crasher)));
  EXPECT_EQ(rtm_task_pid(T(kCrasher)), 0);

  // Stopped when asked: exit code 0, the stop marked.
  ASSERT_EQ(rtm_start_tasks(me, me, mask({kFirst})), 0);
  ASSERT_EQ(rtm_wait_start(T(kFirst), 60), 0) << rtm_errtext;
  ASSERT_EQ(rtm_stop_task(me, T(kFirst)), 0);
  ASSERT_EQ(rtm_wait_stop(T(kFirst), 60), 0) << rtm_errtext;
  rtm_wait_stopped(60);
  ASSERT_TRUE(collected(2));
  EXPECT_FALSE(g_ends[1].by_signal);
  EXPECT_EQ(g_ends[1].value, 0);
  EXPECT_TRUE(g_ends[1].stop_asked);

  // Ends with 3 before it registers: the start wait fails at once with the
  // cause, not after its time-out.
  kproc quit;
  ASSERT_EQ(kx_get_proc(T(kMissing), &quit), 0);
  snprintf(quit.program, sizeof quit.program, "/bin/sh");
  snprintf(quit.args, sizeof quit.args, "-c \"exit 3\"");
  ASSERT_EQ(rtm_launch_task(me, T(kMissing), &quit), 0);
  EXPECT_EQ(rtm_wait_start(T(kMissing), 3600), -1);
  EXPECT_EQ(std::string(rtm_errtext), "Cannot start task missing\n");
  EXPECT_EQ(std::string(rtm_launch_failure()), "  missing ended with exit code 3\n");
  ASSERT_TRUE(collected(3));
  EXPECT_FALSE(g_ends[2].by_signal);
  EXPECT_EQ(g_ends[2].value, 3);
  rtm_set_end_handler(nullptr);

  struct Text {
    bool by_signal;
    int value;
    const char* text;
  };
  for (const Text& t : {Text{true, 9, "ended by signal 9 (Killed)"}, Text{true, 15, "ended by signal 15 (Terminated)"},
                        Text{false, 3, "ended with exit code 3"}, Text{false, 0, "ended with exit code 0"}}) {
    RtmTaskEnd e{};
    e.by_signal = t.by_signal;
    e.value = t.value;
    char out[80];
    rtm_end_text(&e, out, sizeof out);
    EXPECT_STREQ(out, t.text);
  }
}

TEST_F(Tasks, AZombieCountsAsDead) {
  // A task that is this process's own child and dies stays a zombie until it
  // is reaped; the kernel must not take it for alive.
  kxt::Child c({std::string(KX_HOME_DIR) + "/bin/demotask", "-n", "crasher", "-r", rec, "-x"});
  ASSERT_TRUE(recorded("crash crasher"));
  EXPECT_TRUE(kxt::wait_until([&] {
    return kxt::read_file("/proc/" + std::to_string(c.pid()) + "/stat").find(") Z ") != std::string::npos;
  }));
  EXPECT_EQ(rtm_wait_stop(T(kCrasher), 60), 0) << rtm_errtext;
  kxt::ExitStatus st = c.wait();
  EXPECT_EQ(st.signal, SIGKILL);
}

// A task that ignores its termination flag fails its stop wait, is ended by
// force (SIGTERM, its default action here) and collected; the walk goes on
// with the next task.
TEST_F(Tasks, AStopThatIsIgnoredIsEndedByForceAndTheWalkGoesOn) {
  ASSERT_EQ(rtm_start_tasks(me, me, mask({kFirst, kStubborn})), 0);
  ASSERT_EQ(rtm_wait_start(T(kFirst), 60), 0);
  ASSERT_EQ(rtm_wait_start(T(kStubborn), 60), 0);
  const pid_t stubborn = rtm_task_pid(T(kStubborn)), first = rtm_task_pid(T(kFirst));
  ASSERT_GT(stubborn, 0);
  ASSERT_GT(first, 0);
  // The stubborn task (order 5) is asked first and does not stop; first
  // (order 2) is still stopped.
  EXPECT_EQ(rtm_stop_tasks(me, me, mask({kFirst, kStubborn}), 2), -1);
  EXPECT_NE(g_printed.find("Task stubborn did not stop in time"), std::string::npos) << g_printed;
  EXPECT_NE(g_printed.find("Task stubborn (pid " + std::to_string(stubborn) + ") did not stop within 2 s: SIGTERM sent"),
            std::string::npos)
      << g_printed;
  EXPECT_FALSE(active(kStubborn));
  EXPECT_FALSE(active(kFirst));
  // Both processes are gone and collected: no zombie either.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(stubborn)));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(first)));
  EXPECT_EQ(rtm_task_pid(T(kStubborn)), 0);
  EXPECT_EQ(rtm_task_pid(T(kFirst)), 0);
}

// A task that another program started (as the run-time manager starts the
// tasks that the on-line manager stops) and that ignores its stop is ended
// too: through a pidfd on the process its slot names.
TEST_F(Tasks, AnotherProgramsTaskThatIgnoresItsStopIsEndedThroughItsSlot) {
  kxt::Child other({std::string(KX_HOME_DIR) + "/bin/demotask", "-n", "stubborn", "-i"});
  ASSERT_TRUE(kxt::wait_until([&] { return active(kStubborn); }));
  EXPECT_EQ(rtm_task_pid(T(kStubborn)), 0);  // not this process's child
  EXPECT_EQ(rtm_stop_tasks(me, me, mask({kStubborn}), 1), -1);
  EXPECT_NE(g_printed.find("Task stubborn (pid " + std::to_string(other.pid()) + ") did not stop within 1 s: SIGTERM sent"),
            std::string::npos)
      << g_printed;
  kxt::ExitStatus st = other.wait();
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGTERM);
  EXPECT_TRUE(kxt::wait_until([&] { return !active(kStubborn); }));
}

// A process that runs but never registers: a second start makes no copy, the
// start wait fails with the cause, and the process, which ignores SIGTERM,
// is killed after the grace time and collected; its end says why.
TEST_F(Tasks, AStartThatNeverRegistersIsEndedAndFails) {
  g_ends.clear();
  rtm_set_end_handler(record_end);
  kproc quiet;
  ASSERT_EQ(kx_get_proc(T(kMissing), &quiet), 0);
  snprintf(quiet.program, sizeof quiet.program, "/bin/sh");
  snprintf(quiet.args, sizeof quiet.args, "-c \"trap '' TERM; exec sleep 100000\"");
  ASSERT_EQ(rtm_launch_task(me, T(kMissing), &quiet), 0);
  const pid_t pid = rtm_task_pid(T(kMissing));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(rtm_start_task(me, T(kMissing)), 0);
  EXPECT_NE(g_printed.find("Task missing still runs as pid " + std::to_string(pid) + ": no second copy started"),
            std::string::npos)
      << g_printed;
  EXPECT_EQ(rtm_task_pid(T(kMissing)), pid);

  EXPECT_EQ(rtm_wait_start(T(kMissing), 1), -1);
  EXPECT_EQ(std::string(rtm_errtext), "Cannot start task missing\n");
  EXPECT_EQ(std::string(rtm_launch_failure()), "  missing did not register within 1 s\n");
  const std::string p = std::to_string(pid);
  for (const std::string& line : {"Task missing (pid " + p + ") did not register within 1 s: SIGTERM sent\n",
                                  "Task missing (pid " + p + ") still runs 2000 ms after SIGTERM: SIGKILL sent\n"})
    EXPECT_NE(g_printed.find(line), std::string::npos) << line << g_printed;
  ASSERT_EQ(g_ends.size(), 1u);
  EXPECT_EQ(g_ends[0].pid, pid);
  EXPECT_TRUE(g_ends[0].unregistered);
  EXPECT_EQ(g_ends[0].start_wait, 1);
  EXPECT_TRUE(g_ends[0].by_signal);
  EXPECT_EQ(g_ends[0].value, SIGKILL);
  char text[80];
  rtm_end_text(&g_ends[0], text, sizeof text);
  EXPECT_STREQ(text, "did not register within 1 s");
  EXPECT_FALSE(std::filesystem::exists("/proc/" + p));
  EXPECT_EQ(rtm_task_pid(T(kMissing)), 0);
  rtm_set_end_handler(nullptr);
}

TEST_F(Tasks, AConsoleTaskGetsItsOwnSessionAndLog) {
  ASSERT_EQ(rtm_open_log(app.c_str(), "rtmt", "PLANT", "U1", "ovs"), 0) << rtm_errtext;
  ASSERT_EQ(rtm_start_tasks(me, me, mask({kConsole, kFirst})), 0) << rtm_errtext;
  ASSERT_EQ(rtm_wait_start(T(kConsole), 60), 0);
  ASSERT_EQ(rtm_wait_start(T(kFirst), 60), 0);
  kproc p, q;
  ASSERT_EQ(kx_get_proc(T(kConsole), &p), 0);
  ASSERT_EQ(kx_get_proc(T(kFirst), &q), 0);
  EXPECT_EQ(getsid(static_cast<pid_t>(p.pid)), static_cast<pid_t>(p.pid));
  EXPECT_EQ(getsid(static_cast<pid_t>(q.pid)), getsid(0));
  std::string log = rtm_log_name();
  std::string expect = log.substr(0, log.rfind('/')) + "/console.log";
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(p.pid) + "/fd/1", ec).string(), expect);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(p.pid) + "/fd/2", ec).string(), expect);
  ASSERT_EQ(rtm_stop_tasks(me, me, mask({kConsole, kFirst}), 60), 0) << rtm_errtext;
}

TEST_F(Tasks, KernelTablesAndLastConfig) {
  kinst* insts = nullptr;
  int ni = rtm_get_instances(&insts);
  ASSERT_GE(ni, 2);
  bool found = false;
  for (int i = 0; i < ni; ++i) found |= insts[i].in_use == 1 && !strcmp(insts[i].user, "U1");
  EXPECT_TRUE(found);
  free(insts);
  kusr* doms = nullptr;
  EXPECT_EQ(rtm_get_domains(&doms), 2);
  ASSERT_NE(doms, nullptr);
  EXPECT_STREQ(doms[1].name, "PLANT");
  free(doms);
  ktype* types = nullptr;
  EXPECT_EQ(rtm_get_types(&types), ntypes);
  ASSERT_NE(types, nullptr);
  EXPECT_EQ(types[ct_tag_segment(tag("BEAT"))].ltype, KX_LT_LONG);
  free(types);

  time_t t = 1700000000;
  ASSERT_EQ(rtm_set_last_config(t), 0);
  time_t back = 0;
  ASSERT_EQ(rtm_get_last_config(&back), 0);
  EXPECT_EQ(back, t);
}

}  // namespace
