// Shape worker: BOX, ELLIPSE, POLYGON, LINE and PARABOLA (see gobjwork.h).
//
// Every message starts from a copy of the record's points, transformed by
// the display layer while a transformation is pending; drawing, outlines,
// bounds and edit points work on the copy, the attribute and geometry
// messages on the record.
#include <cmath>
#include <cstring>
#include <vector>

#include "graphics/dsp.h"
#include "graphics/gobjrec.h"
#include "graphics/gobjwork.h"
#include "graphics/grhost.h"

namespace {

// The display layer takes its objects, points and rectangles as integers; this is the one
// conversion used for them here.
intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

// Attribute codes of the shapes.
enum : int16_t {
  // The codes do not follow the corner order of the record: 0x100 is P2 and 0x102 is P0.
  // point_attr therefore maps them one by one.
  BOX_P2 = 0x100, BOX_P3 = 0x101, BOX_P0 = 0x102, BOX_P1 = 0x103, BOX_STYLE = 0x104,
  POLY_POINTS = 0x300, POLY_STYLE = 0x301, POLY_COUNT = 0x302,
  LINE_FROM = 0x1100, LINE_TO = 0x1101,
  // These three must stay consecutive and in record order, because point_attr uses code -
  // PARA_FIRST as the index into the record's points.
  PARA_FIRST = 0x1200, PARA_CONTROL = 0x1201, PARA_SECOND = 0x1202
};
// Style bit of a polygon whose points form a chain of cubic segments: points 0, 3, 6 and so on lie
// on the curve, the two between them are control points.
constexpr uint16_t POLY_CURVE = 0x2;
// Bound for the list of edit points; edit_start stops one short of it, so a list grows to 8191
// points at most, which is also the largest count a read accepts.
constexpr int POLY_EDIT_MAX = 8192;

// The record's own points (for an ELLIPSE: the centre and the radii).
struct Points {
  // Points into the record itself, so a write through it changes the object, and it goes stale
  // once the polygon's points are replaced.
  GrPoint* p;
  int n;
};
// Relies on the record layout: `from` and `to` of a LINE are read as an array of two, and the rx,
// ry that follow an ELLIPSE's centre are read as a second point. Fields put between them would
// break this.
Points record_points(DrwObject* o) {
  switch (gobj_code(o)) {
    case OBJ_BOX: return {gobj_rec<DrwBoxRecord>(o)->corner, 4};
    case OBJ_LINE: return {&gobj_rec<DrwLineRecord>(o)->from, 2};
    case OBJ_PARABOLA: return {gobj_rec<DrwParabolaRecord>(o)->point, 3};
    case OBJ_POLYGON: {
      DrwPolyRecord* r = gobj_rec<DrwPolyRecord>(o);
      // A polygon without a buffer counts as empty whatever its count says, so the loops over the
      // result never touch a null pointer.
      return {r->points, r->points ? r->count : 0};
    }
    case OBJ_ELLIPSE: return {&gobj_rec<DrwEllipseRecord>(o)->centre, 2};
    default: return {nullptr, 0};
  }
}

// Gives the points as they appear now, with the pending transformation applied to the copy. The
// record keeps its old coordinates and the transformation stays pending, so this can run for each
// message without adding up.
std::vector<GrPoint> copy_points(DrwObject* o) {
  Points r = record_points(o);
  std::vector<GrPoint> c(r.p, r.p + r.n);
  if (o->transform && r.n > 0) dsp_shape_points(w(o), w(c.data()), r.n);
  return c;
}

// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3. para_mid rounds differently, so the
// two are not interchangeable.
int32_t round_coord(double v) { return static_cast<int32_t>(std::lround(v)); }

// Message 19's work: the pending transformation applied to the record and
// dropped.
void apply_transform(DrwObject* o) {
  if (!o->transform) return;
  Points r = record_points(o);
  int n = gobj_code(o) == OBJ_ELLIPSE ? 1 : r.n;  // radii are not positions
  for (int i = 0; i < n; ++i) {
    double x, y;
    // Both results land in x and y before the point is overwritten, since each new coordinate may
    // depend on both old ones.
    gobj_transform_point(o, r.p[i].x, r.p[i].y, &x, &y);
    r.p[i] = GrPoint{round_coord(x), round_coord(y)};
  }
  // The record now holds the final positions. If the transformation stayed, copy_points would
  // apply it a second time.
  gobj_free_transform(o);
}

void bounds_of(const GrPoint* p, int n, GrRect* r) {
  // No points give the zero rectangle, because there is no first point to start from.
  if (n <= 0) {
    *r = GrRect{0, 0, 0, 0};
    return;
  }
  *r = GrRect{p[0].x, p[0].y, p[0].x, p[0].y};
  for (int i = 1; i < n; ++i) {
    r->x1 = gr_min(r->x1, p[i].x);
    r->y1 = gr_min(r->y1, p[i].y);
    r->x2 = gr_max(r->x2, p[i].x);
    r->y2 = gr_max(r->y2, p[i].y);
  }
}

// Widens a rectangle that must already hold a valid extent; curve_bounds starts it with the first
// point of the curve.
void add_point(GrRect* r, double x, double y) {
  int32_t ix = round_coord(x), iy = round_coord(y);
  r->x1 = gr_min(r->x1, ix);
  r->y1 = gr_min(r->y1, iy);
  r->x2 = gr_max(r->x2, ix);
  r->y2 = gr_max(r->y2, iy);
}

// One cubic segment halved `depth` more times; the ends of every piece
// join the bounds.
void bezier_bounds(const double* x, const double* y, int depth, GrRect* r) {
  // The end of the recursion adds just the ends of the piece, which lie on the curve. Its inner
  // control points may lie outside the curve and would make the bounds too large.
  if (depth == 0) {
    add_point(r, x[0], y[0]);
    add_point(r, x[3], y[3]);
    return;
  }
  // Seven points describe both halves, because the point at index 3 ends the first half and starts
  // the second.
  double ax[7], ay[7];
  // Halving by repeated midpoints (de Casteljau). The values 0, 0, 8, 8 give a = 0, b = 4, c = 8,
  // then ab = 2, bc = 6 and m = 4, so the result is 0, 0, 2, 4, 6, 8, 8.
  auto split = [](const double* v, double* o) {
    double a = (v[0] + v[1]) / 2, b = (v[1] + v[2]) / 2, c = (v[2] + v[3]) / 2;
    double ab = (a + b) / 2, bc = (b + c) / 2, m = (ab + bc) / 2;
    o[0] = v[0], o[1] = a, o[2] = ab, o[3] = m, o[4] = bc, o[5] = c, o[6] = v[3];
  };
  split(x, ax);
  split(y, ay);
  bezier_bounds(ax, ay, depth - 1, r);
  bezier_bounds(ax + 3, ay + 3, depth - 1, r);
}

// The extent of a chain of cubic segments, taken from points on the curve rather than from its
// control points.
void curve_bounds(const std::vector<GrPoint>& p, GrRect* r) {
  int n = static_cast<int>(p.size());
  // Starts with the first point alone; taking all of them would bring the control points into the
  // bounds.
  bounds_of(p.data(), n > 0 ? 1 : 0, r);
  int i = 0;
  // Steps by three because neighbouring segments share an end point. Seven points make the
  // segments 0 to 3 and 3 to 6.
  for (; i + 3 < n; i += 3) {
    double x[4], y[4];
    for (int k = 0; k < 4; ++k) x[k] = p[i + k].x, y[k] = p[i + k].y;
    // Depth 3 cuts the segment into eight pieces, so nine points of the curve are measured.
    bezier_bounds(x, y, 3, r);
  }
  // Points left over after the last full segment count as plain points. With six points, one
  // segment is measured and points 3, 4 and 5 are added here; with seven, the last point is merely
  // added again.
  for (; i < n; ++i) add_point(r, p[i].x, p[i].y);
}

// Half towards positive infinity.
int32_t para_mid(int32_t a, int32_t b) {
  // The sum is formed in 64 bits so that two large coordinates cannot overflow. For 1 and 2 it is
  // 98304 + 65535 = 163839, which shifts down to 2; for -1 and -2 it is -98304 + 65535 = -32769,
  // which gives -1.
  int64_t v = (static_cast<int64_t>(a) + b) * 65536 / 2 + 65535;
  return static_cast<int32_t>(v >> 16);
}

// Finds the place of a point attribute in the record, so that get_attr and set_attr share one
// mapping. Null means the code is no point of this type, and the callers go on to the other
// attributes.
GrPoint* point_attr(DrwObject* o, int16_t code) {
  switch (gobj_code(o)) {
    case OBJ_BOX: {
      DrwBoxRecord* r = gobj_rec<DrwBoxRecord>(o);
      if (code == BOX_P0) return &r->corner[0];
      if (code == BOX_P1) return &r->corner[1];
      if (code == BOX_P2) return &r->corner[2];
      if (code == BOX_P3) return &r->corner[3];
      return nullptr;
    }
    case OBJ_LINE: {
      DrwLineRecord* r = gobj_rec<DrwLineRecord>(o);
      return code == LINE_FROM ? &r->from : code == LINE_TO ? &r->to : nullptr;
    }
    case OBJ_PARABOLA:
      if (code >= PARA_FIRST && code <= PARA_SECOND) return &gobj_rec<DrwParabolaRecord>(o)->point[code - PARA_FIRST];
      return nullptr;
    default: return nullptr;
  }
}

// Answers from the record as stored: a pending transformation does not show in the points returned
// here, while set_attr applies it before it writes.
intptr_t get_attr(DrwObject* o, ObjAttrRequest* req) {
  if (GrPoint* p = point_attr(o, req->code)) {
    std::memcpy(reinterpret_cast<void*>(req->value), p, sizeof *p);
    return 1;
  }
  if (gobj_code(o) == OBJ_BOX && req->code == BOX_STYLE) {
    *reinterpret_cast<int32_t*>(req->value) = gobj_rec<DrwBoxRecord>(o)->style;
    return 1;
  }
  if (gobj_code(o) == OBJ_POLYGON) {
    DrwPolyRecord* r = gobj_rec<DrwPolyRecord>(o);
    if (req->code == POLY_POINTS) {
      // On entry `status` is the room in the caller's buffer in bytes, on return the number of
      // bytes copied.
      int bytes = r->count * 8;
      // A short buffer receives whole points only: room for 20 bytes gives 20 / 8 * 8 = 16, that
      // is two points. A negative size copies nothing.
      if (req->status < bytes) bytes = req->status < 0 ? 0 : req->status / 8 * 8;
      if (bytes > 0) std::memcpy(reinterpret_cast<void*>(req->value), r->points, bytes);
      req->status = static_cast<int16_t>(bytes);
      return 1;
    }
    // Style and count come back as the result itself, not through `value`, so a 0 here may be a
    // real value as well as an unknown attribute.
    if (req->code == POLY_STYLE) return r->style & 7;
    if (req->code == POLY_COUNT) return r->count;
  }
  return 0;
}

intptr_t set_attr(DrwObject* o, ObjAttrRequest* req) {
  // Has to come before the write. The new value would otherwise be moved by the transformation
  // that was still pending for the old points.
  apply_transform(o);
  if (GrPoint* p = point_attr(o, req->code)) {
    std::memcpy(p, reinterpret_cast<const void*>(req->value), sizeof *p);
    return 1;
  }
  if (gobj_code(o) == OBJ_BOX && req->code == BOX_STYLE) {
    gobj_rec<DrwBoxRecord>(o)->style = static_cast<int32_t>(req->value);
    return 1;
  }
  if (gobj_code(o) == OBJ_POLYGON) {
    DrwPolyRecord* r = gobj_rec<DrwPolyRecord>(o);
    if (req->code == POLY_POINTS) {
      // `status` is the size in bytes, so 24 means three points and an incomplete last point is
      // dropped.
      int n = req->status < 0 ? 0 : req->status / 8;
      // The setter answers 0 for success, the message nonzero, hence the comparison.
      return gobj_set_polygon_points(o, reinterpret_cast<const GrPoint*>(req->value), n) == 0;
    }
    if (req->code == POLY_STYLE) {
      // Replaces the low three bits, the ones get_attr reports, and keeps the rest of the style
      // word.
      r->style = static_cast<uint16_t>((r->style & ~7u) | (req->value & 7));
      return 1;
    }
  }
  return 0;
}

// Drawing of the copy in a mode.
void draw_copy(DrwDrawing* d, DrwObject* o, const std::vector<GrPoint>& c, int mode) {
  // The figure refers to the copy's points without owning them, so it is good for the drawing
  // calls below and no longer.
  GrFigure fig{c.data(), static_cast<int32_t>(c.size()), 0, mode};
  switch (gobj_code(o)) {
    case OBJ_BOX:
      fig.style = gobj_rec<DrwBoxRecord>(o)->style;
      dsp_box_draw(w(d), w(&fig), w(&o->rect), mode);
      break;
    case OBJ_POLYGON:
      // A polygon may have no points at all; the other types have a fixed number.
      if (c.empty()) return;
      fig.style = gobj_rec<DrwPolyRecord>(o)->style;
      dsp_polygon_draw(w(d), w(&fig), mode);
      break;
    case OBJ_LINE:
      dsp_polyline(w(d), w(c.data()), 2);
      break;
    case OBJ_PARABOLA:
      dsp_parabola_draw(w(d), w(&fig), mode);
      break;
    case OBJ_ELLIPSE: {
      // The ellipse family: the display layer prepares the figure of the
      // object, then draws a whole ellipse, or an arc (its end points from
      // the record) and the figure it closes; then ends the figure.
      const DrwEllipseRecord* e = gobj_rec<DrwEllipseRecord>(o);
      // The arc style has a meaning just for an arc; a whole ellipse is drawn with style 0.
      fig.style = e->arc ? e->arc_style : 0;
      dsp_figure_prepare(w(o));
      if (e->arc) {
        dsp_arc_draw(w(d), w(e), w(&fig));
        dsp_figure_draw(w(d), w(&fig), mode);
      } else {
        dsp_ellipse_draw(w(d), w(e), w(&fig), mode);
      }
      // Closes what dsp_figure_prepare began, on both the arc and the whole-ellipse path. A return
      // added between them would leave the figure open.
      dsp_figure_end();
      break;
    }
    default: break;
  }
}

// Bit 0 asks for the outline and bit 1 for the filling, each when the first entry of its
// attributes is not 0; an object with both is drawn in mode 3.
int draw_mode(const DrwObject* o) { return (o->line[0] ? 1 : 0) | (o->fill[0] ? 2 : 0); }

void draw(DrwDrawing* d, DrwObject* o, const std::vector<GrPoint>& c) {
  if (o->flags & GOBJ_NOT_DRAWN) return;
  if (gobj_code(o) == OBJ_POLYGON && c.empty()) return;
  // Line and fill have to be set before the figure is drawn. The outline messages call draw_copy
  // directly and so draw with whatever the display has set.
  dsp_set_line(w(d), w(o->line), 2);
  dsp_set_fill(w(d), w(o->fill), 2);
  draw_copy(d, o, c, draw_mode(o));
}

// ---- ELLIPSE.

GrPoint angle_point(const DrwEllipseRecord* e, int32_t angle) {
  // The 16.16 angle is cut to tenths of a degree: 45.25 degrees is 2965504, which gives 452 and so
  // 45.2 degrees. The product is formed in 64 bits to leave room for the factor 10.
  double tenths = static_cast<double>(static_cast<int64_t>(angle) * 10 / 65536);
  double rad = tenths * 3.141592653589793 / 1800;
  // The offsets are rounded before the centre is added, so moving the ellipse by whole units moves
  // this point by exactly the same amount. The rotation of the ellipse is not taken into account.
  return GrPoint{e->centre.x + round_coord(e->rx * std::cos(rad)), e->centre.y + round_coord(e->ry * std::sin(rad))};
}

bool quarter_turned(const DrwEllipseRecord* e) {
  return static_cast<int>(std::cos(e->rotation * 3.141592653589793 / 180)) == 0;
}

// Brings a 16.16 angle into 0 up to, but not including, 360 degrees. The remainder keeps the sign
// of its operand, so -90 degrees stays negative after it and becomes 270 by adding a full turn.
int32_t wrap_angle(int64_t a) {
  const int64_t full = 360ll * 65536;
  a %= full;
  if (a < 0) a += full;
  return static_cast<int32_t>(a);
}

// The scalar fields of attributes 0x201 to 0x207 (the arc flag an i16).
int32_t* ellipse_word(DrwEllipseRecord* e, int16_t code) {
  switch (code) {
    case 0x201: return &e->rx;
    case 0x202: return &e->ry;
    case 0x203: return &e->start;
    case 0x204: return &e->end;
    // 0x205 is left out on purpose of the type: the arc flag has 16 bits and cannot be reached
    // through an int32_t pointer, so ellipse_attr deals with it before calling here.
    case 0x206: return &e->arc_style;
    case 0x207: return &e->rotation;
    default: return nullptr;
  }
}

intptr_t ellipse_attr(DrwObject* o, int16_t msg, ObjAttrRequest* req) {
  DrwEllipseRecord* e = gobj_rec<DrwEllipseRecord>(o);
  // As in set_attr, the old transformation must not act on a centre that is set afterwards.
  if (msg == OBJ_MSG_SET_ATTR) apply_transform(o);
  bool get = msg == OBJ_MSG_GET_ATTR;
  if (req->code == 0x200) {
    if (get)
      std::memcpy(reinterpret_cast<void*>(req->value), &e->centre, sizeof e->centre);
    else
      std::memcpy(&e->centre, reinterpret_cast<const void*>(req->value), sizeof e->centre);
    return 1;
  }
  if (req->code == 0x205) {
    if (!get) e->arc = static_cast<int16_t>(req->value);
    // `value` may be 0 for the scalar attributes; the caller then takes the value from the result
    // alone.
    if (get && req->value) *reinterpret_cast<int32_t*>(req->value) = e->arc;
    return get ? e->arc : 1;
  }
  int32_t* f = ellipse_word(e, req->code);
  if (!f) return 0;
  if (!get) {
    *f = static_cast<int32_t>(req->value);
    // Keeps the rotation in 0 to 359 for negative input too: -90 % 360 is -90, adding 360 gives
    // 270, and the last remainder leaves it there.
    if (req->code == 0x207) *f = (*f % 360 + 360) % 360;
    return 1;
  }
  if (req->value) *reinterpret_cast<int32_t*>(req->value) = *f;
  // The result is the value itself, so a field that holds 0 answers just like an unknown code.
  return *f;
}

// Deals with the messages where an ellipse differs from the point shapes. `handled` is needed
// because 0 is also a valid answer; when it comes back false, shape_worker goes on with its common
// handling.
intptr_t ellipse_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg, bool* handled) {
  DrwEllipseRecord* e = gobj_rec<DrwEllipseRecord>(o);
  *handled = true;
  switch (msg) {
    case OBJ_MSG_GET_ATTR:
    case OBJ_MSG_SET_ATTR: return ellipse_attr(o, msg, reinterpret_cast<ObjAttrRequest*>(arg));
    case OBJ_MSG_BOUNDS: {
      // The display layer fills in the extent; a layer that measures
      // nothing leaves the rectangle as it stands.
      GrRect r = o->rect;
      dsp_ellipse_fill(w(d), w(o), w(&r));
      *reinterpret_cast<GrRect*>(arg) = r;
      // In run mode the mark stays set, so the bounds are still treated as out of date after this
      // answer.
      if (!gr_runtime_mode) o->flags &= ~GOBJ_BOUNDS_OLD;
      return 1;
    }
    case OBJ_MSG_REF_RECT: {
      GrRect* r = reinterpret_cast<GrRect*>(arg);
      // A whole ellipse has no ends, so both reference points are the one at angle 0, to the right
      // of the centre.
      GrPoint a = e->arc ? angle_point(e, e->start) : GrPoint{e->centre.x + e->rx, e->centre.y};
      GrPoint b = e->arc ? angle_point(e, e->end) : a;
      *r = GrRect{a.x, a.y, b.x, b.y};
      return 1;
    }
    case OBJ_MSG_ROTATE:
      // In run mode rotating, moving and scaling leave the record alone: the break reports the
      // message as not handled, and shape_worker adds the change to the transformation instead.
      if (gr_runtime_mode) break;
      {
        const GrRotateBlock* b = reinterpret_cast<const GrRotateBlock*>(arg);
        // Whole degrees, kept in 0 to 359: 350 turned by 20 gives 10, and 10 turned by -30 gives
        // 340.
        e->rotation = ((e->rotation + b->angle) % 360 + 360) % 360;
        GrPoint c{b->x, b->y};
        dsp_ellipse_rotate(w(d), w(&e->centre), w(&c), b->angle);
      }
      return 1;
    case OBJ_MSG_MOVE:
      if (gr_runtime_mode) break;
      e->centre.x += reinterpret_cast<const GrPoint*>(arg)->x;
      e->centre.y += reinterpret_cast<const GrPoint*>(arg)->y;
      return 1;
    case OBJ_MSG_SCALE:
      if (gr_runtime_mode) break;
      {
        const GrScaleBlock* s = reinterpret_cast<const GrScaleBlock*>(arg);
        e->centre.x = gr_scale_coord(e->centre.x, s->x, s->fx);
        e->centre.y = gr_scale_coord(e->centre.y, s->y, s->fy);
        bool turned = quarter_turned(e);
        // Radii are lengths, so they scale about 0 and not about the fixed point of the block. The
        // lower limit of 1 keeps the ellipse from vanishing, and the factors change places when
        // the axes count as turned.
        e->rx = gr_max(1, gr_scale_coord(e->rx, 0, turned ? s->fy : s->fx));
        e->ry = gr_max(1, gr_scale_coord(e->ry, 0, turned ? s->fx : s->fy));
      }
      return 1;
    case OBJ_MSG_RESET:
      // The transformation goes into the centre first; then the rotation returns to its stored
      // reset value.
      apply_transform(o);
      e->rotation = e->reset_rotation;
      return 1;
    case OBJ_MSG_REVERSE: {
      int32_t t = e->start;
      e->start = e->end;
      e->end = t;
      return 1;
    }
    case OBJ_MSG_FROM_RECT: {
      const GrEditBlock* b = reinterpret_cast<const GrEditBlock*>(arg);
      if (b->points.count < 2) return 0;
      const GrPoint* p = static_cast<const GrPoint*>(b->points.items);
      // The two points are opposite corners of the enclosing rectangle: (10, 20) and (50, 100)
      // give the centre (30, 60) with the radii 20 and 40. A flat rectangle still gets a radius of
      // 1.
      e->centre = GrPoint{(p[0].x + p[1].x) / 2, (p[0].y + p[1].y) / 2};
      e->rx = gr_max(1, std::abs(p[1].x - p[0].x) / 2);
      e->ry = gr_max(1, std::abs(p[1].y - p[0].y) / 2);
      e->start = b->angles[0];
      e->end = b->angles[1];
      // The rectangle is parallel to the axes, so an earlier rotation no longer applies. The arc
      // flag is left as it was.
      e->rotation = 0;
      return 1;
    }
    case OBJ_MSG_EDIT_GET: {
      GrEditBlock* b = reinterpret_cast<GrEditBlock*>(arg);
      // Two corners of the enclosing rectangle, and for an arc its start and end points as well;
      // OBJ_MSG_EDIT_COUNT must give the same numbers.
      int n = e->arc ? 4 : 2;
      // Emptied first, so that the block holds no old points when the reservation fails.
      b->points.count = 0;
      if (gr_vec8_reserve(&b->points, n)) return 0;
      bool turned = quarter_turned(e);
      int32_t rx = turned ? e->ry : e->rx, ry = turned ? e->rx : e->ry;
      GrPoint* p = static_cast<GrPoint*>(b->points.items);
      p[0] = GrPoint{e->centre.x - rx, e->centre.y - ry};
      p[1] = GrPoint{e->centre.x + rx, e->centre.y + ry};
      if (e->arc) p[2] = angle_point(e, e->start), p[3] = angle_point(e, e->end);
      b->points.count = static_cast<int16_t>(n);
      b->angles[0] = e->start;
      b->angles[1] = e->end;
      return n;
    }
    case OBJ_MSG_EDIT_SET: {
      GrEditBlock* b = reinterpret_cast<GrEditBlock*>(arg);
      if (b->index > 3 || b->index < 0) return 0;
      if (b->index >= 2) {
        // Dragging an end of the arc sets an angle, measured from the centre to the new point.
        // Just the edit block changes here; the record takes over the angles with
        // OBJ_MSG_FROM_RECT.
        int32_t a = gr_angle_fixed(b->point.x - e->centre.x, b->point.y - e->centre.y);
        // Index 2 is the start and index 3 the end, matching the order of OBJ_MSG_EDIT_GET.
        b->angles[b->index - 2] = wrap_angle(a);
        b->angles[0] = wrap_angle(b->angles[0]);
        b->angles[1] = wrap_angle(b->angles[1]);
      }
      // A point beyond the filled part of the list is not stored, though its angle has been taken
      // over above.
      if (b->index < b->points.count) static_cast<GrPoint*>(b->points.items)[b->index] = b->point;
      return 1;
    }
    case OBJ_MSG_EDIT_COUNT: return e->arc ? 4 : 2;
    case OBJ_MSG_APPLY:
      o->flags &= ~GOBJ_BOUNDS_OLD;
      return 1;
    default: break;
  }
  *handled = false;
  return 0;
}

