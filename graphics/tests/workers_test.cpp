// Workers of the shapes, the composite and the root; geometric operations;
// paint, blink and palette compaction; bitmaps. Checked against the
// recording display layer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <zlib.h>

#include "graphics/gobjrec.h"
#include "graphics/gobjwork.h"
#include "graphics/grbitmap.h"
#include "graphics/grlists.h"
#include "graphics/testsupport/grtest.h"
#include "testing/kxtest.h"

namespace {

// Drives drawing objects through gobj_send and the gobj_ and drw_ calls, then checks the answers,
// the records and the display operations that reached the recorder. Two logs carry the evidence:
// g_received holds the messages that objects with the recording handler got, and grt_calls holds
// the display calls. Both keep growing through a test body, so tests clear them just before the
// step they measure. Objects linked into the drawing are freed at tear-down, while an object
// outside it and outside a composite must be freed by its test. The bitmap tests build files byte
// by byte with the little-endian helpers and hand them to the loader.
intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

// Messages the objects received, in order.
std::vector<std::pair<DrwObject*, int>> g_received;
// Logs first and then forwards to the worker, so a message is recorded whatever the worker
// answers, and messages sent from inside the worker come after the one that caused them.
intptr_t recording_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  g_received.emplace_back(o, msg);
  return gobj_worker_handler(d, o, msg, arg);
}

// Counts exact name matches since the recorder was last cleared; a comparison adds 0 or 1.
int count_calls(const std::string& name) {
  int n = 0;
  for (const GrtCall& c : grt_calls()) n += c.name == name;
  return n;
}

// The drawing starts zeroed, so it has no objects, no background and no state bits until a test
// sets them. It owns what hangs on d.first.
struct WorkersTest : ::testing::Test {
  DrwDrawing d{};
  std::vector<DrwObject*> top;
  void SetUp() override {
    grt_install();
    g_received.clear();
  }
  // The lists go while the objects still exist, and the next link is read before gobj_free takes
  // the object away. The recorder is unbound last, so the calls made during release still reach
  // it.
  void TearDown() override {
    drw_free_lists(&d);
    for (DrwObject* o = d.first; o;) {
      DrwObject* next = o->next;
      gobj_free(&d, o);
      o = next;
    }
    grt_uninstall();
  }
  // Replaces the handler that the type gave the object, so messages go straight to the worker and
  // pass by the type's own handler. The type name must be one gobj_create knows, since the result
  // is used unchecked.
  DrwObject* make(const char* type) {
    DrwObject* o = gobj_create(&d, type);
    o->handler = recording_handler;
    return o;
  }
  // Appends a top-level object (the first one becomes the drawing's first).
  DrwObject* add(DrwObject* o) {
    if (!d.first) {
      d.first = o;
    } else {
      DrwObject* last = d.first;
      while (last->next) last = last->next;
      // Both directions are linked, as the list is walked by next here and at tear-down.
      last->next = o;
      o->prev = last;
    }
    return o;
  }
  // The message fills the box record; the object's rectangle is then stored exactly as given. For
  // {100, 50, 10, 20} the rectangle therefore keeps x1 = 100, although the record's corners are
  // put in order.
  DrwObject* box(GrRect r) {
    DrwObject* o = add(make("BOX"));
    gobj_send(&d, o, OBJ_MSG_FROM_RECT, w(&r));
    o->rect = r;
    return o;
  }
};

// The corners are stored as minimum, maximum, then the two mixed ones. From {100, 50, 10, 20} the
// minimum is (10, 20) and the maximum (100, 50), so corner 2 is (100, 20) and corner 3 is (10,
// 50). The attribute request reads that last corner back through a pointer.
TEST_F(WorkersTest, BoxFromRectangleNormalisesItsCorners) {
  DrwObject* b = box({100, 50, 10, 20});
  const DrwBoxRecord* r = gobj_rec<DrwBoxRecord>(b);
  const GrPoint want[4] = {{10, 20}, {100, 50}, {100, 20}, {10, 50}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r->corner[i].x, want[i].x) << i;
    EXPECT_EQ(r->corner[i].y, want[i].y) << i;
  }
  GrPoint p{};
  ObjAttrRequest req{0x101, 0, w(&p)};  // P3
  EXPECT_EQ(gobj_send(&d, b, OBJ_MSG_GET_ATTR, w(&req)), 1);
  EXPECT_EQ(p.x, 10);
  EXPECT_EQ(p.y, 50);
}

// The edit count depends on the record as well as the type: the same ellipse goes from 2 to 4 once
// its arc field is set. A new polygon answers 8192 although it has no points yet, so this count is
// not the number of points present.
TEST_F(WorkersTest, EditPointCountsAndCapabilities) {
  struct Case {
    const char* type;
    int arc;
    intptr_t edit_count, capability;
  } cases[] = {{"BOX", 0, 2, 0},      {"LINE", 0, 2, 0},        {"ELLIPSE", 0, 2, 0}, {"ELLIPSE", 1, 4, 0},
               {"PARABOLA", 0, 3, 1}, {"POLYGON", 0, 8192, 0}, {"ROOT", 0, 0, -1}};
  for (const Case& c : cases) {
    DrwObject* o = add(make(c.type));
    if (c.arc) gobj_rec<DrwEllipseRecord>(o)->arc = 1;
    EXPECT_EQ(gobj_send(&d, o, OBJ_MSG_EDIT_COUNT, 0), c.edit_count) << c.type << c.arc;
    EXPECT_EQ(gobj_send(&d, o, OBJ_MSG_CAPABILITY, 0), c.capability) << c.type;
  }
}

