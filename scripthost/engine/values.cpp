// Values of the interpreter: reference-counted texts, conversions between
// the types, the binary operators and the built-in functions, and the value
// accessors that extension callbacks use.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scripthost/engine/codeblock.h"
#include "scripthost/engine/vm_int.h"

namespace {

// Upper limit on the byte length of a text. It is checked in str_alloc, in concat before the two
// lengths are added in 32 bits, and in the Space case, which allocates its own block.
constexpr uint32_t kMaxText = kBasTextMax;

bool is_space(char ch) { return ch == ' ' || ch == '\t'; }

// Parses a whole text as a number (blanks around it allowed; &H and &O
// forms). False when it is not one.
bool parse_number(const char* s, uint32_t n, double* out) {
  char buf[128];
  uint32_t a = 0, b = n;
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  // The size test leaves one byte of buf for the terminator that strtoull and strtod need, since
  // texts carry a length instead. A text that is blank or has 128 or more characters after
  // trimming is not a number.
  if (a == b || b - a >= sizeof buf) return false;
  memcpy(buf, s + a, b - a);
  buf[b - a] = 0;
  if (buf[0] == '&' && (buf[1] == 'h' || buf[1] == 'H' || buf[1] == 'o' || buf[1] == 'O')) {
    char* end = nullptr;
    const unsigned long long v = strtoull(buf + 2, &end, (buf[1] == 'h' || buf[1] == 'H') ? 16 : 8);
    // Stray characters after the digits, a missing digit part and anything wider than 32 bits are
    // refused. Up to four hex digits are then read as a signed 16-bit number and longer ones as
    // signed 32-bit: &HFFFF gives -1, &H10000 gives 65536, &HFFFFFFFF gives -1.
    if (!end || *end || end == buf + 2 || v > 0xFFFFFFFFull) return false;
    *out = v <= 0xFFFF ? static_cast<int16_t>(v) : static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }
  // strtod by itself would also take "inf", "nan" and C hex such as "0x10", so the characters are
  // restricted first. Misplaced but permitted ones, as in "1+2" or "1e", are caught afterwards
  // because strtod stops before the end.
  for (const char* p = buf; *p; ++p)
    if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E' || *p == '+' || *p == '-'))
      return false;
  char* end = nullptr;
  const double d = strtod(buf, &end);
  if (!end || *end || !isfinite(d)) return false;
  *out = d;
  return true;
}

// Val: the number at the start of a text, 0 when there is none.
double val_of(const char* s, uint32_t n) {
  // Unlike parse_number, this stops quietly at the first character that does not fit, so "12
  // apples" gives 12 and "apples" gives 0.
  uint32_t i = 0;
  while (i < n && is_space(s[i])) ++i;
  char buf[128];
  uint32_t k = 0;
  if (i + 1 < n && s[i] == '&' && (s[i + 1] == 'h' || s[i + 1] == 'H' || s[i + 1] == 'o' || s[i + 1] == 'O')) {
    const int base = (s[i + 1] == 'h' || s[i + 1] == 'H') ? 16 : 8;
    unsigned long long v = 0;
    // The loop ends as soon as v passes 32 bits, which keeps the 64-bit accumulator from wrapping
    // however many digits follow; such a number then yields 0. With no valid digit v stays 0.
    for (i += 2; i < n && v <= 0xFFFFFFFFull; ++i) {
      const char ch = s[i];
      int d = -1;
      if (ch >= '0' && ch <= '9') d = ch - '0';
      else if (base == 16 && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
      else if (base == 16 && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
      if (d < 0 || d >= base) break;
      v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    if (v > 0xFFFFFFFFull) return 0;
    return v <= 0xFFFF ? static_cast<int16_t>(v) : static_cast<int32_t>(static_cast<uint32_t>(v));
  }
  // Copies one character to buf and steps past it in the text. When buf is full the index still
  // advances, so the scanning loops end and the terminator has room.
  auto take = [&](char ch) {
    if (k + 1 < sizeof buf) buf[k++] = ch;
    ++i;
  };
  if (i < n && (s[i] == '-' || s[i] == '+')) take(s[i]);
  while (i < n && s[i] >= '0' && s[i] <= '9') take(s[i]);
  if (i < n && s[i] == '.') {
    take('.');
    while (i < n && s[i] >= '0' && s[i] <= '9') take(s[i]);
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    // An exponent counts only if a digit follows the letter and optional sign. Otherwise both
    // positions are put back to before the "e", so "12e+" is read as "12".
    const uint32_t save_i = i, save_k = k;
    take('e');
    if (i < n && (s[i] == '-' || s[i] == '+')) take(s[i]);
    if (i < n && s[i] >= '0' && s[i] <= '9') {
      while (i < n && s[i] >= '0' && s[i] <= '9') take(s[i]);
    } else {
      i = save_i;
      k = save_k;
    }
  }
  buf[k] = 0;
  const double d = strtod(buf, nullptr);
  return isfinite(d) ? d : 0;
}

}  // namespace

// ---- Texts ----
namespace {

// A text of `len` bytes, not filled in.
BasStr* str_alloc(uint32_t len) {
  if (len > kMaxText) return nullptr;
  const uint32_t cap = len < 16 ? 16 : len;
  BasStr* x = static_cast<BasStr*>(malloc(sizeof(BasStr) + cap));
  if (!x) return nullptr;
  x->refs = 1;
  x->len = len;
  x->cap = cap;
  return x;
}

}  // namespace

// No terminator is added, so readers of data must go by len. Bytes of value zero are therefore
// ordinary content.
BasStr* bas_str_new(const char* s, uint32_t len) {
  BasStr* x = str_alloc(len);
  if (x && len) memcpy(x->data, s, len);
  return x;
}

// Gives up what the value holds: one reference for a text, whose block is freed with the last one,
// or the whole array after its items have been cleared recursively. The value ends up Empty, so
// clearing it a second time does nothing.
void bas_value_clear(BasValue* v) {
  if (v->t == BAS_T_STRING && v->s) {
    if (--v->s->refs == 0) free(v->s);
  } else if (v->t == BAS_V_ARRAY && v->a) {
    for (uint32_t i = 0; i < v->a->count; ++i) bas_value_clear(&v->a->items[i]);
    free(v->a);
  }
  v->t = BAS_V_EMPTY;
  v->cls = BAS_NO_CLASS;
  v->i = 0;
}

// dst is overwritten without being released, so it must not own anything at this point. A text is
// shared by raising its count, and each copy then needs its own bas_value_clear.
void bas_value_copy(BasValue* dst, const BasValue* src) {
  *dst = *src;
  if (src->t == BAS_T_STRING && src->s) ++src->s->refs;
}

void bas_value_default(BasValue* v, uint8_t type) {
  memset(v, 0, sizeof *v);
  v->cls = BAS_NO_CLASS;
  // A type outside this list keeps the zero tag left by memset. For a listed type the zeroed
  // payload is the starting value: 0, False, an empty text through a null s, or an object with no
  // class.
  if (type == BAS_T_INTEGER || type == BAS_T_LONG || type == BAS_T_BOOLEAN ||
      type == BAS_T_DOUBLE || type == BAS_T_OBJECT || type == BAS_T_STRING || type == BAS_V_ARRAY)
    v->t = type;
}

// The pointer is borrowed from the value and holds only as long as the value keeps its text. A
// null s stands for the empty text and is reported as "" with length 0, so callers need no null
// check.
bool vm_text(const BasValue* v, const char** s, uint32_t* n) {
  if (v->t != BAS_T_STRING) return false;
  *s = v->s ? v->s->data : "";
  *n = v->s ? v->s->len : 0;
  return true;
}

// Stores a fresh copy with one reference; an empty text gets a null s and no allocation. The old
// content of out is not released, and out is left untouched when memory runs out.
int32_t vm_set_text(BasValue* out, const char* s, uint32_t n) {
  BasStr* x = nullptr;
  if (n) {
    x = bas_str_new(s, n);
    if (!x) return BAS_RT_NOMEM;
  }
  out->t = BAS_T_STRING;
  out->cls = BAS_NO_CLASS;
  out->s = x;
  return 0;
}

// ---- Conversions ----
int32_t vm_number(const BasValue* v, double* d) {
  switch (v->t) {
    case BAS_V_EMPTY: *d = 0; return 0;
    case BAS_T_INTEGER: case BAS_T_LONG: case BAS_T_BOOLEAN: *d = v->i; return 0;
    case BAS_T_DOUBLE: *d = v->d; return 0;
    case BAS_T_STRING: {
      const char* s;
      uint32_t n;
      vm_text(v, &s, &n);
      return parse_number(s, n, d) ? 0 : BAS_RT_TYPE;
    }
    default: return BAS_RT_TYPE;
  }
}

int32_t vm_round_long(double d, int32_t* out) {
  const double r = nearbyint(d);  // half to even
  // Rounding comes before the range test, so 2147483647.4 still fits and 2147483647.5 overflows.
  // The condition is written as a negation so that NaN, which fails each comparison, is refused
  // before the cast.
  if (!(r >= -2147483648.0 && r <= 2147483647.0)) return BAS_RT_OVERFLOW;
  *out = static_cast<int32_t>(r);
  return 0;
}

int32_t vm_long(const BasValue* v, int32_t* out) {
  if (v->t == BAS_T_INTEGER || v->t == BAS_T_LONG || v->t == BAS_T_BOOLEAN) {
    *out = v->i;
    return 0;
  }
  double d;
  const int32_t e = vm_number(v, &d);
  return e ? e : vm_round_long(d, out);
}

int32_t vm_truth(const BasValue* v, bool* out) {
  if (v->t == BAS_T_STRING) {
    const char* s;
    uint32_t n;
    vm_text(v, &s, &n);
    // The words match in any letter case but must be the entire text, without blanks. Other texts
    // go through vm_number: "0" is false, "2" is true and "yes" is a type error.
    if (n == 4 && strncasecmp(s, "true", 4) == 0) return *out = true, 0;
    if (n == 5 && strncasecmp(s, "false", 5) == 0) return *out = false, 0;
  }
  double d;
  const int32_t e = vm_number(v, &d);
  *out = d != 0;
  return e;
}

// The text of a number as CStr gives it.
uint32_t vm_format(const BasValue* v, char* buf, size_t size) {
  int n = 0;
  switch (v->t) {
    case BAS_V_EMPTY: buf[0] = 0; return 0;
    case BAS_T_BOOLEAN: n = snprintf(buf, size, "%s", v->i ? "True" : "False"); break;
    case BAS_T_INTEGER: case BAS_T_LONG: n = snprintf(buf, size, "%d", v->i); break;
    case BAS_T_DOUBLE: {
      const double d = v->d == 0 ? 0.0 : v->d;  // no "-0"
      // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 prints as 0.3. Large
      // values switch to exponent form, so 1e20 becomes 1E+20 after the letter is raised.
      n = snprintf(buf, size, "%.15g", d);
      for (int i = 0; i < n; ++i)
        if (buf[i] == 'e') buf[i] = 'E';
      break;
    }
    default: buf[0] = 0; return 0;
  }
  return n < 0 ? 0 : static_cast<uint32_t>(n);
}

// A text is shared rather than copied, so the result must be treated as read-only and cleared by
// the caller. Objects and arrays have no text form.
int32_t vm_to_text(const BasValue* v, BasValue* out) {
  if (v->t == BAS_T_STRING) {
    bas_value_copy(out, v);
    return 0;
  }
  if (v->t == BAS_T_OBJECT || v->t == BAS_V_ARRAY) return BAS_RT_TYPE;
  char buf[64];
  const uint32_t n = vm_format(v, buf, sizeof buf);
  return vm_set_text(out, buf, n);
}

// Converts v to the declared type. On an error out is left as it was; on success it is overwritten
// without being released, so the caller must have cleared it.
int32_t vm_convert(const BasValue* v, uint8_t type, BasValue* out) {
  switch (type) {
    case BAS_T_VARIANT:
      bas_value_copy(out, v);
      return 0;
    case BAS_T_OBJECT:
      if (v->t != BAS_T_OBJECT) return BAS_RT_TYPE;
      *out = *v;
      return 0;
    case BAS_T_STRING:
      return vm_to_text(v, out);
    case BAS_T_BOOLEAN: {
      bool b;
      const int32_t e = vm_truth(v, &b);
      if (e) return e;
      bas_value_default(out, BAS_T_BOOLEAN);
      out->i = b ? -1 : 0;
      return 0;
    }
    case BAS_T_DOUBLE: {
      double d;
      const int32_t e = vm_number(v, &d);
      if (e) return e;
      bas_value_default(out, BAS_T_DOUBLE);
      out->d = d;
      return 0;
    }
    case BAS_T_INTEGER: case BAS_T_LONG: {
      int32_t x;
      const int32_t e = vm_long(v, &x);
      if (e) return e;
      // The range is tested after rounding: 32767.4 becomes 32767, while 32767.5 rounds to 32768
      // and overflows as an Integer.
      if (type == BAS_T_INTEGER && (x < -32768 || x > 32767)) return BAS_RT_OVERFLOW;
      bas_value_default(out, type);
      out->i = x;
      return 0;
    }
    default:
      return BAS_RT_TYPE;
  }
}

// ---- Operators ----
namespace {

// The numeric rank of an operand: 1 Integer (and Boolean, empty), 2 Long,
// 3 Double; texts take part as Doubles.
int32_t rank_of(const BasValue* v, double* d, int32_t* rank) {
  switch (v->t) {
    case BAS_V_EMPTY: *rank = 1; *d = 0; return 0;
    case BAS_T_INTEGER: case BAS_T_BOOLEAN: *rank = 1; *d = v->i; return 0;
    case BAS_T_LONG: *rank = 2; *d = v->i; return 0;
    case BAS_T_DOUBLE: *rank = 3; *d = v->d; return 0;
    case BAS_T_STRING: *rank = 3; return vm_number(v, d);
    default: return BAS_RT_TYPE;
  }
}

// Range check and store for whole results, computed in 64 bits by the callers. A result does not
// widen to the next type: Integer 32767 + 1 is an overflow, while the same sum with a Long operand
// gives 32768.
int32_t set_int(BasValue* out, int64_t x, int32_t rank) {
  if (rank == 1) {
    if (x < -32768 || x > 32767) return BAS_RT_OVERFLOW;
    out->t = BAS_T_INTEGER;
  } else {
    if (x < INT32_MIN || x > INT32_MAX) return BAS_RT_OVERFLOW;
    out->t = BAS_T_LONG;
  }
  out->cls = BAS_NO_CLASS;
  out->i = static_cast<int32_t>(x);
  return 0;
}
int32_t set_double(BasValue* out, double d) {
  // Keeps NaN and infinity out of stored values. A power with no real result, such as (-8) ^ 0.5,
  // is a bad argument, and one too large for a double is an overflow.
  if (isnan(d)) return BAS_RT_ARG;
  if (!isfinite(d)) return BAS_RT_OVERFLOW;
  out->t = BAS_T_DOUBLE;
  out->cls = BAS_NO_CLASS;
  out->d = d;
  return 0;
}
void set_bool(BasValue* out, bool b) {
  out->t = BAS_T_BOOLEAN;
  out->cls = BAS_NO_CLASS;
  // True is stored as -1, all bits set, which lets And, Or, Xor and Not work on Booleans and whole
  // numbers with the same bit operations.
  out->i = b ? -1 : 0;
}

bool textual(const BasValue* v) { return v->t == BAS_T_STRING || v->t == BAS_V_EMPTY; }

int32_t concat(const BasValue* a, const BasValue* b, BasValue* out) {
  // Both temporaries start zeroed so that the clears at the end are valid even if a conversion
  // fails part way.
  BasValue ta{}, tb{};
  int32_t e = vm_to_text(a, &ta);
  if (!e) e = vm_to_text(b, &tb);
  if (!e) {
    const char *sa, *sb;
    uint32_t na, nb;
    vm_text(&ta, &sa, &na);
    vm_text(&tb, &sb, &nb);
    if (static_cast<uint64_t>(na) + nb > kMaxText) {
      e = BAS_RT_NOMEM;
    } else if (!na || !nb) {
      // With one side empty the other text is shared instead of copied. The extra reference taken
      // here outlives the clearing of ta and tb.
      bas_value_copy(out, na ? &ta : &tb);
    } else {
      BasStr* x = str_alloc(na + nb);
      if (!x) {
        e = BAS_RT_NOMEM;
      } else {
        memcpy(x->data, sa, na);
        memcpy(x->data + na, sb, nb);
        out->t = BAS_T_STRING;
        out->cls = BAS_NO_CLASS;
        out->s = x;
      }
    }
  }
  bas_value_clear(&ta);
  bas_value_clear(&tb);
  return e;
}

int32_t compare(const BasValue* a, const BasValue* b, int* cmp) {
  // Bytewise comparison applies when at least one side is a text and the other is a text or Empty,
  // which acts as "". Two Empty values, or a text and a number, are compared as numbers instead,
  // so "10" equals 10 and "abc" against 10 is a type error.
  if (textual(a) && textual(b) && (a->t == BAS_T_STRING || b->t == BAS_T_STRING)) {
    const char *sa, *sb;
    uint32_t na = 0, nb = 0;
    if (a->t == BAS_T_STRING) vm_text(a, &sa, &na);
    if (b->t == BAS_T_STRING) vm_text(b, &sb, &nb);
    const uint32_t n = na < nb ? na : nb;
    int c = n ? memcmp(na ? sa : "", nb ? sb : "", n) : 0;
    // When the common part is equal the shorter text sorts first: "ab" comes before "abc". Upper
    // and lower case differ.
    if (!c) c = na < nb ? -1 : na > nb ? 1 : 0;
    *cmp = c;
    return 0;
  }
  if (a->t == BAS_T_OBJECT || b->t == BAS_T_OBJECT) return BAS_RT_TYPE;
  if ((a->t == BAS_T_INTEGER || a->t == BAS_T_LONG) && (b->t == BAS_T_INTEGER || b->t == BAS_T_LONG)) {
    *cmp = a->i < b->i ? -1 : a->i > b->i ? 1 : 0;
    return 0;
  }
  double x, y;
  int32_t e = vm_number(a, &x);
  if (!e) e = vm_number(b, &y);
  if (e) return e;
  *cmp = x < y ? -1 : x > y ? 1 : 0;
  return 0;
}

}  // namespace

// Runs one binary operator. out is written only on success and without releasing what it held.
// Whole-number pairs are settled in the first switch where possible; concatenation, Is and
// comparisons come next, and the remaining operators work on ranked doubles.
int32_t vm_binary(uint8_t op, const BasValue* a, const BasValue* b, BasValue* out) {
  // Integer and Long operands on the common paths.
  const bool ia = a->t == BAS_T_INTEGER || a->t == BAS_T_LONG;
  const bool ib = b->t == BAS_T_INTEGER || b->t == BAS_T_LONG;
  if (ia && ib) {
    const int32_t rank = (a->t == BAS_T_LONG || b->t == BAS_T_LONG) ? 2 : 1;
    // Widening to 64 bits keeps each of these operations exact, including -2147483648 divided by
    // -1, so set_int sees the true result and can report the overflow.
    const int64_t x = a->i, y = b->i;
    switch (op) {
      case BC_BIN_ADD: return set_int(out, x + y, rank);
      case BC_BIN_SUB: return set_int(out, x - y, rank);
      case BC_BIN_MUL: return set_int(out, x * y, rank);
      case BC_BIN_MOD: if (!y) return BAS_RT_DIV0; return set_int(out, x % y, rank);
      case BC_BIN_IDIV: if (!y) return BAS_RT_DIV0; return set_int(out, x / y, rank);
      case BC_BIN_EQ: set_bool(out, x == y); return 0;
      case BC_BIN_NE: set_bool(out, x != y); return 0;
      case BC_BIN_LT: set_bool(out, x < y); return 0;
      case BC_BIN_GT: set_bool(out, x > y); return 0;
      case BC_BIN_LE: set_bool(out, x <= y); return 0;
      case BC_BIN_GE: set_bool(out, x >= y); return 0;
      default: break;
    }
  }
  switch (op) {
    case BC_BIN_CAT:
      return concat(a, b, out);
    case BC_BIN_IS:
      if (a->t != BAS_T_OBJECT || b->t != BAS_T_OBJECT) return BAS_RT_TYPE;
      // Two references without a class are equal whatever their w holds; otherwise both class and
      // w must match.
      set_bool(out, a->cls == b->cls && (a->cls == BAS_NO_CLASS || a->w == b->w));
      return 0;
    case BC_BIN_EQ: case BC_BIN_NE: case BC_BIN_LT: case BC_BIN_GT: case BC_BIN_LE:
    case BC_BIN_GE: {
      int c;
      const int32_t e = compare(a, b, &c);
      if (e) return e;
      const bool r = op == BC_BIN_EQ ? c == 0 : op == BC_BIN_NE ? c != 0 : op == BC_BIN_LT ? c < 0
                   : op == BC_BIN_GT ? c > 0 : op == BC_BIN_LE ? c <= 0 : c >= 0;
      set_bool(out, r);
      return 0;
    }
    case BC_BIN_ADD:
      // Plus joins only when both sides are texts. With one text and one number it adds, so "2" +
      // 3 gives the Double 5.
      if (a->t == BAS_T_STRING && b->t == BAS_T_STRING) return concat(a, b, out);
      break;
    default:
      break;
  }
  double x, y;
  int32_t ra, rb;
  int32_t e = rank_of(a, &x, &ra);
  if (!e) e = rank_of(b, &y, &rb);
  if (e) return e;
  const int32_t rank = ra > rb ? ra : rb;
  switch (op) {
    case BC_BIN_ADD: return rank == 3 ? set_double(out, x + y) : set_int(out, static_cast<int64_t>(x) + static_cast<int64_t>(y), rank);
    case BC_BIN_SUB: return rank == 3 ? set_double(out, x - y) : set_int(out, static_cast<int64_t>(x) - static_cast<int64_t>(y), rank);
    case BC_BIN_MUL: return rank == 3 ? set_double(out, x * y) : set_int(out, static_cast<int64_t>(x) * static_cast<int64_t>(y), rank);
    case BC_BIN_DIV:
      if (y == 0) return BAS_RT_DIV0;
      return set_double(out, x / y);
    case BC_BIN_POW: return set_double(out, pow(x, y));
    case BC_BIN_MOD: case BC_BIN_IDIV: case BC_BIN_AND: case BC_BIN_OR: case BC_BIN_XOR: {
      int32_t p, q;
      // Both operands are rounded to whole numbers before the operation, so 7.5 Mod 2 is 8 Mod 2,
      // which is 0. A divisor such as 0.4 rounds to 0 and is reported as division by zero.
      if ((e = vm_round_long(x, &p)) != 0 || (e = vm_round_long(y, &q)) != 0) return e;
      // Double and text operands give a Long here, since the values have just been rounded to 32
      // bits.
      const int32_t r2 = rank == 1 ? 1 : 2;
      if (op == BC_BIN_MOD || op == BC_BIN_IDIV) {
        if (!q) return BAS_RT_DIV0;
        if (op == BC_BIN_MOD) return set_int(out, static_cast<int64_t>(p) % q, r2);
        return set_int(out, static_cast<int64_t>(p) / q, r2);
      }
      const int32_t v = op == BC_BIN_AND ? (p & q) : op == BC_BIN_OR ? (p | q) : (p ^ q);
      // Two Booleans stay Boolean, while a mixed pair gives the plain bits: True And 5 is -1 & 5,
      // the Integer 5.
      if (a->t == BAS_T_BOOLEAN && b->t == BAS_T_BOOLEAN) {
        set_bool(out, v != 0);
        return 0;
      }
      return set_int(out, v, r2);
    }
    default:
      return BAS_RT_TYPE;
  }
}

int32_t vm_negate(const BasValue* a, BasValue* out) {
  double x;
  int32_t r;
  const int32_t e = rank_of(a, &x, &r);
  if (e) return e;
  if (r == 3) return set_double(out, -x);
  // Negating in 64 bits lets set_int catch the lowest values: the Integer -32768 would become
  // 32768 and overflows. A Boolean comes out as an Integer, so -True is 1.
  return set_int(out, -static_cast<int64_t>(x), r);
}

int32_t vm_not(const BasValue* a, BasValue* out) {
  if (a->t == BAS_T_BOOLEAN) {
    set_bool(out, a->i == 0);
    return 0;
  }
  double x;
  int32_t r;
  int32_t e = rank_of(a, &x, &r);
  int32_t p;
  if (!e) e = vm_round_long(x, &p);
  if (e) return e;
  // For numbers this flips the bits after rounding: Not 5 is -6, and Not 2.5 rounds to 2 and gives
  // the Long -3.
  return set_int(out, ~p, r == 1 ? 1 : 2);
}

// ---- Built-in functions ----
namespace {

// tmp owns a reference that keeps *s alive, so the caller clears tmp only after its last use of s.
// On an error tmp holds nothing new.
int32_t arg_text(const BasValue* v, BasValue* tmp, const char** s, uint32_t* n) {
  const int32_t e = vm_to_text(v, tmp);
  if (!e) vm_text(tmp, s, n);
  return e;
}

int32_t arg_count(const BasValue* v, int32_t* n) {
  const int32_t e = vm_long(v, n);
  if (e) return e;
  return *n < 0 ? BAS_RT_ARG : 0;
}

// Handles the functions whose first argument is read as a text, numbers included: Len(123) is 3.
// Once that argument is converted, errors leave through break so that tmp is cleared.
int32_t text_fn(uint8_t fn, const BasValue* args, uint8_t n, BasValue* out) {
  BasValue tmp{};
  const char* s;
  uint32_t len;
  int32_t e = arg_text(&args[0], &tmp, &s, &len);
  if (e) return e;
  switch (fn) {
    case BC_FN_LEN: set_int(out, len, 2); break;
    case BC_FN_LEFT: case BC_FN_RIGHT: {
      int32_t k;
      if ((e = arg_count(&args[1], &k)) != 0) break;
      // A count past the end is cut to the length, so Left("abc", 10) is "abc". This also keeps s
      // + len - take inside the text for Right.
      const uint32_t take = static_cast<uint32_t>(k) < len ? static_cast<uint32_t>(k) : len;
      e = vm_set_text(out, fn == BC_FN_LEFT ? s : s + len - take, take);
      break;
    }
    case BC_FN_MID: {
      // The default count stands for "to the end" when the third argument is absent; the limit to
      // avail below reduces it.
      int32_t start, k = INT32_MAX;
      if ((e = vm_long(&args[1], &start)) != 0) break;
      if (start < 1) {
        e = BAS_RT_ARG;
        break;
      }
      if (n == 3 && (e = arg_count(&args[2], &k)) != 0) break;
      const uint32_t from = static_cast<uint32_t>(start) - 1;
      // Positions start at 1. Mid("hello", 4, 10) has from 3 and avail 2, giving "lo"; a start
      // beyond the end gives an empty text instead of an error.
      const uint32_t avail = from < len ? len - from : 0;
      const uint32_t take = static_cast<uint32_t>(k) < avail ? static_cast<uint32_t>(k) : avail;
      e = vm_set_text(out, s + (from < len ? from : len), take);
      break;
    }
    case BC_FN_UCASE: case BC_FN_LCASE: {
      // The letters are changed in a fresh copy because the argument's block may be shared with
      // other values. For an empty text out->s is null, but the loop does not run. Only ASCII
      // letters change.
      if ((e = vm_set_text(out, s, len)) != 0) break;
      for (uint32_t i = 0; i < len; ++i) {
        char& ch = out->s->data[i];
        if (fn == BC_FN_UCASE && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
        if (fn == BC_FN_LCASE && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      }
      break;
    }
    case BC_FN_TRIM: case BC_FN_LTRIM: case BC_FN_RTRIM: {
      // Both ends move toward each other and stop when they meet, so a text of spaces becomes
      // empty. Tabs are kept, although the number parsers skip them.
      uint32_t a = 0, b = len;
      if (fn != BC_FN_RTRIM)
        while (a < b && s[a] == ' ') ++a;
      if (fn != BC_FN_LTRIM)
        while (b > a && s[b - 1] == ' ') --b;
      e = vm_set_text(out, s + a, b - a);
      break;
    }
    case BC_FN_VAL: set_double(out, val_of(s, len)); break;
    case BC_FN_ASC:
      if (!len) e = BAS_RT_ARG;
      else set_int(out, static_cast<uint8_t>(s[0]), 1);
      break;
    default: e = BAS_RT_TYPE;
  }
  bas_value_clear(&tmp);
  return e;
}

int32_t instr(const BasValue* args, uint8_t n, BasValue* out) {
  int32_t start = 1;
  if (n == 3) {
    const int32_t e = vm_long(&args[0], &start);
    if (e) return e;
    if (start < 1) return BAS_RT_ARG;
    // Skipping the optional start argument lets the rest of the function find the two texts at
    // indexes 0 and 1 in both call forms.
    ++args;
  }
  BasValue t1{}, t2{};
  const char *a, *b;
  uint32_t na, nb;
  int32_t e = arg_text(&args[0], &t1, &a, &na);
  if (!e) e = arg_text(&args[1], &t2, &b, &nb);
  if (!e) {
    int64_t pos = 0;
    const uint32_t from = static_cast<uint32_t>(start) - 1;
    // This test comes first so that na - from cannot wrap below. An empty search text is found at
    // start itself, even just past the end: InStr(4, "abc", "") is 4.
    if (from <= na) {
      if (!nb) {
        pos = start;
      } else if (nb <= na - from) {
        const char* hit = static_cast<const char*>(memmem(a + from, na - from, b, nb));
        // The position counts from the beginning of the whole text, not from start: InStr(2,
        // "abcabc", "a") is 4. No match leaves 0.
        if (hit) pos = hit - a + 1;
      }
    }
    set_int(out, pos, 2);
  }
  bas_value_clear(&t1);
  bas_value_clear(&t2);
  return e;
}

}  // namespace

int32_t vm_builtin(uint8_t fn, const BasValue* args, uint8_t n, BasValue* out) {
  // Objects and arrays are turned away here for all functions, so the cases below deal with plain
  // values alone.
  for (uint8_t i = 0; i < n; ++i)
    if (args[i].t == BAS_T_OBJECT || args[i].t == BAS_V_ARRAY) return BAS_RT_TYPE;
  // out is reset before the arguments are read, so it must not be one of them and must not own
  // anything.
  bas_value_default(out, BAS_V_EMPTY);
  switch (fn) {
    case BC_FN_LEN: case BC_FN_LEFT: case BC_FN_RIGHT: case BC_FN_MID: case BC_FN_UCASE:
    case BC_FN_LCASE: case BC_FN_TRIM: case BC_FN_LTRIM: case BC_FN_RTRIM: case BC_FN_VAL:
    case BC_FN_ASC:
      return text_fn(fn, args, n, out);
    case BC_FN_INSTR:
      return instr(args, n, out);
    case BC_FN_SPACE: {
      int32_t k;
      const int32_t e = arg_count(&args[0], &k);
      if (e) return e;
      if (static_cast<uint32_t>(k) > kMaxText) return BAS_RT_NOMEM;
      if (!k) return vm_set_text(out, "", 0);
      BasStr* x = static_cast<BasStr*>(malloc(sizeof(BasStr) + static_cast<uint32_t>(k)));
      if (!x) return BAS_RT_NOMEM;
      x->refs = 1;
      x->len = x->cap = static_cast<uint32_t>(k);
      memset(x->data, ' ', static_cast<uint32_t>(k));
      out->t = BAS_T_STRING;
      out->s = x;
      return 0;
    }
    case BC_FN_STR: {
      double d;
      const int32_t e = vm_number(&args[0], &d);
      if (e) return e;
      // A plain copy that takes no reference, which is why num is not cleared. Text and Empty
      // arguments are replaced by their number so that vm_format does not return an empty text for
      // them.
      BasValue num = args[0];
      if (num.t == BAS_T_STRING || num.t == BAS_V_EMPTY) set_double(&num, d);
      char buf[64];
      buf[0] = ' ';
      const uint32_t k = vm_format(&num, buf + 1, sizeof buf - 1);
      // The blank in buf[0] takes the place of the sign: Str(5) is " 5" and Str(-5) is "-5".
      return d < 0 ? vm_set_text(out, buf + 1, k) : vm_set_text(out, buf, k + 1);
    }
    case BC_FN_CHR: {
      int32_t k;
      const int32_t e = vm_long(&args[0], &k);
      if (e) return e;
      if (k < 0 || k > 255) return BAS_RT_ARG;
      const char ch = static_cast<char>(k);
      return vm_set_text(out, &ch, 1);
    }
    case BC_FN_HEX: {
      int32_t k;
      const int32_t e = vm_long(&args[0], &k);
      if (e) return e;
      char buf[16];
      // A negative Integer or Boolean is shown in 16 bits and other negatives in 32: Hex of the
      // Integer -1 is FFFF, of the Long -1 FFFFFFFF.
      const bool narrow = (args[0].t == BAS_T_INTEGER || args[0].t == BAS_T_BOOLEAN) && k < 0;
      const int m = snprintf(buf, sizeof buf, "%X", narrow ? static_cast<uint32_t>(k) & 0xFFFFu
                                                            : static_cast<uint32_t>(k));
      return vm_set_text(out, buf, static_cast<uint32_t>(m));
    }
    case BC_FN_CINT: return vm_convert(&args[0], BAS_T_INTEGER, out);
    case BC_FN_CLNG: return vm_convert(&args[0], BAS_T_LONG, out);
    case BC_FN_CDBL: return vm_convert(&args[0], BAS_T_DOUBLE, out);
    case BC_FN_CSTR: return vm_convert(&args[0], BAS_T_STRING, out);
    case BC_FN_CBOOL: return vm_convert(&args[0], BAS_T_BOOLEAN, out);
    case BC_FN_ABS: case BC_FN_INT: case BC_FN_FIX: case BC_FN_SGN: case BC_FN_SQR: {
      double x;
      int32_t r;
      const int32_t e = rank_of(&args[0], &x, &r);
      if (e) return e;
      if (fn == BC_FN_SGN) return set_int(out, x > 0 ? 1 : x < 0 ? -1 : 0, 1);
      if (fn == BC_FN_SQR) return x < 0 ? BAS_RT_ARG : set_double(out, sqrt(x));
      // The result keeps the operand's rank, so Abs of the Integer -32768 is an overflow.
      if (fn == BC_FN_ABS) return r == 3 ? set_double(out, fabs(x)) : set_int(out, static_cast<int64_t>(fabs(x)), r);
      // Int rounds down and Fix cuts toward zero: -2.5 gives -3 and -2 respectively.
      const double y = fn == BC_FN_INT ? floor(x) : trunc(x);
      return r == 3 ? set_double(out, y) : set_int(out, static_cast<int64_t>(y), r);
    }
    default:
      return BAS_RT_TYPE;
  }
}

// ---- Values seen by extension callbacks ----
int32_t bas_args_count(const BasArgs* args) { return args ? args->count : 0; }
BasValue* bas_args_at(BasArgs* args, int32_t index) {
  return args && index >= 0 && index < args->count ? &args->items[index] : nullptr;
}
int32_t bas_value_type(const BasValue* v) {
  return v && v->t != BAS_V_ARRAY ? v->t : 0;
}
int32_t bas_value_long(const BasValue* v) {
  int32_t x = 0;
  // Callbacks have no error channel here, so null, texts, objects, arrays and out-of-range numbers
  // all read as 0. Even a text like "12" is not parsed.
  if (!v || v->t == BAS_T_STRING || vm_long(v, &x)) return 0;
  return x;
}
double bas_value_double(const BasValue* v) {
  double d = 0;
  if (!v || v->t == BAS_T_STRING || vm_number(v, &d)) return 0;
  return d;
}
// The pointer is borrowed and the bytes are not terminated, so a caller must use len and copy what
// it wants to keep. Null means the value is not a text; an empty text gives "".
const char* bas_value_text(const BasValue* v, uint32_t* len) {
  const char* s;
  uint32_t n;
  if (!v || !vm_text(v, &s, &n)) return nullptr;
  if (len) *len = n;
  return s;
}
intptr_t bas_value_object(const BasValue* v) {
  return v && v->t == BAS_T_OBJECT && v->cls != BAS_NO_CLASS ? v->w : 0;
}
void bas_value_set_long(BasValue* v, int32_t x) {
  if (!v) return;
  bas_value_clear(v);
  set_int(v, x, 2);
}
void bas_value_set_double(BasValue* v, double x) {
  if (!v) return;
  bas_value_clear(v);
  // NaN and infinity are refused by set_double; the value then becomes the Long 0.
  if (set_double(v, x)) set_int(v, 0, 2);
}
void bas_value_set_bool(BasValue* v, int32_t truth) {
  if (!v) return;
  bas_value_clear(v);
  set_bool(v, truth != 0);
}
int32_t bas_value_set_text(BasValue* v, const char* s, uint32_t len) {
  if (!v || (len && !s)) return 0;
  BasValue t{};
  // The new text is built before the old one is released, because s may point into the text v
  // holds now. On failure v keeps its content and the result is 0.
  if (vm_set_text(&t, s, len)) return 0;
  bas_value_clear(v);
  *v = t;
  return 1;
}
void bas_value_set_object(BasValue* v, intptr_t word) {
  // Replaces the word of an object that already has a class; on other values the call has no
  // effect, so the class cannot be set this way.
  if (!v || v->t != BAS_T_OBJECT || v->cls == BAS_NO_CLASS) return;
  v->w = word;
}