// ---- Edit points of the others.

intptr_t edit_get(DrwObject* o, const std::vector<GrPoint>& c, GrEditBlock* b) {
  int code = gobj_code(o);
  std::vector<GrPoint> pts;
  if (code == OBJ_BOX) {
    pts = {c[0], c[2]};
  } else if (code == OBJ_PARABOLA) {
    // The third edit point lies on the curve, halfway between the control point and the middle of
    // the chord. Ends (0, 0) and (8, 0) with control point (4, 8) give the chord middle (4, 0) and
    // the edit point (4, 4).
    int32_t mx = para_mid(c[0].x, c[2].x), my = para_mid(c[0].y, c[2].y);
    pts = {c[0], c[2], GrPoint{para_mid(mx, c[1].x), para_mid(my, c[1].y)}};
  } else if (code == OBJ_POLYGON && (gobj_rec<DrwPolyRecord>(o)->style & POLY_CURVE)) {
    // Offers just the points on the curve: seven record points give the three at 0, 3 and 6. The
    // control points are not passed on, and from_edit makes new ones.
    for (size_t i = 0; i < c.size(); i += 3) pts.push_back(c[i]);
  } else {
    pts = c;
  }
  // A polygon with fewer than two points offers nothing to edit and leaves the block untouched.
  if (code == OBJ_POLYGON && pts.size() < 2) return 0;
  b->points.count = 0;
  if (gr_vec8_reserve(&b->points, static_cast<int>(pts.size()))) return 0;
  std::memcpy(b->points.items, pts.data(), pts.size() * sizeof(GrPoint));
  b->points.count = static_cast<int16_t>(pts.size());
  return b->points.count;
}

