// C generator (see cgen.h).
#include "mathlogic/loom/cgen.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/msg/msg.h"
#include "mathlogic/lang/parser.h"
#include "mathlogic/lang/symtab.h"

// ---- output buffer -------------------------------------------------------------

void out_init(OutBuf* b) { *b = OutBuf{nullptr, 0, 0, 0}; }

// Leaves an empty buffer that can be filled again; the failure flag is cleared as well.
void out_free(OutBuf* b) {
  free(b->data);
  out_init(b);
}

// Once an allocation has failed, later additions do nothing, so writers needn't check each call
// and the flag can be tested once at the end. Capacity starts at 4096 and doubles: with 4090 bytes
// held, 10 more need 4101 with the terminator, so it becomes 8192.
void out_add(OutBuf* b, const void* text, size_t n) {
  if (b->failed) return;
  if (b->len + n + 1 > b->cap) {
    size_t cap = b->cap ? b->cap : 4096;
    while (cap < b->len + n + 1) cap *= 2;
    // Kept in a separate pointer because a failed realloc leaves the old block alive; the buffer
    // still owns it for out_free.
    char* p = static_cast<char*>(realloc(b->data, cap));
    if (!p) {
      b->failed = 1;
      return;
    }
    b->data = p;
    b->cap = cap;
  }
  memcpy(b->data + b->len, text, n);
  b->len += n;
  b->data[b->len] = 0;
}

void out_put(OutBuf* b, const char* text) { out_add(b, text, strlen(text)); }

// Formats into a local array first and allocates only when the result and its terminator don't
// fit: 511 characters still do, 512 don't.
void out_printf(OutBuf* b, const char* format, ...) {
  char small[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out_add(b, small, static_cast<size_t>(n));
    return;
  }
  char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (!big) {
    b->failed = 1;
    return;
  }
  // The first vsnprintf has used up the argument list, so it must be started again.
  va_start(ap, format);
  vsnprintf(big, static_cast<size_t>(n) + 1, format, ap);
  va_end(ap);
  out_add(b, big, static_cast<size_t>(n));
  free(big);
}

// ---- writers -------------------------------------------------------------------

void emit_text(CGen* g, const char* text) { out_put(g->out, text); }

// Writes the current indentation and then the text as it stands, so a percent sign in it has no
// effect. Beyond 31 levels the indentation stops growing.
void emit_line(CGen* g, const char* text) {
  static const char kTabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
  int n = g->indent < 31 ? g->indent : 31;
  out_add(g->out, kTabs, static_cast<size_t>(n));
  out_put(g->out, text);
}

void emit_open(CGen* g, const char* text) {
  emit_line(g, text);
  g->indent++;
}

// The level is lowered before the write, so the closing brace lines up with its opening one. Each
// emit_open needs a matching call.
void emit_close(CGen* g, const char* text) {
  if (g->indent > 0) g->indent--;
  emit_line(g, text);
}

