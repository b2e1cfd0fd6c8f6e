// Extension descriptions: definitions recorded in call order with their
// checks, finished into a self-contained byte block, and read back from one.
//
// Block layout (little-endian, no addresses):
//   header  "KXBD", u16 version 1, u16 0, u32 total size, u32 record count
//   record  u8 kind, u8 type, u16 flags, u16 id, u16 get id, i32 value,
//           u8 min, u8 max, u8 argument count (= max), u8 name length,
//           u8 class-name length, the argument types (a byte each), the
//           name, the class name (no terminators)
// A block is accepted only when it is exactly what a finish writes for the
// definitions it holds, so reading repeats every check of the description.
#include <stdlib.h>
#include <string.h>

#include "scripthost/engine/engine_int.h"

namespace {

// Builds a list of definitions behind a handle, turns it into bytes, and rebuilds the same list
// from bytes. The definition calls go through one shared routine that checks each value alone,
// then through an append that checks it against the list so far. The first refusal stays in the
// description and turns later definitions into no-ops, so a caller may test once at the end. Order
// matters: a class must precede its members and any use of it as a type. Finishing consumes the
// description, and reading replays each record through the same calls before comparing bytes.
constexpr uint16_t kBlockVersion = 1;
constexpr size_t kHeaderSize = 16;
constexpr size_t kRecordFixed = 17;
// Indexes therefore stop at 65534, which fits the 16-bit cls and owner fields.
constexpr uint32_t kMaxDefs = 65535;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Letters are ASCII only, and the first character must be one. A name of exactly BAS_NAME_MAX
// characters passes and one more fails, so an accepted name fits BasDef::name with its terminator.
bool is_identifier(const char* s) {
  if (!s || !is_letter(s[0])) return false;
  size_t n = 1;
  for (; s[n]; ++n) {
    if (n >= static_cast<size_t>(BAS_NAME_MAX)) return false;
    if (!is_letter(s[n]) && !is_digit(s[n]) && s[n] != '_') return false;
  }
  return true;
}

// Type 0 is not a value type, so a definition that needs a type cannot leave it out.
bool is_value_type(int32_t t) {
  switch (t) {
    case BAS_T_INTEGER: case BAS_T_LONG: case BAS_T_DOUBLE: case BAS_T_STRING:
    case BAS_T_BOOLEAN: case BAS_T_VARIANT: case BAS_T_OBJECT:
      return true;
    default:
      return false;
  }
}

bool is_global(uint8_t kind) {
  return kind == BAS_DEF_CONSTANT || kind == BAS_DEF_FUNCTION || kind == BAS_DEF_PROCEDURE;
}
bool is_member(uint8_t kind) {
  return kind == BAS_DEF_PROPERTY || kind == BAS_DEF_METHOD || kind == BAS_DEF_METHOD_RESULT;
}
bool has_args(uint8_t kind) {
  return kind == BAS_DEF_METHOD || kind == BAS_DEF_METHOD_RESULT || kind == BAS_DEF_FUNCTION ||
         kind == BAS_DEF_PROCEDURE;
}
bool has_type(uint8_t kind) {
  return kind == BAS_DEF_CONSTANT || kind == BAS_DEF_PROPERTY ||
         kind == BAS_DEF_METHOD_RESULT || kind == BAS_DEF_FUNCTION;
}

// Answers an index, not a pointer, because a later list_push may move the items. Case is ignored,
// and -1 means no such class.
int32_t find_class(const BasDefList& l, const char* name) {
  for (uint32_t i = 0; i < l.count; ++i)
    if (l.items[i].kind == BAS_DEF_CLASS && bas_name_eq(l.items[i].name, name))
      return static_cast<int32_t>(i);
  return -1;
}

// Looks at constants, functions and procedures together, since they share one name space. Classes
// and members are passed over.
int32_t find_global(const BasDefList& l, const char* name) {
  for (uint32_t i = 0; i < l.count; ++i)
    if (is_global(l.items[i].kind) && bas_name_eq(l.items[i].name, name))
      return static_cast<int32_t>(i);
  return -1;
}

// Capacity goes 32, 64, 128 and so on, so appends stay cheap. Growing may move the array, so no
// reference into items may be held across this call.
bool list_push(BasDefList* l, const BasDef& def) {
  if (l->count == l->cap) {
    const uint32_t cap = l->cap ? l->cap * 2 : 32;
    void* p = realloc(l->items, cap * sizeof(BasDef));
    // On failure the old array is untouched and still owned by the list, which is why the result
    // of realloc is not stored before this test.
    if (!p) return false;
    l->items = static_cast<BasDef*>(p);
    l->cap = cap;
  }
  l->items[l->count++] = def;
  return true;
}

// The checks that need nothing but the definition itself.
int32_t check_alone(const BasDef& def, const char* name, int32_t ntypes, const int32_t* types,
                    int32_t type, int32_t min, int32_t max) {
  if (!is_identifier(name)) return BAS_DESC_BAD_NAME;
  if (has_type(def.kind) && !is_value_type(type)) return BAS_DESC_BAD_TYPE;
  if (has_args(def.kind)) {
    // This range test comes before the loops and before define narrows min and max to bytes.
    if (min < 0 || max < 0 || min > max || max > BAS_ARGS_MAX) return BAS_DESC_BAD_COUNT;
    // A negative ntypes also fails here, because max is at least 0 by now. A null types is fine
    // only with ntypes 0.
    if (ntypes < max || (ntypes > 0 && !types)) return BAS_DESC_BAD_COUNT;
    // Arguments carry no class name, so no argument is of an object type.
    for (int32_t i = 0; i < max; ++i)
      if (!is_value_type(types[i]) || types[i] == BAS_T_OBJECT) return BAS_DESC_BAD_TYPE;
    // A caller may pass a fixed-size array padded with zeros: with max 2, the types Long, String,
    // 0, 0 are accepted, while Long, String, Long, 0 is a bad count.
    for (int32_t i = max; i < ntypes; ++i)
      if (types[i] != 0) return BAS_DESC_BAD_COUNT;
  }
  return BAS_DESC_OK;
}

// Keeps the earliest fault but answers the one just found, so the description reports the root
// cause rather than what followed from it.
int32_t refuse(BasDesc* d, int32_t fault) {
  if (d->fault == BAS_DESC_OK) d->fault = fault;
  return fault;
}

// BAS_NO_ID stands for an absent id, so it passes only where the caller says an id may be missing.
// The upper bound also makes the later cast to 16 bits lossless.
bool id_ok(int32_t id, bool none_allowed) {
  return id >= 0 && (id < BAS_NO_ID || (none_allowed && id == BAS_NO_ID));
}

// Shared body of the definition calls: fills the record and appends it.
int32_t define(BasHandle h, uint8_t kind, int32_t flags, const char* name, int32_t id,
               int32_t get_id, int32_t type, const char* cls, int32_t value, int32_t min,
               int32_t max, int32_t ntypes, const int32_t* types) {
  BasDesc* d = bas_desc_of(h);
  if (!d) return 0;
  // A description that has been refused once takes nothing more, and the recorded fault stays as
  // it was.
  if (d->fault != BAS_DESC_OK) return 0;
  BasDef def;
  memset(&def, 0, sizeof def);
  def.kind = kind;
  def.cls = BAS_NO_ID;
  def.owner = BAS_NO_ID;
  def.value = value;
  // A property may lack its put id (read-only) but not its get id, a class may have no id, and a
  // constant's id is ignored. Methods, functions and procedures need a real one.
  const bool ids_ok = kind == BAS_DEF_PROPERTY ? id_ok(id, true) && id_ok(get_id, false)
                      : kind == BAS_DEF_CLASS  ? id_ok(id, true)
                      : kind == BAS_DEF_CONSTANT ? true
                                                 : id_ok(id, false);
  // The default flag is the only one accepted, and only on members. Any other bit, or a negative
  // value, refuses the definition.
  if (!ids_ok || flags < 0 || (flags & ~BAS_FLAG_DEFAULT) != 0 ||
      ((flags & BAS_FLAG_DEFAULT) && !is_member(kind))) {
    refuse(d, BAS_DESC_BAD_VALUE);
    return 0;
  }
  def.flags = static_cast<uint16_t>(flags);
  def.id = static_cast<uint16_t>(kind == BAS_DEF_CONSTANT ? 0 : id);
  def.get_id = static_cast<uint16_t>(kind == BAS_DEF_PROPERTY ? get_id : 0);
  // Must pass before the append, which copies the name and argument types without checking their
  // length or values again.
  const int32_t alone = check_alone(def, name, ntypes, types, type, min, max);
  if (alone != BAS_DESC_OK) {
    refuse(d, alone);
    return 0;
  }
  // For kinds without a type the field stays 0, whatever the caller passed.
  if (has_type(kind)) def.type = static_cast<uint8_t>(type);
  if (has_args(kind)) {
    def.min = static_cast<uint8_t>(min);
    def.max = static_cast<uint8_t>(max);
  }
  // A class name given with a non-object type is dropped here rather than refused. The answer is 1
  // also for a repeated constant that was kept once.
  return bas_desc_append(d, &def, name, def.type == BAS_T_OBJECT ? cls : nullptr,
                         has_args(kind) ? max : 0, types) == BAS_DESC_OK;
}

// Writing byte by byte fixes the order whatever the host's, and p needs no alignment: 0x0102 is
// stored as 02 01.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  // Each byte is widened to unsigned before the shift, since shifting a promoted int by 24 could
  // reach its sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Blocks carry the class name instead of the index. The reader resolves it again, so the class
// record has to come earlier in the list.
const char* class_name_of(const BasDefList& l, const BasDef& def) {
  return def.cls == BAS_NO_ID ? "" : l.items[def.cls].name;
}

// Must add up exactly what block_write advances by, since the buffer is allocated from this sum. A
// lone class named "Ab" gives 16 + 17 + 2 = 35 bytes.
size_t block_size(const BasDefList& l) {
  size_t n = kHeaderSize;
  for (uint32_t i = 0; i < l.count; ++i)
    n += kRecordFixed + l.items[i].max + strlen(l.items[i].name) +
         strlen(class_name_of(l, l.items[i]));
  return n;
}

// The buffer must hold block_size(l) bytes, and size must be that number. A member's owner is not
// written: it follows from record order, as a member belongs to the nearest class record before
// it.
void block_write(const BasDefList& l, uint8_t* out, size_t size) {
  memcpy(out, "KXBD", 4);
  put16(out + 4, kBlockVersion);
  put16(out + 6, 0);
  put32(out + 8, static_cast<uint32_t>(size));
  put32(out + 12, l.count);
  uint8_t* p = out + kHeaderSize;
  for (uint32_t i = 0; i < l.count; ++i) {
    const BasDef& def = l.items[i];
    const char* cls = class_name_of(l, def);
    const size_t nl = strlen(def.name), cl = strlen(cls);
    p[0] = def.kind;
    p[1] = def.type;
    put16(p + 2, def.flags);
    put16(p + 4, def.id);
    put16(p + 6, def.get_id);
    // The cast keeps the bit pattern, so -1 becomes four FF bytes and reads back as -1.
    put32(p + 8, static_cast<uint32_t>(def.value));
    p[12] = def.min;
    p[13] = def.max;
    p[14] = def.max;
    p[15] = static_cast<uint8_t>(nl);
    p[16] = static_cast<uint8_t>(cl);
    p += kRecordFixed;
    memcpy(p, def.args, def.max);
    p += def.max;
    memcpy(p, def.name, nl);
    p += nl;
    memcpy(p, cls, cl);
    p += cl;
  }
}

}  // namespace

