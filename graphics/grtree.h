// The drawing object tree: the object type table and its handlers, objects
// and drawings, walks and broadcasts, transformation matrices, rectangle
// routines and the identifier index.
//
// Every object carries a type row; all type-dependent behaviour is in the
// row's handler, called with a numbered message (OBJ_MSG_*). Handler
// arguments and answers are intptr_t: the argument is a number or the
// address of a message block, and some answers are addresses.
//
// Objects and drawings are plain records, valid when zero-filled (the
// table generator allocates drawings with gr_alloc_zero). An object is one
// zero-filled block: the common part (DrwObject) followed by its type
// record, which gobj_record gives. Identifiers, names and type names hold
// 16 characters and need no terminator: every comparison and copy of them
// is bounded to 16.
#pragma once

#include <cstddef>
#include <cstdint>

struct DrwDrawing;
struct DrwObject;

typedef intptr_t (*ObjHandler)(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t arg);

// Width of identifiers, names and type names.
constexpr int GR_NAME_LEN = 16;

// One row of the object type table.
struct ObjTypeEntry {
  char type_name[GR_NAME_LEN];    // zero-padded; empty in the terminator
  char record_name[GR_NAME_LEN];  // informative only
  uint16_t record_size;           // bytes of the type record in the file form
  int16_t type_code;
  ObjHandler handler;
};

// Type codes.
enum ObjTypeCode : int16_t {
  OBJ_ROOT = 0, OBJ_BOX = 1, OBJ_ELLIPSE = 2, OBJ_POLYGON = 3, OBJ_TEXT = 4,
  OBJ_COMPOSITE = 5, OBJ_PAINT = 6, OBJ_BAR = 7, OBJ_SYMBOL = 8, OBJ_TINPUT = 9,
  OBJ_SINPUT = 10, OBJ_MESSAGE = 11, OBJ_CHART = 12, OBJ_PEN = 13, OBJ_RTGSCREEN = 14,
  OBJ_RTGPRINT = 15, OBJ_RTGBEEP = 16, OBJ_LINE = 17, OBJ_PARABOLA = 18, OBJ_LEGEND = 20,
  OBJ_ANTLEG = 21, OBJ_TVO = 22, OBJ_TVR = 23, OBJ_CTOBJ = 24, OBJ_PLO = 25,
  OBJ_DUMMY = 26, OBJ_SECURE = 27
};

// Message numbers of the handler protocol.
enum ObjMessage : int16_t {
  OBJ_MSG_INIT = 1,
  OBJ_MSG_RELEASE = 2,
  OBJ_MSG_PREPARE = 3,
  OBJ_MSG_DRAW = 4,
  OBJ_MSG_OUTLINE = 5,
  OBJ_MSG_OUTLINE2 = 6,
  OBJ_MSG_GET_ATTR = 7,
  OBJ_MSG_SET_ATTR = 8,
  OBJ_MSG_BOUNDS = 9,
  OBJ_MSG_READ = 10,
  OBJ_MSG_WRITE = 11,
  OBJ_MSG_SET_LINE = 12,
  OBJ_MSG_SET_FILL = 13,
  OBJ_MSG_REF_RECT = 15,
  OBJ_MSG_DRAW_CHILDREN = 16,
  OBJ_MSG_PREVIEW = 17,
  OBJ_MSG_ROTATE = 18,
  OBJ_MSG_RESET = 19,
  OBJ_MSG_BEEP_STOP = 30,
  OBJ_MSG_BEEP_CHECK = 31,
  OBJ_MSG_FOCUS = 41,
  OBJ_MSG_KEY = 50,
  OBJ_MSG_FOCUS_LIST = 53,
  OBJ_MSG_FOCUS_LEAVE = 57,
  OBJ_MSG_MOVE = 62,
  OBJ_MSG_SCALE = 63,
  OBJ_MSG_CLONE = 64,
  OBJ_MSG_TAG_BOUND = 91,
  OBJ_MSG_TAG_CHANGED = 92,
  OBJ_MSG_CAPABILITY = 93,
  OBJ_MSG_SET_BY_ID = 95,
  OBJ_MSG_GET_BY_ID = 96,
  OBJ_MSG_NEXT_TAG = 97,
  OBJ_MSG_BACKGROUND = 100,
  OBJ_MSG_ROOT_CLIP = 101,
  OBJ_MSG_ROOT_ORIGIN = 102,
  OBJ_MSG_LOADED = 1025,
  OBJ_MSG_SCRIPT_CLONED = 1027,
  OBJ_MSG_CLOSING = 1034,
  OBJ_MSG_POINTER_LEFT = 1035
};

