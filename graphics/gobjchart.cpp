// The trend chart worker (gobjchart.h).
#include "graphics/gobjchart.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "graphics/dsp.h"
#include "graphics/dspreq.h"
#include "graphics/gobjdynwork.h"
#include "graphics/grlists.h"
#include "kernel/kx.h"

namespace {

// Display-layer calls take their arguments as intptr_t, so pointers go through this cast. The
// compiler then no longer checks what they point at; the caller has to pass the type the callee
// expects.
intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Records are read byte by byte, low byte first, because their fields are not aligned: a pen's
// minimum, for one, is a double at offset 34. Each byte is widened to 32 bits before its shift, so
// the top byte does not run into the sign of an int.
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get_u64(const uint8_t* p) { return get_u32(p) | static_cast<uint64_t>(get_u32(p + 4)) << 32; }
double get_f64(const uint8_t* p) {
  uint64_t bits = get_u64(p);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Definition block offsets.
constexpr int DEF_KIND = 32, DEF_INTERVAL = 36, DEF_GRID1 = 38, DEF_GRID2 = 40, DEF_GRID_COLOUR = 42,
              DEF_SPAN_UNIT = 48, DEF_INTERVAL_UNIT = 50, DEF_SPAN = 52;
// Time units.
enum TimeUnit { UNIT_SECOND = 1, UNIT_MINUTE = 2, UNIT_HOUR = 3, UNIT_DAY = 4, UNIT_SAMPLES = 5 };
// Pen record offsets.
constexpr int PEN_VALUE_TAG = 0, PEN_SECOND_TAG = 4, PEN_MIN_TAG = 8, PEN_MAX_TAG = 12, PEN_WORD = 16,
              PEN_IDENT = 18, PEN_MIN = 34, PEN_MAX = 42, PEN_ENTRY = 50, PEN_ENTRIES = 52, PEN_TABLE = 54;
// Reply item offsets.
constexpr int ITEM_TIME = 16, ITEM_STATUS = 20, ITEM_VALUE = 24, ITEM_MIN = 32, ITEM_MAX = 40, ITEM_WORD = 48;
// The short item of operation 20 has no bounds, and its order differs from the long item's: the
// value comes straight after the time, and the status is a 16-bit field behind it.
constexpr int SHORT_TIME = 16, SHORT_VALUE = 20, SHORT_STATUS = 28;
// Parent flags the build sets: the parent is drawn through its chart.
constexpr uint32_t PARENT_CHART_FLAGS = 0x0108;
// This bit is also part of PARENT_CHART_FLAGS (0x0108 = 0x0100 + 0x0008), so the parent of a built
// chart already carries it when a preview starts.
constexpr uint32_t PARENT_PREVIEW_FLAG = 0x100;
constexpr uint32_t OBJECT_REDRAW_WHOLE = 0x400;
constexpr uint16_t DRAWING_SHOWN = 0x1, DRAWING_SUPPRESSED = 0x20;
constexpr int32_t RANGE_MAX = 2147483647;

// Seconds in one unit. Seconds, samples and unknown units all give 1, so a span of 100 samples
// stays 100.
double unit_factor(int16_t unit) {
  switch (unit) {
    case UNIT_MINUTE: return 60;
    case UNIT_HOUR: return 3600;
    case UNIT_DAY: return 86400;
    default: return 1;
  }
}

// Kinds 2 and 3 run time along x and values along y; kinds 0 and 1 do the reverse. Ranges, pixel
// sizes and pointer positions are all picked by this test.
bool time_on_x(const ChartState* s) { return s->kind == 2 || s->kind == 3; }

// Sizes are those of the parent's rectangle, not the chart's own. The parent is dereferenced
// unchecked, so callers must have made sure there is one, as chart_compute_scales does.
int32_t parent_width(const ChartState* s) {
  const GrRect& r = s->chart->parent->rect;
  return r.x2 - r.x1;
}
int32_t parent_height(const ChartState* s) {
  const GrRect& r = s->chart->parent->rect;
  return r.y2 - r.y1;
}
int32_t time_axis_pixels(const ChartState* s) { return time_on_x(s) ? parent_width(s) : parent_height(s); }
int32_t value_axis_pixels(const ChartState* s) { return time_on_x(s) ? parent_height(s) : parent_width(s); }

// The result is set to 0 before anything else, so after a false answer *v is 0 and not its former
// content. Callers that want to keep an old value must test the answer.
bool tag_read(DrwDrawing* d, uint32_t tag, double* v) {
  *v = 0;
  if (!tag) return false;
  return dsp_value_fetch(w(d), tag, w(v)) != 0;
}
void tag_write(DrwDrawing* d, uint32_t tag, double v) {
  if (tag) dsp_value_send(w(d), tag, w(&v));
}

// The comparison stops at a terminator or after CHART_NAME characters, so a name that fills its
// whole field without a terminator still compares correctly.
bool names_equal(const char* a, const char* b) { return std::strncmp(a, b, CHART_NAME) == 0; }

// ---- Pens.

void pen_free_buffers(ChartPen* p) {
  gr_free(p->points);
  gr_free(p->times);
  gr_free(p->status);
  gr_free(p->values);
  gr_free(p->sample_colours);
  gr_free(p->cells);
  p->points = nullptr;
  p->times = nullptr;
  p->status = nullptr;
  p->values = nullptr;
  p->sample_colours = nullptr;
  p->cells = nullptr;
  p->count = 0;
}

void pen_free(ChartPen* p) {
  pen_free_buffers(p);
  gr_free(p->colours);
  gr_free(p);
}

// A pen with equal bounds gets a range of 1, which keeps the division in pen_compute_points from
// dividing by zero.
double pen_range(const ChartPen* p) {
  double r = p->maximum - p->minimum;
  return r == 0 ? 1 : r;
}

// The entries must stand largest threshold first, since the first one not above the value wins.
// With thresholds 80, 50 and 0, a value of 60 takes the entry of 50, and -5, below all of them,
// takes the last entry. Without a table the result is the first sample's colour, which starts out
// zeroed.
uint32_t pen_colour_for(const ChartPen* p, double v) {
  for (int i = 0; i < p->colour_count; i++)
    if (p->colours[i].value <= v) return p->colours[i].colour;
  return p->colour_count > 0 ? p->colours[p->colour_count - 1].colour : (p->sample_colours ? p->sample_colours[0] : 0);
}

// The screen point of sample `i` holding `v`.
GrPoint pen_point(const ChartState* s, const ChartPen* p, int32_t i, double v) {
  const GrRect& r = s->chart->parent->rect;
  // The sample count divides here, so s->n must be at least 1; chart_compute_scales sees to that,
  // and chart_add_pen calls it when the count is still 0.
  const double along = static_cast<double>(i) * time_axis_pixels(s) / s->n;
  const double across = (v - p->minimum) * p->ppu;
  GrPoint pt = {};
  // Time runs down in kind 0, up in kind 1, right in kind 2 and left in kind 3. For kind 2 in a
  // rectangle from (0,0) to (200,100) with n = 50 and bounds 0 to 10, ppu is 10, and sample 10
  // holding 3 lands at x = 10 * 200 / 50 = 40 and y = 100 - 30 = 70.
  switch (s->kind) {
    case 0: pt = {static_cast<int32_t>(std::lround(r.x1 + across)), static_cast<int32_t>(std::lround(r.y1 + along))}; break;
    case 1: pt = {static_cast<int32_t>(std::lround(r.x1 + across)), static_cast<int32_t>(std::lround(r.y2 - along))}; break;
    case 3: pt = {static_cast<int32_t>(std::lround(r.x2 - along)), static_cast<int32_t>(std::lround(r.y2 - across))}; break;
    default: pt = {static_cast<int32_t>(std::lround(r.x1 + along)), static_cast<int32_t>(std::lround(r.y2 - across))}; break;
  }
  return pt;
}

void pen_compute_points(const ChartState* s, ChartPen* p) {
  // The scale is refreshed before the points, because pen_point multiplies by it. Any change of
  // bounds or of the parent's rectangle has to come through here, or old points and new ones would
  // use different scales.
  p->ppu = value_axis_pixels(s) / pen_range(p);
  for (int32_t i = 0; i < p->count; i++) p->points[i] = pen_point(s, p, i, p->values[i]);
}

// Buffers for n + 1 samples, filled with the parent's origin, the chart's
// time word and the pen's minimum: false without memory.
bool pen_alloc(ChartState* s, ChartPen* p) {
  // The old samples are given up first, so a failure leaves the pen empty and not with its former
  // curve. The sample count and the pen's minimum must be set before the call, as both go into the
  // new buffers.
  pen_free_buffers(p);
  // n intervals have n + 1 ends, so the valid sample indexes run from 0 to n inclusive.
  const size_t count = static_cast<size_t>(s->n) + 1;
  p->points = static_cast<GrPoint*>(gr_alloc_zero(count * sizeof(GrPoint)));
  p->times = static_cast<uint32_t*>(gr_alloc_zero(count * sizeof(uint32_t)));
  p->status = static_cast<uint32_t*>(gr_alloc_zero(count * sizeof(uint32_t)));
  p->values = static_cast<double*>(gr_alloc_zero(count * sizeof(double)));
  p->sample_colours = static_cast<uint32_t*>(gr_alloc_zero(count * sizeof(uint32_t)));
  p->cells = static_cast<char(*)[16]>(gr_alloc_zero(count * 16));
  if (!p->points || !p->times || !p->status || !p->values || !p->sample_colours || !p->cells) {
    pen_free_buffers(p);
    return false;
  }
  p->count = static_cast<int32_t>(count);
  const GrRect& r = s->chart->parent->rect;
  const uint32_t colour = pen_colour_for(p, p->minimum);
  for (size_t i = 0; i < count; i++) {
    p->points[i] = GrPoint{r.x1, r.y1};
    p->times[i] = s->time_word;
    p->values[i] = p->minimum;
    p->sample_colours[i] = colour;
  }
  // -1 means no sample has been stored; the next chart_pen_add then writes index 0.
  p->last = -1;
  pen_compute_points(s, p);
  return true;
}

// Copies CHART_NAME bytes whatever the name's length, so the caller must hand over a full field.
// The pen comes back without buffers; chart_add_pen allocates them once the bounds are known.
ChartPen* pen_new(const char* ident) {
  ChartPen* p = static_cast<ChartPen*>(gr_alloc_zero(sizeof(ChartPen)));
  if (!p) return nullptr;
  std::memcpy(p->ident, ident, CHART_NAME);
  std::snprintf(p->label.font, sizeof p->label.font, "System");
  p->label.text_flags = 0x110;
  p->label.height = 15;
  p->label.width = 10;
  p->last = -1;
  return p;
}

// Puts a pen first in the list, computing the scales first when the chart
// has no sample count yet: false without memory (the pen is then freed).
bool chart_add_pen(ChartState* s, ChartPen* p) {
  // The pen is not linked yet, so this pass sizes only the pens already in the list; the new one
  // gets its buffers just below. The chart owns the pen from the call on, and the caller must not
  // use or free it after a false answer.
  if (s->n < 1 && !chart_compute_scales(s)) {
    pen_free(p);
    return false;
  }
  if (!pen_alloc(s, p)) {
    pen_free(p);
    return false;
  }
  p->preview_value = p->minimum;
  // New pens go to the head, so the list runs newest first. Searches and the pointer's choice of
  // the first pen depend on that order.
  p->next = s->pens;
  s->pens = p;
  return true;
}

// Builds a pen from a packed record. The record holds the address of its colour table, whose
// entries are copied here, so both record and table may go once this returns. The entries keep
// their given order, which pen_colour_for expects to be largest threshold first.
ChartPen* pen_from_record(const uint8_t* rec) {
  char ident[CHART_NAME];
  std::memcpy(ident, rec + PEN_IDENT, CHART_NAME);
  ChartPen* p = pen_new(ident);
  if (!p) return nullptr;
  p->value_tag = get_u32(rec + PEN_VALUE_TAG);
  p->second_tag = get_u32(rec + PEN_SECOND_TAG);
  p->min_tag = get_u32(rec + PEN_MIN_TAG);
  p->max_tag = get_u32(rec + PEN_MAX_TAG);
  p->word = get_u16(rec + PEN_WORD);
  p->minimum = get_f64(rec + PEN_MIN);
  p->maximum = get_f64(rec + PEN_MAX);
  p->colour_entry = static_cast<int16_t>(get_u16(rec + PEN_ENTRY));
  const int16_t entries = static_cast<int16_t>(get_u16(rec + PEN_ENTRIES));
  const uint8_t* table = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(get_u64(rec + PEN_TABLE)));
  // A zero or negative entry count, or a null table, leaves the pen without colours.
  if (entries > 0 && table) {
    p->colours = static_cast<ChartColour*>(gr_alloc_zero(static_cast<size_t>(entries) * sizeof(ChartColour)));
    if (!p->colours) {
      // Only the pen itself needs freeing, as its sample buffers have not been allocated yet.
      gr_free(p);
      return nullptr;
    }
    for (int i = 0; i < entries; i++) {
      const uint8_t* e = table + i * CHART_COLOUR_ENTRY;
      p->colours[i] = ChartColour{get_f64(e), get_u32(e + 8), get_u32(e + 12), e[16],
                                  static_cast<int16_t>(get_u16(e + 18)), get_u32(e + 20)};
    }
    p->colour_count = entries;
  }
  return p;
}

void pen_unlink(ChartState* s, ChartPen* p) {
  // Walks the links and not the pens, so removing the head needs no special case. The function
  // returns right after freeing, since the link's old target is gone.
  for (ChartPen** link = &s->pens; *link; link = &(*link)->next)
    if (*link == p) {
      *link = p->next;
      pen_free(p);
      return;
    }
}

// Re-reads a pen's bounds from its tags: true when one changed (the
// points are then recomputed).
bool pen_reread_bounds(DrwDrawing* d, ChartState* s, ChartPen* p) {
  // The current bounds are the defaults: a bound without a tag, or whose tag cannot be read, stays
  // as it is.
  double lo = p->minimum, hi = p->maximum, v;
  if (tag_read(d, p->min_tag, &v)) lo = v;
  if (tag_read(d, p->max_tag, &v)) hi = v;
  if (lo == p->minimum && hi == p->maximum) return false;
  p->minimum = lo;
  p->maximum = hi;
  pen_compute_points(s, p);
  return true;
}

// The pen whose minimum or maximum tag is `tag` (none for 0).
ChartPen* pen_by_bound_tag(ChartState* s, uint32_t tag) {
  if (!tag) return nullptr;
  for (ChartPen* p = s->pens; p; p = p->next)
    if (p->min_tag == tag || p->max_tag == tag) return p;
  return nullptr;
}

// Colour entries largest threshold first; equal thresholds keep their order.
void pen_sort_colours(ChartPen* p) {
  for (int i = 1; i < p->colour_count; i++) {
    const ChartColour e = p->colours[i];
    // The whole entry moves, with its element and tag, so a threshold stays tied to its binding.
    // Values 10, 50, 30 end up as 50, 30, 10.
    int j = i;
    for (; j > 0 && p->colours[j - 1].value < e.value; j--) p->colours[j] = p->colours[j - 1];
    p->colours[j] = e;
  }
}

// The entry for the pen's newest value: the first whose threshold is not
// above it, else the last; -1 without entries.
int16_t pen_select_colour(const ChartPen* p) {
  if (p->colour_count < 1) return -1;
  // Before the first sample the pen's minimum stands in for the newest value, the same value the
  // empty buffers are filled with.
  const double v = p->last >= 0 && p->last < p->count ? p->values[p->last] : p->minimum;
  for (int16_t i = 0; i < p->colour_count; i++)
    if (p->colours[i].value <= v) return i;
  return static_cast<int16_t>(p->colour_count - 1);
}

// A threshold tag of a pen's colour table changed: every entry with that
// element whose tag is the changed one (or not known) takes the value; the
// table is sorted again and the pen's current entry chosen anew. Later
// samples take their colours from it.
void pen_threshold_changed(ChartState* s, int16_t element, uint32_t tag, double value) {
  for (ChartPen* p = s->pens; p; p = p->next) {
    bool changed = false;
    for (int i = 0; i < p->colour_count; i++) {
      ChartColour& e = p->colours[i];
      // A tag of 0 on either side counts as a match, so only two known and different tags rule an
      // entry out. An entry that already has the value is skipped, which spares the sort when
      // nothing changed.
      if (e.element != element || (tag && e.tag && e.tag != tag) || e.value == value) continue;
      e.value = value;
      changed = true;
    }
    if (!changed) continue;
    pen_sort_colours(p);
    p->colour_entry = pen_select_colour(p);
  }
}

// A threshold tag of a pen was bound: the first entry with that element
// and no tag yet, newest pen first, keeps its address.
void pen_threshold_bound(ChartState* s, int16_t element, uint32_t tag) {
  for (ChartPen* p = s->pens; p; p = p->next)
    for (int i = 0; i < p->colour_count; i++)
      if (p->colours[i].element == element && p->colours[i].tag == 0) {
        p->colours[i].tag = tag;
        return;
      }
}

// Each pen reports its value at the span index to its second tag. The test against the count
// passes over pens whose buffers are empty.
void write_span_values(DrwDrawing* d, ChartState* s) {
  for (ChartPen* p = s->pens; p; p = p->next)
    if (s->span < p->count) tag_write(d, p->second_tag, p->values[s->span]);
}

// ---- Requests.

void send_request(DrwDrawing* d, ChartState* s, int32_t mode, int32_t value) {
  // The block holds four names of CHART_NAME bytes, the chart's and the three owner names, then
  // the mode at 64 and the value at 68, low byte first. It is cleared first so that nothing of an
  // earlier request remains.
  std::memset(s->request, 0, sizeof s->request);
  std::memcpy(s->request, s->chart->ident, CHART_NAME);
  for (int i = 0; i < 3; i++) std::memcpy(s->request + CHART_NAME * (i + 1), s->owner[i], CHART_NAME);
  put_u32(s->request + 64, static_cast<uint32_t>(mode));
  put_u32(s->request + 68, static_cast<uint32_t>(value));
  dsp_request(w(d), CHART_REQUEST_CODE, s->request, CHART_REQUEST_BLOCK);
}

void send_open(DrwDrawing* d, ChartState* s) {
  double range = std::floor(chart_time_range(s));
  // The negated test also catches NaN, which a plain range < 0 would let through. Both limits are
  // applied before the cast, because converting an out-of-range double to int32_t is undefined.
  if (!(range >= 0)) range = 0;
  if (range > RANGE_MAX) range = RANGE_MAX;
  send_request(d, s, CHART_REQ_OPEN, static_cast<int32_t>(range));
}

// ---- Element changes.

void redraw(DrwDrawing* d, ChartState* s, int answer) {
  // Nothing is drawn while the drawing is not shown or is suppressed; the samples are already
  // stored by then, so a later full draw includes them.
  if (answer == CHART_NO_REDRAW || !(d->state & DRAWING_SHOWN) || (d->state & DRAWING_SUPPRESSED)) return;
  DrwObject* parent = s->chart->parent;
  if (!parent || !dsp_rect_visible(w(d), w(&parent->rect))) return;
  // The cheap path scrolls and adds one segment, so it serves only a plain chart. A grid or either
  // of the whole-redraw flags sends even a single new sample through a full invalidation.
  if (answer == CHART_WHOLE || (s->chart->flags & OBJECT_REDRAW_WHOLE) || (s->flags & CHART_GRID) ||
      (s->flags & CHART_REDRAW_WHOLE)) {
    dsp_invalidate_rect(w(d), w(&parent->rect), 0, 0);
    return;
  }
  // Each call moves the rounding remainder on, so it must be made once per scroll, and not at all
  // when the whole rectangle is invalidated.
  const int step = chart_scroll_step(s);
  dsp_object_refresh(w(d), step);
  // Only the newest segment is drawn: with last = 5 these are points 4 and 5. A pen with a single
  // sample has no segment yet.
  for (ChartPen* p = s->pens; p; p = p->next)
    if (p->last >= 1) dsp_polyline(w(d), w(&p->points[p->last - 1]), 2);
}

int change_sample(DrwDrawing* d, ChartState* s, double trigger) {
  // A trigger of 0 stores nothing, so a tag that is raised and then reset yields one sample, not
  // two.
  if (trigger == 0) return CHART_NO_REDRAW;
  int answer = CHART_SEGMENT;
  for (ChartPen* p = s->pens; p; p = p->next) {
    // Bounds are read before the value is stored, so the new point is placed with the new scale.
    // One pen with changed bounds makes the whole chart redraw, since all of that pen's points
    // have moved.
    if (pen_reread_bounds(d, s, p)) answer = CHART_WHOLE;
    double v;
    // The answer is ignored on purpose of the result: a failed read leaves v at 0 and that is
    // stored, so all pens with buffers advance by one sample together.
    tag_read(d, p->value_tag, &v);
    chart_pen_add(s, p, v, s->time_word, CHART_MODE_STORE << CHART_MODE_SHIFT);
  }
  write_span_values(d, s);
  return answer;
}

int change_span(DrwDrawing* d, ChartState* s, double v) {
  // Clamped to 0..n, the valid indexes of a pen's n + 1 samples; a fraction is cut off, so 7.9
  // gives 7.
  int32_t index = v < 0 ? 0 : v > s->n ? s->n : static_cast<int32_t>(v);
  if (index == s->span) return CHART_NO_REDRAW;
  s->flags &= static_cast<uint16_t>(~CHART_SPAN_MARK);
  s->span = index;
  write_span_values(d, s);
  s->flags |= CHART_SPAN_MARK;
  return CHART_NO_REDRAW;
}

int element_changed(DrwDrawing* d, ChartState* s, const ChartChange* c) {
  double v = c->value;
  switch (c->element) {
    case CHART_EL_SAMPLE:
      // With a sample tag bound, the tag is read afresh and the value in the change record is not
      // used; a failed read drops the event.
      if (!tag_read(d, s->sample_tag, &v) && s->sample_tag) return CHART_NO_REDRAW;
      // tag_read has set v to 0 even though there was no tag to read, so the record's value has to
      // be put back.
      if (!s->sample_tag) v = c->value;
      return change_sample(d, s, v);
    case CHART_EL_COLOUR:
      s->colour = static_cast<uint32_t>(v);
      // The chart's own line block is updated first, because that block is what the message hands
      // to the parent.
      s->chart->line[2] = s->chart->line[3] = s->colour;
      if (s->chart->parent) gobj_send(d, s->chart->parent, OBJ_MSG_SET_LINE, w(s->chart->line));
      return CHART_NO_REDRAW;
    case CHART_EL_SPAN: return change_span(d, s, v);
    case CHART_EL_GRID: {
      const uint16_t before = s->flags;
      if (v != 0) s->flags |= CHART_GRID;
      else s->flags &= static_cast<uint16_t>(~CHART_GRID);
      return before != s->flags ? CHART_WHOLE : CHART_NO_REDRAW;
    }
    // Each parameter answers to two numbers: its element constant and a small one. The small
    // numbers are not in the same order: 3 goes with PARAM3, 1 with PARAM4 and 2 with PARAM5.
    case CHART_EL_PARAM3: case 3:
    case CHART_EL_PARAM4: case 1:
    case CHART_EL_PARAM5: case 2: {
      if (!(s->flags & CHART_HISTORY) || (d->state & DRAWING_SUPPRESSED)) return CHART_NO_REDRAW;
      const int32_t mode = c->element == CHART_EL_PARAM3 || c->element == 3   ? CHART_REQ_PARAM3
                           : c->element == CHART_EL_PARAM4 || c->element == 1 ? CHART_REQ_PARAM4
                                                                              : CHART_REQ_PARAM5;
      // The value is brought into the int32_t range before the cast. fmin and fmax return the
      // other operand for NaN, so NaN becomes the upper limit.
      send_request(d, s, mode, static_cast<int32_t>(std::fmax(-2147483648.0, std::fmin(v, RANGE_MAX))));
      return CHART_NO_REDRAW;
    }
    case CHART_EL_REPLY: {
      ChartReply reply;
      // The reply is checked before any use. Its items pointer leads into c->data, so the reply
      // must not outlive that buffer.
      if (chart_reply_read(c->data, c->length, &reply) != 0) return CHART_NO_REDRAW;
      // The display layer hears of every history reply (drawing, chart,
      // operation, repeat count, item count); a block of samples is also
      // handed to it whole (drawing, chart, items, item count).
      dsp_value_history(w(d), w(s->chart), reply.operation, reply.repeat, static_cast<intptr_t>(reply.count));
      if (reply.operation == 9 || reply.operation == 20)
        dsp_value_block_fill(w(d), w(s->chart), w(reply.items), static_cast<intptr_t>(reply.count));
      return chart_reply_apply(d, s, &reply);
    }
    case CHART_EL_PEN_MIN:
    case CHART_EL_PEN_MAX: {
      // On a history chart the bounds come with replies (operations 7 and 14), so changes of the
      // bound tags are ignored.
      if (s->flags & CHART_HISTORY) return CHART_NO_REDRAW;
      // A pen named in the record is looked up by name; otherwise the first pen with the tag as
      // one of its bounds is taken, and further pens sharing the tag are not touched.
      ChartPen* p = c->pen ? chart_find_pen(s, c->pen) : pen_by_bound_tag(s, c->tag);
      return p && pen_reread_bounds(d, s, p) ? CHART_WHOLE : CHART_NO_REDRAW;
    }
    default:
      if (c->element >= CHART_EL_PEN_FIRST && c->element <= CHART_EL_PEN_LAST)
        pen_threshold_changed(s, c->element, c->tag, v);
      return CHART_NO_REDRAW;
  }
}

void element_bound(DrwDrawing* d, ChartState* s, const ChartBind* b) {
  switch (b->element) {
    case CHART_EL_SAMPLE:
      s->sample_tag = b->address;
      // A mailbox binding is what makes this a history chart. The flag lets later parameter
      // requests and the closing request through, and the opening request goes out at once.
      if (b->type == CHART_TAG_MAILBOX) {
        s->flags |= CHART_HISTORY;
        send_open(d, s);
      }
      break;
    case CHART_EL_COLOUR:
      s->colour_tag = b->address;
      if (!gr_no_initial_writes) tag_write(d, b->address, s->colour);
      break;
    case CHART_EL_SPAN:
      s->span_tag = b->address;
      s->span_type = b->type;
      // pointer_event does nothing until this flag is set, since its result has nowhere to go
      // without a span tag.
      s->flags |= CHART_SPAN_BOUND;
      if (!gr_no_initial_writes) tag_write(d, b->address, 0);
      break;
    case CHART_EL_GRID: s->grid_tag = b->address; break;
    case CHART_EL_PARAM3: s->param_tags[0] = b->address; break;
    case CHART_EL_PARAM4: s->param_tags[1] = b->address; break;
    case CHART_EL_PARAM5: s->param_tags[2] = b->address; break;
    default:
      // The position elements must have consecutive numbers, because the distance from
      // CHART_EL_XPOS is the index into pos_tags.
      if (b->element >= CHART_EL_XPOS && b->element <= CHART_EL_POS4) s->pos_tags[b->element - CHART_EL_XPOS] = b->address;
      if (b->element >= CHART_EL_PEN_FIRST && b->element <= CHART_EL_PEN_LAST)
        pen_threshold_bound(s, b->element, b->address);
      break;
  }
}

// The first sample of the first pen whose midpoint with the next lies
// beyond the point along the time axis, written to the span tag.
void pointer_event(DrwDrawing* d, ChartState* s, const GrPoint* pt) {
  if (!(s->flags & CHART_SPAN_BOUND) || !s->pens || !pt) return;
  const ChartPen* p = s->pens;
  const bool on_x = time_on_x(s);
  // In kinds 1 and 3 later samples have smaller coordinates, so the comparison with the midpoint
  // is turned round.
  const bool falling = s->kind == 1 || s->kind == 3;
  const int32_t at = on_x ? pt->x : pt->y;
  // The last sample is the answer when no midpoint lies beyond the pointer. With points at x = 0,
  // 10, 20 and the pointer at 12, the midpoint 5 is passed over and 15 lies beyond, giving index
  // 1; at 18 the result is 2.
  int32_t index = p->count - 1;
  for (int32_t i = 0; i + 1 < p->count; i++) {
    const int32_t a = on_x ? p->points[i].x : p->points[i].y;
    const int32_t b = on_x ? p->points[i + 1].x : p->points[i + 1].y;
    const double mid = (a + b) / 2.0;
    if (falling ? mid < at : mid > at) {
      index = i;
      break;
    }
  }
  // Only the tag is written and s->span stays as it is; change_span moves the span when a span
  // change reaches the worker.
  tag_write(d, s->span_tag, index);
}

void draw_grid(DrwDrawing* d, ChartState* s) {
  if (!(s->flags & CHART_GRID)) return;
  const GrRect& r = s->chart->parent->rect;
  for (int axis = 0; axis < 2; axis++) {
    const int count = s->grid_counts[axis];
    // A count of 0 or 1 means no division on this axis, so not even its border lines are drawn.
    if (count <= 1) continue;
    for (int i = 0; i <= count; i++) {
      GrPoint line[2];
      if (axis == 0) {
        // Multiplying before dividing keeps the lines from drifting: a width of 100 in 3 parts
        // gives 0, 33, 66 and 100, ending exactly on the edge. The 64-bit product cannot overflow.
        const int32_t x = r.x1 + static_cast<int32_t>(static_cast<int64_t>(r.x2 - r.x1) * i / count);
        line[0] = {x, r.y1};
        line[1] = {x, r.y2};
      } else {
        const int32_t y = r.y1 + static_cast<int32_t>(static_cast<int64_t>(r.y2 - r.y1) * i / count);
        line[0] = {r.x1, y};
        line[1] = {r.x2, y};
      }
      dsp_polyline(w(d), w(line), 2);
    }
  }
}

// A pen's curve goes to the chart plot opened for the drawing (`plot`):
// its screen points, then its value labels.
void draw_pen(DrwDrawing* d, intptr_t plot, ChartPen* p) {
  if (p->count > 1) dsp_chart_points(plot, w(p->points), p->count);
  for (int32_t i = 0; i < p->count; i++) {
    // Only samples whose mode bits ask for a label have text in their cell; chart_pen_add wrote it
    // there, so nothing is formatted while drawing.
    if (((p->status[i] >> CHART_MODE_SHIFT) & 0xF) != CHART_MODE_LABEL) continue;
    p->label.colour = p->sample_colours[i];
    dsp_chart_plot(w(d), w(&p->label), w(p->cells[i]), p->points[i].x, p->points[i].y);
  }
}

int pen_count(const ChartState* s) {
  int n = 0;
  for (const ChartPen* p = s->pens; p; p = p->next) n++;
  return n;
}

// The whole chart: the display layer attaches the drawing's chart context,
// opens a plot over the parent's rectangle (context, rectangle, chart kind,
// sample count, pen count), takes the grid and every pen, and ends the plot.
void draw_chart(DrwDrawing* d, ChartState* s) {
  const intptr_t context = dsp_chart_attach(w(d));
  const intptr_t plot = dsp_chart_open(context, w(&s->chart->parent->rect), s->kind, s->n, pen_count(s));
  draw_grid(d, s);
  for (ChartPen* p = s->pens; p; p = p->next) draw_pen(d, plot, p);
  dsp_chart_end(plot);
}

// ---- Action entry and children.

void remove_action(DrwDrawing* d, ChartState* s) {
  // A key of 0 means no entry is registered, which is why chart_action_key does not return 0.
  // Clearing it makes a second call harmless.
  if (!s->action_key) return;
  gobj_remove_action(d, s->action_key);
  s->action_key = 0;
}

// The chart's action entry anew, for the parent's rectangle.
void redo_action(DrwDrawing* d, ChartState* s) {
  // The old entry goes first, so repeated prepares after a move or resize do not leave one entry
  // per rectangle.
  remove_action(d, s);
  DrwObject* parent = s->chart->parent;
  if (!parent) return;
  const uint32_t rect[4] = {static_cast<uint32_t>(parent->rect.x1), static_cast<uint32_t>(parent->rect.y1),
                            static_cast<uint32_t>(parent->rect.x2), static_cast<uint32_t>(parent->rect.y2)};
  const uint32_t key = chart_action_key(s->chart);
  // The key is kept only if the entry was added; otherwise remove_action would later try to remove
  // one that does not exist.
  if (gobj_add_action(d, key, rect) == 0) s->action_key = key;
}

// The chart draws its pens itself: its own generic children (the PEN
// objects, whose pen records it holds) go away.
void destroy_children(DrwDrawing* d, DrwObject* chart) {
  // Each child is taken out of the list and cut off from its parent before it is freed, so the
  // list is intact during every gobj_free call. The curves do not suffer, as pen_from_record
  // copied what it needed.
  while (DrwObject* child = chart->first_child) {
    chart->first_child = child->next;
    if (child->next) child->next->prev = nullptr;
    child->next = child->prev = nullptr;
    child->parent = nullptr;
    gobj_free(d, child);
  }
  chart->child_count = 0;
}

bool def_present(const ChartState* s) { return s->block != nullptr; }
int16_t def_i16(const ChartState* s, int off) { return static_cast<int16_t>(get_u16(s->block + off)); }

void take_definition(ChartState* s) {
  if (!def_present(s)) return;
  // The kind must be settled first, because it decides whether the span becomes the x or the y
  // range. A kind outside 0 to 3 falls back to 0.
  s->kind = def_i16(s, DEF_KIND);
  if (s->kind < 0 || s->kind > 3) s->kind = 0;
  // A span of 10 minutes gives a range of 600; with an interval of 5 seconds chart_compute_scales
  // then arrives at 600 / 5 = 120 intervals.
  const double range = get_f64(s->block + DEF_SPAN) * unit_factor(def_i16(s, DEF_SPAN_UNIT));
  if (time_on_x(s)) s->x_range = range;
  else s->y_range = range;
  // A span counted in samples takes one unit per sample, whatever interval the definition holds.
  s->interval = def_i16(s, DEF_SPAN_UNIT) == UNIT_SAMPLES
                    ? 1
                    : def_i16(s, DEF_INTERVAL) * unit_factor(def_i16(s, DEF_INTERVAL_UNIT));
  s->grid_counts[0] = def_i16(s, DEF_GRID1);
  s->grid_counts[1] = def_i16(s, DEF_GRID2);
  s->grid_colour = static_cast<uint32_t>(def_i16(s, DEF_GRID_COLOUR));
  if (s->grid_counts[0] || s->grid_counts[1]) s->flags |= CHART_GRID;
}

}  // namespace

