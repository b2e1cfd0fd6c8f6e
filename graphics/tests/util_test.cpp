// Wildcard comparison, quicksort and the empty hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "graphics/grutil.h"

namespace {

TEST(WildMatchTest, Cases) {
  // Expected results are 0 for a match, otherwise 1 or -1 by which side sorts higher, as with
  // strcmp: "AB" against "ABC" gives -1. The two columns differ where only letter case stands in
  // the way, since wild_match_ex ignores case.
  struct Case {
    const char* pattern;
    const char* text;
    int plain;  // wild_match
    int ex;     // wild_match_ex
  };
  // Only "^" negates a set. "!" is an ordinary member, which is why "*[!$%&#]*" does not match
  // "name".
  const Case cases[] = {
      {"AB*", "ABC", 0, 0},
      {"ab*", "ABC", 1, 0},
      {"[^0-9]X", "AX", 0, 0},
      {"[^0-9]X", "5X", 1, 1},
      {"AB", "ABC", -1, -1},
      {"ABC", "AB", 1, 1},
      {"*msg*", "call MSG here", 1, 0},
      {"*[!$%&#]*", "name$", 0, 0},
      {"*[!$%&#]*", "name", 1, 1},
      {"a?c", "abc", 0, 0},
      {"[a-c]", "B", 1, 0},
      {"[-x]", "-", 0, 0},
      {"[x-]", "-", 0, 0},
      {"[\\]]", "]", 0, 0},
      {"a\\*", "a*", 0, 0},
      {"a\\*", "ab", -1, -1},  // "*" sorts before "b"
      {"a**b", "axxb", 0, 0},
      {"*", "", 0, 0},
      {"", "", 0, 0},
      // The pattern is never read past its end.
      {"[abc", "a", 1, 1},       // a set without its "]"
      {"[^", "a", 1, 1},
      {"[a\\", "a", 1, 1},
      {"[b-a]", "a", 0, 0},      // wraps through 255 to 0: all 256 members
      {"[b-a]z", "zz", 0, 0},
      {"a\\", "ab", -1, -1},     // a single "\" at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wild_match(c.pattern, c.text), c.plain) << c.pattern << " / " << c.text;
    EXPECT_EQ(wild_match_ex(c.pattern, c.text), c.ex) << c.pattern << " / " << c.text;
  }
}

int compare_ints(const void* a, const void* b) {
  int x = *static_cast<const int*>(a);
  int y = *static_cast<const int*>(b);
  // Two comparisons instead of x - y, which could overflow for values far apart.
  return (x > y) - (x < y);
}

int calls = 0;
// Counts its calls, so a test can tell whether the sort compared anything at all.
int counting_compare(const void*, const void*) {
  calls++;
  return 0;
}

TEST(GrQsortTest, SmallCountsAreUntouched) {
  int one[1] = {5};
  gr_qsort(one, 1, sizeof(int), counting_compare);
  gr_qsort(one, 0, sizeof(int), counting_compare);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(one[0], 5);
}

TEST(GrQsortTest, RandomArraysComeOutSorted) {
  // A fixed seed gives the same arrays on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int size : {2, 3, 10, 100, 1000}) {
    // A range of 3 fills the larger arrays with duplicates of 0, 1 and 2, while 1000000 leaves few
    // equal values.
    for (int range : {3, 1000000}) {
      std::vector<int> v(static_cast<size_t>(size));
      for (int& x : v) x = static_cast<int>(rng() % static_cast<unsigned>(range));
      std::vector<int> want = v;
      std::sort(want.begin(), want.end());
      gr_qsort(v.data(), size, sizeof(int), compare_ints);
      EXPECT_EQ(v, want) << size << " " << range;
    }
  }
  // Sorted and reversed input: the worst case of a first-element pivot.
  std::vector<int> up(20000), down(20000);
  // up runs from 0 to 19999 and down from 20000 to 1.
  for (int k = 0; k < 20000; ++k) up[static_cast<size_t>(k)] = k, down[static_cast<size_t>(k)] = 20000 - k;
  gr_qsort(up.data(), 20000, sizeof(int), compare_ints);
  gr_qsort(down.data(), 20000, sizeof(int), compare_ints);
  EXPECT_TRUE(std::is_sorted(up.begin(), up.end()));
  EXPECT_TRUE(std::is_sorted(down.begin(), down.end()));
}

TEST(HooksTest, AnswerZero) {
  EXPECT_EQ(gobj_hook_none(1, 2), 0);
  EXPECT_EQ(gobj_hook_zero(1, 2, 3, 4, 5), 0);
  // The void hooks have no result to check; the test only shows that calling them returns.
  gobj_hook_void(1, 2, 3, 4, 5);
  gobj_hook_begin();
  gobj_hook_notify(1, 2, 3);
  gobj_hook_end(1);
  // The handler must answer 0 for each of these messages, even with null pointers for its first
  // two arguments.
  for (int16_t msg : {1, 2, 7, 10, 50}) EXPECT_EQ(secure_handler(nullptr, nullptr, msg, 0), 0u);
}

}  // namespace
