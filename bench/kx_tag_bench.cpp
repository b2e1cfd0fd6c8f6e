// Tag access, beside the floor that the machine sets for it.
//
//   BM_KernelRead/N          kx_read of N analog tags, uncontended
//   BM_KernelWrite/N         kx_write of N analog tags, uncontended, the
//                            same values every time (nothing changes)
//   BM_KernelWriteChanging/N kx_write of N analog tags whose values all
//                            change on every call (two buffers in turn), so
//                            that every tag is stored and marked changed
//   BM_MutexMemcpy/N         baseline: memcpy of the same 2*N bytes under a
//                            bare robust process-shared mutex
//   (ns per call is the time column; ns_per_tag divides it by N)
//
//   BM_KernelWakeLatency     one-way latency from kx_write in one process to
//                            the return of kx_change_wait in another process
//                            that slept on that tag: p50_ns and p99_ns
//   BM_FutexHalfRoundTrip    baseline: half a raw futex round trip between
//                            two processes: p50_ns and p99_ns
//
// The database lives under a private KXSHMPREFIX and goes when the program
// ends. Run: build/bench/kx_tag_bench
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_db.h"
#include "kernel/kx.h"
#include "platform/os/kxos.h"

namespace {

constexpr int kMaxTags = 4096;
constexpr int kSamples = 20000;
constexpr uint32_t kAnalogType = 0;

uint32_t g_ids[kMaxTags];
int g_task = -1;

// A shared area for the forked processes: events, the start time of the
// current sample and the samples themselves.
struct Shared {
  pthread_mutex_t mutex;
  uint32_t ping;
  uint32_t pong;
  uint32_t ready;
  uint32_t pad;
  int64_t sent_ns;
  int64_t samples[kSamples];
};

Shared* shared_area() {
  void* p = bench_shared_area(sizeof(Shared));
  if (!p) abort();
  return static_cast<Shared*>(p);
}

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Lets a peer that has announced it is about to sleep get into the kernel,
// so that every sample measures a wake-up from sleep.
void let_peer_sleep() {
  int64_t until = now_ns() + 50000;
  while (now_ns() < until) {
  }
}

void per_tag(benchmark::State& state, int n) {
  state.counters["ns_per_tag"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * n,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_KernelRead(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<int16_t> buf(n);
  for (auto _ : state) {
    if (kx_read(g_task, g_ids, n, buf.data()) != 0) state.SkipWithError("kx_read failed");
    benchmark::DoNotOptimize(buf.data());
  }
  per_tag(state, n);
}
BENCHMARK(BM_KernelRead)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);

void BM_KernelWrite(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<int16_t> buf(n);
  for (int i = 0; i < n; ++i) buf[i] = static_cast<int16_t>(i);
  for (auto _ : state) {
    if (kx_write(g_task, g_ids, n, buf.data()) != 0) state.SkipWithError("kx_write failed");
    benchmark::ClobberMemory();
  }
  per_tag(state, n);
}
BENCHMARK(BM_KernelWrite)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);

void BM_KernelWriteChanging(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<int16_t> bufs[2] = {std::vector<int16_t>(n), std::vector<int16_t>(n)};
  for (int i = 0; i < n; ++i) {
    bufs[0][i] = static_cast<int16_t>(i);
    bufs[1][i] = static_cast<int16_t>(i + 1);
  }
  unsigned turn = 0;
  for (auto _ : state) {
    if (kx_write(g_task, g_ids, n, bufs[turn & 1].data()) != 0) state.SkipWithError("kx_write failed");
    ++turn;
    benchmark::ClobberMemory();
  }
  per_tag(state, n);
}
BENCHMARK(BM_KernelWriteChanging)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);

void BM_MutexMemcpy(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Shared* s = shared_area();
  kxos_mutex_init(&s->mutex);
  std::vector<int16_t> src(n, 7), dst(n);
  for (auto _ : state) {
    kxos_mutex_lock(&s->mutex);
    memcpy(dst.data(), src.data(), n * sizeof(int16_t));
    benchmark::ClobberMemory();
    kxos_mutex_unlock(&s->mutex);
  }
  per_tag(state, n);
  munmap(s, sizeof(Shared));
}
BENCHMARK(BM_MutexMemcpy)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);

