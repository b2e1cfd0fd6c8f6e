// The installation identity (see instid.h).
#include "mathlogic/kiln/instid.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel/kx_int.h"

namespace {

// FNV-1a 64 and the size of a whole file: 0, or -1 (errno).
int hash_file(const char* path, uint64_t* hash, long long* size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint64_t h = 14695981039346656037ull;
  long long n = 0;
  unsigned char buf[65536];
  for (;;) {
    const ssize_t got = read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; the same read is then tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close may change errno, so the read's error is kept across it for the caller.
      const int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    if (got == 0) break;
    // h carries over from one read to the next, so the result doesn't depend on how the reads cut
    // the file.
    for (ssize_t i = 0; i < got; ++i) h = (h ^ buf[i]) * 1099511628211ull;
    n += got;
  }
  close(fd);
  *hash = h;
  *size = n;
  return 0;
}

// The line of `text` that starts at `line`, without its end, into out.
void line_of(const char* line, char* out, size_t size) {
  const size_t n = strcspn(line, "\n");
  snprintf(out, size, "%.*s", static_cast<int>(n), line);
}

}  // namespace

int instid_text(const char* home, char* out, size_t size) {
  if (size) out[0] = '\0';
  char real[PATH_MAX];
  // With every link resolved, one folder reached by two link paths gives the same text.
  if (!home || !realpath(home, real)) return -1;
  char lib[PATH_MAX + 32];
  if (snprintf(lib, sizeof lib, "%s/lib/librtcore.so", real) >= static_cast<int>(sizeof lib)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  uint64_t hash = 0;
  long long bytes = 0;
  if (hash_file(lib, &hash, &bytes) != 0) return -1;
  const int n = snprintf(out, size, "layout L%08X\ninstallation %s\nlibrtcore.so %lld bytes %016llx\n",
                         static_cast<unsigned>(kx_layout_mark()), real, bytes,
                         static_cast<unsigned long long>(hash));
  // snprintf returns the full length without the NUL, so n == size already means a lost character.
  // A cut identity is cleared, not handed out.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    if (size) out[0] = '\0';
    errno = ENOSPC;
    return -1;
  }
  return 0;
}

// size must be at least 1: out[0] is written first, and one byte stays reserved for the NUL.
int instid_read(const char* path, char* out, size_t size) {
  out[0] = '\0';
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  size_t used = 0;
  for (;;) {
    const ssize_t got = read(fd, out + used, size - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      close(fd);
      out[0] = '\0';
      errno = err;
      return -1;
    }
    used += static_cast<size_t>(got);
    // A full buffer ends the read like the end of the file does; the rest of a longer file is
    // ignored.
    if (got == 0 || used == size - 1) break;
  }
  close(fd);
  out[used] = '\0';
  return 1;
}

bool instid_differs(const char* recorded, const char* present, char* how, size_t size) {
  if (size) how[0] = '\0';
  // This comparison alone decides; the walk below only finds the line to report.
  if (strcmp(recorded, present) == 0) return false;
  if (!recorded[0]) {
    snprintf(how, size, "it carries no record of the installation it was built on");
    return true;
  }
  const char* r = recorded;
  const char* p = present;
  while (*r && *p) {
    const size_t rn = strcspn(r, "\n"), pn = strcspn(p, "\n");
    if (rn != pn || strncmp(r, p, rn) != 0) break;
    // Steps over the newline only if there is one, so a last line without it stops at the NUL.
    // With "layout L0000000A\n" in both, rn is 16 and r moves 17.
    r += rn + (r[rn] == '\n');
    p += pn + (p[pn] == '\n');
  }
  char was[INSTID_TEXT_SIZE], now[INSTID_TEXT_SIZE];
  line_of(r, was, sizeof was);
  line_of(p, now, sizeof now);
  // A text that ran out before the other leaves an empty line here, shown as "(nothing)".
  snprintf(how, size, "built on %s, this is %s", was[0] ? was : "(nothing)", now[0] ? now : "(nothing)");
  return true;
}
