// The script reader: scripts and key files written into a temporary
// installation root; the descriptions it builds, its warnings as a table of
// malformed scripts, the alignment check, long tokens and key lines.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/msg/msg.h"
#include "tablegen/cdb.h"
#include "tablegen/tmg.h"
#include "testing/kxtest.h"

namespace {

// One expected warning, a message key and its argument. The argument is a std::string because some
// cases compute it, such as the first 31 characters of an overlong name.
struct Warn {
  const char* key;
  std::string arg;
};

// The line tabmill_warning prints for a key and its argument.
std::string warning(const Warn& w) {
  char line[1024];
  msg_format(line, sizeof line, msg_get(w.key), w.arg.c_str());
  return std::string(line) + "\n";
}

// The reader works on one open script at a time and keeps its state outside any object, so each
// test starts and ends by resetting it. Scripts go to tabmill/ and key files to key/en/ under
// root_.
class TmgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KXHOME", KX_HOME_DIR, 1);
    unsetenv("KXPATH");
    msg_init("tabmill");
    // Must follow msg_init: the message texts come from the build's installation root, while
    // scripts and key files are to be found in the temporary one.
    setenv("KXHOME", root_.path().c_str(), 1);
    cd_set_verbosity(0);
    tmg_set_align(0);
    mkdir(root_.file("tabmill").c_str(), 0755);
    // mkdir makes a single level, so key has to exist before key/en.
    mkdir(root_.file("key").c_str(), 0755);
    mkdir(root_.file("key/en").c_str(), 0755);
  }
  void TearDown() override {
    tmg_close();
    tmg_release();
    tmg_set_align(0);
    cd_set_verbosity(0);
  }
  // Reads every definition of the script text; returns the token that ended
  // the last one, the warnings in *err and the standard output in *out.
  int read(const std::string& script, TableDef** list, std::string* err,
           std::string* out = nullptr) {
    kxt::write_file(root_.file("tabmill/t.tmg"), script);
    EXPECT_EQ(tmg_open("T", 1), 0);
    // Capturing starts after the open, so *err and *out hold only what reading the definitions
    // prints.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Any token other than TABLE ends the loop instead of being skipped, which lets a test see
    // where the reader gave up.
    int tok = tmg_token();
    while (tok == TK_TABLE) tok = tmg_table(list, "T");
    const std::string o = testing::internal::GetCapturedStdout();
    *err = testing::internal::GetCapturedStderr();
    if (out) *out = o;
    tmg_close();
    return tok;
  }
  kxt::TempDir root_;
};

