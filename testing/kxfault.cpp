// The fault injector of the tests: a library that a test preloads
// (LD_PRELOAD) into the programs it starts. It stands between a program and
// the C library's file-system calls, counts the calls a test selects, and
// makes the Nth of them fail (the call is not made), or kills or stops the
// program just before it. A test runs a program once counting to learn how
// many such calls a run makes, then once for every N up to that count, and
// checks after each run that nothing was lost, doubled or mixed.
//
// Selected by the environment (all optional):
//   KXFAULT_CALLS   families to count, comma-separated: open read write
//                   fsync rename mkdir lock unlink truncate stat readlink
//                   pidfd point, and link (link, linkat), utimes
//                   (utimensat, futimens, utimes, utime), chmod (chmod,
//                   fchmod, fchmodat), readdir (readdir on a folder opened
//                   from a selected path), stdio (fwrite, fputs, fflush,
//                   fclose on a stream opened from a selected path), alloc
//                   (malloc, calloc, realloc, operator new of at least
//                   KXFAULT_ALLOC_MIN bytes; paths play no part) and shm
//                   (shm_open of a name with the prefix, then ftruncate,
//                   posix_fallocate and mmap on its descriptor). Default:
//                   the families up to pidfd (all but point and the later
//                   ones), so that a loop that names none counts as before
//   KXFAULT_ALLOC_MIN  the smallest allocation the alloc family counts
//                   (default 1024 bytes)
//   KXFAULT_PATH    only paths that begin with this text count (and
//                   descriptors opened from them); point names are matched
//                   the same way; pidfd ignores it
//   KXFAULT_PROG    only a process whose program name is this counts
//   KXFAULT_AT      the counted call that faults (1 is the first); 0 or
//                   unset: count only
//   KXFAULT_TIMES   how many counted calls from KXFAULT_AT fault (default
//                   1; 0: every one from there on)
//   KXFAULT_ACTION  fail (default), kill (SIGKILL) or stop (SIGSTOP)
//   KXFAULT_ERRNO   the error of a failed call: a name (EIO, ENOSPC,
//                   EMFILE, ...) or a number; default EIO
//   KXFAULT_LOG     a file that gets a line for each counted call,
//                   "<pid> <prog> <n> <family> <what>" (blanks in the
//                   program name written as _), and one beginning
//                   "FAULT " for each call that faults
//   KXFAULT_SHARED  a file holding the counter, shared by every process
//                   that names it, so that N counts across a run of
//                   several processes; without it each process counts its
//                   own calls from 1
//
// Descriptor calls (read, write, fsync, locks, ftruncate, fstat) count only
// on descriptors that an open-family call opened from a selected path, so
// pipes, sockets and standard output never count. Reads through stdio
// (fread, fgets) happen inside the C library and are not seen; their fopen
// is, and stdio writes count in the stdio family: a failed fwrite or fputs
// writes nothing, a failed fflush flushes nothing, a failed fclose closes
// the stream without flushing it. A failed allocation returns null (operator
// new throws std::bad_alloc); in a sanitizer build the sanitizer's
// allocator is the program's own and allocations are not seen. The stdio
// and alloc wrappers call the C library's own entry points, never anything
// that could come back into them. Nothing here is built into the
// installation.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>

