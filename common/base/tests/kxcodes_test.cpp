// Kernel error numbers in words.
#include <gtest/gtest.h>

#include <string>

#include "common/base/kxcodes.h"
#include "kernel/kx.h"

// Looks up the name, the short text and the full sentence for kernel codes: a name is found under
// either sign, and an unknown number or zero gets a fallback text.
TEST(KxCodes, NamesAndTextsEitherSign) {
  char buf[128];
  EXPECT_STREQ(kx_code_name(-KX_EACTIVE), "KX_EACTIVE");
  EXPECT_STREQ(kx_code_name(KX_EACTIVE), "KX_EACTIVE");
  EXPECT_EQ(std::string(kx_code_words(-KX_ENORTDB, buf, sizeof buf)),
            "kernel code -42 (KX_ENORTDB: no such real-time database)");
  EXPECT_STREQ(kx_code_name(-9999), "KX_E?");
  EXPECT_STREQ(kx_code_text(0), "unknown kernel code");
  // A short buffer is cut, never overrun.
  char small[8];
  kx_code_words(-KX_EACTIVE, small, sizeof small);
  // Seven characters and the NUL fill the 8 bytes, so the cut falls right after the space.
  EXPECT_EQ(std::string(small), "kernel ");
}
