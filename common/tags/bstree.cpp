// Binary search tree: insertion, search, removal, in-order walk by parent
// links, and the rebuild into balanced shape (middle item first, then the
// quarter points, and so on).
#include "common/tags/bstree.h"

#include <stdlib.h>

namespace {

constexpr size_t kMaxRebuildBytes = 268435456;  // node array of a rebuild

BsNode* leftmost(BsNode* n) {
  while (n && n->lt) n = n->lt;
  return n;
}

// In-order successor by parent links.
BsNode* successor(BsNode* n) {
  if (n->ge) return leftmost(n->ge);
  BsNode* p = n->parent;
  while (p && p->ge == n) {
    n = p;
    p = p->parent;
  }
  return p;
}

// Attaches a node with cleared links where the search walk for its item ends.
void attach(BsTree* t, BsNode* n) {
  n->parent = n->lt = n->ge = nullptr;
  if (!t->root) {
    t->root = n;
    t->count = 1;
    return;
  }
  BsNode* at = t->root;
  for (;;) {
    BsNode** next = t->compare(n->item, at->item) < 0 ? &at->lt : &at->ge;
    if (!*next) {
      *next = n;
      n->parent = at;
      break;
    }
    at = *next;
  }
  t->count++;
}

BsNode* find_node(const BsTree* t, const void* key) {
  BsNode* n = t->root;
  while (n) {
    int c = t->compare(key, n->item);
    if (c == 0) return n;
    n = c < 0 ? n->lt : n->ge;
  }
  return nullptr;
}

// Puts `child` (may be null) where `n` hangs from its parent.
void replace_in_parent(BsTree* t, BsNode* n, BsNode* child) {
  if (child) child->parent = n->parent;
  if (!n->parent)
    t->root = child;
  else if (n->parent->lt == n)
    n->parent->lt = child;
  else
    n->parent->ge = child;
}

}  // namespace

BsTree* tree_create(BsCompare compare) {
  BsTree* t = static_cast<BsTree*>(calloc(1, sizeof(BsTree)));
  if (t) t->compare = compare;
  return t;
}

int tree_insert(BsTree* t, void* item, int flags) {
  if (!t) return TREE_ENULL;
  if ((flags & TREE_NO_DUPS) && find_node(t, item)) return TREE_OK;
  BsNode* n = static_cast<BsNode*>(malloc(sizeof(BsNode)));
  if (!n) return TREE_ENOMEM;
  n->item = item;
  attach(t, n);
  if (flags & TREE_REBALANCE) {
    switch (t->count) {
      case 255:
      case 4095:
      case 16383:
      case 32767:
      case 65535:
        // A rebuild that cannot get its array leaves a valid, only less
        // balanced tree; the insertion itself succeeded.
        tree_rebalance(t);
        break;
      default:
        break;
    }
  }
  return TREE_OK;
}

void* tree_find(const BsTree* t, const void* key) {
  if (!t) return nullptr;
  BsNode* n = find_node(t, key);
  return n ? n->item : nullptr;
}

void* tree_remove(BsTree* t, const void* key) {
  if (!t) return nullptr;
  BsNode* n = find_node(t, key);
  if (!n) return nullptr;
  void* item = n->item;
  if (n->lt && n->ge) {
    // Take the greatest item of the less branch and free its node instead.
    BsNode* g = n->lt;
    while (g->ge) g = g->ge;
    n->item = g->item;
    replace_in_parent(t, g, g->lt);
    n = g;
  } else {
    replace_in_parent(t, n, n->lt ? n->lt : n->ge);
  }
  free(n);
  t->count--;
  return item;
}

void tree_walk(const BsTree* t, BsVisit fn, void* arg) {
  if (!t || !fn) return;
  for (BsNode* n = leftmost(t->root); n; n = successor(n)) fn(n->item, arg);
}

void tree_destroy(BsTree* t, BsFree free_fn) {
  if (!t) return;
  BsNode* n = t->root;
  while (n) {
    if (n->lt) {
      n = n->lt;
    } else if (n->ge) {
      n = n->ge;
    } else {
      BsNode* p = n->parent;
      if (p) {
        if (p->lt == n)
          p->lt = nullptr;
        else
          p->ge = nullptr;
      }
      if (free_fn) free_fn(n->item);
      free(n);
      n = p;
    }
  }
  free(t);
}

int tree_rebalance(BsTree* t) {
  if (!t) return TREE_ENULL;
  size_t count = static_cast<size_t>(t->count);
  if (count == 0) return TREE_OK;
  if (count > kMaxRebuildBytes / sizeof(BsNode*)) return TREE_ENOMEM;
  BsNode** all = static_cast<BsNode**>(malloc(count * sizeof(BsNode*)));
  if (!all) return TREE_ENOMEM;
  size_t k = 0;
  for (BsNode* n = leftmost(t->root); n && k < count; n = successor(n)) all[k++] = n;
  count = k;
  t->root = nullptr;
  t->count = 0;
  size_t m = 1;
  while (m < count) m = m * 2 + 1;
  // Positions count from 1: step 2^j visits the odd multiples of step / 2,
  // so every position from 1 to m is met exactly once.
  for (size_t step = m + 1, start = step / 2; step > 1; step /= 2, start /= 2) {
    for (size_t pos = start; pos <= count; pos += step) attach(t, all[pos - 1]);
  }
  free(all);
  return TREE_OK;
}
