// Composite and root workers, and the dispatch of the static types'
// messages to their workers (see gobjwork.h).
#include <cstring>

#include "graphics/dsp.h"
#include "graphics/gobjrec.h"
#include "graphics/gobjwork.h"
#include "graphics/grhost.h"
#include "graphics/grlists.h"

namespace {

// Carries out the messages sent to composites and to the drawing's root, and picks the worker for
// each static object type by its code. A composite keeps its members as a linked list in its
// record, and many messages simply travel down that list through to_members. Drawing goes through
// composite_draw, which sets GOBJ_DRAWN_NOW; the draw-children message clears that flag first and
// tests it afterwards to choose how to finish. The root instead answers from its own record and
// hands the drawing work to the display layer.
intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

// Composite flag bits.
enum : uint16_t { COMP_FRAMED = 0x1, COMP_CACHED = 0x4, COMP_PASS_ATTRS = 0x10, COMP_SETTABLE = 0x17 };
enum : int16_t { COMP_BLOCK = 0x501, COMP_FLAGS = 0x502 };
constexpr size_t COMP_BLOCK_SIZE = 28;

// Sends to every member without stopping at an answer. With `any` false the result is 1 even for
// an empty list or when all members answered 0, so it says only that the message was passed on;
// with `any` true an empty list gives 0.
intptr_t to_members(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg, bool any) {
  int answered = 0;
  // The next link is read after the send returns, so a member must still be valid and linked when
  // its handler ends.
  for (DrwObject* m = gobj_rec<DrwCompositeRecord>(o)->first; m; m = m->next)
    if (gobj_send(d, m, msg, arg)) answered = 1;
  return any ? answered : 1;
}

void draw_members(DrwDrawing* d, DrwObject* o, intptr_t arg) {
  // A null clip draws all members. The test uses each member's stored rectangle, which the bounds
  // message refreshes.
  const GrRect* clip = reinterpret_cast<const GrRect*>(arg);
  for (DrwObject* m = gobj_rec<DrwCompositeRecord>(o)->first; m; m = m->next)
    if (!clip || rect_intersects(&m->rect, clip)) gobj_send(d, m, OBJ_MSG_DRAW, arg);
}

void composite_draw(DrwDrawing* d, DrwObject* o, intptr_t arg) {
  DrwCompositeRecord* r = gobj_rec<DrwCompositeRecord>(o);
  const GrRect* clip = reinterpret_cast<const GrRect*>(arg);
  if (o->flags & (uint32_t{GOBJ_NOT_DRAWN} | GOBJ_HIDDEN)) return;
  if (clip && !rect_intersects(&o->rect, clip)) return;
  o->flags |= GOBJ_DRAWN_NOW;
  // The framed form wins over the cached one. A cached composite without an image handle falls
  // back to drawing its members.
  if (!(r->flags & COMP_FRAMED)) {
    if ((r->flags & COMP_CACHED) && r->image)
      dsp_composite_member(w(d), r->image, w(&o->rect));
    else
      draw_members(d, o, arg);
    return;
  }
  if (!r->first) return;
  GrRect ref{};
  // The frame is the first member's reference rectangle, not the composite's own, and only that
  // member receives the outline message.
  gobj_send(d, r->first, OBJ_MSG_REF_RECT, w(&ref));
  dsp_set_line(w(d), w(o->line), 2);
  dsp_set_fill(w(d), w(o->fill), 2);
  dsp_draw_rect(w(d), w(&ref), 0, 1);
  gobj_send(d, r->first, OBJ_MSG_OUTLINE2, 1);
}

intptr_t composite_attr(DrwDrawing* d, DrwObject* o, int16_t msg, ObjAttrRequest* req) {
  DrwCompositeRecord* r = gobj_rec<DrwCompositeRecord>(o);
  if (req->code == OBJ_ATTR_MEMBERS) {
    if (msg == OBJ_MSG_GET_ATTR) {
      req->value = w(r->first);
      req->status = r->count;
      return 1;
    }
    // The list is taken over by pointer, not copied. The walk sets every parent link and recounts,
    // so the count always matches the new list; a null value leaves the composite empty.
    r->first = reinterpret_cast<DrwObject*>(req->value);
    r->count = 0;
    for (DrwObject* m = r->first; m; m = m->next) {
      m->parent = o;
      ++r->count;
    }
    return 1;
  }
  // The block is copied whole in both directions, so the caller's buffer must hold COMP_BLOCK_SIZE
  // bytes. It is allocated at the first set; a get before that answers 0.
  if (req->code == COMP_BLOCK) {
    if (msg == OBJ_MSG_GET_ATTR) {
      if (!r->block) return 0;
      std::memcpy(reinterpret_cast<void*>(req->value), r->block, COMP_BLOCK_SIZE);
      return 1;
    }
    if (!r->block) r->block = gr_alloc_zero(COMP_BLOCK_SIZE);
    if (!r->block) return 0;
    std::memcpy(r->block, reinterpret_cast<const void*>(req->value), COMP_BLOCK_SIZE);
    return 1;
  }
  if (req->code == COMP_FLAGS) {
    // The flags are the answer itself, not written into the request, so 0 here means no flag is
    // set.
    if (msg == OBJ_MSG_GET_ATTR) return r->flags;
    // Bits outside COMP_SETTABLE keep their old state: flags 0x19 set with 0x24 keep 0x08, take
    // 0x04 and become 0x0C, while the 0x20 is dropped.
    r->flags = static_cast<uint16_t>((r->flags & ~COMP_SETTABLE) | (req->value & COMP_SETTABLE));
    return 1;
  }
  return to_members(d, o, msg, w(req), false);
}

}  // namespace

