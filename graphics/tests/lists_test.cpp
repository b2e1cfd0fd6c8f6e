// The drawing's lists, focus order, invalidation and redraw batching,
// checked against the recording display layer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "graphics/grhost.h"
#include "graphics/grlists.h"
#include "graphics/testsupport/grtest.h"

namespace {

// Counts the calls recorded since the last grt_clear_calls, so a test that clears in between sees
// only what came later.
int count_calls(const std::string& name) {
  int n = 0;
  for (const GrtCall& c : grt_calls()) n += c.name == name;
  return n;
}

// TearDown keeps an order: the lists go before the objects their entries point to, and the display
// layer is uninstalled last because freeing still calls it. The batch switch and the sorting by
// name belong to no drawing, so they are reset here or they would carry over into the next test.
struct DrwListsTest : ::testing::Test {
  DrwDrawing d{};
  // Objects that TearDown frees. make() does not add to it: the test does so, and only for objects
  // that no other object frees.
  std::vector<DrwObject*> owned;
  void SetUp() override { grt_install(); }
  void TearDown() override {
    drw_free_lists(&d);
    drw_batch_free(&d);
    drw_batch_switch_off();
    gobj_set_focus_by_name(0);
    for (DrwObject* o : owned) gobj_free(&d, o);
    grt_uninstall();
  }
  DrwObject* make(const char* type, const char* ident) {
    DrwObject* o = gobj_create(&d, type);
    // strncpy pads with zeros but writes no terminator when the text fills the field, which is why
    // the helpers below read ident with strnlen.
    std::strncpy(o->ident, ident, GR_NAME_LEN);
    return o;
  }
};

TEST_F(DrwListsTest, KeyedListsAddAndRemove) {
  // Key 0 is refused for bindings, actions and regions alike.
  EXPECT_EQ(gobj_add_binding(&d, 0, 1, 2), -1);
  EXPECT_EQ(gobj_add_binding(&d, 7, 1, 2), 0);
  EXPECT_EQ(gobj_add_binding(&d, 8, 3, 4), 0);
  EXPECT_EQ(d.bindings->key, 8u);  // pushed at the head
  EXPECT_EQ(gobj_remove_binding(&d, 7), 0);
  EXPECT_EQ(gobj_remove_binding(&d, 7), -1);
  const uint32_t v[4] = {1, 2, 3, 4};
  EXPECT_EQ(gobj_add_action(&d, 0, v), -1);
  EXPECT_EQ(gobj_add_action(&d, 5, v), 0);
  EXPECT_EQ(d.actions->values[3], 4u);
  EXPECT_EQ(gobj_remove_action(&d, 5), 0);
  // A listener is found by its last argument: the 0 before it is accepted, and the removal goes by
  // 33.
  EXPECT_EQ(gobj_add_listener(&d, 0, 33), 0);
  EXPECT_EQ(gobj_remove_listener(&d, 34), -1);
  EXPECT_EQ(gobj_remove_listener(&d, 33), 0);
  // Every change is bracketed by the lock and the unlock.
  EXPECT_EQ(count_calls("dsp_object_lock"), count_calls("dsp_object_unlock"));
  // Seven of the calls above change a list and four are refused, so eight locks are more than the
  // changes alone would give at one lock each.
  EXPECT_GE(count_calls("dsp_object_lock"), 8);
}

TEST_F(DrwListsTest, FreeingTheListsSendsTheNoticesOfSingleRemovals) {
  // Each region entry is announced removed, as by gobj_remove_region, and
  // the blink timer stops before the watches go; lists that are empty
  // announce nothing.
  DrwObject* blinking = make("BOX", "B");
  owned.push_back(blinking);
  ASSERT_EQ(gobj_add_region(&d, 3, "one", 1, 2), 0);
  ASSERT_EQ(gobj_add_region(&d, 4, "two", 1, 2), 0);
  // Kept as a number, because the entry itself is freed before the comparison. New regions go to
  // the head, so this is region 4.
  const intptr_t newest = reinterpret_cast<intptr_t>(d.regions);
  ASSERT_EQ(gobj_add_watch(&d, blinking, 1), 0);
  ASSERT_EQ(gobj_add_binding(&d, 9, 1, 2), 0);
  grt_clear_calls();
  drw_free_lists(&d);
  // One lock covers the whole release, not one for each entry. The binding goes without a notice
  // of its own.
  EXPECT_EQ(grt_call_names(), (std::vector<std::string>{"dsp_object_lock", "dsp_list_entry_removed",
                                                        "dsp_list_entry_removed", "dsp_watch_list_empty",
                                                        "dsp_object_unlock"}));
  const intptr_t dw = reinterpret_cast<intptr_t>(&d);
  // Call 0 is the lock, so call 1 is the first removal: it starts at the head, with the newest
  // region.
  EXPECT_EQ(grt_calls()[1].args, (std::vector<intptr_t>{dw, newest}));
  EXPECT_EQ(grt_calls()[3].args, (std::vector<intptr_t>{dw}));
  EXPECT_EQ(d.regions, nullptr);
  EXPECT_EQ(d.watches, nullptr);
  grt_clear_calls();
  drw_free_lists(&d);
  // A second release finds empty lists; it still takes the lock but announces nothing.
  EXPECT_EQ(grt_call_names(), (std::vector<std::string>{"dsp_object_lock", "dsp_object_unlock"}));
}

// The background name goes with the lists (the drawing's release frees
// its background bitmap before them, while the name still selects it).
TEST_F(DrwListsTest, FreeingTheListsFreesTheBackgroundName) {
  // The name comes from the library's allocator because drw_free_lists frees it; a literal could
  // not be used here. "tank.g" needs 7 of the 8 bytes.
  d.background_name = static_cast<char*>(gr_alloc_zero(8));
  ASSERT_NE(d.background_name, nullptr);
  std::strcpy(d.background_name, "tank.g");
  drw_free_lists(&d);
  EXPECT_EQ(d.background_name, nullptr);
  drw_free_lists(&d);  // nothing left to free
  EXPECT_EQ(d.background_name, nullptr);
}

TEST_F(DrwListsTest, RegionsAreAnnouncedAndNamesBounded) {
  EXPECT_EQ(gobj_add_region(&d, 0, "x", 1, 2), -1);
  EXPECT_EQ(gobj_add_region(&d, 3, "a-region-name-longer-than-16", 1, 2), 0);
  // The name is cut after 16 characters, which leaves no room for a terminator, so the bytes are
  // compared and not the strings.
  EXPECT_EQ(std::memcmp(d.regions->name, "a-region-name-lo", 16), 0);
  EXPECT_EQ(gobj_add_region(&d, 4, nullptr, 1, 2), 0);
  EXPECT_EQ(d.regions->name[0], 0);
  // The refused region with key 0 is not announced, and neither is the failed second removal
  // below.
  EXPECT_EQ(count_calls("dsp_list_entry_added"), 2);
  EXPECT_EQ(gobj_remove_region(&d, 3), 0);
  EXPECT_EQ(gobj_remove_region(&d, 3), -1);
  EXPECT_EQ(count_calls("dsp_list_entry_removed"), 1);
}


TEST_F(DrwListsTest, EditedTextLeavesTheFocusListAtRelease) {
  DrwObject* box = make("BOX", "box");
  owned.push_back(box);
  struct Case {
    uint16_t flags;
    bool stays;
  } cases[] = {{0x8001, false}, {0x8000, true}, {0x0001, true}};
  for (const Case& c : cases) {
    DrwObject* text = make("TEXT", "t");
    // Only the parent pointer is set, since gobj_add_focus refuses an object without a parent. The
    // box does not list the text as a child, so the text is freed by itself below.
    text->parent = box;
    ASSERT_EQ(gobj_add_focus(&d, text), 0);
    gobj_rec<DrwTextRecord>(text)->text_flags = c.flags;
    gobj_free(&d, text);
    EXPECT_EQ(d.focus != nullptr, c.stays) << c.flags;
    // Removes the entry that two of the cases leave behind, so that the next case starts from an
    // empty list.
    drw_free_lists(&d);
  }
}

TEST_F(DrwListsTest, TwoWatchesStartAndStopTheBlinkTimerOnce) {
  DrwObject* a = make("BOX", "a");
  DrwObject* b = make("BOX", "b");
  owned = {a, b};
  EXPECT_EQ(gobj_add_watch(&d, a, 1), 0);
  EXPECT_EQ(gobj_add_watch(&d, b, 2), 0);
  EXPECT_EQ(gobj_remove_watch(&d, a), 0);
  EXPECT_EQ(gobj_remove_watch(&d, a), -1);
  // Neither removing one of two watches nor the failed second removal stops the timer; only the
  // removal of the last watch does.
  EXPECT_EQ(count_calls("dsp_watch_list_empty"), 0);
  EXPECT_EQ(gobj_remove_watch(&d, b), 0);
  EXPECT_EQ(count_calls("dsp_watch_list_started"), 1);
  EXPECT_EQ(count_calls("dsp_watch_list_empty"), 1);
}

// Records focus messages (41) sent to parents: "ident:arg".
std::vector<std::string> g_focus_log;
// Passes the message on through the type's handler. o->handler is this function itself, so calling
// that would never return.
intptr_t focus_parent(DrwDrawing* dr, DrwObject* o, int16_t msg, intptr_t arg) {
  if (msg == OBJ_MSG_FOCUS) g_focus_log.push_back(std::string(o->ident, strnlen(o->ident, 16)) + ":" + std::to_string(arg));
  return o->type->handler(dr, o, msg, arg);
}

// Three BOX parents, each with one TINPUT child; input[i] always belongs to idents[i], whatever
// place it takes in the focus list. Only the parents go into owned, as they free their children.
struct DrwFocusTest : DrwListsTest {
  DrwObject* parent[3];
  DrwObject* input[3];
  void build(const char* const* idents) {
    for (int i = 0; i < 3; ++i) {
      parent[i] = make("BOX", idents[i]);
      parent[i]->handler = focus_parent;
      input[i] = make("TINPUT", "");
      gobj_append_child(parent[i], input[i]);
      owned.push_back(parent[i]);
    }
    // The log is global, so it may still hold the messages of an earlier test.
    g_focus_log.clear();
  }
  // Gives the parents' idents in list order, each followed by a space, as in "c m x ".
  std::string order() {
    std::string s;
    for (DrwFocus* f = d.focus; f; f = f->next) s += std::string(f->object->parent->ident, strnlen(f->object->parent->ident, 16)) + " ";
    return s;
  }
};

TEST_F(DrwFocusTest, SortedByParentKeyAndNotified) {
  const char* ids[] = {"m", "c", "x"};
  build(ids);
  d.flags |= DRW_FOCUS_NOTIFY;
  EXPECT_EQ(gobj_add_focus(&d, parent[0]), -1);  // no parent
  for (DrwObject* in : input) ASSERT_EQ(gobj_add_focus(&d, in), 0);
  EXPECT_EQ(order(), "c m x ");
  // The current entry follows the head while entries are added: when c is placed before m, the
  // focus moves to c.
  EXPECT_EQ(d.focus_current, d.focus);
  // m gained; then c came first: m lost, c gained; x went last.
  EXPECT_EQ(g_focus_log, (std::vector<std::string>{"m:1", "m:0", "c:1"}));
  g_focus_log.clear();
  ASSERT_EQ(gobj_focus_next(&d), 0);
  // The list runs c, m, x, so the entry after c is m, which was built first and is input[0].
  EXPECT_EQ(d.focus_current->object, input[0]);
  EXPECT_EQ(g_focus_log, (std::vector<std::string>{"c:0", "m:1"}));
  g_focus_log.clear();
  ASSERT_EQ(gobj_set_focus(&d, input[2]), 0);
  EXPECT_EQ(g_focus_log, (std::vector<std::string>{"m:0", "x:1"}));
  ASSERT_EQ(gobj_focus_next(&d), 0);  // after the last, the first
  EXPECT_EQ(d.focus_current->object, input[1]);
}

TEST_F(DrwFocusTest, PreviousAfterRemovingTheMiddleEntry) {
  const char* ids[] = {"a", "b", "c"};
  build(ids);
  for (DrwObject* in : input) ASSERT_EQ(gobj_add_focus(&d, in), 0);
  ASSERT_EQ(gobj_remove_focus(&d, input[1]), 0);
  EXPECT_EQ(gobj_remove_focus(&d, input[1]), -1);
  ASSERT_EQ(gobj_set_focus(&d, input[2]), 0);
  // With b gone, the entry before c has to be a, which shows that the backward link was mended as
  // well.
  ASSERT_EQ(gobj_focus_prev(&d), 0);
  EXPECT_EQ(d.focus_current->object, input[0]);
  ASSERT_EQ(gobj_focus_prev(&d), 0);  // before the first, the last
  EXPECT_EQ(d.focus_current->object, input[2]);
  // Removing the current entry leaves no current entry.
  ASSERT_EQ(gobj_remove_focus(&d, input[2]), 0);
  EXPECT_EQ(d.focus_current, nullptr);
}

TEST_F(DrwFocusTest, FocusByNameSortsByParentName) {
  const char* ids[] = {"a", "b", "c"};
  build(ids);
  const char* names[] = {"zeta", "alpha", "mid"};
  for (int i = 0; i < 3; ++i) std::strncpy(parent[i]->name, names[i], 16);
  // Must come before the adds, because an entry gets its place when it is added. By ident the
  // order would be a, b, c; by name it is alpha (b), mid (c), zeta (a).
  gobj_set_focus_by_name(1);
  for (DrwObject* in : input) ASSERT_EQ(gobj_add_focus(&d, in), 0);
  EXPECT_EQ(order(), "b c a ");
}


// Parent answers to the focus questions, and the messages the focused
// input receives.
intptr_t g_focus_state = 0, g_focus_keep = 0;
// Logs every attribute question and answers it with 1, but fills in a value only for the two focus
// codes. Other messages go on to focus_parent, so questions and focus changes share one log in the
// order they happen.
intptr_t asking_parent(DrwDrawing* dr, DrwObject* o, int16_t msg, intptr_t arg) {
  if (msg == OBJ_MSG_GET_ATTR) {
    ObjAttrRequest* req = reinterpret_cast<ObjAttrRequest*>(arg);
    if (req->code == OBJ_ATTR_FOCUS_STATE) req->value = g_focus_state;
    if (req->code == OBJ_ATTR_FOCUS_KEEP) req->value = g_focus_keep;
    g_focus_log.push_back("ask:" + std::to_string(req->code));
    return 1;
  }
  return focus_parent(dr, o, msg, arg);
}
intptr_t logging_input(DrwDrawing* dr, DrwObject* o, int16_t msg, intptr_t arg) {
  if (msg == OBJ_MSG_FOCUS_LEAVE || msg == OBJ_MSG_FOCUS_LIST) g_focus_log.push_back("in:" + std::to_string(msg));
  return o->type->handler(dr, o, msg, arg);
}

TEST_F(DrwFocusTest, LeavingAsksTheParentWhetherTheFocusStays) {
  const char* ids[] = {"a", "b", "c"};
  build(ids);
  for (int i = 0; i < 3; ++i) {
    parent[i]->handler = asking_parent;
    input[i]->handler = logging_input;
    ASSERT_EQ(gobj_add_focus(&d, input[i]), 0);
  }
  // Code 1026 asks for the state and 1033 for the keep value; 57 is the leave message to the
  // input. With state 0 the focus moves without further questions. With state 1 the input is told
  // first and the parent asked again: despite its name, a keep value of 1 lets the focus go and 0
  // holds it.
  struct Case {
    intptr_t state, keep;
    bool moves;
    std::vector<std::string> log;
  } cases[] = {
      {0, 0, true, {"ask:1026", "a:0", "c:1"}},
      {1, 0, false, {"ask:1026", "in:57", "ask:1033"}},
      {1, 1, true, {"ask:1026", "in:57", "ask:1033", "a:0", "c:1"}},
  };
  for (const Case& c : cases) {
    // Set directly, so that going back to a causes no questions or notices of its own.
    d.focus_current = d.focus;
    g_focus_state = c.state;
    g_focus_keep = c.keep;
    g_focus_log.clear();
    // The result is 0 even when the parent holds the focus, so only focus_current tells whether it
    // moved.
    ASSERT_EQ(gobj_set_focus(&d, input[2]), 0);
    EXPECT_EQ(g_focus_log, c.log) << c.state << c.keep;
    EXPECT_EQ(d.focus_current->object == input[2], c.moves);
  }
  // Next and previous ask only in run-time mode.
  d.focus_current = d.focus;
  g_focus_state = 1;
  g_focus_log.clear();
  ASSERT_EQ(gobj_focus_next(&d), 0);
  // The state is 1 and would lead to questions, but outside run-time mode the focus goes from a to
  // b without any.
  EXPECT_EQ(g_focus_log, (std::vector<std::string>{"a:0", "b:1"}));
  gr_runtime_mode = 1;
  g_focus_keep = 0;
  g_focus_log.clear();
  ASSERT_EQ(gobj_focus_next(&d), 0);
  // Now the parent is asked and its keep value is 0, so b stays current although the call returns
  // 0.
  EXPECT_EQ(d.focus_current->object, input[1]);
  // The focus list notice reaches the generic children in run-time mode.
  g_focus_log.clear();
  gobj_notify_focus_list(&d);
  // The mode is global; it is set back before the checks, and the second notice below then has to
  // send nothing.
  gr_runtime_mode = 0;
  EXPECT_EQ(g_focus_log, (std::vector<std::string>{"in:53", "in:53", "in:53"}));
  g_focus_log.clear();
  gobj_notify_focus_list(&d);
  EXPECT_TRUE(g_focus_log.empty());
}

// The two vectors run in parallel: modes[i] belongs to rects[i].
struct Captured {
  std::vector<GrRect> rects;
  std::vector<intptr_t> modes;
};
Captured g_cap;
intptr_t capture_invalidate(int, const intptr_t* args, int, void*) {
  // The argument is a pointer that need not stay valid after the call, so the rectangle is copied.
  g_cap.rects.push_back(*reinterpret_cast<const GrRect*>(args[1]));
  g_cap.modes.push_back(args[3]);
  return 0;
}

TEST_F(DrwListsTest, BatchingUnitesInvalidations) {
  g_cap = {};
  grt_set_hook(DSP_OP_invalidate_rect, capture_invalidate);
  GrRect a{0, 0, 10, 10}, b{50, 60, 70, 80};
  ASSERT_EQ(drw_batch_new(&d), 0);
  // Switch off: each invalidation goes at once, with the overlap flag.
  drw_batch_begin(&d);
  // The flags do not arrive as given: 0x401 comes out as 0x1400, with the lowest bit dropped and
  // 0x1000 added.
  gobj_invalidate_rect(&d, &a, 0x400 | 0x1);
  ASSERT_EQ(g_cap.rects.size(), 1u);
  EXPECT_EQ(g_cap.modes[0], 0x1400);
  drw_batch_end(&d);
  g_cap = {};
  drw_batch_switch_on();
  drw_batch_begin(&d);
  drw_batch_begin(&d);
  gobj_invalidate_rect(&d, &a, 0);
  gobj_invalidate_rect(&d, &b, 0);
  // Two levels are open, so this end closes only the inner one and nothing is sent until the
  // second end.
  drw_batch_end(&d);
  EXPECT_TRUE(g_cap.rects.empty());
  drw_batch_end(&d);
  ASSERT_EQ(g_cap.rects.size(), 1u);
  EXPECT_EQ(g_cap.modes[0], DRW_INVAL_BATCH);
  // One rectangle around both: {0, 0, 10, 10} and {50, 60, 70, 80} give {0, 0, 70, 80}, including
  // the area between them that neither covers.
  EXPECT_EQ(g_cap.rects[0].x1, 0);
  EXPECT_EQ(g_cap.rects[0].y2, 80);
  EXPECT_EQ(g_cap.rects[0].x2, 70);
  // Flush sends what is pending and closes every level.
  g_cap = {};
  drw_batch_begin(&d);
  gobj_invalidate_rect(&d, &b, 0);
  drw_batch_flush(&d);
  EXPECT_EQ(g_cap.rects.size(), 1u);
  // The flush takes the count to 0 without a matching end, so the next invalidation is sent at
  // once and with the mode for a single rectangle.
  EXPECT_EQ(d.batch->count, 0);
  gobj_invalidate_rect(&d, &a, 0);  // no batch open: at once
  EXPECT_EQ(g_cap.rects.size(), 2u);
  EXPECT_EQ(g_cap.modes[1], DRW_INVAL_RECT);
  DrwObject* o = make("BOX", "o");
  owned.push_back(o);
  drw_invalidate_object(&d, o);
  EXPECT_EQ(g_cap.modes.back(), DRW_INVAL_OBJECT);
}

// Needs no fixture, as it only reads a constant table. Samples from both ends are compared; index
// 71 means that the table has at least 72 entries.
TEST(DrwPalette, DefaultColours) {
  struct Case {
    int index;
    uint32_t colour;
  } cases[] = {{0, 0x00ff0000}, {16, 0x000000ff}, {48, 0}, {63, 0x00ffffff}, {65, 0x00000080}, {71, 0x00808080}};
  for (const Case& c : cases) EXPECT_EQ(drw_default_palette[c.index], c.colour) << c.index;
}

}  // namespace
