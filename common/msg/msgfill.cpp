// Filling message texts with checked arguments (see msg.h).
//
// The text is read once, conversion by conversion. Each conversion is parsed
// with the grammar of the system's formatter (fmt.h); when it is one of the
// supported conversions and the arguments it takes have matching kinds, it
// is rebuilt from its parsed parts (so nothing unchecked from the text ever
// reaches the formatter) and converted by the formatter straight into the
// output. At the first conversion that does not pass, the output is started
// again with the plain text and every argument appended.
//
// Invariants:
// - Every byte goes through Out, which counts the whole length but stores
//   only while there is room for the terminating NUL.
// - An argument is read only at an index below nargs, and only as the member
//   its kind names.
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/msg/fmt.h"
#include "common/msg/fmtsink.h"
#include "common/msg/msg.h"

namespace {

// The formatter reads no width or precision above this from its digits;
// widths and precisions from * arguments are held to the same bound.
constexpr long long kMaxWidth = 100000000;

using Out = FmtSink;

// Converts one value with a format of one conversion built by emit()
// (never a text from a message file) at the end of the output.
// The format is not a literal on purpose: it is the conversion emit() rebuilt
// from parts it checked against the argument's kind, so the compiler's
// format check (clang's -Wformat-nonliteral) has nothing to check here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void convert(Out& o, const char* format, ...) {
  size_t at = o.pos();
  size_t avail = o.size - at;  // at least the byte for the NUL when size > 0
  va_list ap;
  va_start(ap, format);
  int n = fmt_vsnformat(o.size > 0 ? o.buf + at : nullptr, o.size > 0 ? avail : 0, format, ap);
  va_end(ap);
  o.count += static_cast<size_t>(n);
}
#pragma GCC diagnostic pop

// A conversion of the text, parsed.
struct Conv {
  char flag = 0;  // 0, '-' or '+'
  bool zero = false;
  long long width = -1;  // -1 absent
  long long prec = -1;   // -1 absent
  bool star_width = false;
  bool star_prec = false;
  bool is_long = false;
  char conv = 0;
};

bool is_integer_conv(char c) { return c && strchr("diuoxXc", c); }
bool is_float_conv(char c) { return c && strchr("eEfgG", c); }

bool is_integer_kind(MsgArgKind k) {
  return k == MSG_ARG_INT || k == MSG_ARG_UINT || k == MSG_ARG_CHAR;
}

bool matches(char conv, MsgArgKind k) {
  if (is_integer_conv(conv)) return is_integer_kind(k);
  if (conv == 's') return k == MSG_ARG_TEXT;
  if (is_float_conv(conv)) return k == MSG_ARG_DOUBLE;
  return false;
}

long long digits(const char** pp, const char* end) {
  long long v = 0;
  const char* p = *pp;
  while (p < end && *p >= '0' && *p <= '9') {
    if (v < kMaxWidth) v = v * 10 + (*p - '0');
    p++;
  }
  *pp = p;
  return v;
}

// Parses the conversion that starts just after a '%' at p; the pointer after
// it, or null when the text there (before end) is no supported conversion.
const char* parse_conv(const char* p, const char* end, Conv* cv) {
  if (p < end && (*p == '-' || *p == '+')) cv->flag = *p++;
  if (p < end && *p == '0') {
    cv->zero = true;
    p++;
  }
  if (p < end && *p == '*') {
    cv->star_width = true;
    p++;
  } else if (p < end && *p >= '0' && *p <= '9') {
    cv->width = digits(&p, end);
  }
  if (p < end && *p == '.') {
    p++;
    if (p < end && *p == '*') {
      cv->star_prec = true;
      p++;
    } else {
      cv->prec = digits(&p, end);
    }
  }
  if (p < end && *p == 'l') {
    cv->is_long = true;
    p++;
  }
  if (p >= end) return nullptr;
  cv->conv = *p++;
  if (!is_integer_conv(cv->conv) && cv->conv != 's' && !is_float_conv(cv->conv)) return nullptr;
  // %lc and %ls are wide characters and texts in C: never taken here.
  if (cv->is_long && (cv->conv == 'c' || cv->conv == 's')) return nullptr;
  return p;
}

// The value of an integer argument as a count for * (negative: absent).
long long star_value(const MsgArg& a) {
  long long v = a.kind == MSG_ARG_UINT ? (a.u > static_cast<unsigned long long>(kMaxWidth)
                                              ? kMaxWidth
                                              : static_cast<long long>(a.u))
                                       : a.i;
  if (v < 0) return -1;
  return v < kMaxWidth ? v : kMaxWidth;
}

