// A task's registration and exit beside the size of the database, and what
// they cost the other tasks.
//
//   BM_RegisterExit/N      kx_proc_init_app + kx_proc_exit of one task on a
//                          database of N analog tags (types of at most
//                          50,000 tags). N = 1,000 is the floor of the
//                          larger sizes: the cost must not grow with N.
//   BM_RegisterMarkExit/N  the same with a kx_set_wait of one tag between
//                          them, so that the exit has a wait bit to clear.
//   BM_ReadBesideExits/E   single-tag kx_read of the benchmark task on a
//                          database of 1,000,000 tags while another process
//                          registers and exits 100 times (E = 1), beside the
//                          same reads with that process idle (E = 0, the
//                          floor): max_ns, p999_ns and p50_ns of the reads.
//                          The other process has registered and left once
//                          before the reads begin, in both cases.
//
// Each database lives under a private KXSHMPREFIX and goes with the
// benchmark that made it. Run: build/bench/kx_exit_bench
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_db.h"
#include "kernel/kx.h"

namespace {

constexpr int kBigDb = 1000000;
constexpr int kExits = 100;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A type holds at most 65,535 tags: the database spreads its tags over
// analog types of at most 50,000 each. The benchmark's task is "main"; the
// task that comes and goes is "worker".
constexpr int kPerType = 50000;
int open_db(int tags) {
  static ktype types[KX_MAX_TYPES];
  int n = (tags + kPerType - 1) / kPerType;
  for (int i = 0; i < n; ++i) {
    char name[16];
    snprintf(name, sizeof name, "ANALOG%d", i);
    types[i] = type_rec(KX_KIND_NUMERIC, i + 1 < n ? kPerType : tags - kPerType * (n - 1), 2, KX_LT_ANALOG, 0, name);
  }
  return bench_db_open_types("kx_exit_bench", types, n, 0);
}

// Registers the worker, with `mark` sets its wait bit on the tag, and
// leaves: 0, or -1.
int worker_round(bool mark, uint32_t id) {
  int tid = kx_proc_init_app("worker", "bench", "BENCH", "MAIN", "op");
  if (tid < 0) return -1;
  int rc = mark ? kx_set_wait(tid, &id, 1) : 0;
  return kx_proc_exit(tid) == 0 && rc == 0 ? 0 : -1;
}

void register_exit(benchmark::State& state, bool mark) {
  const int n = static_cast<int>(state.range(0));
  if (open_db(n) < 0) {
    state.SkipWithError("cannot set up the database");
    return;
  }
  uint32_t id = static_cast<uint32_t>(n > kPerType ? kPerType - 1 : n - 1) << 16;  // the last tag of type 0
  for (auto _ : state)
    if (worker_round(mark, id) != 0) {
      state.SkipWithError("registration failed");
      break;
    }
  bench_db_close();
}

void BM_RegisterExit(benchmark::State& state) { register_exit(state, false); }
BENCHMARK(BM_RegisterExit)->Arg(1000)->Arg(100000)->Arg(kBigDb)->Unit(benchmark::kMicrosecond);

void BM_RegisterMarkExit(benchmark::State& state) { register_exit(state, true); }
BENCHMARK(BM_RegisterMarkExit)->Arg(1000)->Arg(100000)->Arg(kBigDb)->Unit(benchmark::kMicrosecond);

void BM_ReadBesideExits(benchmark::State& state) {
  const bool exits = state.range(0) != 0;
  int task = open_db(kBigDb);
  if (task < 0) {
    state.SkipWithError("cannot set up the database");
    return;
  }
  uint32_t id = 0;
  std::vector<int64_t> samples;
  samples.reserve(1 << 20);
  uint32_t* ready = static_cast<uint32_t*>(bench_shared_area(sizeof(uint32_t)));
  for (auto _ : state) {
    // The other process registers and exits once before the reads begin (its
    // first touches of the database's pages are no part of an exit); the
    // reads run as long as it works, at least 20,000 of them.
    __atomic_store_n(ready, 0, __ATOMIC_SEQ_CST);
    pid_t pid = fork();
    if (pid == 0) {
      int bad = worker_round(false, 0) != 0;
      __atomic_store_n(ready, 1, __ATOMIC_SEQ_CST);
      for (int k = 1; k <= kExits && exits && !bad; ++k) bad = worker_round(false, 0) != 0;
      _exit(bad);
    }
    while (!__atomic_load_n(ready, __ATOMIC_SEQ_CST)) {
    }
    int st = 0;
    bool done = false;
    for (int k = 0; !done || k < 20000; ++k) {
      int16_t v;
      int64_t t0 = now_ns();
      if (kx_read(task, &id, 1, &v) != 0) state.SkipWithError("kx_read failed");
      samples.push_back(now_ns() - t0);
      if (!done && (k & 63) == 0) done = waitpid(pid, &st, WNOHANG) == pid;
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("the other process failed");
  }
  std::sort(samples.begin(), samples.end());
  state.counters["reads"] = static_cast<double>(samples.size());
  state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
  state.counters["p999_ns"] = static_cast<double>(samples[samples.size() * 999 / 1000]);
  state.counters["max_ns"] = static_cast<double>(samples.back());
  munmap(ready, sizeof(uint32_t));
  bench_db_close();
}
BENCHMARK(BM_ReadBesideExits)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
