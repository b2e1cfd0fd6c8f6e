// The shared test support: a child that outlives its hang guard is killed,
// and its output then says so (the failure text of a test prints it).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testing/kxtest.h"

TEST(Child, AHangGuardThatKillsSaysSoInTheOutput) {
  kxt::Child c({"/bin/sh", "-c", "echo started; exec sleep 600"});
  ASSERT_TRUE(c.wait_line("started"));
  const kxt::ExitStatus st = c.wait(std::chrono::milliseconds(200));
  EXPECT_TRUE(st.timed_out);
  EXPECT_FALSE(st.exited);
  EXPECT_NE(c.output().find("started\n"), std::string::npos) << c.output();
  // The guard stretches with the machine's load: the seconds it took are
  // whatever they were.
  const std::string said = "[kxt: the hang guard killed /bin/sh (pid " + std::to_string(c.pid()) + ") after ";
  const size_t at = c.output().find(said);
  ASSERT_NE(at, std::string::npos) << c.output();
  EXPECT_NE(c.output().find(" s; it had not ended]", at), std::string::npos) << c.output();
  EXPECT_GE(kxt::load_factor(), 1.0);
}

TEST(Child, MergedStandardErrorArrivesInTheOutput) {
  kxt::Child c({"/bin/sh", "-c", "echo out; echo err >&2"}, {}, kxt::Session::kTest, kxt::Stderr::kMerged);
  EXPECT_EQ(c.wait().code, 0);
  EXPECT_EQ(c.output(), "out\nerr\n");
}

TEST(Child, AChildThatEndsInTimeGetsNoSuchLine) {
  kxt::Child c({"/bin/sh", "-c", "echo done"});
  const kxt::ExitStatus st = c.wait();
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_FALSE(st.timed_out);
  EXPECT_EQ(c.output(), "done\n");
}

// A fixture copied in the test's process: every folder, file and link, each
// with its mode and times; a copy over an older one replaces it whole.
TEST(CopyTree, CopiesBytesModesTimesAndLinks) {
  kxt::TempDir dir;
  const std::string from = dir.file("from"), to = dir.file("to");
  ASSERT_EQ(mkdir(from.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((from + "/sub").c_str(), 0700), 0);
  kxt::write_file(from + "/sub/f", "bytes");
  ASSERT_EQ(chmod((from + "/sub/f").c_str(), 0640), 0);
  ASSERT_EQ(symlink("sub/f", (from + "/link").c_str()), 0);
  const struct timespec old[2] = {{1000000000, 5}, {1000000000, 7}};
  for (const char* p : {"/sub/f", "/sub", ""}) ASSERT_EQ(utimensat(AT_FDCWD, (from + p).c_str(), old, 0), 0);
  ASSERT_EQ(mkdir(to.c_str(), 0755), 0);
  kxt::write_file(to + "/stale", "x");
  kxt::copy_tree(from, to);
  EXPECT_FALSE(std::filesystem::exists(to + "/stale"));
  EXPECT_EQ(kxt::read_file(to + "/sub/f"), "bytes");
  EXPECT_EQ(std::filesystem::read_symlink(to + "/link"), "sub/f");
  for (const char* p : {"/sub/f", "/sub", ""}) {
    struct stat a, b;
    ASSERT_EQ(stat((from + p).c_str(), &a), 0);
    ASSERT_EQ(stat((to + p).c_str(), &b), 0);
    EXPECT_EQ(a.st_mode, b.st_mode) << p;
    EXPECT_EQ(b.st_mtim.tv_sec, 1000000000) << p;
    EXPECT_EQ(b.st_mtim.tv_nsec, 7) << p;
  }
}
