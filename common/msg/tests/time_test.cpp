// Seconds since 1970, time and date texts, locale settings, temporary files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/msg/timetext.h"
#include "testing/kxtest.h"

namespace {

TEST(TimeTest, UnixTimeMake) {
  struct Row {
    int y, mo, d, h, mi, s;
    int32_t want;
  } rows[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2000, 3, 1, 0, 0, 0, 951868800},
      {2000, 2, 29, 23, 59, 59, 951868799},
      {1999, 12, 31, 23, 59, 59, 946684799},
      {2024, 3, 5, 12, 30, 15, 1709641815},
      {2038, 1, 19, 3, 14, 7, 2147483647},
      // Refused: outside the years, outside the calendar, past 32 bits.
      {1969, 12, 31, 23, 59, 59, -1},
      {2039, 1, 1, 0, 0, 0, -1},
      {2000, 13, 1, 0, 0, 0, -1},
      {2000, 0, 1, 0, 0, 0, -1},
      {2001, 2, 29, 0, 0, 0, -1},
      {2000, 4, 31, 0, 0, 0, -1},
      {2000, 1, 0, 0, 0, 0, -1},
      {2000, 1, 1, 24, 0, 0, -1},
      {2000, 1, 1, 0, 60, 0, -1},
      {2000, 1, 1, 0, 0, -1, -1},
      {2038, 1, 19, 3, 14, 8, -1},
      {2038, 1, 20, 0, 0, 0, -1},
  };
  // Neighbouring rows pin the edges: February 29, 2000 at 23:59:59 is one second below March 1,
  // and 2147483647 is the last value of 32 bits, so 03:14:08 is refused although 2038 is an
  // accepted year. As times before 1970 are refused, -1 cannot be mistaken for a real second.
  for (const Row& r : rows)
    EXPECT_EQ(unix_time_make(r.y, r.mo, r.d, r.h, r.mi, r.s), r.want)
        << r.y << "-" << r.mo << "-" << r.d << " " << r.h << ":" << r.mi << ":" << r.s;
}

TEST(TimeTest, UnixTimeNowAgreesWithTheClock) {
  int32_t stored = 0;
  // Reading the clock on both sides gives bounds that hold even if the second changes during the
  // call.
  time_t before = time(nullptr);
  int32_t now = unix_time_now(&stored);
  time_t after = time(nullptr);
  EXPECT_EQ(now, stored);
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  // A null pointer is accepted; the time is then just returned.
  EXPECT_EQ(unix_time_now(nullptr) >= now, true);
}

TEST(TimeTest, TextsForAFixedClock) {
  char buf[DATE_TEXT_LONG_SIZE];
  EXPECT_EQ(time_text_hms(buf, 7, 5, 9), 8);
  EXPECT_STREQ(buf, "07:05:09");
  // The arguments are weekday (0 is Sunday), day, month counted from 0, and the full year. A
  // one-digit day is padded with a blank, so the length stays 15.
  EXPECT_EQ(date_text_long_of(buf, 2, 5, 2, 2024), 15);
  EXPECT_STREQ(buf, "Tue Mar  5 2024");
  // The weekday is printed as passed and not worked out from the date: this day was a Friday, but
  // 0 gives "Sun".
  EXPECT_EQ(date_text_long_of(buf, 0, 31, 11, 1999), 15);
  EXPECT_STREQ(buf, "Sun Dec 31 1999");
}

TEST(TimeTest, CurrentTextsFollowTheLocalClock) {
  // Under UTC the texts must agree with the C library's own broken-down
  // time; the second is read on both sides of the call.
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the new TZ, so that local time equals the gmtime values used for
  // comparison.
  tzset();
  char buf[DATE_TEXT_LONG_SIZE];
  time_t t0 = time(nullptr);
  int n = time_text(buf);
  time_t t1 = time(nullptr);
  EXPECT_EQ(n, 8);
  char a[16], b[16];
  strftime(a, sizeof a, "%H:%M:%S", gmtime(&t0));
  strftime(b, sizeof b, "%H:%M:%S", gmtime(&t1));
  // Either side may match, because the second can change between the two clock readings.
  EXPECT_TRUE(std::string(buf) == a || std::string(buf) == b) << buf;

  t0 = time(nullptr);
  date_text_long(buf);
  t1 = time(nullptr);
  strftime(a, sizeof a, "%a %b %e %Y", gmtime(&t0));
  strftime(b, sizeof b, "%a %b %e %Y", gmtime(&t1));
  EXPECT_TRUE(std::string(buf) == a || std::string(buf) == b) << buf;
}

