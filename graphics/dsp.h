// The display layer: every call the drawing library makes into the program
// that shows drawings (windows, drawing primitives, text, value conversion
// for input and output objects, file checks).
//
// The library calls the layer only through the wrappers below (dsp_<name>),
// which go to the table bound for the process with dsp_bind. Null binds
// dsp_null_funcs, the default: every operation does nothing and answers a
// constant, so the library opens, checks and writes drawings without any
// display activity. Answers of the null layer:
//   none   - no result (the wrapper returns void);
//   0      - the constant 0;
//   first  - its first argument unchanged (a caller that tests it takes the
//            path of work not done, e.g. a lock that was not granted).
// dsp_script_file_time answers 0 and stores 0 through its second argument
// (an int64_t); no other null operation writes anything.
//
// Arguments and results are intptr_t: handles, numbers, flag words and
// pointers travel in the same word.
//
// The binding is process-wide and unguarded: bind before any drawing work.
//
// What the library tells the display program about objects and drawings,
// and with which arguments (the calls of the other operations are told at
// their callers):
//   object_begin (object)                  every type: created (message 1)
//   object_record_set (drawing, object)    every type: record read (10)
//   object_changed (drawing, object)       every type: attribute, line or
//                                          fill block set (8, 12, 13); ROOT:
//                                          its extension set (103)
//   object_cleared (drawing, object)       every type: released (2)
//   object_message (drawing, object, message, argument)
//                                          ROOT and PAINT: a message they do
//                                          not handle
//   object_begin (drawing), root_update (drawing, argument),
//   object_refresh (drawing, ROOT)         ROOT: background redraw (100) and
//                                          clip rectangle (101)
//   object_release (drawing)               drawing release, first step
//   object_destroyed (drawing)             drawing release, after the
//                                          closed hooks and the background
//   figure_prepare (object), arc_draw (drawing, ellipse record, figure),
//   figure_draw (drawing, figure, mode),
//   figure_end ()                          ELLIPSE drawing: a whole ellipse
//                                          (ellipse_draw) or an arc
//   composite_close (image)                COMPOSITE: cached image captured
//   composite_done (object)                COMPOSITE: drawn (4, 16)
//   chart_attach (drawing) -> context, chart_open (context, parent
//   rectangle, kind, sample count, pen count) -> plot, chart_points (plot,
//   points, count), chart_end (plot)       CHART: the whole chart
//   legend_open (context) -> plot          LEGEND: labels go to the plot
//   text_context (drawing, object) -> context
//                                          TEXT: drawn in the context
//   text_released (object)                 TEXT: released
//   value_slot (object, drawing, element) -> slot,
//   value_shown (drawing, slot, element, value)
//                                          PAINT, BAR, MESSAGE: a change shown
//   attr_pending (parent, drawing, rectangle, flags)
//                                          the same: 0 when the display
//                                          program shows the parent itself
//   value_area (drawing, rectangle)        SYMBOL: quick redraw
//   value_handle (object) -> handle        moves by tags, display inputs
//   value_slot_index (index) -> index      PAINT preview: the entry shown
//   value_history (drawing, object, operation, repeat, items),
//   value_block_fill (drawing, chart, items, count)
//                                          CHART and ANTLEG history replies
//   input_status () -> 0 or busy           TINPUT: a value shown only while
//                                          no input is in progress
//   value_prepare (object, drawing, tag)   TINPUT output: 0 when the display
//                                          program shows it itself
//   value_read (object, drawing, type, value out)
//                                          TINPUT range check: 0 when the
//                                          display program gives the value
//   value_release (drawing, object, tag)   TINPUT released with its output
// An operation answered "first" that a caller tests sees a non-zero answer
// in the null layer and takes the library's own path.
#pragma once

#include <cstdint>

