// The script scheduler in a small host: the real engine with a tiny slice
// budget, compiled scripts that print through the engine's print sink, the
// recording display and a real database in which the host is a task.
#include "scripthost/plsched/plsched.h"

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/tests/plant_test.h"
#include "graphics/grlists.h"
#include "scripthost/plsched/tests/enginehost.h"

namespace {

std::vector<std::string> g_printed;
std::vector<std::string> g_shown;

void on_print(void*, const char* line, size_t len) { g_printed.emplace_back(line, len); }
void on_message(const char* text, const char*) { g_shown.emplace_back(text); }

// Gives a message key a text of our own.
void set_text(const char* key, const char* text) {
  gro_msg(key);
  MsgTree* tree = msg_get_tree();
  msg_tree_insert(&tree, key, text);
  msg_set_tree(tree);
}

// Routines of the test script (prefix "tank_g3_"): a routine prints its
// name, loops `spin` times (many slices at a budget of 50), prints again.
std::string routine(const char* name, const char* args = "", int spin = 0, const char* body = "") {
  std::string s = "Sub tank_g3_" + std::string(name) + "(" + args + ")\n";
  s += "Dim i As Long\nPrint \"" + std::string(name) + "1\"\n";
  if (spin) s += "For i = 1 To " + std::to_string(spin) + "\nNext\n";
  s += body;
  s += "Print \"" + std::string(name) + "2\"\nEnd Sub\n";
  return s;
}

const char* const kEvents[] = {"DRAWLOAD", "DRAWUNLOAD", "CLICK", "MOUSEMOVE", "ENDPOINTEDAT", nullptr};

struct Sched : plt::EngineHost {
  PlScheduler* sched = nullptr;
  PlObject* p = nullptr;
  uint8_t background[12] = {};

