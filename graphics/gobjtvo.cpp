// Template variable objects (see gobjtvo.h).
#include "graphics/gobjtvo.h"

#include <cstdlib>
#include <cstring>

#include "graphics/drwfile.h"
#include "graphics/drwio.h"
#include "graphics/gobjattr.h"

namespace {

// Keeps the named variables of templates in circular lists, each closed by a sentinel entry, and
// reads, writes, clones, edits and exports them. This counter numbers the records, and an entry's
// owner field holds the id of the record it belongs to. tvo_merge_templates moves the entries of
// nested templates into the root's list, after which the owner alone tells them apart; this is why
// writing and the CSV export walk the root's list and filter by id. var_count goes with a record's
// own entries, while visible_count is the limit for looking up entries by position.
uint32_t g_tvo_counter = 0;

// The level is the low byte of the version, so 0x0103 gives 3. Without a drawing the current level
// is assumed.
int format_level(const DrwDrawing* d) { return d ? (d->version & 0xff) : DRW_FORMAT_LEVEL; }

// Copies at most n bytes of a text into a fixed field, zero-filling the
// rest (the field is not terminated when the text fills it).
void put_field(char* field, size_t n, const char* text) {
  std::memset(field, 0, n);
  if (text) std::memcpy(field, text, strnlen(text, n));
}
TvoEntry* new_entry() { return static_cast<TvoEntry*>(gr_alloc_zero(sizeof(TvoEntry))); }

// The record's 90 stored bytes, field by field.
void record_encode(const DrwTvoRecord& r, uint8_t* b) {
  std::memcpy(b, r.template_name, 16);
  std::memcpy(b + 16, r.template_text, 64);
  drw_put_u16(b + 80, r.flags);
  drw_put_u32(b + 82, r.var_count);
  drw_put_u32(b + 86, r.visible_count);
}
// Leaves id and both list pointers alone, as they are not among the stored bytes.
void record_decode(DrwTvoRecord* r, const uint8_t* b) {
  std::memcpy(r->template_name, b, 16);
  std::memcpy(r->template_text, b + 16, 64);
  r->flags = drw_get_u16(b + 80);
  r->var_count = drw_get_u32(b + 82);
  r->visible_count = drw_get_u32(b + 86);
}
// The fields take 32 + 64 + 32 + 2 = 130 bytes. The owner is not stored; tvo_read assigns it.
void entry_encode(const TvoEntry& e, uint8_t* b) {
  std::memcpy(b, e.name, 32);
  std::memcpy(b + 32, e.description, 64);
  std::memcpy(b + 96, e.value, 32);
  drw_put_u16(b + 128, e.flags);
}
void entry_decode(TvoEntry* e, const uint8_t* b) {
  std::memcpy(e->name, b, 32);
  std::memcpy(e->description, b + 32, 64);
  std::memcpy(e->value, b + 96, 32);
  // A sentinel bit taken from a file would make list walks stop at this entry, so it is masked
  // out.
  e->flags = static_cast<uint16_t>(drw_get_u16(b + 128) & ~TVO_ENTRY_SENTINEL);
}

// Reads the record and then as many entries as its stored count says. On failure the entries read
// so far stay in the list, where the release message frees them.
bool tvo_read(DrwDrawing* d, DrwObject* o, GzStream* in) {
  DrwTvoRecord* r = gobj_rec<DrwTvoRecord>(o);
  uint32_t word = 0;
  uint8_t b[TVO_ENTRY_FILE_SIZE];
  // Levels above 2 have a size word before each record and entry; it is read past and its value is
  // not used.
  if (format_level(d) > 2 && !drw_read_u32(in, &word)) return false;
  if (!drw_read_exact(in, b, TVO_FILE_SIZE)) return false;
  record_decode(r, b);
  if (!r->list && !(r->list = tvo_list_new())) return false;
  for (uint32_t i = 0; i < r->var_count; ++i) {
    TvoEntry* e = new_entry();
    if (!e) return false;
    if ((format_level(d) > 2 && !drw_read_u32(in, &word)) || !drw_read_exact(in, b, TVO_ENTRY_FILE_SIZE)) {
      // The entry is not in the list yet, so nothing else would free it.
      gr_free(e);
      return false;
    }
    entry_decode(e, b);
    // Ids are given out anew in each run, so the entries take the id this record has now.
    e->owner = r->id;
    tvo_list_append(r->list, e);
  }
  return true;
}

bool tvo_write(DrwObject* o, GzStream* out) {
  DrwTvoRecord* r = gobj_rec<DrwTvoRecord>(o);
  DrwObject* root = gobj_template_root(o);
  TvoEntry* list = root ? gobj_rec<DrwTvoRecord>(root)->list : nullptr;
  const int owned = list ? tvo_count_owned(list, r->id) : 0;
  // The count is taken from the list just before encoding, so the stored number matches the
  // entries that follow. Without a template root it is 0 and no entries are written.
  r->var_count = static_cast<uint32_t>(owned < 0 ? 0 : owned);
  if (!root) r->visible_count = 0;
  uint8_t b[TVO_ENTRY_FILE_SIZE];
  record_encode(*r, b);
  if (!drw_write_u32(out, TVO_FILE_SIZE) || !drw_write_exact(out, b, TVO_FILE_SIZE)) return false;
  if (!list) return true;
  for (TvoEntry* e = tvo_next_owned(list, r->id); e; e = tvo_next_owned(e, r->id)) {
    entry_encode(*e, b);
    if (!drw_write_u32(out, TVO_ENTRY_FILE_SIZE) || !drw_write_exact(out, b, TVO_ENTRY_FILE_SIZE)) return false;
  }
  return true;
}

// Copies the entries owned by `owner` (every entry when owner is 0) of a
// list into `to`, owned by `new_owner`: the number copied, -1 without
// memory.
int copy_entries(TvoEntry* from, uint32_t owner, TvoEntry* to, uint32_t new_owner) {
  int n = 0;
  // The two lists should be different ones, since copies are appended at the tail and a walk over
  // the same list could meet them again.
  for (TvoEntry* e = tvo_next(from); e; e = tvo_next(e)) {
    if (owner && e->owner != owner) continue;
    TvoEntry* c = new_entry();
    if (!c) return -1;
    // This also copies the old links; appending the copy sets them afresh.
    std::memcpy(c, e, sizeof(TvoEntry));
    c->owner = new_owner;
    tvo_list_append(to, c);
    ++n;
  }
  return n;
}

// Takes all entries of the source's second list, whoever owns them, and gives them to the copy.
// Called for both the object and its root, it adds to the list the first call made.
bool copy_second(const DrwTvoRecord& from, DrwTvoRecord* to) {
  if (!from.second) return true;
  if (!to->second && !(to->second = tvo_list_new())) return false;
  return copy_entries(from.second, 0, to->second, to->id) >= 0;
}

intptr_t tvo_clone(DrwObject* o, DrwTvoRecord* copy) {
  const DrwTvoRecord& old = *gobj_rec<DrwTvoRecord>(o);
  std::memcpy(copy, &old, sizeof(DrwTvoRecord));
  copy->id = ++g_tvo_counter;
  // The raw copy above still points at the original's lists. They are replaced before any return,
  // since otherwise releasing both records would free the same entries twice.
  copy->list = tvo_list_new();
  copy->var_count = copy->visible_count = 0;
  copy->second = nullptr;
  if (!copy->list) return 0;
  DrwObject* root = gobj_template_root(o);
  // Outside a template the clone is left with an id and an empty list.
  if (!root) return -1;
  int n = copy_entries(old.list, old.id, copy->list, copy->id);
  if (n < 0 || !copy_second(old, copy)) return 0;
  copy->var_count += static_cast<uint32_t>(n);
  copy->visible_count += static_cast<uint32_t>(n);
  // After a merge the entries of a nested template are in the root's list, so those with the old
  // id are collected from there as well.
  if (root != o) {
    const DrwTvoRecord& rr = *gobj_rec<DrwTvoRecord>(root);
    n = copy_entries(rr.list, old.id, copy->list, copy->id);
    if (n < 0 || !copy_second(rr, copy)) return 0;
    copy->var_count += static_cast<uint32_t>(n);
  }
  return 1;
}

// Removes every entry with this name, hidden ones included.
void tvo_delete(DrwObject* o, const char* name) {
  DrwTvoRecord* r = gobj_rec<DrwTvoRecord>(o);
  DrwObject* top = o->parent ? o->parent : o;
  int pos = 0;
  while (TvoEntry* e = tvo_find(r, name, 1, &pos)) {
    // Read before the entry is freed, as it is needed to find the owner's record.
    const uint32_t owner = e->owner;
    tvo_entry_free(e);
    // The test keeps the unsigned count from wrapping below 0.
    if (r->visible_count) --r->visible_count;
    // In a merged list the entry may belong to a nested template, whose own count must drop and
    // not that of the list's holder.
    if (DrwObject* t = tvo_find_by_id(top, owner)) {
      DrwTvoRecord* tr = gobj_rec<DrwTvoRecord>(t);
      if (tr->var_count) --tr->var_count;
    }
  }
}

intptr_t tvo_set(DrwObject* o, AttrValue* v) {
  DrwTvoRecord* r = gobj_rec<DrwTvoRecord>(o);
  const char* text = static_cast<const char*>(v->value);
  switch (v->id) {
    case TVO_ATTR_TEMPLATE_NAME: if (text) put_field(r->template_name, 16, text); return 1;
    case TVO_ATTR_TEMPLATE_TEXT: if (text) put_field(r->template_text, 64, text); return 1;
    case TVO_ATTR_VAR_COUNT: r->var_count = static_cast<uint32_t>(text ? std::strtol(text, nullptr, 10) : 0); return 1;
    case TVO_ATTR_ADD: {
      int pos = -1;
      // Reports the new entry's position back through index, or -1 when it could not be added.
      v->index = tvo_add(r, text ? text : "", &pos) ? static_cast<int16_t>(pos) : static_cast<int16_t>(-1);
      return 1;
    }
    case TVO_ATTR_DELETE: if (text) tvo_delete(o, text); return 1;
    default: break;
  }
  // The attributes below concern one entry, chosen by index. An index out of range changes nothing
  // and still returns 1.
  TvoEntry* e = tvo_entry_at(r, v->index);
  if (!e) return 1;
  switch (v->id) {
    case TVO_ATTR_NAME: if (text) put_field(e->name, 32, text); break;
    case TVO_ATTR_DESCRIPTION: if (text) put_field(e->description, 64, text); break;
    case TVO_ATTR_VALUE:
      // A null text clears the value, whereas the name and description cases leave theirs as they
      // are.
      put_field(e->value, 32, text);
      // Hidden entries whose names agree in the first 30 bytes receive the same value, so
      // duplicates stay in step.
      for (TvoEntry* h = tvo_next(r->list); h; h = tvo_next(h))
        if (h != e && (h->flags & TVO_ENTRY_HIDDEN) && std::strncmp(h->name, e->name, 30) == 0)
          std::memcpy(h->value, e->value, 32);
      break;
    default: break;
  }
  return 1;
}

// Text fields are copied at full width, so the caller's buffer must hold 16, 32 or 64 bytes, and a
// full field has no closing zero.
intptr_t tvo_get(DrwObject* o, AttrValue* v) {
  DrwTvoRecord* r = gobj_rec<DrwTvoRecord>(o);
  char* out = static_cast<char*>(v->value);
  switch (v->id) {
    case TVO_ATTR_TEMPLATE_NAME: if (out) std::memcpy(out, r->template_name, 16); return 1;
    case TVO_ATTR_TEMPLATE_TEXT: if (out) std::memcpy(out, r->template_text, 64); return 1;
    case TVO_ATTR_VAR_COUNT:
      v->index = static_cast<int16_t>(r->var_count);
      // Twelve bytes hold the longest int, -2147483648, and its closing zero.
      if (out) std::snprintf(out, 12, "%d", static_cast<int>(r->var_count));
      return 1;
    case TVO_ATTR_FIND: {
      int pos = -1;
      // The buffer brings the name in and takes the result out, so it must have room for a pointer
      // even when the name is shorter.
      TvoEntry* e = out ? tvo_find(r, out, 0, &pos) : nullptr;
      v->index = static_cast<int16_t>(e ? pos : -1);
      // The entry's address, a pointer's width.
      if (out) std::memcpy(out, &e, sizeof e);
      return 1;
    }
    default: break;
  }
  TvoEntry* e = tvo_entry_at(r, v->index);
  if (!e || !out) return 1;
  switch (v->id) {
    case TVO_ATTR_NAME: std::memcpy(out, e->name, 32); break;
    case TVO_ATTR_VALUE: std::memcpy(out, e->value, 32); break;
    case TVO_ATTR_DESCRIPTION: std::memcpy(out, e->description, 64); break;
    case TVO_ATTR_FLAGS: std::memcpy(out, &e->flags, 2); break;
    default: break;
  }
  return 1;
}

// Stops at a zero byte or after n bytes, so a full, unterminated field can be passed. Quotes are
// escaped with a backslash and not doubled: a"b is written as "a\"b".
bool csv_quoted(FILE* out, const char* text, size_t n) {
  if (std::fputc('"', out) == EOF) return false;
  for (size_t i = 0; i < n && text[i]; ++i) {
    const char c = text[i];
    const char* esc = nullptr;
    switch (c) {
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '"': esc = "\\\""; break;
      case '\'': esc = "\\'"; break;
      case '\\': esc = "\\\\"; break;
      default: break;
    }
    if (esc ? std::fputs(esc, out) == EOF : std::fputc(c, out) == EOF) return false;
  }
  return std::fputc('"', out) != EOF;
}

}  // namespace