// The operations: name, argument count, null answer (NONE, ZERO, FIRST;
// ZERO_STORE answers 0 and stores a zero time through its second argument).
#define DSP_OPERATIONS(X)            \
  X(object_lock, 2, FIRST)           \
  X(object_unlock, 1, NONE)          \
  X(object_release, 1, NONE)         \
  X(object_destroyed, 1, NONE)       \
  X(list_entry_added, 2, NONE)       \
  X(list_entry_removed, 2, NONE)     \
  X(watch_list_started, 1, NONE)     \
  X(watch_list_empty, 1, NONE)       \
  X(report_not_rotatable, 2, NONE)   \
  X(object_changed, 2, NONE)         \
  X(object_refresh, 2, NONE)         \
  X(object_cleared, 2, NONE)         \
  X(object_record_set, 2, NONE)      \
  X(object_message, 4, NONE)         \
  X(object_begin, 1, NONE)           \
  X(object_handle, 1, FIRST)         \
  X(release_handle, 2, NONE)         \
  X(drawing_size, 3, NONE)           \
  X(invalidate_rect, 4, NONE)        \
  X(paint_begin, 1, NONE)            \
  X(paint_end, 1, NONE)              \
  X(set_line, 3, NONE)               \
  X(set_fill, 3, NONE)               \
  X(set_clip, 3, NONE)               \
  X(rect_visible, 2, FIRST)          \
  X(draw_rect, 4, NONE)              \
  X(set_text_attrs, 3, NONE)         \
  X(figure_begin, 1, NONE)           \
  X(shape_points, 3, NONE)           \
  X(box_draw, 4, NONE)               \
  X(ellipse_draw, 4, NONE)           \
  X(arc_draw, 3, NONE)               \
  X(figure_draw, 3, NONE)            \
  X(ellipse_rotate, 4, NONE)         \
  X(ellipse_fill, 3, NONE)           \
  X(figure_prepare, 1, NONE)         \
  X(figure_end, 0, NONE)             \
  X(parabola_draw, 3, FIRST)         \
  X(polygon_draw, 3, FIRST)          \
  X(chart_attach, 1, FIRST)          \
  X(polyline, 3, NONE)               \
  X(chart_points, 3, NONE)           \
  X(chart_end, 1, NONE)              \
  X(chart_open, 5, FIRST)            \
  X(chart_plot, 5, NONE)             \
  X(legend_open, 1, FIRST)           \
  X(legend_plot, 5, NONE)            \
  X(composite_open, 3, FIRST)        \
  X(composite_member, 3, NONE)       \
  X(composite_close, 1, NONE)        \
  X(composite_bounds, 2, NONE)       \
  X(composite_done, 1, NONE)         \
  X(root_update, 2, NONE)            \
  X(root_palette, 3, NONE)           \
  X(root_clear, 1, NONE)             \
  X(symbol_update, 3, NONE)          \
  X(value_send, 3, ZERO)             \
  X(value_block_fill, 4, ZERO)       \
  X(text_released, 1, NONE)          \
  X(text_measure, 2, NONE)           \
  X(draw_text, 2, NONE)              \
  X(set_font, 3, NONE)               \
  X(text_extent, 4, NONE)            \
  X(text_begin, 3, NONE)             \
  X(text_layout, 4, NONE)            \
  X(text_span, 3, NONE)              \
  X(text_end, 3, NONE)               \
  X(text_context, 2, FIRST)          \
  X(input_status, 0, ZERO)           \
  X(input_begin, 0, NONE)            \
  X(bind_attr, 4, FIRST)             \
  X(attr_setup, 4, NONE)             \
  X(attr_pending, 4, FIRST)          \
  X(value_slot, 3, FIRST)            \
  X(value_shown, 4, NONE)            \
  X(value_history, 5, NONE)          \
  X(value_slot_index, 1, FIRST)      \
  X(value_area, 2, NONE)             \
  X(value_store, 5, NONE)            \
  X(value_release, 3, NONE)          \
  X(value_fetch, 3, FIRST)           \
  X(value_handle, 1, FIRST)          \
  X(value_prepare, 3, FIRST)         \
  X(value_read, 4, FIRST)            \
  X(value_format, 5, NONE)           \
  X(input_attach, 3, NONE)           \
  X(text_check, 4, FIRST)            \
  X(text_convert, 5, FIRST)          \
  X(lookup_text, 3, FIRST)           \
  X(range_compare, 3, FIRST)         \
  X(text_to_value, 4, FIRST)         \
  X(text_to_value_ex, 5, FIRST)      \
  X(input_detach, 3, FIRST)          \
  X(print_request, 2, NONE)          \
  X(beep_request, 2, NONE)           \
  X(beep_stop, 1, NONE)              \
  X(screen_request, 1, NONE)         \
  X(trigger_notify, 5, NONE)         \
  X(tag_lookup, 4, FIRST)            \
  X(tag_resolve, 5, FIRST)           \
  X(critical_enter, 0, NONE)         \
  X(critical_leave, 0, NONE)         \
  X(file_check, 1, ZERO)             \
  X(script_file_time, 2, ZERO_STORE) \
  X(clock_ms, 0, ZERO)

