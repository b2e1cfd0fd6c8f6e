// Routine names, retargeting, the uses of a name in code and the scanner.
#include "scripthost/pltext/plnames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripthost/pltext/pltext.h"

namespace {

// The cases fix the rules: a final ".g" is dropped, "#" followed by digits or nothing becomes "g",
// and other characters that are no ASCII letters or digits become "_". "#1a" is no plain number,
// so its "#" turns into "_". A null routine leaves the name ending in "_".
TEST(Names, QualifiedNames) {
  struct Case {
    const char* drawing;
    const char* object;
    const char* routine;
    const char* name;
  } cases[] = {
      {"tank1.g", "#12", "Click", "tank1_g12_Click"},
      {"my-plant", "PLO 1", nullptr, "my_plant_PLO_1_"},
      {"a.b.g", "o", nullptr, "a_b_o_"},
      {"d", "#", "x", "d_g_x"},
      {"d", "#1a", nullptr, "d__1a_"},
      {"\xe9t\xe9.g", "o", nullptr, "_t__o_"},  // bytes above 127 are no letters
  };
  for (const Case& c : cases)
    EXPECT_STREQ(pl_qualified_name(c.drawing, c.object, c.routine).c_str(), c.name) << c.name;
}

// The old prefix tank1_g12_ is found in any case and replaced by pump_PLO_2_ as spelled, even in
// comments and strings, which find_name_refs skips.
TEST(Names, RetargetReachesEveryCaseCommentsAndStrings) {
  PlScriptText t;
  t.set_texts("tank1.g", "#12",
              "Sub tank1_g12_Click()\n' calls TANK1_G12_Start\nx = \"tank1_g12_\"\nEnd Sub\n");
  t.retarget("pump.g", "PLO 2");
  EXPECT_STREQ(t.code.c_str(),
               "Sub pump_PLO_2_Click()\n' calls pump_PLO_2_Start\nx = \"pump_PLO_2_\"\nEnd Sub\n");
  EXPECT_STREQ(t.drawing_name.c_str(), "pump.g");
  EXPECT_STREQ(t.object_name.c_str(), "PLO 2");
}

// Returns the positions found. With keep set, the caller gets the list and must delete it; it
// stays usable although the text record ends with this function.
std::vector<int> uses(const char* code, const char* name, PlNameRefs** keep = nullptr) {
  PlScriptText t;
  t.code = code;
  PlNameRefs* refs = nullptr;
  EXPECT_EQ(t.find_name_refs(name, &refs), 0);
  std::vector<int> out;
  for (GrListNode* n = refs->head; n; n = n->next) out.push_back(static_cast<PlNamePos*>(n->item)->position);
  if (keep)
    *keep = refs;
  else
    delete refs;
  return out;
}

TEST(Names, UsesOfAName) {
  EXPECT_EQ(uses("Tank1 = Tank1.Value + 1", "Tank1"), (std::vector<int>{0, 8}));
  // Nothing matches: case counts, and a "." or "\" in front or a "\" behind makes a different
  // identifier. A "." behind does not, as the line above shows.
  EXPECT_EQ(uses("Tank10 = tank1 + .Tank1 + a\\Tank1 + Tank1\\b", "Tank1"), (std::vector<int>{}));
  // The string and both comments are passed over, yet positions still count from the start of the
  // whole text, hence 36.
  EXPECT_EQ(uses("x = \"Tank1\" ' Tank1\n/* Tank1 */ y = Tank1", "Tank1"), (std::vector<int>{36}));
  EXPECT_EQ(uses("REM Tank1\nTank1", "Tank1"), (std::vector<int>{10}));
  EXPECT_EQ(uses("x=Tank1", "Tank1"), (std::vector<int>{2}));
  PlScriptText t;
  EXPECT_EQ(t.find_name_refs("x", nullptr), -1);
}

TEST(Names, ReplacingUses) {
  PlScriptText t;
  t.code = "Pump1 = Pump1.Value + Pump10";
  PlNameRefs* refs = nullptr;
  ASSERT_EQ(t.find_name_refs("Pump1", &refs), 0);
  ASSERT_EQ(refs->count(), 2);
  int before = t.code.length();
  EXPECT_EQ(t.replace_name_refs("Blower1", *refs), 0);
  // Two uses, each growing from 5 to 7 characters, add 4. The second use moves by 2 once the first
  // is replaced, and Pump10 is a different name.
  EXPECT_EQ(t.code.length(), before + 4);
  EXPECT_STREQ(t.code.c_str(), "Blower1 = Blower1.Value + Pump10");
  // A list that does not fit the text is refused and changes nothing.
  t.code = "Pump";
  // Two uses of a five-letter name cannot lie in four characters.
  EXPECT_EQ(t.replace_name_refs("X", *refs), -1);
  EXPECT_STREQ(t.code.c_str(), "Pump");
  delete refs;
}

TEST(Names, RangesOfUses) {
  PlNameRefs* refs = nullptr;
  uses("a a a a", "a", &refs);
  ASSERT_EQ(refs->count(), 4);
  // The uses stand at 0, 2, 4 and 6. Both ends of a range belong to it, so 1 to 2 finds the use at
  // 2, and removing 2 to 4 leaves 0 and 6.
  EXPECT_TRUE(refs->any_in_range(1, 2));
  EXPECT_FALSE(refs->any_in_range(7, 9));
  refs->remove_in_range(2, 4);
  EXPECT_EQ(refs->count(), 2);
  EXPECT_FALSE(refs->any_in_range(1, 5));
  GrObject* copy = refs->clone();
  EXPECT_EQ(static_cast<PlNameRefs*>(copy)->count(), 2);
  EXPECT_STREQ(static_cast<PlNameRefs*>(copy)->name.c_str(), "a");
  delete copy;
  delete refs;
}

// The position is that of the suffix character. A subscript may stand between it and As, but As
// must be a whole word in any case with something behind it: "Ascii" and a final "As" give 0.
TEST(Names, SuffixBeforeAs) {
  struct Case {
    const char* text;
    int position;
    int result;
  } cases[] = {
      {"s$ As String", 1, 1}, {"a$(10) AS String", 1, 1}, {"a$, b", 1, 0}, {"x$ Ascii", 1, 0},
      {"x$ As", 1, 0},        {"x As String", 1, 0},      {"x$", 2, 0},    {"n%  \tas\tInteger", 1, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(pl_suffix_before_as(c.text, c.position), c.result) << c.text;
}

TEST(Names, ReplaceAll) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    // With nocase set, "ab" is found at 1 and 5 in "xAbx ab"; without it, only at 5. An empty
    // search text changes nothing.
    int nocase;
    const char* out;
  } cases[] = {
      {"aaa", "aa", "b", 0, "ba"},    {"xAbx ab", "ab", "", 1, "xx "}, {"xAbx ab", "ab", "AB", 0, "xAbx AB"},
      {"none", "zz", "y", 1, "none"}, {"", "a", "b", 0, ""},           {"ab", "", "x", 0, "ab"},
  };
  for (const Case& c : cases) {
    GrString t = GrString::from_cstr(c.text);
    pl_replace_all(t, c.from, c.to, c.nocase);
    EXPECT_STREQ(t.c_str(), c.out) << c.text << " " << c.from;
  }
}

TEST(Names, IdentifierClasses) {
  EXPECT_TRUE(pl_is_ident_char('a', 1) && pl_is_ident_char('.', 1) && pl_is_ident_char('\\', 1));
  EXPECT_FALSE(pl_is_ident_char('_', 1) || pl_is_ident_char('1', 1) || pl_is_ident_char('!', 1));
  EXPECT_TRUE(pl_is_ident_char('_', 0) && pl_is_ident_char('7', 0) && pl_is_ident_char('!', 0));
  // "$" is outside the class, so a type suffix ends the identifier before it.
  EXPECT_FALSE(pl_is_ident_char(0xE9, 1) || pl_is_ident_char(0xE9, 0) || pl_is_ident_char('$', 0));
}

}  // namespace