// Folds only a to z, so the result does not depend on the locale. Names of different length differ
// at the shorter one's terminator, which ends the loop before either is overrun.
bool bas_name_eq(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
    if (!x) return true;
  }
}

BasDesc* bas_desc_of(BasHandle h) {
  if (!h) return nullptr;
  BasDesc* d = reinterpret_cast<BasDesc*>(h);
  return d->magic == BAS_MAGIC_DESC ? d : nullptr;
}

// Expects a def whose kind, type, flags, ids, value and counts are already set and whose name
// passed check_alone. It fills in cls, args, name and owner itself. Every refusal happens before
// the list changes, so a refused definition leaves no trace but the fault.
int32_t bas_desc_append(BasDesc* d, BasDef* def, const char* name, const char* cls_name,
                        int32_t ntypes, const int32_t* types) {
  if (d->fault != BAS_DESC_OK) return d->fault;
  if (d->defs.count >= kMaxDefs) return refuse(d, BAS_DESC_TOO_MANY);
  if (def->type == BAS_T_OBJECT) {
    // Only classes defined so far are found. A class is in the list before its members, so a
    // member may use its own class as its type.
    const int32_t c = cls_name ? find_class(d->defs, cls_name) : -1;
    if (c < 0) return refuse(d, BAS_DESC_NO_CLASS);
    def->cls = static_cast<uint16_t>(c);
  }
  for (int32_t i = 0; i < ntypes && i < BAS_ARGS_MAX; ++i)
    def->args[i] = static_cast<uint8_t>(types[i]);
  memcpy(def->name, name, strlen(name) + 1);
  // An Integer is 16 bits wide: 40000 is refused as an Integer constant but accepted as a Long.
  if (def->kind == BAS_DEF_CONSTANT && def->type == BAS_T_INTEGER &&
      (def->value < -32768 || def->value > 32767))
    return refuse(d, BAS_DESC_BAD_VALUE);

  if (is_member(def->kind)) {
    // Globals do not close a class, so a member defined after a function still joins the class
    // opened last.
    if (d->open_class < 0) return refuse(d, BAS_DESC_NO_OPEN_CLASS);
    def->owner = static_cast<uint16_t>(d->open_class);
    // Members always follow their class, so the search starts right after it. Globals in between
    // have no owner and are skipped.
    for (uint32_t i = static_cast<uint32_t>(d->open_class) + 1; i < d->defs.count; ++i) {
      const BasDef& m = d->defs.items[i];
      if (m.owner != def->owner) continue;
      if (bas_name_eq(m.name, def->name)) return refuse(d, BAS_DESC_DUPLICATE);
      // The bit survives both masks only when both definitions carry it, so a class has at most
      // one default member.
      if ((m.flags & def->flags & BAS_FLAG_DEFAULT) != 0) return refuse(d, BAS_DESC_DUPLICATE);
    }
  } else if (def->kind == BAS_DEF_CLASS) {
    // Classes are compared only with classes, so a class and a global function may share a name.
    if (find_class(d->defs, def->name) >= 0) return refuse(d, BAS_DESC_DUPLICATE);
  } else {
    const int32_t g = find_global(d->defs, def->name);
    if (g >= 0) {
      const BasDef& old = d->defs.items[g];
      // Only two constants may meet under one name. A function repeated with the same signature is
      // still a duplicate.
      if (old.kind != BAS_DEF_CONSTANT || def->kind != BAS_DEF_CONSTANT)
        return refuse(d, BAS_DESC_DUPLICATE);
      // The same constant defined again is kept once.
      if (old.type == def->type && old.cls == def->cls && old.value == def->value)
        return BAS_DESC_OK;
      // Same name but another type, class or value: X as Long 5 followed by X as Long 6 ends here.
      return refuse(d, BAS_DESC_CONSTANT_CLASH);
    }
  }
  if (!list_push(&d->defs, *def)) return refuse(d, BAS_DESC_NOMEM);
  // Set only once the class is stored, so open_class never points past the list.
  if (def->kind == BAS_DEF_CLASS) d->open_class = static_cast<int32_t>(d->defs.count - 1);
  return BAS_DESC_OK;
}

