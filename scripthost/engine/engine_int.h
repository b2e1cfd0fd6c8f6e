// Records shared by the engine's own files: the objects behind the handles,
// the definition records of descriptions and extensions, and the lookups the
// compiler and the loader use to resolve extension names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "scripthost/engine/basic.h"

// Kind magics: the first 32-bit word of every object behind a handle.
enum : uint32_t {
  BAS_MAGIC_INSTANCE = 0x4942584Bu,  // "KXBI"
  BAS_MAGIC_DESC = 0x5344584Bu,      // "KXDS"
  BAS_MAGIC_BLOCK = 0x4442584Bu,     // "KXBD", first bytes of a description block
  BAS_MAGIC_DEAD = 0xDEADDEADu,      // written into an object as it is freed
};

enum BasDefKind : uint8_t {
  BAS_DEF_CONSTANT = 1,
  BAS_DEF_CLASS = 2,
  BAS_DEF_PROPERTY = 3,
  BAS_DEF_METHOD = 4,          // a class member without result
  BAS_DEF_METHOD_RESULT = 5,   // a class member with a result
  BAS_DEF_FUNCTION = 6,        // global, with a result
  BAS_DEF_PROCEDURE = 7,       // global, without result
};

// One definition. For properties `id` is the put id (BAS_NO_ID when
// read-only) and `get_id` the get id; for the others `id` is the id. `type` is
// the constant's, property's or result's type (0 for none); `cls` the index
// of the class definition an object type names (BAS_NO_ID otherwise); `owner`
// the index of the class a member belongs to.
struct BasDef {
  uint8_t kind;
  uint8_t type;
  uint16_t flags;
  uint16_t id;
  uint16_t get_id;
  int32_t value;
  uint8_t min;
  uint8_t max;
  uint8_t args[BAS_ARGS_MAX];
  uint16_t cls;
  uint16_t owner;
  char name[BAS_NAME_MAX + 1];
};

struct BasDefList {
  BasDef* items;
  uint32_t count;
  uint32_t cap;
};

struct BasDesc {
  uint32_t magic;
  int32_t fault;       // first refusal (BasDescFault)
  int32_t open_class;  // index of the class opened last, -1 before any
  BasDefList defs;
};

struct BasExt {
  char* name;
  BasExtCallback callback;
  BasDefList defs;
  BasExt* next;  // registration order
};

struct BasInstance {
  uint32_t magic;
  int32_t kind;
  int32_t size;
  uint32_t budget;    // instructions per run slice
  intptr_t context;   // handed to extension callbacks
  BasCompileErrorFn on_compile_error;
  BasRuntimeErrorFn on_runtime_error;
  BasErrorTextFn runtime_error_text;
  BasErrorTextFn compile_error_text;
  uint8_t params[BAS_PARAM_SIZE];
  BasExt* exts;
  BasPrintFn print_sink;  // where Print lines go
  void* print_context;
};

// The record behind a handle when its magic matches, else null.
BasInstance* bas_instance_of(BasHandle h);
BasDesc* bas_desc_of(BasHandle h);

// Case-insensitive name equality.
bool bas_name_eq(const char* a, const char* b);

// Checks a candidate definition against the description so far and appends
// it: `cls_name` is the class an object type names (null for none), `types`
// the argument types (ntypes entries). Records the first refusal in the
// description and answers it (BAS_DESC_OK when appended or kept once).
int32_t bas_desc_append(BasDesc* d, BasDef* def, const char* name, const char* cls_name,
                        int32_t ntypes, const int32_t* types);
void bas_deflist_free(BasDefList* list);

// Reads a description block of at most `avail` bytes into a fresh
// description (every record goes through bas_desc_append, so a block passes
// exactly the checks its description did). BAS_DESC_OK or a refusal; the
// description's definitions are the caller's to free with bas_desc_release_defs
// in every case.
int32_t bas_block_read(const uint8_t* block, size_t avail, BasDesc* out);
void bas_desc_release_defs(BasDesc* d);

// bas_extension_add over a block of known length (for checkers and fuzzing).
int32_t bas_extension_add_sized(BasHandle instance, const char* name, const void* block,
                                size_t avail, BasExtCallback callback);

// Lookups over the extensions of an instance (names ignore case). Each
// answers the definition or null; `ext` (when not null) gets its extension.
const BasDef* bas_find_class(const BasInstance* inst, const char* name, const BasExt** ext);
const BasDef* bas_find_global(const BasInstance* inst, const char* name, const BasExt** ext);
// A member of the class at index `cls` of the extension.
const BasDef* bas_find_member(const BasExt* ext, uint16_t cls, const char* name);

// Fault injection: true when this call of the operation is to fail.
bool bas_fail_now(int32_t op);

// Compiles `len` bytes of script text into a code block (*block, *size) for
// the instance's extensions; a compile error goes to its callbacks. Answers
// a BasStatus.
int32_t bas_compile(BasInstance* inst, const char* text, size_t len, void** block,
                    uint32_t* size);
// Runs the compiler's lexer alone over a text: the number of tokens, or -1
// when the text has a lexical error (the floor the compiler is measured by).
int64_t bas_lex_tokens(const char* text, size_t len);

// ---- Code images, modules and runs ----

// A reference-counted text: `s = s & x` appends in place while the variable
// holds the only other reference.
struct BasStr {
  uint32_t refs;
  uint32_t len;
  uint32_t cap;
  char data[1];
};
struct BasArray;

