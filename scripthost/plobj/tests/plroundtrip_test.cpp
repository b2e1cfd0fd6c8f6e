// A drawing with a script object written and read again in the table
// generator's mode, through the drawing library's file paths.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwfile.h"
#include "graphics/drwopen.h"
#include "graphics/grglobals.h"
#include "graphics/grpaths.h"
#include "graphics/tests/grtest_support.h"
#include "graphics/testsupport/grtest.h"
#include "scripthost/plcompile/plprep.h"
#include "scripthost/plobj/plobj.h"
#include "testing/kxtest.h"

namespace {

// Two tests drive the script host through the drawing library it is installed into. The first
// builds a drawing with a script object inside a composite, writes it, opens the file as a new
// drawing and checks that the event and the code text came back. The second takes the reference
// factory that the install registered and steps its scan over a script by hand. Both set
// process-wide hooks, so each test ends by clearing the script host and its ops.
TEST(PloRoundTrip, ScriptTextAndRoutinesSurviveSaveAndOpen) {
  grtest::keys_as_texts();
  grt_install();
  grt_set_program_mode(3);
  plo_install_host();
  kxt::TempDir app;
  drw_app_dir() = app.path().c_str();
  ASSERT_EQ(mkdir(app.file("dom").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(app.file("dom/drw").c_str(), 0700), 0);
  const std::string g = app.file("dom/drw/tank.g");
  ASSERT_EQ(drw_set_current("dom", "tank.g"), 0);
  DrwDrawing* d = dbuild_new(100, 100, 7, "Tank");
  DrwObject* panel = dbuild_composite(d, "Panel");
  DrwObject* plo = dbuild_object(d, "PLO", "#3", GrRect{0, 0, 0, 0});
  ASSERT_NE(plo, nullptr);
  dbuild_child(panel, plo);
  dbuild_top(d, panel);
  PlObject* s = plobj_of_object(plo);
  ASSERT_NE(s, nullptr);
  // The routine list has no count; the null pointer ends it.
  const char* const routines[] = {"CLICK", nullptr};
  PlTagSubs none;
  s->mark_imported(d, plo, "Sub tank_g3_Click(Button As Integer, X As Long, Y As Long)\nEnd Sub\n", routines, none);
  ASSERT_EQ(drw_write_file(d, g.c_str()), 0) << GrError.text();
  dbuild_free(d);
  struct stat st;
  EXPECT_EQ(stat(app.file("dom/drw/tank.gs").c_str(), &st), 0);  // mode 3 writes both script files
  EXPECT_EQ(stat(app.file("dom/drw/tank.gc").c_str(), &st), 0);

  // The file was written in mode 3 and is read back in mode 1, into a drawing that shares nothing
  // with the freed one.
  grt_set_program_mode(1);
  DrwDrawing* r = drw_new(0);
  ASSERT_EQ(drw_open(r, "dom", g.c_str(), DRW_ANY_FILE_ID), 0) << GrError.text();
  DrwObject* back = gobj_search(r, "#3", 1, OBJ_PLO);
  ASSERT_NE(back, nullptr);
  PlObject* rs = plobj_of_object(back);
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->has_event(PL_EV_CLICK), 1);
  // find gives -1 when the text is absent, so any other value means the routine's name is in the
  // code.
  EXPECT_NE(rs->text.code.find("tank_g3_Click"), -1);
  drw_close(r);
  drw_set_script_host(nullptr);
  drw_set_script_ops(nullptr);
  grt_uninstall();
}

// Installing the host gives the compile the drawing library's scanner of
// object paths: Panel\Lamp in the script of the top-level composite A is
// rewritten into the object call chain.
TEST(PloRoundTrip, InstalledHostRewritesObjectPathsInScripts) {
  grtest::keys_as_texts();
  grt_install();
  plo_install_host();
  // Setting a factory hands back the previous one, so the test reads it by setting null and then
  // puts it back.
  PlObjRefFactory factory = pl_set_objref_factory(nullptr);
  ASSERT_NE(factory, nullptr);
  pl_set_objref_factory(factory);
  DrwDrawing* d = dbuild_new(100, 100, 7, "Tank");
  DrwObject* a = dbuild_composite(d, "A");
  DrwObject* panel = dbuild_composite(d, "Panel");
  DrwObject* lamp = dbuild_box(d, "Lamp", GrRect{0, 0, 10, 10});
  gobj_add_member(panel, lamp);
  gobj_add_member(a, panel);
  dbuild_top(d, a);
  // The only object path stands on the third line of the script, and 3 is what the first next()
  // must return.
  PlObjRefScan* scan = factory(d, a, "x = 1\ny = 2\nPanel\\Lamp.Visible = 0\n");
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->next(), 3);
  EXPECT_EQ(scan->resolve(), 1);
  EXPECT_EQ(scan->replace(), 1);
  // With the one path replaced, the scan has nothing left and returns 0.
  EXPECT_EQ(scan->next(), 0);
  EXPECT_NE(scan->text().find("drawing.c(\"A\").c(\"Panel\").c(\"Lamp\").Visible = 0"), -1) << scan->text().c_str();
  // The factory's caller owns the scan.
  delete scan;
  dbuild_free(d);
  pl_set_objref_factory(nullptr);
  drw_set_script_host(nullptr);
  drw_set_script_ops(nullptr);
  grt_uninstall();
}

}  // namespace
