// The drawing's lists, invalidation with redraw batching, and the default
// palette.
#include <cstring>

#include "graphics/dsp.h"
#include "graphics/grhost.h"
#include "graphics/grlists.h"

namespace {

// Keeps the singly linked lists of a drawing, moves the input focus along a doubly linked one, and
// passes changed areas to the display layer. List changes go through shared templates that
// allocate, unlink and free entries, and run under a lock tied to the calling scope. A focus move
// first asks the current entry's parent for permission, then records and announces the new entry.
// Rectangles either go straight out or, between batch begin and end with the process-wide switch
// on, grow into one rectangle sent when the outermost batch ends.
int g_focus_by_name = 0;
int g_batch_switch = 0;

// Display calls and object messages take plain words, so entries, requests and rectangles travel
// as addresses and must stay alive for the call.
intptr_t as_word(const void* p) { return reinterpret_cast<intptr_t>(p); }

// Holds the display layer's object lock for one list change.
struct ListLock {
  DrwDrawing* d;
  // Tied to scope, so every early return unlocks too, and notices sent inside the function go out
  // while the lock is still held.
  explicit ListLock(DrwDrawing* dr) : d(dr) { dsp_object_lock(as_word(d), -1); }
  ~ListLock() { dsp_object_unlock(as_word(d)); }
};

template <class T>
T* new_entry() {
  // Callers rely on the zero fill: fields they do not set, such as spare words and the tail of a
  // short name, read as zero.
  return static_cast<T*>(gr_alloc_zero(sizeof(T)));
}

// Unlinks and answers the first entry for which match(entry) holds.
template <class T, class F>
T* unlink_first(T** head, F match) {
  // The loop holds the address of the pointer that leads to the entry, so removing the head needs
  // no special case.
  for (T** link = head; *link; link = &(*link)->next) {
    if (match(*link)) {
      T* e = *link;
      *link = e->next;
      return e;
    }
  }
  return nullptr;
}

template <class T>
void free_all(T** head) {
  while (T* e = *head) {
    *head = e->next;
    gr_free(e);
  }
}

const char* focus_key(const DrwFocus* f) {
  // Dereferences the parent unchecked; gobj_add_focus keeps this valid by refusing objects without
  // one.
  const DrwObject* p = f->object->parent;
  return g_focus_by_name ? p->name : p->ident;
}

intptr_t ask_word(DrwObject* parent, int16_t code) {
  // The value starts at zero, so a request the parent leaves unanswered reads as 0.
  ObjAttrRequest req{code, 0, 0};
  gobj_send(nullptr, parent, OBJ_MSG_GET_ATTR, as_word(&req));
  return req.value;
}

// Leaves the current focus entry. False when the object keeps the focus.
bool leave_current(DrwDrawing* d, bool gated) {
  DrwFocus* cur = d->focus_current;
  if (!cur) return true;
  DrwObject* c = cur->object;
  DrwObject* p = c->parent;
  // A gated call skips the questions while gr_runtime_mode is zero; an ungated one asks in every
  // mode. Either way a zero focus state lets the object go without OBJ_MSG_FOCUS_LEAVE.
  if ((!gated || gr_runtime_mode) && ask_word(p, OBJ_ATTR_FOCUS_STATE) != 0) {
    gobj_send(d, c, OBJ_MSG_FOCUS_LEAVE, as_word(cur));
    // Asked after the leave message, so its handler can still influence the answer. Zero means the
    // object keeps the focus, and the caller must then leave focus_current as it is.
    if (ask_word(p, OBJ_ATTR_FOCUS_KEEP) == 0) return false;
  }
  gobj_send(d, p, OBJ_MSG_FOCUS, 0);
  return true;
}

void make_current(DrwDrawing* d, DrwFocus* f) {
  d->focus_current = f;
  if (f) gobj_send(d, f->object->parent, OBJ_MSG_FOCUS, 1);
}

int focus_step(DrwDrawing* d, bool forward) {
  if (!d->focus) return -1;
  ListLock lock(d);
  DrwFocus* cur = d->focus_current;
  // A refused move still answers 0; only an empty list gives -1.
  if (!leave_current(d, true)) return 0;
  DrwFocus* to;
  if (forward) {
    // The order is circular. With entries A, B, C, a forward step from C wraps to A, and a
    // backward step from A finds no prev and walks to C. With no current entry, forward starts at
    // A and backward at C.
    to = cur && cur->next ? cur->next : d->focus;
  } else {
    to = cur ? cur->prev : nullptr;
    if (!to) {
      to = d->focus;
      while (to->next) to = to->next;
    }
  }
  make_current(d, to);
  return 0;
}

}  // namespace

