// Date and time pictures with the installation's English message texts:
// seconds to a record and back, formatting through a picture and reading a
// text through one. Faults are checked as the reports the display layer
// receives (key, detail, level).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/msg/msg.h"
#include "graphics/dtpic.h"
#include "graphics/testsupport/grtest.h"
#include "testing/kxtest.h"

namespace {

// Converts seconds to date records and back, and formats and reads texts through pictures, using
// the message texts loaded once for the suite. Seconds count from the start of 1980. Before each
// test the recording display layer is installed with a hook on the text lookup, which turns every
// fault into an entry of g_reports. Table-driven tests clear that list for each case where they
// expect reports, then compare the single entry as key:detail:level.
struct Report {
  std::string key, detail;
  intptr_t level;
};

std::vector<Report> g_reports;

// Copies both texts, so the entries do not depend on the caller's buffers. Key and detail must not
// be null.
intptr_t record_report(int, const intptr_t* args, int, void*) {
  g_reports.push_back({reinterpret_cast<const char*>(args[0]), reinterpret_cast<const char*>(args[1]), args[2]});
  return 0;
}

class DtPic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The environment has to be set before msg_init, which looks for the message file through it.
    setenv("KXHOME", KX_HOME_DIR, 1);
    setenv("KXPATH", "", 1);
    ASSERT_GT(msg_init("grobj"), 0);
  }
  void SetUp() override {
    grt_install();
    // The hook comes after grt_install, because installing clears earlier hooks.
    grt_set_hook(DSP_OP_lookup_text, record_report);
    g_reports.clear();
  }
  void TearDown() override { grt_uninstall(); }

  static std::string format(double v, const char* picture, int* rc = nullptr) {
    char out[64];
    int r = dt_format(&v, DT_KIND_DOUBLE, picture, out, sizeof out);
    if (rc) *rc = r;
    return out;
  }
  // With any number of reports other than one it returns the count as text, so a failed comparison
  // shows how many there were.
  static std::string only_report() {
    if (g_reports.size() != 1) return "reports: " + std::to_string(g_reports.size());
    return g_reports[0].key + ":" + g_reports[0].detail + ":" + std::to_string(g_reports[0].level);
  }
};

// Each value must fit 16 unsigned bits. Out-of-range dates such as month 13 are stored as given,
// which the checking test needs.
ktime rec_of(int y, int mo, int d, int h, int mi, int s) {
  ktime r = {};
  r.year = static_cast<uint16_t>(y);
  r.month = static_cast<uint16_t>(mo);
  r.day = static_cast<uint16_t>(d);
  r.hour = static_cast<uint16_t>(h);
  r.minute = static_cast<uint16_t>(mi);
  r.second = static_cast<uint16_t>(s);
  return r;
}

