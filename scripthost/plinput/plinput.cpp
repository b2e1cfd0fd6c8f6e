// The text input (TINPUT) and what both input types share (see plinput.h).
#include "scripthost/plinput/plinput.h"

#include <cstdio>
#include <cstring>

#include "common/tags/kxfuncs.h"
#include "graphics/drwio.h"
#include "graphics/dsp.h"
#include "graphics/gobjdyn.h"
#include "graphics/gobjinput.h"
#include "graphics/grhost.h"
#include "graphics/grlists.h"
#include "kernel/kx.h"
#include "scripthost/plobj/plobj.h"
#include "scripthost/pltext/pltag.h"

using plinput::w;

// Both records must keep within these sizes, so a field added to either one can stop the build
// here.
static_assert(sizeof(TinputRecord) <= 264 + 32, "TINPUT run-time record exceeds its type record");
static_assert(sizeof(SinputRecord) <= 196 + 32, "SINPUT run-time record exceeds its type record");

namespace {

// Text attributes of the parent.
constexpr int16_t TA_TEXT = 0x400;
constexpr int16_t TA_COLOUR = 0x401;
constexpr int16_t TA_MODIFIED = 0x402;
constexpr int16_t TA_INPUT = 0x404;
constexpr int16_t TA_KEEP = 0x409;
constexpr intptr_t KEEP_FOCUS = 0x2000;
constexpr uint32_t BLINK_MASK = 0x3;

// The first four values are the slots that kWhich in bind_common maps to, and the button's own
// enum starts the same way; their order cannot change in one place alone.
enum Slot { SLOT_X, SLOT_Y, SLOT_WIDTH, SLOT_HEIGHT, SLOT_LINE, SLOT_TEXT, SLOT_BLINK };

// One press point and one pair of times serve every input. The button code reads and writes them
// through the accessors below.
GrPoint g_press_point{0, 0};
int64_t g_press_time = 0;
int64_t g_release_time = 0;

TinputRecord& rec(DrwObject* o) { return *gobj_rec<TinputRecord>(o); }

intptr_t set_attr(DrwDrawing* d, DrwObject* o, int16_t code, intptr_t value, int16_t status = 0) {
  ObjAttrRequest req{code, status, value};
  return gobj_send(d, o, OBJ_MSG_SET_ATTR, w(&req));
}

// The length travels in the 16-bit status field, so the text must be short enough for an int16_t.
void set_text(DrwDrawing* d, DrwObject* parent, const char* text) {
  set_attr(d, parent, TA_TEXT, w(text), static_cast<int16_t>(std::strlen(text)));
}

// The parent's text into `out` (INPUT_TEXT_MAX + 1 bytes), cut to the
// buffer: false when the parent has none.
bool parent_text(DrwDrawing* d, DrwObject* parent, char* out) {
  ObjAttrRequest req{TA_TEXT, 0, 0};
  gobj_send(d, parent, OBJ_MSG_GET_ATTR, w(&req));
  if (!req.value) return false;
  // The length comes back in status. Zero or less gives an empty text and still the answer true;
  // false is kept for a parent that hands back no text pointer.
  size_t n = req.status > 0 ? static_cast<size_t>(req.status) : 0;
  if (n > INPUT_TEXT_MAX) n = INPUT_TEXT_MAX;
  const char* text = reinterpret_cast<const char*>(req.value);
  size_t k = 0;
  while (k < n && text[k]) ++k;
  std::memcpy(out, text, k);
  out[k] = 0;
  return true;
}

bool set_value_kind(int16_t kind) { return kind >= INPUT_KIND_SET_FIRST && kind <= INPUT_KIND_SET_LAST; }

// A double in the caller form of a numeric logical type (32 bytes).
bool to_caller_form(int32_t type, double v, uint8_t* out) {
  // The integer casts drop the fraction: 3.9 becomes 3 for a digital or long tag and stays 3.9 for
  // an analog one. Any type not listed leaves the buffer untouched.
  switch (type) {
    case KX_LT_DIGITAL: { int16_t x = static_cast<int16_t>(v); std::memcpy(out, &x, sizeof x); return true; }
    case KX_LT_ANALOG: std::memcpy(out, &v, sizeof v); return true;
    case KX_LT_FLOAT: { float x = static_cast<float>(v); std::memcpy(out, &x, sizeof x); return true; }
    case KX_LT_LONG: { int32_t x = static_cast<int32_t>(v); std::memcpy(out, &x, sizeof x); return true; }
    default: return false;
  }
}

// Converts and checks the parent's text for the value tag: 0, or -1.
int convert(DrwDrawing* d, DrwObject* o, const char* text, uint8_t* value) {
  const TinputRecord& r = rec(o);
  // The conversion fills the value and the check then judges the text by the input's kind, so the
  // value may be filled even when the answer is -1.
  if (dsp_text_convert(w(text), w(d), w(o), r.c.tag_type, w(value)) != 0) return -1;
  return dsp_text_check(w(text), w(d), w(o), r.c.kind) == 0 ? 0 : -1;
}

// The parent set back to the tag's value: not modified, the value through
// the output format (empty while no output is pending), drawn.
void restore(DrwDrawing* d, DrwObject* o) {
  TinputRecord& r = rec(o);
  DrwObject* parent = o->parent;
  set_attr(d, parent, TA_MODIFIED, 0);
  char shown[INPUT_SHOWN_MAX + 1] = "";
  double v;
  uint8_t value[32] = {};
  // The steps build on each other: the fetched double must be put into the tag's own type before
  // dyn_format_value can read it. If any step fails, the text stays empty and the parent is
  // blanked.
  if (r.output_pending && r.format && dyn_fetch(d, r.c.tag, &v) == 0 && to_caller_form(r.c.tag_type, v, value))
    dyn_format_value(r.format, r.c.tag_type, value, shown, sizeof shown);
  set_text(d, parent, shown);
  gobj_send(d, parent, OBJ_MSG_DRAW, 0);
}

// A limit passed: its text shown under `name`.
void show_range(DrwDrawing* d, const TinputRecord& r, const char* name, intptr_t which) {
  char limit[INPUT_SHOWN_MAX] = "";
  dsp_value_format(w(d), static_cast<intptr_t>(r.c.tag), r.c.tag_type, which, w(limit));
  // The last byte is forced to 0 so that the text ends inside the buffer; the final argument below
  // is 0 when no limit text came back.
  limit[sizeof limit - 1] = 0;
  dsp_lookup_text(w(name), w(limit), limit[0] ? 1 : 0);
}

void free_output(TinputRecord& r) {
  gr_free(r.format);
  r.format = nullptr;
  r.format_length = 0;
}

int set_format(TinputRecord& r, const char* text) {
  // The old format is freed before the new one is copied, so the text must not point into
  // r.format. Callers pass a local buffer or the format of another record.
  free_output(r);
  const size_t n = std::strlen(text);
  // The extra zeroed byte ends the string. If the allocation fails the record is left without a
  // format, and value changes are then no longer shown.
  r.format = static_cast<char*>(gr_alloc_zero(n + 1));
  if (!r.format) return -1;
  std::memcpy(r.format, text, n);
  r.format_length = static_cast<int16_t>(n);
  return 0;
}

}  // namespace

