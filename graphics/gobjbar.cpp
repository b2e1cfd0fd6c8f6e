// BAR at run time: the value clamped to its range, the scale from the
// parent's extent, and the bar drawn in the parent's rectangle, in bands of
// the thresholds' colours when the bar flags ask for it.
#include <cmath>
#include <cstring>
#include <utility>

#include "graphics/drwio.h"
#include "graphics/dsp.h"
#include "graphics/gobjdynwork.h"

namespace {

// Builds a bar's run-time record from its definition block, turns values into coordinates inside
// the parent's rectangle and draws the bar there. bar_build reads bounds, direction and thresholds
// and can bind tags; later changes arrive through bar_message, where bar_changed updates the
// record and an answer of 1 leads to dyn_show_value. Positions depend on r.scale, so bar_scale has
// to run after a change of a bound, the direction or the parent's rectangle. The record owns the
// threshold table, which drawing expects largest first and bar_release frees.
static_assert(sizeof(DrwBarRecord) <= 96 + 32, "BAR run-time record exceeds its type record");

// Definition block layout of BAR.
constexpr int BAR_VALUE_TAG = 0;
constexpr int BAR_MAX = 54;
constexpr int BAR_MIN = 108;
constexpr int BAR_BASE = 162;
constexpr int BAR_DIRECTION = 216;
constexpr int BAR_FLAGS = 220;
constexpr int BAR_ITEMS = 224;
// Follows the threshold entries directly: 224 + 16 * 66 = 1280.
constexpr int BAR_POSITION_TAGS = 1280;
constexpr int TAG_FIELD = 54;
constexpr int DRAW_FILL = 2;
constexpr int THRESHOLD_ITEMS = 16;
constexpr int THRESHOLD_ITEM_SIZE = 66;
constexpr double PREVIEW_TAG_MAXIMUM = 160;

inline intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

DrwBarRecord& bar(DrwObject* o) { return *gobj_rec<DrwBarRecord>(o); }

double clamp(const DrwBarRecord& r, double v) {
  // Accepts the bounds in either order, since tags can set the minimum above the maximum.
  const double lo = std::fmin(r.minimum, r.maximum), hi = std::fmax(r.minimum, r.maximum);
  return v < lo ? lo : (v > hi ? hi : v);
}

// A bound that is a tag or a constant: the constant's value, or 0 for a tag
// (its value arrives with the tag's first change).
double bound(DrwDrawing* d, DrwObject* o, uint8_t* field, uint32_t element, bool bind_tags) {
  // An empty field counts as 0. With bind_tags false, as in the preview, a tag stays unbound and
  // gives 0 as well.
  if (!dyn_field_is_tag(field)) return dyn_field_empty(field) ? 0 : dyn_field_number(field);
  if (bind_tags) dyn_bind(d, o, field, element);
  return 0;
}

bool vertical(int direction) { return direction == 0 || direction == 1 || direction == 4; }

// The coordinate of value v along the bar's axis.
int32_t position(const DrwBarRecord& r, const GrRect& box, double v) {
  // scale is in pixels per unit: a range of 0 to 200 over 100 pixels gives 0.5, so value 50 lies
  // 25 pixels from the starting edge. Directions 0, 3 and 5 count up from y1 or x1, the others
  // back from x2 or y2.
  const double len = (clamp(r, v) - r.minimum) * r.scale;
  switch (r.direction) {
    case 0: return box.y1 + static_cast<int32_t>(std::lround(len));
    case 2: return box.x2 - static_cast<int32_t>(std::lround(len));
    case 3:
    case 5: return box.x1 + static_cast<int32_t>(std::lround(len));
    default: return box.y2 - static_cast<int32_t>(std::lround(len));
  }
}

// The part of the parent's rectangle between values a and b.
GrRect stretch(const DrwBarRecord& r, const GrRect& box, double a, double b) {
  int32_t p = position(r, box, a), q = position(r, box, b);
  // Directions counted back from x2 or y2 give the larger coordinate for the smaller value.
  if (p > q) std::swap(p, q);
  GrRect out = box;
  if (vertical(r.direction)) {
    out.y1 = p;
    out.y2 = q;
  } else {
    out.x1 = p;
    out.x2 = q;
  }
  return out;
}

void fill_rect(DrwDrawing* d, const GrRect& rect, uint32_t colour) {
  uint32_t fill[4] = {1, 0, colour, 0};
  dsp_set_fill(w(d), w(fill), DRAW_FILL);
  dsp_draw_rect(w(d), w(&rect), 0, DRAW_FILL);
}

void bar_draw(DrwDrawing* d, DrwObject* o) {
  DrwBarRecord& r = bar(o);
  DrwObject* parent = o->parent;
  if ((parent->flags & GOBJ_HIDDEN) || r.maximum == r.minimum) return;
  const GrRect& box = parent->rect;
  const double start = r.direction >= 4 ? r.base : r.minimum;
  const double top = r.direction >= 4 ? r.base : r.maximum;
  if ((r.def.head & BAR_BANDS) && r.count > 0) {
    // Thresholds are sorted largest first: walk them upwards.
    for (int i = r.count - 1; i >= 0; --i) {
      const double from = clamp(r, r.table[i].threshold);
      // With thresholds 80, 50 and 20 and value 60, the loop fills 20 to 50 and 50 to 60, then
      // stops at 80. Entries still to come are no smaller, so they could not add a band.
      if (from >= r.value) break;
      const double to = i > 0 ? std::fmin(clamp(r, r.table[i - 1].threshold), r.value) : r.value;
      fill_rect(d, stretch(r, box, from, to), static_cast<uint32_t>(r.table[i].colour_a));
    }
  } else {
    fill_rect(d, stretch(r, box, start, r.value), o->line[2]);
  }
  // The rest of the rectangle in the second colour.
  const double end = r.direction >= 4 ? top : r.maximum;
  if (r.value < end) fill_rect(d, stretch(r, box, r.value, end), o->line[3]);
}

// Answers 1 when the bar has to be shown again, 0 when there is nothing more to do, and -1 for an
// element outside the bar's ranges.
intptr_t bar_changed(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev) {
  DrwBarRecord& r = bar(o);
  double v;
  const uint32_t el = ev->element;
  if (el >= BAR_EL_X && el <= BAR_EL_HEIGHT) {
    dyn_move_by_tags(d, o->parent);
    return 0;
  }
  if (el < BAR_EL_VALUE || el > BAR_EL_BASE) return -1;
  if (dyn_value_to_double(ev->type, ev->value, &v) != 0) return 0;
  if (el == BAR_EL_VALUE) {
    r.value = clamp(r, v);
    return 1;
  }
  if (el >= BAR_EL_MIN) {
    (el == BAR_EL_MIN ? r.minimum : el == BAR_EL_MAX ? r.maximum : r.base) = v;
    // A moved bound can leave the old value outside the range and makes the old scale stale, so
    // both are renewed before the bar is shown.
    r.value = clamp(r, r.value);
    bar_scale(o);
    return 1;
  }
  if (dyn_threshold_change(r.table, r.count, el, v) != 0) return 0;
  r.current = -1;
  return 1;
}

}  // namespace

