// PAINT at run time: the threshold table built from the definition block,
// the selection of an entry by the value tag, its colours applied to the
// parent and its blink mode; also the family's shared routines (threshold
// sort and selection, value conversion, number pictures, the handler).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "graphics/drwio.h"
#include "graphics/dsp.h"
#include "graphics/gobjdyn.h"
#include "graphics/gobjdynwork.h"
#include "graphics/grhost.h"
#include "graphics/grlists.h"
#include "kernel/kx.h"

namespace {

// The type record has GOBJ_RECORD_SLACK bytes beyond the file form's 36.
static_assert(sizeof(DrwPaintRecord) <= 36 + 32, "PAINT run-time record exceeds its type record");

// Definition block layout of PAINT.
constexpr int PAINT_VALUE_TAG = 0;
// The items end where the x tag begins: 54 + 16 items of 66 bytes = 1110.
constexpr int PAINT_ITEMS = 54;
// One item is a tag field followed by 12 bytes: two colours and the blink mode, four bytes each.
constexpr int THRESHOLD_ITEM_SIZE = 66;
constexpr int THRESHOLD_ITEMS = 16;
constexpr int PAINT_X_TAG = 1110;
constexpr int PAINT_Y_TAG = 1164;
// Tag field: text at +4, text kind at +53 (1: a tag reference).
constexpr int TAG_TEXT = 4;
constexpr int TAG_KIND = 53;
constexpr uint8_t TAG_KIND_REF = 1;
constexpr uint32_t BLINK_MASK = 0x3;

inline intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

DrwPaintRecord& paint(DrwObject* o) { return *gobj_rec<DrwPaintRecord>(o); }

// A count of 0 stops paint_changed before it selects from the freed table, and current goes back
// to -1 so that the next table applies its first entry.
void paint_free(DrwObject* o) {
  DrwPaintRecord& r = paint(o);
  gr_free(r.table);
  r.table = nullptr;
  r.count = 0;
  r.current = -1;
}

// Builds the table and the copies of the parent's attributes; the preview passes bind_tags false
// and so leaves the tags unbound. Answers 0 without a block or a parent, or when the table cannot
// be allocated.
int paint_build(DrwDrawing* d, DrwObject* o, bool bind_tags) {
  DrwPaintRecord& r = paint(o);
  DrwObject* parent = o->parent;
  uint8_t* block = r.def.block;
  if (!block || !parent) return 0;
  // An earlier table is freed first, since the pointer is about to be overwritten.
  paint_free(o);
  std::memcpy(o->line, parent->line, sizeof o->line);
  std::memcpy(o->fill, parent->fill, sizeof o->fill);
  // The target is settled once, at build: a parent whose first line word is 0 gets its fill
  // coloured (2), any other its line (1). paint_colours goes by this value later.
  r.def.head = parent->line[0] == 0 ? 2 : 1;
  // The count is still 0 here, so a value that arrives during the binding is kept in r.value but
  // selects nothing yet.
  if (bind_tags && !dyn_field_empty(block + PAINT_VALUE_TAG)) dyn_bind(d, o, block + PAINT_VALUE_TAG, PAINT_EL_VALUE);
  const int n = dyn_build_thresholds(d, o, block + PAINT_ITEMS, PAINT_EL_FIRST, bind_tags, &r.table);
  if (n < 0) return 0;
  r.count = static_cast<int16_t>(n);
  // No entry is applied yet; the first value then always differs from this and sets the colours.
  r.current = -1;
  if (bind_tags) {
    if (!dyn_field_empty(block + PAINT_X_TAG)) dyn_bind(d, o, block + PAINT_X_TAG, PAINT_EL_X);
    if (!dyn_field_empty(block + PAINT_Y_TAG)) dyn_bind(d, o, block + PAINT_Y_TAG, PAINT_EL_Y);
  }
  return 1;
}

// The entry's colours to the parent: fill colour (target 2) or line
// colours (target 1).
void paint_colours(DrwDrawing* d, DrwObject* o, const DynThreshold& e) {
  DrwPaintRecord& r = paint(o);
  DrwObject* parent = o->parent;
  if (r.def.head == 2) {
    // The parent's present fill is the base, so its other words survive; colour_b has no use for a
    // fill.
    uint32_t fill[4];
    std::memcpy(fill, parent->fill, sizeof fill);
    fill[2] = static_cast<uint32_t>(e.colour_a);
    gobj_send(d, parent, OBJ_MSG_SET_FILL, w(fill));
  } else {
    uint32_t line[4];
    std::memcpy(line, parent->line, sizeof line);
    line[2] = static_cast<uint32_t>(e.colour_a);
    line[3] = static_cast<uint32_t>(e.colour_b);
    gobj_send(d, parent, OBJ_MSG_SET_LINE, w(line));
  }
}

// A new value and a new threshold both end in the same selection, so the colours can change while
// the value stands still. With thresholds 80, 50, 20 and a value of 60, entry 1 is active; when
// its tag raises 50 to 70, the value falls to entry 2.
intptr_t paint_changed(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev) {
  DrwPaintRecord& r = paint(o);
  if (ev->element == PAINT_EL_VALUE) {
    // A value that cannot be converted leaves the last good one in r.value.
    if (dyn_value_to_double(ev->type, ev->value, &r.value) != 0) return 0;
  } else if (ev->element >= PAINT_EL_FIRST && ev->element <= PAINT_EL_LAST) {
    double v;
    if (dyn_value_to_double(ev->type, ev->value, &v) != 0 || dyn_threshold_change(r.table, r.count, ev->element, v) != 0)
      return 0;
    // A changed threshold may reorder the table or alter what an index stands for, so the
    // remembered index is dropped and the colours are applied again.
    r.current = -1;
  } else if (ev->element == PAINT_EL_X || ev->element == PAINT_EL_Y) {
    dyn_move_by_tags(d, o->parent);
    return 0;
  } else {
    return -1;
  }
  if (!r.count) return 0;
  const int k = dyn_threshold_select(r.table, r.count, r.value);
  // The same entry as before means no message to the parent and, through the answer 0, no redraw.
  if (k == r.current) return 0;
  r.current = static_cast<int16_t>(k);
  paint_colours(d, o, r.table[k]);
  gobj_set_blink(d, o->parent, r.table[k].blink);
  return 1;
}

}  // namespace

