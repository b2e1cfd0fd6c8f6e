// Restart rule files: the reader's states and errors, loading several files,
// and the evaluation of file, rule and group dependencies on real files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/msg/msg.h"
#include "runtime/rtmrules.h"
#include "testing/kxtest.h"

namespace {

using kxt::TempDir;

// Creates every folder on the way to the path and then the path itself. For "/tmp/h/tabmill" the
// passes make "/tmp", "/tmp/h" and, once find returns npos, the full string, since substr with
// npos takes everything. The result of mkdir is ignored because most of the parents exist already.
void make_dirs(const std::string& path) {
  for (size_t i = 1; i != std::string::npos;) {
    i = path.find('/', i + 1);
    mkdir(path.substr(0, i).c_str(), 0777);
  }
}

// Writes a file with the given modification time (seconds since 1970).
void put(const std::string& path, const std::string& data, time_t mtime = 0) {
  // Only the part before the last slash is made as folders; the last component becomes the file.
  // The tests pass full paths under a temporary folder, so there is a slash to find.
  make_dirs(path.substr(0, path.rfind('/')));
  kxt::write_file(path, data);
  // Zero means the caller does not care about the time, as with rule files, whose age no test
  // checks.
  if (mtime) {
    // Access and modification time are both set, with zero microseconds, so that a test can
    // compare the evaluated time with a whole number such as 1000. A failed ASSERT here leaves
    // only this helper; the calling test goes on.
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
  }
}

// The set in a short text: "rule <task> <method> f:<pattern> n:<name>;" and
// "group <name> <member>...;".
std::string dump(const RuleSet* s) {
  // Rules come first and groups second whatever their order in the file, each list in the order in
  // which it was loaded. The method is printed as its number: the parser cases below show 0 for a
  // rule without METHOD, 1 for SIGNAL and 2 for CYCLE.
  std::string out;
  for (const Rule* r = s->rules; r; r = r->next) {
    out += "rule " + std::string(r->task) + " " + std::to_string(r->method);
    for (const RuleDep* d = r->deps; d; d = d->next)
      out += std::string(d->kind == RULE_DEP_FILE ? " f:" : " n:") + d->text;
    out += ";";
  }
  for (const RuleGroup* g = s->groups; g; g = g->next) {
    out += "group " + std::string(g->name);
    for (const RuleDep* m = g->members; m; m = m->next) out += " " + std::string(m->text);
    out += ";";
  }
  return out;
}

// Report callback given to rules_set_report; arg is the vector that receives the reports. Title
// and text are joined with ": " and the text keeps its final newline, which is why the expected
// strings in the tests end in one.
void collect(void* arg, const char* title, const char* text) {
  static_cast<std::vector<std::string>*>(arg)->push_back(std::string(title) + ": " + text);
}

// Gives each test a new rule set and two temporary folders: rule files are written below home,
// while the files that the rules depend on lie below app. The set is created with the path of app,
// and relative patterns in the rules are resolved against it.
class Rules : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. KXPATH is removed so that a value inherited from
  // the calling shell cannot influence the run.
  static void SetUpTestSuite() {
    setenv("KXHOME", KX_HOME_DIR, 1);
    unsetenv("KXPATH");
    ASSERT_GT(msg_init("overseer"), 0);
  }
  void SetUp() override {
    set = rules_create(app.path().c_str(), nullptr);
    ASSERT_NE(set, nullptr);
    // The set keeps a pointer to the reports member, so the set has to be freed before the fixture
    // is destroyed; TearDown does that.
    rules_set_report(set, collect, &reports);
  }
  // Frees whatever set is current, including one that a test has put in place of the first. It
  // also runs when SetUp failed and set is still null, which rules_free accepts.
  void TearDown() override { rules_free(set); }