namespace {

// emit_line with a printf-style format (generated C is plain C text).
void linef(CGen* g, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A formatted line must stay below 1400 characters, as the rest is cut.
void linef(CGen* g, const char* format, ...) {
  char buf[1400];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  emit_line(g, buf);
}

// Tags are spread over lists of 500 by ordinal: 1234 is entry 234 of KXtags2.
int tag_list(const PrgSymbol* s) { return s->value / 500; }
int tag_entry(const PrgSymbol* s) { return s->value % 500; }

// Decides where an expression ends, since the stream has no end mark for it: the first other cell,
// such as T_DOT, T_COMMA or T_BEGIN, stops gen_expression. T_EQ and T_CALL can also begin a
// statement, so a T_DOT has to stand between statements. A code listed here needs a branch in
// gen_expression or a text in simple_op, because a null text would reach strlen.
bool is_expr_cell(int c) {
  if (token_is_tag(c) || token_is_tag_array(c) || token_is_var(c) || token_is_var_array(c))
    return true;
  switch (c) {
    case T_INT: case T_LONG: case T_FLOAT: case T_STRING: case T_CHNG: case T_CALL:
    case T_RND: case T_ARGCNT: case T_NEG: case T_BNEG: case T_SIN: case T_COS: case T_TAN:
    case T_SQR: case T_EXP: case T_LOG: case T_LOGE: case T_ALLTRIM: case T_GT: case T_GE:
    case T_LT: case T_LE: case T_EQ: case T_NE: case T_NOT: case T_OR: case T_AND: case T_XOR:
    case T_ADD: case T_SUB: case T_DIV: case T_MUL: case T_MOD: case T_POW: case T_BOR:
    case T_BAND: case T_ABS: case T_SYSTEM: case T_GETDIR: case T_GETDRIVE: case T_SETDIR:
    case T_SETDRIVE: case T_SUBSTR: case T_LENSTR: case T_GETARG: case T_CHR: case T_ASC:
    case T_INSTR: case T_LOWER: case T_UPPER: case T_TRIM: case T_LTRIM:
      return true;
    default:
      return false;
  }
}

// These calls name no operands: they work on the run-time stack that the earlier cells have
// filled.
const char* simple_op(int c) {
  switch (c) {
    case T_GT: return "dogt();\n";
    case T_GE: return "dogte();\n";
    case T_LT: return "dolt();\n";
    case T_LE: return "dolte();\n";
    case T_EQ: return "doeq();\n";
    case T_NE: return "doneq();\n";
    case T_NOT: return "donot();\n";
    case T_OR: return "door();\n";
    case T_AND: return "doand();\n";
    case T_XOR: return "doxor();\n";
    case T_ADD: return "doadd();\n";
    case T_SUB: return "dosub();\n";
    case T_DIV: return "dodiv();\n";
    case T_MUL: return "domul();\n";
    case T_MOD: return "domod();\n";
    case T_POW: return "dopow();\n";
    case T_BOR: return "dobor();\n";
    case T_BAND: return "doband();\n";
    case T_ABS: return "doabs();\n";
    case T_SYSTEM: return "dosys();\n";
    case T_GETDIR: return "dogetdir();\n";
    case T_GETDRIVE: return "dogetdrive();\n";
    case T_SETDIR: return "dosetdir();\n";
    case T_SETDRIVE: return "dosetdrive();\n";
    case T_SUBSTR: return "dosubstr();\n";
    case T_LENSTR: return "dolenstr();\n";
    case T_GETARG: return "dogetarg();\n";
    case T_CHR: return "dochr();\n";
    case T_ASC: return "doasc();\n";
    case T_INSTR: return "doinstr();\n";
    case T_LOWER: return "dolower();\n";
    case T_UPPER: return "doupper();\n";
    case T_TRIM: return "dotrim();\n";
    case T_LTRIM: return "doltrim();\n";
    case T_NEG: return "doneg(tos(0));\n";
    case T_BNEG: return "dobneg(tos(0));\n";
    case T_SIN: return "dotrans(sin);\n";
    case T_COS: return "dotrans(cos);\n";
    case T_TAN: return "dotrans(tan);\n";
    case T_SQR: return "dotrans(sqrt);\n";
    case T_EXP: return "dotrans(exp);\n";
    // LOG is the base 10 logarithm; the natural one is LOGE.
    case T_LOG: return "dotrans(log10);\n";
    case T_LOGE: return "dotrans(log);\n";
    // Gives 0 to 32766.
    case T_RND: return "pushint(rand() % 0x7FFF);\n";
    case T_ARGCNT: return "pushint(Argcount);\n";
    default: return nullptr;
  }
}

// Type word of a value: 0 int, 1 long, 2 double, 3 text.
int value_kind(int code) {
  // The result indexes the tables of push, pop, accessor and type words, so those must keep this
  // order. Codes it doesn't know count as text; callers check the type first where that matters.
  switch (code) {
    case T_IVAR: case T_IARR: return 0;
    case T_LVAR: case T_LARR: return 1;
    case T_FVAR: case T_FARR: return 2;
    default: return 3;
  }
}

const char* const kPush[] = {"pushint( ", "pushlong( ", "pushflp( ", "pushstr( "};
// Text has no entry because a C array can't be assigned; it is copied by separate code, so this
// table is used for kinds 0 to 2.
const char* const kPop[] = {" = popint();\n", " = poplong();\n", " = popflp();\n", nullptr};

// "int\t_sndx1, _sndx2;\n" and the pops of the subscripts, last first.
void subscript_locals(CGen* g, int k) {
  char buf[200] = "int\t_sndx1";
  for (int i = 2; i <= k; ++i) {
    size_t n = strlen(buf);
    snprintf(buf + n, sizeof buf - n, ", _sndx%d", i);
  }
  strcat(buf, ";\n");
  emit_line(g, buf);
}

void subscript_pops(CGen* g, int k) {
  // Subscripts are pushed in source order, so the last one is on top of the stack.
  for (int i = k; i >= 1; --i) linef(g, "_sndx%d = popint();\n", i);
}

// X[_sndx1]..[_sndxk] into buf.
void subscripted(char* buf, size_t size, const PrgSymbol* x, int k) {
  snprintf(buf, size, "%s", x->name);
  for (int i = 1; i <= k; ++i) {
    size_t n = strlen(buf);
    snprintf(buf + n, size - n, "[_sndx%d]", i);
  }
}

// The subscript check of a variable array element, as the condition line
// "if ( chkndx( _sndx1, N1 ) && ... )": each subscript against its declared
// size, so an element out of range is never touched (the library reports
// it). Unchecked, a computed subscript would read or write any memory.
void subscript_check(CGen* g, const PrgSymbol* x, int k) {
  // For w[2][4] this writes if ( chkndx( _sndx1, 2 ) && chkndx( _sndx2, 4 ) ). The caller writes
  // the guarded statement next. The symbol must have dimensions, which callers ensure by asking
  // for k > 0.
  char buf[400] = "if ( ";
  for (int i = 1; i <= k; ++i) {
    size_t n = strlen(buf);
    snprintf(buf + n, sizeof buf - n, "%schkndx( _sndx%d, %d )", i > 1 ? " && " : "", i,
             x->dims->sizes[i - 1]);
  }
  strcat(buf, " )\n");
  emit_line(g, buf);
}

TokenCell* gen_expression(CGen* g, TokenCell* c);

// Writes the arguments, then the call, and returns the cell after it. The argument cells follow
// the call cell without commas, so one gen_expression call writes them all and leaves the values
// on the run-time stack, the last on top.
TokenCell* gen_call(CGen* g, TokenCell* c) {
  PrgSymbol* n = c->ref;
  c = next_cell(c);
  int k = n && n->body ? n->body->nparams : 0;
  if (k > 0) {
    c = gen_expression(g, c);
    // This cell closes the argument list. Left in place, it would end an expression that goes on
    // after the call.
    if (c->code == T_DOT) c = next_cell(c);
  }
  // Checked after the arguments have been passed over, so the caller continues behind the call
  // even when it is reported.
  if (!n || (n->type != T_PROC && n->type != T_CFUNC)) {
    loom_say_key(g->ctx, "EXPPROCNAM", nullptr);
    return c;
  }
  if (n->type == T_PROC) {
    // A procedure of the language has no C parameters; it pops its arguments from the run-time
    // stack at its start.
    linef(g, "%s();\n", n->name);
    return c;
  }
  static const uint16_t kFlags[] = {SYM_CF_INT, SYM_CF_LONG, SYM_CF_DOUBLE, SYM_CF_TEXT};
  static const char* const kRet[] = {"int\t_retval = ", "long\t_retval = ", "double\t_retval = ",
                                     "char\t*_retval = "};
  int r = -1;
  for (int i = 0; i < 4; ++i)
    if (n->flags & kFlags[i]) r = i;
  // A result needs a variable, and the block gives each call its own _retval. Without a result the
  // empty line writes just the indentation.
  if (r >= 0) {
    emit_open(g, "{\n");
    emit_line(g, kRet[r]);
  } else {
    emit_line(g, "");
  }
  // Parameter types in declaration order (the list runs last first).
  int types[64];
  int m = 0;
  for (PrgSymbol* t = n->body ? n->body->param_types : nullptr; t && m < 64; t = t->next)
    types[m++] = t->type;
  out_printf(g->out, "%s( ", n->name);
  static const char* const kTos[] = {"tosint", "toslong", "tosflp", "tosstr"};
  for (int i = 0; i < m; ++i) {
    // Both lists run backwards. With three parameters the first C argument takes types[2] and
    // stack place 2, the deepest of the three, and the last takes types[0] and place 0, the top.
    int type = types[m - 1 - i];
    if (i) out_put(g->out, ", ");
    char arg[32];
    snprintf(arg, sizeof arg, "%s(%d)", kTos[value_kind(type)], m - 1 - i);
    out_put(g->out, arg);
  }
  out_put(g->out, ");\n");
  // The arguments stay on the stack during the call because a text is passed as a pointer into it.
  // They are dropped before the result is pushed, so the result takes their place.
  for (int i = 0; i < k; ++i) emit_line(g, "nfree(pop());\n");
  if (r == 0) emit_line(g, "pushint(_retval);\n");
  if (r == 1) emit_line(g, "pushlong(_retval);\n");
  if (r == 2) emit_line(g, "pushflp(_retval);\n");
  if (r == 3) {
    // A C function may return a null pointer, which is replaced by a readable text before it is
    // pushed.
    emit_line(g, "if (_retval == 0)\n");
    emit_line(g, "\tpushstr(\"(null)\");\n");
    emit_line(g, "else\n");
    emit_line(g, "\tpushstr(_retval);\n");
  }
  if (r >= 0) emit_close(g, "}\n");
  return c;
}

// Turns postfix cells into one stack operation after another: a + 2 becomes pushint( a ), pushint(
// 2 ), doadd(). Returns the first cell that isn't part of the expression, and a run that starts on
// such a cell writes nothing.
TokenCell* gen_expression(CGen* g, TokenCell* c) {
  // The lock is taken at the first tag and given back after the last operation, so the tags of one
  // expression are read under a single lock.
  bool locked = false;
  while (c && is_expr_cell(c->code)) {
    int code = c->code;
    if (token_is_tag(code) || token_is_tag_array(code)) {
      if (!locked) emit_line(g, "dolock();\n");
      locked = true;
      linef(g, "pushdbvar( KXtags%d, %d );\n", tag_list(c->v.sym), tag_entry(c->v.sym));
    } else if (code == T_INT) {
      linef(g, "pushint( %d );\n", c->v.i);
    } else if (code == T_LONG) {
      linef(g, "pushlong( %ld );\n", static_cast<long>(c->v.l));
    } else if (code == T_FLOAT) {
      // The cast is needed because a whole number such as 2.0 is printed as 2, which C would read
      // as an int.
      char num[40];
      format_double(num, sizeof num, c->v.f);
      linef(g, "pushflp( (double) %s );\n", num);
    } else if (code == T_STRING) {
      // The text still has its quotes and is written as a C literal.
      linef(g, "pushstr( %s );\n", c->v.text);
    } else if (token_is_var(code)) {
      linef(g, "%s%s );\n", kPush[value_kind(code)], c->v.sym->name);
    } else if (token_is_var_array(code)) {
      // The subscripts were pushed by the cells before this one. The block keeps the _sndx
      // variables of one element apart from those of the next.
      int k = c->v.sym->dims ? c->v.sym->dims->count : 0;
      char x[400];
      subscripted(x, sizeof x, c->v.sym, k);
      emit_open(g, "{\n");
      subscript_locals(g, k);
      subscript_pops(g, k);
      if (k > 0) {
        // Out of range: a message and 0, as for an array tag.
        subscript_check(g, c->v.sym, k);
        linef(g, "\t%s%s );\n", kPush[value_kind(code)], x);
        // This branch must push something as well, since the operators that follow count on one
        // value from this cell.
        emit_line(g, "else\n");
        emit_line(g, "\tpushint( 0 );\n");
      } else {
        linef(g, "%s%s );\n", kPush[value_kind(code)], x);
      }
      emit_close(g, "}\n");
    } else if (code == T_CHNG) {
      linef(g, "pushint(getchng( KXtags%d, %d ));\n", tag_list(c->v.sym), tag_entry(c->v.sym));
    } else if (code == T_CALL) {
      // gen_call has already moved past the call, so the step at the end of the loop is left out.
      c = gen_call(g, c);
      continue;
    } else if (code == T_ALLTRIM) {
      emit_line(g, "dotrim();\n");
      emit_line(g, "doltrim();\n");
    } else {
      emit_line(g, simple_op(code));
    }
    c = next_cell(c);
  }
  if (locked) emit_line(g, "dounlock(0);\n");
  return c;
}

// The text-variable store of assignments.
void store_text(CGen* g, const char* x) {
  // strncpy writes no terminator when the text fills the count, hence the explicit zero in the
  // last byte. The stack entry is freed after the copy because the text belongs to it.
  emit_line(g, "makestr();\n");
  linef(g, "strncpy( %s, tos(0)->val.cval, MAXMSG - 1 );\n", x);
  linef(g, "%s[MAXMSG-1] = '\\0';\n", x);
  emit_line(g, "nfree(pop());\n");
}

// The value lies above the subscripts, so it is popped into val first and stored once they are
// known. Value and subscripts leave the stack even when the check fails, which keeps the stack in
// balance.
void store_array(CGen* g, const PrgSymbol* x) {
  int k = x->dims ? x->dims->count : 0;
  int kind = value_kind(x->type);
  char sub[400];
  subscripted(sub, sizeof sub, x, k);
  emit_open(g, "{\n");
  subscript_locals(g, k);
  static const char* const kVal[] = {"int\tval;\n", "long\tval;\n", "double\tval;\n",
                                     "char\tval[MAXMSG];\n"};
  emit_line(g, kVal[kind]);
  if (kind < 3) {
    linef(g, "val%s", kPop[kind]);
  } else {
    emit_line(g, "makestr();\n");
    // A text that fills the count leaves val without a terminator. The second copy takes no more
    // than MAXMSG - 1 bytes of it and ends the target itself.
    emit_line(g, "strncpy( val, tos(0)->val.cval, MAXMSG - 1);\n");
    emit_line(g, "nfree(pop());\n");
  }
  subscript_pops(g, k);
  // Out of range: a message and nothing written, as for an array tag.
  if (k > 0) subscript_check(g, x, k);
  if (kind < 3) {
    // A number needs one statement under the check, so a tab is enough. Text needs two, which is
    // why they get braces.
    linef(g, "%s%s = val;\n", k > 0 ? "\t" : "", sub);
  } else {
    if (k > 0) emit_open(g, "{\n");
    linef(g, "strncpy( %s, val, MAXMSG - 1);\n", sub);
    linef(g, "%s[MAXMSG-1] = '\\0';\n", sub);
    if (k > 0) emit_close(g, "}\n");
  }
  emit_close(g, "}\n");
}

// The source line of a statement as a comment (verbosity 2 and more).
void comment_line(CGen* g, TokenCell* c) {
  // The source line hangs on the T_DOT that ends a statement or follows the T_BEGIN of an IF or
  // WHILE. The search runs ahead to the first one and, in a row of them, takes the last.
  TokenCell* dot = nullptr;
  for (; c && c->code != 0 && c->code != T_EOF; c = next_cell(c)) {
    if (c->code == T_DOT) {
      dot = c;
      TokenCell* n = next_cell(c);
      while (n && n->code == T_DOT) {
        dot = n;
        n = next_cell(n);
      }
      break;
    }
  }
  if (!dot || !dot->has_text || !dot->v.text) return;
  const char* t = dot->v.text;
  dot->v.text = nullptr;  // each line is commented once
  while (*t == ' ' || *t == '\t') ++t;
  size_t n = strcspn(t, "\n");
  if (n == 0) return;
  OutBuf* o = g->out;
  emit_text(g, "\n");
  emit_line(g, "/* ");
  for (size_t i = 0; i < n; ++i) {
    // "*/" inside the line would end the comment early.
    if (t[i] == '*' && t[i + 1] == '/' && i + 1 < n) {
      // The slash follows in the next round, so the pair comes out as "* /".
      out_put(o, "* ");
      continue;
    }
    out_add(o, t + i, 1);
  }
  out_put(o, " */\n");
  if (g->ctx->verbosity >= 4) {
    // The line goes into a string that is also a printf format, so quotes and backslashes are
    // escaped for C and percent signs are doubled for printf.
    emit_line(g, "printf( \"");
    for (int i = 0; i < g->indent; ++i) out_put(o, "\\t");
    for (size_t i = 0; i < n; ++i) {
      if (t[i] == '"') out_put(o, "\\\"");
      else if (t[i] == '\\') out_put(o, "\\\\");
      else if (t[i] == '%') out_put(o, "%%");
      else out_add(o, t + i, 1);
    }
    out_put(o, "\\n\" );\n");
  }
}

TokenCell* gen_statement(CGen* g, TokenCell* c);

// Statements from c up to the matching T_END; returns the cell after it.
TokenCell* gen_block(CGen* g, TokenCell* c) {
  // Nested blocks use up their own T_END through gen_statement, so the first one seen here closes
  // this block. A code of 0 marks the end of the written cells and also stops the loop.
  while (c && c->code != T_END && !g->ctx->fatal) {
    if (c->code == 0) return c;
    if (c->code == T_EOF) {
      loom_say_key(g->ctx, "EOFFOUND", nullptr);
      return c;
    }
    c = gen_statement(g, c);
  }
  return c && c->code == T_END ? next_cell(c) : c;
}

// Writes the prompt and then code that reads one line and shares it out at the commas. For "12, 7"
// the first variable gets "12" and the second " 7", both pushed as text and converted by the pop
// that fits the variable.
TokenCell* gen_input(CGen* g, TokenCell* c) {
  c = gen_expression(g, next_cell(c));
  emit_line(g, "doprint(pop());\n");
  emit_open(g, "{\n");
  emit_line(g, "char\tbuf[512];\n");
  emit_line(g, "char\t*s;\n");
  emit_line(g, "char\t*c;\n");
  // fgets stores nothing at the end of input; the zeroed buffer then reads as an empty line.
  emit_line(g, "memset(buf,0,sizeof(buf));\n");
  emit_line(g, "fgets(buf,sizeof(buf)-1,stdin);\n");
  emit_line(g, "s = buf;\n");
  emit_line(g, "c = s;\n");
  while (c && c->code == T_COMMA) {
    c = next_cell(c);
    PrgSymbol* x = c->v.sym;
    emit_line(g, "while (isspace(*c))\n");
    emit_line(g, "\tc++;\n");
    emit_line(g, "while (*c != ',' && *c != '\\n' && *c)\n");
    emit_line(g, "\tc++;\t\t\n");
    // At the end of the line c stays on the terminator, so variables without a field of their own
    // receive an empty text.
    emit_line(g, "if (*c)\n");
    emit_line(g, "\t*c++ = 0;\n");
    emit_line(g, "pushstr(s);\n");
    if (token_is_tag(c->code) || token_is_tag_array(c->code)) {
      linef(g, "popdbvar( KXtags%d, %d, %d );\n", tag_list(x), tag_entry(x), 0);
    } else if (c->code == T_IVAR || c->code == T_LVAR || c->code == T_FVAR) {
      linef(g, "%s%s", x->name, kPop[value_kind(c->code)]);
    } else if (c->code == T_SVAR) {
      linef(g, "strcpy( %s, tos(0)->val.cval);\n", x->name);
      emit_line(g, "nfree(pop());\n");
    } else {
      // Arrays of variables end up here: INPUT accepts tags, tag arrays and plain variables.
      loom_fatal(g->ctx, "INVVARTYPE");
      return c;
    }
    emit_line(g, "s = c;\n");
    c = next_cell(c);
  }
  emit_close(g, "}\n");
  return c;
}

// Writes one statement and returns the cell after it and its T_DOT cells. The source comment is
// written first so that it stands above the code.
TokenCell* gen_statement(CGen* g, TokenCell* c) {
  if (g->ctx->verbosity >= 2) comment_line(g, c);
  int code = c->code;
  switch (code) {
    case T_EQ:
    case T_FWRITE:
    case T_ASGN: {
      PrgSymbol* x = c->v.sym;
      // The cell code says which kind of store is meant; what the target is comes from its symbol.
      // The value is computed onto the stack first, and the store then pops it. For tags, FWRITE
      // differs from the other two by passing 1 as the last argument.
      int t = x ? x->type : 0;
      if (!(token_is_tag(t) || token_is_tag_array(t) || token_is_var(t) ||
            token_is_var_array(t))) {
        loom_fatal(g->ctx, "ASGNTYPERR");
        return c;
      }
      c = gen_expression(g, next_cell(c));
      if (token_is_tag(t) || token_is_tag_array(t))
        linef(g, "popdbvar( KXtags%d, %d, %d );\n", tag_list(x), tag_entry(x),
              code == T_FWRITE ? 1 : 0);
      else if (t == T_SVAR)
        store_text(g, x->name);
      else if (token_is_var(t))
        linef(g, "%s%s", x->name, kPop[value_kind(t)]);
      else
        store_array(g, x);
      break;
    }
    case T_IF:
      // The stack is emptied so that popint finds the value of this condition and nothing left
      // over.
      emit_line(g, "clrstack();\n");
      c = gen_expression(g, next_cell(c));
      emit_line(g, "if ( popint() )\n");
      emit_open(g, "{\n");
      c = gen_block(g, next_cell(c));  // past the T_BEGIN cell
      emit_close(g, "}\n");
      if (c && c->code == T_ELSE) {
        emit_line(g, "else\n");
        emit_open(g, "{\n");
        // Two steps, past T_ELSE and the T_BEGIN after it.
        c = gen_block(g, next_cell(next_cell(c)));
        emit_close(g, "}\n");
      }
      break;
    case T_WHILE:
      // The condition takes several C statements and can't stand inside the brackets of while. It
      // is worked out at the top of an endless loop, anew for each pass, and 0 leaves the loop.
      emit_line(g, "while (1)\n");
      emit_open(g, "{\n");
      emit_line(g, "clrstack();\n");
      c = gen_expression(g, next_cell(c));
      emit_line(g, "if ( !popint() )\n");
      emit_line(g, "\tbreak;\n");
      c = gen_block(g, next_cell(c));
      emit_close(g, "}\n");
      break;
    case T_BEGIN:
      c = gen_block(g, next_cell(c));
      break;
    case T_CALL:
      c = gen_call(g, c);
      break;
    case T_LOCK:
    case T_UNLOCK:
      emit_line(g, code == T_LOCK ? "dolock();\n" : "dounlock(0);\n");
      c = next_cell(c);
      break;
    case T_PRINT:
      // The first round steps over T_PRINT, the later ones over a T_COMMA, and each value is
      // printed by itself.
      do {
        emit_line(g, "clrstack();\n");
        c = gen_expression(g, next_cell(c));
        emit_line(g, "doprint(pop());\n");
      } while (c && c->code == T_COMMA);
      break;
    case T_TRACE:
      emit_line(g, "clrstack();\n");
      c = gen_expression(g, next_cell(c));
      emit_line(g, "Tron = popint();\n");
      break;
    case T_EXIT:
      c = gen_expression(g, next_cell(c));
      emit_open(g, "{\n");
      emit_line(g, "char\tbuf[512];\n");
      emit_line(g, "int\ti;\n");
      // popint takes the value off the stack, so the result is kept in i for the exit call.
      emit_line(g, "sprintf(buf, kx_xlate(\"PROCEXIT\"), i = popint());\n");
      emit_line(g, "runtime(buf);\n");
      emit_line(g, "exit(i);\t/* should never happen */\n");
      emit_close(g, "}\n");
      break;
    case T_INPUT:
      c = gen_input(g, c);
      break;
    case T_CCODE:
      // C text has its own indentation and line end, so no tabs are put before it.
      emit_text(g, c->v.text);
      c = next_cell(c);
      break;
    // An empty statement writes nothing; its cell is passed over below.
    case T_DOT:
      break;
    case T_EOF:
      loom_say_key(g->ctx, "EOFFOUND", nullptr);
      return c;
    default:
      loom_say_key(g->ctx, "INVTOKEN", nullptr);
      // The step forward is needed, as gen_block would otherwise return to the same cell without
      // end.
      c = next_cell(c);
      break;
  }
  while (c && c->code == T_DOT) c = next_cell(c);
  return c;
}

}  // namespace

// Finds the shortest form of at least 10 digits that reads back as the same value. 0.1 passes at
// once; a third needs 16 digits. 17 are enough for every finite double.
void format_double(char* buf, size_t size, double v) {
  snprintf(buf, size, "%.10g", v);
  if (strtod(buf, nullptr) == v) return;
  for (int p = 11; p <= 17; ++p) {
    snprintf(buf, size, "%.*g", p, v);
    if (strtod(buf, nullptr) == v) return;
  }
}

void gen_file_head(CGen* g) {
  emit_text(g,
            "#include\t<stdio.h>\n#include\t<stdlib.h>\n#include\t<math.h>\n"
            "#include\t<string.h>\n#include\t<kxlib.h>\n#include\t<tovren.h>\n"
            "#include\t\"glvars.h\"\n\n");
}

// Writes the C blocks that stand outside procedures. gen_source_file calls it before the
// procedures, so that what these blocks declare is known to them.
void gen_top_level(CGen* g) {
  ProcBody* top = g->ctx->top;
  if (!top || !top->first) return;
  for (TokenCell* c = cell_at(top->first); c && c->code != T_EOF && c->code != 0;
       c = next_cell(c))
    if (c->code == T_CCODE) emit_text(g, c->v.text);
}

// Writes a procedure as a C function without parameters: locals, their zeroing, the pops of the
// parameters, then the body. Nothing is written for a procedure without cells.
void gen_procedure(CGen* g, PrgSymbol* proc) {
  LoomCtx* ctx = g->ctx;
  ProcBody* body = proc->body;
  if (!body || !body->first) return;
  if (ctx->verbosity >= 2) {
    char line[300];
    snprintf(line, sizeof line, "\tprocedure: %s", proc->name);
    loom_say(ctx, line);
  }
  out_printf(g->out, "void\t%s( void )", proc->name);
  emit_open(g, "\n{\n");
  if (body->locals) {
    for (PrgSymbol* l = body->locals; l; l = l->next) {
      int t = l->type;
      if (token_is_var(t) || token_is_var_array(t)) {
        static const char* const kWord[] = {"short \t", "long\t", "double\t", "char\t"};
        emit_text(g, kWord[value_kind(t)]);
        emit_text(g, l->name);
        if (token_is_var_array(t) && l->dims)
          for (int i = 0; i < l->dims->count; ++i) out_printf(g->out, "[%d]", l->dims->sizes[i]);
        // Text takes MAXMSG as an extra last dimension, so a text array of 3 becomes char
        // name[3][MAXMSG].
        if (value_kind(t) == 3) emit_text(g, "[MAXMSG]");
        emit_text(g, ";\n");
      } else if (t == T_PROC) {
        linef(g, "void\t%s( void );\n", l->name);
      } else {
        loom_fatal_int(ctx, "INVTYPE", t);
        return;
      }
    }
    emit_text(g, "\n");
    // A second pass, because the declarations have to be complete before the first statement.
    // Plain numbers need their address taken; arrays and texts already stand for theirs.
    for (PrgSymbol* l = body->locals; l; l = l->next) {
      int t = l->type;
      if (!token_is_var(t) && !token_is_var_array(t)) continue;
      linef(g, "memset( %s%s, 0, sizeof( %s ) );\n", (t >= T_IVAR && t <= T_FVAR) ? "&" : "",
            l->name, l->name);
    }
    emit_text(g, "\n");
  }
  emit_line(g, "OldProcname = Procname;\n");
  linef(g, "Procname = \"%s\";\n", proc->name);
  if (ctx->verbosity >= 3) linef(g, "printf(\"\\nTOVREN: Entering procedure: %s\\n\");\n", proc->name);
  TokenCell* c = next_cell(cell_at(body->first));  // past the T_PROC cell
  while (c && c->code != T_BEGIN) {
    if (c->code != T_PARM) {
      loom_fatal_int(ctx, "INVTOKEN", c->code);
      return;
    }
    // The type is taken from the symbol, as the cell itself just says T_PARM. The cells run from
    // the last parameter to the first, which is the order in which the values leave the stack.
    PrgSymbol* x = c->v.sym;
    int kind = value_kind(x->type);
    if (kind < 3) {
      linef(g, "%s%s", x->name, kPop[kind]);
    } else {
      emit_line(g, "makestr();\n");
      linef(g, "strcpy( %s, tos(0)->val.cval);\n", x->name);
      emit_line(g, "nfree(pop());\n");
    }
    if (ctx->verbosity >= 4) {
      static const char* const kFmt[] = {" = %d\\n\", ", " = %ld\\n\", ", " = %.10g\\n\", ",
                                         " = \\\"%s\\\"\\n\", "};
      // The format piece closes the string that the name opens, so an int n gives printf( "n =
      // %d\n", n );.
      linef(g, "printf( \"%s%s%s );\n", x->name, kFmt[kind], x->name);
    }
    c = next_cell(c);
  }
  if (ctx->verbosity >= 4) emit_line(g, "printf(\"\\n\");\n");
  if (ctx->verbosity >= 5) dump_procedure(ctx, proc);
  // Must follow the parameter pops, since it would otherwise throw the arguments away.
  emit_line(g, "clrstack();\n");
  if (c) gen_block(g, next_cell(c));
  emit_line(g, "Procname = OldProcname;\n");
  if (ctx->verbosity >= 3) linef(g, "printf(\"TOVREN: Leaving procedure: %s\\n\");\n", proc->name);
  emit_close(g, "}\n\n");
}

void gen_source_file(CGen* g) {
  gen_file_head(g);
  gen_top_level(g);
  gen_pending_procedures(g, g->ctx);
}

// Handles the procedures of the outermost scope that have a body and aren't marked yet. A value of
// 1 marks one as done, so a later call takes up just the new ones. A fatal error ends the loop.
void gen_pending_procedures(CGen* g, LoomCtx* ctx) {
  for (PrgSymbol* s = ctx->scopes[0]; s && !ctx->fatal; s = s->next) {
    if (s->type != T_PROC || (s->flags & SYM_KEYWORD) || !(s->flags & SYM_HAS_BODY) || s->value)
      continue;
    // Without a generator the procedures are marked and their cells released, but no C is written.
    if (g) gen_procedure(g, s);
    s->value = 1;
    release_stream(ctx, s->body);  // written: its cells are not read again
  }
}

// Steps through the raw cells instead of using next_cell, so that jumps between blocks appear in
// the listing.
void dump_procedure(LoomCtx* ctx, PrgSymbol* proc) {
  char line[1400];
  int depth = 0;
  for (TokenCell* raw = proc->body->first; raw && raw->code != 0 && raw->code != T_EOF; ++raw) {
    TokenCell* c = raw;
    if (c->code == T_JUMP) {
      snprintf(line, sizeof line, "%3d: %.8lx", c->code, 0ul);
      loom_say(ctx, line);
      loom_say(ctx, "---- Jump ----");
      // One cell before the target, because the loop adds one.
      raw = c->v.jump - 1;
      continue;
    }
    const char* name = token_name(c->code);
    if (!name || c->code < T_GT) {
      snprintf(line, sizeof line, "%3d: %.8lx", c->code, static_cast<unsigned long>(c->v.l));
      loom_say(ctx, line);
    } else {
      int n = snprintf(line, sizeof line, "(%3d) %-13s: ", c->code, name);
      size_t rest = sizeof line - static_cast<size_t>(n);
      int t = c->code;
      // T_EQ is both comparison and assignment; the symbol is there for an assignment, and its
      // name is then shown.
      bool symbolic = token_is_var(t) || token_is_var_array(t) || token_is_tag(t) ||
                      token_is_tag_array(t) || t == T_PARM || t == T_ASGN || t == T_FWRITE ||
                      (t == T_EQ && c->v.sym);
      if (t == T_DOT)
        snprintf(line + n, rest, "%ld", static_cast<long>(c->line_no));
      else if (t == T_CCODE) {
        const char* p = c->v.text;
        while (*p == ' ' || *p == '\t') ++p;
        snprintf(line + n, rest, "%.*s", static_cast<int>(strcspn(p, "\n")), p);
      } else if (t == T_CALL || t == T_STRING)
        snprintf(line + n, rest, "%-20s", c->v.text);
      else if (t == T_PROC)
        snprintf(line + n, rest, "%-20s", c->v.sym->name);
      else if (symbolic)
        snprintf(line + n, rest, "%-20s%s", c->v.sym->name,
                 token_is_var_array(c->v.sym->type) ? " indexed by" : "");
      else
        snprintf(line + n, rest, "%.8lx", static_cast<unsigned long>(c->v.l));
      loom_say(ctx, line);
    }
    if (c->code == T_BEGIN) ++depth;
    // The T_END that brings the depth back to 0 closes the body, and the listing stops there.
    if (c->code == T_END && --depth == 0) break;
  }
  loom_say(ctx, "");
  loom_say(ctx, "");
}
