// Atomic file replacement (see atomicfile.h).
//
// The temporary file's name is made here rather than by mkostemp because
// mkostemp always creates mode 0600: creating with O_EXCL and the wanted
// mode lets the kernel apply the umask, without reading the umask through
// umask(), which changes it for the whole process for a moment.
//
// Every failure path goes through fail(), which closes what is open, removes
// the temporary file and restores errno to the cause it was given.
#include "common/base/atomicfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>

#include "common/base/fullio.h"
#include "common/base/strcopy.h"

namespace {

// Longest part of the target's name that goes into the temporary name, so
// that ".<name>.<suffix>" stays within a file system's name limit (255).
constexpr size_t kNameKeep = 200;
constexpr size_t kSuffixLen = 8;
constexpr int kNameTries = 100;

std::atomic<uint64_t> g_counter{0};

// The byte of a temporary file that its writer locks (beyond any content,
// and apart from the bytes other modules lock on their own files).
constexpr off_t kTempLockByte = static_cast<off_t>(1) << 61;

// Takes the lock (F_WRLCK: a writer's, F_RDLCK: a sweep's) without
// waiting: 0, or -1 when another open file holds a lock in the way.
int temp_lock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kTempLockByte;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl);
}

// Whether the two descriptors (or a descriptor and a path) are one file.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Eight characters from [0-9A-Za-z] that no other call of this process
// repeats soon; O_EXCL catches the rest.
void random_suffix(char out[kSuffixLen + 1]) {
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    v = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32);
  }
  v += g_counter.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed);
  for (size_t i = 0; i < kSuffixLen; ++i) {
    out[i] = kDigits[v % 62];
    v /= 62;
  }
  out[kSuffixLen] = '\0';
}

// The mark of a temporary name: "kx-" and four characters that follow
// from the target's name and the random suffix. A name a user gives a copy
// (".sys.ct.original", ".object.ct.20261217") has no such mark, so a sweep
// never takes it for a writer's leftover.
constexpr char kMarkHead[] = "kx-";
constexpr size_t kMarkHeadLen = sizeof kMarkHead - 1;
constexpr size_t kMarkLen = kMarkHeadLen + 4;

bool is_digit_or_letter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// "kx-" and four characters of [0-9A-Za-z] from an FNV-1a hash of the
// name's first len bytes and the suffix.
void mark_of(const char* name, size_t len, const char* suffix, char out[kMarkLen + 1]) {
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](unsigned char c) { h = (h ^ c) * 0x100000001b3ull; };
  for (const char c : {'k', 'x', 'a', 'f'}) mix(static_cast<unsigned char>(c));
  for (size_t i = 0; i < len; ++i) mix(static_cast<unsigned char>(name[i]));
  mix('/');
  for (size_t i = 0; i < kSuffixLen && suffix[i]; ++i) mix(static_cast<unsigned char>(suffix[i]));
  memcpy(out, kMarkHead, kMarkHeadLen);
  for (size_t i = kMarkHeadLen; i < kMarkLen; ++i) {
    out[i] = kDigits[h % 62];
    h /= 62;
  }
  out[kMarkLen] = '\0';
}

// The folder of a target: "." for a bare name, "/" for a name in the root.
bool folder_of(const char* target, char* out, size_t size) {
  const char* slash = strrchr(target, '/');
  if (!slash) return str_copy_whole(out, size, ".") == STR_OK;
  if (slash == target) return str_copy_whole(out, size, "/") == STR_OK;
  return str_copy_whole_n(out, size, target, static_cast<size_t>(slash - target)) == STR_OK;
}

// "<dir>/.<base>.kx-<check>.<suffix>", the base cut to kNameKeep
// characters; empty and false when it does not fit.
bool temp_name(char out[AFILE_PATH_SIZE], const char* dir, const char* base,
               const char* suffix) {
  char name[kNameKeep + 1];
  str_copy_cut(name, sizeof name, base);
  char mark[kMarkLen + 1];
  mark_of(name, strlen(name), suffix, mark);
  bool ok = str_copy_whole(out, AFILE_PATH_SIZE, dir) == STR_OK &&
            str_append_whole(out, AFILE_PATH_SIZE, strcmp(dir, "/") == 0 ? "." : "/.") == STR_OK &&
            str_append_whole(out, AFILE_PATH_SIZE, name) == STR_OK &&
            str_append_whole(out, AFILE_PATH_SIZE, ".") == STR_OK &&
            str_append_whole(out, AFILE_PATH_SIZE, mark) == STR_OK &&
            str_append_whole(out, AFILE_PATH_SIZE, ".") == STR_OK &&
            str_append_whole(out, AFILE_PATH_SIZE, suffix) == STR_OK;
  if (!ok) out[0] = '\0';
  return ok;
}