// The same object is drawn before and after it gets points, so the missing call can be put down to
// the empty point list alone. The log is not cleared in between: the count goes from 0 to 1.
TEST_F(WorkersTest, EmptyPolygonDrawsNothingAndHasNoEditPoints) {
  DrwObject* p = add(make("POLYGON"));
  p->line[0] = 1;
  gobj_send(&d, p, OBJ_MSG_DRAW, 0);
  EXPECT_EQ(count_calls("dsp_polygon_draw"), 0);
  GrEditBlock b{};
  EXPECT_EQ(gobj_send(&d, p, OBJ_MSG_EDIT_GET, w(&b)), 0);
  const GrPoint pts[3] = {{0, 0}, {10, 0}, {10, 10}};
  ASSERT_EQ(gobj_set_polygon_points(p, pts, 3), 0);
  gobj_send(&d, p, OBJ_MSG_DRAW, 0);
  EXPECT_EQ(count_calls("dsp_polygon_draw"), 1);
  EXPECT_EQ(gobj_send(&d, p, OBJ_MSG_EDIT_GET, w(&b)), 3);
  // The array that EDIT_GET filled belongs to the caller. The first request answered 0 points, so
  // there is one array to release.
  gr_free(b.points.items);
}

// Starting puts two points into the block, the second with the y of the block's own point, 6. A
// second start answers 0 because the block already has points, while EDIT_GET replaces them with
// the box's corners, giving x = 10. The block is reused throughout, so one release at the end is
// enough.
TEST_F(WorkersTest, EditPointsStartOnlyOnAnEmptyBlock) {
  DrwObject* b = box({0, 0, 10, 10});
  GrEditBlock e{};
  e.point = GrPoint{5, 6};
  EXPECT_EQ(gobj_send(&d, b, OBJ_MSG_EDIT_START, w(&e)), 1);
  EXPECT_EQ(e.points.count, 2);
  EXPECT_EQ(static_cast<GrPoint*>(e.points.items)[1].y, 6);
  EXPECT_EQ(gobj_send(&d, b, OBJ_MSG_EDIT_START, w(&e)), 0);
  EXPECT_EQ(gobj_send(&d, b, OBJ_MSG_EDIT_GET, w(&e)), 2);
  EXPECT_EQ(static_cast<GrPoint*>(e.points.items)[1].x, 10);  // P2
  gr_free(e.points.items);
}

// The upper bound comes from the midpoint between an end and the middle point, (0 + -9) / 2 =
// -4.5, and not from the middle point's own -9.
TEST_F(WorkersTest, ParabolaBoundsTakeMidpointsTowardsPositiveInfinity) {
  DrwObject* p = add(make("PARABOLA"));
  DrwParabolaRecord* r = gobj_rec<DrwParabolaRecord>(p);
  r->point[0] = {0, 0};
  r->point[1] = {5, -9};
  r->point[2] = {10, 0};
  GrRect b{};
  gobj_send(&d, p, OBJ_MSG_BOUNDS, w(&b));
  EXPECT_EQ(b.y1, -4);  // -4.5 goes up to -4
  EXPECT_EQ(b.x2, 10);
}

// No answer is scripted for the measuring call, so the rectangle the object already has is the
// result, here {3, 4, 50, 60}.
TEST_F(WorkersTest, EllipseBoundsStayWhenTheLayerMeasuresNothing) {
  DrwObject* e = add(make("ELLIPSE"));
  e->rect = {3, 4, 50, 60};
  GrRect b{};
  gobj_send(&d, e, OBJ_MSG_BOUNDS, w(&b));
  EXPECT_EQ(b.x1, 3);
  EXPECT_EQ(b.y2, 60);
}

// Both the object's rectangle and the output start with non-zero values. The zeros read back
// therefore show that the message writes the output and does not copy the old rectangle.
TEST_F(WorkersTest, EmptyCompositeIsRotatableWithAnEmptyRectangle) {
  DrwObject* c = add(make("COMPOSITE"));
  c->rect = {1, 2, 3, 4};
  EXPECT_EQ(gobj_send(&d, c, OBJ_MSG_CAPABILITY, 0), 1);
  GrRect b{9, 9, 9, 9};
  gobj_send(&d, c, OBJ_MSG_BOUNDS, w(&b));
  EXPECT_EQ(b.x1, 0);
  EXPECT_EQ(b.x2, 0);
  EXPECT_EQ(b.y2, 0);
}