// Control points of a curve through `n` points: each segment's inner
// points at a third and two thirds of its chord.
std::vector<GrPoint> curve_controls(const GrPoint* p, int n) {
  // The result holds 3n - 2 points for n > 0, the layout curve_bounds expects: three points become
  // seven. No points give an empty list.
  std::vector<GrPoint> out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      GrPoint a = p[i - 1], b = p[i];
      out.push_back(GrPoint{a.x + (b.x - a.x) / 3, a.y + (b.y - a.y) / 3});
      // Multiplies before dividing to lose less to the integer division: a chord from 0 to 10 gets
      // its inner points at 3 and 6.
      out.push_back(GrPoint{a.x + (b.x - a.x) * 2 / 3, a.y + (b.y - a.y) * 2 / 3});
    }
    out.push_back(p[i]);
  }
  return out;
}

// `arg` has two meanings: a plain rectangle for a BOX, an edit block for the other types. The
// caller has to pass the one that fits the type.
intptr_t from_edit(DrwObject* o, intptr_t arg) {
  int code = gobj_code(o);
  if (code == OBJ_BOX) {
    GrRect r = *reinterpret_cast<const GrRect*>(arg);
    // Puts the corners in order whichever way the rectangle was dragged, so that P0 receives the
    // smaller coordinates and P1 the larger.
    rect_normalize(&r);
    DrwBoxRecord* b = gobj_rec<DrwBoxRecord>(o);
    b->corner[0] = GrPoint{r.x1, r.y1};
    b->corner[1] = GrPoint{r.x2, r.y2};
    b->corner[2] = GrPoint{r.x2, r.y1};
    b->corner[3] = GrPoint{r.x1, r.y2};
    // Runs after the corners are written, so a pending transformation acts on the new box and is
    // then gone.
    apply_transform(o);
    return 1;
  }
  const GrEditBlock* b = reinterpret_cast<const GrEditBlock*>(arg);
  const GrPoint* p = static_cast<const GrPoint*>(b->points.items);
  int n = b->points.count;
  if (code == OBJ_LINE) {
    if (n < 2) return 0;
    gobj_rec<DrwLineRecord>(o)->from = p[0];
    gobj_rec<DrwLineRecord>(o)->to = p[1];
  } else if (code == OBJ_PARABOLA) {
    if (n < 3) return 0;
    DrwParabolaRecord* r = gobj_rec<DrwParabolaRecord>(o);
    // The edit list has both ends first and the curve point last, while the record keeps the
    // control point between the ends.
    r->point[0] = p[0];
    r->point[2] = p[1];
    int32_t mx = para_mid(p[0].x, p[1].x), my = para_mid(p[0].y, p[1].y);
    // The reverse of edit_get: with the chord middle (4, 0) and the curve point (4, 4) the control
    // point is (8 - 4, 8 - 0) = (4, 8). Because para_mid rounds, an odd coordinate may come back
    // one unit larger.
    r->point[1] = GrPoint{2 * p[2].x - mx, 2 * p[2].y - my};
  } else if (code == OBJ_POLYGON) {
    if (gobj_rec<DrwPolyRecord>(o)->style & POLY_CURVE) {
      std::vector<GrPoint> c = curve_controls(p, n);
      // The chain is nearly three times as long as the edit list, so the setter may refuse its
      // count although the list itself was accepted; the message then answers 0.
      return gobj_set_polygon_points(o, c.data(), static_cast<int>(c.size())) == 0;
    }
    return gobj_set_polygon_points(o, p, n) == 0;
  }
  return 1;
}

