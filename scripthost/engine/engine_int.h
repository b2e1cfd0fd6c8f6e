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
