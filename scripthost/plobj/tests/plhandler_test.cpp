// The PLO handler over real script objects: a panel composite holding two
// PLO objects (and a second panel for the pointed-object hand-over), with
// recording scheduler operations in place of a scheduler so that every
// posted request is seen in order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "graphics/drwopen.h"
#include "graphics/grglobals.h"
#include "graphics/grhost.h"
#include "graphics/grlists.h"
#include "graphics/tests/grtest_support.h"
#include "graphics/testsupport/grtest.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plobj/pllibrary.h"
#include "scripthost/plobj/plobj.h"
#include "testing/kxtest.h"

namespace {

// One request as the recording operations saw it. `button` and `x` stay 0 for requests without
// pointer arguments, so focus, load and tag events compare against zeros.
struct Posted {
  PlObject* script;
  int32_t event;
  int32_t button;
  int32_t x;
  bool operator==(const Posted& o) const {
    return script == o.script && event == o.event && button == o.button && x == o.x;
  }
};
std::vector<Posted> g_posted;
std::vector<std::string> g_shown;

// Takes over the request as a scheduler would: the fields are copied out first, then the request
// is deleted, so tests never hold a pointer to it.
void record_post(PlScheduler*, PlObject* script, PlRequest* request) {
  Posted p{script, request->kind(), 0, 0};
  if (auto* a = dynamic_cast<PlArgEventRequest*>(request)) p.button = a->button_code(), p.x = a->args().x;
  g_posted.push_back(p);
  delete request;
}
// Records just like a post, so requests to be run at once appear in the same list, in the order
// they were made.
void run_now(PlScheduler* s, PlObject* script, PlRequest* request) { record_post(s, script, request); }
int32_t no_startup(PlScheduler*, PlObject*) { return 0; }
const PlSchedOps kOps{record_post, run_now, no_startup};
void on_message(const char* text, const char* title) { g_shown.push_back(std::string(title) + ": " + text); }

// Leaves out DRAWUNLOAD, ENTERKEY and WINLOSTFOCUS on purpose of the checks below: messages for
// these routines must post nothing or answer 0. Adding one here changes those tests.
const char* const kAll[] = {"BEGINPOINTEDAT", "CHANGE", "CLICK", "DRAWLOAD", "ENDPOINTEDAT", "GOTFOCUS",
                            "LOSTFOCUS", "MOUSEDOWN", "MOUSEMOVE", "MOUSEUP", "WINGOTFOCUS", nullptr};

// Two panels side by side: `a` and `b` share the one at x 0 to 100, `c` sits alone in the one at
// 200 to 300. The panels are not in the drawing's top-level list; a test that needs them there
// links them in and takes them out again before TearDown frees them.
struct Handler : ::testing::Test {
  DrwDrawing d{};
  DrwObject* panel = nullptr;
  DrwObject* panel2 = nullptr;
  DrwObject* a = nullptr;
  DrwObject* b = nullptr;
  DrwObject* c = nullptr;

