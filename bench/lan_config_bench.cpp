// Receive tables of the LAN receive task at scale: one receive table of
// 100 000 names (25 000 each of digital, analog, float and long analog
// tags, in shuffled file order) for the group ALL.
//
//   BM_RebuildFromCt   netwharf.ct read, each tag's type asked of the kernel,
//                      names sorted, cache written (the first start)
//   BM_LoadFromCache   netwharf.dat read and checked into the tables
//   BM_PlainCacheRead  the floor: the cache file's bytes read into memory
//   BM_BindLookups     10 000 names looked up for a station
//
// Aim: the cache load within 3x of the plain read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_db.h"
#include "common/ct/ct.h"
#include "lanrecv/config/netcfg.h"

namespace {

// Indexes run from 1 to this number and tag() keeps them in the upper 16 bits, so it must stay
// below 65536.
constexpr int kPerType = 25000;
constexpr int kTypes = 4;  // type numbers 0..3: digital, analog, float, long

std::string g_app;
std::vector<std::string> g_names;

// The type goes in the low half and the index in the high half: tag(2, 5) is 2 | 5 << 16 =
// 0x00050002.
uint32_t tag(int type, int index) { return static_cast<uint32_t>(type) | static_cast<uint32_t>(index) << 16; }

void write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  fputs(text.c_str(), f);
  fclose(f);
}

bool set_up() {
  // An entry's position here is the type number that tag() packs. Each count is kPerType + 1
  // because the names use indexes 1 to kPerType and leave index 0 unused.
  ktype types[kTypes] = {
      type_rec(KX_KIND_DIGITAL, kPerType + 1, 2, KX_LT_DIGITAL, 0, "DIGITAL"),
      type_rec(KX_KIND_NUMERIC, kPerType + 1, 2, KX_LT_ANALOG, 0, "ANALOG"),
      type_rec(KX_KIND_NUMERIC, kPerType + 1, 8, KX_LT_FLOAT, 0, "FLOAT"),
      type_rec(KX_KIND_NUMERIC, kPerType + 1, 4, KX_LT_LONG, 0, "LONG"),
  };
  if (bench_db_open_types("lan_config_bench", types, kTypes, 0) < 0) return false;
  // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/lancfgbench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  g_app = tmpl;
  std::filesystem::create_directories(g_app + "/net");
  std::filesystem::create_directories(g_app + "/MAIN/ct");
  setenv("KXDOMAIN", "MAIN", 1);
  write_file(g_app + "/net/local", "HERE\n");
  write_file(g_app + "/net/groups", "G1 = alpha, beta;\n");
  std::vector<NwRecvRecord> recs;
  for (int type = 0; type < kTypes; type++) {
    for (int i = 1; i <= kPerType; i++) {
      NwRecvRecord r{};
      r.id = tag(type, i);
      // Type 2 with i = 7 gives PLANT.AREA2.TAG000007. The area keeps names of different types
      // apart, and the zero padding makes the generated order already sorted, which is why the
      // records are shuffled below.
      snprintf(r.name, sizeof r.name, "PLANT.AREA%d.TAG%06d", type, i);
      recs.push_back(r);
      g_names.push_back(r.name);
    }
  }
  // The fixed seed repeats the same orders on every run of a build. Both shuffles draw on one
  // generator in turn, so the lookup order does not follow the file order.
  std::mt19937 rng(42);
  std::shuffle(recs.begin(), recs.end(), rng);
  std::shuffle(g_names.begin(), g_names.end(), rng);
  CtFile ct{};
  std::string dir = g_app + "/MAIN/ct";
  if (ct_create(&ct, dir.c_str(), "netwharf.ct") != CT_OK ||
      ct_add_table(&ct, "RECV", 1, NW_RECV_HEADER_SIZE, NW_RECV_RECORD_SIZE) != CT_OK)
    return false;
  uint8_t header[NW_RECV_HEADER_SIZE] = {};
  ct_write_table_header(&ct, header);
  std::vector<uint8_t> raw(recs.size() * NW_RECV_RECORD_SIZE);
  // Every record is encoded at its own offset in one buffer, so a single write starting at record
  // 0 stores them all.
  for (size_t i = 0; i < recs.size(); i++) nw_encode_recv_record(&raw[i * NW_RECV_RECORD_SIZE], &recs[i]);
  if (ct_write_records(&ct, raw.data(), 0, static_cast<uint32_t>(recs.size())) != CT_OK) return false;
  return ct_close(&ct) == CT_OK;
}

