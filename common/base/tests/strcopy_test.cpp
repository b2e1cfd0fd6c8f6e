// Bounded text copies: one table of cases over the refusing and the cutting
// copy and append, with the buffer checked byte by byte after each (nothing
// is ever written past the size, a refusal writes nothing at all).
#include <gtest/gtest.h>

#include <cstdio>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/base/strcopy.h"

namespace {

// Drives the bounded copy and append functions from a table: each row picks a function through
// this enum, call() forwards the row's arguments to it, and the test compares the return code and
// the whole 16-byte buffer with an image built from the same row. Null destinations are checked
// after the table, because call() is always handed a real buffer there. Two further tests cover
// duplication with the end pointer, and trimming in place.
enum class Fn { CopyWhole, CopyWholeN, CopyCut, CopyCutN, AppendWhole, AppendCut };

// The rows fill these fields by position, so a new or moved field means changing every row.
struct Case {
  const char* what;
  Fn fn;
  const char* before;  // buffer content before the call (null: all '#')
  // Kept at 16 or less in every row, and mostly well below, so a write past the bound shows up as
  // a changed byte inside the buffer.
  size_t size;         // bound handed to the function (the buffer is 16 bytes)
  const char* src;
  size_t n;            // for the _n forms
  StrRc rc;
  // Null and "" differ: "" expects a NUL in the first byte, null expects no byte to change.
  const char* after;   // expected text; null: the buffer is unchanged
};

StrRc call(const Case& c, char* buf) {
  switch (c.fn) {
    case Fn::CopyWhole: return str_copy_whole(buf, c.size, c.src);
    case Fn::CopyWholeN: return str_copy_whole_n(buf, c.size, c.src, c.n);
    case Fn::CopyCut: return str_copy_cut(buf, c.size, c.src);
    case Fn::CopyCutN: return str_copy_cut_n(buf, c.size, c.src, c.n);
    case Fn::AppendWhole: return str_append_whole(buf, c.size, c.src);
    case Fn::AppendCut: return str_append_cut(buf, c.size, c.src);
  }
  // Reached only if fn holds none of the listed values; every case above returns.
  return STR_EARG;
}

TEST(StrCopy, TableOfCases) {
  // The size counts the NUL: with size 8, "abcdefg" fits exactly, while "abcdefgh" is refused with
  // STR_ENOROOM by the whole form and becomes "abcdefg" with STR_CUT in the cut form. An append
  // needs a NUL within the bound: "abcdef" with bound 4 is STR_EARG even when nothing is to be
  // added.
  const Case cases[] = {
      {"whole fits", Fn::CopyWhole, nullptr, 8, "abc", 0, STR_OK, "abc"},
      {"whole exactly full", Fn::CopyWhole, nullptr, 8, "abcdefg", 0, STR_OK, "abcdefg"},
      {"whole one too long", Fn::CopyWhole, nullptr, 8, "abcdefgh", 0, STR_ENOROOM, nullptr},
      {"whole empty text", Fn::CopyWhole, nullptr, 1, "", 0, STR_OK, ""},
      {"whole size 0", Fn::CopyWhole, nullptr, 0, "", 0, STR_ENOROOM, nullptr},
      {"whole null source", Fn::CopyWhole, nullptr, 8, nullptr, 0, STR_EARG, nullptr},
      {"whole_n a part", Fn::CopyWholeN, nullptr, 4, "abcdef", 3, STR_OK, "abc"},
      {"whole_n part too long", Fn::CopyWholeN, nullptr, 3, "abcdef", 3, STR_ENOROOM, nullptr},
      {"whole_n stops at the end", Fn::CopyWholeN, nullptr, 4, "ab", 10, STR_OK, "ab"},
      {"cut fits", Fn::CopyCut, nullptr, 8, "abc", 0, STR_OK, "abc"},
      {"cut exactly full", Fn::CopyCut, nullptr, 8, "abcdefg", 0, STR_OK, "abcdefg"},
      {"cut too long", Fn::CopyCut, nullptr, 8, "abcdefgh", 0, STR_CUT, "abcdefg"},
      {"cut into one byte", Fn::CopyCut, nullptr, 1, "abc", 0, STR_CUT, ""},
      {"cut empty into one byte", Fn::CopyCut, nullptr, 1, "", 0, STR_OK, ""},
      {"cut size 0 writes nothing", Fn::CopyCut, nullptr, 0, "abc", 0, STR_ENOROOM, nullptr},
      {"cut null source", Fn::CopyCut, nullptr, 4, nullptr, 0, STR_EARG, nullptr},
      {"cut_n a part", Fn::CopyCutN, nullptr, 8, "abcdef", 2, STR_OK, "ab"},
      {"cut_n part too long", Fn::CopyCutN, nullptr, 3, "abcdef", 5, STR_CUT, "ab"},
      {"append whole fits", Fn::AppendWhole, "ab", 8, "cd", 0, STR_OK, "abcd"},
      {"append whole exactly full", Fn::AppendWhole, "abcd", 8, "efg", 0, STR_OK, "abcdefg"},
      {"append whole too long", Fn::AppendWhole, "abcd", 8, "efgh", 0, STR_ENOROOM, nullptr},
      {"append whole, bound below buffer", Fn::AppendWhole, "abc", 6, "de", 0, STR_OK, "abcde"},
      {"append whole, no NUL in bound", Fn::AppendWhole, "abcdef", 4, "", 0, STR_EARG, nullptr},
      {"append cut fits", Fn::AppendCut, "ab", 8, "cd", 0, STR_OK, "abcd"},
      {"append cut exactly full", Fn::AppendCut, "abcd", 8, "efg", 0, STR_OK, "abcdefg"},
      {"append cut to a full text", Fn::AppendCut, "abcdefg", 8, "h", 0, STR_CUT, nullptr},
      {"append cut, bound below buffer", Fn::AppendCut, "abc", 6, "defghij", 0, STR_CUT, "abcde"},
      {"append cut, no NUL in bound", Fn::AppendCut, "wxyz", 4, "a", 0, STR_EARG, nullptr},
      {"append cut null source", Fn::AppendCut, "ab", 8, nullptr, 0, STR_EARG, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char buf[16];
    memset(buf, '#', sizeof buf);
    // Without a before text the buffer holds no NUL at all, so a copy that forgets its terminator
    // fails the comparison.
    if (c.before) memcpy(buf, c.before, strlen(c.before) + 1);
    char expect[16];
    // Taken after the before text is in place, so bytes the call must leave alone are expected as
    // they were. Appending "defghij" to "abc" with bound 6 expects "abcde", a NUL and ten '#'.
    memcpy(expect, buf, sizeof buf);
    if (c.after) memcpy(expect, c.after, strlen(c.after) + 1);
    EXPECT_EQ(call(c, buf), c.rc);
    // Every byte: the text, and nothing touched behind it.
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(expect, sizeof expect));
  }
  EXPECT_EQ(str_copy_whole(nullptr, 4, "a"), STR_EARG);
  EXPECT_EQ(str_copy_cut(nullptr, 4, "a"), STR_EARG);
  EXPECT_EQ(str_append_whole(nullptr, 4, "a"), STR_EARG);
  EXPECT_EQ(str_append_cut(nullptr, 4, "a"), STR_EARG);
}

TEST(StrCopy, DuplicateAndEnd) {
  char* d = str_dup("copy");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "copy");
  EXPECT_EQ(str_end(d), d + 4);
  // The cast selects the const form; the line above used the one for writable text.
  EXPECT_EQ(str_end(static_cast<const char*>(d)), d + 4);
  // The duplicate is heap memory that the caller must free.
  free(d);
  EXPECT_EQ(str_dup(nullptr), nullptr);
  EXPECT_EQ(str_end(static_cast<char*>(nullptr)), nullptr);
}

TEST(StrTrim, CutsWhiteSpaceInPlace) {
  struct TrimCase {
    const char* in;
    const char* l;
    const char* r;
    const char* both;
  };
  // Inner blanks stay, as in "ab c", and a text of nothing but white space becomes empty.
  const TrimCase cases[] = {
      {"  ab c \t\n", "ab c \t\n", "  ab c", "ab c"},
      {"abc", "abc", "abc", "abc"},
      {" \r\f\v ", "", "", ""},
      {"", "", "", ""},
  };
  for (const TrimCase& c : cases) {
    // Each trim gets its own writable copy, since the functions change their argument and one
    // result must not feed the next.
    char l[32], r[32], b[32];
    snprintf(l, sizeof l, "%s", c.in);
    snprintf(r, sizeof r, "%s", c.in);
    snprintf(b, sizeof b, "%s", c.in);
    EXPECT_STREQ(str_ltrim(l), c.l) << c.in;
    EXPECT_STREQ(str_rtrim(r), c.r) << c.in;
    EXPECT_STREQ(str_trim(b), c.both) << c.in;
  }
  EXPECT_EQ(str_trim(nullptr), nullptr);
}

}  // namespace