// ---- Public.

ChartState* chart_state_new(DrwObject* chart, const uint8_t* block) {
  // The state starts zeroed, so the kind is 0 and there are no pens or samples. The definition
  // block is only pointed at, not copied, and must stay valid as long as the state refers to it.
  ChartState* s = static_cast<ChartState*>(gr_alloc_zero(sizeof(ChartState)));
  if (!s) return nullptr;
  s->chart = chart;
  s->block = block;
  s->per_step = 1;
  s->interval = 1;
  return s;
}

// Frees the state with its pens and their buffers, and accepts null. The definition block is not
// freed, since the state does not own it.
void chart_state_free(ChartState* s) {
  if (!s) return;
  while (s->pens) {
    ChartPen* next = s->pens->next;
    pen_free(s->pens);
    s->pens = next;
  }
  gr_free(s);
}

double chart_time_range(const ChartState* s) { return time_on_x(s) ? s->x_range : s->y_range; }

int chart_compute_scales(ChartState* s) {
  if (!s->chart->parent) return 0;
  s->x_ppu = parent_width(s) / (s->x_range == 0 ? 1 : s->x_range);
  s->y_ppu = parent_height(s) / (s->y_range == 0 ? 1 : s->y_range);
  const double interval = s->interval > 0 ? s->interval : 1;
  double n = std::floor(chart_time_range(s) / interval);
  // The test is negated so that NaN also ends up as 1. A count of at least 1 is what the divisions
  // by s->n elsewhere rely on.
  if (!(n >= 1)) n = 1;
  // The range comes from tags, replies and files; every pen holds n + 1
  // samples of 44 bytes, so the count is bounded to keep a chart's memory
  // within reason (12 days at one sample a second).
  if (n > CHART_SAMPLES_MAX) n = CHART_SAMPLES_MAX;
  const int32_t before = s->n;
  s->n = static_cast<int32_t>(n);
  // A shorter chart could leave the span beyond the last sample, so it is pulled back to n.
  if (s->span > s->n) s->span = s->n;
  s->remainder = 0;
  for (ChartPen* p = s->pens; p; p = p->next) {
    // A changed count means new buffers, and the stored samples are lost; with the count unchanged
    // only the points are recomputed and the samples stay. The second test catches pens whose
    // earlier allocation failed, so they get another try.
    if (s->n != before || p->count != s->n + 1) {
      if (!pen_alloc(s, p)) return 0;
    } else {
      pen_compute_points(s, p);
    }
  }
  return 1;
}

