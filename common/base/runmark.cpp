// The marker of a run in progress and its journal (see runmark.h).
#include "common/base/runmark.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base/fnv.h"
#include "common/base/fullio.h"
#include "common/base/strcopy.h"

namespace {

constexpr size_t kPathSize = 4096;
// The byte every marker's writer locks (beyond any content).
constexpr off_t kLockByte = static_cast<off_t>(1) << 60;
constexpr size_t kHeadSize = 5;   // kind, u32 length
constexpr size_t kTrailSize = 8;  // u64 sum of the record (record_sum)
// A record's payload at most (a database table's whole content).
constexpr uint32_t kPayloadMax = 0x7FFFFFF0u;

struct Marker {
  char* path;  // <folder>/<name>
  int fd;      // holds the writer's lock
};

struct Run {
  int journal_fd = -1;  // the journal opened by its name, for its records
  char name[256] = "";
  Marker* markers = nullptr;  // [0]: the journal (its lock)
  int count = 0;
  int room = 0;
};
Run g_run;

int lock_marker(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockByte;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl);
}

// The folder part of a path ("." for a bare name).
bool folder_of(const char* path, char* out, size_t size) {
  const char* slash = strrchr(path, '/');
  if (!slash) return str_copy_whole(out, size, ".") == STR_OK;
  if (slash == path) return str_copy_whole(out, size, "/") == STR_OK;
  return str_copy_whole_n(out, size, path, static_cast<size_t>(slash - path)) == STR_OK;
}

int sync_dir(const char* dir) {
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  const int err = errno;
  close(fd);
  if (rc != 0 && err == EINVAL) rc = 0;  // a file system that cannot sync folders
  errno = err;
  return rc;
}

