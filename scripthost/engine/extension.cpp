// Extensions on an instance: added from a checked description block under a
// name, removed by that name, listed, and searched by the compiler and the
// loader.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/base/strcopy.h"
#include "scripthost/engine/engine_int.h"

namespace {

// Keeps an instance's extensions as a linked list in registration order. Adding reads the block
// into a temporary description, tests its names against the extensions present, and only then
// moves the definitions into a new node at the end. Lookups walk that list and answer pointers
// into a node's definitions, which end with the removal of the extension. The dump walks the same
// list to produce text, counting its full length even when the buffer is short.
constexpr size_t kExtNameMax = 255;

bool is_global(uint8_t kind) {
  return kind == BAS_DEF_CONSTANT || kind == BAS_DEF_FUNCTION || kind == BAS_DEF_PROCEDURE;
}

// Extension names are compared exactly, unlike the names of definitions, so "Net" and "net" are
// two extensions.
BasExt* find_ext(BasInstance* inst, const char* name) {
  for (BasExt* e = inst->exts; e; e = e->next)
    if (strcmp(e->name, name) == 0) return e;
  return nullptr;
}

// Searches either globals or classes, never both, so a shared name stays unambiguous. Members
// match neither and are reached through bas_find_member.
const BasDef* find_in(const BasExt* e, const char* name, bool globals) {
  for (uint32_t i = 0; i < e->defs.count; ++i) {
    const BasDef& d = e->defs.items[i];
    const bool wanted = globals ? is_global(d.kind) : d.kind == BAS_DEF_CLASS;
    if (wanted && bas_name_eq(d.name, name)) return &d;
  }
  return nullptr;
}

// True when a class or global name of `defs` is taken by another extension.
bool clashes(const BasInstance* inst, const BasDefList& defs) {
  for (uint32_t i = 0; i < defs.count; ++i) {
    const BasDef& d = defs.items[i];
    // Classes are tested against classes and globals against globals. A constant with an equal
    // value also clashes here, although within one description it would be kept once.
    if (d.kind == BAS_DEF_CLASS && bas_find_class(inst, d.name, nullptr)) return true;
    if (is_global(d.kind) && bas_find_global(inst, d.name, nullptr)) return true;
  }
  return false;
}

// Writes what fits of a listing and counts all of it.
struct Listing {
  char* buf;
  int32_t size;
  // Length of the whole text so far, which may run past size.
  int32_t len;
};

void put(Listing* l, const char* text) {
  const size_t n = strlen(text);
  // One byte is held back for the terminator. With size 8 and len 5, the text "abcd" has room for
  // 2 characters: they land at 5 and 6, the terminator at 7, and len becomes 9, so later calls
  // only count.
  if (l->size > 0 && l->len < l->size - 1) {
    const size_t room = static_cast<size_t>(l->size - 1 - l->len);
    const size_t k = n < room ? n : room;
    memcpy(l->buf + l->len, text, k);
    l->buf[l->len + static_cast<int32_t>(k)] = 0;
  }
  l->len += static_cast<int32_t>(n);
}

void put_num(Listing* l, long v) {
  char t[24];
  snprintf(t, sizeof t, "%ld", v);
  put(l, t);
}

void put_id(Listing* l, uint16_t id) {
  // A read-only property, for instance, shows "put -".
  if (id == BAS_NO_ID)
    put(l, "-");
  else
    put_num(l, id);
}

const char* type_name(const BasDefList& defs, uint8_t type, uint16_t cls) {
  switch (type) {
    case BAS_T_INTEGER: return "Integer";
    case BAS_T_LONG: return "Long";
    case BAS_T_DOUBLE: return "Double";
    case BAS_T_STRING: return "String";
    case BAS_T_BOOLEAN: return "Boolean";
    case BAS_T_VARIANT: return "Variant";
    // The index refers to the list the definition came from, so defs must be that same list.
    case BAS_T_OBJECT: return cls < defs.count ? defs.items[cls].name : "?";
    default: return "?";
  }
}

void put_args(Listing* l, const BasDefList& defs, const BasDef& d) {
  put(l, "(");
  for (uint8_t i = 0; i < d.max; ++i) {
    if (i) put(l, ", ");
    // Arguments from position min on may be left out: min 1 and max 2 with two Longs gives "(Long,
    // Optional Long)".
    if (i >= d.min) put(l, "Optional ");
    // Arguments are never of an object type, so no class index is needed.
    put(l, type_name(defs, d.args[i], BAS_NO_ID));
  }
  put(l, ")");
}

void dump_def(Listing* l, const BasDefList& defs, const BasDef& d) {
  // Indexed by BasDefKind, so the order must follow that enum, with an empty entry for the unused
  // 0. The leading spaces indent members under their class.
  static const char* const kWord[] = {"", "constant ", "class ", "  property ", "  method ",
                                      "  method ", "function ", "procedure "};
  put(l, kWord[d.kind]);
  put(l, d.name);
  switch (d.kind) {
    case BAS_DEF_CONSTANT:
      put(l, " As ");
      put(l, type_name(defs, d.type, d.cls));
      put(l, " = ");
      put_num(l, d.value);
      break;
    case BAS_DEF_CLASS:
      put(l, " id ");
      put_id(l, d.id);
      break;
    case BAS_DEF_PROPERTY:
      put(l, " As ");
      put(l, type_name(defs, d.type, d.cls));
      put(l, " put ");
      put_id(l, d.id);
      put(l, " get ");
      put_id(l, d.get_id);
      break;
    default:
      // Methods, functions and procedures share this form, for example "function Sum(Long, Long)
      // As Long id 7".
      put_args(l, defs, d);
      if (d.kind == BAS_DEF_METHOD_RESULT || d.kind == BAS_DEF_FUNCTION) {
        put(l, " As ");
        put(l, type_name(defs, d.type, d.cls));
      }
      put(l, " id ");
      put_id(l, d.id);
      break;
  }
  if (d.flags & BAS_FLAG_DEFAULT) put(l, " default");
  put(l, "\n");
}

}  // namespace

