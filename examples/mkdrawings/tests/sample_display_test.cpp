// The sample drawings (made at build time by mkdrawings) as a display
// program sees them through the recording display layer: opening, painting,
// a tag value changing and closing tank.g and valve.g each record, in order,
// what the display program is told at that step.
//
// The drawings are opened as a display program opens them (run-time mode
// with a display context, so that the dynamic objects bind their tags),
// with the script host's table installed and scripts left uncompiled; the
// script libraries as the table generator opens them, with the engine
// started.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/tags/kxfuncs.h"
#include "common/tags/nullkx.h"
#include "graphics/drwopen.h"
#include "graphics/dsp.h"
#include "graphics/gobjdynwork.h"
#include "graphics/gobjwork.h"
#include "graphics/grbitmap.h"
#include "graphics/grglobals.h"
#include "graphics/grhost.h"
#include "graphics/grpaths.h"
#include "graphics/testsupport/grtest.h"
#include "kernel/kx.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plobj/plobj.h"
#include "testing/kxtest.h"

namespace {

// What the display program is told about objects and whole drawings, with
// the object named: "op:TYPE/ident" when an argument is an object,
// else "op:drawing" when one is the drawing, "op" otherwise.
const char* const kWatched[] = {"dsp_object_begin",     "dsp_object_record_set", "dsp_object_cleared",
                                "dsp_object_changed",   "dsp_object_message",    "dsp_object_release",
                                "dsp_object_destroyed", "dsp_object_refresh",    "dsp_root_update",
                                "dsp_root_palette",     "dsp_root_clear",        "dsp_bind_attr",
                                "dsp_invalidate_rect",  "dsp_value_shown",       "dsp_paint_begin",
                                "dsp_paint_end",        "dsp_box_draw",
                                "dsp_composite_done"};

class SampleDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grt_set_program_mode(1);
    grt_install();
    kxfuncs_bind(&kx_null_funcs);
    plo_install_host();
    drw_app_dir() = dir.path().c_str();
    for (const char* domain : {"shared", "plant"})
      ASSERT_EQ(system(("mkdir -p " + dir.file(std::string(domain) + "/drw")).c_str()), 0);
    for (const char* f : {"shared/drw/tank.g", "shared/drw/tank.gs", "shared/drw/tank.gc", "plant/drw/valve.g",
                          "plant/drw/valve.gs", "plant/drw/valve.gc", "shared/drw/pumps.pls",
                          "shared/drw/pumps.plc", "plant/drw/area.pls", "plant/drw/area.plc"})
      kxt::write_file(dir.file(f), kxt::read_file(std::string(KX_SAMPLE_DRAWINGS "/") + f));
    gr_runtime_mode = 1;
    gr_display_context = &context;
  }
  void TearDown() override {
    gr_runtime_mode = 0;
    gr_display_context = nullptr;
    drw_set_closed_hook(nullptr);
    drw_set_script_host(nullptr);
    drw_set_script_ops(nullptr);
    kxfuncs_bind(nullptr);
    grt_uninstall();
  }

  // Labels are taken while the objects exist, so that the calls of a
  // release can still be named.
  std::string label(intptr_t word) const {
    if (word == reinterpret_cast<intptr_t>(drawing)) return "drawing";
    for (const auto& [o, name] : names)
      if (word == reinterpret_cast<intptr_t>(o)) return name;
    return "";
  }
  // The watched calls recorded since the last take, each labelled by the
  // first of its arguments that is the drawing or a known object.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const GrtCall& c : grt_calls()) {
      bool watched = false;
      for (const char* w : kWatched) watched = watched || c.name == w;
      if (!watched) continue;
      // An object argument names the call; else the drawing does.
      std::string what;
      for (intptr_t a : c.args)
        if (a != reinterpret_cast<intptr_t>(drawing) && !(what = label(a)).empty()) break;
      for (intptr_t a : c.args)
        if (what.empty() && a == reinterpret_cast<intptr_t>(drawing)) what = "drawing";
      out.push_back(c.name.substr(4) + (what.empty() ? "" : ":" + what));
    }
    grt_clear_calls();
    return out;
  }
  // Every object of the drawing (top-level objects and everything below).
  void collect() {
    objects.clear();
    for (DrwObject* top = drawing->first; top; top = top->next) {
      objects.push_back(top);
      DrwObject* m = nullptr;
      DrwObject* c = nullptr;
      for (DrwObject* o = gobj_walk_next(top, &m, &c); o; o = gobj_walk_next(top, &m, &c)) objects.push_back(o);
    }
    names.clear();
    for (DrwObject* o : objects) {
      char ident[GR_NAME_LEN + 1] = {};
      std::memcpy(ident, o->ident, GR_NAME_LEN);
      names.emplace_back(o, std::string(o->type->type_name) + "/" + ident);
    }
  }
  DrwObject* find(const char* type, const char* ident) {
    for (DrwObject* o : objects)
      if (std::strcmp(o->type->type_name, type) == 0 && std::strncmp(o->ident, ident, GR_NAME_LEN) == 0) return o;
    return nullptr;
  }

  // Opens the drawing; the calls of the open are kept for the checks,
  // labelled once the objects exist.
  std::vector<std::string> open(const char* domain, const std::string& file) {
    drawing = drw_new(0);
    grt_clear_calls();
    EXPECT_EQ(drw_open(drawing, domain, dir.file(file).c_str(), DRW_ANY_FILE_ID), 0);
    collect();
    return take();
  }
  std::vector<std::string> paint() {
    drawing->state |= DRW_STATE_SHOWN;
    drawing->background = &background;
    // The display program grants its lock.
    grt_set_answer(DSP_OP_object_lock, 0);
    grt_clear_calls();
    drw_redraw(drawing, 0);
    drw_paint(drawing, 0);
    return take();
  }
  // The value tag of a dynamic object changes to `value` (an analog, whose
  // value the display layer hands over as a double).
  std::vector<std::string> change(DrwObject* dynamic, uint32_t element, double value) {
    DynElementEvent ev{dynamic, element, KX_LT_ANALOG, 0x00010000, &value, sizeof value, nullptr};
    grt_clear_calls();
    gobj_send(drawing, dynamic, OBJ_MSG_TAG_CHANGED, reinterpret_cast<intptr_t>(&ev));
    return take();
  }
  std::vector<std::string> close() {
    grt_clear_calls();
    drw_free_objects(drawing);
    std::vector<std::string> calls = take();
    drw_close(drawing);
    drawing = nullptr;
    objects.clear();
    names.clear();
    return calls;
  }

  kxt::TempDir dir;
  int context = 0;
  DrwBackground background{};
  DrwDrawing* drawing = nullptr;
  std::vector<DrwObject*> objects;
  std::vector<std::pair<DrwObject*, std::string>> names;
};