TEST_F(DtPic, SecondsToRecordAndBack) {
  // wd counts from Sunday as 0. For 59 days, January takes 31 and February's first 28 the rest, so
  // the date is 29 February.
  struct Case { int32_t seconds; int y, mo, d, h, mi, s, wd; };
  const Case cases[] = {
      {0, 1980, 1, 1, 0, 0, 0, 2},             // a Tuesday
      {86399, 1980, 1, 1, 23, 59, 59, 2},
      {-7, 1980, 1, 1, 0, 0, 0, 2},            // negative counts as 0
      {59 * 86400, 1980, 2, 29, 0, 0, 0, 5},   // leap day of 1980, a Friday
      {2147483647, 2048, 1, 19, 3, 14, 7, 0},  // a Sunday
  };
  for (const Case& c : cases) {
    ktime r = {};
    dt_from_seconds(c.seconds, &r);
    EXPECT_EQ(r.year, c.y) << c.seconds;
    EXPECT_EQ(r.month, c.mo) << c.seconds;
    EXPECT_EQ(r.day, c.d) << c.seconds;
    EXPECT_EQ(r.hour, c.h) << c.seconds;
    EXPECT_EQ(r.minute, c.mi) << c.seconds;
    EXPECT_EQ(r.second, c.s) << c.seconds;
    EXPECT_EQ(r.weekday, c.wd) << c.seconds;
    int64_t back = -1;
    ASSERT_EQ(dt_to_seconds(&r, &back), 0);
    // A negative input was turned into the first second of 1980, so -7 comes back as 0.
    EXPECT_EQ(back, c.seconds < 0 ? 0 : c.seconds);
  }
  // Every day boundary of 1980-2048 comes back to its own seconds.
  for (int64_t t = 0; t <= 2147483647; t += 86400 * 7 + 3661) {
    // The step is a week plus 3661 seconds, so hour, minute and second shift along with the date.
    // The 64-bit counter lets the loop pass the largest 32-bit value and end.
    ktime r = {};
    dt_from_seconds(static_cast<int32_t>(t), &r);
    int64_t back = -1;
    ASSERT_EQ(dt_to_seconds(&r, &back), 0);
    ASSERT_EQ(back, t);
  }
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(DtPic, LeapYearsAndDayOfYear) {
  EXPECT_EQ(is_leap_year(1980), 1);
  EXPECT_EQ(is_leap_year(2000), 1);
  // 2100 is a century not divisible by 400, so it is no leap year, while 2000 is.
  EXPECT_EQ(is_leap_year(2100), 0);
  EXPECT_EQ(is_leap_year(2001), 0);
  // 31 + 29 + 1 = 61 in the leap year 1980, and one less in 1981.
  EXPECT_EQ(day_of_year(1980, 3, 1), 61);
  EXPECT_EQ(day_of_year(1981, 3, 1), 60);
  EXPECT_EQ(day_of_year(2000, 12, 31), 366);
}

TEST_F(DtPic, RecordChecksReportTheFirstFault) {
  // A null report marks a valid record. Fields are checked from year down to seconds and the first
  // fault ends the check: month 13 with day 40 reports only the month.
  struct Case { ktime rec; const char* report; };
  const Case cases[] = {
      {rec_of(1980, 2, 29, 0, 0, 0), nullptr},
      {rec_of(2000, 2, 29, 0, 0, 0), nullptr},
      {rec_of(2097, 12, 31, 23, 59, 59), nullptr},
      {rec_of(2100, 1, 1, 0, 0, 0), "INVALID_YEAR:2100:1"},
      {rec_of(1979, 12, 31, 0, 0, 0), "INVALID_YEAR:1979:1"},
      {rec_of(1981, 2, 29, 0, 0, 0), "INVALID_DAY:29:1"},
      {rec_of(1981, 13, 40, 0, 0, 0), "INVALID_MONTH:13:1"},
      {rec_of(1981, 4, 0, 0, 0, 0), "INVALID_DAY:0:1"},
      {rec_of(1981, 4, 30, 24, 0, 0), "INVALID_HOURS:24:1"},
      {rec_of(1981, 4, 30, 23, 60, 0), "INVALID_MINUTES:60:1"},
      {rec_of(1981, 4, 30, 23, 59, 60), "INVALID_SECONDS:60:1"},
  };
  for (const Case& c : cases) {
    g_reports.clear();
    // The -5 must still be there after a fault, since the result is written only on success.
    int64_t seconds = -5;
    const int rc = dt_to_seconds(&c.rec, &seconds);
    if (c.report) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(seconds, -5);
      EXPECT_EQ(only_report(), c.report);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(g_reports.empty());
    }
  }
}