intptr_t composite_worker(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  DrwCompositeRecord* r = gobj_rec<DrwCompositeRecord>(o);
  switch (msg) {
    case OBJ_MSG_PREPARE:
      // Members and children are prepared before the image is captured below, and a previous image
      // handle is released before its field is overwritten.
      to_members(d, o, msg, arg, false);
      gobj_broadcast(d, o, msg, arg);
      if (r->flags & COMP_CACHED) {
        // The display program captures the image of the rectangle between
        // open and close.
        if (r->image) dsp_release_handle(w(d), r->image);
        r->image = dsp_composite_open(w(d), w(&o->rect), w(o));
        dsp_composite_close(r->image);
      }
      return 1;
    case OBJ_MSG_DRAW:
      composite_draw(d, o, arg);
      dsp_composite_done(w(o));
      return 1;
    case OBJ_MSG_OUTLINE:
      dsp_draw_rect(w(d), w(&o->rect), 0, 1);
      return 1;
    case OBJ_MSG_OUTLINE2:
      if (arg == 0) {
        dsp_draw_rect(w(d), w(&o->rect), 0, 2);
        return 1;
      }
      return to_members(d, o, msg, arg, false);
    case OBJ_MSG_GET_ATTR:
    case OBJ_MSG_SET_ATTR: return composite_attr(d, o, msg, reinterpret_cast<ObjAttrRequest*>(arg));
    case OBJ_MSG_BOUNDS: {
      GrRect* out = reinterpret_cast<GrRect*>(arg);
      bool first = true;
      *out = GrRect{0, 0, 0, 0};
      // Each member starts from its stored rectangle and gets the normalized result stored back.
      // The first one replaces the zero rectangle instead of being joined with it; without members
      // the answer stays all zeros.
      for (DrwObject* m = r->first; m; m = m->next) {
        GrRect mr = m->rect;
        gobj_send(d, m, OBJ_MSG_BOUNDS, w(&mr));
        rect_normalize(&mr);
        m->rect = mr;
        if (first) *out = mr;
        else rect_union(out, &mr);
        first = false;
      }
      rect_normalize(out);
      if (!gr_runtime_mode) o->flags &= ~GOBJ_BOUNDS_OLD;
      return 1;
    }
    case OBJ_MSG_SET_LINE:
    case OBJ_MSG_SET_FILL:
      std::memcpy(msg == OBJ_MSG_SET_LINE ? o->line : o->fill, reinterpret_cast<const void*>(arg), 16);
      if (r->flags & COMP_PASS_ATTRS) to_members(d, o, msg, arg, false);
      return 1;
    // Takes the first corner from the first member and the second from the last: 10,10,30,20 and
    // 50,40,90,60 give 10,10,90,60. Members between them do not count, and a single member serves
    // as both.
    case OBJ_MSG_REF_RECT: {
      GrRect* out = reinterpret_cast<GrRect*>(arg);
      if (!r->first) return 0;
      DrwObject* last = r->first;
      while (last->next) last = last->next;
      GrRect a{}, b{};
      gobj_send(d, r->first, OBJ_MSG_REF_RECT, w(&a));
      gobj_send(d, last, OBJ_MSG_REF_RECT, w(&b));
      *out = GrRect{a.x1, a.y1, b.x2, b.y2};
      return 1;
    }
    case OBJ_MSG_DRAW_CHILDREN: {
      // Cleared so that the test after the broadcast sees only a draw made during it. If the flag
      // came back and the broadcast answered non-zero, only the members are drawn; otherwise the
      // full composite_draw runs.
      o->flags &= ~GOBJ_DRAWN_NOW;
      const GrRect* clip = reinterpret_cast<const GrRect*>(arg);
      if (clip && !rect_intersects(&o->rect, clip)) return 1;
      if (gobj_broadcast(d, o, OBJ_MSG_DRAW, arg) && (o->flags & GOBJ_DRAWN_NOW))
        draw_members(d, o, arg);
      else
        composite_draw(d, o, arg);
      dsp_composite_done(w(o));
      return 1;
    }
    case OBJ_MSG_CLONE: return gobj_record_message(d, o, msg, arg);
    case OBJ_MSG_REVERSE:
    case OBJ_MSG_FROM_RECT:
    case OBJ_MSG_EDIT_GET:
    case OBJ_MSG_EDIT_DRAW:
    case OBJ_MSG_EDIT_SET:
    case OBJ_MSG_EDIT_START:
    case OBJ_MSG_EDIT_COUNT: return 0;
    case OBJ_MSG_APPLY:
      o->flags &= ~GOBJ_BOUNDS_OLD;
      return to_members(d, o, msg, arg, false);
    case OBJ_MSG_CAPABILITY:
      // One negative answer decides for the whole composite and ends the walk; an empty composite
      // answers 1.
      for (DrwObject* m = r->first; m; m = m->next)
        if (gobj_send(d, m, msg, arg) < 0) return -1;
      return 1;
    case 1028:
    case 1029: return to_members(d, o, msg, arg, true);
    default: return to_members(d, o, msg, arg, false);
  }
}