int sync_folder_of(const char* path) {
  char dir[kPathSize];
  if (!folder_of(path, dir, sizeof dir)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return sync_dir(dir);
}

bool join(char* out, size_t size, const char* folder, const char* name) {
  return str_copy_whole(out, size, folder) == STR_OK && str_append_whole(out, size, "/") == STR_OK &&
         str_append_whole(out, size, name) == STR_OK;
}

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
void put_times(uint8_t* p, const struct timespec* t, int n) {
  for (int i = 0; i < n; ++i) {
    put_u64(p + 16 * i, static_cast<uint64_t>(t[i].tv_sec));
    put_u64(p + 16 * i + 8, static_cast<uint64_t>(t[i].tv_nsec));
  }
}
void get_times(const uint8_t* p, struct timespec* t, int n) {
  for (int i = 0; i < n; ++i) {
    t[i].tv_sec = static_cast<time_t>(get_u64(p + 16 * i));
    t[i].tv_nsec = static_cast<long>(get_u64(p + 16 * i + 8));
  }
}

// The sum of a record's head and payload (kind, u32 length, payload, in
// one run of bytes): 8-byte little-endian words in four lanes, each word a
// round as in XXH64, the bytes after the last 32-byte block one by one,
// then the length and a final mix. A record holds a table's whole content:
// a word at a time costs a fraction of a byte-wise FNV-1a, and any torn or
// stale byte still changes the sum.
constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ull;

uint64_t rotl(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }
uint64_t round_of(uint64_t acc, uint64_t word) { return rotl(acc + word * kPrime2, 31) * kPrime1; }

uint64_t word_le(const uint8_t* p) {
  uint64_t w;
  memcpy(&w, p, sizeof w);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

uint64_t record_sum(const uint8_t* p, size_t n) {
  uint64_t a = kPrime1 + kPrime2, b = kPrime2, c = 0, d = 0 - kPrime1;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a = round_of(a, word_le(p + i));
    b = round_of(b, word_le(p + i + 8));
    c = round_of(c, word_le(p + i + 16));
    d = round_of(d, word_le(p + i + 24));
  }
  uint64_t tail = kPrime3;
  for (; i < n; ++i) tail = (tail ^ p[i]) * kPrime1;
  uint64_t h = rotl(a, 1) + rotl(b, 7) + rotl(c, 12) + rotl(d, 18);
  h = (h ^ round_of(0, tail)) * kPrime1 + kPrime3;
  h = (h ^ round_of(0, static_cast<uint64_t>(n))) * kPrime1;
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

// Whether a record's trailing sum is its own: the record sum, or the
// byte-wise FNV-1a of kind and payload that journals of earlier builds
// carry (a run cut short before an update is still undone after it).
bool sum_ok(const uint8_t* rec, size_t payload_len) {
  const uint64_t kept = get_u64(rec + kHeadSize + payload_len);
  if (kept == record_sum(rec, kHeadSize + payload_len)) return true;
  return kept == kx_fnv1a(kx_fnv1a(KX_FNV_BASIS, rec, 1), rec + kHeadSize, payload_len);
}

// Appends one record made of pieces (payload = the pieces in order) and
// syncs the journal. 0, or -1 (errno).
struct Piece {
  const void* data;
  size_t len;
};
int append(char kind, const Piece* pieces, int n) {
  size_t total = 0;
  for (int i = 0; i < n; ++i) total += pieces[i].len;
  if (total > kPayloadMax) {
    errno = EFBIG;
    return -1;
  }
  // The whole record in one write.
  uint8_t* rec = static_cast<uint8_t*>(malloc(kHeadSize + total + kTrailSize));
  if (!rec) {
    errno = ENOMEM;
    return -1;
  }
  rec[0] = static_cast<uint8_t>(kind);
  put_u32(rec + 1, static_cast<uint32_t>(total));
  size_t at = kHeadSize;
  for (int i = 0; i < n; ++i) {
    if (pieces[i].len) memcpy(rec + at, pieces[i].data, pieces[i].len);
    at += pieces[i].len;
  }
  put_u64(rec + at, record_sum(rec, at));
  const int rc = io_write_full(g_run.journal_fd, rec, at + kTrailSize) == IO_OK ? fsync(g_run.journal_fd) : -1;
  const int err = errno;
  free(rec);
  errno = err;
  return rc;
}

int add_marker(const char* path, int fd) {
  if (g_run.count == g_run.room) {
    const int more = g_run.room ? g_run.room * 2 : 8;
    void* grown = realloc(g_run.markers, sizeof(Marker) * static_cast<size_t>(more));
    if (!grown) {
      errno = ENOMEM;
      return -1;
    }
    g_run.markers = static_cast<Marker*>(grown);
    g_run.room = more;
  }
  char* copy = strdup(path);
  if (!copy) {
    errno = ENOMEM;
    return -1;
  }
  g_run.markers[g_run.count++] = Marker{copy, fd};
  return 0;
}

void forget_run() {
  if (g_run.journal_fd >= 0) close(g_run.journal_fd);
  for (int i = 0; i < g_run.count; ++i) {
    if (g_run.markers[i].fd >= 0) close(g_run.markers[i].fd);
    free(g_run.markers[i].path);
  }
  free(g_run.markers);
  g_run = Run{};
}

// Makes the marker `path` of `folder` with its lock already taken: an
// unnamed file of the folder (O_TMPFILE) is locked and then linked under
// the marker's name, so that no reader ever finds a new marker without its
// lock (which it would take for a run cut short). `exclusive`: a file of
// that name fails the call (EEXIST); otherwise such a file, which is no new
// marker, is opened and locked as it stands. On a file system without
// unnamed files the marker is made under its name and locked at once. The
// descriptor that holds the lock, or -1 (errno; no name was made).
int make_locked(const char* folder, const char* path, bool exclusive) {
  int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    fd = open(path, O_RDWR | O_CREAT | (exclusive ? O_EXCL : 0) | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (lock_marker(fd) != 0) {
      const int err = errno;
      close(fd);
      if (exclusive) unlink(path);
      errno = err;
      return -1;
    }
    return fd;
  }
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (lock_marker(fd) == 0 && linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return fd;
  int err = errno;
  close(fd);
  if (exclusive || err != EEXIST) {
    errno = err;
    return -1;
  }
  fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd >= 0 && lock_marker(fd) == 0) return fd;
  err = errno;
  if (fd >= 0) close(fd);
  errno = err;
  return -1;
}

// ---- undoing a journal ----
struct Rec {
  char kind;
  const uint8_t* payload;
  size_t len;
};
struct Recs {
  Rec* items = nullptr;
  int count = 0;
  int room = 0;
  bool nomem = false;
};

int collect(char kind, const uint8_t* payload, size_t len, void* arg) {
  Recs* r = static_cast<Recs*>(arg);
  if (r->count == r->room) {
    const int more = r->room ? r->room * 2 : 32;
    void* grown = realloc(r->items, sizeof(Rec) * static_cast<size_t>(more));
    if (!grown) {
      r->nomem = true;
      return 1;
    }
    r->items = static_cast<Rec*>(grown);
    r->room = more;
  }
  r->items[r->count++] = Rec{kind, payload, len};
  return 0;
}

// The text at the start of a payload (up to its NUL, or all of it) into
// out; the bytes after the NUL in *rest. false when it does not fit.
bool first_text(const Rec& r, char* out, size_t size, const uint8_t** rest, size_t* rest_len) {
  const void* nul = memchr(r.payload, '\0', r.len);
  const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - r.payload) : r.len;
  if (n == 0 || str_copy_whole_n(out, size, reinterpret_cast<const char*>(r.payload), n) != STR_OK) return false;
  *rest = nul ? r.payload + n + 1 : r.payload + n;
  *rest_len = nul ? r.len - n - 1 : 0;
  return true;
}

// Writes a kept content back into the same file (other processes' open
// descriptors stay on it), with its time; or removes a file that was not
// there.
int put_content_back(const char* target, const uint8_t* bytes, size_t size, bool existed,
                     const struct timespec& mtime) {
  if (!existed) return unlink(target) == 0 || errno == ENOENT ? 0 : -1;
  const int fd = open(target, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  const bool ok = io_pwrite_full(fd, bytes, size, 0) == IO_OK && ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                  fsync(fd) == 0 && futimens(fd, times) == 0;
  const int err = errno;
  if (close(fd) != 0 || !ok) {
    errno = ok ? errno : err;
    return -1;
  }
  return 0;
}

// Whether a path lies inside `root` (below it, by a name without "." or
// ".." parts and without empty parts).
bool inside(const char* path, size_t n, const char* root) {
  const size_t r = strlen(root);
  if (r == 0 || n <= r + 1 || strncmp(path, root, r) != 0 || path[r] != '/') return false;
  size_t at = r + 1;
  while (at < n) {
    const char* end = static_cast<const char*>(memchr(path + at, '/', n - at));
    const size_t part = end ? static_cast<size_t>(end - (path + at)) : n - at;
    if (part == 0 || (part == 1 && path[at] == '.') || (part == 2 && path[at] == '.' && path[at + 1] == '.'))
      return false;
    if (memchr(path + at, '\0', part)) return false;
    at += part + 1;
    if (end && at == n) return false;  // a trailing '/'
  }
  return true;
}

size_t folder_len(const char* path, size_t n) {
  size_t k = n;
  while (k > 0 && path[k - 1] != '/') --k;
  return k;
}

// The path of the last journal refused (see runmark_refused).
char g_refused[kPathSize] = "";

void note_refused(const char* path, size_t n) {
  if (str_copy_whole_n(g_refused, sizeof g_refused, path, n < kPathSize ? n : kPathSize - 1) != STR_OK)
    g_refused[0] = '\0';
}

// Whether a path below `root` (one that inside() accepts) reaches its file
// without a symbolic link: every part after the root's, the last one
// included, is looked at without following it (lstat). A part that does
// not exist ends the look (nothing below it exists either). false (errno:
// ELOOP for a link, or the look's own error) otherwise.
bool no_link_below(const char* path, size_t n, const char* root) {
  char part[kPathSize];
  if (n >= sizeof part) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(part, path, n);
  part[n] = '\0';
  for (size_t at = strlen(root) + 1; at <= n; ++at) {
    if (at < n && part[at] != '/') continue;
    part[at] = '\0';
    struct stat st;
    const int rc = lstat(part, &st);
    if (at < n) part[at] = '/';
    if (rc != 0) return errno == ENOENT || errno == ENOTDIR;
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      note_refused(part, at);
      return false;
    }
  }
  return true;
}

// Whether every path a record names reaches its file without a link (see
// no_link_below): the target, a kept file, and a folder's marker.
bool record_unlinked(const Rec& r, const char* root, const char* name) {
  const char* text = reinterpret_cast<const char*>(r.payload);
  const void* nul = memchr(r.payload, '\0', r.len);
  const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - r.payload) : r.len;
  if (!no_link_below(text, n, root)) return false;
  if (r.kind == 'M') {
    char marker[kPathSize];
    if (str_copy_whole_n(marker, sizeof marker, text, n) != STR_OK || str_append_whole(marker, sizeof marker, "/") != STR_OK ||
        str_append_whole(marker, sizeof marker, name) != STR_OK) {
      errno = ENAMETOOLONG;
      return false;
    }
    return no_link_below(marker, strlen(marker), root);
  }
  if (r.kind == 'F' && nul && r.len > n + 1) return no_link_below(text + n + 1, r.len - n - 1, root);
  return true;
}

