// Replays the seed corpus of one of the engine's fuzz targets as an
// ordinary test, so every build runs it (under the sanitizers in a sanitizer
// tree). The build names the suite (FUZZ_SUITE) and the corpus folder under
// the source tree (FUZZ_CORPUS).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/kxtest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FUZZ_SUITE, SeedCorpus) {
  const std::filesystem::path dir =
      std::filesystem::path(KX_SOURCE_DIR) / FUZZ_CORPUS;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 5u);
  for (const auto& f : files) {
    const std::string data = kxt::read_file(f.string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0)
        << f;
  }
}
