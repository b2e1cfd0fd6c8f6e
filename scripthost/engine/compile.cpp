// The compiler: a script text becomes a self-contained code block (layout in
// codeblock.h), or the compile stops at its first error, which goes to the
// instance's compile-error callback with the number, line and column.
//
// One pass over the text emits stack code directly. A pre-pass reads every
// Sub and Function header first, so a routine may be called above its
// definition with its argument count and types known.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scripthost/engine/codeblock.h"
#include "scripthost/engine/engine_int.h"

namespace {

// ---- Error numbers of the compiler (the host maps them to texts) ----
enum CErr : int32_t {
  // These values reach the host: report passes the number to the compile-error callback and asks
  // the text callback for its wording, so renumbering one changes the message shown. The codes 35,
  // 61, 68, 95, 144 and 166 have no name here; they stand as plain numbers at their fail calls and
  // in the kTexts table.
  E_DEFINED_TWICE = 3,
  E_UNKNOWN_ROUTINE = 24,
  E_TOO_MANY_ARGS = 26,
  E_MISSING_ARGS = 27,
  E_TOO_DEEP = 30,
  E_STRING_LINE = 31,
  E_HEX_OVERFLOW = 33,
  E_OCT_OVERFLOW = 34,
  E_NOT_IN_DO = 36,
  E_NOT_IN_FUNCTION = 43,
  E_NOT_IN_SUB = 44,
  E_UNKNOWN_TYPE = 48,
  E_READ_ONLY = 54,
  E_UNKNOWN_METHOD = 56,
  E_UNKNOWN_PROPERTY = 57,
  E_FOR_NEXT_MISMATCH = 62,
  E_TOO_LARGE = 76,
  E_NOT_OBJECT = 84,
  E_CONST_ASSIGN = 89,
  E_NAME_TOO_LONG = 91,
  E_CANT_ASSIGN = 93,
  E_SYNTAX = 103,
  E_SET_MISSING = 107,
  E_COMMENT_EOF = 111,
  E_BAD_CONTINUATION = 112,
  E_LEFT_OUT = 115,
  E_INT_OVERFLOW = 117,
  E_LONG_OVERFLOW = 118,
  E_DOUBLE_OVERFLOW = 120,
  E_UNDECLARED = 128,
  E_NO_DEFAULT = 129,
  E_EXPECT_EOL = 145,
  E_EXPECT_EXPR = 146,
  E_EXPECT_PAREN = 148,
  E_EXPECT_THEN = 151,
  E_MISSING_ENDIF = 152,
  E_ELSE_WITHOUT_IF = 153,
  E_ELSEIF_WITHOUT_IF = 154,
  E_END_WITHOUT_IF = 155,
  E_TYPE_MISMATCH = 157,
  E_NOT_IN_FOR = 173,
  E_OUTSIDE_ROUTINE = 178,
};

// Statements nest by native recursion (statement calls a block parser, which calls statement
// again), so this bounds the C++ stack as well as the script. Single-line Ifs count too.
constexpr int kMaxBlocks = 64;          // nested blocks
// Bounds the recursion of the expression parsers. A parenthesis costs one level and a unary sign
// two, because the sign counts itself and then goes through binary.
constexpr int kMaxExprDepth = 256;      // nested expression levels
constexpr uint32_t kMaxCode = 1u << 20; // bytes of code
// Indexes are written as u16 operands. With at most 65535 entries the highest index is 65534,
// which leaves 0xFFFF free to mean "none" or "module level".
constexpr uint32_t kMaxSymbols = 65535;

// ---- Tokens ----
enum TokKind : uint8_t { T_EOF, T_EOL, T_NAME, T_INT, T_LONG, T_DOUBLE, T_STRING, T_OP };
// The values lie below the printable characters, so Tok.op can hold either a plain character such
// as '+' or one of these without a second field.
enum OpTok : uint8_t { OT_LE = 1, OT_GE, OT_NE, OT_NAMED };  // OT_NAMED is ":="

// A token points into the script text and copies nothing, so the text must outlive the compile.
// For a string, p and len still include the quotes and any doubled quotes. For T_EOL, the
// character at p tells a ':' from a line end, which single-line Ifs and the label test rely on.
struct Tok {
  TokKind kind;
  char suffix;        // type suffix of a name ('%', '&', '#', '$' or 0)
  uint8_t op;         // T_OP: the character, or an OpTok for two-character operators
  int32_t line, col;
  const char* p;      // start in the text
  uint32_t len;       // length without suffix
  int32_t ival;
  double dval;
};

// A value type of an expression, variable or parameter: a BasType and for
// objects the class reference (index into the reference table).
struct VType {
  // 0 stands for "no value", as after a call of a Sub; callers test it to decide whether a result
  // must be popped.
  uint8_t t;
  // An index into Compiler::refs, not into an extension's definitions; class_index converts. An
  // object with kNoRef here has no class known at compile time, and its members are then resolved
  // by name at run time.
  uint16_t cls;
};
constexpr uint16_t kNoRef = 0xFFFF;

// One entry per variable, parameter, constant or hidden local. Name and owner together form the
// hash key in var_table, so they must not change once table_add has entered the item; type, flags,
// bounds and lit may still be filled in afterwards.
struct Var {
  char name[BAS_NAME_MAX + 1];
  uint16_t owner;  // routine index, kNoRef for module level
  uint8_t scope;   // BC_SCOPE_*
  uint8_t flags;   // BC_VAR_*
  VType type;
  uint8_t ndims;
  uint32_t bounds[3];
  bool is_const;
  uint16_t lit;    // constants: literal index
};

struct Param {
  VType type;
};

// Filled by the pre-pass from the header; the main pass adds code_off, code_len and last_line. The
// list stops growing when the pre-pass ends, which is why the main pass can hold references into
// it.
struct Routine {
  char name[BAS_NAME_MAX + 1];
  uint8_t kind;   // BC_SUB / BC_FUNCTION
  uint8_t scope;
  VType result;
  uint8_t nparams;
  // Room for 32 parameters. The arrays that collect argument types have the same size, so a full
  // parameter list can still be checked type by type.
  Param params[BAS_ARGS_MAX * 4];
  int32_t first_line, last_line;
  uint32_t code_off, code_len;
  bool defined;   // body compiled
  bool parsed;    // header read by the pre-pass
};

// Both pointers are borrowed from the instance's extensions, which therefore must stay in place
// while the compile runs. add_ref treats two uses as the same ref when def is the same pointer.
struct Ref {
  const BasExt* ext;
  const BasDef* def;
};

// A Boolean is held like an Integer, in ival, with True as -1. Lits built on the way to add_lit
// may point s at the script text or a temporary buffer; add_lit copies the bytes into the pool
// before it stores them.
struct Lit {
  uint8_t type;  // BAS_T_INTEGER/LONG (ival), DOUBLE (dval), STRING (text)
  int32_t ival;
  double dval;
  const char* s;  // points into the owned string pool
  uint32_t len;
};

// A growing array for plain data: realloc moves the items bytewise and no destructor runs, so the
// owner must call release. A push may move the block, which ends the life of any pointer or
// reference into items. Capacity goes 16, 32, 64 and so on; a failed push leaves the old contents
// intact.
template <typename T>
struct Vec {
  T* items = nullptr;
  uint32_t count = 0;
  uint32_t cap = 0;
  bool push(const T& v) {
    if (count == cap) {
      const uint32_t nc = cap ? cap * 2 : 16;
      T* n = static_cast<T*>(realloc(items, sizeof(T) * nc));
      if (!n) return false;
      items = n;
      cap = nc;
    }
    items[count++] = v;
    return true;
  }
  void release() { free(items); items = nullptr; count = cap = 0; }
};

// The byte buffer behind both the stack code and the finished block. room only makes space for n
// more bytes; the caller writes them and raises len itself. Starting at 256, the capacity doubles
// until the bytes fit: 300 bytes into an empty buffer give 512.
struct Bytes {
  uint8_t* p = nullptr;
  uint32_t len = 0;
  uint32_t cap = 0;
  bool room(uint32_t n) {
    if (len + n <= cap) return true;
    uint32_t nc = cap ? cap : 256;
    while (nc < len + n) nc *= 2;
    uint8_t* q = static_cast<uint8_t*>(realloc(p, nc));
    if (!q) return false;
    p = q;
    cap = nc;
    return true;
  }
};

// A slot holds an item index plus 1, so 0 marks a free slot and calloc yields an empty table. cap
// is 0 or a power of two, because the probes mask with cap - 1. Items are not removed, so a probe
// may stop at the first free slot.
struct NameTable {
  uint32_t* slots = nullptr;
  uint32_t cap = 0;
  uint32_t used = 0;
};

enum BlockKind : uint8_t { BK_IF, BK_FOR, BK_DO, BK_WHILE, BK_SELECT };

// The whole state of one compile. It is allocated with calloc, so null lists, empty tables, no
// error and no Exit targets are the starting state; bas_compile sets the fields that start at
// something else. The parse functions share one convention: tok is the current, not yet consumed
// token, and each function leaves tok on the first token it did not use.
struct Compiler {
  BasInstance* inst;
  const char* text;
  uint32_t text_len;
  // lexer
  uint32_t pos;
  int32_t line, col;
  Tok tok;
  // The one token of lookahead. While have_peek is set, pos already stands behind this token, so
  // code that moves pos by hand must clear have_peek or the next lex returns a stale token.
  Tok peek_tok;
  bool have_peek;
  // error
  int32_t err;
  // The position and token of the first error, kept until report builds the message. The token is
  // cut to 95 characters.
  int32_t err_line, err_col;
  char err_token[96];
  bool nomem;
  bool prepass;
  // state
  bool explicit_on;
  int32_t cur;        // routine being compiled, -1 at module level
  int32_t depth;      // open blocks
  int32_t expr_depth;
  // Items are named by index in the emitted code (CALL takes a routine index), so the order of the
  // pre-pass is the order in the block.
  Vec<Routine> routines;
  Vec<Var> vars;
  Vec<Ref> refs;
  Vec<Lit> lits;
  Vec<char*> pool;
  Bytes code;
  // A flat list: even entries are code offsets, odd ones source lines, so its count is twice the
  // number of line records.
  Vec<uint32_t> lines;  // pairs: code offset, line
  // Points at the list of pending Exit For jumps of the innermost For, a local of that
  // for_statement call; null outside a For. exit_do does the same for Do loops. Each loop restores
  // the outer pointer before its own list is released.
  Vec<uint32_t>* exit_for;
  Vec<uint32_t>* exit_do;
  Vec<uint32_t> exit_routine;
  int32_t for_var;    // innermost For variable (Next name check)
  NameTable var_table;
  NameTable routine_table;
  NameTable lit_table;
};

// ---- Errors ----
void fail_at(Compiler* c, int32_t number, int32_t line, int32_t col, const char* p, uint32_t len) {
  // The first error wins. After it the parsers may run on for a few steps before they look at err,
  // and whatever they report then is a consequence that must not replace the real cause.
  if (c->err) return;
  c->err = number;
  c->err_line = line;
  c->err_col = col;
  if (len > sizeof c->err_token - 1) len = sizeof c->err_token - 1;
  if (p) memcpy(c->err_token, p, len);
  c->err_token[p ? len : 0] = 0;
}
void fail(Compiler* c, int32_t number) {
  // Reports at the current token. A line end or the end of the text gives a position but no token,
  // so the message does not quote a bare newline.
  const Tok& t = c->tok;
  if (t.kind == T_EOL || t.kind == T_EOF)
    fail_at(c, number, t.line, t.col, nullptr, 0);
  else
    fail_at(c, number, t.line, t.col, t.p, t.len + (t.suffix ? 1 : 0));
}
void fail_tok(Compiler* c, int32_t number, const Tok& t) {
  fail_at(c, number, t.line, t.col, t.p, t.len + (t.suffix ? 1 : 0));
}
void out_of_memory(Compiler* c) {
  // Sets err as well, because the parsers' loops test only err to stop. The value -1 is not a
  // compiler error number; nomem is the flag that tells this case apart, and an earlier real error
  // number is kept.
  c->nomem = true;
  if (!c->err) c->err = -1;
}

// ---- Lexer ----
bool is_alpha(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; }

// Reading past the end yields 0, so the lexer can look one or two characters ahead without a
// bounds test at each place. A NUL inside the text looks the same, hence the separate pos >=
// text_len tests where the end matters.
char at(const Compiler* c, uint32_t i) { return i < c->text_len ? c->text[i] : 0; }

// Moves pos, line and col together. Text should be consumed through this function, since a direct
// change of pos would leave later error positions and line records wrong.
void advance(Compiler* c, uint32_t n) {
  while (n--) {
    if (c->pos >= c->text_len) return;
    if (c->text[c->pos] == '\n') {
      ++c->line;
      c->col = 1;
    } else {
      ++c->col;
    }
    ++c->pos;
  }
}

bool word_is(const char* p, uint32_t len, const char* w) {
  const uint32_t n = static_cast<uint32_t>(strlen(w));
  if (n != len) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (lower(p[i]) != lower(w[i])) return false;
  return true;
}

// Skips blanks, comments and line continuations; stops at a line end.
void skip_space(Compiler* c) {
  for (;;) {
    const char ch = at(c, c->pos);
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\f' || ch == '\v') {
      advance(c, 1);
    } else if (ch == '/' && at(c, c->pos + 1) == '*') {
      // Remembers where the comment opened. An unclosed one runs to the end of the text, and the
      // message is more useful pointing at its start than at the last line.
      const int32_t l = c->line, k = c->col;
      advance(c, 2);
      for (;;) {
        if (c->pos >= c->text_len) {
          fail_at(c, E_COMMENT_EOF, l, k, "/*", 2);
          return;
        }
        if (at(c, c->pos) == '*' && at(c, c->pos + 1) == '/') {
          advance(c, 2);
          break;
        }
        advance(c, 1);
      }
    } else if (ch == '_' && !is_alpha(at(c, c->pos + 1)) && !is_digit(at(c, c->pos + 1)) &&
               at(c, c->pos + 1) != '_') {
      // " _" then the line end continues the statement on the next line.
      uint32_t i = c->pos + 1;
      while (at(c, i) == ' ' || at(c, i) == '\t' || at(c, i) == '\r') ++i;
      // After the underscore only blanks may stand before the line end. An underscore at the very
      // end of the text is accepted, since i has then reached text_len.
      if (at(c, i) != '\n' && i < c->text_len) {
        fail_at(c, E_BAD_CONTINUATION, c->line, c->col, "_", 1);
        return;
      }
      // The count runs from the underscore through the newline, so no T_EOL token arises and the
      // statement goes on. In "x = 1 + _" followed by "2" on the next line, the parser sees x = 1
      // + 2.
      advance(c, i - c->pos + 1);
    } else {
      return;
    }
  }
}

void skip_line_comment(Compiler* c) {
  while (c->pos < c->text_len && c->text[c->pos] != '\n') advance(c, 1);
}

// Reads a number at pos into t and picks its type from its value and suffix. On an error it
// returns with err set and t.kind unset; lex turns that token into T_EOF.
void lex_number(Compiler* c, Tok* t) {
  const uint32_t start = c->pos;
  // Hex and octal form. lex calls this only when the ampersand is followed by h or o, so any base
  // other than 'h' is octal here: &H1F gives 31, &O17 gives 15. An 8 or 9 ends an octal number.
  if (at(c, c->pos) == '&') {
    const char base = lower(at(c, c->pos + 1));
    uint32_t i = c->pos + 2;
    uint64_t v = 0;
    const int shift = base == 'h' ? 4 : 3;
    bool any = false;
    for (;; ++i) {
      const char d = lower(at(c, i));
      int dv;
      if (is_digit(d) && (shift == 4 || d < '8')) dv = d - '0';
      else if (shift == 4 && d >= 'a' && d <= 'f') dv = d - 'a' + 10;
      else break;
      v = (v << shift) | static_cast<uint64_t>(dv);
      any = true;
      // Tested after each digit, so v is at most 36 bits wide when the test trips and the shift
      // cannot lose bits.
      if (v > 0xFFFFFFFFull) {
        fail_at(c, shift == 4 ? E_HEX_OVERFLOW : E_OCT_OVERFLOW, t->line, t->col, c->text + start,
                i - start + 1);
        return;
      }
    }
    bool long_suffix = false;
    if (at(c, i) == '&') {
      long_suffix = true;
      ++i;
    } else if (at(c, i) == '%') {
      ++i;
    }
    if (!any) {
      fail_at(c, E_SYNTAX, t->line, t->col, c->text + start, i - start);
      return;
    }
    advance(c, i - c->pos);
    t->len = c->pos - start;
    // Hex and octal literals up to 16 bits are Integer (two's complement).
    if (v <= 0xFFFF && !long_suffix) {
      t->kind = T_INT;
      // The 16-bit pattern is read as signed: &HFFFF becomes -1 and &H8000 becomes -32768. With
      // the suffix, &HFFFF& goes the other way and is the Long 65535.
      t->ival = static_cast<int16_t>(static_cast<uint16_t>(v));
    } else {
      t->kind = T_LONG;
      // Patterns above 31 bits wrap into the sign: &HFFFFFFFF is the Long -1, while &H10000 is
      // 65536.
      t->ival = static_cast<int32_t>(static_cast<uint32_t>(v));
    }
    return;
  }
  uint32_t i = c->pos;
  bool is_double = false;
  while (is_digit(at(c, i))) ++i;
  if (at(c, i) == '.') {
    is_double = true;
    ++i;
    while (is_digit(at(c, i))) ++i;
  }
  // The exponent is taken only when a digit follows, with or without a sign. Otherwise the 'e'
  // stays in the text: "12e" gives the number 12 and then the name e.
  if (lower(at(c, i)) == 'e' &&
      (is_digit(at(c, i + 1)) ||
       ((at(c, i + 1) == '+' || at(c, i + 1) == '-') && is_digit(at(c, i + 2))))) {
    is_double = true;
    i += 2;
    while (is_digit(at(c, i))) ++i;
  }
  char suffix = at(c, i);
  if (suffix == '#' ) is_double = true;
  char buf[64];
  const uint32_t n = i - start;
  // strtod needs a terminated copy, as the script text goes on behind the number. Numbers of 64
  // characters or more do not fit the copy and are refused.
  if (n >= sizeof buf) {
    fail_at(c, E_DOUBLE_OVERFLOW, t->line, t->col, c->text + start, n);
    return;
  }
  memcpy(buf, c->text + start, n);
  buf[n] = 0;
  if (suffix == '%' || suffix == '&' || suffix == '#') ++i;
  else suffix = 0;
  advance(c, i - c->pos);
  t->len = c->pos - start;
  const double d = strtod(buf, nullptr);
  if (is_double) {
    if (!isfinite(d)) {
      fail_at(c, E_DOUBLE_OVERFLOW, t->line, t->col, c->text + start, t->len);
      return;
    }
    t->kind = T_DOUBLE;
    t->dval = d;
    return;
  }
  if (suffix == '%' && d > 32767) {
    fail_at(c, E_INT_OVERFLOW, t->line, t->col, c->text + start, t->len);
    return;
  }
  // An unsuffixed whole number too large for a Long quietly becomes a Double: 2147483648 is a
  // Double, while 2147483648& is an error because the suffix insists on Long.
  if (d > 2147483647.0) {
    if (suffix == '&') {
      fail_at(c, E_LONG_OVERFLOW, t->line, t->col, c->text + start, t->len);
      return;
    }
    t->kind = T_DOUBLE;
    t->dval = d;
    return;
  }
  t->ival = static_cast<int32_t>(d);
  // The narrowest type wins: 32767 is an Integer, 32768 a Long, and 5& a Long because of its
  // suffix. No sign is involved, since a minus is a separate token.
  t->kind = (d <= 32767 && suffix != '&') ? T_INT : T_LONG;
}

