// Atomic file replacement on real files in a temporary folder: what the
// target holds afterwards, its permissions, and that nothing but the target
// is ever left in the folder, whether the replacement succeeds or fails.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "common/base/atomicfile.h"
#include "common/base/fullio.h"
#include "testing/kxtest.h"

namespace fs = std::filesystem;

namespace {

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> s;
  for (auto& e : fs::directory_iterator(dir)) s.insert(e.path().filename().string());
  return s;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

mode_t current_umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

struct Outcome {
  int rc;
  int err;
};

// Runs `body` in a child process whose files may not grow past 1 KiB (the
// limit stands in for a full disk and must not touch the test process) and
// returns what it reported.
Outcome with_small_files(const std::function<Outcome()>& body) {
  int p[2];
  if (pipe(p) != 0) return {99, 0};
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1024, 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    Outcome o = body();
    ssize_t w = write(p[1], &o, sizeof o);
    _exit(w == static_cast<ssize_t>(sizeof o) ? 0 : 1);
  }
  close(p[1]);
  Outcome o{99, 0};
  if (io_read_full(p[0], &o, sizeof o) != IO_OK) o = {98, 0};
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return o;
}

Outcome replace(const std::string& target, const std::string& data, unsigned flags) {
  int rc = afile_replace(target.c_str(), data.data(), data.size(), AFILE_MODE_TARGET, flags);
  return {rc, errno};
}

TEST(AtomicFile, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  struct Case {
    const char* what;
    std::function<Outcome(const std::string& dir)> act;
    int rc;
    int err;
  };
  const std::string big(64 * 1024, 'n');
  const Case cases[] = {
      {"abort before commit",
       [](const std::string& dir) {
         AtomicFile af;
         int rc = afile_begin(&af, (dir + "/t").c_str(), AFILE_MODE_TARGET);
         if (rc == AFILE_OK && io_write_full(af.fd, "new", 3) != IO_OK) rc = 97;
         afile_abort(&af);
         afile_abort(&af);  // a second abort does nothing
         return Outcome{rc, 0};
       },
       AFILE_OK, 0},
      {"the target's folder does not exist",
       [](const std::string& dir) { return replace(dir + "/none/t", "new", 0); }, AFILE_ECREATE,
       ENOENT},
      {"create only, and the target exists",
       [](const std::string& dir) { return replace(dir + "/t", "new", AFILE_NO_REPLACE); },
       AFILE_EPLACE, EEXIST},
      {"the target is a folder",
       [](const std::string& dir) { return replace(dir + "/sub", "new", 0); }, AFILE_EPLACE,
       EISDIR},
      {"a write fails (file size limit)",
       [&big](const std::string& dir) {
         return with_small_files([&] { return replace(dir + "/t", big, 0); });
       },
       AFILE_EWRITE, EFBIG},
      {"a stream's flush fails (file size limit)",
       [&big](const std::string& dir) {
         return with_small_files([&] {
           AtomicFile af;
           int rc = afile_begin(&af, (dir + "/t").c_str(), AFILE_MODE_TARGET);
           FILE* f = rc == AFILE_OK ? afile_stream(&af) : nullptr;
           static char sbuf[8192];
           if (f) setvbuf(f, sbuf, _IOFBF, sizeof sbuf);
           if (f) fwrite(big.data(), 1, 2048, f);  // stays in the stream's buffer
           if (f) rc = afile_commit(&af, 0);
           return Outcome{rc, errno};
         });
       },
       AFILE_EWRITE, EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kxt::TempDir tmp;
    kxt::write_file(tmp.file("t"), "old");
    fs::create_directory(tmp.file("sub"));
    Outcome o = c.act(tmp.path());
    EXPECT_EQ(o.rc, c.rc);
    if (c.err) {
      EXPECT_EQ(o.err, c.err) << strerror(o.err);
    }
    EXPECT_EQ(kxt::read_file(tmp.file("t")), "old");
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"sub", "t"}));
  }
}

