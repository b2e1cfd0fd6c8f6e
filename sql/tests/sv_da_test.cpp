// Descriptor area buffers, the arena, date patterns and the date/time
// conversions of fetched and executed rows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sql/sv_da.h"

namespace {

// Date patterns are global state, so a test that sets one would change the tests after it.
// Resetting in the constructor gives a known start, and the destructor runs even when a failed
// ASSERT returns early.
struct PatternReset {
  PatternReset() { sv_reset_date_format(); }
  ~PatternReset() { sv_reset_date_format(); }
};

// Takes the parts as given and checks nothing, so tests can build impossible dates such as 31
// February. The remaining fields start at zero.
SvTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  SvTime t{};
  t.year = static_cast<uint16_t>(y);
  t.month = static_cast<uint16_t>(mo);
  t.day = static_cast<uint16_t>(d);
  t.hour = static_cast<uint16_t>(h);
  t.minute = static_cast<uint16_t>(mi);
  t.second = static_cast<uint16_t>(s);
  return t;
}

// One date column: declared length decl, caller type, `rows` rows.
SvDescArea* date_area(int16_t decl, int16_t type, int16_t rows) {
  // The column must be described before sv_alloc_da_data is called, as the buffer depends on its
  // type and length.
  SvDescArea* a = sv_alloc_da(1);
  SvDaColumn& c = a->columns[0];
  c.cls = SV_CLASS_DATE;
  c.declared_length = decl;
  c.type = type;
  // The length is also the distance between rows. Text gets room for the longest pattern used here
  // and its NUL: "31.01.1999 23:59:59" is 19 + 1 = 20, "31.01.1999" is 10 + 1 = 11.
  c.length = type == SV_TYPE_TEXT ? (decl == 14 ? 20 : 11)
             : type == SV_TYPE_DOUBLE ? 8
             : type == SV_TYPE_INT32 ? 4 : 2;
  EXPECT_EQ(sv_alloc_da_data(a, rows), 0);
  return a;
}

// The data goes first, because the area holds the pointers to it.
void release(SvDescArea* a) {
  sv_free_da_data(a);
  sv_free_da(a);
}

// Rows lie end to end: with length 11, row 1 starts at byte 11.
char* element(SvDescArea* a, int row) {
  return static_cast<char*>(a->columns[0].data) + row * a->columns[0].length;
}

TEST(SvDates, SecondsAndTheirBoundaries) {
  // Seconds count from 1980-01-01 00:00:00. 1 March 1980 is 31 + 29 = 60 days later, and 60 *
  // 86400 = 5184000. The last second of 2097 is the highest value accepted.
  struct {
    SvTime t;
    bool valid;
    uint32_t seconds;
  } cases[] = {
      {at(1980, 1, 1), true, 0},
      {at(1980, 3, 1), true, 5184000},
      {at(2097, 12, 31, 23, 59, 59), true, 3723839999u},
      {at(2098, 1, 1), false, 0},
      {at(1979, 12, 31, 23, 59, 59), false, 0},
      {at(2000, 2, 29), true, 636249600},
      {at(2100, 2, 29), false, 0},
      {at(1999, 2, 31), false, 0},
      {at(1999, 1, 31, 24, 0, 0), false, 0},
  };
  for (auto& c : cases) {
    // The conversion reports through t.invalid, so it works on a copy and the table entry stays as
    // written for the comparisons below.
    SvTime t = c.t;
    const uint32_t s = sv_time_to_seconds(&t);
    EXPECT_EQ(t.invalid == 0, c.valid) << c.t.year << "-" << c.t.month << "-" << c.t.day;
    EXPECT_EQ(s, c.seconds) << c.t.year;
    // An invalid time also gives 0, which is the value of 1980-01-01, so only the flag tells them
    // apart and there is nothing to convert back.
    if (!c.valid) continue;
    SvTime back;
    sv_seconds_to_time(s, &back);
    EXPECT_EQ(back.invalid, 0);
    EXPECT_EQ(back.year, c.t.year);
    EXPECT_EQ(back.month, c.t.month);
    EXPECT_EQ(back.day, c.t.day);
    EXPECT_EQ(back.hour, c.t.hour);
    EXPECT_EQ(back.second, c.t.second);
  }
  SvTime t;
  sv_seconds_to_time(0, &t);
  EXPECT_EQ(t.weekday, 2);  // 1980-01-01 was a Tuesday
  // Past 2048-01-19 03:14:08 the seconds no longer fit 31 bits; they still
  // come back as the same date.
  SvTime late = at(2050, 6, 15, 12, 30, 0);
  const uint32_t s = sv_time_to_seconds(&late);
  EXPECT_GT(s, 2147483648u);
  sv_seconds_to_time(s, &t);
  EXPECT_EQ(t.invalid, 0);
  EXPECT_EQ(t.year, 2050);
  EXPECT_EQ(t.month, 6);
  EXPECT_EQ(t.day, 15);
  sv_seconds_to_time(-1, &t);
  EXPECT_EQ(t.invalid, 1);
}

