// Tasks with real processes: registration, the database lock and its
// priority hand-offs, waiting and wake-up, signals and termination flags, and
// the clean-up after a process that was killed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kx_int.h"
#include "kernel/tests/plant_test.h"
#include "platform/os/kxos.h"
#include "testing/kxfault.h"
#include "testing/kxtest.h"

namespace {

struct Tasks : PlantTest {
  kxt::TempDir dir;
  void start(int flags = 0) {
    ktype types[6];
    plant_types(types);
    static kproc tpl[KX_NSLOTS];
    memset(tpl, 0, sizeof tpl);
    const struct {
      int slot;
      const char* name;
      int prio;
    } conf[] = {{0, "overseer", 10}, {1, "high", 9}, {2, "low1", 5}, {3, "low2", 5}, {7, "Pump", 1}};
    for (const auto& c : conf) {
      strcpy(tpl[c.slot].name, c.name);
      tpl[c.slot].status = 1;
      tpl[c.slot].priority = static_cast<uint16_t>(c.prio);
    }
    strcpy(tpl[1].args, "-x fast");
    tpl[1].ctrl_tag = 0x00030001;
    mgr = plant_open(types, 6, 0, tpl, flags);
    ASSERT_EQ(mgr, 0);
  }
  kglobals globals(int tid = 0) {
    kglobals g;
    memset(&g, 0, sizeof g);
    EXPECT_EQ(kx_get_app_globals(tid, &g), 0);
    return g;
  }
  // Waits until the slot is queued in the class (1 lock, 2-4 wait modes).
  bool queued(int tid, int cls) {
    return kxt::wait_until([&] { return (globals(tid & 0xFF00).qmask[cls - 1] >> (tid & 0xFF)) & 1u; });
  }
};

std::unique_ptr<kxt::Child> spawn(std::vector<std::string> args, std::vector<std::string> env = kControlEnv) {
  args.insert(args.begin(), KX_HELPER_KX_TASK);
  return std::make_unique<kxt::Child>(args, env);
}

TEST_F(Tasks, RegistrationFindsSlots) {
  start();
  EXPECT_EQ(reg("#0:5"), 5);
  EXPECT_EQ(reg("#2:5"), -KX_EACTIVE);  // the first number does not choose the instance
  EXPECT_EQ(reg("pump"), 7);             // configured name, any case, before a free slot
  EXPECT_EQ(reg("newcomer"), 4);         // lowest slot with an empty name
  EXPECT_EQ(reg("#0:31"), 6);            // selects nothing: a free slot, named so
  EXPECT_EQ(reg("#x:1"), 8);             // an ordinary name
  EXPECT_EQ(reg("#X:1"), -KX_EACTIVE);
  EXPECT_EQ(reg("NEWCOMER"), -KX_EACTIVE);
  EXPECT_EQ(reg(""), -KX_ENOTARGET);
  EXPECT_EQ(kx_proc_init_app("a", "d", "PLANT", "CONTROL", ""), -KX_ENOINST);
  EXPECT_EQ(kx_proc_init_app("a", "d", "PLANT", "CON TROL", "op"), -KX_ENULL);
  EXPECT_EQ(kx_proc_init_app("a", nullptr, "PLANT", "CONTROL", "op"), -KX_ENULL);
  EXPECT_EQ(kx_proc_init_app("a", "d", "PLANT", "PANEL", "op"), -KX_ENOTASK);
  EXPECT_EQ(kx_proc_init_app("a", "d", "NOSUCH", "CONTROL", "op"), -KX_ENOTREADY);
  for (int i = 9; i < KX_NSLOTS; ++i) EXPECT_EQ(reg(("t" + std::to_string(i)).c_str()), i);
  EXPECT_EQ(reg("one-too-many"), -KX_ENOSLOT);
  // Lookups and the records of a registered task.
  EXPECT_EQ(kx_name_to_id(mgr, "PUMP"), 7);
  EXPECT_EQ(kx_name_to_id(mgr, "nobody"), -1);
  EXPECT_EQ(kx_errno(mgr), 0);
  EXPECT_EQ(kx_name_to_id_ex(mgr, "PANEL", "nobody", "x"), -1);
  EXPECT_EQ(kx_errno(mgr), KX_ENOINST);
  char name[32];
  EXPECT_EQ(kx_id_to_name(7, name), 0);
  EXPECT_STREQ(name, "pump");
  kproc p;
  memset(&p, 0, sizeof p);
  ASSERT_EQ(kx_get_proc(7, &p), 0);
  EXPECT_EQ(+p.status, 3);
  EXPECT_EQ(+p.pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(+p.task_id, 7);
  EXPECT_EQ(+p.priority, 1);
  EXPECT_NE(strstr(p.module, "kx_task_test"), nullptr);
  EXPECT_EQ(kx_get_nprocs(), 31);
  // Leaving: slot 0 stays, another slot leaves once and keeps its name.
  EXPECT_EQ(kx_proc_exit(mgr), 0);
  EXPECT_EQ(kx_errno(mgr), KX_ENOINST);  // still active, the error number kept
  EXPECT_EQ(kx_proc_exit(7), 0);
  EXPECT_EQ(kx_proc_exit(7), -1);
  EXPECT_EQ(reg("PUMP"), 7);
}

TEST_F(Tasks, EnvironmentAndDump) {
  start();
  kenv e;
  ASSERT_EQ(kx_get_env(1, &e), 0);  // a valid slot, registered or not
  EXPECT_EQ(+e.ctrl_tag, 0x00030001u);
  EXPECT_STREQ(e.args, "-x fast");
  EXPECT_STREQ(e.app_dir, "/tmp/app");
  char cmd[128];
  EXPECT_EQ(kx_get_cmd_line(1, cmd), -1);  // not active
  ASSERT_EQ(reg("high"), 1);
  EXPECT_EQ(kx_get_cmd_line(1, cmd), 0);
  EXPECT_STREQ(cmd, "-x fast");
  e.stat_tag = 0x00040002;
  EXPECT_EQ(kx_set_env(1, &e), 0);
  uint32_t tag = 0;
  EXPECT_EQ(kx_get_stat_tag(1, &tag), 0);
  EXPECT_EQ(tag, 0x00040002u);
  EXPECT_EQ(kx_get_ctrl_tag(5, &tag), -1);
  char buf[1024];
  ASSERT_EQ(kx_dump_procs(buf, sizeof buf), 0);
  std::string d = buf;
  EXPECT_EQ(d.rfind("Dump of Client Process Table:\nid:  type  stat errno", 0), 0u);
  EXPECT_NE(d.find(" 1: x0000 x0003     0"), std::string::npos);
  EXPECT_NE(d.find(" 7: x0000 x0001     0     0 x0001     0     0 x0000 Pump\r\n"), std::string::npos);
  EXPECT_EQ(kx_dump_procs(buf, 40), -1);
  // kx_set_proc resets an inactive slot from a template and echoes zeros.
  kproc t;
  memset(&t, 0, sizeof t);
  strcpy(t.name, "fresh");
  t.status = 1;
  t.pid = 77;
  EXPECT_EQ(kx_set_proc(1, &t), -1);  // active
  EXPECT_EQ(kx_set_proc(9, &t), 0);
  EXPECT_EQ(+t.pid, 0u);
  EXPECT_EQ(kx_name_to_id(mgr, "FRESH"), 9);
}

TEST_F(Tasks, RegistrationStartsClean) {
  start();
  kinst* in = kx_kinst();
  kx_sync_slot* r = kx_slot_rec(0, 2);
  ASSERT_NE(r, nullptr);
  r->event = 1;  // a wake left by an earlier holder of the slot
  in[0].procs[2].attr_handlers[3] = 0x1234;
  in[0].procs[2].attr_change_mask = 8;
  in[0].procs[2].sig_pending = 0x10;
  ASSERT_EQ(reg("low1"), 2);
  EXPECT_EQ(r->event, 0u);
  EXPECT_EQ(+in[0].procs[2].attr_handlers[3], 0u);
  EXPECT_EQ(+in[0].procs[2].attr_change_mask, 0u);
  EXPECT_EQ(+in[0].procs[2].sig_pending, 0u);
  EXPECT_EQ(+in[0].procs[2].sig_enabled, 3u);
  EXPECT_EQ(r->pid, static_cast<uint32_t>(getpid()));
}

TEST_F(Tasks, LockDepthAndErrors) {
  start();
  int a = reg("low1"), b = reg("low2");
  ASSERT_EQ(kx_lock(a), 0);
  ASSERT_EQ(kx_lock(a), 0);
  EXPECT_EQ(+globals().lock_tid, a);
  EXPECT_EQ(kx_unlock(a), 0);
  EXPECT_EQ(+globals().lock_tid, a);
  EXPECT_EQ(kx_unlock(a), 0);
  EXPECT_EQ(+globals().lock_tid, 0xFFFF);
  EXPECT_EQ(kx_unlock(a), -1);
  EXPECT_EQ(kx_errno(a), KX_ENOTLOCKED);
  // kx_lock_nowait against a holder fails at once and keeps the error number.
  ASSERT_EQ(kx_lock(a), 0);
  EXPECT_EQ(kx_unlock(b), -1);
  EXPECT_EQ(kx_lock_nowait(b), -1);
  EXPECT_EQ(kx_errno(b), KX_ENOTLOCKED);
  EXPECT_EQ(kx_unlock(a), 0);
  EXPECT_EQ(kx_lock_nowait(b), 0);
  EXPECT_EQ(kx_lock_nowait(b), 0);
  EXPECT_EQ(kx_unlock(b), 0);
  EXPECT_EQ(kx_unlock(b), 0);
  // The lock-lost bit: released all the same, error 25 once.
  kx_kinst()[0].procs[a].status |= 8;
  ASSERT_EQ(kx_lock(a), 0);
  EXPECT_EQ(kx_unlock(a), -1);
  EXPECT_EQ(kx_errno(a), KX_ELOCKLOST);
  EXPECT_EQ(+globals().lock_tid, 0xFFFF);
  EXPECT_EQ(kx_unlock(a), -1);
  EXPECT_EQ(kx_errno(a), KX_ENOTLOCKED);
  // Calls with an inactive task fail without an error number.
  EXPECT_EQ(kx_lock(9), -1);
  EXPECT_EQ(kx_wait(a, 0), -1);
  EXPECT_EQ(kx_errno(a), KX_EINVAL);
  uint32_t none = 1u << 9;
  EXPECT_EQ(kx_wakeup(a, &none, 1), -1);
  EXPECT_EQ(kx_errno(a), KX_ENOWAKE);
  EXPECT_EQ(kx_wakeup(a, nullptr, 1), -1);
  EXPECT_EQ(kx_errno(a), KX_EINVAL);
  EXPECT_EQ(kx_wakeup_proc(a, "nobody", 1), -1);
  EXPECT_EQ(kx_errno(a), KX_ENOTARGET);
}

TEST_F(Tasks, Signals) {
  start();
  int t = reg("low1");
  // Signal 3 while held: pending, not received until enabled.
  EXPECT_EQ(kx_send_sig(mgr, "low1", 3), 0);
  EXPECT_EQ(kx_recv_sig(t), -1);
  EXPECT_EQ(kx_errno(t), KX_ENOSIG);
  EXPECT_EQ(kx_hold_sig(t, 3, 0), 1);
  EXPECT_EQ(kx_recv_sig(t), 3);
  EXPECT_EQ(kx_recv_sig(t), -1);
  // Signal 1 before 3, and it stays pending.
  EXPECT_EQ(kx_send_sig(mgr, "LOW1", 3), 0);
  EXPECT_EQ(kx_set_term_flag(mgr, "low1"), 0);
  EXPECT_EQ(kx_kinst()[0].procs[t].status & 4, 4);
  EXPECT_EQ(kx_recv_sig(t), 1);
  EXPECT_EQ(kx_recv_sig(t), 1);
  EXPECT_EQ(kx_test_term_flag(t), 1);
  EXPECT_EQ(kx_hold_sig(t, 1, 1), 0);
  EXPECT_EQ(kx_test_term_flag(t), 0);
  EXPECT_EQ(kx_recv_sig(t), 3);
  EXPECT_EQ(kx_hold_sig(t, 1, 0), 1);
  EXPECT_EQ(kx_test_term_flag(t), 1);
  // A wait with the termination request pending returns at once, unqueued.
  EXPECT_EQ(kx_wait(t, 1), -1);
  EXPECT_EQ(kx_errno(t), KX_ETERM);
  EXPECT_EQ(+globals().queued, 0u);
  // Refusals: signal 0, 32, a configured task that is not registered, names.
  const struct {
    const char* name;
    int sig, err;
  } bad[] = {{"low1", 0, KX_EINVAL}, {"low1", 32, KX_EINVAL}, {"low1", -1, KX_EINVAL},
             {"low2", 3, KX_ENOTASK}, {"ghost", 3, KX_ENOTARGET}};
  for (const auto& b : bad) {
    uint32_t before = +kx_kinst()[0].procs[t].sig_pending;
    EXPECT_EQ(kx_send_sig(mgr, b.name, b.sig), -1) << b.name << " " << b.sig;
    EXPECT_EQ(kx_errno(mgr), b.err) << b.name << " " << b.sig;
    EXPECT_EQ(+kx_kinst()[0].procs[t].sig_pending, before);
  }
  EXPECT_EQ(kx_send_sig_ex(mgr, "PANEL", "nobody", "x", 3), -1);
  EXPECT_EQ(kx_errno(mgr), KX_ENOINST);
  EXPECT_EQ(kx_send_app_sig(mgr, 0x0305, 3), -1);
  EXPECT_EQ(kx_errno(mgr), KX_ENOAPP);
  EXPECT_EQ(kx_send_app_sig(mgr, 3, 3), -1);
  EXPECT_EQ(kx_errno(mgr), KX_ENOTASK);
  EXPECT_EQ(kx_send_app_sig(mgr, t, 5), 0);
  EXPECT_EQ(+kx_kinst()[0].procs[t].sig_pending & 0x20, 0x20u);
  EXPECT_EQ(kx_hold_sig(t, 32, 0), -1);
  EXPECT_EQ(kx_errno(t), KX_EINVAL);
  EXPECT_EQ(kx_test_term_flag(3), -1);
}

TEST_F(Tasks, OneExitTrapCleansTwoTasksInsideTheSection) {
  start();
  int a = reg("low1"), b = reg("low2");
  ASSERT_EQ(kx_lock(b), 0);
  ASSERT_EQ(kx_crit_enter(a), 0);
  ASSERT_EQ(kx_crit_enter(a), 0);
  ASSERT_EQ(kx_crit_enter(a), 0);
  EXPECT_EQ(+kx_g.hdr->crit_depth, 3u);
  kx_exit_trap();
  EXPECT_EQ(+kx_g.hdr->crit_depth, 0u);
  EXPECT_EQ(+kx_g.hdr->lock_holder, 0u);
  EXPECT_EQ(kx_errno(a), -1);
  EXPECT_EQ(kx_errno(b), -1);
  EXPECT_EQ(kx_errno(mgr), -1);
  EXPECT_EQ(+globals().active, 0u);
  EXPECT_EQ(kx_slot_rec(0, a)->pid, 0u);
}

// H holds the lock; tasks of priorities 5, 5 and 9 queue in that order; the
// hand-offs go to 9, then to the first 5, then to the second.
TEST_F(Tasks, HandOffsFollowPriority) {
  start();
  int h = reg("H");
  ASSERT_EQ(kx_lock(h), 0);
  std::string order = dir.file("order");
  std::vector<std::unique_ptr<kxt::Child>> kids;
  for (const char* name : {"low1", "low2", "high"}) {
    kids.push_back(spawn({"lock", name, order}));
    int tid = tid_of(*kids.back());
    ASSERT_GE(tid, 0);
    ASSERT_TRUE(queued(tid, 1)) << name;
  }
  kglobals g = globals();
  EXPECT_EQ(+g.lock_tid, h);
  EXPECT_EQ(+g.queue_tid, 1);  // the priority 9 task heads the queue
  EXPECT_EQ(+g.queued, 0xEu);
  ASSERT_EQ(kx_unlock(h), 0);
  for (auto& k : kids) EXPECT_EQ(k->wait().code, 0);
  EXPECT_EQ(kxt::read_file(order), "high\nlow1\nlow2\n");
  kproc p;
  ASSERT_EQ(kx_get_proc(h, &p), 0);
  EXPECT_EQ(+p.counters[5], 1u);
}

TEST_F(Tasks, WaitAndWakeUpAcrossProcesses) {
  start();
  // Mode 1 without the lock: woken by kx_wakeup, returns without the lock.
  auto w1 = spawn({"wait", "low1", "1"});
  int t1 = tid_of(*w1);
  ASSERT_TRUE(queued(t1, 2));
  uint32_t mask = 1u << t1;
  EXPECT_EQ(kx_wakeup(mgr, &mask, 1), 0);
  EXPECT_TRUE(w1->wait_line("wait 0 0 depth 0 holder ffff"));
  EXPECT_EQ(w1->wait().code, 0);
  // Mode 2 is not woken by mode 1 (error 32), but by mode 2, with the lock.
  auto w2 = spawn({"wait", "low2", "2", "locked"});
  int t2 = tid_of(*w2);
  ASSERT_TRUE(queued(t2, 3));
  mask = 1u << t2;
  EXPECT_EQ(kx_wakeup(mgr, &mask, 1), -1);
  EXPECT_EQ(kx_errno(mgr), KX_ENOWAKE);
  EXPECT_EQ(kx_wakeup_proc(mgr, "LOW2", 2), 0);
  EXPECT_TRUE(w2->wait_line("wait 0 0 depth 1 holder 0003"));
  EXPECT_EQ(w2->wait().code, 0);
  // The termination flag wakes a waiter with error 27.
  auto w3 = spawn({"wait", "high", "1", "locked"});
  int t3 = tid_of(*w3);
  ASSERT_TRUE(queued(t3, 2));
  EXPECT_EQ(kx_set_term_flag(mgr, "high"), 0);
  EXPECT_TRUE(w3->wait_line("wait -1 27 depth 1"));
  EXPECT_EQ(w3->wait().code, 0);
  EXPECT_EQ(+globals().active, 1u);  // every helper left through its exit trap
}

TEST_F(Tasks, SigtermEndsABlockedWait) {
  start();
  auto w = spawn({"wait", "low1", "1"});
  int t = tid_of(*w);
  ASSERT_TRUE(queued(t, 2));
  w->kill(SIGTERM);
  EXPECT_TRUE(w->wait_line("wait -1 27 depth 0"));
  EXPECT_TRUE(w->wait_line("done"));
  EXPECT_EQ(w->wait().code, 0);
  kglobals g = globals();
  EXPECT_EQ(+g.active, 1u);
  EXPECT_EQ(+g.queued, 0u);
  EXPECT_EQ(+g.queue_tid, 0xFFFF);
}

// A wake-up from the process's own signal handler ends its blocked wait
// once, with KX_ENOCHANGE; the next wait blocks as ever. The slot keeps the
// pid and start time of the process that registered in it last, after it
// has left.
TEST_F(Tasks, AHandlersWakeEndsOneWaitAndTheSlotKeepsItsLastOwner) {
  start();
  uint32_t pid = 1;
  uint64_t since = 1;
  EXPECT_EQ(kx_last_owner(2, &pid, &since), 0);  // low1: nobody yet
  EXPECT_EQ(pid, 0u);
  EXPECT_EQ(since, 0u);
  auto w = spawn({"wake", "low1", "1"});
  int t = tid_of(*w);
  ASSERT_TRUE(queued(t, 2));
  w->kill(SIGUSR1);
  EXPECT_TRUE(w->wait_line("wait -1 " + std::to_string(KX_ENOCHANGE)));
  ASSERT_TRUE(queued(t, 2));
  uint32_t mask = 1u << t;
  EXPECT_EQ(kx_wakeup(mgr, &mask, 1), 0);
  EXPECT_TRUE(w->wait_line("wait 0 0"));
  EXPECT_EQ(w->wait().code, 0);
  EXPECT_EQ(+globals().active, 1u);  // it has left
  EXPECT_EQ(kx_last_owner(t, &pid, &since), 0);
  EXPECT_EQ(pid, static_cast<uint32_t>(w->pid()));
  EXPECT_NE(since, 0u);
  EXPECT_EQ(kx_last_owner(0x7F1F, &pid, &since), -1);  // no such task
}

// Voluntary context switches of a process (/proc/<pid>/status): each sleep
// of a blocked task counts one, so that a count that has grown by n shows n
// sleeps ended, each followed by a look at the lock holder.
long sleeps_of(pid_t pid) {
  const std::string st = kxt::read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = st.find("voluntary_ctxt_switches:");
  return at == std::string::npos ? -1 : atol(st.c_str() + at + 24);
}

// A waiter whose descriptors are used up cannot open the holder's /proc
// entry. That proves nothing: the live holder keeps the lock and its
// registration while the waiter looks at it again and again, lets go, and
// the waiter gets the lock after it.
TEST_F(Tasks, AWaiterAtItsDescriptorLimitWaitsForALiveHolder) {
  start();
  auto w = spawn({"starved", "low1"});
  const int tw = tid_of(*w);
  ASSERT_TRUE(w->wait_line("starved")) << w->output();
  auto h = spawn({"hold", "H"});
  const int th = tid_of(*h);
  ASSERT_TRUE(h->wait_line("holding"));
  w->send_line("go");
  ASSERT_TRUE(queued(tw, 1));
  const long before = sleeps_of(w->pid());
  ASSERT_GE(before, 0);
  // Several looks at the holder, the short first one among them.
  const auto waits = [&] { return (globals().qmask[0] >> (tw & 0xFF)) & 1u; };
  ASSERT_TRUE(kxt::wait_until([&] { return sleeps_of(w->pid()) >= before + 4 || !waits(); }));
  kglobals g = globals();
  EXPECT_EQ(+g.lock_tid, th) << w->output();
  EXPECT_TRUE((g.active >> (th & 0xFF)) & 1u);
  EXPECT_TRUE((g.qmask[0] >> (tw & 0xFF)) & 1u) << w->output();
  h->send_line("");
  EXPECT_EQ(h->wait().code, 0) << h->output();  // its unlock found it the holder
  EXPECT_TRUE(w->wait_line("lock 0 0")) << w->output();
  EXPECT_EQ(w->wait().code, 0) << w->output();
  EXPECT_EQ(+globals().lock_tid, 0xFFFF);
}

// True once the first thread of the process has ended: /proc shows the
// whole process in state Z then, while its other threads run on.
bool first_thread_ended(pid_t pid) {
  return kxt::read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos;
}

// A task makes every kernel call from a worker thread after its first
// thread ended with pthread_exit. It lives: a waiter that looks at it again
// and again (and kx_get_app_globals, which frees the slots of dead
// processes) leaves it the lock and its slot; its unlock finds it the
// holder, the waiter gets the lock after it, and it leaves its slot as any
// task does.
TEST_F(Tasks, ATaskWhoseFirstThreadEndedHoldsTheLockAndLeavesAsAnyOther) {
  start();
  auto h = spawn({"worker", "H"});
  const int th = tid_of(*h);
  ASSERT_GE(th, 0) << h->output();
  ASSERT_TRUE(h->wait_line("holding")) << h->output();
  ASSERT_TRUE(kxt::wait_until([&] { return first_thread_ended(h->pid()); }));
  EXPECT_EQ(kxos_proc_life(h->pid(), kxos_proc_start(h->pid())), KXOS_LIVES);
  const std::string order = dir.file("order");
  auto w = spawn({"lock", "low1", order});
  const int tw = tid_of(*w);
  ASSERT_TRUE(queued(tw, 1));
  const long before = sleeps_of(w->pid());
  ASSERT_GE(before, 0);
  const auto waits = [&] { return (globals().qmask[0] >> (tw & 0xFF)) & 1u; };
  ASSERT_TRUE(kxt::wait_until([&] { return sleeps_of(w->pid()) >= before + 4 || !waits(); }));
  kglobals g = globals();
  EXPECT_EQ(+g.lock_tid, th) << w->output();
  EXPECT_TRUE((g.active >> (th & 0xFF)) & 1u);
  EXPECT_TRUE((g.qmask[0] >> (tw & 0xFF)) & 1u) << w->output();
  EXPECT_EQ(kxt::read_file(order), "");
  h->send_line("");
  EXPECT_TRUE(h->wait_line("unlocked 0")) << h->output();
  EXPECT_TRUE(w->wait_line("locked")) << w->output();
  EXPECT_EQ(w->wait().code, 0);
  EXPECT_EQ(kxt::read_file(order), "low1\n");
  h->send_line("");
  EXPECT_TRUE(h->wait_line("left 0")) << h->output();
  EXPECT_EQ(h->wait().code, 0) << h->output();
  g = globals();
  EXPECT_EQ(+g.active, 1u);
  EXPECT_EQ(+g.lock_tid, 0xFFFF);
}

// The N a fault loop takes, as a property of the test's report ("points"
// or the name given): every N of the release tree, one for each call site
// in the sanitizer tree (kxt::loop_points).
std::vector<long> recorded_points(const std::string& name, const kxt::FaultLog& counted, long first, long step,
                                  long last, bool alone) {
  const std::vector<long> points = kxt::loop_points(counted, first, step, last, alone);
  std::string list;
  for (long n : points) list += (list.empty() ? "" : " ") + std::to_string(n);
  ::testing::Test::RecordProperty(name + "_calls", std::to_string(counted.calls));
  ::testing::Test::RecordProperty(name, list);
  return points;
}

// The faults of /proc that a lock waiter meets: the Nth open or read of a
// file under /proc fails with `err`.
kxt::FaultPlan proc_faults(long at, const char* err, const std::string& log) {
  kxt::FaultPlan plan;
  plan.calls = "open,read";
  plan.path = "/proc/";
  plan.at = at;
  plan.err = err;
  plan.log = log;
  return plan;
}

// One round of the waiter's loop: a live holder H, a waiter whose Nth look
// at /proc fails. While H lives the waiter waits (it is never a second
// holder, and H keeps its slot); with `dead_early` H is killed as soon as
// the waiter has made N-1 counted calls (its Nth then most likely looks at
// the dead H), else once it has made N+2 (a look after the failed one).
// Either way the waiter gets the lock after H's end and H's slot is freed.
void waiter_round(Tasks* t, long n, const char* err, bool dead_early) {
  SCOPED_TRACE(std::string(err) + " at " + std::to_string(n) + (dead_early ? ", holder killed early" : ""));
  auto h = spawn({"hold", "H"});
  const int th = tid_of(*h);
  ASSERT_GE(th, 0);
  ASSERT_TRUE(h->wait_line("holding"));
  const std::string log = t->dir.file("fault-" + std::to_string(n) + err + (dead_early ? "d" : "l") + ".log");
  const std::string order = t->dir.file("order");
  unlink(order.c_str());
  std::vector<std::string> env = kControlEnv;
  for (const std::string& e : kxt::fault_env(proc_faults(n, err, log))) env.push_back(e);
  auto w = spawn({"lock", "low1", order}, env);
  const int tw = tid_of(*w);
  if (tw == -KX_EOBJECTS) {
    // The first two calls read the waiter's own start time: without it the
    // waiter is refused at registration, records nothing and never waits.
    EXPECT_LE(n, 2);
    EXPECT_EQ(kxt::read_fault_log(log).faults, 1);
    EXPECT_EQ(w->wait().code, 1) << w->output();
    h->send_line("");
    EXPECT_EQ(h->wait().code, 0) << h->output();
    kglobals g = t->globals();
    EXPECT_EQ(+g.active, 1u);
    EXPECT_EQ(+g.lock_tid, 0xFFFF);
    return;
  }
  ASSERT_GE(tw, 0) << w->output();
  ASSERT_TRUE(t->queued(tw, 1));
  const long until = dead_early ? n - 1 : n + 2;
  ASSERT_TRUE(kxt::wait_until([&] { return kxt::read_fault_log(log).calls >= until; })) << w->output();
  if (!dead_early) {
    kglobals g = t->globals();
    EXPECT_EQ(+g.lock_tid, th) << w->output();
    EXPECT_TRUE((g.active >> (th & 0xFF)) & 1u);
    EXPECT_TRUE((g.qmask[0] >> (tw & 0xFF)) & 1u);
    EXPECT_EQ(kxt::read_file(order), "");
    EXPECT_EQ(kxt::read_fault_log(log).faults, 1);
  }
  h->kill(SIGKILL);
  EXPECT_EQ(h->wait().signal, SIGKILL);
  EXPECT_TRUE(w->wait_line("locked")) << w->output();
  EXPECT_EQ(w->wait().code, 0) << w->output();
  EXPECT_EQ(kxt::read_file(order), "low1\n");
  kglobals g = t->globals();
  EXPECT_EQ(+g.active, 1u);  // H's slot was freed, the waiter left
  EXPECT_EQ(+g.lock_tid, 0xFFFF);
  EXPECT_EQ(+g.queued, 0u);
}

// The loop of a lock waiter's looks at /proc: for every N up to the count
// of a run (L = 8: the waiter's calls until it is queued, which read its
// own start time and command line, and two looks at the holder after; a
// failed read of its own start time refuses its registration) and four
// more (looks at the holder while it lives), each of EMFILE, EACCES and
// ENOENT. A failed look proves nothing: never two holders, the live holder
// keeps its lock and slot, and the truly dead holder is cleaned up after
// as its look succeeds again. The N come from kxt::loop_points over the
// whole counting run's log (its looks at the holder after L name the
// sites of the N past L).
TEST_F(Tasks, AWaiterWhoseLooksAtProcFailNeverTakesALiveHoldersLock) {
  start();
  long count = 0;
  kxt::FaultLog counted;
  {
    const std::string log = dir.file("count.log");
    std::vector<std::string> env = kControlEnv;
    for (const std::string& e : kxt::fault_env(proc_faults(0, "EIO", log))) env.push_back(e);
    auto h = spawn({"hold", "H"});
    ASSERT_TRUE(h->wait_line("holding"));
    auto w = spawn({"lock", "low1", dir.file("order")}, env);
    ASSERT_TRUE(queued(tid_of(*w), 1));
    count = kxt::read_fault_log(log).calls + 4;
    // The waiter looks on at the live holder: its log then covers the N
    // past L too.
    ASSERT_TRUE(kxt::wait_until([&] { return kxt::read_fault_log(log).calls >= count; })) << w->output();
    h->kill(SIGKILL);
    h->wait();
    EXPECT_EQ(w->wait().code, 0);
    counted = kxt::read_fault_log(log);
  }
  ASSERT_GT(count, 4);
  ASSERT_LT(count, 40);  // L stays small: the loop's time grows with it
  for (long n : recorded_points("points", counted, 1, 1, count, true))
    for (const char* err : {"EMFILE", "EACCES", "ENOENT"})
      for (bool early : {false, true}) {
        waiter_round(this, n, err, early);
        if (HasFatalFailure()) return;
      }
}

// Every record of a process in the sync object (the section's holder, each
// slot's liveness record, each instance's attach record) that names a pid
// names its start time too: a record with start 0 would match no process.
void expect_no_record_without_start() {
  kx_sync* s = kx_g.sync;
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->crit_holder_pid == 0 || s->crit_holder_start != 0) << "holder " << s->crit_holder_pid;
  for (uint32_t i = 0; i < kx_g.hdr->ninst; ++i) {
    const kx_sync_inst* a = kx_inst_rec(static_cast<int>(i));
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->pid == 0 || a->start != 0) << "instance " << i << " pid " << a->pid;
    for (int slot = 0; slot < KX_NSLOTS; ++slot) {
      const kx_sync_slot* r = kx_slot_rec(static_cast<int>(i), slot);
      ASSERT_NE(r, nullptr);
      EXPECT_TRUE(r->pid == 0 || r->start != 0) << "slot " << i << ":" << slot << " pid " << r->pid;
    }
  }
}

