// The PLO object type's handler (see plobj.h).
#include <cstring>

#include "graphics/drwopen.h"
#include "graphics/grglobals.h"
#include "graphics/grhost.h"
#include "common/base/strcopy.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plsched/plsched.h"
#include "scripthost/plobj/plobj.h"

namespace {

// The object that took the last button down, or null when no press is open. It is a borrowed
// pointer, so on_release clears it before the object goes away; otherwise a later button up could
// be matched against a freed object.
DrwObject* g_pressed = nullptr;
// Set from outside through plo_enter_key_flag. While it is 0, OBJ_MSG_FOCUS_LIST is still answered
// with 1 but posts no enter-key event.
int32_t g_enter_key = 0;

// A zero argument gives the point (0, 0), so the callers can use the result without testing it.
GrPoint point_of(intptr_t argument) {
  GrPoint p{0, 0};
  if (argument) p = *reinterpret_cast<const GrPoint*>(argument);
  return p;
}

// Posts an event request when the script has the event's routine.
void post_event(PlObject* script, int32_t event) {
  if (!script->has_event(event)) return;
  script->post_request(new PlEventRequest(script, event));
}

// The same with a point and, for button events, the button number (1-3).
void post_pointer_event(PlObject* script, int32_t event, const GrPoint& point, int32_t button) {
  if (!script->has_event(event)) return;
  PlEventArgs args;
  args.set_point(point.x, point.y);
  // Button numbers 1 to 3 become indexes 0 to 2. Pointer moves pass 0, which leaves the button
  // arguments unset.
  if (button >= 1 && button <= 3) args.set_button(button - 1, 1);
  script->post_request(new PlArgEventRequest(script, args, event, button));
}

// An empty text counts as blank, because the loop never runs. Any character other than a space,
// tab, carriage return or line feed makes it not blank.
int code_is_blank(const PlObject& script) {
  const char* s = script.text.code.c_str();
  for (; *s; s++)
    if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return 0;
  return 1;
}

// The new script takes its directory and name from the current drawing settings, so whoever
// creates the object must have set those first, as the PlLibrary constructor does.
intptr_t on_create(DrwDrawing* drawing, DrwObject* object) {
  PlObject* script = new PlObject(drawing, object, drw_current_dir().c_str(), drw_current_name().c_str());
  plobj_store(object, script);
  return 1;
}

intptr_t on_release(DrwObject* object, PlObject* script) {
  // This step takes the script pointer, so it has to come before the release below, which may end
  // the script.
  if (gr_runtime_mode && pl_sched_present()) pl_remove_object(script);
  if (g_pressed == object) g_pressed = nullptr;
  if (drw_current_script() == object) drw_set_current_script(nullptr, nullptr);
  script->release();
  // With the record cleared, plobj_of_object answers null for this object instead of a pointer to
  // a released script.
  plobj_store(object, nullptr);
  return 1;
}

intptr_t on_button_down(DrwObject* object, PlObject* script, int32_t button, intptr_t argument) {
  // Only one press is tracked at a time. A second button going down while one is held posts
  // nothing, and the first object keeps the press.
  if (g_pressed) return 1;
  post_pointer_event(script, PL_EV_MOUSEDOWN, point_of(argument), button);
  g_pressed = object;
  return 1;
}

intptr_t on_button_up(DrwObject* object, PlObject* script, int32_t button, intptr_t argument) {
  GrPoint p = point_of(argument);
  post_pointer_event(script, PL_EV_MOUSEUP, p, button);
  // A click needs the press and the release on the same object, runtime mode, and a release point
  // inside the script's area. It is posted after the button up event, so the script sees them in
  // that order.
  if (g_pressed == object && gr_runtime_mode && script->point_in_area(p))
    post_pointer_event(script, PL_EV_CLICK, p, button);
  // The press ends here whichever object got the button up, so a release elsewhere cannot leave a
  // press behind that blocks the next button down.
  g_pressed = nullptr;
  return 1;
}

intptr_t on_pointer_move(DrwDrawing* drawing, DrwObject* object, PlObject* script, intptr_t argument) {
  GrPoint p = point_of(argument);
  post_pointer_event(script, PL_EV_MOUSEMOVE, p, 0);
  // The begin event is for entering only. An object that is already the current one, a point
  // outside the area, or a script without the routine gets just the move event, and the current
  // script object stays as it was.
  if (drw_current_script() == object || !script->point_in_area(p) || !script->has_event(PL_EV_BEGINPOINTEDAT))
    return 1;
  // The pointed object is the drawing library's current script object, so
  // that closing its drawing ends it too.
  drw_release_current_script(argument);
  // From here on the first test above stops further moves over this object, so the begin event is
  // not repeated until another object takes over or the pointer leaves.
  drw_set_current_script(drawing, object);
  post_pointer_event(script, PL_EV_BEGINPOINTEDAT, p, 0);
  return 1;
}

// Makes a second script for the object and copies the contents over. The object's record is not
// changed here: the caller gets the new pointer written to the address in `argument`.
intptr_t on_clone(DrwDrawing* drawing, DrwObject* object, PlObject* script, intptr_t argument) {
  PlObject* copy = new PlObject(drawing, object, nullptr, nullptr);
  copy->copy_from(*script);
  if (argument) std::memcpy(reinterpret_cast<void*>(argument), &copy, sizeof copy);
  return 1;
}

intptr_t dispatch(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t argument) {
  // Creation comes first because the object has no script yet. Each message below needs one, and a
  // missing script raises, which plo_handler turns into a shown error and the answer 0.
  if (message == OBJ_MSG_INIT) return on_create(drawing, object);
  PlObject* script = plobj_of_object(object);
  if (!script) gr_raise(-6, gro_msg("gro_noplobj"), object ? object->name : "");
  switch (message) {
    case OBJ_MSG_RELEASE:
      return on_release(object, script);
    case OBJ_MSG_GET_ATTR: {
      PloQuery* q = reinterpret_cast<PloQuery*>(argument);
      // The return value tells whether the query was understood; the result itself goes into the
      // answer field. A script with code therefore returns 1 with an answer of 0.
      if (!q || q->query != static_cast<uint16_t>(PLO_QUERY_BLANK)) return 0;
      q->answer = static_cast<uint16_t>(code_is_blank(*script));
      return 1;
    }
    case OBJ_MSG_SET_ATTR:
      return 0;
    case OBJ_MSG_READ:
      script->read_sections(drawing ? drawing->file_id : 0, *reinterpret_cast<GzStream*>(argument),
                            drw_script_source_stream(), drw_script_code_stream(), object);
      if (drawing && drawing->display && in_table_generator() != 1) script->show_tag_subs();
      return 1;
    case OBJ_MSG_WRITE:
      script->write_sections(drawing ? drawing->file_id : 0, *reinterpret_cast<GzStream*>(argument),
                             drw_script_source_stream(), drw_script_code_stream(), object);
      return 1;
    case OBJ_MSG_FOCUS:
      post_event(script, argument ? PL_EV_GOTFOCUS : PL_EV_LOSTFOCUS);
      return 1;
    // Odd numbers are button down and even ones button up. 43, 45 and 47 give (43 - 41) / 2 = 1,
    // then 2 and 3; 44, 46 and 48 give the same buttons with 42 subtracted.
    case 43: case 45: case 47:
      return on_button_down(object, script, (message - 41) / 2, argument);
    case 44: case 46: case 48:
      return on_button_up(object, script, (message - 42) / 2, argument);
    case 49:
      return on_pointer_move(drawing, object, script, argument);
    case OBJ_MSG_KEY:
      post_event(script, PL_EV_CHANGE);
      return 1;
    case OBJ_MSG_FOCUS_LIST:
      if (g_enter_key) post_event(script, PL_EV_ENTERKEY);
      return 1;
    case OBJ_MSG_CLONE:
      return on_clone(drawing, object, script, argument);
    case OBJ_MSG_TAG_CHANGED:
      script->post_tag_sub_requests(reinterpret_cast<const int32_t*>(argument));
      return 1;
    case OBJ_MSG_CAPABILITY:
      return -1;
    case OBJ_MSG_SET_BY_ID:
      return script->set_tag_sub(argument);
    case OBJ_MSG_GET_BY_ID:
      return script->get_tag_sub(argument);
    case OBJ_MSG_NEXT_TAG:
      return reinterpret_cast<intptr_t>(script->next_tag_sub(drawing, object, reinterpret_cast<int32_t*>(argument)));
    case PLO_MSG_SET_LOCATION:
      script->set_location_and_compile(drawing, object, argument);
      return 1;
    case OBJ_MSG_LOADED:
      script->on_load();
      return 1;
    case PLO_MSG_EVENT_FLAG:
      return script->has_event(static_cast<int32_t>(argument));
    case OBJ_MSG_SCRIPT_CLONED:
      script->set_owner(drawing, reinterpret_cast<DrwObject*>(argument));
      return 1;
    case PLO_MSG_CLEAR_PRESSED:
      g_pressed = nullptr;
      return 1;
    case PLO_MSG_WINDOW_FOCUS:
      post_event(script, argument ? PL_EV_WINGOTFOCUS : PL_EV_WINLOSTFOCUS);
      return 1;
    case OBJ_MSG_CLOSING:
      script->on_unload();
      if (drawing) plo_pressed_button(drawing) = nullptr;
      // An open press is forgotten, so a button up that arrives after the closing cannot become a
      // click.
      g_pressed = nullptr;
      return 1;
    case OBJ_MSG_POINTER_LEFT:
      post_pointer_event(script, PL_EV_ENDPOINTEDAT, point_of(argument), 0);
      // Another object may already have become the current one, so it is cleared only when it is
      // still this object.
      if (drw_current_script() == object) drw_set_current_script(nullptr, nullptr);
      return 1;
    case OBJ_MSG_PREPARE:
      // A script with pointer routines answers over its composite's whole
      // rectangle; a PLO straight under the root keeps its own.
      if (script->wants_pointer_events() && object->parent && gobj_code(object->parent) != OBJ_ROOT &&
          (!drawing || object->parent != drawing->first))
        object->rect = object->parent->rect;
      return 1;
    case OBJ_MSG_DRAW: case OBJ_MSG_FOCUS_LEAVE: case OBJ_MSG_TAG_BOUND:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

DrwObject*& plo_pressed_object() { return g_pressed; }
DrwObject* plo_pointed_object() { return drw_current_script(); }
DrwDrawing* plo_pointed_drawing() { return drw_current_script_drawing(); }
int32_t& plo_enter_key_flag() { return g_enter_key; }
// The slot is a field of the drawing record, handed out by reference so callers can assign to it.
// The drawing must not be null, which is why the closing message tests it first.
void*& plo_pressed_button(DrwDrawing* drawing) { return drawing->reserved3; }

// The script pointer lies in the first bytes of the object's record. Null comes back for a null
// object, an object of another type, or a record whose pointer was cleared, so callers have to
// test the result.
PlObject* plobj_of_object(DrwObject* object) {
  if (!object || gobj_code(object) != OBJ_PLO) return nullptr;
  PlObject* script = nullptr;
  std::memcpy(&script, gobj_record(object), sizeof script);
  return script;
}

void plobj_store(DrwObject* object, PlObject* script) {
  if (object) std::memcpy(gobj_record(object), &script, sizeof script);
}

void plo_show_handler_error(DrwObject* object, const uException& error) {
  const char* blank = gro_msg("gro_blank");
  const char* name = object && object->name[0] ? object->name : blank;
  char name_copy[GR_NAME_LEN + 1];
  // The name goes into a fixed buffer and is cut to fit, so a long name is shown shortened.
  str_copy_cut(name_copy, sizeof name_copy, name);
  const char* text = error.text()[0] ? error.text() : blank;
  MsgArg args[2] = {msg_arg(name_copy), msg_arg(text)};
  GrString shown = pl_fill_text(gro_msg("gro_generalerror"), args, 2);
  pl_show_message(shown.c_str(), gro_msg("gro_plerror"));
}

// The entry the drawing library calls through the host table. A raise inside dispatch ends here:
// the user sees the error, and the caller gets 0, the same answer as for an unknown message.
intptr_t plo_handler(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t argument) {
  return gr_guarded([&]() -> intptr_t { return dispatch(drawing, object, message, argument); },
                    [&](const uException& e) -> intptr_t {
                      plo_show_handler_error(object, e);
                      return 0;
                    });
}
