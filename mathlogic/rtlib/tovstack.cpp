// The value stack of compiled procedures: a linked stack of typed cells taken
// from a block pool, and the conversions between the cell kinds.
//
// Conversions:
// - int and long both hold 32-bit values; a long cell only ranks above int
//   when an operator chooses its result kind;
// - double to integer truncates toward zero and saturates at the 32-bit
//   limits; NaN gives 0 and a run-time error;
// - a text reads as a number in the C locale: an integer when the whole text
//   (blanks around it allowed) is one that fits 32 bits, else as a double
//   (strtod); a text that is no number reads as int 0;
// - a number becomes a text with "%d" or "%.10g".
// The pool never shrinks while the program runs; tov_stop frees it.
#include <errno.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>

#include "mathlogic/rtlib/tovrt.h"

extern "C" {
const char* Procname = "";
const char* OldProcname = "";
int Tron = 0;
int Argcount = 0;
}

TovRuntime tov_rt = {};

namespace {

locale_t c_locale() {
  if (!tov_rt.c_locale) tov_rt.c_locale = reinterpret_cast<void*>(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0)));
  return reinterpret_cast<locale_t>(tov_rt.c_locale);
}

// A text as a number: 1 with *iv set when it is a 32-bit integer, 0 with
// *fv set otherwise.
int text_number(const char* s, int32_t* iv, double* fv) {
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(s, &end, 10);
  if (end != s && errno == 0 && v >= INT32_MIN && v <= INT32_MAX) {
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
    if (*end == '\0') {
      *iv = static_cast<int32_t>(v);
      return 1;
    }
  }
  locale_t loc = c_locale();
  *fv = loc ? strtod_l(s, &end, loc) : strtod(s, &end);
  if (end == s) {
    *iv = 0;  // no number at all: an int 0
    return 1;
  }
  return 0;
}

TOVCELL* take_from_pool() {
  if (!tov_rt.free_cells) {
    TovBlock* b = static_cast<TovBlock*>(calloc(1, sizeof(TovBlock)));
    if (!b) return nullptr;
    b->next = tov_rt.blocks;
    tov_rt.blocks = b;
    for (int i = TOV_BLOCK_CELLS - 1; i >= 0; --i) {
      b->cells[i].next = tov_rt.free_cells;
      tov_rt.free_cells = &b->cells[i];
    }
  }
  TOVCELL* c = tov_rt.free_cells;
  tov_rt.free_cells = c->next;
  c->next = nullptr;
  return c;
}

void push_new(int type, int32_t iv, double fv, const char* s) {
  TOVCELL* c = tov_new_cell();
  if (!c) return;
  c->type = type;
  if (type == TOV_INT) c->val.ival = iv;
  else if (type == TOV_LONG) c->val.lval = iv;
  else if (type == TOV_FLP) c->val.fval = fv;
  else tov_set_text(c, s);
  tov_push_cell(c);
}

}  // namespace

int32_t tov_wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

