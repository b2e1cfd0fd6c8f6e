// Attribute tables of the dynamic object types and the attribute blocks
// their definition records are stored as.
//
// A definition block is a byte array at fixed offsets (the layouts of the
// dynamic types); its attribute table names each field by element id with
// its size, kind and offset. Through the table an attribute is set or read
// as text (or, for entry arrays, an entry), the non-empty attributes are
// written to a drawing stream as a self-describing block, such a block is
// read back (attributes the table does not know are skipped), and the tag
// fields of a block are walked.
//
// Attribute block: u32 length of the items, then items of u16 key (kind in
// the top 4 bits, element id in the low 12), u16 n and n bytes.
//
// Field kinds:
//   1 i16   2, 3 i32   4 f64 then its text at +8 (16 bytes)
//   5 tag field (54 bytes): u32 tag address, text of at most 49 bytes at
//     +4 (terminated by the end of the field when not by a zero), text kind
//     at +53
//   6 text of the field's size
//   7 threshold entries (66 bytes): tag field, u32 colour A (63), u32
//     colour B (48), u32 blink mode (0)
//   8 symbol entries (74 bytes): tag field, char[16] symbol name, u32 (0)
//   9 pen entries (58 bytes): tag field, u32 colour (63)
// Texts are never read past their fields; a stored item larger than its
// field fills the field and the rest is skipped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graphics/grgzstream.h"
#include "graphics/grtree.h"

enum AttrKind : uint16_t {
  ATTR_SHORT = 1, ATTR_LONG = 2, ATTR_LONG3 = 3, ATTR_VALUE = 4, ATTR_TAG = 5, ATTR_TEXT = 6,
  ATTR_THRESHOLDS = 7, ATTR_SYMBOLS = 8, ATTR_PENS = 9
};

constexpr int ATTR_TAG_SIZE = 54;
constexpr int ATTR_TAG_TEXT = 49;
constexpr int ATTR_VALUE_SIZE = 24;
constexpr uint16_t ATTR_END = 0xFFFF;

struct AttrRow {
  uint16_t id;                 // element id; ATTR_END ends the table
  uint16_t size;               // bytes of the field (of all entries of an array)
  uint16_t kind;
  uint16_t offset;
};

// The argument of set and get: kinds 1-6 take a text, kinds 7-9 an entry
// (a buffer of the kind's entry layout) at `index`.
struct AttrValue {
  int16_t id;
  int16_t index;
  void* value;
};

// Message 97's iterator: the entry index and the current row (null at the
// start). Script objects read the same state as two 32-bit words and keep
// their position in the second; it is a named member so that a caller's
// `AttrIter iter{}` starts every object at zero.
struct AttrIter {
  int16_t index;
  int16_t reserved;
  int32_t cursor;
  const AttrRow* row;
};
static_assert(offsetof(AttrIter, cursor) == 4, "script objects read the second word");

// Bytes of one entry of kinds 7-9 (0 for the other kinds).
int attr_entry_size(int kind);
const AttrRow* attr_row(const AttrRow* table, int id);

// Set: 1 when the id is in the table, else 0 (nothing changed).
int attr_table_set(const AttrRow* table, uint8_t* record, const AttrValue* value);
// Get: 1 when the id is in the table, else 0 (the value untouched). Text
// results are written to value->value, which must hold 82 bytes.
int attr_table_get(const AttrRow* table, const uint8_t* record, const AttrValue* value);

int attr_write_block(const uint8_t* record, const AttrRow* table, GzStream* out);
int attr_read_block(uint8_t* record, const AttrRow* table, GzStream* in);
// The next non-empty tag field (kind 5 rows, and entries 0..entries-1 of
// rows of kinds 7-9), or null at the end.
uint8_t* attr_next_tag_field(AttrIter* iter, const AttrRow* table, uint8_t* record, int entries);

// Sets a tag field's text (cut to 48 characters): tag address "none", the
// text kind recomputed.
void attr_set_tag_text(uint8_t* field, const char* text);

// Per-entry access by element id (see the ranges in gobjattr.cpp): set and
// get go to the object's handler through messages 96 and 95 with the group
// id and entry index; other ids pass to the handler unchanged.
int entry_attr_index(const DrwObject* object, int id, int* group, int* index);
void gobj_set_entry_attr(DrwDrawing* drawing, DrwObject* object, const AttrValue* value);
int gobj_get_entry_attr(DrwDrawing* drawing, DrwObject* object, const AttrValue* value);
