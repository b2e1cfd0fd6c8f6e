// The button (SINPUT): set-value, momentary and reverse-momentary buttons
// over their parent (see plinput.h).
#include <cstdlib>
#include <cstring>

#include "common/msg/timetext.h"
#include "graphics/drwio.h"
#include "graphics/dsp.h"
#include "graphics/gobjdyn.h"
#include "graphics/gobjinput.h"
#include "graphics/grhost.h"
#include "graphics/grlists.h"
#include "scripthost/plinput/plinput.h"
#include "scripthost/plobj/plobj.h"

using namespace plinput;

namespace {

constexpr uint32_t BLINK_MASK = 0x3;
constexpr int16_t MSG_BUTTON_UP = 44;
constexpr int16_t MSG_BUTTON_DOWN = 43;
constexpr int16_t MSG_PRESS = 40;
constexpr int16_t MSG_RELEASE = 80;
constexpr int16_t MSG_CLEAR_PRESSED = 1032;
constexpr int16_t MSG_SET_LABEL = 1030;
constexpr int16_t MSG_LABEL = 1031;

enum Slot { SLOT_X, SLOT_Y, SLOT_WIDTH, SLOT_HEIGHT, SLOT_BLINK };

SinputRecord& rec(DrwObject* o) { return *gobj_rec<SinputRecord>(o); }

// The same 32-bit key serves the action entry and the key binding, so sinput_release can take out
// what set_action and PREPARE put in.
uint32_t object_key(DrwObject* o) { return static_cast<uint32_t>(dsp_object_handle(w(o))); }

// The action entry for the parent's rectangle.
void set_action(DrwDrawing* d, DrwObject* o) {
  const GrRect& r = o->parent->rect;
  const uint32_t values[4] = {static_cast<uint32_t>(r.x1), static_cast<uint32_t>(r.y1), static_cast<uint32_t>(r.x2),
                              static_cast<uint32_t>(r.y2)};
  // Removing first makes this callable again after a move: the button keeps one entry, holding the
  // current rectangle.
  gobj_remove_action(d, object_key(o));
  gobj_add_action(d, object_key(o), values);
}

// Modifier flag of the identifiers message 95 and 96 answer themselves.
uint16_t modifier_of(int id) {
  switch (id) {
    case 0x5FC: case 0x828: return INPUT_MOD_20;
    case 0x5FD: case 0x829: return INPUT_MOD_10;
    case 0x5F9: case 0x82A: return INPUT_MOD_08;
    default: return 0;
  }
}

intptr_t by_id(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  const AttrValue* v = reinterpret_cast<const AttrValue*>(arg);
  const uint16_t flag = v ? modifier_of(v->id) : 0;
  if (!flag) return gobj_dyn_message(d, o, msg, arg);
  SinputRecord& r = rec(o);
  char* text = static_cast<char*>(v->value);
  if (msg == OBJ_MSG_GET_BY_ID) {
    if (text) std::strcpy(text, (r.modifiers & flag) ? "1" : "0");
    return 1;
  }
  // Any non-zero number sets the flag, so "0.5" sets it; "0", a null text and a text strtod cannot
  // read all clear it. Only the record changes here: the key binding takes its modifiers when
  // PREPARE registers it.
  if (text && std::strtod(text, nullptr) != 0)
    r.modifiers |= flag;
  else
    r.modifiers &= static_cast<uint16_t>(~flag);
  return 1;
}

void set_label(DrwDrawing* d, DrwObject* o, const char* label) {
  SinputRecord& r = rec(o);
  copy_field(r.c.label, sizeof r.c.label, reinterpret_cast<const uint8_t*>(label), INPUT_LABEL_MAX);
  // An attached input was given its label at the attach, so it is detached and attached again with
  // the new one. Otherwise the record's copy is enough, because bind_common passes that when it
  // attaches.
  if (input_flags(o) & INPUT_ATTACHED) {
    input_set_flags(o, static_cast<uint16_t>(dsp_input_detach(input_flags(o), w(d), w(o))));
    dsp_input_attach(w(d), w(o), w(r.c.label));
  }
}

bool in_parent(DrwObject* o, GrPoint p) { return rect_contains_point(&o->parent->rect, p); }

// Writes 0 or 1 to the value tag (momentary buttons).
bool write_number(DrwDrawing* d, DrwObject* o, int value) {
  SinputRecord& r = rec(o);
  dyn_write_number(d, o, r.c.tag, r.c.tag_type, value);
  return true;
}

// A set-value or other button released (44, the press and release points
// inside the parent) or pressed without the point test (40): false when
// nothing is to be written.
bool release_writes(DrwDrawing* d, DrwObject* o, int16_t m, intptr_t arg);

// Pre-input of a set-value or other button: false ends the action.
bool pre_input_allows(DrwDrawing* d, DrwObject* o, int16_t m, bool momentary) {
  SinputRecord& r = rec(o);
  if (!script_exists(&r.c)) return true;
  const int a = gobj_input_hooks().pre_input(w(d), w(o), w(r.c.label), r.c.script_index, m);
  // An answer of 1 shows the difference: it ends a momentary press or release, but lets a
  // set-value or other button write. Any answer besides 0 and 1 ends both.
  return momentary ? a == 0 : (a == 0 || a == 1);
}

bool release_writes(DrwDrawing* d, DrwObject* o, int16_t m, intptr_t arg) {
  // Other messages, such as 54 and 80, leave the pressed object as it is; the refusals below clear
  // it, because there the press is over.
  if (m != MSG_BUTTON_UP && m != MSG_PRESS) return false;
  if (m == MSG_BUTTON_UP) {
    // A null arg carries no release point and counts as inside; the stored press point must still
    // lie in the parent.
    const bool release_inside = !arg || in_parent(o, *reinterpret_cast<const GrPoint*>(arg));
    if (!in_parent(o, plinput_press_point()) || !release_inside) {
      plo_pressed_object() = nullptr;
      return false;
    }
  }
  if (!pre_input_allows(d, o, m, false)) {
    plo_pressed_object() = nullptr;
    return false;
  }
  return true;
}

}  // namespace

