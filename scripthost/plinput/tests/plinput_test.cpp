// Text input and button objects against the recording display: scripted
// conversions, checks, tag values and clock; recorded writes, lookups and
// script events through test hooks.
#include "scripthost/plinput/plinput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/tags/kxfuncs.h"
#include "common/tags/nullkx.h"
#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwfile.h"
#include "graphics/drwio.h"
#include "graphics/gobjattr.h"
#include "graphics/gobjinput.h"
#include "graphics/grhost.h"
#include "graphics/grlists.h"
#include "graphics/testsupport/grtest.h"
#include "kernel/kx.h"
#include "scripthost/plobj/plobj.h"
#include "testing/kxtest.h"

namespace {

using Clock = std::chrono::steady_clock;

// One store seen by on_store. The value is held as a double whatever type the tag had, so that
// tests compare plain numbers.
struct Write {
  uint32_t tag;
  double value;
  // Real time at the store, not the scripted clock. The pause of a momentary button can be
  // measured only this way, because the scripted clock does not advance while the code waits.
  Clock::time_point at;
};

// What the scripted display and hooks saw and answer.
struct Script {
  std::vector<Write> writes;                 // dsp_value_store
  std::vector<std::string> to_value;         // texts of dsp_text_to_value(_ex)
  std::vector<std::string> lookups;          // "name|text|mode"
  std::vector<std::string> events;           // input-script events
  // Used up one answer per clock read through clock_next. Reads beyond the end answer 0, so a test
  // must list as many times as the path it drives reads.
  std::vector<int64_t> clock;                // successive clock answers
  size_t clock_next = 0;
  // What on_convert hands out for a text, whatever the text says. A test that cares about the
  // number sets it beside the text.
  double converted = 0;
  intptr_t convert_answer = 0;
  intptr_t write_answer = 0;
  double tag_value = 12.5;
  // Answer of the range comparison for the maximum check; nonzero means above the limit. The
  // minimum check is answered 0 by on_compare.
  intptr_t above_max = 0;
  int pre_input = 0;
  // Negative stands for no input script, so a test that expects events by row flags must set this
  // to 0 or more and row_flags as well.
  int script_index = -1;
  int row_flags = 0;
};
// The hooks read this at call time, so a test may change an answer between two messages without
// installing a hook again. Assigning Script{} also drops the answers, hence the loops that do so
// set their case values afterwards.
Script g;

// Reads the tag from argument 2, the type from 3 and a pointer to the value from 4. The value is
// converted during the call, so the record does not depend on the caller's buffer afterwards.
intptr_t on_store(int, const intptr_t* a, int, void*) {
  double v = 0;
  dyn_value_to_double(static_cast<int32_t>(a[3]), reinterpret_cast<const void*>(a[4]), &v);
  g.writes.push_back({static_cast<uint32_t>(a[2]), v, Clock::now()});
  return 0;
}
// The number is stored through argument 4 even when the answer is a refusal, so a refused
// conversion still leaves a defined value in the caller's variable.
intptr_t on_convert(int, const intptr_t* a, int, void*) {
  std::memcpy(reinterpret_cast<void*>(a[4]), &g.converted, sizeof g.converted);
  return g.convert_answer;
}
// Serves both the plain and the extended write. The text is recorded before the answer is given,
// so a write that is refused still counts as one entry in to_value.
intptr_t on_to_value(int, const intptr_t* a, int, void*) {
  g.to_value.emplace_back(reinterpret_cast<const char*>(a[0]));
  return g.write_answer;
}
// Answers with the same double for whichever tag is asked. With 12.5 and the format "%5.1f" a
// restored field reads " 12.5".
intptr_t on_fetch(int, const intptr_t* a, int, void*) {
  *reinterpret_cast<double*>(a[2]) = g.tag_value;
  return 1;
}
intptr_t on_clock(int, const intptr_t*, int, void*) {
  return g.clock_next < g.clock.size() ? static_cast<intptr_t>(g.clock[g.clock_next++]) : 0;
}
intptr_t on_compare(int, const intptr_t* a, int, void*) { return a[2] == INPUT_MAX_CHECK ? g.above_max : 0; }
// Gives the limit as text: "100.0" for the maximum check and "0.0" otherwise. The maximum text
// comes back in the recorded lookup "MAXRANGE|100.0|1".
intptr_t on_format(int, const intptr_t* a, int, void*) {
  std::strcpy(reinterpret_cast<char*>(a[4]), a[3] == INPUT_MAX_CHECK ? "100.0" : "0.0");
  return 0;
}
intptr_t on_lookup(int, const intptr_t* a, int, void*) {
  g.lookups.push_back(std::string(reinterpret_cast<const char*>(a[0])) + "|" +
                      reinterpret_cast<const char*>(a[1]) + "|" + std::to_string(a[2]));
  return 0;
}
int hook_index(intptr_t, intptr_t) { return g.script_index; }
int hook_pre(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return g.pre_input; }
void hook_event(intptr_t, intptr_t, intptr_t event, intptr_t, intptr_t) {
  g.events.emplace_back(reinterpret_cast<const char*>(event));
}
int hook_row(int) { return g.row_flags; }

constexpr uint32_t VALUE_TAG = 77;

// Two parents with one input each: a TEXT holding the TINPUT and a BOX holding the SINPUT. SetUp
// leaves them created but not built; a test first adjusts the definition block and then calls
// build_text or build_button, because the build copies from the block.
struct Input : ::testing::Test {
  DrwDrawing d{};
  DrwObject* text = nullptr;
  DrwObject* box = nullptr;
  DrwObject* tin = nullptr;
  DrwObject* sin = nullptr;

