// Dynamic object workers: threshold selection, PAINT's build, colours,
// blink mode, clone and preview, and number pictures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "graphics/drwbuild/drwbuild.h"
#include "graphics/gobjdynwork.h"
#include "graphics/gobjwork.h"
#include "graphics/grhost.h"
#include "graphics/grlists.h"
#include "graphics/testsupport/grtest.h"
#include "kernel/kx.h"

namespace {

// Runs the workers of dynamic objects against a recorded display layer and checks what they do to
// their parent object. Most fixtures put one dynamic object under a host, give it the worker
// handler by hand and set its attributes as text. gobj_dynamic_build then turns the attributes
// into run-time tables, after which DynElementEvent messages report tag values by element number.
// Results are read from the host's fields, the worker's record and the list from grt_calls(),
// which a test clears before the step it wants to observe. Previews follow a path of their own in
// which phase 0 starts, 1 steps and 2 ends.
intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

TEST(DynNumberPicture, DigitsAndPointGiveWidthAndDecimals) {
  struct Case {
    const char* picture;
    const char* format;
    int width;
  } cases[] = {{"XXXXXXXXX.X", "%11.1lf", 11}, {"XXXXXXXXXX", "%10.0lf", 10}, {"xxx.XX", "%6.2lf", 6},
               {"", "%3.0lf", 4},             {"##", "%3.0lf", 4},          {"%5.1f", "%5.1f", -1}};
  for (const Case& c : cases) {
    char format[32];
    EXPECT_EQ(dyn_number_format(c.picture, format, sizeof format), c.width) << c.picture;
    EXPECT_STREQ(format, c.format) << c.picture;
  }
}

TEST(DynThresholds, SortedLargestFirstAndSelected) {
  DynThreshold t[3] = {};
  t[0].threshold = 50;
  t[1].threshold = 0;
  t[2].threshold = 100;
  dyn_threshold_sort(t, 3);
  EXPECT_EQ(t[0].threshold, 100);
  EXPECT_EQ(t[2].threshold, 0);
  // Selection takes the first entry, from the largest down, whose threshold is not above the
  // value: 75 passes over 100 and stops at 50. A value below every threshold gets the last entry,
  // and an empty table answers -1.
  EXPECT_EQ(dyn_threshold_select(t, 3, 75), 1);
  EXPECT_EQ(dyn_threshold_select(t, 3, -5), 2);
  EXPECT_EQ(dyn_threshold_select(t, 3, 100), 0);
  EXPECT_EQ(dyn_threshold_select(t, 0, 1), -1);
}

// A PAINT object under a filled box. Its three thresholds are deliberately stored unsorted, so
// that tests can tell the stored index from the place in the built table.
class DynPaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grt_set_program_mode(1);
    gr_runtime_mode = 0;
    grt_install();
    d = dbuild_new(640, 480, 1, "paint");
    host = dbuild_box(d, "Host", GrRect{0, 0, 10, 10});
    host->handler = gobj_worker_handler;
    host->line[0] = 0;  // fill target
    dbuild_top(d, host);
    paint = dbuild_object(d, "PAINT", nullptr, GrRect{0, 0, 0, 0});
    dbuild_child(host, paint);
    paint->handler = gobj_dynamic_worker_handler;
    dbuild_attr(d, paint, 0x548, "LEVEL");
    // Thresholds 0, 50 and 100, stored out of order; colour A 10 + index.
    const char* values[] = {"50", "0", "100"};
    // Gives the pairs 50 with colour 10, 0 with 11 and 100 with 12. After the build the table
    // reads 100, 50, 0, hence colours 12, 10, 11.
    for (int i = 0; i < 3; ++i) {
      dbuild_attr(d, paint, 0x768 + i, values[i]);
      dbuild_attr(d, paint, 0x708 + i, std::to_string(10 + i).c_str());
    }
  }
  void TearDown() override {
    // Release goes to the object while it and its drawing still exist; dbuild_free ends both.
    gobj_send(d, paint, OBJ_MSG_RELEASE, 0);
    dbuild_free(d);
    grt_uninstall();
  }
  intptr_t change(uint32_t element, double value) {
    // The event carries the address of the parameter value, which is good only for the length of
    // this send.
    DynElementEvent ev{paint, element, KX_LT_ANALOG, 0, &value, 0, nullptr};
    return gobj_send(d, paint, OBJ_MSG_TAG_CHANGED, w(&ev));
  }
  DrwDrawing* d = nullptr;
  DrwObject* host = nullptr;
  DrwObject* paint = nullptr;
};

TEST_F(DynPaintTest, ValueSelectsEntryAndColoursParent) {
  grt_clear_calls();
  ASSERT_EQ(gobj_dynamic_build(d, paint), 1);
  // The value tag is bound as 0x600.
  bool bound = false;
  for (const GrtCall& c : grt_calls())
    if (c.op == DSP_OP_bind_attr && c.args[3] == 0x600) bound = true;
  EXPECT_TRUE(bound);
  const DrwPaintRecord& r = *gobj_rec<DrwPaintRecord>(paint);
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.def.head, 2u);
  struct Step {
    double value;
    intptr_t answer;
    uint32_t colour;
  } steps[] = {{75, 1, 10}, {-5, 1, 11}, {100, 1, 12}, {150, 0, 12}};
  for (const Step& s : steps) {
    // 99 is none of the entry colours, so it survives only if the worker did not write the fill.
    host->fill[2] = 99;
    EXPECT_EQ(change(0x600, s.value), s.answer) << s.value;
    // The same entry again leaves the parent untouched.
    EXPECT_EQ(host->fill[2], s.answer ? s.colour : 99u) << s.value;
  }
  // An element number that PAINT does not know answers -1, as distinct from 0 for a change without
  // effect.
  EXPECT_EQ(change(0x777, 1), -1);
}

