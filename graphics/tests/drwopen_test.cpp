// Whole drawings: open as the table generator and as a run-time opener,
// the view that keeps only geometric objects, release, script library
// drawings without a script host, and the searches.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/tags/kxfuncs.h"
#include "common/tags/nullkx.h"
#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwopen.h"
#include "graphics/gobjrec.h"
#include "graphics/grbitmap.h"
#include "graphics/grglobals.h"
#include "graphics/grlists.h"
#include "graphics/grhost.h"
#include "graphics/testsupport/grtest.h"
#include "testing/kxtest.h"

namespace {

// Builds drawings with the dbuild helpers, writes them into a temporary directory, reads them back
// through the opener and checks return codes, object lists and release. The fixture starts in
// program mode 1 with run-time mode off, a tank.g on disk and an empty drawing d to open into. The
// later tests put recording callbacks in place of the script host, the closed hook and the display
// layer, then compare what was called and in which order. Modes, hooks and logs are process-wide,
// so tests put the switches back and empty a log before relying on it.
class DrwOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grt_set_program_mode(1);
    gr_runtime_mode = 0;
    kxfuncs_bind(&kx_null_funcs);
    DrwDrawing* every = dbuild_every_type();
    ASSERT_EQ(drw_write_file(every, file("tank.g").c_str()), 0);
    dbuild_free(every);
    d = drw_new(0);
  }
  void TearDown() override {
    // An ASSERT that fails leaves its test at once, possibly with run-time mode still on. It is
    // cleared before drw_close because release sends extra messages and calls the closed hook in
    // that mode.
    gr_runtime_mode = 0;
    drw_close(d);
    // The tag functions go last, so the null table bound in SetUp is still in place while the
    // drawing closes.
    kxfuncs_bind(nullptr);
  }
  std::string file(const char* name) { return dir.file(name); }
  // Follows next along the top-level list and counts nothing below it: tank.g gives 10 although
  // its Tank alone has 11 children.
  int objects() {
    int n = 0;
    for (DrwObject* o = d->first; o; o = o->next) ++n;
    return n;
  }
  kxt::TempDir dir;
  DrwDrawing* d = nullptr;
};

TEST_F(DrwOpenTest, NewDrawingHasTheDefaults) {
  EXPECT_EQ(d->view_word, 16u);
  EXPECT_EQ(d->mode, 1);
  EXPECT_EQ(d->version, 0x207);
  EXPECT_EQ(d->last_number, 1000u);
  // A fresh drawing has a null list head, so a walk such as objects() yields 0 with no special
  // case.
  EXPECT_EQ(d->first, nullptr);
}

// The second round opens into the drawing that still holds the first round's objects. A count of
// 10 again, not 20, shows that open replaces the contents.
TEST_F(DrwOpenTest, OpenReadsEveryTypeAndAgainFromTheStart) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(drw_open(d, dir.path().c_str(), file("tank.g").c_str(), DRW_ANY_FILE_ID), 0);
    EXPECT_EQ(objects(), 10);
    EXPECT_EQ(d->file_id, 42u);
    EXPECT_STREQ(d->title, "every shape");
    // The two script streams and the current tag list are reached without a drawing argument, so
    // anything left behind here would be seen by the next open.
    EXPECT_FALSE(drw_script_source_stream().is_open());
    EXPECT_FALSE(drw_script_code_stream().is_open());
    EXPECT_EQ(drw_current_tag_list(), nullptr);
    DrwObject* tank = gobj_search(d, "Tank", 1, OBJ_BOX);
    ASSERT_NE(tank, nullptr);
    EXPECT_EQ(tank->child_count, 11);
  }
  // Frees the contents but not the drawing itself, which stays usable and is closed in TearDown.
  drw_free_objects(d);
  EXPECT_EQ(d->first, nullptr);
  EXPECT_EQ(d->title, nullptr);
  EXPECT_EQ(d->object_count, 0u);
}