uint32_t tvo_last_id() { return g_tvo_counter; }

intptr_t tvo_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  DrwTvoRecord* rec = gobj_rec<DrwTvoRecord>(o);
  switch (msg) {
    case OBJ_MSG_INIT:
      rec->id = ++g_tvo_counter;
      rec->list = tvo_list_new();
      return rec->list ? 1 : 0;
    case OBJ_MSG_RELEASE:
      tvo_list_free_sentinel(rec->list);
      tvo_list_free_sentinel(rec->second);
      // Cleared pointers keep a second release from touching the freed lists.
      rec->list = rec->second = nullptr;
      return 1;
    case OBJ_MSG_PREPARE:
    case OBJ_MSG_DRAW:
    case OBJ_MSG_BOUNDS:
    case OBJ_MSG_TAG_BOUND:
    case OBJ_MSG_TAG_CHANGED:
      return 1;
    case OBJ_MSG_READ: return arg && tvo_read(d, o, reinterpret_cast<GzStream*>(arg)) ? 1 : 0;
    case OBJ_MSG_WRITE: return arg && tvo_write(o, reinterpret_cast<GzStream*>(arg)) ? 1 : 0;
    case OBJ_MSG_CLONE: return arg ? tvo_clone(o, reinterpret_cast<DrwTvoRecord*>(arg)) : 0;
    case OBJ_MSG_CAPABILITY: return -1;
    case OBJ_MSG_SET_BY_ID: return arg ? tvo_set(o, reinterpret_cast<AttrValue*>(arg)) : 0;
    case OBJ_MSG_GET_BY_ID: return arg ? tvo_get(o, reinterpret_cast<AttrValue*>(arg)) : 0;
    default: return 0;
  }
}

