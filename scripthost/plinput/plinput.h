// Text input (TINPUT) and button (SINPUT) objects at run time: a TINPUT
// turns its parent TEXT into an entry field whose text is converted and
// written to the value tag when the focus leaves or moves on; a SINPUT turns
// its parent into a button that writes a value when pressed and released.
// Both move, resize, recolour and blink their parent from tags and report
// the outcome of an input to an input script by event name.
//
// plinput_install gives the drawing library the two workers, their builds,
// releases and preview steps (graphics/gobjinput.h); the display-layer
// conventions and library hooks they call are listed there.
//
// Process-wide and unguarded (one thread): the pressed object (shared with
// the script objects, plo_pressed_object), the point of the last button-1
// press, the press and release times of a momentary button and the
// enter-key flag (plo_enter_key_flag).
#pragma once

#include <cstdint>

#include "graphics/gobjdynwork.h"
#include "graphics/grtree.h"

// Input flags (the record's head word).
enum : uint16_t {
  INPUT_MIN_CHECK = 0x01,
  INPUT_MAX_CHECK = 0x02,
  INPUT_ATTACHED = 0x100,
  INPUT_DEF_TAG = 0x2000,
  INPUT_REGISTERED = 0x4000
};
// Button modifier flags (definition word 58).
enum : uint16_t { INPUT_MOD_08 = 0x08, INPUT_MOD_10 = 0x10, INPUT_MOD_20 = 0x20 };

// Elements.
enum : uint32_t {
  TINPUT_EL_VALUE = 0x900, TINPUT_EL_X = 0x901, TINPUT_EL_WIDTH = 0x902, TINPUT_EL_Y = 0x903,
  TINPUT_EL_HEIGHT = 0x904, TINPUT_EL_LINE_COLOUR = 0x905, TINPUT_EL_TEXT_COLOUR = 0x906,
  TINPUT_EL_OUTPUT = 0x907, TINPUT_EL_FORMAT = 0x908, TINPUT_EL_BLINK = 0x909,
  SINPUT_EL_VALUE = 0xA00, SINPUT_EL_X = 0xA01, SINPUT_EL_WIDTH = 0xA02, SINPUT_EL_Y = 0xA03,
  SINPUT_EL_HEIGHT = 0xA04, SINPUT_EL_BLINK = 0xA05, SINPUT_EL_DEF_TAG = 0xA06
};

// Definition block layout, as both types read it.
enum InputDef : int {
  DEF_VALUE_TAG = 0, DEF_KEY = 54, DEF_MODIFIERS = 58, DEF_KIND = 62, DEF_OUTPUT = 66, DEF_TEXT1 = 74,
  DEF_TEXT2 = 90, DEF_LABEL = 106, DEF_DEF_TAG = 192, DEF_TEXT_COLOUR_TAG = 354, DEF_LINE_COLOUR_TAG = 412,
  DEF_BLINK_TAG = 470, DEF_BLINK_FLAGS = 524, DEF_X_TAG = 528, DEF_Y_TAG = 582, DEF_WIDTH_TAG = 636,
  DEF_HEIGHT_TAG = 690, DEF_SCRIPT_NAME = 744, DEF_SCRIPT_NAME_WIDTH = 33, DEF_SCRIPT_TEXT = 777,
  DEF_SCRIPT_TEXT_WIDTH = 81, DEF_BLOCK = 858
};

// Input kinds (definition word 62).
enum : int16_t { INPUT_KIND_NUMERIC = 4, INPUT_KIND_SET_FIRST = 9, INPUT_KIND_SET_LAST = 15,
                 INPUT_KIND_MOMENTARY = 17, INPUT_KIND_REVERSE = 18 };

// Text bounds: a text read from the parent, a formatted text, a label.
constexpr int INPUT_TEXT_MAX = 255;
constexpr int INPUT_SHOWN_MAX = 256;
constexpr int INPUT_LABEL_MAX = 31;
// The 250 ms rule of the momentary button.
constexpr int64_t INPUT_MOMENTARY_MS = 250;
constexpr uint32_t INPUT_NO_TAG = 0xFFFF;

