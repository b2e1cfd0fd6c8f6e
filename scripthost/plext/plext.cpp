// The system's script extension as a table of definitions, made into an
// engine description in table order and registered on an instance.
#include "scripthost/plext/plext.h"

#include <stddef.h>

namespace {

// The kind of a row picks the engine call in define_row and so decides which fields of PlRow are
// read. The row builders below set the fields a kind does not use to zero, null or false.
enum PlRowKind : uint8_t { ROW_CONST, ROW_CLASS, ROW_PROP, ROW_METHOD, ROW_METHOD_RESULT,
                           ROW_FUNCTION, ROW_PROCEDURE };

// One definition. Arguments are given as their count range and one type for
// all of them (every argument list of the extension has a single type);
// `terminated` appends the 0 that ends some argument lists.
struct PlRow {
  PlRowKind kind;
  int32_t flags;
  const char* name;
  // For a property this is the id for writing, and BAS_NO_ID here makes it read-only; reading goes
  // by get_id.
  int32_t id;      // id, or the put id of a property
  int32_t get_id;  // properties
  int32_t type;    // constant, property or result type
  const char* cls; // class an object type names
  int32_t value;   // constants
  // The range counts arguments, so max above min means optional ones: item of RTDBObjectArray
  // takes 1 to 5 Integers.
  int32_t min, max, arg_type;
  bool terminated;
};

// RO stands in the put id's place of a property that cannot be written. DEF marks a class's
// default member; three rows carry it.
constexpr int32_t I = BAS_T_INTEGER, L = BAS_T_LONG, S = BAS_T_STRING, B = BAS_T_BOOLEAN,
                  V = BAS_T_VARIANT, O = BAS_T_OBJECT, RO = BAS_NO_ID, DEF = BAS_FLAG_DEFAULT;

constexpr PlRow K(const char* n, int32_t v) { return {ROW_CONST, 0, n, 0, 0, I, nullptr, v, 0, 0, 0, false}; }
constexpr PlRow KO(const char* n, const char* cls, int32_t v) { return {ROW_CONST, 0, n, 0, 0, O, cls, v, 0, 0, 0, false}; }
constexpr PlRow CLS(const char* n, int32_t id) { return {ROW_CLASS, 0, n, id, 0, 0, nullptr, 0, 0, 0, 0, false}; }
// The put id comes before the get id: left is written under 8 and read under 9.
constexpr PlRow P(const char* n, int32_t put, int32_t get, int32_t t, const char* cls = nullptr, int32_t f = 0) {
  return {ROW_PROP, f, n, put, get, t, cls, 0, 0, 0, 0, false};
}
// The count is exact, as min and max are both nargs: rotate takes three Longs, no fewer.
constexpr PlRow M(const char* n, int32_t id, int32_t nargs = 0, int32_t at = 0) {
  return {ROW_METHOD, 0, n, id, 0, 0, nullptr, 0, nargs, nargs, at, false};
}
constexpr PlRow MR(const char* n, int32_t id, int32_t t, const char* cls, int32_t min, int32_t max, int32_t at, int32_t f = 0) {
  return {ROW_METHOD_RESULT, f, n, id, 0, t, cls, 0, min, max, at, false};
}
constexpr PlRow FN(const char* n, int32_t id, int32_t t, const char* cls = nullptr) {
  return {ROW_FUNCTION, 0, n, id, 0, t, cls, 0, 0, 0, 0, false};
}
// A procedure with arguments gets the closing 0 in its type list, one without gets an empty list.
constexpr PlRow PROC(const char* n, int32_t id, int32_t nargs = 0, int32_t at = 0) {
  return {ROW_PROCEDURE, 0, n, id, 0, 0, nullptr, 0, nargs, nargs, at, nargs > 0};
}

// The legend's object type code; both KX_LEGEND definitions carry it.
constexpr int32_t kLegend = 20;

// Order carries meaning. Property and method rows name no class, so they belong to the CLS row
// before them; moving one past another CLS row would give it to a different class, and "type"
// occurs in three of them. KX_LEGEND stands here twice with one value, and the finished listing
// shows it once.
constexpr PlRow kRows[] = {
    // Object types.
    K("KX_DRAWING", 0), K("KX_BOX", 1), K("KX_ELLIPSE", 2), K("KX_POLYGON", 3), K("KX_TEXT", 4),
    K("KX_COMPOSITE", 5), K("KX_LEGEND", kLegend), K("KX_LINE", 17), K("KX_PARABOLA", 18),
    K("KX_PAINT", 6), K("KX_BAR", 7), K("KX_SYMBOL", 8), K("KX_INPUT_TEXT", 9),
    K("KX_BUTTON", 10), K("KX_OUTPUT_TEXT", 11), K("KX_CHART", 12), K("KX_LEGEND", kLegend),
    K("KX_PEN", 13), K("KX_QUELTO", 25),
    // Colours: indexes of the display's 64-colour palette.
    K("RED", 0), K("ORANGE", 2), K("YELLOW", 4), K("GREEN", 8), K("CYAN", 12), K("BLUE", 16),
    K("MAGENTA", 20), K("PURPLE", 40), K("BLACK", 48), K("GRAY", 60), K("GREY", 60),
    K("SILVER", 62), K("WHITE", 63),
    // Drawing objects.
    CLS("GraphicObject", 2),
    P("name", RO, 3, S), P("parent", RO, 4, O, "GraphicObject"),
    MR("child", 6, O, "GraphicObject", 1, 1, S), P("p", RO, 5, O, "GraphicObject"),
    MR("c", 7, O, "GraphicObject", 1, 1, S), P("left", 8, 9, L), P("bottom", 10, 11, L),
    P("width", 12, 13, L), P("height", 14, 15, L), P("text", 26, 27, V), P("font", 28, 29, S),
    P("bold", 30, 31, I), P("italic", 32, 33, I), P("underline", 34, 35, I),
    P("linecolor", 16, 17, I), P("fillcolor", 18, 19, I), P("backcolor", 20, 21, I),
    P("textcolor", 22, 23, I), M("rotate", 24, 3, L), M("reset", 25), P("type", RO, 36, I),
    MR("hasanimation", 37, B, nullptr, 1, 1, I), P("backgroundupdate", 38, 39, I),
    P("actionvalue", 40, 41, V),
    // Tag types.
    K("KX_UNDEFINED", -1), K("KX_DIGITAL", 0), K("KX_ANALOG", 1), K("KX_FLOAT", 2),
    K("KX_MESSAGE", 3), K("KX_LONGANA", 4),
    // Tags of the real-time database.
    CLS("RTDBObject", 44),
    P("value", 45, 46, V, nullptr, DEF), P("type", RO, 47, I), P("changed", RO, 48, I),
    P("active", RO, 49, I), M("force", 50, 1, V),
    CLS("RTDBObjectValue", BAS_NO_ID),
    MR("item", 51, O, "RTDBObject", 1, 1, S, DEF),
    KO("RTDBObjectValue", "RTDBObjectValue", 1),
    CLS("RTDBObjectArray", BAS_NO_ID),
    P("type", RO, 53, I), MR("item", 54, O, "RTDBObject", 1, 5, I, DEF),
    FN("QuenzaInitializeRTDBObjectVariableXXXXXXXXX", 52, O, "RTDBObject"),
    FN("QuenzaInitializeRTDBObjectArrayVariableXXXXXXXXX", 55, O, "RTDBObjectArray"),
    // The drawing.
    CLS("DrawingObject", 58),
    P("backcolor", 61, 62, I), MR("child", 59, O, "GraphicObject", 1, 1, S),
    MR("c", 60, O, "GraphicObject", 1, 1, S),
    FN("QuenzaInitGrDrawingXXXXXXXXXXXXXXXXXXXXXXXX", 63, O, "DrawingObject"),
    // The window.
    CLS("WindowObject", 66),
    P("title", 67, 68, V),
    FN("QuenzaInitGrWindowXXXXXXXXXXXXXXXXXXXXXXXXXXX", 69, O, "WindowObject"),
    FN("KXErrorOffset", 71, I),
    // Script control.
    PROC("LockRTDB", 72), PROC("UnlockRTDB", 73), PROC("Critical", 74), PROC("EndCritical", 75),
    PROC("RedrawOff", 76), PROC("RedrawOn", 77), PROC("kx_wait_time", 78, 1, I),
    PROC("kx_max_threads", 79, 1, I), FN("kx_shutting_down", 80, I), PROC("VBTrace", 81),
    // Mouse buttons.
    K("LEFT_BUTTON", 1), K("RIGHT_BUTTON", 2), K("MIDDLE_BUTTON", 4),
};

void define_row(BasHandle d, const PlRow& r) {
  // One place more than the largest argument count leaves room for the closing 0. The array starts
  // zeroed, so that 0 is already there and only needs to be counted.
  int32_t types[BAS_ARGS_MAX + 1] = {};
  // Optional arguments get a type as well, since the loop runs to max and not to min.
  for (int32_t i = 0; i < r.max; ++i) types[i] = r.arg_type;
  // For kx_wait_time max is 1 and the list is closed, so two types are passed: Integer and 0. For
  // rotate it is three, with no closing 0.
  const int32_t ntypes = r.max + (r.terminated ? 1 : 0);
  switch (r.kind) {
    case ROW_CONST: bas_def_constant(d, r.name, r.type, r.cls, r.value); break;
    case ROW_CLASS: bas_def_class(d, r.name, r.id, 0); break;
    // Properties alone pass two ids; every other kind with an id uses just r.id.
    case ROW_PROP: bas_def_property(d, r.flags, r.name, r.id, r.get_id, r.type, r.cls); break;
    case ROW_METHOD: bas_def_method(d, r.flags, r.name, r.id, r.min, r.max, ntypes, types); break;
    case ROW_METHOD_RESULT:
      bas_def_method_result(d, r.flags, r.name, r.id, r.type, r.cls, r.min, r.max, ntypes, types);
      break;
    case ROW_FUNCTION:
      bas_def_function(d, r.flags, r.name, r.id, r.type, r.cls, r.min, r.max, ntypes, types);
      break;
    case ROW_PROCEDURE:
      bas_def_procedure(d, r.flags, r.name, r.id, r.min, r.max, ntypes, types);
      break;
  }
}

}  // namespace

