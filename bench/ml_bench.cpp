// Compiled math-and-logic procedures, translated by LOGICLOOM at build time
// and run on the run-time library, beside the same work written in C in the
// same run:
//   (a) sumloop: WHILE i < 1000000: sum = sum + i * 2.5, i = i + 1, WEND,
//       beside the C loop; per loop iteration;
//   (b) dbl: OUT = IN * 2 over two analog tags, beside a C loop of kx_lock,
//       kx_read, kx_unlock, kx_write; per procedure run;
//   (c) arrloop: WHILE j < 100000: v[j MOD 100] = v[j MOD 100] + j over a
//       local array, each subscript checked; per loop iteration.
// The procedures run on the value stack (one pool cell per operand, no
// allocation in the steady state) and reach the tags through the kernel, so
// (a) measures the stack machine's cost per operator and (b) the library's
// cost over the four kernel calls that bound it.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include "bench/bench_db.h"
#include "mathlogic/rtlib/include/tovren.h"

extern "C" {
void sumloop(void);
void dbl(void);
void arrloop(void);
extern double sum;
extern long asum;
}

namespace {

int g_tid = -1;

void BM_ProcedureLoop(benchmark::State& state) {
  for (auto _ : state) {
    clrstack();
    sumloop();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}

void BM_CLoop(benchmark::State& state) {
  for (auto _ : state) {
    double s = 0;
    for (long i = 0; i < 1000000; ++i) {
      s = s + static_cast<double>(i) * 2.5;
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}

void BM_ProcedureArrayLoop(benchmark::State& state) {
  for (auto _ : state) {
    clrstack();
    arrloop();
    benchmark::DoNotOptimize(asum);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}

void BM_ProcedureTags(benchmark::State& state) {
  for (auto _ : state) {
    clrstack();
    dbl();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_KernelTags(benchmark::State& state) {
  const uint32_t in = 0, out = 1u << 16;
  int16_t v = 0;
  for (auto _ : state) {
    kx_lock(g_tid);
    kx_read(g_tid, &in, 1, &v);
    kx_unlock(g_tid);
    int16_t w = static_cast<int16_t>(v * 2);
    kx_write(g_tid, &out, 1, &w);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ProcedureLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcedureArrayLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcedureTags)->Iterations(100000);
BENCHMARK(BM_KernelTags)->Iterations(100000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_tid = bench_db_open("ml_bench", 10);
  if (g_tid < 0) return 1;
  // The procedures' task joins the same instance beside the benchmark's.
  setenv("KXNAME", "BENCH", 1);
  setenv("KXDOMAIN", "MAIN", 1);
  setenv("KXUSER", "op", 1);
  if (tov_start(argc, argv) != TOV_OK || tov_bind_tags(Tagarrays, Num_arrays, ML_BENCH_DIR) != TOV_OK) {
    fprintf(stderr, "ml_bench: the run-time library cannot start\n");
    bench_db_close();
    return 1;
  }
  const uint32_t in = 0;
  const int16_t seven = 7;
  kx_write(g_tid, &in, 1, &seven);
  benchmark::RunSpecifiedBenchmarks();
  tov_stop();
  benchmark::Shutdown();
  bench_db_close();
  return 0;
}