namespace {

enum Family : unsigned {
  kOpen = 1u << 0,
  kRead = 1u << 1,
  kWrite = 1u << 2,
  kFsync = 1u << 3,
  kRename = 1u << 4,
  kMkdir = 1u << 5,
  kLock = 1u << 6,
  kUnlink = 1u << 7,
  kTruncate = 1u << 8,
  kStat = 1u << 9,
  kReadlink = 1u << 10,
  kPidfd = 1u << 11,
  kPoint = 1u << 12,
  kLink = 1u << 13,
  kUtimes = 1u << 14,
  kChmod = 1u << 15,
  kReaddir = 1u << 16,
  kStdio = 1u << 17,
  kAlloc = 1u << 18,
  kShm = 1u << 19,
};

// The families counted when none are named: those the injector first had.
constexpr unsigned kDefaultFamilies = (kPidfd << 1) - 1;

struct FamilyName {
  Family family;
  const char* name;
};

constexpr FamilyName kFamilies[] = {
    {kOpen, "open"},     {kRead, "read"},     {kWrite, "write"},       {kFsync, "fsync"},
    {kRename, "rename"}, {kMkdir, "mkdir"},   {kLock, "lock"},         {kUnlink, "unlink"},
    {kTruncate, "truncate"}, {kStat, "stat"}, {kReadlink, "readlink"}, {kPidfd, "pidfd"},
    {kPoint, "point"},   {kLink, "link"},     {kUtimes, "utimes"},     {kChmod, "chmod"},
    {kReaddir, "readdir"}, {kStdio, "stdio"}, {kAlloc, "alloc"},       {kShm, "shm"},
};

struct ErrnoName {
  int code;
  const char* name;
};

constexpr ErrnoName kErrnos[] = {
    {EIO, "EIO"},       {ENOSPC, "ENOSPC"}, {EMFILE, "EMFILE"}, {ENFILE, "ENFILE"},
    {EACCES, "EACCES"}, {EPERM, "EPERM"},   {ENOENT, "ENOENT"}, {EINTR, "EINTR"},
    {EAGAIN, "EAGAIN"}, {EDQUOT, "EDQUOT"}, {EROFS, "EROFS"},   {ENOMEM, "ENOMEM"},
    {EBUSY, "EBUSY"},   {EEXIST, "EEXIST"}, {ESRCH, "ESRCH"},   {EBADF, "EBADF"},
};

enum class Action { kFail, kKill, kStop };

constexpr int kMaxFd = 65536;

// The injector's settings, read once from the environment.
struct Config {
  bool active = false;
  unsigned families = 0;
  char path[4096] = "";
  size_t path_len = 0;
  long at = 0;
  long times = 1;
  Action action = Action::kFail;
  int err = EIO;
  char log[4096] = "";
  size_t alloc_min = 1024;
  std::atomic<long>* counter = nullptr;  // in KXFAULT_SHARED, or local_count
  std::atomic<long> local_count{0};
  std::atomic<unsigned char> tracked[kMaxFd];
};

Config g_cfg;
std::atomic<int> g_ready{0};  // 0 not read, 1 reading, 2 read

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using close_fn = int (*)(int);
using write_fn = ssize_t (*)(int, const void*, size_t);
using fstat_fn = int (*)(int, struct stat*);

open_fn real_open() {
  static open_fn fn = real<open_fn>("open");
  return fn;
}
write_fn real_write() {
  static write_fn fn = real<write_fn>("write");
  return fn;
}

unsigned parse_families(const char* text) {
  if (!text || !*text) return kDefaultFamilies;
  unsigned out = 0;
  while (*text) {
    const char* end = strchr(text, ',');
    size_t n = end ? static_cast<size_t>(end - text) : strlen(text);
    for (const FamilyName& f : kFamilies)
      if (strlen(f.name) == n && strncmp(f.name, text, n) == 0) out |= f.family;
    text += n;
    if (*text == ',') ++text;
  }
  return out;
}

int parse_errno(const char* text) {
  if (!text || !*text) return EIO;
  for (const ErrnoName& e : kErrnos)
    if (strcmp(e.name, text) == 0) return e.code;
  const int n = atoi(text);
  return n > 0 ? n : EIO;
}

// Maps the shared counter file; null when it cannot be had (each process
// then counts on its own, which the test sees in the log).
std::atomic<long>* map_shared(const char* file) {
  const int fd = real_open()(file, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size < static_cast<off_t>(sizeof(long))) {
    if (ftruncate(fd, sizeof(long)) != 0) {
      real<close_fn>("close")(fd);
      return nullptr;
    }
  }
  void* p = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  real<close_fn>("close")(fd);
  return p == MAP_FAILED ? nullptr : static_cast<std::atomic<long>*>(p);
}

void read_config() {
  Config& c = g_cfg;
  const char* prog = getenv("KXFAULT_PROG");
  if (prog && *prog && strcmp(prog, program_invocation_short_name) != 0) return;
  c.families = parse_families(getenv("KXFAULT_CALLS"));
  if (const char* p = getenv("KXFAULT_PATH")) {
    snprintf(c.path, sizeof c.path, "%s", p);
    c.path_len = strlen(c.path);
  }
  if (const char* p = getenv("KXFAULT_AT")) c.at = atol(p);
  if (const char* p = getenv("KXFAULT_TIMES")) c.times = atol(p);
  if (const char* p = getenv("KXFAULT_ACTION")) {
    if (strcmp(p, "kill") == 0) c.action = Action::kKill;
    if (strcmp(p, "stop") == 0) c.action = Action::kStop;
  }
  c.err = parse_errno(getenv("KXFAULT_ERRNO"));
  if (const char* p = getenv("KXFAULT_ALLOC_MIN"); p && *p) c.alloc_min = static_cast<size_t>(atol(p));
  if (const char* p = getenv("KXFAULT_LOG")) snprintf(c.log, sizeof c.log, "%s", p);
  c.counter = &c.local_count;
  if (const char* p = getenv("KXFAULT_SHARED"); p && *p)
    if (std::atomic<long>* shared = map_shared(p)) c.counter = shared;
  c.active = true;
}

// Reads the settings on the first call that asks; a call made while
// another thread reads them passes uncounted.
bool ready() {
  int s = g_ready.load(std::memory_order_acquire);
  if (s == 2) return g_cfg.active;
  int expected = 0;
  if (s == 0 && g_ready.compare_exchange_strong(expected, 1)) {
    read_config();
    g_ready.store(2, std::memory_order_release);
    return g_cfg.active;
  }
  return false;
}

__attribute__((constructor)) void kxfault_init() { ready(); }

// Appends a line to the log: opened, written and closed each time, so
// that a program that closes every descriptor cannot leave it pointing
// elsewhere.
void log_line(const char* tag, long n, const char* family, const char* what) {
  if (!g_cfg.log[0]) return;
  // The program's name as one word: a program that rewrites its argument
  // vector (a watcher that names what it watches) may have put blanks in it.
  char prog[64];
  snprintf(prog, sizeof prog, "%s", program_invocation_short_name);
  for (char* c = prog; *c; ++c)
    if (*c == ' ' || *c == '\t' || *c == '\n') *c = '_';
  char line[4300];
  int len = snprintf(line, sizeof line, "%s%d %s %ld %s %s\n", tag, static_cast<int>(getpid()), prog, n,
                     family, what ? what : "-");
  if (len < 0) return;
  if (len >= static_cast<int>(sizeof line)) len = sizeof line - 1;
  const int saved = errno;
  const int fd = real_open()(g_cfg.log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!real_write()(fd, line, static_cast<size_t>(len));
    real<close_fn>("close")(fd);
  }
  errno = saved;
}

const char* family_name(Family f) {
  for (const FamilyName& n : kFamilies)
    if (n.family == f) return n.name;
  return "?";
}

// Whether a path is one the test selected. A relative path is taken from
// the working folder; one relative to another descriptor counts when that
// descriptor was opened from a selected path.
bool path_selected(int dirfd, const char* path) {
  if (!g_cfg.path_len) return true;
  if (!path) return false;
  if (path[0] == '/') return strncmp(path, g_cfg.path, g_cfg.path_len) == 0;
  if (dirfd != AT_FDCWD)
    return dirfd >= 0 && dirfd < kMaxFd && g_cfg.tracked[dirfd].load(std::memory_order_relaxed);
  char full[8192];
  if (!getcwd(full, sizeof full - 1)) return false;
  size_t n = strlen(full);
  snprintf(full + n, sizeof full - n, "/%s", path);
  return strncmp(full, g_cfg.path, g_cfg.path_len) == 0;
}

bool fd_selected(int fd) {
  return fd >= 0 && fd < kMaxFd && g_cfg.tracked[fd].load(std::memory_order_relaxed);
}

// A followed descriptor is 1, one of a shared-memory object 2.
constexpr unsigned char kTrackedShm = 2;

void track(int fd, bool on) {
  if (fd >= 0 && fd < kMaxFd) g_cfg.tracked[fd].store(on ? 1 : 0, std::memory_order_relaxed);
}

bool shm_selected(int fd) {
  return fd >= 0 && fd < kMaxFd && g_cfg.tracked[fd].load(std::memory_order_relaxed) == kTrackedShm;
}

// Counts a selected call; true when it is to fail (errno is then set).
// A kill or stop happens here, before the call is made.
bool hit(Family f, const char* what) {
  const long n = g_cfg.counter->fetch_add(1) + 1;
  const bool fire = g_cfg.at > 0 && n >= g_cfg.at && (g_cfg.times <= 0 || n < g_cfg.at + g_cfg.times);
  log_line(fire ? "FAULT " : "", n, family_name(f), what);
  if (!fire) return false;
  switch (g_cfg.action) {
    case Action::kKill:
      kill(getpid(), SIGKILL);
      return false;
    case Action::kStop:
      kill(getpid(), SIGSTOP);
      return false;
    case Action::kFail:
      break;
  }
  errno = g_cfg.err;
  return true;
}

// A call on a path: counted when its family and path are selected.
bool path_call(Family f, int dirfd, const char* path) {
  if (!ready() || !(g_cfg.families & f) || !path_selected(dirfd, path)) return false;
  return hit(f, path);
}

bool fd_call(Family f, int fd) {
  if (!ready() || !(g_cfg.families & f) || !fd_selected(fd)) return false;
  char what[32];
  snprintf(what, sizeof what, "fd%d", fd);
  return hit(f, what);
}

// A call on a shared-memory object's descriptor (shm family).
bool shm_call(int fd) {
  if (!ready() || !(g_cfg.families & kShm) || !shm_selected(fd)) return false;
  char what[32];
  snprintf(what, sizeof what, "fd%d", fd);
  return hit(kShm, what);
}

// A stdio write on a stream opened from a selected path.
bool stdio_call(FILE* f) {
  if (!f || !ready() || !(g_cfg.families & kStdio)) return false;
  const int fd = fileno(f);
  if (!fd_selected(fd)) return false;
  char what[32];
  snprintf(what, sizeof what, "fd%d", fd);
  return hit(kStdio, what);
}

// An allocation of at least KXFAULT_ALLOC_MIN bytes, once the settings are
// read (the loader and the C library allocate before that). The counting
// itself allocates nothing; a guard keeps it from counting twice.
__attribute__((tls_model("initial-exec"))) thread_local bool t_in_alloc = false;

bool alloc_fails(size_t n) {
  if (g_ready.load(std::memory_order_acquire) != 2 || !g_cfg.active || !(g_cfg.families & kAlloc) ||
      n < g_cfg.alloc_min || t_in_alloc)
    return false;
  t_in_alloc = true;
  char what[40];
  snprintf(what, sizeof what, "size%zu", n);
  const bool fail = hit(kAlloc, what);
  t_in_alloc = false;
  return fail;
}

// After an open-family call: its descriptor is followed when its path was
// selected.
void opened(int dirfd, const char* path, int fd) {
  if (fd >= 0 && ready()) track(fd, path_selected(dirfd, path));
}

bool lock_cmd(int cmd) {
  return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
}

using fcntl_fn = int (*)(int, int, ...);

// fcntl and fcntl64: a lock taken counts as a lock call; a duplicate is
// followed when its original is.
int fcntl_call(fcntl_fn fn, int fd, int cmd, void* arg) {
  if (lock_cmd(cmd) && arg && static_cast<struct flock*>(arg)->l_type != F_UNLCK && fd_call(kLock, fd))
    return -1;
  const int rc = fn(fd, cmd, arg);
  if (rc >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)) track(rc, fd_selected(fd));
  return rc;
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

// The checked forms that _FORTIFY_SOURCE builds call; declared here since
// the headers declare them only in such builds.
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);

