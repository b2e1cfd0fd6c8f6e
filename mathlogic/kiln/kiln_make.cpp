// The make-file reader of LOGICKILN and its growable texts (see kiln.h).
//
// A make file is a list of assignments "KEYWORD = value":
//   - physical lines of at most KILN_LINE_MAX characters, trailing white
//     space cut; a longer line fails with "LINELEN" (the last line of the
//     file needs no line end);
//   - "#" at the start of a line makes a comment, also inside a continued
//     line; a blank line ends a continued line and is otherwise skipped;
//   - a line ending in "\" continues: the backslash goes, the next line
//     follows after one blank;
//   - the keyword (white space around it removed) is matched without regard
//     to case; the value (likewise trimmed) has {NAME} replaced by the
//     environment variable NAME.
// Errors name the file and the number of physical lines read so far.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "common/base/linereader.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "mathlogic/kiln/kiln.h"

const char* const kKilnKeywords[KW_COUNT] = {
    "CC",        "CFLAGS",   "SRCSUFFIX", "DEFFILE", "TOVRENLIBS", "TOVRENLKOBJS", "TOVRENOBJS",
    "USERLIBS",  "USERLKOBJS", "USEROBJS", "LKFLAGS", "LINK",       "OBJSUFFIX",    "TARGET",
};

// ---- growable text --------------------------------------------------------

int kt_append_n(KilnText* t, const char* s, size_t n) {
  if (t->len + n + 1 > t->cap) {
    size_t cap = t->cap ? t->cap : 64;
    while (cap < t->len + n + 1) cap *= 2;
    char* p = static_cast<char*>(realloc(t->p, cap));
    if (!p) return -1;
    t->p = p;
    t->cap = cap;
  }
  if (n) memcpy(t->p + t->len, s, n);
  t->len += n;
  t->p[t->len] = 0;
  return 0;
}

int kt_append(KilnText* t, const char* s) { return kt_append_n(t, s, strlen(s)); }

void kt_free(KilnText* t) {
  free(t->p);
  *t = KilnText{};
}

const char* kt_str(const KilnText* t) { return t->p ? t->p : ""; }

// ---- make table -----------------------------------------------------------

void kiln_make_free(KilnMake* mk) {
  for (char*& v : mk->value) {
    free(v);
    v = nullptr;
  }
}