using Calls = std::vector<std::string>;

// One scenario per sample drawing: the dynamic object whose value tag
// changes, and what each step tells the display program.
struct Scenario {
  const char* domain;
  const char* file;
  const char* changed_type;    // the dynamic object whose value changes
  uint32_t element;            // its value element
  Calls open, paint, change, close;
};

// By Part: reading creates every object (begin) and reads its record
// (record set) in file order, a composite's members inside its own record,
// generic children after their parent; ROOT hands its palette over while
// reading; a dynamic object built after reading binds its tags (PAINT its
// value, BAR its value; MESSAGE builds only on a TEXT, so binds nothing;
// a number constant is no tag). A redraw gives the ROOT its background redraw
// calls, then prepares every top-level object: ROOT hands the palette over
// and clears the display; a composite passes the message to its members,
// whose PAINT does not handle it and passes it to the display program. The
// paint, between its begin and end, draws every top-level object: ROOT
// passes that message to the display program, the composite draws its BOX
// member and is done. A changed BAR value redraws its parent composite and
// the value is shown; PAINT without thresholds selects no colour and shows
// nothing. Closing tells the display program first and again, then clears
// every object, generic children and members before their parent.
const Scenario kScenarios[] = {
    {"shared",
     "shared/drw/tank.g",
     "BAR",
     0x700,
     {"object_begin:ROOT/", "root_palette:drawing", "object_record_set:ROOT/", "object_begin:COMPOSITE/Panel",
      "object_begin:BOX/Lamp", "object_record_set:BOX/Lamp", "object_begin:PAINT/", "bind_attr:PAINT/",
      "object_record_set:PAINT/", "object_record_set:COMPOSITE/Panel", "object_begin:BAR/", "bind_attr:BAR/",
      "object_record_set:BAR/", "object_begin:MESSAGE/", "object_record_set:MESSAGE/", "object_begin:PLO/Script",
      "object_record_set:PLO/Script"},
     {"object_begin:drawing", "root_update:drawing", "object_refresh:ROOT/", "root_palette:drawing",
      "root_clear:drawing", "object_message:PAINT/", "paint_begin:drawing", "object_message:ROOT/",
      "box_draw:drawing", "composite_done:COMPOSITE/Panel", "paint_end:drawing"},
     {"box_draw:drawing", "composite_done:COMPOSITE/Panel", "value_shown:BAR/"},
     {"object_release:drawing", "object_destroyed:drawing", "object_cleared:ROOT/", "object_cleared:BAR/",
      "object_cleared:MESSAGE/", "object_cleared:PLO/Script", "object_cleared:PAINT/", "object_cleared:BOX/Lamp",
      "object_cleared:COMPOSITE/Panel"}},
    {"plant",
     "plant/drw/valve.g",
     "PAINT",
     0x600,
     {"object_begin:ROOT/", "root_palette:drawing", "object_record_set:ROOT/", "object_begin:COMPOSITE/Valve",
      "object_begin:BOX/Body", "object_record_set:BOX/Body", "object_begin:PAINT/", "bind_attr:PAINT/",
      "object_record_set:PAINT/", "object_record_set:COMPOSITE/Valve", "object_begin:MESSAGE/",
      "object_record_set:MESSAGE/", "object_begin:PLO/Script", "object_record_set:PLO/Script"},
     {"object_begin:drawing", "root_update:drawing", "object_refresh:ROOT/", "root_palette:drawing",
      "root_clear:drawing", "object_message:PAINT/", "paint_begin:drawing", "object_message:ROOT/",
      "box_draw:drawing", "composite_done:COMPOSITE/Valve", "paint_end:drawing"},
     {},
     {"object_release:drawing", "object_destroyed:drawing", "object_cleared:ROOT/", "object_cleared:MESSAGE/",
      "object_cleared:PLO/Script", "object_cleared:PAINT/", "object_cleared:BOX/Body",
      "object_cleared:COMPOSITE/Valve"}},
};

