// Stopped processes and the database lock, with real processes: a task
// stopped (SIGSTOP) while it waits in the kernel, then woken by the change or
// message that it waits for, is named the lock holder by the hand-off; the
// other processes must still get the lock while it stays stopped, and once
// it is continued it gets its wake-up with the value. A task that truly
// holds the lock is left alone, and the holder's pid can be read without
// taking any lock.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kx_int.h"
#include "kernel/tests/plant_test.h"
#include "platform/os/kxos.h"
#include "testing/kxtest.h"

namespace {

const uint32_t kAnalog = tag(ANA, 3), kBox = tag(MBX, 1), kTick = tag(LNG, 2);

// Stops the child and waits until its state shows it stopped. A child that
// is stopped runs in a session of its own (kxt::Session).
bool stop(kxt::Child& c) {
  c.kill(SIGSTOP);
  const uint64_t start = kxos_proc_start(c.pid());
  return kxt::wait_until([&] { return kxos_proc_stopped(c.pid(), start); });
}

bool still_stopped(kxt::Child& c) { return kxos_proc_stopped(c.pid(), kxos_proc_start(c.pid())); }

// Another process takes the lock and lets it go: true when it did.
bool other_takes_lock(const kxt::TempDir& dir, const char* name) {
  kxt::Child c({KX_HELPER_KX_TASK, "lock", name, dir.file("order")}, kControlEnv);
  return c.wait().code == 0;
}

TEST(StoppedWaiter, EveryKindOfWaitLetsTheOthersHaveTheLock) {
  const std::string box = std::to_string(kBox), tick = std::to_string(kTick), ana = std::to_string(kAnalog);
  const struct {
    const char* kind;
    std::vector<std::string> args;
    int cls;  // queue class while it waits
    const char* got;
  } cases[] = {
      {"lock", {}, 1, "got lock"},
      {"wake", {}, 2, "woken 0"},
      {"change", {ana}, 2, "changed 0 0 42"},
      {"attr", {ana}, 2, "changed 0 0 42"},
      {"mailbox", {box}, 2, "message hello"},
      {"timed", {box, tick}, 2, "changed 0 1 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    kxt::ShmScope shm;
    kxt::TempDir dir;
    ktype types[6];
    plant_types(types);
    const int mgr = plant_open_control(types, 6, 4, {"overseer", "waiter", "other1", "other2"});
    ASSERT_EQ(mgr, 0);
    if (std::string(c.kind) == "lock") {
      ASSERT_EQ(kx_lock(mgr), 0);
    }
    std::vector<std::string> argv = {KX_HELPER_KX_STOPWAIT, c.kind, "waiter"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    kxt::Child waiter(argv, kControlEnv, kxt::Session::kOwn);
    const int tid = tid_of(waiter);
    ASSERT_EQ(tid, 1) << waiter.output();
    ASSERT_TRUE(waiter.wait_line("waiting"));
    ASSERT_TRUE(queued(tid, c.cls));
    ASSERT_TRUE(stop(waiter));

    // What wakes it: the hand-off names the stopped task the holder.
    const std::string kind = c.kind;
    if (kind == "lock") {
      ASSERT_EQ(kx_unlock(mgr), 0);
      int holder = 0;
      EXPECT_EQ(kx_holder_pid(&holder, nullptr), 0u);  // named, not taken
      kglobals g;
      ASSERT_EQ(kx_get_app_globals(mgr, &g), 0);
      EXPECT_EQ(g.lock_tid, tid);
    } else if (kind == "wake") {
      uint32_t mask = 1u << tid;
      ASSERT_EQ(kx_wakeup(mgr, &mask, 1), 0);
    } else if (kind == "change" || kind == "attr") {
      int16_t v = 42;
      ASSERT_EQ(kx_write(mgr, &kAnalog, 1, &v), 0);
    } else if (kind == "mailbox") {
      char text[] = "hello";
      kx_mbxdesc d = {text, 0, 5, {0}};
      ASSERT_EQ(kx_write_mbx(mgr, kBox, &d), 0);
    } else {
      int32_t t = 7;
      ASSERT_EQ(kx_write(mgr, &kTick, 1, &t), 0);
    }

    // Every other process gets the lock while the waiter stays stopped.
    ASSERT_EQ(kx_lock(mgr), 0);
    int16_t v = 0;
    EXPECT_EQ(kx_read(mgr, &kAnalog, 1, &v), 0);
    ASSERT_EQ(kx_unlock(mgr), 0);
    EXPECT_TRUE(other_takes_lock(dir, "other1"));
    EXPECT_TRUE(other_takes_lock(dir, "other2"));
    EXPECT_EQ(kxt::read_file(dir.file("order")), "other1\nother2\n");
    EXPECT_TRUE(still_stopped(waiter));

    // Continued, it gets the wake-up it was owed, with the value.
    waiter.kill(SIGCONT);
    EXPECT_TRUE(waiter.wait_line(c.got)) << waiter.output();
    EXPECT_EQ(waiter.wait().code, 0) << waiter.output();
    kx_exit_trap();
    kx_unmap_kgd();
    EXPECT_TRUE(shm.leftovers().empty());
  }
}

// Two waiters of one priority behind the lock; the first is stopped when the
// hand-off names it. The second gets the lock, and the first, continued,
// still gets it before a task that queued after it was passed by.
TEST(StoppedWaiter, PassedByWaiterKeepsItsTurn) {
  kxt::ShmScope shm;
  kxt::TempDir dir;
  ktype types[6];
  plant_types(types);
  const int mgr = plant_open_control(types, 6, 0, {"overseer", "first", "second", "third"});
  ASSERT_EQ(mgr, 0);
  ASSERT_EQ(kx_lock(mgr), 0);
  kxt::Child first({KX_HELPER_KX_TASK, "lock", "first", dir.file("order")}, kControlEnv, kxt::Session::kOwn);
  ASSERT_EQ(tid_of(first), 1);
  ASSERT_TRUE(queued(1, 1));
  kxt::Child second({KX_HELPER_KX_TASK, "hold", "second"}, kControlEnv);
  ASSERT_EQ(tid_of(second), 2);
  ASSERT_TRUE(queued(2, 1));
  ASSERT_TRUE(stop(first));
  ASSERT_EQ(kx_unlock(mgr), 0);  // names the stopped first
  // The second gets it while the first stays stopped, and holds it.
  ASSERT_TRUE(second.wait_line("holding"));
  EXPECT_TRUE(still_stopped(first));
  int holder = 0;
  EXPECT_EQ(kx_holder_pid(&holder, nullptr), static_cast<uint32_t>(second.pid()));
  EXPECT_EQ(holder, 2);
  kxt::Child third({KX_HELPER_KX_TASK, "lock", "third", dir.file("order")}, kControlEnv);
  ASSERT_EQ(tid_of(third), 3);
  ASSERT_TRUE(queued(3, 1));
  first.kill(SIGCONT);
  // Once the first has looked again (it is no longer passed by), the lock
  // goes to it before the third.
  ASSERT_TRUE(kxt::wait_until([&] {
    const kx_sync_inst* a = kx_inst_rec(0);
    return a && !(a[0].passed & 2u);
  }));
  second.send_line("go");
  EXPECT_EQ(second.wait().code, 0);
  EXPECT_EQ(first.wait().code, 0);
  EXPECT_EQ(third.wait().code, 0);
  EXPECT_EQ(kxt::read_file(dir.file("order")), "first\nthird\n");
  kx_exit_trap();
  kx_unmap_kgd();
  EXPECT_TRUE(shm.leftovers().empty());
}

// A stopped task that has taken the lock is never passed by: others wait
// (kx_lock_nowait fails) until it runs again; its pid is read without a lock.
TEST(StoppedWaiter, StoppedTrueHolderKeepsTheLock) {
  kxt::ShmScope shm;
  ktype types[6];
  plant_types(types);
  const int mgr = plant_open_control(types, 6, 0, {"overseer", "holder"});
  ASSERT_EQ(mgr, 0);
  int tid = 0;
  char name[33];
  EXPECT_EQ(kx_holder_pid(&tid, name), 0u);
  kxt::Child holder({KX_HELPER_KX_TASK, "hold", "holder"}, kControlEnv, kxt::Session::kOwn);
  ASSERT_EQ(tid_of(holder), 1);
  ASSERT_TRUE(holder.wait_line("holding"));
  ASSERT_TRUE(stop(holder));
  EXPECT_EQ(kx_holder_pid(&tid, name), static_cast<uint32_t>(holder.pid()));
  EXPECT_EQ(tid, 1);
  EXPECT_STREQ(name, "holder");
  EXPECT_EQ(kx_lock_nowait(mgr), -1);
  holder.kill(SIGCONT);
  holder.send_line("go");
  EXPECT_EQ(holder.wait().code, 0);
  EXPECT_EQ(kx_lock_nowait(mgr), 0);
  EXPECT_EQ(kx_holder_pid(&tid, name), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(tid, 0);
  EXPECT_STREQ(name, "overseer");
  EXPECT_EQ(kx_unlock(mgr), 0);
  kx_exit_trap();
  kx_unmap_kgd();
  EXPECT_TRUE(shm.leftovers().empty());
}

// A process stopped inside the kernel's critical section cannot be passed
// by: every kernel call waits for it. Its pid is read without entering the
// section, and a process that is interrupted (its SIGTERM handler calls
// kx_set_interrupt) gives up its wait instead of hanging, and its
// registration or attach names the interruption (-KX_ETERM); once the stopped
// holder is killed, the next entry cleans up after it and the lock goes on.
TEST(StoppedWaiter, AStoppedSectionHolderIsFoundAndAnInterruptEndsTheWaitForIt) {
  kxt::ShmScope shm;
  kxt::TempDir dir;
  ktype types[6];
  plant_types(types);
  const int mgr = plant_open_control(types, 6, 0, {"overseer", "holder", "waiter", "late"});
  ASSERT_EQ(mgr, 0);
  kxt::Child holder({KX_HELPER_KX_HANDOFF, "holder", std::to_string(KX_TP_HOLDER_NAMED)}, kControlEnv,
                    kxt::Session::kOwn);
  ASSERT_EQ(tid_of(holder), 1);
  ASSERT_TRUE(holder.wait_line("holding"));
  kxt::Child waiter({KX_HELPER_KX_TASK, "lock", "waiter", dir.file("order")}, kControlEnv);
  ASSERT_EQ(tid_of(waiter), 2);
  ASSERT_TRUE(queued(2, 1));
  holder.send_line("go");  // its hand-off to the waiter stops inside the section
  ASSERT_TRUE(holder.wait_line("stopped"));
  ASSERT_TRUE(stop(holder));
  int tid = 0;
  char name[33];
  EXPECT_EQ(kx_holder_pid(&tid, name), static_cast<uint32_t>(holder.pid()));
  EXPECT_EQ(tid, 1);
  EXPECT_STREQ(name, "holder");
  // With its start time, as the holder itself recorded it in the section.
  uint64_t start = 0;
  EXPECT_EQ(kx_holder(nullptr, nullptr, &start), static_cast<uint32_t>(holder.pid()));
  EXPECT_EQ(start, kxos_proc_start(holder.pid()));
  // A check of the process's waits for the section: one that says go on
  // is asked again after each sleep; one that says give up ends the call as
  // an interrupted one, and nothing of the holder's is touched.
  static int asked = 0;
  kx_set_crit_check(+[] { return ++asked >= 3 ? 1 : 0; });
  EXPECT_EQ(kx_lock_nowait(mgr), -1);
  EXPECT_EQ(kx_errno(mgr), KX_ETERM);
  EXPECT_EQ(asked, 3);
  kx_set_crit_check(nullptr);
  EXPECT_EQ(kx_holder_pid(&tid, name), static_cast<uint32_t>(holder.pid()));
  EXPECT_EQ(tid, 1);
  // A registration and an attach of an instance, each interrupted.
  for (const auto& [kind, said] : {std::pair<const char*, const char*>{"interrupted", "registered "},
                                   {"interrupted-attach", "attached "}}) {
    kxt::Child late({KX_HELPER_KX_STOPWAIT, kind, "late"}, kControlEnv);
    ASSERT_TRUE(late.wait_line("ready"));
    late.kill(SIGTERM);
    EXPECT_TRUE(late.wait_line(said + std::to_string(-KX_ETERM))) << kind << ": " << late.output();
    EXPECT_EQ(late.wait().code, 0);
  }
  holder.kill(SIGKILL);
  // Collected before the objects are counted: until its end is complete
  // the killed holder still holds them.
  EXPECT_EQ(holder.wait().signal, SIGKILL);
  EXPECT_EQ(waiter.wait().code, 0);
  EXPECT_EQ(kxt::read_file(dir.file("order")), "waiter\n");
  ASSERT_EQ(kx_lock(mgr), 0);
  ASSERT_EQ(kx_unlock(mgr), 0);
  kx_exit_trap();
  kx_unmap_kgd();
  EXPECT_TRUE(shm.leftovers().empty());
}

// A task that leaves its slot stops (the stop points of the kernel library's
// test build) inside the section, in its entry of the section with the
// mutex taken before its record names it, or in its leave with its record
// cleared before the mutex is let go: at each the holder of the section is
// read without entering it, with its start time and its task. Once it is
// killed the next entry of the section goes on after it.
TEST(StoppedWaiter, ASectionHolderIsKnownAtEveryInstantItHoldsTheMutex) {
  const std::string lib = std::filesystem::path(KX_HELPER_RTCORE_STOPS).parent_path().string();
  for (const char* point : {"proc-exit", "exit-crit-lock", "exit-crit-unlock"}) {
    SCOPED_TRACE(point);
    kxt::ShmScope shm;
    ktype types[6];
    plant_types(types);
    const int mgr = plant_open_control(types, 6, 0, {"overseer", "holder"});
    ASSERT_EQ(mgr, 0);
    std::vector<std::string> env = kControlEnv;
    env.push_back(std::string("KXKERNEL_STOP_AT=") + point);
    env.push_back("LD_LIBRARY_PATH=" + lib);
    kxt::Child holder({KX_HELPER_KX_TASK, "leave", "holder"}, env, kxt::Session::kOwn);
    ASSERT_EQ(tid_of(holder), 1);
    const uint64_t started = kxos_proc_start(holder.pid());
    holder.send_line("go");
    ASSERT_TRUE(kxt::wait_until([&] { return kxos_proc_stopped(holder.pid(), started); }));
    int tid = -2;
    char name[33];
    uint64_t start = 0;
    EXPECT_EQ(kx_holder(&tid, name, &start), static_cast<uint32_t>(holder.pid()));
    EXPECT_EQ(start, started);
    EXPECT_EQ(tid, 1);
    EXPECT_STREQ(name, "holder");
    holder.kill(SIGKILL);
    EXPECT_EQ(holder.wait().signal, SIGKILL);
    ASSERT_EQ(kx_lock(mgr), 0);
    ASSERT_EQ(kx_unlock(mgr), 0);
    kglobals g;
    ASSERT_EQ(kx_get_app_globals(mgr, &g), 0);
    EXPECT_EQ(g.active, 1u);  // the dead holder's slot is free again
    EXPECT_EQ(kx_holder(nullptr, nullptr, nullptr), 0u);
    kx_exit_trap();
    kx_unmap_kgd();
    EXPECT_TRUE(shm.leftovers().empty());
  }
}

}  // namespace