// Leaves an empty list behind, so a second call frees null and does nothing.
void bas_deflist_free(BasDefList* list) {
  free(list->items);
  list->items = nullptr;
  list->count = list->cap = 0;
}

void bas_desc_release_defs(BasDesc* d) { bas_deflist_free(&d->defs); }

BasHandle bas_desc_new(void) {
  BasDesc* d = static_cast<BasDesc*>(calloc(1, sizeof(BasDesc)));
  if (!d) return 0;
  d->magic = BAS_MAGIC_DESC;
  // The zero fill covers the other fields, but 0 is a valid index here, so "no class yet" needs
  // -1.
  d->open_class = -1;
  return reinterpret_cast<BasHandle>(d);
}

int32_t bas_def_constant(BasHandle d, const char* name, int32_t type, const char* cls,
                         int32_t value) {
  // A constant's value is a number: a text type cannot carry it.
  if (type == BAS_T_STRING) {
    // Recorded here because define would accept the type. An earlier fault is kept, and a bad
    // handle just answers 0.
    if (BasDesc* p = bas_desc_of(d)) refuse(p, BAS_DESC_BAD_TYPE);
    return 0;
  }
  return define(d, BAS_DEF_CONSTANT, 0, name, 0, 0, type, cls, value, 0, 0, 0, nullptr);
}

