// The shared test support: a child that outlives its hang guard is killed,
// and its output then says so (the failure text of a test prints it).
#include <gtest/gtest.h>

#include <chrono>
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