TEST(AtomicFile, ReplacesAndCreatesWithTheRightPermissions) {
  kxt::TempDir tmp;
  const std::string t = tmp.file("t");
  kxt::write_file(t, "old content that is longer");
  ASSERT_EQ(chmod(t.c_str(), 0640), 0);
  // Replacing keeps the target's permissions.
  ASSERT_EQ(afile_replace(t.c_str(), "new", 3, AFILE_MODE_TARGET, 0), AFILE_OK);
  EXPECT_EQ(kxt::read_file(t), "new");
  EXPECT_EQ(mode_of(t), 0640u);
  // A new file: 0666 limited by the umask, or the mode given (also limited).
  ASSERT_EQ(afile_replace(tmp.file("n1").c_str(), "1", 1, AFILE_MODE_TARGET, 0), AFILE_OK);
  EXPECT_EQ(mode_of(tmp.file("n1")), 0666u & ~current_umask());
  ASSERT_EQ(afile_replace(tmp.file("n2").c_str(), "2", 1, 0600, AFILE_NO_REPLACE), AFILE_OK);
  EXPECT_EQ(mode_of(tmp.file("n2")), 0600u & ~current_umask());
  EXPECT_EQ(kxt::read_file(tmp.file("n2")), "2");
  // Empty content.
  ASSERT_EQ(afile_replace(tmp.file("n1").c_str(), nullptr, 0, AFILE_MODE_TARGET, 0), AFILE_OK);
  EXPECT_EQ(kxt::read_file(tmp.file("n1")), "");
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"n1", "n2", "t"}));
}

TEST(AtomicFile, StreamAndKeptDescriptor) {
  kxt::TempDir tmp;
  const std::string t = tmp.file("t");
  kxt::write_file(t, "old");
  AtomicFile af;
  ASSERT_EQ(afile_begin(&af, t.c_str(), AFILE_MODE_TARGET), AFILE_OK);
  FILE* f = afile_stream(&af);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(afile_stream(&af), f);
  fputs("through the stream", f);
  // Until the commit the target is the old file.
  EXPECT_EQ(kxt::read_file(t), "old");
  ASSERT_EQ(afile_commit(&af, 0), AFILE_OK);
  EXPECT_EQ(kxt::read_file(t), "through the stream");
  EXPECT_EQ(af.fd, -1);
  afile_abort(&af);  // nothing pending: harmless
  EXPECT_EQ(kxt::read_file(t), "through the stream");

  // The kept descriptor is the new target: written at offsets, read back.
  ASSERT_EQ(afile_begin(&af, t.c_str(), AFILE_MODE_TARGET), AFILE_OK);
  ASSERT_EQ(io_pwrite_full(af.fd, "tail", 4, 4), IO_OK);
  ASSERT_EQ(io_pwrite_full(af.fd, "head", 4, 0), IO_OK);
  ASSERT_EQ(afile_commit(&af, AFILE_KEEP_FD), AFILE_OK);
  ASSERT_GE(af.fd, 0);
  struct stat a, b;
  ASSERT_EQ(fstat(af.fd, &a), 0);
  ASSERT_EQ(stat(t.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  ASSERT_EQ(io_pwrite_full(af.fd, "!", 1, 8), IO_OK);
  close(af.fd);
  EXPECT_EQ(kxt::read_file(t), "headtail!");
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"t"}));
}

TEST(AtomicFile, BadArguments) {
  AtomicFile af;
  struct Case {
    const char* target;
    int mode;
    int err;
  } cases[] = {
      {nullptr, 0644, EINVAL},
      {"", 0644, EINVAL},
      {"/tmp/x", 010000, EINVAL},
      {"/tmp/x", -2, EINVAL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(afile_begin(&af, c.target, c.mode), AFILE_EARG);
    EXPECT_EQ(errno, c.err);
  }
  std::string long_name(AFILE_PATH_SIZE, 'x');
  EXPECT_EQ(afile_begin(&af, long_name.c_str(), 0644), AFILE_EARG);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(afile_commit(&af, 0), AFILE_EARG);  // not pending
  EXPECT_EQ(afile_stream(&af), nullptr);
  EXPECT_EQ(afile_begin(nullptr, "/tmp/x", 0644), AFILE_EARG);
  EXPECT_EQ(afile_replace("/tmp/x", "a", 1, 0644, AFILE_KEEP_FD), AFILE_EARG);
}

}  // namespace