int32_t bas_def_class(BasHandle d, const char* name, int32_t id, int32_t reserved) {
  (void)reserved;
  return define(d, BAS_DEF_CLASS, 0, name, id, 0, 0, nullptr, 0, 0, 0, 0, nullptr);
}

int32_t bas_def_property(BasHandle d, int32_t flags, const char* name, int32_t put_id,
                         int32_t get_id, int32_t type, const char* cls) {
  // The put id travels as the record's main id, and the get id has its own field.
  return define(d, BAS_DEF_PROPERTY, flags, name, put_id, get_id, type, cls, 0, 0, 0, 0,
                nullptr);
}

int32_t bas_def_method(BasHandle d, int32_t flags, const char* name, int32_t id, int32_t min,
                       int32_t max, int32_t ntypes, const int32_t* types) {
  return define(d, BAS_DEF_METHOD, flags, name, id, 0, 0, nullptr, 0, min, max, ntypes, types);
}

int32_t bas_def_method_result(BasHandle d, int32_t flags, const char* name, int32_t id,
                              int32_t result, const char* cls, int32_t min, int32_t max,
                              int32_t ntypes, const int32_t* types) {
  return define(d, BAS_DEF_METHOD_RESULT, flags, name, id, 0, result, cls, 0, min, max, ntypes,
                types);
}

