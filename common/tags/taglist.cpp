// Tag lists over the kernel: registration of callbacks per tag, bulk reads,
// change reads one at a time, polling in immediate and deferred mode, and
// waiting. See taglist.h for the ownership rules.
//
// Element order: a new or re-ordered element goes after every element whose
// order value is less than or equal to its own, both among its tag's
// elements and in the list's element order; last_of_order[v] is the last
// element of order value v (0..29) in the list's element order, or null.
#include "common/tags/taglist.h"

#include <stdlib.h>
#include <string.h>

namespace {

enum { ITER_TAG_ELEMS = 1, ITER_LIST_ELEMS = 2, ITER_NODES = 3 };

constexpr uint16_t kNotTaken = 0xFFFF;  // length preset of a mailbox slice
// take_mailbox's answer for a message not taken: the tag is passed over.
constexpr int kMbxPassed = 1;

// Gives the bytes a value of this logical type takes in the caller layout. The answer for any
// other type, including the -1 of a node whose type is still unknown, is -1, so callers test the
// sign before using it as a size.
int natural_size(int ltype) {
  switch (ltype) {
    case KX_LT_DIGITAL:
    case KX_LT_ANALOG:
      return 2;
    case KX_LT_FLOAT:
      return 8;
    case KX_LT_LONG:
      return 4;
    case KX_LT_MESSAGE:
      return KX_MSG_DESC_SIZE;
    case KX_LT_MAILBOX:
      return KX_MBX_DESC_SIZE;
    default:
      return -1;
  }
}

bool is_text(int ltype) { return ltype == KX_LT_MESSAGE || ltype == KX_LT_MAILBOX; }

// This orders by bytes, not by number: on a little-endian machine id 0x00000100 sorts before
// 0x00000001. That is enough for finding equal ids, and list order comes from the node links
// instead.
int compare_ids(const void* key, const void* item) {
  // Keys and items both begin with the 4 bytes of a tag id.
  return memcmp(key, item, sizeof(uint32_t));
}

// ---- busy state and deferred freeing ----

void free_elem(TagListElem* e) {
  free(e->argv);
  free(e);
}

void free_node(TagNode* n) {
  free(n->text);
  free(n);
}

// Busy periods nest, since a callback may itself read a tag and run further callbacks. The depth
// counts them; each enter_busy needs its leave_busy, or the flag and the dead lists stay for good.
void enter_busy(TagList* l) {
  ++l->busy_depth;
  l->flags |= TAGLIST_BUSY;
}

void leave_busy(TagList* l) {
  // Only the outermost leave goes on. With depth 2, an inner leave drops it to 1 and returns,
  // because the outer pass may still hold pointers to elements that were removed.
  if (--l->busy_depth > 0) return;
  l->flags &= static_cast<uint16_t>(~TAGLIST_BUSY);
  while (TagListElem* e = l->dead_elems) {
    l->dead_elems = e->next;
    free_elem(e);
  }
  while (TagNode* n = l->dead_nodes) {
    l->dead_nodes = n->next;
    free_node(n);
  }
}

// Iterators live on the caller's stack and form a chain from the innermost outwards. They must be
// popped in reverse order of pushing and before their function returns, as pop_iter simply drops
// the top.
void push_iter(TagList* l, TagListIter* it, int kind) {
  it->kind = kind;
  it->next = nullptr;
  it->up = l->iters;
  l->iters = it;
}

void pop_iter(TagList* l, TagListIter* it) { l->iters = it->up; }

// ---- element order ----

void unlink_elem_order(TagList* l, TagListElem* e) {
  // A pass that was about to visit this element goes on with its old successor in the chain that
  // pass follows. This must happen before the links are cleared below.
  for (TagListIter* it = l->iters; it; it = it->up) {
    if (it->next != e) continue;
    if (it->kind == ITER_TAG_ELEMS) it->next = e->tnext;
    if (it->kind == ITER_LIST_ELEMS) it->next = e->next;
  }
  // With orders 5, 5, 7, unlinking the second 5 makes the first one the last of its value;
  // unlinking that one too leaves slot 5 null. Equal values are adjacent, so looking at the
  // previous element is enough.
  if (e->order >= 0 && e->order < TAGLIST_ORDER_SLOTS && l->last_of_order[e->order] == e)
    l->last_of_order[e->order] = e->prev && e->prev->order == e->order ? e->prev : nullptr;
  (e->prev ? e->prev->next : l->first_elem) = e->next;
  (e->next ? e->next->prev : l->last_elem) = e->prev;
  TagNode* n = e->node;
  (e->tprev ? e->tprev->tnext : n->first) = e->tnext;
  if (e->tnext) e->tnext->tprev = e->tprev;
  e->prev = e->next = e->tprev = e->tnext = nullptr;
}

// The last element of the list's order whose order value is <= o, or null.
TagListElem* order_place(TagList* l, int32_t o) {
  // The slots avoid a walk for the common values. With orders -2, 3, 3, 40 and o = 5, slots 5 and
  // 4 are empty and slot 3 gives the second 3, so the new element lands before 40.
  if (o >= 0 && o < TAGLIST_ORDER_SLOTS) {
    for (int32_t v = o; v >= 0; --v)
      if (l->last_of_order[v]) return l->last_of_order[v];
  }
  // Reached for values outside 0..29, and for those inside when no slot from o down to 0 is
  // filled. Negative orders have no slot, so the answer may still be one of them: with -2 and 40
  // in the list and o = 1, the walk from the tail stops at -2.
  TagListElem* at = l->last_elem;
  while (at && at->order > o) at = at->prev;
  return at;
}

void link_elem_order(TagList* l, TagListElem* e) {
  TagListElem* after = order_place(l, e->order);
  e->prev = after;
  e->next = after ? after->next : l->first_elem;
  (e->prev ? e->prev->next : l->first_elem) = e;
  (e->next ? e->next->prev : l->last_elem) = e;
  // The element was placed after all its equals, so it is now the last of its value without
  // further checks.
  if (e->order >= 0 && e->order < TAGLIST_ORDER_SLOTS) l->last_of_order[e->order] = e;
  // Among the tag's elements likewise.
  TagNode* n = e->node;
  TagListElem* tafter = nullptr;
  // No slots exist per tag, so this walk is linear in the tag's own elements. It passes over equal
  // values, which keeps registration order among them.
  for (TagListElem* t = n->first; t && t->order <= e->order; t = t->tnext) tafter = t;
  e->tprev = tafter;
  e->tnext = tafter ? tafter->tnext : n->first;
  (e->tprev ? e->tprev->tnext : n->first) = e;
  if (e->tnext) e->tnext->tprev = e;
}

// ---- nodes ----

void unlink_node(TagList* l, TagNode* n) {
  for (TagListIter* it = l->iters; it; it = it->up)
    if (it->kind == ITER_NODES && it->next == n) it->next = n->next;
  // A removed cursor moves to the next node while prev_cursor becomes null. The two then differ,
  // so a continued search in next_change starts again at the first tag instead of trusting an old
  // index.
  if (l->cursor == n) l->cursor = n->next;
  if (l->prev_cursor == n) l->prev_cursor = nullptr;
  (n->prev ? n->prev->next : l->first) = n->next;
  (n->next ? n->next->prev : l->last) = n->prev;
  n->prev = n->next = nullptr;
  tree_remove(l->tree, n);
  --l->count;
  // Until the next rebuild the nodes array still holds this node's pointer, so whoever uses the
  // arrays must call rebuild first.
  l->flags |= TAGLIST_STALE;
}

// Unlinks and destroys an element; its node goes with its last element.
void destroy_elem(TagList* l, TagListElem* e) {
  TagNode* n = e->node;
  unlink_elem_order(l, e);
  // A null node marks the element as destroyed. While the list is busy its memory remains, and
  // taglist_remove_elem and taglist_elem_set_order then answer TL_EARG for it.
  e->node = nullptr;
  // The release function runs when the element is already out of both orders but its node and
  // argument array still exist, so it can use both.
  if (e->release) e->release(n, e->argc, e->argv);
  bool node_gone = n->first == nullptr;
  if (node_gone) unlink_node(l, n);
  // A running callback, or the pass that called it, may still use this memory. The cleared next
  // links are reused to chain the dead until leave_busy frees them.
  if (l->busy_depth > 0) {
    e->next = l->dead_elems;
    l->dead_elems = e;
    if (node_gone) {
      n->next = l->dead_nodes;
      l->dead_nodes = n;
    }
  } else {
    free_elem(e);
    if (node_gone) free_node(n);
  }
}

int rebuild(TagList* l) {
  if (!(l->flags & TAGLIST_STALE)) return TL_OK;
  // The arrays only grow, with 16 entries to spare: 20 tags in arrays of 16 give a new capacity of
  // 36. Further tags up to that number need no allocation.
  if (l->count > l->capacity) {
    int32_t cap = l->count + 16;
    uint32_t* ids = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * static_cast<size_t>(cap)));
    TagNode** nodes = static_cast<TagNode**>(malloc(sizeof(TagNode*) * static_cast<size_t>(cap)));
    // Both new arrays must exist before either old one is freed. On failure the list keeps its old
    // arrays and stays stale, so a later call tries again.
    if (!ids || !nodes) {
      free(ids);
      free(nodes);
      return TL_ENOMEM;
    }
    free(l->ids);
    free(l->nodes);
    l->ids = ids;
    l->nodes = nodes;
    l->capacity = cap;
  }
  int32_t i = 0;
  for (TagNode* n = l->first; n; n = n->next, ++i) {
    l->ids[i] = n->id;
    l->nodes[i] = n;
    // Adding and removing other tags shifts positions, so the cursor's index is found anew here;
    // next_change continues from that index.
    if (n == l->cursor) l->cursor_index = i;
  }
  l->fill = i;
  l->flags &= static_cast<uint16_t>(~TAGLIST_STALE);
  return TL_OK;
}

