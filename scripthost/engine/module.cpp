// Modules (a checked code image bound to an instance's extensions, with the
// module's variables), entry checks, and the enumerations of routines and
// variables that reports walk.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scripthost/engine/codeblock.h"
#include "scripthost/engine/engine_int.h"

namespace {

// Turns a code block into a live module, checks calls against its routines, and walks routines and
// variables into fixed byte records. Loading reads the block into an image; bind then resolves the
// refs against the instance and builds the globals, literals and slot tables. Modules are counted:
// the loader takes one hold, an enumeration on a module another, and the last drop releases it. A
// first call already delivers a record, and the handle it returns must be closed with
// bas_enum_end. Handles are pointers checked by a magic word, and numbers in records are stored
// low byte first.
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
uint16_t clamp16(uint32_t v) { return static_cast<uint16_t>(v > 0xFFFF ? 0xFFFF : v); }

bool member_kind(uint8_t k) {
  return k == BAS_DEF_PROPERTY || k == BAS_DEF_METHOD || k == BAS_DEF_METHOD_RESULT;
}

// Finds what a ref names on the instance: same kind, ids, type and counts.
const BasDef* bind_ref(const BasInstance* inst, const BcImage* img, const BcRef& f,
                       const BasExt** ext) {
  const BasDef* d = nullptr;
  if (f.kind == BAS_DEF_CLASS) {
    d = bas_find_class(inst, f.name, ext);
  } else if (member_kind(f.kind)) {
    // A member is searched within its class. The owner ref gives the class name, and the distance
    // of that definition from the start of the extension's table is the class index for
    // bas_find_member. A class that is not found leaves d null, which refuses the ref below.
    const BasDef* cls = bas_find_class(inst, img->refs[f.owner].name, ext);
    if (cls) d = bas_find_member(*ext, static_cast<uint16_t>(cls - (*ext)->defs.items), f.name);
  } else {
    d = bas_find_global(inst, f.name, ext);
  }
  // A matching name is not enough: code compiled against other ids or types would reach the wrong
  // item, so a difference refuses the ref.
  if (!d || d->kind != f.kind || d->id != f.id || d->type != f.type) return nullptr;
  if (f.kind != BAS_DEF_CLASS && (d->get_id != f.get_id || d->min != f.min || d->max != f.max))
    return nullptr;
  return d;
}

// The null test serves modules whose bind stopped before the arrays were made. n must be the count
// the array was allocated for.
void free_values(BasValue* v, uint32_t n) {
  if (!v) return;
  for (uint32_t i = 0; i < n; ++i) bas_value_clear(&v[i]);
  free(v);
}

// Also takes a half-built module, since the structure comes from calloc and tables not yet made
// are null. The value arrays go before the image because their lengths are kept in it.
void module_release(BasModule* m) {
  free_values(m->globals, m->img.nglobals);
  free_values(m->lits, m->img.nlits);
  free(m->classes);
  free(m->slot_off);
  free(m->slot_types);
  free(m->var_slot);
  free(m->var_type);
  bc_image_release(&m->img);
  m->magic = BAS_MAGIC_DEAD;
  free(m);
}

// Stops at the first failure and frees nothing itself; the loader hands the half-built module to
// module_release. Text is written for a missing extension item, not for lack of memory.
int32_t bind(BasModule* m, char* text, size_t size) {
  BcImage* img = &m->img;
  for (uint32_t i = 0; i < img->nrefs; ++i) {
    BcRef& f = img->refs[i];
    const BasExt* ext = nullptr;
    const BasDef* d = bind_ref(m->inst, img, f, &ext);
    if (!d) {
      if (text && size) snprintf(text, size, "'%s' is not on the instance as the block has it", f.name);
      return BAS_LOAD_EXTENSION;
    }
    f.cb = ext->callback;
    if (f.kind == BAS_DEF_CLASS) {
      f.mcls = bas_module_class(m, f.name, ext->callback);
      if (f.mcls == BAS_NO_CLASS) return BAS_LOAD_NOMEM;
    }
    // For an object result, d->cls is an index into the same extension's table. An index outside
    // the table gives the result no class number here.
    if (f.type == BAS_T_OBJECT && d->cls < ext->defs.count) {
      f.rcls = bas_module_class(m, ext->defs.items[d->cls].name, ext->callback);
      if (f.rcls == BAS_NO_CLASS) return BAS_LOAD_NOMEM;
    }
  }
  // Needs a pass of its own: a member copies the class number of its owner, and after the first
  // loop that number is set wherever the owner stands among the refs.
  for (uint32_t i = 0; i < img->nrefs; ++i)
    if (member_kind(img->refs[i].kind)) img->refs[i].mcls = img->refs[img->refs[i].owner].mcls;
  // At least one element is asked for, as calloc may answer null for a size of zero and the test
  // below would take that for lack of memory. The zero fill also lets module_release clear values
  // that were never set.
  m->globals = static_cast<BasValue*>(calloc(img->nglobals ? img->nglobals : 1, sizeof(BasValue)));
  m->lits = static_cast<BasValue*>(calloc(img->nlits ? img->nlits : 1, sizeof(BasValue)));
  if (!m->globals || !m->lits) return BAS_LOAD_NOMEM;
  for (uint32_t i = 0; i < img->nvars; ++i) {
    const BcVar& v = img->vars[i];
    if (v.owner != BC_NO_REF) continue;
    BasValue* g = &m->globals[v.slot];
    if (v.ndims) {
      // Arrays are made on their first use.
      memset(g, 0, sizeof *g);
      g->t = BAS_V_ARRAY;
    } else {
      bas_value_default(g, v.type);
    }
  }
  // The type of every routine slot, so that a call sets up its frame
  // without looking at the variables.
  m->slot_off = static_cast<uint32_t*>(calloc(img->nroutines + 1, sizeof(uint32_t)));
  if (!m->slot_off) return BAS_LOAD_NOMEM;
  uint32_t total = 0;
  for (uint32_t r = 0; r < img->nroutines; ++r) {
    m->slot_off[r] = total;
    total += img->routines[r].nslots;
  }
  m->slot_off[img->nroutines] = total;
  m->slot_types = static_cast<uint8_t*>(calloc(total ? total : 1, 1));
  if (!m->slot_types) return BAS_LOAD_NOMEM;
  m->var_slot = static_cast<uint32_t*>(calloc(img->nvars + 1, sizeof(uint32_t)));
  m->var_type = static_cast<uint8_t*>(calloc(img->nvars + 1, 1));
  if (!m->var_slot || !m->var_type) return BAS_LOAD_NOMEM;
  for (uint32_t i = 0; i < img->nvars; ++i) {
    const BcVar& v = img->vars[i];
    // Slot and level share one word: slot 4 of a routine is stored as 4, slot 4 at module level as
    // 4 with BAS_VAR_GLOBAL set.
    m->var_slot[i] = v.slot | (v.owner == BC_NO_REF ? BAS_VAR_GLOBAL : 0u);
    m->var_type[i] = v.type;
    // An array slot is marked as an array; its element type is still found in var_type.
    if (v.owner != BC_NO_REF)
      m->slot_types[m->slot_off[v.owner] + v.slot] = v.ndims ? static_cast<uint8_t>(BAS_V_ARRAY) : v.type;
  }
  for (uint32_t i = 0; i < img->nlits; ++i) {
    const BcLit& l = img->lits[i];
    BasValue* v = &m->lits[i];
    v->t = l.type;
    v->cls = BAS_NO_CLASS;
    if (l.type == BAS_T_DOUBLE) {
      v->d = l.d;
    } else if (l.type == BAS_T_STRING) {
      // An empty literal has a null string pointer, so the next line must look at the length
      // before it reports lack of memory.
      v->s = l.len ? bas_str_new(reinterpret_cast<const char*>(l.s), l.len) : nullptr;
      if (l.len && !v->s) return BAS_LOAD_NOMEM;
    } else {
      v->i = l.i;
    }
  }
  return BAS_LOAD_OK;
}

// Entry checks against an image.
int32_t check_entry(const BcImage* img, BasEntry* e) {
  // The name in the entry may fill its field without a terminator; the copy makes sure of one.
  char name[BAS_ENTRY_NAME];
  memcpy(name, e->name, BAS_ENTRY_NAME - 1);
  name[BAS_ENTRY_NAME - 1] = 0;
  for (uint32_t i = 0; i < img->nroutines; ++i) {
    const BcRoutine& rt = img->routines[i];
    if (!bas_name_eq(rt.name, name)) continue;
    // Counted from 1, so the third routine gives 3. It is set before the checks below and
    // therefore also when they refuse the call.
    e->entry = i + 1;
    // A nonzero result type asks for a function, zero for a Sub.
    const bool want_fn = e->result.type != 0;
    if (want_fn != (rt.kind == BC_FUNCTION)) return BAS_ENTRY_KIND;
    if (e->nargs != rt.nparams || e->nargs > BAS_ENTRY_ARGS_MAX) return BAS_ENTRY_ARG_COUNT;
    for (uint16_t a = 0; a < e->nargs; ++a) {
      if (!e->args) return BAS_ENTRY_ARG_TYPE;
      // A Variant parameter takes any type. Others need the very same type; nothing is converted,
      // so a Long for an Integer parameter is refused.
      if (rt.ptype[a] != BAS_T_VARIANT && rt.ptype[a] != e->args[a].type) return BAS_ENTRY_ARG_TYPE;
    }
    if (want_fn && rt.rtype != BAS_T_VARIANT && rt.rtype != e->result.type)
      return BAS_ENTRY_RESULT_TYPE;
    return BAS_ENTRY_OK;
  }
  return BAS_ENTRY_NONE;
}

// ---- Enumerations ----
struct BasEnum {
  uint32_t magic;
  // Keeps the two kinds apart: bas_proc_next refuses an enumeration of variables, bas_var_next one
  // of routines.
  bool procs;
  bool own_image;     // the image of a block (else the module's)
  BasModule* module;  // held while the enumeration lives
  BcImage img;        // own image when enumerating a block
  uint32_t owner;     // variables: BC_NO_REF for module level, or the routine
  uint8_t scope;      // variables: BC_SCOPE_* of module-level ones
  // Index of the next item to look at, which also counts the variables passed over.
  uint32_t next;
};

BasEnum* enum_of(BasHandle h) {
  BasEnum* e = reinterpret_cast<BasEnum*>(h);
  return e && e->magic == BAS_MAGIC_ENUM ? e : nullptr;
}
const BcImage* enum_image(const BasEnum* e) { return e->own_image ? &e->img : &e->module->img; }

void fill_proc(const BcImage* img, uint32_t i, uint8_t* rec) {
  const BcRoutine& rt = img->routines[i];
  memset(rec, 0, BAS_PROC_RECORD);
  memcpy(rec, rt.name, strlen(rt.name) + 1);
  put16(rec + BAS_PROC_KIND, rt.kind == BC_FUNCTION ? 1 : 0);
  put16(rec + BAS_PROC_NPARAMS, rt.nparams);
  put16(rec + BAS_PROC_PUBLIC, rt.scope == BC_SCOPE_PUBLIC ? 1 : 0);
  put16(rec + BAS_PROC_FIRST, clamp16(rt.first));
  put16(rec + BAS_PROC_LAST, clamp16(rt.last));
  // This value can be passed to bas_var_first as its scope: routine 2 gives 0x10002, which lists
  // the variables of that routine.
  put32(rec + BAS_PROC_SCOPE, 0x10000u + i);
}

bool var_listed(const BcImage* img, const BcVar& v, uint32_t owner, uint8_t scope) {
  if (v.flags & (BC_VAR_HIDDEN | BC_VAR_RESULT)) return false;
  // The scope matters at module level alone; for a routine the owner decides.
  if (owner == BC_NO_REF) return v.owner == BC_NO_REF && v.scope == scope;
  (void)img;
  return v.owner == owner;
}

void fill_var(const BasModule* m, const BcVar& v, uint8_t* rec) {
  memset(rec, 0, BAS_VAR_RECORD);
  put16(rec + BAS_VAR_TYPE, v.type | (v.ndims ? BAS_VAR_ARRAY : 0));
  // Turns the image's class ref into the module's class number, the one bas_class_name takes. It
  // relies on bind having filled mcls, so variables are listed from loaded modules and not from
  // bare blocks.
  const uint16_t cls = v.cls == BC_NO_REF ? static_cast<uint16_t>(BAS_NO_CLASS) : m->img.refs[v.cls].mcls;
  put16(rec + BAS_VAR_CLASS, cls);
  put16(rec + BAS_VAR_PARAM, (v.flags & BC_VAR_PARAM) ? 1 : 0);
  memcpy(rec + BAS_VAR_NAME, v.name, strlen(v.name) + 1);
}

bool var_step(BasEnum* e, uint8_t* rec) {
  const BcImage* img = enum_image(e);
  while (e->next < img->nvars) {
    // The index moves on before the test, so the next call resumes behind the variable delivered
    // here.
    const BcVar& v = img->vars[e->next++];
    if (var_listed(img, v, e->owner, e->scope)) {
      fill_var(e->module, v, rec);
      return true;
    }
  }
  return false;
}

void enum_free(BasEnum* e) {
  if (e->own_image) bc_image_release(&e->img);
  if (e->module) bas_module_drop(e->module);
  e->magic = BAS_MAGIC_DEAD;
  free(e);
}

}  // namespace

