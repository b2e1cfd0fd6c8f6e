// Kernel information: a type defined in place stays out of reach of tag
// access until it has storage, and the stubs of the queue calls.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kernel/kx_int.h"
#include "kernel/tests/plant_test.h"
#include "testing/kxtest.h"

namespace {

enum { SPARE = 6 };

struct Info : PlantTest {
  void SetUp() override {
    ktype types[7];
    plant_types(types);
    // A type with no tags yet: no storage, the only kind kx_set_type may define.
    types[SPARE] = type_rec(KX_KIND_NUMERIC, 0, 2, KX_LT_ANALOG, 0, "SPARE");
    mgr = plant_open_control(types, 7, 4, {"overseer"});
    ASSERT_EQ(mgr, 0);
  }
};

TEST_F(Info, TypeDefinedInPlaceIsRefusedByTagAccessUntilItHasStorage) {
  struct {
    int type;
    ktype rec;
  } refused[] = {
      {ANA, type_rec(KX_KIND_NUMERIC, 30, 2, KX_LT_ANALOG, 0, "ANALOG")},  // has storage
      {SPARE, type_rec(KX_KIND_NUMERIC, 10, 3, KX_LT_LONG, 0, "SPARE")},   // odd numeric size
      {SPARE, type_rec(KX_KIND_MESSAGE, 10, 10, KX_LT_MESSAGE, 0, "SPARE")},
      {SPARE, type_rec(7, 10, 2, KX_LT_ANALOG, 0, "SPARE")},  // no such kind
      {7, type_rec(KX_KIND_NUMERIC, 10, 4, KX_LT_LONG, 0, "SPARE")},  // past the type count
      {-1, type_rec(KX_KIND_NUMERIC, 10, 4, KX_LT_LONG, 0, "SPARE")},
  };
  for (auto& c : refused) EXPECT_EQ(kx_set_type(c.type, &c.rec), -1) << c.type << " " << c.rec.kind;
  EXPECT_EQ(kx_set_type(SPARE, nullptr), -1);

  ktype rec = type_rec(KX_KIND_MAILBOX, 10, 22, KX_LT_MAILBOX, 0, "SPARE");
  ASSERT_EQ(kx_set_type(SPARE, &rec), 0);
  EXPECT_EQ(rec.ksize, 20);  // derived and echoed
  rec = type_rec(KX_KIND_NUMERIC, 10, 4, KX_LT_LONG, 0, "SPARE");
  ASSERT_EQ(kx_set_type(SPARE, &rec), 0);  // still without storage: may be defined again
  EXPECT_EQ(rec.ksize, 4);
  ktype got;
  ASSERT_EQ(kx_get_type(SPARE, &got), 0);
  EXPECT_EQ(got.kind, KX_KIND_NUMERIC);
  EXPECT_EQ(got.max, 10);
  EXPECT_EQ(got.usize, 4);
  EXPECT_EQ(got.ltype, KX_LT_LONG);

  // Not set up for tag access: the walk ends at it (the analog tag after it
  // is not written), and the layout information calls it unknown.
  uint32_t ids[2] = {tag(SPARE, 0), tag(ANA, 1)};
  unsigned char vals[6] = {1, 0, 0, 0, 9, 0};
  EXPECT_EQ(kx_write(mgr, ids, 2, vals), -1);
  EXPECT_EQ(kx_errno(mgr), KX_EBADTAG);
  int16_t a = -1;
  ASSERT_EQ(kx_read(mgr, &ids[1], 1, &a), 0);
  EXPECT_EQ(a, 0);
  int16_t types[2], offs[2];
  EXPECT_EQ(kx_get_tag_info(ids, 2, types, offs), -1);
  EXPECT_EQ(types[0], -1);
  EXPECT_EQ(types[1], KX_LT_ANALOG);
  EXPECT_EQ(offs[1], 0);
  uint32_t mask = 1;
  EXPECT_EQ(kx_modify_attr(mgr, ids, 1, &mask, 0), -1);
  EXPECT_EQ(kx_errno(mgr), KX_EBADTAG);
}

TEST_F(Info, PoolRecordsAndTheirDump) {
  EXPECT_EQ(kx_get_nmems(), 0);
  char text[512];
  ASSERT_EQ(kx_dump_mems(text, sizeof text), 0);
  EXPECT_STREQ(text, "Dump of Kernel Memory Table:\n###:   address #used  used #free  free\n");

  uint32_t h = 0;
  ASSERT_EQ(kx_alloc_mem(mgr, 100, &h), 0);  // 7 data units and the header
  ASSERT_EQ(kx_get_nmems(), 1);
  kmem m;
  ASSERT_EQ(kx_get_mem(0, &m), 0);
  EXPECT_EQ(m.used_blocks, 1);
  EXPECT_EQ(m.used_units, 8);
  EXPECT_EQ(m.free_blocks, 1);
  EXPECT_EQ(m.free_units, 3961);
  EXPECT_EQ(kx_get_mem(1, &m), -1);
  EXPECT_EQ(kx_get_mem(-1, &m), -1);
  EXPECT_EQ(kx_get_mem(0, nullptr), -1);

  ASSERT_EQ(kx_dump_mems(text, sizeof text), 0);
  char row[64];
  snprintf(row, sizeof row, "  0: x%08lX     1   128     1 63376\r\n", static_cast<unsigned long>(m.a_base));
  EXPECT_EQ(std::string(text), std::string("Dump of Kernel Memory Table:\n###:   address #used  used #free  free\n") + row);
  EXPECT_EQ(kx_dump_mems(text, 40), -1);  // cut, never past the buffer
  EXPECT_EQ(strlen(text), 29u);
  ASSERT_EQ(kx_free_mem(mgr, h), 0);
}

TEST_F(Info, QueueAttachmentIsAStub) {
  EXPECT_EQ(kx_attach_queue(), -1);
  EXPECT_EQ(kx_detach_queue(), -1);
}

}  // namespace