// Makes room for `len` text bytes plus a NUL in the node's text space.
int ensure_text(TagNode* n, size_t len) {
  // A node without text space gets one even for length 0, a single byte for the NUL. Existing
  // space is reused when large enough; when it is replaced, the old text is not carried over.
  if (n->text && len <= n->text_cap) return TL_OK;
  if (len > 0xFFFF) return TL_ENOMEM;
  char* t = static_cast<char*>(malloc(len + 1));
  if (!t) return TL_ENOMEM;
  free(n->text);
  n->text = t;
  n->text_cap = static_cast<uint16_t>(len);
  return TL_OK;
}

// Stores a value of logical type `ltype` into the node; texts are copied.
int store_value(TagNode* n, int ltype, const TagValueDesc* v) {
  if (natural_size(ltype) < 0) return TL_ETYPE;
  TagValueDesc nv;
  memset(&nv, 0, sizeof nv);
  if (is_text(ltype)) {
    const char* src = v->msg.text;
    uint16_t len = src ? v->msg.len : 0;
    int rc = ensure_text(n, len);
    if (rc != TL_OK) return rc;
    // The source may be the node's own text space, since take_mailbox reads the message straight
    // into it. The copy must therefore allow overlap.
    if (len) memmove(n->text, src, len);
    n->text[len] = '\0';
    if (ltype == KX_LT_MAILBOX) memcpy(nv.mbx.hdr, v->mbx.hdr, sizeof nv.mbx.hdr);
    // Mailbox values also go through the message member here, which relies on both descriptors
    // having text, capacity and length at the same places. The stored descriptor points at the
    // node's copy, never at the source buffer.
    nv.msg.text = n->text;
    nv.msg.cap = n->text_cap;
    nv.msg.len = len;
  } else {
    memcpy(nv.raw, v->raw, static_cast<size_t>(natural_size(ltype)));
  }
  // A node that turns from a text type to a plain one gives its text space back. The old
  // descriptor pointing there is overwritten just below.
  if (n->type != ltype && !is_text(ltype)) {
    free(n->text);
    n->text = nullptr;
    n->text_cap = 0;
  }
  n->type = static_cast<int16_t>(ltype);
  n->value = nv;
  return TL_OK;
}

