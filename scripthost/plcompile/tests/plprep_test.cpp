// Text preparation: reserved words, the prologue, templates, object
// references and the declaration scan.
#include "scripthost/plcompile/plprep.h"

#include <sstream>

#include "graphics/grlist.h"
#include "scripthost/plcompile/tests/plfixture.h"

namespace {

using plt::Drawing;

// Checks the steps that turn a user's script into compilable text: expanding {name} templates,
// replacing backslash object paths, scanning for the tags and objects used, and building the
// prologue that declares and sets them. Templates are expanded from the script's code into its
// compile text, and the later steps work on that. Tests that skip the expansion therefore fill
// compile_text themselves. TestScan stands in for the path scanner, which is plugged in through a
// global factory. This helper splits a text into lines without their newlines.
std::vector<std::string> lines_of(const GrString& text) {
  std::vector<std::string> out;
  std::istringstream in(text.c_str());
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Reserved, WordsIgnoreCase) {
  for (const char* w : {"this", "THIS", "MsgBox", "KX_LEGEND", "vbtrace", "RTDBObject", "abs", "Year"})
    EXPECT_TRUE(pl_is_reserved(w)) << w;
  // Words are matched whole: "ABSX" and "AB" are not reserved although "abs" is.
  for (const char* w : {"GRAY", "Tank1", "", "ABSX", "AB"}) EXPECT_FALSE(pl_is_reserved(w)) << w;
}

TEST(Prologue, LineCounts) {
  for (int n = 0; n < 5; ++n) {
    // A form 0 prologue has 9 fixed lines: Option Explicit, three declarations, the start-up Sub,
    // three Set lines and End Sub. Each tag or object adds a declaration and a Set line, so two
    // tags give 13.
    EXPECT_EQ(pl_prologue_lines(0, n, 0), 9 + 2 * n);
    EXPECT_EQ(pl_prologue_lines(0, 0, n), 9 + 2 * n);
    // Form 1 has no fixed objects: Option Explicit, two lines per name, and Sub with End Sub
    // around the Set lines.
    EXPECT_EQ(pl_prologue_lines(1, n, 1), 1 + 2 * (n + 1) + 2);
  }
  // With nothing to set, the start-up routine is left out too and one line remains.
  EXPECT_EQ(pl_prologue_lines(1, 0, 0), 1);
}

TEST_F(Drawing, PrologueOfTwoTagsAndOneObject) {
  plt::tags() = {{"Level", 0}, {"Grid", 1}};
  PlObject* p = script("Sub Click()\n  Level.Value = Grid.Item(1).Value\n  Lamp.FillColor = RED\nEnd Sub\n");
  // Needed even though the script has no templates, because this call fills the compile text that
  // the scan reads.
  ASSERT_EQ(p->text.expand_templates(plo, p->last_error), 0);
  p->text.scan_declarations(plo, p->tags, p->objects);
  ASSERT_EQ(p->tags.count(), 2);
  ASSERT_EQ(p->objects.count(), 1);
  GrString complete;
  int lines = 0;
  pl_build_prologue(0, p->tags, p->objects, p->routine_prefix().c_str(), p->text.compile_text, &complete,
                    &lines, plo);
  // 9 fixed lines and two for each of Level, Grid and Lamp: 9 + 2 * 3 = 15.
  EXPECT_EQ(lines, 15);
  // The tags come in the scan's order: bucket of the name, newest first.
  const PlScriptTag* first = static_cast<PlScriptTag*>(p->tags.at(0));
  // The order of the two tags depends on the hash of their names, so the expected text is built
  // for whichever comes first.
  bool level_first = std::string(first->name()) == "Level";
  std::vector<std::string> want = {
      "Option Explicit",
      "Private drawing as DrawingObject",
      "Private this as GraphicObject",
      "Private window as WindowObject",
      level_first ? "Public Level as RTDBObject" : "Public Grid as RTDBObjectArray",
      level_first ? "Public Grid as RTDBObjectArray" : "Public Level as RTDBObject",
      "Private Lamp as GraphicObject",
      "Sub tank_g3_PRIVATESPECIALSTARTUPxxxxxxxxxx",
      "   Set drawing = QuenzaInitGrDrawingXXXXXXXXXXXXXXXXXXXXXXXX",
      "   Set this = drawing.c(\"Panel\")",
      "   Set window = QuenzaInitGrWindowXXXXXXXXXXXXXXXXXXXXXXXXXXX",
      level_first ? "   Set Level = QuenzaInitializeRTDBObjectVariableXXXXXXXXX"
                  : "   Set Grid = QuenzaInitializeRTDBObjectArrayVariableXXXXXXXXX",
      level_first ? "   Set Grid = QuenzaInitializeRTDBObjectArrayVariableXXXXXXXXX"
                  : "   Set Level = QuenzaInitializeRTDBObjectVariableXXXXXXXXX",
      "   Set Lamp = drawing.c(\"Panel\").c(\"Lamp\")",
      "End Sub",
      "Sub Click()"};
  std::vector<std::string> got = lines_of(complete);
  // Compares the 15 prologue lines and the first user line. A result that is too short is padded
  // with empty lines and fails the comparison.
  got.resize(want.size());
  EXPECT_EQ(got, want);
  p->release();
}

TEST_F(Drawing, DeclarationsFollowTheBucketsNotTheSource) {
  // Two tags and two objects in different buckets, named in either order.
  plt::tags() = {{"Level", 0}, {"Flow", 0}};
  // Gives the prologue for one piece of code. The result is a std::string of its own, so it stays
  // valid after the script object is released.
  auto prologue = [&](const char* code) {
    PlObject* p = script(code);
    p->text.compile_text = p->text.code;
    p->text.scan_declarations(plo, p->tags, p->objects);
    GrString out;
    pl_build_prologue(0, p->tags, p->objects, "x_", GrString(), &out, nullptr, plo);
    p->release();
    return std::string(out.c_str());
  };
  // Names in one bucket would come newest first and so follow the source order after all; the
  // comparison below holds only if the two tags fall into different buckets.
  ASSERT_NE(gr_hash_bytes("Level", 5) % 50, gr_hash_bytes("Flow", 4) % 50);
  std::string a = prologue("Level = Flow + Lamp.Width + Pump.Width");
  EXPECT_EQ(a, prologue("Pump.x = Lamp.y: Flow = Level"));
  EXPECT_NE(a.find("Public Flow"), std::string::npos);
  EXPECT_NE(a.find("Private Pump"), std::string::npos);
}

TEST_F(Drawing, NamesThatAreNotDeclared) {
  plt::tags() = {{"Lamp", 0}, {"this", 0}};
  // Each name is kept out for its own reason: "this" is reserved, Nobody is neither tag nor
  // object, and the rest stand in a path, after a dot, in a string or in a comment. Lamp on its
  // own is the one name left.
  PlObject* p = script("this.Width = Lamp + Nobody + \\Panel\\Lamp + .Pump + \"Pump\" ' Pump");
  p->text.compile_text = p->text.code;
  p->text.scan_declarations(plo, p->tags, p->objects);
  ASSERT_EQ(p->tags.count(), 1);  // a tag and a child: declared as a tag
  EXPECT_STREQ(static_cast<PlScriptTag*>(p->tags.at(0))->name(), "Lamp");
  EXPECT_EQ(p->objects.count(), 0);
  GrString out;
  int lines = 0;
  pl_build_prologue(1, p->tags, p->objects, "x_", GrString(), &out, &lines, plo);
  // One tag in form 1 gives 1 + 2 + 2 = 5 lines.
  EXPECT_EQ(lines, pl_prologue_lines(1, 1, 0));
  p->tags.clear();
  pl_build_prologue(1, p->tags, p->objects, "x_", GrString(), &out, &lines, plo);
  EXPECT_STREQ(out.c_str(), "Option Explicit\n");
  EXPECT_EQ(lines, 1);
  // The fixture's lookup reports failure for "Broken". That raises an error, unlike an unknown
  // name, which is just not declared.
  p->text.compile_text = "x = Broken";
  EXPECT_EQ(grtest::raised([&] { p->text.scan_declarations(plo, p->tags, p->objects); }),
            "-1:gro_edetrtdbobj");
  p->release();
}

TEST_F(Drawing, Templates) {
  // The name of 31 characters is the longest one the cases resolve; the case with 32 must fail and
  // not be cut down to this one.
  plt::vars() = {{"tank", "T101"}, {"max", "95"}, {"empty", ""}, {std::string(31, 'n'), "ok"}};
  struct Case {
    const char* code;
    int result;
    const char* compiled;  // or the error line and the unresolved template
    int line;
    const char* templ;
  } cases[] = {
      {"x = {tank}.Value + {max}\ny = {tank}", 0, "x = T101.Value + 95\ny = T101", 0, ""},
      {"x = 1", 0, "x = 1", 0, ""},
      {"' {nope}\nx = {tank} + {t a n k}", 0, "' {nope}\nx = T101 + {t a n k}", 0, ""},  // "{tank}" only
      {"x = 1\ny = {nope}\nz = {nope}", -1, nullptr, 2, "{nope}"},
      {"x = {empty}", -1, nullptr, 1, "{empty}"},
      {"x = 1 + {tank", 0, "x = 1 + {tank", 0, ""},  // unterminated: no template
      {"x = {nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn}", 0, "x = ok", 0, ""},
      {"\n\nx = {nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn}", -1, nullptr, 3,
       "{nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn}"},  // 32 characters
  };
  for (const Case& c : cases) {
    PlObject* p = script(c.code);
    TextRecord err;
    // A marker text: success must replace it, and a failed expansion must leave it as it was.
    p->text.compile_text = "before";
    EXPECT_EQ(p->text.expand_templates(plo, err), c.result) << c.code;
    if (c.result == 0) {
      EXPECT_STREQ(p->text.compile_text.c_str(), c.compiled) << c.code;
    } else {
      EXPECT_EQ(err.number1, -2) << c.code;
      EXPECT_EQ(err.number2, c.line) << c.code;
      EXPECT_EQ(std::string(err.text.c_str()), std::string("gro_erestplt [") + c.templ + "]");
      EXPECT_STREQ(p->text.compile_text.c_str(), "before");
    }
    p->release();
  }
  // Without a template object every template is unresolved.
  gobj_unlink(&panel->first_child, tvo);
  panel->child_count = 0;
  PlObject* p = script("x = {tank}");
  TextRecord err;
  EXPECT_EQ(p->text.expand_templates(plo, err), -1);
  p->release();
}

// A scanner of backslash paths for the tests: "\Name" resolves to a member
// of Panel; "\?" is malformed; an unknown name is unresolved.
class TestScan : public PlObjRefScan {
 public:
  TestScan(DrwObject* current, const char* text) : current_(current), text_(GrString::from_cstr(text)) {}
  // Stops on the next backslash and returns its line, counted from 1, or 0 at the end of the text.
  // The position stays on the backslash, so it is replace() that moves the scan on.
  int next() override {
    for (; pos_ < text_.length(); ++pos_) {
      if (text_[pos_] == '\n') line_++;
      if (text_[pos_] == '\\') return line_;
    }
    return 0;
  }
  // Sets end_ just past the name. The result tells only whether the path is well formed: an
  // unknown name also gives 1, with found_ left null for replace() to report.
  int resolve() override {
    end_ = pos_ + 1;
    if (end_ >= text_.length() || !isalpha(static_cast<unsigned char>(text_[end_]))) return 0;
    while (end_ < text_.length() && isalnum(static_cast<unsigned char>(text_[end_]))) end_++;
    GrString name = text_.mid(pos_ + 1, end_ - pos_ - 1);
    found_ = gobj_find_child(current_, name.c_str());
    return 1;
  }
  int replace() override {
    if (!found_) return 0;
    GrString with = pl_object_ref_text(found_);
    text_ = text_.left(pos_) + with + text_.mid(end_, text_.length() - end_);
    // Continues after the inserted text, so that it is not scanned again. In "a = \\Lamp.Width"
    // the path at 4 to 8 becomes 28 characters, and the scan goes on at 32.
    pos_ += with.length();
    return 1;
  }
  const GrString& text() const override { return text_; }

