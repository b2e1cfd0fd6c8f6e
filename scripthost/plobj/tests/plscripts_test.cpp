// The drawing library's script paths with the script host installed and
// the engine started: library files opened and saved as drawings, the
// compile rules of library loads by program mode, the display program's
// compile of a drawing's scripts, and DrawUnload at the close of a drawing
// in run-time mode through the real scheduler.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwfile.h"
#include "graphics/drwopen.h"
#include "graphics/grglobals.h"
#include "graphics/grhost.h"
#include "graphics/grpaths.h"
#include "graphics/tests/grtest_support.h"
#include "graphics/testsupport/grtest.h"
#include "scripthost/engine/basic.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plbuild/plbuild.h"
#include "scripthost/plobj/pllibrary.h"
#include "scripthost/plobj/plobj.h"
#include "scripthost/plsched/plsched.h"
#include "scripthost/plbuild/tests/pbfixture.h"
#include "testing/kxtest.h"

namespace {

std::vector<std::string> g_printed;
void on_print(void*, const char* line, size_t len) { g_printed.emplace_back(line, len); }

// Gives a message key a text of our own.
void set_text(const char* key, const char* text) {
  gro_msg(key);
  MsgTree* tree = msg_get_tree();
  msg_tree_insert(&tree, key, text);
  msg_set_tree(tree);
}

struct Scripts : pbt::Built {
  void SetUp() override {
    pbt::Built::SetUp();
    g_printed.clear();
  }
  // A drawing `name` whose composite "Panel" carries a script with `code`
  // and `events`, saved with its run-time copies, then opened as a display
  // program opens it (run-time mode, with a scheduler installed). The
  // caller closes the drawing and calls stop_display().
  DrwDrawing* open_as_display(const char* name, const std::string& code, const char* const* events) {
    drw_set_current("dom", name);
    DrwDrawing* b = dbuild_new(100, 100, 7, "Run");
    DrwObject* panel = dbuild_composite(b, "Panel");
    dbuild_top(b, panel);
    EXPECT_NE(pbuild_script(b, panel, "Script", PbScript{code.c_str(), events, nullptr, 0, nullptr}), nullptr)
        << pbuild_error();
    EXPECT_EQ(drw_write_file(b, file(name).c_str()), 0) << GrError.text();
    dbuild_free(b);
    EXPECT_EQ(drw_copy_compiled(file(name).c_str()), 0);  // what a display program reads
    grt_set_program_mode(0);
    gr_runtime_mode = 1;
    bas_set_print_sink(plo_engine_instance(), on_print, nullptr);
    sched = new PlScheduler();
    pl_sched_install(sched);
    DrwDrawing* d = drw_new(0);
    EXPECT_EQ(drw_open(d, "dom", file(name).c_str(), DRW_ANY_FILE_ID), 0) << GrError.text();
    return d;
  }
  void run_all() {
    for (int i = 0; i < 100000 && (sched->active().count || sched->pending().count); i++) drw_run_scripts(1);
  }
  void stop_display() {
    delete sched;
    sched = nullptr;
    pl_sched_install(nullptr);
    bas_set_print_sink(plo_engine_instance(), nullptr, nullptr);
  }
  PlScheduler* sched = nullptr;
  static std::set<std::string> folder() {
    std::set<std::string> names;
    if (DIR* dir = opendir(app().file("dom/drw").c_str())) {
      while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') names.insert(e->d_name);
      closedir(dir);
    }
    return names;
  }
  // A library whose source is saved as it is, with no compile: its code
  // file carries no code.
  static void write_uncompiled_library(const char* name, const char* code) {
    PlLibrary* lib = new PlLibrary("dom", name);
    lib->set_source(code);
    lib->save(0, drw_script_source_stream(), drw_script_code_stream());
    drw_close_script_streams();
    DrwObject* object = lib->object;
    lib->detach();
    delete lib;
    gobj_free(nullptr, object);
  }
  // Loads a library through a handle in the current program mode: "" or
  // the raise's "code:text"; *compiled tells whether the load compiled.
  static std::string load(const char* name, int* compiled, int32_t* time = nullptr) {
    PlLibrary* lib = new PlLibrary("dom", name);
    const std::string raised = grtest::raised([&] { lib->load(0, drw_script_source_stream(), drw_script_code_stream()); });
    drw_close_script_streams();
    *compiled = lib->script->compiled;
    if (time) *time = lib->script_time;
    DrwObject* object = lib->object;
    lib->detach();
    delete lib;
    gobj_free(nullptr, object);
    return raised;
  }
};

TEST_F(Scripts, LibraryLoadsCompileOnlyInADisplayProgram) {
  write_uncompiled_library("raw.pls", "Sub raw_pls_LIBRARY_Go()\n  Dim x As Long\n  x = 1\nEnd Sub\n");
  write_uncompiled_library("broken.pls", "Sub broken_pls_LIBRARY_Go(\nEnd Sub\n");
  // A display program reads the run-time copies.
  ASSERT_EQ(drw_copy_compiled(file("raw.pls").c_str()), 0);
  ASSERT_EQ(drw_copy_compiled(file("broken.pls").c_str()), 0);
  int compiled = -1;
  int32_t time = -1;
  grt_set_program_mode(1);  // the table generator never compiles
  EXPECT_EQ(load("raw.pls", &compiled, &time), "");
  EXPECT_EQ(compiled, 0);
  EXPECT_NE(time, 0);
  EXPECT_EQ(load("broken.pls", &compiled), "");
  EXPECT_EQ(compiled, 0);
  grt_set_program_mode(0);  // a display program compiles code no compile made
  EXPECT_EQ(load("raw.pls", &compiled), "");
  EXPECT_EQ(compiled, 1);
  set_text("gro_impcomperr", "%s %s %s: error %d line %d: %s");
  const std::string raised = load("broken.pls", &compiled, &time);
  EXPECT_EQ(raised.rfind("-1:dom broken.pls LIBRARY: error ", 0), 0u) << raised;
  EXPECT_NE(raised.find(" line 1: "), std::string::npos) << raised;  // the line in the library's own source
  EXPECT_EQ(compiled, 0);
  EXPECT_EQ(time, 0);  // the time is kept only for a library that loaded
}

TEST_F(Scripts, ALibraryFileOpensAsARootWithOneScriptObject) {
  const char* const tags[] = {"PUMP_COUNT", nullptr};
  ASSERT_EQ(pbuild_library("dom", "pumps.pls", "Sub pumps_pls_LIBRARY_Count()\n  Dim n As Long\n  n = PUMP_COUNT.Value\nEnd Sub\n", tags),
            0)
      << pbuild_error();
  const std::string pls = kxt::read_file(file("pumps.pls"));
  const std::string plc = kxt::read_file(file("pumps.plc"));

  grt_set_program_mode(1);
  DrwDrawing* d = drw_new(0);
  ASSERT_EQ(drw_open(d, "dom", file("pumps.pls").c_str(), DRW_ANY_FILE_ID), 0) << GrError.text();
  EXPECT_EQ(d->state, DRW_STATE_LIBRARY);
  EXPECT_EQ(d->version, 0x207);
  EXPECT_STREQ(d->library_dir, "dom");
  EXPECT_STREQ(d->library_name, "pumps.pls");
  EXPECT_EQ(d->object_count, 1u);
  DrwObject* root = d->first;
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(gobj_code(root), OBJ_ROOT);
  EXPECT_EQ(root->next, nullptr);
  ASSERT_EQ(root->child_count, 1);
  DrwObject* plo = root->first_child;
  EXPECT_EQ(gobj_code(plo), OBJ_PLO);
  EXPECT_EQ(plo->parent, root);
  EXPECT_EQ(plo->next, nullptr);
  EXPECT_EQ(std::string(root->ident, 7), "LIBRARY");
  EXPECT_EQ(root->flags, plo->flags);
  EXPECT_EQ(root->flags & (GOBJ_TAGS | GOBJ_MODIFIED), GOBJ_TAGS | GOBJ_MODIFIED);
  PlObject* s = plobj_of_object(plo);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->text.code.find("pumps_pls_LIBRARY_Count"), -1);
  ASSERT_EQ(s->tags.count(), 1);

