// PtrList: a small singly linked list of pointers with a cursor.
//
// The list owns its nodes; the items belong to the caller unless
// list_destroy is given a free function. The cursor is the node that
// list_next returns next (null when none).
//
// Invariants: count equals the number of nodes; head is null exactly when
// count is 0; tail is the last node; the cursor is null or one of the nodes.
#pragma once

#include <stdint.h>

struct PtrNode {
  void* item;
  PtrNode* next;
};

struct PtrList {
  int32_t count;
  PtrNode* head;
  PtrNode* tail;
  PtrNode* cursor;
};

typedef int (*PtrListCompare)(const void* item, const void* key);  // 0: match
typedef void (*PtrListFree)(void* item);

PtrList* list_create();  // empty list, null when out of memory
// 0, -1 null list, -2 no memory. push_front leaves the cursor alone;
// push_back sets the cursor to the new node when the list has none.
int list_push_front(PtrList* l, void* item);
int list_push_back(PtrList* l, void* item);
// First item, removed (null when empty); a cursor on it moves on.
void* list_pop_front(PtrList* l);
void* list_dequeue(PtrList* l);
void* list_first(PtrList* l);          // first item; cursor to the second
void* list_next(PtrList* l);           // item at the cursor; cursor moves on
void* list_nth(PtrList* l, int n);     // n counted from 1 (n <= 1: first)
void* list_remove_nth(PtrList* l, int n);  // null for n < 1 or too short
void* list_find(PtrList* l, const void* key, PtrListCompare cmp);
void* list_remove_match(PtrList* l, const void* key, PtrListCompare cmp);
int list_count(const PtrList* l);      // -1 for null
int list_is_empty(const PtrList* l);   // 1 empty, 0 not, -1 null
void list_destroy(PtrList* l, PtrListFree free_fn);
