// GrString::format: printf-style formatting with a bound computed first.
//
// The bound of the result is the sum over the format string of:
//   - 1 for every character outside a conversion and for each "%%";
//   - 2 for each "#" flag ("-", "+", "0" and " " add nothing);
//   - for "s"/"S": the text's length, at least 1; for "c": 1; raised to the
//     width and, when a precision other than 0 is given, cut to it;
//   - for "d i o u x X p" and "e E f g G": max(50, width + precision);
//   - for "n": nothing.
// Widths and precisions come from digits or from "*" (the next integer
// argument); a negative one, any other conversion type, or a format that
// ends inside a conversion is a bad format string (-4). One size letter of
// "hlFLN" is skipped; it changes neither the bound nor the argument taken:
// integers are 4 bytes, "p" takes a full pointer.
//
// Arguments carry their kinds (GrFmtArg): a conversion given an argument of
// another kind, or no argument, is a bad format string too, so the C library
// only ever sees a conversion it can take safely. Each conversion is rebuilt
// from its parsed parts (size letters left out) and printed into what is left
// of the bound; a result that would pass the bound raises -5 and nothing is
// written past it. The text is formatted into a fresh buffer of exactly the
// bound, so an argument may be the string's own text.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "graphics/grobject.h"

namespace {

// Digits saturate here; any bound this large is refused anyway.
constexpr long long kDigitsMax = 1LL << 40;

enum ParseRc { PARSE_OK = 0, PARSE_BAD = -4 };

// One conversion, parsed, with the arguments it takes.
struct Conv {
  char flags[8];  // the flag characters, as given (at most 7 kept)
  int nflags;
  int hashes;
  long long width;  // 0 when absent
  bool has_prec;
  long long prec;
  char type;
  const GrFmtArg* arg;  // the value argument (null for none)
};

bool is_int_kind(const GrFmtArg& a) { return a.kind == GR_FMT_INT || a.kind == GR_FMT_UINT; }

long long read_digits(const char** pp) {
  long long v = 0;
  const char* p = *pp;
  while (*p >= '0' && *p <= '9') {
    if (v < kDigitsMax) v = v * 10 + (*p - '0');
    p++;
  }
  *pp = p;
  return v;
}

// The value of an integer argument taken as the 4-byte int of a "*".
long long star_value(const GrFmtArg& a) {
  return static_cast<int32_t>(a.kind == GR_FMT_UINT ? static_cast<uint32_t>(a.u)
                                                    : static_cast<uint32_t>(a.i));
}

// A width or precision: "*" takes the next integer argument, which must not
// be negative; otherwise digits (none: 0). False for a bad one.
bool read_count(const char** pp, const GrFmtArg* args, int nargs, int* k, long long* out) {
  if (**pp != '*') {
    *out = read_digits(pp);
    return true;
  }
  if (*k >= nargs || !is_int_kind(args[*k])) return false;
  *out = star_value(args[(*k)++]);
  (*pp)++;
  return *out >= 0;
}

// Parses the conversion after a '%' at *pp and takes its arguments from
// args[*k...]. On success *pp points behind it.
ParseRc parse_conv(const char** pp, const GrFmtArg* args, int nargs, int* k, Conv* cv) {
  const char* p = *pp;
  memset(cv, 0, sizeof *cv);
  while (*p && strchr("-+0 #", *p)) {
    if (*p == '#') cv->hashes++;
    if (cv->nflags < 7) cv->flags[cv->nflags++] = *p;
    p++;
  }
  if (!read_count(&p, args, nargs, k, &cv->width)) return PARSE_BAD;
  if (*p == '.') {
    p++;
    cv->has_prec = true;
    if (!read_count(&p, args, nargs, k, &cv->prec)) return PARSE_BAD;
  }
  if (*p && strchr("hlFLN", *p)) p++;
  cv->type = *p;
  if (!cv->type) return PARSE_BAD;
  p++;
  *pp = p;
  const GrFmtArg* a = *k < nargs ? &args[*k] : nullptr;
  bool fits;
  switch (cv->type) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'c':
      fits = a && is_int_kind(*a);
      break;
    case 'e': case 'E': case 'f': case 'g': case 'G':
      fits = a && a->kind == GR_FMT_DOUBLE;
      break;
    case 's': case 'S':
      fits = a && a->kind == GR_FMT_TEXT;
      break;
    case 'p':
      fits = a && (a->kind == GR_FMT_PTR || a->kind == GR_FMT_TEXT);
      break;
    case 'n':
      fits = a && a->kind == GR_FMT_COUNT;
      break;
    default:
      return PARSE_BAD;
  }
  if (!fits) return PARSE_BAD;
  cv->arg = a;
  (*k)++;
  return PARSE_OK;
}

