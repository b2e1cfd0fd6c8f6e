// Objects of the drawing tree: creation, cloning, release, linking, lookups,
// walks and broadcasts.
#include <cstdlib>
#include <cstring>

#include "graphics/dsp.h"
#include "graphics/grhost.h"
#include "graphics/grtree.h"

// Typed records may widen the file form by their pointers; every object
// gets this much room beyond its record size.
constexpr size_t GOBJ_RECORD_SLACK = 32;
// gobj_alloc_size gives a record no more than its table size plus the slack. These checks stop the
// build when a struct grows beyond that room, before it could write past its block.
static_assert(sizeof(DrwCompositeRecord) <= 16 + GOBJ_RECORD_SLACK);
static_assert(sizeof(DrwTextRecord) <= 92 + GOBJ_RECORD_SLACK);
static_assert(sizeof(DrwDefRecord) <= 4 + GOBJ_RECORD_SLACK);
static_assert(sizeof(DrwTvoRecord) <= 102 + GOBJ_RECORD_SLACK);

// Answers null when memory runs out, unlike gr_malloc, which raises; callers have to test the
// result. Object creation relies on the zeroed block for its null links and counts.
void* gr_alloc_zero(size_t size) { return std::calloc(1, size ? size : 1); }
void gr_free(void* block) { std::free(block); }

bool gr_name_eq(const char* field, const char* text) {
  if (!text) return false;
  // A text longer than the field is refused, since strncmp would otherwise accept one whose first
  // GR_NAME_LEN characters agree. The field needs no terminator when its name fills it.
  if (strnlen(text, GR_NAME_LEN + 1) > GR_NAME_LEN) return false;
  return std::strncmp(field, text, GR_NAME_LEN) == 0;
}

static size_t gobj_alloc_size(const ObjTypeEntry* row) {
  return GOBJ_COMMON_SIZE + row->record_size + GOBJ_RECORD_SLACK;
}

intptr_t gobj_send(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t arg) {
  if (!object || !object->handler) return 0;
  // The handler acts first and the display layer is told afterwards, so the object's block must
  // still exist when the handler returns, even for a release.
  const intptr_t answer = object->handler(drawing, object, message, arg);
  // What the message handler of every type tells the display layer.
  const intptr_t dw = reinterpret_cast<intptr_t>(drawing), ow = reinterpret_cast<intptr_t>(object);
  switch (message) {
    // Creation, reading and attribute changes are reported only when the handler answers nonzero;
    // a release is reported whatever the answer.
    case OBJ_MSG_INIT:
      if (answer) dsp_object_begin(ow);
      break;
    case OBJ_MSG_RELEASE: dsp_object_cleared(dw, ow); break;
    case OBJ_MSG_READ:
      if (answer) dsp_object_record_set(dw, ow);
      break;
    case OBJ_MSG_SET_ATTR:
    case OBJ_MSG_SET_LINE:
    case OBJ_MSG_SET_FILL:
      if (answer) dsp_object_changed(dw, ow);
      break;
    default: break;
  }
  return answer;
}

DrwObject* gobj_create(DrwDrawing* drawing, const char* type_name) {
  const ObjTypeEntry* row = obj_type_by_name(type_name);
  DrwObject* o = static_cast<DrwObject*>(gr_alloc_zero(gobj_alloc_size(row)));
  if (!o) return nullptr;
  o->type = row;
  o->handler = row->handler;
  // The handler pointer has to be set before this message can arrive. On a zero answer the block
  // is freed without OBJ_MSG_RELEASE, so a handler that refuses must already have freed what it
  // took.
  if (gobj_send(drawing, o, OBJ_MSG_INIT, 0) == 0) {
    gr_free(o);
    return nullptr;
  }
  return o;
}

DrwObject* gobj_create_like(DrwDrawing* drawing, DrwObject* model, int code) {
  const ObjTypeEntry* row = obj_type_by_code(code);
  if (!row) return nullptr;
  char name[GR_NAME_LEN + 1] = {};
  // The table's name field may fill all GR_NAME_LEN bytes; the longer zeroed buffer guarantees a
  // terminator.
  std::memcpy(name, row->type_name, GR_NAME_LEN);
  DrwObject* o = gobj_create(drawing, name);
  if (!o) return nullptr;
  if (model) {
    // Copied after creation, so the model's values replace those set by the init message.
    o->rect = model->rect;
    std::memcpy(o->line, model->line, sizeof o->line);
    std::memcpy(o->fill, model->fill, sizeof o->fill);
    std::memcpy(o->ident, model->ident, GR_NAME_LEN);
  }
  // Only the upward pointer is set. The object is not in the model's child list until
  // gobj_append_child puts it there.
  o->parent = model;
  return o;
}