// The state both types share, laid over their type record after the head
// and the definition block pointer.
struct InputCommon {
  DrwDefRecord def;            // head: input flags
  DrwDrawing* drawing;
  uint32_t tag;                // value tag
  int32_t tag_type;
  int16_t kind;
  char text1[17];              // definition texts at 74 and 90
  char text2[17];
  char label[INPUT_LABEL_MAX + 1];  // definition text at 106; the button's label
  int32_t script_index;        // negative: no input script
  char* script_text;           // copy of the definition text at 777, or null
};
struct TinputRecord {
  InputCommon c;
  char* format;                // the parent's text at build: the output's format
  int16_t format_length;
  int16_t output_bound;
  int16_t output_pending;
  uint8_t output[54];          // the value tag field, bound as 0x907
  uint32_t tags[7];            // x, y, width, height, line colour, text colour, blink
  uint32_t preview;            // preview steps shown
};
struct SinputRecord {
  InputCommon c;
  uint32_t tags[5];            // x, y, width, height, blink
  uint32_t def_tag;            // element 0xA06
  uint16_t key;                // key code
  uint16_t modifiers;          // 0x08, 0x10, 0x20
  int16_t last_message;
  uint32_t preview;            // preview steps shown
};

uint16_t input_flags(DrwObject* o);
void input_set_flags(DrwObject* o, uint16_t flags);

// ---- TINPUT.
intptr_t tinput_worker(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);
// Builds the input from a definition block: 1, or 0 when the parent is not
// a TEXT object with a text (no input state then).
int tinput_create_from_def(DrwDrawing* d, DrwObject* o, uint8_t* block);
void tinput_release(DrwDrawing* d, DrwObject* o);
// Message 53: the parent's text converted and written, or refused.
void tinput_take_input(DrwDrawing* d, DrwObject* o, intptr_t arg);
// Message 57: conversion, check and range of the parent's text.
void tinput_check_range(DrwDrawing* d, DrwObject* o);
// Message 92: 1 when the parent changed visibly, 0 when not, -1 for an
// element the input does not have.
intptr_t tinput_update_element(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev);
intptr_t tinput_bind_element(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev);
// Binds the output element once: 1 when bound now, 0 when bound already.
int tinput_watch_output(DrwDrawing* d, DrwObject* o);
// The output tag's value as the parent's text.
void tinput_show_output(DrwDrawing* d, DrwObject* o);
intptr_t tinput_preview_step(DrwDrawing* d, DrwObject* o, DynPreviewStep* step);

// ---- SINPUT.
intptr_t sinput_worker(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);
int sinput_create_from_def(DrwDrawing* d, DrwObject* o, uint8_t* block);
void sinput_release(DrwDrawing* d, DrwObject* o);
intptr_t sinput_bind_element(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev);
intptr_t sinput_update_element(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev);
// The button's action for message m (43, 44, 40, 54, 80, 1032).
void sinput_action(DrwDrawing* d, DrwObject* o, int16_t m, intptr_t arg);
intptr_t sinput_preview_step(DrwDrawing* d, DrwObject* o, DynPreviewStep* step);

// The press point and the momentary button's press and release times.
GrPoint& plinput_press_point();
int64_t& plinput_press_time();
int64_t& plinput_release_time();

// Installs the workers in the drawing library.
void plinput_install();

// ---- Shared by the two types (plinput.cpp).
namespace plinput {
inline intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }
// Copies a definition text of `width` bytes (not necessarily terminated)
// into `out` of `size` bytes, cut to the buffer.
void copy_field(char* out, size_t size, const uint8_t* field, size_t width);
// The common build: drawing, kind, texts, script index and text.
int build_common(DrwDrawing* d, DrwObject* o, InputCommon* c, const uint8_t* block);
void free_common(InputCommon* c);
// Clones the record of `bytes` bytes and the definition block.
intptr_t clone_record(DrwObject* o, void* to, size_t bytes, InputCommon* copy_of);
bool script_exists(const InputCommon* c);
int script_row(const InputCommon* c);
void report(DrwDrawing* d, DrwObject* o, const InputCommon* c, const char* event);
void begin_update(DrwDrawing* d, DrwObject* o, const InputCommon* c);
void bind_if_set(DrwDrawing* d, DrwObject* o, uint8_t* field, uint32_t element);
// The value element (0x900, 0xA00) of the set-up: bound when the field
// names a tag, and then set up through the display layer (dsp_attr_setup:
// drawing, object, tag field, element).
void bind_value(DrwDrawing* d, DrwObject* o, uint8_t* field, uint32_t element);
// Binding of the value element and the x, width, y and height elements
// that follow it: false for any other element.
bool bind_common(DrwDrawing* d, DrwObject* o, InputCommon* c, uint32_t* tags, uint32_t value_element,
                 const DynElementEvent* ev);
// The definition's blink flags or-ed into the parent, which goes on the
// watch list.
void apply_blink_flags(DrwDrawing* d, DrwObject* parent, const uint8_t* block);
// Initial value writes of a bound element (unless the switch forbids).
void write_initial(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev, double value);
// Blink bits of the parent from a tag value.
intptr_t set_blink(DrwDrawing* d, DrwObject* parent, const DynElementEvent* ev);
bool colours_taken();
}  // namespace plinput
