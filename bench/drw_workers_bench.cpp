// Bitmap loading and the blink tick, each beside its floor.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "graphics/gobjrec.h"
#include "graphics/gobjwork.h"
#include "graphics/grbitmap.h"
#include "graphics/grlists.h"
#include "graphics/testsupport/grtest.h"

namespace {

// Writes the test bitmap on the first call and hands out the same path afterwards, so both
// benchmarks read one file. The process id in the name keeps parallel runs apart.
const std::string& bitmap_file() {
  static std::string path;
  if (path.empty()) {
    path = "/tmp/drw_workers_bench_" + std::to_string(getpid()) + ".bmp";
    const uint32_t image = 12 + 1024 * 1024;
    std::string bytes = "BM";
    // Three 32-bit values, low byte first: the file size, a zero, and 26 as the offset of the
    // pixels. The size is 1048588 + 14 = 1048602.
    for (uint32_t v : {image + 14, 0u, 26u}) for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i));
    const uint16_t head[6] = {12, 0, 512, 512, 1, 24};
    for (int i = 1; i < 6; ++i) bytes += std::string{static_cast<char>(head[i]), static_cast<char>(head[i] >> 8)};
    // Pads with 'x' to exactly the size announced above.
    bytes.resize(14 + image, 'x');
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // Registered after path was constructed, so at exit it runs before path is destroyed. The
    // lambda needs no capture because path is static.
    std::atexit([] { std::remove(path.c_str()); });
  }
  return path;
}

void BM_BmpLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bmp_load(bitmap_file().c_str()));
  bmp_release();
}
BENCHMARK(BM_BmpLoad);

// Floor: zlib reads the same file into one buffer.
void BM_GzReadFloor(benchmark::State& state) {
  // Larger than the file of 1048602 bytes, so one gzread takes it whole; zlib passes data without
  // a gzip header through unchanged.
  std::vector<char> buf(2 * 1024 * 1024);
  for (auto _ : state) {
    gzFile gz = gzopen(bitmap_file().c_str(), "rb");
    benchmark::DoNotOptimize(gzread(gz, buf.data(), static_cast<unsigned>(buf.size())));
    gzclose(gz);
  }
}
BENCHMARK(BM_GzReadFloor);

constexpr int kObjects = 1000;

void BM_BlinkTick(benchmark::State& state) {
  grt_install();
  grt_set_answer(DSP_OP_object_lock, 0);
  DrwDrawing d{};
  d.first = gobj_create(&d, "ROOT");
  std::vector<DrwObject*> objects;
  for (int i = 0; i < kObjects; ++i) {
    DrwObject* o = gobj_create(&d, "BOX");
    // Odd objects blink fast and even ones slow, 500 of each.
    o->flags |= (i & 1) ? GOBJ_BLINK_FAST : GOBJ_BLINK_SLOW;
    gobj_add_watch(&d, o, 0);
    objects.push_back(o);
  }
  for (auto _ : state) {
    drw_blink_tick(&d);
    grt_clear_calls();
  }
  // The lists go before the objects that were put on watch.
  drw_free_lists(&d);
  for (DrwObject* o : objects) gobj_free(&d, o);
  gobj_free(&d, d.first);
  grt_uninstall();
}
BENCHMARK(BM_BlinkTick);

// Floor: the same phase toggles and flag changes in a plain loop.
void BM_FlagToggleFloor(benchmark::State& state) {
  std::vector<uint32_t> flags(kObjects);
  for (int i = 0; i < kObjects; ++i) flags[i] = (i & 1) ? 2 : 1;
  uint32_t phase = 0;
  for (auto _ : state) {
    // Bit 2 flips on each tick and bit 1 only when bit 2 comes on, half as often: phase runs 3, 1,
    // 2, 0. Flag 0x200 is cleared while an object's own bit is on and set while it is off.
    phase ^= 2;
    if (phase & 2) phase ^= 1;
    for (uint32_t& f : flags) f = (phase & (f & 3)) ? (f & ~0x200u) : (f | 0x200u);
    benchmark::DoNotOptimize(flags.data());
  }
}
BENCHMARK(BM_FlagToggleFloor);

}  // namespace

BENCHMARK_MAIN();
