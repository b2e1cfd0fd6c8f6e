// Named mutexes: one robust process-shared mutex in a small named shared
// object of its own. The object is created or opened under the creation lock,
// so an opener never sees a mutex before its creator initialised it; the last
// holder that lets go removes it (see kxos_obj_close).
#include "platform/os/kxos.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

int kxos_nmutex_open(const char* name, KxosNamedMutex* nm) {
  memset(nm, 0, sizeof *nm);
  nm->fd = -1;
  int n = snprintf(nm->name, sizeof nm->name, "%s", name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof nm->name) return KXOS_ERR;
  if (kxos_global_lock() != 0) return KXOS_ERR;
  size_t size = 0;
  int fd = -1;
  int rc = kxos_obj_open(name, &fd, &size);
  if (rc == KXOS_STALE) {
    // Every holder died: start again with a fresh mutex.
    kxos_obj_discard(name, fd);
    rc = KXOS_ABSENT;
  }
  bool fresh = false;
  if (rc == KXOS_ABSENT) {
    size = sizeof(pthread_mutex_t);
    rc = kxos_obj_create(name, size, 0600, &fd);
    fresh = rc == KXOS_OK;
  }
  if (rc == KXOS_OK && size < sizeof(pthread_mutex_t)) {
    kxos_obj_close(name, fd);
    rc = KXOS_ERR;
  }
  if (rc == KXOS_OK) {
    void* p = kxos_obj_map_any(fd, sizeof(pthread_mutex_t));
    if (!p || (fresh && kxos_mutex_init(static_cast<pthread_mutex_t*>(p)) != 0)) {
      if (p) kxos_obj_unmap_any(p, sizeof(pthread_mutex_t));
      kxos_obj_close(name, fd);
      rc = KXOS_ERR;
    } else {
      nm->fd = fd;
      nm->mutex = static_cast<pthread_mutex_t*>(p);
    }
  }
  kxos_global_unlock();
  return rc == KXOS_OK ? KXOS_OK : KXOS_ERR;
}

void kxos_nmutex_close(KxosNamedMutex* nm) {
  if (nm->fd < 0) return;
  kxos_obj_unmap_any(nm->mutex, sizeof(pthread_mutex_t));
  kxos_obj_close(nm->name, nm->fd);
  nm->fd = -1;
  nm->mutex = nullptr;
}

int kxos_mutex_timedlock(pthread_mutex_t* m, uint32_t ms) {
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(ms / 1000u);
  until.tv_nsec += static_cast<long>(ms % 1000u) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  int r = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until);
  if (r == EOWNERDEAD) {
    r = pthread_mutex_consistent(m);
    return r == 0 ? 1 : r;
  }
  return r;
}
