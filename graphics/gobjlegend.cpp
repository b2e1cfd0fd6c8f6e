// The LEGEND worker: every message of a scale object beyond creation,
// release, reading, writing and cloning (those stay with the record,
// gobjrec.cpp, which passes the rest here).
//
// A legend draws a bar with major and minor ticks and a label at every
// major tick, vertical (orientations 0 and 1) or horizontal (2 and 3),
// inside its own rectangle. Display-layer calls of a drawing, in order:
//   dsp_figure_begin (drawing)
//   dsp_text_measure (drawing, label text record): the layer may fill in
//     the record's height and width, which become the label font words
//   dsp_set_line / dsp_set_fill (drawing, block, 2)
//   dsp_rect_visible (drawing, rectangle): nothing more when it answers 0
//   dsp_draw_rect (drawing, whole rectangle, 0, 2) when filling is on,
//     then (drawing, bar rectangle, 0, 1)
//   per major tick: dsp_polyline (drawing, two points, 2), then
//     dsp_legend_plot (drawing, label text record, label text, x, y)
//   per minor tick: dsp_polyline (drawing, two points, 2)
// The label text record is the TEXT layout of the legend's stored label
// bytes; its text pointer is the label of the moment while the layer is
// called.
//
// Labels come from the number format (label mode 0), the date and time
// picture (1) or the label table (2), whose entries the ANTLEG child makes
// and counts; a tick beyond the table has an empty label.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "graphics/dsp.h"
#include "graphics/dtpic.h"
#include "graphics/gobjdynwork.h"
#include "graphics/gobjrec.h"
#include "graphics/gobjwork.h"
#include "graphics/grtree.h"

intptr_t legend_worker(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);