  void SetUp() override {
    open_host(on_print, on_message);
    bas_control(plo_engine_instance(), BAS_CTL_BUDGET, 50, nullptr);
    g_printed.clear();
    g_shown.clear();
    sched = new PlScheduler();
    pl_sched_install(sched);
  }
  void TearDown() override {
    delete sched;
    if (p) {
      EXPECT_EQ(p->release(), 1);  // the scheduler gave back every reference
    }
    close_host();
  }
  // The script object with the given code compiled; DrawLoad and the other
  // listed events marked as present. loaded = 1 keeps on_load out.
  PlObject* compiled(const std::string& code, int loaded = 1) {
    p = script(code.c_str());
    EXPECT_EQ(p->compile(plo, 0), 0) << p->last_error.text.c_str();
    p->gui_subs.set_names(kEvents);
    p->loaded = loaded;
    return p;
  }
  PlTagRequest* tag(const char* name) { return new PlTagRequest(p, name); }
  PlEventRequest* event(int32_t e) { return new PlEventRequest(p, e); }
  PlArgEventRequest* click() { return new PlArgEventRequest(p, PlEventArgs(), PL_EV_CLICK, 1); }
  // Slices until no run is left (bounded against a hang).
  void drain() {
    for (int i = 0; i < 100000 && (sched->active().count || sched->pending().count); i++) sched->run_slices(1);
    ASSERT_EQ(sched->active().count, 0);
  }
  std::vector<int32_t> kinds(const PlRequest* r) {
    std::vector<int32_t> k;
    for (; r; r = r->next) k.push_back(r->kind());
    return k;
  }
  std::vector<int32_t> run_kinds() {
    std::vector<int32_t> k;
    for (PlScriptRun* r = sched->active().head; r; r = r->next) k.push_back(r->request()->kind());
    return k;
  }
};

using Strings = std::vector<std::string>;

TEST_F(Sched, WithoutSchedulerNothingHappens) {
  compiled(routine("DrawLoad"), 0);
  EXPECT_EQ(grtest::raised([] { PlScheduler second; }), "-1:gro_eschedstart");
  delete sched;
  sched = nullptr;
  EXPECT_EQ(pl_scheduler(), nullptr);
  EXPECT_EQ(pl_sched_present(), 0);
  p->post_request(event(PL_EV_CLICK));
  p->on_unload();
  EXPECT_EQ(p->ref_count(), 1);
  EXPECT_EQ(pl_thread_for(p), nullptr);
  pl_run_slices(5);
  pl_finish_drawing(&d);
  pl_remove_object(p);
  EXPECT_EQ(p->loaded, 0);
  EXPECT_TRUE(g_printed.empty());
}

TEST_F(Sched, BlockingRules) {
  compiled(routine("Click", "Button As Integer, X As Long, Y As Long", 400) + routine("DrawLoad", "", 400) +
           routine("Alarm", "", 400) + routine("Other", "", 400));
  PlEventArgs a;
  p->post_request(new PlArgEventRequest(p, a, PL_EV_CLICK, 1));
  p->post_request(new PlArgEventRequest(p, a, PL_EV_CLICK, 1));
  sched->run_slices(0);
  EXPECT_EQ(run_kinds(), (std::vector<int32_t>{2}));  // the second click waits
  p->post_request(tag("Alarm"));                       // beside an event routine
  p->post_request(event(PL_EV_DRAWLOAD));              // beside anything
  sched->run_slices(0);
  EXPECT_EQ(run_kinds(), (std::vector<int32_t>{2, 16, 3}));
  p->post_request(tag("ALARM"));  // a run of its name: waits
  p->post_request(tag("Other"));  // DrawLoad runs: waits
  sched->run_slices(0);
  EXPECT_EQ(kinds(sched->pending().head), (std::vector<int32_t>{2, 16, 16}));
  p->post_request(tag("other"));  // pending already, in another case
  EXPECT_EQ(sched->pending().count, 3);
  EXPECT_TRUE(sched->consistent());
  drain();
  EXPECT_EQ(g_printed.size(), 12u);
  // The second click began only after the first had ended.
  auto at = [&](const std::string& s, int nth) {
    int seen = 0;
    for (size_t i = 0; i < g_printed.size(); i++)
      if (g_printed[i] == s && seen++ == nth) return static_cast<int>(i);
    return -1;
  };
  EXPECT_LT(at("Click2", 0), at("Click1", 1));
  EXPECT_LT(at("DrawLoad2", 0), at("Other1", 0));
  EXPECT_LT(at("Alarm2", 0), at("Alarm1", 1));
}

TEST_F(Sched, MouseMovesMergeAtTheTail) {
  compiled(routine("MouseMove", "X As Long, Y As Long"));
  for (int i = 1; i <= 3; i++) {
    PlEventArgs a;
    a.set_point(i, 10 * i);
    p->post_request(new PlArgEventRequest(p, a, PL_EV_MOUSEMOVE, 0));
  }
  ASSERT_EQ(sched->pending().count, 1);
  int32_t x = 0, y = 0;
  static_cast<PlArgEventRequest*>(sched->pending().head)->args().point(&x, &y);
  EXPECT_EQ(x, 3);
  EXPECT_EQ(y, 30);
  // Behind another kind of request a MouseMove is queued.
  p->post_request(event(PL_EV_CLICK));
  p->post_request(new PlArgEventRequest(p, PlEventArgs(), PL_EV_MOUSEMOVE, 0));
  EXPECT_EQ(kinds(sched->pending().head), (std::vector<int32_t>{10, 2, 10}));
}

TEST_F(Sched, FiveHundredRunsAtMost) {
  compiled(routine("DrawLoad"));  // ends within its first slice
  for (int i = 0; i < PL_SCHED_MAX_RUNS + 2; i++) p->post_request(event(PL_EV_DRAWLOAD));
  sched->run_slices(0);
  EXPECT_EQ(sched->active().count, PL_SCHED_MAX_RUNS);
  EXPECT_EQ(sched->pending().count, 2);
  sched->run_slices(0);
  EXPECT_EQ(sched->pending().count, 2);
  sched->run_slices(1);  // the head run ends: exactly one more starts
  EXPECT_EQ(sched->active().count, PL_SCHED_MAX_RUNS);
  EXPECT_EQ(sched->pending().count, 1);
  EXPECT_EQ(g_printed, (Strings{"DrawLoad1", "DrawLoad2"}));
}

TEST_F(Sched, RunsTakeTurns) {
  compiled(routine("A", "", 300) + routine("B", "", 300));
  p->post_request(tag("A"));
  p->post_request(tag("B"));
  drain();
  EXPECT_EQ(g_printed, (Strings{"A1", "B1", "A2", "B2"}));
}

TEST_F(Sched, CriticalSectionKeepsTheHead) {
  compiled(routine("A", "", 3000) + routine("B", "", 3000) + routine("DrawLoad") +
           routine("Click", "Button As Integer, X As Long, Y As Long"));
  p->post_request(tag("A"));
  p->post_request(tag("B"));
  sched->run_slices(0);
  sched->enter_critical();
  sched->run_slices(5);
  EXPECT_EQ(g_printed, (Strings{"A1"}));  // B never got a slice
  EXPECT_STREQ(static_cast<PlTagRequest*>(sched->active().head->request())->routine.c_str(), "A");
  sched->run_now(p, new PlArgEventRequest(p, PlEventArgs(), PL_EV_CLICK, 1));
  EXPECT_EQ(run_kinds(), (std::vector<int32_t>{16, 2, 16}));
  sched->leave_critical();
  sched->run_now(p, event(PL_EV_DRAWLOAD));  // outside a section: at the head
  EXPECT_EQ(run_kinds(), (std::vector<int32_t>{3, 16, 2, 16}));
  drain();
}

TEST_F(Sched, ARunEndingInsideLocksFreesThem) {
  compiled(routine("A", "", 400));
  p->post_request(tag("A"));
  sched->run_slices(0);
  sched->lock_database();
  sched->lock_database();
  EXPECT_EQ(sched->critical_depth(), 2);
  EXPECT_EQ(sched->lock_depth(), 2);
  kxt::TempDir dir;
  std::string file = dir.path() + "/order";
  auto other = std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_KX_TASK, "lock", "other", file},
                                            kControlEnv);
  ASSERT_TRUE(other->wait_line("registered"));
  sched->run_slices(1);  // many passes: the lock is held until the run ends
  EXPECT_EQ(g_printed, (Strings{"A1", "A2"}));
  EXPECT_EQ(sched->active().count, 0);
  EXPECT_EQ(sched->critical_depth(), 0);
  EXPECT_EQ(sched->lock_depth(), 0);
  kxt::ExitStatus st = other->wait();
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_EQ(kxt::read_file(file), "other\n");
}