// Attribute codes of messages 7 and 8 used by the common code.
enum ObjAttr : int16_t {
  OBJ_ATTR_FOCUS_STATE = 0x402,
  OBJ_ATTR_FOCUS_KEEP = 0x409,
  OBJ_ATTR_MEMBERS = 0x500
};

// Request block of messages 7 and 8.
struct ObjAttrRequest {
  int16_t code;
  int16_t status;
  intptr_t value;
};

// Object flags used by the common code.
enum : uint32_t {
  GOBJ_BLINK_SLOW = 0x1,
  GOBJ_BLINK_FAST = 0x2,
  GOBJ_HAS_CHILDREN_MASK = 0x10 | 0x100 | 0x10000,
  GOBJ_SCRIPT_FAILED = 0x80,
  GOBJ_TAGS = 0x100,
  GOBJ_HIDDEN = 0x200,
  GOBJ_OVERLAPS_ROOT = 0x400,
  GOBJ_MODIFIED = 0x800,
  GOBJ_NO_RUNTIME_OPEN = 0x2000
};

struct GrRect {
  int32_t x1, y1, x2, y2;
};
struct GrPoint {
  int32_t x, y;
};

// The common part of every object; the type record follows it.
struct DrwObject {
  char ident[GR_NAME_LEN];     // "#N" for numbered objects; may lack a terminator
  GrRect rect;
  uint32_t line[4];            // word 0 outline on, word 2 colour, word 3 second colour
  uint32_t fill[4];            // word 0 filling on, word 2 colour
  uint8_t spare[12];
  int16_t layer;
  int16_t spare_word;
  uint32_t flags;
  char name[GR_NAME_LEN];
  ObjHandler handler;
  uint32_t reserved[2];
  double** transform;          // three row pointers to three doubles, or null
  const ObjTypeEntry* type;
  int32_t child_count;
  DrwObject* first_child;
  DrwObject* parent;
  DrwObject* next;
  DrwObject* prev;
  uint32_t reserved2;
};

// Bytes the common part of an object takes before its type record.
constexpr size_t GOBJ_COMMON_SIZE = (sizeof(DrwObject) + 15) / 16 * 16;

struct DrwBinding;
struct DrwAction;
struct DrwRegion;
struct DrwListener;
struct DrwWatch;
struct DrwFocus;
struct DrwBatch;

// Drawing state flags.
enum : uint16_t {
  DRW_STATE_SHOWN = 0x1,
  DRW_STATE_UNNAMED = 0x4,
  DRW_STATE_PAINT_ANY = 0x20,
  DRW_STATE_LIBRARY = 0x40
};
// Drawing flags.
enum : uint32_t {
  DRW_HAS_SCRIPTS = 0x4000,
  DRW_FOCUS_NOTIFY = 0x8000,
  DRW_BLINK_SLOW = 0x10000,
  DRW_BLINK_FAST = 0x20000,
  DRW_HEADER_FLAG = 0x40000000
};

// The in-memory drawing. No file holds it.
struct DrwDrawing {
  uint32_t reserved[2];
  uint32_t display;
  uint32_t object_count;
  uint16_t version;            // major * 256 + minor; the low byte is the format level
  uint16_t state;
  uint16_t mode;
  uint32_t file_id;
  uint32_t last_number;
  int16_t index_count;
  DrwObject** index;
  uint16_t reserved2;
  char* title;
  DrwObject* first;
  DrwFocus* focus_current;
  DrwFocus* focus;
  DrwRegion* regions;
  DrwBinding* bindings;
  DrwAction* actions;
  DrwWatch* watches;
  void* reserved3;
  DrwListener* listeners;
  uint32_t flags;
  char* path;
  char* library_name;
  char* library_dir;
  void* background;
  char* background_name;
  int32_t width, height;
  uint8_t view[14];
  uint32_t view_word;
  uint16_t view_field;
  DrwBatch* batch;
  void* extra_list;
  uint32_t file_time;
  int16_t index_capacity;      // allocated entries of the identifier index
};