// ---- Lists.

TvoEntry* tvo_list_new() {
  TvoEntry* s = new_entry();
  if (!s) return nullptr;
  s->flags = TVO_ENTRY_SENTINEL;
  // An empty list is a sentinel linked to itself, so inserting and unlinking need no special case
  // at the ends.
  s->next = s->prev = s;
  return s;
}

// Frees the entries and the sentinel. The walk ends on reaching s itself, so the ring must lead
// back to s.
void tvo_list_free_sentinel(TvoEntry* s) {
  if (!s) return;
  for (TvoEntry* e = s->next; e != s;) {
    TvoEntry* n = e->next;
    gr_free(e);
    e = n;
  }
  gr_free(s);
}

void tvo_entry_free(TvoEntry* e) {
  // The sentinel is refused because the list hangs on it. The counts in the records are not
  // adjusted here; tvo_delete does that itself.
  if (!e || (e->flags & TVO_ENTRY_SENTINEL)) return;
  if (e->next) e->next->prev = e->prev;
  if (e->prev) e->prev->next = e->next;
  std::memset(e, 0, sizeof *e);
  gr_free(e);
}

void tvo_list_insert_after(TvoEntry* at, TvoEntry* e) {
  e->prev = at;
  // The old successor is read and linked back before at->next is overwritten.
  e->next = at->next;
  at->next->prev = e;
  at->next = e;
}

