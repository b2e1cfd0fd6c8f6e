// Shared memory of a database: the header mapping "KXNT_KX000%03d_L%08X" at
// the base of the address window, further segments "%s_%02d_SEG%02d_L%08X"
// appended behind it at 64 KiB boundaries, and the synchronisation object
// "%s_%02d_SYNC_L%08X". Every name ends in the layout mark of the build
// (kx_layout_mark, in hexadecimal): a program of a build of another layout
// looks for other names and never finds these objects, so that two builds
// never share a lock; one of a build that named its objects without the mark
// looks for "KXNT_KX000%03d" alone. kx_other_layouts finds the databases of
// the other builds by the form of their header's name.
//
// Invariants:
// - A process maps at most one database (the current one); every segment sits
//   at the base address recorded for it, inside this process's window.
// - A process that holds the header also holds the sync object, and every
//   segment it has mapped; it lets go of all of them together.
// - Only the process that attached or created the database (pid and start
//   time) lets go of its objects; a child forked meanwhile only closes what
//   it inherited.
// - A header that nobody holds is stale (its holders were killed): whoever
//   opens it removes it together with its segments and sync object.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/kx_int.h"
#include "platform/os/kxos.h"

// The state of a process without a current database.
static const kx_process kNoDatabase = {nullptr, -1, 0, false, {0}, -1, nullptr, 0, nullptr, -1, 0, 0, 0};
kx_process kx_g = kNoDatabase;

