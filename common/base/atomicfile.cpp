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
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

// The folder of a target: "." for a bare name, "/" for a name in the root.
bool folder_of(const char* target, char* out, size_t size) {
  const char* slash = strrchr(target, '/');
  if (!slash) return str_copy_whole(out, size, ".") == STR_OK;
  if (slash == target) return str_copy_whole(out, size, "/") == STR_OK;
  return str_copy_whole_n(out, size, target, static_cast<size_t>(slash - target)) == STR_OK;
}

// "<dir>/.<base>.<suffix>", the base cut to kNameKeep characters; empty
// and false when it does not fit.
bool temp_name(char out[AFILE_PATH_SIZE], const char* dir, const char* base,
               const char* suffix) {
  char name[kNameKeep + 1];
  str_copy_cut(name, sizeof name, base);
  bool ok = str_copy_whole(out, AFILE_PATH_SIZE, dir) == STR_OK &&
            str_append_whole(out, AFILE_PATH_SIZE, strcmp(dir, "/") == 0 ? "." : "/.") == STR_OK &&
            str_append_whole(out, AFILE_PATH_SIZE, name) == STR_OK &&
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

// Ends a pending record after a failure: closes, removes the temporary
// file, and leaves errno at `err`.
AfileRc fail(AtomicFile* af, AfileRc rc, int err) {
  close_files(af);
  if (af->temp[0]) unlink(af->temp);
  af->temp[0] = '\0';
  errno = err;
  return rc;
}

// Makes the folder's entries (the rename) durable; best effort.
void sync_folder(const char* target) {
  char dir[AFILE_PATH_SIZE];
  if (!folder_of(target, dir, sizeof dir)) return;
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  fsync(dfd);
  close(dfd);
}

}  // namespace

AfileRc afile_begin(AtomicFile* af, const char* target, int mode) {
  if (!af) {
    errno = EINVAL;
    return AFILE_EARG;
  }
  af->fd = -1;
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
    if (af->fd >= 0) break;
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
  if (flags & AFILE_NO_REPLACE) {
    // link() refuses an existing target; the temporary name goes after.
    if (link(af->temp, af->target) != 0) return fail(af, AFILE_EPLACE, errno);
    unlink(af->temp);
  } else if (rename(af->temp, af->target) != 0) {
    return fail(af, AFILE_EPLACE, errno);
  }
  af->temp[0] = '\0';
  sync_folder(af->target);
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
  sync_folder(target);
  return AFILE_OK;
}