int chart_scroll_step(ChartState* s) {
  // The rounding error is carried into the next step so that it does not build up. At 100 pixels
  // for 30 samples the exact step is 3.33: the calls return 3, 4 and 3, which makes 10 pixels for
  // three samples.
  const double exact = static_cast<double>(time_axis_pixels(s)) / (s->n < 1 ? 1 : s->n) + s->remainder;
  const double whole = std::round(exact);
  s->remainder = exact - whole;
  return static_cast<int>(whole);
}

int chart_build(DrwDrawing*, ChartState* s) {
  DrwObject* parent = s->chart->parent;
  if (!parent) return 0;
  parent->flags |= PARENT_CHART_FLAGS;
  // The default goes into the parent's line block before it is copied, so that parent and chart
  // end up with the same values.
  if (!parent->line[0]) parent->line[0] = 1;
  std::memcpy(s->chart->line, parent->line, sizeof parent->line);
  std::memcpy(s->chart->fill, parent->fill, sizeof parent->fill);
  take_definition(s);
  // Read after the copy above, so the chart's colour starts as the parent's.
  s->colour = s->chart->line[2];
  return chart_compute_scales(s);
}

ChartPen* chart_find_pen(ChartState* s, const char* name) {
  for (ChartPen* p = s->pens; p; p = p->next)
    if (names_equal(p->ident, name)) return p;
  return nullptr;
}