// The sentinel's prev is the last entry, or the sentinel itself in an empty list, so both cases
// append correctly.
void tvo_list_append(TvoEntry* s, TvoEntry* e) { tvo_list_insert_after(s->prev, e); }

// Given the sentinel it returns the first entry, given the last entry null. The filtered walks
// below build on this and also move on before testing, so the starting entry is not returned.
TvoEntry* tvo_next(TvoEntry* e) {
  return e && e->next && !(e->next->flags & TVO_ENTRY_SENTINEL) ? e->next : nullptr;
}
TvoEntry* tvo_prev(TvoEntry* e) {
  return e && e->prev && !(e->prev->flags & TVO_ENTRY_SENTINEL) ? e->prev : nullptr;
}
TvoEntry* tvo_next_visible(TvoEntry* e) {
  do e = tvo_next(e); while (e && (e->flags & TVO_ENTRY_HIDDEN));
  return e;
}
TvoEntry* tvo_prev_visible(TvoEntry* e) {
  do e = tvo_prev(e); while (e && (e->flags & TVO_ENTRY_HIDDEN));
  return e;
}
TvoEntry* tvo_next_owned(TvoEntry* e, uint32_t owner) {
  do e = tvo_next(e); while (e && e->owner != owner);
  return e;
}
TvoEntry* tvo_prev_owned(TvoEntry* e, uint32_t owner) {
  do e = tvo_prev(e); while (e && e->owner != owner);
  return e;
}

