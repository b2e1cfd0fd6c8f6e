// A stop/continue campaign: tasks stopped (SIGSTOP) and continued at random
// while the others take the database lock, exchange values through change
// waits and write. What it reports, beside the stops it made:
//
//   max_wait_ms     the longest wait for the lock of a task that ran
//                   throughout (kx_lock of the lockers, kx_write of the
//                   exchange partners), leaving out the waits during which a
//                   stopped process truly held the lock or the kernel's
//                   section (such a holder cannot be passed by; those waits
//                   are counted in `behind_holder`)
//   waits           lock waits measured
//   behind_holder   waits left out because a stopped process held the lock
//   holder_stops    stops that caught a process holding the lock or section
//   rounds          values that went round an exchange pair (driver writes
//                   A, echo copies it to B, driver waits for it)
//   lost            exchange pairs that did not finish once every task ran
//                   again: a lost change or wake-up leaves one asleep
//
// Each round of the campaign stops one task chosen at random (fixed seed)
// for 1 to 400 ms. The campaign lasts 15 s, or KXSTOP_SECONDS seconds (a
// campaign of minutes is run by hand: KXSTOP_SECONDS=180).
// Run: build/bench/kx_stop_bench
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_db.h"
#include "kernel/kx.h"
#include "platform/os/kxos.h"