 private:
  DrwObject* current_;
  GrString text_;
  int pos_ = 0, end_ = 0, line_ = 1;
  DrwObject* found_ = nullptr;
};

// The scanner is allocated here and handed to the caller.
PlObjRefScan* make_scan(DrwDrawing*, DrwObject* current, const char* text) {
  return new TestScan(current, text);
}

TEST_F(Drawing, ObjectReferences) {
  PlObject* p = script("x = 1");
  TextRecord err;
  p->text.compile_text = "a = \\Lamp.Width + \\Pump.Width";
  // Without a factory the step succeeds and does nothing, so paths stay in the text.
  EXPECT_EQ(p->text.resolve_object_refs(&d, plo, err), 0);  // no scanner: unchanged
  EXPECT_STREQ(p->text.compile_text.c_str(), "a = \\Lamp.Width + \\Pump.Width");
  pl_set_objref_factory(make_scan);
  EXPECT_EQ(p->text.resolve_object_refs(&d, plo, err), 0);
  EXPECT_STREQ(p->text.compile_text.c_str(),
               "a = drawing.c(\"Panel\").c(\"Lamp\").Width + drawing.c(\"Panel\").c(\"Pump\").Width");
  p->text.compile_text = "\n\nb = \\Nobody";
  EXPECT_EQ(p->text.resolve_object_refs(&d, plo, err), -1);
  EXPECT_EQ(err.number1, -1);
  EXPECT_EQ(err.number2, 3);
  EXPECT_STREQ(err.text.c_str(), "gro_HGONresolve [#3]");
  p->text.compile_text = "";
  p->text.code = "c = \\?";  // the code text when there is no compile text
  EXPECT_EQ(p->text.resolve_object_refs(&d, plo, err), -1);
  EXPECT_EQ(err.number2, 1);
  // A malformed path has a message of its own, distinct from that for an unknown object.
  EXPECT_STREQ(err.text.c_str(), "gro_HGONformat [#3]");
  // The factory is global; left in place, it would serve the tests that run after this one.
  pl_set_objref_factory(nullptr);
  p->release();
}

TEST_F(Drawing, ReferenceTexts) {
  // No object gives an empty text and no error. Otherwise the path runs from the top-level object
  // down, one .c() call per level.
  EXPECT_STREQ(pl_object_ref_text(nullptr).c_str(), "");
  EXPECT_STREQ(pl_object_ref_text(panel).c_str(), "drawing.c(\"Panel\")");
  EXPECT_STREQ(pl_object_ref_text(pump).c_str(), "drawing.c(\"Panel\").c(\"Pump\")");
}

}  // namespace
