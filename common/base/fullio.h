// Full reads and writes on descriptors: each call moves the whole buffer or
// says why not. A signal that interrupts the system call (EINTR) and a short
// transfer (a pipe, a socket, a signal arriving mid-way) are not failures:
// the call goes on with what is left.
//
// Return codes (IoRc): 0 every byte moved; negative: a failure, after which
// an unknown part of the buffer may have moved and errno holds the cause:
//   IO_ERROR  a system call failed (errno as it set it; never EINTR), or a
//             write was accepted with no byte taken (errno EIO);
//   IO_EOF    reading only: the file ended before the buffer was full
//             (errno EIO, so that a caller that reports errno says something
//             true).
// The positional forms (pread/pwrite) leave the descriptor's offset alone, so
// several threads may use one descriptor with them at once. No state is
// kept: every function is safe from any thread.
#pragma once

#include <stddef.h>
#include <sys/types.h>

enum IoRc : int {
  IO_OK = 0,
  IO_ERROR = -1,  // a system call failed; errno holds why
  IO_EOF = -2,    // the file ended first; errno EIO
};

IoRc io_read_full(int fd, void* buf, size_t len);
IoRc io_write_full(int fd, const void* buf, size_t len);
// The same at file offset `pos` (the descriptor's offset does not move).
IoRc io_pread_full(int fd, void* buf, size_t len, off_t pos);
IoRc io_pwrite_full(int fd, const void* buf, size_t len, off_t pos);
