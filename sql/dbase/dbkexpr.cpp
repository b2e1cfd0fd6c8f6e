// Key expressions: a recursive-descent parser that turns the expression text
// into a list of parts, each knowing the field offset it reads and the bytes
// it contributes to the key; evaluation copies or formats those bytes.
//
// Invariants: a compiled expression never reads outside its file's record
// length (offsets and lengths come from the file's field descriptors), and
// its key length is the sum of its parts' lengths, at most kExprKeyMax.
#include "sql/dbase/dbkexpr.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/base/strcopy.h"

namespace {

// Number, day and logical parts must be the whole expression; expr_parse() refuses them next to
// others. The remaining kinds give text and can be joined with +.
enum PartKind { kField, kStr, kDtos, kIif, kLiteral, kNumber, kDay, kLogical };

// One operand of the expression, resolved at parse time so that building a key needs no field
// lookup.
struct KeyPart {
  PartKind kind;
  int offset = 0;   // of the field in the record
  int flen = 0;     // field length
  int len = 0;      // bytes of the key
  int dec = 0;      // STR decimals
  std::string a, b; // IIF results (padded to len) or the literal
};

}  // namespace

// The text is a copy, so the pointer from expr_text() stays valid until expr_free(), whatever the
// caller does with its own string.
struct DbkExpr {
  std::string text;
  std::vector<KeyPart> parts;
  char type = 'C';
  int key_len = 0;
};

namespace {

// The text must end in a zero byte: no scanning loop steps over it, which is what bounds pos. The
// methods return false on failure and leave the reason in err.
struct Parser {
  DbfData* d;
  const char* s;
  size_t pos = 0;
  int err = 0;
  // The word the failure names (a field or function name of the text),
  // kept as a copy: the name parsed from the text dies with its function.
  std::string what{};
  bool has_what = false;

  void blanks() {
    while (s[pos] == ' ' || s[pos] == '\t') ++pos;
  }
  // Only the first failure is kept, so callers may fail again on the way out without hiding the
  // cause. The constant false lets them return the call directly.
  bool fail(int code, const char* w = nullptr) {
    if (!err) {
      err = code;
      has_what = w != nullptr;
      if (w) what = w;
    }
    return false;
  }
  bool name(std::string* out) {
    blanks();
    size_t b = pos;
    while (isalnum(static_cast<unsigned char>(s[pos])) || s[pos] == '_') ++pos;
    *out = std::string(s + b, pos - b);
    return pos > b;
  }
  bool expect(char c, int code) {
    blanks();
    if (s[pos] != c) return fail(code);
    ++pos;
    return true;
  }
  // Resolves a field name and checks its type against the letters in types. A missing name is
  // reported as an incomplete expression at the end of the text and as an unknown value elsewhere.
  bool field(DbfField** f, const char* types) {
    std::string n;
    blanks();
    if (!name(&n)) return fail(s[pos] ? E4UNREC_VALUE : E4COMPLETE);
    blanks();
    // A name qualified by a data file, such as DATA->FIELD, is refused and the failure names the
    // qualifier.
    if (s[pos] == '-' && s[pos + 1] == '>') return fail(E4DATA_NAME, n.c_str());
    *f = dbf_field_by_name(d, n.c_str());
    if (!*f) return fail(E4UNREC_VALUE, n.c_str());
    if (!strchr(types, fld_type(*f))) return fail(E4TYPE_SUB, n.c_str());
    return true;
  }
  // Accepts one to three digits without sign, so atoi() can neither overflow nor yield a negative
  // value: 999 passes, 1000 fails.
  bool number(int* v) {
    blanks();
    size_t b = pos;
    while (isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos == b || pos - b > 3) return fail(E4TYPE_SUB);
    *v = atoi(std::string(s + b, pos - b).c_str());
    return true;
  }
  // There is no escape character, but the other quote may appear inside, as in "it's". On success
  // pos is just behind the closing quote.
  bool literal(std::string* out) {
    blanks();
    char q = s[pos];
    if (q != '\'' && q != '"') return fail(E4TYPE_SUB);
    size_t b = ++pos;
    while (s[pos] && s[pos] != q) ++pos;
    if (!s[pos]) return fail(E4UNTERMINATED);
    *out = std::string(s + b, pos - b);
    ++pos;
    return true;
  }
  // ',' or ')' after an argument: E4NUM_PARMS for a ')' too early.
  bool comma() {
    blanks();
    if (s[pos] == ',') {
      ++pos;
      return true;
    }
    return fail(s[pos] == ')' ? E4NUM_PARMS : E4COMMA_EXPECTED);
  }
  // A comma here means one argument too many, which is told apart from a missing parenthesis.
  bool close() {
    blanks();
    if (s[pos] == ')') {
      ++pos;
      return true;
    }
    return fail(s[pos] == ',' ? E4NUM_PARMS : E4RIGHT_MISSING);
  }

