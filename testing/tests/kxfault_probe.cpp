// The fault injector's probe: makes one call of each family the injector
// counts, in a fixed order, in the folder given, and names the first call
// that failed ("failed: <call> <errno name>", exit 1). Exit 0 when all
// went through.
//
//   kxfault_probe DIR
#include "platform/os/kxfault_point.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

int fail(const char* call) {
  printf("failed: %s %s\n", call, strerrorname_np(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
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