  // Saving in mode 1 writes the code file only: no drawing file, and the
  // source is not written again (here: not made again once gone).
  root->flags &= ~GOBJ_MODIFIED;
  ASSERT_EQ(unlink(file("pumps.pls").c_str()), 0);
  const std::set<std::string> before = folder();
  ASSERT_EQ(drw_write_file(d, file("pumps.pls").c_str()), 0) << GrError.text();
  EXPECT_EQ(folder(), before);
  EXPECT_NE(kxt::read_file(file("pumps.plc")), plc);  // the ROOT's flags end the code record
  drw_close(d);
  kxt::write_file(file("pumps.pls"), pls);

  // Only the table generator opens a library file as a drawing: a display
  // program, an editor or a builder does not.
  for (int mode : {0, 2, 3}) {
    grt_set_program_mode(mode);
    DrwDrawing* v = drw_new(0);
    EXPECT_EQ(drw_open(v, "dom", file("pumps.pls").c_str(), DRW_ANY_FILE_ID), -1) << mode;
    EXPECT_EQ(v->first, nullptr) << mode;
    drw_close(v);
  }
}

TEST_F(Scripts, ALoadedLibraryLendsItsObjectToADrawing) {
  grt_set_program_mode(0);
  PlLibrary* lib = new PlLibrary("dom", "Valves.pls");
  DrwObject* object = lib->object;
  drw_library_list().append(lib);
  DrwDrawing* d = drw_new(0);
  EXPECT_EQ(drw_open_loaded_library("dom", "pumps.pls", d), -1);
  ASSERT_EQ(drw_open_loaded_library("DOM", "valves.pls", d), 0);
  EXPECT_EQ(d->state, DRW_STATE_LIBRARY);
  ASSERT_NE(d->first, nullptr);
  EXPECT_EQ(d->first->first_child, object);
  EXPECT_EQ(object->parent, d->first);
  EXPECT_STREQ(d->library_name, "valves.pls");
  // Let go without freeing the library's object.
  EXPECT_EQ(drw_detach_library_if_plain(d), 0);
  EXPECT_EQ(d->first, nullptr);
  EXPECT_EQ(plobj_of_object(object), lib->script);
  drw_close(d);
  drw_library_list().clear();  // the handle releases the script object
  object->parent = nullptr;
  gobj_free(nullptr, object);
}