BasModule* bas_module_of(BasHandle h) {
  BasModule* m = reinterpret_cast<BasModule*>(h);
  return m && m->magic == BAS_MAGIC_MODULE ? m : nullptr;
}

// The caller gives up a hold it owns and must not use m afterwards, as this may have been the last
// one.
void bas_module_drop(BasModule* m) {
  if (m && --m->holds == 0) module_release(m);
}

// A name already listed gives its old number and keeps its first callback. BAS_NO_CLASS stands for
// a full table as well as for lack of memory.
uint16_t bas_module_class(BasModule* m, const char* name, BasExtCallback cb) {
  for (uint32_t i = 0; i < m->nclasses; ++i)
    if (bas_name_eq(m->classes[i].name, name)) return static_cast<uint16_t>(i);
  if (m->nclasses >= 0xFFFE) return BAS_NO_CLASS;
  if (m->nclasses == m->capclasses) {
    const uint32_t nc = m->capclasses ? m->capclasses * 2 : 8;
    // On failure realloc leaves the old array alone, so the field is replaced only after the test
    // and the module can still be released. The capacity goes 8, 16, 32. Growth may move the
    // array, so keep class numbers, not pointers.
    BasModClass* n = static_cast<BasModClass*>(realloc(m->classes, nc * sizeof(BasModClass)));
    if (!n) return BAS_NO_CLASS;
    m->classes = n;
    m->capclasses = nc;
  }
  BasModClass& c = m->classes[m->nclasses];
  snprintf(c.name, sizeof c.name, "%s", name);
  c.cb = cb;
  return static_cast<uint16_t>(m->nclasses++);
}