  // Loads one rule file with the given text.
  int load_text(const std::string& text, const std::string& name = "x.rtm") {
    // A second call with the same name overwrites the file, but the set keeps what earlier calls
    // loaded, because a load appends. Tests that need an empty set must create a new one.
    put(home.file("tabmill/" + name), text);
    return rules_load(set, (home.path() + "/tabmill/" + name).c_str());
  }
  // Without a substitution list, {NAME} references in the patterns can be resolved only from the
  // environment. The result code is returned and the time goes to t.
  int eval(const char* task, uint32_t* t, const char* const* subst = nullptr) {
    return rules_eval(set, task, subst, t);
  }

  TempDir home, app;
  RuleSet* set = nullptr;
  std::vector<std::string> reports;
};

// ---- reader and parser --------------------------------------------------------

struct ParseCase {
  const char* text;
  // Expected result of rules_load: 0 for a file that loads, 5 for a syntax error. The line and
  // word fields are looked at only when this is 5.
  int code;
  const char* rules;  // dump() after the load
  int line = 0;       // of a syntax error
  const char* word = "";  // at which the error was found
};

// Checks the reader with one small file per case. The table also shows that keywords are known in
// any case while names keep their spelling, that a later METHOD replaces an earlier one, that
// dependencies may follow a method, and that '*' starts a comment only at the beginning of a word,
// so a*b stays a name.
TEST_F(Rules, ParserStatesAndErrors) {
  // The number behind an error case is the reader's state when the wrong word arrives. For "BUMP
  // t1 FILE_DEPENDENCY a b" that is state 3, after a complete pattern, where a comma or a keyword
  // may follow but not a second pattern.
  const ParseCase cases[] = {
      // Whole definitions.
      {"BUMP t1 FILE_DEPENDENCY a.ct, b.ct METHOD CYCLE ENDBUMP", 0, "rule t1 2 f:a.ct f:b.ct;"},
      {"bump T1 method signal endbump", 0, "rule T1 1;"},
      {"GROUP g BUMP_DEPENDENCY t1, t2 ENDGROUP", 0, "group g t1 t2;"},
      {"BUMP t FILE_DEPENDENCY a BUMP_DEPENDENCY r1, r2 FILE_DEPENDENCY c ,d\n"
       "METHOD SIGNAL METHOD CYCLE FILE_DEPENDENCY e ENDBUMP",
       0, "rule t 2 f:a n:r1 n:r2 f:c f:d f:e;"},
      {"* BUMP x METHOD CYCLE ENDBUMP\nBUMP a*b METHOD CYCLE *ENDBUMP\n ENDBUMP", 0,
       "rule a*b 2;"},
      {"BUMP t,METHOD CYCLE ENDBUMP", 5, "", 1, ","},
      // The end of the file is accepted in every state; keywords without
      // their word add nothing.
      {"", 0, ""},
      {"BUMP", 0, ""},
      {"BUMP t1", 0, "rule t1 0;"},
      {"BUMP t1 FILE_DEPENDENCY a", 0, "rule t1 0 f:a;"},
      {"BUMP t1 FILE_DEPENDENCY a,", 0, "rule t1 0 f:a;"},
      {"BUMP t1 METHOD", 0, "rule t1 0;"},
      {"BUMP t1 METHOD SIGNAL", 0, "rule t1 1;"},
      {"GROUP", 0, ""},
      {"GROUP g", 0, "group g;"},
      {"GROUP g BUMP_DEPENDENCY", 0, "group g;"},
      {"GROUP g BUMP_DEPENDENCY a", 0, "group g a;"},
      // Errors, state by state.
      {"t1", 5, "", 1, "t1"},                                           // 0
      {"\n,", 5, "", 2, ","},                                           // 0
      {"ENDBUMP", 5, "", 1, "ENDBUMP"},                                 // 0
      {"BUMP METHOD", 5, "", 1, "METHOD"},                              // 1
      {"BUMP ,", 5, "", 1, ","},                                        // 1
      {"BUMP t1 ENDBUMP", 5, "", 1, "ENDBUMP"},                         // 2, no method
      {"BUMP t1 x", 5, "", 1, "x"},                                     // 2
      {"BUMP t1 , x", 5, "", 1, ","},                                   // 2
      {"BUMP t1 METHOD CYCLE ENDGROUP", 5, "", 1, "ENDGROUP"},          // 2
      {"BUMP t1 FILE_DEPENDENCY a b", 5, "", 1, "b"},                   // 3
      {"BUMP t1 FILE_DEPENDENCY a\nENDBUMP", 5, "", 2, "ENDBUMP"},      // 3, no method
      {"BUMP t1 FILE_DEPENDENCY METHOD", 5, "", 1, "METHOD"},           // 4
      {"BUMP t1 BUMP_DEPENDENCY ,", 5, "", 1, ","},                     // 4
      {"BUMP t1 METHOD RESTART", 5, "", 1, "RESTART"},                  // 5
      {"BUMP t1 METHOD ,", 5, "", 1, ","},                              // 5
      {"GROUP BUMP", 5, "", 1, "BUMP"},                                 // 6
      {"GROUP g FILE_DEPENDENCY a", 5, "", 1, "FILE_DEPENDENCY"},       // 7
      {"GROUP g , a", 5, "", 1, ","},                                   // 7
      {"GROUP g a", 5, "", 1, "a"},                                     // 7
      {"GROUP g BUMP_DEPENDENCY a b", 5, "", 1, "b"},                   // 8
      {"GROUP g BUMP_DEPENDENCY a BUMP_DEPENDENCY b", 5, "", 1, "BUMP_DEPENDENCY"},  // 8
      {"GROUP g BUMP_DEPENDENCY ENDGROUP", 5, "", 1, "ENDGROUP"},       // 9
      {"GROUP g BUMP_DEPENDENCY a, ,", 5, "", 1, ","},                  // 9
      // Line numbers count from 1 over every kind of line end and comment.
      {"BUMP t1\r\n* note\n\n  METHOD CYCLE ENDBUMP\n\tENDBUMP", 5, "", 5, "ENDBUMP"},
      // A syntax error discards the rules read before it in the file.
      {"BUMP t1 METHOD CYCLE ENDBUMP BUMP t2 ENDBUMP", 5, "", 1, "ENDBUMP"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case needs an empty set, as dump would otherwise also show the rules of the cases
    // before it.
    rules_free(set);
    set = rules_create(app.path().c_str(), nullptr);
    ASSERT_NE(set, nullptr);
    // The callback belongs to the set, so it has to be registered again for each new one.
    rules_set_report(set, collect, &reports);
    reports.clear();
    EXPECT_EQ(load_text(c.text), c.code);
    EXPECT_EQ(dump(set), c.rules);
    if (c.code == 5) {
      std::string expect = "Restart rules: syntax error in restart rule file " +
                           home.path() + "/tabmill/x.rtm, line " + std::to_string(c.line) +
                           ", at '" + c.word + "'\n";
      // One syntax error gives exactly one report, as reading stops at the first wrong word. The
      // size is asserted before element 0 is used.
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0], expect);
    } else {
      EXPECT_TRUE(reports.empty());
    }
  }
}