// Standard error is compared as a whole, so each case fixes the number and order of its warnings
// as well as their text. A malformed definition still yields a table, whose name is checked too.
TEST_F(TmgTest, ReaderWarnings) {
  const std::string head = "TABLE 3, \"T\", 0, 0 RECORD \"R\" ";
  // Forty characters exceed the 31 that a token keeps; both the warning and the stored name show
  // the cut form, whether the name is quoted or bare.
  const std::string long_name(40, 'n');
  struct Case {
    std::string script;
    int end;  // the token that ends the last definition
    std::vector<Warn> warns;
    const char* name;  // the first table's name
  };
  // A wrong token is reported and used up, not put back. In the case without a comma after 3, "T"
  // is taken for the comma, the real comma becomes the name, 0 is taken for the next comma, and so
  // on until the last number meets the end of input with an empty argument. A value starting with
  // a digit, like 12a, fails as a number, while -5 and X1 fail as macros. A second HEADER, or an
  // option without its comma, ends the definition silently.
  const Case cases[] = {
      {head + "FIELD \"A\", S, 12a", TK_EOF, {{"NUMBER", "12a"}}, "T"},
      {head + "FIELD \"A\", S, -5", TK_EOF, {{"INVALID MACRO", "-5"}}, "T"},
      {"TABLE 3, type, 0, 0", TK_EOF, {{"STRING", "type"}}, "type"},
      {"TABLE 3 \"T\", 0, 0", TK_EOF, {{"COMMA", "T"}, {"STRING", ","}, {"COMMA", "0"},
                                       {"NUMBER", ","}, {"COMMA", "0"}, {"NUMBER", ""}}, ","},
      {head + "FIELD \"A\", Q, 2", TK_EOF, {{"FORMAT", "Q"}}, "T"},
      {head + "FIELD \"A\", D, 2, SUBST S, K, V", TK_SUBST, {{"INVOPT", "SUBST"}}, "T"},
      {head + "FIELD \"A\", T, 4, DESC", TK_EOF, {{"INVOPT", "T"}}, "T"},
      {head + "FIELD \"A\", S, 2, BOGUS", TK_EOF, {{"INVOPT", "BOGUS"}}, "T"},
      {"TABLE 1, \"T\", 0, 0 HEADER \"H\" HEADER \"H2\"", TK_HEADER, {}, "T"},
      {"TABLE 1, \"T\", 0, 0 RECORD \"R\" FIELD \"A\", S, 2 NAME", TK_WORD, {}, "T"},
      {"TABLE 1, \"" + long_name + "\", 0, 0", TK_EOF,
       {{"TOKLONG", long_name.substr(0, 31)}}, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
      {"TABLE 1, " + long_name + ", 0, 0", TK_EOF,
       {{"TOKLONG", long_name.substr(0, 31)}}, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
      {"TABLE X1, \"T\", 0, 0", TK_EOF, {{"INVALID MACRO", "X1"}}, "T"},
  };
  for (const Case& c : cases) {
    TableDef* list = nullptr;
    std::string err;
    EXPECT_EQ(read(c.script, &list, &err), c.end) << c.script;
    std::string want;
    for (const Warn& w : c.warns) want += warning(w);
    EXPECT_EQ(err, want) << c.script;
    // The name is read through list next, so a null list has to stop the test here.
    ASSERT_NE(list, nullptr) << c.script;
    EXPECT_STREQ(list->name, c.name) << c.script;
  }
}

TEST_F(TmgTest, ADescription) {
  kxt::write_file(root_.file("key/en/state.key"),
                  "* states\n"
                  "ON 1\n"
                  "  OFF|0\n"
                  "ONE TWO THREE FOUR\n"
                  "A|B|C|D\n");
  // Mixes the accepted spellings: a lower-case format letter, the size words short, int and flp,
  // key names in either case, and options with and without a leading comma.
  const std::string script =
      "* a comment line\n"
      "TABLE 3, \"ROWS\", 99, 99 FILE \"f\"\n"
      "HEADER \"H\", \"NAMECOL\", \"spare\" SORT \"A\", \"B\"\n"
      "  FIELD \"NAMECOL\", S, 10\n"
      "RECORD \"R\", \"JOIN\" DOMAIN \"DCOL\", S, 9\n"
      "  FIELD \"A\", s, 32\n"
      "  FIELD \"B*x\", T, 4\n"
      "  FIELD \"C\", T, 4, SUBST \"ST\", \"K\", \"V\" DEFAULT \"'d\"\n"
      "  FIELD \"D\", D, short, KEY STATE\n"
      "  FIELD \"E\", D, 2, KEYCHAR state\n"
      "  FIELD \"F\", S, 8, TYPE, SUBST \"ST\", \"K\", \"V\"\n"
      "  SKIP 2, 255 SKIP flp\n"
      "RECORD \"R2\" FIELD \"Z\", X, int\n";
  TableDef* list = nullptr;
  std::string err;
  EXPECT_EQ(read(script, &list, &err), TK_EOF);
  EXPECT_EQ(err, "");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->next, nullptr);
  EXPECT_EQ(list->type_number, 3);
  EXPECT_STREQ(list->file_name, "f");
  // The sizes are sums over the fields and replace the 99 given in the TABLE line.
  EXPECT_EQ(list->header_size, 10);
  // Short counts 2 and flp 8, which makes 62. Neither the 9 of DOMAIN nor the field of the second
  // record is added.
  EXPECT_EQ(list->record_size, 32 + 4 + 4 + 2 + 2 + 8 + 2 + 8);
  const SectionDef* h = list->header;
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->table, "H");
  EXPECT_STREQ(h->name_column, "NAMECOL");
  EXPECT_STREQ(h->spare, "spare");
  ASSERT_EQ(h->sort_count, 2);
  EXPECT_STREQ(h->sort[1], "B");
  EXPECT_EQ(h->sort[2], nullptr);
  const SectionDef* r = list->records;
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->join_column, "JOIN");
  EXPECT_STREQ(r->domain_column, "DCOL");
  ASSERT_NE(r->next, nullptr);
  EXPECT_STREQ(r->next->table, "R2");
  struct Want {
    const char* column;
    char format;
    int size;
    int kind;
    const char* dflt;
    const char* subst;
  };
  // A SKIP has no column and format 0; its fill value is "0" unless given, as with 255.
  const Want want[] = {
      {"A", 'S', 32, FK_VALUE, nullptr, nullptr},  {"B*x", 'T', 4, FK_TAG, nullptr, nullptr},
      {"C", 'T', 4, FK_TAG, "'d", "ST"},           {"D", 'D', 2, FK_KEY, nullptr, nullptr},
      {"E", 'D', 2, FK_KEYCHAR, nullptr, nullptr}, {"F", 'S', 8, FK_TYPE, nullptr, "ST"},
      {nullptr, 0, 2, FK_SKIP, "255", nullptr},    {nullptr, 0, 8, FK_SKIP, "0", nullptr},
  };
  const FieldDef* f = r->fields;
  for (const Want& w : want) {
    ASSERT_NE(f, nullptr);
    // EXPECT_STREQ takes two null pointers as equal, so null in the table means that the member
    // must be null.
    EXPECT_STREQ(f->column_name, w.column);
    EXPECT_EQ(f->format, w.format);
    EXPECT_EQ(f->size, w.size);
    EXPECT_EQ(f->kind, w.kind);
    EXPECT_STREQ(f->dflt, w.dflt);
    EXPECT_STREQ(f->subst_table, w.subst);
    f = f->next;
  }
  EXPECT_EQ(f, nullptr);
  // Both key fields share one load of the file; the last line comes first.
  const FieldDef* d = r->fields->next->next->next;
  ASSERT_NE(d->keys, nullptr);
  // STATE and state name the same file, so the pointers themselves are equal.
  EXPECT_EQ(d->keys, d->next->keys);
  std::vector<std::string> entries;
  for (const KeyEntry* k = d->keys; k; k = k->next)
    entries.push_back(std::string(k->match) + "=" + k->output + ":" + std::to_string(k->match_len));
  // With two words the first is matched and the second is the output. With more, the second is the
  // output and the third is matched: ONE TWO THREE FOUR gives THREE=TWO and drops FOUR. Between
  // bars the third part runs to the end of the line, hence C|D.
  EXPECT_EQ(entries, (std::vector<std::string>{"C|D=B:3", "THREE=TWO:5", "OFF=0:3", "ON=1:2"}));
}

