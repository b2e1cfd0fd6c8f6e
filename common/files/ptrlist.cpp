// PtrList operations (see ptrlist.h).
#include "common/files/ptrlist.h"

#include <stdlib.h>

// Keeps a singly linked list of caller pointers and walks it through one shared cursor. A
// zero-filled header already is an empty list, so creation needs no further setup. list_first,
// list_nth and list_find leave the cursor behind the item they return, and list_next carries on
// from there. Removals by position or by match go through unlink_node, which repairs head, tail,
// cursor and count together.
PtrList* list_create() {
  return static_cast<PtrList*>(calloc(1, sizeof(PtrList)));
}

int list_push_front(PtrList* l, void* item) {
  if (!l) return -1;
  PtrNode* n = static_cast<PtrNode*>(malloc(sizeof(PtrNode)));
  if (!n) return -2;
  n->item = item;
  n->next = l->head;
  l->head = n;
  if (!l->tail) l->tail = n;
  l->count++;
  return 0;
}

int list_push_back(PtrList* l, void* item) {
  if (!l) return -1;
  PtrNode* n = static_cast<PtrNode*>(malloc(sizeof(PtrNode)));
  if (!n) return -2;
  n->item = item;
  n->next = nullptr;
  if (l->tail)
    l->tail->next = n;
  else
    l->head = n;
  l->tail = n;
  // A scan that has run off the end picks up the appended item on the following list_next.
  if (!l->cursor) l->cursor = n;
  l->count++;
  return 0;
}

// Unlinks `n` whose predecessor is `prev` (null for the head), moving a
// cursor on it to the next node; returns its item.
static void* unlink_node(PtrList* l, PtrNode* prev, PtrNode* n) {
  if (prev)
    prev->next = n->next;
  else
    l->head = n->next;
  // When the only node goes, prev is null, so head and tail both become null.
  if (l->tail == n) l->tail = prev;
  if (l->cursor == n) l->cursor = n->next;
  l->count--;
  void* item = n->item;
  free(n);
  return item;
}

void* list_pop_front(PtrList* l) {
  if (!l || !l->head) return nullptr;
  return unlink_node(l, nullptr, l->head);
}

void* list_dequeue(PtrList* l) { return list_pop_front(l); }

void* list_first(PtrList* l) {
  if (!l || !l->head) return nullptr;
  l->cursor = l->head->next;
  return l->head->item;
}

void* list_next(PtrList* l) {
  if (!l || !l->cursor) return nullptr;
  PtrNode* n = l->cursor;
  l->cursor = n->next;
  return n->item;
}

void* list_nth(PtrList* l, int n) {
  if (!l) return nullptr;
  if (n < 1) n = 1;
  PtrNode* node = l->head;
  // For n = 3 this takes two steps; a shorter list ends in null and keeps its cursor.
  for (int i = 1; node && i < n; i++) node = node->next;
  if (!node) return nullptr;
  l->cursor = node->next;
  return node->item;
}

void* list_remove_nth(PtrList* l, int n) {
  if (!l || n < 1) return nullptr;
  PtrNode* prev = nullptr;
  PtrNode* node = l->head;
  for (int i = 1; node && i < n; i++) {
    prev = node;
    node = node->next;
  }
  if (!node) return nullptr;
  return unlink_node(l, prev, node);
}

void* list_find(PtrList* l, const void* key, PtrListCompare cmp) {
  if (!l || !cmp) return nullptr;
  for (PtrNode* n = l->head; n; n = n->next) {
    if (cmp(n->item, key) == 0) {
      // A later list_next goes on behind the match; a failed search leaves the cursor where it
      // was.
      l->cursor = n->next;
      return n->item;
    }
  }
  return nullptr;
}

void* list_remove_match(PtrList* l, const void* key, PtrListCompare cmp) {
  if (!l || !cmp) return nullptr;
  PtrNode* prev = nullptr;
  for (PtrNode* n = l->head; n; prev = n, n = n->next)
    if (cmp(n->item, key) == 0) return unlink_node(l, prev, n);
  return nullptr;
}

int list_count(const PtrList* l) { return l ? l->count : -1; }

int list_is_empty(const PtrList* l) {
  if (!l) return -1;
  return l->count == 0 ? 1 : 0;
}

void list_destroy(PtrList* l, PtrListFree free_fn) {
  if (!l) return;
  PtrNode* n = l->head;
  while (n) {
    // The link is read first because the node is freed before the loop moves on.
    PtrNode* next = n->next;
    if (free_fn && n->item) free_fn(n->item);
    free(n);
    n = next;
  }
  free(l);
}