TEST_F(Rules, OverLongWordIsASyntaxErrorWithABoundedReport) {
  // A word of exactly RULES_WORD_MAX characters is still accepted and must be stored whole, or the
  // lookup by the full name would fail.
  std::string longest(RULES_WORD_MAX, 'w');
  EXPECT_EQ(load_text("BUMP " + longest + " METHOD CYCLE ENDBUMP"), 0);
  ASSERT_NE(rules_find(set, longest.c_str()), nullptr);

  // One character over the limit checks the border itself; 100000 characters check that the length
  // of the word does not carry over into the report.
  for (size_t n : {size_t(RULES_WORD_MAX) + 1, size_t(100000)}) {
    reports.clear();
    std::string word(n, 'x');
    EXPECT_EQ(load_text("BUMP t2 FILE_DEPENDENCY " + word + " METHOD CYCLE ENDBUMP"), 5);
    EXPECT_EQ(rules_find(set, "t2"), nullptr);
    ASSERT_EQ(reports.size(), 1u);
    // The allowance of 64 covers the title and ": " that collect puts in front of the text. The
    // word may be cut, but its beginning and the line number must still be there, as the next
    // check shows.
    EXPECT_LT(reports[0].size(), size_t(RULES_REPORT_SIZE) + 64);
    EXPECT_NE(reports[0].find(", line 1, at 'xxxx"), std::string::npos);
  }
}