int32_t bas_def_function(BasHandle d, int32_t flags, const char* name, int32_t id,
                         int32_t result, const char* cls, int32_t min, int32_t max,
                         int32_t ntypes, const int32_t* types) {
  // As a global it cannot carry the default flag, so any flags value but 0 is refused.
  return define(d, BAS_DEF_FUNCTION, flags, name, id, 0, result, cls, 0, min, max, ntypes,
                types);
}

int32_t bas_def_procedure(BasHandle d, int32_t flags, const char* name, int32_t id,
                          int32_t min, int32_t max, int32_t ntypes, const int32_t* types) {
  return define(d, BAS_DEF_PROCEDURE, flags, name, id, 0, 0, nullptr, 0, min, max, ntypes,
                types);
}

int32_t bas_desc_check(BasHandle h) {
  const BasDesc* d = bas_desc_of(h);
  // The answer -1 means the handle is not a live description, as opposed to a recorded fault.
  return d ? d->fault : -1;
}

// Uses up the handle whatever the outcome, even when it answers 0, so faults must be asked for
// with bas_desc_check beforehand. On success the caller owns the block and releases it with
// bas_block_free. An empty description yields a block of just the 16-byte header.
int32_t bas_desc_finish(BasHandle h, void** block, uint32_t* size) {
  BasDesc* d = bas_desc_of(h);
  if (!d) return 0;
  if (block) *block = nullptr;
  if (size) *size = 0;
  uint8_t* out = nullptr;
  size_t n = 0;
  if (d->fault == BAS_DESC_OK && block && !bas_fail_now(BAS_FAIL_FINISH)) {
    n = block_size(d->defs);
    out = static_cast<uint8_t*>(malloc(n));
    if (out) block_write(d->defs, out, n);
  }
  // Comes after block_write, which still reads names and classes from the list.
  bas_desc_release_defs(d);
  d->magic = BAS_MAGIC_DEAD;
  free(d);
  if (!out) return 0;
  *block = out;
  if (size) *size = static_cast<uint32_t>(n);
  return 1;
}

void bas_block_free(void* block) {
  if (!block) return;
  uint8_t* p = static_cast<uint8_t*>(block);
  // Memory that starts with neither signature is left alone and not freed.
  if (memcmp(p, "KXBD", 4) != 0 && memcmp(p, "KXBC", 4) != 0) return;
  memset(p, 0, 4);
  free(p);
}