void read_config(NwConfig* cfg) {
  nw_init_config(cfg, g_app.c_str());
  nw_read_netconfig(cfg);
}

void BM_RebuildFromCt(benchmark::State& state) {
  NwConfig cfg;
  read_config(&cfg);
  for (auto _ : state) {
    // Only the load is timed. Each load may leave a cache file behind, so the file is removed
    // before every round; otherwise the next round could read it instead of rebuilding, which the
    // from_cache test reports as an error.
    state.PauseTiming();
    nw_clear_recv_tables(&cfg);
    std::filesystem::remove(g_app + "/MAIN/ct/netwharf.dat");
    state.ResumeTiming();
    if (nw_load_recv_tables(&cfg) != NW_OK || cfg.from_cache) state.SkipWithError("no rebuild");
  }
  state.SetItemsProcessed(state.iterations() * kPerType * kTypes);
  nw_free_config(&cfg);
}

void BM_LoadFromCache(benchmark::State& state) {
  NwConfig cfg;
  read_config(&cfg);
  nw_load_recv_tables(&cfg);  // makes sure the cache exists
  for (auto _ : state) {
    // Unlike in the rebuild, emptying the tables is part of the measured time here.
    nw_clear_recv_tables(&cfg);
    if (nw_read_cache(&cfg) != NW_OK) state.SkipWithError("cache not read");
  }
  state.SetItemsProcessed(state.iterations() * kPerType * kTypes);
  nw_free_config(&cfg);
}

void BM_PlainCacheRead(benchmark::State& state) {
  std::string path = g_app + "/MAIN/ct/netwharf.dat";
  // The size is taken once before timing, and file_size throws if the cache file does not exist
  // yet.
  size_t bytes = std::filesystem::file_size(path);
  for (auto _ : state) {
    FILE* f = fopen(path.c_str(), "rbe");
    // The buffer is allocated and freed in every round, so the floor includes the cost of fresh
    // memory as well as the read.
    uint8_t* buf = static_cast<uint8_t*>(malloc(bytes));
    size_t n = fread(buf, 1, bytes, f);
    fclose(f);
    benchmark::DoNotOptimize(buf[n - 1]);
    free(buf);
  }
  state.SetItemsProcessed(state.iterations() * kPerType * kTypes);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_BindLookups(benchmark::State& state) {
  NwConfig cfg;
  read_config(&cfg);
  nw_load_recv_tables(&cfg);
  const NwStation* st = nw_find_station(&cfg, "ALPHA");
  size_t found = 0;
  for (auto _ : state) {
    // The names are shuffled, so the first 10 000 are a mix of the four types.
    for (int i = 0; i < 10000; i++) {
      uint32_t id;
      found += nw_find_tag(&cfg, st, g_names[static_cast<size_t>(i)].c_str(), -1, &id);
    }
  }
  // The lookup results add up over all rounds: 3 iterations must give exactly 30 000.
  if (found != static_cast<size_t>(state.iterations()) * 10000) state.SkipWithError("a name was not found");
  state.SetItemsProcessed(state.iterations() * 10000);
  nw_free_config(&cfg);
}

// Benchmarks run in the order registered here, so the loads come before BM_PlainCacheRead, which
// needs the cache file but does not create it.
BENCHMARK(BM_RebuildFromCt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadFromCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCacheRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindLookups)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The database and files are built once, before any benchmark runs, and shared by them all; they
  // are released only after the last one.
  if (!set_up()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench_db_close();
  std::filesystem::remove_all(g_app);
  return 0;
}
