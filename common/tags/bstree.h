// BsTree: a small unbalanced binary search tree of caller items, ordered by a
// caller compare function and rebuilt into balanced shape when its size
// reaches 255, 4095, 16383, 32767 or 65535 items (when asked to).
//
// The tree owns its nodes, never the items. Items that compare equal go to
// the greater-or-equal branch unless the insertion drops duplicates.
//
// Invariants: root is null exactly when count is 0; every node's parent link
// names the node whose lt or ge branch holds it (null for the root); for a
// node n, compare(x, n->item) >= 0 for every item x below n->ge and < 0 for
// every item below n->lt, except that a removal that moves the greatest item
// of a less branch up may leave items equal to it in that branch (a search
// meets the moved item first, so it still finds every key).
//
// Result codes (enum BsTreeResult) of tree_insert and tree_rebalance:
// TREE_OK (0) success, TREE_ENULL (-1) a null tree, TREE_ENOMEM (-2) no
// memory for a node or the rebuild's node array. The other calls answer an
// item or nothing.
//
// Not thread-safe: a tree has no lock; one thread at a time uses it.
#pragma once

#include <stdint.h>

// (key or item, stored item) -> negative, 0 or positive.
typedef int (*BsCompare)(const void* key, const void* item);
typedef void (*BsVisit)(void* item, void* arg);
typedef void (*BsFree)(void* item);

struct BsNode {
  void* item;
  BsNode* parent;
  BsNode* ge;  // greater-or-equal branch
  BsNode* lt;  // less branch
};

struct BsTree {
  BsCompare compare;
  BsNode* root;
  int32_t count;
};

enum BsTreeResult {
  TREE_OK = 0,
  TREE_ENULL = -1,   // null tree
  TREE_ENOMEM = -2,  // no memory
};

enum {
  TREE_NO_DUPS = 1,    // an item equal to a stored one is not inserted
  TREE_REBALANCE = 2,  // rebuild at the counts above after the insertion
};

BsTree* tree_create(BsCompare compare);  // null when out of memory
// TREE_OK (also when a duplicate is dropped), TREE_ENULL, or TREE_ENOMEM
// when no node could be allocated.
int tree_insert(BsTree* t, void* item, int flags);
// The stored item for which compare(key, item) is 0 (the first met from the
// root), or null.
void* tree_find(const BsTree* t, const void* key);
// Removes the first matching node; the removed item, or null when absent.
void* tree_remove(BsTree* t, const void* key);
// Calls fn(item, arg) for every item in ascending order, without recursion.
void tree_walk(const BsTree* t, BsVisit fn, void* arg);
// Frees every node (children before parents), calling free_fn with each
// item when given, then the tree.
void tree_destroy(BsTree* t, BsFree free_fn);
// Rebuilds into balanced shape: TREE_OK, TREE_ENULL, or TREE_ENOMEM when
// the node array cannot be allocated (the tree is left as it was).
int tree_rebalance(BsTree* t);
