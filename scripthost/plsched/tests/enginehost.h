// Test support: a script host with the real engine and the PLANT database.
// The engine starts once per test program; each test opens the database
// with this process as task 0, hands the engine's Print lines and the shown
// messages to the test's handlers, and at its end leaves the database and
// checks that no shared object is left.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "kernel/tests/plant_test.h"
#include "scripthost/plcompile/tests/plfixture.h"
#include "testing/kxtest.h"

namespace plt {

struct EngineHost : Drawing {
  kxt::ShmScope shm;

  static void SetUpTestSuite() {
    static kxt::TempDir app;
    ASSERT_EQ(plo_engine_start(app.path().c_str()), 0);
  }
  void open_host(void (*print)(void*, const char*, size_t), void (*message)(const char*, const char*)) {
    Drawing::SetUp();
    ktype t[6];
    plant_types(t);
    ASSERT_EQ(plant_open_control(t, 6, 1, {"overseer", "other"}), 0);
    pl_set_task_id(0);
    bas_set_print_sink(plo_engine_instance(), print, nullptr);
    pl_set_message_output(message);
  }
  void close_host() {
    pl_set_message_output(nullptr);
    pl_set_task_id(PL_TASK_NONE);
    kx_exit_trap();
    kx_unmap_kgd();
    EXPECT_TRUE(shm.leftovers().empty());
    Drawing::TearDown();
  }
};

}  // namespace plt