TEST_F(TmgTest, KeyFileLines) {
  const std::string long_line = "AB CD " + std::string(200, 'x');
  kxt::write_file(root_.file("key/en/lines.key"),
                  "ALONE\n" + long_line + "\nEF 9\n");
  std::string err;
  testing::internal::CaptureStderr();
  const KeyEntry* k = tmg_key_file("LINES");
  err = testing::internal::GetCapturedStderr();
  // A line with one word is reported and gives no entry. The long line is cut to 127 characters
  // but still used: "AB CD " takes 6, leaving 121 of the x's to match.
  EXPECT_EQ(err, warning({"KEYWORD", "ALONE"}) + warning({"KEYLONG", long_line.substr(0, 127)}));
  std::vector<std::string> entries;
  for (; k; k = k->next) entries.push_back(std::string(k->match) + "=" + k->output);
  EXPECT_EQ(entries, (std::vector<std::string>{"EF=9", std::string(121, 'x') + "=CD"}));
  // A missing key file warns once and gives no entries.
  testing::internal::CaptureStderr();
  EXPECT_EQ(tmg_key_file("nokey"), nullptr);
  EXPECT_EQ(tmg_key_file("NOKEY"), nullptr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("nokey.key"), std::string::npos) << err;
  // Equal first and last positions mean that the name occurs once, so the second lookup, in other
  // case, was silent.
  EXPECT_EQ(err.find("nokey.key"), err.rfind("nokey.key")) << err;
}

TEST_F(TmgTest, Alignment) {
  tmg_set_align(1);
  TableDef* list = nullptr;
  std::string err;
  std::string out;
  read("TABLE 1, \"T\", 0, 0 HEADER \"H\" FIELD \"N\", S, 1 FIELD \"A\", D, 4 "
       "RECORD \"R\" FIELD \"A\", S, 1 FIELD \"B\", D, 2 FIELD \"C\", D, 3 "
       "FIELD \"D\", F, 4 SKIP 1 FIELD \"E\", T, 4 FIELD \"F\", O, 4",
       &list, &err, &out);
  EXPECT_EQ(err, "");
  // Offsets restart at 0 for the record. B at 1, D at 6 and E at 11 are not multiples of their
  // sizes. C at 3 has size 3 and F at 15 has format O, and neither is reported.
  EXPECT_EQ(out,
            "Warning: tmg T has alignment mismatch at offset 1 (type D)\n"
            "Warning: tmg T has alignment mismatch at offset 1 (type D)\n"
            "Warning: tmg T has alignment mismatch at offset 6 (type F)\n"
            "Warning: tmg T has alignment mismatch at offset 11 (type T)\n");
}

TEST_F(TmgTest, FindingScripts) {
  kxt::write_file(root_.file("tabmill/sys.tmg"), "TABLE");
  struct Case {
    const char* name;
    int report;
    int rc;
    const char* warned;  // part of standard error, "" for none
  };
  // Names are lowered and a .ct or .cto ending gives way to .tmg. A missing script returns -1
  // either way, but is reported only when the second argument is 1.
  const Case cases[] = {
      {"SYS", 0, 0, ""}, {"sys.ct", 0, 0, ""}, {"SYS.CTO", 0, 0, ""},
      {"none", 0, -1, ""}, {"none.ct", 1, -1, "none.tmg"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(tmg_open(c.name, c.report), c.rc) << c.name;
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.rc == 0) {
      // Reading the only word of sys.tmg proves that the right file was opened.
      EXPECT_EQ(tmg_token(), TK_TABLE) << c.name;
    }
    if (c.warned[0]) {
      EXPECT_NE(err.find(c.warned), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "") << c.name;
    }
    tmg_close();
  }
}

}  // namespace
