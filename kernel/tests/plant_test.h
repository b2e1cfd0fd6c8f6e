// Fixture support of the kernel tests over PLANT: its type numbers and tag
// ids, a base fixture that owns the shared-memory prefix and the manager's
// task id, and the helpers that follow a helper program's registration and
// wait for a task to queue.
#pragma once
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kx.h"
#include "kernel/tests/plant.h"
#include "testing/kxtest.h"

// Type numbers of plant_types.
enum { DIG = 0, ANA = 1, FLT = 2, MSG = 3, LNG = 4, MBX = 5 };

constexpr uint32_t tag(int type, int index) { return static_cast<uint32_t>(type) | (static_cast<uint32_t>(index) << 16); }

// The environment of a helper program that joins instance CONTROL.
inline const std::vector<std::string> kControlEnv = {"KXNAME=PLANT", "KXDOMAIN=CONTROL", "KXUSER=op"};

// Base of the fixtures: the set-up opens PLANT (plant_open or
// plant_open_control) into mgr; the tear-down leaves the task, unmaps the
// database and checks that nothing is left in /dev/shm.
struct PlantTest : ::testing::Test {
  kxt::ShmScope shm;
  int mgr = -1;
  void TearDown() override {
    kx_exit_trap();
    kx_unmap_kgd();
    EXPECT_TRUE(shm.leftovers().empty());
  }
  // Registers a task of instance CONTROL in its slot.
  int reg(const char* name) { return kx_proc_init_app(name, "test", "PLANT", "CONTROL", "op"); }
};

// The task id that a helper printed on registration.
inline int tid_of(kxt::Child& c) {
  if (!c.wait_line("registered")) return -1000;
  int tid = -1000;
  sscanf(c.output().c_str() + c.output().find("registered"), "registered %d", &tid);
  return tid;
}

// Waits until the task is queued in the class (1 lock, 2-4 wait modes).
inline bool queued(int tid, int cls) {
  return kxt::wait_until([&] {
    kglobals g;
    memset(&g, 0, sizeof g);
    kx_get_app_globals(tid & 0xFF00, &g);
    return (g.qmask[cls - 1] >> (tid & 0xFF)) & 1u;
  });
}