// These return references, so that callers can assign through them as well as read.
GrPoint& plinput_press_point() { return g_press_point; }
int64_t& plinput_press_time() { return g_press_time; }
int64_t& plinput_release_time() { return g_release_time; }

uint16_t input_flags(DrwObject* o) { return static_cast<uint16_t>(gobj_rec<DrwDefRecord>(o)->head & 0xFFFF); }
void input_set_flags(DrwObject* o, uint16_t flags) {
  DrwDefRecord* r = gobj_rec<DrwDefRecord>(o);
  // Only the low half is replaced: a head of 0x00120003 given flags 0x0001 becomes 0x00120001.
  r->head = (r->head & 0xFFFF0000u) | flags;
}

// ---- Shared.

namespace plinput {

void copy_field(char* out, size_t size, const uint8_t* field, size_t width) {
  // The field may fill its whole width without a terminator. Copying stops at a zero byte, at the
  // width or one short of the buffer: with size 5 and width 16, "ABCDEFG" gives "ABCD". The size
  // must be at least 1.
  size_t n = 0;
  while (n < width && n + 1 < size && field[n]) ++n;
  std::memcpy(out, field, n);
  out[n] = 0;
}

int build_common(DrwDrawing* d, DrwObject* o, InputCommon* c, const uint8_t* block) {
  // A preview builds the same record again and again, so the script text of the previous build is
  // freed before a new one is made.
  free_common(c);
  c->drawing = d;
  c->kind = static_cast<int16_t>(drw_get_u32(block + DEF_KIND));
  copy_field(c->text1, sizeof c->text1, block + DEF_TEXT1, 16);
  copy_field(c->text2, sizeof c->text2, block + DEF_TEXT2, 16);
  copy_field(c->label, sizeof c->label, block + DEF_LABEL, 32);
  char name[DEF_SCRIPT_NAME_WIDTH + 1];
  copy_field(name, sizeof name, block + DEF_SCRIPT_NAME, DEF_SCRIPT_NAME_WIDTH);
  c->script_index = gobj_input_hooks().script_index(w(name), static_cast<intptr_t>(std::strlen(name)));
  // A first byte of 0 means no inline script, and script_text stays null, which script_exists and
  // the report conditions rely on.
  if (block[DEF_SCRIPT_TEXT]) {
    c->script_text = static_cast<char*>(gr_alloc_zero(DEF_SCRIPT_TEXT_WIDTH + 1));
    if (!c->script_text) return -1;
    copy_field(c->script_text, DEF_SCRIPT_TEXT_WIDTH + 1, block + DEF_SCRIPT_TEXT, DEF_SCRIPT_TEXT_WIDTH);
  }
  // The input takes over the look of its parent, which must exist; both create functions check
  // that before calling.
  std::memcpy(o->line, o->parent->line, sizeof o->line);
  std::memcpy(o->fill, o->parent->fill, sizeof o->fill);
  return 0;
}

// Clearing the pointer lets release and a later rebuild both call this. The definition block is
// not freed here, because a preview builds from it again.
void free_common(InputCommon* c) {
  gr_free(c->script_text);
  c->script_text = nullptr;
}

intptr_t clone_record(DrwObject* o, void* to, size_t bytes, InputCommon* copy) {
  if (!to) return 0;
  // This reads the record as an InputCommon, so that part has to come first in both input records.
  const InputCommon* from = gobj_rec<InputCommon>(o);
  std::memcpy(to, from, bytes);
  // The byte copy duplicated the source's pointers. They are cleared before anything else, so that
  // a failed allocation leaves the copy with null and not with memory the source owns. The answer
  // is 1 even then.
  copy->def.block = nullptr;
  copy->script_text = nullptr;
  if (from->def.block) {
    copy->def.block = static_cast<uint8_t*>(gr_alloc_zero(DEF_BLOCK));
    if (copy->def.block) std::memcpy(copy->def.block, from->def.block, DEF_BLOCK);
  }
  if (from->script_text) {
    copy->script_text = static_cast<char*>(gr_alloc_zero(DEF_SCRIPT_TEXT_WIDTH + 1));
    if (copy->script_text) std::memcpy(copy->script_text, from->script_text, DEF_SCRIPT_TEXT_WIDTH + 1);
  }
  return 1;
}

bool script_exists(const InputCommon* c) { return c->script_index >= 0 || c->script_text; }

// The 0 for a missing index makes each test of a row flag fail, so callers need not check the
// index first.
int script_row(const InputCommon* c) { return c->script_index >= 0 ? gobj_input_hooks().script_row(c->script_index) : 0; }

void report(DrwDrawing* d, DrwObject* o, const InputCommon* c, const char* event) {
  gobj_input_hooks().script_event(w(d), w(o), w(event), c->script_index, w(c->script_text));
}

void begin_update(DrwDrawing* d, DrwObject* o, const InputCommon* c) {
  gobj_input_hooks().begin();
  dsp_input_begin();
  // A tag of 0 stands for none, so no notification is sent for it.
  if (c->tag) gobj_input_hooks().notify(w(d), w(o), static_cast<intptr_t>(c->tag));
}

void bind_if_set(DrwDrawing* d, DrwObject* o, uint8_t* field, uint32_t element) {
  if (!dyn_field_empty(field)) dyn_bind(d, o, field, element);
}

void bind_value(DrwDrawing* d, DrwObject* o, uint8_t* field, uint32_t element) {
  if (dyn_field_empty(field)) return;
  dyn_bind(d, o, field, element);
  // The value element needs this setup besides the plain binding; the other elements go through
  // bind_if_set, which leaves it out.
  dsp_attr_setup(w(d), w(o), w(field), static_cast<intptr_t>(element));
}

bool bind_common(DrwDrawing* d, DrwObject* o, InputCommon* c, uint32_t* tags, uint32_t value_element,
                 const DynElementEvent* ev) {
  // Element offsets from the value element: x, width, y, height; the tag
  // slots and position writes go x, y, width, height.
  static const int kWhich[] = {-1, 0, 2, 1, 3};
  // The subtraction is unsigned, so an element below the value element wraps to a huge number and
  // is turned away by the k > 4 test. An offset of 2 is the width: kWhich gives 2, which is
  // SLOT_WIDTH.
  const uint32_t k = ev->element - value_element;
  if (k == 0) {
    c->drawing = d;
    c->tag = ev->tag;
    c->tag_type = ev->type;
    // The display input is attached through the value handle the display
    // program keeps for the object.
    dsp_input_attach(w(d), dsp_value_handle(w(o)), w(c->label));
    input_set_flags(o, input_flags(o) | INPUT_ATTACHED);
    return true;
  }
  // False hands the event back to the caller, whose switch deals with the elements only its type
  // has.
  if (k > 4) return false;
  tags[kWhich[k]] = ev->tag;
  dyn_write_position(d, o, ev, o->parent->rect, kWhich[k]);
  return true;
}

void apply_blink_flags(DrwDrawing* d, DrwObject* parent, const uint8_t* block) {
  const uint32_t blink = drw_get_u32(block + DEF_BLINK_FLAGS) & BLINK_MASK;
  if (!blink) return;
  // The bits are added to those the parent already has, and the watch gets the sum: 1 on the
  // parent and 2 in the block give 3. A block without blink bits changes nothing.
  parent->flags |= blink;
  gobj_add_watch(d, parent, static_cast<uint16_t>(parent->flags & BLINK_MASK));
}

void write_initial(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev, double value) {
  if (!gr_no_initial_writes) dyn_write_number(d, o, ev->tag, ev->type, value);
}

intptr_t set_blink(DrwDrawing* d, DrwObject* parent, const DynElementEvent* ev) {
  double v;
  if (dyn_value_to_double(ev->type, ev->value, &v) != 0) return 0;
  // Going through int32_t lets a negative value be masked as well: 5 gives 1, and -1 gives 3.
  const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(v)) & BLINK_MASK;
  // Unchanged bits answer 0, which keeps tinput_worker from drawing the parent for nothing.
  if ((parent->flags & BLINK_MASK) == bits) return 0;
  gobj_set_blink(d, parent, static_cast<int>(bits));
  return 1;
}