// Marks are per element, not per tag, because a pass runs them one by one. An element added later
// starts unmarked, so it waits for the next change even if the current pass reaches it.
void mark_changed(TagNode* n) {
  for (TagListElem* e = n->first; e; e = e->tnext) e->changed = 1;
}

// Runs the callbacks of a node's changed elements in the tag's element order.
void notify_node(TagList* l, TagNode* n, const TagValueDesc* v) {
  enter_busy(l);
  TagListIter it;
  push_iter(l, &it, ITER_TAG_ELEMS);
  for (TagListElem* e = n->first; e; e = static_cast<TagListElem*>(it.next)) {
    // The successor is stored in the iterator before the callback runs, where unlink_elem_order
    // can move it on if the callback removes that element.
    it.next = e->tnext;
    if (!e->changed) continue;
    // The mark is cleared before the call. If the first callback calls taglist_read_node on its
    // own tag, the nested pass runs and clears all of the tag's elements, and this pass then skips
    // the rest instead of running them twice.
    e->changed = 0;
    if (e->callback) e->callback(n, v, e->argc, e->argv);
  }
  pop_iter(l, &it);
  // If this ends the outermost busy period and the callbacks removed the tag's last element, the
  // node is freed here. Callers must not use the node after this function returns.
  leave_busy(l);
}

// The deferred pass: every changed element in the list's element order gets
// its node's stored value.
void deferred_pass(TagList* l) {
  enter_busy(l);
  TagListIter it;
  push_iter(l, &it, ITER_LIST_ELEMS);
  for (TagListElem* e = l->first_elem; e; e = static_cast<TagListElem*>(it.next)) {
    it.next = e->next;
    if (!e->changed) continue;
    e->changed = 0;
    if (e->callback) e->callback(e->node, &e->node->value, e->argc, e->argv);
  }
  pop_iter(l, &it);
  leave_busy(l);
}

// Text types need a buffer and its capacity before the read. The descriptor is a union, so for
// other types the kernel's value simply replaces this preset.
void preset_desc(const TagList* l, TagValueDesc* v) {
  memset(v, 0, sizeof *v);
  v->msg.text = l->msg_buf;
  v->msg.cap = l->msg_size;
}

int kernel_failed(TagList* l, int task) {
  l->kx->error(task);  // fetched so that it stays the task's current error
  return TL_EKERNEL;
}

// Takes the first message of the mailbox at index `idx` into its node, under
// the database lock so that the length looked at is the one taken. TL_OK
// taken, kMbxPassed not taken (the task's change bit of the tag is
// cleared), or a failure code.
int take_mailbox(TagList* l, int task, int32_t idx) {
  TagNode* n = l->nodes[idx];
  if (l->kx->lock(task) != 0) return kernel_failed(l, task);
  int rc = kMbxPassed;
  uint32_t at = 0;
  TagValueDesc peek;
  preset_desc(l, &peek);
  // The change read of a mailbox gives the first message's length and
  // header and takes nothing. It looks at this tag alone, so that no other
  // tag's change is read and lost here.
  if (l->kx->change_read(task, &n->id, 1, &at, &peek) == 0 && at == 0) {
    uint16_t len = peek.mbx.len;
    TagValueDesc d;
    memset(&d, 0, sizeof d);
    // The space is sized from the peeked length rather than the list's message buffer, so a long
    // message is taken whole.
    if (ensure_text(n, len) != TL_OK) {
      rc = TL_ENOMEM;
    } else {
      d.mbx.text = n->text;
      d.mbx.cap = len;
      if (l->kx->read(task, &n->id, 1, &d) == 0) {
        rc = store_value(n, KX_LT_MAILBOX, &d);
      }
    }
  }
  // Done while the lock is still held, so that a message put by another task after the look cannot
  // have its change wiped.
  if (rc == kMbxPassed) l->kx->clear_chng(task, &n->id, 1);
  l->kx->unlock(task);
  return rc;
}

