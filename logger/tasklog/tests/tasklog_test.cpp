// The task log file with a clock the test sets (clean-up of old files,
// the change of day) and the text slots.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "logger/tasklog/options.h"
#include "logger/tasklog/tasklog.h"
#include "testing/kxtest.h"

namespace {

time_t g_now = 0;
time_t test_clock() { return g_now; }

time_t at(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return timegm(&t);
}

class TaskLog : public ::testing::Test {
 protected:
  kxt::TempDir tmp;
  std::string dir;
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    kxt::set_app_env(KX_HOME_DIR, tmp.path(), "APP", "PLANT", "op");
    // The names in lower case, as the run-time manager's own log has them.
    dir = tmp.path() + "/app/plant/op/log";
    tasklog_set_clock(test_clock);
  }
  void TearDown() override {
    tasklog_close();
    tasklog_set_clock(nullptr);
  }
  bool exists(const std::string& name) { return std::filesystem::exists(dir + "/" + name); }
};

// On 2 March 1999 VS990220.log (10 days old) goes, VS990224.log (6 days)
// stays, and so do other prefixes' files and names that are not dates.
TEST_F(TaskLog, OpeningCleansUpOldFiles) {
  std::filesystem::create_directories(dir);
  for (const char* n : {"VS990220.log", "VS990224.log", "XX990101.log", "VSnotdate.log", "VS981231.log"})
    kxt::write_file(dir + "/" + n, "old\n");
  g_now = at(1999, 3, 2, 10, 0, 0);
  ASSERT_EQ(tasklog_open("vs"), 0);
  EXPECT_FALSE(exists("VS990220.log"));
  EXPECT_TRUE(exists("VS990224.log"));
  EXPECT_TRUE(exists("XX990101.log"));
  EXPECT_TRUE(exists("VSnotdate.log"));
  EXPECT_FALSE(exists("VS981231.log"));  // across the year end
  EXPECT_EQ(std::string(tasklog_name()), dir + "/VS990302.log");
  ASSERT_EQ(tasklog_write("hello"), 0);
  EXPECT_EQ(kxt::read_file(dir + "/VS990302.log"), "99/03/02 10:00:00 : hello\n");
}

// The first entry after midnight goes on in a new file that says where it
// continues from.
TEST_F(TaskLog, MidnightStartsTheNextFile) {
  g_now = at(1999, 3, 2, 23, 59, 50);
  ASSERT_EQ(tasklog_open("VS"), 0);
  ASSERT_EQ(tasklog_write("a"), 0);
  g_now = at(1999, 3, 3, 0, 0, 5);
  ASSERT_EQ(tasklog_write("b"), 0);
  EXPECT_EQ(kxt::read_file(dir + "/VS990302.log"), "99/03/02 23:59:50 : a\n");
  EXPECT_EQ(kxt::read_file(dir + "/VS990303.log"), "99/03/03 00:00:05 : continued from VS990302.log\n00:00:05 : b\n");
  tasklog_close();
  EXPECT_EQ(tasklog_write("nothing"), 0);
  EXPECT_EQ(tasklog_stream(), nullptr);
}

TEST(TextSlots, AppendResetAndLimits) {
  EXPECT_STREQ(slot_append_text(3, "abc"), "abc");
  EXPECT_STREQ(slot_append_text(3, "de"), "abcde");
  EXPECT_EQ(slot_length(3), 6u);
  EXPECT_EQ(slot_capacity(3), 2048u);
  EXPECT_STREQ(slot_append_text(3, nullptr), "");
  EXPECT_EQ(slot_length(3), 1u);
  const std::string big(3000, 'x');
  ASSERT_NE(slot_append(3, big.data(), big.size()), nullptr);
  EXPECT_EQ(slot_length(3), 3001u);
  EXPECT_EQ(slot_capacity(3), 3072u);
  EXPECT_EQ(slot_text(3)[3000], 'x');
  EXPECT_STREQ(slot_reset(3, 10), "");
  EXPECT_EQ(slot_length(3), 0u);
  slot_append(3, "xy", 3);
  slot_set_length(3, -1);
  EXPECT_EQ(slot_length(3), 3u);
  EXPECT_EQ(slot_text(99), nullptr);
  EXPECT_EQ(slot_length(-1), 0u);
  EXPECT_EQ(slot_append(-1, "a", 1), nullptr);
  slot_free_all();
  EXPECT_EQ(slot_text(3), nullptr);
}

// Options from the task's argument string and from a vector: values
// joined or apart, a negative number as a value, letters in either case.
TEST(Options, StringAndVector) {
  struct Case {
    const char* text;
    const char* expect;  // letter=value pairs
  };
  const Case cases[] = {
      {"-R 20 -W60", "R=20 W=60 "},
      {"-R -5", "R=-5 "},
      {"  -q50 -x -L", "Q=50 X= L= "},
      {"-a \"x -y\" -b", "A=\"x -y\" B= "},
      {"", ""},
  };
  for (const Case& c : cases) {
    char text[64];
    snprintf(text, sizeof text, "%s", c.text);
    opt_cut_string(text);
    std::string got;
    const char* v = nullptr;
    for (int letter; (letter = opt_next(&v)) != 0;) got += std::string(1, static_cast<char>(letter)) + "=" + v + " ";
    EXPECT_EQ(got, c.expect) << c.text;
  }
  char a0[] = "plain", a1[] = "-W", a2[] = "30", a3[] = "-S", a4[] = "-T";
  char* argv[] = {a0, a1, a2, a3, a4};
  opt_use_vector(5, argv);
  const char* v = nullptr;
  EXPECT_EQ(opt_next(&v), 'W');
  EXPECT_STREQ(v, "30");
  EXPECT_EQ(opt_next(&v), 'S');
  EXPECT_STREQ(v, "");
  EXPECT_EQ(opt_next(&v), 'T');
  EXPECT_EQ(opt_next(&v), 0);
}

// The log folder is the run-time manager's: the names in lower case; a
// folder that exists with other case is that folder, not a second one.
TEST_F(TaskLog, TheManagersFolderWhateverItsCase) {
  g_now = at(1999, 3, 2, 10, 0, 0);
  ASSERT_EQ(tasklog_open("vs"), 0);
  EXPECT_EQ(std::string(tasklog_name()), dir + "/VS990302.log");
  tasklog_close();
  std::filesystem::remove_all(tmp.path() + "/app");
  std::filesystem::create_directories(tmp.path() + "/App/PLANT/Op/LOG");
  ASSERT_EQ(tasklog_open("VS"), 0);
  ASSERT_EQ(tasklog_write("here"), 0);
  EXPECT_EQ(std::string(tasklog_name()), tmp.path() + "/App/PLANT/Op/LOG/VS990302.log");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/app"));
}

}  // namespace