  DrwObject* plo_in(DrwObject* parent, const char* ident) {
    DrwObject* o = gobj_create(&d, "PLO");
    EXPECT_NE(o, nullptr);
    std::strncpy(o->ident, ident, GR_NAME_LEN);
    gobj_append_child(parent, o);
    PlObject* s = plobj_of_object(o);
    EXPECT_NE(s, nullptr);
    // The owner is what point_in_area follows to reach the parent's rectangle; without it no
    // release would count as inside.
    s->set_owner(&d, o);
    s->gui_subs.set_names(kAll);
    // OnLoadTwicePostsOnce puts this back to 0 before it sends the message that posts DrawLoad.
    s->loaded = 1;
    return o;
  }
  void SetUp() override {
    grtest::keys_as_texts();
    grt_install();
    grt_set_program_mode(0);
    // Has to come before the first PLO object is created, since the drawing library reaches
    // plo_handler through this table.
    plo_install_host();
    pl_set_message_output(on_message);
    d.version = 0x207;
    // The script objects created below take this as their drawing name;
    // SetScriptLocationMovesTheScripts relies on it for the untouched panel.
    drw_current_name() = "tank.g";
    panel = gobj_create(&d, "COMPOSITE");
    panel->rect = GrRect{0, 0, 100, 50};
    panel2 = gobj_create(&d, "COMPOSITE");
    panel2->rect = GrRect{200, 0, 300, 50};
    a = plo_in(panel, "#3");
    b = plo_in(panel, "#4");
    c = plo_in(panel2, "#5");
    // Cleared after the panels are built, so that each test starts with empty records whatever
    // their creation caused.
    g_posted.clear();
    g_shown.clear();
    // Only a non-null address is wanted here: the recording operations ignore their scheduler
    // argument and never look behind the pointer.
    static int dummy;
    pl_scheduler() = reinterpret_cast<PlScheduler*>(&dummy);
    pl_sched_ops() = &kOps;
    // Click is posted in the run-time mode only, so the click test sets this to 0 for its last
    // part.
    gr_runtime_mode = 1;
  }
  void TearDown() override {
    // The scheduler and its operations go first, so that nothing released below can post into the
    // records.
    pl_scheduler() = nullptr;
    pl_sched_ops() = nullptr;
    gr_runtime_mode = 0;
    // The pressed and the pointed object are process-wide; left set, they would point at freed
    // objects in the next test.
    plo_pressed_object() = nullptr;
    drw_set_current_script(nullptr, nullptr);
    gobj_free(&d, panel);
    gobj_free(&d, panel2);
    pl_set_message_output(nullptr);
    // Removed only after the panels are freed, because freeing a PLO object still needs the
    // handler to release its script object.
    drw_set_script_host(nullptr);
    drw_set_script_ops(nullptr);
    grt_uninstall();
  }
  intptr_t send(DrwObject* o, int16_t msg, intptr_t arg = 0) { return gobj_send(&d, o, msg, arg); }
  // The point lives on this stack frame, so it is valid only until the handler returns; the
  // expected requests hold copies of its x.
  intptr_t at(DrwObject* o, int16_t msg, int32_t x, int32_t y) {
    GrPoint p{x, y};
    return send(o, msg, reinterpret_cast<intptr_t>(&p));
  }
  PlObject* s(DrwObject* o) { return plobj_of_object(o); }
};

TEST_F(Handler, ButtonsPressAndReleaseOnlyThePressedObject) {
  // Messages 43, 45 and 47 press buttons 1, 2 and 3; 44, 46 and 48 release them.
  EXPECT_EQ(at(a, 43, 10, 10), 1);
  EXPECT_EQ(at(b, 45, 11, 10), 1);  // a second press while a is pressed: nothing
  EXPECT_EQ(plo_pressed_object(), a);
  EXPECT_EQ(at(b, 44, 12, 10), 1);  // release on another object: MouseUp only
  EXPECT_EQ(plo_pressed_object(), nullptr);
  // The ignored press at x 11 leaves no entry although it answered 1, and there is no Click, as
  // the release came on `b` while `a` was pressed.
  EXPECT_EQ(g_posted, (std::vector<Posted>{{s(a), PL_EV_MOUSEDOWN, 1, 10}, {s(b), PL_EV_MOUSEUP, 1, 12}}));
}

TEST_F(Handler, ClickOnlyForAReleaseInsideTheParentOnThePressedObject) {
  struct Case {
    int16_t down, up;
    int32_t x;
    // The last row releases at x 150, outside the panel's 0 to 100, so point_in_area answers 0 and
    // the Click is dropped. The other rows release at (20,5), inside it.
    int32_t button;
    bool click;
  } cases[] = {{43, 44, 20, 1, true}, {45, 46, 20, 2, true}, {47, 48, 20, 3, true}, {43, 44, 150, 1, false}};
  for (const Case& k : cases) {
    g_posted.clear();
    at(a, k.down, 5, 5);
    at(a, k.up, k.x, 5);
    std::vector<Posted> want{{s(a), PL_EV_MOUSEDOWN, k.button, 5}, {s(a), PL_EV_MOUSEUP, k.button, k.x}};
    // Click comes after MouseUp and carries the same button and point.
    if (k.click) want.push_back({s(a), PL_EV_CLICK, k.button, k.x});
    EXPECT_EQ(g_posted, want) << k.down;
  }
  // Outside the run-time mode no Click comes.
  gr_runtime_mode = 0;
  g_posted.clear();
  at(a, 43, 5, 5);
  at(a, 44, 5, 5);
  // MouseDown and MouseUp still come; only the Click depends on the run-time mode.
  EXPECT_EQ(g_posted.size(), 2u);
}

TEST_F(Handler, BeginPointedAtEndsThePreviousPointedObject) {
  // Message 49 is a pointer move. The first one on `a` posts MouseMove and then BeginPointedAt, as
  // nothing was pointed at before.
  at(a, 49, 10, 10);
  at(a, 49, 11, 10);  // still pointed: MouseMove only
  at(c, 49, 210, 10);
  EXPECT_EQ(plo_pointed_object(), c);
  // The hand-over order is fixed: the new object's MouseMove, the old object's EndPointedAt, the
  // new object's BeginPointedAt. The EndPointedAt for `a` carries x 210, the point of the move
  // that went to `c`.
  EXPECT_EQ(g_posted, (std::vector<Posted>{{s(a), PL_EV_MOUSEMOVE, 0, 10},
                                           {s(a), PL_EV_BEGINPOINTEDAT, 0, 10},
                                           {s(a), PL_EV_MOUSEMOVE, 0, 11},
                                           {s(c), PL_EV_MOUSEMOVE, 0, 210},
                                           {s(a), PL_EV_ENDPOINTEDAT, 0, 210},
                                           {s(c), PL_EV_BEGINPOINTEDAT, 0, 210}}));
  // The pointed object is the drawing library's current script object:
  // closing its drawing ends it.
  EXPECT_EQ(drw_current_script(), c);
  EXPECT_EQ(drw_current_script_drawing(), &d);
  g_posted.clear();
  // No pointer message is behind this release, so the EndPointedAt it posts has x 0.
  drw_release_current_script(0);
  EXPECT_EQ(plo_pointed_object(), nullptr);
  EXPECT_EQ(g_posted, (std::vector<Posted>{{s(c), PL_EV_ENDPOINTEDAT, 0, 0}}));
}

TEST_F(Handler, PlainMessagesAnswerAsTheTableSays) {
  // Differs from the 0 that an unknown message such as 777 gets, and from the 0 of a PLO object
  // that has lost its script object.
  EXPECT_EQ(send(a, OBJ_MSG_CAPABILITY), -1);
  EXPECT_EQ(send(a, 777), 0);
  EXPECT_EQ(send(a, OBJ_MSG_SET_ATTR), 0);
  for (int16_t nothing : {OBJ_MSG_DRAW, OBJ_MSG_FOCUS_LEAVE, OBJ_MSG_TAG_BOUND}) EXPECT_EQ(send(a, nothing), 1) << nothing;
  at(a, 43, 5, 5);
  // Sent to `b` although `a` is pressed: the pressed object is one process-wide pointer, so any
  // script object can clear it.
  EXPECT_EQ(send(b, PLO_MSG_CLEAR_PRESSED), 1);
  EXPECT_EQ(plo_pressed_object(), nullptr);
  g_posted.clear();
  // Message 1026 tells whether the script has a routine for the event: CLICK is in kAll,
  // DRAWUNLOAD is not.
  EXPECT_EQ(send(a, PLO_MSG_EVENT_FLAG, PL_EV_CLICK), 1);
  EXPECT_EQ(send(a, PLO_MSG_EVENT_FLAG, PL_EV_DRAWUNLOAD), 0);
  send(a, OBJ_MSG_FOCUS, 1);
  send(a, OBJ_MSG_FOCUS, 0);
  // A key message becomes a Change event.
  send(a, OBJ_MSG_KEY);
  send(a, PLO_MSG_WINDOW_FOCUS, 1);
  send(a, PLO_MSG_WINDOW_FOCUS, 0);  // no WinLostFocus routine
  std::vector<int32_t> events;
  for (const Posted& p : g_posted) events.push_back(p.event);
  EXPECT_EQ(events, (std::vector<int32_t>{PL_EV_GOTFOCUS, PL_EV_LOSTFOCUS, PL_EV_CHANGE, PL_EV_WINGOTFOCUS}));
  // Query 0x1901: blankness of the code text; other queries answer 0.
  PloQuery q{static_cast<uint16_t>(PLO_QUERY_BLANK), 7};
  s(a)->text.set_texts("tank.g", "#3", " \t\r\n ");
  EXPECT_EQ(send(a, OBJ_MSG_GET_ATTR, reinterpret_cast<intptr_t>(&q)), 1);
  EXPECT_EQ(q.answer, 1);
  s(a)->text.set_texts("tank.g", "#3", "  x = 1");
  EXPECT_EQ(send(a, OBJ_MSG_GET_ATTR, reinterpret_cast<intptr_t>(&q)), 1);
  EXPECT_EQ(q.answer, 0);
  PloQuery other{0x1900, 7};
  EXPECT_EQ(send(a, OBJ_MSG_GET_ATTR, reinterpret_cast<intptr_t>(&other)), 0);
}

TEST_F(Handler, ActionAreaEnterKeyAndUnload) {
  // Message 3: a script with pointer routines answers over its composite's
  // rectangle; one without keeps its own, and so does one under the root.
  a->rect = GrRect{1, 1, 2, 2};
  // The rectangle {1,1,2,2} is replaced by the panel's {0,0,100,50}, so the pointer routines
  // answer over the whole composite.
  EXPECT_EQ(send(a, OBJ_MSG_PREPARE), 1);
  EXPECT_EQ(a->rect.x2, 100);
  EXPECT_EQ(a->rect.y2, 50);
  const char* const focus_only[] = {"GOTFOCUS", "ENTERKEY", nullptr};
  s(b)->gui_subs.set_names(focus_only);
  b->rect = GrRect{1, 1, 2, 2};
  send(b, OBJ_MSG_PREPARE);
  EXPECT_EQ(b->rect.x2, 2);
  DrwObject* root = gobj_create(&d, "ROOT");
  root->rect = GrRect{0, 0, 640, 480};
  d.first = root;
  gobj_unlink(&panel2->first_child, c);
  // gobj_unlink is given only the list head and the object, so the child count is set by hand
  // before `c` moves under the root.
  panel2->child_count = 0;
  gobj_append_child(root, c);
  c->rect = GrRect{1, 1, 2, 2};
  send(c, OBJ_MSG_PREPARE);
  // Taking the parent's rectangle here would stretch the object over the whole 640 by 480 drawing.
  EXPECT_EQ(c->rect.x2, 2);

  // Message 53 posts EnterKey only while the text input flags the key.
  send(b, OBJ_MSG_FOCUS_LIST);
  plo_enter_key_flag() = 1;
  send(b, OBJ_MSG_FOCUS_LIST);
  send(a, OBJ_MSG_FOCUS_LIST);  // no EnterKey routine
  // The flag is process-wide, so it is put back before other tests run.
  plo_enter_key_flag() = 0;
  EXPECT_EQ(g_posted, (std::vector<Posted>{{s(b), PL_EV_ENTERKEY, 0, 0}}));

  // Message 1034 unloads and clears the pressed object and the drawing's
  // pressed button.
  static int input;
  // The slot is only compared with null, so the address of any variable serves as the held button.
  plo_pressed_button(&d) = &input;
  at(a, 43, 10, 10);
  EXPECT_EQ(send(a, OBJ_MSG_CLOSING), 1);
  EXPECT_EQ(plo_pressed_object(), nullptr);
  EXPECT_EQ(plo_pressed_button(&d), nullptr);
  EXPECT_EQ(s(a)->unloading, 1);
  // Frees `c` along with the root, its new parent; panel2 is childless by now, and TearDown frees
  // it alone.
  gobj_free(&d, root);
  d.first = nullptr;
}

TEST_F(Handler, RefreshRedrawsOnlyAShownDrawing) {
  a->rect = GrRect{1, 1, 2, 2};
  grt_clear_calls();
  // Flags 3 ask for both the action area and the bounds, yet neither message is sent: the shown
  // check comes first, so the rectangle keeps x2 = 2.
  plo_refresh_object(&d, a, 3);  // state flag 0x1 clear: nothing at all
  EXPECT_TRUE(grt_calls().empty());
  EXPECT_EQ(a->rect.x2, 2);
  d.state = DRW_STATE_SHOWN;
  plo_refresh_object(&d, a, 1);  // the action area grows to the composite's
  EXPECT_EQ(a->rect.x2, 100);
  ASSERT_FALSE(grt_calls().empty());
  const GrtCall& call = grt_calls().back();
  EXPECT_EQ(call.name, "dsp_invalidate_rect");
  // The call must carry the overlap flag that plo_refresh_object passes, joined with the library's
  // own flag for a rectangle.
  EXPECT_EQ(call.args[3], static_cast<intptr_t>(DRW_INVAL_RECT) | static_cast<intptr_t>(GOBJ_OVERLAPS_ROOT));
  // Flag 1 alone sends no bounds message, so the script update word stays 0.
  EXPECT_EQ(plo_script_update(), 0);
  d.state = 0;
}

TEST_F(Handler, ObjectScriptForwarders) {
  s(a)->text.set_texts("tank.g", "#3", "Sub tank_g3_Click()\n  LEVEL.Value = 1\nEnd Sub\n");
  // The first name is replaced by the second throughout the code text; the routine's name and the
  // rest stay as they were.
  EXPECT_EQ(drw_replace_script_text(a, "LEVEL", "TEMP"), 0);
  EXPECT_STREQ(s(a)->text.code.c_str(), "Sub tank_g3_Click()\n  TEMP.Value = 1\nEnd Sub\n");
  EXPECT_EQ(drw_script_mentions(a, "TEMP.Value"), 1);
  DrwObject* box = gobj_create(&d, "BOX");
  EXPECT_EQ(drw_replace_script_text(box, "a", "b"), 0);  // no script object: nothing
  // Without an engine the compile fails: its error number and a copy of
  // its text come back.
  char* text = nullptr;
  const int rc = drw_compile_object_script(a, nullptr, b, &text);
  EXPECT_NE(rc, 0);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, s(a)->last_error.text.c_str());
  // The text is a copy that belongs to the caller, who frees it with gr_free.
  gr_free(text);
  // A null text pointer is accepted when the caller wants only the number.
  EXPECT_EQ(drw_compile_object_script(box, nullptr, b, nullptr), -1);  // "gro_noplobj"
  gobj_free(&d, box);
}

