// Full reads and writes (see fullio.h). One loop serves all four calls: it
// repeats the transfer from where the last one stopped until the buffer is
// done, retrying EINTR and turning a zero-byte transfer into IO_EOF (reads)
// or IO_ERROR (writes) so that it can never spin.
#include "common/base/fullio.h"

#include <errno.h>
#include <stdint.h>
#include <unistd.h>

namespace {

enum class Op { Read, Write, PRead, PWrite };

ssize_t once(Op op, int fd, uint8_t* p, size_t len, off_t pos) {
  switch (op) {
    case Op::Read: return read(fd, p, len);
    case Op::Write: return write(fd, p, len);
    case Op::PRead: return pread(fd, p, len, pos);
    case Op::PWrite: return pwrite(fd, p, len, pos);
  }
  return -1;
}

IoRc full(Op op, int fd, uint8_t* p, size_t len, off_t pos) {
  while (len > 0) {
    ssize_t n = once(op, fd, p, len, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IO_ERROR;
    }
    if (n == 0) {
      errno = EIO;
      return op == Op::Read || op == Op::PRead ? IO_EOF : IO_ERROR;
    }
    p += n;
    len -= static_cast<size_t>(n);
    pos += n;
  }
  return IO_OK;
}

}  // namespace

IoRc io_read_full(int fd, void* buf, size_t len) {
  return full(Op::Read, fd, static_cast<uint8_t*>(buf), len, 0);
}

IoRc io_write_full(int fd, const void* buf, size_t len) {
  // The loop only reads through the pointer when writing.
  return full(Op::Write, fd, static_cast<uint8_t*>(const_cast<void*>(buf)), len, 0);
}

IoRc io_pread_full(int fd, void* buf, size_t len, off_t pos) {
  return full(Op::PRead, fd, static_cast<uint8_t*>(buf), len, pos);
}

IoRc io_pwrite_full(int fd, const void* buf, size_t len, off_t pos) {
  return full(Op::PWrite, fd, static_cast<uint8_t*>(const_cast<void*>(buf)), len, pos);
}
