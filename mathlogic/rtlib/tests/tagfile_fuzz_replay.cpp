// Replays the seed corpus of the tag definition file fuzz target as an
// ordinary test, so every build runs it (under the sanitizers in a sanitizer
// tree), and checks which seeds parse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mathlogic/rtlib/tovrt.h"
#include "testing/kxtest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(TagFileFuzz, SeedCorpus) {
  const std::filesystem::path dir = std::filesystem::path(KX_SOURCE_DIR) / "mathlogic/rtlib/tests/tagfile-corpus";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 8u);
  static tov_taglist list;
  for (const auto& f : files) {
    const std::string data = kxt::read_file(f.string());
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes, data.size()), 0) << f;
    // Seeds named "ok-*" are valid files, the others are refused.
    bool ok = f.filename().string().rfind("ok-", 0) == 0;
    EXPECT_EQ(tov_parse_tag_file(bytes, data.size(), &list) == 0, ok) << f;
  }
}