TEST_F(Handler, TagChangePostsOneRequestPerEntryItTriggers) {
  grt_set_program_mode(1);  // trigger records kept as given, no kernel asked
  // Builds an entry with one trigger record. The entry and its trigger are handed to the script's
  // lists; nothing in the test deletes them.
  auto entry = [](const char* routine, uint32_t trigger) {
    PlTagSub* e = new PlTagSub(routine);
    PlTagRecord r{};
    r.id = trigger;
    std::strcpy(r.name, "Level");
    e->triggers.append(new PlScriptTag(r));
    return e;
  };
  s(a)->tag_subs.append(entry("OnLevel", 0x10002));
  s(a)->tag_subs.append(entry("Alarm", 0x10002));
  s(a)->tag_subs.append(entry("OnTemp", 0x10003));
  // The fifth word holds the id of the changed tag.
  int32_t info[5] = {0, 0, 0, 0, 0x10002};
  EXPECT_EQ(send(a, OBJ_MSG_TAG_CHANGED, reinterpret_cast<intptr_t>(info)), 1);
  // post_tag_sub_requests offers the change to all three entries. Two have the trigger 0x10002 and
  // give one request of kind 16 each; "OnTemp" waits for 0x10003 and gives none.
  EXPECT_EQ(g_posted, (std::vector<Posted>{{s(a), 16, 0, 0}, {s(a), 16, 0, 0}}));
}