TEST_F(Rules, LoadIsAllOrNothingOverItsFiles) {
  // The group has no ENDGROUP and the next file ends in a lone BUMP; both are accepted at the end
  // of a file, so only c.rtm can make this load fail.
  put(home.file("tabmill/a.rtm"), "BUMP t1 METHOD SIGNAL ENDBUMP GROUP g BUMP_DEPENDENCY t1");
  put(home.file("tabmill/b.rtm"), "BUMP t2 METHOD CYCLE ENDBUMP BUMP");
  put(home.file("tabmill/c.rtm"), "BUMP t3 METHOD CYCLE ENDBUMP\n\nt3");
  put(home.file("tabmill/readme.txt"), "not a rule file");
  const std::string pattern = home.path() + "/tabmill/*.rtm";
  // The stray t3 in the last file also discards the rules already read from a.rtm and b.rtm, so
  // the set stays empty.
  EXPECT_EQ(rules_load(set, pattern.c_str()), 5);
  EXPECT_EQ(dump(set), "");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("c.rtm, line 3, at 't3'"), std::string::npos);

  // Files are read in sorted order; the first rule or group of a name wins.
  put(home.file("tabmill/c.rtm"), "BUMP T1 METHOD CYCLE ENDBUMP GROUP G BUMP_DEPENDENCY x ENDGROUP");
  EXPECT_EQ(rules_load(set, pattern.c_str()), 0);
  // A rule whose name is already taken is still kept in the list. T1 from c.rtm shows up here with
  // method 2, but the lookup below ignores case and returns the earlier t1 from a.rtm with SIGNAL.
  EXPECT_EQ(dump(set), "rule t1 1;rule t2 2;rule T1 2;group g t1;group G x;");
  EXPECT_EQ(rules_find(set, "T1")->method, RULE_METHOD_SIGNAL);
  // The file member holds the name without its folder.
  EXPECT_STREQ(rules_find(set, "t2")->file, "b.rtm");
  EXPECT_STREQ(rules_find_group(set, "G")->members->text, "t1");
  EXPECT_EQ(rules_find(set, "t4"), nullptr);
  // Rules and groups are looked up separately: t1 exists as a rule but not as a group.
  EXPECT_EQ(rules_find_group(set, "t1"), nullptr);

  // A later load appends; a failing one adds nothing.
  put(home.file("tabmill/more/d.rtm"), "BUMP t4 METHOD SIGNAL");
  // Folder names and the pattern match in any case, so this finds tabmill/more/d.rtm.
  EXPECT_EQ(rules_load(set, (home.path() + "/TABMILL/More/*.RTM").c_str()), 0);
  EXPECT_NE(rules_find(set, "t4"), nullptr);
  // Loading b.rtm again is no error and adds a second t2 behind the first.
  EXPECT_EQ(rules_load(set, (home.path() + "/tabmill/b.rtm").c_str()), 0);
  EXPECT_EQ(dump(set), "rule t1 1;rule t2 2;rule T1 2;rule t4 1;rule t2 2;group g t1;group G x;");
}