// ---- The type table.

extern const ObjTypeEntry obj_type_table[];
// The row whose type name equals the first 16 characters of `name`; the
// DUMMY row when none does. Never null.
const ObjTypeEntry* obj_type_by_name(const char* name);
// The first row with type code `code`, or null.
const ObjTypeEntry* obj_type_by_code(int code);
ObjHandler obj_type_handler(const ObjTypeEntry* row);
// Codes 6 to 16, 19 and 21 to 25.
bool obj_type_is_dynamic(int code);
// Type code of an object (-1 for none).
int gobj_code(const DrwObject* object);

// Bytes of the zero-filled definition block a dynamic type allocates at
// creation (0 for a type that keeps none).
size_t obj_type_block_size(int code);

// The script host's hooks. The script object type's handler lives above
// this library; until a host is installed its row answers 0 to everything,
// so no script object can be created.
struct DrwScriptHost {
  ObjHandler plo_handler;
};
void drw_set_script_host(const DrwScriptHost* host);
const DrwScriptHost* drw_script_host();

// ---- Typed records behind the object, as far as the common code uses them.

struct DrwCompositeRecord {
  int16_t count;
  uint16_t flags;
  DrwObject* first;
  void* block;
  intptr_t image;
};
struct DrwTextRecord {
  int32_t anchor[2];
  char font[32];
  uint16_t font_word;
  int16_t height;
  int16_t width;
  int16_t length;
  int16_t capacity;
  int16_t cursor;
  uint16_t style;
  uint16_t text_flags;
  uint32_t colour;
  uint32_t sizing;
  uint8_t display[16];
  int32_t align[2];
  char* text;
};
// The start of every record of a type with a definition block: the head
// stored in the file (4 bytes for PAINT and CHART, 2 for the others, none
// for PEN and ANTLEG), then the block.
struct DrwDefRecord {
  uint32_t head;
  uint32_t pad;
  uint8_t* block;
};
// Sound object: the sound tag's field, then the sounding value.
struct DrwBeepRecord {
  uint8_t tag[54];
  int32_t sounding;            // the last non-zero value while sounding, else 0
  int32_t second;
};
// Objects sounding at the moment, shared by all sound objects.
extern int gr_beep_sounding;

struct TvoEntry {
  char name[32];
  char description[64];
  char value[32];
  uint16_t flags;              // 0x1 hidden, 0x10 list sentinel
  TvoEntry* next;
  TvoEntry* prev;
  uint32_t owner;
};
struct DrwTvoRecord {
  char template_name[16];
  char template_text[64];
  uint16_t flags;
  uint32_t var_count;
  uint32_t visible_count;
  uint32_t id;
  TvoEntry* second;
  TvoEntry* list;
};

inline void* gobj_record(DrwObject* object) { return reinterpret_cast<char*>(object) + GOBJ_COMMON_SIZE; }
template <class T>
inline T* gobj_rec(DrwObject* object) { return static_cast<T*>(gobj_record(object)); }

// ---- Allocation.

void* gr_alloc_zero(size_t size);
void gr_free(void* block);

// ---- Objects.