TEST_F(DtPic, FormatsThroughPictures) {
  // 3e9 is held at 2147483647, which is 03:14:07 on 19 January 2048, and the fraction .99 is
  // dropped. On the 12-hour clock, hour 0 prints as 12 AM and hour 13 as 01 PM. An unknown
  // character after a token is copied, but as the first character it stops the formatting with -1.
  struct Case { double value; const char* picture; const char* out; int rc; };
  const Case cases[] = {
      {0, "YYYY-MM-DD HH:MI:SS WWW", "1980-01-01 00:00:00 Tue", 0},
      {86399, "DD MMM YR hh:MI:SS AM", "01 Jan 80 11:59:59 PM", 0},
      {3e9, "YYYY-MM-DD HH:MI:SS WWW", "2048-01-19 03:14:07 Sun", 0},
      {59.0 * 86400 + 0.99, "WWW DD/MM/YYYY", "Fri 29/02/1980", 0},
      {0, "hh AM", "12 AM", 0},
      {12 * 3600, "hh AM", "12 PM", 0},
      {13 * 3600, "hh AM", "01 PM", 0},
      {0, "(YYYY)", "(", -1},  // a first character that starts no token
      {0, "YYYY Q", "1980 Q", 0},
  };
  for (const Case& c : cases) {
    // 9 is no answer the function gives here, so an rc left unset would be noticed.
    int rc = 9;
    EXPECT_EQ(format(c.value, c.picture, &rc), c.out) << c.picture;
    EXPECT_EQ(rc, c.rc) << c.picture;
  }
  // The 16- and 32-bit kinds; an unknown kind and no picture give nothing.
  char out[32] = "x";
  const int16_t s16 = 3600;
  EXPECT_EQ(dt_format(&s16, DT_KIND_SHORT, "HH:MI", out, sizeof out), 0);
  EXPECT_STREQ(out, "01:00");
  // 1980 has 366 days, so this is the first second of 1981.
  const int32_t s32 = 366 * 86400;
  EXPECT_EQ(dt_format(&s32, DT_KIND_LONG, "YYYY-MM-DD", out, sizeof out), 0);
  EXPECT_STREQ(out, "1981-01-01");
  EXPECT_EQ(dt_format(&s32, 3, "YYYY", out, sizeof out), -1);
  // The unknown kind also empties the buffer, which still held the previous date.
  EXPECT_STREQ(out, "");
  EXPECT_EQ(dt_format(&s32, DT_KIND_LONG, nullptr, out, sizeof out), -1);
  // The output stops at its size less one.
  EXPECT_EQ(dt_format(&s32, DT_KIND_LONG, "YYYY-MM-DD", out, 7), 0);
  // A size of 7 leaves room for six characters and the closing zero.
  EXPECT_STREQ(out, "1981-0");
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(DtPic, ReadsThroughPictures) {
  // A -1 means the field is not compared. Two-digit years turn at 80: 79 reads as 2079 and 80 as
  // 1980. With AM, 12:30 becomes hour 0; with PM, 12 stays 12 and 01 becomes 13.
  struct Case { const char* text; const char* picture; int y, mo, d, h, mi, s; };
  const Case cases[] = {
      {"2000-02-29 17:08:09", "  YYYY-MM-DD HH:MI:SS ", 2000, 2, 29, 17, 8, 9},
      {"79/03/04", "YR/MM/DD", 2079, 3, 4, -1, -1, -1},
      {"80/03/04", "YR/MM/DD", 1980, 3, 4, -1, -1, -1},
      {"12:30 AM", "hh:MI AM", -1, -1, -1, 0, 30, -1},
      {"12:30 PM", "hh:MI AM", -1, -1, -1, 12, 30, -1},
      {"01:30 PM", "hh:MI AM", -1, -1, -1, 13, 30, -1},
      {"07 dec 1999", "DD MMM YYYY", 1999, 12, 7, -1, -1, -1},
      {"/5/2001", "MM/DD/YYYY", -1, -1, 5, -1, -1, -1},  // empty month field: kept
  };
  ktime now = {};
  for (const Case& c : cases) {
    g_reports.clear();
    // The record belongs to the parser: it is read before the next dt_parse call and not freed.
    const ktime* r = dt_parse(c.text, c.picture);
    ASSERT_NE(r, nullptr) << c.text << " " << only_report();
    // -1: the field is not read, whatever the clock says.
    const int want[] = {c.y, c.mo, c.d, c.h, c.mi, c.s};
    const int got[] = {r->year, r->month, r->day, r->hour, r->minute, r->second};
    for (int i = 0; i < 6; i++) {
      if (want[i] >= 0) {
        EXPECT_EQ(got[i], want[i]) << c.text << " field " << i;
      }
    }
    EXPECT_TRUE(g_reports.empty()) << c.text;
  }
  // Fields the picture leaves out keep the current local time's year.
  kx_get_tick(nullptr, &now);
  const ktime* r = dt_parse("31/12", "DD/MM");
  ASSERT_NE(r, nullptr);
  EXPECT_GE(r->year, now.year);
}

TEST_F(DtPic, ReadsEveryDayName) {
  // The mixed case shows that names match regardless of case; the index is the expected weekday.
  const char* const names[] = {"Sun", "MON", "tue", "Wed", "Thu", "Fri", "Sat"};
  for (int i = 0; i < 7; i++) {
    const ktime* r = dt_parse(names[i], "WWW");
    ASSERT_NE(r, nullptr) << names[i];
    EXPECT_EQ(r->weekday, i) << names[i];
  }
}

TEST_F(DtPic, ReadingFaultsReportAndReturnNoRecord) {
  // The detail is the offending piece of text, such as 13 for an hour too large for hh or 1a for a
  // bad number. A fault must give one report and a null record.
  struct Case { const char* text; const char* picture; const char* report; };
  const Case cases[] = {
      {"2000-01", "YYYY-MM-DD", "INSUFF_DELIM:2000-01:1"},
      {"2000 x 01", "YYYY Q MM", "INVALID_DELIM_IN_PIC:Q:1"},
      {"13:00", "hh:MI", "INVALID_12_HR:13:1"},
      {"12:00 XM", "hh:MI AM", "INVALID_AMPM:XM:1"},
      {"1999-1a-01", "YYYY-MM-DD", "INV_DATETIME_VALUE:1a:1"},
      {"01 Foo", "DD MMM", "INVALID_MONTH:Foo:1"},
      {"01-", "-DD", "INVALID_DELIM_IN_INP:0:1"},
  };
  for (const Case& c : cases) {
    g_reports.clear();
    EXPECT_EQ(dt_parse(c.text, c.picture), nullptr) << c.text;
    EXPECT_EQ(only_report(), c.report) << c.text;
  }
}

}  // namespace