bool colours_taken() { return !gr_global_values || gr_no_initial_writes; }

}  // namespace plinput

// ---- TINPUT.

using namespace plinput;

void tinput_release(DrwDrawing* d, DrwObject* o) {
  TinputRecord& r = rec(o);
  if (gr_runtime_mode && d) {
    // The display program lets go of the output it watched (drawing,
    // object, output tag).
    if (r.output_bound) dsp_value_release(w(d), w(o), static_cast<intptr_t>(drw_get_u32(r.output)));
    // The focus entry and the attachment name this object, so both are withdrawn before its record
    // is emptied below.
    gobj_remove_focus(d, o);
    if (input_flags(o) & INPUT_ATTACHED)
      input_set_flags(o, static_cast<uint16_t>(dsp_input_detach(input_flags(o), w(d), w(o)) & ~INPUT_ATTACHED));
  }
  free_output(r);
  free_common(&r.c);
}

int tinput_create_from_def(DrwDrawing* d, DrwObject* o, uint8_t* block) {
  DrwObject* parent = o->parent;
  if (!block || !parent || gobj_code(parent) != OBJ_TEXT) return 0;
  char text[INPUT_TEXT_MAX + 1];
  if (!parent_text(d, parent, text)) return 0;
  TinputRecord& r = rec(o);
  for (uint32_t& t : r.tags) t = INPUT_NO_TAG;
  // The text the parent holds at this moment is the output format. It has to be saved first,
  // because the parent's text is emptied or replaced by values from here on.
  if (set_format(r, text) != 0) return 0;
  set_text(d, parent, r.format);
  set_attr(d, parent, TA_INPUT, 1);
  if (build_common(d, o, &r.c, block) != 0) return 0;
  // build_common has just copied the parent's line, so this sends the parent its own line back
  // with only the first word changed to 1.
  o->line[0] = 1;
  gobj_send(d, parent, OBJ_MSG_SET_LINE, w(o->line));
  std::memcpy(r.output, block + DEF_VALUE_TAG, sizeof r.output);
  // Both marks are reset before tinput_watch_output, which binds the output only while
  // output_bound is 0.
  r.output_bound = 0;
  r.output_pending = 0;
  if (drw_get_u32(block + DEF_OUTPUT) == 0)
    set_text(d, parent, "");
  else
    tinput_watch_output(d, o);
  if (!set_value_kind(r.c.kind)) bind_value(d, o, block + DEF_VALUE_TAG, TINPUT_EL_VALUE);
  bind_if_set(d, o, block + DEF_X_TAG, TINPUT_EL_X);
  bind_if_set(d, o, block + DEF_Y_TAG, TINPUT_EL_Y);
  bind_if_set(d, o, block + DEF_WIDTH_TAG, TINPUT_EL_WIDTH);
  bind_if_set(d, o, block + DEF_HEIGHT_TAG, TINPUT_EL_HEIGHT);
  bind_if_set(d, o, block + DEF_TEXT_COLOUR_TAG, TINPUT_EL_TEXT_COLOUR);
  bind_if_set(d, o, block + DEF_LINE_COLOUR_TAG, TINPUT_EL_LINE_COLOUR);
  bind_if_set(d, o, block + DEF_BLINK_TAG, TINPUT_EL_BLINK);
  apply_blink_flags(d, parent, block);
  // Removing first keeps the input in the focus list once when a preview creates it again.
  gobj_remove_focus(d, o);
  gobj_add_focus(d, o);
  return 1;
}

