// FmtSink: the bounded output of the formatter and of the message filler.
//
// It counts the whole length of what is put (so a caller learns how much
// room the full text needs, as snprintf does) but stores a byte only while
// there is room left for the terminating NUL; so nothing put through it can
// write past `size`. Internal to common/msg.
#pragma once

#include <stddef.h>
#include <string.h>

struct FmtSink {
  char* buf;
  size_t size;   // bytes available, NUL included (0: nothing is stored)
  size_t count;  // characters of the whole text so far

  // Where the next byte goes: the end of what is stored.
  size_t pos() const {
    if (size == 0) return 0;
    return count < size - 1 ? count : size - 1;
  }
  size_t room() const { return (size > 0 && count < size - 1) ? size - 1 - count : 0; }
  void put(char c) {
    if (room() > 0) buf[count] = c;
    count++;
  }
  void pad(char c, long n) {
    if (n <= 0) return;
    size_t k = static_cast<size_t>(n) < room() ? static_cast<size_t>(n) : room();
    if (k > 0) memset(buf + count, c, k);
    count += static_cast<size_t>(n);
  }
  void text(const char* s, size_t n) {
    size_t k = n < room() ? n : room();
    if (k > 0) memcpy(buf + count, s, k);
    count += n;
  }
  void finish() {
    if (size > 0) buf[pos()] = '\0';
  }
};
