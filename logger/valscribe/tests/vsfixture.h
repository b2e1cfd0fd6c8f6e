// Tests of the logger: the kernel database of a domain PLANT made from a
// description, with the test as its task "overseer", and the tag reads and
// writes the fixtures make through it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/kx.h"
#include "runtime/rtmlib.h"
#include "runtime/rtmtables.h"
#include "runtime/tests/rtdb_fixture.h"
#include "testing/kxtest.h"

// Writes `desc` to desc_file, creates the database of application `name`
// under app from it, starts domain PLANT with the task table its system
// table gives and attaches the test as "overseer" (*me). *created is set
// once the domain is up, for vs_close_plant. Use with ASSERT_NO_FATAL_FAILURE.
inline void vs_open_plant(const std::string& app, const std::string& desc_file, const std::string& desc,
                          const char* name, int* me, bool* created) {
  kxt::write_file(desc_file, desc);
  ASSERT_NO_FATAL_FAILURE(rtdb_create_from_desc(app, desc_file, name));
  char err[256];
  SysTaskRecord* sys = nullptr;
  const int ns = rtm_read_sys_ct(app.c_str(), "PLANT", &sys, err, sizeof err);
  ASSERT_GT(ns, 1) << err;
  kproc tmpl[KX_NSLOTS];
  memset(tmpl, 0, sizeof tmpl);
  for (kproc& t : tmpl) t.start_order = RTM_ORDER_NONE;
  for (int s = 0; s < ns; ++s) {
    kproc& t = tmpl[s];
    memcpy(t.name, sys[s].name, sizeof t.name);
    t.type_flags = RTM_TYPE_TABLE;
    t.stat_tag = sys[s].status_tag;
    t.msg_tag = sys[s].message_tag;
    t.ctrl_tag = sys[s].command_tag;
    memcpy(t.args, sys[s].arguments, sizeof t.args);
  }
  free(sys);
  ASSERT_GE(kx_init_app(name, "PLANT", "U1", tmpl), 0);
  *created = true;
  *me = kx_proc_init_app("overseer", "test", name, "PLANT", "U1");
  ASSERT_GE(*me, 0);
}

// Waits until every task but the test has left the domain, then ends it.
inline void vs_close_plant(int me, bool created) {
  if (!created) return;
  kxt::wait_until([&] {
    kglobals gl;
    return kx_get_app_globals(me, &gl) != 0 || (gl.active & ~1u) == 0;
  });
  kx_exit_app(me);
}

inline int32_t vs_read_long(int me, uint32_t id) {
  int32_t v = 0;
  kx_read_no_clear(me, &id, 1, &v);
  return v;
}
inline int16_t vs_read_short(int me, uint32_t id) {
  int16_t v = 0;
  kx_read_no_clear(me, &id, 1, &v);
  return v;
}
inline std::string vs_read_text(int me, uint32_t id) {
  char buf[257] = {0};
  kx_msgdesc d{buf, 256, 0};
  kx_read_no_clear(me, &id, 1, &d);
  return std::string(buf, d.len);
}
