// Wildcard comparison, quicksort and the empty hooks (see grutil.h).
//
// The comparison walks pattern and text together and recurses once per "*"
// (trying every rest of the text); a "[" set is collected into a 256-entry
// table on the stack, so calls are re-entrant. Every step that reads a
// pattern character has checked that the pattern has not ended.
#include "graphics/grutil.h"

#include <cstring>

namespace {

using uchar = unsigned char;

uchar fold(uchar c, bool nocase) { return (nocase && c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

// Matches character c against the set at *pp (which points at '['). On a
// complete set, *pp moves behind its ']' and the answer is 0 for a match, 1
// otherwise; a set that the pattern ends inside answers 1.
int match_set(const uchar** pp, uchar c, bool nocase) {
  const uchar* p = *pp + 1;
  bool negated = false;
  if (*p == '^') {
    negated = true;
    p++;
  }
  bool member[256] = {};
  int count = 0;  // members added, duplicates included (at most 256)
  auto add = [&](uchar m) {
    if (count < 256) {
      member[fold(m, nocase)] = true;
      count++;
    }
  };
  bool have_prev = false;
  uchar prev = 0;
  while (*p != ']') {
    if (!*p) return 1;
    if (*p == '-' && have_prev && p[1] && p[1] != ']') {
      p++;
      if (*p == '\\' && !*++p) return 1;
      uchar hi = *p++;
      for (uchar x = prev; x != hi && count < 256;) add(++x);
      prev = hi;
      continue;
    }
    if (*p == '\\' && !*++p) return 1;
    prev = *p++;
    have_prev = true;
    add(prev);
  }
  *pp = p + 1;
  return member[fold(c, nocase)] != negated ? 0 : 1;
}

int wild(const uchar* p, const uchar* t, bool nocase) {
  while (*p && *t) {
    switch (*p) {
      case '*': {
        p++;
        if (nocase)
          while (*p == '*') p++;
        if (!*p) return 0;
        for (const uchar* s = t;; s++) {
          int r = wild(p, s, nocase);
          if (r == 0 || !*s) return r;
        }
      }
      case '?':
        p++;
        t++;
        break;
      case '[':
        if (match_set(&p, *t, nocase)) return 1;
        t++;
        break;
      case '\\':
        if (!p[1]) return -1;
        p++;
        [[fallthrough]];
      default: {
        uchar a = fold(*p, nocase);
        uchar b = fold(*t, nocase);
        if (a != b) return b < a ? 1 : -1;
        p++;
        t++;
        break;
      }
    }
  }
  while (*p == '*') p++;
  if (*p) return 1;   // the text ended first
  return *t ? -1 : 0;
}

void swap_bytes(char* a, char* b, size_t size) {
  for (size_t k = 0; k < size; ++k) {
    char c = a[k];
    a[k] = b[k];
    b[k] = c;
  }
}

}  // namespace

int wild_match(const char* pattern, const char* text) {
  return wild(reinterpret_cast<const uchar*>(pattern ? pattern : ""),
              reinterpret_cast<const uchar*>(text ? text : ""), false);
}

int wild_match_ex(const char* pattern, const char* text) {
  return wild(reinterpret_cast<const uchar*>(pattern ? pattern : ""),
              reinterpret_cast<const uchar*>(text ? text : ""), true);
}

void gr_qsort(void* base, int count, size_t size, int (*compare)(const void*, const void*)) {
  char* e = static_cast<char*>(base);
  int lo = 0;
  int hi = count - 1;
  while (lo < hi) {
    char* pivot = e + static_cast<size_t>(lo) * size;
    int i = lo + 1;
    int j = hi;
    for (;;) {
      while (i <= hi && compare(e + static_cast<size_t>(i) * size, pivot) < 0) i++;
      while (compare(pivot, e + static_cast<size_t>(j) * size) < 0) j--;
      if (i >= j) break;
      swap_bytes(e + static_cast<size_t>(i) * size, e + static_cast<size_t>(j) * size, size);
      i++;
      j--;
    }
    if (j != lo) swap_bytes(pivot, e + static_cast<size_t>(j) * size, size);
    // lo..j-1 and j+1..hi: the smaller by recursion, the larger here.
    if (j - lo < hi - j) {
      gr_qsort(e + static_cast<size_t>(lo) * size, j - lo, size, compare);
      lo = j + 1;
    } else {
      gr_qsort(e + static_cast<size_t>(j + 1) * size, hi - j, size, compare);
      hi = j - 1;
    }
  }
}

int gobj_hook_none(intptr_t, intptr_t) { return 0; }
int gobj_hook_zero(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }
void gobj_hook_void(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {}
void gobj_hook_begin() {}
void gobj_hook_notify(intptr_t, intptr_t, intptr_t) {}
void gobj_hook_end(intptr_t) {}

uint32_t secure_handler(DrwDrawing*, DrwObject*, int16_t, intptr_t) { return 0; }
