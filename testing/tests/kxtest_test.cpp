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
  EXPECT_NE(c.output().find("[kxt: the hang guard killed /bin/sh (pid " + std::to_string(c.pid()) +
                            ") after 0 s; it had not ended]"),
            std::string::npos)
      << c.output();
}

TEST(Child, AChildThatEndsInTimeGetsNoSuchLine) {
  kxt::Child c({"/bin/sh", "-c", "echo done"});
  const kxt::ExitStatus st = c.wait();
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_FALSE(st.timed_out);
  EXPECT_EQ(c.output(), "done\n");
}