int32_t bas_block_read(const uint8_t* block, size_t avail, BasDesc* out) {
  // Set up before the first check, so the caller can release the definitions after any refusal.
  memset(out, 0, sizeof *out);
  out->magic = BAS_MAGIC_DESC;
  out->open_class = -1;
  if (!block || avail < kHeaderSize || memcmp(block, "KXBD", 4) != 0 ||
      get16(block + 4) != kBlockVersion || get16(block + 6) != 0)
    return refuse(out, BAS_DESC_BAD_VALUE);
  const size_t size = get32(block + 8);
  const uint32_t count = get32(block + 12);
  // Bytes beyond the stated size are ignored, but a stated size larger than what is available is
  // refused.
  if (size < kHeaderSize || size > avail || count > kMaxDefs)
    return refuse(out, BAS_DESC_BAD_VALUE);
  size_t at = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    // Subtracting cannot wrap, because at never exceeds size: it starts at the header size and
    // moves only over lengths checked below.
    if (size - at < kRecordFixed) return refuse(out, BAS_DESC_BAD_VALUE);
    const uint8_t* r = block + at;
    const size_t nargs = r[14], nl = r[15], cl = r[16];
    if (size - at - kRecordFixed < nargs + nl + cl) return refuse(out, BAS_DESC_BAD_VALUE);
    // Each length is one byte, so at most 255. The buffers hold that plus a terminator.
    char name[256], cls[256];
    memcpy(name, r + kRecordFixed + nargs, nl);
    name[nl] = 0;
    memcpy(cls, r + kRecordFixed + nargs + nl, cl);
    cls[cl] = 0;
    int32_t types[256];
    for (size_t k = 0; k < nargs; ++k) types[k] = r[kRecordFixed + k];
    const uint8_t kind = r[0];
    const int32_t flags = get16(r + 2), id = get16(r + 4), get_id = get16(r + 6);
    const int32_t value = static_cast<int32_t>(get32(r + 8));
    const int32_t n = static_cast<int32_t>(nargs);
    // The caller's own record serves as a handle, which works because its magic was set above.
    const BasHandle h = reinterpret_cast<BasHandle>(out);
    switch (kind) {
      case BAS_DEF_CONSTANT: bas_def_constant(h, name, r[1], cls, value); break;
      case BAS_DEF_CLASS: bas_def_class(h, name, id, 0); break;
      case BAS_DEF_PROPERTY: bas_def_property(h, flags, name, id, get_id, r[1], cls); break;
      case BAS_DEF_METHOD: bas_def_method(h, flags, name, id, r[12], r[13], n, types); break;
      case BAS_DEF_METHOD_RESULT:
        bas_def_method_result(h, flags, name, id, r[1], cls, r[12], r[13], n, types);
        break;
      case BAS_DEF_FUNCTION:
        bas_def_function(h, flags, name, id, r[1], cls, r[12], r[13], n, types);
        break;
      case BAS_DEF_PROCEDURE: bas_def_procedure(h, flags, name, id, r[12], r[13], n, types); break;
      default: refuse(out, BAS_DESC_BAD_VALUE); break;
    }
    // The results of the calls above are not used, as the fault already tells whether the record
    // was taken.
    if (out->fault != BAS_DESC_OK) return out->fault;
    at += kRecordFixed + nargs + nl + cl;
  }
  // A constant listed twice passes the calls but is kept once, so the header would say 2 where the
  // list holds 1.
  if (at != size || out->defs.count != count) return refuse(out, BAS_DESC_BAD_VALUE);
  // Only the exact bytes a finish writes for these definitions are a block.
  uint8_t* again = static_cast<uint8_t*>(malloc(size));
  if (!again) return refuse(out, BAS_DESC_NOMEM);
  // The size is compared first so that block_write stays inside the new buffer. The byte
  // comparison catches what the calls ignore or drop: a nonzero id on a constant, a class name
  // beside a Long, zero-padded argument types, or a name with an embedded zero byte, which comes
  // back shorter.
  const bool same = block_size(out->defs) == size &&
                    (block_write(out->defs, again, size), memcmp(again, block, size) == 0);
  free(again);
  return same ? BAS_DESC_OK : refuse(out, BAS_DESC_BAD_VALUE);
}