int kxfault_point(const char* name) {
  if (!ready() || !(g_cfg.families & kPoint)) return 0;
  if (g_cfg.path_len && strncmp(name, g_cfg.path, g_cfg.path_len) != 0) return 0;
  return hit(kPoint, name) ? g_cfg.err : 0;
}

#define KXF_OPEN_BODY(sym, dirfd_expr, call)            \
  if (path_call(kOpen, dirfd_expr, path)) return -1;    \
  static auto fn = real<decltype(&sym)>(#sym);          \
  const int fd = call;                                  \
  opened(dirfd_expr, path, fd);                         \
  return fd;

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  KXF_OPEN_BODY(open, AT_FDCWD, fn(path, flags, mode))
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  KXF_OPEN_BODY(open64, AT_FDCWD, fn(path, flags, mode))
}

int __open_2(const char* path, int flags) {
  KXF_OPEN_BODY(__open_2, AT_FDCWD, fn(path, flags))
}

int __open64_2(const char* path, int flags) {
  KXF_OPEN_BODY(__open64_2, AT_FDCWD, fn(path, flags))
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  KXF_OPEN_BODY(openat, dirfd, fn(dirfd, path, flags, mode))
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  KXF_OPEN_BODY(openat64, dirfd, fn(dirfd, path, flags, mode))
}

