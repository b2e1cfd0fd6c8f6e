// The stop of a domain of 15 demo tasks through the task-control library, as
// the run-time manager stops it: rtm_stop_tasks walks the tasks in falling
// start order, sets each one's termination flag and waits until it has left
// its slot before the next, then waits until every process has ended (their
// own ends, the release of the database, run beside the later stops; the
// waits wake as a process ends, not on whole seconds; a task still running
// when its stop wait is over would be ended by force, which this domain
// never needs).
// Beside it, the floor: the same 15 tasks asked to stop all at once and
// waited for together, which is the tasks' own time to notice the flag (a
// demo task looks every 20 ms) and end, each wait again lasting until the
// process has ended. The sequential walk costs about 15 of the tasks' own
// stop times; the floor about one. Each iteration starts the tasks again
// (not timed). Times are per domain stop.
//
//   build/bench/rtm_stop_bench
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "common/msg/msg.h"
#include "runtime/rtmlib.h"
#include "runtime/rtmtables.h"

namespace {

constexpr int kTasks = 15;

struct Domain {
  std::string root;
  int me = -1;
  uint32_t mask = 0;
  ~Domain() {
    if (me >= 0) kx_exit_app(me);
    if (!root.empty()) std::filesystem::remove_all(root);
  }
};

// The application (one domain, the manager and 15 demo tasks in start order
// 1 to 15), its database and this process as the manager in slot 0.
Domain* make_domain() {
  static Domain d;
  if (d.me >= 0) return &d;
  char tmpl[] = "/tmp/rtmstopbench.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  d.root = tmpl;
  char prefix[64];
  snprintf(prefix, sizeof prefix, "rtmstopbench%d_", static_cast<int>(getpid()));
  setenv("KXSHMPREFIX", prefix, 1);
  setenv("KXHOME", KX_HOME_DIR, 1);
  unsetenv("KXPATH");
  msg_init("overseer");
  std::string desc = "domain PLANT\ntag CMD ANALOG PLANT dim=16\ntag STAT ANALOG PLANT dim=16\n"
                     "tag MSG MESSAGE PLANT dim=16 msglen=80\n"
                     "task PLANT overseer flags=R program=overseer status=STAT[0] message=MSG[0]\n";
  for (int k = 1; k <= kTasks; ++k)
    desc += "task PLANT t" + std::to_string(k) + " flags=R program=demotask order=" + std::to_string(k) +
            " command=CMD[" + std::to_string(k) + "] status=STAT[" + std::to_string(k) + "] message=MSG[" +
            std::to_string(k) + "]\n";
  const std::string app = d.root + "/app", file = d.root + "/app.desc";
  FILE* f = fopen(file.c_str(), "w");
  if (!f) abort();
  fputs(desc.c_str(), f);
  fclose(f);
  const std::string cmd = std::string(KX_CTWRITE) + " -A" + app + " " + file + " > /dev/null 2>&1";
  if (system(cmd.c_str()) != 0) abort();

  kusr* doms = nullptr;
  int nd = rtm_read_domain_ct(app.c_str(), &doms, rtm_errtext, sizeof rtm_errtext);
  ktype* types = nullptr;
  int ntypes = nd > 0 ? rtm_load_types(app.c_str(), 0, doms, nd, &types) : -1;
  if (ntypes <= 0 || kx_create_rtdb(KX_HOME_DIR "/bin", app.c_str(), "RTMSB", doms, nd, types, ntypes, 8, 0, 0) < 0)
    abort();
  free(doms);
  free(types);
  SysTaskRecord* sys = nullptr;
  int ns = rtm_read_sys_ct(app.c_str(), "PLANT", &sys, rtm_errtext, sizeof rtm_errtext);
  if (ns != kTasks + 1) abort();
  static kproc tmpl_recs[KX_NSLOTS];
  for (int s = 0; s < KX_NSLOTS; ++s) tmpl_recs[s].start_order = RTM_ORDER_NONE;
  for (int s = 0; s < ns; ++s) {
    kproc& t = tmpl_recs[s];
    memcpy(t.name, sys[s].name, sizeof t.name);
    t.type_flags = RTM_TYPE_TABLE;
    t.status = 1;
    t.start_order = s == 0 ? 0 : sys[s].start_order;
    t.ctrl_tag = sys[s].command_tag;
    t.stat_tag = sys[s].status_tag;
    t.msg_tag = sys[s].message_tag;
    snprintf(t.program, sizeof t.program, "%s/bin/demotask", KX_HOME_DIR);
    snprintf(t.args, sizeof t.args, "-n %s", sys[s].name);
    if (s > 0) d.mask |= 1u << s;
  }
  free(sys);
  int inst = kx_init_app("RTMSB", "PLANT", "U1", tmpl_recs);
  if (inst < 0) abort();
  d.me = kx_proc_init_app("overseer", "manager", "RTMSB", "PLANT", "U1");
  if (d.me != inst << 8) abort();
  setenv("KXNAME", "RTMSB", 1);
  setenv("KXDOMAIN", "PLANT", 1);
  setenv("KXUSER", "U1", 1);
  setenv("KXAPP", app.c_str(), 1);
  return &d;
}

void start_all(Domain* d) {
  if (rtm_start_tasks(d->me, d->me, d->mask) != 0 || rtm_wait_started(d->me, d->mask, 60) != 0) abort();
}

void collect_all() {
  rtm_wait_stopped(60);
  rtm_reap_tasks();
}

// The manager's stop: falling start order, each stop waited for.
void BM_StopInOrder(benchmark::State& state) {
  Domain* d = make_domain();
  for (auto _ : state) {
    state.PauseTiming();
    start_all(d);
    state.ResumeTiming();
    if (rtm_stop_tasks(d->me, d->me, d->mask, 60) != 0) abort();
    state.PauseTiming();
    collect_all();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StopInOrder)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The floor: every task asked at once, all waited for together.
void BM_StopAllAtOnce(benchmark::State& state) {
  Domain* d = make_domain();
  for (auto _ : state) {
    state.PauseTiming();
    start_all(d);
    state.ResumeTiming();
    for (int s = 1; s <= kTasks; ++s) rtm_stop_task(d->me, (d->me & ~0xFF) | s);
    for (int s = 1; s <= kTasks; ++s)
      if (rtm_wait_stop((d->me & ~0xFF) | s, 60) != 0) abort();
    state.PauseTiming();
    collect_all();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StopAllAtOnce)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