BasHandle bas_module_load_sized(BasHandle instance, const void* block, size_t avail,
                                int32_t* error, char* text, int32_t size) {
  int32_t dummy;
  int32_t* err = error ? error : &dummy;
  const size_t tsize = text && size > 0 ? static_cast<size_t>(size) : 0;
  if (tsize) text[0] = 0;
  BasInstance* inst = bas_instance_of(instance);
  if (!inst || !block) {
    *err = BAS_LOAD_HANDLE;
    if (tsize) snprintf(text, tsize, "no instance or no block");
    return 0;
  }
  BasModule* m = static_cast<BasModule*>(calloc(1, sizeof(BasModule)));
  if (!m) {
    *err = BAS_LOAD_NOMEM;
    return 0;
  }
  m->magic = BAS_MAGIC_MODULE;
  m->holds = 1;
  m->inst = inst;
  *err = bc_image_read(static_cast<const uint8_t*>(block), avail, &m->img, text, tsize);
  if (*err == BAS_LOAD_OK) *err = bind(m, text, tsize);
  if (*err != BAS_LOAD_OK) {
    // A text already written by the reader stays; this fills in when there is none.
    if (*err == BAS_LOAD_NOMEM && tsize && !text[0]) snprintf(text, tsize, "no memory");
    module_release(m);
    return 0;
  }
  return reinterpret_cast<BasHandle>(m);
}