int __openat_2(int dirfd, const char* path, int flags) {
  KXF_OPEN_BODY(__openat_2, dirfd, fn(dirfd, path, flags))
}

int creat(const char* path, mode_t mode) {
  KXF_OPEN_BODY(creat, AT_FDCWD, fn(path, mode))
}

FILE* fopen(const char* path, const char* mode) {
  if (path_call(kOpen, AT_FDCWD, path)) return nullptr;
  static auto fn = real<decltype(&fopen)>("fopen");
  FILE* f = fn(path, mode);
  if (f) opened(AT_FDCWD, path, fileno(f));
  return f;
}

FILE* fopen64(const char* path, const char* mode) {
  if (path_call(kOpen, AT_FDCWD, path)) return nullptr;
  static auto fn = real<decltype(&fopen64)>("fopen64");
  FILE* f = fn(path, mode);
  if (f) opened(AT_FDCWD, path, fileno(f));
  return f;
}

// A failed fclose drops what the stream holds and closes it: the data
// never reaches the file.
int fclose(FILE* f) {
  static auto fn = real<decltype(&fclose)>("fclose");
  const bool fail = stdio_call(f);
  const int err = errno;
  track(fileno(f), false);
  if (!fail) return fn(f);
  __fpurge(f);
  fn(f);
  errno = err;
  return EOF;
}

