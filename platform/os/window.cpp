// The fixed address window: one PROT_NONE reservation below 4 GiB at the base
// from KXDLLBASE; shared segments are mapped over parts of it with MAP_FIXED
// (which replaces only our own reservation) and handed back as PROT_NONE.
#include "platform/os/kxos.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
uintptr_t g_base = 0;
size_t g_size = 0;

size_t page_size() {
  static size_t ps = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return ps;
}

size_t page_round(size_t n) {
  size_t ps = page_size();
  return (n + ps - 1) / ps * ps;
}
}  // namespace

uintptr_t kxos_wanted_base(void) {
  const char* v = getenv("KXDLLBASE");
  unsigned long b = 0;
  if (v && sscanf(v, "%lx", &b) == 1 && b != 0) return static_cast<uintptr_t>(b);
  return kKxosDefaultBase;
}

int kxos_window_reserve(void) {
  if (g_base) return 0;
  uintptr_t base = kxos_wanted_base();
  const uintptr_t limit = uintptr_t{1} << 32;
  if (base % page_size() != 0 || base >= limit) return -1;
  size_t size = kKxosWindowSize;
  if (limit - base < size) size = static_cast<size_t>(limit - base);
  void* p = mmap(reinterpret_cast<void*>(base), size, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return -1;
  if (reinterpret_cast<uintptr_t>(p) != base) {  // a kernel that ignored the flag
    munmap(p, size);
    return -1;
  }
  g_base = base;
  g_size = size;
  return 0;
}

uintptr_t kxos_window_base(void) { return g_base; }
size_t kxos_window_size(void) { return g_size; }

bool kxos_window_contains(uintptr_t addr, size_t size) {
  if (!g_base || addr < g_base || addr % page_size() != 0) return false;
  return size <= g_size && addr - g_base <= g_size - page_round(size);
}

int kxos_window_map(int fd, uintptr_t addr, size_t size) {
  if (size == 0 || !kxos_window_contains(addr, size)) return -1;
  void* p = mmap(reinterpret_cast<void*>(addr), size, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED, fd, 0);
  if (p == MAP_FAILED) return -1;
  return 0;
}

void kxos_window_unmap(uintptr_t addr, size_t size) {
  if (size == 0 || !kxos_window_contains(addr, size)) return;
  mmap(reinterpret_cast<void*>(addr), page_round(size), PROT_NONE,
       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}
