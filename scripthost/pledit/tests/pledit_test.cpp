// Script editing services over compiled scripts: the variable walk, tag
// renaming, the reports and the catalogues.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

#include "graphics/gobjattr.h"
#include "scripthost/pledit/pledit.h"
#include "scripthost/pledit/plvariter.h"
#include "scripthost/plcompile/tests/plfixture.h"
#include "testing/kxtest.h"

namespace {

// Message texts come from the system's own message file.
struct Texts : ::testing::Environment {
  // Googletest runs global environments before the first test, so both variables are in place
  // before any test looks up a message. The last argument 1 makes setenv replace values inherited
  // from the calling shell, which keeps the texts independent of the machine.
  void SetUp() override {
    setenv("KXHOME", KX_SOURCE_DIR "/home", 1);
    setenv("KXPATH", "", 1);
    gro_msg("gro_error");
  }
};
// The initialiser registers the environment before main starts running tests. Googletest takes
// ownership of the object, so nothing here deletes it.
const auto* const kTexts = ::testing::AddGlobalTestEnvironment(new Texts);

// Has something for each scope the walk reports: a public and a private variable, a routine with a
// plain and an array local, and one with a parameter. Level is used but not declared, so a test
// must put it in plt::tags() before compiling. Names, order and line breaks are repeated in the
// expected texts below; change them together.
const char* kScript =
    "Public Counter As Integer\n"
    "Private Label As String\n"
    "Sub Click()\n"
    "  Dim a As Long\n"
    "  Dim b(3) As Double\n"
    "  Level.Value = a\n"
    "End Sub\n"
    "Function Twice(x As Long) As Long\n"
    "  Dim r As Variant\n"
    "  Twice = x * 2\n"
    "End Function\n";

// Fixture for tests that compile a script on the drawing's object and look at what the editing
// services make of it.
struct PlEdit : plt::Drawing {
  // Runs once per test suite, so again for PlEditSubtree, which inherits it. The directory is a
  // function static: both starts get the same path, and it lasts until the process ends rather
  // than until this function returns.
  static void SetUpTestSuite() {
    static kxt::TempDir app;
    ASSERT_EQ(plo_engine_start(app.path().c_str()), 0);
  }
  // A failed compile is reported with the engine's text, but the object is still returned, because
  // ASSERT macros cannot be used in a function with a return value. The caller releases the
  // object.
  PlObject* compiled(const char* code) {
    PlObject* p = script(code);
    EXPECT_EQ(p->compile(plo, 0), 0) << p->last_error.text.c_str();
    return p;
  }
  // Every line a report writes.
  std::string report(const std::function<void(GrTextFile&)>& write) {
    kxt::TempDir dir;
    std::string path = dir.path() + "/r.txt";
    {
      // The inner block ends the writer's life before the file is opened for reading, so the text
      // read back is complete.
      GrTextFile f(path.c_str(), GR_FILE_WRITE);
      f.set_line_options(GR_LINE_ADD_NL);
      write(f);
    }
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// One line per variable: scope number, name, type number, then " param" and " in routine" where
// they apply, as in "2 x 3 param in Twice". The walk restarts through first(), so the iterator may
// stand anywhere when this is called.
std::string vars_of(ScriptVarIterator& it) {
  std::string out;
  uint8_t v[BAS_VAR_RECORD], pr[BAS_PROC_RECORD];
  for (int r = it.first(); r == 0; r = it.next()) {
    it.variable(v);
    out += std::to_string(it.scope()) + " " + pl_var_name(v) + " " + std::to_string(pl_rec_word(v, BAS_VAR_TYPE));
    if (pl_rec_word(v, BAS_VAR_PARAM)) out += " param";
    // procedure() answers 0 only while the walk is among locals, so public and private variables
    // get no routine part. The routine record begins with its name, hence the plain cast.
    if (it.procedure(pr) == 0) out += std::string(" in ") + reinterpret_cast<char*>(pr);
    out += "\n";
  }
  return out;
}

TEST_F(PlEdit, IteratorWalksScopesInOrder) {
  // The tag list must be filled before the compile, since that is where the script's undeclared
  // Level comes from.
  plt::tags() = {{"Level", 0}};
  PlObject* p = compiled(kScript);
  ScriptVarIterator it;
  uint8_t v[BAS_VAR_RECORD], pr[BAS_PROC_RECORD];
  EXPECT_EQ(it.next(), -1);  // not open
  ASSERT_EQ(it.open(p->code), 0);
  EXPECT_EQ(it.variable(v), -1);  // before the first step
  EXPECT_EQ(it.scope(), PL_SCOPE_NONE);
  // The tag precedes the script's own public variable, and the three built-in objects precede the
  // private Label. The array b reads back as 16389, against 3 for the plain Long a.
  EXPECT_EQ(vars_of(it),
            "0 Level 13\n0 Counter 2\n1 drawing 13\n1 this 13\n1 window 13\n1 Label 8\n"
            "2 a 3 in Click\n2 b 16389 in Click\n2 x 3 param in Twice\n2 r 12 in Twice\n");
  EXPECT_EQ(it.variable(v), -1);  // past the end
  EXPECT_EQ(it.procedure(pr), -1);
  // Seeking works from the finished state too, without a reset. The first local of Twice is its
  // parameter x, ahead of the declared r.
  ASSERT_EQ(it.seek_procedure("Twice"), 0);
  it.variable(v);
  EXPECT_STREQ(pl_var_name(v), "x");
  EXPECT_EQ(it.scope(), PL_SCOPE_LOCAL);
  EXPECT_EQ(it.seek_procedure("twice"), -1);  // exact names only
  EXPECT_EQ(it.seek_procedure("Missing"), -1);
  // The two failed seeks before this do not matter: the lookup by name asks the module and not the
  // walk's position.
  EXPECT_EQ(it.find_procedure("Click", pr), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(pr), "Click");
  EXPECT_EQ(it.find_procedure("Missing", pr), -1);
  it.close();
  EXPECT_EQ(it.first(), -1);
  p->release();
}

// Every refusal leaves the script as it was, with its key in the error.
TEST_F(PlEdit, RenameRefusalsLeaveTheScript) {
  plt::tags() = {{"Level", 0}};
  struct Case {
    const char* from;
    const char* to;
    const char* key;
  } cases[] = {
      {"Nope", "Flow", "gro_nopltag"},
      {"Label", "Flow", "gro_elocload"},  // a private variable of the old name
      {"Level", "Twice", "gro_etagloc"},  // a routine of the new name
      {"Level", "a", "gro_etagloc"},      // a local of Click, which uses the tag
      {"Level", "Counter", "gro_etagloc"},
      {"Level", "9x", "gro_erencc"},      // the new text does not compile
  };
  // Each case compiles a fresh object, so a rename that wrongly went through could not influence
  // the next case.
  for (const Case& c : cases) {
    PlObject* p = compiled(kScript);
    // A declared tag that is also a private variable (the engine refuses
    // such a script, so the item joins the list after the compile).
    if (std::strcmp(c.key, "gro_elocload") == 0) p->tags.append(new PlScriptTag("Label"));
    // Text and code size are noted before the attempt; the checks after it compare against them to
    // show that nothing was half changed.
    GrString before = p->text.code;
    uint32_t size = p->code.size();
    EXPECT_EQ(p->rename_tag(c.from, c.to), -1) << c.to;
    std::string want = gro_msg(c.key);
    // Only the part before the first format specifier is compared, because the inserted names
    // differ per case. Without a percent sign find gives npos and substr keeps the whole text.
    want = want.substr(0, want.find('%'));
    EXPECT_EQ(std::string(GrError.text()).substr(0, want.size()), want) << c.to;
    EXPECT_STREQ(p->text.code.c_str(), before.c_str());
    EXPECT_EQ(p->code.size(), size);
    // Level stays at index 0 even in the Label case, as the extra tag was appended behind it.
    EXPECT_STREQ(static_cast<PlScriptTag*>(p->tags.at(0))->name(), "Level");
    EXPECT_EQ(p->compiled, 1);
    p->release();
  }
}

TEST_F(PlEdit, RenameReplacesUsesAndRecompiles) {
  plt::tags() = {{"Level", 0}};
  PlObject* p = compiled(
      "Sub Click()\n  Dim o\n  Set o = Level\n  Level.Value = 2\nEnd Sub\n"
      "Sub Other()\n  Dim Level\n  Level = 3\nEnd Sub\n");
  // Kept only to be compared after the rename, where a different address shows that the code was
  // compiled anew.
  const void* old_block = p->code.block();
  char name[PL_TAG_SUB_TEXT] = {0};
  // Id 2299 addresses the script's tags by position, counted from 1. With one tag, position 0 is
  // refused with -1, position 5 finds nothing and gives 0, and position 1 is Level.
  PlTagSubArg arg{2299, 0, name};
  EXPECT_EQ(p->set_tag_sub(reinterpret_cast<intptr_t>(&arg)), -1);
  arg.position = 5;
  EXPECT_EQ(p->set_tag_sub(reinterpret_cast<intptr_t>(&arg)), 0);
  arg.position = 1;
  std::strcpy(name, "Flow");
  ASSERT_EQ(p->set_tag_sub(reinterpret_cast<intptr_t>(&arg)), 1) << GrError.text();
  // Both uses in Click change, while Other keeps its text: its local variable Level hides the tag
  // there, so those words do not mean the tag.
  EXPECT_STREQ(p->text.code.c_str(),
               "Sub Click()\n  Dim o\n  Set o = Flow\n  Flow.Value = 2\nEnd Sub\n"
               "Sub Other()\n  Dim Level\n  Level = 3\nEnd Sub\n");
  EXPECT_EQ(p->compiled, 1);
  EXPECT_NE(p->code.block(), old_block);
  // The buffer still holds the new name from the call above; emptying it makes sure that the text
  // checked next was written by the getter.
  name[0] = 0;
  ASSERT_EQ(p->get_tag_sub(reinterpret_cast<intptr_t>(&arg)), 1);
  EXPECT_STREQ(name, "Flow");
  ScriptVarIterator it;
  // Walks the recompiled module, so the new name is shown to have reached the code and not just
  // the source text.
  ASSERT_EQ(it.open(p->code), 0);
  EXPECT_NE(vars_of(it).find("0 Flow 13\n"), std::string::npos);
  p->release();
}

TEST_F(PlEdit, TagSubEntriesById) {
  PlObject* p = script("");
  PlTagSub* e = new PlTagSub("OnLevel");
  e->add_trigger_by_name("Level", 2301, 1);
  p->tag_subs.append(e);
  char text[PL_TAG_SUB_TEXT] = {0};
  PlTagSubArg a{2301, 0, text};
  ASSERT_EQ(p->get_tag_sub(reinterpret_cast<intptr_t>(&a)), 1);
  EXPECT_STREQ(text, "Level");
  std::strcpy(text, "Flow");
  // Replaces the name of the trigger whose id is 2301; the id itself stays, so later lookups still
  // find the entry.
  ASSERT_EQ(p->set_tag_sub(reinterpret_cast<intptr_t>(&a)), 1);
  EXPECT_STREQ(e->triggers.count() ? static_cast<PlScriptTag*>(e->triggers.at(0))->name() : "", "Flow");
  EXPECT_EQ(static_cast<PlScriptTag*>(e->triggers.at(0))->trigger_id(), 2301);
  a.id = 2302;
  EXPECT_EQ(p->get_tag_sub(reinterpret_cast<intptr_t>(&a)), 0);
  a.id = 2298;
  EXPECT_EQ(p->set_tag_sub(reinterpret_cast<intptr_t>(&a)), 1);
  a.id = 2000;
  EXPECT_EQ(p->get_tag_sub(reinterpret_cast<intptr_t>(&a)), 0);
  // The same id gave 0 with a buffer and gives -1 without one, so a missing buffer is refused
  // before the id is looked at.
  a.text = nullptr;
  EXPECT_EQ(p->get_tag_sub(reinterpret_cast<intptr_t>(&a)), -1);
  p->release();
}

TEST_F(PlEdit, CompileReportOfACompiledScript) {
  plt::tags() = {{"Level", 0}};
  PlObject* p = compiled(kScript);
  EXPECT_EQ(report([&](GrTextFile& f) { p->write_compile_report(f); }),
            "Script of object Panel\n\n"
            "Variables:\n   Public:\n      Level As RTDBObject\n      Counter As Integer\n"
            "   Private:\n      drawing As DrawingObject\n      this As GraphicObject\n"
            "      window As WindowObject\n      Label As String\n"
            "   Routine Click:\n      a As Long\n      b() As Double\n"
            "   Routine Twice:\n      x As Long (parameter)\n      r As Variant\n\n"
            "Source code:\n"
            "    1   Public Counter As Integer\n    2   Private Label As String\n    3   Sub Click()\n"
            "    4     Dim a As Long\n    5     Dim b(3) As Double\n    6     Level.Value = a\n"
            "    7   End Sub\n    8   Function Twice(x As Long) As Long\n    9     Dim r As Variant\n"
            "   10     Twice = x * 2\n   11   End Function\n");
  // The start-up routine is skipped whatever the case of its name.
  GrString upper = p->routine_prefix();
  // The letters are lower case where the compiled routine's name has capitals, so the skip
  // succeeds only if case is ignored.
  upper += "privatespecialstartupXXXXXXXXXX";
  std::string vars = report([&](GrTextFile& f) { p->code.write_variables(f, upper.c_str()); });
  EXPECT_EQ(vars.find("PRIVATESPECIAL"), std::string::npos);
  // Skipping Click instead brings the start-up routine into the list, which proves that its
  // absence above came from the skip.
  EXPECT_NE(report([&](GrTextFile& f) { p->code.write_variables(f, "Click"); }).find("PRIVATESPECIAL"),
            std::string::npos);
  p->release();
}

TEST_F(PlEdit, CompileReportOfFailingScripts) {
  PlObject* p = script("Sub Click(\nEnd Sub\n");
  ASSERT_EQ(p->compile(plo, 0), -1);
  // Replaces the engine's own error number with a fixed one for the expected text. The line number
  // 1 is left as the compile set it.
  p->last_error.number1 = 7;
  struct Case {
    const char* error;
    const char* lines;
  } cases[] = {
      {"one\r\ntwo\n\rthree\rfour\nfive", "   one\n   two\n   three\n   four\n   five\n"},
      {"", "   \n"},
      {"end\n", "   end\n"},
  };
  for (const Case& c : cases) {
    // The cases try the line splitting: CR LF and LF CR each count as one break, as do a lone CR
    // or LF. An empty text still gives one indented line, and a trailing break adds none.
    p->last_error.text = c.error;
    EXPECT_EQ(report([&](GrTextFile& f) { p->write_compile_report(f); }),
              std::string("Script of object Panel\n\nThe script does not compile.\nError 7 in line 1:\n") +
                  c.lines +
                  "\nVariables:\n   The variables are not known: the script has no compiled code.\n\n"
                  "Source code:\n    1>> Sub Click(\n    2   End Sub\n");
  }
  p->release();
  // A package script has no source text here and no compile is run; the flag is set by hand so
  // that the report takes the path for a compiled script.
  PlObject* pack = new PlObject(&d, plo, "/app/drw", "tank.gp");
  pack->text.set_texts("tank.gp", "#3", "");
  pack->compiled = 1;
  EXPECT_EQ(report([&](GrTextFile& f) { pack->write_compile_report(f); }),
            "Script of object Panel\n\nVariables:\n   The variables of a package are not listed.\n\n"
            "Source code:\n");
  pack->release();
}

// Answers two attribute queries by writing text into the caller's buffer and returns 1; for other
// messages and ids it returns 0. The id text "2301" matches the Level trigger in the catalogue
// test, which is how "Tank level" gets there.
intptr_t child_handler(DrwDrawing*, DrwObject*, int16_t msg, intptr_t arg) {
  if (msg != OBJ_MSG_GET_BY_ID) return 0;
  AttrValue* v = reinterpret_cast<AttrValue*>(arg);
  if (v->id == 1990) std::strcpy(static_cast<char*>(v->value), "2301");
  else if (v->id == 1993) std::strcpy(static_cast<char*>(v->value), "Tank level");
  else return 0;
  return 1;
}

// Adds one child of several animation kinds below panel, with two bars to show that repeats are
// merged, and a child with its own handler below plo.
struct PlEditSubtree : PlEdit {
  void SetUp() override {
    PlEdit::SetUp();
    DrwObject* text = make("TEXT", "#6", "Caption");
    DrwObject* input = make("TINPUT", "#7", "Entry");
    DrwObject* paint = make("PAINT", "#8", "");
    DrwObject* bar = make("BAR", "#9", "");
    DrwObject* bar2 = make("BAR", "#10", "");
    for (DrwObject* o : {text, input, paint, bar, bar2}) {
      gobj_append_child(panel, o);
      // Inserting at the front leaves the newest object first in the list.
      owned.insert(owned.begin(), o);
    }
    DrwObject* named = make("BOX", "#11", "");
    named->handler = child_handler;
    gobj_append_child(plo, named);
    owned.insert(owned.begin(), named);
  }
  void TearDown() override {
    // The link to the child is cut before the base fixture takes the objects down.
    plo->first_child = nullptr;
    PlEdit::TearDown();
  }
};

TEST_F(PlEditSubtree, TableOfContents) {
  plt::tags() = {{"Level", 0}};
  PlObject* p = compiled("Sub tank_g3_Click()\nEnd Sub\nSub tank_g3_OnLevel()\n  Level.Value = 1\nEnd Sub\n");
  const char* routines[] = {"Click", nullptr};
  p->gui_subs.set_names(routines);
  PlTagSub* e = new PlTagSub("OnLevel");
  e->add_trigger_by_name("Level", 2301, 1);
  e->add_trigger_by_name("Flow", 2302, 1);
  p->tag_subs.append(e);
  EXPECT_EQ(report([&](GrTextFile& f) { p->write_toc(f); }),
            "Script of object Panel\nEvent routines:\n   Click (line 1)\n"
            "   OnLevel (line 3) triggered by Level, Flow\n"
            "Animations:\n        Bar graph\n        Fill level\n        Template values\n        Text\n"
            "        Text input\n");
  // Takes away the compiled state, the routines and the children one after another, so that each
  // section has to print its form for nothing found.
  p->compiled = 0;
  p->gui_subs.clear();
  p->tag_subs.clear();
  panel->first_child = nullptr;
  EXPECT_EQ(report([&](GrTextFile& f) { p->write_toc(f); }),
            "Script of object Panel\n   The script does not compile.\nEvent routines:\n   (none)\n"
            "Animations:\n        (none)\n");
  p->release();
}

TEST_F(PlEditSubtree, Catalogues) {
  GuiEventInfo* events = plo_event_catalogue(panel);
  std::set<std::string> seen;
  int n = 0;
  // insert answers false in second for a name already seen, so events shared by several children
  // must appear once.
  for (GuiEventInfo* e = events; e; e = e->link, n++) EXPECT_TRUE(seen.insert(e->name).second) << e->name;
  EXPECT_EQ(n, 14);  // the text input's four and the shapes' ten
  plo_free_event_catalogue(events);

  PlObject* p = script("");
  GrList* members = plo_member_catalogue(*p, "");
  ASSERT_NE(members, nullptr);
  std::vector<std::string> names;
  // The names are copied into strings, so they remain usable after the list is deleted.
  for (GrListNode* m = members->head; m; m = m->next) names.push_back(static_cast<GrString*>(m->item)->c_str());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* want : {"Child(\"name\") or C(\"name\")", "Text", "BackgroundUpdate", "Reset"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  delete members;
  members = plo_member_catalogue(*p, "Lamp");
  ASSERT_NE(members, nullptr);
  EXPECT_EQ(members->count(), 13);
  delete members;
  // An unknown object name gives null, not an empty list, so callers must test the pointer before
  // using it.
  EXPECT_EQ(plo_member_catalogue(*p, "Nothing"), nullptr);

  PlTagSub* e = new PlTagSub("OnLevel");
  e->add_trigger_by_name("Level", 2301, 1);
  e->add_trigger_by_name("Flow", 2302, 1);
  p->tag_subs.append(e);
  p->tag_subs.append(new PlTagSub("Empty"));
  PlTagSubCatalog* cat = plo_tagsub_catalogue(*p);
  ASSERT_NE(cat, nullptr);
  EXPECT_STREQ(cat->name, "Empty");  // the last entry first
  EXPECT_EQ(cat->texts[0], nullptr);
  ASSERT_NE(cat->next, nullptr);
  EXPECT_STREQ(cat->next->name, "OnLevel");
  // The trigger with id 2301 has a child that supplies a description, so that is shown. No child
  // answers for 2302, and the tag name Flow stands in.
  EXPECT_STREQ(cat->next->texts[0], "Tank level");
  EXPECT_STREQ(cat->next->texts[1], "Flow");
  EXPECT_EQ(cat->next->texts[2], nullptr);
  plo_free_tagsub_catalogue(cat);
  p->release();
}

}  // namespace