size_t fwrite(const void* data, size_t size, size_t n, FILE* f) {
  if (size && n && stdio_call(f)) return 0;
  static auto fn = real<decltype(&fwrite)>("fwrite");
  return fn(data, size, n, f);
}

int fputs(const char* text, FILE* f) {
  if (stdio_call(f)) return EOF;
  static auto fn = real<decltype(&fputs)>("fputs");
  return fn(text, f);
}

int fflush(FILE* f) {
  if (stdio_call(f)) return EOF;
  static auto fn = real<decltype(&fflush)>("fflush");
  return fn(f);
}

DIR* opendir(const char* path) {
  if (path_call(kOpen, AT_FDCWD, path)) return nullptr;
  static auto fn = real<decltype(&opendir)>("opendir");
  DIR* d = fn(path);
  if (d) opened(AT_FDCWD, path, dirfd(d));
  return d;
}

struct dirent* readdir(DIR* d) {
  if (fd_call(kReaddir, dirfd(d))) return nullptr;
  static auto fn = real<decltype(&readdir)>("readdir");
  return fn(d);
}

struct dirent64* readdir64(DIR* d) {
  if (fd_call(kReaddir, dirfd(d))) return nullptr;
  static auto fn = real<decltype(&readdir64)>("readdir64");
  return fn(d);
}

int closedir(DIR* d) {
  static auto fn = real<decltype(&closedir)>("closedir");
  track(dirfd(d), false);
  return fn(d);
}