// Parameter lists by argument count.
#define DSP_PARAMS_0 void
#define DSP_PARAMS_1 intptr_t a1
#define DSP_PARAMS_2 intptr_t a1, intptr_t a2
#define DSP_PARAMS_3 intptr_t a1, intptr_t a2, intptr_t a3
#define DSP_PARAMS_4 intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4
#define DSP_PARAMS_5 intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5
#define DSP_ARGS_0
#define DSP_ARGS_1 a1
#define DSP_ARGS_2 a1, a2
#define DSP_ARGS_3 a1, a2, a3
#define DSP_ARGS_4 a1, a2, a3, a4
#define DSP_ARGS_5 a1, a2, a3, a4, a5
// Result types by null answer.
#define DSP_RESULT_NONE void
#define DSP_RESULT_ZERO intptr_t
#define DSP_RESULT_FIRST intptr_t
#define DSP_RESULT_ZERO_STORE intptr_t

// Most arguments an operation takes.
constexpr int DSP_MAX_ARGS = 5;

// Operation numbers, in table order.
enum DspOp {
#define DSP_ENUM(name, n, kind) DSP_OP_##name,
  DSP_OPERATIONS(DSP_ENUM)
#undef DSP_ENUM
  DSP_OP_COUNT
};

enum DspAnswer { DSP_ANSWER_NONE, DSP_ANSWER_ZERO, DSP_ANSWER_FIRST };

// One entry per operation, named as the operation without "dsp_".
struct DspFuncs {
#define DSP_FIELD(name, n, kind) DSP_RESULT_##kind (*name)(DSP_PARAMS_##n);
  DSP_OPERATIONS(DSP_FIELD)
#undef DSP_FIELD
};

extern const DspFuncs dsp_null_funcs;

// Binds `funcs` for the process (null: dsp_null_funcs). The table must
// outlive every later call.
void dsp_bind(const DspFuncs* funcs);
const DspFuncs* dsp_bound();

// Facts of operation `op` (0 <= op < DSP_OP_COUNT): its name with the
// "dsp_" prefix, its argument count and its null answer.
const char* dsp_op_name(int op);
int dsp_op_nargs(int op);
DspAnswer dsp_op_answer(int op);

// Calls operation `op` of `funcs` with the first dsp_op_nargs(op) words of
// `args`; an operation without result answers 0. -1 for an unknown op.
intptr_t dsp_call(const DspFuncs* funcs, int op, const intptr_t* args);

// The wrappers the library calls.
#define DSP_WRAPPER(name, n, kind) \
  inline DSP_RESULT_##kind dsp_##name(DSP_PARAMS_##n) { return dsp_bound()->name(DSP_ARGS_##n); }
DSP_OPERATIONS(DSP_WRAPPER)
#undef DSP_WRAPPER
