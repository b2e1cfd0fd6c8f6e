// The fuzz target works in a folder of its own under the temporary directory
// and removes it before each input returns, whatever the input: a long fuzz
// run must not fill the temporary directory with one folder per process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/kxtest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The bytes of a literal, NULs included.
template <size_t N>
std::string bytes(const char (&lit)[N]) {
  return std::string(lit, N - 1);
}

// Points TMPDIR at the given path for the scope's life.
class TmpDirScope {
 public:
  explicit TmpDirScope(const std::string& dir) {
    const char* old = getenv("TMPDIR");
    if (old) old_ = old, had_old_ = true;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirScope() {
    if (had_old_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  std::string old_;
  bool had_old_ = false;
};

TEST(LoomFuzzTmp, EachInputLeavesNothingInTheTemporaryDirectory) {
  kxt::TempDir tmp;
  TmpDirScope scope(tmp.path());
  // One input of each kind: a source that parses and generates, one with an
  // include that is not there, a keyword file, a tag table file, nothing.
  const std::vector<std::string> inputs = {
      bytes("\0PROC main\nBEGIN\nT1 = 1\nEND\n"),
      bytes("\0INCLUDE \"none.inc\"\n"),
      bytes("\1PROC 279 BEGIN 277 END 278\n"),
      bytes("\2CT      TAGS      $       F      "),
      std::string(),
  };
  for (const std::string& in : inputs) {
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "after input of " << in.size() << " bytes";
  }
}

// The folder is made under TMPDIR and nowhere else: with TMPDIR naming no
// folder there is nowhere to work, and the target stops at once rather
// than write elsewhere or test nothing.
TEST(LoomFuzzTmpDeathTest, NoTemporaryFolderStopsTheTarget) {
  kxt::TempDir tmp;
  const std::string not_a_folder = tmp.file("plain");
  kxt::write_file(not_a_folder, "x");
  TmpDirScope scope(not_a_folder);
  const std::string in = bytes("\0PROC main\nBEGIN\nEND\n");
  EXPECT_DEATH(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size()),
               "loom_fuzz: cannot make a working folder in .*/plain\n");
}

}  // namespace
