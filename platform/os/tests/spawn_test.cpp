// kxos_spawn with real processes: exit codes, exec failures reported by the
// call, the descriptors a child sees, sessions, redirection and orphans.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/kxos.h"
#include "testing/kxtest.h"

namespace {

const char* kProbe = KX_HELPER_SPAWN_PROBE;

// Starts the probe with the arguments; the errno result of kxos_spawn.
int spawn(std::initializer_list<const char*> args, unsigned flags, pid_t* pid, const char* in = nullptr,
          const char* out = nullptr) {
  // The probe's own path goes in as argv[0], so the caller's words start at argv[1], and the
  // closing null ends the list as exec requires. The vector holds pointers only, so the strings in
  // args must stay alive until kxos_spawn returns.
  std::vector<char*> argv{const_cast<char*>(kProbe)};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  KxosSpawn s{kProbe, argv.data(), flags, in, out};
  return kxos_spawn(&s, pid);
}

// Reaps the child and folds its end into one number: 0 to 255 for an exit code, the negated signal
// number for a death by signal (SIGKILL gives -9), and -100 when waitpid fails, which lies beyond
// the Linux signal numbers.
int wait_code(pid_t pid) {
  int ws = 0;
  if (waitpid(pid, &ws, 0) != pid) return -100;
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
}

TEST(OsSpawn, ExitCodeReachesTheWaiter) {
  // 200 is above 127, so a code handled as a signed byte on the way would show up as -56.
  for (int code : {0, 3, 200}) {
    pid_t pid = 0;
    std::string text = std::to_string(code);
    ASSERT_EQ(spawn({"exit", text.c_str()}, 0, &pid), 0);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(wait_code(pid), code);
  }
}

TEST(OsSpawn, ExecFailureIsReportedByTheCall) {
  kxt::TempDir tmp;
  std::string plain = tmp.file("plain");
  kxt::write_file(plain, "not a program\n");  // mode 0644: not executable
  struct Case {
    std::string path;
    unsigned flags;
    int err;
  } cases[] = {
      {tmp.file("missing"), 0, ENOENT},
      {plain, 0, EACCES},
      {tmp.file("missing"), KXOS_SPAWN_ORPHAN, ENOENT},
      {"no-such-program-anywhere", KXOS_SPAWN_SEARCH, ENOENT},
  };
  // The orphan case expects ENOENT from the call itself, although the process that fails to exec
  // is not one the caller could wait for.
  for (const Case& c : cases) {
    char* argv[] = {const_cast<char*>(c.path.c_str()), nullptr};
    KxosSpawn s{c.path.c_str(), argv, c.flags, nullptr, nullptr};
    pid_t pid = -1;
    EXPECT_EQ(kxos_spawn(&s, &pid), c.err) << c.path;
  }
}

TEST(OsSpawn, SearchFindsAProgramOnThePath) {
  char* argv[] = {const_cast<char*>("true"), nullptr};
  KxosSpawn s{"true", argv, KXOS_SPAWN_SEARCH, nullptr, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(kxos_spawn(&s, &pid), 0);
  EXPECT_EQ(wait_code(pid), 0);
}

// Descriptors the probe found open, and whether it led a session.
struct Report {
  std::set<int> fds;
  bool session = false;
};

// Splits the probe's line at blanks: "0 1 2 sid=1" gives fds {0, 1, 2} and session true. Any word
// without the sid= prefix must be a number, since std::stoi throws otherwise.
Report read_report(const std::string& file) {
  Report r;
  std::istringstream in(kxt::read_file(file));
  std::string word;
  while (in >> word) {
    if (word.rfind("sid=", 0) == 0)
      r.session = word == "sid=1";
    else
      r.fds.insert(std::stoi(word));
  }
  return r;
}

TEST(OsSpawn, OnlyStandardDescriptorsUnlessInheritanceIsAsked) {
  kxt::TempDir tmp;
  int fd = open(tmp.file("held").c_str(), O_CREAT | O_WRONLY, 0644);  // inheritable on purpose
  // A descriptor below 3 would clash with the check that 0, 1 and 2 are open in the child.
  ASSERT_GE(fd, 3);
  struct Case {
    unsigned flags;
    bool sees_fd;
    bool session;
  } cases[] = {
      {0, false, false},
      {KXOS_SPAWN_INHERIT_FDS, true, false},
      {KXOS_SPAWN_SESSION, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string file = tmp.file("report" + std::to_string(n++));
    pid_t pid = 0;
    ASSERT_EQ(spawn({"report", file.c_str()}, c.flags, &pid), 0);
    // The probe closes its report before it exits, so after this wait the file is complete.
    ASSERT_EQ(wait_code(pid), 0);
    Report r = read_report(file);
    EXPECT_TRUE(r.fds.count(0) && r.fds.count(1) && r.fds.count(2)) << c.flags;
    EXPECT_EQ(r.fds.count(fd) == 1, c.sees_fd) << c.flags;
    // With inheritance the total is left open, because the test process may hold other inheritable
    // descriptors.
    if (!c.sees_fd) {
      EXPECT_EQ(r.fds.size(), 3u) << c.flags;
    }
    EXPECT_EQ(r.session, c.session) << c.flags;
  }
  close(fd);
}

TEST(OsSpawn, InputAndOutputFiles) {
  kxt::TempDir tmp;
  std::string in = tmp.file("in"), out = tmp.file("out");
  kxt::write_file(in, "line one\n");
  kxt::write_file(out, "before\n");
  pid_t pid = 0;
  ASSERT_EQ(spawn({"echo"}, 0, &pid, in.c_str(), out.c_str()), 0);
  EXPECT_EQ(wait_code(pid), 0);
  EXPECT_EQ(kxt::read_file(out), "before\nline one\n");  // appended
}

TEST(OsSpawn, AnOrphanIsNotTheCallersChild) {
  kxt::TempDir tmp;
  std::string file = tmp.file("report");
  // Starts at -1 so that the 0 expected below proves the call stored it.
  pid_t pid = -1;
  ASSERT_EQ(spawn({"report", file.c_str()}, KXOS_SPAWN_ORPHAN, &pid), 0);
  EXPECT_EQ(pid, 0);
  // There is no child to wait for, so the file is polled; the probe puts sid= last in its text.
  EXPECT_TRUE(kxt::wait_until([&] { return kxt::read_file(file).find("sid=") != std::string::npos; }));
  int ws;
  // With WNOHANG a child still running would give 0, so -1 with ECHILD means no child at all. This
  // relies on earlier tests in the process having reaped theirs.
  EXPECT_EQ(waitpid(-1, &ws, WNOHANG), -1);  // nothing of ours to reap
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