// Duplicate keys are accepted. The newest entry sits at the head, so a removal by key takes it
// first and uncovers the older one.
int gobj_add_binding(DrwDrawing* d, uint32_t key, uint16_t first, uint16_t second) {
  if (key == 0) return -1;
  ListLock lock(d);
  DrwBinding* e = new_entry<DrwBinding>();
  if (!e) return -1;
  *e = DrwBinding{key, 0, first, second, d->bindings};
  d->bindings = e;
  return 0;
}

int gobj_remove_binding(DrwDrawing* d, uint32_t key) {
  ListLock lock(d);
  DrwBinding* e = unlink_first(&d->bindings, [key](DrwBinding* b) { return b->key == key; });
  gr_free(e);
  return e ? 0 : -1;
}

int gobj_add_action(DrwDrawing* d, uint32_t key, const uint32_t values[4]) {
  if (key == 0) return -1;
  ListLock lock(d);
  DrwAction* e = new_entry<DrwAction>();
  if (!e) return -1;
  e->key = key;
  // A null values pointer is allowed and leaves the four words zero.
  if (values) std::memcpy(e->values, values, sizeof e->values);
  e->next = d->actions;
  d->actions = e;
  return 0;
}

int gobj_remove_action(DrwDrawing* d, uint32_t key) {
  ListLock lock(d);
  DrwAction* e = unlink_first(&d->actions, [key](DrwAction* a) { return a->key == key; });
  gr_free(e);
  return e ? 0 : -1;
}

int gobj_add_region(DrwDrawing* d, uint32_t key, const char* name, uint16_t first, uint16_t second) {
  if (key == 0) return -1;
  ListLock lock(d);
  DrwRegion* e = new_entry<DrwRegion>();
  if (!e) return -1;
  e->key = key;
  // Copies at most GR_NAME_LEN bytes. A name that fills the field has no terminating zero, so
  // readers must bound their access by that length.
  if (name) std::memcpy(e->name, name, strnlen(name, GR_NAME_LEN));
  e->first = first;
  e->second = second;
  e->next = d->regions;
  d->regions = e;
  dsp_list_entry_added(as_word(d), as_word(e));
  return 0;
}

int gobj_remove_region(DrwDrawing* d, uint32_t key) {
  ListLock lock(d);
  DrwRegion* e = unlink_first(&d->regions, [key](DrwRegion* r) { return r->key == key; });
  if (!e) return -1;
  // The notice carries the entry's address, so it must go out before the memory is freed.
  dsp_list_entry_removed(as_word(d), as_word(e));
  gr_free(e);
  return 0;
}

// Unlike the lists above, this one takes a zero key, because removal matches on ident instead.
int gobj_add_listener(DrwDrawing* d, uint32_t key, uint16_t ident) {
  ListLock lock(d);
  DrwListener* e = new_entry<DrwListener>();
  if (!e) return -1;
  e->key = key;
  e->ident = ident;
  e->next = d->listeners;
  d->listeners = e;
  return 0;
}

int gobj_remove_listener(DrwDrawing* d, uint16_t ident) {
  ListLock lock(d);
  DrwListener* e = unlink_first(&d->listeners, [ident](DrwListener* l) { return l->ident == ident; });
  gr_free(e);
  return e ? 0 : -1;
}

int gobj_add_watch(DrwDrawing* d, DrwObject* object, uint16_t value) {
  ListLock lock(d);
  DrwWatch* e = new_entry<DrwWatch>();
  if (!e) return -1;
  // Sampled before linking; afterwards the list is never empty and the start notice would not be
  // sent.
  bool was_empty = d->watches == nullptr;
  *e = DrwWatch{object, value, d->watches};
  d->watches = e;
  if (was_empty) dsp_watch_list_started(as_word(d));
  return 0;
}

int gobj_remove_watch(DrwDrawing* d, DrwObject* object) {
  ListLock lock(d);
  DrwWatch* e = unlink_first(&d->watches, [object](DrwWatch* w) { return w->object == object; });
  if (!e) return -1;
  gr_free(e);
  // Tested after the unlink, so it fires only when the last watch has gone.
  if (!d->watches) dsp_watch_list_empty(as_word(d));
  return 0;
}

