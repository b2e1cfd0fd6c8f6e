// The test application "PLANT": two domain records (1 and 3 instances) and a
// six-type table, shared by the kernel tests, their helper programs and the
// tests of the modules above the kernel.
#pragma once
#include <cstring>
#include <initializer_list>

#include "kernel/kx.h"
#include "kernel/tests/type_rec.h"

inline void plant_domains(kusr d[2]) {
  memset(d, 0, 2 * sizeof(kusr));
  strcpy(d[0].name, "CONTROL");
  d[0].ninst = 1;
  strcpy(d[1].name, "PANEL");
  strcpy(d[1].parent, "CONTROL");
  d[1].ninst = 3;
}

inline void plant_types(ktype t[6]) {
  t[0] = type_rec(KX_KIND_DIGITAL, 10, 2, KX_LT_DIGITAL, 0, "DIGITAL");
  t[1] = type_rec(KX_KIND_NUMERIC, 20, 2, KX_LT_ANALOG, 0, "ANALOG");
  t[2] = type_rec(KX_KIND_NUMERIC, 5, 8, KX_LT_FLOAT, 1, "FLOAT");
  t[3] = type_rec(KX_KIND_MESSAGE, 4, 8, KX_LT_MESSAGE, 0, "MESSAGE");
  t[4] = type_rec(KX_KIND_NUMERIC, 7, 4, KX_LT_LONG, 1, "LONG");
  t[5] = type_rec(KX_KIND_MAILBOX, 2, 22, KX_LT_MAILBOX, 0, "MAILBOX");
}

// Size of the first heap segment for a type table with derived sizes: every
// area plus 20 bytes per area, plus 28 for the heap header and first block.
inline unsigned plant_heap_size(const ktype* t, int n, unsigned ninst) {
  unsigned sum = 28;
  for (int i = 0; i < n; ++i) {
    unsigned chg = t[i].max * 8u, val = t[i].max * (t[i].ksize + 4u);
    unsigned values = t[i].local ? ninst : 1;
    sum += ninst * (chg + 20) + values * (val + 20);
  }
  return sum;
}

// Sets the named slots of a task template active, in order from slot 0.
inline void plant_slots(kproc tpl[KX_NSLOTS], std::initializer_list<const char*> slots) {
  memset(tpl, 0, KX_NSLOTS * sizeof(kproc));
  int s = 0;
  for (const char* name : slots) {
    strcpy(tpl[s].name, name);
    tpl[s++].status = 1;
  }
}

// Creates PLANT over the given types (pools: how many allocator pools it may
// have; flags: the creation flags), attaches instance CONTROL with the task
// template and registers the manager "overseer" in slot 0. Returns its task
// id (0), or -1 when the database, -2 when the instance cannot be set up.
inline int plant_open(ktype* types, int ntypes, unsigned pools, const kproc* tpl, int flags = 0) {
  kusr dom[2];
  plant_domains(dom);
  if (kx_create_rtdb("/tmp/pgm", "/tmp/app", "PLANT", dom, 2, types, ntypes, 2, pools, flags) != 0) return -1;
  if (kx_init_app("PLANT", "CONTROL", "op", tpl) != 0) return -2;
  return kx_proc_init_app("overseer", "manager", "PLANT", "CONTROL", "op");
}

// plant_open with the named slots as the tasks of CONTROL.
inline int plant_open_control(ktype* types, int ntypes, unsigned pools,
                              std::initializer_list<const char*> slots) {
  static kproc tpl[KX_NSLOTS];
  plant_slots(tpl, slots);
  return plant_open(types, ntypes, pools, tpl);
}
