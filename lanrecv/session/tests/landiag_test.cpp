// Trace levels, trace log with rotation, and the print with the network
// conversions.
#include <gtest/gtest.h>

#include <string>

#include "lanrecv/session/landiag.h"
#include "testing/kxtest.h"

namespace {

// The 128 bytes hold the longest result asked for here, 32 binary digits; the return copies the
// text before buf goes out of scope.
std::string lanf(const char* format, int value) {
  char buf[128];
  lan_sprintf(buf, sizeof buf, format, value);
  return buf;
}

// Negative values print as their 32-bit two's complement. For %B the precision picks the word
// pair, and .5 gives the same OFF as no precision. %p puts the low 16 bits first: (160 << 16) | 18
// has low half 0x0012 and high half 0x00A0, hence "0012:00A0".
TEST(LanFormat, NetworkConversions) {
  struct Case {
    const char* format;
    int value;
    const char* want;
  } cases[] = {
      {"%b", 5, "101"},
      {"%b", -1, "11111111111111111111111111111111"},
      {"%.8b", 5, "00000101"},
      {"%.0b", 0, "0"},
      {"%B", 0, "OFF"},
      {"%B", 7, "ON"},
      {"%.1B", 0, "FALSE"},
      {"%.0B", 3, "TRUE"},
      {"%.2B", 1, "HIGH"},
      {"%.5B", 0, "OFF"},
      {"%5B", 1, "   ON"},
      {"%-5B|", 0, "OFF  |"},
      {"%p", (160 << 16) | 18, "0012:00A0"},
      {"%12p", -1, "FFFF:FFFF"},
      {"%d", -12, "-12"},
  };
  for (const Case& c : cases) EXPECT_EQ(lanf(c.format, c.value), c.want) << c.format;
}

TEST(LanFormat, LineFeedOfTheFormatBecomesCrLf) {
  char buf[32];
  lan_sprintf(buf, sizeof buf, "a\nb");
  EXPECT_STREQ(buf, "a\r\nb");
  lan_sprintf(buf, sizeof buf, "%s", "a\nb");  // not in an argument
  EXPECT_STREQ(buf, "a\nb");
}

// After the buffer size come base, minimum digits and value: 255 in base 16 is FF, padded with
// zeros to 00FF.
TEST(LanFormat, FormatInt) {
  char buf[64];
  lan_format_int(buf, sizeof buf, 2, 8, 5);
  EXPECT_STREQ(buf, "00000101");
  lan_format_int(buf, sizeof buf, 16, 4, 255);
  EXPECT_STREQ(buf, "00FF");
  lan_format_int(buf, sizeof buf, 10, 1, -7);
  EXPECT_STREQ(buf, "-7");
}

// Levels and the open log outlive a single test, so both ends reset them. The log is closed in
// TearDown, before dir_ is destroyed.
class LanDiag : public ::testing::Test {
 protected:
  void SetUp() override { lan_reset_diag(); }
  void TearDown() override {
    lan_close_log();
    lan_reset_diag();
  }
  kxt::TempDir dir_;
};

// Letter 0 asks for the highest level of a group, not the latest: after R4 and C2 it is 4.
TEST_F(LanDiag, LetterOptionsSetModuleAndNetworkLevels) {
  EXPECT_EQ(lan_set_level("R4"), 1);
  EXPECT_EQ(lan_set_level("C2"), 1);
  EXPECT_EQ(lan_level(LAN_MOD, 'R'), 4);
  EXPECT_EQ(lan_level(LAN_MOD, 'C'), 2);
  EXPECT_EQ(lan_level(LAN_MOD, 0), 4);
  EXPECT_EQ(lan_level(LAN_NET, 0), 0);

  // An N of either case after the letter addresses the network group and leaves the module level
  // of R at 4.
  EXPECT_EQ(lan_set_level("RN3"), 1);
  EXPECT_EQ(lan_level(LAN_NET, 'R'), 3);
  EXPECT_EQ(lan_level(LAN_NET, 0), 3);
  EXPECT_EQ(lan_level(LAN_MOD, 'R'), 4);
  EXPECT_EQ(lan_set_level("Sn1"), 1);
  EXPECT_EQ(lan_level(LAN_NET, 'S'), 1);
  EXPECT_EQ(lan_level(LAN_NET, 0), 3);

  EXPECT_EQ(lan_set_level("n"), 0);
  EXPECT_EQ(lan_set_level("5"), 0);
  lan_set_all(LAN_NET, 6);
  EXPECT_EQ(lan_level(LAN_NET, 'Z'), 6);
}

TEST_F(LanDiag, ModulePrefixCutsTheNameToTen) {
  std::string log = dir_.file("lr.log");
  ASSERT_EQ(lan_open_log(log.c_str()), 0);
  lan_set_trace_options(true, false, 0, 0);
  lan_set_context("lanrecv/session/sessionlayer.cpp", 42);
  lan_trace("hello %d", 7);
  EXPECT_EQ(kxt::read_file(log), "[sessionlay:0042] hello 7\n");
}

// A line passes only when its number is below the letter's level: C2 lets 1 through but not 2, and
// level 0 stops even 0.
TEST_F(LanDiag, LinesAreGatedByTheirLetterLevel) {
  std::string log = dir_.file("lr.log");
  ASSERT_EQ(lan_open_log(log.c_str()), 0);
  LAN_TRACE(LAN_MOD, 'C', 0, "not written");
  lan_set_level("C2");
  LAN_TRACE(LAN_MOD, 'C', 1, "warning");
  LAN_TRACE(LAN_MOD, 'C', 2, "event not written");
  LAN_TRACE(LAN_NET, 'C', 0, "network not written");
  EXPECT_EQ(kxt::read_file(log), "warning\n");
}

TEST_F(LanDiag, ReopenEveryLineKeepsEachLineOnDisk) {
  std::string log = dir_.file("lr.log");
  ASSERT_EQ(lan_open_log(log.c_str()), 0);
  lan_set_trace_options(false, false, 1, 0);
  lan_trace_at(__FILE__, __LINE__, "one");
  EXPECT_EQ(kxt::read_file(log), "one\n");
  lan_trace_at(__FILE__, __LINE__, "two");
  EXPECT_EQ(kxt::read_file(log), "one\ntwo\n");
}

TEST_F(LanDiag, RotationSetsAsideFirstTo000ThenTo111) {
  std::string log = dir_.file("lr251215.log");
  ASSERT_EQ(lan_open_log(log.c_str()), 0);
  lan_set_trace_options(false, false, 0, 2);
  for (int i = 1; i <= 7; i++) lan_trace_at(__FILE__, __LINE__, "line %d", i);
  EXPECT_EQ(kxt::read_file(dir_.file("lr251215.000")), "line 1\nline 2\n");
  EXPECT_EQ(kxt::read_file(dir_.file("lr251215.111")), "line 5\nline 6\n");
  EXPECT_EQ(kxt::read_file(log), "line 7\n");
  lan_close_log();
  EXPECT_FALSE(lan_log_is_open());
  EXPECT_EQ(lan_reopen_log("a"), -1);
}

TEST_F(LanDiag, TimePrefixIsTheDateWithoutLineEnd) {
  std::string log = dir_.file("lr.log");
  ASSERT_EQ(lan_open_log(log.c_str()), 0);
  lan_set_trace_options(false, true, 0, 0);
  lan_trace_at(__FILE__, __LINE__, "x");
  std::string text = kxt::read_file(log);
  // Stops the test before size() - 4 could wrap around on a short text.
  ASSERT_GE(text.size(), 28u);
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.substr(text.size() - 4), "] x\n");
}

}  // namespace
