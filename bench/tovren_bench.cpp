// The run copy of a 1 MiB built program: TOVREN's copy (temporary file,
// fsync, mode and time, rename over the old copy) beside
// std::filesystem::copy_file over the old copy (no sync, no rename), the
// floor of any copy.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mathlogic/tovren/launcher.h"

namespace {

struct Files {
  std::string dir, src, dst;
  Files() {
    char tmpl[] = "/tmp/tovren_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    src = dir + "/cshared.exe";
    dst = dir + "/cshared1.exe";
    std::ofstream(src, std::ios::binary) << std::string(1 << 20, 'x');
  }
  ~Files() { std::filesystem::remove_all(dir); }
};

void BM_TovrenCopy(benchmark::State& state) {
  Files f;
  for (auto _ : state)
    if (tovren_copy(f.src.c_str(), f.dst.c_str()) != TOVCOPY_OK) state.SkipWithError("copy failed");
}
BENCHMARK(BM_TovrenCopy)->Unit(benchmark::kMicrosecond);

void BM_PlainCopyFloor(benchmark::State& state) {
  Files f;
  for (auto _ : state)
    std::filesystem::copy_file(f.src, f.dst, std::filesystem::copy_options::overwrite_existing);
}
BENCHMARK(BM_PlainCopyFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