TEST_F(Sched, EndOfRunFlushesTheRedrawBatch) {
  compiled(routine("A", "", 200));
  ASSERT_EQ(drw_batch_new(&d), 0);
  d.batch->count = 2;
  d.batch->pending = 1;
  grt_clear_calls();
  p->post_request(tag("A"));
  drain();
  EXPECT_EQ(d.batch->count, 0);
  Strings names = grt_call_names();
  auto count = [&](const char* n) { return std::count(names.begin(), names.end(), std::string(n)); };
  EXPECT_EQ(count("dsp_invalidate_rect"), 1);
  EXPECT_GT(count("dsp_critical_enter"), 0);
  EXPECT_EQ(count("dsp_critical_enter"), count("dsp_critical_leave"));
  drw_batch_free(&d);
}

TEST_F(Sched, FirstPostLoadsOnce) {
  // The generated prologue holds the start-up routine.
  compiled(routine("DrawLoad") + routine("DrawUnload") + routine("Click", "Button As Integer, X As Long, Y As Long"),
           0);
  EXPECT_EQ(p->has_startup_routine(), 1);
  p->post_request(new PlArgEventRequest(p, PlEventArgs(), PL_EV_CLICK, 1));
  p->post_request(new PlArgEventRequest(p, PlEventArgs(), PL_EV_CLICK, 1));
  EXPECT_EQ(kinds(sched->pending().head), (std::vector<int32_t>{12, 3, 2, 2}));
  EXPECT_EQ(sched->startup_pending(p), 1);
  // Unloading while the start-up is pending queues DrawUnload.
  p->on_unload();
  EXPECT_EQ(kinds(sched->pending().head), (std::vector<int32_t>{12, 3, 2, 2, 4}));
  p->post_request(click());  // unloading: nothing more
  EXPECT_EQ(sched->pending().count, 5);
  sched->finish_drawing(&d);
  EXPECT_EQ(g_printed.size(), 8u);
  EXPECT_EQ(g_printed.back(), "DrawUnload2");
  EXPECT_TRUE(g_shown.empty()) << g_shown.front();
  EXPECT_EQ(sched->pending().count, 0);
  EXPECT_EQ(sched->entry_of(p), nullptr);  // idle and unloading: dropped
}

TEST_F(Sched, UnloadRunsAtOnceAndFinishDropsTheRest) {
  compiled(routine("DrawUnload", "", 400) + routine("Click", "Button As Integer, X As Long, Y As Long"));
  PlObject* other = new PlObject(&d, pump, "/app/drw", "tank.g");
  other->text.set_texts("tank.g", "#4", "");
  p->post_request(click());
  sched->run_slices(0);
  p->post_request(click());
  other->loaded = 1;
  sched->post(other, new PlEventRequest(other, PL_EV_CLICK));
  p->on_unload();
  EXPECT_EQ(run_kinds(), (std::vector<int32_t>{4, 2}));
  sched->finish_drawing(&d);
  // The pending click waits for DrawUnload, then runs to its end too.
  EXPECT_EQ(g_printed, (Strings{"DrawUnload1", "Click1", "Click2", "DrawUnload2", "Click1", "Click2"}));
  EXPECT_EQ(sched->pending().count, 0);  // the other object's click went too
  EXPECT_EQ(sched->active().count, 0);
  EXPECT_EQ(sched->entry_of(p), nullptr);
  sched->remove_object(other);
  EXPECT_EQ(other->release(), 1);
}