BasHandle bas_module_load(BasHandle instance, const void* block, int32_t* error, char* text,
                          int32_t size) {
  // The length comes from the block's own header, so the caller must really have that many bytes.
  // If the header gives no size, just the header's length is passed on, and the reader finds the
  // error within it.
  const uint32_t n = block ? bc_header_size(static_cast<const uint8_t*>(block)) : 0;
  return bas_module_load_sized(instance, block, n ? n : (block ? static_cast<uint32_t>(BC_HEADER_SIZE) : 0u), error,
                               text, size);
}

int32_t bas_module_free(BasHandle module) {
  BasModule* m = bas_module_of(module);
  if (!m) return -1;
  // The handle dies now; runs still going keep the rest.
  m->magic = BAS_MAGIC_DEAD;
  bas_module_drop(m);
  return 0;
}

// Needs no instance: names, counts and types are compared from the image, and no ref is bound.
int32_t bas_entry_check_sized(const void* block, size_t avail, BasEntry* entry) {
  if (!entry) return BAS_ENTRY_NONE;
  BcImage img;
  if (bc_image_read(static_cast<const uint8_t*>(block), avail, &img, nullptr, 0) != BAS_LOAD_OK) {
    bc_image_release(&img);
    return BAS_ENTRY_SYMBOLS;
  }
  const int32_t rc = check_entry(&img, entry);
  bc_image_release(&img);
  return rc;
}