  // Parses one operand into p: a literal, a plain field or a function call. The + between operands
  // is left to expr_parse().
  bool term(KeyPart* p) {
    blanks();
    if (s[pos] == '\'' || s[pos] == '"') {
      p->kind = kLiteral;
      if (!literal(&p->a)) return false;
      p->len = static_cast<int>(p->a.size());
      return true;
    }
    std::string n;
    size_t start = pos;
    if (!name(&n)) return fail(s[pos] ? E4UNREC_OPERATOR : E4COMPLETE);
    blanks();
    if (s[pos] != '(') {
      // No parenthesis follows, so the word is a field name. The position goes back to let field()
      // read it again and check it.
      pos = start;
      DbfField* f = nullptr;
      if (!field(&f, "CNFDL")) return false;
      p->offset = fld_offset(f);
      p->flen = fld_len(f);
      switch (fld_type(f)) {
        case 'C': p->kind = kField; p->len = p->flen; break;
        // Dates and numbers share the binary form of expr_encode_double(), so this length has to
        // match the eight bytes it writes.
        case 'D': p->kind = kDay; p->len = kExprNumKeyLen; break;
        case 'L': p->kind = kLogical; p->len = 1; break;
        default: p->kind = kNumber; p->len = kExprNumKeyLen; break;
      }
      return true;
    }
    ++pos;
    // Function names are matched without regard to case, so str(F) works like STR(F).
    for (char& c : n) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    DbfField* f = nullptr;
    if (n == "STR") {
      p->kind = kStr;
      if (!field(&f, "NF")) return false;
      // Both arguments are optional: STR(F) gives 10 characters without decimals, STR(F,8,2) gives
      // 8 with 2 decimals.
      p->len = 10;
      p->dec = 0;
      blanks();
      if (s[pos] == ',') {
        ++pos;
        if (!number(&p->len)) return false;
        blanks();
        if (s[pos] == ',') {
          ++pos;
          if (!number(&p->dec)) return false;
        }
      }
      // STR(F,3,3) is refused because decimals must be fewer than the width. STR(F,3,2) passes,
      // although 1.25 needs four characters and will become asterisks in the key.
      if (p->len < 1 || p->len > kExprKeyMax || p->dec < 0 || (p->dec > 0 && p->dec >= p->len))
        return fail(E4TYPE_SUB);
    } else if (n == "DTOS") {
      p->kind = kDtos;
      if (!field(&f, "D")) return false;
      p->len = fld_len(f);
    } else if (n == "IIF") {
      p->kind = kIif;
      if (!field(&f, "L") || !comma() || !literal(&p->a) || !comma() || !literal(&p->b))
        return false;
      // Both results are padded to the longer one, so the key length does not depend on the
      // record: IIF(L,'A','BCD') yields "A  " or "BCD".
      p->len = static_cast<int>(std::max(p->a.size(), p->b.size()));
      p->a.resize(static_cast<size_t>(p->len), ' ');
      p->b.resize(static_cast<size_t>(p->len), ' ');
    } else {
      return fail(E4UNREC_FUNCTION, n.c_str());
    }
    p->offset = fld_offset(f);
    p->flen = fld_len(f);
    return close();
  }
};

// Record fields have no terminator, so the bytes are copied out before strtod() sees them. Blank
// fields give 0, and so do values that are not finite.
double field_number(const char* rec, const KeyPart& p) {
  char buf[256];
  str_copy_cut_n(buf, sizeof buf, rec + p.offset, static_cast<size_t>(p.flen));
  double v = strtod(buf, nullptr);
  return std::isfinite(v) ? v : 0.0;
}

}  // namespace