TEST_F(SampleDisplayTest, EachSampleDrawingTellsTheDisplayWhatThePartsSay) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.file);
    const Calls opened = open(s.domain, s.file);
    ASSERT_NE(drawing, nullptr);
    EXPECT_EQ(opened, s.open);
    EXPECT_EQ(paint(), s.paint);
    DrwObject* changed = find(s.changed_type, "");
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(change(changed, s.element, 75), s.change);
    EXPECT_EQ(close(), s.close);
  }
}

TEST_F(SampleDisplayTest, ScriptLibrariesAreToldReleasedAsOneDrawing) {
  // A script library opens as a drawing of one ROOT whose only generic
  // child is the library's script object; its release tells the display
  // program first and then releases it as a library: the script object,
  // then the ROOT.
  gr_runtime_mode = 0;
  gr_display_context = nullptr;
  ASSERT_EQ(plo_engine_start(dir.path().c_str()), 0);
  for (const auto& [domain, file] : {std::pair{"shared", "shared/drw/pumps.pls"}, {"plant", "plant/drw/area.pls"}}) {
    SCOPED_TRACE(file);
    open(domain, file);
    EXPECT_TRUE(drawing->state & DRW_STATE_LIBRARY);
    ASSERT_EQ(names.size(), 2u);
    const std::string root = names[0].second, plo = names[1].second;
    EXPECT_EQ(root.rfind("ROOT/", 0), 0u) << root;
    EXPECT_EQ(plo.rfind("PLO/", 0), 0u) << plo;
    EXPECT_EQ(close(), (Calls{"object_release:drawing", "object_cleared:" + plo, "object_cleared:" + root}));
  }
  plo_engine_stop();
}

}  // namespace