void bar_release(DrwObject* o) {
  DrwBarRecord& r = bar(o);
  gr_free(r.table);
  // Clearing the pointer and the count keeps later loops off the freed table.
  r.table = nullptr;
  r.count = 0;
}

void bar_scale(DrwObject* o) {
  DrwBarRecord& r = bar(o);
  // Equal bounds would divide by zero below, and without a parent there is no extent to measure.
  if (r.maximum == r.minimum || !o->parent) {
    r.scale = 1.0;
    return;
  }
  const GrRect& box = o->parent->rect;
  const double extent = vertical(r.direction) ? box.y2 - box.y1 : box.x2 - box.x1;
  r.scale = extent / std::fabs(r.maximum - r.minimum);
}

int bar_build(DrwDrawing* d, DrwObject* o, bool bind_tags) {
  DrwBarRecord& r = bar(o);
  uint8_t* block = r.def.block;
  if (!block || !o->parent) return 0;
  bar_release(o);
  r.def.head = static_cast<uint16_t>(drw_get_u32(block + BAR_FLAGS)) | BAR_BUILT;
  // The remainder keeps the direction within 0 to 5: a stored 7 becomes 1.
  r.direction = static_cast<int16_t>(drw_get_u32(block + BAR_DIRECTION) % 6);
  if (bind_tags && !dyn_field_empty(block + BAR_VALUE_TAG)) dyn_bind(d, o, block + BAR_VALUE_TAG, BAR_EL_VALUE);
  r.minimum = bound(d, o, block + BAR_MIN, BAR_EL_MIN, bind_tags);
  r.maximum = bound(d, o, block + BAR_MAX, BAR_EL_MAX, bind_tags);
  r.base = bound(d, o, block + BAR_BASE, BAR_EL_BASE, bind_tags);
  const int n = dyn_build_thresholds(d, o, block + BAR_ITEMS, BAR_EL_FIRST, bind_tags, &r.table);
  if (n < 0) return 0;
  r.count = static_cast<int16_t>(n);
  r.current = -1;
  if (bind_tags)
    for (uint32_t i = 0; i < 4; ++i) {
      uint8_t* field = block + BAR_POSITION_TAGS + i * TAG_FIELD;
      if (!dyn_field_empty(field)) dyn_bind(d, o, field, BAR_EL_X + i);
    }
  // Comes after the bounds and the direction, which clamping and scaling need. The bar stands at
  // its minimum until a value arrives.
  r.value = clamp(r, r.minimum);
  bar_scale(o);
  return 1;
}