TEST_F(DrwOpenTest, OpenGivesTheHeaderCodes) {
  DencHeader h;
  h.file_id = 5;
  // The stored file id is 5, so asking for 6 gives -1. Flag 0x2000 gives -4 and 0x80 gives -7 in
  // run-time mode, while both together (0x2080) open normally outside it.
  struct Case {
    uint32_t flags;
    int runtime;
    uint32_t want_id;
    int expect;
  } cases[] = {{0, 0, 6, -1}, {0, 0, 5, 0}, {0x2000, 1, 5, -4}, {0x80, 1, 5, -7}, {0x2080, 0, 5, 0}};
  for (const Case& c : cases) {
    h.flags = c.flags;
    ASSERT_EQ(dbuild_store(file("h.g").c_str(), dbuild_with_header(h), true), 0);
    // Run-time mode is switched on after the file is stored and off right after the open, so it
    // affects the open alone.
    gr_runtime_mode = c.runtime;
    EXPECT_EQ(drw_open(d, dir.path().c_str(), file("h.g").c_str(), c.want_id), c.expect) << c.flags;
    gr_runtime_mode = 0;
  }
  // A missing file gives the same -1 as a wrong file id; the code alone does not tell them apart.
  EXPECT_EQ(drw_open(d, dir.path().c_str(), file("missing.g").c_str(), DRW_ANY_FILE_ID), -1);
}

TEST_F(DrwOpenTest, ViewKeepsOnlyGeometricObjects) {
  ASSERT_EQ(drw_open_view(d, dir.path().c_str(), file("tank.g").c_str(), DRW_ANY_FILE_ID), 0);
  // The same 10 top-level objects as in a full open: the view drops what hangs below objects, not
  // the objects themselves.
  EXPECT_EQ(objects(), 10);
  for (DrwObject* top = d->first; top; top = top->next) {
    EXPECT_EQ(top->first_child, nullptr) << top->ident;
    EXPECT_EQ(top->child_count, 0);
    // The first_child field was just found null, so this asks through gobj_first_child, which also
    // reaches the members of a composite. Those are kept, but must have lost their own children.
    for (DrwObject* m = gobj_first_child(top, nullptr); m; m = m->next) EXPECT_EQ(m->first_child, nullptr);
  }
}

TEST_F(DrwOpenTest, ScriptLibrariesNeedTheScriptHost) {
  ASSERT_EQ(dbuild_store(file("lib.pls").c_str(), "source", false), 0);
  EXPECT_EQ(drw_open(d, dir.path().c_str(), file("lib.pls").c_str(), DRW_ANY_FILE_ID), -1);
  // A library drawing with other state flags is not detached.
  DrwDrawing* lib = drw_new(0);
  // The extra state flag is the point here: detaching is refused with -1 and the object list stays
  // as it was.
  lib->state = DRW_STATE_LIBRARY | DRW_STATE_SHOWN;
  lib->first = gobj_create(lib, "ROOT");
  EXPECT_EQ(drw_detach_library_if_plain(lib), -1);
  EXPECT_NE(lib->first, nullptr);
  // With the library flag alone the drawing counts as plain. Writing it needs the script host's
  // save entry and so fails with -1, but detaching succeeds and empties the list.
  lib->state = DRW_STATE_LIBRARY;
  EXPECT_EQ(drw_write_file(lib, file("lib.g").c_str()), -1);
  EXPECT_EQ(drw_detach_library_if_plain(lib), 0);
  EXPECT_EQ(lib->first, nullptr);
  // Detaching leaves the drawing structure allocated, so it still has to be closed.
  drw_close(lib);
}

TEST_F(DrwOpenTest, SearchesByIdentifier) {
  ASSERT_EQ(drw_open(d, dir.path().c_str(), file("tank.g").c_str(), DRW_ANY_FILE_ID), 0);
  // A type of -999 accepts any type, and a found_type of -1 is this test's mark for no object.
  // Frame with OBJ_TEXT finds nothing because the identifier and the type must match on the same
  // object.
  struct Case {
    const char* ident;
    int case_flag;
    int type;
    int found_type;
  } cases[] = {{"Frame", 1, -999, OBJ_BOX},    {"frame", 1, -999, -1},  {"frame", 0, -999, OBJ_BOX},
               {"Frame", 1, OBJ_TEXT, -1},     {"Caption", 1, -999, OBJ_TEXT}, {"Wire", 0, OBJ_LINE, OBJ_LINE},
               {"Arc", 1, -999, OBJ_PARABOLA}};
  for (const Case& c : cases) {
    DrwObject* o = gobj_search(d, c.ident, c.case_flag, c.type);
    EXPECT_EQ(o ? gobj_code(o) : -1, c.found_type) << c.ident;
  }
  // Here the case flag is the last argument, whereas gobj_search takes it before the type. LAMP is
  // counted with flag 0, and a third argument of 0 gives 0 whatever the identifier.
  EXPECT_EQ(gobj_count_id(d->first, "LAMP", 10, 0), 1);
  EXPECT_EQ(gobj_count_id(d->first, "Frame", 10, 1), 1);
  EXPECT_EQ(gobj_count_id(d->first, "", 5, 1), 1);  // the ROOT
  EXPECT_EQ(gobj_count_id(d->first, "Lamp", 0, 1), 0);
}

}  // namespace

