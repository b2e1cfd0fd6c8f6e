// PEN at run time: a pen of its parent CHART. The build turns the PEN's
// definition block into the chart's pen record, field by field, and hands
// it to the chart, which keeps its own copy; the PEN itself keeps nothing.
#include <cstring>

#include "graphics/drwio.h"
#include "graphics/dsp.h"
#include "graphics/gobjchart.h"
#include "graphics/gobjdynwork.h"

namespace {

// Definition block layout of PEN.
constexpr int PEN_VALUE_FIELD = 112;
constexpr int PEN_SECOND_FIELD = 166;
constexpr int PEN_STYLE_LOW = 220;
constexpr int PEN_STYLE_HIGH = 224;
constexpr int PEN_MIN_VALUE = 228;
constexpr int PEN_MAX_VALUE = 252;
constexpr int PEN_MIN_FIELD = 276;
constexpr int PEN_MAX_FIELD = 330;
constexpr int PEN_ITEMS = 384;
constexpr int PEN_ITEM_SIZE = 58;
constexpr int PEN_ITEM_COUNT = 16;
constexpr int PEN_ITEM_COLOUR = 54;
constexpr int PEN_BIT13 = 1316;
constexpr int PEN_BIT12 = 1320;
// Pen record fields.
constexpr int REC_VALUE_TAG = 0, REC_SECOND_TAG = 4, REC_MIN_TAG = 8, REC_MAX_TAG = 12, REC_WORD = 16, REC_NAME = 18,
              REC_MIN = 34, REC_MAX = 42, REC_ENTRY = 50, REC_ENTRIES = 52, REC_TABLE = 54;
// Colour entry fields.
constexpr int COL_COLOUR = 8, COL_SECOND = 12, COL_BLINK = 16, COL_ELEMENT = 18, COL_TAG = 20;

inline intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

// A tag field's address: 0 when the field is empty or not resolved (its
// first 16 bits 0xFFFF).
uint32_t tag_address(const uint8_t* field) {
  if (dyn_field_empty(field) || drw_get_u16(field) == 0xFFFF) return 0;
  return drw_get_u32(field);
}

void put_u64(uint8_t* p, uint64_t v) {
  drw_put_u32(p, static_cast<uint32_t>(v));
  drw_put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

ChartState* chart_of(DrwObject* o) {
  if (!o->parent || gobj_code(o->parent) != OBJ_CHART) return nullptr;
  return gobj_rec<DrwChartRecord>(o->parent)->state;
}

}  // namespace

int pen_record_make(DrwObject* o, uint8_t* rec, uint8_t** colours) {
  uint8_t* b = gobj_rec<DrwDefRecord>(o)->block;
  *colours = nullptr;
  std::memset(rec, 0, PEN_RECORD);
  if (!b) return -1;
  drw_put_u32(rec + REC_VALUE_TAG, tag_address(b + PEN_VALUE_FIELD));
  drw_put_u32(rec + REC_SECOND_TAG, tag_address(b + PEN_SECOND_FIELD));
  drw_put_u32(rec + REC_MIN_TAG, tag_address(b + PEN_MIN_FIELD));
  drw_put_u32(rec + REC_MAX_TAG, tag_address(b + PEN_MAX_FIELD));
  uint32_t word = (drw_get_u32(b + PEN_STYLE_LOW) & 0xFF) | drw_get_u32(b + PEN_STYLE_HIGH) << 8;
  if (drw_get_u32(b + PEN_BIT13)) word |= 0x2000;
  if (drw_get_u32(b + PEN_BIT12)) word |= 0x1000;
  drw_put_u16(rec + REC_WORD, static_cast<uint16_t>(word));
  std::memcpy(rec + REC_NAME, o->name, GR_NAME_LEN);
  dyn_put_f64(rec + REC_MIN, dyn_get_f64(b + PEN_MIN_VALUE));
  dyn_put_f64(rec + REC_MAX, dyn_get_f64(b + PEN_MAX_VALUE));
  drw_put_u16(rec + REC_ENTRY, 0xFFFF);
  // The colour table: the non-empty items, largest threshold first.
  DynThreshold entries[PEN_ITEM_COUNT] = {};
  int n = 0;
  for (int i = 0; i < PEN_ITEM_COUNT; ++i) {
    uint8_t* item = b + PEN_ITEMS + i * PEN_ITEM_SIZE;
    if (dyn_field_empty(item)) continue;
    DynThreshold& e = entries[n];
    e.element = static_cast<int16_t>(PEN_EL_FIRST + static_cast<uint32_t>(n));
    e.colour_a = e.colour_b = drw_get_i32(item + PEN_ITEM_COLOUR);
    if (dyn_field_is_tag(item)) {
      // The entry knows its tag, so that a change of it reaches this pen's
      // entry and not another pen's with the same element.
      e.tag = tag_address(item);
    } else {
      e.threshold = dyn_field_number(item);
    }
    ++n;
  }
  dyn_threshold_sort(entries, n);
  drw_put_u16(rec + REC_ENTRIES, static_cast<uint16_t>(n));
  if (!n) return 0;
  uint8_t* table = static_cast<uint8_t*>(gr_alloc_zero(static_cast<size_t>(n) * PEN_COLOUR_ENTRY));
  if (!table) {
    drw_put_u16(rec + REC_ENTRIES, 0);
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    uint8_t* e = table + i * PEN_COLOUR_ENTRY;
    dyn_put_f64(e, entries[i].threshold);
    drw_put_u32(e + COL_COLOUR, static_cast<uint32_t>(entries[i].colour_a));
    drw_put_u32(e + COL_SECOND, static_cast<uint32_t>(entries[i].colour_b));
    e[COL_BLINK] = entries[i].blink;
    drw_put_u16(e + COL_ELEMENT, static_cast<uint16_t>(entries[i].element));
    drw_put_u32(e + COL_TAG, entries[i].tag);
  }
  put_u64(rec + REC_TABLE, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(table)));
  *colours = table;
  return n;
}