void close_files(AtomicFile* af) {
  if (af->stream)
    fclose(af->stream);
  else if (af->fd >= 0)
    close(af->fd);
  af->stream = nullptr;
  af->fd = -1;
}

// Gives up the writer's lock: released first, since the lock belongs to
// the open file, which a caller's descriptor (AFILE_KEEP_FD) keeps open.
void drop_lock(AtomicFile* af) {
  if (af->lock_fd >= 0) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kTempLockByte;
    fl.l_len = 1;
    fcntl(af->lock_fd, F_OFD_SETLK, &fl);
    close(af->lock_fd);
  }
  af->lock_fd = -1;
}

// Takes the writer's lock of the new temporary file through a second
// descriptor of the same open file (closing fd, as a commit does before the
// rename, keeps the lock): true when this process holds it and the name
// still names the file. The file was opened for reading and writing when it
// was made, so the writer's lock is a write lock whatever the permissions
// it was given; a sweep takes a read lock (it may only read the file, as
// the owner of a read-only target can), and either lock holds off the
// other. A sweep that found the file between its making and the lock and
// took it for abandoned makes this false, and the writer begins under a
// new name.
// 1 held; 0 swept meanwhile (try another name; the file is no longer
// under its name, or is removed); -1 failed otherwise (errno: the cause,
// such as no descriptor left).
int hold_temp(AtomicFile* af) {
  af->lock_fd = fcntl(af->fd, F_DUPFD_CLOEXEC, 0);
  if (af->lock_fd < 0) return -1;
  struct stat own, named;
  if (fstat(af->fd, &own) != 0) return -1;
  if (temp_lock(af->lock_fd, F_WRLCK) != 0) {
    if (errno != EAGAIN && errno != EACCES) return -1;
    // A sweep holds it: the name goes with the sweep.
    return 0;
  }
  if (stat(af->temp, &named) == 0) return same_file(own, named) ? 1 : 0;
  // Gone means swept; a look that failed otherwise tells nothing, and the
  // file is removed as a failed start.
  return errno == ENOENT ? 0 : -1;
}

// Whether name is ".<x>.kx-<check>.<suffix>" with <x> not empty and the
// check that mark_of gives for <x> and the suffix; <x> goes to out.
bool temp_target(const char* name, char* out, size_t size) {
  const size_t n = strlen(name);
  const size_t tail = 1 + kMarkLen + 1 + kSuffixLen;  // ".kx-<check>.<suffix>"
  if (n < 1 + 1 + tail || name[0] != '.') return false;
  const char* mark = name + n - tail;
  if (mark[0] != '.' || strncmp(mark + 1, kMarkHead, kMarkHeadLen) != 0 || mark[1 + kMarkLen] != '.')
    return false;
  const char* suffix = mark + 1 + kMarkLen + 1;
  for (size_t i = 0; i < kSuffixLen; ++i)
    if (!is_digit_or_letter(suffix[i])) return false;
  char want[kMarkLen + 1];
  mark_of(name + 1, static_cast<size_t>(mark - name - 1), suffix, want);
  if (strncmp(mark + 1, want, kMarkLen) != 0) return false;
  return str_copy_whole_n(out, size, name + 1, static_cast<size_t>(mark - name - 1)) == STR_OK;
}

// Ends a pending record after a failure: closes, removes the temporary
// file, and leaves errno at `err`.
AfileRc fail(AtomicFile* af, AfileRc rc, int err) {
  close_files(af);
  if (af->temp[0]) unlink(af->temp);
  af->temp[0] = '\0';
  drop_lock(af);
  errno = err;
  return rc;
}

