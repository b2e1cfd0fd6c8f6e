// Records of the dynamic object types, the template variable reference and
// the table object: their storage in drawing files, copies, attribute
// access by identifier and the walk over their tag fields.
//
// Definition blocks stay byte arrays at the offsets of their layouts; each
// dynamic type has one attribute table (rows: scalar fields in offset
// order, then the entry array), which fixes the order in which message 97
// hands out tag fields and so the order in which the table generator gives
// tag names their addresses.
//
// File forms:
//   definition block types   size word (head size 4, 2 or 0), the head,
//                            the attribute block of the definition block;
//                            below level 3 no size word and the block raw
//                            (CHART 856 bytes, PEN 1300, ANTLEG 372)
//   RTGBEEP, RTGPRINT        size word 0 and the attribute block of the
//                            62-byte record; below level 3 its 54 raw bytes
//   TVR                      size word 334 and 334 bytes (332 below level 4)
//   CTOBJ                    always a size word (data length + 8), u32 data
//                            length, data, u32 item count, items of u32
//                            (length + 16), u32 length, bytes, u8 kind,
//                            char[11] name
#pragma once

#include <cstdint>
#include <cstdio>

#include "graphics/gobjattr.h"
#include "graphics/grtree.h"

constexpr int TVR_SIZE = 334;
constexpr int TVR_OLD_SIZE = 332;
constexpr int INLINE_DEF_SIZE = 62;

// The attribute table of a dynamic type (null for other types), its
// definition block size, its head size and its message 97 entry count.
const AttrRow* dyn_attr_table(int code);
int dyn_head_size(int code);
int dyn_tag_entries(int code);

// Messages 10, 11, 64, 95, 96, 97 of the dynamic types, TVR and CTOBJ:
// the answer of the message, 0 for any other type or message.
intptr_t gobj_dyn_message(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t arg);
// Frees what the record readers allocated (CTOBJ data and items).
void gobj_dyn_release(DrwObject* object);

// While set, setting a TVR's tag reference text leaves its parent alone.
extern int gr_template_switch;

// The table object.
struct CtItem {
  uint32_t length;
  uint8_t* bytes;
  uint8_t kind;
  char name[11];
  CtItem* next;
};
struct DrwTableRecord {
  uint32_t length;
  uint8_t* data;
  uint32_t count;
  CtItem* first;
};
// Appends an item holding n bytes (kept in a buffer of n + 1, terminated):
// 0, or -1 without memory.
int ctobj_add_item(DrwObject* table, const void* bytes, uint32_t n, uint8_t kind, const char* name);
// Writes every item as the prefix followed by its text in double quotes,
// and one new line after the last: 0 or -1.
int ctobj_write_items(const DrwObject* table, FILE* out, const char* prefix);
