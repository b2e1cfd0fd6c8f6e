// The test database of the tag-list tests: one domain ("CONTROL", one
// instance) and one tag type of every logical type, shared by the tests and
// their helper program.
#pragma once

#include <cstring>

#include "kernel/kx.h"

namespace tlt {

enum { DIG = 0, ANA = 1, FLT = 2, MSG = 3, LNG = 4, MBX = 5 };

constexpr uint32_t tag(int type, int index) {
  return static_cast<uint32_t>(type) | (static_cast<uint32_t>(index) << 16);
}

inline ktype type_rec(int kind, int max, int usize, int ltype, int local, const char* name) {
  ktype t;
  memset(&t, 0, sizeof t);
  t.kind = static_cast<uint16_t>(kind);
  t.max = static_cast<uint16_t>(max);
  t.usize = static_cast<uint16_t>(usize);
  t.ltype = static_cast<uint16_t>(ltype);
  t.local = static_cast<uint16_t>(local);
  memcpy(t.name, name, strnlen(name, sizeof t.name - 1));
  return t;
}

// Creates the database "TLPLANT" and attaches its instance with task slots
// "overseer", "reader" and "writer"; 0 or the kernel's result.
inline int create_plant() {
  kusr d;
  memset(&d, 0, sizeof d);
  strcpy(d.name, "CONTROL");
  d.ninst = 1;
  ktype t[6] = {
      type_rec(KX_KIND_DIGITAL, 10, 2, KX_LT_DIGITAL, 0, "DIGITAL"),
      type_rec(KX_KIND_NUMERIC, 20, 2, KX_LT_ANALOG, 0, "ANALOG"),
      type_rec(KX_KIND_NUMERIC, 5, 8, KX_LT_FLOAT, 1, "FLOAT"),
      type_rec(KX_KIND_MESSAGE, 4, 8, KX_LT_MESSAGE, 0, "MESSAGE"),
      type_rec(KX_KIND_NUMERIC, 7, 4, KX_LT_LONG, 1, "LONG"),
      type_rec(KX_KIND_MAILBOX, 3, 22, KX_LT_MAILBOX, 0, "MAILBOX"),
  };
  int rc = kx_create_rtdb("/tmp/pgm", "/tmp/app", "TLPLANT", &d, 1, t, 6, 2, 1, 0);
  if (rc != 0) return rc;
  static kproc tpl[KX_NSLOTS];
  memset(tpl, 0, sizeof tpl);
  const char* names[] = {"overseer", "reader", "writer"};
  for (int s = 0; s < 3; ++s) {
    strcpy(tpl[s].name, names[s]);
    tpl[s].status = 1;
  }
  return kx_init_app("TLPLANT", "CONTROL", "op", tpl);
}

inline int register_task(const char* name) {
  return kx_proc_init_app(name, "tag list test", "TLPLANT", "CONTROL", "op");
}

}  // namespace tlt