void chart_format_value(double value, char* out, size_t size) {
  if (size == 0) return;
  // Six decimals are written and the trailing zeros removed: 12.500000 becomes 12.5 and 3.000000
  // becomes 3. Text longer than the buffer is cut to size - 1 characters.
  std::snprintf(out, size, "%-lf", value);
  // Without a decimal point the text was cut inside the integer part, and its final zeros are
  // digits that must stay: stripping them would turn 1000 into 1.
  if (!std::strchr(out, '.')) return;
  size_t len = std::strlen(out);
  while (len > 0 && out[len - 1] == '0') out[--len] = '\0';
  if (len > 0 && out[len - 1] == '.') out[--len] = '\0';
}

void chart_pen_add(ChartState* s, ChartPen* p, double value, uint32_t time, uint32_t status) {
  if (p->count < 1) return;
  const uint32_t mode = (status >> CHART_MODE_SHIFT) & 0xF;
  // last is the newest sample, so the next one goes right behind it until the buffers are full.
  // With 121 places and last = 120 the index would be 121, which starts the shift below and then
  // becomes 120 again.
  int32_t index = p->last + 1;
  if (index >= p->count) {
    // Full: every sample moves back by one and the new one goes last.
    std::memmove(p->values, p->values + 1, sizeof(double) * (p->count - 1));
    std::memmove(p->times, p->times + 1, sizeof(uint32_t) * (p->count - 1));
    std::memmove(p->status, p->status + 1, sizeof(uint32_t) * (p->count - 1));
    std::memmove(p->sample_colours, p->sample_colours + 1, sizeof(uint32_t) * (p->count - 1));
    std::memmove(p->cells, p->cells + 1, 16 * static_cast<size_t>(p->count - 1));
    index = p->count - 1;
    // The points cannot simply be moved like the other arrays: each sample now has a new index and
    // so a new place along the time axis. A full pen therefore costs one pass over all its samples
    // for every addition.
    for (int32_t i = 0; i < index; i++) p->points[i] = pen_point(s, p, i, p->values[i]);
  }
  p->values[index] = value;
  p->times[index] = time;
  // The low four bits are cleared to take the filled mark, while the mode bits higher up stay for
  // draw_pen to test.
  p->status[index] = (status & ~0xFu) | CHART_SAMPLE_FILLED;
  p->sample_colours[index] = pen_colour_for(p, value);
  if (mode == CHART_MODE_LABEL) chart_format_value(value, p->cells[index], 16);
  else p->cells[index][0] = '\0';
  p->points[index] = pen_point(s, p, index, value);
  p->last = index;
}