TEST_F(DynPaintTest, BlinkModeMovesParentOnAndOffWatchList) {
  // 0x749 addresses stored entry 1, whose threshold is 0. The mode has to travel with its entry
  // when the table is sorted.
  dbuild_attr(d, paint, 0x749, "2");  // the 0 entry blinks in mode 2
  ASSERT_EQ(gobj_dynamic_build(d, paint), 1);
  EXPECT_EQ(change(0x600, -5), 1);
  EXPECT_EQ(host->flags & 3u, 2u);
  EXPECT_NE(d->watches, nullptr);
  // Sets the state in which the blink phase has just hidden the parent. Moving to an entry that
  // does not blink must clear this bit too, or the parent would stay hidden once it is off the
  // watch list.
  host->flags |= GOBJ_HIDDEN;
  EXPECT_EQ(change(0x600, 75), 1);
  EXPECT_EQ(host->flags & 3u, 0u);
  EXPECT_EQ(host->flags & GOBJ_HIDDEN, 0u);
  EXPECT_EQ(d->watches, nullptr);
}

TEST_F(DynPaintTest, TagThresholdChangeResortsTable) {
  dbuild_attr(d, paint, 0x76B, "LIMIT");  // a fourth threshold from a tag
  ASSERT_EQ(gobj_dynamic_build(d, paint), 1);
  const DrwPaintRecord& r = *gobj_rec<DrwPaintRecord>(paint);
  ASSERT_EQ(r.count, 4);
  EXPECT_EQ(change(0x600, 75), 1);
  // Element 0x604 belongs to the tag threshold in stored entry 3. Once it is 70 the table must
  // read 100, 70, 50, 0, and the last value, 75, now selects 70 where it selected 50 before.
  EXPECT_EQ(change(0x604, 70), 1);  // the tag threshold becomes 70 and is selected
  EXPECT_EQ(r.table[r.current].threshold, 70);
  EXPECT_EQ(change(0x60F, 1), 0);  // no such entry
}

TEST_F(DynPaintTest, CloneCopiesThresholdTable) {
  ASSERT_EQ(gobj_dynamic_build(d, paint), 1);
  // The message fills a raw record supplied by the caller. Nothing releases that buffer's contents
  // by itself, so the copied table and block are freed by hand at the end.
  alignas(16) unsigned char copy[128] = {};
  ASSERT_EQ(gobj_send(d, paint, OBJ_MSG_CLONE, w(copy)), 1);
  DrwPaintRecord* c = reinterpret_cast<DrwPaintRecord*>(copy);
  const DrwPaintRecord& r = *gobj_rec<DrwPaintRecord>(paint);
  ASSERT_EQ(c->count, 3);
  ASSERT_NE(c->table, r.table);
  // Equal contents at a different address show a deep copy; with a shared table, the frees below
  // would take it from the original as well.
  EXPECT_EQ(std::memcmp(c->table, r.table, 3 * sizeof(DynThreshold)), 0);
  gr_free(c->table);
  gr_free(c->def.block);
}

TEST_F(DynPaintTest, PreviewCyclesFromLastEntryAndFreesAtEnd) {
  DynPreviewStep step{0, '#'};
  ASSERT_EQ(gobj_send(d, paint, OBJ_MSG_PREVIEW, w(&step)), 1);
  // Sorted 100, 50, 0: the preview starts at the last entry (0, colour 11).
  const uint32_t want[] = {11, 10, 12, 11};
  for (uint32_t colour : want) {
    // The message writes the phase back, so it is set anew before each step.
    step.phase = 1;
    EXPECT_EQ(gobj_send(d, paint, OBJ_MSG_PREVIEW, w(&step)), 1);
    EXPECT_EQ(step.phase, 1);
    EXPECT_EQ(host->fill[2], colour);
  }
  step.phase = 2;
  EXPECT_EQ(gobj_send(d, paint, OBJ_MSG_PREVIEW, w(&step)), 1);
  EXPECT_EQ(gobj_rec<DrwPaintRecord>(paint)->table, nullptr);
  // A step after the end finds no table, answers 0 and sets the phase to 0, which tells the caller
  // that no preview is running.
  step.phase = 1;
  EXPECT_EQ(gobj_send(d, paint, OBJ_MSG_PREVIEW, w(&step)), 0);
  EXPECT_EQ(step.phase, 0);
}