intptr_t edit_start(DrwObject* o, GrEditBlock* b) {
  if (gobj_code(o) == OBJ_POLYGON) {
    // Tested before adding, so the count stops at 8191. A full list or a failed reservation leaves
    // it as it was.
    if (b->points.count >= POLY_EDIT_MAX - 1 || gr_vec8_reserve(&b->points, 1)) return 0;
    static_cast<GrPoint*>(b->points.items)[b->points.count++] = b->point;
    return 1;
  }
  // Two points or more mean that the shape has already been started.
  if (b->points.count > 1) return 0;
  if (gr_vec8_reserve(&b->points, 2)) return 0;
  GrPoint* p = static_cast<GrPoint*>(b->points.items);
  // Both ends start on the same spot; OBJ_MSG_EDIT_SET then moves one of them.
  p[0] = p[1] = b->point;
  b->points.count = 2;
  return 1;
}

// Turns the direction round in the record, without touching a pending transformation. A BOX is
// left as it is.
void reverse(DrwObject* o) {
  Points r = record_points(o);
  int code = gobj_code(o);
  if (code == OBJ_PARABOLA) {
    // The ends change places and the control point stays, so the curve keeps its form.
    GrPoint t = r.p[0];
    r.p[0] = r.p[2];
    r.p[2] = t;
  } else if (code == OBJ_LINE || code == OBJ_POLYGON) {
    // Swaps from both ends inwards; an empty polygon starts with j = -1 and is skipped.
    for (int i = 0, j = r.n - 1; i < j; ++i, --j) {
      GrPoint t = r.p[i];
      r.p[i] = r.p[j];
      r.p[j] = t;
    }
  }
}

}  // namespace