void sinput_release(DrwDrawing* d, DrwObject* o) {
  SinputRecord& r = rec(o);
  if (gr_runtime_mode && d) {
    gobj_remove_binding(d, object_key(o));
    gobj_remove_action(d, object_key(o));
    if (input_flags(o) & INPUT_ATTACHED)
      input_set_flags(o, static_cast<uint16_t>(dsp_input_detach(input_flags(o), w(d), w(o)) & ~INPUT_ATTACHED));
  }
  // The pressed object is one pointer shared with the other buttons, so it must not go on naming a
  // released one.
  if (plo_pressed_object() == o) plo_pressed_object() = nullptr;
  free_common(&r.c);
}

int sinput_create_from_def(DrwDrawing* d, DrwObject* o, uint8_t* block) {
  DrwObject* parent = o->parent;
  if (!block || !parent) return 0;
  SinputRecord& r = rec(o);
  if (build_common(d, o, &r.c, block) != 0) return 0;
  // Only the low byte is the key: 0x0141 gives 0x41. A result of 0 means that PREPARE adds no
  // binding.
  r.key = static_cast<uint16_t>(drw_get_u32(block + DEF_KEY) & 0xFF);
  r.modifiers = static_cast<uint16_t>(drw_get_u32(block + DEF_MODIFIERS));
  // A button directly under the root gets no position, size or blink bindings, and PREPARE gives
  // it no action entry either.
  if (gobj_code(parent) != OBJ_ROOT) {
    for (uint32_t& t : r.tags) t = INPUT_NO_TAG;
    bind_if_set(d, o, block + DEF_X_TAG, SINPUT_EL_X);
    bind_if_set(d, o, block + DEF_Y_TAG, SINPUT_EL_Y);
    bind_if_set(d, o, block + DEF_WIDTH_TAG, SINPUT_EL_WIDTH);
    bind_if_set(d, o, block + DEF_HEIGHT_TAG, SINPUT_EL_HEIGHT);
    bind_if_set(d, o, block + DEF_BLINK_TAG, SINPUT_EL_BLINK);
    apply_blink_flags(d, parent, block);
  }
  // Set-value kinds get no value binding here; for them sinput_action hands text1 and text2 to
  // dsp_text_to_value_ex along with the label.
  if (r.c.kind < INPUT_KIND_SET_FIRST || r.c.kind > INPUT_KIND_SET_LAST)
    bind_value(d, o, block + DEF_VALUE_TAG, SINPUT_EL_VALUE);
  bind_if_set(d, o, block + DEF_DEF_TAG, SINPUT_EL_DEF_TAG);
  return 1;
}

