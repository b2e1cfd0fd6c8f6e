// Template variable objects (TVO): the variables of a drawing template,
// named entries with a description and a value, kept in circular doubly
// linked lists through a sentinel entry (flags 0x10).
//
// After a drawing is read, every nested TVO below a top-level object hands
// its entries to the template root (the TVO among the generic children of
// the top-level object); each entry keeps the id of the TVO that owns it,
// so that every TVO writes back only its own entries.
//
// File form: size word 90 (from level 3 on), template name char[16],
// template text char[64], flags u16, variable count u32, visible count
// u32; then per variable: size word 130 (from level 3 on), name char[32],
// description char[64], value char[32], flags u16.
#pragma once

#include <cstdint>
#include <cstdio>

#include "graphics/grtree.h"

constexpr uint16_t TVO_NESTED = 0x1;         // record flag
constexpr uint16_t TVO_ENTRY_HIDDEN = 0x1;   // entry flags
constexpr uint16_t TVO_ENTRY_SENTINEL = 0x10;
constexpr int TVO_FILE_SIZE = 90;
constexpr int TVO_ENTRY_FILE_SIZE = 130;

// Attribute identifiers of messages 95 and 96.
enum TvoAttr : int16_t {
  TVO_ATTR_TEMPLATE_NAME = 0x55e,
  TVO_ATTR_TEMPLATE_TEXT = 0x55f,
  TVO_ATTR_VAR_COUNT = 0x560,
  TVO_ATTR_NAME = 0x7d3,
  TVO_ATTR_VALUE = 0x7d4,
  TVO_ATTR_DESCRIPTION = 0x7d5,
  TVO_ATTR_FIND = 0x7d6,
  TVO_ATTR_NONE = 0x7d8,
  TVO_ATTR_FLAGS = 0x7d9,
  TVO_ATTR_ADD = 0x7da,
  TVO_ATTR_DELETE = 0x7db
};

// The handler of the TVO type row.
intptr_t tvo_handler(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t arg);
// The last id handed out (the process-wide counter).
uint32_t tvo_last_id();

// ---- Lists.
TvoEntry* tvo_list_new();
// Frees every entry and the sentinel.
void tvo_list_free_sentinel(TvoEntry* sentinel);
// Unlinks, zero-fills and frees an entry; never the sentinel.
void tvo_entry_free(TvoEntry* entry);
void tvo_list_insert_after(TvoEntry* at, TvoEntry* entry);
void tvo_list_append(TvoEntry* sentinel, TvoEntry* entry);
// Walks; null at the sentinel.
TvoEntry* tvo_next(TvoEntry* entry);
TvoEntry* tvo_prev(TvoEntry* entry);
TvoEntry* tvo_next_visible(TvoEntry* entry);
TvoEntry* tvo_prev_visible(TvoEntry* entry);
TvoEntry* tvo_next_owned(TvoEntry* entry, uint32_t owner);
TvoEntry* tvo_prev_owned(TvoEntry* entry, uint32_t owner);
// Counts of entries not hidden / owned by `owner`; -1 for a missing list.
int tvo_count_visible(const TvoEntry* sentinel);
int tvo_count_owned(const TvoEntry* sentinel, uint32_t owner);
// Moves every entry of b to the end of a; b becomes empty.
void tvo_splice(TvoEntry* a, TvoEntry* b);

// ---- Records and objects.
// The entry at a position (hidden ones counted) below the visible count.
TvoEntry* tvo_entry_at(DrwTvoRecord* record, int position);
// The first entry with the name (hidden ones too when include_hidden);
// its position goes to *position (-1 when none).
TvoEntry* tvo_find(DrwTvoRecord* record, const char* name, int include_hidden, int* position);
// Appends a variable owned by the record's TVO: the entry or null.
TvoEntry* tvo_add(DrwTvoRecord* record, const char* name, int* position);
TvoEntry* tvo_add_full(DrwObject* tvo, const char* name, const char* description, const char* value,
                       uint16_t flags);
uint32_t tvo_variable_count(DrwObject* tvo);
DrwObject* tvo_find_in_children(DrwObject* object);
DrwObject* tvo_find_by_id(DrwObject* top, uint32_t id);
// Gathers the entries of nested TVOs into the template root's list.
void tvo_merge_templates(DrwObject* top);
// Writes the entries the TVO owns in its template root's list as CSV
// lines: 0, or -1 on a write error.
int tvo_write_csv(DrwObject* tvo, FILE* out, const char* prefix);