// Checks a reply and splits it into its parts without copying the items, so out->items is valid
// only as long as data is. On -1 the caller's structure is left untouched.
int chart_reply_read(const uint8_t* data, size_t length, ChartReply* out) {
  if (!data || length < CHART_REPLY_HEAD) return -1;
  const uint32_t code = get_u32(data);
  ChartReply r;
  // The low half of the first word is the operation and the high half the repeat count: 0x00020009
  // is operation 9 with a repeat of 2.
  r.operation = static_cast<uint16_t>(code & 0xFFFF);
  r.repeat = static_cast<uint16_t>(code >> 16);
  r.count = get_u32(data + 4);
  r.item_size = r.operation == 20 ? CHART_ITEM_SHORT : CHART_ITEM;
  // The count comes from another process: it must fit the bytes received.
  if (r.count > (length - CHART_REPLY_HEAD) / static_cast<size_t>(r.item_size)) return -1;
  r.items = data + CHART_REPLY_HEAD;
  *out = r;
  return 0;
}

int chart_reply_apply(DrwDrawing* d, ChartState* s, const ChartReply* reply) {
  int answer = CHART_NO_REDRAW;
  // A repeat of 0 counts as one pass.
  const int repeat = reply->repeat == 0 ? 1 : reply->repeat;
  auto item = [&](uint32_t i) { return reply->items + static_cast<size_t>(i) * reply->item_size; };
  switch (reply->operation) {
    case 1:
      // New buffers are the way to clear a pen: its samples are gone and it starts again from its
      // minimum.
      for (ChartPen* p = s->pens; p; p = p->next) pen_alloc(s, p);
      return CHART_WHOLE;
    case 2:
    case 3: {
      const uint16_t before = s->flags;
      if (reply->operation == 2) s->flags |= CHART_GRID;
      else s->flags &= static_cast<uint16_t>(~CHART_GRID);
      return before != s->flags ? CHART_WHOLE : CHART_NO_REDRAW;
    }
    case 5:
      s->flags &= static_cast<uint16_t>(~CHART_SEQUENCE);
      for (uint32_t i = 0; i < reply->count; i++) {
        const uint8_t* it = item(i);
        char name[CHART_NAME];
        std::memcpy(name, it, CHART_NAME);
        // A pen already in the chart keeps its bounds and samples; operation 7 or 14 is the way to
        // change its bounds.
        if (chart_find_pen(s, name)) continue;
        ChartPen* p = pen_new(name);
        // Out of memory ends the loop, but the pens added so far stay and the answer still asks
        // for their redraw.
        if (!p) break;
        p->minimum = get_f64(it + ITEM_MIN);
        p->maximum = get_f64(it + ITEM_MAX);
        p->word = static_cast<uint16_t>(get_u32(it + ITEM_WORD));
        if (!chart_add_pen(s, p)) break;
        answer = CHART_WHOLE;
      }
      return answer;
    case 6:
      for (uint32_t i = 0; i < reply->count; i++) {
        ChartPen* p = chart_find_pen(s, reinterpret_cast<const char*>(item(i)));
        if (p) {
          pen_unlink(s, p);
          answer = CHART_WHOLE;
        }
      }
      return answer;
    case 7:
    case 14:
      for (uint32_t i = 0; i < reply->count; i++) {
        const uint8_t* it = item(i);
        ChartPen* p = chart_find_pen(s, reinterpret_cast<const char*>(it));
        if (!p) continue;
        const double lo = get_f64(it + ITEM_MIN), hi = get_f64(it + ITEM_MAX);
        // Operations 7 and 14 both bring bounds, but only 7 also carries the pen's word.
        if (reply->operation == 7) p->word = static_cast<uint16_t>(get_u32(it + ITEM_WORD));
        if (lo != p->minimum || hi != p->maximum) {
          p->minimum = lo;
          p->maximum = hi;
          pen_compute_points(s, p);
          answer = CHART_WHOLE;
        }
      }
      return answer;
    case 8:
    case 9:
    case 20:
      // Operation 8 stores its items once and draws just the new segment. Operations 9 and 20 run
      // through the whole block repeat times, so with a repeat of 3 each item's value is stored
      // three times.
      for (int r = 0; r < (reply->operation == 8 ? 1 : repeat); r++)
        for (uint32_t i = 0; i < reply->count; i++) {
          const uint8_t* it = item(i);
          ChartPen* p = chart_find_pen(s, reinterpret_cast<const char*>(it));
          if (!p) continue;
          if (reply->operation == 20)
            chart_pen_add(s, p, get_f64(it + SHORT_VALUE), get_u32(it + SHORT_TIME), get_u16(it + SHORT_STATUS));
          else
            chart_pen_add(s, p, get_f64(it + ITEM_VALUE), get_u32(it + ITEM_TIME), get_u32(it + ITEM_STATUS));
        }
      if (reply->operation == 8) return CHART_SEGMENT;
      // The bulk operations draw nothing themselves; they leave this flag, and operation 10 then
      // redraws the chart once for all of them.
      s->flags |= CHART_SEQUENCE;
      return CHART_NO_REDRAW;
    case 10:
      // Without a sequence in progress there is nothing new to show, so a stray operation 10 is
      // ignored.
      if (!(s->flags & CHART_SEQUENCE)) return CHART_NO_REDRAW;
      s->flags &= static_cast<uint16_t>(~CHART_SEQUENCE);
      write_span_values(d, s);
      return CHART_WHOLE;
    case 11:
    case 12: {
      if (reply->count < 1) return CHART_NO_REDRAW;
      const double range = get_f64(item(0) + ITEM_VALUE);
      if (reply->operation == 11) s->x_range = range;
      else s->y_range = range;
      // If the changed range is the one along the time axis, the sample count may change with it,
      // and the pens then start with empty buffers.
      chart_compute_scales(s);
      return CHART_WHOLE;
    }
    case 13:
      for (ChartPen* p = s->pens; p; p = p->next) pen_compute_points(s, p);
      // The recomputed points are not drawn here; the flag makes the next operation 10 show them.
      s->flags |= CHART_SEQUENCE;
      return CHART_NO_REDRAW;
    default: return CHART_NO_REDRAW;
  }
}