// Finds the next change. `take` takes a changed mailbox's message into its
// node (else the mailbox is only looked at).
int next_change(TagList* l, int task, int cont, TagNode** out, TagValueDesc* v, bool take) {
  int rc = rebuild(l);
  if (rc != TL_OK) return rc;
  if (l->fill == 0) return TL_ENOCHANGE;
  int32_t start = 0;
  // A continued search starts just after the last tag found: a change at index 2 makes this one
  // start at 3. Without a usable cursor it starts at 0.
  if (cont && l->cursor && l->cursor == l->prev_cursor) start = l->cursor_index + 1;
  for (;;) {
    l->prev_cursor = l->cursor;
    // The last tag found was the final one, or a passed mailbox was. There is nothing left to ask
    // the kernel about.
    if (start >= l->fill) return TL_ENOCHANGE;
    uint32_t idx = static_cast<uint32_t>(start);
    preset_desc(l, v);
    // The whole array is passed, with idx saying where to begin; on success idx comes back as the
    // position of the changed tag.
    if (l->kx->change_read(task, l->ids, l->fill, &idx, v) != 0) {
      return l->kx->error(task) == KX_ENOCHANGE ? TL_ENOCHANGE : TL_EKERNEL;
    }
    // An index outside the list (the null layer answers without setting it
    // once it has walked past the end) is no change.
    if (idx < static_cast<uint32_t>(start) || idx >= static_cast<uint32_t>(l->fill)) return TL_ENOCHANGE;
    TagNode* n = l->nodes[idx];
    if (n->type == KX_LT_MAILBOX && take) {
      rc = take_mailbox(l, task, static_cast<int32_t>(idx));
      // Failure codes are negative and kMbxPassed is positive, so the sign alone tells a real
      // failure from a mailbox to pass over.
      if (rc < 0) return rc;
      if (rc == kMbxPassed) {
        start = static_cast<int32_t>(idx) + 1;
        continue;
      }
      *v = n->value;
    } else if (n->type == KX_LT_MESSAGE) {
      // The buffer has one byte more than msg_size, so the NUL always fits: with size 80, a length
      // of 100 is cut to 80 and the NUL goes to index 80.
      uint16_t len = v->msg.len < l->msg_size ? v->msg.len : l->msg_size;
      if (v->msg.text == l->msg_buf) l->msg_buf[len] = '\0';
    }
    l->cursor = n;
    l->prev_cursor = n;
    l->cursor_index = static_cast<int32_t>(idx);
    *out = n;
    return TL_OK;
  }
}

void release_lock(TagList* l, int task) {
  // Does nothing when the list does not hold the lock, so exit paths can call it without knowing
  // whether a poll has already let the lock go.
  if (!(l->flags & TAGLIST_LOCKED)) return;
  l->kx->unlock(task);
  l->flags &= static_cast<uint16_t>(~TAGLIST_LOCKED);
}

// Does not look at the flag itself; callers test TAGLIST_LOCKED first so that one unlock matches
// one lock.
int take_lock(TagList* l, int task) {
  if (l->kx->lock(task) != 0) return kernel_failed(l, task);
  l->flags |= TAGLIST_LOCKED;
  return TL_OK;
}

// Reads one tag into a private descriptor and text space (so that nested
// reads never overwrite a text a callback still holds); the caller frees
// *text.
int read_single(TagList* l, TagNode* n, int task, TagValueDesc* v, char** text) {
  *text = static_cast<char*>(calloc(static_cast<size_t>(l->msg_size) + 1, 1));
  if (!*text) return TL_ENOMEM;
  memset(v, 0, sizeof *v);
  v->msg.text = *text;
  v->msg.cap = l->msg_size;
  // The text space is left to the caller on this failure too, so callers free it on every path.
  if (l->kx->read(task, &n->id, 1, v) != 0) return kernel_failed(l, task);
  if (is_text(n->type) && v->msg.text == *text) {
    if (v->msg.len > l->msg_size) v->msg.len = l->msg_size;
    (*text)[v->msg.len] = '\0';
  }
  return TL_OK;
}

}  // namespace

// ---- creation and settings ----

int taglist_create(TagList** out) {
  if (!out) return TL_EARG;
  *out = nullptr;
  // Zeroed memory is already a valid empty list: no nodes, elements, iterators or flags, and null
  // order slots.
  TagList* l = static_cast<TagList*>(calloc(1, sizeof(TagList)));
  if (!l) return TL_ENOMEM;
  l->kx = kxfuncs_bound();
  l->msg_size = TAGLIST_MSG_SIZE;
  l->msg_buf = static_cast<char*>(calloc(TAGLIST_MSG_SIZE + 1u, 1));
  l->tree = tree_create(compare_ids);
  if (!l->msg_buf || !l->tree) {
    free(l->msg_buf);
    tree_destroy(l->tree, nullptr);
    free(l);
    return TL_ENOMEM;
  }
  *out = l;
  return TL_OK;
}

TagList* taglist_new(int msg_size) {
  TagList* l = nullptr;
  if (taglist_create(&l) != TL_OK) return nullptr;
  // The default of 80 is a minimum: 20 or a negative size gives 80, 200 gives 200, and anything
  // above 65535 gives null.
  int size = msg_size > TAGLIST_MSG_SIZE ? msg_size : TAGLIST_MSG_SIZE;
  if (size > 0xFFFF || taglist_set_msg_size(l, static_cast<uint16_t>(size)) != TL_OK) {
    taglist_destroy(l);
    return nullptr;
  }
  return l;
}

int taglist_set_msg_size(TagList* l, uint16_t size) {
  if (!l) return TL_EARG;
  // A caller's descriptor may point into the message buffer that is about to be freed, so texts
  // obtained from taglist_next_change do not survive a resize.
  if (l->flags & TAGLIST_BUSY) return TL_EBUSY;
  if (size == l->msg_size) return TL_OK;
  char* b = static_cast<char*>(calloc(static_cast<size_t>(size) + 1, 1));
  if (!b) return TL_ENOMEM;
  free(l->msg_buf);
  l->msg_buf = b;
  l->msg_size = size;
  return TL_OK;
}

int taglist_msg_size(const TagList* l) {
  if (!l) return TL_EARG;
  return l->msg_size;
}

// Only taglist_read_all looks at this flag; change reads and single reads behave as before.
// Nothing here turns it off again.
int taglist_set_no_clear(TagList* l) {
  if (!l) return TL_EARG;
  l->flags |= TAGLIST_NO_CLEAR;
  return TL_OK;
}

int taglist_set_deferred(TagList* l, int deferred) {
  if (!l || (deferred != 0 && deferred != 1)) return TL_EARG;
  if (deferred)
    l->flags |= TAGLIST_DEFERRED;
  else
    l->flags &= static_cast<uint16_t>(~TAGLIST_DEFERRED);
  return TL_OK;
}

uintptr_t taglist_get_user(const TagList* l) { return l ? l->user : 0; }

