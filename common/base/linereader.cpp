// Reads that tell a failed read from the end (see linereader.h). The stdio
// call does the work; each function asks the stream's error indicator only
// when the call returned less than it asked for, or once a line, so that the
// common path costs what the bare call costs.
#include "common/base/linereader.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

ReadRc rd_ended(FILE* f) {
  if (!ferror(f)) return RD_END;
  if (errno == 0) errno = EIO;
  return RD_ERROR;
}

ReadRc rd_line(FILE* f, char* buf, size_t size) {
  const int room = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  if (!fgets(buf, room, f)) {
    buf[0] = '\0';
    return rd_ended(f);
  }
  // A C library may hand back the part of a line read before a failure.
  if (ferror(f)) {
    buf[0] = '\0';
    if (errno == 0) errno = EIO;
    return RD_ERROR;
  }
  return RD_DATA;
}

ReadRc rd_skip_line(FILE* f) {
  int c;
  while ((c = fgetc(f)) != EOF)
    if (c == '\n') return RD_DATA;
  return rd_ended(f);
}

ReadRc rd_getline(FILE* f, char** buf, size_t* cap, size_t* len) {
  *len = 0;
  // getdelim, not getline: the C library's headers may turn getline into
  // a call of an internal name that no other library can stand in for.
  const ssize_t n = getdelim(buf, cap, '\n', f);
  // getline hands back the part of a line read before a failure.
  if (n < 0 || ferror(f)) {
    if (*buf && *cap > 0) (*buf)[0] = '\0';
    if (n < 0 && !ferror(f)) return RD_END;
    if (errno == 0) errno = EIO;
    return RD_ERROR;
  }
  *len = static_cast<size_t>(n);
  return RD_DATA;
}

ReadRc rd_block(FILE* f, void* buf, size_t size, size_t* got) {
  *got = fread(buf, 1, size, f);
  if (*got == size && size > 0) return RD_DATA;
  if (ferror(f)) {
    if (errno == 0) errno = EIO;
    return RD_ERROR;
  }
  return *got > 0 ? RD_DATA : RD_END;
}

ReadRc rd_all(FILE* f, char** text, size_t* len) {
  *text = nullptr;
  *len = 0;
  size_t cap = 4096, used = 0;
  char* buf = static_cast<char*>(malloc(cap + 1));
  if (!buf) {
    errno = ENOMEM;
    return RD_ERROR;
  }
  for (;;) {
    size_t got = 0;
    const ReadRc rc = rd_block(f, buf + used, cap - used, &got);
    if (rc == RD_ERROR) {
      const int e = errno;
      free(buf);
      errno = e;
      return RD_ERROR;
    }
    used += got;
    if (rc == RD_END || used < cap) break;
    char* grown = static_cast<char*>(realloc(buf, cap * 2 + 1));
    if (!grown) {
      free(buf);
      errno = ENOMEM;
      return RD_ERROR;
    }
    buf = grown;
    cap *= 2;
  }
  buf[used] = '\0';
  *text = buf;
  *len = used;
  return RD_DATA;
}
