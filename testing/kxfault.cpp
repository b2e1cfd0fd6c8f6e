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
//                   fchmod, fchmodat), readdir (the first readdir of a
//                   folder opened from a selected path), stdio (fwrite, fputs, fflush,
//                   fclose on a stream opened from a selected path), sread
//                   (fread, fgets, fgetc, getc, getline, getdelim on such a
//                   stream: a failed one reads nothing, sets the stream's
//                   error indicator as a failed read does, and returns
//                   the call's failure: 0, null, EOF or -1), alloc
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
//   KXFAULT_ACTION  fail (default), kill (SIGKILL), stop (SIGSTOP) or cut
//                   (a power cut: SIGKILL, after which the test brings the
//                   files to what a disk may hold, see below)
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
//   KXFAULT_CUT_DIR the power-cut journal's folder (with action cut; on the
//                   same file system as KXFAULT_PATH, outside it)
//   KXFAULT_SITES   1: each log line ends with the call's site, the place
//                   in the program's own code that made it, as
//                   "@<module>+<offset>" (the first return address on the
//                   stack outside this library, the C and C++ run-time
//                   libraries and a sanitizer's interceptors), so that a
//                   loop can take one N for each place (kxt::loop_points)
//
// The power cut. With KXFAULT_CUT_DIR set, every process keeps a journal
// there of what it changes under KXFAULT_PATH, whatever families count:
// the content a file had before its first change since its last sync (an
// image), every name it creates, renames, links or removes (a removed or
// replaced file is kept there by a hard link), and every fsync or
// fdatasync of a file or a folder. At the Nth counted call the program is
// killed; the test then ends the run's other processes and calls
// kxt::power_cut, which undoes, newest first, every change a disk may lose:
// each name change not followed by a sync of its folder (both folders for
// a rename), and each file's content not followed by a sync of the file.
// A sync by one process is seen by another only for what that one wrote
// before it; writes through a shared mapping are not seen.
//
// Descriptor calls (read, write, fsync, locks, ftruncate, fstat) count only
// on descriptors that an open-family call opened from a selected path, so
// pipes, sockets and standard output never count. The reads that stdio
// makes happen inside the C library and are not seen as reads; its read
// calls (fread, fgets, ...) count in the sread family, its fopen as an
// open, and stdio writes count in the stdio family: a failed fwrite or fputs
// writes nothing, a failed fflush flushes nothing, a failed fclose closes
// the stream without flushing it. A failed allocation returns null (operator
// new throws std::bad_alloc); in a sanitizer build the sanitizer's
// allocator is the program's own and allocations are not seen. The alloc
// wrappers call the C library's own entry points (__libc_malloc ...), so
// that no lookup stands in their way. Nothing here is built into the
// installation.
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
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
  kSread = 1u << 20,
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
    {kSread, "sread"},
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

enum class Action { kFail, kKill, kStop, kCut };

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
  char cutdir[4096] = "";  // the power-cut journal's folder; empty: none
  bool sites = false;      // each log line names the call's site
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
    if (strcmp(p, "cut") == 0) c.action = Action::kCut;
  }
  if (const char* p = getenv("KXFAULT_CUT_DIR")) snprintf(c.cutdir, sizeof c.cutdir, "%s", p);
  c.err = parse_errno(getenv("KXFAULT_ERRNO"));
  if (const char* p = getenv("KXFAULT_ALLOC_MIN"); p && *p) c.alloc_min = static_cast<size_t>(atol(p));
  if (const char* p = getenv("KXFAULT_LOG")) snprintf(c.log, sizeof c.log, "%s", p);
  if (const char* p = getenv("KXFAULT_SITES")) c.sites = strcmp(p, "1") == 0 && c.log[0];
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

// Whether a frame's module is the C or C++ run-time (whose stdio and
// stream code stands between a program and its reads and writes) or the
// loader.
bool runtime_module(const char* file) {
  const char* base = strrchr(file, '/');
  base = base ? base + 1 : file;
  static const char* const kRuntime[] = {"libc.so", "libc-", "ld-linux", "libstdc++", "libgcc_s", "libm.so",
                                         "libpthread", "libasan", "libubsan"};
  for (const char* r : kRuntime)
    if (strncmp(base, r, strlen(r)) == 0) return true;
  return false;
}