intptr_t chart_worker(DrwDrawing* d, ChartState* s, int16_t msg, intptr_t arg) {
  switch (msg) {
    case OBJ_MSG_RELEASE:
      // The closing request is built from the state's names, so it has to go out before
      // chart_object_message frees the state.
      if (s->flags & CHART_HISTORY) send_request(d, s, CHART_REQ_CLOSE, 0);
      remove_action(d, s);
      return 1;
    case OBJ_MSG_PREPARE: {
      // The scales come first and their answer is the result of the whole message; the action
      // entry and the children are dealt with even when the scales fail.
      const int ok = chart_compute_scales(s);
      redo_action(d, s);
      destroy_children(d, s->chart);
      return ok;
    }
    case OBJ_MSG_DRAW:
      draw_chart(d, s);
      return 1;
    case OBJ_MSG_SET_ATTR: {
      const ObjAttrRequest* req = reinterpret_cast<const ObjAttrRequest*>(arg);
      if (!req || req->code != CHART_EL_PEN || !req->value) return 0;
      // pen_from_record copies the record and its colours, so the sender keeps ownership of both.
      // If the pen cannot be added, chart_add_pen has already freed it.
      ChartPen* p = pen_from_record(reinterpret_cast<const uint8_t*>(req->value));
      return p && chart_add_pen(s, p) ? 1 : 0;
    }
    case OBJ_MSG_CLONE: {
      // The copy takes the settings and bindings but no pens and no open
      // history request: those belong to the original.
      ChartState** out = reinterpret_cast<ChartState**>(arg);
      if (!out) return 0;
      ChartState* copy = static_cast<ChartState*>(gr_alloc_zero(sizeof(ChartState)));
      if (!copy) return 0;
      *copy = *s;
      copy->pens = nullptr;
      copy->flags &= static_cast<uint16_t>(~(CHART_HISTORY | CHART_SEQUENCE));
      *out = copy;
      return 1;
    }
    case OBJ_MSG_PREVIEW: return chart_preview_step(d, s, reinterpret_cast<int16_t*>(arg));
    case CHART_MSG_PTR1:
    case CHART_MSG_PTR2:
    case CHART_MSG_PTR3:
    case CHART_MSG_PTR4: pointer_event(d, s, reinterpret_cast<const GrPoint*>(arg)); return 1;
    case OBJ_MSG_TAG_BOUND: element_bound(d, s, reinterpret_cast<const ChartBind*>(arg)); return 1;
    case OBJ_MSG_TAG_CHANGED: {
      const int answer = element_changed(d, s, reinterpret_cast<const ChartChange*>(arg));
      redraw(d, s, answer);
      // Answers 1 only when the change called for drawing, not merely because it was handled.
      return answer != CHART_NO_REDRAW ? 1 : 0;
    }
    case OBJ_MSG_CAPABILITY: return -1;
    case CHART_MSG_HISTORY_CHECK:
      // The opening request is repeated only for this chart's own sample tag; a check meant for
      // another tag changes nothing here.
      if ((s->flags & CHART_HISTORY) && static_cast<uint32_t>(arg) == s->sample_tag) send_open(d, s);
      return 1;
    default: return 0;
  }
}

