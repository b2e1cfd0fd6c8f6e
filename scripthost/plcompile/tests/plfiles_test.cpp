// Script files beside a drawing (code and source streams) by program mode,
// and a whole script exported and imported as text.
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "common/msg/msg.h"
#include "graphics/grglobals.h"
#include "scripthost/plcompile/plobject.h"
#include "scripthost/plcompile/tests/plfixture.h"
#include "testing/kxtest.h"

namespace {

// Checks how compiled scripts are written to and read back from the code and source files under
// program modes 0, 1 and 3, and how a script moves between drawings as text. The Files fixture
// adds a temporary application directory and a message collector to the small drawing; its
// compiled(), save() and load() helpers carry a script from text to files and into a fresh object.
// The program mode is global state that decides which files a save or load touches. Because
// compiled() leaves it at 1, a test that needs another mode sets it after compiling.
std::vector<std::string> g_shown;
// Title and text are joined into one entry, so a test can match both with a single prefix such as
// "gro_warning: gro_impcomperr".
void capture(const char* text, const char* title) { g_shown.push_back(std::string(title) + ": " + text); }

struct Files : plt::Drawing {
  kxt::TempDir app;
  // The engine starts once for the suite. Its directory is static so that it outlives this
  // function, while the app directory is made anew for each test.
  static void SetUpTestSuite() {
    static kxt::TempDir start;
    ASSERT_EQ(plo_engine_start(start.path().c_str()), 0);
  }
  void SetUp() override {
    // The base set-up has to run first: it clears the tag table, so a "Level" entered before it
    // would be lost.
    plt::Drawing::SetUp();
    drw_app_dir() = app.path().c_str();
    mkdir(app.file("dom").c_str(), 0755);
    mkdir(app.file("dom/drw").c_str(), 0755);
    plt::tags() = {{"Level", 0}};
    g_shown.clear();
    pl_set_message_output(capture);
  }
  void TearDown() override {
    pl_set_message_output(nullptr);
    // Tests end in different modes. Mode 1, in which the base class made its objects, is put back
    // before that class frees them.
    grt_set_program_mode(1);
    plt::Drawing::TearDown();
  }
  // Script files carry the drawing's name without its extension: "tank.g" with "gc" gives
  // dom/drw/tank.gc under the app directory.
  std::string file(const char* ext) { return app.file(std::string("dom/drw/tank.") + ext); }
  // The run-time copies a display program reads, as the table generator
  // leaves them.
  void copy_for_display() {
    for (auto [from, to] : {std::make_pair("gc", "gco"), std::make_pair("gs", "gso")}) {
      // The old copy goes first, so when the original is missing or empty no stale copy from an
      // earlier call stays behind for the load to find.
      unlink(file(to).c_str());
      std::string bytes = kxt::read_file(file(from));
      if (!bytes.empty()) kxt::write_file(file(to), bytes);
    }
  }
  // Compiled as a tool would; tags are made without a display program's
  // lookup only in the table generator's mode, so the compile runs there.
  PlObject* compiled(DrwObject* owner, const char* code_text) {
    // The caller owns the returned object and must release() it. A failed compile is recorded with
    // its error text but does not end the test, so the pointer comes back either way.
    PlObject* p = new PlObject(&d, owner, "dom", "tank.g");
    p->text.set_texts("tank.g", owner->ident, code_text);
    grt_set_program_mode(1);
    EXPECT_EQ(p->compile(owner, 0), 0) << p->last_error.text.c_str();
    return p;
  }
  void save(const std::vector<std::pair<PlObject*, const char*>>& scripts) {
    // One pair of streams serves the whole list, so the records of several scripts follow one
    // another in the same two files, in list order.
    GrStreamFile src, cod;
    for (auto& s : scripts) s.first->save_script_files(7, s.second, src, cod);
    // A save need not open both files, hence the check before each close.
    if (src.is_open()) src.close();
    if (cod.is_open()) cod.close();
  }
  std::string load(const std::vector<std::pair<PlObject*, const char*>>& scripts) {
    GrStreamFile src, cod;
    // Gives "" when nothing was raised, otherwise the error as "code:text". An error ends the
    // loop, so scripts later in the list are not loaded.
    std::string r = grtest::raised([&] {
      for (auto& s : scripts) s.first->load_script_files(7, s.second, src, cod);
    });
    // The streams live outside the guarded lambda, so they can still be closed here after an
    // error.
    if (src.is_open()) src.close();
    if (cod.is_open()) cod.close();
    return r;
  }
};

TEST_F(Files, TwoObjectsInObjectOrder) {
  // This script names a tag and a drawing object, so its record has a declaration of both kinds to
  // bring back; the second script has neither.
  PlObject* a = compiled(plo, "Sub tank_g3_Click()\n  Level.Value = Lamp.Width\nEnd Sub\n");
  PlObject* b = compiled(pump, "Sub tank_g4_DrawLoad()\nEnd Sub\n");
  grt_set_program_mode(3);
  save({{a, "#3"}, {b, "#4"}});
  grt_set_program_mode(1);  // reads both files, tags without a lookup
  PlObject* a2 = new PlObject(&d, plo, "dom", "tank.g");
  PlObject* b2 = new PlObject(&d, pump, "dom", "tank.g");
  ASSERT_EQ(load({{a2, "#3"}, {b2, "#4"}}), "");
  for (auto pair : {std::make_pair(a, a2), std::make_pair(b, b2)}) {
    EXPECT_STREQ(pair.second->text.code.c_str(), pair.first->text.code.c_str());
    EXPECT_STREQ(pair.second->text.object_name.c_str(), pair.first->text.object_name.c_str());
    EXPECT_EQ(pair.second->tags.count(), pair.first->tags.count());
    EXPECT_EQ(pair.second->objects.count(), pair.first->objects.count());
    // A size mismatch must stop the test here, because the memcmp below reads the first block's
    // size from both blocks.
    ASSERT_EQ(pair.second->code.size(), pair.first->code.size());
    EXPECT_EQ(std::memcmp(pair.second->code.block(), pair.first->code.block(), pair.first->code.size()), 0);
    EXPECT_EQ(pair.second->code.prologue_lines(), pair.first->code.prologue_lines());
  }
  EXPECT_STREQ(static_cast<PlScriptTag*>(a2->tags.at(0))->name(), "Level");
  // The records follow the objects' order: the second object's record
  // cannot be read first.
  PlObject* c = new PlObject(&d, pump, "dom", "tank.g");
  // The first record in the file belongs to "#3", so asking for "#4" at once is refused instead of
  // skipping ahead.
  EXPECT_EQ(load({{c, "#4"}}), "-3:gro_badfile");
  for (PlObject* p : {a, b, a2, b2, c}) p->release();
}

TEST_F(Files, TableGeneratorRewritesOnlyTheCodeFile) {
  PlObject* a = compiled(plo, "Sub tank_g3_Click()\n  Level.Value = 1\nEnd Sub\n");
  grt_set_program_mode(3);
  save({{a, "#3"}});
  std::string gs = kxt::read_file(file("gs")), gc = kxt::read_file(file("gc"));
  ASSERT_FALSE(gs.empty());
  grt_set_program_mode(1);
  // Clearing the tags makes the new code record differ from the saved one, and the changed text
  // would show up in the source file if mode 1 wrote it.
  a->tags.clear();
  a->text.code = "changed";
  save({{a, "#3"}});
  EXPECT_EQ(kxt::read_file(file("gs")), gs);
  EXPECT_NE(kxt::read_file(file("gc")), gc);
  a->release();
}

TEST_F(Files, DisplayProgramReadsTheSourceOnlyForOldCode) {
  PlObject* a = compiled(plo, "Sub tank_g3_Click()\nEnd Sub\n");
  grt_set_program_mode(3);
  save({{a, "#3"}});
  // With the source gone before the copies are made, no "gso" file exists, so a load that needed
  // the source would fail.
  unlink(file("gs").c_str());
  copy_for_display();
  grt_set_program_mode(0);
  PlObject* b = new PlObject(&d, plo, "dom", "tank.g");
  EXPECT_EQ(load({{b, "#3"}}), "");  // version 2: no source needed
  // The empty text confirms that the load took the code record alone.
  EXPECT_TRUE(b->text.code.is_empty());
  // A legacy code record (no version marker) makes it read the source.
  {
    GrStreamFile s;
    s.open(7, file("gc").c_str(), GR_STREAM_WRITE);
    s.write_string("#3");
    TextRecord().write(s);
    s.write_u32(0);
    s.write_u32(0);
    s.write_u32(0);  // code size 0: a legacy record
    s.write_u32(0);
    s.close();
  }
  copy_for_display();
  // The prefix is enough here: the error code -3 is checked and the message left open.
  EXPECT_EQ(load({{b, "#3"}}).rfind("-3:", 0), 0u);  // the source file is missing
  grt_set_program_mode(3);
  // Brings back the source file removed above. The code file written with it is replaced by the
  // legacy record in the next block, so this time the two copies are a source and an old code
  // record.
  save({{a, "#3"}});  // both files again
  grt_set_program_mode(0);
  {
    GrStreamFile s;
    s.open(7, file("gc").c_str(), GR_STREAM_WRITE);
    s.write_string("#3");
    TextRecord().write(s);
    s.write_u32(0);
    s.write_u32(0);
    s.write_u32(0);
    s.write_u32(0);
    s.close();
  }
  copy_for_display();
  EXPECT_EQ(load({{b, "#3"}}), "");
  EXPECT_EQ(b->code.version(), PL_CODE_LEGACY);
  // The source text comes back without the newline that ended the text given to compiled().
  EXPECT_STREQ(b->text.code.c_str(), "Sub tank_g3_Click()\nEnd Sub");
  a->release();
  b->release();
}

TEST_F(Files, RecordsThatDoNotFit) {
  // The script uses Lamp, so its record declares one object that the load must find again by name.
  PlObject* a = compiled(plo, "Sub tank_g3_Click()\n  Lamp.Width = 1\nEnd Sub\n");
  grt_set_program_mode(3);
  save({{a, "#3"}});
  grt_set_program_mode(1);
  PlObject* b = new PlObject(&d, plo, "dom", "tank.g");
  EXPECT_EQ(load({{b, "#9"}}), "-3:gro_badfile");  // another owner
  // Renaming the member is enough to break the lookup; the name is put back before the next load.
  std::strncpy(lamp->name, "Gone", GR_NAME_LEN);
  EXPECT_EQ(load({{b, "#3"}}), "-3:gro_badfile");  // a declared object is missing
  std::strncpy(lamp->name, "Lamp", GR_NAME_LEN);
  PlObject* top = new PlObject(&d, panel, "dom", "tank.g");  // an owner without a parent
  // The record name "#3" matches, so the refusal comes from the owner having no parent.
  EXPECT_EQ(load({{top, "#3"}}), "-3:gro_badfile");
  EXPECT_EQ(load({{b, "#3"}}), "");
  // The same object failed to load twice before this. A count of 1 shows that those attempts left
  // no extra declarations behind.
  EXPECT_EQ(b->objects.count(), 1);
  for (PlObject* p : {a, b, top}) p->release();
}

TEST_F(Files, LibraryRecordsEndWithTheFlagsWord) {
  grt_set_program_mode(3);
  // A recognisable value, so that the word can be told apart in the raw file and after the load.
  plo->flags = 0x12345;
  // The name "tools.pls" in place of a drawing name makes this a library, whose code file is
  // tools.plc.
  PlObject* lib = new PlObject(&d, plo, "dom", "tools.pls");
  lib->text.set_texts("tools.pls", "#3", "Sub tools_g3_Helper()\nEnd Sub\n");
  GrStreamFile src, cod;
  lib->save_script_files(7, "#3", src, cod);
  src.close();
  cod.close();
  grt_set_program_mode(1);
  // Reads the record piece by piece in the order it was written: owner, text record, tag count,
  // object count, code, flags. A piece skipped or misread would shift the last word.
  GrStreamFile raw;
  raw.open(7, app.file("dom/drw/tools.plc").c_str(), GR_STREAM_READ);
  GrString s;
  raw.read_string(s);
  TextRecord r;
  r.read(raw);
  EXPECT_EQ(raw.read_u32(), 0u);  // tags
  EXPECT_EQ(raw.read_u32(), 0u);  // objects
  ScriptCode c;
  c.read_stream(raw);
  EXPECT_EQ(raw.read_u32(), 0x12345u);
  raw.close();
  // Zeroed so that the value checked below can only have come from the file.
  plo->flags = 0;
  PlObject* back = new PlObject(&d, plo, "dom", "tools.pls");
  GrStreamFile s2, c2;
  back->load_script_files(7, "#3", s2, c2);
  s2.close();
  c2.close();
  EXPECT_EQ(plo->flags, 0x12345u);
  lib->release();
  back->release();
}

TEST_F(Files, WholeScriptAsText) {
  const std::string text =
      "QLT_BEGIN GUI_SUBS\nname \"Click\"\nQLT_END GUI_SUBS\n"
      "QLT_BEGIN TAG_SUBS\nname \"OnLevel\"\nQLT_BEGIN TRIGGERS\nname \"Level\" id 2301\nQLT_END TRIGGERS\n"
      "QLT_END TAG_SUBS\n"
      "QLT_BEGIN SOURCE\n:VEDADA2.2 \"0x207\"\ndrawing \"old.g\"\nobject \"#7\"\nQLT_BEGIN CODE\n"
      "Sub old_g7_Click(Button As Integer, X As Long, Y As Long)\nEnd Sub\nSub OLD_G7_OnLevel()\nEnd Sub\n"
      "QLT_END CODE\nQLT_END SOURCE\n";
  kxt::write_file(app.file("in.txt"), text);
  PlObject* p = new PlObject(&d, plo, "dom", "tank.g");
  {
    GrTextFile f(app.file("in.txt").c_str(), GR_FILE_READ);
    f.set_line_options(GR_LINE_SKIP_BLANK | GR_LINE_TRIM | GR_LINE_STRIP_NL);
    // The import moves the script to its new place: drawing "old.g" and object "#7" become
    // "tank.g" and "#3", and the routine prefix old_g7_ becomes tank_g3_, also where it is spelled
    // OLD_G7_.
    EXPECT_EQ(p->import_text(f), 0) << p->last_error.text.c_str();
  }
  EXPECT_EQ(p->compiled, 1);
  EXPECT_TRUE(p->has_event(PL_EV_CLICK));
  EXPECT_TRUE(p->wants_pointer_events());
  EXPECT_EQ(p->tag_subs.count(), 1);
  EXPECT_EQ(plo_routine_line(p, "OnLevel"), 3);
  {
    GrTextFile f(app.file("out.txt").c_str(), GR_FILE_WRITE);
    p->export_text(f);
  }
  // The expected export is the input with the four old names replaced. Each occurs once in the
  // text, so replacing the first match suffices.
  std::string moved = text;
  for (auto [from, to] : {std::make_pair(std::string("old.g"), std::string("tank.g")),
                          std::make_pair(std::string("\"#7\""), std::string("\"#3\"")),
                          std::make_pair(std::string("old_g7_"), std::string("tank_g3_")),
                          std::make_pair(std::string("OLD_G7_"), std::string("tank_g3_"))})
    moved.replace(moved.find(from), from.size(), to);
  EXPECT_EQ(kxt::read_file(app.file("out.txt")), moved);
  EXPECT_TRUE(g_shown.empty());
  // A script that does not compile is imported with a warning.
  kxt::write_file(app.file("bad.txt"),
                  "QLT_BEGIN SOURCE\ndrawing \"old.g\"\nobject \"#7\"\nQLT_BEGIN CODE\nSub old_g7_Click(\n"
                  "QLT_END CODE\nQLT_END SOURCE\n");
  GrTextFile f(app.file("bad.txt").c_str(), GR_FILE_READ);
  f.set_line_options(GR_LINE_SKIP_BLANK | GR_LINE_TRIM | GR_LINE_STRIP_NL);
  EXPECT_EQ(p->import_text(f), 1);
  ASSERT_EQ(g_shown.size(), 1u);
  EXPECT_EQ(g_shown[0].rfind("gro_warning: gro_impcomperr", 0), 0u) << g_shown[0];
  // Click was set by the first import. The second text has no GUI_SUBS section, and the event is
  // gone afterwards, so an import replaces the old events and does not add to them.
  EXPECT_FALSE(p->has_event(PL_EV_CLICK));
  p->release();
}

TEST_F(Files, TablesOfContents) {
  gro_msg("plr_evttoc");
  MsgTree* tree = msg_get_tree();
  // The listing is built from message texts, so the test supplies its own: name alone, name with
  // line, and the lead-in to the triggers. The tree is passed by address and set again afterwards
  // because an insert may change its root.
  msg_tree_insert(&tree, "plr_evttoc", "%s");
  msg_tree_insert(&tree, "plr_evttocline", "%s:%d");
  msg_tree_insert(&tree, "plr_triggeredby", " <- ");
  msg_set_tree(tree);
  PlObject* p = compiled(plo, "' top\nSub tank_g3_Click()\nEnd Sub\nSub tank_g3_OnLevel()\nEnd Sub\n");
  const char* names[] = {"Click", "MouseUp", nullptr};
  p->gui_subs.set_names(names);
  // The list takes over the entries appended to it; the test does not delete them.
  PlTagSub* e = new PlTagSub("OnLevel");
  e->add_trigger_by_name("Level", 2301, 1);
  e->add_trigger_by_name("Flow", 2302, 1);
  p->tag_subs.append(e);
  p->tag_subs.append(new PlTagSub("Missing"));
  {
    GrTextFile f(app.file("toc.txt").c_str(), GR_FILE_WRITE);
    f.set_line_options(GR_LINE_ADD_NL);
    // The result counts the entries written, including those without a routine in the code:
    // MouseUp here and Missing below are listed without a line number.
    EXPECT_EQ(p->gui_subs.write_toc(*p, f), 2);
    EXPECT_EQ(p->tag_subs.write_toc(*p, f), 2);
  }
  EXPECT_EQ(kxt::read_file(app.file("toc.txt")), "Click:2\nMouseUp\nOnLevel:4 <- Level, Flow\nMissing\n");
  p->release();
}

TEST_F(Files, MarkImported) {
  PlObject* p = new PlObject(&d, plo, "dom", "tank.g");
  // A separate drawing whose first object is the panel, so the flag checked on it can only come
  // from this call.
  DrwDrawing dd{};
  dd.first = panel;
  const char* names[] = {"Click", "DrawLoad", nullptr};
  PlTagSubs subs;
  subs.append(new PlTagSub("OnLevel"));
  p->mark_imported(&dd, plo, "Sub x()\nEnd Sub", names, subs);
  EXPECT_EQ(dd.flags & DRW_HAS_SCRIPTS, DRW_HAS_SCRIPTS);
  // The modified mark lands on the top-level composite, though the script belongs to its member
  // plo.
  EXPECT_EQ(panel->flags & GOBJ_MODIFIED, GOBJ_MODIFIED);
  EXPECT_EQ(plo->flags & 0x900, 0x900u);
  EXPECT_STREQ(p->text.object_name.c_str(), "#3");
  EXPECT_TRUE(p->has_event(PL_EV_DRAWLOAD));
  EXPECT_EQ(p->tag_subs.count(), 1);
  // The clone must carry the events and tag routines as well, and has a reference of its own to
  // release.
  PlObject* q = static_cast<PlObject*>(p->clone());
  EXPECT_TRUE(q->has_event(PL_EV_CLICK));
  EXPECT_EQ(q->tag_subs.count(), 1);
  q->release();
  p->release();
  panel->flags = plo->flags = 0;
}

}  // namespace
