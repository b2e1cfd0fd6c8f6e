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
#include <functional>
#include <set>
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
#include "graphics/gobjinput.h"
#include "graphics/gobjrec.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plcompile/plobject.h"
#include "scripthost/plinput/plinput.h"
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

// What the display program hears: reading creates every object (begin) and
// reads its record (record set) in file order, a composite's members inside
// its own record, generic children after their parent; ROOT hands its
// palette over while reading; a dynamic object built after reading binds
// its tags (PAINT its value, BAR its value; MESSAGE builds only on a TEXT,
// so binds nothing; a number constant is no tag). A redraw gives the ROOT
// its background redraw calls, then prepares every top-level object: ROOT
// hands the palette over and clears the display; a composite passes the
// message to its members, whose PAINT does not handle it and passes it to
// the display program. The paint, between its begin and end, draws every
// top-level object: ROOT passes that message to the display program, the
// composite draws its BOX member and is done. A changed BAR value redraws
// its parent composite and the value is shown; PAINT without thresholds
// selects no colour and shows nothing. The shapes around the valve (none of
// them dynamic but the entry field's TINPUT, which binds no tag) are read
// after it and tell the display program nothing more in these steps.
// Closing tells the display program first and again, then clears every
// object, generic children and members before their parent.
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
      "object_record_set:MESSAGE/", "object_begin:PLO/Script", "object_record_set:PLO/Script",
      "object_begin:ELLIPSE/Wheel", "object_record_set:ELLIPSE/Wheel", "object_begin:PARABOLA/Arc",
      "object_record_set:PARABOLA/Arc", "object_begin:LEGEND/Scale", "object_record_set:LEGEND/Scale",
      "object_begin:TEXT/Entry", "object_record_set:TEXT/Entry", "object_begin:TINPUT/", "object_record_set:TINPUT/"},
     {"object_begin:drawing", "root_update:drawing", "object_refresh:ROOT/", "root_palette:drawing",
      "root_clear:drawing", "object_message:PAINT/", "paint_begin:drawing", "object_message:ROOT/",
      "box_draw:drawing", "composite_done:COMPOSITE/Valve", "paint_end:drawing"},
     {},
     {"object_release:drawing", "object_destroyed:drawing", "object_cleared:ROOT/", "object_cleared:MESSAGE/",
      "object_cleared:PLO/Script", "object_cleared:PAINT/", "object_cleared:BOX/Body",
      "object_cleared:COMPOSITE/Valve", "object_cleared:ELLIPSE/Wheel", "object_cleared:PARABOLA/Arc",
      "object_cleared:LEGEND/Scale", "object_cleared:TINPUT/", "object_cleared:TEXT/Entry"}},
};

