// Operators of compiled procedures over the two top cells (left operand
// below, right operand on top), and the in-place negations.
//
// Result kinds: int < long < double, the higher of the operands' kinds
// (a text operand counts with the kind of the number it reads as). Integer
// results are computed in 64 bits and wrapped to 32; `^` always gives a
// double. Division and MOD by zero, and INT_MIN / -1 (and its MOD), are
// run-time errors that push 0 of the result kind. `+` with a text operand
// joins the texts (cut at MAXMSG - 1 characters); comparisons of two texts
// compare them byte by byte; every other use of a text reads it as a number.
// Comparisons and the logical operators push an int 0 or 1.
#include <math.h>
#include <string.h>

#include <climits>

#include "mathlogic/rtlib/tovrt.h"

namespace {

enum Op { ADD, SUB, MUL, DIV, MOD, GT, GE, LT, LE, EQ, NE, OR, AND, XOR, BOR, BAND };

void push_kind(int kind, int64_t iv, double fv) {
  if (kind == TOV_FLP) pushflp(fv);
  else if (kind == TOV_LONG) pushlong(tov_wrap(iv));
  else pushint(tov_wrap(iv));
}

bool truth(const TOVCELL* c) {
  return tov_num_kind(c) == TOV_FLP ? tov_cell_flp(c) != 0.0 : tov_cell_int(c) != 0;
}

int compare_result(Op op, int cmp) {
  switch (op) {
    case GT: return cmp > 0;
    case GE: return cmp >= 0;
    case LT: return cmp < 0;
    case LE: return cmp <= 0;
    case EQ: return cmp == 0;
    default: return cmp != 0;
  }
}

// Texts joined into the left cell, which goes back onto the stack.
void concat(TOVCELL* a, TOVCELL* b) {
  tov_cell_to_text(a);
  tov_cell_to_text(b);
  size_t n = strlen(a->val.cval);
  size_t room = static_cast<size_t>(TOV_TEXT_MAX) - n;
  size_t m = strnlen(b->val.cval, room);
  memcpy(a->val.cval + n, b->val.cval, m);
  a->val.cval[n + m] = '\0';
  tov_push_cell(a);
  nfree(b);
}

// The result goes into the left operand's cell, which goes back onto the
// stack; the right operand's cell is freed.
void set_num(TOVCELL* c, int kind, int64_t iv, double fv) {
  c->type = kind;
  if (kind == TOV_FLP) c->val.fval = fv;
  else if (kind == TOV_LONG) c->val.lval = tov_wrap(iv);
  else c->val.ival = tov_wrap(iv);
}

void binary(Op op) {
  TOVCELL* b = pop();
  TOVCELL* a = pop();
  if (!a || !b) {
    nfree(a);
    nfree(b);
    pushint(0);
    return;
  }
  if (op == ADD && (a->type == TOV_STR || b->type == TOV_STR)) {
    concat(a, b);
    return;
  }
  if (op >= GT && op <= NE && a->type == TOV_STR && b->type == TOV_STR) {
    set_num(a, TOV_INT, compare_result(op, strcmp(a->val.cval, b->val.cval)), 0);
  } else {
    int ka = tov_num_kind(a), kb = tov_num_kind(b);
    int kind = ka > kb ? ka : kb;
    if (op == OR || op == AND || op == XOR) {
      bool x = truth(a), y = truth(b);
      set_num(a, TOV_INT, op == OR ? (x || y) : op == AND ? (x && y) : (x != y), 0);
    } else if (op == BOR || op == BAND) {
      int64_t x = tov_cell_int(a), y = tov_cell_int(b);
      set_num(a, kind == TOV_LONG ? TOV_LONG : TOV_INT, op == BOR ? (x | y) : (x & y), 0);
    } else if (kind == TOV_FLP) {
      double x = tov_cell_flp(a), y = tov_cell_flp(b);
      switch (op) {
        case ADD: set_num(a, kind, 0, x + y); break;
        case SUB: set_num(a, kind, 0, x - y); break;
        case MUL: set_num(a, kind, 0, x * y); break;
        case DIV:
        case MOD:
          if (y == 0.0) {
            tov_error(op == DIV ? "TOVDIVZERO" : "TOVMODZERO", "");
            set_num(a, kind, 0, 0.0);
          } else {
            set_num(a, kind, 0, op == DIV ? x / y : fmod(x, y));
          }
          break;
        default:
          // A NaN operand is unordered: only "<>" holds.
          if (isnan(x) || isnan(y)) set_num(a, TOV_INT, op == NE, 0);
          else set_num(a, TOV_INT, compare_result(op, x > y ? 1 : x < y ? -1 : 0), 0);
          break;
      }
    } else {
      int64_t x = tov_cell_int(a), y = tov_cell_int(b);
      switch (op) {
        case ADD: set_num(a, kind, x + y, 0); break;
        case SUB: set_num(a, kind, x - y, 0); break;
        case MUL: set_num(a, kind, x * y, 0); break;
        case DIV:
        case MOD:
          if (y == 0) {
            tov_error(op == DIV ? "TOVDIVZERO" : "TOVMODZERO", "");
            set_num(a, kind, 0, 0);
          } else if (x == INT32_MIN && y == -1) {
            tov_error("TOVOVERFLOW", "");
            set_num(a, kind, 0, 0);
          } else {
            set_num(a, kind, op == DIV ? x / y : x % y, 0);
          }
          break;
        default: set_num(a, TOV_INT, compare_result(op, x > y ? 1 : x < y ? -1 : 0), 0); break;
      }
    }
  }
  tov_push_cell(a);
  nfree(b);
}

}  // namespace

