// SYMBOL at run time: its items name symbols among the top objects of the
// library-wide symbol drawing; the value tag selects the item whose
// threshold it reaches. A name missing from the symbol drawing is reported
// through the display layer.
#include <cstring>

#include "graphics/dsp.h"
#include "graphics/gobjdynwork.h"
#include "graphics/gobjwork.h"

DrwDrawing* gr_symbol_drawing = nullptr;

namespace {

static_assert(sizeof(DrwSymbolRecord) <= 44 + 32, "SYMBOL run-time record exceeds its type record");

constexpr int SYMBOL_VALUE_TAG = 0;
constexpr int SYMBOL_ITEMS = 54;
constexpr int SYMBOL_ITEM_SIZE = 74;
constexpr int SYMBOL_ITEM_COUNT = 8;
constexpr int SYMBOL_POSITION_TAGS = 646;
constexpr int TAG_FIELD = 54;
constexpr int REPORT_LEVEL = 1;

inline intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

DrwSymbolRecord& symrec(DrwObject* o) { return *gobj_rec<DrwSymbolRecord>(o); }

DrwObject* find_symbol(const char* name) {
  if (!gr_symbol_drawing) return nullptr;
  for (DrwObject* t = gr_symbol_drawing->first; t; t = t->next)
    if (std::strncmp(t->name, name, GR_NAME_LEN) == 0) return t;
  return nullptr;
}

}  // namespace

void symbol_release(DrwObject* o) {
  DrwSymbolRecord& r = symrec(o);
  gr_free(r.table);
  r.table = nullptr;
  r.count = 0;
}

int symbol_build(DrwDrawing* d, DrwObject* o, bool bind_tags) {
  DrwSymbolRecord& r = symrec(o);
  DrwObject* parent = o->parent;
  uint8_t* block = r.def.block;
  if (!block || !parent) return 0;
  symbol_release(o);
  o->rect = parent->rect;
  std::memcpy(o->line, parent->line, sizeof o->line);
  std::memcpy(o->fill, parent->fill, sizeof o->fill);
  parent->flags |= GOBJ_NOT_DRAWN;
  if (bind_tags && !dyn_field_empty(block + SYMBOL_VALUE_TAG)) dyn_bind(d, o, block + SYMBOL_VALUE_TAG, SYMBOL_EL_VALUE);
  if (bind_tags)
    for (uint32_t i = 0; i < 4; ++i) {
      uint8_t* field = block + SYMBOL_POSITION_TAGS + i * TAG_FIELD;
      if (!dyn_field_empty(field)) dyn_bind(d, o, field, SYMBOL_EL_X + i);
    }
  r.table = static_cast<DynSymbol*>(gr_alloc_zero(sizeof(DynSymbol) * SYMBOL_ITEM_COUNT));
  if (!r.table) return 0;
  int n = 0;
  for (int i = 0; i < SYMBOL_ITEM_COUNT; ++i) {
    uint8_t* item = block + SYMBOL_ITEMS + i * SYMBOL_ITEM_SIZE;
    const char* name = reinterpret_cast<const char*>(item + TAG_FIELD);
    if (dyn_field_empty(item) || !name[0]) continue;
    DynSymbol& e = r.table[n];
    std::memcpy(e.name, name, GR_NAME_LEN);
    e.name[GR_NAME_LEN - 1] = 0;
    e.element = static_cast<int16_t>(SYMBOL_EL_FIRST + static_cast<uint32_t>(n));
    e.symbol = find_symbol(e.name);
    if (!e.symbol) {
      dsp_lookup_text(w("NOSYMB"), w(e.name), REPORT_LEVEL);
    } else {
      e.flags = SYMBOL_FOUND;
      if (gobj_send(gr_symbol_drawing, e.symbol, 93, 0) > 0) e.flags |= SYMBOL_ANSWERS;
    }
    if (dyn_field_is_tag(item)) {
      if (bind_tags) dyn_bind(d, o, item, static_cast<uint32_t>(e.element));
    } else {
      e.threshold = dyn_field_number(item);
    }
    ++n;
  }
  // Largest threshold first, as the other threshold tables.
  for (int i = 1; i < n; ++i) {
    const DynSymbol e = r.table[i];
    int j = i - 1;
    while (j >= 0 && r.table[j].threshold < e.threshold) {
      r.table[j + 1] = r.table[j];
      --j;
    }
    r.table[j + 1] = e;
  }
  r.count = static_cast<int16_t>(n);
  r.current = -1;
  return 1;
}

intptr_t symbol_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  if (!o->parent) return 1;
  DrwSymbolRecord& r = symrec(o);
  if (msg != OBJ_MSG_TAG_CHANGED) return 1;
  const DynElementEvent* ev = reinterpret_cast<const DynElementEvent*>(arg);
  if (!ev) return 0;
  if (ev->element != SYMBOL_EL_VALUE) return ev->element > SYMBOL_EL_VALUE && ev->element < 0x815 ? 0 : -1;
  if (dyn_value_to_double(ev->type, ev->value, &r.value) != 0 || r.count <= 0) return 0;
  int k = r.count - 1;
  for (int i = 0; i < r.count; ++i)
    if (r.table[i].threshold <= r.value) {
      k = i;
      break;
    }
  if (k == r.current) return 0;
  r.current = static_cast<int16_t>(k);
  dyn_show_change(d, o->parent);
  return 1;
}
