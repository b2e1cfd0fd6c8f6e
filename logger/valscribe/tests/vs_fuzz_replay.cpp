// Replays the seed corpus of the valscribe.ct record decoders' fuzz target as an
// ordinary test, so every build runs it (under the sanitizers in build-san/).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/kxtest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(VsFuzz, SeedCorpus) {
  const std::filesystem::path dir = std::filesystem::path(KX_SOURCE_DIR) / "logger/valscribe/tests/fuzz-corpus";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 3u);
  for (const auto& f : files) {
    const std::string data = kxt::read_file(f.string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0) << f;
  }
}