namespace {

// Points at a vector local to the test, so it must be null again before that vector goes. While it
// is null, messages are answered but not kept.
std::vector<int>* g_plo_log = nullptr;

// Init and release messages are answered before the log is looked at, so building and freeing
// objects adds nothing to the messages under test.
intptr_t logging_plo(DrwDrawing*, DrwObject*, int16_t msg, intptr_t) {
  if (msg == OBJ_MSG_INIT || msg == OBJ_MSG_RELEASE) return 1;
  if (g_plo_log) g_plo_log->push_back(msg);
  return 1;
}

TEST_F(DrwOpenTest, ScriptObjectsAreReachedBelowEveryObject) {
  // The host is set before the first PLO object is built and removed only after drw_close, so one
  // handler serves these objects for their whole life.
  static const DrwScriptHost host{logging_plo};
  drw_set_script_host(&host);
  std::vector<int> log;
  g_plo_log = &log;
  DrwDrawing* s = drw_new(0);
  DrwObject* box = dbuild_box(s, "Box", GrRect{0, 0, 5, 5});
  dbuild_child(box, dbuild_object(s, "PLO", "p1", GrRect{0, 0, 0, 0}));
  DrwObject* paint = dbuild_object(s, "PAINT", "paint", GrRect{0, 0, 0, 0});
  dbuild_child(box, paint);
  // p2 sits two levels below the box, so a walk over direct children alone would miss it.
  dbuild_child(paint, dbuild_object(s, "PLO", "p2", GrRect{0, 0, 0, 0}));
  DrwObject* comp = dbuild_composite(s, "Comp");
  DrwObject* member = dbuild_box(s, "Member", GrRect{0, 0, 1, 1});
  dbuild_child(member, dbuild_object(s, "PLO", "p3", GrRect{0, 0, 0, 0}));
  // A member is attached by its own call and not as a child. Reaching p3 therefore takes a walk
  // that enters members and then their children.
  gobj_add_member(comp, member);
  dbuild_top(s, box);
  dbuild_top(s, comp);
  // Only the two top objects are addressed: the box must pass the message to p1 and p2, the
  // composite to p3, which makes three entries.
  for (DrwObject* o = s->first; o; o = o->next) gobj_send_to_scripts(s, o, OBJ_MSG_LOADED, 0);
  EXPECT_EQ(log, (std::vector<int>{OBJ_MSG_LOADED, OBJ_MSG_LOADED, OBJ_MSG_LOADED}));
  // Outside the table generator the opener marks what has scripts.
  grt_set_program_mode(0);
  EXPECT_EQ(drw_compile_scripts(s), 0);
  grt_set_program_mode(1);
  // Comparing with 0x900 demands both bits, 0x100 and 0x800; a test for nonzero would pass with
  // one.
  EXPECT_EQ(box->flags & 0x900, 0x900u);
  EXPECT_NE(s->flags & DRW_HAS_SCRIPTS, 0u);
  // Releasing in run-time mode tells every script object first.
  log.clear();
  gr_runtime_mode = 1;
  drw_close(s);
  gr_runtime_mode = 0;
  EXPECT_EQ(log, (std::vector<int>{OBJ_MSG_CLOSING, OBJ_MSG_CLOSING, OBJ_MSG_CLOSING}));
  g_plo_log = nullptr;
  drw_set_script_host(nullptr);
}

// A script host's table that records the calls it gets.
struct Recorder {
  std::vector<std::string> calls;
  int compile_answer = 0;
};
// The callbacks take no user argument, so they share this one record. Each test that uses it
// assigns a fresh Recorder first.
Recorder rec;
// A null directory is recorded as empty text, leaving two spaces after the word load.
int r_load(DrwDrawing*, const char* dir, const char* name) {
  rec.calls.push_back(std::string("load ") + (dir ? dir : "") + " " + name);
  return 0;
}
int r_save(DrwDrawing*) {
  rec.calls.push_back("save");
  return 0;
}
int r_compile(DrwDrawing*, DrwObject* o) {
  rec.calls.push_back(std::string("compile ") + o->ident);
  return rec.compile_answer;
}
// A fixed nonzero answer tells the table's count from the 0 given when no table is set. The call
// is not recorded.
int r_count() { return 3; }
void r_message(const char* title, const char* text) { rec.calls.push_back(std::string(title) + "|" + text); }
void r_run(int passes) { rec.calls.push_back("run " + std::to_string(passes)); }
// Records only whether an argument came, since a pointer's value changes from run to run.
intptr_t r_plo(DrwDrawing*, DrwObject*, int16_t msg, intptr_t arg) {
  rec.calls.push_back("plo " + std::to_string(msg) + (arg ? " arg" : ""));
  return 1;
}

TEST_F(DrwOpenTest, WithoutTheScriptHostNothingPretends) {
  // The rest of the test depends on no table being set. Queries then answer 0, and requests that
  // would have to do something answer -1.
  ASSERT_EQ(drw_script_ops(), nullptr);
  EXPECT_EQ(drw_library_count(), 0);
  EXPECT_EQ(drw_libraries_stale(), 0);
  EXPECT_EQ(drw_library_loaded("d", "lib"), 0);
  EXPECT_EQ(drw_script_mentions(nullptr, "x"), 0);
  EXPECT_EQ(drw_open_loaded_library("d", "lib", d), -1);
  EXPECT_EQ(drw_rename_script_files("d", "lib", "a", "b"), -1);
  EXPECT_EQ(drw_replace_script_text(nullptr, "a", "b"), -1);
  drw_run_scripts(1);
  // With no message entry the text goes to standard error, so the capture must start before the
  // call.
  testing::internal::CaptureStderr();
  drw_show_message("Title", "text");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Title:\n\ttext\n");
}

TEST_F(DrwOpenTest, TheScriptHostsTableIsReached) {
  // The braces clear the whole table, so entries not assigned below are null.
  DrwScriptOps ops{};
  ops.library_load = r_load;
  ops.library_save = r_save;
  ops.library_count = r_count;
  ops.compile_object = r_compile;
  ops.message = r_message;
  ops.run_work = r_run;
  rec = Recorder();
  // The setter returns the previous table: null here, and &ops when the test takes its own table
  // out again. That must happen before the local ops goes out of scope.
  ASSERT_EQ(drw_set_script_ops(&ops), nullptr);
  ASSERT_EQ(dbuild_store(file("lib.pls").c_str(), "source", false), 0);
  // The same file gives -1 without a host. Here the open succeeds because the load entry answers
  // 0, and that entry receives the directory and the full path.
  EXPECT_EQ(drw_open(d, dir.path().c_str(), file("lib.pls").c_str(), DRW_ANY_FILE_ID), 0);
  EXPECT_FALSE(drw_script_source_stream().is_open());
  DrwDrawing* lib = drw_new(0);
  lib->state = DRW_STATE_LIBRARY;
  EXPECT_EQ(drw_write_file(lib, file("lib.g").c_str()), 0);
  drw_close(lib);
  EXPECT_EQ(drw_library_count(), 3);
  drw_run_scripts(2);
  drw_show_message("T", "x");
  EXPECT_EQ(drw_set_script_ops(nullptr), &ops);
  const std::vector<std::string> want = {"load " + dir.path() + " " + file("lib.pls"), "save", "run 2", "T|x"};
  EXPECT_EQ(rec.calls, want);
}

// A dash stands for a null directory or library name, which keeps null distinct from empty text in
// the record.
int r_rename(const char* dir, const char* library, const char* old_name, const char* new_name) {
  rec.calls.push_back(std::string("rename ") + (dir ? dir : "-") + " " + (library ? library : "-") + " " + old_name +
                      " " + new_name);
  return 0;
}

// A library file renamed over an existing one replaces it and takes its
// script files along; a rename that fails changes nothing and asks the
// script host for nothing.
TEST_F(DrwOpenTest, RenamingALibraryFileTakesItsScriptFilesAlong) {
  DrwScriptOps ops{};
  ops.rename_script_files = r_rename;
  rec = Recorder();
  ASSERT_EQ(drw_set_script_ops(&ops), nullptr);
  kxt::write_file(file("old.pls"), "old");
  // The target exists with other contents, so reading back "old" proves that it was replaced.
  kxt::write_file(file("new.pls"), "target");
  // The drawing's fields are pointed at these local arrays. They are set to null again before the
  // test ends, so that drw_close in TearDown never meets stack memory.
  char libdir[] = "lib", libname[] = "old.pls";
  d->library_dir = libdir;
  d->library_name = libname;
  EXPECT_EQ(drw_rename_library_file(d, file("old.pls").c_str(), file("new.pls").c_str()), 0);
  EXPECT_EQ(kxt::read_file(file("new.pls")), "old");
  EXPECT_FALSE(std::filesystem::exists(file("old.pls")));
  EXPECT_EQ(drw_rename_library_file(d, file("gone.pls").c_str(), file("new.pls").c_str()), -1);
  EXPECT_EQ(kxt::read_file(file("new.pls")), "old");
  d->library_dir = d->library_name = nullptr;
  EXPECT_EQ(drw_set_script_ops(nullptr), &ops);
  // Two renames were asked for but one is recorded: the failed one did not get as far as the
  // script host.
  EXPECT_EQ(rec.calls, std::vector<std::string>{"rename lib old.pls " + file("old.pls") + " " + file("new.pls")});
}

// The drawing-closed hook: the drawings it was called with, and how many
// display calls had been made by then.
std::vector<DrwDrawing*> g_closed;
size_t g_calls_at_close = 0;
// The log length at this moment is the index of the next display call, so calls at or above it
// came after the hook.
void closed_hook(DrwDrawing* drawing) {
  g_closed.push_back(drawing);
  g_calls_at_close = grt_calls().size();
}

TEST_F(DrwOpenTest, ReleaseTellsTheDisplayFirstAndAgainAfterTheClosedHooks) {
  ASSERT_EQ(drw_open(d, dir.path().c_str(), file("tank.g").c_str(), DRW_ANY_FILE_ID), 0);
  DrwBackground background{};
  // A nonzero surface gives the release something to hand back; it must read 0 afterwards.
  background.surface = 77;
  d->background = &background;
  ASSERT_EQ(gobj_add_region(d, 5, "r", 1, 2), 0);
  // Installed only after the open and the added region, so the log starts with the release and
  // index 0 is its first display call.
  grt_install();
  g_closed.clear();
  drw_set_closed_hook(closed_hook);
  gr_runtime_mode = 1;
  drw_free_objects(d);
  gr_runtime_mode = 0;
  EXPECT_EQ(drw_set_closed_hook(nullptr), closed_hook);
  // The display program forgets the drawing first; the closed hook runs;
  // the background bitmap's surface goes; the display is told again; the
  // lists go with their notices; then every object is cleared.
  std::vector<std::string> order;
  // Runs of dsp_object_cleared are folded into one entry, since there is one per object. The other
  // names are kept at every occurrence, so a repeated notice would fail the comparison.
  for (const std::string& n : grt_call_names())
    if (n == "dsp_object_release" || n == "dsp_release_handle" || n == "dsp_object_destroyed" ||
        n == "dsp_list_entry_removed" || (n == "dsp_object_cleared" && (order.empty() || order.back() != n)))
      order.push_back(n);
  EXPECT_EQ(order, (std::vector<std::string>{"dsp_object_release", "dsp_release_handle", "dsp_object_destroyed",
                                              "dsp_list_entry_removed", "dsp_object_cleared"}));
  const intptr_t dw = reinterpret_cast<intptr_t>(d);
  EXPECT_EQ(grt_calls()[0].name, "dsp_object_release");
  EXPECT_EQ(grt_calls()[0].args, std::vector<intptr_t>{dw});
  ASSERT_EQ(g_closed, std::vector<DrwDrawing*>{d});
  size_t destroyed = 0;
  while (destroyed < grt_calls().size() && grt_calls()[destroyed].name != "dsp_object_destroyed") ++destroyed;
  // Strictly less means at least one display call lies between the hook and the destroyed notice.
  // With the hook at length 1 and the surface released at index 1, the notice comes at 2 or later.
  EXPECT_LT(g_calls_at_close, destroyed);
  EXPECT_EQ(grt_calls()[destroyed].args, std::vector<intptr_t>{dw});
  EXPECT_EQ(background.surface, 0);
  EXPECT_EQ(d->first, nullptr);
  EXPECT_EQ(d->regions, nullptr);
  // The background is a local variable, so the drawing must let go of it before TearDown closes
  // the drawing.
  d->background = nullptr;
  grt_uninstall();
}

TEST_F(DrwOpenTest, TheClosedHookRunsInRunTimeModeUntilRemoved) {
  g_closed.clear();
  drw_set_closed_hook(closed_hook);
  EXPECT_EQ(drw_closed_hook(), closed_hook);
  ASSERT_EQ(drw_open(d, dir.path().c_str(), file("tank.g").c_str(), DRW_ANY_FILE_ID), 0);
  drw_free_objects(d);  // outside run-time mode: no hook
  EXPECT_TRUE(g_closed.empty());
  gr_runtime_mode = 1;
  // The drawing is already empty, yet the hook runs: the mode decides, not the contents.
  drw_free_objects(d);
  EXPECT_EQ(g_closed, std::vector<DrwDrawing*>{d});
  drw_set_closed_hook(nullptr);
  drw_free_objects(d);
  EXPECT_EQ(g_closed.size(), 1u);
  gr_runtime_mode = 0;
}

TEST_F(DrwOpenTest, ResetStateClearsTheRunTimeBitsAtEveryDepth) {
  // A composite whose member has a generic child, and a generic child of
  // its own, each saved drawn in a paint pass and hidden by the blink phase.
  DrwObject* group = dbuild_composite(d, "G");
  DrwObject* member = dbuild_box(d, "M", GrRect{0, 0, 10, 10});
  DrwObject* paint = dbuild_object(d, "PAINT", nullptr, GrRect{0, 0, 0, 0});
  DrwObject* bar = dbuild_object(d, "BAR", nullptr, GrRect{0, 0, 0, 0});
  ASSERT_TRUE(group && member && paint && bar);
  gobj_add_member(group, member);
  dbuild_child(member, paint);
  dbuild_child(group, bar);
  // Bits that must survive are mixed with the run-time ones, so a reset that simply zeroed the
  // flags would fail.
  const uint32_t kept = GOBJ_BLINK_SLOW | GOBJ_TAGS | GOBJ_OVERLAPS_ROOT | GOBJ_MODIFIED;
  std::vector<uint32_t> before;
  // The value is stored after the bits are added, so it also includes whatever flags the builders
  // had set.
  for (DrwObject* o : {group, member, paint, bar}) before.push_back(o->flags |= kept | DRW_RUNTIME_STATE_BITS);
  // One call on the composite must reach its member, its child and the member's child. The null
  // call after it must do nothing.
  drw_reset_state(group);
  drw_reset_state(nullptr);
  int i = 0;
  for (DrwObject* o : {group, member, paint, bar}) {
    EXPECT_EQ(o->flags, before[i] & ~DRW_RUNTIME_STATE_BITS) << i;
    EXPECT_EQ(o->flags & kept, kept) << i;
    ++i;
  }
  // The composite was never put on the drawing's top-level list, so TearDown would not reach it.
  gobj_free(d, group);
}

TEST_F(DrwOpenTest, ReleasingTheCurrentScriptForgetsIt) {
  DrwObject* o = gobj_create(d, "BOX");
  ASSERT_NE(o, nullptr);
  o->handler = r_plo;
  rec = Recorder();
  drw_set_current_script(d, o);
  EXPECT_EQ(drw_current_script(), o);
  EXPECT_EQ(drw_current_script_drawing(), d);
  drw_release_current_script(0);
  drw_release_current_script(0);  // nothing current: nothing sent
  EXPECT_EQ(drw_current_script(), nullptr);
  EXPECT_EQ(drw_current_script_drawing(), nullptr);
  // Two releases give one message with a nonzero argument, because the first already cleared the
  // current script.
  EXPECT_EQ(rec.calls, std::vector<std::string>{"plo 1035 arg"});
  // The object was only created, not linked into the drawing, so the test takes off its handler
  // and frees it by hand.
  o->handler = nullptr;
  gr_free(o);
}

}  // namespace
