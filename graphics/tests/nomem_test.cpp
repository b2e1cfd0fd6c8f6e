// Memory that runs out: this program is linked with --wrap=malloc, so every
// malloc of the library passes __wrap_malloc below, which fails on request.
// Every failure must arrive as the raised "gro_nomem" (-2), never as a
// std::bad_alloc or a crash, and leave the objects valid.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "graphics/grlist.h"

extern "C" void* __real_malloc(size_t size);

namespace {
int g_allow = -1;  // mallocs still allowed; negative: no limit
}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
  if (g_allow == 0) return nullptr;
  if (g_allow > 0) g_allow--;
  return __real_malloc(size);
}

namespace {

template <typename F>
int raised(F f) {
  int code = 0;
  try {
    f();
  } catch (uException* e) {
    code = e->code();
  }
  g_allow = -1;
  return code;
}

TEST(GrNomemTest, EveryAllocationRaisesMinus2) {
  GrString s = GrString::from_cstr("abc");
  EXPECT_EQ(raised([&] { g_allow = 0; s.append_cstr("defgh"); }), -2);
  EXPECT_STREQ(s.c_str(), "abc");
  EXPECT_EQ(raised([&] { g_allow = 0; s.format("%d", 1); }), -2);
  EXPECT_STREQ(s.c_str(), "abc");
  EXPECT_EQ(raised([&] { g_allow = 0; delete new GrString(s); }), -2);
  EXPECT_EQ(raised([&] { g_allow = 0; GrMap m; }), -2);

  GrList l;
  EXPECT_EQ(raised([&] { g_allow = 0; l.append(nullptr); }), -2);
  EXPECT_EQ(l.count(), 0);

  GrDict d;
  for (const char* t : {"a", "b", "c"}) d.insert(new GrString(GrString::from_cstr(t)));
  // The array comes, then the second copy fails: nothing leaks.
  EXPECT_EQ(raised([&] { g_allow = 2; gr_free_strv(d.to_strv()); }), -2);
  EXPECT_EQ(raised([&] { g_allow = 3; delete d.clone(); }), -2);
  EXPECT_EQ(d.count(), 3);
  EXPECT_EQ(raised([&] { g_allow = 0; OwnedPtr cur; d.first(cur); }), -2);
}

TEST(GrNomemTest, LengthPastInt32RaisesInsteadOfWrapping) {
  // Only the sizes are large: nothing of that size is ever allocated.
  GrString s;
  EXPECT_EQ(raised([&] { s.format("%*s%*s", 0x7fffffff, "a", 2, "b"); }), -2);
  GrString w = GrString::from_cstr("abc");
  EXPECT_EQ(raised([&] { g_allow = 0; w.pad_center(0x7fffffff, ' ', ' '); }), -2);
  EXPECT_STREQ(w.c_str(), "abc");
}

}  // namespace