// Shows the change: invalidates or draws the parent while the drawing is
// shown, the parent not hidden by the blink phase, its rectangle visible and
// redraw not suppressed.
void dyn_show_change(DrwDrawing* d, DrwObject* parent) {
  if (!(d->state & DRW_STATE_SHOWN) || (parent->flags & GOBJ_HIDDEN)) return;
  if (!dsp_rect_visible(w(d), w(&parent->rect)) || (d->state & DRW_STATE_PAINT_ANY)) return;
  // An answer of 0: the display program has an update of the parent
  // pending and shows it itself.
  if (dsp_attr_pending(w(parent), w(d), w(&parent->rect), parent->flags & GOBJ_OVERLAPS_ROOT) == 0) return;
  // A parent with this flag is redrawn through an invalidated rectangle; the others are drawn
  // directly.
  if (parent->flags & GOBJ_OVERLAPS_ROOT)
    dsp_invalidate_rect(w(d), w(&parent->rect), 0, 0);
  else
    gobj_send(d, parent, OBJ_MSG_DRAW, 0);
}

// A value-showing worker's change that showed: the parent is shown anew,
// then the display layer hears which element showed which value (drawing,
// object, element, value address).
void dyn_show_value(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev) {
  dyn_show_change(d, o->parent);
  const intptr_t slot = dsp_value_slot(w(o), w(d), static_cast<intptr_t>(ev->element));
  dsp_value_shown(w(d), slot, static_cast<intptr_t>(ev->element), w(ev->value));
}