TEST_F(Scripts, AFailedLibraryOpenIsShownAndLeavesAnEmptyDrawing) {
  grt_set_program_mode(1);
  DrwDrawing* d = drw_new(0);
  EXPECT_EQ(drw_open(d, "dom", file("missing.pls").c_str(), DRW_ANY_FILE_ID), -1);
  EXPECT_EQ(d->first, nullptr);
  EXPECT_EQ(d->state & DRW_STATE_LIBRARY, 0);
  ASSERT_EQ(pbt::shown().size(), 2u);
  EXPECT_EQ(pbt::shown()[1], "gro_error: gro_plrlibdwg");
  char dir[64], name[64];
  drw_get_current(dir, sizeof dir, name, sizeof name);
  EXPECT_STREQ(dir, "dom");  // the open's own current drawing, not the handle's
  drw_close(d);
}

TEST_F(Scripts, CompileScriptsReportsBadplForABrokenScript) {
  grt_set_program_mode(0);
  set_text("BADPL", "The script of %s does not compile");
  drw_set_current("dom", "tank.g");
  DrwDrawing* d = dbuild_new(100, 100, 7, "Tank");
  DrwObject* good = dbuild_composite(d, "Good");
  DrwObject* bad = dbuild_composite(d, "Bad");
  dbuild_top(d, good);
  dbuild_top(d, bad);
  const char* const events[] = {"Click", nullptr};
  PlTagSubs none;
  DrwObject* p1 = dbuild_object(d, "PLO", "S1", GrRect{0, 0, 0, 0});
  DrwObject* p2 = dbuild_object(d, "PLO", "S2", GrRect{0, 0, 0, 0});
  dbuild_child(good, p1);
  dbuild_child(bad, p2);
  plobj_of_object(p1)->mark_imported(d, p1, "Sub tank_g_S1_Click()\n  Dim x As Long\n  x = 1\nEnd Sub\n", events, none);
  plobj_of_object(p2)->mark_imported(d, p2, "Sub tank_g_S2_Click()\n  Dim x As Long\n  x = = 1\nEnd Sub\n", events, none);
  // The text goes to the display program (text, title, mode), not to the
  // script host's message output.
  std::vector<std::string> looked_up;
  grt_set_hook(DSP_OP_lookup_text, [](int, const intptr_t* a, int, void* user) -> intptr_t {
    static_cast<std::vector<std::string>*>(user)->push_back(std::string(reinterpret_cast<const char*>(a[0])) + "|" +
                                                            reinterpret_cast<const char*>(a[1]) + "|" +
                                                            std::to_string(a[2]));
    return a[0];
  }, &looked_up);
  pbt::shown().clear();
  EXPECT_EQ(drw_compile_scripts(d), -1);
  EXPECT_EQ(plobj_of_object(p1)->compiled, 1);
  EXPECT_NE(d->first->flags & GOBJ_SCRIPT_FAILED, 0u);
  EXPECT_EQ(bad->flags & 0x900u, 0x900u);
  EXPECT_EQ(looked_up, std::vector<std::string>{"The script of S2 does not compile|ERROR|2"});
  EXPECT_TRUE(pbt::shown().empty());

  plobj_of_object(p2)->text.code = "Sub tank_g_S2_Click()\n  Dim x As Long\n  x = 2\nEnd Sub\n";
  looked_up.clear();
  EXPECT_EQ(drw_compile_scripts(d), 0);
  EXPECT_EQ(d->first->flags & GOBJ_SCRIPT_FAILED, 0u);
  EXPECT_TRUE(looked_up.empty());
  EXPECT_TRUE(pbt::shown().empty());
  grt_set_hook(DSP_OP_lookup_text, nullptr);
  dbuild_free(d);
}

