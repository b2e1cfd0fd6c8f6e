// Message files: finding them under the installation root, the order of
// "master" and a program's own file, lookup, and the line syntax.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "common/msg/msg.h"
#include "testing/kxtest.h"

namespace {

using kxt::Child;
using kxt::TempDir;

// Makes each directory along the path, shortest first: "/tmp/a/b" gives "/tmp", "/tmp/a",
// "/tmp/a/b". The search starts one past the last slash, so a leading slash yields no empty name,
// and the npos that ends the loop also makes substr return the whole path, which is created last.
// mkdir's result is ignored because the upper directories usually exist already.
void make_dirs(const std::string& path) {
  std::string cur;
  size_t i = 0;
  while (i != std::string::npos) {
    i = path.find('/', i + 1);
    cur = path.substr(0, i);
    mkdir(cur.c_str(), 0777);
  }
}

// The name is cut at its last slash to get the directory, so a file can be placed in a new
// language directory without any preparation in the test.
void put(const TempDir& t, const std::string& rel, const std::string& data) {
  std::string full = t.file(rel);
  make_dirs(full.substr(0, full.rfind('/')));
  kxt::write_file(full, data);
}

// Keys of the English "master" file, which the library carries built in: a
// root without master.txt gets these.
int builtin_master_keys() {
  // Counts lines, not distinct keys. The tests add this number to the count of a program's own
  // file, so the sums hold only while master.txt repeats no key and holds none of the keys those
  // tests add.
  int n = 0;
  std::istringstream in(kxt::read_file(std::string(KX_SOURCE_DIR) + "/home/msg/en/master.txt"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '*' && line[0] != '#' && line.find(' ') != std::string::npos) n++;
  return n;
}

// Runs the probe with only KXHOME pointing at the temporary root.
std::string probe(const TempDir& home, const std::vector<std::string>& args, int* code) {
  std::vector<std::string> argv{KX_HELPER_MSG_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  // A fresh process is needed for each call because the library makes its root and language
  // decisions once per process.
  Child c(argv, {"KXHOME=" + home.path(), "KXPATH=", "KXCODEPAGE="});
  kxt::ExitStatus st = c.wait();
  EXPECT_TRUE(st.exited);
  *code = st.code;
  return c.output();
}

TEST(MsgTest, ProgramFindsMasterAndItsOwnFileUnderKxhome) {
  TempDir home;
  put(home, "msg/en/master.txt",
      "NOMEMORY Out of memory\nSHARED from master\nONLYMASTER master text\n");
  put(home, "msg/en/probe.txt", "SHARED from probe\nOWN own text\n");
  int code = 0;
  // The probe prints a key as it was typed, so "nomemory" stays in lower case although the entry
  // found is NOMEMORY. A key found nowhere comes back as its own text.
  std::string out = probe(home, {"probe", "SHARED", "nomemory", "OWN", "ONLYMASTER", "MISSING_KEY"}, &code);
  EXPECT_EQ(code, 0);
  // Three keys from master, one new key from the program's own file.
  EXPECT_EQ(out,
            "init 4\nSHARED=from probe\nnomemory=Out of memory\nOWN=own text\n"
            "ONLYMASTER=master text\nMISSING_KEY=MISSING_KEY\n");
}

TEST(MsgTest, MissingOwnFileFailsAndMissingMasterIsIgnored) {
  TempDir home;
  put(home, "msg/en/master.txt", "A a\n");
  int code = 0;
  // The result is -1 for the missing own file, yet A is still found, because the entries of master
  // stay in the tree. The probe turns a negative result into exit code 1.
  EXPECT_EQ(probe(home, {"nosuch", "A"}, &code), "init -1\nA=a\n");
  EXPECT_EQ(code, 1);

  TempDir home2;
  put(home2, "msg/en/probe.txt", "B b\n");
  // A missing master file is replaced by the built-in English one.
  EXPECT_EQ(probe(home2, {"probe", "B"}, &code), "init " + std::to_string(1 + builtin_master_keys()) + "\nB=b\n");
  EXPECT_EQ(code, 0);
}

// A relative KXHOME (as in "KXHOME=build/home") is taken from the current
// directory and made absolute for the programs started later; a message
// file that is not found is named once, with the root searched.
TEST(MsgTest, RelativeKxhomeIsMadeAbsoluteAndAMissingFileIsNamedOnce) {
  TempDir home;
  put(home, "msg/en/master.txt", "A a\n");
  put(home, "msg/en/probe.txt", "B b\n");
  std::string parent = home.path().substr(0, home.path().rfind('/'));
  std::string base = home.path().substr(home.path().rfind('/') + 1);
  // The temporary directory may itself be reached through a symbolic link, so the expected text is
  // the resolved path and not the one TempDir gives.
  char* real = realpath(home.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  std::string absolute = real;
  free(real);
  // Three spellings of one directory; the last goes down, up and down again, so the ".." must be
  // gone from the result too.
  for (const std::string& rel : {base, "./" + base, base + "/../" + base}) {
    // env -C changes the directory in the child alone, so the relative KXHOME is resolved against
    // parent while the test process stays where it is.
    Child c({"/usr/bin/env", "-C", parent, KX_HELPER_MSG_PROBE, "-home", "probe"},
            {"KXHOME=" + rel, "KXPATH=", "KXCODEPAGE="});
    EXPECT_EQ(c.wait().code, 0);
    EXPECT_EQ(c.output(), "init 2\nhome=" + absolute + "\n") << rel;
  }

  // Here msg_init gives -1, but the exit code is 0: the -home branch of the probe prints the
  // result and returns 0 whatever it was.
  Child c({KX_HELPER_MSG_PROBE, "-home", "probe"}, {"KXHOME=/nonexistent/home", "KXPATH=", "KXCODEPAGE="});
  EXPECT_EQ(c.wait().code, 0);
  EXPECT_EQ(c.output(),
            "probe: message file msg/en/master.txt and msg/en/probe.txt not found under /nonexistent/home "
            "(KXPATH, else KXHOME); texts show as their keys\ninit -1\nhome=/nonexistent/home\n");
}

// A program whose message files are found under no root takes the English
// texts built into the library, and says so once.
TEST(MsgTest, FilesFoundNowhereComeFromTheBuiltInEnglish) {
  // The -home form is used because it joins standard error to standard output, which is where the
  // notice becomes visible to the test.
  Child c({KX_HELPER_MSG_PROBE, "-home", "ctdump"}, {"KXHOME=/nonexistent/home", "KXPATH=", "KXCODEPAGE="});
  EXPECT_EQ(c.wait().code, 0);
  EXPECT_NE(c.output().find("not found under /nonexistent/home (KXPATH, else KXHOME); using the English texts "
                            "built into the program\n"),
            std::string::npos)
      << c.output();
  // A second run without -home asks for texts: one key of the program and one in lower case. Only
  // the start of each text is compared, so the rest may be reworded freely.
  Child k({KX_HELPER_MSG_PROBE, "ctdump", "CTD_USAGE", "cantopen"},
          {"KXHOME=/nonexistent/home", "KXPATH=", "KXCODEPAGE="});
  EXPECT_EQ(k.wait().code, 0);
  EXPECT_NE(k.output().find("CTD_USAGE=usage: ctdump"), std::string::npos) << k.output();
  EXPECT_NE(k.output().find("cantopen=Cannot open %s"), std::string::npos) << k.output();
}

TEST(MsgTest, KxpathListComesBeforeKxhome) {
  TempDir home, path;
  put(home, "msg/en/probe.txt", "WHERE home\n");
  put(path, "msg/en/probe.txt", "WHERE path\n");
  // The KXPATH list is separated by commas here, and its first entry does not exist, so the search
  // has to go on to the second before it would reach KXHOME. No root holds a master file, hence
  // the built-in count plus one.
  Child c({KX_HELPER_MSG_PROBE, "probe", "where"},
          {"KXHOME=" + home.path(), "KXPATH=/nonexistent," + path.path(), "KXCODEPAGE="});
  EXPECT_EQ(c.wait().code, 0);
  EXPECT_EQ(c.output(), "init " + std::to_string(1 + builtin_master_keys()) + "\nwhere=path\n");
}

TEST(MsgTest, LanguageFileSelectsTheDirectory) {
  TempDir home;
  // The language is written in upper case while the directory is "de"; the match ignores case. The
  // English file beside it proves that the choice was made by this entry and not for lack of
  // another file.
  put(home, "install/kxlang.lst", "DE");
  put(home, "msg/de/probe.txt", "HELLO Hallo\n");
  put(home, "msg/en/probe.txt", "HELLO Hello\n");
  int code = 0;
  EXPECT_EQ(probe(home, {"probe", "hello"}, &code),
            "init " + std::to_string(1 + builtin_master_keys()) + "\nhello=Hallo\n");
}

// Gives a test its own root directory and an empty tree. gtest builds a new object per test, and
// dir, being a member, exists before SetUp takes its path. TearDown runs even after a failed
// ASSERT, so the tree is freed on that way too.
class MsgFileTest : public ::testing::Test {
 protected:
  void SetUp() override { msg_set_root(dir.path().c_str()); }
  void TearDown() override {
    msg_free_tree(tree);
    // The root is state of the whole process; without the reset, later tests would keep searching
    // this test's directory.
    msg_set_root("");
  }
  // Returns the number of new keys, or -1 if no file is found. Calling it again adds to the same
  // tree.
  int load(const std::string& name, const std::string& data) {
    put(dir, "msg/en/" + name + ".txt", data);
    return msg_load_file(&tree, name.c_str(), "en");
  }
  TempDir dir;
  MsgTree* tree = nullptr;
};

TEST_F(MsgFileTest, LineSyntax) {
  // The comment signs count in the first column only: " *NOTCOMMENT" has a blank before the star
  // and becomes a key that includes the star.
  std::string data =
      "ONLYKEY\n"
      "      \n"
      "\n"
      "#HASH text\n"
      "*STAR text\n"
      " *NOTCOMMENT text\n"
      "OPENQ \"\n"
      "Q1 \"inside\" after\n"
      "UNQ   text with trailing   \n"
      "QB \"  blanks  \"\n"
      "TABQ \"a\tb\"\n"
      "ESC \"a\\tb\\n\\\\c\\q\\a\\b\\r\"\n"
      "PIPE|piped text\n"
      "PIPES | |\tafter pipes\n"
      "EMPTY \"\"\n"
      "CRLF text\r\n"
      "UNCLOSED \"abc  \n"
      "\tTABKEY\tvalue\n"
      "dup one\n"
      "DUP two\n";
  // Of the 20 lines, six yield no entry: ONLYKEY, the two blank ones, #HASH, *STAR and OPENQ,
  // whose quote has nothing after it. DUP replaces the text of dup, which leaves 13.
  EXPECT_EQ(load("syntax", data), 13);
  struct {
    const char* key;
    const char* text;
  } want[] = {
      {"ONLYKEY", "ONLYKEY"},   {"HASH", "HASH"},
      {"#HASH", "#HASH"},       {"*STAR", "*STAR"},
      {"*notcomment", "text"},  {"OPENQ", "OPENQ"},
      {"Q1", "inside"},         {"UNQ", "text with trailing"},
      {"QB", "  blanks  "},     {"TABQ", "a b"},
      {"ESC", "a\tb\n\\c\\q\a\b\r"},
      {"PIPE", "piped text"},   {"PIPES", "after pipes"},
      {"EMPTY", ""},            {"CRLF", "text"},
      {"UNCLOSED", "abc"},      {"tabkey", "value"},
      {"Dup", "two"},
  };
  // For a line that made no entry the wanted text equals the key, since msg_find returns the key
  // it was given when nothing matches. ESC shows that an unknown escape such as \q keeps its
  // backslash.
  for (auto& w : want) EXPECT_STREQ(msg_find(tree, w.key), w.text) << w.key;
  EXPECT_STREQ(msg_tree_find(tree, "q1"), "inside");
}

TEST_F(MsgFileTest, LongLineStaysOneMessage) {
  // The text stays 600 characters long: the replacement swaps five for five. The blanks inside it
  // matter, because if the line were cut before the last one, the remainder would parse as a
  // further key with a text and the count would be 3 instead of 2.
  std::string text(600, 'x');
  text[300] = ' ';
  text.replace(511, 5, "TAIL ");
  EXPECT_EQ(load("long", "LONG " + text + "\nAFTER ok\n"), 2);
  EXPECT_EQ(std::string(msg_find(tree, "LONG")), text);
  EXPECT_STREQ(msg_find(tree, "AFTER"), "ok");
}

TEST_F(MsgFileTest, NameWithExtensionAndCurrentDirectoryFallback) {
  put(dir, "msg/en/keys.lst", "K from lst\n");
  EXPECT_EQ(msg_load_file(&tree, "keys.lst", "en"), 1);
  EXPECT_STREQ(msg_find(tree, "K"), "from lst");
  // Not under the root: the name itself is used, with the extension txt.
  put(dir, "elsewhere/fb.txt", "FB fallback\n");
  // No fb.lst exists, so the extension is exchanged and fb.txt is read.
  std::string name = dir.file("elsewhere/fb.lst");
  EXPECT_EQ(msg_load_file(&tree, name.c_str(), "en"), 1);
  EXPECT_STREQ(msg_find(tree, "fb"), "fallback");
  EXPECT_EQ(msg_load_file(&tree, "absent", "en"), -1);
}

TEST_F(MsgFileTest, FileNamesMatchWithoutRegardToCase) {
  put(dir, "MSG/En/Mixed.TXT", "K v\n");
  EXPECT_EQ(msg_load_file(&tree, "mixed", "EN"), 1);
  EXPECT_STREQ(msg_find(tree, "k"), "v");
}

TEST_F(MsgFileTest, RootListTakesTheFirstDirectoryThatHasTheFile) {
  TempDir other;
  put(other, "msg/en/two.txt", "WHERE second\n");
  // A list given to msg_set_root is separated by semicolons here; the first directory does not
  // exist and is passed over.
  std::string list = "/nonexistent/one;" + other.path();
  msg_set_root(list.c_str());
  EXPECT_EQ(msg_load_file(&tree, "two", "en"), 1);
  EXPECT_STREQ(msg_find(tree, "WHERE"), "second");
}

TEST(MsgSearchTest, WithoutKxpathOrKxhomeTheParentDirectoryIsSearched) {
  TempDir dir;
  put(dir, "msg/en/up.txt", "UP found\n");
  mkdir(dir.file("bin").c_str(), 0777);
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  const char* home = getenv("KXHOME");
  // The value is copied before unsetenv, after which the pointer from getenv may no longer be used
  // for reading; later it is merely tested for null.
  std::string saved = home ? home : "";
  unsetenv("KXHOME");
  unsetenv("KXPATH");
  ASSERT_EQ(chdir(dir.file("bin").c_str()), 0);
  MsgTree* tree = nullptr;
  // From bin the file is at ../msg/en/up.txt. With a null language the English directory is
  // searched.
  EXPECT_EQ(msg_load_file(&tree, "up", nullptr), 1);
  EXPECT_STREQ(msg_find(tree, "up"), "found");
  msg_free_tree(tree);
  ASSERT_EQ(chdir(old), 0);
  if (home) setenv("KXHOME", saved.c_str(), 1);
}

TEST(MsgTreeTest, InsertReplaceFindAndProcessTree) {
  MsgTree* t = nullptr;
  EXPECT_STREQ(msg_find(t, "ANY"), "ANY");
  ASSERT_NE(msg_tree_insert(&t, "b", "1"), nullptr);
  ASSERT_NE(msg_tree_insert(&t, "A", "2"), nullptr);
  ASSERT_NE(msg_tree_insert(&t, "c", "3"), nullptr);
  MsgTree* n = msg_tree_insert(&t, "B", "4");
  // "b" was inserted first and is the root, so replacing it must return the root pointer itself.
  ASSERT_EQ(n, t);  // replaced in place, no new node
  EXPECT_STREQ(msg_find(t, "b"), "4");
  EXPECT_STREQ(msg_find(t, "a"), "2");
  MsgTree* old = msg_set_tree(t);
  EXPECT_EQ(msg_get_tree(), t);
  EXPECT_STREQ(msg_get("C"), "3");
  // Freeing the tree in use must also clear the process-wide pointer, or the msg_get below would
  // read freed nodes.
  msg_free_tree(t);  // the process tree becomes empty
  EXPECT_EQ(msg_get_tree(), nullptr);
  EXPECT_STREQ(msg_get("C"), "C");
  msg_set_tree(old);
}

// Keys that share a prefix and differ in case only past it: each is found
// by any case, and a key given again in another case replaces its text and
// is counted once.
TEST_F(MsgFileTest, KeysWithSharedPrefixesDifferingInCase) {
  EXPECT_EQ(load("prefix", "gro_b 1\nGRO_a 2\ngro_AB 3\ngro_ 4\nGro_Ab 5\ngro_a[ 6\ngro_b\xe9 7\n"), 6);
  // AB and Ab are one key, so seven lines give six entries and the later text, 5, wins. "[" lies
  // between the upper and lower case letters in ASCII, so insertion and lookup must fold case the
  // same way to order it alike. Folding covers ASCII letters only: \xe9 does not match \xc9, and
  // that key comes back unchanged.
  struct {
    const char* key;
    const char* text;
  } want[] = {{"GRO_B", "1"}, {"gro_a", "2"}, {"gRo_aB", "5"}, {"GRO_", "4"}, {"gro_A[", "6"},
              {"gro_B\xe9", "7"}, {"gro_b\xc9", "gro_b\xc9"}, {"gro_abc", "gro_abc"}, {"gro", "gro"}};
  for (auto& w : want) EXPECT_STREQ(msg_find(tree, w.key), w.text) << w.key;
}

TEST(MsgConsoleTest, TranslationTables) {
  // Pairs of source and target byte, ended by 0, 0. Those outside a byte are skipped: 67 to -1
  // leaves 'C' as it is, and 300 must not wrap to 300 - 256 = 44, which is why entry 44 is
  // checked.
  const int32_t pairs[] = {65, 66, 300, 1, 67, -1, 200, 201, 0, 0};
  unsigned char* t = msg_build_xlat(pairs);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t[static_cast<unsigned char>('A')], 'B');
  EXPECT_EQ(t[static_cast<unsigned char>('C')], 'C');
  EXPECT_EQ(t[200], 201);
  EXPECT_EQ(t[44], 44);
  // The table belongs to the caller and comes from malloc. Building one does not select a console
  // code page, so the query below still gives 0.
  free(t);
  EXPECT_EQ(msg_console_codepage(), 0);
}

TEST(MsgConsoleTest, TextsAreTranslatedKeysAreNot) {
  TempDir home;
  // 0xE9 e-acute and 0x80 euro in code page 1252; the key holds 0xE9 too.
  put(home, "msg/en/xl.txt", "K\xE9Y caf\xE9 \x80\n");
  struct Case {
    const char* cp;
    const char* hex;
  } cases[] = {{"850", "63616682207e"}, {"437", "63616682207e"}, {"1252", "636166e92080"}};
  for (auto& c : cases) {
    // The probe sets the table before it loads the file. In 850 and 437, E9 becomes 82 and 80
    // becomes 7e; 1252 leaves both alone. If keys were translated as well, the lookup would miss
    // and the hex would show the key.
    Child ch({KX_HELPER_MSG_PROBE, "-xlat", c.cp, "xl", "k\xE9y"},
             {"KXHOME=" + home.path(), "KXPATH="});
    EXPECT_EQ(ch.wait().code, 0);
    EXPECT_EQ(ch.output(), std::string("load 1\nhex=") + c.hex + "\n") << c.cp;
  }
}

}  // namespace