intptr_t sinput_bind_element(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev) {
  SinputRecord& r = rec(o);
  if (bind_common(d, o, &r.c, r.tags, SINPUT_EL_VALUE, ev)) return 1;
  switch (ev->element) {
    case SINPUT_EL_BLINK:
      r.tags[SLOT_BLINK] = ev->tag;
      write_initial(d, o, ev, o->parent->flags & BLINK_MASK);
      return 1;
    case SINPUT_EL_DEF_TAG:
      r.def_tag = ev->tag;
      input_set_flags(o, input_flags(o) | INPUT_DEF_TAG);
      return 1;
    default: return 1;
  }
}

intptr_t sinput_update_element(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev) {
  DrwObject* parent = o->parent;
  switch (ev->element) {
    case SINPUT_EL_X:
    case SINPUT_EL_Y: {
      // The action entry holds its own copy of the coordinates, so it is renewed whenever the tags
      // really moved the parent, and left alone otherwise.
      const GrRect before = parent->rect;
      dyn_move_by_tags(d, parent);
      if (std::memcmp(&before, &parent->rect, sizeof before) != 0) set_action(d, o);
      return 0;
    }
    case SINPUT_EL_BLINK: return set_blink(d, parent, ev);
    default: return -1;
  }
}

// The kind decides which message writes: momentary and reverse buttons write on the press and
// again on the release, the others once, on the release or on message 40. Only an attempted write
// reaches the reports at the end.
void sinput_action(DrwDrawing* d, DrwObject* o, int16_t m, intptr_t arg) {
  SinputRecord& r = rec(o);
  DrwObject*& pressed = plo_pressed_object();
  begin_update(d, o, &r.c);
  r.last_message = m;
  bool wrote = false;
  bool ok = false;
  const int16_t kind = r.c.kind;
  if (kind >= INPUT_KIND_SET_FIRST && kind <= INPUT_KIND_SET_LAST) {
    if (m == MSG_BUTTON_DOWN) {
      pressed = o;
      return;
    }
    // From here on 1032 counts as a release and must pass the same point tests; last_message still
    // holds 1032.
    if (m == MSG_CLEAR_PRESSED) m = MSG_BUTTON_UP;
    if (!release_writes(d, o, m, arg)) return;
    ok = dsp_text_to_value_ex(w(r.c.label), w(d), static_cast<intptr_t>(r.c.tag), w(r.c.text1), w(r.c.text2)) == 0;
    wrote = true;
    pressed = nullptr;
  } else if (kind == INPUT_KIND_MOMENTARY || kind == INPUT_KIND_REVERSE) {
    // The press writes on and the release 1 - on: a momentary button gives 1 then 0, a reverse one
    // 0 then 1.
    const int on = kind == INPUT_KIND_MOMENTARY ? 1 : 0;
    if (m == MSG_CLEAR_PRESSED) {
      pressed = nullptr;
      return;
    }
    if (m == MSG_BUTTON_DOWN || m == MSG_PRESS) {
      if ((pressed && gobj_code(pressed) == OBJ_PLO) || (m == MSG_PRESS && pressed == o)) return;
      pressed = o;
      if (!pre_input_allows(d, o, m, true)) {
        pressed = nullptr;
        return;
      }
      ok = write_number(d, o, on);
      wrote = true;
      plinput_press_time() = dsp_clock_ms();
    } else if (m == MSG_BUTTON_UP || m == MSG_RELEASE) {
      plinput_release_time() = dsp_clock_ms();
      // When the release follows too soon, it waits the full INPUT_MOMENTARY_MS, not just the
      // remainder, so that the pressed value stands at least that long before it is overwritten.
      // Message 80 does not wait.
      if (m == MSG_BUTTON_UP && plinput_release_time() - plinput_press_time() < INPUT_MOMENTARY_MS)
        sleep_ms(static_cast<unsigned>(INPUT_MOMENTARY_MS));
      // Cleared before the hook is asked, so a refused release still ends the press, though it
      // writes nothing.
      pressed = nullptr;
      if (!pre_input_allows(d, o, m, true)) return;
      ok = write_number(d, o, 1 - on);
      wrote = true;
    } else {
      return;
    }
  } else {
    if (m == MSG_BUTTON_DOWN) {
      pressed = o;
      return;
    }
    if (!release_writes(d, o, m, arg)) return;
    ok = dsp_text_to_value(w(r.c.label), w(d), static_cast<intptr_t>(r.c.tag), r.c.tag_type) == 0;
    wrote = true;
    pressed = nullptr;
  }
  if (!wrote) return;
  // script_row answers 0 without a script index, so a failure is reported only for an indexed
  // script whose row asks for it. A success is also reported for inline script text that has no
  // index.
  if (!ok) {
    if (script_row(&r.c) & GOBJ_INPUT_ROW_FAILURE) report(d, o, &r.c, "FAILINP");
  } else if ((r.c.script_index < 0 && r.c.script_text) || (script_row(&r.c) & GOBJ_INPUT_ROW_UPDATE)) {
    report(d, o, &r.c, "UPDINP");
  }
}