const char* text_of(const GrFmtArg& a) { return a.s ? a.s : "(null)"; }

// The bound of one conversion's item (the "#" flags counted separately).
long long item_bound(const Conv& cv) {
  switch (cv.type) {
    case 's': case 'S': case 'c': {
      long long item = 1;
      if (cv.type != 'c') {
        long long len = static_cast<long long>(strlen(text_of(*cv.arg)));
        item = len > 1 ? len : 1;
      }
      if (item < cv.width) item = cv.width;
      if (cv.has_prec && cv.prec != 0 && item > cv.prec) item = cv.prec;
      return item;
    }
    case 'n':
      return 0;
    default: {
      long long item = cv.width + cv.prec;
      return item > 50 ? item : 50;
    }
  }
}

// Prints one rebuilt conversion; the whole length it wanted.
int print_one(char* out, size_t room, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // The format is a single conversion rebuilt from a checked one above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = vsnprintf(out, room, format, ap);
#pragma GCC diagnostic pop
  va_end(ap);
  return n;
}

// The result would pass its bound: the partial text goes, -5 is raised.
[[noreturn]] void too_big(char* out) {
  free(out);
  gr_raise(-5, gro_msg("gro_invstrtoobig"));
}

}  // namespace

int gr_format_bound(const char* format, const GrFmtArg* args, int nargs, long long* bound) {
  long long total = 0;
  int k = 0;
  const char* p = format ? format : "";
  while (*p) {
    if (*p != '%') {
      total++;
      p++;
      continue;
    }
    p++;
    if (*p == '%') {
      total++;
      p++;
      continue;
    }
    Conv cv;
    if (parse_conv(&p, args, nargs, &k, &cv) != PARSE_OK) return PARSE_BAD;
    total += 2LL * cv.hashes + item_bound(cv);
  }
  *bound = total;
  return 0;
}

void GrString::format_args(const char* fmt, const GrFmtArg* args, int nargs) {
  long long bound = 0;
  if (gr_format_bound(fmt, args, nargs, &bound) != 0) gr_raise(-4, gro_msg("gro_invfmtstring"));
  if (bound > INT32_MAX) gr_raise_nomem();
  const size_t cap = static_cast<size_t>(bound);
  char* out = static_cast<char*>(gr_malloc(cap + 1));
  size_t pos = 0;  // characters of the result so far; never above cap
  int k = 0;
  const char* p = fmt ? fmt : "";
  while (*p) {
    if (*p != '%' || p[1] == '%') {
      if (pos == cap) too_big(out);
      out[pos++] = *p;
      p += *p == '%' ? 2 : 1;
      continue;
    }
    p++;
    Conv cv;
    parse_conv(&p, args, nargs, &k, &cv);  // checked by the bound above
    if (cv.type == 'n') {
      if (cv.arg->n) *cv.arg->n = static_cast<int>(pos);
      continue;
    }
    char one[48];
    int m = 0;
    one[m++] = '%';
    for (int f = 0; f < cv.nflags; ++f) one[m++] = cv.flags[f];
    if (cv.width > 0) m += snprintf(one + m, sizeof one - static_cast<size_t>(m), "%lld", cv.width);
    if (cv.has_prec) m += snprintf(one + m, sizeof one - static_cast<size_t>(m), ".%lld", cv.prec);
    one[m++] = cv.type == 'S' ? 's' : cv.type;
    one[m] = '\0';
    const GrFmtArg& a = *cv.arg;
    const size_t room = cap - pos + 1;
    int n;
    switch (cv.type) {
      case 'd': case 'i':
        n = print_one(out + pos, room, one, static_cast<int>(star_value(a)));
        break;
      case 'o': case 'u': case 'x': case 'X':
        n = print_one(out + pos, room, one, static_cast<unsigned>(star_value(a)));
        break;
      case 'c':
        n = print_one(out + pos, room, one, static_cast<int>(star_value(a)));
        break;
      case 's': case 'S':
        n = print_one(out + pos, room, one, text_of(a));
        break;
      case 'p':
        n = print_one(out + pos, room, one, a.p);
        break;
      default:
        n = print_one(out + pos, room, one, a.d);
        break;
    }
    if (n < 0 || static_cast<size_t>(n) > cap - pos) too_big(out);
    pos += static_cast<size_t>(n);
  }
  out[pos] = '\0';
  release();
  text_ = out;
  capacity_ = static_cast<int>(cap);
  length_ = static_cast<int>(strlen(out));
}