int taglist_set_user(TagList* l, uintptr_t value) {
  if (!l) return TL_EARG;
  l->user = value;
  return TL_OK;
}

// Counts distinct tags, not elements: two callbacks on one tag count as one.
int taglist_count(const TagList* l) { return l ? l->count : 0; }

int taglist_destroy(TagList* l) {
  if (!l) return TL_EARG;
  if (l->flags & TAGLIST_BUSY) return TL_EBUSY;
  // The unlinking functions are bypassed since everything goes. Each element's release function
  // still runs, with its node alive until the last of the tag's elements is done.
  for (TagNode* n = l->first; n;) {
    TagNode* next = n->next;
    for (TagListElem* e = n->first; e;) {
      TagListElem* en = e->tnext;
      if (e->release) e->release(n, e->argc, e->argv);
      free_elem(e);
      e = en;
    }
    free_node(n);
    n = next;
  }
  tree_destroy(l->tree, nullptr);
  free(l->ids);
  free(l->nodes);
  free(l->msg_buf);
  free(l);
  return TL_OK;
}

// ---- registration ----

int taglist_add(TagList* l, const uint32_t* id, TagListCallback cb, TagListElem** out) {
  if (out) *out = nullptr;
  if (!l || !id || !cb) return TL_EARG;
  // The low 16 bits are the type number that taglist_read_all looks up; 0xFFFF there is refused
  // before the kernel is asked.
  if ((*id & 0xFFFFu) == 0xFFFFu) return TL_EBADTAG;
  TagNode* n = taglist_find_node(l, id);
  bool fresh = n == nullptr;
  int16_t type = -1;  // the null layer fills nothing
  // Only a tag new to the list is checked with the kernel. The type may remain -1, and a poll asks
  // for it again when the tag changes.
  if (fresh && l->kx->get_tag_info(id, 1, &type, nullptr) != 0) return TL_EBADTAG;
  // The same tag and callback may be added repeatedly; each call makes a separate element, with
  // order 0 and no arguments.
  TagListElem* e = static_cast<TagListElem*>(calloc(1, sizeof(TagListElem)));
  if (!e) return TL_ENOMEM;
  e->callback = cb;
  if (fresh) {
    n = static_cast<TagNode*>(calloc(1, sizeof(TagNode)));
    if (!n) {
      free(e);
      return TL_ENOMEM;
    }
    n->id = *id;
    n->type = type;
    n->list = l;
    // The tree comes first because it is the step that can fail; until then nothing in the list
    // refers to the node, so plain frees undo everything.
    int rc = tree_insert(l->tree, n, TREE_NO_DUPS | TREE_REBALANCE);
    if (rc != TREE_OK) {
      free(n);
      free(e);
      return rc == TREE_ENOMEM ? TL_ENOMEM : TL_EREFUSED;
    }
    n->prev = l->last;
    (l->last ? l->last->next : l->first) = n;
    l->last = n;
    ++l->count;
    l->flags |= TAGLIST_STALE;
  }
  e->node = n;
  link_elem_order(l, e);
  if (out) *out = e;
  return TL_OK;
}

int taglist_add_ex(TagList* l, const uint32_t* id, TagListCallback cb, int argc, const uintptr_t* argv,
                   int32_t order, TagListElem** out) {
  TagListElem* e = nullptr;
  if (out) *out = nullptr;
  // The element is linked at order 0 first and moved afterwards. If a later step fails it is
  // removed again, together with its node if the tag was new; no release function is set yet, so
  // none runs.
  int rc = taglist_add(l, id, cb, &e);
  if (rc != TL_OK) return rc;
  rc = taglist_elem_set_args(e, argc, argv);
  if (rc == TL_OK) rc = taglist_elem_set_order(e, order);
  if (rc != TL_OK) {
    taglist_remove_elem(l, e);
    return rc;
  }
  if (out) *out = e;
  return TL_OK;
}

int taglist_find(TagList* l, const uint32_t* id, TagNode** out) {
  if (!l || !id || !out) return TL_EARG;
  *out = taglist_find_node(l, id);
  return *out ? TL_OK : TL_ENOTFOUND;
}

TagNode* taglist_find_node(TagList* l, const uint32_t* id) {
  if (!l || !id) return nullptr;
  return static_cast<TagNode*>(tree_find(l->tree, id));
}

int taglist_remove_elem(TagList* l, TagListElem* e) {
  if (!l || !e || !e->node || e->node->list != l) return TL_EARG;
  destroy_elem(l, e);
  return TL_OK;
}

// Null and zero act as wildcards: no id means every tag, no callback any callback, no argument any
// argument. An id alone removes all elements of that tag. The answer is TL_OK even if nothing
// matched; only an id missing from the list gives TL_ENOTFOUND.
int taglist_remove(TagList* l, const uint32_t* id, TagListCallback cb, uintptr_t arg) {
  if (!l) return TL_EARG;
  TagNode* only = nullptr;
  if (id) {
    only = taglist_find_node(l, id);
    if (!only) return TL_ENOTFOUND;
  }
  // The user value is called as a function here, so a list that uses taglist_set_user for anything
  // else must not remove by argument.
  TagListMatch match = reinterpret_cast<TagListMatch>(l->user);
  TagListIter nodes;
  push_iter(l, &nodes, ITER_NODES);
  for (TagNode* n = only ? only : l->first; n; n = only ? nullptr : static_cast<TagNode*>(nodes.next)) {
    nodes.next = n->next;
    TagListIter elems;
    push_iter(l, &elems, ITER_TAG_ELEMS);
    for (TagListElem* e = n->first; e; e = static_cast<TagListElem*>(elems.next)) {
      elems.next = e->tnext;
      bool hit = true;
      if (cb || arg) {
        if (cb && e->callback != cb) hit = false;
        if (arg && hit) hit = match ? match(e->arg, arg) == 0 : e->arg == arg;
      }
      // Outside a busy period this may free the element and its node at once. The loops therefore
      // continue only from the iterators' saved pointers, which also covers a release function
      // that removes other elements.
      if (hit) destroy_elem(l, e);
    }
    pop_iter(l, &elems);
  }
  pop_iter(l, &nodes);
  return TL_OK;
}

