// Message texts filled with checked arguments: every conversion that matches
// its argument is converted, anything else leaves the text as it stands with
// the arguments appended; the output is bounded at every size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/msg/msg.h"

namespace {

struct Case {
  const char* text;
  std::vector<MsgArg> args;
  const char* want;
};

MsgArg A(const char* v) { return msg_arg(v); }
MsgArg A(int v) { return msg_arg(v); }
MsgArg A(unsigned v) { return msg_arg(v); }
MsgArg A(long long v) { return msg_arg(v); }
MsgArg A(double v) { return msg_arg(v); }
MsgArg A(char v) { return msg_arg(v); }

const Case kCases[] = {
    // Conversions that match their arguments.
    {"Cannot open %s\n", {A("a.ct")}, "Cannot open a.ct\n"},
    {"%s %d %u %x %X %o %c %i", {A("t"), A(-5), A(7u), A(255), A(255), A(8), A('A'), A(3)},
     "t -5 7 ff FF 10 A 3"},
    {"[%5s|%-5s|%.2s|%05d|%+d|%.3d|%8.3f|%e|%g]",
     {A("ab"), A("ab"), A("abc"), A(-42), A(3), A(7), A(1.5), A(12345.678), A(0.0001)},
     "[   ab|ab   |ab|-0042|+3|007|   1.500|1.234568e+004|0.0001]"},
    {"%ld %lx %lf", {A(5), A(255u), A(0.5)}, "5 ff 0.500000"},
    {"%*d|%-*s|%.*f", {A(4), A(7), A(3), A("ab"), A(2), A(1.5)}, "   7|ab |1.50"},
    {"%*d|%.*s", {A(-4), A(7), A(-1), A("abc")}, "7|abc"},  // negative: absent
    {"%d %c %u", {A('A'), A(66), A(-1)}, "65 B 4294967295"},
    {"%d", {A(5000000000LL)}, "705032704"},  // integers are 32-bit
    {"%s", {A(static_cast<const char*>(nullptr))}, "(null)"},
    {"100%% sure", {}, "100% sure"},
    {"%%d %%s", {}, "%d %s"},
    {"", {}, ""},
    {nullptr, {}, ""},
    // One conversion too many, %n, wrong kinds, unknown conversions: the
    // text as it stands, the arguments appended before the line end.
    {"Task %s of %s\n", {A("pump")}, "Task %s of %s [pump]\n"},
    {"Done%n %s\n", {A("x")}, "Done%n %s [x]\n"},
    {"%n", {}, "%n"},
    {"Value %d\n", {A("abc")}, "Value %d [abc]\n"},
    {"Name %s\n", {A(42)}, "Name %s [42]\n"},
    {"%s %d", {A(7), A("t")}, "%s %d [7, t]"},
    {"%f", {A(1)}, "%f [1]"},
    {"%d", {A(2.5)}, "%d [2.5]"},
    {"%s", {A(1.5)}, "%s [1.5]"},
    {"%c", {A("c")}, "%c [c]"},
    {"%s", {A('c')}, "%s [c]"},
    {"%*d", {A("w"), A(1)}, "%*d [w, 1]"},
    {"%.*s", {A(2)}, "%.*s [2]"},
    {"%s and %s", {}, "%s and %s"},
    {"%p %s", {A("a")}, "%p %s [a]"},
    {"%ls", {A("a")}, "%ls [a]"},
    {"%lc", {A('a')}, "%lc [a]"},
    {"%lld", {A(1)}, "%lld [1]"},
    {"%hd", {A(1)}, "%hd [1]"},
    {"% d", {A(1)}, "% d [1]"},
    {"%#x", {A(1)}, "%#x [1]"},
    {"100%", {A(5)}, "100% [5]"},
    {"x %5\n", {A(1)}, "x %5 [1]\n"},
    {"50%\n", {}, "50%\n"},
    {"%\nabc", {A(1)}, "%\nabc [1]"},
    {"Bad %q\r\n", {A(-1), A(2u), A('z'), A(0.25)}, "Bad %q [-1, 2, z, 0.25]\r\n"},
    {"%d %s", {A(1), A(2)}, "%d %s [1, 2]"},  // the first matched, the second not
    // Arguments the text does not use are appended to the filled text.
    {"Out of memory\n", {A("x"), A(12)}, "Out of memory [x, 12]\n"},
    {"%s\n", {A("a"), A("b")}, "a [b]\n"},
    {"", {A("a")}, " [a]"},
    {"\n", {A("a")}, " [a]\n"},
};

TEST(MsgFill, TableOfTexts) {
  for (const Case& c : kCases) {
    char buf[256];
    memset(buf, 'Z', sizeof buf);
    int n = msg_fill(buf, sizeof buf, c.text, c.args.data(), static_cast<int>(c.args.size()));
    EXPECT_STREQ(buf, c.want) << (c.text ? c.text : "(null text)");
    EXPECT_EQ(n, static_cast<int>(strlen(c.want))) << (c.text ? c.text : "(null text)");
  }
}

// Every case at every buffer size from 0 to one past its length: the result
// is always the whole length, the buffer holds its first size - 1 characters
// and a NUL, and nothing past size is touched.
TEST(MsgFill, EveryBufferSizeIsRespected) {
  for (const Case& c : kCases) {
    const size_t len = strlen(c.want);
    for (size_t size = 0; size <= len + 1; ++size) {
      std::vector<char> buf(size + 8, 'Z');
      int n = msg_fill(buf.data(), size, c.text, c.args.data(), static_cast<int>(c.args.size()));
      EXPECT_EQ(n, static_cast<int>(len)) << c.want << " size " << size;
      if (size > 0) {
        size_t kept = size - 1 < len ? size - 1 : len;
        EXPECT_EQ(std::string(buf.data()), std::string(c.want, kept)) << "size " << size;
      }
      for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 'Z') << c.want << " size " << size;
    }
  }
  // Without a buffer only the length is told.
  MsgArg a = A("pump");
  EXPECT_EQ(msg_fill(nullptr, 0, "Task %s\n", &a, 1), 10);
  EXPECT_EQ(msg_fill(nullptr, 16, "Task %s\n", &a, 1), 10);
}