TEST_F(Handler, ShownHandlerErrorsFillBlanks) {
  struct Case {
    const char* name;
    const char* error;
    const char* want;
  } cases[] = {{"Valve", "broken", "gro_plerror: Valve failed: broken"},
               {"", "", "gro_plerror: gro_blank failed: gro_blank"}};
  gro_msg("gro_generalerror");
  MsgTree* tree = msg_get_tree();
  // Replaces the key-as-text entry with a pattern whose first %s takes the object's name and the
  // second the error text. The insertion may change the tree's root, hence the address here and
  // the msg_set_tree after it.
  msg_tree_insert(&tree, "gro_generalerror", "%s failed: %s");
  msg_set_tree(tree);
  for (const Case& k : cases) {
    g_shown.clear();
    std::strncpy(a->name, k.name, GR_NAME_LEN);
    uException e;
    e.set_code(-1);
    e.set_text(k.error);
    plo_show_handler_error(a, e);
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_EQ(g_shown[0], k.want);
  }
}

TEST_F(Handler, OnLoadTwicePostsOnce) {
  // Undoes what plo_in set, so that the first message finds an object that is not loaded yet.
  s(a)->loaded = 0;
  send(a, OBJ_MSG_LOADED);
  send(a, OBJ_MSG_LOADED);
  EXPECT_EQ(g_posted, (std::vector<Posted>{{s(a), PL_EV_DRAWLOAD, 0, 0}}));
}

