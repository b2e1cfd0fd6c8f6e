// The database lock, beside the floor that the machine sets for it.
//
//   BM_KernelLockUnlock        kx_lock + kx_unlock of one task, uncontended
//   BM_RobustMutexLockUnlock   baseline: a bare robust process-shared mutex
//   BM_KernelContended/N       grants per second with N processes, each a
//                              task taking and releasing the lock in a loop
//   BM_FutexPingPong           baseline: hand-offs per second between two
//                              processes over two futex events, the least a
//                              hand-off from one sleeping process to another
//                              can cost
//   BM_LockAfterHolderKilled   how long kx_lock takes when the task holding
//                              the lock was killed inside its hold (the
//                              waiter finds the holder gone and cleans up
//                              after it); beside BM_FutexPingPong's hand-off
//
// The database lives under a private KXSHMPREFIX and goes when the program
// ends. Run: build/bench/kx_lock_bench
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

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

constexpr int kGrantsPerTask = 20000;
constexpr int kPingPongs = 50000;

// A page shared with the forked processes.
struct Shared {
  pthread_mutex_t mutex;
  uint32_t ready;
  uint32_t go;
  uint32_t ping;
  uint32_t pong;
  uint32_t waited_ms;
  uint32_t failed;
};

Shared* shared_page() {
  void* p = bench_shared_area(4096);
  if (!p) abort();
  return static_cast<Shared*>(p);
}

int g_task = -1;

void BM_KernelLockUnlock(benchmark::State& state) {
  for (auto _ : state) {
    if (kx_lock(g_task) != 0 || kx_unlock(g_task) != 0) state.SkipWithError("lock failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KernelLockUnlock);

void BM_RobustMutexLockUnlock(benchmark::State& state) {
  Shared* s = shared_page();
  kxos_mutex_init(&s->mutex);
  for (auto _ : state) {
    kxos_mutex_lock(&s->mutex);
    kxos_mutex_unlock(&s->mutex);
  }
  state.SetItemsProcessed(state.iterations());
  munmap(s, 4096);
}
BENCHMARK(BM_RobustMutexLockUnlock);

// Each child registers a task, waits for the start, takes and releases the
// lock kGrantsPerTask times, leaves and exits without running destructors.
void BM_KernelContended(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Shared* s = shared_page();
  for (auto _ : state) {
    s->ready = 0;
    s->go = 0;
    std::vector<pid_t> kids;
    for (int i = 0; i < n; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        std::string name = "bench" + std::to_string(i);
        int tid = kx_proc_init_app(name.c_str(), "bench", "BENCH", "MAIN", "op");
        __atomic_add_fetch(&s->ready, 1, __ATOMIC_SEQ_CST);
        while (!__atomic_load_n(&s->go, __ATOMIC_SEQ_CST)) {
        }
        int bad = tid < 0;
        for (int k = 0; k < kGrantsPerTask && !bad; ++k) bad = kx_lock(tid) != 0 || kx_unlock(tid) != 0;
        kx_proc_exit(tid);
        _exit(bad);
      }
      kids.push_back(pid);
    }
    while (__atomic_load_n(&s->ready, __ATOMIC_SEQ_CST) < static_cast<uint32_t>(n)) usleep(100);
    auto t0 = std::chrono::steady_clock::now();
    __atomic_store_n(&s->go, 1, __ATOMIC_SEQ_CST);
    bool ok = true;
    for (pid_t k : kids) {
      int st = 0;
      waitpid(k, &st, 0);
      ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    auto t1 = std::chrono::steady_clock::now();
    if (!ok) state.SkipWithError("a task failed");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * n * kGrantsPerTask);
  munmap(s, 4096);
}
BENCHMARK(BM_KernelContended)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FutexPingPong(benchmark::State& state) {
  Shared* s = shared_page();
  for (auto _ : state) {
    s->ping = s->pong = 0;
    pid_t pid = fork();
    if (pid == 0) {
      for (int k = 0; k < kPingPongs; ++k) {
        kxos_event_wait(&s->ping);
        kxos_event_set(&s->pong);
      }
      _exit(0);
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kPingPongs; ++k) {
      kxos_event_set(&s->ping);
      kxos_event_wait(&s->pong);
    }
    auto t1 = std::chrono::steady_clock::now();
    waitpid(pid, nullptr, 0);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * 2 * kPingPongs);  // two hand-offs per round
  munmap(s, 4096);
}
BENCHMARK(BM_FutexPingPong)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each round two children register: one takes the lock and is killed
// holding it (and collected); then the other, a fresh process that has not
// waited for the lock before, asks for it and times its kx_lock, which
// waits until it finds the holder gone. A child that cannot register says
// so as it says it is ready; the waiter leaves when the benchmark is gone.
void BM_LockAfterHolderKilled(benchmark::State& state) {
  Shared* s = shared_page();
  const pid_t bench = getpid();
  for (auto _ : state) {
    s->ready = 0;
    s->go = 0;
    s->failed = 0;
    s->waited_ms = 0;
    pid_t holder = fork();
    if (holder == 0) {
      int tid = kx_proc_init_app("holder", "bench", "BENCH", "MAIN", "op");
      if (tid < 0 || kx_lock(tid) != 0) __atomic_store_n(&s->failed, 1, __ATOMIC_SEQ_CST);
      __atomic_add_fetch(&s->ready, 1, __ATOMIC_SEQ_CST);
      for (;;) pause();
    }
    while (__atomic_load_n(&s->ready, __ATOMIC_SEQ_CST) < 1) usleep(100);
    pid_t waiter = fork();
    if (waiter == 0) {
      int tid = kx_proc_init_app("waiter", "bench", "BENCH", "MAIN", "op");
      if (tid < 0) __atomic_store_n(&s->failed, 1, __ATOMIC_SEQ_CST);
      __atomic_add_fetch(&s->ready, 1, __ATOMIC_SEQ_CST);
      while (!__atomic_load_n(&s->go, __ATOMIC_SEQ_CST))
        if (getppid() != bench) _exit(1);
      const int64_t t0 = kxos_mono_ms();
      const bool ok = tid >= 0 && kx_lock(tid) == 0 && kx_unlock(tid) == 0;
      __atomic_store_n(&s->waited_ms, static_cast<uint32_t>(kxos_mono_ms() - t0), __ATOMIC_SEQ_CST);
      kx_proc_exit(tid);
      _exit(ok ? 0 : 1);
    }
    while (__atomic_load_n(&s->ready, __ATOMIC_SEQ_CST) < 2) usleep(100);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    __atomic_store_n(&s->go, 1, __ATOMIC_SEQ_CST);
    int st = 0;
    waitpid(waiter, &st, 0);
    if (__atomic_load_n(&s->failed, __ATOMIC_SEQ_CST) || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      state.SkipWithError("a child could not register, or its kx_lock failed");
      break;
    }
    state.SetIterationTime(__atomic_load_n(&s->waited_ms, __ATOMIC_SEQ_CST) / 1000.0);
  }
  munmap(s, 4096);
}
BENCHMARK(BM_LockAfterHolderKilled)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_task = bench_db_open("kx_lock_bench", 10);
  if (g_task < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench_db_close();
  return 0;
}