int close(int fd) {
  static auto fn = real<decltype(&close)>("close");
  track(fd, false);
  return fn(fd);
}

// A duplicate is followed when its original is; a descriptor put in the
// place of a followed one is followed only when its original is.
int dup(int fd) {
  static auto fn = real<decltype(&dup)>("dup");
  const int rc = fn(fd);
  if (rc >= 0) track(rc, fd_selected(fd));
  return rc;
}

int dup2(int fd, int to) {
  static auto fn = real<decltype(&dup2)>("dup2");
  const int rc = fn(fd, to);
  if (rc >= 0) track(rc, fd_selected(fd));
  return rc;
}

int dup3(int fd, int to, int flags) {
  static auto fn = real<decltype(&dup3)>("dup3");
  const int rc = fn(fd, to, flags);
  if (rc >= 0) track(rc, fd_selected(fd));
  return rc;
}

ssize_t read(int fd, void* buf, size_t n) {
  if (fd_call(kRead, fd)) return -1;
  static auto fn = real<decltype(&read)>("read");
  return fn(fd, buf, n);
}

ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
  if (fd_call(kRead, fd)) return -1;
  static auto fn = real<ssize_t (*)(int, void*, size_t, size_t)>("__read_chk");
  return fn(fd, buf, n, buflen);
}

ssize_t pread(int fd, void* buf, size_t n, off_t off) {
  if (fd_call(kRead, fd)) return -1;
  static auto fn = real<decltype(&pread)>("pread");
  return fn(fd, buf, n, off);
}

ssize_t pread64(int fd, void* buf, size_t n, off64_t off) {
  if (fd_call(kRead, fd)) return -1;
  static auto fn = real<decltype(&pread64)>("pread64");
  return fn(fd, buf, n, off);
}

