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

// Tag fields of definition blocks: empty (no text), a tag reference, the
// text read as a number; binding one as a tag element through the display
// layer (its answer: the tag's data type).
bool dyn_field_empty(const uint8_t* field);
bool dyn_field_is_tag(const uint8_t* field);
double dyn_field_number(const uint8_t* field);
intptr_t dyn_bind(DrwDrawing* d, DrwObject* o, uint8_t* field, uint32_t element);
// The run-time table of the 16 threshold items at `items` (66 bytes each):
// the number of entries (0 with no table), -1 without memory. Tag
// thresholds are bound as first_element + their index when `bind_tags`.
int dyn_build_thresholds(DrwDrawing* d, DrwObject* o, uint8_t* items, uint32_t first_element, bool bind_tags,
                         DynThreshold** table);
// A tag threshold's new value (the table sorted again): 0, or -1 when no
// entry has that element.
int dyn_threshold_change(DynThreshold* table, int count, uint32_t element, double value);
// The parent moved by its position tags (display layer).
void dyn_move_by_tags(DrwDrawing* d, DrwObject* parent);
// Shows a change of the parent while the drawing is shown and the parent is
// not hidden by the blink phase: invalidated or drawn again.
void dyn_show_change(DrwDrawing* d, DrwObject* parent);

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

// Blink mode of an object: from 0 to a mode puts it on the watch list,
// back to 0 takes it off and clears GOBJ_HIDDEN; its two low flag bits then
// take the mode.
void gobj_set_blink(DrwDrawing* d, DrwObject* object, int mode);

// Animation preview step (the argument of message 17): phase 0 prepares,
// 1 shows the next state and leaves 1 in `phase` while the preview goes on
// (0 when it is over), 2 frees what phase 0 made.
struct DynPreviewStep {
  int16_t phase;
  char character;              // the text preview's fill character
};
intptr_t paint_preview_step(DrwDrawing* d, DrwObject* o, DynPreviewStep* step);
intptr_t bar_preview_step(DrwDrawing* d, DrwObject* o, DynPreviewStep* step);
intptr_t message_preview_step(DrwDrawing* d, DrwObject* o, DynPreviewStep* step);
// The object's text set to n copies of the step's character, n the text
// record's field width limited to 79.
void preview_fill_text(DrwDrawing* d, DrwObject* o, const DrwTextRecord* text, const DynPreviewStep* step);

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
// The same over a given type-row handler: the type table routes its
// dynamic rows through this, with the row's own storage handler.
intptr_t gobj_dynamic_dispatch(ObjHandler type_handler, DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);

// The run-time record of BAR, laid over its type record.
struct DrwBarRecord {
  DrwDefRecord def;            // head: bar flags (bit 0 bands by threshold)
  double minimum;
  double base;
  double maximum;
  int16_t current;
  int16_t count;
  int16_t direction;           // 0 y1→y2, 1 y2→y1, 2 x2→x1, 3 x1→x2, 4 along y and 5 along x from the base
  DynThreshold* table;
  double value;                // clamped to minimum..maximum
  double scale;                // pixels per unit
  uint32_t position_tags[4];   // x, y, width, height
  uint32_t value_tag;
  uint32_t value_type;
  uint32_t preview;
};

enum : uint32_t { BAR_EL_VALUE = 0x700, BAR_EL_FIRST = 0x701, BAR_EL_LAST = 0x710, BAR_EL_X = 0x711,
                  BAR_EL_HEIGHT = 0x714, BAR_EL_MIN = 0x715, BAR_EL_MAX = 0x716, BAR_EL_BASE = 0x717 };
enum : uint16_t { BAR_BANDS = 0x1, BAR_BUILT = 0x500 };

int bar_build(DrwDrawing* d, DrwObject* o, bool bind_tags);
void bar_release(DrwObject* o);
// The scale from the range and the parent's extent along the bar.
void bar_scale(DrwObject* o);
intptr_t bar_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);

// ---- MESSAGE: a tag's value shown as its TEXT parent's text.

// What a print format is checked against.
enum DynFormatKind { DYN_FORMAT_INTEGER, DYN_FORMAT_DOUBLE, DYN_FORMAT_TEXT };
// Checks a print format taken from a drawing: accepted only with exactly
// one conversion fitting `kind` (d i u o x X c for integers, e E f g G for
// doubles, s for texts), with flags, width, precision and "%%" allowed and
// size letters (h l F L N) dropped. 0 with the cleaned format in `out`, or
// -1 (a "*" width, another conversion, none or more than one, too long).
int dyn_format_check(const char* text, DynFormatKind kind, char* out, size_t size);
// A tag value (logical type, caller form; a message value as a text) through
// `text` as format into `out`; a text that fails the check is copied as it
// stands. The length written.
int dyn_format_value(const char* text, int32_t type, const void* value, char* out, size_t size);

struct DrwMessageRecord {
  DrwDefRecord def;
  int16_t saved_length;
  int16_t count;
  int16_t current;
  DynThreshold* table;
  char* saved;                 // the parent's text as the build found it: the format
  double value;
  uint32_t text_colour_tag;
  uint32_t line_colour_tag;
  uint32_t blink_tag;
  uint32_t position_tags[4];
  uint32_t preview;
};

enum : uint32_t { MESSAGE_EL_VALUE = 0xB00, MESSAGE_EL_FIRST = 0xB01, MESSAGE_EL_LAST = 0xB10, MESSAGE_EL_X = 0xB11,
                  MESSAGE_EL_Y = 0xB12, MESSAGE_EL_LINE_COLOUR = 0xB15, MESSAGE_EL_TEXT_COLOUR = 0xB16,
                  MESSAGE_EL_BLINK = 0xB17, MESSAGE_EL_LEVEL = 0xB18 };

int message_build(DrwDrawing* d, DrwObject* o, bool bind_tags);
void message_release(DrwObject* o);
intptr_t message_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);

// ---- RTGBEEP and RTGPRINT: sound and printing from a tag.

enum : uint32_t { BEEP_EL_VALUE = 0x1000, BEEP_EL_SECOND = 0x1001, PRINT_EL_VALUE = 0xF00 };

int rtg_build(DrwDrawing* d, DrwObject* o);
intptr_t rtg_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);

// ---- SYMBOL: a symbol of the library-wide symbol drawing shown in the
// parent's rectangle by threshold.

// The drawing whose top objects are the symbols (set by a display program).
extern DrwDrawing* gr_symbol_drawing;

struct DynSymbol {
  double threshold;
  char name[GR_NAME_LEN];
  DrwObject* symbol;           // null when not found
  uint16_t flags;              // 1 found, 4 the symbol answers message 93 positively
  int16_t element;
};
struct DrwSymbolRecord {
  DrwDefRecord def;
  int16_t count;
  int16_t current;
  DynSymbol* table;
  double value;
};
enum : uint32_t { SYMBOL_EL_VALUE = 0x800, SYMBOL_EL_FIRST = 0x801, SYMBOL_EL_X = 0x811 };
enum : uint16_t { SYMBOL_FOUND = 0x1, SYMBOL_ANSWERS = 0x4 };

int symbol_build(DrwDrawing* d, DrwObject* o, bool bind_tags);
void symbol_release(DrwObject* o);
intptr_t symbol_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);
