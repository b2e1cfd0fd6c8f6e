// MEMSHRS over the platform's named shared objects (see memshrs.h).
//
// Invariants:
// - g_reg holds `count` entries in registration order; entries behind a
//   removed one move forward. An entry's descriptor holds the object until
//   free_shared_mem / free_shared_mem_handle lets go of it; its view stays
//   the key of the entry after release_shared_mem has unmapped it.
// - g_open holds the views that open_shared_mem mapped, each with the
//   descriptor that holds its object, until release_shared_mem.
#include "devtools/memshrs/memshrs.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "platform/os/kxos.h"

namespace {

struct MemEntry {
  int fd;
  char name[MEMSHRS_NAME_SIZE];
  void* view;
  size_t size;
  bool mapped;
};

struct MemTable {
  int count;
  MemEntry e[MEMSHRS_SLOTS];
};

MemTable g_reg;   // objects this process made
MemTable g_open;  // views of objects this process opened

bool name_fits(const char* name) {
  return name && *name && strlen(name) < MEMSHRS_NAME_SIZE;
}

void table_remove(MemTable* t, int i) {
  for (int j = i; j + 1 < t->count; ++j) t->e[j] = t->e[j + 1];
  --t->count;
}

int table_find(const MemTable* t, const void* view) {
  for (int i = 0; i < t->count; ++i)
    if (t->e[i].view == view) return i;
  return -1;
}

void table_add(MemTable* t, int fd, const char* name, void* view, size_t size) {
  MemEntry* e = &t->e[t->count++];
  e->fd = fd;
  snprintf(e->name, sizeof e->name, "%s", name);
  e->view = view;
  e->size = size;
  e->mapped = true;
}

}  // namespace

int alloc_shared_mem_ex(size_t size, const char* name, void** view, MemHandle* handle) {
  if (view) *view = nullptr;
  if (!view || !name_fits(name) || size == 0) return MEM_EALLOC;
  int fd = -1;
  const int rc = kxos_obj_create(name, size, 0600, &fd);
  if (rc == KXOS_EXISTS) {
    printf("\nMEMSHRS : alloc_shared_mem : CreateFileMapping Error - EXISTS - %d\n", EEXIST);
    return MEM_EALLOC;
  }
  if (rc != KXOS_OK) return MEM_EALLOC;
  void* v = kxos_obj_map_any(fd, size);
  if (!v) {
    kxos_obj_close(name, fd);
    return MEM_EALLOC;
  }
  // A full registry refuses the registration; the object goes again, since
  // nothing could ever let go of an object without an entry.
  if (g_reg.count >= MEMSHRS_SLOTS) {
    kxos_obj_unmap_any(v, size);
    kxos_obj_close(name, fd);
    return MEM_EALLOC;
  }
  table_add(&g_reg, fd, name, v, size);
  *view = v;
  if (handle) *handle = fd;
  return MEM_OK;
}

int alloc_shared_mem(size_t size, const char* name, void** view) {
  return alloc_shared_mem_ex(size, name, view, nullptr);
}

int open_shared_mem(const char* name, void** view, size_t* size) {
  if (view) *view = nullptr;
  if (!view || !name_fits(name) || g_open.count >= MEMSHRS_SLOTS) return MEM_ENOTFOUND;
  if (kxos_global_lock() != 0) return MEM_ENOTFOUND;
  int fd = -1;
  size_t n = 0;
  const int rc = kxos_obj_open(name, &fd, &n);
  if (rc == KXOS_STALE) kxos_obj_discard(name, fd);  // its holders died: it is gone
  kxos_global_unlock();
  if (rc != KXOS_OK) return MEM_ENOTFOUND;
  void* v = n ? kxos_obj_map_any(fd, n) : nullptr;
  if (!v) {
    kxos_obj_close(name, fd);
    return MEM_ENOTFOUND;
  }
  table_add(&g_open, fd, name, v, n);
  *view = v;
  if (size) *size = n;
  return MEM_OK;
}

int release_shared_mem(void* view) {
  int i = table_find(&g_open, view);
  if (i >= 0) {
    MemEntry* e = &g_open.e[i];
    kxos_obj_unmap_any(e->view, e->size);
    kxos_obj_close(e->name, e->fd);
    table_remove(&g_open, i);
    return 0;
  }
  i = table_find(&g_reg, view);
  if (i < 0 || !g_reg.e[i].mapped) {
    printf("\nMEMSHRS: release_shared_mem : Could not unmap file view: %p : %d", view, EINVAL);
    return 0;
  }
  kxos_obj_unmap_any(g_reg.e[i].view, g_reg.e[i].size);
  g_reg.e[i].mapped = false;
  return 0;
}

namespace {

int free_entry(int i) {
  if (i < 0) return MEM_ENOTFOUND;
  MemEntry e = g_reg.e[i];
  table_remove(&g_reg, i);
  if (e.mapped) kxos_obj_unmap_any(e.view, e.size);
  kxos_obj_close(e.name, e.fd);
  return MEM_OK;
}

}  // namespace

int free_shared_mem(void* view) {
  return free_entry(table_find(&g_reg, view));
}

int free_shared_mem_handle(void* view, MemHandle handle) {
  for (int i = 0; i < g_reg.count; ++i)
    if (g_reg.e[i].view == view && g_reg.e[i].fd == handle) return free_entry(i);
  return MEM_ENOTFOUND;
}

int memshrs_registered(void) {
  return g_reg.count;
}