void pl_define_extension(BasHandle description) {
  for (const PlRow& r : kRows) define_row(description, r);
}

// The parameters are cast to void because the signature is fixed by the engine's callback type
// while none of them is used. Null pointers are therefore fine for args and result.
int32_t pl_extension_callback(intptr_t context, int32_t member_id, BasArgs* args,
                              BasValue* result) {
  (void)context;
  (void)member_id;
  (void)args;
  (void)result;
  return 0;
}

// Builds the description first and touches the instance only in the add step, so a failure before
// that leaves the instance unchanged. A second registration on the same instance gives -1 and
// keeps the first.
int32_t pl_register_extension(BasHandle instance, BasExtCallback callback) {
  const BasHandle d = bas_desc_new();
  if (!d) return -1;
  pl_define_extension(d);
  void* block = nullptr;
  uint32_t size = 0;
  // The block and its size are filled in by a successful finish; on failure there is no block to
  // add or free.
  if (!bas_desc_finish(d, &block, &size)) return -1;
  const int32_t rc = bas_extension_add(instance, PL_EXTENSION_NAME, block, callback);
  // Freed before the result is looked at, so a refused addition does not leak the block.
  bas_block_free(block);
  return rc == BAS_EXT_OK ? 0 : -1;
}

int32_t pl_unregister_extension(BasHandle instance) {
  // The engine matches the exact name, including case, so this must use the same constant as the
  // addition. After a removal a repeated call gives -1, and the extension can be registered again.
  return bas_extension_remove(instance, PL_EXTENSION_NAME) == BAS_EXT_OK ? 0 : -1;
}
