// Source reader, lexer and keyword file (see lexer.h).
#include "mathlogic/lang/lexer.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "common/base/linereader.h"
#include "common/base/strcopy.h"
#include "common/files/path.h"
#include "mathlogic/lang/parser.h"
#include "mathlogic/lang/symtab.h"

namespace {

// Lies outside the bytes 0 to 255 and differs from the -1 of the end of file, so a kept -1 still
// counts as a look-ahead and is handed out again.
constexpr int kNoLookahead = -2;

bool is_delim(int c) {
  return c == -1 || c == 0 || strchr(" \t\r\n{}();,+-*/!=<>&|~^#?[]", c) != nullptr;
}

// Reads one physical line into buf (at most LOOM_LINE_MAX characters, no
// newline); NUL bytes are dropped. Returns 0 at the end of the file, -1
// when a read failed (errno), else 1; *long_line is set when characters
// had to be skipped.
int read_physical(FILE* f, char* buf, int* len, int* long_line) {
  int n = 0, c = 0;
  *long_line = 0;
  bool any = false;
  while ((c = getc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (c == 0) continue;
    if (n < LOOM_LINE_MAX)
      buf[n++] = static_cast<char>(c);
    else
      *long_line = 1;
  }
  buf[n] = 0;
  *len = n;
  if (c == EOF && rd_ended(f) == RD_ERROR) return -1;
  return any ? 1 : 0;
}

// A source that could not be read whole is no source with a syntax error:
// the run ends, "cannot read <source>: <why>" (errno).
void read_failed(LoomCtx* ctx) {
  char text[PATH_TEXT_SIZE + 128];
  snprintf(text, sizeof text, "cannot read %s: %s", ctx->lex.src.name, strerror(errno));
  loom_fatal_text(ctx, "READFAIL", text);
}

int getc_la(LoomCtx* ctx) {
  LoomSource* s = &ctx->lex.src;
  if (s->lookahead != kNoLookahead) {
    int c = s->lookahead;
    s->lookahead = kNoLookahead;
    return c;
  }
  return read_char(ctx);
}

void keep(LoomCtx* ctx, int c) { ctx->lex.src.lookahead = c; }

// Past max the character is dropped but the text stays terminated, so text needs max + 1 bytes.
// The callers go on reading: a name of 200 characters becomes one token of its first 127.
void put(char* text, int* n, int c, int max) {
  if (*n < max) text[(*n)++] = static_cast<char>(c);
  text[*n] = 0;
}

int lex_string(LoomCtx* ctx, char* text) {
  int n = 0;
  put(text, &n, '"', 1);
  int run = 0;  // backslashes just before, in the input
  for (;;) {
    int c = getc_la(ctx);
    if (c == -1) break;
    // The newline is kept for lex_one, which then returns the terminator and counts the line; the
    // text read so far still becomes a closed literal.
    if (c == '\n') {
      report_parse_error(ctx, "MISENDSTAT", text);
      keep(ctx, '\n');
      break;
    }
    // An even run of backslashes pairs off among itself, so \\" ends the literal, while in \" the
    // quote belongs to it. Escapes stay in the text as written.
    if (c == '"' && run % 2 == 0) break;
    run = c == '\\' ? run + 1 : 0;
    // The limit counts the opening quote: 1 + 127 characters, then the closing quote and the NUL
    // fill the 130 bytes of LOOM_TEXT_SIZE.
    put(text, &n, c, LOOM_NAME_MAX + 1);
  }
  // A cut text must not end in an odd run of backslashes, which would take
  // the closing quote into the literal.
  int tail = 0;
  while (n - 1 - tail > 0 && text[n - 1 - tail] == '\\') ++tail;
  if (tail % 2) --n;
  text[n++] = '"';
  text[n] = 0;
  return T_STRING;
}

int lex_number(LoomCtx* ctx, char* text, int c) {
  int n = 0;
  put(text, &n, c, LOOM_NAME_MAX);
  c = getc_la(ctx);
  while (isdigit(c) || c == '.') {
    put(text, &n, c, LOOM_NAME_MAX);
    c = getc_la(ctx);
  }
  if (c != -1 && strchr("BbDdNnOoXx", c)) {
    while (!is_delim(c)) {
      put(text, &n, c, LOOM_NAME_MAX);
      c = getc_la(ctx);
    }
  } else if (c == 'e' || c == 'E') {
    put(text, &n, 'e', LOOM_NAME_MAX);
    c = getc_la(ctx);
    if (c == '+' || c == '-') {
      put(text, &n, c, LOOM_NAME_MAX);
      c = getc_la(ctx);
    }
    while (isdigit(c)) {
      put(text, &n, c, LOOM_NAME_MAX);
      c = getc_la(ctx);
    }
  } else if (c == 'l' || c == 'L') {
    put(text, &n, c, LOOM_NAME_MAX);
    c = getc_la(ctx);
  }
  keep(ctx, c);
  return T_NUMBER;
}

int lex_name(LoomCtx* ctx, char* text, int c) {
  int n = 0;
  while (!is_delim(c)) {
    put(text, &n, c, LOOM_NAME_MAX);
    c = getc_la(ctx);
  }
  keep(ctx, c);
  // The rewritten spelling stays in text even when no symbol is found: "a:b.c" is tried as
  // "a_b.c", then as "a_b_c". T_BADTOK is how the parser recognises a name not yet declared.
  for (char* p = text; *p; ++p)
    if (*p == '$' || *p == ':' || *p == '@') *p = '_';
  PrgSymbol* s = sym_lookup(ctx, text);
  if (!s && strchr(text, '.')) {
    for (char* p = text; *p; ++p)
      if (*p == '.') *p = '_';
    s = sym_lookup(ctx, text);
  }
  return s ? s->type : static_cast<int>(T_BADTOK);
}

// Two-character operators: the second character decides, else it is kept.
int lex_pair(LoomCtx* ctx, char* text, int first, const char* seconds, const int* codes,
             int alone) {
  int c = getc_la(ctx);
  // For 0 strchr would match the end of the string and give an index past codes, hence c > 0.
  // seconds and codes go by position: after '=' the characters '<', '=' and '>' give T_LE,
  // T_FWRITE and T_GE.
  const char* p = c > 0 ? strchr(seconds, c) : nullptr;
  text[0] = static_cast<char>(first);
  if (p) {
    text[1] = static_cast<char>(c);
    text[2] = 0;
    return codes[p - seconds];
  }
  text[1] = 0;
  keep(ctx, c);
  return alone;
}

int lex_one(LoomCtx* ctx, char* text) {
  for (;;) {
    text[0] = 0;
    int c = getc_la(ctx);
    while (c == ' ' || c == '\t' || c == '\r') c = getc_la(ctx);
    ctx->lex.tok_line = ctx->lex.src.line;
    if (c == -1) return T_EOF;
    if (c == '\n' || c == ';') {
      ctx->lex.dot_no = ctx->lex.src.line;
      if (c == '\n') ctx->lex.src.line++;
      text[0] = static_cast<char>(c == '\n' ? 0 : ';');
      text[1] = 0;
      return T_DOT;
    }
    // A comment runs to the newline and takes it along, so it is itself the terminator of a
    // statement written before it on the line.
    if (c == '#' || c == '\'') {
      while (c != '\n' && c != -1) c = getc_la(ctx);
      if (c == -1) return T_EOF;
      ctx->lex.dot_no = ctx->lex.src.line++;
      return T_DOT;
    }
    // A backslash at the end of a line joins the next line to it. Blanks behind it make no
    // difference, as read_char has cut them before adding the newline.
    if (c == '\\') {
      int d = getc_la(ctx);
      if (d == '\n') {
        ctx->lex.src.line++;
        continue;
      }
      keep(ctx, d);
      strcpy(text, "\\");
      return T_BADTOK;
    }
    if (c == '"') return lex_string(ctx, text);
    static const int kBang[] = {T_NE};
    static const int kLess[] = {T_LE, T_NE};
    static const int kMore[] = {T_GE};
    static const int kEq[] = {T_LE, T_FWRITE, T_GE};
    switch (c) {
      case '!': return lex_pair(ctx, text, c, "=", kBang, T_BNEG);
      case '<': return lex_pair(ctx, text, c, "=>", kLess, T_LT);
      case '>': return lex_pair(ctx, text, c, "=", kMore, T_GT);
      case '=': return lex_pair(ctx, text, c, "<=>", kEq, T_EQ);
      default: break;
    }
    static const char kSingle[] = "&|~^+-*/(),?[]{}";
    // Goes by position with kSingle: '~' is T_XOR, '^' is T_POW, and the square brackets are
    // T_OBRACE and T_CBRACE while the curly ones are T_BEGIN and T_END.
    static const int kSingleCode[] = {T_BAND,   T_BOR,    T_XOR,   T_POW,   T_ADD,    T_SUB,
                                      T_MUL,    T_DIV,    T_OPAREN, T_CPAREN, T_COMMA, T_CHNG,
                                      T_OBRACE, T_CBRACE, T_BEGIN, T_END};
    if (const char* p = strchr(kSingle, c)) {
      text[0] = static_cast<char>(c);
      text[1] = 0;
      return kSingleCode[p - kSingle];
    }
    if (isdigit(c)) return lex_number(ctx, text, c);
    if (c == '.') {
      int d = getc_la(ctx);
      keep(ctx, d);
      // ".5" and a lone "." are numbers. Otherwise a member starts, which is met where no name is
      // being read, as after the "]" of "arr[1].x"; its text keeps the dot for parse_array_ref to
      // append.
      if (isdigit(d) || is_delim(d)) return lex_number(ctx, text, c);
      int n = 0;
      put(text, &n, '.', LOOM_NAME_MAX);
      c = getc_la(ctx);
      while (!is_delim(c)) {
        put(text, &n, c, LOOM_NAME_MAX);
        c = getc_la(ctx);
      }
      keep(ctx, c);
      return T_MEMBER;
    }
    return lex_name(ctx, text, c);
  }
}

}  // namespace

int load_keyword_text(LoomCtx* ctx, const char* text, size_t size) {
  ctx->scope = 0;
  for (int i = 1; i < LOOM_SCOPES; ++i) ctx->scopes[i] = nullptr;
  sym_clear_scope0(ctx);
  size_t i = 0;
  char word[129], num[32];
  for (;;) {
    // One pair: a keyword (128 characters kept) and its decimal code.
    char* outs[2] = {word, num};
    size_t caps[2] = {sizeof word - 1, sizeof num - 1};
    int got = 0;
    for (int k = 0; k < 2; ++k) {
      while (i < size && isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i >= size) break;
      size_t n = 0;
      while (i < size && text[i] && !isspace(static_cast<unsigned char>(text[i]))) {
        if (n < caps[k]) outs[k][n++] = text[i];
        ++i;
      }
      // A NUL ends a word as white space does, but isspace does not skip it, so it is stepped over
      // here; otherwise the same NUL would give empty words from then on.
      if (i < size && !text[i]) ++i;
      outs[k][n] = 0;
      ++got;
    }
    if (got < 2) break;
    char* end = nullptr;
    errno = 0;
    long code = strtol(num, &end, 10);
    // The code must fit the 16-bit type of a symbol. The first pair that is cut short or has a bad
    // code ends the loading; the pairs before it stay entered.
    if (end == num || *end || errno || code < -32768 || code > 32767) break;
    PrgSymbol* s = sym_add(ctx, word, static_cast<int>(code), SYM_KEYWORD);
    if (!s) return loom_fatal(ctx, "NOKEYMEM"), 0;
  }
  return 0;
}

int load_keyword_file(LoomCtx* ctx, const char* path) {
  char real[PATH_TEXT_SIZE];
  if (path_resolve_text(path, real, sizeof real) != 0) return -1;
  FILE* f = fopen(real, "rb");
  if (!f) return -1;
  size_t cap = 4096, len = 0;
  char* buf = static_cast<char*>(malloc(cap));
  size_t n = 0;
  ReadRc rc = RD_DATA;
  while (buf && (rc = rd_block(f, buf + len, cap - len, &n)) == RD_DATA) {
    len += n;
    if (len == cap) {
      char* more = static_cast<char*>(realloc(buf, cap * 2));
      if (!more) {
        free(buf);
        buf = nullptr;
        break;
      }
      buf = more;
      cap *= 2;
    }
  }
  if (rc == RD_ERROR) {
    // A keyword file read in part would leave words unknown.
    char text[PATH_TEXT_SIZE + 128];
    // Written before fclose and free, which may change errno. The function then returns 0 as for a
    // success: callers learn of the failure from ctx->fatal.
    snprintf(text, sizeof text, "cannot read %s: %s", real, strerror(errno));
    fclose(f);
    free(buf);
    return loom_fatal_text(ctx, "READFAIL", text), 0;
  }
  fclose(f);
  if (!buf) return loom_fatal(ctx, "NOKEYMEM"), 0;
  load_keyword_text(ctx, buf, len);
  free(buf);
  return 0;
}

int open_source(LoomCtx* ctx, const char* path) {
  char real[PATH_TEXT_SIZE];
  if (path_resolve_text(path, real, sizeof real) != 0) return -1;
  FILE* f = fopen(real, "rb");
  if (!f) return -1;
  LoomLexer* lx = &ctx->lex;
  // A file open before is not closed here: the caller must have closed or saved it, as
  // open_include does. A failed open returns above and leaves the reader as it was.
  lx->src.f = f;
  str_copy_cut(lx->src.name, sizeof lx->src.name, path);
  lx->src.line = 1;
  lx->tok_line = 1;
  lx->src.len = lx->src.pos = 0;
  lx->src.buf[0] = 0;
  lx->src.at_eof = 0;
  lx->src.lookahead = kNoLookahead;
  lx->pushed_valid = 0;
  lx->last = T_DOT;
  return 0;
}

void close_source(LoomCtx* ctx) {
  if (ctx->lex.src.f) fclose(ctx->lex.src.f);
  ctx->lex.src.f = nullptr;
}

int read_char(LoomCtx* ctx) {
  LoomSource* s = &ctx->lex.src;
  if (s->pos < s->len) return static_cast<unsigned char>(s->buf[s->pos++]);
  if (s->at_eof || !s->f) return -1;
  int len = 0, long_line = 0;
  const int got = read_physical(s->f, s->buf, &len, &long_line);
  if (got <= 0) {
    if (got < 0) read_failed(ctx);
    s->at_eof = 1;
    s->len = s->pos = 0;
    s->buf[0] = 0;
    return -1;
  }
  if (long_line) {
    // report_parse_error names tok_line, which still belongs to an earlier token; src.line is
    // already this line's number, since lex_one counts a line when it takes its newline.
    ctx->lex.tok_line = s->line;
    report_parse_error(ctx, "LINETOOLONG", "");
  }
  while (len > 0 && isspace(static_cast<unsigned char>(s->buf[len - 1]))) --len;
  s->buf[len++] = '\n';
  s->buf[len] = 0;
  s->len = len;
  s->pos = 0;
  return static_cast<unsigned char>(s->buf[s->pos++]);
}

int next_token(LoomCtx* ctx, char* text) {
  LoomLexer* lx = &ctx->lex;
  if (ctx->fatal) {
    text[0] = 0;
    return T_EOF;
  }
  if (lx->pushed_valid) {
    lx->pushed_valid = 0;
    str_copy_cut(text, LOOM_TEXT_SIZE, lx->pushed_text);
    lx->last = lx->pushed_code;
    lx->tok_line = lx->pushed_line;
    lx->ntok++;
    return lx->pushed_code;
  }
  int code;
  // Terminators in a row fold into one: "a = 1;" followed by blank lines gives a single T_DOT, so
  // the parser tests for one terminator, not for a run.
  do {
    code = lex_one(ctx, text);
    if (ctx->fatal) {
      text[0] = 0;
      return T_EOF;
    }
  } while (code == T_DOT && lx->last == T_DOT);
  lx->ntok++;
  // The newline is the last character of the buffer and the next line is read only on demand, so
  // src.buf still holds the line this terminator ended.
  if (code == T_DOT) memcpy(lx->dot_line, lx->src.buf, static_cast<size_t>(lx->src.len) + 1);
  lx->last = code;
  return code;
}

void unget_token(LoomCtx* ctx, int code, const char* text) {
  LoomLexer* lx = &ctx->lex;
  lx->pushed_valid = 1;
  lx->pushed_code = code;
  lx->pushed_line = lx->tok_line;
  str_copy_cut(lx->pushed_text, sizeof lx->pushed_text, text);
}

void lex_drop_line(LoomCtx* ctx) {
  LoomSource* s = &ctx->lex.src;
  // An unread newline was not yet counted by lex_one, so the drop counts it. When the current
  // token was that newline, the buffer is used up and the number is already right.
  bool had_newline = s->lookahead == '\n' || (s->pos < s->len);
  s->lookahead = kNoLookahead;
  s->pos = s->len = 0;
  s->buf[0] = 0;
  if (had_newline) s->line++;
  ctx->lex.pushed_valid = 0;
  ctx->lex.last = T_DOT;
}

// Reads straight from the file, past the line buffer, so the caller first drops the current line
// with lex_drop_line. Unlike read_char it keeps trailing blanks.
int lex_read_raw_line(LoomCtx* ctx, char* buf, size_t size) {
  LoomSource* s = &ctx->lex.src;
  if (s->at_eof || !s->f || size < 2) return 0;
  int len = 0, long_line = 0;
  char line[LOOM_LINE_MAX + 2];
  const int got = read_physical(s->f, line, &len, &long_line);
  if (got <= 0) {
    if (got < 0) read_failed(ctx);
    s->at_eof = 1;
    return 0;
  }
  if (long_line) {
    ctx->lex.tok_line = s->line;
    report_parse_error(ctx, "LINETOOLONG", "");
  }
  s->line++;
  line[len++] = '\n';
  line[len] = 0;
  str_copy_cut(buf, size, line);
  return 1;
}

int lex_convert_number(LoomCtx* ctx, const char* text, TokenCell* cell) {
  const char* p = text;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  cell->code = 0;
  cell->v.l = 0;
  if (strpbrk(p, "eE.")) {
    // Floating: digits, fraction, then "e" with an optional sign and digits.
    const char* q = p;
    while (isdigit(static_cast<unsigned char>(*q))) ++q;
    if (*q == '.') {
      ++q;
      while (isdigit(static_cast<unsigned char>(*q))) ++q;
    }
    if (*q == 'e' || *q == 'E') {
      ++q;
      if (*q == '+' || *q == '-') ++q;
      while (isdigit(static_cast<unsigned char>(*q))) ++q;
    }
    if (*q) {
      report_parse_error(ctx, "INVDIGIT", text);
      return 0;
    }
    char clean[LOOM_TEXT_SIZE + 4];
    size_t n = 0;
    clean[n++] = '0';  // so "." and ".e" read as numbers too
    for (const char* r = p; *r && n + 3 < sizeof clean; ++r) {
      if ((*r == 'e' || *r == 'E') && !isdigit(static_cast<unsigned char>(r[1])) &&
          !((r[1] == '+' || r[1] == '-') && isdigit(static_cast<unsigned char>(r[2]))))
        break;  // an exponent without digits counts as 0
      clean[n++] = *r;
    }
    clean[n] = 0;
    double v = strtod(clean, nullptr);
    if (!isfinite(v)) {
      report_parse_error(ctx, "INVNUMBER", text);
      return 0;
    }
    cell->code = T_FLOAT;
    cell->v.f = neg ? -v : v;
    return T_FLOAT;
  }
  int radix = 10;
  if (p[0] == '0' && p[1] && strchr("bBdDxX", p[1])) {
    // "0b101" is 5, "0d12" is 12 and "0x1F" is 31. A leading zero with anything else behind it
    // means octal: "017" is 15, and "09" stops at the 9 and is refused with INVDIGIT.
    radix = strchr("bB", p[1]) ? 2 : strchr("dD", p[1]) ? 10 : 16;
    p += 2;
  } else if (p[0] == '0' && p[1]) {
    radix = 8;
  }
  while (*p == '0' && p[1]) ++p;
  static const char kDigits[] = "0123456789ABCDEF";
  uint64_t v = 0;
  bool too_big = false;
  for (;;) {
    int up = toupper(static_cast<unsigned char>(*p));
    const char* d = up ? strchr(kDigits, up) : nullptr;
    if (!d || d - kDigits >= radix) break;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d - kDigits);
    // Held at the 32-bit limit so that v cannot wrap however many digits follow, while the digits
    // are still consumed and the checks for a suffix and stray characters still work.
    if (v > 0xFFFFFFFFull) too_big = true, v = 0xFFFFFFFFull;
    ++p;
  }
  bool suffix = false;
  if (*p == 'l' || *p == 'L') {
    suffix = true;
    ++p;
  }
  if (*p) {
    report_parse_error(ctx, "INVDIGIT", text);
    return 0;
  }
  // Decimal numbers must fit a signed 32-bit value; the other radixes are
  // bit patterns and may use all 32 bits.
  uint64_t limit = radix == 10 ? (neg ? 0x80000000ull : 0x7FFFFFFFull) : 0xFFFFFFFFull;
  if (too_big || v > limit) {
    report_parse_error(ctx, "INVNUMBER", text);
    return 0;
  }
  int64_t sv = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  // The magnitude decides: 32768 and -32768 are both T_LONG, and so is "5L". The cast through
  // uint32_t keeps the bits of a pattern: 0xFFFFFFFF becomes -1.
  if (suffix || v > 32767) {
    cell->code = T_LONG;
    cell->v.l = static_cast<int32_t>(static_cast<uint32_t>(sv));
    return T_LONG;
  }
  cell->code = T_INT;
  cell->v.i = static_cast<int16_t>(sv);
  return T_INT;
}