void tinput_take_input(DrwDrawing* d, DrwObject* o, intptr_t arg) {
  TinputRecord& r = rec(o);
  DrwObject* parent = o->parent;
  begin_update(d, o, &r.c);
  char text[INPUT_TEXT_MAX + 1];
  // Without a text from the parent nothing is restored or reported; only begin_update has run.
  if (!parent_text(d, parent, text)) return;
  bool accepted = false;
  bool quiet = false;
  if (script_exists(&r.c) &&
      gobj_input_hooks().pre_input(w(d), w(o), w(text), r.c.script_index, OBJ_MSG_FOCUS_LIST) == -1) {
    // An answer of -1 from the script refuses the input without a FAILTEXT report, but the old
    // value is still put back and the focus returned.
    quiet = true;
  } else {
    uint8_t value[32] = {};
    // The converted value is used only as a test here; the writes below start from the text again.
    if (convert(d, o, text, value) == 0) {
      const intptr_t written =
          set_value_kind(r.c.kind)
              ? dsp_text_to_value_ex(w(text), w(d), static_cast<intptr_t>(r.c.tag), w(r.c.text1), w(r.c.text2))
              : dsp_text_to_value(w(text), w(d), static_cast<intptr_t>(r.c.tag), r.c.tag_type);
      accepted = written == 0;
      if (accepted) set_attr(d, parent, TA_MODIFIED, 0);
    }
  }
  if (accepted) {
    if (d->focus_current && d->focus_current->object && d->focus_current->object->parent == parent) {
      // The flag is raised just for the time of the forwarded message, and only if the focused
      // object still has this parent.
      plo_enter_key_flag() = 1;
      gobj_forward_to_script(d, parent, OBJ_MSG_FOCUS_LIST, arg);
      plo_enter_key_flag() = 0;
    }
    if ((r.c.script_index < 0 && r.c.script_text) || (script_row(&r.c) & GOBJ_INPUT_ROW_UPDATE))
      report(d, o, &r.c, "UPDTEXT");
    return;
  }
  // The value is put back and the focus returned before the failure script is told, so the script
  // finds the parent already restored.
  restore(d, o);
  gobj_set_focus(d, o);
  if (!quiet && (script_row(&r.c) & GOBJ_INPUT_ROW_FAILURE)) report(d, o, &r.c, "FAILTEXT");
}

