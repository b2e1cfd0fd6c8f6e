// Replays the seed corpus of one of the device tools' fuzz targets as an
// ordinary test, so every build runs it (under the sanitizers in a
// sanitizer tree). The build names the corpus folder (KX_FUZZ_CORPUS,
// relative to the source root) and the test suite (KX_FUZZ_SUITE).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/kxtest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#define KX_FUZZ_REPLAY_TEST(suite) TEST(suite, SeedCorpus)

KX_FUZZ_REPLAY_TEST(KX_FUZZ_SUITE) {
  const std::filesystem::path dir = std::filesystem::path(KX_SOURCE_DIR) / KX_FUZZ_CORPUS;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 10u);
  for (const auto& f : files) {
    const std::string data = kxt::read_file(f.string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0)
        << f;
  }
}