// Affects only later key comparisons. Lists already built are not sorted again, so changing this
// while entries exist mixes two orders.
void gobj_set_focus_by_name(int on) { g_focus_by_name = on; }

int gobj_add_focus(DrwDrawing* d, DrwObject* object) {
  if (!object || !object->parent) return -1;
  ListLock lock(d);
  DrwFocus* e = new_entry<DrwFocus>();
  if (!e) return -1;
  e->object = object;
  const char* key = focus_key(e);
  DrwFocus* at = d->focus;
  DrwFocus* last = nullptr;
  // Passing over equal keys puts a new entry behind those already there, so objects with the same
  // key keep the order in which they were added.
  while (at && std::strncmp(focus_key(at), key, GR_NAME_LEN) <= 0) {
    last = at;
    at = at->next;
  }
  e->prev = last;
  e->next = at;
  if (last)
    last->next = e;
  else
    d->focus = e;
  if (at) at->prev = e;
  if (d->focus != d->focus_current) {
    // The flag controls only the messages to the parents; focus_current moves to the list head
    // with or without it.
    if (d->flags & DRW_FOCUS_NOTIFY) {
      if (d->focus_current) gobj_send(d, d->focus_current->object->parent, OBJ_MSG_FOCUS, 0);
      gobj_send(d, object->parent, OBJ_MSG_FOCUS, 1);
    }
    d->focus_current = d->focus;
  }
  return 0;
}

int gobj_remove_focus(DrwDrawing* d, DrwObject* object) {
  ListLock lock(d);
  DrwFocus* e = d->focus;
  while (e && e->object != object) e = e->next;
  if (!e) return -1;
  if (e->prev)
    e->prev->next = e->next;
  else
    d->focus = e->next;
  if (e->next) e->next->prev = e->prev;
  // Nothing takes over the focus here. The next forward step then starts at the head and the next
  // backward step at the tail.
  if (d->focus_current == e) d->focus_current = nullptr;
  gr_free(e);
  return 0;
}

int gobj_focus_next(DrwDrawing* d) { return focus_step(d, true); }
int gobj_focus_prev(DrwDrawing* d) { return focus_step(d, false); }

int gobj_set_focus(DrwDrawing* d, DrwObject* object) {
  // A missing object or parent, like an object that is already current, is a quiet no-op; -1 is
  // kept for objects not in the list.
  if (!object || !object->parent) return 0;
  if (d->focus_current && d->focus_current->object == object) return 0;
  DrwFocus* e = d->focus;
  while (e && e->object != object) e = e->next;
  if (!e) return -1;
  ListLock lock(d);
  // Ungated, so the current object may refuse in any mode. A refusal answers 0, and callers must
  // read focus_current to learn the outcome.
  if (!leave_current(d, false)) return 0;
  make_current(d, e);
  return 0;
}

void gobj_notify_focus_list(DrwDrawing* d) {
  for (DrwFocus* f = d->focus; f; f = f->next) {
    DrwObject* p = f->object->parent;
    if (p && p->first_child) gobj_broadcast_run(d, p, OBJ_MSG_FOCUS_LIST, as_word(f));
  }
}

void drw_free_lists(DrwDrawing* d) {
  ListLock lock(d);
  free_all(&d->bindings);
  free_all(&d->actions);
  // Each region goes with the notice its single removal sends.
  while (DrwRegion* e = d->regions) {
    // Unlinked before the notice, so the list no longer holds the entry while the display layer is
    // told.
    d->regions = e->next;
    dsp_list_entry_removed(as_word(d), as_word(e));
    gr_free(e);
  }
  free_all(&d->listeners);
  // The blink timer stops before the watches go, as when the last one is
  // removed.
  if (d->watches) dsp_watch_list_empty(as_word(d));
  free_all(&d->watches);
  free_all(&d->focus);
  // It pointed into the list just freed and would dangle.
  d->focus_current = nullptr;
  gr_free(d->background_name);  // the name of the file the drawing came from
  d->background_name = nullptr;
}

