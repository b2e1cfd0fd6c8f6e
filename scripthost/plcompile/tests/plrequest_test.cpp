// Requests: entry records, arguments in the slots of a real run, merges and
// the event argument record.
#include "scripthost/plcompile/plrequest.h"

#include <cstring>

#include "scripthost/plcompile/plobject.h"
#include "scripthost/plcompile/tests/plfixture.h"
#include "testing/kxtest.h"

namespace {

// Checks requests on a real engine run: a script is compiled and loaded, a run is created from the
// request's entry record, and the passed arguments are read back from the raw slots. The fixture
// owns the script object and one module, while each test frees the run it gets from run_of. Other
// tests need no run and look only at entry records, merging, button states or posting.
template <typename T>
T slot(BasHandle run, int index) {
  // The bytes are copied without a type check, so T must have the width of the declared parameter:
  // int16_t for an Integer, int32_t for a Long.
  T v;
  std::memcpy(&v, bas_run_arg(run, index), sizeof v);
  return v;
}

struct Requests : plt::Drawing {
  static void SetUpTestSuite() {
    // Static, so the directory outlives this function; the engine is started once on its path for
    // the whole suite.
    static kxt::TempDir app;
    ASSERT_EQ(plo_engine_start(app.path().c_str()), 0);
  }
  // Compiles `code`, makes a run of the request's entry and passes the
  // request's arguments; the caller reads the slots and frees the run.
  BasHandle module = 0;
  PlObject* p = nullptr;
  // Call it once per test, since `module` holds a single handle and TearDown frees only that one.
  BasHandle run_of(PlRequest& r, const char* code_text) {
    p->text.code = code_text;
    EXPECT_EQ(p->compile(plo, 0), 0) << p->last_error.text.c_str();
    module = p->code.load_module(plo_engine_instance());
    BasEntry* e = r.entry_record();
    EXPECT_EQ(p->code.check_entry(e), 0) << e->name;
    int32_t err = 0;
    BasHandle run = bas_run_create(module, e, 4, &err);
    EXPECT_NE(run, 0) << err;
    r.pass_arguments(run);
    return run;
  }
  void SetUp() override {
    plt::Drawing::SetUp();
    p = script("");
  }
  void TearDown() override {
    // The module stays 0 in tests that never call run_of. A test frees its run before this point,
    // so no run outlives its module.
    if (module) bas_module_free(module);
    p->release();
    plt::Drawing::TearDown();
  }
};

TEST_F(Requests, ClickPassesButtonAndScaledPoint) {
  PlEventArgs args;
  args.set_point(10, 20);
  PlArgEventRequest click(p, args, PL_EV_CLICK, 3);
  EXPECT_STREQ(click.event_name(), "CLICK");
  EXPECT_EQ(click.kind(), 2);
  BasHandle run = run_of(click, "Sub tank_g3_Click(Button As Integer, X As Long, Y As Long)\nEnd Sub\n");
  EXPECT_STREQ(click.entry_record()->name, "tank_g3_CLICK");
  // Button 3 of the request reaches the script as 4: requests count buttons from 0, scripts from
  // 1.
  EXPECT_EQ(slot<int16_t>(run, 1), 4);
  // Points are scaled by 32 on the way to the script: 10 becomes 320 and 20 becomes 640.
  EXPECT_EQ(slot<int32_t>(run, 2), 320);
  EXPECT_EQ(slot<int32_t>(run, 3), 640);
  bas_run_free(run);
}

TEST_F(Requests, MouseMovePassesXThenY) {
  PlEventArgs args;
  args.set_point(-1, 7);
  PlArgEventRequest move(p, args, PL_EV_MOUSEMOVE, 1);
  BasEntry* e = move.entry_record();
  // The request is made with button 1, yet a move passes no button, so X takes slot 1 and Y slot
  // 2.
  ASSERT_EQ(e->nargs, 2);
  EXPECT_EQ(e->args[0].type, BAS_T_LONG);
  EXPECT_EQ(e->args[1].type, BAS_T_LONG);
  BasHandle run = run_of(move, "Sub tank_g3_MouseMove(X As Long, Y As Long)\nEnd Sub\n");
  // The scaling keeps the sign: -1 gives -32, and 7 gives 224.
  EXPECT_EQ(slot<int32_t>(run, 1), -32);
  EXPECT_EQ(slot<int32_t>(run, 2), 224);
  bas_run_free(run);
}

TEST_F(Requests, EntryRecords) {
  PlEventRequest load(p, PL_EV_DRAWLOAD);
  BasEntry* e = load.entry_record();
  EXPECT_STREQ(e->name, "tank_g3_DRAWLOAD");
  EXPECT_EQ(e->nargs, 0);
  EXPECT_EQ(e->args, nullptr);
  PlEventArgs args;
  PlArgEventRequest down(p, args, PL_EV_MOUSEDOWN, 2);
  e = down.entry_record();
  EXPECT_EQ(e->nargs, 3);
  EXPECT_EQ(e->args[0].type, BAS_T_INTEGER);
  // A prefix of 78 characters: the name is cut to 80.
  PlObject* longp = new PlObject(&d, plo, "/app", (std::string(74, 'd') + ".g").c_str());
  ASSERT_EQ(longp->routine_prefix().length(), 78);
  PlArgEventRequest far(longp, args, PL_EV_MOUSEDOWN, 1);
  // 80 - 78 leaves room for two characters, so MOUSEDOWN shrinks to MO.
  EXPECT_EQ(std::string(far.entry_record()->name), longp->routine_prefix().c_str() + std::string("MO"));
  longp->release();
  PlTagRequest tick(p, "OnLevel");
  EXPECT_STREQ(tick.entry_record()->name, "tank_g3_OnLevel");
  EXPECT_EQ(tick.entry_record()->nargs, 0);
  EXPECT_EQ(tick.kind(), 16);
  EXPECT_STREQ(tick.event_name(), "OnLevel");
  EXPECT_EQ(grtest::raised([] { PlEventRequest none(nullptr, 1); }), "-6:gro_invnullarg");
}

TEST_F(Requests, Merges) {
  PlEventArgs a, b;
  a.set_point(1, 2);
  b.set_point(5, 6);
  b.set_word(9);
  PlArgEventRequest older(p, a, PL_EV_MOUSEMOVE, 1);
  older.merge(PlArgEventRequest(p, b, PL_EV_MOUSEMOVE, 0));  // another button: kept
  int32_t x, y;
  older.args().point(&x, &y);
  EXPECT_EQ(x, 1);
  older.merge(PlArgEventRequest(p, b, PL_EV_MOUSEUP, 1));  // another event: kept
  older.args().point(&x, &y);
  EXPECT_EQ(x, 1);
  // Event and button both match here, so the newer arguments replace the older ones whole, the
  // word 9 included.
  older.merge(PlArgEventRequest(p, b, PL_EV_MOUSEMOVE, 1));
  older.args().point(&x, &y);
  EXPECT_EQ(x, 5);
  EXPECT_EQ(y, 6);
  EXPECT_EQ(older.args().get_word(), 9);
  PlTagRequest t1(p, "R"), t2(p, "R");
  t1.changed.append(new PlScriptTag("Level"));
  t2.changed.append(new PlScriptTag("Level"));
  t2.changed.append(new PlScriptTag("Flow"));
  t1.merge(t2);
  // Both lists hold a tag named Level; the merge adds only Flow, which gives 2 tags and not 3.
  EXPECT_EQ(t1.changed.count(), 2);
  EXPECT_TRUE(t1.contains(PlScriptTag("Flow")));
}

TEST_F(Requests, ButtonStates) {
  PlEventArgs a;
  a.set_button(2, 1);
  EXPECT_EQ(a.button(2), 1);
  EXPECT_EQ(grtest::raised([&] { a.set_button(3, 1); }), "-5:gro_ebadsubscrpt");
  EXPECT_EQ(grtest::raised([&] { a.set_button(0, 2); }), "-5:gro_ebadbtnposn");
  EXPECT_EQ(grtest::raised([&] { a.button(-1); }), "-5:gro_ebadsubscrpt");
  // The refused position 2 above left button 0 unchanged.
  EXPECT_EQ(a.button(0), 0);
  GrObject* c = a.clone();
  EXPECT_EQ(static_cast<PlEventArgs*>(c)->button(2), 1);
  delete c;
  // Posting without a scheduler queues nothing; the request is not used again.
  EXPECT_EQ(pl_scheduler(), nullptr);
  p->post_request(new PlEventRequest(p, PL_EV_DRAWLOAD));
  PlTagSubs subs;
  PlTagSub* e = new PlTagSub("OnLevel");
  uint32_t id = 0x00020001;
  e->add_trigger_by_name("Level", 2301, 1, &id);
  subs.append(e);
  int32_t info[5] = {0, 0, 0, 0, static_cast<int32_t>(id)};
  pl_post_tag_request_at(p, subs, info);
  // No trigger has the id 7. These calls have no expectation of their own; the test only shows
  // that they return.
  info[4] = 7;
  pl_post_tag_request_at(p, subs, info);
  info[2] = 5;
  pl_post_tag_request_at(p, subs, info);
}

}  // namespace
