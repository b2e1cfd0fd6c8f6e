// The fault injector's probe: makes one call of each family the injector
// counts, in a fixed order, in the folder given, and names the first call
// that failed ("failed: <call> <errno name>", exit 1). Exit 0 when all
// went through.
//
//   kxfault_probe DIR
//   kxfault_probe DIR more   the later families instead: link, times,
//                            modes, a folder read, stdio writes, a large
//                            allocation and a shared-memory object (each
//                            failure named by its family)
//   kxfault_probe DIR cut   the power cut's steps (cut_steps below)
#include "platform/os/kxfault_point.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

int fail(const char* call) {
  printf("failed: %s %s\n", call, strerrorname_np(errno));
  fflush(stdout);
  return 1;
}

// One call of each later family, in the order the test expects.
int more(const std::string& dir) {
  const std::string a = dir + "/a", l = dir + "/l", s = dir + "/s";
  if (mkdir(dir.c_str(), 0755) != 0) return 2;
  int fd = open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 2;
  if (link(a.c_str(), l.c_str()) != 0) return fail("link");
  const struct timespec times[2] = {{1, 0}, {2, 0}};
  if (utimensat(AT_FDCWD, l.c_str(), times, 0) != 0) return fail("utimes");
  if (futimens(fd, times) != 0) return fail("utimes");
  if (fchmod(fd, 0600) != 0) return fail("chmod");
  if (chmod(a.c_str(), 0644) != 0) return fail("chmod");
  close(fd);
  DIR* d = opendir(dir.c_str());
  if (!d) return 2;
  errno = 0;
  const bool read = readdir(d) != nullptr || errno == 0;
  const int err = errno;
  closedir(d);
  errno = err;
  if (!read) return fail("readdir");
  FILE* f = fopen(s.c_str(), "w");
  if (!f) return 2;
  // A failed write or flush still closes the stream.
  if (fwrite("value\n", 1, 6, f) != 6 || fflush(f) != 0) {
    const int write_err = errno;
    fclose(f);
    errno = write_err;
    return fail("stdio");
  }
  if (fclose(f) != 0) return fail("stdio");
  void* big = malloc(2 << 20);
  if (!big) return fail("alloc");
  free(big);
  const std::string name = "/kxfault-probe-" + std::to_string(getpid());
  fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return fail("shm");
  shm_unlink(name.c_str());
  if (ftruncate(fd, 4096) != 0) return fail("shm");
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail("shm");
  munmap(p, 4096);
  close(fd);
  printf("done\n");
  return 0;
}

int sync_path(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = fsync(fd);
  close(fd);
  return rc;
}

int put(const std::string& path, const char* text, int flags) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | flags | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const ssize_t n = write(fd, text, strlen(text));
  close(fd);
  return n == static_cast<ssize_t>(strlen(text)) ? 0 : -1;
}

// What a power cut may take away. A file "a" becomes durable as "one",
// then as "two" (written aside, synced, renamed over it, its folder
// synced); it is then written over with "three" that is never synced, and
// a file "n" is made and never synced. A file "gone" is removed unsynced.
// A file "k", durable with an old time, is opened for writing and closed
// unchanged.
int cut_steps(const std::string& top, const std::string& dir) {
  const std::string a = dir + "/a", t = dir + "/t";
  if (mkdir(dir.c_str(), 0755) != 0 || sync_path(top) != 0) return fail("mkdir");
  if (put(a, "one", O_TRUNC) != 0 || sync_path(a) != 0 || put(dir + "/gone", "old", O_TRUNC) != 0 ||
      sync_path(dir + "/gone") != 0 || sync_path(dir) != 0)
    return fail("one");
  if (put(t, "two", O_TRUNC) != 0 || sync_path(t) != 0 || rename(t.c_str(), a.c_str()) != 0 || sync_path(dir) != 0)
    return fail("two");
  // "k" is made durable with an old modification time, then opened for
  // writing and closed unchanged.
  const std::string k = dir + "/k";
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  if (put(k, "keep", O_TRUNC) != 0 || utimensat(AT_FDCWD, k.c_str(), old, 0) != 0 || sync_path(k) != 0 ||
      sync_path(dir) != 0)
    return fail("keep");
  if (put(a, "three", O_TRUNC) != 0 || put(dir + "/n", "new", O_TRUNC) != 0 || unlink((dir + "/gone").c_str()) != 0 ||
      put(k, "", 0) != 0)
    return fail("three");
  printf("done\n");
  return 0;
}

// Reads a file through stdio, one call of each kind, and says how each
// ended: "ok", "end" (feof) or "error <errno name>" (ferror).
int stdio_reads(const std::string& dir) {
  const std::string path = dir + "/r";
  FILE* w = fopen(path.c_str(), "w");
  if (!w || fputs("one\ntwo\nthree\nfour\n", w) == EOF || fclose(w) != 0) return fail("write");
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return fail("open");
  auto said = [&](const char* call, bool ok) {
    printf("%s %s\n", call, ok ? "ok" : ferror(f) ? (errno == EIO ? "error EIO" : "error") : "end");
    clearerr(f);
  };
  char line[16];
  said("fgets", fgets(line, sizeof line, f) != nullptr);
  said("fgetc", fgetc(f) != EOF);
  said("getc", getc(f) != EOF);
  said("fread", fread(line, 1, 2, f) == 2);
  char* got = nullptr;
  size_t n = 0;
  said("getline", getline(&got, &n, f) >= 0);
  said("getdelim", getdelim(&got, &n, 'r', f) >= 0);
  free(got);
  fclose(f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[2]) == "more") return more(std::string(argv[1]) + "/d");
  if (argc == 3 && strcmp(argv[2], "sread") == 0) return stdio_reads(argv[1]);
  if (argc == 3 && strcmp(argv[2], "cut") == 0) return cut_steps(argv[1], std::string(argv[1]) + "/d");
  if (argc != 2) return 2;
  const std::string dir = std::string(argv[1]) + "/d";
  const std::string a = dir + "/a", b = dir + "/b";
  if (mkdir(dir.c_str(), 0755) != 0) return fail("mkdir");
  int fd = open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open");
  if (write(fd, "value\n", 6) != 6) return fail("write");
  if (flock(fd, LOCK_EX) != 0) return fail("lock");
  if (fsync(fd) != 0) return fail("fsync");
  close(fd);
  if (rename(a.c_str(), b.c_str()) != 0) return fail("rename");
  if (int e = KX_FAULT_POINT("probe.renamed")) {
    errno = e;
    return fail("point");
  }
  struct stat st;
  if (stat(b.c_str(), &st) != 0) return fail("stat");
  fd = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open");
  char buf[16];
  if (read(fd, buf, sizeof buf) != 6) return fail("read");
  close(fd);
  if (unlink(b.c_str()) != 0) return fail("unlink");
  // Standard output is no file the probe opened: never counted.
  printf("done\n");
  return 0;
}