// Answers the argument count; the array remains the element's own and is valid until its arguments
// are set again or it is destroyed.
int taglist_elem_args(const TagListElem* e, const uintptr_t** out) {
  if (!e) return TL_EARG;
  if (out) *out = e->argv;
  return e->argc;
}

int taglist_elem_set_args(TagListElem* e, int argc, const uintptr_t* argv) {
  if (!e || argc > 0xFFFF || (argc > 0 && !argv)) return TL_EARG;
  // The copy is made before the old array is freed, so the element's own array may be passed in,
  // and a failed allocation leaves the old arguments in place. A negative count clears them like
  // 0.
  uintptr_t* copy = nullptr;
  if (argc > 0) {
    copy = static_cast<uintptr_t*>(malloc(sizeof(uintptr_t) * static_cast<size_t>(argc)));
    if (!copy) return TL_ENOMEM;
    memcpy(copy, argv, sizeof(uintptr_t) * static_cast<size_t>(argc));
  }
  free(e->argv);
  e->argv = copy;
  e->argc = static_cast<uint16_t>(argc > 0 ? argc : 0);
  return TL_OK;
}

int32_t taglist_elem_order(const TagListElem* e) { return e ? e->order : 0; }

int taglist_elem_set_order(TagListElem* e, int32_t order) {
  if (!e || !e->node) return TL_EARG;
  TagList* l = e->node->list;
  // Unlinking must come before the new value is set, because it finds the element's slot by the
  // old one.
  unlink_elem_order(l, e);
  e->order = order;
  link_elem_order(l, e);
  return TL_OK;
}

uintptr_t taglist_elem_arg(const TagListElem* e) { return e ? e->arg : 0; }

int taglist_elem_set_arg(TagListElem* e, uintptr_t arg) {
  if (!e) return TL_EARG;
  e->arg = arg;
  return TL_OK;
}

TagListRelease taglist_elem_release(const TagListElem* e) { return e ? e->release : nullptr; }

int taglist_elem_set_release(TagListElem* e, TagListRelease fn) {
  if (!e || !fn) return TL_EARG;
  e->release = fn;
  return TL_OK;
}

// The copy is shallow: a text still points into the node's text space and lasts until the next
// value is stored or the node goes.
int taglist_node_value(const TagNode* n, TagValueDesc* out) {
  if (!n || !out) return TL_EARG;
  if (natural_size(n->type) < 0) {
    memset(out, 0, sizeof *out);
    return TL_ETYPE;
  }
  *out = n->value;
  return TL_OK;
}

// ---- reading and change handling ----

int taglist_apply(TagList* l, int task, int op) {
  if (!l) return TL_EARG;
  int (*fn)(int, const uint32_t*, int) = nullptr;
  switch (op) {
    case TAGLIST_SET_CHANGED:
      fn = l->kx->set_chng;
      break;
    case TAGLIST_CLEAR_CHANGED:
      fn = l->kx->clear_chng;
      break;
    case TAGLIST_SET_WAIT:
      fn = l->kx->set_wait;
      break;
    case TAGLIST_CLEAR_WAIT:
      fn = l->kx->clear_wait;
      break;
    default:
      return TL_EARG;
  }
  int rc = rebuild(l);
  if (rc != TL_OK) return rc;
  // An empty list has nothing to set, which counts as success here, while next_change answers
  // TL_ENOCHANGE for it.
  if (l->fill == 0) return TL_OK;
  return fn(task, l->ids, l->fill) == 0 ? TL_OK : kernel_failed(l, task);
}

int taglist_set_changed(TagList* l, int task) { return taglist_apply(l, task, TAGLIST_SET_CHANGED); }