ssize_t readv(int fd, const struct iovec* iov, int cnt) {
  if (fd_call(kRead, fd)) return -1;
  static auto fn = real<decltype(&readv)>("readv");
  return fn(fd, iov, cnt);
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (fd_call(kWrite, fd)) return -1;
  static auto fn = real_write();
  return fn(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  if (fd_call(kWrite, fd)) return -1;
  static auto fn = real<decltype(&pwrite)>("pwrite");
  return fn(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  if (fd_call(kWrite, fd)) return -1;
  static auto fn = real<decltype(&pwrite64)>("pwrite64");
  return fn(fd, buf, n, off);
}

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
  if (fd_call(kWrite, fd)) return -1;
  static auto fn = real<decltype(&writev)>("writev");
  return fn(fd, iov, cnt);
}

int fsync(int fd) {
  if (fd_call(kFsync, fd)) return -1;
  static auto fn = real<decltype(&fsync)>("fsync");
  return fn(fd);
}

int fdatasync(int fd) {
  if (fd_call(kFsync, fd)) return -1;
  static auto fn = real<decltype(&fdatasync)>("fdatasync");
  return fn(fd);
}

int rename(const char* from, const char* to) {
  if (path_call(kRename, AT_FDCWD, to)) return -1;
  static auto fn = real<decltype(&rename)>("rename");
  return fn(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  if (path_call(kRename, tofd, to)) return -1;
  static auto fn = real<decltype(&renameat)>("renameat");
  return fn(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  if (path_call(kRename, tofd, to)) return -1;
  static auto fn = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return fn(fromfd, from, tofd, to, flags);
}

int mkdir(const char* path, mode_t mode) {
  if (path_call(kMkdir, AT_FDCWD, path)) return -1;
  static auto fn = real<decltype(&mkdir)>("mkdir");
  return fn(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  if (path_call(kMkdir, dirfd, path)) return -1;
  static auto fn = real<decltype(&mkdirat)>("mkdirat");
  return fn(dirfd, path, mode);
}

int flock(int fd, int op) {
  if (!(op & LOCK_UN) && fd_call(kLock, fd)) return -1;
  static auto fn = real<decltype(&flock)>("flock");
  return fn(fd, op);
}

int lockf(int fd, int cmd, off_t len) {
  if (cmd != F_ULOCK && fd_call(kLock, fd)) return -1;
  static auto fn = real<decltype(&lockf)>("lockf");
  return fn(fd, cmd, len);
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  static auto fn = real<fcntl_fn>("fcntl");
  return fcntl_call(fn, fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  static auto fn = real<fcntl_fn>("fcntl64");
  return fcntl_call(fn, fd, cmd, arg);
}

int unlink(const char* path) {
  if (path_call(kUnlink, AT_FDCWD, path)) return -1;
  static auto fn = real<decltype(&unlink)>("unlink");
  return fn(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  if (path_call(kUnlink, dirfd, path)) return -1;
  static auto fn = real<decltype(&unlinkat)>("unlinkat");
  return fn(dirfd, path, flags);
}

int rmdir(const char* path) {
  if (path_call(kUnlink, AT_FDCWD, path)) return -1;
  static auto fn = real<decltype(&rmdir)>("rmdir");
  return fn(path);
}

int ftruncate(int fd, off_t len) {
  if (shm_selected(fd) ? shm_call(fd) : fd_call(kTruncate, fd)) return -1;
  static auto fn = real<decltype(&ftruncate)>("ftruncate");
  return fn(fd, len);
}

int ftruncate64(int fd, off64_t len) {
  if (shm_selected(fd) ? shm_call(fd) : fd_call(kTruncate, fd)) return -1;
  static auto fn = real<decltype(&ftruncate64)>("ftruncate64");
  return fn(fd, len);
}

int truncate(const char* path, off_t len) {
  if (path_call(kTruncate, AT_FDCWD, path)) return -1;
  static auto fn = real<decltype(&truncate)>("truncate");
  return fn(path, len);
}

int stat(const char* path, struct stat* st) {
  if (path_call(kStat, AT_FDCWD, path)) return -1;
  static auto fn = real<decltype(&stat)>("stat");
  return fn(path, st);
}

int lstat(const char* path, struct stat* st) {
  if (path_call(kStat, AT_FDCWD, path)) return -1;
  static auto fn = real<decltype(&lstat)>("lstat");
  return fn(path, st);
}

int fstat(int fd, struct stat* st) {
  if (fd_call(kStat, fd)) return -1;
  static auto fn = real<decltype(&fstat)>("fstat");
  return fn(fd, st);
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  if (path_call(kStat, dirfd, path)) return -1;
  static auto fn = real<decltype(&fstatat)>("fstatat");
  return fn(dirfd, path, st, flags);
}

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* st) {
  if (path_call(kStat, dirfd, path)) return -1;
  static auto fn = real<decltype(&statx)>("statx");
  return fn(dirfd, path, flags, mask, st);
}

int access(const char* path, int mode) {
  if (path_call(kStat, AT_FDCWD, path)) return -1;
  static auto fn = real<decltype(&access)>("access");
  return fn(path, mode);
}

ssize_t readlink(const char* path, char* buf, size_t n) {
  if (path_call(kReadlink, AT_FDCWD, path)) return -1;
  static auto fn = real<decltype(&readlink)>("readlink");
  return fn(path, buf, n);
}

ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t n) {
  if (path_call(kReadlink, dirfd, path)) return -1;
  static auto fn = real<decltype(&readlinkat)>("readlinkat");
  return fn(dirfd, path, buf, n);
}

// pidfd_open is reached through syscall(2); every other number passes
// through untouched.
long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& x : a) x = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_pidfd_open && ready() && (g_cfg.families & kPidfd)) {
    char what[32];
    snprintf(what, sizeof what, "pid%ld", a[0]);
    if (hit(kPidfd, what)) return -1;
  }
  static auto fn = real<long (*)(long, ...)>("syscall");
  return fn(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int link(const char* from, const char* to) {
  if (path_call(kLink, AT_FDCWD, to)) return -1;
  static auto fn = real<decltype(&link)>("link");
  return fn(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  if (path_call(kLink, tofd, to)) return -1;
  static auto fn = real<decltype(&linkat)>("linkat");
  return fn(fromfd, from, tofd, to, flags);
}

// utimensat with no path changes the descriptor's file.
int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  // The headers call the path never null; the kernel takes null (read
  // through a volatile, so that the test is not taken away).
  const char* volatile given = path;
  const bool has_path = given != nullptr;
  if (has_path ? path_call(kUtimes, dirfd, path) : fd_call(kUtimes, dirfd)) return -1;
  static auto fn = real<decltype(&utimensat)>("utimensat");
  return fn(dirfd, path, times, flags);
}

int futimens(int fd, const struct timespec times[2]) {
  if (fd_call(kUtimes, fd)) return -1;
  static auto fn = real<decltype(&futimens)>("futimens");
  return fn(fd, times);
}

int utimes(const char* path, const struct timeval times[2]) {
  if (path_call(kUtimes, AT_FDCWD, path)) return -1;
  static auto fn = real<decltype(&utimes)>("utimes");
  return fn(path, times);
}

int utime(const char* path, const struct utimbuf* times) {
  if (path_call(kUtimes, AT_FDCWD, path)) return -1;
  static auto fn = real<decltype(&utime)>("utime");
  return fn(path, times);
}

int chmod(const char* path, mode_t mode) {
  if (path_call(kChmod, AT_FDCWD, path)) return -1;
  static auto fn = real<decltype(&chmod)>("chmod");
  return fn(path, mode);
}

int fchmod(int fd, mode_t mode) {
  if (fd_call(kChmod, fd)) return -1;
  static auto fn = real<decltype(&fchmod)>("fchmod");
  return fn(fd, mode);
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  if (path_call(kChmod, dirfd, path)) return -1;
  static auto fn = real<decltype(&fchmodat)>("fchmodat");
  return fn(dirfd, path, mode, flags);
}

// A shared-memory object: its name is matched against the path prefix as
// given ("/name"); its descriptor is followed as one of the shm family.
int shm_open(const char* name, int flags, mode_t mode) {
  const bool chosen = ready() && (g_cfg.families & kShm) &&
                      (!g_cfg.path_len || (name && strncmp(name, g_cfg.path, g_cfg.path_len) == 0));
  if (chosen && hit(kShm, name)) return -1;
  static auto fn = real<decltype(&shm_open)>("shm_open");
  const int fd = fn(name, flags, mode);
  if (fd >= 0 && fd < kMaxFd && ready())
    g_cfg.tracked[fd].store(chosen ? kTrackedShm : 0, std::memory_order_relaxed);
  return fd;
}

// posix_fallocate answers with the error rather than through errno.
int posix_fallocate(int fd, off_t at, off_t len) {
  if (shm_call(fd)) return errno;
  static auto fn = real<decltype(&posix_fallocate)>("posix_fallocate");
  return fn(fd, at, len);
}

int posix_fallocate64(int fd, off64_t at, off64_t len) {
  if (shm_call(fd)) return errno;
  static auto fn = real<decltype(&posix_fallocate64)>("posix_fallocate64");
  return fn(fd, at, len);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  if (!(flags & MAP_ANONYMOUS) && shm_call(fd)) return MAP_FAILED;
  static auto fn = real<decltype(&mmap)>("mmap");
  return fn(addr, len, prot, flags, fd, off);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t off) {
  if (!(flags & MAP_ANONYMOUS) && shm_call(fd)) return MAP_FAILED;
  static auto fn = real<decltype(&mmap64)>("mmap64");
  return fn(addr, len, prot, flags, fd, off);
}

// Allocation: the C library's own entry points do the work, so that no
// lookup (which may allocate) stands in the way.
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);

void* malloc(size_t n) {
  if (alloc_fails(n)) return nullptr;
  return __libc_malloc(n);
}

void* calloc(size_t n, size_t size) {
  if (size && n <= static_cast<size_t>(-1) / size && alloc_fails(n * size)) return nullptr;
  return __libc_calloc(n, size);
}

void* realloc(void* p, size_t n) {
  if (n && alloc_fails(n)) return nullptr;
  return __libc_realloc(p, n);
}

}  // extern "C"
