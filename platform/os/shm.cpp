// Named shared objects in /dev/shm with Windows lifetime: an object lives while
// some process holds it (a shared flock on its descriptor) and is removed by
// the last holder that lets go, or, when every holder was killed, by the next
// process that opens it. Create, open and close run under the machine-wide
// lock, an object of its own ("KXNT_LOCK" with the prefix) that every holder
// unlinks when it lets go; a waiter that then finds its locked file unlinked
// simply tries again with the current one.
#include "platform/os/kxos.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
int g_lock_fd = -1;
int g_lock_depth = 0;
pid_t g_lock_pid = 0;

// True when fd still is the object that the path names.
bool same_object(int fd, const char* path) {
  struct stat a, b;
  if (fstat(fd, &a) != 0) return false;
  char full[300];
  snprintf(full, sizeof full, "/dev/shm%s", path);
  if (stat(full, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
}  // namespace

int kxos_obj_path(char* out, size_t outsz, const char* name) {
  const char* prefix = getenv("KXSHMPREFIX");
  if (!prefix) prefix = "";
  if (!name || !*name || strchr(name, '/') || strchr(prefix, '/')) return -1;
  int n = snprintf(out, outsz, "/%s%s", prefix, name);
  if (n < 0 || static_cast<size_t>(n) >= outsz || n > 250) return -1;
  return 0;
}

int kxos_global_lock(void) {
  // A child after fork shares the parent's open file description: start over.
  if (g_lock_depth > 0 && g_lock_pid != getpid()) {
    close(g_lock_fd);
    g_lock_fd = -1;
    g_lock_depth = 0;
  }
  if (g_lock_depth > 0) {
    ++g_lock_depth;
    return 0;
  }
  char path[300];
  if (kxos_obj_path(path, sizeof path, "KXNT_LOCK") != 0) return -1;
  for (;;) {
    int fd = shm_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int r;
    while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
      close(fd);
      return -1;
    }
    if (same_object(fd, path)) {
      g_lock_fd = fd;
      g_lock_depth = 1;
      g_lock_pid = getpid();
      return 0;
    }
    close(fd);  // its holder removed it meanwhile: take the current one
  }
}

void kxos_global_unlock(void) {
  if (g_lock_depth <= 0 || g_lock_pid != getpid()) return;
  if (--g_lock_depth > 0) return;
  char path[300];
  if (kxos_obj_path(path, sizeof path, "KXNT_LOCK") == 0) shm_unlink(path);
  close(g_lock_fd);  // releases the flock
  g_lock_fd = -1;
}

int kxos_obj_open(const char* name, int* fd, size_t* size) {
  char path[300];
  if (kxos_obj_path(path, sizeof path, name) != 0) return KXOS_ERR;
  if (kxos_global_lock() != 0) return KXOS_ERR;
  int rc = KXOS_ERR;
  int f = shm_open(path, O_RDWR | O_CLOEXEC, 0);
  if (f < 0) {
    rc = errno == ENOENT ? KXOS_ABSENT : KXOS_ERR;
  } else if (flock(f, LOCK_EX | LOCK_NB) == 0) {
    *fd = f;  // nobody holds it: stale, left to the caller to read and discard
    rc = KXOS_STALE;
  } else if (flock(f, LOCK_SH | LOCK_NB) == 0) {
    struct stat st;
    if (fstat(f, &st) == 0) {
      *fd = f;
      if (size) *size = static_cast<size_t>(st.st_size);
      rc = KXOS_OK;
    } else {
      close(f);
    }
  } else {
    close(f);
  }
  kxos_global_unlock();
  return rc;
}

int kxos_obj_adopt(int fd, size_t* size) {
  struct stat st;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0 || fstat(fd, &st) != 0) return KXOS_ERR;
  if (size) *size = static_cast<size_t>(st.st_size);
  return KXOS_OK;
}

bool kxos_obj_sole_holder(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    flock(fd, LOCK_SH | LOCK_NB);  // back to a holder; nothing can conflict
    return true;
  }
  // A refused conversion lets go of the shared flock: take it again. Other
  // holders only hold shared flocks, and opens wait for the global lock.
  flock(fd, LOCK_SH | LOCK_NB);
  return false;
}

void kxos_obj_discard(const char* name, int fd) {
  char path[300];
  if (kxos_obj_path(path, sizeof path, name) == 0 && same_object(fd, path)) shm_unlink(path);
  close(fd);
}

bool kxos_obj_remove_if_stale(const char* name) {
  if (kxos_global_lock() != 0) return false;
  int fd = -1;
  bool removed = false;
  if (kxos_obj_open(name, &fd, nullptr) == KXOS_STALE) {
    kxos_obj_discard(name, fd);
    removed = true;
  } else if (fd >= 0) {
    close(fd);
  }
  kxos_global_unlock();
  return removed;
}

int kxos_obj_create(const char* name, size_t size, unsigned mode, int* fd) {
  char path[300];
  if (kxos_obj_path(path, sizeof path, name) != 0 || size == 0) return KXOS_ERR;
  if (kxos_global_lock() != 0) return KXOS_ERR;
  int rc = KXOS_ERR;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int f = shm_open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (f < 0) {
      bool exists = errno == EEXIST;
      if (exists && attempt == 0 && kxos_obj_remove_if_stale(name)) continue;
      rc = exists ? KXOS_EXISTS : KXOS_ERR;
      break;
    }
    // The umask must not change the mode; allocate so that a full /dev/shm
    // fails here rather than as SIGBUS on first touch.
    if (fchmod(f, mode) != 0 || posix_fallocate(f, 0, static_cast<off_t>(size)) != 0 ||
        flock(f, LOCK_SH | LOCK_NB) != 0) {
      shm_unlink(path);
      close(f);
      break;
    }
    *fd = f;
    rc = KXOS_OK;
    break;
  }
  kxos_global_unlock();
  return rc;
}

void kxos_obj_close(const char* name, int fd) {
  if (fd < 0) return;
  char path[300];
  bool locked = kxos_global_lock() == 0;
  // Converting to an exclusive flock succeeds only when no other holder is
  // left; we let go either way, also of the flock, which a mapping of the
  // object would otherwise keep past close.
  if (locked && flock(fd, LOCK_EX | LOCK_NB) == 0 && kxos_obj_path(path, sizeof path, name) == 0 &&
      same_object(fd, path))
    shm_unlink(path);
  kxos_obj_let_go(fd);
  if (locked) kxos_global_unlock();
}

void kxos_obj_let_go(int fd) {
  if (fd < 0) return;
  // A mapping keeps the open file description, and with it the flock, alive
  // after close: give the flock up first.
  flock(fd, LOCK_UN);
  close(fd);
}

void* kxos_obj_map_any(int fd, size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void kxos_obj_unmap_any(void* addr, size_t size) {
  if (addr) munmap(addr, size);
}
