// RTGBEEP and RTGPRINT at run time. A sound object switched on by its tag
// counts itself among the library-wide sounding objects; the display sound
// starts with the first and stops at every decrease of the count. A print
// object hands every non-zero value of its tag to the display's printing.
#include <cstring>

#include "graphics/dsp.h"
#include "graphics/gobjdynwork.h"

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

}  // namespace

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
  if (msg != OBJ_MSG_TAG_CHANGED) return 1;
  const DynElementEvent* ev = reinterpret_cast<const DynElementEvent*>(arg);
  if (!ev) return 0;
  if (gobj_code(o) == OBJ_RTGBEEP) return beep_changed(d, o, ev);
  if (ev->element != PRINT_EL_VALUE) return -1;
  int32_t value;
  if (event_value(ev, &value) && value) dsp_print_request(w(d), value);
  return 1;
}