// At most one extension can match, since adding refuses a class name already taken. When nothing
// matches, *ext is left unchanged.
const BasDef* bas_find_class(const BasInstance* inst, const char* name, const BasExt** ext) {
  for (const BasExt* e = inst->exts; e; e = e->next)
    if (const BasDef* d = find_in(e, name, false)) {
      if (ext) *ext = e;
      return d;
    }
  return nullptr;
}

const BasDef* bas_find_global(const BasInstance* inst, const char* name, const BasExt** ext) {
  for (const BasExt* e = inst->exts; e; e = e->next)
    if (const BasDef* d = find_in(e, name, true)) {
      if (ext) *ext = e;
      return d;
    }
  return nullptr;
}

const BasDef* bas_find_member(const BasExt* ext, uint16_t cls, const char* name) {
  // Members come after their class in the list, so the search can start behind it.
  for (uint32_t i = cls + 1u; i < ext->defs.count; ++i) {
    const BasDef& d = ext->defs.items[i];
    // The owner test alone singles out members, as classes and globals have no owner.
    if (d.owner == cls && bas_name_eq(d.name, name)) return &d;
  }
  return nullptr;
}

int32_t bas_extension_add_sized(BasHandle h, const char* name, const void* block, size_t avail,
                                BasExtCallback callback) {
  BasInstance* inst = bas_instance_of(h);
  if (!inst) return BAS_EXT_HANDLE;
  if (!name || !*name || strlen(name) > kExtNameMax) return BAS_EXT_BAD_NAME;
  // Placed after the argument checks, so an injected failure counts only calls with a valid handle
  // and name.
  if (bas_fail_now(BAS_FAIL_ADD)) return BAS_EXT_FAULT;
  if (find_ext(inst, name)) return BAS_EXT_EXISTS;
  BasDesc d;
  const int32_t fault = bas_block_read(static_cast<const uint8_t*>(block), avail, &d);
  int32_t rc = BAS_EXT_OK;
  // Running out of memory is kept apart from a bad block, since the same block may succeed later.
  if (fault == BAS_DESC_NOMEM)
    rc = BAS_EXT_NOMEM;
  else if (fault != BAS_DESC_OK)
    rc = BAS_EXT_BAD_BLOCK;
  else if (clashes(inst, d.defs))
    rc = BAS_EXT_CLASH;
  BasExt* e = nullptr;
  if (rc == BAS_EXT_OK) {
    e = static_cast<BasExt*>(calloc(1, sizeof(BasExt)));
    if (e) e->name = str_dup(name);
    if (!e || !e->name) {
      // Reached with e null or with only its name missing, and free accepts both.
      free(e);
      rc = BAS_EXT_NOMEM;
    }
  }
  if (rc != BAS_EXT_OK) {
    // The definitions still belong to d on every failing path, including when the block was
    // refused halfway.
    bas_desc_release_defs(&d);
    return rc;
  }
  e->callback = callback;
  // Ownership of the array passes to the node with this copy, so d must not be released
  // afterwards. Nothing below can fail.
  e->defs = d.defs;
  // Appending at the end keeps registration order, which lookups and the dump follow.
  BasExt** tail = &inst->exts;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  return BAS_EXT_OK;
}