// Converts a checked conversion with its argument.
void emit(Out& o, const Conv& cv, const MsgArg& a) {
  char format[48];
  size_t n = 0;
  format[n++] = '%';
  if (cv.flag) format[n++] = cv.flag;
  if (cv.zero) format[n++] = '0';
  if (cv.width >= 0) n += static_cast<size_t>(snprintf(format + n, sizeof format - n, "%lld", cv.width));
  if (cv.prec >= 0) n += static_cast<size_t>(snprintf(format + n, sizeof format - n, ".%lld", cv.prec));
  char c = cv.conv;
  if (c != 'c' && is_integer_conv(c)) format[n++] = 'l';
  format[n++] = c;
  format[n] = '\0';
  switch (c) {
    case 'd':
    case 'i':
      convert(o, format, a.kind == MSG_ARG_UINT ? static_cast<long>(a.u) : static_cast<long>(a.i));
      break;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      convert(o, format, a.kind == MSG_ARG_UINT ? static_cast<unsigned long>(a.u)
                                              : static_cast<unsigned long>(a.i));
      break;
    case 'c':
      convert(o, format, a.kind == MSG_ARG_UINT ? static_cast<int>(a.u) : static_cast<int>(a.i));
      break;
    case 's':
      convert(o, format, a.text);
      break;
    default:
      convert(o, format, a.d);
      break;
  }
}

// Fills text [p, end) with the arguments; false at the first conversion
// that does not pass. *used: the arguments taken.
bool fill_checked(Out& o, const char* p, const char* end, const MsgArg* args, int nargs,
                  int* used) {
  int k = 0;
  while (p < end) {
    if (*p != '%') {
      o.put(*p++);
      continue;
    }
    p++;
    if (p < end && *p == '%') {
      o.put('%');
      p++;
      continue;
    }
    Conv cv;
    p = parse_conv(p, end, &cv);
    if (!p) return false;
    if (cv.star_width) {
      if (k >= nargs || !is_integer_kind(args[k].kind)) return false;
      cv.width = star_value(args[k++]);
    }
    if (cv.star_prec) {
      if (k >= nargs || !is_integer_kind(args[k].kind)) return false;
      cv.prec = star_value(args[k++]);
    }
    if (k >= nargs || !matches(cv.conv, args[k].kind)) return false;
    emit(o, cv, args[k++]);
  }
  *used = k;
  return true;
}

// Appends " [a, b]" for the arguments; nothing when there are none.
void append_list(Out& o, const MsgArg* args, int nargs) {
  if (nargs <= 0) return;
  o.text(" [", 2);
  for (int k = 0; k < nargs; ++k) {
    if (k > 0) o.text(", ", 2);
    const MsgArg& a = args[k];
    char num[32];
    switch (a.kind) {
      case MSG_ARG_TEXT: {
        const char* s = a.text ? a.text : "(null)";
        o.text(s, strlen(s));
        break;
      }
      case MSG_ARG_INT:
        o.text(num, static_cast<size_t>(snprintf(num, sizeof num, "%lld", a.i)));
        break;
      case MSG_ARG_UINT:
        o.text(num, static_cast<size_t>(snprintf(num, sizeof num, "%llu", a.u)));
        break;
      case MSG_ARG_DOUBLE:
        convert(o, "%g", a.d);
        break;
      case MSG_ARG_CHAR:
        if (static_cast<char>(a.i)) o.put(static_cast<char>(a.i));
        break;
      default:
        o.put('?');  // a record whose kind was never set
        break;
    }
  }
  o.put(']');
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

}  // namespace

int msg_fill(char* buf, size_t size, const char* text, const MsgArg* args, int nargs) {
  if (!text) text = "";
  if (!args || nargs < 0) nargs = 0;
  Out o{buf, buf ? size : 0, 0};
  size_t len = strlen(text);
  size_t body = len;
  while (body > 0 && is_line_end(text[body - 1])) body--;
  int used = 0;
  if (fill_checked(o, text, text + body, args, nargs, &used)) {
    append_list(o, args + used, nargs - used);
  } else {
    o.count = 0;
    o.text(text, body);
    append_list(o, args, nargs);
  }
  o.text(text + body, len - body);
  o.finish();
  return o.count > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(o.count);
}

int msg_vfill(char* buf, size_t size, const char* text, int nargs, va_list args) {
  MsgArg list[MSG_VFILL_MAX];
  int n = nargs < 0 ? 0 : (nargs > MSG_VFILL_MAX ? MSG_VFILL_MAX : nargs);
  va_list ap;
  va_copy(ap, args);
  for (int k = 0; k < n; ++k) list[k] = va_arg(ap, MsgArg);
  va_end(ap);
  return msg_fill(buf, size, text, list, n);
}
