// Platform layer: events, robust mutexes, shared-object lifetime and modes,
// process liveness, with real processes.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "platform/os/kxos.h"
#include "platform/os/tests/os_shared.h"
#include "testing/kxtest.h"

namespace {

// A test object created and held by the test process.
struct Area {
  explicit Area(const char* n, unsigned mode = 0600) : name(n) {
    EXPECT_EQ(kxos_obj_create(name, sizeof(OsTestArea), mode, &fd), KXOS_OK);
    area = static_cast<OsTestArea*>(kxos_obj_map_any(fd, sizeof(OsTestArea)));
    EXPECT_NE(area, nullptr);
    EXPECT_EQ(kxos_mutex_init(&area->mutex), 0);
  }
  ~Area() {
    kxos_obj_unmap_any(area, sizeof(OsTestArea));
    kxos_obj_close(name, fd);
  }
  const char* name;
  int fd = -1;
  OsTestArea* area = nullptr;
};

TEST(OsEvent, SetBeforeWaitIsConsumedOnce) {
  uint32_t w = 0;
  kxos_event_set(&w);
  kxos_event_set(&w);
  EXPECT_EQ(kxos_event_wait(&w), 0);
  EXPECT_EQ(w, 0u);  // consumed: a second wait would sleep
  kxos_event_set(&w);
  kxos_event_reset(&w);
  EXPECT_EQ(w, 0u);
}

TEST(OsEvent, TimedWaitConsumesOrReportsTimeOut) {
  uint32_t w = 0;
  EXPECT_EQ(kxos_event_timedwait(&w, 1), ETIMEDOUT);
  kxos_event_set(&w);  // set after a timed-out sleep left the sleeper mark
  EXPECT_EQ(kxos_event_timedwait(&w, 1), 0);
  EXPECT_EQ(w, 0u);
}

TEST(OsProc, ForkedChildKnowsItself) {
  pid_t me = kxos_self_pid();
  uint64_t start = kxos_self_start();
  EXPECT_EQ(me, getpid());
  EXPECT_EQ(start, kxos_proc_start(getpid()));
  pid_t pid = fork();
  if (pid == 0) _exit(kxos_self_pid() == getpid() && kxos_self_start() == kxos_proc_start(getpid()) ? 0 : 1);
  int st = -1;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// A start time that could not be read is not kept: the read is made again
// at the next call. Run in a forked child, which drops its parent's values
// (it answers 0 at its descriptor limit, never the parent's start time) and
// whose descriptors and limit are its own.
TEST(OsProc, AStartTimeThatCouldNotBeReadIsReadAgain) {
  const uint64_t parent_start = kxos_self_start();
  ASSERT_NE(parent_start, 0u);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit rl = {32, 32};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(10);
    int last = -1;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) last = fd;
    if (errno != EMFILE || last < 0) _exit(11);
    if (kxos_self_pid() != getpid()) _exit(12);
    if (kxos_self_start() != 0 || kxos_self_start() != 0) _exit(13);  // not known, and not kept
    close(last);
    const uint64_t start = kxos_self_start();
    if (start == 0 || start != kxos_proc_start(getpid())) _exit(14);
    // Kept from now on, also without a descriptor free.
    if (open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) _exit(15);
    if (kxos_self_start() != start) _exit(16);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "exit " << WEXITSTATUS(st);
  EXPECT_EQ(kxos_self_start(), parent_start);
}

TEST(OsEvent, SetWakesWaiterInAnotherProcess) {
  kxt::ShmScope shm;
  {
    Area a("EVT");
    kxt::Child c({KX_HELPER_OS_HELPER, "wait", "EVT"});
    // The word turns 2 only when the waiter goes to sleep.
    ASSERT_TRUE(kxt::wait_until([&] { return __atomic_load_n(&a.area->event, __ATOMIC_SEQ_CST) == 2; }));
    kxos_event_set(&a.area->event);
    EXPECT_TRUE(c.wait_line("woken"));
    auto st = c.wait();
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(a.area->event, 0u);
  }
  EXPECT_TRUE(shm.leftovers().empty());
}

TEST(OsMutex, HolderKilledInsideMeansAcquired) {
  kxt::ShmScope shm;
  {
    Area a("MTX");
    kxt::Child c({KX_HELPER_OS_HELPER, "lock", "MTX"});
    ASSERT_TRUE(c.wait_line("locked"));
    c.kill(SIGKILL);
    EXPECT_EQ(c.wait().signal, SIGKILL);
    EXPECT_EQ(kxos_mutex_lock(&a.area->mutex), 1);  // abandoned: acquired, repaired
    EXPECT_EQ(kxos_mutex_lock(&a.area->mutex), EDEADLK);  // never hangs on itself
    EXPECT_EQ(kxos_mutex_unlock(&a.area->mutex), 0);
    EXPECT_EQ(kxos_mutex_lock(&a.area->mutex), 0);
    EXPECT_EQ(kxos_mutex_unlock(&a.area->mutex), 0);
  }
  EXPECT_TRUE(shm.leftovers().empty());
}

TEST(OsShm, ModesAreOwnerOnlyOrGroup) {
  kxt::ShmScope shm;
  struct {
    const char* name;
    unsigned mode;
  } cases[] = {{"M600", 0600}, {"M660", 0660}};
  umask(0);
  for (auto& k : cases) {
    Area a(k.name, k.mode);
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm/" + shm.prefix() + k.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, k.mode) << k.name;
  }
  umask(022);
  EXPECT_TRUE(shm.leftovers().empty());
}

TEST(OsShm, LastHolderRemovesAndStaleGoesAtOpen) {
  kxt::ShmScope shm;
  int fd = -1;
  ASSERT_EQ(kxos_obj_create("OBJ", 4096, 0600, &fd), KXOS_OK);
  int dup = -1;
  EXPECT_EQ(kxos_obj_create("OBJ", 4096, 0600, &dup), KXOS_EXISTS);
  {
    // A second holder keeps it alive when we let go.
    kxt::Child c({KX_HELPER_OS_HELPER, "hold", "OBJ"});
    ASSERT_TRUE(c.wait_line("held"));
    kxos_obj_close("OBJ", fd);
    EXPECT_EQ(shm.leftovers().size(), 1u);
    // Killed, it leaves the object behind, stale.
    c.kill(SIGKILL);
    c.wait();
  }
  EXPECT_EQ(shm.leftovers().size(), 1u);
  size_t size = 0;
  ASSERT_EQ(kxos_obj_open("OBJ", &fd, &size), KXOS_STALE);
  kxos_obj_discard("OBJ", fd);
  EXPECT_EQ(kxos_obj_open("OBJ", &fd, &size), KXOS_ABSENT);
  // A stale object does not block creating one of the same name.
  {
    kxt::Child c({KX_HELPER_OS_HELPER, "hold", "OBJ"});
    c.wait();  // nothing to open: exits at once
  }
  ASSERT_EQ(kxos_obj_create("OBJ", 4096, 0600, &fd), KXOS_OK);
  kxos_obj_close("OBJ", fd);
  EXPECT_TRUE(shm.leftovers().empty());
}

// A holder that lets go while it still maps the object (as a process does
// that leaves its mappings to its own end) is a holder no more: the other
// holder, letting go last, removes the object. Both ways of letting go.
TEST(OsShm, LettingGoCountsWhileTheMappingStays) {
  struct Way {
    const char* what;
    void (*let_go)(int fd);
  };
  const Way ways[] = {
      {"close", [](int fd) { kxos_obj_close("OBJ", fd); }},
      {"let go", [](int fd) { kxos_obj_let_go(fd); }},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.what);
    kxt::ShmScope shm;
    int fd = -1;
    ASSERT_EQ(kxos_obj_create("OBJ", sizeof(OsTestArea), 0600, &fd), KXOS_OK);
    void* map = kxos_obj_map_any(fd, sizeof(OsTestArea));
    ASSERT_NE(map, nullptr);
    kxt::Child c({KX_HELPER_OS_HELPER, "hold", "OBJ"});
    ASSERT_TRUE(c.wait_line("held"));
    w.let_go(fd);
    EXPECT_EQ(shm.leftovers().size(), 1u);  // still held by the helper
    c.send_line("go");
    kxt::ExitStatus st = c.wait();
    EXPECT_TRUE(st.exited && st.code == 0);
    EXPECT_TRUE(shm.leftovers().empty());
    kxos_obj_unmap_any(map, sizeof(OsTestArea));
  }
}

