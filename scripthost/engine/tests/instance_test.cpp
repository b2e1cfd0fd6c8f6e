// Instances: kinds, the control codes, wrong handles and injected failures.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "scripthost/engine/engine_int.h"

namespace {

// Drives instances through their handles and, where an answer alone proves too little, reads the
// stored fields through bas_instance_of. Each test creates and destroys its own instances.
// Injected failures are different: they are armed without a handle and count calls across
// instances, so a test has to use up or disarm what it arms before it ends.
TEST(BasInstance, KindsAndErrorWord) {
  struct Case {
    int32_t kind;
    int32_t error;
  };
  const Case cases[] = {{BAS_KIND_MAIN, BAS_OK}, {BAS_KIND_SCRATCH, BAS_OK}, {0, BAS_E_KIND},
                        {1, BAS_E_KIND},         {4, BAS_E_KIND},          {-3, BAS_E_KIND}};
  for (const Case& c : cases) {
    int32_t err = -1;
    const BasHandle h = bas_instance_create(c.kind, 0, &err, 0, 4);
    EXPECT_EQ(err, c.error) << c.kind;
    EXPECT_EQ(h != 0, c.error == BAS_OK) << c.kind;
    if (h) {
      // The stored kind is compared too, since a handle alone does not tell which kind was made.
      EXPECT_EQ(bas_instance_of(h)->kind, c.kind);
      EXPECT_EQ(bas_instance_destroy(h), 0);
    }
  }
  // The error word is optional.
  const BasHandle h = bas_instance_create(BAS_KIND_MAIN, 0, nullptr, 0, 10000);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(bas_instance_destroy(h), 0);
  EXPECT_EQ(bas_instance_create(9, 0, nullptr, 0, 10000), 0u);
}

// The parameter block is kept as raw bytes: a write checks the size word and the end of the text,
// and a read gives back what was written, byte for byte.
TEST(BasInstance, ParameterBlockRoundTrips) {
  const BasHandle h = bas_instance_create(BAS_KIND_MAIN, 0, nullptr, 0, 10000);
  uint8_t p[BAS_PARAM_SIZE];
  // The filler is not zero, so the empty text found below must come from the read.
  memset(p, 0xEE, sizeof p);
  ASSERT_EQ(bas_control(h, BAS_CTL_PARAM_READ, 0, p), BAS_PARAM_SIZE);
  EXPECT_EQ(p[0] | (p[1] << 8), BAS_PARAM_SIZE);  // the block tells its size
  EXPECT_EQ(p[BAS_PARAM_TEXT], 0);

  // The host's edit: "." at byte 56; every other byte comes back as written.
  for (int i = 4; i < BAS_PARAM_SIZE; ++i) p[i] = static_cast<uint8_t>(i * 7);
  // Copies the "." with its terminator; the loop has just overwritten that area, and a text
  // without an end is refused. The loop starts at 4 to leave the size word alone.
  memcpy(p + BAS_PARAM_TEXT, ".", 2);
  ASSERT_EQ(bas_control(h, BAS_CTL_PARAM_WRITE, 0, p), BAS_PARAM_SIZE);
  uint8_t q[BAS_PARAM_SIZE];
  ASSERT_EQ(bas_control(h, BAS_CTL_PARAM_READ, 0, q), BAS_PARAM_SIZE);
  EXPECT_EQ(memcmp(p, q, sizeof p), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(q + BAS_PARAM_TEXT), ".");

  // Refused writes leave the block as it was.
  uint8_t bad[BAS_PARAM_SIZE];
  memcpy(bad, p, sizeof bad);
  memset(bad + BAS_PARAM_TEXT, 'x', BAS_PARAM_TEXT_MAX);  // text without end
  EXPECT_EQ(bas_control(h, BAS_CTL_PARAM_WRITE, 0, bad), 0);
  // Starts again from the good block, so that the wrong size word is the only fault in this write.
  memcpy(bad, p, sizeof bad);
  bad[0] ^= 1;  // wrong size word
  EXPECT_EQ(bas_control(h, BAS_CTL_PARAM_WRITE, 0, bad), 0);
  EXPECT_EQ(bas_control(h, BAS_CTL_PARAM_WRITE, 0, nullptr), 0);
  EXPECT_EQ(bas_control(h, BAS_CTL_PARAM_READ, 0, nullptr), 0);
  ASSERT_EQ(bas_control(h, BAS_CTL_PARAM_READ, 0, q), BAS_PARAM_SIZE);
  EXPECT_EQ(memcmp(p, q, sizeof p), 0);
  bas_instance_destroy(h);
}

// These four are never called; the test needs only their addresses. The cast to intptr_t hides
// their types from bas_control, but the comparisons with the instance's fields compile only while
// the signatures agree.
void compile_error(BasHandle, const char*, int32_t, int32_t, int32_t, intptr_t, intptr_t,
                   intptr_t) {}
void runtime_error(BasHandle, BasHandle, int32_t, int32_t, intptr_t, intptr_t, intptr_t,
                   intptr_t) {}
int32_t runtime_text(BasHandle, int32_t, char*, int32_t) { return -1; }
int32_t compile_text(BasHandle, int32_t, char*, int32_t) { return -1; }

TEST(BasInstance, ControlCodes) {
  const BasHandle h = bas_instance_create(BAS_KIND_MAIN, 0, nullptr, 0, 10000);
  // Borrowed from the handle, so it must not be used after bas_instance_destroy.
  const BasInstance* inst = bas_instance_of(h);
  // The slice budget: 0 and negative answers are refused with 0.
  EXPECT_EQ(bas_control(h, BAS_CTL_BUDGET, 0, nullptr), 0);
  EXPECT_EQ(bas_control(h, BAS_CTL_BUDGET, -5, nullptr), 0);
  EXPECT_NE(bas_control(h, BAS_CTL_BUDGET, 1000000, nullptr), 0);
  EXPECT_NE(bas_control(h, BAS_CTL_BUDGET, 100, nullptr), 0);
  // The last accepted value counts, 100 and not 1000000, and the refused ones have left nothing
  // behind.
  EXPECT_EQ(inst->budget, 100u);
  // The four callbacks in the host's order, then the context word.
  EXPECT_NE(bas_control(h, BAS_CTL_COMPILE_ERROR_CB, reinterpret_cast<intptr_t>(&compile_error),
                        nullptr), 0);
  EXPECT_NE(bas_control(h, BAS_CTL_RUNTIME_ERROR_CB, reinterpret_cast<intptr_t>(&runtime_error),
                        nullptr), 0);
  EXPECT_NE(bas_control(h, BAS_CTL_RUNTIME_TEXT_CB, reinterpret_cast<intptr_t>(&runtime_text),
                        nullptr), 0);
  EXPECT_NE(bas_control(h, BAS_CTL_COMPILE_TEXT_CB, reinterpret_cast<intptr_t>(&compile_text),
                        nullptr), 0);
  EXPECT_NE(bas_control(h, BAS_CTL_CONTEXT, 0x5A5A, nullptr), 0);
  EXPECT_EQ(inst->on_compile_error, &compile_error);
  EXPECT_EQ(inst->on_runtime_error, &runtime_error);
  EXPECT_EQ(inst->runtime_error_text, &runtime_text);
  EXPECT_EQ(inst->compile_error_text, &compile_text);
  EXPECT_EQ(inst->context, 0x5A5A);
  for (int32_t code : {1, 3, 12, 15, 99, -1}) EXPECT_EQ(bas_control(h, code, 1, nullptr), 0) << code;
  bas_instance_destroy(h);
}

TEST(BasInstance, InjectedFailures) {
  // The n-th next call fails, once.
  bas_inject_failure(BAS_FAIL_CREATE, 2);
  int32_t err = -1;
  const BasHandle a = bas_instance_create(BAS_KIND_MAIN, 0, &err, 0, 10000);
  EXPECT_NE(a, 0u);
  // The second creation since arming: a, a main instance, was the first and passed, and this
  // scratch one fails, so the count does not depend on the kind. The third succeeds, as the
  // failure is used up.
  EXPECT_EQ(bas_instance_create(BAS_KIND_SCRATCH, 0, &err, 0, 4), 0u);
  EXPECT_EQ(err, BAS_E_FAULT);
  const BasHandle b = bas_instance_create(BAS_KIND_SCRATCH, 0, &err, 0, 4);
  EXPECT_NE(b, 0u);

  bas_inject_failure(BAS_FAIL_BUDGET, 1);
  EXPECT_EQ(bas_control(a, BAS_CTL_BUDGET, 1000000, nullptr), 0);
  EXPECT_NE(bas_control(a, BAS_CTL_BUDGET, 1000000, nullptr), 0);

  bas_inject_failure(BAS_FAIL_FINISH, 1);
  BasHandle d = bas_desc_new();
  bas_def_constant(d, "A", BAS_T_INTEGER, nullptr, 1);
  void* block = nullptr;
  EXPECT_EQ(bas_desc_finish(d, &block, nullptr), 0);  // and the description is gone
  EXPECT_EQ(block, nullptr);
  // The failed finish has consumed the first description, so it has to be built again.
  d = bas_desc_new();
  bas_def_constant(d, "A", BAS_T_INTEGER, nullptr, 1);
  ASSERT_NE(bas_desc_finish(d, &block, nullptr), 0);

  bas_inject_failure(BAS_FAIL_ADD, 1);
  EXPECT_EQ(bas_extension_add(a, "e", block, nullptr), BAS_EXT_FAULT);
  // The same name goes in at once: the injected failure must not leave a half-made "e", which
  // would answer BAS_EXT_EXISTS.
  EXPECT_EQ(bas_extension_add(a, "e", block, nullptr), BAS_EXT_OK);
  // Disarmed: nothing fails.
  bas_inject_failure(BAS_FAIL_ADD, 3);
  bas_inject_failure(BAS_FAIL_ADD, 0);
  // Four calls reach past the third, which would have answered BAS_EXT_FAULT had the count of 3
  // stayed armed. Only the first finds the name free.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bas_extension_add(b, "e", block, nullptr), i ? BAS_EXT_EXISTS : BAS_EXT_OK);
  // One block has served two instances and still belongs to the caller, who frees it once.
  bas_block_free(block);
  bas_instance_destroy(a);
  bas_instance_destroy(b);
}

}  // namespace