// A change that answers 1 shows itself only while the drawing is shown, the
// parent not hidden by the blink phase, its rectangle visible and redraw not
// suppressed: invalidated when the parent overlaps the root, else drawn.
TEST_F(DynPaintTest, ChangeRedrawsParentOnlyWhileShown) {
  ASSERT_EQ(gobj_dynamic_build(d, paint), 1);
  grt_clear_calls();
  // One draw of the parent by itself shows which display operation it begins with; that operation
  // later serves as the sign that the parent was drawn.
  gobj_send(d, host, OBJ_MSG_DRAW, 0);
  ASSERT_FALSE(grt_calls().empty());
  const int draw_op = grt_calls()[0].op;  // the parent's own drawing
  struct Case {
    uint16_t state;
    intptr_t visible;
    uint32_t parent_flags;
    double value;
    // Order matters here, because the selected entry carries over from case to case. Values
    // alternate between the 50 and the 0 entry so that each one is a change, except -4, which
    // stays on the 0 entry reached by -5.
    int invalidated, drawn;
  } cases[] = {
      {0, 1, 0, 75, 0, 0},
      {DRW_STATE_SHOWN, 1, 0, -5, 0, 1},
      {DRW_STATE_SHOWN, 1, 0, -4, 0, 0},  // the same entry: answer 0, nothing shown
      {DRW_STATE_SHOWN, 1, GOBJ_OVERLAPS_ROOT, 75, 1, 0},
      {DRW_STATE_SHOWN, 0, 0, -5, 0, 0},
      {DRW_STATE_SHOWN | DRW_STATE_PAINT_ANY, 1, 0, 75, 0, 0},
      {DRW_STATE_SHOWN, 1, GOBJ_HIDDEN, -5, 0, 0},
  };
  for (const Case& c : cases) {
    d->state = c.state;
    // Both bits are cleared before the case sets its own, so none is left from the case before,
    // while the parent's other flags are kept.
    host->flags = (host->flags & ~static_cast<uint32_t>(GOBJ_OVERLAPS_ROOT | GOBJ_HIDDEN)) | c.parent_flags;
    grt_set_answer(DSP_OP_rect_visible, c.visible);
    grt_clear_calls();
    change(0x600, c.value);
    int invalidated = 0, drawn = 0;
    for (const GrtCall& call : grt_calls()) {
      invalidated += call.op == DSP_OP_invalidate_rect;
      drawn += call.op == draw_op;
    }
    EXPECT_EQ(invalidated, c.invalidated) << c.state << " " << c.parent_flags << " " << c.value;
    // Only zero or more is compared, as a single draw may call the operation several times.
    EXPECT_EQ(drawn > 0, c.drawn > 0) << c.state << " " << c.parent_flags << " " << c.value;
  }
  // Puts the drawing back to not shown before TearDown sends its release.
  d->state = 0;
  host->flags &= ~static_cast<uint32_t>(GOBJ_OVERLAPS_ROOT | GOBJ_HIDDEN);
}

// What a shown change tells the display layer: the value slot of the
// object's element (object, drawing, element) and the value shown in it
// (drawing, slot, element, value address); an update of the parent that
// the display program has pending (attr_pending answering 0) is its own to
// show, so the parent is not drawn.
TEST_F(DynPaintTest, ShownChangeTellsTheValueThroughItsSlot) {
  ASSERT_EQ(gobj_dynamic_build(d, paint), 1);
  d->state = DRW_STATE_SHOWN;
  // An arbitrary slot number; it has to come back as the second argument of value_shown.
  grt_set_answer(DSP_OP_value_slot, 1234);
  struct Case {
    double value;
    intptr_t pending;            // attr_pending's answer; -1: the null answer
    int shown, drawn, asked;
  } cases[] = {{75, -1, 1, 1, 1}, {80, -1, 0, 0, 0}, {-5, 0, 1, 0, 1}, {100, -1, 1, 1, 1}};
  for (const Case& c : cases) {
    if (c.pending >= 0) grt_set_answer(DSP_OP_attr_pending, c.pending);
    else grt_set_answer(DSP_OP_attr_pending, w(host));
    grt_clear_calls();
    double value = c.value;
    // Built here and not through a helper, because the address of value is compared with the
    // argument the display receives.
    DynElementEvent ev{paint, 0x600, KX_LT_ANALOG, 0, &value, 0, nullptr};
    gobj_send(d, paint, OBJ_MSG_TAG_CHANGED, w(&ev));
    int shown = 0, drawn = 0, asked = 0;
    for (const GrtCall& call : grt_calls()) {
      if (call.op == DSP_OP_value_slot) {
        EXPECT_EQ(call.args, (std::vector<intptr_t>{w(paint), w(d), 0x600}));
      }
      if (call.op == DSP_OP_value_shown) {
        EXPECT_EQ(call.args, (std::vector<intptr_t>{w(d), 1234, 0x600, w(&value)}));
        ++shown;
      }
      if (call.op == DSP_OP_attr_pending) {
        EXPECT_EQ(call.args, (std::vector<intptr_t>{w(host), w(d), w(&host->rect), 0}));
        ++asked;
      }
      drawn += call.op == DSP_OP_box_draw;
    }
    EXPECT_EQ(shown, c.shown) << c.value;
    EXPECT_EQ(drawn, c.drawn) << c.value;
    EXPECT_EQ(asked, c.asked) << c.value;
  }
  d->state = 0;
}

TEST_F(DynPaintTest, PreviewStepMayBeMappedByTheDisplay) {
  DynPreviewStep step{0, '#'};
  ASSERT_EQ(gobj_send(d, paint, OBJ_MSG_PREVIEW, w(&step)), 1);
  // Sorted 100, 50, 0 (colours 12, 10, 11). An index outside the table
  // keeps the step's own (the first step: the last entry); then the display
  // maps every step to the first entry.
  grt_set_answer(DSP_OP_value_slot_index, 3);
  step.phase = 1;
  ASSERT_EQ(gobj_send(d, paint, OBJ_MSG_PREVIEW, w(&step)), 1);
  EXPECT_EQ(host->fill[2], 11u);
  // Index 0 is the entry 100 with colour 12. Two steps in a row must both give it, although the
  // preview's own order would have moved on.
  grt_set_answer(DSP_OP_value_slot_index, 0);
  for (int i = 0; i < 2; ++i) {
    step.phase = 1;
    ASSERT_EQ(gobj_send(d, paint, OBJ_MSG_PREVIEW, w(&step)), 1);
    EXPECT_EQ(host->fill[2], 12u);
  }
  step.phase = 2;
  gobj_send(d, paint, OBJ_MSG_PREVIEW, w(&step));
}

