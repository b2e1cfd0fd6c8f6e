// ANTLEG at run time: a LEGEND's range, steps, number format and label
// mode taken from the definition block and then from tags, or, with a
// mailbox maximum tag, from the replies of a history server.
//
// Replies come from another process, so the item count of a reply is
// checked against its length, and a label index against the LEGEND's label
// table, before either is used.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "graphics/drwio.h"
#include "graphics/dsp.h"
#include "graphics/dspreq.h"
#include "graphics/gobjdynwork.h"
#include "graphics/gobjrec.h"
#include "graphics/gobjwork.h"
#include "graphics/grhost.h"
#include "kernel/kx.h"

namespace {

static_assert(sizeof(DrwAntlegRecord) <= 4 + 32, "ANTLEG run-time record exceeds its type record");

// Definition block layout of ANTLEG.
constexpr int AL_MAX = 0;
constexpr int AL_MAX_TAG = 24;
constexpr int AL_MIN = 78;
constexpr int AL_MIN_TAG = 102;
constexpr int AL_MAJOR = 156;
constexpr int AL_MAJOR_TAG = 180;
constexpr int AL_MINOR = 234;
constexpr int AL_MINOR_TAG = 258;
constexpr int AL_FORMAT = 312;
constexpr int AL_ORIENTATION = 360;
constexpr int AL_SCALE_MODE = 364;
constexpr int AL_LABEL_MODE = 368;
constexpr int FORMAT_SIZE = 32;
constexpr int LABEL_TABLE_MODE = 2;
// Labels beyond this many major ticks could not be drawn apart anyway.
constexpr int MAX_LABELS = 4096;
// Request block: four names, then mode and value.
constexpr int REQUEST_NAME = 16;
constexpr int REQUEST_MODE = 64;
constexpr int REQUEST_VALUE = 68;
constexpr int REQUEST_SIZE = 72;
constexpr int32_t REQUEST_OPEN = 1;
constexpr int32_t REQUEST_CLOSE = 2;
// Reply operations and item fields.
enum : uint16_t { OP_REDRAW = 15, OP_SCALE = 16, OP_LABEL = 17, OP_FORMAT = 18, OP_SAVED_FORMAT = 19 };
constexpr int ITEM_MIN = 0, ITEM_MAX = 8, ITEM_MAJOR = 16, ITEM_MINOR = 24, ITEM_ORIENTATION = 32,
              ITEM_LABEL_MODE = 36, ITEM_INDEX = 0, ITEM_LABEL = 4, ITEM_FORMAT = 0;
// LEGEND tag slots: maximum, minimum, major, minor.
constexpr int SLOT_MAX = 0, SLOT_MIN = 1, SLOT_MAJOR = 2, SLOT_MINOR = 3;

inline intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

DrwAntlegRecord& alrec(DrwObject* o) { return *gobj_rec<DrwAntlegRecord>(o); }

DrwLegendRecord* legend_of(DrwObject* o) {
  return o->parent && gobj_code(o->parent) == OBJ_LEGEND ? gobj_rec<DrwLegendRecord>(o->parent) : nullptr;
}

// A bounded copy of a 32-byte text field, always terminated.
void copy_format(char* to, const void* from) {
  std::memcpy(to, from, FORMAT_SIZE - 1);
  to[FORMAT_SIZE - 1] = 0;
}

void label_width(DrwObject* o) {
  DrwLegendRecord* lg = legend_of(o);
  if (!lg) return;
  char picture[FORMAT_SIZE];
  copy_format(picture, lg->format);
  char format[FORMAT_SIZE + 8];
  alrec(o).label_width = dyn_number_format(picture, format, sizeof format);
}

// The definition's settings into the LEGEND.
void take_definition(DrwObject* o) {
  DrwLegendRecord* lg = legend_of(o);
  const uint8_t* b = alrec(o).def.block;
  o->parent->flags |= GOBJ_TAGS;
  lg->minimum = dyn_get_f64(b + AL_MIN);
  lg->maximum = dyn_get_f64(b + AL_MAX);
  lg->major = dyn_get_f64(b + AL_MAJOR);
  lg->minor = dyn_get_f64(b + AL_MINOR);
  copy_format(lg->format, b + AL_FORMAT);
  copy_format(lg->saved_format, b + AL_FORMAT);
  lg->orientation = static_cast<int16_t>(drw_get_i32(b + AL_ORIENTATION));
  lg->scale_mode = static_cast<int16_t>(drw_get_i32(b + AL_SCALE_MODE));
  lg->label_mode = static_cast<int16_t>(drw_get_i32(b + AL_LABEL_MODE));
}

// Major intervals of the scale, as the LEGEND counts them: step sizes in
// scale mode 1 (unless the range is empty), counts in mode 0.
int major_intervals(const DrwLegendRecord& lg) {
  const double range = lg.maximum - lg.minimum;
  if (lg.major == 0) return 0;
  const double n = lg.scale_mode == 1 && range != 0 ? std::trunc(range / lg.major) : std::trunc(lg.major);
  if (!(n >= 1)) return 0;  // also NaN
  return n > MAX_LABELS - 1 ? MAX_LABELS - 1 : static_cast<int>(n);
}

void send_request(DrwDrawing* d, DrwLegendRecord* lg, int32_t mode) {
  drw_put_u32(lg->history + REQUEST_MODE, static_cast<uint32_t>(mode));
  dsp_request(w(d), ANTLEG_REQUEST_CODE, lg->history, REQUEST_SIZE);
}

// Message 91: the tag addresses; a mailbox maximum opens the history.
void bound(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev) {
  DrwLegendRecord* lg = legend_of(o);
  int slot;
  double current;
  switch (ev->element) {
    case ANTLEG_EL_MAX: slot = SLOT_MAX; current = lg->maximum; break;
    case ANTLEG_EL_MIN: slot = SLOT_MIN; current = lg->minimum; break;
    case ANTLEG_EL_MAJOR: slot = SLOT_MAJOR; current = lg->major; break;
    case ANTLEG_EL_MINOR: slot = SLOT_MINOR; current = lg->minor; break;
    default: return;
  }
  lg->tags[slot] = ev->tag;
  if (ev->element == ANTLEG_EL_MAX && ev->type == KX_LT_MAILBOX) {
    lg->legend_flags |= LEGEND_HISTORY;
    std::memset(lg->history, 0, sizeof lg->history);
    std::memcpy(lg->history, o->ident, REQUEST_NAME);
    if (ev->owner) {
      std::memcpy(lg->history + REQUEST_NAME, ev->owner->name, REQUEST_NAME);
      std::memcpy(lg->history + 2 * REQUEST_NAME, ev->owner->second, REQUEST_NAME);
    }
    drw_put_u32(lg->history + REQUEST_VALUE, 0);
    send_request(d, lg, REQUEST_OPEN);
    return;
  }
  if (!gr_no_initial_writes) dyn_write_number(d, o, ev->tag, ev->type, current);
}

// Message 92 for the tag elements: 1 when the LEGEND changed.
intptr_t changed(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev) {
  DrwLegendRecord* lg = legend_of(o);
  if (ev->element == ANTLEG_EL_REPLY) {
    AntlegReply reply;
    if (ev->type != KX_LT_MAILBOX || antleg_reply_read(static_cast<const uint8_t*>(ev->value), ev->length, &reply) != 0)
      return 0;
    // The display layer hears of the history reply (drawing, object,
    // operation, 0 repeats, item count).
    dsp_value_history(w(d), w(o), reply.operation, 0, static_cast<intptr_t>(reply.count));
    return antleg_reply_apply(d, o, &reply);
  }
  if (ev->element < ANTLEG_EL_MIN || ev->element > ANTLEG_EL_MINOR) return -1;
  double v;
  if (dyn_value_to_double(ev->type, ev->value, &v) != 0) return 0;
  switch (ev->element) {
    case ANTLEG_EL_MIN:
    case ANTLEG_EL_MAX: {
      // The other bound is read along when it has a tag.
      const bool is_min = ev->element == ANTLEG_EL_MIN;
      (is_min ? lg->minimum : lg->maximum) = v;
      double other;
      if (dyn_fetch(d, lg->tags[is_min ? SLOT_MAX : SLOT_MIN], &other) == 0) (is_min ? lg->maximum : lg->minimum) = other;
      break;
    }
    case ANTLEG_EL_MAJOR:
      lg->major = v;
      antleg_label_table(o);
      break;
    default: lg->minor = v; break;
  }
  return 1;
}

// Frees the label table this ANTLEG made; the LEGEND forgets it when it is
// still the LEGEND's.
void free_table(DrwObject* o) {
  DrwAntlegRecord& r = alrec(o);
  DrwLegendRecord* lg = legend_of(o);
  if (lg && lg->label_table == r.table) lg->label_table = nullptr;
  gr_free(r.table);
  r.table = nullptr;
  r.labels = 0;
}

}  // namespace