  // Copies the characters without a terminator, so the bytes behind them stay as they were.
  // Writing a shorter text over a longer one would leave the tail of the old one.
  static void put_text(uint8_t* block, int offset, const char* s) { std::memcpy(block + offset, s, std::strlen(s)); }
  static uint8_t* block_of(DrwObject* o) { return gobj_rec<DrwDefRecord>(o)->block; }

  // Attribute 0x400 is the text. Its length travels in the second member of the request, which
  // text_of reads back as status.
  void set_text(DrwObject* o, const char* s) {
    ObjAttrRequest req{0x400, static_cast<int16_t>(std::strlen(s)), reinterpret_cast<intptr_t>(s)};
    gobj_send(&d, o, OBJ_MSG_SET_ATTR, reinterpret_cast<intptr_t>(&req));
  }
  // Takes the length from the answer instead of looking for a terminator. A null pointer in the
  // answer gives an empty string.
  std::string text_of(DrwObject* o) {
    ObjAttrRequest req{0x400, 0, 0};
    gobj_send(&d, o, OBJ_MSG_GET_ATTR, reinterpret_cast<intptr_t>(&req));
    return req.value ? std::string(reinterpret_cast<const char*>(req.value), static_cast<size_t>(req.status)) : "";
  }
  intptr_t attr(DrwObject* o, int16_t code) {
    ObjAttrRequest req{code, 0, 0};
    return gobj_send(&d, o, OBJ_MSG_GET_ATTR, reinterpret_cast<intptr_t>(&req));
  }
  void set_attr(DrwObject* o, int16_t code, intptr_t value) {
    ObjAttrRequest req{code, 0, value};
    gobj_send(&d, o, OBJ_MSG_SET_ATTR, reinterpret_cast<intptr_t>(&req));
  }
  // Uses EXPECT and not ASSERT because the function returns a value, and the fatal assertions of
  // the test library compile only in functions that return void.
  DrwObject* child(DrwObject* parent, const char* type) {
    DrwObject* o = gobj_create(&d, type);
    EXPECT_NE(o, nullptr);
    gobj_append_child(parent, o);
    return o;
  }
  // Element event for messages 91 and 92.
  intptr_t element(DrwObject* o, int16_t msg, uint32_t el, uint32_t tag, int32_t type = KX_LT_ANALOG,
                   const void* value = nullptr) {
    DynElementEvent ev{};
    ev.object = o;
    ev.element = el;
    ev.type = type;
    ev.tag = tag;
    ev.value = value;
    return gobj_send(&d, o, msg, reinterpret_cast<intptr_t>(&ev));
  }
  // Sends the bound message with VALUE_TAG, which is how the record gets the tag number that later
  // writes are compared with.
  void bind_value(DrwObject* o, uint32_t el) { element(o, OBJ_MSG_TAG_BOUND, el, VALUE_TAG); }
  intptr_t at(DrwObject* o, int16_t msg, int32_t x, int32_t y) {
    GrPoint p{x, y};
    return gobj_send(&d, o, msg, reinterpret_cast<intptr_t>(&p));
  }

