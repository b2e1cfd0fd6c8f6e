// Workers of the static object types: the shapes (BOX, ELLIPSE, POLYGON,
// LINE, PARABOLA), COMPOSITE, ROOT and TEXT. They answer the drawing,
// outline, attribute, bounds, geometry, clone and edit-point messages that
// the type rows pass on; creation, release, reading and writing stay with
// the rows (grtypes.cpp) and the records (gobjrec.h).
//
// All drawing goes through the display layer (dsp.h). Shapes are handed to
// it as a GrFigure block; the display program's point transformation
// (dsp_shape_points) transforms the copy of an object's points while a
// transformation is pending, and the worker's own matrix arithmetic
// (gobj_transform_point) applies it to the record at message 19.
#pragma once

#include <cstdint>

#include "graphics/grtree.h"

// Message blocks.
struct GrRotateBlock {
  int32_t angle;               // degrees
  int32_t x, y;                // centre
};
// Edit-point block of messages 67 to 70: the points (a GrVec8 of GrPoint,
// grown by gr_vec8_reserve), the index that message 69 sets, the point
// that messages 69 and 70 take, and the two angle words of an ELLIPSE.
struct GrEditBlock {
  GrVec8 points;
  int16_t index;
  GrPoint point;
  int32_t angles[2];
};
// A shape as the display layer gets it.
struct GrFigure {
  const GrPoint* points;
  int32_t count;
  int32_t style;               // the record's style word
  int32_t mode;                // 1 outline, 2 filling, 0x102 highlighted outline
};

// Messages of the workers beyond the common ones.
enum : int16_t {
  OBJ_MSG_REVERSE = 65,
  OBJ_MSG_FROM_RECT = 66,
  OBJ_MSG_EDIT_GET = 67,
  OBJ_MSG_EDIT_DRAW = 68,
  OBJ_MSG_EDIT_SET = 69,
  OBJ_MSG_EDIT_START = 70,
  OBJ_MSG_EDIT_COUNT = 71,
  OBJ_MSG_APPLY = 72,
  OBJ_MSG_ROOT_EXTENSION = 103,
  OBJ_MSG_ROOT_EXTENSION_GET = 104
};

// Object flags of the workers.
enum : uint32_t { GOBJ_NOT_DRAWN = 0x8, GOBJ_DRAWN_NOW = 0x40, GOBJ_BOUNDS_OLD = 0x8000, GOBJ_FORCE_LINE = 0x4 };

// The worker of an object's type, for every message but creation, release,
// read and write: BOX, ELLIPSE, POLYGON, LINE, PARABOLA, COMPOSITE, ROOT and
// TEXT. Other types answer 0.
intptr_t gobj_worker_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);
// A whole handler: the type row for creation, release, read, write and
// clone, the worker for the rest.
intptr_t gobj_worker_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);

intptr_t shape_worker(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);
intptr_t composite_worker(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);
intptr_t root_worker(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);

// ---- TEXT editing.

// Key block of message 50.
struct GrKeyBlock {
  uint16_t flags;              // 0x2: a key code, else a character
  uint16_t code;
  uint16_t first;
  uint16_t second;             // not 0 for a double-byte character
};
enum : uint16_t { GR_KEY_CODE = 0x2 };
// Key codes of text editing.
enum : uint16_t {
  GR_KEY_BACKSPACE = 5, GR_KEY_CLEAR = 15, GR_KEY_BLANK = 16, GR_KEY_END = 19, GR_KEY_HOME = 20,
  GR_KEY_LEFT = 21, GR_KEY_RIGHT = 23, GR_KEY_DELETE = 27
};
// Text flags beyond those of the record reader.
enum : uint16_t {
  TEXT_ATTR8 = 0x8, TEXT_CENTRED = 0x20, TEXT_RIGHT = 0x40, TEXT_BOTTOM = 0x100, TEXT_VCENTRED = 0x200,
  TEXT_ALIGN_MASK = 0x770, TEXT_KEEP_FOCUS = 0x2000
};

intptr_t text_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg);
// Attribute set (message 8): 1, or 0 for an unknown attribute or no memory.
int text_set_attr(DrwDrawing* d, DrwObject* o, ObjAttrRequest* req);
// Key handling: whether the text changed.
int text_key(DrwDrawing* d, DrwObject* o, const GrKeyBlock* key);
// Alignment offsets: whether the horizontal offset changed.
int text_align(DrwDrawing* d, DrwObject* o);
// The rectangle of the text from its measured size.
void text_bounds(DrwDrawing* d, DrwObject* o, GrRect* rect);
void text_draw(DrwDrawing* d, DrwObject* o, const GrRect* clip);

// ---- Geometric operations. Each sends the change, recomputes the
// top-level ancestor's rectangle, marks flag 0x400 and invalidates the old
// and new rectangles (one union when they meet).

void gobj_rotate(DrwDrawing* d, DrwObject* o, GrPoint centre, int angle);
void gobj_reset_transform(DrwDrawing* d, DrwObject* o);
void gobj_resize(DrwDrawing* d, DrwObject* o, int32_t width, int32_t height);
void gobj_move(DrwDrawing* d, DrwObject* o, GrPoint top_left);

// ---- Paint, redraw, blink and palette.

void drw_blink_tick(DrwDrawing* d);
void drw_paint_root(DrwDrawing* d, intptr_t arg);
void drw_redraw(DrwDrawing* d, intptr_t arg);
void drw_paint(DrwDrawing* d, intptr_t arg);
int drw_root_set_origin(DrwDrawing* d, intptr_t first, intptr_t second);
int drw_root_set_clip(DrwDrawing* d, intptr_t first, intptr_t second);
// Replaces every colour word by its index in a palette of at most 256
// entries and gives the palette to the ROOT object.
void drw_compact_palette(DrwDrawing* d);