int antleg_label_table(DrwObject* o) {
  DrwLegendRecord* lg = legend_of(o);
  if (!lg) return -1;
  DrwAntlegRecord& r = alrec(o);
  const int n = major_intervals(*lg) + 1;
  char* table = static_cast<char*>(gr_alloc_zero(static_cast<size_t>(n) * ANTLEG_LABEL));
  if (!table) return -1;
  // Labels that still have a tick are kept.
  if (r.table && lg->label_table == r.table && r.labels > 0)
    std::memcpy(table, r.table, static_cast<size_t>(n < r.labels ? n : r.labels) * ANTLEG_LABEL);
  free_table(o);
  lg->label_table = r.table = table;
  r.labels = n;
  return 0;
}

void antleg_clone(void* copy) {
  DrwAntlegRecord* c = static_cast<DrwAntlegRecord*>(copy);
  c->table = nullptr;
  c->labels = 0;
}

int antleg_reply_read(const uint8_t* data, size_t length, AntlegReply* out) {
  if (!data || length < ANTLEG_REPLY_HEAD) return -1;
  AntlegReply r;
  r.operation = static_cast<uint16_t>(drw_get_u32(data) & 0xFFFF);
  r.count = drw_get_u32(data + 4);
  // The count comes from another process: it must fit the bytes received.
  if (r.count > (length - ANTLEG_REPLY_HEAD) / ANTLEG_ITEM) return -1;
  r.items = data + ANTLEG_REPLY_HEAD;
  *out = r;
  return 0;
}