void tinput_check_range(DrwDrawing* d, DrwObject* o) {
  TinputRecord& r = rec(o);
  DrwObject* parent = o->parent;
  char text[INPUT_TEXT_MAX + 1];
  if (!parent_text(d, parent, text)) return;
  uint8_t value[32] = {};
  // Nothing is written to the tag here: this checks the text when the focus leaves, and
  // tinput_take_input does the writing.
  bool accepted = convert(d, o, text, value) == 0;
  if (accepted && r.c.kind == INPUT_KIND_NUMERIC) {
    // The display program may give the value to check itself (answer 0,
    // the value in the caller form of the tag's type); otherwise the
    // converted text is checked.
    uint8_t own[sizeof value] = {};
    // The answer goes to a buffer of its own, so that a failed read cannot spoil the converted
    // value.
    if (dsp_value_read(w(o), w(d), r.c.tag_type, w(own)) == 0) std::memcpy(value, own, sizeof value);
    const uint16_t flags = input_flags(o);
    // The maximum is tested first and the minimum only if it holds, so at most one range message
    // appears. Each test is made only if its flag is set.
    if ((flags & INPUT_MAX_CHECK) && dsp_range_compare(0, w(value), INPUT_MAX_CHECK) != 0) {
      show_range(d, r, "MAXRANGE", INPUT_MAX_CHECK);
      accepted = false;
    } else if ((flags & INPUT_MIN_CHECK) && dsp_range_compare(0, w(value), INPUT_MIN_CHECK) != 0) {
      show_range(d, r, "MINRANGE", INPUT_MIN_CHECK);
      accepted = false;
    }
  }
  if (accepted) {
    set_attr(d, parent, TA_KEEP, KEEP_FOCUS);
    return;
  }
  set_attr(d, parent, TA_KEEP, 0);
  restore(d, o);
}