  // The order matters: display hooks first, then the workers, then the objects while run-time mode
  // is still off, and run-time mode last. Objects created after the switch would have no
  // definition block for the tests to edit.
  void SetUp() override {
    g = Script{};
    grt_install();
    grt_set_program_mode(0);
    grt_set_hook(DSP_OP_value_store, on_store);
    grt_set_hook(DSP_OP_text_convert, on_convert);
    grt_set_hook(DSP_OP_text_to_value, on_to_value);
    grt_set_hook(DSP_OP_text_to_value_ex, on_to_value);
    grt_set_hook(DSP_OP_value_fetch, on_fetch);
    grt_set_hook(DSP_OP_clock_ms, on_clock);
    grt_set_hook(DSP_OP_range_compare, on_compare);
    grt_set_hook(DSP_OP_value_format, on_format);
    grt_set_hook(DSP_OP_lookup_text, on_lookup);
    grt_set_answer(DSP_OP_text_check, 0);
    plinput_install();
    GobjInputHooks& h = gobj_input_hooks();
    h.script_index = hook_index;
    h.pre_input = hook_pre;
    h.script_event = hook_event;
    h.script_row = hook_row;
    d.version = 0x207;
    // Created outside run-time mode, so that they keep definition blocks.
    DrwObject* root = gobj_create(&d, "ROOT");
    d.first = root;
    text = gobj_create(&d, "TEXT");
    // Both parents cover x 10 to 110 and y 20 to 40. The points used by the button tests follow
    // from this: (15, 25) and (20, 30) lie inside, (500, 500) outside.
    text->rect = GrRect{10, 20, 110, 40};
    std::strncpy(text->ident, "#7", GR_NAME_LEN);
    root->next = text;
    // This text becomes the output format when the input is built. It explains the expected
    // strings: 12.5 gives " 12.5", and 3.25, exactly half way between two results, gives "  3.2"
    // because the tie goes to the even digit.
    set_text(text, "%5.1f");
    tin = child(text, "TINPUT");
    box = gobj_create(&d, "BOX");
    box->rect = GrRect{10, 20, 110, 40};
    text->next = box;
    sin = child(box, "SINPUT");
    uint8_t* b = block_of(tin);
    attr_set_tag_text(b, "Level");
    drw_put_u32(b + 66, 1);  // output shown
    b = block_of(sin);
    attr_set_tag_text(b, "Pump");
    put_text(b, 106, "1");
    gr_runtime_mode = 1;
  }
  void TearDown() override {
    gr_runtime_mode = 0;
    gr_no_initial_writes = 1;
    // The pressed object is process-wide, so a test that stops between press and release would
    // otherwise leave a pointer to a freed button for the next one.
    plo_pressed_object() = nullptr;
    // The list copies the three pointers before the first object is freed, so d.first is not read
    // again afterwards. Each top-level object is named because they are separate entries in the
    // drawing's chain.
    for (DrwObject* o : {d.first, text, box}) gobj_free(&d, o);
    drw_free_lists(&d);
    gobj_input_reset_hooks();
    gobj_install_input(nullptr);
    grt_uninstall();
  }
  // The kind goes into the definition word at 62 and the flags into the record head before the
  // build, since the build reads the block. Binding the value element afterwards stands in for the
  // display's answer to the bind request.
  void build_text(int kind = 0, uint16_t flags = 0) {
    drw_put_u32(block_of(tin) + 62, static_cast<uint32_t>(kind));
    input_set_flags(tin, flags);
    ASSERT_EQ(tinput_create_from_def(&d, tin, block_of(tin)), 1);
    bind_value(tin, TINPUT_EL_VALUE);
  }
  // Like build_text, but for the SINPUT. It may be called repeatedly on the same object, as the
  // case loops do to change the kind.
  void build_button(int kind) {
    drw_put_u32(block_of(sin) + 62, static_cast<uint32_t>(kind));
    ASSERT_EQ(sinput_create_from_def(&d, sin, block_of(sin)), 1);
    bind_value(sin, SINPUT_EL_VALUE);
  }
  std::vector<double> written() {
    std::vector<double> v;
    for (const Write& w : g.writes) v.push_back(w.value);
    return v;
  }
};

// ---- Buttons.

TEST_F(Input, MomentaryButtonsWriteOnPressAndRelease) {
  struct Case {
    int kind;
    // Below 250 the release has to be held back; 300 is past the limit and needs no wait.
    int64_t released;            // ms after the press, by the scripted clock
    std::vector<double> values;
    bool paused;                 // at least 250 ms between the writes
  } cases[] = {{17, 100, {1, 0}, true}, {17, 300, {1, 0}, false}, {18, 100, {0, 1}, true}};
  for (const Case& k : cases) {
    g.writes.clear();
    // The press takes the first answer and the release the second. With 100 ms between them by
    // this clock but almost none in real time, the 250 ms expected below show that a full pause is
    // made, not just the missing 150 ms. Another clock read on this path would shift the answers.
    g.clock = {1000, 1000 + k.released};
    g.clock_next = 0;
    build_button(k.kind);
    at(sin, 43, 15, 25);
    EXPECT_EQ(plo_pressed_object(), sin);
    at(sin, 44, 15, 25);
    EXPECT_EQ(plo_pressed_object(), nullptr);
    ASSERT_EQ(written(), k.values) << k.kind << " " << k.released;
    EXPECT_EQ(g.writes[0].tag, VALUE_TAG);
    if (k.paused) {
      EXPECT_GE(g.writes[1].at - g.writes[0].at, std::chrono::milliseconds(250));
    }
  }
}

// A set-value button sends its label "1" as text, so the count is taken from to_value and not from
// the stores. A release at (500, 500) after a press cancels the action, while message 40 acts
// without a press and regardless of the point.
TEST_F(Input, SetValueButtonWritesOnlyForAReleaseInsideItsParent) {
  struct Case {
    int16_t down;                // 0: no press
    int16_t up;
    GrPoint release;
    size_t writes;
  } cases[] = {{43, 44, {20, 30}, 1}, {43, 44, {500, 500}, 0}, {0, 40, {500, 500}, 1}};
  for (const Case& k : cases) {
    g.to_value.clear();
    build_button(9);
    if (k.down) {
      at(sin, k.down, 15, 25);
      EXPECT_EQ(plo_pressed_object(), sin);
    }
    at(sin, k.up, k.release.x, k.release.y);
    EXPECT_EQ(g.to_value.size(), k.writes) << k.up << " " << k.release.x;
    if (k.writes) {
      EXPECT_EQ(g.to_value[0], "1");  // the label
    }
    EXPECT_EQ(plo_pressed_object(), nullptr);
  }
}

// An event needs both the outcome and the matching row flag: answer 0 with the update flag gives
// UPDINP, a nonzero answer with the failure flag gives FAILINP. The second and fourth cases have
// the outcome without its flag and stay silent.
TEST_F(Input, ButtonOutcomeReportsToTheInputScript) {
  struct Case {
    intptr_t write_answer;
    int index;
    int row;
    std::vector<std::string> events;
  } cases[] = {{0, 0, GOBJ_INPUT_ROW_UPDATE, {"UPDINP"}}, {0, 0, 0, {}}, {1, 0, GOBJ_INPUT_ROW_FAILURE, {"FAILINP"}},
               {1, 0, GOBJ_INPUT_ROW_UPDATE, {}}};
  for (const Case& k : cases) {
    g = Script{};
    g.write_answer = k.write_answer;
    g.script_index = k.index;
    g.row_flags = k.row;
    build_button(9);
    at(sin, 40, 15, 25);
    EXPECT_EQ(g.events, k.events) << k.write_answer << " " << k.row;
  }
}

TEST_F(Input, ModifierFlagsByIdentifier) {
  build_button(9);
  // Set directly in the record after the build, which would otherwise overwrite it from the
  // definition. Identifier 0x828 must then read "1" for this bit, and 0x829, which stands for a
  // different one, "0".
  gobj_rec<SinputRecord>(sin)->modifiers = INPUT_MOD_20;
  char out[82] = "";
  AttrValue get{0x828, 0, out};
  ASSERT_EQ(gobj_send(&d, sin, OBJ_MSG_GET_BY_ID, reinterpret_cast<intptr_t>(&get)), 1);
  EXPECT_STREQ(out, "1");
  get.id = 0x829;
  gobj_send(&d, sin, OBJ_MSG_GET_BY_ID, reinterpret_cast<intptr_t>(&get));
  EXPECT_STREQ(out, "0");
  // A writable array, because the request carries a pointer to non-constant characters.
  char zero[] = "0";
  AttrValue set{0x828, 0, zero};
  ASSERT_EQ(gobj_send(&d, sin, OBJ_MSG_SET_BY_ID, reinterpret_cast<intptr_t>(&set)), 1);
  EXPECT_EQ(gobj_rec<SinputRecord>(sin)->modifiers, 0);
  // Other identifiers go through the input attribute table.
  char label[] = "Start";
  AttrValue table{0x5EB, 0, label};
  ASSERT_EQ(gobj_send(&d, sin, OBJ_MSG_SET_BY_ID, reinterpret_cast<intptr_t>(&table)), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(block_of(sin) + 106), "Start");
}

TEST_F(Input, LabelIsCutTo31CharactersAndTheInputReattached) {
  build_button(9);
  // Forgets the attach made by the build, so the list below holds just the calls caused by the
  // label change. The detach must come before the attach.
  grt_clear_calls();
  const std::string forty(40, 'L');
  gobj_send(&d, sin, 1030, reinterpret_cast<intptr_t>(forty.c_str()));
  char* label = nullptr;
  gobj_send(&d, sin, 1031, reinterpret_cast<intptr_t>(&label));
  EXPECT_EQ(std::string(label), std::string(31, 'L'));
  std::vector<std::string> io;
  for (const std::string& n : grt_call_names())
    if (n == "dsp_input_detach" || n == "dsp_input_attach") io.push_back(n);
  EXPECT_EQ(io, (std::vector<std::string>{"dsp_input_detach", "dsp_input_attach"}));
  EXPECT_TRUE(input_flags(sin) & INPUT_ATTACHED);
}

// The copy must own a definition block of its own with equal content. Sharing the pointer would
// let the release of one object take the block from the other.
TEST_F(Input, CloneCopiesTheRecordAndTheDefinitionBlock) {
  build_button(9);
  DrwObject* copy = gobj_clone(&d, sin);
  ASSERT_NE(copy, nullptr);
  SinputRecord& a = *gobj_rec<SinputRecord>(sin);
  SinputRecord& b = *gobj_rec<SinputRecord>(copy);
  EXPECT_STREQ(b.c.label, a.c.label);
  EXPECT_EQ(b.c.tag, VALUE_TAG);
  ASSERT_NE(b.c.def.block, nullptr);
  EXPECT_NE(b.c.def.block, a.c.def.block);
  EXPECT_EQ(std::memcmp(b.c.def.block, a.c.def.block, 858), 0);
  // The copy is not linked into the drawing, so TearDown does not reach it. The release message
  // lets the worker give up what the record owns, and then the object's memory is freed
  // separately.
  gobj_send(&d, copy, OBJ_MSG_RELEASE, 0);
  gr_free(copy);
}

// ---- Binding.

TEST_F(Input, BindingWritesInitialPositionsOnlyWhenAllowed) {
  build_text();
  for (int no_initial : {0, 1}) {
    g.writes.clear();
    // With the switch at 0 the bound x element stores one position; with 1 the tag is bound but
    // nothing is stored, so an existing tag value is not overwritten.
    gr_no_initial_writes = no_initial;
    element(tin, OBJ_MSG_TAG_BOUND, TINPUT_EL_X, 31);
    EXPECT_EQ(written(), no_initial ? std::vector<double>{} : std::vector<double>{320}) << no_initial;
  }
  // The output and format elements store nothing.
  gr_no_initial_writes = 0;
  // Initial writes are allowed at this point, so the empty list expected below shows that these
  // two elements write nothing of their own accord, not that the switch held them back.
  g.writes.clear();
  // A snapshot of the whole record is compared byte by byte, which catches a tag number stored in
  // any field, including one added to the record later.
  uint8_t before[sizeof(TinputRecord)];
  std::memcpy(before, gobj_rec<TinputRecord>(tin), sizeof before);
  for (uint32_t el : {TINPUT_EL_OUTPUT, TINPUT_EL_FORMAT}) element(tin, OBJ_MSG_TAG_BOUND, el, 41);
  EXPECT_EQ(std::memcmp(before, gobj_rec<TinputRecord>(tin), sizeof before), 0);
  EXPECT_TRUE(g.writes.empty());
  // The button's definition tag sets its input flag.
  build_button(9);
  EXPECT_FALSE(input_flags(sin) & INPUT_DEF_TAG);
  element(sin, OBJ_MSG_TAG_BOUND, SINPUT_EL_DEF_TAG, 51);
  EXPECT_TRUE(input_flags(sin) & INPUT_DEF_TAG);
  EXPECT_EQ(gobj_rec<SinputRecord>(sin)->def_tag, 51u);
}

// ---- Text input.

TEST_F(Input, AcceptedTextIsWrittenAndReported) {
  // No script index and no row flags, yet UPDTEXT is expected: the script text put into the
  // definition below is enough for the outcome to be reported.
  g.script_index = -1;
  put_text(block_of(tin), 777, "Sub Check");
  build_text();
  set_text(text, "42.5");
  // Set beforehand so that the 0 expected after the input shows that accepting the text cleared
  // it.
  set_attr(text, 0x402, 1);
  gobj_send(&d, tin, OBJ_MSG_FOCUS_LIST, 0);
  EXPECT_EQ(g.to_value, std::vector<std::string>{"42.5"});
  EXPECT_EQ(attr(text, 0x402), 0);
  EXPECT_EQ(g.events, std::vector<std::string>{"UPDTEXT"});
  EXPECT_EQ(text_of(text), "42.5");
}

// The three refusals differ in how far the text gets. A failed conversion and a refusal by the
// pre-input hook stop before the write, so to_value stays empty; a refused write has already been
// recorded once. In each case the field shows the tag value again and the focus returns to the
// input.
TEST_F(Input, RefusedTextRestoresTheTagValue) {
  struct Case {
    intptr_t convert;            // conversion answer
    intptr_t write;              // write answer
    int pre_input;
    int row;
    size_t writes;
    std::vector<std::string> events;
  } cases[] = {
      {1, 0, 0, GOBJ_INPUT_ROW_FAILURE, 0, {"FAILTEXT"}},
      {0, 1, 0, GOBJ_INPUT_ROW_FAILURE, 1, {"FAILTEXT"}},
      {0, 1, 0, 0, 1, {}},
      {0, 0, -1, GOBJ_INPUT_ROW_FAILURE, 0, {}},  // refused by the pre-input hook: no event
  };
  for (const Case& k : cases) {
    g = Script{};
    g.convert_answer = k.convert;
    g.write_answer = k.write;
    g.pre_input = k.pre_input;
    g.script_index = 0;
    g.row_flags = k.row;
    build_text();
    // Cleared so that the entry found after the message must have been set by the refusal.
    d.focus_current = nullptr;
    set_text(text, "abc");
    set_attr(text, 0x402, 1);
    gobj_send(&d, tin, OBJ_MSG_FOCUS_LIST, 0);
    EXPECT_EQ(attr(text, 0x402), 0);
    EXPECT_EQ(g.to_value.size(), k.writes);
    EXPECT_EQ(text_of(text), " 12.5");
    ASSERT_NE(d.focus_current, nullptr);
    EXPECT_EQ(d.focus_current->object, tin);
    EXPECT_EQ(g.events, k.events) << k.convert << k.write << k.pre_input;
  }
}

// Above the maximum, the limit's text is looked up and the tag value 12.5 replaces the typed 250.
// Within the range, nothing is looked up and the typed text stays.
TEST_F(Input, RangeCheckOfANumericInput) {
  struct Case {
    intptr_t above;
    intptr_t keep;               // attribute 0x409 afterwards
    std::vector<std::string> lookups;
    std::string text;
  } cases[] = {{1, 0, {"MAXRANGE|100.0|1"}, " 12.5"}, {0, 0x2000, {}, "250"}};
  for (const Case& k : cases) {
    g.lookups.clear();
    g.above_max = k.above;
    build_text(INPUT_KIND_NUMERIC, INPUT_MAX_CHECK);
    set_text(text, "250");
    set_attr(text, 0x409, k.keep ? 0 : 0x2000);  // the opposite beforehand
    gobj_send(&d, tin, OBJ_MSG_FOCUS_LEAVE, 0);
    EXPECT_EQ(g.lookups, k.lookups);
    EXPECT_EQ(attr(text, 0x409), k.keep);
    EXPECT_EQ(text_of(text), k.text);
  }
}

// Kept outside g and therefore not reset with it. It holds the last value handed to the
// comparison.
double g_compared = 0;
intptr_t on_compare_value(int, const intptr_t* a, int, void*) {
  std::memcpy(&g_compared, reinterpret_cast<const void*>(a[1]), sizeof g_compared);
  return 0;
}
// Supplies 300 through argument 3. The answer 0 tells the caller that the value was provided, so
// 300 and not the converted 250 must reach the comparison.
intptr_t on_read_value(int, const intptr_t* a, int, void*) {
  const double own = 300;
  std::memcpy(reinterpret_cast<void*>(a[3]), &own, sizeof own);
  return 0;
}

TEST_F(Input, RangeCheckTakesTheValueTheDisplayReads) {
  // The display program's own value (answer 0) is checked instead of the
  // converted text; its null answer leaves the converted value.
  g.converted = 250;
  // Replaces the comparison hook for this test; SetUp puts the usual one back for the next. Its
  // answer 0 keeps the value in range, so the same text can be checked a second time.
  grt_set_hook(DSP_OP_range_compare, on_compare_value);
  build_text(INPUT_KIND_NUMERIC, INPUT_MAX_CHECK);
  set_text(text, "250");
  gobj_send(&d, tin, OBJ_MSG_FOCUS_LEAVE, 0);
  EXPECT_EQ(g_compared, 250);
  grt_set_hook(DSP_OP_value_read, on_read_value);
  grt_clear_calls();
  gobj_send(&d, tin, OBJ_MSG_FOCUS_LEAVE, 0);
  EXPECT_EQ(g_compared, 300);
  for (const GrtCall& c : grt_calls()) {
    if (c.op == DSP_OP_value_read) {
      EXPECT_EQ(c.args[0], reinterpret_cast<intptr_t>(tin));
      EXPECT_EQ(c.args[1], reinterpret_cast<intptr_t>(&d));
    }
  }
}

TEST_F(Input, TheDisplayKeepsAHandleHoldsTypingAndPreparesOutput) {
  // The display input is attached through the value handle of the object.
  grt_set_answer(DSP_OP_value_handle, 4444);
  // Cleared after the handle is scripted and before the build, because the attach made by the
  // build is what is examined.
  grt_clear_calls();
  build_text();
  int attached = 0;
  for (const GrtCall& c : grt_calls()) {
    if (c.op == DSP_OP_value_handle) {
      EXPECT_EQ(c.args, std::vector<intptr_t>{reinterpret_cast<intptr_t>(tin)});
    }
    if (c.op == DSP_OP_input_attach) {
      EXPECT_EQ(c.args[1], 4444);
      ++attached;
    }
  }
  EXPECT_EQ(attached, 1);
  // While the display program reports an input in progress, a new value
  // leaves the typed text.
  set_text(text, "typed");
  double v = 3.25;
  // With an input in progress the change answers 0, nothing visible happened; the same value sent
  // again once the status is 0 answers 1 and is shown. The first, ignored change must therefore
  // not count as already displayed.
  grt_set_answer(DSP_OP_input_status, 1);
  EXPECT_EQ(element(tin, OBJ_MSG_TAG_CHANGED, TINPUT_EL_VALUE, VALUE_TAG, KX_LT_ANALOG, &v), 0);
  EXPECT_EQ(text_of(text), "typed");
  grt_set_answer(DSP_OP_input_status, 0);
  EXPECT_EQ(element(tin, OBJ_MSG_TAG_CHANGED, TINPUT_EL_VALUE, VALUE_TAG, KX_LT_ANALOG, &v), 1);
  EXPECT_EQ(text_of(text), "  3.2");
  // An output the display program prepares itself (answer 0) is left to
  // it; otherwise the library reads and shows the output tag.
  set_text(text, "mine");
  int32_t on = 1;
  grt_set_answer(DSP_OP_value_prepare, 0);
  // Sent to the TEXT and not to the input, so this also covers the parent passing the message on
  // to its child.
  gobj_send(&d, text, 1028, reinterpret_cast<intptr_t>(&on));
  EXPECT_EQ(text_of(text), "mine");
  grt_set_answer(DSP_OP_value_prepare, 1);
  kxfuncs_bind(&kx_null_funcs);  // the tag read answers at once
  gobj_send(&d, text, 1028, reinterpret_cast<intptr_t>(&on));
  kxfuncs_bind(nullptr);
  EXPECT_NE(text_of(text), "mine");
  // The release lets the display program go of the watched output.
  grt_clear_calls();
  gr_runtime_mode = 1;
  gobj_send(&d, tin, OBJ_MSG_RELEASE, 0);
  int released = 0;
  for (const GrtCall& c : grt_calls()) {
    if (c.op == DSP_OP_value_release) {
      EXPECT_EQ(c.args[0], reinterpret_cast<intptr_t>(&d));
      EXPECT_EQ(c.args[1], reinterpret_cast<intptr_t>(tin));
      ++released;
    }
  }
  EXPECT_EQ(released, 1);
}

TEST_F(Input, TextInputNeedsATextParent) {
  // Run-time mode is off just for the creation, so that the object keeps a definition block to
  // build from.
  gr_runtime_mode = 0;
  DrwObject* odd = child(box, "TINPUT");
  gr_runtime_mode = 1;
  uint8_t* b = block_of(odd);
  attr_set_tag_text(b, "Level");
  EXPECT_EQ(tinput_create_from_def(&d, odd, b), 0);
  // A refused build must leave no half-made state: no format, no drawing and no entry in the focus
  // list, which could otherwise lead the user to an input that cannot work.
  const TinputRecord& r = *gobj_rec<TinputRecord>(odd);
  EXPECT_EQ(r.format, nullptr);
  EXPECT_EQ(r.c.drawing, nullptr);
  EXPECT_EQ(d.focus, nullptr);
}

TEST_F(Input, ElementChangesShowTheValueAndOutput) {
  build_text();
  double v = 3.25;
  EXPECT_EQ(element(tin, OBJ_MSG_TAG_CHANGED, TINPUT_EL_VALUE, VALUE_TAG, KX_LT_ANALOG, &v), 1);
  EXPECT_EQ(text_of(text), "  3.2");
  int32_t off = 0;
  // A zero switches the output display off, which message 1029 then reports. The later output
  // change to 7 answers 0 and leaves "  3.2" in the field instead of "  7.0".
  gobj_send(&d, text, 1028, reinterpret_cast<intptr_t>(&off));  // through the parent TEXT
  int32_t pending = -1;
  gobj_send(&d, text, 1029, reinterpret_cast<intptr_t>(&pending));
  EXPECT_EQ(pending, 0);
  v = 7;
  EXPECT_EQ(element(tin, OBJ_MSG_TAG_CHANGED, TINPUT_EL_OUTPUT, VALUE_TAG, KX_LT_ANALOG, &v), 0);
  EXPECT_EQ(text_of(text), "  3.2");
  // 0x90A is one past the last element of a text input, 0x909, so it is answered -1 as unknown and
  // not 0 as unchanged.
  EXPECT_EQ(element(tin, OBJ_MSG_TAG_CHANGED, 0x90A, VALUE_TAG, KX_LT_ANALOG, &v), -1);
}

// The parent's draws, counted by a handler that passes every message on.
ObjHandler g_text_handler = nullptr;
int g_parent_draws = 0;
intptr_t counting_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  if (msg == OBJ_MSG_DRAW) g_parent_draws++;
  return g_text_handler(d, o, msg, arg);
}