int antleg_reply_apply(DrwDrawing*, DrwObject* o, const AntlegReply* reply) {
  DrwLegendRecord* lg = legend_of(o);
  if (!lg) return 0;
  DrwAntlegRecord& r = alrec(o);
  const uint8_t* item = reply->items;
  switch (reply->operation) {
    case OP_REDRAW: return 1;
    case OP_SCALE: {
      if (reply->count < 1) return 0;
      lg->minimum = dyn_get_f64(item + ITEM_MIN);
      lg->maximum = dyn_get_f64(item + ITEM_MAX);
      lg->major = dyn_get_f64(item + ITEM_MAJOR);
      lg->minor = dyn_get_f64(item + ITEM_MINOR);
      const int32_t orientation = drw_get_i32(item + ITEM_ORIENTATION);
      const int32_t mode = drw_get_i32(item + ITEM_LABEL_MODE);
      if (orientation != -1) lg->orientation = static_cast<int16_t>(orientation);
      if (mode != -1) lg->label_mode = static_cast<int16_t>(mode);
      antleg_label_table(o);
      return 1;
    }
    case OP_LABEL: {
      if (lg->label_mode != LABEL_TABLE_MODE || !lg->label_table) return 0;
      int taken = 0;
      for (uint32_t i = 0; i < reply->count; ++i) {
        const uint8_t* it = item + static_cast<size_t>(i) * ANTLEG_ITEM;
        const int32_t index = drw_get_i32(it + ITEM_INDEX);
        // The index must name an entry of the table.
        if (index < 0 || index >= r.labels) continue;
        copy_format(lg->label_table + static_cast<size_t>(index) * ANTLEG_LABEL, it + ITEM_LABEL);
        ++taken;
      }
      return taken ? 1 : 0;
    }
    case OP_FORMAT:
      if (reply->count < 1) return 0;
      copy_format(lg->format, item + ITEM_FORMAT);
      label_width(o);
      return 1;
    case OP_SAVED_FORMAT:
      copy_format(lg->format, lg->saved_format);
      label_width(o);
      return 1;
    default: return 0;
  }
}