// Returns a compiled expression to be released with expr_free(), or null after reporting the
// failure. A null text is treated as empty and fails as incomplete.
DbkExpr* expr_parse(DbfData* d, const char* text) {
  DbkContext* ctx = dbf_context(d);
  if (!text) text = "";
  if (strlen(text) > static_cast<size_t>(kExprTextMax)) {
    dbk_error(ctx, E4OVERFLOW, "expression", text);
    return nullptr;
  }
  DbkExpr* e = new (std::nothrow) DbkExpr;
  if (!e) {
    dbk_severe(ctx, E4MEMORY, text);
    return nullptr;
  }
  e->text = text;
  Parser ps{d, text};
  // Reads operands joined by +. After a trailing +, as in "A+", the next term() meets the end of
  // the text and fails as incomplete.
  for (;;) {
    KeyPart p{};
    if (!ps.term(&p)) break;
    e->parts.push_back(p);
    ps.blanks();
    if (text[ps.pos] == '\0') break;
    if (text[ps.pos] != '+') {
      ps.fail(E4UNREC_OPERATOR);
      break;
    }
    ++ps.pos;
  }
  if (!ps.err) {
    // Without an error the loop has stored at least one part, so this access is valid.
    const KeyPart& first = e->parts[0];
    if (e->parts.size() == 1 && (first.kind == kNumber || first.kind == kDay || first.kind == kLogical)) {
      e->type = first.kind == kNumber ? 'N' : first.kind == kDay ? 'D' : 'L';
    } else {
      // Binary and logical parts cannot be joined to others; a number has to go through STR and a
      // date through DTOS first.
      for (const KeyPart& p : e->parts)
        if (p.kind == kNumber || p.kind == kDay || p.kind == kLogical) ps.fail(E4TYPE_SUB);
    }
    for (const KeyPart& p : e->parts) e->key_len += p.len;
    if (!ps.err && e->key_len > kExprKeyMax) ps.fail(E4KEYSIZE);
    // An empty literal parses well but adds no bytes, so an expression of '' alone is refused
    // here.
    if (!ps.err && e->key_len < 1) ps.fail(E4COMPLETE);
  }
  if (ps.err) {
    dbk_error(ctx, ps.err, text, ps.has_what ? ps.what.c_str() : nullptr);
    delete e;
    return nullptr;
  }
  return e;
}

void expr_free(DbkExpr* e) { delete e; }
char expr_type(const DbkExpr* e) { return e->type; }
int expr_key_len(const DbkExpr* e) { return e->key_len; }
const char* expr_text(const DbkExpr* e) { return e->text.c_str(); }

// Writes eight bytes whose unsigned byte order equals numeric order. Positive values get the top
// bit set, negative ones are inverted, and the highest byte goes first on any host. So -1.0 starts
// with 40 0F, 0.0 with 80 00 and 1.0 with BF F0.
void expr_encode_double(double v, char* out) {
  if (v == 0.0 || !std::isfinite(v)) v = 0.0;  // -0.0 sorts with 0.0
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  bits = (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(bits >> (56 - 8 * i));
}

// Reverses the encoding: a set top bit marks a value that was not negative. A -0.0 comes back as
// 0.0.
double expr_decode_double(const char* in) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(in[i]);
  bits = (bits & 0x8000000000000000ull) ? bits & ~0x8000000000000000ull : ~bits;
  double v;
  memcpy(&v, &bits, sizeof v);
  return v;
}

// Meaningful for types N and D, which consist of a single part; other types give 0. A date without
// a positive day number also gives 0.
double expr_number(const DbkExpr* e, const char* rec) {
  if (e->type == 'N') return field_number(rec, e->parts[0]);
  if (e->type == 'D') {
    long day = dbf_date_to_day(rec + e->parts[0].offset);
    return day > 0 ? static_cast<double>(day) : 0.0;
  }
  return 0.0;
}

// Writes exactly expr_key_len() bytes to out without a terminator, so the caller's buffer must
// hold that many. The record has to be complete, since offsets are not checked here.
void expr_key(const DbkExpr* e, const char* rec, char* out) {
  char* o = out;
  for (const KeyPart& p : e->parts) {
    switch (p.kind) {
      case kField:
      case kDtos:
        memcpy(o, rec + p.offset, static_cast<size_t>(p.len));
        break;
      case kLiteral:
        memcpy(o, p.a.data(), static_cast<size_t>(p.len));
        break;
      case kIif: {
        char c = rec[p.offset];
        bool t = c == 'T' || c == 't' || c == 'Y' || c == 'y';
        memcpy(o, (t ? p.a : p.b).data(), static_cast<size_t>(p.len));
        break;
      }
      case kStr: {
        char buf[400];
        int n = snprintf(buf, sizeof buf, "%*.*f", p.len, p.dec, field_number(rec, p));
        // snprintf() pads short numbers on the left to the full width, so a different count means
        // the number is too long: 1.25 in width 3 needs 4 and gives "***".
        if (n != p.len)
          memset(o, '*', static_cast<size_t>(p.len));  // does not fit: asterisks
        else
          memcpy(o, buf, static_cast<size_t>(p.len));
        break;
      }
      case kNumber:
      case kDay:
        // These kinds always stand alone, so the part that expr_number() reads is this one.
        expr_encode_double(expr_number(e, rec), o);
        break;
      case kLogical: {
        // Any other character, a blank included, counts as false, and '0' sorts before '1'.
        char c = rec[p.offset];
        *o = c == 'T' || c == 't' || c == 'Y' || c == 'y' ? '1' : '0';
        break;
      }
    }
    o += p.len;
  }
}
