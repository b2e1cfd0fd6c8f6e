// The kit's error hook, severe hook, code table and message file.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "sql/dbase/dbkhook.h"
#include "testing/kxtest.h"

namespace {

// A small message store in place of the message library: "cbase45" loads
// the installation's message file (key, blanks, text or quoted text).
std::map<std::string, std::string> g_msgs;
// Calls of test_load, failed ones included, so a test can tell a load tried again from one that
// was kept.
int g_loads = 0;
bool g_load_fails = false;

// A quoted text ends at its second quote and drops what follows, so "a b " x gives a b with its
// last blank kept. Without a closing quote the rest of the line counts. Only unquoted texts lose
// their trailing blanks.
std::string unquote(std::string t) {
  if (!t.empty() && t[0] == '"') {
    size_t end = t.find('"', 1);
    return t.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

std::map<std::string, std::string> read_cbase45() {
  std::map<std::string, std::string> m;
  std::istringstream in(kxt::read_file(std::string(KX_HOME_DIR) + "/msg/en/cbase45.txt"));
  std::string line;
  while (std::getline(in, line)) {
    // A line without a blank has no text and is skipped further down. When a key comes twice, the
    // later line wins.
    if (line.empty() || line[0] == '#' || line[0] == '*') continue;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    size_t t = line.find_first_not_of(' ', sp);
    m[line.substr(0, sp)] = unquote(line.substr(t));
  }
  return m;
}

// An unknown key comes back as its own text, never as null. The pointer reaches into g_msgs, so it
// holds only until that map is changed.
const char* test_get(const char* key) {
  auto it = g_msgs.find(key);
  return it == g_msgs.end() ? key : it->second.c_str();
}

// Replaces the whole of g_msgs, entries set by a test included. The result is the number of
// messages, or -1 with g_msgs left as it was.
int test_load(const char* name) {
  ++g_loads;
  if (g_load_fails || strcmp(name, "cbase45") != 0) return -1;
  g_msgs = read_cbase45();
  return static_cast<int>(g_msgs.size());
}

class HookTest : public ::testing::Test {
 protected:
  // The hook's functions take no context, so what they remember outlives a test. The store is put
  // in place and the hook reset before each test, or a load or a counted failure from the test
  // before would upset the counts expected here.
  void SetUp() override {
    g_msgs.clear();
    g_loads = 0;
    g_load_fails = false;
    dbk_hook_set_messages(test_get, test_load);
    dbk_hook_reset();
    dbk_init(&ctx);
    dbk_hook_install(&ctx);
  }
  // Takes the test store out again, so that no later test reads its messages through g_msgs.
  void TearDown() override { dbk_hook_set_messages(nullptr, nullptr); }
  DbkContext ctx;
};

// Checks the list of codes, the kit's table and the message file against each other. A code added
// to the table has to be added to this list and to the message file too.
TEST(DbkCodes, TableAndMessageFileCoverEveryCode) {
  const int codes[] = {-20, -60, -70, -100, -120, -10, -80, -50, -110, -30, -40, -90,
                       -200, -230, -210, -220, -310, -300, -340, -330, -350, -400, -410,
                       -420, -430, -440, -450, -460, -470, -480, -490, -500, -920, -910,
                       -930, -950};
  const auto msgs = read_cbase45();
  std::set<std::string> keys;
  for (int c : codes) {
    const char* key = dbk_code_key(c);
    ASSERT_NE(key, nullptr) << c;
    keys.insert(key);
    ASSERT_TRUE(msgs.count(key)) << key;
    EXPECT_FALSE(msgs.at(key).empty()) << key;
  }
  // Two codes sharing one key would leave the set smaller than the list.
  EXPECT_EQ(keys.size(), std::size(codes));
  // The table ends at the row with code 0. Comparing the row count with the list catches a row
  // whose code is missing from the list above.
  int rows = 0;
  while (kDbkCodeTable[rows].code != 0) ++rows;
  EXPECT_EQ(rows, static_cast<int>(std::size(codes)));
  EXPECT_EQ(dbk_code_key(-1), nullptr);
  // The number has to stand before the text. A format without %d fails as well, since npos is not
  // below any position.
  EXPECT_EQ(msgs.at("CB4_DBERR").find("%d") < msgs.at("CB4_DBERR").find("%s"), true);
  EXPECT_TRUE(msgs.count("CB4_SEVERR"));
}

TEST_F(HookTest, ErrorLoadsTheMessageFileAndBuildsTheText) {
  testing::internal::CaptureStderr();
  DbfData* d = dbf_open(&ctx, "/nonexistent-dir/x.dbf");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(g_loads, 1);
  EXPECT_EQ(dbk_hook_code(), E4OPEN);
  EXPECT_EQ(ctx.error_state, E4OPEN);
  const std::string text = dbk_hook_text();
  // rfind from position 0 matches only at the start, so this is a prefix check. What follows the
  // path is left open.
  EXPECT_EQ(text.rfind("Table kit error -60: Opening a file failed. /nonexistent-dir/x.dbf", 0),
            0u) << text;
  EXPECT_EQ(err, text + "\n");
  // Loaded once: a later failure does not load again.
  testing::internal::CaptureStderr();
  dbk_error(&ctx, E4READ, "a");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_loads, 1);
  EXPECT_STREQ(dbk_hook_text(), "Table kit error -70: Reading a file failed. a");
  dbk_hook_clear_code();
  EXPECT_EQ(dbk_hook_code(), 0);
}

// With every load failing, test_get hands back the key itself. The text is checked after the
// second failure, which passes no further text, so the bare key is expected.
TEST_F(HookTest, WithoutMessagesTheKeysStandForTheTexts) {
  g_load_fails = true;
  testing::internal::CaptureStderr();
  dbk_error(&ctx, E4WRITE, "f.dbf");
  dbk_error(&ctx, E4WRITE);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_loads, 2);  // a failed load is tried again at the next failure
  EXPECT_STREQ(dbk_hook_text(), "CB4_DBERR");
}

TEST_F(HookTest, SwitchedOffAndQuietFailuresKeepTheirCode) {
  // Each call returns the setting before it: 1 switches the output off, -1 only asks, and 0
  // switches it on again, which is why the last call still returns 1.
  EXPECT_EQ(dbk_hook_display(1), 0);
  EXPECT_EQ(dbk_hook_display(-1), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(dbk_error(&ctx, E4DATA, "x"), E4DATA);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(dbk_hook_text(), "");
  EXPECT_EQ(dbk_hook_code(), E4DATA);
  EXPECT_EQ(dbk_hook_display(0), 1);

  // Unlike the switch above, this silences duplicate keys alone, and the text is still built for
  // the caller to fetch.
  dbk_hook_unique_quiet(1);
  testing::internal::CaptureStderr();
  dbk_error(&ctx, E4UNIQUE, "tag");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(dbk_hook_code(), E4UNIQUE);
  EXPECT_NE(std::string(dbk_hook_text()).find("Duplicate key"), std::string::npos);
  dbk_hook_unique_quiet(0);
  testing::internal::CaptureStderr();
  // The same failure as the quiet one must be printed now; having been met in silence does not
  // make it a repeat.
  dbk_error(&ctx, E4UNIQUE, "tag");
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST_F(HookTest, FurtherTextsStopBelowTheLimit) {
  const std::string part(60, 'x');
  const char* texts[] = {part.c_str(), part.c_str(), part.c_str(), part.c_str(),
                         part.c_str(), nullptr};
  testing::internal::CaptureStderr();
  // Calls the hook directly with a list ended by null, as dbk_error is not used to pass this many
  // texts here.
  dbk_hook_error(&ctx, E4SEEK, texts);
  testing::internal::GetCapturedStderr();
  const std::string text = dbk_hook_text();
  EXPECT_LT(text.size(), static_cast<size_t>(kDbkEngineTextMax));
  const std::string head = "Table kit error -100: Positioning in a file failed.";
  ASSERT_EQ(text.rfind(head, 0), 0u);
  // Whole texts only: as many as fit.
  EXPECT_EQ((text.size() - head.size()) % 61, 0u);
  // Each text takes 61 characters, its blank included, and the head takes 51, so three texts would
  // make 51 + 3 * 61 = 234. The -1 keeps room for the closing zero.
  EXPECT_EQ((text.size() - head.size()) / 61, (kDbkEngineTextMax - 1 - head.size()) / 61);
}

// The first %s takes the code's message and the first %d the code. A second %s and unknown marks
// such as %n stay as they are, and %% becomes one percent sign.
TEST_F(HookTest, FormatsFromMessageFilesNeverReachPrintf) {
  // Filled before the failure, so the hook finds its keys without loading. A load would replace
  // g_msgs and the odd format with it.
  g_msgs = read_cbase45();
  g_msgs["CB4_DBERR"] = "%s %n %x %d %s %%";
  testing::internal::CaptureStderr();
  dbk_error(&ctx, E4LOCK);
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(dbk_hook_text(), "Locking failed. %n %x -50 %s %");
}

// A failure met again and again (a damaged index behind every lookup) is
// printed once, and once more with its count when the engine's database
// closes (the flush); other failures in between are printed as they come.
TEST_F(HookTest, AFailureMetAgainIsPrintedOnceAndThenWithItsCount) {
  const std::string idx = "Table kit error -310: The file is not a valid index file. /db/DROWS.mdx damaged";
  const std::string other = "Table kit error -310: The file is not a valid index file. /db/DOMT.mdx damaged";
  struct Step {
    const char* file;     // the failure met (null: the flush)
    std::string printed;  // what standard error shows for it
  };
  // The second and fourth steps are the two repeats the flush reports; the other file's failure
  // between them does not end the count. The last flush prints nothing because its failure was met
  // only once.
  const Step steps[] = {
      {"/db/DROWS.mdx", idx + "\n"},
      {"/db/DROWS.mdx", ""},
      {"/db/DOMT.mdx", other + "\n"},
      {"/db/DROWS.mdx", ""},
      {nullptr, idx + " (2 more times)\n"},
      {"/db/DROWS.mdx", idx + "\n"},  // forgotten by the flush
      {nullptr, ""},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.file ? st.file : "flush");
    testing::internal::CaptureStderr();
    if (st.file) {
      EXPECT_EQ(dbk_error(&ctx, E4INDEX, st.file, "damaged"), E4INDEX);
      EXPECT_EQ(dbk_hook_code(), E4INDEX);  // recorded every time
    } else {
      dbk_hook_flush();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), st.printed);
  }
  // A failure that goes on is still shown now and then, with its count.
  testing::internal::CaptureStderr();
  // The first of the 2001 is printed, as the flush above forgot the earlier ones. The other 2000
  // are repeats, reported after each 1000 with the count starting over, so none is left for the
  // flush below.
  for (int i = 0; i < 2001; ++i) dbk_error(&ctx, E4INDEX, "/db/DROWS.mdx", "damaged");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            idx + "\n" + idx + " (1000 more times)\n" + idx + " (1000 more times)\n");
  testing::internal::CaptureStderr();
  dbk_hook_flush();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The severe hook has to return here rather than end the process, or the checks after it would not
// run.
TEST_F(HookTest, SevereHookPrintsItsHeadAndText) {
  testing::internal::CaptureStderr();
  dbk_severe(&ctx, E4MEMORY, "t1");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Severe table kit error: Table kit error -920: Out of memory. t1\n");
  EXPECT_EQ(dbk_hook_code(), E4MEMORY);
  EXPECT_EQ(ctx.error_state, E4MEMORY);
}

}  // namespace

namespace {

// The message library of the installation: the hook loads "cbase45" itself.
TEST(DbkHookMessages, TextsComeFromTheInstalledMessageFile) {
  // Null for both functions makes the hook use the message library. The reset makes it forget what
  // it holds from earlier tests in this process.
  dbk_hook_set_messages(nullptr, nullptr);
  dbk_hook_reset();
  setenv("KXHOME", KX_HOME_DIR, 1);
  // Removed so that a value from the caller's environment plays no part beside the KXHOME set
  // above.
  unsetenv("KXPATH");
  DbkContext ctx;
  dbk_init(&ctx);
  dbk_hook_install(&ctx);
  testing::internal::CaptureStderr();
  dbk_error(&ctx, E4FIELD_TYPE, "X");
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(dbk_hook_text(), "Table kit error -220: Invalid field type. X");
}

}  // namespace