// The box covers 0..10 in both directions; the line from (30, 5) to (20, -5) covers x 20..30 and y
// -5..5 once its ends are ordered. Their union is (0, -5) to (30, 10).
TEST_F(WorkersTest, CompositeBoundsAreTheUnionOfItsMembers) {
  DrwObject* c = add(make("COMPOSITE"));
  DrwObject* a = make("BOX");
  DrwObject* b = make("LINE");
  GrRect ra{0, 0, 10, 10};
  gobj_send(&d, a, OBJ_MSG_FROM_RECT, w(&ra));
  gobj_rec<DrwLineRecord>(b)->from = {30, 5};
  gobj_rec<DrwLineRecord>(b)->to = {20, -5};
  // The attribute message carries just the head of the chain, so the members must be linked before
  // it is sent. It then counts them and sets their parent.
  a->next = b;
  b->prev = a;
  ObjAttrRequest req{OBJ_ATTR_MEMBERS, 0, w(a)};
  gobj_send(&d, c, OBJ_MSG_SET_ATTR, w(&req));
  EXPECT_EQ(gobj_rec<DrwCompositeRecord>(c)->count, 2);
  EXPECT_EQ(b->parent, c);
  GrRect u{};
  gobj_send(&d, c, OBJ_MSG_BOUNDS, w(&u));
  EXPECT_EQ(u.x1, 0);
  EXPECT_EQ(u.y1, -5);
  EXPECT_EQ(u.x2, 30);
  EXPECT_EQ(u.y2, 10);
}

// The turn is first kept as a transform and reaches the record at the reset, which also drops the
// transform. P2 lies 10 to the right of the pivot (10, 10); with y growing downwards, 90 takes it
// 10 above the pivot, to (10, 0).
TEST_F(WorkersTest, RotationAppliedByResetMovesTheCorner) {
  DrwObject* b = box({10, 10, 20, 20});  // P2 = (20, 10)
  gobj_rotate(&d, b, GrPoint{10, 10}, 90);
  gobj_reset_transform(&d, b);
  EXPECT_EQ(b->transform, nullptr);
  const GrPoint p2 = gobj_rec<DrwBoxRecord>(b)->corner[2];
  EXPECT_EQ(p2.x, 10);
  EXPECT_EQ(p2.y, 0);
}

// The box is 20 - 10 = 10 wide and 30 - 10 = 20 high, so asking for 10 by 20 must return before a
// message or a display call is made. Asking for 20 by 20 then costs one invalidation.
TEST_F(WorkersTest, ResizeToTheSameSizeDoesNothing) {
  d.state = DRW_STATE_SHOWN;
  DrwObject* b = box({10, 10, 20, 30});
  g_received.clear();
  grt_clear_calls();
  gobj_resize(&d, b, 10, 20);
  EXPECT_TRUE(g_received.empty());
  EXPECT_TRUE(grt_calls().empty());
  gobj_resize(&d, b, 20, 20);
  EXPECT_EQ(count_calls("dsp_invalidate_rect"), 1);
}

// The refusal is reported to the display once, and the object gets no rotate message. Other
// messages are allowed in the log, since the library may ask the object before it decides.
TEST_F(WorkersTest, TextIsNotRotated) {
  DrwObject* t = add(make("TEXT"));
  g_received.clear();
  gobj_rotate(&d, t, GrPoint{0, 0}, 90);
  EXPECT_EQ(count_calls("dsp_report_not_rotatable"), 1);
  for (auto& m : g_received) EXPECT_NE(m.second, OBJ_MSG_ROTATE);
}

// The root has to be added first, because overlap is measured against the drawing's first object.
// The far box gets the flag by hand so that its clearing can be seen, while the near box starts
// without it and must gain it.
TEST_F(WorkersTest, MoveMarksOverlapWithTheFirstObject) {
  DrwObject* root = add(make("ROOT"));
  root->rect = {0, 0, 100, 100};
  d.state = DRW_STATE_SHOWN;
  DrwObject* in = box({10, 10, 20, 20});
  DrwObject* out = box({500, 500, 510, 510});
  out->flags |= GOBJ_OVERLAPS_ROOT;
  grt_clear_calls();
  gobj_move(&d, in, GrPoint{30, 30});
  gobj_move(&d, out, GrPoint{600, 600});
  EXPECT_TRUE(in->flags & GOBJ_OVERLAPS_ROOT);
  EXPECT_FALSE(out->flags & GOBJ_OVERLAPS_ROOT);
  // The layer transforms nothing here, so old and new rectangles meet and
  // each move invalidates their union once.
  EXPECT_EQ(count_calls("dsp_invalidate_rect"), 2);
  // The point is a destination and not a distance: giving the current corner is no move, so the
  // invalidation count stays at 2.
  gobj_move(&d, in, GrPoint{in->rect.x1, in->rect.y1});
  EXPECT_EQ(count_calls("dsp_invalidate_rect"), 2);
}

