// The system's own printf-style formatter (see fmt.h for the conversions).
//
// Structure: fmt_vsnformat scans the format; each conversion fills a Conv
// record (radix, width, precision, pad, flag, sign, option bits), produces
// its digits or text into a small local buffer and hands it to emit(), the one
// step that writes padding, sign, zeros and text for every conversion.
//
// Invariants:
// - Every byte goes through Sink::put/pad, which count the full length but
//   store only while there is room for the terminating NUL; so no format and
//   no argument can make the formatter write past `size`.
// - Floating-point texts are built in a local buffer of FLOAT_BUF bytes; the
//   precision is clamped to FMT_MAX_FLOAT_PRECISION, which keeps the longest
//   text (sign, 309 integer digits, point, 500 decimals) inside it.
// - No allocation anywhere.
#include "common/msg/fmt.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/msg/fmtsink.h"

namespace {

constexpr int FLOAT_BUF = 1024;
static_assert(1 + 310 + 1 + FMT_MAX_FLOAT_PRECISION + 1 < FLOAT_BUF,
              "the fixed form of the largest double must fit the buffer");

// Option bits of a conversion.
constexpr int OPT_LONG = 1;
constexpr int OPT_UNSIGNED = 2;
constexpr int OPT_UPPER = 4;
constexpr int OPT_GMODE = 8;

using Sink = FmtSink;

struct Conv {
  int radix = 0;       // 0 text path, 8/10/16 number path
  long width = -1;     // -1 absent
  long prec = -1;      // -1 absent
  char padc = ' ';     // ' ' or '0'
  char flag = ' ';     // ' ', '-' or '+'
  char sign = 0;       // 0, '-' or '+'
  int opts = 0;
};

// Writes one produced text (digits of a number, or a text) with its padding,
// sign and leading zeros. `zeros_allowed` is false for the floating-point
// forms, which never get a zero count.
void emit(Sink& sk, Conv& cv, const char* s, long len, bool zeros_allowed) {
  long zeros = 0;
  long shown = len;  // characters of s actually written
  long padn;
  if (cv.radix != 0) {
    long l = len;
    if (zeros_allowed && cv.prec >= 0) {
      if (cv.prec - len >= 0) {
        zeros = cv.prec - len;
        l = cv.prec;
      }
      cv.padc = ' ';
    }
    padn = cv.width - l - (cv.sign ? 1 : 0);
  } else {
    // A precision below the length shows only that many characters; the
    // padding fills the width around what is shown.
    if (cv.prec >= 0 && cv.prec < len) shown = cv.prec;
    padn = cv.width - shown;
  }
  if (cv.width < 0) padn = 0;
  if (cv.flag != '-') {
    if (cv.radix != 0 && cv.sign && cv.padc == '0') {
      sk.put(cv.sign);
      cv.sign = 0;
    }
    sk.pad(cv.padc, padn);
  }
  if (cv.radix != 0) {
    if (cv.sign) sk.put(cv.sign);
    sk.pad('0', zeros);
  }
  sk.text(s, static_cast<size_t>(shown));
  if (cv.flag == '-') sk.pad(cv.radix != 0 ? ' ' : cv.padc, padn);
}

// Digits of an unsigned 32-bit value in a radix, most significant first.
int utoa_radix(uint32_t v, int radix, bool upper, char* buf) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char tmp[40];
  int n = 0;
  do {
    tmp[n++] = digits[v % static_cast<uint32_t>(radix)];
    v /= static_cast<uint32_t>(radix);
  } while (v != 0);
  for (int i = 0; i < n; i++) buf[i] = tmp[n - 1 - i];
  buf[n] = '\0';
  return n;
}

// Decimal exponent of a value: 0 for 0, else the count of divisions by 10
// (while at least 10) or the negated count of multiplications (while below 1).
int decimal_exponent(double x) {
  if (x == 0.0) return 0;
  x = std::fabs(x);
  int e = 0;
  while (x >= 10.0) {
    x /= 10.0;
    e++;
  }
  while (x < 1.0) {
    x *= 10.0;
    e--;
  }
  return e;
}

char digit_char(double d) {
  int v = static_cast<int>(d);
  if (v < 0) v = 0;
  if (v > 9) v = 9;
  return static_cast<char>('0' + v);
}

// Removes trailing zeros and then a trailing point, when the text holds one.
int strip_gmode(char* buf, int n) {
  if (!memchr(buf, '.', static_cast<size_t>(n))) return n;
  while (n > 0 && buf[n - 1] == '0') n--;
  if (n > 0 && buf[n - 1] == '.') n--;
  buf[n] = '\0';
  return n;
}