intptr_t sinput_preview_step(DrwDrawing* d, DrwObject* o, DynPreviewStep* step) {
  SinputRecord& r = rec(o);
  if (!step || !o->parent) return 0;
  if (step->phase == 0) {
    r.preview = 0;
    // With this mark cleared, the PREPARE sent below registers the key and the action entry again.
    input_set_flags(o, input_flags(o) & static_cast<uint16_t>(~INPUT_REGISTERED));
    if (d) d->flags |= DRW_FOCUS_NOTIFY;
    if (!sinput_create_from_def(d, o, r.c.def.block)) return 0;
    gobj_send(d, o, OBJ_MSG_PREPARE, 0);
    return 1;
  }
  if (step->phase == 2) {
    input_set_flags(o, input_flags(o) & static_cast<uint16_t>(~INPUT_REGISTERED));
    return 1;
  }
  r.preview++;
  step->phase = 0;
  return 0;
}

intptr_t sinput_worker(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  SinputRecord& r = rec(o);
  DrwObject* parent = o->parent;
  if (!parent) return 1;
  switch (msg) {
    case OBJ_MSG_PREPARE:
      // The mark keeps a repeated PREPARE from registering twice. Without a drawing it stays
      // clear, so a later PREPARE can still do the work.
      if (!(input_flags(o) & INPUT_REGISTERED) && d) {
        input_set_flags(o, input_flags(o) | INPUT_REGISTERED);
        if (r.key) gobj_add_binding(d, object_key(o), r.key, r.modifiers);
        if (gobj_code(parent) != OBJ_ROOT) set_action(d, o);
      }
      return 1;
    case OBJ_MSG_DRAW: return (parent->flags & GOBJ_HIDDEN) ? 1 : gobj_send(d, parent, OBJ_MSG_DRAW, arg);
    case OBJ_MSG_PREVIEW: return sinput_preview_step(d, o, reinterpret_cast<DynPreviewStep*>(arg));
    case MSG_BUTTON_DOWN:
      // release_writes tests this point when the button comes up; without an arg the point of an
      // earlier press stays.
      if (arg) plinput_press_point() = *reinterpret_cast<const GrPoint*>(arg);
      plo_pressed_object() = o;
      [[fallthrough]];
    case MSG_PRESS:
    case MSG_BUTTON_UP:
    // Message 54 writes nothing for any kind: sinput_action only runs begin_update and records it
    // as the last message.
    case 54:
    case MSG_RELEASE:
    case MSG_CLEAR_PRESSED:
      gobj_input_hooks().end(w(o));
      if (msg != MSG_BUTTON_DOWN && msg != MSG_CLEAR_PRESSED && d) gobj_notify_focus_list(d);
      sinput_action(d, o, msg, arg);
      return 1;
    case OBJ_MSG_CLONE: {
      SinputRecord* to = static_cast<SinputRecord*>(reinterpret_cast<void*>(arg));
      return clone_record(o, to, sizeof(SinputRecord), to ? &to->c : nullptr);
    }
    case OBJ_MSG_TAG_BOUND:
      return arg ? sinput_bind_element(d, o, reinterpret_cast<const DynElementEvent*>(arg)) : 0;
    case OBJ_MSG_TAG_CHANGED:
      return arg ? sinput_update_element(d, o, reinterpret_cast<const DynElementEvent*>(arg)) : 0;
    case OBJ_MSG_SET_BY_ID:
    case OBJ_MSG_GET_BY_ID: return by_id(d, o, msg, arg);
    case MSG_SET_LABEL:
      if (arg) set_label(d, o, reinterpret_cast<const char*>(arg));
      return 1;
    case MSG_LABEL:
      if (arg) *reinterpret_cast<char**>(arg) = r.c.label;
      return 1;
    case 1053:
      r.c.drawing = reinterpret_cast<DrwDrawing*>(arg);
      return 1;
    default: return 1;
  }
}