// Ticks are counted from 0 in the arrays. At index 1 the fast object is hidden and the slow one
// still shown, at index 3 both are hidden, and at index 4 both are back.
TEST_F(WorkersTest, BlinkPhasesHideAndShowFastAndSlowObjects) {
  add(make("ROOT"))->rect = {0, 0, 100, 100};
  d.state = DRW_STATE_SHOWN;
  DrwObject* fast = box({0, 0, 5, 5});
  DrwObject* slow = box({10, 10, 15, 15});
  fast->flags |= GOBJ_BLINK_FAST;
  slow->flags |= GOBJ_BLINK_SLOW;
  ASSERT_EQ(gobj_add_watch(&d, fast, 0), 0);
  ASSERT_EQ(gobj_add_watch(&d, slow, 0), 0);
  // Answer 0 grants the lock; without it the recorder's default refuses and a tick would change
  // nothing.
  grt_set_answer(DSP_OP_object_lock, 0);
  grt_set_answer(DSP_OP_rect_visible, 1);
  // Hidden after ticks 1..5: the fast object every other tick, the slow one
  // in pairs.
  const bool fast_hidden[5] = {false, true, false, true, false};
  const bool slow_hidden[5] = {false, false, true, true, false};
  for (int tick = 0; tick < 5; ++tick) {
    g_received.clear();
    drw_blink_tick(&d);
    EXPECT_EQ((fast->flags & GOBJ_HIDDEN) != 0, fast_hidden[tick]) << tick;
    EXPECT_EQ((slow->flags & GOBJ_HIDDEN) != 0, slow_hidden[tick]) << tick;
    for (auto& m : g_received) {
      bool hidden = m.first == fast ? fast_hidden[tick] : slow_hidden[tick];
      EXPECT_EQ(m.second, hidden ? OBJ_MSG_OUTLINE : OBJ_MSG_DRAW_CHILDREN) << tick;
    }
    // Each tick sends one message to each of the two watched objects, even when its phase stays
    // the same, as for the slow one at index 1. The root is not watched and adds none.
    EXPECT_EQ(g_received.size(), 2u) << tick;
  }
}

// With the lock refused, the tick must leave both phase bits clear, so no phase is lost, and
// painting must give up before dsp_paint_begin.
TEST_F(WorkersTest, BlinkAndPaintWaitForTheLock) {
  add(make("ROOT"));
  DrwObject* b = box({0, 0, 5, 5});
  b->flags |= GOBJ_BLINK_FAST;
  ASSERT_EQ(gobj_add_watch(&d, b, 0), 0);
  d.background = &d;
  d.state = DRW_STATE_SHOWN;
  drw_blink_tick(&d);  // the recording layer refuses the lock by default
  drw_paint(&d, 0);
  EXPECT_EQ(d.flags & (DRW_BLINK_FAST | DRW_BLINK_SLOW), 0u);
  EXPECT_EQ(count_calls("dsp_paint_begin"), 0);
}

// Both boxes have the same rectangle, so position cannot explain why one is left out; the hidden
// flag is the sole difference. The hidden box must get no message whatever, not just no draw
// message.
TEST_F(WorkersTest, PaintSkipsBlinkHiddenObjects) {
  add(make("ROOT"));
  DrwObject* shown = box({0, 0, 5, 5});
  DrwObject* hidden = box({0, 0, 5, 5});
  hidden->flags |= GOBJ_HIDDEN;
  d.background = &d;
  d.state = DRW_STATE_SHOWN;
  grt_set_answer(DSP_OP_object_lock, 0);
  g_received.clear();
  drw_paint(&d, 0);
  int to_shown = 0, to_hidden = 0;
  for (auto& m : g_received) {
    to_shown += m.first == shown && m.second == OBJ_MSG_DRAW_CHILDREN;
    to_hidden += m.first == hidden;
  }
  EXPECT_EQ(to_shown, 1);
  EXPECT_EQ(to_hidden, 0);
  EXPECT_EQ(count_calls("dsp_box_draw"), 1);
  EXPECT_EQ(count_calls("dsp_paint_end"), 1);
}

// The first 72 of the 256 entries are taken, which leaves 256 - 72 = 184 for new colours. Box 0
// gets index 72, box 183 gets 255, and boxes 184 to 199 find the table full and fall back to index
// 0. Colours already in the default table keep their place there, 5 and 0, and use up no entry.
TEST_F(WorkersTest, PaletteCompactionFillsTheTableThenMapsToZero) {
  DrwObject* root = add(make("ROOT"));
  std::vector<DrwObject*> boxes;
  for (int i = 0; i < 200; ++i) {
    DrwObject* b = box({0, 0, 1, 1});
    b->line[2] = 0x01000000u + static_cast<uint32_t>(i);
    b->line[3] = drw_default_palette[5];
    b->fill[2] = drw_default_palette[0];
    boxes.push_back(b);
  }
  drw_compact_palette(&d);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(boxes[i]->line[2], i < 184 ? 72u + static_cast<uint32_t>(i) : 0u) << i;
    EXPECT_EQ(boxes[i]->line[3], 5u);
    EXPECT_EQ(boxes[i]->fill[2], 0u);
  }
  const DrwRootRecord* r = gobj_rec<DrwRootRecord>(root);
  EXPECT_EQ(r->palette_count, 256);
  EXPECT_EQ(r->palette[72], 0x01000000u);
  EXPECT_EQ(r->palette[255], 0x01000000u + 183);
  // The low bit of the version is set once the colour fields hold indices instead of colours.
  EXPECT_EQ(d.version & 1, 1);
}