int taglist_read_all(TagList* l, int task) {
  if (!l) return TL_EARG;
  if (l->flags & TAGLIST_BUSY) return TL_EBUSY;  // would replace texts a callback holds
  int rc = rebuild(l);
  if (rc != TL_OK) return rc;
  int32_t count = l->fill;
  if (count == 0) return TL_OK;
  struct Entry {
    size_t off;
    int stride;  // 0: the type describes no values
    int ltype;
  };
  Entry* ent = static_cast<Entry*>(calloc(static_cast<size_t>(count), sizeof(Entry)));
  if (!ent) return TL_ENOMEM;
  size_t values = 0, texts = 0;
  bool mailboxes = false;
  for (int32_t i = 0; i < count; ++i) {
    ktype t;
    memset(&t, 0, sizeof t);  // the null layer fills nothing
    if (l->kx->get_type(static_cast<int>(l->ids[i] & 0xFFFFu), &t) != 0) {
      free(ent);
      return TL_ETYPE;
    }
    // A type left unfilled has size 0 and takes no room in the buffer. Its tag is still marked
    // changed below, so callbacks run without a stored value.
    int stride = t.usize ? l->kx->caller_stride(&t) : 0;
    if (stride < 0) {
      free(ent);
      return TL_ETYPE;
    }
    // Values are packed in list order: strides 2, 8 and 4 give offsets 0, 2 and 10. Offsets may be
    // unaligned, which is why values are moved with memcpy. All texts follow the values, each with
    // msg_size + 1 bytes.
    ent[i] = {values, stride, t.ltype};
    values += static_cast<size_t>(stride);
    if (stride > 0 && is_text(t.ltype)) {
      texts += static_cast<size_t>(l->msg_size) + 1;
      if (t.ltype == KX_LT_MAILBOX) mailboxes = true;
    }
  }
  // The extra byte keeps the size above zero when no type describes any values.
  char* buf = static_cast<char*>(calloc(values + texts + 1, 1));
  if (!buf) {
    free(ent);
    return TL_ENOMEM;
  }
  char* text = buf + values;
  for (int32_t i = 0; i < count; ++i) {
    // Text descriptors must carry their buffer and capacity before the read; plain values need no
    // preset.
    if (ent[i].stride < natural_size(ent[i].ltype) || !is_text(ent[i].ltype)) continue;
    TagValueDesc d;
    memset(&d, 0, sizeof d);
    d.msg.text = text;
    if (ent[i].ltype == KX_LT_MAILBOX) {
      // A length no take can give tells an untaken mailbox apart.
      d.mbx.cap = l->msg_size < kNotTaken ? l->msg_size : kNotTaken - 1;
      d.mbx.len = kNotTaken;
    } else {
      d.msg.cap = l->msg_size;
    }
    memcpy(buf + ent[i].off, d.raw, static_cast<size_t>(natural_size(ent[i].ltype)));
    text += l->msg_size + 1;
  }
  rc = (l->flags & TAGLIST_NO_CLEAR) ? l->kx->read_no_clear(task, l->ids, count, buf)
                                     : l->kx->read(task, l->ids, count, buf);
  if (rc != 0) {
    int e = l->kx->error(task);
    // Mailbox failures never replace another tag's error, so these numbers
    // say that every other tag was read.
    if (!mailboxes || (e != KX_EMBXEMPTY && e != KX_EMBXOWNER)) {
      free(buf);
      free(ent);
      return TL_EKERNEL;
    }
  }
  rc = TL_OK;
  // Nodes are updated one after another, so a failure here leaves the earlier ones with new values
  // and marks.
  for (int32_t i = 0; i < count && rc == TL_OK; ++i) {
    TagNode* n = l->nodes[i];
    int need = natural_size(ent[i].ltype);
    if (need < 0) {
      rc = TL_ETYPE;
      break;
    }
    if (ent[i].stride > 0) {
      TagValueDesc v;
      memset(&v, 0, sizeof v);
      // A stride shorter than the natural size copies only what is there; the rest of the value
      // stays zero.
      memcpy(v.raw, buf + ent[i].off, static_cast<size_t>(ent[i].stride < need ? ent[i].stride : need));
      // Skipping also passes over mark_changed, so a mailbox that gave no message does not run its
      // callbacks.
      if (ent[i].ltype == KX_LT_MAILBOX && v.mbx.len == kNotTaken) continue;
      // A message longer than its space is stored with the length that fitted, which keeps
      // store_value inside this tag's text space.
      if (is_text(ent[i].ltype) && v.msg.text && v.msg.len > v.msg.cap) v.msg.len = v.msg.cap;
      rc = store_value(n, ent[i].ltype, &v);
      if (rc != TL_OK) break;
    }
    mark_changed(n);
  }
  free(buf);
  free(ent);
  return rc;
}

// Every tag read counts as changed, whether or not its value differs. Immediate mode goes tag by
// tag in list order; deferred mode goes by element order across all tags.
int taglist_read_notify(TagList* l, int task) {
  if (!l) return TL_EARG;
  if (l->flags & TAGLIST_BUSY) return TL_EBUSY;
  int rc = taglist_read_all(l, task);
  if (rc != TL_OK) return rc;
  if (l->flags & TAGLIST_DEFERRED) {
    deferred_pass(l);
    return TL_OK;
  }
  // This outer busy level holds back the freeing of removed elements and nodes until the whole
  // pass is over, not just one tag's callbacks.
  enter_busy(l);
  TagListIter it;
  push_iter(l, &it, ITER_NODES);
  for (TagNode* n = l->first; n; n = static_cast<TagNode*>(it.next)) {
    it.next = n->next;
    notify_node(l, n, &n->value);
  }
  pop_iter(l, &it);
  leave_busy(l);
  return TL_OK;
}

// Runs only this element's callback and leaves the node's stored value and the change marks alone.
// It does not refuse a busy list, so callbacks may use it.
int taglist_read_one(TagList* l, TagListElem* e, int task) {
  if (!l || !e || !e->node || e->node->list != l) return TL_EARG;
  TagValueDesc v;
  char* text = nullptr;
  int rc = read_single(l, e->node, task, &v, &text);
  if (rc == TL_OK && e->callback) {
    enter_busy(l);
    e->callback(e->node, &v, e->argc, e->argv);
    leave_busy(l);
  }
  free(text);
  return rc;
}

// Runs all of the tag's callbacks with the value just read, but does not store it:
// taglist_node_value still gives the earlier one.
int taglist_read_node(TagList* l, TagNode* n, int task) {
  if (!l || !n || n->list != l) return TL_EARG;
  TagValueDesc v;
  char* text = nullptr;
  int rc = read_single(l, n, task, &v, &text);
  if (rc == TL_OK) {
    mark_changed(n);
    notify_node(l, n, &v);
  }
  free(text);
  return rc;
}

// A message text in the answer lies in the list's message buffer and is overwritten by the next
// change read; a mailbox text lies in the node. No callback runs and no mark is set.
int taglist_next_change(TagList* l, int task, int cont, TagNode** out, TagValueDesc* value) {
  if (!l || !out || !value) return TL_EARG;
  if (l->flags & TAGLIST_BUSY) return TL_EBUSY;
  return next_change(l, task, cont, out, value, true);
}

