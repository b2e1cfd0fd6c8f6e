// A type record for kx_create_rtdb and kx_set_type, with the storage sizes
// left for the kernel to derive; shared by the tests and the benchmarks.
#pragma once
#include <cstring>

#include "kernel/kx.h"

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