TEST_F(Input, ChangedElementRedrawsTheParentOnlyWhileShown) {
  build_text();
  // The real handler must be saved before the counting one goes in, since that one forwards to it.
  // It is put back at the end so that TearDown frees the object through its own handler.
  g_text_handler = text->handler;
  text->handler = counting_handler;
  struct Case {
    uint16_t state;
    uint32_t parent_flags;
    uint32_t el;
    int draws;
  } cases[] = {
      {0, 0, TINPUT_EL_VALUE, 0},
      {DRW_STATE_SHOWN, 0, TINPUT_EL_VALUE, 1},
      {DRW_STATE_SHOWN | DRW_STATE_PAINT_ANY, 0, TINPUT_EL_VALUE, 0},
      {DRW_STATE_SHOWN, GOBJ_HIDDEN, TINPUT_EL_VALUE, 0},
      {DRW_STATE_SHOWN, 0, 0x90A, 0},  // answered -1
  };
  double v = 1;
  for (const Case& k : cases) {
    d.state = k.state;
    text->flags = (text->flags & ~static_cast<uint32_t>(GOBJ_HIDDEN)) | k.parent_flags;
    g_parent_draws = 0;
    // Each case gets a new value, 2 for the first and 6 for the fifth, so that a missing draw is
    // due to the state or flags and not to an unchanged text.
    v += 1;
    element(tin, OBJ_MSG_TAG_CHANGED, k.el, VALUE_TAG, KX_LT_ANALOG, &v);
    EXPECT_EQ(g_parent_draws, k.draws) << k.state << " " << k.parent_flags << " " << k.el;
  }
  d.state = 0;
  text->flags &= ~static_cast<uint32_t>(GOBJ_HIDDEN);
  text->handler = g_text_handler;
}

