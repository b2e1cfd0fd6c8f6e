// Message trees when memory runs out. This program is linked with
// --wrap=malloc, so every malloc of the message library passes through
// __wrap_malloc below, which fails on request.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "common/msg/msg.h"
#include "testing/kxtest.h"

extern "C" void* __real_malloc(size_t size);

namespace {
// Number of mallocs still allowed; negative: no limit.
int g_allow = -1;
}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
  if (g_allow == 0) return nullptr;
  if (g_allow > 0) g_allow--;
  return __real_malloc(size);
}

namespace {

TEST(MsgOomTest, ReplacedTextStaysWhenTheNewOneCannotBeAllocated) {
  MsgTree* t = nullptr;
  ASSERT_NE(msg_tree_insert(&t, "KEY", "old"), nullptr);
  g_allow = 0;
  EXPECT_EQ(msg_tree_insert(&t, "key", "new"), nullptr);
  EXPECT_EQ(msg_tree_insert(&t, "OTHER", "x"), nullptr);
  g_allow = -1;
  EXPECT_STREQ(msg_find(t, "KEY"), "old");
  EXPECT_STREQ(msg_find(t, "OTHER"), "OTHER");
  // A later successful replacement frees the old text normally.
  ASSERT_NE(msg_tree_insert(&t, "KEY", "newer"), nullptr);
  EXPECT_STREQ(msg_find(t, "KEY"), "newer");
  msg_free_tree(t);
}

TEST(MsgOomTest, NodeAllocationFailsCleanly) {
  // Each of the three allocations of a node failing in turn leaves nothing
  // allocated (the leak checker of the sanitizer build watches this).
  for (int allow = 0; allow < 3; allow++) {
    g_allow = allow;
    EXPECT_EQ(msg_node_new("k", "t"), nullptr) << allow;
    g_allow = -1;
  }
}

TEST(MsgOomTest, LoadStopsWithKeysSoFarKept) {
  kxt::TempDir dir;
  mkdir(dir.file("msg").c_str(), 0777);
  mkdir(dir.file("msg/en").c_str(), 0777);
  kxt::write_file(dir.file("msg/en/three.txt"), "A a\nB b\nC c\n");
  msg_set_root(dir.path().c_str());
  MsgTree* t = nullptr;
  g_allow = 3;  // node, key and text of the first line
  EXPECT_EQ(msg_load_file(&t, "three", "en"), -1);
  g_allow = -1;
  EXPECT_STREQ(msg_find(t, "A"), "a");
  EXPECT_STREQ(msg_find(t, "B"), "B");
  msg_free_tree(t);
  msg_set_root("");
}

}  // namespace