int32_t bas_extension_add(BasHandle h, const char* name, const void* block,
                          BasExtCallback callback) {
  // The block states its own length in its header.
  size_t avail = 0;
  // A null block or another signature leaves avail at 0, which the read then refuses as a bad
  // block. Otherwise the memory must really hold as many bytes as the header states.
  if (block && memcmp(block, "KXBD", 4) == 0) {
    const uint8_t* p = static_cast<const uint8_t*>(block);
    avail = static_cast<size_t>(p[8]) | (static_cast<size_t>(p[9]) << 8) |
            (static_cast<size_t>(p[10]) << 16) | (static_cast<size_t>(p[11]) << 24);
  }
  return bas_extension_add_sized(h, name, block, avail, callback);
}

int32_t bas_extension_remove(BasHandle h, const char* name) {
  BasInstance* inst = bas_instance_of(h);
  if (!inst) return BAS_EXT_HANDLE;
  if (!name) return BAS_EXT_NOT_FOUND;
  // Walking the links rather than the nodes lets the first extension be unhooked the same way as
  // any other.
  for (BasExt** p = &inst->exts; *p; p = &(*p)->next) {
    if (strcmp((*p)->name, name) != 0) continue;
    BasExt* e = *p;
    *p = e->next;
    // Definition pointers answered earlier by the lookups for this extension end here.
    bas_deflist_free(&e->defs);
    free(e->name);
    free(e);
    return BAS_EXT_OK;
  }
  return BAS_EXT_NOT_FOUND;
}

// Answers the full length without the terminator, so a caller can pass a null buffer first,
// allocate one byte more than the answer, and call again. A bad handle gives -1.
int32_t bas_extension_dump(BasHandle h, char* buffer, int32_t size) {
  const BasInstance* inst = bas_instance_of(h);
  if (!inst) return -1;
  Listing l{buffer, buffer ? size : 0, 0};
  // With no extensions nothing is put, so this makes the result an empty string.
  if (l.size > 0) buffer[0] = 0;
  for (const BasExt* e = inst->exts; e; e = e->next) {
    put(&l, "extension \"");
    put(&l, e->name);
    put(&l, "\"\n");
    for (uint32_t i = 0; i < e->defs.count; ++i) dump_def(&l, e->defs, e->defs.items[i]);
  }
  return l.len;
}