// Reads the next token into c->tok.
void lex(Compiler* c) {
  if (c->have_peek) {
    c->tok = c->peek_tok;
    c->have_peek = false;
    return;
  }
  Tok t{};
  for (;;) {
    skip_space(c);
    // After an error every further token is T_EOF, so parser loops that wait for an end word or a
    // closing parenthesis come to a stop.
    if (c->err) {
      t.kind = T_EOF;
      break;
    }
    t.line = c->line;
    t.col = c->col;
    t.p = c->text + c->pos;
    const char ch = at(c, c->pos);
    if (c->pos >= c->text_len) {
      t.kind = T_EOF;
      break;
    }
    if (ch == '\'') {
      skip_line_comment(c);
      continue;
    }
    // Must come before the test for ':' below, which would otherwise take the colon as a statement
    // separator and leave a stray '='.
    if (ch == ':' && at(c, c->pos + 1) == '=') {
      // ":=" of a named argument, which the language leaves out.
      t.kind = T_OP;
      t.op = OT_NAMED;
      t.len = 2;
      advance(c, 2);
      break;
    }
    // A colon separates statements just as a line end does, so both give T_EOL. Code that must
    // stay on one line looks at the character at t.p.
    if (ch == '\n' || ch == ':') {
      advance(c, 1);
      t.kind = T_EOL;
      t.len = 1;
      break;
    }
    if (is_alpha(ch)) {
      uint32_t i = c->pos;
      while (is_alpha(at(c, i)) || is_digit(at(c, i)) || at(c, i) == '_') ++i;
      const uint32_t n = i - c->pos;
      // Names longer than 80 characters stop here, which is what lets every name buffer of
      // BAS_NAME_MAX + 1 bytes be filled without a further check.
      if (n > static_cast<uint32_t>(BAS_NAME_MAX)) {
        fail_at(c, E_NAME_TOO_LONG, t.line, t.col, t.p, n);
        t.kind = T_EOF;
        break;
      }
      // Only the whole word starts a comment; "remark" is an ordinary name, as the complete name
      // was scanned first. The line end itself stays in the text and becomes the next token.
      if (word_is(t.p, n, "rem")) {
        skip_line_comment(c);
        continue;
      }
      t.kind = T_NAME;
      t.len = n;
      const char s = at(c, i);
      // The suffix is kept apart from the name and takes no part in lookups, so count% and count
      // name the same variable.
      if (s == '%' || s == '&' || s == '#' || s == '$') {
        t.suffix = s;
        ++i;
      }
      advance(c, i - c->pos);
      break;
    }
    if (is_digit(ch) || (ch == '.' && is_digit(at(c, c->pos + 1))) ||
        (ch == '&' && (lower(at(c, c->pos + 1)) == 'h' || lower(at(c, c->pos + 1)) == 'o'))) {
      lex_number(c, &t);
      if (c->err) t.kind = T_EOF;
      break;
    }
    if (ch == '"') {
      uint32_t i = c->pos + 1;
      for (;;) {
        const char d = at(c, i);
        if (i >= c->text_len || d == '\n') {
          fail_at(c, E_STRING_LINE, t.line, t.col, t.p, i - c->pos);
          t.kind = T_EOF;
          return void(c->tok = t);
        }
        if (d == '"') {
          // A doubled quote belongs to the text, so both characters are skipped and the scan goes
          // on. The token keeps them doubled; primary and cx_primary reduce them when they make
          // the literal.
          if (at(c, i + 1) == '"') {
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
      t.kind = T_STRING;
      t.len = i + 1 - c->pos;
      advance(c, t.len);
      break;
    }
    t.kind = T_OP;
    t.len = 1;
    t.op = static_cast<uint8_t>(ch);
    const char n2 = at(c, c->pos + 1);
    if (ch == '<' && n2 == '=') t.op = OT_LE, t.len = 2;
    else if (ch == '>' && n2 == '=') t.op = OT_GE, t.len = 2;
    else if (ch == '<' && n2 == '>') t.op = OT_NE, t.len = 2;
    advance(c, t.len);
    break;
  }
  c->tok = t;
}

// Reads one token ahead without changing tok. A lexer error in the token ahead is recorded at
// once. Calling it again before the next lex costs nothing and gives the same token.
const Tok& peek(Compiler* c) {
  if (!c->have_peek) {
    const Tok save = c->tok;
    lex(c);
    c->peek_tok = c->tok;
    c->tok = save;
    c->have_peek = true;
  }
  return c->peek_tok;
}

// A word with a type suffix is not a keyword here, so Next$ does not end a For. is_keyword ignores
// the suffix, which still keeps such a word from being declared.
bool is_kw(const Tok& t, const char* w) { return t.kind == T_NAME && !t.suffix && word_is(t.p, t.len, w); }
bool is_op(const Tok& t, char ch) { return t.kind == T_OP && t.op == static_cast<uint8_t>(ch); }
bool at_eol(const Compiler* c) { return c->tok.kind == T_EOL || c->tok.kind == T_EOF; }

// Words that cannot name a variable or routine.
const char* const kKeywords[] = {
    "And", "As", "Boolean", "ByVal", "Call", "Case", "Const", "Dim", "Do", "Double", "Else",
    "ElseIf", "End", "Error", "Exit", "False", "For", "Function", "Global", "If", "Integer", "Is",
    "Let", "Long", "Loop", "Mod", "Next", "Not", "Nothing", "Option", "Or", "Print", "Private",
    "Public", "Select", "Set", "Step", "String", "Sub", "Then", "To", "True", "Until", "Variant",
    "Wend", "While", "Xor",
};
// Statements and words of the wider language this engine leaves out.
const char* const kLeftOut[] = {
    "GoTo", "GoSub", "On", "Resume", "ByRef", "Optional", "ParamArray", "With", "Each", "Static",
    "ReDim", "Type", "Single", "Currency", "Date", "Declare", "Open", "Close", "Input", "Line",
    "Write", "Get", "Put", "Seek", "Lock", "Unlock", "Kill", "Name", "MkDir", "RmDir", "ChDir",
    "ChDrive", "FileCopy", "Dialog", "Begin", "DDEExecute", "DDEInitiate", "DDEPoke", "DDERequest",
    "DDETerminate", "DDETerminateAll", "Shell", "SendKeys", "AppActivate", "Erase", "LSet",
    "RSet", "Stop", "Return", "Randomize", "Beep", "Lib", "Alias", "New", "Friend", "Property",
    "Event", "Implements", "Enum", "Like", "Eqv", "Imp", "MsgBox", "InputBox", "Environ",
};

bool is_keyword(const Tok& t) {
  if (t.kind != T_NAME) return false;
  for (const char* k : kKeywords)
    if (word_is(t.p, t.len, k)) return true;
  return false;
}
// Callers refuse these words as names with their own message, so a script using, say, GoTo learns
// that the statement is not supported. member does not ask, so words such as Name or Line still
// work after a dot.
bool is_left_out(const Tok& t) {
  if (t.kind != T_NAME) return false;
  for (const char* k : kLeftOut)
    if (word_is(t.p, t.len, k)) return true;
  return false;
}

// Copies the name without its suffix. The token must be a T_NAME, whose length lex has limited,
// and out must have BAS_NAME_MAX + 1 bytes.
void tok_name(const Tok& t, char* out) {
  memcpy(out, t.p, t.len);
  out[t.len] = 0;
}

// ---- Code emission ----
void emit_bytes(Compiler* c, const void* p, uint32_t n) {
  // All code goes through here, so the size limit and the memory failure are handled once. On
  // either, nothing is written and err is set; offsets taken afterwards may not lie on real code,
  // which is why patch does nothing once err is set.
  if (c->code.len + n > kMaxCode) {
    fail(c, E_TOO_LARGE);
    return;
  }
  if (!c->code.room(n)) {
    out_of_memory(c);
    return;
  }
  memcpy(c->code.p + c->code.len, p, n);
  c->code.len += n;
}
void emit8(Compiler* c, uint8_t v) { emit_bytes(c, &v, 1); }
void emit16(Compiler* c, uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  emit_bytes(c, b, 2);
}
void emit32(Compiler* c, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  emit_bytes(c, b, 4);
}
void op(Compiler* c, uint8_t o) { emit8(c, o); }
void op16(Compiler* c, uint8_t o, uint16_t a) { emit8(c, o); emit16(c, a); }
void op16_8(Compiler* c, uint8_t o, uint16_t a, uint8_t b) { emit8(c, o); emit16(c, a); emit8(c, b); }

// Emits a jump with a placeholder target; answers where to patch.
uint32_t jump(Compiler* c, uint8_t o) {
  emit8(c, o);
  // The address of the operand, one past the operation code. Targets are offsets from the start of
  // the whole code, not relative to the jump.
  const uint32_t at_ = c->code.len;
  emit32(c, 0);
  return at_;
}
void patch(Compiler* c, uint32_t where, uint32_t target) {
  // After an error the placeholder may never have been written, so nothing is patched. The range
  // test also drops the UINT32_MAX some callers use for "no jump", should it get here.
  if (c->err || where + 4 > c->code.len) return;
  for (int i = 0; i < 4; ++i) c->code.p[where + i] = static_cast<uint8_t>(target >> (8 * i));
}
// For jumps backwards, as to the top of a loop, where the target is already known and nothing
// needs patching.
void jump_to(Compiler* c, uint8_t o, uint32_t target) {
  emit8(c, o);
  emit32(c, target);
}

void mark_line(Compiler* c, int32_t line) {
  const uint32_t n = c->lines.count;
  // Only a change of line makes a record. Several statements on one line share the first one's.
  if (n >= 2 && c->lines.items[n - 1] == static_cast<uint32_t>(line)) return;
  if (n >= 2 && c->lines.items[n - 2] == c->code.len) {
    c->lines.items[n - 1] = static_cast<uint32_t>(line);
    return;
  }
  if (!c->lines.push(c->code.len) || !c->lines.push(static_cast<uint32_t>(line))) out_of_memory(c);
}

// ---- Symbols ----
bool table_add(Compiler* c, NameTable* t, uint32_t index,
               uint32_t (*hash_of)(const Compiler*, uint32_t));

uint32_t lit_hash_of(const Lit& l) {
  // FNV-1a over the value's bytes, with the type mixed into the start so that the Integer 1 and
  // the Long 1 usually land in different chains.
  uint32_t h = 2166136261u ^ l.type;
  const uint8_t* p;
  size_t n;
  if (l.type == BAS_T_STRING) {
    p = reinterpret_cast<const uint8_t*>(l.s);
    n = l.len;
  } else if (l.type == BAS_T_DOUBLE) {
    p = reinterpret_cast<const uint8_t*>(&l.dval);
    n = sizeof l.dval;
  } else {
    p = reinterpret_cast<const uint8_t*>(&l.ival);
    n = sizeof l.ival;
  }
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}
uint32_t lit_hash(const Compiler* c, uint32_t i) { return lit_hash_of(c->lits.items[i]); }

// Doubles are compared by their bytes, in step with the hash: 0.0 and -0.0 stay separate literals,
// and equal bit patterns always match.
bool lit_same(const Lit& o, const Lit& l) {
  if (o.type != l.type) return false;
  return l.type == BAS_T_STRING ? (o.len == l.len && (!l.len || memcmp(o.s, l.s, l.len) == 0))
         : l.type == BAS_T_DOUBLE ? memcmp(&o.dval, &l.dval, sizeof l.dval) == 0
                                  : o.ival == l.ival;
}

// Answers the index of an equal literal or adds a new one, so repeated texts and numbers share an
// entry. After a failure it answers 0 with err set; the index is then harmless because no block is
// written.
uint16_t add_lit(Compiler* c, const Lit& l) {
  const NameTable& t = c->lit_table;
  if (t.cap)
    for (uint32_t k = lit_hash_of(l) & (t.cap - 1); t.slots[k]; k = (k + 1) & (t.cap - 1))
      if (lit_same(c->lits.items[t.slots[k] - 1], l)) return static_cast<uint16_t>(t.slots[k] - 1);
  if (c->lits.count >= kMaxSymbols) {
    fail(c, E_TOO_LARGE);
    return 0;
  }
  Lit n = l;
  // The caller's text may be a temporary buffer or a piece of the script, so the stored literal
  // gets its own copy. The pool owns it from the push on; if the push fails it is freed here.
  if (l.type == BAS_T_STRING) {
    char* s = static_cast<char*>(malloc(l.len + 1));
    if (!s || !c->pool.push(s)) {
      free(s);
      out_of_memory(c);
      return 0;
    }
    memcpy(s, l.s, l.len);
    s[l.len] = 0;
    n.s = s;
  }
  if (!c->lits.push(n) || !table_add(c, &c->lit_table, c->lits.count - 1, lit_hash)) {
    out_of_memory(c);
    return 0;
  }
  return static_cast<uint16_t>(c->lits.count - 1);
}

uint16_t add_ref(Compiler* c, const BasExt* ext, const BasDef* def) {
  // A linear search, as a script uses few distinct definitions compared with its variables and
  // literals. The pre-pass and the main pass both come through here for the same types, and the
  // search makes the second reading reuse the first one's refs.
  for (uint32_t i = 0; i < c->refs.count; ++i)
    if (c->refs.items[i].def == def) return static_cast<uint16_t>(i);
  if (c->refs.count >= kMaxSymbols) {
    fail(c, E_TOO_LARGE);
    return 0;
  }
  if (!c->refs.push(Ref{ext, def})) out_of_memory(c);
  return static_cast<uint16_t>(c->refs.count - 1);
}

// The class reference of an object type defined in `ext` (class index `cls`).
uint16_t class_ref(Compiler* c, const BasExt* ext, uint16_t cls) {
  // A definition without a class, or an index outside the extension's list, gives an object of
  // unknown class, which member then treats as late bound.
  if (cls == BAS_NO_ID || cls >= ext->defs.count) return kNoRef;
  return add_ref(c, ext, &ext->defs.items[cls]);
}

VType type_of_def(Compiler* c, const BasExt* ext, const BasDef* d) {
  VType v{d->type, kNoRef};
  if (d->type == BAS_T_OBJECT) v.cls = class_ref(c, ext, d->cls);
  return v;
}

// Name tables: open addressing over indexes + 1, keyed by the name without
// regard to case and by the owner routine (variables) so that lookups stay
// constant-time in large modules.
uint32_t name_hash(const char* name, uint32_t salt) {
  // FNV-1a over the lower-cased characters. The salt is the owner, so the same local name in many
  // routines spreads over the table and does not build one long chain.
  uint32_t h = 2166136261u ^ salt;
  for (const char* p = name; *p; ++p) h = (h ^ static_cast<uint8_t>(lower(*p))) * 16777619u;
  return h;
}


// Doubles the table and enters each old slot again at its new place, since the mask has changed.
// The hash is recomputed from the item, so hash_of must see the same key the item was entered
// with. On failure the old table stays in use.
bool table_grow(NameTable* t, uint32_t (*hash_of)(const Compiler*, uint32_t), const Compiler* c) {
  const uint32_t ncap = t->cap ? t->cap * 2 : 256;
  uint32_t* n = static_cast<uint32_t*>(calloc(ncap, sizeof(uint32_t)));
  if (!n) return false;
  for (uint32_t i = 0; i < t->cap; ++i) {
    if (!t->slots[i]) continue;
    uint32_t k = hash_of(c, t->slots[i] - 1) & (ncap - 1);
    while (n[k]) k = (k + 1) & (ncap - 1);
    n[k] = t->slots[i];
  }
  free(t->slots);
  t->slots = n;
  t->cap = ncap;
  return true;
}

uint32_t var_hash(const Compiler* c, uint32_t i);
uint32_t routine_hash(const Compiler* c, uint32_t i);

int32_t find_var(const Compiler* c, const char* name, uint16_t owner) {
  const NameTable& t = c->var_table;
  if (!t.cap) return -1;
  for (uint32_t k = name_hash(name, owner) & (t.cap - 1); t.slots[k]; k = (k + 1) & (t.cap - 1)) {
    // Equal hashes do not mean equal names, so owner and name are both compared. The search looks
    // only in the one scope asked for; lookup does the step from local to module level.
    const Var& v = c->vars.items[t.slots[k] - 1];
    if (v.owner == owner && bas_name_eq(v.name, name)) return static_cast<int32_t>(t.slots[k] - 1);
  }
  return -1;
}
int32_t find_routine(const Compiler* c, const char* name) {
  const NameTable& t = c->routine_table;
  if (!t.cap) return -1;
  for (uint32_t k = name_hash(name, 0) & (t.cap - 1); t.slots[k]; k = (k + 1) & (t.cap - 1))
    if (bas_name_eq(c->routines.items[t.slots[k] - 1].name, name))
      return static_cast<int32_t>(t.slots[k] - 1);
  return -1;
}

uint32_t var_hash(const Compiler* c, uint32_t i) {
  return name_hash(c->vars.items[i].name, c->vars.items[i].owner);
}
uint32_t routine_hash(const Compiler* c, uint32_t i) {
  return name_hash(c->routines.items[i].name, 0);
}

// Enters the last item of a list into its table.
bool table_add(Compiler* c, NameTable* t, uint32_t index,
               uint32_t (*hash_of)(const Compiler*, uint32_t)) {
  // The table is kept at most half full, which guarantees a free slot and so an end to every
  // probe. With 256 slots, 128 items fit; the 129th makes (128 + 1) * 2 = 258 and doubles the
  // table first.
  if ((t->used + 1) * 2 > t->cap && !table_grow(t, hash_of, c)) return false;
  uint32_t k = hash_of(c, index) & (t->cap - 1);
  while (t->slots[k]) k = (k + 1) & (t->cap - 1);
  t->slots[k] = index + 1;
  ++t->used;
  return true;
}

uint8_t suffix_type(char s) {
  switch (s) {
    case '%': return BAS_T_INTEGER;
    case '&': return BAS_T_LONG;
    case '#': return BAS_T_DOUBLE;
    case '$': return BAS_T_STRING;
    // A name without a suffix is a Variant unless "As" says otherwise.
    default: return BAS_T_VARIANT;
  }
}

// Reads "As type" when present; else the suffix's type.
VType parse_as(Compiler* c, char suffix) {
  // The suffix only supplies the default; a following "As" decides. In "Dim a, b As Long" this
  // runs once per name, so a is a Variant and only b a Long.
  VType v{suffix_type(suffix), kNoRef};
  if (!is_kw(c->tok, "As")) return v;
  lex(c);
  if (c->tok.kind != T_NAME) {
    fail(c, E_SYNTAX);
    return v;
  }
  static const struct { const char* name; uint8_t t; } kTypes[] = {
      {"Integer", BAS_T_INTEGER}, {"Long", BAS_T_LONG},     {"Double", BAS_T_DOUBLE},
      {"String", BAS_T_STRING},   {"Boolean", BAS_T_BOOLEAN}, {"Variant", BAS_T_VARIANT},
      {"Object", BAS_T_OBJECT},
  };
  // The built-in type names are tried first, so an extension class with one of these names could
  // not be reached. "Object" gives an object of no known class.
  for (const auto& k : kTypes)
    if (is_kw(c->tok, k.name)) {
      lex(c);
      return VType{k.t, kNoRef};
    }
  if (is_left_out(c->tok)) {
    fail(c, E_LEFT_OUT);
    return v;
  }
  char name[BAS_NAME_MAX + 1];
  tok_name(c->tok, name);
  const BasExt* ext = nullptr;
  const BasDef* d = bas_find_class(c->inst, name, &ext);
  if (!d) {
    fail(c, E_UNKNOWN_TYPE);
    return v;
  }
  lex(c);
  // The extension's class index is its place in the definition list, which pointer subtraction
  // recovers.
  return VType{BAS_T_OBJECT, class_ref(c, ext, static_cast<uint16_t>(d - ext->defs.items))};
}

// True when a name is already taken in the scope a new declaration goes to.
bool name_taken(const Compiler* c, const char* name, uint16_t owner) {
  // A local is checked only against its own routine's names, so it may hide a module variable or a
  // routine. At module level the routines count too, and since the pre-pass has entered them all,
  // a variable clashes even with a routine defined further down.
  if (find_var(c, name, owner) >= 0) return true;
  if (owner == kNoRef) {
    const int32_t r = find_routine(c, name);
    if (r >= 0) return true;
  }
  return false;
}

// Adds a variable and answers its index, or -1 with err set. at_tok is only the place to blame.
// The push may move the list, so callers must not hold references into vars across any call that
// can declare a name, expressions included.
int32_t add_var(Compiler* c, const Tok& at_tok, const char* name, uint16_t owner, uint8_t scope,
                VType type) {
  if (name_taken(c, name, owner)) {
    fail_tok(c, E_DEFINED_TWICE, at_tok);
    return -1;
  }
  if (c->vars.count >= kMaxSymbols) {
    fail_tok(c, E_TOO_LARGE, at_tok);
    return -1;
  }
  Var v{};
  memcpy(v.name, name, strlen(name) + 1);
  v.owner = owner;
  v.scope = scope;
  v.type = type;
  if (!c->vars.push(v) || !table_add(c, &c->var_table, c->vars.count - 1, var_hash)) {
    out_of_memory(c);
    return -1;
  }
  return static_cast<int32_t>(c->vars.count - 1);
}

// A hidden local of the routine for loop bounds and Select values.
int32_t hidden_local(Compiler* c) {
  // The leading space cannot occur in a scripted name, so no clash is possible, and write_block
  // recognizes hidden variables by it. The number is the current length of the variable list,
  // which rises with each addition, so every hidden name is new.
  char name[24];
  snprintf(name, sizeof name, " t%u", c->vars.count);
  return add_var(c, c->tok, name, static_cast<uint16_t>(c->cur), BC_SCOPE_LOCAL,
                 VType{BAS_T_VARIANT, kNoRef});
}

// ---- Expressions ----
VType expr(Compiler* c);

bool is_numeric(uint8_t t) {
  return t == BAS_T_INTEGER || t == BAS_T_LONG || t == BAS_T_DOUBLE || t == BAS_T_BOOLEAN ||
         t == BAS_T_VARIANT;
}

const BasExt* ext_of_ref(const Compiler* c, uint16_t ref) {
  return ref < c->refs.count ? c->refs.items[ref].ext : nullptr;
}
uint16_t class_index(const Compiler* c, uint16_t ref) {
  // Turns a ref index back into the class's place in its extension. The ref must be valid; callers
  // test for kNoRef first.
  return static_cast<uint16_t>(c->refs.items[ref].def - c->refs.items[ref].ext->defs.items);
}

// The default member of an object's class, or null.
const BasDef* default_member(const Compiler* c, uint16_t cls_ref) {
  if (cls_ref == kNoRef) return nullptr;
  const BasExt* ext = ext_of_ref(c, cls_ref);
  const uint16_t cls = class_index(c, cls_ref);
  // Members follow their class in the definition list, so the search can start right behind it.
  // The owner test passes over members of the classes that come after.
  for (uint32_t i = cls + 1u; i < ext->defs.count; ++i) {
    const BasDef& d = ext->defs.items[i];
    if (d.owner == cls && (d.flags & BAS_FLAG_DEFAULT)) return &d;
  }
  return nullptr;
}

// What the arguments of a call are taken as: objects given where a plain
// value is wanted turn into their default member's value.
struct ArgWant {
  // Borrowed: either a definition's own list or the array in a RoutineWant, which must live as
  // long as this description is used.
  const uint8_t* types;  // wanted types by position (n entries)
  int32_t n;
  bool values;           // every argument is a plain value
};

VType as_value(Compiler* c, VType v, const Tok& at_tok);

VType one_arg(Compiler* c, int32_t index, const ArgWant* w) {
  const Tok t = c->tok;
  // The name must be checked before expr reads it, because a named argument would otherwise be
  // taken for an unknown variable and even be declared as one.
  if (t.kind == T_NAME && peek(c).kind == T_OP && peek(c).op == OT_NAMED) {
    fail(c, E_LEFT_OUT);
    return VType{};
  }
  VType v = expr(c);
  if (!w || c->err || v.t != BAS_T_OBJECT) return v;
  // An object is reduced to its default value only where the target's type is known and plain. For
  // an Object, a Variant or an unspecified type (0) it is passed as it is.
  const bool want_value = w->values || (index < w->n && w->types[index] != BAS_T_OBJECT &&
                                        w->types[index] != BAS_T_VARIANT && w->types[index]);
  return want_value ? as_value(c, v, t) : v;
}

// Reads "(" args ")" (the "(" is the current token). Answers the argument
// count; each argument's code is emitted in order.
int32_t call_args(Compiler* c, VType* types, int32_t max_types, const ArgWant* w = nullptr) {
  // Reads and counts all arguments, but stores types only up to max_types. Callers therefore
  // compare the count with what they allow before they read types by index.
  int32_t n = 0;
  lex(c);  // "("
  if (is_op(c->tok, ')')) {
    lex(c);
    return 0;
  }
  for (;;) {
    const VType t = one_arg(c, n, w);
    if (c->err) return n;
    if (n < max_types) types[n] = t;
    ++n;
    if (is_op(c->tok, ',')) {
      lex(c);
      continue;
    }
    if (!is_op(c->tok, ')')) {
      fail(c, E_EXPECT_PAREN);
      return n;
    }
    lex(c);
    return n;
  }
}

// Arguments without parentheses (statement calls): up to the line end.
int32_t bare_args(Compiler* c, VType* types, int32_t max_types, const ArgWant* w = nullptr) {
  int32_t n = 0;
  // "Else" ends the list too, so that "If a Then Foo Else Bar" calls Foo without arguments.
  if (at_eol(c) || is_kw(c->tok, "Else")) return 0;
  for (;;) {
    const VType t = one_arg(c, n, w);
    if (c->err) return n;
    if (n < max_types) types[n] = t;
    ++n;
    if (!is_op(c->tok, ',')) return n;
    lex(c);
  }
}

ArgWant def_want(const BasDef* d) { return ArgWant{d->args, d->max, false}; }
const ArgWant kValues{nullptr, 0, true};

// The wanted types of a routine's parameters.
struct RoutineWant {
  uint8_t types[BAS_ARGS_MAX * 4];
  ArgWant w;
};
// Fills both parts of out. The ArgWant points into the same struct's types array, so a RoutineWant
// must not be copied and then used after the original is gone.
void routine_want(const Compiler* c, int32_t r, RoutineWant* out) {
  const Routine& rt = c->routines.items[r];
  for (uint8_t i = 0; i < rt.nparams; ++i) out->types[i] = rt.params[i].type.t;
  out->w = ArgWant{out->types, rt.nparams, false};
}

bool check_count(Compiler* c, const Tok& at_tok, int32_t n, int32_t min, int32_t max) {
  // On a failure the caller must not emit the call: its argument types beyond the limit were not
  // collected.
  if (n > max) {
    fail_tok(c, E_TOO_MANY_ARGS, at_tok);
    return false;
  }
  if (n < min) {
    fail_tok(c, E_MISSING_ARGS, at_tok);
    return false;
  }
  return true;
}

// An argument of a value parameter: objects pass only to objects or Variants.
bool check_arg(Compiler* c, const Tok& at_tok, VType arg, uint8_t want) {
  // Only the split between objects and plain values is settled at compile time; a String given for
  // an Integer parameter passes here and is left to the conversion at run time.
  if (want == BAS_T_VARIANT || want == 0) return true;
  if ((arg.t == BAS_T_OBJECT) != (want == BAS_T_OBJECT)) {
    fail_tok(c, E_TYPE_MISMATCH, at_tok);
    return false;
  }
  return true;
}

// Member access on a value of type `recv` (its code emitted): ".name [args]".
// `as_stmt` tells a statement call (no result needed, arguments may stand
// without parentheses when this is the last member).
VType member(Compiler* c, VType recv, bool as_stmt, bool* was_call);

struct Builtin {
  const char* name;
  uint8_t min, max;
  uint8_t result;
  bool dollar;  // has a $ form
};
// The place in this table is emitted as the BUILTIN operand, so the order must stay the same as in
// the BcBuiltin enumeration in codeblock.h. A new function goes to the end of both.
const Builtin kBuiltins[] = {
    {"Len", 1, 1, BAS_T_LONG, false},     {"Left", 2, 2, BAS_T_STRING, true},
    {"Right", 2, 2, BAS_T_STRING, true},  {"Mid", 2, 3, BAS_T_STRING, true},
    {"InStr", 2, 3, BAS_T_LONG, false},   {"UCase", 1, 1, BAS_T_STRING, true},
    {"LCase", 1, 1, BAS_T_STRING, true},  {"Trim", 1, 1, BAS_T_STRING, true},
    {"LTrim", 1, 1, BAS_T_STRING, true},  {"RTrim", 1, 1, BAS_T_STRING, true},
    {"Space", 1, 1, BAS_T_STRING, true},  {"Str", 1, 1, BAS_T_STRING, true},
    {"Val", 1, 1, BAS_T_DOUBLE, false},   {"Chr", 1, 1, BAS_T_STRING, true},
    {"Asc", 1, 1, BAS_T_INTEGER, false},  {"Hex", 1, 1, BAS_T_STRING, true},
    {"CInt", 1, 1, BAS_T_INTEGER, false}, {"CLng", 1, 1, BAS_T_LONG, false},
    {"CDbl", 1, 1, BAS_T_DOUBLE, false},  {"CStr", 1, 1, BAS_T_STRING, false},
    {"CBool", 1, 1, BAS_T_BOOLEAN, false}, {"Abs", 1, 1, BAS_T_VARIANT, false},
    {"Int", 1, 1, BAS_T_VARIANT, false},  {"Fix", 1, 1, BAS_T_VARIANT, false},
    {"Sgn", 1, 1, BAS_T_INTEGER, false},  {"Sqr", 1, 1, BAS_T_DOUBLE, false},
};

int32_t find_builtin(const Tok& t) {
  for (uint32_t i = 0; i < sizeof kBuiltins / sizeof kBuiltins[0]; ++i)
    if (word_is(t.p, t.len, kBuiltins[i].name) &&
        (!t.suffix || (t.suffix == '$' && kBuiltins[i].dollar)))
      return static_cast<int32_t>(i);
  return -1;
}

// Turns an object value into its default member's value when a plain value
// is wanted.
VType as_value(Compiler* c, VType v, const Tok& at_tok) {
  // An object of unknown class comes back unchanged, still typed as an object. Callers that cannot
  // use one test the type afterwards.
  if (v.t != BAS_T_OBJECT || v.cls == kNoRef) return v;
  const BasDef* d = default_member(c, v.cls);
  if (!d || d->kind == BAS_DEF_METHOD) {
    fail_tok(c, E_NO_DEFAULT, at_tok);
    return v;
  }
  const uint16_t r = add_ref(c, ext_of_ref(c, v.cls), d);
  // MGET replaces the object on top of the stack by the member's value, so this must be emitted
  // while the object is still on top, before any code for a following operand.
  op16_8(c, BC_OP_MGET, r, 0);
  return type_of_def(c, ext_of_ref(c, v.cls), d);
}

// Calls a routine of the module: the arguments' code is emitted already.
VType call_routine(Compiler* c, int32_t r, const Tok& at_tok, int32_t n, const VType* types) {
  const Routine& rt = c->routines.items[r];
  // A routine takes exactly its declared number of arguments; there are no optional ones.
  if (!check_count(c, at_tok, n, rt.nparams, rt.nparams)) return VType{BAS_T_VARIANT, kNoRef};
  for (int32_t i = 0; i < n; ++i)
    if (!check_arg(c, at_tok, types[i], rt.params[i].type.t)) break;
  op16_8(c, BC_OP_CALL, static_cast<uint16_t>(r), static_cast<uint8_t>(n));
  // Type 0 for a Sub says that nothing was left on the stack. Popping after it would unbalance the
  // stack, so callers look at the type first.
  return rt.kind == BC_FUNCTION ? rt.result : VType{0, kNoRef};
}

VType call_ext(Compiler* c, const BasExt* ext, const BasDef* d, const Tok& at_tok, int32_t n,
               const VType* types) {
  // Passing this check also bounds n by the definition's maximum, so the loop over d->args stays
  // within the collected types.
  if (!check_count(c, at_tok, n, d->min, d->max)) return VType{BAS_T_VARIANT, kNoRef};
  for (int32_t i = 0; i < n && i < BAS_ARGS_MAX; ++i)
    if (!check_arg(c, at_tok, types[i], d->args[i])) break;
  op16_8(c, BC_OP_EXT, add_ref(c, ext, d), static_cast<uint8_t>(n));
  return d->kind == BAS_DEF_FUNCTION ? type_of_def(c, ext, d) : VType{0, kNoRef};
}

// Loads a declared variable (or an array element when followed by "(").
VType load_var(Compiler* c, int32_t vi, const Tok& name_tok) {
  // A copy, not a reference: the index expressions below can declare implicit locals, and that may
  // move the variable list.
  Var v = c->vars.items[vi];
  if (v.is_const) {
    // Constants have no storage at run time; their literal is pushed in place. This is also why no
    // LOAD of a constant appears in the code that renumber_vars later walks.
    op16(c, BC_OP_LIT, v.lit);
    return v.type;
  }
  if (v.ndims) {
    // An array cannot be used as a whole, so its name must be followed by indexes.
    if (!is_op(c->tok, '(')) {
      fail_tok(c, E_TYPE_MISMATCH, name_tok);
      return v.type;
    }
    VType dummy[4];
    const int32_t n = call_args(c, dummy, 4, &kValues);
    if (!c->err && n != v.ndims) fail_tok(c, E_TYPE_MISMATCH, name_tok);
    op16_8(c, BC_OP_LOADX, static_cast<uint16_t>(vi), static_cast<uint8_t>(n));
    return v.type;
  }
  op16(c, BC_OP_LOAD, static_cast<uint16_t>(vi));
  return v.type;
}

int32_t implicit_local(Compiler* c, const Tok& t) {
  char name[BAS_NAME_MAX + 1];
  tok_name(t, name);
  // Outside a routine there is no scope to hold an implicit variable.
  if (c->cur < 0) {
    fail_tok(c, E_OUTSIDE_ROUTINE, t);
    return -1;
  }
  // The suffix at the first use fixes the type for the rest of the routine: after "n% = 1", a
  // plain n is an Integer.
  return add_var(c, t, name, static_cast<uint16_t>(c->cur), BC_SCOPE_LOCAL,
                 VType{suffix_type(t.suffix), kNoRef});
}

// Looks a name up: local, module, routine, extension, built-in.
enum NameKind { NK_NONE, NK_VAR, NK_ROUTINE, NK_EXT, NK_BUILTIN };
struct NameHit {
  NameKind kind;
  int32_t index;
  const BasExt* ext;
  const BasDef* def;
};

// The order decides what hides what: a local hides a module variable, which hides an extension's
// global, which hides a built-in. A script with a variable named Left can no longer call the
// function Left in that scope.
NameHit lookup(Compiler* c, const Tok& t) {
  char name[BAS_NAME_MAX + 1];
  tok_name(t, name);
  NameHit h{NK_NONE, -1, nullptr, nullptr};
  if (c->cur >= 0) {
    const int32_t v = find_var(c, name, static_cast<uint16_t>(c->cur));
    if (v >= 0) return NameHit{NK_VAR, v, nullptr, nullptr};
  }
  const int32_t v = find_var(c, name, kNoRef);
  if (v >= 0) return NameHit{NK_VAR, v, nullptr, nullptr};
  const int32_t r = find_routine(c, name);
  if (r >= 0) return NameHit{NK_ROUTINE, r, nullptr, nullptr};
  const BasExt* ext = nullptr;
  if (const BasDef* d = bas_find_global(c->inst, name, &ext)) return NameHit{NK_EXT, -1, ext, d};
  const int32_t b = find_builtin(t);
  if (b >= 0) return NameHit{NK_BUILTIN, b, nullptr, nullptr};
  return h;
}

VType primary(Compiler* c);

VType postfix(Compiler* c, VType v) {
  // Each round consumes one ".name" and feeds its type to the next, so a.b.c is resolved from left
  // to right with one value on the stack throughout.
  while (!c->err && is_op(c->tok, '.')) {
    bool was_call = false;
    v = member(c, v, false, &was_call);
  }
  return v;
}

// An object value followed by "(": its default member with the arguments.
VType default_args(Compiler* c, VType v, const Tok& at_tok) {
  // Anything but an object directly followed by "(" passes through unchanged, so callers can apply
  // this after every load.
  if (v.t != BAS_T_OBJECT || !is_op(c->tok, '(')) return v;
  const BasDef* d = default_member(c, v.cls);
  if (!d) {
    fail_tok(c, E_NO_DEFAULT, at_tok);
    return v;
  }
  VType types[BAS_ARGS_MAX * 4];
  const ArgWant w = def_want(d);
  const int32_t n = call_args(c, types, BAS_ARGS_MAX * 4, &w);
  if (c->err) return v;
  // A property takes no arguments, so only empty parentheses fit it; methods are held to their
  // declared range. check_count reports its own failure, hence the test of err before the error
  // for the property case.
  if (d->kind == BAS_DEF_PROPERTY ? n != 0 : !check_count(c, at_tok, n, d->min, d->max)) {
    if (!c->err) fail_tok(c, E_TOO_MANY_ARGS, at_tok);
    return v;
  }
  op16_8(c, BC_OP_MGET, add_ref(c, ext_of_ref(c, v.cls), d), static_cast<uint8_t>(n));
  return type_of_def(c, ext_of_ref(c, v.cls), d);
}

VType name_value(Compiler* c) {
  const Tok t = c->tok;
  if (is_left_out(t)) {
    fail(c, E_LEFT_OUT);
    return VType{};
  }
  if (is_keyword(t)) {
    fail(c, E_EXPECT_EXPR);
    return VType{};
  }
  // Step past the name before looking it up, since what follows, "(", "." or neither, decides what
  // the name means.
  lex(c);
  NameHit h = lookup(c, t);
  VType types[BAS_ARGS_MAX * 4];
  // Inside a Function its name with arguments calls it again.
  if (h.kind == NK_VAR && (c->vars.items[h.index].flags & BC_VAR_RESULT) && is_op(c->tok, '('))
    h = NameHit{NK_ROUTINE, c->vars.items[h.index].owner, nullptr, nullptr};
  switch (h.kind) {
    case NK_VAR: {
      VType v = load_var(c, h.index, t);
      // An object with arguments means its default member.
      return default_args(c, v, t);
    }
    case NK_ROUTINE: {
      int32_t n = 0;
      RoutineWant rw;
      routine_want(c, h.index, &rw);
      if (is_op(c->tok, '(')) n = call_args(c, types, BAS_ARGS_MAX * 4, &rw.w);
      if (c->err) return VType{};
      // A Sub has no value, so it cannot stand in an expression.
      if (c->routines.items[h.index].kind != BC_FUNCTION) {
        fail_tok(c, E_TYPE_MISMATCH, t);
        return VType{};
      }
      return call_routine(c, h.index, t, n, types);
    }
    case NK_EXT: {
      if (h.def->kind == BAS_DEF_CONSTANT && h.def->type == BAS_T_OBJECT) {
        // An object constant: the engine makes its value from the ref.
        op16_8(c, BC_OP_EXT, add_ref(c, h.ext, h.def), 0);
        return postfix(c, default_args(c, type_of_def(c, h.ext, h.def), t));
      }
      // A plain constant is copied into the script's literals; the block then holds no ref to it,
      // and its value is fixed when the script is compiled.
      if (h.def->kind == BAS_DEF_CONSTANT) {
        Lit l{};
        l.type = h.def->type;
        l.ival = h.def->value;
        op16(c, BC_OP_LIT, add_lit(c, l));
        return VType{h.def->type, kNoRef};
      }
      int32_t n = 0;
      const ArgWant w = def_want(h.def);
      if (is_op(c->tok, '(')) n = call_args(c, types, BAS_ARGS_MAX * 4, &w);
      if (c->err) return VType{};
      if (h.def->kind != BAS_DEF_FUNCTION) {
        fail_tok(c, E_TYPE_MISMATCH, t);
        return VType{};
      }
      return call_ext(c, h.ext, h.def, t, n, types);
    }
    case NK_BUILTIN: {
      const Builtin& b = kBuiltins[h.index];
      int32_t n = 0;
      // All arguments of a built-in are plain values, so objects are reduced to their default
      // member. The check below still catches objects for which that was not possible.
      if (is_op(c->tok, '(')) n = call_args(c, types, BAS_ARGS_MAX * 4, &kValues);
      if (c->err) return VType{};
      if (!check_count(c, t, n, b.min, b.max)) return VType{};
      for (int32_t i = 0; i < n; ++i)
        if (types[i].t == BAS_T_OBJECT) {
          fail_tok(c, E_TYPE_MISMATCH, t);
          return VType{};
        }
      emit8(c, BC_OP_BUILTIN);
      // The operand is the table index, followed by the actual argument count, because some
      // built-ins, such as Mid, take a varying number.
      emit8(c, static_cast<uint8_t>(h.index));
      emit8(c, static_cast<uint8_t>(n));
      return VType{b.result, kNoRef};
    }
    case NK_NONE:
      break;
  }
  if (is_op(c->tok, '.')) {
    fail_tok(c, E_LEFT_OUT, t);  // Module1.Foo: a call into another module
    return VType{};
  }
  // An unknown name with parentheses cannot be an implicit variable, since arrays must be
  // declared; it is reported as a missing routine even without Option Explicit.
  if (is_op(c->tok, '(')) {
    fail_tok(c, E_UNKNOWN_ROUTINE, t);
    return VType{};
  }
  if (c->explicit_on) {
    fail_tok(c, E_UNDECLARED, t);
    return VType{};
  }
  // Reading an undeclared name declares it in the routine, so later uses find the same variable.
  const int32_t vi = implicit_local(c, t);
  if (vi < 0) return VType{};
  op16(c, BC_OP_LOAD, static_cast<uint16_t>(vi));
  return c->vars.items[vi].type;
}

VType primary(Compiler* c) {
  const Tok t = c->tok;
  switch (t.kind) {
    case T_INT:
    case T_LONG: {
      lex(c);
      // Integers travel inside the instruction; Longs and Doubles go through the literal table and
      // share entries.
      if (t.kind == T_INT) {
        emit8(c, BC_OP_INT);
        emit32(c, static_cast<uint32_t>(t.ival));
        return VType{BAS_T_INTEGER, kNoRef};
      }
      Lit l{};
      l.type = BAS_T_LONG;
      l.ival = t.ival;
      op16(c, BC_OP_LIT, add_lit(c, l));
      return VType{BAS_T_LONG, kNoRef};
    }
    case T_DOUBLE: {
      lex(c);
      Lit l{};
      l.type = BAS_T_DOUBLE;
      l.dval = t.dval;
      op16(c, BC_OP_LIT, add_lit(c, l));
      return VType{BAS_T_DOUBLE, kNoRef};
    }
    case T_STRING: {
      lex(c);
      // The text between the quotes with doubled quotes made single.
      char* s = static_cast<char*>(malloc(t.len));
      if (!s) {
        out_of_memory(c);
        return VType{};
      }
      uint32_t n = 0;
      // Starts behind the opening quote and stops before the closing one. After copying a quote it
      // skips its twin: the token "a""b" is six characters long and gives the three characters
      // a"b.
      for (uint32_t i = 1; i + 1 < t.len; ++i) {
        s[n++] = t.p[i];
        if (t.p[i] == '"') ++i;
      }
      Lit l{};
      l.type = BAS_T_STRING;
      l.s = s;
      l.len = n;
      const uint16_t li = add_lit(c, l);
      free(s);
      op16(c, BC_OP_LIT, li);
      return postfix(c, VType{BAS_T_STRING, kNoRef});
    }
    case T_NAME:
      if (is_kw(t, "True") || is_kw(t, "False")) {
        lex(c);
        emit8(c, BC_OP_INT);
        // True is -1, all bits set, so that the bitwise operators also work as logical ones. The
        // INT instruction pushes an Integer; only the static type here is Boolean.
        emit32(c, is_kw(t, "True") ? 0xFFFFFFFFu : 0u);
        return VType{BAS_T_BOOLEAN, kNoRef};
      }
      if (is_kw(t, "Nothing")) {
        lex(c);
        op(c, BC_OP_NOTHING);
        return VType{BAS_T_OBJECT, kNoRef};
      }
      return postfix(c, name_value(c));
    case T_OP:
      if (t.op == '(') {
        lex(c);
        VType v = expr(c);
        if (c->err) return v;
        if (!is_op(c->tok, ')')) {
          fail(c, E_EXPECT_PAREN);
          return v;
        }
        lex(c);
        // A parenthesized value may be followed by members, as in (obj).Name.
        return postfix(c, v);
      }
      break;
    default:
      break;
  }
  fail(c, E_EXPECT_EXPR);
  return VType{};
}

// Binary operator levels, lowest first.
struct BinOp {
  // A higher level binds tighter. Levels 2 and 9 are missing from bin_op because unary takes them,
  // for Not and for the signs.
  int level;
  uint8_t code;
};

// Answers false for any token that is no binary operator, which is what ends an operand list.
// Select also uses it to read the comparison after "Is".
bool bin_op(const Tok& t, BinOp* out) {
  if (t.kind == T_NAME && !t.suffix) {
    if (word_is(t.p, t.len, "Or")) return *out = {0, BC_BIN_OR}, true;
    if (word_is(t.p, t.len, "Xor")) return *out = {0, BC_BIN_XOR}, true;
    if (word_is(t.p, t.len, "And")) return *out = {1, BC_BIN_AND}, true;
    if (word_is(t.p, t.len, "Is")) return *out = {3, BC_BIN_IS}, true;
    if (word_is(t.p, t.len, "Mod")) return *out = {6, BC_BIN_MOD}, true;
    return false;
  }
  if (t.kind != T_OP) return false;
  switch (t.op) {
    case '=': return *out = {3, BC_BIN_EQ}, true;
    case OT_NE: return *out = {3, BC_BIN_NE}, true;
    case '<': return *out = {3, BC_BIN_LT}, true;
    case '>': return *out = {3, BC_BIN_GT}, true;
    case OT_LE: return *out = {3, BC_BIN_LE}, true;
    case OT_GE: return *out = {3, BC_BIN_GE}, true;
    case '&': return *out = {4, BC_BIN_CAT}, true;
    case '+': return *out = {5, BC_BIN_ADD}, true;
    case '-': return *out = {5, BC_BIN_SUB}, true;
    case '\\': return *out = {7, BC_BIN_IDIV}, true;
    case '*': return *out = {8, BC_BIN_MUL}, true;
    case '/': return *out = {8, BC_BIN_DIV}, true;
    case '^': return *out = {10, BC_BIN_POW}, true;
    default: return false;
  }
}

VType unary(Compiler* c, int level);

VType combine(Compiler* c, const Tok& at_tok, uint8_t code, VType a, VType b) {
  // "Is" compares object identity, so its operands stay objects; all other operators refuse what
  // is still an object at this point.
  if (code == BC_BIN_IS) {
    if (a.t != BAS_T_OBJECT && a.t != BAS_T_VARIANT) fail_tok(c, E_TYPE_MISMATCH, at_tok);
    if (b.t != BAS_T_OBJECT && b.t != BAS_T_VARIANT) fail_tok(c, E_TYPE_MISMATCH, at_tok);
    return VType{BAS_T_BOOLEAN, kNoRef};
  }
  if (a.t == BAS_T_OBJECT || b.t == BAS_T_OBJECT) {
    fail_tok(c, E_TYPE_MISMATCH, at_tok);
    return a;
  }
  switch (code) {
    case BC_BIN_EQ: case BC_BIN_NE: case BC_BIN_LT: case BC_BIN_GT: case BC_BIN_LE:
    case BC_BIN_GE:
      return VType{BAS_T_BOOLEAN, kNoRef};
    case BC_BIN_CAT:
      return VType{BAS_T_STRING, kNoRef};
    case BC_BIN_ADD:
      if (a.t == BAS_T_STRING && b.t == BAS_T_STRING) return a;
      [[fallthrough]];
    default:
      if ((a.t == BAS_T_STRING || b.t == BAS_T_STRING) && code != BC_BIN_ADD) {
        // Strings convert at run time; keep the static type loose.
        return VType{BAS_T_VARIANT, kNoRef};
      }
      if (code == BC_BIN_DIV || code == BC_BIN_POW) return VType{BAS_T_DOUBLE, kNoRef};
      if (a.t == BAS_T_VARIANT || b.t == BAS_T_VARIANT) return VType{BAS_T_VARIANT, kNoRef};
      if (a.t == BAS_T_DOUBLE || b.t == BAS_T_DOUBLE) return VType{BAS_T_DOUBLE, kNoRef};
      if (a.t == BAS_T_LONG || b.t == BAS_T_LONG) return VType{BAS_T_LONG, kNoRef};
      return VType{BAS_T_INTEGER, kNoRef};
  }
}

VType binary(Compiler* c, int min_level) {
  // Precedence climbing: operators of at least min_level are taken, and each right side is read at
  // its operator's level + 1. For 1 + 2 * 3 the right side of + starts at level 6 and takes the *
  // (8) with it, so the code is 1, 2, 3, MUL, ADD. For 10 - 4 - 3 the right side of the first
  // minus stops at the second, giving (10 - 4) - 3 = 3.
  if (++c->expr_depth > kMaxExprDepth) {
    fail(c, E_TOO_DEEP);
    --c->expr_depth;
    return VType{};
  }
  Tok first = c->tok;
  VType a = unary(c, min_level);
  BinOp b;
  while (!c->err && bin_op(c->tok, &b) && b.level >= min_level) {
    const Tok ot = c->tok;
    // The left operand must become a plain value now. Its object is on top of the stack only until
    // the right side's code is emitted.
    if (b.code != BC_BIN_IS) a = as_value(c, a, first);
    lex(c);
    if (at_eol(c)) {
      fail(c, E_EXPECT_EXPR);
      break;
    }
    const Tok second = c->tok;
    // "^" binds to the right of unary minus; others are left-associative.
    VType rhs = binary(c, b.level + 1);
    if (b.code != BC_BIN_IS) rhs = as_value(c, rhs, second);
    if (c->err) break;
    emit8(c, BC_OP_BIN);
    emit8(c, b.code);
    a = combine(c, ot, b.code, a, rhs);
    // Keeps the token to blame for the next round; after "a + b" an error about the left side
    // points at b.
    first = second;
  }
  --c->expr_depth;
  return a;
}

VType unary(Compiler* c, int level) {
  const Tok t = c->tok;
  // Not binds looser than the comparisons and tighter than And: "Not a = b" reads the whole
  // comparison at level 2 and then inverts it.
  if (is_kw(t, "Not") && level <= 2) {
    lex(c);
    VType v = as_value(c, binary(c, 2), t);
    op(c, BC_OP_NOT);
    if (v.t == BAS_T_OBJECT) fail_tok(c, E_TYPE_MISMATCH, t);
    return v;
  }
  // The operand is read at level 9, so only ^ (10) is drawn under the sign. -2 ^ 2 squares first
  // and negates then, giving -4; in -a * b the sign applies to a alone.
  if ((is_op(t, '-') || is_op(t, '+')) && level <= 9) {
    lex(c);
    if (++c->expr_depth > kMaxExprDepth) {
      fail(c, E_TOO_DEEP);
      return VType{};
    }
    VType v = as_value(c, binary(c, 9), t);
    --c->expr_depth;
    // A plus sign emits nothing; it only has its operand's type checked.
    if (is_op(t, '-')) op(c, BC_OP_NEG);
    if (v.t == BAS_T_OBJECT || v.t == BAS_T_STRING) fail_tok(c, E_TYPE_MISMATCH, t);
    return v;
  }
  return primary(c);
}

VType expr(Compiler* c) {
  if (at_eol(c)) {
    fail(c, E_EXPECT_EXPR);
    return VType{};
  }
  return binary(c, 0);
}

// An expression whose value is a plain value (objects give their default).
VType value_expr(Compiler* c) {
  const Tok t = c->tok;
  return as_value(c, expr(c), t);
}

VType member(Compiler* c, VType recv, bool as_stmt, bool* was_call) {
  lex(c);  // "."
  const Tok t = c->tok;
  if (t.kind != T_NAME) {
    fail(c, E_SYNTAX);
    return VType{};
  }
  lex(c);
  VType types[BAS_ARGS_MAX * 4];
  // Tells a statement call such as "lamp.Blink 3" from a step on the way to something else. With
  // "panel.Lamp.Color = 3", Lamp is followed by "." and Color by "=", so neither counts as the
  // last call.
  const bool last_in_stmt = as_stmt && !is_op(c->tok, '.') && !is_op(c->tok, '=');
  if (recv.t != BAS_T_OBJECT && recv.t != BAS_T_VARIANT) {
    fail_tok(c, E_NOT_OBJECT, t);
    return VType{};
  }
  // The class is not known until run time, so the code carries the member's name as a String
  // literal and neither the name nor the argument count can be checked here.
  if (recv.t == BAS_T_VARIANT || recv.cls == kNoRef) {
    // Resolved by name at run time.
    Lit l{};
    l.type = BAS_T_STRING;
    l.s = t.p;
    l.len = t.len;
    const uint16_t li = add_lit(c, l);
    int32_t n = 0;
    bool last = last_in_stmt;
    if (is_op(c->tok, '(')) {
      n = call_args(c, types, BAS_ARGS_MAX * 4);
      last = as_stmt && !is_op(c->tok, '.') && !is_op(c->tok, '=');
    } else if (last) {
      n = bare_args(c, types, BAS_ARGS_MAX * 4);
    }
    *was_call = last;
    // The two codes differ in what they leave on the stack: GET leaves one value and CALL none.
    // The returned type must agree with the choice, since the caller relies on it.
    op16_8(c, last ? BC_OP_LATE_CALL : BC_OP_LATE_GET, li, static_cast<uint8_t>(n));
    // A late call leaves nothing on the stack.
    return last ? VType{0, kNoRef} : VType{BAS_T_VARIANT, kNoRef};
  }
  char name[BAS_NAME_MAX + 1];
  tok_name(t, name);
  const BasExt* ext = ext_of_ref(c, recv.cls);
  const BasDef* d = bas_find_member(ext, class_index(c, recv.cls), name);
  if (!d) {
    fail_tok(c, last_in_stmt ? E_UNKNOWN_METHOD : E_UNKNOWN_PROPERTY, t);
    return VType{};
  }
  const uint16_t r = add_ref(c, ext, d);
  if (d->kind == BAS_DEF_PROPERTY) {
    if (is_op(c->tok, '(')) {
      fail(c, E_SYNTAX);
      return VType{};
    }
    // The property is not read here: its value is about to be replaced, and the receiver must stay
    // on the stack for the put.
    if (as_stmt && is_op(c->tok, '=')) {
      *was_call = false;
      // A special answer: type 0 together with the ref of the member itself, not of a class.
      // member_chain recognizes a pending put by exactly this combination.
      return VType{0, r};  // the caller assigns through MPUT
    }
    if (last_in_stmt) {
      fail_tok(c, E_UNKNOWN_METHOD, t);
      return VType{};
    }
    op16_8(c, BC_OP_MGET, r, 0);
    return type_of_def(c, ext, d);
  }
  int32_t n = 0;
  bool last = last_in_stmt;
  const ArgWant w = def_want(d);
  // Whether this is the last member can only be settled after the arguments: in "a.Item(1).Show"
  // the "." shows up behind the parenthesis.
  if (is_op(c->tok, '(')) {
    n = call_args(c, types, BAS_ARGS_MAX * 4, &w);
    last = as_stmt && !is_op(c->tok, '.') && !is_op(c->tok, '=');
  } else if (last) {
    n = bare_args(c, types, BAS_ARGS_MAX * 4, &w);
  }
  if (c->err) return VType{};
  if (!check_count(c, t, n, d->min, d->max)) return VType{};
  for (int32_t i = 0; i < n && i < BAS_ARGS_MAX; ++i)
    if (!check_arg(c, t, types[i], d->args[i])) return VType{};
  // A method without a result can only end a statement; in an expression it would leave the stack
  // one value short.
  if (d->kind == BAS_DEF_METHOD && !last) {
    fail_tok(c, E_UNKNOWN_PROPERTY, t);
    return VType{};
  }
  *was_call = last;
  // MCALL drops whatever the method returns, so a statement call leaves the stack as it found it,
  // with or without a result.
  op16_8(c, last ? BC_OP_MCALL : BC_OP_MGET, r, static_cast<uint8_t>(n));
  if (last) return VType{0, kNoRef};
  return d->kind == BAS_DEF_METHOD_RESULT ? type_of_def(c, ext, d) : VType{0, kNoRef};
}

// ---- Statements ----
void statements_until(Compiler* c, const char* const* ends, int nends);
void statement(Compiler* c);

bool expect_eol(Compiler* c) {
  if (c->err) return false;
  if (!at_eol(c)) {
    fail(c, E_EXPECT_EOL);
    return false;
  }
  return true;
}

bool open_block(Compiler* c) {
  // Every successful return must be matched by a --depth in the caller. After a failure the count
  // no longer matters, because the compile ends and routine resets it for each body.
  if (++c->depth > kMaxBlocks) {
    fail(c, E_TOO_DEEP);
    return false;
  }
  return true;
}

// Reads an assignment's value into variable `vi` (the "=" is current).
void assign_var(Compiler* c, int32_t vi, const Tok& name_tok, bool is_set, int32_t nidx) {
  // A copy, because compiling the value can add variables and move the list.
  const Var v = c->vars.items[vi];
  if (v.is_const) {
    fail_tok(c, E_CONST_ASSIGN, name_tok);
    return;
  }
  lex(c);  // "="
  if (at_eol(c)) {
    fail(c, E_EXPECT_EXPR);
    return;
  }
  const Tok vt = c->tok;
  VType e = expr(c);
  if (c->err) return;
  // Set stores an object reference, so both sides must be objects or Variants. Two known but
  // different classes are refused here; when either class is unknown the check is left to run
  // time.
  if (is_set) {
    if (v.type.t != BAS_T_OBJECT && v.type.t != BAS_T_VARIANT) {
      fail_tok(c, E_TYPE_MISMATCH, name_tok);
      return;
    }
    if (e.t != BAS_T_OBJECT && e.t != BAS_T_VARIANT) {
      fail_tok(c, E_TYPE_MISMATCH, vt);
      return;
    }
    if (v.type.t == BAS_T_OBJECT && v.type.cls != kNoRef && e.t == BAS_T_OBJECT &&
        e.cls != kNoRef && e.cls != v.type.cls) {
      fail_tok(c, E_TYPE_MISMATCH, vt);
      return;
    }
    // The value lies on top of any indexes, which the caller emitted before. SETX and STOREX pop
    // the value first and then the indexes.
    op16_8(c, nidx ? BC_OP_SETX : BC_OP_SET, static_cast<uint16_t>(vi), static_cast<uint8_t>(nidx));
    return;
  }
  if (v.type.t == BAS_T_OBJECT) {
    if (e.t == BAS_T_OBJECT) {
      fail_tok(c, E_SET_MISSING, name_tok);
      return;
    }
    // A plain value assigned to an object goes to its default property.
    const BasDef* d = default_member(c, v.type.cls);
    if (!d || d->kind != BAS_DEF_PROPERTY) {
      fail_tok(c, E_NO_DEFAULT, name_tok);
      return;
    }
    if (d->id == BAS_NO_ID) {
      fail_tok(c, E_READ_ONLY, name_tok);
      return;
    }
    // MPUT wants the receiver below the value, but the value's code has already been emitted. The
    // receiver is loaded on top and SWAP puts the two in order.
    op16(c, BC_OP_LOAD, static_cast<uint16_t>(vi));
    op(c, BC_OP_SWAP);
    op16_8(c, BC_OP_MPUT, add_ref(c, ext_of_ref(c, v.type.cls), d), 0);
    return;
  }
  e = as_value(c, e, vt);
  if (e.t == BAS_T_OBJECT) {
    fail_tok(c, E_TYPE_MISMATCH, vt);
    return;
  }
  op16_8(c, nidx ? BC_OP_STOREX : BC_OP_STORE, static_cast<uint16_t>(vi), static_cast<uint8_t>(nidx));
}

// "= value" on an object already on the stack: its default property's put.
void default_put(Compiler* c, VType obj, const Tok& at_tok, bool is_set) {
  const BasDef* d = default_member(c, obj.cls);
  // An object that is the result of an expression has no variable to store into, so Set is refused
  // and a plain "=" can only mean its default property.
  if (is_set || !d || d->kind != BAS_DEF_PROPERTY) {
    fail_tok(c, is_set ? E_CANT_ASSIGN : E_NO_DEFAULT, at_tok);
    return;
  }
  // BAS_NO_ID as the put id marks a read-only property.
  if (d->id == BAS_NO_ID) {
    fail_tok(c, E_READ_ONLY, at_tok);
    return;
  }
  lex(c);  // "="
  if (at_eol(c)) {
    fail(c, E_EXPECT_EXPR);
    return;
  }
  const Tok vt = c->tok;
  const VType e = as_value(c, expr(c), vt);
  if (c->err) return;
  if (e.t == BAS_T_OBJECT) {
    fail_tok(c, E_TYPE_MISMATCH, vt);
    return;
  }
  // Here the receiver was already on the stack before the value was compiled, so no SWAP is
  // needed.
  op16_8(c, BC_OP_MPUT, add_ref(c, ext_of_ref(c, obj.cls), d), 0);
}

// The members after an object value on the stack, up to a call or a put.
void member_chain(Compiler* c, VType cur, bool is_set) {
  // Each round takes one member. The chain ends with a call that leaves nothing on the stack, with
  // a put, or with an error: a statement may not end in a value nobody uses.
  for (;;) {
    bool was_call = false;
    const Tok mt = peek(c);
    cur = member(c, cur, true, &was_call);
    if (c->err) return;
    if (was_call) {
      if (cur.t) op(c, BC_OP_POP);
      return;
    }
    if (is_op(c->tok, '=') && cur.t == 0 && cur.cls != kNoRef) {
      // Property put: receiver is on the stack.
      const Ref& ref = c->refs.items[cur.cls];
      if (ref.def->id == BAS_NO_ID) {
        fail_tok(c, E_READ_ONLY, mt);
        return;
      }
      lex(c);
      if (at_eol(c)) {
        fail(c, E_EXPECT_EXPR);
        return;
      }
      const Tok vt = c->tok;
      VType e = expr(c);
      if (c->err) return;
      if (ref.def->type != BAS_T_OBJECT && ref.def->type != BAS_T_VARIANT) e = as_value(c, e, vt);
      if (is_set != (ref.def->type == BAS_T_OBJECT)) {
        fail_tok(c, is_set ? E_TYPE_MISMATCH : E_SET_MISSING, mt);
        return;
      }
      op16_8(c, BC_OP_MPUT, cur.cls, 0);
      return;
    }
    if (is_op(c->tok, '=') && cur.t == BAS_T_OBJECT) {
      default_put(c, cur, mt, is_set);
      return;
    }
    if (!is_op(c->tok, '.')) {
      fail(c, at_eol(c) ? E_UNKNOWN_METHOD : E_SYNTAX);
      return;
    }
  }
}

// Assignment or call statement beginning with a name.
void name_statement(Compiler* c, bool is_set, bool is_call) {
  const Tok t = c->tok;
  if (t.kind != T_NAME) {
    fail(c, E_SYNTAX);
    return;
  }
  if (is_left_out(t)) {
    fail(c, E_LEFT_OUT);
    return;
  }
  if (is_keyword(t)) {
    fail(c, E_SYNTAX);
    return;
  }
  lex(c);
  NameHit h = lookup(c, t);
  VType types[BAS_ARGS_MAX * 4];
  // A Function's name is found as its result variable first. Followed by "=" it sets the result;
  // otherwise, and always after Call, it is a call of the Function itself.
  if (h.kind == NK_VAR && (c->vars.items[h.index].flags & BC_VAR_RESULT) &&
      (is_call || !is_op(c->tok, '=')))
    h = NameHit{NK_ROUTINE, c->vars.items[h.index].owner, nullptr, nullptr};
  // The Function's own name assigns its result.
  if (h.kind == NK_ROUTINE && h.index == c->cur && is_op(c->tok, '=') && !is_call) {
    const int32_t vi = find_var(c, c->routines.items[c->cur].name, static_cast<uint16_t>(c->cur));
    if (vi >= 0) {
      assign_var(c, vi, t, is_set, 0);
      return;
    }
  }
  // A first assignment declares the variable, unless Option Explicit asks for a Dim. Without "="
  // the unknown name can only have been meant as a call.
  if (h.kind == NK_NONE && !is_call && !is_op(c->tok, '(') && !is_op(c->tok, '.')) {
    if (is_op(c->tok, '=')) {
      if (c->explicit_on) {
        fail_tok(c, E_UNDECLARED, t);
        return;
      }
      const int32_t vi = implicit_local(c, t);
      if (vi >= 0) assign_var(c, vi, t, is_set, 0);
      return;
    }
    fail_tok(c, at_eol(c) || c->tok.kind != T_OP ? E_UNKNOWN_ROUTINE : E_SYNTAX, t);
    return;
  }
  if (h.kind == NK_NONE) {
    // A name that is no variable, routine or extension name in front of "."
    // names another module (Module1.Foo): calls into other modules are left
    // out, with or without Option Explicit.
    fail_tok(c, is_op(c->tok, '.') ? E_LEFT_OUT : E_UNKNOWN_ROUTINE, t);
    return;
  }
  if (h.kind == NK_ROUTINE || (h.kind == NK_EXT && h.def->kind != BAS_DEF_CONSTANT) ||
      h.kind == NK_BUILTIN) {
    // The name of a routine, function or built-in cannot be assigned to. The Function's own name
    // has been sorted out above.
    if (is_set || is_op(c->tok, '=')) {
      fail_tok(c, h.kind == NK_ROUTINE ? E_NOT_IN_FUNCTION : E_CANT_ASSIGN, t);
      return;
    }
    int32_t n;
    RoutineWant rw{};
    if (h.kind == NK_ROUTINE) routine_want(c, h.index, &rw);
    else if (h.kind == NK_EXT) rw.w = def_want(h.def);
    // Only Call makes the parentheses an argument list. In "Foo (1), 2" they belong to the first
    // expression, so bare_args reads two arguments.
    if (is_op(c->tok, '(') && is_call) n = call_args(c, types, BAS_ARGS_MAX * 4, &rw.w);
    else n = bare_args(c, types, BAS_ARGS_MAX * 4, &rw.w);
    if (c->err) return;
    VType r{};
    if (h.kind == NK_ROUTINE) r = call_routine(c, h.index, t, n, types);
    else if (h.kind == NK_EXT) r = call_ext(c, h.ext, h.def, t, n, types);
    else {
      // A built-in only computes a value, so it cannot be a statement of its own.
      fail_tok(c, E_SYNTAX, t);
      return;
    }
    // A Function called as a statement still pushes its result. It is dropped here so that each
    // statement leaves the stack as it was.
    if (r.t) op(c, BC_OP_POP);
    return;
  }
  if (h.kind == NK_EXT && h.def->type == BAS_T_OBJECT) {
    // An object constant: its default member or members of it.
    op16_8(c, BC_OP_EXT, add_ref(c, h.ext, h.def), 0);
    VType cur = default_args(c, type_of_def(c, h.ext, h.def), t);
    if (c->err) return;
    if (is_op(c->tok, '=') && !is_call) {
      if (cur.t == BAS_T_OBJECT) default_put(c, cur, t, is_set);
      else fail_tok(c, E_CANT_ASSIGN, t);
      return;
    }
    if (!is_op(c->tok, '.')) {
      fail(c, E_SYNTAX);
      return;
    }
    member_chain(c, cur, is_set);
    return;
  }
  if (h.kind == NK_EXT) {  // a constant
    fail_tok(c, E_CONST_ASSIGN, t);
    return;
  }
  // A variable: plain, element, or the head of a member chain.
  const int32_t vi = h.index;
  // A copy for the same reason as in load_var: the argument expressions below may move the list.
  const Var v = c->vars.items[vi];
  int32_t nidx = 0;
  VType cur = v.type;
  bool loaded = false;
  if (!v.ndims && v.type.t == BAS_T_OBJECT && is_op(c->tok, '(')) {
    // An object with arguments: its default member, then maybe more members.
    const BasDef* d = default_member(c, v.type.cls);
    if (!d || d->kind == BAS_DEF_PROPERTY) {
      fail_tok(c, E_NO_DEFAULT, t);
      return;
    }
    op16(c, BC_OP_LOAD, static_cast<uint16_t>(vi));
    const ArgWant w = def_want(d);
    const int32_t n = call_args(c, types, BAS_ARGS_MAX * 4, &w);
    if (c->err || !check_count(c, t, n, d->min, d->max)) return;
    const uint16_t r = add_ref(c, ext_of_ref(c, v.type.cls), d);
    if (at_eol(c) && d->kind == BAS_DEF_METHOD) {
      op16_8(c, BC_OP_MCALL, r, static_cast<uint8_t>(n));
      return;
    }
    op16_8(c, BC_OP_MGET, r, static_cast<uint8_t>(n));
    cur = type_of_def(c, ext_of_ref(c, v.type.cls), d);
    loaded = true;
  }
  if (!loaded && v.ndims) {
    if (!is_op(c->tok, '(')) {
      fail_tok(c, E_TYPE_MISMATCH, t);
      return;
    }
    // The indexes stay on the stack until either STOREX or SETX, through assign_var, or the LOADX
    // below consumes them, so their count is carried along in nidx.
    nidx = call_args(c, types, 4, &kValues);
    if (c->err) return;
    if (nidx != v.ndims) {
      fail_tok(c, E_TYPE_MISMATCH, t);
      return;
    }
  }
  if (is_op(c->tok, '=') && !is_call && !loaded) {
    // The variable itself is not loaded for a plain assignment; loading it first would leave a
    // value on the stack.
    assign_var(c, vi, t, is_set, nidx);
    return;
  }
  if (loaded && is_op(c->tok, '=') && !is_call) {
    default_put(c, cur, t, is_set);
    return;
  }
  if (!is_op(c->tok, '.')) {
    if (v.type.t == BAS_T_OBJECT && at_eol(c) && !nidx) {
      fail_tok(c, E_SYNTAX, t);
      return;
    }
    fail(c, is_op(c->tok, '(') ? E_SYNTAX : E_SYNTAX);
    return;
  }
  if (loaded) {
  } else if (nidx) {
    op16_8(c, BC_OP_LOADX, static_cast<uint16_t>(vi), static_cast<uint8_t>(nidx));
  } else if (v.is_const) {
    op16(c, BC_OP_LIT, v.lit);
  } else {
    op16(c, BC_OP_LOAD, static_cast<uint16_t>(vi));
  }
  // The head object is on the stack now, whichever way it got there, and cur holds its static
  // type.
  member_chain(c, cur, is_set);
}

void dim_list(Compiler* c, uint8_t scope);
void const_decl(Compiler* c, uint8_t scope);

// The statements of a single-line If after its Then, with an optional Else;
// `jf` is the jump taken when the condition is false.
void single_line_if(Compiler* c, uint32_t jf) {
  for (;;) {
    statement(c);
    if (c->err) return;
    if (is_kw(c->tok, "Else") || c->tok.kind == T_EOF) break;
    // A colon continues the same branch; only a real line end closes the single-line If.
    if (c->tok.kind == T_EOL && *c->tok.p == ':') {
      lex(c);
      if (at_eol(c)) break;
      continue;
    }
    break;
  }
  if (is_kw(c->tok, "Else")) {
    // The layout is JZ else, then-part, JMP end, else-part. The false jump is patched behind the
    // JMP, so that a false condition lands on the else-part and a true one skips it.
    const uint32_t jend = jump(c, BC_OP_JMP);
    patch(c, jf, c->code.len);
    lex(c);
    for (;;) {
      statement(c);
      if (c->err) return;
      if (c->tok.kind == T_EOL && *c->tok.p == ':') {
        lex(c);
        if (at_eol(c)) break;
        continue;
      }
      break;
    }
    patch(c, jend, c->code.len);
  } else {
    patch(c, jf, c->code.len);
  }
}

void if_statement(Compiler* c) {
  const Tok if_tok = c->tok;
  lex(c);
  value_expr(c);
  if (c->err) return;
  if (!is_kw(c->tok, "Then")) {
    fail(c, E_EXPECT_THEN);
    return;
  }
  lex(c);
  // jf is the pending jump of the latest condition, taken when it is false; its target is known
  // only once the next branch or the end is reached.
  uint32_t jf = jump(c, BC_OP_JZ);
  if (!at_eol(c)) {
    // Single-line If: statements up to the line end, with an optional Else.
    // It nests like a block, so a line of Ifs is bounded too.
    if (!open_block(c)) return;
    single_line_if(c, jf);
    --c->depth;
    return;
  }
  // One level covers the whole If with all its ElseIf branches, so a long chain of them does not
  // use up the nesting limit.
  if (!open_block(c)) return;
  // The jumps from the end of each finished branch to behind End If. They are patched together at
  // the end, since no branch knows how many follow.
  Vec<uint32_t> ends;
  static const char* const kIfEnds[] = {"ElseIf", "Else", "End"};
  for (;;) {
    statements_until(c, kIfEnds, 3);
    if (c->err) break;
    if (c->tok.kind == T_EOF) {
      fail_tok(c, E_MISSING_ENDIF, if_tok);
      break;
    }
    if (is_kw(c->tok, "ElseIf")) {
      // The branch just finished must jump over the rest before the false jump of its condition is
      // patched to the code that starts here.
      if (!ends.push(jump(c, BC_OP_JMP))) out_of_memory(c);
      patch(c, jf, c->code.len);
      // The condition of an ElseIf is code of its own line, but it does not pass through
      // statement, which normally makes the line record.
      mark_line(c, c->tok.line);
      lex(c);
      value_expr(c);
      if (c->err) break;
      if (!is_kw(c->tok, "Then")) {
        fail(c, E_EXPECT_THEN);
        break;
      }
      lex(c);
      if (!expect_eol(c)) break;
      jf = jump(c, BC_OP_JZ);
      continue;
    }
    if (is_kw(c->tok, "Else")) {
      if (!ends.push(jump(c, BC_OP_JMP))) out_of_memory(c);
      patch(c, jf, c->code.len);
      // After Else no condition is pending. The marker keeps the End If step from patching a jump
      // that already has its target.
      jf = UINT32_MAX;
      lex(c);
      if (!expect_eol(c)) break;
      static const char* const kEnd[] = {"End"};
      statements_until(c, kEnd, 1);
      if (c->err) break;
      if (c->tok.kind == T_EOF) {
        fail_tok(c, E_MISSING_ENDIF, if_tok);
        break;
      }
    }
    // "End": must be End If.
    const Tok end_tok = c->tok;
    lex(c);
    if (!is_kw(c->tok, "If")) {
      // Blames the opening If, as the place where the missing End If would have stood is not
      // known.
      fail_tok(c, E_MISSING_ENDIF, if_tok);
      (void)end_tok;
      break;
    }
    lex(c);
    // Without an Else the last condition's false jump still needs a target: the code behind the
    // End If.
    if (jf != UINT32_MAX) patch(c, jf, c->code.len);
    for (uint32_t i = 0; i < ends.count; ++i) patch(c, ends.items[i], c->code.len);
    break;
  }
  ends.release();
  --c->depth;
}

void for_statement(Compiler* c) {
  const Tok for_tok = c->tok;
  lex(c);
  if (is_kw(c->tok, "Each")) {
    fail(c, E_LEFT_OUT);
    return;
  }
  const Tok vt = c->tok;
  if (vt.kind != T_NAME || is_keyword(vt)) {
    fail(c, E_SYNTAX);
    return;
  }
  lex(c);
  NameHit h = lookup(c, vt);
  int32_t vi;
  if (h.kind == NK_VAR) {
    vi = h.index;
  } else if (h.kind == NK_NONE && !c->explicit_on) {
    vi = implicit_local(c, vt);
  } else {
    // With Option Explicit an unknown loop variable is undeclared; a name that is known as a
    // routine, an extension name or a built-in cannot be a loop variable at all.
    fail_tok(c, h.kind == NK_NONE ? E_UNDECLARED : E_SYNTAX, vt);
    return;
  }
  if (vi < 0) return;
  const Var v = c->vars.items[vi];
  if (v.is_const || v.ndims || !is_numeric(v.type.t)) {
    fail_tok(c, 61, vt);
    return;
  }
  if (!is_op(c->tok, '=')) {
    fail(c, 144);
    return;
  }
  lex(c);
  value_expr(c);
  // The start value is stored before the limit is evaluated, so "For i = 1 To i + 5" computes its
  // limit from the new i and runs to 6.
  op16_8(c, BC_OP_STORE, static_cast<uint16_t>(vi), 0);
  if (c->err) return;
  if (!is_kw(c->tok, "To")) {
    fail(c, E_SYNTAX);
    return;
  }
  lex(c);
  // Limit and step are evaluated once and kept in hidden locals, so changing the variables they
  // came from inside the body does not alter the loop. Each For gets a new pair, and nested loops
  // do not disturb each other.
  const int32_t end_v = hidden_local(c);
  const int32_t step_v = hidden_local(c);
  if (end_v < 0 || step_v < 0) return;
  value_expr(c);
  op16_8(c, BC_OP_STORE, static_cast<uint16_t>(end_v), 0);
  if (is_kw(c->tok, "Step")) {
    lex(c);
    value_expr(c);
  } else {
    emit8(c, BC_OP_INT);
    emit32(c, 1);
  }
  op16_8(c, BC_OP_STORE, static_cast<uint16_t>(step_v), 0);
  if (!expect_eol(c) || !open_block(c)) return;
  // The loop is FORCHK, JZ out, body, FORSTEP, JMP top. The check comes first, so "For i = 5 To 1"
  // skips its body. For 1 To 3 the body runs for 1, 2 and 3, and i is 4 afterwards.
  const uint32_t top = c->code.len;
  emit8(c, BC_OP_FORCHK);
  emit16(c, static_cast<uint16_t>(vi));
  emit16(c, static_cast<uint16_t>(end_v));
  emit16(c, static_cast<uint16_t>(step_v));
  const uint32_t jout = jump(c, BC_OP_JZ);
  Vec<uint32_t> exits;
  // Exit For inside the body must reach this loop, not an enclosing one. The outer list is put
  // back right after the body, before the local one goes away.
  Vec<uint32_t>* outer = c->exit_for;
  c->exit_for = &exits;
  const int32_t outer_var = c->for_var;
  c->for_var = vi;
  static const char* const kNext[] = {"Next"};
  statements_until(c, kNext, 1);
  c->exit_for = outer;
  c->for_var = outer_var;
  // The body can also stop at the end of the text or at End Sub; either way the For has no Next
  // and is the one blamed.
  if (!c->err && !is_kw(c->tok, "Next")) fail_tok(c, E_SYNTAX, for_tok);
  if (!c->err) {
    lex(c);  // Next
    // The name after Next is optional, but when given it must be this loop's variable, which
    // catches crossed loops.
    if (c->tok.kind == T_NAME) {
      char name[BAS_NAME_MAX + 1];
      tok_name(c->tok, name);
      if (!bas_name_eq(name, v.name)) fail(c, E_FOR_NEXT_MISMATCH);
      lex(c);
    }
  }
  if (!c->err) {
    emit8(c, BC_OP_FORSTEP);
    emit16(c, static_cast<uint16_t>(vi));
    emit16(c, static_cast<uint16_t>(step_v));
    jump_to(c, BC_OP_JMP, top);
    patch(c, jout, c->code.len);
    // Exit For jumps land where the failed check lands, behind the loop, without a further step of
    // the variable.
    for (uint32_t i = 0; i < exits.count; ++i) patch(c, exits.items[i], c->code.len);
  }
  exits.release();
  --c->depth;
}

void loop_cond(Compiler* c, bool* has, bool* until) {
  *has = false;
  if (is_kw(c->tok, "While") || is_kw(c->tok, "Until")) {
    *has = true;
    *until = is_kw(c->tok, "Until");
    lex(c);
    value_expr(c);
  }
}

void do_statement(Compiler* c) {
  const Tok do_tok = c->tok;
  lex(c);
  // Taken before the condition is compiled, so that the jump back evaluates it again on every
  // round.
  const uint32_t top = c->code.len;
  bool has = false, until = false;
  loop_cond(c, &has, &until);
  uint32_t jout = UINT32_MAX;
  // The jump leaves the loop, so it is taken when While is false or Until is true.
  if (has) jout = jump(c, until ? BC_OP_JNZ : BC_OP_JZ);
  if (!expect_eol(c) || !open_block(c)) return;
  Vec<uint32_t> exits;
  Vec<uint32_t>* outer = c->exit_do;
  c->exit_do = &exits;
  static const char* const kLoop[] = {"Loop"};
  statements_until(c, kLoop, 1);
  c->exit_do = outer;
  if (!c->err && !is_kw(c->tok, "Loop")) fail_tok(c, E_SYNTAX, do_tok);
  if (!c->err) {
    lex(c);
    bool has2 = false, until2 = false;
    loop_cond(c, &has2, &until2);
    // A condition may stand after Do or after Loop, but not at both ends.
    if (has2 && has) fail(c, E_SYNTAX);
    // This jump goes back, so the sense is the reverse of the one at the top: Until repeats while
    // its condition is false, While as long as it is true.
    if (has2) jump_to(c, until2 ? BC_OP_JZ : BC_OP_JNZ, top);
    else jump_to(c, BC_OP_JMP, top);
    if (jout != UINT32_MAX) patch(c, jout, c->code.len);
    for (uint32_t i = 0; i < exits.count; ++i) patch(c, exits.items[i], c->code.len);
  }
  exits.release();
  --c->depth;
}

void while_statement(Compiler* c) {
  const Tok w_tok = c->tok;
  lex(c);
  // The condition is part of the loop and is evaluated on each round. No Exit list is set up, so
  // an Exit Do or Exit For in the body belongs to a loop further out.
  const uint32_t top = c->code.len;
  value_expr(c);
  const uint32_t jout = jump(c, BC_OP_JZ);
  if (!expect_eol(c) || !open_block(c)) return;
  static const char* const kWend[] = {"Wend"};
  statements_until(c, kWend, 1);
  if (!c->err && !is_kw(c->tok, "Wend")) fail_tok(c, E_SYNTAX, w_tok);
  if (!c->err) {
    lex(c);
    jump_to(c, BC_OP_JMP, top);
    patch(c, jout, c->code.len);
  }
  --c->depth;
}

void select_statement(Compiler* c) {
  const Tok s_tok = c->tok;
  lex(c);
  if (!is_kw(c->tok, "Case")) {
    fail(c, E_SYNTAX);
    return;
  }
  lex(c);
  // The subject is evaluated once into a hidden local, which each Case item then loads again. A
  // subject with side effects therefore runs only once.
  const int32_t sv = hidden_local(c);
  if (sv < 0) return;
  value_expr(c);
  op16_8(c, BC_OP_STORE, static_cast<uint16_t>(sv), 0);
  if (!expect_eol(c) || !open_block(c)) return;
  // Moves to the first Case by hand. From then on statements_until leaves the current token on the
  // next Case or End.
  lex(c);
  while (c->tok.kind == T_EOL) lex(c);
  Vec<uint32_t> ends;
  bool had_else = false;
  static const char* const kCaseEnds[] = {"Case", "End"};
  while (!c->err) {
    if (c->tok.kind == T_EOF) {
      fail_tok(c, E_SYNTAX, s_tok);
      break;
    }
    if (is_kw(c->tok, "End")) break;
    // Nothing but End may follow Case Else, and no statement may stand between the Select line and
    // the first Case.
    if (!is_kw(c->tok, "Case") || had_else) {
      fail(c, E_SYNTAX);
      break;
    }
    mark_line(c, c->tok.line);
    lex(c);
    uint32_t jnext = UINT32_MAX;
    if (is_kw(c->tok, "Else")) {
      had_else = true;
      lex(c);
    } else {
      // Items: each true jumps to the body.
      Vec<uint32_t> hits;
      for (;;) {
        // The subject goes below the item's value, in the order BIN and RANGE expect: for "5 To 7"
        // the stack holds subject, 5, 7.
        op16(c, BC_OP_LOAD, static_cast<uint16_t>(sv));
        if (is_kw(c->tok, "Is")) {
          lex(c);
          BinOp b;
          if (!bin_op(c->tok, &b) || b.level != 3 || b.code == BC_BIN_IS) {
            fail(c, E_SYNTAX);
            break;
          }
          lex(c);
          value_expr(c);
          emit8(c, BC_OP_BIN);
          emit8(c, b.code);
        } else {
          value_expr(c);
          if (is_kw(c->tok, "To")) {
            lex(c);
            value_expr(c);
            op(c, BC_OP_RANGE);
          } else {
            emit8(c, BC_OP_BIN);
            emit8(c, BC_BIN_EQ);
          }
        }
        if (c->err) break;
        if (!hits.push(jump(c, BC_OP_JNZ))) out_of_memory(c);
        if (!is_op(c->tok, ',')) break;
        lex(c);
      }
      // Reached when no item matched. For "Case 1, 5 To 7" the code is: test 1, JNZ body; test the
      // range, JNZ body; JMP next; body. The hits are patched after this jump, since the body
      // starts right behind it.
      jnext = jump(c, BC_OP_JMP);
      for (uint32_t i = 0; i < hits.count; ++i) patch(c, hits.items[i], c->code.len);
      hits.release();
    }
    if (!expect_eol(c)) break;
    statements_until(c, kCaseEnds, 2);
    // Only one branch runs: each body ends with a jump behind the End Select.
    if (!ends.push(jump(c, BC_OP_JMP))) out_of_memory(c);
    if (jnext != UINT32_MAX) patch(c, jnext, c->code.len);
  }
  if (!c->err) {
    lex(c);
    if (!is_kw(c->tok, "Select")) fail(c, E_SYNTAX);
    else lex(c);
  }
  for (uint32_t i = 0; i < ends.count; ++i) patch(c, ends.items[i], c->code.len);
  ends.release();
  --c->depth;
}

void exit_statement(Compiler* c) {
  lex(c);
  // Stays null when no loop of the wanted kind is open, and missing then holds the fitting error.
  Vec<uint32_t>* target = nullptr;
  int32_t missing = E_SYNTAX;
  if (is_kw(c->tok, "For")) target = c->exit_for, missing = E_NOT_IN_FOR;
  else if (is_kw(c->tok, "Do")) target = c->exit_do, missing = E_NOT_IN_DO;
  else if (is_kw(c->tok, "Sub") || is_kw(c->tok, "Function")) {
    const bool sub = is_kw(c->tok, "Sub");
    // Statements exist only inside a routine, so cur is a valid index here. Exit Sub is refused in
    // a Function and the other way round.
    if ((c->routines.items[c->cur].kind == BC_SUB) != sub) {
      fail(c, sub ? E_NOT_IN_SUB : E_NOT_IN_FUNCTION);
      return;
    }
    target = &c->exit_routine;
  }
  if (!target) {
    fail(c, missing);
    return;
  }
  lex(c);
  if (!target->push(jump(c, BC_OP_JMP))) out_of_memory(c);
}

void print_statement(Compiler* c) {
  lex(c);
  // Stops at "Else" too, so that Print can be the first branch of a single-line If.
  while (!at_eol(c) && !is_kw(c->tok, "Else") && !c->err) {
    if (is_op(c->tok, ',') || is_op(c->tok, ';')) {
      emit8(c, BC_OP_PRINTSEP);
      // The separator itself is the operand; what it does to the output is decided when the script
      // runs.
      emit8(c, c->tok.op);
      lex(c);
      continue;
    }
    value_expr(c);
    op(c, BC_OP_PRINT);
  }
  op(c, BC_OP_PRINTEND);
}

// One statement inside a routine (the current token is its first).
void statement(Compiler* c) {
  const Tok t = c->tok;
  if (c->depth > kMaxBlocks) return;
  // Makes the line record that lets a run-time error name the source line; it must come before the
  // statement emits code.
  mark_line(c, t.line);
  if (t.kind != T_NAME) {
    fail(c, t.kind == T_OP ? E_SYNTAX : E_SYNTAX);
    return;
  }
  if (is_kw(t, "Dim")) return dim_list(c, BC_SCOPE_LOCAL);
  if (is_kw(t, "Const")) return const_decl(c, BC_SCOPE_LOCAL);
  if (is_kw(t, "If")) return if_statement(c);
  if (is_kw(t, "For")) return for_statement(c);
  if (is_kw(t, "Do")) return do_statement(c);
  if (is_kw(t, "While")) return while_statement(c);
  if (is_kw(t, "Select")) return select_statement(c);
  if (is_kw(t, "Exit")) return exit_statement(c);
  if (is_kw(t, "Print")) return print_statement(c);
  if (is_kw(t, "Error")) {
    lex(c);
    value_expr(c);
    op(c, BC_OP_RAISE);
    return;
  }
  if (is_kw(t, "Let")) {
    lex(c);
    return name_statement(c, false, false);
  }
  if (is_kw(t, "Set")) {
    lex(c);
    return name_statement(c, true, false);
  }
  if (is_kw(t, "Call")) {
    lex(c);
    return name_statement(c, false, true);
  }
  if (is_kw(t, "Else")) return fail(c, E_ELSE_WITHOUT_IF);
  if (is_kw(t, "ElseIf")) return fail(c, E_ELSEIF_WITHOUT_IF);
  if (is_kw(t, "Option") || is_kw(t, "Public") || is_kw(t, "Private") || is_kw(t, "Global") ||
      is_kw(t, "Sub") || is_kw(t, "Function"))
    return fail(c, E_SYNTAX);
  if (is_kw(t, "Next") || is_kw(t, "Loop") || is_kw(t, "Wend") || is_kw(t, "Case"))
    return fail(c, E_SYNTAX);
  if (is_kw(t, "End")) {
    // Looks one word ahead only to choose the better message. The legal uses of End are taken by
    // the block parsers before they get here.
    const Tok& n = peek(c);
    if (is_kw(n, "If")) return fail(c, E_END_WITHOUT_IF);
    return fail(c, E_SYNTAX);
  }
  // A label ("name:") is left out.
  if (c->tok.kind == T_NAME && peek(c).kind == T_EOL && *peek(c).p == ':' && !is_keyword(t)) {
    const NameHit h = lookup(c, t);
    // Only an unknown name is taken for a label. "Foo: Bar" with a known Foo is a call followed by
    // a second statement.
    if (h.kind == NK_NONE) return fail(c, E_LEFT_OUT);
  }
  name_statement(c, false, false);
}

bool is_end_word(const Compiler* c, const char* const* ends, int nends) {
  for (int i = 0; i < nends; ++i)
    if (is_kw(c->tok, ends[i])) return true;
  return false;
}

// Statements up to one of the end words (at a statement start) or the end
// of the routine ("End Sub" / "End Function", which ends nothing inside).
void statements_until(Compiler* c, const char* const* ends, int nends) {
  for (;;) {
    // Every caller must still be on the line end before the body, because this first step consumes
    // a token unseen. On return the end word is current and not consumed.
    lex(c);
    while (c->tok.kind == T_EOL) lex(c);
    if (c->err || c->tok.kind == T_EOF) return;
    if (is_kw(c->tok, "End")) {
      // "End Sub" closes any open block parser on the way out: each one finds it is not its own
      // end word and reports its missing end. The word behind End stays in the lookahead for the
      // next lex.
      const Tok& n = peek(c);
      if (is_kw(n, "Sub") || is_kw(n, "Function")) {
        // End of the routine: the open block is missing its end.
        if (nends && !is_end_word(c, ends, nends)) return;
        if (nends) return;
        return;
      }
    }
    if (nends && is_end_word(c, ends, nends)) return;
    if (!nends && is_kw(c->tok, "End")) {
      const Tok& n = peek(c);
      if (is_kw(n, "Sub") || is_kw(n, "Function")) return;
    }
    statement(c);
    if (c->err) return;
    if (!at_eol(c) && !is_kw(c->tok, "Else")) {
      fail(c, E_EXPECT_EOL);
      return;
    }
    if (c->tok.kind == T_EOF) return;
  }
}

// "name[(bounds)] [As type]" entries of Dim, Public, Private, Global.
void dim_list(Compiler* c, uint8_t scope) {
  lex(c);
  // Decides the scope of the whole list: inside a routine the names belong to it, otherwise to the
  // module.
  const uint16_t owner = scope == BC_SCOPE_LOCAL ? static_cast<uint16_t>(c->cur) : kNoRef;
  for (;;) {
    const Tok nt = c->tok;
    if (nt.kind != T_NAME || is_keyword(nt)) {
      fail(c, nt.kind == T_NAME ? E_SYNTAX : E_SYNTAX);
      return;
    }
    if (is_left_out(nt)) {
      fail(c, E_LEFT_OUT);
      return;
    }
    lex(c);
    uint32_t bounds[3] = {};
    uint8_t nd = 0;
    if (is_op(c->tok, '(')) {
      lex(c);
      for (;;) {
        const Tok bt = c->tok;
        // A bound must be a written number; even a named constant is not accepted. Empty
        // parentheses would be a dynamic array, which the language leaves out.
        if (bt.kind != T_INT && bt.kind != T_LONG) {
          fail(c, is_op(bt, ')') ? E_LEFT_OUT : E_SYNTAX);
          return;
        }
        // Checked before the store below, since bounds has three places.
        if (nd == 3 || bt.ival < 0) {
          fail(c, E_SYNTAX);
          return;
        }
        bounds[nd++] = static_cast<uint32_t>(bt.ival);
        lex(c);
        if (is_kw(c->tok, "To")) {
          fail(c, E_LEFT_OUT);
          return;
        }
        if (is_op(c->tok, ',')) {
          lex(c);
          continue;
        }
        if (!is_op(c->tok, ')')) {
          fail(c, E_EXPECT_PAREN);
          return;
        }
        lex(c);
        break;
      }
    }
    const VType type = parse_as(c, nt.suffix);
    if (c->err) return;
    if (is_op(c->tok, '*')) {
      fail(c, E_LEFT_OUT);
      return;
    }
    char name[BAS_NAME_MAX + 1];
    tok_name(nt, name);
    const int32_t vi = add_var(c, nt, name, owner, scope, type);
    if (vi < 0) return;
    // add_var enters every variable as a scalar; the array part is added afterwards through the
    // index, since the list may just have moved.
    c->vars.items[vi].ndims = nd;
    memcpy(c->vars.items[vi].bounds, bounds, sizeof bounds);
    if (!is_op(c->tok, ',')) return;
    lex(c);
  }
}

// ---- Constant expressions (the values of Const) ----
bool cx_expr(Compiler* c, Lit* out, int depth);

bool cx_is_num(const Lit& l) { return l.type != BAS_T_STRING; }
// Integers, Longs and Booleans are all calculated as doubles, which hold any 32-bit value exactly.
double cx_num(const Lit& l) { return l.type == BAS_T_DOUBLE ? l.dval : l.ival; }

// A number as the narrowest type that holds it (Double when `dbl`).
Lit cx_make(double d, bool dbl) {
  // Types are chosen anew from each result: 32767 + 1 gives the Long 32768, and -32768, read as
  // the Long 32768 with a minus, comes back as an Integer.
  Lit l{};
  if (!dbl && d >= -32768 && d <= 32767) {
    l.type = BAS_T_INTEGER;
    l.ival = static_cast<int32_t>(d);
  } else if (!dbl && d >= -2147483648.0 && d <= 2147483647.0) {
    l.type = BAS_T_LONG;
    l.ival = static_cast<int32_t>(d);
  } else {
    l.type = BAS_T_DOUBLE;
    l.dval = d;
  }
  return l;
}

// A text made by the constant evaluator, kept in the string pool.
bool cx_text(Compiler* c, const char* a, uint32_t na, const char* b, uint32_t nb, Lit* out) {
  // The pool owns the new text until release, so literals made on the way may be passed around by
  // value without anyone freeing them.
  char* s = static_cast<char*>(malloc(na + nb + 1));
  if (!s || !c->pool.push(s)) {
    free(s);
    out_of_memory(c);
    return false;
  }
  if (na) memcpy(s, a, na);
  if (nb) memcpy(s + na, b, nb);
  s[na + nb] = 0;
  *out = Lit{};
  out->type = BAS_T_STRING;
  out->s = s;
  out->len = na + nb;
  return true;
}

bool cx_primary(Compiler* c, Lit* out, int depth) {
  const Tok t = c->tok;
  // depth is passed by value, so it falls back by itself on return and needs no matching
  // decrement.
  if (++depth > kMaxExprDepth) {
    fail(c, E_TOO_DEEP);
    return false;
  }
  if (is_op(t, '-') || is_op(t, '+')) {
    lex(c);
    if (!cx_primary(c, out, depth)) return false;
    if (!cx_is_num(*out)) {
      fail_tok(c, E_TYPE_MISMATCH, t);
      return false;
    }
    // Negation goes through cx_make so that the type can shrink again; a Double stays a Double
    // even when it is whole.
    if (is_op(t, '-')) *out = cx_make(-cx_num(*out), out->type == BAS_T_DOUBLE);
    return true;
  }
  if (is_op(t, '(')) {
    lex(c);
    if (!cx_expr(c, out, depth)) return false;
    if (!is_op(c->tok, ')')) {
      fail(c, E_EXPECT_PAREN);
      return false;
    }
    lex(c);
    return true;
  }
  *out = Lit{};
  if (t.kind == T_INT || t.kind == T_LONG) {
    out->type = t.kind == T_INT ? BAS_T_INTEGER : BAS_T_LONG;
    out->ival = t.ival;
  } else if (t.kind == T_DOUBLE) {
    out->type = BAS_T_DOUBLE;
    out->dval = t.dval;
  } else if (t.kind == T_STRING) {
    // The text between the quotes with doubled quotes made single.
    char* s = static_cast<char*>(malloc(t.len));
    if (!s) {
      out_of_memory(c);
      return false;
    }
    uint32_t n = 0;
    for (uint32_t i = 1; i + 1 < t.len; ++i) {
      s[n++] = t.p[i];
      if (t.p[i] == '"') ++i;
    }
    const bool ok = cx_text(c, s, n, nullptr, 0, out);
    free(s);
    if (!ok) return false;
  } else if (is_kw(t, "True") || is_kw(t, "False")) {
    out->type = BAS_T_BOOLEAN;
    out->ival = is_kw(t, "True") ? -1 : 0;
  } else if (t.kind == T_NAME) {
    const NameHit h = lookup(c, t);
    // Only constants already declared above are known, as the pre-pass collects routines and not
    // constants. Variables are found too but refused with "not a constant expression".
    if (h.kind == NK_VAR && c->vars.items[h.index].is_const) {
      *out = c->lits.items[c->vars.items[h.index].lit];
    } else if (h.kind == NK_EXT && h.def->kind == BAS_DEF_CONSTANT &&
               h.def->type != BAS_T_OBJECT) {
      out->type = h.def->type;
      out->ival = h.def->value;
    } else {
      fail(c, h.kind == NK_NONE ? E_UNDECLARED : 35);
      return false;
    }
  } else {
    fail(c, t.kind == T_EOL || t.kind == T_EOF ? E_EXPECT_EXPR : 35);
    return false;
  }
  lex(c);
  return true;
}

// Levels: 0 "&", 1 "+ -", 2 "Mod", 3 "\", 4 "* /".
bool cx_level(Compiler* c, Lit* out, int level, int depth) {
  // One recursion step per level, down to cx_primary. Each level reads its operands one level
  // higher and then loops over its own operators, which makes them left-associative: 10 - 4 - 3 is
  // 3.
  if (level > 4) return cx_primary(c, out, depth);
  if (!cx_level(c, out, level + 1, depth)) return false;
  for (;;) {
    const Tok ot = c->tok;
    const bool match = level == 0 ? is_op(ot, '&')
                       : level == 1 ? (is_op(ot, '+') || is_op(ot, '-'))
                       : level == 2 ? is_kw(ot, "Mod")
                       : level == 3 ? is_op(ot, '\\')
                                    : (is_op(ot, '*') || is_op(ot, '/'));
    if (!match) return true;
    lex(c);
    Lit b{};
    if (!cx_level(c, &b, level + 1, depth)) return false;
    // The & operator joins texts only, without converting numbers; + joins when both sides are
    // texts and calculates when both are numbers.
    if (level == 0 || (is_op(ot, '+') && !cx_is_num(*out) && !cx_is_num(b))) {
      if (cx_is_num(*out) || cx_is_num(b)) {
        fail_tok(c, E_TYPE_MISMATCH, ot);
        return false;
      }
      const Lit a = *out;
      if (!cx_text(c, a.s, a.len, b.s, b.len, out)) return false;
      continue;
    }
    if (!cx_is_num(*out) || !cx_is_num(b)) {
      fail_tok(c, E_TYPE_MISMATCH, ot);
      return false;
    }
    const double x = cx_num(*out), y = cx_num(b);
    const bool dbl = out->type == BAS_T_DOUBLE || b.type == BAS_T_DOUBLE;
    if ((level == 2 || level == 3 || is_op(ot, '/')) && (level == 4 ? y == 0 : llrint(y) == 0)) {
      fail_tok(c, 68, ot);
      return false;
    }
    // Below 9e15 a double still holds every whole number exactly, so the operands survive the trip
    // to 64-bit integers and back.
    if ((level == 2 || level == 3) && (fabs(x) > 9e15 || fabs(y) > 9e15)) {
      fail_tok(c, E_DOUBLE_OVERFLOW, ot);
      return false;
    }
    double r;
    if (level == 1) r = is_op(ot, '+') ? x + y : x - y;
    else if (level == 2) r = static_cast<double>(llrint(x) % llrint(y));
    else if (level == 3) r = static_cast<double>(llrint(x) / llrint(y));
    else r = is_op(ot, '*') ? x * y : x / y;
    if (!isfinite(r) || fabs(r) > 9e15) {
      fail_tok(c, E_DOUBLE_OVERFLOW, ot);
      return false;
    }
    *out = cx_make(r, dbl || (level == 4 && is_op(ot, '/')));
  }
}

bool cx_expr(Compiler* c, Lit* out, int depth) {
  if (at_eol(c)) {
    fail(c, E_EXPECT_EXPR);
    return false;
  }
  return cx_level(c, out, 0, depth);
}

// Const declarations: names, optional types, constant expressions.
void const_decl(Compiler* c, uint8_t scope) {
  lex(c);
  const uint16_t owner = scope == BC_SCOPE_LOCAL ? static_cast<uint16_t>(c->cur) : kNoRef;
  for (;;) {
    const Tok nt = c->tok;
    if (nt.kind != T_NAME || is_keyword(nt)) {
      fail(c, E_SYNTAX);
      return;
    }
    lex(c);
    VType declared = parse_as(c, nt.suffix);
    if (c->err) return;
    if (!is_op(c->tok, '=')) {
      fail(c, 144);
      return;
    }
    lex(c);
    Lit l{};
    // The value is evaluated before the name is entered, so a constant cannot refer to itself.
    if (!cx_expr(c, &l, 0)) return;
    // A declared type takes the value converted, when it fits.
    if (declared.t != BAS_T_VARIANT) {
      const bool text = l.type == BAS_T_STRING;
      const double d = text ? 0 : cx_num(l);
      // The limits are set so that rounding stays in range: 32767.4 rounds to 32767 and passes,
      // 32767.5 is refused. On the lower side -32768.5 still passes and rounds to the even -32768.
      const double lim = declared.t == BAS_T_INTEGER ? 32767.5 : 2147483647.5;
      if (declared.t == BAS_T_OBJECT || (declared.t == BAS_T_STRING) != text ||
          ((declared.t == BAS_T_INTEGER || declared.t == BAS_T_LONG) &&
           (d >= lim || d < -lim - 1))) {
        fail_tok(c, 166, nt);
        return;
      }
      if (declared.t == BAS_T_INTEGER || declared.t == BAS_T_LONG) {
        const int32_t v = static_cast<int32_t>(llrint(d));
        l = Lit{};
        l.type = declared.t;
        l.ival = v;
      } else if (declared.t == BAS_T_DOUBLE) {
        l = Lit{};
        l.type = BAS_T_DOUBLE;
        l.dval = d;
      } else if (declared.t == BAS_T_BOOLEAN) {
        l = Lit{};
        l.type = BAS_T_BOOLEAN;
        // Any number but 0 becomes True, stored as -1.
        l.ival = d != 0 ? -1 : 0;
      }
    }
    const uint16_t li = add_lit(c, l);
    char name[BAS_NAME_MAX + 1];
    tok_name(nt, name);
    const int32_t vi = add_var(c, nt, name, owner, scope, VType{l.type, kNoRef});
    if (vi < 0) return;
    // Without this mark the entry would count as a variable and get a place in the block's
    // variables section.
    c->vars.items[vi].is_const = true;
    c->vars.items[vi].lit = li;
    if (declared.t != BAS_T_VARIANT) c->vars.items[vi].type = declared;
    if (!is_op(c->tok, ',')) return;
    lex(c);
  }
}

// Reads a routine header after Sub/Function: name, parameters, result.
// Answers the routine index (the pre-pass adds it; the main pass finds it).
int32_t routine_header(Compiler* c, uint8_t kind, uint8_t scope, Routine* out) {
  // Used by both passes on the same text. It touches neither the routine list nor the variables,
  // only out, and answers 0 or, with err set, -1; callers look the routine up by name.
  lex(c);
  const Tok nt = c->tok;
  if (nt.kind != T_NAME || is_keyword(nt)) {
    fail(c, E_SYNTAX);
    return -1;
  }
  // Clears the whole record, as both callers pass an uninitialized one.
  memset(out, 0, sizeof *out);
  tok_name(nt, out->name);
  out->kind = kind;
  out->scope = scope;
  // The line of the name also serves as the routine's identity: the main pass compares it with the
  // recorded one to recognize a second definition.
  out->first_line = nt.line;
  out->result = VType{suffix_type(nt.suffix), kNoRef};
  lex(c);
  if (is_op(c->tok, '(')) {
    lex(c);
    if (!is_op(c->tok, ')')) {
      for (;;) {
        if (is_kw(c->tok, "ByVal")) lex(c);
        if (is_left_out(c->tok)) {
          fail(c, E_LEFT_OUT);
          return -1;
        }
        const Tok pt = c->tok;
        if (pt.kind != T_NAME || is_keyword(pt)) {
          fail(c, E_SYNTAX);
          return -1;
        }
        lex(c);
        if (is_op(c->tok, '(')) {
          fail(c, 95);
          return -1;
        }
        const VType pv = parse_as(c, pt.suffix);
        if (c->err) return -1;
        // Checked before the store, as params has a fixed size.
        if (out->nparams >= BAS_ARGS_MAX * 4) {
          fail_tok(c, E_TOO_MANY_ARGS, pt);
          return -1;
        }
        out->params[out->nparams++].type = pv;
        if (is_op(c->tok, ',')) {
          lex(c);
          continue;
        }
        if (is_op(c->tok, '=')) {
          fail(c, E_LEFT_OUT);
          return -1;
        }
        if (!is_op(c->tok, ')')) {
          fail(c, E_EXPECT_PAREN);
          return -1;
        }
        break;
      }
    }
    lex(c);
  }
  // An "As" type after the parameters overrides the suffix of the name. A Sub has no result, so
  // "As" is an error there.
  if (kind == BC_FUNCTION) out->result = parse_as(c, nt.suffix);
  else if (is_kw(c->tok, "As")) {
    fail(c, E_SYNTAX);
    return -1;
  }
  return 0;
}

// The pre-pass: every routine header, so calls may come before definitions.
void prepass(Compiler* c) {
  c->prepass = true;
  bool start = true;
  lex(c);
  while (!c->err && c->tok.kind != T_EOF) {
    if (c->tok.kind == T_EOL) {
      start = true;
      lex(c);
      continue;
    }
    // Only the start of a statement can begin a routine. That keeps "End Sub" and "Exit Function"
    // from being read as headers, since their first word clears start.
    if (start) {
      uint8_t scope = BC_SCOPE_PUBLIC;
      if (is_kw(c->tok, "Public") || is_kw(c->tok, "Private")) {
        scope = is_kw(c->tok, "Private") ? BC_SCOPE_PRIVATE : BC_SCOPE_PUBLIC;
        lex(c);
      }
      if (is_kw(c->tok, "Sub") || is_kw(c->tok, "Function")) {
        Routine r;
        if (routine_header(c, is_kw(c->tok, "Sub") ? BC_SUB : BC_FUNCTION, scope, &r) < 0) break;
        // Only the first definition of a name is recorded. The second one is left for the main
        // pass to report, at its place in the text.
        if (find_routine(c, r.name) < 0) {
          r.parsed = true;
          if (c->routines.count >= kMaxSymbols || !c->routines.push(r) ||
              !table_add(c, &c->routine_table, c->routines.count - 1, routine_hash)) {
            out_of_memory(c);
            break;
          }
        }
        start = false;
        continue;
      }
    }
    start = false;
    lex(c);
  }
  c->prepass = false;
}

// Parameter variables are declared by a second reading of the header, in
// the routine's scope (kept apart so the header reader stays pure).
void declare_params(Compiler* c, int32_t ri, uint32_t header_pos, int32_t line,
                           int32_t col) {
  // Saves the lexer's place, moves it back to just behind the Sub or Function word, and returns
  // afterwards. The lookahead is dropped both times, because it belongs to the other place.
  const uint32_t save_pos = c->pos;
  const int32_t save_line = c->line, save_col = c->col;
  const Tok save_tok = c->tok;
  c->pos = header_pos;
  c->line = line;
  c->col = col;
  c->have_peek = false;
  lex(c);  // name
  lex(c);
  if (is_op(c->tok, '(')) {
    lex(c);
    uint8_t k = 0;
    while (!c->err && !is_op(c->tok, ')') && c->tok.kind != T_EOF) {
      if (is_kw(c->tok, "ByVal")) lex(c);
      const Tok pt = c->tok;
      char name[BAS_NAME_MAX + 1];
      tok_name(pt, name);
      lex(c);
      while (!is_op(c->tok, ',') && !is_op(c->tok, ')') && c->tok.kind != T_EOF) lex(c);
      // Types come from the recorded header, names from this reading; k pairs them by position. A
      // parameter named twice, or like the Function itself, is refused by add_var.
      if (k < c->routines.items[ri].nparams) {
        const int32_t vi = add_var(c, pt, name, static_cast<uint16_t>(ri), BC_SCOPE_LOCAL,
                                   c->routines.items[ri].params[k].type);
        if (vi >= 0) c->vars.items[vi].flags |= BC_VAR_PARAM;
      }
      ++k;
      if (is_op(c->tok, ',')) lex(c);
    }
  }
  c->pos = save_pos;
  c->line = save_line;
  c->col = save_col;
  c->tok = save_tok;
  c->have_peek = false;
}

void routine(Compiler* c, uint8_t kind, uint8_t scope, uint32_t hp, int32_t hl, int32_t hc) {
  const Tok sub_tok = c->tok;
  Routine hdr;
  if (routine_header(c, kind, scope, &hdr) < 0) return;
  if (!expect_eol(c)) return;
  const int32_t ri = find_routine(c, hdr.name);
  // Refuses a name already used by a compiled routine, a module variable or an extension's global,
  // and a header that is not the one the pre-pass recorded.
  if (ri < 0 || c->routines.items[ri].defined ||
      find_var(c, hdr.name, kNoRef) >= 0 || bas_find_global(c->inst, hdr.name, nullptr) ||
      c->routines.items[ri].first_line != hdr.first_line) {
    fail_at(c, E_DEFINED_TWICE, hdr.first_line, sub_tok.col, hdr.name,
            static_cast<uint32_t>(strlen(hdr.name)));
    return;
  }
  Routine& r = c->routines.items[ri];
  r.defined = true;
  r.code_off = c->code.len;
  c->cur = ri;
  // The Function's result slot comes first, then the parameters.
  if (kind == BC_FUNCTION) {
    // The result slot is an ordinary local with the Function's name, so assigning to the name
    // inside the body sets the result. It must be added before the parameters, as the block format
    // has it as the first local.
    const int32_t vi = add_var(c, sub_tok, hdr.name, static_cast<uint16_t>(ri), BC_SCOPE_LOCAL,
                               hdr.result);
    if (vi < 0) return;
    c->vars.items[vi].flags |= BC_VAR_RESULT;
  }
  declare_params(c, ri, hp, hl, hc);
  if (c->err) return;
  // Empties the list but keeps its memory for the next routine.
  c->exit_routine.count = 0;
  c->depth = 0;
  // No end words: the body runs until "End Sub" or "End Function" and stops on the word End.
  statements_until(c, nullptr, 0);
  if (c->err) return;
  if (c->tok.kind == T_EOF) {
    fail_tok(c, E_SYNTAX, sub_tok);
    return;
  }
  // "End Sub" or "End Function" must match.
  lex(c);
  if (!is_kw(c->tok, kind == BC_SUB ? "Sub" : "Function")) {
    fail(c, E_SYNTAX);
    return;
  }
  Routine& rr = c->routines.items[ri];
  rr.last_line = c->tok.line;
  lex(c);
  // Exit Sub and Exit Function jump to the RET that follows. The RET also gives the jumps behind a
  // last If or loop an instruction to land on.
  for (uint32_t i = 0; i < c->exit_routine.count; ++i) patch(c, c->exit_routine.items[i], c->code.len);
  op(c, BC_OP_RET);
  rr.code_len = c->code.len - rr.code_off;
  // Back at module level, so that names are no longer looked up among this routine's locals.
  c->cur = -1;
}

// Module level: declarations and routines.
void module(Compiler* c) {
  lex(c);
  for (;;) {
    while (c->tok.kind == T_EOL) lex(c);
    if (c->err || c->tok.kind == T_EOF) return;
    const Tok t = c->tok;
    mark_line(c, t.line);
    if (is_kw(t, "Option")) {
      lex(c);
      if (!is_kw(c->tok, "Explicit")) {
        fail(c, is_left_out(c->tok) || c->tok.kind == T_NAME ? E_LEFT_OUT : E_SYNTAX);
        return;
      }
      c->explicit_on = true;
      lex(c);
    } else {
      // Without a scope word, constants and variables are private to the module, while routines
      // are public.
      uint8_t scope = BC_SCOPE_PRIVATE;
      bool had_scope = false;
      if (is_kw(t, "Public") || is_kw(t, "Private") || is_kw(t, "Global")) {
        scope = is_kw(t, "Private") ? BC_SCOPE_PRIVATE : BC_SCOPE_PUBLIC;
        had_scope = true;
        // Looks at the word behind Public or Private. For a routine or constant the scope word is
        // consumed; otherwise it stays current, because dim_list begins by stepping over one word.
        if (is_kw(peek(c), "Sub") || is_kw(peek(c), "Function") || is_kw(peek(c), "Const"))
          lex(c);
        else {
          dim_list(c, scope);
          if (!expect_eol(c)) return;
          continue;
        }
      }
      if (is_kw(c->tok, "Dim")) {
        dim_list(c, BC_SCOPE_PRIVATE);
      } else if (is_kw(c->tok, "Const")) {
        const_decl(c, scope);
      } else if (is_kw(c->tok, "Sub") || is_kw(c->tok, "Function")) {
        const uint8_t kind = is_kw(c->tok, "Sub") ? BC_SUB : BC_FUNCTION;
        // No token is looked ahead here, so pos stands right behind the Sub or Function word.
        // declare_params reads the header again from this place.
        const uint32_t hp = c->pos;
        const int32_t hl = c->line, hc = c->col;
        if (!had_scope) scope = BC_SCOPE_PUBLIC;
        routine(c, kind, scope, hp, hl, hc);
      } else if (is_left_out(c->tok)) {
        fail(c, E_LEFT_OUT);
        return;
      } else {
        fail(c, E_OUTSIDE_ROUTINE);
        return;
      }
    }
    if (c->err) return;
    if (!expect_eol(c)) return;
  }
}

}  // namespace

// ---- The code block ----
namespace {

// Failure is remembered in ok and not reported by each call. write_block can thus write the whole
// block in a row and test once at the end.
void put8(Bytes* b, bool* ok, uint8_t v) {
  if (!b->room(1)) {
    *ok = false;
    return;
  }
  b->p[b->len++] = v;
}
void put16(Bytes* b, bool* ok, uint16_t v) {
  put8(b, ok, static_cast<uint8_t>(v));
  put8(b, ok, static_cast<uint8_t>(v >> 8));
}
void put32(Bytes* b, bool* ok, uint32_t v) {
  put16(b, ok, static_cast<uint16_t>(v));
  put16(b, ok, static_cast<uint16_t>(v >> 16));
}
void put_raw(Bytes* b, bool* ok, const void* p, uint32_t n) {
  if (!n) return;
  if (!b->room(n)) {
    *ok = false;
    return;
  }
  memcpy(b->p + b->len, p, n);
  b->len += n;
}
void put_name(Bytes* b, bool* ok, const char* s) {
  const size_t n = strlen(s);
  // The length fits one byte, as names from the script are limited to 80 characters.
  put8(b, ok, static_cast<uint8_t>(n));
  put_raw(b, ok, s, static_cast<uint32_t>(n));
}

// The ref of the class that owns a member (kNoRef for classes and globals).
uint16_t owner_ref(const Compiler* c, const Ref& r) {
  if (r.def->kind != BAS_DEF_PROPERTY && r.def->kind != BAS_DEF_METHOD &&
      r.def->kind != BAS_DEF_METHOD_RESULT)
    return kNoRef;
  const BasDef* cls = &r.ext->defs.items[r.def->owner];
  // Found only when the class has a ref of its own, which write_block ensures before it writes the
  // section.
  for (uint32_t i = 0; i < c->refs.count; ++i)
    if (c->refs.items[i].def == cls) return static_cast<uint16_t>(i);
  return kNoRef;
}

// The code names variables by their place among the compiler's variables,
// which hold the constants too; the block's variables section leaves the
// constants out, so the operands are renumbered to places in that section.
bool renumber_vars(Compiler* c) {
  // One entry more than needed, so that a script without variables does not ask malloc for 0
  // bytes.
  uint16_t* place = static_cast<uint16_t*>(malloc(sizeof(uint16_t) * (c->vars.count + 1)));
  if (!place) {
    out_of_memory(c);
    return false;
  }
  uint16_t n = 0;
  // With the variables a, constant K, b the places are 0, none, 1: an instruction that named b as
  // 2 then names it as 1. Every variable before the constant keeps its number.
  for (uint32_t i = 0; i < c->vars.count; ++i) place[i] = c->vars.items[i].is_const ? kNoRef : n++;
  auto fix = [&](uint32_t at_) {
    const uint16_t v = static_cast<uint16_t>(c->code.p[at_] | (c->code.p[at_ + 1] << 8));
    const uint16_t p = v < c->vars.count ? place[v] : v;
    c->code.p[at_] = static_cast<uint8_t>(p);
    c->code.p[at_ + 1] = static_cast<uint8_t>(p >> 8);
  };
  for (uint32_t pc = 0; pc < c->code.len;) {
    const uint8_t o = c->code.p[pc];
    const uint32_t len = bc_op_size(o);
    // The walk depends on bc_op_size agreeing with what the emitters wrote. One wrong length would
    // make it take operand bytes for operations, so a new operation must be added there, and here
    // as well if it names a variable.
    if (!len || pc + len > c->code.len) break;
    switch (o) {
      case BC_OP_LOAD: case BC_OP_STORE: case BC_OP_SET: case BC_OP_LOADX: case BC_OP_STOREX:
      case BC_OP_SETX:
        fix(pc + 1);
        break;
      case BC_OP_FORCHK:
        fix(pc + 1), fix(pc + 3), fix(pc + 5);
        break;
      case BC_OP_FORSTEP:
        fix(pc + 1), fix(pc + 3);
        break;
      default:
        break;
    }
    pc += len;
  }
  free(place);
  return true;
}

// Writes the block; answers it (malloc'd) or null for no memory.
uint8_t* write_block(Compiler* c, uint32_t* size) {
  // Every member's class is in the refs too, so the loader can name it.
  for (uint32_t i = 0; i < c->refs.count; ++i) {
    // A copy, since add_ref below may move the list. The loop's end moves along with the added
    // classes, which need no owner themselves.
    const Ref r = c->refs.items[i];
    if (owner_ref(c, r) == kNoRef && (r.def->kind == BAS_DEF_PROPERTY ||
                                      r.def->kind == BAS_DEF_METHOD ||
                                      r.def->kind == BAS_DEF_METHOD_RESULT))
      add_ref(c, r.ext, &r.ext->defs.items[r.def->owner]);
  }
  // Adding the classes can run into the symbol limit. It must happen before the refs section is
  // written, because members name their class by its index there.
  if (c->err) return nullptr;
  if (!renumber_vars(c)) return nullptr;
  Bytes b;
  bool ok = true;
  put_raw(&b, &ok, "KXBC", 4);
  put16(&b, &ok, BC_VERSION);
  put16(&b, &ok, 0);
  // Places for the total size and the CRC, which are known only when everything else has been
  // written.
  put32(&b, &ok, 0);
  put32(&b, &ok, 0);
  put32(&b, &ok, c->routines.count);
  for (uint32_t i = 0; i < c->routines.count; ++i) {
    const Routine& r = c->routines.items[i];
    put_name(&b, &ok, r.name);
    put8(&b, &ok, r.kind);
    put8(&b, &ok, r.scope);
    // The header reader gives every routine a default result type, so a Sub's is replaced by 0
    // here.
    put8(&b, &ok, r.kind == BC_FUNCTION ? r.result.t : 0);
    put16(&b, &ok, r.kind == BC_FUNCTION ? r.result.cls : kNoRef);
    put8(&b, &ok, r.nparams);
    for (uint8_t k = 0; k < r.nparams; ++k) {
      put8(&b, &ok, r.params[k].type.t);
      put16(&b, &ok, r.params[k].type.cls);
    }
    put32(&b, &ok, static_cast<uint32_t>(r.first_line));
    put32(&b, &ok, static_cast<uint32_t>(r.last_line));
    put32(&b, &ok, r.code_off);
    put32(&b, &ok, r.code_len);
  }
  uint32_t nvars = 0, nconsts = 0;
  // Variables and constants share one list in the compiler but have separate sections, each with
  // its own count. The order within each section is the order of declaration, which renumber_vars
  // relies on.
  for (uint32_t i = 0; i < c->vars.count; ++i) (c->vars.items[i].is_const ? nconsts : nvars)++;
  put32(&b, &ok, nvars);
  for (uint32_t i = 0; i < c->vars.count; ++i) {
    const Var& v = c->vars.items[i];
    if (v.is_const) continue;
    put_name(&b, &ok, v.name);
    put16(&b, &ok, v.owner);
    put8(&b, &ok, v.scope);
    // Hidden locals are known by the leading space that hidden_local gives their names.
    put8(&b, &ok, static_cast<uint8_t>(v.flags | (v.name[0] == ' ' ? BC_VAR_HIDDEN : 0)));
    put8(&b, &ok, v.type.t);
    put16(&b, &ok, v.type.cls);
    put8(&b, &ok, v.ndims);
    for (uint8_t k = 0; k < v.ndims; ++k) put32(&b, &ok, v.bounds[k]);
  }
  put32(&b, &ok, c->refs.count);
  for (uint32_t i = 0; i < c->refs.count; ++i) {
    const Ref& r = c->refs.items[i];
    put8(&b, &ok, r.def->kind);
    put8(&b, &ok, r.def->type);
    put16(&b, &ok, r.def->id);
    put16(&b, &ok, r.def->get_id);
    put8(&b, &ok, r.def->min);
    put8(&b, &ok, r.def->max);
    put16(&b, &ok, owner_ref(c, r));
    put_name(&b, &ok, r.def->name);
  }
  put32(&b, &ok, nconsts);
  for (uint32_t i = 0; i < c->vars.count; ++i) {
    const Var& v = c->vars.items[i];
    if (!v.is_const) continue;
    put_name(&b, &ok, v.name);
    put16(&b, &ok, v.owner);
    put8(&b, &ok, v.scope);
    put16(&b, &ok, v.lit);
  }
  put32(&b, &ok, c->lits.count);
  for (uint32_t i = 0; i < c->lits.count; ++i) {
    const Lit& l = c->lits.items[i];
    put8(&b, &ok, l.type);
    if (l.type == BAS_T_DOUBLE) {
      uint64_t bits;
      memcpy(&bits, &l.dval, sizeof bits);
      // The low half goes first, which gives the eight bytes in little-endian order on any host
      // with IEEE doubles.
      put32(&b, &ok, static_cast<uint32_t>(bits));
      put32(&b, &ok, static_cast<uint32_t>(bits >> 32));
    } else if (l.type == BAS_T_STRING) {
      put32(&b, &ok, l.len);
      put_raw(&b, &ok, l.s, l.len);
    } else {
      put32(&b, &ok, static_cast<uint32_t>(l.ival));
    }
  }
  put32(&b, &ok, c->code.len);
  put_raw(&b, &ok, c->code.p, c->code.len);
  // The list holds two entries per record.
  put32(&b, &ok, c->lines.count / 2);
  for (uint32_t i = 0; i < c->lines.count; ++i) put32(&b, &ok, c->lines.items[i]);
  if (!ok) {
    free(b.p);
    return nullptr;
  }
  const uint32_t total = b.len;
  // The CRC starts behind the header, so filling in the size and the CRC itself does not change
  // it.
  const uint32_t crc = bc_crc32(0, b.p + BC_HEADER_SIZE, total - BC_HEADER_SIZE);
  for (int i = 0; i < 4; ++i) {
    b.p[8 + i] = static_cast<uint8_t>(total >> (8 * i));
    b.p[12 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  *size = total;
  return b.p;
}

// True when the text holds nothing but blanks, line ends and comments.
bool only_blank(Compiler* c) {
  lex(c);
  while (c->tok.kind == T_EOL) lex(c);
  // A lexer error counts as not blank, so the text goes on to the main pass, which meets the error
  // again and reports it.
  const bool blank = !c->err && c->tok.kind == T_EOF;
  // Puts the lexer back to the start and forgets the error, or the next pass would begin at the
  // end of the text.
  c->pos = 0;
  c->line = c->col = 1;
  c->err = 0;
  c->have_peek = false;
  return blank;
}

// Frees everything the compile owned. The finished block is not part of it and belongs to the
// caller; the refs only pointed into the instance.
void release(Compiler* c) {
  c->routines.release();
  c->vars.release();
  c->refs.release();
  c->lits.release();
  for (uint32_t i = 0; i < c->pool.count; ++i) free(c->pool.items[i]);
  c->pool.release();
  free(c->code.p);
  c->lines.release();
  c->exit_routine.release();
  free(c->var_table.slots);
  free(c->routine_table.slots);
  free(c->lit_table.slots);
}

// Hands the error to the instance's callbacks: the text from the text
// callback, followed by the token in quotes.
void report(Compiler* c) {
  BasInstance* inst = c->inst;
  // Without a callback the error is known only through the returned status.
  if (!inst->on_compile_error) return;
  const BasHandle h = reinterpret_cast<BasHandle>(inst);
  char text[512];
  int32_t n = -1;
  if (inst->compile_error_text) n = inst->compile_error_text(h, c->err, text, 256);
  // A length outside 0 to 255 counts as "no text", and the engine's own wording is used, or the
  // bare number when it has none.
  if (n < 0 || n > 255) {
    const char* own = bas_compile_error_text(c->err);
    if (own) snprintf(text, 256, "%s", own);
    else snprintf(text, 256, "error %d", c->err);
  } else {
    text[n] = 0;
  }
  if (c->err_token[0]) {
    const size_t len = strlen(text);
    // The first text takes at most 255 characters and the token at most 95, so the 512 bytes hold
    // both with the quotes.
    snprintf(text + len, sizeof text - len, " '%s'", c->err_token);
  }
  inst->on_compile_error(h, text, c->err, c->err_line, c->err_col, 0, 0, 0);
}

}  // namespace

const char* bas_compile_error_text(int32_t number) {
  static const struct { int32_t number; const char* text; } kTexts[] = {
      {E_DEFINED_TWICE, "defined twice"},
      {E_UNKNOWN_ROUTINE, "unknown routine"},
      {E_TOO_MANY_ARGS, "too many arguments"},
      {E_MISSING_ARGS, "missing arguments"},
      {E_TOO_DEEP, "nested too deeply"},
      {E_STRING_LINE, "string not closed on its line"},
      {E_HEX_OVERFLOW, "hexadecimal number too large"},
      {E_OCT_OVERFLOW, "octal number too large"},
      {35, "not a constant expression"},
      {68, "division by zero"},
      {E_NOT_IN_DO, "Exit Do outside a Do loop"},
      {E_NOT_IN_FUNCTION, "not inside a Function"},
      {E_NOT_IN_SUB, "not inside a Sub"},
      {E_UNKNOWN_TYPE, "unknown type"},
      {E_READ_ONLY, "property cannot be set"},
      {E_UNKNOWN_METHOD, "unknown method"},
      {E_UNKNOWN_PROPERTY, "unknown property"},
      {61, "numeric variable expected"},
      {E_FOR_NEXT_MISMATCH, "Next does not match For"},
      {E_TOO_LARGE, "program too large"},
      {E_NOT_OBJECT, "not an object"},
      {E_CONST_ASSIGN, "cannot assign to a constant"},
      {E_NAME_TOO_LONG, "name too long"},
      {E_CANT_ASSIGN, "cannot assign to this"},
      {95, "array parameters are not supported"},
      {E_SYNTAX, "syntax error"},
      {E_SET_MISSING, "Set required"},
      {E_COMMENT_EOF, "comment not closed"},
      {E_BAD_CONTINUATION, "misplaced line continuation"},
      {E_LEFT_OUT, "statement not supported"},
      {E_INT_OVERFLOW, "Integer number too large"},
      {E_LONG_OVERFLOW, "Long number too large"},
      {E_DOUBLE_OVERFLOW, "Double number too large"},
      {E_UNDECLARED, "variable not declared"},
      {E_NO_DEFAULT, "object has no default member"},
      {144, "\"=\" expected"},
      {E_EXPECT_EOL, "end of line expected"},
      {E_EXPECT_EXPR, "expression expected"},
      {E_EXPECT_PAREN, "\")\" expected"},
      {E_EXPECT_THEN, "Then expected"},
      {E_MISSING_ENDIF, "If without End If"},
      {E_ELSE_WITHOUT_IF, "Else without If"},
      {E_ELSEIF_WITHOUT_IF, "ElseIf without If"},
      {E_END_WITHOUT_IF, "End If without If"},
      {E_TYPE_MISMATCH, "type mismatch"},
      {166, "constant type mismatch"},
      {E_NOT_IN_FOR, "Exit For outside a For loop"},
      {E_OUTSIDE_ROUTINE, "statement outside a routine"},
  };
  for (const auto& t : kTexts)
    if (t.number == number) return t.text;
  return nullptr;
}

uint32_t bc_crc32(uint32_t crc, const uint8_t* p, size_t n) {
  // Inverting on the way in and out lets calls be chained: the CRC of a first part, passed as crc
  // with the second part, gives the CRC of both together.
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // One bit per step: the subtraction makes a mask of all ones when the low bit is set and 0
    // otherwise, so the polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The lengths include the operation code: FORCHK has three u16 operands and so 1 + 6 = 7 bytes.
// renumber_vars steps through the code by these values, so they must match the emitters exactly.
uint32_t bc_op_size(uint8_t op) {
  switch (op) {
    case BC_OP_NOTHING: case BC_OP_NEG: case BC_OP_NOT: case BC_OP_POP: case BC_OP_SWAP:
    case BC_OP_RET: case BC_OP_RANGE: case BC_OP_PRINT: case BC_OP_PRINTEND: case BC_OP_RAISE:
      return 1;
    case BC_OP_BIN: case BC_OP_PRINTSEP:
      return 2;
    case BC_OP_LIT: case BC_OP_LOAD:
      return 3;
    case BC_OP_STORE: case BC_OP_SET: case BC_OP_LOADX: case BC_OP_STOREX: case BC_OP_SETX:
    case BC_OP_CALL: case BC_OP_EXT: case BC_OP_MGET: case BC_OP_MPUT: case BC_OP_MCALL:
    case BC_OP_LATE_GET: case BC_OP_LATE_CALL:
      return 4;
    case BC_OP_BUILTIN:
      return 3;
    case BC_OP_INT: case BC_OP_JMP: case BC_OP_JZ: case BC_OP_JNZ: case BC_OP_FORSTEP:
      return 5;
    case BC_OP_FORCHK:
      return 7;
    default:
      return 0;
  }
}

uint32_t bc_header_size(const uint8_t* block) {
  if (!block || memcmp(block, "KXBC", 4) != 0 || block[4] != BC_VERSION || block[5] || block[6] ||
      block[7])
    return 0;
  const uint32_t size = static_cast<uint32_t>(block[8]) | (static_cast<uint32_t>(block[9]) << 8) |
                        (static_cast<uint32_t>(block[10]) << 16) |
                        (static_cast<uint32_t>(block[11]) << 24);
  // A size smaller than the header cannot be right; refusing it also keeps size - BC_HEADER_SIZE
  // in bc_checked_size from wrapping around.
  return size >= BC_HEADER_SIZE ? size : 0;
}

uint32_t bc_checked_size(const uint8_t* block, size_t avail) {
  if (!block || avail < BC_HEADER_SIZE) return 0;
  const uint32_t size = bc_header_size(block);
  // The claimed size must lie within the bytes at hand before the CRC is calculated, since that
  // reads the whole block.
  if (!size || size > avail) return 0;
  const uint32_t crc = static_cast<uint32_t>(block[12]) | (static_cast<uint32_t>(block[13]) << 8) |
                       (static_cast<uint32_t>(block[14]) << 16) |
                       (static_cast<uint32_t>(block[15]) << 24);
  return bc_crc32(0, block + BC_HEADER_SIZE, size - BC_HEADER_SIZE) == crc ? size : 0;
}

int32_t bas_compile(BasInstance* inst, const char* text, size_t len, void** block,
                    uint32_t* size) {
  *block = nullptr;
  *size = 0;
  // Keeps every offset in the text, and sums such as i + 2, within 32 bits.
  if (len > 0x7FFFFFFFu) return BAS_ST_BAD_REQUEST;
  Compiler* c = static_cast<Compiler*>(calloc(1, sizeof(Compiler)));
  if (!c) return BAS_ST_NOMEM;
  c->inst = inst;
  c->text = text;
  c->text_len = static_cast<uint32_t>(len);
  c->line = c->col = 1;
  c->cur = -1;
  c->for_var = -1;
  // Such a text is neither an error nor a program: no callback is made and no block is written.
  if (only_blank(c)) {
    release(c);
    free(c);
    return BAS_ST_EMPTY;
  }
  // Needed before the main pass so that calls can be checked against routines further down. The
  // routines and class refs it collects are kept; its position and its error are reset below.
  prepass(c);
  // Errors of the pre-pass come again, in order, from the main pass.
  c->err = 0;
  c->err_token[0] = 0;
  c->pos = 0;
  c->line = c->col = 1;
  c->have_peek = false;
  if (!c->nomem) module(c);
  int32_t status = BAS_ST_OK;
  if (c->nomem) {
    status = BAS_ST_NOMEM;
  } else if (c->err) {
    report(c);
    status = BAS_ST_COMPILE_ERROR;
  } else {
    uint8_t* b = write_block(c, size);
    if (c->err) {
      report(c);
      status = BAS_ST_COMPILE_ERROR;
    } else if (!b) {
      status = BAS_ST_NOMEM;
    } else {
      *block = b;
    }
  }
  release(c);
  free(c);
  return status;
}

int32_t bas_request(BasRequest* r) {
  if (!r || !(r->flags & BAS_REQ_FLAG)) return BAS_ST_BAD_REQUEST;
  BasInstance* inst = bas_instance_of(r->instance);
  if (!inst || inst->kind != BAS_KIND_MAIN) return BAS_ST_BAD_REQUEST;
  switch (r->code) {
    case BAS_REQ_COMPILE: {
      const char* text = reinterpret_cast<const char*>(r->argument);
      if (!text) return BAS_ST_BAD_REQUEST;
      void* block = nullptr;
      uint32_t size = 0;
      const int32_t st = bas_compile(inst, text, strlen(text), &block, &size);
      // Set for every status of the compile, so after a failure the caller finds 0 here and not an
      // old pointer.
      r->result = reinterpret_cast<intptr_t>(block);
      return st;
    }
    default:
      return BAS_ST_BAD_REQUEST;
  }
}

// Counts the tokens of a text, line ends included and the end of the text not: "a = 1" with its
// line end gives 4. A lexer error gives -1.
int64_t bas_lex_tokens(const char* text, size_t len) {
  if (len > 0x7FFFFFFFu) return -1;
  Compiler* c = static_cast<Compiler*>(calloc(1, sizeof(Compiler)));
  if (!c) return -1;
  // No instance is set; the lexer works on the text alone and does not look at it.
  c->text = text;
  c->text_len = static_cast<uint32_t>(len);
  c->line = c->col = 1;
  int64_t n = 0;
  for (lex(c); c->tok.kind != T_EOF; lex(c)) ++n;
  const int64_t result = c->err ? -1 : n;
  // The lexer allocates nothing, so freeing the state itself is enough and release is not needed.
  free(c);
  return result;
}
