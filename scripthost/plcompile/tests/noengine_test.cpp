// A compile without an engine: the request is refused with status 2.
#include <gtest/gtest.h>

#include "graphics/tests/grtest_support.h"
#include "graphics/testsupport/grtest.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plcompile/plobject.h"
#include "testing/kxtest.h"

// With program mode -1 the start succeeds yet leaves no engine instance, and compiling even a
// well-formed routine returns -1 with the status in the error record; the mode is set back to 1 at
// the end.
TEST(NoEngine, CompileStatusTwo) {
  grtest::keys_as_texts();
  grt_set_program_mode(-1);
  kxt::TempDir app;
  ASSERT_EQ(plo_engine_start(app.path().c_str()), 0);
  ASSERT_EQ(plo_engine_instance(), 0);
  TextRecord err;
  void* block = nullptr;
  EXPECT_EQ(plo_compile_text("Sub Click()\nEnd Sub\n", &block, err), -1);
  EXPECT_EQ(err.number1, 2);
  EXPECT_STREQ(err.text.c_str(), "gro_badcompunk [2]");
  plo_engine_stop();
  grt_set_program_mode(1);
}