static_assert(sizeof(DrwChartRecord) <= 210, "the chart state pointer lies within the CHART record");

uint32_t chart_action_key(const DrwObject* chart) {
  const uint64_t a = reinterpret_cast<uintptr_t>(chart);
  // Folds both halves of the address into 32 bits: 0x00007f1234567890 gives 0x34567890 ^
  // 0x00007f12 = 0x34560782. The key stays the same while the object keeps its address.
  const uint32_t key = static_cast<uint32_t>(a ^ (a >> 32));
  return key ? key : 1;
}

namespace {

// Tag fields of the definition block and their elements, in binding order
// after the sample tag.
constexpr int DEF_SAMPLE_TAG = 100;
struct TagField {
  int offset;
  int16_t element;
};
constexpr TagField kTagFields[] = {
    {316, CHART_EL_COLOUR}, {154, CHART_EL_SPAN},  {370, CHART_EL_GRID},  {424, CHART_EL_PARAM3},
    {532, CHART_EL_PARAM4}, {478, CHART_EL_PARAM5}, {640, CHART_EL_XPOS}, {694, CHART_EL_YPOS},
    {748, CHART_EL_POS3},   {802, CHART_EL_POS4}};

// The sample field is bound without a test for emptiness, because chart_object_build_from refuses
// a block whose sample field is no tag. Of the other fields, the empty ones are skipped.
void bind_tags(DrwDrawing* d, DrwObject* chart, uint8_t* block) {
  uint8_t* sample = block + DEF_SAMPLE_TAG;
  if (dyn_bind(d, chart, sample, CHART_EL_SAMPLE) == KX_LT_MAILBOX)
    dsp_attr_setup(w(d), w(chart), w(sample), CHART_EL_SAMPLE);
  for (const TagField& f : kTagFields)
    if (!dyn_field_empty(block + f.offset)) dyn_bind(d, chart, block + f.offset, static_cast<uint32_t>(f.element));
}

// Takes the chart out of the drawing's identifier index.
void index_remove(DrwDrawing* d, DrwObject* chart) {
  if (!d) return;
  for (int i = 0; i < d->index_count; i++)
    if (d->index[i] == chart) {
      // The entries behind the chart move up by one, so the index keeps its order without a gap.
      std::memmove(d->index + i, d->index + i + 1, static_cast<size_t>(d->index_count - i - 1) * sizeof(DrwObject*));
      d->index_count--;
      return;
    }
}

// A display-layer element event as the worker's bind or change record.
intptr_t element_event(DrwDrawing* d, ChartState* s, int16_t msg, const DynElementEvent* ev) {
  if (!ev) return 0;
  const int16_t element = static_cast<int16_t>(ev->element);
  if (msg == OBJ_MSG_TAG_BOUND) {
    if (element == CHART_EL_SAMPLE && ev->owner) {
      // The history requests name the screen-table entry owning the binding.
      std::memset(s->owner, 0, sizeof s->owner);
      // The owner names must be in place before the worker sees the binding: a mailbox sample tag
      // makes it send the opening request at once, with these names in it. The owner's second
      // field holds two names back to back.
      std::memcpy(s->owner[0], ev->owner->name, CHART_NAME);
      std::memcpy(s->owner[1], ev->owner->second, CHART_NAME);
      std::memcpy(s->owner[2], ev->owner->second + CHART_NAME, CHART_NAME);
    }
    const ChartBind b = {element, static_cast<int16_t>(ev->type), ev->tag};
    return chart_worker(d, s, msg, w(&b));
  }
  // The record names no pen, so a changed bound finds its pen by the tag.
  ChartChange c = {element, 0, nullptr, 0, nullptr, ev->tag};
  if (ev->type == KX_LT_MAILBOX) {
    // A history reply: its bytes and their count.
    if (!ev->value) return 0;
    c.data = static_cast<const uint8_t*>(ev->value);
    c.length = ev->length;
  } else if (dyn_value_to_double(ev->type, ev->value, &c.value) != 0) {
    return 0;
  }
  return chart_worker(d, s, msg, w(&c));
}

}  // namespace