// One run of a helper that registers as task low1 of CONTROL (slot 2) or
// attaches instance PANEL/op1, with `plan`: the step either succeeds with
// the helper's true start time (read here, from outside) in its record, or
// fails with KX_EOBJECTS and leaves no record of it. Returns the fault log.
kxt::FaultLog start_time_round(Tasks* t, bool attach, const kxt::FaultPlan& plan) {
  std::vector<std::string> env = kControlEnv;
  for (const std::string& e : kxt::fault_env(plan)) env.push_back(e);
  const uint32_t attached = +kx_g.hdr->attached;
  if (!attach) {
    auto c = spawn({"reg", "low1"}, env);
    const int tid = tid_of(*c);
    const kx_sync_slot* r = kx_slot_rec(0, 2);
    if (tid >= 0) {
      EXPECT_EQ(tid, 2) << c->output();
      EXPECT_EQ(+r->pid, static_cast<uint32_t>(c->pid()));
      EXPECT_NE(+r->start, 0u);
      EXPECT_EQ(+r->start, kxos_proc_start(c->pid()));
      expect_no_record_without_start();
      c->send_line("");
      EXPECT_EQ(c->wait().code, 0) << c->output();
    } else {
      EXPECT_EQ(tid, -KX_EOBJECTS) << c->output();
      EXPECT_EQ(c->wait().code, 1) << c->output();
    }
    EXPECT_EQ(+r->pid, 0u);
    EXPECT_EQ(+r->start, 0u);
    EXPECT_EQ(+t->globals().active, 1u);  // only the manager's slot
  } else {
    kxt::Child c({KX_HELPER_KX_PLANT, "attach", "PLANT", "PANEL", "op1"}, env);
    int inst = -1000;
    if (c.wait_line("instance ")) sscanf(c.output().c_str() + c.output().find("instance "), "instance %d", &inst);
    if (inst >= 0) {
      const kx_sync_inst* a = kx_inst_rec(inst);
      EXPECT_EQ(inst, 1) << c.output();
      EXPECT_EQ(+a->pid, static_cast<uint32_t>(c.pid()));
      EXPECT_NE(+a->start, 0u);
      EXPECT_EQ(+a->start, kxos_proc_start(c.pid()));
      EXPECT_EQ(+kx_g.hdr->attached, attached + 1);
      expect_no_record_without_start();
      c.send_line("");
      EXPECT_EQ(c.wait().code, 0) << c.output();
    } else {
      // Refused at the enumeration that opens the database, or at attach.
      const bool named = c.output().find("not found " + std::to_string(-KX_EOBJECTS) + "\n") != std::string::npos ||
                         inst == -KX_EOBJECTS;
      EXPECT_TRUE(named) << c.output();
      EXPECT_EQ(c.wait().code, 1) << c.output();
    }
    EXPECT_NE(+kx_kinst()[1].in_use, 1u);
    EXPECT_EQ(+kx_inst_rec(1)->pid, 0u);
    EXPECT_EQ(+kx_g.hdr->attached, attached);
  }
  expect_no_record_without_start();
  return kxt::read_fault_log(plan.log);
}