TEST_F(WorkersTest, RootClipOriginAndExtension) {
  DrwObject* root = add(make("ROOT"));
  EXPECT_EQ(drw_root_set_origin(&d, 12, 34), 0);
  EXPECT_EQ(gobj_rec<DrwRootRecord>(root)->origin[1], 34);
  GrRect clip{1, 2, 3, 4};
  // The answer -1 comes together with the flag being set, so a caller must not take it for a
  // refused clip.
  EXPECT_EQ(drw_root_set_clip(&d, w(&clip), 0), -1);
  EXPECT_TRUE(gobj_rec<DrwRootRecord>(root)->flags & ROOT_CLIP_SET);
  uint8_t ext[ROOT_EXTENSION] = {7};
  EXPECT_EQ(gobj_send(&d, root, OBJ_MSG_ROOT_EXTENSION, w(ext)), 1);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(gobj_send(&d, root, OBJ_MSG_ROOT_EXTENSION_GET, 0))[0], 7);
  // A null block removes the extension, after which the query answers 0 instead of an address.
  gobj_send(&d, root, OBJ_MSG_ROOT_EXTENSION, 0);
  EXPECT_EQ(gobj_send(&d, root, OBJ_MSG_ROOT_EXTENSION_GET, 0), 0);
}

// The names of the recorded calls that are among `names`, in order.
std::vector<std::string> calls_among(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const GrtCall& c : grt_calls())
    for (const char* n : names)
      if (c.name == n) out.push_back(c.name);
  return out;
}

TEST_F(WorkersTest, RootPassesWhatItDoesNotHandleToTheDisplay) {
  DrwObject* root = add(make("ROOT"));
  grt_clear_calls();
  uint8_t block[4] = {};
  EXPECT_EQ(gobj_send(&d, root, OBJ_MSG_DRAW, w(block)), 0);
  ASSERT_EQ(count_calls("dsp_object_message"), 1);
  // This refers into the recorder's own vector, so it must be read before the next clear or
  // recorded call.
  const GrtCall& c = grt_calls().back();
  EXPECT_EQ(c.args, (std::vector<intptr_t>{w(&d), w(root), OBJ_MSG_DRAW, w(block)}));
  // What it handles stays its own.
  grt_clear_calls();
  GrRect r{};
  gobj_send(&d, root, OBJ_MSG_BOUNDS, w(&r));
  EXPECT_EQ(count_calls("dsp_object_message"), 0);
}

// Through the type rows: the ROOT row keeps only creation, release and
// the record messages; the attribute messages by identifier and the
// tag-field walk reach the ROOT worker, which hands them to the display
// program and answers 0. The walk of a shape, a text or a composite ends at
// once (0), and a composite does not pass it on to its members.
TEST_F(WorkersTest, TypeRowsGiveEveryOtherMessageToTheWorker) {
  // Created without the fixture's helper on purpose of the check: the object must keep the handler
  // of its type, or the type rows would be bypassed.
  DrwObject* root = add(gobj_create(&d, "ROOT"));
  uint8_t block[8] = {};
  for (int16_t msg : {OBJ_MSG_SET_BY_ID, OBJ_MSG_GET_BY_ID, OBJ_MSG_NEXT_TAG}) {
    SCOPED_TRACE(msg);
    grt_clear_calls();
    EXPECT_EQ(gobj_send(&d, root, msg, w(block)), 0);
    ASSERT_EQ(count_calls("dsp_object_message"), 1);
    EXPECT_EQ(grt_calls().back().args, (std::vector<intptr_t>{w(&d), w(root), msg, w(block)}));
  }
  DrwObject* group = add(gobj_create(&d, "COMPOSITE"));
  DrwObject* member = gobj_create(&d, "BOX");
  // The member does get the recording handler, so a message that the composite passed on would
  // show up in g_received.
  member->handler = recording_handler;
  gobj_add_member(group, member);
  // The group is already in the drawing and must not be added again: linking it a second time
  // would close the list into a ring, and walking it to the end would not finish.
  for (DrwObject* o : {add(gobj_create(&d, "BOX")), add(gobj_create(&d, "TEXT")), group}) {
    SCOPED_TRACE(o->type->type_name);
    g_received.clear();
    uint8_t iter[16] = {};
    EXPECT_EQ(gobj_send(&d, o, OBJ_MSG_NEXT_TAG, w(iter)), 0);
    EXPECT_TRUE(g_received.empty());
  }
}