// Makes the folder's entries (a rename, a link, a removal) durable: 0, or
// -1 (errno). A file system that cannot sync a folder (EINVAL) is no
// failure: there is nothing more to make durable there.
int sync_folder(const char* target) {
  char dir[AFILE_PATH_SIZE];
  if (!folder_of(target, dir, sizeof dir)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  int rc = fsync(dfd);
  const int err = errno;
  close(dfd);
  if (rc != 0 && err == EINVAL) rc = 0;
  errno = err;
  return rc;
}

// The process's change set (afile_changes_open), or null.
AfileChanges* g_changes = nullptr;

// The set's entry of a target, or -1.
int change_of(const AfileChanges* set, const char* target) {
  for (int i = 0; i < set->count; ++i)
    if (strcmp(set->items[i].target, target) == 0) return i;
  return -1;
}

// Whether the set has yet to keep the target's file: it has no entry for
// it, or one that kept only its times.
bool keeps_file(const AfileChanges* set, const char* target) {
  const int i = change_of(set, target);
  return i < 0 || (set->items[i].times_only && !set->items[i].kept);
}

// Room for one more entry: 0, or -1 (ENOMEM).
int change_room(AfileChanges* set) {
  if (set->count < set->room) return 0;
  const int more = set->room ? set->room * 2 : 16;
  void* grown = realloc(set->items, sizeof(AfileChange) * static_cast<size_t>(more));
  if (!grown) {
    errno = ENOMEM;
    return -1;
  }
  set->items = static_cast<AfileChange*>(grown);
  set->room = more;
  return 0;
}

// Gives the target's present file a second name beside it, a temporary
// name (so that a sweep takes it when its run was killed): 1 kept, 0 there
// is no target, -1 failed (errno). `move` renames instead of linking.
int keep_old(const char* target, char out[AFILE_PATH_SIZE], bool move) {
  out[0] = '\0';
  char dir[AFILE_PATH_SIZE];
  if (!folder_of(target, dir, sizeof dir)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const char* base = strrchr(target, '/');
  base = base ? base + 1 : target;
  for (int i = 0; i < kNameTries; ++i) {
    char suffix[kSuffixLen + 1];
    random_suffix(suffix);
    if (!temp_name(out, dir, base, suffix)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int rc = move ? renameat2(AT_FDCWD, target, AT_FDCWD, out, RENAME_NOREPLACE) : link(target, out);
    if (rc == 0) return 1;
    const int err = errno;
    out[0] = '\0';
    if (err == ENOENT) return 0;
    if (err != EEXIST) {
      errno = err;
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

// Adds a target's first change to the set (room was made): its old file's
// kept name, or none; an entry that kept only the target's times takes the
// kept name. -1 (ENOMEM) when the texts find no memory.
int note_change(AfileChanges* set, const char* target, const char* kept) {
  const int at = change_of(set, target);
  if (at >= 0) {
    if (kept[0] && !(set->items[at].kept = strdup(kept))) {
      errno = ENOMEM;
      return -1;
    }
    return 0;
  }
  AfileChange c{strdup(target), kept[0] ? strdup(kept) : nullptr, false, {}};
  if (!c.target || (kept[0] && !c.kept)) {
    free(c.target);
    free(c.kept);
    errno = ENOMEM;
    return -1;
  }
  set->items[set->count++] = c;
  return 0;
}

// Puts a target back after a commit whose folder could not be synced,
// outside a change set: the kept old file, or no file.
void put_old_back(const char* target, const char* kept) {
  const int err = errno;
  if (kept[0]) rename(kept, target);
  else unlink(target);
  sync_folder(target);
  errno = err;
}

}  // namespace

AfileRc afile_begin(AtomicFile* af, const char* target, int mode) {
  if (!af) {
    errno = EINVAL;
    return AFILE_EARG;
  }
  af->fd = -1;
  af->lock_fd = -1;
  af->stream = nullptr;
  af->temp[0] = '\0';
  af->target[0] = '\0';
  if (!target || !*target || mode < AFILE_MODE_TARGET || mode > 07777) {
    errno = EINVAL;
    return AFILE_EARG;
  }
  if (str_copy_whole(af->target, sizeof af->target, target) != STR_OK) {
    errno = ENAMETOOLONG;
    return AFILE_EARG;
  }
  // The permissions to create with, and the exact ones to set afterwards
  // when the target's are kept (the umask may have taken bits away).
  mode_t perm = mode == AFILE_MODE_TARGET ? 0666 : static_cast<mode_t>(mode);
  bool exact = false;
  struct stat st;
  if (mode == AFILE_MODE_TARGET && stat(target, &st) == 0) {
    perm = st.st_mode & 07777;
    exact = true;
  }
  char dir[AFILE_PATH_SIZE];
  if (!folder_of(target, dir, sizeof dir)) {
    errno = ENAMETOOLONG;
    return AFILE_EARG;
  }
  const char* base = strrchr(target, '/');
  base = base ? base + 1 : target;
  for (int i = 0; i < kNameTries; ++i) {
    char suffix[kSuffixLen + 1];
    random_suffix(suffix);
    if (!temp_name(af->temp, dir, base, suffix)) {
      errno = ENAMETOOLONG;
      return AFILE_EARG;
    }
    af->fd = open(af->temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, perm);
    if (af->fd >= 0) {
      const int held = hold_temp(af);
      if (held == 1) break;
      if (held < 0 || i + 1 == kNameTries) return fail(af, AFILE_ECREATE, errno ? errno : EAGAIN);
      // Swept before the lock was taken: another name (the sweep removes
      // this one).
      close_files(af);
      drop_lock(af);
      af->temp[0] = '\0';
      continue;
    }
    int err = errno;
    af->temp[0] = '\0';
    if (err != EEXIST || i + 1 == kNameTries) {
      errno = err;
      return AFILE_ECREATE;
    }
  }
  if (exact && fchmod(af->fd, perm) != 0) return fail(af, AFILE_ECREATE, errno);
  return AFILE_OK;
}

FILE* afile_stream(AtomicFile* af) {
  if (!af || !af->temp[0] || af->fd < 0) return nullptr;
  if (!af->stream) af->stream = fdopen(af->fd, "w+b");
  return af->stream;
}

AfileRc afile_commit(AtomicFile* af, unsigned flags) {
  if (!af || !af->temp[0] || af->fd < 0) {
    errno = EINVAL;
    return AFILE_EARG;
  }
  if (flags & ~(AFILE_NO_REPLACE | AFILE_KEEP_FD)) return fail(af, AFILE_EARG, EINVAL);
  if (af->stream && fflush(af->stream) != 0) return fail(af, AFILE_EWRITE, errno);
  if (fsync(af->fd) != 0) return fail(af, AFILE_ESYNC, errno);
  if (!(flags & AFILE_KEEP_FD)) {
    int rc = af->stream ? fclose(af->stream) : close(af->fd);
    af->stream = nullptr;
    af->fd = -1;
    if (rc != 0) return fail(af, AFILE_EWRITE, errno);
  }
  // The target's first change under a change set keeps its old file for
  // the set's undo; outside a set a commit keeps it until the folder is
  // synced, to put it back when the sync fails.
  AfileChanges* set = g_changes;
  const bool first = set && keeps_file(set, af->target);
  if (first && change_room(set) != 0) return fail(af, AFILE_EPLACE, errno);
  char kept[AFILE_PATH_SIZE] = "";
  if (flags & AFILE_NO_REPLACE) {
    // link() refuses an existing target; the temporary name goes after.
    if (link(af->temp, af->target) != 0) return fail(af, AFILE_EPLACE, errno);
    unlink(af->temp);
  } else {
    // A file system without hard links keeps nothing: outside a set the
    // commit goes on as before, a set cannot undo it.
    if ((first || !set) && keep_old(af->target, kept, false) < 0 && (set || (errno != EPERM && errno != ENOTSUP)))
      return fail(af, AFILE_EPLACE, errno);
    if (rename(af->temp, af->target) != 0) {
      const int err = errno;
      if (kept[0]) unlink(kept);
      return fail(af, AFILE_EPLACE, err);
    }
  }
  af->temp[0] = '\0';
  // The temporary name is gone: its lock guards nothing any more.
  drop_lock(af);
  if (first && note_change(set, af->target, kept) != 0) {
    put_old_back(af->target, kept);
    return AFILE_EPLACE;
  }
  if (sync_folder(af->target) != 0) {
    if (!set) put_old_back(af->target, kept);
    return AFILE_ESYNC;
  }
  if (!set && kept[0]) unlink(kept);
  return AFILE_OK;
}

void afile_abort(AtomicFile* af) {
  if (!af || !af->temp[0]) return;
  int err = errno;
  fail(af, AFILE_OK, err);
}

AfileRc afile_replace(const char* target, const void* data, size_t len, int mode,
                      unsigned flags) {
  if ((!data && len > 0) || (flags & ~AFILE_NO_REPLACE)) {
    errno = EINVAL;
    return AFILE_EARG;
  }
  AtomicFile af;
  AfileRc rc = afile_begin(&af, target, mode);
  if (rc != AFILE_OK) return rc;
  if (len > 0 && io_write_full(af.fd, data, len) != IO_OK) return fail(&af, AFILE_EWRITE, errno);
  return afile_commit(&af, flags);
}

int afile_sweep(const char* dir, bool (*ours)(const char* name, void* arg), void* arg) {
  if (!dir || !*dir || !ours) return 0;
  DIR* folder = opendir(dir);
  if (!folder) return errno == ENOENT ? 0 : -1;
  int removed = 0;
  char path[AFILE_PATH_SIZE];
  char target[AFILE_PATH_SIZE];
  while (const struct dirent* e = readdir(folder)) {
    if (!temp_target(e->d_name, target, sizeof target) || !ours(target, arg)) continue;
    if (str_copy_whole(path, sizeof path, dir) != STR_OK || str_append_whole(path, sizeof path, "/") != STR_OK ||
        str_append_whole(path, sizeof path, e->d_name) != STR_OK)
      continue;
    // Opened for reading, as the owner of a read-only target can (one the
    // sweep may only write, for writing): the writer's lock is a write
    // lock, which either lock of the sweep meets.
    short type = F_RDLCK;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == EACCES) {
      type = F_WRLCK;
      fd = open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    }
    if (fd < 0) continue;
    // Held: its writer lives (or is stopped) and writes it. Taken: nobody
    // writes it, and while this process holds the lock nobody begins to
    // (a writer that opens it now finds the lock taken, or the name gone);
    // removed when the name still names the file locked.
    struct stat own, named;
    if (temp_lock(fd, type) == 0 && fstat(fd, &own) == 0 && S_ISREG(own.st_mode) &&
        lstat(path, &named) == 0 && same_file(own, named) && unlink(path) == 0)
      ++removed;
    close(fd);
  }
  closedir(folder);
  return removed;
}

AfileRc afile_install(const char* prepared, const char* target) {
  if (!prepared || !*prepared || !target || !*target) {
    errno = EINVAL;
    return AFILE_EARG;
  }
  int fd = open(prepared, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return AFILE_ESYNC;
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  if (rc != 0) {
    errno = err;
    return AFILE_ESYNC;
  }
  if (rename(prepared, target) != 0) return AFILE_EPLACE;
  return sync_folder(target) == 0 ? AFILE_OK : AFILE_ESYNC;
}

AfileRc afile_changes_open(AfileChanges* set) {
  if (!set || g_changes) {
    errno = EINVAL;
    return AFILE_EARG;
  }
  *set = AfileChanges{};
  g_changes = set;
  return AFILE_OK;
}

bool afile_changes_active() { return g_changes != nullptr; }

int afile_changes_undo(AfileChanges* set) {
  if (!set) return 0;
  int failed = 0;
  int err = 0;
  for (int i = set->count - 1; i >= 0; --i) {
    AfileChange* c = &set->items[i];
    // The old file (kept, or none: the new one goes), then its times when
    // they were changed on it.
    int rc = 0;
    if (c->kept) rc = rename(c->kept, c->target);
    else if (!c->times_only && unlink(c->target) != 0 && errno != ENOENT) rc = -1;
    if (rc == 0 && c->times_only) rc = utimensat(AT_FDCWD, c->target, c->times, 0);
    if (rc != 0 || sync_folder(c->target) != 0) {
      ++failed;
      err = errno;
    }
    free(c->target);
    free(c->kept);
  }
  set->count = 0;
  errno = err;
  return failed;
}

void afile_changes_close(AfileChanges* set) {
  if (!set) return;
  for (int i = 0; i < set->count; ++i) {
    if (set->items[i].kept) unlink(set->items[i].kept);
    free(set->items[i].target);
    free(set->items[i].kept);
  }
  free(set->items);
  *set = AfileChanges{};
  if (g_changes == set) g_changes = nullptr;
}

AfileRc afile_keep_time(const char* target) {
  if (!target || !*target) {
    errno = EINVAL;
    return AFILE_EARG;
  }
  AfileChanges* set = g_changes;
  if (!set || change_of(set, target) >= 0) return AFILE_OK;
  struct stat st;
  if (stat(target, &st) != 0 || change_room(set) != 0) return AFILE_EPLACE;
  char* name = strdup(target);
  if (!name) {
    errno = ENOMEM;
    return AFILE_EPLACE;
  }
  AfileChange c{name, nullptr, true, {st.st_atim, st.st_mtim}};
  set->items[set->count++] = c;
  return AFILE_OK;
}

AfileRc afile_remove(const char* target) {
  if (!target || !*target) {
    errno = EINVAL;
    return AFILE_EARG;
  }
  AfileChanges* set = g_changes;
  if (set && keeps_file(set, target)) {
    if (change_room(set) != 0) return AFILE_EPLACE;
    char kept[AFILE_PATH_SIZE];
    const int k = keep_old(target, kept, true);
    if (k < 0) return AFILE_EPLACE;
    if (k == 0) return AFILE_OK;
    if (note_change(set, target, kept) != 0) {
      put_old_back(target, kept);
      return AFILE_EPLACE;
    }
  } else if (unlink(target) != 0) {
    return errno == ENOENT ? AFILE_OK : AFILE_EPLACE;
  }
  return sync_folder(target) == 0 ? AFILE_OK : AFILE_ESYNC;
}
