// Binary search tree: order, duplicates, removal in every node shape, the
// rebuild at the fixed counts, and a seeded random run against std::multiset.
#include "common/tags/bstree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

// Drives the tree with items the tests own and verifies its structure and contents separately.
// check recurses through the nodes to verify parent links and count them, while keys collects the
// walk order for comparison with a sorted or expected list. The tree holds pointers to the items,
// so each vector or local item must stay in place until tree_destroy; passing null there leaves
// the items to the test.
static_assert(TREE_OK == 0 && TREE_ENULL == -1 && TREE_ENOMEM == -2, "tree result codes");

struct Item {
  int key;
  int serial;
};

// The serial is ignored, so items with the same key compare equal and can be told apart only by
// address. Comparing instead of subtracting avoids integer overflow.
int cmp(const void* key, const void* item) {
  int a = static_cast<const Item*>(key)->key, b = static_cast<const Item*>(item)->key;
  return a < b ? -1 : a > b ? 1 : 0;
}

// Counts nodes rather than links: an empty tree has depth 0 and a single node depth 1.
int depth(const BsNode* n) { return n ? 1 + std::max(depth(n->lt), depth(n->ge)) : 0; }

// Checks parent links and the ordering rule below every node; returns the
// number of nodes.
int check(const BsTree* t, const BsNode* n, const BsNode* parent) {
  if (!n) return 0;
  EXPECT_EQ(n->parent, parent);
  // Each node is compared with its direct children only; order across whole subtrees is covered by
  // the tests that look at keys.
  if (n->lt) {
    EXPECT_LE(cmp(n->lt->item, n->item), 0);  // equal only after a removal
  }
  if (n->ge) {
    EXPECT_GE(cmp(n->ge->item, n->item), 0);
  }
  return 1 + check(t, n->lt, n) + check(t, n->ge, n);
}

std::vector<int> keys(const BsTree* t) {
  std::vector<int> out;
  // The lambda captures nothing so that it can convert to a plain function pointer; the vector
  // travels through arg instead.
  tree_walk(t, [](void* item, void* arg) { static_cast<std::vector<int>*>(arg)->push_back(static_cast<Item*>(item)->key); },
            &out);
  return out;
}

TEST(BsTree, AscendingInsertionsAreRebuiltAtTheFixedCounts) {
  // Sized in advance because the tree keeps the addresses of the elements, which a growing vector
  // would move.
  std::vector<Item> items(4095);
  BsTree* t = tree_create(cmp);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 4095; ++i) {
    items[i] = {i + 1, i};
    ASSERT_EQ(tree_insert(t, &items[i], TREE_REBALANCE), 0);
    if (i + 1 == 254) {
      EXPECT_EQ(depth(t->root), 254);  // a chain until the rebuild
    }
    if (i + 1 == 255) {
      EXPECT_EQ(depth(t->root), 8);
      EXPECT_EQ(static_cast<Item*>(t->root->item)->key, 128);  // the middle item
    }
  }
  EXPECT_EQ(t->count, 4095);
  // 4095 is 2^12 - 1, so a completely filled tree has depth 12, just as 255 nodes fill depth 8.
  EXPECT_EQ(depth(t->root), 12);
  EXPECT_EQ(check(t, t->root, nullptr), 4095);
  std::vector<int> k = keys(t);
  ASSERT_EQ(k.size(), 4095u);
  EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));
  tree_destroy(t, nullptr);
}

TEST(BsTree, RebuildKeepsEveryItemOfAnyCount) {
  for (int n : {1, 2, 3, 7, 8, 100}) {
    for (int dups : {0, 1}) {
      std::vector<Item> items(n);
      BsTree* t = tree_create(cmp);
      for (int i = 0; i < n; ++i) {
        // 37 shares no factor with any of the counts, so the first form visits each key from 0 to
        // n - 1 once, out of order. The second repeats keys once n exceeds 5.
        items[i] = {dups ? i % 5 : (i * 37) % n, i};
        tree_insert(t, &items[i], 0);
      }
      ASSERT_EQ(tree_rebalance(t), 0);
      EXPECT_EQ(t->count, n);
      EXPECT_EQ(check(t, t->root, nullptr), n) << n;
      std::vector<int> k = keys(t);
      EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));
      if (!dups) {  // distinct keys: the smallest depth that holds n items
        int want = 0;
        while ((1 << want) - 1 < n) ++want;
        EXPECT_EQ(depth(t->root), want) << n;
      }
      tree_destroy(t, nullptr);
    }
  }
  EXPECT_EQ(tree_rebalance(nullptr), -1);
}