// Goes through the result codes of rules_load: 3 for a null argument, 2 when no file matches, 4
// when a matching file cannot be opened. Code 5 is left to the parser tests.
TEST_F(Rules, LoadFailures) {
  EXPECT_EQ(rules_load(nullptr, "x"), 3);
  EXPECT_EQ(rules_load(set, nullptr), 3);
  EXPECT_EQ(rules_load(set, (home.path() + "/tabmill/*.rtm").c_str()), 2);
  // A directory whose name fits the pattern does not count as a rule file, so the result stays 2.
  make_dirs(home.file("tabmill/dir.rtm"));
  EXPECT_EQ(rules_load(set, (home.path() + "/tabmill/*.rtm").c_str()), 2);
  EXPECT_EQ(rules_load(set, (home.path() + "/" + std::string(600, 'p') + "/*.rtm").c_str()), 2);
  // {NAME} references in the pattern come from the environment.
  put(home.file("tabmill/a.rtm"), "BUMP t1 METHOD SIGNAL");
  setenv("KXT_RULES_HOME", home.path().c_str(), 1);
  // Backslashes in the pattern work as path separators.
  EXPECT_EQ(rules_load(set, "{KXT_RULES_HOME}\\tabmill\\*.rtm"), 0);
  unsetenv("KXT_RULES_HOME");
  EXPECT_NE(rules_find(set, "t1"), nullptr);
  // Codes 2 and 3 come back without a report; up to here only such failures have occurred.
  EXPECT_TRUE(reports.empty());

  // A file that cannot be opened (a link to nothing) fails the whole load.
  put(home.file("tabmill/b.rtm"), "BUMP t2 METHOD SIGNAL");
  // The link is found by its name when the folder is searched, and only opening it fails. That
  // tells this case apart from a pattern without a match, which gives 2.
  ASSERT_EQ(symlink(home.file("nowhere").c_str(), home.file("tabmill/c.rtm").c_str()), 0);
  EXPECT_EQ(rules_load(set, (home.path() + "/tabmill/*.rtm").c_str()), 4);
  EXPECT_EQ(rules_find(set, "t2"), nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Restart rules: cannot open restart rule file " + home.path() +
                            "/tabmill/c.rtm\n");

  int code = -1;
  // The second argument receives the error code. It may be null, as the calls in SetUp show.
  EXPECT_EQ(rules_create(nullptr, &code), nullptr);
  EXPECT_EQ(code, 3);
  rules_free(nullptr);
}

// ---- evaluation ---------------------------------------------------------------

TEST_F(Rules, FileDependenciesTakeTheNewestMatch) {
  put(app.file("ct/a.ct"), "", 1000);
  put(app.file("ct/b.ct"), "", 3000);
  put(app.file("ct/sub/c.ct"), "", 9000);  // not matched by ct/*.ct
  put(app.file("Shared/D.Dat"), "", 5000);  // found in any case
  // The patterns cover relative paths, a full path, backslashes, other spelling in upper and lower
  // case and a leading "./". The rule "two" has files of 1000 and 5000 and so gives 5000.
  ASSERT_EQ(load_text("BUMP one FILE_DEPENDENCY ct/a.ct METHOD CYCLE ENDBUMP\n"
                      "BUMP all FILE_DEPENDENCY ct/*.ct METHOD CYCLE ENDBUMP\n"
                      "BUMP two FILE_DEPENDENCY CT\\A.CT, " + app.file("shared/d.dat") +
                      " METHOD SIGNAL ENDBUMP\n"
                      "BUMP none FILE_DEPENDENCY ct/missing.ct, nodir/*.ct METHOD SIGNAL ENDBUMP\n"
                      "BUMP dir FILE_DEPENDENCY ct METHOD SIGNAL ENDBUMP\n"
                      "BUMP empty METHOD SIGNAL ENDBUMP\n"
                      "BUMP dot FILE_DEPENDENCY ./ct/*.ct METHOD SIGNAL ENDBUMP\n"),
            0);
  uint32_t t = 0;
  EXPECT_EQ(eval("one", &t), 0);
  EXPECT_EQ(t, 1000u);
  EXPECT_EQ(eval("ALL", &t), 0);
  EXPECT_EQ(t, 3000u);
  EXPECT_EQ(eval("two", &t), 0);
  EXPECT_EQ(t, 5000u);
  EXPECT_EQ(eval("dot", &t), 0);
  EXPECT_EQ(t, 3000u);
  // The preset 42 shows that a result of 7, no file found, leaves the caller's time untouched.
  t = 42;
  EXPECT_EQ(eval("none", &t), 7);
  EXPECT_EQ(t, 42u);
  EXPECT_EQ(eval("dir", &t), 7);  // a directory is no file
  EXPECT_EQ(eval("empty", &t), 7);
  EXPECT_EQ(eval("nosuch", &t), 6);
  // A null task name counts as an unknown rule and gives 6, whereas a null set or a null time
  // pointer is a wrong call and gives 3.
  EXPECT_EQ(rules_eval(set, nullptr, nullptr, &t), 6);
  EXPECT_EQ(rules_eval(nullptr, "one", nullptr, &t), 3);
  EXPECT_EQ(rules_eval(set, "one", nullptr, nullptr), 3);
}

