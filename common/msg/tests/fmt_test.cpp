// The formatter against its table of conversions, digit for digit, and the
// bounds of its output.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "common/msg/fmt.h"

namespace {

// The helpers pass the test's format on to a formatter: the formats are the
// literals at each call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string F(const char* format, ...) {
  // Room for the longest result asked for with a known length here, the 810 characters of the
  // largest double printed with 500 decimals.
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  int n = fmt_vsnformat(buf, sizeof buf, format, ap);
  va_end(ap);
  // The formatter counts the whole text even when it has to cut it, so a count equal to strlen
  // shows that nothing was cut and that no NUL was stored inside the text. For "[%c]" with 0 this
  // means a count of 2.
  EXPECT_EQ(static_cast<size_t>(n), strlen(buf)) << format;
  return buf;
}

// The C library's text for the same format and arguments.
std::string C(const char* format, ...) {
  // Enough for the random formats below, whose widths stop at 14 and precisions at 12; vsnprintf's
  // result is not checked, so a longer text would be cut without notice.
  char buf[64];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}
#pragma GCC diagnostic pop

struct Row {
  std::string got;
  const char* want;
};

// Several rows fix results that differ from the usual C library: a zero with precision 0 still
// prints "0", 2.5 rounds up to "3", exponents have three digits, and an unknown conversion letter
// prints as itself.
TEST(FmtTest, ConversionTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With a precision, the 0 flag gives way to spaces: "%08.3d" of 7 is five spaces and 007. An l
  // does not widen the value: 0x1ffffffff keeps its low 32 bits and prints ffffffff. The 0 flag
  // does not apply to infinity either.
  const Row rows[] = {
      {F("%5d", 42), "   42"},
      {F("%-5d|", 42), "42   |"},
      {F("%05d", -42), "-0042"},
      {F("%-5d|", -42), "-42  |"},
      {F("%+d", 0), "+0"},
      {F("%+d", -3), "-3"},
      {F("%.0d", 0), "0"},
      {F("%.3d", 7), "007"},
      {F("%08.3d", 7), "     007"},
      {F("%x", 255), "ff"},
      {F("%X", 255), "FF"},
      {F("%o", 8), "10"},
      {F("%u", -1), "4294967295"},
      {F("%d", INT_MIN), "-2147483648"},
      {F("%i", 12), "12"},
      {F("%ld", 5L), "5"},
      {F("%lx", 0x1ffffffffL), "ffffffff"},
      {F("%*d", 4, 7), "   7"},
      {F("%.*d", 3, 7), "007"},
      {F("%.2s", "abcdef"), "ab"},
      {F("%5s", "ab"), "   ab"},
      {F("%-5s|", "ab"), "ab   |"},
      {F("%5.2s|", "abcdef"), "   ab|"},
      {F("%s", static_cast<const char*>(nullptr)), "(null)"},
      {F("[%c]", 0), "[]"},
      {F("%c", 'A'), "A"},
      {F("%3c", 'A'), "  A"},
      {F("%f", 1.5), "1.500000"},
      {F("%.0f", 2.5), "3"},
      {F("%.2f", -0.004), "-0.00"},
      {F("%08.2f", -1.5), "-0001.50"},
      {F("%-8.2f|", -1.5), "-1.50   |"},
      {F("%+.1f", 2.0), "+2.0"},
      {F("%f", 0.0), "0.000000"},
      {F("%.3f", 1234.5), "1234.500"},
      {F("%e", 12345.678), "1.234568e+004"},
      {F("%e", -12345.678), "-1.234568e+004"},
      {F("%.0e", 5.0), "5e+000"},
      {F("%E", 0.0), "0.000000E+000"},
      {F("%.2e", 9.999), "1.00e+001"},
      {F("%e", 1.5e-10), "1.500000e-010"},
      {F("%g", 0.0001), "0.0001"},
      {F("%g", 0.00001), "1e-005"},
      {F("%G", 0.00001), "1E-005"},
      {F("%g", 1234567.0), "1234567"},
      {F("%g", 100.0), "100"},
      {F("%g", 0.0), "0"},
      {F("%g", 1.5), "1.5"},
      {F("%g", 12345678.0), "1.234568e+007"},
      {F("%f", inf), "+INF"},
      {F("%f", -inf), "-INF"},
      {F("%-6f|", -inf), "-INF  |"},
      {F("%10.2e", nan), "       NaN"},
      {F("%010g", inf), "      +INF"},
      {F("%%"), "%"},
      {F("%y"), "y"},
      {F("%5y"), "y"},
      {F("% d"), " d"},
      {F("abc%"), "abc"},
      {F("abc%-05"), "abc"},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++)
    EXPECT_EQ(rows[i].got, rows[i].want) << "row " << i;
}

