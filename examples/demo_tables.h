// The sample application's domain and type tables, given in code.
#pragma once
#include <string.h>

#include "kernel/kx.h"

// Fills the caller's two arrays with a CONTROL domain, a PANEL domain that names it as parent, and
// four types copied from a local table.
static inline void demo_tables(kusr dom[2], ktype types[4]) {
  // An array parameter is a pointer, so sizeof dom would not cover both elements; CONTROL's parent
  // stays empty from this clearing.
  memset(dom, 0, 2 * sizeof(kusr));
  strcpy(dom[0].name, "CONTROL");
  dom[0].ninst = 1;
  strcpy(dom[1].name, "PANEL");
  strcpy(dom[1].parent, "CONTROL");
  dom[1].ninst = 2;
  struct {
    int kind, max, usize, ltype, local;
    const char* name;
  } t[4] = {{KX_KIND_DIGITAL, 16, 2, KX_LT_DIGITAL, 0, "PUMPS"},
            {KX_KIND_NUMERIC, 32, 2, KX_LT_ANALOG, 0, "LEVELS"},
            {KX_KIND_NUMERIC, 8, 8, KX_LT_FLOAT, 1, "SETPOINTS"},
            {KX_KIND_MESSAGE, 4, 8, KX_LT_MESSAGE, 0, "ALARMS"}};
  memset(types, 0, 4 * sizeof(ktype));
  for (int i = 0; i < 4; ++i) {
    types[i].kind = (uint16_t)t[i].kind;
    types[i].max = (uint16_t)t[i].max;
    types[i].usize = (uint16_t)t[i].usize;
    types[i].ltype = (uint16_t)t[i].ltype;
    types[i].local = (uint16_t)t[i].local;
    // A name must fit with its terminating zero: SETPOINTS, the longest, takes 10 bytes.
    strcpy(types[i].name, t[i].name);
  }
}