// A pattern ending in .ct also takes the .cto file of the same name, and the newer of the two
// counts. Rule a therefore gives 4000 from a.cto and not 1000 from a.ct, and rule b works with the
// .cto file alone.
TEST_F(Rules, TableDependencyAlsoSeesThePreparedTable) {
  put(app.file("ct/a.ct"), "", 1000);
  put(app.file("ct/a.cto"), "", 4000);
  put(app.file("ct/b.cto"), "", 6000);  // prepared only
  put(app.file("ct/c.ct"), "", 5000);
  put(app.file("ct/c.ctx"), "", 9000);
  ASSERT_EQ(load_text("BUMP a FILE_DEPENDENCY ct/a.ct METHOD CYCLE ENDBUMP\n"
                      "BUMP b FILE_DEPENDENCY ct/B.CT METHOD CYCLE ENDBUMP\n"
                      "BUMP c FILE_DEPENDENCY ct/c.ct METHOD CYCLE ENDBUMP\n"
                      "BUMP all FILE_DEPENDENCY ct/*.ct METHOD CYCLE ENDBUMP\n"
                      "BUMP exact FILE_DEPENDENCY ct/a.cto METHOD CYCLE ENDBUMP\n"),
            0);
  uint32_t t = 0;
  EXPECT_EQ(eval("a", &t), 0);
  EXPECT_EQ(t, 4000u);
  EXPECT_EQ(eval("b", &t), 0);
  EXPECT_EQ(t, 6000u);
  // The .ctx file of time 9000 is no companion of the table, so c.ct itself decides.
  EXPECT_EQ(eval("c", &t), 0);
  EXPECT_EQ(t, 5000u);
  // The wildcard gets the same treatment: of 1000, 4000, 6000 and 5000 the newest is b.cto with
  // 6000.
  EXPECT_EQ(eval("all", &t), 0);
  EXPECT_EQ(t, 6000u);
  EXPECT_EQ(eval("exact", &t), 0);
  EXPECT_EQ(t, 4000u);
}

