// Drawing services of the script object that the PLO handler uses: the
// active area, the tag enumeration, tag requests, showing the entries and
// moving a script to another place (see plobject.h).
#include <algorithm>
#include <cstring>

#include "graphics/grhost.h"
#include "scripthost/plobj/plobj.h"

namespace {

// Phase of the tag enumeration: 1 the TAG_SUBS triggers, 2 declaration
// list B. One process-wide word, as the enumeration is never nested.
int32_t g_tag_phase = 1;

}  // namespace

int PlObject::point_in_area(const GrPoint& point) const {
  if (!owner_ || !owner_->parent) return 0;
  const GrRect& r = owner_->parent->rect;
  return point.x >= std::min(r.x1, r.x2) && point.x <= std::max(r.x1, r.x2) &&
                 point.y >= std::min(r.y1, r.y2) && point.y <= std::max(r.y1, r.y2)
             ? 1
             : 0;
}

PlTagRecord* PlObject::next_tag_sub(DrwDrawing* drawing, DrwObject* object, int32_t* state) {
  if (!state) return nullptr;
  if (state[1] == 0) g_tag_phase = 1;
  if (g_tag_phase == 1) {
    if (PlScriptTag* t = tag_subs.next_trigger(drawing, object, state))
      return const_cast<PlTagRecord*>(&t->record());
    g_tag_phase = 2;  // state[1] is 0 again: list B starts at its first item
  }
  if (state[1] < 0 || state[1] >= tags.count()) {
    state[1] = 0;
    g_tag_phase = 1;
    return nullptr;
  }
  PlScriptTag* t = static_cast<PlScriptTag*>(tags.at(state[1]));
  state[1]++;
  return const_cast<PlTagRecord*>(&t->record());
}

void PlObject::post_tag_sub_requests(const int32_t* info) {
  if (!info) return;
  for (int i = 0; i < tag_subs.count(); i++)
    pl_post_tag_request(this, *static_cast<const PlTagSub*>(tag_subs.at(i)), info);
}

void PlObject::show_tag_subs() {
  if (in_table_generator() == 1 || !owner_drawing_) return;
  tag_subs.show(static_cast<intptr_t>(owner_drawing_->display), owner_);
}

int PlObject::retarget_and_compile(DrwDrawing*, DrwObject* object) {
  char ident[GR_NAME_LEN + 1] = {};
  if (object) std::memcpy(ident, object->ident, GR_NAME_LEN);
  text.retarget(name_.c_str(), ident);
  return compile(object, 0);
}

int PlObject::set_location_and_compile(DrwDrawing* drawing, DrwObject* object, intptr_t argument) {
  const PloLocation* loc = reinterpret_cast<const PloLocation*>(argument);
  if (loc) {
    if ((loc->flags & PLO_LOC_PATH) && loc->path) path_.assign_cstr(loc->path);
    if ((loc->flags & PLO_LOC_NAME) && loc->name) name_.assign_cstr(loc->name);
  }
  return retarget_and_compile(drawing, object);
}
