// Text input (TINPUT) and button (SINPUT) objects in the drawing library.
//
// Their workers live in the script host, above this library. The host
// installs them here (gobj_install_input); the two type rows then pass every
// message other than their record's own ones to the installed worker. Until
// something is installed the rows answer as plain definition-block types.
//
// Messages of the rows (gobj_input_dispatch):
//   1, 11, 97         the record (definition block storage)
//   10                the record; in run-time mode with a display context
//                     the installed build follows, over the definition read
//                     (the object itself keeps no block at run time)
//   2                 the installed release first (detaches the input and
//                     frees the worker's buffers), then the record
//   64, 95, 96        the installed worker (it copies the whole record and
//                     handles its own identifiers), else the record
//   every other       the installed worker, else 0
//
// The library hooks the workers call are empty in this system, as are the
// display layer's conversions; both are reached through the table below so
// that a display program, or a test, can give them answers.
#pragma once

#include <cstdint>

#include "graphics/gobjdynwork.h"
#include "graphics/grtree.h"

// One input type as the script host installs it.
struct GobjInputType {
  ObjHandler worker;                                              // every passed message
  int (*build)(DrwDrawing* d, DrwObject* o, uint8_t* block);      // after a run-time read
  void (*release)(DrwDrawing* d, DrwObject* o);                   // before the record's release
  intptr_t (*preview)(DrwDrawing* d, DrwObject* o, DynPreviewStep* step);
};
struct GobjInputWorkers {
  GobjInputType text;    // TINPUT
  GobjInputType button;  // SINPUT
};

// Installs the workers (null: none). The table must outlive every later
// message to an input object.
void gobj_install_input(const GobjInputWorkers* workers);
const GobjInputWorkers* gobj_input_workers();
// The installed entry of an object's type (TINPUT or SINPUT), or null.
const GobjInputType* gobj_input_type(const DrwObject* object);

// The dispatch of the two type rows over the row's own storage handler.
intptr_t gobj_input_dispatch(ObjHandler row, DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);
template <ObjHandler H>
intptr_t with_input(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  return gobj_input_dispatch(H, d, o, msg, arg);
}

// Library hooks of input objects. Defaults: the empty hooks of grutil.h and,
// for the input-script table, a table without rows (flags 0).
//   script_index(name, length)     the input script's index; negative: none
//   pre_input(d, o, text, index, message)  -1 (text input) or any answer
//                                  other than 0 / 0 and 1 (buttons) refuses
//   script_event(d, o, event, index, script text)  "UPDTEXT", "FAILTEXT",
//                                  "UPDINP", "FAILINP"
//   begin(), notify(d, o, tag), end(o)  around every input update
//   script_row(index)              the input-script table row's flags
struct GobjInputHooks {
  int (*script_index)(intptr_t name, intptr_t length);
  int (*pre_input)(intptr_t d, intptr_t o, intptr_t text, intptr_t index, intptr_t message);
  void (*script_event)(intptr_t d, intptr_t o, intptr_t event, intptr_t index, intptr_t script_text);
  void (*begin)();
  void (*notify)(intptr_t d, intptr_t o, intptr_t tag);
  void (*end)(intptr_t o);
  int (*script_row)(int index);
};
enum : int { GOBJ_INPUT_ROW_UPDATE = 0x1, GOBJ_INPUT_ROW_FAILURE = 0x2 };
// The hooks in force (replace members to answer; gobj_input_reset_hooks
// restores the empty ones).
GobjInputHooks& gobj_input_hooks();
void gobj_input_reset_hooks();

// Library-wide flags of the input workers (the no-initial-writes and
// global-values switches they read are the workers' own, gobjdynwork.h):
//   gr_input_watch        set by the first text output that is watched
//   gr_input_text_update  set while a text output updates its parent's text
extern int gr_input_watch;
extern int gr_input_text_update;

// Display-layer conventions of the input workers (answers of the null layer
// in brackets; FIRST-kind operations answer their first argument, which the
// workers take as "not done"):
//   dsp_input_begin()                       start of an input update
//   dsp_input_attach(d, o, label)           attaches the display input
//   dsp_attr_setup(d, o, field, element)    sets up the value element (0x900,
//                                           0xA00) bound at the build
//   dsp_input_detach(flags, d, o)           detaches it; answers the new input flags [flags]
//   dsp_text_convert(text, d, o, type, value)  text to a value of the tag's
//                                           type in a 32-byte buffer; 0 done [fails]
//   dsp_text_check(text, d, o, kind)        0 when the text suits the input kind [fails]
//   dsp_text_to_value(text, d, tag, type)   writes the text to the tag; 0 done [fails]
//   dsp_text_to_value_ex(text, d, tag, text1, text2)  the second form; 0 done [fails]
//   tag values are read and written as by the other workers (dyn_fetch,
//                                           dyn_write_number)
//   dsp_range_compare(0, value, which)      nonzero when the value lies beyond the
//                                           maximum (which 2) or minimum (1) [within]
//   dsp_value_format(d, tag, type, which, buffer)  the limit as text into 256 bytes [nothing]
//   dsp_lookup_text(name, text, mode)       shows a message of the display program
//   dsp_clock_ms()                          the millisecond clock [0]