int tvo_count_visible(const TvoEntry* s) {
  // A null list gives -1, to tell it from an empty one, which gives 0.
  if (!s) return -1;
  int n = 0;
  for (TvoEntry* e = tvo_next_visible(const_cast<TvoEntry*>(s)); e; e = tvo_next_visible(e)) ++n;
  return n;
}
int tvo_count_owned(const TvoEntry* s, uint32_t owner) {
  if (!s) return -1;
  int n = 0;
  for (TvoEntry* e = tvo_next_owned(const_cast<TvoEntry*>(s), owner); e; e = tvo_next_owned(e, owner)) ++n;
  return n;
}

// Moves the entries of b to the end of a without copying, in order: 1, 2 and 3, 4 become 1, 2, 3,
// 4. Owners do not change, and b remains a usable empty list.
void tvo_splice(TvoEntry* a, TvoEntry* b) {
  // With b empty, b->next is its sentinel, which would otherwise be linked into a.
  if (!a || !b || a == b || b->next == b) return;
  TvoEntry* first = b->next;
  TvoEntry* last = b->prev;
  first->prev = a->prev;
  a->prev->next = first;
  last->next = a;
  a->prev = last;
  b->next = b->prev = b;
}

// ---- Records and objects.

TvoEntry* tvo_entry_at(DrwTvoRecord* r, int position) {
  // Positions count hidden entries too, as tvo_next does not skip them; tvo_find numbers them in
  // the same way.
  if (!r || position < 0 || static_cast<uint32_t>(position) >= r->visible_count) return nullptr;
  TvoEntry* e = tvo_next(r->list);
  for (int i = 0; e && i < position; ++i) e = tvo_next(e);
  return e;
}

TvoEntry* tvo_find(DrwTvoRecord* r, const char* name, int include_hidden, int* position) {
  int i = 0;
  if (r && name)
    for (TvoEntry* e = tvo_next(r->list); e; e = tvo_next(e), ++i)
      if ((include_hidden || !(e->flags & TVO_ENTRY_HIDDEN)) && std::strncmp(e->name, name, 32) == 0) {
        if (position) *position = i;
        return e;
      }
  if (position) *position = -1;
  return nullptr;
}

// Appends an entry owned by this record and raises both counts. A name already in the list is not
// refused, and one longer than 32 bytes is cut.
TvoEntry* tvo_add(DrwTvoRecord* r, const char* name, int* position) {
  if (position) *position = -1;
  if (!r || !r->list) return nullptr;
  TvoEntry* e = new_entry();
  if (!e) return nullptr;
  ++r->visible_count;
  ++r->var_count;
  e->owner = r->id;
  tvo_list_append(r->list, e);
  put_field(e->name, 32, name);
  if (position) {
    int i = 0;
    // The new entry is last, so its position is the number of entries before it: 3 in a list that
    // held three.
    for (TvoEntry* x = tvo_next(r->list); x && x != e; x = tvo_next(x)) ++i;
    *position = i;
  }
  return e;
}

