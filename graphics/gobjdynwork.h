// Workers of the dynamic object types at run time: the build step that
// turns a definition block into run-time state and binds its tags as tag
// elements through the display layer, and the element messages (91 bound,
// 92 changed) that change the parent from tag values.
//
// Members: PAINT, BAR, MESSAGE, SYMBOL, ANTLEG, PEN, RTGBEEP, RTGPRINT and
// RTGSCREEN, with the number-picture conversion shared with the legend.
// Other dynamic types answer 1 (the family's default).
//
// Tag values are read and written through the display layer:
//   dsp_value_fetch (drawing, tag address, double*): 0 when unreadable
//   dsp_value_store (drawing, object, tag address, logical type, value in
//                    the type's caller form; a message value as a text)
#pragma once

#include <cstddef>
#include <cstdint>

#include "graphics/grtree.h"

// Element event: the argument of messages 91 and 92.
struct DynScreen;
struct DynElementEvent {
  DrwObject* object;
  uint32_t element;
  int32_t type;                // the tag's logical type (KX_LT_*)
  uint32_t tag;                // tag address
  const void* value;           // the new value in the type's caller form
  size_t length;               // bytes at `value` for a mailbox (history reply)
  DynScreen* owner;            // the screen-table entry owning the binding, or null
};

// Library-wide switches of the workers, set only by a display program.
// No initial writes: while set (the start), binding writes no initial
// values to position tags. Global values: while set, the colour and blink
// tags of MESSAGE are taken only with the no-initial-writes switch set too.
// Quick redraw: a SYMBOL change hands the parent's rectangle to the
// display's area update instead of drawing. Screen switch: a screen's
// second-name tag marks the screen with any non-empty text.
extern int gr_no_initial_writes;
extern int gr_global_values;
extern int gr_quick_redraw;
extern int gr_screen_switch;

// Little-endian doubles of definition blocks and wire records.
void dyn_put_f64(uint8_t* p, double v);
double dyn_get_f64(const uint8_t* p);

// Writes a number to a tag in the tag's logical type (digital, analog,
// float or long; nothing for other types).
void dyn_write_number(DrwDrawing* d, DrwObject* o, uint32_t tag, int32_t type, double value);
// Writes a text of at most 31 characters to a message tag.
void dyn_write_text(DrwDrawing* d, DrwObject* o, uint32_t tag, const char* text);
// Reads a tag's value as a double: 0, or -1 when unreadable.
int dyn_fetch(DrwDrawing* d, uint32_t tag, double* out);
// The initial position writes of message 91 (unless the no-initial-writes
// switch is set): x and y times 32, width and height each plus 1 times 32,
// for `which` 0 to 3.
void dyn_write_position(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev, const GrRect& rect, int which);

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
// dyn_show_change of the object's parent, then dsp_value_shown (drawing,
// object, element, value address) for the event that changed it.
void dyn_show_value(DrwDrawing* d, DrwObject* object, const DynElementEvent* event);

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
intptr_t symbol_preview_step(DrwDrawing* d, DrwObject* o, DynPreviewStep* step);
intptr_t antleg_preview_step(DrwDrawing* d, DrwObject* o, DynPreviewStep* step);
// The object's text set to n copies of the step's character, n the text
// record's field width limited to 79.
void preview_fill_text(DrwDrawing* d, DrwObject* o, const DrwTextRecord* text, const DynPreviewStep* step);

// The build step: 1, or 0 without a definition block or memory.
int gobj_dynamic_build(DrwDrawing* d, DrwObject* o);
// Frees the run-time state (threshold tables, saved texts, symbol handles,
// label tables; a history legend's request closed).
void gobj_dynamic_release(DrwDrawing* d, DrwObject* o);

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
  int16_t blink_value;         // the blink tag's mode, -1 until the tag gives one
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
                  MESSAGE_EL_BLINK = 0xB17, MESSAGE_EL_LEVEL = 0xB18, MESSAGE_EL_FORMAT = 0xB19,
                  MESSAGE_EL_WIDTH = 0xB13, MESSAGE_EL_HEIGHT = 0xB14 };

int message_build(DrwDrawing* d, DrwObject* o, bool bind_tags);
void message_release(DrwObject* o);
intptr_t message_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);

// ---- RTGBEEP and RTGPRINT: sound and printing from a tag.

enum : uint32_t { BEEP_EL_VALUE = 0x1000, BEEP_EL_SECOND = 0x1001, PRINT_EL_VALUE = 0xF00 };

int rtg_build(DrwDrawing* d, DrwObject* o);
intptr_t rtg_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);

// ---- RTGSCREEN: screen changes from tags. The screen table is filled by a
// display program; the element events of RTGSCREEN carry the entry that
// owns their binding.

constexpr int DYN_SCREEN_NAME = 16;
constexpr int DYN_SCREEN_SECOND = 32;
struct DynScreen {
  uint16_t flags;              // 0x2 marked, 0x20, 0x80 sound allowed, 0x100, 0x200, 0x400
  intptr_t handle;             // the display's handle of the screen
  char name[DYN_SCREEN_NAME];
  char second[DYN_SCREEN_SECOND];
  uint32_t tag;                // the screen's own screen tag, 0 for none
};
struct DynScreenTable {
  int count;
  DynScreen* entries;
  char current[DYN_SCREEN_NAME + 1];  // the current screen's name
};
extern DynScreenTable gr_screen_table;

enum : uint32_t { SCREEN_EL_NAME = 0xE00, SCREEN_EL_SECOND = 0xE01, SCREEN_EL_STATE = 0xE02 };
enum : uint16_t { SCREEN_MARKED = 0x2, SCREEN_KEEP = 0x20, SCREEN_SOUND = 0x80, SCREEN_OFF = 0x200,
                  SCREEN_OPEN = 0x400, SCREEN_SHOWN = 0x500 };