intptr_t gobj_send(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t arg);
DrwObject* gobj_create(DrwDrawing* drawing, const char* type_name);
DrwObject* gobj_create_like(DrwDrawing* drawing, DrwObject* model, int code);
DrwObject* gobj_clone(DrwDrawing* drawing, DrwObject* object);
void gobj_free(DrwDrawing* drawing, DrwObject* object);
void gobj_unlink(DrwObject** head, DrwObject* object);
void gobj_insert_by_layer(DrwObject** head, DrwObject* object, int before);
void gobj_set_layer(DrwDrawing* drawing, DrwObject* object, int layer);
// Appends `child` to the generic children of `parent` and counts it.
void gobj_append_child(DrwObject* parent, DrwObject* child);
DrwObject* gobj_find_by_id(DrwObject* head, const char* ident, int descend);
DrwObject* gobj_find_child(DrwObject* object, const char* name);
DrwObject* gobj_find_sibling(DrwDrawing* drawing, DrwObject* object, const char* name);
DrwObject* gobj_first_child(DrwObject* object, int* count);
DrwObject* gobj_template_root(DrwObject* object);
DrwObject* gobj_next_member(DrwObject* top, DrwObject* cursor);
DrwObject* gobj_next_child(DrwObject* top, DrwObject* object, DrwObject** cursor);
DrwObject* gobj_walk_next(DrwObject* top, DrwObject** member, DrwObject** child);
void gobj_send_all(DrwDrawing* drawing, int16_t message, intptr_t arg);
// True when every object of the child list is PLO, TVO, TVR or SINPUT.
bool gobj_children_passive(const DrwObject* first);
int gobj_broadcast(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t arg);
int gobj_broadcast_run(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t arg);
// Nonzero when the object may be rotated: a shape that rotates, or a
// composite of such members, whose generic children are all PAINT, PLO, TVO
// or SINPUT objects. Otherwise the display layer is told (with the
// reporting object) and the answer is 0.
int gobj_can_rotate(DrwObject* object, DrwObject* reporter);
intptr_t gobj_forward_to_script(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t arg);

// ---- Transformations (M becomes M x T). Without memory for a matrix the
// step is not applied and the answer is -1; otherwise 0.

int gobj_rotate_matrix(DrwObject* object, GrPoint centre, int angle);
int gobj_translate_matrix(DrwObject* object, GrPoint delta);
struct GrScaleBlock {
  int32_t fx, fy;              // 16.16 fixed point
  int32_t x, y;                // the fixed point
};
int gobj_scale_matrix(DrwObject* object, const GrScaleBlock* block);
int gobj_copy_transform(DrwObject* target, const DrwObject* source);
void gobj_free_transform(DrwObject* object);
// Applies an object's matrix to a point (identity without one).
void gobj_transform_point(const DrwObject* object, double x, double y, double* ox, double* oy);
int32_t gr_sin_fixed(int tenths);
int32_t gr_cos_fixed(int tenths);
int32_t gr_angle_fixed(int32_t dx, int32_t dy);

// ---- Rectangles.

bool rect_contains_rect(const GrRect* outer, const GrRect* inner);
bool rect_contains_point(const GrRect* rect, GrPoint point);
void rect_union(GrRect* a, const GrRect* b);
bool rect_intersect(GrRect* a, const GrRect* b);
bool rect_intersects(const GrRect* a, const GrRect* b);
void rect_normalize(GrRect* rect);
int32_t gr_scale_coord(int32_t value, int32_t base, int32_t factor);
int32_t gr_ratio_fixed(int32_t old_value, int32_t new_value);
int32_t gr_min(int32_t a, int32_t b);
int32_t gr_max(int32_t a, int32_t b);

// ---- Small routines.

struct GrVec8 {
  void* items;
  int16_t count;
  int16_t capacity;
};
int gr_vec8_reserve(GrVec8* vec, int n);
// Identifier index: 0, or -1 without memory.
int gr_index_insert(DrwDrawing* drawing, DrwObject* object);
DrwObject* gr_index_find(DrwDrawing* drawing, const char* ident);
void gr_index_free(DrwDrawing* drawing);
int gr_find_double_le(const void* array, int count, int stride, double value);
int gr_find_short(const void* array, int count, int stride, int16_t value);
void gr_scatter_short(void* dest, int count, int stride, const int16_t* source);
int gr_compare_double(const void* a, const void* b);
const char* gr_int_text(int value);

// Bounded comparison of a 16-character field with a text: equal when the
// text is at most 16 characters and matches the field.
bool gr_name_eq(const char* field, const char* text);
