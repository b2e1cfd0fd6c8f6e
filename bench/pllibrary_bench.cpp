// A script library of 200 routines declaring 50 tags, as the table
// generator handles it: drw_open of its source (the handle reads the code
// and source files, the drawing takes the LIBRARY object over), then
// drw_write_file (the code file written again through a checked stream)
// and drw_close; beside the floor of the same file work: zlib alone
// reading both files whole and writing the code file's bytes as a new
// gzip file. Aim: within 3x of the floor.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwfile.h"
#include "graphics/drwopen.h"
#include "graphics/testsupport/grtest.h"
#include "scripthost/plbuild/plbuild.h"

namespace {

std::string read_gz(const std::string& path) {
  std::string out;
  gzFile in = gzopen(path.c_str(), "rb");
  if (!in) return out;
  char buf[65536];
  int n;
  while ((n = gzread(in, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(in);
  return out;
}

struct Fixture {
  std::string app, pls, plc;
  Fixture() {
    char tmpl[] = "/tmp/pllibrary_bench.XXXXXX";
    app = mkdtemp(tmpl);
    mkdir((app + "/dom").c_str(), 0700);
    mkdir((app + "/dom/drw").c_str(), 0700);
    pls = app + "/dom/drw/pumps.pls";
    plc = app + "/dom/drw/pumps.plc";
    grt_set_program_mode(3);
    if (pbuild_start(app.c_str()) != 0) std::abort();
    std::vector<std::string> names;
    std::vector<const char*> tags;
    for (int i = 0; i < 50; ++i) names.push_back("TAG" + std::to_string(i));
    for (const std::string& n : names) tags.push_back(n.c_str());
    tags.push_back(nullptr);
    const std::string prefix = pbuild_prefix("pumps.pls", "LIBRARY");
    std::string code;
    for (int i = 0; i < 200; ++i)
      code += "Sub " + prefix + "R" + std::to_string(i) + "()\n  Dim n As Long\n  n = " + names[i % 50] +
              ".Value + " + std::to_string(i) + "\nEnd Sub\n";
    if (pbuild_library("dom", "pumps.pls", code.c_str(), tags.data()) != 0) std::abort();
    grt_set_program_mode(1);
  }
  ~Fixture() { std::filesystem::remove_all(app); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LibraryOpenSave(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    DrwDrawing* d = drw_new(0);
    if (drw_open(d, "dom", f.pls.c_str(), DRW_ANY_FILE_ID) != 0) state.SkipWithError("open failed");
    if (drw_write_file(d, f.pls.c_str()) != 0) state.SkipWithError("save failed");
    drw_close(d);
  }
}
BENCHMARK(BM_LibraryOpenSave)->Unit(benchmark::kMicrosecond);

void BM_ZlibFloor(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string out = f.app + "/floor.gz";
  for (auto _ : state) {
    const std::string source = read_gz(f.pls);
    const std::string code = read_gz(f.plc);
    gzFile w = gzopen(out.c_str(), "wb");
    if (!w || gzwrite(w, code.data(), static_cast<unsigned>(code.size())) <= 0 || gzclose(w) != Z_OK)
      state.SkipWithError("compress failed");
    benchmark::DoNotOptimize(source.size());
  }
  state.counters["bytes"] = static_cast<double>(read_gz(f.pls).size() + read_gz(f.plc).size());
}
BENCHMARK(BM_ZlibFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