TEST_F(DynPaintTest, PositionTagsMoveTheParentThroughItsValueHandle) {
  ASSERT_EQ(gobj_dynamic_build(d, paint), 1);
  grt_set_answer(DSP_OP_value_handle, 4321);
  grt_clear_calls();
  // The answer is 0 because no entry was selected, yet the display is called twice: first for the
  // handle of the parent, then to send through that handle. Comparing the whole list of names
  // checks the order and that nothing else was called.
  EXPECT_EQ(change(0x611, 3), 0);
  std::vector<std::string> names;
  for (const GrtCall& c : grt_calls()) {
    names.push_back(c.name);
    if (c.op == DSP_OP_value_handle) {
      EXPECT_EQ(c.args, std::vector<intptr_t>{w(host)});
    }
    if (c.op == DSP_OP_value_send) {
      EXPECT_EQ(c.args, (std::vector<intptr_t>{w(d), 4321, 1}));
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"dsp_value_handle", "dsp_value_send"}));
}

TEST_F(DynPaintTest, MessagesItDoesNotHandleGoToTheDisplay) {
  grt_clear_calls();
  // PAINT has no handling of its own for this message, unlike BAR, which rescales on it. The
  // object, the message number and the argument 7 must reach the display unchanged.
  EXPECT_EQ(gobj_send(d, paint, OBJ_MSG_PREPARE, 7), 1);
  ASSERT_EQ(grt_calls().size(), 1u);
  EXPECT_EQ(grt_calls()[0].name, "dsp_object_message");
  EXPECT_EQ(grt_calls()[0].args, (std::vector<intptr_t>{w(d), w(paint), OBJ_MSG_PREPARE, 7}));
}

TEST_F(DynPaintTest, DrawPassesToParentUnlessHiddenByBlink) {
  grt_clear_calls();
  gobj_send(d, paint, OBJ_MSG_DRAW, 0);
  const size_t drawn = grt_calls().size();
  host->flags |= GOBJ_HIDDEN;
  grt_clear_calls();
  gobj_send(d, paint, OBJ_MSG_DRAW, 0);
  EXPECT_EQ(grt_calls().size(), 0u);
  // Guards the check above: without a draw that makes calls while the parent is visible, an empty
  // list after hiding would prove nothing.
  EXPECT_GT(drawn, 0u);
}

}  // namespace

namespace {

// A BAR under a box 20 wide and 100 high with the range 0 to 100, so one unit is one pixel and the
// expected rectangles can be read off the values.
class DynBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grt_set_program_mode(1);
    gr_runtime_mode = 0;
    grt_install();
    d = dbuild_new(640, 480, 1, "bar");
    host = dbuild_box(d, "Host", GrRect{0, 0, 20, 100});
    host->handler = gobj_worker_handler;
    dbuild_top(d, host);
    bar = dbuild_object(d, "BAR", nullptr, GrRect{0, 0, 0, 0});
    dbuild_child(host, bar);
    bar->handler = gobj_dynamic_worker_handler;
    // Two different colours, so that tests can tell the filled part, 7, from the remainder, 8.
    bar->line[2] = 7;
    bar->line[3] = 8;
    dbuild_attr(d, bar, 0x548, "LEVEL");
    dbuild_attr(d, bar, 0x5E6, "0");
    dbuild_attr(d, bar, 0x5E8, "100");
    dbuild_attr(d, bar, 0x566, "1");  // grows from y2 towards y1
  }
  void TearDown() override {
    gobj_send(d, bar, OBJ_MSG_RELEASE, 0);
    dbuild_free(d);
    grt_uninstall();
  }
  intptr_t change(uint32_t element, double value) {
    DynElementEvent ev{bar, element, KX_LT_ANALOG, 0, &value, 0, nullptr};
    return gobj_send(d, bar, OBJ_MSG_TAG_CHANGED, w(&ev));
  }
  // The rectangles drawn and their fill colours, taken while the calls
  // happen (their arguments point to the worker's locals).
  struct Drawn {
    // Holds the colour of the latest set_fill call; a rectangle is stored with whatever colour was
    // set before it.
    uint32_t colour = 0;
    std::vector<std::pair<GrRect, uint32_t>> rects;
  };
  static intptr_t on_fill(int, const intptr_t* args, int, void* user) {
    // The second argument is the address of a fill array, whose element 2 is the colour.
    static_cast<Drawn*>(user)->colour = reinterpret_cast<const uint32_t*>(args[1])[2];
    return 0;
  }
  static intptr_t on_rect(int, const intptr_t* args, int, void* user) {
    Drawn* out = static_cast<Drawn*>(user);
    out->rects.push_back({*reinterpret_cast<const GrRect*>(args[1]), out->colour});
    return 0;
  }
  std::vector<std::pair<GrRect, uint32_t>> drawn() {
    Drawn out;
    grt_set_hook(DSP_OP_set_fill, on_fill, &out);
    grt_set_hook(DSP_OP_draw_rect, on_rect, &out);
    gobj_send(d, bar, OBJ_MSG_DRAW, 0);
    // The hooks hold the address of the local out, so they are removed before this function
    // returns.
    grt_set_hook(DSP_OP_set_fill, nullptr);
    grt_set_hook(DSP_OP_draw_rect, nullptr);
    return out.rects;
  }
  DrwBarRecord& rec() { return *gobj_rec<DrwBarRecord>(bar); }
  DrwDrawing* d = nullptr;
  DrwObject* host = nullptr;
  DrwObject* bar = nullptr;
};