int kiln_missing_keyword(const KilnMake* mk) {
  static const int order[] = {KW_CC, KW_CFLAGS, KW_TOVRENLKOBJS, KW_TOVRENOBJS,
                              KW_LINK, KW_TARGET, KW_SRCSUFFIX, KW_OBJSUFFIX};
  int missing = -1;
  for (int kw : order)
    if (!mk->value[kw]) missing = kw;
  return missing;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Cuts trailing white space in place; the new length.
size_t rtrim_n(char* s, size_t n) {
  while (n > 0 && is_space(s[n - 1])) --n;
  s[n] = 0;
  return n;
}

// [*b, *e) without white space at both ends.
void trim_range(const char** b, const char** e) {
  while (*b < *e && is_space(**b)) ++*b;
  while (*e > *b && is_space((*e)[-1])) --*e;
}

// "<name> (<line>):  <message>" into err.
void line_error(char* err, const char* name, long line, const char* message) {
  snprintf(err, KILN_ERRTEXT_SIZE, "%s (%ld):  %s", name, line, message);
}

// One logical line "KEYWORD = value" into the table.
int assign(KilnMake* mk, const char* line, const char* name, long lineno, char* err) {
  const char* eq = strchr(line, '=');
  if (!eq) {
    line_error(err, name, lineno, msg_get("NOKWSEP"));
    return KILN_FAIL;
  }
  const char* kb = line;
  const char* ke = eq;
  trim_range(&kb, &ke);
  int kw = -1;
  for (int i = 0; i < KW_COUNT; ++i) {
    size_t n = strlen(kKilnKeywords[i]);
    if (static_cast<size_t>(ke - kb) == n && strncasecmp(kb, kKilnKeywords[i], n) == 0) kw = i;
  }
  if (kw < 0) {
    KilnText t{};
    if (kt_append(&t, msg_get("UNK_KW")) != 0 || kt_append_n(&t, kb, static_cast<size_t>(ke - kb)) != 0) {
      kt_free(&t);
      return KILN_NOMEM;
    }
    line_error(err, name, lineno, kt_str(&t));
    kt_free(&t);
    return KILN_FAIL;
  }
  const char* vb = eq + 1;
  const char* ve = eq + strlen(eq);
  trim_range(&vb, &ve);
  char* raw = static_cast<char*>(malloc(static_cast<size_t>(ve - vb) + 1));
  if (!raw) return KILN_NOMEM;
  memcpy(raw, vb, static_cast<size_t>(ve - vb));
  raw[ve - vb] = 0;
  char* value = kiln_expand_env(raw);
  free(raw);
  if (!value) return KILN_NOMEM;
  free(mk->value[kw]);
  mk->value[kw] = value;
  return KILN_OK;
}

// Reads one physical line into buf (KILN_LINE_MAX + 2 bytes): 1 a line, 0
// the end of the file, -1 a line too long, -2 a read that failed (errno).
// Line ends are kept; NUL bytes in the file end the line's text where they
// stand.
int read_physical(FILE* in, char* buf, size_t* len) {
  size_t n = 0;
  int c = 0;
  while ((c = getc(in)) != EOF) {
    if (n == KILN_LINE_MAX) {
      if (c == '\n') break;
      return -1;
    }
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (c == EOF && rd_ended(in) == RD_ERROR) return -2;
  if (n == 0 && c == EOF) return 0;
  buf[n] = 0;
  *len = strnlen(buf, n);
  return 1;
}

}  // namespace

char* kiln_expand_env(const char* value) {
  KilnText out{};
  if (kt_append(&out, "") != 0) return nullptr;
  const char* p = value;
  while (*p) {
    const char* open = strchr(p, '{');
    if (!open) {
      if (kt_append(&out, p) != 0) goto nomem;
      break;
    }
    if (kt_append_n(&out, p, static_cast<size_t>(open - p)) != 0) goto nomem;
    const char* close = strchr(open + 1, '}');
    if (!close) break;  // an unmatched "{" ends the value
    {
      size_t n = static_cast<size_t>(close - open - 1);
      char* name = static_cast<char*>(malloc(n + 1));
      if (!name) goto nomem;
      memcpy(name, open + 1, n);
      name[n] = 0;
      const char* v = n ? getenv(name) : nullptr;
      free(name);
      if (v && kt_append(&out, v) != 0) goto nomem;
    }
    p = close + 1;
  }
  return out.p;
nomem:
  kt_free(&out);
  return nullptr;
}

int kiln_read_make_stream(KilnMake* mk, FILE* in, const char* name, char* err) {
  char buf[KILN_LINE_MAX + 2];
  KilnText logical{};
  bool continuing = false;
  long lineno = 0;
  int rc = KILN_OK;
  for (;;) {
    size_t len = 0;
    int got = read_physical(in, buf, &len);
    if (got == -2) {
      // A make file read in part is no make file: its rest is not there.
      snprintf(err, KILN_ERRTEXT_SIZE, "cannot read %s: %s", name, strerror(errno));
      rc = KILN_FAIL;
      break;
    }
    if (got < 0) {
      line_error(err, name, lineno + 1, msg_get("LINELEN"));
      rc = KILN_FAIL;
      break;
    }
    if (got == 0) break;
    ++lineno;
    len = rtrim_n(buf, len);
    if (buf[0] == '#') continue;  // a comment, also inside a continuation
    if (len == 0) {
      if (continuing) {
        continuing = false;
        rc = assign(mk, kt_str(&logical), name, lineno, err);
        logical.len = 0;
        if (logical.p) logical.p[0] = 0;
        if (rc != KILN_OK) break;
      }
      continue;
    }
    bool cont = buf[len - 1] == '\\';
    if (cont) buf[--len] = 0;
    if ((continuing && kt_append(&logical, " ") != 0) || kt_append_n(&logical, buf, len) != 0) {
      rc = KILN_NOMEM;
      break;
    }
    continuing = cont;
    if (!cont) {
      rc = assign(mk, kt_str(&logical), name, lineno, err);
      logical.len = 0;
      logical.p[0] = 0;
      if (rc != KILN_OK) break;
    }
  }
  if (rc == KILN_OK && continuing) rc = assign(mk, kt_str(&logical), name, lineno, err);
  kt_free(&logical);
  return rc;
}

int kiln_read_make_file(KilnMake* mk, const char* path, char* err) {
  char real[PATH_TEXT_SIZE];
  FILE* in = nullptr;
  if (path_resolve_text(path, real, sizeof real) == 0) in = fopen(real, "re");
  if (!in) {
    msg_format(err, KILN_ERRTEXT_SIZE, msg_get("NOMPP"), path);
    return KILN_FAIL;
  }
  int rc = kiln_read_make_stream(mk, in, path, err);
  fclose(in);
  return rc;
}
