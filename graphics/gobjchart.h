// The trend chart worker: a CHART draws, inside its parent's rectangle, one
// scrolling curve per pen. At every trigger of its sample tag each pen takes
// a new value; a chart whose sample tag is a mailbox takes its samples from a
// history server instead, through requests on the display program's request
// channel (dspreq.h) and replies that arrive as element 0xC0E.
//
// The run-time state lives in a ChartState that chart_state_new makes for a
// chart object; chart_worker answers the chart's messages on it.
//
// Tag values go through the display layer:
//   dsp_value_fetch (drawing, tag address, double*): 0 when unreadable
//   dsp_value_send  (drawing, tag address, double*): writes the value
// Drawing goes through dsp_polyline (grid lines and curve segments, mode 2),
// dsp_chart_plot (drawing, label text record, text, x, y) for value labels,
// dsp_invalidate_rect (drawing, rectangle, 0, 0) for a whole redraw and
// dsp_object_refresh for the segment redraw, each only while
// dsp_rect_visible (drawing, parent's rectangle) answers it visible.
//
// Wire forms (little-endian, field by field):
//   pen record, 118 bytes (message 8, attribute 0xC08):
//     0 u32 value tag, 4 u32 second tag, 8 u32 minimum tag, 12 u32 maximum
//     tag, 16 u16 pen word, 18 char[16] pen identifier, 34 f64 minimum,
//     42 f64 maximum, 50 i16 current colour entry, 52 i16 colour entry
//     count, 54 u64 address of the colour table (count entries of 24 bytes:
//     f64 threshold, u32 colour at 8, u32 second colour at 12, u8 blink mode
//     at 16, i16 element number at 18 (0xD03 onwards, 0 for a constant
//     threshold), u32 tag address at 20 (0 when not known yet), largest
//     threshold first), 62..117 the places of the buffers, which the chart
//     allocates itself (ignored)
//   request block, 72 bytes: char[16] chart identifier, three char[16]
//     names of the binding's owner, i32 mode at 64, i32 value at 68
//   history reply: u32 code (operation in the low 16 bits, repeat count in
//     the high 16), u32 item count, the items: 52 bytes (char[16] pen name,
//     u32 time at 16, u32 status at 20, f64 value at 24, f64 minimum at 32,
//     f64 maximum at 40, u32 pen word at 48), or 30 bytes for operation 20
//     (char[16] pen name, u32 time at 16, f64 value at 20, u16 status at 28)
//
// A CHART object built in run-time mode (chart_object_build) binds its tag
// fields through the display layer (dsp_bind_attr: drawing, chart, tag
// field, element) and gets the layer's element events (DynElementEvent of
// gobjdynwork.h) as messages 91 and 92. The sample tag is bound first; when
// the layer answers its binding with the mailbox type, the chart binds it
// again through dsp_attr_setup (the layer's binding of mailbox tags). A
// history reply arrives as element 0xC0E of the mailbox type: the event's
// value and length are the reply's bytes. The screen-table entry owning the
// sample tag's binding gives the three owner names of the request block
// (its name and the two halves of its second name).
#pragma once

#include <cstddef>
#include <cstdint>

#include "graphics/grtree.h"

constexpr int CHART_PEN_RECORD = 118;
constexpr int CHART_COLOUR_ENTRY = 24;
constexpr int CHART_REQUEST_BLOCK = 72;
constexpr int CHART_REPLY_HEAD = 8;
constexpr int CHART_ITEM = 52;
constexpr int CHART_ITEM_SHORT = 30;
constexpr int CHART_NAME = 16;
constexpr int32_t CHART_REQUEST_CODE = 0xC0E;