// Value tags beyond the BasType codes: 0 is empty, BAS_T_* the types.
enum : uint8_t { BAS_V_EMPTY = 0, BAS_V_ARRAY = 0x40 };
enum : uint16_t { BAS_NO_CLASS = 0xFFFF };  // the class word of Nothing

// A tagged value. Integer and Boolean live in `i` (16-bit range), Long in
// `i`, Double in `d`, String in `s`, an object in `cls` (the module's class
// index, BAS_NO_CLASS for Nothing) and `w` (the host word).
struct BasValue {
  uint8_t t;
  uint8_t reserved;
  uint16_t cls;
  uint32_t reserved2;
  union {
    int32_t i;
    double d;
    BasStr* s;
    intptr_t w;
    BasArray* a;
  };
};
struct BasArgs {
  BasValue* items;
  int32_t count;
};

struct BasArray {
  uint32_t count;
  uint8_t ndims;
  uint8_t type;       // element type
  uint16_t cls;       // element class
  uint32_t bounds[3];
  BasValue items[1];
};

struct BcRoutine {
  char name[BAS_NAME_MAX + 1];
  uint8_t kind, scope, rtype;
  uint16_t rcls;
  uint8_t nparams;
  uint8_t ptype[BAS_ARGS_MAX * 4];
  uint16_t pcls[BAS_ARGS_MAX * 4];
  uint32_t first, last, off, len;
  uint16_t nslots;        // locals, parameters and result included
  uint16_t maxstack;      // deepest operand stack
  uint16_t result_slot;   // 0xFFFF for a Sub
  uint16_t param_slot[BAS_ARGS_MAX * 4];
};
struct BcVar {
  char name[BAS_NAME_MAX + 1];
  uint16_t owner;
  uint8_t scope, flags, type;
  uint16_t cls;           // a class ref, or 0xFFFF
  uint8_t ndims;
  uint32_t bounds[3];
  uint16_t slot;          // place among the module's or its routine's slots
};
struct BcRef {
  uint8_t kind, type;
  uint16_t id, get_id;
  uint8_t min, max;
  uint16_t owner;         // class ref of a member
  char name[BAS_NAME_MAX + 1];
  BasExtCallback cb;      // the extension's callback (set by the module load)
  uint16_t mcls;          // class refs: the module class; members: their class's
  uint16_t rcls;          // object results: the module class of the result
};
struct BcLit {
  uint8_t type;
  int32_t i;
  double d;
  const uint8_t* s;       // points into the image's copy of the block
  uint32_t len;
};

// A code block read and checked: every count, index and offset is in range
// and the code of every routine passed the stack checks.
struct BcImage {
  uint8_t* bytes;         // own copy of the block
  uint32_t size;
  BcRoutine* routines; uint32_t nroutines;
  BcVar* vars; uint32_t nvars;
  BcRef* refs; uint32_t nrefs;
  BcLit* lits; uint32_t nlits;
  const uint8_t* code; uint32_t code_len;
  const uint8_t* lines; uint32_t nlines;  // pairs of u32
  uint32_t nglobals;      // module-level variables
};

// Reads and checks a block of `avail` bytes; BAS_LOAD_OK or a BasLoadError
// with `text` naming the fault. The image is the caller's to release.
int32_t bc_image_read(const uint8_t* block, size_t avail, BcImage* img, char* text, size_t size);
void bc_image_release(BcImage* img);
// The source line of a code offset (0 when the line table has none).
uint32_t bc_line_of(const BcImage* img, uint32_t offset);

struct BasModClass {
  char name[BAS_NAME_MAX + 1];
  BasExtCallback cb;
};

struct BasModule {
  uint32_t magic;
  uint32_t holds;         // the host's handle plus each run
  BasInstance* inst;
  BcImage img;
  BasValue* globals;
  BasValue* lits;         // literal values (texts shared by reference)
  BasModClass* classes; uint32_t nclasses, capclasses;
  uint32_t* slot_off;     // per routine: its first entry in slot_types
  uint8_t* slot_types;    // the type of each routine slot (BAS_V_ARRAY for arrays)
  uint32_t* var_slot;     // per variable: its slot, BAS_VAR_GLOBAL set for module level
  uint8_t* var_type;      // per variable: its declared type
};
enum : uint32_t { BAS_VAR_GLOBAL = 0x80000000u };

enum : uint32_t {
  BAS_MAGIC_MODULE = 0x4D42584Bu,  // "KXBM"
  BAS_MAGIC_RUN = 0x5242584Bu,     // "KXBR"
  BAS_MAGIC_ENUM = 0x4542584Bu,    // "KXBE"
};

BasModule* bas_module_of(BasHandle h);
// Drops one hold of a module; the last frees it.
void bas_module_drop(BasModule* m);
// The module class of a class by name, appended when new (for objects whose
// class the block does not name); BAS_NO_CLASS when there is no memory.
uint16_t bas_module_class(BasModule* m, const char* name, BasExtCallback cb);
// Run handles: their control codes.
intptr_t bas_run_control(BasHandle h, int32_t code, intptr_t value, bool* handled);

// Entry checks of a loaded module (a BasEntryCheck).
int32_t bas_module_entry(const BasModule* m, BasEntry* entry);
// Values: the default of a type, release and copy (strings by reference).
void bas_value_default(BasValue* v, uint8_t type);
void bas_value_clear(BasValue* v);
void bas_value_copy(BasValue* dst, const BasValue* src);
BasStr* bas_str_new(const char* s, uint32_t len);