bool same(const GrRect& a, const GrRect& b) { return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2; }

TEST_F(DynBarTest, ValueAboveMaximumGivesFullBar) {
  ASSERT_EQ(gobj_dynamic_build(d, bar), 1);
  EXPECT_DOUBLE_EQ(rec().scale, 1.0);  // 100 pixels over 100 units
  // 150 is above the maximum, so the record keeps 100 and a single rectangle covers the whole
  // parent.
  EXPECT_EQ(change(0x700, 150), 1);
  EXPECT_EQ(rec().value, 100);
  auto rects = drawn();
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_TRUE(same(rects[0].first, host->rect));
  EXPECT_EQ(rects[0].second, 7u);
  // Half way: the lower half in the line colour, the rest in the second.
  EXPECT_EQ(change(0x700, 50), 1);
  rects = drawn();
  ASSERT_EQ(rects.size(), 2u);
  // 50 units are 50 pixels measured up from y2 = 100, which puts the border between the two parts
  // at y = 50.
  EXPECT_TRUE(same(rects[0].first, (GrRect{0, 50, 20, 100})));
  EXPECT_TRUE(same(rects[1].first, (GrRect{0, 0, 20, 50})));
  EXPECT_EQ(rects[1].second, 8u);
}

TEST_F(DynBarTest, EqualBoundsGiveUnitScaleAndNoBar) {
  ASSERT_EQ(gobj_dynamic_build(d, bar), 1);
  // Element 0x715 carries the minimum and 0x716 the maximum. With both at 100 the range is zero,
  // so the scale falls back to 1 instead of dividing by it, and drawing gives no rectangle at all.
  EXPECT_EQ(change(0x715, 100), 1);  // minimum becomes the maximum
  EXPECT_DOUBLE_EQ(rec().scale, 1.0);
  EXPECT_TRUE(drawn().empty());
  EXPECT_EQ(change(0x716, 300), 1);
  // 100 pixels over 300 - 100 units.
  EXPECT_DOUBLE_EQ(rec().scale, 0.5);
  EXPECT_EQ(change(0x720, 1), -1);
}

// Message 3 takes the scale again from the parent's height (directions 0,
// 1 and 4) or width (2, 3 and 5) over the range.
TEST_F(DynBarTest, PrepareTakesScaleFromParentSide) {
  struct Case {
    const char* direction;
    double scale;
  } cases[] = {{"0", 2.0}, {"1", 2.0}, {"4", 2.0}, {"2", 0.3}, {"3", 0.3}, {"5", 0.3}};
  for (const Case& c : cases) {
    dbuild_attr(d, bar, 0x566, c.direction);
    // Built with the old rectangle, 20 by 100, so the scale expected below can come only from the
    // message: 200 / 100 = 2.0 for the height and 30 / 100 = 0.3 for the width.
    ASSERT_EQ(gobj_dynamic_build(d, bar), 1);
    host->rect = GrRect{0, 0, 30, 200};
    EXPECT_EQ(gobj_send(d, bar, OBJ_MSG_PREPARE, 0), 1);
    EXPECT_DOUBLE_EQ(rec().scale, c.scale) << c.direction;
    host->rect = GrRect{0, 0, 20, 100};
  }
}

TEST_F(DynBarTest, BandsPerThresholdUpToValue) {
  // Turns on the bands: each threshold that is reached gets a stretch in its own colour instead of
  // one bar in a single colour.
  dbuild_attr(d, bar, 0x672, "1");
  const char* values[] = {"0", "30", "60"};
  for (int i = 0; i < 3; ++i) {
    dbuild_attr(d, bar, 0x768 + i, values[i]);
    dbuild_attr(d, bar, 0x708 + i, std::to_string(20 + i).c_str());
  }
  ASSERT_EQ(gobj_dynamic_build(d, bar), 1);
  EXPECT_EQ(change(0x700, 45), 1);
  const auto rects = drawn();
  ASSERT_EQ(rects.size(), 3u);
  // The value 45 gives 0 to 30 in colour 20, which is y 100 to 70, then 30 to 45 in colour 21,
  // which is y 70 to 55. The threshold 60 is not reached, so the rest has the remainder colour.
  EXPECT_TRUE(same(rects[0].first, (GrRect{0, 70, 20, 100})));
  EXPECT_EQ(rects[0].second, 20u);
  EXPECT_TRUE(same(rects[1].first, (GrRect{0, 55, 20, 70})));
  EXPECT_EQ(rects[1].second, 21u);
  EXPECT_TRUE(same(rects[2].first, (GrRect{0, 0, 20, 55})));
  EXPECT_EQ(rects[2].second, 8u);
}

}  // namespace