TEST_F(Scripts, ClosingADrawingInRunTimeModeRunsDrawUnloadThroughTheScheduler) {
  const std::string p = pbuild_prefix("run.g", "Script");
  const std::string code = "Sub " + p + "DrawLoad()\n  Print \"load\"\nEnd Sub\nSub " + p +
                           "DrawUnload()\n  Print \"unload\"\nEnd Sub\n";
  const char* const events[] = {"DrawLoad", "DrawUnload", nullptr};
  DrwDrawing* d = open_as_display("run.g", code, events);
  run_all();
  EXPECT_EQ(g_printed, (std::vector<std::string>{"load"}));
  for (const std::string& m : pbt::shown()) { ADD_FAILURE() << m; break; }
  drw_close(d);
  EXPECT_EQ(g_printed, (std::vector<std::string>{"load", "unload"}));
  EXPECT_EQ(sched->active().count, 0);
  EXPECT_EQ(sched->pending().count, 0);
  EXPECT_EQ(sched->threads().count, 0);  // the released script objects left the scheduler
  stop_display();
}

TEST_F(Scripts, AClickReachesTheScriptWithButtonValuesOneTwoAndFour) {
  const std::string p = pbuild_prefix("click.g", "Script");
  const std::string code = "Sub " + p + "Click(Button As Integer, X As Long, Y As Long)\n  Print Button\nEnd Sub\n";
  const char* const events[] = {"Click", nullptr};
  DrwDrawing* d = open_as_display("click.g", code, events);
  DrwObject* plo = gobj_search(d, "Script", 1, OBJ_PLO);
  ASSERT_NE(plo, nullptr);
  GrPoint at{10, 10};
  plo->parent->rect = GrRect{0, 0, 50, 50};  // the panel's area, as a display computes it
  for (int16_t down : {43, 45, 47}) {
    gobj_send(d, plo, down, reinterpret_cast<intptr_t>(&at));
    gobj_send(d, plo, static_cast<int16_t>(down + 1), reinterpret_cast<intptr_t>(&at));
    run_all();
  }
  for (const std::string& m : pbt::shown()) { ADD_FAILURE() << m; break; }
  EXPECT_EQ(g_printed, (std::vector<std::string>{"1", "2", "4"}));
  drw_close(d);
  stop_display();
}

TEST_F(Scripts, StartAllLoadsTheListedLibrariesOnlyWithAScheduler) {
  ASSERT_EQ(pbuild_library("dom", "starts.pls", "Sub starts_pls_LIBRARY_Go()\n  Dim x As Long\n  x = 1\nEnd Sub\n", nullptr), 0)
      << pbuild_error();
  ASSERT_EQ(drw_copy_compiled(file("starts.pls").c_str()), 0);
  grt_set_program_mode(0);
  PlLibrary* lib = new PlLibrary("dom", "starts.pls");
  ASSERT_EQ(grtest::raised([&] { lib->load(0, drw_script_source_stream(), drw_script_code_stream()); }), "");
  drw_close_script_streams();
  DrwObject* object = lib->object;
  drw_library_list().append(lib);
  plib_start_all();
  EXPECT_EQ(lib->script->loaded, 0);  // no scheduler: nothing runs
  sched = new PlScheduler();
  pl_sched_install(sched);
  plib_start_all();
  EXPECT_EQ(lib->script->loaded, 1);
  EXPECT_EQ(sched->threads().count, 1);
  for (const std::string& m : pbt::shown()) { ADD_FAILURE() << m; break; }
  delete sched;
  pl_sched_install(nullptr);
  drw_library_list().clear();
  gobj_free(nullptr, object);
}

}  // namespace
