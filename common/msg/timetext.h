// Time and date texts, seconds since 1970, sleeping, temporary files.
//
// - Local time and date come from the C library (TZ is honoured).
// - The user's date and time separators and date order come from the C
//   library's locale for LC_TIME (LC_ALL, LC_TIME, LANG), read once per
//   process; without a locale of the user's the defaults are '-', ':' and
//   month-day-year.
// - unix_time_make keeps the system's 32-bit seconds: dates it cannot
//   represent (months outside 1..12, days outside the month, times after
//   2038-01-19 03:14:07) are refused with -1, never wrapped.
// - Temporary files are made with mkstemp in $TMPDIR (else /tmp) and removed
//   when closed with tmpfile_close.
#pragma once

#include <cstdint>
#include <cstdio>

// Weekday names from Sunday and month names from January.
extern const char* const kWeekdayNames[7];
extern const char* const kMonthNames[12];

// Buffer sizes that the text functions need, NUL included.
constexpr int TIME_TEXT_SIZE = 9;        // "09:05:07"
constexpr int DATE_TEXT_LONG_SIZE = 24;  // "Tue Mar  5 2024"

// Suspends the calling thread for at least `milliseconds`.
void sleep_ms(unsigned milliseconds);

// Current local time of day.
void local_time_hms(int* hour, int* minute, int* second);

// Current local date: weekday 0..6 from Sunday, day of month, month 0..11,
// year.
void local_date(int* weekday, int* day, int* month, int* year);

// The local time as "hh:mm:ss" into a buffer of TIME_TEXT_SIZE bytes;
// returns the length. time_text_hms formats a given time of day the same way.
int time_text(char* buffer);
int time_text_hms(char* buffer, int hour, int minute, int second);

// The local date as "Tue Mar  5 2024" into a buffer of DATE_TEXT_LONG_SIZE
// bytes; returns the length. date_text_long_of formats a given date the same
// way (weekday 0..6 from Sunday, month 0..11).
int date_text_long(char* buffer);
int date_text_long_of(char* buffer, int weekday, int day, int month, int year);

// A date as two-digit year, month and day into a buffer of DATE_TEXT_SIZE
// bytes; returns the length. The plain form is year/month/day with "/"
// between; with `locale` non-zero the parts come in the user's order with
// the user's date separator (locale_date_format). Width 6 leaves the
// separators out ("yymmdd", the plain order). date_text and
// date_text_locale give today's date; date_text_format any date (month
// 1..12).
constexpr int DATE_TEXT_SIZE = 9;  // "24/01/05"
int date_text(char* buffer, int width);
int date_text_locale(char* buffer, int width);
int date_text_format(char* buffer, int width, int locale, int year, int month, int day);

// The user's date order (0 month-day-year, 1 day-month-year,
// 2 year-month-day); out[0] receives the time separator and out[1] the date
// separator. Read once per process.
int locale_date_format(char out[2]);

// Reads separators and order from strftime-style date and time formats (for
// example "%d.%m.%Y" and "%H:%M:%S"); a part that cannot be found keeps the
// default ('-', ':', order 0). Returns the date order.
int locale_parse_formats(const char* date_format, const char* time_format, char out[2]);

// Seconds since 1970-01-01 00:00:00 of a calendar date (month 1..12), or -1
// when the date is not representable in signed 32-bit seconds or invalid.
int32_t unix_time_make(int year, int month, int day, int hour, int minute, int second);

// The current UTC time in seconds since 1970 (-1 past 2038), also stored
// through `out` when given.
int32_t unix_time_now(int32_t* out);

// A new temporary file opened for update in binary mode; null on failure.
FILE* tmpfile_open();

// The file name of a stream made by tmpfile_open, or null.
const char* tmpfile_name(FILE* stream);

// Closes the stream, then removes its file; the result of closing, or -1 for
// null.
int tmpfile_close(FILE* stream);