// A process whose reads of its own start time fail is never recorded with
// start 0 (which would match no process: a holder never ended, a task never
// cleaned up after). The loop fails a helper's Nth open or read under /proc
// for every N up to the count of a run (L = 4 for the registration: its own
// stat and command line; L = 2 for the attach: its own stat), each with
// one of EMFILE, EACCES and EIO in turn: the step succeeds with the true
// start time recorded, or fails with KX_EOBJECTS and records nothing.
TEST_F(Tasks, AProcessWhoseStartTimeCannotBeReadIsRecordedWithItOrNotAtAll) {
  start();
  const char* errs[] = {"EMFILE", "EACCES", "EIO"};
  for (bool attach : {false, true}) {
    SCOPED_TRACE(attach ? "attach" : "registration");
    kxt::FaultPlan plan = proc_faults(0, "EIO", dir.file(attach ? "attach-count.log" : "reg-count.log"));
    const kxt::FaultLog counted = start_time_round(this, attach, plan);
    const long count = counted.calls;
    if (HasFailure()) return;
    ASSERT_GE(count, 2);
    ASSERT_LE(count, 8);  // L stays small: the loop's time grows with it
    for (long n : recorded_points(attach ? "points_attach" : "points_registration", counted, 1, 1, 0, true)) {
      SCOPED_TRACE("fault at " + std::to_string(n));
      plan = proc_faults(n, errs[n % 3], dir.file((attach ? "attach-" : "reg-") + std::to_string(n) + ".log"));
      EXPECT_EQ(start_time_round(this, attach, plan).faults, 1);
      if (HasFailure()) return;
    }
  }
}