TEST(OsShm, NamesCarryThePrefixAndRefuseSlashes) {
  kxt::ShmScope shm;
  char path[300];
  ASSERT_EQ(kxos_obj_path(path, sizeof path, "KXNT_KX000001"), 0);
  EXPECT_EQ(std::string(path), "/" + shm.prefix() + "KXNT_KX000001");
  EXPECT_EQ(kxos_obj_path(path, sizeof path, "a/b"), -1);
  EXPECT_EQ(kxos_obj_path(path, 8, "KXNT_KX000001"), -1);
}

TEST(OsProc, LivenessByPidAndStartTime) {
  EXPECT_TRUE(kxos_proc_alive(getpid(), kxos_self_start()));
  EXPECT_FALSE(kxos_proc_alive(getpid(), kxos_self_start() + 1));  // a reused pid
  pid_t pid;
  uint64_t start;
  {
    kxt::Child c({KX_HELPER_OS_HELPER, "x", "none"});
    pid = c.pid();
    start = kxos_proc_start(pid);
    c.wait();
  }
  EXPECT_FALSE(kxos_proc_alive(pid, start));
}

// A look that fails proves nothing: at its descriptor limit a process cannot
// open /proc, and a living process (its parent) still counts as alive, while
// one that no longer exists is still known gone. Run in a child, whose
// descriptors and limit are its own.
TEST(OsProc, ALookThatFailsCountsAsAlive) {
  const pid_t parent = getpid();
  const uint64_t parent_start = kxos_self_start();
  pid_t ended = fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) _exit(0);
  int st = 0;
  ASSERT_EQ(waitpid(ended, &st, 0), ended);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit rl = {32, 32};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(10);
    while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    if (errno != EMFILE) _exit(11);
    if (kxos_proc_start(parent) != 0) _exit(12);  // the look itself fails
    if (kxos_proc_life(parent, parent_start) != KXOS_UNSEEN || !kxos_proc_alive(parent, parent_start)) _exit(13);
    if (kxos_proc_stopped(parent, parent_start)) _exit(14);
    if (kxos_proc_life(ended, 1) != KXOS_GONE) _exit(15);
    _exit(0);
  }
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "exit " << WEXITSTATUS(st);
  EXPECT_EQ(kxos_proc_life(parent, parent_start), KXOS_LIVES);
  EXPECT_EQ(kxos_proc_life(parent, parent_start + 1), KXOS_GONE);  // a reused pid
  EXPECT_EQ(kxos_proc_life(parent, 0), KXOS_UNSEEN);              // no start time to compare
}