namespace {

constexpr int kPairs = 2;    // driver and echo
constexpr int kLockers = 2;  // kx_lock, a read, kx_unlock in a loop
constexpr int kWorkers = 2 * kPairs + kLockers;

struct Worker {
  pid_t pid;
  uint32_t epoch;  // odd while the campaign has it stopped
  uint32_t max_wait_us;
  uint64_t waits;
  uint64_t behind_holder;
  uint64_t rounds;
  uint32_t done;
};

struct Page {
  uint32_t go;
  uint32_t stop_run;
  uint32_t holder_epoch;  // odd while a stopped process holds the lock
  uint32_t ready;
  Worker w[kWorkers];
};

int64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

uint32_t load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

// Times one lock-taking call of worker `me`: counted when neither the worker
// itself nor a holder of the lock was stopped while it lasted.
template <class F>
bool timed(Page* pg, Worker* me, F call) {
  const uint32_t e0 = load(&me->epoch), h0 = load(&pg->holder_epoch);
  const int64_t t0 = now_us();
  bool ok = call();
  const int64_t us = now_us() - t0;
  if (load(&me->epoch) != e0 || (e0 & 1)) return ok;  // it was stopped itself
  if (load(&pg->holder_epoch) != h0 || (h0 & 1)) {
    ++me->behind_holder;
    return ok;
  }
  ++me->waits;
  if (us > me->max_wait_us) me->max_wait_us = static_cast<uint32_t>(us);
  return ok;
}

// The tags: pair k exchanges through analog tags 2k (A) and 2k + 1 (B);
// tag 63 is read by the lockers.
uint32_t tag_of(int index) { return static_cast<uint32_t>(index) << 16; }

[[noreturn]] void worker_main(Page* pg, int i) {
  Worker* me = &pg->w[i];
  char name[16];
  snprintf(name, sizeof name, "w%d", i);
  int tid = kx_proc_init_app(name, "campaign", "BENCH", "MAIN", "op");
  if (tid < 0) _exit(2);
  __atomic_add_fetch(&pg->ready, 1, __ATOMIC_ACQ_REL);
  while (!load(&pg->go)) usleep(1000);
  int rc = 0;
  if (i < 2 * kPairs) {
    const int k = i / 2;
    uint32_t a = tag_of(2 * k), b = tag_of(2 * k + 1);
    const bool driver = i % 2 == 0;
    int16_t v = 0;
    for (;;) {
      uint32_t index = 0;
      int16_t got = 0;
      if (driver) {
        const bool last = load(&pg->stop_run) != 0;
        v = last ? -1 : static_cast<int16_t>(v % 30000 + 1);
        if (!timed(pg, me, [&] { return kx_write(tid, &a, 1, &v) == 0; })) {
          rc = 3;
          break;
        }
        if (last) break;
        do {
          if (kx_change_wait(tid, &b, 1, &index, &got) != 0) rc = 4;
        } while (rc == 0 && got != v);
        if (rc) break;
        ++me->rounds;
      } else {
        if (kx_change_wait(tid, &a, 1, &index, &got) != 0) {
          rc = 4;
          break;
        }
        if (!timed(pg, me, [&] { return kx_write(tid, &b, 1, &got) == 0; })) {
          rc = 3;
          break;
        }
        if (got == -1) break;
      }
    }
  } else {
    uint32_t t = tag_of(63);
    while (!load(&pg->stop_run)) {
      int16_t x;
      if (!timed(pg, me, [&] { return kx_lock(tid) == 0; }) || kx_read(tid, &t, 1, &x) != 0 || kx_unlock(tid) != 0) {
        rc = 3;
        break;
      }
    }
  }
  kx_proc_exit(tid);
  me->done = 1;
  _exit(rc);
}

bool stopped(pid_t pid) { return kxos_proc_stopped(pid, kxos_proc_start(pid)); }

void BM_StopCampaign(benchmark::State& state) {
  const char* env = getenv("KXSTOP_SECONDS");
  const int seconds = env && atoi(env) > 0 ? atoi(env) : 15;
  for (auto _ : state) {
    Page* pg = static_cast<Page*>(bench_shared_area(sizeof(Page)));
    if (!pg) {
      state.SkipWithError("no shared page");
      return;
    }
    for (int i = 0; i < kWorkers; ++i) {
      pid_t pid = fork();
      if (pid == 0) worker_main(pg, i);
      pg->w[i].pid = pid;
    }
    while (load(&pg->ready) < kWorkers) usleep(1000);
    __atomic_store_n(&pg->go, 1, __ATOMIC_RELEASE);
    std::mt19937 rng(93);
    uint64_t stops = 0, holder_stops = 0;
    const int64_t end = now_us() + static_cast<int64_t>(seconds) * 1000000;
    const int64_t t0 = now_us();
    while (now_us() < end) {
      Worker* w = &pg->w[rng() % kWorkers];
      __atomic_add_fetch(&w->epoch, 1, __ATOMIC_ACQ_REL);
      kill(w->pid, SIGSTOP);
      for (int n = 0; n < 10000 && !stopped(w->pid) && !w->done; ++n) usleep(100);
      const bool holds = static_cast<pid_t>(kx_holder_pid(nullptr, nullptr)) == w->pid;
      if (holds) {
        ++holder_stops;
        __atomic_add_fetch(&pg->holder_epoch, 1, __ATOMIC_ACQ_REL);
      }
      usleep(1000 * (1 + rng() % 400));
      if (holds) __atomic_add_fetch(&pg->holder_epoch, 1, __ATOMIC_ACQ_REL);
      kill(w->pid, SIGCONT);
      __atomic_add_fetch(&w->epoch, 1, __ATOMIC_ACQ_REL);
      ++stops;
      usleep(1000 * (rng() % 50));
    }
    __atomic_store_n(&pg->stop_run, 1, __ATOMIC_RELEASE);
    // Every task runs again: each pair must finish; the bound is only
    // against a lost wake-up, which would leave one asleep for good.
    int lost = 0;
    const int64_t guard = now_us() + 30000000;
    for (int i = 0; i < kWorkers; ++i) {
      int st = 0;
      pid_t r = 0;
      while ((r = waitpid(pg->w[i].pid, &st, WNOHANG)) == 0 && now_us() < guard) usleep(1000);
      if (r == 0) {
        kill(pg->w[i].pid, SIGKILL);
        waitpid(pg->w[i].pid, &st, 0);
        if (i < 2 * kPairs) ++lost;
      } else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        state.SkipWithError("a worker failed");
      }
    }
    state.SetIterationTime(static_cast<double>(now_us() - t0) / 1e6);
    uint32_t max_us = 0;
    uint64_t waits = 0, behind = 0, rounds = 0;
    for (const Worker& w : pg->w) {
      if (w.max_wait_us > max_us) max_us = w.max_wait_us;
      waits += w.waits;
      behind += w.behind_holder;
      rounds += w.rounds;
    }
    state.counters["max_wait_ms"] = max_us / 1000.0;
    state.counters["waits"] = static_cast<double>(waits);
    state.counters["behind_holder"] = static_cast<double>(behind);
    state.counters["stops"] = static_cast<double>(stops);
    state.counters["holder_stops"] = static_cast<double>(holder_stops);
    state.counters["rounds"] = static_cast<double>(rounds);
    state.counters["lost"] = lost;
    munmap(pg, sizeof(Page));
  }
}
BENCHMARK(BM_StopCampaign)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  ktype t = type_rec(KX_KIND_NUMERIC, 64, 2, KX_LT_ANALOG, 0, "ANALOG");
  static kproc tpl[KX_NSLOTS];
  (void)tpl;
  if (bench_db_open_types("kx_stop_bench", &t, 1, 0) < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench_db_close();
  return 0;
}