namespace {

intptr_t paint_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  if (!o->parent) return 1;
  switch (msg) {
    case OBJ_MSG_DRAW:
      // PAINT draws nothing itself: the message goes on to the parent, unless the blink phase
      // hides it, and the answer is 1 either way.
      if (!(o->parent->flags & GOBJ_HIDDEN)) gobj_send(d, o->parent, OBJ_MSG_DRAW, arg);
      return 1;
    case OBJ_MSG_PREVIEW: return paint_preview_step(d, o, reinterpret_cast<DynPreviewStep*>(arg));
    case OBJ_MSG_TAG_BOUND: {
      const DynElementEvent* ev = reinterpret_cast<const DynElementEvent*>(arg);
      if (!ev) return 0;
      DrwPaintRecord& r = paint(o);
      // Sorting has moved the entries, so the tag is matched by element number and not by
      // position.
      for (int i = 0; i < r.count; ++i)
        if (static_cast<uint32_t>(r.table[i].element) == ev->element) r.table[i].tag = ev->tag;
      if (ev->element == PAINT_EL_X || ev->element == PAINT_EL_Y) {
        (ev->element == PAINT_EL_X ? r.x_tag : r.y_tag) = ev->tag;
        // The position written is the parent's, as that is the object the x and y tags move.
        dyn_write_position(d, o, ev, o->parent->rect, ev->element == PAINT_EL_X ? 0 : 1);
      }
      return 1;
    }
    case OBJ_MSG_TAG_CHANGED: {
      const DynElementEvent* ev = reinterpret_cast<const DynElementEvent*>(arg);
      if (!ev) return 0;
      const intptr_t answer = paint_changed(d, o, ev);
      // paint_changed has already sent the new colours to the parent, so the redraw shows them.
      if (answer == 1) dyn_show_value(d, o, ev);
      return answer;
    }
    default:
      // A message PAINT does not handle is the display program's.
      dsp_object_message(w(d), w(o), msg, arg);
      return 1;
  }
}

// Copies PAINT's run-time table into a cloned record (count 0 when memory
// runs out).
void paint_clone_table(DrwObject* o, void* to) {
  const DrwPaintRecord& r = paint(o);
  DrwPaintRecord* t = static_cast<DrwPaintRecord*>(to);
  t->count = r.count;
  t->current = r.current;
  t->value = r.value;
  t->x_tag = r.x_tag;
  t->y_tag = r.y_tag;
  t->preview = r.preview;
  // Cleared before anything can fail, so that the clone never holds the source's table; two
  // records with one table would both free it.
  t->table = nullptr;
  // A source without a table gives the clone a count of 0, in keeping with its null pointer.
  if (!r.table || r.count <= 0) {
    t->count = 0;
    return;
  }
  const size_t bytes = sizeof(DynThreshold) * static_cast<size_t>(r.count);
  t->table = static_cast<DynThreshold*>(gr_alloc_zero(bytes));
  if (!t->table) {
    t->count = 0;
    return;
  }
  std::memcpy(t->table, r.table, bytes);
}

}  // namespace

// Set at start, which makes dyn_write_position return without writing a position to its tag.
int gr_no_initial_writes = 1;
// Clear at start, so that MESSAGE takes its colour and blink tags.
int gr_global_values = 0;
int gr_quick_redraw = 0;
int gr_screen_switch = 0;

// Stores the low 32 bits first and the high 32 bits four bytes later. In the IEEE form 1.0 is
// 0x3FF0000000000000, so p gets 0 and p + 4 gets 0x3FF00000.
void dyn_put_f64(uint8_t* p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  drw_put_u32(p, static_cast<uint32_t>(bits));
  drw_put_u32(p + 4, static_cast<uint32_t>(bits >> 32));
}

