// Paint, redraw, the blink tick and palette compaction (see gobjwork.h).
#include <cstring>

#include "graphics/dsp.h"
#include "graphics/gobjrec.h"
#include "graphics/gobjwork.h"
#include "graphics/grlists.h"

namespace {

intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

// The display layer grants its lock with 0.
bool lock(DrwDrawing* d, intptr_t timeout) { return dsp_object_lock(w(d), timeout) == 0; }

// The shown flag alone is not enough: with any DRW_STATE_PAINT_ANY bit set, a blink changes the
// object's hidden flag but draws nothing.
bool shown(const DrwDrawing* d) { return (d->state & DRW_STATE_SHOWN) && !(d->state & DRW_STATE_PAINT_ANY); }

// One watched object at a tick: hidden or shown by its phase, then
// redrawn when the drawing is shown and its rectangle visible.
void blink_object(DrwDrawing* d, DrwObject* o, bool* pens_set) {
  // The slow flag wins when an object carries both; an object with neither is left as it is.
  uint32_t phase;
  if (o->flags & GOBJ_BLINK_SLOW)
    phase = DRW_BLINK_SLOW;
  else if (o->flags & GOBJ_BLINK_FAST)
    phase = DRW_BLINK_FAST;
  else
    return;
  int16_t msg;
  // The hidden flag is updated before the visibility test, so an object out of view or in a
  // drawing not shown still has the right phase when it is painted later.
  if (d->flags & phase) {
    o->flags &= ~GOBJ_HIDDEN;
    msg = OBJ_MSG_DRAW_CHILDREN;
  } else {
    o->flags |= GOBJ_HIDDEN;
    msg = OBJ_MSG_OUTLINE;
  }
  if (!shown(d) || !dsp_rect_visible(w(d), w(&o->rect))) return;
  // Such an object is not drawn directly: its rectangle is invalidated instead, and the repaint
  // brings up what shares the area.
  if (o->flags & GOBJ_OVERLAPS_ROOT) {
    dsp_invalidate_rect(w(d), w(&o->rect), 0, DRW_INVAL_BATCH);
    return;
  }
  // The outline uses the first object's line and fill attributes, set once per tick when the first
  // object needs them.
  if (msg == OBJ_MSG_OUTLINE && !*pens_set) {
    dsp_set_line(w(d), w(d->first->line), 2);
    dsp_set_fill(w(d), w(d->first->fill), 2);
    *pens_set = true;
  }
  gobj_send(d, o, msg, 0);
}

// The colour table of a compaction.
struct Palette {
  uint32_t colour[256];
  int count;
};

// Finds the colour or adds it at the end, so indexes already given out stay valid. A colour that
// no longer fits in the 256 entries becomes index 0.
uint32_t index_of(Palette* p, uint32_t colour) {
  for (int i = 0; i < p->count; ++i)
    if (p->colour[i] == colour) return static_cast<uint32_t>(i);
  if (p->count >= 256) return 0;
  p->colour[p->count] = colour;
  return static_cast<uint32_t>(p->count++);
}

// Colours are overwritten by their indexes in place. A second run over the same objects would take
// those indexes for colours.
void compact_object(Palette* p, DrwObject* o) {
  o->line[2] = index_of(p, o->line[2]);
  o->line[3] = index_of(p, o->line[3]);
  o->fill[2] = index_of(p, o->fill[2]);
  if (gobj_code(o) == OBJ_TEXT) {
    DrwTextRecord* t = gobj_rec<DrwTextRecord>(o);
    t->colour = index_of(p, t->colour);
  }
  if (gobj_code(o) == OBJ_COMPOSITE)
    for (DrwObject* m = gobj_rec<DrwCompositeRecord>(o)->first; m; m = m->next) compact_object(p, m);
}

}  // namespace

void drw_blink_tick(DrwDrawing* d) {
  // Asks with timeout 0 where the paint calls pass -1. When the lock is refused the tick is
  // dropped whole and the phases do not advance.
  if (!lock(d, 0)) return;
  if (d->watches && d->first) {
    d->flags ^= DRW_BLINK_FAST;
    // The slow phase flips just when the fast one turns on, at half its rate. Starting with both
    // off, four ticks give fast on, off, on, off and slow on, on, off, off.
    if (d->flags & DRW_BLINK_FAST) d->flags ^= DRW_BLINK_SLOW;
    bool pens_set = false;
    for (DrwWatch* e = d->watches; e; e = e->next)
      if (e->object) blink_object(d, e->object, &pens_set);
  }
  dsp_object_unlock(w(d));
}

void drw_paint_root(DrwDrawing* d, intptr_t arg) {
  // The lock is tried last, so the early returns never leave it held.
  if (!d->background || !d->first || !lock(d, -1)) return;
  gobj_send(d, d->first, OBJ_MSG_DRAW_CHILDREN, arg);
  dsp_object_unlock(w(d));
}

void drw_redraw(DrwDrawing* d, intptr_t arg) {
  if (!lock(d, -1)) return;
  if (d->first) gobj_send(d, d->first, OBJ_MSG_BACKGROUND, arg);
  gobj_send_all(d, OBJ_MSG_PREPARE, 0);
  dsp_object_unlock(w(d));
}

void drw_paint(DrwDrawing* d, intptr_t arg) {
  if (!d->background || !(d->state & (DRW_STATE_SHOWN | DRW_STATE_PAINT_ANY))) return;
  if (!lock(d, -1)) return;
  uint8_t saved[32] = {};
  dsp_paint_begin(w(d));
  // `saved` receives the clip in force before, and the second call below puts it back before the
  // paint ends.
  dsp_set_clip(w(d), arg, w(saved));
  for (DrwObject* o = d->first; o; o = o->next) {
    // Objects in their hidden blink phase are left out, so a full paint agrees with the last tick.
    if (o->flags & GOBJ_HIDDEN) continue;
    dsp_draw_rect(w(d), w(&o->rect), 0, 0);
    gobj_send(d, o, OBJ_MSG_DRAW_CHILDREN, arg);
  }
  dsp_set_clip(w(d), w(saved), 0);
  dsp_paint_end(w(d));
  dsp_object_unlock(w(d));
}

int drw_root_set_origin(DrwDrawing* d, intptr_t first, intptr_t second) {
  if (!d->first) return -1;
  int32_t v[2] = {static_cast<int32_t>(first), static_cast<int32_t>(second)};
  gobj_send(d, d->first, OBJ_MSG_ROOT_ORIGIN, w(v));
  return 0;
}

int drw_root_set_clip(DrwDrawing* d, intptr_t first, intptr_t second) {
  if (!d->first) return -1;
  // The first value is the clip rectangle's address (0 clears the clip);
  // the second travels for the display layer's redraw call.
  (void)second;
  gobj_send(d, d->first, OBJ_MSG_ROOT_CLIP, first);
  return -1;
}

void drw_compact_palette(DrwDrawing* d) {
  Palette p;
  std::memcpy(p.colour, drw_default_palette, sizeof drw_default_palette);
  p.count = DRW_DEFAULT_COLOURS;
  for (DrwObject* o = d->first; o; o = o->next) compact_object(&p, o);
  if (d->first) {
    // The size is in bytes, four per colour: a full table of 256 gives 1024. The table is local
    // and lives just until the send returns.
    ObjAttrRequest req{0, static_cast<int16_t>(4 * p.count), w(p.colour)};
    gobj_send(d, d->first, OBJ_MSG_SET_ATTR, w(&req));
  }
  d->version |= 1;
}