TEST_F(Rules, PatternsTakeSubstitutionsThenTheEnvironment) {
  put(app.file("dom1/ct/x.ct"), "", 1000);
  put(app.file("dom2/ct/y.ct"), "", 2000);
  put(app.file("dom2/u7/z.dat"), "", 8000);
  ASSERT_EQ(load_text("BUMP t FILE_DEPENDENCY {KXDOMAIN}/ct/*.ct METHOD SIGNAL ENDBUMP\n"
                      "BUMP u FILE_DEPENDENCY {kxdomain}/{KxUser}/*.dat METHOD SIGNAL ENDBUMP\n"
                      "BUMP e FILE_DEPENDENCY {KXT_RULES_SUB}/ct/*.ct METHOD SIGNAL ENDBUMP\n"
                      "BUMP n FILE_DEPENDENCY {NOPE}/q.ct, {unclosed/q.ct METHOD SIGNAL ENDBUMP\n"),
            0);
  // A substitution list holds NAME=value strings and ends with a null pointer. Names are matched
  // in any case, so {kxdomain} and {KxUser} find these entries.
  const char* inst1[] = {"KXUSER=u1", "KXDOMAIN=dom1", nullptr};
  const char* inst2[] = {"KXUSER=u7", "KXDOMAIN=dom2", nullptr};
  uint32_t t = 0;
  EXPECT_EQ(eval("t", &t, inst1), 0);
  EXPECT_EQ(t, 1000u);
  EXPECT_EQ(eval("t", &t, inst2), 0);
  EXPECT_EQ(t, 2000u);
  EXPECT_EQ(eval("u", &t, inst1), 7);
  EXPECT_EQ(eval("u", &t, inst2), 0);
  EXPECT_EQ(t, 8000u);
  // The list comes before the environment.
  setenv("KXDOMAIN", "dom2", 1);
  EXPECT_EQ(eval("t", &t, inst1), 0);
  EXPECT_EQ(t, 1000u);
  // With no list the environment decides, so the same rule now looks into dom2.
  EXPECT_EQ(eval("t", &t), 0);
  EXPECT_EQ(t, 2000u);
  // The variable is removed again because all tests share the environment of one process.
  unsetenv("KXDOMAIN");
  setenv("KXT_RULES_SUB", "dom1", 1);
  EXPECT_EQ(eval("e", &t), 0);
  EXPECT_EQ(t, 1000u);
  unsetenv("KXT_RULES_SUB");
  // An unresolved reference names nothing.
  EXPECT_EQ(eval("n", &t), 7);
}

TEST_F(Rules, OverLongPatternGivesNoTimeInsteadOfACutPattern) {
  put(app.file("ct/a.ct"), "", 1000);
  // (A pattern cannot begin with '*': there it starts a comment.)
  ASSERT_EQ(load_text("BUMP t FILE_DEPENDENCY ct/*.ct{PAD} METHOD SIGNAL ENDBUMP"), 0);
  std::string pad = "PAD=" + std::string(RULES_PATTERN_MAX, 'x');
  const char* subst[] = {pad.c_str(), nullptr};
  uint32_t t = 0;
  EXPECT_EQ(eval("t", &t, subst), 7);
  const char* none[] = {"PAD=", nullptr};
  EXPECT_EQ(eval("t", &t, none), 0);
  EXPECT_EQ(t, 1000u);
}

TEST_F(Rules, GroupsAndRuleDependencies) {
  put(app.file("f1"), "", 1000);
  put(app.file("f2"), "", 2000);
  put(app.file("f3"), "", 3000);
  // The groups name rules that are defined further down or not at all, and the load still
  // succeeds, since names are looked up only during evaluation.
  ASSERT_EQ(load_text("GROUP g BUMP_DEPENDENCY t1, t2 ENDGROUP\n"
                      "GROUP outer BUMP_DEPENDENCY g, missing ENDGROUP\n"
                      "GROUP hollow BUMP_DEPENDENCY missing ENDGROUP\n"
                      "BUMP t1 FILE_DEPENDENCY f1 METHOD SIGNAL ENDBUMP\n"
                      "BUMP t2 FILE_DEPENDENCY f2 METHOD SIGNAL ENDBUMP\n"
                      "BUMP t3 FILE_DEPENDENCY f3 METHOD SIGNAL ENDBUMP\n"
                      "BUMP byg BUMP_DEPENDENCY g METHOD CYCLE ENDBUMP\n"
                      "BUMP byouter BUMP_DEPENDENCY outer METHOD CYCLE ENDBUMP\n"
                      "BUMP byrule BUMP_DEPENDENCY t3, t1 METHOD CYCLE ENDBUMP\n"
                      "BUMP hollowdep BUMP_DEPENDENCY hollow, missing METHOD CYCLE ENDBUMP\n"),
            0);
  uint32_t t = 0;
  EXPECT_EQ(eval("byg", &t), 0);
  EXPECT_EQ(t, 2000u);
  // The unknown member of outer adds nothing and does no harm; the time comes through g from t1
  // and t2, the newer being 2000.
  EXPECT_EQ(eval("byouter", &t), 0);
  EXPECT_EQ(t, 2000u);
  EXPECT_EQ(eval("byrule", &t), 0);
  EXPECT_EQ(t, 3000u);
  // When none of the names leads to a file, the result is the same 7 as for missing files.
  EXPECT_EQ(eval("hollowdep", &t), 7);
}