TEST(AtomicFile, InstallPutsAPreparedFileInPlace) {
  kxt::TempDir tmp;
  const std::string t = tmp.file("t.ct"), p = tmp.file("t.cto");
  kxt::write_file(t, "old");
  kxt::write_file(p, "new table");
  ASSERT_EQ(afile_install(p.c_str(), t.c_str()), AFILE_OK);
  EXPECT_EQ(kxt::read_file(t), "new table");
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"t.ct"}));
  // No prepared file: nothing changes, and errno says why.
  errno = 0;
  EXPECT_EQ(afile_install(p.c_str(), t.c_str()), AFILE_ESYNC);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(kxt::read_file(t), "new table");
  // A target that cannot be replaced (a non-empty folder): the prepared file stays.
  kxt::write_file(p, "again");
  ASSERT_EQ(mkdir(tmp.file("d").c_str(), 0700), 0);
  kxt::write_file(tmp.file("d") + "/x", "x");
  EXPECT_EQ(afile_install(p.c_str(), tmp.file("d").c_str()), AFILE_EPLACE);
  EXPECT_EQ(kxt::read_file(p), "again");
  EXPECT_EQ(afile_install(nullptr, t.c_str()), AFILE_EARG);
  EXPECT_EQ(afile_install(p.c_str(), ""), AFILE_EARG);
}

namespace {

bool ct_names(const char* name, void*) {
  const size_t n = strlen(name);
  return n > 3 && strcmp(name + n - 3, ".ct") == 0;
}

}  // namespace

// A sweep removes the temporary files that a killed writer left and whose
// names the caller owns; a writer that lives (also one that is stopped)
// keeps its file, and so do other names.
TEST(AtomicFile, SweepRemovesOnlyWhatNoLiveWriterHolds) {
  kxt::TempDir tmp;
  const std::string dir = tmp.path();
  // A writer killed before its commit.
  const pid_t killed = fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    AtomicFile af;
    if (afile_begin(&af, (dir + "/t.ct").c_str(), 0644) != AFILE_OK) _exit(1);
    raise(SIGKILL);
    _exit(2);
  }
  int st = 0;
  ASSERT_EQ(waitpid(killed, &st, 0), killed);
  ASSERT_TRUE(WIFSIGNALED(st));
  // A writer that is stopped while it writes.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t stopped = fork();
  ASSERT_GE(stopped, 0);
  if (stopped == 0) {
    // A session of its own: its stop reaches no process of the test's group.
    setsid();
    AtomicFile af;
    const char c = afile_begin(&af, (dir + "/s.ct").c_str(), 0644) == AFILE_OK ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    raise(SIGSTOP);
    afile_abort(&af);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // Stopped for certain: a continue sent before its stop would be lost.
  ASSERT_EQ(waitpid(stopped, &st, WUNTRACED), stopped);
  ASSERT_TRUE(WIFSTOPPED(st));
  // A writer of this process, and names that are no one's temporary file
  // or not the caller's.
  AtomicFile own;
  ASSERT_EQ(afile_begin(&own, (dir + "/o.ct").c_str(), 0644), AFILE_OK);
  kxt::write_file(dir + "/.x.ct.1234567", "");
  kxt::write_file(dir + "/.x.ct.12345678.more", "");
  kxt::write_file(dir + "/.x.sum.12345678", "");
  const std::set<std::string> before = names_in(dir);
  ASSERT_EQ(before.size(), 6u);

  EXPECT_EQ(afile_sweep(dir.c_str(), ct_names, nullptr), 1);
  std::set<std::string> after = names_in(dir);
  EXPECT_EQ(after.size(), 5u);
  for (const std::string& n : after) EXPECT_NE(n.rfind(".t.ct.", 0), 0u) << n;
  // The stopped writer ends its write: its file goes with it.
  kill(stopped, SIGCONT);
  ASSERT_EQ(waitpid(stopped, &st, 0), stopped);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(afile_commit(&own, 0), AFILE_OK);
  EXPECT_EQ(afile_sweep(dir.c_str(), ct_names, nullptr), 0);
  after = names_in(dir);
  EXPECT_EQ(after, (std::set<std::string>{".x.ct.1234567", ".x.ct.12345678.more", ".x.sum.12345678", "o.ct"}));
  close(ready[0]);
  close(ready[1]);
}