// The entry named by the first 16 characters of `name`, or null.
DynScreen* dyn_screen_find(const char* name);
// The RTGSCREEN type row's handler: creation, and messages 91 and 92.
intptr_t rtgscreen_row_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);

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
  int16_t blink;               // the item's blink mode
  intptr_t handle;             // the display's handle of the symbol, 0 for none
};
struct DrwSymbolRecord {
  DrwDefRecord def;
  int16_t count;
  int16_t current;
  DynSymbol* table;
  double value;
  uint32_t preview;
};
enum : uint32_t { SYMBOL_EL_VALUE = 0x800, SYMBOL_EL_FIRST = 0x801, SYMBOL_EL_X = 0x811 };
enum : uint16_t { SYMBOL_FOUND = 0x1, SYMBOL_ANSWERS = 0x4 };

int symbol_build(DrwDrawing* d, DrwObject* o, bool bind_tags);
// Releases the entries' display handles (message 3, preview).
void symbol_release_handles(DrwDrawing* d, DrwObject* o);
// Frees the table after releasing its handles.
void symbol_release(DrwDrawing* d, DrwObject* o);
intptr_t symbol_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);

// ---- ANTLEG: a LEGEND's scale driven by tags or by a history server.
//
// History: a mailbox maximum tag makes the LEGEND a history legend; its
// request block (72 bytes: char[16] the ANTLEG's identifier, three char[16]
// names of the screen entry owning the binding, i32 mode at 64, i32 value
// at 68) goes out on the request channel with code 0x1410, mode 1 to open
// and 2 to close. Replies arrive as element 0x1410 (little-endian):
//   u32 code (operation in the low 16 bits), u32 item count, items of 52
//   bytes:
//   15  redraw the LEGEND (no items)
//   16  new scale from item 0: f64 minimum at 0, f64 maximum at 8, f64
//       major step at 16, f64 minor step at 24, i32 orientation at 32 and
//       i32 label mode at 36 (each -1 for unchanged)
//   17  labels, one per item: i32 index at 0, char[32] label at 4; taken in
//       label mode 2 for an index inside the label table
//   18  new number format from item 0: char[32] at 0
//   19  back to the saved number format
// A reply is used only when its item count fits its length and an
// operation's items are present.

constexpr int ANTLEG_REPLY_HEAD = 8;
constexpr int ANTLEG_ITEM = 52;
constexpr int ANTLEG_LABEL = 32;
constexpr int32_t ANTLEG_REQUEST_CODE = 0x1410;
enum : uint32_t { ANTLEG_EL_MIN = 0x1403, ANTLEG_EL_MAX = 0x1404, ANTLEG_EL_MAJOR = 0x1405, ANTLEG_EL_MINOR = 0x1406,
                  ANTLEG_EL_REPLY = 0x1410 };
enum : uint16_t { LEGEND_HISTORY = 0x1 };

struct DrwAntlegRecord {
  DrwDefRecord def;
  int32_t labels;              // entries of the LEGEND's label table
  int32_t label_width;         // from the number format, -1 for a "%" format
  char* table;                 // the label table this ANTLEG made (the LEGEND's while it is current)
};

struct AntlegReply {
  uint16_t operation;
  uint32_t count;
  const uint8_t* items;
};
// Reads a reply: 0 and `out` filled when its item count fits its length,
// -1 otherwise.
int antleg_reply_read(const uint8_t* data, size_t length, AntlegReply* out);
// Carries out a reply on the ANTLEG's LEGEND: 1 when the LEGEND changed
// (to be shown again), 0 when nothing was done.
int antleg_reply_apply(DrwDrawing* d, DrwObject* o, const AntlegReply* reply);
// (Re)builds the LEGEND's label table, one 32-character entry per major
// tick, keeping the labels that still fit: 0, or -1 without memory.
int antleg_label_table(DrwObject* o);
int antleg_build(DrwDrawing* d, DrwObject* o, bool bind_tags);
void antleg_release(DrwDrawing* d, DrwObject* o);
// A cloned record (message 64) starts without a label table: the table
// stays with the original.
void antleg_clone(void* copy);
intptr_t antleg_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);

// ---- PEN: a pen of its parent CHART.
//
// The pen record handed to the chart with message 8, attribute 0xC08 (118
// bytes, little-endian): u32 value tag at 0, u32 second tag at 4, u32
// minimum tag at 8, u32 maximum tag at 12, u16 pen word at 16, char[16] the
// PEN's name at 18, f64 minimum at 34, f64 maximum at 42, i16 current
// colour entry at 50 (-1), i16 colour entry count at 52, u64 address of the
// colour table at 54 (24-byte entries: f64 threshold, u32 colour at 8, u32
// second colour at 12, u8 blink mode at 16, i16 element at 18, u32 tag at
// 20; largest threshold first; valid during the call only), zero to 117.

constexpr int PEN_RECORD = 118;
constexpr int PEN_COLOUR_ENTRY = 24;
enum : uint32_t { PEN_EL_FIRST = 0xD03, PEN_EL_MIN = 0xD13, PEN_EL_MAX = 0xD14, PEN_ATTR = 0xC08 };

// Fills `record` from the PEN's definition block; the colour table (count
// entries, a threshold tag's entry holding its tag) is allocated into
// `*colours` (null for none): the entry count, or -1 without memory. Binds
// nothing: pen_build binds the threshold tags once the chart holds them.
int pen_record_make(DrwObject* o, uint8_t* record, uint8_t** colours);
// Builds the pen and hands it to the parent CHART: 1 when the chart took
// it, 0 otherwise.
int pen_build(DrwDrawing* d, DrwObject* o);