namespace {

enum LegendAttr : int16_t {
  LEG_CORNER1 = 0x1401, LEG_CORNER2 = 0x1402, LEG_MINIMUM = 0x1403, LEG_MAXIMUM = 0x1404,
  LEG_MAJOR = 0x1405, LEG_MINOR = 0x1406, LEG_FONT = 0x140D, LEG_COLOUR = 0x140F,
  LEG_TEXT_COLOUR = 0x401, LEG_TEXT_FONT = 0x403
};
enum LegendLabelMode : int16_t { LABEL_NUMBER = 0, LABEL_DATE = 1, LABEL_TABLE = 2 };

// Offsets in the stored label text record.
constexpr int LABEL_FONT = 8;
constexpr int LABEL_FONT_BLOCK = 40;   // name and four font words
constexpr int LABEL_FONT_SET = 38;     // the last word lies over the length
constexpr int LABEL_HEIGHT = 42;
constexpr int LABEL_WIDTH = 44;
constexpr int LABEL_COLOUR = 56;
constexpr int LABEL_TEXT_MAX = ANTLEG_LABEL;  // a label, and a label table entry
const char kDefaultFormat[] = "%3.0f";

intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
int16_t get_i16(const uint8_t* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }
void put_i16(uint8_t* p, int16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}

// The stored label bytes as a text record for the display layer.
DrwTextRecord label_record(const DrwLegendRecord& r) {
  DrwTextRecord t = {};
  std::memcpy(t.font, r.label + LABEL_FONT, sizeof t.font);
  t.height = get_i16(r.label + LABEL_HEIGHT);
  t.width = get_i16(r.label + LABEL_WIDTH);
  t.colour = get_u32(r.label + LABEL_COLOUR);
  return t;
}

// True when `format` holds exactly one floating conversion (flags, width,
// precision and an `l` allowed) and no other conversion; "%%" is a
// percent sign. Any other format would read arguments that are not there.
bool number_format_ok(const char* format) {
  int conversions = 0;
  for (const char* p = format; *p; p++) {
    if (*p != '%') continue;
    p++;
    if (*p == '%') continue;
    while (*p && std::strchr("-+ #0", *p)) p++;
    for (int n = 0; isdigit(static_cast<unsigned char>(*p)); n++, p++)
      if (n >= 2) return false;  // widths up to 99
    if (*p == '.') {
      p++;
      for (int n = 0; isdigit(static_cast<unsigned char>(*p)); n++, p++)
        if (n >= 2) return false;
    }
    if (*p == 'l') p++;
    if (!*p || !std::strchr("fFeEgG", *p)) return false;
    conversions++;
  }
  return conversions == 1;
}

void format_number(const DrwLegendRecord& r, double value, char* out, size_t size) {
  char format[sizeof r.format + 1];
  std::memcpy(format, r.format, sizeof r.format);
  format[sizeof r.format] = '\0';
  const char* use = number_format_ok(format) ? format : kDefaultFormat;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(out, size, use, value);  // checked above: one floating conversion
#pragma GCC diagnostic pop
}

// The label table's entry count. The table belongs to the ANTLEG among the
// legend's children that made it for the scale of its time and keeps its
// entry count; a table no child owns is not read.
int32_t table_count(DrwObject* legend) {
  const char* table = gobj_rec<DrwLegendRecord>(legend)->label_table;
  if (!table) return 0;
  for (DrwObject* c = legend->first_child; c; c = c->next)
    if (gobj_code(c) == OBJ_ANTLEG && gobj_rec<DrwAntlegRecord>(c)->table == table)
      return gobj_rec<DrwAntlegRecord>(c)->labels;
  return 0;
}

// The label of major tick `index` at `value`; `entries` is the label
// table's entry count.
void tick_label(const DrwLegendRecord& r, int index, int32_t entries, double value, char* out, size_t size) {
  out[0] = '\0';
  switch (r.label_mode) {
    case LABEL_DATE: {
      if (value == 0) return;
      char picture[sizeof r.format + 1];
      std::memcpy(picture, r.format, sizeof r.format);
      picture[sizeof r.format] = '\0';
      dt_format(&value, DT_KIND_DOUBLE, picture, out, static_cast<int>(size));
      return;
    }
    case LABEL_TABLE: {
      // A tick beyond the table (the scale grew since it was built) has
      // no entry and an empty label.
      if (index < 0 || index >= entries || size <= LABEL_TEXT_MAX) return;
      std::memcpy(out, r.label_table + static_cast<size_t>(index) * LABEL_TEXT_MAX, LABEL_TEXT_MAX);
      out[LABEL_TEXT_MAX] = '\0';
      return;
    }
    default:
      format_number(r, value, out, size);
      return;
  }
}

// Tick counts and steps of a scale, each count bounded by the scale's
// length in pixels: more ticks cannot be drawn apart, and a step tiny
// against the range would otherwise mean billions of ticks.
struct Ticks {
  int major_count, minor_count;
  double major_step, minor_step;
};

int bounded_count(double intervals, int length) {
  if (!(intervals >= 1)) return 0;  // also NaN
  if (intervals > length) return length;
  return static_cast<int>(intervals);
}

Ticks tick_counts(const DrwLegendRecord& r, int length) {
  Ticks t = {};
  const double range = r.maximum - r.minimum;
  int mode = r.scale_mode;
  if (mode == 1 && range == 0) mode = 0;
  if (mode == 1) {
    if (r.major != 0) {
      t.major_step = r.major;
      t.major_count = bounded_count(std::trunc(range / r.major), length);
    }
    if (r.minor != 0) {
      t.minor_step = r.minor;
      t.minor_count = bounded_count(std::trunc(range / r.minor), length);
    }
  } else {
    if (r.major != 0) {
      t.major_count = bounded_count(std::trunc(r.major), length);
      t.major_step = range / r.major;
    }
    if (r.minor != 0) {
      t.minor_count = bounded_count(std::trunc(r.minor), length);
      t.minor_step = range / r.minor;
    }
  }
  return t;
}

bool vertical(int orientation) { return orientation == 0 || orientation == 1; }

// The bar: a sixth of the width at the x2 side (0) or the x1 side (1), a
// third of the height at the y1 side (2) or the y2 side (3).
GrRect bar_rect(const GrRect& a, int orientation) {
  GrRect b = a;
  const int32_t wide = (a.x2 - a.x1) / 6, high = (a.y2 - a.y1) / 3;
  switch (orientation) {
    case 0: b.x1 = a.x2 - wide; break;
    case 1: b.x2 = a.x1 + wide; break;
    case 2: b.y2 = a.y1 + high; break;
    default: b.y1 = a.y2 - high; break;
  }
  return b;
}

// The pixel position of `value` along the scale: upwards for vertical
// scales, rightwards for horizontal ones.
int32_t position(const DrwLegendRecord& r, const GrRect& a, int orientation, double value) {
  const double range = r.maximum - r.minimum;
  const double f = range == 0 ? 0 : (value - r.minimum) / range;
  if (vertical(orientation)) return a.y2 - static_cast<int32_t>(std::lround(f * (a.y2 - a.y1)));
  return a.x1 + static_cast<int32_t>(std::lround(f * (a.x2 - a.x1)));
}

// A tick of `length` pixels from the bar's inner edge into the rectangle.
void draw_tick(DrwDrawing* d, const GrRect& bar, int orientation, int32_t at, int32_t length) {
  GrPoint p[2];
  switch (orientation) {
    case 0: p[0] = {bar.x1, at}; p[1] = {bar.x1 - length, at}; break;
    case 1: p[0] = {bar.x2, at}; p[1] = {bar.x2 + length, at}; break;
    case 2: p[0] = {at, bar.y2}; p[1] = {at, bar.y2 + length}; break;
    default: p[0] = {at, bar.y1}; p[1] = {at, bar.y1 - length}; break;
  }
  dsp_polyline(w(d), w(p), 2);
}

void draw(DrwDrawing* d, DrwObject* o, bool full) {
  DrwLegendRecord& r = *gobj_rec<DrwLegendRecord>(o);
  dsp_figure_begin(w(d));
  DrwTextRecord label = label_record(r);
  dsp_text_measure(w(d), w(&label));
  put_i16(r.label + LABEL_HEIGHT, label.height);
  put_i16(r.label + LABEL_WIDTH, label.width);
  dsp_set_line(w(d), w(o->line), 2);
  dsp_set_fill(w(d), w(o->fill), 2);
  GrRect a = r.rect;
  rect_normalize(&a);
  if (r.orientation == -1) r.orientation = (a.x2 - a.x1) > (a.y2 - a.y1) ? 3 : 0;
  if (!dsp_rect_visible(w(d), w(&a))) return;
  const int orient = r.orientation < 0 || r.orientation > 3 ? 0 : r.orientation;
  const GrRect bar = bar_rect(a, orient);
  if (o->fill[0]) dsp_draw_rect(w(d), w(&a), 0, 2);
  dsp_draw_rect(w(d), w(&bar), 0, 1);

  const bool vert = vertical(orient);
  const int length = vert ? a.y2 - a.y1 : a.x2 - a.x1;
  const Ticks t = tick_counts(r, length < 0 ? 0 : length);
  const int32_t major_len = vert ? (a.x2 - a.x1) / 6 : (a.y2 - a.y1) / 3;
  const int32_t entries = table_count(o);
  // The labels go to the legend plot the display layer opens on the
  // drawing's chart context.
  const intptr_t plot = dsp_legend_open(dsp_chart_attach(w(d)));
  char text[LABEL_TEXT_MAX + 1];
  for (int i = 0; i <= t.major_count && (t.major_count > 0 || r.major != 0); i++) {
    const double value = r.minimum + i * t.major_step;
    const int32_t at = position(r, a, orient, value);
    if (full) draw_tick(d, bar, orient, at, major_len);
    tick_label(r, i, entries, value, text, sizeof text);
    label.text = text;
    label.length = static_cast<int16_t>(std::strlen(text));
    const GrPoint spot = vert ? GrPoint{orient == 0 ? bar.x1 - major_len : bar.x2 + major_len, at}
                              : GrPoint{at, orient == 2 ? bar.y2 + major_len : bar.y1 - major_len};
    dsp_legend_plot(plot, w(&label), w(text), spot.x, spot.y);
  }
  if (full && t.minor_step != 0) {
    const int32_t minor_len = vert ? (a.x2 - a.x1) / 12 : (a.y2 - a.y1) / 6;
    for (int i = 0; i <= t.minor_count; i++)
      draw_tick(d, bar, orient, position(r, a, orient, r.minimum + i * t.minor_step), minor_len);
  }
}

intptr_t get_attr(DrwLegendRecord& r, ObjAttrRequest* req) {
  switch (req->code) {
    case LEG_CORNER1: std::memcpy(reinterpret_cast<void*>(req->value), &r.rect.x1, sizeof(GrPoint)); return 1;
    case LEG_CORNER2: std::memcpy(reinterpret_cast<void*>(req->value), &r.rect.x2, sizeof(GrPoint)); return 1;
    case LEG_TEXT_FONT:
    case LEG_FONT:
      std::memcpy(reinterpret_cast<void*>(req->value), r.label + LABEL_FONT, LABEL_FONT_BLOCK);
      return 1;
    case LEG_TEXT_COLOUR:
    case LEG_COLOUR: {
      const uint32_t colour = get_u32(r.label + LABEL_COLOUR);
      if (req->value) *reinterpret_cast<uint32_t*>(req->value) = colour;
      return colour;
    }
    default: return 0;
  }
}

intptr_t set_attr(DrwLegendRecord& r, ObjAttrRequest* req) {
  const void* v = reinterpret_cast<const void*>(req->value);
  switch (req->code) {
    case LEG_CORNER1: std::memcpy(&r.rect.x1, v, sizeof(GrPoint)); return 1;
    case LEG_CORNER2: std::memcpy(&r.rect.x2, v, sizeof(GrPoint)); return 1;
    case LEG_MINIMUM: std::memcpy(&r.minimum, v, sizeof(double)); return 1;
    case LEG_MAXIMUM: std::memcpy(&r.maximum, v, sizeof(double)); return 1;
    case LEG_MAJOR: std::memcpy(&r.major, v, sizeof(double)); return 1;
    case LEG_MINOR: std::memcpy(&r.minor, v, sizeof(double)); return 1;
    case LEG_TEXT_FONT:
    case LEG_FONT: std::memcpy(r.label + LABEL_FONT, v, LABEL_FONT_SET); return 1;
    case LEG_TEXT_COLOUR:
    case LEG_COLOUR: put_u32(r.label + LABEL_COLOUR, static_cast<uint32_t>(req->value)); return 1;
    default: return 0;
  }
}

void normalised(DrwLegendRecord& r) { rect_normalize(&r.rect); }

}  // namespace

