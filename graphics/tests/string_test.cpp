// GrString: bounded formatting, comparisons, substrings and in-place edits.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "graphics/grobject.h"

namespace {

// The code a call raised, or 0 when it returned.
template <typename F>
int raised(F f) {
  // Errors are thrown as pointers, so the handler catches uException*. Any other exception, such
  // as std::bad_alloc, passes through and makes the test fail.
  try {
    f();
  } catch (uException* e) {
    return e->code();
  }
  return 0;
}

TEST(GrStringFormatTest, BoundsAndResults) {
  const std::string big(3000, 'q');
  struct Case {
    const char* name;
    std::function<void(GrString&)> run;
    int code;            // 0: formats, else the code raised
    std::string result;  // when it formats
  };
  // The codes tell the refusals apart: -4 for a format or argument that does not fit, -5 for
  // output longer than its computed bound, -2 for a total length past 32 bits. For instance 1e60
  // with %f needs 61 digits, a point and 6 decimals, 68 characters. The own text case passes
  // pointers into the string being formatted, so the result must be complete before the old text
  // is overwritten.
  const Case cases[] = {
      {"width 5", [](GrString& s) { s.format("%5d", 7); }, 0, "    7"},
      {"left text", [](GrString& s) { s.format("%-3s|", "ab"); }, 0, "ab |"},
      {"empty text", [](GrString& s) { s.format("%s", ""); }, 0, ""},
      {"width 80", [](GrString& s) { s.format("%80d", 7); }, 0, std::string(79, ' ') + "7"},
      {"f of 1e60", [](GrString& s) { s.format("%f", 1e60); }, -5, ""},
      {"precision 60", [](GrString& s) { s.format("%.60f", 1.5); }, -5, ""},
      {"type q", [](GrString& s) { s.format("%q", 1); }, -4, ""},
      {"final percent", [](GrString& s) { s.format("abc%"); }, -4, ""},
      {"final width", [](GrString& s) { s.format("abc%5"); }, -4, ""},
      {"star width -1", [](GrString& s) { s.format("%*d", -1, 5); }, -4, ""},
      {"star precision -1", [](GrString& s) { s.format("%.*f", -1, 5.0); }, -4, ""},
      {"precision 2", [](GrString& s) { s.format("%.2s", "abcdef"); }, 0, "ab"},
      {"3000 characters", [&](GrString& s) { s.format("%s", big.c_str()); }, 0, big},
      {"size letters", [](GrString& s) { s.format("%ld|%hx|%Lf", 5, 255, 0.5); }, 0, "5|ff|0.500000"},
      {"percent", [](GrString& s) { s.format("100%%"); }, 0, "100%"},
      {"missing argument", [](GrString& s) { s.format("%d %d", 1); }, -4, ""},
      {"wrong kind", [](GrString& s) { s.format("%s", 5); }, -4, ""},
      {"int is 4 bytes", [](GrString& s) { s.format("%d", 0x100000001LL); }, 0, "1"},
      {"null text", [](GrString& s) { s.format("%s", static_cast<const char*>(nullptr)); }, 0, "(null)"},
      {"own text", [](GrString& s) { s.assign_cstr("me"); s.format("%s+%s", s.c_str(), s.c_str()); }, 0,
       "me+me"},
      {"bound past 32 bits", [](GrString& s) { s.format("%*d%*d", INT_MAX, 1, INT_MAX, 1); }, -2, ""},
      {"wide char over bound", [](GrString& s) { s.format("%5.1c", 'x'); }, -5, ""},
  };
  for (const Case& c : cases) {
    // The old content shows that a successful format replaces the text and does not append to it.
    GrString s = GrString::from_cstr("old");
    EXPECT_EQ(raised([&] { c.run(s); }), c.code) << c.name;
    if (c.code == 0) {
      EXPECT_EQ(std::string(s.c_str()), c.result) << c.name;
      // The stored length is checked apart from the characters, since c_str alone would not show a
      // wrong count.
      EXPECT_EQ(s.length(), static_cast<int>(c.result.size())) << c.name;
    }
  }
}

TEST(GrStringFormatTest, BoundsOfThePartsCases) {
  struct Case {
    const char* format;
    GrFmtArg arg;
    long long bound;
  };
  // The bound is an upper limit worked out before formatting. A number counts at least 50, or its
  // width or precision if larger; literals add their length, so %-3s| gives 3 + 1 = 4. An empty
  // text still counts 1, and a precision caps a text at 2. With %.60f the bound is 60, but 1.5
  // needs 62 characters, which is why that format raises -5 in the test above.
  const Case cases[] = {
      {"%5d", gr_fmt_arg(7), 50},      {"%-3s|", gr_fmt_arg("ab"), 4}, {"%s", gr_fmt_arg(""), 1},
      {"%80d", gr_fmt_arg(7), 80},     {"%.60f", gr_fmt_arg(1.5), 60}, {"%.2s", gr_fmt_arg("abcdef"), 2},
      {"%#x", gr_fmt_arg(7), 52},      {"%n", gr_fmt_arg(static_cast<int*>(nullptr)), 0},
  };
  for (const Case& c : cases) {
    // The start value of -1 is no possible bound, so a call that leaves it unset is noticed.
    long long bound = -1;
    EXPECT_EQ(gr_format_bound(c.format, &c.arg, 1, &bound), 0) << c.format;
    EXPECT_EQ(bound, c.bound) << c.format;
  }
}

TEST(GrStringTest, ComparisonsIgnoringCase) {
  GrString abc = GrString::from_cstr("abc");
  EXPECT_EQ(abc.compare_nocase("ABC"), 0);
  // The difference is 97 - 66 = 31, so the sign does not give alphabetical order without case;
  // only zero is a dependable answer.
  EXPECT_GT(GrString::from_cstr("a").compare_nocase("B"), 0);  // 'a' - 'B' as written
  EXPECT_EQ(abc.compare_nocase(nullptr), -1);
  EXPECT_EQ(abc.compare_n_nocase("ABx", 2), 0);
  // Zero characters compare as equal whatever the texts hold, while a negative count answers -1
  // like a null text.
  EXPECT_EQ(abc.compare_n_nocase("x", 0), 0);
  EXPECT_EQ(abc.compare_n_nocase("abc", -1), -1);
  EXPECT_EQ(abc.compare(nullptr), -1);
  EXPECT_TRUE(abc == "abc");
  EXPECT_TRUE("abd" > abc);
  EXPECT_TRUE(abc <= GrString::from_cstr("abc"));
  EXPECT_TRUE(abc != "ABC");
}

TEST(GrStringTest, Substrings) {
  GrString s = GrString::from_cstr("abcdef");
  // A count past the end is cut to what is there, and -1 takes everything from the start position.
  // A start at the length or below zero gives an empty text.
  EXPECT_STREQ(s.mid(2, 100).c_str(), "cdef");
  EXPECT_STREQ(s.mid(6, 1).c_str(), "");
  EXPECT_STREQ(s.mid(-1, 2).c_str(), "");
  EXPECT_STREQ(s.mid(1, -1).c_str(), "bcdef");
  EXPECT_STREQ(s.left(2).c_str(), "ab");
  EXPECT_STREQ(s.right(10).c_str(), "abcdef");
  EXPECT_STREQ(s.right(0).c_str(), "");
  EXPECT_STREQ(s.span_including("bac").c_str(), "abc");
  EXPECT_STREQ(s.span_excluding("dx").c_str(), "abc");
  // Occurrences are numbered from 1, positions from 0.
  EXPECT_EQ(s.find_nth_char('c', 1), 2);
  EXPECT_EQ(s.find_nth_char('c', 2), -1);
  // The earliest position of any listed character wins: e at 4 comes before f at 5, whatever their
  // order in the set.
  EXPECT_EQ(s.find_any("fe"), 4);
  EXPECT_EQ(s.find("cd"), 2);
  EXPECT_EQ(s.find(nullptr), -1);
  EXPECT_EQ(s.get_at(6), 0);
  EXPECT_STREQ((s + "!" + 'x').c_str(), "abcdef!x");
  EXPECT_STREQ(('>' + s).c_str(), ">abcdef");
}

TEST(GrStringTest, SplitNext) {
  struct Case {
    const char* text;
    const char* part;
    const char* rest;
  };
  // A run of separators is skipped as one, so a,,b leaves b. A leading separator gives an empty
  // part, and without a separator the whole text is the part and the rest is empty.
  const Case cases[] = {{"a,,b", "a", "b"}, {",x", "", "x"}, {"abc", "abc", ""}};
  for (const Case& c : cases) {
    GrString s = GrString::from_cstr(c.text);
    GrString part = s.split_next(",");
    EXPECT_STREQ(part.c_str(), c.part) << c.text;
    EXPECT_STREQ(s.c_str(), c.rest) << c.text;
  }
}

TEST(GrStringTest, EditsInPlace) {
  GrString s = GrString::from_cstr("aaa");
  s.replace_all("aa", "b");
  // The search goes on behind the inserted text: the first two letters become b and the single a
  // left over cannot match.
  EXPECT_STREQ(s.c_str(), "ba");
  s.assign_cstr("xAbab");
  // A null replacement deletes each match.
  s.replace_all_nocase("AB", nullptr);
  EXPECT_STREQ(s.c_str(), "x");

  s.assign_cstr("abc");
  // Four places are missing from 7, two on each side.
  s.pad_center(7, '*', '-');
  EXPECT_STREQ(s.c_str(), "**abc--");
  s.assign_cstr("abc");
  // A zero fill character leaves its side unpadded, so the result has 5 characters and not 7.
  s.pad_center(7, '*', 0);
  EXPECT_STREQ(s.c_str(), "**abc");

  s.assign_cstr(" \t\n");
  const int cap = s.capacity();
  s.trim();
  EXPECT_STREQ(s.c_str(), "");
  EXPECT_EQ(s.length(), 0);
  EXPECT_EQ(s.capacity(), cap);
}

TEST(GrStringTest, StorageGrowsExactly) {
  GrString s;
  char* p = s.buffer(10);
  EXPECT_EQ(s.capacity(), 10);
  p[0] = 'x';
  p[1] = 'y';
  p[2] = '\0';
  // A negative length measures the text up to its terminator, as needed after writing into the
  // buffer directly; a length above the capacity is cut to it.
  s.set_length(-1);
  EXPECT_EQ(s.length(), 2);
  s.set_length(99);
  EXPECT_EQ(s.length(), 10);

  GrString t = GrString::from_cstr("ab");
  t.append_cstr("cde");
  EXPECT_EQ(t.capacity(), 5);
  // Growing from 5 to 10 can move the buffer that is also the source, so the source must stay
  // readable through the move.
  t.append(t);  // its own text as the source
  EXPECT_STREQ(t.c_str(), "abcdeabcde");
  t.assign_cstr("z");
  EXPECT_EQ(t.capacity(), 10);  // reused, never shrunk
  t.shrink();
  EXPECT_EQ(t.capacity(), 1);
  EXPECT_EQ(t.reserve(-1), t.c_str());
  // The buffer now belongs to the caller, who frees it with free; the string is left empty with no
  // capacity.
  char* owned = t.detach();
  EXPECT_STREQ(owned, "z");
  free(owned);
  EXPECT_EQ(t.detach(), nullptr);
  EXPECT_EQ(t.capacity(), 0);

  GrString filled('-', 3);
  EXPECT_STREQ(filled.c_str(), "---");
  GrString bytes("a\0b", 3);
  EXPECT_EQ(bytes.length(), 3);
  GrString* copy = static_cast<GrString*>(bytes.clone());
  EXPECT_EQ(copy->length(), 3);
  // The zero byte in the middle would end a string comparison, so all three bytes are compared.
  EXPECT_EQ(memcmp(copy->c_str(), "a\0b", 3), 0);
  delete copy;
}

TEST(GrStringTest, DefaultCloneRaisesNomem) {
  struct Plain : GrObject {};
  Plain p;
  // Plain has no clone of its own, so the base class version runs and must raise instead of
  // returning null.
  EXPECT_EQ(raised([&] { p.clone(); }), -2);
}

}  // namespace