DrwObject* gobj_clone(DrwDrawing* drawing, DrwObject* object) {
  if (!object || !object->type) return nullptr;
  size_t size = gobj_alloc_size(object->type);
  DrwObject* c = static_cast<DrwObject*>(gr_alloc_zero(size));
  if (!c) return nullptr;
  // The fixed part and the record's first 8 bytes; the handler copies the
  // rest (message 64), deep-copying what the record owns.
  std::memcpy(c, object, sizeof(DrwObject));
  // A record shorter than 8 bytes is copied only to its own size.
  std::memcpy(gobj_record(c), gobj_record(object), object->type->record_size < 8 ? object->type->record_size : 8);
  // The block copy also took the pointers to the original's transform and children. Clearing them
  // keeps the release of the copy from freeing what the original owns.
  c->transform = nullptr;
  c->first_child = nullptr;
  c->child_count = 0;
  // Sent to the original, with the copy's record as the argument to be filled in.
  gobj_send(drawing, object, OBJ_MSG_CLONE, reinterpret_cast<intptr_t>(gobj_record(c)));
  // A transform that cannot be copied fails the whole clone. No children have been cloned yet, so
  // releasing the record and freeing the block is enough.
  if (object->transform && gobj_copy_transform(c, object) != 0) {
    gobj_send(drawing, c, OBJ_MSG_RELEASE, 0);
    gr_free(c);
    return nullptr;
  }
  c->parent = nullptr;
  if (gobj_code(c) == OBJ_PLO) gobj_send(drawing, c, OBJ_MSG_SCRIPT_CLONED, reinterpret_cast<intptr_t>(c));
  if (gobj_code(c) == OBJ_COMPOSITE) {
    // Members are reached through the record, not first_child, so the child loop below does not
    // cover them. Their parent must be the copy, or gobj_next_member would climb into another
    // tree.
    for (DrwObject* m = gobj_first_child(c, nullptr); m; m = m->next) m->parent = c;
  }
  DrwObject* last = nullptr;
  for (DrwObject* ch = object->first_child; ch; ch = ch->next) {
    DrwObject* cc = gobj_clone(drawing, ch);
    if (!cc) continue;  // no memory: the copy goes without this child
    cc->parent = c;
    cc->next = nullptr;
    cc->prev = last;
    if (last)
      last->next = cc;
    else
      c->first_child = cc;
    last = cc;
    c->child_count++;
  }
  return c;
}

// Frees children before their parent, each taken off the list before its block goes. The object
// itself is not taken out of its own list, so a linked one needs gobj_unlink first.
void gobj_free(DrwDrawing* drawing, DrwObject* object) {
  if (!object) return;
  while (DrwObject* ch = object->first_child) {
    object->first_child = ch->next;
    if (ch->next) ch->next->prev = nullptr;
    ch->next = ch->prev = nullptr;
    gobj_free(drawing, ch);
  }
  object->child_count = 0;
  // The transform is freed after this message, so it still exists while the handler releases the
  // record.
  gobj_send(drawing, object, OBJ_MSG_RELEASE, 0);
  gobj_free_transform(object);
  gr_free(object);
}

void gobj_unlink(DrwObject** head, DrwObject* object) {
  if (!object) return;
  // head may be null when the caller has no list head to update. A parent's child_count is not
  // changed here.
  if (head && *head == object) *head = object->next;
  if (object->prev) object->prev->next = object->next;
  if (object->next) object->next->prev = object->prev;
  // With its links cleared, unlinking the object a second time changes nothing.
  object->next = object->prev = nullptr;
}

static void link_before(DrwObject** head, DrwObject* at, DrwObject* o) {
  o->next = at;
  o->prev = at->prev;
  if (at->prev)
    at->prev->next = o;
  else
    *head = o;
  at->prev = o;
}

static void link_after(DrwObject* at, DrwObject* o) {
  o->prev = at;
  o->next = at->next;
  if (at->next) at->next->prev = o;
  at->next = o;
}

// Keeps the list in ascending layer order. With layers 1, 3, 3, 5, a new 3 goes behind the last 3
// when before is 0 and directly behind the first 3 otherwise; a 2 goes ahead of the first 3.
void gobj_insert_by_layer(DrwObject** head, DrwObject* object, int before) {
  object->next = object->prev = nullptr;
  if (!*head) {
    *head = object;
    return;
  }
  DrwObject* w = *head;
  while (w->next && object->layer > w->layer) w = w->next;
  // True also when the new layer is below the first object's, in which case link_before moves the
  // head.
  if (object->layer < w->layer) {
    link_before(head, w, object);
    return;
  }
  if (!before) {
    while (w->next && w->next->layer == object->layer) w = w->next;
  }
  link_after(w, object);
}

