// Language file, installed languages, code pages, double-byte text steps and
// the debug trace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "common/files/path.h"
#include "common/msg/lang.h"
#include "common/msg/msg.h"
#include "testing/kxtest.h"

namespace {

using kxt::Child;
using kxt::TempDir;

// Points KXHOME at a temporary root for the test's duration.
class LangTest : public ::testing::Test {
 protected:
  // KXPATH has to go because it is searched before KXHOME, and a value from the caller's
  // environment would hide the temporary root.
  void SetUp() override {
    unsetenv("KXPATH");
    setenv("KXHOME", home.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("KXHOME"); }
  // Constructed anew for each test before SetUp and destroyed after TearDown, so a test starts
  // without files left by another.
  TempDir home;
};

TEST_F(LangTest, GetAndSet) {
  EXPECT_EQ(lang_get(), nullptr);  // no language file yet
  mkdir(home.file("install").c_str(), 0777);
  // The code is read as "de": folded to lower case, with the rest of the line and the second line
  // ignored.
  kxt::write_file(home.file("install/kxlang.lst"), "De and more\nsecond line\n");
  ASSERT_NE(lang_get(), nullptr);
  EXPECT_STREQ(lang_get(), "de");
  // An empty file keeps the code read before.
  kxt::write_file(home.file("install/kxlang.lst"), "");
  EXPECT_STREQ(lang_get(), "de");

  EXPECT_GE(lang_set("fr"), 0);
  // The file holds the code in upper case without a line end, while lang_get returns it in lower
  // case.
  EXPECT_EQ(kxt::read_file(home.file("install/kxlang.lst")), "FR");
  EXPECT_STREQ(lang_get(), "fr");

  // KXPATH, taken as one directory, comes before KXHOME; the install
  // directory is created when missing.
  TempDir other;
  setenv("KXPATH", other.path().c_str(), 1);
  EXPECT_GE(lang_set("ja"), 0);
  EXPECT_EQ(kxt::read_file(other.file("install/kxlang.lst")), "JA");
  unsetenv("KXPATH");

  // With neither variable set there is no root: lang_get returns null rather than the code it read
  // earlier, and lang_set fails.
  unsetenv("KXHOME");
  EXPECT_EQ(lang_get(), nullptr);
  EXPECT_EQ(lang_set("en"), -1);
}

TEST_F(LangTest, ListOfInstalledLanguages) {
  // Starts at -1 to show that the call itself stores 0 when there is no dll folder.
  int count = -1;
  EXPECT_EQ(lang_list(&count), nullptr);
  EXPECT_EQ(count, 0);
  for (const char* d : {"dll/EN", "dll/DE", "dll/OLD", "dll/.hidden"}) {
    std::string p = home.file(d);
    // Repeated on each pass; after the first it fails because the folder exists, which does no
    // harm.
    mkdir(home.file("dll").c_str(), 0777);
    mkdir(p.c_str(), 0777);
  }
  // A language counts as installed when its folder holds this file. OLD has none, and .hidden is
  // left out although it has one, so two remain.
  kxt::write_file(home.file("dll/EN/lexhost.vr"), "");
  kxt::write_file(home.file("dll/DE/lexhost.vr"), "");
  kxt::write_file(home.file("dll/.hidden/lexhost.vr"), "");
  char** list = lang_list(&count);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(count, 2);
  // Compared as a set because the order in which a directory is read is not fixed.
  std::set<std::string> got{list[0], list[1]};
  EXPECT_EQ(list[2], nullptr);
  EXPECT_EQ(got, (std::set<std::string>{"en", "de"}));
  PathObj* p = path_parse(nullptr, home.file("dll/EN").c_str());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(lang_dir_has_help(p), 1);
  EXPECT_STREQ(p->name, "EN");
  // Replaces the last part of the path, so the same object now stands for dll/OLD.
  path_set_name(p, "OLD");
  EXPECT_EQ(lang_dir_has_help(p), 0);
  path_set_name(p, "de");  // found without regard to case
  EXPECT_EQ(lang_dir_has_help(p), 1);
  path_free(p);
}

TEST(LangCodepageTest, MismatchByMessageText) {
  unsetenv("KXCODEPAGE");
  EXPECT_EQ(lang_system_codepage(), 1252);
  MsgTree* tree = nullptr;
  // Takes the process-wide tree out, so that lookups find no texts; it is put back at the end.
  MsgTree* old = msg_set_tree(nullptr);
  EXPECT_EQ(lang_codepage_mismatch("EN"), 0);
  EXPECT_EQ(lang_codepage_mismatch("en"), 0);
  // The lookup yields the key itself, DE_CODEPAGES, which does not contain 1252.
  EXPECT_EQ(lang_codepage_mismatch("de"), 1);  // no text for the key
  msg_tree_insert(&tree, "DE_CODEPAGES", "1250,1252");
  msg_tree_insert(&tree, "PL_CODEPAGES", "1250");
  // 1252 starts at the third digit of 1212521, so the search must go on from there after 1212
  // fails to match.
  msg_tree_insert(&tree, "XX_CODEPAGES", "125 1212521");
  // Set after the inserts, because the first insert changes the root from null to the new node.
  msg_set_tree(tree);
  EXPECT_EQ(lang_codepage_mismatch("de"), 0);
  EXPECT_EQ(lang_codepage_mismatch("pl"), 1);
  EXPECT_EQ(lang_codepage_mismatch("xx"), 0);  // found at a later '1'
  // Freeing the process-wide root also empties the process tree, so the old root is put back
  // afterwards.
  msg_free_tree(tree);
  msg_set_tree(old);
}

// Runs the helper as a process of its own, so each call starts with fresh process-wide state and
// its environment settings do not reach the other tests.
std::string run_probe(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv{KX_HELPER_MSG_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, env);
  kxt::ExitStatus st = c.wait();
  EXPECT_TRUE(st.exited && st.code == 0);
  return c.output();
}

TEST(LangDbcsTest, ModeFromKxcodepage) {
  // 932: lead bytes 0x81-0x9F and 0xE0-0xFC. "A" (0x41) is no lead byte.
  EXPECT_EQ(run_probe({"-dbcs"}, {"KXCODEPAGE=932"}),
            "init=0 mode=1 again=0\n"
            "prev1=0 prev2=3 len2=2 prev3=0 lead=1 clen=2\n"
            "upper=414282614344\nlower=616282416364\n");
  // Without double-byte mode, 82 is a character by itself and the byte after it changes case: the
  // fourth byte of the upper result is 41 here, but stays 61 under 932, where it is the second
  // half of a pair.
  const std::string single =
      "prev1=1 prev2=4 len2=1 prev3=0 lead=0 clen=1\n"
      "upper=414282414344\nlower=616282616364\n";
  EXPECT_EQ(run_probe({"-dbcs"}, {"KXCODEPAGE=1252"}), "init=0 mode=0 again=0\n" + single);
  // env -u removes a KXCODEPAGE that the child might inherit; without the variable the start
  // reports -1 and the mode stays single-byte.
  Child c({"/usr/bin/env", "-u", "KXCODEPAGE", KX_HELPER_MSG_PROBE, "-dbcs"});
  EXPECT_EQ(c.wait().code, 0);
  EXPECT_EQ(c.output(), "init=-1 mode=0 again=-1\n" + single);
}

TEST(LangTraceTest, TraceGoesToAPerUserFileAndRefusesLinks) {
  TempDir tmp;
  // Two texts in one process go into the same file, one line each.
  std::string out = run_probe({"-trace", "first", "second"}, {"TMPDIR=" + tmp.path()});
  std::string path = tmp.path() + "/idebug-" + std::to_string(getuid()) + ".out";
  EXPECT_EQ(out, "trace=0\ntrace=0\npath=" + path + "\n");
  EXPECT_EQ(kxt::read_file(path), "first\nsecond\n");
  // A new process starts the file afresh.
  run_probe({"-trace", "third"}, {"TMPDIR=" + tmp.path()});
  EXPECT_EQ(kxt::read_file(path), "third\n");

  // A link in place of the file is not followed: nothing is written.
  TempDir tmp2;
  std::string target = tmp2.file("target");
  // Some content to begin with, so that emptying the target would show as well as writing to it.
  kxt::write_file(target, "keep");
  std::string link = tmp2.path() + "/idebug-" + std::to_string(getuid()) + ".out";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(run_probe({"-trace", "x"}, {"TMPDIR=" + tmp2.path()}),
            "trace=0\npath=" + link + "\n");
  EXPECT_EQ(kxt::read_file(target), "keep");
}

TEST(LangLocaleTest, DateSettingsFromTheUsersLocale) {
  EXPECT_EQ(run_probe({"-locale"}, {"LC_ALL=C"}), "order=0 time=: date=-\n");
  // A real locale, compiled into a temporary directory.
  TempDir loc;
  if (access("/usr/bin/localedef", X_OK) != 0) GTEST_SKIP() << "no localedef";
  // The locale goes into a folder named after it, and LOCPATH below names the folder above.
  Child def({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", loc.file("de_DE.UTF-8")});
  kxt::ExitStatus st = def.wait();
  // localedef can exit with an error code after mere warnings, so the compiled LC_TIME file
  // decides rather than the code.
  if (!st.exited || access(loc.file("de_DE.UTF-8/LC_TIME").c_str(), R_OK) != 0)
    GTEST_SKIP() << "the locale cannot be compiled here";
  EXPECT_EQ(run_probe({"-locale"}, {"LOCPATH=" + loc.path(), "LC_ALL=de_DE.UTF-8"}),
            "order=1 time=: date=.\n");
}

}  // namespace