intptr_t root_worker(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  DrwRootRecord* r = gobj_rec<DrwRootRecord>(o);
  switch (msg) {
    case OBJ_MSG_PREPARE:
      // The default palette is installed only when none is set, and a failure returns before the
      // display is touched. Palette and clearing come before the children's prepare.
      if (!r->palette && gobj_set_palette(o, drw_default_palette, DRW_DEFAULT_COLOURS) != 0) return 0;
      dsp_root_palette(w(d), w(r->palette), r->palette_count);
      dsp_root_clear(w(d));
      gobj_broadcast(d, o, msg, arg);
      return 1;
    case OBJ_MSG_GET_ATTR: {
      ObjAttrRequest* req = reinterpret_cast<ObjAttrRequest*>(arg);
      if (req->code == 0) {
        req->value = w(r->palette);
        // The size is in bytes, four per colour, matching what the set message divides by: 16
        // colours are reported as 64.
        req->status = static_cast<int16_t>(r->palette_count * 4);
        return 1;
      }
      if (req->code == 1) {
        std::memcpy(reinterpret_cast<void*>(req->value), &r->clip, 8);
        return 1;
      }
      return 0;
    }
    case OBJ_MSG_SET_ATTR: {
      ObjAttrRequest* req = reinterpret_cast<ObjAttrRequest*>(arg);
      if (req->code != 0) return 0;
      // A zero or negative size becomes 0 colours, and a partial last entry is dropped: 66 bytes
      // give 16 colours.
      int n = req->status > 0 ? req->status / 4 : 0;
      if (gobj_set_palette(o, reinterpret_cast<const uint32_t*>(req->value), n) != 0) return 0;
      dsp_root_palette(w(d), w(r->palette), r->palette_count);
      return 1;
    }
    case OBJ_MSG_BOUNDS:
      dsp_composite_bounds(w(d), arg);
      return 1;
    case OBJ_MSG_SET_LINE:
    case OBJ_MSG_SET_FILL:
      std::memcpy(msg == OBJ_MSG_SET_LINE ? o->line : o->fill, reinterpret_cast<const void*>(arg), 16);
      return 1;
    case OBJ_MSG_CLONE: return gobj_record_message(d, o, msg, arg);
    case OBJ_MSG_CAPABILITY: return -1;
    case OBJ_MSG_BACKGROUND:
      dsp_object_begin(w(d));
      dsp_root_update(w(d), arg);
      dsp_object_refresh(w(d), w(o));
      return 1;
    case OBJ_MSG_ROOT_CLIP:
      // A null argument only clears the flag; the stored rectangle keeps its last value, and
      // attribute code 1 still returns it.
      if (arg) {
        r->clip = *reinterpret_cast<const GrRect*>(arg);
        r->flags |= ROOT_CLIP_SET;
      } else {
        r->flags &= static_cast<uint16_t>(~ROOT_CLIP_SET);
      }
      dsp_object_begin(w(d));
      dsp_root_update(w(d), arg);
      dsp_object_refresh(w(d), w(o));
      return 1;
    case OBJ_MSG_ROOT_ORIGIN: {
      const int32_t* v = reinterpret_cast<const int32_t*>(arg);
      r->origin[0] = v[0];
      r->origin[1] = v[1];
      dsp_root_update(w(d), arg);
      return 1;
    }
    case OBJ_MSG_ROOT_EXTENSION:
      // The display layer is told of the change only after the extension was stored; a failure
      // answers 0 without notifying it.
      if (gobj_set_root_extension(o, reinterpret_cast<const uint8_t*>(arg)) != 0) return 0;
      dsp_object_changed(w(d), w(o));
      return 1;
    case OBJ_MSG_ROOT_EXTENSION_GET: return w(r->extension);
    default:
      // Every other message is the display program's drawing operation.
      dsp_object_message(w(d), w(o), msg, arg);
      // The answer is 0 even though the message was handed on, so a caller cannot read it as a
      // refusal.
      return 0;
  }
}

intptr_t gobj_worker_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  switch (gobj_code(o)) {
    case OBJ_BOX:
    case OBJ_ELLIPSE:
    case OBJ_POLYGON:
    case OBJ_LINE:
    case OBJ_PARABOLA: return shape_worker(d, o, msg, arg);
    case OBJ_COMPOSITE: return composite_worker(d, o, msg, arg);
    case OBJ_ROOT: return root_worker(d, o, msg, arg);
    case OBJ_TEXT: return text_handler(d, o, msg, arg);
    default: return 0;
  }
}

// Initialising, releasing, reading and writing go to the type's own handler, with 0 when it has
// none; everything else goes to the workers.
intptr_t gobj_worker_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  switch (msg) {
    case OBJ_MSG_INIT:
    case OBJ_MSG_RELEASE:
    case OBJ_MSG_READ:
    case OBJ_MSG_WRITE: return o->type && o->type->handler ? o->type->handler(d, o, msg, arg) : 0;
    default: return gobj_worker_message(d, o, msg, arg);
  }
}