double dyn_get_f64(const uint8_t* p) {
  // The high half must be widened before the shift, because shifting a 32-bit value by 32 is
  // undefined.
  const uint64_t bits = drw_get_u32(p) | static_cast<uint64_t>(drw_get_u32(p + 4)) << 32;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void dyn_write_number(DrwDrawing* d, DrwObject* o, uint32_t tag, int32_t type, double value) {
  // The store call takes just an address and a type, so the number has to lie there in exactly the
  // form the type names; each case fills the matching member.
  union {
    int16_t digital;
    double analog;
    float single;
    int32_t long_value;
  } v;
  switch (type) {
    // The casts to whole numbers drop the fraction, so 12.9 is written as 12.
    case KX_LT_DIGITAL: v.digital = static_cast<int16_t>(value); break;
    case KX_LT_ANALOG: v.analog = value; break;
    case KX_LT_FLOAT: v.single = static_cast<float>(value); break;
    case KX_LT_LONG: v.long_value = static_cast<int32_t>(value); break;
    // A type without a numeric form, such as a message, writes nothing.
    default: return;
  }
  dsp_value_store(w(d), w(o), static_cast<intptr_t>(tag), type, w(&v));
}

void dyn_write_text(DrwDrawing* d, DrwObject* o, uint32_t tag, const char* text) {
  // Holds 31 characters and the terminator; a longer text is cut to fit.
  char value[32];
  std::snprintf(value, sizeof value, "%s", text);
  dsp_value_store(w(d), w(o), static_cast<intptr_t>(tag), KX_LT_MESSAGE, w(value));
}

int dyn_fetch(DrwDrawing* d, uint32_t tag, double* out) {
  // Tag 0 stands for no tag and is refused without asking the display program.
  if (!tag) return -1;
  // Turns the display program's nonzero for success into this family's 0 for success and -1 for
  // failure.
  return dsp_value_fetch(w(d), static_cast<intptr_t>(tag), w(out)) != 0 ? 0 : -1;
}

void dyn_write_position(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev, const GrRect& rect, int which) {
  if (gr_no_initial_writes) return;
  // Positions are written in 32nds of a rectangle unit, so an x1 of 10 is stored as 320.
  constexpr double UNITS = 32;
  double v;
  switch (which) {
    case 0: v = rect.x1 * UNITS; break;
    case 1: v = rect.y1 * UNITS; break;
    // Both edges belong to the rectangle, hence the 1: x1 = 10 and x2 = 19 make a width of 10,
    // written as 320. The cast comes first so that the subtraction is done in double.
    case 2: v = (static_cast<double>(rect.x2) - rect.x1 + 1) * UNITS; break;
    default: v = (static_cast<double>(rect.y2) - rect.y1 + 1) * UNITS; break;
  }
  dyn_write_number(d, o, ev->tag, ev->type, v);
}

// The first text byte alone decides; a field without text is skipped by the builds and not bound.
bool dyn_field_empty(const uint8_t* field) { return field[TAG_TEXT] == 0; }

double dyn_field_number(const uint8_t* field) {
  char text[ATTR_TAG_TEXT + 1];
  size_t n = 0;
  // The text may fill the field with no terminator, so the copy stops at the field's length and
  // adds its own.
  while (n < ATTR_TAG_TEXT && field[TAG_TEXT + n]) {
    text[n] = static_cast<char>(field[TAG_TEXT + n]);
    ++n;
  }
  text[n] = 0;
  // strtod reads the leading number and ignores the rest, so "12abc" gives 12 and a text without a
  // number gives 0.
  return std::strtod(text, nullptr);
}

bool dyn_field_is_tag(const uint8_t* field) { return !dyn_field_empty(field) && field[TAG_KIND] == TAG_KIND_REF; }

intptr_t dyn_bind(DrwDrawing* d, DrwObject* o, uint8_t* field, uint32_t element) {
  return dsp_bind_attr(w(d), w(o), w(field), static_cast<intptr_t>(element));
}

// The display program moves the parent by the x and y tags, through the
// value handle it keeps for the parent.
void dyn_move_by_tags(DrwDrawing* d, DrwObject* parent) { dsp_value_send(w(d), dsp_value_handle(w(parent)), 1); }

// Counts the filled items first so that the table is allocated at its exact size. Answers the
// number of entries, 0 with a null table when no item is filled, or -1 when memory runs out; the
// caller owns the table and frees it with gr_free.
int dyn_build_thresholds(DrwDrawing* d, DrwObject* o, uint8_t* items, uint32_t first_element, bool bind_tags,
                         DynThreshold** table) {
  *table = nullptr;
  int n = 0;
  for (int i = 0; i < THRESHOLD_ITEMS; ++i)
    if (!dyn_field_empty(items + i * THRESHOLD_ITEM_SIZE)) ++n;
  if (!n) return 0;
  DynThreshold* t = static_cast<DynThreshold*>(gr_alloc_zero(sizeof(DynThreshold) * static_cast<size_t>(n)));
  if (!t) return -1;
  int k = 0;
  for (int i = 0; i < THRESHOLD_ITEMS; ++i) {
    uint8_t* item = items + i * THRESHOLD_ITEM_SIZE;
    if (dyn_field_empty(item)) continue;
    DynThreshold& e = t[k];
    // Numbers run over the filled items, not the item positions: items 0, 2 and 5 become
    // first_element, + 1 and + 2. The number stays with the entry through every sort and is how
    // later events find it.
    e.element = static_cast<int16_t>(first_element + static_cast<uint32_t>(k));
    // A tag threshold gets its value with the tag's first change.
    if (dyn_field_is_tag(item)) {
      // Until the tag delivers a value, the threshold stays at the 0 of the zeroed allocation.
      if (bind_tags) dyn_bind(d, o, item, static_cast<uint32_t>(e.element));
    } else {
      e.threshold = dyn_field_number(item);
    }
    e.colour_a = drw_get_i32(item + ATTR_TAG_SIZE);
    e.colour_b = drw_get_i32(item + ATTR_TAG_SIZE + 4);
    // The block holds the mode in four bytes; the low byte is kept.
    e.blink = static_cast<uint8_t>(drw_get_u32(item + ATTR_TAG_SIZE + 8));
    ++k;
  }
  // Sorted once all entries are filled, since dyn_threshold_select depends on the order.
  dyn_threshold_sort(t, n);
  *table = t;
  return n;
}

// Finds the entry by element, sets its threshold and restores the order; -1 means that no entry
// has that element. Indexes the caller has kept may name other entries afterwards, which is why
// callers reset current.
int dyn_threshold_change(DynThreshold* table, int count, uint32_t element, double value) {
  int i = 0;
  while (i < count && static_cast<uint32_t>(table[i].element) != element) ++i;
  if (i == count) return -1;
  // An equal value leaves the order as it is, so the sort is skipped.
  if (table[i].threshold != value) {
    table[i].threshold = value;
    dyn_threshold_sort(table, count);
  }
  return 0;
}

void dyn_threshold_sort(DynThreshold* table, int count) {
  // Insertion sort: tables hold at most 16 entries.
  for (int i = 1; i < count; ++i) {
    // Taken as a copy, because shifting the larger entries down overwrites its slot.
    const DynThreshold e = table[i];
    int j = i - 1;
    // The order is descending, so 20, 80, 50 becomes 80, 50, 20. The strict comparison keeps
    // entries with equal thresholds in their former order.
    while (j >= 0 && table[j].threshold < e.threshold) {
      table[j + 1] = table[j];
      --j;
    }
    table[j + 1] = e;
  }
}

// Needs the descending order of dyn_threshold_sort: the first threshold not above the value is
// then the highest one reached. With 80, 50, 20 a value of 80 gives 0 and 60 gives 1.
int dyn_threshold_select(const DynThreshold* table, int count, double value) {
  if (count <= 0) return -1;
  for (int i = 0; i < count; ++i)
    if (table[i].threshold <= value) return i;
  // A value below all thresholds takes the last entry, the one with the lowest threshold, so a
  // table with entries always yields one.
  return count - 1;
}

// Bytes are copied out instead of read through a cast pointer, so the address needs no alignment.
// On -1, for a null address or a non-numeric type, out keeps its former content.
int dyn_value_to_double(int32_t type, const void* value, double* out) {
  if (!value) return -1;
  switch (type) {
    case KX_LT_DIGITAL: {
      int16_t v;
      std::memcpy(&v, value, sizeof v);
      *out = v;
      return 0;
    }
    case KX_LT_ANALOG: std::memcpy(out, value, sizeof *out); return 0;
    case KX_LT_FLOAT: {
      float v;
      std::memcpy(&v, value, sizeof v);
      *out = v;
      return 0;
    }
    case KX_LT_LONG: {
      int32_t v;
      std::memcpy(&v, value, sizeof v);
      *out = v;
      return 0;
    }
    default: return -1;
  }
}

// Turns a picture of X characters into a printf format and answers its field width: "XXX.XX" has 3
// digits and 2 decimals, which gives "%6.2lf" and 6.
int dyn_number_format(const char* picture, char* format, size_t size) {
  if (!size) return -1;
  // A picture that is already a printf format is copied unchanged; its width is not worked out,
  // hence -1.
  if (picture[0] == '%') {
    std::snprintf(format, size, "%s", picture);
    return -1;
  }
  int digits = 0, decimals = 0;
  bool point = false;
  for (const char* p = picture; *p; ++p) {
    // Just the first point separates digits from decimals; other characters are passed over
    // without counting.
    if (*p == '.' && !point) point = true;
    else if (*p == 'X' || *p == 'x') ++(point ? decimals : digits);
  }
  if (!digits && !decimals) {
    std::snprintf(format, size, "%s", "%3.0lf");
    return 4;
  }
  // The decimal point takes a column of its own, but only when decimals follow it.
  const int width = digits + (decimals ? decimals + 1 : 0);
  std::snprintf(format, size, "%%%d.%dlf", width, decimals);
  return width;
}

void gobj_set_blink(DrwDrawing* d, DrwObject* object, int mode) {
  // Modes beyond the two low bits are cut off, so the object's other flags cannot be touched.
  const uint32_t bits = static_cast<uint32_t>(mode) & BLINK_MASK;
  if (!(object->flags & BLINK_MASK) && bits) {
    // Going from no blinking to any mode starts the watch; a change from one mode to another keeps
    // the running watch and just swaps the bits below.
    gobj_add_watch(d, object, static_cast<uint16_t>(bits));
  } else if ((object->flags & BLINK_MASK) && !bits) {
    gobj_remove_watch(d, object);
    // Blinking may stop while the object is in its hidden phase; without this it would stay
    // invisible, since dyn_show_change skips hidden objects.
    object->flags &= ~static_cast<uint32_t>(GOBJ_HIDDEN);
  }
  // Written last because the tests above need the old mode.
  object->flags = (object->flags & ~BLINK_MASK) | bits;
}

intptr_t paint_preview_step(DrwDrawing* d, DrwObject* o, DynPreviewStep* step) {
  if (!step || !o->parent) return 0;
  DrwPaintRecord& r = paint(o);
  const int16_t phase = step->phase;
  if (phase == 0) {
    r.preview = 0;
    // The table is built without binding, so the preview shows the entries' colours with no tag
    // involved.
    return paint_build(d, o, false);
  }
  if (phase == 2) {
    paint_free(o);
    return 1;
  }
  // With no entries there is nothing to step through; the phase goes back to 0, and leaving here
  // also keeps the remainder below from dividing by 0.
  if (!r.count) {
    step->phase = 0;
    return 0;
  }
  // The display program may map the preview step to another entry of the
  // table; an index outside it keeps the step's own.
  int k = r.count - 1 - static_cast<int>(r.preview);
  const intptr_t mapped = dsp_value_slot_index(k);
  if (mapped >= 0 && mapped < r.count) k = static_cast<int>(mapped);
  DrwObject* parent = o->parent;
  // The parent's line is tested directly at each step, by the same rule that sets the target in
  // paint_build.
  if (parent->line[0]) {
    uint32_t line[4];
    std::memcpy(line, parent->line, sizeof line);
    line[2] = static_cast<uint32_t>(r.table[k].colour_a);
    line[3] = static_cast<uint32_t>(r.table[k].colour_b);
    gobj_send(d, parent, OBJ_MSG_SET_LINE, w(line));
  } else {
    uint32_t fill[4];
    std::memcpy(fill, parent->fill, sizeof fill);
    fill[2] = static_cast<uint32_t>(r.table[k].colour_a);
    gobj_send(d, parent, OBJ_MSG_SET_FILL, w(fill));
  }
  gobj_set_blink(d, parent, r.table[k].blink);
  // Wraps after the last step. With three entries preview runs 0, 1, 2 and the step's own index 2,
  // 1, 0, from the lowest threshold to the highest.
  r.preview = (r.preview + 1) % static_cast<uint32_t>(r.count);
  step->phase = 1;
  return 1;
}

// Used for real run time, so the builders that take the switch get bind_tags true. Types without
// run-time state answer 1, as there is nothing to build.
int gobj_dynamic_build(DrwDrawing* d, DrwObject* o) {
  switch (gobj_code(o)) {
    case OBJ_PAINT: return paint_build(d, o, true);
    case OBJ_BAR: return bar_build(d, o, true);
    case OBJ_MESSAGE: return message_build(d, o, true);
    case OBJ_SYMBOL: return symbol_build(d, o, true);
    case OBJ_RTGBEEP:
    case OBJ_RTGPRINT: return rtg_build(d, o);
    case OBJ_ANTLEG: return antleg_build(d, o, true);
    case OBJ_PEN: return pen_build(d, o);
    default: return 1;
  }
}

// Frees the run-time data of the types listed; for other types it does nothing.
void gobj_dynamic_release(DrwDrawing* d, DrwObject* o) {
  if (gobj_code(o) == OBJ_ANTLEG) antleg_release(d, o);
  if (gobj_code(o) == OBJ_PAINT) paint_free(o);
  if (gobj_code(o) == OBJ_BAR) bar_release(o);
  if (gobj_code(o) == OBJ_MESSAGE) message_release(o);
  if (gobj_code(o) == OBJ_SYMBOL) symbol_release(d, o);
}

intptr_t gobj_dynamic_worker_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  switch (gobj_code(o)) {
    case OBJ_PAINT: return paint_message(d, o, msg, arg);
    case OBJ_BAR: return bar_message(d, o, msg, arg);
    case OBJ_MESSAGE: return message_message(d, o, msg, arg);
    case OBJ_SYMBOL: return symbol_message(d, o, msg, arg);
    case OBJ_RTGBEEP:
    case OBJ_RTGPRINT: return rtg_message(d, o, msg, arg);
    case OBJ_ANTLEG: return antleg_message(d, o, msg, arg);
    case OBJ_PEN: return 0;  // the pen lives on in its chart
    default: return 1;
  }
}