void gobj_set_layer(DrwDrawing* drawing, DrwObject* object, int layer) {
  // Must come before the insertion, which clears the object's links; its old neighbours would
  // otherwise go on pointing at it.
  gobj_unlink(&drawing->first, object);
  object->layer = static_cast<int16_t>(layer);
  gobj_insert_by_layer(&drawing->first, object, 1);
}

void gobj_append_child(DrwObject* parent, DrwObject* child) {
  // Overwrites the child's links without repairing an earlier list, so the child must not be
  // linked anywhere.
  child->parent = parent;
  child->next = nullptr;
  DrwObject* last = parent->first_child;
  while (last && last->next) last = last->next;
  child->prev = last;
  if (last)
    last->next = child;
  else
    parent->first_child = child;
  parent->child_count++;
}

DrwObject* gobj_find_by_id(DrwObject* head, const char* ident, int descend) {
  for (DrwObject* o = head; o; o = o->next) {
    if (std::strncmp(o->ident, ident, GR_NAME_LEN) == 0) return o;
    // A composite's members are searched where it stands, before its later siblings, so the first
    // match in depth-first order wins. Lists under first_child are not searched.
    if (descend && gobj_code(o) == OBJ_COMPOSITE) {
      if (DrwObject* f = gobj_find_by_id(gobj_first_child(o, nullptr), ident, descend)) return f;
    }
  }
  return nullptr;
}

static DrwObject* find_name_in(DrwObject* first, const char* name) {
  for (DrwObject* o = first; o; o = o->next)
    if (gr_name_eq(o->name, name)) return o;
  return nullptr;
}

DrwObject* gobj_find_child(DrwObject* object, const char* name) {
  if (!object) return nullptr;
  // The root stands at the head of the drawing's list and its objects follow it as siblings, so
  // the search begins at next, not at first_child.
  if (gobj_code(object) == OBJ_ROOT) return find_name_in(object->next, name);
  if (gobj_code(object) == OBJ_COMPOSITE) return find_name_in(gobj_first_child(object, nullptr), name);
  return nullptr;
}

DrwObject* gobj_find_sibling(DrwDrawing* drawing, DrwObject* object, const char* name) {
  if (!object) return nullptr;
  if (object->parent) {
    // Only composites hold named members, so an object below another kind of parent has no
    // siblings to find. The search covers the whole member list, the object itself included.
    if (gobj_code(object->parent) != OBJ_COMPOSITE) return nullptr;
    return find_name_in(gobj_first_child(object->parent, nullptr), name);
  }
  return drawing && drawing->first ? find_name_in(drawing->first->next, name) : nullptr;
}

DrwObject* gobj_first_child(DrwObject* object, int* count) {
  if (gobj_code(object) != OBJ_COMPOSITE) return nullptr;
  // The request starts zeroed, so a handler that leaves it alone yields null and a count of 0. It
  // is sent without a drawing, which the handler must accept. For other types count is not
  // written.
  ObjAttrRequest req{OBJ_ATTR_MEMBERS, 0, 0};
  gobj_send(nullptr, object, OBJ_MSG_GET_ATTR, reinterpret_cast<intptr_t>(&req));
  if (count) *count = req.status;
  return reinterpret_cast<DrwObject*>(req.value);
}

DrwObject* gobj_template_root(DrwObject* object) {
  if (!object) return nullptr;
  while (object->parent) object = object->parent;
  // The climb has reached the topmost ancestor; only its direct children are examined, not deeper
  // ones.
  DrwObject* c = object->first_child;
  for (int i = 0; c && i < object->child_count; ++i, c = c->next)
    if (gobj_code(c) == OBJ_TVO) return c;
  return nullptr;
}

// Visits members in pre-order: into a composite first, then to the next sibling, then up through
// the parents. Stopping at top keeps the walk from running on into top's own siblings.
DrwObject* gobj_next_member(DrwObject* top, DrwObject* cursor) {
  if (!cursor) return gobj_first_child(top, nullptr);
  if (DrwObject* m = gobj_first_child(cursor, nullptr)) return m;
  for (DrwObject* x = cursor; x && x != top; x = x->parent)
    if (x->next) return x->next;
  return nullptr;
}

// Walks the first_child tree below object and keeps its place in the cursor. With children A and B
// under a non-dynamic M, it gives A, then B, then null with the cursor on M. The caller must reset
// the cursor then, or the walk starts again at A.
DrwObject* gobj_next_child(DrwObject* top, DrwObject* object, DrwObject** cursor) {
  if (!*cursor) {
    if (object->first_child) return *cursor = object->first_child;
    *cursor = object;
    return nullptr;
  }
  DrwObject* x = *cursor;
  if (x->first_child) return *cursor = x->first_child;
  for (;;) {
    if (x->next) return *cursor = x->next;
    DrwObject* up = x->parent;
    // Climbing goes on only through dynamic types. Any other parent is the member that owns these
    // children, and leaving the cursor on it tells gobj_walk_next that they are done.
    if (!up || up == top || !obj_type_is_dynamic(gobj_code(up))) {
      *cursor = up ? up : x;
      return nullptr;
    }
    x = up;
  }
}