TEST(BsTree, DuplicatesAreDroppedOnlyWhenAsked) {
  Item a{5, 1}, b{5, 2}, c{5, 3};
  BsTree* t = tree_create(cmp);
  ASSERT_EQ(tree_insert(t, &a, 0), 0);
  // A dropped duplicate still reports success; only the count shows that b was not stored.
  ASSERT_EQ(tree_insert(t, &b, TREE_NO_DUPS), 0);
  EXPECT_EQ(t->count, 1);
  ASSERT_EQ(tree_insert(t, &c, 0), 0);
  EXPECT_EQ(t->count, 2);
  Item key{5, 0};
  EXPECT_EQ(tree_find(t, &key), &a);  // the one met first from the root
  EXPECT_EQ(tree_remove(t, &key), &a);
  // With a removed, the remaining item of key 5 is c, because b never entered the tree.
  EXPECT_EQ(tree_find(t, &key), &c);
  tree_destroy(t, nullptr);
  EXPECT_EQ(tree_insert(nullptr, &a, 0), -1);
}

TEST(BsTree, RemovalOfRootLeafAndInnerNodes) {
  // Removing the root of a two-node tree leaves the other node as root,
  // whichever branch it hangs on.
  for (int other : {1, 9}) {
    Item root{5, 0}, o{other, 1};
    BsTree* t = tree_create(cmp);
    tree_insert(t, &root, 0);
    tree_insert(t, &o, 0);
    EXPECT_EQ(tree_remove(t, &root), &root);
    ASSERT_NE(t->root, nullptr);
    EXPECT_EQ(t->root->item, &o);
    EXPECT_EQ(t->root->parent, nullptr);
    EXPECT_EQ(t->count, 1);
    tree_destroy(t, nullptr);
  }
  std::vector<Item> items;
  // All items are pushed before any address is taken, so the vector no longer grows once the tree
  // points into it.
  for (int k : {50, 30, 70, 20, 40, 60, 80, 35, 45}) items.push_back({k, 0});
  BsTree* t = tree_create(cmp);
  for (Item& i : items) tree_insert(t, &i, 0);
  Item k30{30, 0}, k20{20, 0}, k70{70, 0}, k99{99, 0};
  EXPECT_EQ(tree_remove(t, &k30), &items[1]);  // two children
  EXPECT_EQ(tree_remove(t, &k20), &items[3]);  // a leaf
  EXPECT_EQ(tree_remove(t, &k70), &items[2]);  // two children
  EXPECT_EQ(tree_remove(t, &k99), nullptr);
  EXPECT_EQ(check(t, t->root, nullptr), 6);
  EXPECT_EQ(keys(t), (std::vector<int>{35, 40, 45, 50, 60, 80}));
  tree_destroy(t, nullptr);
}

TEST(BsTree, EmptyTreeWalksNothingAndDestroyFreesEveryItem) {
  BsTree* t = tree_create(cmp);
  int calls = 0;
  tree_walk(t, [](void*, void* arg) { ++*static_cast<int*>(arg); }, &calls);
  EXPECT_EQ(calls, 0);
  // The address of an int can serve as the key here because an empty tree has no item to compare
  // it with.
  EXPECT_EQ(tree_find(t, &calls), nullptr);
  for (int i = 0; i < 20; ++i) {
    Item* it = new Item{(i * 7) % 20, i};
    tree_insert(t, it, TREE_REBALANCE);
  }
  // Static so that the lambda can use it without a capture, and reset below in case the test runs
  // more than once in a process.
  static int freed = 0;
  freed = 0;
  tree_destroy(t, [](void* item) {
    ++freed;
    delete static_cast<Item*>(item);
  });
  EXPECT_EQ(freed, 20);
}

TEST(BsTree, SeededRandomRunMatchesAMultiset) {
  // A fixed seed and plain remainders give the same sequence on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(12345);
  std::vector<Item> pool(3000);
  std::multiset<int> model;
  BsTree* t = tree_create(cmp);
  int used = 0;
  for (int step = 0; step < 20000; ++step) {
    int key = static_cast<int>(rng() % 500);
    // About two steps in three insert until the 3000 pool items are used up; after that each step
    // removes, which drains the tree.
    if (rng() % 3 != 0 && used < static_cast<int>(pool.size())) {
      pool[used] = {key, used};
      int flags = (rng() & 1) ? TREE_NO_DUPS : 0;
      // Must be read before the model changes, since it decides whether a TREE_NO_DUPS insertion
      // should have been dropped. A dropped item still uses up its pool slot.
      bool had = model.count(key) > 0;
      ASSERT_EQ(tree_insert(t, &pool[used++], flags | TREE_REBALANCE), 0);
      if (!(flags & TREE_NO_DUPS) || !had) model.insert(key);
    } else {
      Item k{key, -1};
      void* got = tree_remove(t, &k);
      auto it = model.find(key);
      ASSERT_EQ(got != nullptr, it != model.end());
      if (got) {
        EXPECT_EQ(static_cast<Item*>(got)->key, key);
        // Erasing through the iterator takes out one entry, as tree_remove does; erasing by key
        // would remove all equal ones.
        model.erase(it);
      }
    }
    ASSERT_EQ(t->count, static_cast<int>(model.size()));
  }
  EXPECT_EQ(check(t, t->root, nullptr), t->count);
  EXPECT_EQ(keys(t), std::vector<int>(model.begin(), model.end()));
  tree_destroy(t, nullptr);
}

}  // namespace
