// Workers of the dynamic object types at run time: the build step that
// turns a definition block into run-time state and binds its tags as tag
// elements through the display layer, and the element messages (91 bound,
// 92 changed) that change the parent from tag values.
//
// Built so far: PAINT (threshold tables, colours, blink mode, draw and
// position tags) and the number-picture conversion shared with the legend.
// Other dynamic types answer 1 (the family's default).
#pragma once

#include <cstddef>
#include <cstdint>

#include "graphics/grtree.h"

// Element event: the argument of messages 91 and 92.
struct DynElementEvent {
  DrwObject* object;
  uint32_t element;
  int32_t type;                // the tag's logical type (KX_LT_*)
  uint32_t tag;                // tag address
  const void* value;           // the new value in the type's caller form
};

// One entry of a run-time threshold table.
struct DynThreshold {
  double threshold;
  int32_t colour_a;
  int32_t colour_b;
  uint8_t blink;
  int16_t element;
  uint32_t tag;                // tag address of a tag threshold, else 0
};

// Sorts by threshold, largest first (stable for equal thresholds).
void dyn_threshold_sort(DynThreshold* table, int count);
// The entry for `value`: the first whose threshold is not above it, or
// the last when every threshold is above it; -1 for an empty table.
int dyn_threshold_select(const DynThreshold* table, int count, double value);

// A tag value in its caller form as a double: 0, or -1 for a type that is
// not numeric (message, mailbox) or no value.
int dyn_value_to_double(int32_t type, const void* value, double* out);

// Number picture to print format: a picture beginning with "%" is copied
// unchanged (answer -1); otherwise the "X" digits (either case) before the
// first "." and after it give "%<width>.<decimals>lf" and the width is
// answered; a picture without "X" gives "%3.0lf" and width 4.
int dyn_number_format(const char* picture, char* format, size_t size);

// The run-time record of PAINT, laid over its type record.
struct DrwPaintRecord {
  DrwDefRecord def;            // head: paint target (1 line, 2 fill)
  int16_t count;
  int16_t current;             // -1 none
  double value;
  DynThreshold* table;
  uint32_t x_tag;
  uint32_t y_tag;
  uint32_t preview;
};

// PAINT elements.
enum : uint32_t { PAINT_EL_VALUE = 0x600, PAINT_EL_FIRST = 0x601, PAINT_EL_LAST = 0x610, PAINT_EL_X = 0x611,
                  PAINT_EL_Y = 0x612 };

// The build step: 1, or 0 without a definition block or memory.
int gobj_dynamic_build(DrwDrawing* d, DrwObject* o);
// Frees the run-time state (threshold tables).
void gobj_dynamic_release(DrwObject* o);

// The worker of the dynamic types, for every message other than 1, 2, 10,
// 11, 64, 95, 96 and 97.
intptr_t gobj_dynamic_worker_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);
// A whole handler: the type row for creation, release, read, write, clone
// and attributes (after releasing or copying the run-time state), the
// worker for the rest.
intptr_t gobj_dynamic_worker_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);
