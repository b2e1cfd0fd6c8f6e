// The compressed stream (see grgzstream.h).
#include "graphics/grgzstream.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "common/base/atomicfile.h"
#include "common/files/path.h"
#include "common/msg/timetext.h"
#include "graphics/dsp.h"

namespace {

// Carries bytes to and from gzip files through two separate engines. A stream from open holds
// either a zlib handle for reading or a plain temporary file for writing, and the methods branch
// on which pointer is set. Compression waits until close, which passes the collected bytes to
// gz_compress_file_to. Both close and abandon delete the object, so the pointer is dead after
// either call. The block size serves the forward skip and the compression copy alike.
constexpr int kBlock = 1024;

// zlib takes no "+": an update mode of a reader is read as "rb".
void copy_mode(char out[3], const char* mode) {
  if (mode[0] == 'r') {
    out[0] = 'r';
    out[1] = 'b';
  } else {
    // Whatever follows the first letter is dropped, so "w9" becomes "wb" and compresses at zlib's
    // default level.
    out[0] = 'w';
    out[1] = 'b';
  }
  out[2] = '\0';
}

}  // namespace

GzStream* GzStream::open(const char* file_name, const char* mode) {
  if (file_name == nullptr || mode == nullptr) return nullptr;
  if (mode[0] != 'r' && mode[0] != 'w') return nullptr;
  // Bounds the strcpy calls below: name_ has GZ_NAME_MAX + 1 bytes, room for the terminator.
  if (std::strlen(file_name) > static_cast<size_t>(GZ_NAME_MAX)) return nullptr;
  if (mode[0] == 'r') {
    if (dsp_file_check(reinterpret_cast<intptr_t>(file_name)) != 0) return nullptr;
    char path[PATH_MAX];
    if (path_resolve_text(file_name, path, sizeof path) != 0) return nullptr;
    if (access(path, F_OK) != 0) return nullptr;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    gzFile gz = gzdopen(fd, "rb");
    // On success zlib owns the descriptor and gzclose closes it; on null it still belongs to this
    // function.
    if (gz == nullptr) {
      ::close(fd);
      return nullptr;
    }
    GzStream* s = new (std::nothrow) GzStream();
    if (s == nullptr) {
      gzclose(gz);
      return nullptr;
    }
    s->gz_ = gz;
    copy_mode(s->mode_, mode);
    std::strcpy(s->name_, file_name);
    return s;
  }
  FILE* temp = tmpfile_open();
  if (temp == nullptr) return nullptr;
  GzStream* s = new (std::nothrow) GzStream();
  if (s == nullptr) {
    tmpfile_close(temp);
    return nullptr;
  }
  s->temp_ = temp;
  copy_mode(s->mode_, mode);
  std::strcpy(s->name_, file_name);
  return s;
}

int GzStream::read(void* buffer, int n) {
  if (n == 0) return 0;
  if (gz_ == nullptr || n < 0) return -1;
  int got = gzread(gz_, buffer, static_cast<unsigned>(n));
  return got > 0 ? got : -1;
}

int GzStream::write(const void* buffer, int n) {
  if (temp_ == nullptr || n < 0) return -1;
  if (n == 0) return 0;
  return std::fwrite(buffer, 1, static_cast<size_t>(n), temp_) == static_cast<size_t>(n) ? n : -1;
}

int GzStream::seek(long offset, int origin) {
  if (temp_ != nullptr) {
    if (std::fflush(temp_) != 0) return -1;
    return std::fseek(temp_, offset, origin) == 0 ? 0 : -1;
  }
  if (origin != 1) return 0;
  // Forward skip in blocks; the end of the data ends the skip quietly.
  char block[kBlock];
  // An offset of 2500 is skipped as 1024, 1024 and 452 bytes; zero or a negative offset skips
  // nothing.
  while (offset > 0) {
    unsigned want = offset < kBlock ? static_cast<unsigned>(offset) : kBlock;
    int got = gzread(gz_, block, want);
    if (got < 0) return -1;
    if (got == 0) break;
    offset -= got;
  }
  return 0;
}

int GzStream::flush() {
  if (temp_ == nullptr) return 0;
  return std::fflush(temp_) == 0 && !std::ferror(temp_) ? 0 : -1;
}

int gz_compress_file_to(FILE* src, const char* target, const char* mode) {
  char path[PATH_MAX];
  if (path_resolve_text(target, path, sizeof path) != 0) return -1;
  if (std::fflush(src) != 0 || std::fseek(src, 0, SEEK_SET) != 0) return -1;
  AtomicFile af;
  if (afile_begin(&af, path, AFILE_MODE_TARGET) != AFILE_OK) return -1;
  // gzclose closes the descriptor it was given, so zlib gets a duplicate and af.fd stays open for
  // the commit or abort.
  int fd = dup(af.fd);
  gzFile gz = fd < 0 ? nullptr : gzdopen(fd, mode);
  if (gz == nullptr) {
    if (fd >= 0) ::close(fd);
    afile_abort(&af);
    return -1;
  }
  char block[kBlock];
  int ok = 1;
  for (;;) {
    size_t got = std::fread(block, 1, sizeof block, src);
    if (got > 0 && gzwrite(gz, block, static_cast<unsigned>(got)) != static_cast<int>(got)) {
      ok = 0;
      break;
    }
    // A short count means the end or an error, and ferror tells them apart. A source of 2048 bytes
    // takes three reads, the last returning 0.
    if (got < sizeof block) {
      if (std::ferror(src)) ok = 0;
      break;
    }
  }
  // Closing writes out the data zlib still buffers, so it must come before the commit, and its
  // failure counts like a failed block.
  if (gzclose(gz) != Z_OK) ok = 0;
  if (!ok) {
    afile_abort(&af);
    return -1;
  }
  return afile_commit(&af, 0) == AFILE_OK ? 0 : -1;
}

int GzStream::close_writing() {
  int rc = gz_compress_file_to(temp_, name_, mode_);
  if (tmpfile_close(temp_) != 0) rc = -1;
  temp_ = nullptr;
  return rc;
}

int GzStream::close() {
  int rc = 0;
  if (temp_ != nullptr) {
    rc = close_writing();
  } else if (gz_ != nullptr) {
    rc = gzclose(gz_) == Z_OK ? 0 : -1;
  }
  delete this;
  return rc;
}

void GzStream::abandon() {
  if (temp_ != nullptr) tmpfile_close(temp_);
  if (gz_ != nullptr) gzclose(gz_);
  delete this;
}
