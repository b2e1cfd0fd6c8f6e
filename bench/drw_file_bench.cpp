// A drawing of 10,000 objects (composites of BOX, TEXT, POLYGON and
// ELLIPSE members): drw_write_file (records into a temporary file, gzip
// into a file beside the drawing, synced and renamed over it) plus
// drw_load_file into a new drawing, beside the floor of the same work: zlib
// alone writing the same uncompressed image as a gzip file and reading it
// back. Aim: within 3x of the floor.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwfile.h"
#include "graphics/testsupport/grtest.h"

namespace {

struct Fixture {
  std::string dir, file;
  DrwDrawing* drawing = nullptr;
  std::string image;
  Fixture() {
    grt_set_program_mode(1);
    char tmpl[] = "/tmp/drw_file_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    file = dir + "/big.g";
    drawing = dbuild_sample(10000);
    if (!drawing || drw_write_file(drawing, file.c_str()) != 0 || dbuild_load_image(file.c_str(), &image) != 0)
      std::abort();
  }
  ~Fixture() {
    dbuild_free(drawing);
    std::filesystem::remove_all(dir);
  }
};

void BM_DrawingWriteRead(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    if (drw_write_file(f.drawing, f.file.c_str()) != 0) state.SkipWithError("write failed");
    DrwDrawing* d = static_cast<DrwDrawing*>(gr_alloc_zero(sizeof(DrwDrawing)));
    if (drw_load_file(d, f.file.c_str(), DRW_ANY_FILE_ID) != 0) state.SkipWithError("read failed");
    dbuild_free(d);
  }
  state.counters["bytes"] = static_cast<double>(f.image.size());
}
BENCHMARK(BM_DrawingWriteRead)->Unit(benchmark::kMillisecond);

void BM_ZlibFloor(benchmark::State& state) {
  Fixture f;
  const std::string gz = f.dir + "/floor.gz";
  std::string back(f.image.size(), '\0');
  for (auto _ : state) {
    gzFile out = gzopen(gz.c_str(), "wb");
    if (!out || gzwrite(out, f.image.data(), static_cast<unsigned>(f.image.size())) <= 0 || gzclose(out) != Z_OK)
      state.SkipWithError("compress failed");
    gzFile in = gzopen(gz.c_str(), "rb");
    if (!in || gzread(in, back.data(), static_cast<unsigned>(back.size())) != static_cast<int>(back.size()))
      state.SkipWithError("decompress failed");
    gzclose(in);
  }
  state.counters["bytes"] = static_cast<double>(f.image.size());
}
BENCHMARK(BM_ZlibFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