// ---- Bounded texts.

TEST_F(Input, LongTextsAreCutToTheirBuffers) {
  const std::string long_text(300, 'x');
  set_text(text, long_text.c_str());
  uint8_t* b = block_of(tin);
  std::memset(b + 74, 'A', 16);    // no terminator before the next field
  // The texts at 74 and 90 fill their 16 bytes and touch, so a copy that looked for a terminator
  // would run from one into the next. The record's 17-byte buffers leave room for the terminator.
  std::memset(b + 90, 'B', 16);
  // All 32 bytes are filled, but the record keeps 31 characters and a terminator.
  std::memset(b + 106, 'C', 32);
  std::memset(b + 744, 'D', 33);
  // The field runs from 777 to 857, the last byte of the 858-byte block, so reading on for a
  // terminator would leave the block. All 81 characters are kept, which needs a copy of 82 bytes.
  std::memset(b + 777, 'E', 81);
  build_text();
  const TinputRecord& r = *gobj_rec<TinputRecord>(tin);
  EXPECT_EQ(r.format_length, INPUT_TEXT_MAX);
  EXPECT_EQ(std::string(r.c.text1), std::string(16, 'A'));
  EXPECT_EQ(std::string(r.c.text2), std::string(16, 'B'));
  EXPECT_EQ(std::string(r.c.label), std::string(31, 'C'));
  ASSERT_NE(r.c.script_text, nullptr);
  EXPECT_EQ(std::string(r.c.script_text), std::string(81, 'E'));
}