// Whether the file `held` describes (one a process opened) is still the
// one `path` names: a run that ends removes its marker, and a new run makes
// a new one under the same name, so the lock of an open marker tells of
// the path only while the path names it. 1 yes, 0 no, -1 when the path
// cannot be looked at (errno; ENOENT: it names nothing now).
int names_file(const struct stat& held, const char* path) {
  struct stat named;
  if (stat(path, &named) != 0) return -1;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? 1 : 0;
}

// How many times a reader opens a marker again when the path named another
// file by the time it looked at the lock: each time a run ended or began in
// between, so a bound is met only by a folder whose runs never stop.
constexpr int kLookTries = 1000;

// Undoes one record; 0, or -1 (errno). Each is harmless when done twice.
int undo_record(const Rec& r, const char* name) {
  char target[kPathSize];
  const uint8_t* rest = nullptr;
  size_t rest_len = 0;
  if (!first_text(r, target, sizeof target, &rest, &rest_len)) {
    errno = EINVAL;
    return -1;
  }
  switch (r.kind) {
    case 'M': {
      char marker[kPathSize];
      if (!join(marker, sizeof marker, target, name)) {
        errno = ENAMETOOLONG;
        return -1;
      }
      if (unlink(marker) != 0 && errno != ENOENT) return -1;
      return sync_dir(target) == 0 || errno == ENOENT ? 0 : -1;
    }
    case 'F': {
      char kept[kPathSize] = "";
      if (rest_len > 0 && str_copy_whole_n(kept, sizeof kept, reinterpret_cast<const char*>(rest), rest_len) != STR_OK) {
        errno = EINVAL;
        return -1;
      }
      if (kept[0]) {
        // A kept name that is gone was put back already.
        if (rename(kept, target) != 0 && errno != ENOENT) return -1;
      } else if (unlink(target) != 0 && errno != ENOENT) {
        return -1;
      }
      return sync_folder_of(target);
    }
    case 'T': {
      if (rest_len != 32) {
        errno = EINVAL;
        return -1;
      }
      struct timespec times[2];
      get_times(rest, times, 2);
      if (utimensat(AT_FDCWD, target, times, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) return -1;
      return 0;
    }
    case 'D': {
      if (rest_len < 17) {
        errno = EINVAL;
        return -1;
      }
      struct timespec mtime;
      get_times(rest + 1, &mtime, 1);
      if (put_content_back(target, rest + 17, rest_len - 17, rest[0] != 0, mtime) != 0) return -1;
      return sync_folder_of(target);
    }
    default:
      errno = EINVAL;
      return -1;
  }
}

}  // namespace

