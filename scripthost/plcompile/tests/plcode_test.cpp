// The code holder's stream form in checked stream files.
#include "scripthost/plcompile/plcode.h"

#include <gtest/gtest.h>

#include <cstring>

#include "graphics/tests/grtest_support.h"
#include "graphics/testsupport/grtest.h"
#include "testing/kxtest.h"

namespace {

// Passes code holders through one temporary file, checking the bytes written, the older form
// without a marker and sizes that the stream cannot satisfy. write() must come before read(),
// which opens the same file again and turns a raised error into text, empty when the read
// succeeded.
struct CodeStreams : ::testing::Test {
  kxt::TempDir dir;
  std::string file = dir.file("c.gc");
  void SetUp() override {
    grtest::keys_as_texts();
    grt_set_program_mode(1);
  }
  template <typename F>
  void write(F fill) {
    GrStreamFile s;
    s.open(9, file.c_str(), 0);
    fill(s);
    s.close();
  }
  std::string read(ScriptCode& c) {
    return grtest::raised([&] {
      GrStreamFile s;
      s.open(9, file.c_str(), 1);
      c.read_stream(s);
      s.close();
    });
  }
};

TEST_F(CodeStreams, NoCode) {
  ScriptCode none;
  none.set(nullptr, 11);
  write([&](GrStreamFile& s) { none.write_stream(s); });
  GrStreamFile s;
  s.open(9, file.c_str(), 1);
  EXPECT_EQ(s.read_u32(), PL_CODE_MARKER);
  uint8_t v[2];
  s.read_bytes(v, 2);
  // The version is stored low byte first: 2 and 0 give 2 | 0 << 8 = 2.
  EXPECT_EQ(v[0] | v[1] << 8, 2);
  EXPECT_EQ(s.read_u32(), 0u);
  EXPECT_EQ(s.read_u32(), 11u);
  s.close();
  ScriptCode back;
  EXPECT_EQ(read(back), "");
  EXPECT_EQ(back.block(), nullptr);
  EXPECT_EQ(back.prologue_lines(), 11);
  EXPECT_EQ(back.version(), 2);
}

TEST_F(CodeStreams, LegacyRecordsAndSizes) {
  // Without the marker, the first word is already the code size: 4, then four bytes of code, then
  // 9 prologue lines.
  write([](GrStreamFile& s) {
    s.write_u32(4);
    s.write_bytes("ABCD", 4);
    s.write_u32(9);
  });
  ScriptCode c;
  EXPECT_EQ(read(c), "");
  EXPECT_EQ(c.version(), PL_CODE_LEGACY);
  EXPECT_EQ(c.size(), 4u);
  EXPECT_EQ(std::memcmp(c.block(), "ABCD", 4), 0);
  EXPECT_EQ(c.prologue_lines(), 9);
  // A copy holds the bytes the holder keeps, whatever the block says.
  ScriptCode copy;
  copy.copy(c);
  EXPECT_EQ(copy.size(), 4u);
  EXPECT_EQ(std::memcmp(copy.block(), "ABCD", 4), 0);
  // Sizes past the end of the stream are refused.
  for (uint32_t size : {5u, 0x7FFFFFF0u, 0xFFFFFFF0u}) {
    // Four bytes follow the size, so 5 is the smallest size that must fail; 0xFFFFFFF0 would be
    // -16 as a signed number and could slip past a signed comparison.
    write([&](GrStreamFile& s) {
      s.write_u32(PL_CODE_MARKER);
      s.write_bytes("\x02\x00", 2);
      s.write_u32(size);
      s.write_bytes("ABCD", 4);
    });
    ScriptCode bad;
    EXPECT_EQ(read(bad), "-3:gro_badfile") << size;
    EXPECT_EQ(bad.block(), nullptr);
  }
}

}  // namespace