// Integer and text conversions agree with the C library wherever the two
// define the same thing (no precision 0, no 0 flag on texts).
TEST(FmtTest, IntegersAndTextsAgreeWithTheCLibrary) {
  // The fixed seed gives the same formats and values on each run, so a failure can be repeated.
  std::mt19937 rng(20240305);
  const char convs[] = "diuoxX";
  const char* flags[] = {"", "-", "+", "0", "-0", "+0"};
  for (int i = 0; i < 5000; i++) {
    std::string f = "%";
    f += flags[rng() % 6];
    // The width runs from 1 to 14; a width of 0 would be read as the 0 flag instead.
    if (rng() % 2) f += std::to_string(rng() % 14 + 1);
    if (rng() % 2) f += "." + std::to_string(rng() % 12 + 1);
    f += convs[rng() % 6];
    int32_t v = static_cast<int32_t>(rng());
    // About a quarter of the values are reduced to -999..999, so that short numbers meet widths
    // and precisions longer than themselves.
    if (rng() % 4 == 0) v %= 1000;
    EXPECT_EQ(F(f.c_str(), v), C(f.c_str(), v)) << f << " " << v;
  }
  const char* texts[] = {"", "a", "abcdef", "hello world"};
  for (int i = 0; i < 500; i++) {
    std::string f = "%";
    if (rng() % 2) f += "-";
    if (rng() % 2) f += std::to_string(rng() % 14 + 1);
    // Unlike the integer loop, this one includes precision 0, which prints no character of the
    // text on both sides.
    if (rng() % 2) f += "." + std::to_string(rng() % 8);
    f += "s|";
    const char* t = texts[rng() % 4];
    EXPECT_EQ(F(f.c_str(), t), C(f.c_str(), t)) << f << " " << t;
  }
}

TEST(FmtTest, ResultCountsCharacters) {
  char buf[32];
  EXPECT_EQ(fmt_sprintf(buf, "ab%d", 12), 4);
  EXPECT_STREQ(buf, "ab12");
  // An empty format is the case under test here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
  EXPECT_EQ(fmt_sprintf(buf, ""), 0);
#pragma GCC diagnostic pop
  EXPECT_STREQ(buf, "");
}

TEST(FmtTest, BoundedCallStopsAtItsLimit) {
  char buf[16];
  // No expected output contains Z, so a Z still in place marks a byte that was not written.
  memset(buf, 'Z', sizeof buf);
  // Text, padding and floating-point output are all cut at the same limit.
  EXPECT_EQ(fmt_snprintf(buf, 8, "%s", "abcdefghijkl"), 12);
  // A limit of 8 holds seven characters and the NUL, while the result is the full length of 12.
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(buf[8], 'Z');

  memset(buf, 'Z', sizeof buf);
  // The padding is counted to its end, although only seven spaces are stored.
  EXPECT_EQ(fmt_snprintf(buf, 8, "%100000d", 1), 100000);
  EXPECT_STREQ(buf, "       ");
  EXPECT_EQ(buf[8], 'Z');

  memset(buf, 'Z', sizeof buf);
  // The whole text would be 123456.750000, 6 + 1 + 6 = 13 characters.
  EXPECT_EQ(fmt_snprintf(buf, 8, "%f", 123456.75), 13);
  EXPECT_STREQ(buf, "123456.");
  EXPECT_EQ(buf[8], 'Z');

  memset(buf, 'Z', sizeof buf);
  // With size 0 not even the NUL is written; with size 1 the NUL is all that fits.
  EXPECT_EQ(fmt_snprintf(buf, 0, "%s", "abc"), 3);
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_EQ(fmt_snprintf(buf, 1, "%s", "abc"), 3);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'Z');
}

TEST(FmtTest, FloatPrecisionIsClamped) {
  // The 2 stands for "1." before the decimals; the e form adds the five characters of "e+000".
  EXPECT_EQ(F("%.9999f", 1.0).size(), 2u + FMT_MAX_FLOAT_PRECISION);
  EXPECT_EQ(F("%.9999e", 1.0).size(), 2u + FMT_MAX_FLOAT_PRECISION + 5);
  // The largest double in fixed form: 309 integer digits.
  std::string big = F("%.500f", std::numeric_limits<double>::max());
  EXPECT_EQ(big.size(), 309u + 1 + 500);
  // The first eight characters are the mantissa, one digit, the point and six decimals; the rest
  // is the exponent.
  EXPECT_EQ(F("%e", std::numeric_limits<double>::denorm_min()).substr(8), "e-324");
}

TEST(FmtTest, UnboundedFormHasDocumentedMaximum) {
  // Twice the maximum, so that a write beyond it still lands inside the array and shows as a lost
  // Z.
  static char buf[FMT_UNBOUNDED_MAX * 2];
  memset(buf, 'Z', sizeof buf);
  int n = fmt_sprintf(buf, "%9000d", 5);
  EXPECT_EQ(n, static_cast<int>(FMT_UNBOUNDED_MAX) - 1);
  EXPECT_EQ(buf[FMT_UNBOUNDED_MAX - 1], '\0');
  EXPECT_EQ(buf[FMT_UNBOUNDED_MAX], 'Z');
}

}  // namespace
