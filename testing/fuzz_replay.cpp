// Replays the seed corpus of one fuzz target as an ordinary test, so every
// build runs it (under the sanitizers in a sanitizer tree). The test is
// compiled once for all fuzz targets; each replay program hands it its test
// suite name, its corpus folder under the source tree and the least number
// of seeds the folder must hold (fuzz_replay_entry.cpp), so that a corpus
// lost by mistake fails the test.
#include "testing/fuzz_replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/kxtest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

class SeedCorpus : public testing::Test {
 public:
  SeedCorpus(const char* corpus, int min_seeds) : corpus_(corpus), min_seeds_(min_seeds) {}

  void TestBody() override {
    const std::filesystem::path dir = std::filesystem::path(KX_SOURCE_DIR) / corpus_;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), static_cast<size_t>(min_seeds_));
    for (const auto& f : files) {
      const std::string data = kxt::read_file(f.string());
      EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                0)
          << f;
    }
  }

 private:
  const char* corpus_;
  int min_seeds_;
};

}  // namespace

namespace kxt {

bool register_fuzz_replay(const char* suite, const char* corpus, int min_seeds) {
  testing::RegisterTest(suite, "SeedCorpus", nullptr, nullptr, __FILE__, __LINE__,
                        [corpus, min_seeds]() -> SeedCorpus* {
                          return new SeedCorpus(corpus, min_seeds);
                        });
  return true;
}

}  // namespace kxt