TEST_F(Handler, CloneMakesAScriptObjectForTheCopy) {
  s(a)->text.set_texts("tank.g", "#3", "Sub x()\nEnd Sub\n");
  // The copy must get a script object of its own; sharing the one of `a` would leave a dangling
  // pointer once either drawing object is freed.
  DrwObject* copy = gobj_clone(&d, a);
  ASSERT_NE(copy, nullptr);
  PlObject* cs = plobj_of_object(copy);
  ASSERT_NE(cs, nullptr);
  EXPECT_NE(cs, s(a));
  EXPECT_EQ(cs->owner(), copy);
  EXPECT_EQ(std::string(cs->text.code.c_str()), "Sub x()\nEnd Sub\n");
  // Only the copy holds a reference, so freeing it below releases the script object as well.
  EXPECT_EQ(cs->ref_count(), 1);
  gobj_free(&d, copy);
}

TEST_F(Handler, AMissingScriptObjectIsShownAndAnswersZero) {
  DrwObject* bare = gobj_create(&d, "PLO");
  ASSERT_NE(bare, nullptr);
  std::strncpy(bare->name, "Valve", GR_NAME_LEN);
  // Kept aside so that it can be stored again before the free, which has to find the script object
  // to release it.
  PlObject* kept = plobj_of_object(bare);
  plobj_store(bare, nullptr);
  // The same message answers -1 on a complete object; here the missing script object raises, the
  // failure is shown, and the handler answers 0.
  EXPECT_EQ(send(bare, OBJ_MSG_CAPABILITY), 0);
  ASSERT_EQ(g_shown.size(), 1u);
  EXPECT_NE(g_shown[0].find("gro_plerror"), std::string::npos) << g_shown[0];
  EXPECT_NE(g_shown[0].find("Valve"), std::string::npos) << g_shown[0];
  plobj_store(bare, kept);
  gobj_free(&d, bare);
}