bool runmark_record_ok(char kind, const uint8_t* payload, size_t len, const char* root) {
  if (!payload || !root) return false;
  const char* text = reinterpret_cast<const char*>(payload);
  const void* nul = memchr(payload, '\0', len);
  const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - payload) : len;
  if (n == 0 || n >= kPathSize || !inside(text, n, root)) return false;
  const size_t rest = nul ? len - n - 1 : 0;
  switch (kind) {
    case 'M':
      return !nul;
    case 'F': {
      if (!nul) return false;
      if (rest == 0) return true;
      // The kept file lies beside its target.
      const char* kept = text + n + 1;
      if (rest >= kPathSize || memchr(kept, '\0', rest) || !inside(kept, rest, root)) return false;
      const size_t a = folder_len(text, n);
      return folder_len(kept, rest) == a && memcmp(kept, text, a) == 0;
    }
    case 'T':
      return nul && rest == 32;
    case 'D':
      return nul && rest >= 17 && payload[n + 1] <= 1;
    default:
      return false;
  }
}

size_t runmark_parse(const uint8_t* data, size_t len, RunmarkRecordFn fn, void* arg) {
  size_t at = 0;
  while (data && len - at >= kHeadSize + kTrailSize) {
    const char kind = static_cast<char>(data[at]);
    const uint32_t n = get_u32(data + at + 1);
    if (n > len - at - kHeadSize - kTrailSize) break;
    if (kind != 'M' && kind != 'F' && kind != 'T' && kind != 'D') break;
    const uint8_t* payload = data + at + kHeadSize;
    if (!sum_ok(data + at, n)) break;
    if (fn && fn(kind, payload, n, arg) != 0) break;
    at += kHeadSize + n + kTrailSize;
  }
  return at;
}