void gobj_invalidate_rect(DrwDrawing* d, const GrRect* rect, uint32_t flags) {
  DrwBatch* b = d->batch;
  // All three conditions are needed: switch on, batch allocated, and at least one begin open. A
  // stored rectangle drops the caller's flags, since the batch is sent with its own mode.
  if (g_batch_switch && b && b->count > 0) {
    if (b->pending) {
      // Keeps one bounding box, not a list: (0,0)-(10,10) with (20,5)-(30,8) becomes
      // (0,0)-(30,10), including the gap between them.
      rect_union(&b->rect, rect);
    } else {
      b->rect = *rect;
      b->pending = 1;
    }
    return;
  }
  dsp_invalidate_rect(as_word(d), as_word(rect), 0, DRW_INVAL_RECT | (flags & GOBJ_OVERLAPS_ROOT));
}

void drw_invalidate_object(DrwDrawing* d, DrwObject* object) {
  // Bypasses the batch, so an object redraw is passed on at once even between begin and end.
  dsp_invalidate_rect(as_word(d), as_word(&object->rect), as_word(object), DRW_INVAL_OBJECT);
}

int drw_batch_new(DrwDrawing* d) {
  // Repeated calls keep the existing batch with its nesting count and pending area.
  if (d->batch) return 0;
  d->batch = new_entry<DrwBatch>();
  if (!d->batch) return -1;
  d->batch->drawing = d;
  return 0;
}

void drw_batch_free(DrwDrawing* d) {
  gr_free(d->batch);
  d->batch = nullptr;
}

void drw_batch_switch_on() { g_batch_switch = 1; }
void drw_batch_switch_off() { g_batch_switch = 0; }

void drw_batch_begin(DrwDrawing* d) {
  DrwBatch* b = d->batch;
  if (!b) return;
  // Only the outermost begin drops old state; an inner one must keep the area gathered so far.
  if (b->count < 1) b->pending = 0;
  b->count++;
}

void drw_batch_end(DrwDrawing* d) {
  DrwBatch* b = d->batch;
  if (!b || b->count <= 0) return;
  // Inner ends only lower the count. After two begins, the first end goes from 2 to 1 and sends
  // nothing; the second reaches 0 and sends the union once.
  if (--b->count == 0 && b->pending) {
    dsp_invalidate_rect(as_word(d), as_word(&b->rect), 0, DRW_INVAL_BATCH);
    b->pending = 0;
  }
}

void drw_batch_flush(DrwDrawing* d) {
  DrwBatch* b = d->batch;
  if (!b) return;
  if (b->count > 0 && b->pending) dsp_invalidate_rect(as_word(d), as_word(&b->rect), 0, DRW_INVAL_BATCH);
  // Closes all nesting levels at once, so ends still owed by callers find a zero count and do
  // nothing.
  b->count = 0;
  b->pending = 0;
}

// Position is the palette index, so reordering changes existing drawings' colours. Values are not
// unique: 0x00808080 stands at both 56 and 71, so a search by colour cannot recover the index.
const uint32_t drw_default_palette[DRW_DEFAULT_COLOURS] = {
    0x00ff0000, 0x00ff4000, 0x00ff8000, 0x00ffbf00, 0x00ffff00, 0x00bfff00, 0x0080ff00, 0x0040ff00,
    0x0000ff00, 0x0000ff40, 0x0000ff80, 0x0000ffbf, 0x0000ffff, 0x0000bfff, 0x000080ff, 0x000040ff,
    0x000000ff, 0x004000ff, 0x008000ff, 0x00bf00ff, 0x00ff00ff, 0x00ff00bf, 0x00ff0080, 0x00ff0040,
    0x00bf4040, 0x00bf6040, 0x00bf8040, 0x00bf9f40, 0x00bfbf40, 0x009fbf40, 0x0080bf40, 0x0060bf40,
    0x0040bf40, 0x0040bf60, 0x0040bf80, 0x0040bf9f, 0x0040bfbf, 0x00409fbf, 0x004080bf, 0x004060bf,
    0x004040bf, 0x006040bf, 0x008040bf, 0x009f40bf, 0x00bf40bf, 0x00bf409f, 0x00bf4080, 0x00bf4060,
    0x00000000, 0x000f0f0f, 0x001f1f1f, 0x002e2e2e, 0x003d3d3d, 0x004d4d4d, 0x005c5c5c, 0x006b6b6b,
    0x00808080, 0x008f8f8f, 0x009e9e9e, 0x00adadad, 0x00c0c0c0, 0x00cccccc, 0x00e6e6e6, 0x00ffffff,
    0x00404040, 0x00000080, 0x00800000, 0x00800080, 0x00008000, 0x00008080, 0x00808000, 0x00808080,
};