namespace {

TEST(DynMessageFormat, OnlyOneFittingConversionIsUsed) {
  const double analog = 12.34;
  const int32_t count = 42;
  const int16_t digital = 1;
  // A format is applied only if it holds exactly one conversion that fits the value's type;
  // otherwise the text is shown as it stands. "%*d" would read a second argument, "%n" would write
  // through one and "%s" would take a number for an address. "%%" does not count as a conversion,
  // so "%ld items, 100%%" is still used.
  struct Case {
    const char* format;
    int32_t type;
    const void* value;
    const char* shown;
  } cases[] = {
      {"Level %5.1f", KX_LT_ANALOG, &analog, "Level  12.3"},
      {"%s", KX_LT_ANALOG, &analog, "%s"},
      {"%d%d", KX_LT_LONG, &count, "%d%d"},
      {"%ld items, 100%%", KX_LT_LONG, &count, "42 items, 100%"},
      {"%-4d|", KX_LT_DIGITAL, &digital, "1   |"},
      {"%*d", KX_LT_LONG, &count, "%*d"},
      {"%f", KX_LT_LONG, &count, "%f"},
      {"%Lg", KX_LT_ANALOG, &analog, "12.34"},
      {"no conversion", KX_LT_ANALOG, &analog, "no conversion"},
      {"%n", KX_LT_LONG, &count, "%n"},
      {"[%s]", KX_LT_MESSAGE, "RUNNING", "[RUNNING]"},
      {"[%d]", KX_LT_MESSAGE, "RUNNING", "[%d]"},
      {"%5.1f", KX_LT_MAILBOX, &analog, "%5.1f"},
      {"100%", KX_LT_ANALOG, &analog, "100%"},
  };
  for (const Case& c : cases) {
    char out[257];
    const int n = dyn_format_value(c.format, c.type, c.value, out, sizeof out);
    EXPECT_STREQ(out, c.shown) << c.format;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.shown))) << c.format;
  }
}

// A MESSAGE under a text object. The parent's own text is the format for the value, so the worker
// has to save it before it writes anything there.
class DynMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grt_set_program_mode(1);
    gr_runtime_mode = 0;
    grt_install();
    d = dbuild_new(640, 480, 1, "msg");
    host = dbuild_text(d, "Host", GrPoint{0, 0}, "Level %5.1f");
    host->handler = gobj_worker_handler;
    dbuild_top(d, host);
    msg = dbuild_object(d, "MESSAGE", nullptr, GrRect{0, 0, 0, 0});
    dbuild_child(host, msg);
    msg->handler = gobj_dynamic_worker_handler;
    dbuild_attr(d, msg, 0x548, "LEVEL");
  }
  void TearDown() override {
    gobj_send(d, msg, OBJ_MSG_RELEASE, 0);
    dbuild_free(d);
    grt_uninstall();
  }
  std::string text() {
    ObjAttrRequest req{0x400, 0, 0};
    gobj_send(d, host, OBJ_MSG_GET_ATTR, w(&req));
    // The attribute answers an address and a length, and the string is made from both, so it does
    // not rely on a closing zero. A null address counts as an empty text.
    return req.value ? std::string(reinterpret_cast<const char*>(req.value), static_cast<size_t>(req.status)) : "";
  }
  intptr_t change(double value) {
    DynElementEvent ev{msg, 0xB00, KX_LT_ANALOG, 0, &value, 0, nullptr};
    return gobj_send(d, msg, OBJ_MSG_TAG_CHANGED, w(&ev));
  }
  DrwDrawing* d = nullptr;
  DrwObject* host = nullptr;
  DrwObject* msg = nullptr;
};

TEST_F(DynMessageTest, ValueShownThroughSavedParentText) {
  ASSERT_EQ(gobj_dynamic_build(d, msg), 1);
  // The build has taken the format over into the record and blanked the parent, which stays empty
  // until the first value arrives.
  EXPECT_EQ(text(), "");
  EXPECT_EQ(change(12.34), 1);
  EXPECT_EQ(text(), "Level  12.3");
  // Compared is the text and not the number: 12.31 also gives " 12.3", so the parent is left
  // alone.
  EXPECT_EQ(change(12.31), 0);  // the same text: nothing set
  // TearDown sends this message again, so a second release must find nothing left to free.
  gobj_send(d, msg, OBJ_MSG_RELEASE, 0);
  EXPECT_EQ(gobj_rec<DrwMessageRecord>(msg)->saved, nullptr);
}

TEST_F(DynMessageTest, LevelThresholdsColourParent) {
  dbuild_attr(d, msg, 0x5F6, "TANK");
  dbuild_attr(d, msg, 0x768, "0");
  dbuild_attr(d, msg, 0x769, "80");
  // 90 reaches the threshold 80 of entry 1. Its colour attribute 0x709 holds 5, the number the
  // parent must report afterwards.
  dbuild_attr(d, msg, 0x709, "5");
  dbuild_attr(d, msg, 0x729, "6");
  ASSERT_EQ(gobj_dynamic_build(d, msg), 1);
  double v = 90;
  DynElementEvent ev{msg, 0xB18, KX_LT_ANALOG, 0, &v, 0, nullptr};
  EXPECT_EQ(gobj_send(d, msg, OBJ_MSG_TAG_CHANGED, w(&ev)), 1);
  ObjAttrRequest req{0x401, 0, 0};
  // Unlike the text, this attribute comes back as the answer of the message itself.
  EXPECT_EQ(gobj_send(d, host, OBJ_MSG_GET_ATTR, w(&req)), 5);
  EXPECT_EQ(gobj_send(d, msg, OBJ_MSG_TAG_CHANGED, w(&ev)), 0);
}

}  // namespace