int runmark_begin(const char* folder, const char* name) {
  if (!folder || !*folder || !name || !*name || strchr(name, '/') || g_run.journal_fd >= 0) {
    errno = EINVAL;
    return -1;
  }
  char path[kPathSize];
  if (!join(path, sizeof path, folder, name) || str_copy_whole(g_run.name, sizeof g_run.name, name) != STR_OK) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int held = make_locked(folder, path, true);
  if (held < 0) return -1;
  if (add_marker(path, held) != 0) {
    const int err = errno;
    unlink(path);
    sync_dir(folder);
    close(held);
    forget_run();
    errno = err;
    return -1;
  }
  // The records are written through a descriptor opened by the journal's
  // name, as every other file of the run is written, once it is seen to be
  // the locked file. The name is this run's from the link on (no other run
  // removes a journal whose lock is held): a failure removes it.
  const Piece p = {folder, strlen(folder)};
  struct stat opened, locked;
  g_run.journal_fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  bool same = g_run.journal_fd >= 0 && fstat(g_run.journal_fd, &opened) == 0 && fstat(held, &locked) == 0;
  if (same && (opened.st_dev != locked.st_dev || opened.st_ino != locked.st_ino)) {
    same = false;
    errno = ESTALE;
  }
  if (!same || append('M', &p, 1) != 0 || sync_dir(folder) != 0) {
    const int err = errno;
    unlink(path);
    sync_dir(folder);
    forget_run();
    errno = err;
    return -1;
  }
  return 0;
}