// The type table's rows of these types already route through the
// dispatch, so the handler is the row itself.
intptr_t gobj_dynamic_worker_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  // A type with a handler of its own is preferred. Without one the dispatch runs with no type
  // handler, so messages meant for that handler answer 0.
  if (o->type && o->type->handler) return o->type->handler(d, o, msg, arg);
  return gobj_dynamic_dispatch(nullptr, d, o, msg, arg);
}

// Splits messages in two: those about the stored record go to the type's handler, the rest to the
// run-time workers. Release, read and clone need both, and their order matters.
intptr_t gobj_dynamic_dispatch(ObjHandler type_handler, DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  switch (msg) {
    case OBJ_MSG_INIT:
    case OBJ_MSG_WRITE:
    case OBJ_MSG_BEEP_STOP:
    case OBJ_MSG_SET_BY_ID:
    case OBJ_MSG_GET_BY_ID:
    case OBJ_MSG_NEXT_TAG: return type_handler ? type_handler(d, o, msg, arg) : 0;
    case OBJ_MSG_RELEASE:
      // The run-time tables go first, while the record that points to them is still there for
      // certain.
      gobj_dynamic_release(d, o);
      return type_handler ? type_handler(d, o, msg, arg) : 0;
    case OBJ_MSG_READ: {
      // The handler must fill the record before anything can be built from it.
      const intptr_t answer = type_handler ? type_handler(d, o, msg, arg) : 0;
      // Types with a definition block build inside their read, from the
      // scratch block it uses at run time; the others build here.
      const int code = gobj_code(o);
      const bool inline_record = code == OBJ_RTGBEEP || code == OBJ_RTGPRINT;
      // Builds just after a successful read, at run time and with a display context. The build's
      // own result is not passed on, so the read's answer stands.
      if (answer && inline_record && gr_runtime_mode && gr_display_context) gobj_dynamic_build(d, o);
      return answer;
    }
    case OBJ_MSG_CLONE: {
      // The type's handler copies the record first; the table copy then replaces the pointer in
      // the clone, which must not share the source's table.
      const intptr_t answer = type_handler ? type_handler(d, o, msg, arg) : 0;
      if (answer && arg && gobj_code(o) == OBJ_PAINT) paint_clone_table(o, reinterpret_cast<void*>(arg));
      if (answer && arg && gobj_code(o) == OBJ_ANTLEG) antleg_clone(reinterpret_cast<void*>(arg));
      return answer;
    }
    default: return gobj_dynamic_worker_message(d, o, msg, arg);
  }
}