void report(benchmark::State& state, Shared* s, double scale) {
  std::vector<int64_t> v(s->samples, s->samples + kSamples);
  std::sort(v.begin(), v.end());
  state.counters["p50_ns"] = static_cast<double>(v[kSamples / 2]) * scale;
  state.counters["p99_ns"] = static_cast<double>(v[kSamples * 99 / 100]) * scale;
}

// The child registers a task and sleeps in kx_change_wait on one tag; it
// stamps the time it returns, acknowledges, and waits again. The parent
// writes the tag once the child has announced it is about to wait.
void BM_KernelWakeLatency(benchmark::State& state) {
  Shared* s = shared_area();
  for (auto _ : state) {
    s->ping = s->pong = s->ready = 0;
    pid_t pid = fork();
    if (pid == 0) {
      int tid = kx_proc_init_app("waiter", "bench", "BENCH", "MAIN", "op");
      int16_t v = 0;
      uint32_t index = 0;
      kx_read(tid, g_ids, 1, &v);  // starts from a clear change bit
      int bad = tid < 0;
      for (int k = 0; k < kSamples && !bad;) {
        __atomic_store_n(&s->ready, 1, __ATOMIC_SEQ_CST);
        index = 0;
        int r = kx_change_wait(tid, g_ids, 1, &index, &v);
        int64_t t1 = now_ns();
        if (r != 0) {
          bad = kx_errno(tid) != KX_ENOCHANGE;  // woken with nothing changed: wait again
          continue;
        }
        s->samples[k++] = t1 - __atomic_load_n(&s->sent_ns, __ATOMIC_SEQ_CST);
        __atomic_store_n(&s->ready, 0, __ATOMIC_SEQ_CST);
        kxos_event_set(&s->pong);
      }
      kx_proc_exit(tid);
      _exit(bad);
    }
    // Every write must change the tag, whatever an earlier benchmark left in it.
    int16_t val = 0;
    kx_read_no_clear(g_task, g_ids, 1, &val);
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kSamples; ++k) {
      while (!__atomic_load_n(&s->ready, __ATOMIC_SEQ_CST)) {
      }
      let_peer_sleep();
      ++val;
      __atomic_store_n(&s->sent_ns, now_ns(), __ATOMIC_SEQ_CST);
      if (kx_write(g_task, g_ids, 1, &val) != 0) {
        state.SkipWithError("kx_write failed");
        break;
      }
      kxos_event_wait(&s->pong);
    }
    auto t1 = std::chrono::steady_clock::now();
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("the waiter failed");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  report(state, s, 1.0);
  munmap(s, sizeof(Shared));
}
BENCHMARK(BM_KernelWakeLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Round trips over two futex events; the child announces it is about to
// sleep on the first, as the kernel waiter does, so that both halves are
// wake-ups from sleep. Each sample is half a round trip.
void BM_FutexHalfRoundTrip(benchmark::State& state) {
  Shared* s = shared_area();
  for (auto _ : state) {
    s->ping = s->pong = s->ready = 0;
    pid_t pid = fork();
    if (pid == 0) {
      for (int k = 0; k < kSamples; ++k) {
        __atomic_store_n(&s->ready, 1, __ATOMIC_SEQ_CST);
        kxos_event_wait(&s->ping);
        __atomic_store_n(&s->ready, 0, __ATOMIC_SEQ_CST);
        kxos_event_set(&s->pong);
      }
      _exit(0);
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kSamples; ++k) {
      while (!__atomic_load_n(&s->ready, __ATOMIC_SEQ_CST)) {
      }
      let_peer_sleep();
      int64_t a = now_ns();
      kxos_event_set(&s->ping);
      kxos_event_wait(&s->pong);
      s->samples[k] = now_ns() - a;
    }
    auto t1 = std::chrono::steady_clock::now();
    waitpid(pid, nullptr, 0);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  report(state, s, 0.5);
  munmap(s, sizeof(Shared));
}
BENCHMARK(BM_FutexHalfRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_task = bench_db_open("kx_tag_bench", kMaxTags);
  if (g_task < 0) return 1;
  for (int i = 0; i < kMaxTags; ++i) g_ids[i] = kAnalogType | (static_cast<uint32_t>(i) << 16);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench_db_close();
  return 0;
}