// Whether a named frame is a sanitizer's interceptor or run-time: linked
// into the program, it carries the C library's names (read, fgets, ...).
bool interceptor_frame(const char* name) {
  if (!name) return false;
  if (strncmp(name, "__interceptor_", 14) == 0 || strncmp(name, "___interceptor_", 15) == 0 ||
      strncmp(name, "__asan", 6) == 0 || strncmp(name, "__ubsan", 7) == 0 || strncmp(name, "__sanitizer", 11) == 0 ||
      strncmp(name, "__interception", 14) == 0)
    return true;
  static void* libc = dlopen("libc.so.6", RTLD_NOLOAD | RTLD_LAZY);
  return libc && dlsym(libc, name) != nullptr;
}

// A sanitizer linked into the program (as the sanitizer tree links it)
// has its interceptors in the program's own text, some of them in parts
// that carry no exported name: the span of the exported interceptors of
// the C library's calls, found once, tells them from the program's code.
struct Span {
  uintptr_t lo = 0, hi = 0;
};
Span g_interceptors;

int main_program_base(struct dl_phdr_info* info, size_t, void* out) {
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_offset == 0) {
      *static_cast<uintptr_t*>(out) = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
      break;
    }
  return 1;  // the first module is the program
}

void find_interceptors() {
  uintptr_t program = 0;
  dl_iterate_phdr(main_program_base, &program);
  static const char* const kNames[] = {
      "open",    "open64", "openat", "read",    "pread",   "pread64", "readv",    "write",    "pwrite",   "writev",
      "fopen",   "fdopen", "fclose", "fread",   "fwrite",  "fgets",   "fputs",    "fflush",   "fgetc",    "getc",
      "getline", "getdelim", "opendir", "readdir", "readdir64", "closedir", "stat", "lstat",  "fstat",    "rename",
      "unlink",  "mkdir",  "rmdir",  "fsync",   "fdatasync", "ftruncate", "flock", "fcntl", "lockf",    "readlink",
      "malloc",  "free",   "calloc", "realloc", "memcpy",  "memset",  "strlen",   "printf",   "fprintf",  "vsnprintf"};
  Span span;
  for (const char* name : kNames) {
    void* p = dlsym(RTLD_DEFAULT, name);
    Dl_info info{};
    void* entry = nullptr;
    if (!p || !dladdr1(p, &info, &entry, RTLD_DL_SYMENT)) continue;
    const auto* sym = static_cast<const ElfW(Sym)*>(entry);
    if (reinterpret_cast<uintptr_t>(info.dli_fbase) != program) continue;
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t end = at + (sym ? sym->st_size : 0) + 4096;
    if (!span.lo || at < span.lo) span.lo = at;
    if (end > span.hi) span.hi = end;
  }
  g_interceptors = span;
}

bool in_interceptors(void* addr) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  return g_interceptors.lo && a >= g_interceptors.lo && a < g_interceptors.hi;
}

// The site of the call being counted: "@<module>+<offset>" of the first
// return address in the program's own code, or "@?" when none is found.
// A guard keeps the unwinder's own first look-ups (it may open files)
// from counting.
__attribute__((tls_model("initial-exec"))) thread_local bool t_in_site = false;

void call_site(char* out, size_t n) {
  snprintf(out, n, "@?");
  if (t_in_site) return;
  t_in_site = true;
  void* frames[48];
  const int depth = backtrace(frames, 48);
  Dl_info self{};
  dladdr(reinterpret_cast<void*>(&call_site), &self);
  for (int i = 1; i < depth; ++i) {
    Dl_info info{};
    if (!dladdr(frames[i], &info) || !info.dli_fname) continue;
    if (self.dli_fbase && info.dli_fbase == self.dli_fbase) continue;
    if (runtime_module(info.dli_fname) || interceptor_frame(info.dli_sname) || in_interceptors(frames[i])) continue;
    const char* base = strrchr(info.dli_fname, '/');
    base = base ? base + 1 : info.dli_fname;
    if (!*base) base = program_invocation_short_name;  // the program itself
    // The return address less one: the call instruction itself.
    const unsigned long off = reinterpret_cast<unsigned long>(frames[i]) - 1 -
                              reinterpret_cast<unsigned long>(info.dli_fbase);
    snprintf(out, n, "@%s+%lx", base, off);
    break;
  }
  t_in_site = false;
}

