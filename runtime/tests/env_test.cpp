// Environment and string utilities: the variable blocks in real processes
// (first use, inheritance, bounds), the name pairs, re-rooting directories and
// the bounded text helpers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/files/path.h"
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

TEST(PathReroot, RelativeTextsGoUnderTheCurrentDirectory) {
  kxt::TempDir tmp;
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;

  struct Case {
    const char* text;
    std::string dir;
  } cases[] = {
      {"sub", here + "/sub"},
      {"sub\\deeper", here + "/sub/deeper"},
      {nullptr, here},
      {"", here},
      {".", here},
      {"/abs/dir", "/abs/dir"},
      {"c:\\abs\\dir", "/abs/dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    PathObj* p = path_reroot(nullptr, c.text);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->directory), c.dir);
    EXPECT_EQ(p->name[0], '\0');
    path_free(p);
  }

  // A given record keeps its name; a directory that would not fit leaves it
  // unchanged.
  PathObj* f = path_parse(nullptr, "/elsewhere/f.txt");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(path_reroot(f, "sub"), f);
  EXPECT_EQ(std::string(f->directory), here + "/sub");
  EXPECT_STREQ(f->name, "f.txt");
  EXPECT_EQ(path_reroot(f, std::string(PATH_DIR_SIZE, 'd').c_str()), nullptr);
  EXPECT_EQ(std::string(f->directory), here + "/sub");
  PathObj dead = *f;
  dead.magic = 0;
  dead.scan = nullptr;
  EXPECT_EQ(path_reroot(&dead, "sub"), nullptr);
  path_free(f);
  ASSERT_EQ(chdir(saved), 0);
}

TEST(TextHelpers, BoundedCopyAndAppend) {
  char b[8];
  memset(b, '#', sizeof b);
  EXPECT_EQ(strncpy_checked(b, "abc", 0), b);
  EXPECT_EQ(b[0], '#');
  EXPECT_STREQ(strncpy_checked(b, "abcdefgh", sizeof b), "abcdefg");
  EXPECT_STREQ(strncpy_checked(b, "abc", sizeof b), "abc");
  EXPECT_STREQ(strncpy_checked(b, "", 1), "");
  EXPECT_EQ(strncpy_checked(nullptr, "a", 4), nullptr);
  EXPECT_EQ(strncpy_checked(b, nullptr, 4), nullptr);

  char t[8] = "ab";
  EXPECT_EQ(strncat_bounded(t, "cd", sizeof t), 0);
  EXPECT_STREQ(t, "abcd");
  EXPECT_EQ(strncat_bounded(t, "efg", sizeof t), 0);  // exactly full
  EXPECT_STREQ(t, "abcdefg");
  EXPECT_EQ(strncat_bounded(t, "h", sizeof t), -1);
  EXPECT_STREQ(t, "abcdefg");
  char u[8] = "abc";
  EXPECT_EQ(strncat_bounded(u, "defghij", 6), -1);  // bound below the buffer
  EXPECT_STREQ(u, "abcde");
  char full[4] = {'w', 'x', 'y', 'z'};  // no NUL within the bound
  EXPECT_EQ(strncat_bounded(full, "a", sizeof full), -1);
  EXPECT_EQ(memcmp(full, "wxyz", 4), 0);
  EXPECT_EQ(strncat_bounded(nullptr, "a", 4), -1);

  char* d = strdup_alloc("copy");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "copy");
  EXPECT_EQ(str_end_ptr(d), d + 4);
  free(d);
  EXPECT_EQ(strdup_alloc(nullptr), nullptr);
  EXPECT_EQ(str_end_ptr(static_cast<char*>(nullptr)), nullptr);
}

}  // namespace