namespace {

// Two beep objects under one box. They share the global gr_beep_sounding, a count of the beeps
// that sound, so it is zeroed on both sides of each test.
class DynRtgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grt_set_program_mode(1);
    grt_install();
    gr_beep_sounding = 0;
    d = dbuild_new(640, 480, 1, "rtg");
    host = dbuild_box(d, "Host", GrRect{0, 0, 10, 10});
    dbuild_top(d, host);
    for (DrwObject*& b : beeps) {
      b = dbuild_object(d, "RTGBEEP", nullptr, GrRect{0, 0, 0, 0});
      dbuild_child(host, b);
      b->handler = gobj_dynamic_worker_handler;
      dbuild_attr(d, b, 0x548, "HORN");
      gobj_dynamic_build(d, b);
    }
  }
  void TearDown() override {
    dbuild_free(d);
    grt_uninstall();
    gr_beep_sounding = 0;
  }
  intptr_t set(DrwObject* o, uint32_t element, int32_t value) {
    DynElementEvent ev{o, element, KX_LT_LONG, 0, &value, 0, nullptr};
    return gobj_send(d, o, OBJ_MSG_TAG_CHANGED, w(&ev));
  }
  int count(int op) {
    int n = 0;
    for (const GrtCall& c : grt_calls()) n += c.op == op;
    return n;
  }
  DrwDrawing* d = nullptr;
  DrwObject* host = nullptr;
  DrwObject* beeps[2] = {};
};

TEST_F(DynRtgTest, SecondBeepRaisesCountWithoutSecondStart) {
  grt_clear_calls();
  EXPECT_EQ(set(beeps[0], 0x1000, 3), 1);
  // Only the change from silence makes a request to the display. The second beep raises the count
  // to 2, and its next value, 5, changes neither.
  EXPECT_EQ(set(beeps[1], 0x1000, 1), 1);
  EXPECT_EQ(set(beeps[1], 0x1000, 5), 1);  // already sounding
  EXPECT_EQ(gr_beep_sounding, 2);
  EXPECT_EQ(count(DSP_OP_beep_request), 1);
  EXPECT_EQ(set(beeps[0], 0x1000, 0), 1);
  EXPECT_EQ(gr_beep_sounding, 1);
  // Stops are not merged as starts are: each beep that falls silent calls the display, even while
  // the other one is still counted.
  EXPECT_EQ(count(DSP_OP_beep_stop), 1);
  // Told to stop, the other one lowers the count as well.
  gobj_send(d, beeps[1], OBJ_MSG_BEEP_STOP, 0);
  EXPECT_EQ(gr_beep_sounding, 0);
  EXPECT_EQ(count(DSP_OP_beep_stop), 2);
  // The beep does not know element 0x1002, so the answer is -1.
  EXPECT_EQ(set(beeps[0], 0x1002, 1), -1);
}

TEST_F(DynRtgTest, PrintHandsNonZeroValuesToDisplay) {
  DrwObject* print = dbuild_object(d, "RTGPRINT", nullptr, GrRect{0, 0, 0, 0});
  dbuild_child(host, print);
  print->handler = gobj_dynamic_worker_handler;
  grt_clear_calls();
  // A zero is accepted with answer 1 but not handed on, so the only request comes from the value
  // 2.
  EXPECT_EQ(set(print, 0xF00, 0), 1);
  EXPECT_EQ(set(print, 0xF00, 2), 1);
  ASSERT_EQ(count(DSP_OP_print_request), 1);
  for (const GrtCall& c : grt_calls())
    if (c.op == DSP_OP_print_request) {
      EXPECT_EQ(c.args[1], 2);
    }
}

}  // namespace

namespace {

// The fixture comes from further up: unnamed namespace blocks in one source file are all the same
// namespace.
TEST_F(DynMessageTest, PreviewFillsParentAtMost79Times) {
  gobj_rec<DrwTextRecord>(host)->width = 100;
  DynPreviewStep step{0, '#'};
  ASSERT_EQ(gobj_send(d, msg, OBJ_MSG_PREVIEW, w(&step)), 1);
  step.phase = 1;
  EXPECT_EQ(gobj_send(d, msg, OBJ_MSG_PREVIEW, w(&step)), 1);
  EXPECT_EQ(step.phase, 1);
  EXPECT_EQ(text(), std::string(79, '#'));
  // The width is read again at every step, so a narrower parent takes effect without restarting
  // the preview.
  gobj_rec<DrwTextRecord>(host)->width = 6;
  EXPECT_EQ(gobj_send(d, msg, OBJ_MSG_PREVIEW, w(&step)), 1);
  EXPECT_EQ(text(), "######");
  step.phase = 2;
  EXPECT_EQ(gobj_send(d, msg, OBJ_MSG_PREVIEW, w(&step)), 1);
  EXPECT_EQ(gobj_rec<DrwMessageRecord>(msg)->saved, nullptr);
}

TEST_F(DynBarTest, PreviewSpacesTagThresholdsEvenly) {
  dbuild_attr(d, bar, 0x5E8, "TANKMAX");  // a tag maximum counts as 160
  dbuild_attr(d, bar, 0x768, "0");
  dbuild_attr(d, bar, 0x769, "LIMIT");
  dbuild_attr(d, bar, 0x76A, "10");
  // Entry 2 becomes the last table item, and that is the one the first step shows; finding 33 on
  // the host confirms it.
  dbuild_attr(d, bar, 0x70A, "33");
  DynPreviewStep step{0, '#'};
  ASSERT_EQ(gobj_send(d, bar, OBJ_MSG_PREVIEW, w(&step)), 1);
  const DrwBarRecord& r = rec();
  EXPECT_EQ(r.maximum, 160);
  ASSERT_EQ(r.count, 3);
  // Item 2 gets minimum + step, item 1 two steps, item 0 the maximum.
  EXPECT_DOUBLE_EQ(r.table[0].threshold, 160);
  // The step is 160 / 3, about 53.3. The constants 0 and 10 are replaced as well as the tag, so
  // the table is evenly spaced from the largest down.
  EXPECT_NEAR(r.table[1].threshold, 320.0 / 3, 1e-9);
  EXPECT_NEAR(r.table[2].threshold, 160.0 / 3, 1e-9);
  step.phase = 1;
  EXPECT_EQ(gobj_send(d, bar, OBJ_MSG_PREVIEW, w(&step)), 1);
  EXPECT_NEAR(r.value, 160.0 / 3, 1e-9);
  EXPECT_EQ(host->line[2], 33u);
  step.phase = 2;
  EXPECT_EQ(gobj_send(d, bar, OBJ_MSG_PREVIEW, w(&step)), 1);
  EXPECT_EQ(r.table, nullptr);
}

TEST_F(DynBarTest, PreviewWithoutThresholdsShowsMaximum) {
  DynPreviewStep step{0, '#'};
  ASSERT_EQ(gobj_send(d, bar, OBJ_MSG_PREVIEW, w(&step)), 1);
  step.phase = 1;
  EXPECT_EQ(gobj_send(d, bar, OBJ_MSG_PREVIEW, w(&step)), 1);
  // With no entries to step through, the bar is shown at its maximum of 100 and the parent takes
  // the bar's own line colour.
  EXPECT_EQ(rec().value, 100);
  EXPECT_EQ(host->line[2], 7u);
  step.phase = 2;
  gobj_send(d, bar, OBJ_MSG_PREVIEW, w(&step));
}

}  // namespace

