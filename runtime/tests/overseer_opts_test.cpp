// Settings of the run-time manager: command-line options (too long or
// malformed values refused), record 0's start options, the -C flag edits
// and the default title.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/overseer/overseer.h"

namespace {

// Puts a program name in front, so the first of `args` is argument 1 and a non-zero result is the
// position of the refused one. `args` is taken by value because argv points into the strings' own
// writable buffers, which last only until this returns. No null pointer closes argv; argc alone
// bounds it.
int parse(OvSettings* s, std::vector<std::string> args) {
  args.insert(args.begin(), "overseer");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return ov_parse_args(s, static_cast<int>(argv.size()), argv.data());
}

TEST(OverseerOptions, DefaultsAreTheBracketedLiterals) {
  OvSettings s;
  ov_defaults(&s);
  EXPECT_STREQ(s.pgm_dir, "KXHOME");
  EXPECT_STREQ(s.app_dir, "KXAPP");
  EXPECT_STREQ(s.app_name, "KXHOME");
  EXPECT_STREQ(s.domain, "KXHOME");
  EXPECT_STREQ(s.user, "KXHOME");
  EXPECT_EQ(s.start_wait, 30);
  EXPECT_EQ(s.stop_wait, 30);
  EXPECT_EQ(s.size1, 200);
  EXPECT_EQ(s.size2, 50);
  EXPECT_EQ(s.mbx_kb, 0);
}

TEST(OverseerOptions, EveryOptionSetsItsSetting) {
  OvSettings s;
  ov_defaults(&s);
  // Options may start with "-" or "/": "/P/pgm" is option P with the value "/pgm".
  ASSERT_EQ(parse(&s, {"-A/app", "/P/pgm", "-iAPPNAME", "-NPlant", "-Uop", "-Emy title", "-L", "-M",
                       "-S", "-b", "-H", "-W", "-T7", "-F3", "-F17", "-DX"}),
            0);
  EXPECT_STREQ(s.app_dir, "/app");
  EXPECT_STREQ(s.pgm_dir, "/pgm");
  EXPECT_STREQ(s.app_name, "APPNAME");
  EXPECT_STREQ(s.domain, "Plant");
  EXPECT_STREQ(s.user, "op");
  EXPECT_STREQ(s.title, "my title");
  EXPECT_TRUE(s.title_given && s.log && s.msgbox && s.single && s.shared_console && s.h_only &&
              s.persist && s.wait_key);
  EXPECT_EQ(s.debug, 1);
  EXPECT_EQ(s.start_wait, 7);
  // A single -T sets both waits.
  EXPECT_EQ(s.stop_wait, 7);
  // Repeated -F options add up, one bit each: bits 3 and 1 give 10.
  EXPECT_EQ(s.kflags, (1u << 3) | (1u << 1));  // 17 modulo 16 is 1
}

TEST(OverseerOptions, BadOrTooLongValuesAreRefused) {
  // Folders are read whole up to 511 characters (the real-time database's
  // own limit is checked at start, by name); a title up to 127.
  std::string name15(15, 'n'), name16(16, 'n'), dir127(127, 'd'), dir128(128, 'd'),
      dir511(511, 'd'), dir512(512, 'd');
  // Each case passes a single argument, so rc 1 means that argument 1 was refused. Names take up
  // to 15 characters. "-C+R-Hmytask" carries two edits for one task. "-C+Omytask" passes here
  // although O cannot be edited: that edit has no effect later, in ov_apply_edits.
  struct Case {
    std::string arg;
    int rc;
  } cases[] = {
      {"-N" + name15, 0},  {"-N" + name16, 1}, {"-I" + name16, 1}, {"-U" + name16, 1},
      {"-A" + dir127, 0},  {"-A" + dir511, 0}, {"-A" + dir512, 1}, {"-P" + dir512, 1},
      {"-E" + dir128, 1},
      {"plain", 1},       {"-", 1},           {"-Q", 1},          {"-A", 1},
      {"-T", 1},          {"-Tx", 1},         {"-T-1", 1},        {"-T99999999999999999999", 1},
      {"-F", 1},          {"-F3x", 1},        {"-Lx", 1},         {"-DY", 1},
      {"-C", 1},          {"-Ctask", 1},      {"-C+R", 1},        {"-C+Xtask", 1},
      {"-C+R" + std::string(32, 't'), 1},      {"-C+Omytask", 0},   {"-C+R-Hmytask", 0},
  };
  for (const Case& c : cases) {
    OvSettings s;
    ov_defaults(&s);
    EXPECT_EQ(parse(&s, {c.arg}), c.rc) << c.arg;
  }
  // The result names the first bad argument, wherever it stands.
  OvSettings s;
  ov_defaults(&s);
  // "-L" and "-T5" are good, so the result is 3; the bad "-Q" behind it is not the one reported.
  EXPECT_EQ(parse(&s, {"-L", "-T5", "--no-such-option", "-Q"}), 3);
}

TEST(OverseerOptions, TooLongEnvironmentValueIsNamed) {
  OvSettings s;
  ov_defaults(&s);
  setenv("KXDOMAIN", "PLANT", 1);
  // One character over the limit of 15, while KXDOMAIN is valid, so the name in `bad` must be this
  // variable's.
  setenv("KXUSER", std::string(16, 'u').c_str(), 1);
  char bad[16] = "";
  EXPECT_EQ(ov_read_env(&s, bad, sizeof bad), -1);
  EXPECT_STREQ(bad, "KXUSER");
  setenv("KXUSER", "op", 1);
  unsetenv("KXNAME");
  ASSERT_EQ(ov_read_env(&s, bad, sizeof bad), 0);
  EXPECT_STREQ(s.domain, "PLANT");
  EXPECT_STREQ(s.user, "op");
  EXPECT_STREQ(s.app_name, "KXHOME");  // unset: the default stays
  // The environment belongs to the whole process; values left here would reach the tests that run
  // later.
  unsetenv("KXDOMAIN");
  unsetenv("KXUSER");
}

// The callback receives only the word, so it collects into a global that the test clears first.
std::vector<std::string> g_bad;
void note_bad(const char* word) { g_bad.push_back(word); }

TEST(OverseerOptions, RecordZeroStartOptions) {
  OvSettings s;
  ov_defaults(&s);
  g_bad.clear();
  // Unlike the command line, reading goes on after a bad word: "-Q" and "-Mx" are reported and
  // "-L" still takes effect. "word", without a dash, is skipped unreported, and small option
  // letters count too.
  ov_apply_record0(&s, "  -M300:60:8 -t12 word -f5 -Q -Mx -L", note_bad);
  EXPECT_EQ(s.size1, 300);
  EXPECT_EQ(s.size2, 60);
  EXPECT_EQ(s.mbx_kb, 8);
  EXPECT_EQ(s.start_wait, 12);
  EXPECT_EQ(s.kflags, 1u << 5);
  EXPECT_TRUE(s.log);
  EXPECT_FALSE(s.msgbox);  // here -M sizes the database
  EXPECT_EQ(g_bad, (std::vector<std::string>{"-Q", "-Mx"}));

  ov_apply_record0(&s, "-M400", note_bad);  // only the first value changes
  EXPECT_EQ(s.size1, 400);
  EXPECT_EQ(s.size2, 60);
  EXPECT_EQ(s.mbx_kb, 8);
  ov_apply_record0(&s, "-D -S -B", nullptr);
  EXPECT_EQ(s.debug, 1);
  EXPECT_TRUE(s.single && s.shared_console);
}

// Zeroing first ends shorter flags with a null. At most eight letters are copied, without a
// terminator, so a test can hand over an overfull list.
SysTaskRecord task(const char* name, const char* flags) {
  SysTaskRecord r;
  memset(&r, 0, sizeof r);
  strcpy(r.name, name);
  memcpy(r.flags, flags, strnlen(flags, 8));
  return r;
}

std::vector<std::string> g_full;
void note_full(const char* t, char letter) { g_full.push_back(std::string(t) + ":" + letter); }

// Edits run in the order given and new letters go to the end: "H" with +R-H becomes "HR", then
// "R"; "RH" with +F, then +S becomes "RHFS".
TEST(OverseerOptions, LastEditOfALetterDecides) {
  struct Case {
    std::vector<std::string> args;
    const char* before;
    const char* after;
  } cases[] = {
      {{"-C+Rtaskx", "-C-Rtaskx"}, "R", ""},
      {{"-C-Rtaskx", "-C+Rtaskx"}, "", "R"},
      {{"-C+R-HTASKX"}, "H", "R"},  // names compare without case
      {{"-C+Otaskx"}, "", ""},        // O cannot be edited
      {{"-C-Otaskx"}, "O", "O"},
      {{"-C+Rother"}, "S", "S"},
      {{"-C+rtaskx"}, "R", "R"},       // already there
      {{"-C-Staskx"}, "RSHS", "RHS"},  // the first occurrence goes
      {{"-C+Ftaskx", "-C+Staskx"}, "RH", "RHFS"},
  };
  for (const Case& c : cases) {
    OvSettings s;
    ov_defaults(&s);
    ASSERT_EQ(parse(&s, c.args), 0);
    SysTaskRecord r = task("taskx", c.before);
    ov_apply_edits(&s, &r, 1, nullptr);
    EXPECT_STREQ(r.flags, c.after) << c.args[0];
  }
}

TEST(OverseerOptions, EditThatWouldMakeAnEighthLetterIsRefused) {
  OvSettings s;
  ov_defaults(&s);
  ASSERT_EQ(parse(&s, {"-C+Rtaskx"}), 0);
  // After the cut there are seven letters and no R, so +R would add an eighth. It is dropped and
  // reported once, as the edit does not name "other".
  SysTaskRecord recs[2] = {task("taskx", "ABCDEFGH"), task("other", "")};  // eight: cut to seven
  g_full.clear();
  ov_apply_edits(&s, recs, 2, note_full);
  EXPECT_STREQ(recs[0].flags, "ABCDEFG");
  EXPECT_EQ(g_full, std::vector<std::string>{"taskx:R"});
}

// The first letter becomes a capital and the others small, whatever case the domain has. The last
// case has 15 letters, the longest name that -N accepts.
TEST(OverseerOptions, DefaultTitleFromTheDomain) {
  struct Case {
    const char* domain;
    const char* title;
  } cases[] = {
      {"PLANT", "Plant Domain Run-Time Manager"},
      {"sHARED", "Shared Domain Run-Time Manager"},
      {"ABCDEFGHIJKLMNO", "Abcdefghijklmno Domain Run-Time Manager"},
  };
  for (const Case& c : cases) {
    OvSettings s;
    ov_defaults(&s);
    strcpy(s.domain, c.domain);
    ov_default_title(&s);
    EXPECT_STREQ(s.title, c.title);
  }
}

}  // namespace
