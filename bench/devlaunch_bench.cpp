// DEVLAUNCH handing 100 device tables over 4 ports (25 tables per port, each
// with records of one port) to a trivial customisation program (/bin/true):
// per table two named shared objects are made, filled, the program started
// and waited for, and both objects let go. Beside it, starting and waiting
// for /bin/true 100 times through the same runner without any objects: the
// floor of the process starts alone. Items are tables (or starts), so the
// time per table is 1 / items_per_second.
//
//   build/bench/devlaunch_bench
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/ct/ct.h"
#include "devtools/runner/runner.h"

namespace {

constexpr int kTables = 100;
constexpr int kPorts = 4;
constexpr int kStationsPerPort = 8;
constexpr int kRecordsPerTable = 50;

struct TempRoot {
  std::string path;
  ~TempRoot() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};
TempRoot g_root;

void add(CtFile* ct, const char* name, char type, uint32_t header, uint32_t size,
         const std::vector<uint8_t>& recs) {
  std::vector<uint8_t> head(header ? header : 1, 0x11);
  if (ct_add_table(ct, name, static_cast<uint16_t>(type), header, size) != CT_OK) abort();
  if (header && ct_write_table_header(ct, head.data()) != CT_OK) abort();
  const uint32_t n = static_cast<uint32_t>(recs.size() / size);
  if (n && ct_write_records(ct, recs.data(), 0, n) != CT_OK) abort();
}

// An application with device "bnch" on ports 1 to 4 and an installation
// whose bnchcust.exe is /bin/true; returns {installation, application}.
std::pair<std::string, std::string> make_site() {
  char tmpl[] = "/tmp/devlaunchbench.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  g_root.path = tmpl;
  const std::string inst = g_root.path + "/inst", app = g_root.path + "/app";
  for (const std::string& d : {inst, inst + "/edi", inst + "/edi/bnch", app, app + "/ct", app + "/dct"})
    mkdir(d.c_str(), 0755);
  if (symlink("/bin/true", (inst + "/edi/bnch/bnchcust.exe").c_str()) != 0) abort();

  CtFile ct{};
  std::vector<uint8_t> devs(42 * kPorts, 0);
  for (int p = 0; p < kPorts; ++p) {
    ct_put_u16(&devs[42 * p], static_cast<uint16_t>(p + 1));
    memcpy(&devs[42 * p + 6], "bnch", 4);
  }
  if (ct_create(&ct, (app + "/ct").c_str(), "edi_dev.ct") != CT_OK) abort();
  add(&ct, "edi_dev", 'D', 0, 42, devs);
  if (ct_close(&ct) != CT_OK) abort();

  if (ct_create(&ct, (app + "/ct").c_str(), "bnch.ct") != CT_OK) abort();
  for (int p = 0; p < kPorts; ++p) {
    std::vector<uint8_t> st(46 * kStationsPerPort, 0);
    for (int s = 0; s < kStationsPerPort; ++s) ct_put_u16(&st[46 * s + 6], static_cast<uint16_t>(100 * (p + 1) + s));
    add(&ct, std::to_string(p + 1).c_str(), 'S', 16, 46, st);
  }
  for (int t = 0; t < kTables; ++t) {
    const int port = t % kPorts + 1;
    std::vector<uint8_t> recs(32 * kRecordsPerTable, 0x22);
    for (int r = 0; r < kRecordsPerTable; ++r)
      ct_put_u16(&recs[32 * r + 6], static_cast<uint16_t>(100 * port + r % kStationsPerPort));
    add(&ct, ("t" + std::to_string(t)).c_str(), 'E', 80, 32, recs);
  }
  if (ct_close(&ct) != CT_OK) abort();
  return {inst, app};
}

void BM_HandOver100Tables(benchmark::State& state) {
  const auto [inst, app] = make_site();
  const std::string p = "-P" + inst, a = "-A" + app;
  const char* argv[] = {DEVLAUNCH_PATH, "-R", p.c_str(), a.c_str(), nullptr};
  setenv("KXHOME", KX_HOME_DIR, 1);
  char prefix[64];
  snprintf(prefix, sizeof prefix, "devlaunchbench%d_", static_cast<int>(getpid()));
  setenv("KXSHMPREFIX", prefix, 1);
  for (auto _ : state) {
    if (run_program_v(argv, RUN_INHERIT) != 0) state.SkipWithError("devlaunch failed");
  }
  state.SetItemsProcessed(state.iterations() * kTables);
}
BENCHMARK(BM_HandOver100Tables)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Start100WithoutObjects(benchmark::State& state) {
  const char* argv[] = {"/bin/true", nullptr};
  for (auto _ : state) {
    for (int i = 0; i < kTables; ++i)
      if (run_program_v(argv, RUN_INHERIT) != 0) state.SkipWithError("start failed");
  }
  state.SetItemsProcessed(state.iterations() * kTables);
}
BENCHMARK(BM_Start100WithoutObjects)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