TEST_F(SampleDisplayTest, EachSampleDrawingTellsTheDisplayEveryStepInOrder) {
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

// ---- The display operations with their arguments.

// The operations whose calls the table below checks argument by argument.
const DspOp kArgued[] = {DSP_OP_composite_bounds, DSP_OP_drawing_size, DSP_OP_ellipse_fill,  DSP_OP_ellipse_rotate,
                         DSP_OP_figure_begin,     DSP_OP_input_begin,  DSP_OP_parabola_draw, DSP_OP_set_clip,
                         DSP_OP_set_font,         DSP_OP_set_line,     DSP_OP_shape_points,  DSP_OP_tag_resolve,
                         DSP_OP_text_begin,       DSP_OP_text_end,     DSP_OP_text_layout,   DSP_OP_text_measure,
                         DSP_OP_text_span};

// How each argument is shown: by content read at the call ('R' rectangle,
// 'P' point, 'F' figure, 'L' points counted by the next argument, 'S' text,
// 'T' text record: font and size), or by what it is ('v': the drawing, an
// object or one of its fields, a pointer the case named, a number, else
// p1, p2, ... in order of first appearance).
const char* shape_of(int op) {
  switch (op) {
    case DSP_OP_composite_bounds: return "vv";
    case DSP_OP_drawing_size: return "vvv";
    case DSP_OP_ellipse_fill: return "vvR";
    case DSP_OP_ellipse_rotate: return "vvPv";
    case DSP_OP_figure_begin: return "v";
    case DSP_OP_input_begin: return "";
    case DSP_OP_parabola_draw: return "vFv";
    case DSP_OP_set_clip: return "vvv";
    case DSP_OP_set_font: return "vvv";
    case DSP_OP_set_line: return "vvv";
    case DSP_OP_shape_points: return "vLv";
    case DSP_OP_tag_resolve: return "Svvvv";
    case DSP_OP_text_measure: return "vT";
    default: return "vvvv";  // the text operations
  }
}

std::string point(const GrPoint& p) { return "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")"; }
std::string points(const GrPoint* p, intptr_t n) {
  std::string out;
  for (intptr_t i = 0; i < n; ++i) out += (i ? " " : "") + point(p[i]);
  return out;
}

// One call: its operation, its words, and what the content arguments held
// when it was made ("" for the others).
struct Argued {
  int op;
  std::vector<intptr_t> args;
  std::vector<std::string> content;
};
std::vector<Argued> g_argued;

intptr_t take_argued(int op, const intptr_t* a, int n, void*) {
  Argued c{op, std::vector<intptr_t>(a, a + n), std::vector<std::string>(static_cast<size_t>(n))};
  const char* shape = shape_of(op);
  for (int i = 0; i < n && shape[i]; ++i) {
    const void* p = reinterpret_cast<const void*>(a[i]);
    switch (shape[i]) {
      case 'R': {
        const GrRect* r = static_cast<const GrRect*>(p);
        c.content[i] = "(" + std::to_string(r->x1) + "," + std::to_string(r->y1) + "," + std::to_string(r->x2) + "," +
                       std::to_string(r->y2) + ")";
        break;
      }
      case 'P': c.content[i] = point(*static_cast<const GrPoint*>(p)); break;
      case 'F': {
        const GrFigure* f = static_cast<const GrFigure*>(p);
        c.content[i] = "figure " + points(f->points, f->count) + " style " + std::to_string(f->style) + " mode " +
                       std::to_string(f->mode);
        break;
      }
      case 'L': c.content[i] = points(static_cast<const GrPoint*>(p), a[i + 1]); break;
      case 'S': c.content[i] = "\"" + std::string(static_cast<const char*>(p)) + "\""; break;
      case 'T': {
        const DrwTextRecord* t = static_cast<const DrwTextRecord*>(p);
        c.content[i] = "label \"" + std::string(t->font, strnlen(t->font, sizeof t->font)) + "\" " +
                       std::to_string(t->width) + "x" + std::to_string(t->height);
        break;
      }
      default: break;
    }
  }
  g_argued.push_back(std::move(c));
  // Otherwise answered as the null layer answers.
  intptr_t padded[DSP_MAX_ARGS] = {};
  for (int i = 0; i < n; ++i) padded[i] = a[i];
  return dsp_call(&dsp_null_funcs, op, padded);
}

class SampleArgumentsTest : public SampleDisplayTest {
 protected:
  void SetUp() override {
    SampleDisplayTest::SetUp();
    plinput_install();
    g_argued.clear();
  }
  void TearDown() override {
    gobj_input_reset_hooks();
    gobj_install_input(nullptr);
    SampleDisplayTest::TearDown();
  }
  void watch() {
    for (DspOp op : kArgued) grt_set_hook(op, take_argued);
    g_argued.clear();
  }
  void unwatch() {
    for (DspOp op : kArgued) grt_set_hook(op, nullptr);
  }
  // What an argument word is, while the drawing's objects exist.
  std::string word(intptr_t v, std::vector<intptr_t>* unknown) const {
    if (drawing && v == reinterpret_cast<intptr_t>(drawing)) return "drawing";
    if (drawing && v == reinterpret_cast<intptr_t>(&drawing->width)) return "drawing.width";
    if (drawing && v == reinterpret_cast<intptr_t>(&drawing->height)) return "drawing.height";
    for (const auto& [o, name] : names) {
      if (v == reinterpret_cast<intptr_t>(o)) return name;
      if (v == reinterpret_cast<intptr_t>(&o->rect)) return name + ".rect";
      if (v == reinterpret_cast<intptr_t>(o->line)) return name + ".line";
      if (v == reinterpret_cast<intptr_t>(o->fill)) return name + ".fill";
      if (gobj_code(o) == OBJ_TEXT && v == reinterpret_cast<intptr_t>(gobj_rec<DrwTextRecord>(o)->font))
        return name + ".font";
      if (gobj_code(o) == OBJ_ELLIPSE && v == reinterpret_cast<intptr_t>(&gobj_rec<DrwEllipseRecord>(o)->centre))
        return name + ".centre";
    }
    for (const auto& [p, name] : named)
      if (v == p) return name;
    if (v > -0x10000 && v < 0x10000) return std::to_string(v);
    for (size_t i = 0; i < unknown->size(); ++i)
      if ((*unknown)[i] == v) return "p" + std::to_string(i + 1);
    unknown->push_back(v);
    return "p" + std::to_string(unknown->size());
  }
  // The calls taken since watch(), as "op(argument, ...)".
  std::vector<std::string> argued() const {
    std::vector<std::string> out;
    std::vector<intptr_t> unknown;
    for (const Argued& c : g_argued) {
      std::string line = dsp_op_name(c.op) + 4;
      line += "(";
      for (size_t i = 0; i < c.args.size(); ++i)
        line += (i ? ", " : "") + (c.content[i].empty() ? word(c.args[i], &unknown) : c.content[i]);
      out.push_back(line + ")");
    }
    return out;
  }
  DrwObject* object(const char* type, const char* ident) {
    DrwObject* o = find(type, ident);
    EXPECT_NE(o, nullptr) << type << "/" << ident;
    return o;
  }

  std::vector<std::pair<intptr_t, std::string>> named;
};

// Each case opens a sample drawing as a display program does (run-time
// mode, display context, the input workers installed), takes one step and
// lists every call of the operations above that the step makes, each with
// its arguments.
TEST_F(SampleArgumentsTest, EachDisplayOperationIsCalledWithItsArguments) {
  GrRect clip{0, 0, 320, 240};
  GrRect out{};
  GrPoint press{24, 304};
  named = {{reinterpret_cast<intptr_t>(&clip), "clip"},
           {reinterpret_cast<intptr_t>(&out), "out"},
           {reinterpret_cast<intptr_t>(&press), "press"}};
  struct Case {
    const char* what;
    const char* domain;
    const char* file;
    std::function<void()> step;  // runs after the open, or opens itself when `opens`
    bool opens;
    Calls expected;
  };
  const Case cases[] = {
      {"valve.g opened into the drawing record of display window 7", "plant", "plant/drw/valve.g",
       [&] {
         drawing = drw_new(7);
         ASSERT_EQ(drw_open(drawing, "plant", dir.file("plant/drw/valve.g").c_str(), DRW_ANY_FILE_ID), 0);
       },
       true,
       {"drawing_size(7, drawing.width, drawing.height)"}},
      {"valve.g redrawn", "plant", "plant/drw/valve.g",
       [&] {
         grt_set_answer(DSP_OP_object_lock, 0);
         drw_redraw(drawing, 0);
       },
       false,
       // Only the TEXT prepares something that the operations show: its font.
       {"set_font(drawing, TEXT/Entry.font, TEXT/Entry)"}},
      {"valve.g painted inside a clip rectangle", "plant", "plant/drw/valve.g",
       [&] {
         drawing->state |= DRW_STATE_SHOWN;
         drawing->background = &background;
         grt_set_answer(DSP_OP_object_lock, 0);
         drw_paint(drawing, reinterpret_cast<intptr_t>(&clip));
       },
       false,
       // The clip is set and its save area restored around the objects; each
       // shape hands its line block over before it draws (the entry field
       // lies outside the clip); the scale measures its label first.
       {"set_clip(drawing, clip, p1)", "set_line(drawing, BOX/Body.line, 2)", "set_line(drawing, ELLIPSE/Wheel.line, 2)",
        "set_line(drawing, PARABOLA/Arc.line, 2)",
        "parabola_draw(drawing, figure (200,300) (250,220) (300,300) style 0 mode 1, 1)", "figure_begin(drawing)",
        "text_measure(drawing, label \"System\" 6x12)", "set_line(drawing, LEGEND/Scale.line, 2)",
        "set_clip(drawing, p1, 0)"}},
      {"tank.g painted whole", "shared", "shared/drw/tank.g",
       [&] {
         drawing->state |= DRW_STATE_SHOWN;
         drawing->background = &background;
         grt_set_answer(DSP_OP_object_lock, 0);
         drw_paint(drawing, 0);
       },
       false, {"set_clip(drawing, 0, p1)", "set_line(drawing, BOX/Lamp.line, 2)", "set_clip(drawing, p1, 0)"}},
      {"the wheel of valve.g turned by 90 degrees about its centre, as an editor turns it", "plant",
       "plant/drw/valve.g",
       [&] {
         gr_runtime_mode = 0;
         gobj_rotate(drawing, object("ELLIPSE", "Wheel"), GrPoint{300, 100}, 90);
         gr_runtime_mode = 1;
       },
       false,
       // The centre turns about the point; the extent is the display
       // program's, which the null answers leave as it was.
       {"ellipse_rotate(drawing, ELLIPSE/Wheel.centre, (300,100), 90)",
        "ellipse_fill(drawing, ELLIPSE/Wheel, (260,80,340,120))"}},
      {"the body of valve.g moved at run time", "plant", "plant/drw/valve.g",
       [&] { gobj_move(drawing, object("BOX", "Body"), GrPoint{30, 30}); }, false,
       // At run time the move is pending: the display program transforms a
       // copy of the four corners for the new bounds.
       {"shape_points(BOX/Body, (20,20) (60,60) (60,20) (20,60), 4)"}},
      {"the extent of valve.g asked of its ROOT", "plant", "plant/drw/valve.g",
       [&] { gobj_send(drawing, drawing->first, OBJ_MSG_BOUNDS, reinterpret_cast<intptr_t>(&out)); }, false,
       {"composite_bounds(drawing, out)"}},
      {"the entry field of valve.g takes the focus and a button press", "plant", "plant/drw/valve.g",
       [&] {
         DrwObject* entry = object("TEXT", "Entry");
         gobj_send(drawing, entry, OBJ_MSG_FOCUS, 1);
         gobj_send(drawing, entry, 43, reinterpret_cast<intptr_t>(&press));
       },
       false,
       // The focus starts the editing: span and cursor at 0, then the text
       // drawn between the cursor's hide and show; the press is laid out
       // between them too.
       {"text_span(drawing, TEXT/Entry, 0)", "text_end(drawing, TEXT/Entry, 0)", "text_begin(drawing, TEXT/Entry, 0)",
        "set_line(drawing, TEXT/Entry.line, 2)", "text_end(drawing, TEXT/Entry, 0)",
        "text_begin(drawing, TEXT/Entry, 0)", "text_layout(drawing, TEXT/Entry, 43, press)",
        "text_end(drawing, TEXT/Entry, 0)"}},
      {"the entry field's input of valve.g is taken", "plant", "plant/drw/valve.g",
       [&] { gobj_send(drawing, object("TINPUT", ""), OBJ_MSG_FOCUS_LIST, 0); }, false,
       // Without a value tag nothing can be written: the input is refused
       // and the field drawn again.
       {"input_begin()", "set_line(drawing, TEXT/Entry.line, 2)"}},
      {"the FLOW tag of valve.g's script resolved with the display program's argument 5", "plant",
       "plant/drw/valve.g",
       [&] {
         PlObject* script = plobj_of_object(object("PLO", "Script"));
         ASSERT_NE(script, nullptr);
         PlScriptTag* flow = script->tags.find_by_name("FLOW");
         ASSERT_NE(flow, nullptr);
         // Only a display program resolves tags.
         grt_set_program_mode(0);
         flow->resolve_with(5);
         grt_set_program_mode(1);
       },
       false, {"tag_resolve(\"FLOW\", p1, p2, p3, 5)"}},
  };
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.opens) {
      watch();
      c.step();
      collect();
    } else {
      open(c.domain, c.file);
      ASSERT_NE(drawing, nullptr);
      watch();
      c.step();
    }
    const Calls calls = argued();
    unwatch();
    EXPECT_EQ(calls, c.expected);
    for (const std::string& call : calls) seen.insert(call.substr(0, call.find('(')));
    close();
    grt_install();  // the display program's lock as before: not granted
  }
  // The table calls every one of them.
  for (DspOp op : kArgued) EXPECT_EQ(seen.count(dsp_op_name(op) + 4), 1u) << dsp_op_name(op);
}