int32_t tov_flp_to_int(double v) {
  if (isnan(v)) {
    tov_error("TOVNAN", "");
    return 0;
  }
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

TOVCELL* tov_new_cell(void) {
  TOVCELL* c = take_from_pool();
  if (!c) {
    tov_error("TOVNOMEM", "");
    return nullptr;
  }
  c->type = TOV_INT;
  c->val.ival = 0;
  return c;
}

void tov_push_cell(TOVCELL* c) {
  if (!c) return;
  if (tov_rt.depth >= TOV_STACK_MAX) {
    tov_error_num("TOVSTACKFULL", TOV_STACK_MAX);
    nfree(c);
    return;
  }
  if (!tov_rt.top) tov_rt.bottom = c;
  c->next = tov_rt.top;
  tov_rt.top = c;
  ++tov_rt.depth;
}

void tov_set_text(TOVCELL* c, const char* s) {
  if (!s) s = "(null)";
  size_t n = strnlen(s, TOV_TEXT_MAX);
  // The source may lie inside this very cell (a text argument handed back).
  memmove(c->val.cval, s, n);
  c->val.cval[n] = '\0';
  c->type = TOV_STR;
}

void tov_cell_to_text(TOVCELL* c) {
  char buf[64];
  switch (c->type) {
    case TOV_STR: return;
    case TOV_INT: snprintf(buf, sizeof buf, "%d", c->val.ival); break;
    case TOV_LONG: snprintf(buf, sizeof buf, "%ld", c->val.lval); break;
    default: snprintf(buf, sizeof buf, "%.10g", c->val.fval); break;
  }
  tov_set_text(c, buf);
}

int tov_num_kind(const TOVCELL* c) {
  if (c->type != TOV_STR) return c->type;
  int32_t iv;
  double fv;
  return text_number(c->val.cval, &iv, &fv) ? TOV_INT : TOV_FLP;
}

int32_t tov_cell_int(const TOVCELL* c) {
  switch (c->type) {
    case TOV_INT: return c->val.ival;
    case TOV_LONG: return static_cast<int32_t>(c->val.lval);
    case TOV_FLP: return tov_flp_to_int(c->val.fval);
    default: {
      int32_t iv;
      double fv;
      return text_number(c->val.cval, &iv, &fv) ? iv : tov_flp_to_int(fv);
    }
  }
}

double tov_cell_flp(const TOVCELL* c) {
  switch (c->type) {
    case TOV_INT: return c->val.ival;
    case TOV_LONG: return static_cast<double>(c->val.lval);
    case TOV_FLP: return c->val.fval;
    default: {
      int32_t iv;
      double fv;
      return text_number(c->val.cval, &iv, &fv) ? iv : fv;
    }
  }
}

extern "C" {

void pushint(int v) { push_new(TOV_INT, v, 0, nullptr); }
void pushlong(long v) { push_new(TOV_LONG, tov_wrap(v), 0, nullptr); }
void pushflp(double v) { push_new(TOV_FLP, 0, v, nullptr); }
void pushstr(const char* s) { push_new(TOV_STR, 0, 0, s); }

void push(const TOVCELL* c) {
  if (!c) {
    pushint(0);
    return;
  }
  TOVCELL* n = tov_new_cell();
  if (!n) return;
  if (c->type == TOV_STR) {
    tov_set_text(n, c->val.cval);
  } else {
    n->type = c->type;
    n->val = c->val;
  }
  tov_push_cell(n);
}

TOVCELL* pop(void) {
  TOVCELL* c = tov_rt.top;
  if (!c) {
    // An empty stack gives a fresh 0, so "nfree(pop())" and the text of a
    // popped cell stay valid.
    tov_error("TOVUNDERFLOW", "");
    return tov_new_cell();
  }
  tov_rt.top = c->next;
  if (!tov_rt.top) tov_rt.bottom = nullptr;
  --tov_rt.depth;
  c->next = nullptr;
  return c;
}

void nfree(TOVCELL* c) {
  if (!c) return;
  if (!tov_rt.freed_cells) tov_rt.freed_tail = c;
  c->next = tov_rt.freed_cells;
  tov_rt.freed_cells = c;
}

TOVCELL* tos(int depth) {
  TOVCELL* c = tov_rt.top;
  for (int i = 0; c && i < depth; ++i) c = c->next;
  if (c && depth >= 0) return c;
  tov_error_num("TOVDEPTH", depth);
  memset(&tov_rt.scratch, 0, sizeof tov_rt.scratch);
  tov_rt.scratch.type = TOV_INT;
  return &tov_rt.scratch;
}

int popint(void) {
  TOVCELL* c = pop();
  int v = c ? tov_cell_int(c) : 0;
  nfree(c);
  return v;
}

long poplong(void) { return popint(); }

double popflp(void) {
  TOVCELL* c = pop();
  double v = c ? tov_cell_flp(c) : 0.0;
  nfree(c);
  return v;
}

int tosint(int depth) { return tov_cell_int(tos(depth)); }
long toslong(int depth) { return tov_cell_int(tos(depth)); }
double tosflp(int depth) { return tov_cell_flp(tos(depth)); }

char* tosstr(int depth) {
  TOVCELL* c = tos(depth);
  tov_cell_to_text(c);
  return c->val.cval;
}

void makestr(void) { tov_cell_to_text(tos(0)); }

void clrstack(void) {
  // Both the stack and the cells freed since the last call become reusable:
  // each list goes in front of the free list whole.
  if (tov_rt.top) {
    tov_rt.bottom->next = tov_rt.free_cells;
    tov_rt.free_cells = tov_rt.top;
  }
  tov_rt.top = tov_rt.bottom = nullptr;
  tov_rt.depth = 0;
  if (tov_rt.freed_cells) {
    tov_rt.freed_tail->next = tov_rt.free_cells;
    tov_rt.free_cells = tov_rt.freed_cells;
  }
  tov_rt.freed_cells = tov_rt.freed_tail = nullptr;
}

}  // extern "C"

// Frees the pool; every cell pointer is invalid afterwards.
void tov_free_pool(void) {
  while (tov_rt.blocks) {
    TovBlock* b = tov_rt.blocks;
    tov_rt.blocks = b->next;
    free(b);
  }
  tov_rt.top = tov_rt.bottom = tov_rt.free_cells = tov_rt.freed_cells = tov_rt.freed_tail = nullptr;
  tov_rt.depth = 0;
  if (tov_rt.c_locale) freelocale(reinterpret_cast<locale_t>(tov_rt.c_locale));
  tov_rt.c_locale = nullptr;
}
