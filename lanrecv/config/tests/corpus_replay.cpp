// Runs every file of a fuzz target's seed corpus through the target as an
// ordinary test, so each build (the sanitizer build included) replays it.
// The build names the suite (CORPUS_SUITE) and the corpus folder under the
// source tree (CORPUS_DIR).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/kxtest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(CORPUS_SUITE, SeedCorpusRunsClean) {
  std::vector<std::filesystem::path> seeds;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(KX_SOURCE_DIR) / CORPUS_DIR))
    if (e.is_regular_file()) seeds.push_back(e.path());
  std::sort(seeds.begin(), seeds.end());
  ASSERT_FALSE(seeds.empty());
  for (const auto& seed : seeds) {
    std::string bytes = kxt::read_file(seed.string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0)
        << seed;
  }
}