intptr_t tinput_update_element(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev) {
  TinputRecord& r = rec(o);
  DrwObject* parent = o->parent;
  double v = 0;
  switch (ev->element) {
    case TINPUT_EL_X:
    case TINPUT_EL_Y:
      dyn_move_by_tags(d, parent);
      return 0;
    case TINPUT_EL_LINE_COLOUR: {
      if (!colours_taken() || dyn_value_to_double(ev->type, ev->value, &v) != 0) return 0;
      // The whole line goes back to the parent, so its other words are copied and only word 2, the
      // colour, is replaced.
      uint32_t line[4];
      std::memcpy(line, parent->line, sizeof line);
      line[2] = static_cast<uint32_t>(static_cast<int32_t>(v));
      gobj_send(d, parent, OBJ_MSG_SET_LINE, w(line));
      return 1;
    }
    case TINPUT_EL_TEXT_COLOUR:
      if (!colours_taken() || dyn_value_to_double(ev->type, ev->value, &v) != 0) return 0;
      set_attr(d, parent, TA_COLOUR, static_cast<intptr_t>(static_cast<int32_t>(v)));
      return 1;
    case TINPUT_EL_VALUE:
    case TINPUT_EL_OUTPUT: {
      // Output events are dropped while no output is pending, so switching the output off takes
      // effect although its tag stays bound.
      if (!r.format || (ev->element == TINPUT_EL_OUTPUT && !r.output_pending)) return 0;
      // While the display program reports an input in progress, the text
      // being typed stays.
      if (dsp_input_status() != 0) return 0;
      char shown[INPUT_SHOWN_MAX + 1];
      dyn_format_value(r.format, ev->type, ev->value, shown, sizeof shown);
      // Raised only around a text set from the output, and lowered again right after set_text.
      if (ev->element == TINPUT_EL_OUTPUT) gr_input_text_update = 1;
      set_text(d, parent, shown);
      gr_input_text_update = 0;
      return 1;
    }
    case TINPUT_EL_FORMAT: {
      // A message value is taken as the format itself, a number is printed with %g, so 2.5 becomes
      // "2.5", and a value that is neither leaves an empty format.
      char text[INPUT_SHOWN_MAX + 1] = "";
      if (ev->type == KX_LT_MESSAGE && ev->value)
        copy_field(text, sizeof text, static_cast<const uint8_t*>(ev->value), INPUT_LABEL_MAX);
      else if (dyn_value_to_double(ev->type, ev->value, &v) == 0)
        std::snprintf(text, sizeof text, "%g", v);
      set_format(r, text);
      return 0;
    }
    case TINPUT_EL_BLINK: return colours_taken() ? set_blink(d, parent, ev) : 0;
    default: return -1;
  }
}

