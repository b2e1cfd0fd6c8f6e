// SYMBOL at run time: its items name symbols among the top objects of the
// library-wide symbol drawing; the value tag selects the item whose
// threshold it reaches. A name missing from the symbol drawing is reported
// through the display layer. The display draws the selected symbol in the
// parent's rectangle (dsp_symbol_update: drawing, symbol object,
// rectangle). Each symbol found gets a display handle at the build, which
// message 3, the release and the preview give back.
#include <cstring>

#include "graphics/drwio.h"
#include "graphics/dsp.h"
#include "graphics/gobjdynwork.h"
#include "graphics/gobjwork.h"

// Turns a definition block into a table of at most eight thresholds with their symbols, then picks
// the entry for the current value as tag events arrive. symbol_build fills and sorts the table,
// symbol_message takes in a new value or threshold and chooses an entry, and the draw message
// shows the one r.current points at. An r.current of -1 means nothing is chosen yet, so the next
// choice counts as a change. A build sets GOBJ_NOT_DRAWN on the parent, and the end of a preview
// clears it.
DrwDrawing* gr_symbol_drawing = nullptr;

namespace {

static_assert(sizeof(DrwSymbolRecord) <= 44 + 32, "SYMBOL run-time record exceeds its type record");

// Byte offsets into the definition block. The value's tag field fills bytes 0 to 53, eight items
// of 74 bytes follow, and 54 + 8 * 74 = 646 is where the four position tags start.
constexpr int SYMBOL_VALUE_TAG = 0;
constexpr int SYMBOL_ITEMS = 54;
constexpr int SYMBOL_ITEM_SIZE = 74;
constexpr int SYMBOL_ITEM_COUNT = 8;
constexpr int SYMBOL_POSITION_TAGS = 646;
constexpr int TAG_FIELD = 54;
constexpr int ITEM_BLINK = 70;
constexpr int REPORT_LEVEL = 1;
constexpr uint32_t BLINK_MASK = 0x3;

inline intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

DrwSymbolRecord& symrec(DrwObject* o) { return *gobj_rec<DrwSymbolRecord>(o); }

DrwObject* find_symbol(const char* name) {
  if (!gr_symbol_drawing) return nullptr;
  // Of two symbols with the same name, the first in the chain wins.
  for (DrwObject* t = gr_symbol_drawing->first; t; t = t->next)
    if (std::strncmp(t->name, name, GR_NAME_LEN) == 0) return t;
  return nullptr;
}

// Largest threshold first, as the other threshold tables.
void sort_symbols(DynSymbol* table, int n) {
  for (int i = 1; i < n; ++i) {
    const DynSymbol e = table[i];
    int j = i - 1;
    // The strict comparison leaves equal thresholds in their present order. Thresholds 10, 50, 30
    // become 50, 30, 10.
    while (j >= 0 && table[j].threshold < e.threshold) {
      table[j + 1] = table[j];
      --j;
    }
    table[j + 1] = e;
  }
}

// A tag threshold's new value: 0, or -1 when no entry has the element.
int threshold_changed(DrwSymbolRecord& r, const DynElementEvent* ev) {
  double v;
  if (dyn_value_to_double(ev->type, ev->value, &v) != 0) return -1;
  for (int i = 0; i < r.count; ++i)
    if (static_cast<uint32_t>(r.table[i].element) == ev->element) {
      if (r.table[i].threshold != v) {
        r.table[i].threshold = v;
        sort_symbols(r.table, r.count);
        // Sorting may have moved the entries, so the old index can name a different one; -1 makes
        // the caller choose and show again.
        r.current = -1;
      }
      return 0;
    }
  return -1;
}

}  // namespace

void symbol_release_handles(DrwDrawing* d, DrwObject* o) {
  DrwSymbolRecord& r = symrec(o);
  for (int i = 0; r.table && i < r.count; ++i)
    if (r.table[i].handle) {
      dsp_release_handle(w(d), r.table[i].handle);
      // A zeroed handle lets this run again over the same table, as it does when a preview ends,
      // without giving a handle back twice.
      r.table[i].handle = 0;
    }
}

void symbol_release(DrwDrawing* d, DrwObject* o) {
  DrwSymbolRecord& r = symrec(o);
  // The handles are held in the table, so they go back before it is freed.
  symbol_release_handles(d, o);
  gr_free(r.table);
  r.table = nullptr;
  r.count = 0;
  r.current = -1;
}

