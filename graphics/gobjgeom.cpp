// Geometric operations on objects: rotate, reset, resize and move, with
// the redraw of what they change (see gobjwork.h).
#include <cstdlib>

#include "graphics/gobjwork.h"
#include "graphics/grlists.h"

namespace {

intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

DrwObject* top_ancestor(DrwObject* o) {
  while (o->parent) o = o->parent;
  return o;
}

// Flag 0x400 follows whether the object meets the first top-level
// object's rectangle; a composite's members follow too.
void mark_overlap(DrwDrawing* d, DrwObject* o) {
  if (!d->first) return;
  if (rect_intersects(&o->rect, &d->first->rect))
    o->flags |= GOBJ_OVERLAPS_ROOT;
  else
    o->flags &= ~GOBJ_OVERLAPS_ROOT;
  if (gobj_code(o) == OBJ_COMPOSITE)
    for (DrwObject* m = gobj_rec<DrwCompositeRecord>(o)->first; m; m = m->next) mark_overlap(d, m);
}

void grow(GrRect* r, int by) {
  r->x1 -= by;
  r->y1 -= by;
  r->x2 += by;
  r->y2 += by;
}

// What every operation does before its change: the object's flags and the
// ancestor's rectangle are kept for the redraw.
struct Before {
  uint32_t flags;
  GrRect rect;
};
Before keep(DrwObject* o) { return Before{o->flags, top_ancestor(o)->rect}; }

// After the change: the ancestor's bounds again, its mark, and the
// invalidation of the old and new rectangles (one union when they meet).
void finish(DrwDrawing* d, DrwObject* o, const Before& before) {
  DrwObject* top = top_ancestor(o);
  GrRect now = top->rect;
  gobj_send(d, top, OBJ_MSG_BOUNDS, w(&now));
  top->rect = now;
  mark_overlap(d, top);
  if (!(d->state & DRW_STATE_SHOWN) || (d->state & DRW_STATE_PAINT_ANY)) return;
  GrRect old_r = before.rect, new_r = now;
  grow(&old_r, 2);
  grow(&new_r, 2);
  if (rect_intersects(&old_r, &new_r)) {
    rect_union(&old_r, &new_r);
    gobj_invalidate_rect(d, &old_r, top->flags);
  } else {
    gobj_invalidate_rect(d, &old_r, before.flags);
    gobj_invalidate_rect(d, &new_r, top->flags);
  }
}

}  // namespace

void gobj_rotate(DrwDrawing* d, DrwObject* o, GrPoint centre, int angle) {
  if (!gobj_can_rotate(o, o)) return;
  Before b = keep(o);
  GrRotateBlock block{angle, centre.x, centre.y};
  gobj_send(d, o, OBJ_MSG_ROTATE, w(&block));
  finish(d, o, b);
}

void gobj_reset_transform(DrwDrawing* d, DrwObject* o) {
  Before b = keep(o);
  gobj_send(d, o, OBJ_MSG_RESET, 0);
  finish(d, o, b);
}

void gobj_resize(DrwDrawing* d, DrwObject* o, int32_t width, int32_t height) {
  int32_t old_w = std::abs(o->rect.x2 - o->rect.x1), old_h = std::abs(o->rect.y2 - o->rect.y1);
  if (old_w == width && old_h == height) return;
  Before b = keep(o);
  GrScaleBlock s{gr_ratio_fixed(old_w, width), gr_ratio_fixed(old_h, height), o->rect.x1, o->rect.y1};
  gobj_send(d, o, OBJ_MSG_SCALE, w(&s));
  finish(d, o, b);
}

void gobj_move(DrwDrawing* d, DrwObject* o, GrPoint top_left) {
  GrPoint delta{top_left.x - o->rect.x1, top_left.y - o->rect.y1};
  if (delta.x == 0 && delta.y == 0) return;
  Before b = keep(o);
  mark_overlap(d, o);
  gobj_send(d, o, OBJ_MSG_MOVE, w(&delta));
  finish(d, o, b);
}