void* pause_forever(void*) {
  for (;;) pause();
  return nullptr;
}

// A process whose first thread has ended (pthread_exit) while a worker
// thread runs on: /proc shows the first thread, and so the process's stat,
// in state Z. It lives while any thread of it lives: the reader gives the
// worker's state (stopped as well), and it is gone only once every thread
// has ended.
TEST(OsProc, AProcessWhoseFirstThreadEndedLivesWhileAnotherThreadDoes) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    pthread_t t;
    if (pthread_create(&t, nullptr, pause_forever, nullptr) != 0) _exit(1);
    // The first thread alone ends (SYS_exit, not exit_group). Not
    // pthread_exit: its unwinding would meet the test framework's frames.
    syscall(SYS_exit, 0);
  }
  const uint64_t start = kxos_proc_start(pid);
  ASSERT_NE(start, 0u);
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  ASSERT_TRUE(kxt::wait_until([&] { return kxt::read_file(stat).find(") Z ") != std::string::npos; }));
  uint64_t now = 0;
  EXPECT_TRUE(kxos_state_alive(kxos_proc_state(pid, &now)));
  EXPECT_EQ(now, start);
  EXPECT_EQ(kxos_proc_life(pid, start), KXOS_LIVES);
  EXPECT_EQ(kxos_proc_life(pid, start + 1), KXOS_GONE);  // a reused pid
  EXPECT_EQ(kxos_proc_life(pid, 0), KXOS_UNSEEN);
  kill(pid, SIGSTOP);
  EXPECT_TRUE(kxt::wait_until([&] { return kxos_proc_stopped(pid, start); }));
  kill(pid, SIGCONT);
  EXPECT_TRUE(kxt::wait_until([&] { return !kxos_proc_stopped(pid, start); }));
  EXPECT_EQ(kxos_proc_life(pid, start), KXOS_LIVES);
  kill(pid, SIGKILL);
  EXPECT_TRUE(kxt::wait_until([&] { return kxos_proc_state(pid, nullptr) == 'Z'; }));
  EXPECT_EQ(kxos_proc_life(pid, start), KXOS_GONE);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_EQ(kxos_proc_life(pid, start), KXOS_GONE);
}