extern "C" {

void doadd(void) { binary(ADD); }
void dosub(void) { binary(SUB); }
void domul(void) { binary(MUL); }
void dodiv(void) { binary(DIV); }
void domod(void) { binary(MOD); }
void dogt(void) { binary(GT); }
void dogte(void) { binary(GE); }
void dolt(void) { binary(LT); }
void dolte(void) { binary(LE); }
void doeq(void) { binary(EQ); }
void doneq(void) { binary(NE); }
void door(void) { binary(OR); }
void doand(void) { binary(AND); }
void doxor(void) { binary(XOR); }
void dobor(void) { binary(BOR); }
void doband(void) { binary(BAND); }

void dopow(void) {
  double y = popflp();
  double x = popflp();
  pushflp(pow(x, y));
}

void donot(void) {
  TOVCELL* a = pop();
  int v = !truth(a);
  nfree(a);
  pushint(v);
}

void doneg(TOVCELL* c) {
  if (!c) return;
  int kind = tov_num_kind(c);
  if (kind == TOV_FLP) {
    double v = -tov_cell_flp(c);
    c->type = TOV_FLP;
    c->val.fval = v;
  } else if (kind == TOV_LONG) {
    c->val.lval = tov_wrap(-static_cast<int64_t>(c->val.lval));
  } else {
    int32_t v = tov_wrap(-static_cast<int64_t>(tov_cell_int(c)));
    c->type = TOV_INT;
    c->val.ival = v;
  }
}

void dobneg(TOVCELL* c) {
  if (!c) return;
  if (c->type == TOV_LONG) {
    c->val.lval = ~static_cast<int32_t>(c->val.lval);
    return;
  }
  int32_t v = ~tov_cell_int(c);
  c->type = TOV_INT;
  c->val.ival = v;
}

void dotrans(double (*fn)(double)) {
  double x = popflp();
  pushflp(fn ? fn(x) : x);
}

void doabs(void) {
  TOVCELL* a = pop();
  int kind = tov_num_kind(a);
  if (kind == TOV_FLP) pushflp(fabs(tov_cell_flp(a)));
  else {
    int64_t v = tov_cell_int(a);
    push_kind(kind, v < 0 ? -v : v, 0);
  }
  nfree(a);
}

}  // extern "C"