int32_t bas_entry_check(const void* block, BasEntry* entry) {
  const uint32_t n = block ? bc_header_size(static_cast<const uint8_t*>(block)) : 0;
  return bas_entry_check_sized(block, n ? n : (block ? static_cast<uint32_t>(BC_HEADER_SIZE) : 0u), entry);
}

// Entry checks of a loaded module (runs use them).
int32_t bas_module_entry(const BasModule* m, BasEntry* entry) { return check_entry(&m->img, entry); }

// Takes a module or a bare block. What does not carry the module magic is read as a block, into an
// image the enumeration owns.
BasHandle bas_proc_first(BasHandle h, uint8_t* record) {
  if (!record) return 0;
  BasEnum* e = static_cast<BasEnum*>(calloc(1, sizeof(BasEnum)));
  if (!e) return 0;
  e->magic = BAS_MAGIC_ENUM;
  e->procs = true;
  if (BasModule* m = bas_module_of(h)) {
    e->module = m;
    ++m->holds;
  } else {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(h);
    const uint32_t n = b ? bc_header_size(b) : 0;
    // Set before the read, so that enum_free also releases what a failed read left in the image.
    e->own_image = true;
    if (!n || bc_image_read(b, n, &e->img, nullptr, 0) != BAS_LOAD_OK) {
      enum_free(e);
      return 0;
    }
  }
  if (!bas_proc_next(reinterpret_cast<BasHandle>(e), record)) {
    enum_free(e);
    return 0;
  }
  return reinterpret_cast<BasHandle>(e);
}