// Takes all messages of the five shapes. An answer of 0 stands for an unknown message as well as
// for a failed one.
intptr_t shape_worker(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  const int code = gobj_code(o);
  if (code == OBJ_ELLIPSE) {
    bool handled = false;
    intptr_t r = ellipse_message(d, o, msg, arg, &handled);
    if (handled) return r;
  }
  // Taken once, before the message is carried out. Code that changes the record below must not
  // expect `c` to follow.
  std::vector<GrPoint> c = copy_points(o);
  switch (msg) {
    case OBJ_MSG_PREPARE:
      gobj_broadcast(d, o, msg, arg);
      return 1;
    case OBJ_MSG_DRAW:
      draw(d, o, c);
      return 1;
    case OBJ_MSG_OUTLINE:
      if (!c.empty()) draw_copy(d, o, c, 1);
      return 1;
    case OBJ_MSG_OUTLINE2:
      // The argument chooses between two drawing modes; bit 1 is set in both.
      if (!c.empty()) draw_copy(d, o, c, arg ? 0x102 : 2);
      return 1;
    case OBJ_MSG_GET_ATTR: return get_attr(o, reinterpret_cast<ObjAttrRequest*>(arg));
    case OBJ_MSG_SET_ATTR: return set_attr(o, reinterpret_cast<ObjAttrRequest*>(arg));
    case OBJ_MSG_BOUNDS: {
      GrRect* r = reinterpret_cast<GrRect*>(arg);
      // Only a curve needs its segments measured; the corners of a plain polygon are its extent.
      if (code == OBJ_POLYGON && (gobj_rec<DrwPolyRecord>(o)->style & POLY_CURVE)) {
        curve_bounds(c, r);
      } else if (code == OBJ_PARABOLA) {
        // The ends and the middles of both legs to the control point enclose the curve more
        // closely than the control point would. For ends (0, 0) and (8, 0) with control point (4,
        // 8) the middles are (2, 4) and (6, 4), so the height is 4, which the curve just reaches.
        GrPoint m[4] = {c[0], c[2], {para_mid(c[0].x, c[1].x), para_mid(c[0].y, c[1].y)},
                        {para_mid(c[2].x, c[1].x), para_mid(c[2].y, c[1].y)}};
        bounds_of(m, 4, r);
      } else {
        bounds_of(c.data(), static_cast<int>(c.size()), r);
      }
      if (!gr_runtime_mode) o->flags &= ~GOBJ_BOUNDS_OLD;
      return 1;
    }
    case OBJ_MSG_SET_LINE:
      std::memcpy(o->line, reinterpret_cast<const void*>(arg), sizeof o->line);
      // A box with this flag always keeps an outline: the copied attributes may have switched it
      // off, so this has to follow the copy.
      if (code == OBJ_BOX && (o->flags & GOBJ_FORCE_LINE)) o->line[0] = 1;
      return 1;
    case OBJ_MSG_SET_FILL:
      std::memcpy(o->fill, reinterpret_cast<const void*>(arg), sizeof o->fill);
      return 1;
    case OBJ_MSG_REF_RECT: {
      GrRect* r = reinterpret_cast<GrRect*>(arg);
      if (c.empty()) return 0;
      // The rectangle runs from the first to the last point and is not put in order, so it keeps
      // the direction of the shape. For a BOX both points are P0.
      GrPoint a = c[0], b = code == OBJ_BOX ? c[0] : code == OBJ_PARABOLA ? c[2] : c.back();
      *r = GrRect{a.x, a.y, b.x, b.y};
      return 1;
    }
    case OBJ_MSG_DRAW_CHILDREN:
      // The object draws itself just when the broadcast answers 0; otherwise it would be drawn on
      // top of what the broadcast has drawn.
      if (gobj_broadcast(d, o, OBJ_MSG_DRAW, arg)) return 1;
      draw(d, o, c);
      return 1;
    case OBJ_MSG_ROTATE: {
      const GrRotateBlock* b = reinterpret_cast<const GrRotateBlock*>(arg);
      // The rotation is added to the pending transformation and the record keeps its coordinates,
      // so repeated small turns do not gather rounding errors. Moving and scaling work the same
      // way.
      return gobj_rotate_matrix(o, GrPoint{b->x, b->y}, b->angle) == 0;
    }
    case OBJ_MSG_RESET:
      apply_transform(o);
      return 1;
    case OBJ_MSG_MOVE: return gobj_translate_matrix(o, *reinterpret_cast<const GrPoint*>(arg)) == 0;
    case OBJ_MSG_SCALE: return gobj_scale_matrix(o, reinterpret_cast<const GrScaleBlock*>(arg)) == 0;
    case OBJ_MSG_CLONE: return gobj_record_message(d, o, msg, arg);
    case OBJ_MSG_REVERSE:
      reverse(o);
      return 1;
    case OBJ_MSG_FROM_RECT: return from_edit(o, arg);
    case OBJ_MSG_EDIT_GET: return edit_get(o, c, reinterpret_cast<GrEditBlock*>(arg));
    case OBJ_MSG_EDIT_DRAW: {
      const GrEditBlock* b = reinterpret_cast<const GrEditBlock*>(arg);
      // A rubber-band rectangle needs exactly two points.
      if (b->points.count != 2) return 0;
      const GrPoint* p = static_cast<const GrPoint*>(b->points.items);
      GrRect r{p[0].x, p[0].y, p[1].x, p[1].y};
      int32_t style = code == OBJ_BOX ? gobj_rec<DrwBoxRecord>(o)->style : 0;
      dsp_draw_rect(w(d), w(&r), style, 2);
      return 1;
    }
    case OBJ_MSG_EDIT_SET: {
      GrEditBlock* b = reinterpret_cast<GrEditBlock*>(arg);
      // Replaces an existing point only; new ones come from OBJ_MSG_EDIT_START.
      if (b->index < 0 || b->index >= b->points.count) return 0;
      static_cast<GrPoint*>(b->points.items)[b->index] = b->point;
      return 1;
    }
    case OBJ_MSG_EDIT_START: return edit_start(o, reinterpret_cast<GrEditBlock*>(arg));
    case OBJ_MSG_EDIT_COUNT:
      return code == OBJ_POLYGON ? 8192 : code == OBJ_PARABOLA ? 3 : 2;
    case OBJ_MSG_APPLY: {
      Points r = record_points(o);
      // The same step as in apply_transform, but not a call to it, because here the transformation
      // is given up only outside run mode.
      for (int i = 0; i < r.n && o->transform; ++i) {
        double x, y;
        gobj_transform_point(o, r.p[i].x, r.p[i].y, &x, &y);
        r.p[i] = GrPoint{round_coord(x), round_coord(y)};
      }
      if (!gr_runtime_mode) {
        o->flags &= ~GOBJ_BOUNDS_OLD;
        gobj_free_transform(o);
      }
      return 1;
    }
    case OBJ_MSG_CAPABILITY: return code == OBJ_PARABOLA ? 1 : 0;
    default: return 0;
  }
}