enum ChartFlag : uint16_t {
  CHART_SPAN_BOUND = 0x0001, CHART_GRID = 0x0002, CHART_HISTORY = 0x0004, CHART_SEQUENCE = 0x0008,
  CHART_SPAN_MARK = 0x0010, CHART_REDRAW_WHOLE = 0x1000
};
enum ChartElement : int16_t {
  CHART_EL_SAMPLE = 0xC01, CHART_EL_COLOUR = 0xC04, CHART_EL_SPAN = 0xC05, CHART_EL_GRID = 0xC06,
  CHART_EL_PEN = 0xC08, CHART_EL_XPOS = 0xC0A, CHART_EL_YPOS = 0xC0B, CHART_EL_POS3 = 0xC0C,
  CHART_EL_POS4 = 0xC0D, CHART_EL_REPLY = 0xC0E, CHART_EL_PARAM3 = 0xC0F, CHART_EL_PARAM4 = 0xC10,
  CHART_EL_PARAM5 = 0xC11, CHART_EL_PEN_FIRST = 0xD03, CHART_EL_PEN_LAST = 0xD12, CHART_EL_PEN_MIN = 0xD13,
  CHART_EL_PEN_MAX = 0xD14
};
enum ChartRequestMode : int32_t {
  CHART_REQ_OPEN = 1, CHART_REQ_CLOSE = 2, CHART_REQ_PARAM3 = 3, CHART_REQ_PARAM4 = 4, CHART_REQ_PARAM5 = 5
};
// Answers of an element change: nothing, the new segment, the whole chart.
enum ChartRedraw { CHART_NO_REDRAW = 0, CHART_SEGMENT = 1, CHART_WHOLE = 2 };
// Tag data type of a mailbox: a sample tag of this type makes a history chart.
constexpr int16_t CHART_TAG_MAILBOX = 5;
// Sample status: the low 4 bits mark a filled sample, bits 12 to 15 the mode.
constexpr uint32_t CHART_SAMPLE_FILLED = 0x1;
constexpr int CHART_MODE_SHIFT = 12;
constexpr uint32_t CHART_MODE_STORE = 0x1;
constexpr uint32_t CHART_MODE_LABEL = 6;

// Pointer messages carrying a point.
enum : int16_t { CHART_MSG_PTR1 = 43, CHART_MSG_PTR2 = 45, CHART_MSG_PTR3 = 47, CHART_MSG_PTR4 = 54, CHART_MSG_HISTORY_CHECK = 94 };

struct ChartColour {
  double value;
  uint32_t colour, second;
  uint8_t blink;
  int16_t element;             // 0xD03 onwards for a tag threshold, else 0
  uint32_t tag;                // its tag address, 0 until known
};

struct ChartPen {
  uint32_t value_tag, second_tag, min_tag, max_tag;
  uint16_t word;
  char ident[CHART_NAME];
  double minimum, maximum;
  int16_t colour_entry, colour_count;
  ChartColour* colours;        // the chart's own copy
  int32_t count;               // samples held: n + 1
  GrPoint* points;
  uint32_t* times;
  uint32_t* status;
  double* values;
  uint32_t* sample_colours;
  char (*cells)[16];           // value label texts
  DrwTextRecord label;         // "System", text flags 0x110, metrics 15 and 10
  double ppu;                  // pixels per unit along the value axis
  int32_t last;                // last written index, -1 none
  double preview_value;
  ChartPen* next;
};

// Element bound (message 91).
struct ChartBind {
  int16_t element;
  int16_t type;                // tag data type; CHART_TAG_MAILBOX for a mailbox
  uint32_t address;
};
// Element changed (message 92). A history reply carries its bytes in
// `data` and `length`; other elements carry `value`; pen elements name the
// pen by `pen` (its identifier) or, without a name, by the changed tag's
// address `tag` (a pen's minimum or maximum tag, a colour threshold's tag).
struct ChartChange {
  int16_t element;
  double value;
  const uint8_t* data;
  size_t length;
  const char* pen;
  uint32_t tag;
};
// A history reply that fits its length.
struct ChartReply {
  uint16_t operation;
  uint16_t repeat;
  uint32_t count;
  int item_size;
  const uint8_t* items;
};

struct ChartState {
  uint16_t flags;
  DrwObject* chart;
  const uint8_t* block;        // the definition block (1018 bytes)
  double x_range, y_range;
  double x_ppu, y_ppu;
  int16_t kind;                // 0 to 3: the side from which curves advance
  int32_t per_step;
  int32_t n;                   // sample count, 0 until the scales are computed
  int32_t span;                // 0..n
  double interval;             // seconds per sample
  uint32_t time_word;
  double remainder;            // carried fraction of the scrolling step
  uint32_t sample_tag, colour_tag, span_tag, grid_tag, param_tags[3], pos_tags[4];
  int16_t span_type;
  uint32_t colour;
  int16_t grid_counts[2];
  uint32_t grid_colour;
  char owner[3][CHART_NAME];   // names of the screen-table entry owning the binding
  uint8_t request[CHART_REQUEST_BLOCK];
  uint32_t action_key;         // the chart's action entry, 0 none
  int preview_made;            // made by a preview, which frees it at its end
  ChartPen* pens;              // newest first
};