TEST(TimeTest, LocaleFormatsParse) {
  // Order 0 is month-day-year, 1 day-month-year, 2 year-month-day. In seps the time separator
  // comes first, then the date separator. The shorthands %D, %F, %T, %R and %r count as the forms
  // they stand for, and empty formats give order 0 with ":" and "-".
  struct Row {
    const char* date;
    const char* time;
    int order;
    const char* seps;
  } rows[] = {
      {"%m/%d/%y", "%H:%M:%S", 0, ":/"},
      {"%d.%m.%Y", "%H.%M.%S", 1, ".."},
      {"%Y-%m-%d", "%T", 2, ":-"},
      {"%D", "%r", 0, ":/"},
      {"%F", "%R", 2, ":-"},
      {"", "", 0, ":-"},
  };
  for (const Row& r : rows) {
    char out[2];
    EXPECT_EQ(locale_parse_formats(r.date, r.time, out), r.order) << r.date;
    // out has no terminating NUL, so the length must be given.
    EXPECT_EQ(std::string(out, 2), r.seps) << r.date;
  }
}

TEST(TimeTest, LocaleDefaultsWithoutUserLocale) {
  setenv("LC_ALL", "C", 1);
  char out[2] = {0, 0};
  // The C locale's own date format uses "/", so the "-" expected here shows that the defaults are
  // taken, the same as for empty formats above.
  EXPECT_EQ(locale_date_format(out), 0);
  EXPECT_EQ(out[0], ':');
  EXPECT_EQ(out[1], '-');
}

TEST(TimeTest, TemporaryFilesGoAwayOnClose) {
  kxt::TempDir dir;
  setenv("TMPDIR", dir.path().c_str(), 1);
  FILE* a = tmpfile_open();
  FILE* b = tmpfile_open();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The names are copied into strings because they are still needed after the streams are closed.
  std::string na = tmpfile_name(a), nb = tmpfile_name(b);
  EXPECT_NE(na, nb);
  // Searching backwards from position 0 can match only at the start, so this checks that the file
  // lies directly under TMPDIR.
  EXPECT_EQ(na.rfind(dir.path() + "/", 0), 0u);
  ASSERT_EQ(fputs("data", a), 1);
  // C requires a repositioning call between writing and reading on one stream.
  rewind(a);
  char buf[8] = {};
  ASSERT_EQ(fread(buf, 1, 4, a), 4u);
  EXPECT_STREQ(buf, "data");
  struct stat st;
  // The file is visible by name while open and goes away at tmpfile_close; closing a must leave b
  // in place.
  EXPECT_EQ(stat(na.c_str(), &st), 0);
  EXPECT_EQ(tmpfile_close(a), 0);
  EXPECT_NE(stat(na.c_str(), &st), 0);
  EXPECT_EQ(stat(nb.c_str(), &st), 0);
  EXPECT_EQ(tmpfile_close(b), 0);
  EXPECT_NE(stat(nb.c_str(), &st), 0);
  EXPECT_EQ(tmpfile_close(nullptr), -1);
  unsetenv("TMPDIR");
}

// The monotonic clock shows at least the requested time gone by; only the
// lower bound is checked, so a loaded machine cannot fail it.
TEST(TimeTest, SleepLastsAtLeastTheRequestedTime) {
  // 1100 takes the wait past one second, so whole seconds and the remainder both have to be
  // handled.
  for (unsigned ms : {0u, 1u, 20u, 1100u}) {
    timespec a{}, b{};
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &a), 0);
    sleep_ms(ms);
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &b), 0);
    // The nanosecond difference may be negative: from 5.9 s to 6.1 s it is 1000000000 - 800000000
    // = 200000000.
    long long elapsed_ns = (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
    EXPECT_GE(elapsed_ns, static_cast<long long>(ms) * 1000000LL) << ms << " ms";
  }
}

// Short date texts: width 6 without separators, any other width with "/";
// the user's form follows the locale's order and separator.
TEST(DateText, WidthsAndOrder) {
  char buf[DATE_TEXT_SIZE];
  // After the width comes the flag for the user's form, then year, month and day; the year is cut
  // to its last two digits.
  EXPECT_EQ(date_text_format(buf, 6, 0, 2024, 1, 5), 6);
  EXPECT_STREQ(buf, "240105");
  EXPECT_EQ(date_text_format(buf, 8, 0, 2024, 1, 5), 8);
  EXPECT_STREQ(buf, "24/01/05");
  char o[2];
  const int order = locale_date_format(o);
  const std::string sep(1, o[1]);
  // The expected text is built from the locale in force, so the test passes under any of the three
  // orders.
  const std::string want = order == 0 ? "01" + sep + "05" + sep + "24"
                           : order == 1 ? "05" + sep + "01" + sep + "24"
                                        : "24" + sep + "01" + sep + "05";
  date_text_format(buf, 8, 1, 2024, 1, 5);
  EXPECT_EQ(std::string(buf), want);
  // Today's date varies, so only its shape is checked: digits alone at width 6, a "/" after the
  // two-digit year at width 8. In the locale form just the length is the same for all orders.
  EXPECT_EQ(date_text(buf, 6), 6);
  EXPECT_EQ(std::string(buf).find_first_not_of("0123456789"), std::string::npos) << buf;
  EXPECT_EQ(date_text(buf, 8), 8);
  EXPECT_EQ(buf[2], '/');
  EXPECT_EQ(date_text_locale(buf, 8), 8);
}

}  // namespace