// A view reads the script objects' records through the script streams as
// an open does and leaves them closed, so that an open of the same drawing
// after it reads the same objects and scripts as an open alone.
TEST_F(SampleDisplayTest, AnOpenAfterAViewReadsWhatAnOpenAloneReads) {
  for (const auto& [domain, file] : {std::pair{"shared", "shared/drw/tank.g"}, {"plant", "plant/drw/valve.g"}}) {
    SCOPED_TRACE(file);
    // The objects, and each script's code and declared tags.
    auto read = [&, domain = domain, file = file] {
      open(domain, file);
      std::vector<std::string> what;
      for (const auto& [o, name] : names) {
        what.push_back(name);
        if (PlObject* script = gobj_code(o) == OBJ_PLO ? plobj_of_object(o) : nullptr)
          what.push_back(std::string(script->text.code.c_str()) + " / " + std::to_string(script->tags.count()) +
                         " tags");
      }
      close();
      return what;
    };
    const std::vector<std::string> alone = read();
    ASSERT_FALSE(alone.empty());
    drawing = drw_new(0);
    ASSERT_EQ(drw_open_view(drawing, domain, dir.file(file).c_str(), DRW_ANY_FILE_ID), 0);
    drw_close(drawing);
    drawing = nullptr;
    EXPECT_EQ(read(), alone);
  }
}

}  // namespace