TEST_F(Sched, RemovingAnObjectDropsItsWork) {
  compiled(routine("A", "", 4000) + routine("B"));
  p->add_ref();
  p->post_request(tag("A"));
  sched->run_slices(1);
  p->post_request(tag("B"));
  sched->remove_object(p);
  EXPECT_EQ(sched->active().count, 0);
  EXPECT_EQ(sched->pending().count, 0);
  EXPECT_EQ(sched->threads().count, 0);
  EXPECT_EQ(p->release(), 0);  // the scheduler's reference went
  sched->run_slices(3);
  EXPECT_EQ(g_printed, (Strings{"A1"}));
}

struct ReportCase {
  const char* name;
  int32_t event;
  const char* body;
  uint32_t flags;
  const char* shown;  // "" for nothing shown; '@' stands for the object's path
};

class Reports : public Sched, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(Reports, ShownOnceWhenTheRunEnds) {
  const ReportCase& c = GetParam();
  set_text("gro_erunthr", "%d|%s|%s|%d|%s|%s");
  set_text("gro_erunthrdsc", "%d|%s|%s|%d|%s|%s|%s");
  set_text("gro_rterr11", "Division by zero");
  const char* name = gui_event_name(c.event);
  std::string code = std::string("Sub tank_g3_") + name + "()\nDim a As Long\nPrint \"x\"\n" + c.body + "\nEnd Sub\n";
  compiled(code);
  d.flags = c.flags;
  p->post_request(event(c.event));
  sched->run_slices(0);
  drain();
  const std::string path = "/app/drw:tank.g:#3";
  Strings want;
  if (c.shown[0]) {
    std::string s = c.shown;
    size_t at;
    while ((at = s.find('@')) != std::string::npos) s.replace(at, 1, path);
    want = {s};
  }
  EXPECT_EQ(g_shown, want);
  EXPECT_EQ(plo_runtime_error().pending, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sched, Reports,
    ::testing::Values(
        // Line 4 of the user's text: the prologue is subtracted.
        ReportCase{"DivisionByZero", PL_EV_DRAWLOAD, "a = 1 \\ 0", 0, "11|Division by zero|@|4|DRAWLOAD|@"},
        ReportCase{"UnknownNumber", PL_EV_DRAWLOAD, "Error 1234", 0, "1234||@|4|DRAWLOAD|@"},
        ReportCase{"QuietPointerEnd", PL_EV_ENDPOINTEDAT, "Error 32767", 0, ""},
        ReportCase{"FocusNotified", PL_EV_ENDPOINTEDAT, "Error 32767", DRW_FOCUS_NOTIFY,
                   "32767||@|4|ENDPOINTEDAT|@"},
        ReportCase{"OtherEventsShowIt", PL_EV_DRAWLOAD, "Error 32767", 0, "32767||@|4|DRAWLOAD|@"}),
    [](const ::testing::TestParamInfo<ReportCase>& i) { return std::string(i.param.name); });

TEST_F(Sched, WrongEntryIsShownAndRetried) {
  compiled("Function tank_g3_DRAWLOAD() As Long\nEnd Function\n");
  p->post_request(event(PL_EV_DRAWLOAD));
  sched->run_slices(2);
  EXPECT_EQ(g_shown, (Strings(2, "gro_erunscript [gro_entwrongtyp]")));
  EXPECT_EQ(sched->active().count, 1);
  EXPECT_EQ(sched->active().head->handle(), 0u);
  // Finishing the drawing does not wait forever for a run that cannot
  // start: it is dropped after its error was shown.
  p->on_unload();  // DrawUnload is marked but missing: it cannot start either
  sched->finish_drawing(&d);
  EXPECT_EQ(sched->active().count, 0);
  EXPECT_EQ(g_shown.size(), 4u);
  EXPECT_EQ(sched->entry_of(p), nullptr);
}

TEST_F(Sched, DestroyingGivesEverythingBack) {
  compiled(routine("A", "", 4000) + routine("B"));
  p->post_request(tag("A"));
  sched->run_slices(1);
  p->post_request(tag("B"));
  EXPECT_EQ(p->ref_count(), 2);
  EXPECT_EQ(sched->threads().count, 1);
  // TearDown deletes the scheduler with a run, a pending request and a
  // thread, and checks that the object's reference came back.
}

}  // namespace