intptr_t legend_worker(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  DrwLegendRecord& r = *gobj_rec<DrwLegendRecord>(o);
  switch (msg) {
    case OBJ_MSG_PREPARE: {
      DrwTextRecord label = label_record(r);
      dsp_set_text_attrs(w(d), w(&label), 2);
      gobj_broadcast(d, o, msg, arg);
      return 1;
    }
    case OBJ_MSG_DRAW:
    case OBJ_MSG_DRAW_CHILDREN:
      draw(d, o, true);
      return 1;
    case OBJ_MSG_OUTLINE:
    case OBJ_MSG_OUTLINE2: {
      GrRect a = r.rect;
      rect_normalize(&a);
      dsp_draw_rect(w(d), w(&a), 0, msg == OBJ_MSG_OUTLINE ? 1 : arg ? 0x102 : 2);
      return 1;
    }
    case OBJ_MSG_GET_ATTR: return get_attr(r, reinterpret_cast<ObjAttrRequest*>(arg));
    case OBJ_MSG_SET_ATTR: return set_attr(r, reinterpret_cast<ObjAttrRequest*>(arg));
    case OBJ_MSG_BOUNDS: {
      GrRect* out = reinterpret_cast<GrRect*>(arg);
      *out = r.rect;
      rect_normalize(out);
      return 1;
    }
    case OBJ_MSG_SET_LINE: std::memcpy(o->line, reinterpret_cast<const void*>(arg), sizeof o->line); return 1;
    case OBJ_MSG_SET_FILL: std::memcpy(o->fill, reinterpret_cast<const void*>(arg), sizeof o->fill); return 1;
    case OBJ_MSG_REF_RECT: {
      GrRect* out = reinterpret_cast<GrRect*>(arg);
      *out = GrRect{r.rect.x1, r.rect.y1, r.rect.x1, r.rect.y1};
      return 1;
    }
    case OBJ_MSG_MOVE: {
      const GrPoint* by = reinterpret_cast<const GrPoint*>(arg);
      r.rect.x1 += by->x;
      r.rect.x2 += by->x;
      r.rect.y1 += by->y;
      r.rect.y2 += by->y;
      return 1;
    }
    case OBJ_MSG_SCALE: {
      const GrScaleBlock* s = reinterpret_cast<const GrScaleBlock*>(arg);
      r.rect.x1 = gr_scale_coord(r.rect.x1, s->x, s->fx);
      r.rect.x2 = gr_scale_coord(r.rect.x2, s->x, s->fx);
      r.rect.y1 = gr_scale_coord(r.rect.y1, s->y, s->fy);
      r.rect.y2 = gr_scale_coord(r.rect.y2, s->y, s->fy);
      normalised(r);
      return 1;
    }
    case OBJ_MSG_FROM_RECT:
      r.rect = *reinterpret_cast<const GrRect*>(arg);
      normalised(r);
      return 1;
    case OBJ_MSG_EDIT_GET: {
      GrEditBlock* b = reinterpret_cast<GrEditBlock*>(arg);
      b->points.count = 0;
      if (gr_vec8_reserve(&b->points, 2)) return 0;
      GrPoint* p = static_cast<GrPoint*>(b->points.items);
      p[0] = GrPoint{r.rect.x1, r.rect.y1};
      p[1] = GrPoint{r.rect.x2, r.rect.y2};
      b->points.count = 2;
      return 2;
    }
    case OBJ_MSG_EDIT_DRAW: {
      const GrEditBlock* b = reinterpret_cast<const GrEditBlock*>(arg);
      if (b->points.count != 2) return 0;
      const GrPoint* p = static_cast<const GrPoint*>(b->points.items);
      GrRect e{p[0].x, p[0].y, p[1].x, p[1].y};
      dsp_draw_rect(w(d), w(&e), 0, 2);
      return 1;
    }
    case OBJ_MSG_EDIT_SET: {
      GrEditBlock* b = reinterpret_cast<GrEditBlock*>(arg);
      if (b->index < 0 || b->index >= b->points.count) return 0;
      static_cast<GrPoint*>(b->points.items)[b->index] = b->point;
      return 1;
    }
    case OBJ_MSG_EDIT_START: {
      GrEditBlock* b = reinterpret_cast<GrEditBlock*>(arg);
      if (b->points.count > 1 || gr_vec8_reserve(&b->points, 2)) return 0;
      GrPoint* p = static_cast<GrPoint*>(b->points.items);
      p[0] = p[1] = b->point;
      b->points.count = 2;
      return 1;
    }
    case OBJ_MSG_EDIT_COUNT: return 2;
    default: return 0;
  }
}