__attribute__((constructor)) void kxfault_init() {
  ready();
  // The unwinder loads its library at its first use: done here, before
  // any counted call, so that it never runs inside one.
  if (g_cfg.sites) {
    void* frames[2];
    t_in_site = true;
    backtrace(frames, 2);
    find_interceptors();
    t_in_site = false;
  }
}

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
  char site[300] = "";
  if (g_cfg.sites) {
    site[0] = ' ';
    call_site(site + 1, sizeof site - 1);
  }
  char line[4600];
  int len = snprintf(line, sizeof line, "%s%d %s %ld %s %s%s\n", tag, static_cast<int>(getpid()), prog, n,
                     family, what ? what : "-", site);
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

// A followed descriptor is 1, one of a shared-memory object 2; a folder
// whose first entry was read has kReadSeen too.
constexpr unsigned char kTrackedShm = 2;
constexpr unsigned char kReadSeen = 4;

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
    case Action::kCut:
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

// A stdio read on a stream opened from a selected path: true when it is to
// fail, the stream's error indicator then set (errno is set by hit).
bool stdio_read_call(FILE* f) {
  if (!f || !ready() || !(g_cfg.families & kSread)) return false;
  const int fd = fileno(f);
  if (!fd_selected(fd)) return false;
  char what[32];
  snprintf(what, sizeof what, "fd%d", fd);
  if (!hit(kSread, what)) return false;
#ifdef _IO_ERR_SEEN
  f->_flags |= _IO_ERR_SEEN;
#else
  f->_flags |= 0x20;
#endif
  return true;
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

// ---- The power-cut journal (KXFAULT_CUT_DIR) ----
//
// One line a change, appended with one write:
//   D <id> <path> <image>   the file's content before its first change
//                           since its last sync ("-": it was empty)
//   S <id>                  a file or folder synced
//   A                       everything synced (sync, syncfs)
//   N <dir> <path>          a name made (open with O_CREAT, mkdir, link)
//   U <dir> <path> <kept>   a name removed ("-": a folder)
//   R <dir> <dir> <from> <to> <kept>  a rename ("-": no file was replaced)
// An id is "<dev>:<ino>"; a <dir> is the id of the folder that holds the
// name. Fields are separated by tabs.

bool journaling() { return ready() && g_cfg.cutdir[0] != 0; }

struct FileId {
  dev_t dev;
  ino_t ino;
};

// The files this process has an image of since its own last sync of them.
constexpr int kMaxCaptured = 4096;
FileId g_captured[kMaxCaptured];
int g_ncaptured = 0;
std::atomic_flag g_jlock = ATOMIC_FLAG_INIT;
std::atomic<long> g_jseq{0};

struct JournalLock {
  JournalLock() {
    while (g_jlock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~JournalLock() { g_jlock.clear(std::memory_order_release); }
};

using stat_fn = int (*)(const char*, struct stat*);

int real_lstat(const char* path, struct stat* st) {
  static auto fn = real<stat_fn>("lstat");
  return fn(path, st);
}
int real_stat(const char* path, struct stat* st) {
  static auto fn = real<stat_fn>("stat");
  return fn(path, st);
}
int real_fstat(int fd, struct stat* st) {
  static auto fn = real<fstat_fn>("fstat");
  return fn(fd, st);
}
int real_close(int fd) {
  static auto fn = real<close_fn>("close");
  return fn(fd);
}

void jr_append(const char* line, size_t len) {
  char name[4200];
  snprintf(name, sizeof name, "%s/journal", g_cfg.cutdir);
  const int fd = real_open()(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!real_write()(fd, line, len);
  real_close(fd);
}

void jr_line(const char* fmt, ...) {
  char line[16384];
  va_list ap;
  va_start(ap, fmt);
  int len = vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (len < 0) return;
  if (len >= static_cast<int>(sizeof line - 1)) len = sizeof line - 2;
  line[len++] = '\n';
  jr_append(line, static_cast<size_t>(len));
}

// The absolute form of a path given relative to a descriptor or to the
// working folder (links are not followed: the name is what changes).
bool abs_path(int dirfd, const char* path, char* out, size_t n) {
  if (!path) return false;
  if (path[0] == '/') {
    snprintf(out, n, "%s", path);
    return true;
  }
  char base[2048];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return false;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    static auto rl = real<ssize_t (*)(const char*, char*, size_t)>("readlink");
    const ssize_t k = rl(link, base, sizeof base - 1);
    if (k <= 0) return false;
    base[k] = 0;
  }
  snprintf(out, n, "%s/%s", base, path);
  return true;
}

// "<dev>:<ino>" of the folder that holds `path`; "?" when it cannot be had.
void dir_id(const char* path, char* out, size_t n) {
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", path);
  char* slash = strrchr(dir, '/');
  if (slash == dir) slash[1] = 0;
  else if (slash) *slash = 0;
  struct stat st;
  if (real_stat(dir, &st) == 0) snprintf(out, n, "%lu:%lu", (unsigned long)st.st_dev, (unsigned long)st.st_ino);
  else snprintf(out, n, "?");
}

bool captured(const struct stat& st) {
  for (int i = 0; i < g_ncaptured; ++i)
    if (g_captured[i].dev == st.st_dev && g_captured[i].ino == st.st_ino) return true;
  return false;
}

void set_captured(const struct stat& st, bool on) {
  for (int i = 0; i < g_ncaptured; ++i)
    if (g_captured[i].dev == st.st_dev && g_captured[i].ino == st.st_ino) {
      if (!on) g_captured[i] = g_captured[--g_ncaptured];
      return;
    }
  if (on && g_ncaptured < kMaxCaptured) g_captured[g_ncaptured++] = {st.st_dev, st.st_ino};
}

// Copies what `src` (a descriptor open for reading) holds into a new image
// file of the journal; its name, or "" when it could not be kept. The
// image carries the file's access and modification times as they stood,
// which the power cut gives the file back with its content.
void copy_image(int src, const struct stat& st, char* name, size_t n) {
  snprintf(name, n, "%s/img.%d.%ld", g_cfg.cutdir, static_cast<int>(getpid()), g_jseq.fetch_add(1));
  const int out = real_open()(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    name[0] = 0;
    return;
  }
  static auto rd = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  char buf[65536];
  off_t off = 0;
  for (;;) {
    const ssize_t k = rd(src, buf, sizeof buf, off);
    if (k <= 0) break;
    (void)!real_write()(out, buf, static_cast<size_t>(k));
    off += k;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  static auto set_times = real<int (*)(int, const struct timespec*)>("futimens");
  set_times(out, times);
  real_close(out);
}

// Keeps the file's content before its first change since this process's
// last sync of it: `fd` is a descriptor of it (any access mode) or -1,
// `path` its name or null.
void jr_capture(int fd, const char* path) {
  struct stat st;
  if (fd >= 0 ? real_fstat(fd, &st) != 0 : real_stat(path, &st) != 0) return;
  if (!S_ISREG(st.st_mode)) return;
  JournalLock lock;
  if (captured(st)) return;
  char src[64];
  if (fd >= 0) snprintf(src, sizeof src, "/proc/self/fd/%d", fd);
  const int in = real_open()(fd >= 0 ? src : path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char image[4200];
  copy_image(in, st, image, sizeof image);
  real_close(in);
  char where[4096] = "-";
  if (path) snprintf(where, sizeof where, "%s", path);
  if (image[0]) {
    jr_line("D\t%lu:%lu\t%s\t%s", (unsigned long)st.st_dev, (unsigned long)st.st_ino, where, image);
    set_captured(st, true);
  }
}

// A new file's content is nothing until it is synced.
void jr_new_file(int fd, const char* path) {
  struct stat st;
  if (real_fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  JournalLock lock;
  jr_line("D\t%lu:%lu\t%s\t-", (unsigned long)st.st_dev, (unsigned long)st.st_ino, path ? path : "-");
  set_captured(st, true);
}

void jr_synced(int fd) {
  struct stat st;
  if (real_fstat(fd, &st) != 0) return;
  JournalLock lock;
  jr_line("S\t%lu:%lu", (unsigned long)st.st_dev, (unsigned long)st.st_ino);
  set_captured(st, false);
}

void jr_synced_all() {
  JournalLock lock;
  jr_line("A");
  g_ncaptured = 0;
}

// A name made: recorded with the folder that holds it.
void jr_named(const char* abs) {
  char dir[64];
  dir_id(abs, dir, sizeof dir);
  jr_line("N\t%s\t%s", dir, abs);
}

// Keeps a file that a removal or a rename is about to take away, by a hard
// link in the journal; "-" when there is no such file (or it is a folder).
void keep_file(const char* abs, char* kept, size_t n) {
  struct stat st;
  snprintf(kept, n, "-");
  if (real_lstat(abs, &st) != 0 || S_ISDIR(st.st_mode)) return;
  char name[4200];
  snprintf(name, sizeof name, "%s/kept.%d.%ld", g_cfg.cutdir, static_cast<int>(getpid()), g_jseq.fetch_add(1));
  static auto ln = real<int (*)(const char*, const char*)>("link");
  if (ln(abs, name) == 0) snprintf(kept, n, "%s", name);
}

// An open that may make a name or change a file: what it needs before the
// call (`existed`), and the journal lines after it.
struct OpenNote {
  bool on = false;
  bool existed = false;
  char abs[4096];
};

bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC); }

void before_open(OpenNote& note, int dirfd, const char* path, int flags) {
  if (!journaling() || !path_selected(dirfd, path) || !abs_path(dirfd, path, note.abs, sizeof note.abs)) return;
  note.on = true;
  struct stat st;
  note.existed = real_lstat(note.abs, &st) == 0;
  if (note.existed && S_ISREG(st.st_mode) && writes(flags)) jr_capture(-1, note.abs);
}

void after_open(const OpenNote& note, int flags, int fd) {
  if (!note.on || fd < 0) return;
  if ((flags & __O_TMPFILE) == __O_TMPFILE) {
    jr_new_file(fd, nullptr);
  } else if (!note.existed && (flags & O_CREAT)) {
    jr_named(note.abs);
    jr_new_file(fd, note.abs);
  }
}

int fopen_flags(const char* mode) {
  if (!mode) return O_RDONLY;
  const bool plus = strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'w': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default: return plus ? O_RDWR : O_RDONLY;
  }
}

// Before a change through a descriptor of a selected file.
void before_change(int fd) {
  if (journaling() && fd_selected(fd)) jr_capture(fd, nullptr);
}

// Whether `fd` is the folder that KXFAULT_PATH names ("dir/" or "dir"):
// syncing it makes the names made in it durable, though it is no path
// below the prefix itself.
bool is_root(int fd) {
  char link[64], where[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  static auto rl = real<ssize_t (*)(const char*, char*, size_t)>("readlink");
  const ssize_t k = rl(link, where, sizeof where - 1);
  if (k <= 0) return false;
  size_t n = g_cfg.path_len;
  while (n > 1 && g_cfg.path[n - 1] == '/') --n;
  return static_cast<size_t>(k) == n && strncmp(where, g_cfg.path, n) == 0;
}

void after_sync(int fd, int rc) {
  if (rc == 0 && journaling() && (fd_selected(fd) || is_root(fd))) jr_synced(fd);
}

// A call that failed changed nothing: the file kept for it is not needed.
void drop_kept(const char* kept) {
  if (strcmp(kept, "-") == 0) return;
  static auto ul = real<int (*)(const char*)>("unlink");
  ul(kept);
}

// A removal: the file is kept by a link first; the line follows success.
struct RemoveNote {
  bool on = false;
  char abs[4096];
  char kept[4200];
};

void before_remove(RemoveNote& note, int dirfd, const char* path) {
  if (!journaling() || !path_selected(dirfd, path) || !abs_path(dirfd, path, note.abs, sizeof note.abs)) return;
  note.on = true;
  keep_file(note.abs, note.kept, sizeof note.kept);
}

void after_remove(const RemoveNote& note, int rc) {
  if (!note.on) return;
  if (rc != 0) {
    drop_kept(note.kept);
    return;
  }
  char dir[64];
  dir_id(note.abs, dir, sizeof dir);
  jr_line("U\t%s\t%s\t%s", dir, note.abs, note.kept);
}

struct RenameNote {
  bool on = false;
  char from[4096];
  char to[4096];
  char kept[4200];
};

void before_rename(RenameNote& note, int fromfd, const char* from, int tofd, const char* to) {
  if (!journaling() || !(path_selected(tofd, to) || path_selected(fromfd, from))) return;
  if (!abs_path(fromfd, from, note.from, sizeof note.from) || !abs_path(tofd, to, note.to, sizeof note.to)) return;
  note.on = true;
  keep_file(note.to, note.kept, sizeof note.kept);
}

void after_rename(const RenameNote& note, int rc) {
  if (!note.on) return;
  if (rc != 0) {
    drop_kept(note.kept);
    return;
  }
  char fdir[64], tdir[64];
  dir_id(note.from, fdir, sizeof fdir);
  dir_id(note.to, tdir, sizeof tdir);
  jr_line("R\t%s\t%s\t%s\t%s\t%s", fdir, tdir, note.from, note.to, note.kept);
}

// After a call that made a name (mkdir, link): its line.
void after_name(int dirfd, const char* path, int rc) {
  char abs[4096];
  if (rc == 0 && journaling() && path_selected(dirfd, path) && abs_path(dirfd, path, abs, sizeof abs)) jr_named(abs);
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

#define KXF_OPEN_BODY(sym, dirfd_expr, flags_expr, call) \
  if (path_call(kOpen, dirfd_expr, path)) return -1;     \
  static auto fn = real<decltype(&sym)>(#sym);           \
  OpenNote note;                                         \
  before_open(note, dirfd_expr, path, flags_expr);       \
  const int fd = call;                                   \
  opened(dirfd_expr, path, fd);                          \
  after_open(note, flags_expr, fd);                      \
  return fd;

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  KXF_OPEN_BODY(open, AT_FDCWD, flags, fn(path, flags, mode))
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  KXF_OPEN_BODY(open64, AT_FDCWD, flags, fn(path, flags, mode))
}

int __open_2(const char* path, int flags) {
  KXF_OPEN_BODY(__open_2, AT_FDCWD, flags, fn(path, flags))
}

int __open64_2(const char* path, int flags) {
  KXF_OPEN_BODY(__open64_2, AT_FDCWD, flags, fn(path, flags))
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  KXF_OPEN_BODY(openat, dirfd, flags, fn(dirfd, path, flags, mode))
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  KXF_OPEN_BODY(openat64, dirfd, flags, fn(dirfd, path, flags, mode))
}

int __openat_2(int dirfd, const char* path, int flags) {
  KXF_OPEN_BODY(__openat_2, dirfd, flags, fn(dirfd, path, flags))
}

int creat(const char* path, mode_t mode) {
  KXF_OPEN_BODY(creat, AT_FDCWD, O_CREAT | O_WRONLY | O_TRUNC, fn(path, mode))
}

FILE* fopen(const char* path, const char* mode) {
  if (path_call(kOpen, AT_FDCWD, path)) return nullptr;
  static auto fn = real<decltype(&fopen)>("fopen");
  OpenNote note;
  before_open(note, AT_FDCWD, path, fopen_flags(mode));
  FILE* f = fn(path, mode);
  if (f) opened(AT_FDCWD, path, fileno(f));
  after_open(note, fopen_flags(mode), f ? fileno(f) : -1);
  return f;
}

FILE* fopen64(const char* path, const char* mode) {
  if (path_call(kOpen, AT_FDCWD, path)) return nullptr;
  static auto fn = real<decltype(&fopen64)>("fopen64");
  OpenNote note;
  before_open(note, AT_FDCWD, path, fopen_flags(mode));
  FILE* f = fn(path, mode);
  if (f) opened(AT_FDCWD, path, fileno(f));
  after_open(note, fopen_flags(mode), f ? fileno(f) : -1);
  return f;
}

// A failed fclose drops what the stream holds and closes it: the data
// never reaches the file.
int fclose(FILE* f) {
  static auto fn = real<decltype(&fclose)>("fclose");
  const bool fail = stdio_call(f);
  const int err = errno;
  if (!fail) before_change(fileno(f));
  track(fileno(f), false);
  if (!fail) return fn(f);
  __fpurge(f);
  fn(f);
  errno = err;
  return EOF;
}

size_t fwrite(const void* data, size_t size, size_t n, FILE* f) {
  if (size && n && stdio_call(f)) return 0;
  before_change(fileno(f));
  static auto fn = real<decltype(&fwrite)>("fwrite");
  return fn(data, size, n, f);
}

int fputs(const char* text, FILE* f) {
  if (stdio_call(f)) return EOF;
  before_change(fileno(f));
  static auto fn = real<decltype(&fputs)>("fputs");
  return fn(text, f);
}

int fflush(FILE* f) {
  if (stdio_call(f)) return EOF;
  if (f) before_change(fileno(f));
  static auto fn = real<decltype(&fflush)>("fflush");
  return fn(f);
}

size_t fread(void* data, size_t size, size_t n, FILE* f) {
  if (size && n && stdio_read_call(f)) return 0;
  static auto fn = real<decltype(&fread)>("fread");
  return fn(data, size, n, f);
}

char* fgets(char* text, int n, FILE* f) {
  if (stdio_read_call(f)) return nullptr;
  static auto fn = real<decltype(&fgets)>("fgets");
  return fn(text, n, f);
}

int fgetc(FILE* f) {
  if (stdio_read_call(f)) return EOF;
  static auto fn = real<decltype(&fgetc)>("fgetc");
  return fn(f);
}

int getc(FILE* f) {
  if (stdio_read_call(f)) return EOF;
  static auto fn = real<decltype(&getc)>("getc");
  return fn(f);
}

ssize_t getdelim(char** line, size_t* n, int delim, FILE* f) {
  if (stdio_read_call(f)) return -1;
  static auto fn = real<decltype(&getdelim)>("getdelim");
  return fn(line, n, delim, f);
}

ssize_t getline(char** line, size_t* n, FILE* f) {
  if (stdio_read_call(f)) return -1;
  static auto fn = real<decltype(&getline)>("getline");
  return fn(line, n, f);
}

DIR* opendir(const char* path) {
  if (path_call(kOpen, AT_FDCWD, path)) return nullptr;
  static auto fn = real<decltype(&opendir)>("opendir");
  DIR* d = fn(path);
  if (d) opened(AT_FDCWD, path, dirfd(d));
  return d;
}

// The first readdir of each folder counts: a folder read that fails takes
// the path a failure at any later entry takes, and a loop over every N
// stays short in folders of many entries.
bool first_readdir(DIR* d) {
  const int fd = dirfd(d);
  if (!fd_selected(fd) || (g_cfg.tracked[fd].load(std::memory_order_relaxed) & kReadSeen)) return false;
  g_cfg.tracked[fd].fetch_or(kReadSeen, std::memory_order_relaxed);
  return fd_call(kReaddir, fd);
}

struct dirent* readdir(DIR* d) {
  if (first_readdir(d)) return nullptr;
  static auto fn = real<decltype(&readdir)>("readdir");
  return fn(d);
}

struct dirent64* readdir64(DIR* d) {
  if (first_readdir(d)) return nullptr;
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
  before_change(fd);
  static auto fn = real_write();
  return fn(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  if (fd_call(kWrite, fd)) return -1;
  before_change(fd);
  static auto fn = real<decltype(&pwrite)>("pwrite");
  return fn(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  if (fd_call(kWrite, fd)) return -1;
  before_change(fd);
  static auto fn = real<decltype(&pwrite64)>("pwrite64");
  return fn(fd, buf, n, off);
}

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
  if (fd_call(kWrite, fd)) return -1;
  before_change(fd);
  static auto fn = real<decltype(&writev)>("writev");
  return fn(fd, iov, cnt);
}

int fsync(int fd) {
  if (fd_call(kFsync, fd)) return -1;
  static auto fn = real<decltype(&fsync)>("fsync");
  const int rc = fn(fd);
  after_sync(fd, rc);
  return rc;
}

int fdatasync(int fd) {
  if (fd_call(kFsync, fd)) return -1;
  static auto fn = real<decltype(&fdatasync)>("fdatasync");
  const int rc = fn(fd);
  after_sync(fd, rc);
  return rc;
}

int rename(const char* from, const char* to) {
  if (path_call(kRename, AT_FDCWD, to)) return -1;
  static auto fn = real<decltype(&rename)>("rename");
  RenameNote note;
  before_rename(note, AT_FDCWD, from, AT_FDCWD, to);
  const int rc = fn(from, to);
  after_rename(note, rc);
  return rc;
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  if (path_call(kRename, tofd, to)) return -1;
  static auto fn = real<decltype(&renameat)>("renameat");
  RenameNote note;
  before_rename(note, fromfd, from, tofd, to);
  const int rc = fn(fromfd, from, tofd, to);
  after_rename(note, rc);
  return rc;
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  if (path_call(kRename, tofd, to)) return -1;
  static auto fn = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  RenameNote note;
  before_rename(note, fromfd, from, tofd, to);
  const int rc = fn(fromfd, from, tofd, to, flags);
  after_rename(note, rc);
  return rc;
}

int mkdir(const char* path, mode_t mode) {
  if (path_call(kMkdir, AT_FDCWD, path)) return -1;
  static auto fn = real<decltype(&mkdir)>("mkdir");
  const int rc = fn(path, mode);
  after_name(AT_FDCWD, path, rc);
  return rc;
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  if (path_call(kMkdir, dirfd, path)) return -1;
  static auto fn = real<decltype(&mkdirat)>("mkdirat");
  const int rc = fn(dirfd, path, mode);
  after_name(dirfd, path, rc);
  return rc;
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
  RemoveNote note;
  before_remove(note, AT_FDCWD, path);
  const int rc = fn(path);
  after_remove(note, rc);
  return rc;
}

int unlinkat(int dirfd, const char* path, int flags) {
  if (path_call(kUnlink, dirfd, path)) return -1;
  static auto fn = real<decltype(&unlinkat)>("unlinkat");
  RemoveNote note;
  before_remove(note, dirfd, path);
  const int rc = fn(dirfd, path, flags);
  after_remove(note, rc);
  return rc;
}

int rmdir(const char* path) {
  if (path_call(kUnlink, AT_FDCWD, path)) return -1;
  static auto fn = real<decltype(&rmdir)>("rmdir");
  RemoveNote note;
  before_remove(note, AT_FDCWD, path);
  const int rc = fn(path);
  after_remove(note, rc);
  return rc;
}

int ftruncate(int fd, off_t len) {
  if (shm_selected(fd) ? shm_call(fd) : fd_call(kTruncate, fd)) return -1;
  before_change(fd);
  static auto fn = real<decltype(&ftruncate)>("ftruncate");
  return fn(fd, len);
}

int ftruncate64(int fd, off64_t len) {
  if (shm_selected(fd) ? shm_call(fd) : fd_call(kTruncate, fd)) return -1;
  before_change(fd);
  static auto fn = real<decltype(&ftruncate64)>("ftruncate64");
  return fn(fd, len);
}

int truncate(const char* path, off_t len) {
  if (path_call(kTruncate, AT_FDCWD, path)) return -1;
  static auto fn = real<decltype(&truncate)>("truncate");
  char abs[4096];
  if (journaling() && path_selected(AT_FDCWD, path) && abs_path(AT_FDCWD, path, abs, sizeof abs))
    jr_capture(-1, abs);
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

// Links count in the link family; they and syncs of the whole system are
// journaled for the power cut (the syncs are not counted).
int link(const char* from, const char* to) {
  if (path_call(kLink, AT_FDCWD, to)) return -1;
  static auto fn = real<decltype(&link)>("link");
  const int rc = fn(from, to);
  after_name(AT_FDCWD, to, rc);
  return rc;
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  if (path_call(kLink, tofd, to)) return -1;
  static auto fn = real<decltype(&linkat)>("linkat");
  const int rc = fn(fromfd, from, tofd, to, flags);
  after_name(tofd, to, rc);
  return rc;
}

void sync(void) {
  static auto fn = real<decltype(&sync)>("sync");
  fn();
  if (journaling()) jr_synced_all();
}

int syncfs(int fd) {
  static auto fn = real<decltype(&syncfs)>("syncfs");
  const int rc = fn(fd);
  if (rc == 0 && journaling()) jr_synced_all();
  return rc;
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