int runmark_add_folder(const char* folder) {
  if (g_run.journal_fd < 0 || !folder || !*folder) {
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (stat(folder, &st) != 0) return errno == ENOENT ? 0 : -1;
  char path[kPathSize];
  if (!join(path, sizeof path, folder, g_run.name)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (int i = 0; i < g_run.count; ++i)
    if (strcmp(g_run.markers[i].path, path) == 0) return 0;
  const Piece p = {folder, strlen(folder)};
  if (append('M', &p, 1) != 0) return -1;
  const int fd = make_locked(folder, path, false);
  if (fd < 0) return -1;
  if (add_marker(path, fd) != 0) {
    const int err = errno;
    close(fd);
    unlink(path);
    errno = err;
    return -1;
  }
  return sync_dir(folder);
}

bool runmark_active() { return g_run.journal_fd >= 0; }

int runmark_note_file(const char* target, const char* kept) {
  if (g_run.journal_fd < 0) return 0;
  const Piece p[] = {{target, strlen(target) + 1}, {kept ? kept : "", kept ? strlen(kept) : 0}};
  return append('F', p, 2);
}

int runmark_note_times(const char* target, const struct timespec times[2]) {
  if (g_run.journal_fd < 0) return 0;
  uint8_t t[32];
  put_times(t, times, 2);
  const Piece p[] = {{target, strlen(target) + 1}, {t, sizeof t}};
  return append('T', p, 2);
}

int runmark_note_image(const char* target, const void* bytes, size_t size, bool existed,
                       struct timespec mtime) {
  if (g_run.journal_fd < 0) return 0;
  uint8_t head[17];
  head[0] = existed ? 1 : 0;
  put_times(head + 1, &mtime, 1);
  const Piece p[] = {{target, strlen(target) + 1}, {head, sizeof head}, {bytes, existed ? size : 0}};
  return append('D', p, 3);
}

int runmark_end() {
  if (g_run.journal_fd < 0) return 0;
  // The other folders' markers first, newest first; the journal last, so
  // that a marker is never left without the journal that undoes its run.
  // A marker that could not be removed stays the run's, with every one
  // before it: a later call tries again.
  while (g_run.count > 0) {
    Marker* m = &g_run.markers[g_run.count - 1];
    if ((unlink(m->path) != 0 && errno != ENOENT) || sync_folder_of(m->path) != 0) return -1;
    close(m->fd);
    free(m->path);
    --g_run.count;
  }
  forget_run();
  return 0;
}

void runmark_abandon() { forget_run(); }

int runmark_recover(const char* folder, const char* name, const char* root) {
  g_refused[0] = '\0';
  char path[kPathSize];
  if (!folder || !name || !root || !join(path, sizeof path, folder, name)) {
    errno = ENAMETOOLONG;
    return RUNMARK_FAILED;
  }
  // The journal opened and its lock taken (or found held) is the journal
  // only while the path still names it: a run that ended between the open
  // and the lock removed it (and let its lock go), and undoing the removed
  // file would undo a finished run. Then the path is opened again.
  int fd = -1;
  struct stat st;
  for (int tries = 0;; ++tries) {
    fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? RUNMARK_NONE : RUNMARK_FAILED;
    const int locked = lock_marker(fd);
    const int lock_err = errno;
    const int same = fstat(fd, &st) == 0 ? names_file(st, path) : -1;
    const int err = errno;
    if (same == 1 && locked == 0) break;
    close(fd);
    if (same == 1 || (same < 0 && err != ENOENT)) {
      errno = same == 1 ? lock_err : err;
      return same == 1 && (lock_err == EAGAIN || lock_err == EACCES) ? RUNMARK_BUSY : RUNMARK_FAILED;
    }
    if (tries + 1 >= kLookTries) {
      errno = EAGAIN;
      return RUNMARK_BUSY;
    }
  }
  uint8_t* data = nullptr;
  int rc = RUNMARK_FAILED;
  if ((data = static_cast<uint8_t*>(malloc(st.st_size ? st.st_size : 1))) &&
      io_pread_full(fd, data, static_cast<size_t>(st.st_size), 0) == IO_OK) {
    Recs recs;
    runmark_parse(data, static_cast<size_t>(st.st_size), collect, &recs);
    rc = RUNMARK_UNDONE;
    if (recs.nomem) {
      errno = ENOMEM;
      rc = RUNMARK_FAILED;
    }
    // Every record names a file inside `root`, reached without a symbolic
    // link: a journal that names any other is refused whole, and nothing is
    // undone (a link planted under the application would make the undoing
    // write or remove a file elsewhere).
    for (int i = 0; i < recs.count && rc == RUNMARK_UNDONE; ++i) {
      const Rec& r = recs.items[i];
      if (!runmark_record_ok(r.kind, r.payload, r.len, root)) {
        const void* nul = memchr(r.payload, '\0', r.len);
        note_refused(reinterpret_cast<const char*>(r.payload),
                     nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - r.payload) : r.len);
        errno = EPERM;
        rc = RUNMARK_FAILED;
      } else if (!record_unlinked(r, root, name)) {
        if (!g_refused[0]) {
          const void* nul = memchr(r.payload, '\0', r.len);
          note_refused(reinterpret_cast<const char*>(r.payload),
                       nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - r.payload) : r.len);
        }
        rc = RUNMARK_FAILED;
      }
    }
    // Newest first; the first record is the journal's own folder.
    for (int i = recs.count - 1; i >= 1 && rc == RUNMARK_UNDONE; --i)
      if (undo_record(recs.items[i], name) != 0) rc = RUNMARK_FAILED;
    free(recs.items);
    if (rc == RUNMARK_UNDONE && (unlink(path) != 0 || sync_dir(folder) != 0)) rc = RUNMARK_FAILED;
  }
  const int err = errno;
  free(data);
  close(fd);
  errno = err;
  return rc;
}

const char* runmark_refused() { return g_refused; }

int runmark_look(const char* folder, const char* name) {
  char path[kPathSize];
  if (!folder || !name || !join(path, sizeof path, folder, name)) {
    errno = ENAMETOOLONG;
    return RUNMARK_UNSEEN;
  }
  // The lock of the marker opened tells of the run only while the path
  // still names that marker: a run that ended in between removed it (and
  // then let its lock go), and one that began made a new one. Then the
  // path is looked at again.
  for (int tries = 0; tries < kLookTries; ++tries) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? RUNMARK_CLEAR : RUNMARK_UNSEEN;
    struct stat held;
    if (fstat(fd, &held) != 0) {
      const int err = errno;
      close(fd);
      errno = err;
      return RUNMARK_UNSEEN;
    }
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockByte;
    fl.l_len = 1;
    const int got = fcntl(fd, F_OFD_GETLK, &fl);
    const int same = names_file(held, path);
    const int err = errno;
    close(fd);
    if (same == 1) return got == 0 && fl.l_type == F_UNLCK ? RUNMARK_CUT : RUNMARK_LIVE;
    if (same < 0 && err != ENOENT) {
      errno = err;
      return RUNMARK_UNSEEN;
    }
  }
  errno = EAGAIN;
  return RUNMARK_UNSEEN;
}
