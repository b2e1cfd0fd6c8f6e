// Object references in script texts: the scan (strings, comments, rem,
// single dots), resolution through the object tree and the rewrite.
#include <gtest/gtest.h>

#include <string>

#include "graphics/drwbuild/drwbuild.h"
#include "graphics/grerror.h"
#include "graphics/objref.h"
#include "graphics/testsupport/grtest.h"

namespace {

// Runs the reference scan on short script texts against one small tree and compares the rewritten
// text, the positions and the objects found. SetUp builds ROOT, A with Panel holding Lamp, and a
// top-level Other; each case then takes an ObjRef through next, resolve and replace, in that order
// for every reference. The rewrite helper packs that loop into one string, so a table row can
// state both the new text and the failures.
class ObjRefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grt_set_program_mode(1);
    d = dbuild_new(100, 100, 1, "refs");
    a = dbuild_composite(d, "A");
    panel = dbuild_composite(d, "Panel");
    lamp = dbuild_box(d, "Lamp", GrRect{0, 0, 5, 5});
    gobj_add_member(panel, lamp);
    gobj_add_member(a, panel);
    dbuild_top(d, a);
    dbuild_top(d, dbuild_box(d, "Other", GrRect{0, 0, 5, 5}));
  }
  void TearDown() override { dbuild_free(d); }
  // Every reference rewritten; "!L" marks a malformed one on line L, "?L"
  // an unresolved one.
  std::string rewrite(const char* src, DrwObject* current) {
    ObjRef r(d, current, src);
    std::string marks;
    for (int line; (line = r.next()) != 0;) {
      // A reference that resolve refuses is never passed to replace; its text stays as it was and
      // the scan goes on behind it.
      if (!r.resolve()) marks += "!" + std::to_string(line);
      else if (!r.replace()) marks += "?" + std::to_string(line);
    }
    // The text pointer may be null, and a std::string must not be built from null.
    return std::string(r.text().c_str() ? r.text().c_str() : "") + marks;
  }
  DrwDrawing* d = nullptr;
  DrwObject* a = nullptr;
  DrwObject* panel = nullptr;
  DrwObject* lamp = nullptr;
};

TEST_F(ObjRefTest, RelativePathOnLineThreeIsRewrittenAndTheScanGoesOn) {
  ObjRef r(d, a, "x = 1\ny = 2\nPanel\\Lamp.value = 3 ' Lamp\\x\nOther\n");
  EXPECT_EQ(r.next(), 3);
  // Positions count from 0 over the whole text: two lines of six characters, newlines included,
  // put Panel at 12, and its ten characters end at 21.
  EXPECT_EQ(r.start(), 12);
  EXPECT_EQ(r.resolve(), 1);
  EXPECT_EQ(r.result(), lamp);
  EXPECT_EQ(r.last_index(), 21);
  EXPECT_EQ(r.replace(), 1);
  EXPECT_STREQ(r.text().c_str(), "x = 1\ny = 2\ndrawing.c(\"A\").c(\"Panel\").c(\"Lamp\").value = 3 ' Lamp\\x\nOther\n");
  EXPECT_EQ(r.next(), 0);
}

TEST_F(ObjRefTest, NothingIsFoundOutsidePlainCode) {
  const char* const quiet[] = {
      "s = \"Panel\\Lamp ..\\A\"",   "x ' Panel\\Lamp",  "x rem Panel\\Lamp", "x REM\t..\\Other",
      "/* Panel\\Lamp\n ..\\A */ y", "drawing.c",        "a.b.c",
  };
  for (const char* src : quiet) EXPECT_EQ(rewrite(src, a), src) << src;
  // rem at the very start is no comment; a string ends at the line's end.
  EXPECT_EQ(rewrite("rem Panel\\Lamp", a), "rem drawing.c(\"A\").c(\"Panel\").c(\"Lamp\")");
  EXPECT_EQ(rewrite("\"open\n\\Other", a), "\"open\ndrawing.c(\"Other\")");
  EXPECT_EQ(rewrite("/* x */\\Other", a), "/* x */drawing.c(\"Other\")");
}

TEST_F(ObjRefTest, ResolveCases) {
  struct Case {
    const char* src;
    int current;  // 0 A, 1 Lamp, 2 the ROOT
    const char* expect;
  } cases[] = {
      {"\\A\\Panel", 0, "drawing.c(\"A\").c(\"Panel\")"},
      {"..\\Other", 0, "drawing.c(\"Other\")"},
      {"..\\..\\Panel", 1, "drawing.c(\"A\").c(\"Panel\")"},
      {"..\\x", 0, "..\\x?1"},           // no such name
      {"a = ..\n", 0, "a = ..\n?1"},      // ROOT itself: unresolved
      {"..\\..", 2, "..\\..?1"},         // from ROOT: null
      {"\\9x", 0, "\\9x!1"},             // digit in a name step
      {"Panel\\.x", 0, "Panel\\.x!1"},   // single dot
  };
  // The index is the current field of a case; d->first is the ROOT, so from there two dots lead to
  // no object.
  DrwObject* currents[] = {a, lamp, d->first};
  for (const Case& c : cases) EXPECT_EQ(rewrite(c.src, currents[c.current]), c.expect) << c.src;
  ObjRef r(d, a, "\\1");
  ASSERT_EQ(r.next(), 1);
  EXPECT_EQ(r.resolve(), 0);
  EXPECT_EQ(gr_error_object()->code(), -1);
  EXPECT_EQ(r.result(), nullptr);
}

TEST_F(ObjRefTest, ReferenceStartsAtMostFifteenCharactersBack) {
  ObjRef r(d, a, "x_Abcdefghijklmnopqrstuv\\y");
  ASSERT_EQ(r.next(), 1);
  // The backslash is at 24, so the start is 9, inside the long name and not at its first letter.
  EXPECT_EQ(r.start(), 24 - 15);
  ObjRef digits(d, a, " 12_Panel\\Lamp");
  ASSERT_EQ(digits.next(), 1);
  // The blank, both digits and the underscore take positions 0 to 3 and are left out of the name.
  EXPECT_EQ(digits.start(), 4);
}

TEST_F(ObjRefTest, FormatAndSingleArguments) {
  EXPECT_STREQ(ObjRef::format(lamp).c_str(), "drawing.c(\"A\").c(\"Panel\").c(\"Lamp\")");
  EXPECT_EQ(ObjRef::format(nullptr).length(), 0);
  EXPECT_EQ(objref_argument(d, a, nullptr), a);
  EXPECT_EQ(objref_argument(d, a, "Panel"), panel);
  EXPECT_EQ(objref_argument(d, a, "Panel\\Lamp"), lamp);
  // The whole argument has to be one reference: text behind it or a blank before it gives null.
  EXPECT_EQ(objref_argument(d, a, "Panel\\Lamp x"), nullptr);
  EXPECT_EQ(objref_argument(d, a, " Panel\\Lamp"), nullptr);
  // The top-level list runs ROOT, A, Other, so two steps from the first object reach Other.
  EXPECT_EQ(objref_argument(d, lamp, "\\Other"), d->first->next->next);
}

}  // namespace
