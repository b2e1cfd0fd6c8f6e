// The error object through a real process: each scenario of grerror_probe
// runs in its own child, with KXHOME pointing at the build's installation
// root (texts from "grobj") or at an empty folder (texts are their keys).
#include <gtest/gtest.h>

#include <string>

#include "testing/kxtest.h"

namespace {

// A row is one child run: the scenario is the probe's argument, with_messages picks the value of
// KXHOME, and expect is searched for as a substring of the output, so it may stop short of the end
// of the printed line.
struct Case {
  const char* scenario;
  bool with_messages;
  const char* expect;  // the line the probe prints
};

// The badfile pair shows the formatting: 21 characters of message plus the 9 of plant.drw give
// len=30, while the bare key has no place for the argument and stays at 11. In the normal scenario
// a first call raises and a second, successful one leaves the object cleared.
const Case kCases[] = {
    {"badfile", true, "set=1 code=-3 len=30 hook=0 text=Error accessing file plant.drw"},
    {"badfile", false, "set=1 code=-3 len=11 hook=0 text=gro_badfile"},
    {"long", true, "set=1 code=-1 len=1024 hook=0 text=" "xxxxxxxx"},
    {"normal", true, "set=0 code=0 len=0 hook=0 text="},
    {"second", true, "set=1 code=-5 len=39 hook=0 text=Formatted text is longer than its limit"},
    {"hook", true, "set=1 code=-6 len=21 hook=2 text=Invalid null argument"},
};

TEST(GrErrorTest, ScenariosLeaveTheErrorObjectAsExpected) {
  for (const Case& c : kCases) {
    kxt::TempDir empty;
    kxt::Child child({KX_HELPER_GRERROR_PROBE, c.scenario},
                     {std::string("KXHOME=") + (c.with_messages ? KX_HOME_DIR : empty.path()), "KXPATH="});
    kxt::ExitStatus st = child.wait();
    ASSERT_TRUE(st.exited) << c.scenario;
    EXPECT_EQ(st.code, 0) << c.scenario;
    // The guarded entry gives -1 after a raise; only normal ends with a call that raises nothing.
    EXPECT_NE(child.output().find(std::string("rc=") + (std::string(c.scenario) == "normal" ? "0" : "-1")),
              std::string::npos)
        << c.scenario << ": " << child.output();
    EXPECT_NE(child.output().find(c.expect), std::string::npos) << c.scenario << ": " << child.output();
  }
}

TEST(GrErrorTest, ShownErrorIsTitled) {
  kxt::Child child({KX_HELPER_GRERROR_PROBE, "show"}, {std::string("KXHOME=") + KX_HOME_DIR, "KXPATH="});
  ASSERT_EQ(child.wait().code, 0);
  EXPECT_NE(child.output().find("Drawing library error:\n\tError accessing file plant.drw\n"), std::string::npos)
      << child.output();
}

TEST(GrErrorTest, LongTextIsCutTo1024Characters) {
  kxt::Child child({KX_HELPER_GRERROR_PROBE, "long"}, {std::string("KXHOME=") + KX_HOME_DIR, "KXPATH="});
  ASSERT_EQ(child.wait().code, 0);
  // The new-line right after the 1024th x proves the cut; the table row matches just the first
  // eight.
  EXPECT_NE(child.output().find("text=" + std::string(1024, 'x') + "\n"), std::string::npos);
}

TEST(GrErrorTest, ForeignExceptionInGuardedRegionEndsWithCode3) {
  kxt::Child child({KX_HELPER_GRERROR_PROBE, "foreign"}, {std::string("KXHOME=") + KX_HOME_DIR, "KXPATH="});
  kxt::ExitStatus st = child.wait();
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.code, 3);
  // The process ends inside the guarded call, before the probe reaches its first print.
  EXPECT_EQ(child.output().find("rc="), std::string::npos);
}

}  // namespace