// Fixed form of a non-negative value with `prec` decimals.
int fixed_digits(double value, int prec, bool gmode, char* buf) {
  double r = 0.5;
  for (int i = 0; i < prec; i++) r /= 10.0;
  value += r;
  int n = 0;
  double place = 1.0;
  if (value > 1.0) {
    while (value / 10.0 >= place) place *= 10.0;
  }
  while (place >= 1.0) {
    double d = std::trunc(value / place);
    if (d < 0) d = 0;
    if (d > 9) d = 9;
    value -= d * place;
    buf[n++] = digit_char(d);
    place /= 10.0;
  }
  if (prec > 0) {
    buf[n++] = '.';
    for (int i = 0; i < prec; i++) {
      value *= 10.0;
      double d = std::trunc(value);
      if (d < 0) d = 0;
      if (d > 9) d = 9;
      value -= d;
      buf[n++] = digit_char(d);
    }
  }
  buf[n] = '\0';
  if (gmode) n = strip_gmode(buf, n);
  return n;
}

// Exponent form of a non-negative value with `prec` decimals.
int exp_digits(double value, int prec, bool gmode, bool upper, char* buf) {
  int x = decimal_exponent(value);
  if (x > 0) {
    for (int i = 0; i < x; i++) value /= 10.0;
  } else {
    for (int i = 0; i < -x; i++) value *= 10.0;
  }
  double r = 0.5;
  for (int i = 0; i < prec; i++) r /= 10.0;
  value += r;
  if (value >= 10.0) {
    value /= 10.0;
    x++;
  }
  int n = 0;
  double d = std::trunc(value);
  if (d > 9) d = 9;
  buf[n++] = digit_char(d);
  buf[n++] = '.';
  for (int i = 0; i < prec; i++) {
    value = (value - d) * 10.0;
    d = std::trunc(value);
    if (d < 0) d = 0;
    if (d > 9) d = 9;
    buf[n++] = digit_char(d);
  }
  buf[n] = '\0';
  if (gmode) n = strip_gmode(buf, n);
  buf[n++] = upper ? 'E' : 'e';
  buf[n++] = x >= 0 ? '+' : '-';
  int ax = x < 0 ? -x : x;
  if (ax > 999) ax = 999;
  buf[n++] = static_cast<char>('0' + ax / 100);
  buf[n++] = static_cast<char>('0' + ax / 10 % 10);
  buf[n++] = static_cast<char>('0' + ax % 10);
  buf[n] = '\0';
  return n;
}

void emit_float(Sink& sk, Conv& cv, char conv, double value) {
  if (std::isinf(value) || std::isnan(value)) {
    const char* t = std::isnan(value) ? "NaN" : (value > 0 ? "+INF" : "-INF");
    long len = static_cast<long>(strlen(t));
    long padn = cv.width < 0 ? 0 : cv.width - len;
    if (cv.flag != '-') sk.pad(' ', padn);
    sk.text(t, static_cast<size_t>(len));
    if (cv.flag == '-') sk.pad(' ', padn);
    return;
  }
  cv.radix = 10;
  int prec = cv.prec < 0 ? 6 : static_cast<int>(cv.prec);
  if (prec > FMT_MAX_FLOAT_PRECISION) prec = FMT_MAX_FLOAT_PRECISION;
  if ((conv == 'e' || conv == 'E') && cv.prec == 0) cv.opts |= OPT_GMODE;
  if (conv == 'g' || conv == 'G') cv.opts |= OPT_GMODE;
  bool gmode = (cv.opts & OPT_GMODE) != 0;
  bool upper = (cv.opts & OPT_UPPER) != 0;

  bool use_fixed = conv == 'f';
  if (conv == 'g' || conv == 'G') {
    int x = decimal_exponent(value);
    use_fixed = x >= -4 && prec >= x;
  }
  if (value < 0) {
    value = -value;
    cv.sign = '-';
  } else if (cv.flag == '+') {
    cv.sign = '+';
  }
  char buf[FLOAT_BUF];
  int n = use_fixed ? fixed_digits(value, prec, gmode, buf)
                    : exp_digits(value, prec, gmode, upper, buf);
  emit(sk, cv, buf, n, false);
}

// The LAN conversions (FMT_OPT_LANCONV): %b radix 2, %B a boolean word,
// %p a tag id as segment:offset in upper-case hexadecimal.
void emit_lan_conv(Sink& sk, Conv& cv, char c, va_list* ap) {
  uint32_t v = (cv.opts & OPT_LONG) ? static_cast<uint32_t>(va_arg(*ap, unsigned long))
                                    : static_cast<uint32_t>(va_arg(*ap, unsigned int));
  char buf[48];
  if (c == 'b') {
    cv.opts |= OPT_UNSIGNED;
    cv.radix = 2;
    if (cv.prec == 0) cv.prec = 1;
    int n = utoa_radix(v, 2, false, buf);
    emit(sk, cv, buf, n, true);
  } else if (c == 'B') {
    static const char* const kWords[3][2] = {{"OFF", "ON"}, {"FALSE", "TRUE"}, {"LOW", "HIGH"}};
    int row = cv.prec == 0 || cv.prec == 1 ? 1 : cv.prec == 2 ? 2 : 0;
    const char* w = kWords[row][v != 0 ? 1 : 0];
    cv.prec = -1;  // a word is never cut
    cv.padc = ' ';
    emit(sk, cv, w, static_cast<long>(strlen(w)), true);
  } else {
    int n = utoa_radix(0x10000u | (v & 0xFFFFu), 16, true, buf);
    sk.text(buf + 1, static_cast<size_t>(n - 1));
    sk.put(':');
    n = utoa_radix(0x10000u | (v >> 16), 16, true, buf);
    sk.text(buf + 1, static_cast<size_t>(n - 1));
  }
}