TEST(SvDates, PatternsReadAndWrite) {
  PatternReset reset;
  SvTime t;
  sv_text_to_time("19990131", SV_PAT_DATE, &t);  // default pattern: the digits
  EXPECT_EQ(t.invalid, 0);
  EXPECT_EQ(t.day, 31);
  sv_text_to_time("19990231", SV_PAT_DATE, &t);
  EXPECT_EQ(t.invalid, 1);
  ASSERT_EQ(sv_set_date_format("date dy.mo.yr"), 0);
  // Two-digit years cover 1980 to 2079: 79 becomes 2079 and 80 becomes 1980, so no short year
  // falls before the first valid date.
  sv_text_to_time("01.01.79", SV_PAT_DATE, &t);
  EXPECT_EQ(t.year, 2079);
  sv_text_to_time("01.01.80", SV_PAT_DATE, &t);
  EXPECT_EQ(t.year, 1980);
  EXPECT_EQ(t.invalid, 0);
  sv_text_to_time("31.02.99", SV_PAT_DATE, &t);
  EXPECT_EQ(t.invalid, 1);
  // Input shorter than the pattern never reads past its end.
  sv_text_to_time("3", SV_PAT_DATE, &t);
  EXPECT_EQ(t.invalid, 1);

  for (const char* bad : {"date year-mo", "date year--mo-dy", "week year-mo-dy", "date",
                          "", "date year-mo-qq", "time hr::mi"}) {
    EXPECT_EQ(sv_set_date_format(bad), -1) << bad;
  }
  EXPECT_EQ(sv_set_date_format(nullptr), -1);
  // Keywords and fields are accepted in upper case, and the pattern is kept in lower case.
  ASSERT_EQ(sv_set_date_format("DATE DY.MO.YEAR"), 0);
  EXPECT_STREQ(sv_date_pattern(SV_PAT_DATE), "dy.mo.year");
  // Setting the time leaves the date pattern alone; the datetime pattern is the two joined by a
  // blank.
  ASSERT_EQ(sv_set_date_format("time hr:mi:sc"), 0);
  EXPECT_STREQ(sv_date_pattern(SV_PAT_DATETIME), "dy.mo.year hr:mi:sc");

  SvTime v = at(1999, 1, 31, 23, 59, 59);
  char out[32];
  EXPECT_EQ(sv_time_to_text(&v, SV_PAT_DATETIME, out, 19), 19);
  EXPECT_STREQ(out, "31.01.1999 23:59:59");
  // Ten characters of date and the blank make 11. The two-digit hour would make 13, over the limit
  // of 12, so it is left out whole and not cut in half.
  EXPECT_EQ(sv_time_to_text(&v, SV_PAT_DATETIME, out, 12), 11);  // a field that would pass m ends it
  EXPECT_STREQ(out, "31.01.1999 ");
  SvTime bad = at(1999, 13, 1);
  EXPECT_EQ(sv_time_to_text(&bad, SV_PAT_DATE, out, 19), 0);
  EXPECT_STREQ(out, "");
}

TEST(SvDates, FetchAsTextWithDefaultAndSetPatterns) {
  PatternReset reset;
  SvDescArea* d = date_area(8, SV_TYPE_TEXT, 2);
  SvDescArea* dt = date_area(14, SV_TYPE_TEXT, 1);
  // The conversion overwrites the storage digits in place, so they are written anew before each
  // call. Row 1 of the date column also checks the row offset.
  auto fetch = [&](const char* date, const char* datetime) {
    strcpy(element(d, 1), date);
    strcpy(element(dt, 0), datetime);
    EXPECT_EQ(sv_da_fetch_convert(d, 1), 0);
    EXPECT_EQ(sv_da_fetch_convert(dt, 0), 0);
  };
  fetch("19990131", "19990131235959");
  EXPECT_STREQ(element(d, 1), "19990131");
  EXPECT_STREQ(element(dt, 0), "19990131235959");
  ASSERT_EQ(sv_set_date_format("date dy.mo.year"), 0);
  ASSERT_EQ(sv_set_date_format("time hr:mi:sc"), 0);
  fetch("19990131", "19990131235959");
  EXPECT_STREQ(element(d, 1), "31.01.1999");
  EXPECT_STREQ(element(dt, 0), "31.01.1999 23:59:59");
  fetch("        ", "1999013");  // no digits: an invalid date is the empty text
  EXPECT_STREQ(element(d, 1), "");
  EXPECT_STREQ(element(dt, 0), "");
  release(d);
  release(dt);
}

