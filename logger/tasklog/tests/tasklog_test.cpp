// The task log file with a clock the test sets (clean-up of old files,
// the change of day) and the text slots.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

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
    dir = tmp.path() + "/APP/PLANT/op/log";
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

}  // namespace
