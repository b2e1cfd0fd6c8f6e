// Loading a tag table into the translator's tag index: 1 000 to 100 000
// tags from a real pelda.ct, with the records in name order (the case that
// degenerates an unbalanced tree) and shuffled. The floor beside it sorts
// the same names with std::sort, which the load cannot beat by much.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/ct/ct.h"
#include "mathlogic/lang/pelda.h"
#include "mathlogic/lang/symtab.h"

namespace {

std::string temp_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/loombench.XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

std::vector<std::string> names(int n) {
  std::vector<std::string> v;
  char buf[32];
  for (int i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "TAG%07d", i);
    v.push_back(buf);
  }
  return v;
}

// Writes pelda_<n>_<sorted>.ct and returns its file name (without folder).
std::string table(int n, bool sorted) {
  std::string name = "p" + std::to_string(n) + (sorted ? "s" : "r") + ".ct";
  std::string path = temp_dir() + "/" + name;
  if (access(path.c_str(), F_OK) == 0) return name;
  std::vector<std::string> v = names(n);
  if (!sorted) std::shuffle(v.begin(), v.end(), std::mt19937(42));
  CtFile ct{};
  ct_create(&ct, temp_dir().c_str(), name.c_str());
  ct_add_table(&ct, "TAGS", PELDA_TAGS, 0, TAGDECL_SIZE);
  std::vector<uint8_t> buf(static_cast<size_t>(n) * TAGDECL_SIZE);
  for (int i = 0; i < n; ++i) {
    TagDeclRecord r{};
    r.tag_id = static_cast<uint32_t>(i);
    snprintf(r.name, sizeof r.name, "%s", v[static_cast<size_t>(i)].c_str());
    r.type = 1;
    tagdecl_encode(&buf[static_cast<size_t>(i) * TAGDECL_SIZE], &r);
  }
  ct_write_records(&ct, buf.data(), 0, static_cast<uint32_t>(n));
  ct_close(&ct);
  return name;
}

void quiet(void*, const char*) {}

void BM_LoadTags(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  bool sorted = state.range(1) != 0;
  std::string name = table(n, sorted);
  for (auto _ : state) {
    LoomCtx* ctx = loom_ctx_new();
    ctx->say = quiet;
    CtFile ct{};
    ct_open(&ct, temp_dir().c_str(), name.c_str());
    ct_select_table(&ct, 0);
    load_tag_table(ctx, &ct);
    ct_close(&ct);
    benchmark::DoNotOptimize(tag_index_find(&ctx->tags, "TAG0000001"));
    loom_ctx_free(ctx);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel(sorted ? "sorted" : "shuffled");
}
BENCHMARK(BM_LoadTags)
    ->ArgsProduct({{1000, 16384, 20000, 100000}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

void BM_SortNamesFloor(benchmark::State& state) {
  std::vector<std::string> v = names(static_cast<int>(state.range(0)));
  std::shuffle(v.begin(), v.end(), std::mt19937(42));
  for (auto _ : state) {
    std::vector<std::string> w = v;
    std::sort(w.begin(), w.end());
    benchmark::DoNotOptimize(w.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortNamesFloor)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