void kx_console(const char* text) {
  size_t n = strlen(text);
  while (n > 0) {
    ssize_t w = write(1, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

bool kx_name_eq(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
    if (!x) return true;
  }
  return true;
}

bool kx_fits(const char* s, size_t n) { return s && strnlen(s, n) < n; }

void kx_copy_field(char* dst, const char* s, size_t n) {
  memset(dst, 0, n);
  if (s) memcpy(dst, s, strnlen(s, n - 1));
}

void kx_name_header(char* out, size_t n, int number) {
  snprintf(out, n, "%s%03d_L%08X", KX_HEADER_STEM, number, static_cast<unsigned>(kx_layout_mark()));
}

void kx_name_segment(char* out, size_t n, const char* name, int number, int seg) {
  snprintf(out, n, "%s_%02d_SEG%02d_L%08X", name, number, seg, static_cast<unsigned>(kx_layout_mark()));
}

void kx_name_sync(char* out, size_t n, const char* name, int number) {
  snprintf(out, n, "%s_%02d_SYNC_L%08X", name, number, static_cast<unsigned>(kx_layout_mark()));
}

unsigned kx_object_mode(uint16_t flags) { return (flags & KX_FLAG_OPEN) ? 0660u : 0600u; }

// Removes a stale header's family, read from the header itself, then the header.
static void purge_stale(const char* hname, int fd) {
  char objname[17] = {0};
  uint32_t number = 0, nsegs = 0;
  if (pread(fd, objname, 16, offsetof(kgd, objname)) == 16 &&
      pread(fd, &number, 4, offsetof(kgd, number)) == 4 && pread(fd, &nsegs, 4, offsetof(kgd, nsegs)) == 4 &&
      objname[0] && number < KX_MAX_RTDB) {
    char n[64];
    for (uint32_t s = 1; s < nsegs && s < 10000; ++s) {
      kx_name_segment(n, sizeof n, objname, static_cast<int>(number), static_cast<int>(s));
      kxos_obj_remove_if_stale(n);
    }
    kx_name_sync(n, sizeof n, objname, static_cast<int>(number));
    kxos_obj_remove_if_stale(n);
  }
  kxos_obj_discard(hname, fd);
}

int kx_peek_header(int number, kx_hdr_peek* out) {
  char hname[32];
  kx_name_header(hname, sizeof hname, number);
  int fd = -1;
  size_t size = 0;
  int r = kxos_obj_open(hname, &fd, &size);
  if (r == KXOS_STALE) {
    purge_stale(hname, fd);
    return -1;
  }
  if (r != KXOS_OK) return -1;
  int rc = -1;
  memset(out, 0, sizeof *out);
  if (size >= sizeof(kgd) + sizeof(kseg) && pread(fd, out->name, 16, offsetof(kgd, name)) == 16 &&
      pread(fd, &out->state, 2, offsetof(kgd, state)) == 2 &&
      pread(fd, &out->base, 4, sizeof(kgd) + offsetof(kseg, base)) == 4)
    rc = 0;
  kxos_obj_close(hname, fd);
  return rc;
}

// ---- databases of other layouts ------------------------------------------

namespace {

// The value of exactly `n` hexadecimal digits (upper case, as the names are
// written); false for anything else.
bool hex_digits(const char* s, int n, uint32_t* value) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      v = v * 16 + static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      v = v * 16 + static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  *value = v;
  return true;
}

// Reads the fixed part of the header `name` (without the prefix) of a
// build that may be another: false when it is absent, held by nobody (its
// plant was killed: left to its own build to purge), too short, removed, or
// of this build's layout after all (`ours_by_name`: a name of this build,
// whose mark in the header then decides). Nothing is changed; the holder
// flock taken for the look is given up at once.
bool read_other(const char* name, bool ours_by_name, kx_other_db* db) {
  int fd = -1;
  size_t size = 0;
  const int r = kxos_obj_open(name, &fd, &size);
  if (r == KXOS_STALE) close(fd);
  if (r != KXOS_OK) return false;
  memset(db, 0, sizeof *db);
  uint16_t state = 0;
  const bool read = size >= sizeof(kgd) && pread(fd, db->name, 16, offsetof(kgd, name)) == 16 &&
                    pread(fd, db->app_dir, 64, offsetof(kgd, app_dir)) == 64 &&
                    pread(fd, &state, 2, offsetof(kgd, state)) == 2 &&
                    pread(fd, &db->layout, 4, offsetof(kgd, layout)) == 4;
  kxos_obj_let_go(fd);
  db->name[16] = 0;
  db->app_dir[64] = 0;
  return read && db->name[0] && state != KX_STATE_REMOVED && !(ours_by_name && db->layout == kx_layout_mark());
}

}  // namespace

int kx_find_other_layouts(kx_other_db* out, int max) {
  // "/<prefix>KXNT_KX000": the objects of this prefix whose names begin so.
  char stem[300];
  if (kxos_obj_path(stem, sizeof stem, KX_HEADER_STEM) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const char* want = stem + 1;
  const size_t wanted = strlen(want), prefix = wanted - strlen(KX_HEADER_STEM);
  DIR* d = opendir("/dev/shm");
  if (!d) return errno == ENOENT ? 0 : -1;  // no shared objects at all
  int found = 0;
  for (;;) {
    errno = 0;
    const struct dirent* e = readdir(d);
    if (!e) break;
    const char* n = e->d_name;
    if (strncmp(n, want, wanted) != 0) continue;
    const char* rest = n + wanted;
    if (!(rest[0] >= '0' && rest[0] <= '9' && rest[1] >= '0' && rest[1] <= '9' && rest[2] >= '0' &&
          rest[2] <= '9'))
      continue;
    rest += 3;
    uint32_t mark = 0;
    bool ours_by_name = false;
    if (rest[0] == '_' && rest[1] == 'L' && hex_digits(rest + 2, 8, &mark) && rest[10] == 0) {
      ours_by_name = mark == kx_layout_mark();
    } else if (rest[0] != 0) {
      continue;  // no header's name (a build before the mark in the names ends at the number)
    }
    kx_other_db db;
    if (!read_other(n + prefix, ours_by_name, &db)) continue;
    if (found < max) out[found] = db;
    ++found;
  }
  const int err = errno;
  closedir(d);
  errno = err;
  return err != 0 ? -1 : found;
}

static bool alloc_segmap(uint32_t n) {
  kx_g.segs = static_cast<kx_segmap*>(calloc(n, sizeof(kx_segmap)));
  if (!kx_g.segs) return false;
  kx_g.nsegmap = n;
  for (uint32_t i = 0; i < n; ++i) kx_g.segs[i].fd = -1;
  return true;
}

// Whether a mapped sync object is of this build's layout and fits the
// header's instances: its magic and mark, then its size. Read before any
// other field of it.
static bool sync_of_our_layout(const kx_sync* s, size_t size, uint32_t ninst) {
  return memcmp(s->magic, KX_SYNC_MAGIC, sizeof s->magic) == 0 && s->layout == kx_layout_mark() &&
         s->ninst == ninst && s->nslots == ninst * KX_NSLOTS && size == kx_sync_size(ninst);
}

// Opens and maps the current header's sync object: 0, -1 when it is absent
// or cannot be mapped, KX_OPEN_LAYOUT when it is of another layout (let go
// of again, never read beyond its magic and mark).
static int open_sync(uint32_t ninst) {
  char n[64];
  kx_name_sync(n, sizeof n, kx_g.objname, kx_g.number);
  int fd = -1;
  size_t size = 0;
  int r = kxos_obj_open(n, &fd, &size);
  if (r == KXOS_STALE) {
    kxos_obj_discard(n, fd);
    return -1;
  }
  if (r != KXOS_OK) return -1;
  void* p = size >= sizeof(kx_sync) ? kxos_obj_map_any(fd, size) : nullptr;
  if (!p) {
    // Too short to carry a mark: of no layout of ours.
    const bool other = size < sizeof(kx_sync);
    kxos_obj_let_go(fd);
    return other ? KX_OPEN_LAYOUT : -1;
  }
  if (!sync_of_our_layout(static_cast<kx_sync*>(p), size, ninst)) {
    kxos_obj_unmap_any(p, size);
    kxos_obj_let_go(fd);
    return KX_OPEN_LAYOUT;
  }
  kx_g.sync = static_cast<kx_sync*>(p);
  kx_g.sync_fd = fd;
  kx_g.sync_size = size;
  return 0;
}

// Lets go of a header of another layout that this process mapped, without
// reading it and without removing anything: a plant of the other build may
// hold it still, and one that nobody holds is purged as stale by the next
// open (whose fixed fields every layout keeps).
static void drop_foreign_layout(int fd, uintptr_t base, size_t size) {
  kxos_window_unmap(base, size);
  kxos_obj_let_go(fd);
}

int kx_open_current(int number) {
  // The holder is known by pid and start time: not without the start time.
  const uint64_t start = kxos_self_start();
  if (kx_g.hdr || start == 0 || kxos_window_reserve() != 0) return -1;
  char hname[32];
  kx_name_header(hname, sizeof hname, number);
  if (kxos_global_lock() != 0) return -1;
  int rc = -1, fd = -1;
  size_t size = 0;
  int r = kxos_obj_open(hname, &fd, &size);
  if (r == KXOS_STALE) {
    purge_stale(hname, fd);
  } else if (r == KXOS_OK) {
    uintptr_t base = kxos_window_base();
    if (size < sizeof(kgd) + sizeof(kseg) || size > UINT32_MAX || kxos_window_map(fd, base, size) != 0) {
      kxos_obj_close(hname, fd);
    } else if (reinterpret_cast<kgd*>(base)->layout != kx_layout_mark()) {
      // The mark is the first thing read: nothing else of another layout is.
      drop_foreign_layout(fd, base, size);
      rc = KX_OPEN_LAYOUT;
    } else {
      kgd* h = reinterpret_cast<kgd*>(base);
      kx_g.hdr = h;
      kx_g.hdr_fd = fd;
      kx_g.hdr_size = size;
      kx_g.number = number;
      kx_g.pid = kxos_self_pid();
      kx_g.start = start;
      memcpy(kx_g.objname, h->objname, 15);
      kx_g.objname[15] = 0;
      kx_g.foreign = kx_segtab()[0].base != base;
      uint32_t nmap = h->max_segs ? h->max_segs : 1;
      if (nmap > (size - sizeof(kgd)) / sizeof(kseg)) nmap = static_cast<uint32_t>((size - sizeof(kgd)) / sizeof(kseg));
      if (!alloc_segmap(nmap)) {
        kx_release_current();
      } else {
        kx_g.segs[0] = {fd, static_cast<uint32_t>(base), static_cast<uint32_t>(size)};
        // Without it every entry of the critical section fails; one of
        // another layout refuses the whole database.
        if (open_sync(h->ninst) == KX_OPEN_LAYOUT) {
          free(kx_g.segs);
          kx_g = kNoDatabase;
          drop_foreign_layout(fd, base, size);
          rc = KX_OPEN_LAYOUT;
        } else {
          rc = 0;
        }
      }
    }
  }
  kxos_global_unlock();
  return rc;
}

int kx_create_current(int number, size_t size, const char* name, uint32_t ninst, uint16_t flags,
                      uint32_t max_segs) {
  const uint64_t start = kxos_self_start();  // as at kx_open_current
  if (kx_g.hdr || size > UINT32_MAX || start == 0) return -1;
  if (kxos_window_reserve() != 0) {
    kx_console("KER: Shared memory mapping failed\n");
    return -1;
  }
  char hname[32];
  kx_name_header(hname, sizeof hname, number);
  int fd = -1;
  unsigned mode = kx_object_mode(flags);
  if (kxos_obj_create(hname, size, mode, &fd) != KXOS_OK) {
    kx_console("KER: Shared memory create failed\n");
    return -1;
  }
  uintptr_t base = kxos_window_base();
  if (kxos_window_map(fd, base, size) != 0) {
    kx_console("KER: Shared memory mapping failed\n");
    kxos_obj_close(hname, fd);
    return -1;
  }
  kgd* h = reinterpret_cast<kgd*>(base);
  kx_g.hdr = h;
  kx_g.hdr_fd = fd;
  kx_g.hdr_size = size;
  kx_g.number = number;
  kx_g.pid = kxos_self_pid();
  kx_g.start = start;
  kx_g.foreign = false;
  h->layout = kx_layout_mark();  // first: whoever opens it compares this before anything else
  if (!alloc_segmap(max_segs)) {
    kx_release_current();
    return -1;
  }
  kx_g.segs[0] = {fd, static_cast<uint32_t>(base), static_cast<uint32_t>(size)};
  kx_copy_field(kx_g.objname, name, 16);
  memcpy(h->objname, kx_g.objname, 16);
  h->number = static_cast<uint32_t>(number);
  h->creator_pid = static_cast<uint32_t>(getpid());
  h->end_addr = static_cast<uint32_t>(base + size);
  char sname[64];
  kx_name_sync(sname, sizeof sname, kx_g.objname, number);
  size_t ssize = kx_sync_size(ninst);
  int sfd = -1;
  void* sp = nullptr;
  if (kxos_obj_create(sname, ssize, mode, &sfd) == KXOS_OK) {
    sp = kxos_obj_map_any(sfd, ssize);
    if (!sp) kxos_obj_close(sname, sfd);
  }
  if (!sp) {
    kx_console("KER: Shared memory create failed\n");
    kx_release_current();
    return -1;
  }
  kx_g.sync = static_cast<kx_sync*>(sp);
  kx_g.sync_fd = sfd;
  kx_g.sync_size = ssize;
  kx_sync* s = kx_g.sync;
  memcpy(s->magic, KX_SYNC_MAGIC, 8);
  s->layout = kx_layout_mark();
  KxosNamespaces ns;
  if (kxos_self_namespaces(&ns) == KXOS_OK) {
    s->pid_ns = ns.pid_ns;
    s->time_ns = ns.time_ns;
  }
  s->ninst = ninst;
  s->nslots = ninst * KX_NSLOTS;
  if (kxos_mutex_init(&s->crit) || kxos_mutex_init(&s->sem_key) || kxos_mutex_init(&s->sem_crit)) {
    kx_release_current();
    return -1;
  }
  return 0;
}

bool kx_holds_current(void) {
  return kx_g.hdr && kx_g.pid == kxos_self_pid() && kx_g.start == kxos_self_start();
}

namespace {

// Lets go of the current database's objects under the machine-wide lock:
// its last holder removes them. Closes their descriptors; the mappings stay.
void release_objects(void) {
  char n[64];
  kxos_global_lock();
  // Segments live as long as the database: only its last holder removes
  // them, also those that nobody mapped since the process that added them
  // left. Any other process just lets go of them.
  bool last = kx_g.foreign || kxos_obj_sole_holder(kx_g.hdr_fd);
  if (last && !kx_g.foreign) {
    uint32_t count = kx_g.hdr->nsegs;
    for (uint32_t i = 1; i < count && i < kx_g.nsegmap; ++i) {
      if (kx_g.segs[i].fd >= 0) continue;
      kx_name_segment(n, sizeof n, kx_g.objname, kx_g.number, static_cast<int>(i));
      kxos_obj_remove_if_stale(n);
    }
  }
  for (uint32_t i = kx_g.nsegmap; i-- > 1;) {
    const kx_segmap& m = kx_g.segs[i];
    if (m.fd < 0) continue;
    kx_name_segment(n, sizeof n, kx_g.objname, kx_g.number, static_cast<int>(i));
    if (last) {
      kxos_obj_close(n, m.fd);
    } else {
      kxos_obj_let_go(m.fd);
    }
  }
  if (kx_g.sync) {
    kx_name_sync(n, sizeof n, kx_g.objname, kx_g.number);
    kxos_obj_close(n, kx_g.sync_fd);
  }
  kx_name_header(n, sizeof n, kx_g.number);
  kxos_obj_close(n, kx_g.hdr_fd);
  kxos_global_unlock();
}

// In a child forked while its parent was attached: the descriptors it
// inherited share their open file descriptions, and so the holder flocks,
// with the parent. A test or an unlock through them would take the parent's
// hold away, and the next process to leave would remove objects that the
// parent still uses: the child only closes them.
void close_inherited(void) {
  for (uint32_t i = 1; i < kx_g.nsegmap; ++i)
    if (kx_g.segs[i].fd >= 0) close(kx_g.segs[i].fd);
  if (kx_g.sync) close(kx_g.sync_fd);
  close(kx_g.hdr_fd);
}

// Lets go of the current database: its objects first, then (with `unmap`)
// this process's mappings of them. The machine-wide lock covers only the
// few calls that decide on the objects (the flocks tell who holds them; a
// mapping says nothing about it), so that tasks ending together queue on it
// briefly, and the unmaps, which flush the processor's address caches, run
// beside each other. Only the process that attached lets go of the objects.
void release_current(bool unmap) {
  if (!kx_g.hdr) return;
  if (kx_holds_current()) {
    release_objects();
  } else {
    close_inherited();
  }
  if (unmap) {
    for (uint32_t i = kx_g.nsegmap; i-- > 1;) {
      const kx_segmap& m = kx_g.segs[i];
      if (m.fd >= 0) kxos_window_unmap(m.addr, m.size);
    }
    if (kx_g.sync) kxos_obj_unmap_any(kx_g.sync, kx_g.sync_size);
    kxos_window_unmap(reinterpret_cast<uintptr_t>(kx_g.hdr), kx_g.hdr_size);
  }
  free(kx_g.segs);
  kx_g.segs = nullptr;
  kx_g.nsegmap = 0;
  kx_g.sync = nullptr;
  kx_g.sync_fd = -1;
  kx_g.hdr = nullptr;
  kx_g.hdr_fd = -1;
  kx_g.hdr_size = 0;
  kx_g.number = -1;
  kx_g.foreign = false;
  kx_g.pid = 0;
  kx_g.start = 0;
}

}  // namespace

void kx_release_current(void) { release_current(true); }

void kx_release_at_exit(void) { release_current(false); }

uint32_t kx_add_segment(uint32_t size) {
  kgd* h = kx_g.hdr;
  if (!h || kx_g.foreign || size == 0) return 0;
  if (h->nsegs >= h->max_segs || h->nsegs >= kx_g.nsegmap) return 0;
  if (size & 1) ++size;
  uint64_t base = (static_cast<uint64_t>(h->end_addr) & ~uint64_t{0xFFFF}) + 0x10000;
  if (!kxos_window_contains(static_cast<uintptr_t>(base), size)) return 0;
  uint32_t seg = h->nsegs;
  char n[64];
  kx_name_segment(n, sizeof n, kx_g.objname, kx_g.number, static_cast<int>(seg));
  int fd = -1;
  if (kxos_obj_create(n, size, kx_object_mode(h->flags), &fd) != KXOS_OK) return 0;
  if (kxos_window_map(fd, static_cast<uintptr_t>(base), size) != 0) {
    kxos_obj_close(n, fd);
    return 0;
  }
  kx_g.segs[seg] = {fd, static_cast<uint32_t>(base), size};
  kseg* r = &kx_segtab()[seg];
  r->base = static_cast<uint32_t>(base);
  r->size = size;
  r->used = 0;
  r->free = size;
  r->handle = 0;
  r->flags = 0;
  h->end_addr = static_cast<uint32_t>(base + size);
  h->nsegs = seg + 1;
  return static_cast<uint32_t>(base);
}

int kx_map_missing(kproc* task) {
  kgd* h = kx_g.hdr;
  if (!h || kx_g.foreign) return -1;
  uint32_t count = h->nsegs;
  if (task && task->nsegs == count) return 0;
  if (count > kx_g.nsegmap) return -1;
  int rc = 0;
  for (uint32_t i = 1; i < count; ++i) {
    kx_segmap& m = kx_g.segs[i];
    if (m.fd >= 0) continue;
    const kseg* r = &kx_segtab()[i];
    char n[64];
    kx_name_segment(n, sizeof n, kx_g.objname, kx_g.number, static_cast<int>(i));
    int fd = -1;
    size_t size = 0;
    int o = kxos_obj_open(n, &fd, &size);
    // A segment of a database that we hold has no holder when the process
    // that added it has left before anyone else mapped it: it is still part
    // of the database, so we become its holder.
    if (o == KXOS_STALE && kxos_obj_adopt(fd, &size) == KXOS_OK) o = KXOS_OK;
    if (o == KXOS_STALE) {
      close(fd);
      rc = -1;
      break;
    }
    if (o != KXOS_OK) {
      rc = -1;
      break;
    }
    if (size < r->size || kxos_window_map(fd, r->base, r->size) != 0) {
      kxos_obj_close(n, fd);
      rc = -1;
      break;
    }
    m = {fd, r->base, r->size};
  }
  if (rc == 0 && task) task->nsegs = static_cast<uint16_t>(count);
  return rc;
}
