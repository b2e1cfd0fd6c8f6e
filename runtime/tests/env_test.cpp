// Environment utilities: the variable blocks in real processes (first use,
// inheritance, bounds), the name pairs, and the bounded text helpers as the
// run-time programs use them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/base/strcopy.h"
#include "runtime/rtmenv.h"
#include "testing/kxtest.h"

namespace {

// Runs the probe with KXHOME and KXAPP taken out of the inherited environment
// (and `env` added); returns its output.
std::string probe(const std::vector<std::string>& ops, const std::vector<std::string>& env = {}) {
  std::string home = getenv("KXHOME") ? getenv("KXHOME") : "";
  std::string app = getenv("KXAPP") ? getenv("KXAPP") : "";
  unsetenv("KXHOME");
  unsetenv("KXAPP");
  std::vector<std::string> argv{KX_HELPER_ENV_PROBE};
  argv.insert(argv.end(), ops.begin(), ops.end());
  kxt::Child c(argv, env);
  kxt::ExitStatus st = c.wait();
  if (!home.empty()) setenv("KXHOME", home.c_str(), 1);
  if (!app.empty()) setenv("KXAPP", app.c_str(), 1);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  return c.output();
}

TEST(EnvBlocks, PreviousValuesAndInheritance) {
  // Unset at the first call: the empty text; later calls return the value they
  // replace, or what an earlier call left when the variable was unset again.
  EXPECT_EQ(probe({"app=/a", "get=KXAPP", "app=/b", "unset=KXAPP", "app=/c", "spawn=KXAPP",
                   "get=KXHOME"}),
            "app:[]\nKXAPP=/a\napp:[/a]\napp:[/a]\nKXAPP=/c\nKXHOME unset\n");
  EXPECT_EQ(probe({"home=/new", "home=/newer", "spawn=KXHOME", "get=KXAPP"}, {"KXHOME=/orig"}),
            "home:[/orig]\nhome:[/new]\nKXHOME=/newer\nKXAPP unset\n");
}

TEST(EnvBlocks, TooLongIsAnErrorAndChangesNothing) {
  // The entry NAME=value and its NUL share the 520 bytes before the
  // previous-value area.
  EXPECT_EQ(probe({"home=/x", "homelen=512", "getlen=KXHOME", "homelen=513", "getlen=KXHOME"}),
            "home:[]\nhome:[/x]\nKXHOME length 512\nhome:null\nKXHOME length 512\n");
  EXPECT_EQ(probe({"applen=513", "applen=514", "getlen=KXAPP", "spawn=KXAPP"}, {"KXAPP=/y"}),
            "app:[/y]\napp:null\nKXAPP length 513\nKXAPP=" + std::string(513, 'a') + "\n");
  // A previous value that would not fit its area is not cut.
  EXPECT_EQ(probe({"home=/z", "getlen=KXHOME"}, {"KXHOME=" + std::string(512, 'p')}),
            "home:null\nKXHOME length 512\n");
  EXPECT_EQ(probe({"home=/z", "get=KXHOME"}, {"KXHOME=" + std::string(511, 'p')}),
            "home:[" + std::string(511, 'p') + "]\nKXHOME=/z\n");
}

TEST(PutenvPair, SecondEntryAndBounds) {
  static char one[64], two[64];
  ASSERT_EQ(putenv_pair("KXT_PAIR", "[a.b]", one, sizeof one, two, sizeof two), 0);
  EXPECT_STREQ(getenv("KXT_PAIR"), "[a.b]");
  EXPECT_STREQ(getenv("$KXT_PAIR"), "[a.b.]");
  // Text after the last ']' ends there; without ']' the text is repeated.
  static char three[64], four[64];
  ASSERT_EQ(putenv_pair("KXT_PAIR2", "x]y]z", three, sizeof three, four, sizeof four), 0);
  EXPECT_STREQ(getenv("$KXT_PAIR2"), "x]y.]");
  ASSERT_EQ(putenv_pair("KXT_PAIR2", "plain", three, sizeof three, four, sizeof four), 0);
  EXPECT_STREQ(getenv("KXT_PAIR2"), "plain");
  EXPECT_STREQ(getenv("$KXT_PAIR2"), "plain");

  // Exactly fitting texts are put; one byte less puts nothing at all.
  static char exact[sizeof "KXT_P3=[a.b]"], exact2[sizeof "$KXT_P3=[a.b.]"];
  static char small[sizeof exact - 1], small2[sizeof exact2 - 1];
  EXPECT_EQ(putenv_pair("KXT_P4", "[a.b]", small, sizeof small + 1 - 1, exact2, sizeof exact2), -1);
  EXPECT_EQ(putenv_pair("KXT_P4", "[a.b]", exact, sizeof exact, small2, sizeof small2), -1);
  EXPECT_EQ(getenv("KXT_P4"), nullptr);
  EXPECT_EQ(getenv("$KXT_P4"), nullptr);
  ASSERT_EQ(putenv_pair("KXT_P3", "[a.b]", exact, sizeof exact, exact2, sizeof exact2), 0);
  EXPECT_STREQ(getenv("$KXT_P3"), "[a.b.]");

  static char buf[64];
  EXPECT_EQ(putenv_pair(nullptr, "v", buf, sizeof buf, nullptr, 0), -1);
  EXPECT_EQ(putenv_pair("KXT_P5", nullptr, buf, sizeof buf, nullptr, 0), -1);
  EXPECT_EQ(putenv_pair("KXT_P5", "v", nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(putenv_pair("", "v", buf, sizeof buf, nullptr, 0), -1);
  EXPECT_EQ(putenv_pair("KXT_P5=X", "v", buf, sizeof buf, nullptr, 0), -1);
  EXPECT_EQ(getenv("KXT_P5"), nullptr);
  for (const char* n : {"KXT_PAIR", "$KXT_PAIR", "KXT_PAIR2", "$KXT_PAIR2", "KXT_P3", "$KXT_P3"})
    unsetenv(n);
}

// The bounded text copies the run-time programs use (common/base/strcopy.h):
// the cutting copy and append.
TEST(TextHelpers, BoundedCopyAndAppend) {
  char b[8];
  memset(b, '#', sizeof b);
  EXPECT_EQ(str_copy_cut(b, 0, "abc"), STR_ENOROOM);  // size 0: nothing written
  EXPECT_EQ(b[0], '#');
  EXPECT_EQ(str_copy_cut(b, sizeof b, "abcdefgh"), STR_CUT);
  EXPECT_STREQ(b, "abcdefg");
  EXPECT_EQ(str_copy_cut(b, sizeof b, "abc"), STR_OK);
  EXPECT_STREQ(b, "abc");
  EXPECT_EQ(str_copy_cut(b, 1, ""), STR_OK);
  EXPECT_STREQ(b, "");
  EXPECT_EQ(str_copy_cut(nullptr, 4, "a"), STR_EARG);
  EXPECT_EQ(str_copy_cut(b, 4, nullptr), STR_EARG);

  char t[8] = "ab";
  EXPECT_EQ(str_append_cut(t, sizeof t, "cd"), STR_OK);
  EXPECT_STREQ(t, "abcd");
  EXPECT_EQ(str_append_cut(t, sizeof t, "efg"), STR_OK);  // exactly full
  EXPECT_STREQ(t, "abcdefg");
  EXPECT_EQ(str_append_cut(t, sizeof t, "h"), STR_CUT);
  EXPECT_STREQ(t, "abcdefg");
  char u[8] = "abc";
  EXPECT_EQ(str_append_cut(u, 6, "defghij"), STR_CUT);  // bound below the buffer
  EXPECT_STREQ(u, "abcde");
  char full[4] = {'w', 'x', 'y', 'z'};  // no NUL within the bound
  EXPECT_EQ(str_append_cut(full, sizeof full, "a"), STR_EARG);
  EXPECT_EQ(memcmp(full, "wxyz", 4), 0);
  EXPECT_EQ(str_append_cut(nullptr, 4, "a"), STR_EARG);

  char* d = str_dup("copy");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "copy");
  EXPECT_EQ(str_end(d), d + 4);
  free(d);
  EXPECT_EQ(str_dup(nullptr), nullptr);
  EXPECT_EQ(str_end(static_cast<char*>(nullptr)), nullptr);
}

}  // namespace