TvoEntry* tvo_add_full(DrwObject* tvo, const char* name, const char* description, const char* value,
                       uint16_t flags) {
  if (gobj_code(tvo) != OBJ_TVO) return nullptr;
  TvoEntry* e = tvo_add(gobj_rec<DrwTvoRecord>(tvo), name, nullptr);
  if (!e) return nullptr;
  put_field(e->description, 64, description);
  put_field(e->value, 32, value);
  // With the sentinel bit set, walks would end at this entry and tvo_entry_free would refuse it.
  e->flags = static_cast<uint16_t>(flags & ~TVO_ENTRY_SENTINEL);
  return e;
}

uint32_t tvo_variable_count(DrwObject* tvo) {
  return gobj_code(tvo) == OBJ_TVO ? gobj_rec<DrwTvoRecord>(tvo)->var_count : 0;
}

// Looks at direct children and does not go deeper.
DrwObject* tvo_find_in_children(DrwObject* object) {
  if (!object) return nullptr;
  DrwObject* c = object->first_child;
  for (int i = 0; c && i < object->child_count; ++i, c = c->next)
    if (gobj_code(c) == OBJ_TVO) return c;
  return nullptr;
}

DrwObject* tvo_find_by_id(DrwObject* top, uint32_t id) {
  if (!top) return nullptr;
  if (gobj_code(top) == OBJ_TVO && gobj_rec<DrwTvoRecord>(top)->id == id) return top;
  // gobj_walk_next keeps its place in these two, so they start as null and must be passed on
  // unchanged between calls.
  DrwObject* member = nullptr;
  DrwObject* child = nullptr;
  for (DrwObject* o = gobj_walk_next(top, &member, &child); o; o = gobj_walk_next(top, &member, &child))
    if (gobj_code(o) == OBJ_TVO && gobj_rec<DrwTvoRecord>(o)->id == id) return o;
  return nullptr;
}

// Gathers the variables of the templates below top in the list of the first template found among
// its direct children. A second run adds nothing from lists already emptied, as tvo_splice skips
// them.
void tvo_merge_templates(DrwObject* top) {
  DrwObject* root = tvo_find_in_children(top);
  if (!root) return;
  DrwTvoRecord* rr = gobj_rec<DrwTvoRecord>(root);
  rr->flags = static_cast<uint16_t>(rr->flags & ~TVO_NESTED);
  DrwObject* member = nullptr;
  DrwObject* child = nullptr;
  for (DrwObject* o = gobj_walk_next(top, &member, &child); o; o = gobj_walk_next(top, &member, &child)) {
    if (o == root || gobj_code(o) != OBJ_TVO) continue;
    DrwTvoRecord* r = gobj_rec<DrwTvoRecord>(o);
    r->flags |= TVO_NESTED;
    tvo_splice(rr->list, r->list);
  }
  int n = 0;
  for (TvoEntry* e = tvo_next(rr->list); e; e = tvo_next(e)) ++n;
  // Counts hidden entries too, which matches the positions tvo_entry_at walks.
  rr->visible_count = static_cast<uint32_t>(n);
}

// Writes name, description, value and flags of the entries this template owns. Gives 0 on success,
// also when there is nothing to write, and -1 for a wrong object, a null stream or a failed write,
// which may leave part of the output behind.
int tvo_write_csv(DrwObject* tvo, FILE* out, const char* prefix) {
  if (gobj_code(tvo) != OBJ_TVO || !out) return -1;
  const uint32_t id = gobj_rec<DrwTvoRecord>(tvo)->id;
  DrwObject* root = gobj_template_root(tvo);
  if (!root) return 0;
  int written = 0;
  for (TvoEntry* e = tvo_next_owned(gobj_rec<DrwTvoRecord>(root)->list, id); e; e = tvo_next_owned(e, id)) {
    // The prefix goes out unquoted before each entry.
    if (std::fputs(prefix ? prefix : "", out) == EOF || !csv_quoted(out, e->name, 32) || std::fputc(',', out) == EOF ||
        !csv_quoted(out, e->description, 64) || std::fputc(',', out) == EOF || !csv_quoted(out, e->value, 32) ||
        std::fprintf(out, ",\"%u\"", static_cast<unsigned>(e->flags)) < 0)
      return -1;
    ++written;
  }
  // One newline follows the last entry, so the entries share a line, and none is written when
  // there were no entries.
  if (written && std::fputc('\n', out) == EOF) return -1;
  return 0;
}
