// RTGBEEP, RTGPRINT and RTGSCREEN at run time. A sound object switched on
// by its tag counts itself among the library-wide sounding objects; the
// display sound starts with the first and stops at every decrease of the
// count. A print object hands every non-zero value of its tag to the
// display's printing. A screen object switches screens of the screen table
// that a display program fills, by the names its tags carry.
#include <cstdio>
#include <cstring>

#include "graphics/drwio.h"
#include "graphics/dsp.h"
#include "graphics/gobjdynwork.h"
#include "kernel/kx.h"

DynScreenTable gr_screen_table = {};

namespace {

inline intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

bool event_value(const DynElementEvent* ev, int32_t* out) {
  double v;
  if (dyn_value_to_double(ev->type, ev->value, &v) != 0) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

void beep_on(DrwDrawing* d, DrwBeepRecord& r, int32_t value) {
  if (!value || r.sounding) return;
  r.sounding = value;
  if (++gr_beep_sounding == 1) dsp_beep_request(w(d), value);
}

void beep_off(DrwDrawing* d, DrwBeepRecord& r) {
  if (!r.sounding) return;
  r.sounding = 0;
  if (gr_beep_sounding > 0) {
    --gr_beep_sounding;
    dsp_beep_stop(w(d));
  }
}

intptr_t beep_changed(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev) {
  DrwBeepRecord& r = *gobj_rec<DrwBeepRecord>(o);
  int32_t value;
  if (!event_value(ev, &value)) value = 0;
  // A screen that does not allow sound counts the value as 0.
  if (ev->owner && !(ev->owner->flags & SCREEN_SOUND)) value = 0;
  if (ev->element == BEEP_EL_SECOND) {
    r.second = value;
    return 1;
  }
  if (ev->element != BEEP_EL_VALUE) return -1;
  if (value)
    beep_on(d, r, value);
  else
    beep_off(d, r);
  return 1;
}

// Message 31: the tag read and, when not 0, the sound switched on.
intptr_t beep_check(DrwDrawing* d, DrwObject* o) {
  DrwBeepRecord& r = *gobj_rec<DrwBeepRecord>(o);
  if (dyn_field_empty(r.tag) || drw_get_u16(r.tag) == 0xFFFF) return 1;
  double v;
  if (dyn_fetch(d, drw_get_u32(r.tag), &v) == 0) beep_on(d, r, static_cast<int32_t>(v));
  return 1;
}

// The text of a message tag's value, at most 31 characters.
void event_text(const DynElementEvent* ev, char* out, size_t size) {
  out[0] = 0;
  if (ev->type == KX_LT_MESSAGE && ev->value) std::snprintf(out, size, "%.31s", static_cast<const char*>(ev->value));
}

void screen_open(DrwDrawing* d, DrwObject* o, DynScreen* s) {
  std::memcpy(gr_screen_table.current, s->name, DYN_SCREEN_NAME);
  gr_screen_table.current[DYN_SCREEN_NAME] = 0;
  dsp_screen_request(s->handle);
  if (!(s->flags & SCREEN_OPEN)) s->flags |= SCREEN_SHOWN;
  if (s->tag) dyn_write_text(d, o, s->tag, gr_screen_table.current);
}

intptr_t screen_changed(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev) {
  char text[32];
  switch (ev->element) {
    case SCREEN_EL_NAME: {
      if (ev->type != KX_LT_MESSAGE) return 0;
      event_text(ev, text, sizeof text);
      DynScreen* s = text[0] ? dyn_screen_find(text) : nullptr;
      if (s)
        screen_open(d, o, s);
      else
        dyn_write_text(d, o, ev->tag, gr_screen_table.current);
      return 1;
    }
    case SCREEN_EL_SECOND: {
      event_text(ev, text, sizeof text);
      DynScreen* s = ev->owner;
      if (!s || !text[0]) return 0;
      if (gr_screen_switch || std::strncmp(text, s->name, DYN_SCREEN_NAME) != 0) s->flags |= SCREEN_MARKED;
      return 1;
    }
    case SCREEN_EL_STATE: {
      DynScreen* s = ev->owner;
      double v;
      if (!s || ev->type != KX_LT_DIGITAL || dyn_value_to_double(ev->type, ev->value, &v) != 0) return 0;
      if (s->flags & SCREEN_KEEP) {
        s->flags &= static_cast<uint16_t>(~SCREEN_KEEP);
      } else if (v == 0) {
        s->flags = static_cast<uint16_t>((s->flags | SCREEN_OFF) & ~SCREEN_OPEN);
      } else {
        s->flags |= SCREEN_SHOWN;
      }
      return 1;
    }
    default: return -1;
  }
}

}  // namespace

DynScreen* dyn_screen_find(const char* name) {
  for (int i = 0; i < gr_screen_table.count; ++i)
    if (std::strncmp(gr_screen_table.entries[i].name, name, DYN_SCREEN_NAME) == 0) return &gr_screen_table.entries[i];
  return nullptr;
}

intptr_t rtgscreen_row_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  const DynElementEvent* ev = reinterpret_cast<const DynElementEvent*>(arg);
  switch (msg) {
    case OBJ_MSG_INIT: return 1;
    case OBJ_MSG_TAG_BOUND:
      if (ev && ev->element == SCREEN_EL_SECOND && ev->type == KX_LT_MESSAGE && ev->owner)
        dyn_write_text(d, o, ev->tag, ev->owner->second);
      return ev ? 1 : 0;
    case OBJ_MSG_TAG_CHANGED: return ev ? screen_changed(d, o, ev) : 0;
    default: return 0;
  }
}

int rtg_build(DrwDrawing* d, DrwObject* o) {
  uint8_t* tag = static_cast<uint8_t*>(gobj_record(o));
  if (gobj_code(o) == OBJ_RTGBEEP) {
    gobj_rec<DrwBeepRecord>(o)->sounding = 0;
    if (!dyn_field_empty(tag)) dyn_bind(d, o, tag, BEEP_EL_VALUE);
  } else if (!dyn_field_empty(tag)) {
    dyn_bind(d, o, tag, PRINT_EL_VALUE);
  }
  return 1;
}

intptr_t rtg_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  if (msg == OBJ_MSG_BEEP_CHECK && gobj_code(o) == OBJ_RTGBEEP) return beep_check(d, o);
  if (msg == OBJ_MSG_TAG_BOUND && gobj_code(o) == OBJ_RTGPRINT) {
    const DynElementEvent* ev = reinterpret_cast<const DynElementEvent*>(arg);
    if (ev && ev->element == PRINT_EL_VALUE) dyn_write_number(d, o, ev->tag, ev->type, 0);
    return 1;
  }
  if (msg != OBJ_MSG_TAG_CHANGED) return 1;
  const DynElementEvent* ev = reinterpret_cast<const DynElementEvent*>(arg);
  if (!ev) return 0;
  if (gobj_code(o) == OBJ_RTGBEEP) return beep_changed(d, o, ev);
  if (ev->element != PRINT_EL_VALUE) return -1;
  int32_t value;
  if (event_value(ev, &value) && value) dsp_print_request(w(d), value);
  return 1;
}
