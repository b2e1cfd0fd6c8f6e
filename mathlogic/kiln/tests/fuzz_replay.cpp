// Replays the seed corpora of the make-file and response-file fuzz targets
// as ordinary tests, so every build runs them (under the sanitizers in a
// sanitizer tree).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/kxtest.h"

extern "C" int kiln_make_fuzz_one(const uint8_t* data, size_t size);
extern "C" int kxld_resp_fuzz_one(const uint8_t* data, size_t size);

namespace {

void replay(const char* corpus, int (*one)(const uint8_t*, size_t)) {
  const std::filesystem::path dir = std::filesystem::path(KX_SOURCE_DIR) / "mathlogic/kiln/tests" / corpus;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 5u);
  for (const auto& f : files) {
    const std::string data = kxt::read_file(f.string());
    EXPECT_EQ(one(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0) << f;
  }
}

TEST(KilnFuzz, MakeFileSeedCorpus) { replay("make-corpus", kiln_make_fuzz_one); }
TEST(KilnFuzz, ResponseFileSeedCorpus) { replay("resp-corpus", kxld_resp_fuzz_one); }

}  // namespace