// Names a user gives copies of table files look like temporary files (a
// dot, the table's name, a dot and eight letters or digits) but carry no
// writer's mark: a sweep keeps every one, and a forged mark whose check
// does not fit the name too.
TEST(AtomicFile, SweepKeepsUserFilesOfEveryTemporaryLikeShape) {
  kxt::TempDir tmp;
  const std::string dir = tmp.path();
  const std::set<std::string> users = {
      ".object.ct.20261217", ".sys.ct.original", ".points.ct.backup01", ".type.cto.Saturday",
      ".defval.ct.mondaybk", ".x.ct.kx-AAAA.12345678", ".x.ct.kx-.12345678", ".kx-AAAA.12345678",
      ".x.ct.kx-AAAA.1234567_",
  };
  for (const std::string& n : users) kxt::write_file(dir + "/" + n, "kept");
  // A killed writer's leftover beside them is the one file taken.
  const pid_t killed = fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    AtomicFile af;
    if (afile_begin(&af, (dir + "/t.ct").c_str(), 0644) != AFILE_OK) _exit(1);
    raise(SIGKILL);
    _exit(2);
  }
  int st = 0;
  ASSERT_EQ(waitpid(killed, &st, 0), killed);
  ASSERT_TRUE(WIFSIGNALED(st));
  ASSERT_EQ(names_in(dir).size(), users.size() + 1);
  EXPECT_EQ(afile_sweep(dir.c_str(), [](const char*, void*) { return true; }, nullptr), 1);
  EXPECT_EQ(names_in(dir), users);
}

// A killed writer's temporary file of a read-only target (mode 0444) is
// removed by a sweep of the target's owner, who may only read it. Run as
// root, the writer and the sweep run as another user in a folder of that
// user's (root reads and writes any file).
TEST(AtomicFile, SweepRemovesTheLeftoverOfAReadOnlyTarget) {
  kxt::TempDir tmp;
  const std::string dir = tmp.file("own");
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const uid_t user = geteuid() == 0 ? 65534 : geteuid();
  const gid_t group = geteuid() == 0 ? 65534 : getegid();
  ASSERT_EQ(chown(dir.c_str(), user, group), 0);
  const std::string target = dir + "/ro.ct";
  kxt::write_file(target, "read only");
  ASSERT_EQ(chown(target.c_str(), user, group), 0);
  ASSERT_EQ(chmod(target.c_str(), 0444), 0);
  // as_user(code): a child run as the folder's user; its exit code.
  auto as_user = [&](const std::function<int()>& code) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 ||
                             setresuid(user, user, user) != 0))
        _exit(90);
      _exit(code());
    }
    int s = 0;
    if (pid < 0 || waitpid(pid, &s, 0) != pid) return -1;
    return WIFEXITED(s) ? WEXITSTATUS(s) : 100 + (WIFSIGNALED(s) ? WTERMSIG(s) : 0);
  };
  EXPECT_EQ(as_user([&] {
              AtomicFile af;
              if (afile_begin(&af, target.c_str(), AFILE_MODE_TARGET) != AFILE_OK) return 1;
              raise(SIGKILL);
              return 2;
            }),
            100 + SIGKILL);
  ASSERT_EQ(names_in(dir).size(), 2u);
  for (const std::string& n : names_in(dir)) {
    if (n == "ro.ct") continue;
    EXPECT_EQ(mode_of(dir + "/" + n), 0444u) << n;
  }
  EXPECT_EQ(as_user([&] { return afile_sweep(dir.c_str(), ct_names, nullptr); }), 1);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"ro.ct"}));
  EXPECT_EQ(kxt::read_file(target), "read only");
  // A live writer of it, in this process, keeps its file from that sweep.
  AtomicFile own;
  ASSERT_EQ(afile_begin(&own, target.c_str(), AFILE_MODE_TARGET), AFILE_OK);
  EXPECT_EQ(as_user([&] { return afile_sweep(dir.c_str(), ct_names, nullptr); }), 0);
  ASSERT_EQ(io_write_full(own.fd, "new", 3), IO_OK);
  EXPECT_EQ(afile_commit(&own, 0), AFILE_OK);
  EXPECT_EQ(kxt::read_file(target), "new");
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"ro.ct"}));
}

