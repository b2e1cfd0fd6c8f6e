// The compile through the engine: prologue and user lines, errors mapped
// to the user's source, failures that empty the declarations.
#include "scripthost/plcompile/plobject.h"
#include "scripthost/plcompile/plprep.h"
#include "scripthost/plcompile/tests/plfixture.h"
#include "testing/kxtest.h"

namespace {

// Compiles small scripts through the engine and checks what is left in the script object: code,
// prologue length and declarations after success, or an error record with a line of the user's
// source and empty declarations after failure. The suite starts the engine once for its tests, and
// the directory is static so that it outlives the start-up function.
struct Compile : plt::Drawing {
  static void SetUpTestSuite() {
    static kxt::TempDir app;
    ASSERT_EQ(plo_engine_start(app.path().c_str()), 0);
  }
};

TEST_F(Compile, GoodScriptKeepsCodeAndPrologue) {
  plt::tags() = {{"Level", 0}};
  PlObject* p = script("Sub Click()\n  Level.Value = Lamp.Width\nEnd Sub\n");
  ASSERT_EQ(p->compile(plo, 0), 0) << p->last_error.text.c_str();
  EXPECT_EQ(p->compiled, 1);
  EXPECT_EQ(p->code.version(), PL_CODE_VERSION);
  // One tag and one object are declared, so n is 2 and the prologue has 9 + 2 * 2 = 13 lines.
  EXPECT_EQ(p->code.prologue_lines(), pl_prologue_lines(0, 1, 1));
  EXPECT_GT(p->code.size(), 0u);
  EXPECT_EQ(p->tags.count(), 1);
  EXPECT_EQ(p->objects.count(), 1);
  p->release();
}

TEST_F(Compile, ErrorLinesCountInTheUserSource) {
  plt::tags() = {{"Level", 0}, {"Flow", 0}};
  struct Case {
    const char* code;
    int line;
  } cases[] = {
      {"Sub Click(\nEnd Sub\n", 1},
      {"Sub Click()\n  Level.Value = 1\n  x = = 2\nEnd Sub\n", 3},
      {"Sub A()\n  Level.Value = Flow.Value\nEnd Sub\nSub B(\n", 4},
  };
  for (const Case& c : cases) {
    PlObject* p = script(c.code);
    EXPECT_EQ(p->compile(plo, 0), -1) << c.code;
    EXPECT_EQ(p->last_error.number2, c.line) << c.code;
    EXPECT_NE(p->last_error.number1, 0);
    EXPECT_EQ(p->compiled, 0);
    EXPECT_EQ(p->code.block(), nullptr);
    EXPECT_EQ(p->tags.count(), 0);
    EXPECT_EQ(p->objects.count(), 0);
    p->release();
  }
  // An error inside the prologue: a declared object name that the engine
  // refuses as a variable name gives a line of 0 or below.
  std::strncpy(lamp->name, "A!b", GR_NAME_LEN);
  PlObject* p = script("x = A!b.Width\n");
  EXPECT_EQ(p->compile(plo, 0), -1);
  EXPECT_LE(p->last_error.number2, 0);
  p->release();
}

TEST_F(Compile, EmptySourcesAndLibraryErrors) {
  PlObject* p = script("");
  EXPECT_EQ(p->compile(plo, 0), 0) << p->last_error.text.c_str();  // the prologue alone
  TextRecord err;
  // Starts as a non-null value so that the later check proves a refused compile clears it.
  void* block = reinterpret_cast<void*>(1);
  EXPECT_EQ(plo_compile_text(nullptr, &block, err), -1);
  EXPECT_EQ(err.number1, -1);
  EXPECT_STREQ(err.text.c_str(), "gro_badsrc_empty");
  EXPECT_EQ(block, nullptr);
  // Text of white space alone is refused like a null source, with the same message but number 18
  // instead of -1.
  EXPECT_EQ(plo_compile_text("  \n\t\n", &block, err), -1);
  EXPECT_EQ(err.number1, 18);
  EXPECT_STREQ(err.text.c_str(), "gro_badsrc_empty");
  // A failing tag lookup lands in the last-error record.
  p->text.code = "x = Broken";
  EXPECT_EQ(p->compile(plo, 0), -1);
  EXPECT_STREQ(p->last_error.text.c_str(), "gro_edetrtdbobj");
  EXPECT_EQ(p->compiled, 0);
  // Kept declarations are not scanned again.
  p->text.code = "Sub Click()\nEnd Sub";
  ASSERT_EQ(p->compile(plo, 0), 0);
  // The source never mentions this tag, so it can only reach the prologue if the second argument
  // of 1 keeps the lists as they are: 9 + 2 * 1 = 11 lines, where a new scan would give 9.
  p->tags.append(new PlScriptTag("Kept"));
  ASSERT_EQ(p->compile(plo, 1), 0) << p->last_error.text.c_str();
  EXPECT_EQ(p->code.prologue_lines(), pl_prologue_lines(0, 1, 0));
  p->release();
}

TEST_F(Compile, LibraryScriptsHaveNoDrawingVariables) {
  PlObject* p = new PlObject(&d, plo, "/app/drw", "lib.pls");
  p->text.set_texts("lib.pls", "#3", "Sub Helper()\nEnd Sub\n");
  ASSERT_EQ(p->compile(plo, 0), 0) << p->last_error.text.c_str();
  // A library script without tags or objects gets no startup routine either, so Option Explicit is
  // the whole prologue.
  EXPECT_EQ(p->code.prologue_lines(), 1);
  p->release();
}

TEST_F(Compile, NamesAndCopies) {
  PlObject* p = script("Sub Click()\nEnd Sub\n");
  EXPECT_STREQ(p->routine_prefix().c_str(), "tank_g3_");
  EXPECT_STREQ(p->object_name().c_str(), "#3");
  // The saved name differs from the current one, so the check below shows that object_name()
  // switches to it while unloading is set.
  p->saved_object_name = "#9";
  p->unloading = 1;
  EXPECT_STREQ(p->object_name().c_str(), "#9");
  p->unloading = 0;
  PlObject* q = new PlObject(&d, plo, "/App/DRW", "Tank.G");
  EXPECT_STREQ(q->drawing_path(1).c_str(), "/app/drw");
  EXPECT_STREQ(q->drawing_path().c_str(), "/App/DRW");
  EXPECT_TRUE(p->text_contains("Click"));
  EXPECT_FALSE(p->text_contains("Missing"));
  ASSERT_EQ(p->compile(plo, 0), 0);
  p->add_ref();
  // release() answers 1 when the last reference goes and 0 while others remain; here the count
  // falls from 2 to 1.
  EXPECT_EQ(p->release(), 0);
  // A second reference and a set loaded flag let the checks after the copy tell that the target's
  // count is kept while loaded ends up 0.
  q->add_ref();
  q->loaded = 1;
  q->copy_from(*p);
  EXPECT_EQ(q->ref_count(), 2);  // kept
  EXPECT_EQ(q->loaded, 0);
  EXPECT_STREQ(q->drawing_name().c_str(), "tank.g");
  EXPECT_EQ(q->code.size(), p->code.size());
  // The clone has a count of its own, starting at 1, and so needs its own release.
  GrObject* c = p->clone();
  PlObject* k = static_cast<PlObject*>(c);
  EXPECT_EQ(k->ref_count(), 1);
  EXPECT_EQ(k->owner(), plo);
  EXPECT_STREQ(k->text.code.c_str(), "Sub Click()\nEnd Sub\n");
  EXPECT_EQ(k->code.prologue_lines(), p->code.prologue_lines());
  EXPECT_EQ(k->release(), 1);
  EXPECT_EQ(q->release(), 0);
  EXPECT_EQ(q->release(), 1);
  EXPECT_EQ(p->release(), 1);
}

}  // namespace
