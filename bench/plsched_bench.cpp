// The script scheduler's cost per run: 100 tag routine requests of distinct
// routines posted to one script object, then run_slices until all have
// ended (each routine adds to a module variable and ends in its first
// slice). The floor is the same 100 routines run straight on the engine:
// entry check, run creation, one slice and free, without queues, threads
// or reports. Items are runs.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>

#include "scripthost/host/plhost.h"
#include "scripthost/plsched/plsched.h"

// The program mode of a program that shows drawings and runs their scripts.
int in_table_generator() { return 0; }

namespace {

constexpr int kRuns = 100;

struct Host {
  PlObject* script = nullptr;
  std::string prefix;
  Host() {
    char dir[] = "/tmp/plsched_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr || plo_engine_start(dir) != 0) abort();
    script = new PlObject(nullptr, nullptr, "/app", "bench.g");
    script->loaded = 1;
    prefix = script->routine_prefix().c_str();
    std::string text = "Dim total As Long\n";
    for (int i = 0; i < kRuns; i++)
      text += "Sub " + prefix + "R" + std::to_string(i) + "()\ntotal = total + " + std::to_string(i) + "\nEnd Sub\n";
    void* block = nullptr;
    TextRecord error;
    if (plo_compile_text(text.c_str(), &block, error) != 0) abort();
    script->code.set(block, 0);
    bas_block_free(block);
  }
};

Host& host() {
  static Host h;
  return h;
}

void BM_Scheduler(benchmark::State& state) {
  Host& h = host();
  PlScheduler sched;
  pl_sched_install(&sched);
  for (auto _ : state) {
    for (int i = 0; i < kRuns; i++)
      h.script->post_request(new PlTagRequest(h.script, ("R" + std::to_string(i)).c_str()));
    while (sched.active().count || sched.pending().count) sched.run_slices(kRuns);
  }
  pl_sched_install(nullptr);
  state.SetItemsProcessed(state.iterations() * kRuns);
}
BENCHMARK(BM_Scheduler);

void BM_EngineFloor(benchmark::State& state) {
  Host& h = host();
  BasHandle module = h.script->code.load_module(plo_engine_instance());
  for (auto _ : state) {
    for (int i = 0; i < kRuns; i++) {
      BasEntry entry;
      pl_make_entry(&entry, (h.prefix + "R" + std::to_string(i)).c_str());
      if (h.script->code.check_entry(&entry) != 0) abort();
      int32_t err = 0;
      BasHandle run = bas_run_create(module, &entry, 4, &err);
      bas_run_slice(run);
      bas_run_free(run);
    }
  }
  bas_module_free(module);
  state.SetItemsProcessed(state.iterations() * kRuns);
}
BENCHMARK(BM_EngineFloor);

}  // namespace

BENCHMARK_MAIN();