int antleg_build(DrwDrawing* d, DrwObject* o, bool bind_tags) {
  DrwAntlegRecord& r = alrec(o);
  uint8_t* b = r.def.block;
  if (!b || !legend_of(o)) return 0;
  take_definition(o);
  if (bind_tags) {
    if (!dyn_field_empty(b + AL_MAX_TAG) && dyn_bind(d, o, b + AL_MAX_TAG, ANTLEG_EL_MAX) == KX_LT_MAILBOX)
      dsp_attr_setup(w(d), w(o), w(b + AL_MAX_TAG), ANTLEG_EL_MAX);
    if (!dyn_field_empty(b + AL_MIN_TAG)) dyn_bind(d, o, b + AL_MIN_TAG, ANTLEG_EL_MIN);
    if (!dyn_field_empty(b + AL_MAJOR_TAG)) dyn_bind(d, o, b + AL_MAJOR_TAG, ANTLEG_EL_MAJOR);
    if (!dyn_field_empty(b + AL_MINOR_TAG)) dyn_bind(d, o, b + AL_MINOR_TAG, ANTLEG_EL_MINOR);
  }
  if (gr_index_find(d, o->ident) != o && gr_index_insert(d, o) != 0) return 0;
  return 1;
}

void antleg_release(DrwDrawing* d, DrwObject* o) {
  DrwLegendRecord* lg = legend_of(o);
  if (lg && gr_runtime_mode && (lg->legend_flags & LEGEND_HISTORY)) {
    send_request(d, lg, REQUEST_CLOSE);
    lg->legend_flags &= static_cast<uint16_t>(~LEGEND_HISTORY);
  }
  free_table(o);
}

intptr_t antleg_preview_step(DrwDrawing* d, DrwObject* o, DynPreviewStep* step) {
  if (!step || !legend_of(o) || !alrec(o).def.block) return 0;
  switch (step->phase) {
    case 0:
      take_definition(o);
      return gobj_send(d, o, OBJ_MSG_PREPARE, 0);
    case 1:
      drw_paint(d, w(&o->parent->rect));
      step->phase = 0;
      return 0;
    default:
      // The label table made for the preview goes with it.
      free_table(o);
      return 1;
  }
}

intptr_t antleg_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  if (!legend_of(o)) return 1;
  switch (msg) {
    case OBJ_MSG_PREPARE:
      label_width(o);
      return antleg_label_table(o) == 0 ? 1 : 0;
    case OBJ_MSG_PREVIEW: return antleg_preview_step(d, o, reinterpret_cast<DynPreviewStep*>(arg));
    case OBJ_MSG_TAG_BOUND: {
      const DynElementEvent* ev = reinterpret_cast<const DynElementEvent*>(arg);
      if (!ev) return 0;
      bound(d, o, ev);
      return 1;
    }
    case OBJ_MSG_TAG_CHANGED: {
      const DynElementEvent* ev = reinterpret_cast<const DynElementEvent*>(arg);
      if (!ev) return 0;
      const intptr_t answer = changed(d, o, ev);
      if (answer == 1) dyn_show_change(d, o->parent);
      return answer;
    }
    default: return gobj_send(d, o->parent, msg, arg);
  }
}