// A state for `chart` (its parent is the shape it draws in) with the
// definition block `block` (may be null): null without memory.
ChartState* chart_state_new(DrwObject* chart, const uint8_t* block);
// Frees the pens and the state.
void chart_state_free(ChartState* s);

// The build: kind, span, interval, grid and colour from the definition
// block, parent flags and outline, then the scales. 1, or 0 without a parent.
int chart_build(DrwDrawing* d, ChartState* s);
// The most samples a chart keeps per pen.
constexpr int32_t CHART_SAMPLES_MAX = 1 << 20;
// Scales and sample count (at most CHART_SAMPLES_MAX) from the parent's
// size; pens whose buffers no longer fit are made anew. 1, or 0 without
// memory.
int chart_compute_scales(ChartState* s);
// The next scrolling step in whole pixels; the fraction is carried.
int chart_scroll_step(ChartState* s);
// The chart's range along its time axis in seconds.
double chart_time_range(const ChartState* s);

// Messages 2, 3, 4, 8, 17, 43, 45, 47, 54, 64 (arg: ChartState** for the
// copy), 91-94 (91: ChartBind, 92: ChartChange). Message 3 recomputes the
// scales, replaces the chart's action entry by one for the parent's
// rectangle and destroys the chart's own generic children; message 2
// removes the action entry.
intptr_t chart_worker(DrwDrawing* d, ChartState* s, int16_t msg, intptr_t arg);

// The state kept in a CHART object's type record: behind the head and the
// definition block pointer lies the state pointer (memory only).
struct DrwChartRecord {
  uint32_t head;
  uint32_t pad;
  uint8_t* block;
  ChartState* state;
};
// Builds a CHART object in run-time mode when its sample tag is set and a
// tag reference: makes its state over its definition block, runs
// chart_build, binds its tag fields through the display layer and enters
// the chart into the drawing's identifier index. 1, or 0 (no sample tag,
// no parent, no memory).
int chart_object_build(DrwDrawing* d, DrwObject* chart);
// The same from `block`, which may be a scratch block of the read that
// lives only for the build (run-time objects keep no definition block):
// the state then keeps the record's own block pointer (null) instead.
int chart_object_build_from(DrwDrawing* d, DrwObject* chart, uint8_t* block);
// The messages of a built CHART object (chart_worker on its state; message
// 2 also frees the state and takes the chart out of the identifier index):
// 0 for an object not built. Messages 91 and 92 carry the display layer's
// DynElementEvent.
intptr_t chart_object_message(DrwDrawing* d, DrwObject* chart, int16_t msg, intptr_t arg);
// The key of a chart's action entry: a non-zero 32-bit fold of the
// object's address, which a display program computes alike.
uint32_t chart_action_key(const DrwObject* chart);

// Reads a history reply: 0 and `out` filled when its item count fits its
// length, -1 (nothing read) otherwise.
int chart_reply_read(const uint8_t* data, size_t length, ChartReply* out);
// Carries out a reply that fits: the redraw answer (ChartRedraw).
int chart_reply_apply(DrwDrawing* d, ChartState* s, const ChartReply* reply);

// Adds a sample to a pen with status `status` (mode in bits 12 to 15).
void chart_pen_add(ChartState* s, ChartPen* pen, double value, uint32_t time, uint32_t status);
ChartPen* chart_find_pen(ChartState* s, const char* name);
// A pen's value label: "%-lf" with trailing zeros and a trailing point cut.
void chart_format_value(double value, char* out, size_t size);

// Preview: phase 0 prepares the chart and plots its pens, phase 1 plots
// every pen once more with its value advancing (answer 1), phase 2
// releases the pens. `step` points at the i16 phase word.
intptr_t chart_preview_step(DrwDrawing* d, ChartState* s, int16_t* step);
// Message 17 of a CHART object. An object not built gets a state for the
// preview: phase 0 makes it, prepares it and takes a pen from every PEN
// child (its definition, no tags bound) before the plots; phase 2 frees it
// with its pens. A built chart previews with its own pens.
struct DynPreviewStep;
intptr_t chart_object_preview(DrwDrawing* d, DrwObject* chart, DynPreviewStep* step);
void chart_preview_plot(DrwDrawing* d, ChartState* s, ChartPen* pen, int advance);