// The evaluation follows names through rules and groups and must end even when they lead back to
// themselves. A name met again adds no time, but the other dependencies on the way still count.
TEST_F(Rules, MutuallyDependentRulesEndWithoutHanging) {
  put(app.file("f1"), "", 1000);
  put(app.file("f2"), "", 2000);
  put(app.file("f3"), "", 3000);
  ASSERT_EQ(load_text("BUMP t1 FILE_DEPENDENCY f1 BUMP_DEPENDENCY t2 METHOD CYCLE ENDBUMP\n"
                      "BUMP t2 BUMP_DEPENDENCY t1 FILE_DEPENDENCY f2 METHOD CYCLE ENDBUMP\n"
                      "BUMP self BUMP_DEPENDENCY SELF METHOD CYCLE ENDBUMP\n"
                      "GROUP g1 BUMP_DEPENDENCY g2 ENDGROUP\n"
                      "GROUP g2 BUMP_DEPENDENCY g1, t3 ENDGROUP\n"
                      "BUMP t3 BUMP_DEPENDENCY g1 FILE_DEPENDENCY f3 METHOD CYCLE ENDBUMP\n"
                      "BUMP loop BUMP_DEPENDENCY g1 METHOD CYCLE ENDBUMP\n"
                      "BUMP ring BUMP_DEPENDENCY g2 METHOD CYCLE ENDBUMP\n"
                      "BUMP diamond BUMP_DEPENDENCY t1, t2 METHOD CYCLE ENDBUMP\n"),
            0);
  uint32_t t = 0;
  // Each gives its own and the other's file times; the branch back gives none.
  EXPECT_EQ(eval("t1", &t), 0);
  EXPECT_EQ(t, 2000u);
  EXPECT_EQ(eval("t2", &t), 0);
  EXPECT_EQ(t, 2000u);
  // SELF and self are the same name, so the rule reaches only itself and has no file to give a
  // time.
  EXPECT_EQ(eval("self", &t), 7);
  EXPECT_EQ(eval("loop", &t), 0);  // g1 -> g2 -> (g1 again: none), t3 -> f3
  EXPECT_EQ(t, 3000u);
  EXPECT_EQ(eval("t3", &t), 0);
  EXPECT_EQ(t, 3000u);
  // diamond -> t1 -> t2 (f2); t2 reached again is a name already met.
  EXPECT_EQ(eval("diamond", &t), 0);
  EXPECT_EQ(t, 2000u);

  // A chain far deeper than any real rule file still ends.
  std::string chain;
  // Builds rules c0 to c19999, each depending on the next, and c20000, which alone depends on a
  // file.
  const int n = 20000;
  for (int i = 0; i < n; i++)
    chain += "BUMP c" + std::to_string(i) + " BUMP_DEPENDENCY c" + std::to_string(i + 1) +
             " METHOD CYCLE ENDBUMP\n";
  chain += "BUMP c" + std::to_string(n) + " FILE_DEPENDENCY f1 METHOD CYCLE ENDBUMP\n";
  ASSERT_EQ(load_text(chain, "y.rtm"), 0);
  // The evaluation gives up on this chain before it reaches the file at its far end, so c0 has no
  // time. Started at c19990, only ten links from the end, it does get there and returns 1000.
  EXPECT_EQ(eval("c0", &t), 7);
  EXPECT_EQ(eval(("c" + std::to_string(n - 10)).c_str(), &t), 0);
  EXPECT_EQ(t, 1000u);
}

}  // namespace