namespace {

TEST(DynSymbol, MissingNameReportedAndFoundSymbolSelected) {
  grt_set_program_mode(1);
  grt_install();
  DrwDrawing* symbols = dbuild_new(100, 100, 2, "symbols");
  DrwObject* valve = dbuild_box(symbols, "V", GrRect{0, 0, 5, 5});
  std::strncpy(valve->name, "VALVE", sizeof valve->name);
  dbuild_top(symbols, valve);
  // Symbol names are looked up in this global drawing, so it has to be set before the build.
  gr_symbol_drawing = symbols;
  DrwDrawing* d = dbuild_new(640, 480, 1, "symb");
  DrwObject* host = dbuild_box(d, "Host", GrRect{0, 0, 10, 10});
  dbuild_top(d, host);
  DrwObject* symb = dbuild_object(d, "SYMBOL", nullptr, GrRect{0, 0, 0, 0});
  dbuild_child(host, symb);
  symb->handler = gobj_dynamic_worker_handler;
  dbuild_attr(d, symb, 0x548, "STATE");
  dbuild_attr(d, symb, 0x768, "0");
  dbuild_attr(d, symb, 0x788, "VALVE");
  dbuild_attr(d, symb, 0x769, "50");
  dbuild_attr(d, symb, 0x789, "PUMP");
  // The reports, taken while they are made.
  std::vector<std::string> reports;
  // The texts are copied inside the hook, as the addresses passed to it may not outlast the call.
  // The lambda captures nothing and gets the list through its user pointer.
  grt_set_hook(
      DSP_OP_lookup_text,
      [](int, const intptr_t* args, int, void* user) -> intptr_t {
        static_cast<std::vector<std::string>*>(user)->push_back(std::string(reinterpret_cast<const char*>(args[0])) +
                                                                " " + reinterpret_cast<const char*>(args[1]));
        return 0;
      },
      &reports);
  ASSERT_EQ(gobj_dynamic_build(d, symb), 1);
  EXPECT_EQ(reports, (std::vector<std::string>{"NOSYMB PUMP"}));
  const DrwSymbolRecord& r = *gobj_rec<DrwSymbolRecord>(symb);
  ASSERT_EQ(r.count, 2);
  // The table is sorted with the largest threshold first, so VALVE, stored first with threshold 0,
  // ends up at index 1 and the missing PUMP at index 0.
  EXPECT_EQ(r.table[1].symbol, valve);
  EXPECT_EQ(r.table[1].flags & SYMBOL_FOUND, SYMBOL_FOUND);
  EXPECT_EQ(r.table[0].symbol, nullptr);
  EXPECT_NE(host->flags & GOBJ_NOT_DRAWN, 0u);
  // 10 lies between 0 and 50 and so selects the VALVE entry; sending it again changes nothing and
  // answers 0.
  double v = 10;
  DynElementEvent ev{symb, 0x800, KX_LT_ANALOG, 0, &v, 0, nullptr};
  EXPECT_EQ(gobj_send(d, symb, OBJ_MSG_TAG_CHANGED, w(&ev)), 1);
  EXPECT_EQ(r.current, 1);
  EXPECT_EQ(gobj_send(d, symb, OBJ_MSG_TAG_CHANGED, w(&ev)), 0);
  // The table points at the valve object, so it is released before the symbol drawing is freed,
  // and the global is cleared so that it does not keep the address of a freed drawing.
  gobj_send(d, symb, OBJ_MSG_RELEASE, 0);
  gr_symbol_drawing = nullptr;
  dbuild_free(d);
  dbuild_free(symbols);
  grt_uninstall();
}

}  // namespace