// The preview: a tag maximum counts as 160 and a tag minimum as 0; tag
// thresholds make all thresholds evenly spaced over the range; a bar without
// thresholds gets one at the maximum. Each step shows the next entry from
// the lowest up.
intptr_t bar_preview_step(DrwDrawing* d, DrwObject* o, DynPreviewStep* step) {
  DrwBarRecord& r = bar(o);
  if (!step || !o->parent) return 0;
  if (step->phase == 2) {
    bar_release(o);
    return 1;
  }
  if (step->phase == 0) {
    if (!bar_build(d, o, false)) return 0;
    uint8_t* block = r.def.block;
    r.preview = 0;
    if (dyn_field_is_tag(block + BAR_MAX)) r.maximum = PREVIEW_TAG_MAXIMUM;
    if (dyn_field_is_tag(block + BAR_MIN)) r.minimum = 0;
    bool tags = false;
    for (int i = 0; i < THRESHOLD_ITEMS; ++i) tags = tags || dyn_field_is_tag(block + BAR_ITEMS + i * THRESHOLD_ITEM_SIZE);
    if (tags && r.count > 0) {
      // Item k of n (element order) gets minimum + (n - k) steps.
      const double stride = (r.maximum - r.minimum) / r.count;
      for (int i = 0; i < r.count; ++i) {
        // Four thresholds over 0 to 160 are 40 apart: element offset 0 gets 160 and offset 3 gets
        // 40.
        const int k = r.table[i].element - static_cast<int>(BAR_EL_FIRST);
        r.table[i].threshold = r.minimum + (r.count - k) * stride;
      }
      // The new values follow element order, not table order, so the largest-first order has to be
      // made again.
      dyn_threshold_sort(r.table, r.count);
    }
    if (r.count == 0) {
      r.table = static_cast<DynThreshold*>(gr_alloc_zero(sizeof(DynThreshold)));
      if (!r.table) return 0;
      r.count = 1;
      r.table[0].threshold = r.maximum;
      r.table[0].colour_a = static_cast<int32_t>(o->line[2]);
      r.table[0].colour_b = static_cast<int32_t>(o->line[3]);
      r.table[0].blink = static_cast<uint8_t>(drw_get_u32(block + BAR_ITEMS + TAG_FIELD + 8));
    }
    // bar_build scaled with the bounds it read; PREPARE runs bar_scale again for those replaced
    // here.
    gobj_send(d, o, OBJ_MSG_PREPARE, 0);
    return 1;
  }
  // With no table left to show, phase 0 makes the next call build again.
  if (r.count <= 0) {
    step->phase = 0;
    return 0;
  }
  // The table runs from largest to smallest, so with three entries preview 0, 1 and 2 pick entries
  // 2, 1 and 0 before starting again.
  const DynThreshold& e = r.table[r.count - 1 - static_cast<int>(r.preview)];
  o->line[2] = static_cast<uint32_t>(e.colour_a);
  o->line[3] = static_cast<uint32_t>(e.colour_b);
  gobj_send(d, o->parent, OBJ_MSG_SET_LINE, w(o->line));
  r.value = clamp(r, e.threshold);
  gobj_set_blink(d, o->parent, e.blink);
  r.preview = (r.preview + 1) % static_cast<uint32_t>(r.count);
  step->phase = 1;
  return 1;
}

intptr_t bar_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  if (!o->parent) return 1;
  switch (msg) {
    case OBJ_MSG_PREVIEW: return bar_preview_step(d, o, reinterpret_cast<DynPreviewStep*>(arg));
    case OBJ_MSG_PREPARE: bar_scale(o); return 1;
    case OBJ_MSG_DRAW: bar_draw(d, o); return 1;
    case 93: return -1;
    case OBJ_MSG_TAG_BOUND: {
      const DynElementEvent* ev = reinterpret_cast<const DynElementEvent*>(arg);
      if (!ev) return 0;
      DrwBarRecord& r = bar(o);
      if (ev->element == BAR_EL_VALUE) {
        r.value_tag = ev->tag;
        r.value_type = static_cast<uint32_t>(ev->type);
      } else if (ev->element >= BAR_EL_X && ev->element <= BAR_EL_HEIGHT) {
        r.position_tags[ev->element - BAR_EL_X] = ev->tag;
        dyn_write_position(d, o, ev, o->parent->rect, static_cast<int>(ev->element - BAR_EL_X));
      } else {
        for (int i = 0; i < r.count; ++i)
          if (static_cast<uint32_t>(r.table[i].element) == ev->element) r.table[i].tag = ev->tag;
      }
      return 1;
    }
    case OBJ_MSG_TAG_CHANGED: {
      const DynElementEvent* ev = reinterpret_cast<const DynElementEvent*>(arg);
      if (!ev) return 0;
      const intptr_t answer = bar_changed(d, o, ev);
      if (answer == 1) dyn_show_value(d, o, ev);
      return answer;
    }
    default: return 1;
  }
}