int pen_build(DrwDrawing* d, DrwObject* o) {
  ChartState* chart = chart_of(o);
  uint8_t* b = gobj_rec<DrwDefRecord>(o)->block;
  if (!chart || !b) return 0;
  if (!(chart->flags & CHART_HISTORY) && !tag_address(b + PEN_VALUE_FIELD)) return 0;
  uint8_t rec[PEN_RECORD];
  uint8_t* colours;
  if (pen_record_make(o, rec, &colours) < 0) return 0;
  ObjAttrRequest req{static_cast<int16_t>(PEN_ATTR), 0, w(rec)};
  const intptr_t taken = gobj_send(d, o->parent, OBJ_MSG_SET_ATTR, w(&req));
  gr_free(colours);  // the chart keeps its own copy
  // Threshold tags are bound once the chart holds the pen's entries, so a
  // layer that answers a binding at once finds the entry to keep it in.
  int n = 0;
  for (int i = 0; i < PEN_ITEM_COUNT; ++i) {
    uint8_t* item = b + PEN_ITEMS + i * PEN_ITEM_SIZE;
    if (dyn_field_empty(item)) continue;
    if (dyn_field_is_tag(item)) dyn_bind(d, o->parent, item, PEN_EL_FIRST + static_cast<uint32_t>(n));
    ++n;
  }
  if (!dyn_field_empty(b + PEN_MIN_FIELD)) dyn_bind(d, o->parent, b + PEN_MIN_FIELD, PEN_EL_MIN);
  if (!dyn_field_empty(b + PEN_MAX_FIELD)) dyn_bind(d, o->parent, b + PEN_MAX_FIELD, PEN_EL_MAX);
  return taken == 1 ? 1 : 0;
}