TEST(MsgFill, NullArgumentListCountsAsNone) {
  char buf[32];
  EXPECT_EQ(msg_fill(buf, sizeof buf, "%s!", nullptr, 3), 3);
  EXPECT_STREQ(buf, "%s!");
  MsgArg a = A("x");
  EXPECT_EQ(msg_fill(buf, sizeof buf, "%s!", &a, -1), 3);
  EXPECT_STREQ(buf, "%s!");
}

// The kinds come from the C++ types of the values.
TEST(MsgFill, FormatTakesKindsFromTypes) {
  char buf[64];
  short s = -2;
  size_t z = 3;
  int64_t big = -7;
  uint16_t port = 80;
  EXPECT_EQ(msg_format(buf, sizeof buf, "%d %u %c %s %.1f %d %d", s, z, 'c', "t", 1.5f, big, port), 18);
  EXPECT_STREQ(buf, "-2 3 c t 1.5 -7 80");
  char name[8] = "pump";
  std::string text = "valve";
  msg_format(buf, sizeof buf, "%s/%s", name, text.c_str());
  EXPECT_STREQ(buf, "pump/valve");
  msg_format(buf, sizeof buf, "none%s\n");
  EXPECT_STREQ(buf, "none%s\n");
  msg_format(buf, sizeof buf, "%s\n", 12);
  EXPECT_STREQ(buf, "%s [12]\n");
}

int vfill(char* buf, size_t size, const char* text, int nargs, ...) {
  va_list ap;
  va_start(ap, nargs);
  int n = msg_vfill(buf, size, text, nargs, ap);
  va_end(ap);
  return n;
}

TEST(MsgFill, VaListFormReadsTheRecords) {
  char buf[64];
  EXPECT_EQ(vfill(buf, sizeof buf, "%s=%d", 2, A("a"), A(1)), 3);
  EXPECT_STREQ(buf, "a=1");
  // Only as many records as the count says are read.
  vfill(buf, sizeof buf, "%s %s", 1, A("a"), A("b"));
  EXPECT_STREQ(buf, "%s %s [a]");
  vfill(buf, sizeof buf, "%s", 0);
  EXPECT_STREQ(buf, "%s");
}

// Random texts over the characters that make conversions, with random
// arguments: the result always agrees with a large buffer's, whatever the
// size, and the stored text is NUL-terminated inside the buffer.
TEST(MsgFill, RandomTextsStayInBounds) {
  const char* pieces[] = {"%", "s", "d", "n", "*", ".", "5", "l", "%%", "x", "\n", "ab", "-", "0", "f", "c", "+"};
  const MsgArg pool[] = {A("t"), A(-3), A(4u), A(2.5), A('q'), A(static_cast<const char*>(nullptr))};
  std::mt19937 rng(20240611);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (int k = static_cast<int>(rng() % 12); k > 0; --k) text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    std::vector<MsgArg> args;
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) args.push_back(pool[rng() % (sizeof pool / sizeof *pool)]);
    char full[512];
    int len = msg_fill(full, sizeof full, text.c_str(), args.data(), static_cast<int>(args.size()));
    ASSERT_EQ(len, static_cast<int>(strlen(full))) << text;
    for (size_t size : {size_t{1}, size_t{4}, size_t{9}}) {
      std::vector<char> buf(size + 4, 'Z');
      EXPECT_EQ(msg_fill(buf.data(), size, text.c_str(), args.data(), static_cast<int>(args.size())), len);
      EXPECT_EQ(std::string(buf.data()), std::string(full).substr(0, size - 1)) << text;
      for (size_t k = size; k < buf.size(); ++k) ASSERT_EQ(buf[k], 'Z') << text;
    }
  }
}

}  // namespace
