// The enter key of a text input reaches its parent's script: an accepted
// input whose parent holds the drawing's focus entry passes message 53 to
// the parent's script object with the enter-key flag set, and the script's
// EnterKey routine runs in the scheduler's test host (the real engine, the
// recording display, a database in which the host is a task).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/drwio.h"
#include "graphics/gobjattr.h"
#include "graphics/gobjinput.h"
#include "graphics/grglobals.h"
#include "graphics/grhost.h"
#include "graphics/grlists.h"
#include "kernel/tests/plant_test.h"
#include "scripthost/plsched/tests/enginehost.h"
#include "scripthost/plinput/plinput.h"
#include "scripthost/plobj/plobj.h"
#include "scripthost/plsched/plsched.h"

namespace {

std::vector<std::string> g_printed;

void on_print(void*, const char* line, size_t len) { g_printed.emplace_back(line, len); }
void on_message(const char*, const char*) {}

const char* const kEvents[] = {"ENTERKEY", nullptr};

// The input script's events, each with whether the scheduler already held
// work (the posted EnterKey) when the event was sent.
struct InputEvent {
  std::string name;
  bool after_enter;
  bool operator==(const InputEvent&) const = default;
};
std::vector<InputEvent> g_events;
PlScheduler* g_sched = nullptr;
int script_at_zero(intptr_t, intptr_t) { return 0; }
int row_updates(int) { return GOBJ_INPUT_ROW_UPDATE; }
void on_event(intptr_t, intptr_t, intptr_t event, intptr_t, intptr_t) {
  g_events.push_back({reinterpret_cast<const char*>(event), g_sched->active().count + g_sched->pending().count > 0});
}

struct EnterKey : plt::EngineHost {
  PlScheduler* sched = nullptr;
  DrwObject* field = nullptr;
  DrwObject* input = nullptr;
  DrwObject* script_object = nullptr;

  void SetUp() override {
    open_host(on_print, on_message);
    g_printed.clear();
    sched = new PlScheduler();
    g_sched = sched;
    pl_sched_install(sched);
    GobjInputHooks& h = gobj_input_hooks();
    h.script_index = script_at_zero;
    h.script_row = row_updates;
    h.script_event = on_event;
    plo_install_host();
    plinput_install();
    grt_set_answer(DSP_OP_text_convert, 0);
    grt_set_answer(DSP_OP_text_check, 0);
    grt_set_answer(DSP_OP_text_to_value, 0);

    // A TEXT field with its script object "#3" and a text input.
    drw_current_name() = "tank.g";
    field = gobj_create(&d, "TEXT");
    std::strncpy(field->ident, "#6", GR_NAME_LEN);
    ObjAttrRequest req{0x400, 4, reinterpret_cast<intptr_t>("%4d")};
    req.status = 3;
    gobj_send(&d, field, OBJ_MSG_SET_ATTR, reinterpret_cast<intptr_t>(&req));
    script_object = gobj_create(&d, "PLO");
    ASSERT_NE(script_object, nullptr);
    std::strncpy(script_object->ident, "#3", GR_NAME_LEN);
    gobj_append_child(field, script_object);
    input = gobj_create(&d, "TINPUT");
    gobj_append_child(field, input);
    uint8_t* block = gobj_rec<DrwDefRecord>(input)->block;
    attr_set_tag_text(block, "Level");

    PlObject* s = plobj_of_object(script_object);
    ASSERT_NE(s, nullptr);
    s->set_owner(&d, script_object);
    s->text.set_texts("tank.g", "#3", "Sub tank_g3_EnterKey()\nPrint \"EnterKey\"\nEnd Sub\n");
    ASSERT_EQ(s->compile(script_object, 0), 0) << s->last_error.text.c_str();
    s->gui_subs.set_names(kEvents);
    s->loaded = 1;

    gr_runtime_mode = 1;
    ASSERT_EQ(tinput_create_from_def(&d, input, block), 1);
    DynElementEvent ev{};
    ev.object = input;
    ev.element = TINPUT_EL_VALUE;
    ev.type = KX_LT_LONG;
    ev.tag = 5;
    gobj_send(&d, input, OBJ_MSG_TAG_BOUND, reinterpret_cast<intptr_t>(&ev));
  }
  void TearDown() override {
    delete sched;
    gr_runtime_mode = 0;
    gobj_free(&d, field);
    drw_free_lists(&d);
    gobj_install_input(nullptr);
    gobj_input_reset_hooks();
    g_sched = nullptr;
    drw_set_script_host(nullptr);
    close_host();
  }
  void drain() {
    for (int i = 0; i < 100000 && (sched->active().count || sched->pending().count); i++) sched->run_slices(1);
    ASSERT_EQ(sched->active().count, 0);
  }
};

TEST_F(EnterKey, AcceptedInputOnTheFocusedFieldRunsEnterKey) {
  // "UPDTEXT" follows the enter key: the EnterKey routine is already posted.
  struct Case {
    bool focused;
    std::vector<std::string> printed;
    std::vector<InputEvent> events;
  } cases[] = {{true, {"EnterKey"}, {{"UPDTEXT", true}}}, {false, {}, {{"UPDTEXT", false}}}};
  for (const Case& k : cases) {
    g_printed.clear();
    g_events.clear();
    if (k.focused) {
      gobj_set_focus(&d, input);
      ASSERT_NE(d.focus_current, nullptr);
    } else {
      d.focus_current = nullptr;
    }
    gobj_send(&d, input, OBJ_MSG_FOCUS_LIST, 0);
    EXPECT_EQ(plo_enter_key_flag(), 0);
    EXPECT_EQ(g_events, k.events) << k.focused;
    drain();
    EXPECT_EQ(g_printed, k.printed) << k.focused;
  }
}

}  // namespace