// At the end it answers 0 and leaves the enumeration open; the caller still has to end it.
int32_t bas_proc_next(BasHandle h, uint8_t* record) {
  BasEnum* e = enum_of(h);
  if (!e || !e->procs || !record) return 0;
  const BcImage* img = enum_image(e);
  if (e->next >= img->nroutines) return 0;
  fill_proc(img, e->next++, record);
  return 1;
}

BasHandle bas_var_first(BasHandle module, int32_t scope, uint8_t* record) {
  BasModule* m = bas_module_of(module);
  if (!m || !record) return 0;
  uint32_t owner = BC_NO_REF;
  uint8_t sc = 0;
  if (scope == BAS_SCOPE_PUBLIC) sc = BC_SCOPE_PUBLIC;
  else if (scope == BAS_SCOPE_PRIVATE) sc = BC_SCOPE_PRIVATE;
  else if (scope >= 0x10000 && static_cast<uint32_t>(scope - 0x10000) < m->img.nroutines)
    owner = static_cast<uint32_t>(scope - 0x10000);
  else
    return 0;
  BasEnum* e = static_cast<BasEnum*>(calloc(1, sizeof(BasEnum)));
  if (!e) return 0;
  e->magic = BAS_MAGIC_ENUM;
  e->module = m;
  ++m->holds;
  e->owner = owner;
  e->scope = sc;
  if (!var_step(e, record)) {
    enum_free(e);
    return 0;
  }
  return reinterpret_cast<BasHandle>(e);
}

int32_t bas_var_next(BasHandle h, uint8_t* record) {
  BasEnum* e = enum_of(h);
  if (!e || e->procs || !record) return 0;
  return var_step(e, record) ? 1 : 0;
}

int32_t bas_enum_end(BasHandle h) {
  BasEnum* e = enum_of(h);
  if (!e) return -1;
  enum_free(e);
  return 0;
}

int32_t bas_proc_find(BasHandle module, const char* name, uint8_t* record) {
  BasModule* m = bas_module_of(module);
  if (!m || !name || !record) return 0;
  for (uint32_t i = 0; i < m->img.nroutines; ++i)
    if (bas_name_eq(m->img.routines[i].name, name)) {
      fill_proc(&m->img, i, record);
      return 1;
    }
  return 0;
}

int32_t bas_class_name(BasHandle module, int32_t cls, uint8_t* record) {
  BasModule* m = bas_module_of(module);
  if (!m || !record || cls < 0 || static_cast<uint32_t>(cls) >= m->nclasses) return 0;
  // Bytes in front of the name are left as the caller had them.
  memset(record + BAS_VAR_NAME, 0, BAS_VAR_RECORD - BAS_VAR_NAME);
  memcpy(record + BAS_VAR_NAME, m->classes[cls].name, strlen(m->classes[cls].name) + 1);
  return 1;
}

int32_t bas_entry_fill(BasHandle module, const char* name, BasEntry* entry, BasArgDesc* args) {
  const BasModule* m = bas_module_of(module);
  if (!m || !name || !entry || !args) return 0;
  for (uint32_t i = 0; i < m->img.nroutines; ++i) {
    const BcRoutine& rt = m->img.routines[i];
    if (!bas_name_eq(rt.name, name)) continue;
    // Refused before anything is written, so entry and args keep their contents.
    if (rt.nparams > BAS_ENTRY_ARGS_MAX) return 0;
    memset(entry, 0, sizeof *entry);
    memcpy(entry->name, rt.name, strlen(rt.name) + 1);
    // Clears the full array, so args needs room for BAS_ENTRY_ARGS_MAX elements even when the
    // routine has fewer parameters. The entry goes on pointing at it.
    memset(args, 0, sizeof(BasArgDesc) * BAS_ENTRY_ARGS_MAX);
    for (uint8_t k = 0; k < rt.nparams; ++k) args[k].type = rt.ptype[k];
    entry->nargs = rt.nparams;
    entry->args = args;
    entry->result.type = rt.kind == BC_FUNCTION ? rt.rtype : 0;
    return 1;
  }
  return 0;
}