TEST_F(Handler, NextTagSubGoesOverTriggersThenDeclaredTags) {
  grt_set_program_mode(1);  // the table generator's enumeration: names kept unresolved
  PlObject* p = s(a);
  PlTagSub* entry = new PlTagSub("OnLevel");
  entry->triggers.append(new PlScriptTag("Level"));
  p->tag_subs.append(entry);
  p->tags.append(new PlScriptTag("Pump1"));
  p->tags.append(new PlScriptTag("Pump2"));
  // The second word is the cursor. "Level" comes from the triggers; then the cursor runs 0, 1, 2
  // over the declared tags, and at 2, their count, it goes back to 0 and null is returned.
  int32_t state[2] = {0, 0};
  std::vector<std::string> names;
  // The bound of 10 keeps an enumeration that never ends from hanging the test; four calls are
  // enough.
  for (int i = 0; i < 10; i++) {
    auto* r = reinterpret_cast<PlTagRecord*>(send(a, OBJ_MSG_NEXT_TAG, reinterpret_cast<intptr_t>(state)));
    if (!r) break;
    names.push_back(r->name);
    r->id = 0x10002;  // the answerer fills the id in place
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Level", "Pump1", "Pump2"}));
  EXPECT_EQ(state[1], 0);
  // The records handed out are the script's own, not copies, so the id written in the loop is
  // found in the tag list.
  EXPECT_EQ(p->tags.find_by_name("Pump2")->id(), 0x10002u);
  // A cursor of 0 starts over.
  auto* r = reinterpret_cast<PlTagRecord*>(send(a, OBJ_MSG_NEXT_TAG, reinterpret_cast<intptr_t>(state)));
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name, "Level");
}

TEST_F(Handler, EngineStartInstallsTheTable) {
  drw_set_script_host(nullptr);
  grt_set_program_mode(-1);  // no engine: the table is still installed
  EXPECT_EQ(plo_engine_start(nullptr), 0);
  ASSERT_NE(drw_script_host(), nullptr);
  EXPECT_EQ(drw_script_host()->plo_handler, plo_handler);
  ASSERT_NE(drw_script_ops(), nullptr);
  // Every later start installs it first too, whatever the program mode.
  for (int mode : {0, 1, 2, 3}) {
    drw_set_script_host(nullptr);
    drw_set_script_ops(nullptr);
    grt_set_program_mode(mode);
    plo_engine_start(nullptr);
    EXPECT_NE(drw_script_host(), nullptr) << mode;
    EXPECT_NE(drw_script_ops(), nullptr) << mode;
  }
  // The drawing library's script paths now reach the script objects.
  grt_set_program_mode(0);
  // Only `panel` is linked in, so `a` and `b` get the focus message and `c` does not.
  d.first = panel;
  drw_send_to_all_scripts(&d, OBJ_MSG_FOCUS, 1);
  d.first = nullptr;
  EXPECT_EQ(g_posted, (std::vector<Posted>{{s(a), PL_EV_GOTFOCUS, 0, 0}, {s(b), PL_EV_GOTFOCUS, 0, 0}}));
  s(a)->text.set_texts("tank.g", "#3", "Sub x()\nLevel = 1\nEnd Sub\n");
  EXPECT_EQ(drw_script_mentions(a, "Level"), 1);
  EXPECT_EQ(drw_script_mentions(b, "Level"), 0);
  // Travels through the installed table to on_message, which SetUp set as the message output.
  drw_show_message("Title", "Text");
  EXPECT_EQ(g_shown, (std::vector<std::string>{"Title: Text"}));
}

// ---- Operations on a whole drawing.

TEST_F(Handler, SendScriptsReachesEveryTopLevelObject) {
  DrwDrawing empty{};
  // A drawing without objects is no failure: the loop has nothing to visit and the answer is 0.
  EXPECT_EQ(plo_send_scripts(&empty, nullptr, OBJ_MSG_FOCUS, 1), 0);
  EXPECT_TRUE(g_posted.empty());
  d.first = panel;
  panel->next = panel2;
  EXPECT_EQ(plo_send_scripts(&d, nullptr, OBJ_MSG_FOCUS, 1), 0);
  // With an object given the list is not walked: only `c`, below panel2, loses the focus.
  EXPECT_EQ(plo_send_scripts(&d, panel2, OBJ_MSG_FOCUS, 0), 0);
  panel->next = nullptr;
  d.first = nullptr;
  std::vector<std::pair<PlObject*, int32_t>> got;
  for (const Posted& p : g_posted) got.emplace_back(p.script, p.event);
  EXPECT_EQ(got, (std::vector<std::pair<PlObject*, int32_t>>{{s(a), PL_EV_GOTFOCUS},
                                                             {s(b), PL_EV_GOTFOCUS},
                                                             {s(c), PL_EV_GOTFOCUS},
                                                             {s(c), PL_EV_LOSTFOCUS}}));
}