// Background and clip changes wrap dsp_root_update between begin and refresh, in that order,
// whereas moving the scroll origin makes the update call alone.
TEST_F(WorkersTest, RootRedrawsTheBackgroundAndTheClipWithTheRedrawCalls) {
  DrwObject* root = add(make("ROOT"));
  const std::vector<std::string> redraw{"dsp_object_begin", "dsp_root_update", "dsp_object_refresh"};
  grt_clear_calls();
  gobj_send(&d, root, OBJ_MSG_BACKGROUND, 0);
  EXPECT_EQ(calls_among({"dsp_object_begin", "dsp_root_update", "dsp_object_refresh"}), redraw);
  EXPECT_EQ(grt_calls().back().args, (std::vector<intptr_t>{w(&d), w(root)}));
  grt_clear_calls();
  GrRect clip{1, 2, 3, 4};
  drw_root_set_clip(&d, w(&clip), 0);
  EXPECT_EQ(calls_among({"dsp_object_begin", "dsp_root_update", "dsp_object_refresh"}), redraw);
  // The scroll origin has the one redraw call.
  grt_clear_calls();
  drw_root_set_origin(&d, 5, 6);
  EXPECT_EQ(calls_among({"dsp_object_begin", "dsp_root_update", "dsp_object_refresh"}),
            (std::vector<std::string>{"dsp_root_update"}));
  // A new extension is a change of the object.
  grt_clear_calls();
  uint8_t ext[ROOT_EXTENSION] = {1};
  gobj_send(&d, root, OBJ_MSG_ROOT_EXTENSION, w(ext));
  ASSERT_EQ(count_calls("dsp_object_changed"), 1);
  EXPECT_EQ(grt_calls().back().args, (std::vector<intptr_t>{w(&d), w(root)}));
}

TEST_F(WorkersTest, EveryTypeTellsTheDisplayOfCreationChangeAndRelease) {
  // Each type's handler: created (begin), changed by line, fill and
  // attribute messages it takes, cleared at release.
  for (const char* type : {"BOX", "ELLIPSE", "TEXT", "COMPOSITE", "ROOT", "LEGEND", "PAINT"}) {
    SCOPED_TRACE(type);
    grt_clear_calls();
    DrwObject* o = gobj_create(&d, type);
    ASSERT_NE(o, nullptr);
    // Creation makes exactly one display call, so the whole list is compared and not just a count.
    ASSERT_EQ(grt_call_names(), (std::vector<std::string>{"dsp_object_begin"}));
    EXPECT_EQ(grt_calls()[0].args, (std::vector<intptr_t>{w(o)}));
    grt_clear_calls();
    uint32_t line[4] = {1, 0, 5, 0};
    // Some types may answer 0 to the line message; the change call is required just where the
    // message was taken.
    if (gobj_send(&d, o, OBJ_MSG_SET_LINE, w(line))) {
      EXPECT_EQ(count_calls("dsp_object_changed"), 1);
      EXPECT_EQ(grt_calls().back().args, (std::vector<intptr_t>{w(&d), w(o)}));
    }
    grt_clear_calls();
    // The object was never linked into the drawing, so tear-down would not find it.
    gobj_free(&d, o);
    EXPECT_EQ(count_calls("dsp_object_cleared"), 1);
  }
  // A message not taken changes nothing.
  DrwObject* b = gobj_create(&d, "BOX");
  grt_clear_calls();
  ObjAttrRequest req{0x7777, 0, 0};
  EXPECT_EQ(gobj_send(&d, b, OBJ_MSG_SET_ATTR, w(&req)), 0);
  EXPECT_EQ(count_calls("dsp_object_changed"), 0);
  gobj_free(&d, b);
}

// The member is handed over and the flag set before PREPARE, which does the capture. The later
// DRAW is measured from a cleared log, so the two phases cannot be mixed up.
TEST_F(WorkersTest, CachedCompositeIsCapturedBetweenOpenAndCloseAndEachDrawIsDone) {
  DrwObject* c = add(make("COMPOSITE"));
  c->rect = {0, 0, 50, 50};
  DrwObject* m = make("BOX");
  GrRect rm{0, 0, 10, 10};
  gobj_send(&d, m, OBJ_MSG_FROM_RECT, w(&rm));
  m->rect = rm;
  ObjAttrRequest req{OBJ_ATTR_MEMBERS, 0, w(m)};
  gobj_send(&d, c, OBJ_MSG_SET_ATTR, w(&req));
  gobj_rec<DrwCompositeRecord>(c)->flags |= 0x4;
  grt_clear_calls();
  gobj_send(&d, c, OBJ_MSG_PREPARE, 0);
  EXPECT_EQ(calls_among({"dsp_composite_open", "dsp_composite_close"}),
            (std::vector<std::string>{"dsp_composite_open", "dsp_composite_close"}));
  // The null answer of open is its first argument, the drawing.
  EXPECT_EQ(grt_calls().back().args, (std::vector<intptr_t>{w(&d)}));
  grt_clear_calls();
  gobj_send(&d, c, OBJ_MSG_DRAW, 0);
  EXPECT_EQ(calls_among({"dsp_composite_member", "dsp_composite_done"}),
            (std::vector<std::string>{"dsp_composite_member", "dsp_composite_done"}));
  EXPECT_EQ(grt_calls().back().args, (std::vector<intptr_t>{w(c)}));
}

