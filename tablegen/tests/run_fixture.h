// Tests of tabmill's runs against other processes: whether a process waits
// for a table's kit lock, seen rather than timed.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

// The turnstile byte of a kit lock (sql/dbase/dbkit.cpp): held by a process
// while it waits for the lock of that file.
inline constexpr off_t kRunGateByte = (static_cast<off_t>(1) << 62) + 1;

// Whether another open file description holds the turnstile of a file: a
// process waits for its lock.
inline bool someone_waits(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kRunGateByte;
  fl.l_len = 1;
  const bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return held;
}