intptr_t tinput_bind_element(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev) {
  TinputRecord& r = rec(o);
  DrwObject* parent = o->parent;
  if (bind_common(d, o, &r.c, r.tags, TINPUT_EL_VALUE, ev)) return 1;
  switch (ev->element) {
    case TINPUT_EL_LINE_COLOUR: r.tags[SLOT_LINE] = ev->tag; write_initial(d, o, ev, parent->line[2]); return 1;
    case TINPUT_EL_TEXT_COLOUR: {
      r.tags[SLOT_TEXT] = ev->tag;
      ObjAttrRequest req{TA_COLOUR, 0, 0};
      const intptr_t colour = gobj_send(d, parent, OBJ_MSG_GET_ATTR, w(&req));
      write_initial(d, o, ev, static_cast<double>(static_cast<uint32_t>(colour)));
      return 1;
    }
    case TINPUT_EL_BLINK:
      r.tags[SLOT_BLINK] = ev->tag;
      write_initial(d, o, ev, parent->flags & BLINK_MASK);
      return 1;
    default: return 1;  // 0x907 and 0x908 store nothing
  }
}

int tinput_watch_output(DrwDrawing* d, DrwObject* o) {
  TinputRecord& r = rec(o);
  // The answer is 1 only for the call that makes the binding. Later calls just mark the output as
  // pending again, and 0 tells the worker to show the value itself.
  int now = 0;
  if (!r.output_bound) {
    dyn_bind(d, o, r.output, TINPUT_EL_OUTPUT);
    input_set_flags(o, input_flags(o) | INPUT_ATTACHED);
    r.output_bound = 1;
    now = 1;
  }
  gr_input_watch = 1;
  r.output_pending = 1;
  return now;
}

void tinput_show_output(DrwDrawing* d, DrwObject* o) {
  TinputRecord& r = rec(o);
  DrwObject* parent = o->parent;
  if (!r.format) return;
  const uint32_t tag = drw_get_u32(r.output);
  // An answer of 0: the display program prepared and shows the output
  // itself.
  if (dsp_value_prepare(w(o), w(d), static_cast<intptr_t>(tag)) == 0) return;
  int16_t type = 0, offset = 0;
  uint8_t value[32] = {};
  const KxFuncs* k = kxfuncs_bound();
  // The tag's type is needed to format the raw bytes, so the lookup comes before the read. If
  // either fails, the parent keeps its present text.
  if (k->get_tag_info(&tag, 1, &type, &offset) != 0 || k->read_no_clear(pl_task_id(), &tag, 1, value) != 0) return;
  char shown[INPUT_TEXT_MAX + 1];
  dyn_format_value(r.format, type, value, shown, sizeof shown);
  set_text(d, parent, shown);
  gobj_send(d, parent, OBJ_MSG_PREPARE, 0);
  // The parent is prepared with its new text before its area is invalidated, and a drawing that is
  // not shown is not invalidated at all.
  if (d && (d->state & DRW_STATE_SHOWN)) drw_invalidate_object(d, parent);
}

