// Replays the seed corpus of one fuzz target as an ordinary test, so every
// build runs it (under the sanitizers in a sanitizer tree). The build names
// the test suite (FUZZ_SUITE), the corpus folder under the source tree
// (FUZZ_CORPUS) and the least number of seeds the folder must hold
// (FUZZ_MIN_SEEDS), so that a corpus lost by mistake fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/kxtest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FUZZ_SUITE, SeedCorpus) {
  const std::filesystem::path dir = std::filesystem::path(KX_SOURCE_DIR) / FUZZ_CORPUS;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), static_cast<size_t>(FUZZ_MIN_SEEDS));
  for (const auto& f : files) {
    const std::string data = kxt::read_file(f.string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0)
        << f;
  }
}
