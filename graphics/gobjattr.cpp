// Attribute tables and attribute blocks (see gobjattr.h).
#include "graphics/gobjattr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/tags/tagref.h"
#include "graphics/drwio.h"

namespace {

// Moves attributes between definition records, caller buffers and drawing streams, using an
// AttrRow table for each field's offset, size and kind. Set and get find the row by id, then
// convert text or copy one array entry. Writing leaves out empty fields and trailing default
// entries; reading restores entry defaults but does not touch a field that has no item in the
// block. The per-entry functions at the end work on an object: they turn an element id into a
// group and an index and go through its message handler.
constexpr int kGetText = 82;  // the longest text field (81) and its zero

size_t bounded_len(const uint8_t* p, size_t max) { return strnlen(reinterpret_cast<const char*>(p), max); }

// Copies a text into a field of `size` bytes: at most size - 1 characters,
// zero-padded.
void put_text(uint8_t* field, size_t size, const char* text) {
  // Clearing first supplies the zero after the text and removes the tail of a longer old one; a
  // null text leaves the field empty. A 16-byte field keeps at most 15 characters.
  std::memset(field, 0, size);
  if (text) std::memcpy(field, text, strnlen(text, size - 1));
}
// Copies a field's text (bounded by the field) into out (kGetText bytes).
void get_text(char* out, const uint8_t* field, size_t size) {
  size_t n = bounded_len(field, size);
  if (n > static_cast<size_t>(kGetText - 1)) n = kGetText - 1;
  std::memcpy(out, field, n);
  out[n] = '\0';
}

// Stores the low 32 bits first; get_f64 joins the halves in the same order, so the two must change
// together.
void put_f64(uint8_t* p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  drw_put_u32(p, static_cast<uint32_t>(bits));
  drw_put_u32(p + 4, static_cast<uint32_t>(bits >> 32));
}
double get_f64(const uint8_t* p) {
  uint64_t bits = drw_get_u32(p) | static_cast<uint64_t>(drw_get_u32(p + 4)) << 32;
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

// Entry defaults: the value words after the tag field.
void entry_defaults(uint8_t* entry, int kind) {
  // Writes only the value words; the tag field, and a symbol entry's name at +54, stay as they
  // are.
  switch (kind) {
    case ATTR_THRESHOLDS:
      drw_put_u32(entry + 54, 63);
      drw_put_u32(entry + 58, 48);
      drw_put_u32(entry + 62, 0);
      break;
    case ATTR_SYMBOLS: drw_put_u32(entry + 70, 0); break;
    case ATTR_PENS: drw_put_u32(entry + 54, 63); break;
    default: break;
  }
}

// A default entry: empty text and the default values, or all values zero
// (an entry never set, as in a zero-filled block).
bool entry_is_default(const uint8_t* e, int kind) {
  if (e[4] != 0) return false;
  switch (kind) {
    case ATTR_THRESHOLDS: {
      uint32_t a = drw_get_u32(e + 54), b = drw_get_u32(e + 58), c = drw_get_u32(e + 62);
      // All zeros in a trailing entry count as default too, although entry_defaults gives 63, 48
      // and 0 when the dropped entry is read back.
      return (a == 63 && b == 48 && c == 0) || (a == 0 && b == 0 && c == 0);
    }
    case ATTR_SYMBOLS:
      return e[54] == 0 && drw_get_u32(e + 70) == 0;
    case ATTR_PENS: {
      uint32_t c = drw_get_u32(e + 54);
      return c == 63 || c == 0;
    }
    default:
      return true;
  }
}

bool field_is_empty(const AttrRow& row, const uint8_t* f) {
  switch (row.kind) {
    case ATTR_SHORT: return drw_get_u16(f) == 0;
    case ATTR_LONG:
    case ATTR_LONG3: return drw_get_u32(f) == 0;
    // The text decides, not the number: a value with an empty text is not stored even if its f64
    // is non-zero.
    case ATTR_VALUE: return f[8] == 0;
    case ATTR_TAG: return f[4] == 0;
    case ATTR_TEXT: return f[0] == 0;
    default: return false;
  }
}

// Entries of an array up to the last one that is not a default entry.
int entries_used(const AttrRow& row, const uint8_t* f) {
  const int esz = attr_entry_size(row.kind);
  int used = 0;
  // Default entries between used ones are counted, because an entry's index is its place in the
  // array: with entries 0 and 3 set the result is 4.
  for (int i = 0; i < row.size / esz; ++i)
    if (!entry_is_default(f + i * esz, row.kind)) used = i + 1;
  return used;
}

bool skip_bytes(GzStream* in, uint32_t n) {
  uint8_t chunk[512];
  while (n > 0) {
    int k = n < sizeof chunk ? static_cast<int>(n) : static_cast<int>(sizeof chunk);
    if (!drw_read_exact(in, chunk, k)) return false;
    n -= static_cast<uint32_t>(k);
  }
  return true;
}

}  // namespace

int attr_entry_size(int kind) {
  switch (kind) {
    case ATTR_THRESHOLDS: return 66;
    case ATTR_SYMBOLS: return 74;
    case ATTR_PENS: return 58;
    default: return 0;
  }
}

const AttrRow* attr_row(const AttrRow* table, int id) {
  // Compared as 16 bits, so a negative int16_t id from AttrValue can still match; the end marker
  // 0xFFFF itself is never found.
  for (const AttrRow* r = table; r && r->id != ATTR_END; ++r)
    if (r->id == static_cast<uint16_t>(id)) return r;
  return nullptr;
}

void attr_set_tag_text(uint8_t* field, const char* text) {
  field[0] = 0xFF;
  field[1] = 0xFF;
  put_text(field + 4, ATTR_TAG_TEXT, text);
  // One byte longer than the field's text, as get_text adds a zero. The kind is worked out from
  // the text after put_text has cut it, so it fits what is stored.
  char copy[ATTR_TAG_TEXT + 1];
  get_text(copy, field + 4, ATTR_TAG_TEXT);
  field[53] = static_cast<uint8_t>(copy[0] ? value_text_kind(copy) : VALUE_TEXT_OTHER);
}

int attr_table_set(const AttrRow* table, uint8_t* record, const AttrValue* v) {
  const AttrRow* row = v ? attr_row(table, v->id) : nullptr;
  if (!row) return 0;
  uint8_t* f = record + row->offset;
  const char* text = static_cast<const char*>(v->value);
  switch (row->kind) {
    case ATTR_SHORT:
      drw_put_u16(f, static_cast<uint16_t>(text ? std::strtol(text, nullptr, 10) : 0));
      return 1;
    case ATTR_LONG:
    case ATTR_LONG3:
      drw_put_u32(f, static_cast<uint32_t>(text ? std::strtol(text, nullptr, 10) : 0));
      return 1;
    case ATTR_VALUE:
      if (!text && row->id == 0x656) {
        // The span in seconds from the span and its unit.
        const int unit = drw_get_i16(record + 48);
        const double factor = unit == 2 ? 60 : unit == 3 ? 3600 : unit == 4 ? 86400 : 1;
        const double span = get_f64(record + 52) * factor;
        put_f64(f, span);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%-8.0lf", span);
        put_text(f + 8, 16, buf);
        return 1;
      }
      put_text(f + 8, 16, text);
      put_f64(f, text ? std::strtod(text, nullptr) : 0.0);
      return 1;
    case ATTR_TAG:
      attr_set_tag_text(f, text);
      return 1;
    case ATTR_TEXT:
      put_text(f, row->size, text);
      return 1;
    default: {
      const int esz = attr_entry_size(row->kind);
      const uint8_t* from = static_cast<const uint8_t*>(v->value);
      // A known id still gives 0 when the entry pointer is null or the index lies outside the
      // array.
      if (!from || v->index < 0 || v->index >= row->size / esz) return 0;
      uint8_t* e = f + v->index * esz;
      char ref[ATTR_TAG_TEXT + 1];
      // The tag part is rebuilt from the text alone, so the address and text kind in the caller's
      // entry are ignored; the bytes from +54 on are copied unchanged.
      get_text(ref, from + 4, ATTR_TAG_TEXT);
      attr_set_tag_text(e, ref);
      std::memcpy(e + ATTR_TAG_SIZE, from + ATTR_TAG_SIZE, static_cast<size_t>(esz - ATTR_TAG_SIZE));
      return 1;
    }
  }
}

int attr_table_get(const AttrRow* table, const uint8_t* record, const AttrValue* v) {
  const AttrRow* row = v ? attr_row(table, v->id) : nullptr;
  if (!row || !v->value) return 0;
  const uint8_t* f = record + row->offset;
  char* out = static_cast<char*>(v->value);
  switch (row->kind) {
    case ATTR_SHORT: std::snprintf(out, kGetText, "%d", drw_get_i16(f)); return 1;
    case ATTR_LONG:
    case ATTR_LONG3: std::snprintf(out, kGetText, "%d", drw_get_i32(f)); return 1;
    case ATTR_VALUE: get_text(out, f + 8, 16); return 1;
    case ATTR_TAG: get_text(out, f + 4, ATTR_TAG_TEXT); return 1;
    case ATTR_TEXT: get_text(out, f, row->size); return 1;
    default: {
      const int esz = attr_entry_size(row->kind);
      if (v->index < 0 || v->index >= row->size / esz) return 0;
      std::memcpy(v->value, f + v->index * esz, static_cast<size_t>(esz));
      return 1;
    }
  }
}

int attr_write_block(const uint8_t* record, const AttrRow* table, GzStream* out) {
  if (!drw_write_u32(out, 0)) return -1;  // the length, patched below
  uint32_t length = 0;
  for (const AttrRow* r = table; r->id != ATTR_END; ++r) {
    const uint8_t* f = record + r->offset;
    int n = r->size;
    if (attr_entry_size(r->kind)) {
      n = entries_used(*r, f) * attr_entry_size(r->kind);
      if (n == 0) continue;
    } else if (field_is_empty(*r, f)) {
      continue;
    }
    uint8_t head[4];
    // Kind 7 with id 0x768 packs to 0x7768. The reader uses only the low 12 bits and takes the
    // kind from its own table, so an id has to fit in 12 bits to be found again.
    drw_put_u16(head, static_cast<uint16_t>(r->kind << 12 | (r->id & 0x0FFF)));
    drw_put_u16(head + 2, static_cast<uint16_t>(n));
    if (!drw_write_exact(out, head, 4) || !drw_write_exact(out, f, n)) return -1;
    length += 4 + static_cast<uint32_t>(n);
  }
  // Goes back over the items and the length word, then forward so that the stream ends up behind
  // the block. A single i16 item makes length 6: 10 back, 4 written, 6 forward.
  const long back = static_cast<long>(length) + 4;
  if (out->seek(-back, SEEK_CUR) != 0 || !drw_write_u32(out, length) ||
      out->seek(static_cast<long>(length), SEEK_CUR) != 0)
    return -1;
  return 0;
}

// Returns -1 on a short read or an item that runs past the block's length; fields read before that
// stay changed in the record.
int attr_read_block(uint8_t* record, const AttrRow* table, GzStream* in) {
  uint32_t left;
  if (!drw_read_u32(in, &left)) return -1;
  uint64_t seen = 0;  // rows that took an item: a repeated id is skipped
  while (left > 0) {
    uint8_t head[4];
    if (left < 4 || !drw_read_exact(in, head, 4)) return -1;
    const int id = drw_get_u16(head) & 0x0FFF;
    const uint32_t n = drw_get_u16(head + 2);
    // left is at least 4 here, so the subtraction cannot wrap. An accepted item therefore ends
    // inside the block, and left reaches exactly 0 after the last one.
    if (n > left - 4) return -1;
    left -= 4 + n;
    const AttrRow* row = attr_row(table, id);
    const int index = row ? static_cast<int>(row - table) : -1;
    // The order of the tests matters: a null row has index -1 and indexes from 64 on do not fit
    // the mask, so both are ruled out before the shift.
    if (!row || index >= 64 || (seen >> index & 1)) {
      if (!skip_bytes(in, n)) return -1;
      continue;
    }
    seen |= uint64_t(1) << index;
    const uint32_t take = n < row->size ? n : row->size;
    uint8_t* f = record + row->offset;
    if (!drw_read_exact(in, f, static_cast<int>(take)) || !skip_bytes(in, n - take)) return -1;
    if (const int esz = attr_entry_size(row->kind)) {
      // Rounds up so that a partly stored entry keeps the bytes it got: 100 bytes of 66-byte
      // entries fill entry 0 and part of entry 1, and defaults start at entry 2.
      for (int i = static_cast<int>((take + esz - 1) / esz); i < row->size / esz; ++i)
        entry_defaults(f + i * esz, row->kind);
    }
  }
  return 0;
}

uint8_t* attr_next_tag_field(AttrIter* it, const AttrRow* table, uint8_t* record, int entries) {
  // A null row means a fresh start. At the end the iterator stays on the ATTR_END row, so further
  // calls keep returning null instead of starting over.
  if (!it->row) {
    it->row = table;
    it->index = 0;
  }
  while (it->row->id != ATTR_END) {
    const AttrRow& r = *it->row;
    uint8_t* f = record + r.offset;
    if (r.kind == ATTR_TAG) {
      // Moves on before returning, since the next call resumes from the iterator alone.
      ++it->row;
      it->index = 0;
      if (f[4]) return f;
      continue;
    }
    if (const int esz = attr_entry_size(r.kind)) {
      const int n = entries < r.size / esz ? entries : r.size / esz;
      while (it->index < n) {
        uint8_t* e = f + it->index * esz;
        ++it->index;
        if (e[4]) return e;
      }
    }
    ++it->row;
    it->index = 0;
  }
  return nullptr;
}

// ---- Per-entry access.

namespace {

// Which field of an entry an element id names.
enum EntryField { ENTRY_TEXT, ENTRY_VALUE1, ENTRY_VALUE2, ENTRY_VALUE3, ENTRY_NAME };

struct EntryRange {
  uint16_t first;
  EntryField field;
};

// The object type picks the ranges, so one id can mean different fields: 0x748 is a threshold
// entry's third value but a symbol entry's only one. For a bar, 0x72A falls in the range from
// 0x728 and gives index 2 and ENTRY_VALUE2. group and kind may be written even when the result is
// false.
bool entry_field(const DrwObject* o, int id, int* group, int* index, EntryField* field, int* kind) {
  static const EntryRange thresholds[] = {
      {0x768, ENTRY_TEXT}, {0x708, ENTRY_VALUE1}, {0x728, ENTRY_VALUE2}, {0x748, ENTRY_VALUE3}};
  static const EntryRange symbols[] = {{0x768, ENTRY_TEXT}, {0x788, ENTRY_NAME}, {0x748, ENTRY_VALUE1}};
  static const EntryRange pens[] = {{0x768, ENTRY_TEXT}, {0x708, ENTRY_VALUE1}};
  const EntryRange* ranges = nullptr;
  int count = 0;
  switch (gobj_code(o)) {
    case OBJ_PAINT:
    case OBJ_BAR:
    case OBJ_MESSAGE:
      ranges = thresholds, count = 4, *group = 0x768, *kind = ATTR_THRESHOLDS;
      break;
    case OBJ_SYMBOL:
      ranges = symbols, count = 3, *group = 0x5FA, *kind = ATTR_SYMBOLS;
      break;
    case OBJ_PEN:
      ranges = pens, count = 2, *group = 0x5FA, *kind = ATTR_PENS;
      break;
    default:
      return false;
  }
  for (int i = 0; i < count; ++i)
    if (id >= ranges[i].first && id < ranges[i].first + 16) {
      *index = id - ranges[i].first;
      *field = ranges[i].field;
      return true;
    }
  return false;
}

// Byte offset of a value field in an entry of `kind`.
int value_offset(int kind, EntryField field) {
  // A symbol entry has its 16-byte name at +54, which puts its number at +70.
  if (kind == ATTR_SYMBOLS) return 70;
  return field == ENTRY_VALUE1 ? 54 : field == ENTRY_VALUE2 ? 58 : 62;
}

}  // namespace

int entry_attr_index(const DrwObject* object, int id, int* group, int* index) {
  EntryField field;
  int kind;
  return entry_field(object, id, group, index, &field, &kind) ? 1 : 0;
}

void gobj_set_entry_attr(DrwDrawing* d, DrwObject* o, const AttrValue* v) {
  int group, index, kind;
  EntryField field;
  if (!entry_field(o, v->id, &group, &index, &field, &kind)) {
    gobj_send(d, o, OBJ_MSG_SET_BY_ID, reinterpret_cast<intptr_t>(v));
    return;
  }
  // Fetches the whole entry, changes one field and sends it back, so that the other fields keep
  // their values. 74 bytes hold the largest of the three entry layouts.
  uint8_t entry[74] = {};
  AttrValue req{static_cast<int16_t>(group), static_cast<int16_t>(index), entry};
  gobj_send(d, o, OBJ_MSG_GET_BY_ID, reinterpret_cast<intptr_t>(&req));
  const char* text = static_cast<const char*>(v->value);
  if (field == ENTRY_TEXT)
    put_text(entry + 4, ATTR_TAG_TEXT, text);
  else if (field == ENTRY_NAME)
    put_text(entry + 54, 16, text);
  else
    drw_put_u32(entry + value_offset(kind, field), static_cast<uint32_t>(text ? std::strtol(text, nullptr, 10) : 0));
  gobj_send(d, o, OBJ_MSG_SET_BY_ID, reinterpret_cast<intptr_t>(&req));
}

int gobj_get_entry_attr(DrwDrawing* d, DrwObject* o, const AttrValue* v) {
  int group, index, kind;
  EntryField field;
  if (!entry_field(o, v->id, &group, &index, &field, &kind)) {
    gobj_send(d, o, OBJ_MSG_GET_BY_ID, reinterpret_cast<intptr_t>(v));
    return 0;
  }
  // Zeroed so that an entry the handler does not fill reads as an empty text or 0.
  uint8_t entry[74] = {};
  AttrValue req{static_cast<int16_t>(group), static_cast<int16_t>(index), entry};
  gobj_send(d, o, OBJ_MSG_GET_BY_ID, reinterpret_cast<intptr_t>(&req));
  char* out = static_cast<char*>(v->value);
  if (!out) return 1;
  if (field == ENTRY_TEXT)
    get_text(out, entry + 4, ATTR_TAG_TEXT);
  else if (field == ENTRY_NAME)
    get_text(out, entry + 54, 16);
  else
    std::snprintf(out, kGetText, "%d", drw_get_i32(entry + value_offset(kind, field)));
  return 1;
}