int symbol_build(DrwDrawing* d, DrwObject* o, bool bind_tags) {
  DrwSymbolRecord& r = symrec(o);
  DrwObject* parent = o->parent;
  uint8_t* block = r.def.block;
  if (!block || !parent) return 0;
  // A rebuild drops the earlier table and its handles first, and leaves count at 0 should the
  // allocation below fail.
  symbol_release(d, o);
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
    // Unused items are skipped and the rest packed: with items 0 and 2 filled, the entries are 0
    // and 1, with elements SYMBOL_EL_FIRST and SYMBOL_EL_FIRST + 1.
    if (dyn_field_empty(item) || !name[0]) continue;
    DynSymbol& e = r.table[n];
    std::memcpy(e.name, name, GR_NAME_LEN);
    e.name[GR_NAME_LEN - 1] = 0;
    e.element = static_cast<int16_t>(SYMBOL_EL_FIRST + static_cast<uint32_t>(n));
    e.blink = static_cast<int16_t>(drw_get_u32(item + ITEM_BLINK) & BLINK_MASK);
    e.symbol = find_symbol(e.name);
    if (!e.symbol) {
      // The entry stays in the table without a symbol, so its threshold still takes part in the
      // choice and drawing shows nothing for it.
      dsp_lookup_text(w("NOSYMB"), w(e.name), REPORT_LEVEL);
    } else {
      e.flags = SYMBOL_FOUND;
      if (gobj_send(gr_symbol_drawing, e.symbol, OBJ_MSG_CAPABILITY, 0) > 0) e.flags |= SYMBOL_ANSWERS;
      e.handle = dsp_object_handle(w(e.symbol));
    }
    if (dyn_field_is_tag(item)) {
      // Until the tag's first event this threshold is the 0 left by the zeroed table.
      if (bind_tags) dyn_bind(d, o, item, static_cast<uint32_t>(e.element));
    } else {
      e.threshold = dyn_field_number(item);
    }
    ++n;
  }
  sort_symbols(r.table, n);
  r.count = static_cast<int16_t>(n);
  r.current = -1;
  return 1;
}

intptr_t symbol_preview_step(DrwDrawing* d, DrwObject* o, DynPreviewStep* step) {
  DrwSymbolRecord& r = symrec(o);
  DrwObject* parent = o->parent;
  if (!step || !parent) return 0;
  switch (step->phase) {
    case 0: {
      r.preview = 0;
      if (d->first) gobj_send(d, d->first, OBJ_MSG_OUTLINE, w(&parent->rect));
      const int built = symbol_build(d, o, false);
      // The preview draws no symbols: the handles go back at once.
      symbol_release_handles(d, o);
      return built;
    }
    case 1: {
      if (r.count <= 0) {
        step->phase = 0;
        return 0;
      }
      // Steps from the smallest threshold to the largest and wraps: with three entries current
      // runs 2, 1, 0, 2.
      r.current = static_cast<int16_t>(r.count - 1 - static_cast<int>(r.preview));
      gobj_set_blink(d, parent, r.table[r.current].blink);
      r.preview = (r.preview + 1) % static_cast<uint32_t>(r.count);
      step->phase = 1;
      return 1;
    }
    default:
      symbol_release(d, o);
      parent->flags &= ~static_cast<uint32_t>(GOBJ_NOT_DRAWN);
      return 1;
  }
}

intptr_t symbol_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  if (!o->parent) return 1;
  DrwSymbolRecord& r = symrec(o);
  switch (msg) {
    case OBJ_MSG_PREPARE: symbol_release_handles(d, o); return 1;
    case OBJ_MSG_PREVIEW: return symbol_preview_step(d, o, reinterpret_cast<DynPreviewStep*>(arg));
    case OBJ_MSG_DRAW:
      if (r.table && r.current >= 0 && r.current < r.count && r.table[r.current].symbol)
        dsp_symbol_update(w(d), w(r.table[r.current].symbol), w(&o->parent->rect));
      return 1;
    case OBJ_MSG_TAG_CHANGED: break;
    default: return 1;
  }
  const DynElementEvent* ev = reinterpret_cast<const DynElementEvent*>(arg);
  if (!ev) return 0;
  if (ev->element >= SYMBOL_EL_X && ev->element < SYMBOL_EL_X + 4) {
    dyn_move_by_tags(d, o->parent);
    return 0;
  }
  // Relies on the element numbers being ordered: the value, then the items, then the four
  // positions.
  if (ev->element > SYMBOL_EL_VALUE && ev->element < SYMBOL_EL_X) {
    // A tag threshold: the table sorted again and the value's entry chosen anew.
    if (threshold_changed(r, ev) != 0) return 0;
  } else if (ev->element != SYMBOL_EL_VALUE) {
    return -1;
  } else if (dyn_value_to_double(ev->type, ev->value, &r.value) != 0) {
    return 0;
  }
  if (r.count <= 0) return 0;
  // A value below all thresholds falls to the last entry, the smallest. With 50, 30, 10 a value of
  // 35 picks index 1 and a value of 5 picks index 2.
  int k = r.count - 1;
  for (int i = 0; i < r.count; ++i)
    if (r.table[i].threshold <= r.value) {
      k = i;
      break;
    }
  // The same entry again needs no redraw.
  if (k == r.current) return 0;
  r.current = static_cast<int16_t>(k);
  if (gr_quick_redraw && (d->state & DRW_STATE_SHOWN))
    dsp_value_area(w(d), w(&o->parent->rect));  // the display layer's area update
  else
    dyn_show_change(d, o->parent);
  return 1;
}