TEST_F(Handler, SetScriptLocationMovesTheScripts) {
  // The path is taken as given, while only "pump.g" is cut out of the file path. Both scripts
  // under the panel get both values.
  EXPECT_EQ(plo_set_script_location(&d, panel, "/plant/drw", "/plant/drw/pump.g"), 0);
  EXPECT_STREQ(s(a)->drawing_name().c_str(), "pump.g");
  EXPECT_STREQ(s(b)->drawing_path().c_str(), "/plant/drw");
  EXPECT_STREQ(s(c)->drawing_name().c_str(), "tank.g");  // another panel
  // A file path that does not parse sends nothing.
  std::string long_name(300, 'x');
  EXPECT_EQ(plo_set_script_location(&d, panel, nullptr, ("/a/" + long_name + ".g").c_str()), -1);
  EXPECT_STREQ(s(a)->drawing_name().c_str(), "pump.g");
}

TEST_F(Handler, CompileCompositeScriptRetargetsTheFirstScriptChild) {
  DrwObject* plain = gobj_create(&d, "COMPOSITE");
  EXPECT_EQ(plo_compile_composite_script(&d, plain), 0);  // no script child: left alone
  s(a)->text.set_texts("tank.g", "#3", "Sub tank_g3_Click()\nEnd Sub\n");
  // Only the identifier changes, so the retarget has to turn the routine prefix tank_g3 into
  // tank_g9 before it compiles.
  std::strncpy(a->ident, "#9", GR_NAME_LEN);
  EXPECT_EQ(plo_compile_composite_script(&d, panel), 0);
  EXPECT_STREQ(s(a)->text.code.c_str(), "Sub tank_g9_Click()\nEnd Sub\n");
  EXPECT_STREQ(s(b)->text.object_name.c_str(), "");  // only the first script child
  PlObject* kept = s(a);
  plobj_store(a, nullptr);
  EXPECT_EQ(plo_compile_composite_script(&d, panel), -1);
  // The function answers a plain -1; the reason, -6 for the missing script object, is read from
  // the error object.
  EXPECT_EQ(GrError.code(), -6);
  plobj_store(a, kept);
  gobj_free(&d, plain);
}

TEST_F(Handler, FullObjectNameJoinsTheAncestors) {
  DrwObject* outer = gobj_create(&d, "COMPOSITE");
  std::strncpy(outer->name, "Plant", GR_NAME_LEN);
  std::strncpy(panel->name, "Panel", GR_NAME_LEN);
  // Only the parent pointer is set and `panel` is not made a child of `outer`, so freeing `outer`
  // leaves the panel for TearDown. The pointer is cleared before that free.
  panel->parent = outer;
  EXPECT_STREQ(s(a)->full_object_name().c_str(), "Plant\\Panel");
  panel->parent = nullptr;
  gobj_free(&d, outer);
}

// A file that cannot be opened gives the same empty text as an empty file, so exists() is used
// where absence matters.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The temporary stream is closed at the end of the statement, so the text is on file before the
// next call renames it.
void put(const std::string& path, const char* text) { std::ofstream(path) << text; }
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST_F(Handler, RenameScriptFilesReplacesTargetsAndReportsFailures) {
  kxt::TempDir dir;
  // The file name "tank.g" decides the kinds: the old side maps to .ts and .tc, the new side to
  // .gs and .gc. So save~.ts moves to tank.gs and save~.tc to tank.gc.
  const std::string old_g = dir.path() + "/save~.g", new_g = dir.path() + "/tank.g";
  put(dir.path() + "/save~.ts", "source");
  put(dir.path() + "/save~.tc", "code");
  put(dir.path() + "/tank.gs", "stale source");  // replaced
  EXPECT_EQ(plo_rename_script_files(nullptr, "tank.g", old_g.c_str(), new_g.c_str()), 0);
  EXPECT_EQ(slurp(dir.path() + "/tank.gs"), "source");
  EXPECT_EQ(slurp(dir.path() + "/tank.gc"), "code");
  EXPECT_FALSE(exists(dir.path() + "/save~.ts"));
  // Nothing to move is no failure.
  EXPECT_EQ(plo_rename_script_files(nullptr, "tank.g", old_g.c_str(), new_g.c_str()), 0);
  // A target that cannot be replaced fails, and the other kind still moves;
  // the failed target is kept.
  put(dir.path() + "/save~.ts", "source 2");
  put(dir.path() + "/save~.tc", "code 2");
  ASSERT_EQ(std::remove((dir.path() + "/tank.gs").c_str()), 0);
  // A directory in the target's place makes the rename of a plain file fail with an error other
  // than ENOENT, which is the one that counts as success.
  ASSERT_EQ(mkdir((dir.path() + "/tank.gs").c_str(), 0700), 0);
  put(dir.path() + "/tank.gs/keep", "x");
  EXPECT_EQ(plo_rename_script_files(nullptr, "tank.g", old_g.c_str(), new_g.c_str()), -1);
  EXPECT_EQ(slurp(dir.path() + "/tank.gc"), "code 2");
  EXPECT_EQ(slurp(dir.path() + "/tank.gs/keep"), "x");
  // A source that cannot take the target's place fails without losing the
  // target (no delete comes first).
  put(dir.path() + "/tank.gc", "kept code");
  ASSERT_EQ(mkdir((dir.path() + "/save~.tc").c_str(), 0700), 0);
  EXPECT_EQ(plo_rename_script_files(nullptr, "tank.g", old_g.c_str(), new_g.c_str()), -1);
  // The source rename fails here too, as save~.ts still meets the directory tank.gs, so the -1
  // alone does not tell the kinds apart; the kept text shows what became of the code file.
  EXPECT_EQ(slurp(dir.path() + "/tank.gc"), "kept code");
  // Paths without a "." fail.
  EXPECT_EQ(plo_rename_script_files(nullptr, "tank.g", "/a/b", new_g.c_str()), -1);
}