// A change set over a run's files: every target it changed (replaced, made
// anew, replaced twice, removed, linked into place) is put back as the run
// found it by the undo, content and time, and nothing of the set is left in
// the folder; without an undo the new files stay and the kept old ones go.
TEST(AtomicFile, AChangeSetPutsEveryTargetBackOrKeepsEveryNewOne) {
  for (const bool undo : {true, false}) {
    SCOPED_TRACE(undo ? "undo" : "close");
    kxt::TempDir dir;
    const std::string a = dir.file("a.ct"), b = dir.file("b.ct"), c = dir.file("c.ct"), d = dir.file("d.ct");
    kxt::write_file(a, "old a");
    kxt::write_file(c, "old c");
    const timespec old_time[2] = {{0, UTIME_OMIT}, {1000000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), old_time, 0), 0);
    kxt::write_file(dir.file("e.ct"), "old e");
    kxt::write_file(dir.file("f.ct"), "old f");
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("e.ct").c_str(), old_time, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("f.ct").c_str(), old_time, 0), 0);
    const auto before = names_in(dir.path());

    AfileChanges set;
    ASSERT_EQ(afile_changes_open(&set), AFILE_OK);
    EXPECT_TRUE(afile_changes_active());
    AfileChanges other;
    EXPECT_EQ(afile_changes_open(&other), AFILE_EARG);  // one set at a time
    ASSERT_EQ(afile_replace(a.c_str(), "new a1", 6, AFILE_MODE_TARGET, 0), AFILE_OK);
    ASSERT_EQ(afile_replace(a.c_str(), "new a2", 6, AFILE_MODE_TARGET, 0), AFILE_OK);
    ASSERT_EQ(afile_replace(b.c_str(), "new b", 5, AFILE_MODE_TARGET, 0), AFILE_OK);
    ASSERT_EQ(afile_remove(c.c_str()), AFILE_OK);
    ASSERT_EQ(afile_remove(c.c_str()), AFILE_OK);  // gone already
    ASSERT_EQ(afile_replace(d.c_str(), "new d", 5, AFILE_MODE_TARGET, AFILE_NO_REPLACE), AFILE_OK);
    // A file the run only stamps: its times go back with the undo, also
    // when the run replaces it after the stamp.
    const std::string e = dir.file("e.ct"), f = dir.file("f.ct");
    const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    for (const std::string& stamped : {e, f}) {
      ASSERT_EQ(afile_keep_time(stamped.c_str()), AFILE_OK);
      ASSERT_EQ(utimensat(AT_FDCWD, stamped.c_str(), now, 0), 0);
    }
    ASSERT_EQ(afile_replace(f.c_str(), "new f", 5, AFILE_MODE_TARGET, 0), AFILE_OK);
    // What the run reads meanwhile is what it wrote.
    EXPECT_EQ(kxt::read_file(a), "new a2");
    EXPECT_FALSE(fs::exists(c));
    EXPECT_EQ(set.count, 6);

    if (undo) {
      EXPECT_EQ(afile_changes_undo(&set), 0);
      EXPECT_EQ(kxt::read_file(a), "old a");
      struct stat st;
      ASSERT_EQ(stat(a.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
      EXPECT_EQ(kxt::read_file(c), "old c");
      for (const std::string& stamped : {e, f}) {
        ASSERT_EQ(stat(stamped.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_nsec, 123456789) << stamped;
      }
      EXPECT_EQ(kxt::read_file(f), "old f");
    }
    afile_changes_close(&set);
    EXPECT_FALSE(afile_changes_active());
    if (undo) {
      EXPECT_EQ(names_in(dir.path()), before);
    } else {
      EXPECT_EQ(kxt::read_file(a), "new a2");
      EXPECT_EQ(kxt::read_file(b), "new b");
      EXPECT_EQ(kxt::read_file(d), "new d");
      EXPECT_EQ(kxt::read_file(f), "new f");
      EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.ct", "b.ct", "d.ct", "e.ct", "f.ct"}));
    }
  }
  // Outside a set a removal is a plain one.
  kxt::TempDir dir;
  kxt::write_file(dir.file("e.ct"), "e");
  EXPECT_EQ(afile_remove(dir.file("e.ct").c_str()), AFILE_OK);
  EXPECT_TRUE(names_in(dir.path()).empty());
}