TEST(SvDates, FetchAsSecondsRefusesWhatDoesNotFit) {
  // Through a double a date after 2048 keeps its value.
  SvDescArea* dbl = date_area(14, SV_TYPE_DOUBLE, 1);
  strcpy(element(dbl, 0), "20500615123000");
  ASSERT_EQ(sv_da_fetch_convert(dbl, 0), 0);
  double secs;
  memcpy(&secs, element(dbl, 0), sizeof secs);
  SvTime t = at(2050, 6, 15, 12, 30, 0);
  EXPECT_EQ(secs, static_cast<double>(sv_time_to_seconds(&t)));
  release(dbl);

  // Through 32 bits: the row before stays placed, the late one is refused.
  SvDescArea* i32 = date_area(14, SV_TYPE_INT32, 2);
  strcpy(element(i32, 0), "19800101000010");
  sql_code = 0;
  // The 14 digits and their NUL run past the 4-byte slot into row 1, so row 0 must be converted
  // before row 1 is filled.
  ASSERT_EQ(sv_da_fetch_convert(i32, 0), 0);
  strcpy(element(i32, 1), "20500615123000");
  EXPECT_EQ(sv_da_fetch_convert(i32, 1), -1);
  EXPECT_EQ(sql_code, SQLERR_INVDATE);
  // Row 0 is read only after row 1 was refused, to show that the failure left its 10 seconds
  // alone.
  int32_t v;
  memcpy(&v, element(i32, 0), sizeof v);
  EXPECT_EQ(v, 10);
  release(i32);

  // Through 16 bits only the first hours of 1980 fit; an invalid date is 0.
  SvDescArea* i16 = date_area(8, SV_TYPE_INT16, 1);
  strcpy(element(i16, 0), "19800101");
  EXPECT_EQ(sv_da_fetch_convert(i16, 0), 0);
  // Seven digits make no full date. That is no error here: the call succeeds and stores 0, unlike
  // a valid date too large for the type.
  strcpy(element(i16, 0), "1970010");
  EXPECT_EQ(sv_da_fetch_convert(i16, 0), 0);
  int16_t s16;
  memcpy(&s16, element(i16, 0), sizeof s16);
  EXPECT_EQ(s16, 0);
  // 16 bits end at 32767 seconds, about nine hours, so a date without a time fits only when it is
  // 1980-01-01.
  strcpy(element(i16, 0), "19990131");
  sql_code = 0;
  EXPECT_EQ(sv_da_fetch_convert(i16, 0), -1);
  EXPECT_EQ(sql_code, SQLERR_INVDATE);
  release(i16);
}

TEST(SvDates, ExecuteWritesStorageTextAndKeepsCallerValues) {
  PatternReset reset;
  // Three rows of seconds: each row's storage text lands in the text buffer,
  // and the values of later rows are still the caller's when they run.
  SvDescArea* a = date_area(14, SV_TYPE_INT32, 3);
  // The epoch, 60 days after it, and the largest value of 32 signed bits, which is 2048-01-19
  // 03:14:07.
  const int32_t secs[3] = {0, 5184000, 2147483647};
  for (int r = 0; r < 3; ++r) memcpy(element(a, r), &secs[r], 4);
  ASSERT_EQ(sv_da_exec_prepare(a), 0);
  ASSERT_NE(a->columns[0].text, nullptr);
  const char* expect[3] = {"19800101000000", "19800301000000", "20480119031407"};
  for (int r = 0; r < 3; ++r) {
    ASSERT_EQ(sv_da_exec_convert(a, r), 0) << r;
    // Storage texts are packed 14 bytes apart, so the length is given and no NUL is expected.
    EXPECT_EQ(std::string(a->columns[0].text + r * 14, 14), expect[r]);
    int32_t v;
    memcpy(&v, element(a, r), 4);
    EXPECT_EQ(v, secs[r]);
  }
  const int32_t negative = -5;
  memcpy(element(a, 1), &negative, 4);
  sql_code = 0;
  EXPECT_EQ(sv_da_exec_convert(a, 1), -1);
  EXPECT_EQ(sql_code, SQLERR_INVDATE);
  // The refused -5 is still in the row, so success now can only come from the indicator.
  a->columns[0].indicators[1] = -1;  // a NULL row is not converted
  EXPECT_EQ(sv_da_exec_convert(a, 1), 0);
  release(a);

  // Text through the pattern; 31 February is refused.
  SvDescArea* t = date_area(8, SV_TYPE_TEXT, 2);
  ASSERT_EQ(sv_set_date_format("date dy.mo.year"), 0);
  ASSERT_EQ(sv_da_exec_prepare(t), 0);
  strcpy(element(t, 0), "31.01.1999");
  strcpy(element(t, 1), "31.02.1999");
  EXPECT_EQ(sv_da_exec_convert(t, 0), 0);
  EXPECT_EQ(std::string(t->columns[0].text, 8), "19990131");
  sql_code = 0;
  EXPECT_EQ(sv_da_exec_convert(t, 1), -1);
  EXPECT_EQ(sql_code, SQLERR_INVDATE);
  EXPECT_STREQ(element(t, 0), "31.01.1999");
  release(t);

  SvDescArea* d = date_area(14, SV_TYPE_DOUBLE, 1);
  // One below the range, one above what 32 unsigned bits hold (2^32), and a value that fits no
  // integer type, so it has to be refused while still a double.
  for (double bad : {-1.0, 4294967296.0, 1e300}) {
    memcpy(element(d, 0), &bad, 8);
    EXPECT_EQ(sv_da_exec_convert(d, 0), -1) << bad;
  }
  release(d);
}