// The namespaces of a process: those of /proc/thread-self/ns, alike for
// each of its threads, and a forked child's are its parent's.
TEST(OsProc, NamespacesOfThisProcess) {
  KxosNamespaces ns;
  ASSERT_EQ(kxos_self_namespaces(&ns), KXOS_OK);
  struct stat st;
  ASSERT_EQ(stat("/proc/self/ns/pid", &st), 0);
  EXPECT_EQ(ns.pid_ns, static_cast<uint64_t>(st.st_ino));
  if (stat("/proc/self/ns/time", &st) == 0) {
    EXPECT_EQ(ns.time_ns, static_cast<uint64_t>(st.st_ino));
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    KxosNamespaces child;
    _exit(kxos_self_namespaces(&child) == KXOS_OK && child.pid_ns == ns.pid_ns && child.time_ns == ns.time_ns ? 0
                                                                                                               : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Every look at whether a process lives goes through kxos_proc_state and
// kxos_proc_life (platform/os/proc.cpp): the tree's programs, scripts and
// tools read no state file of a process under /proc themselves (stat,
// status, its task folder), and nothing outside that file turns a bare
// state letter into life or death (kxos_state_alive). Tests and the test
// support are not looked at: they watch processes their own way.
TEST(OsProc, NoOtherReaderOfAProcessStateThanTheOne) {
  namespace fs = std::filesystem;
  const std::regex reader(
      R"re(/proc/(%[a-z]*d|\$\{?[A-Za-z0-9_]+\}?)/(stat|status|task)\b|"/proc/"\s*\+.*"/(stat|status|task)\b|kxos_state_alive\s*\()re");
  const fs::path root = KX_SOURCE_DIR;
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (it->is_directory()) {
      if (name == ".git" || name == "tests" || name == "testing" || name.rfind("build", 0) == 0) it.disable_recursion_pending();
      continue;
    }
    const std::string rel = fs::relative(p, root).string();
    // The one reader itself; scripts ask it through kxctl proc.
    if (rel == "platform/os/proc.cpp" || rel == "platform/os/kxos.h" || !it->is_regular_file()) continue;
    const std::string ext = p.extension().string();
    bool script = ext == ".sh";
    if (ext.empty()) {
      std::ifstream in(p);
      std::string first;
      std::getline(in, first);
      script = first.rfind("#!", 0) == 0;
    }
    if (ext != ".cpp" && ext != ".h" && ext != ".c" && ext != ".cc" && !script) continue;
    std::ifstream in(p);
    int line_no = 0;
    for (std::string line; std::getline(in, line);) {
      ++line_no;
      if (std::regex_search(line, reader)) found.push_back(rel + ":" + std::to_string(line_no) + ": " + line);
    }
  }
  std::string list;
  for (const std::string& f : found) list += f + "\n";
  EXPECT_TRUE(found.empty()) << "other readers of a process's state:\n" << list;
}

// The state letter through a process's life, read by the one reader: a name
// with a parenthesis and a state letter of its own in it does not mislead
// it (fields are counted from the last parenthesis).
TEST(OsProc, StateLetterThroughALife) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    prctl(PR_SET_NAME, "a) Z (b", 0, 0, 0);
    for (;;) pause();
  }
  uint64_t start = 0;
  EXPECT_TRUE(kxt::wait_until([&] {
    char s = kxos_proc_state(pid, &start);
    return kxos_state_alive(s) && !kxos_state_stopped(s) &&
           kxt::read_file("/proc/" + std::to_string(pid) + "/comm") == "a) Z (b\n";
  }));
  EXPECT_EQ(start, kxos_proc_start(pid));
  EXPECT_TRUE(kxos_proc_alive(pid, start));
  kill(pid, SIGSTOP);
  EXPECT_TRUE(kxt::wait_until([&] { return kxos_proc_state(pid, nullptr) == 'T'; }));
  EXPECT_TRUE(kxos_state_stopped('T'));
  EXPECT_TRUE(kxos_proc_stopped(pid, start));
  EXPECT_FALSE(kxos_proc_stopped(pid, start + 1));  // a reused pid
  kill(pid, SIGCONT);
  EXPECT_TRUE(kxt::wait_until([&] { return !kxos_proc_stopped(pid, start); }));
  kill(pid, SIGKILL);
  EXPECT_TRUE(kxt::wait_until([&] { return kxos_proc_state(pid, nullptr) == 'Z'; }));
  EXPECT_FALSE(kxos_state_alive('Z'));
  EXPECT_FALSE(kxos_proc_alive(pid, start));
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  uint64_t gone = 1;
  EXPECT_EQ(kxos_proc_state(pid, &gone), 0);
  EXPECT_EQ(gone, 0u);
  EXPECT_EQ(kxt::proc_state(pid), 0);
  EXPECT_EQ(kxos_proc_state(0, nullptr), 0);
  EXPECT_EQ(kxt::proc_state(getpid()), 'R');
}

}  // namespace