int chart_object_build(DrwDrawing* d, DrwObject* chart) {
  return chart_object_build_from(d, chart, gobj_rec<DrwChartRecord>(chart)->block);
}

int chart_object_build_from(DrwDrawing* d, DrwObject* chart, uint8_t* block) {
  DrwChartRecord* r = gobj_rec<DrwChartRecord>(chart);
  // A chart that already has a state counts as built, so a second call does not bind its tags
  // again.
  if (r->state) return 1;
  if (!block || !chart->parent || !dyn_field_is_tag(block + DEF_SAMPLE_TAG)) return 0;
  r->state = chart_state_new(chart, block);
  if (!r->state) return 0;
  // The index entry is made last, so on failure the state is all there is to undo, and a later
  // build can start afresh.
  if (!chart_build(d, r->state) || gr_index_insert(d, chart) != 0) {
    chart_state_free(r->state);
    r->state = nullptr;
    return 0;
  }
  // Binding waits until the state is stored in the record, because chart_object_message drops bind
  // events for a chart without one.
  bind_tags(d, chart, block);
  // A block that is not the record's own lives only for the build.
  if (block != r->block) r->state->block = r->block;
  return 1;
}

intptr_t chart_object_message(DrwDrawing* d, DrwObject* chart, int16_t msg, intptr_t arg) {
  DrwChartRecord* r = gobj_rec<DrwChartRecord>(chart);
  // Previews are handled before the test for a state, since phase 0 may have to create it.
  if (msg == OBJ_MSG_PREVIEW) return chart_object_preview(d, chart, reinterpret_cast<DynPreviewStep*>(arg));
  if (!r->state) return 0;
  if (msg == OBJ_MSG_TAG_BOUND || msg == OBJ_MSG_TAG_CHANGED)
    return element_event(d, r->state, msg, reinterpret_cast<const DynElementEvent*>(arg));
  // On release the worker runs first, as it still needs the state for its closing request and
  // action entry. Clearing the pointer afterwards makes later messages return 0.
  const intptr_t answer = chart_worker(d, r->state, msg, arg);
  if (msg == OBJ_MSG_RELEASE) {
    index_remove(d, chart);
    chart_state_free(r->state);
    r->state = nullptr;
  }
  return answer;
}

// ---- Preview.

void chart_preview_plot(DrwDrawing* d, ChartState* s, ChartPen* p, int advance) {
  const int32_t n = s->n < 1 ? 1 : s->n;
  // One step is the pen's range divided by the sample count. With bounds 0 to 100 and n = 4 the
  // value climbs by 25 and starts again at the minimum once it passes 100. Without advance the
  // last value is stored again.
  const double step = (p->maximum - p->minimum) / n;
  if (advance) {
    p->preview_value += step;
    if (p->preview_value > p->maximum) p->preview_value = p->minimum;
  }
  chart_pen_add(s, p, p->preview_value, s->time_word, CHART_MODE_STORE << CHART_MODE_SHIFT);
  if (p->last >= 1) dsp_polyline(w(d), w(&p->points[p->last - 1]), 2);
}

namespace {

// Preview phase 0, first part: the parent marked, the chart's blocks, span
// and interval from the definition, the scales. False without a parent or
// memory.
bool preview_prepare(ChartState* s) {
  DrwObject* parent = s->chart->parent;
  if (!parent) return false;
  parent->flags |= PARENT_PREVIEW_FLAG;
  // The default here is for line[1], whereas chart_build sets line[0].
  if (parent->line[1] == 0) parent->line[1] = 1;
  std::memcpy(s->chart->line, parent->line, sizeof parent->line);
  std::memcpy(s->chart->fill, parent->fill, sizeof parent->fill);
  take_definition(s);
  return chart_compute_scales(s) != 0;
}

// Preview phase 0, last part: pen k of P plotted N + 1 times, advancing on
// the plots whose remaining count i is below N·k/P.
void preview_plot_all(DrwDrawing* d, ChartState* s) {
  int pens = 0;
  // The pens are counted before any is plotted, because each pen's share k / P needs the total.
  for (ChartPen* p = s->pens; p; p = p->next) {
    p->preview_value = p->minimum;
    pens++;
  }
  const int32_t n = s->n;
  int k = 1;
  for (ChartPen* p = s->pens; p; p = p->next, k++)
    for (int32_t i = n; i >= 0; i--) chart_preview_plot(d, s, p, static_cast<int64_t>(n) * k / pens > i);
}

// The pens of a chart object's PEN children, in child order, made from
// their definitions without binding any tag. False when a pen record
// cannot be made.
bool preview_pens(DrwDrawing* d, ChartState* s) {
  // Each pen goes to the head of the list, so the chart ends up with them in reverse child order.
  // On failure the pens already taken stay in the state until the next phase 0 or phase 2 drops
  // them.
  for (DrwObject* c = s->chart->first_child; c; c = c->next) {
    if (gobj_code(c) != OBJ_PEN) continue;
    uint8_t rec[CHART_PEN_RECORD];
    uint8_t* colours = nullptr;
    if (pen_record_make(c, rec, &colours) < 0) return false;
    ObjAttrRequest req = {static_cast<int16_t>(CHART_EL_PEN), 0, w(rec)};
    const intptr_t taken = chart_worker(d, s, OBJ_MSG_SET_ATTR, w(&req));
    gr_free(colours);  // the chart keeps its own copy
    if (taken != 1) return false;
  }
  return true;
}

}  // namespace

// Step 0 prepares the chart and fills every curve, step 1 adds one advancing sample to each pen,
// and step 2 drops the pens. Other numbers return 0 and change nothing.
intptr_t chart_preview_step(DrwDrawing* d, ChartState* s, int16_t* step) {
  if (!step) return 0;
  switch (*step) {
    case 0:
      if (!preview_prepare(s)) return 0;
      preview_plot_all(d, s);
      return 1;
    case 1:
      for (ChartPen* p = s->pens; p; p = p->next) chart_preview_plot(d, s, p, 1);
      *step = 1;
      return 1;
    case 2:
      while (s->pens) {
        ChartPen* next = s->pens->next;
        pen_free(s->pens);
        s->pens = next;
      }
      // A count of 0 makes the next chart_add_pen compute the scales again before it allocates.
      s->n = 0;
      return 1;
    default: return 0;
  }
}

intptr_t chart_object_preview(DrwDrawing* d, DrwObject* chart, DynPreviewStep* step) {
  DrwChartRecord* r = gobj_rec<DrwChartRecord>(chart);
  if (!step) return 0;
  if (step->phase == 0) {
    if (!r->state) {
      r->state = chart_state_new(chart, r->block);
      if (!r->state) return 0;
      // Marks the state as the preview's own, which decides whether phase 0 loads pens from the
      // children and whether phase 2 frees the state.
      r->state->preview_made = 1;
    }
    ChartState* s = r->state;
    if (s->preview_made) {
      int16_t again = 2;  // a preview started anew drops the pens of the last
      chart_preview_step(d, s, &again);
    }
    // The scales must be known before the pens are taken, since their buffers are sized by the
    // sample count.
    if (!preview_prepare(s)) return 0;
    // A built chart has its pens already; a preview's own state takes them
    // from the PEN children. A pen that cannot be made ends the phase.
    if (s->preview_made && !preview_pens(d, s)) return 0;
    preview_plot_all(d, s);
    return 1;
  }
  if (!r->state) return 0;
  const intptr_t answer = chart_preview_step(d, r->state, &step->phase);
  // Only a state made for the preview is freed here; that of a built chart stays until its release
  // message.
  if (step->phase == 2 && r->state->preview_made) {
    chart_state_free(r->state);
    r->state = nullptr;
  }
  return answer;
}