// A whole ellipse is finished by its own draw call, while an arc needs dsp_figure_draw after it.
// Both must stand between prepare and end. Comparing filtered lists checks the order and also that
// the other shape's calls are absent.
TEST_F(WorkersTest, EllipseFamilyDrawsAWholeEllipseOrAnArcInsideOneFigure) {
  struct Case {
    int16_t arc;
    std::vector<std::string> calls;
  } cases[] = {
      {0, {"dsp_figure_prepare", "dsp_ellipse_draw", "dsp_figure_end"}},
      {1, {"dsp_figure_prepare", "dsp_arc_draw", "dsp_figure_draw", "dsp_figure_end"}},
  };
  for (const Case& k : cases) {
    DrwObject* e = add(make("ELLIPSE"));
    e->line[0] = 1;
    DrwEllipseRecord* r = gobj_rec<DrwEllipseRecord>(e);
    r->centre = {20, 20};
    r->rx = r->ry = 10;
    r->arc = k.arc;
    grt_clear_calls();
    gobj_send(&d, e, OBJ_MSG_DRAW, 0);
    EXPECT_EQ(calls_among({"dsp_figure_prepare", "dsp_ellipse_draw", "dsp_arc_draw", "dsp_figure_draw",
                           "dsp_figure_end"}),
              k.calls)
        << k.arc;
  }
}

// ---- Bitmaps.

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  // Shifting makes the low byte come first whatever the machine's order: 40 becomes the bytes 40,
  // 0, 0, 0.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// The braces make a string of two characters; parentheses would select the constructor that takes
// a count and a character.
std::string le16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }

// A file: "BM", the size field (the real size unless given), the image.
std::string bmp_file(const std::string& image, long size = -1) {
  // The file header is 2 + 3 * 4 = 14 bytes, so a bare 12-byte core image gives a size field of
  // 26. An explicit size lets a test state a wrong one.
  uint32_t total = static_cast<uint32_t>(size < 0 ? 14 + image.size() : size);
  return "BM" + le32(total) + le32(0) + le32(0) + image;
}
// The fields add up to the 12 bytes that the first one states: 4 + 4 * 2.
std::string core_image(uint16_t width, uint16_t height, uint16_t bits) {
  return le32(12) + le16(width) + le16(height) + le16(1) + le16(bits);
}
// The fields add up to 40 bytes: 12 + 4 + 16 + 8. The `used` value is the number of colour table
// entries, where 0 stands for the full table of the bit count.
std::string info_image(int32_t width, int32_t height, uint16_t bits, uint32_t used) {
  return le32(40) + le32(width) + le32(height) + le16(1) + le16(bits) + std::string(16, '\0') + le32(used) +
         le32(0);
}

// Tests do not free what bmp_load returns; tear-down releases it through bmp_release.
struct BitmapTest : ::testing::Test {
  kxt::TempDir tmp;
  void TearDown() override { bmp_release(); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = tmp.file(name);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
  }
};

// Checks that the pixels are found behind the right table size. One bit needs 2 core entries of 3
// bytes, so they start at 12 + 6 = 18. The second file states 2 used colours of 4 bytes, so they
// start at 40 + 8 = 48 and not behind a full table of 256.
TEST_F(BitmapTest, CoreAndInfoHeadersLoad) {
  const BmpImage* a = bmp_load(write("a.bmp", bmp_file(core_image(4, 3, 1) + std::string(6, 'c') + "bits")).c_str());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(bmp_header_size(a), 12u);
  EXPECT_EQ(bmp_width(a), 4);
  EXPECT_EQ(bmp_height(a), 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bmp_bits(a)), 4), "bits");
  const BmpImage* b = bmp_load(write("b.bmp", bmp_file(info_image(7, 5, 8, 2) + std::string(8, 'c') + "BITS")).c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(bmp_header_size(b), 40u);
  EXPECT_EQ(bmp_width(b), 7);
  EXPECT_EQ(bmp_height(b), 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bmp_bits(b)), 4), "BITS");
}

// The same call reads a gzip file. At 24 bits there is no colour table, so the pixels follow the
// 12-byte header directly.
TEST_F(BitmapTest, CompressedFileLoads) {
  std::string bytes = bmp_file(core_image(2, 2, 24) + "rgbrgb");
  std::string path = tmp.file("c.bmp");
  gzFile gz = gzopen(path.c_str(), "wb");
  gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(gz);
  const BmpImage* i = bmp_load(path.c_str());
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(bmp_bits_offset(i), 12u);
}

// The table cases fall short by calculation: 8 bits with 0 used colours needs 256 * 4 = 1024 bytes
// and gets 100, and a 4-bit core image needs 16 * 3 = 48 and gets 40. A stated size of 13 is less
// than the 14-byte file header.
TEST_F(BitmapTest, BadFilesAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"header 14", bmp_file(le32(14) + std::string(20, '\0'))},
      {"size beyond the file", bmp_file(core_image(1, 1, 24), 1 << 20)},
      {"size below the file header", bmp_file(core_image(1, 1, 24), 13)},
      {"truncated colour table", bmp_file(info_image(1, 1, 8, 0) + std::string(100, '\0'))},
      {"truncated core table", bmp_file(core_image(1, 1, 4) + std::string(40, '\0'))},
      {"bit count past any table", bmp_file(info_image(1, 1, 40, 0))},
      {"header past the image", bmp_file(le32(400) + std::string(20, '\0'))},
      {"not a bitmap", "XY" + std::string(40, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(bmp_load(write("x.bmp", c.bytes).c_str()), nullptr) << c.name;
  EXPECT_EQ(bmp_load(tmp.file("missing.bmp").c_str()), nullptr);
}

}  // namespace

