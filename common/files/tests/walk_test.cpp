// Pointer lists and the directory walk on real trees in a temporary folder.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files/path.h"
#include "testing/kxtest.h"

namespace fs = std::filesystem;

namespace {

// Returns 0 for a match, as strcmp does; list_find and list_remove_match take 0 as found.
int cmp_int(const void* item, const void* key) {
  return *static_cast<const int*>(item) == *static_cast<const int*>(key) ? 0 : 1;
}

// list_next hands out the item under the cursor and then moves on, so list_first, which returns
// the head, leaves the cursor on the second node. The items are addresses in v, so each check
// compares identity, not value.
TEST(PtrList, CursorAndPositions) {
  int v[5] = {1, 2, 3, 4, 5};
  PtrList* l = list_create();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(list_is_empty(l), 1);
  EXPECT_EQ(list_next(l), nullptr);
  ASSERT_EQ(list_push_back(l, &v[1]), 0);  // sets the cursor
  ASSERT_EQ(list_push_back(l, &v[2]), 0);
  ASSERT_EQ(list_push_front(l, &v[0]), 0);  // leaves it
  EXPECT_EQ(list_next(l), &v[1]);
  EXPECT_EQ(list_next(l), &v[2]);
  EXPECT_EQ(list_next(l), nullptr);
  EXPECT_EQ(list_first(l), &v[0]);
  EXPECT_EQ(list_next(l), &v[1]);
  EXPECT_EQ(list_count(l), 3);
  EXPECT_EQ(list_is_empty(l), 0);

  // Positions count from 1. Position 0 also yields the head here, but list_remove_nth refuses it.
  EXPECT_EQ(list_nth(l, 0), &v[0]);
  EXPECT_EQ(list_nth(l, 3), &v[2]);
  EXPECT_EQ(list_nth(l, 4), nullptr);
  EXPECT_EQ(list_nth(l, 2), &v[1]);
  // The cursor stands on the third node; removing it moves the cursor on.
  EXPECT_EQ(list_remove_nth(l, 0), nullptr);
  EXPECT_EQ(list_remove_nth(l, 4), nullptr);
  EXPECT_EQ(list_remove_nth(l, 3), &v[2]);
  EXPECT_EQ(list_next(l), nullptr);
  ASSERT_EQ(list_push_back(l, &v[3]), 0);  // new tail after removing the old
  EXPECT_EQ(list_nth(l, 3), &v[3]);

  // A successful find leaves the cursor just behind the match, so the next call yields v[3].
  EXPECT_EQ(list_find(l, &v[1], cmp_int), &v[1]);
  EXPECT_EQ(list_next(l), &v[3]);
  EXPECT_EQ(list_find(l, &v[4], cmp_int), nullptr);
  EXPECT_EQ(list_remove_match(l, &v[1], cmp_int), &v[1]);
  EXPECT_EQ(list_count(l), 2);
  list_first(l);  // cursor on the second node
  EXPECT_EQ(list_pop_front(l), &v[0]);
  EXPECT_EQ(list_dequeue(l), &v[3]);
  EXPECT_EQ(list_dequeue(l), nullptr);
  EXPECT_EQ(list_is_empty(l), 1);
  // Pushing onto a list that was emptied by removals must work as on a new one.
  ASSERT_EQ(list_push_front(l, &v[4]), 0);
  EXPECT_EQ(list_pop_front(l), &v[4]);
  // The items live on the stack, so no free function may be passed.
  list_destroy(l, nullptr);

  EXPECT_EQ(list_push_back(nullptr, &v[0]), -1);
  EXPECT_EQ(list_push_front(nullptr, &v[0]), -1);
  EXPECT_EQ(list_count(nullptr), -1);
  EXPECT_EQ(list_is_empty(nullptr), -1);
  EXPECT_EQ(list_pop_front(nullptr), nullptr);
  list_destroy(nullptr, nullptr);
}

int freed = 0;
void count_free(void* p) {
  freed++;
  free(p);
}

// Three allocated items and one null item go in; the count of 3 shows that the null item never
// reaches the free function.
TEST(PtrList, DestroyFreesItems) {
  PtrList* l = list_create();
  for (int i = 0; i < 3; i++) ASSERT_EQ(list_push_back(l, malloc(4)), 0);
  ASSERT_EQ(list_push_back(l, nullptr), 0);
  freed = 0;
  list_destroy(l, count_free);
  EXPECT_EQ(freed, 3);
}

// Records "<directory relative to root>:<entry>" for every callback.
struct Trace {
  std::string root;
  std::vector<std::string> seen;
  // Left empty, this and stop_in match nothing, because the start directory is recorded as ".".
  std::string skip_in;  // return 11 on the first entry of this directory
  std::string stop_in;  // return 12 on the first entry of this directory
  // Full paths; the rename happens once, during the first callback.
  std::string rename_from, rename_to;
};

int record(PathObj* p, void* arg) {
  Trace* t = static_cast<Trace*>(arg);
  std::string dir = p->directory;
  // With root "/t/a" (4 characters), "/t/a/b/c" is cut at 5, past the slash, and gives "b/c".
  dir = dir.size() > t->root.size() ? dir.substr(t->root.size() + 1) : ".";
  t->seen.push_back(dir + ":" + p->name);
  if (!t->rename_from.empty()) {
    fs::rename(t->rename_from, t->rename_to);
    // Clearing the source keeps later callbacks from renaming a file that is gone, which would
    // throw.
    t->rename_from.clear();
  }
  if (dir == t->skip_in) return DIR_WALK_SKIP_DIR;
  if (dir == t->stop_in) return DIR_WALK_STOP;
  return 0;
}

class Walk : public ::testing::Test {
 protected:
  void file(const std::string& rel) {
    fs::create_directories(fs::path(tmp.file(rel)).parent_path());
    kxt::write_file(tmp.file(rel), "x");
  }
  std::vector<std::string> walk(int mode, Trace& t, const char* pattern = "") {
    // Must be set before the walk, since record() cuts this prefix off every directory.
    t.root = tmp.file("a");
    PathObj* p = path_set_dir(nullptr, t.root.c_str());
    EXPECT_NE(p, nullptr);
    path_set_name_pattern(p, pattern);
    EXPECT_EQ(dir_walk(p, mode, &t, record), 0);
    EXPECT_STREQ(p->name_pattern, pattern);  // the start record is unchanged
    EXPECT_EQ(p->scan, nullptr);
    path_free(p);
    return t.seen;
  }
  kxt::TempDir tmp;
};

// A single chain a, b, c: breadth takes each directory from the queue as found, while deepest puts
// each at the front of the visit list, giving c, b, a.
TEST_F(Walk, ChainVisitsInBothOrders) {
  file("a/f1");
  file("a/b/f2");
  file("a/b/c/f3");
  Trace t1, t2;
  EXPECT_EQ(walk(DIR_WALK_BREADTH, t1),
            (std::vector<std::string>{".:b", ".:f1", "b:c", "b:f2", "b/c:f3"}));
  EXPECT_EQ(walk(DIR_WALK_DEEPEST, t2),
            (std::vector<std::string>{"b/c:f3", "b:c", "b:f2", ".:b", ".:f1"}));
}

// In deepest mode x and then y are pushed on the stack, so y is popped first. Each popped
// directory goes to the front of the visit list: a; y, a; x, y, a; x1, x, y, a. That is why x1 and
// x come before y.
TEST_F(Walk, SiblingsAndHiddenNames) {
  file("a/x/x1/f");
  file("a/y/g");
  file("a/.hidden/h");
  file("a/.dot");
  Trace t1, t2;
  EXPECT_EQ(walk(DIR_WALK_BREADTH, t1),
            (std::vector<std::string>{".:x", ".:y", "x:x1", "y:g", "x/x1:f"}));
  // Every subdirectory before its parent, the start directory last.
  EXPECT_EQ(walk(DIR_WALK_DEEPEST, t2),
            (std::vector<std::string>{"x/x1:f", "x:x1", "y:g", ".:x", ".:y"}));
  Trace t3;
  // The pattern filters what is reported, not what is entered: x1 has two characters and is left
  // out, yet its file f is still seen.
  EXPECT_EQ(walk(DIR_WALK_BREADTH, t3, "?"), (std::vector<std::string>{".:x", ".:y", "y:g", "x/x1:f"}));
}

TEST_F(Walk, SkipAndStop) {
  file("a/f1");
  file("a/b/f2");
  file("a/b/f3");
  file("a/b/c/f4");
  Trace skip;
  skip.skip_in = "b";
  // b's subdirectories are queued before its entries are visited, so the skip drops f2 and f3 but
  // c is still walked.
  EXPECT_EQ(walk(DIR_WALK_BREADTH, skip),
            (std::vector<std::string>{".:b", ".:f1", "b:c", "b/c:f4"}));
  Trace stop;
  stop.stop_in = "b";
  // The visit order is c, b, a; the stop on b's first entry means a is never visited, and dir_walk
  // still returns 0.
  EXPECT_EQ(walk(DIR_WALK_DEEPEST, stop), (std::vector<std::string>{"b/c:f4", "b:c"}));
}

TEST_F(Walk, RefusesWhatIsNotADirectory) {
  file("a/f1");
  Trace t;
  for (const char* rel : {"a/f1", "missing"}) {
    PathObj* p = path_parse(nullptr, tmp.file(rel).c_str());
    EXPECT_EQ(dir_walk(p, DIR_WALK_BREADTH, &t, record), -1) << rel;
    path_free(p);
  }
  PathObj* p = path_set_dir(nullptr, tmp.file("a").c_str());
  EXPECT_EQ(dir_walk(p, 3, &t, record), -1);
  EXPECT_EQ(dir_walk(p, DIR_WALK_BREADTH, &t, nullptr), -1);
  EXPECT_EQ(dir_walk(nullptr, DIR_WALK_BREADTH, &t, record), -1);
  // Every refusal comes before the first callback.
  EXPECT_TRUE(t.seen.empty());
  // The start may also be named by directory and name together.
  path_free(p);
  p = path_parse(nullptr, tmp.file("a").c_str());
  EXPECT_EQ(dir_walk(p, DIR_WALK_BREADTH, &t, record), 0);
  EXPECT_EQ(t.seen.size(), 1u);
  path_free(p);
}

// Both links resolve to a, whose device and inode are already remembered, so they are reported as
// entries but not entered.
TEST_F(Walk, SymbolicLinkLoopEnds) {
  file("a/b/f");
  fs::create_directory_symlink("..", tmp.file("a/b/up"));
  fs::create_directory_symlink(".", tmp.file("a/self"));
  for (int mode : {DIR_WALK_BREADTH, DIR_WALK_DEEPEST}) {
    Trace t;
    std::vector<std::string> seen = walk(mode, t);
    // The two modes visit in different orders; sorting lets one expected list serve both.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{".:b", ".:self", "b:f", "b:up"})) << mode;
  }
}

TEST_F(Walk, EntryRenamedDuringWalkIsSeenOnce) {
  for (const char* n : {"a/e1", "a/e2", "a/e3", "a/e4"}) file(n);
  Trace t;
  // The rename runs while e1 is being handled. The scan is a snapshot, so e3 still appears under
  // its old name and e0 does not appear.
  t.rename_from = tmp.file("a/e3");
  t.rename_to = tmp.file("a/e0");
  EXPECT_EQ(walk(DIR_WALK_BREADTH, t),
            (std::vector<std::string>{".:e1", ".:e2", ".:e3", ".:e4"}));
}

}  // namespace