// The program unshare(1) where it is installed, "" where it is not.
std::string unshare_program() {
  for (const char* p : {"/usr/bin/unshare", "/bin/unshare"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// A process of another namespace (made with unshare(1) and `flags`) tries
// to register in the database of this one: refused by name, with the line
// that names the namespace, and nothing of the database changes. Skipped,
// with the reason, where the system refuses to make the namespace.
void refused_from_namespace(Tasks* t, const std::vector<std::string>& flags, const std::string& which) {
  const std::string unshare = unshare_program();
  if (unshare.empty()) GTEST_SKIP() << "no unshare program on this system";
  std::vector<std::string> probe = {unshare};
  probe.insert(probe.end(), flags.begin(), flags.end());
  probe.push_back("/bin/true");
  {
    kxt::Child p(probe);
    const auto e = p.wait();
    if (e.code != 0 || e.signal != 0)
      GTEST_SKIP() << "this system refuses to make a " << which << " namespace (unshare " << flags[0]
                   << " ended with code " << e.code << ", signal " << e.signal << ")";
  }
  t->start();
  std::vector<std::string> argv = probe;
  argv.back() = KX_HELPER_KX_TASK;
  argv.push_back("reg");
  argv.push_back("low1");
  kxt::Child c(argv, kControlEnv);
  EXPECT_EQ(tid_of(c), -KX_EOBJECTS) << c.output();
  EXPECT_NE(c.output().find("KER: Database PLANT was made in another " + which +
                            " namespace: its process ids and start times mean nothing here, attach refused"),
            std::string::npos)
      << c.output();
  EXPECT_EQ(c.wait().code, 1);
  kglobals g = t->globals();
  EXPECT_EQ(+g.active, 1u);
  // A process of this namespace registers as before.
  auto here = spawn({"reg", "low1"});
  EXPECT_GT(tid_of(*here), 0) << here->output();
  here->send_line("");
  EXPECT_EQ(here->wait().code, 0);
}

// In another pid namespace the pids recorded here name other processes
// (its first process is pid 1 there), whether or not it has a /proc of its
// own: this one keeps the host's.
TEST_F(Tasks, AProcessOfAnotherPidNamespaceIsRefusedAtAttach) {
  refused_from_namespace(this, {"--pid", "--fork"}, "pid");
}

// In another time namespace start times are read shifted by its boot time
// offset, so that every recorded process would look like another one.
TEST_F(Tasks, AProcessOfAnotherTimeNamespaceIsRefusedAtAttach) {
  refused_from_namespace(this, {"--time", "--boottime", "100000"}, "time");
}

// Databases made by builds of other layouts, written over PLANT's header
// mapping and sync object as such a build leaves them (at raw offsets: the
// layout word of the header at 1986, the sync object's magic at 0 and its
// layout word at 156). A process of this build is refused at registration
// by name ("made by another version of the system"), never by a cause that
// reading the records at its own offsets would suggest, and reads and
// changes nothing of them; enumeration passes such a database by.
TEST_F(Tasks, ADatabaseOfAnotherLayoutIsRefusedByNameAndNeverRead) {
  start();
  char* const hdr = reinterpret_cast<char*>(kx_g.hdr);
  char* const sync = reinterpret_cast<char*>(kx_g.sync);
  const std::string hdr_kept(hdr, kx_g.hdr_size), sync_kept(sync, kx_g.sync_size);
  uint32_t ours = 0;  // this build's mark (0 before there was one)
  memcpy(&ours, hdr + 1986, 4);
  const uint32_t live = static_cast<uint32_t>(getpid());
  const uint64_t live_start = kxos_self_start();
  const struct {
    const char* made_by;
    const char* magic;
    uint32_t hdr_layout, sync_layout;
    bool older_slots;  // the first slot record where this build has the namespaces
  } cases[] = {
      {"the build before the mark", "KXSYNC2", 0, 0, false},
      // Its slot records 16 bytes shorter behind a 160-byte header: read at
      // this build's offsets, a live slot's pid and start time would be
      // taken for the namespaces of another process.
      {"an older build with shorter records", "KXSYNC1", 0, 0, true},
      {"a later build", "KXSYNC3", ours ^ 0x5A5A5A5Au, ours ^ 0x5A5A5A5Au, false},
      {"a build whose sync object alone differs", "KXSYNC3", ours, ours + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.made_by);
    memcpy(hdr + 1986, &c.hdr_layout, 4);
    memcpy(sync, c.magic, 8);
    memcpy(sync + 156, &c.sync_layout, 4);
    if (c.older_slots) {
      const uint32_t event = 0;
      memcpy(sync + 160, &event, 4);
      memcpy(sync + 164, &live, 4);
      memcpy(sync + 168, &live_start, 8);
    }
    const std::string hdr_before(hdr, kx_g.hdr_size), sync_before(sync, kx_g.sync_size);
    auto r = spawn({"reg", "low1"});
    EXPECT_EQ(tid_of(*r), -KX_EOBJECTS) << r->output();
    EXPECT_NE(r->output().find("KER: Database PLANT was made by another version of the system: stop the plant to "
                               "upgrade\n"),
              std::string::npos)
        << r->output();
    EXPECT_EQ(r->output().find("namespace"), std::string::npos) << r->output();
    EXPECT_EQ(r->wait().code, 1);
    kxt::Child f({KX_HELPER_KX_PLANT, "find", "PLANT"});
    EXPECT_TRUE(f.wait_line("not found " + std::to_string(-KX_ENORTDB))) << f.output();
    EXPECT_EQ(f.wait().code, 1);
    EXPECT_TRUE(std::string(hdr, kx_g.hdr_size) == hdr_before) << "the header changed";
    EXPECT_TRUE(std::string(sync, kx_g.sync_size) == sync_before) << "the sync object changed";
    memcpy(hdr, hdr_kept.data(), hdr_kept.size());
    memcpy(sync, sync_kept.data(), sync_kept.size());
    if (HasFailure()) return;
  }
  // Of this build's layout again: the same registration is taken.
  EXPECT_EQ(+globals().active, 1u);
  auto r = spawn({"reg", "low1"});
  EXPECT_EQ(tid_of(*r), 2) << r->output();
  r->send_line("");
  EXPECT_EQ(r->wait().code, 0);
}

// A holder that execs itself while it holds the lock keeps its pid and
// start time, so no look can tell that the image that took the lock is
// gone. Its new image, registering its own task again, is recognised as
// that process's next image: the earlier image's task is cleaned up after
// (the lock goes to the queued waiter), and the new one registers in the
// same slot and takes the lock in its turn. One holder at a time: the file
// that each appends to under the lock shows both, in the order of the queue.
TEST_F(Tasks, AHolderThatExecsItselfIsRecognisedAsItsOwnTasksNewImage) {
  start();
  const std::string order = dir.file("order");
  auto h = spawn({"reexec", "H", order});
  const int th = tid_of(*h);
  ASSERT_GT(th, 0) << h->output();
  ASSERT_TRUE(h->wait_line("holding"));
  auto w = spawn({"lock", "low1", order});
  ASSERT_TRUE(queued(tid_of(*w), 1));
  h->send_line("");
  ASSERT_TRUE(h->wait_line("registered " + std::to_string(th))) << h->output();
  EXPECT_TRUE(w->wait_line("locked"));
  EXPECT_EQ(w->wait().code, 0) << w->output();
  EXPECT_TRUE(h->wait_line("locked")) << h->output();
  EXPECT_EQ(h->wait().code, 0) << h->output();
  EXPECT_EQ(kxt::read_file(order), "low1\nH\n");
  kglobals g = globals();
  EXPECT_EQ(+g.lock_tid, 0xFFFF);
  EXPECT_EQ(+g.active, 1u);
}

// A holder whose life no look can judge: every look of the waiter at the
// holder's /proc entry is refused (EACCES, by the fault injector), and
// kill(pid, 0) finds the pid taken. The waiter says once whom it waits for
// and why it cannot tell, takes the holder for alive (never two holders),
// and gets the lock once the holder lets go.
TEST_F(Tasks, AWaiterNamesAHolderThatNoLookCanJudgeOnceAndWaitsForIt) {
  start();
  auto h = spawn({"hold", "H"});
  ASSERT_GT(tid_of(*h), 0) << h->output();
  ASSERT_TRUE(h->wait_line("holding"));
  kxt::FaultPlan plan;
  plan.calls = "open";
  plan.path = "/proc/" + std::to_string(h->pid()) + "/";
  plan.prog = "kx_task";
  plan.at = 1;
  plan.times = 0;
  plan.err = "EACCES";
  plan.log = dir.file("fault.log");
  std::vector<std::string> env = kControlEnv;
  for (const std::string& e : kxt::fault_env(plan)) env.push_back(e);
  const std::string order = dir.file("order");
  auto w = spawn({"lock", "low1", order}, env);
  ASSERT_TRUE(queued(tid_of(*w), 1));
  const std::string note = "KER: Task H (pid " + std::to_string(h->pid()) +
                           ") holds the database lock and cannot be judged alive or dead (its /proc entry refuses "
                           "the look (EACCES)): waiting until it lets go\n";
  ASSERT_TRUE(w->wait_line(note.substr(0, note.size() - 1))) << w->output();
  // Its looks go on failing while it waits: said once, and it still waits.
  ASSERT_TRUE(kxt::wait_until([&] { return kxt::read_fault_log(plan.log).faults >= 3; }));
  EXPECT_EQ(w->output().find("locked"), std::string::npos) << w->output();
  h->send_line("");
  EXPECT_EQ(h->wait().code, 0) << h->output();
  EXPECT_TRUE(w->wait_line("locked"));
  EXPECT_EQ(w->wait().code, 0) << w->output();
  const std::string out = w->output();
  EXPECT_EQ(out.find(note), out.rfind(note)) << out;
  EXPECT_EQ(kxt::read_file(order), "low1\n");
}

// The holder is killed: the queued tasks still get the lock, and the dead
// task's name registers again into its slot.
TEST_F(Tasks, KilledHolderDoesNotHangTheQueue) {
  start();
  auto h = spawn({"hold", "H"});
  int th = tid_of(*h);
  ASSERT_TRUE(h->wait_line("holding"));
  std::string order = dir.file("order");
  auto a = spawn({"lock", "low1", order});
  ASSERT_TRUE(queued(tid_of(*a), 1));
  auto b = spawn({"lock", "high", order});
  ASSERT_TRUE(queued(tid_of(*b), 1));
  h->kill(SIGKILL);
  EXPECT_EQ(h->wait().signal, SIGKILL);
  EXPECT_EQ(a->wait().code, 0);
  EXPECT_EQ(b->wait().code, 0);
  EXPECT_EQ(kxt::read_file(order), "high\nlow1\n");
  EXPECT_EQ(reg("H"), th);
  EXPECT_EQ(reg("h"), -KX_EACTIVE);
}

// The holder is killed inside its hand-off to a waiter, at each point of it:
// the waiter still gets the lock (and only it), and the lock is free after.
TEST_F(Tasks, HolderKilledInsideTheHandOffLeavesTheLockToTheWaiter) {
  const struct {
    int point;
    const char* where;
  } cases[] = {{KX_TP_HOLDER_NAMED, "named, still queued"}, {KX_TP_HOLDER_UNQUEUED, "out of the queue, not woken"}};
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    kxt::Child h({KX_HELPER_KX_HANDOFF, "H", std::to_string(c.point)}, kControlEnv);
    ASSERT_GE(tid_of(h), 0);
    ASSERT_TRUE(h.wait_line("holding"));
    std::string order = dir.file("order" + std::to_string(c.point));
    auto w = spawn({"lock", "low1", order});
    ASSERT_TRUE(queued(tid_of(*w), 1));
    h.send_line("unlock");
    ASSERT_TRUE(h.wait_line("stopped " + std::to_string(c.point)));
    h.kill(SIGKILL);
    EXPECT_EQ(h.wait().signal, SIGKILL);
    EXPECT_TRUE(w->wait_line("locked"));
    EXPECT_EQ(w->wait().code, 0);
    EXPECT_EQ(kxt::read_file(order), "low1\n");
    kglobals g = globals();
    EXPECT_EQ(+g.lock_tid, 0xFFFF);
    EXPECT_EQ(+g.queued, 0u);
    EXPECT_EQ(+g.active, 1u);
  }
}

// A task killed inside the critical section: the next entry cleans up after it.
TEST_F(Tasks, KilledTaskIsCleanedUpAtTheNextEntry) {
  start();
  auto h = spawn({"hold", "H"});
  int th = tid_of(*h);
  ASSERT_TRUE(h->wait_line("holding"));
  h->kill(SIGKILL);
  h->wait();
  // Registering its name into its active slot finds the process gone.
  EXPECT_EQ(reg("H"), th);
  EXPECT_EQ(+globals().lock_tid, 0xFFFF);
  int l = reg("low1");
  EXPECT_EQ(kx_lock_nowait(l), 0);
  EXPECT_EQ(kx_unlock(l), 0);
}

// A task killed inside the critical section while holding the lock: the
// next entry gets the section abandoned and unregisters the dead task.
TEST_F(Tasks, KilledInsideTheSectionIsCleanedUpByTheNextEntry) {
  start();
  kxt::Child c({KX_HELPER_KX_INNER, "taskcrit", "low1"}, kControlEnv);
  ASSERT_TRUE(c.wait_line("inside"));
  EXPECT_EQ(+kx_kinst()[0].procs[2].status & 2, 2);
  c.kill(SIGKILL);
  c.wait();
  kglobals g = globals();  // enters the section
  EXPECT_EQ(+g.lock_tid, 0xFFFF);
  EXPECT_EQ(+g.active, 1u);
  EXPECT_EQ(+kx_g.hdr->crit_depth, 0u);
  EXPECT_EQ(reg("low1"), 2);
}

TEST_F(Tasks, LeavingInstanceWakesItsWaiters) {
  start();
  static kproc tpl[KX_NSLOTS];
  ASSERT_EQ(kx_init_app("PLANT", "PANEL", "op1", tpl), 1);
  auto w = spawn({"wait", "panel", "1"}, {"KXNAME=PLANT", "KXDOMAIN=PANEL", "KXUSER=op1"});
  int t = tid_of(*w);
  ASSERT_EQ(t >> 8, 1);
  ASSERT_TRUE(queued(t, 2));
  EXPECT_EQ(kx_exit_app(1 << 8), 0);
  EXPECT_TRUE(w->wait_line("wait -1 "));
  EXPECT_EQ(w->wait().code, 0);
  EXPECT_EQ(+globals().queue_tid, 0xFFFF);
}

// An instance whose manager died is taken over, but not while a task of it lives.
TEST_F(Tasks, AbandonedInstanceIsTakenOver) {
  start();
  kxt::Child m({KX_HELPER_KX_PLANT, "attach", "PLANT", "PANEL", "op2"});
  ASSERT_TRUE(m.wait_line("instance 1"));
  auto t = spawn({"reg", "worker"}, {"KXNAME=PLANT", "KXDOMAIN=PANEL", "KXUSER=op2"});
  ASSERT_EQ(tid_of(*t), 0x100);
  m.kill(SIGKILL);
  m.wait();
  static kproc tpl[KX_NSLOTS];
  EXPECT_EQ(kx_init_app("PLANT", "PANEL", "op2", tpl), -KX_EACTIVE);
  t->send_line("go");
  EXPECT_EQ(t->wait().code, 0);
  EXPECT_EQ(kx_init_app("PLANT", "PANEL", "op2", tpl), 1);
  EXPECT_EQ(+kx_g.hdr->attached, 2u);
}

TEST_F(Tasks, OwnedIdsAndOtherWindows) {
  start(KX_FLAG_OWNED_IDS);
  int t = reg("low1");
  auto x = spawn({"exit", std::to_string(t)});
  EXPECT_TRUE(x->wait_line("exit -1"));
  EXPECT_EQ(x->wait().code, 0);
  EXPECT_EQ(kx_errno(t), 0);  // still active
  EXPECT_EQ(kx_proc_exit(t), 0);
  // A process whose address window differs refuses to register.
  std::vector<std::string> env = kControlEnv;
  env.push_back("KXDLLBASE=30000000");
  auto r = spawn({"reg", "low2"}, env);
  EXPECT_TRUE(r->wait_line("registered -3"));
  EXPECT_EQ(r->wait().code, 1);
}

}  // namespace
