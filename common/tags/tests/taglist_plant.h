// The test database of the tag-list tests: one domain ("CONTROL", one
// instance) and one tag type of every logical type, shared by the tests and
// their helper program.
#pragma once

#include <cstring>

#include "kernel/kx.h"
#include "kernel/tests/plant.h"

namespace tlt {

enum { DIG = 0, ANA = 1, FLT = 2, MSG = 3, LNG = 4, MBX = 5 };

constexpr uint32_t tag(int type, int index) {
  return static_cast<uint32_t>(type) | (static_cast<uint32_t>(index) << 16);
}

// Creates the database "TLPLANT" and attaches its instance with task slots
// "overseer", "reader" and "writer"; 0 or the kernel's result.
inline int create_plant() {
  kusr d;
  memset(&d, 0, sizeof d);
  strcpy(d.name, "CONTROL");
  d.ninst = 1;
  ktype t[6];
  plant_types(t);  // the kernel tests' table, with three mailboxes
  t[MBX].max = 3;
  int rc = kx_create_rtdb("/tmp/pgm", "/tmp/app", "TLPLANT", &d, 1, t, 6, 2, 1, 0);
  if (rc != 0) return rc;
  static kproc tpl[KX_NSLOTS];
  plant_slots(tpl, {"overseer", "reader", "writer"});
  return kx_init_app("TLPLANT", "CONTROL", "op", tpl);
}

inline int register_task(const char* name) {
  return kx_proc_init_app(name, "tag list test", "TLPLANT", "CONTROL", "op");
}

}  // namespace tlt