intptr_t tinput_worker(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  TinputRecord& r = rec(o);
  DrwObject* parent = o->parent;
  if (!parent) return 1;
  switch (msg) {
    case OBJ_MSG_DRAW: return gobj_send(d, parent, OBJ_MSG_DRAW, arg);
    case OBJ_MSG_PREVIEW: return tinput_preview_step(d, o, reinterpret_cast<DynPreviewStep*>(arg));
    case OBJ_MSG_FOCUS_LIST: tinput_take_input(d, o, arg); return 1;
    case OBJ_MSG_FOCUS_LEAVE: tinput_check_range(d, o); return 1;
    case OBJ_MSG_CLONE: {
      TinputRecord* to = static_cast<TinputRecord*>(reinterpret_cast<void*>(arg));
      if (!clone_record(o, to, sizeof(TinputRecord), to ? &to->c : nullptr)) return 0;
      // clone_record left the source's format pointer in the copy. It must be cleared before
      // set_format, which would otherwise free the format the source still uses.
      to->format = nullptr;
      if (r.format) set_format(*to, r.format);
      return 1;
    }
    case OBJ_MSG_TAG_BOUND:
      return arg ? tinput_bind_element(d, o, reinterpret_cast<const DynElementEvent*>(arg)) : 0;
    case OBJ_MSG_TAG_CHANGED: {
      if (!arg) return 0;
      const intptr_t answer = tinput_update_element(d, o, reinterpret_cast<const DynElementEvent*>(arg));
      // An answer of 1 means that the parent's look changed. It is drawn at once only if the
      // drawing is shown, no paint is in progress and the parent is visible.
      if (answer == 1 && d && (d->state & DRW_STATE_SHOWN) && !(d->state & DRW_STATE_PAINT_ANY) &&
          !(parent->flags & GOBJ_HIDDEN))
        gobj_send(d, parent, OBJ_MSG_DRAW, 0);
      return answer;
    }
    case OBJ_MSG_SET_BY_ID:
    case OBJ_MSG_GET_BY_ID: return gobj_dyn_message(d, o, msg, arg);
    case 1028: {
      if (!arg) return 0;
      // Zero only ends the pending state and keeps the binding. With any other number, an output
      // bound earlier is shown now, while a first binding is not shown from here.
      if (*reinterpret_cast<const int32_t*>(arg) == 0) {
        r.output_pending = 0;
      } else if (tinput_watch_output(d, o) == 0) {
        tinput_show_output(d, o);
      }
      return 1;
    }
    case 1029:
      if (arg) *reinterpret_cast<int32_t*>(arg) = r.output_pending;
      return 1;
    case 1053:
      r.c.drawing = reinterpret_cast<DrwDrawing*>(arg);
      return 1;
    default: return 1;
  }
}

// ---- Preview.

namespace {
// Set while one text input's preview holds its parent in editing.
int g_preview_editing = 0;
constexpr uint16_t TEXT_FLAG_EDITING = 0x0002;
constexpr uint16_t TEXT_FLAG_CLIPPED = 0x1000;
}  // namespace

intptr_t tinput_preview_step(DrwDrawing* d, DrwObject* o, DynPreviewStep* step) {
  DrwObject* parent = o->parent;
  TinputRecord& r = rec(o);
  if (!step || !parent || gobj_code(parent) != OBJ_TEXT) return 0;
  DrwTextRecord* t = gobj_rec<DrwTextRecord>(parent);
  if (step->phase == 0) {
    if (d) d->flags |= DRW_FOCUS_NOTIFY;
    if (!tinput_create_from_def(d, o, r.c.def.block)) return 0;
    // Only the first text input to get here puts its parent into editing; the others find the mark
    // set and leave their parents' flag alone.
    if (!g_preview_editing) {
      t->text_flags |= TEXT_FLAG_EDITING;
      g_preview_editing = 1;
    }
    t->text_flags &= static_cast<uint16_t>(~TEXT_FLAG_CLIPPED);
    // The saved text back as the parent's text, bounded by its field width.
    char text[INPUT_TEXT_MAX + 1] = "";
    if (r.format) copy_field(text, sizeof text, reinterpret_cast<const uint8_t*>(r.format),
                             t->width > 0 ? static_cast<size_t>(t->width) : 0);
    set_text(d, parent, text);
    gobj_send(d, parent, OBJ_MSG_DRAW, 0);
    r.preview = 0;
    return 1;
  }
  if (step->phase == 2) {
    t->text_flags |= TEXT_FLAG_CLIPPED;
    // The format made in phase 0 is freed here; a new phase 0 makes it again from the parent's
    // text.
    free_output(r);
    g_preview_editing = 0;
    return 1;
  }
  // Only the attached bit survives this step. If it is not set there is no value to show, so the
  // step goes back to phase 0 and answers 0.
  input_set_flags(o, input_flags(o) & INPUT_ATTACHED);
  r.preview++;
  if (!(input_flags(o) & INPUT_ATTACHED)) {
    step->phase = 0;
    return 0;
  }
  preview_fill_text(d, parent, t, step);
  step->phase = 1;
  return 1;
}

// ---- Installation.

namespace {
// The text input's workers come first and the button's second, and within each row the functions
// follow the member order of the worker type.
const GobjInputWorkers kWorkers{
    {tinput_worker, tinput_create_from_def, tinput_release, tinput_preview_step},
    {sinput_worker, sinput_create_from_def, sinput_release, sinput_preview_step},
};
}  // namespace

// The table has static storage, so the pointer handed over stays valid for the whole run.
void plinput_install() { gobj_install_input(&kWorkers); }