// ---- Rows and previews.

TEST_F(Input, TypeRowsPassMessagesToTheInstalledWorkers) {
  build_text();
  int32_t pending = -1;
  EXPECT_EQ(gobj_send(&d, tin, 1029, reinterpret_cast<intptr_t>(&pending)), 1);
  EXPECT_EQ(pending, 1);
  // Without a worker the same message answers 0 and must leave the caller's variable alone, hence
  // the -1 set before it.
  gobj_install_input(nullptr);
  pending = -1;
  EXPECT_EQ(gobj_send(&d, tin, 1029, reinterpret_cast<intptr_t>(&pending)), 0);
  EXPECT_EQ(pending, -1);
  // Puts the workers back before TearDown, so that the objects are freed with the code that knows
  // their records.
  plinput_install();
}

// The build sets the value element up through the display layer (drawing,
// object, the definition's tag field, element) right after binding it; a
// set-value kind binds no value element and sets nothing up, and neither
// does an empty value field.
TEST_F(Input, TheBuildSetsTheValueElementUpThroughTheDisplay) {
  struct Case {
    const char* what;
    bool button;
    int kind;
    const char* tag;
    bool set_up;
  } cases[] = {
      {"text input", false, 0, "Level", true},
      {"numeric text input", false, INPUT_KIND_NUMERIC, "Level", true},
      {"text input of a set-value kind", false, INPUT_KIND_SET_FIRST, "Level", false},
      {"text input without a value tag", false, 0, "", false},
      {"button", true, 0, "Pump", true},
      {"momentary button", true, INPUT_KIND_MOMENTARY, "Pump", true},
      {"set-value button", true, INPUT_KIND_SET_LAST, "Pump", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DrwObject* o = c.button ? sin : tin;
    uint8_t* block = block_of(o);
    // Written for each case because the cases share the two objects and one of them empties the
    // field.
    attr_set_tag_text(block, c.tag);
    drw_put_u32(block + DEF_KIND, static_cast<uint32_t>(c.kind));
    grt_clear_calls();
    ASSERT_EQ(c.button ? sinput_create_from_def(&d, o, block) : tinput_create_from_def(&d, o, block), 1);
    std::vector<std::vector<intptr_t>> setups;
    for (const GrtCall& call : grt_calls())
      if (call.name == "dsp_attr_setup") setups.push_back(call.args);
    const intptr_t element = c.button ? SINPUT_EL_VALUE : TINPUT_EL_VALUE;
    if (c.set_up)
      EXPECT_EQ(setups, (std::vector<std::vector<intptr_t>>{
                            {reinterpret_cast<intptr_t>(&d), reinterpret_cast<intptr_t>(o),
                             reinterpret_cast<intptr_t>(block + DEF_VALUE_TAG), element}}));
    else
      EXPECT_TRUE(setups.empty());
  }
}

// A drawing read at run time with a display context: the row builds the
// input from the definition read and keeps no block.
TEST_F(Input, RunTimeReadBuildsTheInput) {
  // The source drawing is made outside run-time mode so that its objects have definition blocks to
  // be written to the file.
  gr_runtime_mode = 0;
  DrwDrawing* src = dbuild_new(640, 480, 7, "input");
  ASSERT_NE(src, nullptr);
  DrwObject* field = dbuild_text(src, "#2", GrPoint{10, 20}, "%5.1f");
  dbuild_top(src, field);
  DrwObject* in = dbuild_object(src, "TINPUT", "#3", GrRect{10, 20, 110, 40});
  dbuild_child(field, in);
  dbuild_attr(src, in, 0x548, "SETPOINT");
  dbuild_attr(src, in, 0x5F5, "1");
  kxt::TempDir dir;
  const std::string path = dir.path() + "/input.g";
  ASSERT_EQ(drw_write_file(src, path.c_str()), 0);
  dbuild_free(src);

  DrwDrawing* dst = static_cast<DrwDrawing*>(gr_alloc_zero(sizeof(DrwDrawing)));
  int context = 0;
  gr_runtime_mode = 1;
  // The load needs a display context to build inputs; the address of a local serves. It is cleared
  // before the result is asserted, so a failed load cannot leave a pointer to this stack variable
  // behind.
  gr_display_context = &context;
  grt_clear_calls();
  const int rc = drw_load_file(dst, path.c_str(), 7);
  gr_display_context = nullptr;
  ASSERT_EQ(rc, 0);
  DrwObject* read = nullptr;
  for (DrwObject* o = dst->first; o; o = o->next)
    if (gobj_code(o) == OBJ_TEXT && o->first_child) read = o->first_child;
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(gobj_code(read), OBJ_TINPUT);
  const TinputRecord& r = *gobj_rec<TinputRecord>(read);
  EXPECT_EQ(r.c.def.block, nullptr);
  ASSERT_NE(r.format, nullptr);
  EXPECT_STREQ(r.format, "%5.1f");
  EXPECT_EQ(r.output_pending, 1);
  ASSERT_NE(dst->focus, nullptr);
  EXPECT_EQ(dst->focus->object, read);
  // Argument 3 of the bind call is the element. Comparing the list in order checks that the output
  // is bound before the value, and that nothing else is bound when the other tag fields are empty.
  std::vector<intptr_t> bound;
  for (const GrtCall& c : grt_calls())
    if (c.name == "dsp_bind_attr") bound.push_back(c.args[3]);
  EXPECT_EQ(bound, (std::vector<intptr_t>{TINPUT_EL_OUTPUT, TINPUT_EL_VALUE}));
  dbuild_free(dst);
}

TEST_F(Input, PreviewStepsRebuildAtStepZero) {
  gr_runtime_mode = 0;
  // The field width decides how many fill characters step 1 shows: 20 here, so twenty '#' replace
  // the format that step 0 left in place.
  gobj_rec<DrwTextRecord>(text)->width = 20;
  DynPreviewStep step{0, '#'};
  ASSERT_EQ(gobj_send(&d, tin, OBJ_MSG_PREVIEW, reinterpret_cast<intptr_t>(&step)), 1);
  EXPECT_TRUE(d.flags & DRW_FOCUS_NOTIFY);
  EXPECT_EQ(text_of(text), "%5.1f");
  // The output element bound at build keeps the display input flag.
  step.phase = 1;
  EXPECT_EQ(gobj_send(&d, tin, OBJ_MSG_PREVIEW, reinterpret_cast<intptr_t>(&step)), 1);
  EXPECT_EQ(step.phase, 1);
  EXPECT_EQ(text_of(text), std::string(20, '#'));
  step.phase = 2;
  EXPECT_EQ(gobj_send(&d, tin, OBJ_MSG_PREVIEW, reinterpret_cast<intptr_t>(&step)), 1);

  DynPreviewStep button{0, '#'};
  ASSERT_EQ(gobj_send(&d, sin, OBJ_MSG_PREVIEW, reinterpret_cast<intptr_t>(&button)), 1);
  EXPECT_TRUE(input_flags(sin) & INPUT_REGISTERED);  // message 3 registered it
  // The button answers 0 here where the text input answers 1, since it has no text of its own to
  // fill. Step 2 then undoes the registration made in step 0.
  button.phase = 1;
  EXPECT_EQ(gobj_send(&d, sin, OBJ_MSG_PREVIEW, reinterpret_cast<intptr_t>(&button)), 0);
  button.phase = 2;
  gobj_send(&d, sin, OBJ_MSG_PREVIEW, reinterpret_cast<intptr_t>(&button));
  EXPECT_FALSE(input_flags(sin) & INPUT_REGISTERED);
}

}  // namespace