void format_into(Sink& sk, const char* format, va_list* ap, unsigned options) {
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      if (*p == '\n' && (options & FMT_OPT_CRLF)) sk.put('\r');
      sk.put(*p++);
      continue;
    }
    p++;
    if (*p == '%') {
      sk.put('%');
      p++;
      continue;
    }
    Conv cv;
    if (*p == '-' || *p == '+') cv.flag = *p++;
    if (*p == '0') {
      cv.padc = '0';
      p++;
    }
    if (*p == '*') {
      cv.width = va_arg(*ap, int);
      p++;
    } else if (*p >= '0' && *p <= '9') {
      long w = 0;
      while (*p >= '0' && *p <= '9') {
        if (w < 100000000) w = w * 10 + (*p - '0');
        p++;
      }
      cv.width = w;
    }
    if (*p == '.') {
      p++;
      if (*p == '*') {
        long pr = va_arg(*ap, int);
        cv.prec = pr < 0 ? -1 : pr;
        p++;
      } else {
        long pr = 0;
        while (*p >= '0' && *p <= '9') {
          if (pr < 100000000) pr = pr * 10 + (*p - '0');
          p++;
        }
        cv.prec = pr;
      }
    }
    if (*p == 'l') {
      cv.opts |= OPT_LONG;
      p++;
    }
    char c = *p;
    if (c == '\0') break;  // the format ends inside a conversion
    p++;
    char buf[48];
    if ((options & FMT_OPT_LANCONV) && (c == 'b' || c == 'B' || c == 'p')) {
      emit_lan_conv(sk, cv, c, ap);
      continue;
    }
    switch (c) {
      case 'd':
      case 'i': {
        int32_t v = (cv.opts & OPT_LONG) ? static_cast<int32_t>(va_arg(*ap, long))
                                         : static_cast<int32_t>(va_arg(*ap, int));
        cv.radix = 10;
        if (cv.prec == 0) cv.prec = 1;
        uint32_t mag;
        if (v < 0) {
          cv.sign = '-';
          mag = 0u - static_cast<uint32_t>(v);
        } else {
          if (cv.flag == '+') cv.sign = '+';
          mag = static_cast<uint32_t>(v);
        }
        int n = utoa_radix(mag, 10, false, buf);
        emit(sk, cv, buf, n, true);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        uint32_t v = (cv.opts & OPT_LONG) ? static_cast<uint32_t>(va_arg(*ap, unsigned long))
                                          : static_cast<uint32_t>(va_arg(*ap, unsigned int));
        cv.opts |= OPT_UNSIGNED;
        if (c == 'X') cv.opts |= OPT_UPPER;
        cv.radix = c == 'u' ? 10 : c == 'o' ? 8 : 16;
        if (cv.prec == 0) cv.prec = 1;
        int n = utoa_radix(v, cv.radix, c == 'X', buf);
        emit(sk, cv, buf, n, true);
        break;
      }
      case 'c': {
        int v = va_arg(*ap, int);
        buf[0] = static_cast<char>(v & 0xFF);
        buf[1] = '\0';
        emit(sk, cv, buf, buf[0] ? 1 : 0, true);
        break;
      }
      case 's': {
        const char* s = va_arg(*ap, const char*);
        if (!s) s = "(null)";
        emit(sk, cv, s, static_cast<long>(strlen(s)), true);
        break;
      }
      case 'f':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        double v = va_arg(*ap, double);
        if (c == 'E' || c == 'G') cv.opts |= OPT_UPPER;
        emit_float(sk, cv, c, v);
        break;
      }
      default:
        sk.put(c);
        break;
    }
  }
}

int clamp_int(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

}  // namespace

int fmt_vsnformat_opts(char* out, size_t size, unsigned options, const char* format,
                       va_list args) {
  Sink sk{out, size, 0};
  va_list ap;
  va_copy(ap, args);
  if (format) format_into(sk, format, &ap, options);
  va_end(ap);
  sk.finish();
  return clamp_int(sk.count);
}

int fmt_vsnformat(char* out, size_t size, const char* format, va_list args) {
  return fmt_vsnformat_opts(out, size, 0, format, args);
}

int fmt_snprintf(char* out, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = fmt_vsnformat(out, size, format, ap);
  va_end(ap);
  return n;
}

int fmt_vformat(char* out, const char* format, va_list args) {
  int n = fmt_vsnformat(out, FMT_UNBOUNDED_MAX, format, args);
  return n < static_cast<int>(FMT_UNBOUNDED_MAX) ? n : static_cast<int>(FMT_UNBOUNDED_MAX) - 1;
}

int fmt_sprintf(char* out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = fmt_vformat(out, format, ap);
  va_end(ap);
  return n;
}