int taglist_poll_changes(TagList* l, int task) {
  if (!l) return TL_EARG;
  if (l->flags & TAGLIST_BUSY) return TL_EBUSY;
  int rc = rebuild(l);
  if (rc != TL_OK) return rc;
  bool deferred = (l->flags & TAGLIST_DEFERRED) != 0, took = false, found = false;
  // Holding the lock for the whole drain gives the deferred callbacks values from one moment.
  // taglist_wait_poll may already hold it.
  if (deferred && !(l->flags & TAGLIST_LOCKED)) {
    if ((rc = take_lock(l, task)) != TL_OK) return rc;
    took = true;
  }
  TagValueDesc v;
  TagNode* n = nullptr;
  // The first search begins at the first tag and later ones go on behind the last change, so one
  // poll visits each tag at most once unless the cursor's tag is removed meanwhile.
  for (int cont = 0;; cont = 1) {
    rc = next_change(l, task, cont, &n, &v, true);
    if (rc != TL_OK) break;
    found = true;
    if (n->type < 0) {
      int16_t type = -1;
      if (l->kx->get_tag_info(&n->id, 1, &type, nullptr) != 0) {
        rc = TL_EREFUSED;
        break;
      }
      n->type = type;
    }
    // A mailbox value was stored as it was taken; a type that stays unknown
    // (the null layer) has no value to store.
    if (n->type != KX_LT_MAILBOX && natural_size(n->type) > 0 && (rc = store_value(n, n->type, &v)) != TL_OK) break;
    mark_changed(n);
    if (!deferred) {
      // Only matters when taglist_wait_poll came in with the lock: it goes at the first change,
      // before any callback, and the rest of the poll runs without it.
      release_lock(l, task);
      notify_node(l, n, &n->value);
    }
  }
  if (rc != TL_ENOCHANGE) {
    // In deferred mode, elements already marked keep their marks and stored values after a failure
    // and run in a later pass.
    if (took || found) release_lock(l, task);
    return rc;
  }
  // When nothing was found and the caller brought the lock, it stays held. taglist_wait_poll
  // depends on this to go from the poll to the wait without a gap in which a change could be
  // missed.
  if (took || found) release_lock(l, task);
  if (!found) return TL_ENOCHANGE;
  // Comes after the lock is released, so deferred callbacks do not hold up other tasks either.
  if (deferred) deferred_pass(l);
  return TL_OK;
}

int taglist_wait_changes(TagList* l, int task) {
  if (!l) return TL_EARG;
  if (l->flags & TAGLIST_BUSY) return TL_EBUSY;
  bool took = false;
  int rc;
  if (!(l->flags & TAGLIST_LOCKED)) {
    if ((rc = take_lock(l, task)) != TL_OK) return rc;
    took = true;
  }
  rc = taglist_apply(l, task, TAGLIST_SET_WAIT);
  if (rc == TL_OK) {
    // Waits holding the lock and holds it again on return.
    if (l->kx->wait(task, 1) != 0) rc = kernel_failed(l, task);
    // The wait bits are cleared even when the wait failed, and the wait's own failure takes
    // precedence in the answer.
    int cleared = taglist_apply(l, task, TAGLIST_CLEAR_WAIT);
    if (rc == TL_OK && cleared != TL_OK) rc = TL_EKERNEL;
  }
  if (took) release_lock(l, task);
  return rc;
}

int taglist_wait_poll(TagList* l, int task) {
  if (!l) return TL_EARG;
  if (l->flags & TAGLIST_BUSY) return TL_EBUSY;
  int rc = rebuild(l);
  if (rc != TL_OK) return rc;
  if (!(l->flags & TAGLIST_LOCKED) && (rc = take_lock(l, task)) != TL_OK) return rc;
  // If this finds changes it has already released the lock, and the release at the end does
  // nothing. If it finds none, the lock is still held for the wait.
  rc = taglist_poll_changes(l, task);
  if (rc == TL_ENOCHANGE) {
    int w = taglist_wait_changes(l, task);
    release_lock(l, task);
    // The wait may end because the task was woken rather than by a change, so this second poll can
    // itself answer TL_ENOCHANGE.
    return w == TL_OK ? taglist_poll_changes(l, task) : w;
  }
  release_lock(l, task);
  return rc;
}

// Waits for a change without consuming it: no callbacks run, no value is stored, and a mailbox
// keeps its message.
int taglist_wait_any(TagList* l, int task) {
  if (!l) return TL_EARG;
  TagNode* cursor = l->cursor;
  TagNode* prev = l->prev_cursor;
  int32_t index = l->cursor_index;
  bool busy = (l->flags & TAGLIST_BUSY) != 0;
  TagNode* n = nullptr;
  TagValueDesc v;
  int rc = next_change(l, task, 0, &n, &v, false);
  if (rc == TL_OK) {
    // The change read used up the task's change bit, so it is set again for the poll that will
    // handle the tag.
    if (l->kx->set_chng(task, &n->id, 1) != 0) rc = kernel_failed(l, task);
  } else if (rc == TL_ENOCHANGE) {
    // The busy check of the wait is for the list's own callers; a callback
    // that waits here holds the list busy on purpose.
    bool locked = false;
    if (!(l->flags & TAGLIST_LOCKED)) {
      if ((rc = take_lock(l, task)) != TL_OK) return rc;
      locked = true;
    }
    rc = taglist_apply(l, task, TAGLIST_SET_WAIT);
    if (rc == TL_OK) {
      if (l->kx->wait(task, 1) != 0) rc = kernel_failed(l, task);
      if (taglist_apply(l, task, TAGLIST_CLEAR_WAIT) != TL_OK && rc == TL_OK) rc = TL_EKERNEL;
    }
    if (locked) release_lock(l, task);
  }
  // A callback may call this in the middle of a poll. If the poll stood at index 2 and the search
  // here found index 0, the poll would otherwise continue from 1 instead of 3.
  if (busy) {
    l->cursor = cursor;
    l->prev_cursor = prev;
    l->cursor_index = index;
  }
  return rc;
}