// ---- Script libraries.

TEST_F(Handler, LibraryConstructionKeepsTheCurrentDrawing) {
  drw_current_dir() = "/plant/drw";
  drw_current_name() = "tank.g";
  {
    PlLibrary lib("/plant/lib", "pumps.pls");
    EXPECT_STREQ(lib.object->ident, "LIBRARY");
    EXPECT_STREQ(lib.script->drawing_name().c_str(), "pumps.pls");
    EXPECT_STREQ(lib.script->drawing_path().c_str(), "/plant/lib");
    // Once the object is freed the handle's pointers are stale; the detach that follows keeps the
    // destructor from releasing the script object a second time.
    gobj_free(&d, lib.object);  // releases the script object
    lib.detach();
  }
  EXPECT_STREQ(drw_current_dir().c_str(), "/plant/drw");
  EXPECT_STREQ(drw_current_name().c_str(), "tank.g");
  // A name that cannot be made current fails, and nothing stays changed.
  std::string long_name(300, 'x');
  // A constructor that raises leaves no object behind, so ~PlLibrary does not run for `bad`; the
  // constructor itself has to restore the current drawing.
  int32_t rc = gr_guarded_value([&]() -> int32_t {
    PlLibrary bad("/elsewhere", (long_name + ".pls").c_str());
    return 0;
  }, -1);
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(drw_current_dir().c_str(), "/plant/drw");
  EXPECT_STREQ(drw_current_name().c_str(), "tank.g");
}

TEST_F(Handler, LibraryListFindsWithoutRegardToCase) {
  EXPECT_EQ(plib_find("/plant/lib", "pumps.pls"), nullptr);
  EXPECT_EQ(plib_count(), 0);
  EXPECT_EQ(plib_any_stale(), 0);
  PlLibrary* lib = new PlLibrary("/plant/lib", "Pumps.pls");
  // Saved now because clearing the list destroys the handle, and the drawing object is still to be
  // freed after that.
  DrwObject* obj = lib->object;
  drw_library_list().append(lib);
  EXPECT_EQ(plib_find("/PLANT/lib", "pumps.PLS"), lib);
  EXPECT_EQ(drw_library_loaded("/plant/LIB", "pumps.pls"), 1);  // through the table
  EXPECT_EQ(drw_library_count(), 1);
  EXPECT_EQ(plib_find("/plant/lib", "valves.pls"), nullptr);
  EXPECT_EQ(plib_count(), 1);
  EXPECT_EQ(plib_any_stale(), 0);  // the recording display gives no time
  // A time from the display layer that differs from the loading time.
  grt_set_hook(DSP_OP_script_file_time, [](int, const intptr_t* args, int, void*) -> intptr_t {
    *reinterpret_cast<int64_t*>(args[1]) = 1234;
    return 0;
  });
  // The handle's script_time is still 0, since nothing was loaded, and 0 differs from the 1234
  // that the hook gives.
  EXPECT_EQ(drw_libraries_stale(), 1);
  lib->script_time = 1234;
  EXPECT_EQ(plib_any_stale(), 0);
  grt_set_hook(DSP_OP_script_file_time, nullptr);
  drw_library_list().clear();      // the handle releases the script object
  EXPECT_EQ(plobj_of_object(obj), nullptr);
  // The handle lets go of the script object only, so the drawing object itself is freed here.
  gobj_free(&d, obj);
}

}  // namespace