TEST(SvDescArea, BuffersCopiesAndArena) {
  SvDescArea* a = sv_alloc_da(2);
  a->columns[0] = SvDaColumn{};
  a->columns[0].type = SV_TYPE_TEXT;
  a->columns[0].length = 11;
  a->columns[0].declared_length = 10;
  a->columns[1].type = SV_TYPE_INT32;
  a->columns[1].length = 4;
  a->columns[1].declared_length = 11;
  strcpy(a->columns[1].name, "N");
  ASSERT_EQ(sv_alloc_da_data(a, 3), 0);
  EXPECT_EQ(a->rows_allocated, 3);
  strcpy(static_cast<char*>(a->columns[0].data), "first");
  const int32_t seven = 7;
  memcpy(a->columns[1].data, &seven, 4);
  a->columns[1].indicators[0] = -1;
  // The target row comes first, then the source. Row 2 starts at 2 * 11 = 22 in the text column
  // and 2 * 4 = 8 in the integer column; the NULL indicator is copied too.
  sv_copy_da_row(a, 2, 0);
  EXPECT_STREQ(static_cast<char*>(a->columns[0].data) + 22, "first");
  int32_t got;
  memcpy(&got, static_cast<char*>(a->columns[1].data) + 8, 4);
  EXPECT_EQ(got, 7);
  EXPECT_EQ(a->columns[1].indicators[2], -1);

  // The copy takes over the column descriptions and the row count but no buffers, so it stays
  // usable after the original is released and needs its own allocation.
  SvDescArea* copy = sv_copy_da(a);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->column_count, 2);
  EXPECT_EQ(copy->rows_allocated, 3);
  EXPECT_STREQ(copy->columns[1].name, "N");
  EXPECT_EQ(copy->columns[1].data, nullptr);
  EXPECT_EQ(copy->columns[1].indicators, nullptr);
  release(a);

  // Pooled buffers come from the arena and are never freed one by one.
  ASSERT_EQ(sv_alloc_da_pooled(copy, 4), 0);
  EXPECT_TRUE(sv_in_arena(copy->columns[0].data));
  EXPECT_TRUE(sv_in_arena(copy->columns[1].indicators));
  sv_free_da_data(copy);
  EXPECT_EQ(copy->columns[0].data, nullptr);
  sv_free_da(copy);

  EXPECT_EQ(sv_arena_alloc(SV_ARENA_MAX + 1), nullptr);
  // A large request gets a block of exactly its size, while a small one lies in a block of the
  // standard size; the capacity reported is that of the block.
  void* big = sv_arena_alloc(2000000);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(sv_arena_capacity_of(big), 2000000u);
  void* small = sv_arena_alloc(100);
  EXPECT_EQ(sv_arena_capacity_of(small), SV_ARENA_BLOCK);
  // This releases every block at once, so all pointers handed out by the arena, big and small
  // included, are dead from here on.
  sv_free_pool();
  EXPECT_EQ(sv_arena_block_count(), 0);
  EXPECT_FALSE(sv_in_arena(small));
}

}  // namespace
