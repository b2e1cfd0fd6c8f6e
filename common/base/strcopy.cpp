// Bounded text copies (see strcopy.h). Every function measures first and
// writes afterwards, so a refusal never leaves a partial text behind.
#include "common/base/strcopy.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Writes n bytes of src and a NUL at dst (the caller checked the room).
void put(char* dst, const char* src, size_t n) {
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Backs both whole copies and str_append_whole. The strnlen stops at n, so src needs no NUL when
// its first n characters are readable.
StrRc copy_whole(char* dst, size_t size, const char* src, size_t n) {
  if (!dst || !src) return STR_EARG;
  n = strnlen(src, n);
  // Equality is refused too, as the NUL needs a byte: with size 4, "abc" fits and "abcd" does not.
  // Size 0 refuses even an empty text.
  if (n >= size) return STR_ENOROOM;
  put(dst, src, n);
  return STR_OK;
}

StrRc copy_cut(char* dst, size_t size, const char* src, size_t n) {
  if (!dst || !src) return STR_EARG;
  // Must come before the cut below, where size - 1 would wrap round to SIZE_MAX.
  if (size == 0) return STR_ENOROOM;
  n = strnlen(src, n);
  if (n < size) {
    put(dst, src, n);
    return STR_OK;
  }
  put(dst, src, size - 1);
  return STR_CUT;
}

}  // namespace

StrRc str_copy_whole(char* dst, size_t size, const char* src) {
  return copy_whole(dst, size, src, SIZE_MAX);
}

StrRc str_copy_whole_n(char* dst, size_t size, const char* src, size_t n) {
  return copy_whole(dst, size, src, n);
}

StrRc str_copy_cut(char* dst, size_t size, const char* src) {
  return copy_cut(dst, size, src, SIZE_MAX);
}

StrRc str_copy_cut_n(char* dst, size_t size, const char* src, size_t n) {
  return copy_cut(dst, size, src, n);
}

StrRc str_append_whole(char* dst, size_t size, const char* src) {
  if (!dst || !src) return STR_EARG;
  size_t len = strnlen(dst, size);
  // strnlen gives size when it meets no NUL, so size 0 ends here too. Past this check size - len
  // is at least 1.
  if (len >= size) return STR_EARG;  // no NUL within the bound
  // The copy starts on dst's old NUL: with size 8 and "abc" in dst, 5 bytes remain, room for 4
  // characters.
  return copy_whole(dst + len, size - len, src, SIZE_MAX);
}

StrRc str_append_cut(char* dst, size_t size, const char* src) {
  if (!dst || !src) return STR_EARG;
  size_t len = strnlen(dst, size);
  if (len >= size) return STR_EARG;
  return copy_cut(dst + len, size - len, src, SIZE_MAX);
}

char* str_dup(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(n));
  if (copy) memcpy(copy, text, n);
  return copy;
}

char* str_end(char* text) { return text ? text + strlen(text) : nullptr; }

const char* str_end(const char* text) { return text ? text + strlen(text) : nullptr; }

namespace {
// NUL is not white, which ends str_ltrim's scan on an all-blank text.
bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

char* str_rtrim(char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  while (n > 0 && white(text[n - 1])) --n;
  text[n] = '\0';
  return text;
}

char* str_ltrim(char* text) {
  if (!text) return nullptr;
  size_t skip = 0;
  while (white(text[skip])) ++skip;
  // The ranges may overlap, hence memmove; the + 1 brings the NUL along.
  if (skip) memmove(text, text + skip, strlen(text + skip) + 1);
  return text;
}

// Trimming the end first leaves str_ltrim fewer bytes to move.
char* str_trim(char* text) { return str_ltrim(str_rtrim(text)); }