// Joins both walks: each member is followed by its children. For a composite top with one member M
// that has child A, the calls give M, A, null. Both cursors must start null and are null again at
// the end, so a further call starts over.
DrwObject* gobj_walk_next(DrwObject* top, DrwObject** member, DrwObject** child) {
  if (DrwObject* r = gobj_next_child(top, *member ? *member : top, child)) return r;
  if ((!*member && *child == top) || *child == *member) {
    *child = nullptr;
    *member = gobj_next_member(top, *member);
    return *member;
  }
  return nullptr;
}

void gobj_send_all(DrwDrawing* drawing, int16_t message, intptr_t arg) {
  for (DrwObject* o = drawing->first; o;) {
    // Read before the send, so a handler may unlink or free the object it is given, though not the
    // one after it.
    DrwObject* next = o->next;
    gobj_send(drawing, o, message, arg);
    o = next;
  }
}

// True for an empty list as well, since no child of another type is found.
bool gobj_children_passive(const DrwObject* first) {
  for (const DrwObject* o = first; o; o = o->next) {
    int c = gobj_code(o);
    if (c != OBJ_PLO && c != OBJ_TVO && c != OBJ_TVR && c != OBJ_SINPUT) return false;
  }
  return true;
}

int gobj_broadcast(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t arg) {
  if (!object || !object->first_child) return 0;
  // Drawing is skipped when there are only passive children; a single child of another type makes
  // the message go to all of them. The answer tells whether anything was sent, not what the
  // handlers answered.
  if ((message == OBJ_MSG_DRAW || message == OBJ_MSG_DRAW_CHILDREN) && gobj_children_passive(object->first_child))
    return 0;
  // The next link is read after the send, unlike in gobj_send_all, so handlers must leave c
  // linked.
  for (DrwObject* c = object->first_child; c; c = c->next) gobj_send(drawing, c, message, arg);
  return 1;
}

// The object after `o` in tree order: its next sibling, else the next
// sibling of the nearest ancestor that has one.
static DrwObject* tree_after(DrwObject* o) {
  for (DrwObject* x = o; x; x = x->parent)
    if (x->next) return x->next;
  return nullptr;
}

int gobj_broadcast_run(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t arg) {
  if (!gr_runtime_mode) return 0;
  int sent = gobj_broadcast(drawing, object, message, arg);
  if (message == OBJ_MSG_PREPARE && gr_display_context && drawing && drawing->first &&
      rect_intersects(&object->rect, &drawing->first->rect)) {
    // Looks at objects later in tree order, without going into their children, and one overlap is
    // enough. The flag is only set here, never cleared.
    for (DrwObject* x = tree_after(object); x; x = tree_after(x)) {
      if (rect_intersects(&object->rect, &x->rect)) {
        object->flags |= GOBJ_OVERLAPS_ROOT;
        break;
      }
    }
  }
  return sent;
}

// A child outside the four listed types rules the object out, whatever its own type. A composite
// also needs every member to pass the same test; one without members passes.
static bool rotatable(DrwObject* o) {
  for (DrwObject* c = o->first_child; c; c = c->next) {
    int cc = gobj_code(c);
    if (cc != OBJ_PAINT && cc != OBJ_PLO && cc != OBJ_TVO && cc != OBJ_SINPUT) return false;
  }
  switch (gobj_code(o)) {
    case OBJ_BOX:
    case OBJ_ELLIPSE:
    case OBJ_POLYGON:
    case OBJ_LINE:
    case OBJ_PARABOLA:
      return true;
    case OBJ_COMPOSITE:
      for (DrwObject* m = gobj_first_child(o, nullptr); m; m = m->next)
        if (!rotatable(m)) return false;
      return true;
    default:
      return false;
  }
}

int gobj_can_rotate(DrwObject* object, DrwObject* reporter) {
  // A null object is also reported to the display layer and answers 0.
  if (object && rotatable(object)) return 1;
  dsp_report_not_rotatable(reinterpret_cast<intptr_t>(reporter), reinterpret_cast<intptr_t>(object));
  return 0;
}

intptr_t gobj_forward_to_script(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t arg) {
  if (!gr_runtime_mode || !object) return 0;
  // Only the first OBJ_PLO child gets the message, and its answer is passed back. A 0 may
  // therefore mean no script, no run-time mode, or a script that answered 0.
  for (DrwObject* c = object->first_child; c; c = c->next)
    if (gobj_code(c) == OBJ_PLO) return gobj_send(drawing, c, message, arg);
  return 0;
}