namespace {

// The picture's name is the drawing's name with its extension replaced, so plant.drw leads to
// plant.BMP. The drawing borrows the name's characters, so the strings must outlive its use of
// them.
TEST_F(BitmapTest, BackgroundLoadsOnceAndRemembersAFailure) {
  DrwDrawing d{};
  DrwBackground bg{};
  d.background = &bg;
  d.width = 200;
  d.height = 100;
  // This fixture does not bind the recorder, so the test binds and unbinds it itself.
  grt_install();
  std::string drawing = write("plant.drw", "");
  write("plant.BMP", bmp_file(core_image(4, 2, 24) + std::string(24, 'p')));
  d.background_name = drawing.data();
  EXPECT_EQ(drw_draw_background(&d), 0);
  ASSERT_NE(bg.image, nullptr);
  EXPECT_EQ(std::string(bg.name), tmp.file("plant.BMP"));
  // Stretched over the drawing, read bottom-up.
  const int32_t src[4] = {0, 2, 4, -2}, dst[4] = {0, 0, 200, 100};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(bg.src[i], src[i]) << i;
    EXPECT_EQ(bg.dst[i], dst[i]) << i;
  }
  EXPECT_EQ(bg.raster_op, 0xCC0020u);
  int begins = 0;
  for (const GrtCall& c : grt_calls()) begins += c.name == "dsp_paint_begin" && c.args[0] == w(&bg);
  EXPECT_EQ(begins, 1);
  // The image's own size on the bottom edge.
  d.flags |= DRW_BACKGROUND_NATURAL;
  EXPECT_EQ(drw_draw_background(&d), 0);
  // The image is 2 high and the drawing 100, so its top edge lies at 100 - 2 = 98.
  EXPECT_EQ(bg.dst[1], 98);
  EXPECT_EQ(bg.dst[2], 4);

  std::string missing = tmp.file("other.drw");
  d.background_name = missing.data();
  EXPECT_EQ(drw_draw_background(&d), -1);
  EXPECT_EQ(drw_draw_background(&d), 0);  // not retried
  // Release clears the remembered failure, so the next draw tries the file again and answers -1
  // once more.
  drw_release_background(&d);
  EXPECT_EQ(bg.failed, 0u);
  EXPECT_EQ(drw_draw_background(&d), -1);
  d.background_name = nullptr;
  bg.flags = 0;
  EXPECT_EQ(drw_draw_background(&d), -1);
  grt_uninstall();
}

}  // namespace

namespace {

// The centre moves from (100, 50) by (5, -5) to (105, 45), stays there during the turn, and is
// doubled in x to (210, 45). The turn of 450 is kept as 450 - 360 = 90. After it the x factor 2
// acts on the second radius, 10 to 20, and the y factor 1 leaves the first at 40.
TEST_F(WorkersTest, EllipseAttributesAndDirectGeometryOutsideRunTime) {
  DrwObject* e = add(make("ELLIPSE"));
  GrPoint c{100, 50};
  ObjAttrRequest req{0x200, 0, w(&c)};
  EXPECT_EQ(gobj_send(&d, e, OBJ_MSG_SET_ATTR, w(&req)), 1);
  req = {0x201, 0, 40};
  gobj_send(&d, e, OBJ_MSG_SET_ATTR, w(&req));
  req = {0x202, 0, 10};
  gobj_send(&d, e, OBJ_MSG_SET_ATTR, w(&req));
  int32_t ry = 0;
  req = {0x202, 0, w(&ry)};
  EXPECT_EQ(gobj_send(&d, e, OBJ_MSG_GET_ATTR, w(&req)), 10);
  EXPECT_EQ(ry, 10);
  GrPoint delta{5, -5};
  gobj_send(&d, e, OBJ_MSG_MOVE, w(&delta));
  GrRotateBlock turn{450, 0, 0};
  gobj_send(&d, e, OBJ_MSG_ROTATE, w(&turn));
  // Factors are fixed-point with 1 << 16 as one, so this doubles x and leaves y alone.
  GrScaleBlock twice{2 << 16, 1 << 16, 0, 0};
  gobj_send(&d, e, OBJ_MSG_SCALE, w(&twice));
  const DrwEllipseRecord* r = gobj_rec<DrwEllipseRecord>(e);
  EXPECT_EQ(e->transform, nullptr);
  EXPECT_EQ(r->centre.x, 210);
  EXPECT_EQ(r->centre.y, 45);
  EXPECT_EQ(r->rotation, 90);
  // A quarter turn exchanges the factors for the radii.
  EXPECT_EQ(r->rx, 40);
  EXPECT_EQ(r->ry, 20);
}

}  // namespace
